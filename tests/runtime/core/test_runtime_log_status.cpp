#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    std::filesystem::create_directories(dir / "taken.log");
    RuntimeLog log(dir / "taken.log");
    EXPECT_NO_THROW(log.write("info", "lost"));

    write_text(dir / "file", "x");
    try {
        RuntimeLog bad(dir / "file/sub/r.log");
        FAIL() << "expected a file-system error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    }
}

TEST(RuntimeLog, DefaultClockIsThePlatformCounterInMilliseconds) {
    const auto a = VekMP::Client::runtime_clock_ms();
    const auto b = VekMP::Client::runtime_clock_ms();
    EXPECT_LE(a, b);

    VekMP::Platform::FakeClock fake;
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
    const auto empty_path = read_gameplay_status({});
    EXPECT_TRUE(empty_path.status_valid);
    EXPECT_TRUE(empty_path.main_map_loaded_seen);
}

}  // namespace
