// The bow and spell side of the local capture: release edges of the shot token, aim assist, the
// charge model, the ranged hand edges of another player, the weapon loadout's refresh and the
// local projectiles' collision ring, with the messages taken off a loopback ENet link.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <limits>
#include <optional>
#include <vector>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/local_projectiles.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/local/magic.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/local/ranged_hand_edges.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;

namespace {

using VekTest::Link;

// Copies a field out of a message at a byte offset. The messages are packed, so many fields start
// at odd offsets where a cast pointer would be misaligned. The offset is not checked against the
// size, so a caller has to know that the message is long enough.
template <typename T>
T ranged_magic_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v{};
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// ---- release edges ---------------------------------------------------------------------------------------

TEST(ShotToken, ReleaseEdgesFromArcheryStates) {
    // The states are fed in order, one per tick, and results holds the return value expected for
    // the tick at the same index: 0 for nothing, 1 for a release state that was seen, 2 for a
    // release concluded from a recovery state. Both lists therefore need the same length.
    struct Case {
        const char* what;
        std::uint8_t weapon;
        std::vector<std::uint8_t> states;
        std::vector<std::uint8_t> results;
        bool owns = true;
    };
    // The same raw state can mean different things for the two weapon kinds. For kind 7 the states
    // 9 and 10 report a release and 14 is the recovery; for kind 8 it is 21, then 22 or 23. In the
    // crossbow row 13, 22, 21, 20, 21 the recovery 22 after the hold 13 gives 2, the following 21
    // is silent because no hold came between, and the 21 after the hold 20 gives 1.
    const Case cases[] = {
        {"aim, notch, draw, release seen, recovery", 7, {5, 7, 6, 15, 16, 9, 9, 14, 2}, {0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"the release state skipped: concluded from the recovery after a hold", 7, {5, 15, 16, 14, 14}, {0, 0, 0, 2, 0}},
        {"a recovery after aim-start only is no shot", 7, {3, 14}, {0, 0}},
        {"two shots, each prepared by a hold", 7, {15, 9, 14, 7, 15, 10, 14}, {0, 1, 0, 0, 0, 1, 0}},
        {"release states 9 then 10 are one shot; the next hold arms again", 7, {7, 9, 10, 7, 9}, {0, 1, 0, 0, 1}},
        {"a bow quick release re-arms at once", 7, {8, 14, 9, 8, 9}, {0, 2, 1, 0, 1}},
        {"a crossbow quick release waits for the next hold", 8, {13, 22, 21, 20, 21}, {0, 2, 0, 0, 1}},
        {"the first shot after a reset needs no hold", 7, {9, 9}, {1, 0}},
        {"crossbow: release 21, follow 22", 8, {13, 17, 21, 22, 20, 23}, {0, 0, 1, 0, 0, 2}},
        {"a bow state of the crossbow is no release", 8, {15, 9}, {0, 0}},
        {"cancel state 12 is not judged", 7, {15, 12, 14}, {0, 0, 0}},
        {"without the hands nothing is judged", 7, {15, 9, 14}, {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        ShotToken token;
        // Put on the case's own weapon before the first tick, so that this tick is not judged as a
        // change of weapon. The last argument asks for a carried release to be kept, and a fresh
        // token has none.
        reset_release_tracker(token, c.weapon, false);
        std::vector<std::uint8_t> results;
        for (std::uint8_t state : c.states) {
            RangedTickInput in;
            in.weaponKind = c.weapon;
            in.state = state;
            in.componentLive = true;
            in.aimOwnsHands = c.owns;
            // Results are collected and compared as a whole, so a failure shows the full sequence
            // and not just the tick that went wrong.
            results.push_back(update_ranged_action_state(token, in));
        }
        EXPECT_EQ(results, c.results) << c.what;
    }
}

// The return value says whether a carried release survived the reset. It needs both the request in
// the last argument and an unchanged weapon kind: the first call goes from kind 7 to 8 and drops
// it, the second finds the token already on 8 and keeps it, the third is not asked to keep it.
TEST(ShotToken, ResetKeepsTheCounterAndAPendingReleaseOfTheSameWeapon) {
    ShotToken token;
    token.shotGeneration = 41;
    token.carriedReleasePending = true;
    token.weaponKind = 7;
    token.shotTokenArmed = true;
    EXPECT_FALSE(reset_release_tracker(token, 8, true));  // another weapon drops it
    EXPECT_EQ(token.shotGeneration, 41u);
    EXPECT_FALSE(token.shotTokenArmed);
    // A reset leaves 255 as the last raw state, which equals none of the states these tests feed
    // in, so the next state is seen as new.
    EXPECT_EQ(token.shotTokenRawState, 255);
    // The two flags belong together after a reset: the tracker still waits for a hold, yet is
    // eligible to accept a first release without one. The row with states 9, 9 and results 1, 0
    // above depends on this pair.
    EXPECT_TRUE(token.shotTokenRequiresPreparation && token.eligible);
    token.carriedReleasePending = true;
    EXPECT_TRUE(reset_release_tracker(token, 8, true));
    EXPECT_TRUE(token.carriedReleasePending);
    EXPECT_FALSE(reset_release_tracker(token, 8, false));
}

// The tracker's counter, arming and carried release, tick by tick.
TEST(ShotToken, CounterArmingAndCarriedReleases) {
    // Describes one tick: the input, the value returned and the shot counter after it. The three
    // flags default to an ordinary tick with the component live, the aim owning the hands and no
    // reset asked for, so a row spells them out just where it departs from that.
    struct Step {
        std::uint8_t weapon, state;
        std::uint8_t result;
        std::uint64_t counter;  // after the tick
        std::uint64_t arrow = 0;
        bool owns = true, live = true, reset = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Two arbitrary arrow values. What matters is that they differ from each other and from 0,
    // which stands for no arrow.
    constexpr std::uint64_t A = 0xA0, B = 0xB0;
    // The counter moves when a shot is armed, not when it is released. In the quick release row
    // the hold 8 arms shot 1, the recovery 14 reports it and arms shot 2 in the same tick, and the
    // release 10 then reports shot 2 without a further count. With the component gone, arrow B is
    // not sampled: the last arrow stays A, so B still counts as new on the next live tick.
    const Case cases[] = {
        {"bow hold then release: one edge, the second release state none, the next hold arms",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {7, 10, 0, 1}, {7, 7, 0, 2}, {7, 9, 1, 2}}},
        {"bow hold then recovery: a quick release, armed again at once",
         {{7, 8, 0, 1}, {7, 14, 2, 2}, {7, 10, 1, 2}}},
        {"a bow recovery after a release arms the next shot",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {7, 14, 0, 2}, {7, 19, 0, 2}, {7, 9, 1, 2}}},
        {"bow to crossbow: reset, the counter kept",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {8, 21, 1, 2}}},
        {"a release whose holds were never seen, ready and fresh",
         {{7, 9, 1, 1}, {7, 9, 0, 1}}},
        {"not fresh after state 12: no release without a hold",
         {{7, 12, 0, 0}, {7, 9, 0, 0}, {7, 7, 0, 1}, {7, 9, 1, 1}}},
        {"a release carried over an inactive tick is not reported again",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {7, 9, 0, 1, 0, false}, {7, 9, 0, 1}}},
        {"a state below 3 re-arms the tracker: the next release counts",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {7, 2, 0, 1}, {7, 9, 1, 2}}},
        {"another kind re-arms the tracker",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {1, 9, 0, 1}, {7, 9, 1, 2}}},
        {"a reset request keeps a carried release of the same kind",
         {{7, 7, 0, 1}, {7, 9, 1, 1}, {7, 9, 0, 1, 0, true, true, true}}},
        {"a reset request drops the arming: the release counts anew",
         {{7, 7, 0, 1}, {7, 9, 1, 2, 0, true, true, true}}},
        {"a new arrow while armed only counts; arrow 0 in a hold keeps the last",
         {{7, 7, 0, 1, A}, {7, 8, 0, 2, B}, {7, 8, 0, 2, 0}, {7, 8, 0, 2, B}, {7, 9, 1, 2, B}}},
        {"a new arrow after none known as the last does not count",
         {{7, 7, 0, 1, 0}, {7, 8, 0, 1, B}, {7, 8, 0, 2, A}}},
        {"a new arrow seen with the component gone does not count",
         {{7, 7, 0, 1, A}, {7, 8, 0, 1, B, true, false}, {7, 8, 0, 2, B}}},
    };
    for (const Case& c : cases) {
        ShotToken t;
        // The first step's kind is set beforehand; a later step with another kind, as in the bow
        // to crossbow row, then exercises the tracker's own reset.
        reset_release_tracker(t, c.steps.front().weapon, false);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            RangedTickInput in;
            in.weaponKind = st.weapon;
            in.state = st.state;
            in.arrow = st.arrow;
            in.componentLive = st.live;
            in.aimOwnsHands = st.owns;
            in.reset = st.reset;
            // Kept because an edge tick can itself move the counter. A release accepted without a
            // hold arms and reports in one tick, so its signal carries the new value (0 becomes 1,
            // signal 1). A bow's quick release reports first and arms afterwards, so its signal
            // carries the old value (1 becomes 2, signal 1).
            const std::uint64_t before = t.shotGeneration;
            const std::uint8_t r = update_ranged_action_state(t, in);
            EXPECT_EQ(r, st.result) << c.what << " step " << i;
            EXPECT_EQ(t.shotGeneration, st.counter) << c.what << " step " << i;
            if (r != 0) {
                // The counter at the edge, before a bow's quick release re-arms it.
                EXPECT_EQ(t.shotTokenSignalGeneration, r == 1 ? t.shotGeneration : before) << c.what << " step " << i;
                // The signal is stored in the token as well as returned, and both have to agree on
                // the kind of edge.
                EXPECT_EQ(t.shotTokenSignal, r) << c.what << " step " << i;
            }
        }
    }
}

