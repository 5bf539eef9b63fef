// A script's camera end to end: devserver (game and resources), vek-sim-game with the mod and
// vek_client_runtime; the steps are server events to the camera scripts, the outcomes the
// runtime log, the mod's log and the world dump with the camera manager's view.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "protocol/resource_event.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;

namespace {

struct CameraChain {
    TempFolder root;
    fs::path home = root.path / "home";
    fs::path run = root.path / "run";
    fs::path dump = root.path / "world.json";
    std::unique_ptr<DevServer> server;
    std::unique_ptr<Process> game;
    std::unique_ptr<Process> runtime;
    int control_port = 0;
    std::string player;
    std::uint32_t sequence = 0;

    CameraChain() {
        fs::create_directories(home);
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        server = std::make_unique<DevServer>(
            root.path, std::vector<std::string>{"--port", "0", "--control", "0", "--http-port", "0", "--resources",
                                                VEK_SOURCE_DIR "/tests/fixtures/runtime/camera-resources"});
        const int game_port = server->port();
        control_port = server->port("control");
        const int http_port = server->port("http");
        const std::string key = "http catalog revision=";
        wait_for([&] { return server->output().find(key) != std::string::npos; }, 10000);
        const std::string out = server->output();
        std::string revision;
        if (const auto at = out.find(key); at != std::string::npos) revision = out.substr(at + key.size(), 64);
        const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}};
        std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--seconds", "200", "--dump-world", dump.string(), "--"};
        for (const auto& o : enet_options(game_port, "Camera")) args.push_back(o);
        game = std::make_unique<Process>(args, env, root.path / "game.txt");
        runtime = std::make_unique<Process>(
            std::vector<std::string>{VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(game->pid()),
                                     "--resource-url", "http://127.0.0.1:" + std::to_string(http_port),
                                     "--resource-revision", revision, "--cache-dir", (root.path / "cache").string(),
                                     "--log", log().string(), "--gameplay-status",
                                     (home / "VekMultiplayer" / "runtime" / "native-startup-status.json").string()},
            env, root.path / "runtime.txt");
    }

    fs::path log() const { return root.path / "runtime.log"; }
    std::string log_text() const { return read_text(log()); }
    bool log_has(const std::string& text, int timeout_ms = 30000) const {
        return wait_for([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
    }
    // The runtime log line that contains `text`, empty when there is none.
    std::string line_with(const std::string& text) const {
        for (const auto& line : text_lines(log_text()))
            if (line.find(text) != std::string::npos) return line;
        return {};
    }
    // The id of the welcomed player other than `other`, empty when none is.
    std::string welcomed_player(const std::string& other) const {
        const std::string list = control(control_port, "list");
        if (list.rfind("ok", 0) != 0) return {};
        std::istringstream entries(list.substr(2));
        for (std::string entry; entries >> entry;) {
            const std::string id = entry.substr(0, entry.find(':'));
            if (entry.find(":welcomed:") != std::string::npos && id != other) return id;
        }
        return {};
    }
    bool step(const std::string& resource, const std::string& name) {
        if (player.empty()) wait_for([&] { return !(player = welcomed_player("")).empty(); }, 20000);
        const std::string body = PipeTest::server_event_body(resource, "camera:step", {name}, ++sequence);
        return control(control_port, "message " + player + " 18 " + body).rfind("ok", 0) == 0;
    }
    // camera-a runs `name` ("take" or "move"); the request id its script logs for it (a new one,
    // not `previous`), empty when it logs none or the command is refused.
    std::string command(const std::string& name, const std::string& previous) {
        if (!step("camera-a", name)) return {};
        const std::string key = "[camera-a] " + name + " ";
        std::string id;
        wait_for(
            [&] {
                const auto lines = text_lines(log_text());
                for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                    const auto at = it->find(key);
                    if (at != std::string::npos) return !(id = it->substr(at + key.size())).empty() && id != previous;
                }
                return false;
            },
            20000);
        return id == previous || id == "false" ? std::string() : id;
    }
};

double number_after(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    return at == std::string::npos ? 1e300 : std::atof(line.c_str() + at + key.size());
}

}  // namespace

