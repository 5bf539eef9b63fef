// The input and camera state of a player controller as diagnostic text.
#include "mod/bridge/controller_camera_state.hpp"

#include "mod/base/text.hpp"
#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The value of a struct property of the wanted struct inside `container` (of `length` bytes).
const std::uint8_t* struct_member(const void* container, std::int64_t length, const UStruct* owner, std::u16string_view name,
                                  const UStruct* expected) {
    // The owner check also covers a container that is no longer live: the caller passes a null
    // owner for a dead camera manager, and this returns before the container is read.
    if (container == nullptr || owner == nullptr) return nullptr;
    // The view need not end in a zero, so it is copied into a string before FName reads it as a C
    // string. FNAME_Find only looks the name up and adds nothing to the engine's name table.
    const FProperty* p = owner->FindPropertyByName(FName(std::u16string(name).c_str(), FNAME_Find));
    return static_cast<const std::uint8_t*>(struct_property_data(const_cast<void*>(container), p, length, expected));
}

// Data and type both have to be non-null, as type is used without a check. Callers test the
// pointer from struct_member first and pass the same struct type they looked it up with.
std::u16string member_text(const void* data, const UStruct* type, std::u16string_view name) {
    const FProperty* p = type->FindPropertyByName(FName(std::u16string(name).c_str(), FNAME_Find));
    return property_value_text(data, p, type->GetPropertiesSize());
}

}  // namespace

// Each part is looked up on its own and a missing one is written as unavailable, so one failed
// lookup does not end the dump.
void describe_controller_camera_state(std::u16string& text, UObject* controller) {
    format_object_property_dump(text, controller, u"controller.input",
                                {u"Pawn", u"AcknowledgedPawn", u"m_LeftStickXAxis", u"m_LeftStickYAxis", u"IgnoreMoveInput", u"IgnoreLookInput"});
    UObject* manager = get_object_property_by_name(controller, u"PlayerCameraManager");
    format_object_property_dump(text, manager, u"camera.manager", {u"CameraStyle", u"DefaultFOV", u"PendingViewTarget"});
    // A manager that is not live gives a null class, then length 0, then a null owner. The
    // struct_member calls below then return null, and the text says so.
    UClass* cls = is_live_object(manager) ? manager->GetClassPrivate() : nullptr;
    const std::int64_t length = is_live_object(cls) ? cls->GetPropertiesSize() : 0;
    const UStruct* owner = length > 0 ? static_cast<const UStruct*>(cls) : nullptr;

    // Script paths leave out the F of the C++ name, so FTViewTarget is found as TViewTarget.
    const UScriptStruct* view_target = find_script_struct(u"/Script/Engine.TViewTarget");
    const std::uint8_t* target = struct_member(manager, length, owner, u"ViewTarget", view_target);
    append_capped_line(text, u"camera.target=" + (target != nullptr ? member_text(target, view_target, u"Target") : std::u16string(u"unavailable")));

    const UScriptStruct* cache_entry = find_script_struct(u"/Script/Engine.CameraCacheEntry");
    const UScriptStruct* view_info = find_script_struct(u"/Script/Engine.MinimalViewInfo");
    const std::uint8_t* cache = struct_member(manager, length, owner, u"CameraCachePrivate", cache_entry);
    // Walks one struct deeper: the cache entry is now the container, so its own size and type
    // replace those of the manager. The post-process lookup below repeats this step with the view
    // info.
    const std::uint8_t* pov = cache != nullptr ? struct_member(cache, cache_entry->GetPropertiesSize(), cache_entry, u"POV", view_info) : nullptr;
    if (pov == nullptr) {
        append_capped_line(text, u"camera.cached-POV-unavailable");
    } else {
        append_capped_line(text, u"camera.FOV=" + member_text(pov, view_info, u"FOV") + u" postProcessBlend=" +
                              member_text(pov, view_info, u"PostProcessBlendWeight"));
        const UScriptStruct* settings_type = find_script_struct(u"/Script/Engine.PostProcessSettings");
        const std::uint8_t* settings = struct_member(pov, view_info->GetPropertiesSize(), view_info, u"PostProcessSettings", settings_type);
        // The engine applies a post-process value only where its bOverride flag is set, so the
        // flags are printed with the values. A MotionBlurAmount of 0.5 with its flag off has no
        // effect on the picture.
        for (const char16_t* name : {u"MotionBlurAmount", u"DepthOfFieldFocalDistance", u"DepthOfFieldFstop", u"SceneFringeIntensity",
                                     u"bOverride_MotionBlurAmount", u"bOverride_DepthOfFieldFocalDistance", u"bOverride_DepthOfFieldFstop"}) {
            // Without settings all seven lines are still written, each as unavailable, so the dump
            // keeps the same shape.
            const std::u16string value = settings != nullptr ? member_text(settings, settings_type, name) : std::u16string(u"unavailable");
            append_capped_line(text, u"camera.postprocess." + std::u16string(name) + u"=" + value);
        }
    }
    // Runs even when the cached view was unavailable, since the modifiers hang on the manager and
    // not on the view.
    visit_camera_modifier_list(text, manager, u"camera.modifiers");
}

}  // namespace VekMP
