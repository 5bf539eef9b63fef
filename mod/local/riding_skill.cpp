/*
 * Lets the local player mount natively for one riding trial and later asks the game to end the
 * ride. arm_native_riding_skill checks pawn, mount, distance and tags, stores references to them
 * in the trial, and grants the riding tag when it is absent. send_end_ride_gameplay_event works
 * from those stored references and handles, so arming has to come first. pack_mount_observe_values
 * stands apart and flattens one mount observation into event arguments. The links are optional
 * callbacks, tested before they are called.
 */
#include "mod/local/riding_skill.hpp"

#include <array>
#include <cmath>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

void riding_skill_log(const RidingSkillLinks& links, std::u16string_view line) {
    if (links.riding_log) links.riding_log(line);
}
void log_status(const RidingSkillLinks& links) {
    if (links.log_riding_status) links.log_riding_status();
}

// Follows the controller's Player, which is a LocalPlayer for a player on this machine and a net
// connection for a remote one on a server.
bool controller_is_local(UObject* controller) {
    UObject* player = is_live_object(controller) ? read_object_property(controller, u"Player") : nullptr;
    if (!is_live_object(player)) return false;
    UObject* cls = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.LocalPlayer");
    return is_live_object(cls) && cls->IsA(UClass::StaticClass()) && player->IsA(static_cast<UClass*>(cls));
}

// A captured reference that resolves again, else an empty one.
ObjectReference captured(UObject* object) {
    ObjectReference r = capture_object_reference(object);
    return resolve_object_reference(r) != nullptr ? r : ObjectReference{};
}

}  // namespace

void arm_native_riding_skill(RidingTrial* trial, const RidingSkillLinks& links, UObject* pawn) {
    try {
        // A repeated request from the same pawn is answered as a success without touching the tag.
        // After a failed arming this test does not match and the next one rejects the call,
        // because armed stays true.
        if (trial != nullptr && trial->armed && !trial->arm_failed && pawn != nullptr && pawn == trial->armed_human_ref.object &&
            resolve_object_reference(trial->armed_human_ref) == pawn) {
            riding_skill_log(links, u"already-armed temporary-skill-unchanged");
            log_status(links);
            return;
        }
        if (trial == nullptr || trial->armed || trial->spawn_busy || trial->ride_busy || pawn == nullptr || pawn != trial->human_pawn ||
            resolve_object_reference(trial->human) != pawn || resolve_object_reference(trial->mount) == nullptr) {
            riding_skill_log(links, u"arm-rejected spawn-not-ready-or-already-armed");
            return;
        }
        UObject* mount = resolve_object_reference(trial->mount);
        UObject* controller = read_object_property(pawn, u"Controller");
        if (resolve_pawn_controller_pair(pawn, controller, controller_is_local(controller)).kind != 1) return;

        const auto at = read_pawn_root_pose(pawn);
        const auto there = read_pawn_root_pose(mount);
        // A pose that could not be read makes the distance NaN, which the finite test rejects.
        // Engine units are centimetres: offsets of 300, 200 and 100 give about 374 and pass, while
        // 300, 300 and 0 give about 424 and fail.
        const double distance = at && there ? std::hypot(there->x - at->x, there->y - at->y, there->z - at->z) : NAN;
        if (!std::isfinite(distance) || distance > 400.0) {
            riding_skill_log(links, u"arm-rejected approach-mount-within-4-metres");
            return;
        }
        UObject* component = find_pawn_ability_system_component(pawn);
        const TagRead riding = has_gameplay_tag_exact(component, u"Skill.Riding");
        const TagRead blocked = has_gameplay_tag_exact(component, u"State.RidingBlocked");
        // Both reads have to work, though only the blocked tag rejects by its value; whether the
        // riding tag is present decides later if it is granted.
        if (!riding.ok || !blocked.ok || blocked.has) {
            riding_skill_log(links, u"arm-rejected tag-contract-or-native-riding-blocked");
            return;
        }
        // All five references are gathered in locals and checked before the trial is written, so a
        // missing one leaves its armed fields as they were.
        const ObjectReference human_ref = captured(pawn), controller_ref = captured(controller), mount_ref = captured(mount),
                              component_ref = captured(component);
        ObjectReference spawn_ref = trial->spawn;
        if (resolve_object_reference(spawn_ref) == nullptr) spawn_ref = {};
        if (human_ref.object == nullptr || controller_ref.object == nullptr || mount_ref.object == nullptr || spawn_ref.object == nullptr ||
            component_ref.object == nullptr) {
            riding_skill_log(links, u"arm-rejected captured-identity-unavailable");
            if (links.forget_local_mount_pair) links.forget_local_mount_pair();
            return;
        }
        trial->armed_human_ref = human_ref;
        trial->armed_controller_ref = controller_ref;
        trial->armed_mount_ref = mount_ref;
        trial->armed_spawn_ref = spawn_ref;
        trial->armed_component_ref = component_ref;
        trial->armed_human = human_ref.handle;
        trial->armed_controller = controller_ref.handle;
        trial->armed_mount = mount_ref.handle;
        trial->armed_spawn = spawn_ref.handle;
        // Set before the grant, so from here on a failure is recorded in arm_failed and does not
        // reopen the trial for another arming.
        trial->armed = true;
        if (links.log_ride_snapshot) links.log_ride_snapshot(pawn, mount, controller, u"before-skill-grant");
        if (!riding.has) {
            // Marked ahead of the call, so the grant stays on record even if the call throws. A
            // riding tag the pawn already had leaves the flag untouched.
            trial->skill_granted_by_mod = true;
            if (!set_loose_gameplay_tag(component, true)) {
                trial->arm_failed = true;
                riding_skill_log(links, u"arm-failed skill-grant-contract");
            }
        }
        if (has_gameplay_tag_exact(component, u"Skill.Riding").has) {
            riding_skill_log(links, u"armed native-interaction-enabled; exact-owner-pair; multiplayer-transport-separate");
            log_status(links);
        } else {
            trial->arm_failed = true;
            riding_skill_log(links, u"arm-failed skill-readback");
        }
    } catch (...) {
    }
}

