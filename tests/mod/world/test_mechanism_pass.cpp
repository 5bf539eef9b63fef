// The per-tick pass over the mechanisms: which doors it visits (priority doors, then the rotation),
// its pacing and time budget, the checks a placed actor must pass before its use is read, and the
// hand-over of a motion to the local player's own use, binding, and a lever's intents.
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "sim/content/door_content.hpp"
#include "sim/content/lever_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::MechanismRecord;

// Doors of a door class ("Pass_<name>") whose catalog places lie on the x axis; the pawn stands at
// the origin.
class MechanismPass : public Mechanisms {
protected:
    void start_spread(const std::vector<std::pair<std::string, double>>& doors) {
        std::string level, rows;
        for (const auto& [name, x] : doors) {
            const auto extra = Extra.find(name);
            level += R"(, {"kind": "door", "name": "Pass_)" + name + R"(", "x": )" + std::to_string(x) +
                     (extra != Extra.end() ? ", " + extra->second : std::string()) + "}";
            const auto cls = Classes.find(name);
            rows += catalog_line(door_path("pass_" + name), (cls != Classes.end() ? cls->second : std::string(kDoorClass)) + "\t" +
                                                                std::to_string(x) + "\t0\t0\t1\n");
        }
        start(R"({"actors": [{"kind": "save", "name": "SaveData"})" + level + "]}");
        // The pass's time budget runs on a clock of the test's own.
        Policy.pass_budget_clock = [this] { return BudgetMs; };
        write_catalog(rows);
        open_session();
        E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    }
    // `count` doors far away from the pawn, named f0, f1, ...
    static std::vector<std::pair<std::string, double>> far_doors(int count) {
        std::vector<std::pair<std::string, double>> doors;
        for (int i = 0; i < count; ++i) doors.push_back({"f" + std::to_string(i), 20000});
        return doors;
    }
    std::uint64_t id(const std::string& name) { return door_id("pass_" + name); }
    MechanismRecord& record(const std::string& name) { return Policy.mech.records.at(id(name)); }
    VekMP::MechanismCatalogEntry& row(const std::string& name) { return Policy.mech.catalog[Policy.mech.catalog_index.at(id(name))]; }
    // Puts these doors at the end of the rotation, in this order.
    void move_last(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::erase(Policy.mech.ids, id(name));
            Policy.mech.ids.push_back(id(name));
        }
    }
    // A record as registered: only its actor.
    void reset(const std::string& name) {
        MechanismRecord& r = record(name);
        const VekMP::WorldObjectRef actor = r.actor;
        r = MechanismRecord{};
        r.actor = actor;
    }
    // One pass, 100 ms after the last; the rotation starts at `cursor`.
    void pass(std::uint64_t cursor) {
        Policy.mech.cursor = cursor;
        pass();
    }
    void pass() {
        Now += 100;
        Policy.tick_mechanisms(Now, World->pawn());
    }
    // A visit reads the native use, which stamps the record with the pass time.
    bool visited(const std::string& name) { return record(name).last_check_ms == Now; }
    bool visited_id(std::uint64_t mechanism) { return Policy.mech.records.at(mechanism).last_check_ms == Now; }

    UObject* component(const char16_t* door, const char16_t* name) { return E::fields(find_actor(door)).get<UObject*>(name); }
    std::size_t lines(const std::string& prefix) { return count_prefix(audit(), prefix); }

    double BudgetMs = 0;
    std::map<std::string, std::string> Extra;    // more level fields of a door, by name
    std::map<std::string, std::string> Classes;  // a catalog class path other than the door class
};

