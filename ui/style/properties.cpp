// RCSS properties: the property table, value parsing and shorthands.
#include <algorithm>
#include <cstring>

#include "ui/style/properties.hpp"
#include "ui/style/computed_style.hpp"
#include "ui/core/globals.hpp"

namespace Rml {
namespace Detail {

namespace {

enum class PType : uint8_t { Keyword, Length, Number, Colour, String, Integer, Transform, Filter, Shadow, Decorator, FontEffect };

struct PropDef {
    const char* name;
    PType type;
    bool inherited;
    const char* keywords;  // '|'-separated; for lengths the accepted keywords (auto, none, normal)
    bool allow_negative;
    bool allow_percent;
};

const PropDef kProps[kPropertyCount] = {
    {"display", PType::Keyword, false, "none|block|inline|inline-block|flex|inline-flex", false, false},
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
};

const std::unordered_map<String, PropertyId>& PropertyMap() {
    static const std::unordered_map<String, PropertyId> map = [] {
        std::unordered_map<String, PropertyId> m;
        for (size_t i = 0; i < kPropertyCount; ++i) m[kProps[i].name] = PropertyId(i);
        return m;
    }();
    return map;
}

int KeywordIndex(const char* list, const String& word) {
    int index = 0;
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, '|');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len == word.size() && std::equal(word.begin(), word.end(), p)) return index;
        ++index;
        if (!end) break;
        p = end + 1;
    }
    return -1;
}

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

// Splits at top level (outside parentheses and quotes) on whitespace or on the given separator.
Vector<String> Split(const String& text, char sep) {
    Vector<String> out;
    String cur;
    int depth = 0;
    char quote = 0;
    auto flush = [&] {
        String t = Trim(cur);
        if (!t.empty() || sep == ',') out.push_back(t);
        cur.clear();
    };
    for (char c : text) {
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') { quote = c; cur += c; continue; }
        if (c == '(') ++depth;
        if (c == ')') depth = std::max(0, depth - 1);
        const bool is_sep = depth == 0 && (sep == ' ' ? (c == ' ' || c == '\t' || c == '\n' || c == '\r') : c == sep);
        if (is_sep) {
            if (sep == ' ') { if (!Trim(cur).empty()) flush(); cur.clear(); }
            else flush();
        } else {
            cur += c;
        }
    }
    if (sep == ' ') { if (!Trim(cur).empty()) flush(); }
    else flush();
    return out;
}

namespace {

// "name(args)" -> name and args; false when not a function.
bool SplitFunction(const String& token, String& name, String& args) {
    const size_t open = token.find('(');
    if (open == String::npos || token.empty() || token.back() != ')') return false;
    name = ToLower(Trim(token.substr(0, open)));
    args = token.substr(open + 1, token.size() - open - 2);
    return !name.empty();
}

}  // namespace

bool ParseNumeric(const String& token, NumericValue& out) {
    if (token.empty()) return false;
    const char* s = token.c_str();
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    if (end == s || !std::isfinite(v)) return false;
    const String unit = ToLower(String(end));
    // Bounded so that sums and products of lengths in layout stay finite.
    out.number = std::clamp(v, -kMaxNumber, kMaxNumber);
    if (unit.empty()) out.unit = Unit::NUMBER;
    else if (unit == "px") out.unit = Unit::PX;
    else if (unit == "dp") out.unit = Unit::DP;
    else if (unit == "em") out.unit = Unit::EM;
    else if (unit == "rem") out.unit = Unit::REM;
    else if (unit == "%") out.unit = Unit::PERCENT;
    else if (unit == "vw") out.unit = Unit::VW;
    else if (unit == "vh") out.unit = Unit::VH;
    else if (unit == "deg") out.unit = Unit::DEG;
    else if (unit == "rad") out.unit = Unit::RAD;
    else if (unit == "turn") { out.unit = Unit::RAD; out.number *= 6.2831853f; }
    else if (unit == "grad") { out.unit = Unit::RAD; out.number *= 3.14159265f / 200.f; }
    else if (unit == "x") out.unit = Unit::X;
    else return false;
    return true;
}

