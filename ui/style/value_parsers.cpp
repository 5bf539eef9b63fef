// RCSS value parsers: numbers, lengths, angles, colours, transforms, text effects, filters,
// shadows and decorators.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/style/properties.hpp"
#include "ui/style/computed_style.hpp"
#include "ui/style/value_parsers.hpp"
#include "ui/core/globals.hpp"

namespace Rml {
namespace Detail {

namespace {

// "name(args)" -> name and args; false when not a function.
bool SplitFunction(const String& token, String& name, String& args) {
    // The first '(' and a ')' as the very last character delimit the arguments, so the token must
    // come in trimmed. The name is lowercased for the callers' comparisons, while args keeps its
    // case and spacing because it may hold file paths. "Image( a.png )" gives "image" and " a.png
    // ".
    const size_t open = token.find('(');
    if (open == String::npos || token.empty() || token.back() != ')') return false;
    name = ToLower(Trim(token.substr(0, open)));
    args = token.substr(open + 1, token.size() - open - 2);
    return !name.empty();
}

// ParseNumeric has already turned turn and grad into radians, so only degrees need converting
// here: 90deg becomes about 1.5708. A number without a unit passes only when it is zero.
bool ParseAngle(const String& token, float& radians) {
    NumericValue v;
    if (!ParseNumeric(token, v)) return false;
    if (v.unit == Unit::DEG) radians = v.number * 3.14159265f / 180.f;
    else if (v.unit == Unit::RAD) radians = v.number;
    else if (v.unit == Unit::NUMBER && v.number == 0) radians = 0;
    else return false;
    return true;
}

// The -1 for other characters lets ParseColour refuse a bad hex string before it computes with the
// digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One channel of an HSL colour. p and q are its low and high levels, and t is the hue in turns,
// shifted by a third for red and blue and therefore wrapped by one turn first. The level rises
// from p to q over the first sixth, holds until one half, falls back by two thirds and stays at p
// for the rest.
float HueToRgb(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
    return p;
}

// Appends the colour stops found from parts[first] onward and asks for at least two in total. A
// stop written with two positions counts as two, so "red 0% 50%" meets the minimum by itself.
bool ParseStops(const Vector<String>& parts, size_t first, Vector<GradientStop>& stops) {
    for (size_t i = first; i < parts.size(); ++i) {
        // Spaces inside parentheses do not split, so "rgb(1, 2, 3) 10%" is two words. An empty
        // item between two commas has no words and is refused.
        Vector<String> words = Split(parts[i], ' ');
        if (words.empty()) return false;
        GradientStop stop;
        if (!ParseColour(words[0], stop.colour)) return false;
        if (words.size() >= 2) {
            if (!ParseLength(words[1], stop.position, true)) return false;
            stop.has_position = true;
        }
        stops.push_back(stop);
        // The first stop is already stored at this point, so "red 10% 20%" yields red at 10%
        // followed by red at 20%. A failure past here leaves stops partly filled; the decorator
        // holding them is then dropped.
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

// Reads the one or two words after "at" into percentages or lengths. The keywords are compared in
// lower case, so the caller lowercases the words beforehand.
bool ParsePosition(const Vector<String>& words, size_t from, NumericValue& x, NumericValue& y) {
    auto kw = [](const String& w, NumericValue& v, bool horizontal) {
        if (w == "center") { v = {50, Unit::PERCENT}; return true; }
        if (horizontal && w == "left") { v = {0, Unit::PERCENT}; return true; }
        if (horizontal && w == "right") { v = {100, Unit::PERCENT}; return true; }
        if (!horizontal && w == "top") { v = {0, Unit::PERCENT}; return true; }
        if (!horizontal && w == "bottom") { v = {100, Unit::PERCENT}; return true; }
        return ParseLength(w, v, true);
    };
    // An "at" with nothing behind it is refused.
    if (from >= words.size()) return false;
    // The first word is tried as horizontal, which also claims lengths and "center"; only "top" or
    // "bottom" gets past it to the swapped order. "top 30%" therefore gives y 0% and x 30%, and
    // "top" alone centres x.
    if (!kw(words[from], x, true)) {
        if (!kw(words[from], y, false)) return false;
        x = {50, Unit::PERCENT};
        if (from + 1 < words.size()) return kw(words[from + 1], x, true);
        return true;
    }
    // A single horizontal word or length leaves y centred: "left" means 0% 50%.
    y = {50, Unit::PERCENT};
    if (from + 1 < words.size() && !kw(words[from + 1], y, false)) return false;
    return true;
}

}  // namespace

// Splits at top level (outside parentheses and quotes) on whitespace or on the given separator.
Vector<String> Split(const String& text, char sep) {
    // Quotes and parentheses stay in the pieces; they only stop a separator inside them from
    // splitting. Callers rely on this to take nested calls apart one level at a time, through
    // SplitFunction and another Split.
    Vector<String> out;
    String cur;
    int depth = 0;
    // Holds the quote character that opened the string, so the other kind is ordinary text inside
    // it.
    char quote = 0;
    auto flush = [&] {
        String t = Trim(cur);
        // Empty items survive a comma split, so "a,,b" gives three pieces and the callers can
        // refuse the blank one. With other separators they are dropped.
        if (!t.empty() || sep == ',') out.push_back(t);
        cur.clear();
    };
    for (char c : text) {
        // Within quotes neither separators nor parentheses count, so a file name may contain both.
        // An unclosed quote takes the rest of the text into the current piece.
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') { quote = c; cur += c; continue; }
        if (c == '(') ++depth;
        // A stray ')' must not take the depth below zero, or later separators at top level would
        // no longer be recognised.
        if (c == ')') depth = std::max(0, depth - 1);
        const bool is_sep = depth == 0 && (sep == ' ' ? (c == ' ' || c == '\t' || c == '\n' || c == '\r') : c == sep);
        if (is_sep) {
            // A run of whitespace acts as one separator: only the first blank after a word flushes
            // it, and the following ones find cur empty.
            if (sep == ' ') { if (!Trim(cur).empty()) flush(); cur.clear(); }
            else flush();
        } else {
            cur += c;
        }
    }
    // The last piece has no separator behind it. For commas it is added even when blank, so an
    // empty text gives one empty item and "a," gives two.
    if (sep == ' ') { if (!Trim(cur).empty()) flush(); }
    else flush();
    return out;
}

// strtof takes the longest numeric prefix and whatever is left must be exactly a unit. "2em" reads
// as 2 and "em", since an 'e' without digits is no exponent, while "10 px" fails because the
// remainder starts with a space. On failure out may already hold the number, so callers must not
// use it then.
bool ParseNumeric(const String& token, NumericValue& out) {
    if (token.empty()) return false;
    const char* s = token.c_str();
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    // strtof also accepts "inf" and "nan" and returns infinity on overflow; the finite test keeps
    // these out of the style values.
    if (end == s || !std::isfinite(v)) return false;
    const String unit = ToLower(String(end));
    // Bounded so that sums and products of lengths in layout stay finite.
    out.number = std::clamp(v, -kMaxNumber, kMaxNumber);
    // Angles in turn and grad are folded into radians here, so later code only meets DEG and RAD:
    // 0.25turn and 100grad both become about 1.5708.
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

// Percentages are left out on purpose of this set, since ParseLength lets its caller decide on
// them.
bool IsLengthUnit(Unit u) {
    return u == Unit::PX || u == Unit::DP || u == Unit::EM || u == Unit::REM || u == Unit::VW || u == Unit::VH;
}

// Callers use a false result to try the same word as something else, such as a colour. out may
// have been written by then, as with "50%" when percentages are not allowed, so it should be a
// scratch value in such chains.
bool ParseLength(const String& token, NumericValue& out, bool allow_percent) {
    if (!ParseNumeric(token, out)) return false;
    if (out.unit == Unit::NUMBER) { out.unit = Unit::PX; return true; }  // bare numbers are pixels
    if (out.unit == Unit::PERCENT) return allow_percent;
    return IsLengthUnit(out.unit);
}

// Accepts hex digits after '#', rgb()/rgba(), hsl()/hsla() and colour names, all regardless of
// case. out is written directly only on success, which lets callers keep a default colour in
// place.
bool ParseColour(const String& raw, Colourb& out) {
    const String text = ToLower(Trim(raw));
    if (text.empty()) return false;
    if (text[0] == '#') {
        const String hex = text.substr(1);
        // All digits are checked before the lambdas below combine them, because a -1 from HexDigit
        // would turn into a wrong channel.
        for (char c : hex)
            if (HexDigit(c) < 0) return false;
        // Multiplying by 17 equals writing the digit twice: 'f' gives 255 and '8' gives 136, so
        // "#f80" is the same colour as "#ff8800".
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
        // Without commas the whole text is a single part, so "rgb(255 0 0)" is split again on
        // spaces.
        if (parts.size() == 1) parts = Split(args, ' ');
        if (parts.size() < 3 || parts.size() > 4) return false;
        float v[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < parts.size(); ++i) {
            NumericValue n;
            if (!ParseNumeric(parts[i], n)) return false;
            // A percentage scales to 0..255 for the first three values and to 0..1 for the fourth:
            // 50% is 127.5 as red but 0.5 as alpha. Degrees are let through only in first place,
            // for the hue.
            if (n.unit == Unit::PERCENT) v[i] = n.number / 100.f * (i == 3 ? 1.f : 255.f);
            else if (n.unit == Unit::NUMBER || (n.unit == Unit::DEG && i == 0)) v[i] = n.number;
            else return false;
        }
        if (name == "rgb" || name == "rgba") {
            // RCSS writes alpha as 0..255 in rgba(); a value of at most 1 is read as a fraction.
            float a = parts.size() == 4 ? v[3] : 255.f;
            // The decimal point decides as well as the size: "0.5" becomes 127.5 and "1.0" becomes
            // 255, but a plain "1" stays at 1 of 255.
            if (parts.size() == 4 && a <= 1.f && parts[3].find('.') != String::npos) a *= 255.f;
            // This starts again from v[3], so a percentage with a decimal point, which the line
            // above has already scaled, is not multiplied by 255 twice.
            if (parts.size() == 4 && parts[3].find('%') != String::npos) a = v[3] * 255.f;
            // Clamping comes before the conversion to a byte, so 300 becomes 255 instead of
            // wrapping around.
            auto c = [](float f) { return byte(std::clamp(std::lround(f), 0l, 255l)); };
            out = {c(v[0]), c(v[1]), c(v[2]), c(a)};
            return true;
        }
        if (name == "hsl" || name == "hsla") {
            // Adding a whole turn before fmod brings a moderately negative hue into range: -90
            // gives 0.75, the same as 270.
            const float h = std::fmod(v[0] / 360.f + 1.f, 1.f);
            // The loop above scaled percentages to 0..255, so saturation and lightness are read
            // afresh from the text. This makes "50%" and a bare "50" both mean one half. The parts
            // have parsed once already, so the results need no check.
            NumericValue sn, ln;
            ParseNumeric(parts[1], sn);
            ParseNumeric(parts[2], ln);
            const float s = std::clamp(sn.number / 100.f, 0.f, 1.f), l = std::clamp(ln.number / 100.f, 0.f, 1.f);
            // q is the strongest channel level and p the weakest. For hsl(120, 100%, 25%), q is
            // 0.5 and p is 0; green lands on q and the others on p, giving 0, 128, 0.
            const float q = l < 0.5f ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
            float a = parts.size() == 4 ? v[3] : 1.f;
            // Here alpha is a fraction up to 1 and on the 0..255 scale above that, so a plain 1 is
            // opaque, unlike in rgba().
            if (a > 1.f) a /= 255.f;
            out = {byte(std::lround(HueToRgb(p, q, h + 1.f / 3) * 255)), byte(std::lround(HueToRgb(p, q, h) * 255)),
                   byte(std::lround(HueToRgb(p, q, h - 1.f / 3) * 255)), byte(std::lround(std::clamp(a, 0.f, 1.f) * 255))};
            return true;
        }
        return false;
    }
    return FindNamedColour(ToLower(text), out);
}

// Appends one operation for each function, in written order. The final test looks at the whole
// vector, so pass an empty one, and discard its content when the result is false because earlier
// operations stay in it.
bool ParseTransforms(const String& text, Vector<TransformOp>& out) {
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        // Arguments may be separated by commas or by spaces, as in ParseColour.
        Vector<String> a = Split(args, ',');
        if (a.size() == 1) a = Split(args, ' ');
        TransformOp op{};
        struct K { const char* n; TransformOp::Kind k; int min, max; bool angle; };
        // Names are in lower case because SplitFunction lowercases them. min and max bound the
        // argument count, and angle selects ParseAngle for all arguments of that function.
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
        // The upper bound also limits the writes to op.v below, to six values for a matrix.
        if (!kind || int(a.size()) < kind->min || int(a.size()) > kind->max) return false;
        op.kind = kind->k;
        // The count records how many arguments were written, which keeps "scale(2)"
        // distinguishable from "scale(2, 1)".
        op.count = int(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            if (kind->angle) {
                float r;
                if (!ParseAngle(a[i], r)) return false;
                op.v[i] = {r, Unit::RAD};
            } else if (kind->k == TransformOp::Scale || kind->k == TransformOp::ScaleX ||
                       kind->k == TransformOp::ScaleY || kind->k == TransformOp::Matrix) {
                // Factors end up as plain numbers, so 50% is stored as 0.5 and a value with
                // another unit, such as 10px, is refused.
                if (!ParseNumeric(a[i], op.v[i])) return false;
                if (op.v[i].unit == Unit::PERCENT) op.v[i] = {op.v[i].number / 100.f, Unit::NUMBER};
                if (op.v[i].unit != Unit::NUMBER) return false;
            } else {
                // Translations keep their unit, percentages included, since nothing here knows the
                // box or font size.
                if (!ParseLength(a[i], op.v[i], true)) return false;
            }
        }
        out.push_back(op);
    }
    return !out.empty();
}

// Text effects: shadow(x y [colour]), outline(width [colour]), glow(width [blur [x [y]]] [colour]),
// blur(radius [colour]), drop-shadow(x y [blur] [colour]); lengths in px, black by default.
bool ParseFontEffects(const String& text, Vector<FilterOp>& out) {
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        FilterOp f;
        f.name = name;
        f.colour = {0, 0, 0, 255};
        Vector<NumericValue> lengths;
        // Only the order among the lengths matters; the colour may stand before, between or after
        // them, and a later colour replaces an earlier one. Arguments are separated by spaces
        // alone, so "2px,2px" is one unreadable word and fails.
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
            // A width is a distance outward, so a negative one is refused; the blur and glow radii
            // below follow the same rule.
            if (lengths.size() != 1 || lengths[0].number < 0) return false;
            f.value = lengths[0];
        } else if (name == "blur") {
            // blur(radius [colour]): a blurred copy under the text
            if (lengths.size() != 1 || lengths[0].number < 0) return false;
            // The width stays zero, so only the radius takes effect and the copy sits straight
            // under the text.
            f.value = zero;
            f.blur = lengths[0];
            f.offset_x = f.offset_y = zero;
        } else if (name == "drop-shadow") {
            // drop-shadow(x y [blur] [colour]): a shadow, blurred
            if (lengths.size() < 2 || lengths.size() > 3 || (lengths.size() == 3 && lengths[2].number < 0)) return false;
            f.offset_x = lengths[0];
            f.offset_y = lengths[1];
            f.value = zero;
            f.blur = lengths.size() == 3 ? lengths[2] : zero;
        } else if (name == "glow") {
            // glow(width [blur [x [y]]] [colour])
            if (lengths.empty() || lengths.size() > 4 || lengths[0].number < 0 || (lengths.size() > 1 && lengths[1].number < 0))
                return false;
            // Lengths that are left out count as zero: glow(4px 2px) has width 4, blur 2 and no
            // offset.
            f.value = lengths[0];
            f.blur = lengths.size() > 1 ? lengths[1] : zero;
            f.offset_x = lengths.size() > 2 ? lengths[2] : zero;
            f.offset_y = lengths.size() > 3 ? lengths[3] : zero;
        } else {
            return false;
        }
        out.push_back(f);
    }
    // More than eight effects make the whole list invalid instead of being cut off. Anything
    // already in out counts towards that limit.
    return !out.empty() && out.size() <= 8;
}

// Works like ParseFontEffects but with its own names and rules; "blur" and "drop-shadow" occur in
// both, and here an empty "blur()" is valid.
bool ParseFilters(const String& text, Vector<FilterOp>& out) {
    static const char* kNames[] = {"opacity", "blur", "drop-shadow", "brightness", "contrast", "invert",
                                   "grayscale", "sepia", "hue-rotate", "saturate"};
    for (const String& token : Split(text, ' ')) {
        String name, args;
        if (!SplitFunction(token, name, args)) return false;
        // Unknown names must be turned away first, because the last branch below treats all names
        // without a special case as a simple amount.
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
                // A bare number counts as a length in px, so lengths are tried before colours and
                // "drop-shadow(2 2 red)" gives two lengths and a colour.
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
            // An empty argument means the full amount of 1. Percentages become fractions, so
            // "invert(50%)" stores 0.5; amounts above 1 are kept as written and negative ones are
            // refused.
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

// Reads comma-separated shadows. Commas inside a colour such as rgba(0, 0, 0, 128) do not separate
// items, since Split skips parentheses.
bool ParseShadows(const String& text, Vector<ShadowOp>& out) {
    for (const String& item : Split(text, ',')) {
        ShadowOp s;
        Vector<NumericValue> lengths;
        for (const String& part : Split(item, ' ')) {
            NumericValue n;
            Colourb c;
            // The lengths are told apart by order alone: x, y, blur, spread. "inset" and the
            // colour may stand anywhere among them, so "inset 1px 2px red" and "red 1px 2px inset"
            // are equal.
            if (ToLower(part) == "inset") s.inset = true;
            else if (ParseLength(part, n, false)) lengths.push_back(n);
            else if (ParseColour(part, c)) s.colour = c;
            else return false;
        }
        // An item left blank by a trailing comma has no lengths and makes the list fail here.
        if (lengths.size() < 2 || lengths.size() > 4) return false;
        s.x = lengths[0];
        s.y = lengths[1];
        s.blur = lengths.size() > 2 ? lengths[2] : NumericValue{0, Unit::PX};
        s.spread = lengths.size() > 3 ? lengths[3] : NumericValue{0, Unit::PX};
        out.push_back(s);
    }
    return !out.empty();
}

namespace {

// Each flip word sets only its own flag, so two words in a row add up: both flips together equal
// rotate-180. "none" clears both. A false result leaves the flags alone, which lets
// ParseDecorators try the word as something else.
bool ParseOrientation(const String& word, bool& flip_x, bool& flip_y) {
    const String w = ToLower(word);
    if (w == "none") flip_x = flip_y = false;
    else if (w == "flip-horizontal") flip_x = true;
    else if (w == "flip-vertical") flip_y = true;
    else if (w == "rotate-180") flip_x = flip_y = true;
    else return false;
    return true;
}

// "<source> [orientation] [repeat mode]"; the repeat modes of tiled pieces are read and the piece
// stretched.
bool ParseDecoratorImage(const String& text, const String& base_path, DecoratorImage& out) {
    Vector<String> words = Split(text, ' ');
    // A repeat mode is only looked for behind another word, so an image whose name happens to be
    // "stretch" still works as a source.
    if (words.size() > 1) {
        static const char* const kModes[] = {"stretch", "clamp-stretch", "clamp-truncate", "repeat-stretch", "repeat-truncate"};
        const String last = ToLower(words.back());
        if (std::find(std::begin(kModes), std::end(kModes), last) != std::end(kModes)) words.pop_back();
    }
    if (words.empty() || words.size() > 2) return false;
    String src = words[0];
    if (src.size() >= 2 && (src[0] == '"' || src[0] == '\'')) src = src.substr(1, src.size() - 2);
    if (src.empty()) return false;
    // The piece gets no source of its own, only the mirror mark; ParseDecorators decides whether
    // its place in the list permits that.
    if (words.size() == 1 && ToLower(src) == "auto") {
        out.mirror = true;
        return true;
    }
    // The source stays empty but the piece still succeeds, so the pieces after it keep their
    // index.
    if (words.size() == 1 && ToLower(src) == "none") return true;  // an empty piece
    // Both readings of the word are kept: the path joined to base_path and the bare text as a
    // sprite name.
    out.source = JoinPath(base_path, src);
    out.sprite = src;
    return words.size() == 1 || ParseOrientation(words[1], out.flip_x, out.flip_y);
}

}  // namespace

// Each comma-separated item becomes one operation, tried in turn as a bare name, an image, a tiled
// form and a gradient. Operations read before a failure remain in out, so a false result means its
// content must not be used.
bool ParseDecorators(const String& text, const String& base_path, Vector<DecoratorOp>& out) {
    for (const String& item : Split(text, ',')) {
        String token = Trim(item);
        DecoratorOp d;
        // A paint area may follow the function.
        if (const size_t close = token.rfind(')'); close != String::npos && close + 1 < token.size()) {
            // Everything after the last ')' must be one of three box names, as in "image(a.png)
            // content-box". A bare decorator name has no ')' and so cannot take an area.
            const String area = ToLower(Trim(token.substr(close + 1)));
            if (area == "border-box") d.area = DecoratorOp::Area::Border;
            else if (area == "padding-box") d.area = DecoratorOp::Area::Padding;
            else if (area == "content-box") d.area = DecoratorOp::Area::Content;
            else return false;
            token = Trim(token.substr(0, close + 1));
        }
        String name, args;
        if (token.find('(') == String::npos && !token.empty() && token.find(' ') == String::npos) {
            // The name of an @decorator rule, found when drawn.
            d.kind = DecoratorOp::Named;
            // The sprite field carries the rule name here. The name is not checked against known
            // rules, so a misspelt one parses successfully.
            d.sprite = token;
            out.push_back(d);
            continue;
        }
        if (!SplitFunction(token, name, args)) return false;
        // Split on commas for the tiled forms and gradients; image() takes its words by spaces
        // instead.
        Vector<String> parts = Split(args, ',');
        if (name == "image") {
            Vector<String> words = Split(args, ' ');
            if (words.empty()) return false;
            String src = words[0];
            if (src.size() >= 2 && (src[0] == '"' || src[0] == '\'')) src = src.substr(1, src.size() - 2);
            d.kind = DecoratorOp::Image;
            d.source = JoinPath(base_path, src);
            d.sprite = src;
            d.fit = "fill";
            // [orientation] [fit] [align-x [align-y]]: the alignment places an image that does not
            // fill the box (centred by default).
            int aligns = 0;
            for (size_t k = 1; k < words.size(); ++k) {
                const String w = ToLower(words[k]);
                // The order of tests matters: orientation and fit words are taken out first, and
                // only what remains is read as an alignment.
                if (ParseOrientation(w, d.flip_x, d.flip_y)) continue;
                if (w == "fill" || w == "contain" || w == "cover" || w == "scale-none" || w == "scale-down" || w == "repeat" ||
                    w == "repeat-x" || w == "repeat-y") {
                    d.fit = w;
                    continue;
                }
                NumericValue v;
                const bool vertical_word = w == "top" || w == "bottom";
                if (w == "left" || w == "top") v = {0, Unit::PERCENT};
                else if (w == "center") v = {50, Unit::PERCENT};
                else if (w == "right" || w == "bottom") v = {100, Unit::PERCENT};
                else if (!ParseLength(w, v, true)) return false;
                // At most two alignments are allowed, horizontal first. "left top" is accepted and
                // "top left" is not. A lone "top" or "bottom" must also be the last word, so a fit
                // has to come before it.
                if (aligns >= 2 || (aligns == 0 && vertical_word && k + 1 < words.size())) return false;
                if (aligns == 0 && !vertical_word) d.pos_x = v;
                else d.pos_y = v;
                // A lone vertical word jumps straight to 2, which closes the alignment without
                // touching pos_x.
                aligns = vertical_word && aligns == 0 ? 2 : aligns + 1;
            }
            out.push_back(d);
            continue;
        }
        // The count is the number of image pieces. For ninepatch it is 2 even when three parts are
        // given, because the third holds edge sizes and not an image.
        const struct { const char* name; DecoratorOp::Kind kind; size_t count; } kTiled[] = {
            {"tiled-horizontal", DecoratorOp::TiledHorizontal, 3}, {"tiled-vertical", DecoratorOp::TiledVertical, 3},
            {"tiled-box", DecoratorOp::TiledBox, 9}, {"ninepatch", DecoratorOp::NinePatch, 2}};
        bool tiled = false;
        for (const auto& t : kTiled) {
            if (name != t.name) continue;
            tiled = true;
            const size_t given = parts.size();
            // ninepatch: outer, inner [, edges]
            if (t.kind == DecoratorOp::NinePatch ? given < 2 || given > 3 : given != t.count) return false;
            d.kind = t.kind;
            // Pieces are stored in written order, so their index is their place. For a tiled-box,
            // read as rows of three, "auto" may stand at 2, 5, 6, 7 and 8; for the three-piece
            // forms only at 2.
            for (size_t k = 0; k < t.count; ++k) {
                DecoratorImage image;
                if (!ParseDecoratorImage(parts[k], base_path, image)) return false;
                // `auto` only for the pieces that have an opposite one before them: the end of a
                // tiled-horizontal / -vertical, the right column and bottom row of a tiled-box.
                if (image.mirror && (t.kind == DecoratorOp::NinePatch || (t.kind == DecoratorOp::TiledBox ? k % 3 != 2 && k < 6 : k != 2)))
                    return false;
                d.images.push_back(image);
            }
            if (given == 3 && t.kind == DecoratorOp::NinePatch) {
                const Vector<String> e = Split(parts[2], ' ');
                if (e.empty() || e.size() > 4) return false;
                NumericValue v[4];
                // Only px, dp, plain numbers and percentages are taken; font or viewport units
                // such as em are refused, as are negative sizes.
                for (size_t k = 0; k < e.size(); ++k)
                    if (!ParseNumeric(e[k], v[k]) || v[k].number < 0 ||
                        (v[k].unit != Unit::PX && v[k].unit != Unit::DP && v[k].unit != Unit::NUMBER && v[k].unit != Unit::PERCENT))
                        return false;
                // top right bottom left, repeated as in margins
                const size_t map[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
                // The row is chosen by how many values were written. For "10 20" it is 0, 1, 0, 1,
                // which gives top 10, right 20, bottom 10, left 20; with three values the left
                // edge repeats the right.
                for (int k = 0; k < 4; ++k) d.edges[k] = v[map[e.size() - 1][k]];
            }
        }
        // The continue inside the table loop only moves to the next table entry, so the flag is
        // needed to leave the gradient code out for tiled forms.
        if (tiled) {
            out.push_back(std::move(d));
            continue;
        }
        String base = name;
        // The prefix has ten characters; without it both variants share the branches below and
        // differ only in the flag.
        if (base.rfind("repeating-", 0) == 0) { d.repeating = true; base = base.substr(10); }
        if (parts.empty()) return false;
        size_t first_stop = 0;
        Vector<String> head = Split(ToLower(parts[0]), ' ');
        Colourb probe;
        // The first argument is either a direction or shape, or already a stop. If its first word
        // is a colour, nothing was configured and first_stop stays 0: "red, blue" starts at part 0
        // and "to right, red, blue" at part 1.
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
                    // A bare "to" names no side and is refused.
                    if (dx == 0 && dy == 0) return false;
                    // Corner directions are resolved against the box size when drawn; mark with NaN-free code.
                    d.angle = std::atan2(dx, -dy);
                    // For a corner the two signs travel in the radius fields, which a linear
                    // gradient does not otherwise fill, with Unit::X as the mark. "to top right"
                    // stores 1 and -1 beside an angle of 45 degrees.
                    if (dx != 0 && dy != 0) { d.radius_x = {dx, Unit::X}; d.radius_y = {dy, Unit::X}; }
                } else return false;
            }
        } else if (base == "radial-gradient") {
            d.kind = DecoratorOp::RadialGradient;
            if (!head_is_stop) {
                first_stop = 1;
                size_t i = 0;
                Vector<NumericValue> sizes;
                // Shape words and sizes may be mixed up to "at". "ellipse" and "farthest-corner"
                // are accepted without changing anything.
                while (i < head.size() && head[i] != "at") {
                    NumericValue n;
                    if (head[i] == "circle") d.circle = true;
                    else if (head[i] == "ellipse" || head[i] == "farthest-corner") {}
                    else if (ParseLength(head[i], n, true)) sizes.push_back(n);
                    else return false;
                    ++i;
                }
                // One size means a circle even without the word, and two sizes give the horizontal
                // and vertical radii.
                if (sizes.size() == 1) { d.radius_x = d.radius_y = sizes[0]; d.circle = true; }
                else if (sizes.size() == 2) { d.radius_x = sizes[0]; d.radius_y = sizes[1]; }
                else if (sizes.size() > 2) return false;
                // i stops at "at" when the word is present, so the position starts one word later;
                // otherwise the loop ran to the end and pos_x and pos_y stay as they were.
                if (i < head.size() && !ParsePosition(head, i + 1, d.pos_x, d.pos_y)) return false;
            }
        } else if (base == "conic-gradient") {
            d.kind = DecoratorOp::ConicGradient;
            d.angle = 0;
            if (!head_is_stop) {
                first_stop = 1;
                size_t i = 0;
                // "from" needs an angle right behind it. Both words are skipped, and if more
                // follow, the next must be "at": "from 45deg at left" gives the angle and a centre
                // at 0% 50%.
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
        // The gradient kinds share this last step, which refuses fewer than two stops, so
        // "linear-gradient(to right, red)" fails.
        if (!ParseStops(parts, first_stop, d.stops)) return false;
        out.push_back(std::move(d));
    }
    return !out.empty();
}

}  // namespace Detail
}  // namespace Rml
