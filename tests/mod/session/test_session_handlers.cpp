// The session's message handlers, fed through the pump's routing: message bytes in, record
// fields, stage words and service calls out. Hits, life state, consumables, position commands,
// join placement and progression.
#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <cstring>
#include <limits>

#include "handler_fixture.hpp"
#include "mod/session/handlers/body.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// ---- unknown players -----------------------------------------------------------------------------------

// A message about a player the registry does not know yet (the join is on another channel) makes
// that player's record; an entity (negative id) or a departed player never gets one, and the
// messages that name a projectile find only an existing owner.
TEST(SessionHandlers, MessagesAboutUnknownPlayersMakeTheirRecords) {
    Fixture f;
    // One row for each message type that may create a record. The body sets the fields beyond the
    // player id that the handler needs before it accepts the message.
    struct Case {
        MessageType type;
        std::size_t size;
        std::size_t id_at;  // where the player the record is made for is named
        std::function<void(Msg&)> body = {};
    };
    const Case cases[] = {
        {MessageType::RemoteSnapshot, 67, 7, [](Msg& m) { m.put(11, std::uint32_t{1}).u8(63, 1); }},
        {MessageType::Action, 92, 7},
        {MessageType::ActionRelay, 92, 7},
        {MessageType::EquipmentState, 36, 7},
        {MessageType::ArmorIntent, 35, 7},
        {MessageType::ScriptedAnimation, 31, 7,
         [](Msg& m) { m.put(11, std::uint32_t{1}).put(23, std::uint16_t{1}).put(25, std::uint16_t{3}).put(29, std::uint16_t{5}); }},
        {MessageType::HitResult, 78, 11, [](Msg& m) { m.put(7, std::uint32_t{90}).u8(31, 1); }},  // not the attacker 90
        {MessageType::ProgressionDelta, 39, 7, [](Msg& m) { m.put(15, std::uint32_t{1}).u8(30, 2); }},
        {MessageType::ProgressionSnapshot, 521, 7, [](Msg& m) { m.put(11, std::uint32_t{1}).u8(284, 2); }},
        {MessageType::LifeState, 47, 7, [](Msg& m) { m.put(11, std::uint32_t{1}); }},
        {MessageType::StateSync, 67, 7},
        {MessageType::WeaponLoadout, 33, 7},
        {MessageType::SpellCastState, 96, 7},
        {MessageType::SpellProjectileSpawn, 65, 11, [](Msg& m) { m.put(7, std::uint32_t{500}); }},
        {MessageType::SpellImpact, 73, 11, [](Msg& m) { m.put(7, std::uint32_t{501}); }},
        {MessageType::RangedState, 91, 7},
        {MessageType::RangedSync, 95, 7},
        {MessageType::RangedProjectile, 87, 11},
        {MessageType::RangedImpact, 79, 11, [](Msg& m) { m.put(7, std::uint32_t{502}); }},
        {MessageType::Skin, 27, 7},
        {MessageType::BodyHead, 28, 7},
    };
    // Player 99 is marked as departed before any message arrives, so a late message must not bring
    // the record back.
    f.session.departed_player_ids.insert(99, 0);
    std::vector<std::uint32_t> expected = {kBob};
    // The id rises by one with each row, so each message type meets a player that no earlier row
    // has created.
    std::uint32_t id = 100;
    for (const Case& c : cases) {
        for (const std::int32_t who : {static_cast<std::int32_t>(id), -4, 99}) {
            Msg m(c.type, c.size);
            // Calling an empty std::function throws, so rows without a body are skipped here.
            if (c.body) c.body(m);
            // The id goes in after the body, so a body cannot overwrite the player under test.
            m.put(c.id_at, who);
            // The receive pass and the snapshot application frame each message, so the snapshot
            // row can run through the same loop as the handlers that act at once.
            f.session.begin_receive_pass();
            f.feed(m);
            f.session.apply_newest_snapshots();
        }
        expected.push_back(id++);
        // The list grows by exactly one id after three messages, which proves that -4 and 99 added
        // nothing.
        EXPECT_EQ(f.session.registry.list_remote_player_ids(), expected) << static_cast<int>(c.type);
    }
    // The projectile's owner must exist already.
    const std::pair<MessageType, std::size_t> by_projectile[] = {{MessageType::SpellProjectileSnapshot, 47},
                                                                {MessageType::SpellProjectileDespawn, 20},
                                                                {MessageType::RangedShotUpdate, 47},
                                                                {MessageType::RangedShotClear, 20}};
    for (const auto& [type, size] : by_projectile) {
        Msg m(type, size);
        // The rows above used the ids 100 to 120, so 200 has no record, and these messages must
        // leave the list as it is.
        m.put(7, std::uint32_t{600}).put(11, std::uint32_t{200});
        f.feed(m);
    }
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), expected);
    EXPECT_EQ(f.session.registry.local_record().actionId, 0u) << "nothing landed in the local record";
}

// ---- hit results -----------------------------------------------------------------------------------------

