// The mod's handling of the client runtime's requests on the simulated world: gameplay-ready,
// input and key capture, mouse capture, the listener pose and the relay of script events.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mod/base/object_access.hpp"
#include "mod/base/text.hpp"
#include "mod/base/native_log.hpp"
#include "mod/base/user_folders.hpp"
#include "mod/bridge/camera_state.hpp"
#include "protocol/camera_command.hpp"
#include "mod/core/native_mod.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/base/test_helpers.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace PipeTest;
using VekMP::VekNativeMod;

namespace {

// The mod's files and its pipe go below private temporary folders.
struct Folders {
    TempFolder data;
    TempFolder runtime;
    Folders() {
        ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
        ::chmod(runtime.path.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    }
};
Folders folders;

// One message as the pipe would hand it to the game thread.
std::vector<std::uint8_t> message_bytes(const std::string& resource, const std::string& event,
                                        VekMP::ScriptValueList arguments, std::uint32_t origin = 0,
                                        std::uint16_t flags = 0) {
    VekMP::Net::ResourceEventMessage message;
    message.player_id = origin;
    message.flags = flags;
    message.resource = resource;
    message.event = event;
    message.arguments = std::move(arguments);
    std::vector<std::uint8_t> bytes;
    VekMP::Net::encode_resource_event_message(message, bytes);
    return bytes;
}

std::size_t main_log_count(const std::string& line) {
    const std::string text = VekTest::slurp(VekMP::native_debug_log_path());
    const std::string needle = VekTest::utf16le(line);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

class ClientBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data home is the process's: each case starts without the logs an earlier one wrote.
        VekTest::empty_folder(folders.data.path);
        VekMP::close_event_logs();
        std::filesystem::create_directories(VekMP::default_runtime_folder());
        scoped = std::make_unique<VekMP::Platform::ScopedClock>(clock);
        world.load_map();
        auto& windows = VekMP::Platform::headless_window_system();
        game_window = windows.create_window(u"VekSimGameWindow");
        windows.set_foreground(game_window);
        mod = std::make_unique<VekNativeMod>();
        // A session that reached its welcome (no transport runs in the test).
        mod->session.connected = true;
        mod->session.player_id = 3;
        tick(3);
        ASSERT_EQ(mod->local_pawn, world.pawn());
    }
    void TearDown() override {
        mod.reset();
        VekMP::Platform::headless_window_system().destroy_window(game_window);
        scoped.reset();
    }

    void tick(int count, std::uint64_t step_ms = 10) {
        for (int i = 0; i < count; ++i) {
            clock.advance_ms(step_ms);
            mod->on_engine_tick_pre(world.engine(), 0.01f);
            mod->on_engine_tick_post(world.engine(), 0.01f);
        }
    }
    // Connected on both sides. `after_resets`: the bridge has also dropped the link it held when its
    // reset count was this (so "connected" is this client's link, not the last one's).
    bool connect(VekMP::Client::NativePipeClient& client, std::optional<std::uint64_t> after_resets = std::nullopt) {
        return wait_for(
            [&] {
                return client.is_connected() && VekMP::client_pipe_connected(mod->pipe_bridge.get()) &&
                       (!after_resets || VekMP::client_pipe_reset_count(*mod->pipe_bridge) > *after_resets);
            },
            [&] { client.poll(steady_ms()); });
    }
    // Sends the messages and waits until the bridge thread has queued them for the game thread.
    void send(VekMP::Client::NativePipeClient& client, const std::vector<std::vector<std::uint8_t>>& messages) {
        const std::size_t before = inbound_size();
        for (const auto& m : messages) ASSERT_TRUE(client.queue_outbound(m));
        ASSERT_TRUE(wait_for([&] { return inbound_size() >= before + messages.size(); },
                             [&] { client.poll(steady_ms()); }));
    }
    std::size_t inbound_size() {
        std::lock_guard guard(mod->pipe_bridge->inbound_mutex);
        return mod->pipe_bridge->inbound.size();
    }
    // Everything the mod has written so far (waits until its outbound queue is drained).
    std::vector<VekMP::Net::ResourceEventMessage> receive(VekMP::Client::NativePipeClient& client) {
        std::vector<VekMP::Net::ResourceEventMessage> out;
        wait_for(
            [&] {
                std::lock_guard guard(mod->pipe_bridge->outbound_mutex);
                return mod->pipe_bridge->outbound.empty();
            },
            [&] { client.poll(steady_ms()); });
        for (int i = 0; i < 20; ++i) {
            client.poll(steady_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::vector<std::uint8_t> bytes;
        while (client.pop_inbound(bytes)) out.push_back(decode(bytes));
        return out;
    }
    static std::vector<std::uint8_t> internal(const std::string& name, VekMP::ScriptValueList args = {}) {
        return event_bytes("__vekmp_internal", name, std::move(args));
    }
    std::uint8_t& ignore_input_byte_ref() {
        auto* viewport = VekSim::E::fields(world.engine()).get<RC::Unreal::UObject*>(u"GameViewport");
        return reinterpret_cast<std::uint8_t*>(viewport)[VekMP::kViewportIgnoreInputOffset];
    }
    std::uint8_t ignore_input_byte() { return ignore_input_byte_ref(); }
    static std::size_t count_named(const std::vector<VekMP::Net::ResourceEventMessage>& messages,
                                   const std::string& name) {
        std::size_t n = 0;
        for (const auto& m : messages) n += m.event == name ? 1 : 0;
        return n;
    }

    VekMP::Platform::FakeClock clock;
    std::unique_ptr<VekMP::Platform::ScopedClock> scoped;
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    VekMP::Platform::WindowHandle game_window = 0;
    std::unique_ptr<VekNativeMod> mod;
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
};

}  // namespace

TEST_F(ClientBridgeTest, GameplayReadyOncePerConnectionAndRequestsEndWithTheClient) {
    std::uint64_t resets = 0;
    {
        VekMP::Client::NativePipeClient client(pid);
        ASSERT_TRUE(connect(client));
        tick(5);
        EXPECT_EQ(count_named(receive(client), "gameplayReady"), 1u);
        tick(5);
        EXPECT_EQ(count_named(receive(client), "gameplayReady"), 0u);

        send(client, {internal("inputCapture", {true})});
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 1);
        send(client, {internal("inputCapture", {false})});
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 0);

