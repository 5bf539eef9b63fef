// The door-close adapter: ordinary doors near the local player that the game leaves unusable (or
// offering the action that does not fit their step) after a use are put back into a usable cycle;
// in the same pass keyless locks (a lock name without any key) are cleared.
#include <algorithm>
#include <cmath>
#include <functional>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;
using namespace Policy;

namespace {

// Shortest time between two passes over the doors.
constexpr double kClosePassIntervalMs = 100;
// In Unreal units, which are centimetres by default, so 50 m.
constexpr double kSelectionDistance = 5000;
constexpr std::size_t kNearest = 8;
constexpr std::uint32_t kDoorCloseLogLimit = 512;
// Number of doors that may wait for the end of an animation reset at the same time.
constexpr std::size_t kMaxResets = 8;
constexpr const char16_t* kCloseDoorAnimClass =
    u"/game/animlibrary/humanoid/man/actions/door/doorstandard_right_animbp.doorstandard_right_animbp_c";
// The order is that of the bits in the binding mask of visit_door_close_candidate: name 0 belongs
// to bit 1, name 7 to bit 128. Both must change together.
constexpr const char* kBindingNames[8] = {"door-owner", "interactive-owner", "item-owner", "mesh-owner",
                                         "anim-owner", "actor-link", "interactive-link", "anim-class"};

// The serial number tells an object from a later one that took the same slot. Two empty references
// do not count as the same, so a missing object always reads as a change.
bool same_door_ref(const WorldObjectRef& a, const WorldObjectRef& b) {
    return a.object != nullptr && a.object == b.object && a.index == b.index && a.serial > 0 && a.serial == b.serial && a.world == b.world;
}

void reset_dwell(DwellTimer& timer) { timer = DwellTimer{}; }

// A door just armed is idle at `step` and offers the action that fits it: a use that starts
// before the next pass is followed from there.
void seed_idle_door(DoorCycleDetector& d, double now_ms, std::int32_t step) {
    // Without idle_seen the detector would need one more idle sample first and would miss a use
    // that begins before it.
    d = DoorCycleDetector{};
    d.idle_seen = true;
    d.seen_step = static_cast<std::uint32_t>(step);
    d.last_ms = now_ms;
    d.last_set = true;
}

// Counts one more run of a condition; true once it held for `hold_ms` without a gap over 1000 ms.
bool dwell(DwellTimer& timer, double now_ms, double hold_ms) {
    // Example with a hold of 200 ms: samples at 1000, 1100 and 1200 give false, false, true. A
    // sample that is over 1000 ms late, or whose time has not advanced, starts the count anew.
    // Success does not clear the timer; the caller does that.
    if (timer.last_set && (timer.last_ms >= now_ms || now_ms - timer.last_ms > 1000)) timer.since_set = false;
    timer.last_ms = now_ms;
    timer.last_set = true;
    if (!timer.since_set) {
        timer.since_ms = now_ms;
        timer.since_set = true;
    }
    return now_ms - timer.since_ms >= hold_ms;
}

std::string bit(bool value) { return value ? "1" : "0"; }

UObject* interactive_definition(UObject* actor) {
    if (!is_live_instance(actor)) return nullptr;
    return Mech::read_policy_object_property(actor, u"m_InteractiveObjectDefinition");
}

// The size and dimension checks matter because unlock_keyless_pair writes an FName straight to
// this property's offset. A property of another shape gives null and stops the write.
FNameProperty* lock_name_property(UObject* object) {
    if (!is_live_instance(object)) return nullptr;
    try {
        auto* p = CastField<FNameProperty>(object->GetPropertyByNameInChain(u"m_Lock"));
        return p != nullptr && p->GetArrayDim() == 1 && p->GetSize() == 8 ? p : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Same precaution as for the lock name, here for a plain 32-bit write.
FIntProperty* lock_difficulty_property(UObject* object) {
    if (!is_live_instance(object)) return nullptr;
    try {
        auto* p = CastField<FIntProperty>(object->GetPropertyByNameInChain(u"m_LockDifficulty"));
        return p != nullptr && p->GetArrayDim() == 1 && p->GetSize() == 4 ? p : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// At least one side must name a lock, and two names must be equal. "A" with "None", "None" with
// "A" and "A" with "A" pass; "None" with "None" and "A" with "B" do not.
bool rule_of_pair(const std::u16string& component, const std::u16string& actor) {
    if (component != u"None") return actor == u"None" || actor == component;
    return actor != u"None";
}

// Leaves out the lock names on purpose of the rule: they are judged as a pair by rule_of_pair.
bool all_flags(const Mech::UsableSnapshot& s) {
    return s.bound && s.keys_empty && s.puzzle_keys_empty && s.requires_no_item && s.usable_by_player && s.ordinary &&
           s.lock_difficulty_valid;
}

}  // namespace

namespace Mech {

// Reads either the interactive component's item or the actor's own definition; definition_mode
// chooses how ownership is proved. A lock name that could not be read stays empty, which differs
// from the readable name "None".
UsableSnapshot read_usable_snapshot(UObject* object, UObject* owner, UObject* component, UObject* extra, UObject* anim,
                                    bool definition_mode) {
    UsableSnapshot s;
    if (definition_mode) {
        // The definition must lie inside the actor and also be the very object the actor's
        // property points to. Either one alone could be met by an object the actor does not use.
        s.bound = is_live_object(object) && is_live_instance(owner) && is_inside_outer_chain(object, owner) &&
                  read_policy_object_property(owner, u"m_InteractiveObjectDefinition") == object && is_live_instance(object);
    } else {
        s.bound = is_interact_item_of(object, owner, component);
    }
    // Without proven ownership nothing is read from the object, and the remaining flags keep their
    // defaults.
    if (!s.bound) return s;
    s.keys_empty = is_name_array_empty(object, u"m_Keys");
    s.puzzle_keys_empty = is_name_array_empty(object, u"m_PuzzleKeys");
    s.requires_no_item = requires_no_item(object);
    const auto usable = read_bool_field(object, u"m_UsableByPlayer");
    s.usable_by_player = usable && *usable;
    s.ordinary = read_door_state_snapshot(component, object, extra, anim).ordinary;
    if (auto name = read_name_field(object, u"m_Lock")) s.lock_name = *name;
    const auto difficulty = read_int_field(object, u"m_LockDifficulty");
    s.lock_difficulty_valid = difficulty && *difficulty >= 0;
    return s;
}

// An empty name means the lock was not read, so the pair is refused rather than taken as unlocked.
bool is_consistent_lock_pair(const UsableSnapshot& component, const UsableSnapshot& actor) {
    if (!all_flags(component) || !all_flags(actor) || component.lock_name.empty() || actor.lock_name.empty()) return false;
    return rule_of_pair(component.lock_name, actor.lock_name);
}

// Reads both snapshots again right before writing and compares the names with those the caller
// decided on. If anything moved on in between, nothing is written. True means both objects were
// read back as unlocked.
bool unlock_keyless_pair(UObject* item, UObject* definition, UObject* actor, UObject* interactive, UObject* extra, UObject* anim,
                         const std::u16string& expected_component_lock, const std::u16string& expected_actor_lock) {
    const UsableSnapshot c = read_usable_snapshot(item, actor, interactive, extra, anim, false);
    const UsableSnapshot a = read_usable_snapshot(definition, actor, interactive, extra, anim, true);
    if (!is_consistent_lock_pair(c, a) || c.lock_name != expected_component_lock || a.lock_name != expected_actor_lock) return false;
    // All four properties are looked up before the first write, so a missing one cannot leave just
    // one side cleared.
    FNameProperty* item_lock = lock_name_property(item);
    FIntProperty* item_difficulty = lock_difficulty_property(item);
    FNameProperty* definition_lock = lock_name_property(definition);
    FIntProperty* definition_difficulty = lock_difficulty_property(definition);
    if (item_lock == nullptr || item_difficulty == nullptr || definition_lock == nullptr || definition_difficulty == nullptr) return false;
    try {
        // A default FName is "None". The values are stored directly at the property offsets, which
        // is why the properties' sizes were checked beforehand.
        const auto clear = [](UObject* object, FNameProperty* lock, FIntProperty* difficulty) {
            *reinterpret_cast<FName*>(reinterpret_cast<std::uint8_t*>(object) + lock->GetOffset_Internal()) = FName();
            *reinterpret_cast<std::int32_t*>(reinterpret_cast<std::uint8_t*>(object) + difficulty->GetOffset_Internal()) = 0;
        };
        clear(item, item_lock, item_difficulty);
        // Actor and component may share one object, which then needs clearing only once.
        if (definition != item) clear(definition, definition_lock, definition_difficulty);
    } catch (...) {
        return false;
    }
    // Reads the values back through the ordinary field readers, so success rests on what the
    // objects now hold and not on the writes having run.
    for (UObject* object : {item, definition}) {
        const auto lock = read_name_field(object, u"m_Lock");
        const auto difficulty = read_int_field(object, u"m_LockDifficulty");
        if (!lock || *lock != u"None" || !difficulty || *difficulty != 0) return false;
    }
    return true;
}

}  // namespace Mech

// Returns at most nine positions: up to eight within range, nearest first, and one in turn.
// location_of may return null for an entry without a place; such an entry can still come up in
// turn.
std::vector<std::size_t> select_nearest_candidates(std::size_t count, const std::function<const MechanismLocation*(std::size_t)>& location_of,
                                                   const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass) {
    std::vector<std::size_t> selection;
    // An empty list would make the modulo below divide by zero. A list over 1024 gives no
    // selection at all, not a shortened one.
    if (count < 1 || count > 1024) return selection;
    // Without a usable pawn position only the entry in turn is selected.
    if (pawn_at && std::isfinite(pawn_at->x) && std::isfinite(pawn_at->y) && std::isfinite(pawn_at->z)) {
        std::vector<std::pair<double, std::size_t>> nearest;
        for (std::size_t i = 0; i < count; ++i) {
            const MechanismLocation* at = location_of(i);
            if (at == nullptr) continue;
            const double dx = at->x - pawn_at->x, dy = at->y - pawn_at->y, dz = at->z - pawn_at->z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (!std::isfinite(d) || d > kSelectionDistance) continue;
            // The list is kept sorted while it is filled. upper_bound puts an equal distance
            // behind those already there, so ties stay in list order.
            auto place = std::upper_bound(nearest.begin(), nearest.end(), d,
                                          [](double value, const std::pair<double, std::size_t>& item) { return value < item.first; });
            // Eight entries at least as near are already held, so this one could not stay.
            if (static_cast<std::size_t>(place - nearest.begin()) >= kNearest) continue;
            nearest.insert(place, {d, i});
            if (nearest.size() > kNearest) nearest.pop_back();
        }
        for (const auto& [d, i] : nearest) selection.push_back(i);
    }
    // With 20 entries, pass 43 selects position 3. Each entry is thus reached at least once in 20
    // passes if the list keeps its size, however far away it is.
    const std::size_t turn = static_cast<std::size_t>(pass % count);
    if (std::find(selection.begin(), selection.end(), turn) == selection.end()) selection.push_back(turn);
    return selection;
}

std::vector<std::size_t> select_door_close_candidates(const std::vector<DoorCloseCandidate>& list,
                                                      const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass) {
    return select_nearest_candidates(
        list.size(), [&](std::size_t i) { return list[i].location_valid ? &list[i].location : nullptr; }, pawn_at, pass);
}

std::vector<std::size_t> select_interactive_object_candidates(const std::vector<InteractiveObjectEntry>& list,
                                                              const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass) {
    return select_nearest_candidates(
        list.size(), [&](std::size_t i) { return list[i].location_valid ? &list[i].location : nullptr; }, pawn_at, pass);
}

// Follows one use of a door: idle with the fitting action, then in use at the same step, then
// settled at the other step. It returns true once, when the door has stayed settled but unusable
// or with the wrong action for the full wait. The state is then cleared and a new cycle has to be
// observed.
bool step_door_cycle_detector(DoorCycleDetector& d, double now_ms, const Mech::DoorStateSnapshot& s) {
    if (!std::isfinite(now_ms) || !s.ordinary || s.uses < 0 || s.uses > 1 || s.step < 0 || s.step > 1 || s.force_step < -1 ||
        s.force_step > 1 || s.action == 2) {
        d = DoorCycleDetector{};
        return false;
    }
    // A gap over one second, or a clock that does not advance, may hide a whole use, so what was
    // seen before it no longer counts.
    if (d.last_set && (d.last_ms >= now_ms || now_ms - d.last_ms > 1000)) d = DoorCycleDetector{};
    d.last_ms = now_ms;
    d.last_set = true;
    if (!d.use_seen) {
        // Idle means usable, without users, and offering the action that fits: 1 at step 1, 0 at
        // step 0. The step is remembered to recognise later that the door has moved.
        if (s.can_be_used && s.uses == 0 && !s.busy && s.action == (s.step != 0 ? 1 : 0)) {
            d.idle_seen = true;
            d.seen_step = static_cast<std::uint32_t>(s.step);
        } else if (d.idle_seen && s.uses == 1 && static_cast<std::uint32_t>(s.step) == d.seen_step) {
            // A use counts only straight after an idle sample or a seeded door, so a door first
            // met in the middle of a use is not followed.
            d.use_ms = now_ms;
            d.use_seen = true;
        } else {
            // Neither idle nor a use beginning from the remembered step; the door must be seen
            // idle again.
            d.idle_seen = false;
        }
        return false;
    }
    // A use not settled within 30 seconds is given up.
    if (now_ms - d.use_ms > 30000) {
        d = DoorCycleDetector{};
        return false;
    }
    // Still in use, still moving, or back at the step it started from. The wait starts over, but
    // the observed use is kept.
    if (s.uses != 0 || s.busy || static_cast<std::uint32_t>(s.step) == d.seen_step || (s.step == 1 && s.force_step != -1)) {
        d.stamp_set = false;
        return false;
    }
    // The game itself has put the door back into order, so there is nothing to repair.
    if (s.can_be_used && s.action == (s.step == 1 ? 1 : 0)) {
        d = DoorCycleDetector{};
        return false;
    }
    if (!d.stamp_set) {
        d.stamp_ms = now_ms;
        d.stamp_set = true;
    }
    // A closed door must stay this way longer than an open one. Settled at step 0 since 5000 ms,
    // it fires at the first sample from 7800 ms on; at step 1 from 6000 ms on.
    if (now_ms - d.stamp_ms < (s.step == 0 ? 2800 : 1000)) return false;
    d = DoorCycleDetector{};
    return true;
}

// The limit is shared with the lines that visit_door_close_candidate writes directly through the
// same counter.
void MultiplayerWorldPolicy::log_door_close_event(UObject* actor, const std::string& text) {
    if (mech.door_close_log_count >= kDoorCloseLogLimit) return;
    ++mech.door_close_log_count;
    append_policy_audit_line("door-close-v3 " + text + ": " + to_utf8(object_full_name(actor)));
}

namespace {

// Reading the outer or the flags may throw; whatever was added until then stays and the bracket is
// closed all the same.
void append_binding_label(std::string& text, const char* label, UObject* object) {
    text += std::string(" [") + label + "=" + to_utf8(object_full_name(object));
    if (is_live_object(object)) {
        try {
            text += " outer=" + to_utf8(object_full_name(object->GetOuterPrivate()));
            text += " CDO=" + bit(object->HasAnyFlags(static_cast<EObjectFlags>(0x10)));
            text += " archetype=" + bit(object->HasAnyFlags(static_cast<EObjectFlags>(0x20)));
        } catch (...) {
        }
    }
    text += "]";
}

}  // namespace

void MultiplayerWorldPolicy::run_door_close_adapter(double now_ms, UObject* pawn) {
    if (dry_run() || mech.door_close_candidates.empty() || now_ms - mech.door_close_last_ms < kClosePassIntervalMs) return;
    mech.door_close_last_ms = now_ms;
    // The number before the increment chooses the door in turn, as in the diagnostics.
    const std::uint64_t pass = mech.door_close_pass++;
    const auto pawn_at = Mech::read_root_relative_location(pawn);
    const std::vector<std::size_t> selection = select_door_close_candidates(mech.door_close_candidates, pawn_at, pass);
    for (std::size_t i = 0; i < mech.door_close_candidates.size(); ++i) {
        DoorCloseCandidate& e = mech.door_close_candidates[i];
        const bool selected = std::find(selection.begin(), selection.end(), i) != selection.end();
        // A door waiting for its animation reset is visited even when it is no longer selected.
        // Otherwise a player walking away would leave the reset unfinished.
        if ((!selected && !e.reset_pending) || e.actor.object == nullptr || e.disabled) continue;
        visit_door_close_candidate(e, now_ms);
    }
    // Visits only empty an entry. Removing it waits until here, because the selection holds
    // positions in this list.
    std::erase_if(mech.door_close_candidates, [](const DoorCloseCandidate& e) { return e.actor.object == nullptr; });
}

// Works in a fixed order: confirm the actor, give way to the synchronisation, prove how the parts
// belong together, note replaced parts, handle the lock, finish a pending reset, and only then
// look for a new fault in the door's cycle. Each stage relies on the ones before it.
void MultiplayerWorldPolicy::visit_door_close_candidate(DoorCloseCandidate& e, double now_ms) {
    UObject* actor = resolve_world_object_ref_of_class(e.actor, find_live_class(u"/Script/Engine.Actor"));
    if (actor == nullptr || !is_door_class(Mech::lower_class_path(actor))) {
        if (mech.door_close_log_count < kDoorCloseLogLimit) {
            ++mech.door_close_log_count;
            append_policy_audit_line("door-close-v3 rejected registry/world reference index=" + std::to_string(e.actor.index));
        }
        // An emptied entry has a null actor, which makes the caller remove it.
        e = DoorCloseCandidate{};
        return;
    }
    // A catalogued door the synchronisation is moving is left to it.
    if (const MechanismCatalogEntry* row = find_catalog_mechanism(lowercase_object_path(actor), Mech::lower_class_path(actor));
        row != nullptr && !e.reset_pending) {
        const auto it = mech.records.find(row->id);
        // The timers are cleared as well, so that steps moved by the synchronisation are not later
        // taken for a use by the player. A door with a pending reset does not come here and
        // finishes that first.
        if (it != mech.records.end() && (it->second.stage != 0 || it->second.close_bridge_active)) {
            e.cycle = DoorCycleDetector{};
            reset_dwell(e.open_dwell);
            reset_dwell(e.unlock_eligibility);
            return;
        }
    }

    UObject* door = Mech::read_policy_object_property(actor, u"DoorInteractive");
    UObject* interactive = Mech::read_policy_object_property(actor, u"m_InteractiveComponent");
    UObject* item = Mech::read_policy_object_property(interactive, u"m_InteractItem");
    UObject* extra = Mech::read_policy_object_property(door, u"m_DoorExtraData");
    UObject* mesh = Mech::read_policy_object_property(actor, u"m_SkeletalMeshComponent");
    UObject* anim = Mech::read_policy_object_property(mesh, u"AnimScriptInstance");
    // Each bit is one proof that the parts belong to this actor and to each other; only 255 lets
    // the adapter go on. If just the animation class differs, the mask is 127 and the log names
    // "anim-class". The extra data has no bit of its own and is covered by the presence check
    // further down.
    std::uint32_t mask = 0;
    mask |= Mech::is_inside_outer_chain(door, actor) ? 1u : 0u;
    mask |= Mech::is_inside_outer_chain(interactive, actor) ? 2u : 0u;
    mask |= Mech::is_interact_item_of(item, actor, interactive) ? 4u : 0u;
    mask |= Mech::is_inside_outer_chain(mesh, actor) ? 8u : 0u;
    mask |= Mech::is_inside_outer_chain(anim, mesh) ? 16u : 0u;
    mask |= door != nullptr && Mech::read_policy_object_property(door, u"m_InteractiveActor") == actor ? 32u : 0u;
    mask |= interactive != nullptr && door != nullptr && Mech::read_policy_object_property(door, u"m_InteractiveComponent") == interactive ? 64u : 0u;
    mask |= is_live_instance(anim) && Mech::lower_class_path(anim) == kCloseDoorAnimClass ? 128u : 0u;
    // Logged only when the mask changes, so a lasting mismatch does not use up the log limit.
    if (mask != e.binding_mask) {
        e.binding_mask = mask;
        std::string text = "binding mask=" + std::to_string(mask) + " failed=";
        for (int b = 0; b < 8; ++b) {
            if ((mask & (1u << b)) == 0) text += std::string(kBindingNames[b]) + ",";
        }
        append_binding_label(text, "item", item);
        append_binding_label(text, "actorDefinition", interactive_definition(actor));
        if (mask != 255) {
            append_binding_label(text, "door", door);
            append_binding_label(text, "interactive", interactive);
            append_binding_label(text, "mesh", mesh);
            append_binding_label(text, "anim", anim);
        }
        log_door_close_event(actor, text);
    }
    // Nothing observed through an incomplete binding may count, so all timers start again.
    if (mask != 255) {
        e.cycle = DoorCycleDetector{};
        reset_dwell(e.open_dwell);
        reset_dwell(e.unlock_eligibility);
        if (e.reset_pending) {
            // The parts changed while a reset was running, so its result can't be judged. The
            // entry is disabled and later passes skip it.
            e.reset_pending = false;
            e.disabled = true;
            log_door_close_event(actor, "reset cancelled: ownership/class changed");
        }
        return;
    }

    // The order fixes which slot of e.components each part is compared with; position 5 is the
    // animation instance.
    UObject* objects[6] = {door, interactive, item, extra, mesh, anim};
    bool present = true, changed = false;
    for (int k = 0; k < 6; ++k) {
        present = present && objects[k] != nullptr;
        const WorldObjectRef fresh = make_world_object_ref_with_serial(objects[k], current_world);
        // A replaced animation instance does not count as a change while a reset is pending, since
        // the reset of the animation mode can replace it.
        if (!same_door_ref(e.components[k], fresh) && !(k == 5 && e.reset_pending)) changed = true;
        // Stored at once, so a replacement is reported in one visit and the next one can be stable
        // again.
        e.components[k] = fresh;
    }
    if (changed) {
        // Samples of the former parts say nothing about the new ones.
        e.cycle = DoorCycleDetector{};
        reset_dwell(e.open_dwell);
    }
    const bool stable = present && !changed;

    const Mech::DoorStateSnapshot s = Mech::read_door_state_snapshot(interactive, item, extra, anim);
    // Runs ahead of the cycle logic and on unstable visits too; it receives both flags and decides
    // for itself.
    remove_keyless_lock(e, now_ms, present, stable, s, actor, interactive, item, extra, anim);

    if ((s.ordinary ? 1u : 0u) != e.last_ordinary) {
        e.last_ordinary = s.ordinary ? 1 : 0;
        log_door_close_event(actor, "eligible=" + bit(s.ordinary) + " action=" + std::to_string(s.action));
        if (!s.ordinary) {
            log_door_close_event(actor, "eligibility details item=" + to_utf8(dump_object_state_json(item)) +
                                            " extra=" + (extra != nullptr ? to_utf8(dump_object_state_json(extra)) : std::string("null")) +
                                            " interactive=" + to_utf8(dump_object_state_json(interactive)));
        }
    }

    if (e.reset_pending) {
        // The closed door must stay ordinary, unused, idle and at step 0 with unchanged parts. The
        // 5000 ms limit concerns late visits: a visit from 200 ms on already completes the reset,
        // so one that comes after 5 seconds finds it too old.
        const bool failed = !std::isfinite(now_ms) || e.reset_start_ms > now_ms || now_ms - e.reset_start_ms > 5000 || !stable ||
                            !s.ordinary || s.uses != 0 || s.busy || s.step != 0;
        // A reset begun at 1000 ms waits at 1100 and is completed at 1200.
        const bool ready = !failed && now_ms - e.reset_start_ms >= 200;
        if (!failed && !ready) return;
        // Cleared before arming, so there is one attempt, whatever it returns.
        e.reset_pending = false;
        e.cycle = DoorCycleDetector{};
        reset_dwell(e.open_dwell);
        if (ready && Mech::arm_door_closed(anim, item, interactive, actor)) {
            log_door_close_event(actor, "closed cycle ready: Action.Door, CanBeUsed=true");
            // The door has just been made usable at step 0, so the next use can be followed
            // without another idle sample.
            seed_idle_door(e.cycle, now_ms, 0);
        } else {
            e.disabled = true;
            log_door_close_event(actor, "reset cancelled/failed; no retry or forced user clearing");
        }
        return;
    }
    if (!present) {
        e.cycle = DoorCycleDetector{};
        reset_dwell(e.open_dwell);
        return;
    }
    // Called before the second test so that the detector gets this sample in any case; it depends
    // on regular ones.
    const bool cycle_fired = step_door_cycle_detector(e.cycle, now_ms, s);
    bool dwell_fired = false;
    // Catches an open door that still offers action 0 although no use was observed, for example
    // one met in that state. It must hold for one second.
    if (std::isfinite(now_ms) && s.ordinary && s.step == 1 && s.force_step == -1 && s.uses == 0 && !s.busy && s.action == 0) {
        if (dwell(e.open_dwell, now_ms, 1000)) {
            reset_dwell(e.open_dwell);
            dwell_fired = true;
        }
    } else {
        reset_dwell(e.open_dwell);
    }
    if (!cycle_fired && !dwell_fired) return;
    reset_dwell(e.open_dwell);
    // An open door needs only its action and usability set. A closed one goes through an animation
    // reset first and is armed on a later visit.
    if (s.step == 1) {
        const bool armed = Mech::arm_door_interaction(item, interactive, actor, true);
        log_door_close_event(actor, armed ? "open cycle ready: Action.Close.Door, CanBeUsed=true" : "cannot arm closing: action/property unavailable");
        if (armed) seed_idle_door(e.cycle, now_ms, 1);
        return;
    }
    // Counts the other doors, as this one is not pending yet. At eight the door is left alone; its
    // detector was cleared when it fired, so a new cycle must be seen before another attempt.
    const auto resets = std::count_if(mech.door_close_candidates.begin(), mech.door_close_candidates.end(),
                                      [](const DoorCloseCandidate& c) { return c.reset_pending; });
    if (static_cast<std::size_t>(resets) >= kMaxResets) {
        log_door_close_event(actor, "reset capacity reached; skipped");
        return;
    }
    e.reset_pending = true;
    e.reset_start_ms = now_ms;
    if (!Mech::reset_animation_mode_with_component(mesh, interactive)) {
        const WorldObjectRef same = e.actor;
        // Disables each entry that refers to the same actor, found by comparing references.
        for (DoorCloseCandidate& other : mech.door_close_candidates) {
            if (!same_door_ref(other.actor, same)) continue;
            other.reset_pending = false;
            other.disabled = true;
        }
        if (mech.door_close_log_count < kDoorCloseLogLimit) {
            ++mech.door_close_log_count;
            append_policy_audit_line("door-close-v3 animation reset failed; adapter disabled for this actor lifetime");
        }
    }
}

// Clears a lock name that no key belongs to, once the same pair has been admitted for 200 ms. The
// current names and definition are stored at the end for comparison on the next visit.
void MultiplayerWorldPolicy::remove_keyless_lock(DoorCloseCandidate& e, double now_ms, bool present, bool stable,
                                                 const Mech::DoorStateSnapshot& s, UObject* actor, UObject* interactive, UObject* item,
                                                 UObject* extra, UObject* anim) {
    UObject* definition = interactive_definition(actor);
    const WorldObjectRef fresh = make_world_object_ref_with_serial(definition, current_world);
    // Compared before the stored reference is overwritten in the next line.
    const bool definition_unchanged = same_door_ref(e.definition, fresh);
    e.definition = fresh;
    const Mech::UsableSnapshot comp = Mech::read_usable_snapshot(item, actor, interactive, extra, anim, false);
    const Mech::UsableSnapshot act = Mech::read_usable_snapshot(definition, actor, interactive, extra, anim, true);
    // Both an unread name, which is empty, and the readable "None" mean that no lock is named
    // here.
    const auto defined = [](const std::u16string& name) { return !name.empty() && name != u"None"; };
    const bool lock_defined = defined(comp.lock_name) || defined(act.lock_name);
    // The door must be closed, idle and usable, with both sides read and free of keys, puzzle keys
    // and required items. Writing is further tied to an armed, guarded session with an epoch and
    // not in dry run. A pending reset excludes it.
    const bool admitted = armed && save_guard_applied && mech.epoch != 0 && !dry_run() && present && definition != nullptr &&
                          comp.bound && act.bound && all_flags(comp) && all_flags(act) && lock_defined && !comp.lock_name.empty() &&
                          !act.lock_name.empty() && !e.reset_pending && s.ordinary && s.can_be_used && !s.busy && s.uses == 0 &&
                          s.step == 0 && (s.force_step == -1 || s.force_step == 0) && s.action == 0 &&
                          rule_of_pair(comp.lock_name, act.lock_name);
    // Written only for doors that name a lock, and only when the verdict changes.
    if (lock_defined && (admitted ? 1u : 0u) != e.last_admitted) {
        e.last_admitted = admitted ? 1 : 0;
        log_door_close_event(actor, "keyless-check109 componentLock=" + to_utf8(comp.lock_name) + " actorLock=" + to_utf8(act.lock_name) +
                                        " admitted=" + bit(admitted) + " ordinary=" + bit(s.ordinary) + " actorOrdinary=" +
                                        bit(act.ordinary) + " actorWritable=" + bit(act.bound) + " keysEmpty=" +
                                        bit(comp.keys_empty && act.keys_empty) + " puzzleKeysEmpty=" +
                                        bit(comp.puzzle_keys_empty && act.puzzle_keys_empty) + " requiredObjectsEmpty=" +
                                        bit(comp.requires_no_item && act.requires_no_item) + " usableByPlayer=" +
                                        bit(comp.usable_by_player && act.usable_by_player) + " usable=" + bit(s.can_be_used) +
                                        " busy=" + bit(s.busy) + " uses=" + std::to_string(s.uses) + " step=" + std::to_string(s.step));
    }
    // The hold counts only while the same parts, the same definition and the same two names are
    // seen from visit to visit.
    const bool sticky = stable && definition_unchanged && comp.lock_name == e.component_lock && act.lock_name == e.actor_lock;
    if (std::isfinite(now_ms) && admitted) {
        if (!sticky) e.unlock_eligibility.since_set = false;
        // The write is tried only after the hold. If it fails, the timer is kept, so the next
        // admitted visit with the same pair tries again.
        if (dwell(e.unlock_eligibility, now_ms, 200) &&
            Mech::unlock_keyless_pair(item, definition, actor, interactive, extra, anim, comp.lock_name, act.lock_name)) {
            reset_dwell(e.unlock_eligibility);
            // Limits the log lines per entry; further unlocks still happen.
            if (e.unlock_log_count < 4) {
                ++e.unlock_log_count;
                log_door_close_event(actor, "keyless-unlock109 pair verified: componentBefore=" + to_utf8(comp.lock_name) +
                                                " actorBefore=" + to_utf8(act.lock_name) +
                                                " componentAfter=None actorAfter=None difficultyAfter=0/0; keys/puzzles empty component=" +
                                                to_utf8(object_full_name(item)) + " actorDefinition=" + to_utf8(object_full_name(definition)));
            }
        }
    } else {
        reset_dwell(e.unlock_eligibility);
    }
    // The names as read before any unlocking, so a visit after a successful one sees them as
    // changed.
    e.component_lock = comp.lock_name;
    e.actor_lock = act.lock_name;
}

}  // namespace VekMP
