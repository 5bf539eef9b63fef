// The apply stages' side paths: the clip asked for each knob side and motion, each way a motion
// falls back to the snapshot (and takes the graph reset again), the main gate waiting for its
// winch's saved state, and what arming does to an opened, a closed and an unusual door.
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "sim/content/lever_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

namespace Mech = VekMP::Mech;

// The door clip of a node code, as the game's resolver loads it.
UObject* clip_of_code(std::int32_t code) {
    const char16_t* name = code == 6    ? u"A_DoorStandar_Open_KnobRight"
                           : code == 9  ? u"A_DoorStandar_Open_KnobLeft"
                           : code == 12 ? u"A_DoorStandar_Close_KnobLeft"
                           : code == 13 ? u"A_DoorStandar_Close_KnobRight"
                                        : nullptr;
    if (name == nullptr) return nullptr;
    return E::load_asset(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/" + std::u16string(name) + u"." + name);
}

// Puts something back at the end of a case, also when the case stops early.
struct Restore {
    std::function<void()> undo;
    ~Restore() {
        if (undo) undo();
    }
};

class MechanismApplyPaths : public Mechanisms {
protected:
    // A level of doors (`doors`: name and JSON options), each with its catalog row.
    void start_level(const std::vector<std::pair<std::string, std::string>>& doors) {
        std::string actors, rows;
        for (const auto& [name, options] : doors) {
            actors += R"(, {"kind": "door", "name": ")" + name + "\"" + options + "}";
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            rows += catalog_line(door_path(lower), std::string(kDoorClass) + "\t0\t0\t0\t1\n");
        }
        start(R"({"actors": [{"kind": "save", "name": "SaveData"})" + actors + "]}");
        write_catalog(rows);
        open_session();
        Policy.door_animation_resolver = clip_of_code;
    }
    std::string sid(const std::string& door) { return std::to_string(door_id(door)); }
    bool applied(const std::string& door, std::uint64_t revision) {
        return count_prefix(audit(), "mechanism-sync applied id=" + sid(door) + " revision=" + std::to_string(revision)) > 0;
    }
    UObject* mesh_of(const char16_t* door) { return E::fields(find_actor(door)).get<UObject*>(u"m_SkeletalMeshComponent"); }
};

// Each knob side and motion asks the resolver for its own clip and plays it.
TEST_F(MechanismApplyPaths, EachKnobSideAndMotionAsksForItsOwnClip) {
    start_level({{"Door_1", R"(, "x": 300)"}, {"Door_2", R"(, "x": 600)"}, {"Door_3", R"(, "x": 900, "step": 1)"},
                 {"Door_4", R"(, "x": 1200, "step": 1)"}});
    struct Case {
        const char* door;
        std::uint8_t from, to, direction;
        int node;
    };
    for (const Case& c : {Case{"door_1", 0, 1, 1, 6}, Case{"door_2", 0, 1, 2, 9}, Case{"door_3", 1, 0, 2, 12}, Case{"door_4", 1, 0, 0, 13}}) {
        receive(motion_state(c.door, 1, c.from, c.to, c.direction));
        // While the clip plays the animation holds the motion's knob side (1 for none) and step.
        ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id(c.door)).stage == 16; }, 200)) << c.door;
        const std::u16string name = std::u16string(u"Door_") + static_cast<char16_t>(c.door[5]);
        auto anim = E::fields(anim_of(name.c_str()));
        EXPECT_EQ(anim.get<uint8>(u"m_Direction"), c.direction == 0 ? 1 : c.direction) << c.door;
        EXPECT_EQ(anim.get<int32>(u"m_ForceState"), c.to) << c.door;
        EXPECT_EQ(anim.get<int32>(u"m_State"), c.to) << c.door;
        ASSERT_TRUE(tick_until([&] { return applied(c.door, 1); })) << c.door << "\n" << read_file(Folder / "world-policy-audit.log");
        EXPECT_EQ(count_prefix(audit(), "door-motion asset load id=" + sid(c.door) + " node=" + std::to_string(c.node) + " found=1"), 1u)
            << c.door << "\n" << read_file(Folder / "world-policy-audit.log");
        EXPECT_EQ(count_prefix(audit(), "door-motion slot start id=" + sid(c.door)), 1u) << c.door;
        EXPECT_EQ(Policy.mech.records.at(door_id(c.door)).motion_seen, 1u) << c.door << ": the motion is not played twice";
    }
}

