// Door and mechanism synchronisation: the catalog and its file, the two wire messages and their
// field rules, the session and its audit budget, state messages taken into the records, intents
// and their pacing, and doors of a scripted level brought to the server's step (pose check,
// retry, collision), used by the local player, and the door's current-step correction.
#include <cstring>
#include <functional>

#include "common/sha256.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "sim/content/door_content.hpp"
#include "sim/content/lever_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {


// Row 0 is the one built-in row with a path, so its id can be worked out again from that path.
// Rows 1 to 4 hold no path and are compared with literal ids, in catalog order. A change to either
// the id rule or the row order shows up here.
TEST(MechanismCatalog, BuiltInRowsFollowTheDigestRuleAndDoorClassesMatchExactly) {
    const auto rows = VekMP::built_in_mechanism_catalog();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].id, 0xd32c3f26fbfeee29ull);
    EXPECT_EQ(rows[0].id, VekMP::mechanism_id_of_path(rows[0].object_path)) << "the one row whose path is known";
    struct Row {
        std::uint64_t id;
        std::u16string class_name;
        std::uint8_t door;
    };
    // Entry i is compared with rows[i + 1], because rows[0] was checked above. A row inserted or
    // moved in the built-in catalog needs the same move in this table.
    const Row telling[] = {{0x3f261d5d71fdad91ull, u"interactive_lever_orclever", 0},
                           {0x2ba1291753cab6fcull, u"doors/trollcanyon_door", 1},
                           {0x4a61dec9a00c9f9cull, u"maindoor_entrance_oldcamp", 1},
                           {0x5e258dbf95fb6cb6ull, u"interactive_winch", 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::u16string& name = telling[i].class_name;
        // The class path repeats the last segment after the dot: "doors/trollcanyon_door" gives
        // "/game/interactiveobjects/doors/trollcanyon_door.trollcanyon_door_c". For a name without
        // a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept.
        const std::u16string last = name.substr(name.rfind(u'/') + 1);
        EXPECT_EQ(rows[i + 1].id, telling[i].id);
        EXPECT_EQ(rows[i + 1].class_path, u"/game/interactiveobjects/" + name + u"." + last + u"_c");
        EXPECT_EQ(rows[i + 1].door_path, telling[i].door);
        EXPECT_TRUE(rows[i + 1].object_path.empty()) << "known by id until the file gives the path";
    }
    struct Case {
        const char16_t* path;
        bool door;
    };
    // The whole lower-case string has to match. Capitals, one extra character at the end, or an
    // asset name paired with another door's class are each refused, and so is first_zone_door,
    // although it lies in the same folder as the accepted ones.
    for (const Case& c : {Case{u"/game/interactiveobjects/doors/io_xt_door.io_xt_door_c", true},
                          Case{u"/game/interactiveobjects/doors/folding_screen_door.folding_screen_door_c", true},
                          Case{u"/game/interactiveobjects/doors/io_prison_door_02.io_prison_door_02_c", true},
                          Case{u"/game/interactiveobjects/doors/first_zone_door.first_zone_door_c", false},
                          Case{u"/Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C", false},
                          Case{u"/game/interactiveobjects/doors/io_xt_door.io_xt_door_c2", false},
                          Case{u"/game/interactiveobjects/doors/io_xt_door.io_prison_door_c", false}}) {
        EXPECT_EQ(VekMP::is_door_class(c.path), c.door);
    }
}

TEST(MechanismCatalog, FileRowsAreCheckedLineByLine) {
    // A line is the 16-digit id, the object path, the class path, x, y, z and the door flag,
    // separated by tabs. This one carries x 1, y 2.5, z -3 and flag 1, which the checks at the end
    // of the loop read back.
    const std::string good = catalog_line(door_path("door_a"), std::string(kDoorClass) + "\t1\t2.5\t-3\t1");
    const std::string other_id = VekMP::sha256_hex_of_string(door_path("door_b")).substr(0, 16);
    struct Case {
        std::string line;
        std::size_t added;
        std::string refusal;  // the first refusal's reason, empty for none
    };
    // Most cases break one thing in the good line. substr(17) drops the 16 id digits and their
    // tab, so the line has a field too few. other_id + substr(16) keeps the tab and swaps the id,
    // so the line is well formed but its id is not that of its path. A capital digit in the id
    // counts as malformed, not as a mismatch, and a trailing carriage return is accepted.
    for (const Case& c : {Case{good, 1, ""}, Case{good + "\r", 1, ""}, Case{"# comment", 0, ""}, Case{good + "\t9", 0, "malformed"},
                          Case{good.substr(17), 0, "malformed"},
                          Case{other_id + good.substr(16), 0, "id-mismatch id=" + other_id + " pathId=" + good.substr(0, 16)},
                          Case{"D" + good.substr(1), 0, "malformed"},
                          Case{catalog_line(door_path("Door_A"), std::string(kDoorClass) + "\t1\t2\t3\t1"), 0, "malformed"},
                          Case{catalog_line(door_path("door_a"), std::string(kDoorClass) + "\t1\t2\t3\t2"), 0, "malformed"},
                          Case{catalog_line(door_path("door_a"), std::string(kDoorClass) + "\tnan\t2\t3\t1"), 0, "malformed"},
                          Case{catalog_line(door_path("door_a"), std::string(kDoorClass) + "\t1x\t2\t3\t1"), 0, "malformed"},
                          Case{catalog_line("relative/path", std::string(kDoorClass) + "\t1\t2\t3\t0"), 0, "malformed"},
                          Case{"# first\n" + good + "\n" + good, 1, "duplicate"}}) {
        // The parser adds to the rows it is given and looks for duplicates and known ids among
        // them, so each case needs its own empty list. A shared one would turn the second good
        // line into a duplicate.
        std::vector<MechanismCatalogEntry> rows;
        const VekMP::CatalogFileResult result = VekMP::parse_mechanism_catalog_rows(c.line, rows);
        EXPECT_EQ(result.added, c.added) << c.line;
        EXPECT_EQ(result.refused, c.refusal.empty() ? 0u : 1u) << c.line;
        if (!c.refusal.empty() && !result.refusals.empty()) {
            const std::string line = c.line.rfind("# first", 0) == 0 ? "3" : "1";
            EXPECT_EQ(result.refusals[0], "line=" + line + " reason=" + c.refusal);
        }
        // This also covers the duplicate case: the first row stays in place with its values when
        // the second is refused.
        if (c.added == 1) {
            EXPECT_EQ(rows[0].id, door_id("door_a"));
            EXPECT_EQ(rows[0].door_path, 1);
            EXPECT_EQ(rows[0].y, 2.5);
        }
    }
}

