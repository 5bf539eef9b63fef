// The session's message handlers, fed through the pump's routing: scripted animation, equipment
// and armor, ranged, action relay, spells, world items and the stream reset.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// ---- scripted animation ---------------------------------------------------------------------------------------

Msg scripted(std::uint32_t id, std::uint32_t revision, std::uint16_t action, std::uint16_t flags,
             std::uint16_t blend = 100) {
    // The fields are written at fixed byte offsets, and the last one, the 16-bit flags at 29, ends
    // exactly at the message's 31 bytes. A normal playing order uses flags 5, which is active (1)
    // plus the required bit 2 (4); a stop uses action 0 with flags 4. The blend at 27 is in
    // milliseconds.
    Msg m(MessageType::ScriptedAnimation, 31);
    return m.put(7, id).put(11, revision).put(23, std::uint16_t{1}).put(25, action).put(27, blend).put(29, flags);
}

// Local orders come first, since they go through session.local_scripted and the local
// presentation; remote orders follow, which are counted in the player's own record. Both parts
// count accepted orders, so a packet ignored without a log line still shows up as an unchanged
// number.
TEST(ScriptedAnimation, ValidationRevisionsAndStops) {
    Fixture f;
    // Looped without active, a blend above 2 s, no catalogue entry, revision 0, without bit 2,
    // a flag above bit 2.
    const Msg rejected[] = {scripted(kLocal, 1, 3, 6), scripted(kLocal, 1, 3, 5, 2001), scripted(kLocal, 1, 200, 4),
                            scripted(kLocal, 0, 3, 5), scripted(kLocal, 1, 3, 1),         scripted(kLocal, 1, 3, 13)};
    // Each packet breaks one rule and is otherwise well formed, so acceptance of a single one
    // would raise the counter below. A refused order must not touch the presentation either, which
    // is why the progress reset is counted as zero.
    for (const Msg& m : rejected) f.feed(m);
    EXPECT_TRUE(f.services.logged("scripted animation packet rejected: invalid payload"));
    EXPECT_EQ(f.session.local_scripted.accepted, 0u);
    EXPECT_EQ(f.services.count("reset_local_scripted_progress"), 0u);

    // The blend of 2000 ms is the highest accepted value, one below the 2001 refused above. The
    // highest possible revision is used so that the next newer one has to wrap around.
    f.feed(scripted(kLocal, 0xFFFFFFFFu, 3, 5, 2000));
    EXPECT_EQ(f.session.local_scripted.accepted, 1u);
    EXPECT_TRUE(f.services.log_has("scripted animation local state accepted player=1 revision=4294967295 alias=pray active=1"));
    f.feed(scripted(kLocal, 0xFFFFFFFFu, 3, 5));
    EXPECT_EQ(f.session.local_scripted.accepted, 1u) << "the same revision";
    f.advance(1500);  // past the once-a-second limit of the main log line
    // Revisions are compared across the 32-bit wrap: 1 - 4294967295 is 2 in unsigned arithmetic,
    // so revision 1 is two steps ahead and not far behind. A plain greater-than would lose each
    // order after the wrap. The blend of 2000 ms reaches the presentation as 2.000000 seconds.
    f.feed(scripted(kLocal, 1, 0, 4, 2000));
    EXPECT_EQ(f.session.local_scripted.accepted, 2u) << "1 is newer than 4294967295";
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 2.000000 authoritative-stop"), 1u);
    EXPECT_TRUE(f.services.log_has("alias=none active=0"));
    // Each accepted local order starts the presentation's progress afresh (its retry wait
    // included): the same revision again does not.
    EXPECT_EQ(f.services.count("reset_local_scripted_progress"), 2u);

    // For a remote player the accepted order also arms the animation pass.
    f.feed(scripted(kBob, 4, 3, 5));
    EXPECT_EQ(f.bob().scripted_accepted, 1u);
    EXPECT_TRUE(f.bob().animationPassArmed);
    // Once an id is in the departed set, even a newer revision for it is ignored. Without that, a
    // late packet could bring back the state of a player who has left.
    f.session.departed_player_ids.insert(kBob, 0);
    f.feed(scripted(kBob, 5, 3, 5));
    EXPECT_EQ(f.bob().scripted_accepted, 1u);

    // An order for a player whose record does not exist yet makes the record.
    f.feed(scripted(66, 1, 3, 5));
    ASSERT_NE(f.session.registry.find_player_state(66), nullptr);
    EXPECT_EQ(f.session.registry.find_player_state(66)->scripted_accepted, 1u);
}

// ---- equipment and armor -------------------------------------------------------------------------------------

Msg equipment(std::uint32_t sequence, std::uint8_t active, std::uint8_t equipped, std::uint16_t flags,
              float damage = 10.0f) {
    // Bytes 23 and 24 hold the weapon in hand and the weapon equipped, with 0 in hand when it is
    // on the back. The tests pair flags 0x6 with a weapon in hand and 0x4 with one on the back.
    // The damage at 32 fills the last four of the 36 bytes.
    Msg m(MessageType::EquipmentState, 36);
    return m.put(7, kBob).put(11, sequence).u8(23, active).u8(24, equipped).put(26, flags).put(32, damage);
}

// The steps build on one another: each packet is judged against the state the one before it left
// in Bob's record, so their order and sequence numbers matter.
TEST(EquipmentState, SequenceClampsAndTransitions) {
    Fixture f;
    // Damage of 20000 is clamped to 10000. The weapon arrives already in hand, yet no draw is
    // played, because there is no earlier state to change from.
    f.feed(equipment(1, 1, 1, 0x6, 20000.0f));
    EXPECT_EQ(f.bob().weaponDamageBase, 10000.0f);
    EXPECT_TRUE(f.bob().animationPassArmed);
    EXPECT_EQ(f.services.count("draw"), 0u) << "the first state never starts a transition";
    f.feed(equipment(1, 0, 1, 0x4));
    EXPECT_TRUE(f.bob().equipmentInHand) << "same sequence ignored";
    // Sequence 2 carries the same change that sequence 1 was refused for, from in hand to on the
    // back, so now the sheath of weapon 1 runs once. A NaN damage becomes 0 and does not make the
    // packet invalid.
    f.feed(equipment(2, 0, 1, 0x4, kNaN));
    EXPECT_EQ(f.bob().weaponDamageBase, 0.0f);
    EXPECT_EQ(f.services.count("sheath 1"), 1u);
    f.feed(equipment(3, 0, 8, 0x4));
    EXPECT_FALSE(f.bob().ranged_hand_refresh) << "crossbow on the back";
    // The same crossbow moves from the back into the hand, and that is what raises the refresh
    // flag; having it equipped on the back did not.
    f.feed(equipment(4, 8, 8, 0x6));
    EXPECT_TRUE(f.bob().ranged_hand_refresh);
}

// An acknowledgement is weighed against the change in flight, here armor 3 under sequence 4. The
// same message is fed three times with the armor byte changed: a malformed one, one that overrides
// the request, and one that confirms it.
TEST(ArmorAcknowledgement, MatchedForcedAndRefused) {
    Fixture f;
    ArmorAuthority& a = f.session.armor;
    a.flight = true;
    a.sequence = 4;
    a.flight_armor = 3;
    Msg m(MessageType::ArmorIntent, 35);
    // Byte 23 is the armor, 25 the flags and 31 the sequence being answered, which equals
    // a.sequence. Armor 0 contradicts flags 1, so the packet is dropped before it can set the
    // canonical armor.
    m.put(7, kLocal).u8(23, 0).u8(24, 1).put(25, std::uint16_t{1}).put(27, std::uint32_t{10}).put(31, std::uint32_t{4});
    f.feed(m);
    EXPECT_FALSE(a.canonical_known) << "flags 1 with no armor";
    m.u8(23, 5);
    f.feed(m);
    EXPECT_TRUE(a.correction) << "the sequence matches but the armor differs: forced";
    EXPECT_EQ(f.services.count("armor server-force-or-reject-reset"), 1u);
    // The change is put back in flight so that the last packet answers a pending request whatever
    // the forced one left behind. Armor 3 then equals flight_armor, and the correction mark from
    // the previous step has to go.
    a.flight = true;
    m.u8(23, 3).put(27, std::uint32_t{11});
    f.feed(m);
    EXPECT_FALSE(a.correction);
    EXPECT_EQ(a.canonical, 3);
    EXPECT_EQ(f.services.count("armor ack-accepted"), 1u);
}