TEST(HitResults, RefusalsSetTheirStage) {
    // Each row starts from a valid hit and spoils one thing, so the expected stage names the check
    // that refused it.
    struct Case {
        const char* what;
        std::function<void(Msg&)> spoil;
        const char* stage;
    };
    // Surface 2 and reaction kind 3 are accepted in other tests of this file, so 3 and 4 are the
    // first values past the valid ones. Kind 3 is refused here because the hit does not carry the
    // flags of a fatal one.
    const Case cases[] = {
        {"result 2", [](Msg& m) { m.u8(31, 2); }, "hit-result-rejected"},
        {"flags 16", [](Msg& m) { m.put(44, std::uint16_t{16}); }, "hit-result-invalid-presentation"},
        {"surface 3", [](Msg& m) { m.u8(48, 3); }, "hit-result-invalid-presentation"},
        {"reaction kind 4", [](Msg& m) { m.u8(46, 4); }, "hit-result-invalid-presentation"},
        {"direction 4", [](Msg& m) { m.u8(47, 4); }, "hit-result-invalid-presentation"},
        {"NaN contact", [](Msg& m) { m.put(58, kNaN); }, "hit-result-invalid-presentation"},
        {"NaN knockback distance", [](Msg& m) { m.put(74, kNaN); }, "hit-result-invalid-presentation"},
        {"contact beyond the world", [](Msg& m) { m.put(54, 5.0e8f); }, "hit-result-invalid-presentation"},
        {"knockdown without terminal", [](Msg& m) { m.u8(46, 3); }, "hit-result-nonfatal-knockdown-rejected"},
    };
    for (const Case& c : cases) {
        Fixture f;
        Msg m = hit(kLocal, kBob, 5);
        c.spoil(m);
        f.feed(m);
        EXPECT_EQ(f.stage(), c.stage) << c.what;
        // A refused hit is counted as received but not as accepted, so the two counters drift
        // apart by the number of refusals.
        EXPECT_EQ(f.session.combat.hitResultsReceived, 1u) << c.what;
        EXPECT_EQ(f.session.combat.hitResultsAccepted, 0u) << c.what;
        // The target's record must be untouched: a refusal comes before any reaction is started.
        EXPECT_EQ(f.bob().actionType, 0) << c.what;
        // The debug output is written for refusals as well, once for each message.
        EXPECT_EQ(f.services.count("write_combat_debug"), 1u) << c.what;
        // The last hit names the refused one too.
        EXPECT_EQ(f.session.combat.attackerId, kLocal) << c.what;
        EXPECT_EQ(f.session.combat.targetId, kBob) << c.what;
        EXPECT_EQ(f.session.combat.actionId, 40u) << c.what;
        // The result is stored as it came, so the first row leaves 2 here although 2 is what got
        // it refused.
        EXPECT_EQ(f.session.combat.result, m.b[31]) << c.what;
    }
}

TEST(HitResults, BlocksShowOneSparkAndOnlyWithZeroDamage) {
    Fixture f;
    Msg block = hit(kBob, kLocal, 9, 6);
    block.put(32, 0.0f).put(44, std::uint16_t{0}).u8(48, 2);
    f.feed(block);
    // The same block a second time must not show a second spark.
    f.feed(block);
    EXPECT_EQ(f.services.count("spawn_block_contact 0"), 1u);
    EXPECT_EQ(f.stage(), "hit-result-blocked");
    Msg damaged = block;
    // The number at 19 changes along with the damage, so this is not simply the block fed twice
    // above, and the missing spark is down to the damage of 0.5.
    damaged.put(32, 0.5f).put(19, std::uint32_t{41});
    // The stage still holds the word of the accepted block. Clearing it makes the empty stage
    // below prove that the damaged block set none.
    f.session.combat.combat_stage.clear();
    f.feed(damaged);
    EXPECT_EQ(f.services.count("spawn_block_contact"), 1u);
    EXPECT_EQ(f.stage(), "");
}

TEST(HitResults, RemoteTargetReactsOnceAndLocalTargetTakesTheHealth) {
    Fixture f;
    // Montage 0 means that no reaction could be chosen. The hit then ends with a stage word of its
    // own.
    f.services.reaction_montage = 0;
    f.feed(hit(kLocal, kBob, 5));
    EXPECT_EQ(f.stage(), "hit-result-reaction-asset-unavailable");
    f.services.reaction_montage = 1234;
    // The third argument tells hits apart: 6 is new after 5, while the repeat of 6 further down is
    // answered as a duplicate.
    f.feed(hit(kLocal, kBob, 6));
    EXPECT_EQ(f.stage(), "hit-result-remote-reaction-pending");
    EXPECT_EQ(f.bob().actionType, 7);
    EXPECT_EQ(f.bob().phase, 16);
    EXPECT_EQ(f.bob().montageId, 1234u);
    // The attacker's id is kept in the target's action record, next to the montage and the phase.
    EXPECT_EQ(f.bob().actionAuxWord, kLocal);
    EXPECT_TRUE(f.bob().visualPending);
    f.feed(hit(kLocal, kBob, 6));
    EXPECT_EQ(f.stage(), "hit-result-remote-duplicate");

    // A hit on the local player: health applied, a knockback duration clamped, then no reaction
    // once the health is all but gone.
    Msg local = hit(kBob, kLocal, 7);
    // Unlike a NaN contact, a NaN damage or a maximum of 0 does not refuse the hit. Both are
    // replaced when they are stored, so later arithmetic gets finite numbers and a maximum above
    // zero.
    local.u8(46, 2).put(40, 0.0f).put(32, kNaN);
    f.feed(local);
    EXPECT_EQ(f.session.combat.targetMaxHealth, 1.0f) << "a maximum of 0 is stored as 1";
    EXPECT_EQ(f.session.combat.damage, 0.0f) << "a NaN damage is stored as 0";
    Msg knockback = hit(kBob, kLocal, 8);
    // The knockback duration of 10000 is cut to 6800 before the montage is started with it.
    knockback.u8(46, 2).put(50, std::uint32_t{10000});
    f.feed(knockback);
    EXPECT_EQ(f.services.count("play_local_hit_reaction 6800"), 1u);
    EXPECT_EQ(f.stage(), "hit-result-local-montage-started");
    Msg fading = hit(kBob, kLocal, 9);
    // 0.005 is above zero but counts as gone. The life presentation then owns the body, so the hit
    // reaction is suppressed, while the health target still takes the exact 0.005.
    fading.put(36, 0.005f);
    f.feed(fading);
    EXPECT_EQ(f.stage(), "hit-result-local-life-visual-owned");
    EXPECT_EQ(std::string(f.session.combat.hitVisualResult.begin(), f.session.combat.hitVisualResult.end()),
              "suppressed-for-life-state");
    EXPECT_EQ(f.session.authoritative_health.target, 0.005f);
    EXPECT_EQ(f.services.count("start_remote_hit_displacement 2"), 2u);
}