// Looks at the token's flags after single ticks, which the tables above do not cover: a quick
// release leaves a crossbow spent until its next hold, but a bow ready for another shot.
TEST(ShotToken, EdgeAndArmingFlags) {
    RangedTickInput in;
    in.componentLive = in.aimOwnsHands = true;
    // The input is shared by reference between calls, so the live and hand flags set above hold
    // for every tick made through this helper.
    const auto tick = [&in](ShotToken& t, std::uint8_t kind, std::uint8_t state, std::uint64_t arrow) {
        in.weaponKind = kind;
        in.state = state;
        in.arrow = arrow;
        return update_ranged_action_state(t, in);
    };

    // A crossbow quick release with an arrow leaves a new id pending and the shot released.
    ShotToken xb;
    reset_release_tracker(xb, 8, false);
    // State 13 is a hold of the crossbow: it arms the shot and meets the demand for preparation
    // that the reset had raised.
    tick(xb, 8, 13, 5);
    EXPECT_TRUE(xb.shotTokenArmed);
    EXPECT_FALSE(xb.shotTokenRequiresPreparation);
    // The recovery state 23 follows the hold directly, with no release state between them, so the
    // shot is concluded and the result is 2. The checks below describe this edge, hence the
    // assertion that stops the test if it did not happen.
    ASSERT_EQ(tick(xb, 8, 23, 5), 2);
    // After the quick release the shot counts as consumed and its release as carried, so the same
    // shot cannot be reported again. The recovery flag marks that a new arrow id is awaited.
    EXPECT_TRUE(xb.shotTokenRecoveryCandidate && xb.shotTokenConsumed && xb.carriedReleasePending);
    EXPECT_FALSE(xb.shotTokenArmed || xb.eligible);
    EXPECT_EQ(xb.shotTokenRawState, 23);
    EXPECT_EQ(xb.shotToken, 5u);
    EXPECT_TRUE(xb.shotTokenPointerSampleKnown);
    tick(xb, 8, 20, 5);  // a hold clears it
    EXPECT_FALSE(xb.shotTokenRecoveryCandidate);
    // After a release, a new arrow outside the holds while ready is noted.
    ASSERT_EQ(tick(xb, 8, 21, 5), 1);
    EXPECT_FALSE(xb.shotTokenRecoveryCandidate);
    // Arrow 6 replaces arrow 5 in state 22, which is not a hold. No shot is armed by this; the
    // change is just remembered in the recovery flag.
    tick(xb, 8, 22, 6);
    EXPECT_TRUE(xb.shotTokenRecoveryCandidate);

    // The bow's quick release is re-armed at once with nothing pending.
    ShotToken bow;
    reset_release_tracker(bow, 7, false);
    tick(bow, 7, 8, 5);
    ASSERT_EQ(tick(bow, 7, 14, 5), 2);
    EXPECT_TRUE(bow.shotTokenArmed && bow.eligible);
    // These are the flags that stay set for the crossbow. If one of them survived the bow's
    // re-arming, the next bow release would be held back until another hold.
    EXPECT_FALSE(bow.shotTokenConsumed || bow.shotTokenRequiresPreparation || bow.carriedReleasePending ||
                 bow.shotTokenRecoveryCandidate);
    // Re-arming clears the carried release but not the last signal, so the edge can still be read
    // from the token after the tick.
    EXPECT_EQ(bow.shotTokenSignal, 2);
    tick(bow, 7, 8, 0);  // a hold without an arrow keeps the last one
    EXPECT_EQ(bow.shotToken, 5u);

    // The counter wraps from the largest value to 1.
    ShotToken wrap;
    wrap.shotGeneration = std::numeric_limits<std::uint64_t>::max();
    // The reset keeps the counter, so the largest value is still there when the hold arms the next
    // shot and moves it on. The result is 1 because 0 is skipped.
    reset_release_tracker(wrap, 7, false);
    tick(wrap, 7, 7, 0);
    EXPECT_EQ(wrap.shotGeneration, 1u);
}

// ---- aim assist -------------------------------------------------------------------------------------------

TEST(RangedAimAssist, NearestToTheLineWithinItsWideningReach) {
    // The direction has length 1, so a candidate's distance along the line is simply its x here
    // and its miss is its distance from the x axis. That makes the numbers in the cases readable
    // as along and aside.
    const double origin[3] = {0, 0, 0}, ahead[3] = {1, 0, 0};
    struct Case {
        const char* what;
        std::vector<AimCandidate> candidates;
        std::uint32_t expected;
    };
    // The reach at 10,000 units lies between 116 and 118. In the tie row the misses are 10 and
    // about 10.02, close enough to count as equal, so candidate 4 at 1000 beats candidate 3 at
    // 2000 although its miss is slightly larger.
    const Case cases[] = {
        {"10,000 ahead, 116 off the line", {{3, 10000, 116, 0}}, 3},
        {"10,000 ahead, 118 off the line", {{3, 10000, 118, 0}}, 0},
        {"beyond 20,000 along the line", {{3, 20001, 0, 0}}, 0},
        {"behind", {{3, -500, 0, 0}}, 0},
        {"the smaller miss wins", {{3, 1000, 40, 0}, {4, 2000, 10, 0}}, 4},
        {"misses within 1.0: the nearer along the line", {{3, 2000, 10, 0}, {4, 1000, std::sqrt(100.5), 0}}, 4},
        {"on top of the origin", {{3, 0.5, 0, 0}}, 0},
    };
    for (const Case& c : cases) {
        // The result is optional; 0 stands for no target in the expected column, which works
        // because no candidate in the table has the id 0.
        const auto target = choose_ranged_aim_target(origin, ahead, c.candidates);
        EXPECT_EQ(target ? target->id : 0u, c.expected) << c.what;
        if (target) {
            // The chosen target carries a direction from the origin that has to be of length 1.
            // The squared length is compared, which is 1 exactly when the length is.
            EXPECT_NEAR(target->dx * target->dx + target->dy * target->dy + target->dz * target->dz, 1.0, 1e-9) << c.what;
        }
    }
}

// ---- charge model -----------------------------------------------------------------------------------------

