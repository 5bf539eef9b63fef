#pragma once
// The overlay's private record. Each part of the overlay keeps its fields here and its
// operations in its own file of this folder.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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

struct RmlUiOverlay::Impl {
    class Listener : public Rml::EventListener {
    public:
        explicit Listener(Impl* impl) : impl_(impl) {}
        void ProcessEvent(Rml::Event& event) override;

    private:
        Impl* impl_;
    };

    Impl(std::uint32_t pid, bool borderless_) : game_process_id(pid), borderless(borderless_) {}

    std::uint32_t game_process_id;
    bool borderless;
    Rml::Context* context = nullptr;
    ResourceFileInterface file_interface;
    std::unique_ptr<OverlaySystemInterface> system_interface = std::make_unique<OverlaySystemInterface>(file_interface);
    std::map<std::uint64_t, DocumentEntry> documents;
    std::optional<ChatRegistration> chat;
    Listener listener{this};  // submit, click, change and script input, in the capture phase
    GuiEventCallback gui_event_callback;
    std::function<void(bool)> chat_state_callback;
    std::function<void(bool)> input_capture_callback;
    std::atomic<bool> chat_open_requested{false};
    std::atomic<bool> chat_close_requested{false};
    std::atomic<bool> escape_requested{false};
    std::optional<ScrollRequest> scroll_request;
    std::uint64_t next_document_id = 1;
    std::atomic<bool> chat_active{false};
    std::atomic<bool> script_input_active{false};
    bool reported_input_capture = false;
    std::optional<std::uint64_t> input_owner_document;
    std::atomic<bool> chat_hotkey_enabled{false};
    // One user action submits the chat once: set when a click on "send" submitted it, so the
    // form submit that the same click may cause does not submit again.
    bool chat_submitted_by_click = false;

    // The entry of a document that belongs to the caller, or null.
    DocumentEntry* owned(const std::string& resource, std::uint64_t id);
    Rml::Element* element(const std::string& resource, std::uint64_t id, const std::string& element_id);
    DocumentEntry* entry_of(Rml::Element* target);
    bool submit_chat();
    bool set_chat_active(bool open);
    void report_input_capture();
    void raise(const std::string& kind, const DocumentEntry& entry, const std::string& element, const std::string& value);
};

}  // namespace VekMP::Client
