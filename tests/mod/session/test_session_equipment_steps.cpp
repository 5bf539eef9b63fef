// Remote equipment states and the armor acknowledgement, step by step: what a state stores and
// refreshes, the ranged hand report, draw and sheath starts, the return to locomotion, and the
// armor authority's answer handling.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// Builds the 36-byte state Bob's client would send. The tests below show the flag bits: 1 is in
// combat, 2 is weapon in hand, 4 is a weapon equipped, so 0x6 means drawn but out of combat and
// 0x4 means carried on the body. The stance is fixed at 2.
Msg equipment_state(std::uint32_t sequence, std::uint8_t active, std::uint8_t equipped, std::uint16_t flags,
                    std::uint32_t item = 0) {
    Msg m(MessageType::EquipmentState, 36);
    return m.put(7, kBob).put(11, sequence).u8(23, active).u8(24, equipped).u8(25, 2).put(26, flags).put(28, item).put(
        32, 10.0f);
}

TEST(EquipmentStateSteps, AStateIsStoredAndRefreshesOnlyWhatChanged) {
    Fixture f;
    RemotePlayerState& b = f.bob();
    f.session.combat_visual = false;
    // With combat visuals off the state is dropped before its sequence is stored, which is why the
    // same sequence 1 is accepted when it is fed again below.
    f.feed(equipment_state(1, 1, 1, 0x7, 55));
    EXPECT_EQ(b.equipmentSequence, 0u) << "combat visuals off";
    f.session.combat_visual = true;
    f.feed(equipment_state(1, 1, 1, 0x7, 55));
    EXPECT_EQ(b.equipmentStance, 2);
    EXPECT_TRUE(b.equipmentInCombat);
    EXPECT_TRUE(b.equipmentInHand);
    EXPECT_TRUE(b.hasEquippedWeapon);
    EXPECT_EQ(b.equipmentItemId, 55u);
    // The previous values in the line are the record before this message, all zero on a fresh
    // record, so the line must be built before the new state overwrites them.
    EXPECT_EQ(f.services.tick_count("equipment-presentation.log: stage=remote-equipment-receive player=2 sequence=1 active=1 "
                                    "equipped=1 flags=7 itemId=55 previousActive=0 previousEquipped=0 previousInHand=0"),
              1u);
    // The same outfit again (only the combat bit differs): no refresh, no line.
    b.animationDirty = b.animationPassArmed = false;
    // The flags go from 0x7 to 0x6. The cleared combat bit is still stored, but it is not part of
    // the outfit comparison that decides about a refresh.
    f.feed(equipment_state(2, 1, 1, 0x6, 55));
    EXPECT_FALSE(b.equipmentInCombat);
    EXPECT_FALSE(b.animationDirty);
    EXPECT_EQ(f.services.tick_count("equipment-presentation.log:"), 1u);
    // Another item of the same kind refreshes.
    f.feed(equipment_state(3, 1, 1, 0x6, 56));
    EXPECT_TRUE(b.animationDirty);
    EXPECT_EQ(f.services.tick_count("equipment-presentation.log:"), 2u);
}

