// The blood of one queued hit result: a splash at the struck body and, for the local player, the
// hit registered on the game's own blood component.
#pragma once

#include <cstdint>
#include <functional>

#include "mod/items/combat/hit_queue.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct HitBloodPort {
    std::uint32_t local_player_id = 0;
    std::uint64_t now_ms = 0;  // tick count
    RC::Unreal::UObject* local_pawn = nullptr;
    // The proxy actor of a remote player that has a record; null for an unknown or departed id
    // (no record is ever made for it).
    std::function<RC::Unreal::UObject*(std::uint32_t player_id)> proxy_actor;
    // The body mesh of an actor: the proxy's character mesh, or the local pawn's "CharacterMesh0".
    std::function<RC::Unreal::UObject*(RC::Unreal::UObject* actor, bool local)> body_mesh;
};

// True only when the splash was spawned by this call; false while this second's splash budget is
// spent.
bool play_hit_blood(PendingHitEffect& entry, HitEffectQueue& queue, const HitBloodPort& port);

}  // namespace VekMP
