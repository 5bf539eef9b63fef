// The remote weapon between sheath and hand, the item a proxy holds, and the carried weapon capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/combat/hit_blood.hpp"
#include "mod/items/combat/impact_effects.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/items/combat/presentation_assets.hpp"
#include "mod/items/local/carried_items.hpp"
#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/projectile_visuals.hpp"
#include "mod/items/magic/ranged_shots.hpp"
#include "mod/items/magic/spell_visuals.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/remote/presentation_predicates.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/items/items_services.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/items/items_in_sim_support.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

using namespace ItemsInSimTest;

TEST_F(ItemsInSim, RemoteSwordMovesBetweenHipAndHand) {
    RemoteWeaponVisual visual;
    RemoteDrawTransition transition;
    DrawTransitionOutputs out;
    RemoteWeaponInputs in;
    in.player_id = 7;
    in.proxy = Proxy;
    in.mesh = ProxyMesh;
    in.item_id = item_id_of_key("1h_sword_01");
    in.active_kind = in.equipped_kind = 1;
    in.weapon_equipped = true;
    in.tick_ms = 1000;
    in.now_ms = 1000;
    auto socket = [&]() -> std::u16string {
        return visual.component == nullptr ? u"" : std::u16string(E::fields(visual.component).get<FName>(u"AttachSocketName").ToString());
    };
    ASSERT_TRUE(update_remote_weapon_component(visual, transition, in)) << std::string(visual.status.begin(), visual.status.end());
    EXPECT_EQ(socket(), u"sword_holder_02Socket");
    EXPECT_EQ(visual.status, u"attached-holstered");
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"AttachParent"), ProxyMesh);
    UObject* mesh_asset = E::fields(visual.component).get<UObject*>(u"StaticMesh");
    ASSERT_NE(mesh_asset, nullptr);
    EXPECT_EQ(mesh_asset->GetName(), u"SM_ItMw_1H_Sword_01");

    // The draw: at the hip until the hand switch time, then in the hand.
    in.in_hand = true;
    update_authoritative_draw_sheath(transition, out, in.item_id, true, 0, 2000, 1, 2000);
    for (std::uint64_t t : {2000, 2299}) {
        in.tick_ms = t;
        in.now_ms = static_cast<double>(t);
        update_remote_weapon_component(visual, transition, in);
        EXPECT_EQ(socket(), u"sword_holder_02Socket") << t;
    }
    in.tick_ms = 2300;
    in.now_ms = 2300;
    update_remote_weapon_component(visual, transition, in);
    EXPECT_EQ(socket(), u"weapon_rSocket");
    EXPECT_EQ(visual.status, u"attached-in-hand");

    // Something hides it: the next check shows it again.
    E::fields(visual.component).set_bool(u"bHiddenInGame", true);
    in.now_ms = 2500;
    in.tick_ms = 2500;
    update_remote_weapon_component(visual, transition, in);
    EXPECT_EQ(visual.visibility_repairs, 1);

    // Unequipped: hidden.
    in.in_hand = false;
    in.weapon_equipped = false;
    in.active_kind = in.equipped_kind = 0;
    transition.active = false;
    in.tick_ms = 9000;
    in.now_ms = 9000;
    EXPECT_FALSE(update_remote_weapon_component(visual, transition, in));
    EXPECT_EQ(visual.status, u"hidden-no-equipped-melee-weapon");
    EXPECT_FALSE(E::fields(visual.component).get_bool(u"bVisible"));

    // A two-handed weapon sheathed sits on the back; an unknown item shows the fallback sword.
    in.equipped_kind = 2;
    in.weapon_equipped = true;
    in.item_id = 1;
    in.tick_ms = 10000;
    in.now_ms = 10000;
    ASSERT_TRUE(update_remote_weapon_component(visual, transition, in));
    EXPECT_EQ(socket(), u"weapon_hold_back_up");
    EXPECT_EQ(E::fields(visual.component).get<UObject*>(u"StaticMesh")->GetName(), u"SM_ItMw_2H_Sword_Old_01");
}

TEST(PresentationPredicates, PickupStateAndInteractionSlots) {
    struct Pickup {
        bool flag;
        std::uint8_t state;
        std::uint32_t hash;
        bool pickup;
    };
    const Pickup pickups[] = {
        {false, 9, 0xe42d63bdu, true},   // a pickup montage during an interaction
        {true, 9, 0xe42d63bdu, false},   // the action flag set: never
        {false, 3, 0xe42d63bdu, false},  // not an interaction
        {false, 9, 0x12345678u, false},  // another montage
    };
    for (const Pickup& c : pickups) EXPECT_EQ(is_pickup_montage_state(c.flag, c.state, c.hash), c.pickup) << c.hash;
    struct Slots {
        std::uint8_t kind, category;
        int montage, mesh;
    };
    const Slots slots[] = {{4, 1, 2, 8}, {4, 2, 3, 9}, {5, 3, 4, 10}, {5, 4, 5, 11}, {6, 5, 6, 12},
                           {4, 0, -1, -1}, {7, 0, 13, -1}, {8, 3, 14, -1}, {9, 0, 15, -1}, {2, 1, -1, -1}};
    for (const Slots& c : slots) {
        EXPECT_EQ(interaction_montage_slot(c.kind, c.category), c.montage) << int(c.kind) << "/" << int(c.category);
        EXPECT_EQ(interaction_mesh_slot(c.kind, c.category), c.mesh) << int(c.kind) << "/" << int(c.category);
    }
}

