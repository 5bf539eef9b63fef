// The door-close adapter: which doors a pass visits, doors the game leaves unusable after a use put
// back into their cycle (armed for closing when open, reset and armed for opening when closed), and
// keyless locks removed on the item and the actor's definition.
#include <set>

#include <nlohmann/json.hpp>

#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "sim/content/door_content.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::DoorCloseCandidate;
using VekMP::MechanismLocation;

DoorCloseCandidate at(double x) {
    DoorCloseCandidate e;
    e.location = {x, 0, 0};
    e.location_valid = true;
    return e;
}

TEST(DoorCloseSelection, TheEightNearestWithinFiftyMetresThenOneInTurn) {
    struct Case {
        const char* name;
        std::vector<double> doors;
        std::optional<MechanismLocation> pawn;
        std::uint64_t pass;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"no pawn location: only the turn", {10, 20, 30}, std::nullopt, 4, {1}},
        {"equal distances: the earlier entry first", {50, -50, 20}, MechanismLocation{}, 2, {2, 0, 1}},
        {"beyond 5000 only by turn", {5001, 10}, MechanismLocation{}, 0, {1, 0}},
        {"beyond 5000 not taken out of turn", {5001, 10}, MechanismLocation{}, 1, {1}},
        {"a ninth door only by turn", {1, 2, 3, 4, 5, 6, 7, 8, 9}, MechanismLocation{}, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a ninth door not taken out of turn", {1, 2, 3, 4, 5, 6, 7, 8, 9}, MechanismLocation{}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"the turn already selected is not repeated", {1, 2}, MechanismLocation{}, 1, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<DoorCloseCandidate> list;
        for (double x : c.doors) list.push_back(at(x));
        EXPECT_EQ(VekMP::select_door_close_candidates(list, c.pawn, c.pass), c.expected) << c.name;
    }
    EXPECT_TRUE(VekMP::select_door_close_candidates({}, MechanismLocation{}, 0).empty());
}

// The use-cycle detector over sequences of door readings: it fires only for one use that changed
// the door's step and left it unusable (or offering the wrong action) for 1000 ms when open and
// 2800 ms when closed, and forgets what it saw on a gap, a bad reading or a consistent door.
TEST(DoorCycleDetector, FiresOnlyForAUseThatLeftTheDoorInconsistentLongEnough) {
    using Snapshot = VekMP::Mech::DoorStateSnapshot;
    const auto door = [](bool usable, std::int32_t uses, std::int32_t step, std::int32_t action, std::int32_t force = -1) {
        Snapshot s;
        s.ordinary = true;
        s.can_be_used = usable;
        s.uses = uses;
        s.step = step;
        s.action = action;
        s.force_step = force;
        return s;
    };
    const Snapshot idle_closed = door(true, 0, 0, 0), idle_open = door(true, 0, 1, 1);
    const Snapshot opening = door(true, 1, 0, 0), closing = door(true, 1, 1, 1);
    const Snapshot open_unusable = door(false, 0, 1, 0), closed_unusable = door(false, 0, 0, 0);
    struct Reading {
        double at;
        Snapshot s;
    };
    // Readings every `step` ms from `from` to `to` inclusive.
    const auto run = [](double from, double to, double step, const Snapshot& s) {
        std::vector<Reading> out;
        for (double t = from; t <= to; t += step) out.push_back({t, s});
        return out;
    };
    const auto join = [](std::initializer_list<std::vector<Reading>> parts) {
        std::vector<Reading> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* what;
        std::vector<Reading> readings;
        double fires_at;  // the reading at which it fires; -1: never
    };
    const std::vector<Case> cases = {
        {"opened and left unusable: 1000 ms", join({{{0, idle_closed}, {100, opening}}, run(200, 1500, 100, open_unusable)}), 1200},
        {"closed and left unusable: 2800 ms", join({{{0, idle_open}, {100, closing}}, run(200, 3500, 100, closed_unusable)}), 3000},
        {"opened offering the opening again", join({{{0, idle_closed}, {100, opening}}, run(200, 1500, 100, door(true, 0, 1, 0))}), 1200},
        {"opened with a force step: waits", join({{{0, idle_closed}, {100, opening}}, run(200, 1500, 100, door(false, 0, 1, 0, 1))}), -1},
        {"left consistent: forgotten", join({{{0, idle_closed}, {100, opening}, {200, idle_open}}, run(300, 1600, 100, open_unusable)}), -1},
        {"the step never changed", join({{{0, idle_closed}, {100, opening}}, run(200, 3500, 100, closed_unusable)}), -1},
        {"a use from another step", join({{{0, idle_closed}, {100, closing}}, run(200, 1500, 100, open_unusable)}), -1},
        {"a use without an idle reading first", join({{{0, opening}}, run(100, 1500, 100, open_unusable)}), -1},
        {"a gap over 1000 ms", join({{{0, idle_closed}, {100, opening}, {200, open_unusable}}, run(1201, 2500, 100, open_unusable)}), -1},
        {"two uses at once", join({{{0, idle_closed}, {100, opening}, {200, open_unusable}, {300, door(true, 2, 1, 0)}}, run(400, 1600, 100, open_unusable)}),
         -1},
        {"a wrong action reading", join({{{0, idle_closed}, {100, opening}, {200, open_unusable}, {300, door(false, 0, 1, 2)}}, run(400, 1600, 100, open_unusable)}),
         -1},
        {"the step changed only after 30 s", join({{{0, idle_closed}, {100, opening}}, run(200, 30200, 900, door(true, 0, 0, 0)), run(30300, 31600, 100, open_unusable)}),
         -1},
    };
    for (const Case& c : cases) {
        VekMP::DoorCycleDetector d;
        double fired = -1;
        for (const Reading& r : c.readings) {
            if (VekMP::step_door_cycle_detector(d, r.at, r.s) && fired < 0) fired = r.at;
        }
        EXPECT_EQ(fired, c.fires_at) << c.what;
    }
}

