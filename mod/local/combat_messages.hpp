#pragma once
// The local player's combat messages to the server: the action message (type 8), the equipment
// state (type 9), the hit intents (types 11 and 52) and the combat stats report (type 13) with the
// equipment readback it runs. Game thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mod/local/hit_root_motion.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

// What the combat stats sender reads back of the equipment and the carried item.
struct EquipmentReadback {
    std::uint32_t equippedItemId = 0, meleeItemId = 0, rangedItemId = 0, carriedItemId = 0;
    std::uint8_t equippedWeaponKind = 0, handKind = 0, carriedCategory = 0;
    std::uint16_t spellKind = 0;
    std::uint64_t spellKindMs = 0, readbackMs = 0;
    std::uint32_t keptReadbacks = 0;
    bool equippedValid = false, carryHasVisual = false, equippedDefinitionValid = false, isPickaxe = false;
    float weaponDamage = 0;
    // The consumable the carry visual holds (its "Item"), with the visual's weak handle; 0 for none.
    std::uint32_t carriedConsumableId = 0;
    std::uint64_t carriedConsumableHandle = 0;
};

// The equipment state of the last message ENet accepted.
struct EquipmentSent {
    bool valid = false;
    std::uint32_t player_id = 0, item_id = 0;
    std::uint16_t flags = 0;
    std::uint8_t active = 0, equipped = 0, stance = 0;
    float damage = 0;
    std::uint64_t time = 0;
};

// The local player's hand and combat state, its message sequences and counters.
struct LocalCombatState {
    // hand state (written by the capture)
    std::uint8_t activeHandKind = 0, combatStance = 0, attackCount = 0, interactionKind = 0;
    bool meleeDrawn = false, inCombatHold = false, runeInHand = false, equipmentInHand = false, itemInHand = false,
         torchInHand = false, identityPending = false;
    std::uint8_t identityRecovery = 0;
    RC::Unreal::UObject* animInstance = nullptr;
    RC::Unreal::UObject* combatModule = nullptr;
    RC::Unreal::UObject* locomotionModule = nullptr;

    EquipmentReadback readback;
    // The weapon clear's cleared-weapons marker, set and forgotten by the weapon controls: while it
    // stands for this pawn and life revision, the equipment read-back reports no weapon.
    struct ClearedWeapons {
        bool confirmed = false;
        std::int32_t lifeRevision = 0;
        RC::Unreal::UObject* pawn = nullptr;
    } clearedWeapons;
    EquipmentSent equipmentSent;
    // the eight reported stats and the raw health read
    float health = 0, maxHealth = 0, damageMultiplier = 0, strength = 0, dexterity = 0, resistBlunt = 0, resistEdge = 0,
          resistPoint = 0, rawHealth = 0;

    std::uint32_t statsSequence = 0, equipmentSequence = 0, playerHitSequence = 0, monsterHitSequence = 0;
    std::uint64_t lastStatsSendMs = 0;
    std::uint32_t statsSent = 0, equipmentSentCount = 0, playerHitsSent = 0, monsterHitsSent = 0;
    std::u16string hitStatus, combatStatus;
    // the root motion a local hit reaction switched off, given back by the capture
    HitRootMotionOverride hitRootMotion;
};

// Weapon kinds (0 fists .. 9 spell) and their handedness.
constexpr bool is_melee_kind(std::uint8_t kind) { return kind >= 1 && kind <= 6; }

struct ActionMessage {
    std::uint8_t action = 0, phase = 0;
    std::uint32_t actionId = 0;
    std::uint16_t flags = 0;
    std::uint32_t montageId = 0, durationMs = 0, valueA = 0, visual = 0;
    std::uint8_t weaponKind = 255, interaction = 0;
    // The consumption an Interact of a consuming kind (4-6) reports: its items, and whether the
    // carried item's consume belongs to another action (value A then carries 0).
    std::uint32_t authorityItemId = 0, presentationItemId = 0;
    bool carryOfOtherAction = false;
};
// The 92-byte action message as sent (montage position sampled by the caller when known).
struct MontageSample {
    float position = 0, rate = 1;
};
std::array<std::uint8_t, 92> build_action_message(const LocalCombatState& state, const ActionMessage& m, std::uint32_t player_id,
                                                  std::uint64_t time, float yaw, std::optional<MontageSample> sample);
// Sends type 8; true when the message went to ENet and was flushed.
bool send_action_message(ServerSession& session, LocalCombatState& state, const ActionMessage& m, float yaw);

// The 36-byte equipment state as the sender would build it now (the sequence not yet advanced).
std::array<std::uint8_t, 36> build_equipment_state(const LocalCombatState& state, std::uint32_t player_id, std::uint32_t sequence,
                                                   std::uint64_t time);
bool send_equipment_state(ServerSession& session, LocalCombatState& state);
// Forgets the recorded equipment (the equipped item with the remembered melee and ranged items,
// the equipped kind and its valid flag) and that its state was sent: the next state goes out anew.
void reset_local_equipment_state(LocalCombatState& state);

// Reach of the weapon kind in hand (0 for bows, crossbows and spells).
double melee_reach(std::uint8_t hand_kind);

// A server monster as its last state message places it; `kind_known` when its kind has a row in
// the monster kind table, whose hit radius widens the reach.
struct MonsterHitCandidate {
    std::uint64_t id = 0;
    bool kind_known = false;
    float hit_radius = 0;
    std::uint8_t state = 0, flags = 0;
    float x = 0, y = 0, z = 0;
};
// Fills the list of server monsters; called only when a hit intent looks for a target.
using MonsterCandidateSource = std::function<void(std::vector<MonsterHitCandidate>&)>;

struct HitPlayerCandidate {
    std::uint32_t id = 0;
    double x = 0, y = 0, z = 0;
};
struct HitTarget {
    std::uint32_t player = 0;        // 0 unless a remote player was chosen
    const MonsterHitCandidate* monster = nullptr;
};
// The nearest target in reach, in front (beyond 70 units) and within 150 units of height; players
// first, a monster only when strictly nearer.
HitTarget choose_hit_target(double x, double y, double z, double yaw_degrees, double reach,
                            std::span<const HitPlayerCandidate> players, std::span<const MonsterHitCandidate> monsters);

// The hit intent for the attack `action_id`: type 11 for a remote proxy, type 52 for a monster.
bool send_hit_intent(ServerSession& session, LocalCombatState& state, RC::Unreal::UObject* pawn, std::uint32_t action_id,
                     const MonsterCandidateSource& monsters = {});

enum class StatsSendResult { sent, skipped, failed };
// Reads back the equipment and the attributes and reports them, at most every 250 ms (1000 ms
// once an equipment state went out with a valid readback) unless forced.
StatsSendResult send_combat_stats(ServerSession& session, LocalCombatState& state, RC::Unreal::UObject* pawn, bool force);

// The weapon's "m_DamageBase" map: the sum of its finite positive values, clamped to 0..10000;
// 0 for more than 64 entries or 256 slots, or a map whose values are not 4 bytes.
float read_weapon_damage_base(RC::Unreal::UObject* weapon);

// A 4-byte montage query ("Montage_GetPosition", "Montage_GetPlayRate") of an anim instance: the
// named function run with its "Montage" parameter set (parameter block at most 128 bytes).
std::optional<float> call_montage_query(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, std::u16string_view function);

}  // namespace VekMP
