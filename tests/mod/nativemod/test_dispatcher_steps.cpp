// Single steps of the per-tick dispatcher and of the fallback update tick on the simulated world:
// the camera's end without the client pipe and its rig kept from the world policy, the pawn that
// fails the ownership test, the actor-tick fallback, the server event sender, the warm-up pacing,
// and what the update tick writes; what the mod object's end gives back to the game.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mod/base/user_folders.hpp"
#include "mod/bridge/bridge_services.hpp"
#include "mod/bridge/camera_state.hpp"
#include "mod/core/cursor_guard.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/base/native_log.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/session/device_identity.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/world/story/notification_visuals.hpp"
#include "mod/world/story/story_guards.hpp"
#include "platform/registry/registry.hpp"
#include "mod/world/world_policy.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "common/sha256.hpp"
#include "modhost/engine.hpp"
#include "modhost/hooks.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"
#include "protocol/camera_command.hpp"
#include "protocol/resource_event.hpp"
#include "sim/content/content.hpp"
#include "sim/content/door_content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "mod/local/local_services.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "tests/common/test_message.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/nativemod/enet_pair.hpp"
#include "tests/mod/base/test_helpers.hpp"

using namespace RC::Unreal;
using VekMP::VekNativeMod;

namespace {

struct DispatcherDataHome {
    std::filesystem::path root;
    DispatcherDataHome() {
        char pattern[] = "/tmp/vek-dispatcher-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~DispatcherDataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
DispatcherDataHome dispatcher_home;

// A loopback ENet server and a connected client host and peer, handed to the mod's session.
struct LoopbackServer : VekTest::EnetPair {
    void hand_to(VekNativeMod& mod, std::uint32_t player_id) {
        mod.config.transport = "enet";  // the start-up hands it to the session
        mod.session.connected = true;
        mod.session.player_id = player_id;
        mod.session.enet_host = client;
        mod.session.enet_peer = peer;
        client = nullptr;  // closed with the session
    }
    // Every packet type the server receives within a short while.
    std::vector<int> received_types() {
        std::vector<int> types;
        ENetEvent event;
        for (int i = 0; i < 40; ++i) {
            if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                types.push_back(event.packet->dataLength > 6 ? event.packet->data[6] : -1);
                enet_packet_destroy(event.packet);
            }
        }
        return types;
    }
};

class DispatcherStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        VekTest::empty_folder(dispatcher_home.root);
        VekMP::close_event_logs();
        std::filesystem::create_directories(VekMP::default_runtime_folder());
        world.load_map();
        world.tick(0.01f);  // the camera manager views the pawn
        clock.tick_ms = next_clock_ms;
        scoped = std::make_unique<VekMP::Platform::ScopedClock>(clock);
    }
    void TearDown() override {
        scoped.reset();
        next_clock_ms = clock.tick_ms + 100000;
    }
    void dispatch(VekNativeMod& mod, int count = 1, std::uint64_t step_ms = 16) {
        for (int i = 0; i < count; ++i) {
            clock.advance_ms(step_ms);
            mod.on_engine_tick_post(world.engine(), 0.016f);
        }
    }
    // The local pawn bound by the dispatcher's own tracking and the session established, so the
    // local player is ready for the camera.
    void bind_ready(VekNativeMod& mod) {
        mod.session.connected = true;
        mod.session.player_id = 4;
        dispatch(mod);
        ASSERT_EQ(mod.local_pawn, world.pawn());
        ASSERT_EQ(mod.startup_state, 4u);
    }
    std::filesystem::path runtime_file(const VekNativeMod& mod, const char* name) const { return mod.config.runtime_folder / name; }

    VekSim::SimWorld world{VekSim::WorldOptions{}};
    VekMP::Platform::FakeClock clock;
    std::unique_ptr<VekMP::Platform::ScopedClock> scoped;
    static inline std::uint64_t next_clock_ms = 1'000'000;
};

// The camera a server script holds: the rig spawned as the view target.
UObject* take_camera_for_script(VekNativeMod& mod, std::uint64_t now_ms) {
    VekMP::Camera::Command position;
    position.op = VekMP::Camera::Operation::position;
    position.pose = {3, 4, 2, 0, 90, 0, 80};
    VekMP::LocalPlayerSample sample;
    VekMP::handle_camera_request(*mod.camera, VekMP::kCameraSourceServerScript, "cam", 0, 1,
                                 VekMP::Camera::write_camera_command_json(position), VekMP::sample_local_player(mod, sample), now_ms);
    return VekMP::camera_rig_actor(*mod.camera);
}

