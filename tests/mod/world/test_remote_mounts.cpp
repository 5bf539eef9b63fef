// Remote mounts in the simulated game: a relayed mount spawned as a hidden, collision-less,
// tick-less skeletal mesh actor, placed with its mesh drop and turn, shown with its first pose and
// taken down when hidden; the owner's proxy seated on it in the rider pose and given back its own
// pose when the mount goes; the asset cache's one load per tick and its retry time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/mount_sync.hpp"
#include "mod/world/mounts/remote_mounts.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
using namespace VekMP;

constexpr std::uint32_t kRemoteOwner = 2;
constexpr std::uint64_t kRemoteId = 100;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

MountPoseSample pose_sample(std::uint64_t revision, std::uint8_t phase, std::uint8_t locomotion = 2, std::uint8_t variant = 0) {
    MountPoseSample s;
    s.id = kRemoteId;
    s.revision = revision;
    s.phase = phase;
    s.locomotion = locomotion;
    s.variant = variant;
    s.pose[0] = 1000, s.pose[1] = 2000, s.pose[2] = 300;   // mount location
    s.pose[4] = 30;                                        // mount yaw
    s.pose[6] = 10, s.pose[7] = 20, s.pose[8] = 90;        // rider offset
    s.pose[10] = 35;                                       // rider yaw
    s.pose[12] = 1, s.pose[13] = 2, s.pose[14] = -80;      // rider mesh relative location
    s.pose[16] = -90;                                      // rider mesh relative yaw
    s.clock = 0.25;
    s.valid = true;
    return s;
}

class RemoteMounts : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vek-remote-mounts-XXXXXX";
        Folder = ::mkdtemp(pattern);
        set_mount_log_folder(Folder);
        take_down_remote_mounts();
        clear_mount_asset_cache();
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
        Clock.advance_ms(100000);
        Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 5, 0});
        ProxyMesh = E::fields(Proxy).get<UObject*>(u"Mesh");
        E::fields(ProxyMesh).set_vector(u"RelativeLocation", {0, 0, -88});
        E::fields(ProxyMesh).set_vector(u"RelativeRotation", {0, -90, 0});
    }
    void TearDown() override {
        take_down_remote_mounts();
        clear_mount_asset_cache();
        set_mount_log_folder({});
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    // One engine tick of the remote mounts, `ms` after the last one.
    void tick(std::uint64_t ms = 20) {
        Clock.advance_ms(ms);
        ++Tick;
        update_remote_mounts(World->pawn(), Tick, Platform::tick_count_ms());
    }
    bool rider(bool& released) { return apply_remote_rider_pose(kRemoteOwner, static_cast<AActor*>(Proxy), ProxyMesh, Tick, released); }
    bool state(const MountPoseSample& s, bool visible = true) { return apply_remote_mount_state(s, kRemoteOwner, visible, Platform::tick_count_ms()); }
    RemoteMountRecord& record() { return remote_mount_records().at(kRemoteId); }
    UObject* mount_actor() { return resolve_object_reference(record().mount_actor); }
    std::string log() const {
        std::ifstream in(Folder / "mount-sync.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static E::FVector location_of(UObject* actor) { return E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation"); }
    static E::FVector rotation_of(UObject* actor) { return E::fields(VekSim::root_component(actor)).get_vector(u"RelativeRotation"); }
    static UObject* instance_of(UObject* mesh) { return E::fields(mesh).get<UObject*>(u"AnimScriptInstance"); }
    static std::u16string asset_of(UObject* mesh) {
        UObject* instance = instance_of(mesh);
        UObject* asset = instance != nullptr ? E::fields(instance).get<UObject*>(u"CurrentAsset") : nullptr;
        return asset != nullptr ? asset->GetName() : std::u16string();
    }
    // Ticks (and rider calls) until the mount is shown, at most `n`.
    bool until_shown(int n, bool with_rider) {
        for (int i = 0; i < n; ++i) {
            tick();
            bool released = false;
            if (with_rider) rider(released);
            UObject* actor = mount_actor();
            if (actor != nullptr && !E::fields(actor).get_bool(u"bHidden")) return true;
        }
        return false;
    }

    Platform::FakeClock Clock;
    Platform::ScopedClock Installed{Clock};
    fs::path Folder;
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Proxy = nullptr;
    UObject* ProxyMesh = nullptr;
    std::uint64_t Tick = 0;
};

