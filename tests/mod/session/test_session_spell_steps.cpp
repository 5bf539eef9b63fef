// Spell messages step by step: the local cast state with its mana and refusals, remote cast
// states and their retirement by the rune in hand, loadouts, projectile slots and the hit result
// a spell's impact becomes.

#include <gtest/gtest.h>

#include "handler_fixture.hpp"

namespace {

using namespace handler_test;

// Builds a 96-byte cast state by writing fields at fixed offsets: player at 7, cast at 11, server
// time at 15, spell at 35, phase at 37 and status at 38. Offset 23 holds a time of 1000, which is
// why tests that care about age write the server time as 1000 plus the elapsed milliseconds.
Msg cast(std::uint32_t id, std::uint32_t cast_id, std::uint8_t phase, std::uint8_t status, std::uint16_t spell = 2,
         std::uint64_t server_ms = 2000) {
    Msg m(MessageType::SpellCastState, 96);
    return m.put(7, id).put(11, cast_id).put(15, server_ms).put(23, std::uint64_t{1000}).put(35, spell).u8(37, phase).u8(
        38, status);
}

// The value at offset 29 has to match this catalogue or the loadout is ignored. A test of that
// overwrites it with a later put, since the last write to an offset wins.
Msg loadout(std::uint32_t sequence, std::uint16_t spell, bool readied) {
    Msg m(MessageType::WeaponLoadout, 33);
    return m.put(7, kBob).put(11, sequence).put(23, spell).put(27, static_cast<std::uint16_t>(readied ? 2 : 0)).put(
        29, kCatalogueCheckValue);
}

// Offset 61 is the lifetime in seconds, which the slot turns into an expiry in milliseconds.
Msg spawn(std::uint32_t id, std::uint16_t spell = 2, std::uint32_t owner = kBob) {
    Msg m(MessageType::SpellProjectileSpawn, 65);
    return m.put(7, id).put(11, owner).put(15, std::uint32_t{1}).put(27, spell).u8(29, 1).put(57, 24.0f).put(61, 1.0f);
}

// Kind 1 is an impact on a player and kind 2 one on the world. The impact point lies at offsets 37
// to 45, so a slot that took it reads 10, 20, 30.
Msg impact(std::uint32_t projectile, std::uint32_t target, std::uint8_t kind, std::uint16_t spell = 2,
           std::uint16_t flags = 0) {
    Msg m(MessageType::SpellImpact, 73);
    return m.put(7, projectile).put(11, kBob).put(15, target).put(19, std::uint32_t{3}).put(31, spell).u8(34, kind).put(
        35, flags).put(37, 10.0f).put(41, 20.0f).put(45, 30.0f).put(61, 5.0f).put(65, 50.0f).put(69, 100.0f);
}

TEST(SpellSteps, TheLocalCastStateItsManaAndItsRefusals) {
    Fixture f;
    LocalCastState& local = f.session.local_cast;
    f.session.magic_replication = false;
    f.feed(cast(kLocal, 9, 5, 1));
    EXPECT_EQ(local.statesReceived, 0u) << "magic replication off";
    f.session.magic_replication = true;

    // The stored mana is clamped to 0, while the correction passed to the services still carries
    // the raw -5.
    f.feed(cast(kLocal, 9, 5, 1).put(48, -5.0f).put(52, 100.0f));
    EXPECT_EQ(local.mana, 0.0f);
    EXPECT_EQ(f.services.count("apply_mana_correction -5/100 spell-cast-state"), 1u);
    f.feed(cast(kLocal, 9, 5, 1).put(48, kNaN).put(52, 100.0f));
    EXPECT_EQ(local.mana, 0.0f) << "a NaN keeps the stored mana";

    // Each row is a refusal, status 2, with its reason at offset 39 and its flags at 42. A retry
    // needs flag 0x80 and a reason that allows it; a cast start (phase 2) with reason 9 also needs
    // movement action 12. The other refusals end the cast.
    struct Refusal {
        const char* what;
        std::uint8_t phase, reason;
        std::uint16_t flags;
        std::uint8_t movement;
        bool retried;
    } refusals[] = {
        {"cooldown without the retry flag", 5, 8, 0, 0, false},
        {"not enough mana, retry flag or not", 5, 7, 0x80, 0, false},
        {"cooldown of a release", 5, 8, 0x80, 0, true},
        {"a cast start while moving with action 12", 2, 9, 0x80, 12, true},
        {"a cast start otherwise", 2, 9, 0x80, 0, false},
    };
    for (const Refusal& r : refusals) {
        // A retry counts up and may clear the active cast, so each row starts again from the same
        // state.
        local.activeCastId = 9;
        local.movement_action = r.movement;
        local.repeatRetries = 0;
        // The recorded calls pile up over the rows, so a row is judged by the growth of the count:
        // 0 for a retry, 1 for an end.
        const std::size_t ends = f.services.count("reset_local_cast_state local-cast-rejected-terminal");
        f.feed(cast(kLocal, 9, r.phase, 2).u8(39, r.reason).put(42, r.flags));
        EXPECT_EQ(local.repeatRetries, r.retried ? 1u : 0u) << r.what;
        EXPECT_EQ(f.services.count("reset_local_cast_state local-cast-rejected-terminal"), ends + (r.retried ? 0 : 1)) << r.what;
        if (r.retried) EXPECT_EQ(local.repeatReadyMs, f.tick + 75) << r.what;
        // A retried cast start forgets its cast id, while a retried release keeps 9.
        if (r.retried) EXPECT_EQ(local.activeCastId, r.phase == 2 ? 0u : 9u) << r.what;
    }
    local.activeCastId = 9;
    f.feed(cast(kLocal, 9, 8, 1));
    EXPECT_EQ(f.services.count("reset_local_cast_state local-cast-authoritative-terminal"), 1u);
    EXPECT_EQ(f.magic(), "local-authoritative-Completed");
}

TEST(SpellSteps, RemoteCastStatesLightOrbAndRuneRetirement) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    // The orb lasts 300000 ms from the time at offset 23. At server time 101000, 100000 ms have
    // passed and 200000 remain.
    f.feed(cast(kBob, 6, 5, 1, 1, 1000 + 100000));
    const std::uint64_t expiry = r.persistentExpiryMs;
    EXPECT_EQ(expiry, f.tick + 200000);
    // Server time 51000 is older than the 101000 already taken, so the state is refused although
    // its phase is later.
    f.feed(cast(kBob, 6, 6, 1, 1, 1000 + 50000));
    EXPECT_EQ(f.magic(), "remote-stale-cast-phase-rejected");
    f.feed(cast(kBob, 6, 6, 1, 1, 1000 + 150000));
    EXPECT_EQ(r.persistentExpiryMs, expiry - 50000);
    f.advance(10);
    // The second put replaces the server time with 151001, leaving 149999 ms. Counted from a tick
    // 10 ms later, that would end 9 ms after the stored expiry, so the stored one is kept.
    f.feed(cast(kBob, 6, 8, 1, 1, 1000 + 120000).put(15, std::uint64_t{1000 + 150001}));
    EXPECT_EQ(r.persistentExpiryMs, expiry - 50000) << "the earlier expiry of the same orb stays";
    // Three of the four states so far reach the animation; the stale one does not.
    EXPECT_EQ(f.services.count("apply_remote_cast_animation"), 3u);
    EXPECT_EQ(f.services.count("clear_remote_spell_visuals"), 0u);
    f.feed(cast(kBob, 6, 8, 1, 1, 1000 + 300001));
    EXPECT_EQ(f.services.count("clear_remote_spell_visuals"), 1u) << "no time left: the orb goes";
    EXPECT_EQ(r.persistentCastId, 0u);