// ---- ranged ---------------------------------------------------------------------------------------------------

Msg ranged_state(std::uint32_t id, std::uint32_t action, std::uint32_t shot, std::uint64_t server_ms,
                 std::uint8_t phase = 10, std::uint8_t disposition = 1) {
    // The stamp is written twice, as 64-bit values at 19 and 27. Byte 39 is the weapon, 7 for a
    // bow; byte 40 the phase, where 10 is the release; byte 41 the disposition, where 1 is
    // accepted and 2 refused. The defaults thus describe an accepted bow release.
    Msg m(MessageType::RangedState, 91);
    return m.put(7, id).put(11, action).put(15, shot).put(19, server_ms).put(27, server_ms).u8(39, 7).u8(40, phase).u8(
        41, disposition);
}

// One record goes through the whole life of a bow queue: filled past its depth, emptied by a
// clear, then guarded against late packets from before that clear. The local player's refusal at
// the end takes a separate path that counts rejections.
TEST(Ranged, ReleaseQueueTombstoneAndLocalRefusal) {
    Fixture f;
    // A record counts as a release by its phase and its disposition together: phases 10 and 12
    // pass when accepted, and phase 10 with disposition 2 does not.
    EXPECT_TRUE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1).b.data()));
    EXPECT_TRUE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1, 12).b.data()));
    EXPECT_FALSE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1, 10, 2).b.data()));

    // Six shots, 10 to 15, go into a queue that holds four, so two are dropped and counted. The
    // newest seen shot is still 15.
    for (std::uint32_t shot = 10; shot <= 15; ++shot) f.feed(ranged_state(kBob, shot, shot, 1000 + shot));
    EXPECT_EQ(f.bob().bow_release_count, 4);
    EXPECT_EQ(f.bob().overflowDrops, 2u);
    EXPECT_EQ(f.bob().newestSeenShotId, 15u);
    EXPECT_EQ(f.ranged(), "remote-state-Release");

    Msg clear(MessageType::RangedSync, 95);
    // A clear is a RangedSync with weapon 0 at byte 51, phase 17 at 52 and flag 0x80 at 55. Its
    // action id 40 and stamp 5000 become the tombstone that the following states are measured
    // against.
    clear.put(7, kBob).put(11, std::uint32_t{40}).put(19, std::uint64_t{5000}).u8(51, 0).u8(52, 17).put(55, std::uint16_t{0x80});
    f.feed(clear);
    EXPECT_EQ(f.ranged(), "authoritative-ranged-clear-tombstoned");
    EXPECT_EQ(f.bob().bow_release_count, 0);
    // A state of action 40 is refused both at the clear's own stamp, 5000, and just before it,
    // 4999. Action 41 passes with that same stamp, because its newer id shows it belongs after the
    // clear. Without the tombstone, a delayed packet would put the cleared bow back in the hand.
    f.feed(ranged_state(kBob, 40, 1, 5000));
    EXPECT_EQ(f.bob().tombstoneRejects, 1u);
    f.feed(ranged_state(kBob, 40, 1, 4999));
    EXPECT_EQ(f.bob().tombstoneRejects, 2u);
    f.feed(ranged_state(kBob, 41, 1, 5000));
    EXPECT_EQ(f.bob().tombstoneRejects, 2u);
    EXPECT_EQ(f.ranged(), "remote-state-Release");

    // For the local player a disposition of 2 means the server refused the shot; byte 42 carries
    // the reason, which ends up in the stage text.
    f.feed(ranged_state(kLocal, 3, 3, 1, 10, 2).u8(42, 7));
    EXPECT_EQ(f.ranged(), "local-rejected-Release-reason-7");
    EXPECT_EQ(f.session.ranged.localRejectionsReceived, 1u);
}

// The clear form ends everything of the bow in hand: the last draw or sheath edge, its transition,
// the one-shot memory and the arrow on the string.
TEST(Ranged, TheClearFormForgetsTheHandEdgeTheTransitionAndTheNockedArrow) {
    Fixture f;
    // A real release first gives the record a ranged state to clear. The fields below are then set
    // by hand to values that differ from their cleared ones, so a field the clear forgets keeps
    // its value and fails its check.
    f.feed(ranged_state(kBob, 5, 5, 100));
    // The reference is kept across the next feed on purpose: the clear has to reset this record in
    // place, not replace it.
    RemotePlayerState& r = f.bob();
    r.hand_edge_record[7] = 9;
    r.hand_edge_record[40] = 1;
    r.handEdgeMs = 1234;
    r.transitionInHand = true;
    r.transitionKind = 7;
    r.transitionStartMs = 1234;
    r.transitionWindowMs = 871;
    r.transitionAnimMs = 2433;
    r.lastOneShotActionId = 5;
    r.lastOneShotShotId = 5;
    r.lastOneShotPhase = 10;
    r.nocked_arrow.visible = true;
    r.nocked_arrow.placement = 1;
    r.nocked_arrow.available = true;
    r.nocked_arrow.status = u"attached";

    Msg clear(MessageType::RangedSync, 95);
    // Action 6 at 200 is newer than the release fed above, action 5 at 100, so the clear is not
    // taken for a stale packet.
    clear.put(7, kBob).put(11, std::uint32_t{6}).put(19, std::uint64_t{200}).u8(51, 0).u8(52, 17).put(55, std::uint16_t{0x80});
    f.feed(clear);
    ASSERT_EQ(f.ranged(), "authoritative-ranged-clear-tombstoned");
    // The expected empty record is built by the same reset function and not assumed to be all
    // zeros, so the check holds if the empty form ever changes.
    MessageCopy<91> fresh{};
    reset_ranged_record(fresh);
    EXPECT_EQ(r.hand_edge_record, fresh);
    EXPECT_EQ(r.handEdgeMs, 0u);
    EXPECT_FALSE(r.transitionInHand);
    EXPECT_EQ(r.transitionKind, 0);
    EXPECT_EQ(r.transitionStartMs, 0u);
    // Both values are unsigned, so one comparison of the sum covers the two of them; 871 or 2433
    // left over in either would show.
    EXPECT_EQ(r.transitionWindowMs + r.transitionAnimMs, 0u);
    EXPECT_EQ(r.lastOneShotActionId + r.lastOneShotShotId, 0u);
    EXPECT_EQ(r.lastOneShotPhase, 0);
    EXPECT_FALSE(r.nocked_arrow.visible);
    EXPECT_FALSE(r.nocked_arrow.available);
    EXPECT_EQ(r.nocked_arrow.placement, 0);
    // Hiding a visible arrow counts as one transition. A count of 2 would mean the clear hid it
    // twice.
    EXPECT_EQ(r.nocked_arrow.transitions, 1u);
    EXPECT_TRUE(r.nocked_arrow.status == u"hidden");
    EXPECT_EQ(f.services.count("clear_remote_ranged_presentation"), 1u) << "the presentation's memory and the arrow";
}

