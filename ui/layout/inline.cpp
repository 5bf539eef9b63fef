// Inline formatting with line breaking, and intrinsic widths.
#include <algorithm>
#include <deque>
#include <cmath>
#include <limits>

#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {

namespace {

// One step of a run flattened into a list. Open and Close stand for the left and right edges of an
// inline element, Box for an element placed as a whole, and Break for a forced line end. `run`
// points into the text node's runs or into the caller's `pieces`, so both must outlive the atoms.
struct Atom {
    enum Kind : uint8_t { Text, Open, Close, Box, Break } kind;
    Element* el;
    const TextRun* run = nullptr;
    float width = 0;   // without the trailing space
    float space = 0;   // trailing space
    bool leading_space = false;
    bool break_after = false;
};

// Tells whether a single word may be split when it is wider than the line. CollectAtoms applies it
// only to text that may wrap at all.
bool BreaksWords(const ComputedStyle& cs) {
    return cs.overflow_wrap != OverflowWrap::Normal || cs.word_break == WordBreak::BreakAll ||
           cs.word_break == WordBreak::BreakWord;
}

// Splits a word wider than the line into pieces that fit (at least one character each), kept
// in `pieces` while the atoms point at them.
void SplitWord(Element* text, const TextRun& r, float width, std::deque<TextRun>& pieces, Vector<const TextRun*>& out) {
    FontInstance* font = S(text).font;
    const float spacing = S(text).style.letter_spacing;
    TextRun cur;
    size_t i = 0;
    while (i < r.text.size()) {
        size_t j = i;
        char32_t cp = 0xfffd;
        // A byte that cannot be decoded is taken alone, so the index moves forward on every step
        // and malformed text cannot stall the loop.
        if (!NextCodepoint(r.text, j, cp) || j <= i) j = i + 1;
        const float w = (font ? font->GetGlyph(cp).advance : 0.f) + spacing;
        // The test for an empty piece guarantees at least one character per piece, even when the
        // line is narrower than a character. Seven characters of width 10 in a line of 35 split
        // into 3, 3 and 1.
        if (!cur.text.empty() && cur.width + w > width) {
            pieces.push_back(std::move(cur));
            // Pointers to elements of a deque stay valid when more are appended at its end; with a
            // vector, growth would leave the earlier ones dangling.
            out.push_back(&pieces.back());
            cur = TextRun();
        }
        cur.text.append(r.text, i, j - i);
        cur.width += w;
        i = j;
    }
    // The trailing space and forced break belong to the end of the word, so only the last piece
    // carries them.
    cur.space = r.space;
    cur.forced_break = r.forced_break;
    pieces.push_back(std::move(cur));
    out.push_back(&pieces.back());
}

// Flattens an element's subtree in document order. Text gives an atom per word or piece, an inline
// element wraps its children's atoms in an Open and Close pair, and other in-flow elements become
// a single Box. `width` is the full width of the run, without regard to floats.
void CollectAtoms(Engine& engine, Element* e, Vector<Atom>& atoms, float width, int depth, std::deque<TextRun>& pieces) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None || IsTableColumn(cs)) { ZeroLayout(e); return; }
    if (st.is_text) {
        const bool wraps = Wraps(cs.white_space);
        const bool breaks = wraps && BreaksWords(cs);
        for (const TextRun& whole : PrepareRuns(e)) {
            Vector<const TextRun*> parts;
            if (breaks && whole.width > width && width > 0) SplitWord(e, whole, width, pieces, parts);
            else parts.push_back(&whole);
          for (size_t p = 0; p < parts.size(); ++p) {
            const TextRun& r = *parts[p];
            const bool last_part = p + 1 == parts.size();
            Atom a{Atom::Text, e};
            a.run = &r;
            a.width = r.width;
            a.space = r.space;
            a.leading_space = p == 0 && whole.leading_space;
            // A line may break after a word followed by a space and between the pieces of a split
            // word, provided the text wraps.
            a.break_after = wraps && (r.space > 0 || !last_part);
            atoms.push_back(a);
            if (last_part && r.forced_break) atoms.push_back(Atom{Atom::Break, e});
          }
        }
        return;
    }
    // Out-of-flow elements leave no atom, so they neither take room nor separate words.
    // LayoutInlineRun gives them a static position at its end.
    if (IsOutOfFlow(cs)) return;
    if (st.tag == "br") {
        ZeroLayout(e);
        atoms.push_back(Atom{Atom::Break, e});
        return;
    }
    // An inline element nested beyond the depth limit falls through and is laid out as one atomic
    // box, which bounds this recursion.
    if (cs.display == Display::Inline && depth < kMaxDepth) {
        FontOf(e);
        Edges ed = ResolveEdges(cs, width);
        Atom open{Atom::Open, e};
        // Side 3 is left and side 1 is right. Top and bottom edges are absent here, as they do not
        // affect line breaking or line height.
        open.width = ed.margin[3] + ed.border[3] + ed.padding[3];
        atoms.push_back(open);
        for (auto& c : st.children) CollectAtoms(engine, c.get(), atoms, width, depth + 1, pieces);
        Atom close{Atom::Close, e};
        close.width = ed.margin[1] + ed.border[1] + ed.padding[1];
        atoms.push_back(close);
        return;
    }
    // Atomic inline box: inline-block, inline-flex, or a block inside an inline.
    LayoutInput in;
    in.available_width = width;
    in.cb_width = width;
    // Inline-level boxes shrink to their content, while a block inside inline content may take the
    // available width. The layout must happen now, since the breaking needs the box's margin
    // width.
    in.shrink = !IsBlockLevel(cs);
    engine.Layout(e, in);
    Atom box{Atom::Box, e};
    box.width = st.box.MarginWidth();
    atoms.push_back(box);
}

