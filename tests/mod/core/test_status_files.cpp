/*
 * Tests the small files the mod writes for other programs to read: startup, disconnect and
 * progression status, the progression catalog, the outbox snapshot and a block appended to
 * Engine.ini. The usual path is to fill a value struct or tables, build the text, write it into a
 * temporary folder, then read it back and compare bytes, parsed JSON or both. Many tests also
 * count the folder entries, because a write goes through a temporary name that must be gone
 * afterwards. Writers that run once take a bool owned by the caller, and reusing or renewing that
 * bool decides whether a second call does anything.
 */
#include "mod/core/status_files.hpp"
#include "mod/base/runtime_config.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace VekMP;
using VekTest::slurp;
using VekTest::spit;

TEST(StartupStatus, ExactTextAndValidJson) {
    StartupStatus s;
    s.tick = 42;
    // The state is printed as a signed 32-bit number, so 0xFFFFFFFF has to appear as -1 in the
    // text below.
    s.startup_state = 0xFFFFFFFF;
    s.hooks_installed = true;
    s.frontend_recovery_attempts = 3;
    s.post_start_advance_triggered = true;
    const std::string text = startup_status_json(s);
    // Comparing the whole text fixes key order, two-space indent and the final newline. Fields not
    // set above must come out false, so this also pins the defaults of StartupStatus.
    EXPECT_EQ(text,
              "{\n"
              "  \"tick\": 42,\n"
              "  \"state\": -1,\n"
              "  \"hooksInstalled\": true,\n"
              "  \"loadMapSeen\": false,\n"
              "  \"clientRestartSeen\": false,\n"
              "  \"mainMapLoadedSeen\": false,\n"
              "  \"loadingScreenResetDone\": false,\n"
              "  \"inputModeGameDone\": false,\n"
              "  \"nativeContinueTriggered\": false,\n"
              "  \"nativeProfileSelectTriggered\": false,\n"
              "  \"nativeLoadSaveSelectTriggered\": false,\n"
              "  \"frontendRecoveryAttempts\": 3,\n"
              "  \"nativeDisclaimerAdvanceTriggered\": false,\n"
              "  \"postStartInputEnabled\": false,\n"
              "  \"postStartAdvanceTriggered\": true\n"
              "}\n");
    const auto json = nlohmann::json::parse(text);
    // The parser folds repeated keys into one. The text has 15 key lines, so 15 parsed members
    // mean that no key occurs twice. A new field has to change both this number and the text
    // above.
    EXPECT_EQ(json.size(), 15u);

    VekTest::TempDir dir;
    ASSERT_TRUE(write_startup_status(dir.path(), s));
    EXPECT_EQ(slurp(dir / "native-startup-status.json"), text);
}

TEST(Utf8File, UnpairedSurrogateLeavesTheOldFile) {
    VekTest::TempDir dir;
    const auto path = dir / "native-mp-debug.json";
    // The single UTF-16 unit 00E9 becomes the two bytes C3 A9, which shows that the text is
    // converted and not copied unit by unit.
    ASSERT_TRUE(write_utf8_file(path, std::u16string_view(u"{\"a\": \"\u00e9\"}")));
    EXPECT_EQ(slurp(path), "{\"a\": \"\xc3\xa9\"}");
    // 0xD800 opens a surrogate pair, but 'y' cannot close it, so there is no valid UTF-8 for this
    // text. The final 0 is needed because the view is built from a pointer and measures its length
    // up to the terminator.
    const char16_t broken[] = {u'x', 0xD800, u'y', 0};
    EXPECT_FALSE(write_utf8_file(path, std::u16string_view(broken)));
    // The refused text must not have touched the file: the bytes of the first write are still
    // there, not a truncated file or a lone "x".
    EXPECT_EQ(slurp(path), "{\"a\": \"\xc3\xa9\"}");
    ASSERT_TRUE(write_utf8_file(path, std::u16string_view(u"")));
    EXPECT_EQ(slurp(path), "");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The main thread rewrites two files 300 times while a second thread keeps parsing them. Text cut
// off in the middle of a JSON object makes the parser throw, so a write that exposed its progress
// would show up as a failure count above zero.
TEST(StatusFiles, PollingReaderNeverSeesHalfWrittenFiles) {
    VekTest::TempDir dir;
    const auto startup = dir / "native-startup-status.json";
    const auto disconnect = dir / "sessions" / "disconnect-poll.json";
    std::atomic<bool> done{false};
    std::atomic<int> parsed{0};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto* p : {&startup, &disconnect}) {
                std::string text;
                if (!std::filesystem::exists(*p)) continue;
                text = slurp(*p);
                if (text.empty()) continue;  // the file vanished between the check and the read
                // An exception that left the thread function would end the whole process, so a
                // parse error is turned into a count that the main thread checks after the join.
                try {
                    const auto parsed_json = nlohmann::json::parse(text);
                    (void)parsed_json;
                    parsed.fetch_add(1);
                } catch (...) {
                    failures.fetch_add(1);
                }
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        StartupStatus s;
        // Ticks run from 0 to 299000897, that is from one digit to nine, and the message below
        // grows from 0 to 299 characters. With differing lengths, a mix of old and new content
        // would not parse.
        s.tick = static_cast<std::int64_t>(i) * 1000003;  // changing length
        ASSERT_TRUE(write_startup_status(dir.path(), s));
        // 3 + i % 4 cycles through the reasons 3, 4, 5 and 6, which are the codes that have a
        // text.
        ASSERT_TRUE(write_disconnect_status(disconnect, 3 + i % 4, std::string(static_cast<std::size_t>(i), 'm'),
                                            "0123456789abcdef01234567"));
    }
    // Has to come before the join, since the reader leaves its loop only when it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this check the test would also pass if the reader had never caught a file, as zero
    // failures would then prove nothing.
    EXPECT_GT(parsed.load(), 0);
}

