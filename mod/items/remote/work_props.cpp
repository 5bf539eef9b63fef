/*
 * Tracks the sword-blank props that turn up on a character's mesh and destroys them on request.
 * Starting a tracker stores what is already attached as its baseline; later walks put new props
 * into its found list, and cleanup checks each found prop again before destroying it. A release
 * request passes through a locked list that the update empties, so the request itself touches no
 * engine object. Trackers hold a handle and a full name for each object and resolve them anew on
 * each use, because objects can go between two calls.
 */
#include "mod/items/remote/work_props.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The text of a name property, when the object has one of that name.
std::optional<std::u16string> read_name_property(UObject* object, std::u16string_view name) {
    RC::Unreal::FProperty* property = find_property_in_chain(object, name);
    // The bytes are copied straight into an FName, so the property has to be a name property of 8
    // bytes; anything else counts as no value.
    if (property == nullptr || !property->IsA<RC::Unreal::FNameProperty>() || property->GetElementSize() != 8) return std::nullopt;
    RC::Unreal::FName value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(object) + property->GetOffset_Internal(), sizeof value);
    return value.ToString();
}

constexpr std::u16string_view kBlankRaw = u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordraw.SM_ItMi_Smith_Swordraw";
constexpr std::u16string_view kBlankHot = u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordrawhot.SM_ItMi_Smith_Swordrawhot";

// True for a static-mesh component holding a smithing sword blank in the mesh's "weapon_r"
// socket as the root of a plain Actor or StaticMeshActor (never a class default); owner gets the
// component's outer as soon as the attachment and mesh checks passed.
bool is_smithing_blank_in_weapon_hand(UObject* component, UObject* mesh, UObject** owner) {
    try {
        if (!is_live_object(component) || !is_live_object(mesh) || read_object_property(component, u"AttachParent") != mesh) return false;
        const std::optional<std::u16string> socket = read_name_property(component, u"AttachSocketName");
        if (!socket || *socket != u"weapon_r") return false;
        UObject* static_mesh = read_object_property(component, u"StaticMesh");
        if (!is_live_object(static_mesh)) return false;
        const std::u16string path = path_from_full_name(static_mesh->GetFullName());
        if (path != kBlankRaw && path != kBlankHot) return false;
        UObject* outer = component->GetOuterPrivate();
        if (owner != nullptr) *owner = outer;
        // The blank has to be the root of its actor, since cleanup destroys the whole actor; a
        // blank that is just one part of a larger actor fails here.
        if (!is_live_object(outer) || read_object_property(outer, u"RootComponent") != component) return false;
        const std::u16string cls = outer->GetClassPrivate() != nullptr ? outer->GetClassPrivate()->GetFullName() : u"";
        if (cls != u"Class /Script/Engine.StaticMeshActor" && cls != u"Class /Script/Engine.Actor") return false;
        return outer->GetFullName().find(u"Default__") == std::u16string::npos;
    } catch (...) {
        return false;
    }
}

struct CleanupList {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // token, delay ms
};

// Tokens start at 1 because 0 means no tracker. The counter outlives reset_work_prop_tracking, so
// a token handed out before a reset matches no tracker started after it.
struct WorkPropState {
    std::vector<WorkPropTracker> trackers;
    std::uint64_t next_token = 1;
    std::uint64_t next_run_ms = 0;
};

CleanupList& cleanup_list() {
    static CleanupList list;
    return list;
}

WorkPropState& state() {
    static WorkPropState s;
    return s;
}

bool indexed(const ObjectRef& ref) { return handle_has_serial(ref.handle) && !ref.full_name.empty(); }

// The referenced object while it is still the same live one.
UObject* work_props_resolve(const ObjectRef& ref) {
    if (!indexed(ref)) return nullptr;
    UObject* object = resolve_weak_object_handle(ref.handle);
    return object_handle_matches_name(object, ref.handle, ref.full_name) ? object : nullptr;
}

