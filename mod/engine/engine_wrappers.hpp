// Typed wrappers of engine script functions. Each one follows the checked-call method: a live
// target, the function found by name, its parameter size inside the wrapper's range, a zeroed block
// of exactly that size, each named parameter checked to lie inside the block (and, where the value
// has a fixed width, to have that size), the guarded call, and success judged as each wrapper says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

struct LinearColor {
    float r = 0, g = 0, b = 0, a = 0;
};

// An object named by handle, pointer and path at one moment.
struct ObjectReference {
    WeakObjectHandle handle = 0;
    RC::Unreal::UObject* object = nullptr;
    std::u16string path_name;
};
ObjectReference capture_object_reference(RC::Unreal::UObject* object);
// The object when the handle still resolves to the stored pointer, it is live and its path is unchanged.
RC::Unreal::UObject* resolve_object_reference(const ObjectReference& reference);
// Resolves a stored handle; clears it (and the out pointer) when it no longer names a live object.
RC::Unreal::UObject* resolve_weak_handle(WeakObjectHandle& handle, RC::Unreal::UObject*& out);

// Materials (dynamic material instances).
std::optional<float> call_get_scalar_parameter(RC::Unreal::UObject* material, std::u16string_view getter, std::u16string_view parameter);
std::optional<RC::Unreal::UObject*> call_get_texture_parameter(RC::Unreal::UObject* material, std::u16string_view parameter);
std::optional<LinearColor> call_get_vector_parameter(RC::Unreal::UObject* material, std::u16string_view parameter);
bool call_set_scalar_parameter(RC::Unreal::UObject* material, std::u16string_view parameter, float value);
bool call_set_texture_parameter(RC::Unreal::UObject* material, std::u16string_view parameter, RC::Unreal::UObject* texture);
bool call_set_vector_parameter(RC::Unreal::UObject* material, std::u16string_view parameter, const LinearColor& value);
bool set_material(RC::Unreal::UObject* mesh, std::int32_t element_index, RC::Unreal::UObject* material);
bool show_all_material_sections(RC::Unreal::UObject* mesh, std::int32_t lod_index);
bool show_material_section(RC::Unreal::UObject* mesh, std::int32_t material_id, bool show, std::int32_t lod_index);

// Meshes and scene components.
bool set_anim_class(RC::Unreal::UObject* mesh, RC::Unreal::UClass* anim_class);
bool set_skeletal_mesh_asset(RC::Unreal::UObject* mesh, RC::Unreal::UObject* asset);
bool set_static_mesh(RC::Unreal::UObject* mesh, RC::Unreal::UObject* asset);
bool set_leader_pose_component(RC::Unreal::UObject* mesh, RC::Unreal::UObject* leader);
bool set_capsule_size(RC::Unreal::UObject* capsule, float radius, float half_height);
bool set_world_location(RC::Unreal::UObject* component, const Vector3d& location);
bool call_set_world_rotation(RC::Unreal::UObject* component, const Vector3d& rotation);
// No catch-all: a host exception passes to the caller.
bool set_relative_location_and_rotation(RC::Unreal::UObject* component, const Vector3d& location, const Vector3d& rotation);

struct RotationApplyDiagnostics {
    std::uint64_t attempts = 0;
    const char16_t* stage = u"not_attempted";
    const void* functionAddress = nullptr;
    const void* propertyAddress = nullptr;
    std::int32_t parameterSize = -1;
    std::int32_t propertySize = -1;
    std::int32_t propertyOffset = -1;
    bool componentLive = false;
    bool propertyIsStruct = false;
    bool processEventCalled = false;
    bool readbackFound = false;
    double requestedPitch = 0, requestedYaw = 0, requestedRoll = 0;
    double readbackPitch = 0, readbackYaw = 0, readbackRoll = 0;
};
const RotationApplyDiagnostics& rotation_apply_diagnostics();
// Sets the relative rotation (pitch, yaw, roll) and proves it by reading "RelativeRotation" back.
bool set_relative_rotation_verified(RC::Unreal::UObject* component, const Vector3d& rotation);

// One or two named bools (an empty second name means one).
bool call_ufunction_with_bool_params(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view first, bool first_value,
                                     std::u16string_view second = {}, bool second_value = false);
bool call_ufunction_with_byte_param(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value);
RC::Unreal::UObject* call_ufunction_int_arg_returning_object(RC::Unreal::UObject* target, std::u16string_view function,
                                                             std::u16string_view parameter, std::int32_t value);
RC::Unreal::UObject* call_ufunction_returning_object(RC::Unreal::UObject* target, std::u16string_view function);

// Items and inventory.
bool call_ufunction_with_object_param(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter,
                                      RC::Unreal::UObject* value);
