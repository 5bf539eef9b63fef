/*
 * Exchanges mount state with the server through events of one resource. An offer is answered with
 * a ready event, a grant starts the spawn trial, and while the granted mount exists its pose is
 * sampled and sent as observations. Relayed states travel the other way and are applied to the
 * remote mounts. update_mount_sync drives the outgoing side and handle_mount_sync_event the
 * incoming side, both working on one MountSyncSession, in which a non-zero grant_id means a grant
 * is held. Outgoing events need a sender set through set_mount_sync_sender; until then each send
 * reports failure.
 */
#include "mod/world/mounts/mount_sync.hpp"

#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/riding_skill.hpp"
#include "mod/world/mounts/mount_pet.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/mount_sync_messages.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "mod/world/mounts/remote_mounts.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/world/state/script_events.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

std::function<bool(const Net::ResourceEventMessage&)>& sender() {
    static auto* s = new std::function<bool(const Net::ResourceEventMessage&)>();
    return *s;
}

UObject* mount_world_of(UObject* object) {
    try {
        return is_live_object(object) ? object->GetWorld() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::optional<Vector3d> location_of(UObject* actor) {
    Vector3d at;
    return get_actor_location_finite(actor, at) ? std::optional<Vector3d>(at) : std::nullopt;
}

std::optional<Vector3d> rotation_of(UObject* actor) {
    try {
        if (!is_live_object(actor)) return std::nullopt;
        const RC::Unreal::FRotator r = RC::Unreal::ActorHelpers::K2_GetActorRotation(static_cast<RC::Unreal::AActor*>(actor));
        return Vector3d{r.Pitch, r.Yaw, r.Roll};
    } catch (...) {
        return std::nullopt;
    }
}

// The address must match and the stored reference must still resolve to it, so a matching address
// alone is not accepted as the trial's owner.
bool owns_trial(UObject* pawn) {
    const MountSpawnTrial& t = mount_work().trial;
    return pawn != nullptr && pawn == t.owner_pawn.object && resolve_object_reference(t.owner_pawn) == pawn;
}

// Sorts horizontal speed into classes 0 to 3; vertical speed is ignored. A velocity of (120, 160)
// has speed 200, which is no longer below 200 and so gives 2. Movement modes 3 and 4 override the
// speed class with 4 and 5, and an unreadable velocity counts as 0.
std::uint8_t locomotion_of(UObject* mount) {
    UObject* movement = get_object_property_by_name(mount, u"CharacterMovement");
    const std::optional<Vector3d> v = read_vector3d_property(movement, u"Velocity");
    std::uint8_t locomotion = 0;
    if (v) {
        const double speed = std::hypot(v->x, v->y);
        locomotion = speed < 10 ? 0 : speed < 200 ? 1 : speed < 500 ? 2 : 3;
    }
    const std::optional<std::uint8_t> mode = read_byte_property(movement, u"MovementMode");
    if (mode && *mode == 3) locomotion = 4;
    if (mode && *mode == 4) locomotion = 5;
    return locomotion;
}

bool contains(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

}  // namespace

MountSyncSession& mount_sync_session() {
    static auto* session = new MountSyncSession();
    return *session;
}

void set_mount_sync_sender(std::function<bool(const Net::ResourceEventMessage&)> s) { sender() = std::move(s); }

// Returns false both when no sender is set and when the sender throws, so callers handle every
// failed send alike. The arguments are moved into the message, so a caller that wants to retry has
// to build them again.
bool send_mount_sync_event(const std::string& event, std::vector<Net::EventArgument>&& arguments) {
    Net::ResourceEventMessage message;
    message.player_id = 0;
    message.sequence = 1;
    message.flags = 0;
    message.resource = kMountSyncResource;
    message.event = event;
    message.arguments = std::move(arguments);
    if (!sender()) return false;
    try {
        return sender()(message);
    } catch (...) {
        return false;
    }
}

void request_mount_sync_reset() {
    MountSyncSession& s = mount_sync_session();
    s.reset_requested = true;
}

// The result says whether the event belonged to this resource, not whether it was acted on.
// Unknown names, wrong argument counts and refused values therefore return true as well.
bool handle_mount_sync_event(const Net::ResourceEventMessage& m) {
    if (m.resource != kMountSyncResource) return false;
    MountSyncSession& s = mount_sync_session();
    const auto& a = m.arguments;
    if (m.event == "vek:mountSync:offer:v2" && a.empty()) {
        s.offer_received = true;
    } else if (m.event == "vek:mountSync:grant:v2" && a.size() == 2) {
        const auto* id = std::get_if<std::int64_t>(&a[0]);
        const auto* owner = std::get_if<std::string>(&a[1]);
        // The id must be positive because 0 stands for no grant. A second grant is ignored while
        // one is held, so it cannot replace the running trial's id or owner.
        if (id == nullptr || *id <= 0 || owner == nullptr || owner->empty() || s.grant_id != 0) return true;
        s.grant_id = *id;
        s.trial_owner = *owner;
        s.observe_revision = 0;
        // Must be false until this grant's mount has been observed. Left true, the per-tick update
        // would take the mount that has not spawned yet for one that is gone, and would end the
        // new grant.
        s.observing = false;
        mount_sync_log("grant id=" + std::to_string(s.grant_id));
        // If the spawn request is refused, the grant is given back with an end event and forgotten
        // locally, whether or not that event could be sent.
        if (!request_mount_spawn_trial(s.trial_owner, "spawn")) {
            mount_sync_log("grant-rejected native-spawn-busy");
            std::vector<Net::EventArgument> end;
            end.emplace_back(s.grant_id);
            send_mount_sync_event("vek:mountSync:end:v2", std::move(end));
            s.grant_id = 0;
            s.trial_owner.clear();
        }
    } else if (m.event == "vek:mountSync:revoke:v2" && a.size() == 1) {
        const auto* id = std::get_if<std::int64_t>(&a[0]);
        // A revoke for another id is ignored, so a late one cannot clean up the mount of a newer
        // grant.
        if (id == nullptr || s.grant_id == 0 || *id != s.grant_id) return true;
        mount_trial_requests().mount_trial_cleanup_requested = 1;
        s.grant_id = 0;
        s.trial_owner.clear();
    } else if (m.event == "vek:mountSync:state:v2" && a.size() == 32) {
        const std::optional<RelayedMountState> state = parse_mount_sync_state(a);
        if (state) apply_remote_mount_state(state->sample, state->owner, state->visible, Platform::tick_count_ms());
    }
    return true;
}

// Logs at most one rejection a second, but stores each reason, so the resume line names the latest
// one even if it was not logged.
void reject_mount_observation(const std::string& reason, std::uint64_t now) {
    MountSyncSession& s = mount_sync_session();
    if (now >= s.next_rejection_log_at) {
        mount_sync_log("observe-rejected id=" + std::to_string(s.grant_id) + " reason=" + reason);
        s.next_rejection_log_at = now + 1000;
    }
    s.last_rejection = reason;
}

// Builds one pose sample of the trial's mount and its owner, at most every 100 ms, and sends it if
// it validates. Phase 1 is mounting or not yet settled riding, 2 settled riding, 3 dismounting and
// 4 petting; 0 is left when none of these apply. The pose holds the mount's location and rotation
// in 0 to 5, the rider's offset and rotation in 6 to 11, the human mesh's relative transform in 12
// to 17 and, in phase 2, the root's relative transform in 18 to 23.
void observe_local_mount(UObject* pawn, std::uint64_t now) {
    MountSyncSession& s = mount_sync_session();
    const MountSpawnTrial& t = mount_work().trial;
    UObject* mount = resolve_object_reference(t.mount);
    if (s.grant_id == 0 || !owns_trial(pawn) || mount == nullptr || t.spawn_in_flight || now < s.next_observe_at) return;
    // Set before the checks below, so rejected attempts are paced like sent ones.
    s.next_observe_at = now + 100;
    if (mount_world_of(pawn) != mount_world_of(mount)) return reject_mount_observation("world-mismatch", now);
    MountPoseSample sample;
    sample.id = static_cast<std::uint64_t>(s.grant_id);
    // Counts attempts, not sends. A rejected sample uses up its number, so the sent sequence rises
    // but can have gaps.
    sample.revision = ++s.observe_revision;
    if (is_local_pawn_mount_riding(pawn)) {
        UObject* component = get_object_property_by_name(mount, u"ThalozMountComponentAS");
        const bool unmounting = is_live_object(component) && read_bool_property_value(component, u"m_IsUnmounting").value_or(false);
        sample.phase = unmounting ? 3 : read_local_mount_pair_state().state == 2 ? 2 : 1;
    }
    const std::optional<Vector3d> mount_at = location_of(mount), rider_at = location_of(pawn);
    const std::optional<Vector3d> mount_rot = rotation_of(mount), rider_rot = rotation_of(pawn);
    if (mount_at && mount_rot && rider_at && rider_rot) {
        const double values[12] = {mount_at->x, mount_at->y, mount_at->z, mount_rot->x, mount_rot->y, mount_rot->z,
                                   rider_at->x - mount_at->x, rider_at->y - mount_at->y, rider_at->z - mount_at->z,
                                   rider_rot->x, rider_rot->y, rider_rot->z};
        for (int i = 0; i < 12; ++i) sample.pose[i] = values[i];
    } else {
        // NaN marks the transforms as unknown instead of passing zeros off as a real place. It
        // also makes the distance test for petting fail, since a comparison with NaN is false.
        for (int i = 0; i < 12; ++i) sample.pose[i] = NAN;
    }
    UObject* mesh = get_object_property_by_name(pawn, u"Mesh");
    const std::optional<Vector3d> mesh_at = read_vector3d_property(mesh, u"RelativeLocation");
    const std::optional<Vector3d> mesh_rot = read_vector3d_property(mesh, u"RelativeRotation");
    if (!mesh_at || !mesh_rot) return reject_mount_observation("human-mesh-transform-unavailable", now);
    sample.pose[12] = mesh_at->x, sample.pose[13] = mesh_at->y, sample.pose[14] = mesh_at->z;
    sample.pose[15] = mesh_rot->x, sample.pose[16] = mesh_rot->y, sample.pose[17] = mesh_rot->z;
    sample.locomotion = locomotion_of(mount);
    std::u16string montage;
    double montage_position = -1;
    bool position_read = false;
    if (current_montage(pawn, montage, nullptr)) {
        const double rider_distance = std::sqrt(sample.pose[6] * sample.pose[6] + sample.pose[7] * sample.pose[7] + sample.pose[8] * sample.pose[8]);
        std::u16string mount_montage;
        // Petting needs matching montages on both human and mount, less than 400 units between
        // them, and no riding phase. A human montage alone does not switch the phase.
        if (sample.phase == 0 && contains(montage, u"/StrokeScavengerAdult/A_Man_") && rider_distance < 400 &&
            current_montage(mount, mount_montage, nullptr) && contains(mount_montage, u"/StrokeScavengerAdult/A_Scavenger_Adult_")) {
            sample.phase = 4;
            sample.locomotion = 0;
            position_read = current_montage(pawn, montage, &montage_position);
            // Two independent bits: a montage name with only "_Lay_" gives 2, one with both parts
            // gives 3.
            sample.variant = static_cast<std::uint8_t>((contains(montage, u"A_Man_STL_") ? 1 : 0) + (contains(montage, u"_Lay_") ? 2 : 0));
        } else {
            // A mount or dismount montage overrides the phase worked out from the riding state, so
            // the phase follows the animation that is playing.
            if (contains(montage, u"A_Man_Dismount_ScavengerAdult_")) {
                sample.phase = 3;
                position_read = current_montage(pawn, montage, &montage_position);
            } else if (contains(montage, u"A_Man_Mount_ScavengerAdult_")) {
                sample.phase = 1;
                position_read = current_montage(pawn, montage, &montage_position);
            }
            sample.variant = contains(montage, u"_Right") ? 1 : contains(montage, u"_Back") ? 2 : 0;
        }
    }
    // The clock restarts when the phase or the speed class changes. A change at tick 8000 sampled
    // again at 8300 gives 0.3 seconds.
    if (s.phase_clock_start == 0 || sample.phase != s.last_phase || sample.locomotion != s.last_class) {
        s.phase_clock_start = now;
        s.last_phase = sample.phase;
        s.last_class = sample.locomotion;
    }
    sample.clock = static_cast<double>(now - s.phase_clock_start) / 1000.0;
    // The montage's own position is preferred to the elapsed time, because the montage may have
    // started before this sampling first saw it.
    if (position_read && montage_position >= 0 && montage_position < 30) sample.clock = montage_position;
    if (sample.phase == 0) {
        // Outside riding and petting the rider's offset and rotation carry no meaning for the
        // pair, so they are sent as zeros.
        for (int i = 6; i < 12; ++i) sample.pose[i] = 0;
    } else if (sample.phase == 2) {
        UObject* root = get_object_property_by_name(pawn, u"RootComponent");
        const std::optional<Vector3d> root_at = read_vector3d_property(root, u"RelativeLocation");
        const std::optional<Vector3d> root_rot = read_vector3d_property(root, u"RelativeRotation");
        // Settled riding is reported only while the pawn is on the saddle socket and its root
        // transform can be read; otherwise the sample is rejected.
        if (!is_local_pawn_on_saddle_socket() || !root_at || !root_rot) return reject_mount_observation("riding-saddle-contract-broken", now);
        sample.pose[18] = root_at->x, sample.pose[19] = root_at->y, sample.pose[20] = root_at->z;
        sample.pose[21] = root_rot->x, sample.pose[22] = root_rot->y, sample.pose[23] = root_rot->z;
    } else if (sample.phase == 4) {
        if (!position_read || sample.clock > 8) return reject_mount_observation("pet-clock-invalid", now);
    }
    if (!validate_mount_sync_state(sample)) return reject_mount_observation("frame-invalid-or-pair-separated", now);
    MountObservation o;
    o.trial_id = static_cast<std::int64_t>(sample.id);
    o.sequence = static_cast<std::int64_t>(sample.revision);
    o.riding_phase = sample.phase;
    o.speed_class = sample.locomotion;
    for (int i = 0; i < 18; ++i) o.pose[static_cast<std::size_t>(i)] = sample.pose[static_cast<std::size_t>(i)];
    o.clock_seconds = sample.clock;
    o.montage_state = sample.variant;
    for (int i = 0; i < 6; ++i) o.saddle[static_cast<std::size_t>(i)] = sample.pose[static_cast<std::size_t>(18 + i)];
    if (!send_mount_sync_event("vek:mountSync:observe:v2", pack_mount_observe_values(o))) return reject_mount_observation("transport-unavailable", now);
    // Set only after a successful send. From then on, the mount's disappearance makes the per-tick
    // update send an end event.
    s.observing = true;
    if (!s.last_rejection.empty()) {
        mount_sync_log("observe-resumed id=" + std::to_string(s.grant_id) + " previous=" + s.last_rejection);
        s.last_rejection.clear();
    }
}

void update_mount_sync(UObject* pawn, bool connected, std::uint32_t player_id, std::int64_t engine_tick) {
    try {
        MountSyncSession& s = mount_sync_session();
        const std::uint64_t now = Platform::tick_count_ms();
        // A reset while connected keeps offer_received and clears ready_sent_for, so the ready
        // event can go out again in this same call. A lost connection also forgets the offer, and
        // a new one is needed first.
        if (!connected || s.reset_requested) {
            clear_pet_interaction();
            take_down_remote_mounts();
            clear_mount_asset_cache();
            s.reset_requested = false;
            s.ready_sent_for = 0;
            s.grant_id = 0;
            if (!connected) {
                s.offer_received = false;
                return;
            }
        }
        // The player id is remembered only if the send succeeded. A failed ready event is tried
        // again on the next update, and a changed player id brings a new one.
        if (s.offer_received && player_id != 0 && player_id != s.ready_sent_for && send_mount_sync_event("vek:mountSync:ready:v2", {}))
            s.ready_sent_for = player_id;
        if (!is_live_object(pawn)) return;
        const MountSpawnTrial& t = mount_work().trial;
        UObject* mount = resolve_object_reference(t.mount);
        if (s.grant_id != 0 && owns_trial(pawn) && mount != nullptr && mount_trial_requests().mount_trial_cleanup_requested == 0) {
            find_pet_interaction_target(pawn, mount, now);
        } else {
            clear_pet_interaction();
        }
        // Ends the grant once an observed mount no longer resolves and no pair is armed. The id is
        // cleared only after a successful send, so a failed end event is repeated on later
        // updates.
        if (s.grant_id != 0 && s.observing && mount == nullptr && armed_mount_pair().active == 0) {
            std::vector<Net::EventArgument> end;
            end.emplace_back(s.grant_id);
            if (send_mount_sync_event("vek:mountSync:end:v2", std::move(end))) {
                s.grant_id = 0;
                s.observing = false;
            }
        }
        observe_local_mount(pawn, now);
        update_remote_mounts(pawn, static_cast<std::uint64_t>(engine_tick), now);
    } catch (...) {
    }
}

}  // namespace VekMP