TEST(SpellCharge, LevelsAndChargeOfTheFireBallAndUnchargedSpells) {
    // The charge is given as a range, not a value, so the cases fix the level borders and the ends
    // of the charge without tying the test to the curve between them.
    struct Case {
        std::uint16_t spell;
        std::uint64_t held;
        std::uint8_t cap;
        std::uint8_t level;
        float low, high;
    };
    // Spell 5 reaches level 2 at 1800 ms and level 3 at 2900 ms. The cap 0 sets no limit, while
    // cap 2 keeps a hold of 9000 ms at level 2. 0.99999994f is the largest float below 1, so as an
    // upper bound it demands that the charge stays short of full. Spells 1 and 99 stay at level 1
    // with no charge however long they are held.
    const Case cases[] = {
        {5, 0, 0, 1, 0.0f, 0.0f},        {5, 1799, 0, 1, 0.0f, 0.5f},   {5, 1800, 0, 2, 0.5f, 1.0f},
        {5, 2899, 0, 2, 0.5f, 0.99999994f},  {5, 2900, 0, 3, 1.0f, 1.0f},   {5, 9000, 2, 2, 0.5f, 0.99999994f},
        {6, 2900, 0, 3, 1.0f, 1.0f},     {1, 5000, 0, 1, 0.0f, 0.0f},   {99, 5000, 0, 1, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // The hold starts at 1000 and not at 0, because a start of 0 counts as unset and would
        // give level 1 for any time.
        const SpellCharge r = compute_spell_charge(c.spell, 1000, 1000 + c.held, c.cap);
        EXPECT_EQ(r.level, c.level) << c.spell << " held " << c.held;
        EXPECT_GE(r.charge, c.low) << c.spell << " held " << c.held;
        EXPECT_LE(r.charge, c.high) << c.spell << " held " << c.held;
    }
    // A start in the future or unset counts as not held.
    EXPECT_EQ(compute_spell_charge(5, 5000, 1000, 0).level, 1);
    EXPECT_EQ(compute_spell_charge(5, 0, 100000, 0).level, 1);
    // Checked first because the next line reads through the pointer.
    ASSERT_NE(find_spell_cast_profile(12), nullptr);
    EXPECT_EQ(find_spell_cast_profile(12)->level_count, 4);
    // A spell without a cast profile yields a null pointer, so a caller has to test the result
    // before using it.
    EXPECT_EQ(find_spell_cast_profile(3), nullptr);
}

// ---- ranged hand edges of another player ---------------------------------------------------------------------

TEST(RangedHandEdges, SeedDrawSheathAndRepeats) {
    // One player's state is carried through the whole table. The expected counters are running
    // totals and a row's outcome depends on the rows before it, so rows cannot be moved or added
    // in the middle without adjusting the rest.
    RemotePlayerState r;
    init_player_state(r, 4);
    // In the flags given as input, 0x01 says equipped and 0x02 says in hand; an item counts as in
    // hand when both are set. The record repeats these bits with 0xC0 added, so 0x03 becomes 0xC3
    // and 0x01 becomes 0xC1.
    struct Step {
        const char* what;
        std::uint32_t player;
        std::uint8_t weapon;
        std::uint16_t flags;
        std::uint32_t value;
        const char16_t* stage;  // empty: nothing recorded
        std::uint8_t phase;     // of the hand-edge record (0: unchanged)
        std::uint16_t record_flags;
        std::uint32_t duplicates, edges, reentries;
        bool refresh, quiver_refresh;  // asked of the ranged visual
    };
    // A change of the effective hand state makes an edge; the first state and a change of weapon
    // just seed. Going from 0x01 to 0x03 is a draw, from 0x03 to 0x01 a sheath, and from 0x01 to
    // 0x00 another sheath, as the weapon leaves the back too. Going from 0x00 to 0x02 changes
    // nothing effective and is counted as a duplicate, the third.
    const Step steps[] = {
        {"another player", 5, 7, 0x03, 11, u"", 0, 0, 0, 0, 0, false, false},
        {"a melee kind", 4, 1, 0x03, 11, u"", 0, 0, 0, 0, 0, false, false},
        {"the first state only seeds", 4, 7, 0x01, 11, u"ranged-hand-state-seeded-back", 0, 0, 0, 0, 0, true, true},
        {"the same state again", 4, 7, 0x01, 0, u"", 0, 0, 1, 0, 0, false, false},
        {"in hand: a draw edge", 4, 7, 0x03, 11, u"ranged-hand-edge-draw", 1, 0xC3, 1, 1, 1, true, false},
        {"in hand again", 4, 7, 0x03, 12, u"", 1, 0xC3, 2, 1, 1, false, false},
        {"back on the back: a sheath edge", 4, 7, 0x01, 0, u"ranged-hand-edge-sheath", 17, 0xC1, 2, 2, 1, true, false},
        {"unequipped entirely: a sheath edge without the equipped bit", 4, 7, 0x00, 0, u"ranged-hand-edge-sheath", 17, 0xC0, 2, 3, 1, true, false},
        {"the hand bit without the equipped bit is no draw", 4, 7, 0x02, 0, u"", 0, 0, 3, 3, 1, false, false},
        {"another weapon reseeds", 4, 8, 0x03, 20, u"ranged-hand-state-seeded-hand", 0, 0, 3, 3, 1, true, true},
    };
    for (const Step& s : steps) {
        // The requests stay set until something clears them, so they are cleared before each row
        // to show what that row alone asks for.
        r.items.ranged.refresh = r.items.ranged.quiver_refresh = false;
        // A 7 is planted in the one-shot fields so that a row which clears them can be told from
        // one which leaves them untouched.
        r.lastOneShotActionId = r.lastOneShotShotId = 7;
        r.lastOneShotPhase = 7;
        r.animationDirty = r.animationPassArmed = false;
        const std::u16string_view stage = track_remote_ranged_hand_edges(r, s.player, s.weapon, s.flags, s.value, 5000);
        EXPECT_EQ(stage, std::u16string_view(s.stage)) << s.what;
        // A weapon coming into the hand forgets the last one-shot animation.
        const bool to_hand = stage == u"ranged-hand-edge-draw" || stage == u"ranged-hand-state-seeded-hand";
        EXPECT_EQ(r.lastOneShotActionId, to_hand ? 0u : 7u) << s.what;
        EXPECT_EQ(r.lastOneShotShotId, to_hand ? 0u : 7u) << s.what;
        EXPECT_EQ(r.lastOneShotPhase, to_hand ? 0 : 7) << s.what;
        if (to_hand) EXPECT_TRUE(r.animationDirty && r.animationPassArmed) << s.what << ": the presentation looks again";
        EXPECT_EQ(r.items.ranged.refresh, s.refresh) << s.what;
        EXPECT_EQ(r.items.ranged.quiver_refresh, s.quiver_refresh) << s.what;
        // Rows with phase 0 skip the record check: they either seed, which resets the record, or
        // make no claim about it.
        if (s.phase != 0) {
            EXPECT_EQ(r.hand_edge_record[40], s.phase) << s.what;
            std::uint16_t flags;
            // The flags start at the odd offset 45 and the action id at 11, so both are copied out
            // instead of being read through a pointer.
            std::memcpy(&flags, r.hand_edge_record.data() + 45, 2);
            EXPECT_EQ(flags, s.record_flags) << s.what;
            std::uint32_t action;
            std::memcpy(&action, r.hand_edge_record.data() + 11, 4);
            // The top bit sets the action ids made for hand edges apart; the lower 31 bits hold
            // the edge counter, as the check at the end of this test shows.
            EXPECT_NE(action & 0x80000000u, 0u) << s.what;
        }
        EXPECT_EQ(r.duplicateHandObservations, s.duplicates) << s.what;
        EXPECT_EQ(r.handEdgesQueued, s.edges) << s.what;
        EXPECT_EQ(r.handReentries, s.reentries) << s.what;
    }
    // Each weapon's draw and sheath: the transition window and the animation length.
    const struct {
        // The window is the shorter of the two times in each row, for instance 871 ms within an
        // animation of 2433 ms for drawing the bow.
        std::uint8_t weapon;
        bool to_hand;
        std::uint32_t window, animation;
    } timings[] = {{7, true, 871, 2433}, {7, false, 1410, 3333}, {8, true, 586, 2200}, {8, false, 893, 1667}};
    for (const auto& t : timings) {
        EXPECT_EQ(hand_edge_timing(t.weapon, t.to_hand).window_ms, t.window) << int(t.weapon) << t.to_hand;
        EXPECT_EQ(hand_edge_timing(t.weapon, t.to_hand).animation_ms, t.animation) << int(t.weapon) << t.to_hand;
    }
    // The edge counter skips 0 in its low 31 bits.
    r.handEdgeCounter = 0x7FFFFFFFu;
    // The table left weapon 8 in the hand, so the flags 0x01 make a sheath edge and the counter
    // moves on. From 0x7FFFFFFF the low 31 bits would become 0; they skip to 1 instead, and with
    // the top bit the id is 0x80000001.
    track_remote_ranged_hand_edges(r, 4, 8, 0x01, 0, 6000);
    std::uint32_t action;
    std::memcpy(&action, r.hand_edge_record.data() + 11, 4);
    EXPECT_EQ(action, 0x80000001u);
}

// What a seed and an edge write: a seed forgets the last edge, its transition and the aim
// transition; an edge starts the transition and builds its record; the hand value follows.
TEST(RangedHandEdges, TheRecordsAndTransitionsASeedAndAnEdgeWrite) {
    // Runs one state through seed, repeat, draw and two sheaths. The order matters: the hand value
    // left by one call is what the next one keeps, replaces or clears.
    RemotePlayerState r;
    init_player_state(r, 4);
    const auto u32_at = [&r](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, r.hand_edge_record.data() + offset, 4);
        return v;
    };
    const auto u64_at = [&r](std::size_t offset) {
        std::uint64_t v;
        std::memcpy(&v, r.hand_edge_record.data() + offset, 8);
        return v;
    };
    // The expected content of a forgotten record is taken from the reset function itself, so the
    // comparison does not assume that a reset record is all zero bytes.
    MessageCopy<91> fresh{};
    reset_ranged_record(fresh);
    // Filled with a pattern and with nonzero times, so that a field the seed fails to reset shows
    // up as a difference and does not pass by having been empty already.
    r.hand_edge_record.fill(0x55);
    r.aim_start_state.fill(0x55);
    r.handEdgeMs = r.aimStartMs = 99;
    r.equipmentTransitionPending = r.socketTransitionActive = true;
    // The first observation for this player: it must not be reported as an edge even though the
    // weapon is equipped, because there is no earlier state to compare with.
    track_remote_ranged_hand_edges(r, 4, 7, 0x01, 11, 5000);
    EXPECT_EQ(r.handStateItemId, 11u);
    EXPECT_EQ(r.hand_edge_record, fresh);
    EXPECT_EQ(r.aim_start_state, fresh);
    EXPECT_EQ(r.handEdgeMs, 0u);
    EXPECT_EQ(r.aimStartMs, 0u);
    EXPECT_FALSE(r.equipmentTransitionPending || r.socketTransitionActive);

    track_remote_ranged_hand_edges(r, 4, 7, 0x01, 12, 5100);
    EXPECT_EQ(r.handStateItemId, 12u) << "a repeat keeps a new value";
    track_remote_ranged_hand_edges(r, 4, 7, 0x01, 0, 5200);
    EXPECT_EQ(r.handStateItemId, 12u) << "and no value 0";

    // Dirtied again, since the seed has already reset it; only so can the check below show that an
    // edge forgets the aim start as well.
    r.aim_start_state.fill(0x55);
    r.aimStartMs = 99;
    // Draws the bow with the value 0. The weapon is still equipped, so 0 is taken as not known and
    // the value 12 from the repeat stays.
    track_remote_ranged_hand_edges(r, 4, 7, 0x03, 0, 6000);
    EXPECT_EQ(r.handStateItemId, 12u) << "an equipped edge keeps the value for a 0";
    EXPECT_EQ(r.aim_start_state, fresh);
    EXPECT_EQ(r.aimStartMs, 0u);
    // The transition is kept in the state as well as in the record, with the bow's draw window of
    // 871 ms and animation of 2433 ms counted from the time of the call.
    EXPECT_TRUE(r.socketTransitionActive && r.transitionInHand);
    EXPECT_EQ(r.transitionKind, 7);
    EXPECT_EQ(r.transitionStartMs, 6000u);
    EXPECT_EQ(r.transitionWindowMs, 871u);
    EXPECT_EQ(r.transitionAnimMs, 2433u);
    EXPECT_EQ(u32_at(7), 4u) << "the player";
    // The record holds the time of the edge twice, at 19 and at 27, and both have to be the time
    // passed to the call.
    EXPECT_EQ(u64_at(19), 6000u);
    EXPECT_EQ(u64_at(27), 6000u);
    EXPECT_EQ(u32_at(35), 2433u) << "the animation length";
    EXPECT_EQ(r.hand_edge_record[39], 7);
    EXPECT_EQ(r.hand_edge_record[41], 1);
    EXPECT_EQ(r.handEdgeMs, 6000u);
    EXPECT_TRUE(r.equipmentTransitionPending);

    // Cleared so that the request seen after the next call comes from the sheath and is not left
    // over from the draw. The table test checks these flags for weapons coming into the hand
    // alone.
    r.animationDirty = r.animationPassArmed = false;
    // A known value, 33, replaces the kept 12, both in the edge's record and in the state.
    track_remote_ranged_hand_edges(r, 4, 7, 0x01, 33, 7000);
    EXPECT_TRUE(r.animationDirty && r.animationPassArmed) << "a sheath edge asks for the animation pass";
    EXPECT_EQ(u32_at(47), 33u) << "the edge carries the value";
    EXPECT_EQ(r.handStateItemId, 33u);
    EXPECT_EQ(r.transitionWindowMs, 1410u);
    // With neither flag set the weapon is no longer worn, so here a value of 0 is taken at its
    // word and clears the 33. This is the difference from the draw above, where 0 meant that the
    // old value stays.
    track_remote_ranged_hand_edges(r, 4, 7, 0x00, 0, 8000);
    EXPECT_EQ(r.handStateItemId, 0u) << "put away entirely: the value goes";
}

