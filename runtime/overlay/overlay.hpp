#pragma once
// The overlay: a transparent window over the game that shows the resources' RML documents.
// RmlUiOverlay holds one private record (RmlUiOverlay::Impl, runtime/overlay/object/overlay_impl.hpp);
// every operation forwards to it and runs on the main thread.
//
// Document and chat operations take the caller's resource name: a resource reaches only the
// documents it loaded, the chat registration it made and the input it took.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Rml {
class Context;
}

namespace VekMP::Client {

struct DownloadedResources;

// Limits of what one GUI call may carry (host calls are not interrupted by the script
// instruction hook).
inline constexpr std::size_t kMaxGuiMarkupBytes = 262144;  // inner RML
inline constexpr std::size_t kMaxGuiTextBytes = 32768;     // values, chat text, class names
inline constexpr std::size_t kMaxAttributeValueBytes = 16384;

class RmlUiOverlay {
public:
    struct Impl;
    using GuiEventCallback = std::function<void(const std::string& kind, const std::string& resource,
                                                const std::string& document, const std::string& element,
                                                const std::string& value)>;

    RmlUiOverlay(std::uint32_t game_process_id, bool borderless);
    ~RmlUiOverlay();
    RmlUiOverlay(const RmlUiOverlay&) = delete;
    RmlUiOverlay& operator=(const RmlUiOverlay&) = delete;

    // Hands the verified resource set to the file interface.
    void load_resources(const DownloadedResources& resources);
    // Installs the listeners on a context the overlay draws (set up with the window).
    void attach_context(Rml::Context* context);
    // Unloads every document and forgets the context.
    void detach_context();

    // Documents (ids start at 1 and are never reused; 0 is failure).
    std::uint64_t load_document(const std::string& resource, const std::string& resource_folder, const std::string& path);
    bool show_document(const std::string& resource, std::uint64_t id);
    bool hide_document(const std::string& resource, std::uint64_t id);
    bool close_document(const std::string& resource, std::uint64_t id);

    // Elements by id inside one document.
    bool set_element_value(const std::string& resource, std::uint64_t id, const std::string& element, const std::string& value);
    std::string get_element_value(const std::string& resource, std::uint64_t id, const std::string& element);
    bool set_element_inner_rml(const std::string& resource, std::uint64_t id, const std::string& element, const std::string& rml);
    bool focus_element(const std::string& resource, std::uint64_t id, const std::string& element);
    bool set_element_class(const std::string& resource, std::uint64_t id, const std::string& element,
                           const std::string& class_name, bool set);
    bool set_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                               const std::string& name, const std::string& value);
    std::string get_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                      const std::string& name);
    bool remove_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                  const std::string& name);
    bool set_element_disabled(const std::string& resource, std::uint64_t id, const std::string& element, bool disabled);

    // GUI events and input.
    void set_gui_event_callback(GuiEventCallback callback);
    void set_input_capture_callback(std::function<void(bool)> callback);
    bool set_input_active(const std::string& resource, std::uint64_t id, bool active, const std::string& element);

    // Chat panel.
    bool register_chat(const std::string& resource, std::uint64_t id, const std::string& panel_element,
                       const std::string& input_element);
    bool set_chat_active(const std::string& resource, bool open);
    bool append_chat_message(const std::string& resource, std::uint64_t id, const std::string& list_element,
                             const std::string& text, const std::string& class_names, const std::string& colour);
    void set_chat_hotkey_enabled(bool enabled);
    bool is_chat_hotkey_enabled() const;
    void set_chat_state_callback(std::function<void(bool)> callback);
    // Submits the chat input's value (Return while the panel is open).
    bool submit_chat();
    // Serves the pending scroll request (once per frame).
    void serve_scroll_request();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace VekMP::Client