// The main gate is driven only by the winch at its place; other doors by any lever near them.
TEST(MechanismCatalog, TheMainGateLinksOnlyToItsOwnWinch) {
    const auto rows = VekMP::built_in_mechanism_catalog();
    const auto row = [&](std::uint64_t id) {
        for (const MechanismCatalogEntry& r : rows) {
            if (r.id == id) return r;
        }
        return MechanismCatalogEntry{};
    };
    // The rows are picked by id, not by position; the ids are those of the main door, the winch,
    // the lever and the troll canyon door in the first test.
    const MechanismCatalogEntry gate = row(0x4a61dec9a00c9f9cull), winch = row(0x5e258dbf95fb6cb6ull);
    const MechanismCatalogEntry lever = row(0x3f261d5d71fdad91ull), troll = row(0x2ba1291753cab6fcull);
    EXPECT_TRUE(VekMP::mechanism_may_link(gate, winch));
    EXPECT_FALSE(VekMP::mechanism_may_link(gate, lever));
    EXPECT_TRUE(VekMP::mechanism_may_link(troll, lever));
    // The copy keeps the winch's id and class and differs in x alone, so only its place can make
    // the gate refuse it. The troll door accepts the same moved winch, which shows that the place
    // rule belongs to the gate.
    MechanismCatalogEntry far_winch = winch;
    far_winch.x = 1000;
    EXPECT_FALSE(VekMP::mechanism_may_link(gate, far_winch)) << "another winch near the gate";
    EXPECT_TRUE(VekMP::mechanism_may_link(troll, far_winch));
}

// A state that keeps all the field rules at once, for tests that then break one. It is busy with
// an owner, step 1 lies below the count of 2, motion 3 is not above revision 3, the motion starts
// at 100 and the message is sent at 150, and the motion goes from step 0 to the different step 1.
// A new field rule has to hold here too, or the refusals below prove nothing.
MechanismState valid_state() {
    MechanismState s;
    s.epoch = 7;
    s.mechanism_id = 1;
    s.revision = 3;
    s.step = 1;
    s.step_count = 2;
    s.busy = 1;
    s.owner_player = 2;
    s.source_player = 2;
    s.accepted = 1;
    s.motion_id = 3;
    s.motion_start_ms = 100;
    s.server_time_ms = 150;
    s.motion_from_step = 0;
    s.direction = 1;
    s.animate = 1;
    return s;
}

