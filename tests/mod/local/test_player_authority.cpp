// The server's authority over the local player: the order and budget of the progression
// corrections, the health and mana pairs, the supersede rule of the weapon controls and the
// read-back match, the inventory operations (budget, refusals, retries) and the inventory sweep
// on the simulated game.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/authority/authority_tick.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "mod/local/authority/weapon_readback.hpp"
#include "mod/base/state_resets.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/script_set.hpp"
#include "protocol/resource_event.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// A clock that stands still at 5000 ms, so no time limit can run out during a test. Tests that
// need time to pass use SteppedClock below.
class ClockServices : public VekTest::NeutralSessionServices {
public:
    std::uint64_t tick_ms() override { return 5000; }
    double now_ms() override { return 5000; }
};

// Records the writes; kinds listed in `refuse` fail.
class Recorder final : public ProgressionWriter {
public:
    // One entry per attempt in call order. A refused write is listed too, since the entry is added
    // before the answer is chosen, so tests can tell a write that failed from one that was held
    // back.
    std::vector<std::string> writes;
    std::vector<int> refuse;
    // The value is ignored; tests check it through stat_targets instead.
    bool write_stat(int kind, float) override {
        writes.push_back("stat " + std::to_string(kind));
        return std::find(refuse.begin(), refuse.end(), kind) == refuse.end();
    }
    std::vector<int> refuse_skills;
    // The suffix tells the direction: "+" for a skill to be learned, "-" for one to be taken away.
    bool write_skill(int index, bool learned) override {
        writes.push_back("skill " + std::to_string(index) + (learned ? "+" : "-"));
        return std::find(refuse_skills.begin(), refuse_skills.end(), index) == refuse_skills.end();
    }
    bool refuse_guild = false;
    bool write_guild(std::uint8_t guild) override {
        writes.push_back("guild " + std::to_string(guild));
        return !refuse_guild;
    }
    // Grants of classes listed in `refuse_grants` fail.
    std::vector<std::u16string> refuse_grants;
    // The "+" marks a grant that allows duplicates. The class name is copied character by
    // character into a narrow string, which suits the plain ASCII names used here.
    bool grant_item(std::u16string_view class_name, std::int32_t count, bool allow_duplicate) override {
        writes.push_back("grant " + std::string(class_name.begin(), class_name.end()) + " " + std::to_string(count) +
                         (allow_duplicate ? "+" : ""));
        return std::find(refuse_grants.begin(), refuse_grants.end(), class_name) == refuse_grants.end();
    }
};

// Marks attributes as pending, with the kind itself as target value. It adds to the mask, so
// repeated calls build up one set. A kind has to be below 64 to fit its bit.
void pend(LocalProgression& p, std::initializer_list<int> kinds) {
    for (int kind : kinds) {
        p.pendingStatMask |= 1ull << kind;
        p.stat_targets[kind] = static_cast<float>(kind);
    }
}

// The first part checks order and refusals with a new progression per row; the second overfills
// the budget to see the work spread over several passes.
TEST(ProgressionCorrections, MaximaFirstVitalsAfterTheirMaximaAtMost16Writes) {
    struct Case {
        const char* what;
        std::initializer_list<int> pending;
        bool pairs_only;
        std::vector<int> refuse;
        std::vector<std::string> expected;
        std::uint64_t left;  // pending mask after the pass
    };
    // Kinds 21 and 36 are the maxima of 20 (health) and 35 (mana). In the first row 21 and 36 go
    // ahead, then 15, 20 and 24 follow by number. In the second row 21 fails, so 20 is not even
    // tried and both bits stay set, while the mana pair goes through undisturbed.
    const Case cases[] = {
        {"full: maxima in their order, then by kind", {20, 24, 36, 21, 15}, false, {}, {"stat 21", "stat 36", "stat 15", "stat 20", "stat 24"}, 0},
        {"a refused maximum holds its current value back", {20, 21, 35, 36}, false, {21}, {"stat 21", "stat 36", "stat 35"}, (1ull << 20) | (1ull << 21)},
        {"pairs only: the four vitals, nothing else", {20, 21, 24, 35, 36}, true, {}, {"stat 21", "stat 36", "stat 20", "stat 35"}, 1ull << 24},
        {"pairs only with a refused maximum", {35, 36}, true, {36}, {"stat 36"}, (1ull << 35) | (1ull << 36)},
    };
    for (const Case& c : cases) {
        LocalProgression p;
        pend(p, c.pending);
        Recorder w;
        w.refuse = c.refuse;
        apply_pending_corrections(p, w, c.pairs_only);
        EXPECT_EQ(w.writes, c.expected) << c.what;
        EXPECT_EQ(p.pendingStatMask, c.left) << c.what;
    }
    // 59 attributes, skills and a guild pending: 16 writes a pass, maxima first; the guild comes
    // after every attribute and skill.
    LocalProgression p;
    for (int kind = 0; kind < 59; ++kind) pend(p, {kind});
    // Two skill words of 64 bits: skill 3 is bit 3 of word 0, skill 70 is bit 6 of word 1.
    for (int i : {3, 70}) p.pending_skill_mask[i / 64] |= 1ull << (i % 64);
    // Only skill 3 is wanted as learned. Skill 70 is pending with a clear target bit, so it is
    // written as "skill 70-".
    p.skill_targets[0] = 1ull << 3;
    p.guild_pending = true;
    p.guild_target = 3;
    Recorder w;
    EXPECT_EQ(apply_pending_corrections(p, w, false), 16);
    // Entries 0 to 7 are the maxima, from 21 to 57; entry 8 starts the rest at kind 0.
    EXPECT_EQ(w.writes[0], "stat 21");
    EXPECT_EQ(w.writes[7], "stat 57");
    EXPECT_EQ(w.writes[8], "stat 0");
    int passes = 1;
    // The limit of 10 passes keeps a correction that never clears from looping forever.
    while ((p.pendingStatMask != 0 || p.pending_skill_mask[0] != 0 || p.pending_skill_mask[1] != 0 || p.guild_pending) && passes < 10) {
        apply_pending_corrections(p, w, false);
        ++passes;
    }
    // 59 attributes, 2 skills and 1 guild are 62 writes: three passes of 16 and a last one of 14.
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(w.writes.size(), 59u + 2u + 1u);
    EXPECT_EQ(w.writes[59], "skill 3+");
    EXPECT_EQ(w.writes[60], "skill 70-");
    EXPECT_EQ(w.writes.back(), "guild 3");
}

