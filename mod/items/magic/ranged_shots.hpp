// Remote arrows and bolts in flight: each shot of the selected player is shown by a visual actor
// that the presentation moves every tick along the server's ballistic path (at most 100 ms past
// the last report), keeps frozen once the shot ended until its end time, then removes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "mod/engine/engine_properties.hpp"
#include "mod/session/remote_player_state.hpp"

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
};

// Where a shot's visual stands after `seconds` of flight, and the way it faces (pitch, yaw, roll).
struct ShotPlacement {
    Vector3d at;
    Vector3d rotation;
};
ShotPlacement place_ranged_shot(const RangedShotSlot& shot, double seconds);

void update_remote_ranged_shots(std::array<RangedShotSlot, 32>& shots, const RangedShotContext& context);
bool update_projectile_visual(RangedShotSlot& shot, const RangedShotContext& context);
// Hides, stops and destroys the shot's visual and forgets it (the retry time stays).
void destroy_projectile_visual(RangedShotSlot& shot);

}  // namespace VekMP
