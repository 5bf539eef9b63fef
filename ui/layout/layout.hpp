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
void UpdateAbsolutePositions(Element* root, Vector2f parent_absolute);

}  // namespace Detail
}  // namespace Rml
