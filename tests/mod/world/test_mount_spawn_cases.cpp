// The mount spawn trial's judgement of births, its exemptions, its refusals of a wrong request and
// the cleanup's triggers, on the simulated game.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mod/engine/engine_properties.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "modhost/unreal.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/world/mount_trial_fixture.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace {

using namespace VekTest::Mounts;

// An NPC state that matches the trial's definition (its config class and visual class), made in
// `outer` as an object of `cls`; it has not begun play.
UObject* matching_state(UObject* outer, UClass* cls = nullptr) {
    UObject* state = NewObject(outer, cls != nullptr ? cls : VekSim::find_class(u"/Script/Vek.ThalozNPCState"));
    auto* config = static_cast<UClass*>(E::fields(definition_defaults()).get<UObject*>(u"AIAgentConfigClass"));
    E::fields(state).set<UObject*>(u"CharacterConfig", NewObject(state, config));
    soft_path(state, u"VisualCharacterClass")->SetPath(soft_path(definition_defaults(), u"AIAgentCharacterClass")->ToString());
    return state;
}

void begin(UObject* actor) { E::begin_play(static_cast<AActor*>(actor)); }

UObject* held_state() { return resolve_object_reference(mount_work().trial.held_npc_state); }
UObject* request() { return resolve_object_reference(mount_work().trial.spawn_request); }

// The request's own NPC state is born, then other NPC states: only one more of the same definition
// in the same world makes the trial ambiguous; the others are seen (at most 8 logged) and ignored.
TEST_F(MountTrial, OnlyAnotherBirthOfTheDefinitionInTheTrialWorldIsAmbiguous) {
    struct Case {
        const char* name;
        std::function<UObject*(MountTrial&)> make;
        int births;
        bool ambiguous;
        std::size_t logged;  // "npc-birth" lines, the request's own included
    };
    const Case cases[] = {
        {"same definition", [](MountTrial& t) { return matching_state(t.World->level()); }, 1, true, 2},
        {"another config class",
         [](MountTrial& t) {
             UObject* state = matching_state(t.World->level());
             UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Test.OtherConfig");
             UClass* other = found != nullptr ? static_cast<UClass*>(found) : E::ClassBuilder(u"/Script/Test.OtherConfig", nullptr).finish();
             E::fields(state).set<UObject*>(u"CharacterConfig", NewObject(state, other));
             return state;
         },
         9, false, 8},
        {"another visual class",
         [](MountTrial& t) {
             UObject* state = matching_state(t.World->level());
             soft_path(state, u"VisualCharacterClass")->SetPath(u"/Game/Creatures/Other/BP_Other.BP_Other_C");
             return state;
         },
         1, false, 2},
        {"another world",
         [](MountTrial&) {
             UObject* other = NewObject(E::find_or_create_package(u"/Game/OtherWorld"), VekSim::find_class(u"/Script/Engine.World"));
             return matching_state(other);
         },
         1, false, 1},
        {"not an NPC state",
         [](MountTrial& t) {
             UClass* npc = VekSim::find_class(u"/Script/Vek.ThalozNPCState");
             UClass* look_alike = E::ClassBuilder(u"/Script/Test.LookAlikeState", npc->GetSuperClass())
                                      .add(E::Prop::Object(u"CharacterConfig", nullptr))
                                      .add(E::Prop::SoftClass(u"VisualCharacterClass", nullptr))
                                      .finish();
             return matching_state(t.World->level(), look_alike);
         },
         1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(12);
        ASSERT_NE(held_state(), nullptr) << spawn_log();
        for (int i = 0; i < c.births; ++i) begin(c.make(*this));
        frames(40);
        const std::string log = spawn_log();
        EXPECT_EQ(count_of(log, "birth-rejected ambiguous; cleanup-scheduled"), c.ambiguous ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "spawn-rejected request/state-birth-mismatch"), 0u) << "an ambiguity cleans up at once\n" << log;
        EXPECT_EQ(count_of(log, "birth-held awaiting-exact-request state="), 1u) << log;
        EXPECT_EQ(count_of(log, "npc-birth config="), c.logged) << log;
        EXPECT_EQ(mount() != nullptr, !c.ambiguous) << log;
    }
}

