// Authoritative health, life states, state sync and consumable results, step by step: the refusals,
// the fields each change writes and what it leaves for the local authority.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// The body is 47 bytes with the player id at 7, the revision at 11, health 50 at 31, the state at
// 39 and the flags at 40. The message is returned so a caller can chain more fields, as the remote
// test does with its two times at 15 and 23.
Msg life_state(std::uint32_t id, std::uint32_t revision, std::uint8_t state, std::uint8_t flags = 0) {
    Msg m(MessageType::LifeState, 47);
    return m.put(7, id).put(11, revision).put(31, 50.0f).u8(39, state).u8(40, flags);
}

TEST(LifeStateSteps, AnInvalidLifeStateChangesNothing) {
    const std::pair<const char*, std::function<void(Msg&)>> spoilers[] = {
        {"state 3", [](Msg& m) { m.u8(39, 3); }},
        {"flag bit 3", [](Msg& m) { m.u8(40, 8); }},
        {"NaN health", [](Msg& m) { m.put(31, kNaN); }},
        {"NaN second value", [](Msg& m) { m.put(35, kNaN); }},
        {"revision 0", [](Msg& m) { m.put(11, std::uint32_t{0}); }},
    };
    for (const auto& [what, spoil] : spoilers) {
        for (const std::uint32_t id : {kLocal, kBob}) {
            Fixture f;
            // Revision 1 is newer than the 0 both records start with, so, apart from the case that
            // writes revision 0, a refusal cannot be put down to an old revision, and a message
            // that got through would show as revision 1 below.
            Msg m = life_state(id, 1, 1, 7);
            spoil(m);
            f.feed(m);
            EXPECT_EQ(f.session.local_life.lifeStateRevision, 0u) << what;
            EXPECT_EQ(f.bob().lifeStateRevision, 0u) << what;
            EXPECT_FALSE(f.session.authoritative_health.active) << what;
            EXPECT_EQ(f.stage(), "") << what;
        }
    }
}

TEST(LifeStateSteps, ALocalDefeatStartsItsPresentationAfreshAndLocksMovementByBit0) {
    Fixture f;
    f.session.authoritative_health.maxHealth = 100;
    LocalLifeState& l = f.session.local_life;
    l.transientKnockdownDirection = 2;
    l.lifeVisualActive = true;
    f.feed(life_state(kLocal, 1, 1, 1));
    EXPECT_TRUE(l.lifeMovementLocked);
    EXPECT_EQ(l.transientKnockdownDirection, 0);
    EXPECT_TRUE(l.lifeVisualDirty);
    EXPECT_FALSE(l.lifeVisualActive);
    EXPECT_EQ(l.lifeVisualStage, u"local-defeated-entry-pending");
    EXPECT_FALSE(l.local_life_alive);
    // Still down: the presentation keeps its state, the loop is owned.
    l.lifeVisualDirty = false;
    l.lifeVisualActive = true;
    l.transientKnockdownDirection = 1;
    // State 1 to state 2 is a step between two states that are not alive, so the presentation is
    // not started again, though the knockdown direction is still cleared. Flags 2 has bit 0 clear
    // (2 & 1 = 0), which releases the lock the first message took.
    f.feed(life_state(kLocal, 2, 2, 2));
    EXPECT_FALSE(l.lifeMovementLocked) << "only bit 0 locks";
    EXPECT_EQ(l.transientKnockdownDirection, 0);
    EXPECT_FALSE(l.lifeVisualDirty);
    EXPECT_TRUE(l.lifeVisualActive);
    EXPECT_EQ(l.lifeVisualStage, u"local-defeated-loop-owned");
    // A stand-up after a stand-up-pending mode 3 and a fresh defeat: the loop (2) at once.
    f.feed(life_state(kLocal, 3, 0));
    EXPECT_EQ(l.lifeVisualMode, 3);
    // Writing lifeState by hand leaves lifeVisualMode at 3, and the next message, also state 1,
    // brings no change of life state. The mode can then only go from 3 to 2 if the handler looks
    // at the mode itself.
    l.lifeState = 1;  // downed again without a life change seen (a stand-up still showing)
    f.feed(life_state(kLocal, 4, 1));
    EXPECT_EQ(l.lifeVisualMode, 2);
    // An alive player's knockdown direction stays.
    Fixture g;
    g.session.local_life.transientKnockdownDirection = 2;
    g.feed(life_state(kLocal, 1, 0));
    EXPECT_EQ(g.session.local_life.transientKnockdownDirection, 2);
}

