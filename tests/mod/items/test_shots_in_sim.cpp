// Arrows and shots in flight: placement, fall, trails, the presented release, projectile records.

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

// An arrow of a remote player: spawned on its path 90 units behind the tip, moved at most 100 ms
// past the last report, frozen once ended until its end time, then removed and its slot freed.
TEST_F(ItemsInSim, ArrowInFlightEndsAndIsFreed) {
    RangedShotSlots shots;
    RangedShotSlot& s = shots[3];
    s.active = true;
    s.shot_id = 41;
    s.owner_id = 7;
    s.weapon_kind = 7;
    s.position[0] = 100;
    s.position[2] = 150;
    s.velocity[0] = 3000;
    s.gravity = 0;
    s.last_update_ms = 1000;
    s.expires_at_ms = 4000;
    s.spawn_pending = true;
    std::u16string status;
    RangedShotContext c;
    c.local_pawn = Proxy;
    c.arrow_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow");
    c.bolt_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Bolt.SM_ItRw_Bolt");
    c.status = &status;
    auto location = [&] { return E::fields(VekSim::root_component(static_cast<AActor*>(s.actor))).get_vector(u"RelativeLocation"); };
    c.now_ms = 1050;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(s.actor, nullptr) << std::string(status.begin(), status.end());
    EXPECT_EQ(status, u"projectile-visual-spawned");
    EXPECT_FALSE(s.spawn_pending);
    EXPECT_NEAR(location().X, 100 + 3000 * 0.05 - 90, 1e-3);
    EXPECT_EQ(E::fields(VekSim::root_component(static_cast<AActor*>(s.actor))).get<UObject*>(u"StaticMesh"), c.arrow_mesh);
    // A second without a report: it stands 100 ms past the last one.
    c.now_ms = 2000;
    update_remote_ranged_shots(shots, c);
    EXPECT_NEAR(location().X, 100 + 300 - 90, 1e-3);
    // A bolt is placed at its point.
    s.weapon_kind = 8;
    update_remote_ranged_shots(shots, c);
    EXPECT_NEAR(location().X, 100 + 300, 1e-3);
    s.weapon_kind = 7;
    // Ended (the impact put it at the wall): frozen there until its end time, then gone.
    s.terminal = true;
    s.position[0] = 900;
    s.expires_at_ms = 2200;
    s.fade_out_at_ms = 4000;
    c.now_ms = 2100;
    update_remote_ranged_shots(shots, c);
    EXPECT_NEAR(location().X, 810, 1e-3);
    UObject* actor = static_cast<UObject*>(s.actor);
    c.now_ms = 2200;
    update_remote_ranged_shots(shots, c);
    EXPECT_EQ(s.actor, nullptr);
    EXPECT_FALSE(is_live_object(actor));
    EXPECT_TRUE(s.active) << "the slot waits for its removal time";
    c.now_ms = 4000;
    update_remote_ranged_shots(shots, c);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.weapon_kind, 7);
    // Without an arrow mesh the start fails and waits 250 ms.
    RangedShotSlot& t = shots[0];
    t.active = true;
    t.expires_at_ms = 99999;
    c.arrow_mesh = nullptr;
    c.now_ms = 5000;
    update_remote_ranged_shots(shots, c);
    EXPECT_EQ(t.visual.retry_ms, 5250);
    EXPECT_EQ(t.visual.failures, 1u);
    c.now_ms = 5100;
    update_remote_ranged_shots(shots, c);
    EXPECT_EQ(t.visual.failures, 1u) << "not before its retry time";
}

