/*
 * Keeps a ring of recent operations and, when a processor fault is reported, appends them with the
 * fault's details to a log file. Installation fills the path and the module ranges first and
 * registers the observer last, because from then on a fault in any thread may read them. A
 * reported fault passes the observer's filter, the code list and the report limit, and then
 * becomes lines built in fixed-size stack buffers. Pushes and reports share the breadcrumb array
 * through one atomic counter, which gives both the newest slot and how many slots are in use.
 */
#include "mod/base/crash_context.hpp"

#include "mod/base/held_clock.hpp"

#include "platform/imports/imports.hpp"
#include "platform/time/time.hpp"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace VekMP {
namespace {

using Platform::SignalSafeText;

struct Range {
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
    // Half-open: `end` is the first address outside. A zero base marks an unset range, which
    // contains nothing.
    bool contains(std::uintptr_t a) const { return base != 0 && a >= base && a < end; }
};

std::atomic<bool> handler_installed{false};
// Empty until installation has accepted a path; it is filled ahead of time so that a report need
// not build one.
char crash_context_path[kCrashContextPathUnits] = {};
Range mod_module_range;
Range host_module_range;
char host_module_name[96] = {};
std::atomic<std::uint32_t> report_count{0};
// Counts pushes and is not capped at the slot count; the remainder by the slot count gives the
// slot.
std::atomic<std::uint32_t> breadcrumb_count{0};
CrashBreadcrumb breadcrumbs[kCrashBreadcrumbSlots];

bool listed_code(std::uint32_t code) {
    switch (code) {
        case Platform::kStatusAccessViolation:
        case Platform::kStatusInPageError:
        case Platform::kStatusIllegalInstruction:
        case Platform::kStatusIntegerDivideByZero:
        case Platform::kStatusPrivilegedInstruction:
        case Platform::kStatusStackOverflow:
            return true;
        default:
            return false;
    }
}

template <std::size_t N>
void append_line(SignalSafeText<N>& line) {
    // Without an accepted path the line is dropped.
    if (crash_context_path[0] == '\0') return;
    Platform::signal_safe_append(crash_context_path, line.data(), line.size());
}

void module_line(const Platform::ModuleRange& m) {
    SignalSafeText<512> line;
    line.str("tickMs=").dec(Platform::raw_tick_count_ms()).str(" event=module name=\"").str(m.name.c_str())
        .str("\" base=0x").hex(m.base, 16).str(" end=0x").hex(m.end, 16).str(" size=0x").hex(m.end - m.base)
        .str("\r\n");
    append_line(line);
}

void observer(const Platform::FaultReport& report) {
    // Faults raised by software are left out here, before they can use up the report limit; a
    // direct call of the handler skips this filter.
    if (report.raised_in_software) return;
    crash_context_exception_handler(report);
}

}  // namespace

void crash_context_exception_handler(const Platform::FaultReport& report) {
    if (!listed_code(report.code)) return;
    // Counted after the code check, so unlisted codes cost nothing. The first report gets 1, so
    // numbers 1 to 8 are written and the ninth returns, though the counter goes on rising.
    const std::uint32_t n_reports = report_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n_reports > kCrashReportLimit) return;

    const std::uintptr_t address = report.address;
    const bool in_mod = mod_module_range.contains(address);
    // The offset from the module's base stays comparable between runs that load the library at
    // different addresses; it is 0 outside the mod.
    const std::uint64_t mod_offset = in_mod ? address - mod_module_range.base : 0;
    std::uint64_t operation = 0;
    std::uint64_t target = 0;
    // Only an access violation with at least two parameters supplies these; for other faults both
    // are logged as 0.
    if (report.code == Platform::kStatusAccessViolation && report.parameter_count > 1) {
        operation = report.operation;
        target = report.target;
    }
    {
        SignalSafeText<512> line;
        line.str("tickMs=").dec(Platform::raw_tick_count_ms())
            .str(" event=exception-observed firstChance=1 code=0x").hex(report.code, 8)
            .str(" address=0x").hex(address, 16).str(" inNativeMod=").dec(in_mod ? 1 : 0)
            .str(" nativeModOffset=0x").hex(mod_offset).str(" operation=").dec(operation)
            .str(" targetAddress=0x").hex(target, 16).str(" thread=").dec(report.thread_id).str("\r\n");
        append_line(line);
    }
    if (host_module_range.contains(address)) {
        SignalSafeText<192> line;
        line.str("tickMs=").dec(Platform::raw_tick_count_ms()).str(" event=exception-module name=\"")
            .str(host_module_name).str("\" offset=0x").hex(address - host_module_range.base).str("\r\n");
        append_line(line);
    }
    const std::uint32_t n = breadcrumb_count.load(std::memory_order_acquire);
    const std::uint32_t listed = n < kCrashBreadcrumbSlots ? n : static_cast<std::uint32_t>(kCrashBreadcrumbSlots);
    for (std::uint32_t age = 0; age < listed; ++age) {
        // Walks from newest to oldest. After 50 pushes, age 0 reads index 49, slot 1, and age 47
        // reads index 2, slot 2; indexes 0 and 1 have been overwritten.
        const CrashBreadcrumb& b = breadcrumbs[(n - 1 - age) % kCrashBreadcrumbSlots];
        const char* op = b.op;
        if (op == nullptr) continue;
        SignalSafeText<320> line;
        // The stamp and thread are those of the push, not of the fault, so they can differ from
        // the lines above.
        line.str("tickMs=").dec(b.tick_ms).str(" event=breadcrumb age=").sdec(age).str(" op=\"").str(op)
            .str("\" primary=0x").hex(b.primary, 16).str(" secondary=0x").hex(b.secondary, 16)
            .str(" player=").dec(b.value).str(" thread=").dec(b.thread).str("\r\n");
        append_line(line);
    }
}

