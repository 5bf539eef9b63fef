// The mod object's diagnostic dumps: the multiplayer debug dump with its moving twin and step
// window, the ranged, magic and locomotion audit dumps. Each written file is parsed as JSON; texts
// from the server and from exceptions come out escaped; the rate gates and switches hold.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mod/base/text.hpp"
#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/diagnostics/locomotion_audit.hpp"
#include "mod/core/diagnostics/magic_debug.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/base/native_log.hpp"
#include "mod/core/diagnostics/object_census.hpp"
#include "mod/core/diagnostics/ranged_debug.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/base/test_helpers.hpp"

using VekMP::VekNativeMod;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Has to be in place before the mod is constructed, which holds because the fixture's members are
// built before SetUp runs.
struct DataHome : VekTest::TempDir {
    DataHome() { ::setenv("XDG_DATA_HOME", path().c_str(), 1); }
};

// A text with everything JSON must escape: quote, backslash, line feed, tab and a control byte.
const std::string kHostile = "Q\"u\\o\nte\t\x01!";
// The same text for the fields that hold UTF-16. Tests store this one and compare the dump with
// kHostile, so the two have to be changed together.
const std::u16string kHostile16 = u"Q\"u\\o\nte\t\x01!";

// Gives each test a booted engine, a fake clock and a mod that writes into a temporary folder.
// Tests fill the session and the presentation records, call a dump writer and read the file back.
// The fake clock has two separate readings: counter_ns, which tests advance to pass the rate
// gates, and tick_ms, which stands still unless a test moves it.
class DiagnosticDumps : public ::testing::Test {
protected:
    // The clock is installed before the mod is constructed, so the mod starts on fake time; the
    // debug switches keep their defaults and each test turns on what it needs.
    void SetUp() override {
        RC::Unreal::Engine::boot(5, 1);
        clock.tick_ms = 1'000'000;
        scoped = std::make_unique<VekMP::Platform::ScopedClock>(clock);
        mod = std::make_unique<VekNativeMod>();
        mod->config.runtime_folder = folder / "runtime";
        fs::create_directories(mod->config.runtime_folder);
    }
    // The mod is destroyed while the fake clock is still installed.
    void TearDown() override {
        mod.reset();
        scoped.reset();
    }
    fs::path file(const char* name) const { return mod->config.runtime_folder / name; }
    // Parsing throws on text that is not JSON, so reading a dump is also the check that it is well
    // formed. The ordered json type keeps the keys as they stand in the file, which keys() relies
    // on.
    json read(const char* name) const { return json::parse(VekTest::slurp(file(name))); }
    // Creates the record if there is none and selects it, since the dumps describe the selected
    // player. A later call with another id changes whose data the next dump shows. The checks are
    // EXPECTs because gtest's ASSERT macros need a function that returns void.
    VekMP::RemotePlayerState& remote(std::uint32_t id) {
        VekMP::RemotePlayerState* r = mod->session.registry.find_or_create_player_state(id);
        EXPECT_NE(r, nullptr);
        EXPECT_TRUE(mod->session.registry.select_player_state(id, false));
        return *r;
    }
    // The keys in file order, so that comparing with a list checks order, gaps and additions at
    // once.
    static std::vector<std::string> keys(const json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }

    // First member and so destroyed last, after the mod that writes into it.
    DataHome folder;
    VekMP::Platform::FakeClock clock;
    std::unique_ptr<VekMP::Platform::ScopedClock> scoped;
    std::unique_ptr<VekNativeMod> mod;
};

TEST_F(DiagnosticDumps, MpDebugCarriesItsKeysInOrderWithEscapedTexts) {
    mod->config.debug_writes = true;
    mod->tick = 1234;
    auto& s = mod->session;
    s.transport = "enet";
    s.connected = true;
    s.player_id = 3;
    s.last_reset_reason = kHostile;
    s.packets_sent = 17;
    VekMP::RemotePlayerState& r = remote(7);
    r.snapshot_seen = true;
    r.speed = 150.0;
    r.gait_name = kHostile;
    r.identity.stage = kHostile16;
    r.identity.remote_armor_catalog_index = 30;  // no customization slot
    // This text is JSON itself and goes into the dump as an object, not as a string; the audit
    // status below is the opposite case.
    r.mesh_description = "{\"mesh\":null}";
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    p.proxy_class = u"/Script/Engine.Character";
    p.anim_audit_status = u"not json {";  // kept as a quoted text so the dump stays JSON

    VekMP::write_mp_debug(*mod, "update_remote_proxy", "exception " + kHostile);
    const json dump = read("native-mp-debug.json");
    // The whole top level in its written order: a key added to, moved in or dropped from the dump
    // has to be changed here too.
    const std::vector<std::string> expected = {
        "tick", "stage", "detail", "snapshotSequence", "localRotation", "localVelocity", "localSpeed", "remoteSnapshotSeen",
        "remoteSequence", "remoteRotation", "remoteVelocity", "remoteSpeed", "remotePositionIntent", "animVelocitySanitizer",
        "remoteVelocityDerived", "remoteAnimationState", "remoteProxyArchitecture", "appearance", "worldEnvironment", "transport",
        "diagnosticFlags", "perf", "enet", "joinBootstrap", "nativeUdp", "netSmoothing", "ladder", "locomotionChain",
        "localMeshAnimStack", "meshAnimTick", "proxyVisibilityAudit", "animWriteAudit", "velocityWrites", "rotationWrites",
        "remoteMeshYaw", "rotationApplyDiagnostics", "collisionWrites", "remoteVisual", "remoteMarker", "localPosition",
        "proxyActual", "proxyRotation", "localPawn", "remoteProxy", "remoteProxyClass"};
    EXPECT_EQ(keys(dump), expected);
    EXPECT_EQ(dump["tick"], 1234);
    EXPECT_EQ(dump["stage"], "update_remote_proxy");
    EXPECT_EQ(dump["detail"], "exception " + kHostile);
    EXPECT_EQ(dump["remoteAnimationState"], kHostile);
    EXPECT_EQ(dump["animVelocitySanitizer"]["gait"], kHostile);
    EXPECT_EQ(dump["enet"]["lastResetReason"], kHostile);
    EXPECT_EQ(dump["enet"]["playerId"], 3);
    EXPECT_EQ(dump["enet"]["remotePlayerId"], 7);
    EXPECT_EQ(dump["enet"]["packetsSent"], 17);
    EXPECT_EQ(dump["appearance"]["stage"], kHostile);
    EXPECT_EQ(dump["remoteProxyClass"], "/Script/Engine.Character");
    EXPECT_EQ(dump["meshAnimTick"], json::parse("{\"mesh\":null}"));
    EXPECT_EQ(dump["animWriteAudit"], "not json {");
    EXPECT_EQ(dump["localMeshAnimStack"], json::object());  // before the first mesh audit
    // Transport "enet": the server's area of interest.
    EXPECT_EQ(dump["joinBootstrap"]["syncDistanceSource"], "server-aoi");
    EXPECT_TRUE(dump["joinBootstrap"]["syncDistance"].is_null());
    EXPECT_EQ(dump["netSmoothing"]["mode"], "snapshotBuffer");
    // Armor index 30: no customization slot.
    EXPECT_EQ(dump["appearance"]["mutableSkinCatalogIndex"], 255);
    EXPECT_EQ(dump["appearance"]["mutableBodyCatalogIndex"], 255);
    EXPECT_EQ(dump["appearance"]["mutableHeadCatalogIndex"], 255);
    EXPECT_EQ(dump["appearance"]["mutableStage"], "none");
    // No valid read-back: both keys null.
    EXPECT_TRUE(dump["proxyActual"].is_null());
    EXPECT_TRUE(dump["proxyRotation"].is_null());
    EXPECT_EQ(dump["remoteProxyArchitecture"]["mode"], "DedicatedEngineCharacter");
    // The sizes guard the nested objects against lost or added members without naming them; a new
    // member needs its count raised here.
    EXPECT_EQ(dump["remoteProxyArchitecture"].size(), 15u);
    EXPECT_EQ(dump["appearance"].size(), 70u);
    EXPECT_EQ(dump["worldEnvironment"].size(), 29u);
    EXPECT_EQ(dump["joinBootstrap"].size(), 27u);
    EXPECT_EQ(dump["netSmoothing"].size(), 22u);
}

