// Mouse, key and text input of a context: hit testing, hover and active tracking, clicks,
// wheel scrolling, key and text delivery to the focused element, tab navigation.
#include <algorithm>

#include "ui/controls/scrollbar.hpp"
#include "ui/core/context_impl.hpp"
#include "ui/input/events.hpp"
#include "ui/input/focus.hpp"
#include "ui/layout/layout.hpp"

namespace Rml {
namespace Detail {
namespace {

// Turns mouse, key and text input into hover, active and focus state on the context and into
// events sent through DispatchWithDefault. Mouse moves, presses, releases and wheel turns refresh
// the hovered element by hit testing the documents front to back, then send their events to it. A
// left press records the active element or a scroll bar drag in the context, and later moves and
// the release read that record. Keys and text skip hit testing and go to the focused element, or
// else to the front document. The returned bool is true when the input is left for the
// application.
constexpr double kDoubleClickSeconds = 0.5;

bool ContextInputClips(const ComputedStyle& cs) { return cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible; }

// The right and bottom edges are excluded, so a point on the edge shared by two adjacent boxes
// belongs to one of them only. With pos.x 10 and size.x 20, x matches from 10 up to but not
// including 30; an empty box holds no point.
bool Inside(Vector2f p, Vector2f pos, Vector2f size) {
    return p.x >= pos.x && p.y >= pos.y && p.x < pos.x + size.x && p.y < pos.y + size.y;
}

// The deepest element under p; children later in the tree (and positioned ones) are on top.
Element* Hit(Element* e, Vector2f p, int depth) {
    ElementState& st = S(e);
    // Text nodes are never returned, so a point over text yields the element around it. The depth
    // limit bounds the recursion.
    if (st.is_text || st.style.display == Display::None || !st.has_layout || depth > kMaxDepth + 2) return nullptr;
    const BoxModel& b = st.box;
    const Vector2f border_size{b.BorderWidth(), b.BorderHeight()};
    bool children_reachable = true;
    if (ContextInputClips(st.style)) {
        // Children are clipped to the padding box, so a point on the border can still hit this
        // element but not its clipped children.
        const Vector2f pad_pos = AbsolutePosition(st.owner) + Vector2f(b.border[3], b.border[0]);
        const Vector2f pad_size{b.content.x + b.padding[1] + b.padding[3], b.content.y + b.padding[0] + b.padding[2]};
        children_reachable = Inside(p, pad_pos, pad_size);
    }
    if (!children_reachable) {
        // Outside the clip only boxes that escape it can be hit: fixed ones, and absolute ones
        // whose containing block lies outside this element.
        if (ElementDocument* doc = st.document) {
            for (Element* o : S(doc).out_of_flow) {
                const ElementState& os = S(o);
                if (!e->Contains(o) || o == e) continue;
                // An absolute box whose containing block is this element or lies inside it is
                // clipped along with it, so it is skipped here.
                const bool escapes = os.style.position == Position::Fixed ||
                                     (os.containing_block && os.containing_block != e && !e->Contains(os.containing_block));
                if (!escapes) continue;
                if (Element* hit = Hit(o, p, depth + 1)) return hit;
            }
        }
    } else {
        // Positioned children first (painted above in-flow ones), then the rest, last first.
        size_t first = 0, last = st.children.size();
        // Converts the point to a height within the scrolled content. With p.y 150, the element at
        // 100 and a scroll of 40, y is 90. It is passed as both ends of the range to narrow the
        // children to visit.
        const float y = p.y - (AbsolutePosition(e).y - st.scroll.y);
        FlowChildrenInRange(e, y, y, first, last);
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = last; i-- > first;) {
                Element* c = st.children[i].get();
                const ElementState& cs = S(c);
                // Pass 0 skips static children and pass 1 skips positioned ones, so each child is
                // tried in one pass only.
                if (cs.is_text || (pass == 0) != (cs.style.position != Position::Static)) continue;
                // A subtree whose ink misses the point holds nothing to hit (long lists).
                if (cs.has_layout && cs.style.display != Display::None) {
                    // The ink bounds must be current before they are read. They are relative to
                    // the child's position: ink_lo.x -5 and ink_hi.x 105 test a width of 110
                    // starting 5 left of it. Children with unbounded or escaping ink, or with
                    // inline fragments, are descended into regardless.
                    EnsureInk(c);
                    if (!cs.ink_unbounded && !cs.ink_escapes && cs.inline_fragments.empty()) {
                        const Vector2f abs = AbsolutePosition(c);
                        if (!Inside(p, abs + cs.ink_lo, cs.ink_hi - cs.ink_lo)) continue;
                    }
                }
                if (Element* hit = Hit(c, p, depth + 1)) return hit;
            }
        }
    }
    // Tested after the children on purpose: an element that takes no pointer events or is not
    // visible can still have descendants that were hit above.
    if (st.style.pointer_events == PointerEvents::None || st.style.visibility != Visibility::Visible) return nullptr;
    // An inline element is hit only on its fragments, so the empty space beside a wrapped line
    // does not count as part of it.
    if (!st.inline_fragments.empty()) {
        for (const InlineFragment& f : st.inline_fragments)
            if (Inside(p, AbsolutePosition(st.owner) + f.position, f.size)) return e;
        return nullptr;
    }
    return Inside(p, AbsolutePosition(st.owner), border_size) ? e : nullptr;
}

Dictionary MouseParameters(const Context::Impl& ci, int button) {
    Dictionary d;
    d["mouse_x"] = int(ci.mouse.x);
    d["mouse_y"] = int(ci.mouse.y);
    // A negative button leaves the parameter out, as for moves, hover changes and the wheel.
    if (button >= 0) d["button"] = button;
    AddModifierParameters(d, ci.modifiers);
    return d;
}

// Sets :hover on the element and its ancestors and clears it on those that are no longer.
void UpdateHoverChain(Element* old_hover, Element* new_hover) {
    // Both chains are built before any pseudo-class changes. Ancestors common to both keep :hover
    // untouched; for a move between two siblings, only the siblings themselves change.
    Vector<Element*> old_chain, new_chain;
    for (Element* e = old_hover; e; e = S(e).parent) old_chain.push_back(e);
    for (Element* e = new_hover; e; e = S(e).parent) new_chain.push_back(e);
    for (Element* e : old_chain)
        if (std::find(new_chain.begin(), new_chain.end(), e) == new_chain.end()) e->SetPseudoClass("hover", false);
    for (Element* e : new_chain)
        if (!e->IsPseudoClassSet("hover")) e->SetPseudoClass("hover", true);
}

void SetActiveChain(Element* e, bool on) {
    for (; e; e = S(e).parent) e->SetPseudoClass("active", on);
}

ElementDocument* ModalDocument(Context::Impl& ci) {
    // The end of the order is the front, so the frontmost shown modal document wins.
    for (size_t i = ci.order.size(); i-- > 0;)
        if (S(ci.order[i]).shown && S(ci.order[i]).modal) return ci.order[i];
    return nullptr;
}

ElementDocument* FrontDocument(Context::Impl& ci) {
    // A modal document takes precedence even over shown documents in front of it.
    if (ElementDocument* m = ModalDocument(ci)) return m;
    for (size_t i = ci.order.size(); i-- > 0;)
        if (S(ci.order[i]).shown) return ci.order[i];
    return nullptr;
}

// The lists of a document's open selects (laid out out of flow while open).
template <typename Fn>
void ForOpenSelectLists(ElementDocument* doc, Fn&& fn) {
    for (Element* o : S(doc).out_of_flow) {
        const ElementState& os = S(o);
        if (os.tag == "selectbox" && os.parent && S(os.parent).tag == "select" && os.style.display != Display::None &&
            os.parent->IsPseudoClassSet("open"))
            fn(os.parent, o);
    }
}

// A press anywhere but on an open select closes its list.
void CloseSelectsOutside(Context::Impl& ci, Element* target) {
    // The selects are gathered first and closed afterwards, so no pseudo-class changes while the
    // out-of-flow lists are being walked. A null target closes every open select, and a press on a
    // list keeps its own select open because the list is its child.
    Vector<Element*> closing;
    for (ElementDocument* doc : ci.order)
        ForOpenSelectLists(doc, [&](Element* select, Element*) {
            if (!target || !select->Contains(target)) closing.push_back(select);
        });
    for (Element* select : closing) select->SetPseudoClass("open", false);
}

}  // namespace