TEST_F(ItemsInSim, HeldItemOfMiningAndConsuming) {
    RemoteHeldProp prop;
    std::vector<std::string> log;
    HeldItemInputs in;
    in.proxy = Proxy;
    in.mesh = ProxyMesh;
    in.now_ms = 1000;
    in.log = [&](std::string_view line) { log.emplace_back(line); };
    const char16_t* family_paths[6] = {
        u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Axe_Pickaxe.SM_ItMw_2H_Axe_Pickaxe",
        u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple",
        u"/Game/Assets/Items/Herb/SM_ItFo_Plants_Herb_01_Food.SM_ItFo_Plants_Herb_01_Food",
        u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Mana_03_visual.SM_ItFo_Potion_Mana_03_visual",
        u"/Game/Assets/Items/Food/SM_ItFo_Potion_Water_01_Visual.SM_ItFo_Potion_Water_01_Visual",
        u"/Game/Assets/Items/Herb/SM_ItMi_Joint_01.SM_ItMi_Joint_01"};
    bool families_loaded = true;
    in.family_mesh = [&](std::uint8_t family) { return families_loaded ? load_soft_object_path(family_paths[family]) : nullptr; };
    auto attached = [&](std::u16string_view what) {
        auto f = E::fields(prop.component);
        return f.get<UObject*>(u"AttachParent") == ProxyMesh && f.get<UObject*>(u"StaticMesh")->GetName() == what;
    };
    auto socket = [&] { return std::u16string(E::fields(prop.component).get<FName>(u"AttachSocketName").ToString()); };

    // Eating an apple: its own mesh on the left hand, shown and hidden on request.
    in.interaction = 4;
    in.family_hint = 1;
    in.item_id = item_id_of_key("itfo_apple");
    in.visible = true;
    ASSERT_TRUE(update_remote_held_item(prop, in));
    EXPECT_TRUE(attached(u"SM_ItFo_Apple"));
    EXPECT_EQ(socket(), u"hand_socket_l");
    EXPECT_TRUE(E::fields(prop.component).get_bool(u"bVisible"));
    UObject* first = prop.component;
    in.visible = false;
    EXPECT_TRUE(update_remote_held_item(prop, in));
    EXPECT_FALSE(E::fields(prop.component).get_bool(u"bVisible"));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "event=prop-rebind interaction=4 visual=1 presentationItemId=" + std::to_string(in.item_id) +
                          " familyFallback=0 socket=hand_socket_l parentBounds=1 boundsScale=2");
    EXPECT_EQ(log[1].rfind("event=prop-visible interaction=4 visual=1", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("visible=1 hidden=0"), std::string::npos) << log[1];
    EXPECT_EQ(log[2].rfind("event=prop-hidden", 0), 0u);

    // A new identity mesh generation re-attaches the same component.
    in.generation = 2;
    log.clear();
    EXPECT_TRUE(update_remote_held_item(prop, in));
    EXPECT_EQ(prop.component, first);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("event=prop-rebind", 0), 0u);

    // The apple asked as a drink (its category is food): the potion family mesh, with the fallback.
    in.interaction = 5;
    in.family_hint = 0;
    log.clear();
    EXPECT_TRUE(update_remote_held_item(prop, in));
    EXPECT_TRUE(attached(u"SM_ItFo_Potion_Mana_03_visual"));
    EXPECT_TRUE(prop.family_fallback);
    EXPECT_EQ(prop.visual_family, 3);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("visual=3 presentationItemId=" + std::to_string(in.item_id) + " familyFallback=1"), std::string::npos) << log[0];

    // No item yet: nothing shown, one skip line however often it is asked.
    in.item_id = 0;
    in.visible = true;
    log.clear();
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_FALSE(update_remote_held_item(prop, in));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "event=prop-skip reason=item-not-known-yet interaction=5 visual=3 presentationItemId=0");
    EXPECT_FALSE(prop.visible);
    // An unknown item without the family mesh loaded.
    families_loaded = false;
    in.item_id = 1;
    log.clear();
    EXPECT_FALSE(update_remote_held_item(prop, in));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "event=prop-skip reason=family-mesh-missing interaction=5 visual=3 presentationItemId=1");
    families_loaded = true;

    // Mining: the pickaxe on the right weapon socket, without consumable log lines.
    in.interaction = 2;
    in.item_id = 0;
    log.clear();
    ASSERT_TRUE(update_remote_held_item(prop, in));
    EXPECT_TRUE(attached(u"SM_ItMw_2H_Axe_Pickaxe"));
    EXPECT_EQ(socket(), u"weapon_rSocket");
    EXPECT_TRUE(log.empty());

    // Another interaction releases it: the component is destroyed and the slot forgotten.
    UObject* component = prop.component;
    in.interaction = 7;
    EXPECT_TRUE(update_remote_held_item(prop, in));
    EXPECT_EQ(prop.component, nullptr);
    EXPECT_FALSE(is_live_object(component));
    EXPECT_NE(prop.pickaxe_mesh, nullptr) << "the pickaxe mesh is kept";
}

