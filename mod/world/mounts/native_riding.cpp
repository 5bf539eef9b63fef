/*
 * Follows the local player's ride on the trial mount by reading the game's own objects, and ends
 * it by sending the end-ride event until the player is back on foot. confirm_native_riding is the
 * repeated driver: it takes the pending command, arms the pair, reads attachment, seat and
 * montage, and updates the shared MountWork state. Once the releasing flag is set there, it calls
 * release_mount_trial on each pass until the pair is no longer armed. A recovery request only sets
 * that flag and its timers, so the teardown itself stays in release_mount_trial.
 */
#include "mod/world/mounts/native_riding.hpp"

#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/world/state/script_events.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Time a mount or dismount may take: a pair that stays in state 0 past it is released, and a
// release that waits this long starts to log that it is still waiting.
constexpr std::uint64_t kTransitionMs = 15000;

// An object property of the object's class chain, read only when it is one.
bool read_object_checked(UObject* object, std::u16string_view name, UObject*& out) {
    // Cleared first, so a false return leaves null. True with null means the property was read and
    // is empty, which callers need to tell a detached root from a failed read.
    out = nullptr;
    if (!is_live_object(object)) return false;
    RC::Unreal::FProperty* property = find_class_property_checked(object, name);
    if (property == nullptr || !property->IsA<RC::Unreal::FObjectProperty>()) return false;
    out = read_object_property(object, name);
    return true;
}

// Empty means the component or its flag could not be read, which is not the same as false.
// read_local_mount_attachment passes that difference on; confirm_native_riding treats unreadable
// as not unmounting.
std::optional<bool> unmounting_flag(UObject* mount) {
    UObject* component = get_object_property_by_name(mount, u"ThalozMountComponentAS");
    if (!is_live_object(component)) return std::nullopt;
    RC::Unreal::FProperty* property = find_class_property_checked(component, u"m_IsUnmounting");
    if (property == nullptr || !property->IsA<RC::Unreal::FBoolProperty>()) return std::nullopt;
    return read_bool_property_value(component, u"m_IsUnmounting");
}

std::optional<std::u16string> name_property(UObject* object, std::u16string_view name) {
    RC::Unreal::FProperty* property = find_class_property_checked(object, name);
    // The name is copied straight from object memory, so type and element size are checked first;
    // another layout gives an empty result instead of a misread name.
    if (property == nullptr || !property->IsA<RC::Unreal::FNameProperty>() || property->GetElementSize() != 8) return std::nullopt;
    RC::Unreal::FName value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(object) + property->GetOffset_Internal(), sizeof value);
    return value.ToString();
}

UObject* anim_instance_of(UObject* character) {
    UObject* mesh = get_object_property_by_name(character, u"Mesh");
    if (!is_live_object(mesh)) return nullptr;
    UObject* instance = get_object_property_by_name(mesh, u"AnimScriptInstance");
    if (!is_live_object(instance)) instance = get_object_property_by_name(mesh, u"PostProcessAnimInstance");
    return is_live_object(instance) ? instance : nullptr;
}

// Goes through the stored controller, so it gives the pawn possessed now, which need not be the
// stored rider.
UObject* controlled_pawn() {
    UObject* controller = resolve_object_reference(local_mount_pair().controller);
    return controller != nullptr ? read_object_property(controller, u"Pawn") : nullptr;
}

// The callbacks capture nothing and look up their state when called, so a fresh bundle can be
// built for each use.
RidingSkillLinks riding_links() {
    RidingSkillLinks links;
    links.riding_log = [](std::u16string_view line) { mount_riding_log(line); };
    links.log_riding_status = [] { describe_mount_riding_status(); };
    links.log_ride_snapshot = [](UObject* pawn, UObject* mount, UObject* controller, std::u16string_view phase) {
        log_ride_input_snapshot(pawn, mount, controller, phase, true);
    };
    links.local_controlled_pawn = [] { return controlled_pawn(); };
    links.forget_local_mount_pair = [] { reset_local_mount_tracking(); };
    return links;
}

