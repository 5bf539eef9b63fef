// The remote weapon's upkeep and the torch fire against the simulated game, the table of what a
// remote player's weapon presents, and the work-prop tracker of scripted work animations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/items/remote/component_attach.hpp"
#include "mod/items/remote/proxy_visibility.hpp"
#include "mod/identity/replacement_gate.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/items/remote/work_props.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/e2e/session/e2e_process.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Runs the remote-item code against a simulated world, one step at a time. The fixture builds a
// world with a character as the remote player's proxy; a test fills the shared inputs, calls tick
// with a time it picks, and then reads engine fields, status words and log lines. The weapon
// record and the transition carry over from tick to tick, so the order and the times of the ticks
// within a test matter. The work-prop tests instead start a tracking, attach blanks, queue a
// release and run the update. The last tests call the visibility, animation and material helpers
// directly on the proxy's components.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// What the weapon presents, by case: the draw transition and the equipment state.
TEST(RemoteWeaponDecision, TheWeaponFollowsTransitionAndEquipment) {
    // The columns up to and including item are inputs; kind, hand, show, torch and socket are the
    // expected answer. The t_ columns describe the running transition, the others the state of
    // hand and equipment. A new row has to keep this order, since the table is filled by position.
    struct Case {
        const char* name;
        bool active, to_hand;
        std::uint8_t t_kind;
        std::uint32_t t_item;
        std::uint64_t now;
        std::uint8_t active_kind, equipped_kind;
        bool in_hand, equipped, spell, ranged;
        std::uint32_t item;
        std::uint8_t kind;
        bool hand, show, torch;
        const char16_t* socket;
    };
    // Two groups of rows pin exact limits. An item in the hand of kind 10, 250 ms into a draw
    // (1250), still shows kind 1 at the hip, while one millisecond later nothing is shown. A draw
    // at 2000, the end time itself, no longer presents anything.
    const std::uint32_t sword = item_id_of_key("1h_sword_01");
    // Transitions start at 1000, switch hands at 1300 and end at 2000.
    const Case cases[] = {
        {"sheathed sword at the hip", false, false, 0, 0, 5000, 0, 1, false, true, false, false, sword, 1, false, true, false, u"sword_holder_02Socket"},
        {"drawn sword in the hand", false, false, 0, 0, 5000, 1, 1, true, true, false, false, sword, 1, true, true, false, u"weapon_rSocket"},
        {"two-handed on the back", false, false, 0, 0, 5000, 0, 2, false, true, false, false, 1, 2, false, true, false, u"weapon_hold_back_up"},
        {"draw before the switch", true, true, 1, sword, 1200, 0, 1, false, true, false, false, sword, 1, false, true, false, u"sword_holder_02Socket"},
        {"draw after the switch", true, true, 1, sword, 1300, 1, 1, true, true, false, false, sword, 1, true, true, false, u"weapon_rSocket"},
        {"sheath before the switch", true, false, 1, sword, 1200, 0, 1, false, true, false, false, sword, 1, true, true, false, u"weapon_rSocket"},
        {"nothing equipped", false, false, 0, 0, 5000, 0, 0, false, false, false, false, 0, 0, false, false, false, u"sword_holder_02Socket"},
        {"a two-hander no longer equipped", false, false, 0, 0, 5000, 0, 2, false, false, false, false, 1, 2, false, false, false, u"weapon_hold_back_up"},
        {"a spell with nothing equipped", false, false, 0, 0, 5000, 9, 0, false, false, true, false, 0, 0, false, false, false, u"sword_holder_02Socket"},
        {"a bow equipped hides the sword", false, false, 0, 0, 5000, 7, 7, true, true, false, false, 1, 0, false, false, false, u"sword_holder_02Socket"},
        {"a spell hand hides the sword", false, false, 0, 0, 5000, 1, 1, true, true, true, false, sword, 1, false, true, false, u"sword_holder_02Socket"},
        {"torch in the hand", false, false, 0, 0, 5000, 5, 5, true, true, false, false, kTorchItemId, 5, true, true, true, u"weapon_rSocket"},
        {"torch sheathed is hidden", false, false, 0, 0, 5000, 0, 5, false, true, false, false, kTorchItemId, 5, false, false, false, u"sword_holder_02Socket"},
        {"torch sheath until the switch", true, false, 5, kTorchItemId, 1200, 0, 5, false, true, false, false, kTorchItemId, 5, true, true, true, u"weapon_rSocket"},
        {"torch sheath after the switch", true, false, 5, kTorchItemId, 1400, 0, 5, false, true, false, false, kTorchItemId, 5, false, false, true, u"sword_holder_02Socket"},
        {"a bow drawn while a torch sheathes", true, false, 5, kTorchItemId, 1200, 7, 5, true, true, false, true, kTorchItemId, 5, false, false, false, u"sword_holder_02Socket"},
        {"a casting hand during a draw", true, true, 1, sword, 1500, 9, 1, true, true, true, false, sword, 1, false, true, false, u"sword_holder_02Socket"},
        {"an item in the hand 250 ms into a draw", true, true, 1, sword, 1250, 10, 0, true, false, false, false, 0, 1, false, true, false, u"sword_holder_02Socket"},
        {"an item in the hand 251 ms into a draw", true, true, 1, sword, 1251, 10, 0, true, false, false, false, 0, 0, false, false, false, u"sword_holder_02Socket"},
        {"a sheath of another kind than the hand's", true, false, 1, sword, 1400, 3, 3, true, true, false, false, 0, 3, true, true, false, u"weapon_rSocket"},
        {"a draw at its end", true, true, 1, sword, 2000, 0, 1, false, false, false, false, sword, 1, false, false, false, u"sword_holder_02Socket"},
        {"torch sheath with the torch no longer equipped", true, false, 5, kTorchItemId, 1200, 0, 0, false, false, false, false, kTorchItemId, 5, true, true, true, u"weapon_rSocket"},
    };
    for (const Case& c : cases) {
        RemoteDrawTransition t;
        t.active = c.active;
        t.to_hand = c.to_hand;
        t.weapon_kind = c.t_kind;
        t.item_id = c.t_item;
        // These three times are the same for every row, so only now decides the phase. Take the
        // sword sheath at 1200: the inputs already say it is out of the hand, but the switch at
        // 1300 has not come, so weapon_rSocket is expected. The torch sheath at 1400 is past the
        // switch and expects the torch hidden, with its torch flag still set.
        t.start_ms = 1000;
        t.hand_switch_ms = 1300;
        t.end_ms = 2000;
        RemoteWeaponInputs in;
        in.active_kind = c.active_kind;
        in.equipped_kind = c.equipped_kind;
        in.in_hand = c.in_hand;
        in.weapon_equipped = c.equipped;
        in.spell_cast = c.spell;
        in.ranged_hand = c.ranged;
        // The kind of the ranged hand is only filled when the row asks for it. The row with the
        // bow and the sheathing torch is the one that does: at 1200 the torch alone would still be
        // shown in the hand, but with the ranged hand taken nothing is shown.
        in.ranged_kind = c.ranged ? 7 : 0;
        in.item_id = c.item;
        in.tick_ms = c.now;
        const WeaponPresentation p = decide_weapon_presentation(t, in);
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.in_hand, c.hand) << c.name;
        EXPECT_EQ(p.show, c.show) << c.name;
        EXPECT_EQ(p.torch, c.torch) << c.name;
        // The table holds bare pointers, so both sides become strings and the text is compared,
        // not the addresses.
        EXPECT_EQ(std::u16string(p.socket), std::u16string(c.socket)) << c.name;
    }
}

