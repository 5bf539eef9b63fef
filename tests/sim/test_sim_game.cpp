// vek-sim-game end to end with the recording test mod: hook order, ticks, command line, driver.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the generated name over the six X's, so the template must be a modifiable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vek-sim-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw on a file system error, which matters in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// The command goes through the shell, so callers quote any argument that holds blanks or
// semicolons. Both output streams end up in the given file; -1 stands for an end other than a
// normal exit.
int run(const std::string& arguments, const std::filesystem::path& output) {
    std::string command = std::string(VEK_BIN_DIR) + "/vek-sim-game " + arguments + " > " + output.string() + " 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that is missing gives an empty list, so the comparison in the caller fails instead of the
// read.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SimGameRun : public ::testing::TestWithParam<const char*> {};

// Compares the whole log, so an extra, missing or reordered callback fails. Moving at 120 units a
// second over frames of 1/60 s gives 2 units a frame: x is 200 hundredths after tick 1 and 400
// after tick 2, and the stop at frame 3 holds it at 400.
TEST_P(SimGameRun, RunsTicksInHookOrderAndExitsCleanly) {
    TempDir dir;
    auto log = dir.path / "hooks.log";
    // What follows the lone "--" is meant for the game's own command line, where the mod looks for
    // its log option.
    std::string args = std::string("--mod ") + VEK_TEST_MOD + " --ticks 3 --fast --engine-version " + GetParam() +
                       " --script-text \"0 move 120 0 0; 3 stop\" -- -qavoPort=7777 -vekTestLog=" + log.string();
    ASSERT_EQ(run(args, dir.path / "out.txt"), 0) << lines_of(dir.path / "out.txt").size();
    auto lines = lines_of(log);
    // Version 4.27 stores vectors as floats and 5.1 as doubles, which shows in the size the mod
    // reports.
    const bool wide = std::string(GetParam()) != "4.27";
    const std::string size = wide ? " size=24" : " size=12";
    std::vector<std::string> expected = {
        "start_mod",
        "install_startup_hooks",
        "begin_play ThalozPlayerController_0",
        "begin_play PlayerCameraManager_0",
        "begin_play ThalozPlayerCharacter_0",
        "tick_pre 1",
        "actor_tick ThalozPlayerController_0",
        "actor_tick PlayerCameraManager_0",
        "actor_tick ThalozPlayerCharacter_0",
        "tick_post 1 x=200" + size,
        "update",
        "tick_pre 2",
        "actor_tick ThalozPlayerController_0",
        "actor_tick PlayerCameraManager_0",
        "actor_tick ThalozPlayerCharacter_0",
        "tick_post 2 x=400" + size,
        "update",
        "tick_pre 3",
        "actor_tick ThalozPlayerController_0",
        "actor_tick PlayerCameraManager_0",
        "actor_tick ThalozPlayerCharacter_0",
        "tick_post 3 x=400" + size,
        "update",
        "uninstall_mod",
    };
    EXPECT_EQ(lines, expected);
    auto out = lines_of(dir.path / "out.txt");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "vek-sim-game: 3 ticks");
}

INSTANTIATE_TEST_SUITE_P(EngineVersions, SimGameRun, ::testing::Values("4.27", "5.1"));

// Exit code 2 means that the options were refused, 1 that a valid command line failed later, on
// the mod or on the script.
TEST(SimGameCommandLine, RefusesBadOptionsAndMissingMods) {
    TempDir dir;
    EXPECT_EQ(run("--ticks 1 --seconds 1", dir.path / "a.txt"), 2);
    EXPECT_EQ(run("--bogus", dir.path / "b.txt"), 2);
    // Counts that cannot be run are refused before anything loads.
    const std::string missing = " --mod " + (dir.path / "missing.so").string();
    // The mod named here does not exist, which alone would give 1. Getting 2 shows that the count
    // was checked first.
    for (const char* bad : {"--ticks -1", "--ticks 1x", "--seconds -1", "--seconds nan", "--seconds inf"}) {
        EXPECT_EQ(run(bad + missing, dir.path / "e.txt"), 2) << bad;
    }
    EXPECT_EQ(run("--fast --ticks 1 --mod " + (dir.path / "missing.so").string(), dir.path / "c.txt"), 1);
    // The mod is the real one, so the script, with "x" where the frame number belongs, is what
    // fails.
    EXPECT_EQ(run(std::string("--fast --ticks 1 --mod ") + VEK_TEST_MOD + " --script-text \"x move\"", dir.path / "d.txt"), 1);
}

}  // namespace