TEST(MechanismMessages, RecordsRoundTripAndStateFieldsAreChecked) {
    // The values are given by position, so reordering the fields of MechanismIntent changes what
    // this test sends without a compile error.
    MechanismIntent intent{7, 1, 0xd32c3f26fbfeee29ull, 4, 9, 0, 1, 2, 1, 2};
    const auto bytes = VekMP::encode_mechanism_intent(intent);
    // memcmp is needed because the header holds a zero byte, at which a string comparison would
    // stop before reaching the seventh byte.
    EXPECT_EQ(std::memcmp(bytes.data(), "QAVO\x26\x00\x41", 7), 0);
    MechanismIntent back;
    ASSERT_TRUE(VekTest::decode_mechanism_intent(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.mechanism_id, intent.mechanism_id);
    EXPECT_EQ(back.direction, 2);
    // The same bytes that have just decoded are refused when the given length is 51, so the
    // decoder goes by the length and not only by the contents.
    EXPECT_FALSE(VekTest::decode_mechanism_intent(bytes.data(), 51, back));

    auto state = VekTest::encode_mechanism_state(valid_state());
    MechanismState decoded;
    ASSERT_TRUE(VekMP::decode_mechanism_state(state.data(), state.size(), decoded));
    EXPECT_EQ(decoded.server_time_ms, 150u);
    EXPECT_EQ(decoded.animate, 1);
    // 65 is 0x41, the value the intent carries in this byte. A state message with the intent's
    // value here must be refused, so that neither message is read as the other.
    state[6] = 65;
    EXPECT_FALSE(VekMP::decode_mechanism_state(state.data(), state.size(), decoded));

    struct Case {
        const char* what;
        void (*change)(MechanismState&);
        bool valid;
    };
    // Where a change would also break a motion rule, the case sets motion_id to 0, which takes the
    // motion rules out. With 33 steps, for example, the motion would be refused anyway because
    // motions belong to two-step doors, and the limit on the step count would go untested. The
    // all-zero state with only an epoch is valid although its step count is 0, while a count of 1
    // is not.
    const Case cases[] = {
        {"as sent", [](MechanismState&) {}, true},
        {"busy without owner", [](MechanismState& s) { s.owner_player = 0; }, false},
        {"owner without busy", [](MechanismState& s) { s.busy = 0; }, false},
        {"33 steps", [](MechanismState& s) { s.step_count = 33; s.motion_id = 0; }, false},
        {"step past the count", [](MechanismState& s) { s.step = 2; s.motion_id = 0; }, false},
        {"motion above revision", [](MechanismState& s) { s.motion_id = 4; }, false},
        {"motion from its own step", [](MechanismState& s) { s.motion_from_step = 1; }, false},
        {"motion of a three-step door", [](MechanismState& s) { s.step_count = 3; }, false},
        {"motion starting after the send", [](MechanismState& s) { s.motion_start_ms = 151; }, false},
        {"direction 3", [](MechanismState& s) { s.direction = 3; }, false},
        {"accepted 2", [](MechanismState& s) { s.accepted = 2; }, false},
        {"no server state yet", [](MechanismState& s) { s = MechanismState{}; s.epoch = 7; }, true},
        {"three steps without motion", [](MechanismState& s) { s.step_count = 3; s.step = 2; s.motion_id = 0; }, true},
        {"one step", [](MechanismState& s) { s.step_count = 1; s.step = 0; s.motion_id = 0; }, false},
        {"motion from step 2", [](MechanismState& s) { s.motion_from_step = 2; }, false},
        {"busy 2", [](MechanismState& s) { s.busy = 2; }, false},
        {"animate 2", [](MechanismState& s) { s.animate = 2; }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new valid state, so the changes do not add up from one case to
        // the next.
        MechanismState s = valid_state();
        c.change(s);
        EXPECT_EQ(VekMP::mechanism_state_fields_valid(s), c.valid) << c.what;
    }
}

// Only a plain two-step door is ordinary: each rule broken on its own takes the door out. The two
// writers check the item, the pose fields and the tag before writing anything.
TEST_F(Mechanisms, TheOrdinaryDoorRuleAndTheWritersRefusals) {
    start_doors(kTwoDoors);
    AActor* door = find_actor(u"Door_A");
    UObject* interactive = E::fields(door).get<UObject*>(u"m_InteractiveComponent");
    UObject* item = E::fields(interactive).get<UObject*>(u"m_InteractItem");
    UObject* extra = E::fields(E::fields(door).get<UObject*>(u"DoorInteractive")).get<UObject*>(u"m_DoorExtraData");
    UObject* anim = anim_of(u"Door_A");
    UObject* other_item = E::fields(E::fields(find_actor(u"Door_B")).get<UObject*>(u"m_InteractiveComponent")).get<UObject*>(u"m_InteractItem");
    // The snapshot is read anew at each call, so a field changed between two calls shows in the
    // second. The pointers are captured once and must stay the door's own objects for the whole
    // test.
    const auto ordinary = [&] { return VekMP::Mech::read_door_state_snapshot(interactive, item, extra, anim).ordinary; };
    ASSERT_TRUE(ordinary());
    // The pointer leads to the name inside the item itself. Writing through it changes the door's
    // default action, which the last case of the table relies on.
    auto* tag = static_cast<FName*>(VekMP::Mech::read_gameplay_tag_name(item, u"m_DefaultInteraction"));
    ASSERT_NE(tag, nullptr);
    // Each setter must also put the ordinary value back when given false. The cases share one
    // door, so a rule left broken would make the later cases fail to be ordinary for the wrong
    // reason; the second check in the loop catches that.
    const struct {
        const char* what;
        std::function<void(bool)> set;  // true: the rule broken
    } cases[] = {
        {"three steps", [&](bool on) { E::fields(extra).set<int32>(u"m_NumSteps", on ? 3 : 2); }},
        {"door type 0", [&](bool on) { E::fields(extra).set<uint8>(u"m_DoorType", on ? 0 : 1); }},
        {"opens once", [&](bool on) { E::fields(extra).set_bool(u"m_OpenMultiple", !on); }},
        {"a puzzle trigger", [&](bool on) { E::fields(extra).set<int32>(u"m_PuzzleTriggers", on ? 1 : 0); }},
        {"a connected trigger", [&](bool on) { E::fields(extra).set<FName>(u"m_ConnectedTrigger", FName(on ? u"Trigger_1" : u"None", FNAME_Add)); }},
        {"a send trigger", [&](bool on) { E::fields(extra).set<FName>(u"m_SendTrigger", FName(on ? u"Trigger_2" : u"None", FNAME_Add)); }},
        {"loaded only by a global", [&](bool on) { E::fields(extra).set<FName>(u"m_LoadOnlyIfGlobal", FName(on ? u"Global_1" : u"None", FNAME_Add)); }},
        {"a puzzle order", [&](bool on) {
             // FScriptArray does not know its element type, so the element size is passed with
             // Add. Here the number of entries alone is what makes the door no longer ordinary.
             auto& order = E::fields(extra).ref<FScriptArray>(u"m_PuzzleOrder");
             if (on) order.Add(1, sizeof(FName));
             else order.Empty();
         }},
        {"interaction disabled", [&](bool on) { E::fields(interactive).set_bool(u"m_ForceDisableInteraction", on); }},
        {"its UI hidden", [&](bool on) { E::fields(interactive).set_bool(u"m_ForceDisableUI", on); }},
        {"a disabling event", [&](bool on) { E::fields(item).set<FName>(u"m_DisabledUntilEvent", FName(on ? u"Event_2" : u"None", FNAME_Add)); }},
        {"a required unique object", [&](bool on) { E::fields(item).set<FName>(u"m_RequiredUniqueObject", FName(on ? u"Unique_1" : u"None", FNAME_Add)); }},
        {"a puzzle key", [&](bool on) {
             auto& keys = E::fields(item).ref<FScriptArray>(u"m_PuzzleKeys");
             if (on) keys.Add(1, sizeof(FName));
             else keys.Empty();
         }},
        {"an event gate", [&](bool on) { E::fields(item).set<FName>(u"m_ActiveUntilEvent", FName(on ? u"Event_1" : u"None", FNAME_Add)); }},
        {"65 keys", [&](bool on) {
             auto& keys = E::fields(item).ref<FScriptArray>(u"m_Keys");
             if (on) keys.Add(65, sizeof(FName));
             else keys.Empty();
         }},
        {"another action", [&](bool on) { *tag = FName(on ? u"Action.Sit" : u"Action.Door", FNAME_Add); }},
    };
    for (const auto& c : cases) {
        c.set(true);
        EXPECT_FALSE(ordinary()) << c.what;
        c.set(false);
        EXPECT_TRUE(ordinary()) << c.what << " (restored)";
    }

    // The item requires nothing: its required item tag reads "None" and it lists no required object.
    auto* required = static_cast<FName*>(VekMP::Mech::read_gameplay_tag_name(item, u"m_RequiredItemSpec"));
    ASSERT_NE(required, nullptr);
    EXPECT_TRUE(VekMP::Mech::requires_no_item(item));
    *required = FName(u"Item.Key.Hall", FNAME_Add);
    EXPECT_FALSE(VekMP::Mech::requires_no_item(item)) << "a required item";
    *required = FName(u"None", FNAME_Add);
    auto& objects = E::fields(item).ref<FScriptArray>(u"m_RequiredIdObject");
    // Eight bytes is one object pointer. The entry is set to null, so a list that holds nothing
    // but a null entry already counts as a requirement; only an empty list means that no object is
    // needed.
    objects.Add(1, 8);
    static_cast<UObject**>(objects.GetData())[0] = nullptr;
    EXPECT_FALSE(VekMP::Mech::requires_no_item(item)) << "a required object";
    objects.Empty();

    // Refused before any write: another door's item, a pose object without the pose fields.
    E::fields(interactive).set_bool(u"m_CanBeUsed", false);
    // Both fields now differ from what the writers would leave, which is usable and state 0. A
    // refused call that had written even one of them before its checks were done would be seen in
    // the comparisons below.
    E::fields(anim).set<int32>(u"m_State", 1);
    EXPECT_FALSE(VekMP::Mech::arm_door_interaction(other_item, interactive, door, true));
    // This item has the door as its outer, so a check of the outer chain alone would accept it.
    // The writer must also compare it with the component's m_InteractItem, which is still the
    // first item.
    UObject* second = NewObject(door, item->GetClassPrivate(), FName(u"SecondItem"));
    *static_cast<FName*>(VekMP::Mech::read_gameplay_tag_name(second, u"m_DefaultInteraction")) = FName(u"Action.Door", FNAME_Add);
    ASSERT_TRUE(VekMP::Mech::is_inside_outer_chain(second, door));
    EXPECT_FALSE(VekMP::Mech::arm_door_interaction(second, interactive, door, true)) << "an item of the actor that is not the component's";
    // The reader gives 0 for Action.Door, the opening action, and 1 once the closing action is
    // armed. A 0 here means that the refused call left the tag as it was set.
    EXPECT_EQ(VekMP::Mech::read_default_interaction(second), 0);
    EXPECT_FALSE(VekMP::Mech::arm_door_closed(anim, other_item, interactive, door));
    // The mesh component is a live object of the same door but has none of the pose fields, so
    // this refusal comes from the field check and not from ownership.
    EXPECT_FALSE(VekMP::Mech::arm_door_closed(E::fields(door).get<UObject*>(u"m_SkeletalMeshComponent"), item, interactive, door));
    EXPECT_FALSE(E::fields(interactive).get_bool(u"m_CanBeUsed"));
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_State"), 1);
    EXPECT_EQ(VekMP::Mech::read_default_interaction(item), 0);
    EXPECT_EQ(VekMP::Mech::read_default_interaction(other_item), 0);

    // Armed: the closing action, then the closed pose with the opening action.
    EXPECT_TRUE(VekMP::Mech::arm_door_interaction(item, interactive, door, true));
    EXPECT_EQ(VekMP::Mech::read_default_interaction(item), 1);
    EXPECT_TRUE(E::fields(interactive).get_bool(u"m_CanBeUsed"));
    // The first call made the door usable, so the flag is cleared again. Otherwise the check after
    // arm_door_closed would pass without that call having set it.
    E::fields(interactive).set_bool(u"m_CanBeUsed", false);
    EXPECT_TRUE(VekMP::Mech::arm_door_closed(anim, item, interactive, door));
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_State"), 0);
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_CurrentState"), -100);
    EXPECT_EQ(E::fields(anim).get<int32>(u"m_ForceState"), -1);
    EXPECT_EQ(VekMP::Mech::read_default_interaction(item), 0);
    EXPECT_TRUE(E::fields(interactive).get_bool(u"m_CanBeUsed"));

    // No collision is set with an ignore actor that is gone, for either kind.
    UObject* gone = NewObject(door, item->GetClassPrivate(), FName(u"GoneActor"));
    // A garbage-marked object still has a non-null pointer that can be read, so a null check is
    // not enough; the setter has to ask whether the ignore actor is still alive.
    gone->MarkAsGarbage();
    UObject* door_component = E::fields(door).get<UObject*>(u"DoorInteractive");
    EXPECT_FALSE(VekMP::Mech::set_door_collision(door_component, VekMP::Mech::DoorCollision::player, false, gone));
    EXPECT_FALSE(VekMP::Mech::set_door_collision(anim, VekMP::Mech::DoorCollision::navigation, false, gone));
    EXPECT_TRUE(has("Door_A", "collision=1")) << report()["Door_A"];
    // The same call with a live ignore actor goes through and turns the collision off, which shows
    // that the refusal above came from the actor and not from the component or the kind.
    EXPECT_TRUE(VekMP::Mech::set_door_collision(door_component, VekMP::Mech::DoorCollision::player, false, door));
    EXPECT_TRUE(has("Door_A", "collision=0")) << report()["Door_A"];
}

TEST_F(Mechanisms, SessionLinesBudgetAndStatesOfOtherSessionsOrMechanisms) {
    start_doors(kTwoDoors);
    EXPECT_TRUE(audit_has("mechanism-sync connected epoch=7 player=1"));
    // Dropped without a line: another epoch, an id outside the catalog, a malformed state.
    MechanismState other = other_players_state("door_a", 1, 1);
    // The open session has epoch 7, so a state of epoch 8 belongs to another one and must not
    // reach the records, even though its mechanism is known.
    other.epoch = 8;
    receive(other);
    receive(other_players_state("door_c", 1, 1));
    MechanismState malformed = other_players_state("door_a", 1, 1);
    // Busy without an owner breaks the field rules, so this state fails in the decoder, before the
    // session or the record is looked at.
    malformed.busy = 1;
    receive(malformed);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync receive"), 0u);
    // A state for an id outside the catalog must not create a record either, or unknown ids could
    // make the map grow.
    EXPECT_EQ(Policy.mech.records.count(door_id("door_c")), 0u);

    // The lines of one session stop at 4096.
    for (std::uint64_t r = 1; r <= 5000; ++r) receive(other_players_state("door_a", r, r % 2));
    // The "connected" line at the start of the session took one of the 4096, which leaves 4095 for
    // the 5000 states received.
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync receive"), 4095u);
    Policy.end_mechanism_session();
    const auto lines = audit();
    // The line for the end of the session is still written although the session's budget is used
    // up.
    EXPECT_EQ(lines.back(), "mechanism-sync connected epoch=0 player=0");
    EXPECT_EQ(Policy.mech.epoch, 0u);
    // Ending the session clears the server's state but keeps the record and its actor. The next
    // session can then use the door without waiting for it to be registered again.
    EXPECT_EQ(Policy.mech.records.at(door_id("door_a")).last_state.revision, 0u);
    EXPECT_NE(Policy.mech.records.at(door_id("door_a")).actor.object, nullptr) << "the actor stays registered";
}

TEST_F(Mechanisms, AServerStateOpensADoorVerifiesItsPoseAndSetsItsCollision) {
    start_doors(kTwoDoors);
    EXPECT_TRUE(has("Door_A", "collision=1 tick=1 step=0 graph=Idle_0 yaw=0"));
    // Receiving only stores the state; the ticks after it move the door, check the pose and set
    // the collision. The test therefore waits for the "applied" line before it looks at the door.
    receive(other_players_state("door_a", 1, 1));
    const std::string applied = "mechanism-sync applied id=" + std::to_string(door_id("door_a")) + " revision=1 step=1";
    ASSERT_TRUE(tick_until([&] { return audit_has(applied); })) << read_file(Folder / "world-policy-audit.log");
    EXPECT_TRUE(has("Door_A", "collision=0 tick=1 step=1 graph=Idle_1 yaw=90")) << report()["Door_A"];
    EXPECT_TRUE(audit_has("mechanism-sync107 pose verified id=" + std::to_string(door_id("door_a")) + " state=Idle_1"));
    // An open door drops both kinds of collision: the player's, seen in the report as collision=0,
    // and the one for navigation, kept on the anim instance.
    EXPECT_FALSE(E::fields(anim_of(u"Door_A")).get_bool(u"NavCollision"));
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<int32>(u"m_ForceState"), -1) << "released once the server's state is not busy";

    // The server closes it again: the closed pose is armed for the next opening.
    receive(other_players_state("door_a", 2, 0));
    ASSERT_TRUE(tick_until([&] { return audit_has("mechanism-sync applied id=" + std::to_string(door_id("door_a")) + " revision=2 step=0"); }));
    EXPECT_TRUE(has("Door_A", "collision=1 tick=1 step=0 graph=Idle_0 yaw=0")) << report()["Door_A"];
    EXPECT_EQ(E::fields(anim_of(u"Door_A")).get<int32>(u"m_CurrentState"), -100);
    EXPECT_TRUE(Policy.mech.records.at(door_id("door_a")).applied_revision == 2);

    // A new anim instance (the door streamed in again) gets the server's state again.
    UObject* mesh = E::fields(find_actor(u"Door_A")).get<UObject*>(u"m_SkeletalMeshComponent");
    // The new instance has the door's own anim class and the mesh as its outer, as a door that was
    // streamed in again would have. An instance of another class would not be taken for the door's
    // graph.
    UObject* fresh = NewObject(mesh, anim_of(u"Door_A")->GetClassPrivate());
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", fresh);
    const std::string again = "mechanism-sync applied id=" + std::to_string(door_id("door_a")) + " revision=2 step=0";
    // Revision 2 was already applied once with this same line. Only a second copy shows that the
    // state was applied again to the new instance, since the revision itself has not changed.
    EXPECT_TRUE(tick_until([&] { return count_prefix(audit(), again) == 2; }, 400)) << read_file(Folder / "world-policy-audit.log");
}

TEST_F(Mechanisms, ADoorWhosePoseNeverSettlesIsRetriedAndReported) {
    start_doors(kTwoDoors);
    // In this level Door_B stays in Idle_0 whatever step it is told to take, so the apply for step
    // 1 can never pass its pose check.
    receive(other_players_state("door_b", 1, 1));
    const std::string retry = "mechanism-sync107 pose retry id=" + std::to_string(door_id("door_b")) + " target=1 actual=Idle_0";
    // 12 s of checks, then one line; the apply starts again from the snapshot 10 s later.
    ASSERT_TRUE(tick_until([&] { return audit_has(retry); }, 2000)) << read_file(Folder / "world-policy-audit.log");
    const auto& record = Policy.mech.records.at(door_id("door_b"));
    EXPECT_EQ(record.stage, 1);
    EXPECT_EQ(record.pose_retry_count, 1u);
    // The next attempt is due 10 s after the failure. The bound of 9 s leaves room for the time
    // between the failure and this check.
    EXPECT_GE(record.next_action_ms, Now + 9000);
    EXPECT_EQ(count_prefix(audit(), "mechanism-sync applied id=" + std::to_string(door_id("door_b"))), 0u);

    // The retry starts again from the snapshot with its graph reset; after eight lines no more.
    const std::string reset = "mechanism-sync107 snapshot reset id=" + std::to_string(door_id("door_b"));
    EXPECT_EQ(count_prefix(audit(), reset), 1u);
    ASSERT_TRUE(tick_until([&] { return count_prefix(audit(), reset) == 2; }, 1000)) << read_file(Folder / "world-policy-audit.log");
    auto& again = Policy.mech.records.at(door_id("door_b"));
    // Setting the count to 8 saves waiting through seven more rounds. The next failure raises it
    // to 9 and must add no line, so the one line from the first failure stays the only one.
    again.pose_retry_count = 8;
    ASSERT_TRUE(tick_until([&] { return again.pose_retry_count == 9; }, 2000));
    EXPECT_EQ(count_prefix(audit(), retry), 1u) << "no line past the eighth";
}

TEST_F(Mechanisms, ALocalUseSendsOneStepThenReleasesAndRepliesSettleTheClaim) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    // The door is used through the simulated game, not through the policy. The policy has to
    // notice the use on its own ticks, open a claim and then send the intent.
    ASSERT_TRUE(tick_until([&] { return !Sent.empty(); }, 50));
    EXPECT_EQ(Sent[0].sequence, 1u);
    EXPECT_EQ(Sent[0].epoch, 7u);
    EXPECT_EQ(Sent[0].mechanism_id, door_id("door_a"));
    EXPECT_EQ(Sent[0].from_step, 0);
    EXPECT_EQ(Sent[0].to_step, 1);
    EXPECT_EQ(Sent[0].step_count, 2);
    EXPECT_EQ(Sent[0].busy, 1);
    EXPECT_EQ(Sent[0].direction, 1);
    EXPECT_EQ(Policy.recent_mechanism_interaction_code(), 7);

    // The server accepts it for this player, who then holds the door.
    MechanismState reply = other_players_state("door_a", 1, 1);
    // The reply names the sequence of the first intent, and source and owner are both 1, the local
    // player. That makes it an acceptance of the own intent and not a state from someone else.
    reply.reply_sequence = 1;
    reply.source_player = 1;
    reply.owner_player = 1;
    reply.busy = 1;
    receive(reply);
    // Checked right after the reply with no tick in between: the local use is already taking the
    // door to step 1, so the accepted state counts as applied and must not be played a second
    // time.
    EXPECT_EQ(Policy.mech.records.at(door_id("door_a")).applied_revision, 1u);
    // When the use ends the door is released at once with a non-busy intent.
    ASSERT_TRUE(tick_until([&] { return Sent.size() >= 2 && Sent.back().busy == 0; }, 200));
    // A release changes no step: from and to are both 1, and only the busy flag tells the server
    // that the door is free.
    EXPECT_EQ(Sent.back().from_step, 1);
    EXPECT_EQ(Sent.back().to_step, 1);
    // Each intent that was sent took the next number, so with no failed send the last number
    // equals the count of intents.
    EXPECT_EQ(Sent.back().sequence, Sent.size());
    EXPECT_TRUE(has("Door_A", "step=1 graph=Idle_1 yaw=90"));
    // 1250 ms after the last native-use check the interaction code is 0 again.
    EXPECT_EQ(Policy.recent_mechanism_interaction_code(), 0);
}