// googletest makes a new object of this class for each test, so the record, the transition, the
// inputs and the log start fresh every time. A test changes these members directly and calls tick.
class RemoteItemsInSim : public ::testing::Test {
protected:
    // The order matters: the proxy can only be spawned into a loaded world, and its mesh can only
    // be looked up once the proxy exists. Both pointers are then copied into the inputs, which is
    // where the upkeep reads them.
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
        ProxyMesh = component_named(Proxy, u"CharacterMesh0");
        in.player_id = 7;
        in.proxy = Proxy;
        in.mesh = ProxyMesh;
        // The line arrives as a view, and emplace_back makes an owned string of it, so the text
        // stays valid after the upkeep has returned.
        in.log = [this](std::string_view line) { Log.emplace_back(line); };
    }
    // The trackers live outside the fixture, in the list work_prop_trackers returns. Without this
    // reset a later test would start with trackers of meshes from a world that is gone, and they
    // would use up its budget of four.
    void TearDown() override { reset_work_prop_tracking(); }
    // Walks the actor's InstanceComponents array and returns the first component with exactly this
    // name, or null when none has it. The script array carries no element type, so the cast relies
    // on the property holding object pointers; empty entries are skipped.
    static UObject* component_named(UObject* actor, std::u16string_view name) {
        const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->GetName() == name) return c;
        }
        return nullptr;
    }
    // Sets the integer and the floating-point time to the same moment, so that transition phases
    // and retry times agree, then runs one whole upkeep. The result is true while a weapon is
    // shown and false when it is hidden or could not be shown.
    bool tick(double at) {
        in.tick_ms = static_cast<std::uint64_t>(at);
        in.now_ms = at;
        return update_remote_weapon_component(visual, transition, in);
    }
    // Counts the lines that contain the text anywhere. A line counts once however often the text
    // occurs in it, so a test can pass just the start of a long log line.
    int lines_with(const std::string& part) const {
        int n = 0;
        for (const std::string& line : Log) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // Declared first and so destroyed last of these members: the raw actor and component pointers
    // below belong to this world and are not owned by the fixture.
    std::unique_ptr<VekSim::SimWorld> World;
    // The inputs hold their own copies of this pointer and the mesh. A test that replaces the
    // proxy has to set in.proxy and in.mesh as well, or the upkeep goes on with the old ones.
    AActor* Proxy = nullptr;
    UObject* ProxyMesh = nullptr;
    // What the upkeep remembers between ticks: the component it made with its handle, what it is
    // attached to, the status word, the retry times, the repair counters and the torch fire.
    RemoteWeaponVisual visual;
    RemoteDrawTransition transition;
    RemoteWeaponInputs in;
    std::vector<std::string> Log;
};

// A player with nothing of a weapon wanted or left takes the short way: it leaves the record the
// whole tick leaves (the check time moved when due, and only then), and each of what it relies
// on, changed, sends the tick the whole way.
TEST_F(RemoteItemsInSim, TheWeaponAtRestTakesTheShortWayOnlyWhileNothingChanged) {
    // A whole tick comes first to bring the record to rest. The two status words matter, because
    // two of the cases below change one of them and expect the short way to refuse.
    EXPECT_FALSE(tick(1000));
    ASSERT_EQ(visual.status, u"hidden-no-equipped-melee-weapon");
    ASSERT_EQ(visual.fire.status, u"hidden");
    // Compares what both ways are expected to leave alike, the time of the next check included. It
    // uses EXPECTs, so every differing field is reported for a given time.
    const auto same = [](const RemoteWeaponVisual& a, const RemoteWeaponVisual& b) {
        EXPECT_EQ(a.actor, b.actor);
        EXPECT_EQ(a.component, b.component);
        EXPECT_EQ(a.configured, b.configured);
        EXPECT_EQ(a.shown, b.shown);
        EXPECT_EQ(a.refresh, b.refresh);
        EXPECT_EQ(a.last_in_hand, b.last_in_hand);
        EXPECT_EQ(a.attach_parent, b.attach_parent);
        EXPECT_EQ(a.socket, b.socket);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.fire.status, b.fire.status);
        EXPECT_EQ(a.fire.lit, b.fire.lit);
        EXPECT_EQ(a.next_check_ms, b.next_check_ms);
    };
    for (const double at : {1050.0, 1200.0, 1300.0}) {  // not due, due, not due
        SCOPED_TRACE(at);
        // The copy is taken before either way runs, so both start from the same record. The whole
        // tick works on the copy, the short way on the real one, and the real one is carried into
        // the next round.
        RemoteWeaponVisual whole = visual;
        in.tick_ms = static_cast<std::uint64_t>(at);
        in.now_ms = at;
        EXPECT_FALSE(update_remote_weapon_component(whole, transition, in));
        ASSERT_TRUE(rest_remote_weapon_component(visual, transition, in.in_hand, in.weapon_equipped, in.proxy, in.mesh, at));
        same(visual, whole);
    }
    // Only the tick at 1200 was due, and it set the next check to 1200 + 150 = 1350. Had the tick
    // at 1300 moved it too, this would read 1450.
    EXPECT_EQ(visual.next_check_ms, 1350.0);

    const RemoteWeaponVisual rest = visual;
    auto* other = reinterpret_cast<UObject*>(0x7000);  // never dereferenced: the short way only compares it
    // Destroying the actor leaves a pointer that is not null but no longer names a live actor, so
    // the proxy case below tests liveness and not just a null check.
    AActor* gone = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    World->destroy_actor(gone);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each entry changes one thing. The lambdas work on the fixture's members by reference, so a
    // change takes effect when the loop calls it, after the state has been put back.
    const std::vector<Case> cases = {
        {"a transition", [&] { transition.active = true; }},
        {"in the hand", [&] { in.in_hand = true; }},
        {"equipped", [&] { in.weapon_equipped = true; }},
        {"an actor", [&] { visual.actor = other; }},
        {"an actor handle", [&] { visual.actor_handle = 5; }},
        {"a component", [&] { visual.component = other; }},
        {"a component handle", [&] { visual.component_handle = 5; }},
        {"configured", [&] { visual.configured = true; }},
        {"shown", [&] { visual.shown = true; }},
        {"a refresh", [&] { visual.refresh = true; }},
        {"last in the hand", [&] { visual.last_in_hand = true; }},
        {"an attach parent", [&] { visual.attach_parent = other; }},
        {"an attached generation", [&] { visual.attached_generation = 2; }},
        {"a socket", [&] { visual.socket = u"weapon_rSocket"; }},
        {"the fire lit", [&] { visual.fire.lit = true; }},
        {"a fire actor", [&] { visual.fire.actor = other; }},
        {"a fire root handle", [&] { visual.fire.root_handle = 5; }},
        {"the fire's status", [&] { visual.fire.status = u"active"; }},
        {"the weapon's status", [&] { visual.status = u"proxy-or-mesh-unavailable"; }},
        {"the proxy gone", [&] { in.proxy = gone; }},
        {"no mesh", [&] { in.mesh = nullptr; }},
    };
    // Each round restores the resting state and first shows that the short way accepts it, so the
    // refusal that follows can only come from the one change. The second call uses 1400, past the
    // check due at 1350, so a call that moved the check time before refusing would be caught.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        visual = rest;
        transition = {};
        in.in_hand = in.weapon_equipped = false;
        in.proxy = Proxy;
        in.mesh = ProxyMesh;
        ASSERT_TRUE(rest_remote_weapon_component(visual, transition, in.in_hand, in.weapon_equipped, in.proxy, in.mesh, 1300.0));
        c.change();
        // Taken after the change, because most changes write into the record themselves; the
        // comparison must only see what the refused call did.
        const RemoteWeaponVisual before = visual;
        EXPECT_FALSE(rest_remote_weapon_component(visual, transition, in.in_hand, in.weapon_equipped, in.proxy, in.mesh, 1400.0));
        EXPECT_EQ(visual.next_check_ms, before.next_check_ms) << "nothing written";
    }
    visual = rest;
}

