// The customization work of one player and role (body 0, head 1): the material slots the mod owns
// on the mesh component (original, installed and recovery materials with their root leases), and
// the retry state that backs off when another writer keeps replacing the installed materials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"

namespace VekMP {

struct OwnedMaterialSlot {
    std::int32_t index = 0;
    ObjectRef original;
    ObjectRef working;
    std::uint64_t original_lease = 0;
    bool published = false;  // the working material was set and read back
    ObjectRef recovery;      // a dynamic copy of the original, to rebuild the original look
    std::uint64_t recovery_lease = 0;
};

struct CustomizationWork {
    ObjectRef component;
    ObjectRef mesh_asset;
    std::vector<OwnedMaterialSlot> slots;
    std::uint32_t revision = 0;
    bool incomplete = false;
    bool no_verified_slots = false;
    bool tattoo_unsupported = false;
    std::uint32_t player_id = 0;
    std::uint8_t role = 0;
    double next_pending_log_ms = 0;
    std::uint32_t armor_sequence = 0, appearance_sequence = 0, skin_sequence = 0;
    std::uint8_t armor_index = 0;
    void clear() { *this = CustomizationWork{}; }
};

struct CustomizationRetryState {
    static constexpr std::uint32_t kNone = 0, kContested = 1, kApplyIncomplete = 2, kOwnershipNotReleased = 3;
    WeakObjectHandle observed_component = 0;
    WeakObjectHandle observed_asset = 0;
    std::uint32_t observed_revision = 0;
    std::uint32_t contest_attempts = 0;
    double next_retry_ms = 0;
    double backoff_delay_ms = 0;
    bool stood_down = false;
    std::uint32_t retry_kind = kNone;
    std::u16string observed_component_name;
    std::u16string observed_asset_name;
    std::u16string status_text;
};

}  // namespace VekMP