// text-overflow: ellipsis: a fragment that runs past `limit` (container coordinates) is cut to
// end in an ellipsis; fragments that start past it are dropped.
void Ellipsize(Element* text, Vector<TextFragment>& list, float limit) {
    FontInstance* font = S(text).font;
    // Without a font nothing can be measured, so the fragments stay uncut.
    if (!font) return;
    const float spacing = S(text).style.letter_spacing;
    const String ellipsis = "\xE2\x80\xA6";
    const float ell = font->MeasureString(ellipsis, spacing);
    Vector<TextFragment> kept;
    for (TextFragment& f : list) {
        if (f.position.x + f.width <= limit + 0.01f) {
            kept.push_back(std::move(f));
            continue;
        }
        if (f.position.x >= limit) continue;
        String cut;
        float w = 0;
        size_t i = 0;
        while (i < f.text.size()) {
            size_t j = i;
            char32_t cp = 0xfffd;
            if (!NextCodepoint(f.text, j, cp) || j <= i) j = i + 1;
            const float a = font->GetGlyph(cp).advance + spacing;
            // Stops while the ellipsis still fits. For a fragment at 0 with a limit of 100,
            // characters 20 wide and an ellipsis of 10, four characters are kept: 80 + 10 fits,
            // while a fifth would need 110. If no character fits, the ellipsis alone remains.
            if (f.position.x + w + a + ell > limit) break;
            cut.append(f.text, i, j - i);
            w += a;
            i = j;
        }
        // Spaces at the cut are removed so the ellipsis directly follows a visible character, and
        // the width is reduced to match.
        while (!cut.empty() && cut.back() == ' ') {
            cut.pop_back();
            w -= font->MeasureString(" ", spacing);
        }
        f.text = cut + ellipsis;
        f.width = w + ell;
        kept.push_back(std::move(f));
    }
    list = std::move(kept);
}

// Drops collapsible spaces that follow a space in atoms [from, end); `last_space` carries the state
// over from the atoms before. Returns the lowest atom index it changed (end when none).
size_t CollapseSpaces(Vector<Atom>& atoms, size_t from, bool& last_space) {
    // Starting from the list's size, one past the last atom, this means "nothing changed".
    // LineProbe uses the result to find out whether lines it already broke are affected.
    size_t changed = atoms.size();
    for (size_t ai = from; ai < atoms.size(); ++ai) {
        Atom& a = atoms[ai];
        if (a.kind == Atom::Text) {
            // A leading space right after another space, or at the start of a line that follows a
            // forced break, is dropped.
            if (a.leading_space && last_space) a.leading_space = false;
            if (a.leading_space) {
                // Move the space onto the previous text atom so it can become a break opportunity;
                // after an inline element's end it follows that end, outside the element's box.
                a.leading_space = false;
                for (size_t pi = ai; pi-- > 0;) {
                    Atom* p = &atoms[pi];
                    if (p->kind == Atom::Text || p->kind == Atom::Box || p->kind == Atom::Close) {
                        // The receiver gets the space only when it has none, so two adjoining
                        // spaces never add up. It may lie before `from`, in an atom handled by an
                        // earlier call, and that is why its index is reported.
                        if (p->space == 0) {
                            p->space = a.run && S(a.el).font ? S(a.el).font->MeasureString(" ") : S(a.el).style.font_size * 0.3f;
                            p->break_after = Wraps(S(a.el).style.white_space);
                            changed = std::min(changed, pi);
                        }
                        break;
                    }
                }
            }
            // An atom with neither width nor space leaves the state alone, so empty text between
            // two spaces does not stop them from collapsing. Preserved white space does not count
            // as a collapsible space.
            if (a.width > 0 || a.space > 0) last_space = a.space > 0 && CollapsesSpaces(S(a.el).style.white_space);
        } else if (a.kind == Atom::Box) {
            last_space = false;
        } else if (a.kind == Atom::Break) {
            // Treating a break like a space makes the next line start without a leading space.
            last_space = true;
        }
    }
    return changed;
}

