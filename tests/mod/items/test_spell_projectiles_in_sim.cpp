// Ice block pieces and spell projectile visuals: their flight, hand-off, retries and end.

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

// Twelve pieces fill a player's table; a thirteenth takes the place of the one whose time ends
// first (a repeated impact of the first projectile renewed its time), and that piece is destroyed.
TEST_F(ItemsInSim, AFullIceBlockTableGivesUpThePieceThatEndsFirst) {
    IceBlockPieces pieces;
    UObject* piece_class = nullptr;
    std::uint32_t failures = 0;
    std::u16string status;
    IceBlockContext c;
    c.local_pawn = World->pawn();
    c.local_player = 1;
    c.piece_class = &piece_class;
    c.failures = &failures;
    c.status = &status;
    const auto world_impact = [](std::uint32_t projectile) {
        std::array<std::uint8_t, 73> d{};
        const std::uint32_t owner = 2;
        const std::uint16_t spell = 11;
        const float x = 100.0f * static_cast<float>(projectile);
        std::memcpy(d.data() + 7, &projectile, 4);
        std::memcpy(d.data() + 11, &owner, 4);
        std::memcpy(d.data() + 31, &spell, 2);
        d[34] = 2;
        std::memcpy(d.data() + 37, &x, 4);
        return d;
    };
    const auto actor_of = [&](std::uint32_t projectile) -> UObject* {
        for (const IceBlockPieceEntry& e : pieces)
            if (e.in_use && e.projectile_id == projectile) return e.actor;
        return nullptr;
    };
    std::vector<UObject*> actors(14, nullptr);
    for (std::uint32_t p = 1; p <= 12; ++p) {
        c.now_ms = 1000.0 * p;
        ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, world_impact(p).data())) << std::string(status.begin(), status.end());
        actors[p] = actor_of(p);
        ASSERT_TRUE(is_live_object(actors[p])) << p;
    }
    // Spawned deferred: the piece began play with its duration set, at the impact.
    EXPECT_TRUE(E::fields(actors[3]).get_bool(u"bActorHasBegunPlay"));
    EXPECT_EQ(E::fields(actors[3]).get<float>(u"DurationAtBeginPlay"), 4.0f);
    EXPECT_EQ(E::fields(VekSim::root_component(static_cast<RC::Unreal::AActor*>(actors[3]))).get_vector(u"RelativeLocation").X, 300.0);
    c.now_ms = 12500;
    ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, world_impact(1).data()));  // renewed, no new piece
    EXPECT_EQ(actor_of(1), actors[1]);
    c.now_ms = 13000;
    ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, world_impact(13).data()));
    EXPECT_EQ(actor_of(2), nullptr) << "the piece that ended first gave its place";
    EXPECT_FALSE(is_live_object(actors[2]));
    for (std::uint32_t p : {1u, 3u, 12u}) EXPECT_TRUE(is_live_object(actor_of(p))) << p;
    EXPECT_TRUE(is_live_object(actor_of(13)));
    EXPECT_EQ(failures, 0u);
}