// The mesh and hand offsets of each case: an item's own row, a row whose mesh is not loaded (the
// family mesh and the family's offsets), another item of the same family (its own mesh, not the
// one stored), each family's fallback offsets, and mining without a pickaxe logging nothing.
TEST_F(ItemsInSim, HeldItemMeshesAndOffsetsByRowAndFamily) {
    RemoteHeldProp prop;
    std::vector<std::string> log;
    HeldItemInputs in;
    in.proxy = Proxy;
    in.mesh = ProxyMesh;
    in.now_ms = 1000;
    in.visible = true;
    in.log = [&](std::string_view line) { log.emplace_back(line); };
    const char16_t* family_paths[6] = {
        u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Axe_Pickaxe.SM_ItMw_2H_Axe_Pickaxe",
        u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple",
        u"/Game/Assets/Items/Herb/SM_ItFo_Plants_Herb_01_Food.SM_ItFo_Plants_Herb_01_Food",
        u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Mana_03_visual.SM_ItFo_Potion_Mana_03_visual",
        u"/Game/Assets/Items/Food/SM_ItFo_Potion_Water_01_Visual.SM_ItFo_Potion_Water_01_Visual",
        u"/Game/Assets/Items/Herb/SM_ItMi_Joint_01.SM_ItMi_Joint_01"};
    bool families_loaded = true;
    in.family_mesh = [&](std::uint8_t family) { return families_loaded ? load_soft_object_path(family_paths[family]) : nullptr; };
    auto mesh_name = [&] { return std::u16string(E::fields(prop.component).get<UObject*>(u"StaticMesh")->GetName()); };
    auto near = [](const E::FVector& got, double x, double y, double z) {
        return std::fabs(got.X - x) < 1e-4 && std::fabs(got.Y - y) < 1e-4 && std::fabs(got.Z - z) < 1e-4;
    };
    auto placed = [&](std::u16string_view name, std::array<double, 3> at, std::array<double, 3> turn, double scale) {
        auto f = E::fields(prop.component);
        const E::FVector l = f.get_vector(u"RelativeLocation"), r = f.get_vector(u"RelativeRotation"), s = f.get_vector(u"RelativeScale3D");
        EXPECT_EQ(mesh_name(), name);
        EXPECT_TRUE(near(l, at[0], at[1], at[2])) << l.X << " " << l.Y << " " << l.Z;
        // Rotations are stored as pitch, yaw, roll in the vector's X, Y, Z.
        EXPECT_TRUE(near(r, turn[0], turn[1], turn[2])) << r.X << " " << r.Y << " " << r.Z;
        EXPECT_TRUE(near(s, scale, scale, scale)) << s.X;
    };
    in.interaction = 4;
    in.family_hint = 1;

    // A carrot's row has offsets, but the carrot's mesh does not load here: the apple family mesh
    // with the food family's offsets, logged as the fallback.
    const HeldItemVisualEntry* carrot = find_held_item_visual(item_id_of_key("itfo_carrot"));
    ASSERT_NE(carrot, nullptr);
    ASSERT_EQ(load_soft_object_path(carrot->static_mesh), nullptr);
    in.item_id = item_id_of_key("itfo_carrot");
    ASSERT_TRUE(update_remote_held_item(prop, in));
    {
        SCOPED_TRACE("carrot");
        placed(u"SM_ItFo_Apple", {0, 0, -2.026108}, {0, 0, 0}, 1);
    }
    EXPECT_TRUE(prop.family_fallback);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("familyFallback=1"), std::string::npos) << log[0];

    // Once the carrot's mesh exists: its own mesh with its row's offsets.
    E::register_asset(carrot->static_mesh, VekSim::find_class(u"/Script/Engine.StaticMesh"));
    log.clear();
    ASSERT_TRUE(update_remote_held_item(prop, in));
    {
        SCOPED_TRACE("carrot loaded");
        placed(u"SM_ItFo_Carrot", {-1.5076, 0.1205, 3.0205}, {-62.233, 550.549, 167.524}, 1);
    }
    EXPECT_FALSE(prop.family_fallback);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("familyFallback=0"), std::string::npos) << log[0];

    // The apple: its own row (no offsets), not the fallback.
    in.item_id = item_id_of_key("itfo_apple");
    ASSERT_TRUE(update_remote_held_item(prop, in));
    {
        SCOPED_TRACE("apple");
        placed(u"SM_ItFo_Apple", {0, 0, 0}, {0, 0, 0}, 1);
    }
    EXPECT_FALSE(prop.family_fallback);

    // A drink of a health potion right after: the potion's own mesh, not the apple's kept.
    in.interaction = 5;
    in.family_hint = 3;
    in.item_id = item_id_of_key("itfo_potion_health_01");
    ASSERT_TRUE(update_remote_held_item(prop, in));
    {
        SCOPED_TRACE("health potion");
        placed(u"SM_ItFo_Potion_Health_01_Visual", {0, 0, 0}, {0, 0, 0}, 1);
    }

    // Each family's fallback (an item without a row: id 1), with its own offsets.
    struct Family {
        std::uint8_t interaction, hint;
        const char16_t* mesh;
        std::array<double, 3> at, turn;
        double scale;
    };
    const Family families[] = {
        {4, 1, u"SM_ItFo_Apple", {0, 0, -2.026108}, {0, 0, 0}, 1},
        {4, 2, u"SM_ItFo_Plants_Herb_01_Food", {-0.782092, 0.270859, 3.03517}, {0, 0, 0}, 1},
        {5, 3, u"SM_ItFo_Potion_Mana_03_visual", {0, 0, 0}, {0, 0, 0}, 1},
        {5, 4, u"SM_ItFo_Potion_Water_01_Visual", {0.271642, 1.422525, 1.045587}, {0.693349, 23.21054, -5.95239}, 0.901855},
        {6, 0, u"SM_ItMi_Joint_01", {0, 0, 0}, {0, 0, 0}, 1},
    };
    in.item_id = 1;
    for (const Family& f : families) {
        SCOPED_TRACE(static_cast<int>(f.hint));
        in.interaction = f.interaction;
        in.family_hint = f.hint;
        ASSERT_TRUE(update_remote_held_item(prop, in));
        placed(f.mesh, f.at, f.turn, f.scale);
        EXPECT_EQ(std::u16string(E::fields(prop.component).get<FName>(u"AttachSocketName").ToString()), u"hand_socket_l");
    }

    // The item not known any more: the shown item is hidden, kept for later.
    UObject* shown = prop.component;
    ASSERT_TRUE(E::fields(shown).get_bool(u"bVisible"));
    in.item_id = 0;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_FALSE(E::fields(shown).get_bool(u"bVisible"));
    EXPECT_FALSE(prop.visible);
    EXPECT_TRUE(is_live_object(shown));
    // The character mesh gone: the item is destroyed with its component.
    in.item_id = 1;
    ASSERT_TRUE(update_remote_held_item(prop, in));
    ASSERT_EQ(prop.component, shown);
    in.mesh = nullptr;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_FALSE(is_live_object(shown));
    EXPECT_EQ(prop.component, nullptr);
    in.mesh = ProxyMesh;

    // Mining without the pickaxe loaded: nothing shown and no consumable line.
    families_loaded = false;
    in.interaction = 2;
    in.item_id = 0;
    log.clear();
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_EQ(prop.last_skip, 3);
    EXPECT_TRUE(log.empty()) << log[0];
}