class DoorClose : public WorldPolicyFixture {
protected:
    UObject* part(const char16_t* door, const char16_t* name) { return E::fields(find_actor(door)).get<UObject*>(name); }
    UObject* interactive(const char16_t* door) { return part(door, u"m_InteractiveComponent"); }
    UObject* item(const char16_t* door) { return E::fields(interactive(door)).get<UObject*>(u"m_InteractItem"); }
    UObject* anim(const char16_t* door) { return E::fields(part(door, u"m_SkeletalMeshComponent")).get<UObject*>(u"AnimScriptInstance"); }
    std::string action(const char16_t* door) {
        E::Parms tag(VekSim::find_struct(u"/Script/GameplayTags.GameplayTag"), E::fields(item(door)).value_ptr(u"m_DefaultInteraction"));
        const std::u16string text = tag.get<FName>(u"TagName").ToString();
        return std::string(text.begin(), text.end());
    }
    bool usable(const char16_t* door) { return E::fields(interactive(door)).get_bool(u"m_CanBeUsed"); }
    bool tick_until_audit(const std::string& prefix, int limit = 400) {
        for (int i = 0; i < limit; ++i) {
            for (const auto& line : audit()) {
                if (line.rfind(prefix, 0) == 0) return true;
            }
            tick();
        }
        return false;
    }
    std::string lock_of(UObject* object) {
        const std::u16string text = E::fields(object).get<FName>(u"m_Lock").ToString();
        return std::string(text.begin(), text.end());
    }
};

TEST_F(DoorClose, ADoorLeftUnusableAfterAUseIsArmedForItsNextAction) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(80);  // the use ends after a second
    ASSERT_FALSE(usable(u"Door_A"));
    EXPECT_EQ(action(u"Door_A"), "Action.Door") << "the game left the opening action on an open door";
    ASSERT_TRUE(tick_until_audit("door-close-v3 open cycle ready: Action.Close.Door, CanBeUsed=true"))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(usable(u"Door_A"));
    EXPECT_EQ(action(u"Door_A"), "Action.Close.Door");

    // Closed and left unusable: the animation is reset, then the closed door is armed for opening.
    ticks(10);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    UObject* before = anim(u"Door_A");
    double reset_at = -1;
    for (int i = 0; i < 400 && reset_at < 0; ++i) {
        tick();
        if (anim(u"Door_A") != before) reset_at = Now;
    }
    ASSERT_GE(reset_at, 0) << "a fresh anim instance\n" << read_file(Folder / "world-policy-audit.log");
    ASSERT_TRUE(tick_until_audit("door-close-v3 closed cycle ready: Action.Door, CanBeUsed=true"))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_GE(Now - reset_at, 200) << "armed 200 ms after the reset at the earliest";
    EXPECT_TRUE(usable(u"Door_A"));
    EXPECT_EQ(action(u"Door_A"), "Action.Door");
    EXPECT_EQ(E::fields(anim(u"Door_A")).get<int32>(u"m_CurrentState"), -100);
    EXPECT_EQ(E::fields(anim(u"Door_A")).get<int32>(u"m_State"), 0);
    for (const auto& line : audit()) EXPECT_EQ(line.find("reset cancelled"), std::string::npos) << line;
}

