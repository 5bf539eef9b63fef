// Layout: the per-element entry with its cache, block flow and the document pass.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {

Edges ResolveEdges(const ComputedStyle& cs, float cb_width) {
    Edges e;
    const float base = cb_width > 0 ? cb_width : 0;
    for (int i = 0; i < 4; ++i) {
        e.margin[i] = cs.margin[i].Resolve(base, 0);
        e.padding[i] = std::max(0.f, cs.padding[i].Resolve(base, 0));
        e.border[i] = cs.border_width[i];
    }
    return e;
}

float Clamp(float v, const Len& min, const Len& max, float base, float box_adjust) {
    float hi = max.IsAuto() || (max.IsPercent() && base < 0) ? kInf : max.Resolve(base) - box_adjust;
    float lo = min.IsAuto() || (min.IsPercent() && base < 0) ? 0 : min.Resolve(base) - box_adjust;
    lo = std::max(0.f, lo);
    return std::max(lo, std::min(v, hi));
}

namespace {

// What block flow hands an in-flow block child.
LayoutInput BlockChildInput(float width, float cb_height) {
    LayoutInput in;
    in.available_width = width;
    in.cb_width = width;
    in.cb_height = cb_height;
    return in;
}

}  // namespace

void AddToFlowInk(ElementState& st, Element* child) {
    const ElementState& c = S(child);
    if (c.ink_unbounded) {
        st.flow_ink_unbounded = true;
        return;
    }
    const Vector2f o = OffsetOf(child) + c.relative_shift;
    st.flow_ink_up = std::max(st.flow_ink_up, -(c.relative_shift.y + c.ink_lo.y));
    st.flow_ink_down = std::max(st.flow_ink_down, c.relative_shift.y + c.ink_hi.y - c.box.BorderHeight());
    st.flow_ink_x0 = std::min(st.flow_ink_x0, o.x + c.ink_lo.x);
    st.flow_ink_x1 = std::max(st.flow_ink_x1, o.x + c.ink_hi.x);
}

namespace {

// Ink of a sorted flow from its summary, after an incremental update.
void FlowInk(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    st.ink_dirty = false;
    st.ink_lo = {0, 0};
    st.ink_hi = {st.box.BorderWidth(), st.box.BorderHeight()};
    st.ink_unbounded = cs.transforms || cs.filters || cs.backdrop_filters || cs.box_shadows || st.flow_ink_unbounded;
    const bool clips = cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible;
    if (clips || st.ink_unbounded || st.flow_ink_x0 > st.flow_ink_x1) return;
    Element* first = nullptr;
    Element* last = nullptr;
    for (auto& c : st.children)
        if (S(c.get()).flow_block) { first = c.get(); break; }
    for (auto it = st.children.rbegin(); it != st.children.rend(); ++it)
        if (S(it->get()).flow_block) { last = it->get(); break; }
    if (!first) return;
    const float top = OffsetOf(first).y - st.flow_ink_up;
    const float bottom = OffsetOf(last).y + S(last).box.BorderHeight() + st.flow_ink_down;
    st.ink_lo = {std::min(st.ink_lo.x, st.flow_ink_x0), std::min(st.ink_lo.y, top)};
    st.ink_hi = {std::max(st.ink_hi.x, st.flow_ink_x1), std::max(st.ink_hi.y, bottom)};
}

// Whether a block shares its vertical margins with its first and last in-flow children: not when it
// starts a new formatting context (document, flex item, out of flow, inline-block, clipping) or is
// replaced content.
bool SharesMarginsWithChildren(Element* e, const LayoutInput& in, bool image) {
    const ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (st.is_document || !st.parent || image || cs.display != Display::Block || IsOutOfFlow(cs)) return false;
    if (cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible) return false;
    if (in.shrink || in.forced_width >= 0 || in.forced_height >= 0) return false;
    const ComputedStyle& ps = S(st.parent).style;
    return !IsFlex(ps) && ps.display != Display::Inline;
}

}  // namespace

