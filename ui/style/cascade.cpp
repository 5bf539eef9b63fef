// Cascade, inheritance and computed values.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "ui/controls/scrollbar.hpp"
#include "ui/core/context_impl.hpp"
#include "ui/style/animation.hpp"
#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

// Turns style rules and inherited values into a ComputedStyle for the elements marked as needing
// one. UpdateStyles starts at the root and calls Restyle on each document, which recurses into
// children and spends a shared work budget. ComputeStyle gathers the matching declarations, lets
// ApplyAnimations override them and resolves the result. Restyle compares that with the stored
// style, through LayoutEquals and PaintEquals, to choose between a new layout and new geometry.
// Elements the budget does not reach keep their marks, so a later call can go on from there.
const StyleSheet& DefaultStyleSheet() {
    // Parsed on the first call and kept, so callers share one sheet by reference.
    static const StyleSheet sheet = [] {
        StyleSheet s;
        // The data-* rule is !important, and ComputeStyle writes important declarations in a
        // second pass, so an ordinary display declaration does not bring those elements back. An
        // open select becomes the containing block of its selectbox, which is why top: 100% puts
        // the list directly below it.
        s.Parse(
            "body, div, p, h1, h2, h3, h4, h5, h6, ul, ol, li, form, section, header, footer, nav, article, aside,"
            " main, blockquote, pre, hr, fieldset, legend, dl, dt, dd, panel, tabset,"
            " tabs, panels { display: block; }"
            " table { display: table; } tr { display: table-row; } thead, tbody, tfoot { display: table-row-group; }"
            " td, th { display: table-cell; } col { display: table-column; } colgroup { display: table-column-group; }"
            " th { font-weight: bold; }"
            " tab { display: inline-block; }"
            " [data-if], [data-else], [data-visible], [data-for] { display: none !important; }"
            " head, script, style, title, link, meta { display: none; }"
            " input, button, select, textarea, img, progress { display: inline-block; }"
            " b, strong { font-weight: bold; }"
            " i, em { font-style: italic; }"
            " pre { white-space: pre; }"
            " input, textarea { white-space: pre; overflow: hidden; }"
            " selectvalue, selectarrow { display: inline-block; } select option { display: block; }"
            " select selectbox { display: none; position: absolute; left: 0; top: 100%; width: 100%; }"
            " select:open { position: relative; z-index: 1; } select:open selectbox { display: block; }",
            "[default style sheet]");
        return s;
    }();
    return sheet;
}

// Compares the fields whose change makes Restyle mark the layout dirty. A field that affects size,
// position or text measurement must be listed here, or a change to it alone leaves the old layout
// in place. Fields that change just the drawing belong in PaintEquals, which spares a layout.
bool ComputedStyle::LayoutEquals(const ComputedStyle& o) const {
    auto eq4 = [](const Len* a, const Len* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; };
    return display == o.display && position == o.position && top == o.top && right == o.right && bottom == o.bottom &&
           left == o.left && width == o.width && height == o.height && min_width == o.min_width &&
           min_height == o.min_height && max_width == o.max_width && max_height == o.max_height &&
           box_sizing == o.box_sizing && eq4(margin, o.margin) && eq4(padding, o.padding) &&
           std::equal(border_width, border_width + 4, o.border_width) && overflow_x == o.overflow_x &&
           overflow_y == o.overflow_y && font_family == o.font_family && font_size == o.font_size &&
           font_weight == o.font_weight && font_style == o.font_style && line_height == o.line_height &&
           line_height_normal == o.line_height_normal && text_align == o.text_align &&
           text_transform == o.text_transform && text_overflow == o.text_overflow && overflow_wrap == o.overflow_wrap &&
           word_break == o.word_break && white_space == o.white_space && vertical_align == o.vertical_align &&
           letter_spacing == o.letter_spacing && flex_direction == o.flex_direction && flex_wrap == o.flex_wrap &&
           justify_content == o.justify_content && align_items == o.align_items && align_self == o.align_self &&
           align_content == o.align_content && flex_grow == o.flex_grow && flex_shrink == o.flex_shrink &&
           flex_basis == o.flex_basis && row_gap == o.row_gap && column_gap == o.column_gap && order == o.order &&
           float_side == o.float_side && clear == o.clear;
}

