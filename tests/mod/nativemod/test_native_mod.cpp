// The mod object in-process on the engine stand-in: dispatcher order, re-entry, failure
// clean-up, the hook installers' retries, and the shut-down order.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/core/cursor_guard.hpp"
#include "mod/base/crash_context.hpp"
#include "mod/base/state_resets.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/local/action_lifecycle.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/items/magic/ranged_shots.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/world/world_policy.hpp"
#include "mod/base/object_access.hpp"
#include "mod/base/user_folders.hpp"
#include "modhost/engine.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/nativemod/enet_pair.hpp"
#include "tests/mod/base/test_helpers.hpp"

using namespace RC::Unreal;
using VekMP::VekNativeMod;
using VekMP::ServerSession;

namespace {

// Every file the mod writes goes below one temporary data home, set before the first use of
// the default folders.
struct DataHome {
    std::filesystem::path root;
    DataHome() {
        char pattern[] = "/tmp/vek-nativemod-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~DataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
DataHome data_home;

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The main log is UTF-16LE; its ASCII lines are enough here.
std::vector<std::string> main_log_lines() {
    std::ifstream in(VekMP::native_debug_log_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char c = bytes[i];
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Gives the mod's registry remote players that have seen a snapshot.
void add_remote_players(VekNativeMod& mod, std::initializer_list<std::uint32_t> ids) {
    for (std::uint32_t id : ids) mod.session.registry.find_or_create_player_state(id)->snapshot_seen = true;
}

using VekTest::EnetPair;

class NativeModTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data home is the process's: each case starts without the logs an earlier one wrote.
        VekTest::empty_folder(data_home.root);
        VekMP::close_event_logs();
        std::filesystem::create_directories(VekMP::default_runtime_folder());
        Engine::boot(5, 1);
        clock.tick_ms = next_clock_ms;
        scoped = std::make_unique<VekMP::Platform::ScopedClock>(clock);
        UPackage* package = Engine::find_or_create_package(u"/Script/EngineTest");
        engine = static_cast<UEngine*>(NewObject<UObject>(package, UObject::StaticClass(), FName(u"TestEngine")));
    }
    void TearDown() override {
        scoped.reset();
        next_clock_ms = clock.tick_ms + 100000;  // the armor hook's throttle is process-wide
    }

    // Ticks the dispatcher directly with the clock advanced by `step_ms` before each tick.
    void run_ticks(VekNativeMod& mod, int count, std::uint64_t step_ms = 16) {
        for (int i = 0; i < count; ++i) {
            clock.advance_ms(step_ms);
            mod.on_engine_tick_post(engine, 0.016f);
        }
    }

    static UFunction* add_function(UClass* cls, const char16_t* name) {
        return Engine::FunctionBuilder(cls, name).param(Engine::Prop::Int(u"Count")).finish();
    }

    VekMP::Platform::FakeClock clock;
    std::unique_ptr<VekMP::Platform::ScopedClock> scoped;
    UEngine* engine = nullptr;
    static inline std::uint64_t next_clock_ms = 1'000'000;
};

TEST_F(NativeModTest, ConstructionDefaultsAndLogLines) {
    auto mod = std::make_unique<VekNativeMod>();
    EXPECT_EQ(mod->session.transport, "file");
    EXPECT_EQ(mod->session.server_host, "127.0.0.1");
    EXPECT_EQ(mod->session.server_port, 7777);
    EXPECT_EQ(mod->config.sync_distance, 15000.0);
    EXPECT_EQ(mod->config.player_name, "Player");
    EXPECT_EQ(mod->ModName, u"VekMultiplayerNative");
    EXPECT_EQ(mod->ModVersion, u"0.1.6");
    ASSERT_NE(mod->world_policy, nullptr);
    EXPECT_TRUE(static_cast<bool>(mod->world_policy->exemption_filter));
    EXPECT_EQ(VekMP::active_mod.load(), nullptr);  // published only by install_startup_hooks
    mod.reset();
    const auto lines = main_log_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines.back().find("VekNativeMod dtor"), std::string::npos);
}

TEST_F(NativeModTest, EngineLayerLinesReachTheModLogs) {
    {
        VekNativeMod mod;
        run_ticks(mod, 1);  // the configuration names the runtime folder
        VekMP::write_engine_mount_spawn_log(u"call-rejected probe");
        VekMP::write_engine_main_log(u"engine main probe");
        EXPECT_EQ(count_containing(read_lines(mod.config.runtime_folder / "mount-spawn.log"), "call-rejected probe"), 1u);
        EXPECT_EQ(count_containing(main_log_lines(), "engine main probe"), 1u);
    }
    // After the mod is gone the engine layer no longer reaches it.
    VekMP::write_engine_mount_spawn_log(u"after destruction");
}

TEST_F(NativeModTest, OneTickFollowsTheDispatcherOrder) {
    VekNativeMod mod;
    add_remote_players(mod, {7, 9});
    std::vector<std::string> trace;
    mod.trace_sink = [&trace](std::string_view step) { trace.emplace_back(step); };

    run_ticks(mod, 1);
    const std::vector<std::string> expected = {
        "update_work_prop_tracking", "release_scripted_prop_sets", "ensure_runtime_ready", "hook_retries",
        "startup_state", "confirm_native_riding", "local_pawn_validation", "local_pawn_binding",
        "publish_gameplay_ready", "story_and_mount_steps", "bind_server_event_sender", "process_client_pipe_requests",
        "update_world_object_registry", "input_audio_voice", "local_player_work", "presentation_check",
        "network_pass", "actor_tick_fallback", "position_and_freeze", "camera",
        "world_state", "pending_hit_effects", "update_mount_sync", "remote_player_pass", "server_monster_proxies", "remote_warmup", "append_synced_mount_actors", "world_policy_tick"};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(mod.session.registry.selected_player_id(), 0u);
    EXPECT_EQ(mod.tick.load(), 1);
    EXPECT_EQ(mod.dispatch_count, 1);
    EXPECT_EQ(mod.game_thread_id, VekMP::current_thread_id());
    EXPECT_TRUE(static_cast<bool>(VekMP::server_event_sender));

    // The start-up runs once and the runtime files exist afterwards.
    run_ticks(mod, 40);
    EXPECT_EQ(mod.runtime_ready_runs, 1u);
    EXPECT_EQ(mod.startup_state, 1u);  // more than 30 ticks, no milestone
    EXPECT_TRUE(std::filesystem::exists(mod.config.runtime_folder / "native-startup-status.json"));
    mod.trace_sink = nullptr;
}

TEST_F(NativeModTest, StartupStateMilestones) {
    VekNativeMod mod;
    struct Case {
        int ticks;
        bool load_map;
        bool main_map;
        std::uint32_t expected;
    };
    const Case cases[] = {{30, false, false, 0}, {31, false, false, 1}, {2, true, false, 3}, {2, true, true, 4}};
    for (const auto& c : cases) {
        VekNativeMod fresh;
        fresh.load_map_seen = c.load_map;
        fresh.main_map_loaded_seen = c.main_map;
        run_ticks(fresh, c.ticks);
        EXPECT_EQ(fresh.startup_state, c.expected) << c.ticks << " ticks";
    }
}

TEST_F(NativeModTest, ReentryIsRefusedWithoutCountingATick) {
    VekNativeMod mod;
    int inner_steps = 0;
    bool inner = false;
    bool done = false;
    mod.trace_sink = [&](std::string_view step) {
        if (inner) {
            ++inner_steps;
            return;
        }
        if (step == "camera" && !done) {
            done = true;
            inner = true;
            mod.on_engine_tick_post(engine, 0.016f);
            inner = false;
        }
    };
    run_ticks(mod, 1);
    EXPECT_EQ(inner_steps, 0);
    EXPECT_EQ(mod.tick.load(), 1);
    EXPECT_EQ(mod.dispatch_count, 1);
    EXPECT_FALSE(mod.in_engine_tick_post);
    mod.on_engine_tick_post(nullptr, 0.016f);  // no engine: nothing at all
    EXPECT_EQ(mod.tick.load(), 1);
    mod.trace_sink = nullptr;
}

TEST_F(NativeModTest, ExceptionInAStepClearsGuardsAndSelection) {
    VekNativeMod mod;
    add_remote_players(mod, {5});

    // A step that throws while a record is selected and the animation pass guard is held.
    mod.session.transport = "enet";
    mod.trace_sink = [&](std::string_view step) {
        if (step == "server_monster_proxies") {
            mod.in_remote_animation_pass = true;
            mod.session.select_player_state(5, false);
            throw 42;
        }
    };
    run_ticks(mod, 1);
    EXPECT_EQ(mod.session.registry.selected_player_id(), 0u);
    EXPECT_FALSE(mod.in_remote_animation_pass);
    EXPECT_FALSE(mod.in_engine_tick_post);
    EXPECT_FALSE(mod.in_actor_tick_proxy);
    EXPECT_FALSE(mod.in_anim_feed);
    EXPECT_EQ(count_containing(main_log_lines(), "engine post-tick GameThread update failed"), 1u);

    // The next pass starts clean and runs to the end.
    bool reached_end = false;
    mod.trace_sink = [&](std::string_view step) { reached_end |= step == "world_policy_tick"; };
    run_ticks(mod, 1);
    EXPECT_TRUE(reached_end);
    EXPECT_EQ(mod.tick.load(), 2);
    mod.trace_sink = nullptr;
}

TEST_F(NativeModTest, FallbackUpdateTickUntilTheEngineTickHookDrives) {
    VekNativeMod mod;
    mod.run_update_tick();
    EXPECT_EQ(mod.tick.load(), 1);
    EXPECT_EQ(mod.runtime_ready_runs, 1u);
    // The first update writes the light telemetry at once.
    std::ifstream file(mod.config.runtime_folder / "native-light-telemetry.json");
    const auto telemetry = nlohmann::ordered_json::parse(file);
    std::vector<std::string> keys;
    for (const auto& item : telemetry.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "tick", "proxyUpdatesPerSec", "snapshotSendsPerSec", "snapshotReceivesPerSec", "proxyApplyIntervalMaxMs",
        "actualTargetErrorMax", "snapshotBufferCount", "remoteSpeed", "remoteAnimSpeed", "remoteAnimShouldMove",
        "sendIntervalMs", "receiveIntervalMs", "receiveIntervalEmaMs", "receiveJitterEmaMs", "adaptiveRenderDelayMs",
        "frameMaxMs"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(telemetry.at("tick").get<int>(), 1);
    EXPECT_EQ(telemetry.at("adaptiveRenderDelayMs").get<double>(), 55.0);

    // Once the engine tick hook is in place the fallback does nothing at all. The start-up status
    // says the hooks are in.
    const auto status_line = [&] { return read_lines(mod.config.runtime_folder / "native-startup-status.json").at(3); };
    EXPECT_EQ(status_line(), "  \"hooksInstalled\": false,");
    mod.install_startup_hooks();
    ASSERT_TRUE(mod.engine_tick_hook_installed);
    EXPECT_TRUE(mod.hooks_installed);
    EXPECT_EQ(status_line(), "  \"hooksInstalled\": true,");
    mod.run_update_tick();
    EXPECT_EQ(mod.tick.load(), 1);
    Engine::fire_engine_tick_post(engine, 0.016f);
    EXPECT_EQ(mod.tick.load(), 2);
}

TEST_F(NativeModTest, LightTelemetryCountsProxyUpdatesAndTheLongestGapBetweenPasses) {
    VekNativeMod mod;
    add_remote_players(mod, {7, 9});
    mod.run_update_tick();  // the first write; the second comes after a second
    const auto read = [&] {
        std::ifstream file(mod.config.runtime_folder / "native-light-telemetry.json");
        return nlohmann::json::parse(file);
    };
    // Two passes over both players 40 ms apart, then one 120 ms later.
    const auto pass = [&] {
        mod.tick.fetch_add(1);
        for (std::uint32_t id : {7u, 9u}) {
            ASSERT_TRUE(mod.session.select_player_state(id, false));
            VekMP::update_remote_proxy(mod, nullptr);
        }
        mod.session.clear_player_selection();
    };
    pass();
    clock.advance_ms(40);
    pass();
    clock.advance_ms(120);
    pass();
    clock.advance_ms(1001);
    mod.run_update_tick();
    auto telemetry = read();
    EXPECT_EQ(telemetry.at("proxyUpdatesPerSec").get<int>(), 6);
    EXPECT_NEAR(telemetry.at("proxyApplyIntervalMaxMs").get<double>(), 120.0, 1.0);
    // The next second starts from nothing.
    clock.advance_ms(1001);
    mod.run_update_tick();
    telemetry = read();
    EXPECT_EQ(telemetry.at("proxyUpdatesPerSec").get<int>(), 0);
    EXPECT_EQ(telemetry.at("proxyApplyIntervalMaxMs").get<double>(), 0.0);
    EXPECT_EQ(telemetry.at("actualTargetErrorMax").get<double>(), 0.0);
}

// The local mesh audit runs under the animation audit only once the debug writer has been quiet
// for more than 600 ticks; "{}" until then.
TEST_F(NativeModTest, LocalMeshAuditWaitsForAQuietDebugWriter) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    EXPECT_EQ(mod.diagnostics.local_mesh_anim_stack, "{}");
    mod.diagnostics.last_dump_request_tick = 1000;
    mod.tick = 1601;
    VekMP::note_local_player_tracking(mod, world.pawn());
    EXPECT_EQ(mod.diagnostics.local_mesh_anim_stack, "{}") << "the audit is off";
    mod.config.anim_audit = true;
    mod.tick = 1600;
    VekMP::note_local_player_tracking(mod, world.pawn());
    EXPECT_EQ(mod.diagnostics.local_mesh_anim_stack, "{}") << "600 ticks since the last debug write";
    mod.tick = 1601;
    // Another skeletal mesh listed first is not the one described.
    UObject* pawn = world.pawn();
    FScriptArray* held = nullptr;
    int32 mesh_at = -1;
    for (const char16_t* list : {u"BlueprintCreatedComponents", u"InstanceComponents"}) {
        auto* array = static_cast<FScriptArray*>(pawn->GetValuePtrByPropertyNameInChain(list));
        for (int32 i = 0; i < array->Num() && mesh_at < 0; ++i) {
            UObject* c = static_cast<UObject**>(array->GetData())[i];
            if (c != nullptr && c->GetFullName().find(u"CharacterMesh0") != std::u16string::npos) held = array, mesh_at = i;
        }
    }
    ASSERT_GE(mesh_at, 0);
    FScriptArray& listed = *held;
    auto** components = static_cast<UObject**>(listed.GetData());
    ASSERT_LT(mesh_at + 1, listed.Num());
    UObject* armor = NewObject<UObject>(pawn, components[mesh_at]->GetClassPrivate(), FName(u"ArmorMesh"));
    components[mesh_at + 1] = components[mesh_at];
    components[mesh_at] = armor;
    VekMP::note_local_player_tracking(mod, pawn);
    EXPECT_NE(mod.diagnostics.local_mesh_anim_stack.find("CharacterMesh0"), std::string::npos) << mod.diagnostics.local_mesh_anim_stack;
    EXPECT_EQ(mod.diagnostics.local_mesh_anim_stack.find("ArmorMesh"), std::string::npos);
}

// Player 7 announced to the mod and its record; a proxy stands in as a static mesh actor.
VekMP::RemotePlayerState* telemetry_player(VekNativeMod& mod) {
    add_remote_players(mod, {7});
    mod.run_update_tick();
    return mod.session.registry.find_or_create_player_state(7);
}
UClass* stand_in_proxy_class() {
    return static_cast<UClass*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshActor"));
}

TEST_F(NativeModTest, LightTelemetryKeepsTheFarthestAProxyStoodFromItsSnapshot) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    VekMP::RemotePlayerState* record = telemetry_player(mod);
    UClass* cls = stand_in_proxy_class();
    ASSERT_NE(cls, nullptr);
    record->proxy_actor = world.spawn_actor(cls, {300, 400, 0}, {0, 0, 0});
    ASSERT_TRUE(mod.session.select_player_state(7, false));
    VekMP::update_remote_proxy(mod, nullptr);
    mod.session.clear_player_selection();
    clock.advance_ms(1001);
    mod.run_update_tick();
    std::ifstream file(mod.config.runtime_folder / "native-light-telemetry.json");
    EXPECT_NEAR(nlohmann::json::parse(file).at("actualTargetErrorMax").get<double>(), 500.0, 0.5);
}

// The location the proxy update read back stands for the proxy's; a proxy given up after the
// read (none left) is not measured.
TEST_F(NativeModTest, LightTelemetryTakesTheLocationTheProxyUpdateReadBack) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    VekMP::RemotePlayerState* record = telemetry_player(mod);
    UClass* cls = stand_in_proxy_class();
    ASSERT_NE(cls, nullptr);
    ASSERT_TRUE(record->snapshot_seen);
    ASSERT_TRUE(mod.session.select_player_state(7, false));
    VekMP::after_remote_proxy_update(mod, nullptr, VekMP::Vector3d{30, 40, 0});
    EXPECT_EQ(mod.actual_target_error_max, 0.0);
    record->proxy_actor = world.spawn_actor(cls, {300, 400, 0}, {0, 0, 0});
    VekMP::after_remote_proxy_update(mod, nullptr, VekMP::Vector3d{30, 40, 0});
    EXPECT_NEAR(mod.actual_target_error_max, 50.0, 1e-9);  // not the engine's 500
    mod.session.clear_player_selection();
}

