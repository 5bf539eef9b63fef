#pragma once
// The overlay's document side: the document table, the chat registration, the scroll request
// and the listener that turns document events into GUI events. RmlUiOverlay::Impl holds these
// fields as its OverlayDocuments part; the operations are in documents.cpp, gui_events.cpp and
// chat_panel.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtime/overlay/files/resource_file_interface.hpp"
#include "runtime/overlay/overlay.hpp"
#include "ui/core.hpp"

namespace VekMP::Client {

struct DocumentEntry {
    std::uint64_t document_id = 0;
    std::string resource_name;
    std::string resource_folder;
    std::string path;
    Rml::ElementDocument* document = nullptr;  // owned by the toolkit
};

struct ChatRegistration {
    std::uint64_t document_id = 0;
    std::string panel_element_id;
    std::string input_element_id;
    std::string resource_name;  // the resource that registered the panel; only it may change it
};

struct ScrollRequest {
    std::uint64_t document_id = 0;
    std::string element_id;
};

// Submit, click, change and script input of every document, in the capture phase.
class OverlayDocumentListener : public Rml::EventListener {
public:
    explicit OverlayDocumentListener(RmlUiOverlay::Impl* impl) : impl_(impl) {}
    void ProcessEvent(Rml::Event& event) override;

private:
    RmlUiOverlay::Impl* impl_;
};

inline constexpr const char* kOverlayDocumentEvents[] = {"submit", "click", "change", "keydown",
                                                         "mousedown", "mouseup", "mousescroll"};

struct OverlayDocuments {
    ResourceFileInterface file_interface;
    std::map<std::uint64_t, DocumentEntry> documents;
    std::optional<ChatRegistration> chat;
    std::optional<ScrollRequest> scroll_request;
    std::uint64_t next_document_id = 1;
    std::optional<std::uint64_t> input_owner_document;
    // One user action submits the chat once: set when a click on "send" submitted it, so the
    // form submit that the same click may cause does not submit again.
    bool chat_submitted_by_click = false;
    Rml::Context* listened_context = nullptr;  // the context the listener is on
};

}  // namespace VekMP::Client
