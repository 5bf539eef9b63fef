// Ranged messages step by step: the owner's refusals, the state and sync records with their
// order, tombstone and release queue, the release proof of a projectile, the shot slots and the
// hit result an arrow's impact becomes.

#include <gtest/gtest.h>

#include "handler_fixture.hpp"

namespace {

using namespace handler_test;

// A type-41 state of a player's bow (or the given weapon).
Msg state(std::uint32_t id, std::uint32_t action, std::uint32_t shot, std::uint64_t server_ms, std::uint8_t phase,
          std::uint16_t flags = 3, std::uint8_t disposition = 1, std::uint8_t weapon = 7) {
    // The action time at 19 and the phase time at 27 both get server_ms; a case that needs them
    // apart puts a new value at 27 afterwards, since a later put at the same offset wins. The
    // defaults describe a state in force (disposition 1) with the weapon in hand. Disposition 2 is
    // a refusal and 4 a withdrawal; flags 1 instead of 3 takes the weapon out of the hand.
    Msg m(MessageType::RangedState, 91);
    return m.put(7, id).put(11, action).put(15, shot).put(19, server_ms).put(27, server_ms).u8(39, weapon).u8(40, phase).u8(
        41, disposition).put(45, flags);
}

// A type-48 sync of a player's ranged hand.
Msg sync(std::uint32_t action, std::uint64_t server_ms, std::uint8_t weapon, std::uint8_t phase, std::uint16_t flags = 3) {
    // Action and times sit where a state has them, but weapon, phase and flags are at 51, 52 and
    // 55 instead of 39, 40 and 45. A sync names no shot here.
    Msg m(MessageType::RangedSync, 95);
    return m.put(7, kBob).put(11, action).put(19, server_ms).put(27, server_ms).u8(51, weapon).u8(52, phase).put(55, flags);
}
// The clear form has no action, no weapon, phase 17 and the flag 0x80 alone. The same flag with
// phase 16 and a weapon is a neutral cancel instead, which empties the release queue but leaves no
// tombstone.
Msg clear_form(std::uint64_t server_ms) { return sync(0, server_ms, 0, 17, 0x80); }

// Offset 7 holds the projectile's own id, and the player moves to 11. That puts action, shot and
// time four bytes further on than in a state.
Msg projectile(std::uint32_t id, std::uint32_t action, std::uint32_t shot, std::uint64_t server_ms, std::uint8_t weapon = 7) {
    Msg m(MessageType::RangedProjectile, 87);
    return m.put(7, id).put(11, kBob).put(15, action).put(19, shot).put(23, server_ms).u8(31, weapon).put(75, 1.0f);
}

// Serves the stored state and the kept aim start alike; a copy that was reset reads 0, which the
// tests take as "none".
std::uint32_t stored_action(const MessageCopy<91>& copy) { return word(copy.data(), 11); }

TEST(RangedSteps, TheOwnStateCountsOnlyARefusal) {
    Fixture f;
    f.feed(state(kLocal, 3, 4, 1000, 10));
    EXPECT_EQ(f.session.ranged.statesReceived, 1u);
    EXPECT_EQ(f.session.ranged.localRejectionsReceived, 0u) << "a state in force is no refusal";
    EXPECT_EQ(f.ranged(), "");
    EXPECT_EQ(f.services.tick_count("ranged-sync.log"), 0u);

    // This differs from the first message in its disposition 2 and the reason at byte 42. Phase 10
    // is printed as Release in both the stage and the log line.
    f.feed(state(kLocal, 3, 4, 1000, 10, 3, 2).u8(42, 7));
    EXPECT_EQ(f.session.ranged.statesReceived, 2u);
    EXPECT_EQ(f.session.ranged.localRejectionsReceived, 1u);
    EXPECT_EQ(f.session.ranged.localLastRejectReason, 7);
    EXPECT_EQ(f.ranged(), "local-rejected-Release-reason-7");
    EXPECT_TRUE(f.services.tick_has("stage=local-release-rejected actionId=3 shotId=4 phase=Release reason=7"));

    // With shot 0 the stage still changes, but the log count stays at the 1 left by the refusal
    // above.
    f.feed(state(kLocal, 5, 0, 1000, 4, 3, 2).u8(42, 9));
    EXPECT_EQ(f.ranged(), "local-rejected-Aiming-reason-9");
    EXPECT_EQ(f.services.tick_count("ranged-sync.log"), 1u) << "a refusal without a shot writes no line";
}

// One player's states in order: what each stores, queues, keeps as its aim start and marks.
TEST(RangedSteps, StatesInOrder) {
    // The steps share one fixture, so each starts from what the one before stored, and moving a
    // row changes the expectations after it. The action id decides first, then the time within the
    // same action: action 6 is dropped after 7 even with the later time 1006, and action 7 at 1004
    // is dropped after 1005.
    Fixture f;
    struct Step {
        const char* what;
        Msg message;
        std::uint32_t action;      // the stored state's action id afterwards
        std::uint32_t aim_action;  // the kept aim start's action id (0: none)
        std::uint8_t queued;
        // The first follows the action, phase and phase time, the second the item and the in-hand
        // bit. The draw of action 6 sets both because its flags go from 1 back to 3; the aim start
        // of action 7 after it leaves the hand as it was and sets the first alone.
        bool armed, refresh;
        // A dropped message writes no stage, so its row expects the text of the step before.
        const char* stage;
    } steps[] = {
        {"an aim start in hand", state(kBob, 5, 0, 1001, 3), 5, 5, 0, true, true, "remote-state-AimStart"},
        {"the same state again", state(kBob, 5, 0, 1001, 3), 5, 5, 0, false, false, "remote-state-AimStart"},
        {"an aim start not in hand is not kept", state(kBob, 6, 0, 1002, 3, 1), 6, 5, 0, true, true,
         "remote-state-AimStart"},
        {"a draw ends the aim start", state(kBob, 6, 0, 1003, 8), 6, 0, 0, true, true, "remote-state-Drawing"},
        {"a new aim start", state(kBob, 7, 0, 1004, 3), 7, 7, 0, true, false, "remote-state-AimStart"},
        {"a refused aim ends it", state(kBob, 7, 0, 1005, 4, 3, 2), 7, 0, 0, true, false, "remote-state-Aiming"},
        {"an older action is ignored", state(kBob, 6, 1, 1006, 10), 7, 0, 0, false, false, "remote-state-Aiming"},
        {"an older time of the action is ignored", state(kBob, 7, 0, 1004, 4), 7, 0, 0, false, false,
         "remote-state-Aiming"},
        {"only the phase time moves", state(kBob, 7, 0, 1005, 4, 3, 2).put(27, std::uint64_t{1100}), 7, 0, 0, true, false,
         "remote-state-Aiming"},
        {"only the item changes", state(kBob, 7, 0, 1005, 4, 3, 2).put(27, std::uint64_t{1100}).put(47, std::uint32_t{77}),
         7, 0, 0, false, true, "remote-state-Aiming"},
        {"only the in-hand bit changes",
         state(kBob, 7, 0, 1005, 4, 1, 2).put(27, std::uint64_t{1100}).put(47, std::uint32_t{77}), 7, 0, 0, false, true,
         "remote-state-Aiming"},
        {"a release is queued", state(kBob, 8, 1, 1007, 10), 8, 0, 1, true, true, "remote-state-Release"},
        {"a withdrawn state empties the queue", state(kBob, 9, 0, 1008, 2, 3, 4), 9, 0, 0, true, false,
         "remote-state-Relaxed"},
        {"another release", state(kBob, 10, 2, 1009, 10), 10, 0, 1, true, false, "remote-state-Release"},
        {"a neutral unequip empties it", state(kBob, 11, 0, 1010, 17, 0x80), 11, 0, 0, true, true,
         "remote-state-Unequipped"},
    };
    std::uint32_t n = 0;
    for (Step& s : steps) {
        RemotePlayerState& r = f.bob();
        // Both marks are cleared before the message; otherwise a true left by an earlier step
        // would pass for one set by this step.
        r.animationPassArmed = r.items.ranged.refresh = false;
        f.feed(s.message);
        // Dropped messages count too: the receive counter is raised whether or not the order check
        // lets the state through.
        ++n;
        EXPECT_EQ(f.session.ranged.statesReceived, n) << s.what;
        EXPECT_EQ(stored_action(r.ranged_state), s.action) << s.what;
        EXPECT_EQ(stored_action(r.aim_start_state), s.aim_action) << s.what;
        // No step advances the clock, so f.tick is the receive time throughout. When the aim start
        // ends, its time must go back to 0 together with the record.
        EXPECT_EQ(r.aimStartMs, s.aim_action != 0 ? f.tick : 0u) << s.what;
        EXPECT_EQ(r.bow_release_count, s.queued) << s.what;
        EXPECT_EQ(r.animationPassArmed, s.armed) << s.what;
        EXPECT_EQ(r.items.ranged.refresh, s.refresh) << s.what;
        EXPECT_EQ(f.ranged(), s.stage) << s.what;
    }
    // Of the 15 messages two are dropped, which leaves 13 stored. Two of those have flags 1 and
    // one has 0x80, so they log other arguments, and 10 remain with weapon 7 and flags 3. The
    // repeated identical state is among them.
    EXPECT_EQ(f.services.count("ranged_hand_edges 7 3"), 10u) << "every stored state reaches the hand edges";
    EXPECT_TRUE(f.services.tick_has("stage=remote-release-state player=2 actionId=8 shotId=1 phase=Release latch=1"));
}

TEST(RangedSteps, TheClearTombstoneHoldsBowsAndCrossbowsAndStatesWithoutATime) {
    Fixture f;
    // The clear names action 0, so action 41 in the cases below is newer by its id, and it is the
    // server time that refuses it. A time of 0 counts as before the clear.
    f.feed(clear_form(5000));
    struct Case {
        const char* what;
        Msg message;
        bool refused;
    } cases[] = {
        {"a bow state without a server time", state(kBob, 41, 0, 0, 1), true},
        {"a crossbow state before the clear", state(kBob, 41, 0, 4999, 1, 3, 1, 8), true},
        {"a crossbow state after the clear", state(kBob, 41, 0, 5001, 1, 3, 1, 8), false},
    };
    std::uint32_t rejects = 0;
    for (Case& c : cases) {
        f.feed(c.message);
        rejects += c.refused;
        EXPECT_EQ(f.bob().tombstoneRejects, rejects) << c.what;
        // Compared as two booleans so that both outcomes are checked: the accepted state must also
        // replace the rejection text left by the case before it.
        EXPECT_EQ(f.ranged() == "remote-action-rejected-by-clear-tombstone", c.refused) << c.what;
    }
}

// A player's syncs in order, the clear form and what it resets, and the tombstone it leaves.
TEST(RangedSteps, SyncsInOrderAndTheClearForm) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    const auto stored_sync = [&] { return word(r.ranged_sync.data(), 11); };