        // A bound key held down keeps input from the game while it is down.
        send(client, {internal("boundKeyCapture", {std::int64_t{0x46}, true})});
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 0);
        VekMP::Platform::headless_window_system().set_key_down(0x46, true);
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 1);
        VekMP::Platform::headless_window_system().set_key_down(0x46, false);
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 0);

        send(client, {internal("inputCapture", {true}), internal("boundKeyCapture", {std::int64_t{0x46}, true})});
        tick(1);
        EXPECT_EQ(ignore_input_byte(), 1);
        resets = VekMP::client_pipe_reset_count(*mod->pipe_bridge);
    }
    // The client leaves and another comes before the game thread looks: the old requests end.
    VekMP::Platform::headless_window_system().set_key_down(0x46, true);
    VekMP::Client::NativePipeClient next(pid);
    ASSERT_TRUE(connect(next, resets));
    tick(1);
    EXPECT_EQ(ignore_input_byte(), 0);
    VekMP::Platform::headless_window_system().set_key_down(0x46, false);
    tick(3);
    EXPECT_EQ(count_named(receive(next), "gameplayReady"), 1u);
}

TEST_F(ClientBridgeTest, MouseCaptureHoldsWhileRenewedAndLapsesAfter750Ms) {
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    auto request = [](std::int64_t id) {
        return internal("mouseCapture:v1", {std::string("res"), std::int64_t{1}, id, true});
    };
    auto controller = world.player_controller();
    auto look_ignored = [&] { return VekSim::E::fields(controller).get<RC::Unreal::uint8>(u"IgnoreLookInput"); };

    std::vector<std::string> reasons;
    auto collect = [&] {
        for (const auto& m : receive(client)) {
            if (m.event != "mouseCaptureResult:v1") continue;
            reasons.push_back(std::get<std::string>(m.arguments[4]) + (std::get<bool>(m.arguments[3]) ? "+" : "-"));
        }
    };
    // Renewed every 250 ms for two seconds.
    for (std::int64_t id = 1; id <= 8; ++id) {
        send(client, {request(id)});
        tick(25);
        collect();
        EXPECT_EQ(look_ignored(), 1) << id;
    }
    ASSERT_FALSE(reasons.empty());
    for (const auto& r : reasons) EXPECT_EQ(r, "active+");
    // No renewal: released 750 ms after the last request, then no more reports.
    // (the last request came with the first of the 25 ticks above)
    reasons.clear();
    tick(49);
    collect();
    EXPECT_EQ(look_ignored(), 1);
    tick(2);
    collect();
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.back(), "released-or-focus-lost-");
    EXPECT_EQ(look_ignored(), 0);
    reasons.clear();
    tick(60);
    collect();
    EXPECT_TRUE(reasons.empty());

    // An older request of the same generation is ignored; a newer generation with id 1 counts.
    send(client, {request(3)});
    tick(2);
    collect();
    EXPECT_TRUE(reasons.empty());
    send(client, {internal("mouseCapture:v1", {std::string("res"), std::int64_t{2}, std::int64_t{1}, true})});
    tick(2);
    collect();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], "active+");
}

// The capture holds only while the game has the focus and shows no cursor of its own; an exclusive
// capture also stops the character and takes its movement, and the viewport ignores input with it.
TEST_F(ClientBridgeTest, MouseCaptureFollowsFocusAndTheGamesCursorAndTakesMovementWhenExclusive) {
    namespace E = VekSim::E;
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    receive(client);
    RC::Unreal::UObject* controller = world.player_controller();
    auto look_ignored = [&] { return E::fields(controller).get<RC::Unreal::uint8>(u"IgnoreLookInput"); };
    auto move_ignored = [&] { return E::fields(controller).get<RC::Unreal::uint8>(u"IgnoreMoveInput"); };
    RC::Unreal::UObject* movement = E::fields(world.pawn()).get<RC::Unreal::UObject*>(u"CharacterMovement");
    ASSERT_NE(movement, nullptr);
    std::int64_t id = 0;
    // Sends a renewal and returns the reasons reported over the next `ticks` ticks.
    auto renew = [&](bool exclusive, int ticks = 2) {
        VekMP::ScriptValueList args{std::string("res"), std::int64_t{1}, ++id, true};
        if (exclusive) args.push_back(true);
        send(client, {internal("mouseCapture:v1", std::move(args))});
        tick(ticks);
        std::vector<std::string> reasons;
        for (const auto& m : receive(client)) {
            if (m.event != "mouseCaptureResult:v1") continue;
            reasons.push_back(std::get<std::string>(m.arguments[4]) + (std::get<bool>(m.arguments[3]) ? "+" : "-"));
        }
        return reasons;
    };
    auto last = [](const std::vector<std::string>& reasons) { return reasons.empty() ? std::string() : reasons.back(); };

    EXPECT_EQ(last(renew(false)), "active+");
    EXPECT_EQ(look_ignored(), 1);

    // Another window in front: released, and taken again once the game is back and the request renewed.
    auto& windows = VekMP::Platform::headless_window_system();
    const auto other = windows.create_window(u"OtherWindow", 1, pid + 1);
    windows.set_foreground(other);
    EXPECT_EQ(last(renew(false)), "released-or-focus-lost-");
    EXPECT_EQ(look_ignored(), 0);
    windows.set_foreground(game_window);
    EXPECT_EQ(last(renew(false)), "active+");
    EXPECT_EQ(look_ignored(), 1);
    windows.destroy_window(other);

    // The game shows its cursor (a menu): blocked, and the look lock is given back.
    E::fields(controller).set_bool(u"bShowMouseCursor", true);
    EXPECT_EQ(last(renew(false)), "native-menu-or-input-blocked-");
    EXPECT_EQ(look_ignored(), 0);
    E::fields(controller).set_bool(u"bShowMouseCursor", false);
    // The game's own viewport ignores input (the mod did not set it): blocked too.
    ignore_input_byte_ref() = 1;
    EXPECT_EQ(last(renew(false)), "native-menu-or-input-blocked-");
    EXPECT_EQ(look_ignored(), 0);
    ignore_input_byte_ref() = 0;
    EXPECT_EQ(last(renew(false)), "active+");
    // The server says the local player is defeated: blocked until it stands again.
    mod->session.local_life.lifeState = 1;
    EXPECT_EQ(last(renew(false)), "native-menu-or-input-blocked-");
    EXPECT_EQ(look_ignored(), 0);
    mod->session.local_life.lifeState = 0;
    EXPECT_EQ(last(renew(false)), "active+");

    // Exclusive: the character stops, movement and the viewport's input are taken.
    E::fields(movement).set_vector(u"Velocity", {300, 0, -50});
    EXPECT_EQ(last(renew(true)), "active+");
    EXPECT_EQ(move_ignored(), 1);
    EXPECT_EQ(look_ignored(), 1);
    EXPECT_EQ(E::fields(movement).get_vector(u"Velocity").X, 0.0);
    EXPECT_EQ(ignore_input_byte(), 1);
    // Not exclusive any more: movement and the viewport come back, the look lock stays.
    EXPECT_EQ(last(renew(false)), "active+");
    EXPECT_EQ(move_ignored(), 0);
    EXPECT_EQ(look_ignored(), 1);
    EXPECT_EQ(ignore_input_byte(), 0);

    // An unchanged reason is reported about every 250 ms, not every tick.
    std::size_t reports = 0;
    for (int i = 0; i < 4; ++i) reports += renew(false, 25).size();
    EXPECT_GE(reports, 4u);
    EXPECT_LE(reports, 9u);

    // The game itself ignores look input (the mod's lock was given back first): refused.
    E::fields(controller).set_bool(u"bShowMouseCursor", true);
    EXPECT_EQ(last(renew(false)), "native-menu-or-input-blocked-");
    ASSERT_EQ(look_ignored(), 0);
    E::fields(controller).set_bool(u"bShowMouseCursor", false);
    E::fields(controller).set<RC::Unreal::uint8>(u"IgnoreLookInput", 1);
    EXPECT_EQ(last(renew(false)), "native-look-already-blocked-");
    E::fields(controller).set<RC::Unreal::uint8>(u"IgnoreLookInput", 0);

    // The game itself ignores move input: an exclusive capture is refused and takes nothing.
    E::fields(controller).set<RC::Unreal::uint8>(u"IgnoreMoveInput", 1);
    EXPECT_EQ(last(renew(true)), "native-move-already-blocked-");
    EXPECT_EQ(move_ignored(), 1);
    E::fields(controller).set<RC::Unreal::uint8>(u"IgnoreMoveInput", 0);
}