// The held item's component: made hidden on the proxy (a recorded one of another outer is not
// used), made again no sooner than 1500 ms after a creation the game took away, attached again
// for another item of the same mesh, and after a refused attach destroyed and tried again no
// sooner than 500 ms.
TEST_F(ItemsInSim, HeldItemComponentCreationAttachAndRetries) {
    RemoteHeldProp prop;
    std::vector<std::string> log;
    HeldItemInputs in;
    in.proxy = Proxy;
    in.mesh = ProxyMesh;
    in.interaction = 4;
    in.family_hint = 1;
    in.item_id = 1;  // no row: the apple family mesh
    in.now_ms = 1000;
    in.log = [&](std::string_view line) { log.emplace_back(line); };
    in.family_mesh = [](std::uint8_t) { return load_soft_object_path(u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple"); };

    // A recorded component of another actor is left alone; the new one is the proxy's, hidden
    // while not asked to be seen.
    AActor* stranger = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    UObject* foreign = VekSim::create_component(stranger, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"Foreign");
    E::fields(foreign).set_bool(u"bVisible", true);
    prop.component = foreign;
    prop.component_handle = make_weak_object_handle(foreign);
    ASSERT_TRUE(update_remote_held_item(prop, in));
    ASSERT_NE(prop.component, foreign);
    EXPECT_EQ(prop.component->GetOuterPrivate(), static_cast<UObject*>(Proxy));
    EXPECT_FALSE(E::fields(prop.component).get_bool(u"bVisible")) << "made hidden";
    EXPECT_TRUE(is_live_object(foreign));
    EXPECT_EQ(E::fields(foreign).get<UObject*>(u"AttachParent"), nullptr);
    // Released, a component of another outer is hidden but not destroyed.
    RemoteHeldProp other;
    other.component = foreign;
    other.component_handle = make_weak_object_handle(foreign);
    release_remote_held_prop(other, true, Proxy);
    EXPECT_TRUE(is_live_object(foreign));
    EXPECT_FALSE(E::fields(foreign).get_bool(u"bVisible"));

    // Another item with the same mesh, family and fallback: attached again and logged.
    UObject* first = prop.component;
    in.item_id = 2;
    log.clear();
    ASSERT_TRUE(update_remote_held_item(prop, in));
    EXPECT_EQ(prop.component, first);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("event=prop-rebind interaction=4 visual=1 presentationItemId=2 familyFallback=1", 0), 0u) << log[0];

    // The attach refused: the component is destroyed and nothing is tried for 500 ms.
    UFunction* attach = static_cast<UObject*>(first)->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    const FNativeFunction attach_original = attach->GetNativeFunction();
    int attaches = 0;
    attach->SetNativeFunction([&](UObject*, void*, UFunction*) {
        ++attaches;
        throw FEngineError("attach refused");
    });
    in.item_id = 3;
    in.now_ms = 2000;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_EQ(attaches, 1);
    EXPECT_FALSE(is_live_object(first));
    EXPECT_EQ(prop.component, nullptr);
    in.now_ms = 2499;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_EQ(attaches, 1) << "not before 500 ms";
    attach->SetNativeFunction(attach_original);

    // The game takes each new component away at once: no new one for 1500 ms.
    UFunction* add = static_cast<UObject*>(Proxy)->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const FNativeFunction add_original = add->GetNativeFunction();
    int adds = 0;
    add->SetNativeFunction([&](UObject* self, void* parms, UFunction* function) {
        ++adds;
        add_original(self, parms, function);
        UObject* made = E::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (made == nullptr) return;
        made->MarkAsGarbage();
        E::collect_garbage();
    });
    in.now_ms = 2500;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_EQ(adds, 1);
    in.now_ms = 3999;
    EXPECT_FALSE(update_remote_held_item(prop, in));
    EXPECT_EQ(adds, 1) << "not before 1500 ms";
    add->SetNativeFunction(add_original);
    in.now_ms = 4000;
    EXPECT_TRUE(update_remote_held_item(prop, in));
    EXPECT_EQ(E::fields(prop.component).get<UObject*>(u"AttachParent"), static_cast<UObject*>(ProxyMesh));
}

// Released without destroying: a prop actor is hidden and loses its collision and stays recorded;
// a component the engine destroyed meanwhile is forgotten.
TEST_F(ItemsInSim, AHeldPropReleasedWithoutDestroyIsHiddenAndStays) {
    RemoteHeldProp prop;
    AActor* actor = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {500, 0, 90}, {});
    ASSERT_NE(actor, nullptr);
    UObject* gone = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {500, 0, 90}, {});
    prop.prop_actor = actor;
    prop.prop_actor_handle = make_weak_object_handle(actor);
    prop.component = gone;
    prop.component_handle = make_weak_object_handle(gone);
    prop.visible = true;
    gone->MarkAsGarbage();
    E::collect_garbage();
    release_remote_held_prop(prop, false, Proxy);
    EXPECT_TRUE(E::fields(actor).get_bool(u"bHidden"));
    EXPECT_FALSE(E::fields(actor).get_bool(u"bActorEnableCollision"));
    EXPECT_EQ(prop.prop_actor, actor);
    EXPECT_EQ(prop.component, nullptr);
    EXPECT_EQ(prop.component_handle, 0u);
    EXPECT_FALSE(prop.visible);
}

