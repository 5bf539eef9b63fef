// Server monster proxies: the kind table's paths and columns, placement (snap or smoothing, the
// extrapolation limit), the animation slot fallbacks and the nameplate's height and layer; the
// per-tick pass on the simulated game: spawn budget, waits and failures, asset loading, bounded
// steps, ground, animation and play rate, combat events, despawns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/monster_proxies.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;

namespace {

ServerMonsterState state_at(float x, float y, float z, std::uint8_t action, float vx = 0, float vy = 0, std::uint16_t flags = 3) {
    ServerMonsterState r;
    auto put = [&r](std::size_t at, auto v) { std::memcpy(r.current.data() + at, &v, sizeof v); };
    put(27, std::uint16_t{1});
    r.current[29] = action;
    put(31, flags);
    put(45, x);
    put(49, y);
    put(53, z);
    put(57, vx);
    put(61, vy);
    return r;
}

TEST(MonsterKinds, RowsNameTheCreaturesAssets) {
    const MonsterKind* scavenger = find_monster_kind(1);
    ASSERT_NE(scavenger, nullptr);
    EXPECT_EQ(monster_mesh_path(*scavenger), u"/Game/Assets/Characters/Creatures/Scavenger/SK_Scavenger_Adult.SK_Scavenger_Adult");
    EXPECT_EQ(monster_anim_class_path(*scavenger),
              u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Scavenger_Adult_AnimBP.Scavenger_Adult_AnimBP_C");
    EXPECT_EQ(monster_animation_path(*scavenger, MonsterAnimation::Hit),
              u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Combat/Hits/SupAr/A_Scavenger_Adult_N_Hit_SupAr_F.A_Scavenger_Adult_N_Hit_SupAr_F");
    EXPECT_EQ(monster_sound_event_path(*scavenger, MonsterSound::Death),
              u"/Game/FMOD/Events/SFX/Creatures/Scavenger/SFX_CREA_Scavenger_Death.SFX_CREA_Scavenger_Death");
    const MonsterKind* meatbug = find_monster_kind(5);
    ASSERT_NE(meatbug, nullptr);
    EXPECT_TRUE(monster_animation_path(*meatbug, MonsterAnimation::Attack).empty());
    EXPECT_TRUE(monster_sound_event_path(*meatbug, MonsterSound::Attack).empty());
    EXPECT_FALSE(monster_sound_event_path(*meatbug, MonsterSound::Hit).empty());
    const MonsterKind* rat = find_monster_kind(25);
    ASSERT_NE(rat, nullptr);
    EXPECT_TRUE(monster_animation_path(*rat, MonsterAnimation::Death).empty());
    EXPECT_TRUE(monster_sound_event_path(*rat, MonsterSound::Hit).empty());
    EXPECT_FALSE(find_monster_kind(4)->ground_snap);
    EXPECT_FALSE(find_monster_kind(12)->ground_snap);
    EXPECT_EQ(find_monster_kind(0), nullptr);
    EXPECT_EQ(find_monster_kind(36), nullptr);
}

TEST(MonsterProxies, PlacementSnapsWhenFarAndSmoothsWhenNear) {
    const MonsterKind& row = *find_monster_kind(1);
    struct Case {
        const char* name;
        double from_x;
        bool initialised;
        bool snaps;
    };
    const Case cases[] = {
        {"new proxy", 0, false, true},
        {"1500 cm away", -1500, true, true},
        {"1000 cm away", -1000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerMonsterState r = state_at(0, 0, 90, 0);
        r.placement[0] = c.from_x;
        r.placement[2] = 90;
        r.placement_initialised = c.initialised;
        step_monster_placement(r, row, {0, 0, 90}, 1.0 / 60);
        if (c.snaps) {
            EXPECT_EQ(r.placement[0], 0);
        } else {
            // At most max(4, (360 + 1.8 x 300) / 60) = 15 cm in one 60th of a second.
            EXPECT_NEAR(r.placement[0], c.from_x + 15, 0.01);
        }
        EXPECT_TRUE(r.placement_initialised);
    }
}

TEST(MonsterProxies, AMovingStateIsExtrapolatedAtMostATenthOfASecond) {
    ServerMonsterState moving = state_at(100, 0, 90, 1, 300, 0);
    moving.current_receipt_ms = 1000;
    EXPECT_NEAR(monster_target(moving, 1300)[0], 130, 1e-6);  // 300 ms old: drawn 0.1 s ahead
    EXPECT_NEAR(monster_target(moving, 1050)[0], 115, 1e-6);
    ServerMonsterState dead = state_at(100, 0, 90, 1, 300, 0, 0x13);
    dead.current_receipt_ms = 1000;
    EXPECT_NEAR(monster_target(dead, 1300)[0], 100, 1e-6);
    ServerMonsterState idle = state_at(100, 0, 90, 0, 300, 0);
    EXPECT_NEAR(monster_target(idle, 1300)[0], 100, 1e-6);
}

TEST(MonsterProxies, AnimationSlotsFallBackToIdle) {
    struct Case {
        std::uint16_t kind;
        std::uint8_t action;
        std::uint16_t flags;
        std::uint8_t slot;
    };
    const Case cases[] = {
        {1, 0, 3, 0}, {1, 1, 3, 1}, {1, 2, 3, 2}, {1, 3, 3, 3}, {1, 4, 3, 4}, {1, 1, 0x13, 4},
        {5, 2, 3, 0},  // meatbug: no attack animation
        {5, 3, 3, 0},  // nor hit
        {5, 4, 3, 4},
        {25, 3, 3, 0},  // rat: idle and run only
        {25, 4, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.action));
        const ServerMonsterState r = state_at(0, 0, 0, c.action, 0, 0, c.flags);
        EXPECT_EQ(monster_animation_slot(r, *find_monster_kind(c.kind)), c.slot);
    }
}

TEST(MonsterProxies, NameplateHeightAndLayer) {
    EXPECT_DOUBLE_EQ(monster_nameplate_height(*find_monster_kind(6)), 260);  // radius 110, half height 205
    EXPECT_DOUBLE_EQ(monster_nameplate_height(*find_monster_kind(5)), 34);   // radius 14, half height 14
    EXPECT_EQ(monster_nameplate_layer(12345), 4345);
    EXPECT_EQ(monster_nameplate_layer(22345), 4345);
    EXPECT_DOUBLE_EQ(normalize_yaw_degrees(270), -90);
    EXPECT_DOUBLE_EQ(normalize_yaw_degrees(-540), -180);
}

// The pass on the simulated game: monsters standing far from the player, their proxies spawned.
struct MonsterWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    ServerMonsters monsters;
    MonsterProxyCache cache;
    double now = 1000;
    std::int64_t ticks = 0;
    std::uint32_t sequence = 1;
    MonsterWorld() {
        world.load_map();
        monsters.now_ms = [this] { return now; };
        monsters.main_log = [](std::u16string_view) {};
    }
    std::vector<std::u16string> lines;
    std::vector<RC::Unreal::UObject*> protected_objects;
    void state(std::uint64_t key, float x, float y, std::uint16_t kind = 1, std::uint8_t action = 0, float z = 90.0f, float yaw = 0.0f,
               float vx = 0.0f, float vy = 0.0f, std::uint32_t event = 0) {
        std::vector<std::uint8_t> m(kMonsterStateSize, 0);
        auto put = [&m](std::size_t at, auto v) { std::memcpy(m.data() + at, &v, sizeof v); };
        put(7, key);
        put(15, sequence++);
        put(27, kind);
        m[29] = action;
        put(31, std::uint16_t{3});
        put(37, event);
        put(45, x);
        put(49, y);
        put(53, z);
        put(57, vx);
        put(61, vy);
        put(69, yaw);
        put(73, 100.0f);
        put(77, 100.0f);
        ASSERT_TRUE(monsters.apply_monster_state(m, 1));
    }
    void name(std::uint64_t key, const char* text) {
        std::vector<std::uint8_t> m(kMonsterNameplateSize, 0);
        std::memcpy(m.data() + 7, &key, sizeof key);
        const std::uint32_t revision = sequence++;
        std::memcpy(m.data() + 15, &revision, sizeof revision);
        m[19] = 1;  // shown
        std::memcpy(m.data() + 25, text, std::strlen(text));
        ASSERT_TRUE(monsters.apply_monster_nameplate(m));
    }
    // `same_tick`: the dispatcher's tick count stays (a second pass within one game tick).
    void tick(double gap_ms = 1000.0 / 60, bool same_tick = false) {
        now += gap_ms;
        MonsterProxyContext c;
        c.local_pawn = world.pawn();
        c.now = now;
        c.tick_count = same_tick ? ticks : ++ticks;
        c.protect = [this](RC::Unreal::UObject* o) { protected_objects.push_back(o); };
        c.log = [this](std::u16string_view line) { lines.emplace_back(line); };
        update_server_monster_proxies(monsters, cache, c);
    }
    RC::Unreal::AActor* actor(std::uint64_t key) {
        return static_cast<RC::Unreal::AActor*>(resolve_weak_object_handle(monsters.states.at(key).actor_handle));
    }
    double actor_x(std::uint64_t key) {
        return RC::Unreal::Engine::fields(VekSim::root_component(actor(key))).get_vector(u"RelativeLocation").X;
    }
    double actor_z(std::uint64_t key) {
        return RC::Unreal::Engine::fields(VekSim::root_component(actor(key))).get_vector(u"RelativeLocation").Z;
    }
    std::size_t count(std::u16string_view line) const { return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)); }
    // Live character actors other than the player's pawn: the proxies and what failed spawns left.
    std::size_t characters() const {
        std::size_t n = 0;
        for (RC::Unreal::AActor* a : world.actors())
            if (a != world.pawn() && is_live_object(a) && a->GetClassPrivate()->GetName() == u"Character") ++n;
        return n;
    }
    // Ticks until `done` holds (at most `limit` ticks); whether it did.
    bool tick_until(const std::function<bool()>& done, int limit = 600) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            tick();
        }
        return done();
    }
};

