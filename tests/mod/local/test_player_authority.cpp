// The server's authority over the local player: the order and budget of the progression
// corrections, the health and mana pairs, the supersede rule of the weapon controls and the
// read-back match.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mod/local/authority/authority_tick.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "mod/session/server_session.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;

namespace {

class ClockServices : public VekTest::NeutralSessionServices {
public:
    std::uint64_t tick_ms() override { return 5000; }
    double now_ms() override { return 5000; }
};

// Records the writes; kinds listed in `refuse` fail.
class Recorder final : public ProgressionWriter {
public:
    std::vector<std::string> writes;
    std::vector<int> refuse;
    bool write_stat(int kind, float) override {
        writes.push_back("stat " + std::to_string(kind));
        return std::find(refuse.begin(), refuse.end(), kind) == refuse.end();
    }
    bool write_skill(int index, bool learned) override {
        writes.push_back("skill " + std::to_string(index) + (learned ? "+" : "-"));
        return true;
    }
    bool write_guild(std::uint8_t guild) override {
        writes.push_back("guild " + std::to_string(guild));
        return true;
    }
};

void pend(LocalProgression& p, std::initializer_list<int> kinds) {
    for (int kind : kinds) {
        p.pendingStatMask |= 1ull << kind;
        p.stat_targets[kind] = static_cast<float>(kind);
    }
}

TEST(ProgressionCorrections, MaximaFirstVitalsAfterTheirMaximaAtMost16Writes) {
    struct Case {
        const char* what;
        std::initializer_list<int> pending;
        bool pairs_only;
        std::vector<int> refuse;
        std::vector<std::string> expected;
        std::uint64_t left;  // pending mask after the pass
    };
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
    for (int i : {3, 70}) p.pending_skill_mask[i / 64] |= 1ull << (i % 64);
    p.skill_targets[0] = 1ull << 3;
    p.guild_pending = true;
    p.guild_target = 3;
    Recorder w;
    EXPECT_EQ(apply_pending_corrections(p, w, false), 16);
    EXPECT_EQ(w.writes[0], "stat 21");
    EXPECT_EQ(w.writes[7], "stat 57");
    EXPECT_EQ(w.writes[8], "stat 0");
    int passes = 1;
    while ((p.pendingStatMask != 0 || p.pending_skill_mask[0] != 0 || p.pending_skill_mask[1] != 0 || p.guild_pending) && passes < 10) {
        apply_pending_corrections(p, w, false);
        ++passes;
    }
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(w.writes.size(), 59u + 2u + 1u);
    EXPECT_EQ(w.writes[59], "skill 3+");
    EXPECT_EQ(w.writes[60], "skill 70-");
    EXPECT_EQ(w.writes.back(), "guild 3");
}

TEST(ProgressionCorrections, HealthAndManaPairs) {
    ClockServices services;
    ServerSession session(services);
    LocalProgression& p = session.progression;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(queue_health_pair(p, 50, 0));
    EXPECT_FALSE(queue_health_pair(p, nan, 100));
    EXPECT_EQ(p.pendingStatMask, 0u);
    EXPECT_TRUE(queue_health_pair(p, 150, 100));
    EXPECT_EQ(p.stat_targets[20], 100.0f);
    EXPECT_EQ(p.stat_targets[21], 100.0f);
    EXPECT_TRUE(queue_health_pair(p, -5, 1.0e8f));
    EXPECT_EQ(p.stat_targets[20], 0.0f);
    EXPECT_EQ(p.stat_targets[21], 100000.0f);

    p.pendingStatMask = 0;
    EXPECT_TRUE(queue_mana_pair(session, 30, 50, false));
    EXPECT_EQ(p.pendingStatMask, (1ull << 35) | (1ull << 36));
    EXPECT_EQ(session.local_cast.mana, 30.0f);
    p.pendingStatMask = 0;
    EXPECT_FALSE(queue_mana_pair(session, 30.005f, 50, false)) << "unchanged within 0.01";
    EXPECT_EQ(p.pendingStatMask, 0u);
    EXPECT_TRUE(queue_mana_pair(session, 30, 50, true)) << "a consumable result queues both halves";
    EXPECT_EQ(p.pendingStatMask, (1ull << 35) | (1ull << 36));
    p.pendingStatMask = 0;
    EXPECT_TRUE(queue_mana_pair(session, 80, 50, false));
    EXPECT_EQ(p.stat_targets[35], 50.0f);
    EXPECT_EQ(p.pendingStatMask, 1ull << 35);
    EXPECT_FALSE(queue_mana_pair(session, 10, -1, true));
}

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

TEST(WeaponControl, ReadbackMatch) {
    const WeaponReadback sword{true, "1h_sword_01", ""}, both{true, "1h_sword_01", "bow_long_01"}, none{true, "", ""}, unknown{};
    struct Case {
        const WeaponReadback& readback;
        const char* key;
        bool matches;
    };
    const Case cases[] = {
        {sword, "1h_sword_01", true}, {both, "1h_sword_01", true}, {both, "bow_long_01", true},
        {sword, "bow_long_01", false}, {sword, "", false},          {none, "", true},
        {unknown, "", false},          {unknown, "1h_sword_01", false},
    };
    for (const Case& c : cases) EXPECT_EQ(weapon_readback_matches(c.readback, c.key), c.matches) << c.key;
}

TEST(InventoryOperations, WeaponOperationsBecomeControlsWithinTheBudget) {
    ClockServices services;
    ServerSession session(services);
    PlayerAuthority a;
    a.operations.push_back({0, "", "", 0, 0});  // a reset costs no budget
    for (std::uint64_t id = 1; id <= 5; ++id) a.operations.push_back({3, id % 2 == 1 ? "1h_sword_01" : "bow_long_01", "weapon", 0, id});
    a.operations.push_back({9, "1h_sword_01", "weapon", 0, 9});  // an unknown kind
    reconcile_authoritative_inventory(session, a, 4);
    EXPECT_EQ(a.operations.size(), 2u);
    ASSERT_EQ(a.weapons.requests.size(), 2u);
    EXPECT_EQ(a.weapons.requests[0].id, 3u);
    EXPECT_EQ(a.weapons.requests[1].id, 4u);
    reconcile_authoritative_inventory(session, a, 4);
    EXPECT_TRUE(a.operations.empty());
    ASSERT_EQ(a.weapons.requests.size(), 2u);
    EXPECT_EQ(a.weapons.requests[1].id, 5u) << "the unknown kind queued nothing";
}

}  // namespace
