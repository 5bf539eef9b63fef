// Item sounds and stage words, Niagara spawns, hit blood, burn and impact effects, combat assets.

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

// A set found whole answers the rest of its engine tick; a sound collected before the next tick
// is missed there.
TEST_F(ItemsInSim, CombatAssetsFoundWholeAnswerTheirTickOnly) {
    ASSERT_TRUE(load_combat_presentation_assets(Assets, 1000, 7));
    UObject* impact = Assets.impact[1];
    impact->MarkAsGarbage();
    EXPECT_TRUE(load_combat_presentation_assets(Assets, 1000, 7)) << "the same tick";
    EXPECT_EQ(Assets.impact[1], impact);
    E::collect_garbage();
    EXPECT_FALSE(load_combat_presentation_assets(Assets, 1000, 8)) << "the next tick misses it";
    EXPECT_NE(Assets.impact[1], impact);
}

TEST_F(ItemsInSim, SoundsAttachAndLeaveTheirStageWords) {
    PresentationSoundRecord record;
    EXPECT_TRUE(play_presentation_sound(record, Assets.impact[0], ProxyMesh, u"impact-sound"));
    EXPECT_EQ(record.stage, u"impact-sound");
    EXPECT_TRUE(play_presentation_sound(record, Assets.block_contact, ProxyMesh));
    EXPECT_EQ(record.stage, u"played");
    EXPECT_EQ(record.weaponSoundsPlayed, 2u);
    // The sound component sits on the proxy, attached to the mesh, with its event.
    const auto sounds = [this] {
        int n = 0;
        const auto& list = E::fields(Proxy).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->GetClassPrivate()->GetName() == u"FMODAudioComponent") {
                EXPECT_EQ(E::fields(c).get<UObject*>(u"AttachParent"), ProxyMesh);
                EXPECT_FALSE(c->IsGarbage());
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(sounds(), 2);
    // The sounds end and, played to destroy themselves, leave no component behind.
    for (int i = 0; i < 150; ++i) World->tick(1.0f / 60.0f);
    EXPECT_EQ(sounds(), 0);
    // The game refusing the call: "-failed" (or "play-failed") and a failure each, nothing played.
    static bool refuse_sounds = false;
    Hook::RegisterProcessEventPreCallback([](UObject*, UFunction* function, void*) {
        if (refuse_sounds && function != nullptr && function->GetName() == u"PlayEventAttached") throw FEngineError("refused");
    });
    refuse_sounds = true;
    EXPECT_FALSE(play_presentation_sound(record, Assets.weapon.draw[0], ProxyMesh, u"draw-sound"));
    EXPECT_EQ(record.stage, u"draw-sound-failed");
    EXPECT_FALSE(play_presentation_sound(record, Assets.weapon.draw[0], ProxyMesh));
    EXPECT_EQ(record.stage, u"play-failed");
    refuse_sounds = false;
    EXPECT_EQ(record.weaponSoundFailures, 2u);
    EXPECT_EQ(record.weaponSoundsPlayed, 2u);
    EXPECT_EQ(sounds(), 0);
    // A destroyed mesh: no engine call, "-unavailable" and one failure.
    World->destroy_actor(Proxy);
    EXPECT_FALSE(play_presentation_sound(record, Assets.weapon.swing[0], ProxyMesh, u"swing-sound"));
    EXPECT_EQ(record.stage, u"swing-sound-unavailable");
    EXPECT_FALSE(play_fmod_event_attached(Assets.weapon.swing[0], ProxyMesh));
    EXPECT_FALSE(play_presentation_sound(record, nullptr, World->pawn()));
    EXPECT_EQ(record.stage, u"sound-unavailable");
    EXPECT_EQ(record.weaponSoundFailures, 4u);
}

// An object taken by its object-array index must still carry the remembered name and outer name.
TEST_F(ItemsInSim, AnObjectAtAnIndexMustCarryItsNameAndItsOutersName) {
    const std::u16string name = Proxy->GetName(), outer = Proxy->GetOuter()->GetName();
    const int32 index = Proxy->GetInternalIndex();
    EXPECT_EQ(find_object_by_index_and_names(index, name, outer), Proxy);
    EXPECT_EQ(find_object_by_index_and_names(index, name + u"x", outer), nullptr) << "another name";
    EXPECT_EQ(find_object_by_index_and_names(index, name, outer + u"x"), nullptr) << "another outer";
    EXPECT_EQ(find_object_by_index_and_names(-1, name, outer), nullptr);
}

// The hit sounds' budget: so many in the second from the first, then none until it has passed.
TEST(HitSoundBudget, SoManyASecond) {
    PerSecondBudget budget;
    int taken = 0;
    for (std::uint64_t ms = 5000; ms < 5990; ms += 10) taken += budget.take(ms, kHitSoundsPerSecond) ? 1 : 0;
    EXPECT_EQ(taken, static_cast<int>(kHitSoundsPerSecond));
    EXPECT_TRUE(budget.take(6000, kHitSoundsPerSecond)) << "a new second";
    EXPECT_TRUE(budget.take(10, kHitSoundsPerSecond)) << "a clock that went back starts a new second";
}

// Every remote player of a tick asks for the assets: the first check of a tick that found them
// all live answers the others of that tick; a new tick looks again (and loads what went).
TEST_F(ItemsInSim, CombatAssetsAreCheckedOncePerTick) {
    CombatPresentationAssets a;
    ASSERT_TRUE(load_combat_presentation_assets(a, 0, 5));
    a.impact[0] = nullptr;  // gone, as the next tick would see it
    EXPECT_TRUE(load_combat_presentation_assets(a, 0, 5));
    EXPECT_EQ(a.impact[0], nullptr);
    EXPECT_FALSE(load_combat_presentation_assets(a, 100, 6));  // within 500 ms of the last load
    EXPECT_FALSE(load_combat_presentation_assets(a, 100, 6));
    EXPECT_TRUE(load_combat_presentation_assets(a, 600, 7));
    EXPECT_EQ(a.impact[0], Assets.impact[0]);
}

TEST_F(ItemsInSim, NiagaraSpawnsAtTheLocation) {
    UObject* fx = spawn_niagara_at_location(World->pawn(), Assets.block_spark, {10, 20, 30}, {0, 45, 0}, {2, 2, 2}, true, true);
    ASSERT_TRUE(is_live_object(fx));
    const std::vector<AActor*> sparks = effects_of(Assets.block_spark);
    ASSERT_EQ(sparks.size(), 1u);
    const E::FVector at = E::fields(VekSim::root_component(sparks[0])).get_vector(u"RelativeLocation");
    EXPECT_EQ(at.X, 10);
    EXPECT_EQ(at.Z, 30);
    EXPECT_TRUE(E::fields(fx).get<bool>(u"bActive"));
    // The effect is its component alone: destroying the component leaves no actor in the world.
    const auto niagara_actors = [&] {
        std::size_t n = 0;
        for (AActor* a : World->actors()) n += a != nullptr && !a->IsGarbage() && a->GetClassPrivate()->GetName() == u"NiagaraActor" ? 1 : 0;
        return n;
    };
    const std::size_t alive = niagara_actors();
    ASSERT_TRUE(destroy_component(fx));
    EXPECT_EQ(niagara_actors(), alive - 1);
    EXPECT_EQ(spawn_niagara_at_location(nullptr, Assets.block_spark, {}, {}, {1, 1, 1}, true, true), nullptr);
    EXPECT_EQ(spawn_niagara_at_location(World->pawn(), nullptr, {}, {}, {1, 1, 1}, true, true), nullptr);
}

// A hit result on the proxy of player 7 or on the local player 1.
std::array<std::uint8_t, 78> hit_on(std::uint32_t target) {
    std::array<std::uint8_t, 78> p{};
    const std::uint32_t attacker = 3, request = 1;
    const float damage = 50, maximum = 100, x = 1, y = 2, z = 3, kx = 1, ky = 0;
    std::memcpy(&p[7], &attacker, 4);
    std::memcpy(&p[11], &target, 4);
    std::memcpy(&p[15], &request, 4);
    std::memcpy(&p[32], &damage, 4);
    std::memcpy(&p[40], &maximum, 4);
    std::memcpy(&p[54], &x, 4);
    std::memcpy(&p[58], &y, 4);
    std::memcpy(&p[62], &z, 4);
    std::memcpy(&p[66], &kx, 4);
    std::memcpy(&p[70], &ky, 4);
    return p;
}

TEST_F(ItemsInSim, BloodOfAQueuedHit) {
    HitEffectQueue queue;
    HitBloodPort port;
    port.local_player_id = 1;
    port.local_pawn = World->pawn();
    bool proxy_spawned = false;
    port.proxy_actor = [&](std::uint32_t id) -> UObject* { return id == 7 && proxy_spawned ? Proxy : nullptr; };
    port.body_mesh = [&](UObject* actor, bool) { return component_named(actor, u"CharacterMesh0"); };
    ASSERT_TRUE(enqueue_hit_result(queue, hit_on(7).data(), 0, true));
    PendingHitEffect& entry = queue.entries.front();
    EXPECT_FALSE(play_hit_blood(entry, queue, port)) << "no proxy yet";
    proxy_spawned = true;
    EXPECT_FALSE(play_hit_blood(entry, queue, port)) << "no splash asset yet";
    queue.splash_asset = load_soft_object_path(kBloodSplashAssetPath);
    EXPECT_TRUE(play_hit_blood(entry, queue, port));
    ASSERT_EQ(effects_of(static_cast<UObject*>(queue.splash_asset)).size(), 1u);
    const AActor* splash = effects_of(static_cast<UObject*>(queue.splash_asset))[0];
    const E::FVector at = E::fields(VekSim::root_component(const_cast<AActor*>(splash))).get_vector(u"RelativeLocation");
    EXPECT_EQ(at.X, 500) << "at the proxy's body, not the packet's location";
    const E::FVector rotation = E::fields(VekSim::root_component(const_cast<AActor*>(splash))).get_vector(u"RelativeRotation");
    EXPECT_EQ(rotation.Y, -90) << "knockback along x";
    EXPECT_EQ(queue.counters.bloodNativeFxStarted, 0u) << "a proxy has no native blood";
    // Without a body mesh to ask for the spine socket, the blood is 25 cm above the actor's location.
    const auto body_mesh = port.body_mesh;
    port.body_mesh = [](UObject*, bool) -> UObject* { return nullptr; };
    PendingHitEffect again;
    std::memcpy(again.packet.data(), hit_on(7).data(), kHitResultSize);
    ASSERT_TRUE(play_hit_blood(again, queue, port));
    ASSERT_EQ(effects_of(static_cast<UObject*>(queue.splash_asset)).size(), 2u);
    const E::FVector raised =
        E::fields(VekSim::root_component(const_cast<AActor*>(effects_of(static_cast<UObject*>(queue.splash_asset))[1]))).get_vector(u"RelativeLocation");
    const E::FVector body = E::fields(VekSim::root_component(static_cast<AActor*>(Proxy))).get_vector(u"RelativeLocation");
    EXPECT_EQ(raised.Z, body.Z + 25);
    port.body_mesh = body_mesh;

    // On the local pawn the blood component registers the hit once, even when the splash retries.
    ASSERT_TRUE(enqueue_hit_result(queue, hit_on(1).data(), 0, true));
    PendingHitEffect& local = queue.entries.back();
    void* asset = queue.splash_asset;
    queue.splash_asset = nullptr;
    EXPECT_FALSE(play_hit_blood(local, queue, port));
    queue.splash_asset = asset;
    EXPECT_TRUE(play_hit_blood(local, queue, port));
    EXPECT_EQ(queue.counters.bloodNativeFxStarted, 1u);
    UObject* blood = component_named(World->pawn(), u"ThalozBlood");
    ASSERT_NE(blood, nullptr);
    EXPECT_EQ(E::fields(blood).get<int32>(u"RegisteredHits"), 1);
    EXPECT_FLOAT_EQ(E::fields(blood).get<float>(u"LastHitSeverity"), 0.5f);
    EXPECT_FLOAT_EQ(E::fields(blood).get<float>(u"LastHitSize"), 14.5f);
}

// A flood of hit results starts at most the second's budget of splashes; the next second starts more.
TEST_F(ItemsInSim, BloodSplashesKeepToTheirBudget) {
    HitEffectQueue queue;
    queue.splash_asset = load_soft_object_path(kBloodSplashAssetPath);
    HitBloodPort port;
    port.local_player_id = 1;
    port.local_pawn = World->pawn();
    port.body_mesh = [&](UObject* actor, bool) { return component_named(actor, u"CharacterMesh0"); };
    port.now_ms = 5000;
    PendingHitEffect entry;
    std::memcpy(entry.packet.data(), hit_on(1).data(), kHitResultSize);
    std::uint32_t started = 0;
    for (int n = 0; n < 100; ++n) started += play_hit_blood(entry, queue, port) ? 1 : 0;
    EXPECT_EQ(started, kHitSplashesPerSecond);
    EXPECT_EQ(effects_of(static_cast<UObject*>(queue.splash_asset)).size(), kHitSplashesPerSecond);
    port.now_ms = 5999;
    EXPECT_FALSE(play_hit_blood(entry, queue, port)) << "the same second";
    port.now_ms = 6000;
    EXPECT_TRUE(play_hit_blood(entry, queue, port)) << "the next second";
}

// The position, the native blood and the retries of one entry where the world makes them differ:
// a body socket 400 cm off is not used (one 100 cm off is), a remote body with its own blood
// component registers nothing, a failed splash spawn and a dead proxy leave the entry to retry.
TEST_F(ItemsInSim, BloodOfFarSocketsBloodyProxiesFailedSpawnsAndDeadProxies) {
    HitEffectQueue queue;
    queue.splash_asset = load_soft_object_path(kBloodSplashAssetPath);
    auto* asset = static_cast<UObject*>(queue.splash_asset);
    // The remote body is a character of the local player's class: it answers for a blood component.
    AActor* bloody = World->spawn_actor(World->pawn()->GetClassPrivate(), {800, 0, 90}, {});
    ASSERT_NE(bloody, nullptr);
    ASSERT_NE(bloody->GetFunctionByNameInChain(u"GetThalozBloodComponent"), nullptr);
    UObject* proxy = Proxy;
    HitBloodPort port;
    port.local_player_id = 1;
    port.local_pawn = World->pawn();
    port.proxy_actor = [&](std::uint32_t id) -> UObject* { return id == 7 ? proxy : nullptr; };
    port.body_mesh = [&](UObject* actor, bool) { return component_named(actor, u"CharacterMesh0"); };
    auto last_splash_z = [&] {
        const std::vector<AActor*> all = effects_of(asset);
        return all.empty() ? NAN : E::fields(VekSim::root_component(all.back())).get_vector(u"RelativeLocation").Z;
    };
    const double body_z = E::fields(VekSim::root_component(Proxy)).get_vector(u"RelativeLocation").Z;
    for (const auto& [mesh_z, expected_z] : {std::pair{100.0, body_z + 100}, std::pair{400.0, body_z + 25}}) {
        E::fields(ProxyMesh).set_vector(u"RelativeLocation", {0, 0, mesh_z});
        PendingHitEffect entry;
        std::memcpy(entry.packet.data(), hit_on(7).data(), kHitResultSize);
        ASSERT_TRUE(play_hit_blood(entry, queue, port)) << mesh_z;
        EXPECT_DOUBLE_EQ(last_splash_z(), expected_z) << "mesh raised " << mesh_z;
    }

    proxy = bloody;
    PendingHitEffect remote;
    std::memcpy(remote.packet.data(), hit_on(7).data(), kHitResultSize);
    ASSERT_TRUE(play_hit_blood(remote, queue, port));
    UObject* remote_blood = component_named(bloody, u"ThalozBlood");
    EXPECT_TRUE(remote_blood == nullptr || E::fields(remote_blood).get<int32>(u"RegisteredHits") == 0);
    EXPECT_EQ(queue.counters.bloodNativeFxStarted, 0u);

    // The engine refuses the splash: nothing counted, the entry stays for the next attempt with
    // its native blood step done.
    auto* spawn = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Niagara.NiagaraFunctionLibrary:SpawnSystemAtLocation"));
    ASSERT_NE(spawn, nullptr);
    const FNativeFunction real_spawn = spawn->GetNativeFunction();
    spawn->SetNativeFunction([](UObject*, void* parms, UFunction* fn) { E::Parms(fn, parms).set<UObject*>(u"ReturnValue", nullptr); });
    const std::uint32_t splashes = queue.counters.bloodSplashFxStarted;
    const std::size_t effects = effects_of(asset).size();
    PendingHitEffect refused;
    std::memcpy(refused.packet.data(), hit_on(7).data(), kHitResultSize);
    EXPECT_FALSE(play_hit_blood(refused, queue, port));
    spawn->SetNativeFunction(real_spawn);
    EXPECT_TRUE(refused.native_blood_registered);
    EXPECT_EQ(queue.counters.bloodSplashFxStarted, splashes);
    EXPECT_EQ(effects_of(asset).size(), effects);
    EXPECT_TRUE(play_hit_blood(refused, queue, port)) << "the next attempt spawns it";

    // A proxy destroyed since: no blood, the entry untouched.
    proxy = Proxy;
    World->destroy_actor(Proxy);
    PendingHitEffect gone;
    std::memcpy(gone.packet.data(), hit_on(7).data(), kHitResultSize);
    EXPECT_FALSE(play_hit_blood(gone, queue, port));
    EXPECT_FALSE(gone.native_blood_registered);
    EXPECT_EQ(effects_of(asset).size(), effects + 1);
}

TEST_F(ItemsInSim, BurnRefreshReplaceAndRelease) {
    ImpactEffectState state;
    ImpactEffectCounters counters;
    std::u16string status;
    ImpactEffectContext context;
    context.local_pawn = World->pawn();
    context.burn_asset = load_soft_object_path(u"/Game/Assets/VFX/Particles/Creatures_States/P_FireState.P_FireState");
    AActor* target = Proxy;
    context.player_actor = [&](std::uint32_t id) -> UObject* { return id == 7 ? target : nullptr; };
    SpellImpactView impact;
    impact.kind = 1;
    impact.target_id = 7;
    impact.effect = 2;
    context.now_ms = 1000;
    ASSERT_TRUE(refresh_burn_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"burn-vfx-spawned");
    UObject* first = state.burns[0].effect;
    EXPECT_EQ(E::fields(first).get<UObject*>(u"AttachParent"), ProxyMesh);
    context.now_ms = 2000;
    ASSERT_TRUE(refresh_burn_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"burn-vfx-refreshed");
    EXPECT_EQ(state.burns[0].expiry_ms, 4400.0);
    EXPECT_EQ(counters.burnSpawns, 1u);
    // The target's proxy was replaced: the old effect is destroyed, not only deactivated.
    target = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 500, 90}, {});
    ASSERT_TRUE(refresh_burn_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"burn-vfx-spawned");
    EXPECT_FALSE(is_live_object(first));
    // An impact of kind 2 never burns.
    impact.kind = 2;
    EXPECT_FALSE(refresh_burn_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"burn-vfx-spawned");
}