    // The rune in hand is spell 2: a cast of spell 5 is retired with its projectiles.
    f.feed(cast(kBob, 7, 2, 1, 5, 400000));
    // The record keeps the state in the layout of its message, so offset 11 is the held cast id
    // and 0 means none is held.
    ASSERT_EQ(word(r.spell_cast_state.data(), 11), 7u);
    // This first loadout leaves cast 7 held, although its spell differs. The next state of that
    // cast is what retires it.
    f.feed(loadout(1, 2, true));
    f.feed(cast(kBob, 7, 3, 1, 5, 400001));
    EXPECT_EQ(f.magic(), "remote-cast-equipment-spell-mismatch-retired");
    EXPECT_EQ(word(r.spell_cast_state.data(), 11), 0u);
    EXPECT_EQ(f.services.count("clear_remote_spell_projectiles"), 1u);
    EXPECT_EQ(r.retiredCastId, 7u);

    // Another rune replaces the one a cast of spell 2 is held for.
    f.feed(cast(kBob, 8, 2, 1, 2, 400002));
    ASSERT_EQ(word(r.spell_cast_state.data(), 11), 8u);
    // Here the loadout itself retires the cast, with no further cast state needed.
    f.feed(loadout(2, 11, true));
    EXPECT_EQ(f.magic(), "remote-rune-replacement-retired-old-cast");
    EXPECT_EQ(word(r.spell_cast_state.data(), 11), 0u);
    EXPECT_EQ(f.services.calls.back(), "clear_remote_spell_projectiles");
}

