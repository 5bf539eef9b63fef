// The apply stages of a door another player moved: which states are played as a clip and which
// snap, what a state the door cannot take does, a clip whose montage stalls, a collision binding
// that never becomes available, and a door that moves while or after it is applied.
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "sim/content/door_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

// An opening by another player whose motion starts now on the server clock.
MechanismState opening_motion(const std::string& door, std::uint64_t revision, std::uint8_t from, std::uint8_t to) {
    return motion_state(door, revision, from, to, 1);
}

std::string applied_line(const std::string& door, std::uint64_t revision, int step) {
    return "mechanism-sync applied id=" + std::to_string(door_id(door)) + " revision=" + std::to_string(revision) +
           " step=" + std::to_string(step);
}

// A motion is played only while it is at most 750 ms old, from its own step to another.
TEST_F(Mechanisms, AMotionIsPlayedOnlyWhileAtMost750MsOld) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    receive(opening_motion("door_a", 1, 0, 1));
    auto& record = Policy.mech.records.at(door_id("door_a"));
    record.target_step = 1;
    const MechanismCatalogEntry& row = *Policy.catalog_row(door_id("door_a"));
    const double start = record.motion_start_ms;
    for (const auto& [age, played] : {std::pair{0.0, true}, std::pair{750.0, true}, std::pair{751.0, false}, std::pair{-1.0, false}}) {
        EXPECT_EQ(Policy.should_animate_motion(row, record, start + age), played) << age;
    }
    record.motion_seen = record.last_state.motion_id;
    EXPECT_FALSE(Policy.should_animate_motion(row, record, start)) << "a motion already seen";
}

// A door that does not stand where the motion starts snaps instead of playing the clip.
TEST_F(Mechanisms, AMotionFromAnotherStepThanTheDoorsSnaps) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    receive(opening_motion("door_a", 1, 1, 0));  // a closing, while the door is closed
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 0)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(audit_has("door-motion baseline id=" + std::to_string(door_id("door_a")) + " actual=Idle_0 live=0"));
    EXPECT_EQ(count_prefix(audit(), "door-motion slot start"), 0u);
}

// A state whose step count is not the door's is never applied and is reported once.
TEST_F(Mechanisms, AStateOfAnotherStepCountIsNeverApplied) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismState s = other_players_state("door_a", 1, 1);
    s.step_count = 3;
    receive(s);
    ticks(300);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync applied"), 0u);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync step-count mismatch"), 1u);
    EXPECT_TRUE(has("Door_A", "step=0 graph=Idle_0")) << report()["Door_A"];
}

// A montage whose position stops advancing ends the slot at the second stalled sample and the door
// snaps to the step, well before the clip would have ended.
TEST_F(Mechanisms, AStalledClipEndsItsSlotEarlyAndSnaps) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    Policy.door_animation_resolver = [](std::int32_t code) -> UObject* {
        return code == 6 ? E::load_asset(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Open_KnobRight.A_DoorStandar_Open_KnobRight")
                         : nullptr;
    };
    receive(opening_motion("door_a", 1, 0, 1));
    const std::string sid = std::to_string(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return count_prefix(audit(), "door-motion slot start id=" + sid) > 0; }, 100))
        << read_file(Folder / "world-policy-audit.log");
    const auto freeze = [&] {
        UObject* anim = anim_of(u"Door_A");
        if (E::fields(anim).get<UObject*>(u"SimDoorMontage") != nullptr) E::fields(anim).set<float>(u"SimDoorMontagePosition", 0.3f);
    };
    double stalled_at = -1;
    for (int i = 0; i < 200 && count_prefix(audit(), "door-motion slot end id=" + sid) == 0; ++i) {
        freeze();
        tick();
        if (stalled_at < 0 && count_prefix(audit(), "door-motion slot stalled; immediate snapshot id=" + sid) > 0) stalled_at = Now;
    }
    ASSERT_GE(stalled_at, 0) << read_file(Folder / "world-policy-audit.log");
    ASSERT_EQ(count_prefix(audit(), "door-motion slot end id=" + sid), 1u);
    EXPECT_LT(Now - stalled_at, 500) << "the slot ends at the stall, not at the clip's end";
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<UObject*>(u"SimDoorMontage"), nullptr) << "the montage is stopped at the slot's end";
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(has("Door_A", "step=1 graph=Idle_1")) << report()["Door_A"];
}