// ---- the release message ---------------------------------------------------------------------------------

// The shot id goes out only on a release; the origin is the muzzle sample when it lies within 250
// units of the pawn, else the pawn's own origin (a fallback, counted).
TEST(RangedReleaseMessage, TheShotIdOnlyOnAReleaseAndTheMuzzleWithin250Units) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    Link link;
    LocalArcheryState s;
    s.weapon = 7;
    LocalCombatState combat;
    const auto pose = read_pawn_root_pose(world.pawn());
    // Stops the test if the pose cannot be read, because the optional is dereferenced without a
    // further check from here on.
    ASSERT_TRUE(pose.has_value());
    // The shot passed in and the shot expected in the message are separate columns, since phases
    // other than the two releases have to send 0. The age of the muzzle sample defaults to 0 ms.
    struct Case {
        std::uint8_t phase;
        std::uint32_t shot;
        double muzzle_distance;
        std::uint32_t sent_shot;
        bool from_muzzle;
        // Both limits are met from either side: 249 units uses the muzzle and 251 does not, an age
        // of 1000 ms still counts and 1001 ms does not. The phases without a release use the
        // pawn's origin although their sample is fresh and just 100 units away.
        std::uint64_t muzzle_age_ms = 0;
    } cases[] = {
        {kRangedRelease, 5, 249, 5, true},        {kRangedQuickRelease, 6, 249, 6, true},
        {kRangedRelease, 7, 251, 7, false},       {kRangedRelease, 8, 780, 8, false},
        {kRangedAimStart, 9, 100, 0, false},      {kRangedDrawing, 10, 100, 0, false},
        {kRangedRecovery, 11, 100, 0, false},     {kRangedRelease, 12, 100, 12, true, 1000},
        {kRangedRelease, 13, 100, 13, false, 1001},
    };
    // Counted alongside the cases because the counter in the state is never reset between them.
    std::uint32_t fallbacks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ranged_phase_name(c.phase)) + " " + std::to_string(c.muzzle_distance));
        s.muzzleSampleValid = true;
        // The sample is dated back from the current tick, so the age is exact whatever time the
        // link's clock starts at.
        s.muzzleSampleMs = link.services.tick - c.muzzle_age_ms;
        // Displaced along x alone, so the distance from the pawn is the number in the case and
        // does not have to be computed from three axes.
        s.muzzleX = static_cast<float>(pose->x + c.muzzle_distance);
        s.muzzleY = static_cast<float>(pose->y);
        s.muzzleZ = static_cast<float>(pose->z);
        ASSERT_TRUE(send_ranged_release(link.session, s, combat, world.pawn(), c.phase, 3, c.shot, 1.0f, false));
        const auto got = link.received();
        ASSERT_EQ(got.size(), 1u);
        const auto& m = got[0];
        EXPECT_EQ(m[6], 40);
        EXPECT_EQ(m[32], c.phase);
        EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 15), c.sent_shot);
        const bool release = c.phase == kRangedRelease || c.phase == kRangedQuickRelease;
        // A phase that is no release also sends the pawn's origin, but that is its normal source
        // and not a fallback, so it must leave the counter alone.
        if (release && !c.from_muzzle) ++fallbacks;
        EXPECT_EQ(s.muzzleFallbacks, fallbacks);
        // The last branch covers Recovery, the one phase in the table that the earlier comparisons
        // leave over.
        EXPECT_EQ(link.session.ranged.ranged_stage, u"local-intent-" + std::u16string(c.phase == kRangedRelease ? u"Release"
                                                                               : c.phase == kRangedQuickRelease ? u"QuickRelease"
                                                                               : c.phase == kRangedAimStart     ? u"AimStart"
                                                                               : c.phase == kRangedDrawing      ? u"Drawing"
                                                                                                                : u"Recovery"));
        if (c.from_muzzle) {
            // Compared for equality, as the message has to carry the sample's own float. Its
            // distance of 100 or 249 units could not be mistaken for the pawn's origin, which lies
            // 28 units ahead.
            EXPECT_EQ(ranged_magic_at<float>(m, 49), s.muzzleX);
        } else {
            EXPECT_LT(std::abs(ranged_magic_at<float>(m, 49) - pose->x), 29.0) << "the pawn's origin";
        }
    }
}

