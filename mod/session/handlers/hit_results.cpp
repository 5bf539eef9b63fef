// Hit results (type 12): validation, the last-hit record, blocks, blood, the attacker's swing
// clock, impact sounds, local health, riding pairs and the hit reactions of either side.

#include <algorithm>
#include <cmath>

#include "mod/items/catalogue/action_tables.hpp"
#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Turns one hit message into the combat record and then into what the struck side shows. The
// target's record is selected first, then the message is checked, the attacker's swing clock is
// moved up to the contact, and blocked hits leave early. A damaging hit goes on to blood, impact
// sound and local health; a riding pair stops there, and otherwise the remote or local target gets
// its displacement and reaction. Much of this works on the session's selected player, which the
// select helper changes, so each step selects the player it needs again.
constexpr std::size_t kBlockedHitRing = 128;

std::uint32_t clamp_duration(std::uint32_t ms, std::uint32_t low, std::uint32_t high) {
    return std::clamp(ms, low, high);
}

// Reaction duration for the montage chosen by the presentation assets.
std::uint32_t reaction_duration(std::uint8_t kind, std::uint8_t direction, std::uint8_t variant, std::uint32_t packet_ms,
                                const SessionServices::HitReaction& choice) {
    // Reached only for the local player, as a remote target without a montage is turned away
    // before its duration is asked for.
    if (choice.montage_id == 0) return 900;
    // Only kind 2 takes its length from the message: 2000 ms is raised to 3800 and 9000 ms is cut
    // to 6800.
    if (kind == 2) return clamp_duration(packet_ms, 3800, 6800);
    if (choice.generic) return 1633;
    // Direction 1 with an even variant lasts 1767 ms; variant 1 or 3, or another direction, lasts
    // 1633 ms.
    return direction == 1 && (variant & 1) == 0 ? 1767 : 1633;
}

std::string hit_fields(const std::uint8_t* d, float damage) {
    return "attacker=" + std::to_string(u32(d, 7)) + " target=" + std::to_string(u32(d, 11)) +
           " request=" + std::to_string(u32(d, 15)) + " damage=" + std::to_string(damage) +
           " flags=" + std::to_string(u16(d, 44));
}

}  // namespace

// Stricter than the checks in apply_hit_result: it wants flag bit 1, damage above zero and a
// request or action id. That handler calls it only after the blood queue declined a hit, to decide
// whether the hit is logged as ineligible.
bool validate_hit_result_packet(const std::uint8_t* d) {
    const std::uint16_t flags = u16(d, 44);
    const float damage = f32(d, 32);
    return d[31] == 1 && u32(d, 11) != 0 && (flags & 2) != 0 && flags < 16 && (u32(d, 15) != 0 || u32(d, 19) != 0) &&
           std::isfinite(damage) && damage > 0.0f && finite3(d, 54);
}