// A falling arrow is placed on its curve, 90 units back along its current direction and turned to
// it; its trail rides one unit behind. A bolt and its trail stand at the point itself. A shot
// straight down points down; a report newer than the clock holds the visual at its origin; an
// ended shot whose visual is gone gets no new one.
// A placement the engine refuses removes the visual; the running shot spawns again 500 ms later.
TEST_F(ItemsInSim, ARefusedShotPlacementRetriesAfterHalfASecond) {
    RangedShotSlots shots;
    RangedShotContext c;
    c.local_pawn = Proxy;
    c.arrow_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow");
    c.bolt_mesh = c.arrow_mesh;
    RangedShotCounters counters;
    c.counters = &counters;
    RangedShotSlot& s = shots[0];
    s.active = true;
    s.weapon_kind = 8;
    s.velocity[0] = s.launch_velocity[0] = 3000;
    s.last_update_ms = 1000;
    s.expires_at_ms = 9000;
    c.now_ms = 1000;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(s.actor, nullptr);
    UFunction* place = static_cast<UObject*>(s.actor)->GetFunctionByNameInChain(u"K2_SetActorLocation");
    ASSERT_NE(place, nullptr);
    place->SetFailureMode(EFunctionFailure::Throw);
    c.now_ms = 1100;
    update_remote_ranged_shots(shots, c);
    place->SetFailureMode(EFunctionFailure::None);
    EXPECT_EQ(s.actor, nullptr) << "the visual is destroyed";
    EXPECT_TRUE(s.spawn_pending);
    EXPECT_EQ(s.visual.retry_ms, 1600.0);
    EXPECT_EQ(counters.visual_failures, 1u);
    c.now_ms = 1599;
    update_remote_ranged_shots(shots, c);
    EXPECT_EQ(s.actor, nullptr) << "not before the retry time";
    c.now_ms = 1600;
    update_remote_ranged_shots(shots, c);
    EXPECT_NE(s.actor, nullptr);
}