// A door of a door class is a priority door when it is within 600 of the pawn, or within 3000 and
// active; a door at the end of the rotation is visited in the first pass only as a priority door.
TEST_F(MechanismPass, APriorityDoorIsNearOrActiveAndWithin3000) {
    auto doors = far_doors(17);
    doors.push_back({"p", 0});
    start_spread(doors);
    move_last({"p"});
    struct Case {
        const char* what;
        double x;
        std::function<void(MechanismRecord&)> make;
        bool visited;
    };
    const auto idle = [](MechanismRecord&) {};
    const auto applying = [](MechanismRecord& r) { r.stage = 3; };
    for (const Case& c : {Case{"idle at 600", 600, idle, true}, Case{"idle at 601", 601, idle, false},
                          Case{"applying at 3000", 3000, applying, true}, Case{"applying at 3001", 3001, applying, false},
                          Case{"an intent in flight", 1000,
                               [&](MechanismRecord& r) {
                                   r.in_flight_sequence = 9;
                                   r.last_send_ms = Now + 1000;
                               },
                               true},
                          Case{"a claim", 1000, [](MechanismRecord& r) { r.claim_pending = true; }, true},
                          Case{"saved mesh settings", 1000, [](MechanismRecord& r) { r.mesh_tick_override.saved = true; }, true},
                          Case{"a state not shown yet", 1000, [](MechanismRecord& r) { r.last_state.revision = 1; }, true},
                          Case{"a state already shown", 1000,
                               [](MechanismRecord& r) {
                                   r.last_state.revision = 1;
                                   r.applied_revision = 1;
                               },
                               false}}) {
        reset("p");
        row("p").x = c.x;
        c.make(record("p"));
        pass(0);
        EXPECT_EQ(visited("p"), c.visited) << c.what;
    }
}

// At most four priority doors, by score (100 when active, plus the time since the last check
// when that is not negative); ties keep the earlier door.
TEST_F(MechanismPass, TheFourDoorsWithTheHighestScoresAreVisited) {
    auto doors = far_doors(17);
    const std::vector<std::string> near = {"q0", "q1", "q2", "q3", "q4"};
    for (const std::string& name : near) doors.push_back({name, 100});
    start_spread(doors);
    move_last(near);
    struct Case {
        const char* what;
        std::array<double, 5> age;
        int active;
        int left_out;
    };
    for (const Case& c : {Case{"the most recently checked", {10, 50, 40, 30, 20}, -1, 0},
                          Case{"an active door gains 100", {10, 50, 40, 30, 20}, 0, 4},
                          Case{"ties keep the earlier door", {0, 0, 0, 0, 0}, -1, 4},
                          Case{"a check in the future scores as one just made", {-1000, 0, 0, 0, 0}, -1, 4}}) {
        for (int i = 0; i < 5; ++i) {
            reset(near[i]);
            record(near[i]).last_check_ms = Now + 100 - c.age[i];
        }
        if (c.active >= 0) {
            record(near[c.active]).in_flight_sequence = 9;
            record(near[c.active]).last_send_ms = Now + 1000;
        }
        pass(0);
        // A visit binds the door's mesh again.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(record(near[i]).mesh.object != nullptr, i != c.left_out) << c.what << ": " << near[i];
    }
}

// Sixteen rotating visits per pass from the cursor; a priority door met by the rotation is not
// visited twice, and the skip counts as one of the sixteen.
TEST_F(MechanismPass, SixteenRotatingVisitsAndAPriorityDoorMetOnTheWayCountsAsOne) {
    start_spread(far_doors(20));
    const std::vector<std::uint64_t> ids = Policy.mech.ids;
    pass(0);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(visited_id(ids[i]), i < 16) << i;
    EXPECT_EQ(Policy.mech.cursor, 16u);
    pass();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(visited_id(ids[i]), i >= 16 || i < 12) << i;

    Policy.mech.catalog[Policy.mech.catalog_index.at(ids[3])].x = 0;
    pass(0);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(visited_id(ids[i]), i < 16) << i;
    EXPECT_EQ(Policy.mech.cursor, 16u);
}

// One pass per 50 ms, only in a session with a player and with a pawn that is a live instance.
TEST_F(MechanismPass, OnePassPer50MsInASessionWithAPlayerAndALivePawn) {
    start_spread(far_doors(3));
    pass(0);
    EXPECT_EQ(Policy.mech.cursor, 3u);
    Policy.tick_mechanisms(Now + 49, World->pawn());
    EXPECT_EQ(Policy.mech.cursor, 3u) << "49 ms after the last pass";
    Policy.tick_mechanisms(Now + 50, World->pawn());
    EXPECT_EQ(Policy.mech.cursor, 6u);
    Now += 50;

    Policy.begin_mechanism_session(7, 0);
    pass();
    EXPECT_EQ(Policy.mech.cursor, 6u) << "no player id";
    Policy.begin_mechanism_session(7, 1);
    World->pawn()->SetFlags(RF_ArchetypeObject);
    pass();
    World->pawn()->ClearFlags(RF_ArchetypeObject);
    EXPECT_EQ(Policy.mech.cursor, 6u) << "a pawn that is not a live instance";
    pass();
    EXPECT_EQ(Policy.mech.cursor, 9u);
}