RC::Unreal::UFunction* engine_function(std::u16string_view path) {
    return static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path));
}

// The simulated game has the scavenger's and the wolf's assets only: a kind's are added for a case.
// `broken_animation` (0..4) names one animation whose load gives nothing; `loads` counts its tries.
void register_kind_assets(const MonsterKind& kind, int broken_animation = -1, int* loads = nullptr) {
    namespace E = RC::Unreal::Engine;
    E::register_asset(monster_mesh_path(kind), find_class_by_path(u"/Script/Engine.SkeletalMesh"));
    const std::u16string blueprint = monster_anim_class_path(kind);
    E::register_asset(blueprint, [blueprint](RC::Unreal::UPackage*, RC::Unreal::FName) -> RC::Unreal::UObject* {
        return E::ClassBuilder(blueprint, find_class_by_path(u"/Script/Engine.AnimInstance")).finish();
    });
    for (int a = 0; a < 5; ++a) {
        const std::u16string path = monster_animation_path(kind, static_cast<MonsterAnimation>(a));
        if (a == broken_animation) {
            E::register_asset(path, [loads](RC::Unreal::UPackage*, RC::Unreal::FName) -> RC::Unreal::UObject* {
                if (loads != nullptr) ++*loads;
                return nullptr;
            });
        } else {
            E::register_asset(path, find_class_by_path(u"/Script/Engine.AnimSequence"));
        }
    }
    for (std::size_t s = 0; s < 3; ++s)
        E::register_asset(monster_sound_event_path(kind, static_cast<MonsterSound>(s)), find_class_by_path(u"/Script/FMODStudio.FMODEvent"));
}

