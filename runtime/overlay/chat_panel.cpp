// The chat panel: registration, open and close, submit, and formatted messages.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {
namespace {

// Ties one resource's panel to the chat, opens and closes it, passes typed text to the GUI event
// callback and appends message lines to lists of bounded size. Registration has to come first for
// opening, submitting and refocusing, which look the document and its elements up again by id and
// give up when something is gone. Appending needs no registration, just a document the resource
// owns, and it keeps the list cache and the usage charges in step with the elements. Opening,
// closing and appending leave a scroll request behind, and serve_scroll_request() carries it out
// later.
constexpr int kMaxChatMessages = 1000;
// The markup bytes one message list keeps; older messages go first. With the count this bounds the
// list's layout, so a new message costs about what it adds.
constexpr std::size_t kMaxChatListBytes = 256 * 1024;
// Message lists whose bytes a document remembers between appends.
constexpr std::size_t kMaxCachedLists = 64;

// A message's markup bytes as the GUI budget counts them.
std::size_t message_bytes(const Rml::Element* message) { return static_cast<std::size_t>(subtree_usage(message).bytes); }

// "#ff8800" passes; "#fff" and "red" do not, and the text then keeps the style sheet's colour.
bool valid_colour(const std::string& c) {
    if (c.size() != 7 || c[0] != '#') return false;
    // The cast matters: isxdigit is undefined for a negative char, which a UTF-8 byte can be.
    for (size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
    return true;
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return "--:--";
    // Five characters such as "23:59" and the terminator; strftime returns 0 if the text does not
    // fit.
    char buf[6];
    return std::strftime(buf, sizeof buf, "%H:%M", &tm) ? std::string(buf) : std::string("--:--");
}

}  // namespace

bool RmlUiOverlay::register_chat(const std::string& resource, std::uint64_t id, const std::string& panel_element,
                                 const std::string& input_element) {
    Impl& im = *impl_;
    // Another resource's registration stays.
    if (im.chat && im.chat->resource_name != resource) return false;
    DocumentEntry* entry = im.owned(resource, id);
    if (!entry || !entry->document->GetElementById(panel_element) || !entry->document->GetElementById(input_element))
        return false;
    // Stored before the call below, which reads it. The same resource may register again and
    // replaces its earlier panel.
    im.chat = ChatRegistration{id, panel_element, input_element, resource};
    return im.set_chat_active(false);
}

bool RmlUiOverlay::set_chat_active(const std::string& resource, bool open) {
    Impl& im = *impl_;
    if (!im.chat || im.chat->resource_name != resource) return false;
    return im.set_chat_active(open);
}

bool RmlUiOverlay::Impl::set_chat_active(bool open) {
    if (!chat) return false;
    // Only opening can be refused here; closing goes through whatever these flags say.
    if (open && (!chat_hotkey_enabled || script_input_active)) return false;
    auto it = documents.find(chat->document_id);
    Rml::ElementDocument* doc = it != documents.end() ? it->second.document : nullptr;
    Rml::Element* panel = doc != nullptr ? doc->GetElementById(chat->panel_element_id) : nullptr;
    Rml::Element* input = doc != nullptr ? doc->GetElementById(chat->input_element_id) : nullptr;
    if (!panel || !input) {
        // The panel's elements are gone: an open chat still closes, so the game gets its input back,
        // and what is left of the panel stops looking open. The call still reports false.
        if (!open && chat_active.exchange(false)) {
            // exchange() gave the former state, so this runs once for a chat that was open and not
            // for one already closed.
            if (doc) doc->SetClass("chat-active", false);
            if (panel) panel->SetClass("active", false);
            if (input) input->Blur();
            update_interaction_mode();
            if (chat_state_callback) chat_state_callback(false);
            report_input_capture();
        }
        return false;
    }
    // Shown on closing too: the document stays visible and the two classes tell open from closed.
    // No focus is taken here, as it is set below.
    doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    panel->SetClass("active", open);
    doc->SetClass("chat-active", open);
    // The list id is fixed here; a panel without a "messages" element is simply not scrolled.
    scroll_request = ScrollRequest{chat->document_id, "messages"};
    // Stored before the calls that follow, so whatever they run sees the new state.
    chat_active.exchange(open);
    update_interaction_mode();
    if (open) input->Focus(true);
    else input->Blur();
    if (chat_state_callback) chat_state_callback(open);
    report_input_capture();
    return true;
}

bool RmlUiOverlay::submit_chat() { return impl_->submit_chat(); }

// True means that the callback was called with a non-empty value. The field is neither cleared nor
// closed here.
bool RmlUiOverlay::Impl::submit_chat() {
    if (!chat || !gui_event_callback) return false;
    auto it = documents.find(chat->document_id);
    if (it == documents.end() || !it->second.document) return false;
    auto* input = dynamic_cast<Rml::ElementFormControl*>(it->second.document->GetElementById(chat->input_element_id));
    if (!input) return false;
    const std::string value = input->GetValue();
    if (value.empty()) return false;
    gui_event_callback("submit", it->second.resource_name, it->second.document->GetId(), chat->input_element_id, value);
    return true;
}

bool RmlUiOverlay::append_chat_message(const std::string& resource, std::uint64_t id, const std::string& list_element,
                                       const std::string& text, const std::string& class_names, const std::string& colour) {
    if (text.size() > kMaxGuiTextBytes || class_names.size() > kMaxGuiTextBytes) return false;
    Impl& im = *impl_;
    DocumentEntry* entry = im.owned(resource, id);
    if (!entry) return false;
    Rml::ElementDocument* doc = entry->document;
    Rml::Element* list = doc->GetElementById(list_element);
    if (!list) return false;
    // A 65th list empties the whole cache, which costs those lists one recount at their next
    // append.
    if (entry->message_lists.size() >= kMaxCachedLists && !entry->message_lists.contains(list))
        entry->message_lists.clear();
    // The list's bytes: from the last append when the list is as it left it, else counted again.
    MessageListBytes& held = entry->message_lists[list];
    if (held.count != list->GetNumChildren() || held.first != list->GetFirstChild() || held.last != list->GetLastChild()) {
        held.bytes = 0;
        for (int i = 0; i < list->GetNumChildren(); ++i) held.bytes += message_bytes(list->GetChild(i));
    }
    Rml::ElementPtr message = doc->CreateElement("div");
    if (!class_names.empty()) message->SetClassNames(class_names);
    // The spans follow each other with nothing between them: the document's style sheet spaces them.
    auto span = [&](const char* cls, const std::string& content, bool coloured) {
        Rml::ElementPtr s = doc->CreateElement("span");
        s->SetClassNames(cls);
        s->AppendChild(doc->CreateTextNode(content));
        if (coloured && valid_colour(colour)) s->SetProperty("color", colour);
        message->AppendChild(std::move(s));
    };
    span("message-time", local_time_text(), false);
    const size_t colon = text.find(':');
    // The spaces around both strings make this a whole-word match, so "chat-message-old" does not
    // count. "Ann: hi" gives author "Ann" and body "hi"; ":hi" has no author and stays one span.
    const bool chat_format = (" " + class_names + " ").find(" chat-message ") != std::string::npos &&
                             colon != std::string::npos && colon > 0;
    if (chat_format) {
        std::string body = text.substr(colon + 1);
        // Only one space goes, so further indentation in the body is kept.
        if (!body.empty() && body[0] == ' ') body.erase(0, 1);
        span("message-author", text.substr(0, colon), true);
        span("message-body", body, true);
    } else {
        span("message-body system-body", text, true);
    }
    // Measured once the spans are in, so the count covers their tags, classes and colour as well
    // as the text.
    const GuiUsage usage = subtree_usage(message.get());
    const auto added = static_cast<std::size_t>(usage.bytes);
    // The oldest messages that make room, counted first: a refused append removes nothing.
    const int count = list->GetNumChildren();
    int drop = 0;
    std::size_t kept_bytes = held.bytes;
    GuiUsage removed;
    // With 1000 messages one is dropped, leaving 1000 after the append. With 262,000 bytes held
    // and 300 added, the sum passes 262,144 and the oldest goes. A message too big by itself
    // empties the list and ends the loop through the first condition.
    while (drop < count && (count - drop >= kMaxChatMessages || kept_bytes + added > kMaxChatListBytes)) {
        const GuiUsage old_usage = subtree_usage(list->GetChild(drop));
        // The minimum keeps the unsigned count from wrapping below zero.
        kept_bytes -= std::min(kept_bytes, static_cast<std::size_t>(old_usage.bytes));
        removed = removed + old_usage;
        ++drop;
    }
    // Only the net change is asked for, so a full list can still take a message that replaces
    // older ones.
    if (!im.gui_budget_allows(resource, usage - removed, "text append")) return false;
    // Each removal moves the next message to the front, so the first child is right every time.
    for (int i = 0; i < drop; ++i) list->RemoveChild(list->GetFirstChild());
    im.charge(*entry, GuiUsage{} - removed);
    held.bytes = kept_bytes;
    Rml::Element* appended = list->AppendChild(std::move(message));
    if (!appended) return false;
    im.charge(*entry, usage);
    held.bytes += added;
    // Recorded after the append, because the next call compares these three with the list to
    // decide whether the bytes still hold.
    held.count = list->GetNumChildren();
    held.first = list->GetFirstChild();
    held.last = appended;
    // The new message has no layout yet, so the scroll waits. A later request replaces this one.
    im.scroll_request = ScrollRequest{id, list_element};
    return true;
}

void RmlUiOverlay::serve_scroll_request() { impl_->serve_scroll_request(); }

void RmlUiOverlay::Impl::serve_scroll_request() {
    if (!scroll_request) return;
    const ScrollRequest r = *scroll_request;
    // Cleared before the lookups, so a request for a closed document is not tried again.
    scroll_request.reset();
    auto it = documents.find(r.document_id);
    if (it == documents.end() || !it->second.document) return;
    // The full height is more than can be scrolled; the toolkit limits it to the bottom.
    if (Rml::Element* e = it->second.document->GetElementById(r.element_id)) e->SetScrollTop(e->GetScrollHeight());
}

// Does nothing while the chat is closed, so it cannot pull the focus to a hidden field.
void RmlUiOverlay::Impl::refocus_chat_input() {
    if (!chat || !chat_active) return;
    auto it = documents.find(chat->document_id);
    if (it == documents.end() || !it->second.document) return;
    if (Rml::Element* input = it->second.document->GetElementById(chat->input_element_id)) input->Focus(true);
}

}  // namespace VekMP::Client
