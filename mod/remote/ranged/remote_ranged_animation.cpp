// A remote player's bow or crossbow phase onto its proxy: the phase chooses one of the 19 ranged
// animations, which takes the current action unless a full-body visual, the same visual, the
// relax-to-aim transition or the bow shot's release fence holds it back.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/base/text.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

namespace {

// Reads a field at a byte offset through memcpy, because the message layout packs fields at
// unaligned offsets such as 7 and 27. The offset is not checked, so offset plus the size of T must
// stay within N.
template <typename T, std::size_t N>
T at(const MessageCopy<N>& m, std::size_t offset) {
    T value;
    std::memcpy(&value, m.data() + offset, sizeof value);
    return value;
}
// T comes from the argument, so the type of the value decides how many bytes are overwritten: `0u`
// clears four, `std::uint64_t{0}` clears eight.
template <typename T, std::size_t N>
void put(MessageCopy<N>& m, std::size_t offset, T value) {
    std::memcpy(m.data() + offset, &value, sizeof value);
}

bool remote_ranged_animation_active(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }

// Copies byte by byte, which is right for plain ASCII text only.
std::u16string widen(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// The start of a visual inside its duration: pending, or started at most its duration ago (a start
// that lies ahead does not count).
bool within_duration(const RemotePlayerState& r, std::uint64_t now) {
    // A pending visual counts whatever its start or duration, since it has not begun to play.
    if (r.visualPending) return true;
    const std::int64_t elapsed = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(r.actionStartMs);
    // The difference is signed so that a start ahead of now gives a negative value instead of a
    // huge one. With a start of 1000 and a duration of 400, 1399 is inside, while 1400 and 990 are
    // not. A duration of 0 is never inside.
    return r.durationMs != 0 && elapsed >= 0 && elapsed < static_cast<std::int64_t>(r.durationMs);
}

}  // namespace

// Starts from a steady combat stance, and each phase then picks its slot and may turn the choice
// into a one-shot. A weapon other than 7 takes the crossbow slot, so the caller must have checked
// the weapon. The slot stays -1 for the kinds that show no visual, so kind has to be tested before
// the slot is used as an index.
RangedVisualChoice choose_ranged_visual(std::uint8_t weapon, std::uint8_t phase, bool transition, std::uint32_t shot_id) {
    const bool bow = weapon == 7;
    RangedVisualChoice c;
    c.kind = RangedVisualChoice::visual;
    c.action = kActionCombatStance;
    c.phase = 2;
    const auto pick = [&](int bow_slot, int crossbow_slot) { c.slot = bow ? bow_slot : crossbow_slot; };
    const auto one_shot = [&](std::uint8_t action, std::uint8_t action_phase) {
        c.action = action;
        c.phase = action_phase;
        c.steady = false;
    };
    switch (phase) {
        case kRangedEquipped:
        case kRangedUnequipped:
            if (!transition) return {RangedVisualChoice::restore_if_ranged};
            pick(phase == kRangedEquipped ? 0 : 1, phase == kRangedEquipped ? 10 : 11);
            one_shot(kActionEquip, phase == kRangedEquipped ? 1 : 7);
            break;
        case kRangedRelaxed: pick(2, 12); break;
        case kRangedAimStart:
            // The bow has its own transition in slot 18, played once under the stance action. The
            // crossbow goes straight to slot 14, the same as its Aiming, so the Aiming that
            // follows is seen as the same steady visual.
            pick(18, 14);
            if (bow) c.steady = false;
            break;
        case kRangedAiming: pick(4, 14); break;
        case kRangedNotchStart:
        case kRangedNotched: pick(2, 14); break;
        case kRangedDrawStart:
        case kRangedDrawing:
            pick(8, 16);
            one_shot(kActionAttack, 3);
            break;
        case kRangedDrawHold:
        case kRangedLoaded: pick(6, 17); break;
        case kRangedRelease:
        case kRangedQuickRelease:
            pick(9, 15);
            one_shot(kActionAttack, 3);
            break;
        case kRangedRecovery:
            // With a shot, Recovery shares the slot of Release, so a Recovery that arrives after
            // its Release was shown is recognised as the same one-shot. Without one it is just the
            // relaxed stance.
            if (shot_id != 0) {
                pick(9, 15);
                one_shot(kActionAttack, 5);
            } else {
                pick(2, 12);
            }
            break;
        case kRangedReloadStart:
        case kRangedReloading:
            pick(16, 16);
            one_shot(kActionAttack, 5);
            break;
        case kRangedCancelled: return {RangedVisualChoice::cancel};
        default: return {};
    }
    return c;
}

// Phases that show the same one-shot must fold to one value, or the second message would start the
// animation again. Recovery with shot 42 becomes Release; Recovery with shot 0 stays Recovery.
std::uint8_t fold_one_shot_phase(std::uint8_t phase, std::uint32_t shot_id) {
    if (phase == kRangedDrawing) return kRangedDrawStart;
    if (phase == kRangedQuickRelease || (phase == kRangedRecovery && shot_id != 0)) return kRangedRelease;
    if (phase == kRangedReloading) return kRangedReloadStart;
    return phase;
}

// Touches the fence only. The arrow timeline fields are left alone, so a caller that wants them
// forgotten clears them itself, as the cancel and unequip path of `apply_remote_ranged_animation`
// does.
void reset_ranged_hand_edge_template(const RemoteContext& ctx, RemotePlayerState& record) {
    RangedPresentation& p = ctx.state(record).ranged;
    reset_ranged_record(p.fence_state);
    p.fence_start_ms = p.fence_until_ms = 0;
}

// A weapon of 0 can never match the 7 or 8 of a new state, so the next one-shot is not taken for a
// repeat even though the record's lastOneShot ids stay as they were.
void reset_remote_ranged_one_shot(const RemoteContext& ctx, RemotePlayerState& record) {
    RangedPresentation& p = ctx.state(record).ranged;
    p.one_shot_path = 0;
    p.one_shot_weapon = 0;
    p.one_shot_transition = false;
}

// With the timeline shot at 0, the next bow shot takes its own start as release time instead of
// being held to the previous one. The release fence is not changed.
void forget_remote_ranged_shot(const RemoteContext& ctx, RemotePlayerState& record) {
    reset_remote_ranged_one_shot(ctx, record);
    RangedPresentation& p = ctx.state(record).ranged;
    p.timeline_shot = 0;
    p.timeline_release_ms = 0;
    hide_remote_nocked_arrow(record);
}

bool rearm_remote_bow_aim_transition(const RemoteContext& ctx, RemotePlayerState& r) {
    // Only a record that is at this moment on the slot 18 transition of a bow in the hand may be
    // rearmed; in any other state the retry would put an old aim over a newer action.
    const std::uint32_t aim_id = ranged_anim_id_by_slot(18);
    if (r.actionType != kActionCombatStance || r.actionWeapon != 7 || aim_id == 0 || r.montageId != aim_id ||
        !remote_ranged_hand_active(r))
        return false;
    const MessageCopy<91>& latest = r.ranged_state;
    if (r.player_id == 0 || at<std::uint32_t>(latest, 7) != r.player_id) return false;
    // The latest state is copied whole and only its phase byte (offset 40) is changed.
    // `update_remote_ranged_edges` still drops the copy if its weapon, action id or kind does not
    // fit an aim.
    r.aim_start_state = latest;
    r.aim_start_state[40] = kRangedAimStart;
    r.aimStartMs = remote_tick_ms();
    // The failed start must not count as the aim's one-shot already shown.
    reset_remote_ranged_one_shot(ctx, r);
    r.animationPassArmed = true;
    ctx.presentation->action_stages.ranged = u"bow-aim-transition-playback-rearmed";
    return true;
}

// The fence depends on the player's last hand edge, not only on time: once that edge names another
// player, has no action id or is not for a bow, the fence no longer holds, whatever its end time.
bool remote_ranged_release_pending(const RemoteContext& ctx, const RemotePlayerState& r, std::uint64_t now) {
    const MessageCopy<91>& edge = r.hand_edge_record;
    const std::uint32_t player = at<std::uint32_t>(edge, 7);
    if (player == 0 || player != r.player_id || at<std::uint32_t>(edge, 11) == 0 || edge[39] != 7) return false;
    // A bow shot still waiting for its visual holds the fence without a time limit, provided it is
    // the shot of the hand edge. `actionItemId` carries the shot id for ranged actions.
    if (r.visualPending && (r.actionFlags & 0x8) == 0 && r.actionType == kActionAttack && r.actionWeapon == 7 &&
        r.actionItemId == at<std::uint32_t>(edge, 15))
        return true;
    const std::uint64_t until = ctx.state(r).ranged.fence_until_ms;
    return until != 0 && until > now;
}

// Runs the guards first, then the choice of visual, the cache check, the repeat checks and the
// deferrals, and only then writes the action. True means the state needs no retry from most
// callers, not that an animation started; false lets `update_remote_ranged_edges` keep an edge and
// offer it again. `transition` matters for Equipped and Unequipped, which show their draw or
// sheath animation only with it.
bool apply_remote_ranged_animation(const RemoteContext& ctx, RemotePlayerState& r, const MessageCopy<91>& s, bool transition) {
    RangedPresentation& p = ctx.state(r).ranged;
    std::u16string& status = ctx.presentation->action_stages.ranged;
    const std::uint64_t now = remote_tick_ms();
    // Layout used here: player at 7, action id at 11, shot id at 15, phase time at 27, length at
    // 35, then weapon, phase and kind as single bytes from 39.
    const std::uint32_t player = at<std::uint32_t>(s, 7), action = at<std::uint32_t>(s, 11), shot = at<std::uint32_t>(s, 15);
    const std::uint64_t server_ms = at<std::uint64_t>(s, 27);
    const std::uint32_t length_ms = at<std::uint32_t>(s, 35);
    const std::uint8_t weapon = s[39], phase = s[40], kind = s[41];
    if (player == 0 || player != r.player_id || action == 0 || (weapon != 7 && weapon != 8)) return false;

    // Full-body visuals keep the proxy; a hit reaction yields to the active ranged phases.
    if (r.actionType == kActionDodge && remote_ranged_animation_active(r)) {
        status = u"dodge-full-body-action-preserved";
        return false;
    }
    if (r.actionType == kActionDeath && remote_ranged_animation_active(r)) return false;
    if (r.actionType == kActionHitReact) {
        // Phases 1, 2, 12, 15, 16 and 17 leave a running hit reaction alone; the others in range
        // clear the action first, so the checks below work on the reset record.
        const bool interrupts = (phase >= 3 && phase <= 11) || phase == 13 || phase == 14;
        if (!interrupts && remote_ranged_animation_active(r)) return false;
        if (interrupts) {
            reset_remote_action_state(ctx, r);
            status = u"active-ranged-phase-interrupted-hit-react";
        }
    }
    if (kind == 2) return true;
    const bool bow = weapon == 7;
    // Putting the bow away or cancelling ends the shot, so its fence is dropped here, before the
    // fence check further down could defer this very state.
    if (bow && (phase == kRangedCancelled || phase == kRangedUnequipped)) {
        reset_ranged_hand_edge_template(ctx, r);
        p.timeline_shot = 0;
        p.timeline_release_ms = 0;
        p.next_arrow = false;
    }
    if (phase < 1 || phase > 17) return false;

    const RangedVisualChoice choice = choose_ranged_visual(weapon, phase, transition, shot);
    if (choice.kind == RangedVisualChoice::restore_if_ranged) {
        // Only a running ranged stance is taken off. A running one-shot such as an attack is left
        // to finish, yet the state still counts as consumed.
        if (r.actionType == kActionCombatStance && remote_ranged_animation_active(r) && (r.actionWeapon == 7 || r.actionWeapon == 8))
            restore_remote_ground_overlay(ctx, r);
        return true;
    }
    if (choice.kind == RangedVisualChoice::cancel) {
        restore_remote_ground_overlay(ctx, r);
        p.last_applied[0] = action;
        p.last_applied[1] = shot;
        p.last_applied[2] = 0;
        return true;
    }
    if (choice.kind != RangedVisualChoice::visual) return false;

    // The slot's animation must still be the one the cache loaded.
    RangedAnimationCache& cache = ctx.presentation->ranged_cache;
    // This is the write access of `RangedAnimEntries`, so it marks the entries as written even
    // when nothing changes.
    RangedAnimEntry& entry = cache.entries[choice.slot];
    if (validate_cached_anim_slot(entry.object, entry.id, entry.handle, choice.slot) == nullptr) {
        // An entry that never held anything is merely not loaded yet; only one with a handle or id
        // counts as a mismatch. It is described before it is cleared below, since the description
        // needs its object and handle.
        if (entry.handle != 0 || entry.id != 0) {
            ++p.identity_rejects;
            p.last_mismatch_slot = static_cast<std::uint8_t>(choice.slot);
            p.last_mismatch_path = describe_cached_ranged_anim(entry.object, entry.handle, choice.slot);
        }
        entry = {};
        p.ready = false;
        // The preload is sent back to exactly this slot with no waiting time left, and the false
        // below keeps a stored edge queued until the asset is there.
        p.preload_step = static_cast<std::uint8_t>(choice.slot);
        p.next_preload_ms = 0.0;
        status = u"ranged-animation-cache-identity-mismatch";
        return false;
    }
    const std::uint32_t path_id = ranged_anim_id_by_slot(choice.slot);
    const std::uint8_t folded = fold_one_shot_phase(phase, shot);
    const bool looped = (r.actionFlags & 0x8) != 0;
    const std::u16string name = widen(ranged_phase_name(phase));

    // The same steady visual: only its ids follow the state.
    if (choice.steady && remote_ranged_animation_active(r) && r.actionType == choice.action && r.actionWeapon == weapon && r.montageId == path_id && looped) {
        // Start, duration and the active flags are left alone, so the loop does not restart. A bow
        // going from Relaxed to Notched stays on slot 2 and only changes its ids and phase.
        r.actionId = r.visualEventId = action;
        r.actionVisual = phase;
        r.actionServerMs = server_ms;
        ++p.dedupe_hits;
        return true;
    }
    // The same visual event.
    bool new_shot = false;
    if (r.actionType == choice.action && r.actionWeapon == weapon && r.visualEventId == action && r.montageId == path_id &&
        looped == choice.steady) {
        // A one-shot with another non-zero shot id is a new shot even under the same event id. If
        // the shot is the same but the visual has ended, the one-shot memory below decides.
        new_shot = !choice.steady && shot != 0 && shot != r.actionItemId;
        if (!new_shot && remote_ranged_animation_active(r)) {
            ++p.dedupe_hits;
            return true;
        }
    }
    // A one-shot already started for this shot or action.
    if (!choice.steady && p.one_shot_path == path_id && p.one_shot_weapon == weapon && r.lastOneShotPhase == folded &&
        p.one_shot_transition == transition &&
        ((shot != 0 && shot == r.lastOneShotShotId) || (shot == 0 && action == r.lastOneShotActionId))) {
        // Release and then Recovery of shot 42 share slot 9 and the folded phase, so the second
        // one stops here. When there is no shot id, the action id has to match instead.
        ++p.dedupe_hits;
        return true;
    }
    // The relax-to-aim transition plays to its end before the aim idle.
    const std::uint32_t aim_id = ranged_anim_id_by_slot(18);
    // Only Aiming waits; other phases may cut the transition short. The duration test keeps a
    // visual that stays active too long from holding back the idle for good.
    if (phase == kRangedAiming && remote_ranged_animation_active(r) && !looped && r.actionType == kActionCombatStance && r.actionWeapon == 7 && aim_id != 0 &&
        r.montageId == aim_id && within_duration(r, now)) {
        ++p.aim_transition_deferrals;
        status = u"bow-relax-to-aim-preserved";
        return true;
    }
    // The release fence of the bow shot.
    if (p.fence_until_ms != 0 && !remote_ranged_release_pending(ctx, r, now)) reset_ranged_hand_edge_template(ctx, r);
    // A release of a shot other than the fenced one may pass at once. With shot 5 fenced, Release
    // of shot 6 goes through while Aiming is deferred.
    const bool newer_shot = (phase == kRangedRelease || phase == kRangedQuickRelease || phase == kRangedRecovery) && shot != 0 &&
                            shot != at<std::uint32_t>(p.fence_state, 15);
    // The exceptions are for the bow alone, so a crossbow state also waits until the bow shot's
    // fence is over.
    const bool exception = bow && (newer_shot || phase == kRangedCancelled || phase == kRangedUnequipped);
    if (!exception && remote_ranged_release_pending(ctx, r, now)) {
        ++p.release_deferrals;
        status = u"bow-release-fence-deferred-" + name;
        return true;
    }
    // Second guard for the release visual itself: it still works when the hand edge has moved on
    // and `remote_ranged_release_pending` is already false.
    if (!exception && remote_ranged_animation_active(r) && !looped && r.actionType == kActionAttack && r.actionWeapon == 7 &&
        r.montageId == ranged_anim_id_by_slot(9) && within_duration(r, now)) {
        ++p.release_deferrals;
        status = u"bow-release-deferred-" + name;
        return true;
    }

    // Duration and start (the server's phase time when it is recent and not far ahead).
    const RangedAnimRow& row = ranged_anim_row(choice.slot);
    std::uint32_t duration = row.duration_ms;
    // The message may lengthen a one-shot but not shorten it: with a table value of 800, a length
    // of 500 gives 800 and 1200 gives 1200.
    if (!choice.steady && length_ms > 0) duration = std::max(duration, length_ms);
    std::uint64_t start = now;
    if (ctx.server_clock_known && server_ms != 0) {
        const double t = static_cast<double>(server_ms) + ctx.server_clock_offset_ms;
        // A steady loop may join far into its cycle, while a one-shot may skip at most 120 ms of
        // its beginning. At now = 10000, a one-shot of 600 ms accepts starts from 9880 to 10250
        // and a steady visual of 2000 ms from 8000 to 10250; anything else starts now.
        const double window = choice.steady ? std::max<double>(duration, 100.0) : std::min<double>(duration, 120.0);
        const double earliest = std::max(static_cast<double>(now) - window, 0.0);
        if (std::isfinite(t) && t >= earliest && t <= static_cast<double>(now) + 250.0) start = static_cast<std::uint64_t>(t);
    }

    // The reset must come before the assignments, which build the new action on a cleared record.
    reset_remote_action_state(ctx, r);
    r.actionType = choice.action;
    r.phase = choice.phase;
    r.actionWeapon = weapon;
    r.actionInteraction = s[43];
    r.actionId = r.visualEventId = action;
    r.durationMs = duration;
    // The shot id is kept in `actionItemId`; the fence and the commit of a queued release both
    // compare it there.
    r.actionItemId = shot;
    r.montageId = path_id;
    r.actionVisual = phase;
    r.actionServerMs = server_ms;
    r.actionStartMs = start;
    r.actionReceivedMs = now;
    r.visualPending = true;
    r.visualActive = false;
    // Bit 0x8 marks a looped visual. The repeat checks, the deferrals and the one-shot test of
    // `remote_ranged_animation_blocked` all rely on it.
    r.actionFlags = choice.steady ? 0x8 : 0;
    r.animationPassArmed = true;
    p.resolved = {player, weapon, phase, server_ms, at<std::uint64_t>(s, 19)};

    // The bow shot opens the release fence and puts the shot on the arrow timeline.
    if (bow && choice.slot == 9 && !choice.steady) {
        p.fence_state = s;
        p.fence_start_ms = now;
        // The fence outlasts the visual by 500 ms: a start at 10000 with a duration of 800 holds
        // until 11300.
        p.fence_until_ms = now + duration + 500;
        if (shot != 0 && shot != p.timeline_shot) {
            // The release time never steps back from one shot to the next: after 5000, a shot
            // starting at 4950 is also put at 5000. A repeat of the same shot leaves the timeline
            // as it is.
            p.timeline_release_ms = p.timeline_shot != 0 && p.timeline_release_ms != 0 ? std::max(p.timeline_release_ms, start) : start;
            p.timeline_shot = shot;
            p.next_arrow = at<std::uint16_t>(s, 59) > 0;
        }
    }
    // Written only when a visual is queued or cancelled, not on a repeat or deferral, so
    // `update_remote_ranged_edges` can tell by it whether its own edge got through.
    p.last_applied[0] = action;
    p.last_applied[1] = shot;
    p.last_applied[2] = path_id;
    // Steady visuals do not touch this memory, so a stance shown in between does not make an old
    // shot look new.
    if (!choice.steady) {
        r.lastOneShotActionId = action;
        r.lastOneShotShotId = shot;
        r.lastOneShotPhase = folded;
        p.one_shot_path = path_id;
        p.one_shot_weapon = weapon;
        p.one_shot_transition = transition;
    }
    ++p.animation_starts;
    status = u"animation-queued-" + name;
    return true;
}

// Besides testing, this applies the stance: when no visual is in the way, the ranged sync is
// rebuilt as a ranged state, reduced to a steady phase and passed to
// `apply_remote_ranged_animation`, whose result is returned.
bool remote_ranged_animation_blocked(const RemoteContext& ctx, RemotePlayerState& r, bool resume_aim, std::uint32_t shot_id) {
    std::u16string& status = ctx.presentation->action_stages.ranged;
    if ((r.actionType == kActionDeath || r.actionType == kActionDodge || r.actionType == kActionHitReact) && remote_ranged_animation_active(r)) {
        status = u"critical-full-body-action-preserved";
        return true;
    }
    if ((r.actionWeapon == 7 || r.actionWeapon == 8) && remote_ranged_animation_active(r) && (r.actionFlags & 0x8) == 0) {
        status = u"one-shot-ranged-animation-running";
        return true;
    }
    const MessageCopy<95>& sync = r.ranged_sync;
    if (at<std::uint32_t>(sync, 7) != r.player_id || r.player_id == 0 || (at<std::uint16_t>(sync, 55) & 0x02) == 0) return false;

    // The ranged sync as a ranged state.
    MessageCopy<91> built{};
    reset_ranged_record(built);
    std::fill(built.begin() + 7, built.end(), 0);
    const std::uint32_t sync_action = at<std::uint32_t>(sync, 11);
    put(built, 7, r.player_id);
    // An action id of 0 would be refused by `apply_remote_ranged_animation`, so 1 stands in for
    // it.
    put(built, 11, sync_action != 0 ? sync_action : 1u);
    put(built, 15, at<std::uint32_t>(sync, 15));
    put(built, 19, at<std::uint64_t>(sync, 19));
    put(built, 27, at<std::uint64_t>(sync, 27));
    built[39] = sync[51];
    built[40] = sync[52];
    // The kind must not be 2, which would be consumed without showing anything.
    built[41] = 1;
    built[43] = sync[53];
    put(built, 45, at<std::uint16_t>(sync, 55));
    put(built, 47, at<std::uint32_t>(sync, 59));
    put(built, 51, at<std::uint32_t>(sync, 63));
    put(built, 59, at<std::uint16_t>(sync, 57));
    // The last 28 bytes of both layouts correspond: 63 + 28 = 91 and 67 + 28 = 95 end exactly at
    // their sizes. The float read at 87 below therefore comes from offset 91 of the sync.
    std::memcpy(built.data() + 63, sync.data() + 67, 28);

    if (resume_aim) {
        const MessageCopy<91>& last = r.ranged_state;
        const bool ours = at<std::uint32_t>(last, 7) == r.player_id && last[39] == 7;
        const std::uint8_t last_phase = last[40];
        const bool aiming = ours && (last_phase == kRangedAimStart || last_phase == kRangedAiming);
        // A release counts only for the shot the caller names; a shot id of 0 matches none.
        const bool released = ours && shot_id != 0 && at<std::uint32_t>(last, 15) == shot_id &&
                              (last_phase == kRangedRelease || last_phase == kRangedQuickRelease || last_phase == kRangedRecovery);
        if (aiming || released) {
            built = last;
            put(built, 15, 0u);
            put(built, 35, 0u);
            built[40] = kRangedAiming;
        }
        // A phase time of 0 makes the resumed stance start now instead of at an old server time.
        put(built, 19, std::uint64_t{0});
        put(built, 27, std::uint64_t{0});
    }

    // A steady phase.
    const bool crossbow = built[39] == 8;
    // Each phase is reduced to Relaxed, Aiming, DrawHold or Loaded, which `choose_ranged_visual`
    // treats as steady, so the sync can never start a one-shot.
    std::uint8_t phase = built[40];
    bool keep_shot = false;
    switch (phase) {
        case kRangedRelaxed:
        case kRangedAiming:
        case kRangedDrawHold:
        case kRangedLoaded: keep_shot = true; break;
        case kRangedAimStart: phase = kRangedAiming; break;
        case kRangedNotchStart:
        case kRangedNotched: phase = crossbow ? kRangedAiming : kRangedRelaxed; break;
        case kRangedDrawStart:
        // A draw value of 0.3 shows the held draw, 0.02 still the aim.
        case kRangedDrawing: phase = at<float>(built, 87) > 0.05f ? kRangedDrawHold : kRangedAiming; break;
        case kRangedReloadStart:
        case kRangedReloading: phase = kRangedLoaded; break;
        default: phase = kRangedRelaxed; break;
    }
    built[40] = phase;
    // A phase that was replaced no longer belongs to its shot, so the shot id is removed with it.
    if (!keep_shot) put(built, 15, 0u);
    return apply_remote_ranged_animation(ctx, r, built, false);
}

namespace {

// The last hand edge is newer than the last ranged sync of the player.
bool hand_edge_newer(const RemotePlayerState& r) {
    const MessageCopy<91>& edge = r.hand_edge_record;
    const MessageCopy<95>& sync = r.ranged_sync;
    if (at<std::uint32_t>(edge, 7) != r.player_id || r.player_id == 0 || at<std::uint32_t>(edge, 11) == 0 ||
        (edge[39] != 7 && edge[39] != 8) || edge[41] == 2)
        return false;
    // Without a ranged sync for this player there is nothing to compare with, and the edge wins.
    if (at<std::uint32_t>(sync, 7) != r.player_id || (sync[51] != 7 && sync[51] != 8)) return true;
    // The sync record carries no sequence: its time stamp decides.
    if (at<std::uint64_t>(sync, 19) <= at<std::uint64_t>(edge, 19)) return true;
    const std::uint8_t phase = edge[40];
    const std::uint32_t edge_shot = at<std::uint32_t>(edge, 15);
    const bool lasting = phase == 3 || phase == 7 || phase == 8 || phase == 10 || phase == 11 || phase == 13 || phase == 14 ||
                         (phase == 12 && edge_shot != 0);
    // The signed difference keeps the order across a wrap of the shot counter: sync 5 against edge
    // 7 gives -2, so the edge still counts; sync 1 against edge 0xFFFFFFFF gives 2, so it does
    // not.
    return lasting && static_cast<std::int32_t>(at<std::uint32_t>(sync, 15) - edge_shot) <= 0;
}

}  // namespace

void update_remote_ranged_edges(const RemoteContext& ctx, RemotePlayerState& r, std::uint64_t now) {
    // A readied rune owns the hands: its cast visuals are not replaced by a ranged stance.
    if (remote_spell_cast_active(r) || (r.actionType == kActionCast && remote_ranged_animation_active(r))) return;
    std::u16string& stage = ctx.presentation->action_stages.ranged;
    // The refresh request is cleared only once the edge was taken or is no longer newer than the
    // sync; a dodge leaves it standing.
    const bool replay_flag = r.ranged_hand_refresh;
    const bool dodge = r.actionType == kActionDodge && remote_ranged_animation_active(r);
    if (dodge) set_text(stage, u"dodge-full-body-action-preserved");

    // The AimStart of the current bow aim stays only while it still applies.
    MessageCopy<91>& aim = r.aim_start_state;
    if (at<std::uint32_t>(aim, 7) != 0) {
        // An aim of another player, of kind 2 or 4, or without a ranged weapon in the hand would
        // bring back a stance that has ended.
        const bool keep = at<std::uint32_t>(aim, 7) == r.player_id && aim[39] == 7 && aim[40] == kRangedAimStart &&
                          at<std::uint32_t>(aim, 11) != 0 && aim[41] != 2 && aim[41] != 4 && remote_ranged_hand_active(r);
        if (!keep) {
            reset_ranged_record(aim);
            r.aimStartMs = 0;
            stage = u"bow-aim-transition-pending-cancelled";
        }
    }

    bool committed = false, applied = false, release_waiting = false, aim_waiting = false;
    if (!dodge) {
        if (r.bow_release_count > 0) {
            // The oldest pending bow release, until its shot is the action on the proxy.
            const MessageCopy<91> edge = r.bow_release_queue[0];
            const bool shown = apply_remote_ranged_animation(ctx, r, edge, false);
            const std::uint32_t shot = at<std::uint32_t>(edge, 15);
            // Committed only once this very edge (player, sequence, shot) is the one last applied:
            // a release the proxy already shows for another edge of the same shot keeps it queued.
            const RangedPresentation& p = ctx.state(r).ranged;
            const bool last_applied = at<std::uint32_t>(edge, 7) == r.player_id && p.last_applied[0] == at<std::uint32_t>(edge, 11) &&
                                      p.last_applied[1] == shot;
            // A true result may also mean deferred, so the record itself must show the shot as a
            // bow attack before the edge leaves the queue.
            if (shown && remote_ranged_animation_active(r) && r.actionType == kActionAttack && r.actionWeapon == 7 && r.actionItemId == shot &&
                last_applied) {
                // Keeps the order of the remaining releases: A, B, C becomes B, C, A, and the last
                // place is then cleared.
                std::rotate(r.bow_release_queue.begin(), r.bow_release_queue.begin() + 1, r.bow_release_queue.end());
                reset_ranged_record(r.bow_release_queue[r.bow_release_queue.size() - 1]);
                --r.bow_release_count;
                r.lastConsumedShotId = shot;
                r.animationPassArmed = true;
                committed = true;
                stage = u"bow-release-pending-edge-committed";
            } else {
                release_waiting = true;
                stage = u"bow-release-pending-edge-waiting-visual";
            }
        } else {
            bool transition_shown = false;
            if (r.equipmentTransitionPending) {
                // The draw or sheath edge of the ranged hand, shown within 3.5 s of its arrival.
                const bool expired = r.handEdgeMs == 0 || r.handEdgeMs > now || now - r.handEdgeMs > 3500;
                // An arrival time of 0 or ahead of now counts as expired, which also keeps the
                // unsigned subtraction from wrapping. An edge that arrived at 1000 is still shown
                // at 4500 but not at 4501.
                if (expired) {
                    r.equipmentTransitionPending = false;
                    r.handEdgeMs = 0;
                    stage = u"equipment-transition-expired";
                } else if (apply_remote_ranged_animation(ctx, r, r.hand_edge_record, true)) {
                    r.equipmentTransitionPending = false;
                    r.handEdgeMs = 0;
                    transition_shown = applied = true;
                }
            }
            // The aim comes after the weapon is in the hand, so it waits for a pending equipment
            // edge and a socket transition.
            if (!transition_shown && !r.equipmentTransitionPending && !r.socketTransitionActive &&
                at<std::uint32_t>(aim, 7) == r.player_id && r.player_id != 0) {
                if (apply_remote_ranged_animation(ctx, r, aim, false)) {
                    reset_ranged_record(aim);
                    r.aimStartMs = 0;
                    applied = true;
                    stage = u"bow-aim-transition-edge-replayed";
                } else {
                    // Also holds back the steady stance below, which would otherwise show the aim
                    // idle before its transition.
                    aim_waiting = true;
                    stage = u"bow-aim-transition-waiting-asset";
                }
            }
        }

        // The hand edge is replayed once when the equipment asked for it and it is newer than the
        // ranged sync; an edge still on its way keeps the request.
        const bool newer = hand_edge_newer(r);
        if (committed || release_waiting || aim_waiting || r.equipmentTransitionPending || r.socketTransitionActive) {
            // While something else goes first, the request is dropped only if the sync has
            // overtaken the edge.
            if (replay_flag && !release_waiting && !r.equipmentTransitionPending && !r.socketTransitionActive && !newer)
                r.ranged_hand_refresh = false;
        } else if (replay_flag) {
            if (!newer) {
                r.ranged_hand_refresh = false;
            } else if (apply_remote_ranged_animation(ctx, r, r.hand_edge_record, false)) {
                r.ranged_hand_refresh = false;
                applied = true;
            }
        }
    }

    // Nothing replayed: the steady stance of the ranged sync.
    if (dodge || committed || applied || release_waiting || aim_waiting || r.equipmentTransitionPending || r.socketTransitionActive)
        return;
    // A draw or sheath animation of the ranged weapon finishes before any stance.
    if ((r.actionWeapon == 7 || r.actionWeapon == 8) && r.actionType == kActionEquip && remote_ranged_animation_active(r)) return;
    // While the proxy moves the bow-moving locomotion shows the aim; the steady stance waits.
    const RemotePresentationRecord& state = ctx.state(r);
    if (state.presentation_moving && state.presentation_speed > 7.0) {
        set_text(stage, u"ranged-stance-yields-to-moving-locomotion");
        return;
    }
    // The result is not needed: the stance is offered again on the next call.
    remote_ranged_animation_blocked(ctx, r, false, 0);
}

}  // namespace VekMP
