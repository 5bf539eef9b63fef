/*
 * Checks what the crash context writes to crash-context.log when a fault occurs, which faults it
 * reports and how it hands the signal on. Tests that install it do so in a forked child, so that
 * signal handlers, report counts and deaths stay out of the test process. The child leaves its
 * result in an exit status and in files of a temporary folder, and the parent splits the log into
 * lines and filters them by event. Some children really fault, others call the exception handler
 * directly with a made-up report. Breadcrumbs already in the parent's ring are inherited by the
 * child.
 */
#include "mod/base/crash_context.hpp"
#include "platform/imports/imports.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace VekMP;
using VekTest::slurp;

namespace {

// Runs `body` in a child process; returns its wait status.
int in_child(const std::function<void()>& body) {
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the remaining tests a second time,
    // and exit would run the parent's exit handlers. A failed gtest expectation in the body would
    // not reach the parent, so bodies report through their exit code.
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so callers test WIFEXITED or WIFSIGNALED before they take a
    // code out of it.
    return status;
}

// Splits at CR LF. Text after the last break is kept as a line, while a break at the very end adds
// no empty one: "a\r\nb" gives two lines, "a\r\n" gives one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

std::vector<std::string> with_event(const std::vector<std::string>& lines, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // The equals sign before and the blank after make this a whole-name match, so "module"
        // does not pick up "exception-module" lines.
        if (l.find(" event=" + event + " ") != std::string::npos) out.push_back(l);
    }
    return out;
}

// A signal handler gets no argument of ours, so the path goes through this global. It points into
// a string of the running test and must be set before the fork for the child to see it.
const char* marker_path = nullptr;

// Stands for a handler that was there before the crash context. Exit code 42 and the marker file
// tell the parent that it was reached; it must keep to calls that are allowed inside a signal
// handler.
void previous_handler(int, siginfo_t*, void*) {
    const char text[] = "previous handler ran\n";
    Platform::signal_safe_append(marker_path, text, sizeof text - 1);
    ::_exit(42);
}

// Call this before install_crash_context, which can only chain to a handler that is already in
// place. SA_SIGINFO selects the three-argument form of the handler.
void install_previous_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = previous_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
}

// Reads address 0 without the compiler seeing a null dereference.
[[gnu::noinline]] void read_address_zero() {
#if defined(__x86_64__)
    asm volatile("movl (%0), %%eax" : : "r"(static_cast<std::uintptr_t>(0)) : "eax", "memory");
#else
    volatile int* p = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(::getpid() & 0));
    (void)*p;
#endif
}

// Static storage keeps each name valid and distinct until the process ends, so the ring test holds
// even if a breadcrumb keeps only the pointer. The longest name, "op100", fits well within 16
// characters.
char op_names[100][16];

// Pattern match: '#' one or more decimal digits, '%' one or more upper-case hex digits, other
// characters literally.
bool matches(const char* text, const char* pattern) {
    // The whole text has to match, not just a beginning of it. A literal '#' or '%' cannot be
    // expressed in a pattern.
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '#' || *pattern == '%') {
        auto ok = [&](char c) {
            return (c >= '0' && c <= '9') || (*pattern == '%' && c >= 'A' && c <= 'F');
        };
        if (!ok(*text)) return false;
        const char* t = text;
        while (ok(*t)) ++t;
        // Takes the longest run of digits first, then gives back one at a time, down to one digit.
        // With "%B" against "AB" the run takes both characters, the rest fails on the empty text,
        // and after giving back the "B" it matches.
        for (; t > text; --t) {
            if (matches(t, pattern + 1)) return true;
        }
        return false;
    }
    // At the end of the text the terminator differs from any pattern character left, so the
    // recursion stops before reading past it.
    return *text == *pattern && matches(text + 1, pattern + 1);
}

bool matches(const std::string& text, const std::string& pattern) { return matches(text.c_str(), pattern.c_str()); }

}  // namespace

