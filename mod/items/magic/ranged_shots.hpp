// Remote arrows and bolts in flight: each shot of the selected player is shown by a visual actor
// that the presentation moves every tick along the server's ballistic path (at most 100 ms past
// the last report), keeps frozen once the shot ended until its end time, then removes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "mod/engine/engine_properties.hpp"
#include "mod/items/magic/ranged_shot_visual.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct RangedShotContext {
    RC::Unreal::UObject* local_pawn = nullptr;  // world context
    double now_ms = 0;
    RC::Unreal::UObject* arrow_mesh = nullptr;
    RC::Unreal::UObject* bolt_mesh = nullptr;
    std::u16string* status = nullptr;  // the ranged status text
    std::function<void(RC::Unreal::UObject* actor)> protect;
    // The selected player's trail effect system and the release its bow presented last (shot id,
    // GetTickCount64 time), with the clock of that time.
    RC::Unreal::UObject* trail_system = nullptr;
    std::uint32_t player_id = 0;
    std::uint32_t presented_shot = 0;
    std::uint64_t presented_release_ms = 0, tick_ms = 0;
    // Hides the arrow held on the bow: the shot of the presented release took it.
    std::function<void()> release_held_arrow;
    RangedShotCounters* counters = nullptr;
};

// Where a shot's visual stands after `seconds` of flight, and the way it faces (pitch, yaw, roll).
struct ShotPlacement {
    Vector3d at;
    Vector3d rotation;
};
ShotPlacement place_ranged_shot(const RangedShotSlot& shot, double seconds);

void update_remote_ranged_shots(RangedShotSlots& shots, const RangedShotContext& context);
bool update_projectile_visual(RangedShotSlot& shot, const RangedShotContext& context);
// Hides, stops and destroys the shot's visual and forgets it (the retry time stays).
void destroy_projectile_visual(RangedShotSlot& shot);

}  // namespace VekMP