// Settled proxies are looked at a few a tick, in turn: a proxy that went behind the pass's back is
// seen within one round; a new state reaches every proxy at the next tick.
TEST(MonsterProxies, SettledProxiesAreCheckedInTurnAndNewStatesApplyAtOnce) {
    MonsterWorld w;
    constexpr int kMonsters = 40;
    for (int n = 1; n <= kMonsters; ++n) w.state(static_cast<std::uint64_t>(n), 3000.0f + 150.0f * static_cast<float>(n), 3000.0f);
    const auto spawned = [&] {
        int count = 0;
        for (const auto& [key, r] : w.monsters.states) count += r.actor_handle != 0 ? 1 : 0;
        return count;
    };
    // At most one proxy is spawned a tick, however many are due (the first tries wait for assets).
    for (int i = 0, before = 0; i < kMonsters + 200; ++i, before = spawned()) {
        w.tick();
        ASSERT_LE(spawned(), before + 1) << "tick " << i;
    }
    for (const auto& [key, r] : w.monsters.states) {
        ASSERT_NE(r.actor_handle, 0u) << key;
        ASSERT_TRUE(r.settled) << key;
    }

    // Each new state moves its proxy at the next tick.
    for (int n = 1; n <= kMonsters; ++n) w.state(static_cast<std::uint64_t>(n), 3000.0f + 150.0f * static_cast<float>(n) + 300.0f, 3000.0f);
    w.tick();
    int moved = 0;
    for (int n = 1; n <= kMonsters; ++n) moved += w.actor_x(static_cast<std::uint64_t>(n)) > 3000.0 + 150.0 * n + 1.0 ? 1 : 0;
    EXPECT_EQ(moved, kMonsters);
    for (int i = 0; i < 200; ++i) w.tick();

    // Every proxy destroyed by the game: 4 are found gone a tick, all of them within a round.
    for (int n = 1; n <= kMonsters; ++n) w.world.destroy_actor(w.actor(static_cast<std::uint64_t>(n)));
    const auto found_gone = [&] {
        int gone = 0;
        for (const auto& [key, r] : w.monsters.states) gone += r.actor_handle == 0 || r.needs_spawn ? 1 : 0;
        return gone;
    };
    w.tick();
    EXPECT_EQ(found_gone(), static_cast<int>(kSettledMonsterChecksPerTick));
    for (std::size_t i = 1; i < static_cast<std::size_t>(kMonsters) / kSettledMonsterChecksPerTick; ++i) w.tick();
    EXPECT_EQ(found_gone(), kMonsters);
}

// A level change takes every proxy with the old world: all of them are found gone at the first
// tick in the new one, not a turn's worth.
TEST(MonsterProxies, AfterALevelChangeEverySettledProxyIsFoundGoneAtOnce) {
    MonsterWorld w;
    constexpr int kMonsters = 12;
    for (int n = 1; n <= kMonsters; ++n) w.state(static_cast<std::uint64_t>(n), 3000.0f + 150.0f * static_cast<float>(n), 3000.0f);
    for (int i = 0; i < kMonsters + 200; ++i) w.tick();
    std::vector<RC::Unreal::AActor*> before;
    for (const auto& [key, r] : w.monsters.states) {
        ASSERT_TRUE(r.settled) << key;
        before.push_back(w.actor(key));
    }
    w.world.travel(u"/Game/Maps/SimMap2");
    ASSERT_NE(w.world.pawn(), nullptr);
    w.tick();
    for (const auto& [key, r] : w.monsters.states) {
        EXPECT_EQ(r.actor_handle, 0u) << key;
        EXPECT_TRUE(r.needs_spawn) << key;
    }
    // They come back in the new world, one a tick once their retry is due.
    for (int i = 0; i < kMonsters + 60; ++i) w.tick();
    for (const auto& [key, r] : w.monsters.states) {
        RC::Unreal::AActor* again = w.actor(key);
        ASSERT_TRUE(is_live_object(again)) << key;
        EXPECT_EQ(std::find(before.begin(), before.end(), again), before.end()) << key;
    }
}

