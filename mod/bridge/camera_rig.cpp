// The camera rig: taking control, the camera manager's view, pose writes, view-target calls, the
// pawn's streaming source, the reset back to the pawn, the clean-up of rigs and streaming sources
// that outlive a control, and the per-tick supervision.

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/bridge/camera_state.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/actor.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::FProperty;
using RC::Unreal::UClass;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

// The full path goes to the soft-path load and the class tracking, the package and asset names to
// the registry fallback, so the three constants have to keep naming the same asset.
constexpr std::u16string_view kRigClassPath = u"/Game/VekMP/Camera/BP_VekMPCameraRig.BP_VekMPCameraRig_C";
constexpr std::u16string_view kRigPackage = u"/Game/VekMP/Camera/BP_VekMPCameraRig";
constexpr std::u16string_view kRigAsset = u"BP_VekMPCameraRig_C";
constexpr std::u16string_view kStreamingSourceClass = u"/Script/Engine.WorldPartitionStreamingSourceComponent";

// Zero stands for no object; live_camera_object turns it back into nullptr.
WeakObjectHandle handle_of(UObject* object) { return object != nullptr ? make_weak_object_handle(object) : 0; }

// Sets a flag for the scope of an engine call of our own.
class Guard {
public:
    // Keeps the earlier value instead of assuming false: a guard nested inside another puts true
    // back when it ends, and the outer scope stays marked. The flag is held by reference and must
    // outlive the guard.
    explicit Guard(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~Guard() { flag_ = saved_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool& flag_;
    bool saved_;
};

// The value of a property path (nested struct properties by name) in `container`; the last step
// must have `size` bytes and, when `struct_name` is given, be a struct of that name.
void* property_path(UObject* object, std::initializer_list<std::u16string_view> path, std::int32_t size,
                    std::u16string_view struct_name = {}) {
    if (!is_live_object(object)) return nullptr;
    try {
        // `base` moves only when the walk enters a nested struct. For CameraCachePrivate, POV, FOV
        // the first name is looked up on the object, then `base` becomes the address of the cache
        // struct, then that of POV, and FOV is resolved against that last address.
        void* base = object;
        const RC::Unreal::UStruct* layout = nullptr;
        FProperty* property = nullptr;
        for (std::u16string_view step : path) {
            if (property != nullptr) {
                auto* nested = RC::Unreal::CastField<RC::Unreal::FStructProperty>(property);
                if (nested == nullptr || nested->GetStruct() == nullptr) return nullptr;
                base = property->ContainerPtrToValuePtr<void>(base);
                layout = nested->GetStruct();
            }
            property = layout == nullptr ? find_property_in_chain(object, step)
                                         : layout->FindPropertyByName(RC::Unreal::FName(step));
            if (property == nullptr) return nullptr;
        }
        // An empty path leaves `property` null and fails here. The size test keeps callers from
        // copying a fixed number of bytes over a field of another width, for example 24 bytes for
        // three doubles onto a vector of floats.
        if (property == nullptr || property->GetSize() != size) return nullptr;
        if (!struct_name.empty()) {
            auto* value = RC::Unreal::CastField<RC::Unreal::FStructProperty>(property);
            if (value == nullptr || value->GetStruct() == nullptr || value->GetStruct()->GetName() != struct_name)
                return nullptr;
        }
        // This is a raw address inside the object, usable only while the object lives. Callers
        // therefore store it next to a weak handle and check the handle before they touch the
        // memory.
        return property->ContainerPtrToValuePtr<void>(base);
    } catch (...) {
        return nullptr;
    }
}

// property_path compares only the size for a plain field, so a 4-byte integer would pass there.
// This check rejects it before float bits are written into it.
bool is_float_property(UObject* object, std::u16string_view name) {
    auto* numeric = RC::Unreal::CastField<RC::Unreal::FNumericProperty>(find_property_in_chain(object, name));
    return numeric != nullptr && numeric->IsFloatingPoint() && numeric->GetSize() == 4;
}

// Copies the pointer bytes out without testing that the object is alive; callers do that
// themselves. A null address gives nullptr.
UObject* read_pointer(void* at) {
    UObject* value = nullptr;
    if (at != nullptr) std::memcpy(&value, at, sizeof value);
    return value;
}

// A call of one engine function with a zeroed parameter block of the function's own size.
struct EngineCall {
    UObject* target = nullptr;
    UFunction* function = nullptr;
    std::vector<std::uint8_t> block;

    // Has to succeed before param, put, put_bool or run are used, since they work on the function
    // and block set here. With `no_parameters` the function must take and return nothing;
    // otherwise its parameter block must be between 1 and `max_size` bytes, which rejects a
    // function with an unexpected signature.
    bool prepare(UObject* object, std::u16string_view name, std::int32_t max_size, bool no_parameters = false) {
        if (!is_live_object(object)) return false;
        try {
            function = object->GetFunctionByNameInChain(std::u16string(name).c_str());
        } catch (...) {
            function = nullptr;
        }
        if (function == nullptr) return false;
        const std::int32_t size = function->GetParmsSize();
        if (no_parameters ? size != 0 : (size < 1 || size > max_size)) return false;
        target = object;
        // Zero-filling means that a parameter nobody sets goes in as zero, null or false, and that
        // a pointer return value reads as null if the function does not write it.
        block.assign(static_cast<std::size_t>(size), 0);
        return true;
    }
    // Finds a parameter by name but accepts it only with the exact size and fully inside the
    // block, so the copy in put cannot run past the end. A name match of the wrong size ends the
    // search with nullptr.
    FProperty* param(std::u16string_view name, std::int32_t size) const {
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
            if (p->GetName() == name) {
                const std::int32_t offset = p->GetOffset_Internal();
                return p->GetSize() == size && offset >= 0 && offset + size <= static_cast<std::int32_t>(block.size())
                           ? p
                           : nullptr;
            }
        }
        return nullptr;
    }
    // Copies raw bytes, which suits plain values such as pointers, floats and doubles. Booleans go
    // through put_bool.
    bool put(std::u16string_view name, const void* value, std::int32_t size) {
        FProperty* p = param(name, size);
        if (p == nullptr) return false;
        std::memcpy(block.data() + p->GetOffset_Internal(), value, static_cast<std::size_t>(size));
        return true;
    }
    bool put_bool(std::u16string_view name, bool value) {
        return write_bool_parameter(function, block.data(), block.size(), name, value);
    }
    // Parameterless functions get a null block. A return value stays in `block` after the call and
    // is read from there.
    bool run() { return try_process_event(target, function, block.empty() ? nullptr : block.data()); }
};

bool call_without_parameters(UObject* object, std::u16string_view name) {
    EngineCall call;
    return call.prepare(object, name, 0, true) && call.run();
}

// The component passes itself as the `Object` argument because the engine lets a component be
// destroyed on behalf of itself or its owner and refuses other callers.
bool destroy_component(UObject* component) {
    EngineCall call;
    return call.prepare(component, u"K2_DestroyComponent", 256) && call.put(u"Object", &component, 8) && call.run();
}

bool in_world(UObject* object, UObject* world) { return is_live_object(object) && is_object_in_world(object, world); }

// Tries the tracked class first, then the soft path, then the asset registry. A successful load is
// tracked in `c.rig_class`, so later activations can skip the loading while that class still
// resolves.
UClass* load_camera_rig_class(CameraControllerState& c) {
    if (UClass* cached = resolve_tracked_class(c.rig_class, kRigClassPath)) return cached;
    UObject* loaded = load_soft_object_path(kRigClassPath);
    if (!is_live_object(loaded)) loaded = load_registry_asset(kRigPackage, kRigAsset);
    if (!is_live_object(loaded)) return nullptr;
    try {
        // The static_cast below is unchecked, so an asset that is not a class has to be turned
        // away here.
        if (!loaded->IsA(UClass::StaticClass())) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return track_class(c.rig_class, static_cast<UClass*>(loaded), kRigClassPath);
}

// Looks up an object already in memory and loads nothing; a missing class gives nullptr, which
// makes adding the source fail.
UObject* streaming_source_class() {
    UObject* cls = nullptr;
    try {
        cls = RC::Unreal::UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, std::u16string(kStreamingSourceClass).c_str());
    } catch (...) {
        return nullptr;
    }
    return is_live_object(cls) ? cls : nullptr;
}

// Has the streaming switch off function and a destroy call whose object parameter fits.
bool is_controllable_component(UObject* component) {
    // Both calls are prepared but not run; this only probes whether the functions exist with
    // fitting signatures.
    EngineCall disable;
    EngineCall destroy;
    return disable.prepare(component, u"DisableStreamingSource", 0, true) &&
           destroy.prepare(component, u"K2_DestroyComponent", 256) && destroy.param(u"Object", 8) != nullptr;
}

// A property that cannot be read counts as switched off.
bool streaming_enabled(UObject* component) { return read_bool_property_value(component, u"bStreamingSourceEnabled").value_or(false); }

// A component added to an actor has that actor as its outer, so this tells whether the component
// still belongs to the given pawn.
bool owned_by(UObject* component, UObject* pawn) {
    try {
        return is_live_object(component) && component->GetOuterPrivate() == pawn;
    } catch (...) {
        return false;
    }
}

UObject* add_streaming_source_component(UObject* pawn) {
    UObject* cls = streaming_source_class();
    if (cls == nullptr) return nullptr;
    try {
        UObject* defaults = static_cast<UClass*>(cls)->GetDefaultObject();
        // The class defaults are tested before anything is added to the pawn: a class that starts
        // disabled, or that could not be switched off and destroyed later, is rejected without
        // side effects.
        if (!streaming_enabled(defaults) || !is_controllable_component(defaults)) return nullptr;
        EngineCall call;
        // Manual attachment keeps the engine from attaching the component by itself, and an
        // undeferred finish has it registered within this call, so its state can be checked right
        // afterwards.
        if (!call.prepare(pawn, u"AddComponentByClass", 512) || !call.put(u"Class", &cls, 8) ||
            !call.put_bool(u"bManualAttachment", true) || !call.put_bool(u"bDeferredFinish", false))
            return nullptr;
        // Identity transform: rotation (0,0,0,1), translation 0, scale 1, each padded to four doubles.
        const double identity[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};
        // The return parameter is located before the call, since without it the new component
        // could not be picked up for tracking.
        FProperty* result = call.param(u"ReturnValue", 8);
        if (result == nullptr || !call.put(u"RelativeTransform", identity, 96) || !call.run()) return nullptr;
        UObject* component = read_pointer(call.block.data() + result->GetOffset_Internal());
        if (!owned_by(component, pawn) || component->GetClassPrivate() != cls || !streaming_enabled(component) ||
            !is_controllable_component(component))
            return nullptr;
        return component;
    } catch (...) {
        return nullptr;
    }
}

// Makes the active source fields point to an enabled source on the current pawn, either by taking
// a retired one back or by adding a new one. The retired list is searched first so that one pawn
// does not end up with two sources.
bool ensure_pawn_streaming_source(CameraControllerState& c, const LocalPlayerSample& sample) {
    const WeakObjectHandle pawn_handle = handle_of(sample.pawn);
    for (auto it = c.retired_sources.begin(); it != c.retired_sources.end(); ++it) {
        if (it->pawn != pawn_handle) continue;
        UObject* component = live_camera_object(it->component);
        // A retired source of this pawn that is being destroyed, disabled, or from another world
        // blocks activation. It is not replaced by a second one while its entry exists.
        if (it->destroying || live_camera_object(it->world) != sample.world || !owned_by(component, sample.pawn) ||
            !streaming_enabled(component))
            return false;
        c.streaming_source = it->component;
        c.streaming_pawn = it->pawn;
        c.streaming_world = it->world;
        c.streaming_destroy_requested = it->destroying;
        // The fields are copied out first because erase invalidates the iterator, and the loop is
        // left at once for the same reason.
        c.retired_sources.erase(it);
        return true;
    }
    // Clearing finished entries first can free a place before the limit is tested. At the limit no
    // source is added, because a later retire would make the list longer still.
    release_retired_streaming_sources(c, sample);
    if (c.retired_sources.size() >= kMaxRetiredStreamingSources) return false;
    UObject* component = nullptr;
    {
        // While this flag is set, release_retired_streaming_sources returns at once, so engine
        // code that leads back into it cannot change the list in the middle of this call.
        Guard guard(c.own_engine_action);
        component = add_streaming_source_component(sample.pawn);
    }
    if (!owned_by(component, sample.pawn)) return false;
    c.streaming_source = handle_of(component);
    c.streaming_pawn = pawn_handle;
    c.streaming_world = handle_of(sample.world);
    c.streaming_destroy_requested = false;
    // The handles have to resolve back to live objects, otherwise the component could not be found
    // again for clean-up. In that case it is destroyed right here while the raw pointer is still
    // at hand.
    if (live_camera_object(c.streaming_source) != nullptr && live_camera_object(c.streaming_pawn) != nullptr &&
        live_camera_object(c.streaming_world) != nullptr)
        return true;
    {
        Guard guard(c.own_engine_action);
        destroy_component(component);
    }
    // Set before retiring so that the list entry carries `destroying` and no second destroy is
    // requested. If the component is already gone, retire_streaming_source adds no entry.
    c.streaming_destroy_requested = true;
    retire_streaming_source(c);
    return false;
}

// The flag is set for the length of the destroy call, which lets code running inside it tell our
// own destruction from a foreign one.
void destroy_rig(CameraControllerState& c, UObject* rig) {
    Guard guard(c.destroying_own_rig);
    call_without_parameters(rig, u"K2_DestroyActor");
}

// The three addresses point into the rig's memory and must go together with its handle.
void forget_camera_rig(CameraControllerState& c) {
    c.rig = 0;
    c.rig_location = c.rig_rotation = c.rig_fov = nullptr;
}

}  // namespace

