#pragma once
// The visual side of a weapon clear. The game keeps a weapon's visual attached to the character's
// carry component after its inventory no longer lists the weapon, so a clear detaches the captured
// attachments of inventory types 3 (melee) and 4 (ranged) one step per call, then the ammunition,
// lets the component re-attach what is still equipped, and finally waits until both visual slots
// are empty. Game thread only.

#include <cstdint>
#include <string>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct WeaponControlRequest;

// The carry component's "GetInventoryItemVisual" for inventory type 3 or 4, its signature checked
// (one byte or enum input, one object return); false when the call cannot run or returns a stale
// object. `visual` is the object (null for an empty slot).
bool get_inventory_item_visual(RC::Unreal::UObject* carry, std::uint8_t inventory_type, RC::Unreal::UObject*& visual);

// One step of the request's visual clear (stage 0..4); true once both visual slots are empty.
// Sets `failure` (and returns false) when a step cannot be carried out.
bool step_weapon_visual_clear(RC::Unreal::UObject* pawn, RC::Unreal::UObject* inventory, WeaponControlRequest& request,
                              std::string& failure);

}  // namespace VekMP
