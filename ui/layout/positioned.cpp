// Out-of-flow elements: containing blocks, placement and absolute positions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {

// Places out-of-flow boxes and turns element offsets into absolute positions.
// Engine::PlaceOutOfFlow gathers the boxes in tree order, sizes each against its containing block
// (the nearest document, positioned or transformed ancestor) or the viewport, lays it out and
// stores its offsets. AbsoluteOf and AbsolutePosition then rebuild a position by climbing the
// containing block for out-of-flow boxes and the parent for the rest. AbsoluteOf recomputes on
// each call, while AbsolutePosition caches its result until the position epoch moves on.
Element* ContainingBlock(Element* e) {
    for (Element* p = S(e).parent; p; p = S(p).parent) {
        const ElementState& ps = S(p);
        if (ps.is_document || ps.style.position != Position::Static || ps.style.transforms) return p;
    }
    return nullptr;
}

// Appends in pre-order without clearing the output, so an outer box comes before the boxes nested
// in it. A display:none element hides its whole subtree from the walk.
void CollectOutOfFlow(Element* e, Vector<Element*>& out) {
    for (auto& c : S(e).children) {
        ElementState& cs = S(c.get());
        if (cs.is_text || cs.style.display == Display::None) continue;
        if (IsOutOfFlow(cs.style)) out.push_back(c.get());
        CollectOutOfFlow(c.get(), out);
    }
}

// Uncached, so PlaceOutOfFlow can call it while offsets are still changing and see the values just
// written.
Vector2f AbsoluteOf(Element* e) {
    const ElementState& st = S(e);
    if (!st.parent || st.is_document) return OffsetOf(e) + st.relative_shift;
    if (!st.is_text && st.has_layout && IsOutOfFlow(st.style)) {
        if (st.style.position == Position::Fixed) return st.cb_offset;
        if (Element* cb = st.containing_block) {
            const ElementState& c = S(cb);
            return AbsoluteOf(cb) + Vector2f(c.box.border[3], c.box.border[0]) - c.scroll + st.cb_offset;
        }
    }
    return AbsoluteOf(st.parent) - S(st.parent).scroll + OffsetOf(e) + st.relative_shift;
}

namespace {
uint64_t g_position_epoch = 1;
uint64_t g_stacking_epoch = 1;
}

// Bumping the counter makes every cached absolute position stale at once, with no tree walk. Call
// it after changing an offset, shift or scroll, or AbsolutePosition keeps returning the old value.
void InvalidatePositions() { ++g_position_epoch; }
void InvalidateStacking() { ++g_stacking_epoch; }
uint64_t StackingEpoch() { return g_stacking_epoch; }

// The recursion also fills the cache of each ancestor it passes, so a sibling asked next stops at
// the shared parent. The branches must stay in step with AbsoluteOf.
Vector2f AbsolutePosition(const Element* e) {
    ElementState& st = S(e);
    if (st.absolute_epoch == g_position_epoch) return st.absolute;
    Vector2f abs;
    if (!st.parent) {
        abs = st.offset + st.relative_shift;
    } else if (!st.is_text && st.has_layout && !st.is_document && IsOutOfFlow(st.style)) {
        // Out-of-flow boxes follow their containing block (and its scrolling), not their parent.
        if (st.style.position == Position::Fixed) abs = st.cb_offset;
        else if (Element* cb = st.containing_block) {
            const ElementState& c = S(cb);
            abs = AbsolutePosition(cb) + Vector2f(c.box.border[3], c.box.border[0]) - c.scroll + st.cb_offset;
        } else {
            abs = AbsolutePosition(st.parent) - S(st.parent).scroll + OffsetOf(e) + st.relative_shift;
        }
    } else {
        abs = AbsolutePosition(st.parent) - S(st.parent).scroll + OffsetOf(e) + st.relative_shift;
    }
    st.absolute = abs;
    st.absolute_epoch = g_position_epoch;
    return abs;
}

