// Computed style of an element and the cascade that produces it.
#pragma once

#include "ui/core/limits.hpp"
#include "ui/style/properties.hpp"
#include "ui/style/style_sheet.hpp"

namespace Rml {
namespace Detail {

// Lengths after style computation: px or percent, or auto/none (unit UNKNOWN).
struct Len {
    float value = 0;
    Unit unit = Unit::UNKNOWN;
    bool IsAuto() const { return unit == Unit::UNKNOWN; }
    bool IsPercent() const { return unit == Unit::PERCENT; }
    float Resolve(float base, float if_auto = 0) const {
        // Percentages of percentages are bounded, or nesting could overflow to infinity.
        return unit == Unit::PX ? value : unit == Unit::PERCENT ? std::clamp(value * base / 100.f, -kMaxNumber, kMaxNumber) : if_auto;
    }
    bool operator==(const Len& o) const { return value == o.value && unit == o.unit; }
    bool operator!=(const Len& o) const { return !(*this == o); }
    static Len Px(float v) { return {v, Unit::PX}; }
    static Len Auto() { return {}; }
};

struct ComputedStyle {
    Display display = Display::Inline;
    Position position = Position::Static;
    Len top, right, bottom, left;
    Len width, height, min_width = Len::Px(0), min_height = Len::Px(0), max_width, max_height;
    BoxSizing box_sizing = BoxSizing::ContentBox;
    Len margin[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};
    Len padding[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};
    float border_width[4] = {0, 0, 0, 0};
    Colourb border_colour[4];
    Len radius[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};  // tl, tr, br, bl
    Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
    bool z_auto = true;
    int z_index = 0;
    Visibility visibility = Visibility::Visible;
    float opacity = 1;
    Colourb color{255, 255, 255, 255};
    Colourb background_color{0, 0, 0, 0};
    String font_family;
    float font_size = 12;
    int font_weight = 400;
    FontStyle font_style = FontStyle::Normal;
    float line_height = 0;  // px
    bool line_height_normal = true;
    float line_height_factor = 0;  // >0 when given as a number, inherited as the factor
    TextAlign text_align = TextAlign::Left;
    TextDecoration text_decoration = TextDecoration::None;
    TextTransform text_transform = TextTransform::None;
    TextOverflow text_overflow = TextOverflow::Clip;
    OverflowWrap overflow_wrap = OverflowWrap::Normal;
    WordBreak word_break = WordBreak::Normal;
    WhiteSpace white_space = WhiteSpace::Normal;
    VerticalAlign vertical_align = VerticalAlign::Baseline;
    float letter_spacing = 0;
    FlexDirection flex_direction = FlexDirection::Row;
    FlexWrap flex_wrap = FlexWrap::Nowrap;
    Justify justify_content = Justify::FlexStart;
    Align align_items = Align::Stretch, align_self = Align::Auto, align_content = Align::Stretch;
    float flex_grow = 0, flex_shrink = 1;
    int order = 0;  // flex items are placed by order, then by position in the document
    Len flex_basis;
    Len row_gap = Len::Px(0), column_gap = Len::Px(0);
    std::shared_ptr<const Vector<TransformOp>> transforms;
    Len transform_origin_x{50, Unit::PERCENT}, transform_origin_y{50, Unit::PERCENT};
    std::shared_ptr<const Vector<FilterOp>> filters, backdrop_filters;
    std::shared_ptr<const Vector<FilterOp>> font_effects;  // shadow, outline, glow of text (inherited)
    std::shared_ptr<const Vector<ShadowOp>> box_shadows;
    std::shared_ptr<const Vector<DecoratorOp>> decorators;
    String cursor;
    PointerEvents pointer_events = PointerEvents::Auto;
    Colourb image_color{255, 255, 255, 255};
    Float float_side = Float::None;
    ClearSide clear = ClearSide::None;

    bool LayoutEquals(const ComputedStyle& o) const;
};

struct StyleContext {
    Vector2f viewport;
    float dp_ratio = 1;
    float root_font_size = 12;
    double time = 0;  // the frame clock, for transitions and animations
    SiblingMemo* sibling_memo = nullptr;  // set by UpdateStyles for its pass
};
// Restyles the dirty parts of the tree under root; returns the number of elements restyled.
// `work_left`: the selector test steps (and elements) the pass may still spend; once it is spent the
// elements not reached keep their marks, and a later pass goes on from them.
int UpdateStyles(Element* root, const StyleContext& ctx, int64_t& work_left);
const StyleSheet& DefaultStyleSheet();

}  // namespace Detail
}  // namespace Rml