// A slot that started counts as the graph reset of its state: a state that arrives while it plays
// snaps the door without one.
TEST_F(MechanismApplyPaths, AStateThatArrivesDuringASlotSnapsWithoutAGraphReset) {
    start_level({{"Door_1", R"(, "x": 300)"}});
    auto& record = Policy.mech.records.at(door_id("door_1"));
    receive(motion_state("door_1", 1, 0, 1, 1));
    ASSERT_TRUE(tick_until([&] { return record.stage == 16; }, 200)) << read_file(Folder / "world-policy-audit.log");
    receive(other_players_state("door_1", 2, 0));
    ASSERT_TRUE(tick_until([&] { return applied("door_1", 2); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 snapshot reset id=" + sid("door_1")), 0u) << read_file(Folder / "world-policy-audit.log");
}

// A state that arrives while the door's graph reset settles is snapped, even one with a motion:
// the door is not where a clip would start.
TEST_F(MechanismApplyPaths, AMotionThatArrivesDuringTheGraphResetSnaps) {
    start_level({{"Door_1", R"(, "x": 300)"}});
    auto& record = Policy.mech.records.at(door_id("door_1"));
    receive(other_players_state("door_1", 1, 1));
    ASSERT_TRUE(tick_until([&] { return record.stage == 9; }, 100)) << read_file(Folder / "world-policy-audit.log");
    receive(motion_state("door_1", 2, 1, 0, 1));
    ASSERT_TRUE(tick_until([&] { return applied("door_1", 2); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(count_prefix(audit(), "door-motion baseline id=" + sid("door_1")), 0u) << read_file(Folder / "world-policy-audit.log");
}

// The pose is verified only once the door had time to settle: 200 ms after a fresh graph reset,
// 3 s without one, and at once for a door opened without one.
TEST_F(MechanismApplyPaths, ThePoseCheckWaitsForTheDoorToSettle) {
    start_level({{"Door_1", R"(, "x": 300)"}, {"Door_2", R"(, "x": 600, "step": 1)"}});
    struct Case {
        const char* what;
        const char* door;
        std::uint64_t revision;
        std::uint8_t step;
        double at_least, below;
    };
    for (const Case& c : {Case{"opened after a fresh reset", "door_1", 1, 1, 0, 2500}, Case{"closed after a fresh reset", "door_2", 1, 0, 0, 2500},
                          Case{"closed without a reset", "door_1", 2, 0, 3000, 1e9}, Case{"opened without a reset", "door_1", 3, 1, 0, 2500}}) {
        const double from = Now;
        receive(other_players_state(c.door, c.revision, c.step));
        ASSERT_TRUE(tick_until([&] { return applied(c.door, c.revision); })) << c.what << "\n" << read_file(Folder / "world-policy-audit.log");
        EXPECT_GE(Now - from, c.at_least) << c.what;
        EXPECT_LT(Now - from, c.below) << c.what;
    }
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 snapshot reset id=" + sid("door_1")), 1u);
}

// Every way a motion cannot be played ends in the snapshot, which resets the door's graph again
// (a reset done for an earlier state does not count); a fallback before the slot plays nothing.
TEST_F(MechanismApplyPaths, AMotionThatCannotBePlayedSnapsWithAGraphReset) {
    start_level({{"Door_1", R"(, "x": 300)"}, {"Door_2", R"(, "x": 600)"}, {"Door_3", R"(, "x": 900)"}, {"Door_4", R"(, "x": 1200)"},
                 {"Door_5", R"(, "x": 1500)"}, {"Door_6", R"(, "x": 1800)"}, {"Door_7", R"(, "x": 2100)"}, {"Door_8", R"(, "x": 2400)"}});
    const auto function_of = [](UObject* object, const char16_t* name) {
        UFunction* f = object->GetFunctionByNameInChain(name);
        EXPECT_NE(f, nullptr);
        return f;
    };
    struct Case {
        const char* what;
        const char* door;
        const char16_t* actor;
        // Before the state arrives; returns what puts it back.
        std::function<std::function<void()>()> before;
        std::function<void(VekMP::MechanismRecord&)> arrived;
        std::string line;  // after "id=<id>": the line that tells the fallback
        const char* prefix;
        bool slot;
    };
    const Case cases[] = {
        {"no resolver", "door_1", u"Door_1",
         [&] {
             Policy.door_animation_resolver = nullptr;
             return std::function<void()>([&] { Policy.door_animation_resolver = clip_of_code; });
         },
         nullptr, " node=6", "door-motion asset request unavailable id=", false},
        {"a door animation of another type", "door_2", u"Door_2",
         [&] {
             E::fields(anim_of(u"Door_2")).set<int32>(u"m_Type", 1);
             return std::function<void()>();
         },
         nullptr, " node=-1", "door-motion asset request unavailable id=", false},
        {"a knob side no clip has", "door_3", u"Door_3", [] { return std::function<void()>(); },
         [](VekMP::MechanismRecord& r) { r.last_state.direction = 3; }, " node=-1", "door-motion asset request unavailable id=", false},
        {"the clip of another motion", "door_4", u"Door_4",
         [&] {
             Policy.door_animation_resolver = [](std::int32_t) { return clip_of_code(13); };
             return std::function<void()>([&] { Policy.door_animation_resolver = clip_of_code; });
         },
         nullptr, " reason=asset-class/path-mismatch:", "door-motion clip binding unavailable; immediate snapshot id=", false},
        {"a montage the animation does not play", "door_5", u"Door_5",
         [&] {
             UFunction* play = function_of(anim_of(u"Door_5"), u"PlaySlotAnimationAsDynamicMontage");
             play->SetFailureMode(EFunctionFailure::Throw);
             return std::function<void()>([play] { play->SetFailureMode(EFunctionFailure::None); });
         },
         nullptr, " reason=", "door-motion slot unavailable; immediate snapshot id=", true},
        {"a mesh whose tick cannot be enabled", "door_6", u"Door_6",
         [&] {
             UFunction* enable = function_of(mesh_of(u"Door_6"), u"SetComponentTickEnabled");
             enable->SetFailureMode(EFunctionFailure::Throw);
             return std::function<void()>([enable] { enable->SetFailureMode(EFunctionFailure::None); });
         },
         nullptr, "", "door-motion slot start id=", true},
        {"a record that changed while the clip loaded", "door_8", u"Door_8",
         [&] {
             Policy.door_animation_resolver = [this](std::int32_t code) {
                 Policy.mech.records.at(door_id("door_8")).motion_seen += 100;  // the load ran game code
                 return clip_of_code(code);
             };
             return std::function<void()>([&] { Policy.door_animation_resolver = clip_of_code; });
         },
         nullptr, " reason=loaded-asset-unavailable", "door-motion clip binding unavailable; immediate snapshot id=", false},
        {"a clip played to its end", "door_7", u"Door_7",
         [&] {
             E::fields(mesh_of(u"Door_7")).set_bool(u"bComponentTickEnabled", false);
             return std::function<void()>();
         },
         nullptr, "", "door-motion slot end id=", true},
    };
    for (const Case& c : cases) {
        auto& record = Policy.mech.records.at(door_id(c.door));
        record.snapshot_reset_done = true;  // as after an earlier apply
        Restore restore{c.before()};
        receive(motion_state(c.door, 1, 0, 1, 1));
        if (c.arrived) c.arrived(Policy.mech.records.at(door_id(c.door)));
        ASSERT_TRUE(tick_until([&] { return applied(c.door, 1); })) << c.what << "\n" << read_file(Folder / "world-policy-audit.log");
        const std::string id = sid(c.door);
        EXPECT_EQ(count_prefix(audit(), c.prefix + id + c.line), 1u) << c.what << "\n" << read_file(Folder / "world-policy-audit.log");
        EXPECT_EQ(count_prefix(audit(), "door-motion slot start id=" + id), c.slot ? 1u : 0u) << c.what;
        EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 snapshot reset id=" + id + " target=1"), 1u)
            << c.what << ": the snapshot after the motion resets the graph\n"
            << read_file(Folder / "world-policy-audit.log");
        EXPECT_TRUE(has(std::string(c.door).replace(0, 1, "D"), "step=1 graph=Idle_1")) << c.what;
        if (std::string(c.door) != "door_7") {
            EXPECT_EQ(count_prefix(audit(), "door-motion slot progress id=" + id), 0u) << c.what << ": no slot runs";
        }
    }
    EXPECT_EQ(count_prefix(audit(), "door-motion slot stalled; immediate snapshot id=" + sid("door_7")), 0u) << "a clip that advances never stalls";
    // The slot that played switched the door mesh's tick on.
    EXPECT_TRUE(E::fields(mesh_of(u"Door_7")).get_bool(u"bComponentTickEnabled"));
    EXPECT_EQ(count_prefix(audit(), "door-motion slot progress id=" + sid("door_7")), 3u) << "the first three samples only";
}

// A clip is not played on an animation whose knob side cannot be read: the door snaps, and the
// graph reset of an earlier state still counts.
TEST_F(MechanismApplyPaths, AClipIsNotPlayedOnAnAnimationWithoutAKnobSide) {
    start_level({{"Door_1", R"(, "x": 300)"}});
    UClass* knobless = E::ClassBuilder(u"/Script/Test.KnoblessDoorAnim", VekSim::find_class(u"/Script/Engine.AnimInstance"))
                           .add(E::Prop::Int(u"m_Type"))
                           .add(E::Prop::Int(u"m_State"))
                           .add(E::Prop::Int(u"m_ForceState"))
                           .finish();
    AActor* actor = find_actor(u"Door_1");
    UObject* anim = NewObject(mesh_of(u"Door_1"), knobless);
    VekMP::MechanismRecord& r = Policy.mech.records.at(door_id("door_1"));
    r.stage = 15;
    r.target_step = 1;
    r.last_state.direction = 1;
    r.motion_start_ms = Now;
    r.snapshot_reset_done = true;
    r.clip_ref = Policy.make_world_object_ref(clip_of_code(6), Policy.current_world);
    const VekMP::MultiplayerWorldPolicy::DoorObjects o{actor, nullptr, nullptr, mesh_of(u"Door_1"), anim, nullptr, nullptr,
                                                       World->pawn(), 0, 2, false};
    Policy.run_motion_stage(door_id("door_1"), r, o, Now);
    EXPECT_EQ(r.stage, 1);
    EXPECT_TRUE(r.snapshot_reset_done);
    EXPECT_EQ(count_prefix(audit(), "door-motion"), 0u) << read_file(Folder / "world-policy-audit.log");
}

// Arming after an apply: an opened door is armed for closing, a closed one gets a fresh animation
// 200 ms before it is armed closed, a door that is not an ordinary one is left as it is, a held
// door keeps its forced step, a reset that fails abandons the apply, and a failed closed arming is
// not marked applied.
TEST_F(MechanismApplyPaths, ArmingAfterAnApply) {
    start_level({{"Door_1", R"(, "x": 300)"}, {"Door_2", R"(, "x": 600, "step": 1)"}, {"Door_3", R"(, "x": 900)"},
                 {"Door_4", R"(, "x": 1200, "step": 1)"}, {"Door_5", R"(, "x": 1500)"}});
    UObject* item_1 = E::fields(E::fields(find_actor(u"Door_1")).get<UObject*>(u"m_InteractiveComponent")).get<UObject*>(u"m_InteractItem");
    UObject* item_3 = E::fields(E::fields(find_actor(u"Door_3")).get<UObject*>(u"m_InteractiveComponent")).get<UObject*>(u"m_InteractItem");
    ASSERT_EQ(Mech::read_default_interaction(item_1), 0);
    ASSERT_EQ(Mech::read_default_interaction(item_3), 0);

    // Opened: armed for closing.
    receive(other_players_state("door_1", 1, 1));
    ASSERT_TRUE(tick_until([&] { return applied("door_1", 1); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(Mech::read_default_interaction(item_1), 1);

    // Closed: the animation is reset with the interactive component and armed closed 200 ms later.
    auto& closed = Policy.mech.records.at(door_id("door_2"));
    receive(other_players_state("door_2", 1, 0));
    ASSERT_TRUE(tick_until([&] { return closed.stage == 4; }));
    UObject* verified = anim_of(u"Door_2");
    ASSERT_TRUE(tick_until([&] { return closed.stage == 7; }));
    const double reset_at = Now;
    ASSERT_TRUE(tick_until([&] { return closed.stage != 7; }));
    EXPECT_GE(Now - reset_at, 200);
    ASSERT_TRUE(tick_until([&] { return applied("door_2", 1); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_NE(anim_of(u"Door_2"), verified) << "a fresh animation for the closed door";
    EXPECT_EQ(E::fields(anim_of(u"Door_2")).get<int32>(u"m_CurrentState"), -100);

    // Kept from interaction by the game (not an ordinary door): applied, but not armed.
    E::fields(E::fields(find_actor(u"Door_3")).get<UObject*>(u"m_InteractiveComponent")).set_bool(u"m_ForceDisableInteraction", true);
    receive(other_players_state("door_3", 1, 1));
    ASSERT_TRUE(tick_until([&] { return applied("door_3", 1); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(Mech::read_default_interaction(item_3), 0) << "a door kept from interaction is not made closable";

    // Held open by another player (busy): the step stays forced after the apply.
    MechanismState held = other_players_state("door_5", 1, 1);
    held.busy = 1;
    held.owner_player = 2;
    receive(held);
    ASSERT_TRUE(tick_until([&] { return applied("door_5", 1); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(E::fields(anim_of(u"Door_5")).get<int32>(u"m_ForceState"), 1);
    EXPECT_TRUE(Policy.mech.records.at(door_id("door_5")).force_written);

    // A reset that fails before the closed arming: the apply is abandoned, not marked applied.
    auto& failing = Policy.mech.records.at(door_id("door_4"));
    receive(other_players_state("door_4", 1, 0));
    ASSERT_TRUE(tick_until([&] { return failing.stage == 4; }));
    UFunction* reset = mesh_of(u"Door_4")->GetFunctionByNameInChain(u"SetAnimationMode");
    ASSERT_NE(reset, nullptr);
    reset->SetFailureMode(EFunctionFailure::Throw);
    Restore put_back{[reset] { reset->SetFailureMode(EFunctionFailure::None); }};
    ASSERT_TRUE(tick_until([&] { return failing.stage != 4; }));
    EXPECT_EQ(failing.stage, 0);
    ticks(100);
    EXPECT_FALSE(applied("door_4", 1)) << read_file(Folder / "world-policy-audit.log");

    // A closed arming that fails leaves the state to be applied again.
    VekMP::MechanismRecord& r = Policy.mech.records.at(door_id("door_1"));
    r.stage = 7;
    r.applied_revision = 0;
    r.next_action_ms = Now;
    const VekMP::MultiplayerWorldPolicy::DoorObjects o{find_actor(u"Door_1"), nullptr, nullptr, mesh_of(u"Door_1"), anim_of(u"Door_1"),
                                                       nullptr, nullptr, World->pawn(), 1, 2, false};
    Policy.run_apply_stages(door_id("door_1"), *Policy.catalog_row(door_id("door_1")), r, o, Now);
    EXPECT_EQ(r.stage, 0);
    EXPECT_EQ(r.applied_revision, 0u);
}

// A collision call that fails holds the apply: the player's and the navigation collision abandon it
// (it starts again at the next visit), the collision ignore is tried again at the same stage every
// 10 s with a line; none is marked applied until the call works.
TEST_F(MechanismApplyPaths, AFailedCollisionCallHoldsTheApply) {
    start_level({{"Door_1", R"(, "x": 300)"}, {"Door_2", R"(, "x": 600)"}, {"Door_3", R"(, "x": 900)"}});
    struct Case {
        const char* door;
        const char16_t* actor;
        std::function<UObject*()> owner;  // the object whose class has the function
        const char16_t* function;
        const char* line;  // a line the failure writes, or none
        int ticks;         // how long it fails
        std::size_t lines;
    };
    const Case cases[] = {
        {"door_1", u"Door_1", [&] { return E::fields(find_actor(u"Door_1")).get<UObject*>(u"DoorInteractive"); }, u"SetPLayerCollision", nullptr, 750, 0},
        {"door_2", u"Door_2", [&] { return anim_of(u"Door_2"); }, u"SetNavMeshCollision", nullptr, 750, 0},
        {"door_3", u"Door_3", [&] { return E::fields(E::fields(find_actor(u"Door_3")).get<UObject*>(u"DoorInteractive")).get<UObject*>(u"m_CollisionComp"); },
         u"IgnoreActorWhenMoving", "mechanism-sync107 collision ignore ABI unavailable id=", 1250, 3},
    };
    for (const Case& c : cases) {
        UFunction* f = c.owner()->GetFunctionByNameInChain(c.function);
        ASSERT_NE(f, nullptr) << c.door;
        f->SetFailureMode(EFunctionFailure::Throw);
        Restore put_back{[f] { f->SetFailureMode(EFunctionFailure::None); }};
        receive(other_players_state(c.door, 1, 1));
        ticks(c.ticks);
        EXPECT_FALSE(applied(c.door, 1)) << c.door << "\n" << read_file(Folder / "world-policy-audit.log");
        if (c.line != nullptr) EXPECT_EQ(count_prefix(audit(), c.line + sid(c.door)), c.lines) << "at the failure and every 10 s";
        f->SetFailureMode(EFunctionFailure::None);
        EXPECT_TRUE(tick_until([&] { return applied(c.door, 1); })) << c.door << "\n" << read_file(Folder / "world-policy-audit.log");
    }
}

// An idle door keeps its step as the baseline; the snapshot puts a knob side on a door animation
// that has none, makes the door's collision and the pawn stop ignoring each other, ends a close
// bridge and looks the door's graph up once per animation; a new revision of the step the door
// already shows is taken as applied without a new snapshot.
TEST_F(MechanismApplyPaths, TheSnapshotAndARevisionAlreadyShown) {
    start_level({{"Door_1", R"(, "x": 300)"}});
    auto& record = Policy.mech.records.at(door_id("door_1"));
    EXPECT_TRUE(tick_until([&] { return record.baseline_step == 0; }, 50)) << "an idle door's baseline is its step";
    {
        auto anim = E::fields(anim_of(u"Door_1"));
        anim.set_bool(u"SimStuck", true);  // the graph stays where it is
        anim.set<int32>(u"m_State", 1);
        EXPECT_TRUE(tick_until([&] { return record.baseline_step == 1; }, 10)) << "and follows it";
        anim.set<int32>(u"m_State", 0);
        anim.set_bool(u"SimStuck", false);
        ticks(5);
    }
    E::fields(anim_of(u"Door_1")).set<uint8>(u"m_Direction", 0);
    UFunction* ignore = VekSim::find_class(u"/Script/Engine.PrimitiveComponent")->FindFunctionByNameInChain(FName(u"IgnoreActorWhenMoving", FNAME_Find));
    ASSERT_NE(ignore, nullptr);
    const auto ignore_calls = ignore->GetCallCount();
    receive(other_players_state("door_1", 1, 1));
    ASSERT_TRUE(tick_until([&] { return record.stage != 0; }, 50));
    record.close_bridge_active = true;  // a native close bridged into this state
    ASSERT_TRUE(tick_until([&] { return applied("door_1", 1); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_FALSE(record.close_bridge_active);
    EXPECT_EQ(E::fields(anim_of(u"Door_1")).get<uint8>(u"m_Direction"), 1);
    EXPECT_EQ(ignore->GetCallCount(), ignore_calls + 2) << "the door's collision and the pawn stop ignoring each other";
    const std::size_t lookups = count_prefix(audit(), "mechanism-sync107 graph id=" + sid("door_1") + " getterIndex=1 class=");
    EXPECT_GE(lookups, 1u);
    EXPECT_LE(lookups, 2u) << "the first animation and the one the graph reset made";

    const std::size_t resets = count_prefix(audit(), "mechanism-sync107 snapshot reset id=" + sid("door_1"));
    receive(other_players_state("door_1", 2, 1));
    ticks(100);
    EXPECT_EQ(Policy.mech.records.at(door_id("door_1")).applied_revision, 2u);
    EXPECT_FALSE(applied("door_1", 2)) << "no apply ran";
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 snapshot reset id=" + sid("door_1")), resets);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync107 graph id=" + sid("door_1")), lookups);
}

// The main gate is armed only once its winch's saved state shows the gate's step: a refused write
// is logged and tried again a second later; while the winch is gone the gate waits.
TEST_F(Mechanisms, TheMainGateWaitsForItsWinchsSavedState) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "winch", "name": "Winch_Gate", "x": 0, "y": -600, "z": 0, "drives": "Main_Gate"},
      {"kind": "door", "name": "Main_Gate", "class": "MainDoor_Entrance_OldCamp", "x": 60, "y": -600, "z": 0}]})");
    write_catalog(catalog_line(door_path("winch_gate"), "/game/interactiveobjects/interactive_winch.interactive_winch_c\t0\t-600\t0\t0\n") +
                  catalog_line(door_path("main_gate"),
                               "/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c\t60\t-600\t0\t1\n"));
    open_session();
    UObject* subsystem = Policy.find_interactive_subsystem();
    ASSERT_NE(subsystem, nullptr);
    UFunction* set_data = subsystem->GetFunctionByNameInChain(u"SetDataInt");
    ASSERT_NE(set_data, nullptr);
    set_data->SetFailureMode(EFunctionFailure::Throw);
    Restore put_back{[set_data] { set_data->SetFailureMode(EFunctionFailure::None); }};
    AActor* winch = find_actor(u"Winch_Gate");
    ASSERT_NE(VekSim::saved_trigger_state(winch), std::optional<int32>(1));

    MechanismState s = other_players_state("main_gate", 1, 1);
    s.linked_id = door_id("winch_gate");
    receive(s);
    const std::string refused = "mechanism-sync linked winch write ABI mismatch";
    const std::string gate_applied = "mechanism-sync applied id=" + std::to_string(door_id("main_gate"));
    ASSERT_TRUE(tick_until([&] { return audit_has(refused); })) << read_file(Folder / "world-policy-audit.log");
    ticks(48);  // 960 ms
    EXPECT_EQ(count_prefix(audit(), refused), 1u) << "tried again only a second later";
    ticks(4);
    EXPECT_EQ(count_prefix(audit(), refused), 2u);
    EXPECT_EQ(count_prefix(audit(), gate_applied), 0u) << "not armed before its winch agrees";

    set_data->SetFailureMode(EFunctionFailure::None);
    ASSERT_TRUE(tick_until([&] { return count_prefix(audit(), gate_applied) > 0; }, 200)) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(VekSim::saved_trigger_state(winch), std::optional<int32>(1));

    // The winch gone: the gate's next state waits for it.
    World->destroy_actor(winch);
    MechanismState closed = other_players_state("main_gate", 2, 0);
    closed.linked_id = door_id("winch_gate");
    receive(closed);
    ticks(300);
    EXPECT_EQ(count_prefix(audit(), gate_applied + " revision=2"), 0u) << read_file(Folder / "world-policy-audit.log");
}

}  // namespace
}  // namespace VekTest
