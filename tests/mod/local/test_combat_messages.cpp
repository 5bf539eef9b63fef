// The combat messages as built from the local hand state: the equipment state's presentation and
// item id rules, the action message's clamps and flags, the weapon damage read and the reach.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "mod/engine/engine_containers.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/local/combat_messages.hpp"
#include "tests/mod/local/enet_link.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Copies a value out of a message at a byte offset. The fields are packed, so many start at odd
// offsets such as 7 and 11, and memcpy reads them without needing alignment where a pointer cast
// would. Nothing checks the bounds: offset plus sizeof(T) must stay within N.
template <typename T, std::size_t N>
T at(const std::array<std::uint8_t, N>& b, std::size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Hashed from the key without its class prefix. The ItemFamily test below expects the same hash
// for the class name itmw_1h_sword_01.
constexpr std::uint32_t kSword = hash_item_key_bytes("1h_sword_01");

// Each row fills a fresh hand state, builds the message and checks the bytes that carry the
// presentation. The state holds what the hand does as well as a readback of the equipment; the
// rows pin down which of the two wins and when an item id is replaced.
TEST(CombatMessages, EquipmentStatePresentationAndItemIds) {
    const std::uint32_t bow = hash_item_key_bytes("bow_long_01");
    const std::uint32_t axe = hash_item_key_bytes("1h_axe_01");
    const std::uint32_t crossbow = hash_item_key_bytes("crossbow_01");
    // Rows are filled by position, so the order of the fields matters: first the state that goes
    // in, then the values expected in the message.
    struct Case {
        const char* what;
        std::uint8_t hand, equipped;
        bool drawn, ranged_in_hand, rune, valid;
        std::uint16_t spell;
        std::uint32_t item, melee, ranged;
        float damage;
        // expected
        std::uint8_t active, sent_equipped;
        // As the rows show, bit 2 (4) goes with a valid readback and bit 1 (2) with something in
        // hand: a drawn melee weapon, a ranged weapon or a rune. A bow that is only equipped gives
        // 4, and the same bow in hand gives 4 + 2 = 6.
        std::uint16_t flags;
        std::uint32_t sent_item;
        float sent_damage;
    };
    // An item id has to fit the kind that is sent. In the third row the hand says 1 and the
    // readback 3, so with the weapon drawn both kinds go out as 1. With an axe's id on a drawn
    // sword the inventory's melee id is sent instead; if that is an axe too, 0 is sent rather than
    // a wrong item. With an invalid readback there is no such check and the id passes through.
    const Case cases[] = {
        {"bow equipped, not in hand", 7, 7, false, false, false, true, 0, bow, 0, bow, 12, 0, 7, 4, bow, 12},
        {"bow in hand", 7, 7, false, true, false, true, 0, bow, 0, bow, 12, 7, 7, 6, bow, 12},
        {"drawn sword, readback says axe: hand kind wins", 1, 3, true, false, false, true, 0, kSword, kSword, 0, 30, 1, 1, 6,
         kSword, 30},
        {"rune in hand with a spell", 0, 1, false, false, true, true, 4, kSword, kSword, 0, 30, 9, 1, 6, kSword, 30},
        {"item id of another kind replaced by the inventory's melee id", 1, 1, true, false, false, true, 0, axe, kSword, 0, 30, 1,
         1, 6, kSword, 30},
        {"no fitting id at all sends 0", 1, 1, true, false, false, true, 0, axe, axe, 0, 30, 1, 1, 6, 0, 30},
        {"an invalid readback keeps its id unchecked", 0, 3, false, false, false, false, 0, kSword, 0, 0, 0, 0, 3, 0, kSword, 0},
        {"damage above 10000", 1, 1, true, false, false, true, 0, kSword, kSword, 0, 25000, 1, 1, 6, kSword, 10000},
        {"damage below 0", 1, 1, true, false, false, true, 0, kSword, kSword, 0, -5, 1, 1, 6, kSword, 0},
        {"bow in hand, a crossbow's id replaced by the inventory's bow", 7, 7, false, true, false, true, 0, crossbow, kSword, bow, 12,
         7, 7, 6, bow, 12},
        {"crossbow in hand keeps its id", 8, 8, false, true, false, true, 0, crossbow, kSword, crossbow, 12, 8, 8, 6, crossbow, 12},
    };
    for (const Case& c : cases) {
        // A new state for each row, so that no flag or id of the row before leaks into the next
        // message.
        LocalCombatState s;
        s.activeHandKind = c.hand;
        s.meleeDrawn = c.drawn;
        s.equipmentInHand = c.ranged_in_hand;
        s.runeInHand = c.rune;
        s.combatStance = 7;  // sent as at most 3
        s.readback.equippedWeaponKind = c.equipped;
        s.readback.equippedValid = c.valid;
        s.readback.spellKind = c.spell;
        s.readback.equippedItemId = c.item;
        s.readback.meleeItemId = c.melee;
        s.readback.rangedItemId = c.ranged;
        s.readback.weaponDamage = c.damage;
        // The 5 and the 11 come back at offsets 7 and 11 below. The last argument is not checked
        // here.
        const auto b = build_equipment_state(s, 5, 11, 1234);
        // Byte 6 is also where the hit intent test further down finds the message type.
        EXPECT_EQ(b[6], 9) << c.what;
        EXPECT_EQ(at<std::uint32_t>(b, 7), 5u) << c.what;
        EXPECT_EQ(at<std::uint32_t>(b, 11), 11u) << c.what;
        EXPECT_EQ(b[23], c.active) << c.what;
        EXPECT_EQ(b[24], c.sent_equipped) << c.what;
        EXPECT_EQ(b[25], 3) << c.what;
        EXPECT_EQ(at<std::uint16_t>(b, 26), c.flags) << c.what;
        EXPECT_EQ(at<std::uint32_t>(b, 28), c.sent_item) << c.what;
        // Damage is held to the range 0 to 10000: 25000 goes out as 10000 and -5 as 0, while 12
        // and 30 stay as they are.
        EXPECT_EQ(at<float>(b, 32), c.sent_damage) << c.what;
    }
    // All else is left at its default, so the exact value 1 also shows that an otherwise empty
    // state raises no other flag.
    LocalCombatState held;
    held.inCombatHold = true;
    EXPECT_EQ(at<std::uint16_t>(build_equipment_state(held, 5, 11, 1234), 26), 1) << "the combat hold is bit 0";
}

// The messages here are plain byte arrays that never reach a link, so every field can be checked
// at its fixed offset: the clamped duration at 31, the weapon kind at 37, the stance at 38, the
// flags at 41 and the montage sample from 83 on.
TEST(CombatMessages, ActionMessageClampsKindsAndFlags) {
    LocalCombatState s;
    s.activeHandKind = 2;
    s.combatStance = 2;
    s.attackCount = 4;
    struct Case {
        const char* what;
        std::uint32_t duration;
        std::uint8_t kind;
        std::uint16_t flags;
        std::uint32_t montage;
        std::uint32_t sent_duration;
        std::uint8_t sent_kind;
        std::uint16_t sent_flags;
    };
    // The rows expect 0x10 on top of the caller's flags, of which only the low six bits survive: 3
    // becomes 0x13, a montage id adds 0x20 for 0x30, and 0xFFC0 has nothing below bit 6, so 0x10
    // alone is left. Kind 9 is the highest one accepted; 12 and 255 fall back to the hand's kind,
    // 2.
    const Case cases[] = {
        {"12000 ms is sent as 10000", 12000, 1, 0, 0, 10000, 1, 0x10},
        {"kind 255 takes the hand's kind", 500, 255, 0, 0, 500, 2, 0x10},
        {"kind 12 likewise", 500, 12, 0, 0, 500, 2, 0x10},
        {"kind 9 stays", 500, 9, 0, 0, 500, 9, 0x10},
        {"a montage sets bit 5", 500, 1, 0, 77, 500, 1, 0x30},
        {"flags 3 without a montage", 500, 1, 3, 0, 500, 1, 0x13},
        {"bits 6 and above are dropped", 500, 1, 0xFFC0, 0, 500, 1, 0x10},
    };
    for (const Case& c : cases) {
        // Filled by position: action, phase, action id, flags, montage id, duration, value A,
        // visual, weapon kind, interaction. Swapping two of the numbers would still compile, so
        // new rows need care.
        ActionMessage m{3, 3, 42, c.flags, c.montage, c.duration, 0, 0, c.kind, 0};
        const auto b = build_action_message(s, m, 6, 99, 45.0f, std::nullopt);
        EXPECT_EQ(at<std::uint32_t>(b, 31), c.sent_duration) << c.what;
        EXPECT_EQ(b[37], c.sent_kind) << c.what;
        EXPECT_EQ(at<std::uint16_t>(b, 41), c.sent_flags) << c.what;
        EXPECT_EQ(b[38], 2) << c.what;
        EXPECT_EQ(b[39], 4) << c.what;
        EXPECT_EQ(at<float>(b, 55), 45.0f) << c.what;
        // Without a montage sample the rate is still sent as 1 and not 0; byte 91 is what tells
        // the two cases apart.
        EXPECT_EQ(at<float>(b, 87), 1.0f) << c.what;
        EXPECT_EQ(b[91], 0) << c.what;
    }
    // A hand kind and a stance out of range are sent at their caps.
    LocalCombatState odd = s;
    odd.activeHandKind = 12;
    odd.combatStance = 5;
    // The message's kind 255 first falls back to the hand's kind, 12, and only then is the cap
    // applied, which gives 9. The cap has to come after the fallback, or 12 would go out.
    const auto capped = build_action_message(odd, {3, 3, 42, 0, 0, 500, 0, 0, 255, 0}, 6, 99, 0, std::nullopt);
    EXPECT_EQ(capped[37], 9);
    EXPECT_EQ(capped[38], 3);
    // With a sample, its position goes to offset 83, its rate to offset 87, and byte 91 turns to
    // 1.
    const auto sampled = build_action_message(s, {3, 4, 42, 3, 77, 900, 0, 0, 1, 0}, 6, 99, 0, MontageSample{0.7f, 1.25f});
    EXPECT_EQ(at<float>(sampled, 83), 0.7f);
    EXPECT_EQ(at<float>(sampled, 87), 1.25f);
    EXPECT_EQ(sampled[91], 1);
}

// Value A has two uses. For action 9 with interaction 4, 5 or 6 it carries an item id, and
// otherwise whatever the caller passed. The last row has interaction 5 but action 5, which shows
// that the interaction alone is not enough.
TEST(CombatMessages, AConsumingInteractCarriesThePresentationItemInValueA) {
    LocalCombatState s;
    struct Case {
        const char* what;
        std::uint8_t action, interaction;
        // Set when the item being carried belongs to a different action. The id is then sent as 0,
        // so that the receiver is not given an item this action does not consume.
        bool carry_of_other_action;
        std::uint32_t sent;
    };
    const Case cases[] = {
        {"eating: the presentation item, whatever the caller passed", 9, 5, false, 0x55934d78u},
        {"drinking, the carried item consumed by another action: 0", 9, 4, true, 0},
        {"smoking", 9, 6, false, 0x55934d78u},
        {"a tool interaction keeps the caller's value", 9, 3, false, 1234},
        {"an equip action keeps the montage length", 5, 5, false, 1234},
    };
    for (const Case& c : cases) {
        // The caller's value A is 1234 in every row, so a row that expects something else proves
        // that it was replaced.
        ActionMessage m{c.action, 1, 42, 0, 77, 900, 1234, 2, 1, c.interaction};
        m.presentationItemId = 0x55934d78u;
        // Differs from the presentation id on purpose: if the builder took the authority's id
        // instead, the eating and smoking rows would fail.
        m.authorityItemId = 0x11111111u;
        m.carryOfOtherAction = c.carry_of_other_action;
        EXPECT_EQ(at<std::uint32_t>(build_action_message(s, m, 6, 99, 0, std::nullopt), 43), c.sent) << c.what;
    }
}

// Uses a real link, since the log lines are written on sending and not on building. Two logs are
// covered: the consumable one, written for consuming interactions only, and the equipment one,
// written when the state changes.
TEST(CombatMessages, SentActionsAndEquipmentChangesAreLogged) {
    VekTest::Link link;
    LocalCombatState s;
    // 12000 ms is above the cap. The log line below shows 10000, so what is logged is the duration
    // as sent and not the one passed in.
    ActionMessage eat{9, 1, 42, 0, 77, 12000, 0, 2, 1, 5};
    eat.presentationItemId = eat.authorityItemId = 0x55934d78u;
    // Ends up as the source=hook at the end of the log line.
    link.session.consumables.tracking.source = "hook";
    ASSERT_TRUE(send_action_message(link.session, s, eat, 0));
    ASSERT_TRUE(send_action_message(link.session, s, {3, 1, 43, 0, 0, 500, 0, 0, 1, 0}, 0));
    // Both actions appear in the melee timeline and in the sent counter, although only the first
    // one gets a consumable line.
    EXPECT_EQ(link.services.melee_timeline, (std::vector<std::string>{"send 42", "send 43"}));
    EXPECT_EQ(link.session.combat.sent, 2u) << "the relay's sent counter (the combat dump's \"sent\")";
    std::vector<std::string> sync;
    // The event lines of different logs share one list, each starting with its log's name.
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    for (const std::string& line : link.services.event_lines)
        if (line.rfind("consumable-sync.log: ", 0) == 0) sync.push_back(line);
    ASSERT_EQ(sync.size(), 1u) << "only the consuming interaction";
    // The ids are logged in decimal: 1435716984 is 0x55934d78, the item set above.
    EXPECT_EQ(sync[0],
              "consumable-sync.log: direction=send actionId=42 phase=1 interaction=5 visual=2 durationMs=10000 montageId=77 "
              "authorityItemId=1435716984 presentationItemId=1435716984 taskHandle=0 taskStage=255 taskActive=0 physicalCarry=0 "
              "physicalConsumable=0 source=hook");

    // The equipment state: a line for the first one and for each change, none for a repeat.
    s.activeHandKind = 1;
    s.meleeDrawn = true;
    s.readback.equippedWeaponKind = 1;
    s.readback.equippedValid = true;
    s.readback.equippedItemId = s.readback.meleeItemId = kSword;
    // Drops the lines of the two actions, so that the counts below concern the equipment state
    // alone.
    link.services.event_lines.clear();
    ASSERT_TRUE(send_equipment_state(link.session, s));
    ASSERT_TRUE(send_equipment_state(link.session, s));
    s.meleeDrawn = false;
    ASSERT_TRUE(send_equipment_state(link.session, s));
    // Three sends, two lines. The repeat was sent without a line but still used up sequence 2,
    // which is why the second line below carries sequence 3.
    ASSERT_EQ(link.services.event_lines.size(), 2u);
    EXPECT_EQ(link.services.event_lines[0].rfind("equipment-presentation.log: stage=local-equipment-send sequence=1 active=1 equipped=1 ", 0), 0u)
        << link.services.event_lines[0];
    EXPECT_NE(link.services.event_lines[0].find(" rawPhysicalHand=0 identityPending=0 identityRecovery=0"), std::string::npos);
    EXPECT_EQ(link.services.event_lines[1].rfind("equipment-presentation.log: stage=local-equipment-send sequence=3 ", 0), 0u)
        << link.services.event_lines[1];

    // The first state is logged even when it is all empty.
    VekTest::Link empty;
    // A fresh link has no state sent before it, and its sequence starts again at 1. Comparing only
    // with a zeroed last state would take this empty one for a repeat and log nothing.
    LocalCombatState bare;
    ASSERT_TRUE(send_equipment_state(empty.session, bare));
    ASSERT_EQ(empty.services.event_lines.size(), 1u);
    EXPECT_EQ(empty.services.event_lines[0].rfind("equipment-presentation.log: stage=local-equipment-send sequence=1 active=0 equipped=0 flags=0 itemId=0 ", 0), 0u)
        << empty.services.event_lines[0];
}

// An action needs the combat visual, a welcomed session with a connected peer, an action id, an
// action and a phase; a refusal sends and counts nothing.
TEST(CombatMessages, AnActionIsSentOnlyWithItsPreconditions) {
    struct Case {
        const char* what;
        ActionMessage message;
        bool visual, welcomed;
        bool sent;
    };
    // The complete message. The three copies below differ from it in a single field set to 0.
    const ActionMessage attack{3, 1, 43, 0, 0, 500, 0, 0, 1, 0};
    ActionMessage no_id = attack, no_action = attack, no_phase = attack;
    no_id.actionId = 0;
    no_action.action = 0;
    no_phase.phase = 0;
    const Case cases[] = {
        {"all there", attack, true, true, true},
        {"combat visual off", attack, false, true, false},
        {"no Welcome", attack, true, false, false},
        {"action id 0", no_id, true, true, false},
        {"action 0", no_action, true, true, false},
        {"phase 0", no_phase, true, true, false},
    };
    for (const Case& c : cases) {
        VekTest::Link link;
        LocalCombatState s;
        link.session.combat_visual = c.visual;
        // Stands for a session that has not been welcomed; the peer itself stays as the link set
        // it up.
        link.session.connected = c.welcomed;
        EXPECT_EQ(send_action_message(link.session, s, c.message, 0), c.sent) << c.what;
        // Looks at what the other end got as well as at the return value, so a refusal that still
        // let a packet out would be noticed.
        EXPECT_EQ(link.received(c.sent ? 300 : 60).size(), c.sent ? 1u : 0u) << c.what;
        EXPECT_EQ(link.session.combat.sent, c.sent ? 1u : 0u) << c.what;
    }
}

// An attack whose montage the game is playing carries the montage's position and rate; another
// montage, or none, leaves them unsampled.
TEST(CombatMessages, AnAttackCarriesThePlayingMontagesPosition) {
    const AttackMontageEntry* row = nullptr;
    const AttackMontageEntry* other = nullptr;
    for (const AttackMontageEntry& e : kAttackMontages) {
        // Keeps one-handed entries that have a montage path and that the lookup returns
        // themselves, compared by address. An entry hidden behind another one with the same id
        // would otherwise be picked here and never be found when sending.
        if (e.montage != nullptr && e.montage[0] != 0 && e.two_handed == 0 && find_attack_montage_entry(3, 1, e.id) == &e) {
            if (row == nullptr) {
                row = &e;
            } else if (e.id != row->id) {
                // Needs another id and not just another row, as the third case sends this id while
                // the first entry's montage plays.
                other = &e;
                break;
            }
        }
    }
    ASSERT_NE(row, nullptr);
    ASSERT_NE(other, nullptr);
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    world.load_map();
    // Goes from the pawn to its mesh and on to the mesh's animation instance, the object whose
    // montage state is set below.
    UObject* anim = E::fields(E::fields(world.pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
    ASSERT_NE(anim, nullptr);
    UObject* montage = E::load_asset(row->montage);
    if (montage == nullptr) {
        // Only when the simulated content lacks the asset is a stand-alone montage registered
        // under the entry's own path; the second load then creates it. Using the same path
        // matters, because the message's montage id leads to that path.
        E::register_asset(row->montage, [](RC::Unreal::UPackage* package, RC::Unreal::FName name) {
            UObject* m = RC::Unreal::NewObject(package, VekSim::find_class(u"/Script/Engine.AnimMontage"), name, RC::Unreal::RF_Public);
            E::fields(m).set<float>(u"SequenceLength", 3.0f);
            return m;
        });
        montage = E::load_asset(row->montage);
    }
    ASSERT_NE(montage, nullptr);
    struct Case {
        const char* what;
        bool playing;
        std::uint32_t montage_id;
        std::uint8_t sampled;
    };
    for (const Case c : {Case{"its montage playing", true, row->id, 1}, Case{"nothing playing", false, row->id, 0},
                         Case{"another attack's montage playing", true, other->id, 0}}) {
        VekTest::Link link;
        LocalCombatState s;
        s.activeHandKind = 1;
        s.animInstance = anim;
        // The animation instance is shared by all rows, so the montage is set every time, also to
        // null; otherwise the second row would still see the first one's montage playing.
        E::fields(anim).set<UObject*>(u"SimMontage", c.playing ? montage : nullptr);
        E::fields(anim).set<float>(u"SimMontagePosition", 0.25f);
        E::fields(anim).set<float>(u"SimMontagePlayRate", 1.0f);
        ASSERT_TRUE(send_action_message(link.session, s, {3, 1, 43, 0, c.montage_id, 500, 0, 0, 1, 0}, 0)) << c.what;
        const auto got = link.received();
        ASSERT_EQ(got.size(), 1u) << c.what;
        // 92 bytes: the position takes 83 to 86, the rate 87 to 90, and the sampled flag is the
        // last byte. The size is asserted first because the reads below are unchecked.
        ASSERT_EQ(got[0].size(), 92u);
        EXPECT_EQ(got[0][91], c.sampled) << c.what;
        float position = 0;
        std::memcpy(&position, got[0].data() + 83, 4);
        // 0.25 has an exact float value, so comparing for equality is sound. An unsampled message
        // carries 0 as the position even though the instance still holds 0.25.
        EXPECT_EQ(position, c.sampled ? 0.25f : 0.0f) << c.what;
    }
}

// A swing's hit intent goes to the nearest target in reach: a remote player's proxy as a hit
// request, a monster as a monster hit intent; each counts and names its status.
TEST(CombatMessages, AHitIntentGoesToThePlayerOrTheMonsterInReach) {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    world.load_map();
    const std::optional<LocalPose> at = read_pawn_root_pose(world.pawn());
    ASSERT_TRUE(at.has_value());
    // Both rounds share the world, but each has its own link and state, so the counters start at
    // 0.
    for (const bool monster : {false, true}) {
        VekTest::Link link;
        LocalCombatState s;
        s.activeHandKind = 1;
        RemotePlayerState* bob = link.session.registry.find_or_create_player_state(2);
        // Two names, because the first round's proxy still exists in the shared world when the
        // second one is spawned. 60 units is also within the 70 at which facing stops mattering,
        // so the pawn's yaw has no influence.
        bob->proxy_actor = world.spawn_actor(world.pawn()->GetClassPrivate(),
                                             {at->x + 60, at->y, at->z}, {}, monster ? u"BobProxyB" : u"BobProxyA");
        // Stays empty in the player round; sending has to cope with having no source of monsters.
        MonsterCandidateSource monsters;
        if (monster) {
            monsters = [&](std::vector<MonsterHitCandidate>& out) {
                MonsterHitCandidate m;
                m.id = 9;
                // A known kind and flag bit 0 are both needed for a monster to count as a target,
                // as the target choice test below shows.
                m.kind_known = true;
                m.flags = 1;
                m.x = static_cast<float>(at->x + 20);
                m.y = static_cast<float>(at->y);
                m.z = static_cast<float>(at->z);
                out.push_back(m);
            };
        }
        ASSERT_TRUE(send_hit_intent(link.session, s, world.pawn(), 77, monsters)) << monster;
        const auto got = link.received();
        ASSERT_EQ(got.size(), 1u) << monster;
        EXPECT_EQ(got[0][6], static_cast<std::uint8_t>(monster ? MessageType::MonsterHitIntent : MessageType::HitRequest)) << monster;
        EXPECT_EQ(s.hitStatus, monster ? u"monster-hit-intent-sent" : u"hit-request-sent");
        EXPECT_EQ(monster ? s.monsterHitsSent : s.playerHitsSent, 1u) << monster;
    }
}

// The hit messages as they go out: their fields and sequences, what a hit needs first, and a
// send that fails (nothing counted, the sequence used).
TEST(CombatMessages, HitMessagesTheirFieldsPreconditionsAndFailedSends) {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    world.load_map();
    const std::optional<LocalPose> at = read_pawn_root_pose(world.pawn());
    ASSERT_TRUE(at.has_value());
    // The received packets are vectors and the reader at the top takes arrays only, hence these
    // two small readers. They do not check bounds either, so the packet size is asserted before
    // the offsets are relied on.
    const auto get32 = [](const std::vector<std::uint8_t>& b, std::size_t o) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + o, 4);
        return v;
    };
    const auto getf = [](const std::vector<std::uint8_t>& b, std::size_t o) {
        float v = 0;
        std::memcpy(&v, b.data() + o, 4);
        return v;
    };
    MonsterHitCandidate near;
    // Wider than 32 bits, so an id cut down to its low half on the way would show.
    near.id = 0x1122334455ull;
    near.kind_known = true;
    near.flags = 1;
    // The three offsets differ, 20, 5 and 1, so that coordinates written in the wrong order would
    // be noticed.
    near.x = static_cast<float>(at->x + 20);
    near.y = static_cast<float>(at->y + 5);
    near.z = static_cast<float>(at->z + 1);
    const MonsterCandidateSource monsters = [&](std::vector<MonsterHitCandidate>& out) { out.push_back(near); };

    {
        VekTest::Link link;
        LocalCombatState s;
        s.activeHandKind = 2;
        ASSERT_TRUE(send_hit_intent(link.session, s, world.pawn(), 77, monsters));
        // The second send shows that the sequence goes up by one per message and that the action
        // id is taken from the call.
        ASSERT_TRUE(send_hit_intent(link.session, s, world.pawn(), 78, monsters));
        const auto got = link.received();
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(got[1].size(), 51u);
        EXPECT_EQ(get32(got[1], 7), 7u);
        EXPECT_EQ(get32(got[0], 11), 1u);
        EXPECT_EQ(get32(got[1], 11), 2u);
        std::uint64_t id = 0;
        std::memcpy(&id, got[1].data() + 23, 8);
        EXPECT_EQ(id, near.id);
        EXPECT_EQ(get32(got[1], 31), 78u);
        EXPECT_EQ(got[1][35], 1);
        EXPECT_EQ(got[1][36], 2);
        EXPECT_EQ(getf(got[1], 37), near.x);
        EXPECT_EQ(getf(got[1], 41), near.y);
        EXPECT_EQ(getf(got[1], 45), near.z);
        // Joined with OR, so the check holds only when both bytes are 0.
        EXPECT_EQ(got[1][49] | got[1][50], 0);
        EXPECT_EQ(s.monsterHitsSent, 2u);
    }
    {
        VekTest::Link link;
        LocalCombatState s;
        // Kind 0 has a reach of 145, enough for the proxy at 60 units.
        s.activeHandKind = 0;
        RemotePlayerState* bob = link.session.registry.find_or_create_player_state(3);
        bob->proxy_actor = world.spawn_actor(world.pawn()->GetClassPrivate(), {at->x + 60, at->y, at->z}, {}, u"BobProxyHit");
        ASSERT_TRUE(send_hit_intent(link.session, s, world.pawn(), 90, nullptr));
        ASSERT_TRUE(send_hit_intent(link.session, s, world.pawn(), 91, nullptr));
        const auto got = link.received();
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(got[1].size(), 31u);
        EXPECT_EQ(get32(got[1], 7), 7u);
        // In a hit request the target's player id comes at 11 and the sequence at 15; in the
        // monster message above the sequence is at 11.
        EXPECT_EQ(get32(got[1], 11), 3u);
        EXPECT_EQ(get32(got[0], 15), 1u);
        EXPECT_EQ(get32(got[1], 15), 2u);
        EXPECT_EQ(get32(got[1], 19), 91u);

        // A proxy that is gone is no target.
        world.destroy_actor(static_cast<AActor*>(bob->proxy_actor));
        // The player's state still points at the destroyed actor, so choosing by distance alone
        // would hit it again. Whether it is live has to be checked on every send.
        EXPECT_FALSE(send_hit_intent(link.session, s, world.pawn(), 92, nullptr));
        EXPECT_TRUE(link.received(50).empty());
    }
    // A monster in reach is offered in every row, so a refusal can only come from the one
    // condition the row takes away.
    struct Case {
        const char* what;
        bool visual, welcomed, pawn;
        std::uint32_t player, action;
    } const cases[] = {
        {"the combat visual off", false, true, true, 7, 77}, {"not welcomed", true, false, true, 7, 77},
        {"no pawn", true, true, false, 7, 77},              {"no player id", true, true, true, 0, 77},
        {"no action id", true, true, true, 7, 0},
    };
    for (const Case& c : cases) {
        VekTest::Link link;
        LocalCombatState s;
        link.session.combat_visual = c.visual;
        link.session.connected = c.welcomed;
        link.session.player_id = c.player;
        EXPECT_FALSE(send_hit_intent(link.session, s, c.pawn ? world.pawn() : nullptr, c.action, monsters)) << c.what;
        EXPECT_TRUE(link.received(50).empty()) << c.what;
        // A refusal comes before a sequence number is taken, unlike the failed send further down,
        // which uses one up.
        EXPECT_EQ(s.monsterHitSequence, 0u) << c.what;
    }
    // An action message that cannot be sent is not counted.
    {
        VekTest::Link link(1);
        LocalCombatState s;
        s.activeHandKind = 1;
        // The message itself is complete, so it gets past the preconditions and fails only at the
        // send, which shows as a dropped packet.
        EXPECT_FALSE(send_action_message(link.session, s, {3, 3, 42, 0, 0, 500, 0, 0, 1, 0}, 0));
        EXPECT_EQ(link.session.combat.sent, 0u);
        EXPECT_EQ(link.session.dropped_packets, 1u);
    }
    // An engine error while the targets are gathered: the status says so.
    {
        VekTest::Link link;
        LocalCombatState s;
        const MonsterCandidateSource failing = [](std::vector<MonsterHitCandidate>&) { throw std::runtime_error("engine"); };
        // The exception must not leave the call: it comes back as false plus a status text.
        EXPECT_FALSE(send_hit_intent(link.session, s, world.pawn(), 77, failing));
        EXPECT_EQ(s.hitStatus, u"hit-request-client-validation-failed");
    }
    // A link without channel 1: the send fails, nothing is counted, the sequence stays used.
    {
        VekTest::Link link(1);
        LocalCombatState s;
        EXPECT_FALSE(send_hit_intent(link.session, s, world.pawn(), 77, monsters));
        EXPECT_EQ(s.monsterHitsSent, 0u);
        // The number is taken before the send and not given back, so after a failure the next
        // message leaves a gap rather than reusing a sequence.
        EXPECT_EQ(s.monsterHitSequence, 1u);
        EXPECT_EQ(link.session.dropped_packets, 1u);
        RemotePlayerState* bob = link.session.registry.find_or_create_player_state(3);
        bob->proxy_actor = world.spawn_actor(world.pawn()->GetClassPrivate(), {at->x + 60, at->y, at->z}, {}, u"BobProxyFail");
        // No monster source here, as the monster at 20 units would win over the proxy at 60.
        // Players have a sequence of their own, so it stands at 1 after this single try.
        EXPECT_FALSE(send_hit_intent(link.session, s, world.pawn(), 78, nullptr));
        EXPECT_EQ(s.playerHitsSent, 0u);
        EXPECT_EQ(s.playerHitSequence, 1u);
        EXPECT_NE(s.hitStatus, u"hit-request-sent");
    }
}

TEST(CombatMessages, ReachByWeaponKind) {
    // Indexed by weapon kind. From 7 on, which takes in the bow, the crossbow and the rune, the
    // melee reach is 0, and with no reach no target is chosen. The loop runs to 10, one past the
    // highest kind that is sent.
    const double reach[] = {145, 205, 235, 205, 235, 205, 235, 0, 0, 0, 0};
    for (std::uint8_t kind = 0; kind <= 10; ++kind) EXPECT_EQ(melee_reach(kind), reach[kind]) << int(kind);
}

TEST(CombatMessages, HitTargetChoice) {
    // The attacker stands at the origin facing +x (yaw 0).
    auto monster = [](std::uint64_t id, double x, double y, double z, float radius = 0, std::uint8_t state = 1,
                      std::uint8_t flags = 1, bool known = true) {
        // The defaults describe a monster that can be hit: state 1, flag bit 0 set, kind known.
        // Each row about an ignored monster changes just one of them.
        MonsterHitCandidate m;
        m.id = id;
        m.kind_known = known;
        m.hit_radius = radius;
        m.state = state;
        m.flags = flags;
        m.x = static_cast<float>(x), m.y = static_cast<float>(y), m.z = static_cast<float>(z);
        return m;
    };
    // In the expected values 0 means that nobody was chosen; this is also why a monster without an
    // id cannot be a target.
    struct Case {
        const char* what;
        double reach;
        std::vector<HitPlayerCandidate> players;
        std::vector<MonsterHitCandidate> monsters;
        std::uint32_t player;
        std::uint64_t monster;
    };
    // A hit radius adds to the reach: 145 + 50 = 195 covers a monster at 190. Of the two players,
    // the one at (90, 20) is about 92 away and beats the one at 180. The player 200 above is only
    // about 200.2 away, inside the reach of 235, so height has a limit of its own. Behind the
    // attacker, 60 units still hits, while 80 and 100 do not although the reach would allow it.
    const Case cases[] = {
        {"60 units behind is in reach", 145, {{7, -60, 0, 0}}, {}, 7, 0},
        {"100 units behind is not", 145, {{7, -100, 0, 0}}, {}, 0, 0},
        {"200 units above is never hit", 235, {{7, 10, 0, 200}}, {}, 0, 0},
        {"beyond the reach", 205, {{7, 210, 0, 0}}, {}, 0, 0},
        {"the nearer of two players", 205, {{7, 180, 0, 0}, {8, 90, 20, 0}}, {}, 8, 0},
        {"a hit radius of 50 widens fists to 195", 145, {}, {monster(11, 190, 0, 0, 50)}, 0, 11},
        {"a player and a monster at equal distance: the player", 205, {{7, 100, 0, 0}}, {monster(11, 0, 100, 0)}, 7, 0},
        {"a strictly nearer monster wins", 205, {{7, 100, 0, 0}}, {monster(11, 99, 0, 0)}, 0, 11},
        {"a dead monster is ignored", 205, {}, {monster(11, 50, 0, 0, 0, 4)}, 0, 0},
        {"a hidden monster is ignored", 205, {}, {monster(11, 50, 0, 0, 0, 1, 0x11)}, 0, 0},
        {"a monster not present is ignored", 205, {}, {monster(11, 50, 0, 0, 0, 1, 0x02)}, 0, 0},
        {"a monster of an unknown kind is ignored", 205, {}, {monster(11, 50, 0, 0, 0, 1, 1, false)}, 0, 0},
        {"a monster without an id is ignored", 205, {}, {monster(0, 50, 0, 0)}, 0, 0},
        {"a monster behind beyond 70 units is not hit", 205, {}, {monster(11, -80, 0, 0)}, 0, 0},
        {"no reach, no target", 0, {{7, 10, 0, 0}}, {monster(11, 10, 0, 0)}, 0, 0},
    };
    for (const Case& c : cases) {
        const HitTarget t = choose_hit_target(0, 0, 0, 0, c.reach, c.players, c.monsters);
        EXPECT_EQ(t.player, c.player) << c.what;
        // The chosen player comes back as an id but the monster as a pointer, so null is turned
        // into 0 before comparing.
        EXPECT_EQ(t.monster != nullptr ? t.monster->id : 0, c.monster) << c.what;
    }
    // Facing +y (yaw 90): a target at +x beyond 70 units lies beside, in front is +y.
    const std::vector<HitPlayerCandidate> beside{{7, 0, -100, 0}};
    EXPECT_EQ(choose_hit_target(0, 0, 0, 90, 205, beside, {}).player, 0u);
    const std::vector<HitPlayerCandidate> ahead{{7, 0, 100, 0}};
    // At yaw 90 the facing is (0, 1), so this target lies 100 units straight ahead, and 100 is
    // within 205.
    EXPECT_EQ(choose_hit_target(0, 0, 0, 90, 205, ahead, {}).player, 7u);
    // Mostly beside the +y facing but a little ahead: in front (the yaw is in degrees).
    const std::vector<HitPlayerCandidate> right_ahead{{7, 100, 20, 0}};
    // Along the facing (0, 1) the target is 20 ahead, so it is hit at a distance of about 102.
    // Taken as radians, 90 would give a facing of about (-0.45, 0.89) and put the target about 27
    // behind, out of the 70 unit range. The target straight ahead above would pass either way.
    EXPECT_EQ(choose_hit_target(0, 0, 0, 90, 205, right_ahead, {}).player, 7u);
}

// Changes the damage map of a single sword step by step, so the order of the checks matters: each
// one builds on the entries added before it.
TEST(CombatMessages, WeaponDamageBase) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    UPackage* package = E::find_or_create_package(u"/Game/Test/Weapons");
    UObject* sword = NewObject(package, VekSim::find_class(u"/Script/Angelscript.ItMw_1H_Sword_01"));
    EXPECT_EQ(read_weapon_damage_base(sword), 35.0f);
    // Found by name through the class chain, the way a property declared in a parent class is
    // found too. The helper then works on the map inside this one object.
    auto* map = CastField<FMapProperty>(sword->GetPropertyByNameInChain(u"m_DamageBase"));
    FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(sword));
    // Keys are handed over by address, and the call returns the address of the value. Each value
    // is written at once, since a later insertion may move the map's storage.
    const std::uint8_t negative = 2, huge = 3;
    *reinterpret_cast<float*>(helper.FindOrAdd(&negative)) = -50.0f;  // not counted
    *reinterpret_cast<float*>(helper.FindOrAdd(&huge)) = 20000.0f;
    // The 20000 alone is above the cap, so the result is 10000 whatever the other entries add.
    EXPECT_EQ(read_weapon_damage_base(sword), 10000.0f);
    // Adds the 61 keys 4 to 64. With 2 and 3 from above that makes 63, and the sword's own entries
    // bring the map to 65, just one over the limit of 64.
    for (std::uint8_t key = 4; key < 65; ++key) *reinterpret_cast<float*>(helper.FindOrAdd(&key)) = 1.0f;
    EXPECT_EQ(helper.Num(), 65);
    // A map that is too large gives 0, not the capped 10000: the whole read is given up rather
    // than stopped after 64 entries.
    EXPECT_EQ(read_weapon_damage_base(sword), 0.0f) << "more than 64 entries";
    EXPECT_EQ(read_weapon_damage_base(world.pawn()), 0.0f) << "no damage map";
}

}  // namespace

