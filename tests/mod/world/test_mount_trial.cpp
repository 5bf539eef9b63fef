// The rideable mount spawn trial in the simulated game: the spawn through the AI spawning
// library, the birth of exactly the request's NPC, the exemption the world policy asks, the ride
// queued at readiness, refusals, the time-out and the cleanup that waits for a rider to get off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/world/mounts/mount_spawn_trial.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "mod/world/mounts/mount_sync.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "platform/window/window.hpp"
#include "mod/world/state/script_events.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/world/mount_trial_fixture.hpp"

namespace {

using namespace VekTest::Mounts;

TEST_F(MountTrial, SpawnHoldsTheRequestsBirthMarksItExemptAndQueuesTheRide) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    const std::string log = spawn_log();
    ASSERT_NE(mount(), nullptr) << log;
    EXPECT_EQ(count_of(log, "spawn-invoked route=AIScriptLibrary exact-returned-request="), 1u) << log;
    EXPECT_EQ(count_of(log, "birth-held awaiting-exact-request state="), 1u) << log;
    EXPECT_EQ(count_of(log, "npc-birth config=/Script/Angelscript.AIAgentConfig_ScavengerAdult visual=/Game/Creatures/Scavenger/BP_Scavenger_Adult_Rideable.BP_Scavenger_Adult_Rideable_C match=true"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "spawn-ready native-rideable-visual-confirmed"), 1u) << log;
    EXPECT_EQ(count_of(log, "auto-ride queued; temporary-skill-after-native-validation"), 1u) << log;
    EXPECT_EQ(mount_trial_requests().pending_ride_command, "ride");
    EXPECT_TRUE(is_mount_trial_object(mount()));
    EXPECT_TRUE(is_mount_trial_object(resolve_object_reference(mount_work().trial.spawn_request)));
    EXPECT_FALSE(is_mount_trial_object(World->pawn()));
    // 250 cm in front of the pawn (yaw 0).
    const E::FVector at = E::fields(VekSim::root_component(mount())).get_vector(u"RelativeLocation");
    const E::FVector pawn = E::fields(VekSim::root_component(World->pawn())).get_vector(u"RelativeLocation");
    EXPECT_NEAR(at.X - pawn.X, 250.0, 0.01);
    EXPECT_NEAR(at.Y - pawn.Y, 0.0, 0.01);
}

// The mount is placed along the pawn's yaw in the world: a pawn standing on a turned base faces
// where the base turns it.
TEST_F(MountTrial, TheMountIsPlacedAlongThePawnsWorldYaw) {
    AActor* base = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 90, 0});
    ASSERT_NE(base, nullptr);
    UObject* root = VekSim::root_component(World->pawn());
    ASSERT_NE(VekSim::root_component(base), nullptr);
    E::fields(root).set<UObject*>(u"AttachParent", VekSim::root_component(base));
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    const E::FVector at = E::fields(VekSim::root_component(mount())).get_vector(u"RelativeLocation");
    const FVector pawn = ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(World->pawn()));
    EXPECT_NEAR(at.X - pawn.X, 0.0, 0.01);
    EXPECT_NEAR(at.Y - pawn.Y, 250.0, 0.01);
}

TEST_F(MountTrial, RefusalsAndCooldown) {
    struct Case {
        const char* name;
        std::function<void(MountTrial&)> before;
        const char* line;
    };
    const Case cases[] = {
        {"no pawn", [](MountTrial& t) { t.World->remove_pawn(); }, "spawn-rejected no-human-world"},
        {"pawn not possessed", [](MountTrial& t) { E::fields(t.World->player_controller()).set<UObject*>(u"Pawn", nullptr),
                                                   E::fields(t.World->player_controller()).set<UObject*>(u"AcknowledgedPawn", nullptr); },
         "spawn-rejected not-on-foot"},
        {"rotation not finite", [](MountTrial& t) { E::fields(VekSim::root_component(t.World->pawn())).set_vector(u"RelativeRotation", {0, NAN, 0}); },
         "spawn-rejected invalid-transform"},
        {"pawn not a player character",
         [](MountTrial& t) { t.Pawn = t.World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 0, 0}); },
         "spawn-rejected no-human-world"},
        {"definition gone", [](MountTrial&) { VekSim::find_class(kMountDefinition)->MarkAsGarbage(); }, "spawn-rejected definition-unavailable"},
        {"definition without a visual class", [](MountTrial&) { soft_path(definition_defaults(), u"AIAgentCharacterClass")->SetPath(u""); },
         "spawn-rejected definition-identity-contract"},
        {"definition without a config class",
         [](MountTrial&) { E::fields(definition_defaults()).set<UObject*>(u"AIAgentConfigClass", nullptr); },
         "spawn-rejected definition-identity-contract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.before(*this);
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(3);
        EXPECT_EQ(count_of(spawn_log(), c.line), 1u) << spawn_log();
        EXPECT_FALSE(mount_work().trial.spawn_in_flight);
        // A second spawn within 10 s is refused whatever refused the first.
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(3);
        EXPECT_EQ(count_of(spawn_log(), "spawn-rejected already-active-or-cooldown"), 1u) << spawn_log();
    }
}

