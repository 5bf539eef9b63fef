// Vertical scroll bars of scroll areas, styled by the sheets through the `scrollbarvertical`
// element and its `sliderbar` child (neither is in the document tree).
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

struct ScrollBar {
    ElementPtr track;        // "scrollbarvertical", a detached child of the scroll area
    ElementPtr bar;          // "sliderbar", a detached child of the track
    float grab = 0;          // while dragged: where the pointer holds the bar, from its top
};

// Computes the styles of an area's scroll bar (creating it for areas that scroll vertically).
void RestyleScrollBar(Element* area, const ComputedStyle& area_style, const StyleContext& ctx);
// Sizes and places the scroll bar from the area's box and scroll position; true when shown.
bool PlaceScrollBar(Element* area);
// A left press at p (context coordinates) inside an area: true when it hit the scroll bar. On
// the bar it starts a drag, on the track it pages towards the pointer.
bool PressScrollBar(Element* area, Vector2f p, bool& dragging);
void DragScrollBar(Element* area, Vector2f p);

}  // namespace Detail
}  // namespace Rml