// Five players burning in one record: the fifth takes the entry that expires first.
TEST_F(ItemsInSim, AFifthBurningPlayerTakesTheEntryThatExpiresFirst) {
    ImpactEffectState state;
    ImpactEffectCounters counters;
    std::u16string status;
    ImpactEffectContext context;
    context.local_pawn = World->pawn();
    context.burn_asset = load_soft_object_path(u"/Game/Assets/VFX/Particles/Creatures_States/P_FireState.P_FireState");
    std::vector<AActor*> targets;
    for (int i = 0; i < 5; ++i) targets.push_back(World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 300.0 * i, 90}, {}));
    context.player_actor = [&](std::uint32_t id) -> UObject* { return id >= 10 && id < 15 ? targets[id - 10] : nullptr; };
    SpellImpactView impact;
    impact.kind = 1;
    impact.effect = 2;
    // Entries 0..3 for players 10..13; player 12's is the oldest once the others were refreshed.
    const double at[4] = {1000, 1100, 900, 1200};
    for (std::uint32_t i = 0; i < 4; ++i) {
        impact.target_id = 10 + i;
        context.now_ms = at[i];
        ASSERT_TRUE(refresh_burn_vfx(state, counters, status, context, impact));
    }
    UObject* oldest = state.burns[2].effect;
    impact.target_id = 14;
    context.now_ms = 1300;
    ASSERT_TRUE(refresh_burn_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"burn-vfx-spawned");
    EXPECT_EQ(state.burns[2].target_id, 14u);
    EXPECT_EQ(state.burns[2].target, targets[4]);
    EXPECT_FALSE(is_live_object(oldest));
    for (int i : {0, 1, 3}) EXPECT_EQ(state.burns[i].target_id, 10u + i);
    EXPECT_EQ(counters.burnSpawns, 5u);
}