    // The sync has the item at 59 and the ammo at 57, while a state has them at 47 and 59.
    f.feed(sync(20, 2000, 7, 1).put(59, std::uint32_t{77}).put(57, std::uint16_t{12}));
    EXPECT_EQ(stored_sync(), 20u);
    EXPECT_EQ(f.ranged(), "remote-sync-Equipped");
    EXPECT_EQ(f.services.count("ranged_hand_edges 7 3"), 1u);

    // The action id is newer than 20 but the time is 1 ms older than 2000: between two syncs the
    // time alone is enough to drop one.
    f.feed(sync(21, 1999, 7, 2));
    EXPECT_EQ(stored_sync(), 20u) << "older than the last sync";
    EXPECT_EQ(f.ranged(), "remote-sync-Equipped") << "dropped without a word";

    r.animationPassArmed = false;
    // The phase time is put back to the first sync's 2000 and the item repeated, so that neither
    // of them can be what arms the animation pass.
    f.feed(sync(20, 2001, 7, 2).put(59, std::uint32_t{77}).put(27, std::uint64_t{2000}));
    EXPECT_TRUE(r.animationPassArmed) << "only the phase changed";
    EXPECT_EQ(f.ranged(), "remote-sync-Relaxed");

    f.feed(state(kBob, 30, 0, 3000, 3));
    // This sync is later than both the last sync and the state, yet its action 25 is older than
    // the state's 30. Syncs are therefore checked against the stored state's action as well.
    f.feed(sync(25, 3001, 7, 4));
    EXPECT_EQ(stored_sync(), 20u);
    EXPECT_EQ(f.ranged(), "remote-sync-rejected-by-newer-action-identity");

