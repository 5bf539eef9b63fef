#pragma once
// The server's word on the local player's attributes, skills and guild applied to the game: the
// health and mana pairs, the correction targets with their pending bits (in the session's local
// progression record), the appliers that write one attribute, skill or guild into the ability
// system and read it back, the budgeted correction pass, the binding of the pawn the corrections
// go to and the magician level check. Game thread only.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalProgression;

inline constexpr int kStatHealth = 20, kStatMaxHealth = 21, kStatMana = 35, kStatMaxMana = 36, kStatMagicianLevel = 37;

// The pawn and ability system the corrections were last bound to, and the read-back bookkeeping.
struct ProgressionBinding {
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* abilitySystem = nullptr;
    std::uint32_t targetGeneration = 0;
    float magicianLevelExpected = 0, magicianLevelReadback = 0;
    bool magicianLevelReadbackValid = false, magicianLevelMatches = false;
    std::uint64_t knownSkillWords[2] = {0, 0}, appliedSkillWords[2] = {0, 0};
};

// The writes a correction pass makes; the game's appliers in the mod, a recorder in tests.
class ProgressionWriter {
public:
    virtual ~ProgressionWriter() = default;
    virtual bool write_stat(int kind, float value) = 0;
    virtual bool write_skill(int index, bool learned) = 0;
    virtual bool write_guild(std::uint8_t guild) = 0;
    // Adds `count` of the item class to the inventory (once only, unless duplicates are allowed).
    virtual bool grant_item(std::u16string_view class_name, std::int32_t count, bool allow_duplicate) = 0;
};

// The items the server's scripts order: what is asked (raised by the script events, possibly
// from another thread) and how far the granting got.
struct GrantRequests {
    std::atomic<std::int32_t>& runeMask;    // one bit per rune row
    std::atomic<std::int32_t>& armorMask;   // one bit per armor row
    std::atomic<std::int32_t>& weaponRequests;  // each: the whole melee weapon table
    std::atomic<std::int32_t>& manaPotions;
};
struct GrantProgress {
    std::uint32_t completedRuneMask = 0, completedArmorMask = 0;
    bool weaponGrantActive = false;
    std::uint32_t weaponGrantCursor = 0, completedWeaponGrantCount = 0, failedWeaponGrantCount = 0;
    std::uint32_t completedManaPotionCount = 0;
};
struct ProgressionGrants {
    GrantRequests requests;
    GrantProgress& progress;
};

// The grants asked for by the server's script events (mod/world writes them), taken by the
// authority tick.
struct ProgressionGrantRequests {
    std::atomic<std::int32_t> mana_potions{0};
    std::atomic<std::int32_t> armor_mask{0};
    std::atomic<std::int32_t> weapon_requests{0};
    std::atomic<std::int32_t> rune_mask{0};
    std::int32_t queued[4] = {0, 0, 0, 0};    // mana, armor, weapon, rune
    std::int32_t rejected[4] = {0, 0, 0, 0};
    std::u16string last_result;
};
ProgressionGrantRequests& progression_grant_requests();

// The health pair: `queue_health_pair` of the session's progression record (mod/session), then
// armed as the deferred authoritative health the local capture retries until the game shows it,
// with the combat stats pair (`combat_health`, `combat_max_health`) and the session's local alive
// flag (health above 0). False, and nothing changed, for a pair that is not finite or a maximum
// <= 0.
bool set_authoritative_health(ServerSession& session, float& combat_health, float& combat_max_health, float health,
                              float max_health);
// The mana pair: canonical 35 and 36 and the session's local mana; each half is queued when it
// changed by more than 0.01 or when `forced`. Returns whether anything was queued.
bool queue_mana_pair(ServerSession& session, float mana, float max_mana, bool forced);
// The mana pair of `queue_mana_pair`; when anything was queued and `stage` is not empty, the magic
// stage becomes "mana-correction-" followed by `stage`.
void queue_mana_correction(ServerSession& session, float mana, float max_mana, std::string_view stage, bool forced);
// Both pairs again from the canonical record (the combat stats and the last mana stand in for
// halves the record lacks); the health pair through `set_authoritative_health`. `stage` names the
// cause as for `queue_mana_correction`.
void requeue_vital_pairs(ServerSession& session, float& combat_health, float& combat_max_health, std::string_view stage);
// Every present canonical attribute as a target again, then both pairs.
void requeue_canonical_attributes(ServerSession& session, float& combat_health, float& combat_max_health, std::string_view stage);

// One pass over the pending targets: pairs only (the maxima, then health and mana once their
// maxima are written) or full (the maxima first, the other attributes by kind, the skills, the
// guild, then with `grants` the ordered runes and armors, the melee weapon table four rows at a
// time and the mana potions), at most 16 writes besides the guild and the potions. Returns the
// number of writes made.
int apply_pending_corrections(LocalProgression& progression, ProgressionWriter& writer, bool pairs_only,
                              ProgressionGrants* grants = nullptr, ServerSession* session = nullptr);

// The appliers of the game (the ability system of the pawn, read back).
bool apply_set_stat_mutation(ServerSession& session, ProgressionBinding& binding, RC::Unreal::UObject* pawn, int kind, float value);
bool apply_set_skill_mutation(ServerSession& session, ProgressionBinding& binding, RC::Unreal::UObject* pawn, int index,
                              bool learned);
bool apply_set_guild_mutation(ServerSession& session, RC::Unreal::UObject* pawn, std::uint8_t guild);

// Binds the pawn and its ability system; on a change everything received is queued again.
// True when it rebound.
bool update_progression_target(ServerSession& session, ProgressionBinding& binding, RC::Unreal::UObject* pawn,
                               float& combat_health, float& combat_max_health);
void verify_live_magician_level(ServerSession& session, ProgressionBinding& binding, RC::Unreal::UObject* pawn);

// Type 14 with kind 3 right after the Welcome.
bool send_progression_mutation(ServerSession& session, std::uint16_t value, std::uint8_t flag, float amount);

}  // namespace VekMP