// A pass stops before the next visit once 2 ms have gone by (here in a send).
TEST_F(MechanismPass, APassStopsOnce2MsHavePassed) {
    start_spread({{"a", 100}, {"b", -100}});
    pass();
    for (const char* name : {"a", "b"}) {
        // The server has the door closed; it stands open here, claimed by this client.
        MechanismRecord& r = record(name);
        r.last_state = other_players_state(std::string("pass_") + name, 1, 0);
        r.applied_revision = 1;
        r.claim_pending = true;
        E::fields(anim_of(name == std::string("a") ? u"Pass_a" : u"Pass_b")).set<int32>(u"m_State", 1);
    }
    const auto sender = Policy.mechanism_intent_sender;
    Policy.mechanism_intent_sender = [&](const std::uint8_t* message) {
        BudgetMs += 2;
        return sender(message);
    };
    pass();
    EXPECT_EQ(Sent.size(), 1u);
    pass();
    EXPECT_EQ(Sent.size(), 2u);
}

// The placed actor must still be the catalogued one (its path, its class, an interactive-object
// actor) before its use is read; a door-class actor that no longer resolves is forgotten.
TEST_F(MechanismPass, AnActorThatIsNotTheCataloguedOneIsSkipped) {
    start_spread({{"a", 100}});
    pass();
    ASSERT_TRUE(visited("a"));
    UObject* pawn = World->pawn();
    const VekMP::MechanismCatalogEntry kept = row("a");
    const VekMP::WorldObjectRef door = record("a").actor;
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    for (const Case& c : {Case{"another path", [&] { row("a").object_path += u"_2"; }},
                          Case{"another class", [&] { row("a").class_path = u"/game/interactiveobjects/doors/io_xt_door.io_xt_door_2_c"; }},
                          Case{"not an interactive-object actor", [&] {
                                   row("a").object_path = VekMP::Policy::lowercase_object_path(pawn);
                                   row("a").class_path = VekMP::Mech::lower_class_path(pawn);
                                   record("a").actor = Policy.make_world_object_ref_with_serial(pawn, Policy.current_world);
                               }}}) {
        c.make();
        pass();
        EXPECT_FALSE(visited("a")) << c.what;
        EXPECT_NE(record("a").actor.object, nullptr) << c.what;
        row("a") = kept;
        record("a").actor = door;
    }
    pass();
    EXPECT_TRUE(visited("a"));

    find_actor(u"Pass_a")->MarkAsGarbage();
    pass();
    EXPECT_EQ(record("a").actor.object, nullptr) << "a door-class actor that does not resolve";
}

// The use is read only from the actor's own interactive component with a plausible use count.
TEST_F(MechanismPass, ANativeUseIsReadOnlyFromAPlausibleInteractiveComponent) {
    start_spread({{"a", 100}, {"b", -100}});
    UObject* own = E::fields(find_actor(u"Pass_a")).get<UObject*>(u"m_InteractiveComponent");
    UObject* other = E::fields(find_actor(u"Pass_b")).get<UObject*>(u"m_InteractiveComponent");
    struct Case {
        const char* what;
        int32 uses;
        bool being_used;
        UObject* component;
        bool read, use;
    };
    for (const Case& c : {Case{"counted", 1, false, own, true, true}, Case{"being used", 0, true, own, true, true},
                          Case{"sixteen uses", 16, false, own, true, true}, Case{"none", 0, false, own, true, false},
                          Case{"seventeen uses", 17, false, own, false, false}, Case{"a negative count", -1, true, own, false, false},
                          Case{"another door's component", 1, true, other, false, false}}) {
        E::fields(c.component).set<int32>(u"m_NumUses", c.uses);
        E::fields(c.component).set_bool(u"m_IsBeingUsed", c.being_used);
        E::fields(find_actor(u"Pass_a")).set<UObject*>(u"m_InteractiveComponent", c.component);
        record("a").native_use = false;
        pass();
        EXPECT_EQ(visited("a"), c.read) << c.what;
        EXPECT_EQ(record("a").native_use, c.use) << c.what;
        E::fields(c.component).set<int32>(u"m_NumUses", 0);
        E::fields(c.component).set_bool(u"m_IsBeingUsed", false);
        E::fields(find_actor(u"Pass_a")).set<UObject*>(u"m_InteractiveComponent", own);
    }
}

