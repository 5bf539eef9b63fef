// The overlay's rune and ranged pose requests, wrapped from the pose samples of the player.
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"

namespace VekMP {

namespace {

bool running(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }

std::uint64_t prime_key(std::uint64_t sample_key, std::uint8_t letter) {
    return (sample_key * 1099511628211ull) ^ (static_cast<std::uint64_t>(letter) << 56);
}

}  // namespace

std::uint64_t layered_magic_request_key(std::uint64_t sample_key) { return prime_key(sample_key, 0x4D); }
std::uint64_t layered_ranged_request_key(std::uint64_t sample_key) { return prime_key(sample_key, 0x52); }

RuneTransitionView remote_rune_transition(const RemotePlayerState& record) {
    const auto& rune = record.items.spell.rune;
    return {rune.state, rune.revision, rune.spell, rune.start_ms};
}

bool build_montage_action_request(const RemoteContext& ctx, RemotePlayerState& r, std::uint64_t now, OverlayPoseRequest& q) {
    // The sampler advances the rune transition too: an unequip that ends here leaves the teardown
    // flag to the spell pass of the same tick.
    if (ctx.settings.magic_replication && r.player_id != 0) {
        const std::u16string_view changed = update_remote_rune_transition(r.items.spell.rune, now);
        if (!changed.empty() && ctx.magic_status != nullptr) *ctx.magic_status = changed;
    }
    const RuneTransitionView rune = remote_rune_transition(r);
    RemoteActionPoseSample sample;
    if (!sample_remote_action_pose(ctx, r, rune, now, sample)) return false;
    const bool spell_action = running(r) && r.actionWeapon == 9;
    // A ready idle does not replace the rune's own draw or a cast in progress.
    if (sample.kind == kRuneReady && spell_action && (r.actionType == kActionEquip || r.actionType == kActionCast)) return false;
    q.sequence = sample.animation;
    q.key = layered_magic_request_key(sample.key);
    q.duration_ms = sample.duration_ms;
    q.time = sample.time;
    q.timeline = sample.timeline;
    q.length = sample.length;
    q.alpha = sample.alpha;
    q.slot = static_cast<std::uint8_t>(sample.slot + 32);
    q.source = OverlaySource::rune;
    q.takes_action = sample.kind == kRuneCast || (sample.kind == kRuneReady && spell_action && r.actionType == kActionCombatStance);
    q.cast = sample.kind == kRuneCast;
    q.looping = sample.looping != 0;
    return true;
}

// The bow's sample has no timeline: the request's timeline and cast flag stay as the caller set
// them.
bool build_ranged_action_request(const RemoteContext& ctx, const RemotePlayerState& r, std::uint64_t now, OverlayPoseRequest& q) {
    RemoteRangedPoseSample sample;
    if (!sample_remote_ranged_pose(ctx, r, now, sample)) return false;
    q.sequence = sample.animation;
    q.key = layered_ranged_request_key(sample.key);
    q.duration_ms = sample.duration_ms;
    q.time = sample.time;
    q.length = sample.length;
    q.alpha = sample.alpha;
    q.slot = static_cast<std::uint8_t>(sample.slot + 96);
    q.source = OverlaySource::ranged;
    q.takes_action = true;
    q.looping = sample.looping != 0;
    return true;
}

}  // namespace VekMP
