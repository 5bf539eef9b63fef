// Focus: Element::Focus and Blur, tab stops and tab navigation, and Element::Click.
#include <algorithm>

#include "ui/input/events.hpp"
#include "ui/input/focus.hpp"

namespace Rml {
namespace Detail {
namespace {

bool Disabled(Element* e) { return e->HasAttribute("disabled"); }

bool IsControlTag(const String& tag) {
    return tag == "input" || tag == "textarea" || tag == "select" || tag == "button";
}

// A tab stop needs more than IsFocusable asks: the element must be visible, and a document is
// never a stop.
bool IsTabStop(Element* e) {
    const ElementState& st = S(e);
    if (st.is_text || st.is_document || !e->IsVisible()) return false;
    if (const Variant* t = e->GetAttribute("tabindex")) {
        const String v = t->Get<String>();
        if (v == "none") return false;
        if (v == "auto") return !Disabled(e);
        // A negative tabindex such as "-1" keeps the element out of the tab order, while
        // IsFocusable still accepts it.
        return t->Get<int>(-1) >= 0 && !Disabled(e);
    }
    if (!IsControlTag(st.tag) || Disabled(e)) return false;
    // Radio buttons: one stop per group, the checked one (or the first).
    return true;
}

// Walks depth first, parent before children, so the tab order is document order and tabindex
// values don't sort it. Display none prunes the whole subtree, but an element that merely isn't a
// stop is still searched for stops inside.
void CollectTabStops(Element* e, Vector<Element*>& out) {
    for (auto& c : S(e).children) {
        if (S(c.get()).is_text || S(c.get()).style.display == Display::None) continue;
        if (IsTabStop(c.get())) out.push_back(c.get());
        CollectTabStops(c.get(), out);
    }
}

}  // namespace

bool IsFocusable(Element* e) {
    const ElementState& st = S(e);
    if (st.is_text) return false;
    if (st.is_document) return true;
    if (Disabled(e)) return false;
    // When present, tabindex decides alone: "none" bars even a button, and any other value admits
    // any tag.
    if (const Variant* t = e->GetAttribute("tabindex")) return t->Get<String>() != "none";
    return IsControlTag(st.tag);
}

void MoveFocus(Context::Impl& ci, bool backwards) {
    ElementDocument* doc = ci.focus ? S(ci.focus).document : FocusTargetDocument(ci);
    if (!doc) return;
    // The stops depend on computed display, so pending style changes must be applied before
    // collecting them.
    ci.UpdateStylesOnly();
    Vector<Element*> stops;
    CollectTabStops(doc, stops);
    if (stops.empty()) return;
    auto it = std::find(stops.begin(), stops.end(), ci.focus);
    size_t next;
    // With no focus, or a focused element that isn't a stop, tabbing enters at the first stop, or
    // the last when going backwards.
    if (it == stops.end()) next = backwards ? stops.size() - 1 : 0;
    else {
        const size_t i = size_t(it - stops.begin());
        // Adding the size before subtracting keeps the unsigned index from wrapping below zero:
        // with 3 stops, backwards from 0 gives (0 + 3 - 1) % 3 = 2.
        next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    }
    Element* target = stops[next];
    if (target->Focus(true)) target->ScrollIntoView(false);
}

void MarkInputConsumed(Element* e) {
    if (e && S(e).context) S(e).context->GetImpl().input_consumed = true;
}

}  // namespace Detail

using namespace Detail;

bool Element::Focus(bool focus_visible) {
    Context* ctx = state_->context;
    if (!ctx || !IsFocusable(this)) return false;
    Context::Impl& ci = ctx->GetImpl();
    if (ElementDocument* doc = state_->document) {
        // A modal document keeps the focus inside it.
        for (ElementDocument* d : ci.order)
            if (S(d).shown && S(d).modal && d != doc) return false;
    }
    Element* old = ci.focus;
    if (old == this) {
        SetPseudoClass("focus-visible", focus_visible);
        return true;
    }
    // Blur and focus listeners may destroy this element, so a weak pointer to its token tells
    // whether members may still be touched.
    if (!state_->alive) state_->alive = std::make_shared<char>();
    std::weak_ptr<char> alive = state_->alive;
    // Set before blur is dispatched, so a listener that moves the focus again is noticed by the
    // check after it.
    ci.focus = this;
    if (old) {
        old->SetPseudoClass("focus", false);
        old->SetPseudoClass("focus-visible", false);
        DispatchWithDefault(old, "blur", Dictionary(), false);
    }
    if (alive.expired() || ci.focus != this) return false;
    SetPseudoClass("focus", true);
    SetPseudoClass("focus-visible", focus_visible);
    DispatchWithDefault(this, "focus", Dictionary(), false);
    // True means the element outlived its focus listeners, which may have moved the focus on.
    return !alive.expired();
}

void Element::Blur() {
    Context* ctx = state_->context;
    if (!ctx) return;
    Context::Impl& ci = ctx->GetImpl();
    if (ci.focus != this) return;
    // Cleared before the dispatch, so a nested Blur from a listener returns early.
    ci.focus = nullptr;
    SetPseudoClass("focus", false);
    SetPseudoClass("focus-visible", false);
    DispatchWithDefault(this, "blur", Dictionary(), false);
}

void Element::Click() {
    Dictionary d;
    d["button"] = 0;
    if (!state_->alive) state_->alive = std::make_shared<char>();
    std::weak_ptr<char> alive = state_->alive;
    DispatchWithDefault(this, "mousedown", d);
    if (!alive.expired()) DispatchWithDefault(this, "mouseup", d);
    if (!alive.expired()) DispatchWithDefault(this, "click", d);
}

}  // namespace Rml