// Arms the riding skill for the trial's owner pawn and mount; the world of the pair is kept beside it.
void arm_riding(UObject* pawn) {
    MountWork& w = mount_work();
    RidingTrial& r = w.riding;
    const MountTrialRequests& requests = mount_trial_requests();
    // The trial's values are copied only while nothing is armed; a second ride command cannot swap
    // the pair under a running ride.
    if (!r.armed) {
        r.human_pawn = w.trial.owner_pawn.object;
        r.human = w.trial.owner_pawn;
        r.mount = w.trial.mount;
        r.spawn = w.trial.spawn_request;
        r.spawn_busy = w.trial.spawn_in_flight;
        r.ride_busy = requests.mount_trial_cleanup_requested != 0;
    }
    const bool was_armed = r.armed;
    arm_native_riding_skill(&r, riding_links(), pawn);
    // Only the pass that goes from unarmed to armed records the world. A pair that armed with a
    // failure starts its release at once.
    if (r.armed && !was_armed) {
        w.native.world = capture_object_reference(resolve_object_reference(w.trial.world));
        if (r.arm_failed) w.native.releasing = true;
    }
}

}  // namespace

MountPairState read_local_mount_pair_state() {
    const ArmedMountPair armed = armed_mount_pair();
    if (armed.active == 0) return {};
    // Takes the clock and the transition deadline into account, unlike the plain classification in
    // confirm_native_riding, so a pair that is still boarding or dismounting can be told apart.
    return classify_mount_attachment_pending(find_local_rider_and_mount(local_mount_pair()), armed, Platform::tick_count_ms(),
                                             mount_work().native.transition_deadline);
}

bool read_local_mount_attachment(const MountPairSnapshot& snapshot) {
    const ArmedMountPair armed = armed_mount_pair();
    if (armed.active == 0) return false;
    const LocalMountPair pair = local_mount_pair();
    // Each value is paired with whether it was read, so a failed read is not mistaken for a
    // missing parent or a cleared flag. An exception counts as not on foot, which keeps a release
    // waiting instead of finishing it on bad data.
    MountDismountReads reads;
    try {
        UObject* root = get_object_property_by_name(resolve_object_reference(pair.rider), u"RootComponent");
        UObject* parent = nullptr;
        reads.attach_parent_read = read_object_checked(root, u"AttachParent", parent);
        reads.attach_parent_null = parent == nullptr;
        const std::optional<bool> unmounting = unmounting_flag(resolve_object_reference(pair.mount));
        reads.unmounting_read = unmounting.has_value();
        reads.unmounting = unmounting.value_or(false);
    } catch (...) {
        return false;
    }
    return mount_pair_back_on_foot(snapshot, armed, reads);
}

bool is_local_pawn_mount_riding(UObject* pawn) {
    if (armed_mount_pair().active == 0 || pawn == nullptr) return false;
    const LocalMountPair pair = local_mount_pair();
    // The raw pointer and the resolved reference must both match, so a stale rider pointer is not
    // enough. After that the pawn counts as riding until it is proven on foot, boarding and
    // dismounting included.
    if (pawn != pair.rider.object || resolve_object_reference(pair.rider) != pawn) return false;
    return !read_local_mount_attachment(find_local_rider_and_mount(pair));
}

bool is_local_pawn_on_saddle_socket() {
    try {
        const LocalMountPair pair = local_mount_pair();
        UObject* root = get_object_property_by_name(resolve_object_reference(pair.rider), u"RootComponent");
        UObject* mesh = get_object_property_by_name(resolve_object_reference(pair.mount), u"Mesh");
        UObject* parent = nullptr;
        // Attachment to some other component is not enough: the parent must be the mount's mesh,
        // and only then is the socket name compared.
        if (!is_live_object(root) || !is_live_object(mesh) || !read_object_checked(root, u"AttachParent", parent) || parent != mesh) return false;
        const std::optional<std::u16string> socket = name_property(root, u"AttachSocketName");
        return socket && *socket == u"SaddleSocket";
    } catch (...) {
        return false;
    }
}

