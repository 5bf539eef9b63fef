// Vertical scroll bars: their style comes from the sheets (`scrollbarvertical { width: 8px; }`,
// `sliderbar { background-color: ...; min-height: ...; }`); without a width there is no bar.
#include <algorithm>

#include "ui/controls/scrollbar.hpp"
#include "ui/controls/scrolling.hpp"
#include "ui/layout/layout.hpp"

namespace Rml {
namespace Detail {

// Gives a vertical scroll area its bar, made of two elements that hang off the area's state and
// not off its child list. Restyling creates or drops the pair, and placing turns the area's box,
// content height and scroll position into boxes for both. Pressing and dragging place the bar
// again first, so they work on current boxes, and then move it only by setting the area's scroll
// top. A drag relies on the grab offset that the press before it stored.
ComputedStyle ComputeDetachedStyle(Element* e, const ComputedStyle& parent_style, const StyleContext& ctx);

namespace {

// Sets the links to parent, document and depth by hand, because the part is not appended to its
// parent. They are read from the parent's state, so the track has to be made before the bar.
ElementPtr MakePart(const char* tag, Element* parent) {
    ElementPtr e = std::make_unique<Element>(tag);
    ElementState& st = S(e.get());
    st.parent = parent;
    st.document = S(parent).document;
    st.depth = S(parent).depth + 1;
    st.index = -1;  // never moved by the parent's flow shifts
    return e;
}

void ScrollbarRestyle(Element* e, const ComputedStyle& parent_style, const StyleContext& ctx) {
    ElementState& st = S(e);
    ComputedStyle cs = ComputeDetachedStyle(e, parent_style, ctx);
    // Display none is kept, so a sheet can still hide a part.
    if (cs.display != Display::None) cs.display = Display::Block;  // drawn as boxes
    st.style = std::move(cs);
    st.geometry_dirty = true;
}

void SetBox(Element* e, Vector2f offset, Vector2f size) {
    ElementState& st = S(e);
    // A move alone changes only the offset; new geometry is needed when the size differs.
    if (st.box.content != size) st.geometry_dirty = true;
    st.box = BoxModel();
    st.box.content = size;
    st.offset = offset;
    st.has_layout = true;
    st.absolute_epoch = 0;
}

}  // namespace

void RestyleScrollBar(Element* area, const ComputedStyle& area_style, const StyleContext& ctx) {
    ElementState& st = S(area);
    const bool scrolls = area_style.overflow_y == Overflow::Auto || area_style.overflow_y == Overflow::Scroll;
    if (!scrolls || st.is_text) {
        st.scrollbar.reset();
        return;
    }
    // Existing parts survive a restyle, and with them the grab offset of a drag in progress.
    if (!st.scrollbar) {
        auto sb = std::make_shared<ScrollBar>();
        sb->track = MakePart("scrollbarvertical", area);
        sb->bar = MakePart("sliderbar", sb->track.get());
        st.scrollbar = sb;
    }
    // The track goes first, since its new style is the parent style for the bar.
    ScrollbarRestyle(st.scrollbar->track.get(), area_style, ctx);
    ScrollbarRestyle(st.scrollbar->bar.get(), S(st.scrollbar->track.get()).style, ctx);
}

bool PlaceScrollBar(Element* area) {
    ElementState& st = S(area);
    ScrollBar* sb = st.scrollbar.get();
    if (!sb) return false;
    if (!st.has_layout || st.style.display == Display::None) return false;
    const BoxModel& b = st.box;
    const float pad_w = b.content.x + b.padding[1] + b.padding[3];
    const float pad_h = b.content.y + b.padding[0] + b.padding[2];
    // Never below pad_h, so once pad_h is known to be positive the division by scroll_h is sound.
    const float scroll_h = std::max(ScrollSizeOf(area).y, pad_h);
    const ComputedStyle& ts = S(sb->track.get()).style;
    const ComputedStyle& bs = S(sb->bar.get()).style;
    const float width = std::min(pad_w, ts.width.IsAuto() ? 0.f : ts.width.Resolve(pad_w));
    if (width <= 0 || pad_h <= 0 || ts.display == Display::None) return false;
    // Auto hides the bar when the content overflows by half a pixel or less; with scroll it stays.
    if (st.style.overflow_y == Overflow::Auto && scroll_h <= pad_h + 0.5f) return false;
    // The bar's length is the visible share of the content, at least its min-height.
    const float min_h = bs.min_height.IsAuto() ? 0.f : bs.min_height.Resolve(pad_h);
    // With pad_h 100 and scroll_h 400 the bar is 25 long; a min-height of 40 makes it 40, and it
    // never outgrows the track.
    const float bar_h = std::min(pad_h, std::max(min_h, pad_h * pad_h / scroll_h));
    const float max_scroll = scroll_h - pad_h;
    // Scrolled 150 of 300 with a bar of 25 in a track of 100, the bar starts at 75 * 0.5 = 37.5.
    const float bar_y = max_scroll > 0 ? (pad_h - bar_h) * std::clamp(st.scroll.y / max_scroll, 0.f, 1.f) : 0.f;
    const float bar_w = bs.width.IsAuto() ? width : std::min(width, bs.width.Resolve(width));
    // The area's scroll is added back: the bar stays in place while the content scrolls.
    SetBox(sb->track.get(), Vector2f(b.border[3] + pad_w - width, b.border[0]) + st.scroll, {width, pad_h});
    SetBox(sb->bar.get(), {(width - bar_w) / 2, bar_y}, {bar_w, bar_h});
    return true;
}

bool PressScrollBar(Element* area, Vector2f p, bool& dragging) {
    dragging = false;
    if (!PlaceScrollBar(area)) return false;
    ScrollBar& sb = *S(area).scrollbar;
    const Vector2f t = AbsolutePosition(sb.track.get()), ts = S(sb.track.get()).box.content;
    if (p.x < t.x || p.x >= t.x + ts.x || p.y < t.y || p.y >= t.y + ts.y) return false;
    const Vector2f bp = AbsolutePosition(sb.bar.get());
    const float bh = S(sb.bar.get()).box.content.y;
    if (p.y >= bp.y && p.y < bp.y + bh) {
        sb.grab = p.y - bp.y;
        dragging = true;
        return true;
    }
    // A press on the track pages towards the pointer.
    const float page = area->GetClientHeight();
    area->SetScrollTop(area->GetScrollTop() + (p.y < bp.y ? -page : page));
    return true;
}

void DragScrollBar(Element* area, Vector2f p) {
    if (!PlaceScrollBar(area)) return;
    ScrollBar& sb = *S(area).scrollbar;
    const float track_top = AbsolutePosition(sb.track.get()).y;
    const float room = S(sb.track.get()).box.content.y - S(sb.bar.get()).box.content.y;
    const float max_scroll = area->GetScrollHeight() - area->GetClientHeight();
    // A bar as long as its track leaves no room to move and would mean dividing by zero below.
    if (room <= 0 || max_scroll <= 0) return;
    // The inverse of bar_y in PlaceScrollBar: taking off the grab offset keeps the held point of
    // the bar under the pointer.
    area->SetScrollTop(std::clamp((p.y - sb.grab - track_top) / room, 0.f, 1.f) * max_scroll);
}

}  // namespace Detail
}  // namespace Rml