// The mesh's derived world heading is the applied relative yaw less the base yaw, within -180..180.
TEST_F(DiagnosticDumps, MpDebugHeadingStaysWithinHalfATurn) {
    mod->config.debug_writes = true;
    remote(7);
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    p.mesh_base_captured = p.mesh_yaw_applied = true;
    // 100 - (-90) = 190 wraps to -170, and -100 - 90 = -190 wraps to 170. The last row needs more
    // than one turn taken off: 540 - (-90) = 630, less 720 is -90.
    struct Case {
        double applied, base, heading;
    } cases[] = {{100, -90, -170}, {-100, 90, 170}, {350, 0, -10}, {-350, 0, 10}, {45, 0, 45}, {540, -90, -90}};
    for (const Case& c : cases) {
        p.last_applied_yaw = c.applied;
        p.mesh_base_rotation.y = c.base;
        ++mod->tick;
        VekMP::write_mp_debug(*mod, "heading", "");
        const double heading = read("native-mp-debug.json")["remoteMeshYaw"]["derivedWorldHeading"];
        EXPECT_NEAR(heading, c.heading, 1e-9) << c.applied << " " << c.base;
    }
    // No yaw applied: the heading is the presented pose's yaw.
    p.mesh_yaw_applied = false;
    p.display_rotation.y = 33.0;
    ++mod->tick;
    VekMP::write_mp_debug(*mod, "heading", "");
    EXPECT_EQ(read("native-mp-debug.json")["remoteMeshYaw"]["derivedWorldHeading"], 33.0);
}

TEST_F(DiagnosticDumps, MpDebugTransportFileAndReadBack) {
    mod->config.debug_writes = true;
    mod->config.sync_distance = 4321.0;
    mod->session.transport = "file";
    VekMP::RemotePlayerState& r = remote(9);
    (void)r;
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(9);
    p.actual_valid = true;
    // Chosen for a whole distance: from the origin, the root of 30² + 40² is 50.
    p.actual_location = {30.0, 40.0, 0.0};
    // The yaw is the second component; both proxyActual and proxyRotation show it as 90.
    p.visual_rotation = {0.0, 90.0, 0.0};
    VekMP::write_mp_debug(*mod, "snapshot", "post-remote-update");
    const json dump = read("native-mp-debug.json");
    EXPECT_EQ(dump["joinBootstrap"]["syncDistanceSource"], "legacy-local");
    EXPECT_EQ(dump["joinBootstrap"]["syncDistance"], 4321.0);
    EXPECT_EQ(dump["netSmoothing"]["mode"], "fileLerp");
    EXPECT_EQ(dump["proxyActual"]["yaw"], 90.0);
    EXPECT_EQ(dump["proxyActual"]["distanceToLocal"], 50.0);  // no local pose: from the origin
    EXPECT_EQ(dump["proxyRotation"]["yaw"], 90.0);
}

TEST_F(DiagnosticDumps, MpDebugMovingTwinAboveSpeed25) {
    mod->config.debug_writes = true;
    VekMP::RemotePlayerState& r = remote(7);
    struct Case {
        double local, remote;
        bool twin;
    };
    // The bound is exclusive, so 25 on both sides writes no twin, while 25.5 on either side alone
    // is enough.
    for (const Case c : {Case{25.0, 25.0, false}, Case{25.5, 0.0, true}, Case{0.0, 25.5, true}}) {
        // Removed in each round, because the twin of an earlier round would otherwise pass for a
        // new one.
        fs::remove(file("native-mp-last-moving-debug.json"));
        mod->local.movement.last_speed = c.local;
        r.speed = c.remote;
        VekMP::write_mp_debug(*mod, "remote-proxy", "updated");
        ASSERT_EQ(fs::exists(file("native-mp-last-moving-debug.json")), c.twin) << c.local << " " << c.remote;
        if (c.twin) {
            // The twin is the same dump under a second name, equal byte for byte.
            EXPECT_EQ(VekTest::slurp(file("native-mp-last-moving-debug.json")), VekTest::slurp(file("native-mp-debug.json")));
        }
    }
}

// debug_writes stays off throughout. A request still records its tick, so the spacing of the
// steady requests is the same whether or not files are written.
TEST_F(DiagnosticDumps, MpDebugRequestsMoveTheTickAlsoWhileOff) {
    remote(7);
    mod->tick = 900;
    VekMP::write_mp_debug(*mod, "spawn_remote_proxy", "spawned");
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 900);
    EXPECT_FALSE(fs::exists(file("native-mp-debug.json")));
    // The steady request of the proxy pass waits for more than 600 ticks since the last request.
    mod->tick = 1500;
    VekMP::after_remote_proxy_update(*mod, nullptr, std::nullopt);
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 900);
    mod->tick = 1501;
    VekMP::after_remote_proxy_update(*mod, nullptr, std::nullopt);
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 1501);
    // A missing pawn asks after 300 ticks.
    mod->tick = 1801;
    VekMP::note_local_player_tracking(*mod, nullptr);
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 1501);
    mod->tick = 1802;
    VekMP::note_local_player_tracking(*mod, nullptr);
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 1802);
    EXPECT_FALSE(fs::exists(file("native-mp-debug.json")));
}

// Once the first remote player of a pass finds the threshold passed, every player of that pass
// requests a dump, each with its own record.
TEST_F(DiagnosticDumps, MpDebugEveryPlayerOfTheDueProxyPassRequests) {
    mod->config.debug_writes = true;
    remote(4);
    remote(5);
    // More than 600 ticks after the start. The first player's request sets the last request tick
    // to 700, which would leave the second player a difference of 0; the pass has to remember that
    // this tick was due.
    mod->tick = 700;
    std::vector<std::uint32_t> dumped;
    for (const std::uint32_t id : {4u, 5u}) {
        ASSERT_TRUE(mod->session.registry.select_player_state(id, false));
        VekMP::after_remote_proxy_update(*mod, nullptr, std::nullopt);
        dumped.push_back(read("native-mp-debug.json")["enet"]["remotePlayerId"]);
    }
    EXPECT_EQ(dumped, (std::vector<std::uint32_t>{4u, 5u}));
    EXPECT_EQ(mod->diagnostics.last_dump_request_tick, 700);
    // The next tick's pass waits again.
    mod->tick = 701;
    // Without the removal the file of the second player would still be there and hide whether this
    // call wrote.
    fs::remove(file("native-mp-debug.json"));
    VekMP::after_remote_proxy_update(*mod, nullptr, std::nullopt);
    EXPECT_FALSE(fs::exists(file("native-mp-debug.json")));
}

// Armor index 25 is past the last customization slot; plain UDP alone buffers snapshots too.
TEST_F(DiagnosticDumps, MpDebugFirstIndexWithoutASlotAndThePlainUdpMode) {
    mod->config.debug_writes = true;
    // The file transport together with plain UDP shows that the two answers are found separately:
    // the smoothing mode follows the UDP flag, while the sync distance source still follows the
    // transport.
    mod->session.transport = "file";
    mod->session.native_udp = true;
    VekMP::RemotePlayerState& r = remote(8);
    r.identity.remote_armor_catalog_index = 25;
    VekMP::write_mp_debug(*mod, "a", "b");
    const json dump = read("native-mp-debug.json");
    EXPECT_EQ(dump["appearance"]["mutableStage"], "none");
    EXPECT_EQ(dump["appearance"]["mutableSkinCatalogIndex"], 255);
    EXPECT_EQ(dump["netSmoothing"]["mode"], "snapshotBuffer");
    EXPECT_EQ(dump["joinBootstrap"]["syncDistanceSource"], "legacy-local");
}

// A dump measures its own cost: the next dump of the window shows it.
TEST_F(DiagnosticDumps, MpDebugShowsItsOwnCost) {
    mod->config.debug_writes = true;
    remote(3);
    VekMP::write_mp_debug(*mod, "a", "b");  // opens the window
    // Each reading of the clock moves it on by a quarter millisecond, so the dump takes time.
    struct SteppingClock final : VekMP::Platform::Clock {
        VekMP::Platform::FakeClock& base;
        explicit SteppingClock(VekMP::Platform::FakeClock& b) : base(b) {}
        std::uint64_t tick_count_ms() override { return base.tick_ms; }
        std::int64_t performance_counter() override { return base.counter_ns += 250'000; }
        VekMP::Platform::LocalTime local_time() override { return base.now; }
    } stepping{clock};
    {
        // The stepping clock is installed for this one dump, so the cost measured here is the one
        // the next dump shows.
        VekMP::Platform::ScopedClock scope{stepping};
        VekMP::write_mp_debug(*mod, "a", "b");
    }
    EXPECT_GT(mod->diagnostics.debug_write_max_ms, 0.0);
    // A dump's cost is known only once its file is written, so it takes a further dump to see the
    // value.
    VekMP::write_mp_debug(*mod, "a", "b");
    EXPECT_GT(read("native-mp-debug.json")["perf"]["debugWriteMaxMs"].get<double>(), 0.0);
}

TEST_F(DiagnosticDumps, MpDebugStepWindowClosesOnlyAfterASecond) {
    mod->config.debug_writes = true;
    VekMP::write_mp_debug(*mod, "a", "b");  // opens the window
    // Stands for a maximum measured by the session during the window; the dump reports it and
    // clears it when the window closes.
    mod->session.poll_enet_max_ms = 7.0;
    clock.counter_ns += 400'000'000;
    VekMP::write_mp_debug(*mod, "a", "b");
    EXPECT_EQ(read("native-mp-debug.json")["perf"]["pollEnetMaxMs"], 7.0);
    EXPECT_EQ(mod->session.poll_enet_max_ms, 7.0);
    // 400 + 600.5 = 1000.5 ms. The dump that closes the window still shows the 7.0 and clears the
    // maximum afterwards, so the value is not lost from the last report.
    clock.counter_ns += 600'500'000;  // 1000.5 ms after the window opened
    VekMP::write_mp_debug(*mod, "a", "b");
    EXPECT_EQ(read("native-mp-debug.json")["perf"]["pollEnetMaxMs"], 7.0);
    EXPECT_EQ(mod->session.poll_enet_max_ms, 0.0);
    // The next window opened with that close: 400 ms into it nothing is cleared.
    mod->session.poll_enet_max_ms = 5.0;
    clock.counter_ns += 400'000'000;
    VekMP::write_mp_debug(*mod, "a", "b");
    EXPECT_EQ(mod->session.poll_enet_max_ms, 5.0);
}

TEST_F(DiagnosticDumps, DumpWriterKeepsThePreviousFileForTextThatIsNotJson) {
    const fs::path path = file("native-mp-debug.json");
    ASSERT_TRUE(VekMP::Diag::write_json_dump(path, "{\n  \"a\": 1\n}\n"));
    // The unescaped quote inside the value ends the string early. The writer returns false and
    // leaves the file from the call above as it was.
    EXPECT_FALSE(VekMP::Diag::write_json_dump(path, "{\n  \"a\": \"un\"terminated\"\n}\n"));
    EXPECT_EQ(VekTest::slurp(path), "{\n  \"a\": 1\n}\n");
    // JSON has no infinity, so a number that is not finite becomes null; others are rounded to six
    // decimals, 0.1234567 to 0.123457.
    EXPECT_EQ(VekMP::Diag::number(1.0 / 0.0), "null");
    EXPECT_EQ(VekMP::Diag::number(0.1234567), "0.123457");
}

TEST_F(DiagnosticDumps, RangedDumpNeedsBothSwitchesAndASecond) {
    VekMP::RemotePlayerState& r = remote(7);
    mod->config.debug_writes = true;
    EXPECT_FALSE(VekMP::write_ranged_debug(*mod)) << "the ranged switch off";
    mod->config.debug_writes = false;
    // Byte 39 of the ranged state is the weapon kind, byte 40 the phase and byte 45 the flags.
    // Phase 4 reads back as \"Aiming\"; the weapon is reported by its kind although it does not
    // count as visible.
    r.ranged_state[39] = 7;  // bow, but bit 0 of the flags clear
    r.ranged_state[40] = 4;
    mod->session.ranged.ranged_stage = kHostile16;
    mod->config.ranged_debug = true;
    EXPECT_FALSE(VekMP::write_ranged_debug(*mod));
    EXPECT_FALSE(fs::exists(file("native-ranged-debug.json")));
    mod->config.debug_writes = true;
    // The clock has not moved since the refused calls, so this write also shows that a refusal
    // does not start the one-second wait.
    ASSERT_TRUE(VekMP::write_ranged_debug(*mod));
    const json dump = read("native-ranged-debug.json");
    EXPECT_EQ(keys(dump), (std::vector<std::string>{"stage", "enabled", "local", "remote", "bowReleaseFence", "bowReleasePending",
                                                    "bowAimTransitionPending", "componentReadback", "bowArrowNotifyTimeline",
                                                    "bowString", "appearanceRebind", "assets", "projectiles", "counters"}));
    EXPECT_EQ(dump["stage"], kHostile);
    EXPECT_EQ(dump["remote"]["weapon"], 7);
    EXPECT_EQ(dump["remote"]["phase"], "Aiming");
    EXPECT_FALSE(dump["remote"]["weaponVisible"].get<bool>());
    // No bow component exists yet: its hidden state is a JSON null, while its asset is the text
    // \"null\". Readers of the dump have to tell the two apart.
    EXPECT_TRUE(dump["componentReadback"]["weapon"]["hidden"].is_null());
    EXPECT_EQ(dump["componentReadback"]["weapon"]["asset"], "null");
    EXPECT_EQ(dump["assets"]["animationTotal"], 19);
    EXPECT_EQ(dump["assets"]["selectedSlot"], -1);
    EXPECT_FALSE(dump["assets"]["selectedIdentityValid"].get<bool>());
    EXPECT_EQ(dump["assets"]["selectedPath"], "null");
    EXPECT_EQ(dump["projectiles"]["launchAnchorSource"], "server-launch-origin");
    EXPECT_EQ(dump["local"].size(), 54u);
    EXPECT_EQ(dump["remote"].size(), 32u);
    fs::remove(file("native-ranged-debug.json"));
    // 999 ms is refused, and one more millisecond completes the second, so exactly 1000 ms is
    // enough.
    clock.counter_ns += 999'000'000;
    EXPECT_FALSE(VekMP::write_ranged_debug(*mod));
    clock.counter_ns += 1'000'000;
    EXPECT_TRUE(VekMP::write_ranged_debug(*mod));
    EXPECT_TRUE(fs::exists(file("native-ranged-debug.json")));
}

// The read-back names of a bow component: its asset as a full name while it lives, "null" once it
// is being destroyed (not its stale name, not "invalid"), "null" for no parent.
TEST_F(DiagnosticDumps, RangedDumpNamesADestroyedAssetNull) {
    namespace E = RC::Unreal::Engine;
    RC::Unreal::UClass* asset_class = E::ClassBuilder(u"/Script/Test.ProbeMesh", nullptr).finish();
    // A small component class with just the properties the read-back is tested on, so the test
    // needs no real mesh component.
    RC::Unreal::UClass* component_class = E::ClassBuilder(u"/Script/Test.ProbeComponent", nullptr)
                                              .add(E::Prop::Bool(u"bHiddenInGame"))
                                              .add(E::Prop::Bool(u"bVisible"))
                                              .add(E::Prop::Bool(u"bRenderInMainPass"))
                                              .add(E::Prop::Object(u"SkinnedAsset", nullptr))
                                              .add(E::Prop::Object(u"AttachParent", nullptr))
                                              .finish();
    RC::Unreal::UPackage* package = E::find_or_create_package(u"/Game/Probe");
    RC::Unreal::UObject* component = RC::Unreal::NewObject(package, component_class);
    RC::Unreal::UObject* asset = RC::Unreal::NewObject(package, asset_class);
    E::fields(component).set<RC::Unreal::UObject*>(u"SkinnedAsset", asset);
    mod->config.ranged_debug = mod->config.debug_writes = true;
    VekMP::RemotePlayerState& r = remote(7);
    r.items.ranged.weapon.component = component;
    ASSERT_TRUE(VekMP::write_ranged_debug(*mod));
    json dump = read("native-ranged-debug.json");
    EXPECT_EQ(dump["componentReadback"]["weapon"]["asset"], VekMP::utf16_to_utf8_lossy(asset->GetFullName()));
    EXPECT_EQ(dump["componentReadback"]["weapon"]["parent"], "null");
    // The flag is set by hand and the component keeps its pointer. The reader therefore has to ask
    // whether the object is alive; a null check would let the old name through.
    asset->SetFlags(RC::Unreal::RF_BeginDestroyed);  // being destroyed, still referenced
    ASSERT_FALSE(VekMP::is_live_object(asset));
    clock.counter_ns += 1'000'000'000;
    ASSERT_TRUE(VekMP::write_ranged_debug(*mod));
    dump = read("native-ranged-debug.json");
    EXPECT_EQ(dump["componentReadback"]["weapon"]["asset"], "null");
    // A weapon component of an engine that names its mesh "SkeletalMesh".
    RC::Unreal::UClass* older_class = E::ClassBuilder(u"/Script/Test.OlderProbeComponent", nullptr)
                                          .add(E::Prop::Bool(u"bHiddenInGame"))
                                          .add(E::Prop::Object(u"SkeletalMesh", nullptr))
                                          .finish();
    // This class has no SkinnedAsset property at all, so the name can come only from the fallback
    // to SkeletalMesh.
    RC::Unreal::UObject* older = RC::Unreal::NewObject(package, older_class);
    RC::Unreal::UObject* older_asset = RC::Unreal::NewObject(package, asset_class);
    E::fields(older).set<RC::Unreal::UObject*>(u"SkeletalMesh", older_asset);
    r.items.ranged.weapon.component = older;
    clock.counter_ns += 1'000'000'000;
    ASSERT_TRUE(VekMP::write_ranged_debug(*mod));
    EXPECT_EQ(read("native-ranged-debug.json")["componentReadback"]["weapon"]["asset"], VekMP::utf16_to_utf8_lossy(older_asset->GetFullName()));
    r.items.ranged.weapon.component = component;

    // A shown bow component reads visible only with bit 0 of the ranged flags, and only while no
    // appearance rebind holds the bow visuals back.
    E::fields(component).set_bool(u"bHiddenInGame", false);
    E::fields(component).set_bool(u"bVisible", true);
    E::fields(component).set_bool(u"bRenderInMainPass", true);
    r.identity.remote_known = true;
    // The applied, the ready and the wanted armor are made equal, so no rebind holds the bow back
    // at the start. The cases below then break one condition at a time and put it back.
    r.identity.applied_catalog_index = r.identity.mutable_ready_catalog_index = r.identity.remote_armor_catalog_index;
    r.ranged_state[39] = 7;
    // Sets the ranged flags, passes the one-second gate, writes a dump and returns what it says.
    // Each call therefore moves the clock by a second, which matters for the time limit tested
    // below.
    const auto weapon_visible = [&](std::uint8_t flags) {
        r.ranged_state[45] = flags;
        clock.counter_ns += 1'000'000'000;
        EXPECT_TRUE(VekMP::write_ranged_debug(*mod));
        return read("native-ranged-debug.json")["remote"]["weaponVisible"].get<bool>();
    };
    EXPECT_FALSE(weapon_visible(0));
    EXPECT_TRUE(weapon_visible(1));
    r.identity.appearance_rebind_pending = true;
    EXPECT_FALSE(weapon_visible(1)) << "a rebind pending";
    r.identity.appearance_rebind_pending = false;
    VekMP::RemotePresentationRecord& look = VekMP::remote_presentation_of(*mod).of(7);
    // Ten seconds ahead: the call below moves the clock by one second and still finds the bow
    // blocked.
    look.appearance.ranged_blocked_until_ms = VekMP::remote_now_ms() + 10'000.0;
    EXPECT_FALSE(weapon_visible(1)) << "inside the rebind's not-before time";
    EXPECT_TRUE(read("native-ranged-debug.json")["appearanceRebind"]["blocked"].get<bool>());
    // Set to the present; the next call writes a second later, when the limit has passed.
    look.appearance.ranged_blocked_until_ms = VekMP::remote_now_ms();
    EXPECT_TRUE(weapon_visible(1)) << "the not-before time reached";
    // One off from the wanted armor: being ready is not enough, it has to be ready for the armor
    // the player wears now.
    r.identity.mutable_ready_catalog_index = r.identity.remote_armor_catalog_index + 1;
    EXPECT_FALSE(weapon_visible(1)) << "the customization ready for another armor";
    r.identity.mutable_ready_catalog_index = r.identity.remote_armor_catalog_index;
    r.ranged_state[39] = 8;
    EXPECT_TRUE(weapon_visible(1)) << "a crossbow";
    E::fields(component).set_bool(u"bRenderInMainPass", false);
    EXPECT_FALSE(weapon_visible(1)) << "not drawn in the main pass";
    E::fields(component).set_bool(u"bRenderInMainPass", true);

    // The nocked arrow's stage by its placement: on the string, in the right hand.
    r.nocked_arrow.visible = true;
    // Reuses the bow component, which is shown and drawn at this point, so the arrow's visibility
    // depends on the arrow's own state and on the rebind.
    r.nocked_arrow.visual_component = component;
    r.nocked_arrow.placement = 1;
    const auto arrow_visible = [&] {
        clock.counter_ns += 1'000'000'000;
        EXPECT_TRUE(VekMP::write_ranged_debug(*mod));
        return read("native-ranged-debug.json")["remote"]["nockedArrowVisible"].get<bool>();
    };
    EXPECT_TRUE(arrow_visible());
    r.identity.appearance_rebind_pending = true;
    EXPECT_FALSE(arrow_visible()) << "a rebind pending";
    r.identity.appearance_rebind_pending = false;
    // Placement 1 is reported as the string and 2 as the hand.
    for (const auto& [placement, stage] : {std::pair{1, "bow-string"}, std::pair{2, "right-hand"}}) {
        r.nocked_arrow.placement = static_cast<std::uint8_t>(placement);
        clock.counter_ns += 1'000'000'000;
        EXPECT_TRUE(VekMP::write_ranged_debug(*mod));
        EXPECT_EQ(read("native-ranged-debug.json")["remote"]["nockedArrowStage"], stage);
    }
}

// The ranged dump's shot and weapon counters are the record's: its active shots as anchored, handed
// over or rejected, the shot counters and the bow visual's (not the melee weapon's).
TEST_F(DiagnosticDumps, RangedDumpCountsTheRecordsShotsAndWeapon) {
    mod->config.ranged_debug = mod->config.debug_writes = true;
    VekMP::RemotePlayerState& r = remote(7);
    // Three shots that tell the counters apart: attempts are the active shots with release_matched
    // (0 and 1, so 2), anchored are those with a valid hand-off as well (shot 0, so 1), and
    // rejected is the rest, 2 - 1 = 1.
    auto& shots = r.ranged_shots;
    shots[0].active = true;  // anchored at the hand, took the arrow off the bow
    shots[0].visual.release_matched = shots[0].visual.hand_off_valid = shots[0].visual.hand_off_taken = true;
    shots[1].active = true;  // tried the hand position, which was not usable
    shots[1].visual.release_matched = true;
    shots[2].visual.release_matched = shots[2].visual.hand_off_valid = true;  // not active: not counted
    // Visible: an active shot whose visual actor is live (shot 1's is being destroyed).
    namespace E = RC::Unreal::Engine;
    RC::Unreal::UClass* actor_class = E::ClassBuilder(u"/Script/Test.ShotProbe", nullptr).finish();
    RC::Unreal::UPackage* package = E::find_or_create_package(u"/Game/ShotProbe");
    RC::Unreal::UObject* live_actor = RC::Unreal::NewObject(package, actor_class);
    RC::Unreal::UObject* dying_actor = RC::Unreal::NewObject(package, actor_class);
    // Still referenced by shot 1 but being destroyed, so of the two active shots one counts as
    // visible.
    dying_actor->SetFlags(RC::Unreal::RF_BeginDestroyed);
    shots[0].actor = live_actor;
    shots[1].actor = dying_actor;
    // The shared animation cache: an entry holding an id but no object is an invalid identity.
    VekMP::RangedAnimationCache& cache = VekMP::remote_presentation_of(*mod).ranged_cache;
    // An id with no object behind it; one such entry makes the whole cache's identity invalid, not
    // just its own.
    cache.entries[3].id = 77;
    // The values within each group differ from one another, so a counter written under the wrong
    // key shows up.
    r.items.shots.visual_spawns = 5;
    r.items.shots.visual_failures = 2;
    r.items.shots.trail_spawns = 4;
    r.items.shots.trail_failures = 1;
    r.items.ranged.created = 3;
    r.items.ranged.attach_failures = 6;
    r.items.ranged.repairs = 7;
    r.items.ranged.visibility_repairs = 9;
    r.items.ranged.reattachments = 8;
    // Decoys: the melee weapon has counters of the same kind, and a 40 in the dump would mean that
    // they were read in place of the bow's.
    r.items.weapon.spawns = r.items.weapon.attach_failures = r.items.weapon.mesh_repairs = 40;
    r.items.weapon.visibility_repairs = r.items.weapon.reattachments = 40;
    ASSERT_TRUE(VekMP::write_ranged_debug(*mod));
    const json dump = read("native-ranged-debug.json");
    const json& p = dump["projectiles"];
    EXPECT_EQ(p["active"], 2);
    EXPECT_EQ(p["visible"], 1);
    EXPECT_EQ(dump["assets"]["invalidIdentityEntries"], 1);
    EXPECT_FALSE(dump["assets"]["identityValid"].get<bool>());
    EXPECT_EQ(p["launchAnchorAttempts"], 2);
    EXPECT_EQ(p["launchAnchored"], 1);
    EXPECT_EQ(p["launchAnchorAccepted"], 1);
    EXPECT_EQ(p["launchAnchorRejected"], 1);
    EXPECT_EQ(p["nockedHandoffs"], 1);
    EXPECT_EQ(p["visualSpawns"], 5);
    EXPECT_EQ(p["visualFailures"], 2);
    EXPECT_EQ(p["trailSpawns"], 4);
    EXPECT_EQ(p["trailFailures"], 1);
    const json& c = dump["counters"];
    EXPECT_EQ(c["weaponSpawns"], 3);
    EXPECT_EQ(c["weaponAttachFailures"], 6);
    EXPECT_EQ(c["weaponMeshRepairs"], 7);
    EXPECT_EQ(c["weaponVisibilityRepairs"], 9);
    EXPECT_EQ(c["weaponReattachments"], 8);
}

// The transient object census: the names under "/Engine/Transient." that hold a filter text are
// listed, at most 400, and then the iteration stops; the widget and blueprint classes met on the
// way are counted. The log has the count, every listed name and every class.
TEST_F(DiagnosticDumps, ObjectCensusListsAtMost400TransientNamesAndCountsWidgetClasses) {
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::NewObject;
    using RC::Unreal::UObject;
    RC::Unreal::UClass* widget = E::ClassBuilder(u"/Game/UI/W_Probe.W_Probe_C", nullptr).finish();
    RC::Unreal::UClass* blueprint = E::ClassBuilder(u"/Game/BP_Probe.BP_Probe_C", nullptr).finish();
    RC::Unreal::UClass* plain = E::ClassBuilder(u"/Game/Probe.Probe_C", nullptr).finish();
    RC::Unreal::UPackage* transient = E::find_or_create_package(u"/Engine/Transient");
    RC::Unreal::UPackage* map = E::find_or_create_package(u"/Game/Maps/Probe");
    std::vector<UObject*> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(NewObject(transient, widget));
    for (int i = 0; i < 2; ++i) objects.push_back(NewObject(transient, blueprint));
    // Same class as the first three, but its full name does not lie under the transient package;
    // it must be neither listed nor counted, which keeps the W_Probe_C count at 3.
    objects.push_back(NewObject(map, widget));  // not transient
    objects.push_back(NewObject(transient, plain));

    VekMP::ObjectCensus census;
    // Only the widget's name holds this text. The blueprint objects are not listed but still
    // counted by class, as counting does not depend on the filters.
    census.filters = {u"W_Probe"};
    EXPECT_FALSE(VekMP::census_object_for_dump(census, nullptr));
    // The return value tells the caller whether to stop the iteration; below the limit it is
    // false, also for objects that were passed over.
    for (UObject* o : objects) EXPECT_FALSE(VekMP::census_object_for_dump(census, o));
    EXPECT_EQ(census.listed, 3);
    EXPECT_EQ(census.classes, (std::map<std::u16string, std::int32_t>{{u"BP_Probe_C", 2}, {u"W_Probe_C", 3}}));
    for (int i = 0; i < 3; ++i) EXPECT_NE(census.out.find(objects[i]->GetFullName() + u"\n"), std::u16string::npos) << i;
    EXPECT_EQ(census.out.find(objects[5]->GetFullName()), std::u16string::npos);
    // At the limit the step stops the iteration, also for a null object, and counts nothing more.
    census.listed = 399;
    EXPECT_FALSE(VekMP::census_object_for_dump(census, objects[0]));
    EXPECT_EQ(census.listed, 400);
    EXPECT_TRUE(VekMP::census_object_for_dump(census, objects[3]));
    EXPECT_TRUE(VekMP::census_object_for_dump(census, nullptr));
    EXPECT_EQ(census.classes[u"BP_Probe_C"], 2);

    // The census over all engine objects: 450 more transient objects, 400 listed, logged.
    for (int i = 0; i < 450; ++i) NewObject(transient, plain);
    const VekMP::ObjectCensus all = VekMP::take_object_census({u""});
    EXPECT_EQ(all.listed, 400);
    // The log path is shared by the whole process. It is saved, pointed into the temporary folder
    // for this one call and put back, so later tests do not log into a folder that has gone.
    const std::filesystem::path previous_log = VekMP::native_debug_log_path();
    VekMP::set_native_debug_log_path(folder.path() / "native-debug.log");
    VekMP::log_object_census("census", all);
    VekMP::set_native_debug_log_path(previous_log);
    const std::string log = VekTest::slurp(folder.path() / "native-debug.log");
    EXPECT_NE(log.find(VekTest::utf16le("census: listed=400 classes=")), std::string::npos);
    // The log file is UTF-16LE, so the search text is encoded the same way and looked for in the
    // raw bytes.
    const std::string line = VekTest::utf16le("census object: ");
    std::size_t listed = 0;
    // Counts the lines in the log itself, to check that the names were written and not just the
    // number 400.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++listed;
    EXPECT_EQ(listed, 400u);
    EXPECT_NE(log.find(VekTest::utf16le("census class: W_Probe_C=3")), std::string::npos);
}

TEST_F(DiagnosticDumps, MagicDumpFixedValuesAndGate) {
    VekMP::RemotePlayerState& r = remote(7);
    r.deferred_visual_state[11] = 5;  // a stored cast id and phase, but nothing pending
    r.deferred_visual_state[37] = 2;
    r.deferredVisualPending = false;
    mod->session.local_cast.magic_stage = kHostile16;
    mod->config.debug_writes = true;
    EXPECT_FALSE(VekMP::write_magic_debug(*mod)) << "the magic switch off";
    EXPECT_FALSE(fs::exists(file("native-magic-debug.json")));
    mod->config.debug_writes = false;
    mod->config.magic_debug = true;
    // The magic switch alone is not enough either; the two refusals leave the gate unused, so the
    // write below succeeds without moving the clock.
    EXPECT_FALSE(VekMP::write_magic_debug(*mod));
    mod->config.debug_writes = true;
    ASSERT_TRUE(VekMP::write_magic_debug(*mod));
    const json dump = read("native-magic-debug.json");
    EXPECT_EQ(keys(dump), (std::vector<std::string>{"stage", "enabled", "catalogHash", "local", "remote", "projectiles",
                                                    "localProjectileTracking", "remoteRuneVisual", "remoteChargeVisual",
                                                    "consumable", "counters"}));
    EXPECT_EQ(dump["stage"], kHostile);
    EXPECT_EQ(dump["catalogHash"], 1732331939u);
    EXPECT_EQ(dump["consumable"]["item"], "strong_mana_potion");
    // Although bytes 11 and 37 still hold a cast and a phase, they are reported as 0 and \"None\"
    // while nothing is pending, so a finished cast does not look like a waiting one.
    EXPECT_EQ(dump["remote"]["deferredVisualCastId"], 0);
    EXPECT_EQ(dump["remote"]["deferredVisualPhase"], "None");
    EXPECT_EQ(dump["remoteChargeVisual"]["desired"], dump["remoteChargeVisual"]["authoritativeHold"]);
    EXPECT_EQ(dump["local"].size(), 38u);
    EXPECT_EQ(dump["remote"].size(), 30u);
    EXPECT_EQ(dump["remoteChargeVisual"].size(), 45u);
    clock.counter_ns += 999'000'000;
    EXPECT_FALSE(VekMP::write_magic_debug(*mod));
    clock.counter_ns += 1'000'000;
    EXPECT_TRUE(VekMP::write_magic_debug(*mod));
    // The pending intent's age counts from its send only while it is pending.
    VekMP::ConsumableAuthority& potion = mod->session.consumables;
    // The age is measured on tick_ms, which the loop does not move. It stays 700 although the loop
    // adds a second to counter_ns in each round to pass the gate.
    potion.intent_ms = clock.tick_ms - 700;
    for (const bool pending : {true, false}) {
        potion.pending = pending;
        clock.counter_ns += 1'000'000'000;
        ASSERT_TRUE(VekMP::write_magic_debug(*mod));
        EXPECT_EQ(read("native-magic-debug.json")["consumable"]["pendingAgeMs"], pending ? 700 : 0) << pending;
    }
}

// The charge visual's hold: the player's own accepted cast of the readied spell (one with a hand
// effect) starting, charging or channelling, and not while the moving visual is suppressed.
TEST_F(DiagnosticDumps, MagicDumpHoldsOnlyAnAcceptedStillCast) {
    mod->config.debug_writes = mod->config.magic_debug = true;
    VekMP::RemotePlayerState& r = remote(7);
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    const std::uint32_t player = 7, cast = 41;
    const std::uint16_t spell = 2, readied = 0x2;  // the fire bolt has a hand effect
    // The loadout and the cast each carry the player id at byte 7. The loadout has its spell at 23
    // and its flags at 27; the cast has its id at 11, its spell at 35, its phase at 37 and its
    // result at 38.
    std::memcpy(r.weapon_loadout.data() + 7, &player, 4);
    std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
    std::memcpy(r.weapon_loadout.data() + 27, &readied, 2);
    std::memcpy(r.spell_cast_state.data() + 7, &player, 4);
    std::memcpy(r.spell_cast_state.data() + 11, &cast, 4);
    std::memcpy(r.spell_cast_state.data() + 35, &spell, 2);
    r.spell_cast_state[37] = 3;  // charging
    // Writes a fresh dump and returns the hold flag. It also expects the spell to be in hand, so
    // that a false hold is down to the cast and not to the loadout; the lowered loadout further
    // down has to do without this helper for that reason.
    const auto hold = [&] {
        clock.counter_ns += 1'000'000'000;
        EXPECT_TRUE(VekMP::write_magic_debug(*mod));
        const json charge = read("native-magic-debug.json")["remoteChargeVisual"];
        EXPECT_TRUE(charge["spellInHand"].get<bool>());
        return charge["authoritativeHold"].get<bool>();
    };
    EXPECT_TRUE(hold());
    // Any refusal code would do here; 0 is the accepted result the test goes back to.
    r.spell_cast_state[38] = 2;
    EXPECT_FALSE(hold()) << "a refused cast";
    r.spell_cast_state[38] = 0;
    p.action.moving_cast = true;
    EXPECT_FALSE(hold()) << "the moving visual suppressed";
    p.action.moving_cast = false;
    const std::uint32_t other = 8;
    // From here on each case spoils one field of the cast and restores it before the next, so a
    // false answer has a single cause.
    std::memcpy(r.spell_cast_state.data() + 7, &other, 4);
    EXPECT_FALSE(hold()) << "another player's cast";
    std::memcpy(r.spell_cast_state.data() + 7, &player, 4);
    const std::uint16_t other_spell = 3;
    std::memcpy(r.spell_cast_state.data() + 35, &other_spell, 2);
    EXPECT_FALSE(hold()) << "a cast of another spell than the readied one";
    std::memcpy(r.spell_cast_state.data() + 35, &spell, 2);
    const std::uint32_t no_cast = 0;
    std::memcpy(r.spell_cast_state.data() + 11, &no_cast, 4);
    EXPECT_FALSE(hold()) << "no cast id";
    std::memcpy(r.spell_cast_state.data() + 11, &cast, 4);
    // A loadout that is not readied has no spell in hand, so nothing is held either.
    const std::uint16_t lowered = 0;
    std::memcpy(r.weapon_loadout.data() + 27, &lowered, 2);
    clock.counter_ns += 1'000'000'000;
    ASSERT_TRUE(VekMP::write_magic_debug(*mod));
    const json lowered_charge = read("native-magic-debug.json")["remoteChargeVisual"];
    EXPECT_FALSE(lowered_charge["spellInHand"].get<bool>());
    EXPECT_FALSE(lowered_charge["authoritativeHold"].get<bool>());
    // Readied again, as the age checks below use hold(), which expects the spell in hand.
    std::memcpy(r.weapon_loadout.data() + 27, &readied, 2);
    // The hold's age counts from the orbit's start, never from a start still ahead.
    r.items.spell.floating.start_ms = VekMP::now_ms() + 60'000.0;
    EXPECT_TRUE(hold());
    EXPECT_EQ(read("native-magic-debug.json")["remoteChargeVisual"]["holdAgeMs"], 0.0);
    r.items.spell.floating.start_ms = VekMP::now_ms() - 2'000.0;  // the next write comes 1 s later
    EXPECT_TRUE(hold());
    // 2000 ms before now, plus the second that hold() adds, makes 3000 ms.
    EXPECT_NEAR(read("native-magic-debug.json")["remoteChargeVisual"]["holdAgeMs"].get<double>(), 3000.0, 1.0);
    r.spell_cast_state[37] = 5;
    EXPECT_FALSE(hold()) << "released";
    // The cue's removals as the rune aura's take-down counted them.
    r.items.spell.cue_removes_ran = 2;
    r.items.spell.cue_removes_failed = 1;
    // Still in the released phase, so the hold stays false; the call is here to write a dump with
    // the new counters.
    EXPECT_FALSE(hold());
    EXPECT_EQ(read("native-magic-debug.json")["remoteChargeVisual"]["cueRemovals"], 2);
    EXPECT_EQ(read("native-magic-debug.json")["remoteChargeVisual"]["cueFailures"], 1);
}

// The members whose owners keep them come from the owners' records: the placement's rotation
// writes, the action path's moving-cast flag and counters, the local projectile tracker.
TEST_F(DiagnosticDumps, DumpsReadTheOwnersRecords) {
    mod->config.debug_writes = true;
    mod->config.magic_debug = true;
    remote(7);
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    // One flag is set in the rotation record and none in the velocity record, so the two objects
    // below cannot have been filled from the same place.
    p.rotation_writes.mesh = true;
    p.action.moving_cast = true;
    p.action.moving_casts = 2;
    p.action.cast_chains = 3;
    mod->local.projectiles.endPlayIgnored = 4;
    VekMP::write_mp_debug(*mod, "a", "b");
    const json mp = read("native-mp-debug.json");
    EXPECT_EQ(mp["rotationWrites"], json::parse(R"({"actor": false, "movement": false, "mesh": true, "capsule": false})"));
    EXPECT_EQ(mp["velocityWrites"],
              json::parse(R"({"actor": false, "movement": false, "mesh": false, "capsule": false, "trajectory": false})"));
    ASSERT_TRUE(VekMP::write_magic_debug(*mod));
    json magic = read("native-magic-debug.json");
    EXPECT_EQ(magic["remote"]["movingVisualSuppressed"], true);
    EXPECT_EQ(magic["remote"]["movingVisualSuppressions"], 2);
    EXPECT_EQ(magic["remote"]["visualTransitionChains"], 3);
    EXPECT_EQ(magic["remote"]["movingVisualResumes"], 0);
    EXPECT_EQ(magic["localProjectileTracking"]["endPlayIgnored"], 4);
    EXPECT_EQ(magic["local"]["lastCollisionFunction"], "");
    // The ice block piece's surface impact: the function that published it, its cast and projectile.
    VekMP::IceSurfaceEdge edge;
    // The cast and projectile ids differ, 6 and 60, so a swap of the two in the dump would be
    // noticed.
    edge.server_cast = 6;
    edge.server_projectile = 60;
    // Publishing returns true when the impact was taken; the dump then names the function it came
    // from together with these ids.
    ASSERT_TRUE(VekMP::publish_ice_block_surface(mod->local.projectiles, edge, 5));
    clock.counter_ns += 1'000'000'000;
    ASSERT_TRUE(VekMP::write_magic_debug(*mod));
    magic = read("native-magic-debug.json");
    EXPECT_EQ(magic["local"]["lastCollisionFunction"], "BP_IceBlockPiece::BeginPlay");
    EXPECT_EQ(magic["local"]["nativeCollisionCastId"], 6);
    EXPECT_EQ(magic["local"]["nativeCollisionProjectileId"], 60);
}

// Moving means above 35 on the local side, and above 35 or the presentation's moving flag on the
// remote side.
TEST_F(DiagnosticDumps, LocomotionAuditMovingTwinByEitherSide) {
    VekMP::RemotePlayerState& r = remote(7);
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    // 35.0 is not yet moving and 35.5 is, on either side. In the third row both speeds are 0 and
    // the presentation's flag alone brings the twin.
    const struct {
        double local, remote;
        bool kin_moving, twin;
    } cases[] = {{35.0, 0.0, false, false}, {35.5, 0.0, false, true}, {0.0, 0.0, true, true}, {0.0, 35.5, false, true}};
    for (const auto& c : cases) {
        fs::remove(file("locomotion-chain-audit-moving.json"));
        mod->local.movement.last_speed = c.local;
        r.speed = c.remote;
        p.kin_moving = c.kin_moving;
        // 600 ms gets past the audit's 500 ms gate, so each row writes a file of its own.
        clock.counter_ns += 600'000'000;
        VekMP::write_locomotion_chain_audit(*mod, nullptr);
        ASSERT_TRUE(fs::exists(file("locomotion-chain-audit.json")));
        EXPECT_EQ(fs::exists(file("locomotion-chain-audit-moving.json")), c.twin) << c.local << " " << c.remote << " " << c.kin_moving;
    }
}

// The proxy pass audits on every 1800th tick, only with both switches on.
TEST_F(DiagnosticDumps, LocomotionAuditEvery1800thTickWithBothSwitches) {
    remote(7);
    // Removes the old file, sets the switches and the tick, and lets the rate gate pass, so the
    // answer depends on the tick and the switches alone.
    const auto audited_at = [this](std::int64_t tick, bool anim_audit, bool debug_writes = true) {
        fs::remove(file("locomotion-chain-audit.json"));
        mod->config.debug_writes = debug_writes;
        mod->config.anim_audit = anim_audit;
        mod->tick = tick;
        clock.counter_ns += 600'000'000;
        VekMP::after_remote_proxy_update(*mod, nullptr, std::nullopt);
        return fs::exists(file("locomotion-chain-audit.json"));
    };
    EXPECT_TRUE(audited_at(1800, true));
    EXPECT_FALSE(audited_at(1800, false));
    EXPECT_FALSE(audited_at(1800, true, false));
    // 2700 is one and a half times 1800 and so not due; 3600, twice 1800, is.
    EXPECT_FALSE(audited_at(2700, true));
    EXPECT_TRUE(audited_at(3600, true));
}

// The trajectory comparison on the sim game's characters: the animation instance is the mesh's
// script instance, else its post-process instance; the remote side misses the trajectory when its
// count is 0 or cannot be read while the local one has points; a destroyed proxy is no actor.
TEST_F(DiagnosticDumps, LocomotionAuditComparesTheTrajectoriesOfBothSides) {
    namespace E = RC::Unreal::Engine;
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    world.load_map();
    // A stand-alone animation class with the one array the audit counts. Its elements are ints,
    // which is why instance_with adds them with a size of 4.
    RC::Unreal::UClass* anim_class = E::ClassBuilder(u"/Script/Vek.TestTrajectoryAnim", nullptr)
                             .add(E::Prop::Array(u"m_CurrentTrajectory", E::Prop::Int(u"")))
                             .finish();
    const auto instance_with = [&](RC::Unreal::UObject* owner, int points) {
        RC::Unreal::UObject* anim = RC::Unreal::NewObject<RC::Unreal::UObject>(owner, anim_class);
        E::fields(anim).ref<RC::Unreal::FScriptArray>(u"m_CurrentTrajectory").Add(points, 4);
        return anim;
    };
    RC::Unreal::AActor* pawn = world.pawn();
    RC::Unreal::UObject* mesh = E::fields(pawn).get<RC::Unreal::UObject*>(u"Mesh");
    ASSERT_NE(mesh, nullptr);
    // The script instance is cleared so that the local count has to come from the post-process
    // instance, which holds two points.
    E::fields(mesh).set<RC::Unreal::UObject*>(u"AnimScriptInstance", nullptr);
    E::fields(mesh).set<RC::Unreal::UObject*>(u"PostProcessAnimInstance", instance_with(mesh, 2));
    VekMP::RemotePlayerState& r = remote(7);
    // Spawned from the pawn's own class, so the proxy has a Mesh property that can be read the
    // same way.
    RC::Unreal::AActor* proxy = world.spawn_actor(pawn->GetClassPrivate(), {100, 0, 0}, {}, u"TrajectoryProxy");
    RC::Unreal::UObject* proxy_mesh = E::fields(proxy).get<RC::Unreal::UObject*>(u"Mesh");
    ASSERT_NE(proxy_mesh, nullptr);
    r.proxy_actor = proxy;

    struct Case {
        const char* what;
        int remote_points;  // -1: no instance on the proxy's mesh
        bool missing;
    } const cases[] = {{"no remote points", 0, true}, {"no remote instance", -1, true}, {"remote points", 1, false}};
    for (const Case& c : cases) {
        E::fields(proxy_mesh).set<RC::Unreal::UObject*>(u"AnimScriptInstance", c.remote_points < 0 ? nullptr : instance_with(proxy_mesh, c.remote_points));
        // Cleared as well, so that in the row without an instance the fallback finds nothing
        // either.
        E::fields(proxy_mesh).set<RC::Unreal::UObject*>(u"PostProcessAnimInstance", nullptr);
        clock.counter_ns += 600'000'000;
        VekMP::write_locomotion_chain_audit(*mod, pawn);
        const json audit = read("locomotion-chain-audit.json");
        EXPECT_EQ(audit["diff"]["localCurrentTrajectoryCount"], 2) << c.what;
        EXPECT_EQ(audit["diff"]["remoteMissingCurrentTrajectoryWhileLocalHasIt"], c.missing) << c.what;
    }
    // A local trajectory of one point counts as having it.
    E::fields(mesh).set<RC::Unreal::UObject*>(u"PostProcessAnimInstance", instance_with(mesh, 1));
    E::fields(proxy_mesh).set<RC::Unreal::UObject*>(u"AnimScriptInstance", instance_with(proxy_mesh, 0));
    clock.counter_ns += 600'000'000;
    VekMP::write_locomotion_chain_audit(*mod, pawn);
    EXPECT_TRUE(read("locomotion-chain-audit.json")["diff"]["remoteMissingCurrentTrajectoryWhileLocalHasIt"].get<bool>());

    // The record still points to the actor. The audit has to see that it was destroyed and report
    // null, while the local side, given by the pawn argument, stays filled.
    world.destroy_actor(proxy);
    clock.counter_ns += 600'000'000;
    VekMP::write_locomotion_chain_audit(*mod, pawn);
    const json audit = read("locomotion-chain-audit.json");
    EXPECT_TRUE(audit["remote"]["actor"].is_null());
    EXPECT_FALSE(audit["local"]["actor"].is_null());
}

TEST_F(DiagnosticDumps, LocomotionAuditWithoutActorsIsNullThroughout) {
    mod->config.debug_writes = true;
    mod->config.anim_audit = true;
    mod->config.remote_proxy_actor_tick = true;
    VekMP::RemotePlayerState& r = remote(7);
    // Exactly the bound, so this first audit must write no moving twin.
    r.speed = 35.0;
    VekMP::write_locomotion_chain_audit(*mod, nullptr);
    const json audit = read("locomotion-chain-audit.json");
    EXPECT_FALSE(fs::exists(file("locomotion-chain-audit-moving.json")));
    EXPECT_EQ(keys(audit), (std::vector<std::string>{"stage", "tick", "samplingHint", "local", "remote", "diff"}));
    EXPECT_EQ(audit["stage"], "LocalVsRemoteLocomotionChainAudit");
    const json& section = audit["remote"];
    EXPECT_TRUE(section["actor"].is_null());
    EXPECT_TRUE(section["components"]["movement"].is_null());
    EXPECT_TRUE(section["movementValues"]["Velocity"].is_null());
    EXPECT_FALSE(section["chainEquality"]["animDataModuleMatchesActor"].get<bool>());
    EXPECT_TRUE(section["actorTick"]["diagnosticProxyActorTickEnabled"].get<bool>());
    // A count that cannot be read is null and not 0, and with no local trajectory known the remote
    // side is not reported as missing one.
    EXPECT_TRUE(audit["diff"]["localCurrentTrajectoryCount"].is_null());
    EXPECT_FALSE(audit["diff"]["remoteMissingCurrentTrajectoryWhileLocalHasIt"].get<bool>());
    // 500 ms gate, then a moving remote player writes the twin as well.
    r.speed = 36.0;
    // The player is above the bound now, so a missing twin means that the gate refused the audit.
    // At 499 ms it does, and one millisecond later, at 500, it lets the audit through.
    clock.counter_ns += 499'000'000;
    VekMP::write_locomotion_chain_audit(*mod, nullptr);
    EXPECT_FALSE(fs::exists(file("locomotion-chain-audit-moving.json")));
    clock.counter_ns += 1'000'000;
    VekMP::write_locomotion_chain_audit(*mod, nullptr);
    EXPECT_TRUE(fs::exists(file("locomotion-chain-audit-moving.json")));
    // A label is escaped.
    const std::string text = "{\n  " + VekMP::dump_character_animation_setup(*mod, kHostile16, nullptr) + "\n}\n";
    EXPECT_EQ(json::parse(text).begin().key(), kHostile);
}

}  // namespace

// The selected record's sub-step maxima come from its presentation record and are cleared with
// the mod's when the window closes.
TEST_F(DiagnosticDumps, MpDebugRecordStepMaximaFollowTheWindow) {
    mod->config.debug_writes = true;
    remote(21);
    // A reference into the record, so the test sees the values being cleared by the dump without
    // looking the record up again.
    VekMP::ProxyStepMaxima& maxima = VekMP::remote_presentation_of(*mod).of(21).step_max;
    VekMP::write_mp_debug(*mod, "a", "b");  // opens the window
    // In the order set actor, component, animation, collision and marker; the four measured values
    // differ, so a mix-up of the keys below would show.
    maxima = {1.5, 2.5, 3.5, 4.5, 0.0};
    clock.counter_ns += 400'000'000;
    VekMP::write_mp_debug(*mod, "a", "b");
    const json perf = read("native-mp-debug.json")["perf"];
    EXPECT_EQ(perf["proxySetActorMaxMs"], 1.5);
    EXPECT_EQ(perf["proxyComponentMaxMs"], 2.5);
    EXPECT_EQ(perf["proxyAnimMaxMs"], 3.5);
    EXPECT_EQ(perf["proxyCollisionMaxMs"], 4.5);
    EXPECT_EQ(perf["markerApplyMaxMs"], 0.0);
    EXPECT_EQ(maxima.anim_ms, 3.5) << "the window is still open";
    // Together with the 400 ms before it 1000.5 ms, so this dump closes the window: its file still
    // carries 3.5, and the record is back to 0 once the call returns.
    clock.counter_ns += 600'500'000;
    VekMP::write_mp_debug(*mod, "a", "b");
    EXPECT_EQ(read("native-mp-debug.json")["perf"]["proxyAnimMaxMs"], 3.5);
    EXPECT_EQ(maxima.set_actor_ms, 0.0);
    EXPECT_EQ(maxima.anim_ms, 0.0);
    EXPECT_EQ(maxima.collision_ms, 0.0);
}
