/*
 * Runs engine and game script functions by name: a wrapper opens a checked call, fills its
 * parameters and runs it, and some then read a return value or a property back. The && chains stop
 * at the first parameter that cannot be written, so a function does not run with part of its
 * arguments. Weak handles guard remembered objects against reuse of their address. The verified
 * rotation setter keeps its lookups and its last diagnostics in unlocked file-level variables, so
 * its calls must not overlap across threads.
 */
#include "mod/engine/engine_wrappers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_property_writes.hpp"

namespace VekMP {

using namespace RC::Unreal;
using engine_detail::Call;
using engine_detail::live_or_null;

// Records handle, address and path together, which resolve_object_reference later compares one by
// one. An object that is not live gives a default reference.
ObjectReference capture_object_reference(UObject* object) {
    ObjectReference reference;
    if (!is_live_object(object)) return reference;
    try {
        reference.handle = make_weak_object_handle(object);
        reference.object = object;
        reference.path_name = object->GetPathName();
    } catch (const std::exception&) {
        // A fresh reference is returned because handle and object may already be filled in when
        // reading the path throws.
        return ObjectReference{};
    }
    return reference;
}

UObject* resolve_object_reference(const ObjectReference& reference) {
    if (reference.handle == 0 || reference.object == nullptr) return nullptr;
    try {
        UObject* resolved = resolve_weak_object_handle(reference.handle);
        // The remembered address is only compared, not followed; what is read is the object the
        // handle yields. If the object is gone and another took its address, the handle decides.
        if (resolved != reference.object || !is_live_object(resolved)) return nullptr;
        // An object that was renamed or moved to another outer has a new path and no longer
        // matches.
        return resolved->GetPathName() == reference.path_name ? resolved : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Updates both arguments: on success out receives the object and the handle stays, on failure both
// are cleared, so the caller's stale handle is not tried again. There is no try block, so an
// exception reaches the caller.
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
        // The return slot is looked up before the run, so a getter without a 4-byte ReturnValue is
        // not called at all.
        if (!call || !call->put_name(u"ParameterName", parameter, true) || !call->slot(u"ReturnValue", 4, true)) return std::nullopt;
        if (!call->run()) return std::nullopt;
        return call->get<float>(u"ReturnValue", true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pointer sits inside an optional so that a call that could not be made stays distinct from
// one that returned a pointer.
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
        // 16 bytes are the four floats of a linear colour; another size is refused before the
        // call.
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
        // True means that the call ran. The value is not read back, so a parameter name the
        // material does not have goes unnoticed here.
        return call && call->put_name(u"ParameterName", parameter, true) && call->put_value(u"Value", value, true) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_set_texture_parameter(UObject* material, std::u16string_view parameter, UObject* texture) {
    try {
        auto call = Call::open(material, u"SetTextureParameterValue", 1, 256);
        // The texture is tested before the parameters are written, so a rejected pointer does not
        // reach the block.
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
    // These tests need no call, so a bad index or material is refused before the function is
    // looked up.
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
        // The LOD index goes to the engine unchecked, unlike the material id in
        // show_material_section.
        return call && call->put_value(u"LODIndex", lod_index) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool show_material_section(UObject* mesh, std::int32_t material_id, bool show, std::int32_t lod_index) {
    if (material_id < 0) return false;
    try {
        auto call = Call::open(mesh, u"ShowMaterialSection", 1, 192);
        // SectionIndex is fixed at -1, so callers can choose by material id only.
        return call && call->put_value(u"MaterialID", material_id) && call->put_value(u"SectionIndex", std::int32_t{-1}) &&
               call->put_bool(u"bShow", show) && call->put_value(u"LODIndex", lod_index) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

// Meshes and scene components

bool set_anim_class(UObject* mesh, UClass* anim_class) {
    if (!is_live_object(anim_class)) return false;
    // Announced before the call and outside the try block, so the notice is given even when the
    // swap then fails. Only a class that is not live skips it.
    note_anim_instance_change();
    try {
        auto call = Call::open(mesh, u"SetAnimClass", 1, 128);
        if (!call || !call->put_object(u"NewClass", anim_class) || !call->run()) return false;
        // A call that ran is not enough: the mesh must now hold the requested class. Since null is
        // refused above, this function cannot clear the class.
        return read_object_property(mesh, u"AnimClass") == anim_class;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_skeletal_mesh_asset(UObject* mesh, UObject* asset) {
    if (!is_live_object(asset)) return false;
    note_anim_instance_change();
    try {
        auto call = Call::open(mesh, u"SetSkeletalMeshAsset", 1, 128);
        if (!call || !call->put_object(u"NewMesh", asset) || !call->run()) return false;
        // Read back for the same reason as in set_anim_class: true means that the mesh now uses
        // this asset.
        return get_skinned_asset(mesh) == asset;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_static_mesh(UObject* mesh, UObject* asset) {
    if (!is_live_object(asset)) return false;
    try {
        auto call = Call::open(mesh, u"SetStaticMesh", 1, 128);
        // There is no read-back here, so true means only that the call ran.
        return call && call->put_object(u"NewMesh", asset) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_leader_pose_component(UObject* mesh, UObject* leader) {
    if (!is_live_object(leader)) return false;
    try {
        auto call = Call::open(mesh, u"SetLeaderPoseComponent", 1, 192);
        // The forced update makes the engine apply the leader even when it is already set, so
        // binding again refreshes the mesh. The follower does not tick a pose of its own, since it
        // takes the leader's.
        return call && call->put_object(u"NewLeaderBoneComponent", leader) && call->put_bool(u"bForceUpdate", true) &&
               call->put_bool(u"bInFollowerShouldTickPose", false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool set_capsule_size(UObject* capsule, float radius, float half_height) {
    // A capsule's half height includes its round ends, so it cannot be less than the radius: 34
    // with 88 passes, 50 with 40 is refused, and equal values give a sphere. Zero and negative
    // radii fail the second test.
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
        // Without a sweep the component goes straight to the target and is not stopped by
        // obstacles on the way. The teleport flag keeps physics from treating the jump as movement
        // with speed.
        return call && call->put_vector(u"NewLocation", location) && call->put_bool(u"bSweep", false) && call->put_bool(u"bTeleport", true) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_set_world_rotation(UObject* component, const Vector3d& rotation) {
    try {
        auto call = Call::open(component, u"K2_SetWorldRotation", 1, 512);
        // A rotator has the same layout as a vector, three numbers of the engine's width, so
        // put_vector serves for both. The order is pitch, yaw, roll.
        return call && call->put_vector(u"NewRotation", rotation) && call->put_bool(u"bSweep", false) && call->put_bool(u"bTeleport", true) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

// Stricter than the wrappers above: it checks the function's full path and the type and size of
// the four parameters before writing any. It has no try block, so an exception passes to the
// caller.
bool set_relative_location_and_rotation(UObject* component, const Vector3d& location, const Vector3d& rotation) {
    auto call = Call::open(component, u"K2_SetRelativeLocationAndRotation", 1, 1024, true, true);
    // The lookup by name could find a function of the same name declared by another class, so only
    // the engine's own one is accepted.
    if (!call || call->function()->GetPathName() != u"/Script/Engine.SceneComponent:K2_SetRelativeLocationAndRotation") return false;
    // One width serves location and rotation: three doubles make 24 bytes, three floats 12.
    int32 vector_size = Version::IsAtLeast(5, 0) ? 24 : 12;
    UFunction* f = call->function();
    auto struct_ok = [&](std::u16string_view name) {
        FProperty* p = f->FindPropertyByNameInChain(FName(name, FNAME_Find));
        // The fit test comes first, so the other properties of p are read only once it has passed.
        return property_fits_in_buffer(p, f->GetParmsSize()) && p->HasAnyPropertyFlags(kCpfParm) && p->IsA<FStructProperty>() &&
               p->GetSize() == vector_size && p->GetArrayDim() == 1;
    };
    auto bool_ok = [&](std::u16string_view name) {
        FProperty* p = f->FindPropertyByNameInChain(FName(name, FNAME_Find));
        return property_fits_in_buffer(p, f->GetParmsSize()) && p->HasAnyPropertyFlags(kCpfParm) && p->IsA<FBoolProperty>() &&
               p->GetSize() == 1 && p->GetArrayDim() == 1;
    };
    // The layout is settled before the first write, so a mismatch in the last parameter leaves
    // nothing half done.
    if (!struct_ok(u"NewLocation") || !struct_ok(u"NewRotation") || !bool_ok(u"bSweep") || !bool_ok(u"bTeleport")) return false;
    if (!call->put_vector(u"NewLocation", location) || !call->put_vector(u"NewRotation", rotation)) return false;
    if (!call->put_bool(u"bSweep", false) || !call->put_bool(u"bTeleport", true)) return false;
    return call->run();
}

namespace {
// Describes the latest call only, apart from the attempt count, which carries over.
RotationApplyDiagnostics g_rotation;
// Kept between calls to save the lookup by path. The property below belongs to this function and
// is dropped with it.
UFunction* g_rotation_function = nullptr;
FProperty* g_rotation_property = nullptr;
bool g_rotation_property_struct = false;  // the kept property's kind, found with it
ClassPropertySlot g_relative_rotation(u"RelativeRotation");  // read back after every write
// The component class last found to derive from the function's class, with its "RelativeRotation":
// a live object keeps its class, and the class in its slot with the same serial is the same
// class, so a component of it passes without walking the class chain again.
struct {
    const UFunction* function = nullptr;
    const UClass* cls = nullptr;
    WeakObjectHandle handle = 0;
    FProperty* relative_rotation = nullptr;
    std::int32_t rotation_offset = -1;  // "RelativeRotation" checked as the running engine's rotator; -1: read it checked
} g_rotation_class;

// The rotator of the running engine (doubles from 5.0, floats before) at a checked offset.
Vector3d read_rotator_at(const UObject* object, std::int32_t offset) {
    // Checks nothing itself: the caller must have tested that the object is live and must take the
    // offset from the entry for its class.
    return read_engine_vector(reinterpret_cast<const std::uint8_t*>(object) + offset);
}
}  // namespace

// Returns a reference to the shared record, so the next rotation call changes what the caller
// sees. Copy it to keep it.
const RotationApplyDiagnostics& rotation_apply_diagnostics() { return g_rotation; }

// Sets the rotation through the engine function, then reads RelativeRotation back and reports
// success only if the angles agree. The stage text is updated along the way, so after a failure it
// names the step that refused.
bool set_relative_rotation_verified(UObject* component, const Vector3d& rotation) {
    // The count is taken out before the record is reset, so it also includes calls that fail at
    // once.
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
            // Clearing the property makes the later lookup run again, which also renews the kept
            // struct flag.
            g_rotation_property = nullptr;
        }
        if (g_rotation_function == nullptr) {
            g_rotation.stage = u"static_function_lookup";
            // This finds only objects that are already loaded; it does not load anything.
            UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation");
            // The type is tested because the static_cast below does not check it.
            if (found == nullptr || !found->IsA(UFunction::StaticClass())) {
                g_rotation.stage = u"function_missing";
                return false;
            }
            g_rotation_function = static_cast<UFunction*>(found);
        }
        g_rotation.functionAddress = g_rotation_function;
        // The function was found by path, not on the component: a native body run on an object
        // of another class would write the rotator into whatever lies at its offset.
        UClass* cls = component->GetClassPrivate();
        // Comparing the class address alone would not do: a class could be unloaded and another
        // placed at the same address. The handle then no longer resolves to cls, and the check
        // runs again.
        if (g_rotation_class.function != g_rotation_function || g_rotation_class.cls != cls || cls == nullptr ||
            resolve_weak_object_handle(g_rotation_class.handle) != cls) {
            // Emptied first, so a refusal below does not leave the entry of an earlier class
            // behind.
            g_rotation_class = {};
            UObject* owner = g_rotation_function->GetOuterPrivate();
            // A function's outer is the class that declares it, so the component must be of that
            // class or derive from it.
            if (!is_live_object(owner) || !owner->IsA(UClass::StaticClass()) || !component->IsA(static_cast<UClass*>(owner))) {
                g_rotation.stage = u"component_invalid";
                return false;
            }
            // If no handle can be made, the entry stays empty: the call still goes on, the class
            // is checked again next time, and the read-back uses the general lookup.
            if (const WeakObjectHandle handle = make_weak_object_handle(cls); handle != 0) {
                FProperty* kept = g_relative_rotation.find(component);
                const int32 rotator = Version::IsAtLeast(5, 0) ? 24 : 12;
                // The direct read is allowed only for the exact layout. On 5.0 a single 24-byte
                // struct at offset 320 keeps 320, whereas a 12-byte one keeps -1 and is read
                // through the property instead.
                const bool fixed = kept != nullptr && kept->IsA<FStructProperty>() && kept->GetArrayDim() == 1 &&
                                   kept->GetElementSize() == rotator && kept->GetOffset_Internal() >= 0;
                g_rotation_class = {g_rotation_function, cls, handle, kept, fixed ? kept->GetOffset_Internal() : -1};
            }
        }
        if (g_rotation_property == nullptr) {
            g_rotation_property = g_rotation_function->FindPropertyByName(FName(u"NewRotation", FNAME_Find));
            // The kind is worked out once with the property, so later calls skip the type test.
            g_rotation_property_struct = g_rotation_property != nullptr && g_rotation_property->IsA<FStructProperty>();
        }
        g_rotation.parameterSize = g_rotation_function->GetParmsSize();
        if (g_rotation_property == nullptr) {
            g_rotation.stage = u"property_missing";
            return false;
        }
        FProperty* p = g_rotation_property;
        int32 width = Version::IsAtLeast(5, 0) ? 24 : 12;  // the running engine's rotator
        g_rotation.propertyAddress = p;
        g_rotation.propertyIsStruct = g_rotation_property_struct;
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
        // The rotator must end inside the parameters: with 24 bytes at offset 980 it ends at 1004,
        // so a parameter size of 1000 is refused. The limit of 1024 matches the stack block below.
        if (g_rotation.parameterSize < 1 || g_rotation.parameterSize > 1024 || g_rotation.propertyOffset + width > g_rotation.parameterSize) {
            g_rotation.stage = u"parameter_buffer_invalid";
            return false;
        }
        alignas(16) std::uint8_t block[1024];  // the parameter size checked above
        // Only the part the function uses is cleared. Parameters not written here, such as the
        // sweep and teleport flags, therefore go in as false.
        std::memset(block, 0, static_cast<std::size_t>(g_rotation.parameterSize));
        EngineVector value = make_engine_vector(rotation.x, rotation.y, rotation.z);
        std::memcpy(block + g_rotation.propertyOffset, value.bytes.data(), static_cast<std::size_t>(width));
        g_rotation.stage = u"before_process_event";
        component->ProcessEvent(g_rotation_function, block);
        // Set only after the call returns, so when the stage is "exception" this flag tells
        // whether the throw came before the call had finished or afterwards.
        g_rotation.processEventCalled = true;
        g_rotation.stage = u"after_process_event";
        // The class's checked layout answers the read-back of a live component of that class.
        std::optional<Vector3d> readback;
        // The component is tested again because the call may have ended its life. Without a
        // checked offset the kept property is used, and without a class entry the slot looks the
        // property up.
        if (g_rotation_class.cls == cls && g_rotation_class.rotation_offset >= 0 && is_live_object(component))
            readback = read_rotator_at(component, g_rotation_class.rotation_offset);
        else
            readback = g_rotation_class.cls == cls ? read_vector3d_value(g_rotation_class.relative_rotation, component)
                                                   : g_relative_rotation.read_vector3d(component);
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
            // The difference is normalised so that equal directions match across the wrap: 359.98
            // requested and 0 read differ by -359.98, which becomes 0.02 and passes. The negated
            // comparison also makes NaN count as a mismatch.
            if (!(std::fabs(normalize_angle_degrees(got[i] - wanted[i])) < 0.05)) {
                g_rotation.stage = u"readback_mismatch";
                return false;
            }
        }
        g_rotation.stage = u"applied";
        return true;
    } catch (...) {
        // Catches everything, not only std::exception as the simple wrappers do, so the stage is
        // recorded for other thrown types too.
        g_rotation.stage = u"exception";
        return false;
    }
}

bool call_ufunction_with_bool_params(UObject* target, std::u16string_view function, std::u16string_view first, bool first_value,
                                     std::u16string_view second, bool second_value) {
    try {
        auto call = Call::open(target, function, 1, 128);
        if (!call || !call->put_bool(first, first_value)) return false;
        // An empty second name means that the function takes one bool. A name that is given must
        // be writable, or the call is not made.
        if (!second.empty() && !call->put_bool(second, second_value)) return false;
        return call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_with_byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value) {
    try {
        auto call = Call::open(target, function, 1, 128);
        // The value goes in as one raw byte, which suits byte-sized enums such as the NewType that
        // make_component_visual_only sends.
        return call && call->put(parameter, &value, 1, false, false) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

UObject* call_ufunction_int_arg_returning_object(UObject* target, std::u16string_view function, std::u16string_view parameter, std::int32_t value) {
    try {
        auto call = Call::open(target, function, 1, 256);
        if (!call || !call->put_value(parameter, value) || !call->run()) return nullptr;
        // Null can mean a failed call as well as an empty return value; the caller cannot tell
        // them apart.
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
    // Null is refused too, so this cannot be used to clear an object through a setter.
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
        // The two parameters are found by name, so their order in the script function does not
        // matter.
        return call && call->put_object(object_parameter, object) && call->put_value(int_parameter, value) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_object_arg_int_result(UObject* target, std::u16string_view function, std::u16string_view parameter, UObject* object,
                                          std::int32_t& result) {
    // Zeroed first, so a failure does not leave an old number behind. Only the returned bool tells
    // whether a 0 was really reported.
    result = 0;
    if (!is_live_object(object)) return false;
    try {
        auto call = Call::open(target, function, 1, 256);
        if (!call || !call->put_object(parameter, object)) return false;
        FProperty* ret = call->slot(u"ReturnValue", 4);
        // The return type is checked before the run: a 4-byte float would pass the size test, but
        // its bits would be read as a wrong integer.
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
        // Takes a class rather than an object, so the parameter itself must be a class property; a
        // plain object parameter is refused.
        if (argument == nullptr || !argument->IsA<FClassProperty>() || ret == nullptr) return false;
        // The byte that holds the bool must lie inside the block: offset 8 with byte offset 0
        // passes in a block of 9 bytes and fails in one of 8.
        if (static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->put_object(parameter, value, true) || !call->run()) return false;
        // Read through the property, which applies its bit mask; testing the whole byte could pick
        // up neighbouring bits.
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
        // The function is given by name and by full path, together with the expected parameters.
        // An empty function in the result means that the call was refused.
        ContractCall call = prepare_contract_call(component, u"SetCanBeUsed", u"/Script/Vek.InteractiveComponent:SetCanBeUsed", contract);
        if (call.function == nullptr) return false;
        std::size_t length = call.function->GetParmsSize();
        // Callers choose only the value: saving is switched off and the notification on. The three
        // writes must succeed before the function runs.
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

}  // namespace VekMP