void Engine::Layout(Element* e, const LayoutInput& in) {
    ElementState& st = S(e);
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
    const float adjust_w = border_box ? ed.InnerH() : 0;
    const float adjust_h = border_box ? ed.InnerV() : 0;

    // Width.
    Vector2f natural;
    const bool image = ImageSize(e, natural);
    const bool definite_h = in.forced_height >= 0 || (!cs.height.IsAuto() && !(cs.height.IsPercent() && in.cb_height < 0));
    float width;
    if (in.forced_width >= 0) {
        width = in.forced_width;
    } else if (image && cs.width.IsAuto()) {
        // Replaced content: the natural width, or the width that keeps the ratio to a set height.
        float w = natural.x;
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
            const float room = in.available_width - (width + ed.InnerH()) -
                               (ml ? 0 : box.margin[3]) - (mr ? 0 : box.margin[1]);
            if (ml && mr) box.margin[3] = box.margin[1] = std::max(0.f, room / 2);
            else if (ml) box.margin[3] = std::max(0.f, room);
            else if (mr) box.margin[1] = std::max(0.f, room);
        }
    } else if (in.shrink) {
        const float avail = std::max(0.f, in.available_width - ed.H());
        const float mn = IntrinsicWidth(e, false), mx = IntrinsicWidth(e, true);
        width = Clamp(std::min(std::max(mn, avail), mx), cs.min_width, cs.max_width, in.cb_width, adjust_w);
    } else {
        width = Clamp(std::max(0.f, in.available_width - ed.H()), cs.min_width, cs.max_width, in.cb_width, adjust_w);
    }
    width = std::max(0.f, width);

    // Definite height, when there is one.
    float height = -1;
    if (in.forced_height >= 0) height = in.forced_height;
    else if (!cs.height.IsAuto() && !(cs.height.IsPercent() && in.cb_height < 0))
        height = Clamp(cs.height.Resolve(in.cb_height) - adjust_h, cs.min_height, cs.max_height, in.cb_height, adjust_h);
    const float min_h = cs.min_height.IsAuto() || (cs.min_height.IsPercent() && in.cb_height < 0) ? 0 : std::max(0.f, cs.min_height.Resolve(in.cb_height) - adjust_h);
    const float max_h = cs.max_height.IsAuto() || (cs.max_height.IsPercent() && in.cb_height < 0) ? kInf : cs.max_height.Resolve(in.cb_height) - adjust_h;

    const float cx = ed.border[3] + ed.padding[3], cy = ed.border[0] + ed.padding[0];
    float content_h;
    const bool incremental = st.has_layout && !st.layout_dirty && st.last_input == in && st.tag != "select" &&
                             (IsFlex(cs) ? UpdateFlexColumn(e, cx, width, height, min_h, max_h, content_h)
                                         : UpdateFlow(e, cx, cy, width, height, content_h));
    if (!incremental) {
        FoldFlowShifts(e);
        st.outer_top = st.outer_bottom = {};
        st.outer_top.Add(box.margin[0]);
        st.outer_bottom.Add(box.margin[2]);
        st.collapses_through = false;
        if (IsFlex(cs)) {
            content_h = LayoutFlex(e, cx, cy, width, height, min_h, max_h);
        } else if (cs.display == Display::Table) {
            content_h = LayoutTable(e, cx, cy, width, height);
        } else {
            const bool shares = SharesMarginsWithChildren(e, in, image);
            const bool top = shares && ed.border[0] == 0 && ed.padding[0] == 0;
            const bool bottom = shares && height < 0 && min_h == 0 && ed.border[2] == 0 && ed.padding[2] == 0;
            content_h = LayoutFlow(e, cx, cy, width, height, top, bottom);
            if (st.tag == "select") content_h = PlaceSelectParts(e, cx, cy, width, height, content_h);
        }
    }
    if (height < 0 && image) content_h = natural.x > 0 ? width * natural.y / natural.x : natural.y;
    // A text input (its text is a child node) is one line high even while its value is empty.
    if (height < 0 && st.tag == "input" && !st.children.empty() && S(st.children.front().get()).is_text)
        content_h = std::max(content_h, LineMetrics(e).line_height);
    if (height < 0) height = std::max(min_h, std::min(content_h, max_h));
    box.content = {width, std::max(0.f, height)};

    // position: relative
    st.relative_shift = {};
    if (cs.position == Position::Relative) {
        if (!cs.left.IsAuto()) st.relative_shift.x = cs.left.Resolve(in.cb_width);
        else if (!cs.right.IsAuto()) st.relative_shift.x = -cs.right.Resolve(in.cb_width);
        if (!cs.top.IsAuto()) st.relative_shift.y = cs.top.Resolve(in.cb_height, 0);
        else if (!cs.bottom.IsAuto()) st.relative_shift.y = -cs.bottom.Resolve(in.cb_height, 0);
    }
    const bool clips = cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible;
    if (incremental && !clips && st.scroll == Vector2f()) {
        st.scroll_size_dirty = true;  // nothing scrolls here: computed when asked for
    } else if (incremental && st.scroll_tail && !st.scroll_size_dirty) {
        UpdateScrollSizeFromTail(e);
    } else {
        ComputeScrollSize(e);
    }
    // The ink follows the children: after an incremental update it comes from the flow's summary,
    // or is recomputed when drawn.
    st.ink_dirty = true;
    if (!incremental) EnsureInk(e);
    else if (st.flow_sorted) FlowInk(e);
    st.has_layout = true;
    st.layout_dirty = false;
    st.child_layout_dirty = false;
    ClearLayoutKids(st);
    st.last_input = in;
    st.last_box = box;
    st.geometry_dirty = true;
}