TEST(CameraE2E, ScriptTakesEasesResetsStreamsAndLosesTheCamera) {
    CameraChain chain;
    ASSERT_TRUE(chain.game->started());
    ASSERT_TRUE(chain.log_has("[camera-a] camera-a started")) << chain.log_text();
    ASSERT_TRUE(chain.log_has("[camera-b] camera-b started"));

    // A move over 1 s: applied at once with the rig where the game's view was (behind the pawn),
    // half way through at about half the time, completed at the target.
    ASSERT_TRUE(chain.step("camera-a", "move"));
    ASSERT_TRUE(chain.log_has("[camera-a] move 1"));
    ASSERT_TRUE(chain.log_has("[camera-a] result 1 true applied ")) << chain.log_text();
    const std::string applied = chain.line_with("result 1 true applied");
    EXPECT_NEAR(number_after(applied, "x="), -3.0, 0.01) << applied;
    EXPECT_NEAR(number_after(applied, "z="), 1.9, 0.01) << applied;
    EXPECT_NE(applied.find("active=true moving=true"), std::string::npos) << applied;
    ASSERT_TRUE(chain.log_has("[camera-a] result 2 true state ")) << chain.log_text();
    const double mid = number_after(chain.line_with("result 2 true state"), "x=");
    EXPECT_GT(mid, -3.0);
    EXPECT_LE(mid, 4.0);  // a late timer on a loaded machine may ask after the end
    ASSERT_TRUE(chain.log_has("[camera-a] result 1 true completed ")) << chain.log_text();
    ASSERT_TRUE(chain.log_has("moving=false", 1000));

    // Another resource may ask but not take the camera.
    ASSERT_TRUE(chain.step("camera-b", "second"));
    ASSERT_TRUE(chain.log_has("[camera-b] second false query true")) << chain.log_text();

    // A reset blends back over 2 s and answers after durationMs + 100 ms.
    ASSERT_TRUE(chain.step("camera-a", "reset"));
    ASSERT_TRUE(chain.log_has("[camera-a] reset asked 4")) << chain.log_text();
    ASSERT_TRUE(chain.log_has("[camera-a] result 4 true reset ")) << chain.log_text();
    const std::string reset = chain.line_with("result 4 true reset");
    EXPECT_GE(number_after(reset, "after="), 2100) << reset;
    EXPECT_NE(reset.find("active=false"), std::string::npos) << reset;

    // A stream whose answers stop for 2 s (the game is held) is reported as timed out.
    ASSERT_TRUE(chain.step("camera-a", "take"));
    ASSERT_TRUE(chain.log_has("[camera-a] result 5 true applied ")) << chain.log_text();
    ASSERT_TRUE(chain.step("camera-a", "stream"));
    ASSERT_TRUE(chain.log_has("[camera-a] stream started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(chain.game->pid(), SIGSTOP);
    const bool timed_out = chain.log_has("[camera-a] stream error camera-stream-timeout", 15000);
    ::kill(chain.game->pid(), SIGCONT);
    EXPECT_TRUE(timed_out) << chain.log_text();

    // Taken again (which ends the stream) and moved (the move completes), then the server drops
    // the session: the mod ends control and camera-a's script hears the reset with the mod's reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string again_id = chain.command("take", "5");
    ASSERT_FALSE(again_id.empty()) << chain.log_text();
    ASSERT_TRUE(chain.log_has("[camera-a] result " + again_id + " true applied ")) << chain.log_text();
    const std::string move_id = chain.command("move", "1");
    ASSERT_FALSE(move_id.empty()) << chain.log_text();
    ASSERT_TRUE(chain.log_has("[camera-a] result " + move_id + " true completed ")) << chain.log_text();
    const std::string dropped = chain.player;
    ASSERT_EQ(control(chain.control_port, "disconnect " + dropped + " 0"), "ok");
    EXPECT_TRUE(chain.log_has("[camera-a] camera reset camera-session-disconnected")) << chain.log_text();
    EXPECT_EQ(chain.line_with("result 0 "), "") << "the mod's reset is no command result";
    chain.player.clear();
    ASSERT_TRUE(wait_for([&] { return !(chain.player = chain.welcomed_player(dropped)).empty(); }, 60000))
        << chain.server->output();

    // Taken again, then the pipe drops: the mod ends control and gives the view back to the pawn.
    const std::string take_id = chain.command("take", again_id);
    ASSERT_FALSE(take_id.empty()) << chain.log_text();
    ASSERT_TRUE(chain.log_has("[camera-a] result " + take_id + " true applied ")) << chain.log_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    chain.runtime->kill(SIGKILL);
    EXPECT_TRUE(wait_for([&] {
        return count_of(main_log(chain.home), "camera result owner=camera-a phase=cancelled error=camera-ipc-disconnected") >= 1;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    chain.game->kill(SIGTERM);

    // The world dump: the camera manager shows the pawn again and no rig is left.
    const auto world = nlohmann::json::parse(read_text(chain.dump), nullptr, false);
    ASSERT_TRUE(world.is_array()) << read_text(chain.dump);
    std::string pawn, view_target;
    bool rig = false;
    for (const auto& actor : world) {
        const std::string cls = actor.value("class", "");
        if (cls.find("BP_VekMPCameraRig") != std::string::npos) rig = true;
        if (actor.contains("view")) view_target = actor["view"].value("target", "");
        if (cls.find("Character") != std::string::npos && actor.value("name", "").find("Proxy") == std::string::npos &&
            pawn.empty())
            pawn = actor.value("name", "");
    }
    EXPECT_FALSE(rig);
    EXPECT_FALSE(view_target.empty());
    EXPECT_NE(view_target.find(pawn), std::string::npos) << view_target << " pawn " << pawn;
}