// Every field of both messages, their preconditions, the way they travel and what a sent one leaves
// behind; a proxy straight ahead is the target of both.
TEST(RangedReleaseMessage, FieldsFlagsPreconditionsAndTheAimStream) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    Link link;
    namespace E = RC::Unreal::Engine;
    // With no rotation the aim runs along +x, so without a target the x component of the direction
    // in the message is 1, and a target beside the line shows up as a y component.
    E::fields(world.player_controller()).set_vector(u"ControlRotation", {0, 0, 0});  // looking along +x
    const auto pose = read_pawn_root_pose(world.pawn());
    ASSERT_TRUE(pose.has_value());
    LocalCombatState combat;
    LocalArcheryState base;
    // Weapon, action id, load and skill tier are set to values that can be recognised in the
    // message later. The refusal cases each work on a copy of this state.
    base.weapon = 8;
    base.actionId = 3;
    base.crossbowLoaded = true;
    base.skillTier = 2;

    // Preconditions: nothing is built or sent.
    struct Refusal {
        // A case changes the state, the phase and the action id in place, so that one condition is
        // broken at a time while the rest of the call stays acceptable.
        const char* what;
        std::function<void(LocalArcheryState&, std::uint8_t&, std::uint32_t&)> change;
    };
    // The case without an action id clears it in the state and in the argument. The release
    // message gets the id as an argument, whereas the aim call has no such parameter and has to
    // take it from the state.
    const Refusal refusals[] = {
        {"ranged sync off", [](LocalArcheryState& s, std::uint8_t&, std::uint32_t&) { s.enabled = false; }},
        {"no action id", [](LocalArcheryState& s, std::uint8_t&, std::uint32_t& action) { s.actionId = 0, action = 0; }},
        {"phase 0", [](LocalArcheryState&, std::uint8_t& phase, std::uint32_t&) { phase = 0; }},
        {"a sword", [](LocalArcheryState& s, std::uint8_t&, std::uint32_t&) { s.weapon = 1; }},
    };
    for (const Refusal& r : refusals) {
        // A fresh copy for each case, so the sequence is known to start at 0 and a value other
        // than 0 afterwards would mean that a refused call had used up a number.
        LocalArcheryState s = base;
        std::uint8_t phase = kRangedDrawing;
        std::uint32_t action = 3;
        r.change(s, phase, action);
        EXPECT_FALSE(send_ranged_release(link.session, s, combat, world.pawn(), phase, action, 0, 0.5f, false)) << r.what;
        EXPECT_EQ(s.releaseSequence, 0u) << r.what;
        // The aim call is checked for the first two cases alone. It takes no phase, so phase 0 has
        // no counterpart there, and nothing is stated here about its answer for a sword.
        if (std::string(r.what) != "phase 0" && std::string(r.what) != "a sword")
            EXPECT_FALSE(send_ranged_aim(link.session, s, world.pawn(), 0.5f)) << r.what;
    }
    // Breaks one condition of the session at a time: not connected, no player id, or an ENet peer
    // that is no longer connected. The three are restored at the end of the round, otherwise a
    // later round could be refused for an earlier reason.
    for (int session_gate = 0; session_gate < 3; ++session_gate) {
        LocalArcheryState s = base;
        // The peer's real state is saved because the link is used for actual traffic after this
        // loop.
        const auto kept_state = link.session.enet_peer->state;
        if (session_gate == 0) link.session.connected = false;
        if (session_gate == 1) link.session.player_id = 0;
        if (session_gate == 2) link.session.enet_peer->state = ENET_PEER_STATE_DISCONNECTED;
        EXPECT_FALSE(send_ranged_release(link.session, s, combat, world.pawn(), kRangedDrawing, 3, 0, 0.5f, false)) << session_gate;
        EXPECT_EQ(s.releaseSequence, 0u) << session_gate << ": refused before it is built";
        EXPECT_FALSE(send_ranged_aim(link.session, s, world.pawn(), 0.5f)) << session_gate;
        EXPECT_EQ(s.aimSequence, 0u) << session_gate;
        link.session.connected = true;
        link.session.player_id = 7;
        link.session.enet_peer->state = kept_state;
    }
    // Asked once for the refusals of both loops together; a packet sent by any of them would still
    // be waiting on the link here.
    EXPECT_TRUE(link.received_packets(100).empty());

    // A drawing crossbow, loaded, aim owning the hands, the observed item; no target yet.
    LocalArcheryState s = base;
    // An observed ranged item takes precedence and goes out as it is, even though 1234 is not
    // compared with the equipped item.
    combat.readback.rangedItemId = 1234;
    link.services.tick = 50'000;
    // The charge of 7 lies beyond the range on purpose, and the last argument says that the aim
    // owns the hands. Both are read back from the message below.
    ASSERT_TRUE(send_ranged_release(link.session, s, combat, world.pawn(), kRangedDrawing, 3, 99, 7.0f, true));
    auto got = link.received_packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].reliable);
    EXPECT_EQ(got[0].channel, 1);
    auto m = got[0].bytes;
    // The size is asserted before the fields are read, because the reading helper does not check
    // its offsets.
    ASSERT_EQ(m.size(), 77u);
    EXPECT_EQ(m[6], 40);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 7), 7u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 11), 3u);
    // Offset 19 holds the message's own sequence. It is 1 here, which also shows that the refused
    // calls above used up no number.
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 19), 1u);
    EXPECT_EQ(ranged_magic_at<std::uint64_t>(m, 23), 50'000u);
    EXPECT_EQ(m[31], 8);
    EXPECT_EQ(m[33], 2) << "the skill tier";
    // Four flags are set for a loaded crossbow with the aim owning the hands. The aiming bow
    // further down has neither and sends 0x05, so the two conditions account for 0x0A.
    EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 35), 0x0F);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 37), 1234u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 45), 0u);
    // No muzzle sample is valid in this state, so the origin is taken from the pawn: 28 units
    // ahead and 68 up. The tolerance allows for the pose being a double and the message a float.
    EXPECT_NEAR(ranged_magic_at<float>(m, 49), pose->x + 28, 0.01);
    EXPECT_NEAR(ranged_magic_at<float>(m, 57), pose->z + 68, 0.01);
    EXPECT_NEAR(ranged_magic_at<float>(m, 61), 1.0, 1e-6);
    EXPECT_EQ(ranged_magic_at<float>(m, 73), 1.0f) << "the charge clamped";
    EXPECT_EQ(s.intentsSent, 1u);
    EXPECT_EQ(s.lastReleaseMessageMs, 50'000u);
    EXPECT_EQ(link.session.ranged.ranged_stage, u"local-intent-Drawing");

    // Unequipped, hands free, not loaded: no flag; the equipped crossbow's id stands in for an
    // unobserved one, a bow's only for a bow.
    s.crossbowLoaded = false;
    combat.readback.rangedItemId = 0;
    combat.readback.equippedItemId = item_id_of_key("crossbow_01");
    // The charge of -1 must be raised to 0, the other end of the clamp seen above.
    ASSERT_TRUE(send_ranged_release(link.session, s, combat, world.pawn(), kRangedUnequipped, 3, 0, -1.0f, false));
    // Taken with at, so a missing message fails the test with an exception and is not read as
    // garbage.
    m = link.received().at(0);
    EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 35), 0);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 19), 2u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 37), item_id_of_key("crossbow_01"));
    EXPECT_EQ(ranged_magic_at<float>(m, 73), 0.0f);
    // Only the weapon kind changes; the equipped item is still the crossbow, so its id no longer
    // fits and 0 goes out.
    s.weapon = 7;
    ASSERT_TRUE(send_ranged_release(link.session, s, combat, world.pawn(), kRangedAiming, 3, 0, 0.5f, false));
    m = link.received().at(0);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 37), 0u) << "a crossbow's id for a bow";
    EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 35), 0x05);

    // A proxy 1000 units ahead is the target of both messages.
    RemotePlayerState* bob = link.session.registry.find_or_create_player_state(2);
    // Standing 30 units aside at 1000 ahead, the proxy is near enough to the line to be chosen and
    // still far enough off it to give the direction a visible y component.
    bob->proxy_actor = world.spawn_actor(world.pawn()->GetClassPrivate(), {pose->x + 1000, pose->y + 30, pose->z}, {}, u"BobRangedTarget");
    ASSERT_TRUE(send_ranged_release(link.session, s, combat, world.pawn(), kRangedAiming, 3, 0, 0.5f, false));
    m = link.received().at(0);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 45), 2u);
    // The target adds 0x20 to the 0x05 that the same call sent before the proxy existed.
    EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 35), 0x25);
    EXPECT_GT(ranged_magic_at<float>(m, 65), 0.0f) << "turned towards the proxy";

    // The aim: unreliable on channel 0, its own sequence, counted, the time kept.
    s.crossbowLoaded = true;
    link.services.tick = 60'000;
    // Remembered to show at the end that the aim messages count in a sequence of their own and
    // leave that of the releases alone.
    const std::uint32_t releases = s.releaseSequence;
    ASSERT_TRUE(send_ranged_aim(link.session, s, world.pawn(), 3.0f));
    got = link.received_packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].reliable);
    EXPECT_EQ(got[0].channel, 0);
    m = got[0].bytes;
    // The aim message is shorter and its fields lie elsewhere: the time moves from 23 to 19 and
    // the target from 45 to 27, so offsets of the release message must not be reused here.
    ASSERT_EQ(m.size(), 63u);
    EXPECT_EQ(m[6], 42);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 7), 7u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 11), 3u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 15), 1u);
    EXPECT_EQ(ranged_magic_at<std::uint64_t>(m, 19), 60'000u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 27), 2u);
    EXPECT_NEAR(ranged_magic_at<float>(m, 39), pose->z + 68, 0.01);
    EXPECT_GT(ranged_magic_at<float>(m, 47), 0.0f) << "turned towards the proxy";
    EXPECT_EQ(ranged_magic_at<float>(m, 55), 1.0f);
    // The bit 0x20 marks the target here as it does in the release message. The flags are 0x20 +
    // 0x08 + 0x04 + 0x02, so 0x01 is not set.
    EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 59), 0x2E);
    EXPECT_EQ(s.aimUpdatesSent, 1u);
    EXPECT_EQ(s.lastAimMessageMs, 60'000u);
    EXPECT_EQ(s.releaseSequence, releases);
    // A second aim right away, with no time passed, still goes out and takes the next number, and
    // a negative charge is sent as 0.
    ASSERT_TRUE(send_ranged_aim(link.session, s, world.pawn(), -2.0f));
    m = link.received().at(0);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 15), 2u);
    EXPECT_EQ(ranged_magic_at<float>(m, 55), 0.0f);
}

// ---- weapon loadout ------------------------------------------------------------------------------------------

TEST(WeaponLoadout, ChangesAtOnceRefreshesEvery1000MsAndForcesAfterTheWelcome) {
    Link link;
    LocalMagicState magic;
    LocalSpellCastState spell;
    // The context refers to the session and the two states, so a change made to the spell below is
    // seen by the next call. The last member, whether the spell is in hand, is set anew for each
    // step.
    MagicContext ctx{link.session, magic, spell, false};
    // The steps build on each other: the time is an advance on the clock, and whether a step sends
    // depends on what was sent last and when.
    struct Step {
        const char* what;
        std::uint64_t advance;
        std::uint16_t spell;
        bool in_hand, forced;
        bool sends;
        std::uint16_t flags;
    };
    // The rune is sent at its first sight, then 999 ms later not, then one more millisecond
    // completes the 1000 ms. Flags 3 stand for a spell in the hand, 1 for one that is ready but
    // put away, 0 for none. With no spell left there is no refresh, so the last step stays silent
    // after 2000 ms.
    const Step steps[] = {
        {"nothing held, unforced", 0, 0, false, false, false, 0},
        {"forced after the Welcome: spell 0", 0, 0, false, true, true, 0},
        {"a rune readied", 10, 5, true, false, true, 3},
        {"unchanged at 999 ms", 999, 5, true, false, false, 3},
        {"unchanged at 1000 ms: the refresh", 1, 5, true, false, true, 3},
        {"put away: flags change", 10, 5, false, false, true, 1},
        {"spell gone: sent once", 10, 0, false, false, true, 0},
        {"nothing held since, 2 s later", 2000, 0, false, false, false, 0},
    };
    std::uint32_t sequence = 0;
    for (const Step& s : steps) {
        link.services.tick += s.advance;
        spell.spell_kind = s.spell;
        ctx.spellInHand = s.in_hand;
        // True is expected even for the steps that send nothing: having nothing to send is a
        // success, and false is left for a failed or refused send.
        EXPECT_TRUE(send_weapon_loadout(ctx, s.forced)) << s.what;
        // Waits longer when a message is due than when silence is expected, which keeps the silent
        // steps from slowing the test down.
        const auto got = link.received(s.sends ? 300 : 60);
        ASSERT_EQ(got.size(), s.sends ? 1u : 0u) << s.what;
        if (!s.sends) continue;
        const auto& m = got[0];
        ASSERT_EQ(m.size(), 33u);
        EXPECT_EQ(m[6], 19);
        EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 7), 7u);
        // The expected number moves on just for steps that send, because the silent ones have left
        // the loop body already. The sequence in the message therefore must not have gaps from
        // calls that sent nothing.
        EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 11), ++sequence) << s.what;
        EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 23), s.spell) << s.what;
        // No level has been observed in this test, and the message still carries level 1, even
        // when the spell is 0.
        EXPECT_EQ(m[25], 1) << s.what;
        EXPECT_EQ(ranged_magic_at<std::uint16_t>(m, 27), s.flags) << s.what;
        EXPECT_EQ(ranged_magic_at<std::uint32_t>(m, 29), kCatalogHash);
        EXPECT_EQ(magic.equipmentSent, sequence) << s.what;
        EXPECT_EQ(link.session.local_cast.magic_stage, u"equipment-sent") << s.what;
        // Cleared so that the stage found after the next send was written by that send.
        link.session.local_cast.magic_stage.clear();
    }

    // A refused send keeps the last sent values: the next call sends the change again.
    const std::size_t largest = link.session.enet_host->maximumPacketSize;
    // The limit is below the 33 bytes of the loadout message, so ENet refuses the packet although
    // the connection itself is intact.
    link.session.enet_host->maximumPacketSize = 16;
    spell.spell_kind = 5;
    ctx.spellInHand = true;
    // The counter must stand still for the refused send, as it counts messages that went out.
    const std::uint32_t counted = magic.equipmentSent;
    EXPECT_FALSE(send_weapon_loadout(ctx, false));
    EXPECT_EQ(magic.equipmentSent, counted);
    link.session.enet_host->maximumPacketSize = largest;
    link.services.tick += 10;
    EXPECT_TRUE(send_weapon_loadout(ctx, false));
    EXPECT_EQ(link.received(300).size(), 1u) << "the change is sent once the link takes it";

    link.session.connected = false;  // before a Welcome nothing goes out
    // Even a forced call fails here, so forcing skips the comparison with the last sent values but
    // not the check of the session.
    EXPECT_FALSE(send_weapon_loadout(ctx, true));
}