bool Engine::UpdateFlow(Element* e, float cx, float cy, float width, float cb_height, float& content_h) {
    ElementState& st = S(e);
    if (!st.flow_simple || st.layout_kids.all) return false;
    Vector<Element*> kids, appended;
    for (Element* c : st.layout_kids.list) {
        const ElementState& cst = S(c);
        if (cst.parent != e) return false;
        if (cst.index >= st.flow_children) {
            appended.push_back(c);
            continue;
        }
        if (cst.is_text || !cst.flow_block || !cst.has_layout || !IsBlockLevel(cst.style) || IsOutOfFlow(cst.style) ||
            cst.style.float_side != Float::None)
            return false;
        kids.push_back(c);
    }
    // Children appended since the last layout follow the last block, when every one is known and
    // the flow's end margin is its own.
    if (size_t(st.children.size()) != size_t(st.flow_children) + appended.size() || (!appended.empty() && st.flow_collapse_bottom))
        return false;
    std::sort(kids.begin(), kids.end(), [](Element* a, Element* b) { return S(a).index < S(b).index; });
    float moved = 0;
    for (Element* c : kids) {
        ElementState& cst = S(c);
        const BoxModel old = cst.box;
        const CollapsedMargin old_top = cst.outer_top, old_bottom = cst.outer_bottom;
        const bool old_through = cst.collapses_through;
        const float old_right = cst.offset.x + old.BorderWidth() + old.margin[1];
        Layout(c, BlockChildInput(width, cb_height));
        const BoxModel& b = cst.box;
        // A changed vertical margin collapses anew with its neighbours: lay the flow out again.
        if (!(cst.outer_top == old_top) || !(cst.outer_bottom == old_bottom) || cst.collapses_through != old_through)
            return false;
        cst.offset.x = cx + b.margin[3];
        NoteScrollChild(e, c, old_right);
        if (st.flow_sorted) {
            EnsureInk(c);
            st.ink_escapes = st.ink_escapes || cst.ink_escapes;
        }
        const float d = b.BorderHeight() - old.BorderHeight();
        AddFlowShift(e, cst.index + 1, d);
        moved += d;
    }
    // The ink summary only widens; a full layout narrows it again.
    if (st.flow_sorted)
        for (Element* c : kids) AddToFlowInk(st, c);
    st.flow_content_h = std::max(0.f, st.flow_content_h + moved);
    if (!appended.empty() && !AppendToFlow(e, appended, cx, cy, width, cb_height)) return false;
    content_h = st.flow_content_h;
    return true;
}