UObject* live_camera_object(WeakObjectHandle handle) {
    if (handle == 0) return nullptr;
    UObject* object = resolve_weak_object_handle(handle);
    return is_live_object(object) ? object : nullptr;
}

// Keeps the cached addresses as long as the manager lives, is still the one the controller names
// and, during an active control, the controller is the one control was taken from. Otherwise
// everything is cleared before the lookup, so a failure leaves no address of an old manager
// behind.
bool bind_camera_manager(CameraControllerState& c, UObject* controller) {
    UObject* manager = live_camera_object(c.camera_manager);
    if (manager != nullptr && (!c.active || live_camera_object(c.controller) == controller) && c.view_target &&
        c.pending_view_target && c.pov_location && c.pov_rotation && c.pov_fov &&
        read_object_property(controller, u"PlayerCameraManager") == manager)
        return true;
    c.camera_manager = 0;
    c.view_target = c.pending_view_target = c.pov_location = c.pov_rotation = c.pov_fov = nullptr;
    if (!is_live_object(controller)) return false;
    manager = read_object_property(controller, u"PlayerCameraManager");
    if (!is_live_object(manager)) return false;
    // The sizes are part of the contract: 8 bytes for an object pointer, 24 for three doubles, 4
    // for a float. One mismatch rejects the whole binding.
    void* view = property_path(manager, {u"ViewTarget", u"Target"}, 8);
    void* pending = property_path(manager, {u"PendingViewTarget", u"Target"}, 8);
    void* location = property_path(manager, {u"CameraCachePrivate", u"POV", u"Location"}, 24, u"Vector");
    void* rotation = property_path(manager, {u"CameraCachePrivate", u"POV", u"Rotation"}, 24, u"Rotator");
    void* fov = property_path(manager, {u"CameraCachePrivate", u"POV", u"FOV"}, 4);
    if (!view || !pending || !location || !rotation || !fov) return false;
    c.camera_manager = handle_of(manager);
    c.view_target = view;
    c.pending_view_target = pending;
    c.pov_location = location;
    c.pov_rotation = rotation;
    c.pov_fov = fov;
    return true;
}