TEST(HitResults, ReactionsAreChosenWithTheWeaponEachSideShows) {
    Fixture f;
    f.services.reaction_montage = 1234;
    // Weapon 2 is known but not in the hand, so the choice is made with 0. Setting the in-hand
    // mark alone changes it to 2 for the next hit.
    f.bob().equipmentWeapon = 2;
    f.bob().equipmentInHand = false;  // sheathed: the reaction of bare hands
    f.feed(hit(kLocal, kBob, 5));
    EXPECT_EQ(f.services.count("choose_hit_reaction 0 weapon=0"), 1u);
    f.bob().equipmentInHand = true;
    f.feed(hit(kLocal, kBob, 6));
    EXPECT_EQ(f.services.count("choose_hit_reaction 0 weapon=2"), 1u);
    // The local player reacts with the weapon of the equipment state it last sent.
    f.services.local_weapon = 4;
    f.feed(hit(kBob, kLocal, 7));
    EXPECT_EQ(f.services.count("choose_hit_reaction 0 weapon=4"), 1u);
}

// ---- health, life state and state sync -------------------------------------------------------------------

Msg life(std::uint32_t id, std::uint32_t revision, std::uint8_t state, float health = 50.0f) {
    // The states used below are 0 for alive, 1 for downed and 2 for dead. The message names the
    // health but no maximum.
    Msg m(MessageType::LifeState, 47);
    return m.put(7, id).put(11, revision).put(31, health).u8(39, state);
}

TEST(LifeState, LocalVisualModesRevisionsAndHealth) {
    Fixture f;
    // The later health of 250000 is clamped to this stored maximum, since life() does not write
    // one.
    f.session.authoritative_health.maxHealth = 100;
    struct Step {
        std::uint32_t revision;
        std::uint8_t state;
        std::uint8_t mode;
        const char* stage;
    };
    // Downed then dead keeps the defeat entry (the presentation moves it on to the loop); a
    // new defeat after a stand-up goes straight to the loop.
    const Step steps[] = {{1, 1, 1, "authoritative-life-downed"},
                          {1, 0, 1, "authoritative-life-downed"},  // same revision: nothing
                          {2, 2, 1, "authoritative-life-dead"},
                          {3, 0, 3, "authoritative-life-alive"}};
    // The second step repeats revision 1 with the state alive. It must be ignored, so mode and
    // stage stay those of the downed player. The last step goes from dead to alive and gives mode
    // 3, the stand-up.
    for (const Step& s : steps) {
        f.feed(life(kLocal, s.revision, s.state));
        EXPECT_EQ(f.session.local_life.lifeVisualMode, s.mode) << s.revision;
        EXPECT_EQ(f.stage(), s.stage) << s.revision;
    }
    // The stand-up locks the controls for 5600 ms, counted from the tick at which the life state
    // arrived.
    EXPECT_EQ(f.session.local_life.standup_control_locked_until_ms, f.tick + 5600);
    EXPECT_TRUE(f.session.local_life.local_life_alive);
    f.feed(life(kLocal, 4, 0, 250000.0f));
    EXPECT_EQ(f.session.authoritative_health.target, 100.0f) << "clamped to the maximum";
    // The state was alive already, so a second alive state ends the stand-up mode: 3 becomes 0.
    EXPECT_EQ(f.session.local_life.lifeVisualMode, 0);

    // Remote: only a joined player, revisions only grow.
    f.feed(life(kBob, 5, 1));
    EXPECT_EQ(f.bob().lifeState, 1);
    EXPECT_EQ(f.stage(), "remote-life-downed-pending");
    // Revision 5 has been applied, so the same number with another state changes nothing and Bob
    // stays downed.
    f.feed(life(kBob, 5, 0));
    EXPECT_EQ(f.bob().lifeState, 1);
}

TEST(LifeState, LifeChangesHitsAndImpactsOnTheLocalPlayerDropTheFreezeAnchor) {
    Fixture f;
    Msg impact(MessageType::SpellImpact, 73);
    // The field at 15 names the player who is hit and the one at 11 the other side. The copy below
    // swaps the two to turn it into a hit on Bob.
    impact.put(7, std::uint32_t{900}).put(11, kBob).put(15, kLocal).put(23, std::uint64_t{1000});
    Msg impact_on_bob = impact;
    impact_on_bob.put(15, kBob).put(11, kLocal);
    struct Case {
        const char* what;
        Msg message;
        bool drops;
    };
    // The rows come in pairs, once about the local player and once about Bob, so a handler that
    // forgets to compare the target fails the second row of a pair.
    const Case cases[] = {
        {"a life change", life(kLocal, 1, 1), true},
        {"a life state of another player", life(kBob, 1, 1), false},
        {"a hit on the local player", hit(kBob, kLocal, 5), true},
        {"a hit on another player", hit(kLocal, kBob, 6), false},
        {"a spell impact on the local player", impact, true},
        {"a spell impact on another player", impact_on_bob, false},
    };
    for (const Case& c : cases) {
        // One fixture serves all rows, so the anchor is set again before each message. Otherwise
        // the first drop would hide the later ones.
        f.session.freeze_anchor = {true, 10, 20, 30, 40};
        f.feed(c.message);
        EXPECT_EQ(f.session.freeze_anchor.valid, !c.drops) << c.what;
    }
}

TEST(LifeState, EveryLocalLifeChangeHoldsThePlaceForFiveSixSeconds) {
    Fixture f;
    f.feed(life(kLocal, 1, 1));  // downed
    // The hold belongs to any change of the life state, the control lock to a stand-up, which is
    // why the lock is still 0 on the next line.
    EXPECT_EQ(f.session.local_life.life_hold_until_ms, f.tick + 5600);
    EXPECT_EQ(f.session.local_life.standup_control_locked_until_ms, 0u) << "the controls lock only for a stand-up";
    f.advance(10000);
    f.feed(life(kLocal, 2, 1));  // the same state again: no change, no new hold
    // The clock has moved on by 10000, so this is the end of the first hold: revision 2 was newer,
    // but the state was the same and did not extend it.
    EXPECT_EQ(f.session.local_life.life_hold_until_ms, f.tick - 10000 + 5600);
    f.feed(life(kLocal, 3, 2));  // dead
    // From downed to dead is a change too and starts a fresh 5600 ms, although the player was down
    // before.
    EXPECT_EQ(f.session.local_life.life_hold_until_ms, f.tick + 5600);
    f.advance(1000);
    f.feed(life(kLocal, 4, 0));  // revived
    EXPECT_EQ(f.session.local_life.life_hold_until_ms, f.tick + 5600);
    EXPECT_EQ(f.session.local_life.standup_control_locked_until_ms, f.tick + 5600);
}

