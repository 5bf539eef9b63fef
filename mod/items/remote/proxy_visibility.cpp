/*
 * Writes the reflected flags that decide whether a proxy's components are drawn and animated, and
 * calls the engine's own setters where a change has to take effect at once. The report step is run
 * once per component and gathers its counts and JSON in the caller's report. That report also
 * carries the two sets that keep one pass from undoing another: components handled as skeletal,
 * and the mod's own. The own set has to be filled before the first component is passed in.
 */
#include "mod/items/remote/proxy_visibility.hpp"

#include <optional>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// An unreadable flag is logged as null, which keeps it apart from a flag that reads false.
std::string optional_bool(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "null"; }

// Quotes and backslashes are escaped and anything outside printable ASCII becomes a question mark,
// so the result needs no further JSON escapes.
std::string json_string(std::u16string_view text) {
    std::string out = "\"";
    for (char16_t c : text) {
        if (c == u'"' || c == u'\\') out.push_back('\\');
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out + "\"";
}

}  // namespace

bool set_component_visibility_confirmed(UObject* component, bool visible, bool confirm, bool* confirmed_flag) {
    if (!is_live_object(component)) return false;
    // Confirm mode leaves the flags to the engine calls; written here, they would make the
    // read-back below prove nothing about those calls.
    if (!confirm) {
        set_bool_property_by_name(component, u"bHiddenInGame", !visible);
        set_bool_property_by_name(component, u"bVisible", visible);
    }
    const bool hidden_call = call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", !visible, u"bPropagateToChildren", false);
    const bool visible_call = call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", visible, u"bPropagateToChildren", false);
    if (!confirm) return true;  // a plain show or hide does not wait for the engine
    const std::optional<bool> now_visible = read_bool_property_value(component, u"bVisible");
    const std::optional<bool> now_hidden = read_bool_property_value(component, u"bHiddenInGame");
    // An empty optional equals neither true nor false, so a flag that cannot be read fails the
    // confirmation. The caller's flag then keeps its old value, which lets the caller try again.
    const bool confirmed = hidden_call && visible_call && now_visible == visible && now_hidden == !visible;
    if (confirmed && confirmed_flag != nullptr) *confirmed_flag = visible;
    return confirmed;
}

void write_mesh_animation_tick_flags(UObject* mesh) {
    set_bool_property_by_name(mesh, u"bPauseAnims", false);
    set_bool_property_by_name(mesh, u"bNoSkeletonUpdate", false);
    set_bool_property_by_name(mesh, u"bEnableUpdateRateOptimizations", false);
    set_byte_property_by_name(mesh, u"VisibilityBasedAnimTickOption", 0);
    set_float_property_by_name(mesh, u"GlobalAnimRateScale", 1.0);
    set_bool_property_by_name(mesh, u"PrimaryComponentTick.bCanEverTick", true);
    set_bool_property_by_name(mesh, u"PrimaryComponentTick.bStartWithTickEnabled", true);
}

bool force_mesh_animation_ticking(UObject* mesh, std::u16string_view label,
                                  const std::function<bool(UObject*, bool, std::u16string_view)>& set_tick_enabled) {
    if (!is_live_object(mesh)) return false;
    write_mesh_animation_tick_flags(mesh);
    // Without a callback the flags are still written, but the result is false because ticking was
    // not switched on.
    return set_tick_enabled ? set_tick_enabled(mesh, true, label) : false;
}

