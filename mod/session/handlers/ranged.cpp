// Ranged messages: state (41), sync (48), projectile (43), shot update (44), shot clear (45) and
// impact (46) into the owner's record, its release queue, clear tombstone and shot slots.

#include <utility>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Phase values tested by the handlers below. They are also indexes into the name table in
// ranged_phase_name, so the two must stay in step.
enum : std::uint8_t { kAimStart = 3, kAiming = 4, kDrawing = 8, kDrawHold = 9, kRelease = 10, kQuickRelease = 11,
                      kRecovery = 12, kBowPhaseCancelled = 16, kUnequipped = 17 };

const char* ranged_phase_name(std::uint8_t p) {
    static const char* names[] = {"None", "Equipped", "Relaxed", "AimStart", "Aiming", "NotchStart", "Notched",
                                  "DrawStart", "Drawing", "DrawHold", "Release", "QuickRelease", "Recovery",
                                  "ReloadStart", "Reloading", "Loaded", "Cancelled", "Unequipped"};
    // Phases come straight from a message, so anything from 18 up falls back to "None" instead of
    // reading past the table.
    return p < 18 ? names[p] : "None";
}

void ranged_log(ServerSession& session, const std::string& text) {
    session.services().append_tick_log_line("ranged-sync.log", text);
}

// Tells whether a message belongs to the time before the last clear. With a clear at 5000 ms and
// action 12, a message at 4999 is refused, one at 5000 passes only with action 13 or later, and
// one at 5001 passes with any action. A message without a server time counts as old.
bool tombstoned(const RemotePlayerState& r, std::uint8_t weapon, std::uint32_t action, std::uint64_t server_ms) {
    if ((weapon != 7 && weapon != 8) || r.clearServerTimeMs == 0) return false;
    if (server_ms == 0 || server_ms < r.clearServerTimeMs) return true;
    // Within the same millisecond the action ids decide. The signed difference survives
    // wraparound: 1 - 0xFFFFFFFF gives 2, so 1 counts as newer.
    return server_ms == r.clearServerTimeMs &&
           (r.clearActionId == 0 || action == 0 || static_cast<std::int32_t>(action - r.clearActionId) <= 0);
}

void reset_release_queue(RemotePlayerState& r) {
    // Every entry is reset, not just the first bow_release_count, so no stale record remains
    // behind the count.
    for (auto& entry : r.bow_release_queue) reset_ranged_record(entry);
    r.bow_release_count = 0;
}

// Looks up a slot by projectile id, which is kept in shot_id; the bow's own shot number is in
// bow_shot_id. A terminal slot is still returned while it is active, so callers that care must
// test for that.
RangedShotSlot* live_shot(RemotePlayerState& r, std::uint32_t projectile) {
    for (auto& slot : r.ranged_shots) {
        if (slot.active && slot.shot_id == projectile) return &slot;
    }
    return nullptr;
}

// Marks a shot as finished without freeing its slot. With an actor it stays for visible_ms more;
// without one it expires at once. Clearing spawn_pending keeps a shot that ended before it was
// spawned from still waiting for a spawn.
void end_shot(RangedShotSlot& slot, double now, double visible_ms) {
    slot.spawn_pending = false;
    slot.terminal = true;
    slot.visual_missing = slot.actor == nullptr;
    slot.visual_start = 0;
    slot.expires_at_ms = slot.actor != nullptr ? now + visible_ms : now;
    slot.fade_out_at_ms = now + 2000.0;
}

// Only checks the selection and never changes it. The registry and the record must both name the
// player, or the handlers would write into someone else's record.
bool selected_is(ServerSession& session, std::uint32_t id) {
    return id != 0 && session.registry.selected_player_id() == id && session.selected_player_state().player_id == id;
}

}  // namespace

// Tests for an accepted bow release with owner, action and shot all set. Recovery counts as well,
// so a shot whose earlier release phases never arrived can still be queued.
bool is_ranged_release_record(const std::uint8_t* s) {
    const std::uint8_t phase = s[40];
    return u32(s, 7) != 0 && u32(s, 11) != 0 && u32(s, 15) != 0 && s[39] == 7 && s[41] == 1 &&
           (phase == kRelease || phase == kQuickRelease || phase == kRecovery);
}