namespace {

// Turns a parsed length into pixels, except for percentages, which keep their unit because the
// base is not known here. With a font size of 16, 1.5em gives 24px; 10vw in a viewport 800 wide
// gives 80px. `ctx` is held by reference and must outlive the resolver.
struct Resolver {
    float font_size;
    const StyleContext& ctx;
    Len operator()(const Value& v) const {
        // Keywords such as auto end up here as Auto. Properties that need another meaning for a
        // keyword test the kind before they call this.
        if (v.kind != Value::Kind::Length) return Len::Auto();
        switch (v.unit) {
            case Unit::PX: return Len::Px(v.number);
            case Unit::DP: return Len::Px(v.number * ctx.dp_ratio);
            case Unit::EM: return Len::Px(v.number * font_size);
            case Unit::REM: return Len::Px(v.number * ctx.root_font_size);
            case Unit::VW: return Len::Px(v.number * ctx.viewport.x / 100.f);
            case Unit::VH: return Len::Px(v.number * ctx.viewport.y / 100.f);
            case Unit::PERCENT: return {v.number, Unit::PERCENT};
            default: return Len::Px(v.number);
        }
    }
};

// Copies the computed form of one property, which serves inherited properties as well as the
// explicit inherit and initial values. Some properties own several fields, and these must move
// together or the target ends up with a mixed state. A new property needs a case here as well as
// in Apply.
void CopyField(PropertyId id, ComputedStyle& d, const ComputedStyle& s) {
    using P = PropertyId;
    const int i = int(id);
    switch (id) {
        case P::Display: d.display = s.display; break;
        case P::Position: d.position = s.position; break;
        case P::Top: d.top = s.top; break;
        case P::Right: d.right = s.right; break;
        case P::Bottom: d.bottom = s.bottom; break;
        case P::Left: d.left = s.left; break;
        case P::Width: d.width = s.width; break;
        case P::Height: d.height = s.height; break;
        case P::MinWidth: d.min_width = s.min_width; break;
        case P::MinHeight: d.min_height = s.min_height; break;
        case P::MaxWidth: d.max_width = s.max_width; break;
        case P::MaxHeight: d.max_height = s.max_height; break;
        case P::BoxSizing: d.box_sizing = s.box_sizing; break;
        // For the four-sided properties the index is the distance from the first side's id, so the
        // four ids must stay consecutive in PropertyId and in the order of the array.
        case P::MarginTop: case P::MarginRight: case P::MarginBottom: case P::MarginLeft:
            d.margin[i - int(P::MarginTop)] = s.margin[i - int(P::MarginTop)]; break;
        case P::PaddingTop: case P::PaddingRight: case P::PaddingBottom: case P::PaddingLeft:
            d.padding[i - int(P::PaddingTop)] = s.padding[i - int(P::PaddingTop)]; break;
        case P::BorderTopWidth: case P::BorderRightWidth: case P::BorderBottomWidth: case P::BorderLeftWidth:
            d.border_width[i - int(P::BorderTopWidth)] = s.border_width[i - int(P::BorderTopWidth)]; break;
        case P::BorderTopColor: case P::BorderRightColor: case P::BorderBottomColor: case P::BorderLeftColor:
            d.border_colour[i - int(P::BorderTopColor)] = s.border_colour[i - int(P::BorderTopColor)]; break;
        case P::BorderTopLeftRadius: case P::BorderTopRightRadius: case P::BorderBottomRightRadius: case P::BorderBottomLeftRadius:
            d.radius[i - int(P::BorderTopLeftRadius)] = s.radius[i - int(P::BorderTopLeftRadius)]; break;
        case P::OverflowX: d.overflow_x = s.overflow_x; break;
        case P::OverflowY: d.overflow_y = s.overflow_y; break;
        // The number means nothing without the flag, since auto is stored with a z_index of 0.
        case P::ZIndex: d.z_index = s.z_index; d.z_auto = s.z_auto; break;
        case P::Visibility: d.visibility = s.visibility; break;
        case P::Opacity: d.opacity = s.opacity; break;
        case P::Color: d.color = s.color; break;
        case P::BackgroundColor: d.background_color = s.background_color; break;
        case P::FontFamily: d.font_family = s.font_family; break;
        case P::FontSize: d.font_size = s.font_size; break;
        case P::FontWeight: d.font_weight = s.font_weight; break;
        case P::FontStyle: d.font_style = s.font_style; break;
        // The factor travels with the pixel value, so that ComputeStyle can scale a unitless line
        // height to the child's own font size.
        case P::LineHeight:
            d.line_height = s.line_height; d.line_height_normal = s.line_height_normal;
            d.line_height_factor = s.line_height_factor; break;
        case P::TextAlign: d.text_align = s.text_align; break;
        case P::TextDecoration: d.text_decoration = s.text_decoration; break;
        case P::TextTransform: d.text_transform = s.text_transform; break;
        case P::TextOverflow: d.text_overflow = s.text_overflow; break;
        case P::OverflowWrap: d.overflow_wrap = s.overflow_wrap; break;
        case P::WordBreak: d.word_break = s.word_break; break;
        case P::WhiteSpace: d.white_space = s.white_space; break;
        case P::VerticalAlign: d.vertical_align = s.vertical_align; break;
        case P::LetterSpacing: d.letter_spacing = s.letter_spacing; break;
        case P::FlexDirection: d.flex_direction = s.flex_direction; break;
        case P::FlexWrap: d.flex_wrap = s.flex_wrap; break;
        case P::JustifyContent: d.justify_content = s.justify_content; break;
        case P::AlignItems: d.align_items = s.align_items; break;
        case P::AlignSelf: d.align_self = s.align_self; break;
        case P::AlignContent: d.align_content = s.align_content; break;
        case P::FlexGrow: d.flex_grow = s.flex_grow; break;
        case P::Order: d.order = s.order; break;
        case P::FlexShrink: d.flex_shrink = s.flex_shrink; break;
        case P::FlexBasis: d.flex_basis = s.flex_basis; break;
        case P::RowGap: d.row_gap = s.row_gap; break;
        case P::ColumnGap: d.column_gap = s.column_gap; break;
        case P::Transform: d.transforms = s.transforms; break;
        case P::TransformOriginX: d.transform_origin_x = s.transform_origin_x; break;
        case P::TransformOriginY: d.transform_origin_y = s.transform_origin_y; break;
        case P::Filter: d.filters = s.filters; break;
        case P::FontEffect: d.font_effects = s.font_effects; break;
        case P::BackdropFilter: d.backdrop_filters = s.backdrop_filters; break;
        case P::BoxShadow: d.box_shadows = s.box_shadows; break;
        case P::Decorator: d.decorators = s.decorators; break;
        case P::Cursor: d.cursor = s.cursor; break;
        case P::PointerEvents: d.pointer_events = s.pointer_events; break;
        case P::ImageColor: d.image_color = s.image_color; break;
        case P::Float: d.float_side = s.float_side; break;
        case P::Clear: d.clear = s.clear; break;
        // These have no field in ComputedStyle, so inherit and initial have no effect on them
        // here.
        case P::Transition: case P::Animation: case P::Count: break;
    }
}

// Writes one declared value into the computed style. Inherit and initial are handled by the caller
// through CopyField and must not reach this. cs.font_size has to be final by now, because line
// heights use it directly and `r` was built from it.
void Apply(PropertyId id, const Value& v, ComputedStyle& cs, const Resolver& r) {
    using P = PropertyId;
    const int i = int(id);
    const int k = v.keyword;
    switch (id) {
        case P::Display: cs.display = Display(k); break;
        case P::Position: cs.position = Position(k); break;
        case P::Top: cs.top = r(v); break;
        case P::Right: cs.right = r(v); break;
        case P::Bottom: cs.bottom = r(v); break;
        case P::Left: cs.left = r(v); break;
        case P::Width: cs.width = r(v); break;
        case P::Height: cs.height = r(v); break;
        // The keyword means no minimum here, so it becomes 0px; the resolver would have returned
        // Auto.
        case P::MinWidth: cs.min_width = v.kind == Value::Kind::Keyword ? Len::Px(0) : r(v); break;
        case P::MinHeight: cs.min_height = v.kind == Value::Kind::Keyword ? Len::Px(0) : r(v); break;
        case P::MaxWidth: cs.max_width = r(v); break;
        case P::MaxHeight: cs.max_height = r(v); break;
        case P::BoxSizing: cs.box_sizing = BoxSizing(k); break;
        case P::MarginTop: case P::MarginRight: case P::MarginBottom: case P::MarginLeft:
            cs.margin[i - int(P::MarginTop)] = r(v); break;
        case P::PaddingTop: case P::PaddingRight: case P::PaddingBottom: case P::PaddingLeft:
            cs.padding[i - int(P::PaddingTop)] = r(v); break;
        case P::BorderTopWidth: case P::BorderRightWidth: case P::BorderBottomWidth: case P::BorderLeftWidth:
            // Border widths are stored as plain pixel numbers, not as Len, so they are settled
            // here.
            cs.border_width[i - int(P::BorderTopWidth)] = r(v).Resolve(0); break;
        case P::BorderTopColor: case P::BorderRightColor: case P::BorderBottomColor: case P::BorderLeftColor:
            cs.border_colour[i - int(P::BorderTopColor)] = v.colour; break;
        case P::BorderTopLeftRadius: case P::BorderTopRightRadius: case P::BorderBottomRightRadius: case P::BorderBottomLeftRadius:
            cs.radius[i - int(P::BorderTopLeftRadius)] = r(v); break;
        case P::OverflowX: cs.overflow_x = Overflow(k); break;
        case P::OverflowY: cs.overflow_y = Overflow(k); break;
        case P::ZIndex:
            // Auto and 0 both store a z_index of 0, so the flag is what tells them apart; Restyle
            // compares both for the stacking order.
            cs.z_auto = v.kind == Value::Kind::Keyword;
            cs.z_index = cs.z_auto ? 0 : int(std::clamp(v.number, -1e9f, 1e9f));  // in int range before the cast
            break;
        case P::Visibility: cs.visibility = Visibility(k); break;
        // Also catches animated values, since back and elastic tweens can carry the opacity past
        // either end.
        case P::Opacity: cs.opacity = std::clamp(v.number, 0.f, 1.f); break;
        case P::Color: cs.color = v.colour; break;
        case P::BackgroundColor: cs.background_color = v.colour; break;
        case P::FontFamily: cs.font_family = v.string; break;
        case P::FontSize: break;  // resolved first, see ComputeStyle
        case P::FontWeight: cs.font_weight = int(v.number); break;
        case P::FontStyle: cs.font_style = FontStyle(k); break;
        case P::LineHeight:
            // Three forms: a keyword leaves the height to the font, a number keeps its factor, and
            // a length or percentage becomes fixed pixels. With a 20px font, 1.5 and 150% both
            // give 30px, but the factor is kept just for the first, so a child with a 10px font
            // gets 15px from it and 30px from the second.
            if (v.kind == Value::Kind::Keyword) {
                cs.line_height_normal = true; cs.line_height_factor = 0; cs.line_height = 0;
            } else if (v.kind == Value::Kind::Number) {
                cs.line_height_normal = false; cs.line_height_factor = v.number; cs.line_height = v.number * cs.font_size;
            } else {
                cs.line_height_normal = false; cs.line_height_factor = 0; cs.line_height = r(v).Resolve(cs.font_size);
            }
            break;
        case P::TextAlign: cs.text_align = TextAlign(k); break;
        case P::TextDecoration: cs.text_decoration = TextDecoration(k); break;
        case P::TextTransform: cs.text_transform = TextTransform(k); break;
        case P::TextOverflow: cs.text_overflow = TextOverflow(k); break;
        case P::OverflowWrap: cs.overflow_wrap = OverflowWrap(k); break;
        case P::WordBreak: cs.word_break = WordBreak(k); break;
        case P::WhiteSpace: cs.white_space = WhiteSpace(k); break;
        case P::VerticalAlign: cs.vertical_align = VerticalAlign(k); break;
        // The keyword means no extra spacing, so it must not pass through the resolver as Auto.
        case P::LetterSpacing: cs.letter_spacing = v.kind == Value::Kind::Keyword ? 0.f : r(v).Resolve(0); break;
        case P::FlexDirection: cs.flex_direction = FlexDirection(k); break;
        case P::FlexWrap: cs.flex_wrap = FlexWrap(k); break;
        case P::JustifyContent: cs.justify_content = Justify(k); break;
        case P::AlignItems: cs.align_items = Align(k); break;
        case P::AlignSelf: cs.align_self = Align(k); break;
        case P::AlignContent: cs.align_content = Align(k); break;
        case P::FlexGrow: cs.flex_grow = v.number; break;
        // Clamped while still a float, because casting a float outside the int range is undefined.
        case P::Order: cs.order = int(std::clamp(v.number, -1e6f, 1e6f)); break;
        case P::FlexShrink: cs.flex_shrink = v.number; break;
        case P::FlexBasis: cs.flex_basis = r(v); break;
        case P::RowGap: cs.row_gap = r(v); break;
        case P::ColumnGap: cs.column_gap = r(v); break;
        case P::Transform: cs.transforms = v.transforms; break;
        case P::TransformOriginX: cs.transform_origin_x = r(v); break;
        case P::TransformOriginY: cs.transform_origin_y = r(v); break;
        case P::Filter: cs.filters = v.filters; break;
        // Font effects arrive in the same `filters` field of the value as filters do.
        case P::FontEffect: cs.font_effects = v.filters; break;
        case P::BackdropFilter: cs.backdrop_filters = v.filters; break;
        case P::BoxShadow: cs.box_shadows = v.shadows; break;
        case P::Decorator: cs.decorators = v.decorators; break;
        case P::Cursor: cs.cursor = v.string; break;
        case P::PointerEvents: cs.pointer_events = PointerEvents(k); break;
        case P::ImageColor: cs.image_color = v.colour; break;
        case P::Float: cs.float_side = Float(k); break;
        case P::Clear: cs.clear = ClearSide(k); break;
        case P::Transition: case P::Animation: case P::Count: break;  // read by ApplyAnimations
    }
}

// Copies computed values, so a length inherited from a parent is already in pixels and is not
// resolved again with the child's font size. Properties that do not inherit keep the defaults of
// the ComputedStyle.
void InheritFrom(ComputedStyle& cs, const ComputedStyle& ps) {
    // The list is collected once and does not change afterwards, so each element walks just the
    // inherited properties.
    static const Vector<PropertyId> inherited = [] {
        Vector<PropertyId> ids;
        for (size_t i = 0; i < kPropertyCount; ++i)
            if (PropertyInherited(PropertyId(i))) ids.push_back(PropertyId(i));
        return ids;
    }();
    for (PropertyId id : inherited) CopyField(id, cs, ps);
}

// Builds the style of one element from its parent's style without storing it. The order matters:
// inherit, cascade, animations, font size, line height, the other properties, and last the rules
// that depend on several finished fields. `cost` may be null, in which case the matching has
// neither a limit nor a memo from here.
ComputedStyle ComputeStyle(Element* e, const ComputedStyle& ps, const StyleContext& ctx, MatchCost* cost = nullptr) {
    ElementState& st = S(e);
    ComputedStyle cs;
    InheritFrom(cs, ps);
    // Text has no declarations of its own, so it leaves before any rule matching. The decoration
    // and a display of none are taken over explicitly.
    if (st.is_text) {
        cs.text_decoration = ps.text_decoration;
        if (ps.display == Display::None) cs.display = Display::None;
        return cs;
    }
    // One slot for each property, where the last write wins. The pointers refer to values owned by
    // the rules, the element or its animation state, so nothing is copied during the cascade.
    std::array<const Value*, kPropertyCount> decl{};
    // Reuse is sound because the list is read to its end before this function returns, and Restyle
    // visits the children afterwards.
    thread_local Vector<const StyleRule*> rules;  // kept between elements: no allocation each
    rules.clear();
    if (st.document && S(st.document).style_sheet) S(st.document).style_sheet->CollectMatching(e, rules, cost);
    // Normal declarations come first and important ones second, each in the order rules, style
    // attribute, local properties. A rule with color: red !important thus beats an inline color:
    // blue, while an inline color: blue !important beats the rule. Among the rules the later one
    // in the list wins.
    for (int pass = 0; pass < 2; ++pass) {
        const bool important = pass == 1;
        for (const StyleRule* rule : rules)
            for (const Declaration& d : *rule->declarations)
                if (d.important == important) decl[size_t(d.id)] = &d.value;
        for (const Declaration& d : st.style_attribute)
            if (d.important == important) decl[size_t(d.id)] = &d.value;
        for (const Declaration& d : st.local_properties)
            if (d.important == important || pass == 0) decl[size_t(d.id)] = &d.value;
    }
    // Running transitions and animations override the cascaded values.
    if (ApplyAnimations(e, decl, ctx.time) && st.context) st.context->GetImpl().animating.push_back(e);
    // A default constructed style supplies the result of the initial keyword.
    static const ComputedStyle initial;
    // Font size first: em and percent refer to the parent's size.
    if (const Value* fs = decl[size_t(PropertyId::FontSize)]) {
        if (fs->kind == Value::Kind::Inherit) cs.font_size = ps.font_size;
        else if (fs->kind == Value::Kind::Initial) cs.font_size = initial.font_size;
        else {
            StyleContext c = ctx;
            const Resolver pr{ps.font_size, c};
            const Len l = pr(*fs);
            // For a parent size of 20, 150% and 1.5em both give 30. The clamp also bounds sizes
            // that nested relative values multiply up.
            cs.font_size = std::clamp(l.Resolve(ps.font_size, ps.font_size), 0.f, 2048.f);
        }
    }
    // Rescales an inherited unitless line height: a parent with 20px and factor 1.5 passes on
    // 30px, which becomes 15px for a 10px font. It has to follow the font size and precede the
    // loop, where the element's own line height may replace it.
    if (cs.line_height_factor > 0) cs.line_height = cs.line_height_factor * cs.font_size;
    // Made after the font size is final, since em refers to the element's own size for the other
    // properties.
    const Resolver r{cs.font_size, ctx};
    for (size_t i = 0; i < kPropertyCount; ++i) {
        const Value* v = decl[i];
        // An empty slot keeps what the inheritance or the default constructor put there. The font
        // size is done already and must not be handled twice.
        if (!v || PropertyId(i) == PropertyId::FontSize) continue;
        if (v->kind == Value::Kind::Inherit) CopyField(PropertyId(i), cs, ps);
        else if (v->kind == Value::Kind::Initial) CopyField(PropertyId(i), cs, initial);
        else Apply(PropertyId(i), *v, cs, r);
    }
    // Border colours default to the text colour.
    for (int side = 0; side < 4; ++side)
        if (!decl[size_t(PropertyId::BorderTopColor) + size_t(side)]) cs.border_colour[side] = cs.color;
    // A document is block or flex or hidden; other displays, including inline flex, become block.
    if (st.is_document) {
        if (cs.display != Display::None && cs.display != Display::Flex) cs.display = Display::Block;
        if (cs.position == Position::Static) cs.position = Position::Relative;  // documents are containing blocks
    }
    // Out-of-flow boxes, floats and flex items cannot be inline level, so their display is changed
    // to the block-level counterpart further down. The float is cancelled before that, so a float
    // that does not apply does not change the display.
    const bool out_of_flow = cs.position == Position::Absolute || cs.position == Position::Fixed;
    const bool flex_item = ps.display == Display::Flex || ps.display == Display::InlineFlex;
    // Floats are boxes in a block flow only.
    if (out_of_flow || flex_item || st.is_document || ps.display == Display::Table || ps.display == Display::TableRow) cs.float_side = Float::None;
    if ((out_of_flow || cs.float_side != Float::None || (flex_item && !st.is_document)) && cs.display != Display::None) {
        // Inline and inline-block become block and inline-flex becomes flex; other displays, such
        // as table, stay as they are.
        if (cs.display == Display::Inline || cs.display == Display::InlineBlock) cs.display = Display::Block;
        else if (cs.display == Display::InlineFlex) cs.display = Display::Flex;
    }
    return cs;
}

// Compares fields that change the drawing but not the layout; Restyle asks this after LayoutEquals
// has found no difference. A field that goes into an element's geometry must be listed here, or
// the old geometry stays in use. Visibility is compared by the caller.
bool PaintEquals(const ComputedStyle& a, const ComputedStyle& b) {
    return a.color == b.color && a.background_color == b.background_color &&
           std::equal(a.border_colour, a.border_colour + 4, b.border_colour) &&
           a.radius[0] == b.radius[0] && a.radius[1] == b.radius[1] && a.radius[2] == b.radius[2] &&
           a.radius[3] == b.radius[3] && a.text_decoration == b.text_decoration && a.decorators == b.decorators &&
           a.box_shadows == b.box_shadows && a.image_color == b.image_color && a.opacity == b.opacity &&
           a.font_effects == b.font_effects;
}

// Styles of the children of one element, restyled in one pass, by what their sheet's selectors can
// tell apart (tag; the id, classes and attributes some selector names; pseudo-classes). Where no
// rule looks at siblings or positions, children alike in these match the same rules under the same
// parent, so the second of them takes the first one's style instead of testing every rule again
// (a page of thousands of rows under thousands of rules restyles in one step a row). Children
// with inline or local properties, transitions or animations compute their own.
class StyleShare {
public:
    // Keeps a reference to the sheet, which must outlive this object. Restyle makes one for the
    // children of a single element, so all entries come from the same parent style.
    explicit StyleShare(const StyleSheet& sheet) : sheet_(sheet) {}

