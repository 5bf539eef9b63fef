// vek-sim-game with the real mod library: start-up lines, status file, script hooks that install
// once the game loads its script classes, the actor-tick hook switch, and the shut-down.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns one run's folder. In the tests it is declared before whatever uses it, so it is destroyed
// last, after a server that still writes into it has ended.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a string literal.
        char pattern[] = "/tmp/vek-mod-e2e-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        // The error_code overload keeps file system errors from being thrown out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct GameRun {
    // Stays -1 unless the command ended by a normal exit.
    int exit_code = -1;
    std::string output;
    fs::path runtime;
    std::vector<std::string> log;  // main log lines (ASCII part)
};

// A file that does not exist reads as an empty string, which lets callers poll for output that has
// not been written yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A line counts only once its '\n' has arrived, so an unfinished last line is dropped: "a\r\nb"
// gives just "a".
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

// The main log is UTF-16LE.
std::vector<std::string> main_log(const fs::path& path) {
    const std::string bytes = read_text(path);
    std::string narrow;
    // Takes two bytes at a time, low byte first: 41 00 becomes 'A', while any unit with a high
    // byte (a byte order mark FF FE too) becomes '?'. An odd byte at the end is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text_lines(narrow);
}

// Blocks until the game has ended, so the files read afterwards are complete. The sim's own
// options go before the "--" and the game's after it. Both are pasted unquoted for the shell to
// split into words, while the paths are in single quotes.
GameRun run_game(const fs::path& home, const std::string& sim_options, const std::string& game_options) {
    GameRun run;
    run.runtime = home / "VekMultiplayer" / "runtime";
    const fs::path out = home / "sim-output.txt";
    const std::string command = "env XDG_DATA_HOME='" + home.string() + "' '" VEK_BIN_DIR "/vek-sim-game' --mod '" VEK_BIN_DIR
                                "/libVekMultiplayerNative.so' " +
                                sim_options + " -- " + game_options + " > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // system returns a wait status, not an exit code, so it has to be unpacked. An end by signal
    // gives -1 and fails the tests' comparison with 0.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_text(out);
    run.log = main_log(run.runtime / "native-debug.log");
    return run;
}

// Gives lines.size() when nothing matches, so a caller tests for "found" with a less-than against
// the size.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
}

// Counts matching lines, not matches: a line that holds the text twice adds one.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(ModInSimGame, StartsHooksScriptFunctionsAndShutsDown) {
    TempFolder home;
    const GameRun run = run_game(home.path, "--ticks 360", "");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto& log = run.log;
    ASSERT_FALSE(log.empty());

    // Construction, start-up hooks and the runtime start-up, in this order.
    const std::vector<std::string> ordered = {
        "VekNativeMod ctor enter",
        "GUI cursor guard installed: main-image USER32 SetCursor import",
        "client IPC bridge",
        "VekNativeMod ctor leave",
        "GameState subsystem construction capture hook installed",
        "engine tick input pre-hook and animation post-hook installed",
        "multiplayer world policy BeginPlay post hook installed",
        "local spell projectile EndPlay pre-hook installed",
        "native startup: world/menu/animation UObject access assigned to engine GameThread",
        "runtime ready",
        "native gameplay marker: local pawn found; frontend startup scanner disabled",
    };
    // Each search starts one past the previous hit, so the texts must come in the listed order and
    // one line cannot serve for two of them. Other lines may stand in between.
    std::size_t at = 0;
    for (const auto& text : ordered) {
        const std::size_t found = index_of(log, text, at);
        ASSERT_LT(found, log.size()) << "missing or out of order: " << text;
        at = found + 1;
    }
    EXPECT_EQ(count_of(log, "runtime ready"), 1u);
    EXPECT_EQ(count_of(log, "actor tick proxy hook installed"), 0u);
    // With the count below, this says that the destructor ran once and that nothing was logged
    // after it.
    EXPECT_NE(log.back().find("VekNativeMod dtor"), std::string::npos);
    EXPECT_EQ(count_of(log, "VekNativeMod dtor"), 1u);

    // The start-up status is whole, valid JSON.
    const auto status = nlohmann::json::parse(read_text(run.runtime / "native-startup-status.json"));
    EXPECT_TRUE(status.at("tick").is_number_integer());
    EXPECT_EQ(status.at("state").get<int>(), 4);
    EXPECT_TRUE(status.at("mainMapLoadedSeen").get<bool>());

    // Consumable hooks: one attempt a second until the game's functions exist (the first two
    // appear at frame 150, the third at frame 270), then no more attempts. Binding the pawn starts
    // a fresh round at once (the count from 1 again), once.
    const auto sync = text_lines(read_text(run.runtime / "consumable-sync.log"));
    ASSERT_GE(sync.size(), 3u);
    unsigned long long previous_ms = 0;
    int previous_mask = 0;
    bool saw_partial = false;
    unsigned previous_attempts = 0, restarts = 0;
    for (std::size_t i = 0; i < sync.size(); ++i) {
        unsigned long long ms = 0;
        unsigned hooks = 0, attempts = 0;
        int mask = 0, used = 0;
        // %n stores how many characters were read but is not part of sscanf's result, so a full
        // match returns 4 and not 5. Comparing that length with the line's shows that nothing
        // follows the attempts number.
        ASSERT_EQ(std::sscanf(sync[i].c_str(), "tickMs=%llu consumable authority hooks=%u mask=%d attempts=%u%n", &ms,
                              &hooks, &mask, &attempts, &used),
                  4)
            << sync[i];
        EXPECT_EQ(static_cast<std::size_t>(used), sync[i].size()) << sync[i];
        // The first line is no restart: previous_attempts is 0 there, so it must say 1 anyway.
        // Attempts 1, 2, 3, 1, 2 pass with one restart; 1, 2, 4 fails at the 4.
        const bool restart = i > 0 && attempts == 1;
        restarts += restart ? 1 : 0;
        EXPECT_EQ(attempts, restart ? 1u : previous_attempts + 1) << sync[i];
        // A restart comes at once, so only attempts within a round are held to the spacing of a
        // second, less 10 ms of leeway.
        if (i > 0 && !restart) {
            // The line's own time stamp is read a moment after the attempt's clock reading.
            EXPECT_GE(ms - previous_ms, 990u);
        }
        previous_attempts = attempts;
        // previous_mask is kept across a restart, so a new round may not report fewer bits than
        // the one before.
        EXPECT_GE(mask, previous_mask);
        // 3 is binary 011, the first two bits without the third. At least one attempt must have
        // seen this state before the final 7 (binary 111).
        saw_partial |= mask == 3;
        previous_ms = ms;
        previous_mask = mask;
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_LE(restarts, 1u);
    EXPECT_NE(sync.back().find("hooks=5 mask=7"), std::string::npos) << sync.back();
    // Each line of the side log must have its counterpart in the main log.
    EXPECT_EQ(count_of(log, "consumable authority hooks="), sync.size());

    // The door query hook went in once the door class was loaded.
    EXPECT_EQ(count_of(text_lines(read_text(run.runtime / "mechanism-handoff.log")),
                       "scoped door query post-hook installed"),
              1u);
}