// A camera the client runtime holds ends in the first tick without the client pipe; one a server
// script holds stays, and its rig is handed to the world policy as the mod's own.
TEST_F(DispatcherStepTest, CameraStepEndsRuntimeControlWithoutThePipeAndProtectsTheRig) {
    struct Case {
        std::uint8_t source;
        std::int64_t generation;
        bool still_active;
    };
    for (const Case c : {Case{VekMP::kCameraSourceClientRuntime, 5, false}, Case{VekMP::kCameraSourceServerScript, 0, true}}) {
        SCOPED_TRACE(static_cast<int>(c.source));
        VekNativeMod mod;
        bind_ready(mod);
        ASSERT_TRUE(mod.camera);
        VekMP::Camera::Command position;
        position.op = VekMP::Camera::Operation::position;
        position.pose = {3, 4, 2, 0, 90, 0, 80};
        VekMP::LocalPlayerSample sample;
        VekMP::handle_camera_request(*mod.camera, c.source, "cam", c.generation, 1, VekMP::Camera::write_camera_command_json(position),
                                     VekMP::sample_local_player(mod, sample), clock.tick_ms);
        ASSERT_TRUE(VekMP::camera_state(*mod.camera).active);
        UObject* rig = VekMP::camera_rig_actor(*mod.camera);
        ASSERT_NE(rig, nullptr);
        EXPECT_EQ(mod.world_policy->owned_set.count(rig), 0u);

        dispatch(mod);
        EXPECT_EQ(VekMP::camera_state(*mod.camera).active, c.still_active);
        if (c.still_active) {
            EXPECT_EQ(mod.camera_rig_seen, rig);
            EXPECT_EQ(mod.world_policy->owned_set.count(rig), 1u);
        }
    }
}

// Bound after 181 ticks with the actor tick hook in place and the session on a loopback server.
class ActorTickDispatcherTest : public DispatcherStepTest {
protected:
    void bind(VekNativeMod& mod) {
        ASSERT_TRUE(server.connected);
        server.hand_to(mod, 9);
        mod.config.actor_tick_hook = true;
        dispatch(mod, 181);
        ASSERT_TRUE(mod.actor_tick_hook_installed);
        ASSERT_EQ(mod.local_pawn, world.pawn());
    }
    LoopbackServer server;
};

// Once the actor tick drives the capture the dispatcher no longer tracks the pawn: one that fails
// the ownership test is let go at once (and looked for again), never kept as the local player.
TEST_F(ActorTickDispatcherTest, PawnFailingTheOwnershipTestIsLetGo) {
    VekNativeMod mod;
    bind(mod);
    UClass* cls = static_cast<UClass*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshActor"));
    ASSERT_NE(cls, nullptr);
    UObject* stranger = static_cast<UObject*>(world.spawn_actor(cls, {100, 0, 0}, {0, 0, 0}));
    while (mod.dispatch_count % 5 != 3) dispatch(mod);
    mod.local_pawn = stranger;
    dispatch(mod);  // not a fifth dispatch: nothing is bound again
    EXPECT_EQ(mod.local_pawn, nullptr);
    dispatch(mod);  // the fifth: the real pawn again
    EXPECT_EQ(mod.local_pawn, world.pawn());
}

// The dispatcher runs the actor-tick pass itself when the pawn's own tick did not run in the
// previous tick, and leaves it to the pawn's tick when it did (here: the pass the dispatcher ran).
TEST_F(ActorTickDispatcherTest, FallbackRunsTheActorTickPassOnlyWhenThePawnDidNotTick) {
    VekNativeMod mod;
    bind(mod);
    const auto fallbacks = mod.engine_tick_fallbacks;
    mod.actor_tick_proxy_tick = mod.tick.load();  // the pass ran in this tick
    dispatch(mod);
    EXPECT_EQ(mod.engine_tick_fallbacks, fallbacks);
    EXPECT_EQ(mod.actor_tick_proxy_tick, mod.tick.load() - 1);
    dispatch(mod);
    EXPECT_EQ(mod.engine_tick_fallbacks, fallbacks + 1);
    EXPECT_EQ(mod.actor_tick_proxy_tick, mod.tick.load());
}

