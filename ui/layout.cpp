// Layout: block flow, inline formatting with line breaking, flexbox, positioned elements.
// Every element's border-box origin is stored relative to its parent's origin, so a subtree
// whose inputs did not change keeps its layout and is only moved.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/font.hpp"

namespace Rml {
namespace Detail {

namespace {

// Stands for "no limit": an absent max size, or the main axis of a column flex container whose
// height is not known yet. LayoutFlex tests it with std::isfinite before doing arithmetic on it.
// It also seeds the bounding boxes built with min and max.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Normal flow, flex and intrinsic sizing skip these elements and at most record a static_position
// for them. PlaceOutOfFlow lays them out later, once their containing block has a size.
bool IsOutOfFlow(const ComputedStyle& s) { return s.position == Position::Absolute || s.position == Position::Fixed; }
// Describes how the element sits among its siblings, whereas IsFlex describes how its own children
// are laid out. InlineFlex is therefore flex inside but still takes part in a line of text as one
// box.
bool IsBlockLevel(const ComputedStyle& s) { return s.display == Display::Block || s.display == Display::Flex; }
bool IsFlex(const ComputedStyle& s) { return s.display == Display::Flex || s.display == Display::InlineFlex; }

// Refreshes st.font from the current style. LineMetrics trusts the stored pointer when it is set,
// so this has to run on an element before its lines are measured after a style change. The result
// may be null, and callers fall back to fractions of the font size.
FontInstance* FontOf(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    st.font = FontEngine::Get().GetInstance(cs.font_family, cs.font_weight, cs.font_style == FontStyle::Italic, cs.font_size);
    return st.font;
}

// line_height may differ from ascent plus descent. LayoutInlineRun splits the difference evenly
// above and below the text.
struct Metrics {
    float ascent, descent, line_height;
};

// Natural size of an <img> element: its width and height attributes, else the image's size.
bool ImageSize(Element* e, Vector2f& size) {
    // Returns true for an img element even when it has no src, so Layout treats it as replaced
    // content in that case too.
    ElementState& st = S(e);
    if (st.is_text || st.tag != "img") return false;
    Vector2i dims;
    auto src = st.attributes.find("src");
    if (src != st.attributes.end() && Renderer()) {
        const String base = st.document ? S(st.document).source_url : String();
        GetImageTexture(JoinPath(base, src->second.Get<String>()), dims);
    }
    size = {float(dims.x), float(dims.y)};
    auto w = st.attributes.find("width"), h = st.attributes.find("height");
    auto attr = [&](auto it) {
        // A missing, unreadable or non-finite attribute becomes -1, which the tests below read as
        // "not set". Letting NaN or infinity through would spread into the sizes computed from it.
        const float v = it != st.attributes.end() ? it->second.template Get<float>(-1.f) : -1.f;
        return std::isfinite(v) ? std::min(v, kMaxNumber) : -1.f;
    };
    const float aw = attr(w), ah = attr(h);
    // With both attributes the image's own ratio is ignored. With one, the other side follows the
    // ratio: a 200x100 image with width 50 becomes 50 x (100 * 50 / 200) = 50x25. A zero natural
    // side gives 0 instead of a division by zero.
    if (aw >= 0 && ah >= 0) size = {aw, ah};
    else if (aw >= 0) size = {aw, size.x > 0 ? size.y * aw / size.x : 0};
    else if (ah >= 0) size = {size.y > 0 ? size.x * ah / size.y : 0, ah};
    return true;
}

// Works without a font too: at font size 20 the fallback is ascent 16, descent 4 and a normal line
// height of 24. An explicit line-height replaces only the line height, so the glyph extents stay
// as they are.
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

// These three predicates split white-space into independent traits. PreLine is in all of them: it
// collapses spaces, wraps, and still breaks at newlines.
bool CollapsesSpaces(WhiteSpace w) { return w == WhiteSpace::Normal || w == WhiteSpace::Nowrap || w == WhiteSpace::PreLine; }
bool Wraps(WhiteSpace w) { return w == WhiteSpace::Normal || w == WhiteSpace::PreWrap || w == WhiteSpace::PreLine; }
bool KeepsNewlines(WhiteSpace w) { return w == WhiteSpace::Pre || w == WhiteSpace::PreWrap || w == WhiteSpace::PreLine; }

// Works on single bytes, so in the default C locale the bytes of a multi-byte UTF-8 character pass
// through unchanged. The casts to unsigned char matter because the ctype functions are undefined
// for negative values. at_word_start is read and updated, and only whitespace sets it again, so
// "foo-bar" capitalizes to "Foo-bar".
String Transform(const String& s, TextTransform t, bool& at_word_start) {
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

// ASCII whitespace only. A UTF-8 no-break space does not match, so it stays inside its word and
// offers no place to break.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Splits a text node into words with widths.
const Vector<TextRun>& PrepareRuns(Element* text) {
    // The returned list lives in the node's state, and LayoutInlineRun keeps pointers to its
    // entries. It must not be rebuilt while such a call is still using them.
    ElementState& st = S(text);
    FontInstance* font = FontOf(text);
    const ComputedStyle& cs = st.style;
    // The font instance serves as the cache key, and other changes have to arrive through
    // layout_dirty. An empty list is not taken as a valid result, so a node that yields no runs is
    // scanned again on the next call.
    if (st.text_runs_key == font && !st.layout_dirty && !st.text_runs.empty()) return st.text_runs;
    st.text_runs.clear();
    st.text_runs_key = font;
    const WhiteSpace ws = cs.white_space;
    bool word_start = true;
    const String src = Transform(st.text, cs.text_transform, word_start);
    // Letter spacing is added once for the single space character. Without a font a space is 0.3
    // of the font size, while words measure 0.
    const float space_w = font ? font->MeasureString(" ", 0) + cs.letter_spacing : cs.font_size * 0.3f;
    auto measure = [&](const String& w) { return font ? font->MeasureString(w, cs.letter_spacing) : 0.f; };
    size_t i = 0;
    bool pending_space = false;
    while (i < src.size()) {
        const char c = src[i];
        // A kept newline is a flag on the run it ends. If there is no open run, an empty one is
        // added to carry the flag, so "a\n\nb" gives "a" with a break, an empty run with a break,
        // then "b", and the blank line survives.
        if (c == '\n' && KeepsNewlines(ws)) {
            if (st.text_runs.empty() || st.text_runs.back().forced_break) st.text_runs.push_back(TextRun{});
            st.text_runs.back().forced_break = true;
            pending_space = false;
            ++i;
            continue;
        }
        if (IsSpace(c)) {
            // Pre fails this test and falls through, so its spaces become part of the text run
            // below.
            if (CollapsesSpaces(ws) || ws == WhiteSpace::PreWrap) {
                if (ws == WhiteSpace::PreWrap) {
                    // Preserved spaces: each one is its own space.
                    if (!st.text_runs.empty() && !st.text_runs.back().forced_break) st.text_runs.back().space += space_w;
                    else { TextRun r; r.space = space_w; r.text = ""; st.text_runs.push_back(r); }
                } else if (!st.text_runs.empty() && !st.text_runs.back().forced_break) {
                    // Assigned rather than added, so "a   b" keeps one space after "a". The
                    // PreWrap branch above adds instead, and three spaces there are three times as
                    // wide.
                    st.text_runs.back().space = space_w;
                } else {
                    // No run on this line can carry the space yet. It is remembered and becomes
                    // leading_space on the next word, and LayoutInlineRun then decides whether it
                    // survives next to the preceding inline content.
                    pending_space = true;
                }
                ++i;
                continue;
            }
        }
        // A word: up to the next space (or the next newline in pre modes, where spaces are kept).
        size_t j = i;
        // In Pre a whole source line becomes one run, which leaves no point inside it where the
        // line could wrap.
        if (ws == WhiteSpace::Pre) {
            while (j < src.size() && src[j] != '\n') ++j;
        } else {
            while (j < src.size() && !IsSpace(src[j])) ++j;
        }
        TextRun r;
        r.text = src.substr(i, j - i);
        if (ws == WhiteSpace::Pre) {
            for (char& ch : r.text)
                if (ch == '\t' || ch == '\r') ch = ' ';
        }
        r.width = measure(r.text);
        r.leading_space = pending_space;
        pending_space = false;
        st.text_runs.push_back(std::move(r));
        i = j;
    }
    // A node made only of collapsible spaces still yields one empty run. Without it the gap in
    // "<b>a</b> <b>c</b>" would be lost, because neither neighbour knows about the space.
    if (pending_space && st.text_runs.empty()) {
        TextRun r;
        r.leading_space = true;
        st.text_runs.push_back(r);
    }
    return st.text_runs;
}

// Tells whether a node is text that should not create a box, such as indentation between two
// blocks. An empty string counts in every mode. In PreLine a newline makes the node real content,
// because it must still break the line.
bool IsCollapsibleWhitespace(Element* e) {
    const ElementState& st = S(e);
    if (!st.is_text) return false;
    if (!CollapsesSpaces(st.style.white_space)) return st.text.empty();
    for (char c : st.text)
        if (!IsSpace(c)) return false;
    return !(st.style.white_space == WhiteSpace::PreLine && st.text.find('\n') != String::npos);
}

// Index 0 is top, 1 right, 2 bottom and 3 left, as in the style and the box model. H and V include
// the margins. InnerH and InnerV leave them out and are what a border-box size has to shed to
// become a content size.
struct Edges {
    float margin[4], border[4], padding[4];
    float H() const { return margin[1] + margin[3] + border[1] + border[3] + padding[1] + padding[3]; }
    float V() const { return margin[0] + margin[2] + border[0] + border[2] + padding[0] + padding[2]; }
    float InnerH() const { return border[1] + border[3] + padding[1] + padding[3]; }
    float InnerV() const { return border[0] + border[2] + padding[0] + padding[2]; }
};

Edges ResolveEdges(const ComputedStyle& cs, float cb_width) {
    Edges e;
    // Percentages on all four sides use the containing block's width, including top and bottom. An
    // unknown width, passed as a negative number, counts as 0.
    const float base = cb_width > 0 ? cb_width : 0;
    for (int i = 0; i < 4; ++i) {
        e.margin[i] = cs.margin[i].Resolve(base, 0);
        // Padding is floored at zero, but margins may stay negative, a case CollapseMargins
        // handles.
        e.padding[i] = std::max(0.f, cs.padding[i].Resolve(base, 0));
        e.border[i] = cs.border_width[i];
    }
    return e;
}

// Limits v, a content-box size. box_adjust is the border and padding that border-box limits
// include: a max of 100 with 20 of edges allows 80. Percentage limits against an unknown
// (negative) base are ignored. The lower bound is applied last, so v 120 with max 100 and min 150
// gives 150.
float Clamp(float v, const Len& min, const Len& max, float base, float box_adjust) {
    float hi = max.IsAuto() || (max.IsPercent() && base < 0) ? kInf : max.Resolve(base) - box_adjust;
    float lo = min.IsAuto() || (min.IsPercent() && base < 0) ? 0 : min.Resolve(base) - box_adjust;
    lo = std::max(0.f, lo);
    return std::max(lo, std::min(v, hi));
}

// Lives for one LayoutDocument call and keeps no results of its own. Sizes, offsets and caches are
// written into the ElementState of the elements, which is what lets the next call reuse them.
class Engine {
public:
    Engine(Vector2f viewport, LayoutStats& stats) : viewport_(viewport), stats_(stats) {}

    void Layout(Element* e, const LayoutInput& in);
    float IntrinsicWidth(Element* e, bool max_content);  // content box
    float OuterIntrinsic(Element* e, bool max_content);  // margin box
    void PlaceOutOfFlow(Element* doc);

private:
    float LayoutFlow(Element* e, float content_x, float content_y, float width, float cb_height);
    float LayoutInlineRun(Element* container, const Vector<Element*>& items, float x0, float y0, float width);
    float LayoutFlex(Element* e, float content_x, float content_y, float width, float height, float min_h, float max_h);
    void ComputeScrollSize(Element* e);
    void InlineIntrinsic(Element* e, float& line_max, float& best_max, float& best_min);

    Vector2f viewport_;
    // Held by reference, so the caller's stats object must outlive the engine.
    LayoutStats& stats_;
};

// Settles the edges and content size of e and lays out its subtree. The position of e is left to
// whoever called: LayoutFlow, LayoutFlex, LayoutInlineRun, PlaceOutOfFlow or LayoutDocument sets
// the offset afterwards.
void Engine::Layout(Element* e, const LayoutInput& in) {
    ElementState& st = S(e);
    // The same input on a clean subtree must give the same result, so the work is skipped. box is
    // restored from last_box because ZeroLayout can have reset it without touching the remembered
    // input.
    if (st.has_layout && !st.layout_dirty && !st.child_layout_dirty && st.last_input == in) {
        ++stats_.cache_hits;
        st.box = st.last_box;
        return;
    }
    ++stats_.laid_out;
    const ComputedStyle& cs = st.style;
    FontOf(e);
    Edges ed = ResolveEdges(cs, in.cb_width);
    BoxModel& box = st.box;
    std::copy(ed.margin, ed.margin + 4, box.margin);
    std::copy(ed.border, ed.border + 4, box.border);
    std::copy(ed.padding, ed.padding + 4, box.padding);
    const bool border_box = cs.box_sizing == BoxSizing::BorderBox;
    // From here on widths and heights are content-box sizes, and border-box style values are
    // reduced by these amounts. A border-box width of 200 with 10 of padding and 1 of border per
    // side leaves 178.
    const float adjust_w = border_box ? ed.InnerH() : 0;
    const float adjust_h = border_box ? ed.InnerV() : 0;

    // Width.
    Vector2f natural;
    const bool image = ImageSize(e, natural);
    // Whether the height is known before the content is laid out. A percentage height counts only
    // when the containing block's height is known, which a negative cb_height denies.
    const bool definite_h = in.forced_height >= 0 || (!cs.height.IsAuto() && !(cs.height.IsPercent() && in.cb_height < 0));
    float width;
    if (in.forced_width >= 0) {
        // A forced width is already a content width and skips Clamp and the auto margin handling.
        width = in.forced_width;
    } else if (image && cs.width.IsAuto()) {
        // Replaced content: the natural width, or the width that keeps the ratio to a set height.
        float w = natural.x;
        // With a known height the width follows the ratio: a 200x100 image set to height 50 gets
        // 50 * 200 / 100 = 100.
        if (definite_h && natural.y > 0) {
            const float h = in.forced_height >= 0 ? in.forced_height : cs.height.Resolve(in.cb_height) - adjust_h;
            w = h * natural.x / natural.y;
        }
        width = Clamp(w, cs.min_width, cs.max_width, in.cb_width, adjust_w);
    } else if (!cs.width.IsAuto() && !(cs.width.IsPercent() && in.cb_width < 0)) {
        width = Clamp(cs.width.Resolve(in.cb_width) - adjust_w, cs.min_width, cs.max_width, in.cb_width, adjust_w);
        // Auto side margins centre a block of definite width.
        if (!in.shrink) {
            const bool ml = cs.margin[3].IsAuto(), mr = cs.margin[1].IsAuto();
            // What remains of the line after the border box and the margins that are not auto.
            // With 500 available and a border box of 300, two auto margins get 100 each. The floor
            // at zero keeps a block that is too wide at the left edge.
            const float room = in.available_width - (width + ed.InnerH()) -
                               (ml ? 0 : box.margin[3]) - (mr ? 0 : box.margin[1]);
            if (ml && mr) box.margin[3] = box.margin[1] = std::max(0.f, room / 2);
            else if (ml) box.margin[3] = std::max(0.f, room);
            else if (mr) box.margin[1] = std::max(0.f, room);
        }
    } else if (in.shrink) {
        // Shrink-to-fit: take the available width, but not less than the widest unbreakable piece
        // nor more than the content needs. With a minimum of 50 and a maximum of 300, 200
        // available gives 200, 20 gives 50 and 400 gives 300.
        const float avail = std::max(0.f, in.available_width - ed.H());
        const float mn = IntrinsicWidth(e, false), mx = IntrinsicWidth(e, true);
        width = Clamp(std::min(std::max(mn, avail), mx), cs.min_width, cs.max_width, in.cb_width, adjust_w);
    } else {
        width = Clamp(std::max(0.f, in.available_width - ed.H()), cs.min_width, cs.max_width, in.cb_width, adjust_w);
    }
    width = std::max(0.f, width);

    // Definite height, when there is one.
    float height = -1;
    // height stays at -1 when it depends on the content. The same value is handed to the children
    // as their containing block height, which makes their percentage heights act like auto.
    if (in.forced_height >= 0) height = in.forced_height;
    else if (!cs.height.IsAuto() && !(cs.height.IsPercent() && in.cb_height < 0))
        height = Clamp(cs.height.Resolve(in.cb_height) - adjust_h, cs.min_height, cs.max_height, in.cb_height, adjust_h);
    // Resolved before the content because LayoutFlex needs both limits to align the lines of a row
    // container whose height is still open.
    const float min_h = cs.min_height.IsAuto() || (cs.min_height.IsPercent() && in.cb_height < 0) ? 0 : std::max(0.f, cs.min_height.Resolve(in.cb_height) - adjust_h);
    const float max_h = cs.max_height.IsAuto() || (cs.max_height.IsPercent() && in.cb_height < 0) ? kInf : cs.max_height.Resolve(in.cb_height) - adjust_h;

    // The content box's corner measured from the border-box origin. Child offsets are stored from
    // that origin, so both layout paths start counting here.
    const float cx = ed.border[3] + ed.padding[3], cy = ed.border[0] + ed.padding[0];
    float content_h;
    if (IsFlex(cs)) content_h = LayoutFlex(e, cx, cy, width, height, min_h, max_h);
    else content_h = LayoutFlow(e, cx, cy, width, height);
    // Uses the final width, so the ratio holds after clamping: a 200x100 image limited to a width
    // of 80 becomes 40 high. This replaces the height found by laying out children.
    if (height < 0 && image) content_h = natural.x > 0 ? width * natural.y / natural.x : natural.y;
    if (height < 0) height = std::max(min_h, std::min(content_h, max_h));
    box.content = {width, std::max(0.f, height)};
    st.baseline = box.BorderHeight();

    // position: relative
    st.relative_shift = {};
    // The shift is kept apart from offset, so the element is drawn elsewhere while its siblings
    // stay where they were. left wins over right, and top over bottom.
    if (cs.position == Position::Relative) {
        if (!cs.left.IsAuto()) st.relative_shift.x = cs.left.Resolve(in.cb_width);
        else if (!cs.right.IsAuto()) st.relative_shift.x = -cs.right.Resolve(in.cb_width);
        if (!cs.top.IsAuto()) st.relative_shift.y = cs.top.Resolve(in.cb_height, 0);
        else if (!cs.bottom.IsAuto()) st.relative_shift.y = -cs.bottom.Resolve(in.cb_height, 0);
    }
    // Reads the final content size and the children's offsets, so it has to come after both are
    // settled.
    ComputeScrollSize(e);
    st.has_layout = true;
    // The dirty flags are cleared last on purpose. IntrinsicWidth and PrepareRuns consult them
    // during the work above and would return stale cached values if the element already looked
    // clean.
    st.layout_dirty = false;
    st.child_layout_dirty = false;
    st.last_input = in;
    st.last_box = box;
    st.geometry_dirty = true;
    // UpdateAbsolutePositions passes over subtrees that neither moved nor were marked, so a fresh
    // layout has to announce itself.
    MarkPositionsDirty(e);
}

// Finds how far the content reaches, measured from the padding box's corner, and then limits the
// scroll position to that range. Child offsets start at the border box, hence the subtraction of
// px and py.
void Engine::ComputeScrollSize(Element* e) {
    ElementState& st = S(e);
    const BoxModel& b = st.box;
    const float px = b.border[3], py = b.border[0];
    // Starts from the padding box itself, so the scroll size is not smaller than the visible area.
    float right = b.content.x + b.padding[1] + b.padding[3], bottom = b.content.y + b.padding[0] + b.padding[2];
    for (auto& c : st.children) {
        const ElementState& cst = S(c.get());
        if (cst.style.display == Display::None || !cst.has_layout) continue;
        // Fixed elements are positioned against the viewport and must not make their parent
        // scrollable.
        if (cst.style.position == Position::Fixed) continue;
        const Vector2f o = cst.offset + cst.relative_shift;
        // The child's end margin counts, and for elements so does the container's end padding.
        // With 10 of padding per side, content width 100 and no border, a 150 wide child at offset
        // 10 gives 10 + 150 + 10 = 170 against 120 visible, so scroll.x may reach 50.
        right = std::max(right, o.x - px + cst.box.BorderWidth() + cst.box.margin[1] + (cst.is_text ? 0 : b.padding[1]));
        bottom = std::max(bottom, o.y - py + cst.box.BorderHeight() + cst.box.margin[2] + (cst.is_text ? 0 : b.padding[2]));
    }
    st.scroll_size = {right, bottom};
    // Keep the scroll position inside the new range.
    const float client_w = b.content.x + b.padding[1] + b.padding[3], client_h = b.content.y + b.padding[0] + b.padding[2];
    // If the content became shorter than the current position, the view is pulled back to the new
    // end.
    st.scroll.x = std::clamp(st.scroll.x, 0.f, std::max(0.f, right - client_w));
    st.scroll.y = std::clamp(st.scroll.y, 0.f, std::max(0.f, bottom - client_h));
}

// Resets the geometry of a node that takes no room, such as a br, hidden elements or collapsed
// whitespace. It does not descend to children, and it leaves has_layout and the dirty flags to the
// caller.
void ZeroLayout(Element* e) {
    ElementState& st = S(e);
    st.box = BoxModel();
    st.offset = {};
    st.text_fragments.clear();
    st.inline_fragments.clear();
}

// Two positive margins give the larger, two negative ones the more negative, and mixed signs add
// up: 20 and 30 give 30, -10 and -5 give -10, 20 and -5 give 15.
float CollapseMargins(float a, float b) {
    if (a >= 0 && b >= 0) return std::max(a, b);
    if (a < 0 && b < 0) return std::min(a, b);
    return a + b;
}

// Stacks children from top to bottom and returns the content height. Inline-level children collect
// in run until a block, or the end, flushes them as one set of lines. cursor is the bottom of the
// last placed box, and prev_margin is the margin below it that has not been spent yet.
float Engine::LayoutFlow(Element* e, float cx, float cy, float width, float cb_height) {
    ElementState& st = S(e);
    float cursor = cy;
    float prev_margin = 0;
    bool first_block = true;
    Vector<Element*> run;
    auto flush = [&]() {
        if (run.empty()) return;
        bool only_space = true;
        for (Element* r : run)
            if (!IsCollapsibleWhitespace(r)) { only_space = false; break; }
        if (only_space) {
            // Whitespace between blocks takes no room and leaves prev_margin untouched, so the
            // margins of the blocks around it still collapse with each other.
            for (Element* r : run) ZeroLayout(r), S(r).offset = {cx, cursor}, S(r).has_layout = true;
        } else {
            // Text stops margin collapsing: the pending margin is spent in full before the first
            // line, and nothing is left over to meet the next block's margin.
            cursor += first_block ? 0 : prev_margin;
            prev_margin = 0;
            first_block = false;
            cursor += LayoutInlineRun(e, run, cx, cursor, width);
        }
        run.clear();
    };
    for (auto& child : st.children) {
        Element* c = child.get();
        ElementState& cst = S(c);
        const ComputedStyle& ccs = cst.style;
        if (ccs.display == Display::None) {
            ZeroLayout(c);
            continue;
        }
        if (!cst.is_text && IsOutOfFlow(ccs)) {
            // Records where the element would have stood, for use when it sets neither of the
            // offsets on an axis. The inline run is not flushed here, so an out-of-flow element
            // between two words does not split their line.
            cst.static_position = {cx, cursor + (run.empty() ? (first_block ? 0 : prev_margin) : 0)};
            continue;
        }
        if (!cst.is_text && IsBlockLevel(ccs)) {
            flush();
            LayoutInput in;
            in.available_width = width;
            in.cb_width = width;
            in.cb_height = cb_height;
            Layout(c, in);
            const BoxModel& b = cst.box;
            // Margins of 20 below one block and 30 above the next leave a gap of 30. The first
            // block's top margin is applied whole inside this container and does not pass out
            // through its top.
            const float top = first_block ? b.margin[0] : CollapseMargins(prev_margin, b.margin[0]);
            cst.offset = {cx + b.margin[3], cursor + top};
            cursor += top + b.BorderHeight();
            // Held back rather than added to cursor, because the next sibling may still collapse
            // with it.
            prev_margin = b.margin[2];
            first_block = false;
        } else {
            run.push_back(c);
        }
    }
    flush();
    // The last bottom margin counts towards the content height. Negative margins could take the
    // sum below the start, hence the floor at zero.
    cursor += prev_margin;
    return std::max(0.f, cursor - cy);
}

// ---------------------------------------------------------------------------------------------
// Inline formatting

struct Atom {
    // Open and Close are the left and right edges of an inline element, so its margin, border and
    // padding take room on a line as words do. Box is content laid out as one unit, and Break ends
    // the line.
    enum Kind : uint8_t { Text, Open, Close, Box, Break } kind;
    Element* el;
    // Points into the text node's own run list and stays null for the other kinds.
    const TextRun* run = nullptr;
    float width = 0;   // without the trailing space
    float space = 0;   // trailing space
    bool leading_space = false;
    // Marks a place where the line may end. The breaker in LayoutInlineRun remembers the latest
    // one it has passed.
    bool break_after = false;
};

// Flattens one inline subtree into atoms in document order, so that line breaking can ignore
// nesting. width is the containing width for percentages and for the boxes laid out here. Once
// depth reaches kMaxDepth, an inline element is handled as a single box instead of being opened.
void CollectAtoms(Engine& engine, Element* e, Vector<Atom>& atoms, float width, int depth) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None) { ZeroLayout(e); return; }
    if (st.is_text) {
        const bool wraps = Wraps(cs.white_space);
        for (const TextRun& r : PrepareRuns(e)) {
            Atom a{Atom::Text, e};
            a.run = &r;
            a.width = r.width;
            a.space = r.space;
            a.leading_space = r.leading_space;
            // The text node's own white-space decides, so a nowrap span inside wrapping text stays
            // in one piece.
            a.break_after = wraps && r.space > 0;
            atoms.push_back(a);
            if (r.forced_break) atoms.push_back(Atom{Atom::Break, e});
        }
        return;
    }
    // Leaves no atom and so no gap in the line. LayoutInlineRun sets its static_position at the
    // end.
    if (IsOutOfFlow(cs)) return;
    if (st.tag == "br") {
        ZeroLayout(e);
        atoms.push_back(Atom{Atom::Break, e});
        return;
    }
    if (cs.display == Display::Inline && depth < kMaxDepth) {
        // LayoutInlineRun reads this element's metrics for its fragments, and such elements do not
        // go through Layout, which would otherwise refresh the font.
        FontOf(e);
        Edges ed = ResolveEdges(cs, width);
        Atom open{Atom::Open, e};
        open.width = ed.margin[3] + ed.border[3] + ed.padding[3];
        atoms.push_back(open);
        for (auto& c : st.children) CollectAtoms(engine, c.get(), atoms, width, depth + 1);
        Atom close{Atom::Close, e};
        close.width = ed.margin[1] + ed.border[1] + ed.padding[1];
        atoms.push_back(close);
        return;
    }
    // Atomic inline box: inline-block, inline-flex, or a block inside an inline.
    LayoutInput in;
    in.available_width = width;
    in.cb_width = width;
    // Inline-block and inline-flex shrink to their content, while a block inside an inline fills
    // the width it is given.
    in.shrink = cs.display != Display::Block && cs.display != Display::Flex;
    engine.Layout(e, in);
    Atom box{Atom::Box, e};
    box.width = st.box.MarginWidth();
    atoms.push_back(box);
}

// Lays out consecutive inline items and returns the height of their lines. The steps depend on
// each other: collect atoms, settle spaces, break lines, place atoms, then write fragments, boxes
// and offsets back to the elements. x0 and y0 are in the container's border-box coordinates, as
// are the positions in between.
float Engine::LayoutInlineRun(Element* container, const Vector<Element*>& items, float x0, float y0, float width) {
    const ComputedStyle& ccs = S(container).style;
    Vector<Atom> atoms;
    for (Element* item : items) CollectAtoms(*this, item, atoms, width, S(container).depth);

    // Drop collapsible spaces that follow a space.
    bool last_space = true;
    // last_space starts out true, so collapsible space at the beginning of the run disappears,
    // just as it does after a Break.
    for (Atom& a : atoms) {
        if (a.kind == Atom::Text) {
            if (a.leading_space && last_space) a.leading_space = false;
            const bool collapses = CollapsesSpaces(S(a.el).style.white_space);
            if (a.leading_space) {
                // Move the space onto the previous text atom so it can become a break opportunity.
                a.leading_space = false;
                // Steps back over Open and Close to the nearest word or box. In "<b>a</b> c" the
                // space lands on "a", inside the bold element. A target that already has a space
                // keeps it, so two spaces do not add up. The pointer walk relies on atoms not
                // growing during this loop.
                for (auto* p = &a - 1; p >= atoms.data(); --p) {
                    if (p->kind == Atom::Text || p->kind == Atom::Box) {
                        if (p->space == 0) {
                            p->space = a.run && S(a.el).font ? S(a.el).font->MeasureString(" ") : S(a.el).style.font_size * 0.3f;
                            p->break_after = Wraps(S(a.el).style.white_space);
                        }
                        break;
                    }
                }
            }
            if (a.width > 0 || a.space > 0) last_space = a.space > 0 && collapses;
            if (a.width == 0 && a.space > 0 && last_space && collapses && &a != atoms.data()) {
                // A lone space after another space.
            }
        } else if (a.kind == Atom::Box) {
            last_space = false;
        } else if (a.kind == Atom::Break) {
            last_space = true;
        }
    }

    struct Line {
        // A half-open range. Lines follow one another without gaps, so the end of one line is the
        // beginning of the next.
        size_t begin, end;  // atoms [begin, end)
        float width = 0;
        float above = 0, below = 0;
    };
    Vector<Line> lines;
    const bool can_wrap = Wraps(ccs.white_space);
    {
        Line line{0, 0};
        float x = 0;
        bool has_content = false;
        bool break_ok = false;
        size_t last_break = 0;
        for (size_t i = 0; i < atoms.size(); ++i) {
            const Atom& a = atoms[i];
            if (a.kind == Atom::Break) {
                // The Break belongs to the line it ends, which gives a lone br a line of its own
                // with normal height.
                line.end = i + 1;
                line.width = x;
                lines.push_back(line);
                line = Line{i + 1, i + 1};
                x = 0;
                has_content = false;
                break_ok = false;
                continue;
            }
            const bool atom_wraps = a.kind == Atom::Text ? Wraps(S(a.el).style.white_space) : can_wrap;
            // Greedy breaking: with width 100 and words of 40 followed by spaces of 5, two words
            // reach 90 and the third would end at 130, so it starts a new line. Trailing space is
            // not counted. has_content keeps an overlong word from leaving an empty line behind
            // it, and the small tolerance absorbs rounding when a box was sized to fit this very
            // text.
            if (has_content && break_ok && atom_wraps && x + a.width > width + 0.01f && a.kind != Atom::Close) {
                // Break before the last break opportunity's follower.
                line.end = last_break;
                lines.push_back(line);
                line = Line{last_break, last_break};
                x = 0;
                // Atoms between the break point and i, such as an Open edge or a word attached
                // without a space, move to the new line too, so their widths are counted again.
                for (size_t k = last_break; k < i; ++k) x += atoms[k].width + atoms[k].space;
                has_content = i > last_break;
                break_ok = false;
            }
            x += a.width + a.space;
            if (a.kind == Atom::Text || a.kind == Atom::Box) has_content = has_content || a.width > 0 || a.kind == Atom::Box;
            if (a.break_after) { break_ok = true; last_break = i + 1; }
        }
        line.end = atoms.size();
        // A run that ends in a Break does not gain an extra empty line, yet a run without atoms
        // still gets one line.
        if (line.end > line.begin || lines.empty()) lines.push_back(line);
    }

    // Vertical metrics and placement.
    const Metrics strut = LineMetrics(container);
    float y = y0;
    // x is first the distance from the line's start and becomes a container coordinate once
    // alignment is known. spread marks atoms on justified lines, whose words must stay separate
    // fragments.
    struct Pos { float x, top, baseline; bool spread; };
    Vector<Pos> pos(atoms.size());
    Vector<float> line_top(lines.size()), line_base(lines.size());
    for (size_t li = 0; li < lines.size(); ++li) {
        Line& line = lines[li];
        // Each line starts from the container's own font, so it has full height even without text.
        // With line height 24, ascent 16 and descent 4, half is 2, which puts 18 above the
        // baseline and 6 below.
        const float half = (strut.line_height - (strut.ascent + strut.descent)) / 2;
        float above = strut.ascent + half, below = strut.descent + half;
        bool any_content = false;
        float x = 0;
        // Width without the trailing space of the last atom.
        float trailing = 0;
        for (size_t i = line.begin; i < line.end; ++i) {
            const Atom& a = atoms[i];
            pos[i].x = x;
            x += a.width + a.space;
            if (a.kind == Atom::Text || a.kind == Atom::Box) trailing = a.space;
            else if (a.kind == Atom::Close) trailing = trailing;  // spaces before a close still trail
            if (a.kind == Atom::Text) {
                if (a.width > 0) any_content = true;
                // Nested text can raise the line but not lower it: the largest extents on either
                // side of the baseline win separately.
                const Metrics m = LineMetrics(a.el);
                const float h = (m.line_height - (m.ascent + m.descent)) / 2;
                above = std::max(above, m.ascent + h);
                below = std::max(below, m.descent + h);
            } else if (a.kind == Atom::Box) {
                any_content = true;
                const ElementState& bst = S(a.el);
                const float hgt = bst.box.MarginHeight();
                if (bst.style.vertical_align == VerticalAlign::Middle) {
                    // Half the ascent stands in for the x-height, and the box is centred at half
                    // of that above the baseline. With ascent 16 and a 40 high box, xh is 8, so 24
                    // lies above the baseline and 16 below. The placement further down uses the
                    // matching ascent * 0.25.
                    const float xh = strut.ascent * 0.5f;
                    above = std::max(above, hgt / 2 + xh / 2);
                    below = std::max(below, hgt / 2 - xh / 2);
                } else {
                    // Other boxes rest their bottom margin edge on the baseline and so add nothing
                    // below it.
                    above = std::max(above, hgt);
                }
            } else if (a.kind == Atom::Open) {
                any_content = any_content || a.width > 0;
            }
        }
        // The invisible space at the end of the line is left out, otherwise right-aligned and
        // centred text would sit slightly too far left.
        line.width = x - (CollapsesSpaces(ccs.white_space) ? trailing : 0);
        if (!any_content && line.end > line.begin && atoms[line.end - 1].kind != Atom::Break) {
            // Only empty inline parts: keep the line but with the strut height.
        }
        line.above = above;
        line.below = below;
        float shift = 0;
        const float free = width - line.width;
        if (ccs.text_align == TextAlign::Right) shift = free;
        else if (ccs.text_align == TextAlign::Center) shift = free / 2;
        // Justified lines (all but the last and those ending in a break) spread the free space
        // over their spaces.
        float extra = 0;
        size_t last_content = line.begin;
        for (size_t i = line.begin; i < line.end; ++i)
            if (atoms[i].kind == Atom::Text || atoms[i].kind == Atom::Box) last_content = i;
        const bool ends_in_break = line.end > line.begin && atoms[line.end - 1].kind == Atom::Break;
        if (ccs.text_align == TextAlign::Justify && li + 1 < lines.size() && !ends_in_break && free > 0) {
            int gaps = 0;
            // The last word is excluded because the space after it is at the line's end. Three
            // words with 30 to spare have two gaps, and each grows by 15.
            for (size_t i = line.begin; i < last_content; ++i)
                if ((atoms[i].kind == Atom::Text || atoms[i].kind == Atom::Box) && atoms[i].space > 0) ++gaps;
            if (gaps > 0) extra = free / float(gaps);
        }
        line_top[li] = y;
        line_base[li] = y + above;
        float spread = 0;
        for (size_t i = line.begin; i < line.end; ++i) {
            pos[i].x += x0 + shift + spread;
            pos[i].top = y;
            pos[i].baseline = y + above;
            pos[i].spread = extra > 0;
            // Added after atom i has been placed, so the extra width moves the atoms behind it.
            if (extra > 0 && i < last_content && (atoms[i].kind == Atom::Text || atoms[i].kind == Atom::Box) && atoms[i].space > 0)
                spread += extra;
        }
        y += above + below;
    }

    // Positions of every node of the run, in the container's coordinates.
    std::unordered_map<Element*, Vector2f> origin;
    std::unordered_map<Element*, Vector<std::pair<size_t, size_t>>> spans;  // per inline element: [open line, atoms]
    // Searches by atom index. An index outside the lines falls back to the last one.
    auto line_of = [&](size_t atom) {
        for (size_t li = 0; li < lines.size(); ++li)
            if (atom >= lines[li].begin && atom < lines[li].end) return li;
        return lines.empty() ? size_t(0) : lines.size() - 1;
    };
    // Text fragments.
    std::unordered_map<Element*, Vector<TextFragment>> frags;
    // Turns text atoms into as few fragments as possible, still in container coordinates. They
    // become relative to their node in the loop after this one.
    for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom& a = atoms[i];
        if (a.kind != Atom::Text) continue;
        Vector<TextFragment>& list = frags[a.el];
        const size_t li = line_of(i);
        const Metrics m = LineMetrics(a.el);
        const float top = pos[i].baseline - m.ascent;
        // A word joins the previous fragment if it follows directly in the same node and on the
        // same line. Justified lines are excluded, since text drawn as one string could not show
        // the widened gaps.
        const bool continues = !list.empty() && i > 0 && atoms[i - 1].kind == Atom::Text && atoms[i - 1].el == a.el &&
                               line_of(i - 1) == li && !pos[i].spread;
        if (continues) {
            TextFragment& f = list.back();
            if (atoms[i - 1].space > 0) f.text += ' ';
            f.text += a.run->text;
            // Measured from the fragment's start to the end of this word, so the spaces in between
            // are included.
            f.width = pos[i].x + a.width - f.position.x;
        } else {
            if (a.width == 0 && a.run->text.empty()) continue;
            TextFragment f;
            f.text = a.run->text;
            f.position = {pos[i].x, top};
            f.width = a.width;
            // Distance from the fragment's top down to the baseline, not a container coordinate.
            f.baseline = m.ascent;
            list.push_back(std::move(f));
        }
    }
    for (auto& [el, list] : frags) {
        // The node's box becomes the bounding box of its fragments, and the fragments are then
        // stored relative to that box's corner. Moving the text later means changing one offset.
        ElementState& tst = S(el);
        float minx = kInf, miny = kInf, maxx = -kInf, maxy = -kInf;
        const Metrics m = LineMetrics(el);
        for (const TextFragment& f : list) {
            minx = std::min(minx, f.position.x);
            miny = std::min(miny, f.position.y);
            maxx = std::max(maxx, f.position.x + f.width);
            maxy = std::max(maxy, f.position.y + m.ascent + m.descent);
        }
        // Without fragments the bounds would still be infinite, so the node gets an empty box at
        // the start of the run.
        if (list.empty()) { minx = x0; miny = y0; maxx = x0; maxy = y0; }
        origin[el] = {minx, miny};
        for (TextFragment& f : list) f.position -= Vector2f(minx, miny);
        tst.text_fragments = std::move(list);
        tst.box = BoxModel();
        tst.box.content = {maxx - minx, maxy - miny};
        tst.has_layout = true;
        // Text nodes do not pass through Layout, so the flags are cleared here. Left dirty,
        // PrepareRuns would measure the words again on the next call.
        tst.layout_dirty = tst.child_layout_dirty = false;
        tst.geometry_dirty = true;
    }
    // Text nodes that produced no fragments.
    for (const Atom& a : atoms)
        if (a.kind == Atom::Text && !origin.count(a.el)) {
            origin[a.el] = {pos.empty() ? x0 : x0, y0};
            S(a.el).text_fragments.clear();
            S(a.el).box = BoxModel();
            S(a.el).has_layout = true;
            S(a.el).layout_dirty = false;
        }
    // Atomic boxes.
    for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom& a = atoms[i];
        if (a.kind != Atom::Box) continue;
        ElementState& bst = S(a.el);
        const float hgt = bst.box.MarginHeight();
        float top = pos[i].baseline - hgt;
        if (bst.style.vertical_align == VerticalAlign::Middle) top = pos[i].baseline - strut.ascent * 0.25f - hgt / 2;
        // The atom was placed by its margin box, while the stored origin is that of the border
        // box.
        origin[a.el] = {pos[i].x + bst.box.margin[3], top + bst.box.margin[0]};
    }
    // Inline elements: one fragment per line they touch.
    for (size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i].kind != Atom::Open) continue;
        Element* el = atoms[i].el;
        // Looks for the Close that matches this Open, counting depth on the same element.
        // CollectAtoms adds both as a pair, so a match follows.
        size_t close = i;
        int depth = 0;
        for (size_t k = i; k < atoms.size(); ++k) {
            if (atoms[k].el == el && atoms[k].kind == Atom::Open) ++depth;
            if (atoms[k].el == el && atoms[k].kind == Atom::Close && --depth == 0) { close = k; break; }
        }
        ElementState& ist = S(el);
        const Edges ed = ResolveEdges(ist.style, width);
        const Metrics m = LineMetrics(el);
        const size_t l0 = line_of(i), l1 = line_of(close);
        Vector<InlineFragment> list;
        for (size_t li = l0; li <= l1 && li < lines.size(); ++li) {
            // The left margin counts on the first line only. On later lines the fragment starts at
            // the line's first atom.
            float left = li == l0 ? pos[i].x + ed.margin[3] : x0 + (pos[lines[li].begin].x - x0);
            float right;
            // The last line ends at the Close edge less its margin. Earlier lines end at their
            // last atom without its trailing space.
            if (li == l1) right = pos[close].x + atoms[close].width - ed.margin[1];
            else {
                const size_t last = lines[li].end - 1;
                right = pos[last].x + atoms[last].width;
            }
            InlineFragment f;
            // The fragment's height comes from the font plus vertical border and padding, not from
            // the line height. Since those edges did not enter the line metrics either, a thick
            // vertical padding may overlap neighbouring lines without pushing them apart.
            f.position = {left, line_base[li] - m.ascent - ed.padding[0] - ed.border[0]};
            f.size = {std::max(0.f, right - left), m.ascent + m.descent + ed.InnerV()};
            list.push_back(f);
        }
        if (list.empty()) list.push_back(InlineFragment{{pos[i].x, y0}, {0, 0}});
        float minx = kInf, miny = kInf, maxx = -kInf, maxy = -kInf;
        for (const InlineFragment& f : list) {
            minx = std::min(minx, f.position.x);
            miny = std::min(miny, f.position.y);
            maxx = std::max(maxx, f.position.x + f.size.x);
            maxy = std::max(maxy, f.position.y + f.size.y);
        }
        origin[el] = {minx, miny};
        for (InlineFragment& f : list) f.position -= Vector2f(minx, miny);
        ist.inline_fragments = std::move(list);
        ist.box = BoxModel();
        std::copy(ed.margin, ed.margin + 4, ist.box.margin);
        std::copy(ed.border, ed.border + 4, ist.box.border);
        std::copy(ed.padding, ed.padding + 4, ist.box.padding);
        // The bounding box of all fragments less the edges, so that the border box reported for a
        // wrapped element spans the lines it touches.
        ist.box.content = {std::max(0.f, maxx - minx - ed.InnerH()), std::max(0.f, maxy - miny - ed.InnerV())};
        ist.has_layout = true;
        ist.layout_dirty = ist.child_layout_dirty = false;
        ist.geometry_dirty = true;
        ist.positions_dirty = true;
        ist.relative_shift = {};
        // Layout does not run for these elements, so the shift is computed here as well. Vertical
        // offsets are resolved against 0 because no containing height is passed in.
        if (ist.style.position == Position::Relative) {
            if (!ist.style.left.IsAuto()) ist.relative_shift.x = ist.style.left.Resolve(width);
            else if (!ist.style.right.IsAuto()) ist.relative_shift.x = -ist.style.right.Resolve(width);
            if (!ist.style.top.IsAuto()) ist.relative_shift.y = ist.style.top.Resolve(0);
            else if (!ist.style.bottom.IsAuto()) ist.relative_shift.y = -ist.style.bottom.Resolve(0);
        }
    }
    // Offsets relative to each node's parent origin.
    for (auto& [el, p] : origin) {
        // origin holds container coordinates, but offset is defined from the parent. A word at x
        // 40 inside a span at x 30 gets an offset of 10, while a direct child of the container
        // keeps its position.
        Element* parent = S(el).parent;
        Vector2f parent_origin;
        if (parent != container) {
            auto it = origin.find(parent);
            if (it != origin.end()) parent_origin = it->second;
        }
        S(el).offset = p - parent_origin;
    }
    // Out-of-flow elements inside inline content sit at the start of the run.
    std::function<void(Element*)> statics = [&](Element* e) {
        // Descends through plain inline elements only. An inline-block's out-of-flow children were
        // handled when that box was laid out on its own.
        for (auto& c : S(e).children) {
            ElementState& cst = S(c.get());
            if (!cst.is_text && IsOutOfFlow(cst.style)) cst.static_position = {x0, y0};
            else if (!cst.is_text && cst.style.display == Display::Inline) statics(c.get());
        }
    };
    for (Element* item : items) {
        ElementState& ist = S(item);
        if (!ist.is_text && IsOutOfFlow(ist.style)) ist.static_position = {x0, y0};
        else if (!ist.is_text && ist.style.display == Display::Inline) statics(item);
    }
    return y - y0;
}