// Released with destroy: the component is hidden and destroyed, the prop actor destroyed, the slot
// forgotten (the pickaxe mesh kept); without destroy a live component is only hidden.
TEST_F(ItemsInSim, AHeldPropReleasedWithDestroyTakesDownItsObjects) {
    RemoteHeldProp prop;
    AActor* actor = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {500, 0, 90}, {});
    UObject* component = VekSim::create_component(Proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"HeldProp");
    ASSERT_NE(component, nullptr);
    E::fields(component).set_bool(u"bVisible", true);
    prop.prop_actor = actor;
    prop.prop_actor_handle = make_weak_object_handle(actor);
    prop.component = component;
    prop.component_handle = make_weak_object_handle(component);
    prop.socket = u"weapon_rSocket";
    prop.item_id = 7;
    prop.visible = true;
    UObject* pickaxe = prop.pickaxe_mesh = Proxy;  // any object: only kept

    release_remote_held_prop(prop, false, Proxy);
    EXPECT_FALSE(E::fields(component).get_bool(u"bVisible"));
    EXPECT_TRUE(is_live_object(component));
    EXPECT_EQ(prop.component, component);

    release_remote_held_prop(prop, true, Proxy);
    EXPECT_FALSE(is_live_object(component));
    EXPECT_FALSE(is_live_object(actor));
    EXPECT_EQ(prop.component, nullptr);
    EXPECT_EQ(prop.component_handle, 0u);
    EXPECT_EQ(prop.prop_actor, nullptr);
    EXPECT_EQ(prop.prop_actor_handle, 0u);
    EXPECT_TRUE(prop.socket.empty());
    EXPECT_EQ(prop.item_id, 0u);
    EXPECT_FALSE(prop.visible);
    EXPECT_EQ(prop.pickaxe_mesh, pickaxe);
}