// After a dispatcher tick the server event sender reaches the server through this mod object's
// session once the server welcomed it; once the mod object is gone it refuses.
// The mod object takes the game's consumption calls only on the game thread and only while its
// pawn is the local player: a call from another thread, or while the pawn is not possessed, is
// not looked at (no candidate noted); the same call on the game thread is.
TEST_F(DispatcherStepTest, ConsumptionCallsOnlyOnTheGameThreadForTheLocalPlayer) {
    VekSim::register_local_player_verbs();
    VekSim::register_world_item_verbs();
    VekSim::Driver driver = VekSim::Driver::parse("1 give 20 1");
    for (int i = 1; i <= 170; ++i) {
        driver.apply(world, static_cast<std::uint64_t>(i));
        world.tick(1.0f / 60);
    }
    VekNativeMod mod;
    bind_ready(mod);
    UObject* container = VekMP::find_inventory_data_module(world.pawn());
    ASSERT_NE(container, nullptr);
    auto* consume = static_cast<RC::Unreal::UFunction*>(container->GetFunctionByNameInChain(u"Multicast_ConsumeItem"));
    ASSERT_NE(consume, nullptr);
    std::int32_t entry = 0;
    for (std::int32_t id = 100; id < 120 && entry == 0; ++id)
        if (VekMP::find_replicated_item_by_entry_id(container, id) == 0x55934d78u) entry = id;
    ASSERT_NE(entry, 0);
    std::vector<std::uint8_t> parms(consume->GetParmsSize());
    VekSim::E::Parms p(consume, parms.data());
    p.set<RC::Unreal::uint8>(u"InventoryType", 1);
    p.set<RC::Unreal::int32>(u"ID", entry);
    std::uint32_t& candidate = mod.session.consumables.tracking.candidateItemId;

    std::thread([&] { VekMP::on_consumable_authority_call(mod, container, consume, parms.data()); }).join();
    EXPECT_EQ(candidate, 0u) << "another thread";
    UObject* controller = world.player_controller();
    VekSim::E::fields(controller).set<UObject*>(u"Pawn", nullptr);
    VekSim::E::fields(controller).set<UObject*>(u"AcknowledgedPawn", nullptr);
    VekMP::on_consumable_authority_call(mod, container, consume, parms.data());
    EXPECT_EQ(candidate, 0u) << "the pawn is not possessed";
    VekSim::E::fields(controller).set<UObject*>(u"Pawn", world.pawn());
    VekSim::E::fields(controller).set<UObject*>(u"AcknowledgedPawn", world.pawn());
    VekMP::on_consumable_authority_call(mod, container, consume, parms.data());
    EXPECT_EQ(candidate, 0x55934d78u);
}

TEST_F(DispatcherStepTest, ServerEventSenderIsBoundToTheModObject) {
    LoopbackServer server;
    ASSERT_TRUE(server.connected);
    VekMP::Net::ResourceEventMessage message;
    message.player_id = 7;
    message.sequence = 1;
    message.resource = "chat";
    message.event = "say";
    {
        VekNativeMod mod;
        mod.install_startup_hooks();
        server.hand_to(mod, 7);
        dispatch(mod);
        ASSERT_TRUE(static_cast<bool>(VekMP::server_event_sender));
        ASSERT_TRUE(mod.session.peer_connected());
        // Not before the server's welcome, nor on a session that counts as gone.
        mod.session.player_id = 0;
        EXPECT_FALSE(VekMP::server_event_sender(message));
        mod.session.player_id = 7;
        mod.session.connected = false;
        EXPECT_FALSE(VekMP::server_event_sender(message));
        mod.session.connected = true;
        EXPECT_TRUE(VekMP::server_event_sender(message));
        enet_host_flush(mod.session.enet_host);
        const std::vector<int> types = server.received_types();
        EXPECT_NE(std::find(types.begin(), types.end(), 18), types.end());
    }
    ASSERT_TRUE(static_cast<bool>(VekMP::server_event_sender));
    EXPECT_FALSE(VekMP::server_event_sender(message));
}

// The warm-up loads one asset at most every 250 ms: four steps take at least 750 ms of ticks.
TEST_F(DispatcherStepTest, RemoteWarmUpTakesOneStepEvery250Ms) {
    VekNativeMod mod;
    ASSERT_TRUE(mod.config.remote_warmup);
    bind_ready(mod);
    std::vector<std::uint64_t> step_times;
    std::uint32_t step = mod.remote_warmup_step;
    if (step > 0) step_times.push_back(clock.tick_ms);
    for (int i = 0; i < 200 && !mod.remote_warmup_done; ++i) {
        dispatch(mod);
        if (mod.remote_warmup_step != step || mod.remote_warmup_done) {
            step = mod.remote_warmup_step;
            step_times.push_back(clock.tick_ms);
        }
    }
    ASSERT_TRUE(mod.remote_warmup_done);
    ASSERT_EQ(step_times.size(), 4u);  // mesh, overlay class, bow class, done
    for (std::size_t i = 1; i < step_times.size(); ++i) EXPECT_GE(step_times[i] - step_times[i - 1], 250u) << "step " << i;
}

