#pragma once
// The cursor guard: replaces the game executable's import of SetCursor with set_cursor_hook,
// which shows the overlay's standard cursor while the overlay window of this game is in front
// and asks for one, and puts the game's own cursor back once it no longer does.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/window/window.hpp"

namespace VekMP {

inline constexpr std::u16string_view kOverlayGameProcessProperty = u"VekMP.GuiCursor.GameProcess.v1";
inline constexpr std::u16string_view kOverlayCursorShapeProperty = u"VekMP.GuiCursor.Shape.v1";
inline constexpr std::u16string_view kOverlayWindowClass = u"VekMP-RmlUi-DX12-Overlay";
// The library that exports the cursor function the game imports, and the function.
inline constexpr std::string_view kCursorLibrary = "libvek_platform_window.so";
inline constexpr const char* kCursorFunction = "SetCursor";

using SetCursorFn = Platform::CursorHandle (*)(Platform::CursorHandle);

// Replaces the game executable's SetCursor import slot; true on success (or when already in
// place). Never retried after a failure by the caller.
bool install_cursor_guard();
// Clears the active flag, restores a still-overridden game cursor and puts the import back.
void restore_cursor_guard();
bool cursor_guard_active();

// What the game's import slot points at while the guard is installed.
Platform::CursorHandle set_cursor_hook(Platform::CursorHandle cursor);
// Puts the game's remembered cursor back when the overlay no longer asks (engine-tick pre).
void restore_game_cursor();
// The cursor the overlay in front wants for this process, or nullptr.
Platform::CursorHandle overlay_cursor_for_process(std::uint32_t process_id);

// The import slot of SetCursor in the main executable, or nullptr.
void** find_set_cursor_import_slot();

std::uint64_t coordinated_cursor_count();
// Forgets the coordinated count, the once-per-process line and the calling thread's remembered
// game cursor, as at the process's start: for tests, whose every case starts without the guard.
void reset_cursor_guard_state();

// Steps 2-4 of the engine-tick pre callback: restores the game cursor, logs the coordination
// line once per process, and answers whether a key registered in `bound_keys` (by virtual-key
// code) is held now. The key state itself is never logged.
bool cursor_guard_tick(const std::array<std::uint8_t, 256>& bound_keys);

// The registered-key poll alone: virtual keys 1..255 whose table byte is non-zero.
bool any_bound_key_down(const std::array<std::uint8_t, 256>& bound_keys);

}  // namespace VekMP