// A door whose parts do not fit together is left native with one line: its mesh is never bound.
TEST_F(MechanismPass, ADoorThatDoesNotBindIsLeftNativeWithOneLine) {
    start_spread({{"a", 100}});
    UObject* actor = find_actor(u"Pass_a");
    UObject* door = component(u"Pass_a", u"DoorInteractive");
    UObject* extra = E::fields(door).get<UObject*>(u"m_DoorExtraData");
    UObject* mesh = component(u"Pass_a", u"m_SkeletalMeshComponent");
    UObject* anim = anim_of(u"Pass_a");
    UClass* derived = E::ClassBuilder(u"/Game/Test/PassDoorAnim.PassDoorAnim_C", anim->GetClassPrivate()).finish();
    UObject* other_anim = NewObject(mesh, derived);
    for (const char16_t* field : {u"m_State", u"m_ForceState"}) E::fields(other_anim).set<int32>(field, E::fields(anim).get<int32>(field));
    struct Case {
        const char* what;
        std::function<void(bool)> broken;
    };
    const std::string line = "mechanism-sync unsupported binding (left native): " + door_path("pass_a");
    std::size_t expected = 0;
    for (const Case& c : {Case{"33 steps", [&](bool on) { E::fields(extra).set<int32>(u"m_NumSteps", on ? 33 : 2); }},
                          Case{"one step", [&](bool on) { E::fields(extra).set<int32>(u"m_NumSteps", on ? 1 : 2); }},
                          Case{"a state past the steps", [&](bool on) { E::fields(anim).set<int32>(u"m_State", on ? 2 : 0); }},
                          Case{"an anim instance of another class",
                               [&](bool on) { E::fields(mesh).set<UObject*>(u"AnimScriptInstance", on ? other_anim : anim); }},
                          Case{"a door component of another actor",
                               [&](bool on) { E::fields(door).set<UObject*>(u"m_InteractiveActor", on ? World->pawn() : actor); }}}) {
        reset("a");
        c.broken(true);
        pass();
        pass();
        EXPECT_EQ(lines(line), ++expected) << c.what;
        EXPECT_EQ(record("a").mesh.object, nullptr) << c.what;
        c.broken(false);
    }
    pass();
    EXPECT_EQ(record("a").mesh.object, mesh);
}

// While the local player uses a door of a door class the record takes the door's direction (0
// when above 2), and codes the use 8 when the door's own action is to close it, else 7.
TEST_F(MechanismPass, ADoorInUseTakesItsDirectionAndItsInteractionCode) {
    Extra["b"] = R"("step": 1)";
    start_spread({{"a", 100}, {"b", -100}});
    struct Case {
        const char* door;
        std::uint8_t direction;
        std::uint8_t kept, code;
    };
    for (const Case& c : {Case{"a", 2, 2, 7}, Case{"a", 3, 0, 7}, Case{"b", 1, 1, 8}}) {
        const std::u16string actor = c.door == std::string("a") ? u"Pass_a" : u"Pass_b";
        E::fields(anim_of(actor.c_str())).set<std::uint8_t>(u"m_Direction", c.direction);
        E::fields(component(actor.c_str(), u"m_InteractiveComponent")).set<int32>(u"m_NumUses", 1);
        pass();
        EXPECT_EQ(record(c.door).direction, c.kept) << c.door << " " << int(c.direction);
        EXPECT_EQ(record(c.door).interaction_code, c.code) << c.door;
        E::fields(component(actor.c_str(), u"m_InteractiveComponent")).set<int32>(u"m_NumUses", 0);
        pass();
    }
}