// The path is written before the position is asked for, so a false result can still leave a path
// behind; test the result before using it. A null position skips the second engine call.
bool current_montage(UObject* character, std::u16string& path, double* position) {
    UObject* instance = anim_instance_of(character);
    WorldCall call;
    if (instance == nullptr || !call.prepare(instance, u"GetCurrentActiveMontage", 64) || !call.run()) return false;
    UObject* montage = call.get<UObject*>(u"ReturnValue").value_or(nullptr);
    if (!is_live_object(montage)) return false;
    path = montage->GetPathName();
    if (position != nullptr) {
        WorldCall at;
        if (!at.prepare(instance, u"Montage_GetPosition", 128) || !at.set_object(u"Montage", montage) || !at.run()) return false;
        const std::optional<float> value = at.get<float>(u"ReturnValue");
        if (!value) return false;
        *position = *value;
    }
    return true;
}

bool is_stroke_montage_playing() {
    const MountWork& w = mount_work();
    UObject* pawn = resolve_object_reference(w.trial.owner_pawn);
    UObject* mount = resolve_object_reference(w.trial.mount);
    if (pawn == nullptr || mount == nullptr) return false;
    // Rider and mount must both be in the stroke animation, at a position from 0 to 8. One of them
    // alone, or an unreadable position, gives false.
    for (UObject* character : {pawn, mount}) {
        std::u16string path;
        double position = -1;
        if (!current_montage(character, path, &position) || path.find(u"/StrokeScavengerAdult/") == std::u16string::npos ||
            !std::isfinite(position) || position < 0 || position > 8) {
            return false;
        }
    }
    return true;
}

bool is_mount_transition_montage_playing() {
    std::u16string path;
    if (!current_montage(resolve_object_reference(local_mount_pair().rider), path, nullptr)) return false;
    // Matches on the common start of the asset names, so the side does not matter:
    // A_Man_Mount_ScavengerAdult_Left_NewRoot counts as well as the dismount to the right.
    return path.find(u"A_Man_Mount_ScavengerAdult_") != std::u16string::npos || path.find(u"A_Man_Dismount_ScavengerAdult_") != std::u16string::npos;
}

void request_mount_recovery(std::u16string_view reason) {
    MountWork& w = mount_work();
    NativeRidingState& n = w.native;
    // A release already under way keeps its first reason and its timers; a repeated request
    // changes nothing.
    if (armed_mount_pair().active == 0 || n.releasing) return;
    const std::uint64_t now = Platform::tick_count_ms();
    n.releasing = true;
    n.recovery_started_at = now;
    // Zero makes the next release pass send the end-ride event immediately instead of waiting out
    // the resend interval.
    n.next_end_event_at = 0;
    // The comparison guards the unsigned subtraction, which would wrap to a huge age if the start
    // lay after now.
    const std::uint64_t age = n.inconsistency_timed && now >= n.inconsistent_since ? now - n.inconsistent_since : 0;
    mount_riding_log(u"recovery-request reason=" + std::u16string(reason) + u" saddleAttached=" + (is_local_pawn_on_saddle_socket() ? u"1" : u"0") +
                     u" seatConfirmed=" + (n.seat_confirmed ? u"1" : u"0") + u" recoveryGraceMs=" + (n.tolerant ? u"6000" : u"500") +
                     u" recoveryAgeMs=" + widen_ascii(std::to_string(age)));
}

