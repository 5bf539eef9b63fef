#include "mod/engine/engine_wrappers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_property_writes.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// One checked call being prepared: target, function and a zeroed block of its parameter size.
class Call {
public:
    // Null unless the target passes (live, or only non-null when `live_target` is false), the
    // function is found (and live when asked) and its parameter size lies in [min, max].
    static std::optional<Call> open(UObject* target, std::u16string_view name, int32 min, int32 max, bool live_target = true,
                                    bool live_function = false) {
        if (live_target ? !is_live_object(target) : target == nullptr) return std::nullopt;
        if (name.empty()) return std::nullopt;
        std::u16string text(name);
        UFunction* function = target->GetFunctionByNameInChain(text.c_str());
        if (function == nullptr || (live_function && !is_live_object(function))) return std::nullopt;
        int32 size = function->GetParmsSize();
        if (size < min || size > max) return std::nullopt;
        return Call(target, function, size);
    }

    UFunction* function() const { return Function; }
    std::uint8_t* data() { return Block.empty() ? nullptr : Block.data(); }
    std::size_t size() const { return Block.size(); }

    // The named parameter when its slot of `width` bytes lies inside the block (and, when sized,
    // its size is exactly the width).
    FProperty* slot(std::u16string_view name, std::size_t width, bool own = false, bool sized = true) const {
        FName key(name, FNAME_Find);
        if (key.IsNone()) return nullptr;
        FProperty* p = own ? Function->FindPropertyByName(key) : Function->FindPropertyByNameInChain(key);
        if (p == nullptr || p->GetOffset_Internal() < 0) return nullptr;
        if (static_cast<std::uint64_t>(p->GetOffset_Internal()) + width > Block.size()) return nullptr;
        if (sized && static_cast<std::size_t>(p->GetElementSize() * p->GetArrayDim()) != width) return nullptr;
        return p;
    }
    bool put(std::u16string_view name, const void* value, std::size_t width, bool own = false, bool sized = true) {
        FProperty* p = slot(name, width, own, sized);
        if (p == nullptr) return false;
        std::memcpy(Block.data() + p->GetOffset_Internal(), value, width);
        return true;
    }
    template <class T>
    bool put_value(std::u16string_view name, const T& value, bool own = false, bool sized = true) {
        return put(name, &value, sizeof(T), own, sized);
    }
    bool put_name(std::u16string_view name, std::u16string_view text, bool own = false) {
        FName engine_name(text, FNAME_Add);
        return put(name, &engine_name, sizeof(FName), own, true);
    }
    bool put_object(std::u16string_view name, UObject* object, bool own = false) { return put(name, &object, sizeof(object), own, true); }
    bool put_bool(std::u16string_view name, bool value) { return write_bool_parameter(Function, data(), Block.size(), name, value); }
    bool put_vector(std::u16string_view name, const Vector3d& v) {
        EngineVector engine = make_engine_vector(v.x, v.y, v.z);
        return put(name, engine.bytes.data(), Version::IsAtLeast(5, 0) ? 24 : 12);
    }
    bool run() { return try_process_event(Target, Function, data()); }
    template <class T>
    std::optional<T> get(std::u16string_view name, bool own = false) const {
        FProperty* p = slot(name, sizeof(T), own, true);
        if (p == nullptr) return std::nullopt;
        T out;
        std::memcpy(&out, Block.data() + p->GetOffset_Internal(), sizeof(T));
        return out;
    }

private:
    Call(UObject* target, UFunction* function, int32 size) : Target(target), Function(function), Block(static_cast<std::size_t>(size), 0) {}
    UObject* Target;
    UFunction* Function;
    std::vector<std::uint8_t> Block;
};

bool live_or_null(UObject* object) { return object == nullptr || is_live_object(object); }

}  // namespace

ObjectReference capture_object_reference(UObject* object) {
    ObjectReference reference;
    if (!is_live_object(object)) return reference;
    try {
        reference.handle = make_weak_object_handle(object);
        reference.object = object;
        reference.path_name = object->GetPathName();
    } catch (const std::exception&) {
        return ObjectReference{};
    }
    return reference;
}