// The server-ordered grants after the corrections: the runes, then the armors, one write each;
// the weapon table (one request at a time) four rows a pass; the mana potions at most 100 a pass
// and put back when refused; nothing once the 16 writes are spent.
TEST(ProgressionCorrections, ServerOrderedGrantsShareTheBudget) {
    // The runes and armors are bit masks: 0b101 asks for runes 0 and 2, 0b1 for armor 0. The
    // weapons value counts requests for the whole table, the potions value counts single potions.
    std::atomic<std::int32_t> runes{0b101}, armors{0b1}, weapons{2}, potions{250};
    GrantProgress progress;
    ProgressionGrants grants{{runes, armors, weapons, potions}, progress};
    LocalProgression p;
    Recorder w;
    w.refuse_grants = {std::u16string(kRuneItems[2].class_name)};
    // Eight grants are tried: rune 0, rune 2, armor 0, four weapon rows and one potion stack. Rune
    // 2 is refused, so seven succeed, and seven is what the pass returns.
    EXPECT_EQ(apply_pending_corrections(p, w, false, &grants), 7);
    const std::string rune0 = "grant " + std::string(kRuneItems[0].class_name.begin(), kRuneItems[0].class_name.end()) + " 1";
    ASSERT_EQ(w.writes.size(), 8u);
    EXPECT_EQ(w.writes[0], rune0);
    EXPECT_EQ(w.writes[7], "grant ItFo_Potion_Mana_03 100+");
    EXPECT_EQ(runes.load(), 0b100) << "the refused rune stays asked";
    EXPECT_EQ(progress.completedRuneMask, 0b1u);
    EXPECT_EQ(armors.load(), 0);
    EXPECT_EQ(progress.completedArmorMask, 0b1u);
    EXPECT_TRUE(progress.weaponGrantActive);
    // Starting a table takes one request off the counter at once, not when the table is finished:
    // 2 becomes 1.
    EXPECT_EQ(weapons.load(), 1) << "the second request waits for the first table";
    EXPECT_EQ(progress.weaponGrantCursor, 4u);
    // 250 - 100 = 150. What was granted leaves the request as soon as the grant succeeds.
    EXPECT_EQ(potions.load(), 150);
    EXPECT_EQ(progress.completedManaPotionCount, 100u);
    // A refused potion grant is put back.
    w.refuse_grants.push_back(u"ItFo_Potion_Mana_03");
    apply_pending_corrections(p, w, false, &grants);
    EXPECT_EQ(potions.load(), 150);
    // Potions are accepted again, while rune 2 keeps failing in every later pass. Its retries must
    // not hold up the weapon table.
    w.refuse_grants = {std::u16string(kRuneItems[2].class_name)};
    // The whole table, then the second request starts it over.
    struct LoggingClock : ClockServices {
        std::vector<std::string> lines;
        void log(std::string_view line) override { lines.emplace_back(line); }
    } services;
    // The passes so far ran without a session. From here on one is given, so that the end of the
    // table can be logged and put into authority_result.
    ServerSession session(services);
    int passes = 0;
    while (progress.weaponGrantActive && passes < 40) {
        apply_pending_corrections(p, w, false, &grants, &session);
        ++passes;
    }
    // The two passes before moved the cursor to 8. The remaining 103 - 8 = 95 rows at four a pass
    // take 24 passes, the last with three rows.
    EXPECT_EQ(passes, 24);
    EXPECT_EQ(services.lines, std::vector<std::string>{"authoritative melee weapon catalog grant completed on GameThread"});
    EXPECT_EQ(session.authority_result, u"grant-test-weapons-complete");
    EXPECT_EQ(progress.completedWeaponGrantCount, 103u);
    EXPECT_EQ(progress.failedWeaponGrantCount, 0u);
    EXPECT_EQ(potions.load(), 0);
    // 100 from the first pass, then 100 and 50 from the loop. The refused stack in between was not
    // counted.
    EXPECT_EQ(progress.completedManaPotionCount, 250u);
    // The second request is taken only now, in the pass after the first table ended: the counter
    // falls to 0 and the cursor is at 4 again.
    apply_pending_corrections(p, w, false, &grants);
    EXPECT_EQ(weapons.load(), 0);
    EXPECT_TRUE(progress.weaponGrantActive);
    EXPECT_EQ(progress.weaponGrantCursor, 4u);
    // With the budget spent on attributes nothing is granted, but a request is still taken.
    LocalProgression busy;
    // Kinds 0 to 15 are exactly 16 writes, the whole budget of a pass.
    for (int kind = 0; kind < 16; ++kind) pend(busy, {kind});
    std::atomic<std::int32_t> more_potions{5}, more_weapons{1}, no_runes{0}, no_armors{0};
    GrantProgress fresh;
    ProgressionGrants spent{{no_runes, no_armors, more_weapons, more_potions}, fresh};
    Recorder w2;
    EXPECT_EQ(apply_pending_corrections(busy, w2, false, &spent), 16);
    EXPECT_EQ(w2.writes.size(), 16u);
    // The request has been taken and the table is active, but the cursor is still at row 0 since
    // no write was left for it.
    EXPECT_TRUE(fresh.weaponGrantActive);
    EXPECT_EQ(fresh.weaponGrantCursor, 0u);
    EXPECT_EQ(more_potions.load(), 5);
    // Pairs only: no grants at all.
    Recorder w3;
    // Nothing is pending in p any more, while the grants still hold an active table and 5 potions.
    // A single write would therefore mean that grants ran in this mode.
    apply_pending_corrections(p, w3, true, &spent);
    EXPECT_TRUE(w3.writes.empty());
}

// Pairs only: the maxima first; a current value waits while its maximum's write fails; nothing else.
TEST(ProgressionCorrections, PairsOnlyWriteACurrentValueAfterItsMaximum) {
    ClockServices services;
    ServerSession session(services);
    LocalProgression& p = session.progression;
    // Kind 5 belongs to neither pair, so it has to come through both passes untouched.
    pend(p, {20, 21, 35, 36, 5});
    Recorder r;
    r.refuse = {21, 36};
    apply_pending_corrections(p, r, true);
    // Both maxima are tried and fail; 20 and 35 do not appear, so they were held back rather than
    // refused.
    EXPECT_EQ(r.writes, (std::vector<std::string>{"stat 21", "stat 36"}));
    r.writes.clear();
    r.refuse.clear();
    apply_pending_corrections(p, r, true);
    EXPECT_EQ(r.writes, (std::vector<std::string>{"stat 21", "stat 36", "stat 20", "stat 35"}));
    EXPECT_EQ(p.pendingStatMask, 1ull << 5);
}

// Full mode: mana waits while its maximum's write fails; the skills share the 16 writes.
TEST(ProgressionCorrections, ManaWaitsForItsMaximumAndSkillsShareTheBudget) {
    ClockServices services;
    ServerSession session(services);
    LocalProgression& p = session.progression;
    // With its maximum refused, mana is skipped without costing a write. That leaves 16 - 1 = 15
    // writes for the 20 skills, which reach skills 0 to 14.
    pend(p, {35, 36});
    for (int i = 0; i < 20; ++i) p.pending_skill_mask[i / 64] |= 1ull << (i % 64);
    Recorder r;
    r.refuse = {36};
    r.refuse_skills = {3};
    p.guild_pending = true;
    p.guild_target = 4;
    apply_pending_corrections(p, r, false);
    EXPECT_TRUE(p.guild_pending) << "no guild write with the budget spent";
    // Bits 15 to 19 were not reached: 0xFFFFF covers all 20 skills, and 0x7FFF takes away the 15
    // that were tried. Bit 3 is added back because its write was tried but refused, so it cost
    // budget and stays pending.
    EXPECT_EQ(p.pending_skill_mask[0], (1ull << 3) | (0xFFFFFull & ~0x7FFFull)) << "skill 3 refused, 15..19 not reached";
    ASSERT_EQ(r.writes.size(), 16u);
    EXPECT_EQ(r.writes.front(), "stat 36");
    // Checks that the held-back mana value was not even attempted.
    EXPECT_EQ(std::count(r.writes.begin(), r.writes.end(), "stat 35"), 0);
    EXPECT_EQ(r.writes.back(), "skill 14-");
    // The last skill spending the last write: still no guild.
    {
        LocalProgression q;
        // One attribute and the 15 skills 56 to 70 make exactly 16. The skills run across the
        // border between the two mask words, at 63 and 64.
        pend(q, {36});
        for (int i = 56; i < 71; ++i) q.pending_skill_mask[i / 64] |= 1ull << (i % 64);
        q.guild_pending = true;
        Recorder spent;
        apply_pending_corrections(q, spent, false);
        EXPECT_EQ(spent.writes.size(), 16u);
        EXPECT_TRUE(q.guild_pending);
    }
    // With budget left the guild is written; a refused one stays pending.
    p.pending_skill_mask[0] = 0;
    p.pendingStatMask = 0;
    // The log is emptied so that the guild is the only write it can show.
    r.writes.clear();
    r.refuse_guild = true;
    apply_pending_corrections(p, r, false);
    EXPECT_EQ(r.writes, (std::vector<std::string>{"guild 4"}));
    EXPECT_TRUE(p.guild_pending);
}