TEST_F(MountTrial, TimeOutWithoutACharacterCleansUpAndTheCleanupWaitsForTheRider) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(mount(), nullptr);
    // A rider on the mount: the cleanup waits, one line per attempt (once a second).
    UObject* saddle = E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS");
    E::fields(saddle).set<UObject*>(u"m_riderCharacter", World->pawn());
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    for (int i = 0; i < 600; ++i) frame();  // 12 s
    std::string log = spawn_log();
    const std::size_t deferred = count_of(log, "cleanup-deferred native-rider-present; dismount-natively-first");
    EXPECT_GE(deferred, 11u) << log;
    EXPECT_LE(deferred, 13u) << "one per second for 12 s\n" << log;
    EXPECT_NE(mount(), nullptr);
    E::fields(saddle).set<UObject*>(u"m_riderCharacter", nullptr);
    frames(60);
    log = spawn_log();
    EXPECT_EQ(count_of(log, "cleanup exact-request-deactivated"), 1u) << log;
    EXPECT_EQ(mount(), nullptr);
    EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 0);
    EXPECT_TRUE(mount_trial_requests().spawn_trial_owner.empty());

    // A request whose character is never born times out after 15 s and cleans up.
    Clock.advance_ms(11000);
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frame();
    ASSERT_TRUE(mount_work().trial.spawn_in_flight);
    // The game never gets to the character: the request is dropped on the game's side.
    UObject* request = resolve_object_reference(mount_work().trial.spawn_request);
    ASSERT_NE(request, nullptr);
    E::fields(request).set_bool(u"SimDeactivated", true);
    for (int i = 0; i < 800; ++i) frame();  // 16 s
    log = spawn_log();
    EXPECT_EQ(count_of(log, "spawn-timeout native-visual-not-created; no-world-spawn-policy-relaxation"), 1u) << log;
    EXPECT_FALSE(mount_work().trial.spawn_in_flight);
}

TEST_F(MountTrial, ASecondMatchingBirthIsAmbiguousAndNoMountIsDeclared) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(12);  // the request's NPC state has begun play and is held
    ASSERT_NE(resolve_object_reference(mount_work().trial.held_npc_state), nullptr) << spawn_log();
    UObject* held = resolve_object_reference(mount_work().trial.held_npc_state);
    UObject* twin = NewObject(held->GetOuterPrivate(), held->GetClassPrivate());
    E::fields(twin).set<UObject*>(u"CharacterConfig", E::fields(held).get<UObject*>(u"CharacterConfig"));
    FSoftObjectPath* from = reinterpret_cast<FSoftObjectPath*>(
        static_cast<uint8*>(held->GetPropertyByNameInChain(u"VisualCharacterClass")->ContainerPtrToValuePtr<void>(held)) + 8);
    FSoftObjectPath* to = reinterpret_cast<FSoftObjectPath*>(
        static_cast<uint8*>(twin->GetPropertyByNameInChain(u"VisualCharacterClass")->ContainerPtrToValuePtr<void>(twin)) + 8);
    to->SetPath(from->ToString());
    E::begin_play(static_cast<AActor*>(twin));
    frames(40);
    const std::string log = spawn_log();
    EXPECT_EQ(count_of(log, "birth-rejected ambiguous; cleanup-scheduled"), 1u) << log;
    EXPECT_EQ(count_of(log, "spawn-ready"), 0u) << log;
    EXPECT_EQ(mount(), nullptr);
}

}  // namespace