TEST_F(RemoteMounts, ARelayedMountIsSpawnedHiddenPlacedAndShownWithItsFirstPose) {
    ASSERT_TRUE(state(pose_sample(1, 2)));
    tick();
    UObject* actor = mount_actor();
    ASSERT_NE(actor, nullptr) << log();
    EXPECT_TRUE(E::fields(actor).get_bool(u"bHidden")) << "hidden until its first pose";
    EXPECT_FALSE(E::fields(actor).get_bool(u"bActorEnableCollision"));
    EXPECT_FALSE(E::fields(actor).get_bool(u"bTickEnabled"));
    EXPECT_EQ(occurrences(log(), "remote-mesh-root-composition id=100 offsetZ=-79.29004 yaw=-90"), 1u) << log();
    // The mesh root 79.29004 below the mount's location along its up axis, turned by -90 in its frame.
    const E::FVector at = location_of(actor);
    EXPECT_NEAR(at.X, 1000, 1e-6);
    EXPECT_NEAR(at.Y, 2000, 1e-6);
    EXPECT_NEAR(at.Z, 300 - 79.29004, 1e-6);
    EXPECT_NEAR(rotation_of(actor).Y, 30 - 90, 1e-6);
    ASSERT_TRUE(until_shown(10, false)) << log();
    UObject* mesh = resolve_object_reference(record().mount_mesh);
    EXPECT_EQ(asset_of(mesh), u"A_Scavenger_Adult_RunFwd");
    EXPECT_TRUE(E::fields(instance_of(mesh)).get_bool(u"bLooping"));
    // A mount tilted by 90 degrees of roll drops its mesh along its own up axis (here -Y).
    MountPoseSample rolled = pose_sample(2, 2);
    rolled.pose[5] = 90;
    rolled.pose[4] = 0;
    ASSERT_TRUE(state(rolled));
    tick(400);
    const E::FVector tilted = location_of(actor);
    EXPECT_NEAR(tilted.Z, 300, 1e-3);
    EXPECT_NEAR(std::hypot(tilted.X - 1000, tilted.Y - 2000), 79.29004, 1e-3);

    // A petting mount plays its stroke once.
    ASSERT_TRUE(state(pose_sample(3, 4, 0, 2)));
    for (int i = 0; i < 20 && asset_of(mesh) != u"A_Scavenger_Adult_N_Lay_StrokeScavengerAdult"; ++i) tick(50);
    EXPECT_EQ(asset_of(mesh), u"A_Scavenger_Adult_N_Lay_StrokeScavengerAdult");
    EXPECT_FALSE(E::fields(instance_of(mesh)).get_bool(u"bLooping"));

    // A mount destroyed under the record is spawned again, but not before 2 s after the last spawn.
    destroy_actor_quietly(static_cast<AActor*>(actor));
    tick(20);
    EXPECT_EQ(mount_actor(), nullptr);
    tick(2000);
    EXPECT_NE(mount_actor(), nullptr) << log();
    EXPECT_EQ(occurrences(log(), "remote-mesh-root-composition id=100"), 2u) << log();

    // Hidden: the next tick takes the record and its actor down.
    const ObjectReference second = capture_object_reference(mount_actor());
    ASSERT_TRUE(state(pose_sample(4, 2), false));
    EXPECT_EQ(remote_mount_records().count(kRemoteId), 1u);
    tick();
    EXPECT_EQ(remote_mount_records().count(kRemoteId), 0u);
    EXPECT_EQ(resolve_object_reference(second), nullptr) << "its actor destroyed";
}

