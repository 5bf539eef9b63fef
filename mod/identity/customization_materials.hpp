// Customization on materials: a player's skin colour and tattoo preset are shown by private dynamic
// material instances put into the skin slots of the body and head mesh components, each write read
// back; the slots taken are recorded so that the originals can be given back, and a role that
// another writer keeps contesting backs off and finally stands down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_records.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;
struct CustomizationEntry;

inline constexpr std::u16string_view kSkinMasterMaterialPath = u"/Game/Materials/Master/SkinG21/M_Base_Skin_G21.M_Base_Skin_G21";
inline constexpr std::u16string_view kBlackTexturePath = u"/Game/WeatherPlugins/FluidNinjaLive/Core/Assets/T_Black.T_Black";

// The tattoo mask path of a preset (0..11) for a class (1 head, 2 torso, 3 legs); empty when none.
std::u16string tattoo_mask_path(std::uint16_t preset, int slot_class);

// True when the role is settled (customization shown, or the defaults back); false to try again.
bool inspect_player_customization(CustomizationStateTable& table, CustomizationEntry& entry, int role, RC::Unreal::UObject* actor,
                                  RC::Unreal::UObject* component);
// Stores "body-"/"head-" + reason as the role's status and logs it when it changed.
void match_identity_slot_key(CustomizationStateTable& table, CustomizationEntry& entry, int role, std::u16string_view reason);
// Next retry time: contested 750 ms doubling (standing down after 41 in an epoch), other kinds
// 5000 ms doubling, at most 15 s.
double schedule_retry_backoff(CustomizationRetryState& retry, std::uint32_t kind, double now);

RC::Unreal::UObject* create_customization_material(RC::Unreal::UObject* component, RC::Unreal::UObject* source, std::uint64_t number,
                                                   std::uint64_t& created);
// Present flag and material of slot 0..255 (absent on a failed call).
std::optional<RC::Unreal::UObject*> get_slot_material(RC::Unreal::UObject* component, std::int32_t index);
bool set_slot_material(RC::Unreal::UObject* component, std::int32_t index, RC::Unreal::UObject* material);
bool set_vector_parameter_verified(RC::Unreal::UObject* material, std::u16string_view name, const LinearColor& value);
bool set_scalar_parameter_verified(RC::Unreal::UObject* material, std::u16string_view name, float value);
// 0 not customizable, 1 head, 2 torso, 3 legs.
int classify_customization_slot(std::u16string_view slot_name, RC::Unreal::UObject* material);
// The "Add Tatto" static switch of the material or its parents; absent when it cannot be read.
std::optional<bool> read_tattoo_static_switches(RC::Unreal::UObject* material);
float srgb_byte_to_linear(std::uint8_t value);

void log_customization_material_work(const CustomizationStateTable& table, const CustomizationWork& work, std::u16string_view reason,
                                     std::uint32_t created, std::uint32_t publish_calls, std::uint32_t published,
                                     std::uint32_t restore_calls, std::uint32_t restored);

// Clears a mesh component's override materials ("SetMaterial" none for each, then the array
// emptied); true when the list ends empty.
struct OverrideClearResult {
    std::int32_t found = 0;
    std::int32_t cleared = 0;
    bool array_found = false;
    bool succeeded = false;
};
OverrideClearResult read_override_materials(RC::Unreal::UObject* component);

// Gives the work's owned slots back to their original materials (each write read back); with
// `only_unpublished` only the slots never published. True when nothing it worked on stays owned.
bool retire_customization_ownership(CustomizationStateTable& table, CustomizationWork& work, bool only_unpublished);
// The "event=customization-restore-pending" line of the work's first owned slot (at most every 5 s).
void log_customization_restore_pending(CustomizationStateTable& table, CustomizationWork& work, std::string_view reason);
// Per-tick driver of one player's customization (body and head, each at most every 750 ms).
void restore_customization_defaults(CustomizationStateTable& table, std::uint32_t player_id, RC::Unreal::UObject* actor,
                                    RC::Unreal::UObject* body, RC::Unreal::UObject* head, double now, bool body_busy, bool head_busy);
// A leaving player's slots given back; the entry erased when both roles succeed, else kept retired.
void retire_player_customization(CustomizationStateTable& table, std::uint32_t player_id);
// Every entry's slots given back; with `forget` entries owning nothing are erased, others retired.
void retire_all_customization_ownership(CustomizationStateTable& table, bool forget);

}  // namespace VekMP