bool IsLengthUnit(Unit u) {
    return u == Unit::PX || u == Unit::DP || u == Unit::EM || u == Unit::REM || u == Unit::VW || u == Unit::VH;
}

namespace {

bool ParseLength(const String& token, NumericValue& out, bool allow_percent) {
    if (!ParseNumeric(token, out)) return false;
    if (out.unit == Unit::NUMBER) { out.unit = Unit::PX; return true; }  // bare numbers are pixels
    if (out.unit == Unit::PERCENT) return allow_percent;
    return IsLengthUnit(out.unit);
}

bool ParseAngle(const String& token, float& radians) {
    NumericValue v;
    if (!ParseNumeric(token, v)) return false;
    if (v.unit == Unit::DEG) radians = v.number * 3.14159265f / 180.f;
    else if (v.unit == Unit::RAD) radians = v.number;
    else if (v.unit == Unit::NUMBER && v.number == 0) radians = 0;
    else return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

float HueToRgb(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
    return p;
}

}  // namespace

bool ParseColour(const String& raw, Colourb& out) {
    const String text = ToLower(Trim(raw));
    if (text.empty()) return false;
    if (text[0] == '#') {
        const String hex = text.substr(1);
        for (char c : hex)
            if (HexDigit(c) < 0) return false;
        auto h1 = [&](size_t i) { return byte(HexDigit(hex[i]) * 17); };
        auto h2 = [&](size_t i) { return byte(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])); };
        switch (hex.size()) {
            case 3: out = {h1(0), h1(1), h1(2), 255}; return true;
            case 4: out = {h1(0), h1(1), h1(2), h1(3)}; return true;
            case 6: out = {h2(0), h2(2), h2(4), 255}; return true;
            case 8: out = {h2(0), h2(2), h2(4), h2(6)}; return true;
            default: return false;
        }
    }
    String name, args;
    if (SplitFunction(text, name, args)) {
        Vector<String> parts = Split(args, ',');
        if (parts.size() == 1) parts = Split(args, ' ');
        if (parts.size() < 3 || parts.size() > 4) return false;
        float v[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < parts.size(); ++i) {
            NumericValue n;
            if (!ParseNumeric(parts[i], n)) return false;
            if (n.unit == Unit::PERCENT) v[i] = n.number / 100.f * (i == 3 ? 1.f : 255.f);
            else if (n.unit == Unit::NUMBER || (n.unit == Unit::DEG && i == 0)) v[i] = n.number;
            else return false;
        }
        if (name == "rgb" || name == "rgba") {
            // RCSS writes alpha as 0..255 in rgba(); a value of at most 1 is read as a fraction.
            float a = parts.size() == 4 ? v[3] : 255.f;
            if (parts.size() == 4 && a <= 1.f && parts[3].find('.') != String::npos) a *= 255.f;
            if (parts.size() == 4 && parts[3].find('%') != String::npos) a = v[3] * 255.f;
            auto c = [](float f) { return byte(std::clamp(std::lround(f), 0l, 255l)); };
            out = {c(v[0]), c(v[1]), c(v[2]), c(a)};
            return true;
        }
        if (name == "hsl" || name == "hsla") {
            const float h = std::fmod(v[0] / 360.f + 1.f, 1.f);
            NumericValue sn, ln;
            ParseNumeric(parts[1], sn);
            ParseNumeric(parts[2], ln);
            const float s = std::clamp(sn.number / 100.f, 0.f, 1.f), l = std::clamp(ln.number / 100.f, 0.f, 1.f);
            const float q = l < 0.5f ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
            float a = parts.size() == 4 ? v[3] : 1.f;
            if (a > 1.f) a /= 255.f;
            out = {byte(std::lround(HueToRgb(p, q, h + 1.f / 3) * 255)), byte(std::lround(HueToRgb(p, q, h) * 255)),
                   byte(std::lround(HueToRgb(p, q, h - 1.f / 3) * 255)), byte(std::lround(std::clamp(a, 0.f, 1.f) * 255))};
            return true;
        }
        return false;
    }
    return FindNamedColour(ToLower(text), out);
}