// One record is taken through the torch's whole life: lit, its fire lost, sheathed, drawn again,
// put out by a transition and replaced by a sword. Each stage builds on the state and the time the
// one before it left behind.
TEST_F(RemoteItemsInSim, ALitTorchBurnsInTheHandAndGoesWithIt) {
    in.item_id = kTorchItemId;
    in.active_kind = in.equipped_kind = 5;
    in.in_hand = in.weapon_equipped = true;
    ASSERT_TRUE(tick(1000)) << narrow(visual.status);
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItLs_Torchburned");
    EXPECT_EQ(visual.fire.status, u"active");
    ASSERT_TRUE(is_live_object(visual.fire.actor));
    EXPECT_EQ(visual.fire.actor->GetClassPrivate()->GetName(), u"TorchFire_Actor_C");
    // Looks the actor up again at every call. The fire is replaced several times below, and a
    // field view kept from the first actor would read an object that is gone.
    auto fire = [&] { return E::fields(visual.fire.actor); };
    EXPECT_TRUE(fire().get_bool(u"Is Equipped"));
    EXPECT_FALSE(fire().get_bool(u"ToExtinguish"));
    EXPECT_FLOAT_EQ(fire().get<float>(u"TargetBrightness"), 5.0f);
    EXPECT_FALSE(fire().get_bool(u"bHidden"));
    // The fire hangs on the weapon component, not on the proxy's mesh, so it moves with the torch
    // and needs only a height offset of its own.
    EXPECT_EQ(E::fields(visual.fire.root).get<UObject*>(u"AttachParent"), visual.component);
    EXPECT_NEAR(E::fields(visual.fire.root).get_vector(u"RelativeLocation").Z, kTorchFireRelativeZ, 1e-3);
    // The fire is spawned hidden and becomes active in the same tick, which gives one line for
    // each of the two stages.
    EXPECT_EQ(lines_with("stage=torch-fire-spawned-hidden player=7"), 1);
    EXPECT_EQ(lines_with("stage=torch-fire-active player=7 class=TorchFire_Actor_C relativeZ=52.5996"), 1);
    tick(1200);
    EXPECT_EQ(lines_with("stage=torch-fire-active"), 1) << "the same word again is not logged";

    // A fire actor that left the world is replaced in the same call.
    UObject* first = visual.fire.actor;
    World->destroy_actor(static_cast<AActor*>(first));
    ASSERT_TRUE(tick(1400));
    EXPECT_TRUE(is_live_object(visual.fire.actor));
    // The old actor is destroyed but its pointer is still in the record, so the upkeep has to
    // notice the loss itself. A different address shows that it made a new actor.
    EXPECT_NE(visual.fire.actor, first);
    EXPECT_EQ(visual.fire.status, u"active");

    // Sheathed: the torch is never holstered; with no torch presented its fire is destroyed.
    UObject* lit = visual.fire.actor;
    // The equipment inputs stay at the torch; only the hand is emptied. This is the table's row of
    // the sheathed torch: nothing is shown and no torch is presented, so the fire goes while the
    // weapon component stays, merely invisible.
    in.in_hand = false;
    in.active_kind = 0;
    EXPECT_FALSE(tick(1600));
    EXPECT_EQ(visual.status, u"hidden-no-equipped-melee-weapon");
    EXPECT_FALSE(E::fields(visual.component).get_bool(u"bVisible"));
    EXPECT_FALSE(is_live_object(lit));
    EXPECT_FALSE(torch_fire_recorded(visual.fire));

    // Drawn again: a new fire; a sword instead destroys it.
    in.in_hand = true;
    in.active_kind = 5;
    ASSERT_TRUE(tick(1700));
    EXPECT_EQ(visual.fire.status, u"active");
    lit = visual.fire.actor;
    // A torch sheath: after its hand switch the torch is hidden and its fire put out, not destroyed.
    transition.active = true;
    transition.to_hand = false;
    transition.weapon_kind = 5;
    transition.item_id = kTorchItemId;
    transition.start_ms = 1700;
    transition.hand_switch_ms = 1750;
    transition.end_ms = 2500;
    in.in_hand = false;
    in.active_kind = 0;
    EXPECT_FALSE(tick(1760));
    EXPECT_EQ(visual.fire.status, u"hidden");
    EXPECT_FALSE(visual.fire.lit);
    ASSERT_TRUE(is_live_object(lit));
    EXPECT_TRUE(fire().get_bool(u"bHidden"));
    EXPECT_TRUE(fire().get_bool(u"ToExtinguish"));
    // The transition has to be cleared as well as the hand filled, since 1770 still lies inside it
    // and it would keep the torch hidden.
    transition = RemoteDrawTransition{};
    in.in_hand = true;
    in.active_kind = 5;
    ASSERT_TRUE(tick(1770));
    EXPECT_EQ(visual.fire.status, u"active");
    // The weapon stays shown here, but the torch is no longer what is presented, and that alone is
    // enough to destroy the fire.
    in.item_id = item_id_of_key("1h_sword_01");
    in.active_kind = in.equipped_kind = 1;
    ASSERT_TRUE(tick(1800));
    EXPECT_EQ(visual.fire.status, u"destroyed");
    EXPECT_FALSE(is_live_object(lit));
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItMw_1H_Sword_01");
}

// A mesh that cannot be loaded, the torch's too, drops the fallback mesh of its hand class (loaded
// again when next needed) and waits 2 s.
TEST_F(RemoteItemsInSim, AMeshThatCannotLoadDropsTheFallbackOfItsHandClass) {
    // The fallback is loaded beforehand so that the record holds something to drop; otherwise the
    // null check at the end would hold without the upkeep doing anything.
    visual.fallback_1h = load_soft_object_path(u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01");
    ASSERT_NE(visual.fallback_1h, nullptr);
    const std::u16string torch = u"/Game/Assets/Items/Misc/SM_ItLs_Torchburned.SM_ItLs_Torchburned";
    // An earlier test may have left the torch mesh in memory. It is marked as garbage and
    // collected, so that the tick has to load it anew and meets the gate set below.
    if (UObject* loaded = load_soft_object_path(torch)) {
        loaded->MarkAsGarbage();
        Engine::collect_garbage();
    }
    VekSim::sim_asset_gate(torch, true, 0);
    in.item_id = kTorchItemId;
    in.active_kind = in.equipped_kind = 5;
    in.in_hand = in.weapon_equipped = true;
    // The result is kept and the gates are cleared before anything is judged, because the gates
    // are not part of the fixture and would otherwise reach into later tests.
    const bool shown = tick(1000);
    VekSim::clear_sim_asset_gates();
    EXPECT_FALSE(shown);
    EXPECT_EQ(visual.status, u"mesh-asset-unavailable");
    EXPECT_EQ(visual.fallback_1h, nullptr);
    // The failed load at 1000 plus the 2000 ms wait.
    EXPECT_EQ(visual.create_retry_ms, 3000.0);
}

// Breaks one thing at a time on an attached sword and expects the next due tick to repair it,
// count it and log it, leaving the weapon as it was before.
TEST_F(RemoteItemsInSim, UpkeepRepairsWhatTheGameBreaks) {
    in.item_id = item_id_of_key("1h_sword_01");
    in.active_kind = in.equipped_kind = 1;
    in.in_hand = in.weapon_equipped = true;
    in.identity_generation = 3;
    ASSERT_TRUE(tick(1000));
    EXPECT_EQ(visual.status, u"attached-in-hand");
    // The game has no "SpawnActorMeshInSocket" here: the proxy carries the fallback component.
    EXPECT_EQ(visual.actor, nullptr);
    EXPECT_EQ(visual.component->GetOuterPrivate(), Proxy);

    // The counter is a pointer to a member of the record, so one loop can read a different counter
    // for each step. The line is only the start or a part of the expected log line.
    struct Step {
        const char* name;
        std::function<void()> breakage;
        std::string line;
        std::int32_t RemoteWeaponVisual::*counter;
    };
    // The order of the steps matters: the first raises the identity generation to 4, and the lines
    // of all later steps carry that number.
    const Step steps[] = {
        {"a new identity mesh", [&] { in.identity_generation = 4; }, "stage=remote-weapon-reattached player=7 generation=4 weapon=1",
         &RemoteWeaponVisual::reattachments},
        {"a swapped mesh", [&] { E::fields(visual.component).set<UObject*>(u"StaticMesh", load_soft_object_path(u"/Engine/BasicShapes/Cube.Cube")); },
         "stage=remote-weapon-mesh-repair player=7 generation=4 weapon=1", &RemoteWeaponVisual::mesh_repairs},
        {"a cleared visibility", [&] { E::fields(visual.component).set_bool(u"bVisible", false); },
         "stage=remote-weapon-visibility-repaired player=7 generation=4 weapon=1", &RemoteWeaponVisual::visibility_repairs},
        {"a moved attachment", [&] { attach_component_to(visual.component, VekSim::root_component(Proxy), {}, AttachRule::snap); },
         "stage=remote-weapon-reattached player=7 generation=4 weapon=1 itemId=", &RemoteWeaponVisual::reattachments},
    };
    double at = 1000;
    for (const Step& step : steps) {
        const std::int32_t before = visual.*step.counter;
        // The counts are compared as increases, not as totals. The moved attachment logs a line
        // that also contains the first step's text, and both steps raise the same counter, so a
        // fixed count of one would fail.
        const int lines = lines_with(step.line);
        step.breakage();
        at += 200;  // past the 150 ms check interval
        ASSERT_TRUE(tick(at)) << step.name << ": " << narrow(visual.status);
        EXPECT_EQ(visual.*step.counter, before + 1) << step.name;
        EXPECT_EQ(lines_with(step.line), lines + 1) << step.name;
        // After each repair the parent, the mesh and the visibility are all read, so a repair that
        // mends one of them and upsets another is noticed.
        EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"AttachParent"), ProxyMesh) << step.name;
        EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItMw_1H_Sword_01") << step.name;
        EXPECT_TRUE(E::fields(visual.component).get_bool(u"bVisible")) << step.name;
    }

    // A lost component is made again, but never twice within 2000 ms.
    World->destroy_actor(static_cast<AActor*>(Proxy));
    Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    in.proxy = Proxy;
    in.mesh = ProxyMesh = component_named(Proxy, u"CharacterMesh0");
    EXPECT_TRUE(tick(at += 200));
    EXPECT_EQ(visual.status, u"attached-in-hand");
    EXPECT_EQ(visual.component->GetOuterPrivate(), Proxy);

    // Hidden and destroyed on a reset; the refresh flag follows the equipment.
    destroy_remote_visual_actors(visual, true, Proxy, true);
    EXPECT_EQ(visual.status, u"visual-destroyed");
    EXPECT_EQ(visual.component, nullptr);
    EXPECT_TRUE(visual.refresh);
}

