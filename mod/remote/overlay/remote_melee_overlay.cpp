// The melee overlay: one pose per pass on the upper-body layer of the overlay anim class (draw and
// sheath, a melee attack on its time-warped timeline, the ready and guard idles, fists), with the
// ground layer fed from the proxy's speed, so a player who attacks while running keeps running.
#include <algorithm>
#include <cmath>

#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_locomotion.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Matched in the hand branch of build_request against the action's item and, on a draw, against
// the equipped item too. A match replaces the weapon's own draw and sheath sequences with the pair
// at 14 and 15.
constexpr std::uint32_t kRemoteMeleeOverlayTorchItemId = 0xC57E7325u;

// There is no clamp inside, so x must already lie in 0 to 1; callers pass values from clamp01. An
// input of 0.25 gives 2.5 * 0.0625 = 0.156, and 0.5 stays 0.5.
float smoothstep(float x) { return (3.0f - 2.0f * x) * x * x; }
// NaN and both infinities become 0, so even a positive infinity ends as no weight, not as full
// weight.
float clamp01(double x) { return static_cast<float>(std::clamp(std::isfinite(x) ? x : 0.0, 0.0, 1.0)); }
bool remote_melee_overlay_two_handed(std::uint8_t kind) { return kind == 2 || kind == 4 || kind == 6; }
// Pending counts as running too: an action that still waits for its sequence or binding must keep
// its candidate, or it would never get a pose.
bool remote_melee_overlay_running(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }

// Position of a melee kind in the draw and sheath table (1, 3, 5, 2, 4, 6).
int kind_position(std::uint8_t kind) {
    // The default serves kind 6. The caller handles weapon 0 before it gets here and admits
    // nothing above 6.
    switch (kind) {
        case 1: return 0;
        case 3: return 1;
        case 5: return 2;
        case 2: return 3;
        case 4: return 4;
        default: return 5;
    }
}

// Packs the pose identity as tag in bits 56 to 63, slot in 48 to 55, action id in 16 to 47 and a
// free value in the low 16. The tag goes through uint8_t so that a negative char cannot
// sign-extend over the other fields. A non-zero tag also keeps the key away from 0, which
// apply_remote_melee_overlay treats as no pose.
std::uint64_t tagged(char tag, std::uint8_t slot, std::uint32_t action_id, std::uint16_t low) {
    return static_cast<std::uint64_t>(static_cast<std::uint8_t>(tag)) << 56 | static_cast<std::uint64_t>(slot) << 48 |
           static_cast<std::uint64_t>(action_id) << 16 | low;
}

// What occupies the hands, as far as choosing a pose goes. Fists are allowed under none and other,
// and melee poses only under melee.
enum class Domain : std::uint8_t { none, melee, ranged, rune, other };

// The order is the priority: a spell cast hides a ranged hand, and both hide the equipped item. A
// ranged hand whose kind is neither 7 nor 8 falls through to the equipment checks.
Domain hand_domain(const RemotePlayerState& r) {
    if (remote_spell_cast_active(r)) return Domain::rune;
    if (remote_ranged_hand_active(r)) {
        const std::uint8_t kind = r.handStateKnown ? r.handStateKind : r.ranged_sync[51];
        if (kind == 7 || kind == 8) return Domain::ranged;
    }
    if (!r.equipmentInHand) return Domain::none;
    const std::uint8_t kind = r.equipmentWeapon;
    if (kind >= 1 && kind <= 6) return Domain::melee;
    if (kind == 7 || kind == 8) return Domain::ranged;
    if (kind == 9) return Domain::rune;
    return Domain::other;
}

// The presented weapon kind: a readied rune, a drawn bow or crossbow, else the melee kind in hand.
std::uint8_t presented_kind(const RemotePlayerState& r) {
    // Same priority as hand_domain, but the ranged hand's kind is returned unchecked, even when it
    // is not 7 or 8.
    if (remote_spell_cast_active(r)) return 9;
    if (remote_ranged_hand_active(r)) return r.handStateKnown ? r.handStateKind : r.ranged_sync[51];
    return held_weapon_kind(r);
}

const char16_t* source_name(const OverlayPoseRequest& q) {
    switch (q.source) {
        case OverlaySource::hand: return q.torch ? u"torch" : u"hand";
        case OverlaySource::fists: return u"fists";
        case OverlaySource::melee_guard: return u"melee-guard";
        case OverlaySource::melee_ready: return u"melee-ready";
        case OverlaySource::melee_attack: return u"melee-attack";
        case OverlaySource::rune: return u"magic";
        case OverlaySource::ranged: return u"ranged";
        default: return u"none";
    }
}