namespace {

bool ParseTransforms(const String& text, Vector<TransformOp>& out) {
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        Vector<String> a = Split(args, ',');
        if (a.size() == 1) a = Split(args, ' ');
        TransformOp op{};
        struct K { const char* n; TransformOp::Kind k; int min, max; bool angle; };
        static const K kinds[] = {
            {"translate", TransformOp::Translate, 1, 2, false}, {"translatex", TransformOp::TranslateX, 1, 1, false},
            {"translatey", TransformOp::TranslateY, 1, 1, false}, {"scale", TransformOp::Scale, 1, 2, false},
            {"scalex", TransformOp::ScaleX, 1, 1, false}, {"scaley", TransformOp::ScaleY, 1, 1, false},
            {"rotate", TransformOp::Rotate, 1, 1, true}, {"rotatez", TransformOp::Rotate, 1, 1, true},
            {"skew", TransformOp::Skew, 1, 2, true}, {"skewx", TransformOp::SkewX, 1, 1, true},
            {"skewy", TransformOp::SkewY, 1, 1, true}, {"matrix", TransformOp::Matrix, 6, 6, false},
        };
        const K* kind = nullptr;
        for (const auto& k : kinds)
            if (name == k.n) kind = &k;
        if (!kind || int(a.size()) < kind->min || int(a.size()) > kind->max) return false;
        op.kind = kind->k;
        op.count = int(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            if (kind->angle) {
                float r;
                if (!ParseAngle(a[i], r)) return false;
                op.v[i] = {r, Unit::RAD};
            } else if (kind->k == TransformOp::Scale || kind->k == TransformOp::ScaleX ||
                       kind->k == TransformOp::ScaleY || kind->k == TransformOp::Matrix) {
                if (!ParseNumeric(a[i], op.v[i])) return false;
                if (op.v[i].unit == Unit::PERCENT) op.v[i] = {op.v[i].number / 100.f, Unit::NUMBER};
                if (op.v[i].unit != Unit::NUMBER) return false;
            } else {
                if (!ParseLength(a[i], op.v[i], true)) return false;
            }
        }
        out.push_back(op);
    }
    return !out.empty();
}

// Text effects: shadow(x y [colour]), outline(width [colour]), glow(width blur [x y] [colour]);
// lengths in px, black by default.
bool ParseFontEffects(const String& text, Vector<FilterOp>& out) {
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        FilterOp f;
        f.name = name;
        f.colour = {0, 0, 0, 255};
        Vector<NumericValue> lengths;
        for (const String& part : Split(Trim(args), ' ')) {
            NumericValue n;
            Colourb c;
            if (ParseLength(part, n, false) && n.unit != Unit::PERCENT) lengths.push_back(n);
            else if (ParseColour(part, c)) f.colour = c;
            else return false;
        }
        const NumericValue zero{0, Unit::PX};
        if (name == "shadow") {
            if (lengths.size() != 2) return false;
            f.offset_x = lengths[0];
            f.offset_y = lengths[1];
        } else if (name == "outline") {
            if (lengths.size() != 1 || lengths[0].number < 0) return false;
            f.value = lengths[0];
        } else if (name == "glow") {
            if ((lengths.size() != 2 && lengths.size() != 4) || lengths[0].number < 0 || lengths[1].number < 0) return false;
            f.value = lengths[0];
            f.blur = lengths[1];
            f.offset_x = lengths.size() == 4 ? lengths[2] : zero;
            f.offset_y = lengths.size() == 4 ? lengths[3] : zero;
        } else {
            return false;
        }
        out.push_back(f);
    }
    return !out.empty() && out.size() <= 8;
}