// Queues each bow shot at most once, whichever message reports it first. Returns 0 for a record
// that is no release, 1 when queued, 2 for a shot already seen or older, and 3 when queued at the
// cost of the oldest entry.
int queue_remote_bow_release(RemotePlayerState& r, const std::uint8_t* state) {
    if (!is_ranged_release_record(state)) return 0;
    const std::uint32_t shot = u32(state, 15);
    // With 5 as the newest shot, 5 and 4 give differences of 0 and -1 and are refused, while 6
    // passes. A stored 0 means no shot has been seen yet.
    if (r.newestSeenShotId != 0 && static_cast<std::int32_t>(shot - r.newestSeenShotId) < 1) return 2;
    r.newestSeenShotId = shot;
    int result = 1;
    if (r.bow_release_count >= r.bow_release_queue.size()) {
        // The rotation moves the oldest entry to the end, where the copy below overwrites it. A
        // full queue a b c becomes b c a, then b c d, so the order stays oldest first.
        std::rotate(r.bow_release_queue.begin(), r.bow_release_queue.begin() + 1, r.bow_release_queue.end());
        --r.bow_release_count;
        ++r.overflowDrops;
        result = 3;
    }
    std::memcpy(r.bow_release_queue[r.bow_release_count++].data(), state, 91);
    r.animationDirty = true;
    r.animationPassArmed = true;
    return result;
}

// Takes a state message through a fixed order: local rejection, selection, clear tombstone, age,
// release queue, aim start, then comparison with the stored state and the copy. The comparisons
// need the previous record, so the copy has to come after them.
void receive_ranged_state(ServerSession& session, const std::uint8_t* d) {
    RangedCounters& counters = session.ranged;
    ++counters.statesReceived;
    const std::uint32_t id = u32(d, 7), action = u32(d, 11), shot = u32(d, 15);
    const std::uint64_t server_ms = u64(d, 19), phase_ms = u64(d, 27);
    const std::uint8_t weapon = d[39], phase = d[40], disposition = d[41];
    const std::uint16_t flags = u16(d, 45);
    if (id == session.player_id) {
        // The local player's own states are ignored unless they report a rejection, which is
        // disposition 2.
        if (disposition != 2) return;
        ++counters.localRejectionsReceived;
        counters.localLastRejectReason = d[42];
        counters.ranged_stage =
            wide(std::string("local-rejected-") + ranged_phase_name(phase) + "-reason-" + std::to_string(d[42]));
        if (shot != 0) {
            ranged_log(session, "stage=local-release-rejected actionId=" + std::to_string(action) + " shotId=" +
                                    std::to_string(shot) + " phase=" + ranged_phase_name(phase) +
                                    " reason=" + std::to_string(d[42]));
        }
        return;
    }
    if (!selected_is(session, id)) return;
    RemotePlayerState& r = session.selected_player_state();
    if (tombstoned(r, weapon, action, server_ms)) {
        ++r.tombstoneRejects;
        counters.ranged_stage = u"remote-action-rejected-by-clear-tombstone";
        return;
    }
    const std::uint8_t* old = r.ranged_state.data();
    const std::uint32_t old_action = u32(old, 11);
    // An older action is dropped, using the same wraparound-proof difference as the tombstone. An
    // id of 0 on either side skips the test.
    if (action != 0 && old_action != 0 && static_cast<std::int32_t>(action - old_action) < 0) return;
    // Within one action the server time decides. Equal times pass, and a time of 0 on either side
    // cannot be ordered, so it passes too.
    if (action == old_action && server_ms != 0 && u64(old, 19) != 0 && server_ms < u64(old, 19)) return;

    const bool bow = weapon == 7;
    // A bow put away or cancelled with flag 0x80, or disposition 4, discards the releases still
    // waiting. Other states are offered to the queue.
    if ((bow && (flags & 0x80) != 0 && (phase == kUnequipped || phase == kBowPhaseCancelled)) || disposition == 4) {
        reset_release_queue(r);
    } else {
        // A release is kept in the queue because ranged_state holds only the latest state, and the
        // next message may replace it before the release is used.
        const int latch = queue_remote_bow_release(r, d);
        if (is_ranged_release_record(d)) {
            ranged_log(session, "stage=remote-release-state player=" + std::to_string(id) +
                                    " actionId=" + std::to_string(action) + " shotId=" + std::to_string(shot) +
                                    " phase=" + ranged_phase_name(phase) + " latch=" + std::to_string(latch));
        }
    }
    session.services().track_ranged_hand_edges(r, weapon, flags, u32(d, 47));
    // The aim start gets its own copy with its arrival tick, so it survives the Aiming states that
    // overwrite ranged_state.
    if (bow && phase == kAimStart && action != 0 && disposition != 2 && disposition != 4 && (flags & 2) != 0) {
        std::memcpy(r.aim_start_state.data(), d, 91);
        r.aimStartMs = session.services().tick_ms();
    } else if (u32(r.aim_start_state.data(), 7) != 0 &&
               (!bow || disposition == 2 || disposition == 4 || (phase != kAimStart && phase != kAiming))) {
        reset_ranged_record(r.aim_start_state);
        r.aimStartMs = 0;
    }
    // old points into r.ranged_state itself, so both comparisons must be done before the copy
    // below, or they would compare the message with itself.
    const bool identity_changed = u32(old, 7) != id || old[39] != weapon || u32(old, 47) != u32(d, 47) ||
                                  (u16(old, 45) & 3) != (flags & 3);
    const bool state_changed = old_action != action || u32(old, 15) != shot || old[39] != weapon || old[40] != phase ||
                               old[41] != disposition || u64(old, 27) != phase_ms;
    std::memcpy(r.ranged_state.data(), d, 91);
    if (identity_changed) {
        // Models are refreshed only when the player, weapon, the value at 47 or the two low flag
        // bits change. A mere phase change touches the animation alone.
        r.items.ranged.refresh = r.items.ranged.quiver_refresh = true;
        r.animationDirty = true;
    }
    if (state_changed) r.animationDirty = r.animationPassArmed = true;
    if (state_changed && session.debug_writes) {
        ranged_log(session, "stage=remote-state player=" + std::to_string(id) + " actionId=" + std::to_string(action) +
                                " shotId=" + std::to_string(shot) + " phase=" + ranged_phase_name(phase));
    }
    counters.ranged_stage = wide(std::string("remote-state-") + ranged_phase_name(phase));
}