// A viewport client of another layout is left alone, with one warning until the next request.
TEST_F(ClientBridgeTest, ViewportOfAnotherLayoutIsNotCapturedAndWarnsOncePerRequest) {
    auto* viewport = VekSim::E::fields(world.engine()).get<RC::Unreal::UObject*>(u"GameViewport");
    auto* bytes = reinterpret_cast<std::uint8_t*>(viewport) + VekMP::kViewportIgnoreInputOffset;
    const std::string warning =
        "client runtime native viewport input capture deferred: UE5.4 layout was unavailable or rejected";
    const std::size_t before = main_log_count(warning);
    bytes[1] = 7;
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    send(client, {internal("inputCapture", {true})});
    tick(10);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(main_log_count(warning), before + 1);
    send(client, {internal("boundKeyCapture", {std::int64_t{0x47}, true})});
    tick(10);
    EXPECT_EQ(main_log_count(warning), before + 2);
    // The expected layout again: captured, and given back as it was when the request ends.
    bytes[1] = 0;
    tick(1);
    EXPECT_EQ(bytes[0], 1);
    send(client, {internal("inputCapture", {false})});
    tick(1);
    EXPECT_EQ(bytes[0], 0);
}

TEST_F(ClientBridgeTest, ListenerPoseEvery50MsInMetres) {
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    receive(client);
    send(client, {internal("audioListenerTracking", {true})});
    tick(50);  // half a second in 10 ms ticks
    const auto messages = receive(client);
    std::vector<const VekMP::Net::ResourceEventMessage*> poses;
    for (const auto& m : messages)
        if (m.event == "audioListenerPose") poses.push_back(&m);
    EXPECT_EQ(count_named(messages, "audioListenerReset"), 1u);
    ASSERT_EQ(poses.size(), 10u);
    ASSERT_EQ(poses[0]->arguments.size(), 6u);
    EXPECT_DOUBLE_EQ(std::get<double>(poses[0]->arguments[2]), 0.9);  // the pawn stands at 90 cm
    EXPECT_DOUBLE_EQ(std::get<double>(poses[0]->arguments[3]), 1.0);  // facing along x
    send(client, {internal("audioListenerTracking", {false})});
    tick(20);
    const auto after = receive(client);
    EXPECT_EQ(count_named(after, "audioListenerPose"), 0u);
}

// A run of poses that cannot be used gives one reset; the next valid pose re-arms it. A pose of
// another pawn than the last one is preceded by a reset.
TEST_F(ClientBridgeTest, ListenerResetOnceForUnusablePosesAndForAnotherPawn) {
    namespace E = VekSim::E;
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    send(client, {internal("audioListenerTracking", {true})});
    tick(10);
    receive(client);
    auto root = E::fields(E::fields(world.pawn()).get<RC::Unreal::UObject*>(u"RootComponent"));
    const auto home = root.get_vector(u"RelativeLocation");
    struct Case {
        const char* what;
        RC::Unreal::FVector at;  // centimetres
        std::size_t poses, resets;
    };
    for (const Case& c : {Case{"beyond 1,000 km", {home.X + 2e8, home.Y, home.Z}, 0, 1},
                          Case{"still beyond", {home.X, home.Y, -2e8}, 0, 0},
                          Case{"back", home, 5, 0},
                          Case{"beyond again", {home.X, 2e8, home.Z}, 0, 1}}) {
        root.set_vector(u"RelativeLocation", c.at);
        tick(25);
        const auto messages = receive(client);
        EXPECT_EQ(count_named(messages, "audioListenerPose"), c.poses) << c.what;
        EXPECT_EQ(count_named(messages, "audioListenerReset"), c.resets) << c.what;
    }
    root.set_vector(u"RelativeLocation", home);
    tick(10);
    receive(client);
    // The last pose was another pawn's: a reset, then the poses go on.
    mod->client_bridge.requests.listener.last_pawn = world.player_controller();
    tick(10);
    const auto messages = receive(client);
    EXPECT_EQ(count_named(messages, "audioListenerReset"), 1u);
    EXPECT_GE(count_named(messages, "audioListenerPose"), 1u);
}

TEST_F(ClientBridgeTest, ScriptEventsAreRelayedAtMost32PerCall) {
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    std::vector<std::vector<std::uint8_t>> events;
    for (std::int64_t i = 0; i < 40; ++i) events.push_back(event_bytes("chat", "say", {i}));
    events.push_back(event_bytes("vek_mount_native", "mount", {}));
    events.push_back(event_bytes("chat", "claims-server", {}, 1));
    send(client, events);
    VekMP::process_client_pipe_requests(*mod);
    EXPECT_EQ(mod->session.client_event_forward_queue.size(), 32u);
    VekMP::process_client_pipe_requests(*mod);
    ASSERT_EQ(mod->session.client_event_forward_queue.size(), 40u);
    EXPECT_EQ(mod->session.client_event_forward_queue.back(), events[39]);  // unchanged, in order
}