// `above` and `below` are the line's extents from its baseline. They are filled in during
// placement; breaking sets just the atom range and sometimes the width.
struct Line {
    size_t begin, end;  // atoms [begin, end)
    float width = 0;
    float above = 0, below = 0;
};

// Where a line starts: its first atom, the atom breaking goes on from and the width the atoms
// between take (a line that starts after a wrap carries the atoms since the last break).
struct LineStart {
    size_t begin = 0, next = 0;
    float x = 0;
    bool has_content = false;
};

// Breaks atoms [start.next, end) into lines: closed lines are appended to `lines` (and their
// successors' starts to `starts`); returns the start of the line still open. `room(li)`: the
// width line li may take.
template <typename Room>
LineStart BreakLines(const Vector<Atom>& atoms, LineStart start, bool can_wrap, Vector<Line>& lines,
                     Vector<LineStart>* starts, Room&& room) {
    // Greedy breaking that can resume in the middle of a run: `start` holds the state the loop had
    // when that line was opened. The last line is not closed here, and the caller turns the
    // returned start into a line or carries on from it later.
    Line line{start.begin, start.begin};
    float x = start.x;
    bool has_content = start.has_content;
    bool break_ok = false;
    size_t last_break = start.begin;
    for (size_t i = start.next; i < atoms.size(); ++i) {
        const Atom& a = atoms[i];
        if (a.kind == Atom::Break) {
            // The Break atom belongs to the line it ends, which lets placement tell such a line
            // from a wrapped one.
            line.end = i + 1;
            line.width = x;
            lines.push_back(line);
            line = Line{i + 1, i + 1};
            x = 0;
            has_content = false;
            break_ok = false;
            start = {i + 1, i + 1, 0.f, false};
            if (starts) starts->push_back(start);
            continue;
        }
        const bool atom_wraps = a.kind == Atom::Text ? Wraps(S(a.el).style.white_space) : can_wrap;
        // The atom's trailing space is not counted, so it may hang past the edge: with 60 used in
        // a room of 100, a word of 38 with a space of 5 still fits. A Close atom never starts a
        // line, which keeps an element's right edge with its content. `has_content` prevents
        // wrapping a line that holds nothing visible yet.
        if (has_content && break_ok && atom_wraps && x + a.width > room(lines.size()) + 0.01f && a.kind != Atom::Close) {
            // Break before the last break opportunity's follower.
            line.end = last_break;
            lines.push_back(line);
            line = Line{last_break, last_break};
            x = 0;
            // Atoms since the last break opportunity move to the new line together with this one,
            // so their widths are summed again. Atom i itself is added below without another
            // check; if it is too wide, it overflows.
            for (size_t k = last_break; k < i; ++k) x += atoms[k].width + atoms[k].space;
            has_content = i > last_break;
            break_ok = false;
            start = {last_break, i, x, has_content};
            if (starts) starts->push_back(start);
        }
        x += a.width + a.space;
        // The edges of inline elements and empty text are not content, so a line holding just
        // those is not wrapped.
        if (a.kind == Atom::Text || a.kind == Atom::Box) has_content = has_content || a.width > 0 || a.kind == Atom::Box;
        // The next line would begin after this atom. The atoms that follow stay attached to each
        // other until another one allows a break.
        if (a.break_after) { break_ok = true; last_break = i + 1; }
    }
    return start;
}

// The room of each line of a run beside its floats, judged at the container's line height.
struct LineRooms {
    float x0, y0, width, band;
    const Vector<FloatBox>* floats = nullptr;
    Vector<float> left, avail;
    float operator()(size_t li) {
        // Entries are computed on demand and in order, then reused. A change of the floats
        // therefore requires cutting the lists back, as LineProbe::Extend does.
        while (left.size() <= li) {
            const float top = y0 + float(left.size()) * band;
            const float l = floats ? FloatInset(*floats, top, top + band, true, x0, width) : 0.f;
            const float r = floats ? FloatInset(*floats, top, top + band, false, x0, width) : 0.f;
            left.push_back(l);
            avail.push_back(std::max(0.f, width - l - r));
        }
        return avail[li];
    }
};

}  // namespace

