/*
 * Defines the calls through which the host reaches an overlay, and an implementation that has no
 * documents. RuntimeHost holds an OverlayPort reference and forwards its GUI calls together with
 * the calling resource's name, while user actions travel back through the registered callbacks.
 * The headless implementation answers document calls with fixed failure values and drops the
 * callbacks, but it does keep the chat hotkey flag. That flag matters beyond chat, since
 * world_objects_request refuses to send while it is off.
 */
#pragma once
// The overlay as the run loop and the host object drive it: RmlOverlayPort (rml_overlay_port.hpp)
// drives the real overlay on a display; HeadlessOverlay stands in without one and in unit tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/core/resource_catalog.hpp"

namespace VekMP::Client {

// Every operation is pure virtual, so a new one must be added to both HeadlessOverlay and
// RmlOverlayPort before either can be created again.
class OverlayPort {
public:
    using GuiEventCallback = std::function<void(const std::string& kind, const std::string& resource,
                                                const std::string& document, const std::string& element,
                                                const std::string& payload)>;
    // Virtual so that deleting an overlay through a pointer to this base also runs the destructor
    // of the derived class.
    virtual ~OverlayPort() = default;

    virtual bool initialize() = 0;
    virtual void frame() = 0;
    virtual void shutdown() = 0;
    virtual bool is_game_running() = 0;
    virtual bool is_game_foreground() = 0;
    // Callers outside chat read this flag back: the world objects relay takes it as a condition
    // for sending a request.
    virtual void set_chat_hotkey_enabled(bool enabled) = 0;
    virtual bool is_chat_hotkey_enabled() = 0;
    // The returned path need not come from the overlay itself; both implementations hand back the
    // root of the given resources.
    virtual std::filesystem::path load_resources(const DownloadedResources& resources) = 0;
    // The kind given to this callback is matched by name in RuntimeHost::on_gui_event, which drops
    // kinds it does not know, so a new kind needs an entry there as well.
    virtual void set_gui_event_callback(GuiEventCallback callback) = 0;
    virtual void set_chat_state_callback(std::function<void(bool open)> callback) = 0;
    virtual void set_input_capture_callback(std::function<void(bool active)> callback) = 0;

    // Documents, elements, chat and input, each acting only on the calling resource's own.
    virtual std::uint64_t load_document(const std::string& resource, const std::filesystem::path& directory,
                                        const std::string& path) = 0;
    // The document number is the one load_document returned, and the resource name goes with it on
    // each call so that ownership can be checked.
    virtual bool show_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool hide_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool close_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool set_element_value(const std::string& resource, std::uint64_t document, const std::string& element,
                                   const std::string& value) = 0;
    // There is no separate failure result: the headless overlay answers with an empty string,
    // which looks the same as a value that is empty.
    virtual std::string get_element_value(const std::string& resource, std::uint64_t document,
                                          const std::string& element) = 0;
    virtual bool set_element_inner_rml(const std::string& resource, std::uint64_t document,
                                       const std::string& element, const std::string& rml) = 0;
    // The host reaches this through gui_append_text. Three neighbouring parameters are strings, so
    // swapping text, class names and colour would still compile.
    virtual bool append_chat_message(const std::string& resource, std::uint64_t document, const std::string& element,
                                     const std::string& text, const std::string& class_names,
                                     const std::string& colour) = 0;
    virtual bool focus_element(const std::string& resource, std::uint64_t document, const std::string& element) = 0;
    virtual bool set_element_class(const std::string& resource, std::uint64_t document, const std::string& element,
                                   const std::string& name, bool on) = 0;
    virtual bool set_element_attribute(const std::string& resource, std::uint64_t document,
                                       const std::string& element, const std::string& name,
                                       const std::string& value) = 0;
    // As with get_element_value, an empty string can mean either an empty attribute or a call that
    // had nothing to read.
    virtual std::string get_element_attribute(const std::string& resource, std::uint64_t document,
                                              const std::string& element, const std::string& name) = 0;
    virtual bool remove_element_attribute(const std::string& resource, std::uint64_t document,
                                          const std::string& element, const std::string& name) = 0;
    virtual bool set_element_disabled(const std::string& resource, std::uint64_t document,
                                      const std::string& element, bool disabled) = 0;
    virtual bool register_chat(const std::string& resource, std::uint64_t document, const std::string& panel,
                               const std::string& input) = 0;
    // Takes no document, unlike set_input_active; the panel and input were named earlier through
    // register_chat.
    virtual bool set_chat_active(const std::string& resource, bool open) = 0;
    virtual bool set_input_active(const std::string& resource, std::uint64_t document, bool active,
                                  const std::string& focus) = 0;
};

// No window and no documents: every document operation fails. It watches the game process and
// keeps the world-ready flag, so the rest of the runtime runs without the overlay.
class HeadlessOverlay : public OverlayPort {
public:
    // Explicit, so that a plain process number is not silently turned into an overlay.
    explicit HeadlessOverlay(std::uint32_t game_pid);
    ~HeadlessOverlay() override;