namespace {

// The world dump: a driver "dump FILE" mid-run and --dump-world at the end, each a JSON array
// with one object per live actor.
TEST(SimGameDump, DriverAndEndOfRunWriteTheLiveActors) {
    TempDir dir;
    const auto mid = dir.path / "mid.json";
    const auto end = dir.path / "end.json";
    // The teleport at frame 1 comes before both dumps and nothing moves the pawn afterwards, so
    // the dump at frame 5 and the one after the run must show the same location.
    std::string args = std::string("--mod ") + VEK_TEST_MOD + " --ticks 30 --fast --dump-world " + end.string() +
                       " --script-text \"1 teleport 500 -250 90; 5 dump " + mid.string() + "\" -- -vekTestLog=" +
                       (dir.path / "hooks.log").string();
    ASSERT_EQ(run(args, dir.path / "out.txt"), 0);
    for (const auto& file : {mid, end}) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.front(), '[') << file;
        const auto pawn = text.find("\"class\":\"/Script/Vek.ThalozPlayerCharacter\",\"name\":\"ThalozPlayerCharacter_0\"");
        ASSERT_NE(pawn, std::string::npos) << text;
        // The search starts at the pawn's entry, so an actor listed before it cannot satisfy the
        // check.
        EXPECT_NE(text.find("\"location\":[500,-250,90]", pawn), std::string::npos) << text;
        EXPECT_NE(text.find("\"hidden\":false", pawn), std::string::npos);
        EXPECT_NE(text.find("\"mesh\":{\"name\":\"CharacterMesh0\"", pawn), std::string::npos);
        EXPECT_NE(text.find("\"name\":\"ThalozPlayerController_0\""), std::string::npos);
    }
}

// A game stopped for a while (a loaded machine) does not race through the frames it missed when it
// goes on: its frames keep their pace, so game time does not outrun real time. Dumps every 30
// frames (half a second) are written at least a few tenths of a second apart after the stall.
TEST(SimGamePace, AStalledGameDoesNotRaceThroughTheFramesItMissed) {
    TempDir dir;
    std::string script = "10 dump " + (dir.path / "start.json").string();
    // Adds dumps at frames 40, 70, 100, 130 and 160, all within the 170 ticks of the run.
    for (int frame = 40; frame <= 160; frame += 30) script += "; " + std::to_string(frame) + " dump " + (dir.path / (std::to_string(frame) + ".json")).string();
    // With exec the game replaces the shell and keeps the process id that fork returned, so the
    // signals and waitpid below act on the game. There is no --fast, since the pace is what is
    // measured.
    const std::string command = std::string("exec ") + VEK_BIN_DIR + "/vek-sim-game --mod " + VEK_TEST_MOD +
                                " --ticks 170 --script-text \"" + script + "\" -- -vekTestLog=" + (dir.path / "hooks.log").string() +
                                " > " + (dir.path / "out.txt").string() + " 2>&1";
    const pid_t game = fork();
    ASSERT_GE(game, 0);
    if (game == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stream buffers that the
        // child copied from the test process.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The dump of frame 10 shows that the game is past loading and running frames before it is
    // stopped.
    while (!std::filesystem::exists(dir.path / "start.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(dir.path / "start.json"));
    kill(game, SIGSTOP);
    // Two seconds are 120 frames at 60 a second, as many as lie between the dumps of frames 40 and
    // 160, so a game that caught up would write them in a burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    kill(game, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(game, &status, 0), game);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Takes the file's modification time, with its nanoseconds, as the moment the frame's dump was
    // written.
    const auto written = [&](int frame) {
        struct stat st {};
        EXPECT_EQ(stat((dir.path / (std::to_string(frame) + ".json")).c_str(), &st), 0) << frame;
        return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    };
    // Begins with the gap from 40 to 70; the gap before frame 40 contains the stall and would
    // prove nothing. Thirty frames take 0.5 s at full pace, and the limit of 0.3 s leaves room for
    // uneven timing.
    for (int frame = 70; frame <= 160; frame += 30)
        EXPECT_GT(written(frame) - written(frame - 30), 0.3) << "frames " << frame - 30 << " to " << frame;
}

}  // namespace