// Takes the periodic summary of a player's ranged weapon. Its layout differs from a state message:
// weapon at 51, phase at 52 and flags at 55. One particular form of it is a clear, which wipes the
// ranged state and leaves a tombstone against late messages.
void receive_ranged_sync(ServerSession& session, const std::uint8_t* d) {
    const std::uint32_t id = u32(d, 7), action = u32(d, 11), shot = u32(d, 15);
    if (!selected_is(session, id)) return;
    RemotePlayerState& r = session.selected_player_state();
    RangedCounters& counters = session.ranged;
    const std::uint64_t server_ms = u64(d, 19), phase_ms = u64(d, 27);
    const std::uint8_t weapon = d[51], phase = d[52];
    const std::uint16_t flags = u16(d, 55);
    const std::uint8_t* state = r.ranged_state.data();
    const std::uint8_t* sync = r.ranged_sync.data();
    // A clear needs no weapon, the Unequipped phase, both values zero, flag 0x80 set and the two
    // lowest flags off. Flags of 0x84 qualify, but 0x81 does not.
    const bool clear = weapon == 0 && phase == kUnequipped && u32(d, 59) == 0 && u32(d, 63) == 0 && (flags & 0x83) == 0x80;
    const bool older_sync = server_ms != 0 && u64(sync, 19) != 0 && server_ms < u64(sync, 19);
    const bool state_ours = u32(state, 7) == id && (state[39] == 7 || state[39] == 8);
    const bool clear_older = clear && state_ours && server_ms != 0 && u64(state, 19) != 0 && server_ms < u64(state, 19);
    // For the same weapon, a sync may not bring back an action older than the one in the state
    // record. Clears are exempt and are ordered by time alone.
    const bool older_identity = !clear && action != 0 && u32(state, 7) == id && u32(state, 11) != 0 &&
                                state[39] == weapon && static_cast<std::int32_t>(action - u32(state, 11)) < 0;
    // A clear carries weapon 0, so it passes this test and can renew the tombstone.
    if (tombstoned(r, weapon, action, server_ms)) {
        ++r.tombstoneRejects;
        counters.ranged_stage = u"remote-sync-rejected-by-clear-tombstone";
        return;
    }
    if (older_identity) {
        counters.ranged_stage = u"remote-sync-rejected-by-newer-action-identity";
        return;
    }
    if (older_sync || clear_older) return;
    if (clear) {
        std::uint32_t newest = r.clearActionId;
        // The tombstone takes the newest action known from any source. With no earlier tombstone,
        // sync 8, state 10 and message 9, it becomes 10. This must run before the records are
        // overwritten below.
        for (std::uint32_t candidate : {u32(sync, 11), u32(state, 11), action}) {
            if (candidate != 0 && (newest == 0 || static_cast<std::int32_t>(candidate - newest) > 0)) newest = candidate;
        }
        r.clearActionId = newest;
        // Without a server time the earlier one stays. tombstoned ignores a record whose clear
        // time is 0.
        if (server_ms != 0) r.clearServerTimeMs = server_ms;
        // The clear itself becomes the stored sync, so syncs with an earlier time are refused from
        // here on.
        std::memcpy(r.ranged_sync.data(), d, 95);
        // The emptied state has action 0, which turns off the age checks in receive_ranged_state.
        // From here the tombstone holds back late states.
        reset_ranged_record(r.ranged_state);
        reset_ranged_record(r.aim_start_state);
        r.aimStartMs = 0;
        reset_release_queue(r);
        r.handStateKnown = true;
        r.handStateKind = 0;
        r.handStateEquipped = r.handStateInHand = false;
        r.handStateItemId = 0;
        r.equipmentTransitionPending = r.socketTransitionActive = r.weaponInHand = false;
        reset_ranged_record(r.hand_edge_record);
        r.handEdgeMs = 0;
        r.transitionInHand = false;
        r.transitionKind = 0;
        r.transitionStartMs = 0;
        r.transitionWindowMs = r.transitionAnimMs = 0;
        r.lastOneShotActionId = r.lastOneShotShotId = 0;
        r.lastOneShotPhase = 0;
        // Counts a transition only if the arrow was shown or placed, so repeated clears do not
        // raise the counter.
        if (r.nocked_arrow.visible || r.nocked_arrow.placement != 0) ++r.nocked_arrow.transitions;
        r.nocked_arrow.visible = false;
        r.nocked_arrow.placement = 0;
        r.nocked_arrow.available = false;
        r.nocked_arrow.status = u"hidden";
        session.services().clear_remote_ranged_presentation(r);
        r.items.ranged.refresh = r.items.ranged.quiver_refresh = true;
        r.animationDirty = r.animationPassArmed = true;
        // Only an action of weapon 7 or 8 is ended; one from another weapon goes on untouched.
        if (r.actionWeapon == 7 || r.actionWeapon == 8) {
            session.services().restore_remote_ground_overlay(r);
            reset_remote_action_state(session);
        }
        counters.ranged_stage = u"authoritative-ranged-clear-tombstoned";
        return;
    }
    if (weapon == 7 && (flags & 0x80) != 0 && (phase == kUnequipped || phase == kBowPhaseCancelled)) reset_release_queue(r);
    session.services().track_ranged_hand_edges(r, weapon, flags, u32(d, 59));
    // As in the state handler, sync points into the stored record, so the comparisons come before
    // the copy.
    const bool identity_changed = u32(sync, 7) != id || sync[51] != weapon || u32(sync, 59) != u32(d, 59) ||
                                  (u16(sync, 55) & 3) != (flags & 3);
    const bool state_changed = u32(sync, 11) != action || u32(sync, 15) != shot || sync[51] != weapon ||
                               sync[52] != phase || u64(sync, 27) != phase_ms;
    std::memcpy(r.ranged_sync.data(), d, 95);
    if (identity_changed) r.items.ranged.refresh = r.items.ranged.quiver_refresh = true;
    if (state_changed) r.animationDirty = r.animationPassArmed = true;
    if (state_changed && session.debug_writes) {
        ranged_log(session, "stage=remote-sync player=" + std::to_string(id) + " actionId=" + std::to_string(action) +
                                " phase=" + ranged_phase_name(phase));
    }
    counters.ranged_stage = wide(std::string("remote-sync-") + ranged_phase_name(phase));
}

