#pragma once
// The client runtime's user-interface overlay: a transparent window over the game window's client
// area in which a toolkit context shows the resources' documents. Passive (click-through, never
// activated) unless the chat panel is open or a script document holds input.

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
// What all documents of one resource hold together: elements and text nodes, and markup bytes.
inline constexpr std::size_t kMaxResourceGuiNodes = 50000;
inline constexpr std::size_t kMaxResourceGuiBytes = 4 * 1024 * 1024;
// What the documents of all resources hold together (bounds the runtime's memory whatever the
// number of resources).
inline constexpr std::size_t kMaxTotalGuiNodes = 150000;
inline constexpr std::size_t kMaxTotalGuiBytes = 12 * 1024 * 1024;
// What a word of the documents' text costs in the markup budgets beside its bytes: the toolkit's
// layout keeps a record of 48 bytes for every word.
inline constexpr std::size_t kLayoutBytesPerWord = 48;
// The decoded pixels (4 bytes each) of the images the documents show: per resource, and over all
// resources.
inline constexpr std::size_t kMaxResourceImageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxTotalImageBytes = 32 * 1024 * 1024;
// Image files shown at once (each holds one of the renderer's 115 texture descriptors): per
// resource, so one resource leaves the others room, and over all resources, so glyph atlases and
// saved layers keep the rest.
inline constexpr std::size_t kMaxResourceImages = 32;
inline constexpr std::size_t kMaxTotalImages = 64;
// The font files loaded by the @font-face rules of the documents, from a load to the close of the
// last document naming them: per resource (its own share of faces, so one resource's fonts never
// keep another's from loading), and over all resources.
inline constexpr std::size_t kMaxResourceFontBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxTotalFontBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxResourceFontFaces = 32;
inline constexpr std::size_t kMaxTotalFontFaces = 128;

class RmlUiOverlay {
public:
    RmlUiOverlay(std::uint32_t game_process_id, bool borderless);
    ~RmlUiOverlay();
    RmlUiOverlay(const RmlUiOverlay&) = delete;
    RmlUiOverlay& operator=(const RmlUiOverlay&) = delete;

    bool initialize();
    void frame();
    void shutdown();
    bool is_game_running() const;
    bool is_game_foreground() const;

    void set_chat_hotkey_enabled(bool enabled);
    bool is_chat_hotkey_enabled() const;

    using GuiEventCallback = std::function<void(const std::string& kind, const std::string& resource,
                                                const std::string& document, const std::string& element,
                                                const std::string& value)>;
    void set_gui_event_callback(GuiEventCallback callback);
    void set_chat_state_callback(std::function<void(bool open)> callback);
    void set_input_capture_callback(std::function<void(bool capturing)> callback);

    // Documents, elements, input and chat (documents.cpp, gui_events.cpp, chat_panel.cpp). Each
    // takes the caller's resource name and acts only on that resource's documents, chat
    // registration and input.
    void load_resources(const DownloadedResources& resources);
    // Puts the document listeners on a context (initialisation does this for its own).
    void attach_context(Rml::Context* context);
    std::uint64_t load_document(const std::string& resource, const std::string& resource_folder, const std::string& path);
    bool show_document(const std::string& resource, std::uint64_t id);
    bool hide_document(const std::string& resource, std::uint64_t id);
    bool close_document(const std::string& resource, std::uint64_t id);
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
    bool set_input_active(const std::string& resource, std::uint64_t id, bool active, const std::string& element);
    bool register_chat(const std::string& resource, std::uint64_t id, const std::string& panel_element,
                       const std::string& input_element);
    bool set_chat_active(const std::string& resource, bool open);
    bool append_chat_message(const std::string& resource, std::uint64_t id, const std::string& list_element,
                             const std::string& text, const std::string& class_names, const std::string& colour);
    bool submit_chat();
    void serve_scroll_request();

    // The private record, for the overlay's own parts.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace VekMP::Client
