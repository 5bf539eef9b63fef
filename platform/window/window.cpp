/*
 * Keeps the process-wide choice of window system and the table of standard cursor handles, and
 * picks a process's main window from a list. Callers, the exported SetCursor among them, reach the
 * backend through window_system(), which reads one atomic pointer on each call.
 */
#include "platform/window/window.hpp"

#include <array>
#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

namespace VekMP::Platform {
namespace {

// Null means the headless backend. The release store pairs with the acquire load, so a thread that
// sees the pointer also sees the backend's construction.
std::atomic<WindowSystem*> installed_system{nullptr};

struct StandardCursor {
    int id;
};

constexpr std::array<int, 16> kStandardIds = {
    kCursorArrow,    kCursorIBeam,    kCursorWait,   kCursorCross,     kCursorUpArrow,
    32640,           32641,           kCursorSizeNwse, kCursorSizeNesw, kCursorSizeWe,
    kCursorSizeNs,   kCursorSizeAll,  kCursorNo,     kCursorHand,      kCursorAppStarting,
    kCursorHelp};

// One shared record per standard cursor; its address is the handle.
StandardCursor standard_cursors[kStandardIds.size()] = {
    {kStandardIds[0]},  {kStandardIds[1]},  {kStandardIds[2]},  {kStandardIds[3]},
    {kStandardIds[4]},  {kStandardIds[5]},  {kStandardIds[6]},  {kStandardIds[7]},
    {kStandardIds[8]},  {kStandardIds[9]},  {kStandardIds[10]}, {kStandardIds[11]},
    {kStandardIds[12]}, {kStandardIds[13]}, {kStandardIds[14]}, {kStandardIds[15]}};

}  // namespace

// Declared here and again in x11.cpp because window.hpp leaves it out; the signatures must agree.
CursorHandle standard_cursor_handle(int id);

CursorHandle standard_cursor_handle(int id) {
    for (auto& c : standard_cursors) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Compares addresses without dereferencing the handle, so a foreign or null pointer just gives 0.
int standard_cursor_id(CursorHandle cursor) {
    for (auto& c : standard_cursors) {
        if (&c == cursor) return c.id;
    }
    return 0;
}

WindowSystem& window_system() {
    if (WindowSystem* s = installed_system.load(std::memory_order_acquire)) return *s;
    return headless_window_system();
}

void set_window_system(WindowSystem* system) {
    installed_system.store(system, std::memory_order_release);
}

WindowHandle main_window_of_process(const std::vector<TopLevelWindow>& windows, std::uint32_t process_id) {
    WindowHandle best = 0;
    std::uint64_t best_area = 0;
    for (const TopLevelWindow& w : windows) {
        if (!w.visible || w.owned || w.tool_window || w.process_id != process_id || w.window == 0) continue;
        // Widened before subtracting: a right edge of 2147483647 and a left edge of -1 would
        // overflow 32 bits.
        const std::int64_t width = static_cast<std::int64_t>(w.right) - w.left;
        const std::int64_t height = static_cast<std::int64_t>(w.bottom) - w.top;
        const std::uint64_t area =
            static_cast<std::uint64_t>(width > 0 ? width : 0) * static_cast<std::uint64_t>(height > 0 ? height : 0);
        // Strictly greater, starting from 0: empty rectangles never win and the first of two equal
        // windows stays.
        if (area > best_area) {
            best_area = area;
            best = w.window;
        }
    }
    return best;
}

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace VekMP::Platform

extern "C" VekMP::Platform::CursorHandle SetCursor(VekMP::Platform::CursorHandle cursor) {
    return VekMP::Platform::window_system().set_cursor(cursor);
}
