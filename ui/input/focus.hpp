// Focus: which elements take it, tab navigation and the focus of a context.
#pragma once

#include "ui/core/context_impl.hpp"

namespace Rml {
namespace Detail {

// Documents, enabled form controls and elements with a tabindex attribute.
bool IsFocusable(Element* e);
// Moves the focus to the next (or previous) tab stop of the focused element's document.
void MoveFocus(Context::Impl& ci, bool backwards);
// Tells the context that the key or text being delivered was used by a control.
void MarkInputConsumed(Element* e);
Element* HitTest(Context::Impl& ci, Vector2f point);
void UpdateHover(Context::Impl& ci);
ElementDocument* FocusTargetDocument(Context::Impl& ci);

}  // namespace Detail
}  // namespace Rml