float FloatInset(const Vector<FloatBox>& floats, float y0, float y1, bool left, float x0, float width) {
    float inset = 0;
    // Starts at the first float whose `reach` passes y0 and stops at the first one that starts at
    // or below y1. The early stop relies on the tops never falling within the list.
    for (auto it = FirstFloatBelow(floats, y0); it != floats.end() && it->top < y1; ++it) {
        const FloatBox& f = *it;
        // `reach` also covers earlier floats, so a float found by the search may itself have ended
        // above y0 and needs its own check.
        if (f.left != left || f.bottom <= y0) continue;
        // The widest intrusion counts. In a range from 0 to 300, a right float starting at 220
        // gives an inset of 80.
        inset = std::max(inset, left ? f.x1 - x0 : x0 + width - f.x0);
    }
    // A float entirely outside the range gives 0, and one that covers it gives the full width.
    return std::clamp(inset, 0.f, width);
}

// Collects atoms, collapses spaces, breaks lines, places the atoms on them, and then derives
// fragments, boxes and offsets for the elements of the run. Up to the last step positions are in
// the container's coordinates. Returns the height of all lines.
float Engine::LayoutInlineRun(Element* container, const Vector<Element*>& items, float x0, float y0, float width,
                              const Vector<FloatBox>* floats) {
    const ComputedStyle& ccs = S(container).style;
    Vector<Atom> atoms;
    std::deque<TextRun> pieces;  // parts of words broken to fit the line
    for (Element* item : items) CollectAtoms(*this, item, atoms, width, S(container).depth, pieces);

    // The run starts as if after a space, so white space at its very beginning takes no room.
    bool last_space = true;
    CollapseSpaces(atoms, 0, last_space);

    Vector<Line> lines;
    // The band is at least 1, so successive lines move down past the floats even with a line
    // height of 0.
    LineRooms rooms{x0, y0, width, std::max(1.f, LineMetrics(container).line_height), floats, {}, {}};
    {
        const LineStart open = BreakLines(atoms, LineStart{}, Wraps(ccs.white_space), lines, nullptr, rooms);
        Line line{open.begin, atoms.size()};
        // The atoms left over form the last line. An empty run still gets a line with the
        // container's line height, while a run ending in a forced break gets no additional empty
        // one.
        if (line.end > line.begin || lines.empty()) lines.push_back(line);
    }
    Vector<float>& line_left = rooms.left;
    Vector<float>& line_avail = rooms.avail;
    auto line_room = [&](size_t li) { return rooms(li); };

    // Vertical metrics and placement.
    const Metrics strut = LineMetrics(container);
    float y = y0;
    struct Pos { float x, top, baseline; bool spread; };
    Vector<Pos> pos(atoms.size());
    Vector<float> line_top(lines.size()), line_base(lines.size());
    for (size_t li = 0; li < lines.size(); ++li) {
        Line& line = lines[li];
        // The line height left over after ascent and descent is split evenly above and below. A
        // line height of 20 with ascent 12 and descent 4 gives half 2, so above is 14 and below is
        // 6. The container's own font sets this as the minimum for each line.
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
            // Spaces before a close still trail; a space after it replaces them.
            if (a.kind == Atom::Text || a.kind == Atom::Box || (a.kind == Atom::Close && a.space > 0)) trailing = a.space;
            if (a.kind == Atom::Text) {
                if (a.width > 0) any_content = true;
                const Metrics m = LineMetrics(a.el);
                const float h = (m.line_height - (m.ascent + m.descent)) / 2;
                above = std::max(above, m.ascent + h);
                below = std::max(below, m.descent + h);
            } else if (a.kind == Atom::Box) {
                any_content = true;
                const ElementState& bst = S(a.el);
                // A box normally stands with its bottom margin edge on the baseline. With middle
                // alignment its center is raised by a quarter of the ascent: a height of 40 and an
                // ascent of 12 give 23 above and 17 below. The box placement further down must use
                // the same numbers.
                const float hgt = bst.box.MarginHeight();
                if (bst.style.vertical_align == VerticalAlign::Middle) {
                    const float xh = strut.ascent * 0.5f;
                    above = std::max(above, hgt / 2 + xh / 2);
                    below = std::max(below, hgt / 2 - xh / 2);
                } else {
                    above = std::max(above, hgt);
                }
            } else if (a.kind == Atom::Open) {
                any_content = any_content || a.width > 0;
            }
        }
        // A collapsible space at the line's end does not count, as otherwise right-aligned and
        // centered lines would sit off by it.
        line.width = x - (CollapsesSpaces(ccs.white_space) ? trailing : 0);
        if (!any_content && line.end > line.begin && atoms[line.end - 1].kind != Atom::Break) {
            // Only empty inline parts: keep the line but with the strut height.
        }
        line.above = above;
        line.below = below;
        // Calling line_room first matters: it fills `left` and `avail` for this line. Breaking
        // asks for the room only when a wrap is possible, so the entries may not exist yet.
        float shift = line_room(li) >= 0 ? line_left[li] : 0.f;
        const float free = line_avail[li] - line.width;
        if (ccs.text_align == TextAlign::Right) shift += free;
        else if (ccs.text_align == TextAlign::Center) shift += free / 2;
        // Justified lines (all but the last and those ending in a break) spread the free space
        // over their spaces.
        float extra = 0;
        size_t last_content = line.begin;
        for (size_t i = line.begin; i < line.end; ++i)
            if (atoms[i].kind == Atom::Text || atoms[i].kind == Atom::Box) last_content = i;
        const bool ends_in_break = line.end > line.begin && atoms[line.end - 1].kind == Atom::Break;
        if (ccs.text_align == TextAlign::Justify && li + 1 < lines.size() && !ends_in_break && free > 0) {
            int gaps = 0;
            // The space after the last word or box is not a gap to widen. With 30 free and three
            // gaps each one grows by 10, and the atoms after a gap move by the sum of those before
            // them.
            for (size_t i = line.begin; i < last_content; ++i)
                if (atoms[i].kind != Atom::Open && atoms[i].kind != Atom::Break && atoms[i].space > 0) ++gaps;
            if (gaps > 0) extra = free / float(gaps);
        }
        line_top[li] = y;
        line_base[li] = y + above;
        float spread = 0;
        for (size_t i = line.begin; i < line.end; ++i) {
            // From here on the atom's x is in the container's coordinates; before this line it was
            // relative to the start of its line.
            pos[i].x += x0 + shift + spread;
            pos[i].top = y;
            pos[i].baseline = y + above;
            // Recorded because words in a justified line are further apart than one space and
            // cannot share a fragment.
            pos[i].spread = extra > 0;
            if (extra > 0 && i < last_content && atoms[i].kind != Atom::Open && atoms[i].kind != Atom::Break && atoms[i].space > 0)
                spread += extra;
        }
        y += above + below;
    }

    // Positions of every node of the run, in the container's coordinates.
    std::unordered_map<Element*, Vector2f> origin;
    std::unordered_map<Element*, Vector<std::pair<size_t, size_t>>> spans;  // per inline element: [open line, atoms]
    // Maps an atom to its line in constant time. Atoms that no line covers fall back to the last
    // line.
    Vector<size_t> atom_line(atoms.size(), lines.empty() ? size_t(0) : lines.size() - 1);
    for (size_t li = 0; li < lines.size(); ++li)
        for (size_t i = lines[li].begin; i < lines[li].end && i < atoms.size(); ++i) atom_line[i] = li;
    auto line_of = [&](size_t atom) { return atom_line[atom]; };
    // Text fragments.
    std::unordered_map<Element*, Vector<TextFragment>> frags;
    std::unordered_map<Element*, size_t> last_word;  // the atom last added to the element's fragments
    auto one_space = [](Element* el) {
        const ElementState& t = S(el);
        // Has to be comparable to the measured space of an atom, hence the letter spacing. A node
        // without a font uses the same estimate of 0.3 times the font size as CollapseSpaces.
        return t.font ? t.font->MeasureString(" ", 0) + t.style.letter_spacing : t.style.font_size * 0.3f;
    };
    for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom& a = atoms[i];
        if (a.kind != Atom::Text) continue;
        Vector<TextFragment>& list = frags[a.el];
        const size_t li = line_of(i);
        const Metrics m = LineMetrics(a.el);
        const float top = pos[i].baseline - m.ascent;
        // A word joins the fragment of the word before it on the same line when one space
        // separates them; preserved runs of spaces and empty runs start a new fragment.
        const bool continues = !list.empty() && i > 0 && last_word[a.el] == i - 1 && line_of(i - 1) == li &&
                               !pos[i].spread && (atoms[i - 1].space == 0 || std::abs(atoms[i - 1].space - one_space(a.el)) < 0.01f);
        if (continues) {
            TextFragment& f = list.back();
            // Zero space between neighbours, as between the pieces of a split word, joins them
            // directly; otherwise one space character is put back in. The width then runs to the
            // end of the new word, so it includes the space between.
            if (atoms[i - 1].space > 0) f.text += ' ';
            f.text += a.run->text;
            f.width = pos[i].x + a.width - f.position.x;
            last_word[a.el] = i;
        } else {
            // An empty run adds no fragment. The node's list already exists in `frags` by now, so
            // the node still gets its layout below.
            if (a.width == 0 && a.run->text.empty()) continue;
            last_word[a.el] = i;
            TextFragment f;
            f.text = a.run->text;
            f.position = {pos[i].x, top};
            f.width = a.width;
            f.baseline = m.ascent;
            list.push_back(std::move(f));
        }
    }
    // Must come before the bounding boxes are computed, so that they are based on the shortened
    // text.
    if (ccs.text_overflow == TextOverflow::Ellipsis && ccs.overflow_x != Overflow::Visible)
        for (auto& [el, list] : frags) Ellipsize(el, list, x0 + width);
    for (auto& [el, list] : frags) {
        ElementState& tst = S(el);
        float minx = kInf, miny = kInf, maxx = -kInf, maxy = -kInf;
        const Metrics m = LineMetrics(el);
        for (const TextFragment& f : list) {
            minx = std::min(minx, f.position.x);
            miny = std::min(miny, f.position.y);
            maxx = std::max(maxx, f.position.x + f.width);
            maxy = std::max(maxy, f.position.y + m.ascent + m.descent);
        }
        // A node whose list is empty, because it had no visible words or all were cut off, gets a
        // zero-sized box at the start of the run in place of infinite bounds.
        if (list.empty()) { minx = x0; miny = y0; maxx = x0; maxy = y0; }
        origin[el] = {minx, miny};
        // Fragments are stored relative to the node's top left corner, so the node can later be
        // moved by changing its offset alone.
        for (TextFragment& f : list) f.position -= Vector2f(minx, miny);
        tst.text_fragments = std::move(list);
        tst.box = BoxModel();
        tst.box.content = {maxx - minx, maxy - miny};
        tst.has_layout = true;
        // Text nodes get their layout here and not through Layout, so this is where their dirty
        // flags have to be cleared.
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
        // Mirrors the extents used for the line height: a quarter of the ascent plus half the box
        // above the baseline.
        if (bst.style.vertical_align == VerticalAlign::Middle) top = pos[i].baseline - strut.ascent * 0.25f - hgt / 2;
        // `top` is the margin edge; the margins are added because the stored origin is that of the
        // border box.
        origin[a.el] = {pos[i].x + bst.box.margin[3], top + bst.box.margin[0]};
    }
    // Inline elements: one fragment per line they touch.
    for (size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i].kind != Atom::Open) continue;
        Element* el = atoms[i].el;
        size_t close = i;
        int depth = 0;
        for (size_t k = i; k < atoms.size(); ++k) {
            if (atoms[k].el == el && atoms[k].kind == Atom::Open) ++depth;
            // Finds the Close that matches this Open by counting nested pairs of the same element.
            if (atoms[k].el == el && atoms[k].kind == Atom::Close && --depth == 0) { close = k; break; }
        }
        ElementState& ist = S(el);
        const Edges ed = ResolveEdges(ist.style, width);
        const Metrics m = LineMetrics(el);
        const size_t l0 = line_of(i), l1 = line_of(close);
        Vector<InlineFragment> list;
        for (size_t li = l0; li <= l1 && li < lines.size(); ++li) {
            // On its first line the fragment starts after the left margin. On the lines after it,
            // it starts at the line's first atom, since the left edge is drawn once.
            float left = li == l0 ? pos[i].x + ed.margin[3] : x0 + (pos[lines[li].begin].x - x0);
            float right;
            // On the last line the fragment includes the right padding and border but not the
            // margin. On the earlier lines it ends at the last atom, without that atom's trailing
            // space.
            if (li == l1) right = pos[close].x + atoms[close].width - ed.margin[1];
            else {
                const size_t last = lines[li].end - 1;
                right = pos[last].x + atoms[last].width;
            }
            InlineFragment f;
            // Measured from the baseline with the element's own font. Vertical padding and border
            // extend beyond the text and may overlap neighbouring lines, as they were not part of
            // the line's height.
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
        // The edges are taken off the bounding box of all fragments, so content plus border and
        // padding gives that box again. An element on two lines thus has a box that spans both.
        ist.box.content = {std::max(0.f, maxx - minx - ed.InnerH()), std::max(0.f, maxy - miny - ed.InnerV())};
        ist.has_layout = true;
        ist.layout_dirty = ist.child_layout_dirty = false;
        ist.geometry_dirty = true;
        ist.ink_dirty = true;  // culling reads it: recomputed from the fragments when asked for
        ClearLayoutKids(ist);
        ist.relative_shift = {};
        // Left wins over right and top over bottom when both are set. Vertical percentages resolve
        // against 0. The shift is stored apart from the offset, so it does not affect the
        // placement of anything in the run.
        if (ist.style.position == Position::Relative) {
            if (!ist.style.left.IsAuto()) ist.relative_shift.x = ist.style.left.Resolve(width);
            else if (!ist.style.right.IsAuto()) ist.relative_shift.x = -ist.style.right.Resolve(width);
            if (!ist.style.top.IsAuto()) ist.relative_shift.y = ist.style.top.Resolve(0);
            else if (!ist.style.bottom.IsAuto()) ist.relative_shift.y = -ist.style.bottom.Resolve(0);
        }
    }
    // Offsets relative to each node's parent origin.
    for (auto& [el, p] : origin) {
        Element* parent = S(el).parent;
        Vector2f parent_origin;
        // Direct children of the container are already relative to it. For deeper nodes the parent
        // is looked up among the run's own elements, and its origin is subtracted.
        if (parent != container) {
            auto it = origin.find(parent);
            if (it != origin.end()) parent_origin = it->second;
        }
        S(el).offset = p - parent_origin;
    }
    // Out-of-flow elements inside inline content sit at the start of the run.
    std::function<void(Element*)> statics = [&](Element* e) {
        for (auto& c : S(e).children) {
            ElementState& cst = S(c.get());
            // The search goes down through inline elements only, because an atomic box in the run
            // is laid out on its own.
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
// The line a growing run has reached

struct LineProbe::Impl {
    // State carried from one Extend to the next. `atoms` grows at its end, and `pieces` has to
    // live as long as they do, because atoms of split words point into it.
    Element* container;
    float width;
    bool can_wrap;
    bool collapses;
    LineRooms rooms;
    Vector<Atom> atoms;
    std::deque<TextRun> pieces;
    size_t collected = 0;  // items of the run turned into atoms
    bool last_space = true;
    Vector<Line> lines;             // closed lines
    // Holds one entry more than `lines`, as the open line has a start but is not closed. Extend
    // keeps this balance when it cuts both back.
    Vector<LineStart> starts{LineStart{}};  // the start of every line, the open one last
    size_t reported = 0;            // the line the last answer named
};

LineProbe::LineProbe(Element* container, float x0, float y0, float width) : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    p.container = container;
    p.width = width;
    const ComputedStyle& cs = S(container).style;
    p.can_wrap = Wraps(cs.white_space);
    p.collapses = CollapsesSpaces(cs.white_space);
    // The floats are passed with each Extend, so none are set here. The geometry matches what
    // LayoutInlineRun builds for the same run, which keeps the breaks of both in step.
    p.rooms = LineRooms{x0, y0, width, std::max(1.f, LineMetrics(container).line_height), nullptr, {}, {}};
}

LineProbe::~LineProbe() = default;

// Adds the atoms of the new items, cuts the broken lines back to the first one that may have
// changed, and breaks on from there. Items seen before must keep their places in the list, because
// they are recognised by count alone.
LastLine LineProbe::Extend(Engine& engine, const Vector<Element*>& items, const Vector<FloatBox>* floats) {
    Impl& p = *impl_;
    const size_t first_new = p.atoms.size();
    for (; p.collected < items.size(); ++p.collected)
        CollectAtoms(engine, items[p.collected], p.atoms, p.width, S(p.container).depth, p.pieces);
    // The collapse state is carried over, so a space at the start of a new item is judged against
    // the end of the previous one.
    const size_t changed = CollapseSpaces(p.atoms, first_new, p.last_space);
    // Floats placed since the last answer sit on its line or lower: the lines before it keep their
    // breaks, unless a space moved onto an atom of theirs.
    size_t restart = std::min(p.reported, p.lines.size());
    while (restart > 0 && p.starts[restart].begin > changed) --restart;
    // `starts` keeps one more entry than `lines`: the start of the line that is broken again next.
    p.lines.resize(restart);
    p.starts.resize(restart + 1);
    p.rooms.floats = floats;
    // Rooms of the lines from here on were computed with the earlier floats and have to be asked
    // for again.
    if (p.rooms.left.size() > restart) {
        p.rooms.left.resize(restart);
        p.rooms.avail.resize(restart);
    }
    const LineStart open = BreakLines(p.atoms, p.starts.back(), p.can_wrap, p.lines, &p.starts, p.rooms);
    size_t index = p.lines.size(), begin = open.begin, end = p.atoms.size();
    // After a forced break the open line is empty. The answer then names the line that ended with
    // the break, as LayoutInlineRun would not create another one either.
    if (end == begin && !p.lines.empty()) {
        index = p.lines.size() - 1;
        begin = p.lines.back().begin;
        end = p.lines.back().end;
    }
    // The line's width without its trailing collapsible space, as placement measures it.
    float x = 0, trailing = 0;
    for (size_t i = begin; i < end; ++i) {
        const Atom& a = p.atoms[i];
        x += a.width + a.space;
        if (a.kind == Atom::Text || a.kind == Atom::Box || (a.kind == Atom::Close && a.space > 0)) trailing = a.space;
    }
    // Limits how far the next call has to go back.
    p.reported = index;
    return LastLine{index, x - (p.collapses ? trailing : 0.f), p.rooms(index)};
}

// ---------------------------------------------------------------------------------------------
// Intrinsic sizes

void Engine::InlineIntrinsic(Element* e, float& line_max, float& best_max, float& best_min) {
    // Measures without breaking lines. `line_max` is the width of the line being built and carries
    // over between siblings, `best_max` the longest line finished so far, `best_min` the widest
    // part that cannot be broken. The caller still has to take the larger of line_max and best_max
    // at the end.
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None || (!st.is_text && IsOutOfFlow(cs))) return;
    if (st.is_text) {
        for (const TextRun& r : PrepareRuns(e)) {
            // A leading space counts only when something stands before it on the line.
            line_max += (r.leading_space && line_max > 0 ? r.space : 0) + r.width + r.space;
            best_min = std::max(best_min, r.width);
            if (r.forced_break) { best_max = std::max(best_max, line_max); line_max = 0; }
        }
        // Text that may not wrap needs its whole line, including what precedes it there, as its
        // minimum.
        if (!Wraps(cs.white_space)) best_min = std::max(best_min, line_max);
        return;
    }
    if (st.tag == "br") { best_max = std::max(best_max, line_max); line_max = 0; return; }
    if (cs.display == Display::Inline) {
        // Intrinsic widths are computed before a containing width is known, so edges are resolved
        // against 0 here and percentages add nothing.
        const Edges ed = ResolveEdges(cs, 0);
        line_max += ed.margin[3] + ed.border[3] + ed.padding[3];
        for (auto& c : st.children) InlineIntrinsic(c.get(), line_max, best_max, best_min);
        line_max += ed.margin[1] + ed.border[1] + ed.padding[1];
        return;
    }
    // An atomic box cannot be split over lines, so its own minimum counts as one unbreakable part.
    const float mx = OuterIntrinsic(e, true), mn = OuterIntrinsic(e, false);
    line_max += mx;
    best_min = std::max(best_min, mn);
}