// Checks how a pair is validated and bounded before it becomes a pending target. The calls share
// one session, and the mask is cleared between the mana calls so that each shows only the bits it
// set.
TEST(ProgressionCorrections, HealthAndManaPairs) {
    ClockServices services;
    ServerSession session(services);
    LocalProgression& p = session.progression;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A maximum of 0 or a value that is not a number rejects the pair as a whole; the mask checked
    // below shows that no half slipped through.
    EXPECT_FALSE(queue_health_pair(p, 50, 0));
    EXPECT_FALSE(queue_health_pair(p, nan, 100));
    EXPECT_EQ(p.pendingStatMask, 0u);
    // The current value is cut to the maximum, 150 to 100, so the two targets never contradict
    // each other.
    EXPECT_TRUE(queue_health_pair(p, 150, 100));
    EXPECT_EQ(p.stat_targets[20], 100.0f);
    EXPECT_EQ(p.stat_targets[21], 100.0f);
    // The lower and upper bounds in one call: -5 becomes 0 and 1.0e8 becomes 100,000.
    EXPECT_TRUE(queue_health_pair(p, -5, 1.0e8f));
    EXPECT_EQ(p.stat_targets[20], 0.0f);
    EXPECT_EQ(p.stat_targets[21], 100000.0f);
    // The first call set this maximum to 100. The second call moved stat_targets[21] to 100,000
    // but only changed the current value here.
    EXPECT_EQ(p.secondary_stats[21], 100.0f) << "the second value set keeps the maximum it had";
    EXPECT_EQ(p.secondary_stats[20], 0.0f);

    p.pendingStatMask = 0;
    EXPECT_TRUE(queue_mana_pair(session, 30, 50, false));
    EXPECT_EQ(p.pendingStatMask, (1ull << 35) | (1ull << 36));
    EXPECT_EQ(session.local_cast.mana, 30.0f);
    p.pendingStatMask = 0;
    // The difference to the 30 queued before is 0.005, so a server that repeats its values with
    // small rounding differences causes no new write.
    EXPECT_FALSE(queue_mana_pair(session, 30.005f, 50, false)) << "unchanged within 0.01";
    EXPECT_EQ(p.pendingStatMask, 0u);
    EXPECT_TRUE(queue_mana_pair(session, 30, 50, true)) << "a consumable result queues both halves";
    EXPECT_EQ(p.pendingStatMask, (1ull << 35) | (1ull << 36));
    p.pendingStatMask = 0;
    EXPECT_TRUE(queue_mana_pair(session, 80, 50, false));
    EXPECT_EQ(p.stat_targets[35], 50.0f);
    // 80 is cut to the maximum of 50. The mana changed from 30 to 50 while the maximum stayed at
    // 50, so only the current half is queued.
    EXPECT_EQ(p.pendingStatMask, 1ull << 35);
    // The last argument forces a pair that has not changed, but it does not let an invalid maximum
    // through.
    EXPECT_FALSE(queue_mana_pair(session, 10, -1, true));
    EXPECT_TRUE(queue_mana_pair(session, 5, 1.0e8f, false));
    EXPECT_EQ(p.stat_targets[36], 100000.0f) << "the maximum is bounded";
}

// A requeue of the pairs names its cause in the magic stage when the mana pair queued anything
// ("mana-correction-" and the cause); a pair that is already canonical leaves the stage alone.
TEST(ProgressionCorrections, RequeuedManaPairNamesItsCause) {
    struct Case {
        const char* what;
        std::uint64_t present;  // canonical halves present (mana 35, max_mana 36)
        bool whole;             // every attribute (armor) or the pairs only (progression handlers)
        const char* stage;
        std::u16string expected;
    };
    const Case cases[] = {
        {"a missing maximum is queued", 1ull << 35, false, "progression-delta", u"mana-correction-progression-delta"},
        {"the armor's requeue names its stage", 1ull << 35, true, "armor-reconciled", u"mana-correction-armor-reconciled"},
        {"a canonical pair queues nothing", (1ull << 35) | (1ull << 36), false, "progression-snapshot", u"before"},
        {"no stage, no text", 1ull << 35, true, "", u"before"},
    };
    for (const Case& c : cases) {
        ClockServices services;
        ServerSession session(services);
        LocalProgression& p = session.progression;
        p.stats[35] = 30;
        p.stats[36] = 50;
        p.presentStatMask = c.present;
        session.local_cast.magic_stage = u"before";
        float combat_health = 100, combat_max_health = 100;
        // Both requeue functions have to treat the mana pair and its stage text alike, so the rows
        // are divided between them.
        if (c.whole) requeue_canonical_attributes(session, combat_health, combat_max_health, c.stage);
        else requeue_vital_pairs(session, combat_health, combat_max_health, c.stage);
        EXPECT_EQ(session.local_cast.magic_stage, c.expected) << c.what;
        const bool max_missing = (c.present & (1ull << 36)) == 0;
        // The maximum is pending exactly when the canonical record lacks it. In the row without a
        // stage it is queued as well; only the text is left alone.
        EXPECT_EQ((p.pendingStatMask & (1ull << 36)) != 0, max_missing) << c.what;
    }
    // A consumable result queues both halves even unchanged, and says so.
    ClockServices services;
    ServerSession session(services);
    // Makes 30 of 50 the current state, so the second call below changes nothing and can only
    // queue because it is forced.
    queue_mana_correction(session, 30, 50, "consumable-result", false);
    // Overwrites whatever the first call left there, so the text checked at the end has to come
    // from the second.
    session.local_cast.magic_stage = u"before";
    queue_mana_correction(session, 30, 50, "consumable-result", true);
    EXPECT_EQ(session.local_cast.magic_stage, u"mana-correction-consumable-result");
}

// The health pair a progression message, a requeue or a pawn rebind queues is armed as a direct
// set arms it: the deferred authoritative health (pending, pair), the combat stats pair and the
// local alive flag; the combat stats stand in for a half the canonical record lacks.
TEST(ProgressionCorrections, RequeuedHealthPairArmsTheDeferredHealth) {
    struct Case {
        const char* what;
        std::uint64_t present;  // canonical halves present (health 20, max_health 21)
        float health, max_health;  // canonical values
        bool whole;
        float want_health, want_max;
        bool alive;
    };
    // Where the record has no health, the combat health of 70 set below stands in: 70 of 150. In
    // the last row 500 is cut to 120. The alive flag follows the health after these steps, so only
    // the row with 0 is dead.
    const Case cases[] = {
        {"both halves", (1ull << 20) | (1ull << 21), 40, 80, false, 40, 80, true},
        {"the maximum only: the combat health stands in", 1ull << 21, 0, 150, false, 70, 150, true},
        {"a dead canonical health, every attribute", (1ull << 20) | (1ull << 21), 0, 90, true, 0, 90, false},
        {"clamped to the maximum", (1ull << 20) | (1ull << 21), 500, 120, false, 120, 120, true},
    };
    for (const Case& c : cases) {
        ClockServices services;
        ServerSession session(services);
        LocalProgression& p = session.progression;
        p.presentStatMask = c.present;
        p.stats[20] = c.health;
        p.stats[21] = c.max_health;
        // 70 and 100 differ from every canonical value in the table, so a result shows which
        // source it was taken from.
        float combat_health = 70, combat_max_health = 100;
        if (c.whole) requeue_canonical_attributes(session, combat_health, combat_max_health, "armor-reconciled");
        else requeue_vital_pairs(session, combat_health, combat_max_health, "progression-snapshot");
        const AuthoritativeHealth& deferred = session.authoritative_health;
        EXPECT_TRUE(deferred.pending) << c.what;
        EXPECT_EQ(deferred.health, c.want_health) << c.what;
        EXPECT_EQ(deferred.maxHealth, c.want_max) << c.what;
        EXPECT_EQ(combat_health, c.want_health) << c.what;
        EXPECT_EQ(combat_max_health, c.want_max) << c.what;
        EXPECT_EQ(session.local_life.local_life_alive, c.alive) << c.what;
        // Both halves are pending in every row, also in the one where the canonical record holds
        // only the maximum.
        EXPECT_EQ(p.pendingStatMask & ((1ull << 20) | (1ull << 21)), (1ull << 20) | (1ull << 21)) << c.what;
    }
    // No health half present: nothing is armed, the combat stats stay.
    ClockServices services;
    ServerSession session(services);
    float combat_health = 70, combat_max_health = 100;
    requeue_vital_pairs(session, combat_health, combat_max_health, "progression-delta");
    EXPECT_FALSE(session.authoritative_health.pending);
    EXPECT_EQ(combat_health, 70.0f);
    // An invalid pair changes nothing.
    EXPECT_FALSE(set_authoritative_health(session, combat_health, combat_max_health, 50, 0));
    EXPECT_FALSE(session.authoritative_health.pending);
    EXPECT_EQ(combat_max_health, 100.0f);
}