// Where the pieces stand and how they face: a player piece 90 below the struck player's actor (or
// below the impact without one), a world piece at the impact turned to its surface normal (the
// normal written to the piece, normalized); the piece begins play while the finishing flag is
// set. Pieces go at their end or when they died and are kept out of collision meanwhile.
TEST_F(ItemsInSim, IceBlockPiecesStandFaceAndEnd) {
    IceBlockPieces pieces;
    UObject* piece_class = nullptr;
    std::uint32_t failures = 0;
    bool finishing = false;
    IceBlockContext c;
    c.local_pawn = World->pawn();
    c.local_player = 1;
    c.piece_class = &piece_class;
    c.failures = &failures;
    c.finishing = &finishing;
    c.now_ms = 1000;
    bool target_live = true;
    c.player_actor = [&](std::uint32_t player) -> UObject* { return player == 5 && target_live ? static_cast<UObject*>(Proxy) : nullptr; };
    const auto impact = [](std::uint32_t projectile, std::uint32_t target, std::uint8_t kind, std::uint16_t flags, std::array<float, 3> at,
                           std::array<float, 3> normal) {
        std::array<std::uint8_t, 73> d{};
        const std::uint32_t owner = 2;
        const std::uint16_t spell = 11;
        std::memcpy(d.data() + 7, &projectile, 4);
        std::memcpy(d.data() + 11, &owner, 4);
        std::memcpy(d.data() + 15, &target, 4);
        std::memcpy(d.data() + 31, &spell, 2);
        d[34] = kind;
        std::memcpy(d.data() + 35, &flags, 2);
        for (int i = 0; i < 3; ++i) {
            std::memcpy(d.data() + 37 + 4 * i, &at[i], 4);
            std::memcpy(d.data() + 49 + 4 * i, &normal[i], 4);
        }
        return d;
    };
    const auto actor_of = [&](std::uint32_t projectile) -> AActor* {
        for (const IceBlockPieceEntry& e : pieces)
            if (e.in_use && e.projectile_id == projectile) return static_cast<AActor*>(e.actor);
        return nullptr;
    };
    const auto root_vector = [](AActor* a, const char16_t* name) { return E::fields(VekSim::root_component(a)).get_vector(name); };
    // The piece begins play inside FinishSpawningActor: the flag must be set then.
    UFunction* finish = VekSim::find_class(u"/Script/Engine.GameplayStatics")->GetClassDefaultObject()->GetFunctionByNameInChain(u"FinishSpawningActor");
    ASSERT_NE(finish, nullptr);
    const FNativeFunction original = finish->GetNativeFunction();
    std::vector<bool> flag_at_finish;
    finish->SetNativeFunction([&](UObject* self, void* parms, UFunction* function) {
        flag_at_finish.push_back(finishing);
        original(self, parms, function);
    });

    // A player piece on the struck player (the proxy stands at z 90).
    ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, impact(1, 5, 1, 0x08, {0, 0, 0}, {1, 0, 0}).data()));
    AActor* on_player = actor_of(1);
    ASSERT_NE(on_player, nullptr);
    EXPECT_NEAR(root_vector(on_player, u"RelativeLocation").X, 500, 1e-3);
    EXPECT_NEAR(root_vector(on_player, u"RelativeLocation").Z, 0, 1e-3);
    EXPECT_NEAR(root_vector(on_player, u"RelativeRotation").X, 90, 1e-3) << "a player piece stands upright";
    ASSERT_EQ(flag_at_finish.size(), 1u);
    EXPECT_TRUE(flag_at_finish[0]);
    EXPECT_FALSE(finishing);
    EXPECT_EQ(E::fields(on_player).get<float>(u"DurationAtBeginPlay"), 4.0f);
    // Without the struck player's actor: 90 below the impact.
    target_live = false;
    ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, impact(2, 5, 1, 0x08, {10, 20, 300}, {0, 0, 0}).data()));
    EXPECT_NEAR(root_vector(actor_of(2), u"RelativeLocation").Z, 210, 1e-3);
    // A world piece turned to its surface normal (given unnormalized).
    ASSERT_TRUE(spawn_ice_block_pieces(pieces, c, impact(3, 0, 2, 0, {40, 50, 60}, {0, 3, 0}).data()));
    AActor* on_wall = actor_of(3);
    ASSERT_NE(on_wall, nullptr);
    EXPECT_NEAR(root_vector(on_wall, u"RelativeLocation").Z, 60, 1e-3);
    EXPECT_NEAR(root_vector(on_wall, u"RelativeRotation").X, 0, 1e-3);
    EXPECT_NEAR(root_vector(on_wall, u"RelativeRotation").Y, 90, 1e-3);
    EXPECT_NEAR(E::fields(on_wall).get_vector(u"Normal").Y, 1, 1e-6);
    finish->SetNativeFunction(original);

    // Kept out of collision while they last; gone at their end or when they died.
    set_actor_enable_collision(on_wall, true);
    update_ice_block_pieces(pieces, 7999);
    EXPECT_FALSE(E::fields(on_wall).get_bool(u"bActorEnableCollision"));
    EXPECT_TRUE(is_live_object(on_player));
    destroy_actor_quietly(actor_of(2));
    update_ice_block_pieces(pieces, 7999);
    EXPECT_EQ(actor_of(2), nullptr) << "a piece that died is forgotten";
    update_ice_block_pieces(pieces, 8000);
    EXPECT_FALSE(is_live_object(on_player));
    EXPECT_EQ(actor_of(1), nullptr);
    EXPECT_EQ(actor_of(3), nullptr);
    EXPECT_EQ(failures, 0u);
}

