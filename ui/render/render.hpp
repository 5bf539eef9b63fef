// Drawing documents through the render interface.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

void RenderDocument(ElementDocument* doc, RenderInterface* ri, Vector2i viewport);
void ReleaseElementGeometry(Element* e, RenderInterface* ri, bool recursive);

}  // namespace Detail
}  // namespace Rml