TEST_F(ItemsInSim, ShotsFallTurnAndCarryTheirTrails) {
    RangedShotSlots shots;
    RangedShotContext c;
    c.local_pawn = Proxy;
    c.arrow_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow");
    c.bolt_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Bolt.SM_ItRw_Bolt");
    c.trail_system = load_soft_object_path(u"/Game/Assets/VFX/Particles/Combat/Arrow/P_ArrowTrail.P_ArrowTrail");
    ASSERT_NE(c.trail_system, nullptr);
    auto start = [&](RangedShotSlot& s, std::uint8_t kind, std::array<float, 3> velocity, float gravity, double reported) {
        s = RangedShotSlot{};
        s.active = true;
        s.weapon_kind = kind;
        s.position[2] = 1000;
        for (int i = 0; i < 3; ++i) s.velocity[i] = s.launch_velocity[i] = velocity[i];
        s.gravity = gravity;
        s.last_update_ms = reported;
        s.expires_at_ms = 9000;
    };
    auto root = [](RangedShotSlot& s) { return E::fields(VekSim::root_component(static_cast<AActor*>(s.actor))); };
    auto trail_at = [](RangedShotSlot& s) { return E::fields(s.visual.trail_component).get_vector(u"RelativeLocation"); };

    // An arrow 100 ms after its report: x 300, y 300, z 1000 + 50 - 5; vertical speed 500 - 100.
    start(shots[0], 7, {3000, 3000, 500}, -1000, 1000);
    // A bolt the same.
    start(shots[1], 8, {3000, 3000, 500}, -1000, 1000);
    // Straight down.
    start(shots[2], 8, {0, 0, -2000}, 0, 1000);
    // Reported at 1200: the clock is behind the report.
    start(shots[3], 8, {3000, 0, 0}, 0, 1200);
    // Ended, its visual gone, not yet removed.
    start(shots[4], 7, {3000, 0, 0}, 0, 1000);
    shots[4].terminal = true;
    shots[4].expires_at_ms = 1000;
    shots[4].fade_out_at_ms = 3000;
    std::vector<UObject*> protected_actors;
    c.protect = [&](UObject* actor) { protected_actors.push_back(actor); };
    c.now_ms = 1100;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(shots[0].actor, nullptr);
    ASSERT_NE(shots[1].actor, nullptr);
    EXPECT_EQ(protected_actors.size(), 4u) << "every visual is handed to the world policy";
    EXPECT_NE(std::find(protected_actors.begin(), protected_actors.end(), static_cast<UObject*>(shots[0].actor)), protected_actors.end());
    const double h = std::hypot(3000.0, 3000.0), w = 400.0, speed = std::hypot(h, w);
    const double pitch = std::atan2(w, h) * 180.0 / M_PI;
    {
        SCOPED_TRACE("arrow");
        const E::FVector at = root(shots[0]).get_vector(u"RelativeLocation");
        EXPECT_NEAR(at.X, 300 - 3000 / speed * 90, 1e-3);
        EXPECT_NEAR(at.Y, 300 - 3000 / speed * 90, 1e-3);
        EXPECT_NEAR(at.Z, 1045 - w / speed * 90, 1e-3);
        const E::FVector turn = root(shots[0]).get_vector(u"RelativeRotation");
        EXPECT_NEAR(turn.X, pitch, 1e-3);
        EXPECT_NEAR(turn.Y, 45, 1e-3);
        EXPECT_NEAR(turn.Z, 0, 1e-9);
        ASSERT_NE(shots[0].visual.trail_component, nullptr);
        const E::FVector trail = trail_at(shots[0]);
        EXPECT_NEAR(trail.X, at.X - 3000 / speed, 1e-3);
        EXPECT_NEAR(trail.Z, at.Z - w / speed, 1e-3);
    }
    {
        SCOPED_TRACE("bolt");
        const E::FVector at = root(shots[1]).get_vector(u"RelativeLocation");
        EXPECT_NEAR(at.X, 300, 1e-3);
        EXPECT_NEAR(at.Z, 1045, 1e-3);
        EXPECT_NEAR(root(shots[1]).get_vector(u"RelativeRotation").X, pitch, 1e-3);
        ASSERT_NE(shots[1].visual.trail_component, nullptr);
        EXPECT_NEAR(trail_at(shots[1]).X, 300, 1e-3);
        EXPECT_NEAR(trail_at(shots[1]).Z, 1045, 1e-3);
    }
    EXPECT_EQ(root(shots[1]).get<UObject*>(u"StaticMesh"), c.bolt_mesh) << "a bolt shows the bolt";
    EXPECT_NEAR(root(shots[1]).get_vector(u"RelativeScale3D").X, 1.35, 1e-6);
    // The mesh that took the ammunition refreshes its bounds and render state once.
    for (const char16_t* counter : {u"BoundsUpdates", u"RenderStateUpdates", u"RenderTransformUpdates"}) {
        EXPECT_EQ(root(shots[1]).get<int32>(counter), 1) << std::string(counter, counter + std::char_traits<char16_t>::length(counter));
    }
    {
        // The trail's look: faint, short and thin.
        UObject* trail = shots[0].visual.trail_component;
        auto* floats = CastField<FMapProperty>(trail->GetPropertyByNameInChain(u"FloatVariables"));
        ASSERT_NE(floats, nullptr);
        FScriptMapHelper variables(floats, floats->ContainerPtrToValuePtr<void>(trail));
        for (const auto& [name, value] : {std::pair{u"User.Alpha", 0.15f}, std::pair{u"User.length", 0.25f}, std::pair{u"User.Width", 5.0f}}) {
            FName key(name, FNAME_Add);
            const uint8* got = variables.FindValueFromKey(&key);
            ASSERT_NE(got, nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
            EXPECT_FLOAT_EQ(*reinterpret_cast<const float*>(got), value);
        }
    }
    EXPECT_EQ(root(shots[0]).get<UObject*>(u"StaticMesh"), c.arrow_mesh);
    ASSERT_NE(shots[2].actor, nullptr);
    EXPECT_NEAR(root(shots[2]).get_vector(u"RelativeRotation").X, -90, 1e-3) << "straight down";
    EXPECT_NEAR(root(shots[2]).get_vector(u"RelativeRotation").Y, 0, 1e-9);
    ASSERT_NE(shots[3].actor, nullptr);
    EXPECT_NEAR(root(shots[3]).get_vector(u"RelativeLocation").X, 0, 1e-3) << "not moved back before its report";
    EXPECT_EQ(shots[4].actor, nullptr) << "an ended shot gets no new visual";
    EXPECT_TRUE(shots[4].active);
    // A visual something else hid is shown again by the next placement.
    set_actor_hidden(static_cast<AActor*>(shots[0].actor), true);
    c.now_ms = 1116;
    update_remote_ranged_shots(shots, c);
    EXPECT_FALSE(E::fields(static_cast<UObject*>(shots[0].actor)).get_bool(u"bHidden"));

    // The release the proxy's bow presented: a hand-off start 400 units away is not taken (the
    // arrow starts on its path); a shot of another player with the same shot id is not that release.
    for (RangedShotSlot& s : shots) destroy_projectile_visual(s), s = RangedShotSlot{};
    int released = 0;
    c.player_id = 7;
    c.presented_shot = 5;
    c.presented_release_ms = 10000;
    c.tick_ms = 10100;
    c.release_held_arrow = [&released] { ++released; };
    start(shots[0], 7, {3000, 0, 0}, 0, 1100);
    shots[0].owner_id = 7;
    shots[0].bow_shot_id = 5;
    shots[0].launch_origin[1] = 400;
    shots[0].launch_origin[2] = 1000;
    start(shots[1], 7, {3000, 0, 0}, 0, 1100);
    shots[1].owner_id = 8;
    shots[1].bow_shot_id = 5;
    shots[1].launch_origin[2] = 1000;
    shots[1].position[1] = 1000;
    shots[1].launch_origin[1] = 1030;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(shots[0].actor, nullptr);
    EXPECT_TRUE(shots[0].visual.release_matched);
    EXPECT_FALSE(shots[0].visual.hand_off_valid) << "400 units from its path";
    EXPECT_FALSE(shots[0].visual.spawned_at_hand_off);
    EXPECT_NEAR(root(shots[0]).get_vector(u"RelativeLocation").Y, 0, 1e-3);
    ASSERT_NE(shots[1].actor, nullptr);
    EXPECT_FALSE(shots[1].visual.release_matched) << "another player's shot";
    EXPECT_FALSE(shots[1].visual.hand_off_taken);
    EXPECT_NEAR(root(shots[1]).get_vector(u"RelativeLocation").Y, 1000, 1e-3);
    EXPECT_EQ(released, 1) << "only this player's release takes the arrow off the bow";
    c.release_held_arrow = nullptr;
    c.presented_shot = 0;

    // A running shot whose expiry comes ends then: its visual goes at once, its slot 2000 ms later.
    for (RangedShotSlot& s : shots) destroy_projectile_visual(s), s = RangedShotSlot{};
    start(shots[6], 7, {3000, 0, 0}, 0, 1000);
    shots[6].expires_at_ms = 1500;
    c.now_ms = 1400;
    update_remote_ranged_shots(shots, c);
    UObject* visual = static_cast<UObject*>(shots[6].actor);
    ASSERT_NE(visual, nullptr);
    c.now_ms = 1516;
    update_remote_ranged_shots(shots, c);
    EXPECT_TRUE(shots[6].terminal);
    EXPECT_EQ(shots[6].expires_at_ms, 1516);
    EXPECT_EQ(shots[6].actor, nullptr);
    EXPECT_FALSE(is_live_object(visual));
    c.now_ms = 3515;
    update_remote_ranged_shots(shots, c);
    EXPECT_TRUE(shots[6].active) << "kept until 2000 ms after its end";
    c.now_ms = 3516;
    update_remote_ranged_shots(shots, c);
    EXPECT_FALSE(shots[6].active);
}

// The arrow of the release the proxy's bow just presented: it starts at the bow's hand-off
// position, blends onto its path within 125 ms, takes the arrow off the bow and carries its trail
// one unit behind its tail; the trail goes with the arrow.
TEST_F(ItemsInSim, ArrowOfThePresentedReleaseLeavesTheBowWithItsTrail) {
    RangedShotSlots shots;
    RangedShotSlot& s = shots[0];
    s.active = true;
    s.owner_id = 7;
    s.bow_shot_id = 5;
    s.weapon_kind = 7;
    const float origin[3] = {100, 0, 150}, hand[3] = {100, 30, 160}, velocity[3] = {3000, 0, 0};
    for (int i = 0; i < 3; ++i) {
        s.position[i] = origin[i];
        s.launch_origin[i] = hand[i];
        s.velocity[i] = s.launch_velocity[i] = velocity[i];
    }
    s.gravity = 0;
    s.last_update_ms = 1000;
    s.expires_at_ms = 9000;
    s.spawn_pending = true;
    std::u16string status;
    RangedShotCounters counters;
    int released = 0;
    RangedShotContext c;
    c.local_pawn = Proxy;
    c.arrow_mesh = load_soft_object_path(u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow");
    c.trail_system = load_soft_object_path(u"/Game/Assets/VFX/Particles/Combat/Arrow/P_ArrowTrail.P_ArrowTrail");
    c.status = &status;
    c.player_id = 7;
    c.presented_shot = 5;
    c.presented_release_ms = 10000;
    c.tick_ms = 10100;
    c.release_held_arrow = [&released] { ++released; };
    c.counters = &counters;
    auto location = [](UObject* o) { return E::fields(o).get_vector(u"RelativeLocation"); };
    auto actor_at = [&] { return location(VekSim::root_component(static_cast<AActor*>(s.actor))); };
    c.now_ms = 1000;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(s.actor, nullptr) << std::string(status.begin(), status.end());
    EXPECT_TRUE(s.visual.release_matched && s.visual.hand_off_valid && s.visual.hand_off_taken && s.visual.spawned_at_hand_off);
    EXPECT_EQ(released, 1);
    EXPECT_NEAR(actor_at().Y, 30, 1e-3) << "at the bow";
    EXPECT_NEAR(actor_at().X, 10, 1e-3);
    UObject* trail = s.visual.trail_component;
    ASSERT_TRUE(is_live_object(trail));
    EXPECT_EQ(counters.trail_spawns, 1u);
    EXPECT_EQ(counters.visual_spawns, 1u);
    // Half way through the blend, then on the path.
    c.now_ms = 1062.5;
    update_remote_ranged_shots(shots, c);
    const double path_x = 100 + 3000 * 0.0625 - 90;
    EXPECT_NEAR(actor_at().Y, 15, 1e-3);
    EXPECT_NEAR(actor_at().X, 10 + (path_x - 10) * 0.5, 1e-3);
    c.now_ms = 1125;
    update_remote_ranged_shots(shots, c);
    EXPECT_NEAR(actor_at().Y, 0, 1e-3);
    EXPECT_FALSE(s.visual.spawned_at_hand_off);
    EXPECT_NEAR(location(trail).X, actor_at().X - 1, 1e-3) << "the trail one unit behind";
    EXPECT_NEAR(location(trail).Y, actor_at().Y, 1e-3);
    // Gone with the arrow.
    destroy_projectile_visual(s);
    EXPECT_FALSE(is_live_object(trail));
    EXPECT_EQ(s.visual.trail_component, nullptr);

    // A release presented too long ago: the arrow starts at its origin, still taking the bow's arrow.
    RangedShotSlot& late = shots[1];
    late = shots[0];
    late.actor = nullptr;
    late.visual = RangedShotVisual{};
    late.spawn_pending = true;
    s.active = false;
    c.presented_release_ms = c.tick_ms - 603;
    c.now_ms = 2000;
    late.last_update_ms = 2000;
    update_remote_ranged_shots(shots, c);
    ASSERT_NE(late.actor, nullptr);
    EXPECT_FALSE(late.visual.release_matched);
    EXPECT_TRUE(late.visual.hand_off_taken);
    EXPECT_EQ(released, 2);
    EXPECT_NEAR(location(VekSim::root_component(static_cast<AActor*>(late.actor))).Y, 0, 1e-3);
}

TEST(ProjectileRecords, SpellsScalesMotionAndPieceKinds) {
    EXPECT_TRUE(spells_match(5, 6));
    EXPECT_TRUE(spells_match(6, 5));
    EXPECT_TRUE(spells_match(2, 2));
    EXPECT_FALSE(spells_match(2, 7));
    // Scale: the row's, and for the spells other than 2 and 5 the radius or level rule.
    const SpellEntry* fireball = find_spell_by_id(6);
    ASSERT_NE(fireball, nullptr);
    EXPECT_NEAR(projectile_scale_multiplier(6, 3, fireball->base_radius), 1.9 * 1.16, 1e-5);
    EXPECT_NEAR(projectile_scale_multiplier(5, 3, 500.0f), 10.0, 1e-5) << "spell 5 keeps its row scale";
    EXPECT_NEAR(projectile_scale_multiplier(2, 1, 1.0f), 1.9, 1e-5);
    EXPECT_NEAR(projectile_scale_multiplier(99, 1, 24.0f), 1.65, 1e-5) << "no row";
    const SpellEntry* bolt = find_spell_by_id(7);
    ASSERT_NE(bolt, nullptr);
    EXPECT_NEAR(projectile_scale_multiplier(7, 1, bolt->base_radius * 0.1f), 1.35 * 1.0, 1e-5) << "small radius: level rule";
    EXPECT_NEAR(projectile_scale_multiplier(7, 1, bolt->base_radius * 9.0f), 1.35 * 1.65, 1e-5) << "capped";

    // Motion: at most 100 ms past the base for the presentation, never before it.
    SpellProjectileSlot r;
    r.position[0] = 10;
    r.velocity[0] = 1000;
    r.last_update_ms = 500;
    struct Case {
        double now, max_s, x;
    };
    for (const Case c : {Case{500, 0.1, 10}, Case{550, 0.1, 60}, Case{900, 0.1, 110}, Case{900, 0.2, 210}, Case{400, 0.1, 10}})
        EXPECT_NEAR(projectile_position_at(r, c.now, c.max_s).x, c.x, 1e-9) << c.now << " " << c.max_s;
    const Vector3d up = rotation_of_velocity(0, 0, 5);
    EXPECT_NEAR(up.x, 90.0, 1e-9);
    EXPECT_NEAR(up.y, 0.0, 1e-9);
    const Vector3d side = rotation_of_velocity(0, 3, 0);
    EXPECT_NEAR(side.y, 90.0, 1e-9);

    // Ballistic arrows: gravity bends the path and the pitch, the arrow's tail trails by 90.
    RangedShotSlot shot;
    shot.velocity[0] = 1000;
    shot.gravity = -1000;
    shot.weapon_kind = 8;
    const ShotPlacement bolt_at = place_ranged_shot(shot, 0.1);
    EXPECT_NEAR(bolt_at.at.x, 100, 1e-9);
    EXPECT_NEAR(bolt_at.at.z, -5, 1e-9);
    EXPECT_NEAR(bolt_at.rotation.x, std::atan2(-100.0, 1000.0) * 57.29577951308232, 1e-9);
    shot.weapon_kind = 7;
    shot.gravity = 0;
    EXPECT_NEAR(place_ranged_shot(shot, 0.1).at.x, 10, 1e-9);

    // Ice block pieces: which impacts make one.
    auto impact = [](std::uint32_t owner, std::uint32_t target, std::uint16_t spell, std::uint8_t kind, std::uint16_t flags, float damage) {
        std::array<std::uint8_t, 73> d{};
        std::memcpy(d.data() + 11, &owner, 4);
        std::memcpy(d.data() + 15, &target, 4);
        std::memcpy(d.data() + 31, &spell, 2);
        d[34] = kind;
        std::memcpy(d.data() + 35, &flags, 2);
        std::memcpy(d.data() + 61, &damage, 4);
        return d;
    };
    struct PieceCase {
        std::uint32_t owner, target;
        std::uint16_t spell;
        std::uint8_t kind;
        std::uint16_t flags;
        float damage;
        IceBlockPieceKind expected;
    };
    const PieceCase cases[] = {
        {2, 3, 11, 1, 0x08, 10.0f, IceBlockPieceKind::player},
        {2, 3, 11, 1, 0x00, 10.0f, IceBlockPieceKind::none},     // no freeze flag
        {2, 0, 11, 2, 0x00, 0.0f, IceBlockPieceKind::world},
        {2, 0, 11, 2, 0x00, 0.0005f, IceBlockPieceKind::world},
        {2, 0, 11, 2, 0x00, 0.01f, IceBlockPieceKind::none},     // a damaging world hit
        {2, 0, 11, 2, 0x10, 0.0f, IceBlockPieceKind::none},
        {2, 0, 11, 2, 0x08, 0.0f, IceBlockPieceKind::none},
        {1, 0, 11, 2, 0x00, 0.0f, IceBlockPieceKind::none},      // the local player's own: its game shows it
        {2, 0, 7, 2, 0x00, 0.0f, IceBlockPieceKind::none},       // another spell
        {2, 0, 11, 2, 0x00, NAN, IceBlockPieceKind::none},
    };
    for (const PieceCase& c : cases) {
        const auto d = impact(c.owner, c.target, c.spell, c.kind, c.flags, c.damage);
        EXPECT_EQ(ice_block_piece_kind(d.data(), 1), c.expected) << c.owner << " " << c.target << " " << c.spell << " " << int(c.kind)
                                                                  << " " << c.flags << " " << c.damage;
    }
}

}  // namespace
