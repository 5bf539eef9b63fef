// The world impact decision: stale events, the fireball wave, ends next to a remote proxy, and
// the distance match of the local player's own server projectiles, with the limits taken as
// distances.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "mod/items/magic/world_impact.hpp"

namespace {

using namespace VekMP;

constexpr std::uint32_t kLocal = 7;

SpellProjectileSlot bolt(std::uint32_t id, std::uint32_t cast, std::uint16_t spell, double x) {
    SpellProjectileSlot s;
    s.live = true;
    s.projectile_id = id;
    s.owner_id = kLocal;
    s.cast_id = cast;
    s.spell_id = spell;
    s.position[0] = static_cast<float>(x);
    s.last_update_ms = 1000.0;
    return s;
}

struct Case {
    const char* name;
    std::uint16_t spell;
    double event_x;           // the record stands at x = 0 (moving with `velocity_x`)
    std::uint64_t age_ms;     // of the event
    std::vector<Vector3d> proxies;
    WorldImpactStep want;
    float velocity_x = 0.0f;
};

TEST(WorldImpact, DecisionsByTable) {
    const std::vector<Case> cases = {
        {"fire bolt 1500 units away is sent", 2, 1500.0, 0, {}, WorldImpactStep::send},
        {"a hundred units is sent (not compared as a square with a distance)", 2, 100.0, 0, {}, WorldImpactStep::send},
        {"fire bolt 1900 units away waits", 2, 1900.0, 0, {}, WorldImpactStep::wait},
        {"and is dropped after 1200 ms", 2, 1900.0, 1201, {}, WorldImpactStep::match_missed},
        {"fire bolt event 1.6 s old has expired", 2, 0.0, 1600, {}, WorldImpactStep::expired},
        {"ice block event 3 s old still matches", 11, 1300.0, 3000, {}, WorldImpactStep::send},
        {"ice block 1500 units away waits", 11, 1500.0, 100, {}, WorldImpactStep::wait},
        {"ice block event 4.1 s old has expired", 11, 0.0, 4100, {}, WorldImpactStep::expired},
        {"a fireball wave is never sent", 4, 0.0, 0, {}, WorldImpactStep::wave_ignored},
        {"a spell without a projectile is dropped", 3, 0.0, 0, {}, WorldImpactStep::dropped},
        {"an end 170 units beside a proxy was a player hit", 2, 500.0, 0, {{500.0, 170.0, -90.0}}, WorldImpactStep::deferred_to_player},
        {"190 units beside a proxy is a world impact", 2, 500.0, 0, {{500.0, 190.0, -90.0}}, WorldImpactStep::send},
        {"a proxy far above is not the hit", 2, 500.0, 0, {{500.0, 0.0, 200.0}}, WorldImpactStep::send},
        {"the ice block is never deferred to a proxy", 11, 500.0, 0, {{500.0, 0.0, -90.0}}, WorldImpactStep::send},
        {"the prediction follows the motion for at most 0.2 s", 2, 1900.0, 0, {}, WorldImpactStep::send, 1000.0f},
    };
    for (const Case& c : cases) {
        std::array<SpellProjectileSlot, 32> records{};
        records[3] = bolt(41, 9, c.spell, 0.0);
        records[3].velocity[0] = c.velocity_x;
        const std::uint64_t event_time = 50000;
        const WorldImpactEvent e{c.event_x, 0.0, 0.0, c.spell, 9, 0, event_time};
        // The records' clock stands 1 s after their last update.
        const WorldImpactDecision d = decide_world_impact(e, records, kLocal, c.proxies, event_time + c.age_ms, 2000.0);
        EXPECT_EQ(static_cast<int>(d.step), static_cast<int>(c.want)) << c.name;
        if (c.want == WorldImpactStep::send) {
            EXPECT_EQ(d.record, &records[3]) << c.name;
        }
    }
}

TEST(WorldImpact, OnlyTheLocalPlayersOpenRecordsOfTheSameCastAndSpellMatchAndTheNearestWins) {
    std::array<SpellProjectileSlot, 32> records{};
    // Every record left out stands at the event itself: taken, it would win.
    records[0] = bolt(1, 9, 2, 500.0);
    records[0].owner_id = 8;  // another player's
    records[1] = bolt(2, 10, 2, 500.0);  // another cast
    records[2] = bolt(3, 9, 7, 500.0);   // another spell
    records[3] = bolt(4, 9, 2, 500.0);
    records[3].impact_requested = true;
    records[4] = bolt(5, 9, 2, 500.0);
    records[4].impacted = true;
    records[5] = bolt(6, 9, 2, 500.0);
    records[5].despawned = true;
    records[9] = bolt(0, 9, 2, 500.0);  // no projectile id
    records[10] = bolt(11, 0, 2, 500.0);  // no cast id
    records[11] = bolt(12, 9, 2, 500.0);
    records[11].live = false;
    records[12] = bolt(13, 9, 2, 500.0);
    records[12].owner_id = 0;  // nobody's
    records[6] = bolt(7, 9, 2, 900.0);
    records[7] = bolt(8, 9, 2, 400.0);
    records[8] = bolt(9, 9, 2, 400.0);  // as near: the first stays
    const WorldImpactEvent e{500.0, 0.0, 0.0, 2, 9, 0, 50000};
    const WorldImpactDecision d = decide_world_impact(e, records, kLocal, {}, 50000, 2000.0);
    ASSERT_EQ(static_cast<int>(d.step), static_cast<int>(WorldImpactStep::send));
    EXPECT_EQ(d.record, &records[7]);
    EXPECT_NEAR(d.distance, 100.0, 1e-6);
    // Without a local player nothing is the local player's, not even a record of nobody.
    EXPECT_NE(static_cast<int>(decide_world_impact(e, records, 0, {}, 50000, 2000.0).step), static_cast<int>(WorldImpactStep::send));

    // A fire ball of the other form is the same spell; an event naming a projectile takes that one.
    std::array<SpellProjectileSlot, 32> balls{};
    balls[0] = bolt(20, 9, 6, 0.0);
    balls[1] = bolt(21, 9, 5, 800.0);
    const WorldImpactEvent ball{0.0, 0.0, 0.0, 5, 9, 21, 50000};
    EXPECT_EQ(decide_world_impact(ball, balls, kLocal, {}, 50000, 2000.0).record, &balls[1]);
    const WorldImpactEvent any{0.0, 0.0, 0.0, 5, 9, 0, 50000};
    EXPECT_EQ(decide_world_impact(any, balls, kLocal, {}, 50000, 2000.0).record, &balls[0]);
    // A non-finite position is dropped.
    const WorldImpactEvent bad{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 2, 9, 0, 50000};
    EXPECT_EQ(static_cast<int>(decide_world_impact(bad, balls, kLocal, {}, 50000, 2000.0).step), static_cast<int>(WorldImpactStep::dropped));
}

}  // namespace