    // 2500 lies after the last stored sync (2001) but before the state (3000), so the state's time
    // is what turns the clear away.
    f.feed(clear_form(2500));
    EXPECT_EQ(r.clearServerTimeMs, 0u) << "a clear older than the state is ignored";
    EXPECT_EQ(stored_action(r.ranged_state), 30u);

    f.feed(state(kBob, 31, 5, 3002, 10));
    EXPECT_EQ(r.bow_release_count, 1);
    f.feed(sync(32, 3003, 7, 16, 0x80));
    EXPECT_EQ(r.bow_release_count, 0) << "a neutral cancel of the bow empties the queue";
    EXPECT_EQ(stored_sync(), 32u);

    // Sets up what the clear has to undo: a crossbow action in progress (weapon 8) and a weapon in
    // hand. The state and sync that follow add a queued release and the action ids 33 and 34.
    r.actionWeapon = 8;
    r.handStateInHand = r.weaponInHand = true;
    r.animationPassArmed = false;
    f.feed(state(kBob, 33, 6, 3004, 10));
    f.feed(sync(34, 3005, 7, 1));
    f.feed(clear_form(4000));
    EXPECT_EQ(f.ranged(), "authoritative-ranged-clear-tombstoned");
    // The clear itself names action 0, so its own id could not hold back older actions; the
    // highest of 34, 33 and 0 is kept.
    EXPECT_EQ(r.clearActionId, 34u) << "the newest of the sync's, the state's and the message's";
    EXPECT_EQ(r.clearServerTimeMs, 4000u);
    EXPECT_EQ(word(r.ranged_state.data(), 7), 0u) << "the state is reset";
    EXPECT_EQ(r.bow_release_count, 0);
    // After a clear the hand is known to be empty, which is different from not knowing what it
    // holds.
    EXPECT_TRUE(r.handStateKnown);
    EXPECT_FALSE(r.handStateInHand);
    EXPECT_FALSE(r.weaponInHand);
    EXPECT_TRUE(r.animationPassArmed);
    EXPECT_EQ(f.services.count("reset_remote_action_state 2"), 1u) << "a crossbow action ends with the clear";
    EXPECT_EQ(r.actionWeapon, 0);

