// Memory of a long session: vekmp-devserver and two vek-sim-game players with the mod library,
// walking squares of their own in view of each other, for 10 minutes (run by hand from the release
// build; not part of the test run). Each player's resident memory is sampled every 10 s.
// Goal: after the first minute, memory flat within 1 MB (the last sample against the one at 60 s).
//   bench_session_memory [--minutes N] [-- GAME-OPTIONS...]   (e.g. -- -qavoMagicReplication=0)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts a server and two scripted game clients as child processes, samples the clients' resident
// memory and turns the growth into an exit status. `spawn` sends each child's output to a file in
// a temporary folder, and `main` reads the server's port from there before it can build the
// players' command lines. `walk_script` supplies the movement and `resident_mb` the samples. The
// sample at 60 s and the last one decide the result; those between are just printed. Exit status
// is 0 for goal met, 1 for goal missed or a failed start, 2 for wrong arguments.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts argv[0] with the current environment plus `extra_env` and returns its pid, or -1 if
// posix_spawn fails. Standard output and standard error both end up in `out`, which is emptied
// first.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& e : extra_env) env_text.push_back(e);
    // The pointer arrays borrow the text of `argv` and `env_text`, so they are filled only once
    // `env_text` is complete: another push_back could move its strings and leave the pointers
    // dangling. Both arrays must end in a null pointer.
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come after the open of descriptor 1, since the actions run in the order added and this
    // one copies whatever 1 refers to by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the VmRSS line, which the kernel gives in kB: 204800 kB returns 200.0. A process that has
// exited has no such line even before it is waited for, so it returns -1, which the final check
// counts as a miss.
double resident_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

// Moves along a square at `speed` cm/s, a side every 2.5 s, for the whole run.
std::string walk_script(int speed, int seconds) {
    const char* moves[] = {"%d 0 0", "0 %d 0", "-%d 0 0", "0 -%d 0"};
    std::string script;
    int i = 0;
    // At 60 frames a second the walk starts after 2 s and turns every 150 frames. Speed 150 gives
    // "120 move 150 0 0;270 move 0 150 0;420 move -150 0 0;570 move 0 -150 0;", four sides of 375
    // cm that end where they began, so the player stays in the same area however long the run is.
    for (int frame = 120; frame < seconds * 60; frame += 150, ++i) {
        char move[64];
        std::snprintf(move, sizeof move, moves[i % 4], speed);
        script += std::to_string(frame) + " move " + move + ";";
    }
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    std::vector<std::string> game_options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // At least two minutes, so that samples exist after the one at 60 s; text that is no
        // number counts as 0 and becomes 2 as well. Without a value, `--minutes` falls through to
        // the usage message.
        if (a == "--minutes" && i + 1 < argc) minutes = std::max(2, std::atoi(argv[++i]));
        else if (a == "--") {
            for (++i; i < argc; ++i) game_options.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr, "usage: bench_session_memory [--minutes N] [-- GAME-OPTIONS...]\n");
            return 2;
        }
    }
    const fs::path bin = VEK_BIN_DIR;
    char folder[] = "/tmp/vek-session-memory.XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const fs::path work = folder;
    const pid_t server = spawn({(bin / "vekmp-devserver").string(), "--port", "0", "--server-id", "000000000000000000000000"},
                               work / "devserver.txt", {});
    std::string port;
    // The server picks its own port (`--port 0`), so its output is read again every 100 ms until
    // the port appears, for about 10 s at most.
    for (int n = 0; n < 100 && port.empty(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::smatch m;
        const std::string text = read_all(work / "devserver.txt");
        if (std::regex_search(text, m, std::regex("game listening port=([0-9]+)"))) port = m[1];
    }
    if (port.empty()) {
        std::fprintf(stderr, "bench_session_memory: the devserver did not start\n");
        return 1;
    }
    const int seconds = minutes * 60;
    std::vector<pid_t> players;
    int speed = 150;
    for (const std::string name : {"Alice", "Bob"}) {
        const fs::path home = work / name;
        fs::create_directories(home / "run");
        // The XDG base directory specification wants the runtime directory open to its owner alone
        // (0700).
        fs::permissions(home / "run", fs::perms::owner_all);
        // The game and its script run 30 s longer than the sampling, so that both players are
        // still walking when the last sample is taken.
        std::vector<std::string> args = {(bin / "vek-sim-game").string(), "--mod", (bin / "libVekMultiplayerNative.so").string(),
                                         "--seconds", std::to_string(seconds + 30), "--script-text", walk_script(speed, seconds + 30),
                                         "--", "-qavoTransport=enet", "-qavoServer=127.0.0.1", "-qavoPort=" + port,
                                         "-qavoServerId=000000000000000000000000", "-qavoPlayerName=" + name};
        args.insert(args.end(), game_options.begin(), game_options.end());
        players.push_back(spawn(args, home / "sim-output.txt", {"XDG_DATA_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string()}));
        speed += 50;
    }
    std::printf("two players walking for %d minutes; resident memory (MB) every 10 s\n", minutes);
    double at_minute[2] = {0, 0}, last[2] = {0, 0};
    for (int t = 10; t <= seconds; t += 10) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        for (int p = 0; p < 2; ++p) last[p] = resident_mb(players[static_cast<std::size_t>(p)]);
        // Taken on the sixth pass; start-up and loading before it do not count as growth.
        if (t == 60) at_minute[0] = last[0], at_minute[1] = last[1];
        std::printf("t=%4ds  Alice %.1f  Bob %.1f\n", t, last[0], last[1]);
        std::fflush(stdout);
    }
    // Every process is told to stop before the first wait, so they shut down side by side.
    for (pid_t pid : players) kill(pid, SIGTERM);
    kill(server, SIGTERM);
    for (pid_t pid : players) waitpid(pid, nullptr, 0);
    waitpid(server, nullptr, 0);
    bool flat = true;
    for (int p = 0; p < 2; ++p) {
        const double grew = last[p] - at_minute[p];
        // Shrinking passes, and a missing sample (0 or -1) fails. From 210.4 MB to 211.2 MB is
        // +0.80 and passes; to 212.0 MB is +1.60 and fails. One player over the limit is enough to
        // miss the goal.
        flat = flat && at_minute[p] > 0 && last[p] > 0 && grew <= 1.0;
        std::printf("%s: %.1f MB at 1 min, %.1f MB at %d min, %+.2f MB (goal: flat within 1 MB after the first minute)\n",
                    p == 0 ? "Alice" : "Bob", at_minute[p], last[p], minutes, grew);
    }
    std::printf("%s\n", flat ? "goal met" : "goal missed");
    fs::remove_all(work);
    return flat ? 0 : 1;
}
