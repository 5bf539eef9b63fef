#pragma once
// The server's authority over the armor the local player wears: the equipped slot is sampled at
// most every 200 ms; once armed on the canonical armor, a slot that stays stable (250 ms, 1000 ms
// for none) becomes an armor intent (type 33), sent once the slot reads back and the game's local
// armor effects are stripped; the server's echo acknowledges it. A refused or lost intent, a step
// that times out, or a change while the observer is not armed puts the canonical armor back
// (at most 30 attempts, backing off 100 ms times the attempts so far).

#include <cstdint>
#include <optional>
#include <string_view>

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

class ServerSession;
struct ArmorAuthority;
struct InventoryAuthority;

inline constexpr std::uint16_t kArmorReadFailed = 257;
inline constexpr std::uint16_t kArmorNotCatalogue = 258;

// 0 for a null or dead object; 1..24 for the first armor row whose class name (lower case) occurs
// in the object's full name and class name; none otherwise.
std::optional<std::uint8_t> armor_index_of_object(RC::Unreal::UObject* object);
// "GetEquippedArmor" of the inventory as an armor index.
std::optional<std::uint8_t> get_equipped_armor(RC::Unreal::UObject* inventory);

// What the step needs besides the session: the pawn and its standing, the inventory phase, the
// combat stats pair the attribute re-queue falls back on and arms (the local combat state's), and
// the inventory authority for the equipment apply.
struct ArmorStepContext {
    RC::Unreal::UObject* pawn = nullptr;
    bool local_player = false;  // the pawn is the local player's and the authority's target
    std::uint8_t inventory_phase = 0;
    float* health = nullptr;
    float* max_health = nullptr;
    InventoryAuthority* inventory = nullptr;
};

// The authority step (every tick).
void update_armor_intent(ServerSession& session, const ArmorStepContext& c);
// The slot sampler (the actor tick of the local pawn; `now_ms` of the mod's clock). `blocked`: the
// server's inventory operations hold a reset or an armor key.
void observe_armor_inventory(ServerSession& session, const ArmorStepContext& c, double now_ms, bool blocked);
// The pre-hook on the game's "SetNewArmor": notes the change, never blocks it.
void on_set_new_armor_call(ServerSession& session, const ArmorStepContext& c, RC::Unreal::UObject* object,
                           RC::Unreal::UFunction* function, void* parms);
// Strips the game's local armor effects; true when none remains. Its result text goes to the
// session's authority result.
bool normalize_armor_effects(ServerSession& session, RC::Unreal::UObject* pawn);
// Whether the progression corrections may run in full (the armor state is settled).
bool armor_allows_full_corrections(const ArmorAuthority& armor, std::uint8_t inventory_phase);

}  // namespace VekMP
