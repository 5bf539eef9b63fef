/*
 * Turns the sampled rune and ranged poses of a remote player into overlay requests. The two build
 * functions take a sample first and pass it to the matching fill function, so a false result
 * leaves the request untouched. The fill functions write only their own fields: the ranged one
 * does not set cast, so a request reused after a rune pose keeps the old value.
 */
#include "mod/items/combat/layered_requests.hpp"

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/ranged_release.hpp"

namespace VekMP {

namespace {

// The player's current action is a spell action awaiting or being presented.
bool spell_action_running(const RemotePlayerState& r) { return (r.visualPending || r.visualActive) && r.actionWeapon == 9; }

}  // namespace

bool fill_layered_magic_request(const RemoteActionPoseSample& s, const RemotePlayerState& r, OverlayPoseRequest& q) {
    const bool spell = spell_action_running(r);
    // Tested before the first write. A cast pose is not held back here, whatever the action.
    if (s.kind == kRuneReady && spell && (r.actionType == kActionEquip || r.actionType == kActionCast)) return false;
    q.sequence = s.animation;
    q.key = layered_magic_request_key(s.key);
    q.duration_ms = s.duration_ms;
    q.time = s.time;
    q.timeline = s.timeline;
    q.length = s.length;
    q.alpha = s.alpha;
    // The offsets keep the two sources apart as long as sample slots stay below 64: slot 3 becomes
    // 35 here and 99 for a ranged pose.
    q.slot = static_cast<std::uint8_t>(s.slot + 32);
    q.source = OverlaySource::rune;
    q.cast = s.kind == kRuneCast;
    q.looping = s.looping != 0;
    // A ready pose with no spell action running is still requested, but does not take the action.
    q.takes_action = s.kind == kRuneCast || (s.kind == kRuneReady && spell && r.actionType == kActionCombatStance);
    return true;
}

void fill_layered_ranged_request(const RemoteRangedPoseSample& s, OverlayPoseRequest& q) {
    q.sequence = s.animation;
    q.key = layered_ranged_request_key(s.key);
    q.duration_ms = s.duration_ms;
    q.time = s.time;
    q.length = s.length;
    q.alpha = s.alpha;
    q.slot = static_cast<std::uint8_t>(s.slot + 96);
    q.source = OverlaySource::ranged;
    q.takes_action = true;
    q.looping = s.looping != 0;
}

bool build_montage_action_request(const RemoteContext& ctx, const RemotePlayerState& r, std::uint64_t now, OverlayPoseRequest& q) {
    const RuneTransition& rune = r.items.spell.rune;
    RemoteActionPoseSample sample;
    if (!sample_remote_action_pose(ctx, r, {rune.state, rune.revision, rune.spell, rune.start_ms}, now, sample)) return false;
    return fill_layered_magic_request(sample, r, q);
}

bool build_ranged_action_request(const RemoteContext& ctx, const RemotePlayerState& r, std::uint64_t now, OverlayPoseRequest& q) {
    RemoteRangedPoseSample sample;
    if (!sample_remote_ranged_pose(ctx, r, now, sample)) return false;
    fill_layered_ranged_request(sample, q);
    return true;
}

}  // namespace VekMP