Element* HitTest(Context::Impl& ci, Vector2f p) {
    // Hit reads positions and sizes, so layout has to be up to date first.
    ci.UpdateLayoutOnly();
    ElementDocument* modal = ModalDocument(ci);
    for (size_t i = ci.order.size(); i-- > 0;) {
        ElementDocument* doc = ci.order[i];
        // While a modal document is shown the others cannot be hit, even where the modal one does
        // not cover them.
        if (!S(doc).shown || (modal && doc != modal)) continue;
        // An open select's list lies over the document's content below it.
        Element* list_hit = nullptr;
        ForOpenSelectLists(doc, [&](Element*, Element* list) {
            if (!list_hit) list_hit = Hit(list, p, 0);
        });
        if (list_hit) return list_hit;
        if (Element* hit = Hit(doc, p, 0)) return hit;
    }
    return nullptr;
}

void UpdateHover(Context::Impl& ci) {
    Element* old_hover = ci.hover;
    Element* now = ci.mouse_inside ? HitTest(ci, ci.mouse) : nullptr;
    if (now == old_hover) return;
    // An old element that no longer belongs to a document gets no :hover clearing and no mouseout
    // when nothing new is hovered.
    if (!now && old_hover && !S(old_hover).document && old_hover != ci.root.get()) old_hover = nullptr;
    // Stored before the events go out, so listeners already see the new hover.
    ci.hover = now;
    UpdateHoverChain(old_hover == ci.root.get() ? nullptr : old_hover, now);
    if (old_hover && old_hover != ci.root.get()) DispatchWithDefault(old_hover, "mouseout", MouseParameters(ci, -1));
    // A mouseout listener may change the hover again; mouseover is then not sent to the outdated
    // element.
    if (now && ci.hover == now) DispatchWithDefault(now, "mouseover", MouseParameters(ci, -1));
    const String cursor = ci.hover ? S(ci.hover).style.cursor : String();
    System()->SetMouseCursor(cursor);
}