// What the animation pass asks of the held item: mining always shows it, the other tool kinds
// hide it, the consume kinds show it inside their window (start inclusive, end exclusive) of an
// animation playing from a known start, and never before.
TEST(HeldItemRequest, KindsAndConsumeWindows) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t visual;
        double elapsed_ms;
        bool interaction;
        std::uint8_t forced;
        bool shown;
    };
    const Case cases[] = {
        {0, 0, 100, false, 0, false},   {1, 0, 100, false, 0, false}, {10, 0, 100, false, 0, false},
        {2, 0, 100, true, 0, true},     {3, 0, 100, true, 0, false},  {7, 0, 100, true, 0, false},
        {9, 0, 100, true, 0, false},
        {4, 1, 606, true, 1, false},    {4, 1, 607.001, true, 1, true}, {4, 1, 2035, true, 1, true},
        {4, 1, 2035.559, true, 1, false},
        {4, 2, 600, true, 2, true},     {4, 3, 600, true, 1, false},  // drink visual on eat: food
        {5, 0, 399, true, 3, false},    {5, 0, 400, true, 3, true},   {5, 4, 1648, true, 4, true},
        {5, 4, 1649, true, 4, false},   {5, 3, 1650, true, 3, true},  {5, 300, 1000, true, 3, true},
        {6, 1, 483, true, 5, false},    {6, 1, 3124, true, 5, true},  {6, 5, 3125, true, 5, false},
        {5, 3, -1, true, 3, false},  {4, 1, -1, true, 1, false},  {6, 5, -1, true, 5, false},  // not playing yet: hidden
        {2, 0, -1, true, 0, true},  // mining shows the pickaxe whatever the animation
    };
    for (const Case& c : cases) {
        const HeldItemRequest r = held_item_request(c.kind, c.visual, c.elapsed_ms);
        const std::string what = std::to_string(c.kind) + "/" + std::to_string(c.visual) + "@" + std::to_string(c.elapsed_ms);
        EXPECT_EQ(r.interaction, c.interaction) << what;
        EXPECT_EQ(r.visual, c.forced) << what;
        EXPECT_EQ(r.shown, c.shown) << what;
    }
}

// The weapon clear's capture of what the character carries and the release of one item: table of
// The capture reads the attached items only through the layout it expects: members of other types
// or sizes make it fail before anything is read.
TEST(CarryCaptureLayout, AnAttachedItemOfAnotherLayoutIsRefused) {
    struct Layout {
        const char* what;
        E::PropertySpec type, slot, carry_slot;
        bool ok;
    };
    const Layout layouts[] = {
        {"the game's layout", E::Prop::Byte(u"m_ItemInvType"), E::Prop::Int(u"m_ItemInvSlot"), E::Prop::Byte(u"m_ItemCarrySlot"), true},
        {"a wide slot id", E::Prop::Byte(u"m_ItemInvType"), E::Prop::Int64(u"m_ItemInvSlot"), E::Prop::Byte(u"m_ItemCarrySlot"), false},
        {"a float slot id", E::Prop::Byte(u"m_ItemInvType"), E::Prop::Float(u"m_ItemInvSlot"), E::Prop::Byte(u"m_ItemCarrySlot"), false},
        {"a wide inventory type", E::Prop::Int(u"m_ItemInvType"), E::Prop::Int(u"m_ItemInvSlot"), E::Prop::Byte(u"m_ItemCarrySlot"), false},
        {"a wide carry slot", E::Prop::Byte(u"m_ItemInvType"), E::Prop::Int(u"m_ItemInvSlot"), E::Prop::Int16(u"m_ItemCarrySlot"), false},
    };
    for (const Layout& l : layouts) {
        E::boot(5, 1);
        UClass* actor = E::ClassBuilder(u"/Script/Engine.Actor", nullptr).finish();
        E::end_native_phase();
        UScriptStruct* attached = E::StructBuilder(u"/Script/Vek.AttachedItem").add(l.type).add(l.slot).add(l.carry_slot).finish();
        UClass* carry_class = E::ClassBuilder(u"/Script/VekTest.LayoutCarry", nullptr)
                                  .add(E::Prop::Array(u"m_MapOfAttachedItems", E::Prop::Struct(u"", attached)))
                                  .finish();
        UClass* carrier_class = E::ClassBuilder(u"/Script/VekTest.LayoutCarrier", actor).add(E::Prop::Object(u"m_CarryComponent", nullptr)).finish();
        UObject* character = NewObject(E::find_or_create_package(u"/Game/Maps/Test"), carrier_class);
        E::fields(character).set<UObject*>(u"m_CarryComponent", NewObject(character, carry_class));
        CarryClearCapture capture;
        std::string log;
        EXPECT_EQ(capture_carried_item(character, capture, "1h_sword_01", "", log), l.ok) << l.what;
    }
}