// ---------------------------------------------------------------------------------------------
// Intrinsic sizes

void Engine::InlineIntrinsic(Element* e, float& line_max, float& best_max, float& best_min) {
    // Adds the inline content of e to three running totals: line_max is the unbroken line so far,
    // best_max the longest finished line and best_min the widest piece that cannot break. The
    // caller still has to compare the last line_max with best_max.
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None || (!st.is_text && IsOutOfFlow(cs))) return;
    if (st.is_text) {
        for (const TextRun& r : PrepareRuns(e)) {
            // For "aa bb" with words of 20 and a space of 5, line_max ends at 45 while best_min is
            // 20.
            line_max += (r.leading_space && line_max > 0 ? r.space : 0) + r.width + r.space;
            best_min = std::max(best_min, r.width);
            if (r.forced_break) { best_max = std::max(best_max, line_max); line_max = 0; }
        }
        // Text that may not wrap is one piece, so the line built up so far becomes a minimum
        // width.
        if (!Wraps(cs.white_space)) best_min = std::max(best_min, line_max);
        return;
    }
    if (st.tag == "br") { best_max = std::max(best_max, line_max); line_max = 0; return; }
    if (cs.display == Display::Inline) {
        // Percentage edges count as 0 here, because the width they refer to depends on the result
        // of this very calculation.
        const Edges ed = ResolveEdges(cs, 0);
        line_max += ed.margin[3] + ed.border[3] + ed.padding[3];
        for (auto& c : st.children) InlineIntrinsic(c.get(), line_max, best_max, best_min);
        line_max += ed.margin[1] + ed.border[1] + ed.padding[1];
        return;
    }
    // A box on the line cannot be split, so its own minimum is a lower bound, and its maximum
    // extends the current line.
    const float mx = OuterIntrinsic(e, true), mn = OuterIntrinsic(e, false);
    line_max += mx;
    best_min = std::max(best_min, mn);
}

