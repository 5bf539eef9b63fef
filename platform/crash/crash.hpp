#pragma once
// Observation of processor faults in every thread: signal handlers for SIGSEGV, SIGBUS, SIGILL
// and SIGFPE that hand a report to one observer and then chain to the handler that was installed
// before (or to the default action). Faults are reported with the status codes of the system
// the mod was designed on. Everything here that runs in a handler is async-signal-safe.

#include <cstddef>
#include <cstdint>

namespace VekMP::Platform {

inline constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kStatusInPageError = 0xC0000006;
inline constexpr std::uint32_t kStatusIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kStatusIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kStatusIntegerOverflow = 0xC0000095;
inline constexpr std::uint32_t kStatusPrivilegedInstruction = 0xC0000096;
inline constexpr std::uint32_t kStatusStackOverflow = 0xC00000FD;
inline constexpr std::uint32_t kStatusFloatInvalid = 0xC0000090;
inline constexpr std::uint32_t kStatusDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kStatusBreakpoint = 0x80000003;

struct FaultReport {
    std::uint32_t code = 0;          // status code of the fault
    bool raised_in_software = false; // sent by kill/raise/tgkill rather than by the processor
    int signal = 0;
    std::uintptr_t address = 0;      // address of the faulting instruction (0 when unknown)
    std::uint32_t parameter_count = 0;
    std::uint64_t operation = 0;     // access violations: 0 read, 1 write, 8 execute
    std::uintptr_t target = 0;       // access violations: the address accessed
    std::uint32_t thread_id = 0;
};

// Called on the faulting thread inside the signal handler: only async-signal-safe work.
using FaultObserver = void (*)(const FaultReport& report);

// Installs the handlers (once; a second call only replaces the observer). False when a handler
// could not be installed. The calling thread also gets an alternate signal stack, so a stack
// overflow on it can still be reported.
bool install_fault_observer(FaultObserver observer);
// Stops reporting and puts the previous handlers back where ours are still installed.
void remove_fault_observer();
bool fault_observer_installed();

// Kernel thread id; async-signal-safe.
std::uint32_t signal_safe_thread_id();

// Appends bytes to a file with open/write/close (created 0644); async-signal-safe.
bool signal_safe_append(const char* path, const char* data, std::size_t size);

// Fixed-buffer text builder for handlers: never allocates; text that does not fit is cut.
template <std::size_t N>
class SignalSafeText {
public:
    SignalSafeText() { buf_[0] = '\0'; }
    SignalSafeText& str(const char* s) {
        while (s != nullptr && *s != '\0') put(*s++);
        return *this;
    }
    SignalSafeText& dec(std::uint64_t v) {
        char tmp[24];
        int n = 0;
        do { tmp[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v != 0);
        while (n > 0) put(tmp[--n]);
        return *this;
    }
    SignalSafeText& sdec(std::int64_t v) {
        if (v < 0) { put('-'); return dec(static_cast<std::uint64_t>(-(v + 1)) + 1); }
        return dec(static_cast<std::uint64_t>(v));
    }
    // Upper-case hexadecimal, zero-padded to `width` digits (0: no padding).
    SignalSafeText& hex(std::uint64_t v, int width = 0) {
        char tmp[16];
        int n = 0;
        do { tmp[n++] = "0123456789ABCDEF"[v & 0xF]; v >>= 4; } while (v != 0);
        for (int i = n; i < width; ++i) put('0');
        while (n > 0) put(tmp[--n]);
        return *this;
    }
    const char* data() const { return buf_; }
    std::size_t size() const { return len_; }

private:
    void put(char c) {
        if (len_ + 1 < N) {
            buf_[len_++] = c;
            buf_[len_] = '\0';
        }
    }
    char buf_[N];
    std::size_t len_ = 0;
};

}  // namespace VekMP::Platform