// The owner's proxy on its mount: kept as it is on a tick the record was not updated, hidden while
// the mount has no actor, seated with the mesh offset and the rider's place, animated in the rider
// pose (looping only while riding, the mounting montage slowed at its start), logged at most every
// 2 s; given back its own pose when the record goes or turns to phase 0, reported released once.
TEST_F(RemoteMounts, TheOwnersProxyIsSeatedPosedAndGivenBackOnce) {
    bool released = true;
    EXPECT_FALSE(rider(released)) << "no mount carries the owner";
    EXPECT_FALSE(released);
    ASSERT_TRUE(state(pose_sample(1, 2)));
    EXPECT_TRUE(is_player_on_synced_mount(kRemoteOwner));
    tick();
    ASSERT_NE(mount_actor(), nullptr);
    // A call of another tick than the record's last update changes nothing.
    EXPECT_TRUE(apply_remote_rider_pose(kRemoteOwner, static_cast<AActor*>(Proxy), ProxyMesh, Tick + 1, released));
    EXPECT_FALSE(record().rider_seated);
    EXPECT_EQ(location_of(Proxy).X, 0.0);
    // The mount actor gone under the record: the proxy is hidden.
    destroy_actor_quietly(static_cast<AActor*>(mount_actor()));
    EXPECT_TRUE(rider(released));
    EXPECT_TRUE(E::fields(Proxy).get_bool(u"bHidden"));
    EXPECT_FALSE(record().rider_seated);
    tick(2000);
    ASSERT_NE(mount_actor(), nullptr) << log();
    // This tick's one asset load went to the mount: the rider has no animation yet and stays hidden.
    E::fields(Proxy).set_bool(u"bHidden", false);
    EXPECT_TRUE(rider(released));
    EXPECT_TRUE(E::fields(Proxy).get_bool(u"bHidden"));
    ASSERT_TRUE(until_shown(10, true)) << log();
    for (int i = 0; i < 10 && asset_of(ProxyMesh) != u"A_Man_Ride_ScavengerAdult_RunFwd"; ++i) {
        tick();
        rider(released);
    }
    ASSERT_TRUE(record().rider_seated);
    EXPECT_FALSE(E::fields(Proxy).get_bool(u"bHidden"));
    const E::FVector mesh_at = E::fields(ProxyMesh).get_vector(u"RelativeLocation");
    EXPECT_NEAR(mesh_at.Z, -80, 1e-6);
    EXPECT_NEAR(E::fields(ProxyMesh).get_vector(u"RelativeRotation").Y, -90, 1e-6);
    const E::FVector at = location_of(Proxy);
    EXPECT_NEAR(at.X, 1010, 1e-6);
    EXPECT_NEAR(at.Y, 2020, 1e-6);
    EXPECT_NEAR(at.Z, 390, 1e-6);
    EXPECT_NEAR(rotation_of(Proxy).Y, 35, 1e-6);
    EXPECT_EQ(asset_of(ProxyMesh), u"A_Man_Ride_ScavengerAdult_RunFwd");
    EXPECT_TRUE(E::fields(instance_of(ProxyMesh)).get_bool(u"bLooping"));
    // Ticks within 2 s log one rider line; the seated rider keeps its seat and its animation.
    auto* set_animation = static_cast<UFunction*>(
        UObjectGlobals::FindObject(UFunction::StaticClass(), nullptr, u"/Script/Engine.SkeletalMeshComponent:SetAnimation"));
    ASSERT_NE(set_animation, nullptr);
    const auto set_before = set_animation->GetCallCount();
    for (int i = 0; i < 20; ++i) {
        tick(50);
        rider(released);
    }
    EXPECT_EQ(set_animation->GetCallCount(), set_before) << "no new seating or animation while riding on";
    EXPECT_EQ(occurrences(log(), "rider-pair owner=2 "), 1u) << log();
    EXPECT_EQ(occurrences(log(), " delayMs=180 "), 1u) << log();

    // Mounting from the left: the montage's first 0.65 s are played at 0.8.
    MountPoseSample mounting = pose_sample(2, 1, 0, 0);
    mounting.clock = 0.4;
    ASSERT_TRUE(state(mounting));
    for (int i = 0; i < 20 && asset_of(ProxyMesh) != u"A_Man_Mount_ScavengerAdult_Left_NewRoot"; ++i) {
        tick(50);
        rider(released);
    }
    ASSERT_EQ(asset_of(ProxyMesh), u"A_Man_Mount_ScavengerAdult_Left_NewRoot");
    EXPECT_FALSE(E::fields(instance_of(ProxyMesh)).get_bool(u"bLooping"));
    EXPECT_NEAR(E::fields(instance_of(ProxyMesh)).get<float>(u"CurrentTime"), 0.32, 1e-4);

    // Phase 0: the proxy is given its own pose back, reported once.
    ASSERT_TRUE(state(pose_sample(3, 0)));
    bool seen_release = false;
    for (int i = 0; i < 20 && !seen_release; ++i) {
        tick(50);
        if (!rider(released) && released) seen_release = true;
    }
    ASSERT_TRUE(seen_release);
    EXPECT_FALSE(record().rider_seated);
    EXPECT_NEAR(E::fields(ProxyMesh).get_vector(u"RelativeLocation").Z, -88, 1e-6);
    EXPECT_NEAR(E::fields(ProxyMesh).get_vector(u"RelativeRotation").Y, -90, 1e-6);
    EXPECT_NEAR(rotation_of(Proxy).Y, 5, 1e-6);
    tick();
    EXPECT_FALSE(rider(released));
    EXPECT_FALSE(released);

    // Seated again, then the record is hidden and taken down: the owner counts as on its mount
    // until its rider call has taken the release, which is reported once.
    ASSERT_TRUE(state(pose_sample(4, 2)));
    for (int i = 0; i < 20 && !record().rider_seated; ++i) {
        tick(50);
        rider(released);
    }
    ASSERT_TRUE(record().rider_seated);
    ASSERT_TRUE(state(pose_sample(5, 2), false));
    tick();
    EXPECT_EQ(remote_mount_records().count(kRemoteId), 0u);
    EXPECT_TRUE(is_player_on_synced_mount(kRemoteOwner));
    EXPECT_FALSE(rider(released));
    EXPECT_TRUE(released);
    EXPECT_FALSE(is_player_on_synced_mount(kRemoteOwner));
    EXPECT_FALSE(rider(released));
    EXPECT_FALSE(released) << "reported once";
    EXPECT_NEAR(E::fields(ProxyMesh).get_vector(u"RelativeLocation").Z, -88, 1e-6);
}

