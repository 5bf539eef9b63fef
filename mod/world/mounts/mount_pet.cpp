/*
 * Switches on an interactive component that serves a nearby mount, so that the local player can
 * use it, and switches it off again later. find_pet_interaction_target is the poll: it drops old
 * state when the mount changes, then offers components from the mount and from what the pawn's
 * sensors report to enable_pet_interaction. The first one that passes the checks there is
 * captured, which ends the scanning until clear_pet_interaction empties the record. The functions
 * share that one record without a lock, so they must run on the same thread.
 */
#include "mod/world/mounts/mount_pet.hpp"

#include <cmath>
#include <vector>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr const char16_t* kInteractive = u"/Script/Vek.InteractiveComponent";

// enabled_component is also set for a component that was usable already; only enabled_by_us says
// that there is a change to undo.
struct PetInteractionState {
    ObjectReference pet_target, enabled_component;
    bool enabled_by_us = false;
    std::uint64_t next_scan_at = 0, next_await_log_at = 0;
};
// Created on first use and never freed, so no destructor touches the references at process exit.
PetInteractionState& pet() {
    static auto* state = new PetInteractionState();
    return *state;
}

std::u16string mount_pet_bit(std::optional<bool> value) { return value.value_or(false) ? u"1" : u"0"; }

// The actor's components of the interactive class, at most 32: those its class creates and those
// added at run time.
std::vector<UObject*> interactive_components(UObject* actor) {
    std::vector<UObject*> out = list_components_of_class(actor, kInteractive);
    if (out.size() > 32) out.resize(32);
    return out;
}

}  // namespace

// Undoes only a change made here. The reference is resolved first, because the component may have
// gone together with its mount.
void clear_pet_interaction() {
    PetInteractionState& p = pet();
    if (p.enabled_by_us) {
        if (UObject* component = resolve_object_reference(p.enabled_component)) set_can_be_used(component, false);
    }
    // Zeroes the scan and log times too, so the next mount is scanned without waiting.
    p = PetInteractionState{};
}

// A return before the capture leaves the record untouched, so a later scan can try the same
// component again.
void enable_pet_interaction(UObject* component, UObject* mount) {
    PetInteractionState& p = pet();
    if (p.enabled_component.object != nullptr || !is_live_object(component) || !is_object_of_class_path(component, kInteractive)) return;
    UObject* item = get_object_property_by_name(component, u"m_InteractItem");
    if (!is_live_object(item)) return;
    const std::u16string item_class = item->GetClassPrivate()->GetPathName();
    // The path must be equal, so a subclass of either item class is refused.
    if (item_class != u"/Script/Angelscript.PetCharacterInteractionScavenger" && item_class != u"/Script/Angelscript.PetInteractiveObject_Scavenger") return;
    // The component itself names the actor it serves. This matters for components found through
    // the sensors, which can sit on another actor.
    WorldCall target;
    if (!target.prepare(component, u"GetActorToInteract", 64) || !target.run() || target.get<UObject*>(u"ReturnValue").value_or(nullptr) != mount) return;
    const std::optional<bool> can = read_bool_property_value(component, u"m_CanBeUsed");
    const std::optional<bool> used = read_bool_property_value(component, u"m_IsBeingUsed");
    const std::optional<bool> disabled = read_bool_property_value(component, u"m_ForceDisableInteraction");
    if (!can || !used || !disabled || *used) return;
    // Captured before the usable test: a component that is already usable, or force-disabled, ends
    // the scanning as well but is not changed.
    p.enabled_component = capture_object_reference(component);
    mount_pet_log(u"native-pet-component definition=" + item_class + u" usable=" + mount_pet_bit(can) + u" forceDisabled=" + mount_pet_bit(disabled));
    if (!*can && !*disabled) {
        // The setter's result decides whether the change is undone later; the value read back only
        // picks the log line.
        p.enabled_by_us = set_can_be_used(component, true);
        const bool now_usable = read_bool_property_value(component, u"m_CanBeUsed").value_or(false);
        mount_pet_log(p.enabled_by_us && now_usable ? u"pet-use-enabled temporary-instance-only" : u"pet-use-enable-rejected schema");
    }
    mount_pet_log(u"definition-player-usable=" + widen_ascii(std::to_string(read_byte_property(item, u"m_UsableByPlayer").value_or(0))));
    log_ufunction_signatures(item->GetClassPrivate(), false);
    if (UObject* ability = find_class_default_object(u"/Script/Angelscript.GA_Pet")) describe_ability_policy(ability);
}

void find_pet_interaction_target(UObject* pawn, UObject* mount, std::uint64_t now) {
    PetInteractionState& p = pet();
    // Equal pointers are not enough: the reference must still resolve, or the state of a destroyed
    // mount could pass to an object at the same address.
    if (mount != p.pet_target.object || resolve_object_reference(p.pet_target) != mount) {
        clear_pet_interaction();
        p.pet_target = capture_object_reference(mount);
    }
    if (p.enabled_component.object != nullptr || now < p.next_scan_at || is_local_pawn_mount_riding(pawn)) return;
    p.next_scan_at = now + 500;
    Vector3d a, b;
    // Height counts in this distance: an offset of (300, 200, 200) is about 412 and too far. The
    // next try comes 500 ms later, as the scan time is already spent.
    if (!get_actor_location_finite(pawn, a) || !get_actor_location_finite(mount, b) || std::hypot(a.x - b.x, a.y - b.y, a.z - b.z) > 400.0) return;
    if (!is_live_object(RC::Unreal::UObjectGlobals::FindObject(RC::Unreal::UClass::StaticClass(), nullptr, kInteractive))) return;
    for (UObject* component : interactive_components(mount)) enable_pet_interaction(component, mount);
    std::u16string nearest_name = u"none";
    for (UObject* component : list_components_of_class(pawn, u"/Script/Vek.InteractSensor")) {
        WorldCall nearest;
        if (!nearest.prepare(component, u"GetNearestInteraction", 64) || !nearest.run()) continue;
        UObject* actor = nearest.get<UObject*>(u"ReturnValue").value_or(nullptr);
        if (!is_live_object(actor)) continue;
        nearest_name = actor->GetFullName();
        if (is_object_of_class_path(actor, u"/Script/Engine.Actor") && actor->GetWorld() == mount->GetWorld())
            for (UObject* c : interactive_components(actor)) enable_pet_interaction(c, mount);
    }
    if (p.enabled_component.object == nullptr && now >= p.next_await_log_at) {
        p.next_await_log_at = now + 5000;
        mount_pet_log(u"pet-component-awaiting-exact-target nearest=" + nearest_name);
    }
}

}  // namespace VekMP
