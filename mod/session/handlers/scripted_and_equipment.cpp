// Scripted animation (type 63), remote equipment state (type 9) and the armor acknowledgement
// (type 33).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Takes in server decisions about scripted animations, remote equipment and the local player's
// armor. Each handler checks its packet, drops one that is older than what is held, and stores the
// rest in the session or the selected player's record. Starting and stopping visuals is left to
// the session services and to flags such as animationPassArmed. Previous values are read before
// they are overwritten, because the reactions depend on what changed. A stored revision of 0 means
// nothing has been accepted yet, so whatever comes first counts as newer.
bool scripted_newer(std::uint32_t stored, std::uint32_t revision) {
    return stored == 0 || (revision != stored && serial_newer(revision, stored));
}

void log_scripted_accept(ServerSession& session, bool local, std::uint32_t id, std::uint32_t revision,
                         const std::string& alias, bool active, bool looped) {
    const std::string line =
        std::string(local ? "scripted animation local state accepted player=" : "scripted animation remote state accepted player=") +
        std::to_string(id) + " revision=" + std::to_string(revision) + " alias=" + alias + " active=" + (active ? "1" : "0") +
        " looped=" + (looped ? "1" : "0");
    // Folded in the main log (one line a second): a server can order a newer revision with every
    // message. The event log keeps each one.
    session.log_limited("scripted-accept", line);
    session.services().append_tick_log_line(
        "scripted-animation.log", (local ? "stage=packet-accepted scope=local " : "stage=packet-accepted scope=remote ") + line);
}

}  // namespace

// Validates first, then splits by player: the local branch writes session.local_scripted, the
// other one the remote player's record. Both store the raw packet and read its revision back from
// byte 11 when the next one arrives.
void apply_scripted_animation(ServerSession& session, const std::uint8_t* d) {
    SessionServices& services = session.services();
    const std::uint32_t id = u32(d, 7), revision = u32(d, 11);
    const std::uint16_t format = u16(d, 23), action = u16(d, 25), blend = u16(d, 27), flags = u16(d, 29);
    const bool active = (flags & 1) != 0, looped = (flags & 2) != 0;
    std::string key;
    // Flags must contain the bit worth 4, and looped requires active, so only 4 (stop), 5 (play
    // once) and 7 (play looped) pass. A value of 6 fails because it is looped without being
    // active.
    bool valid = id != 0 && revision != 0 && format == 1 && blend <= 2000 && flags < 8 && (flags & 4) != 0 &&
                 (!looped || active);
    // An inactive packet with action 0 is a plain stop and needs no lookup. An action number that
    // is given must be known, even in a stop.
    if (valid && (active || action != 0)) valid = services.find_ambient_action(action, &key);
    if (!valid) {
        session.log_limited("scripted-rejected", "scripted animation packet rejected: invalid payload");
        services.append_tick_log_line("scripted-animation.log", "stage=packet-rejected reason=invalid-payload");
        return;
    }
    // Used only in the log lines; a stop is logged as "none" even when its action was found.
    const std::string alias = active && action >= 1 && action <= 118 && !key.empty() ? key : "none";
    const std::uint64_t now = services.tick_ms();
    if (id == session.player_id) {
        LocalScriptedState& l = session.local_scripted;
        // Leaves before anything is touched, so a repeated or older revision cannot stop or
        // restart the running animation.
        if (!scripted_newer(u32(l.message.data(), 11), revision)) return;
        // The running animation is stopped before the new packet replaces the stored one. The
        // blend is in milliseconds and the call gets seconds: 250 becomes 0.25, and the check
        // above limits it to 2.0.
        if (services.local_scripted_animation_running()) {
            services.stop_local_scripted_animation(blend / 1000.0, true, active ? u"replaced" : u"authoritative-stop");
        }
        std::memcpy(l.message.data(), d, l.message.size());
        l.received_ms = now;
        l.attempt_revision = revision;
        // Cleared for a new animation only; a stop leaves the last started revision in place.
        if (active) l.started_revision = 0;
        services.reset_local_scripted_progress();
        ++l.accepted;
        l.stage = active ? u"accepted-pending" : u"authoritative-stop";
        log_scripted_accept(session, true, id, revision, alias, active, looped);
        return;
    }
    // The departed check comes first because select_remote with true makes a missing record, and a
    // late packet must not bring back a player who has left.
    if (session.departed_player_ids.count(id) != 0 || !session.select_remote(id, true)) return;
    RemotePlayerState& r = session.selected_player_state();
    if (!scripted_newer(u32(r.scripted_message.data(), 11), revision)) return;
    // A scripted visual that meets another pending or active visual has its ground overlay
    // restored before the new packet is stored, and the deferral is counted.
    if (r.scriptedVisualActive && (r.visualPending || r.visualActive)) {
        services.restore_remote_ground_overlay(r);
        ++r.scriptedDeferrals;
    }
    std::memcpy(r.scripted_message.data(), d, r.scripted_message.size());
    r.scripted_received_ms = now;
    services.reset_remote_scripted_progress(r);
    r.scripted_completed_revision = 0;
    if (active) r.scripted_started_revision = 0;
    ++r.scripted_accepted;
    r.scripted_stage = active ? u"accepted-pending" : u"authoritative-stop";
    r.animationPassArmed = true;
    log_scripted_accept(session, false, id, revision, alias, active, looped);
}

