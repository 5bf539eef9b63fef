#pragma once
// Crash breadcrumbs and "crash-context.log": a fault observer that records, at the moment of a
// processor fault in any thread, what the fault was, whether it happened in the mod library or
// in the mod host, and the last 48 breadcrumbs of the mod's risky engine operations. It only
// observes; the previous handler (or the default action) still runs.

#include <cstdint>
#include <filesystem>

#include "platform/crash/crash.hpp"

namespace VekMP {

inline constexpr std::size_t kCrashBreadcrumbSlots = 48;
inline constexpr std::uint32_t kCrashReportLimit = 8;
inline constexpr std::size_t kCrashContextPathUnits = 260;

struct CrashBreadcrumb {
    const char* op = nullptr;  // static text; null: empty slot
    std::uint64_t primary = 0;
    std::uint64_t secondary = 0;
    std::uint64_t tick_ms = 0;
    std::uint32_t thread = 0;
    std::uint32_t value = 0;
};

// Module names looked up at installation: the mod library is the module holding this code.
struct CrashContextModules {
    const char* host_module = "libvek_modhost.so";
};

// Installs the observer once per process and writes the session and module lines. Does nothing
// when the log path would reach 260 characters. Never throws.
void install_crash_context(const std::filesystem::path& folder, const CrashContextModules& modules = {});
// Removes the observer (the mod object's destructor).
void remove_crash_context();
bool crash_context_installed();

// Records a breadcrumb; op must be a literal (it lives as long as the process).
void push_crash_breadcrumb(const char* op, std::uint64_t primary, std::uint64_t secondary, std::uint32_t value);
template <typename T, typename U>
inline void push_crash_breadcrumb(const char* op, T* primary, U* secondary, std::uint32_t value) {
    push_crash_breadcrumb(op, reinterpret_cast<std::uintptr_t>(primary), reinterpret_cast<std::uintptr_t>(secondary),
                          value);
}
// Records "returned" with no objects.
void record_returned_breadcrumb();

// Records "returned" when the scope is left, also by an exception.
class ReturnedBreadcrumbScope {
public:
    ReturnedBreadcrumbScope() = default;
    ~ReturnedBreadcrumbScope() { record_returned_breadcrumb(); }
    ReturnedBreadcrumbScope(const ReturnedBreadcrumbScope&) = delete;
    ReturnedBreadcrumbScope& operator=(const ReturnedBreadcrumbScope&) = delete;
};

// The observer itself: writes a report for the listed fault codes (at most eight per process).
// Async-signal-safe.
void crash_context_exception_handler(const Platform::FaultReport& report);

// Read access for tests and diagnostics.
std::uint32_t crash_report_count();
std::uint32_t crash_breadcrumb_count();
const CrashBreadcrumb& crash_breadcrumb_slot(std::size_t index);

}  // namespace VekMP