// A life state for a player who left (no record is made for it again) is ignored: it lands on
// no other player's record.
TEST(LifeStateSteps, ALifeStateOfAPlayerWithoutARecordIsIgnored) {
    Fixture f;
    constexpr std::uint32_t kGone = 9;
    f.feed(life_state(kBob, 1, 1));  // bob's record is the selected one
    const std::u16string stage = f.session.combat.combat_stage;
    f.session.departed_player_ids.insert(kGone, 0);
    // Revision 5 and state 2 both differ from bob's 1 and 1, so a handler that fell back to the
    // selected record would be caught by the next two checks.
    f.feed(life_state(kGone, 5, 2));
    EXPECT_EQ(f.bob().lifeState, 1);
    EXPECT_EQ(f.bob().lifeStateRevision, 1u);
    EXPECT_EQ(f.session.registry.find_player_state(kGone), nullptr);
    EXPECT_EQ(f.session.combat.combat_stage, stage);
}

TEST(LifeStateSteps, ARemoteLifeChangeStoresItsTimesAndEndsAKnockdown) {
    Fixture f;
    RemotePlayerState& b = f.bob();
    b.transientKnockdown = true;
    b.transientKnockdownDirection = 3;
    b.transientKnockdownEventKey = 9;
    f.feed(life_state(kBob, 1, 1).put(15, std::uint64_t{4000}).put(23, std::uint64_t{9000}));
    EXPECT_FALSE(b.transientKnockdown);
    EXPECT_EQ(b.transientKnockdownDirection, 0);
    EXPECT_EQ(b.transientKnockdownEventKey, 0u);
    EXPECT_EQ(b.lifeStateServerTimeMs, 4000u);
    EXPECT_EQ(b.lifeReviveAtServerTimeMs, 9000u);
    EXPECT_TRUE(b.lifeVisualDirty);
    EXPECT_EQ(b.lifeVisualMode, 1);
    // Nothing clears lifeVisualDirty between the two messages, so the false expected next is
    // written by this one: the flag is worked out anew from whether being alive changed, and 1 to
    // 2 does not change it. The return to 0 further down does.
    f.feed(life_state(kBob, 2, 2));
    EXPECT_FALSE(b.lifeVisualDirty) << "still not alive";
    EXPECT_EQ(f.stage(), "remote-life-dead-pending");
    f.feed(life_state(kBob, 3, 0));
    EXPECT_TRUE(b.lifeVisualDirty);
    EXPECT_EQ(b.lifeVisualMode, 3);
    EXPECT_EQ(f.stage(), "remote-life-revive-pending");
}