// A remote spell projectile: its effect spawned at the caster's side and moved along the server's
// motion; an impact before any visual gives a short flight into the impact; the record ends at its
// expiry with the effect destroyed. A local one whose native projectile was seen shows nothing.
TEST_F(ItemsInSim, SpellProjectileVisualFliesAndEnds) {
    SpellEffectAssets assets;
    ProjectileVisualCounters counters;
    std::u16string status;
    std::vector<std::string> lines;
    ProjectileVisualContext c;
    c.local_pawn = Proxy;
    c.assets = &assets;
    c.counters = &counters;
    c.status = &status;
    c.log = [&](std::string_view line) { lines.emplace_back(line); };
    SpellProjectileSlot r;
    r.live = true;
    r.projectile_id = 10;
    r.owner_id = 5;
    r.spell_id = 2;
    r.position[0] = 100;
    r.position[2] = 150;
    r.velocity[0] = 1000;
    r.last_update_ms = 1000;
    r.expires_at_ms = 3000;
    r.spawn_pending = true;
    c.now_ms = 1000;
    present_spell_projectile(r, c);
    auto* effect = static_cast<UObject*>(r.actor);
    ASSERT_NE(effect, nullptr) << std::string(status.begin(), status.end());
    EXPECT_EQ(status, u"projectile-niagara-visual-spawned");
    EXPECT_EQ(counters.projectileNiagaraSpawns, 1u);
    EXPECT_EQ(E::fields(effect).get<UObject*>(u"Asset")->GetName(), u"P_Firebolt_ProjectileBall_NEW");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("backend=niagara scale=1.900"), std::string::npos) << lines[0];
    c.now_ms = 1050;
    present_spell_projectile(r, c);
    EXPECT_NEAR(E::fields(effect).get_vector(u"RelativeLocation").X, 150, 1e-3);
    c.now_ms = 3000;
    present_spell_projectile(r, c);
    EXPECT_FALSE(r.live);
    EXPECT_FALSE(is_live_object(effect));

    // The impact came first: a flight from the origin into the impact point over 180 ms.
    SpellProjectileSlot late;
    late.live = true;
    late.projectile_id = 11;
    late.spell_id = 7;
    late.launch_origin[0] = 0;
    late.impact_position[0] = late.position[0] = 900;
    late.impacted = late.spawn_at_impact = late.spawn_pending = late.despawned = true;
    late.velocity[0] = 1000;
    late.launch_velocity[1] = 1000;  // the flight from the origin looks along the launch velocity
    late.expires_at_ms = 5100;
    c.now_ms = 5000;
    present_spell_projectile(late, c);
    ASSERT_NE(late.actor, nullptr);
    EXPECT_EQ(counters.lateVisualSpawns, 1u);
    EXPECT_EQ(late.expires_at_ms, 5420) << "lives 420 ms after its visual";
    EXPECT_NEAR(E::fields(static_cast<UObject*>(late.actor)).get_vector(u"RelativeRotation").Y, 90.0, 1e-3);
    c.now_ms = 5045;
    present_spell_projectile(late, c);
    EXPECT_NEAR(E::fields(static_cast<UObject*>(late.actor)).get_vector(u"RelativeLocation").X, 900 * 0.15625, 1e-3) << "a quarter: smoothstep";
    c.now_ms = 5090;
    present_spell_projectile(late, c);
    EXPECT_NEAR(E::fields(static_cast<UObject*>(late.actor)).get_vector(u"RelativeLocation").X, 450, 1e-3) << "half way, smoothstep";
    c.now_ms = 5180;
    present_spell_projectile(late, c);
    EXPECT_FALSE(late.spawn_at_impact) << "the impact blend ends after 180 ms";
    clear_spell_projectile(late);

    // The local player's own: its native projectile of the same spell family began 1 s ago.
    SpellProjectileSlot own;
    own.live = true;
    own.projectile_id = 12;
    own.spell_id = 6;
    own.spawn_pending = true;
    own.visual_start_deadline_ms = 6180;
    own.expires_at_ms = 9000;
    c.local_records = true;
    c.tick_ms = 50000;
    c.native_spawn_ms = 49000;
    c.native_spawn_spell = 5;
    c.now_ms = 6100;
    present_spell_projectile(own, c);
    EXPECT_TRUE(own.spawn_pending) << "the native projectile has 180 ms to show";
    c.now_ms = 6200;
    present_spell_projectile(own, c);
    EXPECT_TRUE(own.owner_visual_suppressed);
    EXPECT_EQ(own.actor, nullptr);
    EXPECT_EQ(counters.ownerNativeSuppressions, 1u);
    // Not seen: the mod shows its own and counts the fallback.
    SpellProjectileSlot unseen = SpellProjectileSlot{};
    unseen.live = true;
    unseen.spell_id = 2;
    unseen.spawn_pending = true;
    unseen.expires_at_ms = 9000;
    c.native_spawn_ms = 40000;
    present_spell_projectile(unseen, c);
    EXPECT_NE(unseen.actor, nullptr);
    EXPECT_EQ(counters.ownerFallbacks, 1u);
    // Lost and shown again, it is still the one fallback.
    static_cast<UObject*>(unseen.actor)->MarkAsGarbage();
    present_spell_projectile(unseen, c);
    c.now_ms += 250;
    present_spell_projectile(unseen, c);
    EXPECT_NE(unseen.actor, nullptr);
    EXPECT_EQ(counters.ownerFallbacks, 1u);
    c.now_ms -= 250;
    // The native projectile began 3001 ms ago, or was of another spell: the mod shows its own.
    struct Native {
        std::uint64_t spawn_ms;
        std::uint16_t spell;
    } natives[] = {{50000 - 3001, 6}, {49900, 7}};
    for (const Native& n : natives) {
        SpellProjectileSlot other = SpellProjectileSlot{};
        other.live = other.spawn_pending = true;
        other.spell_id = 6;
        other.expires_at_ms = 9000;
        c.native_spawn_ms = n.spawn_ms;
        c.native_spawn_spell = n.spell;
        present_spell_projectile(other, c);
        EXPECT_FALSE(other.owner_visual_suppressed) << n.spawn_ms << " " << n.spell;
        EXPECT_NE(other.actor, nullptr);
        clear_spell_projectile(other);
    }
    EXPECT_EQ(counters.ownerNativeSuppressions, 1u);
    clear_spell_projectile(unseen);
    // A remote player's projectile is shown whatever the local game spawned.
    SpellProjectileSlot remote = SpellProjectileSlot{};
    remote.live = remote.spawn_pending = true;
    remote.spell_id = 6;
    remote.expires_at_ms = 9000;
    c.local_records = false;
    c.native_spawn_ms = 49900;
    c.native_spawn_spell = 6;
    present_spell_projectile(remote, c);
    EXPECT_FALSE(remote.owner_visual_suppressed);
    EXPECT_NE(remote.actor, nullptr);
    clear_spell_projectile(remote);
    // The suppressed record is freed at its expiry.
    c.now_ms = 9000;
    present_spell_projectile(own, c);
    EXPECT_FALSE(own.live);
}

