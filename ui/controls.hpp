// Form controls: input, textarea, select and form. Documents create them for the tags
// <input>, <textarea>, <select> and <form>.
#pragma once

#include "ui/element.hpp"

namespace Rml {

namespace Detail {
class TextField;
}

class ElementFormControl : public Element {
public:
    using Element::Element;
    // The name attribute: the key of the control's value in a form submit.
    String GetName() const;
    void SetName(const String& name);
    virtual String GetValue() const;
    virtual void SetValue(const String& value);
    // Whether a form submit carries this control's value (unchecked boxes do not).
    virtual bool IsSubmitted();
    bool IsDisabled() const;
    void SetDisabled(bool disable);
};

// <input type="text | password | checkbox | radio | range | submit | button">.
class ElementFormControlInput : public ElementFormControl {
public:
    explicit ElementFormControlInput(const String& tag);
    ~ElementFormControlInput() override;
    String GetValue() const override;
    void SetValue(const String& value) override;
    bool IsSubmitted() override;
    String GetType() const;
    // Text fields: selection in characters; the selected text.
    void SetSelectionRange(int start, int end);
    void GetSelection(int* start, int* end, String* selected_text) const;

protected:
    void ProcessDefaultAction(Event& event) override;
    void OnAttributeChange(const String& name) override;
    void OnRender(RenderInterface* render_interface) override;

private:
    friend class Detail::TextField;
    UniquePtr<Detail::TextField> field_;
    bool IsTextType() const;
};

class ElementFormControlTextArea : public ElementFormControl {
public:
    explicit ElementFormControlTextArea(const String& tag);
    ~ElementFormControlTextArea() override;
    String GetValue() const override;
    void SetValue(const String& value) override;
    void SetSelectionRange(int start, int end);
    void GetSelection(int* start, int* end, String* selected_text) const;

protected:
    void ProcessDefaultAction(Event& event) override;
    void OnAttributeChange(const String& name) override;
    void OnRender(RenderInterface* render_interface) override;

private:
    UniquePtr<Detail::TextField> field_;
};

// <select> with <option value="...">label</option> children.
class ElementFormControlSelect : public ElementFormControl {
public:
    using ElementFormControl::ElementFormControl;
    String GetValue() const override;
    void SetValue(const String& value) override;
    int GetSelection() const;
    void SetSelection(int index);
    int GetNumOptions() const;
    Element* GetOption(int index) const;
    // Makes the parts style sheets address, first among the children: <selectvalue> (a copy of
    // the selected option's content), <selectarrow> and <selectbox>, the list of options that
    // shows while the select is open; other children move into the list.
    void Arrange();
    // The element holding the options: the <selectbox> once arranged.
    Element* OptionList() const;

protected:
    void ProcessDefaultAction(Event& event) override;

private:
    Element* Part(const String& tag) const;
    void ShowSelected();
};

class ElementForm : public Element {
public:
    using Element::Element;
    // Sends "submit" with the value of every submitted control, keyed by its name; the
    // parameter "submit" names the control that submitted (its name = value when given).
    void Submit(const String& name = String(), const String& submit_value = String());
};

// <tabset> with <tab> and <panel> children: the tabs are gathered into a <tabs> element and
// the panels into a <panels> element; one panel shows at a time, the tab with its index has the
// :selected pseudo-class, and a click on a tab makes it active and sends "tabchange" (tab_index)
// to the tabset.
class ElementTabSet : public Element {
public:
    using Element::Element;
    void SetActiveTab(int index);
    int GetActiveTab() const;
    int GetNumTabs() const;
    // Replaces (or appends, for an index past the end) a tab's or panel's content.
    void SetTab(int index, const String& rml);
    void SetPanel(int index, const String& rml);
    // Moves <tab> and <panel> children into their containers (after markup is added).
    void Arrange();

protected:
    void ProcessDefaultAction(Event& event) override;

private:
    Element* Container(const String& tag);
    void SetContent(const String& container, const String& tag, int index, const String& rml);
    int active_ = 0;
};

}  // namespace Rml