namespace {

// The observation of the local grant's mount: ten a second at most, the first of a grant revision 1,
// a refused one uses up its revision and is logged at most once a second, the next one sent logs the
// recovery; a rider on foot sends no offset to its mount; the grant ends when the mount is gone.
TEST_F(MountTrial, ObservationsOfTheGrantedMount) {
    std::vector<Net::ResourceEventMessage> sent;
    bool send_works = true;
    mount_sync_session() = MountSyncSession{};
    set_mount_sync_sender([&](const Net::ResourceEventMessage& m) {
        if (!send_works) return false;
        sent.push_back(m);
        return true;
    });
    std::int64_t tick = 0;
    auto sync_frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            frame();
            update_mount_sync(World->pawn(), true, 1, ++tick);
        }
    };
    auto observations = [&] {
        std::vector<Net::ResourceEventMessage> out;
        for (const auto& m : sent) {
            if (m.event == "vek:mountSync:observe:v2") out.push_back(m);
        }
        return out;
    };
    auto integer = [](const Net::ResourceEventMessage& m, std::size_t i) { return std::get<std::int64_t>(m.arguments.at(i)); };
    auto sync_log = [&] { return read_file(Folder / "mount-sync.log"); };

    Net::ResourceEventMessage grant;
    grant.resource = "vek_mount_native";
    grant.event = "vek:mountSync:grant:v2";
    grant.arguments = {std::int64_t{5}, std::string("mounts")};
    mount_sync_session().observe_revision = 41;  // the count of an earlier grant
    ASSERT_TRUE(handle_mount_sync_event(grant));
    sync_frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    auto seen = observations();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(integer(seen[0], 0), 5);
    EXPECT_EQ(integer(seen[0], 1), 1) << "the first observation of a grant";
    EXPECT_EQ(integer(seen[0], 2), 0) << "on foot";
    for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(std::get<double>(seen.back().arguments.at(i)), 0.0) << "pose " << i - 4;
    EXPECT_NE(std::get<double>(seen.back().arguments.at(4)), 0.0) << "the mount's own place is sent";

    // One second of frames: about ten observations, numbered without gaps.
    sent.clear();
    sync_frames(50);
    seen = observations();
    EXPECT_GE(seen.size(), 9u);
    EXPECT_LE(seen.size(), 11u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(integer(seen[i], 1), integer(seen[i - 1], 1) + 1);

    // A rider's mesh 700 units off its place is out of range: refused before it is sent.
    UObject* rider_mesh = E::fields(World->pawn()).get<UObject*>(u"Mesh");
    const E::FVector mesh_at = E::fields(rider_mesh).get_vector(u"RelativeLocation");
    E::fields(rider_mesh).set_vector(u"RelativeLocation", {700, 0, 0});
    sent.clear();
    sync_frames(5);
    EXPECT_TRUE(observations().empty());
    EXPECT_EQ(count_of(sync_log(), "observe-rejected id=5 reason=frame-invalid-or-pair-separated"), 1u) << sync_log();
    E::fields(rider_mesh).set_vector(u"RelativeLocation", mesh_at);

    // Nothing is observed while a spawn is in flight, nor sent for a mount outside the rider's world.
    auto sync_only = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Clock.advance_ms(100);
            update_mount_sync(World->pawn(), true, 1, ++tick);
        }
    };
    mount_work().trial.spawn_in_flight = true;
    sent.clear();
    sync_only(3);
    EXPECT_TRUE(observations().empty());
    mount_work().trial.spawn_in_flight = false;
    const ObjectReference kept = mount_work().trial.mount;
    mount_work().trial.mount = capture_object_reference(mount()->GetClassPrivate()->GetClassDefaultObject());
    ASSERT_NE(mount(), nullptr);
    sync_only(3);
    EXPECT_TRUE(observations().empty());
    EXPECT_EQ(mount_sync_session().last_rejection, "world-mismatch");
    mount_work().trial.mount = kept;
    sync_only(1);
    EXPECT_EQ(observations().size(), 1u);
    const std::int64_t last = integer(seen.back(), 1);

    // The mount's movement gives the locomotion class; a new class starts the phase clock again.
    UObject* movement = E::fields(mount()).get<UObject*>(u"CharacterMovement");
    struct Gait {
        E::FVector velocity;
        uint8 mode;
        std::int64_t locomotion;
    };
    for (const Gait& g : {Gait{{150, 0, 0}, 1, 1}, Gait{{0, 300, 0}, 1, 2}, Gait{{600, 0, 0}, 1, 3}, Gait{{5, 0, 0}, 3, 4},
                          Gait{{0, 0, 0}, 4, 5}, Gait{{0, 0, 0}, 1, 0}}) {
        E::fields(movement).set_vector(u"Velocity", g.velocity);
        E::fields(movement).set<uint8>(u"MovementMode", g.mode);
        sent.clear();
        sync_frames(10);
        seen = observations();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(integer(seen.back(), 3), g.locomotion);
        EXPECT_LT(std::get<double>(seen.front().arguments.at(22)), 0.05) << "class " << g.locomotion;
    }

    // Two seconds without the rider's mesh: refused, logged twice, each refusal uses a revision.
    UObject* mesh = E::fields(World->pawn()).get<UObject*>(u"Mesh");
    E::fields(World->pawn()).set<UObject*>(u"Mesh", nullptr);
    sent.clear();
    sync_frames(100);
    EXPECT_TRUE(observations().empty());
    EXPECT_EQ(count_of(sync_log(), "observe-rejected id=5 reason=human-mesh-transform-unavailable"), 2u) << sync_log();
    E::fields(World->pawn()).set<UObject*>(u"Mesh", mesh);
    sync_frames(5);
    seen = observations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(integer(seen[0], 1), last + 19) << "the refused observations used up their revisions";
    EXPECT_EQ(count_of(sync_log(), "observe-resumed id=5 previous=human-mesh-transform-unavailable"), 1u) << sync_log();

    // A send that fails is refused too.
    send_works = false;
    sync_frames(5);
    EXPECT_EQ(count_of(sync_log(), "reason=transport-unavailable"), 1u) << sync_log();
    send_works = true;

    // The mount goes: the grant ends with one "end"; while the end cannot be sent the grant stays.
    mount_work().trial.mount = {};
    send_works = false;
    sync_frames(3);
    EXPECT_EQ(mount_sync_session().grant_id, 5);
    send_works = true;
    sent.clear();
    sync_frames(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "vek:mountSync:end:v2");
    EXPECT_EQ(integer(sent[0], 0), 5);
    EXPECT_EQ(mount_sync_session().grant_id, 0);
    set_mount_sync_sender({});
    mount_sync_session() = MountSyncSession{};
}

}  // namespace