bool Engine::AppendToFlow(Element* e, Vector<Element*>& appended, float cx, float cy, float width, float cb_height) {
    ElementState& st = S(e);
    std::sort(appended.begin(), appended.end(), [](Element* a, Element* b) { return S(a).index < S(b).index; });
    Element* prev = nullptr;
    for (int i = st.flow_children - 1; i >= 0 && !prev; --i)
        if (S(st.children[size_t(i)].get()).flow_block) prev = st.children[size_t(i)].get();
    if (!prev) return false;
    // Offsets are stored before the pending shifts that reach them.
    auto shift_at = [&](int index) {
        float dy = 0;
        for (const FlowShift& f : st.flow_shifts)
            if (index >= f.from) dy += f.delta;
        return dy;
    };
    float bottom = OffsetOf(prev).y + S(prev).box.BorderHeight();
    CollapsedMargin pending = S(prev).outer_bottom;
    for (Element* c : appended) {
        ElementState& cst = S(c);
        const ComputedStyle& ccs = cst.style;
        cst.flow_block = false;
        if (cst.is_text || ccs.display == Display::None) {
            if (cst.is_text && !IsCollapsibleWhitespace(c)) return false;
            ZeroLayout(c);
            cst.offset = {cx, bottom - shift_at(cst.index)};
            cst.has_layout = cst.is_text || cst.has_layout;
            continue;
        }
        if (!IsBlockLevel(ccs) || IsOutOfFlow(ccs) || ccs.float_side != Float::None || ccs.clear != ClearSide::None) return false;
        Layout(c, BlockChildInput(width, cb_height));
        if (cst.collapses_through) return false;
        cst.flow_block = true;
        CollapsedMargin gap = pending;
        gap.Add(cst.outer_top);
        const float y = bottom + gap.Value();
        cst.offset = {cx + cst.box.margin[3], y - shift_at(cst.index)};
        NoteScrollChild(e, c, -1);
        bottom = y + cst.box.BorderHeight();
        pending = cst.outer_bottom;
        if (st.flow_sorted) {
            EnsureInk(c);
            st.ink_escapes = st.ink_escapes || cst.ink_escapes;
            AddToFlowInk(st, c);
        }
    }
    st.flow_content_h = std::max(0.f, bottom + pending.Value() - cy);
    st.flow_children = int(st.children.size());
    return true;
}

Vector2f ScrollSizeOf(Element* e) {
    ElementState& st = S(e);
    if (st.scroll_size_dirty) Engine::ComputeScrollSize(e);
    return st.scroll_size;
}

void FlowChildrenInRange(Element* e, float y0, float y1, size_t& first, size_t& last) {
    ElementState& st = S(e);
    const auto& kids = st.children;
    first = 0;
    last = kids.size();
    EnsureInk(e);
    if (!st.flow_sorted || st.flow_ink_unbounded || kids.size() < 16) return;
    // Offsets and bottoms grow with the index: the first child that reaches y0, up to the first
    // that starts below y1.
    auto bottom = [&](size_t i) {
        const ElementState& c = S(kids[i].get());
        return OffsetOf(kids[i].get()).y + (c.flow_block ? c.box.BorderHeight() : 0) + st.flow_ink_down;
    };
    size_t lo = 0, hi = kids.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (bottom(mid) < y0) lo = mid + 1;
        else hi = mid;
    }
    first = lo;
    last = first;
    while (last < kids.size() && OffsetOf(kids[last].get()).y - st.flow_ink_up <= y1) ++last;
}

void EnsureInk(Element* e) {
    ElementState& st = S(e);
    if (!st.ink_dirty) return;
    st.ink_dirty = false;
    const ComputedStyle& cs = st.style;
    st.ink_lo = {0, 0};
    st.ink_hi = {st.box.BorderWidth(), st.box.BorderHeight()};
    st.ink_unbounded = cs.transforms || cs.filters || cs.backdrop_filters || cs.box_shadows;
    st.ink_escapes = false;
    auto add = [&](Vector2f lo, Vector2f hi) {
        st.ink_lo = {std::min(st.ink_lo.x, lo.x), std::min(st.ink_lo.y, lo.y)};
        st.ink_hi = {std::max(st.ink_hi.x, hi.x), std::max(st.ink_hi.y, hi.y)};
    };
    for (const InlineFragment& f : st.inline_fragments) add(f.position, f.position + f.size);
    // A clipping element draws its in-flow descendants inside its own box.
    const bool clips = cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible;
    st.flow_ink_unbounded = false;
    st.flow_ink_up = st.flow_ink_down = 0;
    st.flow_ink_x0 = kInf;
    st.flow_ink_x1 = -kInf;
    for (auto& child : st.children) {
        ElementState& c = S(child.get());
        if (c.style.display == Display::None) continue;
        if (!c.is_text && IsOutOfFlow(c.style)) {
            st.ink_escapes = true;  // painted by its stacking context, wherever it is placed
            continue;
        }
        if (!c.has_layout) continue;
        if (!c.is_text) {
            EnsureInk(child.get());
            st.ink_escapes = st.ink_escapes || c.ink_escapes;
            if (st.flow_sorted && c.flow_block) AddToFlowInk(st, child.get());
        }
        if (clips || st.ink_unbounded) continue;
        const Vector2f o = OffsetOf(child.get()) + c.relative_shift;
        if (c.is_text) {
            for (const TextFragment& f : c.text_fragments)
                add(o + f.position, o + f.position + Vector2f(f.width + c.style.font_size, f.baseline + c.style.font_size));
            continue;
        }
        if (c.ink_unbounded) {
            st.ink_unbounded = true;
            continue;
        }
        add(o + c.ink_lo, o + c.ink_hi);
    }
}