// A local use opens a claim only within 600 of the mechanism's place (the catalog row's, here the
// origin); an intent left without a reply for more than 5000 ms is released with a line.
TEST_F(Mechanisms, AUseClaimsOnlyWithin600AndAnUnansweredIntentIsReleased) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    UObject* root = E::fields(World->pawn()).get<UObject*>(u"RootComponent");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    // The door stands at x 100 but its catalog row says 0. At 601 the pawn is 501 from the actor
    // and 601 from the row's place, so the missing claim shows that the distance is taken from the
    // catalog.
    E::fields(root).set_vector(u"RelativeLocation", {601, 0, 0});
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until([&] { return record.native_use; }, 50));
    EXPECT_FALSE(record.claim_pending);
    // The first use has to end before the next one starts, because the claim is decided for a new
    // use. Without this wait the second use_door could fall into the use already refused.
    ASSERT_TRUE(tick_until([&] { return !record.native_use; }, 500));
    EXPECT_TRUE(Sent.empty()) << "no claim at 601";

    // Exactly 600 still counts as near enough, so together with the 601 above this fixes the limit
    // to the unit.
    E::fields(root).set_vector(u"RelativeLocation", {600, 0, 0});
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until([&] { return !Sent.empty(); }, 50));
    EXPECT_TRUE(record.claim_pending);
    const double sent_at = record.last_send_ms;
    ASSERT_NE(record.in_flight_sequence, 0u);
    ASSERT_TRUE(tick_until([&] { return audit_has("mechanism-sync acknowledgement retry id=" + std::to_string(door_id("door_a"))); }, 1000));
    EXPECT_GT(Now - sent_at, 5000);
    EXPECT_LE(Now - sent_at, 6000) << "a pass may be cut short by its 2 ms budget";
}

