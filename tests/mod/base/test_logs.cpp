#include "mod/base/line_fold.hpp"
#include "mod/base/native_log.hpp"
#include "mod/base/text.hpp"
#include "platform/time/time.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace VekMP;
using VekTest::slurp;
using VekTest::spit;
using VekTest::utf16le;

namespace {

void make_file_of_size(const std::filesystem::path& p, std::uintmax_t size) {
    spit(p, "");
    std::filesystem::resize_file(p, size);
}

class LogTest : public ::testing::Test {
protected:
    VekTest::TempDir dir;
    Platform::FakeClock clock;
    Platform::ScopedClock scope{clock};
};

}  // namespace

TEST_F(LogTest, MainLogLineFormatIsUtf16WithTimestamp) {
    const auto path = dir / "native-debug.log";
    append_main_log_line(path, u"VekNativeMod ctor enter");
    append_main_log_line(path, u"");
    EXPECT_EQ(slurp(path), utf16le("[2024-01-02 03:04:05.006] VekNativeMod ctor enter\r\n") +
                               utf16le("[2024-01-02 03:04:05.006] \r\n"));
}

TEST_F(LogTest, MainLogCutsLongLinesAndKeepsCrLf) {
    const auto path = dir / "native-debug.log";
    append_main_log_line(path, std::u16string(2000, u'x'));
    append_main_log_line(path, u"next");
    const std::string bytes = slurp(path);
    const std::string first_line_end = utf16le("\r\n");
    const std::size_t cut = bytes.find(first_line_end);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ((cut + first_line_end.size()) / 2, 1023u);  // units of the first line, CR LF included
    EXPECT_EQ(bytes.substr(cut + first_line_end.size()), utf16le("[2024-01-02 03:04:05.006] next\r\n"));

    // A pair cut by the bound goes whole: the line ends one unit short rather than on a lone half.
    const auto pair_path = dir / "pair.log";
    const std::size_t text_room = 1023 - 2 - std::u16string_view(u"[2024-01-02 03:04:05.006] ").size();
    append_main_log_line(pair_path, std::u16string(text_room - 1, u'x') + u"😀");
    const std::string pair_bytes = slurp(pair_path);
    ASSERT_EQ(pair_bytes.size() / 2, 1022u);
    EXPECT_EQ(pair_bytes.substr(pair_bytes.size() - 6), utf16le("x\r\n"));
}

TEST_F(LogTest, MainLogRestartsAboveTenMebibytes) {
    const auto path = dir / "native-debug.log";
    make_file_of_size(path, 10485760);
    append_main_log_line(path, u"kept");
    EXPECT_GT(std::filesystem::file_size(path), 10485760u);

    // The full log is kept beside the fresh one, replacing an older ".prev".
    spit(dir / "native-debug.log.prev", "older");
    make_file_of_size(path, 10485761);
    append_main_log_line(path, u"fresh");
    EXPECT_EQ(slurp(path), utf16le("[2024-01-02 03:04:05.006] fresh\r\n"));
    EXPECT_EQ(std::filesystem::file_size(dir / "native-debug.log.prev"), 10485761u);

    // No room for the ".prev" file (a non-empty folder in the way): the log starts afresh anyway.
    std::filesystem::remove(dir / "native-debug.log.prev");
    std::filesystem::create_directories(dir / "native-debug.log.prev" / "x");
    make_file_of_size(path, 10485761);
    append_main_log_line(path, u"after failed move");
    EXPECT_EQ(slurp(path), utf16le("[2024-01-02 03:04:05.006] after failed move\r\n"));
}