namespace {

// The scroll extent a laid-out child adds to its parent's, from the parent's padding-box origin.
Vector2f ScrollReach(const BoxModel& parent, Element* child) {
    const ElementState& cst = S(child);
    const Vector2f o = OffsetOf(child) + cst.relative_shift;
    return {o.x - parent.border[3] + cst.box.BorderWidth() + cst.box.margin[1] + (cst.is_text ? 0 : parent.padding[1]),
            o.y - parent.border[0] + cst.box.BorderHeight() + cst.box.margin[2] + (cst.is_text ? 0 : parent.padding[2])};
}

bool CountsForScroll(const ElementState& cst) {
    return cst.style.display != Display::None && cst.has_layout && cst.style.position != Position::Fixed;
}

// A block of a simple flow whose margin-box bottom cannot pass a later block's.
bool FollowsInOrder(const ElementState& cst) {
    return cst.flow_block && !cst.collapses_through && cst.box.margin[0] >= 0 && cst.box.margin[2] >= 0 &&
           cst.relative_shift == Vector2f() && !IsOutOfFlow(cst.style);
}

// Stores the scroll size and keeps the scroll position inside it (a scroll area scrolled to its
// end stays there when its content grows: chat logs).
void SetScrollSize(ElementState& st, float right, float bottom) {
    const BoxModel& b = st.box;
    const BoxModel& old = st.last_box;
    const float old_max_y = st.scroll_size.y - (old.content.y + old.padding[0] + old.padding[2]);
    const bool pinned = st.has_layout && old_max_y > 0.5f && st.scroll.y >= old_max_y - 0.5f;
    st.scroll_size_dirty = false;
    st.scroll_size = {right, bottom};
    const float client_w = b.content.x + b.padding[1] + b.padding[3], client_h = b.content.y + b.padding[0] + b.padding[2];
    st.scroll.x = std::clamp(st.scroll.x, 0.f, std::max(0.f, right - client_w));
    st.scroll.y = std::clamp(pinned ? bottom : st.scroll.y, 0.f, std::max(0.f, bottom - client_h));
}

}  // namespace

void Engine::ComputeScrollSize(Element* e) {
    ElementState& st = S(e);
    const BoxModel& b = st.box;
    float right = b.content.x + b.padding[1] + b.padding[3], bottom = b.content.y + b.padding[0] + b.padding[2];
    st.scroll_tail = st.flow_simple && st.flow_sorted && !IsFlex(st.style) && st.style.display != Display::Table;
    st.scroll_right = 0;
    for (auto& c : st.children) {
        const ElementState& cst = S(c.get());
        if (!CountsForScroll(cst)) continue;
        const Vector2f reach = ScrollReach(b, c.get());
        right = std::max(right, reach.x);
        bottom = std::max(bottom, reach.y);
        if (cst.is_text) {
            st.scroll_tail = st.scroll_tail && cst.text_fragments.empty() && cst.relative_shift == Vector2f();
        } else {
            st.scroll_tail = st.scroll_tail && FollowsInOrder(cst);
            st.scroll_right = std::max(st.scroll_right, reach.x);
        }
    }
    SetScrollSize(st, right, bottom);
}