// States: an older revision or another owner refused; a state change logged; a mount shown again
// starts its timeline over.
TEST_F(RemoteMounts, StatesAreOrderedOwnedLoggedAndAShownAgainMountStartsOver) {
    ASSERT_TRUE(state(pose_sample(5, 2)));
    EXPECT_FALSE(state(pose_sample(4, 2)));
    EXPECT_FALSE(apply_remote_mount_state(pose_sample(6, 2), 3, true, Platform::tick_count_ms()));
    EXPECT_EQ(record().owner, kRemoteOwner);
    EXPECT_EQ(record().last_revision, 5u);
    ASSERT_TRUE(state(pose_sample(6, 2)));
    ASSERT_TRUE(state(pose_sample(7, 3)));
    ASSERT_TRUE(state(pose_sample(8, 3), false));
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "remote id=100 owner=2 phase=2 visible=1 revision=5"), 1u) << text;
    EXPECT_EQ(occurrences(text, "revision=6"), 0u) << text;
    EXPECT_EQ(occurrences(text, "remote id=100 owner=2 phase=3 visible=1 revision=7"), 1u) << text;
    EXPECT_EQ(occurrences(text, "remote id=100 owner=2 phase=3 visible=0 revision=8"), 1u) << text;
    EXPECT_EQ(record().timeline.count, 4u) << "a hidden state is kept on the timeline too";
    ASSERT_TRUE(state(pose_sample(9, 3)));
    EXPECT_EQ(record().timeline.count, 1u) << "shown again: the timeline starts over";
}

// The owner counts as on its mount while the shown pose still has a phase, even when the latest
// state has none yet.
TEST_F(RemoteMounts, TheOwnerIsOnItsMountWhileTheShownPoseHasAPhase) {
    ASSERT_TRUE(state(pose_sample(1, 2)));
    tick();
    ASSERT_EQ(record().displayed.phase, 2);
    ASSERT_TRUE(state(pose_sample(2, 0)));
    EXPECT_FALSE(record().rider_seated);
    EXPECT_TRUE(is_player_on_synced_mount(kRemoteOwner)) << "shown 180 ms late: still riding";
    tick(400);
    EXPECT_EQ(record().displayed.phase, 0);
    EXPECT_FALSE(is_player_on_synced_mount(kRemoteOwner));
}

// A mount whose actor was spawned in another world than the local pawn's now is taken down.
TEST_F(RemoteMounts, AMountOfAnotherWorldIsTakenDown) {
    ASSERT_TRUE(state(pose_sample(1, 2)));
    tick();
    ASSERT_NE(mount_actor(), nullptr);
    const ObjectReference actor = record().mount_actor;
    tick();
    EXPECT_EQ(remote_mount_records().count(kRemoteId), 1u) << "the same world";
    record().world = capture_object_reference(E::find_or_create_package(u"/Game/OtherWorld"));
    tick();
    EXPECT_EQ(remote_mount_records().count(kRemoteId), 0u);
    EXPECT_EQ(resolve_object_reference(actor), nullptr);
}

// A spawned actor whose skeletal mesh component is not its root is refused and destroyed; the
// next attempt comes 2 s later.
TEST_F(RemoteMounts, AnActorWithoutItsMeshAsRootIsRefusedAndDestroyed) {
    static bool odd_root = false;
    static ObjectReference spawned;
    static bool registered = false;
    if (!registered) {
        Hook::RegisterBeginPlayPostCallback([](AActor* actor) {
            if (!odd_root || actor->GetClassPrivate()->GetPathName() != u"/Script/Engine.SkeletalMeshActor") return;
            spawned = capture_object_reference(actor);
            E::fields(actor).set<UObject*>(u"RootComponent",
                                           NewObject(actor, VekSim::find_class(u"/Script/Engine.SceneComponent"), FName(u"OddRoot", FNAME_Add)));
        });
        registered = true;
    }
    odd_root = true;
    ASSERT_TRUE(state(pose_sample(1, 2)));
    tick();
    odd_root = false;
    EXPECT_EQ(occurrences(log(), "remote-spawn-rejected mesh-root-contract"), 1u) << log();
    EXPECT_EQ(mount_actor(), nullptr);
    ASSERT_NE(spawned.object, nullptr);
    EXPECT_EQ(resolve_object_reference(spawned), nullptr) << "destroyed";
    tick(1000);
    EXPECT_EQ(mount_actor(), nullptr) << "not again before 2 s";
    tick(1000);
    EXPECT_NE(mount_actor(), nullptr) << log();
}

// A disconnect, or a session reset, takes every remote mount down with its actor.
TEST_F(RemoteMounts, ADisconnectOrAResetTakesTheRemoteMountsDown) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "disconnect");
        ASSERT_TRUE(state(pose_sample(reset ? 2 : 1, 2)));
        update_mount_sync(World->pawn(), true, 3, static_cast<std::int64_t>(++Tick));
        ASSERT_EQ(remote_mount_records().size(), 1u);
        const ObjectReference actor = record().mount_actor;
        ASSERT_NE(resolve_object_reference(actor), nullptr);
        if (reset) request_mount_sync_reset();
        update_mount_sync(World->pawn(), reset, 3, static_cast<std::int64_t>(++Tick));  // a reset while connected
        EXPECT_TRUE(remote_mount_records().empty());
        EXPECT_EQ(resolve_object_reference(actor), nullptr);
        mount_sync_session() = MountSyncSession{};
    }
}