// Does two separate jobs: it makes sure the bow release is queued, then reserves a slot for the
// flying shot. The release comes first, so it is kept even when no slot is free.
void receive_ranged_projectile(ServerSession& session, const std::uint8_t* d) {
    RangedCounters& counters = session.ranged;
    const std::uint32_t projectile = u32(d, 7), owner = u32(d, 11), action = u32(d, 15), shot = u32(d, 19);
    const std::uint8_t weapon = d[31];
    if (projectile == 0 || owner == 0 || (weapon != 7 && weapon != 8)) return;
    // The local player's own projectile gets no slot, and neither does any projectile while the
    // local id is still 0.
    if (owner == session.player_id || session.player_id == 0) {
        counters.ranged_stage = u"owner-projectile-visual-suppressed";
        return;
    }
    if (!selected_is(session, owner)) return;
    RemotePlayerState& r = session.selected_player_state();
    // The projectile id first over every slot, then the shot.
    for (const auto& slot : std::as_const(r.ranged_shots)) {
        if (slot.active && slot.shot_id == projectile) {
            counters.ranged_stage = u"duplicate-projectile-spawn-ignored";
            return;
        }
    }
    for (const auto& slot : std::as_const(r.ranged_shots)) {
        // Catches the same shot arriving under a second projectile id, which the first loop cannot
        // see.
        if (slot.active && slot.owner_id == owner && slot.bow_shot_id == shot) {
            counters.ranged_stage = u"duplicate-projectile-shot-ignored";
            return;
        }
    }
    ranged_log(session, "stage=remote-projectile-received player=" + std::to_string(owner) +
                            " projectileId=" + std::to_string(projectile) + " actionId=" + std::to_string(action) +
                            " shotId=" + std::to_string(shot) + " weapon=" + std::to_string(weapon));
    const std::uint64_t server_ms = u64(d, 23);
    // A projectile proves that the bow was released, so a release record is built from it in case
    // no state has reported one. If the state came first, the queue returns 2 and nothing is
    // doubled; if it comes later, it is refused the same way.
    if (!tombstoned(r, weapon, action, server_ms) && weapon == 7 && action != 0 && shot != 0) {
        const std::uint8_t* state = r.ranged_state.data();
        const std::uint8_t* sync = r.ranged_sync.data();
        std::uint16_t ammo = 0;
        // The state record is preferred because it matches this very shot. Otherwise the last bow
        // sync supplies the value, and failing both it stays 0.
        if (u32(state, 7) == owner && state[39] == 7 && u32(state, 15) == shot) ammo = u16(state, 59);
        else if (u32(sync, 7) == owner && sync[51] == 7) ammo = u16(sync, 57);
        MessageCopy<91> proof{};
        reset_ranged_record(proof);
        std::uint8_t* p = proof.data();
        put(p, 7, owner);
        put(p, 11, action);
        put(p, 15, shot);
        put(p, 19, server_ms);
        put(p, 27, server_ms);
        p[39] = 7;
        // Recovery, together with weapon 7 and disposition 1, is what is_ranged_release_record
        // accepts.
        p[40] = kRecovery;
        p[41] = 1;
        p[43] = d[32];
        // Keeps bits 0x3C of the message and forces 0xC3 on. An input of 0x14 becomes 0xD7.
        put(p, 45, static_cast<std::uint16_t>((u16(d, 33) & 0x3C) | 0xC3));
        put(p, 47, u32(d, 35));
        put(p, 51, u32(d, 39));
        put(p, 59, ammo);
        for (int i = 0; i < 3; ++i) {
            const float v = f32(d, 43 + 4 * i);
            put(p, 63 + 4 * i, std::isfinite(v) ? v : 0.0f);
        }
        const float vx = f32(d, 55), vy = f32(d, 59), vz = f32(d, 63);
        const double length2 = static_cast<double>(vx) * vx + static_cast<double>(vy) * vy + static_cast<double>(vz) * vz;
        // A non-finite component makes the sum non-finite, so this one test covers all three. It
        // also avoids dividing by almost zero. Velocity (3, 4, 0) gives length 5 and direction
        // (0.6, 0.8, 0); otherwise the direction stays as the reset left it.
        if (std::isfinite(length2) && length2 > 0.000001) {
            const double length = std::sqrt(length2);
            put(p, 75, static_cast<float>(vx / length));
            put(p, 79, static_cast<float>(vy / length));
            put(p, 83, static_cast<float>(vz / length));
        }
        const int latch = queue_remote_bow_release(r, p);
        ranged_log(session, "stage=remote-release-projectile-proof player=" + std::to_string(owner) +
                                " actionId=" + std::to_string(action) + " shotId=" + std::to_string(shot) +
                                " latch=" + std::to_string(latch));
        if (latch == 1 || latch == 3) counters.ranged_stage = u"bow-release-synthesized-from-projectile";
    }
    RangedShotSlot* slot = nullptr;
    // A terminal slot that is still active counts as taken here.
    for (auto& s : r.ranged_shots) {
        if (!s.active) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        counters.ranged_stage = u"projectile-capacity-reached";
        return;
    }
    *slot = RangedShotSlot{};
    const double now = session.services().now_ms();
    const auto finite_or_zero = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    slot->active = true;
    // Later updates, clears and impacts find the slot by this projectile id.
    slot->shot_id = projectile;
    slot->owner_id = owner;
    slot->action_id = action;
    slot->bow_shot_id = shot;
    slot->weapon_kind = weapon;
    slot->last_update_ms = now;
    const float lifetime = f32(d, 75);
    // The lifetime is in seconds and is held between 250 and 10000 ms: 0.1 becomes 250, 3 becomes
    // 3000 and 60 becomes 10000. A non-finite value gets the minimum.
    const double life_ms = std::isfinite(lifetime) ? std::clamp(static_cast<double>(lifetime) * 1000.0, 250.0, 10000.0) : 250.0;
    slot->expires_at_ms = now + life_ms;
    for (int i = 0; i < 3; ++i) {
        // Position and launch origin start out equal, as do the two velocities. Updates move only
        // position and velocity, so the launch values stay as they were.
        slot->position[i] = slot->launch_origin[i] = finite_or_zero(f32(d, 43 + 4 * i));
        slot->velocity[i] = slot->launch_velocity[i] = finite_or_zero(f32(d, 55 + 4 * i));
    }
    const float gravity = f32(d, 67);
    slot->gravity = std::isfinite(gravity) ? gravity : -735.0f;
    slot->spawn_pending = true;
    ++counters.projectilesReceived;
    counters.ranged_stage = u"projectile-spawn-pending";
}

