// The local archery tracker on the simulated pawn: the game's archery states and hand flags go
// in tick by tick, the ranged release (type 40) and aim (type 42) messages come off a loopback
// ENet link and the decisions are read from "ranged-sync.log".
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mod/local/archery.hpp"
#include "mod/local/combat_messages.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

template <typename T>
T archery_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v{};
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

struct Release {
    std::uint8_t phase;
    std::uint32_t action, shot;
    float charge;
};

struct Archer {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    VekTest::Link link;
    LocalArcheryState s;
    LocalCombatState combat;
    std::vector<Release> releases;
    std::size_t aims = 0;

    Archer() { world.load_map(); }
    UObject* anim() { return E::fields(E::fields(world.pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance"); }
    UObject* component() { return E::fields(anim()).get<UObject*>(u"m_ArcheryComponent"); }
    // One tick `ms` after the last one with the game's archery state `state`.
    bool tick(std::uint64_t ms, int32 state, std::uint8_t weapon = 7, bool in_hand = true, bool shelve = false) {
        link.services.tick += ms;
        E::fields(component()).set<int32>(u"m_CurrentArcheryState", state);
        ArcheryTick t;
        t.pawn = world.pawn();
        t.character = anim();
        t.weaponKind = weapon;
        t.rangedItemInHand = in_hand;
        t.shelveSignal = shelve;
        return track_local_archery(link.session, s, combat, t);
    }
    void collect() {
        for (const auto& m : link.received(200)) {
            if (m[6] == 40) releases.push_back({m[32], archery_at<std::uint32_t>(m, 11), archery_at<std::uint32_t>(m, 15), archery_at<float>(m, 73)});
            if (m[6] == 42) ++aims;
        }
    }
    std::size_t lines(const std::string& start) {
        std::size_t n = 0;
        for (const auto& l : link.services.event_lines) n += l.rfind("ranged-sync.log: " + start, 0) == 0;
        return n;
    }
    std::string line(const std::string& start) {
        for (const auto& l : link.services.event_lines)
            if (l.rfind("ranged-sync.log: " + start, 0) == 0) return l;
        return {};
    }
    // Notched (loaded), draw start, draw hold: the shot is prepared.
    void draw(std::uint8_t weapon = 7) {
        tick(60, weapon == 7 ? 6 : 13, weapon);
        tick(60, weapon == 7 ? 15 : 17, weapon);
        tick(60, weapon == 7 ? 16 : 17, weapon);
    }
};

// A bow shot from the aim to the recovery, then a melee weapon: every phase change goes out once
// with its action id, the release with its shot id and the bow's floor charge, and the melee
// weapon sends one Unequipped with the old action id and nothing after it.
TEST(LocalArchery, ABowShotItsPhasesAndOneUnequippedForTheMeleeWeapon) {
    Archer a;
    EXPECT_FALSE(a.tick(0, 5));
    a.tick(60, 15);
    a.tick(60, 16);
    a.s.muzzleSampleValid = true;  // the arrow's last place near the pawn
    a.s.muzzleSampleMs = a.link.services.tick;
    a.tick(60, 9);
    EXPECT_FALSE(a.s.muzzleSampleValid) << "the release used up its muzzle sample";
    a.tick(60, 14);
    EXPECT_TRUE(a.tick(60, 2, 1, false)) << "a melee weapon puts the tracker to idle";
    EXPECT_TRUE(a.tick(60, 2, 1, false));
    a.collect();
    const std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>> expected = {
        {kRangedAimStart, 1, 0}, {kRangedDrawStart, 2, 0}, {kRangedDrawHold, 2, 0},
        {kRangedRelease, 2, 1},  {kRangedRecovery, 2, 0},  {kRangedUnequipped, 2, 0}};
    ASSERT_EQ(a.releases.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.releases[i].phase, std::get<0>(expected[i]));
        EXPECT_EQ(a.releases[i].action, std::get<1>(expected[i]));
        EXPECT_EQ(a.releases[i].shot, std::get<2>(expected[i]));
    }
    EXPECT_FLOAT_EQ(a.releases[3].charge, 0.08f) << "string alpha 0: the bow's floor";
    EXPECT_EQ(a.lines("stage=local-release-send actionId=2 shotId=1 phase=Release weapon=7 raw=9 "), 1u) << a.line("stage=local-release-send");
    EXPECT_NE(a.line("stage=local-release-send").find(" sent=1 muzzleSample=1"), std::string::npos);
    EXPECT_EQ(a.s.weapon, 0);
    EXPECT_EQ(a.s.archeryState, 255);
    EXPECT_EQ(a.s.token.weaponKind, 0);
}

// Going idle forgets the capture's fast release probe and the last release time: back on the bow
// at once, an old probe does not fire a shot and a new release is not taken for a duplicate.
TEST(LocalArchery, AnIdleTrackerForgetsItsProbeAndItsLastRelease) {
    {
        Archer a;
        a.draw();
        a.s.releaseProbePending = true;
        a.s.releaseProbeRawState = 9;
        a.s.releaseProbeProofFlags = 2;
        a.s.releaseProbeWeapon = 7;
        a.s.releaseProbeObservedMs = a.link.services.tick;
        a.tick(20, 2, 1, false);
        a.tick(20, 16);
        EXPECT_EQ(a.s.shotId, 0u) << "the probe went with the idle tracker";
    }
    {
        Archer a;
        a.draw();
        a.tick(60, 9);
        ASSERT_EQ(a.s.shotId, 1u);
        a.tick(50, 2, 1, false);
        a.tick(50, 9);
        EXPECT_EQ(a.s.shotId, 2u) << "the first release after the idle tracker, 100 ms after the last";
        EXPECT_EQ(a.s.releaseDuplicatesSuppressed, 0u);
    }
}

// A crossbow release keeps the charge it has (no floor); action and shot ids skip 0 on a wrap.
TEST(LocalArchery, ACrossbowReleaseIsNotRaisedAndIdsSkipZero) {
    Archer a;
    a.s.actionId = std::numeric_limits<std::uint32_t>::max();
    a.s.shotId = std::numeric_limits<std::uint32_t>::max();
    a.draw(8);
    a.tick(60, 21, 8);
    a.collect();
    ASSERT_FALSE(a.releases.empty());
    EXPECT_EQ(a.releases.front().action, 1u) << "the wrap skips 0";
    const Release& shot = a.releases.back();
    EXPECT_EQ(shot.phase, kRangedRelease);
    EXPECT_EQ(shot.shot, 1u);
    EXPECT_EQ(shot.charge, 0.0f);
}

// A second release within 160 ms of the last accepted one is dropped and logged; at 161 ms it is
// a new shot.
TEST(LocalArchery, AReleaseWithin160MsOfTheLastIsADuplicate) {
    for (const auto& [gap, accepted] : {std::pair{160u, false}, std::pair{161u, true}}) {
        SCOPED_TRACE(gap);
        Archer a;
        a.draw();
        a.tick(60, 9);
        a.tick(gap - 1, 15);  // prepared again
        a.tick(1, 9);
        EXPECT_EQ(a.s.shotId, accepted ? 2u : 1u);
        EXPECT_EQ(a.s.releaseDuplicatesSuppressed, accepted ? 0u : 1u);
        EXPECT_EQ(a.lines("stage=local-release-send "), accepted ? 2u : 1u);
        EXPECT_EQ(a.lines("stage=local-release-duplicate-suppressed weapon=7 raw=9 generation=2 proofFlags=0"), accepted ? 0u : 1u);
        a.collect();
        std::size_t release_messages = 0;
        for (const Release& r : a.releases) release_messages += r.phase == kRangedRelease;
        EXPECT_EQ(release_messages, accepted ? 2u : 1u) << "a dropped release sends no Release";
    }
}

// The capture's fast release probe turns a held draw into the release when it is at most 180 ms
// old; an older one is cleared without a shot.
TEST(LocalArchery, TheFastReleaseProbeAppliesUpTo180Ms) {
    for (const auto& [age, applies] : {std::pair{180u, true}, std::pair{181u, false}}) {
        SCOPED_TRACE(age);
        Archer a;
        a.draw();
        a.s.releaseProbePending = true;
        a.s.releaseProbeRawState = 255;
        a.s.releaseProbeProofFlags = 2;
        a.s.releaseProbeWeapon = 7;
        a.s.releaseProbeObservedMs = a.link.services.tick + 60 - age;
        a.tick(60, 16);
        EXPECT_EQ(a.s.shotId, applies ? 1u : 0u);
        EXPECT_EQ(a.s.phase, applies ? kRangedRelease : kRangedDrawHold);
        EXPECT_FALSE(a.s.releaseProbePending) << "used or too old: cleared either way";
        EXPECT_EQ(a.s.releaseProbeWeapon, 0);
        EXPECT_EQ(a.lines("stage=local-release-send actionId=2 shotId=1 phase=Release weapon=7 raw=9 generation=1 proofFlags=10 probeAgeMs=" +
                          std::to_string(age) + " "),
                  applies ? 1u : 0u);
    }
}

// A release whose release state the game skipped is concluded from the recovery after a held
// draw and goes out as a Release with its shot id.
TEST(LocalArchery, AReleaseConcludedFromTheRecoveryIsSentAsARelease) {
    Archer a;
    a.draw();
    a.tick(60, 14);
    a.collect();
    ASSERT_FALSE(a.releases.empty());
    EXPECT_EQ(a.releases.back().phase, kRangedRelease);
    EXPECT_EQ(a.releases.back().shot, 1u);
    EXPECT_EQ(a.s.inferredReleases, 1u);
    EXPECT_EQ(a.lines("stage=local-release-send actionId=2 shotId=1 phase=Release weapon=7 raw=14 generation=1 proofFlags=4 "), 1u)
        << a.line("stage=local-release-send");
}

// A new archery component (the game swapped the bow) resets the shot token but carries the release
// just sent: the same release state on it is no second shot; the next draw is. A change of weapon
// kind drops the draw latch, so a crossbow's bare loaded state without the item in hand does not
// own the hands.
TEST(LocalArchery, ANewComponentOrWeaponStartsOver) {
    {
        Archer a;
        a.draw();
        a.tick(60, 9);
        ASSERT_EQ(a.s.shotId, 1u);
        a.tick(200, 9);
        EXPECT_EQ(a.s.shotId, 1u) << "the same shot seen again";
        E::fields(a.anim()).set<UObject*>(u"m_ArcheryComponent",
                                          VekSim::create_component(a.world.pawn(), VekSim::find_class(u"/Script/Vek.BowComponent"), u"BowComponent2"));
        a.tick(200, 9);
        EXPECT_EQ(a.s.shotId, 1u) << "the carried release on the new component";
        a.draw();
        a.tick(60, 9);
        EXPECT_EQ(a.s.shotId, 2u) << "the new component's next shot";
    }
    {
        Archer a;
        a.draw();
        ASSERT_TRUE(a.s.preciseHandLatched);
        a.tick(60, 6, 8, false);
        EXPECT_FALSE(a.s.preciseHandLatched);
        EXPECT_FALSE(a.s.phaseOwnsHand);
        EXPECT_EQ(a.s.phase, kRangedEquipped);
    }
}

// An archery state of 24 or more is unreadable: the latched draw is bridged with the last state
// while that is at most 400 ms old; at 401 ms the latch goes and the hands are no longer the aim's.
TEST(LocalArchery, AnUnreadableStateIsBridgedFor400Ms) {
    for (const auto& [age, bridged] : {std::pair{400u, true}, std::pair{401u, false}}) {
        SCOPED_TRACE(age);
        Archer a;
        a.draw();
        a.tick(age, 24, 7, false);
        EXPECT_FALSE(a.s.preciseStateAvailable);
        EXPECT_EQ(a.s.componentGapBridged, bridged);
        EXPECT_EQ(a.s.preciseHandLatched, bridged);
        EXPECT_EQ(a.s.phaseOwnsHand, bridged);
        EXPECT_EQ(a.s.phase, bridged ? kRangedDrawHold : kRangedEquipped);
    }
}

// A shelve signal stands the aim down only once the re-entry guard has run out: 3833 ms after a
// bow aim began, 2450 ms after a crossbow's; inside it the signal is counted and ignored.
TEST(LocalArchery, AShelveSignalInsideTheReentryGuardIsIgnored) {
    struct Case {
        std::uint8_t weapon;
        std::uint64_t at;
        bool stands_down;
    } cases[] = {{7, 3832, false}, {7, 3833, true}, {8, 2449, false}, {8, 2450, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.weapon) + " at " + std::to_string(c.at));
        Archer a;
        const int32 aim = c.weapon == 7 ? 5 : 13;
        a.tick(0, aim, c.weapon);
        a.tick(c.at, aim, c.weapon, true, true);
        EXPECT_EQ(a.s.domainBlocked, c.stands_down);
        EXPECT_EQ(a.s.phaseOwnsHand, !c.stands_down);
        EXPECT_EQ(a.s.shelveConflictsSuppressed, c.stands_down ? 0u : 1u);
        EXPECT_EQ(a.s.phase, c.stands_down ? kRangedEquipped : (c.weapon == 7 ? kRangedAimStart : kRangedReloadStart));
    }
}

// While the draw is held the aim goes out at most every 50 ms and the release message is refreshed
// every 900 ms.
TEST(LocalArchery, AHeldDrawStreamsTheAimEvery50MsAndRefreshesEvery900Ms) {
    Archer a;
    a.draw();  // notched, draw start, draw hold: 60 ms apart, one aim each
    a.collect();
    ASSERT_EQ(a.aims, 3u);
    ASSERT_EQ(a.releases.size(), 3u);
    struct Step {
        std::uint64_t advance;
        std::size_t aims, releases;
    } steps[] = {{49, 3, 3}, {1, 4, 3}, {849, 5, 3}, {1, 5, 4}};
    for (const Step& st : steps) {
        a.tick(st.advance, 16);
        a.collect();
        EXPECT_EQ(a.aims, st.aims) << st.advance;
        EXPECT_EQ(a.releases.size(), st.releases) << st.advance;
    }
    EXPECT_EQ(a.releases.back().phase, kRangedDrawHold);
    EXPECT_GT(a.releases.back().charge, 0.99f) << "the draw held past 900 ms is fully charged";
}

}  // namespace