namespace {

// The class-name side of item ids: the caller lower-cases, the torch has no row of its own.
TEST(ItemFamily, ClassNamesToItemIds) {
    struct Case {
        const char16_t* name;
        std::uint32_t id;
    };
    // The prefix is dropped and the rest has to be a known key as a whole: itmw_1h_sword_01 gives
    // the id of 1h_sword_01, but with _world at the end it gives 0 and not a hash of the longer
    // name. A rune loses itar_rune_, which leaves light. The torch has a fixed id.
    const Case cases[] = {
        {u"itar_rune_light", hash_item_key_bytes("light")},
        {u"ItAr_Rune_Light", 0},  // not lower-cased: no match
        {u"itmw_1h_torch", 0xC57E7325u},
        {u"itmw_1h_sword_01", hash_item_key_bytes("1h_sword_01")},
        {u"itam_arrow", hash_item_key_bytes("arrow")},
        {u"itrw_bow_long_01", hash_item_key_bytes("bow_long_01")},
        {u"", 0},
        {u"itmw_1h_sword_01_world", 0},
    };
    // The names are plain ASCII, so copying each char16_t into a char for the failure message
    // loses nothing.
    for (const Case& c : cases) EXPECT_EQ(classify_item_id_family(c.name), c.id) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

}  // namespace

namespace {

// A montage query runs only with both objects live, a parameter block of 1..128 bytes holding the
// "Montage" parameter, and answers only with the call's return value.
TEST(CombatMessages, AMontageQueryNeedsBothObjectsItsParameterAndItsReturnValue) {
    struct Shape {
        const char* what;
        std::function<void(E::FunctionBuilder&)> build;
        bool dead_montage;
        bool throws;
        std::optional<float> answer;
    };
    // The complete form: the montage goes in, a float comes back. The other shapes leave out,
    // rename or pad parts of it.
    const auto plain = [](E::FunctionBuilder& f) { f.param(E::Prop::Object(u"Montage")).ret(E::Prop::Float(u"")); };
    const Shape shapes[] = {
        {"the query answers", plain, false, false, 1.5f},
        {"a dead montage", plain, true, false, std::nullopt},
        {"a call that fails", plain, false, true, std::nullopt},
        {"no montage parameter", [](E::FunctionBuilder& f) { f.param(E::Prop::Object(u"Other")).ret(E::Prop::Float(u"")); }, false, false, std::nullopt},
        {"no return value", [](E::FunctionBuilder& f) { f.param(E::Prop::Object(u"Montage")); }, false, false, std::nullopt},
        {"a block over 128 bytes",
         [](E::FunctionBuilder& f) {
             f.param(E::Prop::Object(u"Montage"));
             // With an 8-byte pointer, 32 floats of 4 bytes and the float returned, the block
             // comes to 8 + 128 + 4 = 140 bytes, over the limit of 128. The names run on from A,
             // so each is different.
             for (int i = 0; i < 32; ++i) f.param(E::Prop::Float(u"Pad" + std::u16string(1, static_cast<char16_t>(u'A' + i))));
             f.ret(E::Prop::Float(u""));
         },
         false, false, std::nullopt},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // Starts the engine anew for each row, because every row defines the same class and
        // function name with another parameter list.
        E::boot(5, 1);
        UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
        UObject* montage_seen = nullptr;
        int calls = 0;
        E::FunctionBuilder f(anim_class, u"Montage_GetPosition");
        shape.build(f);
        // Some shapes lack the parameter or the return value, and accessing it then throws. Each
        // access is caught on its own, so that a missing one neither ends the body early nor looks
        // like a failed call.
        f.body([&](UObject*, E::Parms& p) {
            ++calls;
            try {
                montage_seen = p.get<UObject*>(u"Montage");
            } catch (...) {
            }
            try {
                p.set<float>(u"ReturnValue", 1.5f);
            } catch (...) {
            }
        });
        UFunction* function = f.finish();
        // Here the call itself fails; the query has to catch that and give no answer.
        if (shape.throws) function->SetFailureMode(EFunctionFailure::Throw);
        UObject* instance = NewObject(E::find_or_create_package(u"/Game/T"), anim_class);
        // An object of the animation class is enough: the first row gets its answer all the same,
        // so the query does not depend on the montage's class.
        UObject* montage = NewObject(E::find_or_create_package(u"/Game/T"), anim_class);
        // Marks the object as unreachable without freeing it, so the pointer still looks valid and
        // only a check of the flags can tell that it is dead.
        if (shape.dead_montage) montage->GetObjectItem()->SetFlags(EInternalObjectFlags::Unreachable);
        EXPECT_EQ(call_montage_query(instance, montage, u"Montage_GetPosition"), shape.answer);
        if (shape.answer) EXPECT_EQ(montage_seen, montage);
        // An empty answer alone could also come from a failed call; the counter shows that the
        // dead object was never passed to the function.
        if (shape.dead_montage) EXPECT_EQ(calls, 0) << "not called";
        EXPECT_EQ(call_montage_query(instance, montage, u"Montage_GetPlayRate"), std::nullopt) << "a function the class lacks";
    }
}

}  // namespace
