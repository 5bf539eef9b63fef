#pragma once
// The character state and ability system lookups, the gameplay-effect calls and the gameplay-tag
// and attribute access of the game's ability system, all through reflection with layout checks
// (class resolution by name is the engine layer's). Game thread only; nothing here throws.

#include <cstdint>
#include <optional>
#include <string_view>

#include "mod/engine/engine_class_lookup.hpp"  // resolve_prefixed_class

namespace RC::Unreal {
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

RC::Unreal::UObject* find_character_state(RC::Unreal::UObject* pawn);
RC::Unreal::UObject* find_ability_system_component(RC::Unreal::UObject* pawn);

bool apply_gameplay_effect_to_self(RC::Unreal::UObject* ability_system, RC::Unreal::UClass* effect_class);
bool remove_gameplay_effect_by_source(RC::Unreal::UObject* ability_system, RC::Unreal::UClass* effect_class);
// A null guild effect class ("none") is written as null; only a dead state is refused.
bool set_true_guild(RC::Unreal::UObject* character_state, RC::Unreal::UClass* guild_effect_class);

// The object's "AbilitySystemComponent" (weak or strong object property); null when absent.
RC::Unreal::UObject* read_ability_system_component_property(RC::Unreal::UObject* object);
// The pawn's character state's component, only when it is the game's own component class.
RC::Unreal::UObject* find_pawn_ability_system_component(RC::Unreal::UObject* pawn);

struct TagRead {
    bool has = false;
    bool ok = false;
};
TagRead has_gameplay_tag_exact(RC::Unreal::UObject* component, std::u16string_view tag);
// Adds or removes one count of "Skill.Riding"; true when the call ran.
bool set_loose_gameplay_tag(RC::Unreal::UObject* component, bool add);
// The gameplay tag functions with any tag (the riding call above is this with "Skill.Riding").
bool change_loose_gameplay_tag(RC::Unreal::UObject* component, std::u16string_view tag, bool add);

// The current value of an attribute property of an attribute set: the property must span 8-64
// bytes; its last 4 bytes are the current value. Absent when missing or not finite.
std::optional<float> read_attribute_current_value(RC::Unreal::UObject* attribute_set, std::u16string_view name);

// The first live object of the object array property whose name contains `part`.
RC::Unreal::UObject* find_array_object_by_name(RC::Unreal::UObject* owner, std::u16string_view array, std::u16string_view part);

// The pawn's data module of a kind ("DataModule_Combat", "DataModule_Locomotion") from its data
// module component, for an animation instance that does not name its modules.
RC::Unreal::UObject* find_pawn_data_module(RC::Unreal::UObject* pawn, std::u16string_view kind);

}  // namespace VekMP