void Engine::NoteScrollChild(Element* e, Element* child, float old_right) {
    ElementState& st = S(e);
    if (!st.scroll_tail) return;
    const ElementState& cst = S(child);
    if (!FollowsInOrder(cst)) {
        st.scroll_tail = false;
        return;
    }
    const float reach = ScrollReach(st.box, child).x;
    // A child that held the furthest right edge and narrowed: the others are measured again.
    const float old_reach = old_right - st.box.border[3] + st.box.padding[1];
    if (old_right >= 0 && reach < old_reach && old_reach >= st.scroll_right - 0.01f) {
        st.scroll_tail = false;
        return;
    }
    st.scroll_right = std::max(st.scroll_right, reach);
}

void Engine::UpdateScrollSizeFromTail(Element* e) {
    ElementState& st = S(e);
    const BoxModel& b = st.box;
    float right = std::max(b.content.x + b.padding[1] + b.padding[3], st.scroll_right);
    float bottom = b.content.y + b.padding[0] + b.padding[2];
    for (size_t i = st.children.size(); i-- > 0;) {
        Element* c = st.children[i].get();
        const ElementState& cst = S(c);
        if (cst.is_text || !CountsForScroll(cst)) continue;
        bottom = std::max(bottom, ScrollReach(b, c).y);
        break;
    }
    SetScrollSize(st, right, bottom);
}

// A select's value box takes the content width less the arrow (when its own width is auto), at
// the content's left; the arrow sits at the content's right edge. Both at the content's top.
float Engine::PlaceSelectParts(Element* e, float cx, float cy, float width, float cb_height, float content_h) {
    Element* value = nullptr;
    Element* arrow = nullptr;
    for (auto& c : S(e).children) {
        const ElementState& cst = S(c.get());
        if (cst.is_text || cst.style.display == Display::None || IsOutOfFlow(cst.style)) continue;
        if (cst.tag == "selectvalue" && !value) value = c.get();
        else if (cst.tag == "selectarrow" && !arrow) arrow = c.get();
    }
    if (!value && !arrow) return content_h;
    float arrow_w = 0, bottom = 0;
    if (arrow) {
        ElementState& as = S(arrow);
        const BoxModel& b = as.box;
        arrow_w = b.MarginWidth();
        as.offset = {cx + width - arrow_w + b.margin[3], cy + b.margin[0]};
        bottom = b.MarginHeight();
    }
    if (value) {
        ElementState& vs = S(value);
        if (vs.style.width.IsAuto()) {
            const Edges ed = ResolveEdges(vs.style, width);
            LayoutInput in = BlockChildInput(width, cb_height);
            in.forced_width = std::max(0.f, width - arrow_w - ed.H());
            Layout(value, in);
        }
        const BoxModel& b = vs.box;
        vs.offset = {cx + b.margin[3], cy + b.margin[0]};
        bottom = std::max(bottom, b.MarginHeight());
    }
    S(e).flow_sorted = false;  // the parts sit side by side
    InvalidatePositions();
    return bottom;
}

void ZeroLayout(Element* e) {
    ElementState& st = S(e);
    st.box = BoxModel();
    st.offset = {};
    st.text_fragments.clear();
    st.inline_fragments.clear();
}