void install_crash_context(const std::filesystem::path& folder, const CrashContextModules& modules) {
    try {
        if (handler_installed.load(std::memory_order_acquire)) return;
        host_module_range = {};
        host_module_name[0] = '\0';
        if (auto host = Platform::find_module_by_name(modules.host_module); host && Platform::image_header_valid(*host)) {
            host_module_range = {host->base, host->end};
            // Copies at most 95 characters; the last byte is never written and stays the
            // terminator.
            std::strncpy(host_module_name, host->name.c_str(), sizeof host_module_name - 1);
        }
        const std::string path = (folder / "crash-context.log").string();
        // The longest accepted path has 259 characters, leaving one byte for the terminator.
        // Returning here also leaves the observer unregistered.
        if (path.size() >= kCrashContextPathUnits) return;
        std::memcpy(crash_context_path, path.c_str(), path.size() + 1);

        SignalSafeText<512> session;
        session.str("tickMs=").dec(Platform::raw_tick_count_ms()).str(" event=session-start pid=")
            .dec(static_cast<std::uint64_t>(::getpid())).str("\r\n");
        append_line(session);

        // This function's own address identifies the mod library, whatever its file is called.
        const auto mod = Platform::module_containing(reinterpret_cast<const void*>(&install_crash_context));
        const auto game = Platform::main_executable_module();
        const auto host = Platform::find_module_by_name(modules.host_module);
        for (const auto* m : {&mod, &game, &host}) {
            if (*m && Platform::image_header_valid(**m)) module_line(**m);
        }
        // Cleared first, so a failed lookup leaves an empty range and reports say inNativeMod=0.
        mod_module_range = {};
        if (mod) mod_module_range = {mod->base, mod->end};

        // The flag is set only on success, so a later call can try again after a failure.
        if (Platform::install_fault_observer(&observer)) handler_installed.store(true, std::memory_order_release);
    } catch (...) {
    }
}

void remove_crash_context() {
    // The exchange lets just one caller see true, so repeated or concurrent calls remove the
    // observer once.
    if (handler_installed.exchange(false, std::memory_order_acq_rel)) Platform::remove_fault_observer();
}

bool crash_context_installed() { return handler_installed.load(std::memory_order_acquire); }

void push_crash_breadcrumb(const char* op, std::uint64_t primary, std::uint64_t secondary, std::uint32_t value) {
    // The atomic increment gives each pushing thread its own index, and the oldest entry is
    // overwritten once the ring is full.
    const std::uint32_t index = breadcrumb_count.fetch_add(1, std::memory_order_acq_rel);
    CrashBreadcrumb& slot = breadcrumbs[index % kCrashBreadcrumbSlots];
    slot.op = op;
    slot.primary = primary;
    slot.secondary = secondary;
    // The held reading within a span of work (several breadcrumbs per remote player and tick).
    slot.tick_ms = held_tick_count_ms();
    // The thread id once per thread: breadcrumbs are pushed several times per remote player and tick.
    static thread_local const std::uint32_t thread = Platform::signal_safe_thread_id();
    slot.thread = thread;
    slot.value = value;
}

void record_returned_breadcrumb() { push_crash_breadcrumb("returned", std::uint64_t{0}, std::uint64_t{0}, 0); }

std::uint32_t crash_report_count() { return report_count.load(std::memory_order_relaxed); }
std::uint32_t crash_breadcrumb_count() { return breadcrumb_count.load(std::memory_order_relaxed); }
const CrashBreadcrumb& crash_breadcrumb_slot(std::size_t index) { return breadcrumbs[index % kCrashBreadcrumbSlots]; }

}  // namespace VekMP
