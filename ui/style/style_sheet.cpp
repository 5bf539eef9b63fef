// Style sheets: rule parsing, at-rules and the rule index.
#include <algorithm>
#include <functional>
#include <cctype>
#include <cstring>

#include "ui/style/style_sheet.hpp"
#include "ui/style/value_parsers.hpp"
#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

namespace {
// Imports left for the sheet being parsed (its nested imports included).
thread_local int g_imports_left = 0;
}  // namespace

// Strips comments, collects the rules and then builds the lookup tables. Depth 0 marks a top-level
// sheet and refills the import allowance; nested calls from Import pass a greater depth and go on
// drawing from the same allowance.
void StyleSheet::Parse(const String& text_in, const String& source, int import_depth) {
    import_depth_ = import_depth;
    if (import_depth == 0) g_imports_left = kMaxImportsPerSheet;
    String text = text_in;
    if (text.size() > kMaxStyleSheetBytes) {
        Log::Message(Log::LT_ERROR, "Style sheet %s is larger than %zu bytes; ignored.", source.c_str(), kMaxStyleSheetBytes);
        return;
    }
    // Strip comments.
    String clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            // An unterminated comment swallows the rest of the sheet.
            if (end == String::npos) break;
            // Newlines inside a comment are kept so that line numbers in later messages still fit
            // the source text.
            for (size_t k = i; k < end + 2; ++k)
                if (text[k] == '\n') clean += '\n';
            i = end + 1;
            continue;
        }
        clean += text[i];
    }
    ParseRules(clean, 1, source, nullptr);
    Index();
}

// Walks the text one statement at a time: i is the start of the next statement and `line` is the
// line of i. The @media branch calls it again on the block's body, and since next_order_ is
// shared, rules inside and outside the block keep their source order.
void StyleSheet::ParseRules(const String& clean, int first_line, const String& source,
                            const std::shared_ptr<const MediaQuery>& media) {
    size_t i = 0;
    int line = first_line;
    auto count_lines = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < clean.size(); ++k)
            if (clean[k] == '\n') ++line;
    };
    while (i < clean.size()) {
        // The first of these characters decides the statement: '{' opens a block, while ';' or '}'
        // ends something without one, which is an @import or gets skipped.
        const size_t open = clean.find_first_of("{};", i);
        if (open == String::npos) {
            if (!Trim(clean.substr(i)).empty())
                Log::ParseError(source, line, "Unexpected end of style sheet; trailing text ignored.");
            break;
        }
        const String prelude = Trim(clean.substr(i, open - i));
        if (clean[open] != '{') {
            if (prelude.size() > 7 && prelude.compare(0, 7, "@import") == 0 && clean[open] == ';') {
                Import(prelude, line, source, media);
                // Lines must be counted before i moves, as the count runs from the old i. The same
                // holds wherever i is advanced below.
                count_lines(i, open + 1);
                i = open + 1;
                continue;
            }
            if (!prelude.empty()) Log::ParseError(source, line, "Unexpected '%c' after '%s'; skipped.", clean[open], prelude.c_str());
            count_lines(i, open + 1);
            i = open + 1;
            continue;
        }
        // Find the matching close brace (nested blocks for at-rules).
        int depth = 0;
        // The scan starts on the opening brace itself, which brings depth to 1, so it stops at the
        // brace that returns depth to 0. If there is none, close ends up at clean.size().
        size_t close = open;
        for (; close < clean.size(); ++close) {
            if (clean[close] == '{') ++depth;
            else if (clean[close] == '}' && --depth == 0) break;
        }
        const int rule_line = line + int(std::count(clean.begin() + long(i), clean.begin() + long(open), '\n'));
        if (close >= clean.size()) {
            Log::ParseError(source, rule_line, "Unclosed block after '%s'; rest of the style sheet ignored.", prelude.c_str());
            break;
        }
        const String body = clean.substr(open + 1, close - open - 1);
        count_lines(i, close + 1);
        i = close + 1;
        // A rule carries a single media query, so @media is not taken inside another @media block;
        // there it falls through to the unsupported at-rule warning below.
        if (!media && prelude.size() > 6 && prelude.compare(0, 6, "@media") == 0 && std::isspace(static_cast<unsigned char>(prelude[6]))) {
            auto query = std::make_shared<MediaQuery>();
            if (!ParseMediaQuery(ToLower(prelude.substr(7)), *query)) {
                Log::Message(Log::LT_WARNING, "%s:%d: media query '%s' is not supported; its block is skipped.",
                             source.c_str(), rule_line, prelude.c_str());
                continue;
            }
            ParseRules(body, rule_line, source, query);
            continue;
        }
        if (prelude.size() > 12 && prelude.compare(0, 12, "@spritesheet") == 0 &&
            std::isspace(static_cast<unsigned char>(prelude[12]))) {
            ParseSpriteSheet(body, rule_line, source);
            continue;
        }
        if (prelude.size() > 10 && prelude.compare(0, 10, "@keyframes") == 0 && std::isspace(static_cast<unsigned char>(prelude[10]))) {
            ParseKeyframes(Trim(prelude.substr(11)), body, rule_line, source);
            continue;
        }
        if (prelude.size() > 10 && prelude.compare(0, 10, "@decorator") == 0 && std::isspace(static_cast<unsigned char>(prelude[10]))) {
            ParseDecoratorRule(Trim(prelude.substr(11)), body, rule_line, source);
            continue;
        }
        if (prelude == "@font-face") {
            ParseFontFace(body, rule_line, source);
            continue;
        }
        if (!prelude.empty() && prelude[0] == '@') {
            // Not an error in the sheet: this toolkit does not support the rule.
            Log::Message(Log::LT_WARNING, "%s:%d: at-rule '%s' is not supported; its block is skipped.", source.c_str(),
                         rule_line, prelude.c_str());
            continue;
        }
        Vector<Selector> selectors;
        if (!ParseSelectorList(prelude, selectors)) {
            Log::ParseError(source, rule_line, "Invalid selector '%s'; rule skipped.", prelude.c_str());
            continue;
        }
        // The whole selector list has to fit under the limit; a list that would pass it is not
        // added in part.
        if (rules_.size() + selectors.size() > kMaxRules) {
            Log::ParseError(source, rule_line, "More than %zu rules; the rest of the style sheet is ignored.", kMaxRules);
            break;
        }
        // All selectors of the list share this one declaration list, so for "a, b { ... }" a later
        // change made through one rule would show in the other.
        auto decls = std::make_shared<DeclarationList>();
        ParseDeclarationBlock(body, source, *decls, rule_line, source);
        for (auto& sel : selectors) {
            StyleRule r;
            r.selector = std::move(sel);
            r.declarations = decls;
            r.order = next_order_++;
            r.media = media;
            rules_.push_back(std::move(r));
        }
    }
}

