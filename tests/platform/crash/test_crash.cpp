/*
 * Provokes real faults and sent signals in forked children and checks what the fault observer
 * reports and what happens to the signal afterwards. The parent picks a report file before the
 * fork. The child sets up an earlier handler or action, installs the observer over it and triggers
 * the signal. The observer callback and the earlier handler both append to that file, so its text
 * shows who ran and in which order. The parent then reads the child's wait status and the file.
 */
#include "platform/crash/crash.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace VekMP::Platform;

namespace {

std::string temp_file(const char* tag) {
    return (std::filesystem::temp_directory_path() / (std::string("vek-crash-") + tag + "-" + std::to_string(::getpid())))
        .string();
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int in_child(const std::function<void()>& body) {
    // Buffered output is flushed first so that the child does not start with a copy of it.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child must not return into the test runner, so it ends with _exit, which also skips
        // the parent's exit handlers.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Handlers get no user pointer, so the path is a global, set before the fork so that the child
// inherits it.
std::string report_path;

// This runs inside a signal handler, so it formats into a fixed buffer and allocates nothing. The
// address is reduced to 0 or 1 because its value differs between builds.
void record(const FaultReport& r) {
    SignalSafeText<256> line;
    line.str("code=").hex(r.code, 8).str(" software=").dec(r.raised_in_software ? 1 : 0).str(" op=").dec(r.operation)
        .str(" target=").hex(r.target).str(" params=").dec(r.parameter_count).str(" pc=").dec(r.address != 0 ? 1 : 0)
        .str("\n");
    signal_safe_append(report_path.c_str(), line.data(), line.size());
}

// The exit code names the signal, so 100 + SIGSEGV can come only from here.
void previous(int sig, siginfo_t*, void*) {
    const char text[] = "previous\n";
    signal_safe_append(report_path.c_str(), text, sizeof text - 1);
    ::_exit(100 + sig);
}

void install_previous(int sig) {
    struct sigaction sa {};
    sa.sa_sigaction = previous;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

[[gnu::noinline]] void write_address(std::uintptr_t address) {
#if defined(__x86_64__)
    // The store is written in assembly because a C++ write to a bad address is undefined and the
    // compiler may drop it.
    asm volatile("movl $1, (%0)" : : "r"(address) : "memory");
#else
    *reinterpret_cast<volatile int*>(address) = 1;
#endif
}

[[gnu::noinline]] int divide(int a, int b) {
#if defined(__x86_64__)
    int result;
    // cltd extends the sign of a into edx, as idivl needs. A zero divisor then raises SIGFPE.
    asm volatile("cltd\n\tidivl %2" : "=a"(result) : "a"(a), "r"(b) : "edx");
    return result;
#else
    return a / b;
#endif
}

}  // namespace

TEST(SignalSafeText, FormatsWithoutAllocating) {
    SignalSafeText<64> t;
    t.str("a=").dec(0).str(" b=").dec(18446744073709551615ull).str(" c=").hex(0xBEEF, 8).str(" d=").sdec(-5).str(" e=")
        .hex(0);
    EXPECT_STREQ(t.data(), "a=0 b=18446744073709551615 c=0000BEEF d=-5 e=0");
    SignalSafeText<8> small;
    // Eight bytes hold seven characters and the terminator, and the rest is dropped.
    small.str("0123456789");
    EXPECT_EQ(small.size(), 7u);
    EXPECT_STREQ(small.data(), "0123456");
}

TEST(FaultObserver, WriteFaultIsReportedThenPreviousHandlerRuns) {
    report_path = temp_file("write");
    const int status = in_child([] {
        install_previous(SIGSEGV);
        if (!install_fault_observer(record)) ::_exit(1);
        write_address(0x10);
        ::_exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 100 + SIGSEGV);
    // C0000005 is the Windows code for an access violation, op=1 marks a write, and the target
    // 0x10 is printed in hex.
    EXPECT_EQ(slurp(report_path), "code=C0000005 software=0 op=1 target=10 params=2 pc=1\nprevious\n");
    std::remove(report_path.c_str());
}

TEST(FaultObserver, DivideByZeroAndDefaultAction) {
    report_path = temp_file("div");
    const int status = in_child([] {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGFPE, &dfl, nullptr);
        install_fault_observer(record);
        volatile int zero = 0;
        divide(7, zero);
        ::_exit(2);
    });
    // With the default action underneath, the child must die from SIGFPE itself, not leave with an
    // exit code.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
    EXPECT_EQ(slurp(report_path), "code=C0000094 software=0 op=0 target=0 params=0 pc=1\n");
    std::remove(report_path.c_str());
}

TEST(FaultObserver, SentSignalIsMarkedSoftwareAndResent) {
    report_path = temp_file("sent");
    const int status = in_child([] {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &dfl, nullptr);
        install_fault_observer(record);
        ::raise(SIGBUS);
        ::_exit(2);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    // Only the first 24 characters are compared, up to the software mark, because the rest has no
    // fixed meaning for a sent signal.
    EXPECT_EQ(slurp(report_path).substr(0, 24), "code=C0000006 software=1");
    std::remove(report_path.c_str());
}

TEST(FaultObserver, IgnoredSentSignalStaysIgnoredWhateverItsFlags) {
    report_path = temp_file("ignored");
    const int status = in_child([] {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        // SIG_IGN is not a function, so an observer that went by the flags alone would try to call
        // it.
        ign.sa_flags = SA_SIGINFO;  // a previous handler recorded as "ignore" with these flags
        ::sigaction(SIGBUS, &ign, nullptr);
        install_fault_observer(record);
        ::raise(SIGBUS);
        ::_exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(slurp(report_path).substr(0, 24), "code=C0000006 software=1");
    std::remove(report_path.c_str());
}

TEST(FaultObserver, RemovalPutsThePreviousHandlerBack) {
    report_path = temp_file("remove");
    const int status = in_child([] {
        install_previous(SIGSEGV);
        install_fault_observer(record);
        if (!fault_observer_installed()) ::_exit(1);
        remove_fault_observer();
        if (fault_observer_installed()) ::_exit(1);
        write_address(0x20);
        ::_exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 100 + SIGSEGV);
    // The observer's line is missing, which shows that the fault went straight to the earlier
    // handler.
    EXPECT_EQ(slurp(report_path), "previous\n");
    std::remove(report_path.c_str());
}