// The sequence time of an attack row at c seconds of its timeline (its time-warp points).
float warped_attack_time(const AttackMontageEntry& row, float t) {
    // A row without segments has no first point to start from, so it is turned away before
    // segments[0] is read.
    if (!std::isfinite(t) || row.segment_count == 0) return 0.0f;
    const float c = std::clamp(t, 0.0f, row.duration);
    // At most eight segments are read, whatever count the row claims; build_request applies the
    // same cap when it looks up the last segment.
    const std::uint32_t count = std::min<std::uint32_t>(row.segment_count, 8);
    // The loop does not stop at the first hit, so the last segment that has begun by c wins, which
    // relies on the segments being in time order. The first one stands in when none has begun.
    const MontageSegment* point = &row.segments[0];
    for (std::uint32_t i = 0; i < count; ++i)
        if (row.segments[i].blend_start <= c) point = &row.segments[i];
    // With blend_start 0.5, rate 2 and start 0.4, c = 0.75 gives 0.25 * 2 + 0.4 = 0.9. The clamp
    // holds the pose at the segment's end when the rate would run past it, and needs start to be
    // no greater than end.
    return std::clamp((c - point->blend_start) * point->rate + point->start, point->start, point->end);
}

// The inputs of one pass, handed to the helpers together. The player and the record are
// references, so the helpers change the caller's state even through a const Pass.
struct Pass {
    const RemoteContext& ctx;
    RemotePlayerState& r;
    RemotePresentationRecord& state;
    std::uint64_t now, elapsed;
};

// Overwrites the whole request, so it can also replace one that is partly filled. The key holds
// only the tag and the weapon kind, not the action id: a new action in the same stance keeps the
// pose bound, while another weapon kind forces a new one.
void ready_request(const Pass& p, OverlayPoseRequest& q) {
    const std::uint8_t kind = presented_kind(p.r);
    const bool two = remote_melee_overlay_two_handed(kind);
    q = {};
    q.sequence = p.ctx.presentation->combat_assets.stance_idles[two ? 4 : 2].object;
    q.key = tagged('S', 0, 0, 0) + kind;
    q.duration_ms = 1000;
    q.alpha = 1.0f;
    q.slot = two ? 23 : 22;
    q.asset_step = two ? 16 : 3;
    q.source = OverlaySource::melee_ready;
    q.looping = true;
    q.takes_action = remote_melee_overlay_running(p.r);
}

