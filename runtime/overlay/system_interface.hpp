#pragma once
// The toolkit's system interface of the overlay: clock, log and the mouse cursor the documents ask
// for (published on the overlay window for the mod's cursor guard).

#include <chrono>
#include <functional>
#include <cstdint>

#include "common/line_fold.hpp"
#include "platform/window/window.hpp"
#include "ui/interfaces.hpp"

namespace VekMP::Client {

inline constexpr char16_t kCursorProcessProperty[] = u"VekMP.GuiCursor.GameProcess.v1";
inline constexpr char16_t kCursorShapeProperty[] = u"VekMP.GuiCursor.Shape.v1";

// The standard cursor id of a toolkit cursor name; 0 for names the overlay ignores.
int cursor_id_of_name(const Rml::String& name);
bool is_published_cursor_id(int id);

class OverlaySystemInterface : public Rml::SystemInterface {
public:
    OverlaySystemInterface(Platform::WindowHandle property_window, std::uint32_t game_process_id);
    double GetElapsedTime() override;
    bool LogMessage(Rml::Log::Type type, const Rml::String& message) override;
    void SetMouseCursor(const Rml::String& cursor_name) override;
    // The default joining, then confined to the asking document's resource (system_interface_paths.cpp).
    void JoinPath(Rml::String& translated_path, const Rml::String& document_path, const Rml::String& path) override;
    // The clipboard and the input method of the overlay window, through the window system.
    void SetClipboardText(const Rml::String& text) override;
    void GetClipboardText(Rml::String& text) override;
    void ActivateKeyboard(Rml::Vector2f caret_position, float line_height) override;

    // Writes both cursor properties on the overlay window (process first).
    void publish_cursor_ownership();

    Platform::WindowHandle property_window = 0;
    std::uint32_t game_process_id = 0;
    int cursor_id = Platform::kCursorArrow;
    Platform::CursorHandle cursor_handle = nullptr;
    bool cursor_published = false;
    bool publish_failure_logged = false;
    // The overlay's file interface, which decides what a joined path may reach; null joins freely.
    const class ResourceFileInterface* file_interface = nullptr;
    // Runs apply_overlay_cursor of the overlay after a shape change.
    std::function<void()> apply_cursor;

    // Log lines go to standard error, each kind (the line without its numbers) at most once a
    // second with the count of the rest; `flush_log` (every frame) writes the counts of floods
    // that ended. Tests replace the writer and the clock.
    void flush_log();
    std::function<void(const std::string&)> write_line;
    std::function<std::uint64_t()> clock_ms;

private:
    LineFold log_fold_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace VekMP::Client