    f.feed(clear_form(0));
    EXPECT_EQ(r.clearServerTimeMs, 4000u) << "a clear without a time keeps the tombstone's";
    // Action 40 is newer than the tombstone's 34, so the time decides. Had the clear without a
    // time overwritten 4000 with 0, the time 3999 would have passed.
    f.feed(sync(40, 3999, 7, 1));
    EXPECT_EQ(r.tombstoneRejects, 1u);
    EXPECT_EQ(f.ranged(), "remote-sync-rejected-by-clear-tombstone");
    // Byte 51 is the weapon: 0 comes from the clear form, and the refused sync would have left 7.
    EXPECT_EQ(r.ranged_sync[51], 0) << "the clear stays stored";
}

TEST(RangedSteps, TheClearEndsAnAimStart) {
    Fixture f;
    f.feed(state(kBob, 5, 0, 1000, 3));
    // Asserted so that the zero expected below shows the clear's work and not an aim start that
    // was never kept.
    ASSERT_EQ(stored_action(f.bob().aim_start_state), 5u);
    f.feed(clear_form(2000));
    EXPECT_EQ(stored_action(f.bob().aim_start_state), 0u);
    EXPECT_EQ(f.bob().aimStartMs, 0u);
}

TEST(RangedSteps, AProjectileIsAReleaseProofOfTheBowAndTakesASlot) {
    Fixture f;
    // The state and the sync carry different ammo, 12 and 3, so the release entry built from a
    // projectile shows which of them it was taken from.
    f.feed(state(kBob, 40, 5, 1000, 8).put(59, std::uint16_t{12}));
    f.feed(sync(40, 1000, 7, 8).put(57, std::uint16_t{3}));
    // The projectile arrives without a release state before it, so the handler builds the queue
    // entry itself, in the layout of a state. Velocity (3, 0, 4) has length 5 and becomes the
    // direction (0.6, 0, 0.8).
    f.feed(projectile(500, 40, 5, 1100).u8(32, 9).put(33, std::uint16_t{0xFF0C}).put(35, std::uint32_t{77}).put(55, 3.0f).put(
        59, 0.0f).put(63, 4.0f).put(43, kNaN));
    RemotePlayerState& r = f.bob();
    ASSERT_EQ(r.bow_release_count, 1);
    const std::uint8_t* p = r.bow_release_queue[0].data();
    EXPECT_EQ(p[40], 12) << "Recovery";
    EXPECT_EQ(p[43], 9);
    // Of the projectile's 0xFF0C the low 0x0C is left and the high byte is dropped; with 0xC3
    // added the entry's flags are 0xCF.
    EXPECT_EQ(half(p, 45), 0x0C | 0xC3);
    EXPECT_EQ(word(p, 47), 77u);
    EXPECT_EQ(half(p, 59), 12) << "the ammo of the state of this shot";
    EXPECT_FLOAT_EQ(real(p, 75), 0.6f);
    EXPECT_FLOAT_EQ(real(p, 83), 0.8f);
    EXPECT_EQ(real(p, 63), 0.0f) << "a NaN origin component is 0";
    EXPECT_TRUE(f.services.tick_has("stage=remote-release-projectile-proof player=2 actionId=40 shotId=5 latch=1"));
    EXPECT_TRUE(f.services.tick_has("stage=remote-projectile-received player=2 projectileId=500 actionId=40 shotId=5 weapon=7"));

    // The stored state is still that of shot 5, so its ammo does not apply to shot 6.
    f.feed(projectile(501, 41, 6, 1200));
    ASSERT_EQ(r.bow_release_count, 2);
    EXPECT_EQ(half(r.bow_release_queue[1].data(), 59), 3) << "another shot takes the sync's ammo";

    f.feed(projectile(502, 42, 7, 1300, 8));
    EXPECT_EQ(r.bow_release_count, 2) << "a crossbow bolt is no bow release";

    const RangedShotSlot& slot = r.ranged_shots[0];
    EXPECT_TRUE(slot.active && slot.spawn_pending);
    EXPECT_EQ(slot.position[0], 0.0f);
    // The slot keeps the velocity as it was sent, 4.0, while the release entry above holds the
    // normalised 0.8.
    EXPECT_EQ(slot.launch_velocity[2], 4.0f);
    EXPECT_EQ(f.session.ranged.projectilesReceived, 3u);
    EXPECT_EQ(f.ranged(), "projectile-spawn-pending");

    // The first repeat has a known projectile id with a new action and shot. The second has a new
    // id but shot 6, which projectile 501 already took. Either match is enough to refuse it, and
    // neither is counted as received.
    f.feed(projectile(500, 43, 8, 1400));
    EXPECT_EQ(f.ranged(), "duplicate-projectile-spawn-ignored");
    f.feed(projectile(503, 44, 6, 1400));
    EXPECT_EQ(f.ranged(), "duplicate-projectile-shot-ignored");
    EXPECT_EQ(f.session.ranged.projectilesReceived, 3u);

    f.feed(clear_form(2000));
    // Read after the clear, which empties the queue itself, so that the comparison shows the
    // projectile's effect alone.
    const std::uint8_t before = r.bow_release_count;
    f.feed(projectile(504, 45, 9, 1999));
    EXPECT_EQ(r.bow_release_count, before) << "no release proof under the clear tombstone";

    // Calls the handler directly instead of feeding the message. The local player is the owner at
    // offset 11, and the owner gets no visual from the message.
    receive_ranged_projectile(f.session, projectile(505, 46, 10, 3000).put(11, kLocal).b.data());
    EXPECT_EQ(f.ranged(), "owner-projectile-visual-suppressed");
}