// A named monster the player may come to see before its next turn is updated every tick: within
// 16 m of the player it never settles; farther away it does once its name is published.
TEST(MonsterProxies, ANamedMonsterNearThePlayerIsUpdatedEveryTick) {
    MonsterWorld w;
    const auto pawn_x = RC::Unreal::Engine::fields(VekSim::root_component(w.world.pawn())).get_vector(u"RelativeLocation").X;
    const auto pawn_y = RC::Unreal::Engine::fields(VekSim::root_component(w.world.pawn())).get_vector(u"RelativeLocation").Y;
    w.state(1, static_cast<float>(pawn_x + 1000), static_cast<float>(pawn_y));
    w.state(2, static_cast<float>(pawn_x + 1700), static_cast<float>(pawn_y));
    w.name(1, "Near");
    w.name(2, "Far");
    for (int i = 0; i < 200; ++i) w.tick();
    ASSERT_NE(w.monsters.states.at(1).actor_handle, 0u);
    ASSERT_TRUE(w.monsters.states.at(2).nameplate_text_applied);
    EXPECT_FALSE(w.monsters.states.at(1).settled);
    EXPECT_TRUE(w.monsters.states.at(2).settled);
    // A new name unsettles it.
    w.name(2, "Renamed");
    EXPECT_FALSE(w.monsters.states.at(2).settled);
}

// A long gap between ticks moves a proxy no farther than a 20th of a second would: 1000 cm behind
// its state it closes at most max(4, (360 + 1.8 x 300) x 0.05) = 45 cm.
TEST(MonsterProxies, ALongGapBetweenTicksStepsAsATwentiethOfASecond) {
    MonsterWorld w;
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    ASSERT_NEAR(w.actor_x(1), 3000, 0.01);
    w.state(1, 4000, 3000);
    w.tick(1000);
    EXPECT_NEAR(w.actor_x(1), 3045, 0.01);
}

// A kind the table does not know waits 5 s between tries and leaves the tick's one spawn to the
// others.
TEST(MonsterProxies, AnUnknownKindWaitsAndDoesNotHoldUpOthers) {
    MonsterWorld w;
    // The message handler refuses kinds it does not know: the records are made as a kind the table lost.
    const std::uint16_t unknown = 36;
    for (std::uint64_t key = 1; key <= 5; ++key) {
        w.state(key, 3000.0f + 150.0f * static_cast<float>(key), 3000);
        std::memcpy(w.monsters.states.at(key).current.data() + 27, &unknown, sizeof unknown);
    }
    w.state(6, 4500, 3000);
    for (int i = 0; i < 60; ++i) w.tick();  // 1 s: each unknown is tried once and waits
    EXPECT_NE(w.monsters.states.at(6).actor_handle, 0u);
    for (std::uint64_t key = 1; key <= 5; ++key) {
        EXPECT_EQ(w.monsters.states.at(key).actor_handle, 0u) << key;
        EXPECT_GT(w.monsters.states.at(key).next_spawn_attempt, w.now) << key;
    }
}