// Step 3 of the overlay: the pose of the candidate, first match wins; false when none.
bool build_request(const Pass& p, OverlayPoseRequest& q) {
    RemotePlayerState& r = p.r;
    const CombatAssetTables& t = p.ctx.presentation->combat_assets;
    const MeleeOverlayAssets& m = p.ctx.presentation->melee_assets;
    const bool run = remote_melee_overlay_running(r);
    const std::uint8_t type = r.actionType, weapon = r.actionWeapon;
    const Domain domain = hand_domain(r);
    // The domain test matters here: while a spell or a ranged hand is active, the melee item may
    // still be marked as in hand, yet no melee pose may show.
    const bool melee = domain == Domain::melee && r.equipmentInHand;

    // The hand domain is left out on purpose of this test: a draw or sheath is decided by the
    // action's phase and weapon alone. Weapon 0 is included and has its own pair of sequences.
    const bool hand = run && type == kActionEquip && (r.phase == kPhaseEquipStart || r.phase == kPhaseUnequip) && weapon <= 6;
    const bool fists = run && weapon == 0 && (type == kActionCombatStance || type == kActionAttack || type == kActionBlock) &&
                       (p.state.action.latched || r.visualLayeredWithLocomotion) && (domain == Domain::none || domain == Domain::other);
    const bool guard = run && type == kActionBlock && weapon >= 1 && weapon <= 6 && melee;
    const AttackMontageEntry* row = nullptr;
    if (run && type == kActionAttack && weapon >= 1 && weapon <= 6 && melee) {
        row = find_attack_montage_entry(kActionAttack, weapon, r.montageId);
        // A row made for the other grip is dropped. A running attack then has no candidate left
        // and the function returns false further down.
        if (row != nullptr && (row->two_handed != 0) != remote_melee_overlay_two_handed(weapon)) row = nullptr;
    }
    // The ready idle needs no action at all: a melee weapon in hand during combat is enough. A
    // running action blocks it unless that action is the combat stance itself.
    const bool ready = (!run || type == kActionCombatStance) && melee && r.equipmentInCombat;
    const bool rune = run && weapon == 9 && (type == kActionEquip || type == kActionCombatStance || type == kActionCast);
    const bool ranged = run && (weapon == 7 || weapon == 8) && (type == kActionEquip || type == kActionCombatStance || type == kActionAttack);
    // A running action that nothing here can show ends the search, so the fallback on the last
    // line is reached only when no action runs.
    if (run && !hand && !fists && !guard && row == nullptr && !ready && !rune && !ranged) return false;

    if (hand) {
        const bool drawing = r.phase == kPhaseEquipStart;
        // A sheath is recognised by the action's item alone, while a draw also accepts the item
        // already equipped.
        const bool torch = r.actionItemId == kRemoteMeleeOverlayTorchItemId || (drawing && r.equipmentItemId == kRemoteMeleeOverlayTorchItemId);
        const std::uint32_t duration = equip_transition_duration_ms(weapon, drawing);
        if (duration == 0) return false;
        // The table's duration replaces the one in the player state before the elapsed test, so
        // the end of the pose and its fades work from the same number.
        r.durationMs = duration;
        if (p.elapsed >= duration) return false;
        // Sequences lie in pairs, the draw at the even index and the sheath at the odd one: 0 to
        // 11 for the six melee kinds, 12 and 13 for weapon 0, 14 and 15 for the torch. Weapon 2
        // sits at position 3, so its draw is 6 and its sheath 7.
        const int index = torch ? 14 + (drawing ? 0 : 1) : weapon == 0 ? 12 + (drawing ? 0 : 1) : 2 * kind_position(weapon) + (drawing ? 0 : 1);
        q.sequence = m.sequences[index].object;
        q.slot = static_cast<std::uint8_t>(index);
        q.asset_step = static_cast<std::uint8_t>(index < 12 ? 28 + index : 40 + (index - 12));
        // The low value keeps a torch pose apart from a weapon pose of the same action; weapon
        // numbers end at 6 here, so they cannot equal the torch's value.
        q.key = tagged('H', q.slot, r.actionId, torch ? 0x544F : weapon);
        q.duration_ms = duration;
        q.source = OverlaySource::hand;
        q.torch = torch;
        q.takes_action = true;
        return true;
    }
    if (row != nullptr) {
        const float length = row->duration;
        float t = 0.0f;
        // A sampled montage position carried forward to now takes precedence; without a sample,
        // the time since the action began stands in, capped at the row's length.
        if (r.montageSampled) {
            t = montage_position_at(*row, r.montageSamplePosition, r.montagePlayRate, r.montageSampleMs, p.now);
        } else {
            t = std::min(static_cast<float>(p.elapsed) / 1000.0f, length);
        }
        const std::uint64_t mark = p.state.action.attack_tail_ms;
        // The attack ends when its timeline runs out or 160 ms after the tail mark, where 0 means
        // no mark is set. In combat the ready idle takes over in the same pass, so there is no
        // pass without a pose in between.
        if (t >= length || (mark != 0 && p.now >= mark + 160)) {
            if (!r.equipmentInCombat) return false;
            // Cleared before ready_request, which reads these flags to decide whether the pose
            // belongs to an action. The finished attack must not be revived by the idle.
            r.visualPending = r.visualActive = false;
            p.state.action.attack_tail_ms = 0;
            ready_request(p, q);
            q.takes_action = false;
            return true;
        }
        // The row's offset in kAttackMontages also selects its sequence, so the two tables must
        // stay in the same order and row must point into that array.
        const auto index = static_cast<std::size_t>(row - kAttackMontages.data());
        q.sequence = m.attack_sequences[index];
        q.key = tagged('A', 0, r.actionId, static_cast<std::uint16_t>(index));
        // The slot is only a byte and wraps: index 130 becomes 2. Poses still stay distinct
        // because the key carries the index in its low 16 bits.
        q.slot = static_cast<std::uint8_t>((index + 128) & 0xFF);
        q.time = warped_attack_time(*row, t);
        q.length = row->segment_count > 0 ? row->segments[std::min<std::uint32_t>(row->segment_count, 8) - 1].end : 0.0f;
        q.timeline = t;
        q.duration_ms = r.durationMs;
        // Fades in over the first 0.08 s and out over the last 0.2 s, with the smaller weight
        // winning. On a 1.5 s row, t = 0.04 and t = 1.4 both give 0.5.
        q.alpha = std::min(clamp01((length - t) / 0.2), clamp01(t / 0.08));
        // Once the tail is marked, a second fade runs over 160 ms and reaches half weight at 80
        // ms. The inner min keeps the unsigned subtraction from wrapping when the mark lies ahead
        // of now.
        if (mark != 0) q.alpha *= 1.0f - smoothstep(clamp01(static_cast<double>(p.now - std::min(p.now, mark)) / 160.0));
        q.source = OverlaySource::melee_attack;
        q.takes_action = true;
        return true;
    }
    if (ready) {
        ready_request(p, q);
        return true;
    }
    if (guard) {
        const bool two = remote_melee_overlay_two_handed(weapon);
        // A guard without a known duration gets one second, written back to the player state so
        // later passes see the same value.
        if (r.durationMs == 0) r.durationMs = 1000;
        q.sequence = t.stance_idles[two ? 5 : 3].object;
        q.slot = two ? 20 : 19;
        q.asset_step = two ? 17 : 4;
        q.key = tagged('G', q.slot, r.actionId, r.actionStance);
        q.duration_ms = r.durationMs;
        q.alpha = 1.0f;
        q.looping = true;
        q.source = OverlaySource::melee_guard;
        q.takes_action = true;
        return true;
    }
    if (fists) {
        // The action's stance and the equipment's stance are both consulted, so a combat stance
        // taken up while already blocking shows the blocking idle.
        const bool blocking = type == kActionBlock || r.actionStance == 1 || r.actionStance == 3 || r.equipmentStance == 1 ||
                              r.equipmentStance == 3;
        if (type == kActionAttack) {
            q.sequence = t.fist_attack_sequence.object;
            q.slot = 16;
            q.duration_ms = r.durationMs != 0 ? r.durationMs : 2867;
        } else {
            if (r.durationMs == 0) r.durationMs = 1000;
            q.sequence = t.stance_idles[blocking ? 1 : 0].object;
            q.slot = blocking ? 17 : 18;
            q.duration_ms = r.durationMs;
        }
        q.looping = type == kActionBlock || type == kActionCombatStance || action_looped(r);
        // Only an attack that does not loop can run out; block and stance poses last as long as
        // their action does.
        if (type == kActionAttack && !q.looping && p.elapsed >= q.duration_ms) return false;
        q.key = tagged('F', q.slot, r.actionId, r.actionStance);
        q.alpha = 1.0f;
        q.source = OverlaySource::fists;
        q.takes_action = true;
        return true;
    }
    // The rune and ranged poses of the samplers: only the candidate's own, else (no action
    // running) the rune's first.
    if (ranged) return build_ranged_action_request(p.ctx, r, p.now, q);
    if (rune) return build_montage_action_request(p.ctx, r, p.now, q);
    return build_montage_action_request(p.ctx, r, p.now, q) || build_ranged_action_request(p.ctx, r, p.now, q);
}