TEST(RangedSteps, AFullSlotTableKeepsItsShots) {
    Fixture f;
    // The shot numbers differ, so the duplicate rule drops none of them, and weapon 8 keeps the
    // bow's release queue out of it. Ids 600 to 631 fill the 32 slots; 632 is turned away instead
    // of replacing the oldest.
    for (std::uint32_t i = 0; i < 33; ++i) f.feed(projectile(600 + i, 0, i + 1, 1000, 8));
    EXPECT_EQ(f.ranged(), "projectile-capacity-reached");
    // The slot's shot_id holds the projectile id, not the shot number, which is 1 here.
    EXPECT_EQ(f.bob().ranged_shots[0].shot_id, 600u);
    EXPECT_EQ(f.session.ranged.projectilesReceived, 32u);
}

TEST(RangedSteps, UpdatesClearsAndImpactsOfAShot) {
    Fixture f;
    for (std::uint32_t i = 0; i < 3; ++i) f.feed(projectile(700 + i, 0, i + 1, 1000, 8));
    RangedShotSlots& slots = f.bob().ranged_shots;
    int visual = 0;
    // A non-null actor is what marks a shot as having a live visual; the int just supplies an
    // address. Slot 1 is left without one for the clear below.
    slots[0].actor = &visual;

    // Moves the clock off the spawn time, so that last_update_ms can be told from a value set at
    // the spawn.
    f.advance(40);
    Msg update(MessageType::RangedShotUpdate, 47);
    update.put(7, std::uint32_t{700}).put(11, std::uint32_t{1}).put(35, 5.0f).put(39, kNaN);
    f.feed(update);
    EXPECT_EQ(slots[0].update_sequence, 1u);
    EXPECT_EQ(slots[0].last_update_ms, f.now);
    EXPECT_EQ(slots[0].velocity[0], 5.0f);
    EXPECT_EQ(slots[0].velocity[1], 0.0f) << "a NaN velocity component keeps its value";
    EXPECT_EQ(f.session.ranged.shotUpdatesReceived, 1u);

    Msg clear(MessageType::RangedShotClear, 20);
    f.feed(clear.put(7, std::uint32_t{700}));
    EXPECT_TRUE(slots[0].terminal);
    EXPECT_FALSE(slots[0].spawn_pending);
    EXPECT_FALSE(slots[0].visual_missing);
    EXPECT_EQ(slots[0].expires_at_ms, f.now + 180.0) << "a live visual fades out";
    EXPECT_EQ(slots[0].fade_out_at_ms, f.now + 2000.0);
    EXPECT_EQ(f.session.ranged.shotClearsReceived, 1u);
    f.feed(clear.put(7, std::uint32_t{701}));
    EXPECT_TRUE(slots[1].visual_missing);
    EXPECT_EQ(slots[1].expires_at_ms, f.now) << "no visual: it goes at once";

    // Sequence 2 is newer than the stored 1, so the order cannot be the reason for dropping it;
    // the slot's terminal mark is.
    f.feed(update.put(11, std::uint32_t{2}).put(35, 9.0f));
    EXPECT_EQ(slots[0].velocity[0], 5.0f) << "an ended shot takes no update";

    slots[2].actor = &visual;
    Msg impact(MessageType::RangedImpact, 79);
    // The shooter, the target and the value at 67 are filled in as for a player impact. Byte 32 is
    // 2 instead of 1, and that kind alone keeps the impact from becoming a hit.
    impact.put(7, std::uint32_t{702}).put(11, kBob).put(15, kLocal).u8(32, 2).put(43, 10.0f).put(47, 20.0f).put(51, 30.0f).put(67, 5.0f);
    f.feed(impact);
    EXPECT_TRUE(slots[2].terminal);
    EXPECT_FALSE(slots[2].spawn_pending);
    EXPECT_EQ(slots[2].expires_at_ms, f.now + 220.0);
    EXPECT_EQ(slots[2].position[1], 20.0f);
    EXPECT_EQ(f.session.ranged.impactsReceived, 1u);
    EXPECT_EQ(f.session.combat.hitResultsReceived, 0u) << "a world impact is no hit";
    EXPECT_EQ(f.ranged(), "authoritative-world-impact");
}

