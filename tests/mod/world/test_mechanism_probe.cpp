// The server's apply probe: one phase per tick through the door's collision calls and animation
// state, the waits, a close that resets and re-arms the door, the main gate's steps, every reason a
// probe ends with, and the watch of the game's saved data.
#include <functional>

#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

// The name as the audit prints it: the class, a space, then the object path. The selected lines
// are compared whole, so this has to match character for character.
constexpr const char* kDoorAName = "IO_XT_Door_C /Game/Maps/SimMap.SimMap:PersistentLevel.Door_A";

class ApplyProbe : public Mechanisms {
protected:
    // Moves the pawn's root to the origin after the level starts, so the absolute x of an actor is
    // its distance from the player: a door at x 100 is 100 away.
    void start_probe_level(const std::string& actors) {
        start_doors(actors);
        E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    }
    // Looks the actor up and reads the field again on each call, so the result follows a link that
    // a test has changed since. Keep the pointer itself where the original object is needed later.
    UObject* part(const char16_t* actor, const char16_t* field) { return E::fields(find_actor(actor)).get<UObject*>(field); }
    UObject* interactive(const char16_t* actor = u"Door_A") { return part(actor, u"m_InteractiveComponent"); }
    // Goes through the interaction's own link, so after m_InteractItem is swapped this returns the
    // swapped item, not the door's first one.
    UObject* item(const char16_t* actor = u"Door_A") { return E::fields(interactive(actor)).get<UObject*>(u"m_InteractItem"); }
    UObject* component(const char16_t* actor = u"Door_A") { return part(actor, u"DoorInteractive"); }
    UObject* extra(const char16_t* actor = u"Door_A") { return E::fields(component(actor)).get<UObject*>(u"m_DoorExtraData"); }
    UObject* mesh(const char16_t* actor = u"Door_A") { return part(actor, u"m_SkeletalMeshComponent"); }
    UFunction* function_of(UObject* object, const char16_t* name) { return object->GetFunctionByNameInChain(name); }
    // Counts audit lines equal to the whole text. The audit keeps growing during a test, so
    // callers take the count before a request and expect one more after it; a plain search could
    // be met by the line of an earlier request.
    std::size_t count_of(const std::string& line) {
        const auto lines = audit();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The request is taken up by the tick that follows it, so phase 1 has already run when this
    // returns: a probe that passed its checks stands at phase 2, a refused one is back at 0.
    void request(bool open) {
        VekMP::request_mechanism_apply_probe(Policy, open);
        tick();
    }
};

// A close runs phase 1 with the selection, then one phase a tick, waits 3500 ms for the pose, 200 ms
// after the mesh reset, and re-arms the door as a closed door.
TEST_F(ApplyProbe, ACloseRunsOnePhaseATickWaitsAndReArmsTheDoor) {
    // The door starts at step 1, the target of an open request, so closing it to step 0 is a real
    // change.
    start_probe_level(R"({"kind": "door", "name": "Door_A", "x": 100, "step": 1})");
    AActor* actor = find_actor(u"Door_A");
    // Both collision flags are off before the request, the second checked by the assert below. The
    // phase that turns each of them on can then be told from the tick in which it becomes true.
    E::fields(anim_of(u"Door_A")).set_bool(u"NavCollision", false);
    ASSERT_FALSE(E::fields(actor).get_bool(u"bActorEnableCollision"));
    request(false);
    EXPECT_TRUE(audit_has(std::string("mechanism-apply-probe selected target=0: ") + kDoorAName)) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(audit_has("mechanism-apply-probe before native saved steps:"));
    // The phase number names the phase that runs next: 2 here means that phase 1 is done and
    // nothing of phase 2 has happened yet.
    EXPECT_EQ(Policy.probe.phase, 2);
    EXPECT_TRUE(E::fields(actor).get_bool(u"bActorEnableCollision")) << "a close enables the player collision";
    EXPECT_FALSE(E::fields(anim_of(u"Door_A")).get_bool(u"NavCollision")) << "one phase a tick";
    tick();
    EXPECT_EQ(Policy.probe.phase, 3);
    EXPECT_TRUE(E::fields(anim_of(u"Door_A")).get_bool(u"NavCollision"));
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<int32>(u"m_ForceState"), -1) << "the step is written in its own phase";
    tick();
    EXPECT_EQ(Policy.probe.phase, 4);
    EXPECT_EQ(audit().back(), "mechanism-apply-probe pose requested; not a runtime PASS");
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<int32>(u"m_State"), 0);
    // Taken in the tick that asked for the pose. A tick is 20 ms, so the wait of 3500 ms is 175
    // ticks; the upper bound of 3520 fails on a single tick more. The 400 ticks allowed are 8000
    // ms, enough for the wait without letting a stuck probe hang the test.
    const double asked = Now;
    ASSERT_TRUE(tick_until([&] { return Policy.probe.phase != 4; }, 400));
    EXPECT_GE(Now - asked, 3500);
    EXPECT_LT(Now - asked, 3520);
    // The tick that ends the wait moves the probe straight from 4 to 7, because the loop above
    // stops at the first phase other than 4.
    EXPECT_EQ(Policy.probe.phase, 7);
    EXPECT_TRUE(audit_has("mechanism-apply-probe after native saved steps:"));
    const auto lines = audit();
    // Exactly one observed line: the anim is described once, not on each tick of the wait.
    ASSERT_EQ(count_prefix(lines, "mechanism-apply-probe observed anim={\"object\":"), 1u);
    // The second wait is measured from the tick that left phase 4. 200 ms are 10 ticks, and an
    // eleventh would reach 220 and fail. Phase 0 means that no probe is running.
    const double reset = Now;
    ASSERT_TRUE(tick_until([&] { return Policy.probe.phase == 0; }, 100));
    EXPECT_GE(Now - reset, 200);
    EXPECT_LT(Now - reset, 220);
    EXPECT_EQ(audit().back(), "mechanism-apply-probe closed door rearmed; visual/collision verification REQUIRED");
    // The reset made a new anim instance, which the re-arming wrote.
    const auto a = E::fields(anim_of(u"Door_A"));
    EXPECT_EQ(a.get<int32>(u"m_CurrentState"), -100);
    EXPECT_EQ(a.get<int32>(u"m_ForceState"), -1);
    EXPECT_TRUE(E::fields(interactive()).get_bool(u"m_CanBeUsed"));
}