UObject* resolve_object_reference(const ObjectReference& reference) {
    if (reference.handle == 0 || reference.object == nullptr) return nullptr;
    try {
        UObject* resolved = resolve_weak_object_handle(reference.handle);
        if (resolved != reference.object || !is_live_object(resolved)) return nullptr;
        return resolved->GetPathName() == reference.path_name ? resolved : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

UObject* resolve_weak_handle(WeakObjectHandle& handle, UObject*& out) {
    UObject* resolved = resolve_weak_object_handle(handle);
    if (is_live_object(resolved)) {
        out = resolved;
        return resolved;
    }
    out = nullptr;
    handle = 0;
    return nullptr;
}

// Materials

std::optional<float> call_get_scalar_parameter(UObject* material, std::u16string_view getter, std::u16string_view parameter) {
    try {
        auto call = Call::open(material, getter, 1, 256);
        if (!call || !call->put_name(u"ParameterName", parameter, true) || !call->slot(u"ReturnValue", 4, true)) return std::nullopt;
        if (!call->run()) return std::nullopt;
        return call->get<float>(u"ReturnValue", true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<UObject*> call_get_texture_parameter(UObject* material, std::u16string_view parameter) {
    try {
        auto call = Call::open(material, u"K2_GetTextureParameterValue", 1, 256);
        if (!call || !call->put_name(u"ParameterName", parameter, true) || !call->run()) return std::nullopt;
        return read_return_value_object(call->function(), call->data());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<LinearColor> call_get_vector_parameter(UObject* material, std::u16string_view parameter) {
    try {
        auto call = Call::open(material, u"K2_GetVectorParameterValue", 1, 256);
        if (!call || !call->put_name(u"ParameterName", parameter, true) || !call->slot(u"ReturnValue", 16, true)) return std::nullopt;
        if (!call->run()) return std::nullopt;
        return call->get<LinearColor>(u"ReturnValue", true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool call_set_scalar_parameter(UObject* material, std::u16string_view parameter, float value) {
    try {
        auto call = Call::open(material, u"SetScalarParameterValue", 1, 256);
        return call && call->put_name(u"ParameterName", parameter, true) && call->put_value(u"Value", value, true) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_set_texture_parameter(UObject* material, std::u16string_view parameter, UObject* texture) {
    try {
        auto call = Call::open(material, u"SetTextureParameterValue", 1, 256);
        return call && live_or_null(texture) && call->put_name(u"ParameterName", parameter, true) && call->put_object(u"Value", texture, true) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_set_vector_parameter(UObject* material, std::u16string_view parameter, const LinearColor& value) {
    try {
        auto call = Call::open(material, u"SetVectorParameterValue", 1, 256);
        return call && call->put_name(u"ParameterName", parameter, true) && call->put_value(u"Value", value, true) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_material(UObject* mesh, std::int32_t element_index, UObject* material) {
    if (element_index < 0 || !live_or_null(material)) return false;
    try {
        auto call = Call::open(mesh, u"SetMaterial", 1, 128);
        return call && call->put_value(u"ElementIndex", element_index) && call->put_object(u"Material", material) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool show_all_material_sections(UObject* mesh, std::int32_t lod_index) {
    try {
        auto call = Call::open(mesh, u"ShowAllMaterialSections", 1, 128);
        return call && call->put_value(u"LODIndex", lod_index) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool show_material_section(UObject* mesh, std::int32_t material_id, bool show, std::int32_t lod_index) {
    if (material_id < 0) return false;
    try {
        auto call = Call::open(mesh, u"ShowMaterialSection", 1, 192);
        return call && call->put_value(u"MaterialID", material_id) && call->put_value(u"SectionIndex", std::int32_t{-1}) &&
               call->put_bool(u"bShow", show) && call->put_value(u"LODIndex", lod_index) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

// Meshes and scene components

bool set_anim_class(UObject* mesh, UClass* anim_class) {
    if (!is_live_object(anim_class)) return false;
    try {
        auto call = Call::open(mesh, u"SetAnimClass", 1, 128);
        if (!call || !call->put_object(u"NewClass", anim_class) || !call->run()) return false;
        return read_object_property(mesh, u"AnimClass") == anim_class;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_skeletal_mesh_asset(UObject* mesh, UObject* asset) {
    if (!is_live_object(asset)) return false;
    try {
        auto call = Call::open(mesh, u"SetSkeletalMeshAsset", 1, 128);
        if (!call || !call->put_object(u"NewMesh", asset) || !call->run()) return false;
        return get_skinned_asset(mesh) == asset;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_static_mesh(UObject* mesh, UObject* asset) {
    if (!is_live_object(asset)) return false;
    try {
        auto call = Call::open(mesh, u"SetStaticMesh", 1, 128);
        return call && call->put_object(u"NewMesh", asset) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_leader_pose_component(UObject* mesh, UObject* leader) {
    if (!is_live_object(leader)) return false;
    try {
        auto call = Call::open(mesh, u"SetLeaderPoseComponent", 1, 192);
        return call && call->put_object(u"NewLeaderBoneComponent", leader) && call->put_bool(u"bForceUpdate", true) &&
               call->put_bool(u"bInFollowerShouldTickPose", false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_capsule_size(UObject* capsule, float radius, float half_height) {
    if (!std::isfinite(radius) || !std::isfinite(half_height) || !(radius > 0) || radius > half_height) return false;
    try {
        auto call = Call::open(capsule, u"SetCapsuleSize", 1, 128);
        return call && call->put_value(u"InRadius", radius) && call->put_value(u"InHalfHeight", half_height) &&
               call->put_bool(u"bUpdateOverlaps", false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_world_location(UObject* component, const Vector3d& location) {
    try {
        auto call = Call::open(component, u"K2_SetWorldLocation", 1, 512);
        return call && call->put_vector(u"NewLocation", location) && call->put_bool(u"bSweep", false) && call->put_bool(u"bTeleport", true) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_set_world_rotation(UObject* component, const Vector3d& rotation) {
    try {
        auto call = Call::open(component, u"K2_SetWorldRotation", 1, 512);
        return call && call->put_vector(u"NewRotation", rotation) && call->put_bool(u"bSweep", false) && call->put_bool(u"bTeleport", true) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_relative_location_and_rotation(UObject* component, const Vector3d& location, const Vector3d& rotation) {
    auto call = Call::open(component, u"K2_SetRelativeLocationAndRotation", 1, 1024, true, true);
    if (!call || call->function()->GetPathName() != u"/Script/Engine.SceneComponent:K2_SetRelativeLocationAndRotation") return false;
    int32 vector_size = Version::IsAtLeast(5, 0) ? 24 : 12;
    UFunction* f = call->function();
    auto struct_ok = [&](std::u16string_view name) {
        FProperty* p = f->FindPropertyByNameInChain(FName(name, FNAME_Find));
        return property_fits_in_buffer(p, f->GetParmsSize()) && p->HasAnyPropertyFlags(kCpfParm) && p->IsA<FStructProperty>() &&
               p->GetSize() == vector_size && p->GetArrayDim() == 1;
    };
    auto bool_ok = [&](std::u16string_view name) {
        FProperty* p = f->FindPropertyByNameInChain(FName(name, FNAME_Find));
        return property_fits_in_buffer(p, f->GetParmsSize()) && p->HasAnyPropertyFlags(kCpfParm) && p->IsA<FBoolProperty>() &&
               p->GetSize() == 1 && p->GetArrayDim() == 1;
    };
    if (!struct_ok(u"NewLocation") || !struct_ok(u"NewRotation") || !bool_ok(u"bSweep") || !bool_ok(u"bTeleport")) return false;
    if (!call->put_vector(u"NewLocation", location) || !call->put_vector(u"NewRotation", rotation)) return false;
    if (!call->put_bool(u"bSweep", false) || !call->put_bool(u"bTeleport", true)) return false;
    return call->run();
}

namespace {
RotationApplyDiagnostics g_rotation;
UFunction* g_rotation_function = nullptr;
FProperty* g_rotation_property = nullptr;
}  // namespace

const RotationApplyDiagnostics& rotation_apply_diagnostics() { return g_rotation; }

bool set_relative_rotation_verified(UObject* component, const Vector3d& rotation) {
    std::uint64_t attempts = g_rotation.attempts + 1;
    g_rotation = RotationApplyDiagnostics{};
    g_rotation.attempts = attempts;
    g_rotation.requestedPitch = rotation.x;
    g_rotation.requestedYaw = rotation.y;
    g_rotation.requestedRoll = rotation.z;
    if (!is_live_object(component)) {
        g_rotation.stage = u"component_invalid";
        return false;
    }
    g_rotation.componentLive = true;
    try {
        // A cached function or property of an earlier engine run is looked up again.
        if (g_rotation_function != nullptr && !is_live_object(g_rotation_function)) {
            g_rotation_function = nullptr;
            g_rotation_property = nullptr;
        }
        if (g_rotation_function == nullptr) {
            g_rotation.stage = u"static_function_lookup";
            UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation");
            if (found == nullptr || !found->IsA(UFunction::StaticClass())) {
                g_rotation.stage = u"function_missing";
                return false;
            }
            g_rotation_function = static_cast<UFunction*>(found);
        }
        g_rotation.functionAddress = g_rotation_function;
        // The function was found by path, not on the component: a native body run on an object
        // of another class would write the rotator into whatever lies at its offset.
        UObject* owner = g_rotation_function->GetOuterPrivate();
        if (!is_live_object(owner) || !owner->IsA(UClass::StaticClass()) || !component->IsA(static_cast<UClass*>(owner))) {
            g_rotation.stage = u"component_invalid";
            return false;
        }
        if (g_rotation_property == nullptr) g_rotation_property = g_rotation_function->FindPropertyByName(FName(u"NewRotation", FNAME_Find));
        g_rotation.parameterSize = g_rotation_function->GetParmsSize();
        if (g_rotation_property == nullptr) {
            g_rotation.stage = u"property_missing";
            return false;
        }
        FProperty* p = g_rotation_property;
        int32 width = Version::IsAtLeast(5, 0) ? 24 : 12;  // the running engine's rotator
        g_rotation.propertyAddress = p;
        g_rotation.propertyIsStruct = p->IsA<FStructProperty>();
        g_rotation.propertySize = p->GetSize();
        g_rotation.propertyOffset = p->GetOffset_Internal();
        if (!g_rotation.propertyIsStruct) {
            g_rotation.stage = u"property_not_struct";
            return false;
        }
        if (g_rotation.propertySize != width) {
            g_rotation.stage = u"property_size_mismatch";
            return false;
        }
        if (g_rotation.propertyOffset < 0) {
            g_rotation.stage = u"property_offset_invalid";
            return false;
        }
        if (g_rotation.parameterSize < 1 || g_rotation.parameterSize > 1024 || g_rotation.propertyOffset + width > g_rotation.parameterSize) {
            g_rotation.stage = u"parameter_buffer_invalid";
            return false;
        }
        std::vector<std::uint8_t> block(static_cast<std::size_t>(g_rotation.parameterSize), 0);
        EngineVector value = make_engine_vector(rotation.x, rotation.y, rotation.z);
        std::memcpy(block.data() + g_rotation.propertyOffset, value.bytes.data(), static_cast<std::size_t>(width));
        g_rotation.stage = u"before_process_event";
        component->ProcessEvent(g_rotation_function, block.data());
        g_rotation.processEventCalled = true;
        g_rotation.stage = u"after_process_event";
        auto readback = read_vector3d_property(component, u"RelativeRotation");
        if (!readback) {
            g_rotation.stage = u"readback_missing";
            return false;
        }
        g_rotation.readbackFound = true;
        g_rotation.readbackPitch = readback->x;
        g_rotation.readbackYaw = readback->y;
        g_rotation.readbackRoll = readback->z;
        const double wanted[3] = {rotation.x, rotation.y, rotation.z};
        const double got[3] = {readback->x, readback->y, readback->z};
        for (int i = 0; i < 3; ++i) {
            if (!(std::fabs(normalize_angle_degrees(got[i] - wanted[i])) < 0.05)) {
                g_rotation.stage = u"readback_mismatch";
                return false;
            }
        }
        g_rotation.stage = u"applied";
        return true;
    } catch (...) {
        g_rotation.stage = u"exception";
        return false;
    }
}

bool call_ufunction_with_bool_params(UObject* target, std::u16string_view function, std::u16string_view first, bool first_value,
                                     std::u16string_view second, bool second_value) {
    try {
        auto call = Call::open(target, function, 1, 128);
        if (!call || !call->put_bool(first, first_value)) return false;
        if (!second.empty() && !call->put_bool(second, second_value)) return false;
        return call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_with_byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value) {
    try {
        auto call = Call::open(target, function, 1, 128);
        return call && call->put(parameter, &value, 1, false, false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_with_two_byte_params(UObject* target, std::u16string_view function, std::u16string_view first, std::uint8_t first_value,
                                         std::u16string_view second, std::uint8_t second_value) {
    try {
        auto call = Call::open(target, function, 1, 128);
        return call && call->put(first, &first_value, 1, false, false) && call->put(second, &second_value, 1, false, false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

UObject* call_ufunction_int_arg_returning_object(UObject* target, std::u16string_view function, std::u16string_view parameter, std::int32_t value) {
    try {
        auto call = Call::open(target, function, 1, 256);
        if (!call || !call->put_value(parameter, value) || !call->run()) return nullptr;
        return read_object_return_value(call->function(), call->data());
    } catch (const std::exception&) {
        return nullptr;
    }
}

UObject* call_ufunction_returning_object(UObject* target, std::u16string_view function) {
    try {
        auto call = Call::open(target, function, 1, 256);
        if (!call || !call->run()) return nullptr;
        return read_object_return_value(call->function(), call->data());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Items

bool call_ufunction_with_object_param(UObject* target, std::u16string_view function, std::u16string_view parameter, UObject* value) {
    if (!is_live_object(value)) return false;
    try {
        auto call = Call::open(target, function, 1, 256);
        return call && call->put_object(parameter, value) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_object_int_params(UObject* target, std::u16string_view function, std::u16string_view object_parameter, UObject* object,
                                      std::u16string_view int_parameter, std::int32_t value) {
    if (!is_live_object(object)) return false;
    try {
        auto call = Call::open(target, function, 1, 256);
        return call && call->put_object(object_parameter, object) && call->put_value(int_parameter, value) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_object_arg_int_result(UObject* target, std::u16string_view function, std::u16string_view parameter, UObject* object,
                                          std::int32_t& result) {
    result = 0;
    if (!is_live_object(object)) return false;
    try {
        auto call = Call::open(target, function, 1, 256);
        if (!call || !call->put_object(parameter, object)) return false;
        FProperty* ret = call->slot(u"ReturnValue", 4);
        if (ret == nullptr || !ret->IsA<FIntProperty>() || !call->run()) return false;
        result = call->get<std::int32_t>(u"ReturnValue").value_or(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_object_arg_bool_result(UObject* target, std::u16string_view function, std::u16string_view parameter, UClass* value,
                                           bool& result) {
    result = false;
    if (!is_live_object(value)) return false;
    try {
        auto call = Call::open(target, function, 1, 256, true, true);
        if (!call) return false;
        FProperty* argument = call->slot(parameter, 8, true);
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, true, false));
        if (argument == nullptr || !argument->IsA<FClassProperty>() || ret == nullptr) return false;
        if (static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->put_object(parameter, value, true) || !call->run()) return false;
        result = ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_can_be_used(UObject* component, bool value) {
    static constexpr ParameterContract contract[] = {
        {u"Value", 5, kParamBool, 1, false},
        {u"save", 4, kParamBool, 1, false},
        {u"withNotification", 16, kParamBool, 1, false},
    };
    try {
        ContractCall call = prepare_contract_call(component, u"SetCanBeUsed", u"/Script/Vek.InteractiveComponent:SetCanBeUsed", contract);
        if (call.function == nullptr) return false;
        std::size_t length = call.function->GetParmsSize();
        if (!write_bool_parameter(call.function, call.block.data(), length, u"Value", value) ||
            !write_bool_parameter(call.function, call.block.data(), length, u"save", false) ||
            !write_bool_parameter(call.function, call.block.data(), length, u"withNotification", true)) {
            return false;
        }
        return try_process_event(call.target, call.function, call.block.data());
    } catch (const std::exception&) {
        return false;
    }
}

// Widgets and generic shapes

namespace {
template <std::size_t N, class Reader>
std::optional<std::array<std::uint8_t, N>> fixed_getter(UObject* target, std::u16string_view function, Reader read) {
    auto call = Call::open(target, function, static_cast<int32>(N), static_cast<int32>(N), true, true);
    if (!call) return std::nullopt;
    FProperty* ret = call->function()->GetReturnProperty();
    if (!property_fits_in_function_params(ret, call->function()) || ret->GetSize() != static_cast<int32>(N)) return std::nullopt;
    if (!call->run()) return std::nullopt;
    return read(call->function(), call->data());
}
}  // namespace

std::optional<std::uint8_t> call_ufunction_returning_byte(UObject* target, std::u16string_view function) {
    auto v = fixed_getter<1>(target, function, [](UFunction* f, const void* block) -> std::optional<std::array<std::uint8_t, 1>> {
        auto b = read_return_value_byte(f, block);
        if (!b) return std::nullopt;
        return std::array<std::uint8_t, 1>{*b};
    });
    return v ? std::optional<std::uint8_t>((*v)[0]) : std::nullopt;
}

std::optional<std::array<std::uint8_t, 32>> call_get_anchors_in_viewport(UObject* target) {
    return fixed_getter<32>(target, u"GetAnchorsInViewport", read_return_value_32byte);
}

std::optional<std::array<std::uint8_t, 16>> call_ufunction_returning_16_bytes(UObject* target, std::u16string_view function) {
    return fixed_getter<16>(target, function, read_return_value_16byte);
}

bool call_ufunction_set_byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value) {
    // The target is tested for liveness too, so no call reaches a dead widget.
    auto call = Call::open(target, function, 1, 128, true, true);
    return call && call->put(parameter, &value, 1, false, false) && call->run();
}

bool call_ufunction_with_16byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter,
                                      const std::array<std::uint8_t, 16>& value) {
    auto call = Call::open(target, function, 1, 128, true, true);
    return call && call->put(parameter, value.data(), 16) && call->run();
}

bool call_ufunction_with_text_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::u16string_view text) {
    if (function.empty() || parameter.empty()) return false;
    try {
        auto call = Call::open(target, function, 1, 128);
        if (!call) return false;
        int32 text_size = FText::StaticSize();
        FProperty* p = call->slot(parameter, static_cast<std::size_t>(std::max(text_size, 1)), false, true);
        if (p == nullptr || !p->IsA<FTextProperty>() || text_size < 1 || text_size > 48) return false;
        FText local(text);
        void* slot = call->data() + p->GetOffset_Internal();
        p->InitializeValue(slot);
        p->CopyCompleteValue(slot, &local);
        bool ran = call->run();
        p->DestroyValue(slot);
        return ran;
    } catch (const std::exception&) {
        return false;
    }
}

bool call_bool_getter(UObject* target, std::u16string_view function, bool& result) {
    result = false;
    try {
        auto call = Call::open(target, function, 1, 64, true, true);
        if (!call) return false;
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, true, false));
        if (ret == nullptr || !property_fits_in_function_params(ret, call->function())) return false;
        if (static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->run()) return false;
        result = ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool call_on_remove(UObject* target) {
    try {
        auto call = Call::open(target, u"OnRemove", 0, 4096);
        return call && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_without_params(UObject* target, std::u16string_view function) {
    try {
        auto call = Call::open(target, function, 0, 0);
        return call && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_optional_parameterless_ufunction(UObject* target, const char16_t* function) {
    return function != nullptr && call_ufunction_without_params(target, function);
}

bool call_ufunction_with_raw_byte_arg(UObject* target, std::u16string_view function, std::uint8_t value) {
    try {
        auto call = Call::open(target, function, 1, 4096);
        if (!call) return false;
        call->data()[0] = value;
        return call->run();
    } catch (...) {
        return false;
    }
}

UObject* call_object_getter(UObject* target, std::u16string_view function) {
    try {
        auto call = Call::open(target, function, 8, 4096);
        if (!call || !call->run()) return nullptr;
        UObject* object = nullptr;
        std::memcpy(&object, call->data(), sizeof(object));
        return object;
    } catch (...) {
        return nullptr;
    }
}

bool call_ufunction_vector_float_params(UObject* target, std::u16string_view function, const Vector3d& vector, float first, float second) {
    try {
        std::size_t vector_size = Version::IsAtLeast(5, 0) ? 24 : 12;
        auto call = Call::open(target, function, static_cast<int32>(vector_size + 8), 4096);
        if (!call) return false;
        EngineVector v = make_engine_vector(vector.x, vector.y, vector.z);
        std::memcpy(call->data(), v.bytes.data(), vector_size);
        std::memcpy(call->data() + vector_size, &first, 4);
        std::memcpy(call->data() + vector_size + 4, &second, 4);
        return call->run();
    } catch (const std::exception&) {
        return false;
    }
}

// Actors

bool set_actor_enable_collision(AActor* actor, bool enable) {
    if (actor == nullptr) return false;
    try {
        actor->SetActorEnableCollision(enable);
        return true;
    } catch (...) {
        return false;
    }
}

bool set_actor_location_checked(AActor* actor, const Vector3d& location, bool sweep, FHitResult& hit, bool teleport, bool& engine_result) {
    engine_result = false;
    if (actor == nullptr) return false;
    try {
        engine_result = actor->K2_SetActorLocation(FVector{location.x, location.y, location.z}, sweep, hit, teleport);
        return true;
    } catch (...) {
        engine_result = false;
        return false;
    }
}

bool set_actor_rotation_checked(AActor* actor, const Vector3d& rotation, bool teleport_physics, bool& engine_result) {
    engine_result = false;
    if (actor == nullptr) return false;
    try {
        engine_result = actor->K2_SetActorRotation(FRotator{rotation.x, rotation.y, rotation.z}, teleport_physics);
        return true;
    } catch (...) {
        engine_result = false;
        return false;
    }
}

namespace {
// The function's only parameter, when there is exactly one and it is a single bool.
FBoolProperty* only_bool_parameter(UFunction* function) {
    FBoolProperty* only = nullptr;
    int count = 0;
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
        ++count;
        only = CastField<FBoolProperty>(p);
    }
    return count == 1 && only != nullptr && only->GetArrayDim() == 1 ? only : nullptr;
}
}  // namespace

bool call_with_locally_predicted_false(UObject* target, std::u16string_view function) {
    try {
        auto call = Call::open(target, function, 1, 128, true, true);
        if (!call) return false;
        FBoolProperty* only = only_bool_parameter(call->function());
        if (only == nullptr || only->HasAnyPropertyFlags(kCpfOutParm | kCpfReturnParm) || only->GetName() != u"locallyPredicted") return false;
        return call_ufunction_with_bool_params(target, function, u"locallyPredicted", false);
    } catch (const std::exception&) {
        return false;
    }
}

bool call_unequip_weapons(UObject* target, bool& result) {
    result = false;
    try {
        auto call = Call::open(target, u"UnequipWeapons", 1, 64, true, true);
        if (!call) return false;
        FBoolProperty* only = only_bool_parameter(call->function());
        if (only == nullptr || !only->HasAnyPropertyFlags(kCpfReturnParm)) return false;
        return call_bool_getter(target, u"UnequipWeapons", result);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
bool name_and_value(UObject* target, std::u16string_view function, std::u16string_view name_parameter, std::u16string_view name,
                    std::u16string_view value_parameter, const void* value, std::size_t width, int32 max) {
    if (name.empty()) return false;
    try {
        auto call = Call::open(target, function, 1, max);
        return call && call->put_name(name_parameter, name) && call->put(value_parameter, value, width) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

bool set_named_float_parameter(UObject* target, std::u16string_view name, float value) {
    return std::isfinite(value) && name_and_value(target, u"SetParameter", u"Name", name, u"Value", &value, 4, 128);
}

bool set_niagara_float(UObject* target, std::u16string_view name, float value) {
    return std::isfinite(value) && name_and_value(target, u"SetVariableFloat", u"InVariableName", name, u"InValue", &value, 4, 128);
}

bool set_niagara_linear_color(UObject* target, std::u16string_view name, const LinearColor& value) {
    return name_and_value(target, u"SetVariableLinearColor", u"InVariableName", name, u"InValue", &value, 16, 128);
}

bool set_actor_parameter(UObject* target, std::u16string_view name, UObject* actor) {
    return is_live_object(actor) && name_and_value(target, u"SetActorParameter", u"ParameterName", name, u"Param", &actor, 8, 256);
}

bool try_set_attribute_base_value(UObject* target, std::u16string_view attribute, float value) {
    if (!std::isfinite(value)) return false;
    try {
        auto call = Call::open(target, u"TrySetAttributeBaseValue", 1, 256);
        if (!call || !call->put_name(u"AttributeName", attribute, true) || !call->put_value(u"NewBaseValue", value, true)) return false;
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, true, false));
        if (ret == nullptr || static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->run()) return false;
        return ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
    } catch (const std::exception&) {
        return false;
    }
}

bool static_customizable_object_init(UObject* target, UObject* owner, UObject* instance, UObject* character_definition, UObject* armor_definition) {
    for (UObject* o : {owner, instance, character_definition, armor_definition}) {
        if (!is_live_object(o)) return false;
    }
    try {
        auto call = Call::open(target, u"StaticCustomizableObjectInit", 1, 256);
        return call && call->put_object(u"Owner", owner) && call->put_object(u"CustomizableObjectInstance", instance) &&
               call->put_object(u"CharacterDefinition", character_definition) && call->put_object(u"amorVisualDefinition", armor_definition) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// A block rounded up to 8 bytes whose values are constructed first and destroyed on every way out.
struct StructBlock {
    const UStruct* type;
    std::vector<std::uint64_t> words;
    void* data;
    bool initialised = false;
    StructBufferGuard guard;
    StructBlock(const UFunction* function, std::size_t size)
        : type(function), words((size + 7) / 8, 0), data(words.data()), guard(initialised, type, data) {
        function->InitializeStruct(data, 1);
        initialised = true;
    }
    std::uint8_t* bytes() { return static_cast<std::uint8_t*>(data); }
};

FProperty* chain_property(UFunction* function, std::u16string_view name, std::size_t block, std::size_t width) {
    FProperty* p = function->FindPropertyByNameInChain(FName(name, FNAME_Find));
    if (p == nullptr || p->GetOffset_Internal() < 0 || static_cast<std::size_t>(p->GetOffset_Internal()) + width > block ||
        static_cast<std::size_t>(p->GetSize()) != width) {
        return nullptr;
    }
    return p;
}
}  // namespace

std::optional<std::u16string> get_int_parameter_selected_option(UObject* instance, std::u16string_view parameter) {
    if (parameter.empty() || !is_live_object(instance)) return std::nullopt;
    try {
        UFunction* function = instance->GetFunctionByNameInChain(u"GetIntParameterSelectedOption");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return std::nullopt;
        std::size_t size = function->GetParmsSize();
        FProperty* name = chain_property(function, u"ParamName", size, sizeof(FString));
        FProperty* range = chain_property(function, u"RangeIndex", size, 4);
        FProperty* ret = chain_property(function, u"ReturnValue", size, sizeof(FString));
        if (name == nullptr || !name->IsA<FStrProperty>() || range == nullptr || ret == nullptr || !ret->IsA<FStrProperty>()) return std::nullopt;
        StructBlock block(function, size);
        *reinterpret_cast<FString*>(block.bytes() + name->GetOffset_Internal()) = FString(parameter);
        std::int32_t any = -1;
        std::memcpy(block.bytes() + range->GetOffset_Internal(), &any, 4);
        if (!try_process_event(instance, function, block.data)) return std::nullopt;
        const auto* value = reinterpret_cast<const FString*>(block.bytes() + ret->GetOffset_Internal());
        return value->GetArrayNum() >= 2 ? value->ToStdString() : std::u16string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool set_int_parameter_selected_option(UObject* instance, std::u16string_view parameter, std::u16string_view option) {
    if (parameter.empty() || option.empty() || !is_live_object(instance)) return false;
    try {
        UFunction* function = instance->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return false;
        std::size_t size = function->GetParmsSize();
        FProperty* name = chain_property(function, u"ParamName", size, sizeof(FString));
        FProperty* selected = chain_property(function, u"SelectedOptionName", size, sizeof(FString));
        FProperty* range = chain_property(function, u"RangeIndex", size, 4);
        if (name == nullptr || !name->IsA<FStrProperty>() || selected == nullptr || !selected->IsA<FStrProperty>() || range == nullptr) return false;
        StructBlock block(function, size);
        *reinterpret_cast<FString*>(block.bytes() + name->GetOffset_Internal()) = FString(parameter);
        *reinterpret_cast<FString*>(block.bytes() + selected->GetOffset_Internal()) = FString(option);
        std::int32_t any = -1;
        std::memcpy(block.bytes() + range->GetOffset_Internal(), &any, 4);
        return try_process_event(instance, function, block.data);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
UObject* g_customizable_system = nullptr;
}

UObject* get_customizable_object_system() {
    if (is_live_object(g_customizable_system)) return g_customizable_system;
    g_customizable_system = nullptr;
    try {
        UObject* defaults = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/CustomizableObject.Default__CustomizableObjectSystem");
        if (!is_live_object(defaults)) {
            UObject* cls = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/CustomizableObject.CustomizableObjectSystem");
            if (is_live_object(cls) && cls->IsA(UClass::StaticClass())) defaults = static_cast<UClass*>(cls)->GetDefaultObject();
        }
        if (!is_live_object(defaults)) return nullptr;
        UObject* system = call_ufunction_returning_object(defaults, u"GetInstance");
        g_customizable_system = is_live_object(system) ? system : nullptr;
        return g_customizable_system;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<bool> query_mutable_instance_updating(UObject* instance) {
    if (!is_live_object(instance)) return std::nullopt;
    UObject* system = get_customizable_object_system();
    if (!is_live_object(system)) return std::nullopt;
    try {
        auto call = Call::open(system, u"IsUpdating", 1, 128);
        if (!call || !call->put_object(u"Instance", instance)) return std::nullopt;
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, false, false));
        if (ret == nullptr || static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return std::nullopt;
        if (!call->run()) return std::nullopt;
        return ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool override_materials_free_of_list(UObject* component, const std::vector<ObjectRef>& list) {
    try {
        ObjectRef self = make_verified_object_ref(component);
        UObject* proved = nullptr;
        if (resolve_tracked_object(self, proved) != 1 || proved != component) return false;
        auto* materials = CastField<FArrayProperty>(find_property_in_chain(component, u"OverrideMaterials"));
        if (materials == nullptr || materials->GetInner() == nullptr || !materials->GetInner()->IsA<FObjectPropertyBase>()) return false;
        const auto* array = materials->ContainerPtrToValuePtr<FScriptArray>(component);
        if (array->Num() < 0 || array->Num() > 256 || (array->Num() > 0 && array->GetData() == nullptr)) return false;
        for (int32 i = 0; i < array->Num(); ++i) {
            UObject* material = static_cast<UObject* const*>(array->GetData())[i];
            if (material == nullptr) continue;
            ObjectRef ref = make_verified_object_ref(material);
            if (ref.handle == 0) return false;
            for (const ObjectRef& entry : list) {
                bool same_index = handle_low(ref.handle) != 0 && handle_low(ref.handle) == handle_low(entry.handle);
                std::int32_t a = handle_serial(ref.handle), b = handle_serial(entry.handle);
                if (entry.full_name == ref.full_name && same_index && (a == 0 || b == 0 || a == b)) return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ArrayView make_array_view(const FProperty* inner, void* array, std::int32_t element_size, std::int32_t element_alignment, std::uint64_t flags) {
    return ArrayView{inner, array, element_size, element_alignment, flags};
}

// Components

bool set_component_visible(UObject* component, bool show) {
    if (!is_live_object(component)) return false;
    set_bool_property_by_name(component, u"bHiddenInGame", !show);
    set_bool_property_by_name(component, u"bVisible", show);
    if (show) {
        set_bool_property_by_name(component, u"bOwnerNoSee", false);
        set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
        set_bool_property_by_name(component, u"bRenderInMainPass", true);
        set_bool_property_by_name(component, u"bRenderInDepthPass", true);
    }
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", !show, u"bPropagateToChildren", true);
    return call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", show, u"bPropagateToChildren", true);
}

bool set_component_visible_calls_first(UObject* component, bool show) {
    if (!is_live_object(component)) return false;
    if (show) {
        set_bool_property_by_name(component, u"bOwnerNoSee", false);
        set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
        set_bool_property_by_name(component, u"bRenderInMainPass", true);
        set_bool_property_by_name(component, u"bRenderInDepthPass", true);
    }
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", !show, u"bPropagateToChildren", true);
    call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", show, u"bPropagateToChildren", true);
    set_bool_property_by_name(component, u"bHiddenInGame", !show);
    return set_bool_property_by_name(component, u"bVisible", show);
}

UObject* get_skinned_asset(UObject* mesh) {
    if (!is_live_object(mesh)) return nullptr;
    UObject* skinned = read_object_property(mesh, u"SkinnedAsset");
    if (is_live_object(skinned)) return skinned;
    UObject* skeletal = read_object_property(mesh, u"SkeletalMesh");
    return is_live_object(skeletal) ? skeletal : nullptr;
}

float smoothstep01(float t) {
    if (!(t > 0.0f)) t = 0.0f;  // NaN counts as 0
    if (t > 1.0f) t = 1.0f;
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace VekMP
