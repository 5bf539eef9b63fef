// Hit results past their checks: the attacker's swing clock, blood, impact sounds, riding pairs,
// blocks, the remote reaction's action fields and the local reaction's guards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// A third id beside kBob (2) and kLocal (1). The tests that use it call f.join(kCara) before
// feeding a hit, whereas Bob's record is used without a join.
constexpr std::uint32_t kCara = 3;

// Bob mid-swing with action 40 (the action id of hit()) on the catalogue's attack montage 99.
void swing(Fixture& f, std::uint64_t started_ms_ago) {
    RemotePlayerState& b = f.bob();
    b.actionType = 3;
    b.montageId = 99;
    b.actionId = 40;
    b.visualEventId = 40;
    b.visualPending = true;
    // Backdates the start so the montage clock has already run: 100 gives an elapsed 0.1 s, 900
    // gives 0.9 s. The subtraction is unsigned, so f.tick must be at least started_ms_ago or the
    // start wraps to a huge value.
    b.actionStartMs = f.tick - started_ms_ago;
}

// The sampled position is the later of the elapsed swing time and the contact frame. With the
// window opening at 0.6, a swing 0.1 s old is moved up to 0.6, while one 0.9 s old stays at 0.9.
// The last three cases each break one condition that ties the hit to the running swing, and then
// neither the sample nor the pass flag may be set.
TEST(HitResultSteps, TheAttackersSwingNeverShowsTheHitBeforeItsContactFrame) {
    AttackMontageEntry row{};
    row.id = 99;
    row.hit_window_start = 0.6f;
    struct Case {
        const char* what;
        std::uint64_t started_ms_ago;
        std::function<void(RemotePlayerState&)> change;
        bool moved;
        float position;
    };
    const Case cases[] = {
        {"before the contact frame", 100, [](RemotePlayerState&) {}, true, 0.6f},
        {"past the contact frame", 900, [](RemotePlayerState&) {}, true, 0.9f},
        {"another visual event", 100, [](RemotePlayerState& b) { b.visualEventId = 41; }, false, 0},
        {"another action", 100, [](RemotePlayerState& b) { b.actionId = 41; }, false, 0},
        {"no visual under way", 100, [](RemotePlayerState& b) { b.visualPending = false; }, false, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The fixture receives a pointer to row, which is declared outside the loop so that it
        // outlives every Fixture built here.
        f.services.attack_row = &row;
        f.session.debug_writes = true;
        swing(f, c.started_ms_ago);
        // Has to come after swing(), which writes the same fields and would undo the change.
        c.change(f.bob());
        f.feed(hit(kBob, kLocal, 5));
        EXPECT_EQ(f.bob().montageSampled, c.moved) << c.what;
        EXPECT_EQ(f.bob().animationPassArmed, c.moved) << c.what;
        if (c.moved) {
            EXPECT_FLOAT_EQ(f.bob().montageSamplePosition, c.position) << c.what;
            EXPECT_EQ(f.bob().montageSampleMs, f.tick) << c.what;
        }
        // The trailing space in the pattern ends the montage id, so a line for montage 990 would
        // not count as 99.
        EXPECT_EQ(f.services.tick_count("remote-visual-trace.log: event=melee-hit-clock player=2 action=40 montage=99 "),
                  c.moved ? 1u : 0u)
            << c.what;
    }
}

// Three outcomes are told apart: a queued effect raises the counter and logs, an ineligible hit
// only logs, and a valid hit that the queue refuses does neither. The flags at offset 44 decide
// between the last two, 2 being blood-eligible.
TEST(HitResultSteps, BloodIsCountedAndLoggedOnlyWhenQueuedOrIneligible) {
    struct Case {
        const char* what;
        bool queued;
        std::uint16_t flags;
        const char* line;  // nullptr: none
    };
    const Case cases[] = {
        {"queued", true, 2, "combat-presentation.log: event=hit-blood-queued attacker=2 target=1 request=5 damage=10.000000 flags=2"},
        {"refused, not blood-eligible", false, 0, "combat-presentation.log: event=hit-blood-ineligible attacker=2 target=1 request=5 damage=10.000000 flags=0"},
        {"refused though valid (a duplicate, a full queue)", false, 2, nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.services.blood_queued = c.queued;
        f.feed(hit(kBob, kLocal, 5).put(44, c.flags));
        EXPECT_EQ(f.session.combat.bloodFxAttempts, c.queued ? 1u : 0u) << c.what;
        // This shorter prefix matches both the queued and the ineligible line, so a count of 0
        // rules out either one; the full text is compared on the next line.
        EXPECT_EQ(f.services.tick_count("combat-presentation.log: event=hit-blood"), c.line != nullptr ? 1u : 0u) << c.what;
        if (c.line != nullptr) EXPECT_EQ(f.services.tick_count(c.line), 1u) << c.what;
    }
    // Validity of a blood hit: each condition alone makes it ineligible.
    const std::function<void(Msg&)> spoilers[] = {
        [](Msg& m) { m.put(11, std::uint32_t{0}); },   // no target
        [](Msg& m) { m.put(44, std::uint16_t{0}); },   // not blood-eligible
        [](Msg& m) { m.put(32, 0.0f); },               // no damage
        [](Msg& m) { m.put(15, std::uint32_t{0}).put(19, std::uint32_t{0}); },  // neither request nor action
    };
    for (const auto& spoil : spoilers) {
        Msg m = hit(kBob, kLocal, 5);
        // Checked before spoiling, so that the later refusal can only come from the one field
        // changed.
        EXPECT_TRUE(validate_hit_result_packet(m.b.data()));
        spoil(m);
        EXPECT_FALSE(validate_hit_result_packet(m.b.data()));
    }
}

// The key that prevents a repeated sound is the request sequence, or the action id when the
// request is 0. Request 5 sent twice therefore sounds once.
TEST(HitResultSteps, ImpactSoundOncePerHitOfAMeleeWeaponInTheHand) {
    Fixture f;
    f.join(kCara);
    f.bob().equipmentInHand = true;
    f.bob().equipmentWeapon = 2;
    f.feed(hit(kBob, kLocal, 5));
    f.feed(hit(kBob, kLocal, 5));
    EXPECT_EQ(f.services.count("play_impact_sound 0 2"), 1u) << "the local target's mesh, once per hit";
    f.feed(hit(kBob, kCara, 6));
    EXPECT_EQ(f.services.count("play_impact_sound 3 2"), 1u) << "a remote target's proxy";
    // The same action without a request sequence is another hit (its key is the action id).
    f.feed(hit(kBob, kLocal, 0).put(19, std::uint32_t{41}));
    // Same action id as the hit before, but request 7 is now the key instead of 41, so it sounds
    // again and brings the local total to 3.
    f.feed(hit(kBob, kLocal, 7).put(19, std::uint32_t{41}));
    EXPECT_EQ(f.services.count("play_impact_sound 0 2"), 3u);
    f.bob().equipmentWeapon = 7;  // a bow
    // Requests 8 and 9 have not been used before, so the silence below comes from the weapon state
    // and not from the duplicate check.
    f.feed(hit(kBob, kLocal, 8));
    f.bob().equipmentWeapon = 2;
    f.bob().equipmentInHand = false;
    f.feed(hit(kBob, kLocal, 9));
    // The pattern has no arguments and so counts every target: three sounds on the local player
    // plus one on Cara, with nothing added by the last two hits.
    EXPECT_EQ(f.services.count("play_impact_sound"), 4u) << "no sound for a ranged kind or a sheathed weapon";
}

// When the target rides, the pair handling ends the hit's processing: the stage is set, one line
// is logged, and the usual reaction, displacement and dump are skipped. Mount recovery is
// requested only when the local player is the rider and the hit is terminal.
TEST(HitResultSteps, RidingPairsOwnTheHit) {
    struct Case {
        const char* what;
        bool local_riding;
        bool remote_pair;
        std::uint32_t target;
        float health_after;
        std::uint16_t flags;
        const char* line;
        bool recovery;
    };
    // A hit is terminal when bit 0 of the flags is set, even with 50 health left, or when the
    // remaining health is close to zero. The 0.005 case shows that the limit lies a little above
    // zero.
    const Case cases[] = {
        {"local rider", true, false, kLocal, 80.0f, 2, "terminal=0 local=1", false},
        {"local rider all but dead", true, false, kLocal, 0.005f, 2, "terminal=1 local=1", true},
        {"local rider, terminal hit", true, false, kLocal, 50.0f, 3, "terminal=1 local=1", true},
        {"remote rider", false, true, kBob, 80.0f, 2, "terminal=0 local=0", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.services.local_riding = c.local_riding;
        f.services.remote_pair = c.remote_pair;
        // A reaction montage is on offer, so the missing reaction below is not for want of one.
        f.services.reaction_montage = 1234;
        const std::uint32_t attacker = c.target == kLocal ? kBob : kLocal;
        f.feed(hit(attacker, c.target, 5).put(36, c.health_after).put(44, c.flags));
        EXPECT_EQ(f.stage(), "hit-result-mount-pair-owned") << c.what;
        EXPECT_EQ(f.services.tick_count("combat-presentation.log: event=mount-hit-pair-preserved attacker=" +
                                        std::to_string(attacker) + " target=" + std::to_string(c.target)),
                  1u)
            << c.what;
        EXPECT_TRUE(f.services.tick_has(c.line)) << c.what;
        EXPECT_EQ(f.services.count("clear_local_knockback"), c.local_riding ? 1u : 0u) << c.what;
        EXPECT_EQ(f.services.count("request_mount_recovery fatal-hit"), c.recovery ? 1u : 0u) << c.what;
        // The last argument repeats the terminal state, so a fatal hit by Bob on the local rider
        // gives "preserve_hit_pair 2 1".
        EXPECT_EQ(f.services.count(std::string("preserve_hit_pair ") + std::to_string(attacker) + (c.recovery ? " 1" : " 0")),
                  c.local_riding ? 1u : 0u)
            << c.what;
        // A rider never plays a hit reaction and no dump follows.
        EXPECT_EQ(f.services.count("choose_hit_reaction"), 0u) << c.what;
        EXPECT_EQ(f.services.count("start_local_hit_displacement"), 0u) << c.what;
        EXPECT_EQ(f.services.count("write_combat_debug"), 0u) << c.what;
    }
}

// Builds a block: no damage, no flags and surface 2. The request sequence stays 9 for all of them,
// so it is the action id that makes two blocks between the same players distinct.
Msg block(std::uint32_t attacker, std::uint32_t target, std::uint32_t action) {
    return hit(attacker, target, 9, 6).put(19, action).put(32, 0.0f).put(44, std::uint16_t{0}).u8(48, 2);
}

TEST(HitResultSteps, BlocksSparkOnTheBlockingSideAndTheRingForgetsTheOldest) {
    Fixture f;
    f.feed(block(kLocal, kBob, 1));
    EXPECT_EQ(f.services.count("spawn_block_contact 2"), 1u) << "the remote target's proxy";
    EXPECT_EQ(f.services.count("write_combat_debug"), 0u) << "no dump for a block";
    const std::function<void(Msg&)> not_blocks[] = {[](Msg& m) { m.put(44, std::uint16_t{1}); },
                                                    [](Msg& m) { m.u8(48, 1); }};
    for (const auto& spoil : not_blocks) {
        Msg m = block(kBob, kLocal, 500);
        // Each spoiler changes one field of a proper block, and the count below names no target,
        // so a spark on the local side would show up too.
        spoil(m);
        f.feed(m);
    }
    EXPECT_EQ(f.services.count("spawn_block_contact"), 1u) << "flags or a surface other than 2";
    // 128 more blocks push the first out of the ring; the newest ones stay.
    for (std::uint32_t a = 2; a <= 129; ++a) f.feed(block(kLocal, kBob, a));
    EXPECT_EQ(f.session.combat.blocked_hits.size(), 128u);
    f.feed(block(kLocal, kBob, 129));
    EXPECT_EQ(f.services.count("spawn_block_contact 2"), 129u) << "the newest is still known";
    // Action 1 is no longer remembered, so it sparks as a new block and raises the count from 129
    // to 130.
    f.feed(block(kLocal, kBob, 1));
    EXPECT_EQ(f.services.count("spawn_block_contact 2"), 130u) << "the oldest was dropped";
}

// Damage and maximum health are capped at 100000 and a negative remaining health becomes 0, while
// the small fields at offsets 46 to 49 arrive unchanged.
TEST(HitResultSteps, ValuesOfAnAcceptedHitAreStoredClamped) {
    Fixture f;
    f.feed(hit(kLocal, kBob, 5).put(32, 2.0e5f).put(36, -5.0f).put(40, 3.0e5f).u8(46, 3).put(44, std::uint16_t{3}).u8(47, 2).u8(
        48, 1).u8(49, 1));
    const CombatState& c = f.session.combat;
    EXPECT_EQ(c.damage, 100000.0f);
    EXPECT_EQ(c.targetHealthAfter, 0.0f);
    EXPECT_EQ(c.targetMaxHealth, 100000.0f);
    EXPECT_EQ(c.reactionKind, 3);
    EXPECT_EQ(c.direction, 2);
    EXPECT_EQ(c.surface, 1);
    EXPECT_EQ(c.variant, 1);
    EXPECT_EQ(c.knockdownsReceived, 1u);
    EXPECT_EQ(c.hitResultsAccepted, 1u);
    // A remote knockdown is the life state's to show.
    EXPECT_EQ(f.stage(), "hit-result-remote-fatal-life-state-pending");
    EXPECT_EQ(f.services.count("choose_hit_reaction"), 0u);
    EXPECT_EQ(f.bob().actionType, 0);
    // Neither side known: accepted, nothing shown.
    f.feed(hit(0, 0, 5));
    EXPECT_EQ(f.stage(), "hit-result-accepted-unrelated");
    // One dump for each of the two hits: unlike blocks and riding pairs, an unrelated hit is still
    // dumped.
    EXPECT_EQ(f.services.count("write_combat_debug"), 2u);
}

TEST(HitResultSteps, ARemoteReactionReplacesTheRunningActionAndHoldsThePresentation) {
    struct Case {
        const char* what;
        std::uint8_t kind, direction, variant;
        bool generic;
        std::uint32_t duration;
    };
    // Kinds 0 and 1 ignore the packet's duration of 100: direction 1 with variant 0 and a specific
    // montage lasts 1767 ms, the other plain cases 1633. Kind 2 takes the packet's duration but
    // keeps it within 3800 to 6800, so 100 becomes 3800 and 10000 becomes 6800.
    const Case cases[] = {
        {"plain, direction 1", 0, 1, 0, false, 1767},
        {"plain, direction 1, alternate", 1, 1, 1, false, 1633},
        {"plain, direction 0", 0, 0, 0, false, 1633},
        {"plain, generic montage", 0, 1, 0, true, 1633},
        {"knockback below the floor", 2, 0, 0, false, 3800},
        {"knockback above the ceiling", 2, 0, 0, false, 6800},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.services.reaction_montage = 1234;
        f.services.reaction_generic = c.generic;
        RemotePlayerState& b = f.bob();
        b.equipmentInCombat = true;
        b.equipmentWeapon = 3;
        b.equipmentStance = 2;
        b.actionType = 7;  // already reacting to an earlier hit
        b.visualActive = true;
        b.montageSampled = true;
        b.hit_reaction_visuals = 4;
        // Far longer than any hold a reaction here would set (at most 6800 + 500 ms), to show that
        // a hit can extend the hold but not shorten it.
        b.presentation_hold_ms = f.tick + 100000;
        // The expected duration doubles as the marker for the ceiling case, the only one that
        // needs a long packet duration.
        const std::uint32_t packet_ms = c.duration == 6800 ? 10000 : 100;
        f.feed(hit(kLocal, kBob, 5).u8(46, c.kind).u8(47, c.direction).u8(49, c.variant).put(23, std::uint64_t{777}).put(
            50, packet_ms));
        EXPECT_EQ(f.stage(), "hit-result-remote-reaction-pending") << c.what;
        EXPECT_EQ(b.durationMs, c.duration) << c.what;
        EXPECT_EQ(b.remoteHitReactionRestarts, 1u) << c.what;
        EXPECT_EQ(f.services.count("reset_remote_action_state 2"), 1u) << c.what;
        EXPECT_EQ(b.visualEventId, 5u) << c.what;
        EXPECT_EQ(b.actionFlags, 0x31) << c.what;
        EXPECT_EQ(b.actionWeapon, 3) << c.what;
        EXPECT_EQ(b.actionStance, 2) << c.what;
        EXPECT_EQ(b.actionInteraction, c.variant) << c.what;
        EXPECT_EQ(b.hitDirection, c.direction) << c.what;
        // The server time is kept from the packet, but the start used for playback is the local
        // tick.
        EXPECT_EQ(b.actionServerMs, 777u) << c.what;
        EXPECT_EQ(b.actionStartMs, f.tick) << c.what;
        EXPECT_FALSE(b.montageSampled) << c.what;
        EXPECT_FALSE(b.visualActive) << c.what;
        EXPECT_EQ(b.presentation_hold_ms, f.tick + 100000) << c.what << ": a longer hold stays";
        // A record at rest: nothing to restart, an old montage sample goes, the hold is set.
        b.visualPending = b.visualActive = false;
        b.montageSampled = true;
        b.presentation_hold_ms = 0;
        // Uses request 6 because a repeat of 5 from the same attacker would count as a duplicate.
        f.feed(hit(kLocal, kBob, 6).u8(46, c.kind).u8(47, c.direction).u8(49, c.variant).put(50, packet_ms));
        EXPECT_EQ(b.remoteHitReactionRestarts, 1u) << c.what;
        EXPECT_EQ(f.services.count("reset_remote_action_state 2"), 1u) << c.what;
        EXPECT_FALSE(b.montageSampled) << c.what;
        EXPECT_TRUE(b.visualPending) << c.what;
        // The hold outlasts the reaction by 500 ms: a duration of 1767 holds until tick + 2267.
        EXPECT_EQ(b.presentation_hold_ms, f.tick + c.duration + 500) << c.what;
    }
    // The duplicate test is per attacker: the same request sequence of another attacker (here the
    // world, attacker 0) is a new hit.
    Fixture f;
    f.services.reaction_montage = 1234;
    f.feed(hit(0, kBob, 5));
    // Cleared so that the stage checked below must have been written by the second hit.
    f.session.combat.combat_stage.clear();
    f.feed(hit(kLocal, kBob, 5));
    EXPECT_EQ(f.stage(), "hit-result-remote-reaction-pending");
    EXPECT_EQ(f.services.count("start_remote_hit_displacement 2"), 2u);
}

// The same packet is fed twice to separate two rules: displacement happens once per hit whatever
// the life state, while the reaction is attempted on every delivery as long as the player is alive
// and the hit is not terminal.
TEST(HitResultSteps, TheLocalPlayerReactsOnlyWhileAliveAndIsPushedOncePerHit) {
    struct Case {
        const char* what;
        std::uint16_t flags;
        std::uint8_t life_state;
        bool reacts;
    };
    const Case cases[] = {
        {"alive", 2, 0, true},
        {"terminal hit", 3, 0, false},
        {"already downed", 2, 1, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.session.local_life.lifeState = c.life_state;
        f.feed(hit(kBob, kLocal, 5).put(44, c.flags));
        f.feed(hit(kBob, kLocal, 5).put(44, c.flags));
        EXPECT_EQ(f.services.count("start_local_hit_displacement"), 1u) << c.what << ": once per hit";
        EXPECT_EQ(f.session.combat.localHitVisualAttempts, c.reacts ? 2u : 0u) << c.what;
        EXPECT_EQ(f.services.count("play_local_hit_reaction"), c.reacts ? 2u : 0u) << c.what;
        // The alive flag follows bit 0 of the hit's flags and not lifeState, so the downed case
        // with flags 2 expects true.
        EXPECT_EQ(f.session.local_life.local_life_alive, (c.flags & 1) == 0) << c.what;
        // The health target is taken from the hit in every case, including those where no reaction
        // plays.
        EXPECT_EQ(f.session.authoritative_health.target, 80.0f) << c.what;
    }
}

// A hit between two remote players reacts on the target's record, though the impact sound step
// looked at the attacker's.
TEST(HitResultSteps, AHitBetweenTwoRemotePlayersReachesTheTarget) {
    Fixture f;
    f.join(kCara);
    f.services.reaction_montage = 1234;
    f.feed(hit(kCara, kBob, 5));
    EXPECT_EQ(f.services.count("start_remote_hit_displacement 2"), 1u);
    EXPECT_EQ(f.bob().actionType, 7);
    // The target's record carries the attacker's id in this field.
    EXPECT_EQ(f.bob().actionAuxWord, kCara);
    // The attacker's own record must stay without an action, which would fail if the reaction were
    // written to the wrong side.
    EXPECT_EQ(f.session.registry.find_player_state(kCara)->actionType, 0);
}

}  // namespace