// A percentage width is treated like auto, since the parent's width is still being worked out. A
// fixed width makes both the minimum and the maximum the same.
float Engine::OuterIntrinsic(Element* e, bool max_content) {
    const ComputedStyle& cs = S(e).style;
    const Edges ed = ResolveEdges(cs, 0);
    if (!cs.width.IsAuto() && !cs.width.IsPercent()) {
        const float w = cs.width.value - (cs.box_sizing == BoxSizing::BorderBox ? ed.InnerH() : 0);
        return std::max(0.f, w) + ed.H();
    }
    return IntrinsicWidth(e, max_content) + ed.H();
}

// Returns the content width e would take with no wrapping (max_content) or with wrapping wherever
// possible. The two answers are cached separately, and a negative cache entry means there is none
// yet.
float Engine::IntrinsicWidth(Element* e, bool max_content) {
    ElementState& st = S(e);
    float& cached = max_content ? st.intrinsic_max : st.intrinsic_min;
    if (cached >= 0 && !st.layout_dirty && !st.child_layout_dirty) return cached;
    const ComputedStyle& cs = st.style;
    FontOf(e);
    float result = 0;
    const Edges ed = ResolveEdges(cs, 0);
    Vector2f natural;
    if (!cs.width.IsAuto() && !cs.width.IsPercent()) {
        result = std::max(0.f, cs.width.value - (cs.box_sizing == BoxSizing::BorderBox ? ed.InnerH() : 0));
    } else if (ImageSize(e, natural)) {
        result = natural.x;
        if (!cs.height.IsAuto() && !cs.height.IsPercent() && natural.y > 0) result = cs.height.value * natural.x / natural.y;
    } else if (IsFlex(cs)) {
        const bool row = cs.flex_direction == FlexDirection::Row || cs.flex_direction == FlexDirection::RowReverse;
        const float gap = cs.column_gap.Resolve(0);
        int n = 0;
        for (auto& c : st.children) {
            ElementState& cst = S(c.get());
            // Skips the same nodes as LayoutFlex does. The two must agree, or gaps would be
            // counted for items that do not exist.
            if (cst.style.display == Display::None || IsCollapsibleWhitespace(c.get())) continue;
            if (!cst.is_text && IsOutOfFlow(cst.style)) continue;
            float w;
            if (cst.is_text) {
                float lm = 0, bm = 0, bn = 0;
                InlineIntrinsic(c.get(), lm, bm, bn);
                w = max_content ? std::max(lm, bm) : bn;
            } else {
                w = OuterIntrinsic(c.get(), max_content);
            }
            // Items in a row add up with gaps between them, so three of 50 with gap 10 need 170. A
            // wrapping row can put each item on its own line, so its minimum is the widest item,
            // as it is for a column.
            if (row && (max_content || cs.flex_wrap == FlexWrap::Nowrap)) result += w + (n ? gap : 0);
            else result = std::max(result, w);
            ++n;
        }
    } else {
        float line_max = 0, best_max = 0, best_min = 0;
        for (auto& c : st.children) {
            ElementState& cst = S(c.get());
            if (cst.style.display == Display::None) continue;
            if (!cst.is_text && IsOutOfFlow(cst.style)) continue;
            if (!cst.is_text && IsBlockLevel(cst.style)) {
                // A block ends the line before it, so inline content on its two sides is not added
                // together.
                best_max = std::max(best_max, line_max);
                line_max = 0;
                const float w = OuterIntrinsic(c.get(), max_content);
                // w answers only the mode that was asked for, yet goes into both totals. That
                // works because just the total for that mode is returned.
                best_max = std::max(best_max, w);
                best_min = std::max(best_min, w);
            } else {
                InlineIntrinsic(c.get(), line_max, best_max, best_min);
            }
        }
        best_max = std::max(best_max, line_max);
        result = max_content ? best_max : best_min;
    }
    const float adjust = cs.box_sizing == BoxSizing::BorderBox ? ed.InnerH() : 0;
    // Percentage limits have no base yet, so a minimum counts as 0 and a maximum as none.
    result = Clamp(result, cs.min_width.IsPercent() ? Len::Px(0) : cs.min_width,
                   cs.max_width.IsPercent() ? Len::Auto() : cs.max_width, 0, adjust);
    cached = result;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Flexbox

float Engine::LayoutFlex(Element* e, float cx, float cy, float width, float height, float min_h, float max_h) {
    // Runs in a fixed order: collect items, split them into lines, resolve main sizes, find cross
    // sizes, then align and place. For a row the main axis is x, for a column it is y. The return
    // value is the content height in both cases.
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    const bool row = cs.flex_direction == FlexDirection::Row || cs.flex_direction == FlexDirection::RowReverse;
    const bool reverse = cs.flex_direction == FlexDirection::RowReverse || cs.flex_direction == FlexDirection::ColumnReverse;
    const bool wrap = cs.flex_wrap != FlexWrap::Nowrap;
    const float main_gap = (row ? cs.column_gap : cs.row_gap).Resolve(row ? width : std::max(0.f, height));
    const float cross_gap = (row ? cs.row_gap : cs.column_gap).Resolve(row ? std::max(0.f, height) : width);
    // A column without a known height has an infinite main axis, so its items neither wrap, grow
    // nor shrink.
    const float avail_main = row ? width : (height >= 0 ? height : kInf);
    // Negative for a row whose height is still open. For a column it is the width, which Layout
    // has already settled.
    const float definite_cross = row ? height : width;

    struct Item {
        Element* el;
        bool text;
        Edges ed;
        // Content-box sizes: base is the flex basis, hyp the basis within min and max, main the
        // final size after growing or shrinking, and cross the size on the other axis.
        float base = 0, hyp = 0, main = 0, cross = 0;
        float min_main = 0, max_main = kInf;
        float grow = 0, shrink = 1;
        bool frozen = false;
        Align align = Align::Stretch;
        // Stretching applies only while the item's own cross size is auto.
        bool cross_auto = true;
    };
    Vector<Item> items;
    for (auto& child : st.children) {
        Element* c = child.get();
        ElementState& cst = S(c);
        if (cst.style.display == Display::None) { ZeroLayout(c); continue; }
        if (IsCollapsibleWhitespace(c)) { ZeroLayout(c); cst.has_layout = true; continue; }
        if (!cst.is_text && IsOutOfFlow(cst.style)) { cst.static_position = {cx, cy}; continue; }
        Item it{c, cst.is_text, ResolveEdges(cst.style, width)};
        const ComputedStyle& ics = cst.style;
        const float adjust_main = ics.box_sizing == BoxSizing::BorderBox ? (row ? it.ed.InnerH() : it.ed.InnerV()) : 0;
        // Bare text acts as an item without edges. It uses the container's line metrics, may
        // shrink but not grow, and keeps the default alignment.
        if (it.text) {
            it.ed = Edges{};
            float lm = 0, bm = 0, bn = 0;
            InlineIntrinsic(c, lm, bm, bn);
            const Metrics m = LineMetrics(e);
            it.base = row ? std::max(lm, bm) : m.line_height;
            it.grow = 0;
            it.shrink = 1;
            it.min_main = 0;
        } else {
            const Len& main_size = row ? ics.width : ics.height;
            const float main_base = row ? width : height;
            // The basis comes from flex-basis, then from width or height, then from the content.
            // Percentages are skipped when the container's main size is unknown.
            if (!ics.flex_basis.IsAuto() && !(ics.flex_basis.IsPercent() && main_base < 0)) {
                it.base = ics.flex_basis.Resolve(main_base) - adjust_main;
            } else if (!main_size.IsAuto() && !(main_size.IsPercent() && main_base < 0)) {
                it.base = main_size.Resolve(main_base) - adjust_main;
            } else if (row) {
                it.base = IntrinsicWidth(c, true);
            } else {
                // A content height is only known after a real layout, so the item is laid out at
                // the container's width here and again later with its final height.
                LayoutInput in;
                in.available_width = width;
                in.cb_width = width;
                in.cb_height = height;
                Layout(c, in);
                it.base = cst.box.content.y;
            }
            const Len& mn = row ? ics.min_width : ics.min_height;
            const Len& mx = row ? ics.max_width : ics.max_height;
            it.min_main = mn.IsAuto() || (mn.IsPercent() && main_base < 0) ? 0 : std::max(0.f, mn.Resolve(main_base) - adjust_main);
            it.max_main = mx.IsAuto() || (mx.IsPercent() && main_base < 0) ? kInf : mx.Resolve(main_base) - adjust_main;
            it.grow = ics.flex_grow;
            it.shrink = ics.flex_shrink;
            it.align = ics.align_self == Align::Auto ? cs.align_items : ics.align_self;
            it.cross_auto = (row ? ics.height : ics.width).IsAuto();
        }
        it.base = std::max(0.f, it.base);
        // std::clamp needs its upper bound to be at least the lower one. Raising the maximum
        // ensures that and lets min win a conflict.
        it.hyp = std::clamp(it.base, it.min_main, std::max(it.min_main, it.max_main));
        items.push_back(it);
    }
    auto outer_main = [&](const Item& it, float size) { return size + (row ? it.ed.H() : it.ed.V()); };

    // Lines.
    Vector<std::pair<size_t, size_t>> lines;
    {
        size_t begin = 0;
        float used = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const float w = outer_main(items[i], items[i].hyp);
            // In a container of 100 with gap 10, two items of 40 use 90, and a third would need
            // 140, so it starts a new line. The test i > begin leaves at least one item on a line
            // even when that item is too wide.
            if (wrap && i > begin && used + main_gap + w > avail_main + 0.01f) {
                lines.push_back({begin, i});
                begin = i;
                used = 0;
            }
            used += (i > begin ? main_gap : 0) + w;
        }
        // An empty container still gets one line, so the code below can rely on lines.size() being
        // at least 1 when it divides by it.
        if (begin < items.size() || lines.empty()) lines.push_back({begin, items.size()});
    }

    // Resolve flexible lengths per line.
    for (auto [b, en] : lines) {
        if (b == en) continue;
        float sum = 0;
        for (size_t i = b; i < en; ++i) sum += outer_main(items[i], items[i].hyp);
        sum += main_gap * float(en - b - 1);
        // The direction is chosen once from the clamped sizes and kept through all rounds below.
        const bool growing = std::isfinite(avail_main) && sum < avail_main;
        for (size_t i = b; i < en; ++i) {
            Item& it = items[i];
            it.main = it.hyp;
            // Frozen items keep their size. This covers items with no factor in the chosen
            // direction, text in a growing line, and everything when the main axis is unlimited.
            it.frozen = !std::isfinite(avail_main) || (growing ? it.grow <= 0 : it.shrink <= 0) || (it.text && growing);
        }
        // Each round shares out the free space, limits the results, freezes items that hit a
        // limit, and tries again with the rest. The loop ends when the limits no longer change the
        // sum or no flexible item is left, and the round limit bounds it in any case.
        for (int iter = 0; iter < 32 && std::isfinite(avail_main); ++iter) {
            float free = avail_main - main_gap * float(en - b - 1);
            float factor = 0;
            for (size_t i = b; i < en; ++i) {
                const Item& it = items[i];
                if (it.frozen) free -= outer_main(it, it.main);
                else {
                    free -= outer_main(it, it.base);
                    // Shrinking is weighted by size. Bases of 200 and 100 in a container of 200
                    // are 100 too wide: with equal factors the first gives up about 67 and the
                    // second about 33.
                    factor += growing ? it.grow : it.shrink * it.base;
                }
            }
            if (factor <= 0) break;
            if (growing && factor < 1) free *= factor;  // grow factors summing below 1 take that share
            float violation = 0;
            for (size_t i = b; i < en; ++i) {
                Item& it = items[i];
                if (it.frozen) continue;
                const float share = growing ? it.grow / factor : it.shrink * it.base / factor;
                const float target = it.base + free * share;
                const float clamped = std::clamp(target, it.min_main, std::max(it.min_main, it.max_main));
                // A positive sum means the minimums added more than the maximums removed, so the
                // items at their minimum are frozen next. A negative sum freezes those at their
                // maximum.
                violation += clamped - target;
                it.main = std::max(0.f, clamped);
            }
            if (std::fabs(violation) < 0.01f) break;
            for (size_t i = b; i < en; ++i) {
                Item& it = items[i];
                if (it.frozen) continue;
                const float target_clamped = it.main;
                const bool min_v = target_clamped <= it.min_main + 1e-4f && violation > 0;
                const bool max_v = target_clamped >= it.max_main - 1e-4f && violation < 0;
                if (min_v || max_v) it.frozen = true;
            }
        }
    }

    // Cross sizes from a layout at the resolved main size.
    auto layout_item = [&](Item& it, float forced_cross) {
        // A negative forced_cross asks for the natural cross size. Text is only measured here, and
        // its lines are made during placement, when the position is known.
        if (it.text) {
            const float w = row ? it.main : (forced_cross >= 0 ? forced_cross : width);
            it.cross = row ? LineMetrics(e).line_height : w;
            return;
        }
        LayoutInput in;
        in.available_width = width;
        in.cb_width = width;
        in.cb_height = height;
        if (row) {
            in.forced_width = it.main;
            if (forced_cross >= 0) in.forced_height = forced_cross;
        } else {
            in.forced_height = it.main;
            if (forced_cross >= 0) in.forced_width = forced_cross;
            else in.shrink = it.align != Align::Stretch || !it.cross_auto;
            in.available_width = width;
        }
        Layout(it.el, in);
        const BoxModel& bx = S(it.el).box;
        it.cross = row ? bx.content.y : bx.content.x;
    };
    Vector<float> line_cross(lines.size(), 0);
    for (size_t li = 0; li < lines.size(); ++li) {
        for (size_t i = lines[li].first; i < lines[li].second; ++i) {
            Item& it = items[i];
            // The first pass uses natural sizes, because a line's cross size must be known before
            // items can stretch to it.
            layout_item(it, -1);
            line_cross[li] = std::max(line_cross[li], it.cross + (row ? it.ed.V() : it.ed.H()));
        }
    }
    // A single line takes the container's full cross size when that is known, so alignment works
    // against the container and not against the tallest item.
    if (lines.size() == 1 && definite_cross >= 0) line_cross[0] = definite_cross;
    float total_cross = 0;
    for (size_t li = 0; li < lines.size(); ++li) total_cross += line_cross[li] + (li ? cross_gap : 0);
    float container_cross = definite_cross >= 0 ? definite_cross : total_cross;
    if (!row && definite_cross < 0) container_cross = width;
    // Limits the open height here as Layout will do again afterwards, so align-content in a
    // wrapping container can share out the space that a min-height adds.
    if (row && height < 0) container_cross = std::max(min_h, std::min(total_cross, max_h));

    // align-content
    float cross_free = container_cross - total_cross;
    // cross_pos is the start of the next line and cross_between the distance between lines. With
    // space-around, two lines and 40 to spare start at 10 and stand 20 further apart than the gap.
    float cross_pos = 0, cross_between = cross_gap;
    if (lines.size() > 1 || wrap) {
        switch (cs.align_content) {
            case Align::FlexEnd: cross_pos = cross_free; break;
            case Align::Center: cross_pos = cross_free / 2; break;
            case Align::SpaceBetween: if (lines.size() > 1) cross_between += cross_free / float(lines.size() - 1); break;
            case Align::SpaceAround: cross_pos = cross_free / float(lines.size()) / 2; cross_between += cross_free / float(lines.size()); break;
            case Align::SpaceEvenly: cross_pos = cross_free / float(lines.size() + 1); cross_between += cross_free / float(lines.size() + 1); break;
            case Align::Auto: case Align::Stretch:
                if (cross_free > 0) for (float& lc : line_cross) lc += cross_free / float(lines.size());
                break;
            default: break;
        }
    }
    Vector<size_t> line_order(lines.size());
    // Wrap-reverse changes the order in which lines are placed, not which items belong to them.
    for (size_t li = 0; li < lines.size(); ++li) line_order[li] = cs.flex_wrap == FlexWrap::WrapReverse ? lines.size() - 1 - li : li;

    float main_extent = 0;
    for (size_t oi = 0; oi < line_order.size(); ++oi) {
        const size_t li = line_order[oi];
        const auto [b, en] = lines[li];
        const float lc = line_cross[li];
        // Stretch and cross placement.
        float used = 0;
        for (size_t i = b; i < en; ++i) {
            Item& it = items[i];
            if (!it.text && it.align == Align::Stretch && it.cross_auto) {
                const Len& mxc = row ? S(it.el).style.max_height : S(it.el).style.max_width;
                // The line's size less the item's own edges gives the content size to stretch to.
                // Laying out again with it also gives a row item a definite height, which its
                // children's percentage heights can then use.
                float target = std::max(0.f, lc - (row ? it.ed.V() : it.ed.H()));
                if (!mxc.IsAuto() && !mxc.IsPercent()) target = std::min(target, mxc.value);
                if (std::fabs(target - it.cross) > 0.001f || true) layout_item(it, target);
            }
            used += outer_main(it, it.main) + (i > b ? main_gap : 0);
        }
        // justify-content
        float free = (std::isfinite(avail_main) ? avail_main : used) - used;
        // pos runs along the main axis and between is added after each item. With space-evenly,
        // three items and 80 to spare have 20 before the first and 20 on top of each gap. The
        // space-sharing modes ignore negative free space, while flex-end and center let
        // overflowing items start before the container's edge.
        float pos = 0, between = main_gap;
        const size_t n = en - b;
        switch (cs.justify_content) {
            case Justify::FlexStart: break;
            case Justify::FlexEnd: pos = free; break;
            case Justify::Center: pos = free / 2; break;
            case Justify::SpaceBetween: if (n > 1 && free > 0) between += free / float(n - 1); break;
            case Justify::SpaceAround: if (free > 0) { pos = free / float(n) / 2; between += free / float(n); } break;
            case Justify::SpaceEvenly: if (free > 0) { pos = free / float(n + 1); between += free / float(n + 1); } break;
        }
        const float main_size = std::isfinite(avail_main) ? avail_main : used;
        main_extent = std::max(main_extent, used);
        for (size_t k = 0; k < n; ++k) {
            Item& it = items[b + k];
            const float outer = outer_main(it, it.main);
            // Reversed directions mirror the position: in a container of 300, a first item of 100
            // starts at 300 - 0 - 100 = 200.
            const float start = reverse ? main_size - pos - outer : pos;
            const float cross_outer = it.cross + (row ? it.ed.V() : it.ed.H());
            float cpos = 0;
            switch (it.align) {
                case Align::FlexEnd: cpos = lc - cross_outer; break;
                case Align::Center: cpos = (lc - cross_outer) / 2; break;
                default: break;
            }
            // Item positions refer to the margin box, so the leading margins are added to reach
            // the border-box origin that offset stores.
            const float main_off = start + (row ? it.ed.margin[3] : it.ed.margin[0]);
            const float cross_off = cross_pos + cpos + (row ? it.ed.margin[0] : it.ed.margin[3]);
            if (it.text) {
                const float x = cx + (row ? main_off : cross_off), y = cy + (row ? cross_off : main_off);
                // LayoutInlineRun writes the text node's offset and fragments itself. The extra
                // half unit keeps rounding from wrapping text that was measured to fit exactly.
                LayoutInlineRun(e, {it.el}, x, y, row ? it.main + 0.5f : it.cross);
            } else {
                S(it.el).offset = row ? Vector2f(cx + main_off, cy + cross_off) : Vector2f(cx + cross_off, cy + main_off);
            }
            pos += outer + between;
        }
        cross_pos += lc + cross_between;
    }
    // A column with an open height reports the longest line, and Layout then applies min and max
    // height to it.
    if (row) return container_cross;
    return height >= 0 ? height : main_extent;
}