// The level sent is the observed one within the spell's charge levels; a level change, a force or a
// clock gone back sends at once; the sequence skips 0.
TEST(WeaponLoadout, LevelsForcesTheClockAndTheSequence) {
    // Looks up the first spell in the table with at least two charge levels, so the test does not
    // name an id. Two levels are needed for the step below that goes from the highest level down
    // to 1.
    std::uint16_t staged = 0;
    for (std::uint16_t id = 1; id <= 27 && staged == 0; ++id) {
        const SpellEntry* row = find_spell_by_id(id);
        if (row != nullptr && row->charge_levels >= 2) staged = id;
    }
    // If the search found nothing the id is still 0, and the lookup on the next line could not be
    // dereferenced.
    ASSERT_NE(staged, 0) << "a spell with charge levels";
    const std::uint8_t levels = find_spell_by_id(staged)->charge_levels;
    Link link;
    LocalMagicState magic;
    LocalSpellCastState spell;
    MagicContext ctx{link.session, magic, spell, true};
    spell.spell_kind = staged;
    // Far above the number of levels, so the level sent shows the limit and not the observed
    // value.
    magic.observedLevel = 200;
    // The largest value, so the next number would wrap to 0.
    magic.loadoutSequence = 0xFFFFFFFFu;
    ASSERT_TRUE(send_weapon_loadout(ctx, false));
    auto got = link.received(300);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][25], levels) << "limited to the spell's levels";
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 11), 1u) << "the sequence skips 0";
    struct Step {
        const char* what;
        // Signed, as one step turns the clock back. Adding -100 to the unsigned tick wraps around
        // and amounts to subtracting 100.
        std::int64_t advance;
        std::uint8_t level;
        bool forced, sends;
    };
    // Level 200 is limited to the same value as before, so the first step counts as unchanged. The
    // last two steps keep level 1 throughout, so the clock gone back is the sole reason for the
    // last message.
    const Step steps[] = {
        {"unchanged, 10 ms later", 10, 200, false, false},
        {"forced, unchanged", 10, 200, true, true},
        {"another level", 10, 1, false, true},
        {"the clock gone back", -100, 1, false, true},
    };
    for (const Step& s : steps) {
        link.services.tick += s.advance;
        magic.observedLevel = s.level;
        EXPECT_TRUE(send_weapon_loadout(ctx, s.forced)) << s.what;
        got = link.received(s.sends ? 300 : 60);
        ASSERT_EQ(got.size(), s.sends ? 1u : 0u) << s.what;
        // The expected level is limited in the same way as the sent one: 200 becomes the spell's
        // highest level and 1 stays 1.
        if (s.sends) EXPECT_EQ(got[0][25], std::min<std::uint8_t>(s.level, levels)) << s.what;
    }
}

// ---- local projectiles ---------------------------------------------------------------------------------------

TEST(LocalProjectiles, CollisionsAreReportedInOrderOncePerProjectile) {
    Link link;
    LocalMagicState magic;
    LocalProjectiles projectiles;
    // Two projectiles of two casts end in the same tick; a third waits for its server projectile.
    for (std::uint32_t cast : {1u, 2u, 3u}) projectiles.collisions.push({10.0f * cast, 0, 0, 2, cast, 0, link.services.tick});
    // Filled in the reverse order of the events, cast 2 before cast 1. The requests still have to
    // follow the order in which the collisions happened.
    for (std::uint32_t cast : {2u, 1u}) {
        SpellProjectileSlot& slot = link.session.local_cast.projectiles[cast];
        slot.live = true;
        slot.projectile_id = 100 + cast;
        // The same id as the link's own player; a projectile of another owner is refused by the
        // request, as the last test shows.
        slot.owner_id = 7;
        slot.cast_id = cast;
        slot.spell_id = 2;
    }
    // Goes through the waiting events in one call: those of casts 1 and 2 find a server projectile
    // with their cast id and are reported, and the one of cast 3 stays in the ring.
    consume_native_collisions(link.session, magic, projectiles, link.services.tick);
    auto got = link.received();
    ASSERT_EQ(got.size(), 2u);
    // The projectile id is 100 plus the cast and the x position 10 times the cast, so a message
    // that mixed up two events would show in either field.
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 15), 101u);
    EXPECT_EQ(ranged_magic_at<float>(got[0], 31), 10.0f);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[1], 15), 102u);
    EXPECT_EQ(ranged_magic_at<float>(got[1], 31), 20.0f);
    // The z component of the normal: the event carries none, and the request sends one that points
    // up.
    EXPECT_EQ(ranged_magic_at<float>(got[1], 51), 1.0f);
    ASSERT_EQ(projectiles.collisions.count, 1u);  // cast 3 waits

    // Its server projectile comes late but in time; a second event of the same projectile does not
    // ask again.
    SpellProjectileSlot& late = link.session.local_cast.projectiles[3];
    late.live = true;
    late.projectile_id = 103;
    late.owner_id = 7;
    late.cast_id = 3;
    late.spell_id = 2;
    // The event of cast 3 is now 1500 ms old and still has to be matched. The one pushed next is
    // new, so the two differ in age from here on.
    link.services.tick += 1500;
    projectiles.collisions.push({1, 2, 3, 2, 3, 0, link.services.tick});
    consume_native_collisions(link.session, magic, projectiles, link.services.tick);
    got = link.received();
    // Two events name cast 3 but one message goes out, because the first request marks the
    // projectile as requested.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 15), 103u);
    EXPECT_EQ(projectiles.collisions.count, 1u);  // the repeat waits for a projectile that never comes
    // One millisecond more than the age that was still accepted above, so the repeated event is
    // dropped and counted as expired.
    link.services.tick += 1501;
    consume_native_collisions(link.session, magic, projectiles, link.services.tick);
    EXPECT_EQ(projectiles.collisions.count, 0u);
    EXPECT_EQ(projectiles.collisions.expired, 1u);
    EXPECT_TRUE(link.received(60).empty());
    // One request each for the projectiles 101, 102 and 103. The repeated event that expired adds
    // nothing.
    EXPECT_EQ(magic.worldImpactRequestsSent, 3u);
}

// A request that cannot be sent leaves its event for the next tick, which sends it.
TEST(LocalProjectiles, AnEventWhoseRequestFailsWaitsForTheNextTick) {
    Link link;
    LocalMagicState magic;
    LocalProjectiles projectiles;
    // The event and the slot below agree on cast 1 and spell 2, so the projectile is found and the
    // request itself is what fails.
    projectiles.collisions.push({10.0f, 0, 0, 2, 1, 0, link.services.tick});
    SpellProjectileSlot& slot = link.session.local_cast.projectiles[1];
    slot.live = true;
    slot.projectile_id = 101;
    slot.owner_id = 7;
    slot.cast_id = 1;
    slot.spell_id = 2;
    link.session.magic_replication = false;  // the request refuses
    consume_native_collisions(link.session, magic, projectiles, link.services.tick);
    EXPECT_TRUE(link.received(60).empty());
    EXPECT_EQ(projectiles.collisions.count, 1u);
    // The event may be counted as consumed only once its request was sent; otherwise the impact
    // would be lost on a passing failure.
    EXPECT_EQ(projectiles.collisions.consumed, 0u);
    // Nothing else changes and no time passes, so the event sent by the next call is the one that
    // was kept.
    link.session.magic_replication = true;
    consume_native_collisions(link.session, magic, projectiles, link.services.tick);
    const auto got = link.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 15), 101u);
    EXPECT_EQ(projectiles.collisions.count, 0u);
}