// A state the client already shows (revision not above the applied one) leaves its claim alone;
// a newer state from another player ends it.
TEST_F(Mechanisms, AStateAlreadyShownLeavesTheClaim) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    receive(other_players_state("door_a", 5, 1));
    // The applied revision and the claim are written straight into the record, with no ticks run.
    // The next state then meets a client that already shows revision 5 while its own use is still
    // open.
    record.applied_revision = 5;
    record.claim_pending = true;
    record.use_evidence = true;
    receive(other_players_state("door_a", 5, 1));
    EXPECT_TRUE(record.claim_pending);
    EXPECT_TRUE(record.use_evidence);
    // Revision 6 is above the applied 5 and comes from another player, so the local claim and the
    // evidence for it both end.
    receive(other_players_state("door_a", 6, 0));
    EXPECT_FALSE(record.claim_pending);
    EXPECT_FALSE(record.use_evidence);
}

// A motion's start in local time is its age on the server clock (the later of the send time and
// the estimated server clock now) taken from now.
TEST_F(Mechanisms, AMotionStartsItsServerAgeBeforeNow) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    MechanismState s = other_players_state("door_a", 1, 1);
    s.motion_id = 1;
    s.motion_from_step = 0;
    s.motion_start_ms = 600;
    s.server_time_ms = 1000;
    s.animate = 1;
    auto bytes = VekTest::encode_mechanism_state(s);
    // The message goes straight to the policy because the third argument is the estimated server
    // clock. With 0 the send time is the later one: 1000 - 600 makes the motion 400 ms old.
    Policy.apply_mechanism_state_message(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(record.motion_start_ms, Now - 400);
    // Revision and motion number both rise, so this counts as a new motion and its start is worked
    // out again. The clock of 1500 is now later than the send at 1000, and 1500 - 600 gives 900.
    s.revision = 2;
    s.motion_id = 2;
    bytes = VekTest::encode_mechanism_state(s);
    Policy.apply_mechanism_state_message(bytes.data(), bytes.size(), 1500);
    EXPECT_EQ(record.motion_start_ms, Now - 900) << "the server clock now is later than the send";
}