// Opening the main gate writes step 4 and needs a gate of five steps with the gate's anim class.
TEST_F(ApplyProbe, TheMainGateOpensToStepFourWithFiveSteps) {
    start_probe_level(R"({"kind": "door", "name": "Gate", "class": "MainDoor_Entrance_OldCamp", "x": 300})");
    // Builds a class with the gate's anim path on top of the parent of the fixture's anim class.
    // It adds no properties, so fields such as m_ForceState come from that parent, while the class
    // is not the one the doors use.
    UClass* gate_anim = E::ClassBuilder(
                                   u"/Game/AnimLibrary/Humanoid/Man/Actions/Levers/MainDoorMachine/MainDoor_Entrance_OldCamp/"
                                   u"MainDoor_Entrance_OldCamp_AnimBP.MainDoor_Entrance_OldCamp_AnimBP_C",
                                   static_cast<UClass*>(anim_of(u"Gate")->GetClassPrivate()->GetSuperStruct()))
                                   .finish();
    UObject* anim = NewObject(mesh(u"Gate"), gate_anim);
    // Starts at -1, so the 4 found at the end can only come from a write after this point.
    E::fields(anim).set<int32>(u"m_ForceState", -1);
    // The probe has to find the new instance on the mesh; creating it with the mesh as outer does
    // not link it there.
    E::fields(mesh(u"Gate")).set<UObject*>(u"AnimScriptInstance", anim);
    // Two steps suit a door but not the gate. The selected line is still expected with target=4,
    // so the target does not follow m_NumSteps and is logged before the configuration is refused.
    // Counted from 0, step 4 is the last of five.
    E::fields(extra(u"Gate")).set<int32>(u"m_NumSteps", 2);
    request(true);
    EXPECT_TRUE(audit_has("mechanism-apply-probe selected target=4: MainDoor_Entrance_OldCamp_C /Game/Maps/SimMap.SimMap:PersistentLevel.Gate"))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(audit().back(), "mechanism-apply-probe aborted: unsupported configuration") << "a gate of two steps";
    E::fields(extra(u"Gate")).set<int32>(u"m_NumSteps", 5);
    // The gate has no door snapshot: its item's own event and object names are checked.
    for (const char16_t* field : {u"m_ActiveUntilEvent", u"m_DisabledUntilEvent", u"m_RequiredUniqueObject"}) {
        // One field is set at a time and put back to None at the end of the pass, so each refusal
        // has a single cause.
        E::fields(item(u"Gate")).set<FName>(field, FName(u"Ev"));
        // Clears the cooldown between probes, so the next request is judged by its configuration
        // and not held back by the previous one.
        Policy.probe.cooldown_until_ms = 0;
        const std::size_t before = count_of("mechanism-apply-probe aborted: unsupported configuration");
        request(true);
        EXPECT_EQ(count_of("mechanism-apply-probe aborted: unsupported configuration"), before + 1) << VekMP::Policy::to_utf8(field);
        E::fields(item(u"Gate")).set<FName>(field, FName(u"None"));
    }
    // The event and object names are None again and the gate has five steps, so m_OpenMultiple is
    // the one thing left to refuse it.
    E::fields(extra(u"Gate")).set_bool(u"m_OpenMultiple", false);
    Policy.probe.cooldown_until_ms = 0;
    request(true);
    EXPECT_EQ(audit().back(), "mechanism-apply-probe aborted: unsupported configuration") << "a gate that opens once";
    E::fields(extra(u"Gate")).set_bool(u"m_OpenMultiple", true);
    Policy.probe.cooldown_until_ms = 0;
    request(true);
    ASSERT_TRUE(tick_until([&] { return Policy.probe.phase == 0; }, 400));
    EXPECT_TRUE(audit_has("mechanism-apply-probe completed; visual/collision verification REQUIRED")) << read_file(Folder / "world-policy-audit.log");
    // The requested step is still in m_ForceState once the probe has completed; the gate is not
    // set back to -1 as the re-armed door is.
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_ForceState"), 4);
    // Closing the gate writes 0 and ends there: only a door is reset and re-armed.
    Policy.probe.cooldown_until_ms = 0;
    request(false);
    EXPECT_TRUE(audit_has("mechanism-apply-probe selected target=0: MainDoor_Entrance_OldCamp_C /Game/Maps/SimMap.SimMap:PersistentLevel.Gate"));
    ASSERT_TRUE(tick_until([&] { return Policy.probe.phase == 0; }, 400));
    EXPECT_EQ(audit().back(), "mechanism-apply-probe completed; visual/collision verification REQUIRED");
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_State"), 0);
}