// The animation values are those the animation feed keeps for the selected player; the primary
// record (nothing selected) has none.
TEST_F(NativeModTest, LightTelemetryShowsTheAnimationFeedOfTheSelectedPlayer) {
    VekNativeMod mod;
    telemetry_player(mod);
    VekMP::RemotePresentationRecord& feed = VekMP::remote_presentation_of(mod).of(7);
    feed.anim_speed = 152.5;
    feed.anim_should_move = true;
    const auto read = [&] {
        std::ifstream file(mod.config.runtime_folder / "native-light-telemetry.json");
        return nlohmann::json::parse(file);
    };
    ASSERT_TRUE(mod.session.select_player_state(7, false));
    mod.write_light_telemetry();
    auto telemetry = read();
    EXPECT_EQ(telemetry.at("remoteAnimSpeed").get<double>(), 152.5);
    EXPECT_TRUE(telemetry.at("remoteAnimShouldMove").get<bool>());
    mod.session.clear_player_selection();
    mod.write_light_telemetry();
    telemetry = read();
    EXPECT_EQ(telemetry.at("remoteAnimSpeed").get<double>(), 0.0);
    EXPECT_FALSE(telemetry.at("remoteAnimShouldMove").get<bool>());
}

// A remote player's weapon, torch fire and rune visual actors and its ice block pieces are handed
// to the world policy with its proxy, which keeps them as the mod's own.
TEST_F(NativeModTest, RemotePresentationActorsAreKeptByTheWorldPolicy) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    VekMP::RemotePlayerState* record = telemetry_player(mod);
    UClass* cls = stand_in_proxy_class();
    ASSERT_NE(cls, nullptr);
    const auto spawn = [&](double x) { return static_cast<UObject*>(world.spawn_actor(cls, {x, 0, 0}, {0, 0, 0})); };
    VekMP::RemoteItemsPresentation& items = record->items;
    items.weapon.actor = spawn(100);
    items.weapon.fire.actor = spawn(200);
    items.spell.visual.actor = spawn(300);
    items.ice_pieces[3].actor = spawn(400);
    items.ice_pieces[3].in_use = true;
    items.ice_pieces[3].expiry_ms = 1e12;
    const std::vector<UObject*> expected = {static_cast<UObject*>(items.weapon.actor), static_cast<UObject*>(items.weapon.fire.actor),
                                            static_cast<UObject*>(items.spell.visual.actor), static_cast<UObject*>(items.ice_pieces[3].actor)};
    // The spell pass would let go of a rune visual without a rune in the hand: it stays off here.
    mod.session.magic_replication = false;
    run_ticks(mod, 1);
    EXPECT_EQ(mod.policy_presentation_actors, expected);
    ASSERT_NE(mod.world_policy, nullptr);
    ASSERT_TRUE(mod.world_policy->configured && mod.world_policy->settings.enabled);
    for (UObject* actor : expected) EXPECT_EQ(mod.world_policy->owned_set.count(actor), 1u);
}

