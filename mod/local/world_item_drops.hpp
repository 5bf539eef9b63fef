#pragma once
// Items the local player drops with the game's own inventory: an item actor that begins play next
// to the pawn while the inventory sample is fresh becomes a candidate with the count held before;
// when the replicated inventory shows that count gone down within 1500 ms, a drop intent (type 61)
// tells the server the quantity that left, and the server creates the world item.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

struct DropCandidate {
    std::uint32_t item = 0;
    std::int32_t expected = 0, actor_count = 0, replicated_count = 0;
    double observed_ms = 0, next_attempt_ms = 0;
    std::u16string actor_name;
};

struct WorldItemDropState {
    std::deque<DropCandidate> candidates;  // at most 16, oldest first
    std::unordered_map<std::uint32_t, std::int32_t> baseline;
    bool baseline_valid = false;
    double sample_ms = 0;
    std::uint64_t baseline_pawn = 0;
};

struct WorldItemActorInfo {
    std::uint32_t definition = 0, replicated_definition = 0;
    std::int32_t count = 0, replicated_count = 0;
    bool ok = false;
};

// What the drop tracking needs of the mod beside the session.
struct DropContext {
    ServerSession& session;
    WorldItemDropState& state;
    RC::Unreal::UObject* local_pawn = nullptr;
    bool gameplay_started = false;
    bool inventory_idle = false;  // the authoritative inventory operations are idle
    std::int32_t own_spawns = 0;  // above 0 while the mod spawns world item visuals
    double now_ms = 0;
};

void observe_world_item_drop_candidate(DropContext& c, RC::Unreal::UObject* actor);
void send_world_item_drop_intent(DropContext& c, RC::Unreal::UObject* pawn);
void reset_world_item_drop_tracking(WorldItemDropState& state);
WorldItemActorInfo read_world_item_actor_info(RC::Unreal::UObject* actor);

}  // namespace VekMP