// Meant to be called again until it returns true. Each call does what is possible now: remove the
// granted skill tag, ask the game to end the ride, and finally clear the tracking once the rider
// is off.
bool release_mount_trial() {
    MountWork& w = mount_work();
    NativeRidingState& n = w.native;
    MountTrialRequests& requests = mount_trial_requests();
    // A ride command still waiting would otherwise arm a pair again after the release.
    requests.pending_ride_command.clear();
    // A running stroke animation holds everything back; no tag is removed and no event is sent
    // until it has finished.
    if (is_stroke_montage_playing()) return false;
    // An unarmed pair alone does not end the work, because the skill tag granted for the ride may
    // still have to be taken away.
    if (armed_mount_pair().active == 0 && !w.riding.skill_granted_by_mod) return true;
    const std::uint64_t now = Platform::tick_count_ms();
    n.releasing = true;
    const LocalMountPair pair = local_mount_pair();
    const bool foot_restored = read_local_mount_attachment(find_local_rider_and_mount(pair));
    bool skill_done = true;
    if (w.riding.skill_granted_by_mod) {
        UObject* component = resolve_object_reference(w.riding.armed_component_ref);
        // With the component gone there is nothing left to take the tag from. With a live
        // component, a failed removal keeps the flag set, so the next call tries again.
        if (component == nullptr) {
            w.riding.skill_granted_by_mod = false;
        } else if (resolve_object_reference(n.world) != nullptr && set_loose_gameplay_tag(component, false)) {
            w.riding.skill_granted_by_mod = false;
            mount_riding_log(u"temporary-skill removed-one-owned-count; persistent-skill-untouched");
        } else {
            skill_done = false;
        }
    }
    UObject* rider = resolve_object_reference(pair.rider);
    UObject* mount = resolve_object_reference(pair.mount);
    // Waits for the game's detach only while rider, mount and world all exist. If one of them is
    // gone there is nothing left to detach, and the release goes on to finish.
    if (rider != nullptr && mount != nullptr && resolve_object_reference(pair.world) != nullptr && !foot_restored) {
        if (n.recovery_started_at == 0) n.recovery_started_at = now;
        if (now - n.recovery_started_at >= kTransitionMs && now >= n.next_await_log_at) {
            n.next_await_log_at = now + 10000;
            mount_riding_log(u"recovery-still-awaiting-native-detach; no-forced-teleport-or-possession");
        }
        // This function runs on each pass while releasing, so the event is limited to one every
        // five seconds.
        if (now >= n.next_end_event_at) {
            n.next_end_event_at = now + 5000;
            // A new deadline is set only if there is none or the pair was last seen riding;
            // otherwise resending the event would keep pushing it back.
            if (n.transition_deadline == 0 || n.last_pair_state == 2) n.transition_deadline = now + kTransitionMs;
            send_end_ride_gameplay_event(&w.riding, riding_links());
            describe_mount_riding_status();
        }
        return false;
    }
    // Being on foot is not enough: a tag that could not be removed keeps the pair tracked for
    // another try.
    if (!skill_done) return false;
    log_ride_input_snapshot(rider, mount, resolve_object_reference(pair.controller), u"released", true);
    mount_riding_log(u"trial-released native-human-restored-or-world-gone");
    // Requested only now, when the rider is off the mount or part of the pair no longer exists, so
    // this path does not ask for the mount's cleanup under a seated player.
    requests.mount_trial_cleanup_requested = 1;
    reset_local_mount_tracking();
    return true;
}

