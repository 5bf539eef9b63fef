/*
 * Connects the overlay port to RmlUiOverlay by passing each call on to the one object the port
 * owns. Resource names, document numbers and results go through unchanged, so ownership checks and
 * failure values are decided by the overlay and not here. Only two calls adapt anything:
 * load_resources supplies its own return value and load_document converts a path to a string. A
 * separate check at the end tells whether a display can be opened at all.
 */
#include "runtime/host/rml_overlay_port.hpp"

#include <cstdlib>

#include "platform/window/x11.hpp"
#include "runtime/core/resource_catalog.hpp"
#include "runtime/overlay/overlay.hpp"

namespace VekMP::Client {

// The overlay is created with the port, but it is set up only when initialize is called, which
// reports success or failure through its result.
RmlOverlayPort::RmlOverlayPort(std::uint32_t game_pid, bool borderless)
    : overlay_(std::make_unique<RmlUiOverlay>(game_pid, borderless)) {}
// Defaulted here and not in the header, because deleting the overlay through unique_ptr needs the
// complete RmlUiOverlay type, which this file includes.
RmlOverlayPort::~RmlOverlayPort() = default;

// The result must reach the caller, since the constructor gives no sign of whether the overlay is
// usable.
bool RmlOverlayPort::initialize() { return overlay_->initialize(); }
void RmlOverlayPort::frame() { overlay_->frame(); }
// Ends the overlay's work but keeps the object; it is freed when the port itself is destroyed.
void RmlOverlayPort::shutdown() { overlay_->shutdown(); }
bool RmlOverlayPort::is_game_running() { return overlay_->is_game_running(); }
bool RmlOverlayPort::is_game_foreground() { return overlay_->is_game_foreground(); }
void RmlOverlayPort::set_chat_hotkey_enabled(bool enabled) { overlay_->set_chat_hotkey_enabled(enabled); }
bool RmlOverlayPort::is_chat_hotkey_enabled() { return overlay_->is_chat_hotkey_enabled(); }
// Whatever the overlay's own call returns is not used; the caller gets the resource root, just as
// it does from the headless overlay.
std::filesystem::path RmlOverlayPort::load_resources(const DownloadedResources& resources) {
    overlay_->load_resources(resources);
    return resources.root;
}
void RmlOverlayPort::set_gui_event_callback(GuiEventCallback callback) {
    // The callback was taken by value, so it can be moved on instead of copying whatever the
    // function object has captured.
    overlay_->set_gui_event_callback(std::move(callback));
}
void RmlOverlayPort::set_chat_state_callback(std::function<void(bool)> callback) {
    // Moved for the same reason as the GUI event callback; the parameter is not used afterwards.
    overlay_->set_chat_state_callback(std::move(callback));
}
void RmlOverlayPort::set_input_capture_callback(std::function<void(bool)> callback) {
    overlay_->set_input_capture_callback(std::move(callback));
}

std::uint64_t RmlOverlayPort::load_document(const std::string& r, const std::filesystem::path& directory,
                                            const std::string& path) {
    // The overlay takes the directory as a string while the port uses a filesystem path, so the
    // conversion happens at this one place.
    return overlay_->load_document(r, directory.string(), path);
}
bool RmlOverlayPort::show_document(const std::string& r, std::uint64_t d) { return overlay_->show_document(r, d); }
bool RmlOverlayPort::hide_document(const std::string& r, std::uint64_t d) { return overlay_->hide_document(r, d); }
bool RmlOverlayPort::close_document(const std::string& r, std::uint64_t d) { return overlay_->close_document(r, d); }
bool RmlOverlayPort::set_element_value(const std::string& r, std::uint64_t d, const std::string& e,
                                       const std::string& value) {
    // A false result from the overlay goes back as it is; nothing is logged or retried at this
    // level.
    return overlay_->set_element_value(r, d, e, value);
}
std::string RmlOverlayPort::get_element_value(const std::string& r, std::uint64_t d, const std::string& e) {
    return overlay_->get_element_value(r, d, e);
}
bool RmlOverlayPort::set_element_inner_rml(const std::string& r, std::uint64_t d, const std::string& e,
                                           const std::string& rml) {
    return overlay_->set_element_inner_rml(r, d, e, rml);
}
bool RmlOverlayPort::append_chat_message(const std::string& r, std::uint64_t d, const std::string& e,
                                         const std::string& text, const std::string& class_names,
                                         const std::string& colour) {
    // All six arguments keep the order of the port's declaration; four neighbouring ones are
    // strings, so a swap would go unnoticed by the compiler.
    return overlay_->append_chat_message(r, d, e, text, class_names, colour);
}
bool RmlOverlayPort::focus_element(const std::string& r, std::uint64_t d, const std::string& e) {
    return overlay_->focus_element(r, d, e);
}
bool RmlOverlayPort::set_element_class(const std::string& r, std::uint64_t d, const std::string& e,
                                       const std::string& name, bool on) {
    return overlay_->set_element_class(r, d, e, name, on);
}
bool RmlOverlayPort::set_element_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                           const std::string& name, const std::string& value) {
    // The attribute name comes before its value, both plain strings, so the order must be kept.
    return overlay_->set_element_attribute(r, d, e, name, value);
}
std::string RmlOverlayPort::get_element_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                                  const std::string& name) {
    return overlay_->get_element_attribute(r, d, e, name);
}
bool RmlOverlayPort::remove_element_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                              const std::string& name) {
    return overlay_->remove_element_attribute(r, d, e, name);
}
bool RmlOverlayPort::set_element_disabled(const std::string& r, std::uint64_t d, const std::string& e,
                                          bool disabled) {
    return overlay_->set_element_disabled(r, d, e, disabled);
}
bool RmlOverlayPort::register_chat(const std::string& r, std::uint64_t d, const std::string& panel,
                                   const std::string& input) {
    return overlay_->register_chat(r, d, panel, input);
}
bool RmlOverlayPort::set_chat_active(const std::string& r, bool open) { return overlay_->set_chat_active(r, open); }
bool RmlOverlayPort::set_input_active(const std::string& r, std::uint64_t d, bool active, const std::string& focus) {
    return overlay_->set_input_active(r, d, active, focus);
}

// Can be asked before any overlay exists, as it uses nothing from the port.
bool display_available() {
    const char* display = std::getenv("DISPLAY");
    // The null test must come first, because getenv returns null for an unset variable. An empty
    // DISPLAY counts as unset.
    if (display == nullptr || *display == '\0') return false;
    // A set variable does not prove that a display answers, so it is opened for real; only success
    // matters here and the result is not kept.
    return Platform::X11WindowSystem::open() != nullptr;
}

}  // namespace VekMP::Client