// Only a mesh of the presented kind is shown, only a component of this proxy is used, and a proxy
// that is gone takes the weapon with it.
TEST_F(RemoteItemsInSim, TheWeaponShowsOnlyItsKindsMeshOnItsOwnProxy) {
    in.item_id = item_id_of_key("2h_sword_01");  // a two-handed row while the hand presents a one-handed kind
    in.active_kind = in.equipped_kind = 1;
    in.in_hand = in.weapon_equipped = true;
    ASSERT_TRUE(tick(1000));
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItMw_1H_Sword_Old_01");
    // No item's mesh is on the component: the two-handed row was refused for a one-handed kind,
    // and the fallback of the hand class was used. Zero marks that.
    EXPECT_EQ(visual.mesh_item_id, 0u);
    EXPECT_EQ(visual.reattachments, 0) << "the first attach is no reattachment";
    EXPECT_EQ(lines_with("stage=remote-weapon-reattached"), 0);
    EXPECT_EQ(E::fields(visual.component).get<uint8>(u"CollisionEnabled"), 0) << "visual only";
    EXPECT_FALSE(E::fields(visual.component).get_bool(u"bGenerateOverlapEvents"));
    in.item_id = 0;  // no row: the fallback of the hand class
    in.active_kind = in.equipped_kind = 2;
    // Only 100 ms after the last tick, so inside the 150 ms check interval: a change of kind has
    // to take effect at once and not wait for the next check.
    ASSERT_TRUE(tick(1100));
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItMw_2H_Sword_Old_01");

    AActor* stranger = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    UObject* foreign = add_component_by_class(stranger, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), false, false);
    ASSERT_NE(foreign, nullptr);
    // Pointer and handle are both set, so the record is consistent and the component is alive.
    // Only its outer shows that it belongs to another actor.
    visual.component = foreign;
    visual.component_handle = make_weak_object_handle(foreign);
    ASSERT_TRUE(tick(1200));
    EXPECT_NE(visual.component, foreign);
    EXPECT_EQ(visual.component->GetOuterPrivate(), Proxy);
    EXPECT_NE(E::fields(foreign).get<UObject*>(u"AttachParent"), ProxyMesh) << "another actor's component is left alone";

    // A failed attach hides the weapon; a component lost after it is made again only 2000 ms later.
    UObject* failing = visual.component;
    UFunction* attach = failing->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    // The failure is set on the function itself, not on one component, so it has to be lifted
    // straight after the tick and before any other attach is meant to work.
    attach->SetFailureMode(EFunctionFailure::Throw);
    // With an unchanged generation the weapon would already be in place and no attach would be
    // asked for, so the failure would not be met.
    in.identity_generation = 9;  // a new identity mesh: re-attach
    const bool attached = tick(1400);
    attach->SetFailureMode(EFunctionFailure::None);
    EXPECT_FALSE(attached);
    EXPECT_EQ(visual.status, u"socket-attach-failed");
    EXPECT_FALSE(E::fields(failing).get_bool(u"bVisible"));
    EXPECT_TRUE(E::fields(failing).get_bool(u"bHiddenInGame"));
    destroy_component(failing);
    // 1600 is 200 ms after the failed attach at 1400 and must not create anything; 3400 is exactly
    // 2000 ms after it, and at that moment the creation is allowed again.
    EXPECT_FALSE(tick(1600));
    EXPECT_EQ(visual.component, nullptr) << "the retry time holds the creation back";
    EXPECT_TRUE(tick(3400));
    ASSERT_NE(visual.component, nullptr);

    UObject* shown = visual.component;
    World->destroy_actor(static_cast<AActor*>(Proxy));
    // The inputs still name the destroyed proxy, so the upkeep has to find out by itself that it
    // is gone. It then drops the component and asks for a refresh.
    EXPECT_FALSE(tick(3600));
    EXPECT_EQ(visual.status, u"proxy-or-mesh-unavailable");
    EXPECT_EQ(visual.component, nullptr);
    EXPECT_TRUE(visual.refresh) << "the equipped weapon comes back";
    // A destroyed object may still be in memory until the next collection, so being marked as
    // garbage counts as destroyed too.
    EXPECT_TRUE(!is_live_object(shown) || shown->IsGarbage());

    // A reset destroys only a component of the proxy; another actor's is hidden and left.
    UObject* stray = add_component_by_class(stranger, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), false, false);
    ASSERT_NE(stray, nullptr);
    visual.component = stray;
    visual.component_handle = make_weak_object_handle(stray);
    destroy_remote_visual_actors(visual, true, World->pawn(), true);  // a live actor that is not its outer
    EXPECT_TRUE(is_live_object(stray) && !stray->IsGarbage());
    EXPECT_FALSE(E::fields(stray).get_bool(u"bVisible"));
    EXPECT_EQ(visual.component, nullptr);
}