// Each internal event is handled, refused with its own line, or dropped without one; the game
// thread takes the messages straight from the bridge's inbound queue (no client is connected).
TEST_F(ClientBridgeTest, InternalEventsAreHandledOrRefusedWithTheirLines) {
    using VekMP::ScriptValueList;
    const std::string internal_name = "__vekmp_internal";
    auto handle = [&](const std::vector<std::uint8_t>& bytes) {
        {
            std::lock_guard guard(mod->pipe_bridge->inbound_mutex);
            mod->pipe_bridge->inbound.push_back(bytes);
        }
        VekMP::process_client_pipe_requests(*mod);
    };
    const std::string unsupported = "client IPC unsupported internal event rejected";
    const std::string decode = "client IPC resource event rejected during decode";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string line;  // the line it writes once ("" for none of these)
    };
    const std::vector<std::string> lines = {unsupported, decode,
                                            "client IPC malformed input capture rejected",
                                            "client IPC malformed bound-key capture rejected",
                                            "client IPC malformed audio listener tracking rejected",
                                            "client runtime registered native bound key",
                                            "client runtime released native bound key",
                                            "client runtime requested native input capture"};
    const std::vector<Case> cases = {
        {"unknown name", internal("noSuchEvent", {true}), unsupported},
        {"tracking with two arguments", internal("audioListenerTracking", {true, true}), unsupported},
        {"tracking not a bool", internal("audioListenerTracking", {std::int64_t{1}}),
         "client IPC malformed audio listener tracking rejected"},
        {"input capture not a bool", internal("inputCapture", {std::string("yes")}),
         "client IPC malformed input capture rejected"},
        {"bound key 0", internal("boundKeyCapture", {std::int64_t{0}, true}),
         "client IPC malformed bound-key capture rejected"},
        {"bound key 256", internal("boundKeyCapture", {std::int64_t{256}, true}),
         "client IPC malformed bound-key capture rejected"},
        {"bound key without a bool", internal("boundKeyCapture", {std::int64_t{65}, std::int64_t{1}}),
         "client IPC malformed bound-key capture rejected"},
        {"bound key 255", internal("boundKeyCapture", {std::int64_t{255}, true}),
         "client runtime registered native bound key"},
        {"bound key 255 released", internal("boundKeyCapture", {std::int64_t{255}, false}),
         "client runtime released native bound key"},
        {"origin word set", message_bytes(internal_name, "inputCapture", {true}, 7), unsupported},
        {"flag other than the server's", message_bytes(internal_name, "inputCapture", {true}, 0, 2), unsupported},
        {"server origin", message_bytes(internal_name, "inputCapture", {true}, 0, 1), decode},
        {"not a message", {1, 2, 3, 4, 5, 6, 7, 8}, decode},
        {"input capture", internal("inputCapture", {true}), "client runtime requested native input capture"},
        {"input capture already in force", internal("inputCapture", {true}), ""},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::size_t> before;
        for (const auto& line : lines) before[line] = main_log_count(line);
        handle(c.bytes);
        for (const auto& line : lines)
            EXPECT_EQ(main_log_count(line) - before[line], line == c.line ? 1u : 0u) << c.what << ": " << line;
    }
    EXPECT_TRUE(mod->client_bridge.requests.input_capture);
    EXPECT_EQ(mod->client_bridge.requests.bound_keys[255], 0);
    EXPECT_EQ(mod->client_bridge.requests.bound_keys[0], 0);

    // Key and capture requests re-arm the viewport's deferred warning.
    for (const auto& bytes : {internal("inputCapture", {false}), internal("boundKeyCapture", {std::int64_t{66}, true})}) {
        mod->client_bridge.viewport.deferred_warning_armed = false;
        handle(bytes);
        EXPECT_TRUE(mod->client_bridge.viewport.deferred_warning_armed);
    }

    // Mouse capture: an owner of 1..96 bytes, generation and id above 0; else dropped silently.
    auto mouse = [&](std::string owner, std::int64_t generation, std::int64_t id) {
        handle(internal("mouseCapture:v1", {std::move(owner), generation, id, true}));
        return mod->client_bridge.mouse.owner;
    };
    EXPECT_EQ(mouse(std::string(97, 'r'), 1, 1), "");
    EXPECT_EQ(mouse("res", 0, 1), "");
    EXPECT_EQ(mouse("res", 1, 0), "");
    EXPECT_EQ(mouse(std::string(96, 'r'), 1, 1), std::string(96, 'r'));
    handle(internal("mouseCapture:v1", {std::string("res"), std::int64_t{1}, std::int64_t{2}, true, true}));
    EXPECT_TRUE(mod->client_bridge.mouse.exclusive_wanted);

    // A camera command taken from the queue while no client is connected is not carried out.
    auto& camera = VekMP::camera_state(*mod->camera);
    camera.results.clear();
    VekMP::Camera::Command query;
    query.op = VekMP::Camera::Operation::query;
    handle(internal("cameraCommand:v1", {std::string("res"), std::int64_t{1}, std::int64_t{1},
                                         VekMP::Camera::write_camera_command_json(query)}));
    EXPECT_TRUE(camera.results.empty());

    // Script events wait for the server, at most 256: the oldest goes, with a line.
    auto& pending = mod->session.client_event_forward_queue;
    pending.clear();
    for (std::int64_t i = 0; i < 256; ++i) pending.push_back(event_bytes("chat", "say", {i}));
    const std::string dropped = "client IPC pending resource queue dropped oldest event";
    const std::size_t drops = main_log_count(dropped);
    const auto newest = event_bytes("chat", "say", {std::int64_t{256}});
    handle(newest);
    ASSERT_EQ(pending.size(), 256u);
    EXPECT_EQ(pending.front(), event_bytes("chat", "say", {std::int64_t{1}}));
    EXPECT_EQ(pending.back(), newest);
    EXPECT_EQ(main_log_count(dropped), drops + 1);
}

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A player the server holds is kept by a hidden actor that takes all input first and by the
// controller's move-input ignore; a hold that ends gives both back. Where the actor cannot be set
// up, the viewport capture stands in, tried again every 250 ms.
// Camera results leave the queue on the next tick: with no client the client's results are
// dropped, and every failed one, a server script's too, is a line of the main log.
TEST_F(ClientBridgeTest, CameraResultsLeaveOnTheNextTickAndFailuresAreLogged) {
    auto& camera = VekMP::camera_state(*mod->camera);
    camera.results.clear();
    camera.results.push_back({"script", 0, 0, false, "error", "camera-owned-by-another-resource", ""});
    camera.results.push_back({"res", 3, 7, false, "cancelled", "camera-reset", ""});
    camera.results.push_back({"res", 3, 8, true, "applied", "", ""});
    const std::string script = "camera result owner=script phase=error error=camera-owned-by-another-resource";
    const std::string client = "camera result owner=res phase=cancelled error=camera-reset";
    const std::size_t before_script = main_log_count(script), before_client = main_log_count(client);
    tick(1);
    EXPECT_TRUE(camera.results.empty());
    EXPECT_EQ(main_log_count(script), before_script + 1);
    EXPECT_EQ(main_log_count(client), before_client + 1);
    EXPECT_EQ(main_log_count("camera result owner=res phase=applied"), 0u);
}