// A requeue puts every canonical attribute back as a pending target; a mana pair without its
// canonical maximum and without a known magic maximum takes 100.
TEST(ProgressionCorrections, ARequeuePendsEveryCanonicalAttribute) {
    ClockServices services;
    ServerSession session(services);
    LocalProgression& p = session.progression;
    p.stats[5] = 12;
    p.stats[35] = 30;
    // Mana is present but its maximum is not, and the new session knows no magic maximum either,
    // which leads to the default of 100.
    p.presentStatMask = (1ull << 5) | (1ull << 35);
    float combat_health = 100, combat_max_health = 100;
    requeue_canonical_attributes(session, combat_health, combat_max_health, "armor-reconciled");
    EXPECT_NE(p.pendingStatMask & (1ull << 5), 0u) << "a present attribute is pending again";
    EXPECT_EQ(p.stat_targets[5], 12.0f);
    // A missing attribute must not be queued, or its unset value would be written into the game.
    EXPECT_EQ(p.pendingStatMask & (1ull << 6), 0u) << "an absent one is not";
    EXPECT_EQ(p.stat_targets[36], 100.0f) << "the maximum without a canonical or magic value";
    EXPECT_EQ(p.stat_targets[35], 30.0f);

    ServerSession known(services);
    known.progression.stats[35] = 30;
    known.progression.presentStatMask = 1ull << 35;
    // A known magic maximum goes before the default: 80 is used instead of 100.
    known.local_cast.maxMana = 80;
    requeue_vital_pairs(known, combat_health, combat_max_health, "progression-delta");
    EXPECT_EQ(known.progression.stat_targets[36], 80.0f) << "the magic state's maximum";
}

// The one client progression message: type 14, 27 bytes, reliable on channel 1, kind 3, its
// sequence never 0; nothing without a player id.
TEST(ProgressionCorrections, TheProgressionMutationMessage) {
    VekTest::Link link;
    // The largest 32-bit value. The next number would wrap to 0, which is skipped, so the message
    // carries 1.
    link.session.progression.lastRequestId = 0xFFFFFFFFu;
    ASSERT_TRUE(send_progression_mutation(link.session, 0x1234, 1, 2.5f));
    const auto packets = link.received_packets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& m = packets[0].bytes;
    ASSERT_EQ(m.size(), 27u);
    EXPECT_EQ(packets[0].channel, 1);
    EXPECT_TRUE(packets[0].reliable);
    std::uint32_t player = 0, sequence = 0;
    std::uint16_t value = 0;
    float amount = 0;
    // Copied out with memcpy because the fields are packed without alignment: the player is at
    // byte 7, the sequence at 11, the value at 19, the two single bytes at 21 and 22, and the
    // amount at 23 to 26, which ends the 27 bytes.
    std::memcpy(&player, m.data() + 7, 4);
    std::memcpy(&sequence, m.data() + 11, 4);
    std::memcpy(&value, m.data() + 19, 2);
    std::memcpy(&amount, m.data() + 23, 4);
    EXPECT_EQ(m[6], 14);
    EXPECT_EQ(player, 7u);
    EXPECT_EQ(sequence, 1u) << "the sequence after 4,294,967,295";
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(m[21], 3) << "kind";
    EXPECT_EQ(m[22], 1);
    EXPECT_EQ(amount, 2.5f);

    // The missing player id has to be noticed before a sequence number is taken; otherwise the
    // server would see a gap.
    link.session.player_id = 0;
    EXPECT_FALSE(send_progression_mutation(link.session, 0, 0, 0.0f));
    EXPECT_TRUE(link.received().empty());
    EXPECT_EQ(link.session.progression.lastRequestId, 1u) << "no sequence used";
}

// The steps run on one WeaponAuthority, so each row's list is the result of all rows before it.
TEST(WeaponControl, SupersedeKeepsOneMeleeAndOneRangedRequest) {
    ClockServices services;
    ServerSession session(services);
    WeaponAuthority w;
    struct Step {
        const char* what;
        std::uint64_t id;
        const char* key;
        std::vector<std::uint64_t> pending;
    };
    // A request replaces an older one for the same slot and is added at the end: in step 4 the new
    // sword removes request 1 and stands behind bow 3, giving {3, 4}. An empty key concerns both
    // slots, so it removes everything, and the next request replaces it in turn.
    const Step steps[] = {
        {"a sword", 1, "1h_sword_01", {1}},
        {"a bow beside it", 2, "bow_long_01", {1, 2}},
        {"a second bow supersedes the first", 3, "bow_long_01", {1, 3}},
        {"another sword supersedes the sword", 4, "2h_sword_01", {3, 4}},
        {"a clear supersedes everything", 5, "", {5}},
        {"anything supersedes a clear", 6, "bow_long_01", {6}},
    };
    for (const Step& s : steps) {
        queue_weapon_control(session, w, s.id, s.key);
        std::vector<std::uint64_t> ids;
        for (const auto& r : w.requests) ids.push_back(r.id);
        EXPECT_EQ(ids, s.pending) << s.what;
    }
    // Without a connected peer no report goes out and the sequence stays.
    EXPECT_EQ(w.reportSequence, 0u);
    EXPECT_FALSE(send_weapon_report(session, w, 6, true, "observation"));
}

// The server learns of every superseded request it ordered: a failed report per id, in order;
// a request without id (the mod's own clear) is dropped silently.
TEST(WeaponControl, ASupersededRequestIsReportedToTheServer) {
    VekTest::Link link;
    // Here the session has a connected peer, so the reports that could not go out in the test
    // before can be read from the other end.
    WeaponAuthority w;
    queue_weapon_control(link.session, w, 1, "1h_sword_01");
    queue_weapon_control(link.session, w, 2, "bow_long_01");
    queue_weapon_control(link.session, w, 3, "2h_sword_01");  // supersedes 1
    queue_weapon_control(link.session, w, 0, "");             // supersedes 2 and 3
    queue_weapon_control(link.session, w, 4, "bow_long_01");  // supersedes the clear without id
    std::vector<std::string> reports;
    for (const auto& bytes : link.received()) {
        Net::ResourceEventMessage m;
        // Other traffic on the link is passed over, so the test does not depend on what else the
        // session sends.
        if (!Net::decode_resource_event_message(bytes.data(), bytes.size(), m) || m.event != "weaponReport:v1") continue;
        ASSERT_EQ(m.arguments.size(), 6u);
        reports.push_back(std::to_string(m.sequence) + " id=" + std::to_string(std::get<std::int64_t>(m.arguments[0])) +
                          " ok=" + (std::get<bool>(m.arguments[1]) ? "1" : "0") + " " + std::get<std::string>(m.arguments[2]));
    }
    // The last clear removes two requests at once and reports them in the order they were queued,
    // 2 before 3. Request 4 replaces the clear with id 0, which adds no fourth report.
    EXPECT_EQ(reports, (std::vector<std::string>{"1 id=1 ok=0 superseded", "2 id=2 ok=0 superseded", "3 id=3 ok=0 superseded"}));
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0].id, 4u);
}

