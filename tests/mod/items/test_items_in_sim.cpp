// Item presentation against the simulated game: sounds attached to components and their stage
// words, Niagara spawns, the blood of a queued hit on a proxy and on the local pawn, the block
// and burn effects, the remote weapon moving between sheath and hand sockets, and the item a
// proxy holds while it mines or consumes.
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

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

class ItemsInSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        main_log_fold().flush_all([](const std::string&) {});
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
        ProxyMesh = component_named(Proxy, u"CharacterMesh0");
        ASSERT_TRUE(load_combat_presentation_assets(Assets, 0));
    }
    static UObject* component_named(UObject* actor, std::u16string_view name) {
        const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->GetName() == name) return c;
        }
        return nullptr;
    }
    // The effect actors of the world whose system is `asset`.
    std::vector<AActor*> effects_of(UObject* asset) {
        std::vector<AActor*> out;
        for (AActor* a : World->actors()) {
            if (a == nullptr || a->IsGarbage() || a->GetClassPrivate()->GetName() != u"NiagaraActor") continue;
            if (E::fields(VekSim::root_component(a)).get<UObject*>(u"Asset") == asset) out.push_back(a);
        }
        return out;
    }
    std::unique_ptr<VekSim::SimWorld> World;
    AActor* Proxy = nullptr;
    UObject* ProxyMesh = nullptr;
    CombatPresentationAssets Assets;
};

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
