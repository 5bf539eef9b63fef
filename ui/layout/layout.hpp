// Layout of documents.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

struct LayoutStats {
    int laid_out = 0;
    int cache_hits = 0;
};
void LayoutDocument(ElementDocument* doc, Vector2f viewport, LayoutStats& stats);
// Scrollable overflow size of the padding box.
Vector2f ScrollSizeOf(Element* e);
// Where the element and its in-flow descendants draw, from its border-box origin.
void EnsureInk(Element* e);
// The children [first, last) of a sorted block flow that may draw between y0 and y1 (from the
// element's border-box origin, scrolling applied); all children for other elements.
void FlowChildrenInRange(Element* e, float y0, float y1, size_t& first, size_t& last);

}  // namespace Detail
}  // namespace Rml