bool call_ufunction_object_int_params(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view object_parameter,
                                      RC::Unreal::UObject* object, std::u16string_view int_parameter, std::int32_t value);
bool call_ufunction_object_arg_int_result(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter,
                                          RC::Unreal::UObject* object, std::int32_t& result);
bool call_ufunction_object_arg_bool_result(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter,
                                           RC::Unreal::UClass* value, bool& result);
// Contract call of "/Script/Vek.InteractiveComponent:SetCanBeUsed" (save false, with notification).
bool set_can_be_used(RC::Unreal::UObject* component, bool value);

// Widgets and generic shapes.
std::optional<std::uint8_t> call_ufunction_returning_byte(RC::Unreal::UObject* target, std::u16string_view function);
std::optional<std::array<std::uint8_t, 32>> call_get_anchors_in_viewport(RC::Unreal::UObject* target);
std::optional<std::array<std::uint8_t, 16>> call_ufunction_returning_16_bytes(RC::Unreal::UObject* target, std::u16string_view function);
bool call_ufunction_set_byte_param(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value);
bool call_ufunction_with_16byte_param(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter,
                                      const std::array<std::uint8_t, 16>& value);
bool call_ufunction_with_text_param(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view parameter,
                                    std::u16string_view text);
bool call_bool_getter(RC::Unreal::UObject* target, std::u16string_view function, bool& result);
bool call_on_remove(RC::Unreal::UObject* target);
bool call_ufunction_without_params(RC::Unreal::UObject* target, std::u16string_view function);
// A byte as the block's first byte; the block is the function's own parameter size.
bool call_ufunction_with_raw_byte_arg(RC::Unreal::UObject* target, std::u16string_view function, std::uint8_t value);
// The object the function leaves in the first 8 bytes of its block (not tested for liveness).
RC::Unreal::UObject* call_object_getter(RC::Unreal::UObject* target, std::u16string_view function);
// An engine vector followed by two floats.
bool call_ufunction_vector_float_params(RC::Unreal::UObject* target, std::u16string_view function, const Vector3d& vector, float first,
                                        float second);

// Actors, through the host's actor helpers inside a guard.
bool set_actor_enable_collision(RC::Unreal::AActor* actor, bool enable);
bool set_actor_location_checked(RC::Unreal::AActor* actor, const Vector3d& location, bool sweep, RC::Unreal::FHitResult& hit, bool teleport,
                                bool& engine_result);
bool set_actor_rotation_checked(RC::Unreal::AActor* actor, const Vector3d& rotation, bool teleport_physics, bool& engine_result);

// Functions whose only parameter is one bool: "locallyPredicted" (set false), or the return value.
bool call_with_locally_predicted_false(RC::Unreal::UObject* target, std::u16string_view function);
bool call_unequip_weapons(RC::Unreal::UObject* target, bool& result);

// Named parameters of effects and sounds.
bool set_named_float_parameter(RC::Unreal::UObject* target, std::u16string_view name, float value);
bool set_niagara_float(RC::Unreal::UObject* target, std::u16string_view name, float value);
bool set_niagara_linear_color(RC::Unreal::UObject* target, std::u16string_view name, const LinearColor& value);
bool set_actor_parameter(RC::Unreal::UObject* target, std::u16string_view name, RC::Unreal::UObject* actor);
// The returned bool of "TrySetAttributeBaseValue"; false when the call did not run.
bool try_set_attribute_base_value(RC::Unreal::UObject* target, std::u16string_view attribute, float value);

// Customizable objects.
bool static_customizable_object_init(RC::Unreal::UObject* target, RC::Unreal::UObject* owner, RC::Unreal::UObject* instance,
                                     RC::Unreal::UObject* character_definition, RC::Unreal::UObject* armor_definition);
std::optional<std::u16string> get_int_parameter_selected_option(RC::Unreal::UObject* instance, std::u16string_view parameter);
bool set_int_parameter_selected_option(RC::Unreal::UObject* instance, std::u16string_view parameter, std::u16string_view option);
// The game's customizable-object system (its "GetInstance"), cached while it stays live.
RC::Unreal::UObject* get_customizable_object_system();
std::optional<bool> query_mutable_instance_updating(RC::Unreal::UObject* instance);

// Show or hide a component: bool properties, then SetHiddenInGame and SetVisibility.
bool set_component_visible(RC::Unreal::UObject* component, bool show);
bool set_component_visible_calls_first(RC::Unreal::UObject* component, bool show);
RC::Unreal::UObject* get_skinned_asset(RC::Unreal::UObject* mesh);
float smoothstep01(float t);

}  // namespace VekMP