namespace {

void run_verb(VekSim::SimWorld& world, const std::string& verb) { VekSim::Driver::parse("1 " + verb).apply(world, 1); }

// The pairing read from the game's own riding of the trial mount: nothing before riding is armed;
// on foot, riding on the saddle, unmounting and back on foot; a half-done possession switch counts
// as switching only while the transition deadline runs; the rider's root read only from the
// properties of the expected kind.
TEST_F(MountTrial, ThePairingFollowsTheGamesRiding) {
    VekSim::register_mount_verbs();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    UObject* horse = mount();
    ASSERT_NE(horse, nullptr) << spawn_log();
    AActor* pawn = World->pawn();
    EXPECT_EQ(read_local_mount_pair_state().state, 0u);
    EXPECT_FALSE(is_local_pawn_mount_riding(pawn));
    confirm_native_riding(pawn, true, Folder, true);
    ASSERT_EQ(armed_mount_pair().active, 1u) << read_file(Folder / "mount-riding.log");
    const LocalMountPair pair = local_mount_pair();
    const auto back_on_foot = [&] { return read_local_mount_attachment(find_local_rider_and_mount(pair)); };

    MountPairState s = read_local_mount_pair_state();
    EXPECT_EQ(s.state, 1u);
    EXPECT_EQ(s.rider, pair.rider.handle);
    EXPECT_EQ(s.pawn, pair.rider.handle);
    EXPECT_EQ(s.controller, pair.controller.handle);
    EXPECT_EQ(armed_mount_pair().rider, pair.rider.handle) << "the snapshot keeps the stored handles";
    EXPECT_TRUE(back_on_foot());
    EXPECT_FALSE(is_local_pawn_mount_riding(pawn));
    EXPECT_FALSE(is_local_pawn_on_saddle_socket());

    run_verb(*World, "mount");
    s = read_local_mount_pair_state();
    EXPECT_EQ(s.state, 2u);
    EXPECT_EQ(s.pawn, pair.mount.handle);
    EXPECT_TRUE(is_local_pawn_on_saddle_socket());
    EXPECT_TRUE(is_local_pawn_mount_riding(pawn));
    EXPECT_FALSE(is_local_pawn_mount_riding(horse)) << "only the stored rider";
    EXPECT_FALSE(is_local_pawn_mount_riding(nullptr));
    auto root = E::fields(VekSim::root_component(pawn));
    root.set<FName>(u"AttachSocketName", FName(u"HeadSocket", FNAME_Add));
    EXPECT_FALSE(is_local_pawn_on_saddle_socket()) << "another socket";
    root.set<FName>(u"AttachSocketName", FName(u"SaddleSocket", FNAME_Add));
    root.set<UObject*>(u"AttachParent", VekSim::root_component(horse));
    EXPECT_FALSE(is_local_pawn_on_saddle_socket()) << "attached to the mount, not to its mesh";
    root.set<UObject*>(u"AttachParent", E::fields(horse).get<UObject*>(u"Mesh"));
    EXPECT_TRUE(is_local_pawn_on_saddle_socket());

    // The mount lets go of its rider first, possession still on the mount: switching while the
    // deadline runs, none once it has passed.
    auto saddle = E::fields(E::fields(horse).get<UObject*>(u"ThalozMountComponentAS"));
    saddle.set<UObject*>(u"m_riderCharacter", nullptr);
    mount_work().native.transition_deadline = Platform::tick_count_ms() + 1000;
    s = read_local_mount_pair_state();
    EXPECT_EQ(s.state, 3u);
    EXPECT_EQ(s.pawn, 0u);
    Clock.advance_ms(1000);
    EXPECT_EQ(read_local_mount_pair_state().state, 0u);
    saddle.set<UObject*>(u"m_riderCharacter", pawn);
    mount_work().native.transition_deadline = 0;
    EXPECT_EQ(read_local_mount_pair_state().state, 2u);

    run_verb(*World, "dismount");
    EXPECT_TRUE(is_local_pawn_mount_riding(pawn)) << "unmounting";
    for (int i = 0; i < 60 && !back_on_foot(); ++i) World->tick(0.02f);
    EXPECT_TRUE(back_on_foot());
    EXPECT_EQ(read_local_mount_pair_state().state, 1u);
    EXPECT_FALSE(is_local_pawn_mount_riding(pawn));
    EXPECT_FALSE(is_local_pawn_on_saddle_socket());

    // Possession is back on the rider, but the game is not done with it.
    saddle.set_bool(u"m_IsUnmounting", true);
    EXPECT_FALSE(back_on_foot()) << "still unmounting";
    saddle.set_bool(u"m_IsUnmounting", false);
    root.set<UObject*>(u"AttachParent", VekSim::root_component(horse));
    EXPECT_FALSE(back_on_foot()) << "the root still attached";
    EXPECT_TRUE(is_local_pawn_mount_riding(pawn));
    root.set<UObject*>(u"AttachParent", nullptr);
    E::fields(horse).set<UObject*>(u"Controller", E::fields(pawn).get<UObject*>(u"Controller"));
    EXPECT_FALSE(back_on_foot()) << "the mount still has the controller";
    E::fields(horse).set<UObject*>(u"Controller", nullptr);
    EXPECT_TRUE(back_on_foot());

    // A root component whose "AttachParent" and "AttachSocketName" are of another kind is not read.
    UClass* odd_class = E::ClassBuilder(u"/Script/Test.OddRootComponent", nullptr)
                            .add(E::Prop::Int(u"AttachParent"))
                            .add(E::Prop::Object(u"AttachParentObject"))
                            .finish();
    UObject* odd = NewObject(E::find_or_create_package(u"/Game/MountPairingTest"), odd_class);
    UObject* real_root = VekSim::root_component(pawn);
    E::fields(pawn).set<UObject*>(u"RootComponent", odd);
    EXPECT_FALSE(back_on_foot()) << "an attach parent of another kind";
    E::fields(pawn).set<UObject*>(u"RootComponent", real_root);
    EXPECT_TRUE(back_on_foot());
}

// The snapshot is taken only of a player character as the rider and of a mount in the stored
// world, and only a controller whose player is a local player makes it usable.
TEST_F(MountTrial, TheSnapshotNeedsAPlayerRiderAMountOfTheWorldAndALocalPlayer) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    UObject* horse = mount();
    ASSERT_NE(horse, nullptr) << spawn_log();
    confirm_native_riding(World->pawn(), true, Folder, true);
    ASSERT_EQ(armed_mount_pair().active, 1u);
    const LocalMountPair pair = local_mount_pair();
    ASSERT_EQ(find_local_rider_and_mount(pair).valid, 1);
    LocalMountPair crafted = pair;
    crafted.rider = capture_object_reference(horse);
    EXPECT_EQ(find_local_rider_and_mount(crafted).valid, 0) << "a rider that is no player character";
    crafted = pair;
    crafted.mount = capture_object_reference(NewObject(E::find_or_create_package(u"/Game/MountPairingTest"), VekSim::find_class(u"/Script/Engine.Actor"),
                                                       FName(u"Elsewhere", FNAME_Add)));
    ASSERT_NE(crafted.mount.object, nullptr);
    EXPECT_EQ(find_local_rider_and_mount(crafted).valid, 0) << "a mount outside the stored world";
    EXPECT_EQ(read_local_mount_pair_state().state, 1u);
    UObject* controller = resolve_object_reference(pair.controller);
    UObject* player = E::fields(controller).get<UObject*>(u"Player");
    ASSERT_NE(player, nullptr);
    E::fields(controller).set<UObject*>(u"Player", horse);
    EXPECT_EQ(find_local_rider_and_mount(pair).local_player, 0);
    EXPECT_EQ(read_local_mount_pair_state().state, 0u) << "not a local player";
    E::fields(controller).set<UObject*>(u"Player", player);
    EXPECT_EQ(read_local_mount_pair_state().state, 1u);
}