// The address lies inside the camera manager, so the manager is checked before the read. Null can
// mean no manager, no target or a dead target.
UObject* current_view_target(const CameraControllerState& c) {
    if (live_camera_object(c.camera_manager) == nullptr) return nullptr;
    UObject* target = read_pointer(c.view_target);
    return is_live_object(target) ? target : nullptr;
}

// The engine fills the pending target while a blend runs, so null normally means that no
// transition is under way.
UObject* current_pending_view_target(const CameraControllerState& c) {
    if (live_camera_object(c.camera_manager) == nullptr) return nullptr;
    UObject* target = read_pointer(c.pending_view_target);
    return is_live_object(target) ? target : nullptr;
}

// Rebinds if needed, then copies the manager's cached view. Positions change from engine
// centimetres to metres, so 12345 becomes 123.45. A pose that fails validation gives no result
// rather than a corrected one.
std::optional<Camera::Pose> read_camera_pov(CameraControllerState& c, UObject* controller) {
    if (!bind_camera_manager(c, controller)) return std::nullopt;
    double location[3];
    double rotation[3];
    float fov = 0;
    std::memcpy(location, c.pov_location, sizeof location);
    std::memcpy(rotation, c.pov_rotation, sizeof rotation);
    std::memcpy(&fov, c.pov_fov, sizeof fov);
    const Camera::Pose pose{location[0] / 100.0, location[1] / 100.0, location[2] / 100.0,
                            rotation[0], rotation[1], rotation[2], fov};
    if (!Camera::is_valid_camera_pose(pose)) return std::nullopt;
    return normalize_camera_rotation(pose);
}

