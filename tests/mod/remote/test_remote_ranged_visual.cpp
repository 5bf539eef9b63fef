// The ranged weapon, quiver and ammo shown on a remote player's proxy, and the nocked arrow.

#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/ranged_magic_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
using namespace RangedMagicTest;

// A's proxy in the fixture's world, holding a bow (hand kind 7), and a ranged visual context on
// its character mesh at 1000 ms (null proxy when it did not spawn).
RangedVisualContext bow_holder_context(RemoteFixture& f, std::u16string& status) {
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    f.record.handStateKnown = f.record.handStateEquipped = true;
    f.record.handStateKind = 7;
    RangedVisualContext c;
    c.proxy = proxy;
    c.mesh = proxy != nullptr ? find_remote_proxy_character_mesh(proxy) : nullptr;
    c.now_ms = c.tick_ms = 1000;
    c.status = &status;
    return c;
}

// The bow on a proxy's back: a weapon component with the bow's mesh, attached to its socket; a
// mesh given again (here after the component lost it) leaves the weapon animating, not paused.
TEST(RemoteRangedVisual, AMeshAssignedAgainResumesTheWeaponsAnimation) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    UObject* weapon = v.weapon.component;
    ASSERT_NE(weapon, nullptr);
    EXPECT_EQ(v.socket, u"weapon_hold_back_down_Bow");
    set_bool_property_by_name(weapon, u"bPauseAnims", true);
    for (const char16_t* name : {u"SkinnedAsset", u"SkeletalMesh"})
        if (weapon->GetPropertyByNameInChain(name) != nullptr) RC::Unreal::Engine::fields(weapon).set<UObject*>(name, nullptr);
    c.now_ms = c.tick_ms = 2000;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(v.repairs, 1u);
    EXPECT_EQ(read_bool_property_value(weapon, u"bPauseAnims"), false);
}

// The game collects the bow's new component before the mod holds it (a collected object is not
// live and no weak handle of it resolves): nothing is kept, and no new component is asked for
// within 750 ms.
TEST(RemoteRangedVisual, AWeaponComponentCollectedAtOnceIsRetriedAfter750Ms) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    RC::Unreal::UFunction* add = static_cast<UObject*>(c.proxy)->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const RC::Unreal::FNativeFunction original = add->GetNativeFunction();
    int adds = 0;
    add->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++adds;
        original(self, parms, function);
        UObject* component = RC::Unreal::Engine::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (component == nullptr) return;
        component->MarkAsGarbage();
        RC::Unreal::Engine::collect_garbage();
    });
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-component-create-failed");
    EXPECT_EQ(v.weapon.component, nullptr);
    EXPECT_EQ(v.weapon.handle, 0u);
    EXPECT_EQ(adds, 1);
    c.now_ms = c.tick_ms = 1749;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(adds, 1) << "not before the retry time";
    add->SetNativeFunction(original);
    c.now_ms = c.tick_ms = 1750;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_NE(resolve_weak_object_handle(v.weapon.handle), nullptr);
}

// The sockets: in hand a crossbow goes to the right hand and a bow to the left; holstered each to its
// own place on the back.
TEST(RemoteRangedVisual, EachKindHasItsOwnSockets) {
    EXPECT_EQ(ranged_weapon_socket(7, true), u"hand_socket_l");
    EXPECT_EQ(ranged_weapon_socket(7, false), u"weapon_hold_back_down_Bow");
    EXPECT_EQ(ranged_weapon_socket(8, true), u"weapon_rSocket");
    EXPECT_EQ(ranged_weapon_socket(8, false), u"weapon_hold_back_down_Crossbow");
}

bool component_shown(UObject* component) {
    return component != nullptr && !read_bool_property(component, u"bHiddenInGame").value_or(true) &&
           read_bool_property(component, u"bVisible").value_or(false);
}

UObject* weapon_mesh_of(UObject* component) {
    UObject* asset = read_object_property(component, u"SkinnedAsset");
    return asset != nullptr ? asset : read_object_property(component, u"SkeletalMesh");
}