// With a client connected every queued result leaves in the same tick; a client runtime's (a
// generation above 0) goes on the pipe with its seven arguments, a server script's does not.
TEST_F(ClientBridgeTest, CameraResultsOfTheClientRuntimeGoOnThePipeAllInOneTick) {
    VekMP::Client::NativePipeClient client(pid);
    ASSERT_TRUE(connect(client));
    receive(client);
    auto& camera = VekMP::camera_state(*mod->camera);
    camera.results.clear();
    camera.results.push_back({"script", 0, 4, true, "applied", "", ""});
    camera.results.push_back({"res", 3, 7, false, "cancelled", "camera-reset", ""});
    camera.results.push_back({"res", 3, 8, true, "applied", "", ""});
    tick(1);
    EXPECT_TRUE(camera.results.empty());
    std::vector<VekMP::Net::ResourceEventMessage> results;
    for (auto& m : receive(client))
        if (m.event == "cameraResult:v1") results.push_back(std::move(m));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].resource, "__vekmp_internal");
    const VekMP::ScriptValueList expected = {std::string("res"), std::int64_t{3}, std::int64_t{7}, false, std::string("cancelled"),
                                             std::string("camera-reset"), std::string("")};
    EXPECT_EQ(results[0].arguments, expected);
    EXPECT_EQ(results[1].arguments.at(2), VekMP::ScriptValue(std::int64_t{8}));
}

TEST_F(ClientBridgeTest, CombatInputGateHoldsAHeldPlayerAndTheViewportStandsInWhenItCannot) {
    namespace E = VekSim::E;
    RC::Unreal::UObject* controller = world.player_controller();
    const auto stack = [&]() -> std::vector<RC::Unreal::UObject*> {
        const auto& list = E::fields(controller).ref<RC::Unreal::FScriptArray>(u"CurrentInputStack");
        auto* data = static_cast<RC::Unreal::UObject**>(list.GetData());
        return {data, data + list.Num()};
    };
    const auto move_ignored = [&] { return E::fields(controller).get<RC::Unreal::uint8>(u"IgnoreMoveInput"); };
    const auto log = [&] { return read_all(mod->config.runtime_folder / "combat-presentation.log"); };
    VekMP::LocalLifeState& life = mod->session.local_life;

    // Frozen by its life state: the gate, not the viewport.
    life.lifeMovementLocked = true;
    tick(2);
    ASSERT_EQ(stack().size(), 1u);
    RC::Unreal::UObject* blocker = stack()[0]->GetOuterPrivate();
    ASSERT_NE(blocker, nullptr);
    EXPECT_TRUE(E::fields(blocker).get_bool(u"bBlockInput"));
    EXPECT_EQ(E::fields(blocker).get<std::int32_t>(u"InputPriority"), 2147483647);
    EXPECT_TRUE(E::fields(blocker).get_bool(u"bHidden"));
    EXPECT_EQ(stack()[0]->GetClassPrivate()->GetPathName(), u"/Script/EnhancedInput.EnhancedInputComponent");
    EXPECT_EQ(move_ignored(), 1);
    EXPECT_EQ(ignore_input_byte(), 0);
    EXPECT_EQ(occurrences(log(), "event=combat-input-acquired key-up-routing=preserved"), 1u);
    tick(20);
    EXPECT_EQ(stack().size(), 1u) << "kept, not acquired again";
    EXPECT_EQ(occurrences(log(), "event=combat-input-acquired"), 1u);

    // Released: no blocker, movement back.
    life.lifeMovementLocked = false;
    tick(2);
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(move_ignored(), 0);
    EXPECT_TRUE(blocker->IsGarbage() || E::fields(blocker).get_bool(u"bHidden"));
    EXPECT_EQ(occurrences(log(), "event=combat-input-released"), 1u);

    // The hold after a hit: held until its deadline.
    life.hit_hold_until_ms = VekMP::Platform::tick_count_ms() + 500;
    tick(2);
    EXPECT_EQ(stack().size(), 1u);
    tick(50);
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(move_ignored(), 0);
    EXPECT_EQ(occurrences(log(), "event=combat-input-released"), 2u);

    // No input component can be made: the viewport capture keeps the player; one try per 250 ms.
    RC::Unreal::UFunction* create = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:CreateInputComponent"));
    ASSERT_NE(create, nullptr);
    const RC::Unreal::FNativeFunction original = create->GetNativeFunction();
    create->SetNativeFunction([](RC::Unreal::UObject*, void*, RC::Unreal::UFunction*) { throw std::runtime_error("no input"); });
    life.lifeMovementLocked = true;
    tick(100);  // one second
    create->SetNativeFunction(original);
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(ignore_input_byte(), 1);
    EXPECT_EQ(move_ignored(), 0);
    const std::size_t tries = occurrences(log(), "event=combat-input-gate-unavailable");
    EXPECT_GE(tries, 3u);
    EXPECT_LE(tries, 5u);
    // Once the gate can be set up, it takes over from the viewport.
    tick(30);
    EXPECT_EQ(stack().size(), 1u);
    EXPECT_EQ(ignore_input_byte(), 0);
    life.lifeMovementLocked = false;
    tick(2);
    EXPECT_TRUE(stack().empty());
}

TEST_F(ClientBridgeTest, EngineTickPreDoesNothingWithoutAnEngine) {
    mod->client_bridge.requests.bound_key_held = true;
    mod->on_engine_tick_pre(nullptr, 0.01f);
    EXPECT_TRUE(mod->client_bridge.requests.bound_key_held) << "the key poll ran without an engine";
    mod->on_engine_tick_pre(world.engine(), 0.01f);
    EXPECT_FALSE(mod->client_bridge.requests.bound_key_held);
}

