/*
 * Declares the port implementation that owns a real RmlUiOverlay and passes the port's calls to
 * it. The run loop and RuntimeHost can work with it as an OverlayPort, while code that needs more
 * than the port offers can get the overlay itself through overlay(). The overlay type is only
 * named here, so including this header does not pull in the overlay's own headers.
 * display_available lets a caller find out beforehand whether this port has a display to work
 * with.
 */
#pragma once
// The real overlay (window, documents, renderer) behind the run loop's overlay port.

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/host/overlay_port.hpp"

namespace VekMP::Client {

// A declaration is enough for the unique_ptr member and the reference below; code that calls into
// the overlay must include its full header.
class RmlUiOverlay;

// Final, so the forwarding shown here cannot be changed by a further derived class.
class RmlOverlayPort final : public OverlayPort {
public:
    // Creates the overlay object at once; initialize must still be called and its result checked.
    RmlOverlayPort(std::uint32_t game_pid, bool borderless);
    // Declared here and defined in the source file, where RmlUiOverlay is complete; an inline
    // default would fail to compile wherever the type is only declared.
    ~RmlOverlayPort() override;

    // The port keeps ownership, so the reference is valid only as long as the port lives.
    RmlUiOverlay& overlay() { return *overlay_; }

    bool initialize() override;
    void frame() override;
    void shutdown() override;
    bool is_game_running() override;
    bool is_game_foreground() override;
    void set_chat_hotkey_enabled(bool enabled) override;
    bool is_chat_hotkey_enabled() override;
    // Returns the root of the given resources, not a path chosen by the overlay.
    std::filesystem::path load_resources(const DownloadedResources& resources) override;
    void set_gui_event_callback(GuiEventCallback callback) override;
    void set_chat_state_callback(std::function<void(bool open)> callback) override;
    void set_input_capture_callback(std::function<void(bool active)> callback) override;

    std::uint64_t load_document(const std::string& resource, const std::filesystem::path& directory,
                                const std::string& path) override;
    bool show_document(const std::string& resource, std::uint64_t document) override;
    bool hide_document(const std::string& resource, std::uint64_t document) override;
    bool close_document(const std::string& resource, std::uint64_t document) override;
    bool set_element_value(const std::string& resource, std::uint64_t document, const std::string& element,
                           const std::string& value) override;
    std::string get_element_value(const std::string& resource, std::uint64_t document,
                                  const std::string& element) override;
    bool set_element_inner_rml(const std::string& resource, std::uint64_t document, const std::string& element,
                               const std::string& rml) override;
    bool append_chat_message(const std::string& resource, std::uint64_t document, const std::string& element,
                             const std::string& text, const std::string& class_names,
                             const std::string& colour) override;
    bool focus_element(const std::string& resource, std::uint64_t document, const std::string& element) override;
    bool set_element_class(const std::string& resource, std::uint64_t document, const std::string& element,
                           const std::string& name, bool on) override;
    bool set_element_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                               const std::string& name, const std::string& value) override;
    std::string get_element_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                                      const std::string& name) override;
    bool remove_element_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                                  const std::string& name) override;
    bool set_element_disabled(const std::string& resource, std::uint64_t document, const std::string& element,
                              bool disabled) override;
    bool register_chat(const std::string& resource, std::uint64_t document, const std::string& panel,
                       const std::string& input) override;
    bool set_chat_active(const std::string& resource, bool open) override;
    bool set_input_active(const std::string& resource, std::uint64_t document, bool active,
                          const std::string& focus) override;

private:
    // Set in the constructor and not replaced afterwards by the port, which is why the forwarding
    // methods use it without a null check.
    std::unique_ptr<RmlUiOverlay> overlay_;
};

// True when a display is set (DISPLAY) and can be opened: the overlay window lives there and keeps
// looking for the game's window on every frame.
bool display_available();

}  // namespace VekMP::Client