// While the look settles the same weapon stays shown; another kind, or nothing held, hides weapon,
// quiver and ammo until the look is stable again.
TEST(RemoteRangedVisual, AnUnsettledLookKeepsOnlyTheSameWeaponShown) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    ASSERT_TRUE(component_shown(v.weapon.component));
    ASSERT_TRUE(component_shown(v.quiver.component));
    c.identity_stable = false;
    c.now_ms = c.tick_ms = 1100;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"preserved-during-mutable-stabilization");
    EXPECT_TRUE(component_shown(v.weapon.component));
    f.record.handStateKind = 8;
    c.now_ms = c.tick_ms = 1200;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"waiting-for-mutable-stabilization");
    EXPECT_FALSE(component_shown(v.weapon.component)) << "a crossbow is not the bow on the proxy";
    EXPECT_FALSE(component_shown(v.quiver.component));
}

// The weapon's mesh follows the item: another bow's mesh for another bow item, and a bow's row never
// gives a crossbow its mesh (the crossbow's own fallback instead).
TEST(RemoteRangedVisual, TheMeshFollowsTheItemAndItsKind) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    const auto mesh_name = [&] {
        const std::u16string name = weapon_mesh_of(v.weapon.component) != nullptr ? weapon_mesh_of(v.weapon.component)->GetName() : u"";
        return std::string(name.begin(), name.end());
    };
    for (const char16_t* path : {u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_01.SK_ItRw_Bow_Long_01",
                                 u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_02.SK_ItRw_Bow_Long_02"})
        VekSim::E::register_asset(path, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    f.record.handStateItemId = item_id_of_key("bow_long_01");
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Bow_Long_01");
    f.record.handStateItemId = item_id_of_key("bow_long_02");
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Bow_Long_02");
    f.record.handStateKind = 8;  // a crossbow said to be a bow item
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Crossbow_01");
}

// A weapon found hidden on a check is shown again and counted as a visibility repair.
TEST(RemoteRangedVisual, AHiddenWeaponIsShownAgainOnTheNextCheck) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    UObject* weapon = v.weapon.component;
    RC::Unreal::Engine::fields(weapon).set_bool(u"bHiddenInGame", true);
    c.now_ms = c.tick_ms = 1200;  // past the 150 ms check
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(v.visibility_repairs, 1u);
    EXPECT_TRUE(component_shown(weapon));
}

// The game refuses the weapon's attach: the weapon is hidden, the failure counted, and no attach is
// tried again within 350 ms; a component the game made under another outer is never taken.
TEST(RemoteRangedVisual, AFailedAttachHidesTheWeaponAndWaits350Ms) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    UObject* weapon = v.weapon.component;
    RC::Unreal::UFunction* attach = weapon->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    const RC::Unreal::FNativeFunction original = attach->GetNativeFunction();
    int attaches = 0;
    // Refused: the weapon comes off its parent; the quiver's attach goes through.
    attach->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        if (self != weapon) return original(self, parms, function);
        ++attaches;
        RC::Unreal::Engine::fields(self).set<UObject*>(u"AttachParent", nullptr);
    });
    f.record.handStateInHand = true;  // to the hand: a new socket
    c.now_ms = c.tick_ms = 1100;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-socket-attach-failed");
    EXPECT_EQ(v.attach_failures, 1u);
    EXPECT_FALSE(component_shown(weapon));
    EXPECT_EQ(attaches, 1);
    c.now_ms = c.tick_ms = 1449;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-socket-attach-retry-backoff");
    EXPECT_EQ(attaches, 1);
    attach->SetNativeFunction(original);
    c.now_ms = c.tick_ms = 1450;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_TRUE(component_shown(weapon));
    EXPECT_EQ(v.socket, u"hand_socket_l");
}