// A door used locally runs its mesh at full tick; a session that ends while the local pawn is gone
// (the policy disarmed) still gives the mesh its own settings back on the next tick.
TEST_F(Mechanisms, ASessionEndedWhileDisarmedRestoresTheDoorMeshAtTheNextTick) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    UObject* mesh = E::fields(find_actor(u"Door_A")).get<UObject*>(u"m_SkeletalMeshComponent");
    // 3 differs from the 0 that the policy sets during a use, so the last check can tell a
    // restored value from one left behind.
    E::fields(mesh).set<std::uint8_t>(u"VisibilityBasedAnimTickOption", 3);
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id("door_a")).mesh_tick_override.saved; }, 50))
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(E::fields(mesh).get<std::uint8_t>(u"VisibilityBasedAnimTickOption"), 0);

    // A tick without a world disarms the policy while the override is still on the mesh. Ending
    // the session in this state cannot rely on the normal door work, so the mesh waits in
    // mesh_restore for the next tick.
    Policy.tick(nullptr, {}, {}, false);
    ASSERT_FALSE(Policy.armed);
    Policy.end_mechanism_session();
    Policy.tick(nullptr, {}, {}, false);
    EXPECT_TRUE(Policy.mech.mesh_restore.empty());
    EXPECT_EQ(E::fields(mesh).get<std::uint8_t>(u"VisibilityBasedAnimTickOption"), 3);
}

TEST_F(Mechanisms, RefusedAndStaleRepliesAndIntentPacing) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    const MechanismCatalogEntry& row = *Policy.catalog_row(door_id("door_a"));
    // A failed send spends its number; a door's step change goes out at once, a busy refresh
    // waits 200 ms.
    SenderWorks = false;
    // This send fails but still spends sequence 1, so the next one goes out as 2. The failure also
    // leaves nothing in flight, or the second send would be held back.
    EXPECT_FALSE(Policy.send_mechanism_intent(door_id("door_a"), record, row, Now, 0, 1, 2, 1, 0));
    SenderWorks = true;
    ASSERT_TRUE(Policy.send_mechanism_intent(door_id("door_a"), record, row, Now, 0, 1, 2, 1, 0));
    EXPECT_EQ(Sent.back().sequence, 2u);
    EXPECT_FALSE(Policy.send_mechanism_intent(door_id("door_a"), record, row, Now, 0, 1, 2, 1, 0)) << "one in flight";
    // Refused with no server state: back to the step the intent started from.
    MechanismState refused;
    // Only the epoch, the id and the answered sequence are set, so the state is not accepted and
    // carries no step. The door has to go back to step 0, the from step of intent 2, and stage 1
    // starts that apply.
    refused.epoch = 7;
    refused.mechanism_id = door_id("door_a");
    refused.reply_sequence = 2;
    receive(refused);
    EXPECT_TRUE(record.rejected);
    EXPECT_EQ(record.in_flight_sequence, 0u);
    EXPECT_EQ(record.stage, 1);
    EXPECT_EQ(record.target_step, 0);
    // From and to are both 1, so this is a busy refresh and has to keep its distance from the last
    // send. The reply has cleared the intent in flight, which leaves the pacing as the only reason
    // to refuse it: 199 ms is too soon, 200 ms is enough.
    EXPECT_FALSE(Policy.send_mechanism_intent(door_id("door_a"), record, row, Now + 199, 1, 1, 2, 1, 0));
    ASSERT_TRUE(Policy.send_mechanism_intent(door_id("door_a"), record, row, Now + 200, 1, 1, 2, 1, 0));

    // A stale reply to the own intent marks the record refused without a line.
    receive(other_players_state("door_a", 5, 1));
    const std::size_t lines = audit().size();
    // Revision 4 is below the 5 just received, so its step must not be taken over. It still
    // answers the own intent, which therefore has to be settled as refused instead of waiting for
    // its timeout.
    MechanismState stale = other_players_state("door_a", 4, 0);
    stale.reply_sequence = record.in_flight_sequence;
    receive(stale);
    EXPECT_TRUE(record.rejected);
    EXPECT_EQ(record.in_flight_sequence, 0u);
    EXPECT_EQ(audit().size(), lines);
    // A state without animation is stored with its motion seen.
    MechanismState still = other_players_state("door_a", 6, 0);
    // Motion 6 is not above revision 6 and goes from step 1 to the different step 0, so the field
    // rules accept it. Animate stays 0, yet the motion is marked as seen.
    still.motion_id = 6;
    still.motion_from_step = 1;
    still.server_time_ms = 10;
    receive(still);
    EXPECT_EQ(record.motion_seen, 6u);
}

TEST_F(Mechanisms, TheCurrentStepQueryIsCorrectedOncePerUseForADoorAnotherPlayerMoved) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    receive(other_players_state("door_a", 1, 1));
    ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id("door_a")).applied_revision == 1; }));
    UObject* component = E::fields(find_actor(u"Door_A")).get<UObject*>(u"DoorInteractive");
    UObject* use = E::fields(find_actor(u"Door_A")).get<UObject*>(u"m_InteractiveComponent");
    EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << "not in use";
    E::fields(use).set<int32>(u"m_NumUses", 1);
    // The game asks with step 0 although the server's state and the pose are at 1. The returned 1
    // replaces the game's value for this one query.
    EXPECT_EQ(Policy.override_door_current_step(component, 0), std::optional<std::int32_t>(1));
    EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << "once per use";
    // The once-per-use mark is cleared before each further question. Otherwise the mark alone
    // would refuse it and the rule under test would not be reached.
    Policy.mech.records.at(door_id("door_a")).query_corrected = false;
    EXPECT_FALSE(Policy.override_door_current_step(component, 2).has_value()) << "only two-step values";
    Policy.mech.records.at(door_id("door_a")).query_corrected = false;
    Policy.mech.records.at(door_id("door_a")).last_state.source_player = 1;
    EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << "the local player moved it";

    // A refused state, stage 7, and a state never applied before stage 4 are left to the game.
    struct Case {
        const char* what;
        bool rejected;
        int stage;
        std::uint64_t applied;
        bool corrected;
    };
    // Each case sets all the fields it depends on, so the order of the cases does not matter. The
    // last two fix the boundary for a state that was never applied: stage 3 is too early for a
    // correction and stage 4 is enough.
    for (const Case& c : {Case{"applied", false, 0, 1, true}, Case{"rejected", true, 0, 1, false}, Case{"stage 7", false, 7, 1, false},
                          Case{"not applied, stage 3", false, 3, 0, false}, Case{"not applied, stage 4", false, 4, 0, true}}) {
        auto& record = Policy.mech.records.at(door_id("door_a"));
        // The part above left the local player as the source, which alone would block the
        // correction, so the other player is put back.
        record.last_state.source_player = 2;
        record.query_corrected = false;
        record.rejected = c.rejected;
        record.stage = c.stage;
        record.applied_revision = c.applied;
        EXPECT_EQ(Policy.override_door_current_step(component, 0).has_value(), c.corrected) << c.what;
    }

    // Outside a session, in dry run, or when the door shows another step than the server's: the
    // game's step stands.
    auto& record = Policy.mech.records.at(door_id("door_a"));
    // The record is brought back to a state in which the correction is given. Each gate below is
    // then the only thing that can take it away.
    record.stage = 0;
    record.applied_revision = 1;
    struct Gate {
        const char* what;
        std::function<void(bool)> set;
    };
    for (const Gate& g : {Gate{"no session", [&](bool on) { Policy.mech.epoch = on ? 0 : 7; }},
                          Gate{"dry run", [&](bool on) { Policy.settings.dry_run = on; }},
                          Gate{"another step than the server's", [&](bool on) { record.last_state.step = on ? 0 : 1; }}}) {
        // The mark is cleared before both questions: the second one needs it because an earlier
        // correction would have used up the one allowed per use. Asking again with the gate lifted
        // proves that the gate, and nothing else, caused the refusal.
        record.query_corrected = false;
        g.set(true);
        EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << g.what;
        g.set(false);
        record.query_corrected = false;
        EXPECT_TRUE(Policy.override_door_current_step(component, 0).has_value()) << g.what;
    }
    // An anim instance of another class (here one derived from the door's) is not the door's graph.
    UObject* mesh = E::fields(find_actor(u"Door_A")).get<UObject*>(u"m_SkeletalMeshComponent");
    UObject* door_anim = E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
    // A derived class would pass an ordinary "is a" check, so this case demands that the anim
    // class is exactly the door's.
    UClass* derived = E::ClassBuilder(u"/Game/Test/OtherDoorAnim.OtherDoorAnim_C", door_anim->GetClassPrivate()).finish();
    UObject* other = NewObject(mesh, derived);
    // The pose fields are copied so that the two instances differ only in class and not in the
    // step they show.
    for (const char16_t* field : {u"m_State", u"m_ForceState"}) E::fields(other).set<int32>(field, E::fields(door_anim).get<int32>(field));
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", other);
    record.query_corrected = false;
    EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << "another anim class";
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", door_anim);
}