// The cases lie on both sides of the limit: 200 ticks are not enough without the switch, and with
// it 180 ticks still install nothing while 185 do.
TEST(ModInSimGame, ActorTickHookOnlyWithTheSwitchAndAfterTick180) {
    struct Case {
        const char* sim;
        const char* game;
        bool installed;
    };
    const Case cases[] = {
        {"--fast --ticks 200", "", false},
        {"--fast --ticks 180", "-qavoActorTickHook=1", false},
        {"--fast --ticks 185", "-qavoActorTickHook=1", true},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no log of an earlier run is counted.
        TempFolder home;
        const GameRun run = run_game(home.path, c.sim, c.game);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(count_of(run.log, "actor tick proxy hook installed"), c.installed ? 1u : 0u) << c.sim << " " << c.game;
        EXPECT_NE(run.log.back().find("VekNativeMod dtor"), std::string::npos);
    }
}

// A devserver of our own, ended by its process id.
class DevServer {
public:
    explicit DevServer(const fs::path& output) : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 must be opened before it is copied to 2. In the other order stderr would
        // follow the test's own stdout and not the file.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string program = VEK_BIN_DIR "/vekmp-devserver";
        std::vector<std::string> args = {program, "--port", "0", "--server-id", "0123456789abcdef01234567"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change or go away before the
        // spawn call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. The -1 tells the
        // destructor that there is no process to end.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DevServer() {
        // The guard matters because kill treats 0 and -1 as groups of processes, the test's own
        // among them. The wait afterwards reaps the server, so it is gone before its folder is
        // removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The game port from the "game listening port=N" line, 0 when it does not come in time.
    int port() const {
        // Up to 200 reads 25 ms apart, about 5 seconds. The file is read from the start each time
        // because the server is still appending to it.
        for (int i = 0; i < 200; ++i) {
            const std::string text = read_text(output_);
            const auto at = text.find("game listening port=");
            // 20 is the length of "game listening port=", and atoi stops at the first character
            // after the digits.
            if (at != std::string::npos) return std::atoi(text.c_str() + at + 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return 0;
    }
    std::string output() const { return read_text(output_); }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

TEST(ModInSimGame, JoinsTheGameServerAndClosesThePeerAtExit) {
    TempFolder home;
    // Started on port 0, the server reports its actual port in its output, and the game's options
    // are built from that.
    DevServer server(home.path / "devserver.txt");
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const GameRun run = run_game(home.path, "--ticks 120",
                                 "-qavoTransport=enet -qavoServer=127.0.0.1 -qavoPort=" + std::to_string(port) +
                                     " -qavoServerId=0123456789abcdef01234567 -qavoPlayerName=Alice");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // If the proof line is missing its index is the log's size, which is not less than any other
    // index, so the check fails.
    EXPECT_LT(index_of(run.log, "device identity proof sent"), index_of(run.log, "VekNativeMod dtor"));

    // The server welcomed the player, and the mod's shut-down closed the peer.
    std::string events;
    // The game has ended by now, but the server may notice the disconnect later, so its output is
    // polled for about 2 seconds. After that the last text read is what gets checked and printed.
    for (int i = 0; i < 100; ++i) {
        events = server.output();
        if (events.find("disconnect player=1") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(events.find("welcome player=1 name=Alice"), std::string::npos) << events;
    EXPECT_NE(events.find("disconnect player=1"), std::string::npos) << events;
}

}  // namespace
