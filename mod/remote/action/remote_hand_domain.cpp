// Keeps a proxy's hands honest (a draw or sheath, or a hand action, that contradicts what the
// player holds now is removed) and records the melee timing of each action in the record's
// action trace.
#include <cmath>
#include <cstring>

#include "mod/base/text.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/remote/action/remote_action.hpp"

namespace VekMP {

using namespace std::string_view_literals;

namespace {

// Reduces a player's state to one hand domain (0 empty, 1 fists, 2 melee, 3 ranged, 4 magic) and
// uses it to drop visuals that no longer fit. cancel_remote_hand_action first judges the draw or
// sheath transition, then the action itself, and ends the latter through the reset or the ground
// restore of the action path. The two trace functions leave the action alone and add entries to
// the record's bounded timeline, one from a raw message and one from the record's own fields, only
// while debug_writes is on.
constexpr std::uint32_t kTorchItemId = 0xC57E7325u;
constexpr std::size_t kTimelineLimit = 256;

bool hand_visual_active(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }
bool melee_kind(std::uint8_t k) { return k >= 1 && k <= 6; }

// The number is taken from a counter that dropping old entries does not touch, so entries stay in
// order and a first number above 1 shows that older ones were dropped.
void push_entry(RemotePlayerState& r, MeleeTimelineEntry entry) {
    entry.sequence = ++r.melee_timeline_sequence;
    r.melee_timeline.push_back(std::move(entry));
    while (r.melee_timeline.size() > kTimelineLimit) r.melee_timeline.pop_front();
}

template <typename T>
T read_at(const std::uint8_t* d, std::size_t at) {
    // memcpy is used because the offsets, such as 7 and 11, are not aligned for the types read
    // there.
    T value;
    std::memcpy(&value, d + at, sizeof value);
    return value;
}

}  // namespace

// The order is the rule: a cast beats a ranged action, and both beat the weapon in hand. A ranged
// action whose kind is neither 7 nor 8 falls through to the equipment. In hand, a kind outside 1
// to 9 counts as fists and is passed on unchanged.
HandDomain remote_hand_domain(const RemotePlayerState& r) {
    const bool casting = remote_spell_cast_active(r);
    const bool ranged_active = remote_ranged_hand_active(r);
    if (casting) return {4, 9};
    if (ranged_active) {
        const std::uint8_t kind = record_weapon_kind(&r, false, true);
        if (kind == 7 || kind == 8) return {3, kind};
    }
    if (!r.equipmentInHand) return {0, 0};
    const std::uint8_t k = r.equipmentWeapon;
    if (melee_kind(k)) return {2, k};
    if (k == 7 || k == 8) return {3, k};
    if (k == 9) return {4, 9};
    return {1, k};
}

std::u16string_view hand_domain_name(std::uint8_t domain) {
    static constexpr std::u16string_view kNames[5] = {u"empty"sv, u"fists"sv, u"melee"sv, u"ranged"sv, u"magic"sv};
    return domain < 5 ? kNames[domain] : u"empty"sv;
}

void cancel_remote_hand_action(const RemoteContext& ctx, RemotePlayerState& r) {
    const HandDomain hand = remote_hand_domain(r);
    set_text(r.hand_action_status, hand_domain_name(hand.domain));
    const std::uint64_t now = remote_tick_ms();
    RemoteDrawTransition& t = r.items.draw_transition;
    // A draw that began at 10000 is spared until 10250 inclusive while the record still shows
    // fists, so that it is not cancelled before the drawn weapon appears there.
    const bool fists_grace = hand.domain == 1 && t.active && t.to_hand &&
                             now <= t.start_ms + 250;
    if (t.active) {
        const bool draw = t.to_hand;
        const bool casting = remote_spell_cast_active(r), ranged_active = remote_ranged_hand_active(r);
        const std::uint8_t ranged = ranged_active ? record_weapon_kind(&r, false, true) : 0;
        // One match is enough to keep the transition. Besides the general match, a draw may run
        // while the hand is empty, a sheath while the same melee weapon is still in hand, and the
        // sheath of kTorchItemId until its end unless a ranged or magic hand takes over.
        const bool keep =
            melee_presentation_matches(draw, t.weapon_kind, r.equipmentWeapon, r.equipmentInHand, r.equippedWeapon,
                                       r.hasEquippedWeapon, casting, ranged_active, ranged) ||
            (draw && (hand.domain == 0 || fists_grace)) ||
            (!draw && hand.domain == 2 && hand.weapon == t.weapon_kind) ||
            (t.item_id == kTorchItemId && !draw && now < t.end_ms && hand.domain != 3 && hand.domain != 4);
        if (!keep) {
            t.active = false;
            // The sound is marked done together with the cancel, and refresh asks for the weapon
            // to be brought in line with the record.
            t.sound_done = true;
            r.items.weapon.refresh = true;
            r.items.weapon.status = u"cancelled-hand-domain-mismatch";
            ++r.meleeDomainTransitionCancels;
        }
    }
    // The range test relies on the order of the action constants: those between kActionEquip and
    // kActionBlock count as hand actions.
    const bool hand_action = r.actionType >= kActionEquip && r.actionType <= kActionBlock;
    // With a bow (7) in hand, a hand action for weapon 2 is foreign and one for weapon 7 stays.
    const bool foreign = (hand.domain == 3 || hand.domain == 4) && hand_action && r.actionWeapon != hand.weapon;
    // A melee draw still in its start phase is stale once the hand shows fists and the grace has
    // run out.
    const bool stale = hand.domain == 1 && !fists_grace && r.actionType == kActionEquip && r.phase == kPhaseEquipStart &&
                       melee_kind(r.actionWeapon);
    if (!foreign && !stale) return;
    // A visual that is armed or playing needs the ground overlay put back; without one, clearing
    // the action is enough.
    if (hand_visual_active(r)) {
        restore_remote_ground_overlay(ctx, r);
    } else {
        reset_remote_action_state(ctx, r);
    }
    r.actionType = r.phase = 0;
    r.montageId = r.durationMs = 0;
    // Written after the reset. The action now names the weapon of the current hand, so the next
    // call finds no foreign action and does not cancel twice.
    r.actionWeapon = hand.weapon;
    r.endPhaseReached = true;
    r.animationPassArmed = true;
    ctx.presentation->remote_action_status = foreign ? u"remote-foreign-hand-action-cancelled" : u"remote-stale-melee-draw-cancelled";
    ++r.meleeDomainActionCancels;
}

// m is a packed message read at fixed offsets, the last at byte 91, so it must hold at least 92
// bytes.
void log_melee_timeline(const RemoteContext& ctx, RemotePlayerState& r, std::u16string_view stage, const std::uint8_t* m) {
    if (!ctx.settings.debug_writes || m == nullptr) return;
    const std::uint32_t player = read_at<std::uint32_t>(m, 7), action = read_at<std::uint32_t>(m, 11);
    const std::uint64_t server_start = read_at<std::uint64_t>(m, 23);
    const std::uint32_t duration = read_at<std::uint32_t>(m, 31);
    const std::uint8_t type = m[35], phase = m[36], weapon = m[37], combo = m[39];
    const std::uint32_t value_a = read_at<std::uint32_t>(m, 43), montage = read_at<std::uint32_t>(m, 47);
    const std::uint64_t sample_server = read_at<std::uint64_t>(m, 75);
    const float position = read_at<float>(m, 83), rate = read_at<float>(m, 87);
    const std::uint8_t sampled = m[91];
    const std::uint64_t now = remote_tick_ms();
    const std::u16string stage_text = stage.empty() ? std::u16string(u"unknown") : std::u16string(stage);

    const AttackMontageEntry* row = nullptr;
    // The loop does not stop at a match, so the last row with this id would win.
    for (const AttackMontageEntry& candidate : kAttackMontages)
        if (candidate.id == montage) row = &candidate;
    const bool two_handed = weapon == 2 || weapon == 4 || weapon == 6;
    // Only melee attacks whose montage row agrees with the weapon on one or two hands reach the
    // log; the timeline entry below is added for other messages too.
    if (type == kActionAttack && melee_kind(weapon) && row != nullptr && (row->two_handed != 0) == two_handed) {
        ctx.event_log("remote-visual-trace.log",
                      "event=melee-timeline stage=" + ascii_text(stage_text) + " player=" + std::to_string(player) +
                          " action=" + std::to_string(action) + " montage=" + std::to_string(montage) + " phase=" + std::to_string(phase) +
                          " sampled=" + std::to_string(sampled) + " position=" + std::to_string(position) + " rate=" + std::to_string(rate) +
                          " sampleServerMs=" + std::to_string(sample_server) + " receivedMs=" + std::to_string(now) +
                          " rendered=" + std::to_string(r.renderedPosition));
    }
    MeleeTimelineEntry e;
    e.timeMs = now;
    e.stage = stage_text;
    e.playerId = player;
    e.actionId = action;
    e.durationMs = duration;
    e.attackId = value_a;
    e.montageId = montage;
    e.serverStartTimeMs = server_start;
    e.type = type;
    e.phase = phase;
    e.weapon = weapon;
    e.combo = combo;
    e.visualInitPhase = ctx.state(r).action.binding.init_phase;
    e.visualPosition = ctx.state(r).action.binding.position;
    e.visualPending = r.visualPending;
    e.visualActive = r.visualActive;
    if (ctx.server_clock_known && server_start != 0) {
        const double s = static_cast<double>(server_start) + ctx.server_clock_offset_ms;
        // A server start of 70000 with an offset of -500 is 69500 here, so at 69900 the age is 400
        // ms. A start still in the future leaves the age at its default.
        if (std::isfinite(s) && s >= 0.0 && s <= static_cast<double>(now)) e.actionAgeMs = now - static_cast<std::uint64_t>(s);
    }
    push_entry(r, std::move(e));
}

void trace_remote_action_visual(const RemoteContext& ctx, RemotePlayerState& r, std::u16string_view stage) {
    if (!ctx.settings.debug_writes) return;
    const std::uint64_t now = remote_tick_ms();
    MeleeTimelineEntry e;
    e.timeMs = now;
    e.stage = stage.empty() ? std::u16string(u"unknown") : std::u16string(stage);
    e.playerId = r.player_id;
    e.actionId = r.actionId;
    e.durationMs = r.durationMs;
    e.attackId = r.actionItemId;
    e.montageId = r.montageId;
    e.serverStartTimeMs = r.actionServerMs;
    e.type = r.actionType;
    e.phase = r.phase;
    e.weapon = r.actionWeapon;
    e.combo = r.actionAttackCount;
    e.visualInitPhase = ctx.state(r).action.binding.init_phase;
    e.visualPosition = ctx.state(r).action.binding.position;
    e.visualPending = r.visualPending;
    e.visualActive = r.visualActive;
    // Both ages use local times. The comparison with now keeps the unsigned subtraction from
    // wrapping, and a time of 0, meaning unset, gives 0.
    e.actionAgeMs = r.actionStartMs != 0 && r.actionStartMs <= now ? now - r.actionStartMs : 0;
    e.receiveToVisualMs = r.actionReceivedMs != 0 && r.actionReceivedMs <= now ? now - r.actionReceivedMs : 0;
    push_entry(r, std::move(e));
}

}  // namespace VekMP
