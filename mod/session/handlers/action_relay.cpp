// Action relay (types 8 and 10): a remote player's action into its record's action state.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// These values arrive as byte 35 of the message and also index the name table in action_name, so a
// new type needs its name at the same position there.
enum : std::uint8_t { kEquip = 1, kCombatStance = 2, kAttack = 3, kBlock = 4, kDodge = 5, kCast = 6, kHitReact = 7,
                      kDeath = 8, kInteract = 9 };
// Values of message byte 36, limited to the phases this code tests by name. The phase sets below
// use plain numbers, which phase_name resolves, such as 8 for BlockStart.
enum : std::uint8_t { kEquipStart = 1, kAttackStart = 3, kHitWindow = 4, kAttackEnd = 6, kUnequip = 7, kDodgeStart = 10,
                      kDodgeEnd = 11, kInteractStart = 20, kInteractEnd = 21, kCancelled = 22 };

bool in(std::uint8_t v, std::initializer_list<std::uint8_t> set) { return std::find(set.begin(), set.end(), v) != set.end(); }
// Phases that open an action, Unequip (7) included. Phases such as HitWindow (4) or CastLoop (13)
// are in neither this set nor the end set, so on their own they neither queue a visual nor finish
// one.
bool start_phase(std::uint8_t p) { return in(p, {1, 3, 7, 8, 10, 12, 16, 18, 20}); }
bool end_phase(std::uint8_t p) { return in(p, {6, 9, 11, 15, 17, 19, 21, 22}); }
// A subset of the end phases: BlockEnd, CastCancel and Cancelled. For these the ground overlay is
// restored even while a visual is still active.
bool abort_phase(std::uint8_t p) { return in(p, {9, 15, 22}); }

// Out-of-range bytes share the text of 0, so a value straight from the message cannot index past
// the table.
const char* action_name(std::uint8_t a) {
    static const char* names[] = {"None", "Equip", "CombatStance", "Attack", "Block", "Dodge", "Cast", "HitReact",
                                  "Death", "Interact"};
    return a < 10 ? names[a] : "None";
}

const char* phase_name(std::uint8_t p) {
    static const char* names[] = {"None", "EquipStart", "CombatStance", "AttackStart", "HitWindow", "AttackRecovery",
                                  "AttackEnd", "Unequip", "BlockStart", "BlockEnd", "DodgeStart", "DodgeEnd",
                                  "CastStart", "CastLoop", "CastRelease", "CastCancel", "HitReactStart", "HitReactEnd",
                                  "DeathStart", "DeathEnd", "InteractStart", "InteractEnd", "Cancelled"};
    return p < 23 ? names[p] : "None";
}

// "remote-" + action name + "-" + phase name.
std::u16string stage_of(std::uint8_t type, std::uint8_t phase) {
    // Type 3 with phase 3 gives "remote-Attack-AttackStart".
    return wide(std::string("remote-") + action_name(type) + "-" + phase_name(phase));
}

// Draw or sheath duration of a weapon kind (0 fists, 2/4/6 two-handed, else one-handed).
std::uint32_t equip_transition_duration_ms(std::uint8_t weapon, bool draw) {
    // Results are in milliseconds. Kinds above 6 give 0, meaning no known duration, and the expiry
    // test skips that value.
    if (weapon == 0) return draw ? 1300 : 2000;
    if (weapon == 2 || weapon == 4 || weapon == 6) return draw ? 1800 : 2367;
    if (weapon <= 6) return draw ? 1233 : 2000;
    return 0;
}

// A server stamp on the local clock, when the session knows the server clock and the result is
// not in the local future by more than a second.
bool local_time_of(const ServerSession& session, std::uint64_t stamp, std::uint64_t now, std::uint64_t& out) {
    // A stamp of 0 means none was sent. On false, out is left untouched, so a caller can preload
    // it with a default.
    if (stamp == 0 || !session.server_clock_known) return false;
    const double local = static_cast<double>(stamp) + session.server_clock_offset_ms;
    // With now at 10000, a stamp that maps to 10200 is accepted and one that maps to 11100 is
    // refused. The finite and negative tests must come before the cast to an unsigned integer.
    if (!std::isfinite(local) || local < 0.0 || local > static_cast<double>(now) + 1000.0) return false;
    // Capping at now lets callers compute now minus the result without unsigned wrap-around: the
    // accepted 10200 becomes 10000, an age of 0.
    out = static_cast<std::uint64_t>(std::min(static_cast<double>(now), local));
    return true;
}