// A Completed does not replace the Release whose cast visual is still armed, except for spell 2.
TEST(SpellSteps, ACompletedKeepsTheReleaseOfAnArmedCast) {
    for (const std::uint16_t spell : {5, 2}) {
        Fixture f;
        RemotePlayerState& r = f.bob();
        f.feed(cast(kBob, 9, 5, 1, spell, 3000));
        // These four fields together make the visual of cast 9 count as armed; the action id has
        // to equal the cast id of the Completed.
        r.actionType = 6;
        r.phase = 12;
        r.actionId = 9;
        r.visualPending = true;
        f.feed(cast(kBob, 9, 8, 1, spell, 3001));
        // Byte 37 is the phase of the held state: 5 when the Release stays, 8 when the Completed
        // replaced it.
        EXPECT_EQ(r.spell_cast_state[37], spell == 2 ? 8 : 5) << spell;
    }
}

TEST(SpellSteps, LoadoutsOfThisCatalogueAndTheirTransitions) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    f.feed(loadout(1, 2, true).put(29, std::uint32_t{1}));
    EXPECT_FALSE(r.loadout_known) << "another catalogue";
    // Sequence 1 is accepted here, so the refused loadout before it did not use the number up.
    f.feed(loadout(1, 2, true));
    ASSERT_TRUE(r.loadout_known);
    // Cleared by hand, so that the check at the end can only pass if the unequip arms it again.
    r.animationPassArmed = false;
    f.feed(loadout(2, 0, false));
    // A result of 0 from rfind with position 0 means the call starts with this text. It names
    // spell 2 although the message carries spell 0.
    EXPECT_EQ(f.services.calls.back().rfind("rune 3 2 ", 0), 0u) << "the unequip is of the old spell: " << f.services.calls.back();
    EXPECT_TRUE(r.animationPassArmed);
}

TEST(SpellSteps, ProjectileSlotsSnapshotsAndDespawns) {
    Fixture f;
    // There are 32 slots, so the last of the 33 spawns is refused and not counted. Lifetimes are
    // limited at both ends: 30 s becomes 10000 ms and 0.1 s becomes 250 ms.
    for (std::uint32_t i = 0; i < 33; ++i) f.feed(spawn(100 + i).put(61, i == 0 ? 30.0f : 0.1f));
    auto& slots = f.bob().spell_projectiles;
    EXPECT_EQ(f.magic(), "projectile-capacity-reached");
    EXPECT_EQ(slots[0].projectile_id, 100u);
    EXPECT_EQ(slots[0].expires_at_ms, f.now + 10000.0);
    EXPECT_EQ(slots[1].expires_at_ms, f.now + 250.0);
    EXPECT_EQ(f.session.local_cast.spawnsReceived, 32u);

    int visual = 0;
    // Any non-null pointer marks the slot as having a visual. On despawn such a slot lingers 90
    // ms; slot 2, which has none, gets 450 ms, more than the 250 ms it had.
    slots[1].actor = &visual;
    Msg despawn(MessageType::SpellProjectileDespawn, 20);
    f.feed(despawn.put(7, std::uint32_t{101}));
    f.feed(despawn.put(7, std::uint32_t{102}));
    EXPECT_TRUE(slots[1].despawned);
    EXPECT_EQ(slots[1].expires_at_ms, f.now + 90.0);
    EXPECT_EQ(slots[2].expires_at_ms, f.now + 450.0);

    Msg snapshot(MessageType::SpellProjectileSnapshot, 47);
    // The position and the velocity are judged apart: x is taken as 1, but the NaN at offset 39
    // refuses the whole velocity, including its finite 2.
    snapshot.put(7, std::uint32_t{100}).put(11, std::uint32_t{1}).put(23, 1.0f).put(35, 2.0f).put(39, kNaN);
    f.feed(snapshot);
    EXPECT_EQ(slots[0].position[0], 1.0f);
    EXPECT_EQ(slots[0].velocity[0], 0.0f) << "a velocity with a NaN is not taken";
    f.feed(snapshot.put(23, 5.0f));
    EXPECT_EQ(slots[0].position[0], 1.0f) << "the same sequence";
    f.feed(impact(100, 0, 2));
    // The new sequence rules out the duplicate check as the reason for refusal. The 10 is the
    // impact point, which replaced the position.
    f.feed(snapshot.put(11, std::uint32_t{2}).put(23, 7.0f));
    EXPECT_EQ(slots[0].position[0], 10.0f) << "an impacted projectile takes no snapshot";
}