// A change of what the ranged hand shows asks the bow or crossbow presentation to re-attach its
// weapon and quiver at its next tick (the flags the presentation itself reads).
TEST(Ranged, IdentityChangesAskTheRangedVisualToRefresh) {
    Fixture f;
    Msg clear(MessageType::RangedSync, 95);
    // The clear is stamped action 60 at 7000, later than the sync's action 50 at 6000 and the
    // ranged states' action 1 at 1000, so in the order of the cases each new message is accepted.
    clear.put(7, kBob).put(11, std::uint32_t{60}).put(19, std::uint64_t{7000}).u8(51, 0).u8(52, 17).put(55, std::uint16_t{0x80});
    Msg sync(MessageType::RangedSync, 95);
    // A bow in hand as the sync form tells it: weapon 7 at byte 51, phase 1 at 52 and flags 0x3.
    sync.put(7, kBob).put(11, std::uint32_t{50}).put(19, std::uint64_t{6000}).u8(51, 7).u8(52, 1).put(55, std::uint16_t{0x3}).put(
        59, std::uint32_t{1234});
    // The cases run in order on one fixture, so a row depends on the rows before it. The repeated
    // messages expect no refresh because what the hand shows has not changed.
    struct Case {
        const char* what;
        Msg message;
        bool refresh;
    } cases[] = {
        {"crossbow equipped on the back", equipment(1, 0, 8, 0x4), true},
        {"same equipment again", equipment(1, 0, 8, 0x4), false},
        {"ranged state of a new weapon", ranged_state(kBob, 1, 1, 1000), true},
        {"same ranged state again", ranged_state(kBob, 1, 1, 1000), false},
        {"bow drawn in the sync", sync, true},
        {"ranged clear", clear, true},
    };
    for (const Case& c : cases) {
        RemoteRangedVisual& v = f.bob().items.ranged;
        // Both flags are cleared before each message, since nothing here runs the presentation
        // that would consume them. A flag left from the previous row would otherwise pass for a
        // new request.
        v.refresh = v.quiver_refresh = false;
        f.feed(c.message);
        EXPECT_EQ(v.refresh, c.refresh) << c.what;
        EXPECT_EQ(v.quiver_refresh, c.refresh) << c.what;
    }
}

// One projectile, id 500, is followed from its spawn through updates to its impact, while others
// fill the remaining slots. Ids, and not slot numbers, tie the later messages to it.
TEST(Ranged, ProjectilesUpdatesAndImpacts) {
    Fixture f;
    const auto projectile = [](std::uint32_t id, std::uint32_t shot, float lifetime) {
        // The lifetime in seconds is at 75 and the gravity at 67. The gravity is NaN here, so each
        // spawn falls back to the default of -735.
        Msg m(MessageType::RangedProjectile, 87);
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(19, shot).u8(31, 8).put(75, lifetime).put(67, kNaN);
    };
    f.feed(projectile(500, 1, 0.1f));
    RangedShotSlot* slot = &f.bob().ranged_shots[0];
    // The lifetime is held between 250 ms and 10 s: 0.1 s would be 100 ms and is raised to 250,
    // and the 30 s of the next spawn are cut to 10000 ms.
    EXPECT_EQ(slot->expires_at_ms, f.now + 250.0);
    EXPECT_EQ(slot->gravity, -735.0f);
    f.feed(projectile(501, 2, 30.0f));
    EXPECT_EQ(f.bob().ranged_shots[1].expires_at_ms, f.now + 10000.0);
    // Ids 502 to 539 come with shots 12 to 49, which differ from one another and from shots 1 and
    // 2. No spawn is turned away as a duplicate, so what stops them is the number of slots.
    for (std::uint32_t i = 2; i < 40; ++i) f.feed(projectile(500 + i, 10 + i, 1.0f));
    EXPECT_EQ(f.ranged(), "projectile-capacity-reached");

    Msg update(MessageType::RangedShotUpdate, 47);
    // Byte 11 is the update's own sequence, and the position starts at 23. The three components
    // are judged one by one: x is taken although y is NaN, and y stays at the 0 it had from the
    // spawn.
    update.put(7, std::uint32_t{500}).put(11, std::uint32_t{1}).put(23, 5.0f).put(27, kNaN).put(31, 7.0f);
    f.feed(update);
    EXPECT_EQ(slot->position[0], 5.0f);
    EXPECT_EQ(slot->position[1], 0.0f) << "a NaN component keeps its value";
    // The sequence is still 1, so the new x of 9 must be ignored and x stays 5.
    update.put(23, 9.0f);
    f.feed(update);
    EXPECT_EQ(slot->position[0], 5.0f) << "same sequence";

    Msg impact(MessageType::RangedImpact, 79);
    // Kind 1 at byte 32 is a hit on a player, here the local one. Damage is at 67, health after
    // the hit at 71 and full health at 75. With damage 0 the shot still ends, but there is no hit
    // result.
    impact.put(7, std::uint32_t{500}).put(11, kBob).put(15, kLocal).u8(32, 1).put(67, 0.0f);
    f.feed(impact);
    EXPECT_TRUE(slot->terminal);
    EXPECT_EQ(f.session.combat.hitResultsReceived, 0u) << "no damage: no hit result";
    // The slot is already terminal, yet the impact with damage is still taken in: the hit result
    // and the health of 50 do not depend on the projectile being alive.
    impact.put(67, 12.0f).put(71, 50.0f).put(75, 100.0f);
    f.feed(impact);
    EXPECT_EQ(f.session.combat.hitResultsReceived, 1u);
    EXPECT_EQ(f.session.authoritative_health.target, 50.0f);
    EXPECT_EQ(f.ranged(), "authoritative-player-impact");
}

// A projectile already spawned is named as such even when an earlier slot holds the same shot.
TEST(Ranged, ASpawnedProjectileIdWinsOverTheSameShot) {
    Fixture f;
    const auto projectile = [](std::uint32_t id, std::uint32_t shot) {
        Msg m(MessageType::RangedProjectile, 87);
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(19, shot).u8(31, 8).put(75, 1.0f);
    };
    f.feed(projectile(600, 1));
    f.feed(projectile(601, 2));
    ASSERT_EQ(f.ranged(), "projectile-spawn-pending");
    // This spawn matches two slots: the first by shot 1 and the second by id 601. A search that
    // stopped at the first match of either kind would report a duplicate shot, so ids have to be
    // compared over the slots before shots are.
    f.feed(projectile(601, 1));
    EXPECT_EQ(f.ranged(), "duplicate-projectile-spawn-ignored");
    // Id 602 is new, so now the shot alone matches and the other stage is reported.
    f.feed(projectile(602, 1));
    EXPECT_EQ(f.ranged(), "duplicate-projectile-shot-ignored");
}

// The impact's target is selected with creation (the hit result or presentation that follows needs
// its record), else the owner: an impact naming a player not yet known makes the record.
TEST(Ranged, AnImpactSelectsItsTargetOrOwnerWithCreation) {
    Fixture f;
    // Neither id has a record at the start, so finding one afterwards proves that the impact made
    // it.
    constexpr std::uint32_t kNew = 9, kOwner = 11;
    Msg impact(MessageType::RangedImpact, 79);
    impact.put(7, std::uint32_t{800}).put(11, kOwner).put(15, kNew).u8(32, 2);
    f.feed(impact);
    ASSERT_NE(f.session.registry.find_player_state(kNew), nullptr);
    EXPECT_EQ(f.ranged(), "authoritative-world-impact");
    // Target 0 means no player was hit, and the selection falls to the owner, whose record is then
    // created.
    impact.put(15, std::uint32_t{0});
    f.feed(impact);
    ASSERT_NE(f.session.registry.find_player_state(kOwner), nullptr);
}

// ---- action relay ------------------------------------------------------------------------------------------------

Msg action(std::uint32_t id, std::uint32_t action_id, std::uint8_t type, std::uint8_t phase, std::uint8_t weapon = 1,
           MessageType kind = MessageType::Action) {
    // The action type is at 35, its phase at 36, the weapon at 37 and the montage id, 99, at 47.
    // Tests add further fields through put: the server's stamp at 23, the interaction kind at 40,
    // the consumable's visual at 51, and the montage sample from 75 on.
    Msg m(kind, 92);
    return m.put(7, id).put(11, action_id).u8(35, type).u8(36, phase).u8(37, weapon).put(41, std::uint16_t{0x30}).put(
        47, std::uint32_t{99});
}

