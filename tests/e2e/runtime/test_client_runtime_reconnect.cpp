// A new pipe link between vek_client_runtime and the mod's end: the runtime sends its input state
// again and tells the world-object owners that their objects are gone; a question the mod never
// answers times out. The mod's pipe end runs in
// this test process, which the runtime watches as its game, so the test can drop the link.

#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "mod/bridge/bridge_services.hpp"
#include "platform/pipe/pipe.hpp"
#include "protocol/pipe_frame.hpp"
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

// The frame counter line: at most one every 5 s (one pass late at most), and only after a counter
// changed. Gives the number of lines.
std::size_t expect_paced_counter_lines(const std::string& log_text) {
    std::istringstream in(log_text);
    std::size_t lines = 0;
    std::uint64_t last_ms = 0;
    std::string last_counts;
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("Client IPC frames sent=");
        if (at == std::string::npos) continue;
        const std::uint64_t ms = std::stoull(line.substr(1, line.find(']') - 1));
        const std::string counts = line.substr(at);
        if (lines++ != 0) {
            // The stamp is taken when the line is written, a little after the pass began.
            EXPECT_GE(ms - last_ms, 4500u) << line;
            EXPECT_NE(counts, last_counts) << line;
        }
        last_ms = ms;
        last_counts = counts;
    }
    return lines;
}

// A runtime linked to the test's mod end, with its log in `root`.
struct LinkedRuntime {
    explicit LinkedRuntime(const fs::path& root, const char* resources) : run(root / "run"), log(root / "runtime.log") {
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        bridge.game_pid = static_cast<std::uint32_t>(::getpid());
        bridge.folder = run.string();
        started = VekMP::start_client_pipe_bridge(bridge);
        server = std::make_unique<DevServer>(
            root, std::vector<std::string>{"--port", "0", "--http-port", "0", "--resources",
                                           std::string(VEK_SOURCE_DIR "/tests/fixtures/runtime/") + resources});
        const std::string key = "http catalog revision=";
        if (!server->saw(key, 10000)) return;
        const std::string out = server->output();
        runtime = std::make_unique<Process>(
            std::vector<std::string>{VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(::getpid()),
                                     "--resource-url", "http://127.0.0.1:" + std::to_string(server->port("http")),
                                     "--resource-revision", out.substr(out.find(key) + key.size(), 64),
                                     "--cache-dir", (root / "cache").string(), "--log", log.string()},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", run.string()}}, root / "runtime.txt");
    }
    ~LinkedRuntime() {
        if (runtime) {
            runtime->kill(SIGTERM);
            runtime->wait(10000);
        }
        VekMP::stop_client_pipe_bridge(bridge);
    }
    fs::path run, log;
    VekMP::ClientPipeBridge bridge;
    bool started = false;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<Process> runtime;
};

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
    EXPECT_GE(expect_paced_counter_lines(read_text(log)), 2u) << read_text(log);

    runtime.kill(SIGTERM);
    runtime.wait(10000);
    VekMP::stop_client_pipe_bridge(bridge);
}

// A link that goes quiet after its first messages gets one counter line, not one every 5 s.
TEST(ClientRuntimeReconnect, AQuietLinkGetsNoFurtherCounterLines) {
    TempFolder root;
    LinkedRuntime linked(root.path, "chat-resources");  // no script sends anything by itself
    ASSERT_TRUE(linked.started);
    ASSERT_TRUE(linked.runtime) << linked.server->output();
    ASSERT_TRUE(has(at_mod_until(linked.bridge, "inputCapture false"), "inputCapture false")) << read_text(linked.log);
    const auto counter_line = [&] { return read_text(linked.log).find("Client IPC frames sent=") != std::string::npos; };
    ASSERT_TRUE(wait_for(counter_line, 20000)) << read_text(linked.log);
    // Absence needs time: two more 5 s periods of a quiet link.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const std::string text = read_text(linked.log);
    EXPECT_GE(expect_paced_counter_lines(text), 1u) << text;
}