// Status of the overlay with its line in equipment-presentation.log; the binding falls back to
// unbound (or failed when terminal). Always false.
bool log_remote_equipment_stage(const Pass& p, const OverlayPoseRequest& q, std::u16string_view status, bool terminal) {
    // Every failure goes through here, so the action flags, the binding and the mesh pause are put
    // back together. A taking action returns to pending and can be tried again on a later pass.
    MeleeOverlayState& melee = p.state.melee;
    GroundOverlayBinding& overlay = p.state.overlay;
    if (status.empty()) status = u"failed";
    // Compared before the new status is stored; a failure that repeats each pass is then counted
    // and logged once.
    const bool changed = melee.status != status;
    melee.status = std::u16string(status);
    if (q.takes_action) {
        p.r.visualPending = true;
        p.r.visualActive = false;
        p.r.visualLayeredWithLocomotion = true;
    }
    overlay.instance = nullptr;
    // Phase 0 lets the next pass bind from the start. With 0xFF, apply_remote_melee_overlay gives
    // up early for as long as the mesh lacks an instance of the overlay class.
    overlay.phase = terminal ? 0xFF : 0;
    overlay.phase_tick = p.ctx.mod_tick;
    // A mesh paused for the class swap has to be resumed on failure too, or the player would stay
    // frozen in place.
    if (overlay.mesh_paused) {
        resume_remote_animation_mesh(overlay.mesh);
        overlay.mesh_paused = false;
        overlay.pause_ms = 0.0;
        forget_mesh_pause(p.state.locomotion);
    }
    if (changed) ++melee.status_changes;
    p.ctx.presentation->remote_action_status = u"remote-upper-body-overlay-" + std::u16string(status);
    if (changed)
        p.ctx.event_log("equipment-presentation.log",
                        "stage=" + ascii_text(status) + " player=" + std::to_string(p.r.player_id) + " action=" + std::to_string(p.r.actionId) +
                            " weapon=" + std::to_string(p.r.actionWeapon) + " draw=" + (p.r.phase == kPhaseEquipStart ? "1" : "0") +
                            " source=" + std::to_string(static_cast<int>(q.source)) +
                            " classLoaded=" + (p.ctx.overlay_class != nullptr ? "1" : "0") +
                            " sequenceIndex=" + std::to_string(overlay.slot));
    return false;
}

// The sources whose requests carry an asset_step, and whose sequences can therefore be asked of
// the preload one at a time.
bool paced_source(const OverlayPoseRequest& q) {
    return q.source == OverlaySource::hand || q.source == OverlaySource::melee_guard || q.source == OverlaySource::melee_ready;
}

// A missing sequence or class is asked of the paced preload (at most every 500 ms for the same step).
void request_missing(const Pass& p, const OverlayPoseRequest& q) {
    std::uint8_t step = 0;
    // The class comes first, since no sequence can be played without it. Once it is loaded,
    // sources outside the paced group have no step to ask for and leave here.
    if (p.ctx.overlay_class == nullptr) {
        step = kMeleeClassStep;
    } else if (paced_source(q)) {
        step = q.asset_step;
    } else {
        return;
    }
    const MeleeOverlayState& melee = p.state.melee;
    const bool waiting = melee.status == u"sequence-unavailable";
    // The same step is already outstanding, so asking again would gain nothing.
    if (waiting && !melee.preload.complete && melee.preload.next_step == step) return;
    request_melee_preload_step(p.ctx, p.r, step, waiting ? 500.0 : 0.0);
}