TEST_F(NativeModTest, ConsumableHooksRetryOncePerSecondAndInstallWhenLoaded) {
    VekNativeMod mod;
    run_ticks(mod, 1);  // start-up
    const auto log = mod.config.runtime_folder / "consumable-sync.log";
    const std::size_t before = read_lines(log).size();

    run_ticks(mod, 62, 16);  // 992 ms: no attempt yet
    EXPECT_EQ(read_lines(log).size(), before);
    run_ticks(mod, 1, 16);  // a second after the first attempt
    EXPECT_EQ(read_lines(log).size(), before + 1);
    EXPECT_EQ(mod.consumable_hook_mask, 0);

    UClass* container = Engine::ClassBuilder(u"/Script/Vek.DataModule_Container", nullptr).finish();
    UFunction* consume = add_function(container, u"Multicast_ConsumeItem");
    add_function(container, u"Multicast_ConsumeItemOfType");
    // The armor and door query hooks come in the same pass, after the line; the next line's count
    // covers every script hook.
    UClass* visuals = Engine::ClassBuilder(u"/Script/Vek.CharacterVisualsComponent", nullptr).finish();
    add_function(visuals, u"SetNewArmor");
    UClass* door = Engine::ClassBuilder(u"/Script/Vek.DoorInteractiveComponent", nullptr).finish();
    Engine::FunctionBuilder(door, u"GetCurrentStep").ret(Engine::Prop::Int(u"")).finish();
    run_ticks(mod, 1, 1000);
    EXPECT_EQ(mod.consumable_hook_mask, 3);
    EXPECT_FALSE(mod.consumable_hooks_installed);
    EXPECT_TRUE(mod.armor_hook_installed);
    EXPECT_TRUE(mod.door_query_hook_installed);

    UClass* carry = Engine::ClassBuilder(u"/Script/Vek.CarryComponent", nullptr).finish();
    add_function(carry, u"Multicast_AttachVisualItem");
    run_ticks(mod, 1, 1000);
    EXPECT_EQ(mod.consumable_hook_mask, 7);
    EXPECT_TRUE(mod.consumable_hooks_installed);
    const auto lines = read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("consumable authority hooks=5 mask=7 attempts="), std::string::npos) << lines.back();
    run_ticks(mod, 5, 1000);
    EXPECT_EQ(read_lines(log).size(), lines.size());

    // The hooked function still runs, and its pre hook reaches the mod.
    UObject* object = NewObject<UObject>(container->GetOuter(), container);
    std::int32_t count = 1;
    object->ProcessEvent(consume, &count);
    EXPECT_EQ(consume->GetCallCount(), 1u);
}

// The host callbacks installed at start-up reach the mod's bodies: the engine tick's pre callback
// polls the bound keys, its post callback is the dispatcher, an actor's EndPlay lets go of the
// camera rig it was. Once the mod object is gone every slot returns at once.
TEST_F(NativeModTest, StartupHooksReachTheModUntilItIsGone) {
    UPackage* package = Engine::find_or_create_package(u"/Script/EngineTest");
    UClass* rig_class = Engine::ClassBuilder(u"/Script/EngineTest.CameraRigActor", nullptr).finish();
    auto* rig = static_cast<AActor*>(NewObject<UObject>(package, rig_class, FName(u"CameraRig")));
    auto& windows = VekMP::Platform::headless_window_system();
    {
        VekNativeMod mod;
        mod.install_startup_hooks();
        mod.client_bridge.requests.bound_keys[0x20] = 1;
        windows.set_key_down(0x20, true);
        Engine::fire_engine_tick_pre(engine, 0.016f);
        windows.set_key_down(0x20, false);
        EXPECT_TRUE(mod.client_bridge.requests.bound_key_held);

        const auto ticks = mod.tick.load();
        Engine::fire_engine_tick_post(engine, 0.016f);
        EXPECT_EQ(mod.tick.load(), ticks + 1);

        mod.camera_rig_seen = rig;
        Engine::end_play(rig, EEndPlayReason::LevelTransition);
        EXPECT_EQ(mod.camera_rig_seen, nullptr);
    }
    windows.set_key_down(0x20, true);
    Engine::fire_engine_tick_pre(engine, 0.016f);
    Engine::fire_engine_tick_post(engine, 0.016f);
    Engine::end_play(rig, EEndPlayReason::Destroyed);
    windows.set_key_down(0x20, false);
}

