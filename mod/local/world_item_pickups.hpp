#pragma once
// The server's world items as the local player sees and takes them: each tick one visual actor per
// visible item of the session's world item table (spawned, or taken back from the retired ones),
// hidden and retired when the server removes the item, and a pickup request (type 50) once the
// game took an item near the player (its visual actor ended play). Nothing is given here: the
// server answers with new states and inventory operations.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace RC::Unreal {
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

class ServerSession;
struct WorldItems;

// A hidden visual actor waiting to be reused by a spawn of the same item, or destroyed.
struct RetiredItemVisual {
    std::uint64_t key = 0;
    std::uint32_t revision = 0, item = 0, player = 0, flags = 0, reuse_item = 0;
    std::uint64_t actor = 0;
    std::u16string actor_name;
    double retired_ms = 0;
    bool tick_enabled = true;
};

struct WorldItemPickupState {
    std::deque<RetiredItemVisual> retired;
    double next_scan_ms = 0;  // 0 while the queue is empty
    std::unordered_map<std::uint32_t, std::uint64_t> class_cache;  // item id -> class handle
    std::uint32_t visuals_retired = 0, visuals_reused = 0;
    // Settled items (visual live, nothing pending) are looked at a few a tick, in turn: the
    // EndPlay observation reports a visual that goes, so a settled world costs the same per tick
    // whatever the number of items.
    std::size_t settled_cursor = 0, settled_count = 0;
    RC::Unreal::UObject* last_world = nullptr;
};

inline constexpr std::size_t kSettledWorldItemChecksPerTick = 16;

inline constexpr double kPickupReachSquared = 78400.0;  // 280 units

// A spawned visual handed to the world policy, which then leaves it alone (the mod object connects it).
using ProtectOwnedActor = std::function<void(RC::Unreal::UObject* actor)>;

// The per-tick pass over the session's world item table (`now_ms` of the mod's clock).
void update_world_item_pickups(ServerSession& session, WorldItemPickupState& state, RC::Unreal::UObject* pawn,
                               const ProtectOwnedActor& protect_owned, double now_ms);
// The EndPlay observation: a visual actor of a visible item destroyed or removed from the world
// forgets its actor and arms the pickup request.
void observe_world_item_end_play(ServerSession& session, RC::Unreal::UObject* actor, std::int32_t reason, double now_ms);
// Session start and reset: every visual is retired and the table emptied by the next pass.
void reset_world_item_entries(WorldItems& items);
// The live world actor class of a catalogue item (cached per id), or null.
RC::Unreal::UClass* find_item_definition_by_id(WorldItemPickupState& state, std::uint32_t item);
// How long a retired actor lingers: 125, 160, 195, 230 or 265 ms.
double retired_visual_linger_ms(std::uint32_t player, std::uint64_t actor, std::uint32_t reuse_item);

}  // namespace VekMP
