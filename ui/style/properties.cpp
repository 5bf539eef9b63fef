// RCSS properties: the property table, values by property, shorthands and declaration blocks.
#include <algorithm>
#include <cstring>

#include "ui/style/properties.hpp"
#include "ui/style/animation.hpp"
#include "ui/style/computed_style.hpp"
#include "ui/style/value_parsers.hpp"
#include "ui/core/globals.hpp"

namespace Rml {
namespace Detail {

namespace {

// Turns RCSS declaration text into typed values by way of a table with one row per longhand
// property. A block is cut into name and value pairs, and each name is looked up in the table or
// expanded as a shorthand into several longhands. Every longhand then goes through one value
// parser that switches on the row's type. Results are appended to the caller's list in source
// order, and a declaration that fails adds nothing to it, because shorthands collect into a
// temporary list first. The table is indexed by property id and its keyword lists by enum value,
// so the order of both is part of the contract with the header.
enum class PType : uint8_t { Keyword, Length, Number, Colour, String, Integer, Transform, Filter, Shadow, Decorator, FontEffect, Transition, Animation };

// One row of the property table: how the text of a longhand is checked and which Value kind can
// come out of it.
struct PropDef {
    const char* name;
    PType type;
    // Has no effect on parsing; it is handed out through PropertyInherited.
    bool inherited;
    const char* keywords;  // '|'-separated; for lengths the accepted keywords (auto, none, normal)
    // Consulted for PType::Length alone. Number refuses negatives by itself except for order, and
    // Integer accepts them apart from the range check on font-weight.
    bool allow_negative;
    // Passed on to ParseLength. The Number type ignores it and always turns a percentage into a
    // fraction.
    bool allow_percent;
};

// Rows must stand in the order of PropertyId, since the id is the row index; inserting a row
// without its enumerator shifts every later property. Names are lower case because lookups lower
// the name first. The position of a word in a keyword list is the number stored in Value::keyword,
// so reordering a list changes its meaning unless the matching enum changes too.
const PropDef kProps[kPropertyCount] = {
    {"display", PType::Keyword, false,
     "none|block|inline|inline-block|flex|inline-flex|table|table-row|table-row-group|table-cell|table-column|table-column-group",
     false, false},
    {"position", PType::Keyword, false, "static|relative|absolute|fixed", false, false},
    {"top", PType::Length, false, "auto", true, true},
    {"right", PType::Length, false, "auto", true, true},
    {"bottom", PType::Length, false, "auto", true, true},
    {"left", PType::Length, false, "auto", true, true},
    {"width", PType::Length, false, "auto", false, true},
    {"height", PType::Length, false, "auto", false, true},
    {"min-width", PType::Length, false, "auto", false, true},
    {"min-height", PType::Length, false, "auto", false, true},
    {"max-width", PType::Length, false, "none", false, true},
    {"max-height", PType::Length, false, "none", false, true},
    {"box-sizing", PType::Keyword, false, "content-box|border-box", false, false},
    {"margin-top", PType::Length, false, "auto", true, true},
    {"margin-right", PType::Length, false, "auto", true, true},
    {"margin-bottom", PType::Length, false, "auto", true, true},
    {"margin-left", PType::Length, false, "auto", true, true},
    {"padding-top", PType::Length, false, "", false, true},
    {"padding-right", PType::Length, false, "", false, true},
    {"padding-bottom", PType::Length, false, "", false, true},
    {"padding-left", PType::Length, false, "", false, true},
    {"border-top-width", PType::Length, false, "", false, false},
    {"border-right-width", PType::Length, false, "", false, false},
    {"border-bottom-width", PType::Length, false, "", false, false},
    {"border-left-width", PType::Length, false, "", false, false},
    {"border-top-color", PType::Colour, false, "", false, false},
    {"border-right-color", PType::Colour, false, "", false, false},
    {"border-bottom-color", PType::Colour, false, "", false, false},
    {"border-left-color", PType::Colour, false, "", false, false},
    {"border-top-left-radius", PType::Length, false, "", false, true},
    {"border-top-right-radius", PType::Length, false, "", false, true},
    {"border-bottom-right-radius", PType::Length, false, "", false, true},
    {"border-bottom-left-radius", PType::Length, false, "", false, true},
    {"overflow-x", PType::Keyword, false, "visible|hidden|auto|scroll", false, false},
    {"overflow-y", PType::Keyword, false, "visible|hidden|auto|scroll", false, false},
    {"z-index", PType::Integer, false, "auto", true, false},
    {"visibility", PType::Keyword, true, "visible|hidden", false, false},
    {"opacity", PType::Number, false, "", false, false},
    {"color", PType::Colour, true, "", false, false},
    {"background-color", PType::Colour, false, "", false, false},
    {"font-family", PType::String, true, "", false, false},
    {"font-size", PType::Length, true, "", false, true},
    {"font-weight", PType::Integer, true, "normal|bold|auto", false, false},
    {"font-style", PType::Keyword, true, "normal|italic", false, false},
    {"line-height", PType::Length, true, "normal", false, true},
    {"text-align", PType::Keyword, true, "left|right|center|justify", false, false},
    {"text-decoration", PType::Keyword, false, "none|underline|overline|line-through", false, false},
    {"text-transform", PType::Keyword, true, "none|capitalize|uppercase|lowercase", false, false},
    {"white-space", PType::Keyword, true, "normal|pre|nowrap|pre-wrap|pre-line", false, false},
    {"vertical-align", PType::Keyword, false, "baseline|middle|top|bottom|text-top|text-bottom|sub|super", false, false},
    {"letter-spacing", PType::Length, true, "normal", true, false},
    {"flex-direction", PType::Keyword, false, "row|row-reverse|column|column-reverse", false, false},
    {"flex-wrap", PType::Keyword, false, "nowrap|wrap|wrap-reverse", false, false},
    {"justify-content", PType::Keyword, false, "flex-start|flex-end|center|space-between|space-around|space-evenly", false, false},
    {"align-items", PType::Keyword, false, "auto|flex-start|flex-end|center|baseline|stretch", false, false},
    {"align-self", PType::Keyword, false, "auto|flex-start|flex-end|center|baseline|stretch", false, false},
    {"align-content", PType::Keyword, false, "auto|flex-start|flex-end|center|baseline|stretch|space-between|space-around|space-evenly", false, false},
    {"flex-grow", PType::Number, false, "", false, false},
    {"flex-shrink", PType::Number, false, "", false, false},
    {"flex-basis", PType::Length, false, "auto", false, true},
    {"row-gap", PType::Length, false, "", false, true},
    {"column-gap", PType::Length, false, "", false, true},
    {"order", PType::Number, false, "", false, false},
    {"text-overflow", PType::Keyword, false, "clip|ellipsis", false, false},
    {"overflow-wrap", PType::Keyword, true, "normal|break-word|anywhere", false, false},
    {"word-break", PType::Keyword, true, "normal|break-all|keep-all|break-word", false, false},
    {"font-effect", PType::FontEffect, true, "", false, false},
    {"transform", PType::Transform, false, "", false, false},
    {"transform-origin-x", PType::Length, false, "", true, true},
    {"transform-origin-y", PType::Length, false, "", true, true},
    {"filter", PType::Filter, false, "", false, false},
    {"backdrop-filter", PType::Filter, false, "", false, false},
    {"box-shadow", PType::Shadow, false, "", false, false},
    {"decorator", PType::Decorator, false, "", false, false},
    {"cursor", PType::String, true, "", false, false},
    {"pointer-events", PType::Keyword, true, "auto|none", false, false},
    {"image-color", PType::Colour, false, "", false, false},
    {"transition", PType::Transition, false, "", false, false},
    {"animation", PType::Animation, false, "", false, false},
    {"float", PType::Keyword, false, "none|left|right", false, false},
    {"clear", PType::Keyword, false, "none|left|right|both", false, false},
};

// Maps longhand names to ids, built once on first use from the table. Shorthands such as margin
// are absent, so a miss here sends ParseDeclaration on to its shorthand branches.
const std::unordered_map<String, PropertyId>& PropertyMap() {
    static const std::unordered_map<String, PropertyId> map = [] {
        std::unordered_map<String, PropertyId> m;
        for (size_t i = 0; i < kPropertyCount; ++i) m[kProps[i].name] = PropertyId(i);
        return m;
    }();
    return map;
}

// Returns the position of word in a '|'-separated list, or -1 when it is missing or the list is
// empty. For "auto|none", "none" gives 1. The comparison is case-sensitive, so callers pass
// lowered text.
int KeywordIndex(const char* list, const String& word) {
    int index = 0;
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, '|');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        // The lengths must agree before the characters are compared; otherwise "flex" would also
        // match the start of "flex-start".
        if (len == word.size() && std::equal(word.begin(), word.end(), p)) return index;
        ++index;
        if (!end) break;
        p = end + 1;
    }
    return -1;
}

// The inverse of KeywordIndex: walks to the entry at index and copies it out. An index past the
// end or below zero yields an empty string.
String KeywordAt(const char* list, int index) {
    const char* p = list;
    for (int i = 0; *p; ++i) {
        const char* end = std::strchr(p, '|');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (i == index) return String(p, len);
        if (!end) break;
        p = end + 1;
    }
    return String();
}

}  // namespace