TEST(RemoteRangedVisual, AComponentMadeUnderAnotherOuterIsNotTaken) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    RC::Unreal::UFunction* add = static_cast<UObject*>(c.proxy)->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const RC::Unreal::FNativeFunction original = add->GetNativeFunction();
    UObject* stranger = nullptr;
    add->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        original(self, parms, function);
        UObject* component = RC::Unreal::Engine::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (component == nullptr) return;
        // The answer names a component of another actor.
        stranger = RC::Unreal::NewObject(c.mesh, component->GetClassPrivate());
        RC::Unreal::Engine::Parms(function, parms).set<UObject*>(u"ReturnValue", stranger);
    });
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    add->SetNativeFunction(original);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(status, u"weapon-component-create-failed");
    EXPECT_EQ(v.weapon.component, nullptr);
}

// A new identity mesh generation re-attaches the weapon and logs it; components of an earlier proxy
// are left to it and the new proxy gets its own.
TEST(RemoteRangedVisual, ANewGenerationReattachesAndANewProxyGetsItsOwnParts) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    std::vector<std::string> lines;
    c.log = [&](std::string_view line) { lines.emplace_back(line); };
    c.identity_generation = 1;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    c.identity_generation = 2;
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(v.reattachments, 1u);
    bool logged = false;
    for (const auto& line : lines) logged = logged || line.rfind("stage=remote-ranged-weapon-reattached player=", 0) == 0;
    EXPECT_TRUE(logged);
    UObject* old_weapon = v.weapon.component;
    UObject* old_quiver = v.quiver.component;
    RC::Unreal::AActor* other = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    c.proxy = other;
    c.mesh = find_remote_proxy_character_mesh(other);
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_NE(v.weapon.component, old_weapon);
    EXPECT_NE(v.quiver.component, old_quiver);
    EXPECT_EQ(v.weapon.component->GetOuterPrivate(), other);
}

// Without a quiver to hold them there are no arrows: a quiver the game refuses to attach leaves the
// ammo uncreated.
TEST(RemoteRangedVisual, NoAmmoWithoutAShownQuiver) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    c.quiver_arrows = load_soft_object_path(u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02");
    ASSERT_NE(c.quiver_arrows, nullptr);
    RC::Unreal::UClass* static_mesh = VekSim::find_class(u"/Script/Engine.StaticMeshComponent");
    RC::Unreal::UFunction* set_mesh = static_mesh->FindFunctionByNameInChain(RC::Unreal::FName(u"K2_AttachToComponent", RC::Unreal::FNAME_Add));
    ASSERT_NE(set_mesh, nullptr);
    const RC::Unreal::FNativeFunction original = set_mesh->GetNativeFunction();
    // The game refuses the quiver's attach (and would the ammo's): it stays unattached.
    set_mesh->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        if (!self->IsA(static_mesh)) return original(self, parms, function);
        RC::Unreal::Engine::fields(self).set<UObject*>(u"AttachParent", nullptr);
    });
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    set_mesh->SetNativeFunction(original);
    EXPECT_EQ(status, u"weapon-visible-quiver-pending");
    EXPECT_EQ(v.ammo.component, nullptr);
    // The quiver without arrows to put in it still waits for them.
    UObject* arrows = c.quiver_arrows;
    c.quiver_arrows = nullptr;
    c.now_ms = c.tick_ms = 1100;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-visible-quiver-pending");
    EXPECT_TRUE(component_shown(v.quiver.component));
    c.quiver_arrows = arrows;
    c.now_ms = c.tick_ms = 1200;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-and-quiver-visible");
    ASSERT_NE(v.ammo.component, nullptr);
    // A bow's arrows sit at their place in the quiver.
    const auto at = RC::Unreal::Engine::fields(v.ammo.component).get<RC::Unreal::FVector>(u"RelativeLocation");
    EXPECT_NEAR(at.X, -6.055, 1e-3);
    EXPECT_NEAR(at.Y, -7.873, 1e-3);
    EXPECT_NEAR(at.Z, 4.553, 1e-3);
}