// BeginPlay of the local game's spell actors: a fireball that begins while a kind-6 cast runs is
// tracked as kind 6; every spell actor raises the spawn serial, and the lifecycle line comes at
// most once in 500 ms. Without magic replication nothing is tracked.
TEST_F(NativeModTest, SpellActorBeginPlayIsTrackedAndLoggedAtMostEvery500Ms) {
    UClass* fireball = Engine::ClassBuilder(u"/Game/Magic/BP_Fireball_Lvl3.BP_Fireball_Lvl3_C", nullptr).finish();
    UPackage* level = Engine::find_or_create_package(u"/Game/Maps/M");
    int spawned = 0;
    auto spawn = [&] {
        const std::string number = std::to_string(spawned++);
        const std::u16string name = u"BP_Fireball_Lvl3_C_" + std::u16string(number.begin(), number.end());
        auto* actor = static_cast<AActor*>(NewObject<UObject>(level, fireball, FName(name.c_str())));
        Engine::begin_play(actor);
    };
    auto lifecycle_lines = [] { return count_containing(main_log_lines(), "magic lifecycle[beginplay]: spell=6 "); };

    VekNativeMod mod;
    mod.config.magic_replication = false;
    mod.install_startup_hooks();
    spawn();
    EXPECT_EQ(mod.local.spell_cast.spawn_serial.load(), 0u);
    EXPECT_EQ(mod.magic_presentation.native_spawn_spell, 0);

    mod.config.magic_replication = true;
    mod.local.spell_cast.spell_kind = 6;
    spawn();
    EXPECT_EQ(mod.local.spell_cast.spawned_kind, 6);
    EXPECT_EQ(mod.magic_presentation.native_spawn_spell, 6);
    EXPECT_EQ(mod.local.spell_cast.spawn_serial.load(), 1u);
    EXPECT_EQ(lifecycle_lines(), 1u);
    clock.advance_ms(499);
    spawn();
    EXPECT_EQ(mod.local.spell_cast.spawn_serial.load(), 2u);
    EXPECT_EQ(lifecycle_lines(), 1u);
    clock.advance_ms(1);
    spawn();
    EXPECT_EQ(mod.local.spell_cast.spawn_serial.load(), 3u);
    EXPECT_EQ(lifecycle_lines(), 2u);
}

// The world policy sees every BeginPlay, also one whose magic step fails (an Ice Block piece whose
// location call raises an error), and every EndPlay: an owned actor that ends play is let go.
TEST_F(NativeModTest, WorldPolicySeesBeginPlayAfterAFailedMagicStepAndEndPlay) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    mod.session.magic_replication = false;
    run_ticks(mod, 1);
    ASSERT_NE(mod.world_policy, nullptr);
    ASSERT_TRUE(mod.world_policy->configured && mod.world_policy->settings.enabled);
    mod.config.magic_replication = true;
    AActor* piece = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {0, 0, 0}, u"BP_IceBlockPiece_C_9");
    ASSERT_NE(piece, nullptr);
    UFunction* location = piece->GetFunctionByNameInChain(u"K2_GetActorLocation");
    ASSERT_NE(location, nullptr);
    const auto calls = location->GetCallCount();
    const auto observed = mod.world_policy->counts[VekMP::kBeginPlayObserved];
    location->SetFailureMode(EFunctionFailure::Throw);
    mod.world_policy_begin_play_callback(piece);
    location->SetFailureMode(EFunctionFailure::None);
    EXPECT_EQ(location->GetCallCount(), calls + 1) << "the magic step asked for the location";
    EXPECT_EQ(mod.world_policy->counts[VekMP::kBeginPlayObserved], observed + 1);

    mod.world_policy->protect_owned_object(piece);
    ASSERT_EQ(mod.world_policy->owned_set.count(piece), 1u);
    mod.world_policy_end_play_callback(piece, 0);
    EXPECT_EQ(mod.world_policy->owned_set.count(piece), 0u);
}

// The ProcessEvent pre hook comes only with its switch and writes the start-up status again; a
// call on the animation instance a remote player's feed watches is fed and traced, with that
// player selected only during the call; other calls and a switched-off feed do nothing; an
// instance gone unreachable is forgotten.
TEST_F(NativeModTest, AnimPreHookFeedsOnlyTheWatchedInstance) {
    VekNativeMod mod;
    mod.config.anim_feed_trace = true;
    mod.install_startup_hooks();  // publishes the mod object for the slots
    const auto status = mod.config.runtime_folder / "native-startup-status.json";
    const auto trace = mod.config.runtime_folder / "anim-feed-trace.jsonl";
    run_ticks(mod, 3);
    EXPECT_FALSE(mod.anim_pre_hook_installed);
    mod.config.anim_hook_debug = true;
    std::filesystem::remove(status);
    run_ticks(mod, 1);
    ASSERT_TRUE(mod.anim_pre_hook_installed);
    EXPECT_EQ(count_containing(main_log_lines(), "native anim pre hook installed"), 1u);
    EXPECT_TRUE(std::filesystem::exists(status));

    UClass* cls = Engine::ClassBuilder(u"/Script/EngineTest.FeedAnimInstance", nullptr).finish();
    UFunction* update = add_function(cls, u"BlueprintUpdateAnimation");
    UPackage* package = Engine::find_or_create_package(u"/Script/EngineTest");
    UObject* watched = NewObject<UObject>(package, cls, FName(u"Watched"));
    UObject* other = NewObject<UObject>(package, cls, FName(u"Other"));
    VekMP::RemotePlayerState* record = mod.session.registry.find_or_create_player_state(7);
    record->snapshot_seen = true;
    record->remote_anim_instance = watched;
    auto call = [&](UObject* object) {
        clock.advance_ms(200);  // past the trace's pace
        std::int32_t parms = 0;
        object->ProcessEvent(update, &parms);
    };
    auto fed_lines = [&] { return count_containing(read_lines(trace), "\"source\":\"preHook-feed\""); };

    call(watched);  // the record's feed is off
    call(other);
    record->anim_feed = true;
    call(other);
    mod.config.anim_hook_debug = false;
    call(watched);
    EXPECT_EQ(fed_lines(), 0u);

    mod.config.anim_hook_debug = true;
    call(watched);
    EXPECT_EQ(fed_lines(), 1u);
    EXPECT_EQ(mod.session.registry.selected_player_id(), 0u);

    // The engine runs nothing on an unreachable object; the hook body is asked directly.
    watched->GetObjectItem()->SetFlags(EInternalObjectFlags::Unreachable);
    clock.advance_ms(200);
    mod.on_anim_feed_pre_hook(watched, update);
    watched->GetObjectItem()->ClearFlags(EInternalObjectFlags::Unreachable);
    EXPECT_EQ(record->remote_anim_instance, nullptr);
    EXPECT_FALSE(record->anim_feed);
    EXPECT_EQ(fed_lines(), 1u);
    EXPECT_EQ(mod.session.registry.selected_player_id(), 0u);
}

TEST_F(NativeModTest, ConsumableAttemptsStopAt240) {
    VekNativeMod mod;
    for (int i = 0; i < 300; ++i) {
        clock.advance_ms(1000);
        mod.install_consumable_authority_hooks();
    }
    EXPECT_EQ(mod.consumable_hook_attempts, 240);
    UClass* container = Engine::ClassBuilder(u"/Script/Vek.DataModule_Container", nullptr).finish();
    add_function(container, u"Multicast_ConsumeItem");
    clock.advance_ms(1000);
    mod.install_consumable_authority_hooks();
    EXPECT_EQ(mod.consumable_hook_mask, 0);
    EXPECT_EQ(count_containing(read_lines(mod.config.runtime_folder / "consumable-sync.log"), "attempts=241"), 0u);
}

// The armor and door query hooks look for their function at most once a second: a function that
// appears just after a failed look is hooked only when the second is up.
TEST_F(NativeModTest, OptionalScriptHooksLookAtMostOnceASecond) {
    struct Case {
        const char* name;
        const char16_t* cls;
        const char16_t* function;
        void (VekNativeMod::*install)();
        bool VekNativeMod::*installed;
    };
    const Case cases[] = {
        {"armor", u"/Script/Vek.CharacterVisualsComponent", u"SetNewArmor", &VekNativeMod::install_armor_authority_hook,
         &VekNativeMod::armor_hook_installed},
        {"door query", u"/Script/Vek.DoorInteractiveComponent", u"GetCurrentStep",
         &VekNativeMod::install_mechanism_door_query_hook, &VekNativeMod::door_query_hook_installed},
    };
    for (const Case& c : cases) {
        Engine::boot(5, 1);
        clock.advance_ms(100000);  // past any earlier look (the armor's pace is process-wide)
        VekNativeMod mod;
        (mod.*c.install)();  // nothing to hook yet
        UClass* cls = Engine::ClassBuilder(c.cls, nullptr).finish();
        Engine::FunctionBuilder(cls, c.function).ret(Engine::Prop::Int(u"")).finish();
        clock.advance_ms(999);
        (mod.*c.install)();
        EXPECT_FALSE(mod.*c.installed) << c.name;
        clock.advance_ms(1);
        (mod.*c.install)();
        EXPECT_TRUE(mod.*c.installed) << c.name;
    }
}