// A door whose collision component is not its own is retried every 10 s with at most four lines,
// and is not marked applied.
TEST_F(Mechanisms, AMissingCollisionBindingIsRetriedEveryTenSecondsWithFourLinesAtMost) {
    start_doors(kTwoDoors);
    UObject* door_a = E::fields(find_actor(u"Door_A")).get<UObject*>(u"DoorInteractive");
    UObject* door_b = E::fields(find_actor(u"Door_B")).get<UObject*>(u"DoorInteractive");
    E::fields(door_a).set<UObject*>(u"m_CollisionComp", E::fields(door_b).get<UObject*>(u"m_CollisionComp"));
    receive(other_players_state("door_a", 1, 1));
    const std::string line = "mechanism-sync107 collision binding unavailable id=" + std::to_string(door_id("door_a"));
    ticks(1250);  // 25 s: attempts at about 0, 10 and 20 s
    EXPECT_EQ(count_prefix(audit(), line), 3u) << read_file(Folder / "world-policy-audit.log");
    ticks(2500);  // 75 s
    EXPECT_EQ(count_prefix(audit(), line), 4u);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync applied id=" + std::to_string(door_id("door_a"))), 0u);
}

// A claim made while a state is applied ends with the apply: no intent follows for a door the
// local player owns.
TEST_F(Mechanisms, AnApplyEndsAClaimMadeWhileItRan) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismState s = other_players_state("door_a", 1, 1);
    s.busy = 1;
    s.owner_player = 1;  // held open for the local player
    receive(s);
    auto& record = Policy.mech.records.at(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return record.stage != 0; }, 50));
    record.claim_pending = true;
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_FALSE(record.claim_pending);
    ticks(100);
    EXPECT_TRUE(Sent.empty()) << "intent from " << int(Sent[0].from_step) << " to " << int(Sent[0].to_step);
}

// A door the game moves away from the applied step is applied again; a state that changes while
// it is applied is followed to its new step.
TEST_F(Mechanisms, ADoorMovedAwayOrRetargetedIsBroughtToTheServersStep) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    receive(other_players_state("door_a", 1, 1));
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    E::fields(anim_of(u"Door_A")).set<int32>(u"m_State", 0);
    ASSERT_TRUE(tick_until([&] { return count_prefix(audit(), applied_line("door_a", 1, 1)) == 2; }))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(has("Door_A", "step=1 graph=Idle_1")) << report()["Door_A"];

    receive(other_players_state("door_a", 2, 0));
    // Caught while it is applied (on a loaded machine a few ticks can see the whole apply through).
    ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id("door_a")).stage != 0; }, 50));
    receive(other_players_state("door_a", 3, 1));
    ASSERT_TRUE(tick_until([&] { return count_prefix(audit(), "mechanism-sync applied id=" + std::to_string(door_id("door_a")) + " revision=3") > 0; }))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(audit_has(applied_line("door_a", 3, 1))) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(has("Door_A", "step=1 graph=Idle_1")) << report()["Door_A"];
}

// A change of the busy flag only goes straight to the pose check and the arming: the door's
// collision, which the game set meanwhile, is not set again.
TEST_F(Mechanisms, ABusyOnlyChangeIsVerifiedWithoutSettingTheCollisionAgain) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismState held = other_players_state("door_a", 1, 1);
    held.busy = 1;
    held.owner_player = 2;
    receive(held);
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    ASSERT_TRUE(has("Door_A", "collision=0")) << report()["Door_A"];
    find_actor(u"Door_A")->SetActorEnableCollision(true);
    receive(other_players_state("door_a", 2, 1));
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 2, 1)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(has("Door_A", "collision=1")) << report()["Door_A"];
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<int32>(u"m_ForceState"), -1);
}

// A door whose motion graph cannot be found is never marked applied; one line says why.
TEST_F(Mechanisms, ADoorWithoutItsMotionGraphIsNeverApplied) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return record.anim_instance.object != nullptr; }, 200));
    record.graph_index = -1;
    receive(other_players_state("door_a", 1, 1));
    ticks(300);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync applied"), 0u);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 required pose schema unavailable; not marked applied id=" +
                                        std::to_string(door_id("door_a"))),
              1u);
    EXPECT_TRUE(has("Door_A", "step=0 graph=Idle_0")) << report()["Door_A"];
}