TEST(SpellSteps, ImpactsEndProjectilesOrLetAreaSpellsFly) {
    Fixture f;
    f.feed(spawn(200, 4));
    f.feed(spawn(201, 2));
    auto& slots = f.bob().spell_projectiles;
    f.feed(impact(200, kBob, 1, 4));
    EXPECT_FALSE(slots[0].impacted) << "an area spell flies on through a player";
    // Taken after the player impact, so that only the two world impacts that follow can change it.
    const std::uint32_t hits = f.session.combat.hitResultsReceived;
    f.feed(impact(201, 0, 2));
    EXPECT_TRUE(slots[1].impacted);
    EXPECT_TRUE(slots[1].spawn_at_impact) << "no visual yet: it is spawned at the impact";
    EXPECT_EQ(f.session.local_cast.impactBeforeVisual, 1u);
    EXPECT_EQ(slots[1].expires_at_ms, f.now + 520.0);
    EXPECT_EQ(slots[1].impact_position[1], 20.0f);
    EXPECT_EQ(f.magic(), "impact-received");

    // No projectile 202 was spawned, and the impact is still handled. Its target is the local
    // player, yet kind 2 keeps it from becoming a hit.
    f.feed(impact(202, kLocal, 2));
    EXPECT_EQ(f.session.combat.hitResultsReceived, hits) << "a world impact is no hit";
    EXPECT_EQ(f.magic(), "impact-local-authoritative");
}

TEST(SpellSteps, APlayerImpactBecomesAHitResult) {
    Fixture f;
    f.services.reaction_montage = 5;
    f.feed(impact(5, kLocal, 1, 2, 0x18).put(49, 0.6f).put(53, 0.8f));
    ASSERT_EQ(f.session.combat.hitResultsReceived, 1u);
    const std::uint8_t* h = f.services.last_hit.data();
    // The hit's source id is the projectile id with the top bit set: 5 becomes 0x80000005.
    EXPECT_EQ(word(h, 15), 0x80000005u);
    EXPECT_EQ(word(h, 19), 3u);
    EXPECT_EQ(h[46], 2) << "a knockdown";
    EXPECT_EQ(real(h, 74), 200.0f);
    EXPECT_EQ(real(h, 66), 0.6f);
    EXPECT_EQ(f.session.local_cast.controls_locked_until_ms, f.tick + 4000);
}

// A retirement resets the held cast state only when it is this player's state of that cast and spell.
TEST(SpellSteps, ARetirementResetsOnlyThisPlayersStateOfThatCastAndSpell) {
    // The held fields are written into the stored state after the loadout, while the incoming
    // message stays the same in all rows.
    struct Case {
        const char* name;
        std::uint32_t held_player;
        std::uint16_t held_spell;
        bool reset;
    };
    for (const Case c : {Case{"this player, cast and spell", kBob, 5, true},
                         Case{"another player's state of the cast", 77, 5, false},
                         Case{"another spell of the cast", kBob, 11, false}}) {
        Fixture f;
        RemotePlayerState& r = f.bob();
        f.feed(cast(kBob, 7, 2, 1, 5, 400000));
        ASSERT_EQ(word(r.spell_cast_state.data(), 11), 7u) << c.name;
        f.feed(loadout(1, 2, true));
        // Only the low byte of each field is changed, which is enough because the ids and spells
        // used here are below 256.
        r.spell_cast_state[7] = static_cast<std::uint8_t>(c.held_player);
        r.spell_cast_state[35] = static_cast<std::uint8_t>(c.held_spell);
        f.feed(cast(kBob, 7, 3, 1, 5, 400001));
        EXPECT_EQ(f.magic(), "remote-cast-equipment-spell-mismatch-retired") << c.name;
        // The cast is marked as retired in each row, even where the held state and the projectiles
        // are left alone.
        EXPECT_EQ(r.retiredCastId, 7u) << c.name;
        EXPECT_EQ(word(r.spell_cast_state.data(), 11), c.reset ? 0u : 7u) << c.name;
        EXPECT_EQ(f.services.count("clear_remote_spell_projectiles"), c.reset ? 1u : 0u) << c.name;
    }
}

// An impact makes the record of a target (else its owner) it has not seen, but never one of a
// departed player or a server entity.
TEST(SpellSteps, AnImpactSelectsItsTargetOrOwnerWithCreation) {
    // An id with the top bit set denotes a server entity rather than a player.
    constexpr std::uint32_t kNew = 9, kGone = 10, kEntity = 0x80000005u;
    Fixture f;
    f.session.departed_player_ids.insert(kGone, f.tick);
    // A world impact is enough to create the record; it need not be a hit on that player.
    f.feed(impact(300, kNew, 2));
    EXPECT_NE(f.session.registry.find_player_state(kNew), nullptr);
    for (const std::uint32_t id : {kGone, kEntity}) {
        f.feed(impact(301, id, 2));
        EXPECT_EQ(f.session.registry.find_player_state(id), nullptr) << id;
    }
}

}  // namespace
