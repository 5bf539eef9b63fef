// The arrow on a remote player's bow string against the simulated game: where the phase, the
// arrows left and the timeline after a release put it, and how the component is created, attached
// (the string, the right hand, the hand as the string's fallback), kept and retried.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/catalogue/ranged_animations.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

template <std::size_t N, typename T>
void put(MessageCopy<N>& m, std::size_t at, T value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

std::string text(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The placement rule alone: the timeline after a release, the phases that nock an arrow, the
// arrows left and what ends a window.
TEST(NockedArrowPlacement, TimelinePhasesAndArrows) {
    struct Case {
        const char* name;
        bool drawn;
        std::uint8_t phase;
        std::uint16_t arrows;
        bool shot;
        double since;
        bool in_flight, release_pending, stored;
        std::uint8_t placement;
        bool available;
    };
    const Case cases[] = {
        {"not drawn", false, 5, 3, false, 0, false, false, true, 0, false},
        {"release pending", true, 5, 3, false, 0, false, true, true, 0, true},
        {"aim start", true, 3, 3, false, 0, false, false, false, 1, true},
        {"draw hold", true, 9, 3, false, 0, false, false, false, 1, true},
        {"loaded", true, 15, 3, false, 0, false, false, false, 1, true},
        {"before aiming", true, 2, 3, false, 0, false, false, false, 0, true},
        {"release phase", true, 10, 3, false, 0, false, false, false, 0, true},
        {"phase 14", true, 14, 3, false, 0, false, false, false, 0, true},
        {"phase 16", true, 16, 3, false, 0, false, false, false, 0, true},
        {"no arrows left", true, 5, 0, false, 0, false, false, true, 0, false},
        {"just released", true, 0, 3, true, 37, false, false, true, 1, true},
        {"just released, arrow flies", true, 0, 3, true, 37, true, false, true, 0, true},
        {"38 ms", true, 0, 3, true, 38, false, false, true, 0, true},
        {"602 ms", true, 5, 3, true, 602, false, false, true, 0, true},
        {"603 ms", true, 0, 3, true, 603, false, false, true, 2, true},
        {"1226 ms", true, 0, 3, true, 1226, false, false, true, 2, true},
        {"1227 ms", true, 0, 3, true, 1227, false, false, true, 1, true},
        {"1499 ms", true, 0, 3, true, 1499, false, false, true, 1, true},
        // In the window the stored answer stands, whatever the count says now.
        {"603 ms, stored none", true, 0, 3, true, 603, false, false, false, 0, false},
        {"1227 ms, stored none", true, 0, 3, true, 1227, false, false, false, 0, false},
        {"603 ms, count 0, stored one", true, 0, 0, true, 603, false, false, true, 2, true},
        {"in window, not drawn", false, 0, 3, true, 700, false, false, true, 0, false},
        {"release pending in window", true, 0, 3, true, 700, false, true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NockedArrowInputs in;
        in.bow_drawn = c.drawn;
        in.phase = c.phase;
        in.arrows = c.arrows;
        in.shot_recorded = c.shot;
        in.since_shot_ms = c.since;
        in.in_flight = c.in_flight;
        in.release_pending = c.release_pending;
        bool available = c.stored;
        EXPECT_EQ(nocked_arrow_placement(in, available), c.placement);
        EXPECT_EQ(available, c.available);
    }
}

// A proxy with a bow component in its hand, its arrow mesh and a ranged sync of player 7.
class NockedArrowInSim : public ::testing::Test {
protected:
    void SetUp() override {
        f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        tick(f);
        proxy = static_cast<UObject*>(f.record.proxy_actor);
        ASSERT_NE(proxy, nullptr);
        mesh = find_remote_proxy_character_mesh(proxy);
        ASSERT_NE(mesh, nullptr);
        bow = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"BowForTest");
        ASSERT_NE(bow, nullptr);
        v.weapon.component = bow;
        shown.kind = 7;
        shown.shown = shown.in_hand = true;
        c.proxy = proxy;
        c.mesh = mesh;
        c.shown = &shown;
        c.nocked_arrow = load_soft_object_path(u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02");
        ASSERT_NE(c.nocked_arrow, nullptr);
        c.identity_generation = 1;
        c.forget_last_shot = [this] {
            ++forgotten;
            c.last_shot = 0;
            c.last_shot_ms = 0;
        };
        at(1000);
        sync(5, 3);
    }
    void at(std::uint64_t ms) {
        c.tick_ms = ms;
        c.now_ms = static_cast<double>(ms);
    }
    void sync(std::uint8_t phase, std::uint16_t arrows, std::uint64_t time = 100) {
        put(f.record.ranged_sync, 7, std::uint32_t{7});
        put(f.record.ranged_sync, 19, time);
        f.record.ranged_sync[51] = 7;
        f.record.ranged_sync[52] = phase;
        put(f.record.ranged_sync, 57, arrows);
    }
    void run() { update_remote_nocked_arrow(f.record, v, c); }
    NockedArrowSlot& arrow() { return f.record.nocked_arrow; }
    UObject* component() { return static_cast<UObject*>(arrow().visual_component); }
    UObject* parent_of_arrow() { return read_object_property(component(), u"AttachParent"); }
    std::u16string socket_of_arrow() { return std::u16string(E::fields(component()).get<RC::Unreal::FName>(u"AttachSocketName").ToString()); }
    bool arrow_visible() { return E::fields(component()).get_bool(u"bVisible"); }
    // A shot of player 7 in flight in slot 2.
    void flying(std::uint32_t shot) {
        RangedShotSlot& s = f.record.ranged_shots[2];
        s.active = true;
        s.weapon_kind = 7;
        s.owner_id = 7;
        s.shot_id = shot;
    }

    RemoteFixture f{"enet"};
    UObject* proxy = nullptr;
    UObject* mesh = nullptr;
    UObject* bow = nullptr;
    RemoteRangedVisual v;
    RangedShown shown;
    RangedVisualContext c;
    int forgotten = 0;
};

// Aiming nocks the arrow on the bow's string; after a release it follows the timeline: on the
// string for the first 37 ms unless its arrow already flies, gone until 602 ms, in the right hand
// until 1226 ms, on the string again until 1499 ms, then by phase; the shot is then forgotten.
TEST_F(NockedArrowInSim, AimingAndTheTimelineAfterARelease) {
    run();
    ASSERT_NE(component(), nullptr) << text(arrow().status);
    EXPECT_EQ(arrow().placement, 1);
    EXPECT_EQ(parent_of_arrow(), bow);
    EXPECT_EQ(socket_of_arrow(), u"StringSocket");
    EXPECT_EQ(arrow().status, u"StringSocket");
    EXPECT_TRUE(arrow_visible());
    EXPECT_EQ(E::fields(component()).get<UObject*>(u"StaticMesh"), c.nocked_arrow);
    EXPECT_EQ(component()->GetOuterPrivate(), proxy);
    EXPECT_EQ(arrow().transitions, 1u);
    EXPECT_TRUE(read_bool_property_value(component(), u"bUseAttachParentBound").value_or(false));
    EXPECT_EQ(read_float_property(component(), u"BoundsScale").value_or(0), 2.0);
    UObject* first = component();

    // The shot leaves at 2000; its arrow flies at once.
    c.last_shot = 41;
    c.last_shot_ms = 2000;
    sync(10, 2);
    flying(41);
    struct Step {
        std::uint64_t ms;
        std::uint8_t placement;
        const char16_t* status;
    };
    for (const Step& s : {Step{2000, 0, u"hidden"}, Step{2037, 0, u"hidden"}, Step{2602, 0, u"hidden"}, Step{2603, 2, u"hand_socket_r"},
                          Step{3226, 2, u"hand_socket_r"}, Step{3227, 1, u"StringSocket"}, Step{3499, 1, u"StringSocket"}}) {
        SCOPED_TRACE(s.ms);
        at(s.ms);
        run();
        EXPECT_EQ(arrow().placement, s.placement);
        EXPECT_EQ(arrow().status, s.status);
        EXPECT_EQ(component(), first) << "one component throughout";
        EXPECT_EQ(arrow_visible(), s.placement != 0);
        if (s.placement == 2) {
            EXPECT_EQ(parent_of_arrow(), mesh);
            EXPECT_EQ(socket_of_arrow(), u"hand_socket_r");
        }
        if (s.placement == 1) EXPECT_EQ(parent_of_arrow(), bow);
    }
    EXPECT_EQ(forgotten, 0);
    // Past the window the phase decides again (a release phase: nothing), and the shot is forgotten.
    at(3500);
    run();
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(arrow().placement, 0);
    sync(5, 2);
    at(3516);
    run();
    EXPECT_EQ(arrow().placement, 1);

    // A shot whose arrow is not flying yet keeps the arrow on the string for its first 37 ms.
    c.last_shot = 42;
    c.last_shot_ms = 4000;
    at(4037);
    run();
    EXPECT_EQ(arrow().placement, 1);
    EXPECT_EQ(arrow().status, u"StringSocket");
    at(4038);
    run();
    EXPECT_EQ(arrow().placement, 0);
    // Another player's arrow of that shot does not count as flying.
    RangedShotSlot& other = f.record.ranged_shots[5];
    other.active = true;
    other.weapon_kind = 7;
    other.owner_id = 8;
    other.shot_id = 43;
    c.last_shot = 43;
    c.last_shot_ms = 5000;
    at(5010);
    run();
    EXPECT_EQ(arrow().placement, 1) << "player 8's arrow is not this shot's";
}

// With no arrow left the hand stays empty after a release; a bow put away during the window ends
// the window at once and forgets the shot.
TEST_F(NockedArrowInSim, NoArrowsLeftAndABowPutAwayInTheWindow) {
    sync(5, 0);
    run();
    EXPECT_EQ(arrow().placement, 0);
    EXPECT_FALSE(arrow().available);
    c.last_shot = 41;
    c.last_shot_ms = 1000;
    for (std::uint64_t ms : {1000u, 1603u, 2227u}) {
        at(ms);
        run();
        EXPECT_EQ(arrow().placement, ms == 1000u ? 1 : 0) << ms;
    }
    // Arrows left: the hand takes one at 603 ms; then the bow goes away.
    sync(5, 3);
    at(2990);
    run();
    ASSERT_TRUE(arrow().available);
    c.last_shot = 44;
    c.last_shot_ms = 3000;
    at(3603);
    run();
    EXPECT_EQ(arrow().placement, 2);
    const int before = forgotten;
    shown.in_hand = false;
    at(3700);
    run();
    EXPECT_EQ(forgotten, before + 1);
    EXPECT_EQ(c.last_shot, 0u);
    EXPECT_EQ(arrow().placement, 0);
    EXPECT_FALSE(arrow().available);
    EXPECT_FALSE(arrow_visible());
}

// The phase: the sync record's, replaced by a newer hand edge of the bow (not a sheath edge), and
// by the ranged animation playing on the proxy.
TEST_F(NockedArrowInSim, ThePhaseOfTheSyncTheHandEdgeAndThePlayingAction) {
    put(f.record.ranged_sync, 7, std::uint32_t{8});
    run();
    EXPECT_EQ(arrow().placement, 0) << "another player's sync";
    sync(0, 3, 500);
    at(1008);
    run();
    EXPECT_EQ(arrow().placement, 0) << "idle in the sync";
    MessageCopy<91>& edge = f.record.hand_edge_record;
    put(edge, 7, std::uint32_t{7});
    put(edge, 19, std::uint64_t{500});
    edge[39] = 7;
    edge[40] = 5;
    edge[41] = 1;
    put(edge, 59, std::uint16_t{3});
    at(1016);
    run();
    EXPECT_EQ(arrow().placement, 1) << "the hand edge as new as the sync";
    for (const auto& [name, change] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
             {"older edge", [&] { put(edge, 19, std::uint64_t{499}); }},
             {"sheath edge", [&] { edge[41] = 2; }},
             {"another player's edge", [&] { put(edge, 7, std::uint32_t{8}); }},
             {"a crossbow edge", [&] { edge[39] = 8; }}}) {
        SCOPED_TRACE(name);
        const MessageCopy<91> kept = edge;
        change();
        at(c.tick_ms + 16);
        run();
        EXPECT_EQ(arrow().placement, 0);
        edge = kept;
    }
    std::memset(edge.data(), 0, edge.size());
    at(c.tick_ms + 16);
    run();
    ASSERT_EQ(arrow().placement, 0);
    // The bow's aim animation about to play on the proxy, then playing.
    f.record.visualPending = true;
    f.record.actionWeapon = 7;
    f.record.montageId = ranged_anim_id_by_slot(5);
    at(c.tick_ms + 16);
    run();
    EXPECT_EQ(arrow().placement, 1) << "a pending action";
    f.record.visualPending = false;
    f.record.visualActive = true;
    at(c.tick_ms + 16);
    run();
    EXPECT_EQ(arrow().placement, 1);
    f.record.actionWeapon = 8;
    at(c.tick_ms + 16);
    run();
    EXPECT_EQ(arrow().placement, 0) << "a crossbow action";
    f.record.actionWeapon = 7;
    f.record.montageId = ranged_anim_id_by_slot(18);
    at(c.tick_ms + 16);
    run();
    EXPECT_EQ(arrow().placement, 0) << "slot 18 is no phase";
}

// The oldest pending release of this player's bow, whose arrow is already a shot in flight, hides
// the arrow; a release of another player or without its shot does not.
TEST_F(NockedArrowInSim, APendingReleaseWithItsShotHidesTheArrow) {
    run();
    ASSERT_EQ(arrow().placement, 1);
    MessageCopy<91>& release = f.record.bow_release_queue[0];
    put(release, 7, std::uint32_t{7});
    put(release, 11, std::uint32_t{9});
    put(release, 15, std::uint32_t{41});
    release[39] = 7;
    release[40] = 11;
    release[41] = 1;
    f.record.bow_release_count = 1;
    RangedShotSlot& earlier = f.record.ranged_shots[7];
    earlier.active = true;
    earlier.weapon_kind = 7;
    earlier.owner_id = 7;
    earlier.shot_id = 40;
    at(1016);
    run();
    EXPECT_EQ(arrow().placement, 1) << "no shot of it yet (an earlier one flies)";
    flying(41);
    at(1032);
    run();
    EXPECT_EQ(arrow().placement, 0);
    EXPECT_EQ(arrow().status, u"hidden");
    for (const auto& [name, change] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
             {"another player's release", [&] { put(release, 7, std::uint32_t{8}); }},
             {"no sequence", [&] { put(release, 11, std::uint32_t{0}); }},
             {"not a release edge", [&] { release[41] = 2; }},
             {"phase 9", [&] { release[40] = 9; }},
             {"phase 13", [&] { release[40] = 13; }},
             {"no release counted", [&] { f.record.bow_release_count = 0; }}}) {
        SCOPED_TRACE(name);
        const MessageCopy<91> kept = release;
        change();
        at(c.tick_ms + 16);
        run();
        EXPECT_EQ(arrow().placement, 1);
        release = kept;
        f.record.bow_release_count = 1;
    }
}

// A bow whose string socket refuses the arrow: the arrow goes to the right hand, counted as a
// fallback once, and stays there without a new attach while nothing changes; a new identity mesh
// generation attaches it again. Both refused: "attach-failed", nothing tried for 750 ms.
TEST_F(NockedArrowInSim, TheHandTakesTheArrowWhenTheStringRefusesIt) {
    RC::Unreal::UFunction* attach = static_cast<UObject*>(bow)->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    const RC::Unreal::FNativeFunction original = attach->GetNativeFunction();
    int attaches = 0;
    bool refuse_hand = false;
    attach->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++attaches;
        const std::u16string socket(E::Parms(function, parms).get<RC::Unreal::FName>(u"SocketName").ToString());
        if (socket == u"StringSocket") return;  // not attached: its AttachParent stays
        if (refuse_hand) throw RC::Unreal::FEngineError("attach refused");
        original(self, parms, function);
    });
    run();
    EXPECT_EQ(arrow().placement, 1);
    EXPECT_EQ(arrow().status, u"hand_socket_r (StringSocket fallback)");
    EXPECT_EQ(parent_of_arrow(), mesh);
    EXPECT_EQ(socket_of_arrow(), u"hand_socket_r");
    EXPECT_EQ(arrow().fallbacks, 1u);
    EXPECT_TRUE(arrow_visible());
    EXPECT_EQ(attaches, 2);
    for (std::uint64_t ms : {1016u, 1032u}) {
        at(ms);
        run();
    }
    EXPECT_EQ(attaches, 2) << "kept in the hand while nothing changes";
    EXPECT_EQ(arrow().fallbacks, 1u);
    c.identity_generation = 2;
    at(1048);
    run();
    EXPECT_EQ(attaches, 4) << "a new generation attaches again";
    EXPECT_EQ(arrow().bound_generation, 2);

    refuse_hand = true;
    c.identity_generation = 3;
    at(1064);
    run();
    EXPECT_EQ(arrow().status, u"attach-failed");
    EXPECT_EQ(arrow().placement, 0);
    EXPECT_FALSE(arrow_visible());
    EXPECT_EQ(arrow().failures, 1u);
    EXPECT_EQ(arrow().retry_ms, 1814.0);
    const int tried = attaches;
    at(1813);
    run();
    EXPECT_EQ(attaches, tried) << "not before the retry time";
    refuse_hand = false;
    at(1814);
    run();
    EXPECT_EQ(arrow().status, u"hand_socket_r (StringSocket fallback)");
    EXPECT_TRUE(arrow_visible());
    EXPECT_EQ(arrow().retry_ms, 0.0);
    attach->SetNativeFunction(original);
}