TEST_F(NativeModTest, DoorQueryHookOnlyForTheExpectedSignature) {
    // A function of the right name whose block differs from one 32-bit result is never hooked.
    struct Case {
        const char* name;
        bool extra_parameter;
        std::uint16_t block_size;  // 0: as built
    };
    for (const Case& c : {Case{"takes a parameter", true, 0}, Case{"wider parameter block", false, 8}}) {
        Engine::boot(5, 1);
        UClass* door = Engine::ClassBuilder(u"/Script/Vek.DoorInteractiveComponent", nullptr).finish();
        Engine::FunctionBuilder builder(door, u"GetCurrentStep");
        if (c.extra_parameter) builder.param(Engine::Prop::Int(u"Extra"));
        builder.ret(Engine::Prop::Int(u""));
        UFunction* function = builder.finish();
        if (c.block_size != 0) function->SetParmsSize(c.block_size);
        VekNativeMod mod;
        for (int i = 0; i < 3; ++i) {
            clock.advance_ms(1000);
            mod.install_mechanism_door_query_hook();
        }
        EXPECT_FALSE(mod.door_query_hook_installed) << c.name;
    }
    VekNativeMod mod;

    Engine::boot(5, 1);
    UClass* good = Engine::ClassBuilder(u"/Script/Vek.DoorInteractiveComponent", nullptr).finish();
    Engine::FunctionBuilder(good, u"GetCurrentStep").ret(Engine::Prop::Int(u"")).finish();
    clock.advance_ms(1000);
    mod.install_mechanism_door_query_hook();
    EXPECT_TRUE(mod.door_query_hook_installed);
    EXPECT_EQ(count_containing(read_lines(mod.config.runtime_folder / "mechanism-handoff.log"),
                               "scoped door query post-hook installed"),
              1u);

    // Before engine 4.25 the parameters are found through the older property chain.
    for (bool extra : {true, false}) {
        Engine::boot(4, 24);
        UClass* old_door = Engine::ClassBuilder(u"/Script/Vek.DoorInteractiveComponent", nullptr).finish();
        Engine::FunctionBuilder builder(old_door, u"GetCurrentStep");
        builder.ret(Engine::Prop::Int(u""));
        if (extra) builder.param(Engine::Prop::Int(u"Extra"));
        // Only the parameter walk can tell the two apart: both claim a 4-byte block.
        builder.finish()->SetParmsSize(4);
        VekNativeMod old_mod;
        clock.advance_ms(1000);
        old_mod.install_mechanism_door_query_hook();
        EXPECT_EQ(old_mod.door_query_hook_installed, !extra);
    }
}

TEST_F(NativeModTest, ShutDownStepsInOrder) {
    std::vector<std::string> steps;
    {
        VekNativeMod mod;
        mod.install_startup_hooks();
        EXPECT_EQ(VekMP::active_mod.load(), &mod);
        run_ticks(mod, 1);
        mod.trace_sink = [&steps](std::string_view step) { steps.emplace_back(step); };
    }
    const std::vector<std::string> expected = {
        "stop-pickup-trace", "restore-cursor-guard", "remove-crash-handler", "stop-camera", "clear-active-mod",
        "destroy-world-policy", "destroy-voice", "destroy-pipe-bridge", "wipe-join-credential",
        "close-device-identity", "close-session", "dtor-logged"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(VekMP::active_mod.load(), nullptr);

    // Callbacks the host still holds reach nothing once the object is gone.
    Engine::fire_engine_tick_post(engine, 0.016f);

    // Destroyed on another thread than the game thread, without start-up: no camera step, and
    // nothing to clear in active_mod.
    steps.clear();
    auto other = std::make_unique<VekNativeMod>();
    run_ticks(*other, 1);
    other->trace_sink = [&steps](std::string_view step) { steps.emplace_back(step); };
    std::thread([&other] { other.reset(); }).join();
    const std::vector<std::string> expected_other = {
        "stop-pickup-trace", "restore-cursor-guard", "remove-crash-handler", "destroy-world-policy",
        "destroy-voice", "destroy-pipe-bridge", "wipe-join-credential", "close-device-identity", "close-session",
        "dtor-logged"};
    EXPECT_EQ(steps, expected_other);
}

// Each shut-down step has taken effect when the next one starts (the trace names the step
// about to run): the pickup trace writer is stopped, the crash handler removed, the mod object
// unpublished, the owned objects gone, the join credential wiped and the device identity closed,
// in this order.
TEST_F(NativeModTest, EachShutDownStepHasTakenEffectWhenTheNextStarts) {
    auto owner = std::make_unique<VekNativeMod>();
    VekNativeMod& mod = *owner;
    mod.install_startup_hooks();
    run_ticks(mod, 1);
    ASSERT_TRUE(VekMP::pickup_trace_ring().writer.joinable());
    ASSERT_TRUE(VekMP::crash_context_installed());
    ASSERT_NE(mod.session.device_identity, nullptr);
    mod.session.join_credential.fill(0xAB);
    mod.session.join_credential_loaded = true;
    const bool cursor_guard_was_active = VekMP::cursor_guard_active();
    struct Check {
        const char* step;  // checked when this step starts
        const char* what;
        std::function<bool()> done;
    };
    const std::vector<Check> checks = {
        {"restore-cursor-guard", "pickup trace writer stopped", [] { return !VekMP::pickup_trace_ring().writer.joinable(); }},
        {"remove-crash-handler", "cursor guard restored",
         [cursor_guard_was_active] { return !cursor_guard_was_active || !VekMP::cursor_guard_active(); }},
        {"stop-camera", "crash handler removed", [] { return !VekMP::crash_context_installed(); }},
        {"destroy-world-policy", "mod object unpublished", [] { return VekMP::active_mod.load() == nullptr; }},
        {"destroy-voice", "world policy destroyed", [&mod] { return mod.world_policy == nullptr; }},
        {"destroy-pipe-bridge", "voice engine destroyed", [&mod] { return mod.voice == nullptr; }},
        {"wipe-join-credential", "pipe bridge destroyed", [&mod] { return mod.pipe_bridge == nullptr; }},
        {"close-device-identity", "join credential wiped",
         [&mod] {
             const auto& key = mod.session.join_credential;
             return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }) &&
                    !mod.session.join_credential_loaded;
         }},
        {"close-session", "device identity closed",
         [&mod] { return mod.session.device_identity == nullptr && mod.session.device_key_id.empty(); }},
    };
    std::map<std::string, std::string> not_done;  // step -> what had not taken effect when it started
    std::vector<std::string> seen;
    mod.trace_sink = [&](std::string_view step) {
        seen.emplace_back(step);
        for (const Check& c : checks) {
            if (step == c.step && !c.done()) not_done[c.step] = c.what;
        }
    };
    owner.reset();
    for (const Check& c : checks) EXPECT_NE(std::find(seen.begin(), seen.end(), c.step), seen.end()) << c.step;
    EXPECT_EQ(not_done, (std::map<std::string, std::string>{}));
}

TEST_F(NativeModTest, DestructorClosesTheEnetPeerAndHost) {
    ASSERT_EQ(enet_initialize(), 0);
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* server = enet_host_create(&address, 4, 3, 0, 0);
    ASSERT_NE(server, nullptr);
    ENetAddress bound{};
    ASSERT_EQ(enet_socket_get_address(server->socket, &bound), 0);

    auto mod = std::make_unique<VekNativeMod>();
    ASSERT_EQ(enet_initialize(), 0);  // the mod's own use of the library
    mod->session.enet_initialized = true;
    mod->session.enet_host = enet_host_create(nullptr, 1, 3, 0, 0);
    ASSERT_NE(mod->session.enet_host, nullptr);
    ENetAddress target{};
    enet_address_set_host(&target, "127.0.0.1");
    target.port = bound.port;
    mod->session.enet_peer = enet_host_connect(mod->session.enet_host, &target, 3, 0);
    ASSERT_NE(mod->session.enet_peer, nullptr);

    bool server_connected = false;
    ENetEvent event;
    for (int i = 0; i < 200 && !(server_connected && mod->session.peer_connected()); ++i) {
        enet_host_service(mod->session.enet_host, &event, 5);
        if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) server_connected = true;
    }
    ASSERT_TRUE(server_connected);

    mod.reset();
    bool disconnected = false;
    for (int i = 0; i < 200 && !disconnected; ++i) {
        if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
    }
    EXPECT_TRUE(disconnected);
    enet_host_destroy(server);
    enet_deinitialize();
}