TEST(LifeStateSteps, AuthoritativeHealthCountsItsAttemptsAndQueuesWhatItCannotConfirm) {
    Fixture f;
    AuthoritativeHealth& h = f.session.authoritative_health;
    // The services report 100 of 100, which is also what 150 of 100 becomes after the clamp. The
    // readback therefore confirms the target, and the call returns true with no correction
    // counted.
    f.services.read_health = 100;
    f.services.read_max = 100;
    EXPECT_TRUE(apply_authoritative_health(f.session, 150, 100));
    EXPECT_EQ(h.target, 100.0f) << "clamped to the maximum";
    {
        Fixture g;
        // The maximum is raised before the health is clamped to it: 0.5 becomes 1, then 5 becomes
        // 1. Clamping to the maximum as given would leave a target of 0.5.
        apply_authoritative_health(g.session, 5, 0.5f);
        EXPECT_EQ(g.session.authoritative_health.target_max, 1.0f) << "a maximum below 1 is taken as 1";
        EXPECT_EQ(g.session.authoritative_health.target, 1.0f);
    }
    EXPECT_TRUE(h.active);
    EXPECT_EQ(h.apply_attempts, 1u);
    EXPECT_EQ(h.corrections, 0u);
    EXPECT_EQ(h.readback, 100.0f);
    // The second call goes on from the counts of the first: attempts rise to 2, and the
    // unconfirmed value counts one correction. The readback drops to 0, so the 100 read earlier
    // does not pass for a new reading.
    f.services.health_read = SessionServices::HealthRead::read_failed;
    EXPECT_FALSE(apply_authoritative_health(f.session, 40, 100));
    EXPECT_EQ(h.readback, 0.0f) << "a failed read";
    EXPECT_EQ(h.apply_attempts, 2u);
    EXPECT_EQ(h.corrections, 1u);
    EXPECT_EQ(f.stage(), "authoritative-health-pair-queued");
    // Without a pawn or its attribute set the pair is left for the local authority to write.
    const std::pair<SessionServices::HealthRead, const char*> unavailable[] = {
        {SessionServices::HealthRead::pawn_unavailable, "authoritative-health-pawn-unavailable"},
        {SessionServices::HealthRead::set_unavailable, "authoritative-health-set-unavailable"}};
    for (const auto& [read, stage] : unavailable) {
        Fixture g;
        g.services.health_read = read;
        EXPECT_FALSE(apply_authoritative_health(g.session, 40, 90));
        EXPECT_EQ(g.stage(), stage);
        const LocalProgression& p = g.session.progression;
        // Health is stat 20 and maximum health stat 21, so 3 << 20 covers bits 20 and 21. Both
        // bits must be set with their targets, 40 and 90, or only half of the pair would be
        // written.
        EXPECT_EQ(p.pendingStatMask & (3ull << 20), 3ull << 20);
        EXPECT_EQ(p.stat_targets[20], 40.0f);
        EXPECT_EQ(p.stat_targets[21], 90.0f);
        EXPECT_TRUE(g.session.authoritative_health.health_correction);
    }
}

TEST(LifeStateSteps, StateSyncNeedsMagicReplicationAndAMaximumManaToCorrect) {
    Fixture f;
    Msg m(MessageType::StateSync, 67);
    // Mana 30 is at 59 and its maximum 0 at 63. The same message is fed with replication off and
    // then on, so the flag alone explains the change of stage.
    m.put(7, kLocal).put(55, kCatalogueCheckValue).put(59, 30.0f).put(63, 0.0f).u8(51, 4);
    f.session.magic_replication = false;
    f.feed(m);
    EXPECT_EQ(f.magic(), "none");
    f.session.magic_replication = true;
    f.feed(m);
    EXPECT_EQ(f.magic(), "local-state-sync");
    EXPECT_EQ(f.session.local_cast.state_sync[51], 4) << "the message is the local magic state";
    EXPECT_EQ(f.services.count("apply_mana_correction"), 0u) << "a maximum of 0";
    // Another player's state is kept in the record.
    f.feed(m.put(7, kBob));
    EXPECT_EQ(f.magic(), "remote-state-sync");
    EXPECT_EQ(handlers::u32(f.bob().state_sync.data(), 7), kBob);
    EXPECT_EQ(f.bob().state_sync[51], 4);
}

// ---- consumable results -------------------------------------------------------------------------------------

struct Consumable {
    Fixture f;
    ConsumableIntentSlot& slot = f.session.consumables.slots[3];
    Consumable() {
        slot.pending = true;
        f.session.consumables.pending = true;
        f.session.consumables.pendingSequence = 5;
        f.session.consumables.pending_item = 9;
        f.session.consumables.pending_visual = 2;
        f.session.consumables.intent_ms = 4000;
        f.session.consumables.tracking.source = "inventory";
        handlers::put(slot.intent.data(), 11, std::uint32_t{5});
        handlers::put(slot.intent.data(), 23, std::uint32_t{9});
        slot.intent[27] = 2;
        // The services get the address of the flag, not its value, because it is true only while
        // the result is applied. Reading it during the call is how the recorded mana line can end
        // in "forced".
        f.services.forced_correction = &f.session.consumables.forced_correction;
    }
    // Offsets 11, 23 and 27 repeat the waiting intent; 28 holds the result and 29 the reject
    // reason. Mana 80 at 40 lies above its maximum 50 at 44, so an accepted result has something
    // to clamp.
    static Msg result() {
        Msg m(MessageType::ConsumableResult, 56);
        m.put(7, kLocal).put(11, std::uint32_t{5}).put(23, std::uint32_t{9}).u8(27, 2).u8(28, 1).u8(29, 0);
        return m.put(30, std::uint16_t{4}).put(32, 70.0f).put(36, 100.0f).put(40, 80.0f).put(44, 50.0f);
    }
};