// Attached once, the arrow is attached again when its parent changed under it, when the bow
// component is another one, and when it moves between string and hand; shown again after a hide.
TEST_F(NockedArrowInSim, WhatAttachesTheArrowAgain) {
    run();
    ASSERT_EQ(parent_of_arrow(), bow);
    const std::uint32_t changes = arrow().transitions;
    // Something else attached it to the character mesh.
    ASSERT_TRUE(attach_to_component_socket(component(), mesh, u"spine_03", false));
    at(1016);
    run();
    EXPECT_EQ(parent_of_arrow(), bow);
    EXPECT_EQ(socket_of_arrow(), u"StringSocket");
    EXPECT_EQ(arrow().transitions, changes + 1);
    // A new identity mesh generation.
    c.identity_generation = 2;
    at(1024);
    run();
    EXPECT_EQ(arrow().bound_generation, 2);
    EXPECT_EQ(arrow().transitions, changes + 2);
    // A new bow component.
    UObject* second = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"SecondBow");
    v.weapon.component = second;
    at(1032);
    run();
    EXPECT_EQ(parent_of_arrow(), second);
    // A bow component of another actor is no parent.
    RC::Unreal::AActor* stranger = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    v.weapon.component = VekSim::create_component(stranger, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"Foreign");
    at(1048);
    run();
    EXPECT_EQ(arrow().status, u"attach-parent-unavailable");
    EXPECT_EQ(arrow().retry_ms, 1198.0);
    EXPECT_FALSE(arrow_visible());
    EXPECT_EQ(parent_of_arrow(), second) << "not attached to another actor's bow";
    v.weapon.component = second;
    at(1197);
    run();
    EXPECT_EQ(arrow().status, u"attach-parent-unavailable") << "not before 150 ms";
    at(1198);
    run();
    EXPECT_EQ(arrow().status, u"StringSocket");
    EXPECT_TRUE(arrow_visible());

    // Hidden by a shot's hand-off while nothing else changed (a player without an identity mesh
    // generation): shown again by the next pass without a new attach.
    c.identity_generation = 0;
    at(1214);
    run();
    ASSERT_TRUE(arrow_visible());
    reset_remote_presentation_slot(arrow(), u"projectile-handoff");
    ASSERT_FALSE(arrow_visible());
    const std::uint32_t hidden = arrow().transitions;
    at(1230);
    run();
    EXPECT_TRUE(arrow_visible());
    EXPECT_EQ(arrow().transitions, hidden + 1);
    EXPECT_EQ(arrow().status, u"projectile-handoff") << "no new attach";
}