namespace {

// Parses one longhand value by the type in its table row. On failure out may already be partly
// written, since several branches set the kind before parsing, so a caller has to discard it when
// this returns false, as Add does.
bool ParseValue(PropertyId id, const String& raw, const String& base_path, Value& out) {
    const PropDef& def = kProps[size_t(id)];
    const String text = Trim(raw);
    // Both forms are kept: keywords and most lists are matched in lower case, while decorators
    // need the original spelling for their image paths.
    const String lower = ToLower(text);
    // inherit and initial are tested ahead of the type switch, so every longhand accepts them.
    // Only the kind is set; the actual value has to be resolved by whoever applies the
    // declaration.
    if (lower == "inherit") { out.kind = Value::Kind::Inherit; return true; }
    if (lower == "initial") { out.kind = Value::Kind::Initial; return true; }
    switch (def.type) {
        case PType::Keyword: {
            const int k = KeywordIndex(def.keywords, lower);
            if (k < 0) {
                // Display values without an enumerator of their own are mapped to the nearest one.
                // Here 1 is the index of "block" in the keyword list, so a list-item is laid out
                // as Display::Block.
                if (id == PropertyId::Display && lower == "list-item") { out.kind = Value::Kind::Keyword; out.keyword = 1; return true; }
                // Header and footer groups become ordinary row groups, so the distinction is lost
                // from here on.
                if (id == PropertyId::Display && (lower == "table-header-group" || lower == "table-footer-group")) {
                    out.kind = Value::Kind::Keyword;
                    out.keyword = int(Display::TableRowGroup);
                    return true;
                }
                return false;
            }
            out.kind = Value::Kind::Keyword;
            out.keyword = k;
            return true;
        }
        case PType::Length: {
            // Keywords such as auto or none win over the numeric parse and keep the Keyword kind,
            // so a reader of the value must check the kind before using number and unit.
            const int k = KeywordIndex(def.keywords, lower);
            if (k >= 0 && *def.keywords) { out.kind = Value::Kind::Keyword; out.keyword = k; return true; }
            NumericValue n;
            // A bare number must stay distinct from a length: "1.5" is stored as Kind::Number,
            // while "20px" drops out of this branch and is parsed as a length below.
            if (id == PropertyId::LineHeight) {
                if (!ParseNumeric(text, n)) return false;
                if (n.unit == Unit::NUMBER) {
                    if (n.number < 0) return false;
                    out.kind = Value::Kind::Number;
                    out.number = n.number;
                    return true;
                }
            } else if (id == PropertyId::FontSize) {
                // Named font sizes become fixed pixel lengths, for example "medium" gives 16px.
                // Any other word falls through to ParseLength.
                static const std::pair<const char*, float> sizes[] = {
                    {"xx-small", 9}, {"x-small", 10}, {"small", 13}, {"medium", 16}, {"large", 18}, {"x-large", 24}, {"xx-large", 32}};
                for (const auto& s : sizes)
                    if (lower == s.first) { out.kind = Value::Kind::Length; out.number = s.second; out.unit = Unit::PX; return true; }
            }
            if (!ParseLength(text, n, def.allow_percent)) return false;
            if (n.number < 0 && !def.allow_negative) return false;
            out.kind = Value::Kind::Length;
            out.number = n.number;
            out.unit = n.unit;
            return true;
        }
        case PType::Number: {
            NumericValue n;
            if (!ParseNumeric(text, n)) return false;
            // Percentages are folded into plain numbers, so "50%" for opacity is stored as 0.5. No
            // upper bound is applied here.
            if (n.unit == Unit::PERCENT) n = {n.number / 100.f, Unit::NUMBER};
            // Only order may be negative; "-1" for flex-grow or opacity fails the declaration.
            if (n.unit != Unit::NUMBER || (n.number < 0 && id != PropertyId::Order)) return false;
            out.kind = Value::Kind::Number;
            out.number = n.number;
            return true;
        }
        case PType::Integer: {
            const int k = KeywordIndex(def.keywords, lower);
            if (k >= 0) {
                out.kind = Value::Kind::Keyword;
                out.keyword = k;
                // Weights are always stored as numbers so that readers need no keyword case: index
                // 1, bold, gives 700, and normal and auto give 400. For z-index the keyword auto
                // stays a keyword.
                if (id == PropertyId::FontWeight) {  // normal, bold, auto
                    out.kind = Value::Kind::Number;
                    out.number = k == 1 ? 700.f : 400.f;
                }
                return true;
            }
            NumericValue n;
            // Whole numbers only: "2" and "2.0" pass, while "2.5" and "2px" are refused.
            if (!ParseNumeric(text, n) || n.unit != Unit::NUMBER || n.number != std::floor(n.number)) return false;
            if (id == PropertyId::FontWeight && (n.number < 1 || n.number > 1000)) return false;
            out.kind = Value::Kind::Number;
            out.number = n.number;
            return true;
        }
        case PType::Colour:
            if (!ParseColour(text, out.colour)) return false;
            out.kind = Value::Kind::Colour;
            return true;
        case PType::String: {
            if (text.empty()) return false;
            String s;
            // The family list is normalised to lower-case names joined by commas with no spaces or
            // outer quotes: `"Noto Sans", Arial` becomes `noto sans,arial`. Code that compares
            // families has to use the same form.
            if (id == PropertyId::FontFamily) {
                for (String family : Split(text, ',')) {
                    family = Trim(family);
                    if (family.size() >= 2 && (family[0] == '"' || family[0] == '\'')) family = family.substr(1, family.size() - 2);
                    if (!s.empty()) s += ',';
                    s += ToLower(family);
                }
            } else {
                // The remaining string property, cursor, is stored in lower case.
                s = lower;
            }
            out.kind = Value::Kind::String;
            out.string = s;
            return true;
        }
        case PType::Transform: {
            out.kind = Value::Kind::Transforms;
            // For all the list types below, none is a successful parse with a null pointer, so
            // readers must test the pointer before walking the list. The lists are held by shared
            // pointers to const, so copying a Value shares them instead of duplicating them.
            if (lower == "none") { out.transforms = nullptr; return true; }
            auto v = std::make_shared<Vector<TransformOp>>();
            if (!ParseTransforms(lower, *v)) return false;
            out.transforms = v;
            return true;
        }
        case PType::Filter: {
            out.kind = Value::Kind::Filters;
            if (lower == "none") { out.filters = nullptr; return true; }
            auto v = std::make_shared<Vector<FilterOp>>();
            if (!ParseFilters(lower, *v)) return false;
            out.filters = v;
            return true;
        }
        case PType::FontEffect: {
            // Font effects reuse the filter list and its kind, so the kind alone does not tell
            // them from filter or backdrop-filter; the property id does.
            out.kind = Value::Kind::Filters;
            if (lower == "none") { out.filters = nullptr; return true; }
            auto v = std::make_shared<Vector<FilterOp>>();
            if (!ParseFontEffects(lower, *v)) return false;
            out.filters = v;
            return true;
        }
        case PType::Shadow: {
            out.kind = Value::Kind::Shadows;
            if (lower == "none") { out.shadows = nullptr; return true; }
            auto v = std::make_shared<Vector<ShadowOp>>();
            if (!ParseShadows(lower, *v)) return false;
            out.shadows = v;
            return true;
        }
        case PType::Transition:
        case PType::Animation: {
            // Kept as text; the running state is built from it when the element is styled.
            Vector<TransitionSpec> transitions;
            // These two lists serve as a syntax check and are thrown away. A bad transition is
            // thereby reported while the sheet is parsed and not later, when an element is styled.
            Vector<AnimationSpec> animations;
            if (def.type == PType::Transition ? !ParseTransitions(text, transitions) : !ParseAnimations(text, animations)) return false;
            out.kind = Value::Kind::String;
            out.string = lower;
            return true;
        }
        case PType::Decorator: {
            out.kind = Value::Kind::Decorators;
            if (lower == "none") { out.decorators = nullptr; return true; }
            auto v = std::make_shared<Vector<DecoratorOp>>();
            // Takes the text in its original case, unlike the branches above, because it can hold
            // file paths; base_path is what relative ones are joined to.
            if (!ParseDecorators(text, base_path, *v)) return false;
            out.decorators = v;
            return true;
        }
    }
    return false;
}

// Parses one longhand into a local declaration and appends it only on success. A failed call
// leaves out untouched, which lets the flex-flow and font branches try one token against several
// properties in turn.
bool Add(PropertyId id, const String& value, bool important, const String& base, DeclarationList& out) {
    Declaration d;
    d.id = id;
    d.important = important;
    if (!ParseValue(id, value, base, d.value)) return false;
    out.push_back(std::move(d));
    return true;
}

// Expands a one to four part value over ids given in top, right, bottom, left order, or clockwise
// from the top left for corners. Either all four declarations are added or none.
bool AddBox(const PropertyId ids[4], const String& value, bool important, const String& base, DeclarationList& out) {
    Vector<String> v = Split(value, ' ');
    if (v.empty() || v.size() > 4) return false;
    // Missing parts copy the opposite side, and a missing right copies the top. "1px 2px 3px"
    // gives top 1px, right 2px, bottom 3px, left 2px.
    const String t = v[0], r = v.size() > 1 ? v[1] : t, b = v.size() > 2 ? v[2] : t, l = v.size() > 3 ? v[3] : r;
    DeclarationList tmp;
    if (!Add(ids[0], t, important, base, tmp) || !Add(ids[1], r, important, base, tmp) ||
        !Add(ids[2], b, important, base, tmp) || !Add(ids[3], l, important, base, tmp))
        return false;
    out.insert(out.end(), tmp.begin(), tmp.end());
    return true;
}

// Parses a border value whose parts may come in any order, such as "1px solid red", and applies
// each part to every id of its group. A part that is left out adds no declaration, so "border:
// 2px" does not reset the colours.
bool AddBorderSide(const Vector<PropertyId>& widths, const Vector<PropertyId>& colours, const String& value,
                   bool important, const String& base, DeclarationList& out) {
    DeclarationList tmp;
    bool any = false;
    for (const String& part : Split(value, ' ')) {
        const String lower = ToLower(part);
        if (lower == "none" || lower == "hidden") {
            // There is no border-style property, so none and hidden are expressed as zero widths.
            for (auto id : widths) Add(id, "0px", important, base, tmp);
            any = true;
            continue;
        }
        // Line styles are accepted but not stored. They still count as content, so "border: solid"
        // is valid and adds nothing.
        if (lower == "solid" || lower == "dashed" || lower == "dotted" || lower == "double") { any = true; continue; }
        NumericValue n;
        Colourb c;
        if (ParseLength(part, n, false)) {
            // Add repeats the parse under the property's own rules, which is where a negative
            // width is refused even though ParseLength may have accepted it.
            for (auto id : widths)
                if (!Add(id, part, important, base, tmp)) return false;
        } else if (ParseColour(part, c)) {
            for (auto id : colours) Add(id, part, important, base, tmp);
        } else {
            return false;
        }
        any = true;
    }
    // An empty value would otherwise pass the loop without an error and count as a valid
    // declaration.
    if (!any) return false;
    out.insert(out.end(), tmp.begin(), tmp.end());
    return true;
}

}  // namespace

