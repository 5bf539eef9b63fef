// Text runs: words of text nodes with their widths, line metrics and image sizes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {

// Looks up the font for the element's current style and stores it in the element, where
// LineMetrics and the painter pick it up. The result can be null; callers then fall back on
// estimates from the font size.
FontInstance* FontOf(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    st.font = FontEngine::Get().GetInstance(cs.font_family, cs.font_weight, cs.font_style == FontStyle::Italic, cs.font_size);
    return st.font;
}

// Natural size of an <img> element: its width and height attributes, else the image's size.
bool ImageSize(Element* e, Vector2f& size) {
    ElementState& st = S(e);
    // False tells the caller that the element is no image and leaves size untouched.
    if (st.is_text || st.tag != "img") return false;
    Vector2i dims;
    auto src = st.attributes.find("src");
    if (src != st.attributes.end() && Renderer()) {
        const String base = st.document ? S(st.document).source_url : String();
        GetImageTexture(JoinPath(base, src->second.Get<String>()), st.document, dims);
    }
    size = {float(dims.x), float(dims.y)};
    auto w = st.attributes.find("width"), h = st.attributes.find("height");
    // Yields -1 for a missing, unreadable or non-finite attribute; the tests below treat any
    // negative value as not given.
    auto attr = [&](auto it) {
        const float v = it != st.attributes.end() ? it->second.template Get<float>(-1.f) : -1.f;
        return std::isfinite(v) ? std::min(v, kMaxNumber) : -1.f;
    };
    // With both attributes given, they decide alone. With one, the other side follows the image's
    // proportions: a 200 by 100 image with a width of 50 becomes 50 by 25. An image of zero size
    // has no proportions, so the other side stays 0 instead of dividing by zero.
    const float aw = attr(w), ah = attr(h);
    if (aw >= 0 && ah >= 0) size = {aw, ah};
    else if (aw >= 0) size = {aw, size.x > 0 ? size.y * aw / size.x : 0};
    else if (ah >= 0) size = {size.y > 0 ? size.x * ah / size.y : 0, ah};
    return true;
}

// Uses the font stored in the element and looks it up only when there is none. Without any font, a
// size of 10 gives an ascent of 8, a descent of 2 and a normal line height of 12.
Metrics LineMetrics(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    FontInstance* f = st.font ? st.font : FontOf(e);
    Metrics m;
    if (f) { m.ascent = f->Ascent(); m.descent = f->Descent(); }
    else { m.ascent = cs.font_size * 0.8f; m.descent = cs.font_size * 0.2f; }
    if (cs.line_height_normal) m.line_height = f ? f->LineHeight() : cs.font_size * 1.2f;
    else m.line_height = cs.line_height;
    return m;
}

// Works byte by byte; the casts matter because the character functions are undefined for negative
// char values. Capitalize changes a letter only right after white space or at the start, so "3rd
// item" becomes "3rd Item".
static String Transform(const String& s, TextTransform t, bool& at_word_start) {
    if (t == TextTransform::None) return s;
    String out = s;
    for (char& c : out) {
        const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        if (t == TextTransform::Uppercase) c = char(std::toupper(static_cast<unsigned char>(c)));
        else if (t == TextTransform::Lowercase) c = char(std::tolower(static_cast<unsigned char>(c)));
        else if (t == TextTransform::Capitalize && letter && at_word_start) c = char(std::toupper(static_cast<unsigned char>(c)));
        at_word_start = std::isspace(static_cast<unsigned char>(c)) != 0;
    }
    return out;
}


// Splits a text node into words with widths.
const Vector<TextRun>& PrepareRuns(Element* text) {
    ElementState& st = S(text);
    FontInstance* font = FontOf(text);
    const ComputedStyle& cs = st.style;
    // The split is reused as long as the font is the same and no layout is due. An empty result
    // isn't treated as cached, so such a node is split again.
    if (st.text_runs_key == font && !st.layout_dirty && !st.text_runs.empty()) return st.text_runs;
    st.text_runs.clear();
    st.text_runs_key = font;
    const WhiteSpace ws = cs.white_space;
    bool word_start = true;
    const String src = Transform(st.text, cs.text_transform, word_start);
    const float space_w = font ? font->MeasureString(" ", 0) + cs.letter_spacing : cs.font_size * 0.3f;
    auto measure = [&](const String& w) { return font ? font->MeasureString(w, cs.letter_spacing) : 0.f; };
    size_t i = 0;
    bool pending_space = false;
    while (i < src.size()) {
        const char c = src[i];
        if (c == '\n' && KeepsNewlines(ws)) {
            // A break hangs on the run before it. When the line has no run yet, an empty one is
            // added to carry it: "a\n\nb" gives "a" with a break, an empty run with a break, and
            // "b".
            if (st.text_runs.empty() || st.text_runs.back().forced_break) st.text_runs.push_back(TextRun{});
            st.text_runs.back().forced_break = true;
            pending_space = false;
            ++i;
            continue;
        }
        if (IsSpace(c)) {
            // Collapsing modes assign the space after a run, so several spaces count once, while
            // PreWrap adds one for each character. Collapsed space at the start of a line is
            // remembered for the next word's leading_space. In the remaining modes the space falls
            // through and becomes part of the word.
            if (CollapsesSpaces(ws) || ws == WhiteSpace::PreWrap) {
                if (ws == WhiteSpace::PreWrap) {
                    // Preserved spaces: each one is its own space.
                    if (!st.text_runs.empty() && !st.text_runs.back().forced_break) st.text_runs.back().space += space_w;
                    else { TextRun r; r.space = space_w; r.text = ""; st.text_runs.push_back(r); }
                } else if (!st.text_runs.empty() && !st.text_runs.back().forced_break) {
                    st.text_runs.back().space = space_w;
                } else {
                    pending_space = true;
                }
                ++i;
                continue;
            }
        }
        // A word: up to the next space (or the next newline in pre modes, where spaces are kept).
        size_t j = i;
        if (ws == WhiteSpace::Pre) {
            while (j < src.size() && src[j] != '\n') ++j;
        } else {
            while (j < src.size() && !IsSpace(src[j])) ++j;
        }
        TextRun r;
        r.text = src.substr(i, j - i);
        if (ws == WhiteSpace::Pre) {
            // Done before measuring, so that tabs and carriage returns take the width of a plain
            // space.
            for (char& ch : r.text)
                if (ch == '\t' || ch == '\r') ch = ' ';
        }
        r.width = measure(r.text);
        r.leading_space = pending_space;
        pending_space = false;
        st.text_runs.push_back(std::move(r));
        i = j;
    }
    // Text made only of collapsed spaces still yields one empty run, which tells line layout that
    // there was a space here.
    if (pending_space && st.text_runs.empty()) {
        TextRun r;
        r.leading_space = true;
        st.text_runs.push_back(r);
    }
    return st.text_runs;
}

// Where spaces are kept, only empty text qualifies. In PreLine a newline forces a line break, so
// text holding one can't be dropped even if it is all white space.
bool IsCollapsibleWhitespace(Element* e) {
    const ElementState& st = S(e);
    if (!st.is_text) return false;
    if (!CollapsesSpaces(st.style.white_space)) return st.text.empty();
    for (char c : st.text)
        if (!IsSpace(c)) return false;
    return !(st.style.white_space == WhiteSpace::PreLine && st.text.find('\n') != String::npos);
}

}  // namespace Detail
}  // namespace Rml