TEST_F(Mechanisms, RegistrationKeepsTheLastStateAndTheSideListsAreBounded) {
    std::string doors;
    // 257 is one more than the close candidates may hold: that list and its lines stop at 256,
    // while interactive_objects takes all 257. The comma goes in front of each door but the first,
    // to keep the JSON list valid.
    for (int i = 0; i < 257; ++i) doors += std::string(i ? "," : "") + R"({"kind": "door", "name": "Door_)" + std::to_string(i) + R"("})";
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},)" + doors + "]}");
    write_catalog(catalog_line(door_path("door_0"), std::string(kDoorClass) + "\t0\t0\t0\t1\n"));
    arm();
    EXPECT_EQ(Policy.mech.door_close_candidates.size(), 256u);
    EXPECT_EQ(count_prefix(audit(), "door-close-v3 registered: "), 256u);
    EXPECT_EQ(Policy.mech.interactive_objects.size(), 257u);

    // The doors were registered when the policy was armed, before any session. The session finds
    // Door_0's record already there, so its state can be stored at once.
    Policy.begin_mechanism_session(7, 1);
    receive(other_players_state("door_0", 3, 1));
    AActor* door = find_actor(u"Door_0");
    auto& record = Policy.mech.records.at(door_id("door_0"));
    // Stage 4 serves as a marker: a registration that started the record afresh would set it back
    // to 0.
    record.stage = 4;
    Policy.register_catalog_mechanism(door);
    EXPECT_EQ(record.stage, 4) << "the same actor again changes nothing";
    // A streamed-in new instance of the placed actor: a fresh record that keeps the last state and
    // gives the old mesh its saved settings back.
    record.actor.serial += 1;
    record.mesh_tick_override.saved = true;
    // The list is emptied first so that the single entry counted below must come from this
    // registration. It is there because the override was marked as saved.
    Policy.mech.mesh_restore.clear();
    Policy.register_catalog_mechanism(door);
    EXPECT_EQ(record.stage, 0);
    EXPECT_EQ(record.last_state.revision, 3u);
    // The new instance takes over the existing id and adds no second one, since the id comes from
    // the path and the path is unchanged.
    EXPECT_EQ(Policy.mech.ids.size(), 1u);
    EXPECT_EQ(Policy.mech.mesh_restore.size(), 1u);
    EXPECT_FALSE(record.mesh_tick_override.saved);
}

// The interaction code the local capture reads: a pending claim of a native use, checked less than
// 1250 ms ago, in an open session.
TEST_F(Mechanisms, TheInteractionCodeLastsUnder1250MsAfterTheLastUseCheck) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    auto& record = Policy.mech.records.at(door_id("door_a"));
    record.native_use = true;
    record.claim_pending = true;
    record.interaction_code = 9;
    struct Case {
        double age;
        std::uint8_t code;
    };
    // 1249 ms still counts and 1250 does not. An age of -1 means a check time later than now,
    // which gives no code instead of counting as recent.
    for (const Case& c : {Case{0, 9}, Case{1249, 9}, Case{1250, 0}, Case{-1, 0}}) {
        record.last_check_ms = Now - c.age;
        EXPECT_EQ(Policy.recent_mechanism_interaction_code(), c.code) << c.age;
    }
    record.last_check_ms = Now;
    // The check time is fresh and the claim was still pending, so the 0 that follows comes from
    // the closed session and not from age.
    Policy.end_mechanism_session();
    EXPECT_EQ(Policy.recent_mechanism_interaction_code(), 0) << "no session";
}

TEST_F(Mechanisms, NoMechanismWorkInDryRunOrWithoutASession) {
    VekMP::WorldPolicySettings settings;
    settings.dry_run = true;
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})", settings);
    // Using the door still works in dry run; it is the claim, the messages and the interaction
    // code that must stay away.
    ASSERT_TRUE(VekSim::use_door(find_actor(u"Door_A")));
    ticks(20);
    EXPECT_TRUE(Sent.empty());
    EXPECT_EQ(Policy.recent_mechanism_interaction_code(), 0);
}

TEST_F(Mechanisms, TheApplyProbeChoosesWithinTwelveMetresWaitsForItsCooldownAndExcludesLocks) {
    // The pawn stands at the origin: a door exactly 1200 away is out of reach, one at 1199 is not.
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 1200}, {"kind": "door", "name": "Door_B", "x": -1199})");
    E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    // A request is only noted; the tick that follows chooses a door and starts the probe. Without
    // the tick there would be no line to check.
    const auto request = [&](bool open) {
        VekMP::request_mechanism_apply_probe(Policy, open);
        tick();
    };
    request(true);
    EXPECT_TRUE(audit_has("mechanism-apply-probe selected target=1: IO_XT_Door_C /Game/Maps/SimMap.SimMap:PersistentLevel.Door_B"))
        << read_file(Folder / "world-policy-audit.log");
    VekMP::request_mechanism_apply_probe(Policy, true);
    // -1 means that no request is waiting. A request made during a probe is dropped and not kept,
    // so it cannot start a second probe once this one ends.
    EXPECT_EQ(Policy.apply_probe_request, -1) << "ignored while a probe runs";
    ASSERT_TRUE(tick_until([&] { return Policy.probe.phase == 0; }, 500));
    EXPECT_TRUE(audit_has("mechanism-apply-probe completed; visual/collision verification REQUIRED"));
    // A completed probe leaves the door open, for the visual check.
    EXPECT_FALSE(audit_has("mechanism-apply-probe restored"));
    EXPECT_TRUE(has("Door_B", "step=1")) << report()["Door_B"];
    request(true);
    EXPECT_EQ(audit().back(), "mechanism-apply-probe cooldown; wait 10 seconds");

    // A door with a lock is excluded with its own reason before the probe changes anything.
    ticks(500);
    UObject* item = E::fields(E::fields(find_actor(u"Door_B")).get<UObject*>(u"m_InteractiveComponent")).get<UObject*>(u"m_InteractItem");
    E::fields(item).set<int32>(u"m_LockDifficulty", 3);
    // The ticks above outlast the 10 second cooldown. Without them this request would get the
    // cooldown line and would not reach the lock check.
    request(false);
    EXPECT_TRUE(audit_has("mechanism-apply-probe aborted: key/lock-defined object excluded from forced test"));
    EXPECT_TRUE(has("Door_B", "step=1")) << report()["Door_B"];
    EXPECT_FALSE(audit_has("mechanism-apply-probe restored"));
}