// Commas separate alternatives, and the features inside one are joined by "and". Anything
// unsupported fails the whole query, even if another alternative was fine. The keywords are
// compared in lower case, so callers pass lowercased text.
bool ParseMediaQuery(const String& text, MediaQuery& out) {
    for (const String& alt_text : Split(text, ',')) {
        Vector<MediaQuery::Feature> features;
        const Vector<String> words = Split(Trim(alt_text), ' ');
        bool expect_feature = false;
        // [all | screen] [and (feature)]... or (feature) [and (feature)]...
        String rest;
        for (const String& w : words) rest += (rest.empty() ? "" : " ") + w;
        size_t i = 0;
        auto skip_spaces = [&] { while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i; };
        skip_spaces();
        // With a leading "screen" or "all", "and" must come before a feature; without one, the
        // text must open with a feature directly. In "screen and (min-width: 600px)", i goes to 6,
        // past "and" to 10, then to the '(' at 11, and a MinWidth feature of 600 is stored.
        if (rest.compare(i, 6, "screen") == 0) i += 6;
        else if (rest.compare(i, 3, "all") == 0) i += 3;
        else expect_feature = true;
        for (;;) {
            skip_spaces();
            if (i >= rest.size()) break;
            if (!expect_feature) {
                if (rest.compare(i, 3, "and") != 0) return false;
                i += 3;
                skip_spaces();
            }
            expect_feature = false;
            if (i >= rest.size() || rest[i] != '(') return false;
            const size_t close = rest.find(')', i);
            if (close == String::npos) return false;
            const String inner = rest.substr(i + 1, close - i - 1);
            i = close + 1;
            const size_t colon = inner.find(':');
            if (colon == String::npos) return false;
            const String name = Trim(inner.substr(0, colon)), value = Trim(inner.substr(colon + 1));
            MediaQuery::Feature f{MediaQuery::Feature::Width};
            if (name == "orientation") {
                if (value == "landscape") f.kind = MediaQuery::Feature::Landscape;
                else if (value == "portrait") f.kind = MediaQuery::Feature::Portrait;
                else return false;
                features.push_back(f);
                continue;
            }
            static const struct { const char* name; MediaQuery::Feature::Kind kind; } kNames[] = {
                {"min-width", MediaQuery::Feature::MinWidth},   {"max-width", MediaQuery::Feature::MaxWidth},
                {"width", MediaQuery::Feature::Width},          {"min-height", MediaQuery::Feature::MinHeight},
                {"max-height", MediaQuery::Feature::MaxHeight}, {"height", MediaQuery::Feature::Height}};
            const auto* k = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return name == n.name; });
            if (k == std::end(kNames)) return false;
            f.kind = k->kind;
            NumericValue n;
            if (!ParseNumeric(value, n)) return false;
            // Lengths must be in px or dp, apart from a plain 0, which needs no unit. A dp length
            // is stored unscaled, because the ratio is not known until Matches runs.
            if (n.unit == Unit::DP) f.dp = true;
            else if (n.unit != Unit::PX && !(n.unit == Unit::NUMBER && n.number == 0)) return false;
            f.px = n.number;
            features.push_back(f);
        }
        // Still true here only if the alternative was blank, which makes the query invalid.
        if (expect_feature) return false;
        out.alternatives.push_back(std::move(features));
    }
    return !out.alternatives.empty();
}

// True if at least one alternative has all its features met. An alternative without features, such
// as plain "screen", matches any viewport.
bool MediaQuery::Matches(Vector2f viewport, float dp_ratio) const {
    for (const auto& alt : alternatives) {
        bool all = true;
        for (const Feature& f : alt) {
            // For example, 600dp at a ratio of 1.5 compares as 900 pixels.
            const float v = f.dp ? f.px * dp_ratio : f.px;
            switch (f.kind) {
                case Feature::MinWidth: all = viewport.x >= v; break;
                case Feature::MaxWidth: all = viewport.x <= v; break;
                case Feature::Width: all = viewport.x == v; break;
                case Feature::MinHeight: all = viewport.y >= v; break;
                case Feature::MaxHeight: all = viewport.y <= v; break;
                case Feature::Height: all = viewport.y == v; break;
                // A square viewport counts as landscape, so exactly one of the two orientations
                // holds.
                case Feature::Landscape: all = viewport.x >= viewport.y; break;
                case Feature::Portrait: all = viewport.y > viewport.x; break;
            }
            if (!all) break;
        }
        if (all) return true;
    }
    return false;
}

// @decorator name : type { property: value; ... }: the type's properties written as its function.
void StyleSheet::ParseDecoratorRule(const String& prelude, const String& body, int line, const String& source) {
    // Without a colon, substr(0, npos) takes the whole prelude as the name and the type stays
    // empty, which ends in the "not supported" warning.
    const size_t colon = prelude.find(':');
    const String name = Trim(prelude.substr(0, colon));
    const String type = colon == String::npos ? String() : ToLower(Trim(prelude.substr(colon + 1)));
    std::unordered_map<String, String> props;
    for (const String& decl : Split(body, ';')) {
        const size_t c = decl.find(':');
        // Keys are lowercased, and the last of several equal ones wins.
        if (c != String::npos) props[ToLower(Trim(decl.substr(0, c)))] = Trim(decl.substr(c + 1));
    }
    // Removes what it returns, so whatever is left in props at the end is a property the type does
    // not know, and is reported as such.
    auto take = [&](const char* key, const char* fallback) {
        auto it = props.find(key);
        if (it == props.end()) return String(fallback);
        String v = it->second;
        props.erase(it);
        return v;
    };
    String function;
    if (type == "image") {
        // Builds the text that ParseDecorators reads: image-src "a.png" with fit "cover" becomes
        // "image(a.png cover)". Properties that are absent or empty add nothing.
        function = "image(" + take("image-src", "");
        for (const char* key : {"orientation", "fit", "align-x", "align-y"})
            if (const String v = take(key, ""); !v.empty()) function += " " + v;
        function += ")";
    } else if (type == "tiled-horizontal" || type == "tiled-vertical" || type == "tiled-box") {
        static const char* const kHorizontal[] = {"left-image", "center-image", "right-image"};
        static const char* const kVertical[] = {"top-image", "center-image", "bottom-image"};
        static const char* const kBox[] = {"top-left-image", "top-image", "top-right-image", "left-image", "center-image",
                                           "right-image", "bottom-left-image", "bottom-image", "bottom-right-image"};
        const char* const* keys = type == "tiled-box" ? kBox : type == "tiled-horizontal" ? kHorizontal : kVertical;
        const size_t count = type == "tiled-box" ? 9 : 3;
        function = type + "(";
        // The images are told apart by position, so a missing one is written as "none" to hold its
        // place. With just a center-image, tiled-horizontal becomes "tiled-horizontal(none, c.png,
        // none)".
        for (size_t k = 0; k < count; ++k) function += (k ? ", " : "") + take(keys[k], "none");
        function += ")";
    } else if (type == "ninepatch") {
        function = "ninepatch(" + take("outer", "") + ", " + take("inner", "");
        if (const String edges = take("edges", ""); !edges.empty()) function += ", " + edges;
        function += ")";
    } else {
        Log::Message(Log::LT_WARNING, "%s:%d: @decorator '%s' of type '%s' is not supported; skipped.", source.c_str(), line, name.c_str(),
                     type.c_str());
        return;
    }
    auto ops = std::make_shared<Vector<DecoratorOp>>();
    // The function must yield exactly one decorator that is not itself of kind Named. The size is
    // tested before front(), which is undefined on an empty vector.
    if (name.empty() || !ParseDecorators(function, source, *ops) || ops->size() != 1 || ops->front().kind == DecoratorOp::Named) {
        Log::ParseError(source, line, "Invalid @decorator '%s' (%s); skipped.", prelude.c_str(), function.c_str());
        return;
    }
    // Unknown properties are reported but do not stop the decorator from being stored.
    for (const auto& [key, value] : props)
        Log::ParseError(source, line, "@decorator '%s': unknown property '%s'; ignored.", name.c_str(), key.c_str());
    if (decorators_.size() < kMaxRules) decorators_[name] = ops;
}

// @spritesheet name { src: image; [resolution: Nx;] sprite-name: x y width height; ... }
void StyleSheet::ParseSpriteSheet(const String& body, int line, const String& source) {
    String src;
    float resolution = 1;
    // Sprites are set aside until the whole body is read, since 'src' and 'resolution' may come
    // after them and apply to all of them.
    Vector<std::pair<String, String>> entries;
    for (const String& decl : Split(body, ';')) {
        const String d = Trim(decl);
        if (d.empty()) continue;
        const size_t colon = d.find(':');
        if (colon == String::npos) {
            Log::ParseError(source, line, "Invalid sprite sheet entry '%s'; skipped.", d.c_str());
            continue;
        }
        const String name = Trim(d.substr(0, colon)), value = Trim(d.substr(colon + 1));
        if (name == "src") {
            src = value;
            if (src.size() >= 2 && (src[0] == '"' || src[0] == '\'')) src = src.substr(1, src.size() - 2);
        } else if (name == "resolution") {
            NumericValue n;
            if (ParseNumeric(value, n) && n.unit == Unit::X && n.number > 0) resolution = n.number;
            else Log::ParseError(source, line, "Invalid sprite sheet resolution '%s'; 1x used.", value.c_str());
        } else {
            entries.emplace_back(name, value);
        }
    }
    if (src.empty()) {
        Log::ParseError(source, line, "Sprite sheet without 'src'; skipped.");
        return;
    }
    const String path = JoinPath(source, src);
    for (const auto& [name, value] : entries) {
        const Vector<String> parts = Split(value, ' ');
        float v[4];
        bool ok = parts.size() == 4;
        for (size_t k = 0; ok && k < 4; ++k) {
            NumericValue n;
            // Position values must not be negative, but a size may be, as the sign asks for
            // mirroring. Units other than px are refused; plain numbers are accepted.
            ok = ParseNumeric(parts[k], n) && (n.unit == Unit::PX || n.unit == Unit::NUMBER) && (k >= 2 || n.number >= 0);
            v[k] = ok ? n.number : 0;
        }
        // A negative width (height) mirrors the rectangle that ends at x (y).
        Sprite sprite{path, {v[0], v[1]}, {v[2], v[3]}, resolution};
        // For "60 10 -20 30", x becomes 40, the width 20 and flip_x is set: the sprite covers 40
        // to 60, mirrored.
        if (v[2] < 0) sprite.position.x += v[2], sprite.size.x = -v[2], sprite.flip_x = true;
        if (v[3] < 0) sprite.position.y += v[3], sprite.size.y = -v[3], sprite.flip_y = true;
        if (sprites_.size() >= kMaxRules) break;
        // Checked after mirroring, so that "10 0 -20 5", which would start at x = -10, is refused
        // as well.
        if (!ok || sprite.size.x <= 0 || sprite.size.y <= 0 || sprite.position.x < 0 || sprite.position.y < 0) {
            Log::ParseError(source, line, "Invalid sprite '%s: %s'; skipped.", name.c_str(), value.c_str());
            sprite = Sprite{};
            // The refused entry is still stored under its name, replacing an earlier sprite of
            // that name.
            sprite.refused = true;
        }
        sprites_[name] = sprite;
    }
}

namespace {

// The path of `"x"`, `'x'`, `url(x)` or `url("x")`; empty when the text is none of these.
String UrlOf(const String& text_in) {
    String t = Trim(text_in);
    // The size test asks for at least one character between the parentheses. For "url(x)" the size
    // is 6, so one character is taken from position 4.
    if (t.size() > 5 && ToLower(t.substr(0, 4)) == "url(" && t.back() == ')') t = Trim(t.substr(4, t.size() - 5));
    if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
    // Quotes, parentheses or spaces that remain make the path invalid, and callers treat the empty
    // result as an error.
    return t.find_first_of("\"'() ") == String::npos ? t : String();
}

}  // namespace

// @import "file.rcss" | url(file.rcss) [media query];  The imported rules take their place here.
void StyleSheet::Import(const String& prelude, int line, const String& source, const std::shared_ptr<const MediaQuery>& media) {
    String rest = Trim(prelude.substr(7));
    // `end` is the position just past the url, or 0 if no complete one was found; the text after
    // it is the media condition. For "url(a.rcss) screen", end is 11 and the condition is
    // "screen".
    size_t end = rest.find(')') != String::npos && ToLower(rest.substr(0, 4)) == "url(" ? rest.find(')') + 1 : 0;
    if (end == 0 && !rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        const size_t q = rest.find(rest[0], 1);
        end = q == String::npos ? 0 : q + 1;
    }
    const String url = end ? UrlOf(rest.substr(0, end)) : String();
    if (url.empty()) {
        Log::ParseError(source, line, "Invalid '%s'; skipped.", prelude.c_str());
        return;
    }
    std::shared_ptr<const MediaQuery> query = media;
    if (const String cond = Trim(rest.substr(end)); !cond.empty()) {
        auto q = std::make_shared<MediaQuery>();
        // An import inside an @media block takes over that block's query. It cannot add a
        // condition of its own, since a rule has room for a single query.
        if (media || !ParseMediaQuery(ToLower(cond), *q)) {
            Log::Message(Log::LT_WARNING, "%s:%d: media query '%s' of an import is not supported; the import is skipped.",
                         source.c_str(), line, cond.c_str());
            return;
        }
        query = q;
    }
    if (g_imports_left <= 0) {
        Log::ParseError(source, line, "More than %d imports for one style sheet; '%s' skipped.", kMaxImportsPerSheet, url.c_str());
        return;
    }
    // Taken before the depth check and the load, so imports that fail count as well. Together with
    // the depth limit this ends sheets that import themselves.
    --g_imports_left;
    if (import_depth_ >= kMaxImportDepth) {
        Log::ParseError(source, line, "Imports nested deeper than %d levels; '%s' skipped.", kMaxImportDepth, url.c_str());
        return;
    }
    const String path = JoinPath(source, url);
    String css;
    bool too_large = false;
    if (!LoadFileText(path, css, kMaxStyleSheetBytes, &too_large)) {
        Log::ParseError(source, line, too_large ? "Imported style sheet '%s' is too large; skipped." : "Imported style sheet '%s' could not be read; skipped.",
                        path.c_str());
        return;
    }
    StyleSheet imported;
    // Parsed into a sheet of its own with a greater depth, so the import allowance is not
    // refilled; the results are then merged in below.
    imported.Parse(css, path, import_depth_ + 1);
    // Imported names replace those defined so far, and definitions after the @import replace the
    // imported ones in turn. The same goes for keyframes and decorators.
    for (const auto& [name, sprite] : imported.sprites_) sprites_[name] = sprite;
    for (const auto& [name, frames] : imported.keyframes_) keyframes_[name] = frames;
    for (const auto& [name, ops] : imported.decorators_) decorators_[name] = ops;
    // This sheet adds its own hold while `imported` is still alive; the latter's holds go when it
    // leaves scope.
    for (const FontFaceHold& h : imported.font_faces_) HoldFontFace(h.Face());
    for (const StyleRule& r : imported.rules_) {
        if (rules_.size() >= kMaxRules) {
            Log::ParseError(source, line, "More than %zu rules; the rest of '%s' is ignored.", kMaxRules, path.c_str());
            break;
        }
        StyleRule copy = r;
        // The number given inside the imported sheet means nothing here. A new one places the rule
        // after those before the @import and ahead of those after it. The lookup tables are not
        // touched, because the enclosing Parse builds them when it ends.
        copy.order = next_order_++;
        if (!copy.media) copy.media = query;
        rules_.push_back(std::move(copy));
    }
}