// attached-item lists, and release functions whose parameters do or do not fit.
TEST_F(ItemsInSim, CarriedWeaponCaptureAndRelease) {
    UScriptStruct* attached = find_script_struct(u"/Script/Vek.AttachedItem");
    if (attached == nullptr) {
        attached = E::StructBuilder(u"/Script/Vek.AttachedItem")
                       .add(E::Prop::Byte(u"m_ItemInvType"))
                       .add(E::Prop::Int(u"m_ItemInvSlot"))
                       .add(E::Prop::Byte(u"m_ItemCarrySlot"))
                       .finish();
    }
    UClass* component = VekSim::find_class(u"/Script/Engine.ActorComponent");
    static int calls = 0;
    static std::uint8_t last[3] = {0, 0, 0};
    static bool last_flags[2] = {true, false};
    UClass* carry_class = E::ClassBuilder(u"/Script/VekTest.TestCarryComponent", component)
                              .add(E::Prop::Array(u"m_MapOfAttachedItems", E::Prop::Struct(u"", attached)))
                              .finish();
    E::FunctionBuilder(carry_class, u"Multicast_UnAttachVisual")
        .param(E::Prop::Byte(u"carrySlot"))
        .param(E::Prop::Byte(u"invType"))
        .param(E::Prop::Int(u"SlotId"))
        .param(E::Prop::Bool(u"locallyPredicted"))
        .param(E::Prop::Bool(u"forced"))
        .body([](UObject*, E::Parms& p) {
            ++calls;
            last[0] = p.get<std::uint8_t>(u"carrySlot");
            last[1] = p.get<std::uint8_t>(u"invType");
            last[2] = static_cast<std::uint8_t>(p.get<std::int32_t>(u"SlotId"));
            last_flags[0] = p.get_bool(u"locallyPredicted");
            last_flags[1] = p.get_bool(u"forced");
        })
        .finish();
    UClass* odd_class = E::ClassBuilder(u"/Script/VekTest.TestOddCarryComponent", component).finish();
    E::FunctionBuilder(odd_class, u"Multicast_UnAttachVisual")
        .param(E::Prop::Byte(u"carrySlot"))
        .param(E::Prop::Byte(u"invType"))
        .param(E::Prop::Byte(u"SlotId"))  // one byte: never called
        .param(E::Prop::Bool(u"locallyPredicted"))
        .param(E::Prop::Bool(u"forced"))
        .body([](UObject*, E::Parms&) { ++calls; })
        .finish();
    UClass* character_class = E::ClassBuilder(u"/Script/VekTest.TestCarrier", VekSim::find_class(u"/Script/Engine.Actor"))
                                  .add(E::Prop::Object(u"m_CarryComponent", nullptr))
                                  .finish();
    AActor* character = World->spawn_actor(character_class, {0, 0, 0}, {});
    UObject* carry = NewObject(character, carry_class, FName(u"Carry", FNAME_Add));
    E::fields(character).set<UObject*>(u"m_CarryComponent", carry);

    struct Item {
        std::uint8_t type;
        std::int32_t slot;
        std::uint8_t carry_slot;
    };
    auto fill = [&](const std::vector<Item>& items) {
        auto& list = E::fields(carry).ref<FScriptArray>(u"m_MapOfAttachedItems");
        list.Empty();
        const int32 size = attached->GetStructureSize();
        for (const Item& item : items) {
            const int32 at = list.Add(1, size);
            std::uint8_t* e = static_cast<std::uint8_t*>(list.GetData()) + at * size;
            e[attached->FindPropertyByName(FName(u"m_ItemInvType", FNAME_Add))->GetOffset_Internal()] = item.type;
            std::memcpy(e + attached->FindPropertyByName(FName(u"m_ItemInvSlot", FNAME_Add))->GetOffset_Internal(), &item.slot, 4);
            e[attached->FindPropertyByName(FName(u"m_ItemCarrySlot", FNAME_Add))->GetOffset_Internal()] = item.carry_slot;
        }
    };
    struct Case {
        const char* what;
        std::vector<Item> items;
        bool ok;
        bool type3, type4;
    };
    std::vector<Item> many(65, Item{1, 0, 0});
    std::vector<Item> most(64, Item{1, 0, 0});
    const Case cases[] = {
        {"nothing carried", {}, true, false, false},
        {"a sword and a bow", {{3, 5, 3}, {4, 2, 3}, {7, 1, 1}}, true, true, true},
        {"the same sword twice", {{3, 5, 3}, {3, 5, 3}}, true, true, false},
        {"two different swords", {{3, 5, 3}, {3, 6, 3}}, false, false, false},
        {"a bow in carry slot 2", {{4, 2, 2}}, false, false, false},
        {"other types in any slot", {{1, 9, 7}, {2, -1, 0}}, true, false, false},
        {"a negative slot id", {{3, -1, 3}}, false, false, false},
        {"64 items", most, true, false, false},
        {"65 items", many, false, false, false},
    };
    for (const Case& c : cases) {
        fill(c.items);
        CarryClearCapture capture;
        capture.operation_id = 9;
        std::string log;
        EXPECT_EQ(capture_carried_item(character, capture, "1h_sword_01", "bow_long_01", log), c.ok) << c.what;
        EXPECT_EQ(capture.captured, c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(capture.slots[0].present, c.type3) << c.what;
        EXPECT_EQ(capture.slots[1].present, c.type4) << c.what;
        EXPECT_EQ(capture.expected_keys[1], "bow_long_01");
        EXPECT_NE(capture.carry_handle, 0u);
        EXPECT_EQ(log.rfind("event=clear-capture id=9 carry=\"", 0), 0u) << log;
        EXPECT_NE(log.find(" inv=4 captured=" + std::string(c.type4 ? "1" : "0")), std::string::npos) << log;
        EXPECT_NE(log.find("visual=\"null\" Item=\"null\""), std::string::npos) << log;
    }

    // The release: all five parameters written, then the call.
    CapturedCarrySlot bow{true, 2, 3};
    calls = 0;
    ASSERT_TRUE(call_unattach_visual(carry, 4, bow));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last[0], 3);
    EXPECT_EQ(last[1], 4);
    EXPECT_EQ(last[2], 2);
    EXPECT_FALSE(last_flags[0]) << "not locally predicted";
    EXPECT_TRUE(last_flags[1]) << "forced";
    EXPECT_FALSE(call_unattach_visual(carry, 5, bow)) << "inventory type";
    EXPECT_FALSE(call_unattach_visual(carry, 4, CapturedCarrySlot{true, 2, 2})) << "carry slot";
    EXPECT_FALSE(call_unattach_visual(carry, 4, CapturedCarrySlot{})) << "not captured";
    UObject* odd = NewObject(character, odd_class, FName(u"OddCarry", FNAME_Add));
    EXPECT_FALSE(call_unattach_visual(odd, 4, bow)) << "a one-byte SlotId";
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(call_unattach_visual(carry, 4, CapturedCarrySlot{true, -1, 3})) << "a negative slot id";
    EXPECT_FALSE(call_unattach_visual(carry, 4, CapturedCarrySlot{false, 2, 3})) << "nothing captured in that slot";

    // Release functions whose parameter list is not exactly the five are never called.
    struct Variant {
        const char* what;
        std::vector<E::PropertySpec> params, outs, locals;
    };
    const auto five = [] {
        return std::vector<E::PropertySpec>{E::Prop::Byte(u"carrySlot"), E::Prop::Byte(u"invType"), E::Prop::Int(u"SlotId"),
                                            E::Prop::Bool(u"locallyPredicted"), E::Prop::Bool(u"forced")};
    };
    std::vector<Variant> variants;
    variants.push_back({"a sixth input", five(), {}, {}});
    variants.back().params.push_back(E::Prop::Int(u"Extra"));
    variants.push_back({"SlotId as an output", five(), {E::Prop::Int(u"SlotId")}, {}});
    variants.back().params.erase(variants.back().params.begin() + 2);
    variants.push_back({"forced missing", five(), {}, {}});
    variants.back().params.pop_back();
    variants.push_back({"forced twice", five(), {}, {}});
    variants.back().params.push_back(E::Prop::Bool(u"forced"));
    variants.push_back({"a block over 64 bytes", five(), {}, {}});
    for (int i = 0; i < 8; ++i) variants.back().locals.push_back(E::Prop::Int64(u"Pad" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
    int n = 0;
    for (const Variant& v : variants) {
        UClass* cls = E::ClassBuilder(u"/Script/VekTest.TestReleaseVariant" + std::u16string(1, static_cast<char16_t>(u'A' + n++)), component).finish();
        E::FunctionBuilder fb(cls, u"Multicast_UnAttachVisual");
        for (const auto& spec : v.params) fb.param(spec);
        for (const auto& spec : v.outs) fb.out(spec);
        for (const auto& spec : v.locals) fb.local(spec);
        fb.body([](UObject*, E::Parms&) { ++calls; }).finish();
        UObject* variant = NewObject(character, cls);
        EXPECT_FALSE(call_unattach_visual(variant, 4, bow)) << v.what;
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace
