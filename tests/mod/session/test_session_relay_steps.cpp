// The action relay step by step: refusals that leave the record alone, the hit reaction's hold,
// equip transitions, timed and consumable interactions, what an accepted action stores and how
// its visual is armed, and the melee clock (swing sound lead, contact lock).

#include <gtest/gtest.h>

#include "handler_fixture.hpp"

namespace {

using namespace handler_test;

// An action of Bob's with montage 99 (flags: sent, montage given).
Msg act(std::uint32_t action_id, std::uint8_t type, std::uint8_t phase, std::uint8_t weapon = 1,
        MessageType kind = MessageType::Action) {
    // Type, phase and weapon are at 35 to 37. In the flags 0x30, bit 0x10 means sent and 0x20
    // means a montage is given. The server time at 23 is left at 0, and the action then starts at
    // its receive time. Kind Action is a live message, ActionRelay a re-sent one.
    Msg m(kind, 92);
    return m.put(7, kBob).put(11, action_id).u8(35, type).u8(36, phase).u8(37, weapon).put(41, std::uint16_t{0x30}).put(
        47, std::uint32_t{99});
}

// The server stamp of a moment `age` ms before the fixture's now.
std::uint64_t stamp(const Fixture& f, std::uint64_t age) {
    // Turns local time back into server time: the handlers add the offset, so it is subtracted
    // here, and the action's start comes out at f.tick - age. The age must not exceed f.tick, as
    // the subtraction is unsigned.
    return static_cast<std::uint64_t>(static_cast<double>(f.tick - age) - f.session.server_clock_offset_ms);
}

TEST(RelaySteps, RefusalsLeaveTheRecordAlone) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> setup;
        Msg message;
        const char* stage;  // nullptr: the stage stays empty
        // Tells where the refusal falls: 0 when the message is turned away before it is counted, 1
        // when it is counted and then refused.
        std::uint32_t received;
    };
    const Case cases[] = {
        {"combat visuals off", [](Fixture& f) { f.session.combat_visual = false; }, act(6, 3, 3), nullptr, 0},
        {"a cast belongs to the spell messages", [](Fixture&) {}, act(6, 6, 12), nullptr, 0},
        {"a knockdown holds the player", [](Fixture& f) { f.bob().transientKnockdown = true; }, act(6, 3, 3),
         "remote-action-suppressed-by-knockdown", 0},
        {"a bow in hand keeps melee out", [](Fixture& f) { f.services.hand_class = 3; }, act(6, 3, 3),
         "remote-generic-action-rejected-by-exclusive-hand-domain", 1},
        {"a rune in hand keeps a dodge out", [](Fixture& f) { f.services.hand_class = 4; }, act(6, 5, 10),
         "remote-generic-action-rejected-by-exclusive-hand-domain", 1},
        {"a newer state would cut the armed visual", [](Fixture& f) { f.bob().visualPending = true; }, act(6, 2, 2),
         nullptr, 1},
        {"an attack end of another attack", [](Fixture& f) { f.bob().actionType = 3; }, act(6, 3, 6), nullptr, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        // All three ids stand at 5, so action 6 is newer by each of them and has to be refused for
        // the reason the case sets up, not for its order.
        f.bob().actionId = f.bob().visualEventId = f.bob().actionEventWatermark = 5;
        c.setup(f);
        f.feed(c.message);
        EXPECT_EQ(f.bob().actionId, 5u) << c.what;
        EXPECT_EQ(f.session.combat.received, c.received) << c.what;
        EXPECT_EQ(f.stage(), c.stage != nullptr ? c.stage : "") << c.what;
    }
    // The bow that keeps melee out in the table lets an interaction (type 9) through. The attack
    // after it is refused and counted as a cancel, so the count moves from 0 to 1.
    Fixture f;
    f.services.hand_class = 3;
    f.feed(act(6, 9, 20).u8(40, 7));
    EXPECT_EQ(f.bob().actionId, 6u) << "an interaction is no melee action";
    EXPECT_EQ(f.bob().meleeDomainActionCancels, 0u);
    f.feed(act(7, 3, 3));
    EXPECT_EQ(f.bob().meleeDomainActionCancels, 1u);

    // On a new record the stored action id is 0 too, so action 0 is not older than it; the id
    // itself is what is refused, before the message is counted.
    Fixture g;
    g.feed(act(0, 3, 3));
    EXPECT_EQ(g.bob().actionType, 0) << "action id 0, even as the first action";
    EXPECT_EQ(g.session.combat.received, 0u);
}

TEST(RelaySteps, OnlyANewerAttackEndsAHitReaction) {
    struct Case {
        const char* what;
        Msg message;
        // Local time passed since the reaction began. For the block it is 140 ms, which does not
        // help, because its server time is still the reaction's.
        std::uint64_t after_ms;
        bool ends;
    } cases[] = {
        {"an attack at the reaction's own server time", act(6, 3, 3), 0, false},
        {"a block after 140 ms", act(6, 4, 8), 140, false},
        {"an attack at a later server time", act(6, 3, 3), 0, true},
    };
    for (Case& c : cases) {
        Fixture f;
        RemotePlayerState& r = f.bob();
        // Type 7 is the hit reaction. Its visual is still pending and its server time is 4000, the
        // value the incoming action is measured against.
        r.actionType = 7;
        r.actionId = r.visualEventId = r.actionEventWatermark = 5;
        r.visualPending = true;
        r.actionStartMs = f.tick;
        r.actionServerMs = 4000;
        f.advance(c.after_ms);
        // Action 6 is newer by id in all three cases. The one that ends the reaction is also 1 ms
        // later on the server, 4001 against 4000; an equal time is not enough.
        c.message.put(23, std::uint64_t{c.ends ? 4001u : 4000u});
        f.feed(c.message);
        EXPECT_EQ(r.actionId == 6, c.ends) << c.what;
    }
}

TEST(RelaySteps, DodgesAreCounted) {
    Fixture f;
    // Phase 10 starts the dodge and phase 11 ends it under the same action id, so an end must not
    // be dropped as a repeat of its start.
    f.feed(act(6, 5, 10));
    f.feed(act(6, 5, 11));
    EXPECT_EQ(f.bob().dodgeStartsReceived, 1u);
    EXPECT_EQ(f.bob().dodgeEndsReceived, 1u);
    EXPECT_EQ(f.session.combat.received, 2u);
}

TEST(RelaySteps, EquipTransitionsTakeTheirDurationsAndDrawOrSheath) {
    struct Case {
        std::uint8_t phase, weapon;
        std::uint32_t duration;
        const char* call;  // nullptr: no draw or sheath
    } cases[] = {{1, 2, 1800, "draw 2"}, {7, 4, 2367, "sheath 4"}, {1, 1, 1233, "draw 1"}, {7, 0, 2000, nullptr}};
    for (const Case& c : cases) {
        Fixture f;
        // The message says 50 ms and leaves out flag 0x20. The stored duration must come from the
        // phase and weapon instead, and the record must have the flag all the same.
        f.feed(act(6, 1, c.phase, c.weapon).put(41, std::uint16_t{0x10}).put(31, std::uint32_t{50}));
        EXPECT_EQ(f.bob().durationMs, c.duration) << c.call;
        EXPECT_EQ(f.bob().actionFlags & 0x20, 0x20) << c.call;
        // The sum catches a call of the wrong kind or a second one; the line below then checks the
        // kind and the weapon. Weapon 0 has a duration of 2000 but nothing to sheathe.
        EXPECT_EQ(f.services.count("draw") + f.services.count("sheath"), c.call != nullptr ? 1u : 0u) << c.weapon;
        if (c.call != nullptr) EXPECT_EQ(f.services.count(c.call), 1u);
    }
    // A two-handed draw re-sent 1800 + 250 ms late is kept, a millisecond later dropped.
    Fixture f;
    f.feed(act(6, 1, 1, 2, MessageType::ActionRelay).put(23, stamp(f, 2050)));
    EXPECT_EQ(f.bob().actionId, 6u);
    // Action 7 is newer than 6, so only its age of 2051 ms can have it dropped.
    f.feed(act(7, 1, 1, 2, MessageType::ActionRelay).put(23, stamp(f, 2051)));
    EXPECT_EQ(f.bob().actionId, 6u);
}

TEST(RelaySteps, TimedInteractionsEndOrPlayLateByTheirWindows) {
    struct Case {
        const char* what;
        // The kind goes to byte 40 of the message. Phase 20 starts an interaction, 21 ends it and
        // 22 cancels it.
        std::uint8_t kind, phase;
        MessageType type;
        // Age counts for re-sent messages only: kind 7 at 3000 ms is over when relayed but plays
        // when live. The window excludes its own end. Kind 9 can still be joined at 1933 ms, and
        // the call then says "late".
        std::uint64_t age;
        const char* call;  // the presentation call, or "reset"
    } cases[] = {
        {"kind 7 re-sent within 3000 ms", 7, 20, MessageType::ActionRelay, 2000, "apply_remote_interaction_animation 7 20"},
        {"kind 7 re-sent at 3000 ms", 7, 20, MessageType::ActionRelay, 3000, "reset"},
        {"kind 8 re-sent at 1500 ms", 8, 20, MessageType::ActionRelay, 1500, "reset"},
        {"kind 7 live at 3000 ms", 7, 20, MessageType::Action, 3000, "apply_remote_interaction_animation 7 20"},
        {"kind 9 re-sent at 1933 ms", 9, 20, MessageType::ActionRelay, 1933, "apply_remote_interaction_animation 9 20 late"},
        {"kind 9 end re-sent at 2000 ms", 9, 21, MessageType::ActionRelay, 2000, "reset"},
        {"kind 9 end", 9, 21, MessageType::Action, 0, "apply_remote_interaction_animation 9 21"},
        {"kind 7 end", 7, 21, MessageType::Action, 0, "reset"},
        {"kind 8 cancelled", 8, 22, MessageType::Action, 0, "reset"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.feed(act(6, 9, c.phase, 1, c.type).u8(40, c.kind).put(23, stamp(f, c.age)));
        const bool reset = std::string(c.call) == "reset";
        EXPECT_EQ(f.services.count("reset_remote_action_state 2"), reset ? 1u : 0u) << c.what;
        // One of the two calls must be made and the other must not, so an interaction that is over
        // is never shown first and then reset.
        EXPECT_EQ(f.services.count("apply_remote_interaction_animation"), reset ? 0u : 1u) << c.what;
        if (!reset) EXPECT_EQ(f.services.count(c.call), 1u) << c.what;
    }
    // A timed start repeated while it plays is not played again.
    Fixture f;
    f.feed(act(6, 9, 20).u8(40, 8));
    // Stands for the presentation having started the visual. Without it the repeat would not meet
    // a playing interaction.
    f.bob().visualActive = true;
    f.feed(act(6, 9, 20).u8(40, 8));
    EXPECT_EQ(f.services.count("apply_remote_interaction_animation 8 20"), 1u);
}

TEST(RelaySteps, ConsumableFreshnessAndItsEnds) {
    const auto consumable = [](std::uint32_t id, std::uint8_t phase, MessageType type = MessageType::Action) {
        // Kind 4 is the consumable, with its visual 1 at 51 and a duration of 1000 ms at 31. The
        // end cases further down wait 1001 ms to run just past it.
        return act(id, 9, phase, 1, type).u8(40, 4).put(51, std::uint32_t{1}).put(31, std::uint32_t{1000});
    };
    struct Freshness {
        MessageType type;
        std::uint64_t age;
        bool fresh;
    } freshness[] = {{MessageType::Action, 750, true}, {MessageType::Action, 751, false}, {MessageType::ActionRelay, 0, false}};
    // A live start is fresh up to and including 750 ms. A re-sent one is not fresh even at age 0.
    // The animation call is made in all three cases, so freshness does not decide whether it
    // plays.
    for (const Freshness& c : freshness) {
        Fixture f;
        f.feed(consumable(6, 20, c.type).put(23, stamp(f, c.age)));
        EXPECT_EQ(f.bob().consumableStartFresh, c.fresh) << c.age;
        EXPECT_EQ(f.bob().consumableStartAgeMs, c.age) << c.age;
        EXPECT_EQ(f.services.count("apply_remote_interaction_animation 4 20"), 1u);
    }
    {
        Fixture f;
        f.feed(consumable(6, 20).put(23, stamp(f, 100)));
        EXPECT_TRUE(f.services.tick_has("consumable-sync.log: direction=receive playerId=2 actionId=6 phase=20 "
                                        "interaction=4 visual=1 durationMs=1000 montageId=99 packetType=8"));
        f.bob().visualActive = true;
        // The repeat's stamp alone would give an age of 500 ms. Because the visual is running, the
        // first age of 100 stays and the stage reports a corrected profile.
        f.feed(consumable(6, 20).put(23, stamp(f, 500)));
        EXPECT_EQ(f.bob().consumableStartAgeMs, 100u) << "the live start keeps its bookkeeping";
        EXPECT_EQ(f.stage(), "remote-consumable-profile-corrected");
    }
    {
        // The start's two companions (profile, started without its animation) last while the same
        // action is re-sent and go with a new one.
        Fixture f;
        f.feed(consumable(6, 20).put(23, stamp(f, 100)));
        // The two marks are set by hand, in place of the presentation, to see which message clears
        // them.
        f.bob().consumableProfile = f.bob().consumableStartedWithoutAsset = true;
        f.feed(consumable(6, 20).put(23, stamp(f, 200)));
        EXPECT_TRUE(f.bob().consumableProfile && f.bob().consumableStartedWithoutAsset);
        f.feed(consumable(7, 20).put(23, stamp(f, 100)));
        EXPECT_FALSE(f.bob().consumableProfile || f.bob().consumableStartedWithoutAsset);
    }
    struct End {
        const char* what;
        MessageType start;
        bool without_asset;  // the presentation started it before its animation loaded
        bool released;
        const char* stage;
    } ends[] = {
        {"a fresh start ends quickly though its time is up", MessageType::Action, false, false, "remote-consumable-terminal-preserved"},
        {"a fresh start shown without its animation is over", MessageType::Action, true, true, ""},
        {"a re-sent start whose time is up is over", MessageType::ActionRelay, false, true, ""},
    };
    for (const End& e : ends) {
        Fixture f;
        f.feed(consumable(6, 20, e.start));
        f.bob().visualPending = true;  // the presentation armed the interaction
        f.bob().consumableStartedWithoutAsset = e.without_asset;
        // One millisecond past the duration, so the start's time is up in every case. What differs
        // is whether the start was fresh and whether it was shown without its animation.
        f.advance(1001);
        // Emptied so that an empty stage afterwards shows that the end message wrote none.
        f.session.combat.combat_stage.clear();
        f.feed(consumable(6, 21));
        // An interaction that is over both destroys the held prop and resets the action; a
        // preserved one does neither.
        EXPECT_EQ(f.services.count("release_remote_held_prop 2 destroy"), e.released ? 1u : 0u) << e.what;
        EXPECT_EQ(f.services.count("reset_remote_action_state 2"), e.released ? 1u : 0u) << e.what;
        EXPECT_EQ(f.stage(), e.stage) << e.what;
    }
}

TEST(RelaySteps, WhatAnAcceptedActionStores) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    // These values are leftovers of an earlier action, each different from what a new attack must
    // find, so the checks below show them being reset.
    r.hitReactionKind = 2;
    r.montageSampled = true;
    r.montagePlayRate = 0.5f;
    r.scriptedVisualActive = true;
    // 0x38 is the usual 0x30 plus 0x08, which goes with the marker checked below.
    f.feed(act(6, 3, 3).put(41, std::uint16_t{0x38}).put(23, stamp(f, 300)));
    EXPECT_EQ(r.hitReactionKind, 0);
    EXPECT_TRUE(r.actionMarker);
    EXPECT_FALSE(r.montageSampled) << "a new montage drops the old sample";
    EXPECT_EQ(r.montagePlayRate, 1.0f);
    EXPECT_FALSE(r.scriptedVisualActive);
    EXPECT_EQ(r.actionStartMs, f.tick - 300) << "the server's time of the action";

    Fixture g;
    // The message still carries a stamp 300 ms old. Without a known clock it cannot be turned into
    // local time, so the action must not start in the past.
    g.session.server_clock_known = false;
    g.feed(act(6, 3, 3).put(23, stamp(g, 300)));
    EXPECT_EQ(g.bob().actionStartMs, g.tick) << "without the server's clock the receive time";
}

TEST(RelaySteps, VisualsAreArmedEndedAndDeferred) {
    {
        Fixture f;
        RemotePlayerState& r = f.bob();
        // Montage 99 is still in the message; what it lacks is flag 0x20.
        f.feed(act(6, 3, 3).put(41, std::uint16_t{0x10}));
        EXPECT_FALSE(r.visualPending) << "a montage without its flag is no visual";
        f.feed(act(7, 3, 3));
        EXPECT_TRUE(r.visualPending);
        int montage = 0;
        // Puts the record in the state the presentation leaves once the montage runs: pending is
        // off, active is on and the montage is set. The same action id must then not start it
        // over.
        r.visualPending = false;
        r.visualActive = true;
        r.playing_montage = &montage;
        f.feed(act(7, 3, 3));
        EXPECT_FALSE(r.visualPending) << "the same action playing is not armed again";
    }
    {
        Fixture f;
        RemotePlayerState& r = f.bob();
        f.feed(act(6, 4, 8));
        ASSERT_TRUE(r.visualPending);
        // Phase 9 ends the block before its visual was shown, so the pending mark has to go;
        // otherwise the block would still be played after its end.
        f.feed(act(6, 4, 9));
        EXPECT_TRUE(r.endPhaseReached);
        EXPECT_FALSE(r.visualPending) << "an end disarms a block";
        f.feed(act(7, 3, 3));
        r.visualPending = false;
        r.visualActive = true;
        // Taken as a baseline, because messages before this may have restored the overlay already.
        const std::size_t restores = f.services.count("restore_remote_ground_overlay");
        f.feed(act(7, 3, 6));
        EXPECT_EQ(f.services.count("restore_remote_ground_overlay"), restores) << "a playing attack ends by itself";
        f.feed(act(8, 4, 8));
        r.visualPending = false;
        r.visualActive = true;
        f.feed(act(8, 4, 9));
        EXPECT_EQ(f.services.count("restore_remote_ground_overlay"), restores + 1) << "an abort restores at once";
    }
    {
        Fixture f;
        RemotePlayerState& r = f.bob();
        // A scripted visual is showing when a real attack arrives. The real action wins: the
        // overlay is restored and the scripted order is marked as deferred.
        r.scriptedVisualActive = r.visualPending = true;
        f.feed(act(6, 3, 3));
        EXPECT_EQ(r.scriptedDeferrals, 1u);
        EXPECT_EQ(r.scripted_stage, u"deferred-real-action-visual") << "the scripted queue's stage text";
        EXPECT_EQ(f.services.count("restore_remote_ground_overlay"), 1u);
    }
}