// The engine tick's pre callback polls the bound keys and sets the viewport's input flag before the
// frame's input reaches the game: the key's own frame is kept from the game, and so is no later one.
TEST_F(ClientBridgeTest, BoundKeyCaptureTakesEffectBeforeTheFrameTicks) {
    auto& windows = VekMP::Platform::headless_window_system();
    mod->client_bridge.requests.bound_keys[0x46] = 1;
    windows.set_key_down(0x46, true);
    mod->on_engine_tick_pre(world.engine(), 0.01f);
    EXPECT_EQ(ignore_input_byte(), 1);
    windows.set_key_down(0x46, false);
    mod->on_engine_tick_pre(world.engine(), 0.01f);
    EXPECT_EQ(ignore_input_byte(), 0);
}

// The game seats the rider the way the simulated riding does: the controller possesses the mount,
// the rider loses its controller and its root hangs under the mount's mesh.
TEST_F(ClientBridgeTest, ARiderKeepsItsSampleThroughTheMountPairing) {
    namespace E = VekSim::E;
    RC::Unreal::UObject* pawn = world.pawn();
    RC::Unreal::UObject* controller = world.player_controller();
    VekMP::LocalPlayerSample on_foot;
    VekMP::sample_local_player(*mod, on_foot);
    ASSERT_EQ(on_foot.pawn, pawn);
    ASSERT_TRUE(on_foot.location_valid);

    auto* mount_class = static_cast<RC::Unreal::UClass*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshActor"));
    ASSERT_NE(mount_class, nullptr);
    RC::Unreal::AActor* mount = world.spawn_actor(mount_class, {500, 0, 0}, {0, 0, 0});
    ASSERT_NE(mount, nullptr);
    ASSERT_NE(E::fields(mount).get<RC::Unreal::UObject*>(u"RootComponent"), nullptr);
    E::fields(controller).set<RC::Unreal::UObject*>(u"Pawn", mount);
    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", mount);
    E::fields(pawn).set<RC::Unreal::UObject*>(u"Controller", nullptr);
    auto root = E::fields(E::fields(pawn).get<RC::Unreal::UObject*>(u"RootComponent"));
    root.set<RC::Unreal::UObject*>(u"AttachParent", E::fields(mount).get<RC::Unreal::UObject*>(u"RootComponent"));
    root.set_vector(u"RelativeLocation", {0, 0, 130});

    VekMP::LocalPlayerSample sample;
    EXPECT_EQ(VekMP::sample_local_player(*mod, sample).pawn, nullptr) << "no pairing: the rider is not the player";

    VekMP::LocalMountPairCache& pairing = mod->local_mount_pair;
    pairing.cached_pawn = VekMP::make_object_ref(pawn);
    pairing.controller = VekMP::make_weak_object_handle(controller);
    pairing.last.state = 2;
    pairing.last_valid = true;
    VekMP::sample_local_player(*mod, sample);
    EXPECT_EQ(sample.controller, controller);
    EXPECT_EQ(sample.pawn, pawn);
    EXPECT_TRUE(sample.ready);
    // The attached root's relative location is not where the rider is: the captured one is.
    ASSERT_TRUE(sample.location_valid);
    EXPECT_DOUBLE_EQ(sample.x, on_foot.x);
    EXPECT_DOUBLE_EQ(sample.y, on_foot.y);
    EXPECT_DOUBLE_EQ(sample.z, on_foot.z);
    // A capture older than 250 ms is not used; the player stays bound.
    clock.advance_ms(240);
    EXPECT_TRUE(VekMP::sample_local_player(*mod, sample).location_valid);
    clock.advance_ms(20);
    VekMP::sample_local_player(*mod, sample);
    EXPECT_FALSE(sample.location_valid);
    EXPECT_EQ(sample.pawn, pawn);
    // A capture of another pawn is not the rider's.
    mod->local.location.taken_ms = VekMP::Platform::tick_count_ms();
    EXPECT_TRUE(VekMP::sample_local_player(*mod, sample).location_valid);
    mod->local.location.pawn = mount;
    EXPECT_FALSE(VekMP::sample_local_player(*mod, sample).location_valid);
}

// On foot the sample follows the controller: when it possesses another player character than the
// cached one, that character is the player the sample reports.
TEST_F(ClientBridgeTest, TheSampleTakesThePawnTheControllerPossesses) {
    namespace E = VekSim::E;
    RC::Unreal::UObject* pawn = world.pawn();
    RC::Unreal::UObject* controller = world.player_controller();
    RC::Unreal::AActor* next = world.spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozPlayerCharacter"), {700, 0, 0}, {0, 0, 0});
    ASSERT_NE(next, nullptr);
    E::fields(next).set<RC::Unreal::UObject*>(u"Controller", controller);
    E::fields(controller).set<RC::Unreal::UObject*>(u"Pawn", next);
    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", next);
    ASSERT_EQ(mod->local_pawn, pawn);
    VekMP::LocalPlayerSample sample;
    VekMP::sample_local_player(*mod, sample);
    EXPECT_EQ(sample.controller, controller);
    EXPECT_EQ(sample.pawn, next);
    ASSERT_TRUE(sample.location_valid);
    EXPECT_DOUBLE_EQ(sample.x, 7.0);
    // A controller whose pawn is no player character gives no player.
    E::fields(controller).set<RC::Unreal::UObject*>(u"Pawn", nullptr);
    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", nullptr);
    EXPECT_EQ(VekMP::sample_local_player(*mod, sample).pawn, nullptr);
}