TEST(EquipmentStateSteps, ARangedWeaponIsReportedWithItsHandState) {
    struct Case {
        const char* what;
        std::uint8_t active, equipped;
        std::uint16_t flags;
        bool hand_known;
        const char* report;  // nullptr: none
        bool hand_refresh;
    };
    // The reported kind is the active one when a weapon is drawn and the equipped one otherwise:
    // active 0 with equipped 8 reports 8, active 7 with equipped 1 reports 7. The second number is
    // 2 higher with the weapon in the hand, 131 against 129.
    const Case cases[] = {
        {"crossbow on the back", 0, 8, 0x4, false, "ranged_hand_edges 8 129", false},
        {"crossbow in the hand", 8, 8, 0x6, false, "ranged_hand_edges 8 131", true},
        {"bow drawn, another kind equipped", 7, 1, 0x6, false, "ranged_hand_edges 7 131", true},
        {"hand state already known", 8, 8, 0x6, true, nullptr, true},
        {"no weapon equipped", 8, 8, 0x2, false, nullptr, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        RemotePlayerState& b = f.bob();
        // A hand state that is already known suppresses the report but not the hand refresh, as
        // the fourth row shows.
        b.handStateKnown = c.hand_known;
        // Both marks are cleared first, so a true below can only come from the message.
        b.items.ranged.refresh = b.items.ranged.quiver_refresh = false;
        f.feed(equipment_state(1, c.active, c.equipped, c.flags, 77));
        EXPECT_EQ(f.services.count("ranged_hand_edges"), c.report != nullptr ? 1u : 0u) << c.what;
        if (c.report != nullptr) EXPECT_EQ(f.services.count(c.report), 1u) << c.what;
        EXPECT_EQ(b.ranged_hand_refresh, c.hand_refresh) << c.what;
        // Flag 4 alone decides the weapon and quiver refresh. The last row has kind 8 in both
        // fields and still refreshes nothing, because its flags are 0x2.
        const bool ranged = (c.flags & 4) != 0;
        EXPECT_EQ(b.items.ranged.refresh && b.items.ranged.quiver_refresh, ranged) << c.what;
        if (c.report != nullptr) {
            const RemoteRangedVisual& v = b.items.ranged;
            EXPECT_EQ(v.player_id, kBob) << c.what;
            // "ranged_hand_edges " is 18 characters long, so index 18 is the kind digit. This
            // works for one-digit kinds.
            EXPECT_EQ(v.weapon_kind, c.report[18] - '0') << c.what;
        }
    }
}

// A visual that already shows the player's bow with a component keeps it and is not refreshed; a
// switch to the crossbow fills the record again.
TEST(EquipmentStateSteps, AVisualAlreadyShowingTheWeaponIsLeftAlone) {
    Fixture f;
    RemotePlayerState& b = f.bob();
    RemoteRangedVisual& v = b.items.ranged;
    f.feed(equipment_state(1, 0, 7, 0x4, 77));
    EXPECT_EQ(v.weapon_kind, 7);
    int component = 0;
    // Only the address of the local int matters here: a component that is not null marks the
    // visual as already showing its weapon.
    v.weapon.component = reinterpret_cast<RC::Unreal::UObject*>(&component);
    v.refresh = v.quiver_refresh = false;
    b.ranged_hand_refresh = false;
    // The bow moves from the back to the hand with the same kind 7 and item 77. Even this change
    // sets none of the three refresh marks while the component is there.
    f.feed(equipment_state(2, 7, 7, 0x6, 77));
    EXPECT_FALSE(v.refresh || v.quiver_refresh);
    EXPECT_FALSE(b.ranged_hand_refresh);
    EXPECT_EQ(v.weapon.component, reinterpret_cast<RC::Unreal::UObject*>(&component));
    f.feed(equipment_state(3, 8, 8, 0x6, 78));
    EXPECT_TRUE(v.refresh && v.quiver_refresh);
    EXPECT_TRUE(b.ranged_hand_refresh);
    EXPECT_EQ(v.weapon_kind, 8);
    // The int is destroyed before the fixture, since locals go in reverse order of declaration, so
    // the record must not keep its address.
    v.weapon.component = nullptr;
}

TEST(EquipmentStateSteps, DrawAndSheathStartOnceAndNotWhileUnderWay) {
    // Each row is two states with a change to the record in between. The change imitates a sheath
    // that something else has already begun.
    struct Case {
        const char* what;
        std::uint8_t from_active, to_active, to_equipped;
        std::uint16_t from_flags, to_flags;
        std::function<void(RemotePlayerState&)> before;
        const char* start;  // nullptr: none
    };
    // The number after the start word is the kind that moves: the kind leaving the hand for a
    // sheath (1, although 3 is equipped) and the kind entering it for a draw (3).
    const Case cases[] = {
        {"sheath of the one-handed sword", 1, 0, 3, 0x6, 0x4, [](RemotePlayerState&) {}, "sheath 1"},
        {"draw of the axe", 0, 3, 3, 0x4, 0x6, [](RemotePlayerState&) {}, "draw 3"},
        {"sheath already played by the action",
         1, 0, 3, 0x6, 0x4,
         [](RemotePlayerState& b) {
             // The running action already concerns weapon kind 1, the one the second state puts
             // away, so a second start would play the sheath twice.
             b.actionType = 1;
             b.phase = 7;
             b.actionWeapon = 1;
         },
         nullptr},
        {"sheath already under way",
         1, 0, 3, 0x6, 0x4,
         [](RemotePlayerState& b) {
             // Direction and kind of the running transition both match the sheath the next state
             // asks for, so it is left to finish.
             b.items.draw_transition.active = true;
             b.items.draw_transition.to_hand = false;
             b.items.draw_transition.weapon_kind = 1;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.feed(equipment_state(1, c.from_active, 3, c.from_flags));
        c.before(f.bob());
        f.feed(equipment_state(2, c.to_active, c.to_equipped, c.to_flags));
        // The count covers both messages. A first state that already shows the weapon in the hand
        // therefore must not start a draw of its own.
        EXPECT_EQ(f.services.count("draw") + f.services.count("sheath"), c.start != nullptr ? 1u : 0u) << c.what;
        if (c.start != nullptr) EXPECT_EQ(f.services.count(c.start), 1u) << c.what;
    }
}

TEST(EquipmentStateSteps, AHolsteredPlayerLeavesTheCombatStance) {
    for (const bool in_combat : {false, true}) {
        Fixture f;
        RemotePlayerState& b = f.bob();
        f.feed(equipment_state(1, 0, 1, 0x4));
        b.actionType = 2;  // combat stance
        b.phase = 3;
        b.actionFlags = 9;
        // Kind, item and hand are the same as in the first state, so the return to locomotion
        // cannot depend on a changed outfit. Flag 1 alone, 0x5 against 0x4, keeps the stance.
        f.feed(equipment_state(2, 0, 1, in_combat ? 0x5 : 0x4));
        EXPECT_EQ(f.services.count("restore_remote_ground_overlay"), in_combat ? 0u : 1u) << in_combat;
        EXPECT_EQ(b.actionType, in_combat ? 2 : 0) << in_combat;
        EXPECT_EQ(b.actionFlags, in_combat ? 9 : 0) << in_combat;
        EXPECT_EQ(b.endPhaseReached, !in_combat) << in_combat;
        EXPECT_EQ(f.stage(), in_combat ? "" : "remote-equipment-holstered-to-locomotion") << in_combat;
    }
}

// Builds the armor authority's answer to the local player. Byte 24 is 1 for any armor except 0,
// and the last field names the intent sequence being acknowledged.
Msg armor_answer(std::uint8_t armor, std::uint32_t revision, std::uint32_t acknowledged, std::uint16_t format = 1) {
    Msg m(MessageType::ArmorIntent, 35);
    return m.put(7, kLocal).u8(23, armor).u8(24, armor != 0 ? 1 : 0).put(25, format).put(27, revision).put(31, acknowledged);
}

TEST(ArmorAcknowledgementSteps, AnswersAreCheckedOrderedAndMatchedToTheIntentInFlight) {
    Fixture f;
    ArmorAuthority& a = f.session.armor;
    // Both refused answers carry revision 10, and the valid one after them is still taken at 10,
    // so a refusal must not use up the revision.
    f.feed(armor_answer(3, 10, 0, 2));
    f.feed(armor_answer(25, 10, 0));
    EXPECT_FALSE(a.canonical_known) << "another format, armor 25";
    f.feed(armor_answer(3, 10, 0));
    EXPECT_TRUE(a.canonical_known);
    f.feed(armor_answer(4, 9, 0));
    EXPECT_EQ(a.canonical, 3) << "an older revision";
    // Not in flight: a matching sequence is still the server's own state.
    a.sequence = 6;
    a.flight_armor = 4;
    // These fields are given values other than zero so that the resets after the next answer can
    // be seen.
    a.observed_armor = a.accepted_slot = 1;
    a.armed = true;
    a.candidate_valid = true;
    a.stable_count = 2;
    a.candidate_since_ms = a.candidate_last_seen_ms = 50;
    a.normalization_waits = 3;
    a.next_step_ms = 900;
    a.pending_stamp_ms = 70;
    // Sequence 6 and armor 4 match, but no intent is in flight, so the answer counts as a
    // correction: armor 4 becomes the observed and accepted one, and the half-finished local
    // candidate is dropped.
    f.feed(armor_answer(4, 11, 6));
    EXPECT_TRUE(a.correction);
    EXPECT_EQ(a.observer_revision, 11u);
    EXPECT_EQ(a.observed_armor, 4);
    EXPECT_EQ(a.accepted_slot, 4);
    EXPECT_FALSE(a.armed);
    EXPECT_FALSE(a.candidate_valid);
    EXPECT_EQ(a.stable_count, 0);
    EXPECT_EQ(a.candidate_since_ms + a.candidate_last_seen_ms, 0u);
    EXPECT_EQ(a.normalization_waits, 0u);
    EXPECT_EQ(a.pending_stamp_ms, 0u);
    EXPECT_EQ(a.next_step_ms, 0u) << "the authority step acts on the answer at once";
    // In flight and matched, with a newer local intent waiting: retained.
    a.flight = true;
    a.pending = true;
    // The pending stamp of 200 is older than the answer. It has to move to the current tick, or
    // the waiting intent would be timed from before its turn came.
    a.flight_stamp_ms = 100;
    a.pending_stamp_ms = 200;
    a.normalize_effects = false;
    f.feed(armor_answer(4, 12, 6));
    EXPECT_FALSE(a.flight);
    // The correction mark left by the previous answer is withdrawn once an answer matches the
    // intent in flight.
    EXPECT_FALSE(a.correction);
    EXPECT_TRUE(a.pending);
    EXPECT_TRUE(a.normalize_effects);
    EXPECT_EQ(a.pending_stamp_ms, f.tick) << "the retained intent's time-out counts from the answer";
    EXPECT_EQ(f.services.count("armor ack-retained-newer-intent"), 1u);
    EXPECT_EQ(a.observer_revision, 12u);
    EXPECT_EQ(a.observed_armor, 4);
}

}  // namespace
