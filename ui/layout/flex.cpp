// Flexbox layout.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/layout/engine.hpp"

namespace Rml {
namespace Detail {
namespace {

// Distance from the border-box top to the first line's baseline, or -1 without text.
float FirstBaseline(Element* e, int depth = 0) {
    // Past the depth limit a subtree counts as having no text, which bounds the recursion on
    // deeply nested elements.
    if (depth > kMaxDepth) return -1;
    for (auto& child : S(e).children) {
        const ElementState& c = S(child.get());
        // A child without a layout has no usable offset or fragments, so it is passed over like a
        // hidden one.
        if (c.style.display == Display::None || !c.has_layout) continue;
        if (c.is_text) {
            // The fragment's position is relative to the text node, so adding the node's offset
            // gives the baseline in e's border box. Each level of the recursion adds its own
            // child's offset in the same way. A text node without fragments, such as white space,
            // does not end the search.
            if (!c.text_fragments.empty())
                return OffsetOf(child.get()).y + c.text_fragments[0].position.y + c.text_fragments[0].baseline;
            continue;
        }
        if (IsOutOfFlow(c.style)) continue;
        const float b = FirstBaseline(child.get(), depth + 1);
        // A negative result means no text was found below this child, so the search goes on with
        // its next sibling.
        if (b >= 0) return OffsetOf(child.get()).y + b;
    }
    return -1;
}

}  // namespace

// Runs in passes that depend on each other: collect items with their base sizes, break them into
// lines, resolve the main sizes, lay items out to learn their cross sizes, size and align the
// lines, then stretch and place. Sizes in the passes are content-box sizes, and the edges are
// added where room is compared. A negative height means auto. Returns the content height for both
// directions.
float Engine::LayoutFlex(Element* e, float cx, float cy, float width, float height, float min_h, float max_h) {
    ElementState& st = S(e);
    // Cleared first and set again at the end only when the column qualifies, because
    // UpdateFlexColumn trusts flow_simple and the figures stored with it.
    st.flow_simple = st.flow_sorted = false;
    const ComputedStyle& cs = st.style;
    const bool row = cs.flex_direction == FlexDirection::Row || cs.flex_direction == FlexDirection::RowReverse;
    const bool reverse = cs.flex_direction == FlexDirection::RowReverse || cs.flex_direction == FlexDirection::ColumnReverse;
    const bool wrap = cs.flex_wrap != FlexWrap::Nowrap;
    // A percentage gap along an auto height resolves against 0, as the negative height is raised
    // to 0 here.
    const float main_gap = (row ? cs.column_gap : cs.row_gap).Resolve(row ? width : std::max(0.f, height));
    const float cross_gap = (row ? cs.row_gap : cs.column_gap).Resolve(row ? std::max(0.f, height) : width);
    // A column of auto height has infinite room. Later steps test std::isfinite(avail_main) to
    // tell whether there is free space to share out at all.
    float avail_main = row ? width : (height >= 0 ? height : kInf);
    const float definite_cross = row ? height : width;

    // One flex item. `base` is the size before flexing, `hyp` is base held within min and max,
    // `main` is the resolved size and `cross` is the measured size across; all four leave out
    // margin, border and padding. `frozen` marks an item whose main size is settled while the
    // others still share free space.
    struct Item {
        Element* el;
        bool text;
        Edges ed;
        float base = 0, hyp = 0, main = 0, cross = 0;
        float min_main = 0, max_main = kInf;
        float grow = 0, shrink = 1;
        bool frozen = false;
        Align align = Align::Stretch;
        bool cross_auto = true;
        bool auto_main[2] = {false, false};   // margin-left/top and margin-right/bottom are auto
        bool auto_cross[2] = {false, false};
        float baseline = 0;  // align-items: baseline, from the margin-box top
    };
    auto it_cross_edges = [&](const Item& it) { return row ? it.ed.border[0] + it.ed.border[2] + it.ed.padding[0] + it.ed.padding[2] : 0.f; };
    Vector<Item> items;
    // Items in `order`, ties in document order.
    Vector<Element*> ordered;
    for (auto& child : st.children) ordered.push_back(child.get());
    // The sort must be stable, since items of equal `order` keep their document order. Text has no
    // order of its own and counts as 0.
    std::stable_sort(ordered.begin(), ordered.end(), [](Element* a, Element* b) {
        const int oa = S(a).is_text ? 0 : S(a).style.order, ob = S(b).is_text ? 0 : S(b).style.order;
        return oa < ob;
    });
    // A column whose items keep their own size and follow each other in document order: a change
    // of one item only moves the later ones (UpdateFlexColumn).
    bool simple = !row && !reverse && !wrap && cs.justify_content == Justify::FlexStart;
    // Kept for UpdateFlexColumn, which needs to know whether a change in free space could resize
    // any item.
    bool any_grow = false, any_shrink = false;
    for (Element* c : ordered) {
        ElementState& cst = S(c);
        // Cleared for every child, so that a flag from an earlier layout cannot let
        // UpdateFlexColumn accept a child that is no longer a plain item.
        cst.flow_block = false;
        if (cst.style.display == Display::None) { ZeroLayout(c); continue; }
        if (IsCollapsibleWhitespace(c)) { ZeroLayout(c); cst.has_layout = true; continue; }
        // An out-of-flow child takes no room and adds no gap. It only records the content origin
        // as its static position, and the column loses its simple status.
        if (!cst.is_text && IsOutOfFlow(cst.style)) { cst.static_position = {cx, cy}; simple = false; continue; }
        Item it{c, cst.is_text, ResolveEdges(cst.style, width)};
        const ComputedStyle& ics = cst.style;
        // With border-box sizing the specified sizes include border and padding, so this amount is
        // taken off to get content sizes. A flex-basis of 100 with 10 of padding on both sides
        // gives a base of 80.
        const float adjust_main = ics.box_sizing == BoxSizing::BorderBox ? (row ? it.ed.InnerH() : it.ed.InnerV()) : 0;
        if (it.text) {
            it.ed = Edges{};
            float lm = 0, bm = 0, bn = 0;
            InlineIntrinsic(c, lm, bm, bn);
            const Metrics m = LineMetrics(e);
            // In a row a text item starts at its longest unwrapped line: lm is the line still open
            // after the last forced break, bm the longest one closed before it. In a column it
            // counts as one line of the container's font.
            it.base = row ? std::max(lm, bm) : m.line_height;
            it.grow = 0;
            it.shrink = 1;
            it.min_main = 0;
        } else {
            const Len& main_size = row ? ics.width : ics.height;
            const float main_base = row ? width : height;
            // A percentage basis needs a known main size. With an auto height it is skipped, and
            // the item's own height or its content decides instead.
            if (!ics.flex_basis.IsAuto() && !(ics.flex_basis.IsPercent() && main_base < 0)) {
                it.base = ics.flex_basis.Resolve(main_base) - adjust_main;
            } else if (!main_size.IsAuto() && !(main_size.IsPercent() && main_base < 0)) {
                it.base = main_size.Resolve(main_base) - adjust_main;
            } else if (row) {
                it.base = IntrinsicWidth(c, true);
            } else {
                // With no usable height the item is laid out once without a forced height, just to
                // read its content height. It is laid out again below at its resolved size.
                LayoutInput in;
                in.available_width = width;
                in.cb_width = width;
                in.cb_height = height;
                Layout(c, in);
                it.base = cst.box.content.y;
            }
            const Len& mn = row ? ics.min_width : ics.min_height;
            const Len& mx = row ? ics.max_width : ics.max_height;
            // Limits given as a percentage of an unknown main size are dropped: the minimum
            // becomes 0 and the maximum infinite.
            it.min_main = mn.IsAuto() || (mn.IsPercent() && main_base < 0) ? 0 : std::max(0.f, mn.Resolve(main_base) - adjust_main);
            it.max_main = mx.IsAuto() || (mx.IsPercent() && main_base < 0) ? kInf : mx.Resolve(main_base) - adjust_main;
            it.grow = ics.flex_grow;
            it.shrink = ics.flex_shrink;
            it.align = ics.align_self == Align::Auto ? cs.align_items : ics.align_self;
            it.cross_auto = (row ? ics.height : ics.width).IsAuto();
            // Sides: 0 top, 1 right, 2 bottom, 3 left.
            it.auto_main[0] = ics.margin[row ? 3 : 0].IsAuto();
            it.auto_main[1] = ics.margin[row ? 1 : 2].IsAuto();
            it.auto_cross[0] = ics.margin[row ? 0 : 3].IsAuto();
            it.auto_cross[1] = ics.margin[row ? 2 : 1].IsAuto();
        }
        it.base = std::max(0.f, it.base);
        // std::clamp needs its lower bound not to exceed the upper one, so the maximum is raised
        // to the minimum first. With min 50 and max 30 the item gets 50.
        it.hyp = std::clamp(it.base, it.min_main, std::max(it.min_main, it.max_main));
        // These cases break the simple column: `order` separates document order from visual order,
        // auto margins depend on the free space, and negative margins could make an item start
        // above the end of the one before it.
        if (it.text || cst.style.order != 0 || it.auto_main[0] || it.auto_main[1] || it.ed.margin[0] < 0 || it.ed.margin[2] < 0)
            simple = false;
        any_grow = any_grow || it.grow > 0;
        any_shrink = any_shrink || it.shrink > 0;
        items.push_back(it);
    }
    auto outer_main = [&](const Item& it, float size) { return size + (row ? it.ed.H() : it.ed.V()); };

    // A column of auto height flexes within its min and max height: items shrink to fit the
    // clamped size (a list that grows up to its max-height, then scrolls).
    if (!row && height < 0 && !wrap) {
        // Example: items summing to 500 under a max-height of 300 get avail_main 300 and may
        // shrink by 200. If the sum already lies within the limits, avail_main stays infinite and
        // the items keep their hypothetical sizes.
        float sum = 0;
        for (size_t i = 0; i < items.size(); ++i) sum += outer_main(items[i], items[i].hyp) + (i ? main_gap : 0);
        const float clamped = std::max(min_h, std::min(sum, max_h));
        if (clamped != sum) avail_main = clamped;
    }

    // Lines.
    Vector<std::pair<size_t, size_t>> lines;
    {
        size_t begin = 0;
        float used = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const float w = outer_main(items[i], items[i].hyp);
            // `i > begin` lets an item wider than the container have a line to itself, and 0.01
            // absorbs rounding. With a room of 100, a gap of 10 and items of 45, the first two use
            // exactly 100 and stay together, while the third would need 155 and starts a new line.
            if (wrap && i > begin && used + main_gap + w > avail_main + 0.01f) {
                lines.push_back({begin, i});
                begin = i;
                used = 0;
            }
            used += (i > begin ? main_gap : 0) + w;
        }
        // An empty container still gets one empty line, so the cross-size code below always has a
        // first line to work with.
        if (begin < items.size() || lines.empty()) lines.push_back({begin, items.size()});
    }

    // Resolve flexible lengths per line.
    for (auto [b, en] : lines) {
        // An empty line must be skipped, because `en - b - 1` is unsigned and would wrap around.
        if (b == en) continue;
        float sum = 0;
        for (size_t i = b; i < en; ++i) sum += outer_main(items[i], items[i].hyp);
        sum += main_gap * float(en - b - 1);
        // Whether the line grows or shrinks is decided once from the hypothetical sizes and holds
        // for all passes of the loop below.
        const bool growing = std::isfinite(avail_main) && sum < avail_main;
        for (size_t i = b; i < en; ++i) {
            Item& it = items[i];
            it.main = it.hyp;
            // Frozen items keep their hypothetical size: those without a factor for the chosen
            // direction, text in a growing line, and all items when the room is infinite.
            it.frozen = !std::isfinite(avail_main) || (growing ? it.grow <= 0 : it.shrink <= 0) || (it.text && growing);
        }
        // Each pass shares out the free space, clamps the results and freezes items that hit a
        // limit, so the rest can share again. Example: 300 of room, A and B with base 0 and grow
        // 1, A with max 100. The first pass offers 150 each and A is cut to 100 and frozen; the
        // second gives B the remaining 200.
        for (int iter = 0; iter < 32 && std::isfinite(avail_main); ++iter) {
            float free = avail_main - main_gap * float(en - b - 1);
            float factor = 0;
            for (size_t i = b; i < en; ++i) {
                const Item& it = items[i];
                if (it.frozen) free -= outer_main(it, it.main);
                else {
                    free -= outer_main(it, it.base);
                    // Shrinking is weighted by base size, so large items give up more. Bases of
                    // 300 and 100 in a room of 300 with equal shrink factors lose 75 and 25,
                    // ending at 225 and 75.
                    factor += growing ? it.grow : it.shrink * it.base;
                }
            }
            // No factor left means that nothing can take the space, and it also guards the
            // divisions below against zero.
            if (factor <= 0) break;
            // One item with a grow factor of 0.5 and 100 free: free drops to 50, its share is 1,
            // and it gains 50.
            if (growing && factor < 1) free *= factor;  // grow factors summing below 1 take that share
            float violation = 0;
            for (size_t i = b; i < en; ++i) {
                Item& it = items[i];
                if (it.frozen) continue;
                const float share = growing ? it.grow / factor : it.shrink * it.base / factor;
                const float target = it.base + free * share;
                const float clamped = std::clamp(target, it.min_main, std::max(it.min_main, it.max_main));
                violation += clamped - target;
                it.main = std::max(0.f, clamped);
            }
            // With no net clamping the sizes add up to the room, so the line is resolved.
            if (std::fabs(violation) < 0.01f) break;
            for (size_t i = b; i < en; ++i) {
                Item& it = items[i];
                if (it.frozen) continue;
                const float target_clamped = it.main;
                // The sign of the summed violation picks the side to freeze. If minimums added
                // more than maximums took away, items at their minimum are settled, otherwise
                // those at their maximum. The items on the other side stay flexible, as their
                // share changes in the next pass.
                const bool min_v = target_clamped <= it.min_main + 1e-4f && violation > 0;
                const bool max_v = target_clamped >= it.max_main - 1e-4f && violation < 0;
                if (min_v || max_v) it.frozen = true;
            }
        }
    }

    // Cross sizes from a layout at the resolved main size.
    auto layout_item = [&](Item& it, float forced_cross) {
        // Text is not laid out here, since LayoutInlineRun does that during placement. Its cross
        // size is one line height in a row and the given width in a column. A negative
        // forced_cross means the item is being measured and its cross size is not yet imposed.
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
            // While a column item is measured, it shrinks to its content unless it would be
            // stretched with an auto width, in which case it may take the full available width.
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
            layout_item(it, -1);
            line_cross[li] = std::max(line_cross[li], it.cross + (row ? it.ed.V() : it.ed.H()));
        }
    }
    // A single line takes the container's definite cross size, so alignment and stretching work
    // against the container and not against the tallest or widest item.
    if (lines.size() == 1 && definite_cross >= 0) line_cross[0] = definite_cross;
    float total_cross = 0;
    for (size_t li = 0; li < lines.size(); ++li) total_cross += line_cross[li] + (li ? cross_gap : 0);
    float container_cross = definite_cross >= 0 ? definite_cross : total_cross;
    if (!row && definite_cross < 0) container_cross = width;
    // A row of auto height gets the height of its lines held within min and max height; this is
    // also the value returned for rows.
    if (row && height < 0) container_cross = std::max(min_h, std::min(total_cross, max_h));

    // align-content
    float cross_free = container_cross - total_cross;
    float cross_pos = 0, cross_between = cross_gap;
    if (lines.size() > 1 || wrap) {
        switch (cs.align_content) {
            case Align::FlexEnd: cross_pos = cross_free; break;
            case Align::Center: cross_pos = cross_free / 2; break;
            case Align::SpaceBetween: if (lines.size() > 1) cross_between += cross_free / float(lines.size() - 1); break;
            case Align::SpaceAround: cross_pos = cross_free / float(lines.size()) / 2; cross_between += cross_free / float(lines.size()); break;
            case Align::SpaceEvenly: cross_pos = cross_free / float(lines.size() + 1); cross_between += cross_free / float(lines.size() + 1); break;
            case Align::Auto: case Align::Stretch:
                // Stretch enlarges the lines before items are stretched, as items below fill their
                // line. Lines of 100 and 50 in a container of 300 with no gap have 150 free, gain
                // 75 each and become 175 and 125.
                if (cross_free > 0) for (float& lc : line_cross) lc += cross_free / float(lines.size());
                break;
            default: break;
        }
    }
    Vector<size_t> line_order(lines.size());
    // wrap-reverse stacks the lines from last to first. The item ranges in `lines` keep their
    // order, only the placement order changes.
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
            if (!it.text && it.align == Align::Stretch && it.cross_auto && !it.auto_cross[0] && !it.auto_cross[1]) {
                const Len& mxc = row ? S(it.el).style.max_height : S(it.el).style.max_width;
                // The item's content must fill the line without its own edges: a line of 100 and
                // edges of 20 give a target of 80. A maximum in absolute units still limits it.
                // The second layout at this size also refreshes it.cross, which placement reads.
                float target = std::max(0.f, lc - (row ? it.ed.V() : it.ed.H()));
                if (!mxc.IsAuto() && !mxc.IsPercent()) target = std::min(target, mxc.value);
                if (std::fabs(target - it.cross) > 0.001f || true) layout_item(it, target);
            }
            used += outer_main(it, it.main) + (i > b ? main_gap : 0);
        }
        // justify-content
        float free = (std::isfinite(avail_main) ? avail_main : used) - used;
        // `pos` runs along the line and `between` is the step added after an item. For
        // space-around with 4 items and 80 free, the line starts at 10 and 20 is added to the gap.
        // The space-* modes ignore negative free space, while end and center let overflowing items
        // start before the container's edge.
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
        // Auto margins take the free space before justify-content does.
        int auto_margins = 0;
        for (size_t i = b; i < en; ++i) auto_margins += int(items[i].auto_main[0]) + int(items[i].auto_main[1]);
        // Overflowing lines give auto margins nothing. With 90 free and three auto margins each
        // takes 30, and justify-content is then reset because no space is left for it.
        const float auto_share = auto_margins > 0 && free > 0 ? free / float(auto_margins) : 0;
        if (auto_margins > 0) {
            pos = 0;
            between = main_gap;
        }
        const float main_size = std::isfinite(avail_main) ? avail_main : used;
        // The longest line becomes the content height of a column with auto height. Auto margins
        // count as used space, so positive free space is included when there are any.
        main_extent = std::max(main_extent, used + (auto_margins > 0 ? std::max(0.f, free) : 0));
        float line_baseline = 0;
        if (row)
            for (size_t i = b; i < en; ++i)
                if (items[i].align == Align::Baseline && !items[i].text) {
                    float fb = FirstBaseline(items[i].el);
                    // An item without text aligns by the bottom edge of its border box. `cross` is
                    // the content height, hence the added border and padding.
                    if (fb < 0) fb = items[i].cross + it_cross_edges(items[i]);
                    items[i].baseline = items[i].ed.margin[0] + fb;
                    // The item with the lowest baseline stays at the top of the line, and the
                    // others are pushed down by the difference. Baselines of 20 and 14 move the
                    // second item by 6.
                    line_baseline = std::max(line_baseline, items[i].baseline);
                }
        for (size_t k = 0; k < n; ++k) {
            Item& it = items[b + k];
            const float lead = it.auto_main[0] ? auto_share : 0, trail = it.auto_main[1] ? auto_share : 0;
            const float outer = outer_main(it, it.main) + lead + trail;
            // In a reversed direction `pos` counts from the far end. In a container of 300 the
            // first item, 80 wide and without auto margins, starts at 300 - 0 - 80 = 220.
            const float start = (reverse ? main_size - pos - outer : pos) + (reverse ? trail : lead);
            const float cross_outer = it.cross + (row ? it.ed.V() : it.ed.H());
            float cpos = 0;
            switch (it.align) {
                case Align::FlexEnd: cpos = lc - cross_outer; break;
                case Align::Center: cpos = (lc - cross_outer) / 2; break;
                case Align::Baseline: if (row && !it.text) cpos = line_baseline - it.baseline; break;
                default: break;
            }
            // Auto margins across the line override align-self. Two of them center the item, and a
            // single leading one pushes it to the far edge; if the item overflows they count as 0.
            if (it.auto_cross[0] || it.auto_cross[1]) {
                const float cross_free = std::max(0.f, lc - cross_outer);
                cpos = it.auto_cross[0] && it.auto_cross[1] ? cross_free / 2 : it.auto_cross[0] ? cross_free : 0;
            }
            const float main_off = start + (row ? it.ed.margin[3] : it.ed.margin[0]);
            const float cross_off = cross_pos + cpos + (row ? it.ed.margin[0] : it.ed.margin[3]);
            if (it.text) {
                const float x = cx + (row ? main_off : cross_off), y = cy + (row ? cross_off : main_off);
                // Text has no box of its own to move, so its run is placed directly in e's
                // coordinates. The extra half pixel in a row keeps text that exactly fills its
                // item from wrapping because of rounding.
                LayoutInlineRun(e, {it.el}, x, y, row ? it.main + 0.5f : it.cross);
            } else {
                S(it.el).offset = row ? Vector2f(cx + main_off, cy + cross_off) : Vector2f(cx + cross_off, cy + main_off);
            }
            pos += outer + between;
        }
        cross_pos += lc + cross_between;
    }
    if (row) return container_cross;
    // A column in which flexing changed some item's size is not simple: a change of one item could
    // then resize the others as well.
    for (const Item& it : items) simple = simple && std::fabs(it.main - it.hyp) < 0.001f;
    if (simple) {
        // Hidden children and white space sit where the item before them ends, so offsets grow
        // with the index.
        float y = cy;
        for (auto& child : st.children) {
            ElementState& c = S(child.get());
            if (c.is_text || c.style.display == Display::None) {
                c.offset = {cx, y};
                continue;
            }
            // Marks the child as one that UpdateFlexColumn may lay out alone.
            c.flow_block = true;
            y = c.offset.y + c.box.BorderHeight() + c.box.margin[2];
        }
        st.flow_simple = st.flow_sorted = true;
        // The stored sum of the items is the base to which UpdateFlexColumn adds height changes,
        // without visiting the unchanged items.
        st.flow_content_h = main_extent;
        st.flex_grows = any_grow;
        st.flex_shrinks = any_shrink;
    }
    return height >= 0 ? height : main_extent;
}

// Repeats for one item the alignment, stretching and auto-margin rules that LayoutFlex applies to
// a single-line column, so both must be changed together. It sets offset.x only; UpdateFlexColumn
// handles offset.y.
void Engine::PlaceColumnItem(Element* e, Element* item, float cx, float width, float height, float main) {
    ElementState& cst = S(item);
    const ComputedStyle& ics = cst.style;
    const Align align = ics.align_self == Align::Auto ? S(e).style.align_items : ics.align_self;
    const bool cross_auto = ics.width.IsAuto();
    const bool auto_left = ics.margin[3].IsAuto(), auto_right = ics.margin[1].IsAuto();
    const Edges ed = ResolveEdges(ics, width);
    LayoutInput in;
    in.available_width = width;
    in.cb_width = width;
    in.cb_height = height;
    in.forced_height = main;
    // Stretch gives the content the container's width without the item's edges, limited by an
    // absolute max-width. An item 300 wide in all with 20 of edges is forced to 280.
    if (align == Align::Stretch && cross_auto && !auto_left && !auto_right) {
        float target = std::max(0.f, width - ed.H());
        if (!ics.max_width.IsAuto() && !ics.max_width.IsPercent()) target = std::min(target, ics.max_width.value);
        in.forced_width = target;
    } else {
        in.shrink = align != Align::Stretch || !cross_auto;
    }
    Layout(item, in);
    const float cross_outer = cst.box.content.x + ed.H();
    float cpos = 0;
    if (align == Align::FlexEnd) cpos = width - cross_outer;
    else if (align == Align::Center) cpos = (width - cross_outer) / 2;
    if (auto_left || auto_right) {
        const float free = std::max(0.f, width - cross_outer);
        cpos = auto_left && auto_right ? free / 2 : auto_left ? free : 0;
    }
    cst.offset.x = cx + cpos + ed.margin[3];
}