// The pose's sequence is not loaded yet: it was asked of the preload, and the status says so (the
// binding is left as it is; a taking action waits for the pose).
void note_sequence_unavailable(const Pass& p, const OverlayPoseRequest& q) {
    MeleeOverlayState& melee = p.state.melee;
    // Set on every pass, before the early return below; only the status change and its log line
    // happen once.
    if (q.takes_action) {
        p.r.visualPending = true;
        p.r.visualActive = false;
        p.r.visualLayeredWithLocomotion = true;
    }
    if (melee.status == u"sequence-unavailable") return;
    melee.status = u"sequence-unavailable";
    p.ctx.event_log("equipment-presentation.log",
                    "stage=sequence-unavailable player=" + std::to_string(p.r.player_id) + " action=" + std::to_string(p.r.actionId) +
                        " weapon=" + std::to_string(p.r.actionWeapon) + " draw=" + (p.r.phase == kPhaseEquipStart ? "1" : "0") +
                        " source=" + std::to_string(static_cast<int>(q.source)) + " classLoaded=1 sequenceIndex=" +
                        std::to_string(q.slot) + " assetStep=" + std::to_string(q.asset_step));
}

// In and out times (ms) of a draw or sheath pose.
std::pair<double, double> hand_fades(std::uint8_t weapon, bool drawing) {
    // The last line covers the two-handed kinds 2, 4 and 6. Draws of weapon 0 and of those kinds
    // fade out in only 100 ms, their sheaths in 400 ms.
    if (weapon == 0) return drawing ? std::pair{200.0, 100.0} : std::pair{300.0, 400.0};
    if (weapon == 1 || weapon == 3) return {300.0, 350.0};
    if (weapon == 5) return drawing ? std::pair{300.0, 300.0} : std::pair{300.0, 350.0};
    return drawing ? std::pair{300.0, 100.0} : std::pair{300.0, 400.0};
}

// Uses the asset's own length when it is finite and positive, else the fallback. The lower bound
// of 0.1 s also keeps the result usable as a divisor in the fmod calls that loop the idles.
float sequence_length(UObject* sequence, float fallback) {
    const auto length = read_float_property(sequence, u"SequenceLength");
    const double l = length && std::isfinite(*length) && *length > 0.0 ? *length : fallback;
    return static_cast<float>(std::clamp(l, 0.1, 10.0));
}

}  // namespace

// Eases the stored speed toward its target and returns the time step in seconds, which the caller
// reuses for its blends. Each call moves the stored timestamp, so it belongs once in a pass: a
// second call would advance the speed again.
double smooth_overlay_speed(RemotePresentationRecord& state, double speed, bool moving) {
    MeleeOverlayState& melee = state.melee;
    double& smoothed = state.locomotion.smoothed_speed;
    const double now_ms = remote_now_ms();
    // The first call has no earlier timestamp and assumes 1/60 s. Later steps are held between
    // 1/240 s and 0.25 s, so a long stall does not count in full.
    const double dt = melee.feed_ms > 0.0 ? std::clamp((now_ms - melee.feed_ms) / 1000.0, 1.0 / 240.0, 0.25) : 1.0 / 60.0;
    melee.feed_ms = now_ms;
    const double target = moving && std::isfinite(speed) ? std::clamp(speed, 0.0, 850.0) : 0.0;
    // Slowing down follows faster than speeding up. From 0 toward 400 in a 1/60 s step, the factor
    // is 1 - exp(-0.367) = 0.307, which gives about 123.
    const double k = target > smoothed ? 22.0 : 30.0;
    smoothed += (target - smoothed) * (1.0 - std::exp(-k * dt));
    // The exponential only approaches 0, so a stopped player is snapped to a true standstill below
    // 3.
    if (!moving && smoothed < 3.0) smoothed = 0.0;
    return dt;
}

// The key is tested as well as the action id because idles that belong to no action store an
// action id of 0.
bool melee_overlay_engaged(const RemotePresentationRecord& state) { return state.overlay.key != 0 || state.overlay.action_id != 0; }