// Moves a shot in flight. It looks only among the selected player's slots and does nothing when
// the projectile is not there.
void receive_ranged_shot_update(ServerSession& session, const std::uint8_t* d) {
    RangedShotSlot* slot = live_shot(session.selected_player_state(), u32(d, 7));
    const std::uint32_t sequence = u32(d, 11);
    // Sequences must strictly rise, so repeated or late updates are dropped, and a finished shot
    // is not moved again.
    if (slot == nullptr || slot->terminal || sequence <= slot->update_sequence) return;
    slot->update_sequence = sequence;
    slot->last_update_ms = session.services().now_ms();
    for (int i = 0; i < 3; ++i) {
        const float p = f32(d, 23 + 4 * i), v = f32(d, 35 + 4 * i);
        // Each component is judged alone; a non-finite one keeps its previous value while the
        // others are updated.
        if (std::isfinite(p)) slot->position[i] = p;
        if (std::isfinite(v)) slot->velocity[i] = v;
    }
    ++session.ranged.shotUpdatesReceived;
}

void receive_ranged_shot_clear(ServerSession& session, const std::uint8_t* d) {
    RangedShotSlot* slot = live_shot(session.selected_player_state(), u32(d, 7));
    if (slot == nullptr) return;
    // The shot stays visible for 180 ms if it has an actor, slightly less than the 220 ms an
    // impact gives.
    end_shot(*slot, session.services().now_ms(), 180.0);
    ++session.ranged.shotClearsReceived;
}