// The message into the player's action trace (the presentation's melee timeline).
void trace(ServerSession& session, RemotePlayerState& r, const char* stage, const std::uint8_t* d) {
    if (!session.debug_writes) return;
    session.services().log_melee_timeline(r, wide(stage), d);
}

}  // namespace

void reset_remote_action_state(ServerSession& session) {
    session.services().reset_remote_action_state(session.selected_player_state());
}

// Clears the presented action but leaves actionEventWatermark, the swing sound fields and the
// counters alone, so a cleared record still refuses actions older than the last one seen. The
// playback rate returns to 1, not 0, because it is used as a factor of time.
void clear_remote_action_fields(RemotePlayerState& r) {
    r.actionType = r.phase = r.actionWeapon = r.actionStance = r.actionAttackCount = r.actionInteraction = 0;
    r.hitReactionKind = r.hitDirection = r.hitSurface = 0;
    r.actionFlags = 0;
    r.actionId = r.visualEventId = r.durationMs = r.actionItemId = r.montageId = r.actionVisual = r.actionAuxWord = 0;
    r.actionServerMs = r.actionStartMs = r.actionReceivedMs = r.consumableStartAgeMs = r.montageSampleMs = 0;
    r.montageSamplePosition = 0;
    r.montagePlayRate = 1.0f;
    r.montageSampled = false;
    r.actionYaw = r.actionAux1 = r.actionAux2 = r.actionAux3 = r.renderedPosition = 0;
    r.visualPending = r.visualActive = r.actionMarker = r.visualLayeredWithLocomotion = false;
    r.endPhaseReached = r.recoveryToLocomotion = r.consumableStartFresh = false;
    r.consumableProfile = r.consumableStartedWithoutAsset = false;
    r.scriptedVisualActive = false;
    r.visualSegmentStart = r.visualSegmentEnd = 0.0f;
    r.scriptedActionId = 0;
    r.scriptedDurationSeconds = 0.0f;
    r.playing_montage = nullptr;
}