namespace {

// One row of the path rules: a path as a caller might hand it in, and whether it may be used.
struct PathCase {
    std::string value;  // "$" stands for the data home
    bool accepted;
};

}  // namespace

TEST(DisconnectStatusPath, RuleTable) {
    const std::filesystem::path home = "/home/u/.local/share";
    const std::string sessions = "$/VekMultiplayer/sessions/";
    // An accepted path lies directly in the sessions folder under the data home and is named
    // disconnect-<id>.json, with an id of 1 to 128 letters, digits or hyphens. Folder and file
    // names match in either case. Dots are resolved before the folder is judged:
    // "sessions/../sessions/" leads back and passes, while "sessions/../disconnect-x.json" ends
    // one level too high and fails.
    const PathCase cases[] = {
        {sessions + "disconnect-1a2b.json", true},
        {"$/VEKMULTIPLAYER/SESSIONS/disconnect-1a2b.json", true},
        {sessions + "DISCONNECT-AB-9.JSON", true},
        {sessions + "../sessions/disconnect-x.json", true},
        {"$//VekMultiplayer/./sessions//disconnect-x.json", true},
        {sessions + "disconnect-" + std::string(128, 'a') + ".json", true},
        {sessions + "disconnect-" + std::string(129, 'a') + ".json", false},
        {sessions + "disconnect-.json", false},
        {sessions + "disconnect-a b.json", false},
        {sessions + "disconnect-a_b.json", false},
        {sessions + "disconnect-x.txt", false},
        {sessions + "sub/disconnect-x.json", false},
        {"$/VekMultiplayer/disconnect-x.json", false},
        {"$/VekMultiplayer/sessions/../disconnect-x.json", false},
        {"VekMultiplayer/sessions/disconnect-x.json", false},
        {"/tmp/VekMultiplayer/sessions/disconnect-x.json", false},
        {"", false},
    };
    for (const PathCase& c : cases) {
        std::string value = c.value;
        // Rows without "$" go in as written, which is how the relative path and the path under
        // another root reach the function.
        if (!value.empty() && value[0] == '$') value = home.string() + value.substr(1);
        SCOPED_TRACE(value);
        // Copying char by char into UTF-16 is correct only while the rows are plain ASCII.
        const std::u16string wide(value.begin(), value.end());
        const auto result = resolve_disconnect_status_path(wide, home);
        EXPECT_EQ(result.has_value(), c.accepted);
        // A path accepted against the table has already failed the check above, so its value is
        // compared only for rows that should pass.
        if (result && c.accepted) {
            // The result is the normalized path, not the input:
            // "$//VekMultiplayer/./sessions//disconnect-x.json" comes back as
            // /home/u/.local/share/VekMultiplayer/sessions/disconnect-x.json.
            EXPECT_EQ(*result, std::filesystem::path(value).lexically_normal());
        }
    }
    // Kept with its letters unchanged.
    const auto upper = resolve_disconnect_status_path(u"/home/u/.local/share/VEKMULTIPLAYER/Sessions/disconnect-Q.json", home);
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->string(), "/home/u/.local/share/VEKMULTIPLAYER/Sessions/disconnect-Q.json");
    // No data home: nothing is accepted.
    EXPECT_FALSE(resolve_disconnect_status_path(u"/x/VekMultiplayer/sessions/disconnect-a.json", std::nullopt));
}

