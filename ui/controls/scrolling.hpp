// Scrolling by the wheel and into view.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

// Wheel scrolling of a scroll area: true when the element scrolled.
bool ScrollDefaultAction(Element* e, Event& event);
bool ScrollsY(const Element* e);

}  // namespace Detail
}  // namespace Rml
