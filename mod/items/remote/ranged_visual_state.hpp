// The bow or crossbow presentation of one remote player, kept in its RemotePlayerState
// (`RemoteItemsPresentation::ranged`): the weapon, quiver and ammo components and what they were
// last attached with.
#pragma once

#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// One component the ranged presentation added to the proxy.
// The fields the at-rest test reads every tick (component, parent, generation) come first.
struct RangedPart {
    RC::Unreal::UObject* component = nullptr;
    RC::Unreal::UObject* parent = nullptr;  // what it is attached to
    std::uint32_t generation = 0;           // identity mesh generation at the attach
    std::uint8_t kind = 0;
    WeakObjectHandle handle = 0;
    RC::Unreal::UObject* mesh = nullptr;  // the mesh asset it shows
};

// What the at-rest test of a player without a ranged weapon reads every tick (the flags, the check
// time and the three parts) comes first, in two cache lines.
struct RemoteRangedVisual {
    // The player and ranged kind (7 bow, 8 crossbow) the last equipment state filled the visual for.
    std::uint32_t player_id = 0;
    std::uint8_t weapon_kind = 0;
    bool last_in_hand = false;
    bool refresh = true;
    bool quiver_refresh = true;
    double next_check_ms = 0;  // now_ms
    RangedPart weapon;
    RangedPart quiver;
    RangedPart ammo;
    RC::Unreal::UObject* mesh_asset = nullptr;
    std::uint32_t mesh_item_id = 0;
    double retry_ms = 0;  // now_ms
    std::uint32_t attached_item = 0;
    RC::Unreal::UObject* fallback_bow = nullptr;
    RC::Unreal::UObject* fallback_crossbow = nullptr;
    RC::Unreal::UObject* bow_quiver = nullptr;
    RC::Unreal::UObject* crossbow_quiver = nullptr;
    std::uint32_t created = 0, repairs = 0, attach_failures = 0, reattachments = 0, visibility_repairs = 0, domain_resets = 0;
    std::u16string socket;
};

}  // namespace VekMP
