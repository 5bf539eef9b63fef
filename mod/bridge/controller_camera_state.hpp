// The input and camera state of a player controller as diagnostic text (the ride diagnostics).
#pragma once

#include <string>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Appends the controller's input state, its camera manager's style, view target, cached view with
// its post-process values, and the manager's camera modifiers.
void describe_controller_camera_state(std::u16string& text, RC::Unreal::UObject* controller);

}  // namespace VekMP