// Tries the name as a longhand first and then as a shorthand. On failure out is unchanged,
// whichever branch ran. With log_errors off the return value is the sole sign of failure.
bool ParseDeclaration(const String& raw_name, const String& value, bool important, const String& base,
                      DeclarationList& out, bool log_errors, const String& where) {
    const String name = ToLower(Trim(raw_name));
    using P = PropertyId;
    bool ok = true;
    auto it = PropertyMap().find(name);
    if (it != PropertyMap().end()) {
        ok = Add(it->second, value, important, base, out);
    } else if (name == "margin") {
        static const P ids[4] = {P::MarginTop, P::MarginRight, P::MarginBottom, P::MarginLeft};
        ok = AddBox(ids, value, important, base, out);
    } else if (name == "padding") {
        static const P ids[4] = {P::PaddingTop, P::PaddingRight, P::PaddingBottom, P::PaddingLeft};
        ok = AddBox(ids, value, important, base, out);
    } else if (name == "border-width") {
        static const P ids[4] = {P::BorderTopWidth, P::BorderRightWidth, P::BorderBottomWidth, P::BorderLeftWidth};
        ok = AddBox(ids, value, important, base, out);
    } else if (name == "border-color") {
        static const P ids[4] = {P::BorderTopColor, P::BorderRightColor, P::BorderBottomColor, P::BorderLeftColor};
        ok = AddBox(ids, value, important, base, out);
    } else if (name == "border-radius") {
        static const P ids[4] = {P::BorderTopLeftRadius, P::BorderTopRightRadius, P::BorderBottomRightRadius, P::BorderBottomLeftRadius};
        String v = value;
        // One radius per corner is supported, so the vertical radii after the slash are dropped:
        // "10px / 5px" is read as "10px".
        if (auto slash = v.find('/'); slash != String::npos) v = v.substr(0, slash);
        ok = AddBox(ids, v, important, base, out);
    } else if (name == "border") {
        ok = AddBorderSide({P::BorderTopWidth, P::BorderRightWidth, P::BorderBottomWidth, P::BorderLeftWidth},
                           {P::BorderTopColor, P::BorderRightColor, P::BorderBottomColor, P::BorderLeftColor}, value,
                           important, base, out);
    } else if (name == "border-top" || name == "border-right" || name == "border-bottom" || name == "border-left") {
        // The offset relies on the width ids and the colour ids each being consecutive in top,
        // right, bottom, left order. For border-bottom, side is 2 and BorderTopWidth + 2 is
        // BorderBottomWidth.
        const int side = name == "border-top" ? 0 : name == "border-right" ? 1 : name == "border-bottom" ? 2 : 3;
        ok = AddBorderSide({P(int(P::BorderTopWidth) + side)}, {P(int(P::BorderTopColor) + side)}, value, important,
                           base, out);
    } else if (name == "overflow") {
        Vector<String> v = Split(value, ' ');
        ok = !v.empty() && v.size() <= 2;
        if (ok) {
            DeclarationList tmp;
            // With a single part the front and the back are the same element, so both axes get it;
            // with two, the first is x and the second y.
            ok = Add(P::OverflowX, v[0], important, base, tmp) && Add(P::OverflowY, v.back(), important, base, tmp);
            if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
        }
    } else if (name == "gap") {
        Vector<String> v = Split(value, ' ');
        ok = !v.empty() && v.size() <= 2;
        if (ok) {
            DeclarationList tmp;
            // The row gap comes first: "4px 8px" gives row-gap 4px and column-gap 8px, and "4px"
            // sets both.
            ok = Add(P::RowGap, v[0], important, base, tmp) && Add(P::ColumnGap, v.back(), important, base, tmp);
            if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
        }
    } else if (name == "flex") {
        const String lower = ToLower(Trim(value));
        DeclarationList tmp;
        Vector<String> v = Split(lower, ' ');
        if (lower == "none") ok = Add(P::FlexGrow, "0", important, base, tmp) && Add(P::FlexShrink, "0", important, base, tmp) && Add(P::FlexBasis, "auto", important, base, tmp);
        else if (lower == "auto") ok = Add(P::FlexGrow, "1", important, base, tmp) && Add(P::FlexShrink, "1", important, base, tmp) && Add(P::FlexBasis, "auto", important, base, tmp);
        else if (v.empty() || v.size() > 3) ok = false;
        else {
            NumericValue n;
            size_t i = 0;
            // Defaults for parts that are left out. "flex: 2" becomes 2 1 0px, and "flex: 100px"
            // becomes 1 1 100px.
            String grow = "1", shrink = "1", basis = "0px";
            if (ParseNumeric(v[0], n) && n.unit == Unit::NUMBER) {
                grow = v[0];
                i = 1;
                // A shrink factor is recognised only directly after a grow factor. In "1 50px" the
                // second part has a unit, so it is left for the basis.
                if (i < v.size() && ParseNumeric(v[i], n) && n.unit == Unit::NUMBER) { shrink = v[i]; ++i; }
            }
            if (i < v.size()) basis = v[i++];
            // Every part must have been used. In "100px 2" the basis takes the first part and the
            // 2 is left over, so the declaration fails.
            ok = i == v.size() && Add(P::FlexGrow, grow, important, base, tmp) &&
                 Add(P::FlexShrink, shrink, important, base, tmp) && Add(P::FlexBasis, basis, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "flex-flow") {
        DeclarationList tmp;
        // Each part is tried as a direction and then as a wrap mode, so they may come in either
        // order. One unknown part clears ok, and nothing collected so far is committed.
        for (const String& part : Split(value, ' '))
            if (!Add(P::FlexDirection, part, important, base, tmp) && !Add(P::FlexWrap, part, important, base, tmp)) ok = false;
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "transform-origin") {
        Vector<String> v = Split(ToLower(value), ' ');
        // Side names become percentages of the box; anything else passes through unchanged and is
        // judged later by Add.
        auto map = [](String w) {
            if (w == "left" || w == "top") return String("0%");
            if (w == "right" || w == "bottom") return String("100%");
            if (w == "center") return String("50%");
            return w;
        };
        DeclarationList tmp;
        // A third part, the z offset, is tolerated but not read.
        ok = !v.empty() && v.size() <= 3;
        if (ok) {
            String x = map(v[0]), y = v.size() > 1 ? map(v[1]) : "50%";
            // A leading vertical keyword means the parts were given as y then x. "top right" maps
            // to x 0%, y 100% and is swapped to x 100%, y 0%; a lone "top" ends as x 50%, y 0%.
            if (v[0] == "top" || v[0] == "bottom") std::swap(x, y);
            ok = Add(P::TransformOriginX, x, important, base, tmp) && Add(P::TransformOriginY, y, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "background") {
        // Only a colour is understood here; images are given through decorator, so any other
        // background value is reported as invalid.
        ok = Add(P::BackgroundColor, value, important, base, out);
    } else if (name == "font") {
        // [style] [weight] size[/line-height] family
        Vector<String> v = Split(value, ' ');
        DeclarationList tmp;
        size_t i = 0;
        // Consumes style and weight tokens in any order until one is neither, which must be the
        // size. "12px" stops the loop because a weight takes no unit. In "italic bold 12px/1.5
        // Noto Sans" the loop ends at index 2.
        for (; i < v.size(); ++i) {
            if (Add(P::FontStyle, v[i], important, base, tmp)) continue;
            if (Add(P::FontWeight, v[i], important, base, tmp)) continue;
            break;
        }
        ok = i < v.size();
        if (ok) {
            String size = v[i++];
            if (auto slash = size.find('/'); slash != String::npos) {
                // The part after the slash is the line height: "12px/1.5" gives line-height 1.5
                // and leaves "12px" as the size.
                ok = Add(P::LineHeight, size.substr(slash + 1), important, base, tmp);
                size = size.substr(0, slash);
            }
            String family;
            // Splitting on spaces broke up unquoted names and comma lists, so the rest is joined
            // again and "Noto", "Sans" becomes "Noto Sans". A missing family fails the whole
            // shorthand.
            for (; i < v.size(); ++i) family += (family.empty() ? "" : " ") + v[i];
            ok = ok && Add(P::FontSize, size, important, base, tmp) && !family.empty() &&
                 Add(P::FontFamily, family, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else {
        // Returns at once so that an unknown name does not also draw the invalid value message
        // below.
        if (log_errors) Log::Message(Log::LT_WARNING, "%sUnknown property '%s'; declaration skipped.", where.c_str(), name.c_str());
        return false;
    }
    if (!ok && log_errors)
        Log::Message(Log::LT_WARNING, "%sInvalid value '%s' for property '%s'; declaration skipped.", where.c_str(),
                     Trim(value).c_str(), name.c_str());
    return ok;
}

// Cuts a block into declarations and passes each to ParseDeclaration, appending in source order. A
// bad declaration is logged and skipped without stopping the rest. line is the number of the line
// on which text begins and is advanced as newlines are passed.
void ParseDeclarationBlock(const String& text, const String& base, DeclarationList& out, int line, const String& source) {
    size_t i = 0;
    size_t counted = 0;  // newlines are counted up to here
    // "sheet.rcss:12: " before each message about a declaration of a sheet.
    auto where = [&](size_t at) {
        for (; counted < at && counted < text.size(); ++counted) line += text[counted] == '\n';
        return source.empty() ? String() : source + ":" + std::to_string(line) + ": ";
    };
    while (i < text.size()) {
        // One declaration ends at ';' outside parentheses and quotes.
        size_t j = i;
        // Tracks nesting so that a ';' inside url(...) or a quoted string does not end the
        // declaration. A closing parenthesis without an opening one is clamped to depth 0; a
        // negative depth would hide the following semicolons.
        int depth = 0;
        char quote = 0;
        for (; j < text.size(); ++j) {
            const char c = text[j];
            if (quote) { if (c == quote) quote = 0; continue; }
            if (c == '"' || c == '\'') quote = c;
            else if (c == '(') ++depth;
            else if (c == ')') depth = std::max(0, depth - 1);
            else if (c == ';' && depth == 0) break;
        }
        // Skips leading blanks so that the reported line is the one holding the property name and
        // not the end of the previous declaration.
        size_t start = i;
        while (start < j && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
        const String decl = Trim(text.substr(i, j - i));
        // Steps over the ';'. When none was found, j is the text size and i ends one past it,
        // which finishes the outer loop.
        i = j + 1;
        // Doubled and trailing semicolons are normal input and draw no warning.
        if (decl.empty()) continue;
        // The first colon separates name from value; later ones, as in a url, stay in the value.
        const size_t colon = decl.find(':');
        if (colon == String::npos) {
            Log::Message(Log::LT_WARNING, "%sMalformed declaration '%s'; skipped.", where(start).c_str(), decl.c_str());
            continue;
        }
        String value = Trim(decl.substr(colon + 1));
        bool important = false;
        // The last '!' is examined, and spaces around the word are allowed, so "red ! IMPORTANT"
        // also counts. If another word follows, the text stays in the value and has to pass the
        // value parser.
        const size_t bang = value.rfind('!');
        if (bang != String::npos && ToLower(Trim(value.substr(bang + 1))) == "important") {
            important = true;
            value = Trim(value.substr(0, bang));
        }
        ParseDeclaration(decl.substr(0, colon), value, important, base, out, true, where(start));
    }
}

// The id indexes the table without a check, so it must be below PropertyId::Count. The pointer
// refers to a string literal and needs no freeing.
const char* PropertyName(PropertyId id) { return kProps[size_t(id)].name; }
bool PropertyInherited(PropertyId id) { return kProps[size_t(id)].inherited; }

// Writes a value back as text in its normalised form, not as it was written: a bold font-weight
// gives "700" and display list-item gives "block". Inherit, Initial and the transform, filter,
// shadow and decorator lists give an empty string.
String ValueToString(PropertyId id, const Value& v) {
    char buf[64];
    switch (v.kind) {
        case Value::Kind::Keyword: return KeywordAt(kProps[size_t(id)].keywords, v.keyword);
        case Value::Kind::Number: std::snprintf(buf, sizeof buf, "%g", double(v.number)); return buf;
        case Value::Kind::Length: {
            // Indexed directly by Unit, so the entries must follow that enum's order and a new
            // unit needs an entry here. The leading empty strings are for units that print no
            // suffix.
            static const char* units[] = {"", "", "px", "dp", "em", "rem", "%", "vw", "vh", "deg", "rad", "x"};
            std::snprintf(buf, sizeof buf, "%g%s", double(v.number), units[size_t(v.unit)]);
            return buf;
        }
        case Value::Kind::Colour:
            // Alpha is printed as the stored integer channel like the other three, so opaque red
            // gives "rgba(255,0,0,255)" and not an alpha of 1.
            std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%d)", v.colour.red, v.colour.green, v.colour.blue, v.colour.alpha);
            return buf;
        case Value::Kind::String: return v.string;
        default: return String();
    }
}

}  // namespace Detail
}  // namespace Rml
