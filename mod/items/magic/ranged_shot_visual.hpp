// What the presentation keeps beside a remote arrow or bolt in flight: the mesh component that
// shows it and when its visual may be tried again.
#pragma once

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct RangedShotVisual {
    RC::Unreal::UObject* mesh_component = nullptr;
    RC::Unreal::UObject* trail_component = nullptr;  // the trail effect that follows it
    double retry_ms = 0;       // now_ms clock; 0 = none
    double spawned_ms = 0;     // now_ms of the visual's spawn
    unsigned failures = 0;     // failed visual starts
    // The bow's hand-off: where the visual started when it left the bow, and the release it matched.
    float hand_off_start[3] = {0, 0, 0};
    bool spawned_at_hand_off = false;  // the hand-off blend runs while set
    bool release_matched = false, hand_off_valid = false, hand_off_taken = false;
};

// What one remote player's arrows and bolts counted.
struct RangedShotCounters {
    std::uint32_t visual_spawns = 0, trail_spawns = 0, trail_failures = 0;
};

}  // namespace VekMP