// @keyframes name { from { ... } 50% { ... } to { ... } }
void StyleSheet::ParseKeyframes(const String& name, const String& body, int line, const String& source) {
    if (name.empty() || name.find_first_of(" {};") != String::npos) {
        Log::ParseError(source, line, "Invalid @keyframes name '%s'; skipped.", name.c_str());
        return;
    }
    auto frames = std::make_shared<Keyframes>();
    size_t i = 0;
    while (i < body.size()) {
        const size_t open = body.find('{', i);
        if (open == String::npos) break;
        // Keyframe blocks do not nest, so the next '}' closes the block.
        const size_t close = body.find('}', open);
        if (close == String::npos) break;
        const String selectors = Trim(body.substr(i, open - i));
        DeclarationList decls;
        ParseDeclarationBlock(body.substr(open + 1, close - open - 1), source, decls, line, source);
        // Each offset in the list gets its own frame with a copy of the declarations: "0%, 50%"
        // adds frames at 0 and 0.5.
        for (const String& sel : Split(selectors, ',')) {
            const String s = ToLower(Trim(sel));
            // -1 marks a selector that is neither "from", "to" nor a percentage from 0 to 100.
            // Such a one is skipped without losing the others in its list.
            float at = -1;
            if (s == "from") at = 0;
            else if (s == "to") at = 1;
            else if (NumericValue n; ParseNumeric(s, n) && n.unit == Unit::PERCENT && n.number >= 0 && n.number <= 100) at = n.number / 100.f;
            if (at < 0) {
                Log::ParseError(source, line, "Invalid keyframe '%s' in @keyframes %s; skipped.", s.c_str(), name.c_str());
                continue;
            }
            if (frames->size() >= 256) break;
            frames->push_back({at, decls});
        }
        i = close + 1;
    }
    // Blocks may be written in any order but are stored by rising offset. The stable sort keeps
    // frames with equal offsets in source order.
    std::stable_sort(frames->begin(), frames->end(), [](const Keyframe& a, const Keyframe& b) { return a.at < b.at; });
    if (frames->empty()) {
        Log::ParseError(source, line, "@keyframes %s has no keyframes; skipped.", name.c_str());
        return;
    }
    // Stored under the lowercased name, so names differing only in case are the same animation and
    // the later one replaces the earlier.
    keyframes_[ToLower(name)] = frames;
}