ElementDocument* FocusTargetDocument(Context::Impl& ci) { return FrontDocument(ci); }

}  // namespace Detail

using namespace Detail;

bool Context::ProcessMouseMove(int x, int y, int key_modifier_state) {
    Impl& ci = *impl_;
    ci.modifiers = key_modifier_state;
    ci.mouse = {float(x), float(y)};
    ci.mouse_inside = true;
    // While a scroll bar is dragged, moves go to it alone: hover stays as it was and no mousemove
    // is sent.
    if (ci.scroll_drag) {
        DragScrollBar(ci.scroll_drag, ci.mouse);
        return false;
    }
    UpdateHover(ci);
    if (ci.hover) DispatchWithDefault(ci.hover, "mousemove", MouseParameters(ci, -1));
    // A drag keeps reaching the element the button went down on (text selection).
    if (ci.active && ci.active != ci.hover && ci.active_button == 0) {
        Dictionary d = MouseParameters(ci, -1);
        d["drag"] = 1;
        DispatchWithDefault(ci.active, "mousemove", d);
    }
    return !ci.hover;
}

bool Context::ProcessMouseButtonDown(int button_index, int key_modifier_state) {
    Impl& ci = *impl_;
    ci.modifiers = key_modifier_state;
    // A press carries no position, so the last mouse position is tested again, as the layout may
    // have changed since the last move.
    UpdateHover(ci);
    Element* target = ci.hover;
    // Runs before the check for a missing target, so that a press outside every document closes
    // open lists too.
    if (button_index == 0) CloseSelectsOutside(ci, target);
    if (!target) {
        // A press outside every document takes the focus away from them.
        if (button_index == 0 && ci.focus) {
            if (Element* f = ci.focus) f->Blur();
        }
        return true;
    }
    if (button_index == 0) {
        // Scroll bars lie above the content of their area.
        for (Element* a = target; a; a = S(a).parent) {
            bool dragging = false;
            if (S(a).scrollbar && PressScrollBar(a, ci.mouse, dragging)) {
                ci.scroll_drag = dragging ? a : nullptr;
                return false;
            }
        }
    }
    if (button_index == 0) {
        // Clears the chain of an earlier press whose release has not arrived, or its elements
        // would keep :active.
        if (ci.active) SetActiveChain(ci.active, false);
        ci.active = target;
        ci.active_button = 0;
        SetActiveChain(target, true);
        // Focus moves to the nearest focusable element, else to the document.
        Element* f = target;
        while (f && !IsFocusable(f)) f = S(f).parent;
        if (f && f != ci.focus) f->Focus(false);
        if (ci.hover != target) return false;  // a focus listener removed the target
    }
    DispatchWithDefault(target, "mousedown", MouseParameters(ci, button_index));
    return false;
}