TEST_F(NativeModTest, WorldPolicySendersAndDoorResolver) {
    VekNativeMod mod;
    VekMP::WorldObjectObservation observation;
    observation.object_key = 0x1122334455667788ull;
    observation.kind = 3;
    observation.flags[0] = true;
    observation.flags[2] = true;
    std::uint8_t intent[52] = {'Q', 'A', 'V', 'O', 38, 0, 65};

    // Before a connection (no peer, no player id) nothing is sent and nothing counted.
    EXPECT_FALSE(mod.send_world_object_observation(observation));
    EXPECT_FALSE(mod.send_mechanism_intent(intent));
    EXPECT_EQ(mod.observation_counter, 0u);

    EnetPair enet;
    ASSERT_TRUE(enet.connected);
    mod.session.enet_host = enet.client;
    mod.session.enet_peer = enet.peer;
    mod.session.connected = true;
    EXPECT_FALSE(mod.send_world_object_observation(observation));  // no player id yet (before the Welcome)
    EXPECT_FALSE(mod.send_mechanism_intent(intent));
    EXPECT_EQ(mod.session.dropped_packets, 0u);
    mod.session.player_id = 42;
    auto no_key = observation;
    no_key.object_key = 0;
    auto no_kind = observation;
    no_kind.kind = 0;
    EXPECT_FALSE(mod.send_world_object_observation(no_key));
    EXPECT_FALSE(mod.send_world_object_observation(no_kind));
    EXPECT_EQ(mod.observation_counter, 0u);

    ASSERT_TRUE(mod.send_world_object_observation(observation));
    EXPECT_EQ(mod.observation_counter, 1u);
    EXPECT_EQ(mod.observations_sent, 1u);
    EXPECT_EQ(mod.session.packets_sent, 1u);
    const auto bytes = enet.receive();
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QAVO");
    EXPECT_EQ(bytes[6], 34);
    EXPECT_EQ(bytes[7], 42);    // player id
    EXPECT_EQ(bytes[11], 1);    // observation counter
    EXPECT_EQ(bytes[23], 0x88); // object key, little-endian
    EXPECT_EQ(bytes[31], 3);    // kind
    EXPECT_EQ(bytes[32], 0x5);  // flags 1 and 3
    EXPECT_NE(enet.last_flags & ENET_PACKET_FLAG_RELIABLE, 0u);

    // A send the host refuses (a packet above its limit) is counted as dropped.
    const std::size_t limit = enet.client->maximumPacketSize;
    enet.client->maximumPacketSize = 8;
    EXPECT_FALSE(mod.send_world_object_observation(observation));
    enet.client->maximumPacketSize = limit;
    EXPECT_EQ(mod.session.dropped_packets, 1u);
    EXPECT_EQ(mod.session.packets_sent, 1u);

    // Only a type-65 message leaves; anything else counts as dropped.
    std::uint8_t wrong[52] = {'Q', 'A', 'V', 'O', 38, 0, 35};
    const std::uint32_t dropped = mod.session.dropped_packets;
    EXPECT_FALSE(mod.send_mechanism_intent(wrong));
    EXPECT_EQ(mod.session.dropped_packets, dropped + 1);
    ASSERT_TRUE(mod.send_mechanism_intent(intent));
    EXPECT_EQ(mod.session.packets_sent, 2u);
    const auto intent_bytes = enet.receive();
    EXPECT_EQ(intent_bytes.size(), 52u);
    EXPECT_EQ(intent_bytes[6], 65);

    // The client host belongs to the session now and is closed with it.
    enet.client = nullptr;

    // Door steps outside the table load nothing.
    const std::uint64_t loads = Engine::asset_load_count();
    for (int step : {0, 5, 7, 8, 10, 11, 14}) EXPECT_EQ(mod.resolve_door_montage(step), nullptr);
    EXPECT_EQ(Engine::asset_load_count(), loads);
    mod.resolve_door_montage(6);
    EXPECT_EQ(Engine::asset_load_count(), loads + 1);
}

TEST_F(NativeModTest, CapturesTheGameStateSubsystemsWhenConstructed) {
    VekNativeMod mod;
    mod.install_startup_hooks();
    ASSERT_TRUE(mod.subsystem_capture_hook_installed);
    UClass* game_time = Engine::ClassBuilder(u"/Script/Vek.GameTimeSubsystem", nullptr).finish();
    UClass* weather = Engine::ClassBuilder(u"/Script/Vek.WeatherSubsystem", nullptr).finish();
    UClass* other = Engine::ClassBuilder(u"/Script/Vek.OtherSubsystem", nullptr).finish();
    UPackage* package = Engine::find_or_create_package(u"/Engine/Transient");

    UObject* first = NewObject<UObject>(package, game_time);
    EXPECT_NE(mod.game_time_subsystem, 0u);
    EXPECT_EQ(VekMP::ObjectAccess::resolve_handle(mod.game_time_subsystem), first);
    NewObject<UObject>(package, other);
    UObject* sky = NewObject<UObject>(package, weather);
    EXPECT_EQ(mod.game_time_subsystem_captures.load(), 1u);
    EXPECT_EQ(mod.weather_subsystem_captures.load(), 1u);
    EXPECT_EQ(VekMP::ObjectAccess::resolve_handle(mod.weather_subsystem), sky);

    // A class default object does not replace the captured handle.
    const auto captured = mod.game_time_subsystem;
    NewObject<UObject>(package, game_time, FName(u"Default__Copy"), RF_ClassDefaultObject);
    EXPECT_EQ(mod.game_time_subsystem, captured);
    EXPECT_EQ(mod.game_time_subsystem_captures.load(), 1u);
}

TEST_F(NativeModTest, WarmUpStateRequestsArePacedAndStopAfterFour) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    EnetPair enet;
    ASSERT_TRUE(enet.connected);
    {
        VekNativeMod mod;
        mod.config.actor_tick_hook = true;
        mod.config.transport = "enet";  // the start-up hands it to the session
        ServerSession& session = mod.session;
        session.connected = true;
        session.player_id = 9;
        session.enet_host = enet.client;
        session.enet_peer = enet.peer;
        auto tick = [&](int count, std::uint64_t step_ms) {
            for (int i = 0; i < count; ++i) {
                clock.advance_ms(step_ms);
                mod.on_engine_tick_post(world.engine(), 0.016f);
            }
        };
        tick(181, 16);
        ASSERT_TRUE(mod.actor_tick_hook_installed);
        EXPECT_EQ(session.state_requests_sent, 1u);  // the pass of the tick that installed the hook

        tick(30, 100);  // three seconds: a request at most every 300 ms while warming up
        EXPECT_EQ(session.state_requests_sent, 4u);
        EXPECT_EQ(session.warmup_state_requests, 0);
        EXPECT_EQ(session.state_request_failures, 0u);
        // One pass a tick while warming up (ticks 181..190, requests on 181, 184, 187, 190), none after.
        EXPECT_EQ(mod.engine_tick_polls, 10u);

        std::uint64_t previous_time = 0;
        for (std::uint32_t n = 1; n <= 4; ++n) {
            auto bytes = enet.receive();
            // movement snapshots, the local capture's equipment state and combat stats, and the
            // authority's weapon reports (resource events)
            while ((bytes.size() == 67 && bytes[6] == 3) || (bytes.size() == 36 && bytes[6] == 9) || (bytes.size() == 55 && bytes[6] == 13) ||
                   (bytes.size() > 7 && bytes[6] == 18))
                bytes = enet.receive();
            ASSERT_EQ(bytes.size(), 23u);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QAVO");
            EXPECT_EQ(bytes[4] | (bytes[5] << 8), 38);
            EXPECT_EQ(bytes[6], 31);
            EXPECT_EQ(bytes[7], 9);   // player id
            EXPECT_EQ(bytes[11], n);  // request counter
            std::uint64_t time = 0;
            std::memcpy(&time, bytes.data() + 15, 8);
            if (n > 1) {
                EXPECT_GE(time - previous_time, 300u);
            }
            previous_time = time;
        }

        // The local pawn's own tick sends its movement snapshot and pumps the session again, so the
        // server has it without another flush of the client; then it updates the remote proxies.
        while (!enet.receive().empty()) {
        }
        add_remote_players(mod, {7});
        const std::uint32_t sends = mod.snapshot_sends;
        const std::uint32_t updates = mod.proxy_updates;
        clock.advance_ms(100);
        mod.on_actor_tick_proxy(world.pawn());  // the actor tick slot's body (no mod object is published here)
        EXPECT_EQ(mod.snapshot_sends, sends + 1);
        EXPECT_EQ(mod.proxy_updates, updates + 1) << "the remote player's proxy is updated in the same pass";
        bool snapshot_arrived = false;
        ENetEvent event;
        for (int i = 0; i < 20 && !snapshot_arrived; ++i) {
            if (enet_host_service(enet.server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                snapshot_arrived = event.packet->dataLength == 67 && event.packet->data[6] == 3;
                enet_packet_destroy(event.packet);
            }
        }
        EXPECT_TRUE(snapshot_arrived);
        enet.client = nullptr;  // closed with the session
    }
}

