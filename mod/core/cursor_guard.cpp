/*
 * Redirects the game's cursor calls through a hook that can substitute the overlay's cursor and
 * remember what the game asked for. Installation publishes the real function, the patched slot and
 * the active flag in atomics, since the hook may run on any thread that sets a cursor. The
 * remembered cursor is kept per thread, so it can only be given back by the thread whose call was
 * overridden. The tick does this once the overlay stops asking, and removing the guard tries it
 * once more before the import is put back.
 */
#include "mod/core/cursor_guard.hpp"

#include "mod/base/native_log.hpp"
#include "platform/imports/imports.hpp"

#include <atomic>

namespace VekMP {
namespace {

using Platform::CursorHandle;

// Non-null while the import points at the hook; install returns early on it, and restore clears it
// only after the slot was swapped back.
std::atomic<void**> patched_cursor_slot{nullptr};
// Stays set after the guard is removed, so a thread still inside the hook can forward its call.
std::atomic<SetCursorFn> real_set_cursor{nullptr};
std::atomic<bool> guard_active{false};
std::atomic<std::uint64_t> coordinated_count{0};
std::atomic<bool> coordination_logged{false};

struct ThreadCursorState {
    // Tells whether there is a cursor to give back. The pointer cannot tell, because null is
    // itself a cursor value the game may pass.
    bool pending = false;
    CursorHandle game_cursor = nullptr;
};
thread_local ThreadCursorState thread_state;

constexpr int kAcceptedShapes[] = {Platform::kCursorArrow,    Platform::kCursorIBeam, Platform::kCursorCross,
                                   Platform::kCursorSizeNwse, Platform::kCursorSizeAll, Platform::kCursorNo,
                                   Platform::kCursorHand};

// The shape is read from a window property, so only the listed ids get through to
// load_standard_cursor. An absent property read as 0 matches none unless 0 is listed.
bool accepted_shape(std::uintptr_t value) {
    for (const int id : kAcceptedShapes) {
        if (value == static_cast<std::uintptr_t>(id)) return true;
    }
    return false;
}

}  // namespace

CursorHandle overlay_cursor_for_process(std::uint32_t process_id) {
    Platform::WindowSystem& ws = Platform::window_system();
    const Platform::WindowHandle window = ws.foreground_window();
    if (window == 0) return nullptr;
    const std::uintptr_t shape = ws.get_property(window, kOverlayCursorShapeProperty);
    if (!accepted_shape(shape)) return nullptr;
    if (ws.get_property(window, kOverlayGameProcessProperty) != process_id) return nullptr;
    if (!ws.is_window_visible(window) || ws.is_iconic(window)) return nullptr;
    // An overlay window owned by the calling thread does not count; the overlay has to run on
    // another thread than the one setting the cursor.
    if (ws.window_owner(window).thread_id == Platform::current_thread_id()) return nullptr;
    if (ws.class_name(window, 63) != kOverlayWindowClass) return nullptr;
    return ws.load_standard_cursor(static_cast<int>(shape));
}

CursorHandle set_cursor_hook(CursorHandle cursor) {
    const SetCursorFn real = real_set_cursor.load(std::memory_order_acquire);
    if (real == nullptr) return nullptr;
    if (guard_active.load(std::memory_order_acquire)) {
        if (CursorHandle overlay = overlay_cursor_for_process(Platform::current_process_id())) {
            // The game's request is stored, not lost. A later call replaces it, so the latest
            // request is the one restored.
            thread_state.game_cursor = cursor;
            thread_state.pending = true;
            coordinated_count.fetch_add(1, std::memory_order_relaxed);
            return real(overlay);
        }
    }
    // The game's cursor now goes straight through, so an older remembered one must not be restored
    // over it.
    thread_state.pending = false;
    return real(cursor);
}

void restore_game_cursor() {
    const SetCursorFn real = real_set_cursor.load(std::memory_order_acquire);
    if (!thread_state.pending || real == nullptr) return;
    if (overlay_cursor_for_process(Platform::current_process_id()) != nullptr) return;
    Platform::WindowSystem& ws = Platform::window_system();
    const Platform::WindowOwner owner = ws.window_owner(ws.foreground_window());
    // Waits until a window of this thread and process is in front. Until then the request stays
    // pending and a later tick tries again.
    if (owner.thread_id != Platform::current_thread_id() || owner.process_id != Platform::current_process_id()) {
        return;
    }
    thread_state.pending = false;
    real(thread_state.game_cursor);
}

void** find_set_cursor_import_slot() {
    const auto exe = Platform::main_executable_module();
    if (!exe) return nullptr;
    return Platform::find_import_slot(*exe, kCursorFunction);
}

bool install_cursor_guard() {
    if (patched_cursor_slot.load(std::memory_order_acquire) != nullptr) return true;
    auto* real = reinterpret_cast<SetCursorFn>(Platform::loaded_library_symbol(kCursorLibrary, kCursorFunction));
    if (real == nullptr) return false;
    void** slot = find_set_cursor_import_slot();
    if (slot == nullptr) return false;
    // Read once, so that the value checked below is also the one handed to the swap.
    void* current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (current != reinterpret_cast<void*>(real)) {
        // A lazily bound slot still points at the executable's own resolver stub; anything
        // else means another module already redirected the import.
        const auto exe = Platform::main_executable_module();
        const auto p = reinterpret_cast<std::uintptr_t>(current);
        if (!exe || p < exe->base || p >= exe->end) return false;
    }
    // The slot will point into this module, so the module must stay loaded or the game's next
    // cursor call would jump into unmapped code.
    if (!Platform::pin_module_containing(reinterpret_cast<const void*>(&set_cursor_hook))) return false;
    // Stored before the swap because the game may call the hook at once, and without the real
    // function the hook sets no cursor and returns null.
    real_set_cursor.store(real, std::memory_order_release);
    if (!Platform::swap_import_slot(slot, current, reinterpret_cast<void*>(&set_cursor_hook))) return false;
    patched_cursor_slot.store(slot, std::memory_order_release);
    // Set last; a call arriving between the swap and this line is simply forwarded.
    guard_active.store(true, std::memory_order_release);
    return true;
}

void restore_cursor_guard() {
    // Cleared first, so new calls are forwarded and no further cursor is remembered while the
    // import is being put back.
    guard_active.store(false, std::memory_order_release);
    restore_game_cursor();
    void** slot = patched_cursor_slot.load(std::memory_order_acquire);
    if (slot == nullptr) return;
    const SetCursorFn real = real_set_cursor.load(std::memory_order_acquire);
    if (Platform::swap_import_slot(slot, reinterpret_cast<void*>(&set_cursor_hook), reinterpret_cast<void*>(real))) {
        // After a failed swap the slot is kept, so a later call can try again.
        patched_cursor_slot.store(nullptr, std::memory_order_release);
    }
}

bool cursor_guard_active() { return guard_active.load(std::memory_order_acquire); }

std::uint64_t coordinated_cursor_count() { return coordinated_count.load(std::memory_order_relaxed); }

void reset_cursor_guard_state() {
    coordinated_count.store(0, std::memory_order_relaxed);
    coordination_logged.store(false, std::memory_order_relaxed);
    thread_state = ThreadCursorState{};
}

bool any_bound_key_down(const std::array<std::uint8_t, 256>& bound_keys) {
    Platform::WindowSystem& ws = Platform::window_system();
    for (int vk = 1; vk <= 255; ++vk) {
        // The table is tested first, so the state of an unregistered key is not queried.
        if (bound_keys[static_cast<std::size_t>(vk)] != 0 && ws.async_key_down(vk)) return true;
    }
    return false;
}

// Has to run on the thread that sets the game's cursor, since the remembered cursor is visible to
// that thread alone.
bool cursor_guard_tick(const std::array<std::uint8_t, 256>& bound_keys) {
    restore_game_cursor();
    if (!coordination_logged.load(std::memory_order_relaxed) && coordinated_cursor_count() > 0) {
        coordination_logged.store(true, std::memory_order_relaxed);
        write_native_debug_log(u"GUI cursor guard coordinated native SetCursor calls with foreground overlay");
    }
    return any_bound_key_down(bound_keys);
}

}  // namespace VekMP
