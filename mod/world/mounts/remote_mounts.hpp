#pragma once
// Remote mounts: each other player's mount shown as a plain skeletal mesh actor (no collision, no
// tick, no AI) that follows the relayed observations on its pose timeline and plays single
// animation assets, with that player's proxy seated on it in the rider pose. Game thread only;
// the lines go to "mount-sync.log".

#include <cstdint>
#include <string>
#include <unordered_map>

#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/world/mounts/mount_pose_timeline.hpp"

namespace RC::Unreal {
class UObject;
class AActor;
}  // namespace RC::Unreal

namespace VekMP {

// Poses one skeletal mesh component at a time of one sequence in single-node mode.
struct SingleNodePoseCache {
    ObjectReference mesh, animation, instance;
    std::uint64_t switch_tick = 0;  // the caller's tick at which the switch to single-node mode was asked
    bool switching = false;          // a switch to single-node mode is pending
};

struct RemoteMountRecord {
    MountPoseSample latest;
    MountPoseTimeline timeline;
    MountPoseSample displayed;
    std::uint64_t last_update_tick = 0, last_revision = 0, last_state_at = 0;
    std::uint32_t owner = 0;
    bool visible = false;
    ObjectReference mount_actor, mount_mesh, world;
    ObjectReference rider_mesh, rider_actor;
    SingleNodePoseCache mount_animation, rider_animation;
    Vector3d saved_rider_mesh_location, saved_rider_mesh_rotation, saved_rider_actor_rotation;
    bool rider_seated = false;
    std::uint64_t next_spawn_attempt_at = 0, next_rider_log_at = 0;
};

// At most this many records of one owner; a new one beyond it drops that owner's oldest.
inline constexpr std::size_t kRemoteMountsPerOwner = 4;

// By remote mount id (the owner's grant id).
std::unordered_map<std::uint64_t, RemoteMountRecord>& remote_mount_records();

// A valid relayed state of an owner; false when refused (an older revision or another owner).
bool apply_remote_mount_state(const MountPoseSample& sample, std::uint32_t owner, bool visible, std::uint64_t now_ms);
void update_remote_mounts(RC::Unreal::UObject* local_pawn, std::uint64_t engine_tick, std::uint64_t now_ms);
// Takes every record down (their seated riders are reported released later).
void take_down_remote_mounts();
// Takes down the records of a player who left: its mounts go with it, and a rider it gets again
// when its id comes back is not seated on them. Returns how many went.
std::size_t remove_remote_mounts_of(std::uint32_t owner);
void clear_mount_asset_cache();

// True: the rider is under its mount's control this tick. False: no mount carries the player;
// `released` tells whether a seating was just undone.
bool apply_remote_rider_pose(std::uint32_t owner, RC::Unreal::AActor* proxy, RC::Unreal::UObject* mesh, std::uint64_t engine_tick,
                             bool& released);
bool is_player_on_synced_mount(std::uint32_t player_id);
// The mount places the player this tick: a rider awaiting release, seated on a mount of its own, or
// owning a shown mount in a phase.
bool is_rider_held_by_mount(std::uint32_t player_id);
void reset_remote_mount_record(RemoteMountRecord& record);
void release_remote_mount_record(RemoteMountRecord& record);

std::u16string classify_scavenger_animation(const MountPoseSample& sample, bool rider);
RC::Unreal::UObject* try_load_mount_asset(const std::u16string& path, std::uint64_t engine_tick);
// Poses the mesh at time_s of the sequence; false until the pose is set (the switch to single-node
// mode takes a tick; one pending longer than 8 ticks is given up).
bool pose_mesh_at_sequence_time(SingleNodePoseCache& cache, RC::Unreal::UObject* mesh, RC::Unreal::UObject* sequence, double time_s,
                                bool looping, std::uint64_t tick);
// Resets the cache and resumes the mesh it posed; destroys nothing (always false).
bool destroy_referenced_actor(SingleNodePoseCache& cache);

}  // namespace VekMP