// Writes straight into the rig's variables. All checks come before the first copy, so a rejected
// pose leaves the rig and `current_pose` as they were.
bool write_rig_pose(CameraControllerState& c, const Camera::Pose& pose) {
    if (live_camera_object(c.rig) == nullptr || !c.rig_location || !c.rig_rotation || !c.rig_fov) return false;
    const Camera::Pose normal = normalize_camera_rotation(pose);
    if (!Camera::is_valid_camera_pose(normal)) return false;
    // Metres go back to centimetres: 1.5 is stored as 150.
    const double location[3] = {normal.x * 100.0, normal.y * 100.0, normal.z * 100.0};
    const double rotation[3] = {normal.pitch, normal.yaw, normal.roll};
    const float fov = static_cast<float>(normal.fov);
    std::memcpy(c.rig_location, location, sizeof location);
    std::memcpy(c.rig_rotation, rotation, sizeof rotation);
    std::memcpy(c.rig_fov, &fov, sizeof fov);
    // The normalised pose is kept, not the one passed in, so the state matches what the rig was
    // given.
    c.current_pose = normal;
    c.pose_written = true;
    return true;
}

bool set_view_target_with_blend(UObject* controller, UObject* target, std::uint32_t blend_ms, Camera::Easing easing) {
    if (!is_live_object(controller) || !is_live_object(target)) return false;
    EngineCall call;
    if (!call.prepare(controller, u"SetViewTargetWithBlend", 256)) return false;
    // The engine expects seconds: 250 ms becomes 0.25.
    const float time = static_cast<float>(blend_ms) / 1000.0f;
    // The values follow the engine's view-target blend enum: linear 0, ease in 2, ease out 3, ease
    // in and out 4.
    std::uint8_t function = 0;
    switch (easing) {
        case Camera::Easing::linear: function = 0; break;
        case Camera::Easing::smooth: function = 4; break;
        case Camera::Easing::in: function = 2; break;
        case Camera::Easing::out: function = 3; break;
    }
    const float exponent = 2.0f;
    // The chain stops at the first parameter that is missing or of the wrong size, so the engine
    // function does not run with a half-filled block.
    return call.put(u"NewViewTarget", &target, 8) && call.put(u"BlendTime", &time, 4) &&
           call.put(u"BlendFunc", &function, 1) && call.put(u"BlendExp", &exponent, 4) &&
           call.put_bool(u"bLockOutgoing", false) && call.run();
}

