#pragma once
// The value parsers behind the property table (value_parsers.cpp).

#include "ui/style/computed_style.hpp"
#include "ui/style/properties.hpp"

namespace Rml {
namespace Detail {

// A length ("12px", "1.5em", a bare number as pixels; "50%" when allowed).
bool ParseLength(const String& token, NumericValue& out, bool allow_percent);
bool ParseTransforms(const String& text, Vector<TransformOp>& out);
// Text effects: shadow(x y [colour]), outline(width [colour]), glow(width blur [x y] [colour]).
bool ParseFontEffects(const String& text, Vector<FilterOp>& out);
bool ParseFilters(const String& text, Vector<FilterOp>& out);
bool ParseShadows(const String& text, Vector<ShadowOp>& out);
// Decorators (images, gradients, ninepatch...) with urls joined against base_path.
bool ParseDecorators(const String& text, const String& base_path, Vector<DecoratorOp>& out);

}  // namespace Detail
}  // namespace Rml