// The watermark holds the newest action id seen and decides what is late, while the action id in
// the record decides whether a packet starts something new or moves the current action on.
TEST(ActionRelay, OrderOwnershipAndStorage) {
    Fixture f;
    // Started just below the wrap, the watermark shows that ids are compared by signed distance: 5
    // lies 21 steps after 0xFFFFFFF0, and 0xFFFFFFE0, fed next, lies 37 steps before 5.
    f.bob().actionEventWatermark = 0xFFFFFFF0u;
    f.feed(action(kBob, 5, 3, 3));
    EXPECT_EQ(f.bob().actionEventWatermark, 5u) << "5 is newer than 0xFFFFFFF0";
    EXPECT_EQ(f.bob().actionType, 3);
    EXPECT_TRUE(f.bob().visualPending);
    EXPECT_EQ(f.stage(), "remote-Attack-AttackStart");
    f.feed(action(kBob, 0xFFFFFFE0u, 4, 8));
    EXPECT_EQ(f.bob().actionType, 3) << "out of order";
    f.feed(action(kBob, 0, 4, 8));
    // The count is still 1 after three packets, so the out-of-order one is not counted as received
    // either.
    EXPECT_EQ(f.session.combat.received, 1u) << "action id 0 changes nothing";

    const std::uint64_t start = f.bob().actionStartMs;
    // The clock moves so that a start wrongly taken again would differ by 30 ms.
    f.advance(30);
    f.feed(action(kBob, 5, 3, 4));
    EXPECT_EQ(f.bob().phase, 4) << "the same action takes the new phase";
    EXPECT_EQ(f.bob().actionStartMs, start) << "and keeps its start";

    // Action types 8 and 6 are not taken over from this message, although their ids, 18 and 16,
    // are newer than 5.
    for (std::uint8_t owned : {8, 6}) {
        f.feed(action(kBob, 10 + owned, owned, 1));
        EXPECT_NE(f.bob().actionType, owned);
    }
    f.bob().lifeState = 1;
    f.feed(action(kBob, 30, 4, 8));
    EXPECT_NE(f.bob().actionType, 4) << "not alive";
}

// Action type 7, the hit reaction, blocks other actions until 140 ms have passed. Both sides of
// the limit are tried, 139 ms and then one more.
TEST(ActionRelay, HitReactionHoldsFor140Ms) {
    Fixture f;
    f.services.reaction_montage = 77;
    f.feed(hit(kLocal, kBob, 5));
    ASSERT_EQ(f.bob().actionType, 7);
    f.advance(139);
    f.feed(action(kBob, 20, 3, 3));
    EXPECT_EQ(f.bob().actionType, 7);
    f.advance(1);
    // A fresh id, 21, is used so that the result depends on the time and not on whether the
    // blocked action 20 already counts as seen.
    f.feed(action(kBob, 21, 3, 3));
    EXPECT_EQ(f.bob().actionType, 3);
    // The hit reaction was ended by the presentation's reset (its props and overlay too).
    EXPECT_EQ(std::count(f.services.calls.begin(), f.services.calls.end(), "reset_remote_action_state 2"), 1);
}

TEST(ActionRelay, ExpiredEquipmentResendAndFutureStamps) {
    Fixture f;
    // The server clock: local = server + offset (offset = tick at the welcome minus 1000).
    const double offset = f.session.server_clock_offset_ms;
    // Builds an equipment action that started the given number of milliseconds ago. The local time
    // is turned into the server's by taking off the offset, which is a double, so the cast to
    // whole milliseconds comes last.
    const auto equip = [&](std::uint32_t id, std::uint64_t age, MessageType kind) {
        const auto server = static_cast<std::uint64_t>(static_cast<double>(f.tick - age) - offset);
        return action(kBob, id, 1, 1, 1, kind).put(23, server);
    };
    // An age of 1483 ms is exactly 1233 + 250 and still accepted; 1484 in the next packet is one
    // too many, and the record keeps action 1.
    f.feed(equip(1, 1483, MessageType::ActionRelay));
    EXPECT_EQ(f.bob().actionType, 1);
    f.feed(equip(2, 1484, MessageType::ActionRelay));
    EXPECT_EQ(f.bob().actionId, 1u) << "older than 1233 + 250 ms";
    EXPECT_EQ(f.stage(), "remote-expired-hand-equipment-sync-ignored");
    // This has the same action type 1 and is far older, but it is sent as MessageType::Action, and
    // the age limit applies to the ActionRelay kind.
    f.feed(equip(3, 5000, MessageType::Action));
    EXPECT_EQ(f.bob().actionId, 3u) << "type 8 is never dropped for its age";
    // A start 2 s ahead would leave the action with a negative elapsed time, so the receive time
    // is used in its place.
    const auto future = static_cast<std::uint64_t>(static_cast<double>(f.tick + 2000) - offset);
    f.feed(action(kBob, 4, 4, 8).put(23, future));
    EXPECT_EQ(f.bob().actionStartMs, f.tick) << "a stamp in the future is not used";
}

TEST(ActionRelay, PickupEndKeepsThePickupMontage) {
    Fixture f;
    f.services.pickup_montage = 99;  // the montage of action()
    // Type 9 is an interaction, phase 20 its start and 21 its end; kind 1 at byte 40 makes it a
    // pickup. The trace lists the action id, the montage and the phase.
    f.feed(action(kBob, 40, 9, 20).u8(40, 1));
    EXPECT_EQ(f.services.count("pickup_trace pickup_receive 40 99 20"), 1u);
    ASSERT_TRUE(f.bob().visualPending);
    // The end carries montage 0. Storing it would lose the montage that is still waiting to be
    // shown, since visualPending is set and nothing has played it yet.
    f.feed(action(kBob, 40, 9, 21).u8(40, 1).put(47, std::uint32_t{0}));
    EXPECT_EQ(f.bob().montageId, 99u) << "an end without a montage leaves the pickup montage";
    EXPECT_EQ(f.bob().phase, 21);
    EXPECT_TRUE(f.bob().endPhaseReached);
    EXPECT_TRUE(f.bob().visualPending);
    // The last number is the phase with bit 16 set as well: 65536 + 21 = 65557.
    EXPECT_EQ(f.services.count("pickup_trace pickup_receive 40 99 65557"), 1u);
}

TEST(ActionRelay, ConsumableOutcomesRebindAChangedVisualAndWriteTheDump) {
    Fixture f;
    // The kind at byte 40 separates food (4) from a potion (5), and the code at 51 picks the
    // visual within it.
    const auto consumable = [](std::uint32_t id, std::uint8_t phase, std::uint8_t kind, std::uint32_t visual) {
        return action(kBob, id, 9, phase).u8(40, kind).put(51, visual);
    };
    f.feed(consumable(50, 20, 4, 1));
    EXPECT_EQ(f.stage(), "remote-Interact-InteractStart");
    EXPECT_EQ(f.services.count("retry_consumable_props_now"), 1u) << "a fresh start loads its props at once";
    // No presentation runs in this test, so the flag is set by hand. The steps below are about
    // correcting a visual already on show.
    f.bob().visualActive = true;  // the presentation plays it
    // The steps share action id 50, so they alter the running action and do not start another. The
    // releases are a running total over the test, not a number per step.
    struct Step {
        std::uint8_t phase, kind;
        std::uint32_t visual;
        const char* stage;
        std::size_t releases;
    };
    const Step steps[] = {
        {20, 4, 2, "remote-consumable-profile-corrected", 0},  // food code 2: the same kind of visual
        {20, 5, 3, "remote-consumable-profile-rebound", 1},    // a potion now: the prop is bound again
        {22, 5, 3, "remote-consumable-cancelled", 2},
    };
    for (const Step& step : steps) {
        // The dump count is taken before the feed because the dumps add up; each outcome has to
        // write exactly one more.
        const std::size_t dumps = f.services.count("write_combat_debug");
        f.feed(consumable(50, step.phase, step.kind, step.visual));
        EXPECT_EQ(f.stage(), step.stage);
        EXPECT_EQ(f.services.count("write_combat_debug"), dumps + 1) << step.stage;
        EXPECT_EQ(f.services.count("release_remote_held_prop 2 destroy"), step.releases) << step.stage;
    }
    // Only the change from food to potion restarts the animation, with kind 5 and phase 20. The
    // corrected food code and the cancel leave this count alone.
    EXPECT_EQ(f.services.count("apply_remote_interaction_animation 5 20"), 1u);
    EXPECT_EQ(f.bob().actionType, 0) << "the cancel ends the action";
}