// Every reason a probe ends with, each from its own change to a door that is otherwise fit. `after`
// ticks pass between the request and the change (0: changed before the request).
TEST_F(ApplyProbe, EachFailedCheckEndsTheProbeWithItsReason) {
    // Door_B stands at 5000, too far to be selected. It is there to lend its actor, interaction
    // and item to the mismatch cases.
    start_probe_level(R"({"kind": "door", "name": "Door_A", "x": 100}, {"kind": "door", "name": "Door_B", "x": 5000})");
    // These helpers return a closure that changes the field when it is called, not now. Object,
    // field and value are captured by copy, so a closure keeps pointing at the object it was built
    // with.
    const auto set_int = [](UObject* o, const char16_t* f, int32 v) { return [=] { E::fields(o).set<int32>(f, v); }; };
    const auto set_bool = [](UObject* o, const char16_t* f, bool v) { return [=] { E::fields(o).set_bool(f, v); }; };
    const auto set_name = [](UObject* o, const char16_t* f, const char16_t* v) { return [=] { E::fields(o).set<FName>(f, FName(v)); }; };
    const auto set_object = [](UObject* o, const char16_t* f, UObject* v) { return [=] { E::fields(o).set<UObject*>(f, v); }; };
    // Grows the array by one and writes element 0, so it expects an empty array; with names
    // already in it, the first would be overwritten and the new element left unset.
    const auto add_name = [](UObject* o, const char16_t* f) {
        return [=] {
            auto& names = E::fields(o).ref<FScriptArray>(f);
            names.Add(1, sizeof(FName));
            static_cast<FName*>(names.GetData())[0] = FName(u"Key_A");
        };
    };
    // Sets just the count to zero, which leaves the array empty for the next add_name.
    const auto clear_names = [](UObject* o, const char16_t* f) { return [=] { E::fields(o).ref<FScriptArray>(f).ArrayNum = 0; }; };
    UObject* anim = anim_of(u"Door_A");
    // Has the same class as the door's anim, so it passes a class check and differs by identity
    // alone: swapping it in during a probe gives "component replaced".
    UObject* other_anim = NewObject(mesh(), anim->GetClassPrivate());
    E::fields(other_anim).set<int32>(u"m_ForceState", -1);
    // An instance of the parent class, which has the fields but not the expected class: it gives
    // "binding/class mismatch" at the start.
    UObject* base_anim = NewObject(mesh(), static_cast<UClass*>(anim->GetClassPrivate()->GetSuperStruct()));
    UFunction* player = function_of(component(), u"SetPLayerCollision");
    UFunction* navigation = function_of(anim, u"SetNavMeshCollision");
    UFunction* reset = function_of(mesh(), u"SetAnimationMode");
    const auto fail = [](UFunction* f, EFunctionFailure mode) { return [=] { f->SetFailureMode(mode); }; };
    // Kept so that the undo can restore the real parameter size after the case that sets it to 40.
    const std::uint16_t player_parms = player->GetParmsSize();
    const std::string aborted = "mechanism-apply-probe aborted: ";
    struct Case {
        const char* what;
        int after;
        bool open;
        std::function<void()> change, undo;
        std::string line;
    };
    // The arguments are evaluated while the table is built and the door is still intact. This
    // matters for the undo closures: the one for "item of another door" holds Door_A's own item,
    // whereas calling item() after the swap would return Door_B's.
    const Case cases[] = {
        {"in use", 0, true,
         [&] {
             E::fields(interactive()).set<float>(u"SimUseLeft", 100);
             E::fields(interactive()).set_bool(u"m_IsBeingUsed", true);
         },
         set_bool(interactive(), u"m_IsBeingUsed", false),
         aborted + "busy or forced disabled"},
        {"used once", 0, true, set_int(interactive(), u"m_NumUses", 1), set_int(interactive(), u"m_NumUses", 0), aborted + "busy or forced disabled"},
        {"no ui", 0, true, set_bool(interactive(), u"m_ForceDisableUI", true), set_bool(interactive(), u"m_ForceDisableUI", false),
         aborted + "busy or forced disabled"},
        {"no interaction", 0, true, set_bool(interactive(), u"m_ForceDisableInteraction", true),
         set_bool(interactive(), u"m_ForceDisableInteraction", false), aborted + "busy or forced disabled"},
        {"lock name", 0, true, set_name(item(), u"m_Lock", u"Lock_A"), set_name(item(), u"m_Lock", u"None"),
         aborted + "key/lock-defined object excluded from forced test"},
        {"keys", 0, true, add_name(item(), u"m_Keys"), clear_names(item(), u"m_Keys"), aborted + "key/lock-defined object excluded from forced test"},
        {"puzzle keys", 0, true, add_name(item(), u"m_PuzzleKeys"), clear_names(item(), u"m_PuzzleKeys"),
         aborted + "key/lock-defined object excluded from forced test"},
        {"active until", 0, true, set_name(item(), u"m_ActiveUntilEvent", u"Ev"), set_name(item(), u"m_ActiveUntilEvent", u"None"),
         aborted + "unsupported configuration"},
        {"disabled until", 0, true, set_name(item(), u"m_DisabledUntilEvent", u"Ev"), set_name(item(), u"m_DisabledUntilEvent", u"None"),
         aborted + "unsupported configuration"},
        {"unique object", 0, true, set_name(item(), u"m_RequiredUniqueObject", u"Ev"), set_name(item(), u"m_RequiredUniqueObject", u"None"),
         aborted + "unsupported configuration"},
        {"three steps", 0, true, set_int(extra(), u"m_NumSteps", 3), set_int(extra(), u"m_NumSteps", 2), aborted + "unsupported configuration"},
        {"opens once", 0, true, set_bool(extra(), u"m_OpenMultiple", false), set_bool(extra(), u"m_OpenMultiple", true),
         aborted + "unsupported configuration"},
        {"connected trigger", 0, true, set_name(extra(), u"m_ConnectedTrigger", u"T"), set_name(extra(), u"m_ConnectedTrigger", u"None"),
         aborted + "unsupported configuration"},
        {"door of another actor", 0, true, set_object(component(), u"m_InteractiveActor", find_actor(u"Door_B")),
         set_object(component(), u"m_InteractiveActor", find_actor(u"Door_A")), aborted + "binding/class mismatch"},
        {"door of another interaction", 0, true, set_object(component(), u"m_InteractiveComponent", interactive(u"Door_B")),
         set_object(component(), u"m_InteractiveComponent", interactive()), aborted + "binding/class mismatch"},
        {"item of another door", 0, true, set_object(interactive(), u"m_InteractItem", item(u"Door_B")),
         set_object(interactive(), u"m_InteractItem", item()), aborted + "binding/class mismatch"},
        {"anim of another class", 0, true, set_object(mesh(), u"AnimScriptInstance", base_anim), set_object(mesh(), u"AnimScriptInstance", anim),
         aborted + "binding/class mismatch"},
        {"player collision of another layout", 0, true, [=] { player->SetParmsSize(40); }, [=] { player->SetParmsSize(player_parms); },
         aborted + "reflection ABI mismatch"},
        {"anim replaced", 1, true, set_object(mesh(), u"AnimScriptInstance", other_anim), set_object(mesh(), u"AnimScriptInstance", anim),
         aborted + "component replaced"},
        {"mesh slot reused", 1, true, [this] { Policy.probe.mesh.serial += 1; }, [] {}, aborted + "component replaced"},
        {"door unloaded", 1, true, [this] { Policy.probe.target.serial += 1; }, [] {}, aborted + "actor unloaded/replaced"},
        {"pose kept by the game", 0, true, set_bool(component(), u"SimKeepsStep", true), set_bool(component(), u"SimKeepsStep", false),
         aborted + "native state did not retain requested step"},
        {"player collision call fails", 0, true, fail(player, EFunctionFailure::Throw), fail(player, EFunctionFailure::None),
         "mechanism-apply-probe player collision call failed"},
        {"nav collision call fails", 0, true, fail(navigation, EFunctionFailure::Throw), fail(navigation, EFunctionFailure::None),
         "mechanism-apply-probe nav collision call failed"},
        {"mesh reset fails", 0, false, fail(reset, EFunctionFailure::Throw), fail(reset, EFunctionFailure::None),
         "mechanism-apply-probe closed mesh reset failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the first anim back whatever instance an earlier case left on the mesh, because the
        // closures in the table hold pointers to that one.
        E::fields(mesh()).set<UObject*>(u"AnimScriptInstance", anim);
        Policy.probe.cooldown_until_ms = 0;
        const std::size_t before = count_of(c.line);
        if (c.after == 0) c.change();
        request(c.open);
        // The request has already run one tick, so counting starts at 1: with after = 1 this loop
        // does nothing and the change falls between phase 1 and phase 2.
        for (int i = 1; i < c.after; ++i) tick();
        if (c.after > 0) {
            // The probe must still be running here. Had it ended already, the change would come
            // too late and a missing line would say nothing about the check.
            ASSERT_NE(Policy.probe.phase, 0) << read_file(Folder / "world-policy-audit.log");
            c.change();
        }
        // The result is not tested here, since the phase is checked below. The undo comes first,
        // so the door is restored for the next case even when this one fails.
        tick_until([&] { return Policy.probe.phase == 0; }, 400);
        c.undo();
        EXPECT_EQ(count_of(c.line), before + 1) << read_file(Folder / "world-policy-audit.log");
        EXPECT_EQ(Policy.probe.phase, 0);
        ticks(2);
    }
}

// The nearest supported actor closer than 1200 is taken; of two as near, the earlier one.
TEST_F(ApplyProbe, TheNearestDoorCloserThanTwelveMetresIsTakenAndTheEarlierOfTwoAsNear) {
    start_probe_level(R"({"kind": "door", "name": "Door_A", "x": 5000}, {"kind": "door", "name": "Door_B", "x": 5000})");
    // Moves a door by its root component. With the pawn at the origin, x and -x are equally far.
    const auto place = [&](const char16_t* name, double x) {
        E::fields(E::fields(find_actor(name)).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {x, 0, 0});
    };
    struct Case {
        double a, b;
        std::string line;
    };
    const std::string none = "mechanism-apply-probe no supported door/main gate within 12m";
    const std::string door_a = std::string("mechanism-apply-probe selected target=1: ") + kDoorAName;
    const std::string door_b = "mechanism-apply-probe selected target=1: IO_XT_Door_C /Game/Maps/SimMap.SimMap:PersistentLevel.Door_B";
    // The limit is exclusive: 1200 finds nothing, 1199.9 is taken. The negative values show that
    // distance counts and not the sign of x. At 500 and -500 the doors tie and Door_A wins as the
    // earlier one, while 800 against 300 shows that order decides nothing else.
    for (const Case& c : {Case{1200, 5000, none}, Case{1199.9, 5000, door_a}, Case{5000, -1199.9, door_b}, Case{500, -500, door_a},
                          Case{800, 300, door_b}, Case{-300, 800, door_a}}) {
        place(u"Door_A", c.a);
        place(u"Door_B", c.b);
        Policy.probe.cooldown_until_ms = 0;
        const std::size_t before = count_of(c.line);
        request(true);
        EXPECT_EQ(count_of(c.line), before + 1) << c.a << " " << c.b;
        // Drops the probe that was just started, since this test looks at the selection alone;
        // otherwise it would still be running at the next request.
        Policy.probe.phase = 0;
    }
}

// A probe ends 15000 ms after its start: a phase due at exactly 15000 ms still runs.
TEST_F(ApplyProbe, AProbeEndsFifteenSecondsAfterItsStart) {
    start_probe_level(R"({"kind": "door", "name": "Door_A", "x": 100})");
    // The order matters: the audit is searched as a whole, so the pass that expects no timeout
    // line has to come before the one that writes it.
    for (const double late : {15000.0, 15001.0}) {
        Policy.probe.cooldown_until_ms = 0;
        request(true);
        const double started = Now;
        // Two ticks run phases 2 and 3 and leave the probe waiting in phase 4. The 3500 ms wait is
        // long over at the late tick, so that phase is due and the time limit alone decides.
        tick();
        tick();
        ASSERT_EQ(Policy.probe.phase, 4);
        // Jumps the clock in a single tick. The two ticks before it took 40 ms, so for 15000 the
        // step is 14960 ms and lands exactly on the limit; for 15001 it lands 1 ms past it.
        tick(started + late - Now);
        EXPECT_EQ(audit_has("mechanism-apply-probe aborted: timeout"), late > 15000) << late;
        EXPECT_EQ(Policy.probe.phase, 0);
    }
}

// The game state's saved and temporary data, logged once a second when it changed, 64 times at most
// until the session ends.
TEST_F(ApplyProbe, TheSavedDataIsLoggedWhenItChangesAtMostOnceASecondAnd64Times) {
    start_probe_level(R"({"kind": "door", "name": "Door_A", "x": 100})");
    UObject* world = Policy.current_world;
    UObject* old_state = E::fields(world).get<UObject*>(u"GameState");
    // Adds the data arrays to a class derived from the game state's own, so the rest of the state
    // stays as the fixture made it. The temporary arrays stay empty in this test, and the expected
    // texts have no part for them.
    UClass* state_class = E::ClassBuilder(u"/Script/Test.ProbeGameState", old_state->GetClassPrivate())
                                     .add(E::Prop::Array(u"m_GenericDataName", E::Prop::Name(u"")))
                                     .add(E::Prop::Array(u"m_GenericDataFloat", E::Prop::Float(u"")))
                                     .add(E::Prop::Array(u"m_TempGenericDataName", E::Prop::Name(u"")))
                                     .add(E::Prop::Array(u"m_TempGenericDataFloat", E::Prop::Int(u"")))
                                     .finish();
    UObject* state = NewObject(World->level(), state_class, FName(u"ProbeState"));
    // Rooted so that garbage collection keeps the object while the world points to another game
    // state or to none.
    state->GetObjectItem()->SetRootSet();
    E::fields(world).set<UObject*>(u"GameState", state);
    // Names and values get separate counts so that arrays of unequal length can be made. Setting
    // ArrayNum to 0 before Add leaves exactly the requested number of elements.
    const auto fill = [&](int count, int floats, float first) {
        auto f = E::fields(state);
        auto& names = f.ref<FScriptArray>(u"m_GenericDataName");
        auto& values = f.ref<FScriptArray>(u"m_GenericDataFloat");
        names.ArrayNum = values.ArrayNum = 0;
        names.Add(count, sizeof(FName));
        values.Add(floats, 4);
        // The first name holds a tab and two quotes, so the expected text shows them escaped as in
        // JSON.
        for (int i = 0; i < count; ++i) static_cast<FName*>(names.GetData())[i] = FName(i == 0 ? u"Door\t\"A\"" : u"SavedFloat");
        for (int i = 0; i < floats; ++i) static_cast<float*>(values.GetData())[i] = i == 0 ? first : 0.1f;
    };
    struct Case {
        int count, floats;
        float first;
        std::string text;
    };
    // One entry as it is printed, with the comma that follows each entry, the last one included.
    const std::string n = R"({"name":"SavedFloat","value":0.1},)";
    std::string many;
    // Adds 511 entries, which with the first one make 512: for 600 saved values the text still
    // says saved=600 but lists no more than 512.
    for (int i = 1; i < 512; ++i) many += n;
    // Values are printed with six significant digits, so 1234567 becomes 1.23457e+06. Arrays of
    // unequal length give an empty text, as do 4097 entries, while empty arrays give " saved=0
    // []".
    for (const Case& c : {Case{2, 2, 1.5f, R"( saved=2 [{"name":"Door\t\"A\"","value":1.5},)" + n + "]"},
                          Case{1, 1, 1234567.f, R"( saved=1 [{"name":"Door\t\"A\"","value":1.23457e+06},])"},
                          Case{2, 1, 1, ""}, Case{1, 2, 1, ""}, Case{0, 0, 1, " saved=0 []"},
                          Case{600, 600, 2, R"( saved=600 [{"name":"Door\t\"A\"","value":2},)" + many + "]"},
                          Case{4097, 4097, 3, ""}}) {
        fill(c.count, c.floats, c.first);
        EXPECT_EQ(VekMP::Policy::to_utf8(Policy.describe_native_saved_data(world)), c.text) << c.count;
    }
    E::fields(world).set<UObject*>(u"GameState", nullptr);
    EXPECT_EQ(VekMP::Policy::to_utf8(Policy.describe_native_saved_data(world)), "unavailable");
    E::fields(world).set<UObject*>(u"GameState", state_class->GetDefaultObject());
    EXPECT_EQ(VekMP::Policy::to_utf8(Policy.describe_native_saved_data(world)), "unavailable") << "a class default object";
    E::fields(world).set<UObject*>(u"GameState", state);

    // The watch: a line when the summary changed, checked at most once a second, 64 lines at most.
    const auto watched = [&] { return count_prefix(audit(), "mechanism-native-saved-data time="); };
    // A baseline, because ticks earlier in the test may already have logged lines of their own.
    const std::size_t before = watched();
    fill(1, 1, 7);
    ticks(50);  // one second
    EXPECT_EQ(watched(), before + 1);
    const auto lines = audit();
    // Searches from the end, since lines of other kinds may follow the newest saved-data line.
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.rfind("mechanism-native-saved-data", 0) == 0; });
    EXPECT_NE(last->find(R"(: saved=1 [{"name":"Door\t\"A\"","value":7},])"), std::string::npos) << *last;
    ticks(100);
    EXPECT_EQ(watched(), before + 1) << "unchanged";
    // A change is seen at the next check, 1000 ms after the last one.
    fill(1, 1, 8);
    // This is the time of the last check, not of the last logged line: the unchanged checks above
    // moved it on as well. The loop below stops when one more 20 ms tick would reach 1000 ms, so
    // the next check is due in the very next tick.
    const double checked = Policy.probe.saved_data_last_ms;
    while (Now + 20 < checked + 1000) tick();
    EXPECT_EQ(watched(), before + 1) << Now - checked;
    tick();
    EXPECT_EQ(watched(), before + 2) << Now - checked;
    // Each pass writes a new value, 100 to 179, and lets a second go by, so all 80 would be logged
    // if nothing stopped them.
    for (int i = 0; i < 80; ++i) {
        fill(1, 1, static_cast<float>(100 + i));
        ticks(50);
    }
    // The lines logged before this loop count towards the 64 too.
    EXPECT_EQ(watched(), 64u);
    Policy.end_mechanism_session();
    fill(1, 1, 5);
    ticks(50);
    EXPECT_EQ(watched(), 65u) << "a new count after the session ended";
    // Gives the world its own game state back before the fixture is torn down.
    E::fields(world).set<UObject*>(u"GameState", old_state);
}

}  // namespace
}  // namespace VekTest
