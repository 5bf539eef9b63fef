// Document model: elements, documents, events and listeners.
#pragma once

#include <functional>

#include "ui/interfaces.hpp"

namespace Rml {

class Element;
class ElementDocument;
class Context;
class Event;
namespace Detail {
struct ElementState;
struct Access;
}  // namespace Detail

using ElementPtr = UniquePtr<Element>;
using ElementList = Vector<Element*>;

enum class EventPhase { None = 0, Capture = 1, Target = 2, Bubble = 4 };

class EventListener {
public:
    virtual ~EventListener();
    virtual void ProcessEvent(Event& event) = 0;
    virtual void OnAttach(Element* element);
    virtual void OnDetach(Element* element);
};

class Event {
public:
    Event(Element* target, String type, Dictionary parameters, bool interruptible);
    const String& GetType() const { return type_; }
    Element* GetTargetElement() const { return target_; }
    Element* GetCurrentElement() const { return current_; }
    EventPhase GetPhase() const { return phase_; }
    const Dictionary& GetParameters() const { return parameters_; }
    template <typename T>
    T GetParameter(const String& key, T default_value) const { return Get(parameters_, key, default_value); }
    void StopPropagation() { if (interruptible_) propagating_ = false; }
    void StopImmediatePropagation() { if (interruptible_) { propagating_ = false; immediate_ = false; } }
    bool IsPropagating() const { return propagating_; }
    bool IsImmediatePropagating() const { return immediate_; }
    bool IsInterruptible() const { return interruptible_; }

private:
    friend struct Detail::Access;
    Element* target_;
    Element* current_ = nullptr;
    String type_;
    Dictionary parameters_;
    EventPhase phase_ = EventPhase::None;
    bool interruptible_;
    bool propagating_ = true;
    bool immediate_ = true;
    bool default_done_ = false;  // a default action used the event; ancestors leave it
};

// Which box of an element a position or size refers to.
enum class BoxArea { Margin, Border, Padding, Content };

class Element {
public:
    explicit Element(const String& tag);
    virtual ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Identity and tree.
    const String& GetTagName() const;
    const String& GetId() const;
    void SetId(const String& id);
    Element* GetParentNode() const;
    ElementDocument* GetOwnerDocument() const;
    Context* GetContext() const;
    Element* GetFirstChild() const;
    Element* GetLastChild() const;
    Element* GetChild(int index) const;
    int GetNumChildren() const;
    bool HasChildNodes() const;
    Element* GetNextSibling() const;
    Element* GetPreviousSibling() const;
    Element* AppendChild(ElementPtr element, bool dom_element = true);
    Element* InsertBefore(ElementPtr element, Element* adjacent);
    ElementPtr RemoveChild(Element* element);
    Element* GetElementById(const String& id);
    void GetElementsByTagName(ElementList& elements, const String& tag);
    void GetElementsByClassName(ElementList& elements, const String& class_name);
    Element* QuerySelector(const String& selector);
    void QuerySelectorAll(ElementList& elements, const String& selector);
    bool Contains(const Element* element) const;

    // Attributes.
    void SetAttribute(const String& name, const Variant& value);
    template <typename T>
    void SetAttribute(const String& name, const T& value) { SetAttribute(name, Variant(value)); }
    Variant* GetAttribute(const String& name);
    const Variant* GetAttribute(const String& name) const;
    template <typename T>
    T GetAttribute(const String& name, const T& default_value) const {
        const Variant* v = GetAttribute(name);
        return v ? v->Get<T>(default_value) : default_value;
    }
    bool HasAttribute(const String& name) const;
    void RemoveAttribute(const String& name);
    const ElementAttributes& GetAttributes() const;

    // Classes and pseudo-classes.
    void SetClass(const String& class_name, bool activate);
    bool IsClassSet(const String& class_name) const;
    void SetClassNames(const String& class_names);
    String GetClassNames() const;
    void SetPseudoClass(const String& pseudo_class, bool activate);
    bool IsPseudoClassSet(const String& pseudo_class) const;

    // Inline style: declarations that override the style sheets.
    bool SetProperty(const String& name, const String& value);
    void RemoveProperty(const String& name);
    // The computed value of a property written back as RCSS text; empty when unknown.
    String GetProperty(const String& name);

    // Content.
    void SetInnerRML(const String& rml);
    // The elements and text nodes SetInnerRML would build here from the markup itself (controls
    // may add their own), read without building any: a caller can refuse markup beyond its
    // budget before it costs more.
    int CountInnerRMLNodes(const String& rml) const;
    String GetInnerRML() const;
    void GetRML(String& content) const;
    bool IsTextNode() const;
    // Text of a text node; setting it restyles nothing and re-lays out the text.
    const String& GetText() const;
    void SetText(const String& text);

    // Layout results (valid after Context::Update).
    Vector2f GetAbsoluteOffset(BoxArea area = BoxArea::Border);
    Vector2f GetRelativeOffset(BoxArea area = BoxArea::Border);
    Vector2f GetBoxSize(BoxArea area = BoxArea::Border);
    float GetOffsetLeft();
    float GetOffsetTop();
    float GetOffsetWidth();
    float GetOffsetHeight();
    float GetClientWidth();
    float GetClientHeight();
    bool IsVisible() const;

    // Scroll position of an element with overflow other than visible.
    float GetScrollTop();
    float GetScrollLeft();
    void SetScrollTop(float value);
    void SetScrollLeft(float value);
    float GetScrollWidth();
    float GetScrollHeight();

    // Events.
    void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
    void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
    // Returns true when the event went through all phases without being stopped.
    bool DispatchEvent(const String& type, const Dictionary& parameters, bool interruptible = true);

    // Focus and activation. Focus returns false when the element cannot take the focus.
    bool Focus(bool focus_visible = false);
    void Blur();
    // A click as if by the mouse: mousedown, mouseup and click, with their default actions.
    void Click();
    // Scrolls every scrolling ancestor so that the element is visible.
    void ScrollIntoView(bool align_with_top = true);

    Detail::ElementState& State() const { return *state_; }

protected:
    friend struct Detail::Access;
    // Run after an event's listeners on its target, whether or not propagation was stopped.
    virtual void ProcessDefaultAction(Event& event);
    // Called after an attribute was set or removed.
    virtual void OnAttributeChange(const String& name);
    // Called while painting, after the element's own geometry and before its children.
    virtual void OnRender(RenderInterface* render_interface);
    UniquePtr<Detail::ElementState> state_;
};

enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };
enum class ScrollFlag { None, Auto };

class ElementDocument : public Element {
public:
    ElementDocument(Context* context, const String& tag);
    ~ElementDocument() override;

    void Show(ModalFlag modal_flag = ModalFlag::None, FocusFlag focus_flag = FocusFlag::Auto,
              ScrollFlag scroll_flag = ScrollFlag::Auto);
    void Hide();
    // Removes the document from its context at the context's next update.
    void Close();
    bool IsShown() const;
    bool IsModal() const;
    const String& GetTitle() const;
    void SetTitle(const String& title);
    const String& GetSourceURL() const;
    // Creates an element or a text node owned by the caller, ready to be appended.
    ElementPtr CreateElement(const String& name);
    ElementPtr CreateTextNode(const String& text);
    // Brings the document in front of the other documents of its context.
    void PullToFront();
};

}  // namespace Rml