// The moment of the swing sound depends on which attack of the combo the montage stands for. The
// lead is worked out as 580 - 55 = 525 ms for index 1 and 795 - 55 = 740 ms for index 2.
TEST(ActionRelay, SwingSoundLeadFollowsTheAttackIndexOfTheMontage) {
    struct Case {
        std::uint32_t montage_at_index2;
        std::uint64_t lead;
    };
    // Action id 2 (even) without a known montage takes index 1 (580 ms); the montage at index 2
    // takes 795 ms; the lead is the contact time less 55 ms.
    for (const Case& c : {Case{0, 525}, Case{99, 740}}) {
        Fixture f;
        // With 99, the montage id that action() sends, the entry at index 2 matches. With 0 it
        // does not, and the index comes from the action id.
        f.services.attack_montages[2] = c.montage_at_index2;
        // The record is given weapon 1 in hand, the same weapon that the action names.
        f.bob().equipmentInHand = true;
        f.bob().equipmentWeapon = 1;
        f.feed(action(kBob, 2, 3, 3));
        // Checked first, because the difference below means nothing unless a sound was set for
        // this very action.
        ASSERT_EQ(f.bob().lastSwingActionId, 2u);
        EXPECT_EQ(f.bob().swingSoundAtMs - f.bob().actionStartMs, c.lead) << c.montage_at_index2;
    }
}

TEST(ActionRelay, OnlyAMontageSampleThatCanBePlayedMovesTheStart) {
    // An attack montage of 2.8 s (or 2.4 s, where a rate just under 0.25 still plays within 10 s):
    // a sample starts the action position / rate before now, carried forward from the sample's
    // server time and clamped to the montage; a sample outside the montage, outside rate 0.25..3
    // or longer than 10 s of play is ignored (start = receive time).
    struct Case {
        const char* what;
        float length, position, rate;
        std::uint64_t sample_age_ms;
        // Tells whether the sample is used. When it is not, the start is the receive time and the
        // expected age is 0.
        bool sampled;
        std::uint64_t started_ms_ago;
    };
    // Worked values: 0.5 s at half speed began 0.5 / 0.5 = 1 s ago; 0.5 s sampled 300 ms ago gives
    // 800 ms; 2.7 + 0.5 = 3.2 s is cut to the 2.8 s of the montage. At rate 0.27 the montage would
    // take 2.8 / 0.27, about 10.4 s, which is over the limit although the rate itself is allowed.
    const Case cases[] = {
        {"valid", 2.8f, 0.5f, 1.0f, 0, true, 500},
        {"valid, half speed", 2.8f, 0.5f, 0.5f, 0, true, 1000},
        {"carried forward to now", 2.8f, 0.5f, 1.0f, 300, true, 800},
        {"carried forward, clamped to the length", 2.8f, 2.7f, 1.0f, 500, true, 2800},
        {"past the length", 2.8f, 2.83f, 1.0f, 0, false, 0},
        {"far past the length", 2.8f, 50.0f, 1.0f, 0, false, 0},
        {"rate 0.01", 2.8f, 0.5f, 0.01f, 0, false, 0},
        {"rate 4", 2.8f, 0.5f, 4.0f, 0, false, 0},
        {"more than 10 s of play", 2.8f, 0.5f, 0.27f, 0, false, 0},
        {"2.4 s at rate 0.25: 9.6 s of play", 2.4f, 0.5f, 0.25f, 0, true, 2000},
        {"2.4 s at rate 0.245: under the lowest rate, 9.8 s of play", 2.4f, 0.5f, 0.245f, 0, false, 0},
        {"2.4 s at rate 0.2499", 2.4f, 0.5f, 0.2499f, 0, false, 0},
    };
    for (const Case& c : cases) {
        // The row is declared before the fixture because the services keep a pointer to it; this
        // way it is destroyed after them.
        AttackMontageEntry row{};
        row.id = 99;  // the montage of action()
        row.duration = c.length;
        row.hit_window_start = 0.6f;
        Fixture f;
        f.services.attack_row = &row;
        const auto sample_server =
            static_cast<std::uint64_t>(static_cast<double>(f.tick - c.sample_age_ms) - f.session.server_clock_offset_ms);
        // The sample's server time is at 75, its position at 83 and its rate at 87. The 1 at byte
        // 91 marks the sample as present.
        f.feed(action(kBob, 7, 3, 3).put(75, sample_server).put(83, c.position).put(87, c.rate).u8(91, 1));
        ASSERT_EQ(f.bob().actionId, 7u) << c.what;
        EXPECT_EQ(f.bob().montageSampled, c.sampled) << c.what;
        // Whole milliseconds of a float position: within 1 ms.
        EXPECT_NEAR(static_cast<double>(f.tick - f.bob().actionStartMs), static_cast<double>(c.started_ms_ago), 1.0)
            << c.what;
        if (c.sampled) EXPECT_FLOAT_EQ(f.bob().montagePlayRate, c.rate) << c.what;
    }
}

// ---- spells ---------------------------------------------------------------------------------------------------------

Msg cast_state(std::uint32_t id, std::uint32_t cast, std::uint8_t phase, std::uint8_t status, std::uint8_t reason = 0) {
    // Byte 15 is the time of this state and 23 the start of the cast, both on the server's clock.
    // The spell is at 35, followed by the phase at 37, the status at 38 (1 accepted, 2 refused)
    // and the reason at 39.
    Msg m(MessageType::SpellCastState, 96);
    return m.put(7, id).put(11, cast).put(15, std::uint64_t{2000}).put(23, std::uint64_t{1000}).put(35, std::uint16_t{2}).u8(
        37, phase).u8(38, status).u8(39, reason);
}

// A refusal of the local cast ends in a retry or a reset, while a remote cast is filtered by cast
// id and then by time.
TEST(Spells, LocalRefusalsRetriesAndRemoteStaleStates) {
    Fixture f;
    f.session.local_cast.activeCastId = 9;
    // Reason 8 is the cooldown, and the flag 0x80 at 42 goes with a repeated cast. The cast is
    // tried again 75 ms later and not given up, so this refusal causes no reset.
    f.feed(cast_state(kLocal, 9, 5, 2, 8).put(42, std::uint16_t{0x80}));
    EXPECT_EQ(f.session.local_cast.repeatReadyMs, f.tick + 75);
    EXPECT_EQ(f.session.local_cast.repeatRetries, 1u);
    EXPECT_EQ(f.magic(), "local-rejected-Cooldown");
    f.feed(cast_state(kLocal, 9, 5, 2, 7));
    EXPECT_EQ(f.services.count("reset_local_cast_state local-cast-rejected-terminal"), 1u);
    // The count is taken without a reason text, so a reset for any other cause would be noticed
    // too.
    f.feed(cast_state(kLocal, 8, 5, 2, 7));
    EXPECT_EQ(f.services.count("reset_local_cast_state"), 1u) << "not the active cast";

    f.feed(cast_state(kBob, 5, 2, 1));
    EXPECT_EQ(f.magic(), "remote-authoritative-CastStart");
    f.feed(cast_state(kBob, 4, 2, 1));
    EXPECT_EQ(f.magic(), "remote-stale-older-cast-rejected");
    // The cast is the current one and phase 5 lies ahead of 2, but the stamp 1999 is older than
    // the 2000 already seen, so time decides within a cast.
    f.feed(cast_state(kBob, 5, 5, 1).put(15, std::uint64_t{1999}));
    EXPECT_EQ(f.magic(), "remote-stale-cast-phase-rejected");
    // Light: 300,001 ms after its start the orb of that cast is gone.
    f.feed(cast_state(kBob, 6, 5, 1).put(35, std::uint16_t{1}));
    EXPECT_EQ(f.bob().persistentCastId, 6u);
    // The start stays at 1000, so a state stamped 301001 is 300001 ms into the cast, and the orb
    // kept under cast 6 is dropped.
    f.feed(cast_state(kBob, 6, 8, 1).put(35, std::uint16_t{1}).put(15, std::uint64_t{301001}));
    EXPECT_EQ(f.bob().persistentCastId, 0u);
}

