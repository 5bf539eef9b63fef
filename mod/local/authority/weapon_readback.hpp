#pragma once
// The weapon read-back: which melee and which ranged weapon the game's inventory has equipped, as
// catalogue keys, through checked object queries on the inventory; bare fists count as no melee
// weapon, a bow or crossbow the ranged query misses is looked up by its definition class.
// Game thread only.

#include <array>
#include <string>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

struct WeaponReadback {
    bool known = false;
    std::string melee, ranged;  // catalogue keys; empty for none (or bare fists)
};

// Why the last read-back looks as it does, kept between passes for the read-back log line.
struct ReadbackDiagnostics {
    std::string reason;  // "confirmed", else the failure
    std::u16string meleeDefinition, rangedDefinition, meleeType, rangedType;
    // the game's bow and crossbow definition classes, cached by handle with their full names
    std::array<WeakObjectHandle, 2> rangedClass{0, 0};
    std::array<std::u16string, 2> rangedClassName;  // bowBase, crossbowBase
};

WeaponReadback read_weapon_readback(RC::Unreal::UObject* inventory, ReadbackDiagnostics& diagnostics);
// The first equipped definitions of the melee and ranged slots (null for an empty slot); a bow or
// crossbow the ranged query does not list is looked up by its definition class. False, with
// `reason` set, when the melee query or that lookup fails.
bool read_equipped_weapon_definitions(RC::Unreal::UObject* inventory, ReadbackDiagnostics& diagnostics, RC::Unreal::UObject*& melee,
                                      RC::Unreal::UObject*& ranged);

// A parameterless (or one class parameter) inventory function returning an object; false with
// `reason` = "<function>:<code>" when the call does not fit or fails.
bool call_inventory_object_query(RC::Unreal::UObject* inventory, std::u16string_view function, RC::Unreal::UClass* cls,
                                 RC::Unreal::UObject*& result, std::string& reason);
// The definition's "GetItemType" gameplay tag as text; empty when it cannot be read.
std::u16string read_item_type_tag(RC::Unreal::UObject* definition);
// The game's bow (0) or crossbow (1) definition class: the archery definition class above the
// sample weapon's item class; null when either cannot be resolved.
RC::Unreal::UClass* resolve_ranged_definition_class(ReadbackDiagnostics& diagnostics, int index);

}  // namespace VekMP
