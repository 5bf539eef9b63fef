// Visibility of proxy meshes and the mod's components on them: a show or hide that can be read
// back before it counts, the per-component step of a proxy's component report, and a skeletal
// mesh forced to animate and tick even when unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Shows or hides a component. Confirm mode: the two engine calls without propagation, then the
// flags read back; true only when both calls ran and both flags read as asked, and only then the
// confirmed flag (when given) takes the value. Plain mode: the flags written, the same calls, and
// true whatever the calls did. False for a component that is not live.
bool set_component_visibility_confirmed(RC::Unreal::UObject* component, bool visible, bool confirm, bool* confirmed_flag = nullptr);

// A skeletal mesh's flags that let it animate and tick even when unseen (not paused, skeleton
// updated, no update-rate optimisations or visibility-based tick option, normal rate, a tick that
// starts enabled).
void write_mesh_animation_tick_flags(RC::Unreal::UObject* mesh);
// Makes a skeletal mesh animate and tick even when unseen; false for a component that is not live.
bool force_mesh_animation_ticking(RC::Unreal::UObject* mesh, std::u16string_view label,
                                  const std::function<bool(RC::Unreal::UObject*, bool, std::u16string_view)>& set_tick_enabled);

// One proxy's component report: its skeletal meshes made visible and animating, its health bar
// widgets left renderable, every other stray component hidden; the mod's own components are kept.
struct ProxyComponentReport {
    std::unordered_set<const RC::Unreal::UObject*> skeletal;  // handled as skeletal
    std::unordered_set<const RC::Unreal::UObject*> own;       // the mod's own components on the proxy
    int primitives = 0, skeletal_count = 0, hidden_before = 0, owner_only_before = 0, owner_no_see_before = 0, changed = 0;
    bool first_entry = true;
    bool write_entries = false;  // add each skeletal mesh's flags before the change to `json`
    std::string json;
};
void apply_proxy_component_visibility(ProxyComponentReport& report, RC::Unreal::UObject* component, bool skeletal);

}  // namespace VekMP