// The fire is handed to the world policy, follows a new parent, and a fire actor outside the
// proxy's world is destroyed and replaced.
TEST_F(RemoteItemsInSim, TheTorchFireFollowsItsParentAndStaysInTheProxysWorld) {
    UClass* mesh_class = VekSim::find_class(u"/Script/Engine.StaticMeshComponent");
    UObject* parent = add_component_by_class(Proxy, mesh_class, false, false);
    UObject* other_parent = add_component_by_class(Proxy, mesh_class, false, false);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(other_parent, nullptr);
    RemoteTorchFire fire;
    // Counts how often a fire is handed to the world policy. It reads 1 after the first spawn and
    // 2 at the end of the replacement, so attaching to another parent in between did not hand it
    // over again.
    int protected_actors = 0;
    TorchFireContext c;
    c.player_id = 7;
    c.proxy = Proxy;
    c.now_ms = 1000;
    c.protect = [&protected_actors](UObject*) { ++protected_actors; };
    ASSERT_TRUE(update_remote_torch_fire(fire, parent, c));
    EXPECT_EQ(protected_actors, 1);
    EXPECT_EQ(E::fields(fire.root).get<UObject*>(u"AttachParent"), parent);
    c.now_ms = 1100;
    ASSERT_TRUE(update_remote_torch_fire(fire, other_parent, c));
    EXPECT_EQ(E::fields(fire.root).get<UObject*>(u"AttachParent"), other_parent) << "attached again to the new parent";

    // A fire actor of no world (here: one made outside any level) is destroyed and replaced at once.
    auto* outside = NewObject<AActor>(E::find_or_create_package(u"/Engine/Transient"),
                                      VekSim::find_class(u"/Game/Assets/VFX/Particles/FireExplosions/TorchFire_Actor.TorchFire_Actor_C"),
                                      FName(u"OutsideFire"));
    UObject* outside_root = E::fields(outside).get<UObject*>(u"RootComponent");
    ASSERT_NE(outside_root, nullptr);
    // All four fields are set so that the record is complete and valid; what is left to object to
    // is the world the actor is not in.
    fire.actor = outside;
    fire.actor_handle = make_weak_object_handle(outside);
    fire.root = outside_root;
    fire.root_handle = make_weak_object_handle(outside_root);
    c.now_ms = 1200;
    ASSERT_TRUE(update_remote_torch_fire(fire, other_parent, c));
    EXPECT_NE(fire.actor, outside);
    EXPECT_TRUE(!is_live_object(outside) || outside->IsGarbage()) << "the outside fire is destroyed";
    EXPECT_EQ(protected_actors, 2);

    // A failed attach keeps the spawn's retry time; a destroyed fire forgets it, so a new one comes at once.
    RemoteTorchFire second;
    UFunction* attach = parent->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    attach->SetFailureMode(EFunctionFailure::Throw);
    c.now_ms = 3000;
    const bool lit = update_remote_torch_fire(second, parent, c);
    attach->SetFailureMode(EFunctionFailure::None);
    EXPECT_FALSE(lit);
    EXPECT_EQ(second.status, u"attach-failed");
    // The second argument asks for the fire to be destroyed and not only hidden, and that clears
    // the retry time. The next call comes only 100 ms after the failed one and still has to
    // succeed.
    hide_remote_torch_fire(second, true);
    c.now_ms = 3100;
    EXPECT_TRUE(update_remote_torch_fire(second, parent, c));
    EXPECT_EQ(second.status, u"active");
}