UObject* outer_of(UObject* object) {
    try {
        return object != nullptr ? object->GetOuterPrivate() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The tracked mesh while it and its owner are the same objects and the owner is still its outer.
UObject* tracked_mesh(const WorkPropTracker& t) {
    UObject* mesh = work_props_resolve(t.component);
    UObject* owner = work_props_resolve(t.owner);
    return mesh != nullptr && owner != nullptr && outer_of(mesh) == owner ? mesh : nullptr;
}

// The mesh's "AttachChildren" (at most 128), or nothing when it cannot be read.
bool attach_children(UObject* mesh, std::vector<UObject*>& out) {
    try {
        auto* property = CastField<FArrayProperty>(find_property_in_chain(mesh, u"AttachChildren"));
        if (property == nullptr || CastField<FObjectPropertyBase>(property->GetInner()) == nullptr) return false;
        const auto* array = property->ContainerPtrToValuePtr<FScriptArray>(mesh);
        const std::int32_t n = array->Num();
        // Checked before the data is touched: 128 children pass, 129 make the whole read fail, and
        // 0 gives an empty list with success.
        if (n < 0 || static_cast<std::size_t>(n) > kWorkPropChildrenLimit) return false;
        const auto* items = static_cast<UObject* const*>(array->GetData());
        out.assign(items, items + n);
        return true;
    } catch (...) {
        return false;
    }
}

bool same(const ObjectRef& a, const ObjectRef& b) { return a.handle == b.handle && a.full_name == b.full_name; }

}  // namespace

// False means the walk stopped early: the mesh is gone, its children are unreadable, a prop has no
// reference or a list is full. After a failed baseline start_work_prop_tracking gives up, since a
// prop missing from it would later count as new and be destroyed. A scan keeps what it found up to
// that point.
bool walk_component_attach_children(WorkPropTracker& t, bool baseline) {
    UObject* mesh = tracked_mesh(t);
    std::vector<UObject*> children;
    if (mesh == nullptr || !attach_children(mesh, children)) return false;
    for (UObject* child : children) {
        UObject* prop_actor = nullptr;
        if (child == nullptr || !is_smithing_blank_in_weapon_hand(child, mesh, &prop_actor)) continue;
        const ObjectRef actor_ref = make_object_ref_if_indexed(prop_actor);
        if (actor_ref.handle == 0) return false;
        if (baseline) {
            if (t.baseline.size() >= kWorkPropsPerList) return false;
            t.baseline.push_back(actor_ref);
            continue;
        }
        if (!indexed(actor_ref)) continue;
        const auto is_actor = [&](const ObjectRef& r) { return same(r, actor_ref); };
        if (std::any_of(t.baseline.begin(), t.baseline.end(), is_actor)) continue;
        // Later scans see the same props again; without this test one prop would take another of
        // the eight slots each time.
        if (std::any_of(t.found.begin(), t.found.end(), [&](const WorkPropFound& f) { return is_actor(f.actor); })) continue;
        if (t.found.size() >= kWorkPropsPerList) return false;
        t.found.push_back({actor_ref, make_object_ref_if_indexed(child)});
    }
    return true;
}

void cleanup_work_props(WorkPropTracker& t, const std::filesystem::path& log_folder) {
    std::uint32_t removed = 0;
    for (const WorkPropFound& f : t.found) {
        UObject* mesh = tracked_mesh(t);
        if (mesh == nullptr) break;
        UObject* actor = work_props_resolve(f.actor);
        UObject* component = work_props_resolve(f.component);
        if (actor == nullptr || component == nullptr) continue;
        UObject* owner = nullptr;
        // The prop may have moved since it was found. If it hangs on another mesh or socket, shows
        // another asset or belongs to another actor, it is left alone.
        if (!is_smithing_blank_in_weapon_hand(component, mesh, &owner) || owner != actor) continue;
        destroy_actor_quietly(static_cast<AActor*>(actor));
        ++removed;
    }
    if (removed == 0) return;
    append_tick_log_line(log_folder / "scripted-animation.log",
                         "stage=work-prop-cleanup player=" + std::to_string(t.player) + " revision=" + std::to_string(t.revision) +
                             " token=" + std::to_string(t.token) + " removed=" + std::to_string(removed));
}

std::uint64_t start_work_prop_tracking(UObject* component, std::uint32_t player, std::uint32_t revision,
                                       const std::filesystem::path& log_folder) {
    if (!is_live_object(component)) return 0;
    // Comes first so that releases already queued reach their trackers, and trackers with a
    // vanished mesh free their slot for the budget test below.
    update_work_prop_tracking(log_folder, true);
    const ObjectRef component_ref = make_object_ref_if_indexed(component);
    const ObjectRef owner_ref = make_object_ref_if_indexed(outer_of(component));
    if (!indexed(component_ref) || !indexed(owner_ref)) return 0;
    WorkPropState& s = state();
    for (auto it = s.trackers.begin(); it != s.trackers.end();) {
        // A tracker stays only when both player and mesh differ. One that shares either gets a
        // last scan and cleanup here, before the new baseline is taken, or its leftover props
        // would enter that baseline and be kept.
        if (it->player != player && !same(it->component, component_ref)) {
            ++it;
            continue;
        }
        walk_component_attach_children(*it, false);
        cleanup_work_props(*it, log_folder);
        it = s.trackers.erase(it);
    }
    if (s.trackers.size() >= kWorkPropTrackerBudget) return 0;
    WorkPropTracker t;
    t.token = s.next_token++;
    t.player = player;
    t.revision = revision;
    t.component = component_ref;
    t.owner = owner_ref;
    t.start_ms = Platform::tick_count_ms();
    const std::filesystem::path log = log_folder / "scripted-animation.log";
    if (!walk_component_attach_children(t, true)) {
        append_tick_log_line(log, std::string_view("stage=work-prop-tracking-unavailable reason=attachment-layout-or-budget"));
        return 0;
    }
    s.trackers.push_back(std::move(t));
    const WorkPropTracker& added = s.trackers.back();
    append_tick_log_line(log, "stage=work-prop-tracking-started player=" + std::to_string(player) + " revision=" +
                                  std::to_string(revision) + " token=" + std::to_string(added.token));
    return added.token;
}

void update_work_prop_tracking(const std::filesystem::path& log_folder, bool forced) {
    WorkPropState& s = state();
    const std::uint64_t now = Platform::tick_count_ms();
    // A forced run skips the gate and leaves it as it was. Example: a normal run at 1000 sets it
    // to 1050, so a call at 1049 returns and one at 1050 runs.
    if (!forced) {
        if (now < s.next_run_ms) return;
        s.next_run_ms = now + 50;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    {
        CleanupList& list = cleanup_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        // Swapping keeps the lock short: the scans and destroy calls below run without it, so a
        // thread queueing a release does not wait for them.
        taken.swap(list.entries);
    }
    for (const auto& [token, delay] : taken) {
        for (WorkPropTracker& t : s.trackers) {
            if (t.token != token) continue;
            t.cleanup_requested = true;
            // Props go at once, and the tracker stays until the deadline to catch late ones. With
            // now 10000 and a delay of 500, it is cleaned now and again from 10500 on; with a
            // delay of 0 the loop below finishes it in this same call. A token that matches no
            // tracker is dropped.
            t.cleanup_ms = now + delay;
            walk_component_attach_children(t, false);
            cleanup_work_props(t, log_folder);
        }
    }
    for (auto it = s.trackers.begin(); it != s.trackers.end();) {
        WorkPropTracker& t = *it;
        if (tracked_mesh(t) == nullptr) {
            it = s.trackers.erase(it);
            continue;
        }
        if (!t.cleanup_requested) {
            // For a start at 10000 the scans fall due at 11500 and 13000. Each is counted whether
            // or not it succeeded, and after the second the tracker just waits for a release.
            const std::uint64_t due = t.start_ms + (t.scans == 0 ? 1500 : 3000);
            if (t.scans < 2 && now >= due) {
                walk_component_attach_children(t, false);
                ++t.scans;
            }
            ++it;
            continue;
        }
        if (now < t.cleanup_ms) {
            ++it;
            continue;
        }
        walk_component_attach_children(t, false);
        cleanup_work_props(t, log_folder);
        it = s.trackers.erase(it);
    }
}

// The delay counts from the update that takes the entry: 2000 ms queued 40 ms before that update
// ends about 2040 ms after this call.
void queue_deferred_object_release(std::uint64_t& token, std::uint64_t delay_ms) {
    if (token == 0) return;
    CleanupList& list = cleanup_list();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.entries.size() < kWorkPropCleanupListLimit) list.entries.emplace_back(token, std::min(delay_ms, kWorkPropDelayLimitMs));
    }
    token = 0;
}

const std::vector<WorkPropTracker>& work_prop_trackers() { return state().trackers; }

// Props found so far stay in the world, as nothing is destroyed here. Zeroing the gate lets the
// next update run at once.
void reset_work_prop_tracking() {
    WorkPropState& s = state();
    s.trackers.clear();
    s.next_run_ms = 0;
    std::lock_guard<std::mutex> lock(cleanup_list().mutex);
    cleanup_list().entries.clear();
}

}  // namespace VekMP