// A socket name of another kind, even with the bits of "SaddleSocket", is not the saddle.
TEST_F(MountTrial, TheSaddleSocketIsReadOnlyFromANameProperty) {
    VekSim::register_mount_verbs();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    UObject* horse = mount();
    ASSERT_NE(horse, nullptr) << spawn_log();
    AActor* pawn = World->pawn();
    confirm_native_riding(pawn, true, Folder, true);
    ASSERT_EQ(armed_mount_pair().active, 1u);
    run_verb(*World, "mount");
    ASSERT_TRUE(is_local_pawn_on_saddle_socket());
    UClass* odd_class = E::ClassBuilder(u"/Script/Test.OddSocketComponent", nullptr)
                            .add(E::Prop::Object(u"AttachParent"))
                            .add(E::Prop::Int64(u"AttachSocketName"))
                            .finish();
    UObject* odd = NewObject(E::find_or_create_package(u"/Game/MountPairingTest"), odd_class);
    E::fields(odd).set<UObject*>(u"AttachParent", E::fields(horse).get<UObject*>(u"Mesh"));
    const FName saddle_socket(u"SaddleSocket", FNAME_Add);
    std::int64_t bits = 0;
    static_assert(sizeof bits == sizeof saddle_socket);
    std::memcpy(&bits, &saddle_socket, sizeof bits);
    E::fields(odd).set<std::int64_t>(u"AttachSocketName", bits);
    UObject* real_root = VekSim::root_component(pawn);
    E::fields(pawn).set<UObject*>(u"RootComponent", odd);
    EXPECT_FALSE(is_local_pawn_on_saddle_socket());
    E::fields(pawn).set<UObject*>(u"RootComponent", real_root);
    EXPECT_TRUE(is_local_pawn_on_saddle_socket());
}

}  // namespace

namespace {

// The riding confirmation of the trial mount, frame by frame: the trial, the game and the
// confirmation 20 ms apart.
class RidingConfirmation : public MountTrial {
protected:
    void SetUp() override {
        MountTrial::SetUp();
        VekSim::register_mount_verbs();
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(40);
        ASSERT_NE(mount(), nullptr) << spawn_log();
        ride(1);
        ASSERT_EQ(armed_mount_pair().active, 1u) << riding_log();
    }
    void ride(int n, bool connected = true) {
        for (int i = 0; i < n; ++i) {
            frame(connected);
            confirm_native_riding(World->pawn(), connected, Folder, true);
        }
    }
    // Frames until the riding log holds `text` `times` times, at most `n`.
    bool ride_until(const std::string& text, int n, std::size_t times = 1) {
        for (int i = 0; i < n && count_of(riding_log(), text) < times; ++i) ride(1);
        return count_of(riding_log(), text) >= times;
    }
    std::string riding_log() const { return read_file(Folder / "mount-riding.log"); }
    std::string recovery_line() const {
        const std::string text = riding_log();
        const auto at = text.find("recovery-request");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    }
};

// Boarded and then broken without a mount animation: recovery after 500 ms, once; the game's
// end-ride event takes the rider off, the temporary skill goes and the trial is released.
TEST_F(RidingConfirmation, ABrokenPairAfterBoardingRecoversAfterHalfASecondThroughTheGamesEndRide) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-seat-confirmed reciprocal-pair-and-saddle; boarding-complete", 10)) << riding_log();
    ride(100);  // the mount animation is over
    EXPECT_EQ(count_of(riding_log(), "native-riding-confirmed reciprocal-pair"), 1u) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "native-seat-confirmed"), 1u) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "recovery-request"), 0u) << riding_log();
    run_verb(*World, "mount-break");
    ride(24);  // 480 ms
    EXPECT_EQ(count_of(riding_log(), "recovery-request"), 0u) << "not before 500 ms\n" << riding_log();
    ASSERT_TRUE(ride_until("recovery-request", 3)) << riding_log();
    EXPECT_NE(recovery_line().find("recovery-request reason=inconsistent-native-pair saddleAttached=1 seatConfirmed=1 recoveryGraceMs=500 recoveryAgeMs=5"),
              std::string::npos)
        << recovery_line();
    request_mount_recovery(u"fatal-hit");
    EXPECT_EQ(count_of(riding_log(), "recovery-request"), 1u) << "a request while releasing writes nothing";
    ASSERT_TRUE(ride_until("trial-released native-human-restored-or-world-gone", 200)) << riding_log();
    const std::string text = riding_log();
    EXPECT_EQ(count_of(text, "native-end-event sent; awaiting-human-possession"), 1u) << text;
    EXPECT_EQ(count_of(text, "temporary-skill removed-one-owned-count; persistent-skill-untouched"), 1u) << text;
    EXPECT_LT(text.find("native-end-event sent"), text.find("trial-released")) << text;
    EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 1);
    EXPECT_EQ(armed_mount_pair().active, 0u);
    // The rider stands on its own feet where the game put it: nothing moved it by force.
    EXPECT_NE(E::fields(World->pawn()).get<UObject*>(u"Controller"), nullptr);
}

