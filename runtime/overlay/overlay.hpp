#pragma once
// The client runtime's user-interface overlay: a transparent window over the game window's client
// area in which a toolkit context shows the resources' documents. Passive (click-through, never
// activated) unless the chat panel is open or a script document holds input.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace VekMP::Client {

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

    // The private record, for the overlay's own parts.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace VekMP::Client
