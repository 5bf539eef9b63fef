/*
 * Reports processor faults to one observer, then passes each signal on to whatever handled it
 * before. Installing saves the earlier dispositions and puts one shared handler in their place;
 * that handler translates the signal into a FaultReport, calls the observer and chains on. The
 * observer runs inside the signal handler, so it must keep to async-signal-safe calls, without
 * allocation or locks; the functions for the thread id and for appending to a file are built for
 * that.
 */
#include "platform/crash/crash.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace VekMP::Platform {
namespace {

// The position in this list is also the index into the saved dispositions, so both must stay in
// step.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Read by the handler on whichever thread faults. Null means that nobody is told, but the handler
// still chains.
std::atomic<FaultObserver> observer{nullptr};
std::atomic<bool> installed{false};
struct sigaction previous[kSignalCount];

// Stack for the handler itself: after a stack overflow the normal one has no room left to run it.
alignas(16) char alternate_stack[64 * 1024];

int slot_of(int sig) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig) return i;
    }
    return -1;
}

std::uintptr_t instruction_address(const void* context) {
    if (context == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

std::uintptr_t stack_pointer(const void* context) {
    if (context == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

// 0 read, 1 write, 8 execute, from the page-fault error code where the machine gives one.
std::uint64_t access_operation(const void* context, std::uintptr_t pc, std::uintptr_t target) {
    // The fetch itself faulted when the target is the program counter. Zero is left out because it
    // also stands for an unknown context; on x86-64 a call through a null pointer is then
    // recognised by the error code.
    if (pc != 0 && pc == target) return 8;
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto err = static_cast<std::uint64_t>(
            static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR]);
        // Bits of the x86 page-fault error code: 0x10 is an instruction fetch, 0x2 a write. So
        // 0x14 gives 8 and 0x6 gives 1.
        if ((err & 0x10) != 0) return 8;
        if ((err & 0x2) != 0) return 1;
    }
#else
    (void)context;
#endif
    return 0;
}

FaultReport describe(int sig, const siginfo_t* info, const void* context) {
    FaultReport r;
    r.signal = sig;
    r.thread_id = signal_safe_thread_id();
    // The kernel gives real faults a positive code; zero or less marks a signal sent by a process,
    // as with kill or raise.
    r.raised_in_software = info == nullptr || info->si_code <= 0;
    r.address = instruction_address(context);
    const int code = info != nullptr ? info->si_code : 0;
    switch (sig) {
        case SIGSEGV: {
            r.code = kStatusAccessViolation;
            r.target = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
            // The window is 64 KiB: with the stack pointer at 0x20000, targets from 0x10000 to
            // 0x20000 count as overflow. That case leaves early, without the operation and
            // parameter count of an access violation.
            const std::uintptr_t sp = stack_pointer(context);
            // A fault just below the stack pointer is the stack running into its guard page.
            if (!r.raised_in_software && sp != 0 && r.target <= sp && sp - r.target <= 64 * 1024) {
                r.code = kStatusStackOverflow;
                break;
            }
            r.parameter_count = 2;
            r.operation = access_operation(context, r.address, r.target);
            break;
        }
        case SIGBUS:
            r.code = code == BUS_ADRALN ? kStatusDatatypeMisalignment : kStatusInPageError;
            break;
        case SIGILL:
            r.code = (code == ILL_PRVOPC || code == ILL_PRVREG) ? kStatusPrivilegedInstruction
                                                                : kStatusIllegalInstruction;
            break;
        case SIGFPE:
            // Codes other than the two integer ones, including that of a sent SIGFPE, end up as
            // the float status.
            r.code = code == FPE_INTDIV   ? kStatusIntegerDivideByZero
                     : code == FPE_INTOVF ? kStatusIntegerOverflow
                                          : kStatusFloatInvalid;
            break;
        default:
            break;
    }
    return r;
}

void restore_default(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

void fault_handler(int sig, siginfo_t* info, void* context) {
    // The interrupted code may be about to read errno, so calls made by the observer must not
    // change it.
    const int saved_errno = errno;
    if (FaultObserver obs = observer.load(std::memory_order_acquire)) {
        const FaultReport report = describe(sig, info, context);
        obs(report);
    }
    errno = saved_errno;

    // Let the search go on: the handler that was there before, else the default action.
    const int slot = slot_of(sig);
    // Zeroed, which equals SIG_DFL on Linux, so a signal without a slot would take the default
    // action.
    struct sigaction prev {};
    if (slot >= 0) prev = previous[slot];
    const bool software = info == nullptr || info->si_code <= 0;
    // SIG_IGN and SIG_DFL are dispositions, not functions, even when SA_SIGINFO was set with them.
    const bool disposition = prev.sa_handler == SIG_IGN || prev.sa_handler == SIG_DFL;
    if (!disposition && (prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        // Gets the original info and context, so the earlier handler can deal with the fault as if
        // it had been called first.
        prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler == SIG_IGN) {
        if (!software) restore_default(sig);  // a real fault cannot be ignored: it would repeat
        return;
    }
    if (prev.sa_handler == SIG_DFL || prev.sa_handler == nullptr) {
        // The default action stays in place afterwards. A signal is blocked while its handler
        // runs, so one raised here is delivered only on return.
        restore_default(sig);
        // A processor fault repeats on return and now takes the default action; a sent signal
        // is sent again.
        if (software) ::raise(sig);
        return;
    }
    prev.sa_handler(sig);
}

// An alternate stack belongs to one thread, so this sets it only for the thread that installs the
// observer. A stack that thread already has is kept.
void ensure_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
}

}  // namespace

std::uint32_t signal_safe_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Uses only open, write and close, which are allowed in a signal handler. On failure part of the
// data may already be in the file.
bool signal_safe_append(const char* path, const char* data, std::size_t size) {
    if (path == nullptr || path[0] == '\0') return false;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // A write may take less than it was given: if 60 of 100 bytes go out, the next round sends the
    // other 40. An interrupted call is simply repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

bool install_fault_observer(FaultObserver obs) {
    // Stored before the handlers go in, so the first fault already finds it.
    observer.store(obs, std::memory_order_release);
    // A repeated call only swaps the observer. Installing again would save our own handler as the
    // previous one, and chaining would then call itself without end.
    if (installed.load(std::memory_order_acquire)) return true;
    ensure_alternate_stack();
    struct sigaction action {};
    action.sa_sigaction = fault_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
            // All or nothing: the signals already taken over get their earlier dispositions back.
            for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &previous[j], nullptr);
            observer.store(nullptr, std::memory_order_release);
            return false;
        }
    }
    installed.store(true, std::memory_order_release);
    return true;
}

void remove_fault_observer() {
    // Cleared first, so a fault during the removal is only passed on. The exchange below lets one
    // caller restore the dispositions and makes a repeated removal do nothing more.
    observer.store(nullptr, std::memory_order_release);
    if (!installed.exchange(false, std::memory_order_acq_rel)) return;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
        // Someone installed a handler after ours: leave theirs; ours only chains from now on.
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == fault_handler) {
            ::sigaction(kSignals[i], &previous[i], nullptr);
        }
    }
}

bool fault_observer_installed() { return installed.load(std::memory_order_acquire); }

}  // namespace VekMP::Platform