TEST(WeaponControl, ReadbackMatch) {
    // "none" is a successful read that found both slots empty, while "unknown" is a read that
    // failed.
    const WeaponReadback sword{true, "1h_sword_01", ""}, both{true, "1h_sword_01", "bow_long_01"}, none{true, "", ""}, unknown{};
    struct Case {
        const WeaponReadback& readback;
        const char* key;
        bool matches;
    };
    // An empty key asks for no weapon at all, so it matches only when both slots are empty. It
    // does not match "unknown": a failed read must not confirm that the weapons were cleared.
    const Case cases[] = {
        {sword, "1h_sword_01", true}, {both, "1h_sword_01", true}, {both, "bow_long_01", true},
        {sword, "bow_long_01", false}, {sword, "", false},          {none, "", true},
        {unknown, "", false},          {unknown, "1h_sword_01", false},
    };
    for (const Case& c : cases) EXPECT_EQ(weapon_readback_matches(c.readback, c.key), c.matches) << c.key;
}

// A clock that moves only when a test changes now, together with a log that is kept, so time
// limits and messages can be checked exactly.
class SteppedClock : public VekTest::NeutralSessionServices {
public:
    std::uint64_t now = 5000;
    std::vector<std::string> lines;
    std::uint64_t tick_ms() override { return now; }
    double now_ms() override { return static_cast<double>(now); }
    void log(std::string_view line) override { lines.emplace_back(line); }
    // Counts the lines that contain the text, so a test can demand that a message came exactly
    // once.
    std::size_t count(std::string_view part) const {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

// Takes the fields in a different order than InventoryOperation stores them: the slot and id come
// last here because most operations leave them out. In these tests kind 0 is a reset, 1 an adjust,
// 2 a set and 3 a weapon control.
InventoryOperation op(std::uint8_t kind, std::string key, std::int32_t count, std::string slot = {}, std::uint64_t id = 0) {
    return InventoryOperation{kind, std::move(key), std::move(slot), count, id};
}

// A simulated game with its map loaded, so a pawn is there from the start.
struct InventoryWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    InventoryWorld() { world.load_map(); }
    RC::Unreal::UObject* pawn() { return world.pawn(); }
    // Asks the game's own inventory and not the counts the mod keeps, so a test can compare the
    // two. The result starts at -1, which no real count can be.
    int count(const char16_t* cls) {
        std::int32_t n = -1;
        RC::Unreal::UObject* inventory = call_ufunction_returning_object(pawn(), u"GetInventory");
        call_ufunction_object_arg_int_result(inventory, u"CountItemsOfClass", u"ItemClass",
                                             VekSim::find_class(std::u16string(u"/Script/Angelscript.") + cls), n);
        return n;
    }
};

// The read-back of the equipped weapons: catalogue keys; bare fists (a melee definition outside
// the catalogue with the fists' type tag) are no melee weapon, any other definition outside the
// catalogue makes it invalid; a bow the ranged slot does not list is found by its definition
// class. The combat stats' equipment read-back reads the slots with the same reader.
TEST(WeaponReadbackTest, FistsUnknownDefinitionsAndTheRangedClassFallback) {
    InventoryWorld game;
    ClockServices services;
    ServerSession session(services);
    RC::Unreal::UObject* inventory = call_ufunction_returning_object(game.pawn(), u"GetInventory");
    ASSERT_NE(inventory, nullptr);
    auto inv = E::fields(inventory);
    // The objects get the inventory as their outer but are not equipped by this; the loop below
    // puts them into the slots.
    const auto make = [&](const char16_t* cls) { return RC::Unreal::NewObject(inventory, VekSim::find_class(cls)); };
    RC::Unreal::UObject* sword = make(u"/Script/Angelscript.ItMw_1H_Sword_01");
    RC::Unreal::UObject* bow = make(u"/Script/Angelscript.ItRw_Bow_Long_01");
    RC::Unreal::UObject* crossbow = make(u"/Script/Angelscript.ItRw_Crossbow_01");
    RC::Unreal::UObject* fists = make(u"/Script/Vek.FistsDefinition");
    RC::Unreal::UObject* unknown = make(u"/Script/Vek.ItemDefinition");
    struct Case {
        const char* name;
        RC::Unreal::UObject *melee, *ranged;
        bool unlisted;
        bool known;
        std::string melee_key, ranged_key, reason;
    };
    // In the two unlisted rows with a ranged weapon the slot query does not name it, and only the
    // search by definition class finds it. The last row runs the same search with nothing to find,
    // which is still a valid reading of empty hands.
    const Case cases[] = {
        {"sword and bow", sword, bow, false, true, "1h_sword_01", "bow_long_01", "confirmed"},
        {"bare fists", fists, nullptr, false, true, "", "", "confirmed"},
        {"a melee definition outside the catalogue", unknown, nullptr, false, false, "", "", "melee-definition-outside-catalog"},
        {"an unlisted bow found by its class", fists, bow, true, true, "", "bow_long_01", "confirmed"},
        {"an unlisted crossbow found by its class", sword, crossbow, true, true, "1h_sword_01", "crossbow_01", "confirmed"},
        {"nothing", nullptr, nullptr, true, true, "", "", "confirmed"},
    };
    ReadbackDiagnostics d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three fields are set for every row, since the inventory is shared and would
        // otherwise keep the weapons of the row before.
        inv.set<RC::Unreal::UObject*>(u"m_EquippedMelee", c.melee);
        inv.set<RC::Unreal::UObject*>(u"m_EquippedRanged", c.ranged);
        inv.set<bool>(u"SimRangedSlotUnlisted", c.unlisted);
        const WeaponReadback r = read_weapon_readback(inventory, d);
        EXPECT_EQ(r.known, c.known);
        EXPECT_EQ(r.melee, c.melee_key);
        EXPECT_EQ(r.ranged, c.ranged_key);
        EXPECT_EQ(d.reason, c.reason);
        LocalCombatState s;
        // Runs the other user of the slot reader on the same state. It stores item ids instead of
        // keys, with 0 for no weapon.
        send_combat_stats(session, s, game.pawn(), true);  // no link: the read-back only
        EXPECT_EQ(s.readback.meleeItemId, c.melee_key.empty() ? 0u : item_id_of_key(c.melee_key));
        EXPECT_EQ(s.readback.rangedItemId, c.ranged_key.empty() ? 0u : item_id_of_key(c.ranged_key));
    }
    // The fists' and the unknown definition's type tags are kept for the log line; the ranged
    // classes were resolved once and cached by name.
    inv.set<RC::Unreal::UObject*>(u"m_EquippedMelee", fists);
    inv.set<RC::Unreal::UObject*>(u"m_EquippedRanged", nullptr);
    read_weapon_readback(inventory, d);
    // Fists give an empty melee key, so the type tag is the only trace of what was really in the
    // slot.
    EXPECT_EQ(d.meleeType, u"Item.Weapon.Fist");
    EXPECT_EQ(d.rangedClassName[0], d.rangedClassName[1]);
    EXPECT_NE(d.rangedClassName[0].find(u"WeaponArcheryDefinition"), std::u16string::npos);
    EXPECT_EQ(read_item_type_tag(unknown), u"None");
    // A query whose signature does not fit is refused with its code.
    RC::Unreal::UObject* result = nullptr;
    std::string reason;
    // The function exists but the class argument is null. The reason is built from the query's
    // name and a code, so a log line shows which query failed.
    EXPECT_FALSE(call_inventory_object_query(inventory, u"GetFirstEquippedItemOfClass", nullptr, result, reason));
    EXPECT_EQ(reason, "GetFirstEquippedItemOfClass:invalid-class-parameter");
    EXPECT_FALSE(call_inventory_object_query(inventory, u"NoSuchQuery", nullptr, result, reason));
    EXPECT_EQ(reason, "NoSuchQuery:function-unavailable");
    EXPECT_FALSE(call_inventory_object_query(nullptr, u"GetFirstEquippedMeleeWeapon", nullptr, result, reason));
    EXPECT_EQ(reason, "GetFirstEquippedMeleeWeapon:inventory-unavailable");
}