    bool initialize() override;
    // With no window there is nothing to draw, so the run loop may call this as often as it likes
    // at no cost.
    void frame() override {}
    void shutdown() override;
    bool is_game_running() override;
    bool is_game_foreground() override;
    // The flag is really stored here, because code that waits for it must work without a display
    // too; it starts as false.
    void set_chat_hotkey_enabled(bool enabled) override { chat_hotkey_ = enabled; }
    bool is_chat_hotkey_enabled() override { return chat_hotkey_; }
    // Loads nothing, yet returns the same root as the real overlay, so a caller can use the path
    // without knowing which overlay it has.
    std::filesystem::path load_resources(const DownloadedResources& resources) override { return resources.root; }
    // The callback is dropped, so no GUI event is raised from this overlay; the same goes for the
    // two setters below.
    void set_gui_event_callback(GuiEventCallback) override {}
    void set_chat_state_callback(std::function<void(bool)>) override {}
    void set_input_capture_callback(std::function<void(bool)>) override {}

    std::uint64_t load_document(const std::string&, const std::filesystem::path&, const std::string&) override {
        // Zero is the failure value in place of a document number.
        return 0;
    }
    bool show_document(const std::string&, std::uint64_t) override { return false; }
    bool hide_document(const std::string&, std::uint64_t) override { return false; }
    bool close_document(const std::string&, std::uint64_t) override { return false; }
    bool set_element_value(const std::string&, std::uint64_t, const std::string&, const std::string&) override {
        return false;
    }
    // An empty string is the only way to report failure through this return type.
    std::string get_element_value(const std::string&, std::uint64_t, const std::string&) override { return {}; }
    bool set_element_inner_rml(const std::string&, std::uint64_t, const std::string&, const std::string&) override {
        return false;
    }
    bool append_chat_message(const std::string&, std::uint64_t, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {
        return false;
    }
    bool focus_element(const std::string&, std::uint64_t, const std::string&) override { return false; }
    bool set_element_class(const std::string&, std::uint64_t, const std::string&, const std::string&, bool) override {
        return false;
    }
    bool set_element_attribute(const std::string&, std::uint64_t, const std::string&, const std::string&,
                               const std::string&) override {
        return false;
    }
    std::string get_element_attribute(const std::string&, std::uint64_t, const std::string&,
                                      const std::string&) override {
        return {};
    }
    bool remove_element_attribute(const std::string&, std::uint64_t, const std::string&, const std::string&) override {
        return false;
    }
    bool set_element_disabled(const std::string&, std::uint64_t, const std::string&, bool) override { return false; }
    bool register_chat(const std::string&, std::uint64_t, const std::string&, const std::string&) override {
        return false;
    }
    bool set_chat_active(const std::string&, bool) override { return false; }
    bool set_input_active(const std::string&, std::uint64_t, bool, const std::string&) override { return false; }

private:
    // Only declared here, which keeps its contents and the headers they need out of every file
    // that includes this one.
    struct Impl;
    // Process number of the game that this overlay watches.
    std::uint32_t game_pid_;
    bool chat_hotkey_ = false;
    // Points to a type that is incomplete in this header, so code that uses its members must sit
    // where Impl is defined.
    Impl* impl_;
};

}  // namespace VekMP::Client