// A player who closes the door in the very frame it was armed for closing (before the adapter's
// next pass saw it idle): that use is followed too, and the closed door is put back into its cycle.
TEST_F(DoorClose, AUseInTheFrameOfTheArmingIsFollowed) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit("door-close-v3 open cycle ready: Action.Close.Door, CanBeUsed=true"))
        << read_file(Folder / "world-policy-audit.log");
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));  // closes it
    EXPECT_TRUE(tick_until_audit("door-close-v3 closed cycle ready: Action.Door, CanBeUsed=true"))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(usable(u"Door_A"));
}

TEST_F(DoorClose, KeylessLocksAreClearedOnlyForAConsistentPairInASession) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_B", "x": -100, "lock": "Lock_Hall", "actorLock": "Lock_Cellar"},
      {"kind": "door", "name": "Door_C", "x": 200, "lock": "Lock_Yard", "actorLock": "Lock_Yard"}]})");
    arm();
    ticks(30);
    EXPECT_EQ(lock_of(item(u"Door_A")), "Lock_Hall") << "no session: nothing is removed";

    Policy.begin_mechanism_session(3, 1);
    ASSERT_TRUE(tick_until_audit("door-close-v3 keyless-unlock109 pair verified: componentBefore=Lock_Hall actorBefore=None"))
        << read_file(Folder / "world-policy-audit.log");
    ASSERT_TRUE(tick_until_audit("door-close-v3 keyless-unlock109 pair verified: componentBefore=Lock_Yard actorBefore=Lock_Yard"));
    EXPECT_EQ(lock_of(item(u"Door_A")), "None");
    EXPECT_EQ(lock_of(item(u"Door_C")), "None");
    EXPECT_EQ(lock_of(part(u"Door_C", u"m_InteractiveObjectDefinition")), "None");
    EXPECT_EQ(E::fields(item(u"Door_C")).get<int32>(u"m_LockDifficulty"), 0);
    // Two different lock names are not a keyless pair.
    EXPECT_EQ(lock_of(item(u"Door_B")), "Lock_Hall");
    EXPECT_EQ(lock_of(part(u"Door_B", u"m_InteractiveObjectDefinition")), "Lock_Cellar");
    bool admitted_line = false;
    for (const auto& line : audit()) {
        admitted_line |= line.rfind("door-close-v3 keyless-check109 componentLock=Lock_Hall actorLock=None admitted=1 ordinary=1", 0) == 0;
        EXPECT_NE(line.rfind("door-close-v3 keyless-check109 componentLock=Lock_Hall actorLock=Lock_Cellar admitted=1", 0), 0u) << line;
    }
    EXPECT_TRUE(admitted_line);
}

// A keyless lock stays while the save guard is blocked and on a door standing open; it is cleared
// 200 ms after the pair was first admitted, its admission is logged once per change, and at most
// four unlock lines are written for a door that the game locks again and again.
TEST_F(DoorClose, AKeylessLockWaitsForTheGuardAndAClosedIdleDoor) {
    start(R"({"actors": [{"kind": "door", "name": "Door_A", "x": 100, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_B", "x": 200, "step": 1, "lock": "Lock_Hall", "actorLock": "None"}]})");
    arm();
    Policy.begin_mechanism_session(3, 1);
    ticks(60);
    ASSERT_FALSE(Policy.save_guard_applied);
    EXPECT_EQ(lock_of(item(u"Door_A")), "Lock_Hall") << "no save guard";
    UObject* save = NewObject(World->world(), VekSim::find_class(u"/Script/Vek.PersistentDataSubsystem"), FName(u"LateSave"));
    save->GetObjectItem()->SetRootSet();
    Policy.remember_world_object_ref(Policy.save_holders, save);
    ticks(60);
    ASSERT_TRUE(Policy.save_guard_applied);
    EXPECT_EQ(lock_of(item(u"Door_A")), "None");
    EXPECT_EQ(lock_of(item(u"Door_B")), "Lock_Hall") << "an open door";
    save->GetObjectItem()->UnsetRootSet();
}

