// What the presentation keeps beside a remote arrow or bolt in flight: the mesh component that
// shows it and when its visual may be tried again.
#pragma once

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct RangedShotVisual {
    RC::Unreal::UObject* mesh_component = nullptr;
    double retry_ms = 0;       // now_ms clock; 0 = none
    double spawned_ms = 0;     // now_ms of the visual's spawn
    unsigned failures = 0;     // failed visual starts
};

}  // namespace VekMP
