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
    if (IsFlex(cs)) content_h = LayoutFlex(e, cx, cy, width, height, min_h, max_h);
    else content_h = LayoutFlow(e, cx, cy, width, height);
    if (height < 0 && image) content_h = natural.x > 0 ? width * natural.y / natural.x : natural.y;
    if (height < 0) height = std::max(min_h, std::min(content_h, max_h));
    box.content = {width, std::max(0.f, height)};
    st.baseline = box.BorderHeight();

    // position: relative
    st.relative_shift = {};
    if (cs.position == Position::Relative) {
        if (!cs.left.IsAuto()) st.relative_shift.x = cs.left.Resolve(in.cb_width);
        else if (!cs.right.IsAuto()) st.relative_shift.x = -cs.right.Resolve(in.cb_width);
        if (!cs.top.IsAuto()) st.relative_shift.y = cs.top.Resolve(in.cb_height, 0);
        else if (!cs.bottom.IsAuto()) st.relative_shift.y = -cs.bottom.Resolve(in.cb_height, 0);
    }
    ComputeScrollSize(e);
    ComputeInk(e);
    st.has_layout = true;
    st.layout_dirty = false;
    st.child_layout_dirty = false;
    st.last_input = in;
    st.last_box = box;
    st.geometry_dirty = true;
    MarkPositionsDirty(e);
}

void Engine::ComputeInk(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    st.ink_lo = {0, 0};
    st.ink_hi = {st.box.BorderWidth(), st.box.BorderHeight()};
    st.ink_unbounded = cs.transforms || cs.filters || cs.backdrop_filters || cs.box_shadows;
    if (st.ink_unbounded) return;
    auto add = [&](Vector2f lo, Vector2f hi) {
        st.ink_lo = {std::min(st.ink_lo.x, lo.x), std::min(st.ink_lo.y, lo.y)};
        st.ink_hi = {std::max(st.ink_hi.x, hi.x), std::max(st.ink_hi.y, hi.y)};
    };
    for (const InlineFragment& f : st.inline_fragments) add(f.position, f.position + f.size);
    // A clipping element draws its descendants inside its own box.
    if (cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible) return;
    for (auto& child : st.children) {
        const ElementState& c = S(child.get());
        if (c.style.display == Display::None || !c.has_layout) continue;
        const Vector2f o = c.offset + c.relative_shift;
        if (c.is_text) {
            for (const TextFragment& f : c.text_fragments)
                add(o + f.position, o + f.position + Vector2f(f.width + c.style.font_size, f.baseline + c.style.font_size));
            continue;
        }
        if (c.style.position != Position::Static && c.style.position != Position::Relative) continue;  // painted by their stacking context
        if (c.ink_unbounded) {
            st.ink_unbounded = true;
            return;
        }
        add(o + c.ink_lo, o + c.ink_hi);
    }
}

void Engine::ComputeScrollSize(Element* e) {
    ElementState& st = S(e);
    const BoxModel& b = st.box;
    // A scroll area scrolled to its end stays there when its content grows (chat logs).
    const BoxModel& old = st.last_box;
    const float old_max_y = st.scroll_size.y - (old.content.y + old.padding[0] + old.padding[2]);
    const bool pinned = st.has_layout && old_max_y > 0.5f && st.scroll.y >= old_max_y - 0.5f;
    const float px = b.border[3], py = b.border[0];
    float right = b.content.x + b.padding[1] + b.padding[3], bottom = b.content.y + b.padding[0] + b.padding[2];
    for (auto& c : st.children) {
        const ElementState& cst = S(c.get());
        if (cst.style.display == Display::None || !cst.has_layout) continue;
        if (cst.style.position == Position::Fixed) continue;
        const Vector2f o = cst.offset + cst.relative_shift;
        right = std::max(right, o.x - px + cst.box.BorderWidth() + cst.box.margin[1] + (cst.is_text ? 0 : b.padding[1]));
        bottom = std::max(bottom, o.y - py + cst.box.BorderHeight() + cst.box.margin[2] + (cst.is_text ? 0 : b.padding[2]));
    }
    st.scroll_size = {right, bottom};
    // Keep the scroll position inside the new range.
    const float client_w = b.content.x + b.padding[1] + b.padding[3], client_h = b.content.y + b.padding[0] + b.padding[2];
    st.scroll.x = std::clamp(st.scroll.x, 0.f, std::max(0.f, right - client_w));
    st.scroll.y = std::clamp(pinned ? bottom : st.scroll.y, 0.f, std::max(0.f, bottom - client_h));
}

void ZeroLayout(Element* e) {
    ElementState& st = S(e);
    st.box = BoxModel();
    st.offset = {};
    st.text_fragments.clear();
    st.inline_fragments.clear();
}

float CollapseMargins(float a, float b) {
    if (a >= 0 && b >= 0) return std::max(a, b);
    if (a < 0 && b < 0) return std::min(a, b);
    return a + b;
}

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
            for (Element* r : run) ZeroLayout(r), S(r).offset = {cx, cursor}, S(r).has_layout = true;
        } else {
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
            const float top = first_block ? b.margin[0] : CollapseMargins(prev_margin, b.margin[0]);
            cst.offset = {cx + b.margin[3], cursor + top};
            cursor += top + b.BorderHeight();
            prev_margin = b.margin[2];
            first_block = false;
        } else {
            run.push_back(c);
        }
    }
    flush();
    cursor += prev_margin;
    return std::max(0.f, cursor - cy);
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
    if (abs) {
        in.shrink = cs.width.IsAuto() && !(!cs.left.IsAuto() && !cs.right.IsAuto());
    }
    engine.Layout(doc, in);
    const BoxModel& b = ds.box;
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
    engine.PlaceOutOfFlow(doc);
}

}  // namespace Detail
}  // namespace Rml