void apply_hit_result(ServerSession& session, const std::uint8_t* d) {
    SessionServices& services = session.services();
    CombatState& combat = session.combat;
    const std::uint32_t attacker = u32(d, 7), target = u32(d, 11), request = u32(d, 15), action_id = u32(d, 19);
    const std::uint8_t result = d[31];
    const std::uint16_t flags = u16(d, 44);
    const std::uint8_t kind = d[46], direction = d[47], surface = d[48], variant = d[49];
    const bool terminal = (flags & 1) != 0;
    const bool target_local = target != 0 && target == session.player_id;
    const auto is_remote = [&](std::uint32_t id) { return id != 0 && id != session.player_id; };
    const auto select = [&](std::uint32_t id) { return is_remote(id) && session.select_player_state(id, false); };

    // The target's record is made when needed (not for a departed player); the attacker's only found.
    const bool target_selected =
        is_remote(target) && session.select_remote(target, session.departed_player_ids.count(target) == 0);
    // Selecting the attacker here is a deliberate side effect. With neither player selectable the
    // selection is cleared, so a player left over from an earlier message is not taken for part of
    // this hit.
    if (!target_selected && !select(attacker)) session.clear_player_selection();
    ++combat.hitResultsReceived;
    combat.attackerId = attacker;
    combat.targetId = target;
    combat.actionId = action_id;
    combat.result = result;

    const auto finish = [&](const char16_t* stage) {
        combat.combat_stage = stage;
        services.write_combat_debug();
    };
    // Result 1 is a damaging hit and 6 a blocked one. The received counter and the ids above are
    // recorded even for results refused here.
    if (result != 1 && result != 6) return finish(u"hit-result-rejected");
    bool floats_finite = true;
    // Six floats from offset 54 to 77 must be finite; the first three are the contact point.
    for (std::size_t o = 54; o < 78; o += 4) floats_finite = floats_finite && std::isfinite(f32(d, o));
    // The contact point must lie in the world too: it reaches engine transforms.
    floats_finite = floats_finite && within_world(f32(d, 54), f32(d, 58), f32(d, 62));
    if (flags >= 16 || kind > 3 || direction > 3 || surface > 2 || !floats_finite) {
        return finish(u"hit-result-invalid-presentation");
    }
    // Kind 3 is the fatal knockdown, so it has to come with the terminal flag.
    if (kind == 3 && !terminal) return finish(u"hit-result-nonfatal-knockdown-rejected");
    ++combat.hitResultsAccepted;

    const std::uint64_t now = services.tick_ms();
    // The attacker's swing never shows the hit before its contact frame.
    if (select(attacker)) {
        RemotePlayerState& a = session.selected_player_state();
        const AttackMontageEntry* entry = services.attack_montage_entry(a.actionType, a.actionWeapon, a.montageId);
        const double contact = entry != nullptr ? entry->hit_window_start : 0.0;
        // The clock moves only when the hit belongs to the very action being shown. A late hit
        // from an earlier swing must not disturb the current one.
        if (entry != nullptr && action_id == a.actionId && action_id == a.visualEventId &&
            (a.visualPending || a.visualActive)) {
            double before = 0.0;
            if (a.montageSampled) {
                // Both times are unsigned, so a sample stamped later than now counts as no time
                // elapsed instead of wrapping to a huge value.
                const double elapsed = now > a.montageSampleMs ? static_cast<double>(now - a.montageSampleMs) : 0.0;
                before = a.montageSamplePosition + elapsed / 1000.0 * a.montagePlayRate;
            } else if (now > a.actionStartMs) {
                before = static_cast<double>(now - a.actionStartMs) / 1000.0;
            }
            // The later of the two positions wins, so the swing can jump forward but not back.
            // Sampled at 0.20 s, 100 ms ago, at rate 1.5, it stands at 0.35 s: a contact at 0.40
            // moves it to 0.40, one at 0.30 leaves it at 0.35.
            a.montageSamplePosition = static_cast<float>(std::max(contact, before));
            a.montageSampleMs = now;
            a.montageSampled = true;
            a.animationPassArmed = true;
            if (session.debug_writes) {
                services.append_tick_log_line(
                    "remote-visual-trace.log",
                    "event=melee-hit-clock player=" + std::to_string(attacker) + " action=" + std::to_string(action_id) +
                        " montage=" + std::to_string(a.montageId) + " before=" + std::to_string(before) +
                        " contact=" + std::to_string(contact) + " pending=" + (a.visualPending ? "1" : "0"));
            }
        }
    }
    // False for the local player as well as for an unknown one, because the select helper accepts
    // remote ids only.
    const bool target_selectable = select(target);

    const float damage_raw = f32(d, 32);
    const float cx = f32(d, 54), cy = f32(d, 58), cz = f32(d, 62);
    if (result == 6) {
        // A blocked hit must carry no damage, no flags and surface 2. A remote target also needs a
        // record.
        if (damage_raw != 0.0f || flags != 0 || surface != 2 || (is_remote(target) && !target_selectable)) return;
        // The same attacker, target and action count as one block, so a repeated message does not
        // spawn a second contact effect.
        const std::array<std::uint32_t, 3> key{attacker, target, action_id};
        if (std::find(combat.blocked_hits.begin(), combat.blocked_hits.end(), key) != combat.blocked_hits.end()) return;
        combat.blocked_hits.push_back(key);
        // The 129th entry pushes out the oldest, which bounds the search above.
        if (combat.blocked_hits.size() > kBlockedHitRing) combat.blocked_hits.pop_front();
        services.spawn_block_contact(is_remote(target) ? target : 0, cx, cy, cz);
        combat.combat_stage = u"hit-result-blocked";
        return;
    }

    combat.reactionKind = kind;
    combat.direction = direction;
    combat.surface = surface;
    combat.variant = variant;
    if (kind == 3) ++combat.knockdownsReceived;
    // Non-finite values take the last argument and finite ones are clamped. The maximum falls back
    // to 1, not 0, because apply_authoritative_health refuses a maximum of zero.
    combat.damage = clamp_or(damage_raw, 0.0f, 100000.0f, 0.0f);
    combat.targetHealthAfter = clamp_or(f32(d, 36), 0.0f, 100000.0f, 0.0f);
    combat.targetMaxHealth = clamp_or(f32(d, 40), 1.0f, 100000.0f, 1.0f);

    if (services.enqueue_hit_result(d)) {
        ++combat.bloodFxAttempts;
        services.append_tick_log_line("combat-presentation.log", "event=hit-blood-queued " + hit_fields(d, combat.damage));
    } else if (!validate_hit_result_packet(d)) {
        services.append_tick_log_line("combat-presentation.log", "event=hit-blood-ineligible " + hit_fields(d, combat.damage));
    }

    // The request id names the hit when there is one, otherwise the action id does. With the
    // attacker in the upper half, attacker 2 and id 5 give 0x0000000200000005.
    const std::uint32_t k = request != 0 ? request : action_id;
    const std::uint64_t hit_key = (static_cast<std::uint64_t>(attacker) << 32) | k;
    if (select(attacker)) {
        RemotePlayerState& a = session.selected_player_state();
        const std::uint8_t weapon = services.current_weapon_kind(a);
        // Storing the key makes one hit sound once. With neither id set, k is zero and no sound is
        // played.
        if (a.equipmentInHand && weapon >= 1 && weapon <= 6 && k != 0 && hit_key != a.impact_sound_key) {
            a.impact_sound_key = hit_key;
            services.play_impact_sound(target_local ? 0 : target, weapon);
        }
    }

    bool local_riding = false;
    if (target_local) {
        // The hit's own displacement (or the next hold) anchors anew.
        session.freeze_anchor.valid = false;
        apply_authoritative_health(session, combat.targetHealthAfter, combat.targetMaxHealth);
        // Must follow the health call, which sets the alive flag from the health alone; a terminal
        // hit kills even if the message reports health left.
        if (terminal) session.local_life.local_life_alive = false;
        local_riding = services.local_pawn_mount_riding();
    }
    const bool remote_pair = is_remote(target) && services.remote_mount_pair_active(target);
    // Riders keep their mounted pose: the return below skips displacement and reaction for local
    // and remote targets alike.
    if (local_riding || remote_pair) {
        const bool terminal_pair = terminal || combat.targetHealthAfter <= 0.01f;
        if (local_riding) {
            services.clear_local_knockback();
            if (terminal_pair) services.request_mount_recovery("fatal-hit");
            services.preserve_hit_pair(attacker, terminal_pair);
        }
        services.append_tick_log_line(
            "combat-presentation.log",
            "event=mount-hit-pair-preserved attacker=" + std::to_string(attacker) + " target=" + std::to_string(target) +
                " damage=" + std::to_string(combat.damage) + " terminal=" + (terminal_pair ? "1" : "0") +
                " local=" + (local_riding ? "1" : "0"));
        combat.combat_stage = u"hit-result-mount-pair-owned";
        return;
    }

    if (target_selectable) {
        select(target);  // the impact sound above selected the attacker
        RemotePlayerState& r = session.selected_player_state();
        // Only the latest hit on this target is remembered, so this catches a message repeated
        // back to back. A hit without any id is never treated as a duplicate.
        if (r.last_hit_attacker == attacker && k != 0 && k == r.last_hit_key) return finish(u"hit-result-remote-duplicate");
        r.last_hit_attacker = attacker;
        r.last_hit_key = k;
        services.start_remote_hit_displacement(r, d);
        // A fatal hit still gets its displacement, but the fall itself is left to the life state
        // message.
        if (kind == 3) return finish(u"hit-result-remote-fatal-life-state-pending");
        const auto choice = services.choose_hit_reaction(kind, services.current_weapon_kind(r), direction, variant);
        if (choice.montage_id == 0) return finish(u"hit-result-reaction-asset-unavailable");
        // The old visual is reset before the fields below are filled, so the reset cannot wipe the
        // new reaction. A restart is counted only when the interrupted visual was itself a
        // reaction, type 7.
        if (r.visualPending || r.visualActive) {
            if (r.actionType == 7) ++r.remoteHitReactionRestarts;
            reset_remote_action_state(session);
        }
        const std::uint32_t duration = reaction_duration(kind, direction, variant, u32(d, 50), choice);
        // The reaction is stored in the same fields as a relayed action, which is how it replaces
        // a swing in progress.
        r.actionType = 7;
        r.phase = 16;
        r.actionWeapon = r.equipmentWeapon;
        r.actionStance = r.equipmentStance;
        r.actionAttackCount = 0;
        r.actionInteraction = variant;
        r.hitReactionKind = kind;
        r.hitDirection = direction;
        r.hitSurface = surface;
        // Gives 0x31 for a player in combat and 0x30 otherwise.
        r.actionFlags = static_cast<std::uint16_t>(0x30 | (r.equipmentInCombat ? 1 : 0));
        // Reactions number themselves from a counter of the record, so two in a row get different
        // event ids even when they share a montage.
        r.visualEventId = ++r.hit_reaction_visuals;
        r.durationMs = duration;
        r.actionItemId = 0;
        r.montageId = choice.montage_id;
        r.actionVisual = 0;
        r.actionAuxWord = attacker;
        r.actionServerMs = u64(d, 23);
        r.actionStartMs = r.actionReceivedMs = now;
        // Drops the previous montage's sample; otherwise a later clock calculation would
        // extrapolate from the wrong animation.
        r.montageSampled = false;
        r.montageSampleMs = 0;
        r.montageSamplePosition = 0;
        r.visualActive = false;
        r.visualPending = true;
        // The hold outlasts the reaction by 500 ms and is never shortened: at 10000 ms a 1633 ms
        // reaction holds until at least 12133 ms.
        r.presentation_hold_ms = std::max(r.presentation_hold_ms, now + duration + 500);
        return finish(u"hit-result-remote-reaction-pending");
    }

    if (target_local) {
        // A repeated hit skips only the displacement and still reaches the visual below. The set
        // flag lets the very first hit through even if its attacker and key equal the stored
        // values.
        if (!combat.local_hit_pair_set || combat.local_hit_attacker != attacker || combat.local_hit_key != k) {
            combat.local_hit_pair_set = true;
            combat.local_hit_attacker = attacker;
            combat.local_hit_key = k;
            services.start_local_hit_displacement(d);
        }
        // A dying or downed player's body belongs to the life state visuals, so no flinch is
        // played over them.
        if (terminal || combat.targetHealthAfter <= 0.01f || session.local_life.lifeState != 0) {
            combat.hitVisualResult = u"suppressed-for-life-state";
            combat.hitVisualDuration = 0;
            return finish(u"hit-result-local-life-visual-owned");
        }
        ++combat.localHitVisualAttempts;
        const auto choice = services.choose_hit_reaction(kind, services.local_hit_weapon_kind(), direction, variant);
        return finish(services.play_local_hit_reaction(d, reaction_duration(kind, direction, variant, u32(d, 50), choice))
                          .c_str());
    }
    // Reached when the target is neither the local player nor a remote player with a record, for
    // example one who has departed.
    finish(u"hit-result-accepted-unrelated");
}

}  // namespace VekMP