TEST(LineFold, OneLineASecondPerKeyAndTheCountOfTheRest) {
    LineFold fold;
    std::vector<std::string> out;
    const auto write = [&out](const std::string& line) { out.push_back(line); };
    // A flood of one key: the first line, then nothing within the second.
    EXPECT_TRUE(fold.write("overflow", "dropped 1", 1000, write));
    for (int i = 2; i <= 500; ++i) EXPECT_FALSE(fold.write("overflow", "dropped " + std::to_string(i), 1000 + i, write));
    // Another key is folded on its own.
    EXPECT_TRUE(fold.write("welcome", "welcome 7", 1200, write));
    ASSERT_EQ(out, (std::vector<std::string>{"dropped 1", "welcome 7"}));
    // Within the second nothing is flushed; after it the newest held-back line stands for the rest.
    fold.flush(1999, write);
    EXPECT_EQ(out.size(), 2u);
    fold.flush(2001, write);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], "dropped 500 (498 similar lines left out)");
    fold.flush(5000, write);
    EXPECT_EQ(out.size(), 3u) << "a flushed fold is written once";
    // A line held back and then passed by a new second carries the count itself.
    EXPECT_TRUE(fold.write("welcome", "welcome 8", 2300, write));
    EXPECT_FALSE(fold.write("welcome", "welcome 9", 2400, write));
    EXPECT_TRUE(fold.write("welcome", "welcome 10", 3400, write));
    EXPECT_EQ(out.back(), "welcome 10 (1 similar lines left out)");
}

TEST_F(LogTest, MainLogInMissingFolderIsLostQuietly) {
    append_main_log_line(dir / "missing" / "native-debug.log", u"lost");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(LogTest, ProcessMainLogAndPrefixedLines) {
    const auto path = dir / "native-debug.log";
    set_native_debug_log_path(path);
    EXPECT_EQ(native_debug_log_path(), path);
    write_native_debug_log_prefixed(u"runtime override: ", u"/srv/run");
    write_native_debug_log("utf8 \xc3\xa9");
    const std::string bytes = slurp(path);
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    EXPECT_EQ(text, u"[2024-01-02 03:04:05.006] runtime override: /srv/run\r\n"
                    u"[2024-01-02 03:04:05.006] utf8 \u00e9\r\n");
}

TEST_F(LogTest, ProcessMainLogCreatesItsFolderOnce) {
    const auto path = dir / "VekMultiplayer" / "runtime" / "native-debug.log";
    set_native_debug_log_path(path);
    write_native_debug_log(u"VekNativeMod ctor enter");
    EXPECT_EQ(slurp(path), utf16le("[2024-01-02 03:04:05.006] VekNativeMod ctor enter\r\n"));
    std::filesystem::remove_all(dir / "VekMultiplayer");
    write_native_debug_log(u"lost");
    EXPECT_FALSE(std::filesystem::exists(dir / "VekMultiplayer"));
}

TEST(MainLog, ConcurrentWritersNeverSplitALine) {
    VekTest::TempDir dir;
    const auto path = dir / "native-debug.log";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) append_main_log_line(path, u"thread line " + std::u16string(40, u'a' + t));
        });
    }
    for (auto& th : threads) th.join();
    const std::string bytes = slurp(path);
    std::size_t lines = 0;
    std::size_t pos = 0;
    const std::string crlf = utf16le("\r\n");
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find(crlf, pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(pos, end - pos);
        ASSERT_EQ(line.size() % 2, 0u);
        // "[" timestamp "] thread line " and 40 equal letters.
        const std::string tail = line.substr(line.size() - 80);
        for (std::size_t i = 2; i < tail.size(); i += 2) ASSERT_EQ(tail[i], tail[0]);
        ++lines;
        pos = end + crlf.size();
    }
    EXPECT_EQ(lines, 400u);
}