// The fallback update tick: nothing at all once the engine's tick drives the mod; the light
// telemetry at most once a second.
TEST_F(DispatcherStepTest, UpdateTickStopsOnceTheTickHookDrivesAndWritesTelemetryOnceASecond) {
    VekNativeMod mod;
    const auto telemetry = [&] {
        std::ifstream file(runtime_file(mod, "native-light-telemetry.json"));
        return nlohmann::json::parse(file);
    };
    mod.run_update_tick();
    EXPECT_EQ(telemetry().at("tick").get<int>(), 1);
    mod.proxy_updates = 3;
    clock.advance_ms(600);
    mod.run_update_tick();
    EXPECT_EQ(telemetry().at("tick").get<int>(), 1) << "written again within the second";
    clock.advance_ms(500);
    mod.run_update_tick();
    EXPECT_EQ(telemetry().at("tick").get<int>(), 3);
    EXPECT_EQ(telemetry().at("proxyUpdatesPerSec").get<int>(), 3);

    mod.tick_hook_drives = true;
    clock.advance_ms(2000);
    mod.run_update_tick();
    EXPECT_EQ(mod.tick.load(), 3);
    EXPECT_EQ(telemetry().at("tick").get<int>(), 3);
}

// The mod object's end on the game thread gives the view back to the pawn and destroys the rig.
TEST_F(DispatcherStepTest, ShutDownGivesTheViewBackToThePawn) {
    auto mod = std::make_unique<VekNativeMod>();
    bind_ready(*mod);
    UObject* rig = take_camera_for_script(*mod, clock.tick_ms);
    ASSERT_NE(rig, nullptr);
    dispatch(*mod);
    namespace E = RC::Unreal::Engine;
    const auto view_target = [&] {
        UObject* manager = E::fields(world.player_controller()).get<UObject*>(u"PlayerCameraManager");
        auto* p = CastField<FStructProperty>(manager->GetPropertyByNameInChain(u"ViewTarget"));
        return E::Parms(p->GetStruct(), p->ContainerPtrToValuePtr<void>(manager)).get<UObject*>(u"Target");
    };
    ASSERT_EQ(view_target(), rig);
    mod.reset();
    EXPECT_EQ(view_target(), world.pawn());
}

// A mod object that swapped the game's SetCursor import gives it back when it goes: the game's
// calls no longer reach the guard.
TEST_F(DispatcherStepTest, ShutDownGivesTheCursorImportBack) {
    VekMP::Platform::HeadlessWindowSystem& ws = VekMP::Platform::headless_window_system();
    const VekMP::Platform::CursorHandle arrow = ws.load_standard_cursor(VekMP::Platform::kCursorArrow);
    ::SetCursor(arrow);  // this program is the game: its import of SetCursor, bound
    void** slot = VekMP::find_set_cursor_import_slot();
    ASSERT_NE(slot, nullptr);
    void* const real = *slot;
    {
        VekNativeMod mod;
        ASSERT_TRUE(VekMP::cursor_guard_active());
        EXPECT_EQ(*slot, reinterpret_cast<void*>(&VekMP::set_cursor_hook));
    }
    EXPECT_FALSE(VekMP::cursor_guard_active());
    EXPECT_EQ(*slot, real);
}

// A step of the update tick that throws leaves "native-update-exception.json" (the tick, the
// kind and the message); the next update runs again.
TEST_F(DispatcherStepTest, UpdateTickFailureIsWrittenToTheExceptionFile) {
    VekNativeMod mod;
    mod.run_update_tick();
    mod.config.anim_hook_debug = true;
    RC::Unreal::Hook::RefuseNextRegistration("refused \"pre\" hook");
    mod.run_update_tick();
    EXPECT_FALSE(mod.anim_pre_hook_installed);
    std::ifstream file(runtime_file(mod, "native-update-exception.json"));
    ASSERT_TRUE(file.is_open());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\"tick\":2,\"exception\":\"std\",\"what\":\"refused \\\"pre\\\" hook\"}\n");
    mod.run_update_tick();
    EXPECT_TRUE(mod.anim_pre_hook_installed);
    EXPECT_EQ(mod.tick.load(), 3);
}