// Follows a real fault from the bad read through the log to the older handler. Exit code 42 means
// the chain worked, while 3 would mean that the read did not fault.
TEST(CrashContext, SegfaultWritesBreadcrumbsAndChainsToThePreviousHandler) {
    VekTest::TempDir dir;
    const std::string marker = (dir / "marker").string();
    marker_path = marker.c_str();
    // The ring is the process's: the child starts with what earlier cases here pushed.
    const std::size_t inherited = crash_breadcrumb_count();
    const int status = in_child([&] {
        install_previous_handler();
        // Four pushes and the returned mark make five breadcrumbs, all recorded before the
        // install, and they must still appear in the log.
        push_crash_breadcrumb("remote-animation-pass-completed", 0x1000, 0x2000, 7);
        push_crash_breadcrumb("customization-publish-material", 0x3000, 0, 8);
        push_crash_breadcrumb("op-c", 0, 0, 0);
        push_crash_breadcrumb("op-d", 0, 0, 0);
        record_returned_breadcrumb();
        install_crash_context(dir.path());
        install_crash_context(dir.path());  // a second call adds nothing
        read_address_zero();
        ::_exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(slurp(dir / "marker"), "previous handler ran\n");

    const auto lines = lines_of(slurp(dir / "crash-context.log"));
    ASSERT_EQ(with_event(lines, "session-start").size(), 1u);
    EXPECT_TRUE(matches(lines[0], "tickMs=# event=session-start pid=#"));
    const auto modules = with_event(lines, "module");
    ASSERT_GE(modules.size(), 1u);
    EXPECT_TRUE(matches(modules[0], "tickMs=# event=module name=\"test_mod_base\" base=0x% end=0x% size=0x%"));
    // The distance between the labels is the 8 characters of " base=0x" plus 16 digits, which
    // proves that the address is padded to full width; the '%' pattern alone accepts any length.
    EXPECT_EQ(modules[0].find(" end=0x") - modules[0].find(" base=0x"), 8u + 16u);
    const auto exceptions = with_event(lines, "exception-observed");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_TRUE(matches(exceptions[0], "tickMs=# event=exception-observed firstChance=1 code=0xC0000005 "
                                       "address=0x% inNativeMod=1 nativeModOffset=0x% "
                                       "operation=0 targetAddress=0x0000000000000000 thread=#"));
    EXPECT_EQ(exceptions[0].find(" inNativeMod=") - exceptions[0].find(" address=0x"), 11u + 16u);
    // The faulting instruction lies inside this program, which counts as the mod here, so its
    // offset cannot be 0.
    EXPECT_EQ(exceptions[0].find("nativeModOffset=0x0 "), std::string::npos);
    const auto crumbs = with_event(lines, "breadcrumb");
    ASSERT_EQ(crumbs.size(), std::min<std::size_t>(inherited + 5, kCrashBreadcrumbSlots));
    EXPECT_NE(crumbs[0].find("age=0 op=\"returned\" primary=0x0000000000000000"), std::string::npos);
    EXPECT_NE(crumbs[4].find("age=4 op=\"remote-animation-pass-completed\" primary=0x0000000000001000 "
                             "secondary=0x0000000000002000 player=7 thread="),
              std::string::npos);
    EXPECT_NE(crumbs[3].find("op=\"customization-publish-material\""), std::string::npos);
}

// With the default action in place beforehand, the process must still die of SIGSEGV after the
// report. Ending normally or reporting the same fault twice would fail the test.
TEST(CrashContext, DefaultActionStillEndsTheProcess) {
    VekTest::TempDir dir;
    const int status = in_child([&] {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGSEGV, &dfl, nullptr);
        install_crash_context(dir.path());
        read_address_zero();
        ::_exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(with_event(lines_of(slurp(dir / "crash-context.log")), "exception-observed").size(), 1u);
}

TEST(CrashContext, RingKeepsTheNewest48) {
    VekTest::TempDir dir;
    const int status = in_child([&] {
        // More pushes than the ring has slots, so inherited breadcrumbs are overwritten as well.
        // The newest is op100 at age 0 and the oldest left is op53 at age 47, since 100 - 47 = 53.
        for (int i = 0; i < 100; ++i) {
            std::snprintf(op_names[i], sizeof op_names[i], "op%d", i + 1);
            push_crash_breadcrumb(op_names[i], std::uint64_t(i), std::uint64_t(0), 0);
        }
        install_crash_context(dir.path());
        Platform::FaultReport r;
        r.code = Platform::kStatusIntegerDivideByZero;
        // Called directly, without a signal, so control comes back and the child can exit with 0.
        crash_context_exception_handler(r);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    const auto crumbs = with_event(lines_of(slurp(dir / "crash-context.log")), "breadcrumb");
    ASSERT_EQ(crumbs.size(), 48u);
    EXPECT_NE(crumbs.front().find("age=0 op=\"op100\""), std::string::npos);
    EXPECT_NE(crumbs.back().find("age=47 op=\"op53\""), std::string::npos);
}

TEST(CrashContext, ReportsOnlyListedCodesAndAtMostEight) {
    VekTest::TempDir dir;
    const int status = in_child([&] {
        install_crash_context(dir.path());
        Platform::FaultReport breakpoint;
        breakpoint.code = Platform::kStatusBreakpoint;
        crash_context_exception_handler(breakpoint);
        Platform::FaultReport misaligned;
        misaligned.code = Platform::kStatusDatatypeMisalignment;
        crash_context_exception_handler(misaligned);
        // Codes that are not listed must not even raise the count. The exit codes 10 and 11 tell
        // the parent which of the two checks failed.
        if (crash_report_count() != 0) ::_exit(10);
        for (int i = 0; i < 10; ++i) {
            Platform::FaultReport r;
            // Even rounds are access violations and odd ones stack overflows, so the first two log
            // lines show one of each.
            r.code = i % 2 == 0 ? Platform::kStatusAccessViolation : Platform::kStatusStackOverflow;
            r.parameter_count = 2;
            r.operation = 1;
            r.target = 0x1234;
            crash_context_exception_handler(r);
        }
        // The count runs on to 10 although only eight reports reach the file, so it counts listed
        // faults and not lines written.
        if (crash_report_count() != 10) ::_exit(11);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = lines_of(slurp(dir / "crash-context.log"));
    const auto exceptions = with_event(lines, "exception-observed");
    ASSERT_EQ(exceptions.size(), 8u);
    EXPECT_NE(exceptions[0].find("operation=1 targetAddress=0x0000000000001234"), std::string::npos);
    // Only access violations carry the operation and target.
    EXPECT_NE(exceptions[1].find("code=0xC00000FD"), std::string::npos);
    // The report did carry operation 1 and target 0x1234, but for a stack overflow both must be
    // written as 0.
    EXPECT_NE(exceptions[1].find("operation=0 targetAddress=0x0000000000000000"), std::string::npos);
}

// A signal sent with raise has no faulting access behind it. It must still reach the previous
// handler, hence exit code 42, but leave no exception line.
TEST(CrashContext, SignalSentBySoftwareIsNotReported) {
    VekTest::TempDir dir;
    const std::string marker = (dir / "marker").string();
    marker_path = marker.c_str();
    const int status = in_child([&] {
        install_previous_handler();
        install_crash_context(dir.path());
        ::raise(SIGSEGV);
        ::_exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_TRUE(with_event(lines_of(slurp(dir / "crash-context.log")), "exception-observed").empty());
}

TEST(CrashContext, FaultInTheHostModuleNamesIt) {
    VekTest::TempDir dir;
    const int status = in_child([&] {
        // The C++ runtime stands in for the mod host module.
        CrashContextModules modules;
        // This needs the C++ runtime to be loaded as a shared library under this name;
        // std::terminate then supplies an address that lies in it.
        modules.host_module = "libstdc++.so.6";
        install_crash_context(dir.path(), modules);
        Platform::FaultReport r;
        r.code = Platform::kStatusAccessViolation;
        r.address = reinterpret_cast<std::uintptr_t>(&std::terminate) ;
        crash_context_exception_handler(r);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    const auto lines = lines_of(slurp(dir / "crash-context.log"));
    const auto modules = with_event(lines, "module");
    ASSERT_EQ(modules.size(), 3u);  // the mod (this program), the game (this program), the host
    EXPECT_NE(modules[2].find("name=\"libstdc++.so.6\""), std::string::npos);
    const auto exceptions = with_event(lines, "exception-observed");
    ASSERT_EQ(exceptions.size(), 1u);
    // An address outside the mod has offset 0 here, and a separate exception-module line gives the
    // module's name and the offset within it.
    EXPECT_NE(exceptions[0].find("inNativeMod=0 nativeModOffset=0x0 "), std::string::npos);
    const auto host = with_event(lines, "exception-module");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_TRUE(matches(host[0], "tickMs=# event=exception-module name=\"libstdc++.so.6\" offset=0x%"));
}

// Where the address lies decides inNativeMod: the library's last byte is inside it, its end is
// not. An access violation that carries fewer than two parameters reports no operation or target.
TEST(CrashContext, LibraryRangeEndsBeforeItsEndAndShortViolationsHaveNoTarget) {
    VekTest::TempDir dir;
    // The module that contains install_crash_context is the one the log treats as the mod, so its
    // bounds are the ones to probe.
    const auto library = Platform::module_containing(reinterpret_cast<const void*>(&install_crash_context));
    ASSERT_TRUE(library);
    const int status = in_child([&] {
        install_crash_context(dir.path());
        // The range is half open: the first report, at end - 1, must count as inside and the
        // second, at end, as outside. The log keeps this order.
        for (const std::uintptr_t address : {library->end - 1, library->end}) {
            Platform::FaultReport r;
            r.code = Platform::kStatusAccessViolation;
            r.address = address;
            // The operation and target below are filled in on purpose, so the zeros in the log can
            // only come from the parameter count.
            r.parameter_count = 1;
            r.operation = 1;
            r.target = 0x1234;
            crash_context_exception_handler(r);
        }
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    const auto exceptions = with_event(lines_of(slurp(dir / "crash-context.log")), "exception-observed");
    ASSERT_EQ(exceptions.size(), 2u);
    EXPECT_NE(exceptions[0].find(" inNativeMod=1 "), std::string::npos) << exceptions[0];
    EXPECT_NE(exceptions[1].find(" inNativeMod=0 nativeModOffset=0x0 "), std::string::npos) << exceptions[1];
    for (const auto& line : exceptions) {
        EXPECT_NE(line.find(" operation=0 targetAddress=0x0000000000000000 "), std::string::npos) << line;
    }
}

TEST(CrashContext, OverlongPathInstallsNothing) {
    VekTest::TempDir dir;
    // With a temporary path of 20 characters this adds a slash and 240 letters, 261 in all before
    // the log's name. The temporary path must be shorter than 260, or the unsigned subtraction
    // wraps around.
    const std::filesystem::path deep = dir.path() / std::string(260 - dir.path().string().size(), 'd');
    const int status = in_child([&] {
        std::filesystem::create_directories(deep);
        install_crash_context(deep);
        ::_exit(crash_context_installed() ? 1 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means the child saw the crash context as not installed. The folder itself was
    // created, so the missing log below is not due to a missing folder.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(deep / "crash-context.log"));
}

// Runs in the test process itself, so its two breadcrumbs stay in the ring for tests that run
// later. Those must work from the count at their start.
TEST(CrashBreadcrumbs, ReturnedScopeRecordsOnException) {
    const std::uint32_t before = crash_breadcrumb_count();
    try {
        // The scope records "returned" as it is destroyed during unwinding, so that entry follows
        // "risky" even though the block is left by a throw.
        ReturnedBreadcrumbScope scope;
        push_crash_breadcrumb("risky", std::uint64_t(1), std::uint64_t(2), 3);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(crash_breadcrumb_count(), before + 2);
    // Slots are looked up by push number: the count before the block belongs to "risky", the next
    // one to "returned".
    const CrashBreadcrumb& last = crash_breadcrumb_slot(before + 1);
    EXPECT_STREQ(last.op, "returned");
    const CrashBreadcrumb& risky = crash_breadcrumb_slot(before);
    EXPECT_STREQ(risky.op, "risky");
    EXPECT_EQ(risky.primary, 1u);
    EXPECT_EQ(risky.value, 3u);
    EXPECT_NE(risky.thread, 0u);
}