TEST_F(LogTest, EventLogLineFormat) {
    const auto path = dir / "mount-sync.log";
    clock.tick_ms = 123456;
    append_tick_log_line(path, u"event=mount-spawn player=7");
    append_tick_log_line(path, u"tickMs=5 event=feed");   // a text with its own stamp keeps it
    append_tick_log_line(path, u"");
    append_tick_log_line(path, u"name=J\u00f6rg");
    // UTF-8 text: ASCII as it is, every other character as '?' (one outside the BMP as two, the
    // UTF-16 units it takes; a stray byte as one).
    append_tick_log_line(path, std::string_view("event=ascii player=7"));
    append_tick_log_line(path, std::string_view("name=J\xc3\xb6rg \xf0\x9f\x98\x80 \xff."));
    EXPECT_EQ(slurp(path),
              "tickMs=123456 event=mount-spawn player=7\r\n"
              "tickMs=123456 tickMs=5 event=feed\r\n"
              "tickMs=123456 \r\n"
              "tickMs=123456 name=J?rg\r\n"
              "tickMs=123456 event=ascii player=7\r\n"
              "tickMs=123456 name=J?rg ?? ?.\r\n");
}

TEST_F(LogTest, EventLogRotatesAbove512KiB) {
    const auto path = dir / "remote-visual-trace.log";
    const auto prev = dir / "remote-visual-trace.log.prev";
    make_file_of_size(path, 524288);
    append_tick_log_line(path, u"event=a");
    EXPECT_FALSE(std::filesystem::exists(prev));
    EXPECT_EQ(std::filesystem::file_size(path), 524288u + std::string("tickMs=1000 event=a\r\n").size());

    spit(prev, "older generation");
    make_file_of_size(path, 524289);
    append_tick_log_line(path, u"event=b");
    EXPECT_EQ(slurp(path), "tickMs=1000 event=b\r\n");
    EXPECT_EQ(std::filesystem::file_size(prev), 524289u);
}

// Several lines written together read as the same lines written one by one, the rotation between
// them included.
TEST_F(LogTest, EventLogLinesTogetherRotateWhereSingleLinesWould) {
    const auto path = dir / "remote-visual-trace.log";
    make_file_of_size(path, 524258);
    const std::vector<std::string> lines = {"event=a", "event=b name=J\xc3\xb6rg", "event=c", ""};
    append_tick_log_lines(path, lines);
    EXPECT_EQ(std::filesystem::file_size(dir / "remote-visual-trace.log.prev"),
              524258u + std::string("tickMs=1000 event=a\r\ntickMs=1000 event=b name=J?rg\r\n").size());
    EXPECT_EQ(slurp(path), "tickMs=1000 event=c\r\ntickMs=1000 \r\n");
}

TEST_F(LogTest, EventLogTruncatesWhenRotationFails) {
    const auto path = dir / "scripted-animation.log";
    // A non-empty folder in the way of the ".prev" file: neither deleted nor replaced.
    std::filesystem::create_directories(dir / "scripted-animation.log.prev" / "x");
    make_file_of_size(path, 600000);
    append_tick_log_line(path, u"event=first-after-failure");
    EXPECT_EQ(slurp(path), "tickMs=1000 event=first-after-failure\r\n");
}

// The log stays open between lines; a file removed or moved away meanwhile is created again at
// the next look at the path.
TEST_F(LogTest, EventLogFollowsItsPathAcrossRemovalAndReplacement) {
    const auto path = dir / "remote-visual-trace.log";
    append_tick_log_line(path, u"event=a");
    std::filesystem::remove(path);
    clock.advance_ms(kEventLogPathCheckMs);
    append_tick_log_line(path, u"event=b");
    EXPECT_EQ(slurp(path), "tickMs=1100 event=b\r\n");
    std::filesystem::rename(path, dir / "moved.log");
    spit(path, "replaced\r\n");
    clock.advance_ms(kEventLogPathCheckMs);
    append_tick_log_line(path, u"event=c");
    EXPECT_EQ(slurp(path), "replaced\r\ntickMs=1200 event=c\r\n");
    EXPECT_EQ(slurp(dir / "moved.log"), "tickMs=1100 event=b\r\n");
}

// Between looks at the path the rotation bound is kept with the bytes written.
TEST_F(LogTest, EventLogRotatesBetweenLooksAtItsPath) {
    const auto path = dir / "remote-visual-trace.log";
    make_file_of_size(path, 524278);
    append_tick_log_line(path, u"event=a");
    append_tick_log_line(path, u"event=b");
    EXPECT_EQ(std::filesystem::file_size(dir / "remote-visual-trace.log.prev"), 524278u + std::string("tickMs=1000 event=a\r\n").size());
    EXPECT_EQ(slurp(path), "tickMs=1000 event=b\r\n");
}

