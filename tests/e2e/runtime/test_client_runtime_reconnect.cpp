// A new pipe link between vek_client_runtime and the mod's end: the runtime sends its input state
// again and tells the world-object owners that their objects are gone; a question the mod never
// answers times out. The mod's pipe end runs in
// this test process, which the runtime watches as its game, so the test can drop the link.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "mod/bridge/bridge_services.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;

namespace {

// What reached the mod's end until `wanted` came (or the deadline passed): "event arg..." each.
std::vector<std::string> at_mod_until(VekMP::ClientPipeBridge& bridge, const std::string& wanted) {
    std::vector<std::string> out;
    wait_for([&] {
        std::vector<std::uint8_t> bytes;
        while (VekMP::pop_client_pipe_message(bridge, bytes)) out.push_back(PipeTest::describe(bytes));
        for (const auto& line : out)
            if (line.rfind(wanted, 0) == 0) return true;
        return false;
    }, 30000);
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(ClientRuntimeReconnect, NewLinkResendsInputStateAndResetsWorldObjects) {
    TempFolder root;
    const fs::path run = root.path / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    VekMP::ClientPipeBridge bridge;
    bridge.game_pid = static_cast<std::uint32_t>(::getpid());
    bridge.folder = run.string();
    ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));

    DevServer server(root.path, {"--port", "0", "--http-port", "0", "--resources",
                                 VEK_SOURCE_DIR "/tests/fixtures/runtime/reconnect-resources"});
    const std::string key = "http catalog revision=";
    ASSERT_TRUE(server.saw(key, 10000)) << server.output();
    const std::string out = server.output();
    const fs::path log = root.path / "runtime.log";
    Process runtime({VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(::getpid()), "--resource-url",
                     "http://127.0.0.1:" + std::to_string(server.port("http")), "--resource-revision",
                     out.substr(out.find(key) + key.size(), 64), "--cache-dir", (root.path / "cache").string(),
                     "--log", log.string()},
                    {{"XDG_RUNTIME_DIR", run.string()}}, root.path / "runtime.txt");

    // First link: the input state, the bound key and the world-object request arrive.
    const auto first = at_mod_until(bridge, "worldObjectCommand:v1 reconnect-test ");
    ASSERT_TRUE(has(first, "worldObjectCommand:v1 reconnect-test ")) << read_text(log);
    EXPECT_TRUE(has(first, "inputCapture false"));
    EXPECT_TRUE(has(first, "boundKeyCapture 70 true"));

    // The mod's end goes away and comes back: the runtime links again and sends its state anew.
    const auto relinked = std::chrono::steady_clock::now();
    VekMP::stop_client_pipe_bridge(bridge);
    ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));
    const auto second = at_mod_until(bridge, "boundKeyCapture 70 true");
    EXPECT_TRUE(has(second, "inputCapture false")) << read_text(log);
    EXPECT_TRUE(has(second, "boundKeyCapture 70 true")) << read_text(log);
    EXPECT_TRUE(wait_for([&] { return read_text(log).find("[reconnect-test] objects reset") != std::string::npos; },
                         20000))
        << read_text(log);

    // The question asked again on the new link gets no answer: it times out after 10 s.
    if (!has(second, "worldObjectCommand:v1 reconnect-test ")) {
        ASSERT_TRUE(has(at_mod_until(bridge, "worldObjectCommand:v1 reconnect-test "), "worldObjectCommand:v1"))
            << read_text(log);
    }
    ASSERT_TRUE(wait_for([&] { return read_text(log).find(" false native-timeout") != std::string::npos; }, 30000))
        << read_text(log);
    EXPECT_GE(std::chrono::steady_clock::now() - relinked, std::chrono::seconds(10));
    EXPECT_EQ(count_of(read_text(log), "[reconnect-test] world result "), 1u) << read_text(log);

    runtime.kill(SIGTERM);
    runtime.wait(10000);
    VekMP::stop_client_pipe_bridge(bridge);
}