// The player must already be selected, since this handler neither selects nor makes a record.
// Sequence 0 is never accepted, because the stored value is at least 0 and the new one must be
// greater.
void apply_remote_equipment_state(ServerSession& session, const std::uint8_t* d) {
    SessionServices& services = session.services();
    RemotePlayerState& r = session.selected_player_state();
    const std::uint32_t id = u32(d, 7), sequence = u32(d, 11);
    if (!session.combat_visual || id == 0 || id != r.player_id || session.registry.selected_player_id() != id ||
        sequence <= r.equipmentSequence) {
        return;
    }
    // Everything compared further down is saved here, before the fields are overwritten; moving
    // these reads below the assignments would hide every change.
    const std::uint32_t old_sequence = r.equipmentSequence;
    const bool old_in_hand = r.equipmentInHand, old_has = r.hasEquippedWeapon;
    const std::uint8_t old_active = r.equipmentWeapon, old_equipped = r.equippedWeapon;
    const std::uint32_t old_item = r.equipmentItemId;
    const std::uint16_t flags = u16(d, 26);
    r.equipmentSequence = sequence;
    r.equipmentWeapon = d[23];
    r.equippedWeapon = d[24];
    r.equipmentStance = d[25];
    r.equipmentInCombat = (flags & 1) != 0;
    r.equipmentInHand = (flags & 2) != 0;
    r.hasEquippedWeapon = (flags & 4) != 0;
    r.equipmentItemId = u32(d, 28);
    r.weaponDamageBase = clamp_or(f32(d, 32), 0.0f, 10000.0f, 0.0f);

    // The first packet always counts as a change. A change of stance, combat flag or base damage
    // alone is stored without arming an animation pass or writing a log line.
    if (old_sequence == 0 || old_in_hand != r.equipmentInHand || old_active != r.equipmentWeapon ||
        old_equipped != r.equippedWeapon || old_has != r.hasEquippedWeapon || old_item != r.equipmentItemId) {
        r.animationDirty = true;
        r.animationPassArmed = true;
        services.append_tick_log_line(
            "equipment-presentation.log",
            "stage=remote-equipment-receive player=" + std::to_string(id) + " sequence=" + std::to_string(sequence) +
                " active=" + std::to_string(r.equipmentWeapon) + " equipped=" + std::to_string(r.equippedWeapon) +
                " flags=" + std::to_string(flags) + " itemId=" + std::to_string(r.equipmentItemId) +
                " previousActive=" + std::to_string(old_active) + " previousEquipped=" + std::to_string(old_equipped) +
                " previousInHand=" + (old_in_hand ? "1" : "0"));
    }

    const auto is_ranged = [](std::uint8_t k) { return k == 7 || k == 8; };
    // The active weapon wins over the equipped one. With active 2 and equipped 8 the result is 8,
    // and in_hand below is then false because the active weapon is not ranged.
    const std::uint8_t ranged_kind = is_ranged(r.equipmentWeapon)  ? r.equipmentWeapon
                                     : is_ranged(r.equippedWeapon) ? r.equippedWeapon
                                                                    : 0;
    if (r.hasEquippedWeapon && ranged_kind != 0) {
        const bool in_hand = is_ranged(r.equipmentWeapon) && r.equipmentInHand;
        // The two values differ only in the bit worth 2, which is set while the weapon is in hand.
        const std::uint16_t ranged_flags = in_hand ? 131 : 129;
        // Equipment feeds the hand tracking only until the hand state is known; after that this
        // message leaves it alone.
        if (!r.handStateKnown) services.track_ranged_hand_edges(r, ranged_kind, ranged_flags, r.equipmentItemId);
        RemoteRangedVisual& v = r.items.ranged;
        // A visual already showing this weapon keeps its components: the presentation follows a
        // hand or item change by itself.
        const bool shown = v.player_id == id && v.weapon_kind == ranged_kind && v.weapon.component != nullptr;
        if (!shown) {
            v.player_id = id;
            v.weapon_kind = ranged_kind;
            v.refresh = v.quiver_refresh = true;
            if (in_hand) {
                r.ranged_hand_refresh = true;
                r.animationPassArmed = true;
            }
        }
    }

    const auto melee = [](std::uint8_t k) { return k >= 1 && k <= 6; };
    const bool old_melee_in_hand = old_in_hand && melee(old_active);
    const bool new_melee_in_hand = r.equipmentInHand && melee(r.equipmentWeapon);
    // Only a change between melee in hand and not in hand counts. Going from weapon 2 to 3 in hand
    // is no edge, while going from 2 to a ranged 7 in hand is a sheath of 2. The first packet has
    // no earlier state, so it starts no transition.
    if (old_sequence != 0 && old_melee_in_hand != new_melee_in_hand) {
        const bool drawing = new_melee_in_hand;
        const std::uint8_t kind = drawing ? r.equipmentWeapon : melee(old_active) ? old_active : r.equippedWeapon;
        if (melee(kind)) {
            // Phase 1 is the draw and phase 7 the sheath of action type 1. If the same movement
            // with the same weapon already runs, as an action or as a transition, starting it
            // again would restart it.
            const bool already = r.actionType == 1 && r.phase == (drawing ? 1 : 7) && r.actionWeapon == kind &&
                                 !r.endPhaseReached;
            const RemoteDrawTransition& t = r.items.draw_transition;
            const bool under_way = t.active && t.to_hand == drawing && t.weapon_kind == kind;
            if (!already && !under_way) {
                services.update_authoritative_draw_sheath(r, drawing, 0, services.tick_ms(), kind);
            }
        }
    }

    // Out of combat, a leftover action of type 2 or a recovery is ended so the player returns to
    // locomotion. An action of type 1 or an active draw transition blocks this, so a draw or
    // sheath is not cut short.
    if (!r.equipmentInCombat && r.actionType != 1 && !r.items.draw_transition.active &&
        (r.actionType == 2 || r.recoveryToLocomotion)) {
        services.restore_remote_ground_overlay(r);
        r.actionType = 0;
        r.phase = 0;
        r.actionFlags = 0;
        r.endPhaseReached = true;
        session.combat.combat_stage = u"remote-equipment-holstered-to-locomotion";
    }
}

