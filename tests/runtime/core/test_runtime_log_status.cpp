/*
 * Checks the runtime's log writer against real files in a temporary folder, then the reader of the
 * gameplay status file. The log tests inject a clock and, where rotation matters, a small size
 * bound, so each expected file can be worked out byte by byte. A write that would pass the bound
 * first moves the file to a ".1" name, and the later tests follow that move through two threads,
 * two log objects and redirected standard error. The status tests feed small JSON texts through
 * one path and compare the two resulting flags.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/time/time.hpp"
#include "runtime/core/gameplay_status.hpp"
#include "runtime/core/runtime_log.hpp"
#include "temp_dir.hpp"

namespace {

using VekMP::Client::read_gameplay_status;
using VekMP::Client::RuntimeLog;
using VekMP::Testing::read_text;
using VekMP::Testing::TempDir;
using VekMP::Testing::write_text;

TEST(RuntimeLog, CreatesFoldersAndAppendsOneLinePerWrite) {
    TempDir dir;
    const auto path = dir / "a/b/client-runtime.log";
    // The clock lambda captures this by reference, so assigning to it changes the stamp of the
    // next line: 123456789 for the first, 5 for the rest.
    std::uint64_t now = 123456789;
    RuntimeLog log(path, [&] { return now; });
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
    log.write("info", "Client IPC connected");
    now = 5;
    log.write("custom-level", "");
    log.write("warning", "[core] hello");
    EXPECT_EQ(read_text(path), "[123456789] info: Client IPC connected\n[5] custom-level: \n[5] warning: [core] hello\n");

    // A deleted file is created again by the next line.
    std::filesystem::remove(path);
    log.write("error", "again");
    EXPECT_EQ(read_text(path), "[5] error: again\n");
}

TEST(RuntimeLog, UnwritableFileDropsLinesAndBadFolderThrows) {
    TempDir dir;
    // A folder holding the log's own name cannot be opened for appending. Construction still
    // succeeds, since the parent folder exists, and the line is lost without an exception.
    std::filesystem::create_directories(dir / "taken.log");
    RuntimeLog log(dir / "taken.log");
    EXPECT_NO_THROW(log.write("info", "lost"));

    // A regular file in the middle of the path makes creating "file/sub" fail, and that failure
    // does leave the constructor.
    write_text(dir / "file", "x");
    try {
        RuntimeLog bad(dir / "file/sub/r.log");
        FAIL() << "expected a file-system error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    }
}

// Gives 0 for a missing file as well as for an empty one, instead of the huge error value
// file_size returns.
std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size;
}

TEST(RuntimeLog, AFullFileMovesToDotOneButAnEmptyOneNeverMoves) {
    TempDir dir;
    const auto path = dir / "r.log";
    RuntimeLog log(path, [] { return 1; }, 64);
    const std::string line = "[1] info: " + std::string(20, 'a') + "\n";  // 31 bytes
    log.write("info", std::string(20, 'a'));
    log.write("info", std::string(20, 'a'));
    EXPECT_EQ(size_of(path), 62u);
    // This line is 12 bytes, and 62 + 12 = 74 passes the bound of 64, so the two earlier lines
    // move to ".1" before it is written.
    log.write("info", "b");
    EXPECT_EQ(read_text(dir / "r.log.1"), line + line);
    EXPECT_EQ(read_text(path), "[1] info: b\n");
    // A line longer than the bound goes into the (new, empty) file, which is not moved over the
    // rotated one for it.
    std::filesystem::remove(path);
    log.write("info", std::string(100, 'c'));
    EXPECT_EQ(read_text(dir / "r.log.1"), line + line);
    EXPECT_EQ(read_text(path), "[1] info: " + std::string(100, 'c') + "\n");
}

// Two runtimes writing to one log at the moment it is full: one moves it, the other writes to
// the new file instead of moving that one over the full file just moved.
TEST(RuntimeLog, RuntimesSharingTheLogRotateItOnce) {
    TempDir dir;
    const auto path = dir / "shared.log";
    // A line here is 12 bytes, so 4090 + 12 = 4102 passes the bound of 4096 for whichever thread
    // writes first. The second finds a 12-byte file with room left; moving it again would replace
    // the full text in ".1".
    const std::string full(4090, 'f');
    for (int round = 0; round < 300; ++round) {
        write_text(path, full);
        // Clears the previous round's result, so a round that moves nothing cannot pass on an old
        // file.
        std::filesystem::remove(dir / "shared.log.1");
        std::atomic<int> ready{0};
        const auto runtime = [&](const char* text) {
            RuntimeLog log(path, [] { return 1; }, 4096);
            ++ready;
            // Holds both threads until each has built its log on the still full file, so their
            // writes start close together.
            while (ready.load() < 2) {
            }
            log.write("info", text);
        };
        std::thread a(runtime, "a"), b(runtime, "b");
        a.join();
        b.join();
        ASSERT_EQ(read_text(dir / "shared.log.1"), full) << "round " << round;
        const std::string now = read_text(path);
        ASSERT_TRUE(now == "[1] info: a\n[1] info: b\n" || now == "[1] info: b\n[1] info: a\n") << now;
    }
}

// What libraries print on standard error goes where the lines go: after this runtime's rotation
// and after another runtime's on the same log.
TEST(RuntimeLog, StandardErrorFollowsTheLinesAcrossRotations) {
    TempDir dir;
    const auto path = dir / "r.log";
    // Keeps the real standard error so it can be put back before the files are compared.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const auto library_says = [](const std::string& text) {
        EXPECT_EQ(::write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
        RuntimeLog log(path, [] { return 1; }, 64);
        const int former = log.send_standard_error_here();
        ASSERT_GE(former, 0);
        library_says("one\n");
        log.write("info", std::string(50, 'a'));  // past the bound: moves the file
        library_says("two\n");
        RuntimeLog other(path, [] { return 2; }, 64);
        // The file is now 61 + 4 = 65 bytes, so this write moves it over the earlier ".1", which
        // is why "one" is in neither file at the end.
        other.write("info", "b");  // the other runtime moves it
        library_says("lost\n");   // still into the file moved to .1
        // Writing is what makes the first log notice the other's move: it goes to the new file and
        // takes standard error along, so "three" follows "c".
        log.write("info", "c");
        library_says("three\n");
        ::dup2(saved, STDERR_FILENO);
        ::close(former);
    }
    ::close(saved);
    EXPECT_EQ(read_text(dir / "r.log.1"), "[1] info: " + std::string(50, 'a') + "\ntwo\nlost\n");
    EXPECT_EQ(read_text(path), "[2] info: b\n[1] info: c\nthree\n");
}

TEST(RuntimeLog, DefaultClockIsThePlatformCounterInMilliseconds) {
    const auto a = VekMP::Client::runtime_clock_ms();
    const auto b = VekMP::Client::runtime_clock_ms();
    EXPECT_LE(a, b);

    VekMP::Platform::FakeClock fake;
    // 7,654,321,999 ns is 7654.321999 ms, and the stamp drops the fraction instead of rounding.
    fake.counter_ns = 7'654'321'999;
    VekMP::Platform::ScopedClock scoped(fake);
    TempDir dir;
    RuntimeLog log(dir / "r.log");
    log.write("info", "x");
    EXPECT_EQ(read_text(dir / "r.log"), "[7654] info: x\n");
}

TEST(GameplayStatus, ReadsOnlyABooleanMainMapLoadedSeen) {
    TempDir dir;
    const auto path = dir / "status.json";
    struct Case {
        const char* text;
        bool valid;
        bool loaded;
    };
    // The loaded column is compared only in rows marked valid. Trailing content, a cut-off text, a
    // comment and an array around the object each make the status invalid.
    const Case cases[] = {
        {R"({"mainMapLoadedSeen": true, "other": [1, 2]})", true, true},
        {R"({"mainMapLoadedSeen": false})", true, false},
        {R"({"mainMapLoadedSeen": "true"})", false, false},
        {R"({"mainMapLoadedSeen": 1})", false, false},
        {R"({"mainMapLoadedSeen": null})", false, false},
        {R"({"other": true})", false, false},
        {R"([{"mainMapLoadedSeen": true}])", false, false},
        {"", false, false},
        {R"({"mainMapLoadedSeen": true} {})", false, false},
        {R"({"mainMapLoadedSeen": tr)", false, false},
        {"// c\n{\"mainMapLoadedSeen\": true}", false, false},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        const auto status = read_gameplay_status(path);
        EXPECT_EQ(status.status_valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(status.main_map_loaded_seen, c.loaded) << c.text;
        }
    }
    EXPECT_FALSE(read_gameplay_status(dir / "absent.json").status_valid);
    EXPECT_FALSE(read_gameplay_status(dir.path()).status_valid);
    // An empty path differs from a missing file: it reads as valid and loaded.
    const auto empty_path = read_gameplay_status({});
    EXPECT_TRUE(empty_path.status_valid);
    EXPECT_TRUE(empty_path.main_map_loaded_seen);
}

}  // namespace
