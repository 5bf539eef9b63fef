// GUI events raised for the scripts from the documents' events, and script input ownership.
#include <cstdio>

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {
namespace {

// The first element with an id from the target up to the document; the document itself only
// when nothing below it has one and its own id is not empty.
Rml::Element* attributed_element(Rml::Element* target, Rml::ElementDocument* doc) {
    // Stops before the document, so its id is used only as the fallback below.
    for (Rml::Element* e = target; e && e != doc; e = e->GetParentNode())
        if (!e->GetId().empty()) return e;
    return doc && !doc->GetId().empty() ? doc : nullptr;
}

const char* key_name(int key) {
    using namespace Rml::Input;
    // Only these keys reach scripts; for others the null result makes ProcessEvent drop the key
    // press.
    switch (key) {
        case KI_C: return "c";
        case KI_D: return "d";
        case KI_E: return "e";
        case KI_F: return "f";
        case KI_R: return "r";
        case KI_V: return "v";
        case KI_W: return "w";
        case KI_Y: return "y";
        case KI_Z: return "z";
        case KI_DELETE: return "delete";
        default: return nullptr;
    }
}

// Lets ProcessEvent keep typing and clicks inside form fields from also being raised as script
// input.
bool in_form_control(Rml::Element* target, Rml::ElementDocument* doc) {
    for (Rml::Element* e = target; e && e != doc; e = e->GetParentNode()) {
        const std::string& tag = e->GetTagName();
        if (tag == "input" || tag == "textarea" || tag == "select") return true;
    }
    return false;
}

}  // namespace

void RmlUiOverlay::Impl::raise(const std::string& kind, const DocumentEntry& entry, const std::string& element,
                               const std::string& value) {
    // The document pointer is tested because its id is read for the callback.
    if (gui_event_callback && entry.document)
        gui_event_callback(kind, entry.resource_name, entry.document->GetId(), element, value);
}

void OverlayDocumentListener::ProcessEvent(Rml::Event& event) {
    RmlUiOverlay::Impl& im = *impl_;
    const std::string& type = event.GetType();
    Rml::Element* target = event.GetTargetElement();
    // Cleared before the document lookup, so the flag cannot outlive the click that set it and
    // swallow a later submit, such as one made with the keyboard.
    if (type == "mousedown" || type == "keydown") im.chat_submitted_by_click = false;  // a new user action
    DocumentEntry* entry = im.entry_of(target);
    if (!entry) return;
    Rml::ElementDocument* doc = entry->document;
    const bool chat_here = im.chat && im.chat->document_id == entry->document_id;
    auto raise_attributed = [&](const std::string& kind) {
        Rml::Element* element = attributed_element(target, doc);
        if (!element) return;
        // The current value of the element the event names, not of another element with the same id.
        std::string value;
        // Elements that are not form controls report an empty value.
        if (auto* control = dynamic_cast<Rml::ElementFormControl*>(element)) value = script_value(*control);
        im.raise(kind, *entry, element->GetId(), value);
    };
    if (type == "submit") {
        if (chat_here) {
            // A click on the send element may be followed by a submit event for the same action.
            // The click has then already sent the text and set the flag, so this branch only
            // clears it; a submit without such a click sends here.
            if (!im.chat_submitted_by_click) im.submit_chat();
            im.chat_submitted_by_click = false;
            event.StopPropagation();
            return;
        }
        raise_attributed("submit");
    } else if (type == "click") {
        raise_attributed("click");
        if (!chat_here) return;
        // The click may land on a child of the send element, so the parents are searched too. The
        // click event has already been raised to scripts at this point.
        for (Rml::Element* e = target; e && e != doc; e = e->GetParentNode()) {
            if (e->GetId() == "send") {
                im.submit_chat();
                im.chat_submitted_by_click = true;
                event.StopPropagation();
                return;
            }
        }
    } else if (type == "change") {
        raise_attributed("change");
    } else {
        if (!im.gui_event_callback) return;
        // Raw input is forwarded only for documents that opt in with data-script-input set to
        // true.
        if (doc->GetAttribute<std::string>("data-script-input", "") != "true") return;
        if (in_form_control(target, doc)) return;
        Rml::Element* attributed = attributed_element(target, doc);
        // Unlike the events above, input is raised even when no element has an id; the name is
        // then empty.
        const std::string element = attributed ? attributed->GetId() : std::string();
        std::string value;
        if (type == "keydown") {
            const char* name = key_name(event.GetParameter<int>("key_identifier", 0));
            if (!name) return;
            // Control with the C key gives ctrl+c, and the C key alone gives c.
            value = (event.GetParameter<int>("ctrl_key", 0) ? "ctrl+" : "") + std::string(name);
        } else if (type == "mousescroll") {
            char buf[64];
            // A delta of 1 becomes wheel:1.000000. Even the largest float needs 53 characters with
            // prefix and sign, which fits the buffer.
            std::snprintf(buf, sizeof buf, "wheel:%f", double(event.GetParameter<float>("wheel_delta", 0.f)));
            value = buf;
        } else {
            // The event type and button number are joined, as in mousedown:0.
            value = type + ":" + std::to_string(event.GetParameter<int>("button", 0));
        }
        im.raise("input", *entry, element, value);
    }
}

bool RmlUiOverlay::Impl::input_held_by_other_resource(const std::string& resource) const {
    if (!input_owner_document) return false;
    auto holder = documents.find(*input_owner_document);
    // An owner id whose document no longer exists holds nothing, so a closed document cannot block
    // other resources.
    return holder != documents.end() && holder->second.resource_name != resource;
}

bool RmlUiOverlay::set_input_active(const std::string& resource, std::uint64_t id, bool active, const std::string& element) {
    RmlUiOverlay::Impl& im = *impl_;
    // Only taking input depends on this switch; giving it back works while it is off.
    if (active && !im.chat_hotkey_enabled) return false;
    DocumentEntry* entry = im.owned(resource, id);
    if (!entry) return false;
    // Input held by another resource's document is neither given back nor taken over by this one;
    // any document of the holding resource may do both.
    if (im.input_held_by_other_resource(resource)) return false;
    // Giving input back ignores the element name and succeeds even if nothing was held.
    if (!active) {
        im.script_input_active = false;
        im.input_owner_document.reset();
        im.update_interaction_mode();
        im.report_input_capture();
        return true;
    }
    Rml::Element* focus = nullptr;
    if (!element.empty()) {
        focus = entry->document->GetElementById(element);
        // The element is looked up before any state changes, so an unknown id leaves input
        // ownership and the chat as they were.
        if (!focus) return false;
    }
    im.script_input_active = true;
    // Chat and script input are not left active together; taking input for a script closes the
    // chat.
    if (im.chat_active) im.set_chat_active(false);
    im.input_owner_document = id;
    im.update_interaction_mode();
    // Focus moves only after the new owner is recorded and the interaction mode updated.
    if (focus) focus->Focus(true);
    im.report_input_capture();
    return true;
}

}  // namespace VekMP::Client