bool ParseFilters(const String& text, Vector<FilterOp>& out) {
    static const char* kNames[] = {"opacity", "blur", "drop-shadow", "brightness", "contrast", "invert",
                                   "grayscale", "sepia", "hue-rotate", "saturate"};
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        if (std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; }) ==
            std::end(kNames))
            return false;
        FilterOp f;
        f.name = name;
        const String a = Trim(args);
        if (name == "blur") {
            f.value = {0, Unit::PX};
            if (!a.empty() && !ParseLength(a, f.value, false)) return false;
        } else if (name == "drop-shadow") {
            Vector<NumericValue> lengths;
            f.colour = {0, 0, 0, 255};
            for (const String& part : Split(a, ' ')) {
                NumericValue n;
                Colourb c;
                if (ParseLength(part, n, false)) lengths.push_back(n);
                else if (ParseColour(part, c)) f.colour = c;
                else return false;
            }
            if (lengths.size() < 2 || lengths.size() > 3) return false;
            f.offset_x = lengths[0];
            f.offset_y = lengths[1];
            f.blur = lengths.size() == 3 ? lengths[2] : NumericValue{0, Unit::PX};
        } else if (name == "hue-rotate") {
            float r = 0;
            if (!a.empty() && !ParseAngle(a, r)) return false;
            f.value = {r, Unit::RAD};
        } else {
            f.value = {1, Unit::NUMBER};
            if (!a.empty()) {
                if (!ParseNumeric(a, f.value)) return false;
                if (f.value.unit == Unit::PERCENT) f.value = {f.value.number / 100.f, Unit::NUMBER};
                if (f.value.unit != Unit::NUMBER || f.value.number < 0) return false;
            }
        }
        out.push_back(f);
    }
    return !out.empty();
}

bool ParseShadows(const String& text, Vector<ShadowOp>& out) {
    for (const String& item : Split(text, ',')) {
        ShadowOp s;
        Vector<NumericValue> lengths;
        for (const String& part : Split(item, ' ')) {
            NumericValue n;
            Colourb c;
            if (ToLower(part) == "inset") s.inset = true;
            else if (ParseLength(part, n, false)) lengths.push_back(n);
            else if (ParseColour(part, c)) s.colour = c;
            else return false;
        }
        if (lengths.size() < 2 || lengths.size() > 4) return false;
        s.x = lengths[0];
        s.y = lengths[1];
        s.blur = lengths.size() > 2 ? lengths[2] : NumericValue{0, Unit::PX};
        s.spread = lengths.size() > 3 ? lengths[3] : NumericValue{0, Unit::PX};
        out.push_back(s);
    }
    return !out.empty();
}

bool ParseStops(const Vector<String>& parts, size_t first, Vector<GradientStop>& stops) {
    for (size_t i = first; i < parts.size(); ++i) {
        Vector<String> words = Split(parts[i], ' ');
        if (words.empty()) return false;
        GradientStop stop;
        if (!ParseColour(words[0], stop.colour)) return false;
        if (words.size() >= 2) {
            if (!ParseLength(words[1], stop.position, true)) return false;
            stop.has_position = true;
        }
        stops.push_back(stop);
        if (words.size() == 3) {  // a second position repeats the colour
            GradientStop second = stop;
            if (!ParseLength(words[2], second.position, true)) return false;
            stops.push_back(second);
        } else if (words.size() > 3) {
            return false;
        }
    }
    return stops.size() >= 2;
}