// The spell's impact effect at the impact point, its sound once per projectile; a location that
// is not finite spawns nothing and says nothing, a missing effect says so.
TEST_F(ItemsInSim, SpellImpactEffectAndItsSoundOncePerProjectile) {
    ImpactEffectState state;
    ImpactEffectCounters counters;
    std::u16string status;
    ImpactEffectContext context;
    context.local_pawn = World->pawn();
    context.impact_system = Assets.block_spark;
    context.impact_sound = Assets.impact[0];
    std::vector<std::u16string> lines;
    context.log = [&](std::u16string_view line) { lines.emplace_back(line); };
    const auto sounds = [this] {
        int n = 0;
        for (AActor* a : World->actors()) {
            if (a == nullptr || a->IsGarbage()) continue;
            const auto& list = E::fields(a).ref<FScriptArray>(u"InstanceComponents");
            for (int32 i = 0; i < list.Num(); ++i) {
                UObject* c = static_cast<UObject**>(list.GetData())[i];
                n += c != nullptr && !c->IsGarbage() && c->GetClassPrivate()->GetName() == u"FMODAudioComponent" ? 1 : 0;
            }
        }
        return n;
    };
    SpellImpactView impact;
    impact.projectile_id = 40;
    impact.target_id = 7;
    impact.spell_id = 2;
    impact.x = 10;
    impact.y = 20;
    impact.z = 30;
    ASSERT_TRUE(spawn_spell_impact_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"impact-vfx-spawned");
    const std::vector<AActor*> spawned = effects_of(Assets.block_spark);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(E::fields(VekSim::root_component(spawned[0])).get_vector(u"RelativeLocation").Y, 20);
    EXPECT_EQ(sounds(), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), u"magic: spell impact Niagara spawned spell=2 projectile=40 target=7");
    ASSERT_TRUE(spawn_spell_impact_vfx(state, counters, status, context, impact));
    EXPECT_EQ(effects_of(Assets.block_spark).size(), 2u);
    EXPECT_EQ(sounds(), 1) << "the same projectile sounds once";
    impact.projectile_id = 41;
    ASSERT_TRUE(spawn_spell_impact_vfx(state, counters, status, context, impact));
    EXPECT_EQ(sounds(), 2);
    EXPECT_EQ(counters.impactNiagaraSpawns, 3u);

    status.clear();
    impact.z = std::nanf("");
    EXPECT_FALSE(spawn_spell_impact_vfx(state, counters, status, context, impact));
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(counters.visualSpawnFailures, 0u);
    impact.z = 30;
    context.impact_system = nullptr;
    EXPECT_FALSE(spawn_spell_impact_vfx(state, counters, status, context, impact));
    EXPECT_EQ(status, u"impact-vfx-asset-unavailable");
    EXPECT_EQ(counters.visualSpawnFailures, 1u);
    EXPECT_EQ(effects_of(Assets.block_spark).size(), 3u);
}

