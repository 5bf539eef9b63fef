// The authority tick's own steps on the simulated pawn: the 8-tick gate of the progression work,
// the rebind of the progression target and the check of the live magician level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "mod/items/local/inventory_apply.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/inventory_sweep.hpp"
#include "mod/local/authority/authority_tick.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/authority/progression_rows.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

namespace {

class TickClock : public VekTest::NeutralSessionServices {
public:
    std::uint64_t tick_ms() override { return 5000; }
    double now_ms() override { return 5000; }
    void log(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

constexpr int kMagicianLevel = 37;

int skill_index(std::string_view key) {
    for (std::size_t j = 0; j < kSkillRows.size(); ++j)
        if (kSkillRows[j].key == key) return static_cast<int>(j);
    return -1;
}
bool bit(const std::uint64_t (&words)[2], int i) { return ((words[i / 64] >> (i % 64)) & 1u) != 0; }

struct AuthorityWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    TickClock services;
    ServerSession session{services};
    PlayerAuthority a;
    LocalCombatState combat;
    AuthorityWorld() { world.load_map(); }
    UObject* pawn() { return world.pawn(); }
    bool tick(std::int64_t n) {
        AuthorityTickInput input;
        input.pawn = pawn();
        input.tick = n;
        return tick_player_state_authority(session, a, combat, input);
    }
    void live_magician_level(float value) {
        UObject* set = find_array_object_by_name(find_ability_system_component(pawn()), u"SpawnedAttributes", u"AttributeSet_Mana");
        ASSERT_NE(set, nullptr);
        RC::Unreal::FProperty* p = set->GetPropertyByNameInChain(u"MagicianLevel");
        E::Parms(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAttributeData"), p->ContainerPtrToValuePtr<void>(set))
            .set<float>(u"CurrentValue", value);
    }
};

// The progression work runs on the first call and then on every 8th tick: rebinding and the
// magician level check happen on those ticks only.
TEST(PlayerAuthorityTick, TheProgressionWorkRunsOnTheFirstTickAndEvery8th) {
    AuthorityWorld w;
    w.session.progression.presentStatMask = 1ull << kMagicianLevel;
    for (std::int64_t t = 1; t <= 17; ++t) {
        const bool gated = t == 1 || t == 9 || t == 17;
        w.a.binding.pawn = nullptr;  // a rebind on every gated tick shows that it ran
        w.a.binding.magicianLevelReadbackValid = false;  // and so does a magician level read
        EXPECT_EQ(w.tick(t), gated) << t;
        EXPECT_EQ(w.a.binding.pawn == w.pawn(), gated) << t;
        EXPECT_EQ(w.a.binding.magicianLevelReadbackValid, gated) << t;
    }
    EXPECT_EQ(w.a.binding.targetGeneration, 3u);
}

// A new pawn (or the same pawn's new component) is a rebind: the skill words and magician level
// fields are reset and, once the server's progression arrived, all of it is queued again; before
// that nothing is queued. The same pawn and component again is no rebind.
TEST(PlayerAuthorityTick, ARebindQueuesTheCanonicalProgressionOnceItArrived) {
    AuthorityWorld w;
    ProgressionBinding& b = w.a.binding;
    LocalProgression& p = w.session.progression;
    float health = 0, max_health = 0;
    ASSERT_TRUE(update_progression_target(w.session, b, w.pawn(), health, max_health));
    EXPECT_EQ(b.targetGeneration, 1u);
    EXPECT_EQ(p.pendingStatMask, 0u) << "no snapshot yet: nothing queued";
    EXPECT_FALSE(p.guild_pending);

    p.progression_received = true;
    p.presentStatMask = (1ull << 3) | (1ull << kMagicianLevel);
    p.stats[3] = 12.0f;
    p.stats[kMagicianLevel] = 2.0f;
    p.skills[0] = 0b101;
    p.guildId = 4;
    b.knownSkillWords[0] = b.appliedSkillWords[1] = 9;
    b.magicianLevelReadbackValid = b.magicianLevelMatches = true;
    EXPECT_FALSE(update_progression_target(w.session, b, w.pawn(), health, max_health)) << "same pawn, same component";
    EXPECT_EQ(p.pendingStatMask, 0u);

    b.abilitySystem = nullptr;  // the same pawn with another component
    ASSERT_TRUE(update_progression_target(w.session, b, w.pawn(), health, max_health));
    EXPECT_EQ(b.targetGeneration, 2u);
    EXPECT_EQ(b.knownSkillWords[0] | b.appliedSkillWords[1], 0u);
    EXPECT_FALSE(b.magicianLevelReadbackValid || b.magicianLevelMatches);
    EXPECT_EQ(p.pendingStatMask & p.presentStatMask, p.presentStatMask);
    EXPECT_EQ(p.stat_targets[3], 12.0f);
    EXPECT_EQ(p.skill_targets[0], 0b101u);
    for (int i = 0; i < 71; ++i) EXPECT_TRUE(bit(p.pending_skill_mask, i)) << i;
    EXPECT_TRUE(p.guild_pending);
    EXPECT_EQ(p.guild_target, 4);
}

// A live magician level within 0.01 of the server's matches; further off, the level and the eight
// magic-circle skills are queued again.
TEST(PlayerAuthorityTick, ALiveMagicianLevelOffByMoreThanAHundredthIsQueuedAgain) {
    const char* circles[] = {"c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6"};
    for (const auto& [live, matches] : {std::pair{3.01f, true}, std::pair{3.02f, false}}) {
        SCOPED_TRACE(live);
        AuthorityWorld w;
        LocalProgression& p = w.session.progression;
        ProgressionBinding& b = w.a.binding;
        p.presentStatMask = 1ull << kMagicianLevel;
        p.stats[kMagicianLevel] = 3.0f;
        const int c2 = skill_index("c2");
        ASSERT_GE(c2, 0);
        p.skills[c2 / 64] |= 1ull << (c2 % 64);
        b.knownSkillWords[c2 / 64] |= 1ull << (c2 % 64);
        w.live_magician_level(live);
        verify_live_magician_level(w.session, b, w.pawn());
        EXPECT_TRUE(b.magicianLevelReadbackValid);
        EXPECT_EQ(b.magicianLevelReadback, live);
        EXPECT_EQ(b.magicianLevelMatches, matches);
        EXPECT_EQ((p.pendingStatMask >> kMagicianLevel) & 1u, matches ? 0u : 1u);
        for (const char* key : circles) {
            const int j = skill_index(key);
            ASSERT_GE(j, 0) << key;
            EXPECT_EQ(bit(p.pending_skill_mask, j), !matches) << key;
        }
        EXPECT_EQ(bit(b.knownSkillWords, c2), matches) << "a re-queued circle is no longer known";
        EXPECT_EQ(bit(p.skill_targets, c2), !matches);
        if (!matches) {
            EXPECT_EQ(p.stat_targets[kMagicianLevel], 3.0f);
            EXPECT_EQ(std::string(w.session.authority_result.begin(), w.session.authority_result.end()),
                      "live-magician-level-mismatch-retry");
        }
    }
}

// The armor step acts only on the authority's target pawn when it is the local player's: a restore
// due is made then and only then.
TEST(PlayerAuthorityTick, TheArmorStepActsOnlyOnTheLocalTargetPawn) {
    struct Case {
        const char* what;
        bool bound, other_bound, local, acts;
    };
    for (const Case& c : {Case{"bound and local", true, false, true, true}, Case{"none bound", false, false, true, false},
                          Case{"another pawn bound", false, true, true, false}, Case{"not the local player's", true, false, false, false}}) {
        SCOPED_TRACE(c.what);
        AuthorityWorld w;
        ArmorAuthority& armor = w.session.armor;
        armor.canonical_known = true;
        armor.correction = true;
        if (c.bound) {
            w.a.binding.pawn = w.pawn();
            w.a.binding.abilitySystem = find_ability_system_component(w.pawn());  // no rebind barrier after the step
        }
        if (c.other_bound) w.a.binding.pawn = w.world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {});
        AuthorityTickInput input;
        input.pawn = w.pawn();
        input.tick = 1;
        input.hands.localPlayerPawn = c.local;
        tick_player_state_authority(w.session, w.a, w.combat, input);
        // The restore took the armor off (the canonical armor is none); a rebind's barrier after
        // the step would hide its attempt count, not this.
        EXPECT_EQ(armor.identity_armor_set, c.acts);
    }
}

// A pawn that is not live makes the whole tick a no-op: no inventory operation is taken, the gate
// is not consumed and nothing is bound.
TEST(PlayerAuthorityTick, APawnNotLiveMakesTheTickANoOp) {
    AuthorityWorld w;
    for (int n = 0; n < 3; ++n) queue_inventory_operation(w.session, w.a.inventory, InventoryOperation{1, "itfo_apple", {}, 1, 0});
    UObject* pawn = w.pawn();
    w.world.destroy_actor(static_cast<RC::Unreal::AActor*>(pawn));
    AuthorityTickInput input;
    input.pawn = pawn;
    input.tick = 1;
    EXPECT_FALSE(tick_player_state_authority(w.session, w.a, w.combat, input));
    EXPECT_EQ(w.a.inventory.operations.size(), 3u);
    EXPECT_EQ(w.a.lastStepTick, 0);
    EXPECT_EQ(w.a.binding.targetGeneration, 0u);
}

// At most four of the server's inventory operations are applied in one tick.
TEST(PlayerAuthorityTick, FourInventoryOperationsATick) {
    AuthorityWorld w;
    for (int n = 0; n < 6; ++n) queue_inventory_operation(w.session, w.a.inventory, InventoryOperation{1, "itfo_apple", {}, 1, 0});
    w.tick(1);
    EXPECT_EQ(w.a.inventory.operations.size(), 2u);
    EXPECT_EQ(w.a.inventory.items.counts.at("itfo_apple"), 4);
}

// A rebind once the server's armor is known begins a canonical restore, logged as the pawn-rebind
// barrier; it reports the vital pairs again and says so in the main log. The magician level read
// back from the old pawn is forgotten.
TEST(PlayerAuthorityTick, ARebindRaisesTheArmorBarrierAndQueuesTheVitals) {
    AuthorityWorld w;
    ArmorAuthority& armor = w.session.armor;
    armor.canonical_known = true;
    armor.pending = armor.flight = true;
    LocalProgression& p = w.session.progression;
    p.progression_received = true;
    p.presentStatMask = (1ull << 20) | (1ull << 21);
    p.stats[20] = 70.0f;
    p.stats[21] = 90.0f;
    w.a.binding.magicianLevelReadback = 4.0f;
    ASSERT_TRUE(w.tick(1));
    EXPECT_TRUE(armor.correction);
    EXPECT_FALSE(armor.pending || armor.flight);
    EXPECT_EQ(std::count_if(w.services.lines.begin(), w.services.lines.end(),
                            [](const std::string& l) { return l.find("armor-authority pawn-rebind-barrier") != std::string::npos; }),
              1);
    EXPECT_EQ(w.a.binding.magicianLevelReadback, 0.0f);
    EXPECT_EQ(w.combat.health, 70.0f);
    EXPECT_EQ(w.combat.maxHealth, 90.0f);
    EXPECT_TRUE(w.session.authoritative_health.pending);
    EXPECT_EQ(std::count(w.services.lines.begin(), w.services.lines.end(),
                         "player progression target changed; authoritative state queued"),
              1);
}

// Without the server's magician level the live one is not compared.
TEST(PlayerAuthorityTick, NoMagicianLevelCheckBeforeTheServersValue) {
    AuthorityWorld w;
    w.a.binding.magicianLevelReadbackValid = true;
    w.live_magician_level(5.0f);
    verify_live_magician_level(w.session, w.a.binding, w.pawn());
    EXPECT_FALSE(w.a.binding.magicianLevelReadbackValid);
    EXPECT_EQ(w.session.progression.pendingStatMask, 0u);
}

}  // namespace