// A motion being applied is handed to the local player's own use once the door shows the server's
// step; the use window of a door that is not a door class is no use of it.
TEST_F(MechanismPass, AnApplyIsHandedOverToAUseNotToItsWindow) {
    Classes["g"] = "/game/interactiveobjects/doors/first_zone_door.first_zone_door_c";
    Extra["g"] = R"("class": "First_Zone_Door")";
    start_spread({{"g", 100}});
    pass();
    ASSERT_NE(record("g").mesh.object, nullptr);
    E::fields(anim_of(u"Pass_g")).set<int32>(u"m_State", 1);
    const std::string handoff = "mechanism-sync native handoff id=" + std::to_string(id("g")) + " stage=3 step=1";
    for (const bool used : {true, false}) {
        MechanismRecord& r = record("g");
        r.last_state = other_players_state("pass_g", 1, 1);
        r.applied_revision = 0;
        r.stage = 3;
        r.claim_pending = true;
        r.use_window_until_ms = Now + 1000;
        E::fields(component(u"Pass_g", u"m_InteractiveComponent")).set<int32>(u"m_NumUses", used ? 1 : 0);
        pass();
        EXPECT_EQ(lines(handoff), 1u) << (used ? "in use" : "in the use window only");
        if (used) {
            EXPECT_EQ(r.stage, 0);
            EXPECT_EQ(r.applied_revision, 1u);
            EXPECT_TRUE(r.claim_pending);
        }
    }
}

// A lever's or winch's own use: a winch's use is coded 9, a lever's is not coded; after the use
// window one intent goes from the server's step to the saved one (32 steps, not busy), and again
// when it has no reply for over 5000 ms.
TEST_F(MechanismPass, ALeverSendsItsSavedStepAfterItsUseAndAgainWhenUnanswered) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "lever", "name": "Lever_A", "x": 0}, {"kind": "winch", "name": "Winch_A", "x": 100}]})");
    write_catalog(catalog_line(door_path("lever_a"), "/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c\t0\t0\t0\t0\n") +
                  catalog_line(door_path("winch_a"), "/game/interactiveobjects/interactive_winch.interactive_winch_c\t100\t0\t0\t0\n"));
    open_session();
    E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    receive(other_players_state("lever_a", 1, 0));
    auto& lever = Policy.mech.records.at(door_id("lever_a"));
    auto& winch = Policy.mech.records.at(door_id("winch_a"));
    ASSERT_TRUE(tick_until([&] { return lever.applied_revision == 1; }, 50));
    ASSERT_TRUE(VekSim::use_lever(find_actor(u"Winch_A")));
    ASSERT_TRUE(tick_until([&] { return winch.native_use; }, 50));
    EXPECT_EQ(winch.interaction_code, 9);
    ASSERT_TRUE(VekSim::use_lever(find_actor(u"Lever_A")));
    const auto lever_sent = [&] {
        std::vector<MechanismIntent> out;
        for (const MechanismIntent& i : Sent)
            if (i.mechanism_id == door_id("lever_a")) out.push_back(i);
        return out;
    };
    ASSERT_TRUE(tick_until([&] { return !lever_sent().empty(); }, 500));
    EXPECT_EQ(lever.interaction_code, 0);
    EXPECT_GT(lever.use_window_until_ms, 0);
    EXPECT_GE(Now, lever.use_window_until_ms) << "sent once the use window has closed";
    const MechanismIntent first = lever_sent().front();
    EXPECT_EQ(first.from_step, 0);
    EXPECT_EQ(first.to_step, 1);
    EXPECT_EQ(first.step_count, 32);
    EXPECT_EQ(first.busy, 0);
    EXPECT_EQ(first.linked_id, 0u);
    EXPECT_EQ(first.direction, 0);
    const double sent_at = Now;
    ticks(100);
    EXPECT_EQ(lever_sent().size(), 1u) << "sent once";
    ASSERT_TRUE(tick_until([&] { return lever_sent().size() == 2; }, 500));
    EXPECT_GT(Now - sent_at, 5000);
    EXPECT_EQ(lever_sent().back().to_step, 1);
}

