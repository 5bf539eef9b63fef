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
double monotonic_ms();

void pause_ms(int ms);

// A montage's id: FNV-1a over its lower-cased path, UTF-16 low byte first; 0 becomes 1.
std::uint32_t path_id(const std::string& path);

// A sim script that dumps the world into folder/<frame>.json at every step-th frame from first to
// last. Frames only say when a dump is taken; the dump file's modification time says when it was.
std::string dump_script(const fs::path& folder, int first, int last, int step);

// Script steps that hold a game before `frame` until the file `go` exists, after a world dump to
// `ready` (which tells the test that the game has got there). Two games held for one file go on
// together, whatever each one's start and frame rate.
std::string hold_before(int frame, const fs::path& ready, const fs::path& go);

// A devserver ("--port 0 --control 0" and the options given) in a temp folder, and the players
// that join it, each with its data folder root/<name>. With a join password the devserver asks for
// it and each player is started with its protected secret.
class TwoPlayers {
public:
    explicit TwoPlayers(std::vector<std::string> server_options = {}, const std::string& join_password = {});

    TempFolder root;
    DevServer server;
    const int port;
    const int control_port;

    // Both ports found.
    ::testing::AssertionResult ready() const;

    fs::path home(const std::string& name) const { return root.path / name; }

    // root/dumps-<name>, made.
    fs::path dumps(const std::string& name) const;

    // vek-sim-game with the mod as player `name` (its ENet options, then game_options).
    std::unique_ptr<Process> start(const std::string& name, const std::vector<std::string>& sim_options,
                                   const std::vector<std::string>& game_options = {}) const;

    // The devserver welcomed `name` as player `id` (within 30 s).
    ::testing::AssertionResult welcomed(int id, const std::string& name, int timeout_ms = 30000) const;

    // The game of `name` knows player `id` by its name (its main log).
    ::testing::AssertionResult knows(const std::string& name, int id, int timeout_ms = 30000) const;

    // One command on the devserver's control port; its reply.
    std::string control(const std::string& line) const { return VekE2E::control(control_port, line); }

private:
    static std::vector<std::string> server_arguments(std::vector<std::string> options, const fs::path& root,
                                                     const std::string& join_password);

    std::string join_password_;
};

// Ends the players (SIGTERM, each waited for) and checks their output for sanitizer reports.
::testing::AssertionResult stop_clean(std::initializer_list<Process*> players);

}  // namespace VekE2E