// The remembered target is used only if controller, pawn and world are still those of the
// activation. After a respawn, for example, the view goes to the new pawn. A target outside the
// sampled world gives nullptr.
UObject* camera_return_target(CameraControllerState& c, const LocalPlayerSample& sample) {
    UObject* target = sample.pawn;
    UObject* previous = live_camera_object(c.previous_view_target);
    if (live_camera_object(c.controller) == sample.controller && live_camera_object(c.pawn) == sample.pawn &&
        live_camera_object(c.world) == sample.world && previous != nullptr && in_world(previous, sample.world))
        target = previous;
    return in_world(target, sample.world) ? target : nullptr;
}

// Takes control and returns an empty string, or returns an error code. The checks that change
// nothing in the world come first, then the spawn, the pose, the pawn's source and last the view
// switch, so each failure has only the earlier steps to undo.
std::string activate_camera_rig(CameraControllerState& c, const CameraRequest& request, const LocalPlayerSample& sample,
                                const Camera::Pose& initial) {
    if (!sample.ready || !sample.location_valid || !is_live_object(sample.controller) || !is_live_object(sample.world) ||
        !in_world(sample.pawn, sample.world))
        return "camera-not-ready";
    if (!bind_camera_manager(c, sample.controller)) return "camera-manager-unavailable";
    UObject* view = current_view_target(c);
    UObject* pending = current_pending_view_target(c);
    // Control starts only from a view resting on the pawn. Another target, or a blend towards one,
    // belongs to someone else and is left alone.
    if (view != sample.pawn || (pending != nullptr && pending != view)) return "camera-view-target-busy";
    UClass* cls = load_camera_rig_class(c);
    if (cls == nullptr) return "camera-rig-class-unavailable";
    UObject* rig = nullptr;
    try {
        const RC::Unreal::FVector at{initial.x * 100.0, initial.y * 100.0, initial.z * 100.0};
        const RC::Unreal::FRotator rotation{initial.pitch, initial.yaw, initial.roll};
        rig = static_cast<RC::Unreal::UWorld*>(sample.world)->SpawnActor(cls, &at, &rotation);
    } catch (...) {
        rig = nullptr;
    }
    if (!in_world(rig, sample.world)) return "camera-rig-spawn-failed";
    c.rig = handle_of(rig);
    c.rig_location = property_path(rig, {u"VekMPCameraLocation"}, 24, u"Vector");
    c.rig_rotation = property_path(rig, {u"VekMPCameraRotation"}, 24, u"Rotator");
    // A field of the wrong type leaves a null address, which makes write_rig_pose fail and reports
    // the contract mismatch below.
    c.rig_fov = is_float_property(rig, u"VekMPCameraFOV") ? property_path(rig, {u"VekMPCameraFOV"}, 4) : nullptr;
    // The pose is in place before the rig becomes the view target, so the view does not start from
    // the rig's default values.
    if (!write_rig_pose(c, initial)) {
        destroy_rig(c, rig);
        forget_camera_rig(c);
        c.pose_written = false;
        return "camera-rig-contract-mismatch";
    }
    // World Partition streams around the player's view point, which is about to leave the pawn.
    // The pawn needs its own source before the switch so that the world around it stays loaded.
    if (!ensure_pawn_streaming_source(c, sample)) {
        destroy_rig(c, rig);
        forget_camera_rig(c);
        c.pose_written = false;
        return "camera-pawn-streaming-source-unavailable";
    }
    // These handles are stored before the switch because the failure path needs them:
    // detach_camera_rig finds the camera manager through `c.controller`.
    c.controller = handle_of(sample.controller);
    c.pawn = handle_of(sample.pawn);
    c.world = handle_of(sample.world);
    c.previous_view_target = handle_of(view);
    if (set_view_target_with_blend(sample.controller, rig, 0, Camera::Easing::linear)) {
        c.active = true;
        c.owner = request;
        // The owner is kept as an identity, not as an open request, so its request number is
        // dropped.
        c.owner.request_id = 0;
        return {};
    }
    // The call can report failure although the view has moved. It is sent back to the pawn only if
    // the rig is involved and no blend to a third target is running.
    UObject* now_view = current_view_target(c);
    UObject* now_pending = current_pending_view_target(c);
    if ((now_view == rig || now_pending == rig) && (now_pending == nullptr || now_pending == rig))
        set_view_target_with_blend(sample.controller, sample.pawn, 0, Camera::Easing::linear);
    // Detaching has to come first, as it reads the handles that clearing sets to zero. Clearing
    // then moves the source to the retired list, where the last call can destroy it if the view is
    // back on the pawn.
    detach_camera_rig(c, true, true);
    clear_camera_control_state(c);
    release_retired_streaming_sources(c, sample);
    return "camera-view-target-failed";
}