// A door of a door class used locally runs its mesh at full tick (its settings saved, its tick
// cooldown reset once) until it has settled after the use: "ready" once its graph was sampled
// resting at its step, or at the latest 6000 ms after the use; then the mesh gets its settings
// back. The settling door samples its graph once per 150 ms, so the pass goes on to other doors.
TEST_F(MechanismPass, ALocalUseKeepsTheMeshAwakeUntilTheDoorHasSettled) {
    Extra["b"] = R"("stuck": true)";
    start_spread({{"a", 100}, {"b", -100}, {"c", 200}});
    for (const char* name : {"a", "b"}) {
        const std::string door = name;
        const std::u16string actor = door == "a" ? u"Pass_a" : u"Pass_b";
        UObject* mesh = component(actor.c_str(), u"m_SkeletalMeshComponent");
        E::fields(mesh).set<std::uint8_t>(u"VisibilityBasedAnimTickOption", 3);
        const std::string at = " id=" + std::to_string(id(door));
        ASSERT_TRUE(VekSim::use_door(find_actor(actor)));
        ASSERT_TRUE(tick_until([&] { return record(door).mesh_tick_override.saved; }, 20)) << door;
        EXPECT_EQ(E::fields(mesh).get<std::uint8_t>(u"VisibilityBasedAnimTickOption"), 0) << door;
        EXPECT_EQ(lines("door-motion mesh resume" + at + " localUse=1 before"), 1u) << door;
        EXPECT_EQ(lines("door-motion tick cooldown reset" + at + " localUse=1 interval="), 1u) << door;
        const std::string settled = "door-motion local settle" + at + (door == "a" ? " ready" : " timeout (no forced interaction)");
        bool settling = false;
        double settle_until = 0, c_checked = record("c").last_check_ms, c_gap = 0;
        ASSERT_TRUE(tick_until([&] {
            if (record(door).settle_pending) {
                settling = true;
                settle_until = record(door).settle_until_ms;
                EXPECT_EQ(E::fields(mesh).get<std::uint8_t>(u"VisibilityBasedAnimTickOption"), 0) << door << " settling";
            }
            if (c_checked > 0) c_gap = std::max(c_gap, record("c").last_check_ms - c_checked);
            c_checked = record("c").last_check_ms;
            return lines(settled) == 1;
        }, 1000)) << door << read_file(Folder / "world-policy-audit.log");
        EXPECT_TRUE(settling) << door;
        if (door == "b") EXPECT_GE(Now, settle_until) << "6000 ms after the use";
        if (door == "b") EXPECT_GT(settle_until, Now - 200);
        EXPECT_LE(c_gap, 300) << door << ": another door near by is still visited";
        ASSERT_TRUE(tick_until([&] { return E::fields(mesh).get<std::uint8_t>(u"VisibilityBasedAnimTickOption") == 3; }, 100)) << door;
        EXPECT_EQ(lines("door-motion mesh restored" + at), 1u) << door;
        EXPECT_EQ(lines("door-motion tick cooldown reset" + at), 1u) << door << ": once per saved override";
    }
}

// A door of a door class in use whose step has not changed yet: its graph is sampled at most once
// per 150 ms, each sample ending the pass; once it shows where the game moves the door, the intent
// goes there.
TEST_F(MechanismPass, AGraphSampleEndsThePassAndANativeStartIsSent) {
    start_spread({{"a", 100}, {"b", 200}});
    pass();
    UObject* anim = anim_of(u"Pass_a");
    E::fields(anim).set<std::uint8_t>(u"m_Direction", 2);
    E::fields(component(u"Pass_a", u"m_InteractiveComponent")).set<int32>(u"m_NumUses", 1);
    for (int i = 0; i < 4; ++i) pass();  // the mesh override of the use
    int b_visits = 0;
    for (int i = 0; i < 6; ++i) {
        pass();
        if (visited("b")) ++b_visits;
    }
    EXPECT_EQ(b_visits, 3) << "every other pass (100 ms apart) samples the idle graph and ends";
    EXPECT_TRUE(Sent.empty());
    E::fields(anim).set<FName>(u"SimGraphState", FName(u"0_to_1_Back", FNAME_Add));
    const std::string start = "door-motion native-start id=" + std::to_string(id("a")) + " graph=0_to_1_Back";
    for (int i = 0; i < 3 && lines(start) == 0; ++i) pass();
    ASSERT_EQ(lines(start), 1u);
    EXPECT_TRUE(Sent.empty());
    pass();
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].from_step, 0);
    EXPECT_EQ(Sent[0].to_step, 1);
    EXPECT_EQ(Sent[0].busy, 1);
    EXPECT_EQ(Sent[0].direction, 2);
}