// ---------------------------------------------------------------------------------------------
// Out-of-flow elements

Element* ContainingBlock(Element* e) {
    // The nearest ancestor that is a document, is positioned or has transforms. The result is null
    // when there is none, and PlaceOutOfFlow then uses the document.
    for (Element* p = S(e).parent; p; p = S(p).parent) {
        const ElementState& ps = S(p);
        if (ps.is_document || ps.style.position != Position::Static || ps.style.transforms) return p;
    }
    return nullptr;
}

// Adds a parent before its descendants and also looks inside out-of-flow elements. PlaceOutOfFlow
// relies on this order, since an outer box must be laid out before one that is positioned against
// it. Hidden subtrees are left out.
void CollectOutOfFlow(Element* e, Vector<Element*>& out) {
    for (auto& c : S(e).children) {
        ElementState& cs = S(c.get());
        if (cs.is_text || cs.style.display == Display::None) continue;
        if (IsOutOfFlow(cs.style)) out.push_back(c.get());
        CollectOutOfFlow(c.get(), out);
    }
}

// Absolute border-box origin computed from the stored offsets, for placing out-of-flow boxes
// before the whole tree's positions are updated.
Vector2f AbsoluteOf(Element* e) {
    // Follows the same rules as UpdateAbsolutePositions, so a change to one needs the same change
    // in the other. It climbs through the stored offsets because the absolute fields of elements
    // below the document may still date from before this layout.
    const ElementState& st = S(e);
    if (!st.parent || st.is_document) return (st.parent ? S(st.parent).absolute : Vector2f()) + st.offset + st.relative_shift;
    if (!st.is_text && st.has_layout && IsOutOfFlow(st.style)) {
        if (st.style.position == Position::Fixed) return st.cb_offset;
        if (Element* cb = st.containing_block) {
            const ElementState& c = S(cb);
            // cb_offset counts from the containing block's scrolled padding box, hence the border
            // added and the scroll taken off.
            return AbsoluteOf(cb) + Vector2f(c.box.border[3], c.box.border[0]) - c.scroll + st.cb_offset;
        }
    }
    return AbsoluteOf(st.parent) - S(st.parent).scroll + st.offset + st.relative_shift;
}

