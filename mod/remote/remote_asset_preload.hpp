#pragma once
// Animation assets without stalling the game thread: the paced preload of the item pickup
// animations, the lookup of a loaded animation by its path id, and montage queries.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "mod/engine/engine_objects.hpp"

namespace VekMP {

inline constexpr int kPickupSlots = 14;

struct PickupPreload {
    WeakObjectHandle handles[kPickupSlots] = {};
    std::uint8_t attempts[kPickupSlots] = {};  // loads made for the slot, at most 2, never reset
    std::uint64_t cursor = 0;
    std::uint64_t next_ms = 0;
    std::uint64_t loads = 0;
};

// Loads at most one missing pickup animation per call and at most every 250 ms, only while the
// local pawn is live and idle and no pickup was marked in the pickup trace within the last 3 s.
// A slot is loaded at most twice in the preload's life. Each load is a forced "pickup_preload"
// span of the trace, followed by a "pickup_cache" record.
void tick_anim_asset_preload_slots(PickupPreload& preload, RC::Unreal::UObject* local_pawn, bool local_action_running);
// The slot's path id and whether the handle names its live, rooted asset.
std::uint32_t pickup_slot_path_id(int slot);
bool validate_pickup_anim_handle(WeakObjectHandle handle, int slot);

// Misses of the lookup are remembered for 2 s, so a missing animation does not walk every object
// of the engine on every call.
struct ActionAssetLookup {
    std::map<std::uint32_t, std::uint64_t> miss_until_ms;
    std::uint64_t walks = 0;
};
RC::Unreal::UObject* find_loaded_action_asset_by_id(ActionAssetLookup& lookup, std::uint32_t id);

}  // namespace VekMP