// A running proxy that barely moves plays its run at 0.65 of the kind's rate, not slower.
TEST(MonsterProxies, TheRunRateFollowsTheSpeedWithinItsBounds) {
    MonsterWorld w;
    w.state(1, 3000, 3000, 1, 1);
    for (int i = 0; i < 300; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_EQ(r.playing_slot, 1);
    ASSERT_EQ(r.animation_state, 5);
    EXPECT_NEAR(r.play_rate, 0.65 * find_monster_kind(1)->run_rate, 0.02);
}

// A hit spawns the blood splash once, at the kind's blood height above the placement and scaled
// by the capsule radius / 55 within [0.35, 0.85] (the troll's 110 cm gives 0.85, not 2).
TEST(MonsterProxies, BloodIsScaledByTheCapsuleAndRaisedToTheKindsHeight) {
    MonsterWorld w;
    const MonsterKind& troll = *find_monster_kind(6);
    register_kind_assets(troll);
    w.state(1, 3000, 3000, 6);
    for (int i = 0; i < 200; ++i) w.tick();
    ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_NE(r.actor_handle, 0u);
    const auto before = w.world.actors();
    r.action.target_id = 9;
    r.action.action_state = 3;
    r.action.deadline_ms = w.now + 2000;
    w.tick();
    EXPECT_TRUE(r.action.blood_spawned);
    std::vector<RC::Unreal::UObject*> splashes;
    for (RC::Unreal::AActor* a : w.world.actors()) {
        if (std::find(before.begin(), before.end(), a) != before.end()) continue;
        RC::Unreal::UObject* root = VekSim::root_component(a);
        if (root != nullptr && RC::Unreal::Engine::fields(root).get_object(u"Asset") == w.cache.blood_system) splashes.push_back(root);
    }
    ASSERT_EQ(splashes.size(), 1u);
    const auto f = RC::Unreal::Engine::fields(splashes[0]);
    EXPECT_NEAR(f.get_vector(u"RelativeScale3D").X, 0.85, 1e-6);
    EXPECT_NEAR(f.get_vector(u"RelativeScale3D").Z, 0.85, 1e-6);
    EXPECT_NEAR(f.get_vector(u"RelativeLocation").Z, r.placement[2] + 71.75, 0.01);
    EXPECT_NEAR(f.get_vector(u"RelativeLocation").X, 3000, 0.01);
}

// The blood splash that does not load is asked for again only after 5 s.
TEST(MonsterProxies, AMissingBloodSplashIsRetriedEveryFiveSeconds) {
    constexpr std::u16string_view kPath =
        u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/NS_BloodSplash_Low.NS_BloodSplash_Low";
    MonsterWorld w;
    int loads = 0;
    RC::Unreal::Engine::register_asset(kPath, [&loads](RC::Unreal::UPackage*, RC::Unreal::FName) -> RC::Unreal::UObject* {
        ++loads;
        return nullptr;
    });
    for (int i = 0; i < 120; ++i) w.tick();  // 2 s
    EXPECT_EQ(loads, 1);
    for (int i = 0; i < 240; ++i) w.tick();  // 6 s
    EXPECT_EQ(loads, 2);
    RC::Unreal::Engine::register_asset(kPath, find_class_by_path(u"/Script/Niagara.NiagaraSystem"));
}

// A proxy whose mesh component is gone is destroyed and spawned again with a mesh.
TEST(MonsterProxies, AProxyThatLostItsMeshIsSpawnedAgain) {
    MonsterWorld w;
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    RC::Unreal::AActor* old = w.actor(1);
    ASSERT_TRUE(is_live_object(old));
    RC::Unreal::UObject* mesh = resolve_weak_object_handle(w.monsters.states.at(1).mesh_handle);
    ASSERT_TRUE(destroy_component(mesh));
    w.state(1, 3010, 3000);  // unsettles it
    for (int i = 0; i < 120; ++i) w.tick();
    EXPECT_FALSE(is_live_object(old));
    ASSERT_NE(w.monsters.states.at(1).actor_handle, 0u);
    EXPECT_NE(w.actor(1), old);
    EXPECT_TRUE(is_live_object(resolve_weak_object_handle(w.monsters.states.at(1).mesh_handle)));
}

// A mesh that does not take its yaw is tried again every 250 ms, with one warning.
TEST(MonsterProxies, AMeshYawTheEngineDoesNotTakeIsRetriedEveryQuarterSecond) {
    MonsterWorld w;
    auto* set_rotation = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation"));
    ASSERT_NE(set_rotation, nullptr);
    int calls = 0;
    const RC::Unreal::FNativeFunction original = set_rotation->GetNativeFunction();
    set_rotation->SetNativeFunction([&calls](RC::Unreal::UObject* self, void*, RC::Unreal::UFunction*) {
        ++calls;
        RC::Unreal::Engine::fields(self).set_vector(u"RelativeRotation", {0, 12, 0});  // the engine turns it aside
    });
    w.state(1, 3000, 3000);
    for (int i = 0; i < 100 && w.monsters.states.at(1).actor_handle == 0; ++i) w.tick();
    ASSERT_NE(w.monsters.states.at(1).actor_handle, 0u);
    calls = 0;
    for (int i = 0; i < 60; ++i) w.tick();  // 1 s
    set_rotation->SetNativeFunction(original);
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 5);
    EXPECT_EQ(std::count(w.lines.begin(), w.lines.end(), u"server monster mesh yaw application failed; retaining proxy"), 1);
}