float Engine::OuterIntrinsic(Element* e, bool max_content) {
    const ComputedStyle& cs = S(e).style;
    const Edges ed = ResolveEdges(cs, 0);
    // A fixed width settles the result without looking at the content. With border-box sizing, a
    // width of 200 and 10 of padding on both sides, the content is 180 and the edges bring it back
    // to 200 plus margins.
    if (!cs.width.IsAuto() && !cs.width.IsPercent()) {
        const float w = cs.width.value - (cs.box_sizing == BoxSizing::BorderBox ? ed.InnerH() : 0);
        return std::max(0.f, w) + ed.H();
    }
    return IntrinsicWidth(e, max_content) + ed.H();
}

float Engine::IntrinsicWidth(Element* e, bool max_content) {
    ElementState& st = S(e);
    // Minimum and maximum have separate caches, and a negative value means not computed yet. The
    // cached value is ignored while the element or something below it is marked for layout.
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
        // A fixed height scales the width by the image's proportions: a 200 by 100 image at height
        // 50 becomes 100 wide.
        if (!cs.height.IsAuto() && !cs.height.IsPercent() && natural.y > 0) result = cs.height.value * natural.x / natural.y;
    } else if (cs.display == Display::TableRow) {
        // Cells side by side.
        for (auto& c : st.children) {
            const ElementState& cst = S(c.get());
            if (cst.is_text || cst.style.display == Display::None || IsOutOfFlow(cst.style)) continue;
            result += OuterIntrinsic(c.get(), max_content);
        }
    } else if (IsFlex(cs)) {
        const bool row = cs.flex_direction == FlexDirection::Row || cs.flex_direction == FlexDirection::RowReverse;
        const float gap = cs.column_gap.Resolve(0);
        int n = 0;
        for (auto& c : st.children) {
            ElementState& cst = S(c.get());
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
            // A row adds up its items and gaps, while a column, or a wrapping row at its minimum,
            // needs just the widest item. Items of 50 and 80 with a gap of 10 give 140 in a row
            // and 80 in a column.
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
                // A block child ends the inline line before it, so the widths of text on either
                // side of it are not added together.
                best_max = std::max(best_max, line_max);
                line_max = 0;
                const float w = OuterIntrinsic(c.get(), max_content);
                // `w` was measured for the requested mode alone. It may go into both results
                // because just the one for that mode is read at the end.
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
    // Percentage limits have no base yet, so a minimum counts as 0 and a maximum as none. The
    // limited value is what gets cached.
    result = Clamp(result, cs.min_width.IsPercent() ? Len::Px(0) : cs.min_width,
                   cs.max_width.IsPercent() ? Len::Auto() : cs.max_width, 0, adjust);
    cached = result;
    return result;
}

}  // namespace Detail
}  // namespace Rml