TEST(Spells, ProjectilesAndKnockdownImpacts) {
    Fixture f;
    f.services.reaction_montage = 5;
    const auto spawn = [](std::uint32_t id, std::uint16_t spell, std::uint8_t level, float radius) {
        Msg m(MessageType::SpellProjectileSpawn, 65);
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(27, spell).u8(29, level).put(57, radius).put(61, 1.0f);
    };
    // Spells 3 and 28 have no projectile, so neither takes a slot and the first valid spawn, id
    // 12, lands in slot 0.
    f.feed(spawn(10, 3, 1, 10));
    f.feed(spawn(11, 28, 1, 10));
    EXPECT_EQ(f.session.local_cast.spawnsReceived, 0u) << "no projectile spell";
    // The values are brought into range, not refused: level 5 becomes 3 and level 0 becomes 1;
    // radius 800 becomes 500, radius 2 becomes 4, and NaN takes the default of 24.
    f.feed(spawn(12, 12, 5, 800));
    f.feed(spawn(13, 2, 0, kNaN));
    f.feed(spawn(14, 2, 1, 2));
    const auto& slots = f.bob().spell_projectiles;
    EXPECT_EQ(slots[0].level, 3);
    EXPECT_EQ(slots[0].scale, 500.0f);
    EXPECT_EQ(slots[1].level, 1);
    EXPECT_EQ(slots[1].scale, 24.0f);
    EXPECT_EQ(slots[2].scale, 4.0f);

    Msg snapshot(MessageType::SpellProjectileSnapshot, 47);
    // The position x at 23 is NaN and the velocity x at 35 is 3. The bad component keeps its old
    // 0, and the good one in the same message is still used.
    snapshot.put(7, std::uint32_t{13}).put(11, std::uint32_t{1}).put(23, kNaN).put(35, 3.0f);
    f.feed(snapshot);
    EXPECT_EQ(slots[1].velocity[0], 3.0f);
    EXPECT_EQ(slots[1].position[0], 0.0f);

    // Feeds an impact with the knockdown flag 0x10 on the local player and returns the reaction it
    // led to. An empty string means that none was played.
    const auto knockdown = [&](std::uint32_t cast, std::uint32_t projectile) {
        Msg m(MessageType::SpellImpact, 73);
        m.put(7, projectile).put(11, kBob).put(15, kLocal).put(19, cast).u8(34, 1).put(35, std::uint16_t{0x10});
        m.put(61, 5.0f).put(65, 50.0f).put(69, 100.0f);
        f.feed(m);
        // Searched from the back because the recorded calls pile up over the test. The two
        // expected reactions differ, so finding the earlier one again could not pass for the
        // second.
        for (auto it = f.services.calls.rbegin(); it != f.services.calls.rend(); ++it)
            if (it->rfind("play_local_hit_reaction", 0) == 0) return *it;
        return std::string();
    };
    // The two impacts differ only in cast and projectile id, and that is enough to select another
    // reaction.
    EXPECT_EQ(knockdown(1, 1), "play_local_hit_reaction 4785");
    EXPECT_EQ(knockdown(7, 42), "play_local_hit_reaction 6126");
}

// The local player's own projectile binds to the local game's actor of that cast; while the game's
// own projectile shows, the mod shows none. Another player's projectile never binds.
TEST(Spells, TheLocalSpawnBindsToTheGamesOwnProjectile) {
    Fixture f;
    const auto spawn = [&](std::uint32_t id, std::uint32_t owner, std::uint32_t cast) {
        Msg m(MessageType::SpellProjectileSpawn, 65);
        f.feed(m.put(7, id).put(11, owner).put(15, cast).put(27, std::uint16_t{6}).u8(29, 1).put(57, 24.0f).put(61, 1.0f));
    };
    f.services.native_projectile_shows = true;
    spawn(20, kLocal, 4);
    const SpellProjectileSlot& shown = f.session.local_cast.projectiles[0];
    // The arguments are the spell, the cast and the projectile id. The binding goes by the cast,
    // as the server's projectile id is unknown to the game's own actor.
    EXPECT_EQ(f.services.count("bind_local_spell_projectile 6 4 20"), 1u);
    EXPECT_TRUE(shown.owner_visual_suppressed);
    EXPECT_FALSE(shown.spawn_pending);
    EXPECT_EQ(f.session.local_cast.magic_stage, u"projectile-owner-visual-suppressed");
    EXPECT_TRUE(f.services.log_has("magic: projectile spawn received id=20 owner=1 spell=6 level=1 remoteVisual=suppressed-owner"));

    f.services.native_projectile_shows = false;
    spawn(21, kLocal, 5);
    // The first projectile still holds slot 0, so this one takes slot 1.
    const SpellProjectileSlot& pending = f.session.local_cast.projectiles[1];
    EXPECT_FALSE(pending.owner_visual_suppressed);
    EXPECT_TRUE(pending.spawn_pending);
    // The game's actor may appear a little after the server's message. Until the deadline the
    // spawn stays pending, so the player does not see two projectiles for one cast.
    EXPECT_EQ(pending.visual_start_deadline_ms - pending.last_update_ms, 180.0) << "the game's projectile has 180 ms";
    EXPECT_EQ(f.session.local_cast.magic_stage, u"projectile-spawn-pending");

    f.services.native_projectile_shows = true;
    spawn(22, kBob, 6);
    // The two calls come from ids 20 and 21. Bob's spawn adds none, although the game is said to
    // show a projectile, and stays pending for the mod's own visual.
    EXPECT_EQ(f.services.count("bind_local_spell_projectile"), 2u) << "only the local player's projectiles bind";
    EXPECT_TRUE(f.bob().spell_projectiles[0].spawn_pending);
}

// The impact line says what the impact left in the world: its effect, a burn and ice block pieces.
TEST(Spells, ImpactLineNamesItsEffects) {
    struct Case {
        bool impact, burn, ice;
        float x;  // not finite: nothing is spawned
        const char* tail;
    };
    const Case cases[] = {
        {true, false, false, 100.0f, " impactVfx=spawned burnVfx=not-applicable iceBlockVfx=not-applicable"},
        {true, true, false, 100.0f, " impactVfx=spawned burnVfx=active iceBlockVfx=not-applicable"},
        {false, false, true, 100.0f, " impactVfx=failed burnVfx=not-applicable iceBlockVfx=active"},
        {true, true, true, kNaN, " impactVfx=failed burnVfx=not-applicable iceBlockVfx=not-applicable"},
    };
    // The id rises with each case, so the start of the expected line is different every time.
    std::uint32_t projectile = 20;
    for (const Case& c : cases) {
        Fixture f;
        f.services.spell_impact_effects = {c.impact, c.burn};
        f.services.ice_block_pieces = c.ice;
        Msg m(MessageType::SpellImpact, 73);
        // The position x is at 37. In the last case it is NaN, and the line must report nothing
        // spawned even though the services would have allowed all three effects.
        m.put(7, ++projectile).put(11, kBob).put(15, kBob).put(19, std::uint32_t{3}).put(31, std::uint16_t{11});
        m.u8(33, 2).u8(34, 1).put(37, c.x).put(61, 5.0f).put(65, 50.0f).put(69, 100.0f);
        f.feed(m);
        const std::string head = "magic: impact received projectile=" + std::to_string(projectile) + " owner=" +
                                 std::to_string(kBob) + " target=" + std::to_string(kBob) + " kind=1";
        std::string line;
        for (const std::string& l : f.services.logs)
            if (l.rfind(head, 0) == 0) line = l;
        ASSERT_FALSE(line.empty()) << c.tail;
        // The length is compared first: for a line shorter than the tail the subtraction would
        // wrap, and compare would throw for a position outside the string.
        EXPECT_TRUE(line.size() >= std::strlen(c.tail) && line.compare(line.size() - std::strlen(c.tail), std::string::npos, c.tail) == 0)
            << line;
    }
}

TEST(Spells, LoadoutSequence) {
    Fixture f;
    Msg m(MessageType::WeaponLoadout, 33);
    m.put(7, kBob).put(11, std::uint32_t{3}).put(23, std::uint16_t{2}).put(27, std::uint16_t{2}).put(29, kCatalogueCheckValue);
    f.feed(m);
    EXPECT_TRUE(f.bob().loadout_known);
    EXPECT_EQ(f.magic(), "remote-equipment-received");
    // The stage is emptied so that a second acceptance, which would write the same text, can be
    // told from no change at all.
    f.session.local_cast.magic_stage.clear();
    f.feed(m);
    EXPECT_EQ(f.magic(), "") << "the same sequence";
}