// The binding: a cached pawn the controller no longer possesses is dropped; a pawn the controller
// only acknowledges is found through the controller. The sample is ready only in play.
TEST_F(ClientBridgeTest, TheBindingFollowsWhatTheLocalControllerPossesses) {
    namespace E = VekSim::E;
    RC::Unreal::UObject* pawn = world.pawn();
    RC::Unreal::UObject* controller = world.player_controller();
    ASSERT_EQ(mod->local_pawn, pawn);
    const auto binding_log = [&] { return read_all(mod->config.runtime_folder / "local-player-binding.log"); };
    const auto acquired = occurrences(binding_log(), "stage=acquired source=player-controller");
    E::fields(controller).set<RC::Unreal::UObject*>(u"Pawn", nullptr);
    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", nullptr);
    EXPECT_EQ(VekMP::resolve_local_player_pawn(*mod), nullptr);
    EXPECT_EQ(mod->local_pawn, nullptr) << "the cached pawn is no longer possessed";

    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", pawn);
    EXPECT_EQ(VekMP::resolve_local_player_pawn(*mod), pawn);
    EXPECT_EQ(occurrences(binding_log(), "stage=acquired source=player-controller"), acquired + 1) << binding_log();

    // The sample is ready only in play: started, welcomed with a player id, not ended for good.
    mod->local_pawn = pawn;
    VekMP::LocalPlayerSample sample;
    ASSERT_TRUE(VekMP::sample_local_player(*mod, sample).ready);
    struct Case {
        const char* what;
        std::uint32_t startup;
        std::uint32_t player;
        bool terminal;
    } const cases[] = {{"before startup", 3, 7, false}, {"no player id", 4, 0, false}, {"after a terminal disconnect", 4, 7, true}};
    const auto startup = mod->startup_state;
    const std::uint32_t player = mod->session.player_id;
    for (const Case& c : cases) {
        mod->startup_state = c.startup;
        mod->session.player_id = c.player;
        mod->session.terminal_disconnect = c.terminal;
        EXPECT_FALSE(VekMP::sample_local_player(*mod, sample).ready) << c.what;
        EXPECT_EQ(sample.pawn, pawn) << c.what;
    }
    mod->startup_state = startup;
    mod->session.player_id = player;
    mod->session.terminal_disconnect = false;
    // A place beyond 1,000,000 m is no valid place.
    auto root = E::fields(E::fields(pawn).get<RC::Unreal::UObject*>(u"RootComponent"));
    root.set_vector(u"RelativeLocation", {100'000'000.0, 0, 0});
    EXPECT_TRUE(VekMP::sample_local_player(*mod, sample).location_valid);
    root.set_vector(u"RelativeLocation", {100'000'100.0, 0, 0});
    EXPECT_FALSE(VekMP::sample_local_player(*mod, sample).location_valid);
}

// Only a controller of this machine's player binds, and only to a player character: a controller
// handle kept from before is walked past once its player is gone, a controller riding a mount on
// foot (no pairing) gives no player, and a rider's paired controller must still be the local one.
TEST_F(ClientBridgeTest, OnlyTheLocalControllerAndItsPlayerCharacterMakeTheBinding) {
    namespace E = VekSim::E;
    RC::Unreal::UObject* pawn = world.pawn();
    RC::Unreal::UObject* controller = world.player_controller();
    RC::Unreal::UObject* local_player = E::fields(controller).get<RC::Unreal::UObject*>(u"Player");
    ASSERT_NE(local_player, nullptr);
    const auto binding_log = [&] { return read_all(mod->config.runtime_folder / "local-player-binding.log"); };

    // Another player's controller (no local player) was the one remembered: the walk finds ours.
    RC::Unreal::AActor* other = world.spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozPlayerController"), {0, 0, 0}, {0, 0, 0});
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(E::fields(other).get<RC::Unreal::UObject*>(u"Player"), nullptr);
    VekMP::invalidate_local_pawn_binding(*mod, u"test reason");
    mod->client_bridge.controller_handle = VekMP::ObjectAccess::make_handle(other);
    const auto acquired = occurrences(binding_log(), "stage=acquired source=player-controller");
    EXPECT_EQ(VekMP::resolve_local_player_pawn(*mod), pawn);
    EXPECT_EQ(VekMP::ObjectAccess::resolve_handle(mod->client_bridge.controller_handle), controller);
    EXPECT_EQ(occurrences(binding_log(), "stage=acquired source=player-controller"), acquired + 1) << binding_log();
    mod->local_pawn = pawn;

    // The controller possesses a mount while the pawn still names it: no player on foot.
    auto* mount_class = static_cast<RC::Unreal::UClass*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshActor"));
    ASSERT_NE(mount_class, nullptr);
    RC::Unreal::AActor* mount = world.spawn_actor(mount_class, {500, 0, 0}, {0, 0, 0});
    ASSERT_NE(mount, nullptr);
    E::fields(controller).set<RC::Unreal::UObject*>(u"Pawn", mount);
    E::fields(controller).set<RC::Unreal::UObject*>(u"AcknowledgedPawn", mount);
    VekMP::LocalPlayerSample sample;
    EXPECT_EQ(VekMP::sample_local_player(*mod, sample).pawn, nullptr) << "the mount was taken for the player";
    EXPECT_EQ(VekMP::resolve_local_player_pawn(*mod), nullptr) << "the mount was bound";

    // Riding: the pairing's controller stands for the pawn's, while it is the local one.
    E::fields(pawn).set<RC::Unreal::UObject*>(u"Controller", nullptr);
    mod->local_pawn = pawn;
    VekMP::LocalMountPairCache& pairing = mod->local_mount_pair;
    pairing.cached_pawn = VekMP::make_object_ref(pawn);
    pairing.controller = VekMP::make_weak_object_handle(controller);
    pairing.last.state = 2;
    pairing.last_valid = true;
    EXPECT_EQ(VekMP::sample_local_player(*mod, sample).pawn, pawn);
    E::fields(controller).set<RC::Unreal::UObject*>(u"Player", nullptr);
    VekMP::sample_local_player(*mod, sample);
    EXPECT_EQ(sample.pawn, nullptr) << "a controller without a local player was taken";
    EXPECT_EQ(sample.controller, nullptr);
    E::fields(controller).set<RC::Unreal::UObject*>(u"Player", local_player);
}