void confirm_native_riding(UObject* pawn, bool connected, const std::filesystem::path& runtime_folder, bool play_allowed) {
    try {
        set_mount_log_folder(runtime_folder);
        MountWork& w = mount_work();
        NativeRidingState& n = w.native;
        MountTrialRequests& requests = mount_trial_requests();
        const std::uint64_t now = Platform::tick_count_ms();
        if (!connected || !play_allowed) {
            requests.pending_ride_command.clear();
            if (armed_mount_pair().active != 0) n.releasing = true;
        }
        if (!requests.pending_ride_command.empty()) {
            // The command is emptied before it is carried out, so it runs once even if arming
            // throws.
            const std::string command = std::exchange(requests.pending_ride_command, {});
            if (command == "ride") {
                arm_riding(pawn);
            } else if (armed_mount_pair().active != 0) {
                // Any command other than "ride" ends an armed ride.
                n.releasing = true;
                n.transition_deadline = now + kTransitionMs;
            }
        }
        const ArmedMountPair armed = armed_mount_pair();
        if (armed.active == 0) return;
        const LocalMountPair pair = local_mount_pair();
        const MountPairSnapshot snapshot = find_local_rider_and_mount(pair);
        const std::uint32_t level = classify_mount_attachment(snapshot, armed).state;
        const bool foot_restored = read_local_mount_attachment(snapshot);
        const bool on_saddle = is_local_pawn_on_saddle_socket();
        const bool unmounting = unmounting_flag(resolve_object_reference(pair.mount)).value_or(false);
        bool in_transit = false;
        // The game's unmounting flag decides first. Once riding was confirmed, a broken pair
        // counts as transit only while a mount or dismount montage plays; before that, anything
        // not on foot is taken as boarding.
        if (unmounting) {
            in_transit = true;
        } else if (n.native_riding_confirmed) {
            in_transit = !foot_restored && !(level == 2 && on_saddle) && is_mount_transition_montage_playing();
        } else {
            in_transit = !foot_restored;
        }
        if (!n.releasing) {
            if (foot_restored) {
                n.inconsistent_since = 0;
                n.inconsistency_timed = n.seat_confirmed = n.tolerant = false;
            } else if (level == 2 && on_saddle) {
                // The old value is kept so that the seat is logged once per boarding and not on
                // each pass.
                const bool before = n.seat_confirmed;
                n.seat_confirmed = true;
                n.inconsistent_since = 0;
                n.inconsistency_timed = n.tolerant = false;
                if (!before) mount_riding_log(u"native-seat-confirmed reciprocal-pair-and-saddle; boarding-complete");
            } else {
                // Starts timing at the first inconsistent pass, and starts over if the clock lies
                // before the stored start, so the subtraction below cannot wrap.
                if (!n.inconsistency_timed || now < n.inconsistent_since) {
                    n.inconsistent_since = now;
                    n.inconsistency_timed = true;
                }
                // Once set, the longer limit stays until the pair is consistent again. With the
                // trouble starting at 1000 ms, a confirmed seat is given up at 1500 ms, a boarding
                // or dismount at 7000 ms.
                if (!n.seat_confirmed || in_transit) n.tolerant = true;
                if (now - n.inconsistent_since >= (n.tolerant ? 6000u : 500u)) request_mount_recovery(u"inconsistent-native-pair");
            }
        }
        if (level == 2) {
            n.native_riding_confirmed = true;
            if (n.last_pair_state != 2) mount_riding_log(u"native-riding-confirmed reciprocal-pair");
            // Moved on with each riding pass, so the 15 seconds count from the last pass that saw
            // the full pair.
            n.transition_deadline = now + kTransitionMs;
        } else if (level == 0 && n.transition_deadline == 0) {
            n.transition_deadline = now + kTransitionMs;
        } else {
            // The confirmed flag is cleared here, so a dismount is logged once and gets one new
            // deadline.
            if (foot_restored && n.native_riding_confirmed) {
                mount_riding_log(u"native-dismount-confirmed human-controller-restored");
                n.native_riding_confirmed = false;
                n.transition_deadline = now + kTransitionMs;
            } else if (level == 1) {
                n.transition_deadline = now + kTransitionMs;
            }
        }
        // Example: the last deadline was set at 20000 ms, so a pair still in state 0 at 35000 ms
        // is released. The check comes after the updates above, which may just have extended the
        // deadline.
        if (level == 0 && n.transition_deadline != 0 && now >= n.transition_deadline) n.releasing = true;
        if (requests.mount_trial_cleanup_requested != 0) n.releasing = true;
        const std::uint32_t state = read_local_mount_pair_state().state;
        const char16_t* phase = n.releasing ? u"releasing" : state == 2 ? u"riding" : foot_restored ? u"on-foot" : u"transition";
        log_ride_input_snapshot(resolve_object_reference(pair.rider), resolve_object_reference(pair.mount), resolve_object_reference(pair.controller),
                                phase, false);
        // Status goes out on a change and otherwise every ten seconds. The stored state is brought
        // up to date here before the release below reads it.
        if (state != n.last_pair_state || now >= n.next_status_at) {
            n.next_status_at = now + 10000;
            describe_mount_riding_status();
            n.last_pair_state = state;
        }
        if (n.releasing) release_mount_trial();
    } catch (...) {
    }
}

}  // namespace VekMP
