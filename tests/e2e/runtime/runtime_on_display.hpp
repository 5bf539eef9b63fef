// The client runtime on the X display beside the devserver (game and resources) and vek-sim-game
// with its window: the fixture of the runtime's display tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/window/x11.hpp"
#include "protocol/resource_event.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

namespace VekE2E {

using VekMP::Platform::X11WindowSystem;

// The devserver with a resources folder, the sim game with its window and the runtime beside it.
class ClientRuntimeOnDisplay : public ::testing::Test {
protected:
    std::unique_ptr<X11WindowSystem> screen;
    TempFolder root;
    fs::path home = root.path / "home";
    fs::path log = root.path / "runtime.log";
    std::unique_ptr<DevServer> server;
    std::unique_ptr<Process> game, runtime;
    VekMP::Platform::WindowHandle game_window = 0;
    int control_port = 0;
    std::map<std::string, std::string> runtime_env;  // more environment for the runtime only

    void SetUp() override {
        screen = X11WindowSystem::open();
        if (!screen) GTEST_SKIP() << "no X display";
    }
    // `resources`: a folder under tests/fixtures/runtime, or an absolute path. With `window_after`
    // the game shows its window only after that many seconds.
    void start(const std::string& resources, int window_after = 0) {
        const fs::path run = root.path / "run";
        fs::create_directories(home);
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        server = std::make_unique<DevServer>(
            root.path, std::vector<std::string>{"--port", "0", "--control", "0", "--http-port", "0", "--resources",
                                                resources.front() == '/'
                                                    ? resources
                                                    : VEK_SOURCE_DIR "/tests/fixtures/runtime/" + resources});
        const std::string key = "http catalog revision=";
        ASSERT_TRUE(server->saw(key, 10000)) << server->output();
        const std::string out = server->output();
        const std::string revision = out.substr(out.find(key) + key.size(), 64);
        control_port = server->port("control");
        const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.string()},
                                                        {"XDG_RUNTIME_DIR", run.string()}};
        std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--seconds", "120"};
        if (window_after > 0) {
            args.insert(args.end(), {"--window-after", std::to_string(window_after)});
        } else {
            args.push_back("--window");
        }
        args.push_back("--");
        for (const auto& o : enet_options(server->port(), "Runner")) args.push_back(o);
        game = std::make_unique<Process>(args, env, root.path / "game.txt");
        if (window_after == 0) {
            ASSERT_NO_FATAL_FAILURE(wait_for_game_window());
        }
        runtime = std::make_unique<Process>(
            std::vector<std::string>{VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(game->pid()),
                                     "--resource-url", "http://127.0.0.1:" + std::to_string(server->port("http")),
                                     "--resource-revision", revision, "--cache-dir", (root.path / "cache").string(),
                                     "--log", log.string(), "--gameplay-status",
                                     (home / "VekMultiplayer" / "runtime" / "native-startup-status.json").string()},
            with_runtime_env(env), root.path / "runtime.txt");
        ASSERT_TRUE(started_log_has("Overlay window on the X display")) << read_text(log);
        ASSERT_TRUE(started_log_has("client resources started")) << read_text(log);  // the chat hotkey is on
        if (game_window != 0) screen->set_foreground(game_window);
    }
    std::map<std::string, std::string> with_runtime_env(std::map<std::string, std::string> env) const {
        for (const auto& [key, value] : runtime_env) env[key] = value;
        return env;
    }
    void wait_for_game_window() {
        ASSERT_TRUE(wait_for([&] {
            game_window = VekMP::Platform::main_window_of_process(screen->top_level_windows(), std::uint32_t(game->pid()));
            return game_window != 0;
        }, 20000)) << game->output();
    }
    bool runtime_in_front() const {
        const auto front = screen->foreground_window();
        return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
    }
    // Whether the screen shows the input fixture's green square over the game window's corner.
    bool green_square_shown() const {
        int gx = 0, gy = 0, gw = 0, gh = 0;
        if (!screen->window_rect(game_window, gx, gy, gw, gh)) return false;
        const std::uint32_t pixel = screen->screenshot(gx + 40, gy + 40, 1, 1)[0];
        return ((pixel >> 16) & 255) < 40 && ((pixel >> 8) & 255) > 220 && (pixel & 255) < 40;
    }
    // The runtime ends with the game.
    void stop() {
        game->kill(SIGTERM);
        EXPECT_EQ(runtime->wait(30000), 0) << runtime->output();
    }
    bool log_has(const std::string& text, int timeout_ms = 30000) const {
        return wait_for([&] { return read_text(log).find(text) != std::string::npos; }, timeout_ms);
    }
    // Waits for `text` in the runtime's log while the runtime and the game keep going: gives up when
    // for 30 s neither the runtime's log nor its output nor the game's mod log has grown and the
    // runtime has used no processor time, or after two minutes. The runtime's start on a loaded
    // machine: its resource sync, its renderer and the game's world, which it waits for before its
    // scripts start, take longer, silently.
    bool started_log_has(const std::string& text) const {
        return wait_while_progressing([&] { return read_text(log).find(text) != std::string::npos; },
                                      [&] {
                                          return read_text(log).size() + read_text(root.path / "runtime.txt").size() +
                                                 main_log(home).size() + cpu_ticks(runtime->pid());
                                      },
                                      30000);
    }
    std::size_t server_count(const std::string& resource, const std::string& event) const {
        return count_of(server->output(), "resource=" + resource + " event=" + event + " ");
    }
    // Sends the game's player a server event through the devserver.
    void send_server_event(const std::string& resource, const std::string& event) {
        std::string id;
        ASSERT_TRUE(wait_for([&] {
            const std::string list = control(control_port, "list");
            if (list.rfind("ok ", 0) != 0 || list.size() < 4) return false;
            id = list.substr(3, list.find(':') - 3);
            return true;
        }, 20000));
        EXPECT_EQ(control(control_port, "message " + id + " 18 " + PipeTest::server_event_body(resource, event, {}, ++sequence_))
                      .rfind("ok", 0),
                  0u);
    }

private:
    std::uint32_t sequence_ = 0;
};

}  // namespace VekE2E