// A remote player the server announced but whose presentation is incomplete is retried with a
// growing back-off (at once, then 1, 2, 4 and 8 seconds apart), eight times at most; once every
// player is presented the count and due time start afresh.
TEST_F(NativeModTest, PresentationRetriesBackOffStopAtEightAndStartAfreshOnceComplete) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    EnetPair enet;
    ASSERT_TRUE(enet.connected);
    {
        VekNativeMod mod;
        mod.config.actor_tick_hook = true;
        mod.config.transport = "enet";
        ServerSession& session = mod.session;
        session.connected = true;
        session.player_id = 9;
        session.enet_host = enet.client;
        session.enet_peer = enet.peer;
        auto tick = [&](std::uint64_t step_ms) {
            clock.advance_ms(step_ms);
            mod.on_engine_tick_post(world.engine(), 0.016f);
            // The server acknowledges what it got, so the link stays up however long the run takes.
            ENetEvent event;
            while (enet_host_service(enet.server, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            }
        };
        for (int i = 0; i < 181; ++i) tick(16);
        ASSERT_TRUE(mod.actor_tick_hook_installed);
        EXPECT_EQ(session.presentation_retry_count, 0);

        session.registry.find_or_create_player_state(5);  // announced, no lifecycle record yet
        const std::uint64_t announced_ms = clock.tick_ms;
        const auto retry_times = [&](int ticks) {
            std::vector<std::uint64_t> times;
            for (int i = 0; i < ticks; ++i) {
                const std::uint8_t before = session.presentation_retry_count;
                tick(100);
                if (session.presentation_retry_count != before) times.push_back(clock.tick_ms);
            }
            return times;
        };
        const std::vector<std::uint64_t> times = retry_times(600);
        ASSERT_EQ(times.size(), 8u);
        EXPECT_EQ(times.front(), announced_ms + 100);
        std::vector<std::uint64_t> gaps;
        for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
        EXPECT_EQ(gaps, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 8000, 8000, 8000}));
        EXPECT_TRUE(session.presentation_retry_pending);

        VekMP::PlayerLifecycleRecord& life = session.player_lifecycle[5];
        life.active = life.name_valid = life.label_known = true;
        tick(100);
        EXPECT_FALSE(session.presentation_retry_pending);
        EXPECT_EQ(session.presentation_retry_count, 0);
        EXPECT_EQ(session.presentation_retry_due_ms, 0u);

        // Incomplete again (a new player): the first retry comes at once.
        session.registry.find_or_create_player_state(6);
        const std::uint64_t again_ms = clock.tick_ms;
        const std::vector<std::uint64_t> again = retry_times(15);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[0], again_ms + 100);
        EXPECT_EQ(again[1] - again[0], 1000u);
        enet.client = nullptr;  // closed with the session
    }
}

TEST_F(NativeModTest, FallbackUpdateLeavesNoPlayerSelected) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    add_remote_players(mod, {5, 7});
    mod.run_update_tick();
    ASSERT_EQ(mod.local_pawn, world.pawn());
    EXPECT_EQ(mod.session.registry.selected_player_id(), 0u);
    EXPECT_EQ(count_containing(main_log_lines(), "native update caught"), 0u);
}

// A flood of hit results: the mod object plays at most the hit sounds' budget a second (impacts and
// block contacts together) on the local pawn.
TEST_F(NativeModTest, HitSoundsStayWithinTheirBudgetASecond) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    mod.run_update_tick();
    ASSERT_EQ(mod.local_pawn, world.pawn());
    const auto sounds = [&] {
        int n = 0;
        const auto& list = Engine::fields(world.pawn()).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            n += c != nullptr && !c->IsGarbage() && c->GetClassPrivate()->GetName() == u"FMODAudioComponent" ? 1 : 0;
        }
        return n;
    };
    const int before = sounds();
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            mod.session_services.play_impact_sound(0, 1);
        } else {
            mod.session_services.spawn_block_contact(0, 0, 0, 0);
        }
        clock.advance_ms(5);
    }
    EXPECT_EQ(sounds() - before, 32) << "the budget is 32 sounds a second";
    clock.advance_ms(1000);
    mod.session_services.play_impact_sound(0, 1);
    EXPECT_EQ(sounds() - before, 32 + 1) << "a new second";
}

TEST_F(NativeModTest, ActorTickHookOnlyWithTheSwitchAfterTick180) {
    for (bool with_switch : {false, true}) {
        VekSim::SimWorld world(VekSim::WorldOptions{});
        world.load_map();
        VekNativeMod mod;
        mod.config.actor_tick_hook = with_switch;
        auto tick = [&](int count) {
            for (int i = 0; i < count; ++i) {
                clock.advance_ms(16);
                mod.on_engine_tick_post(world.engine(), 0.016f);
            }
        };
        tick(180);
        EXPECT_EQ(mod.local_pawn, world.pawn());
        EXPECT_FALSE(mod.actor_tick_hook_installed);
        tick(1);  // tick 181
        EXPECT_EQ(mod.actor_tick_hook_installed, with_switch);
        EXPECT_EQ(mod.tick_hook_drives, with_switch);
        tick(2);
        EXPECT_EQ(mod.local_pawn, world.pawn());  // still the proven local pawn
    }
}

// An engine tick hook the host refused at start-up is tried again when the actor tick hook goes in:
// both engine tick callbacks are then registered and the update tick stops driving.
TEST_F(NativeModTest, ActorTickInstallerRetriesARefusedEngineTickHook) {
    VekNativeMod retry;
    RC::Unreal::Hook::RefuseNextRegistration("refused engine tick");
    retry.install_engine_tick_post_hook();
    ASSERT_FALSE(retry.engine_tick_pre_registered);
    retry.install_actor_tick_proxy_hook();
    EXPECT_TRUE(retry.engine_tick_pre_registered);
    EXPECT_TRUE(retry.engine_tick_hook_installed);
    EXPECT_TRUE(retry.tick_hook_drives);
}

// The actor-tick pass runs from the local pawn's own tick only, and only with the ENet transport;
// it stamps the tick it ran in. Another actor's tick leaves the pawn bound.
TEST_F(NativeModTest, ActorTickPassRunsForTheLocalPawnWithEnetOnly) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    mod.install_startup_hooks();
    mod.config.actor_tick_hook = true;
    for (int i = 0; i < 181; ++i) {
        clock.advance_ms(16);
        mod.on_engine_tick_post(world.engine(), 0.016f);
    }
    ASSERT_TRUE(mod.actor_tick_hook_installed);
    ASSERT_EQ(mod.local_pawn, world.pawn());
    UPackage* package = Engine::find_or_create_package(u"/Script/EngineTest");
    auto* other = static_cast<AActor*>(NewObject<UObject>(package, AActor::StaticClass(), FName(u"OtherActor")));

    mod.session.transport = "udp";
    mod.actor_tick_proxy_tick = 0;
    Engine::tick_actor(world.pawn(), 0.016f);
    EXPECT_EQ(mod.actor_tick_proxy_tick, 0);

    mod.session.transport = "enet";
    Engine::tick_actor(other, 0.016f);
    EXPECT_EQ(mod.actor_tick_proxy_tick, 0);
    EXPECT_EQ(mod.local_pawn, world.pawn());
    Engine::tick_actor(world.pawn(), 0.016f);
    EXPECT_EQ(mod.actor_tick_proxy_tick, mod.tick.load());
    EXPECT_EQ(mod.local_pawn, world.pawn());

    // A bound pawn that has lost its controller is no longer the local player's: its tick lets go
    // of it and runs no pass.
    mod.actor_tick_proxy_tick = 0;
    Engine::fields(world.pawn()).set<UObject*>(u"Controller", nullptr);
    Engine::tick_actor(world.pawn(), 0.016f);
    EXPECT_EQ(mod.local_pawn, nullptr);
    EXPECT_EQ(mod.actor_tick_proxy_tick, 0);
}