bool ParsePosition(const Vector<String>& words, size_t from, NumericValue& x, NumericValue& y) {
    auto kw = [](const String& w, NumericValue& v, bool horizontal) {
        if (w == "center") { v = {50, Unit::PERCENT}; return true; }
        if (horizontal && w == "left") { v = {0, Unit::PERCENT}; return true; }
        if (horizontal && w == "right") { v = {100, Unit::PERCENT}; return true; }
        if (!horizontal && w == "top") { v = {0, Unit::PERCENT}; return true; }
        if (!horizontal && w == "bottom") { v = {100, Unit::PERCENT}; return true; }
        return ParseLength(w, v, true);
    };
    if (from >= words.size()) return false;
    if (!kw(words[from], x, true)) {
        if (!kw(words[from], y, false)) return false;
        x = {50, Unit::PERCENT};
        if (from + 1 < words.size()) return kw(words[from + 1], x, true);
        return true;
    }
    y = {50, Unit::PERCENT};
    if (from + 1 < words.size() && !kw(words[from + 1], y, false)) return false;
    return true;
}

bool ParseDecorators(const String& text, const String& base_path, Vector<DecoratorOp>& out) {
    for (const String& item : Split(text, ',')) {
        const String token = Trim(item);
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        DecoratorOp d;
        Vector<String> parts = Split(args, ',');
        if (name == "image") {
            Vector<String> words = Split(args, ' ');
            if (words.empty()) return false;
            String src = words[0];
            if (src.size() >= 2 && (src[0] == '"' || src[0] == '\'')) src = src.substr(1, src.size() - 2);
            d.kind = DecoratorOp::Image;
            d.source = JoinPath(base_path, src);
            d.sprite = src;
            d.fit = words.size() > 1 ? ToLower(words[1]) : "fill";
            out.push_back(d);
            continue;
        }
        String base = name;
        if (base.rfind("repeating-", 0) == 0) { d.repeating = true; base = base.substr(10); }
        if (parts.empty()) return false;
        size_t first_stop = 0;
        Vector<String> head = Split(ToLower(parts[0]), ' ');
        Colourb probe;
        const bool head_is_stop = !head.empty() && ParseColour(head[0], probe);
        if (base == "linear-gradient") {
            d.kind = DecoratorOp::LinearGradient;
            if (!head_is_stop) {
                first_stop = 1;
                float r;
                if (head.size() == 1 && ParseAngle(head[0], r)) d.angle = r;
                else if (!head.empty() && head[0] == "to") {
                    float dx = 0, dy = 0;
                    for (size_t i = 1; i < head.size(); ++i) {
                        if (head[i] == "left") dx = -1;
                        else if (head[i] == "right") dx = 1;
                        else if (head[i] == "top") dy = -1;
                        else if (head[i] == "bottom") dy = 1;
                        else return false;
                    }
                    if (dx == 0 && dy == 0) return false;
                    // Corner directions are resolved against the box size when drawn; mark with NaN-free code.
                    d.angle = std::atan2(dx, -dy);
                    if (dx != 0 && dy != 0) { d.radius_x = {dx, Unit::X}; d.radius_y = {dy, Unit::X}; }
                } else return false;
            }
        } else if (base == "radial-gradient") {
            d.kind = DecoratorOp::RadialGradient;
            if (!head_is_stop) {
                first_stop = 1;
                size_t i = 0;
                Vector<NumericValue> sizes;
                while (i < head.size() && head[i] != "at") {
                    NumericValue n;
                    if (head[i] == "circle") d.circle = true;
                    else if (head[i] == "ellipse" || head[i] == "farthest-corner") {}
                    else if (ParseLength(head[i], n, true)) sizes.push_back(n);
                    else return false;
                    ++i;
                }
                if (sizes.size() == 1) { d.radius_x = d.radius_y = sizes[0]; d.circle = true; }
                else if (sizes.size() == 2) { d.radius_x = sizes[0]; d.radius_y = sizes[1]; }
                else if (sizes.size() > 2) return false;
                if (i < head.size() && !ParsePosition(head, i + 1, d.pos_x, d.pos_y)) return false;
            }
        } else if (base == "conic-gradient") {
            d.kind = DecoratorOp::ConicGradient;
            d.angle = 0;
            if (!head_is_stop) {
                first_stop = 1;
                size_t i = 0;
                if (i < head.size() && head[i] == "from") {
                    if (i + 1 >= head.size() || !ParseAngle(head[i + 1], d.angle)) return false;
                    i += 2;
                }
                if (i < head.size()) {
                    if (head[i] != "at" || !ParsePosition(head, i + 1, d.pos_x, d.pos_y)) return false;
                }
            }
        } else {
            return false;
        }
        if (!ParseStops(parts, first_stop, d.stops)) return false;
        out.push_back(std::move(d));
    }
    return !out.empty();
}