TEST(RelaySteps, AnOlderSampleOfTheSameMontageDoesNotMoveTheClockBack) {
    // The id matches the montage 99 that act() sends. The row is declared before the fixture
    // because the services hold just its address.
    AttackMontageEntry row{};
    row.id = 99;
    row.duration = 2.8f;
    row.hit_window_start = 0.6f;
    Fixture f;
    f.services.attack_row = &row;
    // The sample has its server time at 75, the montage position in seconds at 83, the play rate
    // at 87 and byte 91 set to say that it is there.
    f.feed(act(3, 3, 3).put(75, stamp(f, 0)).put(83, 1.0f).put(87, 1.0f).u8(91, 1));
    f.advance(100);
    // Taken at its word, position 0.5 would put the start 500 ms ago. The first sample already
    // stood at 1.0 s 100 ms earlier, so the start stays 1100 ms ago.
    f.feed(act(3, 3, 4).put(75, stamp(f, 0)).put(83, 0.5f).put(87, 1.0f).u8(91, 1));
    EXPECT_NEAR(static_cast<double>(f.tick - f.bob().actionStartMs), 1100.0, 1.0) << "1.0 s carried on by 100 ms";
}

TEST(RelaySteps, SwingSoundAndContactLock) {
    AttackMontageEntry row{};
    row.id = 99;
    row.duration = 2.8f;
    row.hit_window_start = 0.6f;
    // Weapon 1 is the one act() sends by default, so the drawn weapon agrees with the attack.
    const auto drawn = [](Fixture& f) {
        f.bob().equipmentInHand = true;
        f.bob().equipmentWeapon = 1;
    };
    {
        Fixture f;
        f.feed(act(3, 3, 3));
        EXPECT_EQ(f.bob().lastSwingActionId, 0u) << "no swing without a drawn weapon";
    }
    {
        Fixture f;
        drawn(f);
        f.services.attack_row = &row;
        f.feed(act(3, 3, 3).put(75, stamp(f, 0)).put(83, 0.0f).put(87, 0.5f).u8(91, 1));
        ASSERT_TRUE(f.bob().montageSampled);
        // The sound leads the hit window by 55 ms: 545 ms of montage take 1090 ms at rate 0.5.
        EXPECT_EQ(f.bob().swingSoundAtMs, f.tick + 1090) << "(0.6 - 0.055) s at half speed";
        const std::uint64_t swing = f.bob().swingSoundAtMs;
        f.advance(100);
        // At half speed 0.1 s of montage is 200 ms of play, though just 100 ms have passed. The
        // start therefore moves back, while the swing sound already scheduled must not follow it.
        f.feed(act(3, 3, 3).put(75, stamp(f, 0)).put(83, 0.1f).put(87, 0.5f).u8(91, 1));
        EXPECT_NE(f.bob().actionStartMs, f.tick - 100) << "the sample moved the start";
        EXPECT_EQ(f.bob().swingSoundAtMs, swing) << "one swing sound per attack";

        const std::uint64_t start = f.bob().actionStartMs;
        f.advance(100);
        // Phase 4 comes without a sample here. The contact lock tested below would shift an
        // unsampled attack, but this one already has a measured clock.
        f.feed(act(3, 3, 4));
        EXPECT_EQ(f.bob().actionStartMs, start) << "a sampled attack keeps its clock at the hit window";
    }
    struct Lock {
        // At phase 4 an unsampled attack is at least 587 ms in. After 100 ms the start is moved
        // back to 587 ms ago; after 1000 ms it is already past that and stays. The clock is moved
        // forward, never back.
        std::uint64_t after_ms, started_ms_ago;
    } locks[] = {{100, 587}, {1000, 1000}};
    for (const Lock& l : locks) {
        Fixture f;
        drawn(f);
        f.feed(act(3, 3, 3));
        f.advance(l.after_ms);
        f.feed(act(3, 3, 4));
        EXPECT_EQ(f.tick - f.bob().actionStartMs, l.started_ms_ago) << l.after_ms;
    }
}

}  // namespace