// The start at the caster's hand (within 350 units) and its blend, the sphere where the spell has no
// effect, a spawn that fails and waits, and a visual lost in flight.
TEST_F(ItemsInSim, SpellProjectileHandOffSphereRetryAndLoss) {
    SpellEffectAssets assets;
    ProjectileVisualCounters counters;
    std::u16string status;
    std::vector<std::string> lines;
    int protected_actors = 0;
    ProjectileVisualContext c;
    c.local_pawn = Proxy;
    c.assets = &assets;
    c.counters = &counters;
    c.status = &status;
    c.caster_mesh = [&](std::uint32_t) { return ProxyMesh; };
    c.protect = [&](UObject*) { ++protected_actors; };
    c.log = [&](std::string_view line) { lines.emplace_back(line); };
    int loop_sounds = 0;
    c.loop_sound = [&](std::uint16_t spell) {
        ++loop_sounds;
        EXPECT_EQ(spell, 2);
        return static_cast<UObject*>(nullptr);
    };
    const std::optional<Vector3d> hand = get_socket_location(ProxyMesh, u"Hand_R");
    ASSERT_TRUE(hand.has_value());
    const auto record = [&](std::uint32_t id, std::uint16_t spell, double dx) {
        SpellProjectileSlot r;
        r.live = r.spawn_pending = true;
        r.projectile_id = id;
        r.owner_id = 5;
        r.spell_id = spell;
        r.position[0] = static_cast<float>(hand->x + dx);
        r.position[1] = static_cast<float>(hand->y);
        r.position[2] = static_cast<float>(hand->z);
        r.velocity[0] = 1000;
        r.last_update_ms = 1000;
        r.expires_at_ms = 5000;
        return r;
    };
    const auto x_of = [](SpellProjectileSlot& r) { return E::fields(static_cast<UObject*>(r.actor)).get_vector(u"RelativeLocation").X; };

    // 100 units from the hand: the effect starts in the hand and blends to the flight in 125 ms.
    SpellProjectileSlot near = record(20, 2, 100);
    c.now_ms = 1000;
    present_spell_projectile(near, c);
    ASSERT_NE(near.actor, nullptr);
    EXPECT_EQ(counters.handAnchors, 1u);
    EXPECT_NEAR(x_of(near), hand->x, 1e-3);
    auto* effect = static_cast<UObject*>(near.actor);
    EXPECT_TRUE(E::fields(effect).get<bool>(u"bActive")) << "activated";
    EXPECT_EQ(loop_sounds, 1) << "the spell's loop sound is asked for the flying effect";
    auto* floats = CastField<FMapProperty>(effect->GetPropertyByNameInChain(u"FloatVariables"));
    FScriptMapHelper variables(floats, floats->ContainerPtrToValuePtr<void>(effect));
    FName scale_name(u"User.Scale_Multiplier", FNAME_Add);
    const uint8* scale = variables.FindValueFromKey(&scale_name);
    ASSERT_NE(scale, nullptr);
    EXPECT_FLOAT_EQ(*reinterpret_cast<const float*>(scale), 1.9f);
    c.now_ms = 1062.5;  // half way: smoothstep 0.5 between the hand and the flight
    present_spell_projectile(near, c);
    EXPECT_NEAR(x_of(near), hand->x + (100 + 62.5) * 0.5, 1e-2);
    EXPECT_TRUE(near.visual.hand_off_active);
    c.now_ms = 1125;
    present_spell_projectile(near, c);
    EXPECT_FALSE(near.visual.hand_off_active);
    EXPECT_NEAR(x_of(near), hand->x + 100 + 100, 1e-2);
    clear_spell_projectile(near);

    // 500 units away: it starts where the server says.
    SpellProjectileSlot far = record(21, 2, 500);
    c.now_ms = 1000;
    present_spell_projectile(far, c);
    ASSERT_NE(far.actor, nullptr);
    EXPECT_EQ(counters.handAnchors, 1u);
    EXPECT_NEAR(x_of(far), hand->x + 500, 1e-3);

    // The effect is lost in flight: one line, the next try 250 ms later.
    static_cast<UObject*>(far.actor)->MarkAsGarbage();
    c.now_ms = 1100;
    present_spell_projectile(far, c);
    EXPECT_EQ(far.actor, nullptr);
    EXPECT_TRUE(far.spawn_pending);
    EXPECT_EQ(far.visual_start_deadline_ms, 1350);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "magic: projectile Niagara invalidated id=21 ageMs=100 updates=1"), 1);
    c.now_ms = 1200;
    present_spell_projectile(far, c);
    EXPECT_EQ(far.actor, nullptr) << "before its time";
    c.now_ms = 1350;
    present_spell_projectile(far, c);
    EXPECT_NE(far.actor, nullptr);
    // After its impact a lost visual is not brought back.
    far.impacted = true;
    static_cast<UObject*>(far.actor)->MarkAsGarbage();
    c.now_ms = 1400;
    present_spell_projectile(far, c);
    EXPECT_FALSE(far.spawn_pending);
    EXPECT_EQ(far.actor, nullptr);
    clear_spell_projectile(far);

    // A record the local game's own projectile shows is never given a visual.
    SpellProjectileSlot shown_natively = record(24, 2, 0);
    shown_natively.owner_visual_suppressed = true;
    EXPECT_FALSE(spawn_projectile_visual(shown_natively, c));
    EXPECT_EQ(shown_natively.actor, nullptr);

    // No effect for the light spell: a sphere, protected, moved and destroyed at its expiry.
    SpellProjectileSlot sphere = record(22, 1, 500);
    c.now_ms = 1000;
    present_spell_projectile(sphere, c);
    ASSERT_NE(sphere.actor, nullptr);
    EXPECT_TRUE(sphere.visual.fallback);
    EXPECT_EQ(status, u"projectile-visual-spawned");
    EXPECT_EQ(protected_actors, 1);
    UObject* root = E::fields(static_cast<UObject*>(sphere.actor)).get<UObject*>(u"RootComponent");
    c.now_ms = 1050;
    present_spell_projectile(sphere, c);
    EXPECT_NEAR(E::fields(root).get_vector(u"RelativeLocation").X, hand->x + 550, 1e-2);
    UObject* sphere_actor = static_cast<UObject*>(sphere.actor);
    c.now_ms = 5000;
    present_spell_projectile(sphere, c);
    EXPECT_FALSE(sphere.live);
    EXPECT_FALSE(is_live_object(sphere_actor)) << "destroyed at its expiry";

    // Without a live world context nothing can be spawned: the first failure of a remote record
    // is written once, the next try waits 250 ms (60 ms after an impact).
    ProjectileVisualContext dead = c;
    dead.local_pawn = nullptr;
    SpellProjectileSlot failing = record(23, 2, 0);
    lines.clear();
    dead.now_ms = 2000;
    present_spell_projectile(failing, dead);
    EXPECT_EQ(failing.visual_start_deadline_ms, 2250);
    dead.now_ms = 2250;
    present_spell_projectile(failing, dead);
    EXPECT_EQ(failing.visual_start_deadline_ms, 2500);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "magic: first projectile visual spawn attempt failed id=23"), 1);
    failing.impacted = true;
    dead.now_ms = 2500;
    present_spell_projectile(failing, dead);
    EXPECT_EQ(failing.visual_start_deadline_ms, 2560);
}

}  // namespace