bool Context::ProcessMouseButtonUp(int button_index, int key_modifier_state) {
    Impl& ci = *impl_;
    ci.modifiers = key_modifier_state;
    // The release that ends a scroll bar drag sends neither mouseup nor click.
    if (button_index == 0 && ci.scroll_drag) {
        ci.scroll_drag = nullptr;
        return false;
    }
    UpdateHover(ci);
    Element* target = ci.hover;
    // Saved before the active element is cleared, because the click test below still needs it.
    Element* pressed = button_index == 0 ? ci.active : nullptr;
    if (button_index == 0 && ci.active) {
        SetActiveChain(ci.active, false);
        ci.active = nullptr;
        ci.active_button = -1;
    }
    if (!target) return true;
    // Listeners may destroy the target. The weak token expires with it and is checked before each
    // further use of the pointer.
    if (!S(target).alive) S(target).alive = std::make_shared<char>();
    std::weak_ptr<char> alive = S(target).alive;
    DispatchWithDefault(target, "mouseup", MouseParameters(ci, button_index));
    // A click needs press and release on the same element; pressing a child and releasing over its
    // parent sends only mouseup.
    if (button_index == 0 && !alive.expired() && pressed == target) {
        DispatchWithDefault(target, "click", MouseParameters(ci, button_index));
        const double now = System()->GetElapsedTime();
        // Clicks at 10.0 and 10.3 seconds on one element give a dblclick. Clearing last_click then
        // makes a third click at 10.5 start a new pair instead of giving a second dblclick.
        if (!alive.expired() && ci.last_click == target && now - ci.last_click_time < kDoubleClickSeconds) {
            DispatchWithDefault(target, "dblclick", MouseParameters(ci, button_index));
            ci.last_click = nullptr;
        } else if (!alive.expired()) {
            ci.last_click = target;
            ci.last_click_time = now;
        }
    }
    return false;
}

bool Context::ProcessMouseWheel(float wheel_delta, int key_modifier_state) {
    Impl& ci = *impl_;
    ci.modifiers = key_modifier_state;
    UpdateHover(ci);
    if (!ci.hover) return true;
    Dictionary d = MouseParameters(ci, -1);
    d["wheel_delta"] = wheel_delta;
    DispatchWithDefault(ci.hover, "mousescroll", d);
    return false;
}

bool Context::ProcessMouseLeave() {
    Impl& ci = *impl_;
    // Makes UpdateHover treat the pointer as over nothing. The active element and a scroll bar
    // drag are left alone, so they last until the button is released.
    ci.mouse_inside = false;
    UpdateHover(ci);
    return true;
}

namespace Detail {
// Sends a key event to the focused element (else the front document). Returns whether it went
// unstopped and unused; `sent` tells whether there was a target.
static bool SendKey(Context::Impl& ci, const char* type, Input::KeyIdentifier key, int modifiers, bool& sent) {
    ci.modifiers = modifiers;
    Element* target = ci.focus ? ci.focus : FrontDocument(ci);
    sent = target != nullptr;
    if (!target) return true;
    Dictionary d;
    d["key_identifier"] = int(key);
    AddModifierParameters(d, modifiers);
    // Reset before dispatch so that the value read afterwards concerns this event only.
    ci.input_consumed = false;
    return DispatchWithDefault(target, type, d) && !ci.input_consumed;
}
}  // namespace Detail

bool Context::ProcessKeyDown(Input::KeyIdentifier key, int key_modifier_state) {
    Impl& ci = *impl_;
    bool sent = false;
    const bool unused = SendKey(ci, "keydown", key, key_modifier_state, sent);
    // Stopping propagation of the keydown does not prevent tab navigation; only marking the input
    // as consumed does. Shift reverses the direction, and Ctrl or Alt disables it.
    if (sent && key == Input::KI_TAB && !ci.input_consumed && !(key_modifier_state & (Input::KM_CTRL | Input::KM_ALT))) {
        MoveFocus(ci, (key_modifier_state & Input::KM_SHIFT) != 0);
        return false;
    }
    return unused;
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key, int key_modifier_state) {
    bool sent = false;
    return SendKey(*impl_, "keyup", key, key_modifier_state, sent);
}

bool Context::ProcessTextInput(const String& text) {
    Impl& ci = *impl_;
    Element* target = ci.focus ? ci.focus : FrontDocument(ci);
    // Empty text sends no event and is reported as unused.
    if (!target || text.empty()) return true;
    Dictionary d;
    d["text"] = text;
    ci.input_consumed = false;
    const bool propagated = DispatchWithDefault(target, "textinput", d);
    return propagated && !ci.input_consumed;
}

bool Context::ProcessTextInput(char32_t character) {
    String s;
    AppendUtf8(s, character);
    return ProcessTextInput(s);
}

// Reports the hover from the last update without testing again.
bool Context::IsMouseInteracting() const { return impl_->hover != nullptr; }

// Updates layout if needed but leaves the hover state unchanged and sends no hover events.
Element* Context::GetElementAtPoint(Vector2f point) { return HitTest(*impl_, point); }

}  // namespace Rml