TEST_F(DoorClose, AKeylessLockIsClearedAfterItsDwellWithBoundedLines) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "lock": "Lock_Hall", "actorLock": "None"}]})");
    arm();
    Policy.begin_mechanism_session(3, 1);
    const std::string admitted = "door-close-v3 keyless-check109 componentLock=Lock_Hall actorLock=None admitted=1";
    ASSERT_TRUE(tick_until_audit(admitted)) << read_file(Folder / "world-policy-audit.log");
    const double admitted_at = Now;
    EXPECT_EQ(lock_of(item(u"Door_A")), "Lock_Hall") << "not in the pass that admits it";
    // Refused for a pass, the door waits its full dwell again once admitted again.
    ticks(5);
    E::fields(item(u"Door_A")).set_bool(u"m_UsableByPlayer", false);
    ASSERT_TRUE(tick_until_audit("door-close-v3 keyless-check109 componentLock=Lock_Hall actorLock=None admitted=0"));
    E::fields(item(u"Door_A")).set_bool(u"m_UsableByPlayer", true);
    const auto admissions = [&] {
        const auto lines = audit();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(admitted, 0) == 0; });
    };
    for (int i = 0; i < 100 && admissions() < 2; ++i) tick();
    ASSERT_EQ(admissions(), 2);
    EXPECT_EQ(lock_of(item(u"Door_A")), "Lock_Hall") << "not in the pass that admits it again";
    const double again_at = Now;
    ASSERT_TRUE(tick_until_audit("door-close-v3 keyless-unlock109 pair verified"));
    EXPECT_GE(Now - admitted_at, 200);
    EXPECT_GE(Now - again_at, 200);
    EXPECT_EQ(lock_of(item(u"Door_A")), "None");
    for (int round = 0; round < 5; ++round) {
        E::fields(item(u"Door_A")).set<FName>(u"m_Lock", FName(u"Lock_Hall", FNAME_Add));
        ticks(30);
        EXPECT_EQ(lock_of(item(u"Door_A")), "None") << round;
    }
    const auto lines = audit();
    const auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("door-close-v3 keyless-unlock109 pair verified"), 4);
    EXPECT_EQ(count(admitted), 2) << "logged on a change only";
}

// Each door has one thing that makes its lock a real one: a key on the actor's definition, a
// negative lock difficulty, an item the player cannot use, a required item. None is unlocked;
// the door without any of them is.
TEST_F(DoorClose, AKeyOrAnyOtherRequirementKeepsTheLock) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_B", "x": 200, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_C", "x": 300, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_D", "x": 400, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_E", "x": 500, "lock": "Lock_Hall", "actorLock": "None"}]})");
    arm();
    UObject* definition = part(u"Door_A", u"m_InteractiveObjectDefinition");
    auto& keys = E::fields(definition).ref<FScriptArray>(u"m_Keys");
    const int32 at = keys.Add(1, sizeof(FName));
    static_cast<FName*>(keys.GetData())[at] = FName(u"Key_Hall", FNAME_Add);
    E::fields(item(u"Door_B")).set<int32>(u"m_LockDifficulty", -1);
    E::fields(item(u"Door_C")).set_bool(u"m_UsableByPlayer", false);
    E::Parms(VekSim::find_struct(u"/Script/GameplayTags.GameplayTag"), E::fields(item(u"Door_D")).value_ptr(u"m_RequiredItemSpec"))
        .set<FName>(u"TagName", FName(u"Item.Key.Hall", FNAME_Add));
    Policy.begin_mechanism_session(3, 1);
    ASSERT_TRUE(tick_until_audit("door-close-v3 keyless-unlock109 pair verified")) << read_file(Folder / "world-policy-audit.log");
    ticks(60);
    EXPECT_EQ(lock_of(item(u"Door_E")), "None");
    for (const char16_t* door : {u"Door_A", u"Door_B", u"Door_C", u"Door_D"}) {
        EXPECT_EQ(lock_of(item(door)), "Lock_Hall") << std::string(door, door + 6);
    }
    keys.Empty();
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