float Engine::LayoutFlow(Element* e, float cx, float cy, float width, float cb_height, bool collapse_top,
                         bool collapse_bottom) {
    ElementState& st = S(e);
    st.flow_simple = true;
    st.flow_sorted = true;
    float cursor = cy;
    // Margins adjoining at the cursor; while `at_top` they are part of the element's own top margin.
    CollapsedMargin pending;
    bool at_top = collapse_top;
    if (at_top) pending = st.outer_top;
    // Ends the adjoining margins at content whose top margin is `next`; the gap before it.
    auto settle = [&](const CollapsedMargin& next) {
        pending.Add(next);
        float gap = 0;
        if (at_top) st.outer_top = pending;
        else gap = pending.Value();
        pending = {};
        at_top = false;
        return gap;
    };
    // Drawing searches the children by offset and bottom: both must grow with the index.
    float prev_top = -kInf, prev_bottom = -kInf;
    auto order = [&](float top, float bottom) {
        if (top < prev_top || bottom < prev_bottom) st.flow_sorted = false;
        prev_top = std::max(prev_top, top);
        prev_bottom = std::max(prev_bottom, bottom);
    };
    auto place_empty = [&](Element* c) {
        const float y = std::max(cursor, prev_top);
        S(c).offset = {cx, y};
        order(y, y);
    };
    // Floats: boxes at the left or right edge that later lines of this flow make room for.
    Vector<FloatBox> floats;
    float last_float_top = -kInf;
    float left_bottom = -kInf, right_bottom = -kInf;  // the lowest bottom of each side's floats
    auto clear_to = [&](ClearSide side) {
        if (side == ClearSide::Both) return std::max(left_bottom, right_bottom);
        return side == ClearSide::Left ? left_bottom : right_bottom;
    };
    // A float written inside a run of inline content sits at the top of the line it was written
    // on when it fits there beside that line's content, else at the top of the next line.
    auto place_float = [&](Element* c, float min_y, const LastLine* line) {
        ElementState& cst = S(c);
        const ComputedStyle& ccs = cst.style;
        LayoutInput in = BlockChildInput(width, cb_height);
        in.shrink = ccs.width.IsAuto();
        Layout(c, in);
        const BoxModel& b = cst.box;
        const float w = b.MarginWidth(), h = std::max(b.MarginHeight(), 0.01f);
        if (line && line->width + w > line->room + 0.01f) min_y += std::max(1.f, LineMetrics(e).line_height);
        // Below the floats before it and any it clears; lower while the row beside them is too narrow.
        float y = std::max({cursor + (at_top ? 0.f : pending.Value()), last_float_top, min_y});
        if (ccs.clear != ClearSide::None) y = std::max(y, clear_to(ccs.clear));
        for (size_t tries = 0; tries <= floats.size(); ++tries) {
            const float l = FloatInset(floats, y, y + h, true, cx, width), r = FloatInset(floats, y, y + h, false, cx, width);
            if ((l == 0 && r == 0) || l + r + w <= width + 0.01f) break;
            float next = kInf;
            for (auto it = FirstFloatBelow(floats, y); it != floats.end(); ++it)
                if (it->bottom > y) next = std::min(next, it->bottom);
            if (!std::isfinite(next)) break;
            y = next;
        }
        const bool left = ccs.float_side == Float::Left;
        const float x = left ? cx + FloatInset(floats, y, y + h, true, cx, width)
                             : cx + width - FloatInset(floats, y, y + h, false, cx, width) - w;
        cst.offset = {x + b.margin[3], y + b.margin[0]};
        floats.push_back({x, x + w, y, y + h, left, std::max(floats.empty() ? -kInf : floats.back().reach, y + h)});
        (left ? left_bottom : right_bottom) = std::max(left ? left_bottom : right_bottom, y + h);
        last_float_top = y;
    };
    Vector<Element*> run;
    bool run_has_content = false;       // the run holds more than collapsible white space
    std::unique_ptr<LineProbe> probe;  // the run's lines so far, for floats written inside it
    auto flush = [&]() {
        if (run.empty()) return;
        bool only_space = true;
        for (Element* r : run)
            if (!IsCollapsibleWhitespace(r)) { only_space = false; break; }
        if (only_space) {
            for (Element* r : run) ZeroLayout(r), place_empty(r), S(r).has_layout = true;
        } else {
            st.flow_simple = false;
            cursor += settle({});
            cursor += LayoutInlineRun(e, run, cx, cursor, width, floats.empty() ? nullptr : &floats);
        }
        run.clear();
        run_has_content = false;
        probe.reset();
    };
    for (auto& child : st.children) {
        Element* c = child.get();
        ElementState& cst = S(c);
        const ComputedStyle& ccs = cst.style;
        cst.flow_block = false;
        if (ccs.display == Display::None || IsTableColumn(ccs)) {
            ZeroLayout(c);
            place_empty(c);
            continue;
        }
        if (!cst.is_text && IsOutOfFlow(ccs)) {
            st.flow_simple = false;
            cst.static_position = {cx, cursor + (run.empty() && !at_top ? pending.Value() : 0)};
            continue;
        }
        if (!cst.is_text && ccs.float_side != Float::None) {
            st.flow_simple = false;
            if (!run_has_content) {
                flush();
                place_float(c, -kInf, nullptr);
                continue;
            }
            // The line the float is written on; the run goes on (laid out with the float in place).
            const float y0 = cursor + (at_top ? 0.f : pending.Value());
            if (!probe) probe = std::make_unique<LineProbe>(e, cx, y0, width);
            const LastLine line = probe->Extend(*this, run, floats.empty() ? nullptr : &floats);
            place_float(c, y0 + float(line.index) * std::max(1.f, LineMetrics(e).line_height), &line);
            continue;
        }
        if (!cst.is_text && IsBlockLevel(ccs)) {
            flush();
            if (ccs.clear != ClearSide::None && !floats.empty()) {
                // Clearance: the block starts below the floats it clears.
                const float below = clear_to(ccs.clear);
                if (cursor + pending.Value() < below) {
                    cursor = below;
                    pending = {};
                    at_top = false;
                }
            }
            Layout(c, BlockChildInput(width, cb_height));
            const BoxModel& b = cst.box;
            cst.flow_block = true;
            if (cst.collapses_through) {
                // An empty block: its margins join the adjoining ones and it sits where they start.
                CollapsedMargin through = pending;
                through.Add(cst.outer_top);
                cst.offset = {cx + b.margin[3], cursor + (at_top ? 0 : through.Value())};
                order(cst.offset.y, cst.offset.y);
                pending.Add(cst.outer_top);
                pending.Add(cst.outer_bottom);
                continue;
            }
            const float y = cursor + settle(cst.outer_top);
            cst.offset = {cx + b.margin[3], y};
            order(y, y + b.BorderHeight());
            cursor = y + b.BorderHeight();
            pending = cst.outer_bottom;
        } else {
            run.push_back(c);
            run_has_content = run_has_content || !IsCollapsibleWhitespace(c);
        }
    }
    flush();
    st.flow_sorted = st.flow_sorted && st.flow_simple;
    if (at_top) {
        // Nothing in flow: every adjoining margin is the top one, and an empty block's bottom
        // margin collapses through it as well.
        st.outer_top = pending;
        st.collapses_through = collapse_bottom;
    } else if (collapse_bottom) {
        st.outer_bottom.Add(pending);  // the last child's bottom margin is the element's
    } else {
        cursor += pending.Value();
    }
    st.flow_content_h = std::max(0.f, cursor - cy);
    st.flow_children = int(st.children.size());
    st.flow_collapse_bottom = collapse_bottom;
    // The flow grows to hold its floats.
    for (const FloatBox& f : floats) st.flow_content_h = std::max(st.flow_content_h, f.bottom - cy);
    return st.flow_content_h;
}