// The intent decision of a claimed door: one step at a time from the server's step towards the
// desired one (the forced step of a door class in use, else the door's step), busy while in use or
// still on the way; refreshes of the owner at most once a second while in use, none for a door
// another player holds; the claim ends once the server agrees and the door is no longer in use.
TEST_F(MechanismPass, AClaimMovesOneStepAtATimeAndEndsWhenTheServerAgrees) {
    start_spread({{"a", 100}});
    pass();
    UObject* anim = anim_of(u"Pass_a");
    UObject* extra = E::fields(component(u"Pass_a", u"DoorInteractive")).get<UObject*>(u"m_DoorExtraData");
    UObject* use = component(u"Pass_a", u"m_InteractiveComponent");
    struct Case {
        const char* what;
        int steps, state, force;
        bool used;
        std::uint32_t owner;
        int from, to, busy;  // to -1: nothing sent
        bool claim_after;
    };
    for (const Case& c : {Case{"two steps away", 3, 2, -1, false, 0, 0, 1, 1, true},
                          Case{"one step away", 3, 1, -1, false, 0, 0, 1, 0, true},
                          Case{"the forced step of a door in use", 2, 0, 1, true, 0, 0, 1, 1, true},
                          Case{"in use, held by another", 2, 0, -1, true, 2, 0, -1, 0, true},
                          Case{"the server agrees", 2, 0, -1, false, 0, 0, -1, 0, false}}) {
        E::fields(extra).set<int32>(u"m_NumSteps", c.steps);
        E::fields(anim).set<int32>(u"m_State", c.state);
        E::fields(anim).set<int32>(u"m_ForceState", c.force);
        E::fields(use).set<int32>(u"m_NumUses", c.used ? 1 : 0);
        MechanismRecord& r = record("a");
        r.last_state = other_players_state("pass_a", 1, 0);
        r.last_state.step_count = static_cast<std::uint8_t>(c.steps);
        r.last_state.owner_player = c.owner;
        r.last_state.busy = c.owner != 0 ? 1 : 0;
        r.applied_revision = 1;
        r.claim_pending = true;
        r.linked_id = 77;
        r.in_flight_sequence = 0;
        r.last_send_ms = 0;
        Sent.clear();
        pass();
        pass();
        pass();
        if (c.to < 0) {
            EXPECT_TRUE(Sent.empty()) << c.what;
        } else {
            ASSERT_FALSE(Sent.empty()) << c.what;
            EXPECT_EQ(Sent[0].from_step, c.from) << c.what;
            EXPECT_EQ(Sent[0].to_step, c.to) << c.what;
            EXPECT_EQ(Sent[0].busy, c.busy) << c.what;
            EXPECT_EQ(Sent[0].step_count, c.steps) << c.what;
        }
        EXPECT_EQ(r.claim_pending, c.claim_after) << c.what;
        EXPECT_EQ(r.linked_id, c.claim_after ? 77u : 0u) << c.what;
        if (!c.claim_after) EXPECT_EQ(r.baseline_step, c.state) << c.what;
    }
    E::fields(extra).set<int32>(u"m_NumSteps", 2);
    E::fields(anim).set<int32>(u"m_ForceState", -1);

    // The owner in use: a refresh at most once a second (each answered at once here).
    E::fields(anim).set<int32>(u"m_State", 0);
    E::fields(use).set<int32>(u"m_NumUses", 1);
    MechanismRecord& r = record("a");
    r.last_state = other_players_state("pass_a", 1, 0);
    r.last_state.owner_player = 1;
    r.last_state.busy = 1;
    r.linked_id = 0;
    Sent.clear();
    for (int i = 0; i < 25; ++i) {
        pass();
        r.in_flight_sequence = 0;
    }
    EXPECT_GE(Sent.size(), 2u);
    EXPECT_LE(Sent.size(), 3u) << "2500 ms";
    for (const MechanismIntent& i : Sent) EXPECT_EQ(i.busy, 1);
    E::fields(use).set<int32>(u"m_NumUses", 0);
}

}  // namespace
}  // namespace VekTest