void apply_proxy_component_visibility(ProxyComponentReport& r, UObject* component, bool skeletal) {
    if (component == nullptr) return;
    if (skeletal) {
        // The component is remembered before the own check, so a later non-skeletal call for it
        // returns early. Pass skeletal meshes first: the other branch would hide a mesh that is
        // not yet in the set.
        r.skeletal.insert(component);
    } else if (r.skeletal.count(component) != 0) {
        return;
    }
    if (r.own.count(component) != 0) return;
    // An exception ends the work on this component only; counts and flags already changed stay as
    // they are.
    try {
        if (skeletal) {
            ++r.primitives;
            ++r.skeletal_count;
            // The four flags are read before the writes below, since the report is about the state
            // the mesh was found in. An unreadable flag adds nothing to the counters.
            const std::optional<bool> hidden = read_bool_property_value(component, u"bHiddenInGame");
            const std::optional<bool> visible = read_bool_property_value(component, u"bVisible");
            const std::optional<bool> owner_no_see = read_bool_property_value(component, u"bOwnerNoSee");
            const std::optional<bool> only_owner = read_bool_property_value(component, u"bOnlyOwnerSee");
            r.hidden_before += hidden.value_or(false) ? 1 : 0;
            r.owner_only_before += only_owner.value_or(false) ? 1 : 0;
            r.owner_no_see_before += owner_no_see.value_or(false) ? 1 : 0;
            bool any = false;
            for (auto [name, value] : {std::pair<const char16_t*, bool>{u"bHiddenInGame", false},
                                       {u"bVisible", true},
                                       {u"bOwnerNoSee", false},
                                       {u"bOnlyOwnerSee", false},
                                       {u"bCastHiddenShadow", false},
                                       {u"bRenderInMainPass", true},
                                       {u"bRenderInDepthPass", true},
                                       {u"bRecentlyRendered", true},
                                       {u"bComponentUseFixedSkelBounds", true},
                                       {u"PrimaryComponentTick.bCanEverTick", true},
                                       {u"PrimaryComponentTick.bStartWithTickEnabled", true},
                                       {u"PrimaryComponentTick.bTickEvenWhenPaused", true},
                                       {u"bPauseAnims", false},
                                       {u"bNoSkeletonUpdate", false},
                                       {u"bEnableUpdateRateOptimizations", false}}) {
                // The |= does not short-circuit, so the remaining flags are still written after
                // the first success.
                any |= set_bool_property_by_name(component, name, value);
            }
            any |= set_float_property_by_name(component, u"GlobalAnimRateScale", 1.0);
            any |= set_byte_property_by_name(component, u"VisibilityBasedAnimTickOption", 0);
            if (any) ++r.changed;
            if (r.write_entries) {
                if (!r.first_entry) r.json += ",";
                r.first_entry = false;
                r.json += "\"primarySkeletalBefore\":{\"name\":" + json_string(component->GetFullName()) + ",\"bHiddenInGame\":" +
                          optional_bool(hidden) + ",\"bVisible\":" + optional_bool(visible) + ",\"bOwnerNoSee\":" +
                          optional_bool(owner_no_see) + ",\"bOnlyOwnerSee\":" + optional_bool(only_owner) + "}";
            }
            return;
        }
        const std::u16string name = component->GetFullName();
        // The full name includes the outer path, so the match is not limited to the component's
        // own name. The character mesh is left alone even when it arrives as non-skeletal.
        if (name.find(u"CharacterMesh0") != std::u16string::npos) return;
        // Health bars get their owner, render and tick flags, but bHiddenInGame and bVisible are
        // not touched: a bar that was hidden stays hidden.
        if (name.find(u"EnemyHealthBar") != std::u16string::npos || name.find(u"NPCHealthBar") != std::u16string::npos) {
            ++r.primitives;
            set_bool_property_by_name(component, u"bOwnerNoSee", false);
            set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
            set_bool_property_by_name(component, u"bRenderInMainPass", true);
            set_bool_property_by_name(component, u"bRenderInDepthPass", true);
            set_bool_property_by_name(component, u"PrimaryComponentTick.bCanEverTick", true);
            set_bool_property_by_name(component, u"PrimaryComponentTick.bStartWithTickEnabled", true);
            return;
        }
        // Anything that reaches this point is neither skeletal, the mod's own, the character mesh
        // nor a health bar. It is hidden through its properties alone, and the report does not
        // count it.
        set_bool_property_by_name(component, u"bHiddenInGame", true);
        set_bool_property_by_name(component, u"bVisible", false);
        set_bool_property_by_name(component, u"bRenderInMainPass", false);
        set_bool_property_by_name(component, u"bRenderInDepthPass", false);
        set_bool_property_by_name(component, u"bOwnerNoSee", true);
        set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
    } catch (...) {
    }
}

}  // namespace VekMP