// A look being swapped hides a nocked arrow at once; it comes back once the look is stable and the
// settling deadline has passed.
TEST_F(NockedArrowInSim, AnUnsettledLookHidesTheArrowUntilItsDeadline) {
    run();
    ASSERT_TRUE(arrow_visible());
    double deadline = 1500.0;
    c.stabilization_deadline_ms = &deadline;
    c.identity_stable = false;
    at(1016);
    run();
    EXPECT_FALSE(arrow_visible());
    EXPECT_EQ(arrow().placement, 0);
    EXPECT_EQ(arrow().status, u"appearance-rebind");
    EXPECT_EQ(arrow().retry_ms, 1500.0);
    c.identity_stable = true;
    at(1499);
    run();
    EXPECT_FALSE(arrow_visible()) << "not before the deadline";
    at(1500);
    run();
    EXPECT_TRUE(arrow_visible());
    EXPECT_EQ(arrow().status, u"StringSocket");
}

// Missing the arrow mesh or the proxy waits 250 ms; a component the game takes away at once is a
// failure that waits 750 ms; a component of another outer is not used.
TEST_F(NockedArrowInSim, AssetsOwnerAndComponentFailuresWait) {
    UObject* arrow_mesh = c.nocked_arrow;
    c.nocked_arrow = nullptr;
    run();
    EXPECT_EQ(arrow().status, u"asset-or-owner-unavailable");
    EXPECT_EQ(arrow().retry_ms, 1250.0);
    EXPECT_EQ(component(), nullptr);
    c.nocked_arrow = arrow_mesh;
    at(1249);
    run();
    EXPECT_EQ(component(), nullptr) << "not before 250 ms";
    // The game collects each new component before the mod holds it.
    RC::Unreal::UFunction* add = proxy->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const RC::Unreal::FNativeFunction original = add->GetNativeFunction();
    int adds = 0;
    add->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++adds;
        original(self, parms, function);
        UObject* made = E::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (made == nullptr) return;
        made->MarkAsGarbage();
        E::collect_garbage();
    });
    at(1250);
    run();
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(arrow().failures, 1u);
    EXPECT_EQ(arrow().retry_ms, 2000.0);
    EXPECT_EQ(component(), nullptr);
    at(1999);
    run();
    EXPECT_EQ(adds, 1) << "not before 750 ms";
    add->SetNativeFunction(original);
    at(2000);
    run();
    ASSERT_NE(component(), nullptr);
    EXPECT_EQ(arrow().status, u"StringSocket");
    // A recorded component of another outer is replaced by one of the proxy.
    RC::Unreal::AActor* stranger = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    UObject* foreign = VekSim::create_component(stranger, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"ForeignArrow");
    arrow().visual_component = foreign;
    arrow().handle = make_weak_object_handle(foreign);
    at(2016);
    run();
    EXPECT_NE(component(), foreign);
    EXPECT_EQ(component()->GetOuterPrivate(), proxy);
    EXPECT_TRUE(arrow_visible());
}

}  // namespace