// @font-face { font-family: name; src: url(file); [font-weight: w;] [font-style: s;] }
void StyleSheet::ParseFontFace(const String& body, int line, const String& source) {
    String family, src;
    int weight = 0;
    for (const String& decl : Split(body, ';')) {
        const size_t colon = decl.find(':');
        if (colon == String::npos) continue;
        const String name = ToLower(Trim(decl.substr(0, colon))), value = Trim(decl.substr(colon + 1));
        if (name == "font-family") {
            family = value;
            if (family.size() >= 2 && (family[0] == '"' || family[0] == '\'') && family.back() == family[0])
                family = family.substr(1, family.size() - 2);
        } else if (name == "src") {
            // The first url() of a list of sources.
            src = UrlOf(value.substr(0, value.find(')') == String::npos ? value.size() : value.find(')') + 1));
        } else if (name == "font-weight") {
            const String v = ToLower(value);
            // atoi gives 0 for text that is not a number, so unknown words and values outside 1 to
            // 1000 all end up as 0, the same as no weight at all.
            weight = v == "bold" ? 700 : v == "normal" ? 400 : std::atoi(v.c_str());
            if (weight < 1 || weight > 1000) weight = 0;
        }
    }
    if (src.empty()) {
        Log::ParseError(source, line, "@font-face without a 'src' url; skipped.");
        return;
    }
    const String path = JoinPath(source, src);
    const int face = LoadFontFile(path, family, weight);
    // A negative result means the load failed. Otherwise the sheet holds the face.
    if (face < 0) Log::ParseError(source, line, "@font-face '%s' could not be loaded.", path.c_str());
    else HoldFontFace(face);
}

void StyleSheet::HoldFontFace(int face) {
    // A face is held once per sheet, even when several @font-face rules or merged sheets lead to
    // the same one.
    for (const FontFaceHold& h : font_faces_)
        if (h.Face() == face) return;
    font_faces_.emplace_back(face);
}

// Adds another sheet after this one: its names replace equal ones here, and its rules are
// renumbered to follow the present ones, so they come later among rules of equal specificity. The
// tables have to be rebuilt afterwards because they hold positions in rules_.
void StyleSheet::Append(const StyleSheet& other) {
    for (const auto& [name, sprite] : other.sprites_) sprites_[name] = sprite;
    for (const auto& [name, frames] : other.keyframes_) keyframes_[name] = frames;
    for (const auto& [name, ops] : other.decorators_) decorators_[name] = ops;
    for (const FontFaceHold& h : other.font_faces_) HoldFontFace(h.Face());
    for (const StyleRule& r : other.rules_) {
        if (rules_.size() >= kMaxRules) {
            Log::Message(Log::LT_ERROR, "A document's style sheets hold more than %zu rules; the rest are ignored.", kMaxRules);
            break;
        }
        StyleRule copy = r;
        copy.order = next_order_++;
        rules_.push_back(std::move(copy));
    }
    Index();
}

// Rebuilds from scratch all that is derived from rules_, so it must run after rules are added and
// before CollectMatching. Besides the lookup tables it notes which ids, classes, attributes and
// pseudo-classes the selectors mention, and how far sibling combinators reach.
void StyleSheet::Index() {
    by_id_.clear();
    by_class_.clear();
    by_tag_.clear();
    universal_.clear();
    sibling_reach_ = 0;
    uses_structural_ = false;
    pseudo_reach_.clear();
    named_ids_.clear();
    named_classes_.clear();
    // These three are read without appearing in an attribute selector: HasPseudo looks at checked
    // and disabled, and CollectMatching looks at the type of an input.
    named_attributes_ = {"type", "checked", "disabled"};
    for (size_t k = 0; k < rules_.size(); ++k) {
        const Selector& sel = rules_[k].selector;
        int chain = 0;
        for (char c : sel.combinators) {
            // -1 stands for no bound and sticks once set, as the line after next leaves negative
            // values alone. Otherwise this is the longest run of '+': "a + b + c d + e" counts 1,
            // 2, 0, 1 and gives 2.
            if (c == '~') sibling_reach_ = -1;
            chain = c == '+' ? chain + 1 : 0;
            if (sibling_reach_ >= 0) sibling_reach_ = std::max(sibling_reach_, chain);
        }
        for (size_t i = 0; i < sel.parts.size(); ++i) {
            // Named in the rightmost part, a pseudo-class restyles its element; further left, the
            // elements after or below it.
            const int reach = i + 1 == sel.parts.size() ? 1 : 2;
            const auto note = [&](const String& name) {
                int& r = pseudo_reach_[name];
                r = std::max(r, reach);
            };
            // A std::function because it calls itself for the selector inside :not, whose names
            // matter just as much: adding a class can also end a match.
            const std::function<void(const SimpleSelector&)> walk = [&](const SimpleSelector& part) {
                if (!part.id.empty()) named_ids_.insert(part.id);
                named_classes_.insert(part.classes.begin(), part.classes.end());
                for (const AttributeSelector& a : part.attributes) named_attributes_.insert(a.name);
                for (const auto& p : part.pseudos) {
                    if (p.kind == PseudoSelector::Named) note(p.name);
                    else if (p.kind != PseudoSelector::Not) uses_structural_ = true;
                    else if (p.negated) walk(*p.negated);
                }
            };
            walk(sel.parts[i]);
        }
        // Each rule is filed once, under the most telling test of its rightmost part, as the
        // element itself must pass that part. "ul li.item.active" goes under the class "item". A
        // part with no id, class or tag, such as "[href]", lands in the list tried for every
        // element.
        const SimpleSelector& last = sel.parts.back();
        if (!last.id.empty()) by_id_[last.id].push_back(int(k));
        else if (!last.classes.empty()) by_class_[last.classes[0]].push_back(int(k));
        else if (!last.tag.empty()) by_tag_[last.tag].push_back(int(k));
        else universal_.push_back(int(k));
    }
}