TEST_F(DoorClose, PassiveDiagnosticsWriteChangesAndEveryFiveSecondsWithEachSchemaOnce) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100}]})");
    arm();
    const fs::path file = Folder / "mechanism-diagnostics.jsonl";
    ticks(30);  // 600 ms: the first line and the schemas before it
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(300, 25);  // 7.5 s more
    std::vector<nlohmann::json> traces;
    std::map<std::string, int> schemas;
    for (const auto& line : lines_of(read_file(file))) {
        const auto json = nlohmann::json::parse(line);
        if (json.value("trace", "") == "mechanism-passive-v2") {
            traces.push_back(json);
        } else {
            ASSERT_EQ(json["kind"], "schema") << line;
            EXPECT_TRUE(traces.empty() || schemas.count(json["class"]) == 0) << line;
            ++schemas[json["class"]];
        }
    }
    ASSERT_GE(traces.size(), 3u) << read_file(file);
    EXPECT_TRUE(traces[0]["changed"].get<bool>());
    EXPECT_EQ(traces[0]["sampleGapMs"], 0);
    EXPECT_EQ(traces[0]["observation"]["kind"], "state");
    EXPECT_GE(traces[0]["observation"]["parts"].size(), 6u) << "actor, door, interaction, item, mesh, anim...";
    for (const auto& [cls, count] : schemas) EXPECT_EQ(count, 1) << cls;
    bool changed_by_use = false, unchanged_rewrite = false;
    for (std::size_t i = 1; i < traces.size(); ++i) {
        changed_by_use |= traces[i]["changed"].get<bool>();
        unchanged_rewrite |= !traces[i]["changed"].get<bool>();
    }
    EXPECT_TRUE(changed_by_use);
    EXPECT_TRUE(unchanged_rewrite) << "an unchanged door is written again after 5 s";

    // Without a report folder nothing is written.
    Policy.report_folder.clear();
    const auto size = fs::file_size(file);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(20);
    EXPECT_EQ(fs::file_size(file), size);
}

// One pass per 100 ms; an unchanged door at most every 5 s; a part reached twice dumped once; a
// class's schema only while fewer than 256 are known; at most 4096 lines; a destroyed door dropped.
TEST_F(DoorClose, PassiveDiagnosticsArePacedBoundedAndDropWhatIsGone) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100},
      {"kind": "door", "name": "Door_B", "x": 300}]})");
    arm();
    const fs::path file = Folder / "mechanism-diagnostics.jsonl";
    const std::uint64_t pass = Policy.mech.passive_pass;
    ticks(50);  // one second
    EXPECT_NEAR(static_cast<double>(Policy.mech.passive_pass - pass), 10.0, 1.0);

    // The door's collision component is its mesh: the mesh is one part.
    E::fields(part(u"Door_A", u"DoorInteractive")).set<UObject*>(u"m_CollisionComp", part(u"Door_A", u"m_SkeletalMeshComponent"));
    fs::remove(file);
    ticks(600);  // 12 s
    std::map<std::string, std::vector<std::uint64_t>> unchanged;
    for (const auto& line : lines_of(read_file(file))) {
        const auto json = nlohmann::json::parse(line);
        if (json.value("trace", "") != "mechanism-passive-v2") continue;
        std::set<std::string> names;
        for (const auto& p : json["observation"]["parts"]) EXPECT_TRUE(names.insert(p["object"].get<std::string>()).second) << p["object"];
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("DoorStandard_Right_AnimBP_C ", 0) == 0; }))
            << "the anim instance is a part";
        if (!json["changed"].get<bool>()) unchanged[json["observation"]["parts"][0]["object"]].push_back(json["timeMs"].get<std::uint64_t>());
    }
    ASSERT_EQ(unchanged.size(), 2u);
    for (const auto& [door, times] : unchanged) {
        ASSERT_GE(times.size(), 1u) << door;
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 5000u) << door;
    }

    // A part of a new class: its schema only while fewer than 256 classes are known.
    UClass* cls = E::ClassBuilder(u"/Script/Test.DiagnosedPart", UObject::StaticClass()).finish();
    E::fields(find_actor(u"Door_A")).set<UObject*>(u"m_InteractiveObjectDefinition", NewObject(find_actor(u"Door_A"), cls));
    const auto schema_of_part = [&] {
        for (const auto& line : lines_of(read_file(file))) {
            if (line.find("\"kind\":\"schema\"") != std::string::npos && line.find("DiagnosedPart") != std::string::npos) return true;
        }
        return false;
    };
    while (Policy.mech.schema_classes.size() < 256) Policy.mech.schema_classes.insert(u"Class /Script/Test.Filler" + std::u16string(Policy.mech.schema_classes.size() % 10 + 1, u'x') + static_cast<char16_t>(u'A' + Policy.mech.schema_classes.size() % 26) + static_cast<char16_t>(u'A' + Policy.mech.schema_classes.size() / 26));
    fs::remove(file);
    ticks(20);
    EXPECT_FALSE(schema_of_part()) << "a 257th class";
    Policy.mech.schema_classes.erase(Policy.mech.schema_classes.begin());
    ticks(20);
    EXPECT_TRUE(schema_of_part());

    // The line limit ends the trace.
    Policy.mech.passive_line_count = 4095;
    fs::remove(file);
    ticks(600);
    EXPECT_EQ(lines_of(read_file(file)).size(), 1u);
    Policy.mech.passive_line_count = 0;

    // An entry that no longer resolves (its slot holds another generation) leaves the list.
    ASSERT_EQ(Policy.mech.interactive_objects.size(), 2u);
    Policy.mech.interactive_objects[1].object.serial += 1;
    ticks(20);
    EXPECT_EQ(Policy.mech.interactive_objects.size(), 1u);
}