// Covers three things on one inventory: the four operations a tick with their weapon controls, a
// row of counts that build on each other, and the armor keys.
TEST(InventoryOperations, BudgetWeaponControlsAndRefusals) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    std::vector<std::u16string> barriers;
    // Stands where the armor authority would be called and only notes the stage names.
    a.inventory.armor = [&](std::u16string_view stage) { barriers.emplace_back(stage); };
    // Odd ids ask for the sword, even ids for the bow. In the first tick 3 replaces 1 and 4
    // replaces 2, leaving {3, 4}; the fifth waits for the next tick, where it replaces 3 and
    // leaves {4, 5}.
    for (std::uint64_t id = 1; id <= 5; ++id)
        queue_inventory_operation(session, a.inventory, op(3, id % 2 == 1 ? "1h_sword_01" : "bow_long_01", 0, "weapon", id));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(a.inventory.operations.size(), 1u) << "four operations a tick";
    ASSERT_EQ(a.weapons.requests.size(), 2u);
    EXPECT_EQ(a.weapons.requests[0].id, 3u);
    EXPECT_EQ(a.weapons.requests[1].id, 4u);
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(a.weapons.requests[1].id, 5u);

    struct Case {
        const char* what;
        InventoryOperation operation;
        const char16_t* stage;
        int apples;  // the live count afterwards
    };
    // The rows depend on their order: 3 apples, set to 5, still 5, minus 4 leaves 1. The refused
    // rows keep that 1, so a refusal that changed the game would show, and the last row removes
    // it.
    const Case cases[] = {
        {"an adjust adds to the game", op(1, "itfo_apple", 3), u"grant-item-ok:ItFo_Apple", 3},
        {"a set brings the game to the count", op(2, "itfo_apple", 5), u"grant-item-ok:ItFo_Apple", 5},
        {"a set of the same count", op(2, "itfo_apple", 5), u"inventory-set-already-matched", 5},
        {"a negative adjust removes", op(1, "itfo_apple", -4), u"inventory-remove-ok:ItFo_Apple", 1},
        {"an unknown kind", op(9, "itfo_apple", 7), u"inventory-operation-kind-invalid", 1},
        {"a set above the limit", op(2, "itfo_apple", 100001), u"inventory-set-count-out-of-range", 1},
        {"a negative set", op(2, "itfo_apple", -1), u"inventory-set-count-out-of-range", 1},
        {"an adjust above the limit", op(1, "itfo_apple", 100001), u"inventory-adjust-out-of-range", 1},
        {"an unknown item", op(1, "no_such_item", 2), u"inventory-adjust-unknown-item", 1},
        {"a set to 0", op(2, "itfo_apple", 0), u"inventory-remove-ok:ItFo_Apple", 0},
    };
    for (const Case& c : cases) {
        queue_inventory_operation(session, a.inventory, c.operation);
        reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
        EXPECT_EQ(a.inventory.items.stage, c.stage) << c.what;
        EXPECT_EQ(game.count(u"ItFo_Apple"), c.apples) << c.what;
        // A refused operation is finished too. It would fail the same way every time, so it is not
        // kept for another try.
        EXPECT_TRUE(a.inventory.operations.empty()) << c.what;
    }
    // A count that reaches 0 is erased rather than stored as 0.
    EXPECT_EQ(a.inventory.items.counts.count("itfo_apple"), 0u);
    // The five refusals are the unknown kind, the two sets out of range, the adjust above the
    // limit and the unknown item.
    EXPECT_EQ(services.count("authoritative inventory operation refused"), 5u);
    EXPECT_TRUE(barriers.empty());
    // An armor key raises the armor barrier for every kind; the armor slot does nothing else.
    for (std::uint8_t kind : {1, 2, 3}) queue_inventory_operation(session, a.inventory, op(kind, "mercenary", 1, "armor"));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(barriers, std::vector<std::u16string>(3, u"server-armor-inventory-operation-barrier"));
    // Still the two requests of the first part, ids 4 and 5. The one of kind 3 for the armor slot
    // added nothing.
    ASSERT_EQ(a.weapons.requests.size(), 2u);
    EXPECT_EQ(a.weapons.requests[1].key, "1h_sword_01") << "the armor slot queues no weapon control";
}

TEST(InventoryOperations, AFailedWriteIsRetriedBehindTheOthersThenReconciled) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    // The controller is live but has no inventory: every write fails.
    RC::Unreal::UObject* no_inventory = E::fields(game.pawn()).get<RC::Unreal::UObject*>(u"Controller");
    // The set that will fail is queued ahead of a weapon control, which needs no inventory and
    // shows whether the failure blocks the queue.
    queue_inventory_operation(session, a.inventory, op(2, "itfo_apple", 2));
    queue_inventory_operation(session, a.inventory, op(3, "1h_sword_01", 0, "weapon", 7));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, no_inventory, 4);
    ASSERT_EQ(a.inventory.operations.size(), 2u) << "the failed set stops the tick";
    EXPECT_EQ(a.inventory.operations.front().operation.kind, 3) << "the failed set went to the end";
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, no_inventory, 4);
    EXPECT_EQ(a.weapons.requests.size(), 1u) << "the operation behind it went first";
    ASSERT_EQ(a.inventory.operations.size(), 1u);
    // One failure in each of the two ticks. The count moves with the operation when it goes to the
    // end of the queue.
    EXPECT_EQ(a.inventory.operations.front().attempts, 2u);
    // Ends as soon as the sweep starts; the attempt limit only keeps the loop finite if it never
    // does.
    for (std::uint32_t n = 0; n < kInventoryOperationAttempts && a.inventory.sweep.phase == 0; ++n)
        reconcile_authoritative_inventory(session, a.inventory, a.weapons, no_inventory, 4);
    EXPECT_EQ(a.inventory.sweep.phase, 1) << "given up: the game is rebuilt from the counts";
    // The wanted count outlives the operation, because the sweep needs it to put the items back.
    EXPECT_EQ(a.inventory.items.counts.at("itfo_apple"), 2);
    EXPECT_EQ(services.count("authoritative inventory operation given up"), 1u);
    // A sweep that cannot reach an inventory ends at its time limit; the authority goes on.
    services.now += kInventorySweepLimitMs;
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 1));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(a.inventory.sweep.phase, 0);
    // Row 0 shows that not one class could be removed before the time ran out.
    EXPECT_EQ(services.count("authoritative inventory reconciliation timed out phase=1 row=0"), 1u);
    // Only the new adjust reached the game. The 2 apples of the given-up set are missing, since
    // the sweep ended before its restore.
    EXPECT_EQ(game.count(u"ItFo_Apple"), 1);
}