// Gathers candidates from the tables by the element's id, classes and tag, tests them in full with
// MatchSelector and sorts the hits. The results point at entries of this sheet's rules_, so they
// must not outlive it.
void StyleSheet::CollectMatching(const Element* element, Vector<const StyleRule*>& out, MatchCost* cost) const {
    const ElementState& st = S(element);
    // @media rules follow the viewport of the element's context.
    Context* ctx = st.context ? st.context : (st.document ? S(st.document).context : nullptr);
    const Vector2i dims = ctx ? ctx->GetDimensions() : Vector2i();
    const float dp_ratio = ctx ? ctx->GetDensityIndependentPixelRatio() : 1.f;
    MatchCost local;
    MatchCost& spend = cost ? *cost : local;
    auto test = [&](const Vector<int>& list) {
        for (int k : list) {
            // Past the steps the caller allows, the remaining rules are not tested.
            if (spend.steps >= spend.limit) return;
            const StyleRule& rule = rules_[size_t(k)];
            if (rule.media && !rule.media->Matches(Vector2f(float(dims.x), float(dims.y)), dp_ratio)) {
                // A rule ruled out by its media query still costs a step, so that long lists of
                // them count towards the limit too.
                ++spend.steps;
                continue;
            }
            if (MatchSelector(rule.selector, element, &spend)) out.push_back(&rule);
        }
    };
    if (!st.id.empty())
        if (auto it = by_id_.find(st.id); it != by_id_.end()) test(it->second);
    for (const String& c : st.classes)
        if (auto it = by_class_.find(c); it != by_class_.end()) test(it->second);
    if (st.tag == "input") {  // its type acts as a class
        auto type = st.attributes.find("type");
        // An input without a type attribute is looked up as "text". If the element also carries
        // that class by name, the list was already tested above and is skipped here.
        const String c = type == st.attributes.end() ? String("text") : type->second.Get<String>();
        if (std::find(st.classes.begin(), st.classes.end(), c) == st.classes.end())
            if (auto it = by_class_.find(c); it != by_class_.end()) test(it->second);
    }
    if (auto it = by_tag_.find(st.tag); it != by_tag_.end()) test(it->second);
    test(universal_);
    // Rising order of weight, then of source position, so a rule that should override another
    // comes after it: ".a" with 256 comes before "#x" with 65536.
    std::sort(out.begin(), out.end(), [](const StyleRule* a, const StyleRule* b) {
        if (a->selector.specificity != b->selector.specificity) return a->selector.specificity < b->selector.specificity;
        return a->order < b->order;
    });
    // A class listed twice on the element would bring in its rules twice. Each rule has its own
    // order number, so after sorting the duplicates are neighbours, which std::unique needs.
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace Detail
}  // namespace Rml