// A settled look clears its deadline once and asks the animation pass again; each mesh given names
// the bow animation's next step, and a switch to a crossbow resets the presentation.
TEST(RemoteRangedVisual, SettledLookAndWeaponSwitchLeaveTheirStatuses) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status, identity = u"new-mesh-stabilizing";
    double deadline = 500.0;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    f.record.animationPassArmed = false;
    c.stabilization_deadline_ms = &deadline;
    c.identity_status = &identity;
    // The bow animation of an earlier component, given up with its string drawn back.
    BowVisualBinding bow;
    bow.mesh = c.proxy;
    bow.state = 0xFF;
    bow.next_bind_ms = 9000;
    bow.string_offset = -97.0f;
    bow.string_code = 2;
    c.bow = &bow;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(deadline, 0.0);
    EXPECT_EQ(identity, u"stable-on-current-mesh");
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_EQ(bow.stage, u"bow-mesh-bind-pending");
    // The new mesh: the string at rest, the bow animation started over on the new component.
    EXPECT_EQ(bow.mesh, v.weapon.component);
    EXPECT_EQ(bow.state, 0);
    EXPECT_EQ(bow.next_bind_ms, 0u);
    EXPECT_EQ(bow.string_offset, -16.5f);
    EXPECT_EQ(bow.string_code, 0);
    // Once only.
    identity = u"other";
    f.record.animationPassArmed = false;
    bow.stage = u"playing";
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(identity, u"other");
    EXPECT_FALSE(f.record.animationPassArmed);
    EXPECT_EQ(bow.stage, u"playing");
    // Bow to crossbow: the bow, its quiver and ammo and the arrow on its string go.
    UObject* old_bow = v.weapon.component;
    UObject* old_quiver = v.quiver.component;
    NockedArrowSlot& arrow = f.record.nocked_arrow;
    UObject* nocked = add_component_by_class(c.proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), false, false);
    arrow.visual_component = nocked;
    arrow.handle = make_weak_object_handle(nocked);
    arrow.parent = old_bow;
    arrow.placement = 1;
    arrow.visible = true;
    f.record.handStateKind = 8;
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    for (UObject* gone : {old_bow, old_quiver, nocked}) EXPECT_TRUE(!is_live_object(gone) || gone->IsGarbage());
    EXPECT_EQ(arrow.visual_component, nullptr);
    EXPECT_EQ(arrow.handle, 0u);
    EXPECT_EQ(arrow.parent, nullptr);
    EXPECT_EQ(arrow.placement, 0);
    EXPECT_FALSE(arrow.visible);
    EXPECT_NE(v.weapon.component, old_bow);
    EXPECT_EQ(v.domain_resets, 1u);
    EXPECT_EQ(f.record.ranged_visual_status[0], u"weapon-domain-switch-reset");
    EXPECT_EQ(bow.stage, u"crossbow-no-bow-anim-class");
}

// While the look is swapped the nocked arrow hides and tries again no sooner than 100 ms and not
// before the new mesh's settling deadline.
TEST(RemoteNockedArrow, AppearanceRebindWaitsForTheSettlingDeadline) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    RangedVisualContext c;
    c.identity_stable = false;
    c.now_ms = 1000;
    for (const auto& [deadline, retry] : {std::pair{5000.0, 5000.0}, std::pair{1050.0, 1100.0}, std::pair{0.0, 1100.0}}) {
        double d = deadline;
        c.stabilization_deadline_ms = &d;
        update_remote_nocked_arrow(f.record, v, c);
        EXPECT_EQ(f.record.nocked_arrow.status, u"appearance-rebind");
        EXPECT_EQ(f.record.nocked_arrow.retry_ms, retry) << deadline;
    }
}