// The mod object starts the pipe bridge's thread; the start-up hooks write the engine
// configuration's throttle block and put the chapter region guard in place (said once in the log).
TEST_F(DispatcherStepTest, StartUpRunsThePipeBridgeWritesTheThrottleBlockAndInstallsTheChapterGuard) {
    VekMP::reset_story_guards();
    VekNativeMod mod;
    ASSERT_TRUE(mod.pipe_bridge);
    EXPECT_TRUE(mod.pipe_bridge->thread.joinable());
    ASSERT_FALSE(mod.engine_ini_written);
    mod.install_startup_hooks();
    EXPECT_TRUE(mod.engine_ini_written);
    std::ifstream in(VekMP::native_debug_log_path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;  // the log is UTF-16LE; its ASCII is enough here
    for (std::size_t i = 0; i < bytes.size(); i += 2) text.push_back(bytes[i]);
    const std::string line = "chapter1 region action pre-dispatch guard installed";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
}

// The start-up installs the masking of the game's own area banner: once the mod is connected
// with its pawn, the banner the game shows is made transparent and counted.
TEST_F(DispatcherStepTest, StartUpInstallsTheMaskOfTheGamesAreaBanner) {
    VekMP::reset_area_notification_mask();
    VekNativeMod mod;
    mod.install_startup_hooks();
    bind_ready(mod);
    dispatch(mod, 2);
    const std::uint64_t masked = VekMP::masked_area_notification_count();
    UObject* banner = VekSim::show_native_area_banner(world.player_controller());
    ASSERT_NE(banner, nullptr);
    EXPECT_FLOAT_EQ(VekSim::E::fields(banner).get<float>(u"RenderOpacity"), 0.0f);
    EXPECT_EQ(VekMP::masked_area_notification_count(), masked + 1);
}

// The world policy of the mod object leaves the mount its own spawn trial brought into the world
// (and the trial's request) alone, and only those.
TEST_F(DispatcherStepTest, TheWorldPolicyExemptsTheModsMountTrial) {
    VekMP::mount_work() = VekMP::MountWork{};
    VekMP::mount_trial_requests() = VekMP::MountTrialRequests{};
    VekNativeMod mod;
    mod.install_startup_hooks();
    bind_ready(mod);
    ASSERT_TRUE(VekMP::request_mount_spawn_trial("mounts", "spawn"));
    UObject* mount = nullptr;
    for (int i = 0; i < 60 && mount == nullptr; ++i) {
        world.tick(0.02f);
        dispatch(mod, 1, 20);
        mount = VekMP::resolve_object_reference(VekMP::mount_work().trial.mount);
    }
    ASSERT_NE(mount, nullptr);
    ASSERT_NE(mod.world_policy, nullptr);
    EXPECT_TRUE(mod.world_policy->exempt(mount));
    EXPECT_TRUE(mod.world_policy->exempt(VekMP::resolve_object_reference(VekMP::mount_work().trial.spawn_request)));
    EXPECT_FALSE(mod.world_policy->exempt(world.pawn()));
    dispatch(mod, 10, 20);
    EXPECT_EQ(VekMP::resolve_object_reference(VekMP::mount_work().trial.mount), mount) << "the policy's passes kept it";
    VekMP::mount_work() = VekMP::MountWork{};
    VekMP::mount_trial_requests() = VekMP::MountTrialRequests{};
}

// A device registration that cannot be read leaves no identity behind: no key, no key id, and the
// line that says network authentication is off.
TEST_F(DispatcherStepTest, AnUnreadableDeviceRegistrationLeavesNoIdentity) {
    VekMP::Platform::RegistryStore registry;
    ASSERT_TRUE(registry.write_value(std::string(VekMP::kDeviceIdentityRegistryKey), std::string(VekMP::kDeviceIdentityRegistryValue),
                                     VekMP::Platform::RegistryValueType::string,
                                     VekMP::Platform::RegistryStore::encode_string(u"v9|unknown-provider")));
    VekNativeMod mod;
    dispatch(mod);
    EXPECT_EQ(mod.session.device_identity, nullptr);
    EXPECT_TRUE(mod.session.device_key_id.empty());
    std::ifstream in(VekMP::native_debug_log_path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;  // the log is UTF-16LE; its ASCII is enough here
    for (std::size_t i = 0; i < bytes.size(); i += 2) text.push_back(bytes[i]);
    EXPECT_NE(text.find("device identity unavailable; network authentication disabled"), std::string::npos);
    EXPECT_EQ(text.find("device identity ready"), std::string::npos);
}

// A push that is running when the local pawn mounts ends in the next tick, without a completion,
// and does not resume once the pawn is on foot again (it would carry the pawn to its old target).
TEST_F(DispatcherStepTest, ALocalPushEndsWhenThePawnMounts) {
    struct Disarm {
        ~Disarm() { VekMP::reset_local_mount_tracking(); }
    } disarm;
    VekNativeMod mod;
    bind_ready(mod);
    const vektest::TestMessage push = vektest::TestMessage(VekMP::MessageType::HitResult, 78)
                                          .put<std::uint32_t>(7, 9)
                                          .put<std::uint32_t>(11, 4)
                                          .put<std::uint32_t>(15, 1073741825)  // pushed from where it stands
                                          .put<std::uint8_t>(46, 2)
                                          .put<float>(66, 1.0f)
                                          .put<float>(74, 200.0f);
    mod.session_services.start_local_hit_displacement(push.bytes.data());
    ASSERT_TRUE(mod.local_hit_displacement.state.active);
    VekMP::RidingTrial& riding = VekMP::mount_work().riding;
    riding.armed = true;
    riding.armed_human_ref = VekMP::capture_object_reference(world.pawn());
    riding.armed_human = riding.armed_human_ref.handle;
    ASSERT_TRUE(mod.session_services.local_pawn_mount_riding());
    dispatch(mod);
    EXPECT_FALSE(mod.local_hit_displacement.state.active);
    VekMP::reset_local_mount_tracking();
    double x0 = 0, y0 = 0, z0 = 0;
    ASSERT_TRUE(mod.session_services.read_local_pawn_location(x0, y0, z0));
    dispatch(mod, 150, 20);  // well past the push's 1533 ms
    double x = 0, y = 0, z = 0;
    ASSERT_TRUE(mod.session_services.read_local_pawn_location(x, y, z));
    EXPECT_EQ(x, x0) << "the pawn was carried to the old push's target";
    EXPECT_EQ(mod.local_hit_displacement.localHitDisplacementCompletions, 0u);
}


// A remote player's shot, spell projectile and ice piece tables are not read while known empty.
// After a tick that found them empty, a slot the session's handlers fill is seen by each scan of
// the next tick: the arrow's and the projectile's visuals are spawned, a piece the game destroyed
// is freed, and the world policy's listing holds each visual.
TEST_F(DispatcherStepTest, ASlotFilledAfterATickThatFoundItsTableEmptyIsSeenByTheNextTick) {
    constexpr std::uint32_t kBob = 7;
    using vektest::TestMessage;
    using VekMP::MessageType;
    const TestMessage arrow = TestMessage(MessageType::RangedProjectile, 87)
                                  .put<std::uint32_t>(7, 41)
                                  .put<std::uint32_t>(11, kBob)
                                  .put<std::uint32_t>(15, 3)
                                  .put<std::uint32_t>(19, 2)
                                  .put<std::uint8_t>(31, 7)
                                  .put<float>(75, 1.0f);
    const auto bolt_of = [](std::uint32_t owner) {
        return TestMessage(MessageType::SpellProjectileSpawn, 65)
            .put<std::uint32_t>(7, 10)
            .put<std::uint32_t>(11, owner)
            .put<std::uint32_t>(15, 1)
            .put<std::uint16_t>(27, 2)
            .put<std::uint8_t>(29, 1)
            .put<float>(57, 10.0f)
            .put<float>(61, 5.0f);
    };
    const TestMessage bolt = bolt_of(kBob);
    // The local player's own (player 4 after `bind_ready`): its visual starts 180 ms after the spawn.
    const TestMessage own_bolt = bolt_of(4);
    // An ice block of Bob's cast that struck the world.
    const TestMessage ice = TestMessage(MessageType::SpellImpact, 73)
                                .put<std::uint32_t>(7, 12)
                                .put<std::uint32_t>(11, kBob)
                                .put<std::uint16_t>(31, 11)
                                .put<std::uint8_t>(34, 2)
                                .put<float>(37, 100.0f);
    enum class Seen { shot_visual, projectile_visual, piece_listed, piece_freed, own_projectile_visual };
    struct Case {
        const char* name;
        const TestMessage* message;
        Seen seen;
    };
    for (const Case& c : {Case{"arrow", &arrow, Seen::shot_visual}, Case{"spell projectile", &bolt, Seen::projectile_visual},
                          Case{"ice piece", &ice, Seen::piece_listed}, Case{"ice piece destroyed by the game", &ice, Seen::piece_freed},
                          Case{"own spell projectile", &own_bolt, Seen::own_projectile_visual}}) {
        SCOPED_TRACE(c.name);
        VekNativeMod mod;
        bind_ready(mod);
        mod.session.magic_replication = true;
        VekMP::RemotePlayerState& bob = *mod.session.registry.find_or_create_player_state(kBob);
        bob.snapshot_seen = true;
        dispatch(mod);
        ASSERT_FALSE(bob.ranged_shots.possibly_used());
        ASSERT_FALSE(bob.spell_projectiles.possibly_used());
        ASSERT_FALSE(bob.items.ice_pieces.possibly_used());
        ASSERT_FALSE(mod.session.local_cast.projectiles.possibly_used());

        mod.session.dispatch_received_message(c.message->bytes.data(), c.message->bytes.size(), 1, nullptr);
        mod.session.clear_player_selection();
        const VekMP::RemotePlayerState& seen = bob;
        if (c.seen == Seen::piece_freed) {
            ASSERT_TRUE(seen.items.ice_pieces[0].in_use);
            world.destroy_actor(static_cast<AActor*>(seen.items.ice_pieces[0].actor));
        }
        dispatch(mod, 1, c.seen == Seen::own_projectile_visual ? 200 : 16);
        void* visual = nullptr;
        switch (c.seen) {
            case Seen::shot_visual:
                ASSERT_TRUE(seen.ranged_shots[0].active);
                visual = seen.ranged_shots[0].actor;
                break;
            case Seen::projectile_visual:
                ASSERT_TRUE(seen.spell_projectiles[0].live);
                visual = seen.spell_projectiles[0].actor;
                break;
            case Seen::piece_listed:
                ASSERT_TRUE(seen.items.ice_pieces[0].in_use);
                visual = seen.items.ice_pieces[0].actor;
                break;
            case Seen::piece_freed:
                EXPECT_FALSE(seen.items.ice_pieces[0].in_use) << "the upkeep frees a piece the game destroyed";
                EXPECT_EQ(seen.items.ice_pieces[0].actor, nullptr);
                continue;
            case Seen::own_projectile_visual: {
                const VekMP::SpellProjectileSlot& own = std::as_const(mod.session.local_cast.projectiles)[0];
                ASSERT_TRUE(own.live);
                EXPECT_NE(own.actor, nullptr) << "the local player's projectile is shown";
                continue;
            }
        }
        ASSERT_NE(visual, nullptr);
        const std::vector<UObject*>& listed = mod.policy_presentation_actors;
        EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<UObject*>(visual)), listed.end()) << "the world policy keeps it";
    }
}