// A lever in use drives a gate within 25 m of it (by the catalog's places): the gate's step goes
// to the server linked to the lever. A gate the other lever moves 25.01 m away is not linked, so
// its step is not claimed.
TEST_F(Mechanisms, ALeverInUseLinksOnlyAGateWithin25Metres) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "lever", "name": "Lever_A", "x": 0, "y": 0, "z": 0, "drives": "Gate_Near"},
      {"kind": "lever", "name": "Lever_B", "x": 0, "y": 100, "z": 0, "drives": "Gate_Far"},
      {"kind": "door", "name": "Gate_Near", "class": "First_Zone_Door", "x": 2500, "y": 0, "z": 0},
      {"kind": "door", "name": "Gate_Far", "class": "First_Zone_Door", "x": -2501, "y": 100, "z": 0}]})");
    const std::string lever = "/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c";
    // is_door_class refuses this class, while the catalog rows below still carry the door flag 1.
    const std::string gate = "/game/interactiveobjects/doors/first_zone_door.first_zone_door_c";
    // Gate_Near is 2500 from Lever_A and 2502 from Lever_B; Gate_Far 2501 from Lever_B, 2503 from Lever_A.
    write_catalog(catalog_line(door_path("lever_a"), lever + "\t0\t0\t0\t0\n") + catalog_line(door_path("lever_b"), lever + "\t0\t100\t0\t0\n") +
                  catalog_line(door_path("gate_near"), gate + "\t2500\t0\t0\t1\n") +
                  catalog_line(door_path("gate_far"), gate + "\t-2501\t100\t0\t1\n"));
    open_session();
    // At y 50 the pawn stands 50 from each lever, so both can be claimed and the distance from
    // lever to gate is the only thing that separates the two gates.
    E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 50, 0});
    ticks(5);
    // Both levers are in use together. Gate_Near could therefore be linked to the wrong one, and
    // Gate_Far has two levers to be tried against, both beyond 2500.
    ASSERT_TRUE(VekSim::use_lever(find_actor(u"Lever_A")));
    ASSERT_TRUE(VekSim::use_lever(find_actor(u"Lever_B")));
    const auto sent_for = [&](const std::string& name) {
        std::vector<MechanismIntent> out;
        for (const MechanismIntent& i : Sent)
            if (i.mechanism_id == door_id(name)) out.push_back(i);
        return out;
    };
    ASSERT_TRUE(tick_until([&] { return !sent_for("gate_near").empty(); }, 200)) << read_file(Folder / "world-policy-audit.log");
    EXPECT_EQ(sent_for("gate_near").front().linked_id, door_id("lever_a"));
    EXPECT_EQ(sent_for("gate_near").front().to_step, 1);
    ticks(100);
    // The text after the check is evaluated only when it fails, and then the list has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(sent_for("gate_far").empty()) << "linked to " << sent_for("gate_far").front().linked_id;
    // The gate did move in the level, so the absence of an intent comes from the link rule and not
    // from a gate that stood still.
    EXPECT_TRUE(has("Gate_Far", "step=1")) << "its own lever moved it: " << report()["Gate_Far"];
}

// A row known by id takes its path and place from the file when they agree; the refusals are
// logged, at most 16 of them one by one.
TEST_F(Mechanisms, TheCatalogFileCompletesRowsKnownByIdAndLogsWhatItRefuses) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    std::vector<MechanismCatalogEntry> rows = {{0x1234, u"", u"/game/interactiveobjects/interactive_winch.interactive_winch_c", 0, 0, 0, 0}};
    const std::string path = "/game/maps/simmap.simmap:persistentlevel.winch_a";
    const std::string winch = "/game/interactiveobjects/interactive_winch.interactive_winch_c";
    // The id is taken from the path that the file will give. With any other id the line would be
    // refused as a mismatch and could not complete the row.
    rows[0].id = VekMP::mechanism_id_of_path(std::u16string(path.begin(), path.end()));
    auto completed = rows;
    EXPECT_EQ(VekMP::parse_mechanism_catalog_rows(catalog_line(path, winch + "\t10\t20\t30\t0"), completed).completed, 1u);
    EXPECT_EQ(completed[0].object_path, std::u16string(path.begin(), path.end()));
    EXPECT_EQ(completed[0].z, 30);
    // A second copy of the row that is still without a path. The file now says door flag 1 where
    // the row has 0, so the line is refused as a whole and the path stays empty: a row is
    // completed in full or not at all.
    auto differs = rows;
    const auto refused = VekMP::parse_mechanism_catalog_rows(catalog_line(path, winch + "\t10\t20\t30\t1"), differs);
    EXPECT_EQ(refused.refusals, std::vector<std::string>{"line=1 reason=differs-from-built-in"});
    EXPECT_TRUE(differs[0].object_path.empty());

    std::string file = catalog_line(door_path("door_a"), std::string(kDoorClass) + "\t0\t0\t0\t1\n");
    const std::string wrong = VekMP::sha256_hex_of_string("another").substr(0, 16);
    // 17 lines, door_10 to door_26, share an id that belongs to none of their paths. That is one
    // more than the limit on single refusal lines, while the summary still counts all 17.
    for (int i = 0; i < 17; ++i) file += wrong + "\t" + door_path("door_" + std::to_string(i + 10)) + "\t" + kDoorClass + "\t0\t0\t0\t1\n";
    write_catalog(file);
    EXPECT_NE(Policy.catalog_row(door_id("door_a")), nullptr);
    EXPECT_EQ(Policy.catalog_row(door_id("door_10")), nullptr) << "an id that is not its path's is refused";
    const auto lines = audit();
    EXPECT_EQ(count_prefix(lines, "mechanism catalog row refused line="), 16u);
    EXPECT_EQ(count_prefix(lines, "mechanism catalog row refused line=2 reason=id-mismatch id=" + wrong + " pathId=" +
                                      VekMP::sha256_hex_of_string(door_path("door_10")).substr(0, 16)),
              1u);
    // Six rows are the five built-in ones and door_a. None was completed, because the file names
    // no path of a row known by id.
    EXPECT_EQ(count_prefix(lines, "mechanism catalog rows=6 fromFile=1 completed=0 refused=17"), 1u);
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

// The place of an actor is its unattached root's "RelativeLocation"; a root that is a class
// default object is not read.
TEST_F(Mechanisms, TheRootLocationReaderTakesOnlyAUsableRoot) {
    start_doors(kTwoDoors);
    AActor* door = find_actor(u"Door_A");
    const auto at = VekMP::Mech::read_root_relative_location(door);
    ASSERT_TRUE(at.has_value());
    EXPECT_DOUBLE_EQ(at->x, 100.0);
    UObject* root = E::fields(door).get<UObject*>(u"RootComponent");
    // A class default object is a valid object of the right class, so neither a null check nor a
    // class check would refuse it; the reader must look for default objects by themselves.
    E::fields(door).set<UObject*>(u"RootComponent", root->GetClassPrivate()->GetClassDefaultObject());
    EXPECT_FALSE(VekMP::Mech::read_root_relative_location(door).has_value());
    // The door gets its own root back, so that whatever runs after the test finds the actor as the
    // level made it.
    E::fields(door).set<UObject*>(u"RootComponent", root);
}

}  // namespace
}  // namespace VekTest
