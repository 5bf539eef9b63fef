// Form controls: input (text, password, checkbox, radio, range, submit, button), textarea,
// select, and forms with their submit event.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/controls.hpp"
#include "ui/controls/form_controls.hpp"
#include "ui/controls/scrolling.hpp"
#include "ui/controls/text_field.hpp"
#include "ui/core/context_impl.hpp"
#include "ui/input/events.hpp"
#include "ui/input/focus.hpp"

namespace Rml {
namespace Detail {
namespace {

// Tells an event on the element itself from one that arrived from a descendant.
bool TargetIs(const Event& ev, const Element* e) { return ev.GetTargetElement() == e; }

// Finds the nearest enclosing form, starting at the parent; null when the control stands outside
// any form.
ElementForm* FormOf(Element* e) {
    for (Element* p = e->GetParentNode(); p; p = p->GetParentNode())
        if (auto* f = dynamic_cast<ElementForm*>(p)) return f;
    return nullptr;
}

Vector2f MouseOf(const Event& ev) {
    return {float(ev.GetParameter<int>("mouse_x", 0)), float(ev.GetParameter<int>("mouse_y", 0))};
}

// True while the context holds this element as its active one; TextFieldAction uses it to tell a
// drag from a plain mouse move.
bool Pressed(Element* e) {
    Context* ctx = e->GetContext();
    return ctx && ctx->GetImpl().active == e;
}

// Shared text-field handling of inputs and text areas; true when the event was used.
bool TextFieldAction(Element* owner, TextField& field, Event& ev) {
    const String& type = ev.GetType();
    if (type == "focus" && TargetIs(ev, owner)) field.OnFocus(true);
    else if (type == "blur" && TargetIs(ev, owner)) field.OnFocus(false);
    // Comes after focus and blur so that a field disabled while focused still learns that it lost
    // focus. Those two events never count as used.
    if (owner->HasAttribute("disabled")) return false;
    if (type == "keydown") {
        const auto key = Input::KeyIdentifier(ev.GetParameter<int>("key_identifier", 0));
        int mods = 0;
        if (ev.GetParameter<int>("ctrl_key", 0)) mods |= Input::KM_CTRL;
        if (ev.GetParameter<int>("shift_key", 0)) mods |= Input::KM_SHIFT;
        // A read-only field still lets the caret move left and right; other keys are reported as
        // unused.
        if (owner->HasAttribute("readonly") && key != Input::KI_LEFT && key != Input::KI_RIGHT) return false;
        // A key the field does not handle is not marked as consumed, so it stays available to
        // others.
        if (!field.OnKeyDown(key, mods)) return false;
        MarkInputConsumed(owner);
        return true;
    }
    if (type == "textinput") {
        field.OnTextInput(ev.GetParameter<String>("text", String()));
        MarkInputConsumed(owner);
        return true;
    }
    if (type == "mousedown" && ev.GetParameter<int>("button", 0) == 0) {
        field.PlaceCaret(MouseOf(ev), ev.GetParameter<int>("shift_key", 0) != 0);
        return true;
    }
    if (type == "mousemove" && Pressed(owner)) {
        // Passes true as a shift-click does, so dragging is handled like a click with shift held.
        field.PlaceCaret(MouseOf(ev), true);
        return true;
    }
    if (type == "dblclick") {
        field.SelectWordAt(MouseOf(ev));
        return true;
    }
    return false;
}

// The state is the attribute's presence, not its value. For inputs, OnAttributeChange then brings
// the :checked pseudo-class in line.
void Toggle(Element* e, bool checked) {
    if (checked) e->SetAttribute("checked", Variant(String()));
    else e->RemoveAttribute("checked");
}

void SendChange(Element* e, const String& value) {
    Dictionary d;
    d["value"] = value;
    e->DispatchEvent("change", d);
}

// Walks depth first and appends in document order, a control before the controls inside it. It
// does not clear the list and also enters nested forms.
void CollectControls(Element* e, Vector<ElementFormControl*>& out) {
    for (int i = 0; i < e->GetNumChildren(); ++i) {
        Element* c = e->GetChild(i);
        if (auto* fc = dynamic_cast<ElementFormControl*>(c)) out.push_back(fc);
        CollectControls(c, out);
    }
}

}  // namespace

// Chooses the class by the lower-cased tag, so "INPUT" and "input" give the same element; a tag
// not listed here becomes a plain Element.
ElementPtr MakeElement(const String& raw_tag) {
    const String tag = ToLower(raw_tag);
    if (tag == "input") return std::make_unique<ElementFormControlInput>(tag);
    if (tag == "textarea") return std::make_unique<ElementFormControlTextArea>(tag);
    if (tag == "select") return std::make_unique<ElementFormControlSelect>(tag);
    if (tag == "form") return std::make_unique<ElementForm>(tag);
    if (tag == "tabset") return std::make_unique<ElementTabSet>(tag);
    return std::make_unique<Element>(tag);
}

}  // namespace Detail

using namespace Detail;

// ---------------------------------------------------------------------------------------------
// ElementFormControl

String ElementFormControl::GetName() const { return GetAttribute<String>("name", String()); }
void ElementFormControl::SetName(const String& name) { SetAttribute("name", Variant(name)); }
String ElementFormControl::GetValue() const { return GetAttribute<String>("value", String()); }
void ElementFormControl::SetValue(const String& value) { SetAttribute("value", Variant(value)); }
bool ElementFormControl::IsSubmitted() { return true; }
bool ElementFormControl::IsDisabled() const { return HasAttribute("disabled"); }
void ElementFormControl::SetDisabled(bool disable) {
    // Presence alone disables: an attribute disabled="false" still counts as disabled, so enabling
    // has to remove it.
    if (disable) SetAttribute("disabled", Variant(String()));
    else RemoveAttribute("disabled");
}

// ---------------------------------------------------------------------------------------------
// Input

ElementFormControlInput::ElementFormControlInput(const String& tag)
    : ElementFormControl(tag), field_(std::make_unique<TextField>(this, false, false)) {}
// Defined here because the header only forward-declares TextField, and destroying the unique
// pointer needs the complete type.
ElementFormControlInput::~ElementFormControlInput() = default;

String ElementFormControlInput::GetType() const { return ToLower(GetAttribute<String>("type", "text")); }

// Decides whether the input owns a text field; OnAttributeChange creates or drops field_ by this
// answer when the type changes.
bool ElementFormControlInput::IsTextType() const {
    const String t = GetType();
    return t == "text" || t == "password" || t == "email" || t == "search" || t == "number";
}

String ElementFormControlInput::GetValue() const {
    // A text input answers from its live field; the other types have no field and answer from
    // attributes. A checkbox or radio without a value attribute reports "on".
    if (field_) return field_->Value();
    const String t = GetType();
    if ((t == "checkbox" || t == "radio") && !HasAttribute("value")) return "on";
    return ElementFormControl::GetValue();
}

void ElementFormControlInput::SetValue(const String& value) {
    // A range value is stored clamped: with the default bounds of 0 and 100, "150" becomes "100".
    // The bounds are sorted first because std::clamp needs low <= high, and NaN, the one value
    // unequal to itself, becomes min. Text without a number parses as 0.
    if (GetType() == "range") {
        const float min = GetAttribute<float>("min", 0.f), max = GetAttribute<float>("max", 100.f);
        float v = std::strtof(value.c_str(), nullptr);
        if (!(v == v)) v = min;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", double(std::clamp(v, std::min(min, max), std::max(min, max))));
        ElementFormControl::SetValue(buf);
        return;
    }
    // Writing the attribute is enough for text inputs too: OnAttributeChange copies it into the
    // field.
    ElementFormControl::SetValue(value);
}

bool ElementFormControlInput::IsSubmitted() {
    // Boxes count only when checked. Buttons are left out here; the one that was clicked is added
    // by ElementForm::Submit through its name argument.
    const String t = GetType();
    if (t == "checkbox" || t == "radio") return HasAttribute("checked");
    return t != "submit" && t != "button";
}

void ElementFormControlInput::SetSelectionRange(int start, int end) {
    if (field_) field_->SetSelection(start, end);
}

void ElementFormControlInput::GetSelection(int* start, int* end, String* selected_text) const {
    // Without a field the outputs are still set, to an empty selection at 0; a null pointer means
    // the caller does not want that output.
    if (field_) field_->GetSelection(start, end, selected_text);
    else {
        if (start) *start = 0;
        if (end) *end = 0;
        if (selected_text) selected_text->clear();
    }
}

// Keeps the derived state in step with the attributes. A new value attribute is copied into the
// field except while the field reports that it is updating, which keeps the two from feeding each
// other.
void ElementFormControlInput::OnAttributeChange(const String& name) {
    if (name == "checked") {
        // The attribute is the box's state, whoever sets it: the :checked pseudo-class follows.
        SetPseudoClass("checked", HasAttribute("checked"));
        return;
    }
    if (name == "type") {
        if (IsTextType() && !field_) {
            // The new field starts from the value attribute, so text set while the input had
            // another type is kept.
            field_ = std::make_unique<TextField>(this, false, false);
            field_->SetValue(GetAttribute<String>("value", String()));
        } else if (!IsTextType() && field_) {
            // The field is detached before it is destroyed; from here on, field_ being null marks
            // a non-text input.
            field_->Detach();
            field_.reset();
        }
        if (field_) field_->SetPassword(GetType() == "password");
    } else if (name == "value" && field_ && !field_->Updating()) {
        field_->SetValue(GetAttribute<String>("value", String()));
    } else if (name == "maxlength" && field_) {
        // Sets the current text again so that it passes through SetValue under the new limit.
        field_->SetValue(field_->Value());
    }
}

void ElementFormControlInput::OnRender(RenderInterface* ri) {
    if (field_) field_->Render(ri);
}

void ElementFormControlInput::ProcessDefaultAction(Event& event) {
    ElementFormControl::ProcessDefaultAction(event);
    const String& type = event.GetType();
    // Stops when the event's default action was already carried out, so one event is not acted on
    // twice.
    if (Access::DefaultDone(event)) return;
    if (field_) {
        if (type == "keydown" && TargetIs(event, this)) {
            const int key = event.GetParameter<int>("key_identifier", 0);
            // Handled before TextFieldAction so that the field does not get the key. The form is
            // submitted without a button name, so no button's value is added.
            if (key == Input::KI_RETURN || key == Input::KI_NUMPADENTER) {
                // Return in a one-line field submits its form.
                Access::SetDefaultDone(event);
                MarkInputConsumed(this);
                if (ElementForm* form = FormOf(this)) form->Submit();
                return;
            }
        }
        if (TextFieldAction(this, *field_, event)) Access::SetDefaultDone(event);
        // Text inputs end here; everything below deals with boxes, ranges and buttons only.
        return;
    }
    if (IsDisabled() || !TargetIs(event, this)) return;
    const String t = GetType();
    if (type == "keydown") {
        const int key = event.GetParameter<int>("key_identifier", 0);
        if (t == "range" && (key == Input::KI_LEFT || key == Input::KI_RIGHT || key == Input::KI_UP || key == Input::KI_DOWN)) {
            // The floor keeps a step of zero or less from freezing or reversing the arrow keys.
            const float step = std::max(GetAttribute<float>("step", 1.f), 1e-6f);
            const float dir = key == Input::KI_LEFT || key == Input::KI_DOWN ? -1.f : 1.f;
            const String before = GetValue();
            SetValue(std::to_string(GetAttribute<float>("value", 0.f) + dir * step));
            MarkInputConsumed(this);
            Access::SetDefaultDone(event);
            // SetValue has clamped the result, so pressing right at the maximum changes nothing
            // and sends no event.
            if (GetValue() != before) SendChange(this, GetValue());
        } else if (key == Input::KI_SPACE || (key == Input::KI_RETURN && (t == "submit" || t == "button"))) {
            // Space works for every remaining type, Return only for buttons. Both go through
            // Click(), so keyboard and mouse share the click handling below.
            MarkInputConsumed(this);
            Access::SetDefaultDone(event);
            Click();
        }
        return;
    }
    if (type == "mousedown" && t == "range") {
        const float min = GetAttribute<float>("min", 0.f), max = GetAttribute<float>("max", 100.f);
        // At least 1, so an input without a laid-out width does not divide by zero.
        const float w = std::max(1.f, GetBoxSize(BoxArea::Content).x);
        const float x = float(event.GetParameter<int>("mouse_x", 0)) - GetAbsoluteOffset(BoxArea::Content).x;
        const float step = std::max(GetAttribute<float>("step", 1.f), 1e-6f);
        const float raw = min + std::clamp(x / w, 0.f, 1.f) * (max - min);
        const String before = GetValue();
        // Snaps to steps counted from min: with 0 to 100, step 10 and width 200, x = 87 gives raw
        // 43.5, then round(4.35) * 10 = 40. Rounding can pass the end: step 40 at the right edge
        // gives round(2.5) * 40 = 120, which SetValue clamps to 100.
        SetValue(std::to_string(min + std::round((raw - min) / step) * step));
        if (GetValue() != before) SendChange(this, GetValue());
        return;
    }
    if (type != "click") return;
    Access::SetDefaultDone(event);
    if (t == "checkbox") {
        Toggle(this, !HasAttribute("checked"));
        // Checking sends the box's value, or "on" without one; unchecking sends an empty string.
        SendChange(this, HasAttribute("checked") ? GetValue() : String());
    } else if (t == "radio") {
        // Clicking a checked radio neither unchecks it nor sends a change.
        if (HasAttribute("checked")) return;
        // Uncheck the others of the same name in the same form (or document).
        Element* scope = FormOf(this);
        if (!scope) scope = GetOwnerDocument();
        Vector<ElementFormControl*> controls;
        if (scope) CollectControls(scope, controls);
        // The scope holds every kind of control, so type and name are both compared. The radios
        // unchecked here send no change event; only the newly checked one does.
        for (ElementFormControl* c : controls) {
            auto* in = dynamic_cast<ElementFormControlInput*>(c);
            if (in && in != this && in->GetType() == "radio" && in->GetName() == GetName()) Toggle(in, false);
        }
        Toggle(this, true);
        SendChange(this, GetValue());
    } else if (t == "submit") {
        // Passes the button's own name and value so that the form's listeners can tell which
        // button was used. Outside a form the click does nothing more.
        if (ElementForm* form = FormOf(this)) form->Submit(GetName(), GetValue());
    }
}

// ---------------------------------------------------------------------------------------------
// Text area

ElementFormControlTextArea::ElementFormControlTextArea(const String& tag)
    : ElementFormControl(tag), field_(std::make_unique<TextField>(this, true, false)) {}
ElementFormControlTextArea::~ElementFormControlTextArea() = default;

// A text area has its field for its whole life, so its methods use field_ without the null checks
// an input needs.
String ElementFormControlTextArea::GetValue() const { return field_->Value(); }
void ElementFormControlTextArea::SetValue(const String& value) { SetAttribute("value", Variant(value)); }
void ElementFormControlTextArea::SetSelectionRange(int start, int end) { field_->SetSelection(start, end); }
void ElementFormControlTextArea::GetSelection(int* start, int* end, String* text) const {
    field_->GetSelection(start, end, text);
}

void ElementFormControlTextArea::OnAttributeChange(const String& name) {
    if ((name == "value" && !field_->Updating()) || name == "maxlength")
        field_->SetValue(name == "value" ? GetAttribute<String>("value", String()) : field_->Value());
}

void ElementFormControlTextArea::OnRender(RenderInterface* ri) { field_->Render(ri); }

void ElementFormControlTextArea::ProcessDefaultAction(Event& event) {
    ElementFormControl::ProcessDefaultAction(event);
    // Return has no special case here, so it reaches the field like any other key instead of
    // submitting the form.
    if (!Access::DefaultDone(event) && TextFieldAction(this, *field_, event)) Access::SetDefaultDone(event);
}

// ---------------------------------------------------------------------------------------------
// Select

Element* ElementFormControlSelect::OptionList() const {
    // Before Arrange has run there is no <selectbox> and the options are direct children, so the
    // select itself is the list. The cast lets const methods share this lookup.
    Element* box = Part("selectbox");
    return box ? box : const_cast<ElementFormControlSelect*>(this);
}

int ElementFormControlSelect::GetNumOptions() const {
    const Element* list = OptionList();
    int n = 0;
    for (int i = 0; i < list->GetNumChildren(); ++i) n += list->GetChild(i)->GetTagName() == "option";
    return n;
}

// The index counts <option> elements only, so other elements in the list do not shift it. An index
// out of range, negative ones included, gives null.
Element* ElementFormControlSelect::GetOption(int index) const {
    const Element* list = OptionList();
    for (int i = 0, n = 0; i < list->GetNumChildren(); ++i) {
        Element* c = list->GetChild(i);
        if (c->GetTagName() != "option") continue;
        if (n++ == index) return c;
    }
    return nullptr;
}

// Without a selected attribute the first option counts as selected; -1 means there are no options.
int ElementFormControlSelect::GetSelection() const {
    const int n = GetNumOptions();
    for (int i = 0; i < n; ++i)
        if (GetOption(i)->HasAttribute("selected")) return i;
    return n > 0 ? 0 : -1;
}

// Looks only at the first three children, the places Arrange gives the parts, so an element of the
// same tag further down is not taken for one.
Element* ElementFormControlSelect::Part(const String& tag) const {
    for (int i = 0; i < GetNumChildren() && i < 3; ++i)
        if (GetChild(i)->GetTagName() == tag) return GetChild(i);
    return nullptr;
}

// Can run again after markup is added: parts already present are kept, and the fixed order value,
// arrow, box is what Part and the loop below rely on. Without an owner document nothing can be
// created, so it returns.
void ElementFormControlSelect::Arrange() {
    ElementDocument* doc = GetOwnerDocument();
    if (!doc) return;
    if (!Part("selectvalue")) InsertBefore(doc->CreateElement("selectvalue"), GetNumChildren() ? GetChild(0) : nullptr);
    if (!Part("selectarrow")) InsertBefore(doc->CreateElement("selectarrow"), GetNumChildren() > 1 ? GetChild(1) : nullptr);
    Element* box = Part("selectbox");
    if (!box) box = InsertBefore(doc->CreateElement("selectbox"), GetNumChildren() > 2 ? GetChild(2) : nullptr);
    // The options (and whatever else was written inside the select) make up the list, which opens
    // over the content below the select instead of growing its row.
    if (box) {
        // Removing a child shifts the rest down, so taking index 3 each time moves them all in
        // their original order. The break prevents an endless loop when a removal yields nothing.
        while (GetNumChildren() > 3) {
            ElementPtr moved = RemoveChild(GetChild(3));
            if (!moved) break;
            box->AppendChild(std::move(moved));
        }
    }
    // Writes the implied choice back as an attribute, so a select whose options carry no selected
    // attribute gets one on its first option, and several are reduced to the first.
    if (GetNumOptions() > 0) SetSelection(GetSelection());
    else ShowSelected();
}

void ElementFormControlSelect::ShowSelected() {
    Element* value = Part("selectvalue");
    if (!value) return;
    Element* option = GetOption(GetSelection());
    const String rml = option ? option->GetInnerRML() : String();
    // Rebuilds the shown content only when it differs, since setting it replaces the child
    // elements.
    if (value->GetInnerRML() != rml) value->SetInnerRML(rml);
}

void ElementFormControlSelect::SetSelection(int index) {
    const int n = GetNumOptions();
    // An index out of range leaves the selection as it was, which also covers an empty select.
    if (index < 0 || index >= n) return;
    for (int i = 0; i < n; ++i) {
        Element* o = GetOption(i);
        if (i == index) {
            if (!o->HasAttribute("selected")) o->SetAttribute("selected", Variant(String()));
        } else if (o->HasAttribute("selected")) {
            o->RemoveAttribute("selected");
        }
    }
    ShowSelected();
}

String ElementFormControlSelect::GetValue() const {
    Element* o = GetOption(GetSelection());
    // An option without a value attribute gives an empty string, not its label.
    return o ? o->GetAttribute<String>("value", String()) : String();
}

// Picks the first option with this value; when none matches, the selection stays.
void ElementFormControlSelect::SetValue(const String& value) {
    for (int i = 0; i < GetNumOptions(); ++i)
        if (GetOption(i)->GetAttribute<String>("value", String()) == value) return SetSelection(i);
}

void ElementFormControlSelect::ProcessDefaultAction(Event& event) {
    ElementFormControl::ProcessDefaultAction(event);
    if (Access::DefaultDone(event) || IsDisabled()) return;
    const String& type = event.GetType();
    const int before = GetSelection();
    if (type == "keydown" && TargetIs(event, this)) {
        const int key = event.GetParameter<int>("key_identifier", 0);
        if (key == Input::KI_UP || key == Input::KI_DOWN) {
            // Stops at both ends rather than wrapping. The inner max keeps the upper bound from
            // dropping to -1 when there are no options, as std::clamp needs low <= high.
            SetSelection(std::clamp(before + (key == Input::KI_UP ? -1 : 1), 0, std::max(0, GetNumOptions() - 1)));
        } else if (key == Input::KI_RETURN || key == Input::KI_SPACE || key == Input::KI_ESCAPE) {
            // Return and Space toggle the list; Escape only closes it.
            SetPseudoClass("open", key != Input::KI_ESCAPE && !IsPseudoClassSet("open"));
        } else {
            return;
        }
        MarkInputConsumed(this);
    } else if (type == "click") {
        // A click opens the list; a click on an option picks it and closes the list.
        Element* option = event.GetTargetElement();
        while (option && option != this && option->GetTagName() != "option") option = option->GetParentNode();
        // Read before it changes: a click picks an option only if the list was already open. The
        // climb above makes a click on markup inside an option count for that option.
        const bool open = IsPseudoClassSet("open");
        if (open && option && option != this) {
            for (int i = 0; i < GetNumOptions(); ++i)
                if (GetOption(i) == option) SetSelection(i);
        }
        // Every click toggles, so one on the list beside the options closes it without a new
        // choice.
        SetPseudoClass("open", !open);
    } else {
        return;
    }
    Access::SetDefaultDone(event);
    // Compares indexes after the list has opened or closed, so picking the option already selected
    // sends no change.
    if (GetSelection() != before) SendChange(this, GetValue());
}

// ---------------------------------------------------------------------------------------------
// Form

void ElementForm::Submit(const String& name, const String& submit_value) {
    Dictionary values;
    Vector<ElementFormControl*> controls;
    CollectControls(this, controls);
    for (ElementFormControl* c : controls) {
        const String key = c->GetName();
        // A control without a name has no key to be stored under, so it is skipped along with
        // disabled and unsubmitted ones.
        if (key.empty() || c->IsDisabled() || !c->IsSubmitted()) continue;
        // Of several controls with the same name, the last in document order wins. In a radio
        // group only the checked one gets this far.
        values[key] = c->GetValue();
    }
    // Written after the controls, so the button's value replaces that of a control with the same
    // name. The key "submit" is set last and always holds submit_value, which is empty when Return
    // in a text field submitted the form.
    if (!name.empty()) values[name] = submit_value;
    values["submit"] = submit_value;
    DispatchWithDefault(this, "submit", values);
}

}  // namespace Rml