// In definition mode only the object the actor names as its definition is bound.
TEST_F(DoorClose, OnlyTheActorsOwnDefinitionIsBound) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "lock": "Lock_Hall", "actorLock": "None"}]})");
    arm();
    AActor* door = find_actor(u"Door_A");
    UObject* definition = part(u"Door_A", u"m_InteractiveObjectDefinition");
    UObject* extra = E::fields(part(u"Door_A", u"DoorInteractive")).get<UObject*>(u"m_DoorExtraData");
    UObject* other = NewObject(door, definition->GetClassPrivate(), FName(u"OtherDefinition"));
    EXPECT_TRUE(VekMP::Mech::read_usable_snapshot(definition, door, interactive(u"Door_A"), extra, anim(u"Door_A"), true).bound);
    EXPECT_FALSE(VekMP::Mech::read_usable_snapshot(other, door, interactive(u"Door_A"), extra, anim(u"Door_A"), true).bound);
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

std::size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

constexpr const char* kOpenArmed = "door-close-v3 open cycle ready: Action.Close.Door, CanBeUsed=true";
constexpr const char* kClosedArmed = "door-close-v3 closed cycle ready: Action.Door, CanBeUsed=true";
constexpr const char* kResetFailed = "door-close-v3 reset cancelled/failed; no retry or forced user clearing";

class DoorCloseAdapter : public DoorClose {
protected:
    std::size_t count(const std::string& prefix) { return lines_starting(audit(), prefix); }
    // Opens the door (left unusable), waits for its arming, closes it and ticks until the adapter
    // has reset its animation (a fresh anim instance): the reset is then pending.
    void close_until_reset(const char16_t* door) {
        ASSERT_TRUE(VekSim::use_door(find_actor(door)));
        ASSERT_TRUE(tick_until_audit(kOpenArmed)) << read_file(Folder / "world-policy-audit.log");
        ticks(5);
        ASSERT_TRUE(VekSim::use_door(find_actor(door)));
        UObject* before = anim(door);
        for (int i = 0; i < 400 && anim(door) == before; ++i) tick();
        ASSERT_NE(anim(door), before) << read_file(Folder / "world-policy-audit.log");
    }
    // A door no longer visited logs nothing about a binding it loses.
    void expect_not_visited(const char16_t* door, const char16_t* other) {
        const std::size_t bindings = count("door-close-v3 binding mask=");
        E::fields(part(door, u"DoorInteractive")).set<UObject*>(u"m_InteractiveActor", find_actor(other));
        ticks(20);
        EXPECT_EQ(count("door-close-v3 binding mask="), bindings) << "the door was visited again";
    }
};

// One pass every 100 ms, whatever the frame rate.
TEST_F(DoorCloseAdapter, ThePassRunsEveryHundredMilliseconds) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100}]})");
    arm();
    const std::uint64_t pass = Policy.mech.door_close_pass;
    ticks(50);  // one second
    EXPECT_NEAR(static_cast<double>(Policy.mech.door_close_pass - pass), 10.0, 1.0);
}