TEST_F(ClientBridgeTest, DroppingTheBindingBarsTheArmorRetiresCustomizationAndForgetsThePawnsState) {
    VekMP::ArmorAuthority& armor = mod->session.armor;
    armor.revision = 4;
    armor.canonical = 2;
    armor.flight = armor.pending = armor.armed = armor.correction = true;
    armor.sequence = 9;
    armor.intent = 3;
    armor.attempt = 2;
    mod->customization_table = std::make_unique<VekMP::CustomizationStateTable>();
    VekMP::CustomizationEntry& entry = mod->customization_table->entries[7];
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.status = u"applied";
    RC::Unreal::UObject* some = world.player_controller();
    mod->local.combat.animInstance = mod->local.combat.combatModule = mod->local.combat.locomotionModule = some;
    mod->local.ranged.component = some;
    // The drop tracking of the old pawn's inventory: its baseline and a candidate.
    mod->local.drops.baseline = {{0x55934d78u, 3}};
    mod->local.drops.baseline_valid = true;
    VekMP::DropCandidate candidate;
    candidate.item = 0x55934d78u;
    candidate.expected = 1;
    mod->local.drops.candidates.push_back(candidate);
    ASSERT_TRUE(mod->local.location.valid);
    ASSERT_EQ(mod->local.location.pawn, world.pawn());

    // A camera under control and the listener published for the old pawn.
    auto& camera = VekMP::camera_state(*mod->camera);
    world.tick(0.01f);  // the camera manager views the pawn
    {
        VekMP::Camera::Command position;
        position.op = VekMP::Camera::Operation::position;
        position.pose = {10, 20, 5, -30, 45, 0, 70};
        VekMP::LocalPlayerSample sample;
        VekMP::handle_camera_request(*mod->camera, VekMP::kCameraSourceClientRuntime, "cam", 5, 1,
                                     VekMP::Camera::write_camera_command_json(position),
                                     VekMP::sample_local_player(*mod, sample), VekMP::Platform::tick_count_ms());
    }
    ASSERT_TRUE(camera.active) << (camera.results.empty() ? std::string("no result") : camera.results.back().error);
    camera.results.clear();
    auto& listener = mod->client_bridge.requests.listener;
    listener.last_pawn = world.pawn();
    listener.next_publish_ms = 12345;

    VekMP::invalidate_local_pawn_binding(*mod, u"test reason");
    EXPECT_EQ(mod->local_pawn, nullptr);
    EXPECT_FALSE(camera.active) << "the camera stayed on the old pawn";
    ASSERT_EQ(camera.results.size(), 1u);
    EXPECT_EQ(camera.results[0].owner, "cam");
    EXPECT_EQ(camera.results[0].error, "camera-pawn-replaced");
    EXPECT_EQ(listener.last_pawn, nullptr) << "the listener stays on the old pawn";
    EXPECT_EQ(listener.next_publish_ms, 0);
    EXPECT_EQ(occurrences(read_all(mod->config.runtime_folder / "armor-authority.log"), "armor-authority pawn-invalidated-barrier"), 1u);
    EXPECT_FALSE(armor.flight || armor.pending || armor.armed || armor.correction);
    EXPECT_EQ(armor.sequence, 0u);
    EXPECT_EQ(armor.intent, 0u);
    EXPECT_EQ(armor.attempt, 0u);
    EXPECT_EQ(armor.observer_revision, 4u);
    EXPECT_EQ(armor.observed_armor, 2u);
    EXPECT_TRUE(entry.role_dirty[0] && entry.role_dirty[1]);
    EXPECT_TRUE(entry.status.empty());
    EXPECT_FALSE(mod->local.location.valid);
    EXPECT_EQ(mod->local.location.pawn, nullptr);
    EXPECT_EQ(mod->local.combat.animInstance, nullptr);
    EXPECT_EQ(mod->local.combat.combatModule, nullptr);
    EXPECT_EQ(mod->local.combat.locomotionModule, nullptr);
    EXPECT_EQ(mod->local.ranged.component, nullptr);
    EXPECT_FALSE(mod->local.drops.baseline_valid) << "the next pawn's inventory would be taken for drops of the old one's";
    EXPECT_TRUE(mod->local.drops.baseline.empty());
    EXPECT_TRUE(mod->local.drops.candidates.empty());
    EXPECT_EQ(occurrences(read_all(mod->config.runtime_folder / "local-player-binding.log"), "reason=\"test reason\""), 1u);
}

// The mod object in the simulated game writes the catalogue of the shipped tables once, and the
// progression status on the first 8 ticks of every 300 with the pawn the authority bound.
TEST_F(ClientBridgeTest, ProgressionCatalogueAndStatusHoldTheShippedTablesAndTheBoundPawn) {
    const auto catalogue = nlohmann::json::parse(read_all(mod->config.runtime_folder / "player-progression-catalog.json"), nullptr, false);
    ASSERT_TRUE(catalogue.is_object());
    EXPECT_EQ(catalogue["stats"].size(), 59u);
    EXPECT_EQ(catalogue["skills"].size(), 71u);
    EXPECT_EQ(catalogue["guilds"].size(), 14u);
    EXPECT_EQ(catalogue["testRunes"].size(), 27u);
    EXPECT_EQ(catalogue["testMeleeWeapons"].size(), 103u);
    EXPECT_EQ(catalogue["stats"][25], (nlohmann::json{{"id", 25}, {"key", "experience"}, {"min", 0}, {"max", 1e9}}));
    EXPECT_EQ(catalogue["skills"][3], (nlohmann::json{{"id", 3}, {"key", "climbing"}, {"class", "GE_Skill_Wallclimbing"}}));
    EXPECT_EQ(catalogue["guilds"][13], (nlohmann::json{{"id", 13}, {"key", "guru"}}));
    EXPECT_EQ(catalogue["testRunes"][1], (nlohmann::json{{"key", "fire_bolt"}, {"class", "ItAr_Rune_FireBolt"}}));
    EXPECT_EQ(catalogue["testMeleeWeapons"][0], (nlohmann::json{{"key", "1h_axe_01"}, {"class", "ItMw_1H_Axe_01"}}));

    const auto status_path = mod->config.runtime_folder / "player-progression-status.json";
    mod->config.debug_writes = true;
    mod->session.progression.lastRequestId = 6;
    mod->session.authority_result = u"inventory-reconcile-complete";
    // Written once in every 300 ticks, with the progression work of every 8th tick that falls on
    // ticks 300..307.
    while (mod->tick.load() % 300 != 299) tick(1);
    std::filesystem::remove(status_path);
    tick(1);
    std::uint64_t writes = 0;
    for (int i = 0; i < 300; ++i) {
        const bool written = std::filesystem::exists(status_path);
        writes += written ? 1 : 0;
        if (written) {
            EXPECT_LE(mod->tick.load() % 300, 8u) << mod->tick.load();
            const auto status = nlohmann::json::parse(read_all(status_path), nullptr, false);
            ASSERT_TRUE(status.is_object());
            EXPECT_TRUE(status["liveGame"]["pawnKnown"].get<bool>());
            EXPECT_GT(status["liveGame"]["targetGeneration"].get<int>(), 0);
            EXPECT_EQ(status["lastRequestId"], 6);
            EXPECT_EQ(status["lastResult"], VekMP::utf16_to_utf8_lossy(mod->session.authority_result));
            EXPECT_FALSE(status["lastResult"].get<std::string>().empty());
            std::filesystem::remove(status_path);
        }
        tick(1);
    }
    EXPECT_EQ(writes, 1u);
}