TEST_F(ItemsInSim, WeaponSoundsAtTheirTimeOrExpired) {
    RemoteWeaponVisual visual;
    PresentationSoundRecord sound;
    SwingSoundRequest swing;
    RemoteDrawTransition t;
    DrawTransitionOutputs out;
    // Only the two-handed sounds are there: a one-handed one would be "unavailable".
    WeaponSoundEvents two_handed_only = Assets.weapon;
    two_handed_only.draw[0] = two_handed_only.sheath[0] = two_handed_only.swing[0] = nullptr;
    update_authoritative_draw_sheath(t, out, 5, true, 0, 1000, 4, 1000);  // two-handed axe: sound at 1501
    update_remote_weapon_sounds(visual, t, sound, swing, two_handed_only, ProxyMesh, 1500);
    EXPECT_EQ(sound.weaponSoundsPlayed, 0u);
    update_remote_weapon_sounds(visual, t, sound, swing, two_handed_only, ProxyMesh, 2101);
    EXPECT_EQ(sound.stage, u"draw-sound");
    EXPECT_EQ(sound.weaponSoundsPlayed, 1u) << "600 ms late is still played";
    update_remote_weapon_sounds(visual, t, sound, swing, two_handed_only, ProxyMesh, 2200);
    EXPECT_EQ(sound.weaponSoundsPlayed, 1u) << "once";
    visual.refresh = false;
    visual.last_in_hand = true;  // the hand already moved: only the end asks again
    update_remote_weapon_sounds(visual, t, sound, swing, two_handed_only, ProxyMesh, 2800);
    EXPECT_FALSE(t.active);
    EXPECT_TRUE(visual.refresh) << "an ended transition re-attaches the weapon";
    EXPECT_EQ(visual.status, u"draw-transition-complete");
    RemoteDrawTransition late;
    update_authoritative_draw_sheath(late, out, 5, true, 0, 1000, 4, 1000);
    update_remote_weapon_sounds(visual, late, sound, swing, Assets.weapon, ProxyMesh, 2202);
    EXPECT_EQ(sound.stage, u"draw-sound-expired");
    swing = {9, 1, 5000};
    update_remote_weapon_sounds(visual, late, sound, swing, Assets.weapon, ProxyMesh, 5501);
    EXPECT_EQ(sound.stage, u"swing-sound-expired");
    EXPECT_EQ(swing.id, 0u);
    swing = {10, 1, 6000};
    update_remote_weapon_sounds(visual, late, sound, swing, Assets.weapon, ProxyMesh, 5999);
    EXPECT_EQ(swing.id, 10u) << "not due yet";
    update_remote_weapon_sounds(visual, late, sound, swing, Assets.weapon, ProxyMesh, 6000);
    EXPECT_EQ(sound.stage, u"swing-sound");
    swing = {11, 4, 6500};  // a two-handed axe's swing
    update_remote_weapon_sounds(visual, late, sound, swing, two_handed_only, ProxyMesh, 6500);
    EXPECT_EQ(sound.stage, u"swing-sound");
    // A sheath plays the sheath sound (here the only one there).
    WeaponSoundEvents sheath_only = two_handed_only;
    sheath_only.draw[1] = nullptr;
    RemoteDrawTransition sheath;
    update_authoritative_draw_sheath(sheath, out, 6, false, 0, 7000, 4, 7000);
    ASSERT_TRUE(sheath.active);
    update_remote_weapon_sounds(visual, sheath, sound, swing, sheath_only, ProxyMesh, sheath.sound_ms);
    EXPECT_EQ(sound.stage, u"sheath-sound");
    // A draw's sound plays once; its hand switch asks the weapon to move.
    RemoteDrawTransition again;
    update_authoritative_draw_sheath(again, out, 7, true, 0, 9000, 1, 9000);
    ASSERT_TRUE(again.active);
    const std::uint32_t played = sound.weaponSoundsPlayed;
    update_remote_weapon_sounds(visual, again, sound, swing, Assets.weapon, ProxyMesh, again.sound_ms);
    update_remote_weapon_sounds(visual, again, sound, swing, Assets.weapon, ProxyMesh, again.sound_ms + 10);
    EXPECT_EQ(sound.weaponSoundsPlayed, played + 1);
    RemoteDrawTransition hand;
    update_authoritative_draw_sheath(hand, out, 8, true, 0, 12000, 1, 12000);
    ASSERT_LT(hand.hand_switch_ms, hand.end_ms);
    visual.last_in_hand = false;
    visual.refresh = false;
    update_remote_weapon_sounds(visual, hand, sound, swing, Assets.weapon, ProxyMesh, hand.hand_switch_ms);
    EXPECT_TRUE(visual.refresh) << "the hand switch moves the weapon";
}