// A player is down by a life state, by a fatal hit before any life state, or while her defeat
// presentation still shows (revived, the stand-up playing): each stands up in the new session.
TEST(LifeState, AWelcomeAndASessionResetStandADownedPlayerUpAndEndItsHolds) {
    // The ways a player can be down leave different traces: the stored life state, the alive mark,
    // or only the visual that is still active. The code has to look at all three to see that a
    // stand-up is needed.
    enum class Down { no, life_state, fatal_hit, presentation_showing };
    const std::pair<Down, const char*> downs[] = {{Down::no, "alive"},
                                                  {Down::life_state, "downed by a life state"},
                                                  {Down::fatal_hit, "downed by a fatal hit"},
                                                  {Down::presentation_showing, "defeat presentation showing"}};
    // Both ways into a new session, the disconnect and the Welcome, must give the same result, so
    // the checks below are shared.
    for (const bool reset : {false, true}) {
        for (const auto& [how, name] : downs) {
            Fixture f;
            const std::string what = std::string(reset ? "reset, " : "welcome, ") + name;
            const bool down = how != Down::no;
            // Every row first stores revision 1, so the revision of 0 expected later proves a
            // reset and not an untouched record.
            f.feed(life(kLocal, 1, how == Down::life_state ? 1 : 0));
            if (how == Down::fatal_hit) {
                Msg fatal = hit(kBob, kLocal, 7);
                // Health 0, flags 3 and reaction kind 3 make a valid fatal knockdown, the kind
                // that is refused without the terminal flag.
                fatal.put(36, 0.0f).put(44, std::uint16_t{3}).u8(46, 3);
                f.feed(fatal);
                ASSERT_FALSE(f.session.local_life.local_life_alive) << what;
                // The fatal hit ends the alive mark but leaves the life state at 0. A check of the
                // life state alone would take this player for standing.
                ASSERT_EQ(f.session.local_life.lifeState, 0) << what;
            }
            // Here the life state is 0 and the player counts as alive; only the visual says that
            // the defeat is still on show.
            if (how == Down::presentation_showing) f.session.local_life.lifeVisualActive = true;
            // A hit hold and a freeze anchor from the old session would pin the player in the new
            // one, so both must be gone afterwards.
            f.session.local_life.hit_hold_until_ms = f.tick + 900;
            f.session.freeze_anchor = {true, 10, 20, 30, 40};
            if (reset) {
                f.session.reset_session_on_disconnect();
            } else {
                auto w = make_message<WelcomePacket>();
                w.player_id = kLocal;
                f.feed_raw(reinterpret_cast<const std::uint8_t*>(&w), sizeof w);
            }
            const LocalLifeState& l = f.session.local_life;
            EXPECT_EQ(l.lifeState, 0) << what;
            // Older and equal revisions are ignored, so a revision kept from the old session could
            // make the new one's first life states look outdated.
            EXPECT_EQ(l.lifeStateRevision, 0u) << what;
            EXPECT_TRUE(l.local_life_alive) << what;
            EXPECT_EQ(l.life_hold_until_ms, 0u) << what;
            EXPECT_EQ(l.hit_hold_until_ms, 0u) << what;
            EXPECT_FALSE(f.session.freeze_anchor.valid) << what;
            EXPECT_EQ(l.lifeVisualStage, down ? u"local-defeated-standup-after-reconnect" : u"local-life-alive") << what;
            // A player who was down gets the stand-up, mode 3, marked dirty so that it is
            // presented. One who stood gets mode 0 with nothing to present.
            EXPECT_EQ(l.lifeVisualMode, down ? 3 : 0) << what;
            EXPECT_EQ(l.lifeVisualDirty, down) << what;
        }
    }
}

TEST(SessionReset, StopsTheLocalScriptedAnimationAndClearsWhatBelongsToTheSession) {
    Fixture f;
    Msg order(MessageType::ScriptedAnimation, 31);
    order.put(7, kLocal).put(11, std::uint32_t{4}).put(23, std::uint16_t{1}).put(25, std::uint16_t{3});
    // The 400 is the blend time in milliseconds, which the stop service receives as 0.400000
    // seconds.
    order.put(27, std::uint16_t{400}).put(29, std::uint16_t{7});
    f.feed(order);
    ASSERT_EQ(f.session.local_scripted.attempt_revision, 4u);
    // Values, targets and both masks are filled first, so each zero expected after the reset has
    // something to clear.
    f.session.progression.stats[20] = 80;
    f.session.progression.secondary_stats[3] = 5;
    f.session.progression.stat_targets[20] = 80;
    f.session.progression.presentStatMask = 1;
    f.session.progression.pendingStatMask = 1;
    // The count is taken here and compared as a difference, so clears made while the fixture was
    // set up do not matter.
    const int clears = f.services.effect_slot_clears;

    f.session.reset_session_on_disconnect();
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 0.400000 session-reset"), 1u) << "the order's own blend";
    const LocalScriptedState& s = f.session.local_scripted;
    EXPECT_EQ(s.stage, u"session-reset");
    EXPECT_EQ(s.message[6], 63);
    EXPECT_EQ(s.message[23], 1);
    // The stored message becomes a fresh one: header and format stay filled, while the number at
    // 11 returns to 0.
    EXPECT_EQ(handlers::u32(s.message.data(), 11), 0u) << "the old order is forgotten";
    EXPECT_EQ(s.attempt_revision, 0u);
    // The braces build a zeroed value of the same type, so one comparison covers the whole array.
    EXPECT_EQ(f.session.progression.stats, decltype(f.session.progression.stats){});
    EXPECT_EQ(f.session.progression.secondary_stats, decltype(f.session.progression.secondary_stats){});
    EXPECT_EQ(f.session.progression.stat_targets, decltype(f.session.progression.stat_targets){});
    // The OR of the two masks is 0 only when both are 0.
    EXPECT_EQ(f.session.progression.presentStatMask | f.session.progression.pendingStatMask, 0u);
    EXPECT_EQ(f.services.effect_slot_clears, clears + 1);
    // Without a stored blend the stop blends for 0.15 s.
    f.session.reset_session_on_disconnect();
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 0.150000 session-reset"), 1u);
    // A stop still pending keeps its own blend, before the order's.
    f.feed(order);
    // The order just fed has a blend of 0.4 s, but the stop that is still pending asks for 0.7 s,
    // and the pending one wins.
    f.services.pending_stop_blend = 0.7;
    f.session.reset_session_on_disconnect();
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 0.700000 session-reset"), 1u);
    // A stop that could not be made yet is left pending.
    f.services.scripted_stop_ok = false;
    f.session.reset_session_on_disconnect();
    // The stage word keeps the unfinished stop apart from a completed reset, which ends in
    // session-reset.
    EXPECT_EQ(f.session.local_scripted.stage, u"session-reset-stop-pending");
}

TEST(Welcome, SetsTheLocalStateCopyAndForgetsTheCastArmorAndEffectsOfTheOldSession) {
    Fixture f;
    f.session.local_cast.cast_id = 77;
    f.session.local_cast.activeCastId = 77;
    f.session.local_cast.magic_stage = u"local-cast-started";
    // The buffer is filled with 0xAB so that a byte left over from the old session shows up. Byte
    // 20 must read 0 after the Welcome.
    f.session.local_cast.state_sync.fill(0xAB);
    f.session.armor.flight = true;
    f.session.armor.flight_armor = 3;
    const int clears = f.services.effect_slot_clears;
    const int table_clears = f.services.request_table_clears;
    auto w = make_message<WelcomePacket>();
    // Id 9 is not the fixture's local player, so finding it in the state copy proves that the copy
    // was built from this Welcome.
    w.player_id = 9;
    f.feed_raw(reinterpret_cast<const std::uint8_t*>(&w), sizeof w);
    const auto& sync = f.session.local_cast.state_sync;
    EXPECT_EQ(sync[6], 27);
    EXPECT_EQ(handlers::u32(sync.data(), 7), 9u);
    // The copy carries the catalogue check value at 55, the same place where an incoming state
    // sync is checked for it.
    EXPECT_EQ(handlers::u32(sync.data(), 55), kCatalogueCheckValue);
    EXPECT_EQ(sync[20], 0) << "the body is zero";
    EXPECT_EQ(f.session.local_cast.cast_id, 0u);
    EXPECT_EQ(f.session.local_cast.activeCastId, 0u);
    EXPECT_EQ(f.magic(), "none");
    EXPECT_FALSE(f.session.armor.flight);
    // 0xFF is no armor number that an answer could carry as valid, whereas the old 3 could match
    // by chance.
    EXPECT_EQ(f.session.armor.flight_armor, 0xFF) << "an echo of the old intent acknowledges nothing";
    EXPECT_EQ(f.services.effect_slot_clears, clears + 1);
    EXPECT_EQ(f.services.request_table_clears, table_clears + 1) << "the local projectile tracking starts empty";
}

TEST(LifeState, AuthoritativeHealthConfirmsWithinAHundredth) {
    Fixture f;
    // Without a maximum there is nothing to clamp to or to write, so the call returns before it
    // marks the health as active.
    EXPECT_FALSE(apply_authoritative_health(f.session, 50, 0));
    EXPECT_FALSE(f.session.authoritative_health.active) << "a maximum of 0 touches nothing";
    // 60.005 differs from 60 by 0.005 and counts as confirmed. The 60.02 further down is off by
    // 0.02 and is queued for another write.
    f.services.read_health = 60.005f;
    f.services.read_max = 100;
    // True means that the pawn was read back with the wanted pair; false also covers a correction
    // that is still queued, so a caller cannot take it for a final failure.
    EXPECT_TRUE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pair-confirmed");
    EXPECT_FALSE(f.session.authoritative_health.health_correction) << "the correction is withdrawn";
    f.services.read_health = 60.02f;
    EXPECT_FALSE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pair-queued");
    EXPECT_TRUE(f.session.authoritative_health.health_correction);
    // A pawn that cannot be read is told apart from a wrong value by its stage word, although both
    // return false.
    f.services.health_read = SessionServices::HealthRead::pawn_unavailable;
    EXPECT_FALSE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pawn-unavailable");
}

TEST(StateSync, CatalogueCheckAndPendingConsumable) {
    Fixture f;
    Msg m(MessageType::StateSync, 67);
    // The field at 55 is left at 0, so the first feed fails the catalogue check and neither stage
    // nor mana is touched.
    m.put(7, kLocal).put(59, 30.0f).put(63, 50.0f);
    f.feed(m);
    EXPECT_EQ(f.magic(), "none") << "ignored: the stage stays the Welcome's";
    m.put(55, kCatalogueCheckValue);
    // While a consumable waits for its answer the sync is stored and sets its stage, but the mana
    // correction is held back. The same message applies it once the mark is gone.
    f.session.consumables.pending = true;
    f.feed(m);
    EXPECT_EQ(f.magic(), "local-state-sync");
    EXPECT_EQ(f.services.count("apply_mana_correction"), 0u);
    f.session.consumables.pending = false;
    f.feed(m);
    EXPECT_EQ(f.services.count("apply_mana_correction 30/50 magic-state-sync"), 1u);
    m.put(7, kBob);
    f.feed(m);
    EXPECT_EQ(f.magic(), "remote-state-sync");
    // A remote player's sync is kept as raw bytes in that player's record, so a byte of the
    // message is compared with the stored one at the same offset.
    EXPECT_EQ(f.bob().state_sync[59], m.b[59]);
}

// ---- consumables -----------------------------------------------------------------------------------------

TEST(ConsumableResults, OnlyTheMatchingPendingIntentIsClosed) {
    Fixture f;
    // The slot holds the intent as it was sent. A result closes it when the numbers at 11 and 23
    // and the visual code at 27 agree and the result is for the local player.
    ConsumableIntentSlot& slot = f.session.consumables.slots[3];
    slot.pending = true;
    f.session.consumables.pending = true;
    // The length is given because the literal contains zero bytes. The four bytes are the number 5
    // with the lowest byte first.
    std::memcpy(slot.intent.data() + 11, "\x05\x00\x00\x00", 4);
    std::memcpy(slot.intent.data() + 23, "\x09\x00\x00\x00", 4);
    slot.intent[27] = 2;
    Msg m(MessageType::ConsumableResult, 56);
    // Visual code 3 differs from the slot's 2, while everything else matches. The 2 at 28 is the
    // answer that counts as a rejection.
    m.put(7, kLocal).put(11, std::uint32_t{5}).put(23, std::uint32_t{9}).u8(27, 3).u8(28, 2);
    m.put(32, 70.0f).put(36, 100.0f).put(40, 5.0f).put(44, 0.0f);
    f.feed(m);
    EXPECT_TRUE(slot.pending) << "another visual code";
    m.u8(27, 2).put(7, kBob);
    f.feed(m);
    EXPECT_TRUE(slot.pending) << "another player's result";
    // The player must be checked before the health is used, not just before the slot is closed.
    EXPECT_FALSE(f.session.authoritative_health.active) << "another player's health is not ours";
    m.put(7, kLocal);
    f.feed(m);
    EXPECT_FALSE(slot.pending);
    EXPECT_FALSE(f.session.consumables.pending);
    EXPECT_EQ(f.session.consumables.rejected, 1u);
    // The result offers 5 mana with a maximum of 0, so the clamp leaves 0.
    EXPECT_EQ(f.session.consumables.last_authoritative_mana, 0.0f) << "mana clamped to a maximum of 0";
    // The restore waits 250 ms from the arrival of the result.
    EXPECT_EQ(f.session.consumables.restore_at_ms, f.tick + 250);
    EXPECT_EQ(f.session.authoritative_health.target, 70.0f);
    // The server's pair is the canonical one the authority writes and the restore keeps.
    const LocalProgression& p = f.session.progression;
    EXPECT_EQ(p.stats[20], 70.0f);
    EXPECT_EQ(p.stats[21], 100.0f);
    EXPECT_EQ(p.stat_targets[20], 70.0f);
    // 3 shifted by 20 covers the bits 20 and 21, health and its maximum, which are marked together
    // because they are written as a pair.
    EXPECT_EQ(p.pendingStatMask & (3ull << 20), 3ull << 20);
    EXPECT_EQ(f.magic(), "consumable-rejected");
    // The same result again finds no pending slot, so the rejection is not counted twice.
    f.feed(m);
    EXPECT_EQ(f.session.consumables.rejected, 1u) << "the slot is closed";
}

// ---- position commands -------------------------------------------------------------------------------------

// A command is never given up: it is retried until the engine settles it (a spawn queued during a
// long load still lands), and no other command is taken meanwhile.
TEST(PositionCommands, RetriedUntilVerified) {
    Fixture f;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 540));
    // The yaw is wrapped into the range from -180 up to but not including 180: 540 less a full
    // turn is 180, which becomes -180.
    EXPECT_EQ(f.session.position_command.yaw, -180.0);
    EXPECT_FALSE(queue_server_position_command(f.session, false, 8, 0, 0, 0, 0)) << "one command at a time";
    f.services.readback_offset = 11;  // the engine leaves the pawn 11 units away
    // 300 attempts at 50 ms make 15 seconds. Each one writes the position, reads it back 11 units
    // off and leaves the command pending.
    for (int i = 0; i < 300; ++i) {
        apply_server_position_command(f.session);
        f.advance(50);
    }
    std::size_t retries = 0;
    for (const auto& line : f.services.logs) retries += line.find("server position control retry command=7") == 0;
    // Six lines for 300 attempts: the retries go on at full pace while their log lines are thinned
    // out.
    EXPECT_EQ(retries, 6u);
    EXPECT_TRUE(f.session.position_command.pending) << "15 s later still pending";
    EXPECT_FALSE(queue_server_position_command(f.session, false, 8, 0, 0, 0, 0));
    f.services.readback_offset = 0;
    apply_server_position_command(f.session);
    // The attempt that succeeds is counted as well, 300 failed ones and this one.
    EXPECT_TRUE(f.services.log_has("server Lua teleport applied; acknowledgement queued for retry attempts=301"));
    EXPECT_FALSE(f.session.position_command.pending);
    // The acknowledgement counts as sent from here on. Left pending, it would make the spawn below
    // be refused.
    f.session.position_ack_pending = false;

    f.services.readback_offset = 0;
    f.services.pawn_yaw = 0;
    ASSERT_TRUE(queue_server_position_command(f.session, true, 9, 10, 20, 30, 90));
    apply_server_position_command(f.session);
    EXPECT_TRUE(f.services.log_has("server Lua spawn applied; acknowledgement queued for retry attempts=1"));
    EXPECT_TRUE(f.session.position_ack_pending) << "no peer: kept for the pump";
    // The command id is stored from byte 7 of the acknowledgement, so the pump can send it later
    // without the command, which is already closed.
    EXPECT_EQ(f.session.position_ack_packet[7], 9);
    EXPECT_FALSE(queue_server_position_command(f.session, false, 10, 0, 0, 0, 0)) << "acknowledgement pending";
    EXPECT_TRUE(f.services.log_has("server Lua player position rejected: acknowledgement pending"));
    // A bad command is refused for what it is, acknowledgement pending or not.
    f.advance(1100);
    // The id 0 is the only difference from the command refused above, and the reason changes with
    // it, so the validity check runs before the one for a pending acknowledgement. The clock has
    // moved on 1100 ms, past the one line a second that the flood test below allows.
    EXPECT_FALSE(queue_server_position_command(f.session, false, 0, 0, 0, 0, 0));
    EXPECT_TRUE(f.services.log_has("server Lua player position rejected: invalid coordinates"));
}

// ---- folded lines -----------------------------------------------------------------------------------------

// What a server can repeat at will and the session writes a line for: the first snapshot of ever new
// players, scripted teleports one after the other, voice tickets. Over 1.5 seconds of a flood each
// line is written at most once a second, one of them with the count of those left out.
TEST(SessionLines, FloodsAreFoldedToALineASecond) {
    // The function produces one more event of its kind. It must first undo whatever would stop the
    // next event, or the flood would end after one line.
    struct Flood {
        const char* line;
        std::function<void(Fixture&, std::uint32_t)> once;
    };
    const Flood floods[] = {
        {"ENet first remote snapshot accepted",
         [](Fixture& f, std::uint32_t n) {
             // A new id each time, because the line is written for a player's first snapshot and a
             // known player would not repeat it.
             const auto id = static_cast<std::int32_t>(100 + n);
             f.join(id);
             auto p = make_message<RemoteSnapshotPacket>();
             p.player_id = static_cast<std::uint32_t>(id);
             p.sequence = 1;
             p.animation_state = 1;
             // A failed ASSERT inside the lambda leaves the lambda only, so the loop around it
             // would go on.
             ASSERT_TRUE(f.session.apply_remote_snapshot(p));
         }},
        {"server Lua teleport queued for verified application",
         [](Fixture& f, std::uint32_t n) {
             // Both the open command and its acknowledgement block the next one, so both are
             // cleared before each teleport is queued.
             f.session.position_command = {};  // the last one applied and acknowledged
             f.session.position_ack_pending = false;
             ASSERT_TRUE(queue_server_position_command(f.session, false, 10 + n, 100, 200, 300, 0));
         }},
        {"voice session started",
         [](Fixture& f, std::uint32_t) {
             f.services.voice_engine = true;
             auto t = make_message<VoiceSessionTicketPacket>();
             t.player_id = kLocal;
             t.voice_port = 4000;
             t.flags = 1;
             f.feed_raw(reinterpret_cast<const std::uint8_t*>(&t), sizeof t);
         }},
    };
    for (const Flood& flood : floods) {
        Fixture f;
        // 60 events at 25 ms make the 1500 ms of the flood.
        for (std::uint32_t n = 0; n < 60; ++n) {  // the registry's 64 players at most
            flood.once(f, n);
            f.advance(25);
        }
        // The lines left out since the last written one are still only counted at this point. The
        // flush writes that count.
        f.session.flush_limited_logs();
        std::size_t lines = 0, counted = 0;
        for (const std::string& line : f.services.logs) {
            // rfind with position 0 compares the start of the line only, so other lines that
            // merely contain the words are passed over.
            if (line.rfind(flood.line, 0) != 0) continue;
            ++lines;
            counted += line.find("similar lines left out)") != std::string::npos ? 1 : 0;
        }
        // One line at the start, one after a second and one from the flush fit into 1500 ms, hence
        // two or three. One line would mean that the count was lost, four that the limit failed.
        EXPECT_GE(lines, 2u) << flood.line;
        EXPECT_LE(lines, 3u) << flood.line;
        EXPECT_GE(counted, 1u) << flood.line;
    }
}

// ---- join placement ----------------------------------------------------------------------------------------

TEST(JoinPlacement, ApartFromTheEarlierPlayerOncePerPawn) {
    // Two variables with equal values but different addresses: the placement tells pawns apart by
    // pointer, and what they point to does not matter.
    const int pawn_a = 0, pawn_b = 0;
    // The blocked number is how many of the first collision sweeps report an obstacle. The
    // attempts expected are therefore one more, unless the pawn stays where it is.
    struct Case {
        const char* what;
        std::uint32_t local_id;
        bool bob_seen;
        double bob_x, bob_y;
        int blocked;
        const char16_t* stage;
        double x, y;  // where the pawn ends
        std::uint32_t attempts;
    };
    // The start slot follows from the id less 2, with eight slots to a ring. Id 3 gives slot 1,
    // straight down at 140, and id 6 gives slot 4 at 45 degrees, where 140 times 0.7071 is 98.99.
    // Id 10 gives 8, the first slot again on the next ring, 140 plus 90. With one slot blocked id
    // 3 moves on to slot 2, at Bob's x of 50 plus 140. After eight blocked slots the own first
    // slot is taken as the ninth attempt.
    const Case cases[] = {
        {"the first player stays", 1, false, 0, 0, 0, u"primary-save-slot", 0, 0, 0},
        {"beside itself while the earlier player is unseen", 3, false, 0, 0, 0, u"collision-safe-slot", 0, -140, 1},
        {"beside the earlier player, the slot after a blocked one", 3, true, 50, 0, 1, u"collision-safe-slot", 190, 0, 2},
        {"already apart", 3, true, 0, 120, 0, u"already-separated", 0, 0, 0},
        {"the ninth joiner starts a wider ring at the same angle", 10, false, 0, 0, 0, u"collision-safe-slot", 0, 230, 1},
        {"the fifth joiner starts at 45 degrees", 6, false, 0, 0, 0, u"collision-safe-slot", 98.99494936611666, 98.99494936611666, 1},
        {"every slot blocked", 3, false, 0, 0, 8, u"fallback-slot", 0, -140, 9},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.session.player_id = c.local_id;
        f.bob().snapshot_seen = c.bob_seen;
        f.bob().position_x = c.bob_x;
        f.bob().position_y = c.bob_y;
        f.services.blocked_sweeps = c.blocked;
        ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_a)) << c.what;
        const JoinPlacement& j = f.session.join_placement;
        EXPECT_EQ(std::string(j.placementStage.begin(), j.placementStage.end()),
                  std::string(c.stage, c.stage + std::char_traits<char16_t>::length(c.stage)))
            << c.what;
        EXPECT_NEAR(f.services.pawn_x, c.x, 1e-6) << c.what;
        EXPECT_NEAR(f.services.pawn_y, c.y, 1e-6) << c.what;
        EXPECT_EQ(j.attempts, c.attempts) << c.what;
        // Bob is the base only when his position is known and his id is the lower one. Otherwise
        // the pawn's own place is used.
        EXPECT_EQ(j.usedRemoteBase, c.bob_seen && c.local_id > kBob) << c.what;
        // The capture restarts only when the pawn was moved, so that the jump is not taken for
        // movement.
        EXPECT_EQ(f.services.capture_restarts, c.attempts > 0 ? 1 : 0) << c.what;
        // The same pawn is never moved twice; a new pawn is placed again.
        f.services.pawn_x = f.services.pawn_y = 0;
        // The call still returns true for a pawn that has been dealt with, so the caller can go
        // on; the zeroed position shows that no second move happened.
        EXPECT_TRUE(place_join_bootstrap(f.session, &pawn_a));
        EXPECT_EQ(f.services.pawn_x + f.services.pawn_y, 0.0) << c.what;
        if (c.attempts > 0) {
            // The sweeps are free again, so the new pawn is certain to find a slot. Rows in which
            // the pawn stayed put would stay put again and are left out.
            f.services.blocked_sweeps = 0;
            EXPECT_TRUE(place_join_bootstrap(f.session, &pawn_b));
            EXPECT_NE(f.services.pawn_x + f.services.pawn_y, 0.0) << c.what;
        }
    }
    Fixture f;
    f.session.player_id = 3;
    ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_a));
    EXPECT_TRUE(f.services.log_has("join bootstrap placed player=3 distance=140 attempts=1 remoteBase=false"));
    f.services.pawn = false;
    // The second pawn is used because the first is already placed and would return true without
    // reaching this check.
    EXPECT_FALSE(place_join_bootstrap(f.session, &pawn_b)) << "no live pawn";
    f.services.pawn = true;
    f.session.player_id = 0;
    EXPECT_FALSE(place_join_bootstrap(f.session, &pawn_b)) << "not welcomed";
}

// ---- progression -------------------------------------------------------------------------------------------

Msg delta(std::uint32_t id, std::uint32_t revision, std::uint8_t kind, std::uint16_t key, float value = 1.0f) {
    // The kinds used below are 0 for a stat, 1 for a skill and 2 for a guild, and the key is the
    // number within that kind. The second value at 35 is 0 unless a test replaces it.
    Msg m(MessageType::ProgressionDelta, 39);
    return m.put(7, id).put(15, revision).put(27, key).u8(29, kind).u8(30, 3).put(31, value).put(35, 0.0f);
}

TEST(Progression, RevisionsGuildsAndPendingMarks) {
    Fixture f;
    f.feed(delta(kLocal, 5, 0, 51, 30));
    EXPECT_EQ(f.session.progression.revision, 5u);
    // The bit number in the mask is the stat's key, so stat 51 sets bit 51.
    EXPECT_EQ(f.session.progression.pendingStatMask, 1ull << 51);
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections"), 0u) << "strength only marks it pending";
    f.feed(delta(kLocal, 4, 0, 13, 30));
    EXPECT_EQ(f.session.progression.stats[13], 0.0f) << "an older revision";
    f.feed(delta(kLocal, 0, 0, 20, 80));
    EXPECT_EQ(f.session.progression.revision, 5u) << "revision 0 is applied but does not reset the stored one";
    // Stat 20 is the health and is corrected at once, in contrast to stat 51 above.
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections progression-delta"), 1u);
    // The older delta is fed again after the one with revision 0. Had that one reset the stored 5,
    // revision 4 would be accepted now.
    f.feed(delta(kLocal, 4, 0, 13, 30));
    EXPECT_EQ(f.session.progression.stats[13], 0.0f) << "still older than 5";
    f.feed(delta(kLocal, 6, 2, 14));
    EXPECT_EQ(f.session.progression.guildId, 0) << "guild 14 is dropped";
    // A dropped delta must not store its revision, or a valid one with the same number could be
    // lost.
    EXPECT_EQ(f.session.progression.revision, 5u);
    Msg nan_second = delta(kLocal, 7, 1, 3);
    // The second value is checked as well as the first, so a NaN there drops the whole delta,
    // including its revision 7.
    nan_second.put(35, kNaN);
    f.feed(nan_second);
    EXPECT_EQ(f.session.progression.revision, 5u);
    f.feed(delta(kLocal, 8, 0, 59));
    EXPECT_EQ(f.session.progression.revision, 8u) << "stat 59 stores the revision only";
    // Skill 70 lies in the second 64-bit word, since 70 is 64 plus 6, so bit 6 of word 1 is set.
    // Bob has a revision of his own, and 3 is accepted although the local one stands at 8.
    f.feed(delta(kBob, 3, 1, 70));
    EXPECT_EQ(f.bob().skills[1], 1ull << 6);
    EXPECT_EQ(f.bob().revision, 3u);
}

TEST(Progression, SnapshotsFirstEmptyIgnoredFirstRealMarksAllSkills) {
    Fixture f;
    Msg empty(MessageType::ProgressionSnapshot, 521);
    // Revision 0 and an empty stat mask mark a snapshot without content. Taking it as received
    // would count empty progression as the server's word.
    empty.put(7, kLocal).u8(284, 2);
    f.feed(empty);
    EXPECT_FALSE(f.session.progression.progression_received);
    Msg first = empty;
    // The mask at 23 names the stats the message carries, and their values start at 31 with 4
    // bytes each, so stat 20 lies at 111. The 3 at 283 is the guild.
    first.put(11, std::uint32_t{2}).put(23, std::uint64_t{1} << 20).put(31 + 4 * 20, 90.0f).u8(283, 3);
    f.feed(first);
    EXPECT_TRUE(f.session.progression.progression_received);
    EXPECT_EQ(f.session.progression.stats[20], 90.0f);
    EXPECT_EQ(f.session.progression.pending_skill_mask[0], ~0ull);
    // 64 bits in the first word and 7 in the second mark 71 skills. All are pending although the
    // message grants none, so skills the pawn should not have are corrected too.
    EXPECT_EQ(f.session.progression.pending_skill_mask[1], (1ull << 7) - 1);
    EXPECT_TRUE(f.session.progression.guild_pending);
    Msg bad_guild = first;
    // Revision 9 is newer than 2, so only guild 14 can be the reason for the refusal. The stored
    // revision stays at 2.
    bad_guild.put(11, std::uint32_t{9}).u8(283, 14);
    f.feed(bad_guild);
    EXPECT_EQ(f.session.progression.revision, 2u);
    Msg nan_stat = first;
    // The NaN is put into stat 20, which the mask marks as present, and one such value refuses the
    // whole snapshot.
    nan_stat.put(11, std::uint32_t{9}).put(31 + 4 * 20, kNaN);
    f.feed(nan_stat);
    EXPECT_EQ(f.session.progression.revision, 2u);
}

}  // namespace