// An equip or unequip starts at the packet's server time on the local clock, within its allowance.
TEST(Spells, RuneTransitionsStartAtThePacketTime) {
    Fixture f;
    const std::uint64_t offset = 1000000 - f.tick;  // server minus local, from the welcome
    std::uint32_t sequence = 0;
    // Sends the next loadout and returns the last call it caused, the start of the rune
    // transition: its kind (1 equip, 3 unequip), the spell and the local start time. The sequence
    // rises by itself, so no loadout is dropped as a repeat.
    auto loadout = [&](bool readied, std::uint64_t local_stamp) {
        Msg m(MessageType::WeaponLoadout, 33);
        m.put(7, kBob).put(11, ++sequence).put(15, local_stamp + offset).put(23, std::uint16_t{2});
        m.put(27, static_cast<std::uint16_t>(readied ? 2 : 0)).put(29, kCatalogueCheckValue);
        f.feed(m);
        return f.services.calls.back();
    };
    const std::uint64_t now = f.tick;
    EXPECT_EQ(loadout(false, now - 100), "rune 0 0 " + std::to_string(now)) << "the first loadout starts now";
    EXPECT_EQ(loadout(true, now - 1300), "rune 1 2 " + std::to_string(now - 1300));
    // This stamp is earlier than the one before it, and the loadout is still taken: the sequence
    // gives the order, and the stamp only places the start.
    EXPECT_EQ(loadout(false, now - 1500), "rune 3 2 " + std::to_string(now - 1500)) << "unequip allows 1600 ms";
    // The same age of 1500 ms that unequip accepted is over the 1333 ms of equip, so the
    // transition starts now and does not join near its end.
    EXPECT_EQ(loadout(true, now - 1500), "rune 1 2 " + std::to_string(now)) << "equip allows 1333 ms";
    EXPECT_EQ(loadout(false, now + 300), "rune 3 2 " + std::to_string(now)) << "too far ahead";
}

// ---- world items ---------------------------------------------------------------------------------------------------

Msg world_item(std::uint32_t revision, std::uint32_t item, std::uint32_t quantity, std::uint16_t flags) {
    // The key is 64 bits wide at 7, then come the revision at 15, the item at 27 and the quantity
    // at 31. Flags 5 describe an item lying in the world, and 4 one that has left it.
    Msg m(MessageType::WorldItemState, 63);
    return m.put(7, std::uint64_t{0xABCDEF}).put(15, revision).put(27, item).put(31, quantity).put(59, flags);
}

TEST(WorldItems, ChecksRevisionsAndIdentity) {
    Fixture f;
    struct Case {
        std::uint32_t quantity;
        std::uint16_t flags;
        bool accepted;
    };
    // Quantities from 1 to 1000 are allowed. Flags 1 lack the required bit 2, and 16 is an unknown
    // flag. The revision rises for refused cases too, so the last accepted state has revision 6.
    const Case cases[] = {{0, 5, false}, {1001, 5, false}, {1000, 5, true}, {1, 1, false}, {1, 16, false}, {1, 4, true}};
    std::uint32_t revision = 1;
    for (const Case& c : cases) {
        const std::uint32_t before = f.session.world_items.world_item_states_accepted;
        f.feed(world_item(revision++, 42, c.quantity, c.flags));
        EXPECT_EQ(f.session.world_items.world_item_states_accepted - before, c.accepted ? 1u : 0u)
            << c.quantity << " " << c.flags;
    }
    const WorldItemEntry& e = f.session.world_items.items.at(0xABCDEF);
    EXPECT_TRUE(e.removed) << "flags 4: the item left the world";
    // Revision 6 is already stored for item 42, so the same revision with item 43 contradicts it
    // and is rejected. Under revision 7 the change of item is allowed, and the entry comes back
    // into the world.
    f.feed(world_item(6, 43, 1, 5));
    EXPECT_TRUE(f.services.logged("world item identity mutation rejected"));
    f.feed(world_item(7, 43, 1, 5));
    EXPECT_TRUE(e.spawnPending);
    EXPECT_FALSE(e.removed);
    f.feed(world_item(3, 42, 1, 5));
    std::uint32_t stored = 0;
    // The revision sits at the odd offset 15, so it is copied out and not read through a pointer.
    // It is 7, which shows that the late revision 3 overwrote nothing.
    std::memcpy(&stored, e.state.data() + 15, 4);
    EXPECT_EQ(stored, 7u);
}

// Every state is measured by a forced span, closed on every path; only the pickup mark (flags
// bit 3) records the event that keeps the trace's window open.
TEST(WorldItems, EveryStateIsASpanOnlyThePickupMarkIsAnEvent) {
    Fixture f;
    struct Case {
        const char* what;
        std::uint32_t revision, quantity, player;
        std::uint16_t flags;
        // The span adds bit 16 to the message's flags when the player at byte 39 is the local one;
        // the event carries the flags as they came.
        std::uint32_t span_flags;
        bool event;
    };
    const Case cases[] = {
        {"plain, accepted", 1, 1, 0, 5, 5, false},
        {"plain, refused", 2, 0, 0, 5, 5, false},
        {"marked, the local player's", 3, 1, kLocal, 13, 13 | 0x10000, true},
        {"marked, refused", 4, 1, 0, 9, 9, true},
        {"plain, older revision", 1, 1, kLocal, 5, 5 | 0x10000, false},
    };
    const std::string key = std::to_string(0xABCDEF);
    for (const Case& c : cases) {
        // Cleared for each case, so the counts of one belong to a single message.
        f.services.calls.clear();
        f.feed(world_item(c.revision, 42, c.quantity, c.flags).put(39, c.player));
        // Counted once by name alone and once in full: together they show that there is one span
        // and that it has the expected contents.
        EXPECT_EQ(f.services.count("pickup_span"), 1u) << c.what;
        EXPECT_EQ(f.services.count("pickup_span state " + key + " 42 " + std::to_string(c.span_flags) + " forced"), 1u) << c.what;
        EXPECT_EQ(f.services.count("pickup_trace"), c.event ? 1u : 0u) << c.what;
        EXPECT_EQ(f.services.count("pickup_trace state " + key + " 42 " + std::to_string(c.flags)), c.event ? 1u : 0u) << c.what;
    }
    // An exception out of a check still closes the span.
    f.services.calls.clear();
    f.services.catalogue_throws = true;
    // Revision 9 is newer than the stored 3, so the state gets as far as the catalogue check that
    // throws. The exception reaches the caller, and the span must have been closed on its way out.
    EXPECT_THROW(f.feed(world_item(9, 42, 1, 5)), std::runtime_error);
    EXPECT_EQ(f.services.count("pickup_span state " + key + " 42 5 forced"), 1u);
}

TEST(WorldItems, NewKeysBeyondTheCapAreRefusedKnownOnesGoOn) {
    Fixture f;
    // 1074 distinct keys are offered and the first 1024 are kept. The cap limits new entries, not
    // messages: key 1 is among those kept, and its next revision is accepted below.
    for (std::uint64_t key = 1; key <= kMaxWorldItems + 50; ++key) f.feed(world_item(1, 42, 1, 5).put(7, key));
    EXPECT_EQ(f.session.world_items.items.size(), kMaxWorldItems);
    EXPECT_TRUE(f.services.logged("world item state refused: cap of 1024 items reached"));
    const std::uint32_t before = f.session.world_items.world_item_states_accepted;
    f.feed(world_item(2, 42, 1, 4).put(7, std::uint64_t{1}));
    EXPECT_EQ(f.session.world_items.world_item_states_accepted, before + 1) << "a known item's new state";
}

// ---- world items, step by step --------------------------------------------------------------------------------------------