// A sword blank the smithing animation attaches to the hand: a static mesh actor whose root
// shows the blank at "weapon_r".
AActor* attach_blank(VekSim::SimWorld& world, UObject* mesh, bool hot) {
    AActor* actor = world.spawn_actor(VekSim::find_class(u"/Script/Engine.StaticMeshActor"), {0, 0, 0}, {});
    UObject* root = VekSim::root_component(actor);
    E::fields(root).set<UObject*>(u"StaticMesh",
                                  load_soft_object_path(hot ? u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordrawhot.SM_ItMi_Smith_Swordrawhot"
                                                            : u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordraw.SM_ItMi_Smith_Swordraw"));
    attach_component_to(root, mesh, u"weapon_r", AttachRule::snap);
    return actor;
}

// One blank is attached before the tracking starts and two after it, one raw and one hot. Only
// what appeared after the start may be removed, so the first blank must survive the cleanup that
// takes the other two.
TEST_F(RemoteItemsInSim, WorkPropsThatAppearedAreRemovedAndOthersKept) {
    VekE2E::TempFolder folder;
    AActor* before = attach_blank(*World, ProxyMesh, false);
    ASSERT_TRUE(VekSim::root_component(before) != nullptr);
    // The numbers 7 and 11 are the player and the revision, and they come back in the log lines.
    // The log is written into the given folder, and a token of zero means that no tracking was
    // started.
    std::uint64_t token = start_work_prop_tracking(ProxyMesh, 7, 11, folder.path);
    ASSERT_NE(token, 0u) << VekE2E::read_text(folder.path / "scripted-animation.log");
    AActor* first = attach_blank(*World, ProxyMesh, false);
    AActor* second = attach_blank(*World, ProxyMesh, true);
    // The token is passed by reference and set to zero once it is queued, so its holder cannot
    // queue the same release twice.
    queue_deferred_object_release(token, 50);
    EXPECT_EQ(token, 0u);
    update_work_prop_tracking(folder.path, true);
    EXPECT_FALSE(is_live_object(first));
    EXPECT_FALSE(is_live_object(second));
    EXPECT_TRUE(is_live_object(before)) << "a prop attached before the animation stays";
    const std::string log = VekE2E::read_text(folder.path / "scripted-animation.log");
    EXPECT_NE(log.find("stage=work-prop-tracking-started player=7 revision=11 token="), std::string::npos) << log;
    EXPECT_NE(log.find("stage=work-prop-cleanup player=7 revision=11 token="), std::string::npos) << log;
    EXPECT_NE(log.find(" removed=2"), std::string::npos) << log;
    // An empty token queues nothing.
    queue_deferred_object_release(token, 50);
}

// Only a sword blank held at "weapon_r" as the root of its own actor is a work prop: props in
// another socket, of another mesh or not their actor's root stay. A found prop moved to another
// socket before the cleanup stays too. At most eight appeared props are followed.
TEST_F(RemoteItemsInSim, OnlyBlanksInTheHandAreWorkPropsAndAtMostEightAreFollowed) {
    VekE2E::TempFolder folder;
    // With the clock under the test's control the scan can be hit to the millisecond, which real
    // time would not allow. The scoped object puts the fake clock in place for the rest of this
    // test.
    VekMP::Platform::FakeClock clock;
    VekMP::Platform::ScopedClock scoped(clock);
    std::uint64_t token = start_work_prop_tracking(ProxyMesh, 7, 11, folder.path);
    ASSERT_NE(token, 0u);
    AActor* other_socket = attach_blank(*World, ProxyMesh, false);
    // The helper attaches to "weapon_r" first; attaching again moves the blank to the left hand,
    // so the socket is all that sets it apart from a real work prop.
    attach_component_to(VekSim::root_component(other_socket), ProxyMesh, u"weapon_l", AttachRule::snap);
    AActor* other_mesh = attach_blank(*World, ProxyMesh, true);
    E::fields(VekSim::root_component(other_mesh)).set<UObject*>(u"StaticMesh", load_soft_object_path(u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple"));
    // The actor keeps the root it was spawned with. The blank is an extra component in the right
    // socket with the right mesh, so only its not being the root rules it out.
    AActor* holder = World->spawn_actor(VekSim::find_class(u"/Script/Engine.StaticMeshActor"), {0, 0, 0}, {});
    UObject* not_root = VekSim::create_component(holder, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"Blank");
    E::fields(not_root).set<UObject*>(u"StaticMesh", load_soft_object_path(u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordraw.SM_ItMi_Smith_Swordraw"));
    attach_component_to(not_root, ProxyMesh, u"weapon_r", AttachRule::snap);
    AActor* moved = attach_blank(*World, ProxyMesh, false);
    // The scan 1500 ms after the start finds the moved one while it is still in the hand.
    clock.tick_ms += 1499;
    update_work_prop_tracking(folder.path, true);
    ASSERT_EQ(work_prop_trackers().size(), 1u);
    EXPECT_EQ(work_prop_trackers()[0].scans, 0u);
    clock.tick_ms += 1;
    update_work_prop_tracking(folder.path, true);
    EXPECT_EQ(work_prop_trackers()[0].scans, 1u);
    EXPECT_EQ(work_prop_trackers()[0].found.size(), 1u) << "the blank in the hand, nothing else";
    // By now the prop is on the found list. Moving it shows that the cleanup looks at the socket
    // again and does not simply trust that list.
    attach_component_to(VekSim::root_component(moved), ProxyMesh, u"weapon_l", AttachRule::snap);
    queue_deferred_object_release(token, 50);
    update_work_prop_tracking(folder.path, true);
    // The first update takes up the queued release and its 50 ms delay. The tracker is only
    // expected to be gone once the clock has moved past that delay.
    clock.tick_ms += 50;
    update_work_prop_tracking(folder.path, true);
    EXPECT_TRUE(work_prop_trackers().empty());
    EXPECT_TRUE(is_live_object(other_socket)) << "another socket";
    EXPECT_TRUE(is_live_object(other_mesh)) << "another mesh";
    EXPECT_TRUE(is_live_object(holder)) << "not its actor's root";
    EXPECT_TRUE(is_live_object(moved)) << "moved out of the hand before the cleanup";
    // The cleanup line is written only when something was removed, and here nothing was.
    EXPECT_EQ(VekE2E::read_text(folder.path / "scripted-animation.log").find("work-prop-cleanup"), std::string::npos);

    // Nine blanks appear: eight are followed and removed, the ninth stays.
    token = start_work_prop_tracking(ProxyMesh, 7, 12, folder.path);
    ASSERT_NE(token, 0u);
    std::vector<AActor*> blanks;
    for (int i = 0; i < 9; ++i) blanks.push_back(attach_blank(*World, ProxyMesh, i % 2 == 0));
    // Kept because queueing sets the token to zero, while the log line below still has to be
    // matched with its number.
    const std::uint64_t second = token;
    queue_deferred_object_release(token, 50);
    // The clock stands still between queueing and this update, so the removal is expected at the
    // first update and does not wait for the 50 ms.
    update_work_prop_tracking(folder.path, true);
    const auto live = std::count_if(blanks.begin(), blanks.end(), [](AActor* a) { return is_live_object(a); });
    EXPECT_EQ(live, 1);
    const std::string log = VekE2E::read_text(folder.path / "scripted-animation.log");
    EXPECT_NE(log.find("revision=12 token=" + std::to_string(second) + " removed=8"), std::string::npos) << log;
}

// Only a smithing blank in the right hand, as the root of its own plain Actor or StaticMeshActor,
// is a work prop: the cleanup leaves every other attachment alone.
TEST_F(RemoteItemsInSim, OnlyABlankInTheRightHandAsItsActorsRootIsAWorkProp) {
    VekE2E::TempFolder folder;
    UClass* static_mesh_actor = VekSim::find_class(u"/Script/Engine.StaticMeshActor");
    // A class derived from the static mesh actor. Its row expects the blank to stay, so the
    // owner's class has to match exactly and inheriting from it is not enough.
    UClass* holder = E::ClassBuilder(u"/Script/VekTest.BlankHolderActor", static_mesh_actor).finish();
    const std::u16string raw = u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordraw.SM_ItMi_Smith_Swordraw";
    const std::u16string hot = u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordrawhot.SM_ItMi_Smith_Swordrawhot";
    const std::u16string sword = u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01";
    AActor* other = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 300, 90}, {});
    // Compared with the two rows that expect a removal, each other row differs in one point, so a
    // wrong result names the rule that broke.
    struct Case {
        const char* name;
        UClass* owner_class;
        const char16_t* owner_name;
        std::u16string asset;
        const char16_t* socket;
        bool other_root;     // the owner's root is another component
        bool other_parent;   // listed under the hand mesh, attached to another mesh
        bool removed;
    } cases[] = {
        {"raw blank in the right hand", static_mesh_actor, u"", raw, u"weapon_r", false, false, true},
        {"glowing blank on a plain actor", VekSim::find_class(u"/Script/Engine.Actor"), u"", hot, u"weapon_r", false, false, true},
        {"blank in the left hand", static_mesh_actor, u"", raw, u"weapon_l", false, false, false},
        {"a sword in the right hand", static_mesh_actor, u"", sword, u"weapon_r", false, false, false},
        {"blank whose owner has another root", static_mesh_actor, u"", raw, u"weapon_r", true, false, false},
        {"blank on a subclass of the static mesh actor", holder, u"", raw, u"weapon_r", false, false, false},
        {"blank on a character", VekSim::find_class(u"/Script/Engine.Character"), u"", raw, u"weapon_r", false, false, false},
        {"blank on a class default", static_mesh_actor, u"Default__BlankLeftover", raw, u"weapon_r", false, false, false},
        {"blank attached to another mesh", static_mesh_actor, u"", raw, u"weapon_r", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t token = start_work_prop_tracking(ProxyMesh, 7, 11, folder.path);
        ASSERT_NE(token, 0u);
        // The name is empty in every row but one. "Default__" is the prefix the engine gives class
        // default objects, and an actor with such a name has to be left alone.
        AActor* actor = World->spawn_actor(c.owner_class, {0, 0, 0}, {}, c.owner_name);
        UObject* component = VekSim::create_component(actor, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"BlankMesh");
        // The root is replaced by writing the field, because a spawned static mesh actor or
        // character already has a root. With other_root the new root is an empty scene component
        // and the blank is merely part of the actor.
        E::fields(actor).set<UObject*>(u"RootComponent", c.other_root ? VekSim::create_component(actor, VekSim::find_class(u"/Script/Engine.SceneComponent"), u"Other") : component);
        UObject* asset = load_soft_object_path(c.asset);
        ASSERT_NE(asset, nullptr);
        E::fields(component).set<UObject*>(u"StaticMesh", asset);
        ASSERT_TRUE(attach_component_to(component, ProxyMesh, c.socket, AttachRule::snap));
        // Only the parent pointer is overwritten. The blank was truly attached before, so the hand
        // mesh still lists it as a child while the blank itself names another mesh as its parent.
        if (c.other_parent) E::fields(component).set<UObject*>(u"AttachParent", component_named(other, u"CharacterMesh0"));
        queue_deferred_object_release(token, 50);
        update_work_prop_tracking(folder.path, true);
        EXPECT_EQ(!is_live_object(actor) || actor->IsGarbage(), c.removed);
        // Ends this row's tracking before the next row starts one. Blanks that were rightly kept
        // stay attached, and the next tracking takes them as there from the beginning.
        reset_work_prop_tracking();
    }
}

// Four players fill the budget. A fifth is refused without a log line, while a player who already
// has a tracker can start again, since the new tracking takes the place of the old one.
TEST_F(RemoteItemsInSim, WorkPropTrackingHasABudget) {
    VekE2E::TempFolder folder;
    std::vector<AActor*> proxies;
    for (std::uint32_t player = 1; player <= 4; ++player) {
        proxies.push_back(World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 100.0 * player, 90}, {}));
        EXPECT_NE(start_work_prop_tracking(component_named(proxies.back(), u"CharacterMesh0"), player, 1, folder.path), 0u);
    }
    const std::string log_before = VekE2E::read_text(folder.path / "scripted-animation.log");
    EXPECT_EQ(start_work_prop_tracking(ProxyMesh, 9, 1, folder.path), 0u) << "a fifth tracking";
    EXPECT_EQ(VekE2E::read_text(folder.path / "scripted-animation.log"), log_before) << "the budget logs nothing";
    // The same player again replaces its tracker instead.
    EXPECT_NE(start_work_prop_tracking(component_named(proxies[0], u"CharacterMesh0"), 1, 2, folder.path), 0u);
    EXPECT_EQ(work_prop_trackers().size(), 4u);
    // A cleanup delay is cut to 2050 ms.
    std::uint64_t token = work_prop_trackers()[0].token;
    // This test runs on the real clock, so the due time is checked between two bounds: not earlier
    // than the time before queueing plus 2050 ms, and not later than the present time plus 2050
    // ms. A delay of 10000 that was not cut would break the upper bound.
    const std::uint64_t queued_at = Platform::tick_count_ms();
    queue_deferred_object_release(token, 10000);
    update_work_prop_tracking(folder.path, true);
    ASSERT_TRUE(work_prop_trackers()[0].cleanup_requested);
    EXPECT_LE(work_prop_trackers()[0].cleanup_ms, Platform::tick_count_ms() + kWorkPropDelayLimitMs);
    EXPECT_GE(work_prop_trackers()[0].cleanup_ms, queued_at + kWorkPropDelayLimitMs);
    // A proxy that goes drops its tracker silently.
    World->destroy_actor(proxies[1]);
    update_work_prop_tracking(folder.path, true);
    EXPECT_EQ(work_prop_trackers().size(), 3u);

    // Nine blanks already in the hand: not tracked.
    reset_work_prop_tracking();
    // The same limit of eight that holds for props appearing later holds for those already there.
    // Nine of them mean no tracking at all, and unlike the spent budget this refusal is logged
    // with a reason.
    for (int i = 0; i < 9; ++i) attach_blank(*World, ProxyMesh, i % 2 == 0);
    EXPECT_EQ(start_work_prop_tracking(ProxyMesh, 9, 1, folder.path), 0u);
    EXPECT_NE(VekE2E::read_text(folder.path / "scripted-animation.log").find("stage=work-prop-tracking-unavailable reason=attachment-layout-or-budget"),
              std::string::npos);
}

TEST_F(RemoteItemsInSim, AConfirmedVisibilityIsReadBackAndAFailedCallIsNoSuccess) {
    bool nameplate_visible = true;
    // A scene component: shown and hidden as asked, in both modes.
    EXPECT_TRUE(set_component_visibility_confirmed(ProxyMesh, false, true, &nameplate_visible));
    EXPECT_FALSE(nameplate_visible);
    EXPECT_TRUE(E::fields(ProxyMesh).get_bool(u"bHiddenInGame"));
    EXPECT_TRUE(set_component_visibility_confirmed(ProxyMesh, true, false));
    EXPECT_TRUE(E::fields(ProxyMesh).get_bool(u"bVisible"));
    // A component without the visibility calls and flags: no confirmed change, and the confirmed
    // flag stays; a plain change of a live component does not wait for the engine.
    UObject* movement = E::fields(Proxy).get<UObject*>(u"CharacterMovement");
    ASSERT_TRUE(is_live_object(movement));
    // The flag is still false from the confirmed hide above. This call asks for visible, so a flag
    // written in spite of the failure would now be true.
    EXPECT_FALSE(set_component_visibility_confirmed(movement, true, true, &nameplate_visible));
    EXPECT_FALSE(nameplate_visible);
    EXPECT_TRUE(set_component_visibility_confirmed(movement, false, false));
    EXPECT_FALSE(set_component_visibility_confirmed(nullptr, false, false));

    // A component the engine keeps visible whatever it is told: both calls succeed, the read-back
    // still shows it, so the hide is not confirmed and the flag stays; a plain hide writes the
    // flags itself.
    static UClass* stuck = [] {
        UClass* c = E::ClassBuilder(u"/Script/VekTest.StuckVisibleComponent",
                                    static_cast<UClass*>(VekSim::find_class(u"/Script/Engine.SceneComponent")))
                        .finish();
        E::FunctionBuilder(c, u"SetVisibility")
            .param(E::Prop::Bool(u"bNewVisibility"))
            .param(E::Prop::Bool(u"bPropagateToChildren"))
            .body([](UObject*, E::Parms&) {})
            .finish();
        return c;
    }();
    UObject* held = add_component_by_class(Proxy, stuck, true, false);
    ASSERT_TRUE(is_live_object(held));
    E::fields(held).set_bool(u"bVisible", true);
    // Set to the opposite of what the hide would write, so that a flag left alone can be told from
    // one that was updated.
    nameplate_visible = true;
    EXPECT_FALSE(set_component_visibility_confirmed(held, false, true, &nameplate_visible));
    EXPECT_TRUE(nameplate_visible) << "an unconfirmed hide leaves the flag";
    EXPECT_TRUE(set_component_visibility_confirmed(held, false, false));
    EXPECT_FALSE(E::fields(held).get_bool(u"bVisible")) << "a plain hide writes the flag";

    // Flags that already read as asked on a component without the two calls: the calls failed, so
    // nothing is confirmed.
    static UClass* flags_only = E::ClassBuilder(u"/Script/VekTest.VisibilityFlagsOnly",
                                                static_cast<UClass*>(VekSim::find_class(u"/Script/Engine.ActorComponent")))
                                    .add(E::Prop::Bool(u"bVisible"))
                                    .add(E::Prop::Bool(u"bHiddenInGame"))
                                    .finish();
    UObject* flagged = add_component_by_class(Proxy, flags_only, true, false);
    ASSERT_TRUE(is_live_object(flagged));
    E::fields(flagged).set_bool(u"bVisible", false);
    E::fields(flagged).set_bool(u"bHiddenInGame", true);
    nameplate_visible = true;
    EXPECT_FALSE(set_component_visibility_confirmed(flagged, false, true, &nameplate_visible));
    EXPECT_TRUE(nameplate_visible);
}

// A mesh made to animate unseen: every flag that stops or slows its animation written, and the
// tick switched on through the call it is given (its answer is the result).
TEST_F(RemoteItemsInSim, AMeshForcedToAnimateHasItsTickSwitchedOn) {
    // Every flag starts at a value other than the wanted one, so each check below proves a write.
    // The wanted tick option is 0, the engine's setting to tick the pose and refresh the bones
    // whether or not the mesh is rendered.
    auto f = E::fields(ProxyMesh);
    f.set_bool(u"bPauseAnims", true);
    f.set_bool(u"bNoSkeletonUpdate", true);
    f.set_bool(u"bEnableUpdateRateOptimizations", true);
    f.set<uint8>(u"VisibilityBasedAnimTickOption", 3);
    f.set<float>(u"GlobalAnimRateScale", 0.5f);
    std::vector<std::u16string> enabled;
    // Notes the label of each call that switches this mesh on, and answers false only for the
    // label "refused". That lets the test tell that the call was made apart from what it answered.
    const auto set_tick = [&](UObject* mesh, bool on, std::u16string_view label) {
        if (mesh == ProxyMesh && on) enabled.emplace_back(label);
        return label != u"refused";
    };
    EXPECT_TRUE(force_mesh_animation_ticking(ProxyMesh, u"proxy-body", set_tick));
    EXPECT_FALSE(f.get_bool(u"bPauseAnims"));
    EXPECT_FALSE(f.get_bool(u"bNoSkeletonUpdate"));
    EXPECT_FALSE(f.get_bool(u"bEnableUpdateRateOptimizations"));
    EXPECT_EQ(f.get<uint8>(u"VisibilityBasedAnimTickOption"), 0);
    EXPECT_EQ(f.get<float>(u"GlobalAnimRateScale"), 1.0f);
    EXPECT_EQ(enabled, std::vector<std::u16string>{u"proxy-body"});
    EXPECT_FALSE(force_mesh_animation_ticking(ProxyMesh, u"refused", set_tick)) << "the tick call's answer";
    EXPECT_FALSE(force_mesh_animation_ticking(nullptr, u"none", set_tick));
    // The two entries are "proxy-body" and "refused": a refusing call is still made, and only its
    // answer makes the result false.
    EXPECT_EQ(enabled.size(), 2u);
}

TEST_F(RemoteItemsInSim, ProxyComponentReportHidesStrayComponentsAndKeepsTheModsOwn) {
    in.item_id = item_id_of_key("1h_sword_01");
    in.active_kind = in.equipped_kind = 1;
    in.in_hand = in.weapon_equipped = true;
    ASSERT_TRUE(tick(1000));
    UObject* stray = add_component_by_class(Proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), true, false);
    ASSERT_TRUE(is_live_object(stray));
    // A second skeletal mesh of the game's own beside the body (not named like it).
    UObject* second = add_component_by_class(Proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), true, false);
    ASSERT_TRUE(is_live_object(second));
    ASSERT_EQ(second->GetFullName().find(u"CharacterMesh0"), std::u16string::npos);
    E::fields(ProxyMesh).set_bool(u"bHiddenInGame", true);
    ProxyComponentReport report;
    // The weapon is a static mesh component on the proxy just like the stray one. Being listed
    // here is what sets it apart; unlisted it would be hidden as well.
    report.own.insert(visual.component);
    // The components as the repair lists them: the skeletal pass first, then every primitive.
    for (UObject* mesh : list_components_of_class(Proxy, u"/Script/Engine.SkeletalMeshComponent")) apply_proxy_component_visibility(report, mesh, true);
    const std::vector<UObject*> primitives = list_components_of_class(Proxy, u"/Script/Engine.PrimitiveComponent");
    // Makes sure all four really go through the primitive pass. If one were missing from the list,
    // the checks that it was left alone would hold without proving anything.
    for (UObject* component : {ProxyMesh, second, stray, visual.component})
        ASSERT_NE(std::find(primitives.begin(), primitives.end(), component), primitives.end());
    for (UObject* component : primitives) apply_proxy_component_visibility(report, component, false);
    EXPECT_EQ(report.skeletal_count, 2);
    EXPECT_EQ(report.hidden_before, 1);
    EXPECT_FALSE(E::fields(ProxyMesh).get_bool(u"bHiddenInGame")) << "the proxy's mesh is shown";
    for (const char16_t* flag : {u"bHiddenInGame", u"bOwnerNoSee"}) EXPECT_FALSE(E::fields(second).get_bool(flag)) << "the game's other skeletal mesh";
    EXPECT_TRUE(E::fields(second).get_bool(u"bVisible"));
    EXPECT_TRUE(E::fields(stray).get_bool(u"bHiddenInGame")) << "a stray component is hidden";
    EXPECT_TRUE(E::fields(visual.component).get_bool(u"bVisible")) << "the weapon is the mod's own";
    EXPECT_EQ(report.changed, 2);
    EXPECT_EQ(report.json, "") << "no entries unless asked";

    // Asked for entries: each skeletal mesh's flags before the change, separated by commas.
    ProxyComponentReport entries;
    entries.write_entries = true;
    // Set just before the report runs, so that the entry of the second mesh shows the flag as it
    // was before the change and the count of such meshes becomes 1.
    E::fields(second).set_bool(u"bOwnerNoSee", true);
    apply_proxy_component_visibility(entries, ProxyMesh, true);
    apply_proxy_component_visibility(entries, second, true);
    // Position 0 means there is no comma in front of the first entry, and the next check finds the
    // comma between the two. The entries are pieces for a surrounding object, not a whole
    // document.
    EXPECT_EQ(entries.json.find("\"primarySkeletalBefore\":{\"name\":"), 0u) << entries.json;
    EXPECT_NE(entries.json.find("},\"primarySkeletalBefore\":{"), std::string::npos) << entries.json;
    EXPECT_NE(entries.json.find("\"bOwnerNoSee\":true,"), std::string::npos) << entries.json;
    EXPECT_EQ(entries.owner_no_see_before, 1);

    // The primitive pass alone: the body mesh is left as it is, health bars stay renderable with
    // their hidden flag untouched.
    E::fields(ProxyMesh).set_bool(u"bHiddenInGame", true);
    UClass* widget = static_cast<UClass*>(VekSim::find_class(u"/Script/UMG.WidgetComponent"));
    UObject* enemy_bar = VekSim::create_component(Proxy, widget, u"EnemyHealthBar");
    UObject* npc_bar = VekSim::create_component(Proxy, widget, u"NPCHealthBar");
    ProxyComponentReport primitive_only;
    for (UObject* bar : {enemy_bar, npc_bar}) {
        ASSERT_TRUE(is_live_object(bar));
        // Both flags are set on each bar, so the two effects can be told apart: bOwnerNoSee has to
        // be cleared, while bHiddenInGame has to stay as the game left it.
        E::fields(bar).set_bool(u"bHiddenInGame", true);
        E::fields(bar).set_bool(u"bOwnerNoSee", true);
    }
    for (UObject* component : {ProxyMesh, enemy_bar, npc_bar}) apply_proxy_component_visibility(primitive_only, component, false);
    EXPECT_TRUE(E::fields(ProxyMesh).get_bool(u"bHiddenInGame")) << "the body mesh is not the primitive pass's";
    EXPECT_TRUE(E::fields(ProxyMesh).get_bool(u"bVisible")) << "the body mesh is not the primitive pass's";
    EXPECT_FALSE(E::fields(ProxyMesh).get_bool(u"bOwnerNoSee")) << "the body mesh is not the primitive pass's";
    for (UObject* bar : {enemy_bar, npc_bar}) {
        EXPECT_TRUE(E::fields(bar).get_bool(u"bHiddenInGame")) << narrow(bar->GetName());
        EXPECT_FALSE(E::fields(bar).get_bool(u"bOwnerNoSee")) << narrow(bar->GetName());
    }
    // Three components went through the pass but only the two bars count, since the body mesh is
    // skipped.
    EXPECT_EQ(primitive_only.primitives, 2);
}

TEST_F(RemoteItemsInSim, AReplacementGivesOwnedMaterialsBackEvenWhenTheyAreGone) {
    // The customization owned slot 0 of the proxy's body on its old mesh asset.
    UObject* old_asset = load_soft_object_path(u"/Game/Characters/Player/SK_Player.SK_Player");
    UObject* material = load_soft_object_path(u"/Engine/BasicShapes/Cube.Cube");
    ASSERT_NE(old_asset, nullptr);
    CustomizationStateTable table;
    // The entry is stored under the player's id, and both references point into the table. The
    // gate gets the same table by pointer, so the checks at the end see what it changed.
    CustomizationEntry& entry = table.entries[7];
    CustomizationWork& body = entry.work[0];
    body.player_id = 7;
    body.component = make_verified_object_ref(ProxyMesh);
    // The owned slot is recorded against the old asset. Once the replacement is on the mesh this
    // no longer matches, and the ownership still has to be released.
    body.mesh_asset = make_verified_object_ref(old_asset);
    OwnedMaterialSlot slot;
    slot.working = make_verified_object_ref(material);
    body.slots.push_back(slot);
    // The dirty marks start cleared and the result starts as done, so the final checks can only
    // hold if the accepted call turned all of them round.
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.body_result = true;
    // The replacement asset is already on the mesh, and none of its override materials is owned.
    UObject* replacement = load_soft_object_path(u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01");
    ASSERT_NE(replacement, nullptr);
    // The replacement is put on the mesh before the gate is asked, because the gate refuses an
    // asset that the mesh does not carry.
    E::fields(ProxyMesh).set<UObject*>(u"SkinnedAsset", replacement);
    ReplacementGateInputs gate;
    // Equal ids mean that the call is made on the game thread. The check with thread 6 makes them
    // differ, and the value is put back so that the later refusals have another cause.
    gate.game_thread = gate.current_thread = 5;
    gate.selected_player = 7;
    gate.proxy = Proxy;
    gate.table = &table;
    EXPECT_FALSE(apply_visual_replacement_overrides(gate, 8, ProxyMesh, replacement)) << "another player";
    gate.current_thread = 6;
    EXPECT_FALSE(apply_visual_replacement_overrides(gate, 7, ProxyMesh, replacement)) << "off the game thread";
    gate.current_thread = 5;
    UObject* other_mesh = add_component_by_class(Proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), true, false);
    ASSERT_TRUE(is_live_object(other_mesh));
    // The other mesh gets the replacement asset too, so it is refused for not being the proxy's
    // body mesh and not for carrying the wrong asset.
    E::fields(other_mesh).set<UObject*>(u"SkinnedAsset", replacement);
    EXPECT_FALSE(apply_visual_replacement_overrides(gate, 7, other_mesh, replacement)) << "not the proxy's body mesh";
    EXPECT_FALSE(apply_visual_replacement_overrides(gate, 7, ProxyMesh, old_asset)) << "not the asset on the mesh";
    // Checked before the accepted call, since that one empties the slots. It covers all four
    // refusals above at once.
    EXPECT_FALSE(body.slots.empty()) << "refused calls give nothing back";
    EXPECT_TRUE(apply_visual_replacement_overrides(gate, 7, ProxyMesh, replacement));
    EXPECT_TRUE(body.slots.empty()) << "the ownership was released";
    // Both roles are marked for another run and the stored result is dropped, so the customization
    // is applied again on the new mesh.
    EXPECT_TRUE(entry.role_dirty[0] && entry.role_dirty[1]);
    EXPECT_FALSE(entry.body_result);
}

}  // namespace