void LayoutDocument(ElementDocument* doc, Vector2f viewport, LayoutStats& stats) {
    Engine engine(viewport, stats);
    ElementState& ds = S(doc);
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
    // A document is placed in the viewport by its offsets whatever its position: left and right
    // (top and bottom) with an auto width (height) stretch it.
    const bool l = !cs.left.IsAuto(), r = !cs.right.IsAuto();
    const bool t = !cs.top.IsAuto(), b_set = !cs.bottom.IsAuto();
    const Edges ed = ResolveEdges(cs, viewport.x);
    if (l && r && cs.width.IsAuto()) {
        const float room = viewport.x - cs.left.Resolve(viewport.x) - cs.right.Resolve(viewport.x);
        in.forced_width = std::max(0.f, room - ed.H());
        in.available_width = std::max(0.f, room);
    } else if (abs) {
        in.shrink = cs.width.IsAuto();
    }
    if (t && b_set && cs.height.IsAuto())
        in.forced_height = std::max(0.f, viewport.y - cs.top.Resolve(viewport.y) - cs.bottom.Resolve(viewport.y) - ed.V());
    engine.Layout(doc, in);
    const BoxModel& b = ds.box;
    Vector2f pos{b.margin[3], b.margin[0]};
    if (l) pos.x = cs.left.Resolve(viewport.x) + b.margin[3];
    else if (r) pos.x = viewport.x - cs.right.Resolve(viewport.x) - b.margin[1] - b.BorderWidth();
    if (t) pos.y = cs.top.Resolve(viewport.y) + b.margin[0];
    else if (b_set) pos.y = viewport.y - cs.bottom.Resolve(viewport.y) - b.margin[2] - b.BorderHeight();
    ds.offset = pos;
    ds.relative_shift = {};
    engine.PlaceOutOfFlow(doc);
}

}  // namespace Detail
}  // namespace Rml