// The test for a null world matters: a dead stored world resolves to nullptr and would otherwise
// equal an empty sample.
bool has_valid_streaming_source(CameraControllerState& c, const LocalPlayerSample& sample) {
    UObject* component = live_camera_object(c.streaming_source);
    return component != nullptr && !c.streaming_destroy_requested && c.streaming_pawn == handle_of(sample.pawn) &&
           live_camera_object(c.streaming_world) == sample.world && sample.world != nullptr &&
           owned_by(component, sample.pawn) && streaming_enabled(component);
}

// Only moves the source to the list and destroys nothing, because the view may still be on the
// rig. A component that is already dead is dropped.
void retire_streaming_source(CameraControllerState& c) {
    if (live_camera_object(c.streaming_source) != nullptr)
        c.retired_sources.push_back({c.streaming_source, c.streaming_pawn, c.streaming_world, c.streaming_destroy_requested});
    c.streaming_source = c.streaming_pawn = c.streaming_world = 0;
    c.streaming_destroy_requested = false;
}

// Destroys retired sources once they are no longer needed: when the view rests on the pawn with no
// blend to anything else, or when the player is in another world. The early return also protects
// the iterators below from re-entry during an engine call.
void release_retired_streaming_sources(CameraControllerState& c, const LocalPlayerSample& sample) {
    if (c.own_engine_action || c.retired_sources.empty()) return;
    const bool view_back = is_live_object(sample.controller) && is_live_object(sample.pawn) &&
                           in_world(sample.pawn, sample.world) && bind_camera_manager(c, sample.controller) &&
                           current_view_target(c) == sample.pawn &&
                           (current_pending_view_target(c) == nullptr || current_pending_view_target(c) == sample.pawn);
    for (auto it = c.retired_sources.begin(); it != c.retired_sources.end();) {
        UObject* component = live_camera_object(it->component);
        UObject* pawn = live_camera_object(it->pawn);
        UObject* world = live_camera_object(it->world);
        // If one of the three objects is gone, the entry is dropped without an engine call.
        if (component == nullptr || pawn == nullptr || world == nullptr) {
            it = c.retired_sources.erase(it);
            continue;
        }
        const bool world_changed = is_live_object(sample.world) && sample.world != world;
        if ((view_back || world_changed) && !it->destroying) {
            // Set before the calls, so each entry gets one attempt. If that fails, the entry stays
            // until its component, pawn or world dies.
            it->destroying = true;
            bool done = false;
            {
                Guard guard(c.own_engine_action);
                // Ownership and signatures are checked again because time has passed since the
                // source was retired. It is switched off before it is destroyed.
                done = owned_by(component, pawn) && is_controllable_component(component) &&
                       call_without_parameters(component, u"DisableStreamingSource") && destroy_component(component);
            }
            if (done) {
                it = c.retired_sources.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// A rig still in view, or being blended to, is put on the retired list instead of being destroyed
// under the camera; otherwise it is destroyed at once. The two flags tell release_retired_rigs
// when it may move the view to the pawn. Call this before clear_camera_control_state, which wipes
// the handles used here.
void detach_camera_rig(CameraControllerState& c, bool restore_when_pawn_replaced, bool restore_for_same_pawn) {
    if (UObject* rig = live_camera_object(c.rig)) {
        const bool viewing = bind_camera_manager(c, live_camera_object(c.controller)) &&
                             (current_view_target(c) == rig || current_pending_view_target(c) == rig);
        if (viewing) {
            bool listed = false;
            // A rig already on the list keeps its first entry and the flags stored with it.
            for (const auto& entry : c.retired_rigs) listed = listed || entry.rig == c.rig;
            if (!listed)
                c.retired_rigs.push_back({c.rig, c.controller, c.pawn, c.world, restore_when_pawn_replaced,
                                          restore_for_same_pawn, false});
        } else {
            destroy_rig(c, rig);
        }
    }
    // The active fields are emptied in either case; a retired rig lives on through the handle in
    // its entry.
    forget_camera_rig(c);
}

// Destroys a retired rig once the view has left it, or helps the view leave if the entry asks for
// that. Without a camera manager only entries of dead rigs are removed.
void release_retired_rigs(CameraControllerState& c, const LocalPlayerSample& sample) {
    if (c.retired_rigs.empty()) return;
    const bool binds = bind_camera_manager(c, sample.controller);
    for (auto it = c.retired_rigs.begin(); it != c.retired_rigs.end();) {
        UObject* rig = live_camera_object(it->rig);
        if (rig == nullptr) {
            it = c.retired_rigs.erase(it);
            continue;
        }
        if (binds) {
            UObject* view = current_view_target(c);
            UObject* pending = current_pending_view_target(c);
            if (view != rig && pending != rig) {
                destroy_rig(c, rig);
                it = c.retired_rigs.erase(it);
                continue;
            }
            // Comparing the handles as well keeps a dead old pawn, which resolves to nullptr, from
            // counting as the same pawn when the sample has none.
            const bool same_pawn = live_camera_object(it->pawn) == sample.pawn && it->pawn == handle_of(sample.pawn);
            // Each flag covers one case: with only `restore_when_pawn_replaced` set, a new pawn
            // gets the view but the original one does not. A running blend is left alone, since
            // `pending` must be null.
            if ((it->restore_when_pawn_replaced || it->restore_for_same_pawn) && !it->restored &&
                live_camera_object(it->controller) == sample.controller && live_camera_object(it->world) == sample.world &&
                ((it->restore_when_pawn_replaced && !same_pawn) || (it->restore_for_same_pawn && same_pawn)) &&
                sample.ready && sample.location_valid && in_world(sample.pawn, sample.world) && view == rig &&
                pending == nullptr) {
                // Marked before the call and kept whatever its result, so the view is moved at
                // most once per entry. The rig itself goes on a later pass, when the view is seen
                // to have left it.
                it->restored = true;
                set_view_target_with_blend(sample.controller, sample.pawn, 0, Camera::Easing::linear);
            }
        }
        ++it;
    }
}

// Drops reset waiters without answering them, so a caller that owes them an answer must take the
// list first. Rig fields are not touched; detach_camera_rig handles those.
void clear_camera_control_state(CameraControllerState& c) {
    retire_streaming_source(c);
    c.active = false;
    c.owner = CameraRequest{};
    c.motion = CameraMotion{};
    c.reset_in_progress = false;
    c.reset_retry_done = false;
    c.reset_next_check = c.reset_deadline = 0;
    c.reset_waiters.clear();
    c.controller = c.pawn = c.world = c.previous_view_target = c.reset_target = 0;
    c.pose_written = false;
}

// The sample's objects must be live, so stored handles that have died and resolve to nullptr
// cannot match an empty sample.
bool is_same_camera_context(CameraControllerState& c, const LocalPlayerSample& sample) {
    return is_live_object(sample.controller) && is_live_object(sample.pawn) && is_live_object(sample.world) &&
           live_camera_object(c.controller) == sample.controller && live_camera_object(c.pawn) == sample.pawn &&
           live_camera_object(c.world) == sample.world;
}

// True while the view rests on the rig or blends towards it. A view on the rig with a pending
// blend to the pawn is false, as the camera is already being taken away.
bool is_rig_view_target(CameraControllerState& c, const LocalPlayerSample& sample) {
    if (!c.active || !is_same_camera_context(c, sample) || !bind_camera_manager(c, sample.controller)) return false;
    UObject* rig = live_camera_object(c.rig);
    UObject* pending = current_pending_view_target(c);
    return rig != nullptr && (current_view_target(c) == rig || pending == rig) && (pending == nullptr || pending == rig);
}

// Starts the blend back and leaves the answer to update_camera_reset, except where the outcome is
// known at once. Resetting without an active control succeeds, so a repeated reset does no harm.
void begin_camera_reset(CameraControllerState& c, const CameraRequest& request, const Camera::Command& command,
                        const LocalPlayerSample& sample, std::uint64_t now) {
    if (!c.active) return push_camera_result(c, request, true, "reset", "", sample, now);
    if (!is_camera_owner(c, request))
        return push_camera_result(c, request, false, "error", "camera-owned-by-another-resource", sample, now);
    if (c.reset_in_progress) {
        // A later request from the owner joins the running reset and shares its outcome; its own
        // duration and easing are not applied.
        if (c.reset_waiters.size() < kMaxResetWaiters) {
            c.reset_waiters.push_back(request);
            return;
        }
        return push_camera_result(c, request, false, "error", "too-many-camera-reset-waiters", sample, now);
    }
    // Something else already took the view, so there is nothing to blend back; control ends and
    // the reset counts as done.
    if (!is_rig_view_target(c, sample)) {
        end_camera_control(c, sample, "camera-view-target-replaced", now, false, false);
        return push_camera_result(c, request, true, "reset", "", sample, now);
    }
    // The motion is cancelled first so that its request is closed before the return blend. If the
    // blend cannot start, the motion stays cancelled but the control stays active, and the owner
    // can ask again.
    cancel_camera_motion(c, sample, now, "camera-reset");
    UObject* target = camera_return_target(c, sample);
    if (target == nullptr || !set_view_target_with_blend(sample.controller, target, command.durationMs, command.easing))
        return push_camera_result(c, request, false, "error", "camera-reset-view-target-failed", sample, now);
    c.reset_waiters.push_back(request);
    c.reset_in_progress = true;
    c.reset_retry_done = false;
    c.reset_target = handle_of(target);
    // Leaves the blend 100 ms to settle before the first check. With `now` 1000 and a duration of
    // 500, the check is due at 1600 and the deadline is 11500.
    c.reset_next_check = now + command.durationMs + 100;
    c.reset_deadline = now + command.durationMs + 10'000;
    // A zero duration is a cut, so the result can be looked at in the same call instead of 100 ms
    // later.
    if (command.durationMs == 0) update_camera_reset(c, sample, now);
}

// Watches the return blend until the view has left the rig, then answers the waiters. After the
// deadline it tries one hard cut, and reports a timeout if the rig is still the view target.
void update_camera_reset(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now) {
    auto finish = [&](bool ok) {
        // The waiters are moved out because clearing the state empties the list. They are answered
        // last, when the control has already ended.
        std::vector<CameraRequest> waiters = std::move(c.reset_waiters);
        detach_camera_rig(c, false, false);
        clear_camera_control_state(c);
        for (const auto& waiter : waiters) {
            push_camera_result(c, waiter, ok, ok ? "reset" : "error", ok ? "" : "camera-reset-transition-timeout",
                               sample, now);
        }
    };
    UObject* rig = live_camera_object(c.rig);
    UObject* controller = live_camera_object(c.controller);
    if (rig != nullptr && controller != nullptr && bind_camera_manager(c, controller)) {
        UObject* view = current_view_target(c);
        UObject* pending = current_pending_view_target(c);
        if (view == rig || pending == rig) {
            if (now < c.reset_deadline) {
                // Still on the rig before the deadline: look again in 100 ms.
                c.reset_next_check = now + 100;
                return;
            }
            UObject* reset_target = live_camera_object(c.reset_target);
            // A blend towards a third target means that someone else is taking the view off the
            // rig, so the reset is complete and must not interfere.
            if (pending != nullptr && pending != rig && pending != reset_target) return finish(true);
            if (!c.reset_retry_done) {
                if (view != rig) return finish(true);
                if (reset_target != nullptr && in_world(reset_target, sample.world)) {
                    c.reset_retry_done = true;
                    if (set_view_target_with_blend(controller, reset_target, 0, Camera::Easing::linear)) {
                        // Both times are set 100 ms ahead, so the next check is also past the
                        // deadline. A cut at 11500 is judged at 11600: off the rig is success,
                        // still on it is a timeout.
                        c.reset_next_check = c.reset_deadline = now + 100;
                        return;
                    }
                }
            }
            // The view is read again because the cut attempted above may have changed it even
            // though the call reported failure.
            if (current_view_target(c) == rig) return finish(false);
            return finish(true);
        }
    }
    // Reached when the view has left the rig, or when the rig, the controller or the manager is
    // gone.
    finish(true);
}

// Clean-up runs even without an active control, since retired objects outlive it. Rigs come first:
// returning the view to the pawn there can let the pawn's source be released in the same tick. The
// checks that follow end the control at the first broken condition.
void update_camera_controller(CameraController& camera, const LocalPlayerSample& sample, std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    release_retired_rigs(c, sample);
    release_retired_streaming_sources(c, sample);
    if (!c.active) return;
    if (!is_same_camera_context(c, sample) || !sample.ready || !sample.location_valid)
        return stop_camera_and_report(c, sample, "camera-context-changed", now_ms, true, false);
    if (!has_valid_streaming_source(c, sample))
        return stop_camera_and_report(c, sample, "camera-pawn-streaming-source-lost", now_ms, true, false);
    // A reset is handled before the view check below, because its blend away from the rig would
    // look like a foreign takeover there.
    if (c.reset_in_progress) {
        if (now_ms >= c.reset_next_check) update_camera_reset(c, sample, now_ms);
        return;
    }
    if (!is_rig_view_target(c, sample))
        return stop_camera_and_report(c, sample, "camera-view-target-replaced", now_ms, false, false);
    auto fail_motion = [&](std::string_view code) {
        if (c.motion.kind != CameraMotionKind::none) {
            // The request is copied before the motion is overwritten, and the motion is emptied
            // before the stop so that it cannot be answered twice.
            const CameraRequest request = c.motion.request;
            c.motion = CameraMotion{};
            push_camera_result(c, request, false, "error", code, sample, now_ms);
        }
        stop_camera_and_report(c, sample, code, now_ms, true, false);
    };
    // Without a written pose `current_pose` carries no meaning for this control, so it is not
    // checked.
    if (c.pose_written && !Camera::is_valid_camera_pose(c.current_pose)) return fail_motion("camera-pose-invalid");
    if (!step_camera_motion(c, sample, now_ms)) fail_motion("camera-motion-update-failed");
}

}  // namespace VekMP