// The asset cache: one load per engine tick for all paths, a missing asset tried again only after
// 5 s (logged each time), a loaded one taken from the cache.
TEST_F(RemoteMounts, AssetsLoadOncePerTickAndAMissingOneIsRetriedAfterFiveSeconds) {
    const std::u16string walk = classify_scavenger_animation(pose_sample(1, 2, 1), false);
    const std::u16string run = classify_scavenger_animation(pose_sample(1, 2, 2), false);
    const std::u16string missing = u"/Game/Missing/A_Nothing.A_Nothing";
    UObject* loaded = try_load_mount_asset(walk, 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(try_load_mount_asset(run, 1), nullptr) << "a second load on the same tick";
    EXPECT_EQ(try_load_mount_asset(walk, 1), loaded) << "from the cache";
    EXPECT_NE(try_load_mount_asset(run, 2), nullptr);
    EXPECT_EQ(try_load_mount_asset(missing, 3), nullptr);
    EXPECT_EQ(occurrences(log(), "asset-unavailable /Game/Missing/A_Nothing.A_Nothing"), 1u) << log();
    Clock.advance_ms(4999);
    EXPECT_EQ(try_load_mount_asset(missing, 4), nullptr);
    EXPECT_EQ(occurrences(log(), "asset-unavailable"), 1u) << "not tried before 5 s";
    Clock.advance_ms(1);
    EXPECT_EQ(try_load_mount_asset(missing, 5), nullptr);
    EXPECT_EQ(occurrences(log(), "asset-unavailable"), 2u) << log();
}

// The asset of each phase, locomotion and variant, mount and rider.
TEST(RemoteMountAssets, EveryPhaseLocomotionAndVariantHasItsAsset) {
    struct Case {
        std::uint8_t phase, locomotion, variant;
        bool rider;
        const char16_t* path;
    };
    const Case cases[] = {
        {2, 0, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/Idles/Breath/A_Scavenger_Adult_Idle_Breath.A_Scavenger_Adult_Idle_Breath"},
        {2, 1, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/Grounded/N/Walk/A_Scavenger_Adult_WalkFwd.A_Scavenger_Adult_WalkFwd"},
        {1, 2, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/Grounded/N/Run/A_Scavenger_Adult_RunFwd.A_Scavenger_Adult_RunFwd"},
        {2, 3, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/Grounded/N/Sprint/A_Scavenger_Adult_SprintFwd.A_Scavenger_Adult_SprintFwd"},
        {2, 4, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/InAir/A_Scavenger_Adult_JumpRun_Fall.A_Scavenger_Adult_JumpRun_Fall"},
        {3, 5, 0, false, u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/Swim/Surface/A_Scavenger_Adult_SwimFwd.A_Scavenger_Adult_SwimFwd"},
        {4, 0, 3, false, u"/Game/AnimLibrary/Humanoid/Man/Interactable/StrokeScavengerAdult/A_Scavenger_Adult_STL_Lay_StrokeScavengerAdult.A_Scavenger_Adult_STL_Lay_StrokeScavengerAdult"},
        {4, 0, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Interactable/StrokeScavengerAdult/A_Man_N_StrokeScavengerAdult.A_Man_N_StrokeScavengerAdult"},
        {4, 0, 1, true, u"/Game/AnimLibrary/Humanoid/Man/Interactable/StrokeScavengerAdult/A_Man_STL_StrokeScavengerAdult.A_Man_STL_StrokeScavengerAdult"},
        {1, 2, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Mount_ScavengerAdult_Left_NewRoot.A_Man_Mount_ScavengerAdult_Left_NewRoot"},
        {1, 0, 1, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Mount_ScavengerAdult_Right_NewRoot.A_Man_Mount_ScavengerAdult_Right_NewRoot"},
        {1, 0, 2, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Mount_ScavengerAdult_Back_NewRoot.A_Man_Mount_ScavengerAdult_Back_NewRoot"},
        {3, 0, 1, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Dismount_ScavengerAdult_Right.A_Man_Dismount_ScavengerAdult_Right"},
        {3, 0, 2, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Dismount_ScavengerAdult_Left.A_Man_Dismount_ScavengerAdult_Left"},
        {2, 1, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Movement/Walk/A_Man_Ride_ScavengerAdult_WalkFwd.A_Man_Ride_ScavengerAdult_WalkFwd"},
        {0, 2, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Movement/Run/A_Man_Ride_ScavengerAdult_RunFwd.A_Man_Ride_ScavengerAdult_RunFwd"},
        {2, 3, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Movement/Sprint/A_Man_Ride_ScavengerAdult_SprintFwd.A_Man_Ride_ScavengerAdult_SprintFwd"},
        {2, 5, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Movement/Swim/A_Man_Ride_ScavengerAdult_SwimFwd.A_Man_Ride_ScavengerAdult_SwimFwd"},
        {2, 4, 0, true, u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Movement/Idle/A_Man_Ride_ScavengerAdult_Idle_NEW.A_Man_Ride_ScavengerAdult_Idle_NEW"},
    };
    for (const Case& c : cases) {
        MountPoseSample s;
        s.phase = c.phase, s.locomotion = c.locomotion, s.variant = c.variant;
        const std::u16string got = classify_scavenger_animation(s, c.rider);
        EXPECT_EQ(got, std::u16string(c.path)) << std::string(got.begin(), got.end());
    }
}

}  // namespace
