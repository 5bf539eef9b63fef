// Scrolling: the wheel scrolls the nearest scroll area under the pointer that can move that
// way; ScrollIntoView moves every scrolling ancestor.
#include <algorithm>

#include "ui/controls/scrolling.hpp"
#include "ui/core/context_impl.hpp"

namespace Rml {
namespace Detail {

// Decides which elements scroll vertically and moves them, either by a wheel event or to bring an
// element into view. The wheel path handles one element per call and marks the event as done only
// if that element could move, which leaves it open for another area otherwise. ScrollIntoView
// instead walks all ancestors from the inside out and refreshes the layout between steps, because
// each scroll shifts what the next one measures.
bool ScrollsY(const Element* e) {
    const Overflow o = S(e).style.overflow_y;
    return o == Overflow::Auto || o == Overflow::Scroll;
}

bool ScrollDefaultAction(Element* e, Event& event) {
    if (event.GetType() != "mousescroll" || Access::DefaultDone(event) || !ScrollsY(e)) return false;
    const float delta = event.GetParameter<float>("wheel_delta", 0.f);
    // The self-comparison fails only for NaN, which would otherwise end up in the scroll position.
    if (!(delta == delta) || delta == 0) return false;
    const float before = e->GetScrollTop();
    const float max = std::max(0.f, e->GetScrollHeight() - e->GetClientHeight());
    // Already at the end in this direction: the event stays unhandled.
    if ((delta < 0 && before <= 0) || (delta > 0 && before >= max)) return false;
    // One notch moves three lines of the element's font.
    const ComputedStyle& cs = S(e).style;
    const float line = cs.line_height_normal ? cs.font_size * 1.2f : cs.line_height;
    // A normal line height at font size 10 gives 12, so a delta of 1 scrolls 36. The floor of 1
    // keeps a zero line height from blocking the wheel.
    e->SetScrollTop(before + std::clamp(delta, -1000.f, 1000.f) * 3 * std::max(line, 1.f));
    Access::SetDefaultDone(event);
    return true;
}

}  // namespace Detail

using namespace Detail;

void Element::ScrollIntoView(bool align_with_top) {
    Context* ctx = state_->context;
    if (!ctx) return;
    Context::Impl& ci = ctx->GetImpl();
    for (Element* a = state_->parent; a; a = S(a).parent) {
        const ElementState& as = S(a);
        if (as.style.overflow_x == Overflow::Visible && as.style.overflow_y == Overflow::Visible) continue;
        // Positions must be current here, as the previous pass may have scrolled an inner area.
        ci.UpdateLayoutOnly();
        const BoxModel& b = as.box;
        const float client_top = AbsolutePosition(as.owner).y + b.border[0];
        const float client_h = b.content.y + b.padding[0] + b.padding[2];
        const float client_left = AbsolutePosition(as.owner).x + b.border[3];
        const float client_w = b.content.x + b.padding[1] + b.padding[3];
        const Vector2f self = AbsolutePosition(this);
        const float top = self.y, bottom = top + state_->box.BorderHeight();
        const float left = self.x, right = left + state_->box.BorderWidth();
        float sy = as.scroll.y, sx = as.scroll.x;
        // With the client top at 100 and the element at 70, a scroll of 50 becomes 20. Aligning
        // with the top applies this even when the element is already visible.
        if (align_with_top || top < client_top) sy += top - client_top;
        else if (bottom > client_top + client_h) sy += bottom - (client_top + client_h);
        if (left < client_left) sx += left - client_left;
        else if (right > client_left + client_w) sx += right - (client_left + client_w);
        a->SetScrollTop(sy);
        a->SetScrollLeft(sx);
    }
    ci.UpdateLayoutOnly();
}

}  // namespace Rml