TEST(WorldItemSteps, AnAcceptedStateRestartsThePickupBookkeeping) {
    Fixture f;
    Msg state(MessageType::WorldItemState, 63);
    state.put(7, std::uint64_t{77}).put(15, std::uint32_t{1}).put(27, std::uint32_t{42}).put(31, std::uint32_t{1});
    state.put(59, std::uint16_t{5});
    // Copies are changed here because put alters the message it is called on; state itself must
    // stay valid for the feeds that follow.
    Msg nan_yaw = state;
    f.feed(nan_yaw.put(55, kNaN));
    Msg flag_16 = state;
    // 0x15 is the valid 5 plus 16, so the unknown flag is the one thing wrong.
    f.feed(flag_16.put(59, std::uint16_t{0x15}));
    EXPECT_TRUE(f.session.world_items.items.empty()) << "a NaN yaw, a flag above bit 3";
    f.feed(state);
    WorldItemEntry& e = f.session.world_items.items.at(77);
    EXPECT_TRUE(e.spawnPending);
    EXPECT_FALSE(e.hidePending);
    // The same state again: the bookkeeping of the pickup pass starts over.
    e.earliest_spawn_ms = 500;
    e.vanished_ms = e.last_request_ms = 9;
    e.request_due = e.request_sent = true;
    // The same revision with the same item is accepted again, which the count of 2 confirms.
    // Values left over from an earlier pickup would otherwise delay the spawn or keep a finished
    // request alive.
    f.feed(state);
    EXPECT_EQ(e.earliest_spawn_ms, 0.0);
    EXPECT_EQ(e.vanished_ms + e.last_request_ms, 0.0);
    EXPECT_FALSE(e.request_due || e.request_sent);
    EXPECT_EQ(f.session.world_items.world_item_states_accepted, 2u);
    // It leaves the world, then comes back while its visual still shows: hidden first.
    e.visual_actor = 1234;
    f.feed(state.put(15, std::uint32_t{2}).put(59, std::uint16_t{4}));
    EXPECT_TRUE(e.removed);
    EXPECT_TRUE(e.hidePending);
    EXPECT_FALSE(e.spawnPending);
    f.feed(state.put(15, std::uint32_t{3}).put(59, std::uint16_t{5}));
    EXPECT_FALSE(e.removed);
    // Hide and spawn are both pending: the old visual has to go before the new one comes, so the
    // return must not cancel the hide still owed.
    EXPECT_TRUE(e.hidePending);
    EXPECT_TRUE(e.spawnPending);
}

// The fields are given values a session would leave behind, then one reset has to bring them back.
// Two of the empty values are not zero: the feed marker has all bits set and the appearance marker
// is 0xFF.
TEST(SessionReset, StreamResetClearsPresentationFieldsOfTheRecord) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    r.motion_markers[0] = 5;
    r.last_feed_marker = 9;
    r.animationPassArmed = true;
    r.ranged_shots[3].active = true;
    r.spell_projectiles[2].live = true;
    r.appearance_marker8 = 1;
    r.actionType = 3;
    r.actionEventWatermark = 40;
    r.identity.nameplate.stage = u"dedicated-name-and-id-shown";
    r.scripted_stage = u"visual-queued";
    // Player id 0 is not Bob's, and his record is still reset, so 0 does not limit the reset to a
    // single player.
    f.session.reset_network_stream(0, true, "connect-timeout");
    EXPECT_EQ(r.identity.nameplate.stage, u"network-stream-reset") << "the nameplate's own stage";
    EXPECT_EQ(r.scripted_stage, u"network-stream-reset") << "the scripted queue's stage";
    EXPECT_NE(std::find(f.services.calls.begin(), f.services.calls.end(), "reset_remote_action_state 2"), f.services.calls.end());
    EXPECT_EQ(r.motion_markers[0], 0u) << "kinematics from rest, not all bits set";
    EXPECT_EQ(r.last_feed_marker, ~0ull);
    EXPECT_FALSE(r.animationPassArmed);
    EXPECT_FALSE(r.ranged_shots[3].active);
    EXPECT_FALSE(r.spell_projectiles[2].live);
    EXPECT_EQ(r.appearance_marker8, 0xFF);
    EXPECT_EQ(r.actionType, 0);
    // Back at 0, the watermark lets a stream that numbers its actions from the start be heard;
    // left at 40, it would make action 1 look old.
    EXPECT_EQ(r.actionEventWatermark, 0u);
    // A reset for an unknown id must not create the record it was meant to clear.
    f.session.reset_network_stream(77, true, "x");
    EXPECT_EQ(f.session.registry.find_player_state(77), nullptr);
}

TEST(Spells, ASpawnOutsideTheWorldIsRefusedAndABadVelocityIsNotUsed) {
    Fixture f;
    const auto spawn = [](std::uint32_t id, float x, float vx) {
        Msg m(MessageType::SpellProjectileSpawn, 65);
        // The origin x is at 33 and the velocity x at 45.
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(27, std::uint16_t{2}).u8(29, 1).put(33, x).put(45, vx).put(61, 1.0f);
    };
    // Without a usable origin there is nowhere to put the projectile, so NaN and 200,000,000
    // refuse the whole spawn. An infinite velocity, further down, is replaced by 0 and the spawn
    // is kept.
    f.feed(spawn(20, kNaN, 100.0f));
    f.feed(spawn(21, 2.0e8f, 100.0f));
    EXPECT_EQ(f.session.local_cast.spawnsReceived, 0u);
    EXPECT_EQ(f.magic(), "projectile-spawn-origin-rejected");
    f.feed(spawn(22, 50.0f, std::numeric_limits<float>::infinity()));
    ASSERT_EQ(f.session.local_cast.spawnsReceived, 1u);
    const auto& slot = f.bob().spell_projectiles[0];
    EXPECT_EQ(slot.position[0], 50.0f);
    EXPECT_EQ(slot.velocity[0], 0.0f);
}

TEST(Ranged, TheBowReleaseQueueIsFourDeepAndTakesOnlyNewerShots) {
    // The queue function is called directly on a bare record, with no session or routing, so its
    // result codes can be seen.
    RemotePlayerState r;
    init_player_state(r, kBob);
    const auto release = [](std::uint32_t shot, std::uint8_t weapon = 7, std::uint8_t phase = 10, std::uint8_t kind = 1) {
        return ranged_state(kBob, 9, shot, 1, phase, kind).u8(39, weapon);
    };
    struct Step {
        const char* what;
        Msg message;
        // The code returned: 0 for a record that is no accepted bow release, 1 for one queued, 2
        // for a shot not newer than the newest seen, 3 for one queued after dropping the oldest.
        int result;
        std::uint8_t count;
        std::uint32_t first_shot, newest, overflow;
    };
    // The steps share one record. Shots 5 to 8 fill the queue, shot 9 pushes out 5 and leaves 6 to
    // 9. The last shot is 0x8000000A, which is 2^31 + 1 ahead of 9; as a signed distance that is
    // negative, so it counts as older.
    const Step steps[] = {
        {"a crossbow release is no bow release", release(1, 8), 0, 0, 0, 0, 0},
        {"an aim phase is no release", release(1, 7, 4), 0, 0, 0, 0, 0},
        {"a refused record kind", release(1, 7, 10, 2), 0, 0, 0, 0, 0},
        {"shot 0", release(0), 0, 0, 0, 0, 0},
        {"first release", release(5), 1, 1, 5, 5, 0},
        {"the same shot again", release(5), 2, 1, 5, 5, 0},
        {"an older shot", release(4), 2, 1, 5, 5, 0},
        {"recovery counts as a release", release(6, 7, 12), 1, 2, 5, 6, 0},
        {"quick release", release(7, 7, 11), 1, 3, 5, 7, 0},
        {"fourth", release(8), 1, 4, 5, 8, 0},
        {"fifth drops the oldest", release(9), 3, 4, 6, 9, 1},
        {"more than 2^31 ahead counts as older", release(9u + 0x80000001u), 2, 4, 6, 9, 1},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(queue_remote_bow_release(r, s.message.b.data()), s.result) << s.what;
        EXPECT_EQ(r.bow_release_count, s.count) << s.what;
        std::uint32_t first = 0;
        // The front entry is read only when there is one; an empty queue is compared as shot 0, a
        // number that is itself refused as a shot.
        if (r.bow_release_count > 0) std::memcpy(&first, r.bow_release_queue[0].data() + 15, 4);
        EXPECT_EQ(first, s.first_shot) << s.what;
        EXPECT_EQ(r.newestSeenShotId, s.newest) << s.what;
        EXPECT_EQ(r.overflowDrops, s.overflow) << s.what;
    }
}

}  // namespace