// Must run after in-flow layout and after the document's offset is set, because it reads finished
// boxes and static positions. The list is kept between calls and holds plain pointers, so changes
// to the tree have to set out_of_flow_dirty before the next call.
void Engine::PlaceOutOfFlow(Element* doc) {
    ElementState& ds = S(doc);
    if (ds.out_of_flow_dirty) {
        ds.out_of_flow.clear();
        CollectOutOfFlow(doc, ds.out_of_flow);
        ds.out_of_flow_dirty = false;
    }
    for (Element* a : ds.out_of_flow) {
        ElementState& st = S(a);
        const ComputedStyle& cs = st.style;
        Element* parent = st.parent;
        Vector2f cb_pos;  // padding box of the containing block, in context coordinates
        Vector2f cb_size;
        // Fixed elements use the viewport as their containing block, wherever they are in the
        // tree.
        if (cs.position == Position::Fixed) {
            cb_size = viewport_;
        } else {
            Element* cb = ContainingBlock(a);
            if (!cb) cb = doc;
            const ElementState& cbs = S(cb);
            cb_pos = AbsoluteOf(cb) + Vector2f(cbs.box.border[3], cbs.box.border[0]);
            cb_size = {cbs.box.content.x + cbs.box.padding[1] + cbs.box.padding[3],
                       cbs.box.content.y + cbs.box.padding[0] + cbs.box.padding[2]};
            // An inline element can span several lines, and its first fragment then provides the
            // size.
            if (!cbs.inline_fragments.empty() && cbs.style.display == Display::Inline) {
                cb_size = cbs.inline_fragments.front().size;
            }
        }
        const Edges ed = ResolveEdges(cs, cb_size.x);
        LayoutInput in;
        in.cb_width = cb_size.x;
        in.cb_height = cb_size.y;
        const bool l = !cs.left.IsAuto(), r = !cs.right.IsAuto(), t = !cs.top.IsAuto(), b = !cs.bottom.IsAuto();
        const float left = cs.left.Resolve(cb_size.x), right = cs.right.Resolve(cb_size.x);
        const float top = cs.top.Resolve(cb_size.y), bottom = cs.bottom.Resolve(cb_size.y);
        if (l && r && cs.width.IsAuto()) {
            // Both edges pinned and an auto width stretch the box: a block of 400 with left 10,
            // right 30 and 20 of edges leaves a content width of 340.
            in.forced_width = std::max(0.f, cb_size.x - left - right - ed.H());
            in.available_width = cb_size.x - left - right;
        } else {
            in.shrink = true;
            // Otherwise the box fits its content within the room that the given offsets leave.
            in.available_width = std::max(0.f, cb_size.x - (l ? left : 0) - (r ? right : 0));
        }
        // Unlike the width, a height without both offsets needs no other mode, since Layout takes
        // it from the style or the content.
        if (t && b && cs.height.IsAuto()) in.forced_height = std::max(0.f, cb_size.y - top - bottom - ed.V());
        Layout(a, in);
        const BoxModel& bx = st.box;
        const Vector2f parent_abs = parent ? AbsoluteOf(parent) : Vector2f();
        const Vector2f parent_scroll = parent ? S(parent).scroll : Vector2f();
        Vector2f pos;  // border-box origin in context coordinates
        // static_position is relative to the parent and moves with the parent's scrolling, as
        // in-flow siblings do.
        const Vector2f static_abs = parent_abs + st.static_position - parent_scroll;
        Element* cb_element = cs.position == Position::Fixed ? nullptr : ContainingBlock(a);
        if (cs.position != Position::Fixed && !cb_element) cb_element = doc;
        // left wins when both are set. The right edge needs the finished border width, which is
        // why Layout comes first: a block at 50 that is 400 wide, with right 30 and a 100 wide
        // box, gives 50 + 400 - 30 - 100 = 320.
        if (l) pos.x = cb_pos.x + left + bx.margin[3];
        else if (r) pos.x = cb_pos.x + cb_size.x - right - bx.margin[1] - bx.BorderWidth();
        else pos.x = static_abs.x + bx.margin[3];
        if (t) pos.y = cb_pos.y + top + bx.margin[0];
        else if (b) pos.y = cb_pos.y + cb_size.y - bottom - bx.margin[2] - bx.BorderHeight();
        else pos.y = static_abs.y + bx.margin[0];
        // offset stays relative to the parent, as for other elements, and ComputeScrollSize reads
        // it. Absolute positions are derived from cb_offset instead.
        st.offset = pos - parent_abs + parent_scroll;
        st.relative_shift = {};
        st.containing_block = cb_element;
        const Vector2f old_cb_offset = st.cb_offset;
        // Taken from the scrolled padding box, so AbsoluteOf and UpdateAbsolutePositions, which
        // subtract the scroll again, arrive back at pos.
        st.cb_offset = cb_element ? pos - (cb_pos - S(cb_element).scroll) : pos;
        // Layout may have been answered from its cache and marked nothing, so a box that merely
        // moved has to be marked here.
        if (st.cb_offset != old_cb_offset) MarkPositionsDirty(a);
    }
}

}  // namespace

