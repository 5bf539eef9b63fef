// The whole chain on loopback: devserver (game and resources), vek-sim-game with the mod, and
// vek_client_runtime started for the game's pid.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocol/resource_event.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;

namespace {


struct Chain {
    TempFolder root;
    fs::path home = root.path / "home";
    fs::path run = root.path / "run";
    std::unique_ptr<DevServer> server;
    std::unique_ptr<Process> game;
    int control_port = 0;
    int http_port = 0;
    std::string revision;

    // More environment for the runtime. It runs without the display: the game here shows no
    // window, and on a display the game counts as in front only when its window has the focus
    // (the display tests in test_client_runtime_gui give it one).
    std::map<std::string, std::string> runtime_env = {{"DISPLAY", ""}};

    explicit Chain(const std::string& resources = "bridge-resources") {
        fs::create_directories(home);
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        server = std::make_unique<DevServer>(
            root.path, std::vector<std::string>{"--port", "0", "--control", "0", "--http-port", "0", "--resources",
                                                VEK_SOURCE_DIR "/tests/fixtures/runtime/" + resources});
        const int game_port = server->port();
        control_port = server->port("control");
        http_port = server->port("http");
        const std::string key = "http catalog revision=";
        wait_for([&] { return server->output().find(key) != std::string::npos; }, 10000);
        const std::string out = server->output();
        if (const auto at = out.find(key); at != std::string::npos) revision = out.substr(at + key.size(), 64);
        std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--seconds", "120", "--"};
        for (const auto& o : enet_options(game_port, "Runner")) args.push_back(o);
        game = std::make_unique<Process>(args, std::map<std::string, std::string>{{"XDG_DATA_HOME", home.string()},
                                                                                  {"XDG_RUNTIME_DIR", run.string()}},
                                         root.path / "game.txt");
    }

    std::unique_ptr<Process> runtime(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {VEK_BIN_DIR "/vek_client_runtime",
                                         "--game-pid",
                                         std::to_string(game->pid()),
                                         "--resource-url",
                                         "http://127.0.0.1:" + std::to_string(http_port),
                                         "--resource-revision",
                                         revision,
                                         "--cache-dir",
                                         (root.path / "cache").string(),
                                         "--log",
                                         log().string(),
                                         "--gameplay-status",
                                         (home / "VekMultiplayer" / "runtime" / "native-startup-status.json").string()};
        for (const auto& e : extra) args.push_back(e);
        std::map<std::string, std::string> env = runtime_env;
        env["XDG_DATA_HOME"] = home.string();
        env["XDG_RUNTIME_DIR"] = run.string();
        return std::make_unique<Process>(args, env, root.path / "runtime.txt");
    }
    fs::path log() const { return root.path / "runtime.log"; }
    std::string log_text() const { return read_text(log()); }
    // Waits for `text` in the runtime's log while the runtime and the game keep going: gives up
    // when neither the runtime's log nor the game's mod log has grown for `quiet_ms` (on a loaded
    // machine the runtime's resource sync and the game's world, which the runtime waits for, take
    // longer, silently), or after four times that in all.
    bool log_has(const std::string& text, int quiet_ms = 30000) const {
        return wait_while_progressing([&] { return log_text().find(text) != std::string::npos; },
                                      [&] { return log_text().size() + main_log(home).size(); }, quiet_ms);
    }
    // The player id the devserver gave the game, 0 until it joined.
    std::string player_id() const {
        const std::string list = control(control_port, "list");
        if (list.size() < 4 || list.rfind("ok ", 0) != 0) return {};
        return list.substr(3, list.find(':') - 3);
    }
};

}  // namespace