TEST_F(DoorCloseAdapter, NothingIsAdaptedInDryRun) {
    VekMP::WorldPolicySettings settings;
    settings.dry_run = true;
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})",
          settings);
    arm();
    ASSERT_FALSE(Policy.mech.door_close_candidates.empty());
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(200);
    EXPECT_EQ(count(kOpenArmed), 0u);
    EXPECT_FALSE(usable(u"Door_A"));
}

// The binding and the eligibility are logged when they change, not on every pass; every door-close
// line counts against one bound of 512.
TEST_F(DoorCloseAdapter, LinesAreWrittenOnChangeAndBounded) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100}]})");
    arm();
    ticks(100);
    EXPECT_EQ(count("door-close-v3 binding mask=255 failed= "), 1u) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count("door-close-v3 eligible=1 action=0"), 1u);

    Policy.mech.door_close_log_count = 511;
    Policy.log_door_close_event(find_actor(u"Door_A"), "first");
    Policy.log_door_close_event(find_actor(u"Door_A"), "second");
    EXPECT_EQ(count("door-close-v3 first: "), 1u);
    EXPECT_EQ(count("door-close-v3 second: "), 0u);
}

// A door whose parts do not link back to it, or whose animation is not the standard door's, is
// logged with the failed links and never adapted.
TEST_F(DoorCloseAdapter, ADoorWithABrokenBindingIsLoggedAndLeftAlone) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true},
      {"kind": "door", "name": "Door_B", "x": -100, "unusableAfterUse": true}]})");
    arm();
    E::fields(part(u"Door_A", u"DoorInteractive")).set<UObject*>(u"m_InteractiveActor", find_actor(u"Door_B"));
    UObject* mesh = part(u"Door_B", u"m_SkeletalMeshComponent");
    UObject* plain = NewObject(mesh, VekSim::find_class(u"/Script/Vek.DoorAnimInstance"));
    E::fields(plain).set<FName>(u"SimGraphState", FName(u"Idle_0"));
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", plain);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(200);
    EXPECT_EQ(count("door-close-v3 binding mask=223 failed=actor-link, "), 1u) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count("door-close-v3 binding mask=127 failed=anim-class, "), 1u);
    EXPECT_EQ(count(kOpenArmed), 0u);
    EXPECT_FALSE(usable(u"Door_A"));
}

// An entry whose door no longer resolves (its slot holds another generation) leaves the list.
TEST_F(DoorCloseAdapter, ADoorThatNoLongerResolvesLeavesTheList) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100},
      {"kind": "door", "name": "Door_B", "x": 300}]})");
    arm();
    ASSERT_EQ(Policy.mech.door_close_candidates.size(), 2u);
    Policy.mech.door_close_candidates[0].actor.serial += 1;
    ticks(20);
    EXPECT_EQ(Policy.mech.door_close_candidates.size(), 1u);
    EXPECT_EQ(count("door-close-v3 rejected registry/world reference index="), 1u);
}

// A reset whose door was used meanwhile, or whose next pass comes after 5 s, is cancelled once:
// the door is not armed and not visited again.
TEST_F(DoorCloseAdapter, AResetOfADoorUsedMeanwhileIsCancelledForGood) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}, {"kind": "door", "name": "Door_B", "x": 2000}]})");
    arm();
    close_until_reset(u"Door_A");
    E::fields(interactive(u"Door_A")).set<int32>(u"m_NumUses", 1);
    ticks(30);
    EXPECT_EQ(count(kResetFailed), 1u) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count(kClosedArmed), 0u);
    expect_not_visited(u"Door_A", u"Door_B");
}

TEST_F(DoorCloseAdapter, AResetWhoseNextPassComesAfterFiveSecondsIsCancelled) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    close_until_reset(u"Door_A");
    tick(5100);
    ticks(30);
    EXPECT_EQ(count(kResetFailed), 1u) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count(kClosedArmed), 0u);
}

// At most eight doors are under a reset at once: a ninth closed door waits.
TEST_F(DoorCloseAdapter, AtMostEightResetsAtOnce) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit(kOpenArmed)) << read_file(Folder / "world-policy-audit.log");
    // Eight other doors under a reset (entries the pass skips).
    for (std::int32_t i = 0; i < 8; ++i) {
        VekMP::DoorCloseCandidate pending;
        pending.actor.object = World->pawn();
        pending.actor.index = 1000000 + i;
        pending.reset_pending = true;
        pending.disabled = true;
        Policy.mech.door_close_candidates.push_back(pending);
    }
    ticks(5);
    ASSERT_EQ(Policy.mech.door_close_candidates.size(), 9u);
    UObject* before = anim(u"Door_A");
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit("door-close-v3 reset capacity reached; skipped")) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(anim(u"Door_A"), before);
}