// A birth while the cleanup is requested or after the 15 s window is not looked at.
TEST_F(MountTrial, BirthsWhileCleanupIsRequestedOrAfterTheWindowAreNotLookedAt) {
    struct Case {
        const char* name;
        std::function<void(MountTrial&)> before;
    };
    const Case cases[] = {
        {"cleanup requested", [](MountTrial&) { mount_trial_requests().mount_trial_cleanup_requested = 1; }},
        {"window over", [](MountTrial& t) { t.Clock.advance_ms(15000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frame();
        ASSERT_TRUE(mount_work().trial.spawn_in_flight);
        c.before(*this);
        for (int i = 0; i < 12; ++i) World->tick(0.02f);  // the game runs; the trial's pass does not
        EXPECT_EQ(count_of(spawn_log(), "npc-birth"), 0u) << spawn_log();
        EXPECT_EQ(held_state(), nullptr);
    }
}

// While the window is open the held state and a character of it are the trial's; once the window
// has closed without a match they are the world's again. After the match the NPC state is the
// trial's, and a character of it is taken as the mount.
TEST_F(MountTrial, TheTrialsObjectsAreExemptOnlyWhileTheyAreTheTrials) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(12);
    UObject* held = held_state();
    ASSERT_NE(held, nullptr) << spawn_log();
    UClass* agent = VekSim::find_class(u"/Script/Vek.AIAgentCharacter");
    UObject* character = NewObject(World->level(), agent);
    E::fields(character).set<UObject*>(u"m_CharacterState", held);
    UObject* stranger = NewObject(World->level(), agent);
    E::fields(stranger).set<UObject*>(u"m_CharacterState", matching_state(World->level()));
    EXPECT_TRUE(is_mount_trial_object(held));
    EXPECT_TRUE(is_mount_trial_object(character));
    EXPECT_EQ(resolve_object_reference(mount_work().trial.held_npc_character), character);
    EXPECT_FALSE(is_mount_trial_object(stranger));
    EXPECT_TRUE(is_mount_trial_object(request()));
    Clock.advance_ms(15000);
    EXPECT_FALSE(is_mount_trial_object(held));
    EXPECT_FALSE(is_mount_trial_object(character));

    TearDown();
    SetUp();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    UObject* state = resolve_object_reference(mount_work().trial.npc_state);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(is_mount_trial_object(state));
    UObject* again = NewObject(World->level(), VekSim::find_class(u"/Script/Vek.AIAgentCharacter"));
    E::fields(again).set<UObject*>(u"m_CharacterState", state);
    EXPECT_TRUE(is_mount_trial_object(again));
    EXPECT_EQ(mount(), again);
    // The window closed with the match: another birth of the definition changes nothing.
    begin(matching_state(World->level()));
    frames(10);
    EXPECT_EQ(count_of(spawn_log(), "birth-rejected"), 0u) << spawn_log();
    EXPECT_EQ(mount(), again);
}

// What the game's spawn function does while it runs: the request it returns names another
// definition, or a matching NPC state begins play inside the call (and the request's own later).
TEST_F(MountTrial, TheSpawnCallsRequestMustBeOfTheDefinitionAndBirthsDuringTheCallAreJudged) {
    struct Case {
        const char* name;
        void (*during)(UObject* request, MountTrial& t);
        const char* line;
    };
    static MountTrial* running = nullptr;
    static void (*during)(UObject*, MountTrial&) = nullptr;
    const Case cases[] = {
        {"request of no definition", [](UObject* r, MountTrial&) { E::fields(r).set<UObject*>(u"m_SpawningDefinition", nullptr); },
         "spawn-rejected returned-request-contract invoked=1"},
        {"birth inside the call", [](UObject*, MountTrial& t) { begin(matching_state(t.World->level())); },
         "birth-rejected ambiguous; cleanup-scheduled"},
        {"character before any birth",
         [](UObject* r, MountTrial& t) {
             UObject* stranger = NewObject(t.World->level(), VekSim::find_class(u"/Script/Vek.AIAgentCharacter"));
             E::fields(stranger).set<UObject*>(u"m_CharacterState", matching_state(t.World->level()));
             E::fields(r).set<UObject*>(u"SimSpawnedEntity", stranger);
         },
         "spawn-rejected request/state-birth-mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        running = this;
        during = c.during;
        Hook::RegisterProcessEventPostCallback([](UObject*, UFunction* f, void* parms) {
            if (during == nullptr || f->GetName() != u"SpawnAIAgent") return;
            during(*reinterpret_cast<UObject**>(static_cast<uint8*>(parms) + f->GetReturnProperty()->GetOffset_Internal()), *running);
        });
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(40);
        during = nullptr;
        const std::string log = spawn_log();
        EXPECT_EQ(count_of(log, c.line), 1u) << log;
        EXPECT_EQ(count_of(log, "spawn-ready"), 0u) << log;
        EXPECT_EQ(mount(), nullptr);
        // The trial is back to idle.
        EXPECT_FALSE(mount_work().trial.spawn_in_flight);
        EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 0);
    }
}

// The cleanup's triggers: a "clear" in flight (a later birth is no longer looked at), a
// disconnect (a command pending meanwhile is dropped), a pawn of another world; and a "spawn"
// queued with the "clear" waits for the cleanup.
TEST_F(MountTrial, ClearDisconnectAndAnotherWorldCleanUp) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(5);
    UObject* pending = request();
    ASSERT_NE(pending, nullptr);
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    frames(3);
    EXPECT_TRUE(E::fields(pending).get_bool(u"SimDeactivated"));
    EXPECT_EQ(count_of(spawn_log(), "cleanup exact-request-deactivated"), 1u) << spawn_log();
    begin(matching_state(World->level()));
    EXPECT_EQ(count_of(spawn_log(), "npc-birth"), 0u) << spawn_log();

    struct Case {
        const char* name;
        std::function<void(MountTrial&)> lose;
    };
    const Case cases[] = {
        {"disconnect",
         [](MountTrial& t) {
             ASSERT_TRUE(request_mount_spawn_trial("mounts", "status"));
             t.frames(3, false);
         }},
        {"pawn of another world",
         [](MountTrial& t) {
             UObject* other = NewObject(E::find_or_create_package(u"/Game/OtherWorld"), VekSim::find_class(u"/Script/Engine.World"));
             t.Pawn = NewObject(other, VekSim::find_class(u"/Script/Engine.Character"));
             t.frames(3);
             t.Pawn = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        frames(40);
        ASSERT_NE(mount(), nullptr) << spawn_log();
        UObject* spawned = request();
        c.lose(*this);
        frames(60);  // past the next cleanup attempt, which clears the flag and lets commands in
        const std::string log = spawn_log();
        EXPECT_EQ(count_of(log, "cleanup exact-request-deactivated"), 1u) << log;
        EXPECT_TRUE(E::fields(spawned).get_bool(u"SimDeactivated"));
        EXPECT_EQ(mount(), nullptr);
        EXPECT_EQ(count_of(log, "status request="), 1u) << "the status at readiness only\n" << log;
    }

    TearDown();
    SetUp();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    Clock.advance_ms(10000);
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    const std::string log = spawn_log();
    EXPECT_EQ(count_of(log, "cleanup exact-request-deactivated"), 1u) << log;
    EXPECT_EQ(count_of(log, "spawn-ready native-rideable-visual-confirmed"), 2u) << log;
    EXPECT_NE(mount(), nullptr);
}

// A request that is gone ends the spawn at the next check, without waiting for the time-out.
TEST_F(MountTrial, ARequestThatIsGoneCleansUpAtTheNextCheck) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(5);
    ASSERT_NE(request(), nullptr);
    request()->MarkAsGarbage();
    frames(10);
    EXPECT_FALSE(mount_work().trial.spawn_in_flight) << spawn_log();
    EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 0);
}

// A mount whose controller belongs to a player has a rider: the cleanup waits.
TEST_F(MountTrial, APlayersControllerOnTheMountHoldsTheCleanup) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    E::fields(mount()).set<UObject*>(u"Controller", World->player_controller());
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    frames(60);
    EXPECT_GE(count_of(spawn_log(), "cleanup-deferred native-rider-present; dismount-natively-first"), 1u) << spawn_log();
    EXPECT_NE(mount(), nullptr);
}