// A pair broken while the mount animation runs, or while the mount is unmounting, gets 6 s.
TEST_F(RidingConfirmation, ABrokenPairDuringTheMountAnimationGetsSixSeconds) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-seat-confirmed", 10)) << riding_log();
    run_verb(*World, "mount-break");
    ride(50);  // 1 s
    EXPECT_EQ(count_of(riding_log(), "recovery-request"), 0u) << riding_log();
    ASSERT_TRUE(ride_until("recovery-request", 300)) << riding_log();
    EXPECT_NE(recovery_line().find("recoveryGraceMs=6000"), std::string::npos) << recovery_line();
}

// The player's dismount through the game: confirmed once the human is back on foot; the armed pair
// stays. A dismount command or a lost connection then releases the trial.
// The riding status forces a detailed snapshot, even twice in a row with the same phase.
TEST_F(RidingConfirmation, TheRidingStatusSnapshotIsAlwaysDetailed) {
    for (int i = 0; i < 2; ++i) {
        Clock.advance_ms(600);
        describe_mount_riding_status();
        const std::string text = read_file(Folder / "mount-ride-diagnostics.log");
        const std::string block = text.substr(text.rfind("snapshot="));
        EXPECT_NE(block.find("phase=status detail=true"), std::string::npos) << block;
    }
}

TEST_F(RidingConfirmation, ADismountIsConfirmedAndADismountCommandReleases) {
    ride(20);
    EXPECT_EQ(count_of(riding_log(), "native-dismount-confirmed"), 0u) << "on foot before riding is no dismount";
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-riding-confirmed", 10)) << riding_log();
    ride(100);
    run_verb(*World, "dismount");
    ASSERT_TRUE(ride_until("native-dismount-confirmed human-controller-restored", 100)) << riding_log();
    ride(50);
    EXPECT_EQ(armed_mount_pair().active, 1u);
    EXPECT_EQ(count_of(riding_log(), "trial-released"), 0u);
    mount_trial_requests().pending_ride_command = "dismount";
    ride(2);
    EXPECT_EQ(count_of(riding_log(), "trial-released native-human-restored-or-world-gone"), 1u) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "native-end-event sent"), 0u) << "already on foot: no end-ride event";
    EXPECT_EQ(armed_mount_pair().active, 0u);
}

// Riding without the rider on the saddle socket is no completed boarding.
TEST_F(RidingConfirmation, TheSeatIsConfirmedOnlyOnTheSaddleSocket) {
    run_verb(*World, "mount");
    auto root = E::fields(VekSim::root_component(World->pawn()));
    root.set<FName>(u"AttachSocketName", FName(u"HeadSocket", FNAME_Add));
    ride(5);
    EXPECT_EQ(count_of(riding_log(), "native-riding-confirmed reciprocal-pair"), 1u) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "native-seat-confirmed"), 0u) << riding_log();
    root.set<FName>(u"AttachSocketName", FName(u"SaddleSocket", FNAME_Add));
    ride(5);
    EXPECT_EQ(count_of(riding_log(), "native-seat-confirmed"), 1u) << riding_log();
}

