// Prop sets of scripted actions: created on the first update of a player's sectioned action, one
// component per update call, each shown in its window at its socket; swept on release requests,
// lost owners or meshes and after 2 s without updates.
#include "mod/remote/scripted_props/scripted_props.hpp"

#include <algorithm>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UClass;
using RC::Unreal::UObject;

namespace {

// An exception while reading the outer counts as not owned, so the callers leave such a component
// undestroyed.
bool direct_outer(UObject* object, UObject* outer) {
    if (!is_live_object(object) || !is_live_object(outer)) return false;
    try {
        return object->GetOuterPrivate() == outer;
    } catch (...) {
        return false;
    }
}

// A full name starts with the class name and a space. The space in the prefix makes "StaticMesh "
// match that class alone and not "StaticMeshComponent".
bool name_starts(UObject* object, std::u16string_view prefix) {
    try {
        return object->GetFullName().starts_with(prefix);
    } catch (...) {
        return false;
    }
}

std::string ascii(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Destroys the entry's component while it still belongs to the owner; the entry starts over.
void drop_component(ScriptedPropEntry& entry, UObject* owner) {
    UObject* component = entry.component.resolve();
    if (component != nullptr && direct_outer(component, owner)) destroy_component(component);
    // The attempts are not reset here, so an entry that is built again keeps its earlier failure
    // count.
    entry.component = {};
    entry.step = 0;
    entry.shown = false;
}

// The first step of an entry: the component with its mesh, hidden, attached at its socket.
bool create_component(ScriptedPropEntry& entry, UObject* owner, UObject* mesh) {
    const ScriptedPropDefinition& d = *entry.definition;
    UObject* asset = load_soft_object_path(d.asset);
    // The asset's class must fit the component class chosen below, which also depends on the
    // skeletal flag.
    if (!is_live_object(asset) || !name_starts(asset, d.skeletal ? u"SkeletalMesh " : u"StaticMesh ")) return false;
    UClass* cls = find_class_by_path(d.skeletal ? u"/Script/Engine.SkeletalMeshComponent" : u"/Script/Engine.StaticMeshComponent");
    if (cls == nullptr) return false;
    UObject* component = add_component_by_class(owner, cls, true, false);
    if (!is_live_object(component)) return false;
    // The entry cannot find an untracked component again, so it is destroyed here. Later failures
    // leave that to drop_component, which reaches the component through the entry.
    if (!TrackedPropObject::make(component, entry.component)) {
        destroy_component(component);
        return false;
    }
    make_component_visual_only(component, u"scripted animation prop");
    // Hidden before it has a mesh or a socket, so it does not appear in the wrong place;
    // advance_entry shows it once it is ready.
    set_component_visible_calls_first(component, false);
    const bool meshed = d.skeletal ? set_skeletal_mesh_asset(component, asset) : set_static_mesh(component, asset);
    if (!meshed || !attach_to_component_socket(component, mesh, d.socket, false)) return false;
    set_vector_property_by_name(component, u"RelativeLocation", {0.0, 0.0, 0.0});
    set_vector_property_by_name(component, u"RelativeRotation", {0.0, 0.0, static_cast<double>(d.roll)});
    set_vector_property_by_name(component, u"RelativeScale3D", {1.0, 1.0, 1.0});
    set_bool_property_by_name(component, u"bUseAttachParentBound", true);
    set_float_property_by_name(component, u"BoundsScale", 2.0);
    // A static prop has no animation to prepare and skips to ready.
    entry.step = d.skeletal ? 1 : 4;
    return true;
}

// One step of an entry in its window; false on a failure.
bool advance_entry(ScriptedPropEntry& entry, UObject* owner, UObject* mesh, float position, bool& created) {
    // A static prop is created in one call and shown in the next. A skeletal one needs four calls:
    // creation, single-node mode, montage, then ticking, position and visibility together.
    const ScriptedPropDefinition& d = *entry.definition;
    UObject* component = entry.component.resolve();
    if (component == nullptr) {
        if (created) return true;  // one new component per call
        // Set before the attempt, so a failed creation also uses up this call's one new component.
        created = true;
        return create_component(entry, owner, mesh);
    }
    switch (entry.step) {
        case 1:
            if (!set_animation_mode(component, 1)) return false;
            entry.step = 2;
            return true;
        case 2:
            // A skeletal prop without a montage passes this step unchanged and gets no position
            // later.
            if (d.montage[0] != 0) {
                UObject* montage = load_soft_object_path(d.montage);
                if (!is_live_object(montage) || !name_starts(montage, u"AnimMontage ") || !single_node_set_animation(component, montage))
                    return false;
            }
            entry.step = 3;
            return true;
        default:
            break;
    }
    // Does not return after reaching step 4, so the prop is positioned and shown in the same call.
    if (entry.step == 3) {
        if (!set_component_tick_enabled(component, true, u"scripted skeletal prop")) return false;
        set_bool_property_by_name(component, u"bPauseAnims", false);
        entry.step = 4;
    }
    // Repeated on every call in the window, since the prop follows the action's position; it comes
    // before showing, so the first visible pose is already the right one.
    if (d.skeletal && d.montage[0] != 0) {
        UObject* instance = get_anim_instance(component);
        if (!is_single_node_instance(instance) || !set_single_node_position(instance, position, position)) return false;
    }
    if (!entry.shown) {
        set_component_visible_calls_first(component, true);
        entry.shown = true;
    }
    return true;
}

}  // namespace

UObject* TrackedPropObject::resolve() const {
    // Handle 0 marks an empty slot. A handle that now leads to an object with another name also
    // gives null, as if the object had gone.
    if (handle == 0) return nullptr;
    UObject* object = resolve_weak_object_handle(handle);
    return object != nullptr && object_handle_matches_name(object, handle, full_name) ? object : nullptr;
}

bool TrackedPropObject::make(UObject* object, TrackedPropObject& out) {
    const WeakObjectHandle handle = make_weak_object_handle(object);
    if (handle == 0) return false;  // a fresh slot's serial may be 0; the full name tells reuse apart
    try {
        out.full_name = object->GetFullName();
    } catch (...) {
        return false;
    }
    // Written last, so a failure leaves an empty out empty and resolve still returns null.
    out.handle = handle;
    return true;
}

std::vector<ScriptedPropSet>& scripted_prop_sets() {
    // Allocated once and not deleted, so no destructor runs for the list at process exit.
    static auto* sets = new std::vector<ScriptedPropSet>();
    return *sets;
}

ScriptedPropReleaseQueue& scripted_prop_release_queue() {
    static auto* queue = new ScriptedPropReleaseQueue();
    return *queue;
}

void request_scripted_prop_release(std::uint32_t player_id, std::uint32_t revision) {
    if (player_id == 0 || revision == 0) return;
    auto& queue = scripted_prop_release_queue();
    // The lock covers only the queue; the sets themselves have none and stay with the game thread.
    std::lock_guard guard(queue.mutex);
    const std::pair<std::uint32_t, std::uint32_t> pair{player_id, revision};
    if (std::find(queue.pairs.begin(), queue.pairs.end(), pair) == queue.pairs.end()) queue.pairs.push_back(pair);
}

void destroy_scripted_props(ScriptedPropSet& set) {
    UObject* owner = set.owner.resolve();
    for (ScriptedPropEntry& entry : set.entries) drop_component(entry, owner);
}

void update_scripted_props(std::uint32_t player_id, std::uint32_t revision, std::uint16_t alias, UObject* owner, UObject* mesh,
                           float position, const std::filesystem::path& runtime_folder) {
    // Handles one update in three parts: it finds the player's set or replaces it, marks it as
    // refreshed, then moves each entry on by at most one step.
    if (find_action_section_timing(alias) == nullptr || player_id == 0 || revision == 0) return;
    if (!is_live_object(owner) || !is_live_object(mesh) || !direct_outer(mesh, owner)) return;
    const std::uint64_t now = Platform::tick_count_ms();
    auto& sets = scripted_prop_sets();
    auto it = std::find_if(sets.begin(), sets.end(), [&](const ScriptedPropSet& s) { return s.player_id == player_id; });
    // Another action revision, alias or mesh makes the attached props stale, so the set is rebuilt
    // from the table.
    if (it != sets.end() && (it->revision != revision || it->alias != alias || it->mesh.resolve() != mesh)) {
        // Must come before the erase, which discards the only handles to the components.
        destroy_scripted_props(*it);
        sets.erase(it);
        it = sets.end();
    }
    if (it == sets.end()) {
        ScriptedPropSet set;
        set.player_id = player_id;
        set.revision = revision;
        set.alias = alias;
        // Returns before the set is stored, so no set exists without a trackable owner and mesh.
        if (!TrackedPropObject::make(owner, set.owner) || !TrackedPropObject::make(mesh, set.mesh)) return;
        for (const ScriptedPropDefinition& d : kScriptedProps)
            if (d.alias == alias) {
                ScriptedPropEntry entry;
                // Points into the constant table, so it stays valid when entries and sets are
                // moved.
                entry.definition = &d;
                set.entries.push_back(entry);
            }
        sets.push_back(std::move(set));
        it = sets.end() - 1;
    }
    ScriptedPropSet& set = *it;
    set.last_refresh_ms = now;

    // Shared by all entries of this call, which spreads the creation of several props over several
    // updates.
    bool created = false;
    for (std::size_t i = 0; i < set.entries.size(); ++i) {
        ScriptedPropEntry& entry = set.entries[i];
        const ScriptedPropDefinition& d = *entry.definition;
        // The end is exclusive: with windows 1 to 2 and 2 to 3, position 2 belongs to the second
        // alone.
        bool in_window = d.window_start <= position && position < d.window_end;
        // Rows may overlap with the same asset and socket; the earlier one wins, so the prop is
        // not drawn twice. With windows 0 to 2 and 1 to 3, position 1.5 shows the first and 2.2
        // the second.
        for (std::size_t j = 0; j < i && in_window; ++j) {
            const ScriptedPropDefinition& earlier = *set.entries[j].definition;
            if (std::u16string_view(earlier.asset) == d.asset && std::u16string_view(earlier.socket) == d.socket &&
                earlier.window_start <= position && position < earlier.window_end)
                in_window = false;
        }
        UObject* component = entry.component.resolve();
        // A component that has passed to another outer is forgotten, not destroyed, because it is
        // no longer this owner's.
        if (component != nullptr && !direct_outer(component, owner)) {
            entry.component = {};
            entry.step = 0;
            entry.shown = false;
            component = nullptr;
        }
        if (in_window && entry.attempts.attempts < 3 && now >= entry.attempts.retry_ms) {
            if (!advance_entry(entry, owner, mesh, position, created)) {
                // A failed step discards the whole component, so the next attempt begins with
                // creation again.
                drop_component(entry, owner);
                log_scripted_prop_failure(entry.attempts, now, player_id, revision, static_cast<std::uint16_t>(i), ascii(d.asset), runtime_folder);
            }
        } else if (!in_window && component != nullptr && entry.shown) {
            // Only hidden: component and step are kept, so the prop returns at once when its
            // window is entered again.
            set_component_visible_calls_first(component, false);
            entry.shown = false;
        }
    }
}

void sweep_scripted_prop_sets() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
    {
        auto& queue = scripted_prop_release_queue();
        std::lock_guard guard(queue.mutex);
        // Swapping keeps the lock short and empties the queue. A request that matches no set is
        // dropped with this list.
        taken.swap(queue.pairs);
    }
    auto& sets = scripted_prop_sets();
    const std::uint64_t now = Platform::tick_count_ms();
    for (auto it = sets.begin(); it != sets.end();) {
        // The revision must match too, so a late request for an earlier action does not end the
        // player's current set.
        const bool requested =
            std::find(taken.begin(), taken.end(), std::pair<std::uint32_t, std::uint32_t>{it->player_id, it->revision}) != taken.end();
        const bool gone = it->owner.resolve() == nullptr || it->mesh.resolve() == nullptr;
        // A set refreshed at 10000 survives at 12000 and ends at 12001. Adding on the right avoids
        // an unsigned subtraction that could wrap.
        if (requested || gone || now > it->last_refresh_ms + 2000) {
            destroy_scripted_props(*it);
            it = sets.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace VekMP