// The mod's one pipe slot: a local process that connects and talks (so no deadline ends it) does
// not keep the runtime out. A runtime started for this game takes the slot; a runtime started
// later takes it from that one, and the older one does not take it back while the newer runs.
TEST(ClientRuntimeReconnect, ARuntimeTakesTheSlotFromAnyOtherClientAndTheNewestKeepsIt) {
    TempFolder root;
    const fs::path run = root.path / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    VekMP::ClientPipeBridge bridge;
    bridge.game_pid = static_cast<std::uint32_t>(::getpid());
    bridge.folder = run.string();
    ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));

    // The squatter: connected, and proven by a message the mod accepts.
    VekMP::Platform::PipeConnection squatter;
    ASSERT_TRUE(wait_for([&] {
        return VekMP::Platform::connect_pipe(bridge.game_pid, squatter, run) ==
               VekMP::Platform::PipeConnectResult::Connected;
    }, 10000));
    const auto hello = PipeTest::event_bytes("__vekmp_internal", "inputCapture", {false});
    const auto frame = VekMP::Pipe::make_frame(hello.data(), hello.size());
    std::size_t put = 0;
    ASSERT_EQ(squatter.write(frame.data(), frame.size(), put), VekMP::Platform::PipeStatus::Ok);
    ASSERT_EQ(put, frame.size());
    ASSERT_TRUE(has(at_mod_until(bridge, "inputCapture false"), "inputCapture false"));
    const std::uint64_t squatter_resets = VekMP::client_pipe_reset_count(bridge);

    DevServer server(root.path, {"--port", "0", "--http-port", "0", "--resources",
                                 VEK_SOURCE_DIR "/tests/fixtures/runtime/reconnect-resources"});
    const std::string key = "http catalog revision=";
    ASSERT_TRUE(server.saw(key, 10000)) << server.output();
    const std::string out = server.output();
    auto start_runtime = [&](const std::string& name) {
        return std::make_unique<Process>(
            std::vector<std::string>{VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(::getpid()),
                                     "--resource-url", "http://127.0.0.1:" + std::to_string(server.port("http")),
                                     "--resource-revision", out.substr(out.find(key) + key.size(), 64), "--cache-dir",
                                     (root.path / ("cache-" + name)).string(), "--log",
                                     (root.path / (name + ".log")).string()},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", run.string()}},
            root.path / (name + ".txt"));
    };

    // The first runtime takes the slot: its state reaches the mod, the squatter's link is closed.
    auto first = start_runtime("first");
    ASSERT_TRUE(has(at_mod_until(bridge, "boundKeyCapture 70 true"), "boundKeyCapture 70 true"))
        << read_text(root.path / "first.log");
    EXPECT_GT(VekMP::client_pipe_reset_count(bridge), squatter_resets);
    EXPECT_TRUE(wait_for([&] {
        std::size_t n = 0;
        return squatter.available(n) == VekMP::Platform::PipeStatus::Closed;
    }, 5000));

    // A second runtime, started later, takes it over; the first one, retrying, is turned away.
    const std::uint64_t before_second = VekMP::client_pipe_reset_count(bridge);
    auto second = start_runtime("second");
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) > before_second; }, 30000))
        << read_text(root.path / "second.log");
    ASSERT_TRUE(has(at_mod_until(bridge, "boundKeyCapture 70 true"), "boundKeyCapture 70 true"))
        << read_text(root.path / "second.log");
    const std::uint64_t taken = VekMP::client_pipe_reset_count(bridge);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), taken) << "the older runtime took the slot back";
    EXPECT_TRUE(VekMP::client_pipe_connected(&bridge));

    // The newer one ends: the older one links again and keeps the link (no one else is left).
    second->kill(SIGTERM);
    second->wait(10000);
    ASSERT_TRUE(wait_for([&] {
        return VekMP::client_pipe_reset_count(bridge) > taken && VekMP::client_pipe_connected(&bridge);
    }, 20000));
    const std::uint64_t relinked = VekMP::client_pipe_reset_count(bridge);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(VekMP::client_pipe_connected(&bridge));
    EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), relinked) << read_text(root.path / "first.log");
    first->kill(SIGTERM);
    first->wait(10000);
    VekMP::stop_client_pipe_bridge(bridge);
}