    // The style a sibling alike computed, or null (and the key to offer this one's under).
    const ComputedStyle* Find(const Element* e, String& key) {
        // The key doubles as a signal: left empty, it tells Offer that this element takes no part
        // in sharing.
        key.clear();
        if (!Eligible(e)) return nullptr;
        MakeKey(S(e), key);
        auto it = styles_.find(key);
        return it == styles_.end() ? nullptr : &it->second;
    }
    void Offer(const Element* e, String&& key, const ComputedStyle& style) {
        // Eligibility is tested a second time because computing the style may have given the
        // element an animation state since Find, and such a style is its own.
        if (key.empty() || !Eligible(e) || styles_.size() >= kMaxStyles) return;
        styles_.emplace(std::move(key), style);
    }

private:
    // Bounds the memory for one parent. Further distinct children are computed one by one, while
    // the stored styles remain usable.
    static constexpr size_t kMaxStyles = 256;
    // Excludes whatever can make the style differ from what the rules alone give, since none of it
    // appears in the key.
    static bool Eligible(const Element* e) {
        const ElementState& st = S(e);
        return !st.is_text && !st.is_document && st.style_attribute.empty() && st.local_properties.empty() &&
               !st.animations;
    }
    // Joins everything the sheet can tell apart into one string, with control characters between
    // the parts so that classes "a" and "b" differ from a class "ab". An li with the classes row
    // and odd, under a sheet that names just odd, has the same key as an li with odd alone.
    // Leaving out something that selectors test would give an element a wrong style.
    void MakeKey(const ElementState& st, String& key) const {
        key = st.tag;
        key += '\x1f';
        if (!st.id.empty() && sheet_.NamesId(st.id)) key += st.id;
        Vector<const String*> parts;
        for (const String& c : st.classes)
            if (sheet_.NamesClass(c)) parts.push_back(&c);
        Append(key, parts);
        for (const auto& [name, value] : st.attributes)
            if (sheet_.NamesAttribute(name)) {
                key += '\x1f';
                key += name;
                key += '=';
                key += value.Get<String>();
            }
        // Pseudo-classes go in without asking the sheet, so a hovered child does not share with
        // one that is not hovered.
        parts.clear();
        for (const String& p : st.pseudo_classes) parts.push_back(&p);
        Append(key, parts);
    }
    static void Append(String& key, Vector<const String*>& names) {
        // Sorted by text, so the order in which classes were added does not split equal elements.
        std::sort(names.begin(), names.end(), [](const String* a, const String* b) { return *a < *b; });
        key += '\x1e';
        for (const String* n : names) {
            key += *n;
            key += '\x1f';
        }
    }
    const StyleSheet& sheet_;
    std::unordered_map<String, ComputedStyle> styles_;
};

// Sets `pending` when the work left ran out before the element and its marked descendants were
// all restyled: what was not reached keeps its marks.
int Restyle(Element* e, const ComputedStyle& parent_style, const StyleContext& ctx, bool force, int64_t& work_left,
            bool& pending, StyleShare* share) {
    ElementState& st = S(e);
    int count = 0;
    // A forced element is restyled even without a mark of its own.
    const bool self = st.style_dirty || force;
    // With the budget spent, a forced element records the request in its own mark; `force` is a
    // parameter and would otherwise be lost by the next update. The test stands before any work,
    // so an element once begun is finished.
    if (work_left <= 0) {
        if (self) st.style_dirty = true;
        pending = self || st.subtree_style_dirty;
        return 0;
    }
    bool changed_inherited = false;
    if (self) {
        String key;
        const ComputedStyle* alike = share ? share->Find(e, key) : nullptr;
        ComputedStyle cs;
        if (alike) {
            // Copies the style at once, since `alike` points into the sharing table. Sharing still
            // costs one unit, so the budget bounds the number of elements too.
            cs = *alike;
            work_left -= 1;
        } else {
            // One element's selector tests never take more than one update's work.
            MatchCost cost;
            cost.memo = ctx.sibling_memo;
            cost.limit = kMaxStyleWorkPerUpdate;
            cs = ComputeStyle(e, parent_style, ctx, &cost);
            // May bring the budget below zero. The next call to Restyle sees that at its start, so
            // the excess is at most one element's work.
            work_left -= cost.steps + 1;
            if (share) share->Offer(e, std::move(key), cs);
        }
        ++count;
        // st.style still holds the previous style here. The comparisons that decide what to
        // invalidate must stay before the move further down.
        if (!cs.LayoutEquals(st.style)) {
            MarkLayoutDirty(e);
            // The document's list of out-of-flow boxes skips hidden subtrees.
            auto out_of_flow = [](const ComputedStyle& s) { return s.position == Position::Absolute || s.position == Position::Fixed; };
            // Hiding or showing an element changes which out-of-flow boxes the document lists,
            // even when its own position stays the same.
            const bool shown_changed = (cs.display == Display::None) != (st.style.display == Display::None);
            if ((out_of_flow(cs) != out_of_flow(st.style) || shown_changed) && st.document) S(st.document).out_of_flow_dirty = true;
            // Whether a child's margins collapse with its own children depends on this display.
            if (cs.display != st.style.display)
                for (auto& c : st.children) MarkLayoutDirty(c.get());
            changed_inherited = true;
        } else if (!PaintEquals(cs, st.style) || cs.visibility != st.style.visibility) {
            // The layout is kept and just the drawn shapes are made again.
            st.geometry_dirty = true;
            changed_inherited = cs.color != st.style.color || cs.visibility != st.style.visibility ||
                                cs.text_decoration != st.style.text_decoration || cs.font_effects != st.style.font_effects;
        }
        if (cs.cursor != st.style.cursor || cs.pointer_events != st.style.pointer_events) changed_inherited = true;
        auto some = [](const auto& list) { return list && !list->empty(); };
        // The paint order depends on whether these properties create a stacking context and at
        // which z-index, not on their exact values. Opacity going from 1 to 0.9 invalidates it,
        // while 0.5 to 0.6 does not.
        if (cs.position != st.style.position || (cs.display == Display::None) != (st.style.display == Display::None) ||
            cs.z_auto != st.style.z_auto ||
            cs.z_index != st.style.z_index || (cs.opacity < 1) != (st.style.opacity < 1) ||
            some(cs.filters) != some(st.style.filters) || some(cs.backdrop_filters) != some(st.style.backdrop_filters) ||
            some(cs.transforms) != some(st.style.transforms))
            InvalidateStacking();
        st.style = std::move(cs);
        st.style_dirty = false;
        // Gets the stored style, so it has to follow the move; `cs` is empty of its lists and
        // strings by then.
        RestyleScrollBar(e, st.style, ctx);
    }
    Vector<Element*> unfinished;  // children the work left did not reach
    if (st.subtree_style_dirty || changed_inherited) {
        StyleContext child_ctx = ctx;
        // The children of a document resolve rem against its font size. The document itself was
        // computed with the context it was given, so the change goes into a copy.
        if (st.is_document) child_ctx.root_font_size = st.style.font_size;
        const ElementDocument* doc = st.is_document ? static_cast<const ElementDocument*>(e) : st.document;
        const StyleSheet* sheet = doc ? S(doc).style_sheet : nullptr;
        std::optional<StyleShare> share_kids;
        // Sharing is set up just for sheets that allow it. Where a rule looks at siblings or
        // positions, two children with the same key could match different rules.
        if (sheet && sheet->SiblingsShareMatches()) share_kids.emplace(*sheet);
        auto child = [&](Element* c, bool child_force) {
            // Each child reports into its own flag, so one that finishes does not hide an earlier
            // one that did not.
            bool child_pending = false;
            count += Restyle(c, st.style, child_ctx, child_force, work_left, child_pending,
                             share_kids ? &*share_kids : nullptr);
            if (child_pending) unfinished.push_back(c);
        };
        if (changed_inherited || st.style_kids.all) {
            for (auto& c : st.children) child(c.get(), changed_inherited && S(c.get()).is_text);
        } else {
            // Only the children that were marked.
            const Vector<Element*> kids = st.style_kids.list;
            // `kids` is a copy of the list, so a change to the original during the loop does not
            // disturb the iteration.
            for (Element* c : kids) child(c, false);
        }
    }
    // The marks are cleared first and the unfinished children noted again afterwards; in the other
    // order the clearing would wipe out what is left to do.
    ClearStyleKids(st);
    st.subtree_marked = false;
    st.subtree_style_dirty = !unfinished.empty();
    for (Element* c : unfinished) NoteStyleDirty(c);
    // Passed up so that each ancestor notes the child below it, which gives the next update a
    // marked path from the root to the unfinished element.
    pending = pending || !unfinished.empty();
    return count;
}

}  // namespace