// A mechanism of another class that the catalog puts on a door's path has no pose to wait for when
// its motion graph is missing: it is applied without one.
TEST_F(Mechanisms, AnotherMechanismWithoutAMotionGraphIsAppliedWithoutAPoseCheck) {
    open_with_hatch();
    auto& record = Policy.mech.records.at(door_id("hatch_a"));
    ASSERT_TRUE(tick_until([&] { return record.anim_instance.object != nullptr; }, 200)) << read_file(Folder / "world-policy-audit.log");
    record.graph_index = -1;
    receive(other_players_state("hatch_a", 1, 1));
    EXPECT_TRUE(tick_until([&] { return audit_has(applied_line("hatch_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 pose"), 0u);
}

// A snapshot whose graph reset fails falls back and is tried again only 10 s later.
TEST_F(Mechanisms, AFailedSnapshotResetIsTriedAgainAfterTenSeconds) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return record.anim_instance.object != nullptr; }, 200));
    UFunction* reset = E::fields(find_actor(u"Door_A")).get<UObject*>(u"m_SkeletalMeshComponent")->GetFunctionByNameInChain(u"SetAnimationMode");
    ASSERT_NE(reset, nullptr);
    struct Restore {
        UFunction* f;
        ~Restore() { f->SetFailureMode(EFunctionFailure::None); }
    } restore{reset};
    reset->SetFailureMode(EFunctionFailure::Throw);
    receive(other_players_state("door_a", 1, 1));
    const std::string sid = std::to_string(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return audit_has("mechanism-sync107 snapshot reset failed id=" + sid); }))
        << read_file(Folder / "world-policy-audit.log");
    const std::string tried = "mechanism-sync107 snapshot reset id=" + sid + " target=1";
    const std::size_t tries = count_prefix(audit(), tried);
    ticks(98, 100);  // 9.8 s
    EXPECT_EQ(count_prefix(audit(), tried), tries);
    reset->SetFailureMode(EFunctionFailure::None);
    ticks(5, 100);
    EXPECT_EQ(count_prefix(audit(), tried), tries + 1);
    EXPECT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
}

// A motion already older than its clip when the clip is bound snaps without starting a slot.
TEST_F(Mechanisms, AMotionOlderThanItsClipSnapsWithoutASlot) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    UObject* clip = E::load_asset(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Open_KnobRight.A_DoorStandar_Open_KnobRight");
    ASSERT_NE(clip, nullptr);
    E::fields(clip).set<float>(u"SequenceLength", 0.5f);
    Policy.door_animation_resolver = [clip](std::int32_t code) -> UObject* { return code == 6 ? clip : nullptr; };
    MechanismState s = opening_motion("door_a", 1, 0, 1);
    s.motion_start_ms = 100;  // 650 ms old on the server
    s.server_time_ms = 750;
    receive(s);
    const std::string sid = std::to_string(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return audit_has(applied_line("door_a", 1, 1)); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "door-motion baseline id=" + sid + " actual=Idle_0 live=1"), 1u) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "door-motion clip binding unavailable; immediate snapshot id=" + sid + " reason=validated-registry-asset"), 1u)
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "door-motion slot start id=" + sid), 0u);
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

// A door the synchronisation holds (here: a native close it bridges) is left to it by the
// door-close adapter; the other door, left unusable the same way, is armed.
TEST_F(Mechanisms, ADoorTheSynchronisationHoldsIsNotArmedByTheDoorCloseAdapter) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true},
      {"kind": "door", "name": "Door_B", "x": -100, "unusableAfterUse": true})");
    ticks(20);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_B")));
    for (int i = 0; i < 150; ++i) {
        tick();
        auto it = Policy.mech.records.find(door_id("door_a"));
        ASSERT_NE(it, Policy.mech.records.end());
        it->second.close_bridge_active = true;
    }
    const auto lines = audit();
    const auto armed = [&](const std::string& door) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("door-close-v3 open cycle ready", 0) == 0 && l.size() >= door.size() && l.compare(l.size() - door.size(), door.size(), door) == 0;
        });
    };
    EXPECT_TRUE(armed("Door_B")) << read_file(Folder / "world-policy-audit.log");
    EXPECT_FALSE(armed("Door_A"));
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