// Picks the pose, makes sure its assets exist, binds the overlay class over several ticks, then
// feeds the instance's variables. True means the overlay has the mesh in hand, which includes the
// binding ticks when no pose shows yet; false means no pose could be applied in this pass.
bool apply_remote_melee_overlay(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh, double speed, bool moving,
                                std::uint64_t now, std::uint64_t elapsed) {
    if (!is_live_object(mesh)) return false;
    RemotePresentationRecord& state = ctx.state(r);
    const Pass p{ctx, r, state, now, elapsed};
    GroundOverlayBinding& overlay = state.overlay;
    MeleeOverlayState& melee = state.melee;

    OverlayPoseRequest q;
    if (!build_request(p, q)) return false;
    // Returns before the binding is touched, so a pose already bound stays as it is while the new
    // sequence is missing.
    if (!is_live_object(q.sequence) || q.key == 0) {
        request_missing(p, q);
        if (ctx.overlay_class != nullptr && paced_source(q)) note_sequence_unavailable(p, q);
        return false;
    }

    // A new pose (or another mesh) starts from the resident ground binding.
    const bool same = overlay.key == q.key && overlay.slot == q.slot;
    // Counts as a change only while the old mesh is still live. A dead one is simply replaced,
    // either here with a new pose or in the branch below.
    const bool mesh_changed = is_live_object(overlay.mesh) && overlay.mesh != mesh;
    if (!same || mesh_changed) {
        reset_remote_locomotion_overlay(ctx, r, !mesh_changed);
        overlay.mesh = mesh;
        overlay.key = q.key;
        overlay.slot = q.slot;
        // The key and slot stored here are what the next pass compares to recognise the same pose.
        // Poses that belong to no action record 0 as their action.
        overlay.action_id = q.takes_action ? r.actionId : 0;
        if (mesh_changed) ++overlay.rebinds;
        melee.status = mesh_changed ? u"mesh-rebind-pending" : u"bind-pending";
    } else if (!is_live_object(overlay.mesh)) {
        overlay.mesh = mesh;
    }
    if (q.takes_action) r.visualLayeredWithLocomotion = true;

    // Not terminal: the phase returns to 0 and binding can begin as soon as the class has loaded.
    if (ctx.overlay_class == nullptr) {
        request_missing(p, q);
        return log_remote_equipment_stage(p, q, u"anim-class-unavailable", false);
    }
    // Checked again because the overlay reset above ran in between.
    if (!is_live_object(mesh) || !is_live_object(q.sequence)) return log_remote_equipment_stage(p, q, u"mesh-or-sequence-invalid", true);
    UObject* blend_space = ground_overlay_blend_space(state.locomotion);
    if (blend_space == nullptr) return log_remote_equipment_stage(p, q, u"base-blendspace-unavailable", false);

    // Binding, one step per tick.
    UObject* instance = get_anim_instance(mesh);
    // Phase 3 means the pose was playing. If the mesh now has another instance, the old one's
    // variables no longer reach it, so binding starts over from phase 0. Phase 0xFF is left out,
    // or a terminal failure would be retried.
    if (overlay.phase > 2 && overlay.phase != 0xFF && (!is_instance_of_tracked_class_b(ctx, instance) || instance != overlay.instance)) {
        ++overlay.rebinds;
        overlay.instance = nullptr;
        overlay.phase = 0;
        overlay.phase_tick = ctx.mod_tick;
        r.visualPending = true;
        r.visualActive = false;
        melee.status = u"instance-rebind-pending";
    }
    if (!is_instance_of_tracked_class_b(ctx, instance)) {
        if (overlay.phase == 0xFF) return false;
        // The mesh is paused before its animation class is swapped: phase 0 pauses, 1 sets the
        // class, 2 waits for the new instance.
        if (overlay.phase == 0) {
            if (!pause_remote_animation_mesh(mesh)) {
                // Resumed even though the pause reported failure, so that a pause that took hold
                // partly does not linger.
                resume_remote_animation_mesh(mesh);
                overlay.mesh_paused = false;
                return log_remote_equipment_stage(p, q, u"mesh-quiesce-failed", true);
            }
            overlay.mesh_paused = true;
            overlay.pause_ms = remote_now_ms();
            // The locomotion record learns of the pause as well; forget_mesh_pause is called on it
            // when the mesh resumes.
            state.locomotion.mesh_paused = true;
            state.locomotion.mesh_pause_tick = ctx.engine_tick;
            overlay.phase = 1;
            overlay.phase_tick = ctx.mod_tick;
            state.locomotion.overlay_stage = 1;
            melee.status = u"mesh-quiesced";
            return true;
        }
        // Holds each step for at least one tick, even if the function runs more than once in the
        // same tick.
        if (overlay.phase_tick == ctx.mod_tick) return true;
        if (overlay.phase == 1) {
            if (!set_anim_class(mesh, ctx.overlay_class)) return log_remote_equipment_stage(p, q, u"set-anim-class-failed", true);
            overlay.phase = 2;
            overlay.phase_tick = ctx.mod_tick;
            melee.status = u"anim-class-bound";
            return true;
        }
        // Waiting does not renew phase_tick, so the limit counts from the class swap: set at tick
        // 100, the instance may still appear at 104, and at 105 the binding fails for good.
        if (ctx.mod_tick - overlay.phase_tick > 4) return log_remote_equipment_stage(p, q, u"anim-instance-missing", true);
        melee.status = u"waiting-anim-instance";
        return true;
    }
    if (overlay.instance != nullptr && overlay.instance != instance) ++overlay.rebinds;

    // Locomotion values of the ground layer.
    const double dt = smooth_overlay_speed(state, speed, moving);
    const double smoothed = state.locomotion.smoothed_speed;
    const OverlayLocomotionValues v = overlay_locomotion_values(smoothed);

    // Layer values.
    const float length = sequence_length(q.sequence, q.length > 0.0f ? q.length : static_cast<float>(q.duration_ms) / 1000.0f);
    float time = std::clamp(q.time, 0.0f, length);
    float alpha = clamp01(q.alpha);
    float full_body = 0.0f;
    const bool fast = moving && speed > 4.0;
    const std::uint8_t kind = presented_kind(r);
    // A two-handed weapon takes 0.35 s to blend while the player moves; every other case takes 0.2
    // s.
    const float fade_s = fast && remote_melee_overlay_two_handed(kind) ? 0.35f : 0.2f;
    const auto e = static_cast<double>(elapsed);
    const double d = q.duration_ms;
    switch (q.source) {
        case OverlaySource::melee_ready:
            // Moving drives the full-body weight toward 0 so the legs follow the ground layer;
            // standing still brings the whole-body idle back.
            melee.ready_blend = step_alpha_toward(melee.ready_blend, fast ? 0.0f : 1.0f, static_cast<float>(dt), fade_s);
            full_body = smoothstep(clamp01(melee.ready_blend));
            // Timed by the shared clock rather than by elapsed, so the idle runs in step with the
            // ready layer below and does not restart with each action.
            time = static_cast<float>(std::fmod(static_cast<double>(now) / 1000.0, length));
            break;
        case OverlaySource::melee_attack:
            // Starts the ready pose that may follow from no full-body weight, so it blends in
            // after the attack. The attack's own full-body weight follows its fade.
            melee.ready_blend = 0.0f;
            full_body = smoothstep(alpha);
            break;
        case OverlaySource::hand: {
            const bool drawing = r.phase == kPhaseEquipStart;
            const auto [in, out] = hand_fades(r.actionWeapon, drawing);
            // The sequence is stretched or squeezed to fill the action's duration. For a 1000 ms
            // draw of weapon 1, with fades of 300 and 350 ms, the weight is 0.5 at 150 ms and
            // again at 825 ms.
            time = d > 0.0 ? clamp01(e / d) * length : 0.0f;
            alpha = std::min(clamp01(e / in), clamp01((d - std::min(d, e)) / out));
            break;
        }
        case OverlaySource::fists:
            if (r.actionType == kActionAttack) {
                time = d > 0.0 ? clamp01(e / d) * length : 0.0f;
                alpha = std::min(clamp01(e / 100.0), clamp01((d - std::min(d, e)) / 450.0));
            } else {
                // Stance and block hold the first frame of their idle and only fade in, over 100
                // ms.
                time = 0.0f;
                alpha = clamp01(e / 100.0);
            }
            break;
        case OverlaySource::melee_guard:
            time = 0.0f;
            alpha = clamp01(e / 100.0);
            break;
        // Rune and ranged requests arrive with their own time and alpha, which are used as clamped
        // above, and the full body stays with locomotion.
        default:
            break;
    }

    // The ready layer under attacks and the ready pose.
    UObject* ready_idle = nullptr;
    float ready_length = 1.0f;
    if (q.source == OverlaySource::melee_ready || q.source == OverlaySource::melee_attack) {
        UObject* idle = ctx.presentation->combat_assets.stance_idles[remote_melee_overlay_two_handed(kind) ? 4 : 2].object;
        if (is_live_object(idle)) ready_idle = idle;
    }
    if (ready_idle != nullptr) {
        melee.ready_layer_blend = step_alpha_toward(melee.ready_layer_blend, fast ? 0.0f : 1.0f, static_cast<float>(dt), fade_s);
        ready_length = sequence_length(ready_idle, 1.0f);
    } else {
        // With no ready layer the weight drops at once, so the next one fades in from nothing.
        melee.ready_layer_blend = 0.0f;
    }

    const double ready_time = std::fmod(static_cast<double>(now) / 1000.0, ready_length);
    // The overlay class's variables, found by name once per class.
    enum : std::size_t {
        // These values index kVariables and the bound property table, so an entry added or moved
        // here must move in the name list too.
        kReadyAlpha, kReadyFullBodyAlpha, kReadySequence, kReadyTime, kFullBodyAlpha, kRootMotionMode, kBlendSpace, kBlendX,
        kBlendY, kPlayRate, kUpperBodySequence, kUpperBodyTime, kUpperBodyAlpha
    };
    static constexpr const char16_t* kVariables[] = {
        u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPReadySequence", u"VekMPReadyTime", u"VekMPFullBodyAlpha",
        u"RootMotionMode", u"VekMPBlendSpace", u"VekMPBlendX", u"VekMPBlendY", u"VekMPPlayRate",
        u"VekMPUpperBodySequence", u"VekMPUpperBodyTime", u"VekMPUpperBodyAlpha"};
    ClassPropertyTable& vars = ctx.presentation->melee_assets.instance_variables;
    const bool bound = bind_class_properties(vars, instance, kVariables);
    // The bound test comes first, so the property table is not read when the names could not be
    // resolved.
    const auto put = [&](std::size_t i, double value) { return bound && write_float_property(instance, vars.properties[i], value); };
    const auto point = [&](std::size_t i, UObject* value) { return bound && write_pointer_property(instance, vars.properties[i], value); };
    // The chain stops at the first write that fails, and the crouch update in the middle is then
    // skipped as well. The upper-body weight comes last, after its sequence and time are in place.
    const bool fed =
        put(kReadyAlpha, ready_idle != nullptr ? 1.0 : 0.0) && put(kReadyFullBodyAlpha, smoothstep(clamp01(melee.ready_layer_blend))) &&
        (ready_idle == nullptr || (point(kReadySequence, ready_idle) && put(kReadyTime, ready_time))) && put(kFullBodyAlpha, full_body) &&
        update_remote_crouch_posture(ctx, r, instance, mesh, moving, speed) &&
        bound && write_byte_property(instance, vars.properties[kRootMotionMode], 1) && point(kBlendSpace, blend_space) &&
        put(kBlendX, v.x) && put(kBlendY, v.y) && put(kPlayRate, v.rate) && point(kUpperBodySequence, q.sequence) &&
        put(kUpperBodyTime, time) && put(kUpperBodyAlpha, alpha);
    if (!fed) {
        // The weights are cleared by name because the property table may be the very thing that
        // failed to bind. At zero they keep a half-fed pose from showing.
        for (const char16_t* name : {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPUpperBodyAlpha"})
            set_float_property_by_name(instance, name, 0.0);
        return log_remote_equipment_stage(p, q, u"property-feed-failed", true);
    }
    // Resumed only once all variables are fed, so the new instance does not run with unset values.
    if (overlay.mesh_paused) {
        if (!resume_remote_animation_mesh(mesh)) return log_remote_equipment_stage(p, q, u"mesh-resume-failed", true);
        overlay.mesh_paused = false;
        overlay.pause_ms = 0.0;
        forget_mesh_pause(state.locomotion);
    }

    // Read before the status becomes playing. A new pose or a rebind has set another status, so
    // this is true once per pose start and false on the passes that only refresh it.
    const bool started = melee.status != u"playing";
    overlay.phase = 3;
    overlay.phase_tick = ctx.mod_tick;
    overlay.bound_tick = ctx.mod_tick;
    overlay.sequence_index = q.slot;
    melee.status = u"playing";
    note_overlay_owns_mesh(ctx, r, mesh, instance, blend_space, smoothed, moving);
    ActionBinding& binding = state.action.binding;
    note_overlay_animation(binding, mesh, instance, q.sequence);
    if (q.takes_action) {
        r.visualPending = false;
        r.visualActive = true;
        r.visualLayeredWithLocomotion = true;
        binding.init_phase = 4;
        binding.bind_tick = ctx.mod_tick;
        // An attack or a cast shows its own timeline; a rune pose without a cast leaves the position.
        if (q.source == OverlaySource::melee_attack || q.cast) {
            // The attack reports its position on the montage timeline, not the warped sequence
            // time that was fed to the instance.
            r.renderedPosition = binding.position = q.timeline;
        } else if (q.source != OverlaySource::rune) {
            r.renderedPosition = binding.position = time;
        }
    }
    MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    if (started) {
        ++melee.started_layers;
        if (q.takes_action) {
            ++m.layered_actions;
            // A new pose of the action already layered updates it; another action's starts a layer.
            const bool updated = r.actionId != 0 && melee.layered_action_id == r.actionId;
            // Stored after the comparison above, so a second pose of the same action is traced as
            // an update rather than a new start.
            melee.layered_action_id = r.actionId;
            trace_remote_action_visual(ctx, r, updated ? u"layered-upper-body-updated" : u"layered-upper-body-started");
            ctx.event_log("equipment-presentation.log",
                          "stage=layered-upper-body-started source=" + ascii_text(source_name(q)) + " player=" + std::to_string(r.player_id) +
                              " action=" + std::to_string(r.actionId) + " weapon=" + std::to_string(r.actionWeapon) +
                              " sequenceIndex=" + std::to_string(q.slot) + " elapsedMs=" + std::to_string(elapsed) +
                              " armor=" + std::to_string(r.identity.remote_armor_catalog_index));
        }
    }
    switch (q.source) {
        case OverlaySource::rune: m.layer_status = u"remote-layered-magic-playing"; break;
        case OverlaySource::ranged: m.layer_status = u"remote-layered-ranged-playing"; break;
        case OverlaySource::fists: m.layer_status = u"remote-layered-fists-playing"; break;
        case OverlaySource::melee_guard: m.layer_status = u"remote-layered-melee-guard-playing"; break;
        default:
            m.layer_status = r.phase == kPhaseEquipStart ? u"remote-layered-hand-draw-playing" : u"remote-layered-hand-sheath-playing";
            break;
    }
    return true;
}

}  // namespace VekMP