// The burn tables (each remote player's and the local player's) are not read while known empty. A
// burn entry filled after a tick that found them empty, as the impact handler fills it, is kept up
// by the next tick: one whose time is over is released.
TEST_F(DispatcherStepTest, ABurnFilledAfterATickThatFoundNoneIsKeptUpByTheNextTick) {
    constexpr std::uint32_t kBob = 7;
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local player's burns" : "remote player's burns");
        VekNativeMod mod;
        bind_ready(mod);
        mod.session.magic_replication = true;
        VekMP::RemotePlayerState& bob = *mod.session.registry.find_or_create_player_state(kBob);
        bob.snapshot_seen = true;
        dispatch(mod);
        VekMP::BurnEffectSlots& burns = local ? mod.magic_presentation.local_impact.burns : bob.items.impact.burns;
        ASSERT_FALSE(burns.possibly_used());
        VekMP::BurnEffectEntry& entry = burns[2];
        entry.in_use = true;
        entry.target_id = kBob;
        entry.expiry_ms = 1.0;  // long over
        dispatch(mod);
        EXPECT_FALSE(std::as_const(burns)[2].in_use) << "the upkeep releases a burn whose time is over";
    }
}

// The door's current-step hook: on the game thread, for a door another player opened that the
// local player uses, the step the game returned is replaced and the correction logged (128 lines
// at most); on another thread, without a result, without the world policy or once the mod object
// is gone it does nothing.
TEST_F(DispatcherStepTest, TheDoorQueryHookCorrectsTheReturnedStepOnlyOnTheGameThread) {
    AActor* door = world.spawn_actor(VekSim::find_class(u"/Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C"), {300, 0, 0}, {},
                                     u"Door_Q", false);
    VekSim::DoorOptions options;
    options.at = {300, 0, 0};
    VekSim::build_door(door, options);
    world.finish_spawning(door);
    const std::u16string path = VekMP::Policy::lowercase_object_path(door);
    const std::string narrow(path.begin(), path.end());
    auto owned_mod = std::make_unique<VekNativeMod>();
    VekNativeMod& mod = *owned_mod;
    std::ofstream(mod.config.runtime_folder / "mechanism-catalog.tsv")
        << VekMP::sha256_hex_of_string(narrow).substr(0, 16) << "\t" << narrow
        << "\t/game/interactiveobjects/doors/io_xt_door.io_xt_door_c\t300\t0\t0\t1\n";
    dispatch(mod);  // start-up configures the world policy, which reads the catalog
    ASSERT_TRUE(mod.world_policy && mod.world_policy->configured);
    VekMP::MultiplayerWorldPolicy& policy = *mod.world_policy;
    for (int i = 0; i < 500 && !policy.initial_sweep_complete; ++i) {
        clock.advance_ms(20);
        world.tick(0.02f);
        policy.tick(world.pawn(), {}, {}, true);
    }
    ASSERT_TRUE(policy.initial_sweep_complete);
    policy.begin_mechanism_session(7, 1);
    VekMP::MechanismRecord& record = policy.mech.records.at(VekMP::mechanism_id_of_path(path));
    record.last_state.revision = 1;
    record.last_state.step = 1;
    record.last_state.step_count = 2;
    record.last_state.source_player = 2;
    record.last_state.accepted = 1;
    record.applied_revision = 1;
    UObject* mesh = VekSim::E::fields(door).get<UObject*>(u"m_SkeletalMeshComponent");
    VekSim::E::fields(VekSim::E::fields(mesh).get<UObject*>(u"AnimScriptInstance")).set<int32>(u"m_State", 1);
    VekSim::E::fields(VekSim::E::fields(door).get<UObject*>(u"m_InteractiveComponent")).set<int32>(u"m_NumUses", 1);
    UObject* component = VekSim::E::fields(door).get<UObject*>(u"DoorInteractive");
    ASSERT_EQ(mod.game_thread_id, VekMP::current_thread_id());

    const auto query = [&](std::int32_t native) {
        std::int32_t value = native;
        mod.reconcile_door_native_query(component, &value);
        return value;
    };
    const auto lines = [&] {
        std::ifstream in(mod.config.runtime_folder / "mechanism-handoff.log");
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);) {
            if (line.find("door native query corrected from=0 to=1") != std::string::npos) found.push_back(line);
        }
        return found;
    };
    std::int32_t other = -1;
    std::thread([&] { other = query(0); }).join();
    EXPECT_EQ(other, 0) << "another thread";
    mod.reconcile_door_native_query(component, nullptr);
    {
        auto owned = std::move(mod.world_policy);
        EXPECT_EQ(query(0), 0) << "no world policy";
        mod.world_policy = std::move(owned);
    }
    EXPECT_FALSE(record.query_corrected) << "the use is not spent";
    EXPECT_TRUE(lines().empty());

    EXPECT_EQ(query(0), 1);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("tickMs=", 0), 0u) << lines()[0];
    EXPECT_EQ(query(0), 0) << "once per use";
    // The 128th line is written; the 129th correction is made without a line.
    mod.door_query_correction_lines = 127;
    record.query_corrected = false;
    EXPECT_EQ(query(0), 1);
    EXPECT_EQ(lines().size(), 2u);
    record.query_corrected = false;
    EXPECT_EQ(query(0), 1);
    EXPECT_EQ(lines().size(), 2u);

    // Through the game's function: its post-hook replaces the step it returns, until the mod is gone.
    const auto game_query = [&] { return VekSim::E::call_function(component, u"GetCurrentStep").parms().get<int32>(u"ReturnValue"); };
    // The game loads the door's script function a little after start-up.
    for (int i = 0; i < 200 && component->GetClassPrivate()->FindFunctionByNameInChain(FName(u"GetCurrentStep", FNAME_Find)) == nullptr; ++i) {
        world.tick(0.02f);
    }
    clock.advance_ms(2000);
    mod.install_mechanism_door_query_hook();
    ASSERT_TRUE(mod.door_query_hook_installed);
    VekMP::active_mod.store(&mod);  // the mod object the host's hooks reach (cleared by its end)
    record.query_corrected = false;
    EXPECT_EQ(game_query(), 1);
    owned_mod.reset();
    ASSERT_EQ(VekMP::active_mod.load(), nullptr);
    EXPECT_EQ(game_query(), 0) << "the mod is gone";
}

}  // namespace