TEST_F(ItemsInSim, CachedAssetsTrackedClassesAndCaptureContexts) {
    // A montage slot needs its load stamp as well; a mesh slot only a live object.
    InteractionAssetSlots slots;
    UObject* asset = Assets.block_spark;
    slots.objects[4] = asset;
    slots.objects[10] = asset;
    EXPECT_TRUE(is_cached_asset_missing(slots, 4)) << "live montage without a load stamp";
    slots.load_stamps[4] = 7;
    EXPECT_FALSE(is_cached_asset_missing(slots, 4));
    EXPECT_FALSE(is_cached_asset_missing(slots, 10));
    EXPECT_TRUE(is_cached_asset_missing(slots, 11));
    EXPECT_FALSE(is_cached_asset_missing(slots, 16)) << "slots from 16 up count as present";

    // The tracked class must still be the rooted one its cache names.
    auto* character = static_cast<UClass*>(VekSim::find_class(u"/Script/Engine.Character"));
    CachedClassRef tracked;
    character->GetObjectItem()->SetRootSet();
    ASSERT_EQ(track_class(tracked, character, character->GetPathName()), character);
    EXPECT_TRUE(is_instance_of_tracked_class(tracked, Proxy));
    EXPECT_FALSE(is_instance_of_tracked_class(tracked, World->world()));
    character->GetObjectItem()->UnsetRootSet();
    EXPECT_FALSE(is_instance_of_tracked_class(tracked, Proxy)) << "the class left the root set";
    character->GetObjectItem()->SetRootSet();

    // A remembered context is current only with the same objects and generations.
    UObject* applied = Assets.block_contact;
    CaptureContext context{make_object_ref(Proxy), make_object_ref(ProxyMesh), make_object_ref(applied), {1, 2, 3, 4}, applied};
    EXPECT_TRUE(is_capture_context_current(context, {1, 2, 3, 4}, Proxy, ProxyMesh));
    EXPECT_FALSE(is_capture_context_current(context, {1, 2, 3, 5}, Proxy, ProxyMesh)) << "a generation moved";
    EXPECT_FALSE(is_capture_context_current(context, {1, 2, 3, 4}, Proxy, VekSim::root_component(Proxy))) << "another mesh";
    CaptureContext partial = context;
    partial.applied = ObjectRef{};
    EXPECT_FALSE(is_capture_context_current(partial, {1, 2, 3, 4}, Proxy, ProxyMesh));
    CaptureContext other_applying = context;
    other_applying.applying = Assets.block_spark;
    EXPECT_FALSE(is_capture_context_current(other_applying, {1, 2, 3, 4}, Proxy, ProxyMesh)) << "another object applied";
    EXPECT_FALSE(is_capture_context_current(context, {1, 2, 3, 4}, World->world(), ProxyMesh)) << "another proxy";
}

}  // namespace