// Only the stroke montage on both the owner and the mount holds the release back.
TEST_F(RidingConfirmation, OnlyTheStrokeOnBothHoldsTheReleaseBack) {
    UObject* pet = E::fields(E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS")).get<UObject*>(u"SimPetComponent");
    E::fields(pet).set_bool(u"m_CanBeUsed", true);
    run_verb(*World, "pet");
    ride(2);
    ASSERT_TRUE(is_stroke_montage_playing());
    UObject* other = E::load_asset(u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Mount_ScavengerAdult_Left_NewRoot.A_Man_Mount_ScavengerAdult_Left_NewRoot");
    ASSERT_NE(other, nullptr);
    for (UObject* character : {static_cast<UObject*>(World->pawn()), mount()}) {
        UObject* instance = E::fields(E::fields(character).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
        E::fields(instance).set<UObject*>(u"SimMontage", other);
    }
    EXPECT_FALSE(is_stroke_montage_playing());
}

// A stroke of the mount holds the trial's cleanup back: the mount stays until the stroke ends.
TEST_F(RidingConfirmation, AStrokeHoldsTheCleanupBack) {
    UObject* pet = E::fields(E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS")).get<UObject*>(u"SimPetComponent");
    E::fields(pet).set_bool(u"m_CanBeUsed", true);
    run_verb(*World, "pet");
    ride(2);
    ASSERT_TRUE(is_stroke_montage_playing());
    UObject* request = resolve_object_reference(mount_work().trial.spawn_request);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    ride(5);
    ASSERT_TRUE(is_stroke_montage_playing());
    EXPECT_FALSE(E::fields(request).get_bool(u"SimDeactivated"));
    EXPECT_NE(mount(), nullptr);
}

// The trial's cleanup flag releases the ride.
TEST_F(RidingConfirmation, TheCleanupFlagReleases) {
    ride(5);
    mount_trial_requests().mount_trial_cleanup_requested = 1;
    confirm_native_riding(World->pawn(), true, Folder, true);
    EXPECT_EQ(count_of(riding_log(), "trial-released native-human-restored-or-world-gone"), 1u) << riding_log();
    EXPECT_EQ(armed_mount_pair().active, 0u);
}

// While the temporary skill cannot be removed (its world is gone) the release keeps waiting.
TEST_F(RidingConfirmation, TheReleaseWaitsUntilTheTemporarySkillIsRemoved) {
    ride(5);
    ASSERT_TRUE(mount_work().riding.skill_granted_by_mod);
    const ObjectReference world = mount_work().native.world;
    mount_work().native.world.object = nullptr;  // resolves no more
    EXPECT_FALSE(release_mount_trial());
    EXPECT_EQ(count_of(riding_log(), "trial-released"), 0u) << riding_log();
    EXPECT_TRUE(mount_work().riding.skill_granted_by_mod);
    mount_work().native.world = world;
    EXPECT_TRUE(release_mount_trial());
    EXPECT_EQ(count_of(riding_log(), "temporary-skill removed-one-owned-count"), 1u) << riding_log();
}

TEST_F(RidingConfirmation, ALostConnectionWhileRidingEndsTheRideThroughTheGame) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-riding-confirmed", 10)) << riding_log();
    ride(100);
    ASSERT_FALSE(mount_work().native.releasing);
    confirm_native_riding(World->pawn(), false, Folder, true);
    EXPECT_TRUE(mount_work().native.releasing);
    ASSERT_TRUE(ride_until("trial-released", 200)) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "native-end-event sent; awaiting-human-possession"), 1u) << riding_log();
}

// While the rider strokes the mount the release waits; a mount that is gone ends the release at
// once without an end-ride event.
TEST_F(RidingConfirmation, TheReleaseWaitsForTheStrokeAndEndsAtOnceWhenTheMountIsGone) {
    UObject* pet = E::fields(E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS")).get<UObject*>(u"SimPetComponent");
    E::fields(pet).set_bool(u"m_CanBeUsed", true);
    run_verb(*World, "pet");
    ride(2);
    ASSERT_TRUE(is_stroke_montage_playing());
    mount_trial_requests().pending_ride_command = "dismount";
    ride(100);  // 2 s of the 4 s stroke
    EXPECT_EQ(count_of(riding_log(), "trial-released"), 0u) << riding_log();
    EXPECT_EQ(armed_mount_pair().active, 1u);
    ASSERT_TRUE(ride_until("trial-released", 200)) << riding_log();
    EXPECT_FALSE(is_stroke_montage_playing());
}

TEST_F(RidingConfirmation, AMountThatIsGoneEndsTheReleaseWithoutAnEndRideEvent) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-riding-confirmed", 10)) << riding_log();
    ride(100);
    destroy_actor_quietly(static_cast<AActor*>(mount()));
    request_mount_recovery(u"fatal-hit");
    ASSERT_TRUE(ride_until("trial-released", 2)) << riding_log();
    EXPECT_EQ(count_of(riding_log(), "native-end-event"), 0u) << riding_log();
}

}  // namespace

namespace {

// A ride command that meets a lost connection is dropped, not kept to arm the ride later.
TEST_F(MountTrial, ARideCommandIsDroppedWhileDisconnected) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_EQ(mount_trial_requests().pending_ride_command, "ride") << spawn_log();
    confirm_native_riding(World->pawn(), false, Folder, true);
    confirm_native_riding(World->pawn(), true, Folder, true);
    EXPECT_EQ(armed_mount_pair().active, 0u) << "the dropped command arms nothing later";
}

}  // namespace