// Settles the server's answer against the request in flight. A match confirms the local choice;
// anything else makes the server's armor the new starting point and clears the local candidate.
void apply_armor_acknowledgement(ServerSession& session, const std::uint8_t* d) {
    ArmorAuthority& a = session.armor;
    const std::uint8_t armor = d[23], flags = d[24];
    const std::uint16_t format = u16(d, 25);
    const std::uint32_t revision = u32(d, 27), acknowledged = u32(d, 31);
    // The flag must agree with the armor number: armor 5 needs flags 1 and armor 0 needs flags 0,
    // otherwise the packet is dropped.
    if (format != 1 || armor > 24 || revision == 0 || flags >= 2 || ((flags & 1) != 0) != (armor != 0)) return;
    // An equal revision is let through and applied again; only a different one that is not newer
    // is dropped.
    if (a.canonical_known && a.revision != 0 && a.revision != revision && !serial_newer(revision, a.revision)) return;
    // The answer must name both the sequence and the armor of the request in flight. An
    // acknowledged value of 0 answers no request and so takes the correction path.
    const bool matched = a.flight && acknowledged != 0 && acknowledged == a.sequence && armor == a.flight_armor;
    // A choice made after the request was sent survives its answer. With the request stamped 1000
    // and the pending choice 1200, the choice is kept; one stamped 1000 or earlier is dropped.
    // This must be worked out before the flight and pending fields are reset.
    const bool retain = matched && a.pending && a.pending_stamp_ms > a.flight_stamp_ms && a.sequence != 0;
    const std::uint64_t now = session.services().tick_ms();
    a.canonical_known = true;
    a.revision = revision;
    a.canonical = armor;
    a.flight = false;
    a.correction = !matched;
    a.pending = retain;
    a.attempt = 0;
    a.attempt_ms = now;
    a.next_step_ms = 0;
    // The slot observer starts from the answer.
    a.observer_revision = revision;
    a.observed_armor = armor;
    if (matched) {
        // A retained newer intent waits for its read-back from now on.
        if (retain) a.pending_stamp_ms = now;
        a.normalize_effects = true;
        session.services().write_armor_authority_log(retain ? "ack-retained-newer-intent" : "ack-accepted");
    } else {
        // The observer's candidate and its timers are cleared together, so a half-observed local
        // change from before the correction is not carried on.
        a.accepted_slot = armor;
        a.armed = false;
        a.candidate_valid = false;
        a.stable_count = 0;
        a.candidate_since_ms = a.candidate_last_seen_ms = 0;
        a.normalization_waits = 0;
        a.pending_stamp_ms = 0;
        session.services().write_armor_authority_log("server-force-or-reject-reset");
    }
}

}  // namespace VekMP
