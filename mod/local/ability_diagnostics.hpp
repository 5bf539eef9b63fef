#pragma once
// Readable text of the game's ability system for the diagnostic dumps and the mount logs: granted
// ability specs, active effects, attribute sets, the riding abilities of a component and an
// ability's policies, the TryActivateAbilityByClass frame check, and small helpers the same dumps
// and the spell presentation use. Game thread only; nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "protocol/script_value.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
class UStruct;
}  // namespace RC::Unreal

namespace VekMP {

// ---- walkers of a component's ability system state (append to `out`)

// The specs of "ActivatableAbilities" (at most 512); "<prefix> ability-layout-unavailable" when
// the layout does not fit.
void read_activatable_ability_specs(std::u16string& out, RC::Unreal::UObject* component, std::u16string_view prefix);
// The active effects of "ActiveGameplayEffects" (at most 128); "<prefix>
// active-effects-layout-unavailable" when the layout does not fit.
void read_active_gameplay_effects(std::u16string& out, RC::Unreal::UObject* component, std::u16string_view prefix);
// The attribute sets of "SpawnedAttributes" (at most 64).
void visit_spawned_attributes_array(std::u16string& out, RC::Unreal::UObject* component, std::u16string_view prefix);

// ---- per-element formatters

struct AbilitySpecContext {
    const RC::Unreal::UStruct* spec_struct = nullptr;
    std::u16string* out = nullptr;
    std::u16string prefix;
};
// "<prefix>[i] <ability> active=<n> inputPressed=<b>"; an inactive spec only for riding, alcohol,
// fatigue and swamp abilities.
void append_ability_spec_summary(AbilitySpecContext& context, const void* element, std::int32_t index);

struct AttributeSetContext {
    std::u16string* out = nullptr;
    std::u16string prefix;
    const RC::Unreal::UStruct* attribute_data = nullptr;  // null when the type is unknown
};
// The set line and one line per attribute of the sets of alcohol, swamp, fatigue, stamina, health
// and speed.
void read_attribute_set_values(AttributeSetContext& context, RC::Unreal::UObject* attribute_set, std::int32_t index = 0);

// "<prefix> Def=.. Duration=.. Period=.. Level=.. StackCount=.."; nothing without bytes or type.
void describe_gameplay_effect_spec(std::u16string& out, const void* spec, const RC::Unreal::UStruct* spec_struct, std::u16string_view prefix);

// ---- riding diagnostics (to the mount diagnostics log)

// The granted riding abilities of the component (at most 16 listed) with their policies when
// verbose, their riding functions and their mount definition.
void find_riding_abilities(RC::Unreal::UObject* component, bool verbose);
// The ability's six tag containers, its three policies and its triggers.
void describe_ability_policy(RC::Unreal::UObject* ability);

// The component's TryActivateAbilityByClass when its frame is exactly (InAbilityToActivate: class,
// bAllowRemoteActivation: bool, ReturnValue: bool); checked, never called.
RC::Unreal::UFunction* find_try_activate_ability_function(RC::Unreal::UObject* component);

// ---- small helpers

struct NiagaraConfigContext {
    std::uint32_t generation = 0;  // the visual generation the caller's player record holds now
    LinearColor color;             // "User.Color"
};
// Configures and activates a Niagara component once per generation; true when it is configured.
bool configure_niagara_component(const NiagaraConfigContext& context, RC::Unreal::UObject* component, std::uint32_t& stored_generation,
                                 bool& configured, std::uint32_t& configured_count);


// The text of a string argument at `index`; absent past the end or for another kind.
std::optional<std::string> get_string_entry_at(const std::vector<Net::EventArgument>& arguments, std::size_t index);

}  // namespace VekMP