// Without a bow in hand no arrow is nocked; a shot still recorded is forgotten, and a look being
// swapped keeps its own word and retry time.
TEST(RemoteNockedArrow, WithoutABowInHandNothingIsPlaced) {
    struct Case {
        const char* name;
        bool identity_stable;
        std::uint32_t last_shot;
        const char16_t* status;
        int forgotten;
        double retry_ms;
    };
    for (const Case& c : {Case{"settled", true, 0, u"hidden", 0, 0.0}, Case{"a shot recorded", true, 41, u"hidden", 1, 0.0},
                          Case{"a look being swapped", false, 0, u"appearance-rebind", 0, 1400.0}}) {
        SCOPED_TRACE(c.name);
        RemotePlayerState r;
        init_player_state(r, 7);
        r.nocked_arrow.available = true;
        RemoteRangedVisual v;
        RangedVisualContext ctx;
        ctx.now_ms = 1000.0;
        ctx.tick_ms = 5000;
        ctx.identity_stable = c.identity_stable;
        double deadline = 1400.0;
        ctx.stabilization_deadline_ms = &deadline;
        ctx.last_shot = c.last_shot;
        ctx.last_shot_ms = c.last_shot != 0 ? 4900 : 0;
        int forgotten = 0;
        ctx.forget_last_shot = [&forgotten] { ++forgotten; };
        update_remote_nocked_arrow(r, v, ctx);
        EXPECT_EQ(r.nocked_arrow.status, c.status);
        EXPECT_EQ(forgotten, c.forgotten);
        EXPECT_FALSE(r.nocked_arrow.available);
        EXPECT_EQ(r.nocked_arrow.placement, 0);
        EXPECT_EQ(r.nocked_arrow.retry_ms, c.retry_ms);
    }
}

// With no bow or crossbow shown the hidden pass runs whenever something is left to undo: a settling
// deadline, a hand still marked, a draw under way, a part still on the proxy; a player with none of
// these only gets the status.
TEST(RemoteRangedVisual, WithoutABowShownWhatIsLeftIsUndone) {
    RemoteFixture f("enet");
    RC::Unreal::AActor* actor = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    UObject* part = RC::Unreal::UObjectGlobals::FindObject(nullptr, actor, std::u16string_view(u"CharacterMesh0"));
    ASSERT_NE(part, nullptr);
    enum Leftover { none, deadline, last_in_hand, transition, part_on_proxy };
    for (Leftover left : {none, deadline, last_in_hand, transition, part_on_proxy}) {
        SCOPED_TRACE(static_cast<int>(left));
        RemotePlayerState r;
        init_player_state(r, 7);
        RemoteRangedVisual v;
        v.refresh = v.quiver_refresh = true;
        const RangedShown nothing;
        std::u16string status, identity;
        double settle_until = 0.0;
        RangedVisualContext c;
        c.tick_ms = 5000;
        c.now_ms = 1000.0;
        c.shown = &nothing;
        c.status = &status;
        c.identity_status = &identity;
        c.stabilization_deadline_ms = &settle_until;
        set_component_visible(part, true);
        if (left == deadline) settle_until = 900.0;
        if (left == last_in_hand) v.last_in_hand = true;
        if (left == transition) {
            r.socketTransitionActive = true;
            r.transitionStartMs = 1000;  // long over
            r.transitionWindowMs = 100;
        }
        if (left == part_on_proxy) {
            v.weapon.component = part;
            v.weapon.handle = make_weak_object_handle(part);
            v.weapon.parent = part;
        }
        EXPECT_FALSE(update_remote_ranged_visuals(r, v, c));
        EXPECT_EQ(status, u"ranged-visuals-hidden");
        EXPECT_EQ(settle_until, 0.0);
        EXPECT_EQ(identity, left == deadline ? u"stable-on-current-mesh" : u"");
        EXPECT_FALSE(v.last_in_hand);
        EXPECT_FALSE(r.socketTransitionActive);
        EXPECT_EQ(v.weapon.parent, nullptr);
        EXPECT_EQ(read_bool_property(part, u"bVisible"), std::optional<bool>(left != part_on_proxy)) << "a part left on the proxy is hidden";
    }
}

}  // namespace