TEST_F(LogTest, EventLogWithoutFolderWritesNothing) {
    append_tick_log_line(dir / "nope" / "ranged-sync.log", u"event=x");
    EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST_F(LogTest, EventLogWrappersUseTheirFiles) {
    EventLogs logs;
    logs.runtime_folder = dir.path();
    logs.append_area_notification_log(u"event=a");
    logs.append_chapter_screen_log(u"event=b");
    logs.append_mount_diagnostics_log(u"event=c");
    logs.append_mount_riding_log(u"event=d");
    logs.append_mount_spawn_log(u"event=e");
    logs.append(EventLogName::kWeaponControl, u"event=f");
    EXPECT_EQ(slurp(dir / "area-notification.log"), "tickMs=1000 event=a\r\n");
    EXPECT_EQ(slurp(dir / "chapter-screen.log"), "tickMs=1000 event=b\r\n");
    EXPECT_EQ(slurp(dir / "mount-diagnostics.log"), "tickMs=1000 event=c\r\n");
    EXPECT_EQ(slurp(dir / "mount-riding.log"), "tickMs=1000 event=d\r\n");
    EXPECT_EQ(slurp(dir / "mount-spawn.log"), "tickMs=1000 event=e\r\n");
    EXPECT_EQ(slurp(dir / "weapon-control.log"), "tickMs=1000 event=f\r\n");
}

TEST(CappedLine, StopsBelowSixtyThousandUnits) {
    std::u16string buffer(59998, u'a');
    append_capped_line(buffer, u"b");
    EXPECT_EQ(buffer.size(), 60000u);
    EXPECT_EQ(buffer.substr(59998), u"b\n");

    buffer.assign(59999, u'a');
    append_capped_line(buffer, u"b");
    EXPECT_EQ(buffer.size(), 59999u);
    append_capped_line(buffer, u"");
    EXPECT_EQ(buffer.size(), 60000u);
    EXPECT_EQ(buffer.back(), u'\n');
}

TEST(WideToAscii, NonAsciiUnitsBecomeQuestionMarks) {
    const std::u16string text = u"a\u00e9b\U0001F600c";
    EXPECT_EQ(wide_to_ascii(text), "a?b??c");
    EXPECT_EQ(wide_to_ascii(u"\u007f\u0080\u0141"), "\x7f??");
    EXPECT_EQ(wide_to_ascii(u""), "");
}

TEST(JsonEscape, EscapesAndRepairs) {
    EXPECT_EQ(json_escape_utf8("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
    EXPECT_EQ(json_escape_utf8(std::string("\x01", 1)), "\\u0001");
    EXPECT_EQ(json_escape_utf8("\x1f"), "\\u001f");
    EXPECT_EQ(json_escape_utf8("ok \xff end"), "ok \xef\xbf\xbd end");
    EXPECT_EQ(json_escape_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
    // A sequence broken at its third byte: the lead and the stray continuation each, then the rest.
    EXPECT_EQ(sanitize_utf8_text("\xe2\x82(x"), "\xef\xbf\xbd\xef\xbf\xbd(x");
    EXPECT_EQ(json_escape_utf8("\xc3\xa9"), "\xc3\xa9");
    const std::string bad = "\xEF\xBF\xBD";
    EXPECT_EQ(sanitize_utf8_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(sanitize_utf8_text("\xC0\xAF"), bad + bad);          // overlong lead, then a stray continuation
    EXPECT_EQ(sanitize_utf8_text("\xED\xA0\x80"), bad + bad + bad);  // an encoded surrogate
    EXPECT_EQ(sanitize_utf8_text("\xF5\x80\x80\x80"), bad + bad + bad + bad);
}