TEST(RangedSteps, APlayerImpactBecomesAHitResult) {
    // No projectile was fed before the impact, so the hit result has to come from the impact
    // message itself and not from a shot slot.
    Fixture f;
    Msg impact(MessageType::RangedImpact, 79);
    impact.put(7, std::uint32_t{0xC0000005u}).put(11, kBob).put(15, kLocal).put(19, std::uint32_t{44}).u8(32, 1).u8(33, 1);
    impact.put(43, 1.0f).put(47, 2.0f).put(51, 3.0f).put(55, 3.0f).put(59, 4.0f).put(67, 12.0f).put(71, 0.0f).put(75, 90.0f);
    f.feed(impact);
    ASSERT_EQ(f.session.combat.hitResultsReceived, 1u);
    const std::uint8_t* h = f.services.last_hit.data();
    EXPECT_EQ(word(h, 7), kBob);
    EXPECT_EQ(word(h, 11), kLocal);
    // The id 0xC0000005 comes out as 0x40000005: bit 31 is cleared and the low part is kept.
    EXPECT_EQ(word(h, 15), 0x40000005u);
    EXPECT_EQ(word(h, 19), 44u);
    EXPECT_EQ(real(h, 40), 90.0f);
    EXPECT_EQ(half(h, 44), 3) << "the hit defeats the target";
    EXPECT_EQ(word(h, 50), 1633u);
    EXPECT_EQ(real(h, 54), 1.0f);
    // The direction is normalised and reversed: (3, 4) has length 5, which gives (-0.6, -0.8).
    EXPECT_FLOAT_EQ(real(h, 66), -0.6f);
    EXPECT_FLOAT_EQ(real(h, 70), -0.8f);
    EXPECT_EQ(real(h, 74), 48.0f);
    EXPECT_EQ(f.ranged(), "authoritative-player-impact");
}

}  // namespace