TEST(ClientRuntimeE2E, EventsBothWaysAndExitWithTheGame) {
    Chain chain;
    ASSERT_EQ(chain.revision.size(), 64u) << chain.server->output();
    ASSERT_TRUE(chain.game->started());
    auto runtime = chain.runtime();
    ASSERT_TRUE(chain.log_has("Starting client runtime for game pid=" + std::to_string(chain.game->pid())));
    // The world is ready (status file or the mod's signal), the scripts start and speak to the server.
    ASSERT_TRUE(chain.log_has("client resources started")) << chain.log_text();
    ASSERT_TRUE(chain.log_has("bridge-test started"));
    ASSERT_TRUE(chain.server->saw("resource-event player=", 30000));
    ASSERT_TRUE(chain.server->saw("resource=bridge-test event=bridgeTest:hello", 30000)) << chain.server->output();

    // A server event reaches the Lua handler through mod, pipe and runtime; its answer comes back.
    std::string id;
    ASSERT_TRUE(wait_for([&] { return !(id = chain.player_id()).empty(); }, 20000));
    const std::string body = PipeTest::server_event_body("bridge-test", "bridgeTest:ping", {std::string("hi-from-server")}, 5);
    EXPECT_EQ(control(chain.control_port, "message " + id + " 18 " + body).rfind("ok", 0), 0u);
    ASSERT_TRUE(chain.log_has("ping received hi-from-server")) << chain.log_text();
    ASSERT_TRUE(chain.server->saw("resource=bridge-test event=bridgeTest:pong", 20000));

    // A server's teleport is queued by the mod and then reaches the client scripts too; one with a
    // seventh argument, or with a player's id in the origin word, is refused.
    const auto teleport = [&](std::int64_t command, bool extra_argument, const std::string& origin,
                              std::uint32_t sequence) {
        VekMP::ScriptValueList arguments = {std::string("set_position"), command, 100.0, 200.0, 300.0, 0.0};
        if (extra_argument) arguments.push_back(1.0);
        std::string body = PipeTest::server_event_body("bridge-test", "vek:playerControl:v1", arguments, sequence);
        body.replace(0, 8, origin);
        return control(chain.control_port, "message " + id + " 18 " + body).rfind("ok", 0) == 0;
    };
    const auto mod_log_count = [&](const std::string& line) { return count_of(main_log(chain.home), line); };
    ASSERT_TRUE(teleport(9, false, "00000000", 6));
    ASSERT_TRUE(chain.log_has("[bridge-test] player control set_position 9")) << chain.log_text();
    ASSERT_TRUE(wait_for([&] { return mod_log_count("server Lua teleport applied and acknowledgement sent") == 1; },
                         20000));
    ASSERT_TRUE(teleport(10, true, "00000000", 7));
    ASSERT_TRUE(teleport(11, false, "02000000", 8));
    EXPECT_TRUE(wait_for([&] { return mod_log_count("server Lua player position rejected: invalid coordinates") == 1; },
                         20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(mod_log_count("server Lua teleport queued for verified application"), 1u);
    EXPECT_EQ(mod_log_count("server Lua player position rejected: acknowledgement pending"), 0u);

    // The script's key and mouse capture reach the mod, which grants the capture.
    EXPECT_TRUE(chain.log_has("[bridge-test] mouse capture asked true"));
    EXPECT_TRUE(chain.log_has("[bridge-test] mouse active active", 20000)) << chain.log_text();
    EXPECT_TRUE(wait_for([&] { return count_of(main_log(chain.home), "client runtime registered native bound key") == 1; },
                         10000));
    // The world-object question goes to the mod and its answer comes back to the script (an
    // unanswered request's time-out is covered by the host's tests).
    EXPECT_TRUE(chain.log_has("[bridge-test] world request 1"));
    EXPECT_TRUE(chain.log_has("[bridge-test] world result 1 ", 20000)) << chain.log_text();
    // Answered by the mod, not by the runtime's time-out (the mouse capture may still be suspended
    // for a moment on a slow machine when the mod's answers come later than 750 ms).
    EXPECT_FALSE(chain.log_has("world result 1 false native-timeout", 100)) << chain.log_text();

    // The runtime ends with the game, and stops its resources first.
    chain.game->kill(SIGTERM);
    EXPECT_EQ(runtime->wait(30000), 0) << runtime->output();
    EXPECT_TRUE(chain.log_has("Game exited; client runtime stopped", 1000));
    EXPECT_TRUE(chain.log_has("[bridge-test] bridge-test stopping", 1000)) << chain.log_text();
    const std::string text = chain.log_text();
    EXPECT_LT(text.find("[bridge-test] bridge-test stopping"), text.find("Game exited; client runtime stopped")) << text;
}

TEST(ClientRuntimeE2E, EmptyPathOptionsMeanTheirDefaults) {
    // A launcher may pass the path options with empty values: the cache and the log go to their
    // default places and, with no status file, the world is ready at once.
    Chain chain;
    ASSERT_EQ(chain.revision.size(), 64u) << chain.server->output();
    ASSERT_TRUE(chain.game->started());
    Process runtime({VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(chain.game->pid()),
                     "--resource-url", "http://127.0.0.1:" + std::to_string(chain.http_port), "--resource-revision",
                     chain.revision, "--cache-dir", "", "--log", "", "--gameplay-status", ""},
                    {{"XDG_DATA_HOME", chain.home.string()}, {"XDG_RUNTIME_DIR", chain.run.string()}, {"DISPLAY", ""}},
                    chain.root.path / "runtime.txt");
    const fs::path log = chain.home / "VekMultiplayer" / "client-runtime.log";
    const auto log_has = [&](const std::string& text) {
        return wait_while_progressing([&] { return read_text(log).find(text) != std::string::npos; },
                                      [&] { return read_text(log).size() + runtime.output().size(); }, 30000);
    };
    ASSERT_TRUE(log_has("Starting client runtime for game pid=")) << runtime.output();
    // Started by the empty status path, not by the mod's ready signal over the pipe.
    ASSERT_TRUE(log_has("Gameplay world ready; client resources started")) << read_text(log);
    EXPECT_TRUE(log_has("bridge-test started")) << read_text(log);
    EXPECT_TRUE(fs::is_directory(chain.home / "VekMultiplayer" / "resource-cache"));
    chain.game->kill(SIGTERM);
    EXPECT_EQ(runtime.wait(30000), 0) << runtime.output();
}

// The runtime asks the mod for the listener's pose only while a positional sound exists: the mod
// hears the request when a script plays one and the release when it is stopped.
TEST(ClientRuntimeE2E, ListenerPoseIsAskedForWhileAPositionalSoundPlays) {
    Chain chain("sound-resources");
    chain.runtime_env["SDL_AUDIODRIVER"] = "dummy";  // sounds play without a sound card
    ASSERT_EQ(chain.revision.size(), 64u) << chain.server->output();
    ASSERT_TRUE(chain.game->started());
    auto runtime = chain.runtime();
    // SDL's device-less driver plays it (silently), as the script guide says.
    ASSERT_TRUE(chain.log_has("[sound-test] positional sound true playing true")) << chain.log_text();
    const auto mod_has = [&](const std::string& line) {
        return wait_for([&] { return count_of(main_log(chain.home), line) == 1; }, 20000);
    };
    ASSERT_TRUE(mod_has("client runtime requested audio listener tracking")) << chain.log_text();
    EXPECT_TRUE(chain.log_has("Native audio listener tracking enabled"));
    EXPECT_EQ(count_of(main_log(chain.home), "client runtime released audio listener tracking"), 0u);

    std::string id;
    ASSERT_TRUE(wait_for([&] { return !(id = chain.player_id()).empty(); }, 20000));
    const std::string body = PipeTest::server_event_body("sound-test", "soundTest:stop", {}, 1);
    EXPECT_EQ(control(chain.control_port, "message " + id + " 18 " + body).rfind("ok", 0), 0u);
    ASSERT_TRUE(chain.log_has("[sound-test] stopped true")) << chain.log_text();
    EXPECT_TRUE(mod_has("client runtime released audio listener tracking"));
    EXPECT_TRUE(chain.log_has("Native audio listener tracking disabled"));
    chain.game->kill(SIGTERM);
    EXPECT_EQ(runtime->wait(30000), 0) << runtime->output();
}

TEST(ClientRuntimeE2E, WhatRetryingCannotMendEndsTheRuntimeAtOnce) {
    Chain chain;  // a running game whose pid the good arguments name
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::string bin = VEK_BIN_DIR "/vek_client_runtime";
    const std::string pid = std::to_string(chain.game->pid());
    const std::string url = "http://127.0.0.1:" + std::to_string(chain.http_port);
    const fs::path file = chain.root.path / "a-file";
    write_text(file, "not a folder");
    const std::vector<Case> cases = {
        {{bin, "--game-pid", "abc", "--resource-revision", chain.revision},
         "Vek client runtime: invalid value for --game-pid: abc (invalid stoull argument)"},
        {{bin, "--game-pid", pid, "--resource-revision", "not-a-revision"},
         "Vek client runtime: invalid value for --resource-revision: not-a-revision"},
        {{bin, "--game-pid", pid, "--resource-revision", std::string(64, 'e'), "--resource-url", url},
         "Vek client runtime: Resource catalog does not match the authenticated server listing"},
        {{bin, "--game-pid", pid, "--resource-revision", chain.revision, "--resource-url", url, "--cache-dir",
          file.string()},
         "Vek client runtime: Resource cache path is not a folder: " + file.string()},
    };
    int n = 0;
    for (const auto& c : cases) {
        Process process(c.args, {{"XDG_DATA_HOME", chain.home.string()}}, chain.root.path / ("bad" + std::to_string(n++)));
        // Well before the 60 seconds the server gets to become ready.
        EXPECT_EQ(process.wait(30000), 1) << process.output();
        // The overlay on a display may say first which process it could not open.
        EXPECT_NE(process.output().find(c.text), std::string::npos) << process.output();
    }
    // A game already gone is not refused up front: the start-up runs, and the overlay, which opens
    // the game's process, cannot initialise.
    const fs::path log = chain.root.path / "gone.log";
    Process gone({bin, "--game-pid", "999999999", "--resource-revision", chain.revision, "--resource-url", url,
                  "--log", log.string()},
                 {{"XDG_DATA_HOME", chain.home.string()}}, chain.root.path / "gone");
    EXPECT_EQ(gone.wait(30000), 1) << gone.output();
    EXPECT_NE(gone.output().find("Vek client runtime: RmlUi overlay initialization failed"), std::string::npos)
        << gone.output();
    EXPECT_NE(read_text(log).find("Starting client runtime for game pid=999999999"), std::string::npos);
}