// Ends the shot, selects the player concerned and, for a damaging player hit, passes a HitResult
// on. The slot is handled first because it is looked up under the current selection, which the
// later step may change.
void receive_ranged_impact(ServerSession& session, const std::uint8_t* d) {
    ++session.ranged.impactsReceived;
    const std::uint32_t projectile = u32(d, 7), owner = u32(d, 11), target = u32(d, 15);
    if (session.registry.selected_player_id() != 0) {
        if (RangedShotSlot* slot = live_shot(session.selected_player_state(), projectile)) {
            end_shot(*slot, session.services().now_ms(), 220.0);
            // Only a usable impact position replaces the slot's.
            if (within_world(f32(d, 43), f32(d, 47), f32(d, 51))) {
                for (int i = 0; i < 3; ++i) slot->position[i] = f32(d, 43 + 4 * i);
            }
        }
    }
    const auto is_remote = [&](std::uint32_t id) { return id != 0 && id != session.player_id; };
    // Made when missing, except for an entity (negative id) or a departed player.
    const auto select_making = [&](std::uint32_t id) {
        return session.select_remote(id, session.departed_player_ids.count(id) == 0);
    };
    // The target is tried first, and the owner only if the target is local, 0 or cannot be
    // selected. If the local player is hit by player 9, player 9 gets selected. When neither
    // works, the selection is cleared so that no unrelated player stays selected.
    if (!(is_remote(target) && select_making(target)) && !(is_remote(owner) && select_making(owner))) {
        session.clear_player_selection();
    }
    const std::uint8_t kind = d[32];
    const float damage = f32(d, 67);
    // Only kind 1 with a target and positive, finite damage yields a hit; other impacts just end
    // the shot.
    if (kind == 1 && target != 0 && std::isfinite(damage) && damage > 0.0f) {
        // The buffer starts zeroed, so fields not written below read as 0.
        std::array<std::uint8_t, 78> hit{};
        const PacketHeader header = make_header(MessageType::HitResult);
        std::memcpy(hit.data(), &header, sizeof header);
        std::uint8_t* h = hit.data();
        put(h, 7, owner);
        put(h, 11, target);
        // Forces bit 30 on and bit 31 off, keeping the low 30 bits. Projectile 5 becomes
        // 0x40000005.
        put(h, 15, (projectile & 0x3FFFFFFFu) | 0x40000000u);
        put(h, 19, u32(d, 19));
        put(h, 23, u64(d, 23));
        h[31] = 1;
        put(h, 32, damage);
        put(h, 36, f32(d, 71));
        put(h, 40, f32(d, 75));
        put(h, 44, static_cast<std::uint16_t>((d[33] & 1) != 0 ? 3 : 2));
        put(h, 50, std::uint32_t{1633});
        for (int i = 0; i < 3; ++i) put(h, 54 + 4 * i, f32(d, 43 + 4 * i));
        const float dx = f32(d, 55), dy = f32(d, 59);
        const double length = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
        // The horizontal direction is reversed and normalized, so (3, 4) becomes (-0.6, -0.8).
        // With almost no horizontal part it stays zero, which avoids a division by nearly 0.
        if (std::isfinite(length) && length > 0.001) {
            put(h, 66, static_cast<float>(-dx / length));
            put(h, 70, static_cast<float>(-dy / length));
        }
        put(h, 74, 48.0f);
        // The buffer goes straight to the HitResult handler, so a ranged hit takes the same path
        // as a received one. This comes after the selection above.
        apply_hit_result(session, h);
    }
    session.ranged.ranged_stage = kind == 1 ? u"authoritative-player-impact" : u"authoritative-world-impact";
}

}  // namespace VekMP