TEST(ConsumableResultSteps, ResultsThatCloseNoPendingIntentAreIgnored) {
    const std::pair<const char*, std::function<void(Consumable&, Msg&)>> cases[] = {
        {"the slot is closed", [](Consumable& c, Msg&) { c.slot.pending = false; }},
        {"maximum health 0", [](Consumable&, Msg& m) { m.put(36, 0.0f); }},
        {"NaN mana", [](Consumable&, Msg& m) { m.put(40, kNaN); }},
        {"negative maximum mana", [](Consumable&, Msg& m) { m.put(44, -1.0f); }},
        {"another item", [](Consumable&, Msg& m) { m.put(23, std::uint32_t{8}); }},
    };
    for (const auto& [what, spoil] : cases) {
        Consumable c;
        Msg m = Consumable::result();
        spoil(c, m);
        c.f.feed(m);
        EXPECT_EQ(c.f.session.consumables.accepted + c.f.session.consumables.rejected, 0u) << what;
        EXPECT_FALSE(c.f.session.authoritative_health.active) << what;
        EXPECT_EQ(c.f.services.count("apply_mana_correction"), 0u) << what;
        EXPECT_EQ(c.f.session.consumables.pendingSequence, 5u) << what;
    }
}

TEST(ConsumableResultSteps, AnAcceptedResultSetsTheTargetsForcesTheManaAndLogs) {
    Consumable c;
    ConsumableAuthority& a = c.f.session.consumables;
    c.f.session.consumables.slots[7].pending = true;  // another intent still waits
    c.f.feed(Consumable::result());
    EXPECT_EQ(a.accepted, 1u);
    EXPECT_EQ(a.rejected, 0u);
    EXPECT_EQ(c.f.magic(), "consumable-accepted");
    EXPECT_EQ(a.quantityRemaining, 4u);
    EXPECT_EQ(a.last_authoritative_mana, 50.0f) << "clamped to the maximum";
    EXPECT_EQ(c.f.services.count("apply_mana_correction 80/50 consumable-result forced"), 1u);
    EXPECT_FALSE(a.forced_correction) << "only while the result is applied";
    const AuthoritativeHealth& h = c.f.session.authoritative_health;
    EXPECT_TRUE(h.active);
    EXPECT_EQ(h.target, 70.0f);
    EXPECT_EQ(h.target_max, 100.0f);
    EXPECT_TRUE(h.health_correction && h.max_health_correction);
    EXPECT_FALSE(c.slot.pending);
    EXPECT_TRUE(a.pending) << "the other intent";
    EXPECT_EQ(a.restore_at_ms, c.f.tick + 250);
    EXPECT_EQ(a.pendingSequence, 0u);
    EXPECT_EQ(a.pending_item, 0u);
    EXPECT_EQ(a.pending_visual, 0);
    EXPECT_EQ(a.intent_ms, 0u) << "the closed intent's time (the dump's age of a pending one)";
    // The line carries sequence 5, item 9 and visual 2 although the pending fields are 0 by now,
    // so it cannot be built from them after the clearing. Its mana is the clamped 50, while the
    // service call got 80.
    EXPECT_EQ(c.f.services.tick_count("consumable-detection.log: event=intent-result sequence=5 itemId=9 visual=2 result=1 "
                                      "rejectReason=0 quantityRemaining=4 health=70.000000 maxHealth=100.000000 "
                                      "mana=50.000000 maxMana=50.000000 source=inventory"),
              1u);
}

}  // namespace