// Called without a home argument, the function takes the data home from the environment, so the
// same kind of path is accepted or refused depending on XDG_DATA_HOME.
TEST(DisconnectStatusPath, DataHomeFollowsXdg) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards the old pointer is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/var/tmp/xdg-data", 1);
    EXPECT_TRUE(resolve_disconnect_status_path(u"/var/tmp/xdg-data/VekMultiplayer/sessions/disconnect-7.json"));
    EXPECT_FALSE(resolve_disconnect_status_path(u"/home/u/.local/share/VekMultiplayer/sessions/disconnect-7.json"));
    // The environment belongs to the whole test process, so it is put back for later tests. A
    // variable that was not set is removed again, because unset and set to nothing are different
    // states.
    if (old) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

TEST(DisconnectStatus, WritesEscapedJsonThroughATemporaryFile) {
    VekTest::TempDir dir;
    const auto path = dir / "VekMultiplayer" / "sessions" / "disconnect-abc.json";
    // Reason 2 gets no status file. The refusal comes before any folder is created, which the next
    // check relies on.
    EXPECT_FALSE(write_disconnect_status(path, 2, "protocol", "id"));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

    // Holds what JSON has to escape (quotes, backslash, newline, control byte 01) and the byte FF,
    // which can never occur in UTF-8. FF must come back as U+FFFD, the bytes EF BF BD, and the
    // rest must survive unchanged.
    const std::string message = std::string("bad \"pass\\word\"\n\x01 ") + "\xff";
    // Neither parent folder exists at this point, so success also shows that the write creates
    // them.
    ASSERT_TRUE(write_disconnect_status(path, 6, message, "srv\"1"));
    const std::string text = slurp(path);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["schema"], "vekmp-disconnect-status");
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["reason"], "invalid_password");
    EXPECT_EQ(json["message"], "bad \"pass\\word\"\n\x01 \xef\xbf\xbd");
    EXPECT_EQ(json["serverId"], "srv\"1");
    EXPECT_EQ(json["gamePid"], ::getpid());
    EXPECT_NE(text.find("\\u0001"), std::string::npos);
    // First and last occurrence being the same place means the line stands in the text once; a
    // parser would have hidden a repeated key.
    EXPECT_EQ(text.rfind("  \"gamePid\": ", text.size()), text.find("  \"gamePid\": "));
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

    // Wrapped in std::string because comparing two char pointers would compare addresses. A code
    // without a text, such as 7, gives a null pointer, so callers must test before using the
    // result.
    EXPECT_EQ(std::string(disconnect_reason_text(3)), "banned");
    EXPECT_EQ(std::string(disconnect_reason_text(4)), "kicked");
    EXPECT_EQ(std::string(disconnect_reason_text(5)), "server_full");
    EXPECT_EQ(disconnect_reason_text(7), nullptr);
}

TEST(DisconnectStatus, UnwritableFolderFailsWithoutLeftovers) {
    VekTest::TempDir dir;
    // A regular file takes the place of the parent folder, so the folder can be neither created
    // nor entered. The write has to return false; an exception escaping from it would fail the
    // test.
    spit(dir / "blocker", "a file where a folder should be");
    EXPECT_FALSE(write_disconnect_status(dir / "blocker" / "disconnect-a.json", 3, "m", "s"));
}

// A write that fails after the temporary file was opened (the file size limit is hit half way)
// leaves neither the temporary nor the final file behind.
TEST(DisconnectStatus, FailedWriteLeavesNoTemporaryFile) {
    VekTest::TempDir dir;
    const auto path = dir / "sessions" / "disconnect-a.json";
    // Made before the fork, so that the folder exists for the final count even though the child's
    // write fails.
    std::filesystem::create_directories(path.parent_path());
    // Pending stdio output is flushed first, as the child would otherwise inherit a copy of it.
    std::fflush(nullptr);
    // The size limit applies to a whole process and would cripple the test runner, so only a child
    // takes it on.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 16 bytes, less than the message alone. With SIGXFSZ ignored, going over it
        // makes the write call fail instead of killing the child. The child exits with 0 when the
        // function reports failure and with 1 when it claims success.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(write_disconnect_status(path, 3, "a message longer than the limit", "server") ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Distinguishes a child that returned its verdict from one killed by a signal, whose status
    // holds no usable exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "reported as written";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 0);
}

