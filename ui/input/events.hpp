// Event dispatch with default actions, and the parameters shared by input events.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

// Dispatches the event, then runs the default actions of the target and its ancestors (unless
// the target was destroyed). Returns true when no listener stopped the propagation.
bool DispatchWithDefault(Element* target, const String& type, const Dictionary& parameters, bool interruptible = true);
// ctrl_key, shift_key, alt_key, meta_key, caps_lock_key, num_lock_key, scroll_lock_key: 0 or 1.
void AddModifierParameters(Dictionary& parameters, int modifiers);

}  // namespace Detail
}  // namespace Rml