// Once the actor tick drives the capture, a pawn lost on travel is looked for again on every fifth
// dispatch (not on the others) and bound when found.
TEST_F(NativeModTest, PawnLostAfterTravelIsReacquiredOnEveryFifthDispatch) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    mod.config.actor_tick_hook = true;
    auto tick = [&] {
        clock.advance_ms(16);
        mod.on_engine_tick_post(world.engine(), 0.016f);
    };
    for (int i = 0; i < 181; ++i) tick();
    ASSERT_TRUE(mod.actor_tick_hook_installed);
    while (mod.dispatch_count % 5 != 0) tick();
    mod.local_pawn = nullptr;  // lost on travel
    for (int i = 0; i < 4; ++i) {
        tick();
        EXPECT_EQ(mod.local_pawn, nullptr) << "dispatch " << mod.dispatch_count;
    }
    tick();
    EXPECT_EQ(mod.dispatch_count % 5, 0);
    EXPECT_EQ(mod.local_pawn, world.pawn());
}

// A ride queued while the local player may not move is dropped before it reaches the riding
// skill: the life state's movement lock, the session's terminal end and a server script's freeze.
TEST_F(NativeModTest, ARideQueuedWhileMovementIsForbiddenIsDropped) {
    struct Case {
        const char* name;
        std::function<void(VekNativeMod&)> forbid;
        std::size_t arm_attempts;
    };
    const Case cases[] = {
        {"movement allowed", [](VekNativeMod&) {}, 1},
        {"life state locks movement", [](VekNativeMod& m) { m.session.local_life.lifeMovementLocked = true; }, 0},
        {"session ended for good", [](VekNativeMod& m) { m.session.terminal_disconnect = true; }, 0},
        {"frozen by a server script", [](VekNativeMod& m) { m.script_frozen = true; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VekNativeMod mod;
        run_ticks(mod, 1);
        const auto log = mod.config.runtime_folder / "mount-riding.log";
        const std::size_t before = count_containing(read_lines(log), "arm-rejected");
        mod.session.connected = true;
        c.forbid(mod);
        VekMP::mount_trial_requests().pending_ride_command = "ride";
        run_ticks(mod, 1);
        EXPECT_TRUE(VekMP::mount_trial_requests().pending_ride_command.empty());
        // With nothing spawned an attempt to arm is refused, and says so.
        EXPECT_EQ(count_containing(read_lines(log), "arm-rejected") - before, c.arm_attempts);
        mod.session.connected = false;
        VekMP::mount_trial_requests() = VekMP::MountTrialRequests{};
        VekMP::mount_work() = VekMP::MountWork{};
    }
}

}  // namespace

namespace {

// The progression status file comes with the authority's progression work, which runs every
// 8th tick: one write in each window of 300 ticks, not one on every tick of the window; none
// without the debug flag.
TEST_F(NativeModTest, ProgressionStatusWrittenOnceInEachWindowOf300Ticks) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    mod.config.debug_writes = true;
    mod.config.runtime_folder = data_home.root / "progression-window";
    std::filesystem::create_directories(mod.config.runtime_folder);
    const std::filesystem::path status = mod.config.runtime_folder / "player-progression-status.json";
    std::map<std::int64_t, int> writes_per_window;
    for (int i = 0; i < 920; ++i) {
        clock.advance_ms(16);
        mod.on_engine_tick_post(world.engine(), 0.016f);
        if (std::filesystem::remove(status)) ++writes_per_window[mod.tick.load() / 300];
    }
    ASSERT_EQ(mod.local_pawn, world.pawn());
    EXPECT_GE(writes_per_window.size(), 2u);
    for (const auto& [window, writes] : writes_per_window) EXPECT_EQ(writes, 1) << "window " << window;
    // Without the debug flag, a whole window goes by without one.
    mod.config.debug_writes = false;
    for (int i = 0; i < 310; ++i) {
        clock.advance_ms(16);
        mod.on_engine_tick_post(world.engine(), 0.016f);
    }
    EXPECT_FALSE(std::filesystem::exists(status)) << "debug writes off";
}

}  // namespace

// The arrow and bolt meshes are tested once a dispatch while both live: one the collector took
// between dispatches is loaded again in the next.
TEST_F(NativeModTest, AmmoMeshCollectedBetweenDispatchesIsLoadedAgainInTheNext) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    VekMP::RemotePlayerState* record = telemetry_player(mod);
    VekMP::MagicPresentation& magic = mod.magic_presentation;
    mod.in_engine_tick_post = true;
    const auto dispatch = [&] {
        ++mod.dispatch_count;
        VekMP::update_remote_ranged_shots(mod, *record);
        VekMP::update_remote_ranged_shots(mod, *record);  // a second player in the same dispatch
    };
    dispatch();
    RC::Unreal::UObject* arrow = magic.arrow_mesh;
    ASSERT_TRUE(VekMP::is_live_object(arrow));
    ASSERT_TRUE(VekMP::is_live_object(magic.bolt_mesh));
    clock.advance_ms(600);
    dispatch();
    EXPECT_EQ(magic.arrow_mesh, arrow) << "both live: nothing loaded";
    const double loaded_at = magic.next_ammo_load_ms;
    arrow->MarkAsGarbage();
    RC::Unreal::Engine::collect_garbage();
    clock.advance_ms(600);
    dispatch();
    EXPECT_GT(magic.next_ammo_load_ms, loaded_at) << "the missing mesh is loaded again";
    EXPECT_NE(magic.arrow_mesh, arrow);
    mod.in_engine_tick_post = false;
}

// The shot of the release the bow presented takes the arrow off the bow; with ranged debugging and
// debug writes on, the next ranged debug dump is due at once.
TEST_F(NativeModTest, ArrowHandOffMakesTheRangedDebugDumpDue) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    VekNativeMod mod;
    VekMP::RemotePlayerState* record = telemetry_player(mod);
    mod.local_pawn = world.pawn();
    VekMP::remote_context(mod).state(*record).ranged.timeline_shot = 41;
    for (const auto& [name, ranged, writes, due] :
         {std::tuple{"both on", true, true, true}, std::tuple{"ranged debugging off", false, true, false},
          std::tuple{"debug writes off", true, false, false}}) {
        SCOPED_TRACE(name);
        for (VekMP::RangedShotSlot& slot : record->ranged_shots) VekMP::destroy_projectile_visual(slot);
        record->ranged_shots = {};
        VekMP::RangedShotSlot& shot = record->ranged_shots[0];
        shot.active = true;
        shot.weapon_kind = 7;
        shot.owner_id = 7;
        shot.bow_shot_id = 41;
        shot.launch_velocity[0] = shot.velocity[0] = 3000;
        shot.expires_at_ms = 1e12;
        mod.config.ranged_debug = ranged;
        mod.config.debug_writes = writes;
        mod.diagnostics.last_ranged_dump_ms = 5000;
        clock.advance_ms(300);
        VekMP::update_remote_ranged_shots(mod, *record);
        ASSERT_NE(shot.actor, nullptr);
        ASSERT_TRUE(shot.visual.hand_off_taken);
        EXPECT_EQ(mod.diagnostics.last_ranged_dump_ms == 0, due);
    }
}

namespace {

// The server's inventory reset reaches the mod's local equipment record: the recorded equipment and
// its sent flag are forgotten, so the next equipment state goes out anew.
TEST_F(NativeModTest, ServerInventoryResetForgetsTheRecordedEquipment) {
    VekNativeMod mod;
    VekMP::LocalCombatState& combat = mod.local.combat;
    combat.readback.equippedItemId = 41;
    combat.readback.meleeItemId = 41;
    combat.readback.rangedItemId = 77;
    combat.readback.equippedWeaponKind = 2;
    combat.readback.equippedValid = true;
    combat.readback.carriedItemId = 5;
    combat.equipmentSent.valid = true;
    combat.equipmentSent.item_id = 41;
    VekMP::Net::ResourceEventMessage m;
    m.flags = VekMP::Net::kResourceEventFromServer;
    m.resource = "shop";
    m.event = "vek:playerControl:v1";
    m.arguments = {std::string("inventory_reset")};
    mod.session_services.handle_server_script_event(m);
    EXPECT_EQ(combat.readback.equippedItemId, 0u);
    EXPECT_EQ(combat.readback.meleeItemId, 0u);
    EXPECT_EQ(combat.readback.rangedItemId, 0u);
    EXPECT_EQ(combat.readback.equippedWeaponKind, 0);
    EXPECT_FALSE(combat.readback.equippedValid);
    EXPECT_FALSE(combat.equipmentSent.valid);
    EXPECT_TRUE(VekMP::equipment_changed(combat, 1)) << "the next capture sends the equipment state again";
    EXPECT_EQ(combat.readback.carriedItemId, 5u) << "the carried item is not part of the equipment record";
    EXPECT_EQ(VekMP::take_authoritative_inventory_operations().size(), 1u);
}

}  // namespace