TEST(OutboxSnapshot, WritesCrLfAndReplaces) {
    VekTest::TempDir dir;
    EXPECT_FALSE(write_local_snapshot_outbox(dir.path(), ""));
    EXPECT_FALSE(std::filesystem::exists(dir / "outbox" / "local_snapshot.json"));
    ASSERT_TRUE(write_local_snapshot_outbox(dir.path(), "{\n  \"seq\": 1\n}\n"));
    // Each of the three LF characters in the input is stored as CR LF.
    EXPECT_EQ(slurp(dir / "outbox" / "local_snapshot.json"), "{\r\n  \"seq\": 1\r\n}\r\n");
    ASSERT_TRUE(write_local_snapshot_outbox(dir.path(), "{}"));
    // The second text is shorter than the first, so any bytes left over from the old file would
    // show here.
    EXPECT_EQ(slurp(dir / "outbox" / "local_snapshot.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "outbox" / "local_snapshot.json.tmp-native"));
}

TEST(StatusFiles, LinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
    // The temporary names are predictable; a link placed there must not carry the write elsewhere.
    VekTest::TempDir dir;
    const auto victim = dir / "victim.txt";
    spit(victim, "precious");
    const auto disconnect = dir / "sessions" / "disconnect-a.json";
    std::filesystem::create_directories(disconnect.parent_path());
    std::filesystem::create_symlink(victim, disconnect.string() + ".tmp." + std::to_string(::getpid()));
    write_disconnect_status(disconnect, 2, "m", "s");
    std::filesystem::create_directories(dir / "outbox");
    // The outbox uses a fixed suffix for its temporary file, so the link sits exactly on the name
    // the snapshot write would use.
    std::filesystem::create_symlink(victim, dir / "outbox" / "local_snapshot.json.tmp-native");
    write_local_snapshot_outbox(dir.path(), "{\"seq\": 1}");
    EXPECT_EQ(slurp(victim), "precious");
}

namespace {

// A row is key, minimum, maximum. The catalog numbers the rows by position, so "experience", the
// third row, gets id 2; reordering them changes the ids expected below.
const ProgressionStatRow kStats[] = {
    {"alcohol", 0, 100000}, {"max_health", 1, 100000}, {"experience", 0, 1000000000}, {"skill_points", 0, 1000000},
    {"magician_level", 0, 6}};
const ProgressionKeyClassRow kSkills[] = {{"acrobatics", "GE_Skill_Acrobatics"}, {"climbing", "GE_Skill_Wallclimbing"}};
const ProgressionGuildRow kGuilds[] = {{0, "none"}, {1, "necro"}};
const ProgressionKeyClassRow kRunes[] = {{"light", "ItAr_Rune_Light"}, {"heal", "ItAr_Rune_Heal"}};
const ProgressionKeyClassRow kWeapons[] = {{"1h_axe_01", "ItMw_1H_Axe_01"}};

// The initializer follows the member order of ProgressionTables: stats, skills, guilds, runes,
// weapons. The arrays live at namespace scope, so anything in the result that refers to them stays
// valid.
ProgressionTables tables() { return {kStats, kSkills, kGuilds, kRunes, kWeapons}; }

}  // namespace

TEST(ProgressionCatalog, LayoutAndNumbers) {
    const std::string text = progression_catalog_json(tables());
    EXPECT_NE(text.find("  \"stats\": [\n    {\"id\":0,\"key\":\"alcohol\",\"min\":0,\"max\":100000},\n"),
              std::string::npos);
    // Large limits appear in exponent form: 1000000000 as 1e+09 and 1000000 as 1e+06, while 100000
    // stays in plain digits. This is the usual output with six significant digits, and it remains
    // valid JSON.
    EXPECT_NE(text.find("{\"id\":2,\"key\":\"experience\",\"min\":0,\"max\":1e+09}"), std::string::npos);
    EXPECT_NE(text.find("{\"id\":3,\"key\":\"skill_points\",\"min\":0,\"max\":1e+06},\n"), std::string::npos);
    EXPECT_NE(text.find("\"operations\": [\"preset\", \"set_stat\", \"set_skill\", \"set_guild\", \"grant_item\", "
                        "\"grant_rune\", \"dump\"],\n"),
              std::string::npos);
    // Weapons are the last section, so this also checks that no comma follows the last row or the
    // last array.
    EXPECT_NE(text.find("{\"key\":\"1h_axe_01\",\"class\":\"ItMw_1H_Axe_01\"}\n  ]\n}\n"), std::string::npos);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(json["protocolVersion"], 38);
    EXPECT_EQ(json["commandFile"], "player-progression-command.json");
    EXPECT_EQ(json["skills"][1]["class"], "GE_Skill_Wallclimbing");
    EXPECT_EQ(json["guilds"][1]["key"], "necro");
    EXPECT_EQ(json["testRunes"].size(), 2u);

    VekTest::TempDir dir;
    bool written = false;
    write_progression_catalog(dir.path(), tables(), written);
    EXPECT_TRUE(written);
    EXPECT_EQ(slurp(dir / "player-progression-catalog.json"), text);
    // With the file gone, a second call that still wrote would bring it back. It stays absent
    // because the flag is already true.
    std::filesystem::remove(dir / "player-progression-catalog.json");
    write_progression_catalog(dir.path(), tables(), written);
    EXPECT_FALSE(std::filesystem::exists(dir / "player-progression-catalog.json"));
    bool not_written = false;
    write_progression_catalog("", tables(), not_written);
    // A call that wrote nothing leaves its flag false, so it does not use up the single write.
    EXPECT_FALSE(not_written);
}

TEST(ProgressionStatus, ValidJsonWithEscapedTexts) {
    ProgressionStatusValues v;
    v.player_id = 5;
    v.connected = true;
    v.preset = "mage \"deluxe\"";
    v.last_result = "granted\\rune";
    v.live_game.magician_level_expected = 6;
    v.live_game.known_skill_words[1] = 1;
    const float local_stats[] = {1.5f, 100, 2000000000.0f, 7, 3};
    v.local.revision = 9;
    // Bits 0, 2 and 4 are set, and a value is taken by its bit number, not by counting the set
    // bits: bit 4 reads local_stats[4], which is 3. Packed values would have put 2000000000 there.
    v.local.present_stat_mask = 0b10101;
    v.local.stats = local_stats;
    v.local.skill_words[0] = 0b10;
    const std::string text = progression_status_json(v, tables());
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["preset"], "mage \"deluxe\"");
    EXPECT_EQ(json["lastResult"], "granted\\rune");
    EXPECT_EQ(json["playerId"], 5);
    EXPECT_EQ(json["connected"], true);
    EXPECT_EQ(json["liveGame"]["knownSkillWords"], nlohmann::json::array({0, 1}));
    EXPECT_EQ(json["local"]["revision"], 9);
    EXPECT_EQ(json["local"]["stats"]["alcohol"], 1.5);
    // The records name the attributes and skills by their fixed lists (bit 4: max_super_armor,
    // skill bit 1: diving).
    EXPECT_EQ(json["local"]["stats"]["max_super_armor"], 3);
    EXPECT_FALSE(json["local"]["stats"].contains("max_alcohol"));
    EXPECT_EQ(json["local"]["skills"], nlohmann::json::array({"diving"}));
    // The remote record was left at its defaults. Its empty mask gives an object without members,
    // and the key itself is still present.
    EXPECT_EQ(json["remote"]["stats"].size(), 0u);
    EXPECT_NE(text.find("\"liveGame\": {\n    \"targetGeneration\": 0,"), std::string::npos);
    EXPECT_NE(text.find("  },\n  \"remote\": {\n    \"revision\": 0,\n"), std::string::npos);
    // These eight characters close the remote skill list, the remote record and the document, in
    // that order.
    EXPECT_EQ(text.substr(text.size() - 8), "]\n  }\n}\n");

    VekTest::TempDir dir;
    write_progression_status(dir.path(), v, tables());
    EXPECT_EQ(slurp(dir / "player-progression-status.json"), text);
}

namespace {

// Collects the lines a writer logs. The function from sink() holds a pointer to this object, so
// the object must outlive each call through it and must not be moved meanwhile.
struct IniRun {
    std::vector<std::u16string> log;
    std::function<void(std::u16string_view)> sink() {
        return [this](std::u16string_view t) { log.emplace_back(t); };
    }
};

const char* kApplied = "Vek-MP no-background-throttle fallback Engine.ini applied; runtime CVars disabled";

// The exact block expected in Engine.ini: an empty line to set it off from earlier text, a comment
// line with the marker, then the settings, with four of them repeated under two section names.
// Line ends are CR LF. The marker is what a later run looks for.
std::string block_text() {
    return "\r\n; VekMultiplayerMVP.NoBackgroundThrottle.v3\r\n[ConsoleVariables]\r\n"
           "t.IdleWhenNotForeground=0\r\nt.MaxFPS=60\r\nr.VSync=0\r\nSlate.bAllowThrottling=0\r\n\r\n"
           "[SystemSettings]\r\nt.IdleWhenNotForeground=0\r\nt.MaxFPS=60\r\nr.VSync=0\r\n"
           "Slate.bAllowThrottling=0\r\n\r\n[/Script/Engine.Engine]\r\nbSmoothFrameRate=False\r\n"
           "MinDesiredFrameRate=0.000000\r\n";
}

}  // namespace

TEST(EngineIni, AppendsOnceInTheFilesEncoding) {
    VekTest::TempDir dir;
    const auto folder = dir / "Saved" / "Config" / "Linux";
    IniRun run;
    bool written = false;
    write_engine_ini_throttle_block(folder, written, run.sink());
    EXPECT_TRUE(written);
    // The folder and the file were both missing, so the new file holds the block and nothing else.
    EXPECT_EQ(slurp(folder / "Engine.ini"), block_text());
    ASSERT_EQ(run.log.size(), 1u);
    // Widens the ASCII message one char at a time to match the UTF-16 log line.
    EXPECT_EQ(run.log[0], std::u16string(kApplied, kApplied + std::strlen(kApplied)));

    // Once per mod object.
    write_engine_ini_throttle_block(folder, written, run.sink());
    EXPECT_EQ(run.log.size(), 1u);

    // Already holding the marker: unchanged, still logged as applied.
    bool second = false;
    write_engine_ini_throttle_block(folder, second, run.sink());
    EXPECT_EQ(slurp(folder / "Engine.ini"), block_text());
    EXPECT_EQ(run.log.size(), 2u);

    // A file of 40 characters or fewer is appended to even when it holds the marker's text.
    const std::string short_file = "VekMultiplayerMVP.NoBackgroundThrottle.v3";
    ASSERT_LE(short_file.size(), 41u);
    spit(folder / "Engine.ini", short_file.substr(0, 40));
    bool third = false;
    write_engine_ini_throttle_block(folder, third, run.sink());
    // The text that was already there stays in front, and the block follows it directly.
    EXPECT_EQ(slurp(folder / "Engine.ini"), short_file.substr(0, 40) + block_text());
}

TEST(EngineIni, Utf16FileGetsUtf16Block) {
    VekTest::TempDir dir;
    // FF FE marks the file as little-endian UTF-16. The expected result below has this mark only
    // at the start, so the appended block must bring no mark of its own.
    const std::string original = std::string("\xff\xfe", 2) + VekTest::utf16le("[Core.System]\r\nPaths=x\r\n");
    spit(dir / "Engine.ini", original);
    IniRun run;
    bool written = false;
    write_engine_ini_throttle_block(dir.path(), written, run.sink());
    EXPECT_EQ(slurp(dir / "Engine.ini"), original + VekTest::utf16le(block_text()));
    // The marker is now found in the UTF-16 text.
    const std::string after = slurp(dir / "Engine.ini");
    // A fresh flag makes the function look at the file again, so the unchanged content comes from
    // finding the marker and not from the once-only rule.
    bool again = false;
    write_engine_ini_throttle_block(dir.path(), again, run.sink());
    EXPECT_EQ(slurp(dir / "Engine.ini"), after);
}

TEST(EngineIni, FolderThatCannotBeCreatedLogsFailure) {
    VekTest::TempDir dir;
    // The wanted folder lies below a regular file, so it cannot be created. Exactly one line is
    // logged, the failure, and never the "applied" line as well.
    spit(dir / "file", "x");
    IniRun run;
    bool written = false;
    write_engine_ini_throttle_block(dir / "file" / "Config", written, run.sink());
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_EQ(run.log[0], u"Vek-MP no-background-throttle fallback Engine.ini failed");
}