// Returns the style without storing it or marking anything for layout or paint. It still runs the
// cascade in full, including ApplyAnimations, so it can start transitions and change the element's
// animation state.
ComputedStyle ComputeDetachedStyle(Element* e, const ComputedStyle& parent_style, const StyleContext& ctx) {
    return ComputeStyle(e, parent_style, ctx);
}

// Restyles marked elements below the root until the work runs out and returns how many styles were
// set. `work_left` is shared by all documents, so an expensive early one can leave later ones for
// the next call, which finds them through their marks.
int UpdateStyles(Element* root, const StyleContext& outer_ctx, int64_t& work_left) {
    ElementState& rs = S(root);
    if (!rs.subtree_style_dirty && !rs.style_dirty) return 0;
    // The tree does not change while it is restyled: sibling walks are remembered for this pass.
    SiblingMemo memo;
    // The context is copied because the memo lives on this stack frame; its address must not
    // remain in the caller's context after the return.
    StyleContext ctx = outer_ctx;
    ctx.sibling_memo = &memo;
    int count = 0;
    // The root matches no rules. It gets default values and a block display, and the documents
    // inherit from that.
    ComputedStyle root_style;
    root_style.display = Display::Block;
    rs.style = root_style;
    rs.style_dirty = false;
    Vector<Element*> unfinished;
    for (auto& doc : rs.children) {
        bool pending = false;
        // Documents get no sharing table, since each has its own style sheet and StyleShare does
        // not accept them.
        count += Restyle(doc.get(), root_style, ctx, false, work_left, pending, nullptr);
        if (pending) unfinished.push_back(doc.get());
    }
    // The same order as in Restyle: clear first, then note the unfinished documents again, so that
    // the early return at the top does not skip them next time.
    ClearStyleKids(rs);
    rs.subtree_marked = false;
    rs.subtree_style_dirty = !unfinished.empty();
    for (Element* doc : unfinished) NoteStyleDirty(doc);
    return count;
}

}  // namespace Detail
}  // namespace Rml