// The trial in a live world policy that removes NPC states: the policy leaves the trial's NPC
// state alone while it is the trial's, and the cleanup hands it back, which removes it.
class MountTrialInThePolicy : public VekTest::WorldPolicyFixture {
protected:
    void SetUp() override {
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        Policy.exemption_filter = [](UObject* object) { return is_mount_trial_object(object); };
        start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    }
    // The trial sees a birth before the policy does.
    void before_policy_hooks() override {
        Hook::RegisterBeginPlayPostCallback([](AActor* actor) { match_npc_birth_to_mount_request(actor); });
    }
    void TearDown() override {
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        VekTest::WorldPolicyFixture::TearDown();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            Clock.advance_ms(20);
            tick();
            run_mount_spawn_trial(World->pawn(), true, Folder, &Policy);
        }
    }
    Platform::FakeClock Clock;
    Platform::ScopedClock Installed{Clock};
};

TEST_F(MountTrialInThePolicy, TheCleanupHandsTheNpcStateToThePolicy) {
    arm();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frames(40);
    ASSERT_NE(resolve_object_reference(mount_work().trial.mount), nullptr) << read_file(Folder / "mount-spawn.log");
    UObject* state = resolve_object_reference(mount_work().trial.npc_state);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(E::fields(state).get_bool(u"bRemovedFromWorld")) << "the trial's";
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "clear"));
    frames(5);
    EXPECT_EQ(mount_work().trial.npc_state.object, nullptr);
    EXPECT_TRUE(E::fields(state).get_bool(u"bRemovedFromWorld")) << "the world's again";
}

}  // namespace