// The pose of a door applied to a step is read every 200 ms and verified once it showed the step's
// idle state for 400 ms; a reading of another state starts the wait again, and so does a new target.
TEST_F(Mechanisms, ThePoseIsReadEvery200MsAndVerifiedAfter400MsStable) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    const std::uint64_t id = door_id("door_a");
    UObject* anim = anim_of(u"Door_A");
    struct Reading {
        double at;
        const char16_t* state;
        std::int32_t target;
        bool verified;
    };
    struct Case {
        const char* what;
        std::vector<Reading> readings;
    };
    for (const Case& c : {
             Case{"a reading between two checks is not taken",
                  {{1000, u"Idle_1", 1, false}, {1100, u"Idle_0", 1, false}, {1200, u"Idle_1", 1, false}, {1400, u"Idle_1", 1, true}}},
             Case{"another state starts the wait again",
                  {{1000, u"Idle_1", 1, false}, {1200, u"Idle_0", 1, false}, {1400, u"Idle_1", 1, false}, {1600, u"Idle_1", 1, false},
                   {1800, u"Idle_1", 1, true}}},
             Case{"a new target starts the wait again",
                  {{1000, u"Idle_1", 1, false}, {1200, u"Idle_0", 0, false}, {1400, u"Idle_0", 0, false}, {1600, u"Idle_0", 0, true}}},
         }) {
        VekMP::MechanismRecord& r = Policy.mech.records[id];
        r.graph_index = 1;
        r.last_state.revision = 1;
        r.pose_check = {};
        for (const Reading& reading : c.readings) {
            r.target_step = reading.target;
            E::fields(anim).set<FName>(u"SimGraphState", FName(reading.state, FNAME_Add));
            Policy.verify_door_pose(id, r, anim, reading.at);
            EXPECT_EQ(r.pose_check.verified, reading.verified) << c.what << " at " << reading.at;
        }
    }
}

// A pose that never settles is retried 12 s after its check started, not before.
TEST_F(Mechanisms, APoseThatNeverSettlesIsRetriedAfter12s) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    const std::uint64_t id = door_id("door_a");
    UObject* anim = anim_of(u"Door_A");
    VekMP::MechanismRecord& r = Policy.mech.records[id];
    r.graph_index = 1;
    r.last_state.revision = 1;
    r.target_step = 1;
    r.stage = 8;
    r.pose_check = {};
    E::fields(anim).set<FName>(u"SimGraphState", FName(u"Idle_0", FNAME_Add));
    for (double at = 1000; at < 13000; at += 200) ASSERT_FALSE(Policy.verify_door_pose(id, r, anim, at));
    EXPECT_EQ(r.stage, 8) << "retried before 12 s";
    EXPECT_FALSE(Policy.verify_door_pose(id, r, anim, 13000));
    EXPECT_EQ(r.stage, 1);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 pose retry id=" + std::to_string(id) + " target=1 actual=Idle_0"), 1u);
}

// A reading during which the door took another state (the state-name call ran game code that
// changed the record) or the session changed is not judged: the check stays due and unstable.
TEST_F(Mechanisms, APoseReadWhileTheDoorChangedIsNotJudged) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    const std::uint64_t id = door_id("door_a");
    UObject* anim = anim_of(u"Door_A");
    E::fields(anim).set<FName>(u"SimGraphState", FName(u"Idle_1", FNAME_Add));
    static std::function<void()> during_read;
    Hook::RegisterProcessEventPostCallback([](UObject*, UFunction* f, void*) {
        if (during_read && f != nullptr && f->GetName() == u"GetCurrentStateName") during_read();
    });
    struct Case {
        const char* what;
        std::function<void(VekMP::MechanismRecord&)> change;
    };
    for (const Case& c : {Case{"a new revision", [](VekMP::MechanismRecord& r) { ++r.last_state.revision; }},
                          Case{"a new target", [](VekMP::MechanismRecord& r) { r.target_step = 0; }},
                          Case{"a new session", [this](VekMP::MechanismRecord&) { ++Policy.mech.epoch; }}}) {
        VekMP::MechanismRecord& r = Policy.mech.records[id];
        r.graph_index = 1;
        r.last_state.revision = 1;
        r.target_step = 1;
        r.pose_check = {};
        during_read = [&r, &c] { c.change(r); };
        EXPECT_FALSE(Policy.verify_door_pose(id, r, anim, 1000)) << c.what;
        during_read = nullptr;
        EXPECT_EQ(r.pose_check.next_check, 1000) << c.what;
        EXPECT_FALSE(r.pose_check.stable) << c.what;
    }
    // Unchanged, the same reading is judged.
    VekMP::MechanismRecord& r = Policy.mech.records[id];
    r.target_step = 1;
    r.pose_check = {};
    Policy.verify_door_pose(id, r, anim, 1000);
    EXPECT_EQ(r.pose_check.next_check, 1200);
    EXPECT_TRUE(r.pose_check.stable);
}

}  // namespace
}  // namespace VekTest
