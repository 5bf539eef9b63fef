// Tab sets: tabs and panels, one panel shown.
#include "ui/controls.hpp"
#include "ui/dom/element_state.hpp"
#include "ui/input/events.hpp"

namespace Rml {

// Keeps a tab set in two child containers, one for tabs and one for panels, and pairs their
// children by index. Container finds a container or creates it on demand, so it returns null only
// when one is missing and there is no document to create it. Arranging, setting content and
// clicking all end in SetActiveTab, which alone updates the selected state and the visibility of
// panels.
Element* ElementTabSet::Container(const String& tag) {
    for (int i = 0; i < GetNumChildren(); ++i)
        if (GetChild(i)->GetTagName() == tag) return GetChild(i);
    ElementDocument* doc = GetOwnerDocument();
    if (!doc) return nullptr;
    return AppendChild(doc->CreateElement(tag));
}

void ElementTabSet::Arrange() {
    Element* tabs = Container("tabs");
    Element* panels = Container("panels");
    if (!tabs || !panels) return;
    // Collected first, because moving a child changes the list being walked. Tabs and panels keep
    // their relative order.
    Vector<Element*> moving;
    for (int i = 0; i < GetNumChildren(); ++i) {
        Element* c = GetChild(i);
        if (c->GetTagName() == "tab" || c->GetTagName() == "panel") moving.push_back(c);
    }
    for (Element* c : moving) {
        Element* target = c->GetTagName() == "tab" ? tabs : panels;
        target->AppendChild(RemoveChild(c));
    }
    SetActiveTab(active_);
}

// Searches by itself because Container may create elements, which a const count must not do.
int ElementTabSet::GetNumTabs() const {
    const Element* tabs = nullptr;
    for (int i = 0; i < GetNumChildren(); ++i)
        if (GetChild(i)->GetTagName() == "tabs") tabs = GetChild(i);
    return tabs ? tabs->GetNumChildren() : 0;
}

int ElementTabSet::GetActiveTab() const { return active_; }

void ElementTabSet::SetActiveTab(int index) {
    Element* tabs = Container("tabs");
    Element* panels = Container("panels");
    if (!tabs || !panels) return;
    // An index out of range selects the first tab: 5 in a set of three becomes 0.
    if (index < 0 || index >= tabs->GetNumChildren()) index = 0;
    const bool changed = index != active_;
    active_ = index;
    for (int i = 0; i < tabs->GetNumChildren(); ++i) tabs->GetChild(i)->SetPseudoClass("selected", i == index);
    for (int i = 0; i < panels->GetNumChildren(); ++i) {
        Element* panel = panels->GetChild(i);
        panel->SetPseudoClass("selected", i == index);
        // Dropping the inline value, rather than setting one, lets the sheets decide how the
        // active panel is displayed.
        if (i == index) panel->RemoveProperty("display");
        else panel->SetProperty("display", "none");
    }
    // Sent last, so listeners find the new index and panels in place; selecting the active tab
    // again sends nothing.
    if (changed) {
        Dictionary parameters;
        parameters["tab_index"] = Variant(index);
        DispatchEvent("tabchange", parameters, false);
    }
}

void ElementTabSet::SetContent(const String& container, const String& tag, int index, const String& rml) {
    Element* parent = Container(container);
    ElementDocument* doc = GetOwnerDocument();
    if (!parent || !doc) return;
    // An index outside the existing children appends: 7 in a container of two creates the third
    // child.
    Element* target = index >= 0 && index < parent->GetNumChildren() ? parent->GetChild(index) : nullptr;
    if (!target) target = parent->AppendChild(doc->CreateElement(tag));
    if (target) target->SetInnerRML(rml);
    // Applies the selection to a child that may be new, so an added inactive panel is hidden at
    // once.
    SetActiveTab(active_);
}

void ElementTabSet::SetTab(int index, const String& rml) { SetContent("tabs", "tab", index, rml); }
void ElementTabSet::SetPanel(int index, const String& rml) { SetContent("panels", "panel", index, rml); }

void ElementTabSet::ProcessDefaultAction(Event& event) {
    Element::ProcessDefaultAction(event);
    if (event.GetType() != "click") return;
    Element* tabs = Container("tabs");
    for (Element* e = event.GetTargetElement(); e && e != this; e = e->GetParentNode()) {
        // Only direct children of this set's own container count, so a tab of a set nested in a
        // panel is passed over on the way up.
        if (e->GetParentNode() != tabs || e->GetTagName() != "tab") continue;
        for (int i = 0; i < tabs->GetNumChildren(); ++i)
            if (tabs->GetChild(i) == e) SetActiveTab(i);
        return;
    }
}

}  // namespace Rml