// Runs in stages: match the player, refuse messages that are stale or belong to another state,
// copy the fields into the record, refine the start time from a montage sample, then branch for
// interactions, equipment and attacks. The gates compare against the record's old values, so they
// must stay ahead of the copy. The buffer comes without a length and is read up to byte 91, so it
// must hold at least 92 bytes.
void receive_remote_action(ServerSession& session, const std::uint8_t* d) {
    SessionServices& services = session.services();
    RemotePlayerState& r = session.selected_player_state();
    // The id must match both the selected record and the registry's selection, otherwise the
    // action would land on another player. Action id 0 is refused because 0 stands for "nothing
    // seen yet" in the watermark.
    const std::uint32_t id = u32(d, 7), action_id = u32(d, 11);
    if (!session.combat_visual || id == 0 || id != r.player_id || session.registry.selected_player_id() != id ||
        action_id == 0) {
        return;
    }
    const std::uint8_t packet_type = d[6], type = d[35], phase = d[36], weapon = d[37], interaction = d[40];
    const std::uint16_t flags = u16(d, 41);
    const std::uint32_t montage = u32(d, 47), visual = u32(d, 51);
    const std::uint64_t server_ms = u64(d, 23);
    const std::uint64_t now = services.tick_ms();
    const auto drop = [&](const char* stage) { trace(session, r, stage, d); };
    // Recorded ahead of the gates below, so the pickup trace also shows messages that are dropped
    // afterwards.
    if (type == kInteract && services.is_pickup_montage(montage)) {
        services.record_pickup_trace_event("pickup_receive", action_id, 0, montage, id, phase);
    }
    trace(session, r, "receive", d);
    // Interactions 2 to 9 take the tool path, and 4 to 6 within them are consumables with their
    // own prop and expiry handling.
    const bool tool = type == kInteract && interaction >= 2 && interaction <= 9;
    const bool consumable = tool && interaction >= 4 && interaction <= 6;
    if (consumable) {
        services.append_tick_log_line(
            "consumable-sync.log",
            "direction=receive playerId=" + std::to_string(id) + " actionId=" + std::to_string(action_id) +
                " phase=" + std::to_string(phase) + " interaction=" + std::to_string(interaction) +
                " visual=" + std::to_string(visual) + " durationMs=" + std::to_string(u32(d, 31)) +
                " montageId=" + std::to_string(montage) + " packetType=" + std::to_string(packet_type));
    }

    // The old value is kept because the watermark is about to move, and the test for a repeated
    // action needs to know what it was before this message.
    const std::uint32_t old_watermark = r.actionEventWatermark;
    // The signed difference keeps the order right when ids wrap: with a watermark of 0xFFFFFFFE,
    // id 3 differs by +5 and counts as newer. An equal id passes, since later phases of an action
    // reuse its id.
    if (old_watermark != 0 && static_cast<std::int32_t>(action_id - old_watermark) < 0) return drop("drop-out-of-order");
    const bool newer = old_watermark == 0 || static_cast<std::int32_t>(action_id - old_watermark) > 0;
    // Advances before the remaining gates, so even a message dropped further down makes lower ids
    // stale.
    if (newer) r.actionEventWatermark = action_id;

    if (type == kDeath) return drop("drop-life-owned-death");
    if (r.transientKnockdown) {
        session.combat.combat_stage = u"remote-action-suppressed-by-knockdown";
        return drop("drop-knockdown-owned");
    }
    if (r.lifeState != 0) return drop("drop-not-alive");
    if (type == kCast) return drop("drop-spell-state-owned");
    // A hit reaction that is pending or playing yields only to the start of a newer attack. That
    // attack must also be later in time, either by server stamp or by arriving at least 140 ms
    // after the reaction began: a reaction started at 5000 can be interrupted from 5140 on without
    // usable stamps.
    if (r.actionType == kHitReact && (r.visualPending || r.visualActive)) {
        const bool later = (server_ms != 0 && r.actionServerMs != 0 && server_ms > r.actionServerMs) ||
                           (r.actionStartMs != 0 && now >= r.actionStartMs + 140);
        if (!(type == kAttack && phase == kAttackStart && newer && later)) return drop("drop-hit-reaction-owned");
        trace(session, r, "hit-reaction-interrupted-by-new-attack", d);
        reset_remote_action_state(session);
    }

    ++session.combat.received;
    if (type == kDodge && phase == kDodgeStart) ++r.dodgeStartsReceived;
    if (type == kDodge && phase == kDodgeEnd) ++r.dodgeEndsReceived;

    // Despite the name this includes InteractStart (20) as well as InteractEnd and Cancelled, so
    // it selects the whole interaction branch below.
    const bool tool_end = tool && phase >= 20 && phase <= 22;
    const bool consumable_start = consumable && phase == kInteractStart;
    // A montage id counts only together with flag 0x20; either one alone is treated as no montage.
    const bool montage_given = montage != 0 && (flags & 0x20) != 0;
    const bool equip_transition = type == kEquip && (phase == kEquipStart || phase == kUnequip) && weapon <= 6;

    std::uint64_t server_local = 0;
    const bool server_usable = local_time_of(session, server_ms, now, server_local);
    // A type 10 message can describe a transition that has already finished. A one-handed draw
    // lasts 1233 ms, so with the 250 ms margin it is dropped once it is older than 1483 ms.
    // Without a usable server time the age is unknown and the message goes on.
    if (packet_type == 10 && equip_transition && server_usable) {
        const std::uint32_t duration = equip_transition_duration_ms(weapon, phase == kEquipStart);
        if (duration != 0 && now - server_local > duration + 250) {
            session.combat.combat_stage = u"remote-expired-hand-equipment-sync-ignored";
            drop("drop-expired-hand-equipment-state-sync");
            services.write_combat_debug();
            return;
        }
    }
    const std::uint8_t hand_class = services.equipment_presentation_class(r);
    // Hand classes 3 and 4 own the hands, so equip, stance, attack, block and dodge are refused.
    // Hit reactions and interactions still pass.
    if ((hand_class == 3 || hand_class == 4) && type >= kEquip && type <= kDodge) {
        ++r.meleeDomainActionCancels;
        session.combat.combat_stage = u"remote-generic-action-rejected-by-exclusive-hand-domain";
        return drop("drop-exclusive-hand-domain");
    }

    // True when the message opens or updates something that can be shown: a given montage, an
    // equipment transition or a tool interaction.
    const bool visual_candidate = (start_phase(phase) || tool_end) && (montage_given || equip_transition || tool);
    // A scripted visual gives way to a real action. Only the overlay and the counters change here;
    // scriptedVisualActive is cleared later, once the message has passed the remaining gates.
    if (r.scriptedVisualActive && (r.visualPending || r.visualActive) && type != 0 && (start_phase(phase) || tool_end)) {
        services.restore_remote_ground_overlay(r);
        ++r.scriptedDeferrals;
        r.scripted_stage = u"deferred-real-action-visual";
    }
    if (newer && !visual_candidate && (r.visualPending || r.visualActive)) return drop("drop-state-would-truncate-visual");
    // Uses the old watermark, because after the update above every newer action would equal the
    // current one. The record must also still present this id, otherwise the message is handled as
    // a fresh action.
    const bool same = action_id == old_watermark && action_id == r.actionId && action_id == r.visualEventId;
    // An attack end is accepted only for the attack the record holds, so a late end cannot finish
    // a different visual.
    if (phase == kAttackEnd && !(action_id == r.actionId && action_id == r.visualEventId && r.actionType == kAttack)) {
        return drop("drop-attack-end-other-visual-owner");
    }
    const bool same_live_interaction = same && tool && (r.visualPending || r.visualActive);
    const bool visual_changed = same_live_interaction && consumable &&
                                services.consumable_visual_changed(r.actionInteraction, r.actionVisual, interaction, visual);
    // The end of a pickup the record still presents: only its phase moves on, the pickup montage
    // stays (an end without a montage must not replace it).
    if (same && !r.scriptedVisualActive && r.actionType == kInteract && services.is_pickup_montage(r.montageId) &&
        (montage == 0 || montage == r.montageId) && (r.visualPending || r.visualActive) && type == kInteract &&
        phase == kInteractEnd) {
        r.phase = kInteractEnd;
        r.endPhaseReached = true;
        r.actionMarker = false;
        // The added bit 0x10000 tells this shortcut apart from the plain receive entry in the
        // trace: phase 21 is logged as 0x10015.
        services.record_pickup_trace_event("pickup_receive", action_id, 0, r.montageId, id, phase | 0x10000u);
        return;
    }

    // Without a usable server time the action is taken to start on arrival with age 0, so the age
    // limits below do not reject it.
    const std::uint64_t start = server_usable ? server_local : now;
    const std::uint64_t age = server_usable ? now - start : 0;
    const bool fresh_consumable = consumable_start && packet_type == 8 && (!server_usable || age <= 750);
    // A repeated start of a running interaction 7 to 9 returns before any field is written, which
    // leaves its timing and visual undisturbed.
    if (interaction >= 7 && interaction <= 9 && phase == kInteractStart && same_live_interaction &&
        r.actionInteraction == interaction) {
        return;
    }

    // Must be computed before montageId is overwritten, or it would always report a match for a
    // repeated action.
    const bool same_montage = same && r.montageId == montage;
    r.actionType = type;
    r.phase = phase;
    r.actionWeapon = weapon;
    r.actionStance = d[38];
    r.actionAttackCount = d[39];
    r.actionInteraction = interaction;
    r.hitReactionKind = r.hitDirection = r.hitSurface = 0;
    r.actionFlags = flags;
    r.visualSegmentStart = r.visualSegmentEnd = 0.0f;  // the whole asset unless a writer sets a window
    r.actionId = r.visualEventId = action_id;
    r.durationMs = u32(d, 31);
    r.actionItemId = u32(d, 43);
    r.montageId = montage;
    r.actionVisual = visual;
    r.actionAuxWord = u32(d, 59);
    r.actionServerMs = server_ms;
    // Later phases of the same action keep the first start time; otherwise each message would push
    // the start forward and shift everything timed from it.
    if (!same || r.actionStartMs == 0) r.actionStartMs = start;
    r.actionReceivedMs = now;
    if (!same_montage) {
        r.montageSampled = false;
        r.montagePlayRate = 1.0f;
        r.montageSampleMs = 0;
    }

    const AttackMontageEntry* entry = services.attack_montage_entry(type, weapon, montage);
    // Contact time in seconds into the montage; -1 marks it as unknown and selects the fallback
    // table in the attack branch.
    const double contact = entry != nullptr ? entry->hit_window_start : -1.0;
    const float position = f32(d, 83), rate = f32(d, 87);
    const std::uint64_t sample_ms = u64(d, 75);
    // A sample outside the montage or its rate range is ignored: the start stays as received.
    if (entry != nullptr && d[91] == 1 && sample_ms != 0 && montage_sync_is_valid(*entry, position, rate)) {
        // Preloaded with now, so a sample whose stamp cannot be converted is treated as taken at
        // this moment.
        std::uint64_t t = now;
        local_time_of(session, sample_ms, now, t);
        float p = montage_position_at(*entry, position, rate, t, now);
        // Both samples are brought forward to now and the further one wins, so a delayed sample of
        // the same montage does not pull playback backwards.
        if (r.montageSampled && same_montage) {
            p = std::max(p, montage_position_at(*entry, r.montageSamplePosition, r.montagePlayRate, r.montageSampleMs, now));
        }
        r.montageSamplePosition = p;
        r.montageSampleMs = now;
        r.montagePlayRate = rate;
        r.montageSampled = true;
        // Turns the position into the start time that would have produced it: 0.6 s at rate 1.5 is
        // 400 ms of real time, so with now at 10000 the start becomes 9600. The result stops at 0
        // rather than wrapping.
        const double back = static_cast<double>(p) / rate * 1000.0;
        r.actionStartMs = back >= static_cast<double>(now) ? 0 : now - static_cast<std::uint64_t>(back);
        trace(session, r, "melee-sampled-clock", d);
    }

    if (fresh_consumable && (!same || visual_changed)) services.retry_consumable_props_now();
    // A type 8 repeat of the same action, such as its end, keeps the age and freshness noted at
    // the start. The quick-end test below depends on those values.
    if (!(same && packet_type == 8)) {
        r.consumableStartAgeMs = consumable_start ? age : 0;
        r.consumableStartFresh = fresh_consumable;
        r.consumableProfile = r.consumableStartedWithoutAsset = false;
    }
    r.actionYaw = f32(d, 55);
    r.actionAux1 = f32(d, 63);
    r.actionAux2 = f32(d, 67);
    r.actionAux3 = f32(d, 71);
    if (!(same && r.visualActive)) r.renderedPosition = 0;
    r.actionMarker = (flags & 8) != 0;
    if (!same) r.visualLayeredWithLocomotion = false;
    r.endPhaseReached = end_phase(phase);
    r.recoveryToLocomotion = false;
    r.scriptedVisualActive = false;

    // Each path in this block returns, so interaction phases 20 to 22 do not reach the equipment,
    // attack or pending-visual code.
    if (tool_end) {
        const auto end_interaction = [&] {
            reset_remote_action_state(session);
            services.restore_remote_ground_overlay(r);
        };
        if (interaction >= 7) {
            // Interactions 7 and 8 finish on either end or cancel. Interaction 9 finishes here
            // only on cancel, because its end phase has a time window of its own.
            if (phase == kCancelled || (phase == kInteractEnd && interaction != 9)) return end_interaction();
            const std::uint64_t window = interaction == 9 ? (phase == kInteractEnd ? 2000 : 1933)
                                         : interaction == 7 ? 3000
                                                            : 1500;
            // A late type 10 message is past its window here. Interaction 9 caught in its start
            // phase is still applied, with the last argument true, while the others are ended.
            // When the server time is unusable, start equals now and the window is not exceeded.
            if (packet_type == 10 && now - start >= window) {
                if (interaction == 9 && phase == kInteractStart) {
                    services.apply_remote_interaction_animation(r, 9, kInteractStart, true);
                } else {
                    end_interaction();
                }
                return;
            }
        } else if (consumable && phase == kCancelled) {
            services.release_remote_held_prop(r, true);
            end_interaction();
            session.combat.combat_stage = u"remote-consumable-cancelled";
            trace(session, r, "accepted-consumable-cancel", d);
            return services.write_combat_debug();
        } else if (consumable) {
            // Cancel was handled above, so this concerns the end phase: with a start at 1000 and a
            // duration of 2000, the consumable is expired from 3000 on.
            const bool expired = phase != kInteractStart && r.actionStartMs != 0 && r.durationMs != 0 &&
                                 now >= r.actionStartMs + r.durationMs;
            // Covers an end that arrives before the visual has begun. If the start was fresh, the
            // pending visual is kept even when the duration has run out, so a brief consumable can
            // still be shown.
            const bool quick_end = phase == kInteractEnd && same_live_interaction && r.visualPending &&
                                   r.consumableStartFresh && !r.consumableStartedWithoutAsset && r.consumableStartAgeMs <= 750;
            // For a consumable already in progress, only a start with a changed visual swaps the
            // prop and reapplies the animation. Other repeats just update the stage text and leave
            // the presentation running.
            if (same_live_interaction && (!expired || quick_end)) {
                if (phase == kInteractStart && visual_changed) {
                    services.release_remote_held_prop(r, true);
                    services.apply_remote_interaction_animation(r, interaction, phase, false);
                    session.combat.combat_stage = u"remote-consumable-profile-rebound";
                } else {
                    session.combat.combat_stage = phase == kInteractStart ? u"remote-consumable-profile-corrected"
                                                                          : u"remote-consumable-terminal-preserved";
                }
                trace(session, r, "accepted-consumable-same-action", d);
                return services.write_combat_debug();
            }
            // The end belongs to a consumable that is expired or no longer live, so there is
            // nothing to keep: the prop is released and the action reset.
            if (phase != kInteractStart) {
                services.release_remote_held_prop(r, true);
                return end_interaction();
            }
        }
        services.apply_remote_interaction_animation(r, interaction, phase, false);
        session.combat.combat_stage =
            stage_of(type, phase);
        trace(session, r, "accepted-interaction", d);
        return services.write_combat_debug();
    }

    if (equip_transition) {
        const bool draw = phase == kEquipStart;
        r.actionWeapon = weapon;
        // The local table replaces the received duration, and setting 0x20 marks the record as
        // having a montage even if the message carried none.
        r.durationMs = equip_transition_duration_ms(weapon, draw);
        r.actionFlags |= 0x20;
        if (weapon != 0) services.update_authoritative_draw_sheath(r, draw, action_id, r.actionStartMs, weapon);
    }

    if (type == kAttack && weapon >= 1 && weapon <= 6) {
        // Contact delays in milliseconds by attack index, used when the montage has no catalogue
        // entry.
        static constexpr std::uint32_t one_handed[4] = {587, 580, 795, 708};
        static constexpr std::uint32_t two_handed[4] = {679, 729, 987, 750};
        const bool drawn = r.equipmentInHand && r.equipmentWeapon >= 1 && r.equipmentWeapon <= 6;
        const bool two = weapon == 2 || weapon == 4 || weapon == 6;
        int index = services.attack_montage_index(weapon, r.montageId);
        // An unknown montage picks its index from the id's parity, so the choice is the same for
        // each phase of one action: weapon 2 with action id 8 takes index 1 of the two-handed row,
        // 729 ms.
        if (index < 0 || index > 3) index = (action_id % 2) == 1 ? 0 : 1;
        const std::uint32_t fallback = (two ? two_handed : one_handed)[index];
        // Comparing with lastSwingActionId schedules one swing sound per action, however often its
        // start is repeated.
        if (phase == kAttackStart && action_id != r.lastSwingActionId && drawn) {
            r.lastSwingActionId = r.swingSoundActionId = action_id;
            r.swingSoundWeapon = weapon;
            double lead = 0;
            // The sound is set 55 ms ahead of contact, and the catalogue time is scaled by the
            // playback rate: contact at 0.6 s and rate 1.25 gives 545 / 1.25 = 436 ms. The
            // fallback is not scaled, so 587 gives 532 ms.
            if (contact >= 0.0) lead = std::max(contact - 0.055, 0.0) / (r.montagePlayRate > 0 ? r.montagePlayRate : 1.0f) * 1000.0;
            else lead = fallback <= 55 ? fallback : fallback - 55;
            r.swingSoundAtMs = r.actionStartMs + static_cast<std::uint64_t>(lead);
        } else if (phase == kHitWindow && same && !r.montageSampled && drawn) {
            const std::uint64_t c = contact >= 0.0 ? static_cast<std::uint64_t>(contact * 1000.0) : fallback;
            // The hit window marks contact as happening now, so the swing must have begun at least
            // c earlier: with now at 10000 and c at 587, a start of 9500 moves back to 9413. The
            // minimum prevents moving it later, and a sampled montage is skipped because its clock
            // is already set.
            r.actionStartMs = std::min(r.actionStartMs, now > c ? now - c : 0);
            trace(session, r, "attack-contact-phase-lock", d);
        }
    }

    if (r.endPhaseReached) {
        r.actionMarker = false;
        // An attack or dodge whose end arrives before its visual began stays pending, so a short
        // action is still presented.
        const bool keep = same && montage_given && r.visualPending && (type == kAttack || type == kDodge);
        if (!keep) r.visualPending = false;
        // A normal end leaves an active visual and its overlay alone.
        if (abort_phase(phase) || (!r.visualActive && !keep)) services.restore_remote_ground_overlay(r);
    } else if (visual_candidate && !(same && r.visualActive && r.playing_montage != nullptr)) {
        r.visualPending = true;
        r.visualActive = false;
    }
    session.combat.combat_stage =
        stage_of(type, phase);
    trace(session, r, "accepted", d);
    services.write_combat_debug();
}

}  // namespace VekMP