bool send_end_ride_gameplay_event(RidingTrial* trial, const RidingSkillLinks& links) {
    static constexpr std::array<ParameterContract, 1> contract{{{u"EventTag", 8, kParamStruct, 8, false}}};
    if (trial == nullptr) return false;
    try {
        UObject* mount = resolve_object_reference(trial->armed_mount_ref);
        UObject* human = resolve_object_reference(trial->armed_human_ref);
        if (mount == nullptr || human == nullptr || resolve_object_reference(trial->armed_spawn_ref) == nullptr) return false;
        UObject* controlled = links.local_controlled_pawn ? links.local_controlled_pawn() : nullptr;
        const WeakObjectHandle handle = is_live_object(controlled) ? make_weak_object_handle(controlled) : 0;
        // The event goes to whichever pawn the player controls now, mount or human, compared by
        // the handles stored at arming. Any other pawn gives a null target.
        UObject* target = handle == 0 ? nullptr : same_object_handle(handle, trial->armed_mount) ? mount
                                              : same_object_handle(handle, trial->armed_human) ? human
                                                                                               : nullptr;
        UObject* component = find_pawn_ability_system_component(target);
        if (component == nullptr) return false;
        ContractCall call = prepare_contract_call(component, u"BP_SendGameplayEvent",
                                                  u"/Script/Vek.ThalozAbilitySystemComponent:BP_SendGameplayEvent", contract);
        // Evaluated left to right: the engine function runs only when it was found and the tag was
        // written into its parameter block. True says that the event was sent, not that the ride
        // has ended.
        const bool ran = call.function != nullptr && write_gameplay_tag_param(call, u"EventTag", u"End.Action.Ride") &&
                         try_process_event(call.target, call.function, call.block.data());
        riding_skill_log(links, ran ? u"native-end-event sent; awaiting-human-possession" : u"native-end-event rejected");
        return ran;
    } catch (...) {
        return false;
    }
}

// The values carry no names, so their order matters: four integers, the pose, the clock, the
// montage state, then the saddle. The loop variables turn the first four into int64 and the pose
// and saddle values into double.
std::vector<Net::EventArgument> pack_mount_observe_values(const MountObservation& o) {
    std::vector<Net::EventArgument> values;
    values.reserve(30);
    for (std::int64_t v : {o.trial_id, o.sequence, o.riding_phase, o.speed_class}) values.emplace_back(v);
    for (double v : o.pose) values.emplace_back(v);
    values.emplace_back(o.clock_seconds);
    values.emplace_back(o.montage_state);
    for (double v : o.saddle) values.emplace_back(v);
    return values;
}

}  // namespace VekMP