// The end of a followed projectile publishes its location only through the gate: magic on, ended
// destroyed or removed from the world, 20..8000 ms old, a usable location, and not the ice block
// of a cast whose surface impact was published. Every refusal is an ignored end; a ninth actor
// drops the oldest.
TEST(LocalProjectiles, TheEndGateAndItsCounters) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::UClass* character = VekSim::find_class(u"/Script/Engine.Character");
    // The gate's values are given in the order magic replication on, reason for the end, and the
    // cast whose ice surface impact was already published.
    struct Case {
        const char* what;
        std::uint16_t spell;
        std::uint32_t cast;
        LocalProjectileEndGate gate;
        std::uint64_t lifetime;
        bool usable_location;
        LocalProjectileEnd expect;
    };
    // The reasons 0 and 3 stand for destroyed and removed from the world, and 1 for a level
    // transition. The last two rows differ in the cast alone: with the surface impact of cast 4
    // published, the end of cast 4 is ignored while that of cast 5 goes through.
    const Case cases[] = {
        {"destroyed after 500 ms", 2, 4, {true, 0, 0}, 500, true, LocalProjectileEnd::published},
        {"removed from the world", 2, 4, {true, 3, 0}, 500, true, LocalProjectileEnd::published},
        {"at 20 ms", 2, 4, {true, 0, 0}, 20, true, LocalProjectileEnd::published},
        {"at 8000 ms", 2, 4, {true, 0, 0}, 8000, true, LocalProjectileEnd::published},
        {"magic replication off", 2, 4, {false, 0, 0}, 500, true, LocalProjectileEnd::ignored},
        {"level transition", 2, 4, {true, 1, 0}, 500, true, LocalProjectileEnd::ignored},
        {"at 15 ms", 2, 4, {true, 0, 0}, 15, true, LocalProjectileEnd::ignored},
        {"after 9 s", 2, 4, {true, 0, 0}, 9000, true, LocalProjectileEnd::ignored},
        {"never a usable location", 2, 4, {true, 0, 0}, 500, false, LocalProjectileEnd::ignored},
        {"ice block after its surface impact", 11, 4, {true, 0, 4}, 500, true, LocalProjectileEnd::ignored},
        {"ice block of another cast", 11, 5, {true, 0, 4}, 500, true, LocalProjectileEnd::published},
    };
    // One tracker serves the whole table, so the totals have to be right after each case and a
    // slot that was not freed would soon be missed.
    LocalProjectiles p;
    std::uint32_t published = 0, ignored = 0;
    for (const Case& c : cases) {
        RC::Unreal::AActor* actor = world.spawn_actor(character, {100.0, 20.0, 90}, {});
        if (!c.usable_location)
            RC::Unreal::Engine::fields(VekSim::root_component(actor)).set_vector(u"RelativeLocation", {1e12, 0, 0});
        note_local_spell_actor_begin(p, actor, c.spell, c.cast, 1000);
        // The start is fixed at 1000, so the end time is that plus the lifetime under test.
        const LocalProjectileEndResult end = note_local_spell_actor_end(p, actor, c.gate, 1000 + c.lifetime);
        EXPECT_EQ(end.outcome, c.expect) << c.what;
        EXPECT_EQ(end.lifetime_ms, c.lifetime) << c.what;
        (c.expect == LocalProjectileEnd::published ? published : ignored) += 1;
        EXPECT_EQ(p.collisions.published, published) << c.what;
        EXPECT_EQ(p.endPlayIgnored, ignored) << c.what;
        // Ends the same actor a second time. The answer must be that it is not followed, and
        // neither counter may move, or the comparison in the next case fails.
        EXPECT_EQ(note_local_spell_actor_end(p, actor, c.gate, 1000 + c.lifetime).outcome, LocalProjectileEnd::not_followed)
            << c.what << ": the slot is free after its end";
    }
    const std::uint32_t n = std::size(cases);
    EXPECT_EQ(p.started, n);
    // Ignored ends count as ended too, whereas the second calls made in the loop do not.
    EXPECT_EQ(p.ended, n);
    EXPECT_EQ(p.collisions.last.x, 100.0f);

    // Without tick samples (the actor tick hook is opt-in) the end publishes where the actor is
    // found at its end, not where it began.
    RC::Unreal::AActor* moving = world.spawn_actor(character, {100.0, 20.0, 90}, {});
    note_local_spell_actor_begin(p, moving, 2, 4, 1000);
    // Moved after the start and without a sample in between, so 300 can come from nowhere but a
    // reading taken at the end.
    RC::Unreal::Engine::fields(VekSim::root_component(moving)).set_vector(u"RelativeLocation", {300, 20, 90});
    note_local_spell_actor_end(p, moving, {true, 0, 0}, 1500);
    EXPECT_EQ(p.collisions.last.x, 300.0f);

    // A second BeginPlay of a followed actor changes nothing; a ninth actor drops the oldest.
    LocalProjectiles q;
    std::vector<RC::Unreal::AActor*> actors;
    for (int i = 0; i < 9; ++i) actors.push_back(world.spawn_actor(character, {100.0 * i, 0, 90}, {}));
    // Begins eight actors one millisecond apart, which fills the tracker and makes the first one
    // the oldest.
    for (int i = 0; i < 8; ++i) note_local_spell_actor_begin(q, actors[i], 2, 1, 1000 + i);
    // Actor 1 is already followed, so neither the new cast 9 nor the new start 1500 may be taken
    // over. The end below proves it by cast 1 and a lifetime of 2100 - 1001 = 1099 ms.
    note_local_spell_actor_begin(q, actors[1], 2, 9, 1500);
    EXPECT_EQ(q.started, 8u);
    note_local_spell_actor_begin(q, actors[8], 2, 1, 2000);
    // Dropping the oldest actor counts as an ignored end, although its end was never reported.
    EXPECT_EQ(q.endPlayIgnored, 1u) << "the oldest is no longer followed";
    EXPECT_EQ(note_local_spell_actor_end(q, actors[0], {}, 2100).outcome, LocalProjectileEnd::not_followed);
    const LocalProjectileEndResult second = note_local_spell_actor_end(q, actors[1], {}, 2100);
    EXPECT_EQ(second.outcome, LocalProjectileEnd::published);
    EXPECT_EQ(second.actor.cast_id, 1u) << "the first BeginPlay's cast";
    EXPECT_EQ(second.lifetime_ms, 1099u);

    // A new session forgets the followed actors and the waiting events, not the counters.
    clear_local_projectile_tracking(q);
    // The ring has to be empty for both ways of asking, by its count and by its front, which is
    // then null.
    EXPECT_EQ(q.collisions.count, 0u);
    EXPECT_EQ(q.collisions.front(), nullptr);
    EXPECT_EQ(note_local_spell_actor_end(q, actors[2], {}, 2200).outcome, LocalProjectileEnd::not_followed) << "no longer followed";
    // The two counters keep the values from before: one end published, one actor dropped. The end
    // reported just above is of a forgotten actor and changes neither.
    EXPECT_EQ(q.collisions.published, 1u);
    EXPECT_EQ(q.endPlayIgnored, 1u);
}

// The actor tick samples a followed actor: its location, the time and one more sample; a location
// that is not usable, an actor that is gone and an actor not followed change nothing.
TEST(LocalProjectiles, TickSamplesOfAFollowedActor) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::UClass* character = VekSim::find_class(u"/Script/Engine.Character");
    RC::Unreal::AActor* followed = world.spawn_actor(character, {100.0, 20.0, 90}, {});
    RC::Unreal::AActor* stranger = world.spawn_actor(character, {500.0, 20.0, 90}, {});
    LocalProjectiles p;
    note_local_spell_actor_begin(p, followed, 2, 4, 1000);
    // Looks the actor up again at each use. If it is not found the last entry is returned, so that
    // the reference is valid and the checks fail on its values.
    const auto slot = [&p, followed]() -> const LocalSpellActor& {
        for (const LocalSpellActor& a : p.actors)
            if (a.actor == followed) return a;
        return p.actors[7];
    };
    // Following an actor may take samples of its own, so the later counts are compared with this
    // one and not with a fixed number.
    const std::uint32_t begun = slot().location_samples;
    const auto root = RC::Unreal::Engine::fields(VekSim::root_component(followed));
    root.set_vector(u"RelativeLocation", {150, 20, 90});
    sample_local_spell_actor(p, followed, 1100);
    EXPECT_EQ(slot().x, 150.0);
    EXPECT_EQ(slot().location_ms, 1100u);
    EXPECT_EQ(slot().location_samples, begun + 1);
    // Out of any usable range. The time and the sample count must stay along with the location, so
    // that the stored time still belongs to the stored place.
    root.set_vector(u"RelativeLocation", {1e12, 0, 0});
    sample_local_spell_actor(p, followed, 1200);
    EXPECT_EQ(slot().x, 150.0);
    EXPECT_EQ(slot().location_ms, 1100u);
    EXPECT_EQ(slot().location_samples, begun + 1);
    // Sampling must not start to follow an actor; that is left to its begin.
    sample_local_spell_actor(p, stranger, 1300);
    for (const LocalSpellActor& a : p.actors) EXPECT_NE(a.actor, stranger);
    // The location is usable this time and differs from the stored 150, so a reading of the
    // garbage actor would be noticed.
    root.set_vector(u"RelativeLocation", {175, 20, 90});
    followed->MarkAsGarbage();
    sample_local_spell_actor(p, followed, 1400);
    EXPECT_EQ(slot().x, 150.0) << "an actor that is gone is not read";
}

