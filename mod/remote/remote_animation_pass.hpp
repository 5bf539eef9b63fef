#pragma once
// The per-tick animation pass of a remote player's proxy (after its placement armed it), and the
// feed of the game's own locomotion blueprint on the proxy.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

void run_remote_animation_pass(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* local_pawn);

// The gate results of the feed, in the order they are tested.
enum class AnimFeedGateResult : std::uint8_t {
    Proceeding = 0,
    FeedDisabled = 1,
    NoAnimInstance = 2,
    NoSnapshotSeen = 3,
    TickAlreadyUsed = 4,
    NotCurrentPrimary = 5,
};
// Writes the locomotion variables of the game's blueprint on the proxy's anim instance; true when
// any variable was written.
bool feed_remote_anim_instance(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* anim_instance);

}  // namespace VekMP
