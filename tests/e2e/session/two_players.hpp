#pragma once
// The set-up most end-to-end tests share: a devserver on free loopback ports (its control port
// too), players in vek-sim-game joining it one after the other, their dump scripts, and their end
// with a sanitizer check. Times are wall-clock durations on the monotonic clock, never sim frames.

#include <time.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace VekE2E {

// Milliseconds on the monotonic clock.
inline double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A montage's id: FNV-1a over its lower-cased path, UTF-16 low byte first; 0 becomes 1.
inline std::uint32_t path_id(const std::string& path) {
    std::uint32_t h = 2166136261u;
    for (char c : path) {
        const unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        for (unsigned char byte : {lower, static_cast<unsigned char>(0)}) {
            h ^= byte;
            h *= 16777619u;
        }
    }
    return h == 0 ? 1 : h;
}

// A sim script that dumps the world into folder/<frame>.json at every step-th frame from first to
// last. Frames only say when a dump is taken; the dump file's modification time says when it was.
inline std::string dump_script(const fs::path& folder, int first, int last, int step) {
    std::string script;
    for (int frame = first; frame <= last; frame += step)
        script += std::to_string(frame) + " dump " + (folder / (std::to_string(frame) + ".json")).string() + ";";
    return script;
}

// A devserver ("--port 0 --control 0" and the options given) in a temp folder, and the players
// that join it, each with its data folder root/<name>. With a join password the devserver asks for
// it and each player is started with its protected secret.
class TwoPlayers {
public:
    explicit TwoPlayers(std::vector<std::string> server_options = {}, const std::string& join_password = {})
        : server(root.path, server_arguments(std::move(server_options), root.path, join_password)),
          port(server.port()),
          control_port(server.port("control")),
          join_password_(join_password) {}

    TempFolder root;
    DevServer server;
    const int port;
    const int control_port;

    // Both ports found.
    ::testing::AssertionResult ready() const {
        if (port > 0 && control_port > 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "devserver ports game=" << port << " control=" << control_port << "\n"
                                             << server.output();
    }

    fs::path home(const std::string& name) const { return root.path / name; }

    // root/dumps-<name>, made.
    fs::path dumps(const std::string& name) const {
        const fs::path folder = root.path / ("dumps-" + name);
        fs::create_directories(folder);
        return folder;
    }

    // vek-sim-game with the mod as player `name` (its ENet options, then game_options).
    std::unique_ptr<Process> start(const std::string& name, const std::vector<std::string>& sim_options,
                                   const std::vector<std::string>& game_options = {}) const {
        std::vector<std::string> options = enet_options(port, name);
        options.insert(options.end(), game_options.begin(), game_options.end());
        const std::string secret = join_password_.empty() ? std::string() : protect_password(home(name), join_password_);
        return start_player(home(name), sim_options, options, secret);
    }

    // The devserver welcomed `name` as player `id` (within 30 s).
    ::testing::AssertionResult welcomed(int id, const std::string& name, int timeout_ms = 30000) const {
        if (server.saw("welcome player=" + std::to_string(id) + " name=" + name, timeout_ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " not welcomed as player " << id << "\n"
                                             << server.output() << "\n" << read_text(home(name) / "sim-output.txt");
    }

    // The game of `name` knows player `id` by its name (its main log).
    ::testing::AssertionResult knows(const std::string& name, int id, int timeout_ms = 30000) const {
        const std::string line = "remote player name player=" + std::to_string(id);
        if (wait_for([&] { return count_of(main_log(home(name)), line) > 0; }, timeout_ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << "'s game never named player " << id << "\n" << server.output();
    }

    // One command on the devserver's control port; its reply.
    std::string control(const std::string& line) const { return VekE2E::control(control_port, line); }

private:
    static std::vector<std::string> server_arguments(std::vector<std::string> options, const fs::path& root,
                                                     const std::string& join_password) {
        options.insert(options.begin(), {"--port", "0", "--control", "0"});
        if (!join_password.empty()) {
            write_text(root / "password.txt", join_password + "\n");
            options.push_back("--password-file");
            options.push_back((root / "password.txt").string());
        }
        return options;
    }

    std::string join_password_;
};

// Ends the players (SIGTERM, each waited for) and checks their output for sanitizer reports.
inline ::testing::AssertionResult stop_clean(std::initializer_list<Process*> players) {
    for (Process* p : players) p->kill(SIGTERM);
    for (Process* p : players) {
        const std::string out = p->output();
        if (!sanitizer_clean(out)) return ::testing::AssertionFailure() << "sanitizer report:\n" << out;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace VekE2E