// The server's spawn binds to the followed actor of its spell (5 and 6 alike) begun at most 3.5 s
// ago: one of the same cast before a newer one of another cast; the event published at its end
// carries the projectile id, and an event already waiting takes it when no actor is left.
TEST(LocalProjectiles, TheServerSpawnBindsToTheActorOfItsCast) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::UClass* character = VekSim::find_class(u"/Script/Engine.Character");
    RC::Unreal::AActor* older = world.spawn_actor(character, {100, 0, 90}, {});
    RC::Unreal::AActor* newer = world.spawn_actor(character, {200, 0, 90}, {});
    RC::Unreal::AActor* unknown = world.spawn_actor(character, {300, 0, 90}, {});
    // The three actors are of spell 5 and differ in cast and start: cast 3 from 1000, cast 4 from
    // 1200 and, from 1300, one with cast 0, meaning that no cast was known when it began.
    LocalProjectiles p;
    note_local_spell_actor_begin(p, older, 5, 3, 1000);
    note_local_spell_actor_begin(p, newer, 5, 4, 1200);
    note_local_spell_actor_begin(p, unknown, 5, 0, 1300);
    EXPECT_FALSE(bind_local_spell_projectile(p, 2, 3, 70, 1400)) << "another spell";
    // Spell 6 in the message and spell 5 at the actor count as the same spell. The actor of cast 3
    // is the oldest of the three, so age alone would have picked another.
    EXPECT_TRUE(bind_local_spell_projectile(p, 6, 3, 71, 1400));
    const LocalProjectileEndResult end = note_local_spell_actor_end(p, older, {}, 1500);
    EXPECT_EQ(end.actor.projectile_id, 71u) << "the actor of cast 3, though a newer one exists";
    // The id has to reach the published event as well, both as the last one seen and as the one
    // waiting at the front of the ring.
    EXPECT_EQ(p.collisions.last.projectile_id, 71u);
    EXPECT_EQ(p.collisions.front()->projectile_id, 71u);
    // Cast 5: only the actor begun before any cast is known can take it; then nothing is left.
    EXPECT_TRUE(bind_local_spell_projectile(p, 5, 5, 72, 1600));
    // Cast 5 matches no actor by name. The one of cast 4 belongs to another cast, so the id 72
    // goes to the actor that began with cast 0.
    EXPECT_EQ(note_local_spell_actor_end(p, unknown, {}, 1700).actor.projectile_id, 72u);
    EXPECT_EQ(note_local_spell_actor_end(p, unknown, {}, 1700).outcome, LocalProjectileEnd::not_followed);
    // Cast 4's actor began at 1200 and is 3501 ms old at this time, one millisecond over the
    // limit. It stays unbound, which the next steps rely on.
    EXPECT_FALSE(bind_local_spell_projectile(p, 5, 4, 73, 1200 + 3501)) << "older than 3.5 s";

    // Cast 4's actor ends before its spawn message: the waiting event takes the id.
    note_local_spell_actor_end(p, newer, {}, 1800);
    // The actor was never bound, so its event is published with the projectile id 0.
    EXPECT_EQ(p.collisions.last.projectile_id, 0u);
    // The return value speaks of actors alone: it is false because none was left to bind, yet the
    // waiting event of cast 4 is given the id 74.
    EXPECT_FALSE(bind_local_spell_projectile(p, 6, 4, 74, 1900));
    EXPECT_EQ(p.collisions.last.projectile_id, 74u);
    // The ring now holds the ends of the actors of cast 3, cast 0 and cast 4 in that order, so the
    // third entry from the head is the one that takes the id. The index wraps at the capacity.
    EXPECT_EQ(p.collisions.events[(p.collisions.head + 2) % NativeCollisionRing::kCapacity].projectile_id, 74u);
    EXPECT_EQ(p.collisions.front()->projectile_id, 71u) << "an event of another cast keeps its id";
}

// The local game's ice block piece beginning play publishes the surface impact of its cast once,
// as a collision event the world impact pass reports; the ice block actor's own end then
// publishes nothing more.
TEST(LocalProjectiles, TheIceBlockSurfaceImpactIsPublishedOncePerCast) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::AActor* ice = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {100, 0, 90}, {});
    LocalProjectiles p;
    // The followed actor supplies the cast, 4, and once bound the projectile id, 40; the edge
    // supplies the place.
    note_local_spell_actor_begin(p, ice, 11, 4, 1000);
    bind_local_spell_projectile(p, 11, 4, 40, 1100);
    IceSurfaceEdge edge;
    edge.server_cast = 9;  // an older server projectile is not taken while the actor names its cast
    edge.server_projectile = 90;
    // Different from the actor's x of 100, so the check below shows that the event is placed at
    // the surface piece and not at the actor.
    edge.x = 500;
    ASSERT_TRUE(publish_ice_block_surface(p, edge, 2000));
    ASSERT_EQ(p.collisions.count, 1u);
    EXPECT_EQ(p.collisions.front()->cast_id, 4u);
    EXPECT_EQ(p.collisions.front()->projectile_id, 40u);
    EXPECT_EQ(p.collisions.front()->x, 500.0f);
    EXPECT_EQ(p.collisions.last_source, u"BP_IceBlockPiece::BeginPlay");
    // The cast is remembered in the tracker, so a further piece of the same ice block 100 ms later
    // publishes nothing.
    EXPECT_FALSE(publish_ice_block_surface(p, edge, 2100)) << "once per cast";
    // The gate is given the cast remembered by the surface impact. It equals the actor's own cast,
    // so the end is ignored and the ring keeps its single event.
    EXPECT_EQ(note_local_spell_actor_end(p, ice, {true, 0, p.ice_surface_cast}, 2200).outcome, LocalProjectileEnd::ignored);
    EXPECT_EQ(p.collisions.count, 1u);

    // A followed ice block actor names the cast for 4 s after it began; older, the server's projectile.
    for (const auto& [age, cast] : {std::pair<std::uint64_t, std::uint32_t>{4000, 4}, {4001, 9}}) {
        // A new tracker for each age, because the cast published once would otherwise be refused
        // the second time.
        LocalProjectiles aged;
        note_local_spell_actor_begin(aged, ice, 11, 4, 1000);
        // At an age of 4000 ms the actor still names cast 4. At 4001 ms it is passed over and the
        // edge's server cast 9 is used.
        ASSERT_TRUE(publish_ice_block_surface(aged, edge, 1000 + age)) << age;
        EXPECT_EQ(aged.collisions.front()->cast_id, cast) << age;
    }

    // No followed ice block actor: the cast being cast, else the server's projectile.
    LocalProjectiles q;
    IceSurfaceEdge late;
    late.server_cast = 7;
    late.server_projectile = 70;
    ASSERT_TRUE(publish_ice_block_surface(q, late, 5000));
    EXPECT_EQ(q.collisions.front()->cast_id, 7u);
    EXPECT_EQ(q.collisions.front()->projectile_id, 70u);
    // The cast in progress outranks the server's projectile. The projectile id 70 belongs to cast
    // 7, so the event of cast 8 goes out with the id 0 and does not borrow it.
    late.casting = 8;
    ASSERT_TRUE(publish_ice_block_surface(q, late, 5100));
    EXPECT_EQ(q.collisions.last.cast_id, 8u);
    EXPECT_EQ(q.collisions.last.projectile_id, 0u);
    LocalProjectiles none;
    // An impact without a cast could not be matched to a projectile later, so nothing is
    // published.
    EXPECT_FALSE(publish_ice_block_surface(none, IceSurfaceEdge{}, 5000)) << "no cast at all";
}

// Joins two limits of the reporting path: how many events can wait, and which requests are refused
// before anything is sent.
TEST(LocalProjectiles, AFullRingDropsItsOldestAndTheRequestRefusesUnusableInput) {
    NativeCollisionRing ring;
    // Ten events go into a ring of eight, so the events of casts 1 and 2 are dropped and cast 3 is
    // at the front.
    for (std::uint32_t i = 1; i <= 10; ++i) ring.push({0, 0, 0, 2, i, 0, i});
    EXPECT_EQ(ring.count, NativeCollisionRing::kCapacity);
    EXPECT_EQ(ring.overflowDrops, 2u);
    EXPECT_EQ(ring.front()->cast_id, 3u);

    Link link;
    LocalMagicState magic;
    bool requested = false;
    // The values are the projectile id, the owner, the cast, whether it is tracked, and a pointer
    // to the flag that says it was requested. The flag lives outside, so copies of this reference
    // share it.
    const LocalProjectileRef ok{5, 7, 9, true, &requested};
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Refused {
        const char* what;
        LocalProjectileRef projectile;
        float x, y, z;
        bool replication, connected;
    };
    // The owner 8 is not the link's player 7, and each id is missing in one row. The other rows
    // use the acceptable reference and spoil the location or the session, so a refusal has one
    // possible reason.
    const Refused refused[] = {
        {"a NaN x", ok, nan, 0, 0, true, true},
        {"an infinite z", ok, 0, 0, inf, true, true},
        {"not ours", {5, 8, 9, true, &requested}, 0, 0, 0, true, true},
        {"no cast", {5, 7, 0, true, &requested}, 0, 0, 0, true, true},
        {"no projectile id", {0, 7, 9, true, &requested}, 0, 0, 0, true, true},
        {"not tracked", {5, 7, 9, false, &requested}, 0, 0, 0, true, true},
        {"magic replication off", ok, 0, 0, 0, false, true},
        {"no Welcome", ok, 0, 0, 0, true, false},
    };
    for (const Refused& r : refused) {
        link.session.magic_replication = r.replication;
        link.session.connected = r.connected;
        EXPECT_FALSE(send_world_impact_request(link.session, magic, r.projectile, r.x, r.y, r.z)) << r.what;
        // A refused request must leave the flag clear, or the projectile could never be reported
        // once the obstacle is gone.
        EXPECT_FALSE(requested) << r.what;
    }
    // Both conditions are restored before the link is read, as the last row left the session
    // without a connection.
    link.session.magic_replication = link.session.connected = true;
    EXPECT_TRUE(link.received(60).empty());
    magic.impactSequence = 0xFFFFFFFFu;
    EXPECT_TRUE(send_world_impact_request(link.session, magic, ok, 1, 2, 3));
    EXPECT_TRUE(requested);
    EXPECT_EQ(magic.worldImpactRequestsSent, 1u);
    EXPECT_EQ(link.session.local_cast.magic_stage, u"world-impact-request-sent");
    // The last log line is read next, which needs at least one to be there.
    ASSERT_FALSE(link.services.log_lines.empty());
    // A search backwards from position 0 can match at the very start alone, so this asks whether
    // the line begins with the text. It stops after the first digit of the position and leaves the
    // format of the numbers open.
    EXPECT_EQ(link.services.log_lines.back().rfind("magic: world impact request projectile=5 cast=9 pos=(1", 0), 0u)
        << link.services.log_lines.back();
    // The flag set by the first request stops the second, though the reference and the place are
    // the same and acceptable.
    EXPECT_FALSE(send_world_impact_request(link.session, magic, ok, 1, 2, 3));  // once per projectile
    const auto got = link.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 11), 1u) << "the sequence skips 0";
    EXPECT_EQ(ranged_magic_at<std::uint32_t>(got[0], 19), 9u) << "the cast id";
    EXPECT_EQ(ranged_magic_at<float>(got[0], 51), 1.0f) << "the normal points up";
}

}  // namespace