void Engine::PlaceOutOfFlow(Element* doc) {
    ElementState& ds = S(doc);
    // The list holds raw pointers and is reused between layouts, so the flag must be set when
    // elements come or go or change position or display.
    if (ds.out_of_flow_dirty) {
        ds.out_of_flow.clear();
        CollectOutOfFlow(doc, ds.out_of_flow);
        ds.out_of_flow_dirty = false;
    }
    // Pre-order matters here: an out-of-flow containing block already has its final size and
    // offsets when the boxes inside it are placed.
    for (Element* a : ds.out_of_flow) {
        ElementState& st = S(a);
        const ComputedStyle& cs = st.style;
        Element* parent = st.parent;
        Vector2f cb_pos;  // padding box of the containing block, in context coordinates
        Vector2f cb_size;
        if (cs.position == Position::Fixed) {
            cb_size = viewport_;
        } else {
            Element* cb = ContainingBlock(a);
            if (!cb) cb = doc;
            const ElementState& cbs = S(cb);
            cb_pos = AbsoluteOf(cb) + Vector2f(cbs.box.border[3], cbs.box.border[0]);
            cb_size = {cbs.box.content.x + cbs.box.padding[1] + cbs.box.padding[3],
                       cbs.box.content.y + cbs.box.padding[0] + cbs.box.padding[2]};
            // An inline containing block is measured by its first fragment instead of its content
            // box.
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
            // With both insets set and auto width, the box fills the gap: 300 wide, left 10, right
            // 20 and edges of 30 force a content width of 240. Oversized insets clamp to 0.
            in.forced_width = std::max(0.f, cb_size.x - left - right - ed.H());
            in.available_width = cb_size.x - left - right;
        } else {
            in.shrink = true;
            in.available_width = std::max(0.f, cb_size.x - (l ? left : 0) - (r ? right : 0));
        }
        if (t && b && cs.height.IsAuto()) in.forced_height = std::max(0.f, cb_size.y - top - bottom - ed.V());
        Layout(a, in);
        const BoxModel& bx = st.box;
        const Vector2f parent_abs = parent ? AbsoluteOf(parent) : Vector2f();
        const Vector2f parent_scroll = parent ? S(parent).scroll : Vector2f();
        Vector2f pos;  // border-box origin in context coordinates
        const Vector2f static_abs = parent_abs + st.static_position - parent_scroll;
        // Stays null for fixed boxes, which makes cb_offset below hold the position itself.
        Element* cb_element = cs.position == Position::Fixed ? nullptr : ContainingBlock(a);
        if (cs.position != Position::Fixed && !cb_element) cb_element = doc;
        // Left wins when both insets are set. With neither, the box stays at its static position.
        if (l) pos.x = cb_pos.x + left + bx.margin[3];
        else if (r) pos.x = cb_pos.x + cb_size.x - right - bx.margin[1] - bx.BorderWidth();
        else pos.x = static_abs.x + bx.margin[3];
        if (t) pos.y = cb_pos.y + top + bx.margin[0];
        else if (b) pos.y = cb_pos.y + cb_size.y - bottom - bx.margin[2] - bx.BorderHeight();
        else pos.y = static_abs.y + bx.margin[0];
        // An open select's list that would run past the viewport's bottom opens upwards when
        // there is more room above the select.
        if (st.tag == "selectbox" && parent && S(parent).tag == "select" && t && !b &&
            pos.y - bx.margin[0] + bx.MarginHeight() > viewport_.y) {
            const float select_top = AbsoluteOf(parent).y;
            // With a viewport height of 600, a select at 400 and a 200-high list at 430, the list
            // would end at 630. The 400 above exceeds the 170 below, so it moves to 200.
            if (select_top > viewport_.y - (pos.y - bx.margin[0])) pos.y = select_top - bx.margin[2] - bx.BorderHeight();
        }
        // Adds the parent's scroll back because the position formulas subtract it.
        st.offset = pos - parent_abs + parent_scroll;
        st.relative_shift = {};
        st.containing_block = cb_element;
        // With scroll 30, a box 20 below the padding edge stores 50. Scrolling to 40 later yields
        // 10 without a new layout.
        st.cb_offset = cb_element ? pos - (cb_pos - S(cb_element).scroll) : pos;
    }
}


}  // namespace Detail
}  // namespace Rml