namespace {

// The observation of a granted mount the rider is on, and the end of a grant, against the riding
// confirmation of the trial mount.
class RiddenGrant : public RidingConfirmation {
protected:
    void SetUp() override {
        RidingConfirmation::SetUp();
        mount_sync_session() = MountSyncSession{};
        mount_sync_session().grant_id = 5;
        set_mount_sync_sender([this](const Net::ResourceEventMessage& m) {
            Sent.push_back(m);
            return true;
        });
    }
    void TearDown() override {
        set_mount_sync_sender({});
        mount_sync_session() = MountSyncSession{};
        RidingConfirmation::TearDown();
    }
    // Sync passes 100 ms apart, without game frames.
    void sync(int n) {
        for (int i = 0; i < n; ++i) {
            Clock.advance_ms(100);
            update_mount_sync(World->pawn(), true, 1, ++Tick);
        }
    }
    std::vector<Net::ResourceEventMessage> sent_of(const std::string& event) const {
        std::vector<Net::ResourceEventMessage> out;
        for (const auto& m : Sent) {
            if (m.event == event) out.push_back(m);
        }
        return out;
    }
    UObject* anim_of(UObject* character) { return E::fields(E::fields(character).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance"); }
    std::vector<Net::ResourceEventMessage> Sent;
    std::int64_t Tick = 0;
};

// Riding is observed only with the rider on the saddle socket.
TEST_F(RiddenGrant, RidingIsObservedOnlyOnTheSaddleSocket) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-seat-confirmed", 10)) << riding_log();
    ride(100);  // the mount animation is over
    sync(2);
    auto seen = sent_of("vek:mountSync:observe:v2");
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(std::get<std::int64_t>(seen.back().arguments.at(2)), 2) << "riding";

    auto root = E::fields(VekSim::root_component(World->pawn()));
    root.set<FName>(u"AttachSocketName", FName(u"HeadSocket", FNAME_Add));
    Sent.clear();
    sync(3);
    EXPECT_TRUE(sent_of("vek:mountSync:observe:v2").empty());
    EXPECT_EQ(mount_sync_session().last_rejection, "riding-saddle-contract-broken");
    root.set<FName>(u"AttachSocketName", FName(u"SaddleSocket", FNAME_Add));
    sync(1);
    EXPECT_EQ(sent_of("vek:mountSync:observe:v2").size(), 1u);
}

// The rider's mount and dismount animations give the phase and the side; the mount's unmounting
// flag keeps the dismount phase after the animation.
TEST_F(RiddenGrant, TheRidersAnimationsAndTheUnmountingFlagGiveThePhaseAndSide) {
    run_verb(*World, "mount");
    ASSERT_TRUE(ride_until("native-seat-confirmed", 10)) << riding_log();
    ride(100);  // the mount animation is over: riding
    auto last_observation = [&] {
        sync(1);
        const auto seen = sent_of("vek:mountSync:observe:v2");
        return seen.empty() ? std::pair<std::int64_t, std::int64_t>{-1, -1}
                            : std::pair{std::get<std::int64_t>(seen.back().arguments.at(2)), std::get<std::int64_t>(seen.back().arguments.at(23))};
    };
    EXPECT_EQ(last_observation(), (std::pair<std::int64_t, std::int64_t>{2, 0}));
    UObject* right = E::load_asset(
        u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/Mount/A_Man_Mount_ScavengerAdult_Right_NewRoot.A_Man_Mount_ScavengerAdult_Right_NewRoot");
    ASSERT_NE(right, nullptr);
    E::fields(anim_of(World->pawn())).set<UObject*>(u"SimMontage", right);
    E::fields(anim_of(World->pawn())).set<float>(u"SimMontagePosition", 0.5f);
    EXPECT_EQ(last_observation(), (std::pair<std::int64_t, std::int64_t>{1, 1})) << "mounting from the right";
    E::fields(anim_of(World->pawn())).set<UObject*>(u"SimMontage", nullptr);

    run_verb(*World, "dismount");
    ride(1);
    EXPECT_EQ(last_observation().first, 3);
    E::fields(anim_of(World->pawn())).set<UObject*>(u"SimMontage", nullptr);
    EXPECT_EQ(last_observation().first, 3) << "still unmounting";
}

// A stroke is observed with its montage position as the clock, and refused past 8 seconds.
TEST_F(RiddenGrant, AStrokePastEightSecondsIsRefused) {
    UObject* pet = E::fields(E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS")).get<UObject*>(u"SimPetComponent");
    E::fields(pet).set_bool(u"m_CanBeUsed", true);
    run_verb(*World, "pet");
    ride(2);
    ASSERT_TRUE(is_stroke_montage_playing());
    E::fields(anim_of(World->pawn())).set<float>(u"SimMontagePosition", 2.5f);
    sync(1);
    auto seen = sent_of("vek:mountSync:observe:v2");
    ASSERT_EQ(seen.size(), 1u) << mount_sync_session().last_rejection;
    EXPECT_EQ(std::get<std::int64_t>(seen[0].arguments.at(2)), 4) << "petting";
    EXPECT_DOUBLE_EQ(std::get<double>(seen[0].arguments.at(22)), 2.5);

    E::fields(anim_of(World->pawn())).set<float>(u"SimMontagePosition", 9.0f);
    Sent.clear();
    sync(2);
    EXPECT_TRUE(sent_of("vek:mountSync:observe:v2").empty());
    EXPECT_EQ(mount_sync_session().last_rejection, "pet-clock-invalid");
}

// A gone mount ends the grant only once riding is no longer armed.
TEST_F(RiddenGrant, AGoneMountEndsTheGrantOnlyOnceRidingIsDisarmed) {
    sync(2);
    ASSERT_TRUE(mount_sync_session().observing);
    mount_work().trial.mount = {};
    Sent.clear();
    sync(3);
    EXPECT_TRUE(sent_of("vek:mountSync:end:v2").empty()) << "riding is still armed";
    EXPECT_EQ(mount_sync_session().grant_id, 5);
    reset_local_mount_tracking();
    ASSERT_EQ(armed_mount_pair().active, 0u);
    sync(1);
    EXPECT_EQ(sent_of("vek:mountSync:end:v2").size(), 1u);
    EXPECT_EQ(mount_sync_session().grant_id, 0);
}

}  // namespace