// Updates just the listed children and shifts what follows them. A false result asks for the full
// layout; it can come after some children were already laid out, so their state must not be taken
// as final then.
bool Engine::UpdateFlexColumn(Element* e, float cx, float width, float height, float min_h, float max_h, float& content_h) {
    ElementState& st = S(e);
    if (!st.flow_simple || st.layout_kids.all) return false;
    // A copy, because it is sorted below and the element's own list should stay untouched.
    Vector<Element*> kids = st.layout_kids.list;
    for (Element* c : kids) {
        const ElementState& cst = S(c);
        const ComputedStyle& ics = cst.style;
        // Styles may have changed since the column was marked simple, so each child is checked
        // again before any layout is done.
        if (cst.parent != e || cst.is_text || !cst.flow_block || !cst.has_layout || ics.display == Display::None ||
            IsOutOfFlow(ics) || ics.order != 0 || ics.margin[0].IsAuto() || ics.margin[2].IsAuto())
            return false;
    }
    // Working downwards by index lets each height change be applied to the siblings after it in
    // document order.
    std::sort(kids.begin(), kids.end(), [](Element* a, Element* b) { return S(a).index < S(b).index; });
    bool grows = st.flex_grows, shrinks = st.flex_shrinks;
    float moved = 0;
    for (Element* c : kids) {
        ElementState& cst = S(c);
        const ComputedStyle& ics = cst.style;
        // Copied before Layout overwrites the box, as the shifts below are differences between the
        // old and the new box.
        const BoxModel old = cst.box;
        // The item's own size along the column, as the full layout measures it.
        const Edges ed = ResolveEdges(ics, width);
        if (ed.margin[0] < 0 || ed.margin[2] < 0) return false;
        const float adjust = ics.box_sizing == BoxSizing::BorderBox ? ed.InnerV() : 0;
        float base;
        if (!ics.flex_basis.IsAuto() && !(ics.flex_basis.IsPercent() && height < 0)) {
            base = ics.flex_basis.Resolve(height) - adjust;
        } else if (!ics.height.IsAuto() && !(ics.height.IsPercent() && height < 0)) {
            base = ics.height.Resolve(height) - adjust;
        } else {
            LayoutInput in;
            in.available_width = width;
            in.cb_width = width;
            in.cb_height = height;
            Layout(c, in);
            base = cst.box.content.y;
        }
        const float mn = ics.min_height.IsAuto() || (ics.min_height.IsPercent() && height < 0)
                             ? 0 : std::max(0.f, ics.min_height.Resolve(height) - adjust);
        const float mx = ics.max_height.IsAuto() || (ics.max_height.IsPercent() && height < 0) ? kInf : ics.max_height.Resolve(height) - adjust;
        // Must match the hypothetical size of the full layout. In a simple column the items have
        // exactly this size, so it is passed on as the final main size.
        const float hyp = std::clamp(std::max(0.f, base), mn, std::max(mn, mx));
        grows = grows || ics.flex_grow > 0;
        shrinks = shrinks || ics.flex_shrink > 0;
        PlaceColumnItem(e, c, cx, width, height, hyp);
        const BoxModel& b = cst.box;
        // The offset points at the border box, so a changed top margin moves the item itself: from
        // 4 to 10 moves it down by 6. Later siblings move by the change of the whole margin box,
        // for example 30 when it goes from 100 to 130.
        cst.offset.y += b.margin[0] - old.margin[0];
        if (st.flow_sorted) EnsureInk(c);
        const float d = b.MarginHeight() - old.MarginHeight();
        AddFlowShift(e, cst.index + 1, d);
        moved += d;
    }
    // Free space that changed sign may now grow or shrink the items: lay the column out again.
    const float sum = std::max(0.f, st.flow_content_h + moved);
    // As in the full layout, an auto height offers definite room only once the sum passes a limit.
    // With min 100 and max 300, a sum of 340 gives 300, and any item that can shrink then calls
    // for a full layout.
    const float avail = height >= 0 ? height : sum < min_h ? min_h : sum > max_h ? max_h : kInf;
    if (std::isfinite(avail) && ((sum < avail - 0.01f && grows) || (sum > avail + 0.01f && shrinks))) return false;
    // The flags are stored only after the update is accepted. They are widened and never cleared
    // here, so an item that lost its factor can at worst cause an unneeded full layout.
    st.flex_grows = grows;
    st.flex_shrinks = shrinks;
    if (st.flow_sorted)
        for (Element* c : kids) AddToFlowInk(st, c);
    st.flow_content_h = sum;
    content_h = sum;
    return true;
}

}  // namespace Detail
}  // namespace Rml