// Turns the stored offsets into absolute positions from the top down. parent_absolute is expected
// to have the parent's scroll subtracted already, as the recursion does.
void UpdateAbsolutePositions(Element* e, Vector2f parent_absolute) {
    ElementState& st = S(e);
    Vector2f abs = parent_absolute + st.offset + st.relative_shift;
    if (!st.is_text && st.has_layout && !st.is_document && IsOutOfFlow(st.style)) {
        // Out-of-flow boxes follow their containing block (and its scrolling), not their parent.
        if (st.style.position == Position::Fixed) abs = st.cb_offset;
        else if (Element* cb = st.containing_block) {
            // Reads the containing block's absolute field directly. That value is current because
            // the containing block is an ancestor and was updated earlier in this walk.
            const ElementState& c = S(cb);
            abs = c.absolute + Vector2f(c.box.border[3], c.box.border[0]) - c.scroll + st.cb_offset;
        }
    }
    // A subtree that neither moved nor changed inside keeps its positions.
    if (abs == st.absolute && !st.positions_dirty) return;
    st.absolute = abs;
    st.positions_dirty = false;
    const Vector2f base = st.absolute - st.scroll;
    for (auto& c : st.children) UpdateAbsolutePositions(c.get(), base);
}

// Lays out one document against the viewport, sets its offset, and then places its out-of-flow
// elements. Absolute positions are not updated here and need UpdateAbsolutePositions afterwards.
void LayoutDocument(ElementDocument* doc, Vector2f viewport, LayoutStats& stats) {
    Engine engine(viewport, stats);
    ElementState& ds = S(doc);
    // A hidden document is marked clean without touching its children, and its out-of-flow
    // elements are not placed either.
    if (ds.style.display == Display::None) {
        ds.has_layout = true;
        ds.layout_dirty = ds.child_layout_dirty = false;
        return;
    }
    LayoutInput in;
    in.available_width = viewport.x;
    in.cb_width = viewport.x;
    in.cb_height = viewport.y;
    const ComputedStyle& cs = ds.style;
    const bool abs = cs.position == Position::Absolute || cs.position == Position::Fixed;
    if (abs) {
        // An absolute or fixed document with auto width shrinks to its content unless both left
        // and right are set.
        in.shrink = cs.width.IsAuto() && !(!cs.left.IsAuto() && !cs.right.IsAuto());
    }
    engine.Layout(doc, in);
    const BoxModel& b = ds.box;
    // A document has no flow parent to place it, so its position starts from its own margins.
    // Offsets from the style replace that below when it is absolute or fixed.
    Vector2f pos{b.margin[3], b.margin[0]};
    if (abs) {
        if (!cs.left.IsAuto()) pos.x = cs.left.Resolve(viewport.x) + b.margin[3];
        else if (!cs.right.IsAuto()) pos.x = viewport.x - cs.right.Resolve(viewport.x) - b.margin[1] - b.BorderWidth();
        if (!cs.top.IsAuto()) pos.y = cs.top.Resolve(viewport.y) + b.margin[0];
        else if (!cs.bottom.IsAuto()) pos.y = viewport.y - cs.bottom.Resolve(viewport.y) - b.margin[2] - b.BorderHeight();
    }
    ds.offset = pos;
    ds.relative_shift = {};
    if (cs.position == Position::Relative) {
        if (!cs.left.IsAuto()) ds.relative_shift.x = cs.left.Resolve(viewport.x);
        if (!cs.top.IsAuto()) ds.relative_shift.y = cs.top.Resolve(viewport.y);
    }
    // Comes last because the containing block positions are computed from the document's offset
    // and shift set just above.
    engine.PlaceOutOfFlow(doc);
}

}  // namespace Detail
}  // namespace Rml