// Follows a reset through both phases: the sweep empties the game class by class, then the restore
// adds what the counts hold at that point.
TEST(InventoryOperations, AResetSweepsEveryClassAndRestoresTheCountsInKeyOrder) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 4));
    queue_inventory_operation(session, a.inventory, op(1, "1h_sword_01", 1));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    ASSERT_EQ(game.count(u"ItFo_Apple"), 4);
    // A reset, then operations in the same tick: drained into the counts, restored after the sweep.
    queue_inventory_operation(session, a.inventory, op(0, "", 0));
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 2));
    queue_inventory_operation(session, a.inventory, op(2, "itfo_potion_beer", 3));
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 1));
    queue_inventory_operation(session, a.inventory, op(3, "1h_sword_01", 0, "weapon", 9));
    // The simulated game prints a line for each item it adds; capturing them is how the order of
    // the restore is checked.
    testing::internal::CaptureStdout();
    int ticks = 0;
    bool removed_seen = false;
    // A do loop, because the phase is still 0 until the first call takes the reset from the queue.
    do {
        reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
        ++ticks;
        // Looks at the game late in the sweep but before the restore. At the end there are apples
        // again, so their removal can only be seen here.
        if (a.inventory.sweep.phase == 1 && a.inventory.sweep.sweepIndex > 700) removed_seen = game.count(u"ItFo_Apple") == 0;
    } while (a.inventory.sweep.phase != 0 && ticks < 400);
    const std::string added = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(removed_seen);
    EXPECT_EQ(ticks, 277) << "three classes a tick, the restore in the last tick's remaining budget";
    EXPECT_TRUE(a.inventory.operations.empty());
    EXPECT_EQ(a.weapons.requests.size(), 1u) << "the drained weapon operation still queued its control";
    // The 4 apples from before the reset are forgotten: 2 + 1 = 3. The beer is set to 3.
    EXPECT_EQ(game.count(u"ItFo_Apple"), 3);
    EXPECT_EQ(game.count(u"ItFo_Potion_Beer"), 3);
    // The sword was granted before the reset and not asked for again, so nothing brings it back.
    EXPECT_EQ(game.count(u"ItMw_1H_Sword_01"), 0);
    EXPECT_LT(added.find("add ItFo_Apple=3"), added.find("add ItFo_Potion_Beer=3")) << added;
    EXPECT_EQ(session.authority_result, u"inventory-reconcile-complete");
    EXPECT_EQ(services.count("authoritative inventory reconciliation completed"), 1u);
    // A reset during the sweep starts it over.
    queue_inventory_operation(session, a.inventory, op(0, "", 0));
    for (int n = 0; n < 10; ++n) reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    // Ten ticks of three classes each.
    EXPECT_EQ(a.inventory.sweep.sweepIndex, 30u);
    queue_inventory_operation(session, a.inventory, op(0, "", 0));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    // Not 33: the reset put the index back to 0, and the same tick went on to remove three
    // classes.
    EXPECT_EQ(a.inventory.sweep.sweepIndex, 3u);
    EXPECT_TRUE(a.inventory.items.counts.empty());
}

// The budget: nothing happens for a pawn that is gone; a reset costs none, so an adjust and a
// reset in one tick leave three removals of the sweep for that tick.
TEST(InventoryOperations, TheBudgetOfATick) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 2));
    queue_inventory_operation(session, a.inventory, op(0, "", 0));
    // Without a pawn the tick must leave the queue as it is. Taking an operation or counting an
    // attempt here would use up its tries while the player is merely absent.
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, nullptr, 4);
    ASSERT_EQ(a.inventory.operations.size(), 2u) << "no live pawn: nothing taken";
    EXPECT_EQ(a.inventory.operations.front().attempts, 0u);
    EXPECT_TRUE(a.inventory.items.counts.empty());
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(a.inventory.sweep.phase, 1);
    // The adjust costs one of the four, the reset nothing, and the remaining three go to the
    // sweep.
    EXPECT_EQ(a.inventory.sweep.sweepIndex, 3u);
    // During the sweep 512 queued operations a tick go into the counts.
    for (int n = 0; n < 600; ++n) queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 1));
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_EQ(a.inventory.operations.size(), 600u - 512u);
    // The 2 apples of the first adjust were cleared by the reset, so the counts hold 512 and not
    // 514. The other 88 operations wait for the next tick.
    EXPECT_EQ(a.inventory.items.counts.at("itfo_apple"), 512);
}

// An adjust goes into the authoritative counts once, however often its write to the game is tried.
TEST(InventoryOperations, AnAdjustCountsOnceHoweverOftenItIsRetried) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    // A live object without an inventory, so the write fails while the tick itself still runs.
    RC::Unreal::UObject* no_inventory = E::fields(game.pawn()).get<RC::Unreal::UObject*>(u"Controller");
    queue_inventory_operation(session, a.inventory, op(1, "itfo_apple", 2));
    // A failure ends the tick, so three ticks are three attempts.
    for (int n = 0; n < 3; ++n) reconcile_authoritative_inventory(session, a.inventory, a.weapons, no_inventory, 4);
    ASSERT_EQ(a.inventory.operations.size(), 1u);
    EXPECT_EQ(a.inventory.operations.front().attempts, 3u);
    // Adding on every attempt would give 6 here.
    EXPECT_EQ(a.inventory.items.counts.at("itfo_apple"), 2);
    // The same operation now gets through, and game and counts agree on 2.
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    EXPECT_TRUE(a.inventory.operations.empty());
    EXPECT_EQ(a.inventory.items.counts.at("itfo_apple"), 2);
    EXPECT_EQ(game.count(u"ItFo_Apple"), 2);
}

// The restore adds back three entries a tick; an entry whose addition fails is tried again.
TEST(InventoryOperations, TheRestoreAddsThreeEntriesATickAndRetriesAFailedOne) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    queue_inventory_operation(session, a.inventory, op(0, "", 0));
    // Eight different keys make eight restore entries, more than one tick can add.
    for (std::size_t row = 0; row < 8; ++row)
        queue_inventory_operation(session, a.inventory, op(1, std::string(kMeleeItems[row].key), 1));
    for (int n = 0; n < 400 && a.inventory.sweep.phase != 2; ++n)
        reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    ASSERT_EQ(a.inventory.sweep.phase, 2);
    ASSERT_EQ(a.inventory.sweep.restore.size(), 8u);
    // Not assumed to be 0: the tick that finishes the sweep may spend what is left of its budget
    // on the first entries.
    const std::uint64_t first = a.inventory.sweep.restoreIndex;
    RC::Unreal::UObject* no_inventory = E::fields(game.pawn()).get<RC::Unreal::UObject*>(u"Controller");
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, no_inventory, 4);
    // The index moves only after an addition that succeeded, so a failure neither skips an item
    // nor adds one twice.
    EXPECT_EQ(a.inventory.sweep.restoreIndex, first) << "a failed addition is tried again";
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    // At least four entries must remain. With three or fewer this tick could finish the restore,
    // and the index would no longer show the step of three.
    ASSERT_LE(first + 4, 8u);
    EXPECT_EQ(a.inventory.sweep.restoreIndex, first + 3);
}

