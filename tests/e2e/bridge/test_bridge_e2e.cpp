// The mod's pipe inside vek-sim-game and the runtime's pipe client in this process.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/pipe/pipe.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;
using VekMP::Client::NativePipeClient;

namespace {

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

TEST(BridgeE2E, SquatterIsRefusedThenTheModServesTheRuntime) {
    TempFolder home;
    const fs::path run = home.path / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    Process game({std::string(VEK_BIN_DIR) + "/vek-sim-game", "--seconds", "60"},
                 {{"XDG_DATA_HOME", home.path.string()}, {"XDG_RUNTIME_DIR", run.string()}}, home.path / "game.out");
    ASSERT_TRUE(game.started());
    const auto pid = static_cast<std::uint32_t>(game.pid());

    // Another process takes the name before the game's mod does: a client will not talk to it.
    VekMP::Platform::PipeListener squatter;
    ASSERT_TRUE(squatter.create(pid, run));
    NativePipeClient client(pid, run);
    // The squatter takes what connects (else the game's probes of the name fill its queue).
    VekMP::Platform::PipeConnection taken;
    EXPECT_TRUE(PipeTest::wait_for([&] { return client.refused_servers() >= 2; }, [&] {
        client.poll(steady_ms());
        squatter.accept(taken, true);
    }));
    EXPECT_FALSE(client.is_connected());
    squatter.close();

    // The mod takes the name once it is free and says the game is ready once.
    std::vector<VekMP::Net::ResourceEventMessage> received;
    auto pump = [&] {
        client.poll(steady_ms());
        std::vector<std::uint8_t> bytes;
        while (client.pop_inbound(bytes)) received.push_back(PipeTest::decode(bytes));
    };
    auto count = [&](const std::string& name) {
        std::size_t n = 0;
        for (const auto& m : received) n += m.event == name ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(PipeTest::wait_for([&] { return count("gameplayReady") == 1; }, pump)) << game.output();

    // Type-18 requests reach the mod's game thread and its answers come back.
    ASSERT_TRUE(client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "audioListenerTracking", {true})));
    ASSERT_TRUE(PipeTest::wait_for([&] { return count("audioListenerPose") >= 5; }, pump));
    EXPECT_EQ(count("audioListenerReset"), 1u);
    EXPECT_EQ(count("gameplayReady"), 1u);
    const auto lines = main_log(home.path);
    EXPECT_EQ(count_of(lines, "client IPC bridge listening"), 1u);
    EXPECT_EQ(count_of(lines, "client runtime requested audio listener tracking"), 1u);
}