// An open door that offers the closing is consistent: it is not armed again.
TEST_F(DoorCloseAdapter, AnOpenDoorOfferingTheClosingIsLeftAlone) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(250);
    ASSERT_EQ(action(u"Door_A"), "Action.Close.Door");
    EXPECT_EQ(count(kOpenArmed), 0u) << read_file(Folder / "world-policy-audit.log");
}

// A closed door offering the closing is reset too; while the reset settles it cannot be used.
TEST_F(DoorCloseAdapter, TheResetMakesTheDoorUnusableUntilItIsArmed) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit(kOpenArmed)) << read_file(Folder / "world-policy-audit.log");
    ticks(5);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(60);  // closed, unusable, still offering the closing
    ASSERT_EQ(action(u"Door_A"), "Action.Close.Door");
    E::fields(interactive(u"Door_A")).set_bool(u"m_CanBeUsed", true);
    UObject* before = anim(u"Door_A");
    for (int i = 0; i < 400 && anim(u"Door_A") == before; ++i) tick();
    ASSERT_NE(anim(u"Door_A"), before) << read_file(Folder / "world-policy-audit.log");
    EXPECT_FALSE(usable(u"Door_A"));
    ASSERT_TRUE(tick_until_audit(kClosedArmed));
    EXPECT_TRUE(usable(u"Door_A"));
}

// An animation reset the engine refuses disables the adapter for that door: it is not visited again.
TEST_F(DoorCloseAdapter, AFailedAnimationResetDisablesTheDoor) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}, {"kind": "door", "name": "Door_B", "x": 2000}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit(kOpenArmed)) << read_file(Folder / "world-policy-audit.log");
    ticks(5);
    UFunction* reset = part(u"Door_A", u"m_SkeletalMeshComponent")->GetFunctionByNameInChain(u"SetAnimationMode");
    ASSERT_NE(reset, nullptr);
    reset->SetFailureMode(EFunctionFailure::Throw);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    const bool failed = tick_until_audit("door-close-v3 animation reset failed; adapter disabled for this actor lifetime");
    reset->SetFailureMode(EFunctionFailure::None);
    ASSERT_TRUE(failed) << read_file(Folder / "world-policy-audit.log");
    expect_not_visited(u"Door_A", u"Door_B");
    EXPECT_EQ(count(kClosedArmed), 0u);
}

// A part of the door replaced after a closing use (another extra-data object with the same values)
// makes the adapter forget that use: the closed door is not reset.
TEST_F(DoorCloseAdapter, APartReplacedAfterAUseForgetsIt) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_A", "x": 100, "unusableAfterUse": true}]})");
    arm();
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until_audit(kOpenArmed)) << read_file(Folder / "world-policy-audit.log");
    ticks(5);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(10);
    auto door = E::fields(part(u"Door_A", u"DoorInteractive"));
    UObject* old = door.get<UObject*>(u"m_DoorExtraData");
    UObject* copy = NewObject(find_actor(u"Door_A"), old->GetClassPrivate(), FName(u"DoorExtraDataCopy"));
    auto from = E::fields(old), to = E::fields(copy);
    to.set<int32>(u"m_NumSteps", from.get<int32>(u"m_NumSteps"));
    to.set_bool(u"m_OpenMultiple", from.get_bool(u"m_OpenMultiple"));
    to.set<uint8>(u"m_DoorType", from.get<uint8>(u"m_DoorType"));
    to.set<int32>(u"m_PuzzleTriggers", from.get<int32>(u"m_PuzzleTriggers"));
    to.set<FName>(u"m_ConnectedTrigger", from.get<FName>(u"m_ConnectedTrigger"));
    UObject* before = anim(u"Door_A");
    door.set<UObject*>(u"m_DoorExtraData", copy);
    ticks(250);
    EXPECT_EQ(anim(u"Door_A"), before) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count(kClosedArmed), 0u);
}

}  // namespace
}  // namespace VekTest