// The whole inventory step is timed as the trace stage "inventory_apply".
TEST(InventoryOperations, TheStepIsTimedInThePickupTrace) {
    InventoryWorld game;
    SteppedClock services;
    ServerSession session(services);
    PlayerAuthority a;
    // This is the ring the mod itself records into, shared by the whole program, so the test has
    // to undo what it changes.
    PickupTraceRing& ring = pickup_trace_ring();
    ring.enabled = 1;
    // An open window keeps spans of any length. The step takes far less than the usual minimum
    // here and would otherwise leave no record.
    ring.record_everything_until_us = ~std::uint64_t{0};
    ring.count = 0;  // no writer runs in this program
    const std::uint64_t before = ring.count;
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, game.pawn(), 4);
    // Read before the trace is switched off and the window closed, which other tests in this
    // program count on.
    const std::uint64_t after = ring.count;
    ring.enabled = 0;
    ring.record_everything_until_us = 0;
    // Ends the test if there is no new record, since the next line reads the entry at the old
    // count.
    ASSERT_EQ(after, before + 1);
    EXPECT_EQ(kPickupTraceStageNames[ring.records[before].stage], "inventory_apply");
}

TEST(InventoryOperations, AFullQueueDropsItsOldest) {
    SteppedClock services;
    ServerSession session(services);
    InventoryState inventory;
    // Adds one operation more than the limit, numbered from 1 by their counts. Nothing reconciles,
    // so the queue only grows; the one with count 1 is pushed out and 2 becomes the front.
    for (std::size_t n = 0; n <= kInventoryOperationLimit; ++n)
        queue_inventory_operation(session, inventory, op(1, "itfo_apple", static_cast<std::int32_t>(n + 1)));
    EXPECT_EQ(inventory.operations.size(), kInventoryOperationLimit);
    EXPECT_EQ(inventory.operations.front().operation.count, 2);
    EXPECT_EQ(services.count("authoritative inventory queue overflow: oldest operation dropped"), 1u);
}

// The same session is used for a barrier before and after the server's armor is known. The first
// may only cancel what the observer had under way; the second also starts the restore.
TEST(ArmorBarriers, TheObserverIsRebasedAndARestoreBeginsOnceTheServersArmorIsKnown) {
    SteppedClock services;
    ServerSession session(services);
    ArmorAuthority& armor = session.armor;
    armor.pending = armor.flight = armor.armed = true;
    armor.observed_armor = 7;
    raise_armor_barrier(session, "pawn-rebind-barrier", 0);
    // A change seen before the barrier must not be sent after it, so all three marks are cleared
    // even without a known server armor.
    EXPECT_FALSE(armor.pending || armor.flight || armor.armed);
    EXPECT_FALSE(armor.correction) << "no restore before the server's armor is known";
    EXPECT_TRUE(services.lines.empty());

    armor.canonical_known = true;
    armor.canonical = 3;
    armor.revision = 5;
    // Left over from an earlier restore. The barrier begins a new one, which must start with its
    // full number of tries.
    armor.attempt = 30;
    armor.pending = true;
    armor.observed_slot = 3;  // the last slot read
    session.authority_result = u"inventory-reconcile-sweep";
    raise_armor_barrier(session, "server-inventory-reset-barrier", 1);
    EXPECT_TRUE(armor.correction);
    EXPECT_EQ(armor.attempt, 0u);
    // Rebased to the server's armor, so the observer does not take the difference for a change
    // made by the player.
    EXPECT_EQ(armor.observed_armor, 3);
    ASSERT_EQ(services.lines.size(), 1u);
    // The last argument of the barrier appears as inventoryPhase, and the stage is copied from
    // authority_result as it was before the call.
    EXPECT_EQ(services.lines[0],
              "armor-authority server-inventory-reset-barrier revision=5 canonical=3 observed=3 armed=0 pending=0 intent=0 "
              "flight=0 sequence=0 correction=1 attempt=0 inventoryPhase=1 stage=inventory-reconcile-sweep");
}

// While the armor is not settled only the health and mana pairs are corrected, and only when one
// is pending, from the game thread on the local player's own pawn, with the server's armor known
// and no inventory sweep running; otherwise they wait.
TEST(PlayerAuthorityTick, PairsOnlyCorrectionsOnTheGameThreadAndTheLocalPlayersPawn) {
    InventoryWorld game;
    RC::Unreal::UObject* pawn = game.pawn();
    constexpr int kOther = 22;  // an attribute outside the health and mana pairs
    // Each row after the plain "game thread, local pawn" one breaks a single condition of it, so a
    // failure names the condition. The first two rows instead vary the state of the armor.
    const struct {
        const char* what;
        bool game_thread, local_pawn, canonical, sweep, pair_pending, written;
        bool settled = false;  // nothing in flight: every pending correction is written
        bool no_visuals = false;  // the armor effects cannot be normalized
    } cases[] = {
        {"the armor effects not normalized", true, true, true, false, true, false, false, true},
        {"the armor settled", true, true, true, false, true, true, true},
        {"game thread, local pawn", true, true, true, false, true, true},
        {"another thread", false, true, true, false, true, false},
        {"not the local player's pawn", true, false, true, false, true, false},
        {"the server's armor not known", true, true, false, false, true, false},
        {"the inventory sweep running", true, true, true, true, true, false},
        {"no pair pending", true, true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Session and authority are new for each row, while the simulated game and its pawn are
        // shared.
        ClockServices services;
        ServerSession session(services);
        PlayerAuthority a;
        LocalCombatState combat;
        AuthorityTickInput input;
        input.pawn = pawn;
        input.tick = 1;
        input.hands.gameThread = c.game_thread;
        input.hands.localPlayerPawn = c.local_pawn;
        // This tick binds the pawn. The state below is set afterwards, so the second tick acts on
        // it without going through a rebind first.
        tick_player_state_authority(session, a, combat, input);  // binds the pawn
        ASSERT_EQ(a.binding.pawn, pawn);
        // The armor is not being restored but not settled: an intent in flight, its effects dirty.
        session.armor.canonical_known = c.canonical;
        session.armor.correction = false;
        session.armor.restore_in_progress = false;
        session.armor.flight = !c.settled;
        // Stamped with the current time of a clock that stands still, so the intent in flight has
        // no age when the tick looks at it.
        session.armor.flight_stamp_ms = services.tick_ms();
        session.armor.normalize_effects = !c.settled;
        if (c.sweep) a.inventory.sweep.phase = 1;
        session.progression.stat_targets[20] = 37.0f;
        session.progression.stat_targets[kOther] = 2.0f;
        // One attribute from the pairs and one from outside, so a single tick shows both whether
        // the pairs were written and whether anything else was.
        session.progression.pendingStatMask = (c.pair_pending ? 1ull << 20 : 0) | (1ull << kOther);
        input.tick = 9;
        // Remembered and put back right after the tick, because the pawn is shared and the next
        // rows need its effects component.
        RC::Unreal::UObject* visuals = E::fields(pawn).get<RC::Unreal::UObject*>(u"m_CharacterVisualsComponent");
        if (c.no_visuals) E::fields(pawn).set<RC::Unreal::UObject*>(u"m_CharacterVisualsComponent", nullptr);
        ASSERT_TRUE(tick_player_state_authority(session, a, combat, input));
        E::fields(pawn).set<RC::Unreal::UObject*>(u"m_CharacterVisualsComponent", visuals);
        if (c.pair_pending)
            EXPECT_EQ((session.progression.pendingStatMask & (1ull << 20)) == 0, c.written)
            << "normalize " << session.armor.normalize_effects << " pending " << session.armor.pending << " flight "
            << session.armor.flight << " restore " << session.armor.restore_in_progress << " result "
            << std::string(session.authority_result.begin(), session.authority_result.end());
        // The outside attribute goes through only in the settled row; in the others its bit has to
        // survive, also where the pair was written.
        EXPECT_EQ(session.progression.pendingStatMask & (1ull << kOther), c.settled ? 0u : 1ull << kOther)
            << "only the pairs are written while the armor is not settled";
    }
}

}  // namespace