bool ParseValue(PropertyId id, const String& raw, const String& base_path, Value& out) {
    const PropDef& def = kProps[size_t(id)];
    const String text = Trim(raw);
    const String lower = ToLower(text);
    if (lower == "inherit") { out.kind = Value::Kind::Inherit; return true; }
    if (lower == "initial") { out.kind = Value::Kind::Initial; return true; }
    switch (def.type) {
        case PType::Keyword: {
            const int k = KeywordIndex(def.keywords, lower);
            if (k < 0) {
                if (id == PropertyId::Display && lower == "list-item") { out.kind = Value::Kind::Keyword; out.keyword = 1; return true; }
                return false;
            }
            out.kind = Value::Kind::Keyword;
            out.keyword = k;
            return true;
        }
        case PType::Length: {
            const int k = KeywordIndex(def.keywords, lower);
            if (k >= 0 && *def.keywords) { out.kind = Value::Kind::Keyword; out.keyword = k; return true; }
            NumericValue n;
            if (id == PropertyId::LineHeight) {
                if (!ParseNumeric(text, n)) return false;
                if (n.unit == Unit::NUMBER) {
                    if (n.number < 0) return false;
                    out.kind = Value::Kind::Number;
                    out.number = n.number;
                    return true;
                }
            } else if (id == PropertyId::FontSize) {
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
            if (n.unit == Unit::PERCENT) n = {n.number / 100.f, Unit::NUMBER};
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
                if (id == PropertyId::FontWeight) {  // normal, bold, auto
                    out.kind = Value::Kind::Number;
                    out.number = k == 1 ? 700.f : 400.f;
                }
                return true;
            }
            NumericValue n;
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
            if (id == PropertyId::FontFamily) {
                for (String family : Split(text, ',')) {
                    family = Trim(family);
                    if (family.size() >= 2 && (family[0] == '"' || family[0] == '\'')) family = family.substr(1, family.size() - 2);
                    if (!s.empty()) s += ',';
                    s += ToLower(family);
                }
            } else {
                s = lower;
            }
            out.kind = Value::Kind::String;
            out.string = s;
            return true;
        }
        case PType::Transform: {
            out.kind = Value::Kind::Transforms;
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
        case PType::Decorator: {
            out.kind = Value::Kind::Decorators;
            if (lower == "none") { out.decorators = nullptr; return true; }
            auto v = std::make_shared<Vector<DecoratorOp>>();
            if (!ParseDecorators(text, base_path, *v)) return false;
            out.decorators = v;
            return true;
        }
    }
    return false;
}

bool Add(PropertyId id, const String& value, bool important, const String& base, DeclarationList& out) {
    Declaration d;
    d.id = id;
    d.important = important;
    if (!ParseValue(id, value, base, d.value)) return false;
    out.push_back(std::move(d));
    return true;
}

bool AddBox(const PropertyId ids[4], const String& value, bool important, const String& base, DeclarationList& out) {
    Vector<String> v = Split(value, ' ');
    if (v.empty() || v.size() > 4) return false;
    const String t = v[0], r = v.size() > 1 ? v[1] : t, b = v.size() > 2 ? v[2] : t, l = v.size() > 3 ? v[3] : r;
    DeclarationList tmp;
    if (!Add(ids[0], t, important, base, tmp) || !Add(ids[1], r, important, base, tmp) ||
        !Add(ids[2], b, important, base, tmp) || !Add(ids[3], l, important, base, tmp))
        return false;
    out.insert(out.end(), tmp.begin(), tmp.end());
    return true;
}

bool AddBorderSide(const Vector<PropertyId>& widths, const Vector<PropertyId>& colours, const String& value,
                   bool important, const String& base, DeclarationList& out) {
    DeclarationList tmp;
    bool any = false;
    for (const String& part : Split(value, ' ')) {
        const String lower = ToLower(part);
        if (lower == "none" || lower == "hidden") {
            for (auto id : widths) Add(id, "0px", important, base, tmp);
            any = true;
            continue;
        }
        if (lower == "solid" || lower == "dashed" || lower == "dotted" || lower == "double") { any = true; continue; }
        NumericValue n;
        Colourb c;
        if (ParseLength(part, n, false)) {
            for (auto id : widths)
                if (!Add(id, part, important, base, tmp)) return false;
        } else if (ParseColour(part, c)) {
            for (auto id : colours) Add(id, part, important, base, tmp);
        } else {
            return false;
        }
        any = true;
    }
    if (!any) return false;
    out.insert(out.end(), tmp.begin(), tmp.end());
    return true;
}

}  // namespace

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
        if (auto slash = v.find('/'); slash != String::npos) v = v.substr(0, slash);
        ok = AddBox(ids, v, important, base, out);
    } else if (name == "border") {
        ok = AddBorderSide({P::BorderTopWidth, P::BorderRightWidth, P::BorderBottomWidth, P::BorderLeftWidth},
                           {P::BorderTopColor, P::BorderRightColor, P::BorderBottomColor, P::BorderLeftColor}, value,
                           important, base, out);
    } else if (name == "border-top" || name == "border-right" || name == "border-bottom" || name == "border-left") {
        const int side = name == "border-top" ? 0 : name == "border-right" ? 1 : name == "border-bottom" ? 2 : 3;
        ok = AddBorderSide({P(int(P::BorderTopWidth) + side)}, {P(int(P::BorderTopColor) + side)}, value, important,
                           base, out);
    } else if (name == "overflow") {
        Vector<String> v = Split(value, ' ');
        ok = !v.empty() && v.size() <= 2;
        if (ok) {
            DeclarationList tmp;
            ok = Add(P::OverflowX, v[0], important, base, tmp) && Add(P::OverflowY, v.back(), important, base, tmp);
            if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
        }
    } else if (name == "gap") {
        Vector<String> v = Split(value, ' ');
        ok = !v.empty() && v.size() <= 2;
        if (ok) {
            DeclarationList tmp;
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
            String grow = "1", shrink = "1", basis = "0px";
            if (ParseNumeric(v[0], n) && n.unit == Unit::NUMBER) {
                grow = v[0];
                i = 1;
                if (i < v.size() && ParseNumeric(v[i], n) && n.unit == Unit::NUMBER) { shrink = v[i]; ++i; }
            }
            if (i < v.size()) basis = v[i++];
            ok = i == v.size() && Add(P::FlexGrow, grow, important, base, tmp) &&
                 Add(P::FlexShrink, shrink, important, base, tmp) && Add(P::FlexBasis, basis, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "flex-flow") {
        DeclarationList tmp;
        for (const String& part : Split(value, ' '))
            if (!Add(P::FlexDirection, part, important, base, tmp) && !Add(P::FlexWrap, part, important, base, tmp)) ok = false;
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "transform-origin") {
        Vector<String> v = Split(ToLower(value), ' ');
        auto map = [](String w) {
            if (w == "left" || w == "top") return String("0%");
            if (w == "right" || w == "bottom") return String("100%");
            if (w == "center") return String("50%");
            return w;
        };
        DeclarationList tmp;
        ok = !v.empty() && v.size() <= 3;
        if (ok) {
            String x = map(v[0]), y = v.size() > 1 ? map(v[1]) : "50%";
            if (v[0] == "top" || v[0] == "bottom") std::swap(x, y);
            ok = Add(P::TransformOriginX, x, important, base, tmp) && Add(P::TransformOriginY, y, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else if (name == "background") {
        ok = Add(P::BackgroundColor, value, important, base, out);
    } else if (name == "font") {
        // [style] [weight] size[/line-height] family
        Vector<String> v = Split(value, ' ');
        DeclarationList tmp;
        size_t i = 0;
        for (; i < v.size(); ++i) {
            if (Add(P::FontStyle, v[i], important, base, tmp)) continue;
            if (Add(P::FontWeight, v[i], important, base, tmp)) continue;
            break;
        }
        ok = i < v.size();
        if (ok) {
            String size = v[i++];
            if (auto slash = size.find('/'); slash != String::npos) {
                ok = Add(P::LineHeight, size.substr(slash + 1), important, base, tmp);
                size = size.substr(0, slash);
            }
            String family;
            for (; i < v.size(); ++i) family += (family.empty() ? "" : " ") + v[i];
            ok = ok && Add(P::FontSize, size, important, base, tmp) && !family.empty() &&
                 Add(P::FontFamily, family, important, base, tmp);
        }
        if (ok) out.insert(out.end(), tmp.begin(), tmp.end());
    } else {
        if (log_errors) Log::Message(Log::LT_WARNING, "%sUnknown property '%s'; declaration skipped.", where.c_str(), name.c_str());
        return false;
    }
    if (!ok && log_errors)
        Log::Message(Log::LT_WARNING, "%sInvalid value '%s' for property '%s'; declaration skipped.", where.c_str(),
                     Trim(value).c_str(), name.c_str());
    return ok;
}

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
        size_t start = i;
        while (start < j && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
        const String decl = Trim(text.substr(i, j - i));
        i = j + 1;
        if (decl.empty()) continue;
        const size_t colon = decl.find(':');
        if (colon == String::npos) {
            Log::Message(Log::LT_WARNING, "%sMalformed declaration '%s'; skipped.", where(start).c_str(), decl.c_str());
            continue;
        }
        String value = Trim(decl.substr(colon + 1));
        bool important = false;
        const size_t bang = value.rfind('!');
        if (bang != String::npos && ToLower(Trim(value.substr(bang + 1))) == "important") {
            important = true;
            value = Trim(value.substr(0, bang));
        }
        ParseDeclaration(decl.substr(0, colon), value, important, base, out, true, where(start));
    }
}

const char* PropertyName(PropertyId id) { return kProps[size_t(id)].name; }
bool PropertyInherited(PropertyId id) { return kProps[size_t(id)].inherited; }

String ValueToString(PropertyId id, const Value& v) {
    char buf[64];
    switch (v.kind) {
        case Value::Kind::Keyword: return KeywordAt(kProps[size_t(id)].keywords, v.keyword);
        case Value::Kind::Number: std::snprintf(buf, sizeof buf, "%g", double(v.number)); return buf;
        case Value::Kind::Length: {
            static const char* units[] = {"", "", "px", "dp", "em", "rem", "%", "vw", "vh", "deg", "rad", "x"};
            std::snprintf(buf, sizeof buf, "%g%s", double(v.number), units[size_t(v.unit)]);
            return buf;
        }
        case Value::Kind::Colour:
            std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%d)", v.colour.red, v.colour.green, v.colour.blue, v.colour.alpha);
            return buf;
        case Value::Kind::String: return v.string;
        default: return String();
    }
}

}  // namespace Detail
}  // namespace Rml