// Each failure of a spawn attempt waits its own time before the next and leaves no actor behind
// (the set-up error may: its clean-up meets the same error).
TEST(MonsterProxies, SpawnFailuresWaitTheirTimeAndLeaveNoActor) {
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::EFunctionFailure;
    MonsterWorld* current = nullptr;
    RC::Unreal::FNativeFunction hidden_original;
    const auto hidden_fn = [] { return engine_function(u"/Script/Engine.SceneComponent:SetHiddenInGame"); };
    const auto throwing = [](const char16_t* path) {
        return std::pair<std::function<void()>, std::function<void()>>{
            [path] { engine_function(path)->SetFailureMode(EFunctionFailure::Throw); },
            [path] { engine_function(path)->SetFailureMode(EFunctionFailure::None); }};
    };
    struct Case {
        const char* name;
        std::pair<std::function<void()>, std::function<void()>> fault;
        std::u16string_view line;
        double wait;
        bool may_leave_actor;
    } cases[] = {
        {"begin refused", throwing(u"/Script/Engine.GameplayStatics:BeginDeferredActorSpawnFromClass"),
         u"server monster visual proxy: begin-deferred-failed", 1500, false},
        {"mesh refused", throwing(u"/Script/Engine.SkinnedMeshComponent:SetSkeletalMeshAsset"),
         u"server monster visual proxy: deferred-mesh-setup-failed", 5000, false},
        {"set-up error", throwing(u"/Script/Engine.Actor:SetActorTickEnabled"), u"server monster visual proxy: spawn-config-exception", 1500,
         true},
        {"mesh stays hidden",
         {[&] {
              hidden_original = hidden_fn()->GetNativeFunction();
              hidden_fn()->SetNativeFunction([](RC::Unreal::UObject* self, void*, RC::Unreal::UFunction*) {
                  E::fields(self).set_bool(u"bHiddenInGame", true);
              });
          },
          [&] { hidden_fn()->SetNativeFunction(hidden_original); }},
         u"server monster visual proxy: render-publish-failed", 1500, false},
        {"finish loses the actor",
         {[&] { VekSim::finish_spawning_hook() = [&](RC::Unreal::AActor* a) { current->world.destroy_actor(a); }; },
          [] { VekSim::finish_spawning_hook() = nullptr; }},
         u"server monster visual proxy: finish-failed", 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonsterWorld w;
        current = &w;
        w.state(1, 3000, 3000);
        c.fault.first();
        const bool failed = w.tick_until([&] { return w.count(c.line) == 1; });
        const double failed_at = w.now;
        if (!c.may_leave_actor) EXPECT_EQ(w.characters(), 0u);
        EXPECT_EQ(w.monsters.states.at(1).actor_handle, 0u);
        while (failed && w.now < failed_at + c.wait - 20) w.tick();
        EXPECT_EQ(w.count(c.line), 1u);
        while (failed && w.now < failed_at + c.wait + 20) w.tick();
        EXPECT_EQ(w.count(c.line), failed ? 2u : 0u);
        c.fault.second();
        ASSERT_TRUE(failed);
        ASSERT_TRUE(w.tick_until([&] { return w.monsters.states.at(1).actor_handle != 0; }));
        // The proxy is kept from the world policy.
        EXPECT_NE(std::find(w.protected_objects.begin(), w.protected_objects.end(), w.actor(1)), w.protected_objects.end());
    }

    // A finish that answers nothing while the deferred actor lives on: that actor is the proxy.
    MonsterWorld w;
    auto* finish = engine_function(u"/Script/Engine.GameplayStatics:FinishSpawningActor");
    finish->SetFailureMode(EFunctionFailure::Throw);
    w.state(1, 3000, 3000);
    const bool spawned = w.tick_until([&] { return w.monsters.states.at(1).actor_handle != 0; });
    finish->SetFailureMode(EFunctionFailure::None);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(w.count(u"server monster visual proxy: finish-return-null-original-live"), 1u);
    EXPECT_EQ(w.characters(), 1u);
}

// A kind's animations load one an attempt (the attempts 1 ms apart); one that does not load is
// tried again only after 5 s.
TEST(MonsterProxies, KindAssetsLoadOneAnimationAnAttemptAndAFailedOneWaits) {
    {
        MonsterWorld w;
        register_kind_assets(*find_monster_kind(7));
        w.state(1, 3000, 3000, 7);
        w.tick();
        EXPECT_EQ(w.count(u"server monster visual proxy assets pending"), 1u);
        ASSERT_TRUE(w.tick_until([&] { return w.monsters.states.at(1).actor_handle != 0; }, 10));
        EXPECT_EQ(w.count(u"server monster visual proxy assets pending"), 4u);
    }
    MonsterWorld w;
    int loads = 0;
    register_kind_assets(*find_monster_kind(8), 3, &loads);  // the hit animation
    w.state(1, 3000, 3000, 8);
    for (int i = 0; i < 240; ++i) w.tick();  // 4 s
    EXPECT_EQ(loads, 1);
    for (int i = 0; i < 120; ++i) w.tick();  // 6 s
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(w.monsters.states.at(1).actor_handle, 0u);
}

// Height, heading and speed change by bounded steps: a 60th of a second climbs at most 650 / 60 cm
// and turns the bloodfly at most 12 degrees; moving, the heading follows the velocity; far behind a
// runner the proxy closes faster than it counts its speed (1.8 runs at most), and the movement
// component gets that speed.
TEST(MonsterProxies, HeightHeadingAndSpeedChangeByBoundedSteps) {
    {
        MonsterWorld w;
        register_kind_assets(*find_monster_kind(4));  // no ground snap, turns 720 degrees a second
        w.state(1, 3000, 3000, 4, 0, 90, 0);
        for (int i = 0; i < 200; ++i) w.tick();
        ASSERT_NE(w.monsters.states.at(1).actor_handle, 0u);
        const ServerMonsterState& r = w.monsters.states.at(1);
        ASSERT_NEAR(w.actor_z(1), 90, 0.01);
        const double yaw_before = r.placement_yaw;
        w.state(1, 3000, 3000, 4, 0, 890, 90);
        w.tick();
        EXPECT_NEAR(w.actor_z(1), 90 + 650.0 / 60, 0.05);
        EXPECT_NEAR(std::remainder(r.placement_yaw - yaw_before, 360.0), 12, 0.05);
        w.state(1, 3000, 3000, 4, 1, 890, 0, 0, 300);  // the state's yaw 0, moving along +Y
        for (int i = 0; i < 30; ++i) w.tick();
        EXPECT_NEAR(std::remainder(r.placement_yaw - (yaw_before + 90), 360.0), 0, 0.5);
    }
    MonsterWorld w;
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    w.state(1, 4000, 3000, 1, 1, 90, 0, 300, 0);  // running along +X, 1000 cm ahead
    for (int i = 0; i < 30; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    EXPECT_LE(r.smoothed_speed, 540.0f + 0.01f);
    EXPECT_GT(r.smoothed_speed, 400.0f);
    RC::Unreal::UObject* movement = resolve_weak_object_handle(r.movement_handle);
    ASSERT_TRUE(is_live_object(movement));
    const auto v = RC::Unreal::Engine::fields(movement).get_vector(u"Velocity");
    EXPECT_NEAR(std::hypot(v.X, v.Y), r.smoothed_speed, 0.5);
}

// A live proxy whose kind the table no longer knows is taken down with its nameplate, and its
// records go; the nameplate goes even when the game refuses to destroy the actor.
TEST(MonsterProxies, AProxyOfAKindTheTableLostIsRemovedWithItsNameplate) {
    for (const bool destroy_refused : {false, true}) {
        SCOPED_TRACE(destroy_refused);
        MonsterWorld w;
        const auto pawn = RC::Unreal::Engine::fields(VekSim::root_component(w.world.pawn())).get_vector(u"RelativeLocation");
        w.state(1, static_cast<float>(pawn.X + 150), static_cast<float>(pawn.Y));
        w.name(1, "Scavenger");
        for (int i = 0; i < 200; ++i) w.tick();
        ServerMonsterState& r = w.monsters.states.at(1);
        RC::Unreal::AActor* actor = w.actor(1);
        RC::Unreal::UObject* plate = resolve_weak_object_handle(r.nameplate_handle);
        ASSERT_TRUE(is_live_object(actor));
        ASSERT_TRUE(is_live_object(plate));
        const std::uint16_t unknown = 36;
        std::memcpy(r.current.data() + 27, &unknown, sizeof unknown);
        r.settled = false;
        auto* destroy = engine_function(u"/Script/Engine.Actor:K2_DestroyActor");
        ASSERT_NE(destroy, nullptr);
        if (destroy_refused) destroy->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
        w.tick();
        w.tick();
        destroy->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        EXPECT_EQ(w.monsters.states.count(1), 0u);
        EXPECT_EQ(w.monsters.nameplates.count(1), 0u);
        EXPECT_EQ(is_live_object(actor), destroy_refused);
        EXPECT_FALSE(is_live_object(plate));
    }
}

// A capsule that refuses its collision set-up leaves the proxy shown without collision (and so
// without ground traces).
TEST(MonsterProxies, AProxyWhoseCollisionFailsIsShownWithoutIt) {
    MonsterWorld w;
    auto* object_type = engine_function(u"/Script/Engine.PrimitiveComponent:SetCollisionObjectType");
    ASSERT_NE(object_type, nullptr);
    object_type->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    w.state(1, 3000, 3000);
    const bool spawned = w.tick_until([&] { return w.monsters.states.at(1).actor_handle != 0; });
    object_type->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(w.count(u"server monster visual proxy: collision-unavailable"), 1u);
    EXPECT_FALSE(w.monsters.states.at(1).collision_enabled);
    for (int i = 0; i < 30; ++i) w.tick();
    EXPECT_FALSE(w.monsters.states.at(1).ground_valid);
}

// A kind with ground snap stands on the ground the trace finds, traced every 50 ms (each trace
// moves the actor twice; the placement once a tick).
TEST(MonsterProxies, TheGroundIsTracedEveryFiftyMillisecondsAndCarriesTheProxy) {
    MonsterWorld w;
    auto* move = engine_function(u"/Script/Engine.Actor:K2_SetActorLocation");
    ASSERT_NE(move, nullptr);
    // The simulated game has no floor: a swept move stops at 100 here.
    const RC::Unreal::FNativeFunction original = move->GetNativeFunction();
    move->SetNativeFunction([original](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* fn) {
        RC::Unreal::Engine::Parms p(fn, parms);
        auto at = p.get_vector(u"NewLocation");
        if (p.get_bool(u"bSweep") && at.Z < 100) {
            at.Z = 100;
            p.set_vector(u"NewLocation", at);
        }
        original(self, parms, fn);
    });
    struct Restore {
        RC::Unreal::UFunction* f;
        RC::Unreal::FNativeFunction native;
        ~Restore() { f->SetNativeFunction(native); }
    } restore{move, original};
    w.state(1, 3000, 3000, 1, 0, 400);
    for (int i = 0; i < 200; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_TRUE(r.ground_valid);
    EXPECT_NEAR(r.ground_z, 100, 0.01);
    EXPECT_NEAR(w.actor_z(1), 100, 0.01);
    const auto before = move->GetCallCount();
    for (int i = 0; i < 60; ++i) w.tick();  // 1 s
    const auto moves = move->GetCallCount() - before;
    EXPECT_GE(moves, 60u + 2 * 19);
    EXPECT_LE(moves, 60u + 2 * 21);
}

// While the game will not move the proxy, nothing else of it changes that tick: a new run waits.
TEST(MonsterProxies, AProxyTheGameWillNotMoveWaitsForTheNextTick) {
    MonsterWorld w;
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_EQ(r.playing_slot, 0);
    auto* move = engine_function(u"/Script/Engine.Actor:K2_SetActorLocation");
    move->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    w.state(1, 3010, 3000, 1, 1);
    for (int i = 0; i < 30; ++i) w.tick();
    move->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(r.playing_slot, 0);
    EXPECT_GE(w.count(u"server monster position application failed; retaining proxy"), 1u);
    for (int i = 0; i < 30; ++i) w.tick();
    EXPECT_EQ(r.playing_slot, 1);
}

// An animation the game refuses is tried again after 150 ms, at most once a game tick; a new event
// of the same slot starts the animation again.
TEST(MonsterProxies, AnimationsAreRetriedAfter150MsOnceATickAndRestartedByANewEvent) {
    MonsterWorld w;
    auto* set_animation = engine_function(u"/Script/Engine.SkeletalMeshComponent:SetAnimation");
    ASSERT_NE(set_animation, nullptr);
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_EQ(r.animation_state, 5);
    set_animation->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    const auto before = set_animation->GetCallCount();
    w.state(1, 3000, 3000, 1, 1);
    for (int i = 0; i < 60; ++i) w.tick();  // 1 s
    const auto tries = set_animation->GetCallCount() - before;
    EXPECT_GE(tries, 6u);
    EXPECT_LE(tries, 8u);
    // A second pass within the game tick of an attempt does not try again, though it is due.
    const auto at = set_animation->GetCallCount();
    while (set_animation->GetCallCount() == at) w.tick();
    w.tick(200, true);
    EXPECT_EQ(set_animation->GetCallCount(), at + 1);
    w.tick(200);
    EXPECT_EQ(set_animation->GetCallCount(), at + 2);
    // A new event is tried at once, inside the wait of a refused try.
    w.state(1, 3000, 3000, 1, 3, 90, 0, 0, 0, 40);
    w.tick();
    const auto refused = set_animation->GetCallCount();
    w.state(1, 3000, 3000, 1, 3, 90, 0, 0, 0, 41);
    w.tick();
    EXPECT_EQ(set_animation->GetCallCount(), refused + 1);
    set_animation->SetFailureMode(RC::Unreal::EFunctionFailure::None);

    for (int i = 0; i < 20; ++i) w.tick();
    ASSERT_EQ(r.playing_slot, 3);
    ASSERT_EQ(r.playing_event, 41u);
    const auto hits = set_animation->GetCallCount();
    w.state(1, 3000, 3000, 1, 3, 90, 0, 0, 0, 42);
    for (int i = 0; i < 20; ++i) w.tick();
    EXPECT_EQ(r.playing_event, 42u);
    EXPECT_EQ(set_animation->GetCallCount(), hits + 1);
}

// The run's play rate eases towards the speed's rate at most every 80 ms, and is not written while
// it stays where it is.
TEST(MonsterProxies, ThePlayRateEasesEvery80MsAndIsWrittenOnlyWhenItMoves) {
    MonsterWorld w;
    auto* set_rate = engine_function(u"/Script/Engine.AnimSingleNodeInstance:SetPlayRate");
    ASSERT_NE(set_rate, nullptr);
    w.state(1, 3000, 3000, 1, 1);  // running on the spot
    for (int i = 0; i < 300; ++i) w.tick();
    const ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_EQ(r.animation_state, 5);
    const auto steady = set_rate->GetCallCount();
    for (int i = 0; i < 60; ++i) w.tick();
    EXPECT_EQ(set_rate->GetCallCount(), steady);

    const MonsterKind& row = *find_monster_kind(1);
    w.state(1, 4150, 3000, 1, 1, 90, 0, 300, 0);
    for (int i = 0; i < 30; ++i) w.tick();  // 0.5 s
    const double target = std::clamp(static_cast<double>(r.smoothed_speed) / row.run_speed, 0.65, 1.45) * row.run_rate;
    EXPECT_LT(r.play_rate, target - 0.1) << r.play_rate << " " << target;
    EXPECT_GT(r.play_rate, 0.65 * row.run_rate + 0.1);
    EXPECT_LE(set_rate->GetCallCount() - steady, 7u);
}

// A combat event's sound plays once even while its blood waits for the splash system; an event past
// its end is dropped; an attack plays its sound and spills no blood.
TEST(MonsterProxies, CombatEventsPlayTheirSoundOnceAndAttacksSpillNoBlood) {
    constexpr std::u16string_view kPath =
        u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/NS_BloodSplash_Low.NS_BloodSplash_Low";
    namespace E = RC::Unreal::Engine;
    MonsterWorld w;
    auto* play = engine_function(u"/Script/FMODStudio.FMODBlueprintStatics:PlayEventAttached");
    ASSERT_NE(play, nullptr);
    E::register_asset(kPath, [](RC::Unreal::UPackage*, RC::Unreal::FName) -> RC::Unreal::UObject* { return nullptr; });
    w.state(1, 3000, 3000);
    for (int i = 0; i < 200; ++i) w.tick();
    ServerMonsterState& r = w.monsters.states.at(1);
    ASSERT_NE(r.actor_handle, 0u);
    auto before = play->GetCallCount();
    r.action.target_id = 9;
    r.action.action_state = 3;
    r.action.deadline_ms = w.now + 1000;
    for (int i = 0; i < 30; ++i) w.tick();
    EXPECT_EQ(play->GetCallCount(), before + 1);
    EXPECT_EQ(r.action.target_id, 9u);  // the blood is still due
    for (int i = 0; i < 40; ++i) w.tick();
    EXPECT_EQ(r.action.target_id, 0u);
    E::register_asset(kPath, find_class_by_path(u"/Script/Niagara.NiagaraSystem"));
    w.cache.blood_retry_ms = 0;
    w.tick();
    ASSERT_TRUE(is_live_object(w.cache.blood_system));

    const auto actors = w.world.actors();
    before = play->GetCallCount();
    r.action = MonsterActionEvent{};
    r.action.target_id = 10;
    r.action.action_state = 2;
    r.action.deadline_ms = w.now + 1000;
    w.tick();
    EXPECT_EQ(play->GetCallCount(), before + 1);
    EXPECT_EQ(r.action.target_id, 0u);
    for (RC::Unreal::AActor* a : w.world.actors()) {
        if (std::find(actors.begin(), actors.end(), a) != actors.end()) continue;
        RC::Unreal::UObject* root = VekSim::root_component(a);
        EXPECT_FALSE(root != nullptr && E::fields(root).get_object(u"Asset") == w.cache.blood_system);
    }
}

}  // namespace
