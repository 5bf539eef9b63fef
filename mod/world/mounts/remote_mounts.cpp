/*
 * Shows the mounts of other players as locally spawned mesh actors and seats the players' proxies
 * on them. Relayed states enter through apply_remote_mount_state, one record per mount id with a
 * timeline of samples. update_remote_mounts turns each timeline into the displayed sample, places
 * the mount and sets its animation time; apply_remote_rider_pose then poses the rider from that
 * same sample, so it has to run later in the same engine tick. Owners whose seat was undone
 * outside the rider pass are kept in a separate set that outlives the records, until that pass
 * reports the release.
 */
#include "mod/world/mounts/remote_mounts.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

namespace {

constexpr const char16_t* kMountMeshPath = u"/Game/Assets/Characters/Creatures/Scavenger/SK_Scavenger_Adult.SK_Scavenger_Adult";
// Distance from the synced position to the mesh root along the mount's own up axis; the spawn log
// prints it as offsetZ.
constexpr double kMeshDrop = 79.29004;

// Owners whose seated rider was released together with its record. apply_remote_rider_pose removes
// the entry and reports it once; until then the player still counts as held. Allocated without a
// matching delete, so no destructor runs at exit.
std::unordered_set<std::uint32_t>& riders_to_restore() {
    static auto* set = new std::unordered_set<std::uint32_t>();
    return *set;
}

// Holds references instead of raw pointers, so an asset the engine has unloaded is noticed and
// loaded again. The tick and the flag limit loading over all paths together, the retry times only
// the path that failed.
struct AssetCache {
    std::map<std::u16string, ObjectReference> loaded;
    std::map<std::u16string, std::uint64_t> retry_at;
    std::uint64_t last_load_tick = 0;
    bool loaded_once = false;
};
AssetCache& asset_cache() {
    static auto* cache = new AssetCache();
    return *cache;
}

UObject* remote_mounts_world_of(UObject* object) {
    try {
        return is_live_object(object) ? object->GetWorld() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void set_hidden(UObject* actor, bool hidden) {
    try {
        if (is_live_object(actor)) RC::Unreal::ActorHelpers::SetActorHiddenInGame(static_cast<AActor*>(actor), hidden);
    } catch (...) {
    }
}

std::optional<Vector3d> actor_rotation(UObject* actor) {
    // The root's relative rotation, which equals the world rotation as long as the actor is
    // attached to nothing.
    return read_vector3d_property(get_object_property_by_name(actor, u"RootComponent"), u"RelativeRotation");
}

}  // namespace

std::unordered_map<std::uint64_t, RemoteMountRecord>& remote_mount_records() {
    static auto* records = new std::unordered_map<std::uint64_t, RemoteMountRecord>();
    return *records;
}

// Maps phase, locomotion and variant to one asset path without touching any state, so it can be
// asked each tick. Mount and rider get their matching halves from the same sample.
std::u16string classify_scavenger_animation(const MountPoseSample& s, bool rider) {
    if (s.phase == 4) {
        // Bit 0 of the variant picks STL_ over N_, and values from 2 up add Lay_. Variant 3 for
        // the rider gives A_Man_STL_Lay_StrokeScavengerAdult, variant 2 gives
        // A_Man_N_Lay_StrokeScavengerAdult.
        const std::u16string name = std::u16string(rider ? u"A_Man_" : u"A_Scavenger_Adult_") + ((s.variant & 1) != 0 ? u"STL_" : u"N_") +
                                    (s.variant >= 2 ? u"Lay_" : u"") + u"StrokeScavengerAdult";
        return make_asset_object_path(u"/Game/AnimLibrary/Humanoid/Man/Interactable/StrokeScavengerAdult/", name);
    }
    // The mount has no clips of its own for boarding and dismounting; in those phases it goes by
    // locomotion like in any other.
    if (!rider) {
        const std::u16string folder = u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/";
        switch (s.locomotion) {
            case 1: return make_asset_object_path(folder + u"Grounded/N/Walk/", u"A_Scavenger_Adult_WalkFwd");
            case 2: return make_asset_object_path(folder + u"Grounded/N/Run/", u"A_Scavenger_Adult_RunFwd");
            case 3: return make_asset_object_path(folder + u"Grounded/N/Sprint/", u"A_Scavenger_Adult_SprintFwd");
            case 4: return make_asset_object_path(folder + u"InAir/", u"A_Scavenger_Adult_JumpRun_Fall");
            case 5: return make_asset_object_path(folder + u"Swim/Surface/", u"A_Scavenger_Adult_SwimFwd");
            default: return make_asset_object_path(folder + u"Idles/Breath/", u"A_Scavenger_Adult_Idle_Breath");
        }
    }
    const std::u16string folder = u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/";
    if (s.phase == 1) {
        // Variants 0 and 3 both end up at the left side.
        const char16_t* side = s.variant == 1 ? u"Right" : s.variant == 2 ? u"Back" : u"Left";
        return make_asset_object_path(folder + u"Mount/", u"A_Man_Mount_ScavengerAdult_" + std::u16string(side) + u"_NewRoot");
    }
    if (s.phase == 3) return make_asset_object_path(folder + u"Mount/", std::u16string(u"A_Man_Dismount_ScavengerAdult_") + (s.variant == 1 ? u"Right" : u"Left"));
    switch (s.locomotion) {
        case 1: return make_asset_object_path(folder + u"Movement/Walk/", u"A_Man_Ride_ScavengerAdult_WalkFwd");
        case 2: return make_asset_object_path(folder + u"Movement/Run/", u"A_Man_Ride_ScavengerAdult_RunFwd");
        case 3: return make_asset_object_path(folder + u"Movement/Sprint/", u"A_Man_Ride_ScavengerAdult_SprintFwd");
        case 5: return make_asset_object_path(folder + u"Movement/Swim/", u"A_Man_Ride_ScavengerAdult_SwimFwd");
        // Also serves locomotion 4: the mount has a falling clip, the rider sits in the idle pose
        // meanwhile.
        default: return make_asset_object_path(folder + u"Movement/Idle/", u"A_Man_Ride_ScavengerAdult_Idle_NEW");
    }
}

// Null means "not now" and is no final answer: the caller asks again on a later tick. A cached
// entry whose object has died falls through and is loaded anew.
UObject* try_load_mount_asset(const std::u16string& path, std::uint64_t engine_tick) {
    AssetCache& cache = asset_cache();
    if (auto it = cache.loaded.find(path); it != cache.loaded.end()) {
        if (UObject* asset = resolve_object_reference(it->second)) return asset;
    }
    const std::uint64_t now = Platform::tick_count_ms();
    if (auto it = cache.retry_at.find(path); it != cache.retry_at.end() && now < it->second) return nullptr;
    // TryLoad blocks the game thread, so one attempt per engine tick is allowed for all paths
    // together; two missing assets arrive on different ticks. The flag is needed because the
    // stored tick starts at 0, which could be a real tick.
    if (cache.loaded_once && cache.last_load_tick == engine_tick) return nullptr;
    cache.loaded_once = true;
    cache.last_load_tick = engine_tick;
    UObject* asset = nullptr;
    try {
        RC::Unreal::FSoftObjectPath soft;
        soft.SetPath(path);
        asset = soft.TryLoad();
    } catch (...) {
        asset = nullptr;
    }
    if (!is_live_object(asset)) {
        // A path that fails is left alone for five seconds, so a missing asset does not use up the
        // single load of each tick.
        cache.retry_at[path] = now + 5000;
        mount_sync_log("asset-unavailable " + narrow_ascii(path));
        return nullptr;
    }
    cache.loaded[path] = capture_object_reference(asset);
    return asset;
}

void clear_mount_asset_cache() { asset_cache() = AssetCache{}; }

// Destroys no actor: it resumes the cached mesh and forgets the binding, which ends single-node
// posing of that mesh. The result is false in each case.
bool destroy_referenced_actor(SingleNodePoseCache& cache) {
    if (UObject* mesh = resolve_object_reference(cache.mesh)) resume_remote_animation_mesh(mesh);
    cache = SingleNodePoseCache{};
    return false;
}

// Holds a mesh at an exact time of a sequence: the single-node instance plays at rate zero and its
// position is set on each call. True only when that position was set. While the animation mode is
// still changing it returns false over one or more ticks, so callers must keep calling and cope
// with no pose.
bool pose_mesh_at_sequence_time(SingleNodePoseCache& cache, UObject* mesh, UObject* sequence, double time_s, bool looping,
                                std::uint64_t tick) {
    if (!is_live_object(mesh) || !is_live_object(sequence)) return false;
    // The cache serves one mesh at a time; the former one is resumed before the new one takes its
    // place.
    if (resolve_object_reference(cache.mesh) != mesh) {
        destroy_referenced_actor(cache);
        cache.mesh = capture_object_reference(mesh);
    }
    UObject* instance = get_anim_instance(mesh);
    if (!is_single_node_instance(instance)) {
        if (!cache.switching) {
            // The mesh is paused for the length of the mode change. If the pause or the mode call
            // fails, it is resumed at once and not left frozen.
            if (pause_remote_animation_mesh(mesh)) {
                cache.switching = true;
                cache.switch_tick = tick;
                if (!set_animation_mode(mesh, 1)) destroy_referenced_actor(cache);
            } else {
                resume_remote_animation_mesh(mesh);
            }
        } else if (tick - cache.switch_tick > 8) {
            // Gives up when the single-node instance has not appeared after eight ticks: a switch
            // at tick 100 is dropped at 109. The cleared cache lets the next call start over.
            destroy_referenced_actor(cache);
        }
        return false;
    }
    // The pose starts one tick after the switch.
    if (cache.switching && cache.switch_tick == tick) return false;
    // The instance is compared as well as the sequence, because a replaced instance no longer
    // carries the sequence and rate set on the old one.
    if (resolve_object_reference(cache.animation) != sequence || resolve_object_reference(cache.instance) != instance) {
        if (!set_byte_property_by_name(instance, u"RootMotionMode", 1) || !single_node_set_animation(mesh, sequence)) {
            destroy_referenced_actor(cache);
            return false;
        }
        cache.animation = capture_object_reference(sequence);
        cache.instance = capture_object_reference(instance);
        // Rate zero stops the engine from moving the time on by itself; the synced clock alone
        // decides the position.
        if (!single_node_play(mesh, looping) || !single_node_set_play_rate(instance, 0.0f)) {
            destroy_referenced_actor(cache);
            return false;
        }
    }
    // Reached only with the sequence bound to the instance, so the pause from the mode change ends
    // here.
    resume_remote_animation_mesh(mesh);
    cache.switching = false;
    // A missing length counts as one second, a tiny one as a millisecond.
    double length = read_float_property(sequence, u"SequenceLength").value_or(1.0);
    // Written as a negation so that a NaN length is caught too; the length must not be zero for
    // fmod below.
    if (!(length >= 0.001)) length = 0.001;
    double at = std::isfinite(time_s) ? time_s : 0.0;
    // With a sequence of 2.0 s and a time of 5.5 s, a looping clip stands at 1.5 s, and one that
    // does not loop holds its end at 2.0 s.
    at = looping ? std::fmod(std::max(0.0, at), length) : std::clamp(at, 0.0, length);
    return set_single_node_position(instance, static_cast<float>(at), static_cast<float>(at));
}

// Puts back the rotation and mesh offset saved when the rider was seated, then drops the rider's
// animation. The actor's position is not restored. On a record without a seated rider it only lets
// go of the animation and the references.
void release_remote_mount_record(RemoteMountRecord& r) {
    if (r.rider_seated) {
        bool result = false;
        if (UObject* actor = resolve_object_reference(r.rider_actor))
            set_actor_rotation_checked(static_cast<AActor*>(actor), r.saved_rider_actor_rotation, true, result);
        if (UObject* mesh = resolve_object_reference(r.rider_mesh)) {
            set_relative_location_and_rotation(mesh, r.saved_rider_mesh_location, r.saved_rider_mesh_rotation);
            resume_remote_animation_mesh(mesh);
        }
    }
    destroy_referenced_actor(r.rider_animation);
    r.rider_mesh = r.rider_actor = {};
    r.rider_seated = false;
}

// Leaves the record in the map; callers erase it. It also clears rider_seated, so a caller that
// wants the owner in riders_to_restore has to look at that flag first.
void reset_remote_mount_record(RemoteMountRecord& r) {
    release_remote_mount_record(r);
    // Comes before the actor is destroyed, because it resumes the mesh that goes away with the
    // actor.
    destroy_referenced_actor(r.mount_animation);
    if (UObject* actor = resolve_object_reference(r.mount_actor)) destroy_actor_quietly(static_cast<AActor*>(actor));
    r.mount_actor = r.mount_mesh = r.world = {};
}

bool apply_remote_mount_state(const MountPoseSample& sample, std::uint32_t owner, bool visible, std::uint64_t now) {
    auto& records = remote_mount_records();
    auto found = records.find(sample.id);
    if (found == records.end()) {
        // One player's records are capped: the oldest goes when a new one would pass the cap.
        std::size_t of_owner = 0;
        auto oldest = records.end();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->second.owner != owner) continue;
            ++of_owner;
            if (oldest == records.end() || it->second.last_state_at < oldest->second.last_state_at) oldest = it;
        }
        if (of_owner >= kRemoteMountsPerOwner && oldest != records.end()) {
            // Noted before the reset clears the flag; the rider pass could not learn of this seat
            // from an erased record.
            if (oldest->second.rider_seated) riders_to_restore().insert(owner);
            reset_remote_mount_record(oldest->second);
            mount_sync_log("remote-dropped id=" + std::to_string(oldest->first) + " owner=" + std::to_string(owner) + " reason=per-owner-cap");
            records.erase(oldest);
        }
        found = records.emplace(sample.id, RemoteMountRecord{}).first;
    }
    RemoteMountRecord& r = found->second;
    // Late states are dropped but an equal revision passes: after 12, an 11 is refused and another
    // 12 is taken. An id stays with the first owner that used it; owner 0 marks a record just
    // created.
    if (r.last_revision > sample.revision || (r.owner != 0 && r.owner != owner)) return false;
    if (r.last_revision == 0 || r.latest.phase != sample.phase || r.visible != visible) {
        mount_sync_log("remote id=" + std::to_string(sample.id) + " owner=" + std::to_string(owner) + " phase=" + std::to_string(sample.phase) +
                       " visible=" + (visible ? "1" : "0") + " revision=" + std::to_string(sample.revision));
    }
    // A mount that comes into view starts a new timeline, so it does not glide over from samples
    // taken before it was hidden.
    if (!r.visible && visible) reset_mount_pose_timeline(r.timeline);
    r.latest = sample;
    r.latest.valid = false;
    r.owner = owner;
    r.last_revision = sample.revision;
    r.visible = visible;
    r.last_state_at = now;
    // Samples are stamped with the local arrival time, the same clock update_remote_mounts samples
    // with, so no agreement with the sender's clock is needed.
    push_mount_pose_sample(r.timeline, sample, static_cast<double>(now));
    return true;
}

void take_down_remote_mounts() {
    auto& records = remote_mount_records();
    for (auto& [id, r] : records) {
        // The records go, but their seated owners stay in the set, so the next rider pass can
        // still report the release.
        if (r.rider_seated) riders_to_restore().insert(r.owner);
        reset_remote_mount_record(r);
    }
    records.clear();
}

std::size_t remove_remote_mounts_of(std::uint32_t owner) {
    auto& records = remote_mount_records();
    std::size_t removed = 0;
    for (auto it = records.begin(); it != records.end();) {
        if (it->second.owner != owner) {
            ++it;
            continue;
        }
        reset_remote_mount_record(it->second);
        mount_sync_log("remote-dropped id=" + std::to_string(it->first) + " owner=" + std::to_string(owner) + " reason=player-left");
        // The erase supplies the next iterator, which is why the loop header does not advance.
        it = records.erase(it);
        ++removed;
    }
    // The opposite of take_down_remote_mounts: the player has left, so no release remains to be
    // reported for them, and a kept entry would go on marking the id as held.
    riders_to_restore().erase(owner);
    return removed;
}

namespace {

void spawn_mount_actor(RemoteMountRecord& r, UObject* local_pawn, std::uint64_t engine_tick, std::uint64_t now) {
    UObject* mesh_asset = try_load_mount_asset(kMountMeshPath, engine_tick);
    // Waiting for the mesh asset does not count as an attempt, so the spawn follows as soon as it
    // is loaded. Failures further down wait two seconds.
    if (mesh_asset == nullptr) return;
    r.next_spawn_attempt_at = now + 2000;
    UObject* world = remote_mounts_world_of(local_pawn);
    UObject* cls = RC::Unreal::UObjectGlobals::FindObject(RC::Unreal::UClass::StaticClass(), nullptr, u"/Script/Engine.SkeletalMeshActor");
    if (world == nullptr || !is_live_object(cls)) return;
    const RC::Unreal::FVector at{r.displayed.pose[0], r.displayed.pose[1], r.displayed.pose[2]};
    // The zero rotation is never shown: the actor is hidden below, and update_remote_mounts places
    // it right after the spawn.
    const RC::Unreal::FRotator rotation{};
    AActor* actor = nullptr;
    try {
        actor = static_cast<RC::Unreal::UWorld*>(world)->SpawnActor(static_cast<RC::Unreal::UClass*>(cls), &at, &rotation);
    } catch (...) {
        actor = nullptr;
    }
    if (!is_live_object(actor)) return;
    UObject* mesh = get_object_property_by_name(actor, u"SkeletalMeshComponent");
    bool ok = false;
    try {
        // Hidden until the first animation pose has succeeded, so the bare reference pose does not
        // flash up. Without collision it cannot push the local player.
        RC::Unreal::ActorHelpers::SetActorHiddenInGame(actor, true);
        RC::Unreal::ActorHelpers::SetActorEnableCollision(actor, false);
        RC::Unreal::ActorHelpers::SetActorTickEnabled(actor, false);
        // The mesh has to be the root component, because place_mount works out the actor transform
        // as that of the mesh itself.
        ok = is_live_object(mesh) && get_object_property_by_name(actor, u"RootComponent") == mesh && set_skeletal_mesh_asset(mesh, mesh_asset);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        mount_sync_log("remote-spawn-rejected mesh-root-contract");
        destroy_actor_quietly(actor);
        return;
    }
    // The references are stored only after all checks, so a failed spawn leaves the record without
    // an actor and is tried again.
    r.mount_actor = capture_object_reference(actor);
    r.mount_mesh = capture_object_reference(mesh);
    r.world = capture_object_reference(world);
    mount_sync_log("remote-mesh-root-composition id=" + std::to_string(r.displayed.id) + " offsetZ=-79.29004 yaw=-90");
}

// Converts the mount's transform to that of its mesh, which is turned by -90 degrees of yaw and
// set lower. For an unrotated mount at (0, 0, 100) the mesh x axis becomes (0, -1, 0), and the
// location (0, 0, 20.70996).
void place_mount(RemoteMountRecord& r, UObject* actor) {
    const auto& p = r.displayed.pose;
    const RotationAxes axes = rotation_matrix_from_rotator(p[3], p[4], p[5]);
    RotationAxes mesh;
    mesh.x = {-axes.y[0], -axes.y[1], -axes.y[2]};
    mesh.y = axes.x;
    mesh.z = axes.z;
    // The drop follows the mount's own up axis, so on a slope the mesh shifts sideways with the
    // tilt and does not just sink.
    const Vector3d location{p[0] - kMeshDrop * axes.z[0], p[1] - kMeshDrop * axes.z[1], p[2] - kMeshDrop * axes.z[2]};
    const std::array<double, 3> rotator = matrix_to_rotator_degrees(mesh);
    RC::Unreal::FHitResult hit;
    bool result = false;
    set_actor_location_checked(static_cast<AActor*>(actor), location, false, hit, true, result);
    set_actor_rotation_checked(static_cast<AActor*>(actor), {rotator[0], rotator[1], rotator[2]}, true, result);
}

}  // namespace

void update_remote_mounts(UObject* local_pawn, std::uint64_t engine_tick, std::uint64_t now) {
    auto& records = remote_mount_records();
    UObject* local_world = remote_mounts_world_of(local_pawn);
    for (auto it = records.begin(); it != records.end();) {
        RemoteMountRecord& r = it->second;
        UObject* world = resolve_object_reference(r.world);
        // A null world means no mount has been spawned yet and is no mismatch. Once dropped, a
        // record comes back only through a new relayed state, which also starts a new timeline.
        if (!r.visible || (world != nullptr && world != local_world)) {
            if (r.rider_seated) riders_to_restore().insert(r.owner);
            reset_remote_mount_record(r);
            it = records.erase(it);
            continue;
        }
        r.displayed = sample_mount_pose_at(r.timeline, static_cast<double>(now));
        // Tells the rider pass that the displayed sample belongs to this tick.
        r.last_update_tick = engine_tick;
        if (resolve_object_reference(r.mount_actor) == nullptr && now >= r.next_spawn_attempt_at && local_world != nullptr)
            spawn_mount_actor(r, local_pawn, engine_tick, now);
        if (UObject* actor = resolve_object_reference(r.mount_actor)) {
            place_mount(r, actor);
            UObject* asset = try_load_mount_asset(classify_scavenger_animation(r.displayed, false), engine_tick);
            if (asset != nullptr && pose_mesh_at_sequence_time(r.mount_animation, resolve_object_reference(r.mount_mesh), asset, r.displayed.clock,
                                                               r.displayed.phase != 4, engine_tick)) {
                // Shown only after a successful pose. A later failure does not hide it again, so a
                // clip still loading leaves the mount in its last pose.
                set_hidden(actor, false);
            }
        }
        ++it;
    }
}

// True means a mount claims this rider, even when no pose could be set this tick; false means no
// visible record has them mounted. released is true when a seat was undone since the last call, or
// during this one.
bool apply_remote_rider_pose(std::uint32_t owner, AActor* proxy, UObject* mesh, std::uint64_t engine_tick, bool& released) {
    released = riders_to_restore().erase(owner) != 0;
    RemoteMountRecord* chosen = nullptr;
    for (auto& [id, r] : remote_mount_records()) {
        if (r.owner != owner) continue;
        if (r.visible && r.displayed.phase != 0) {
            chosen = &r;
        } else if (r.rider_seated) {
            // The ride has ended or the mount is hidden while the rider is still seated, so the
            // saved transform is put back here.
            release_remote_mount_record(r);
            released = true;
        }
    }
    if (chosen == nullptr) return false;
    RemoteMountRecord& r = *chosen;
    // Without an update in this tick the displayed sample is old; the rider stays as it is so that
    // it does not drift from its mount.
    if (r.last_update_tick != engine_tick) return true;
    if (resolve_object_reference(r.mount_actor) == nullptr || resolve_object_reference(r.mount_mesh) == nullptr) {
        // Without a mount on screen the rider would sit in the air, so the proxy stays hidden
        // until the mount exists.
        set_hidden(proxy, true);
        return true;
    }
    if (!is_live_object(proxy) || !is_live_object(mesh)) return true;
    const std::uint64_t now = Platform::tick_count_ms();
    if (!r.rider_seated || resolve_object_reference(r.rider_mesh) != mesh) {
        // Releasing first puts the actor's old rotation back before it is read again below.
        // Otherwise a new mesh on the same actor would save the riding rotation as the one to
        // restore.
        release_remote_mount_record(r);
        const std::optional<Vector3d> location = read_vector3d_property(mesh, u"RelativeLocation");
        const std::optional<Vector3d> rotation = read_vector3d_property(mesh, u"RelativeRotation");
        // Without the original offsets the seat could not be undone later, so the rider is not
        // seated at all.
        if (!location || !rotation) return true;
        r.saved_rider_mesh_location = *location;
        r.saved_rider_mesh_rotation = *rotation;
        r.rider_mesh = capture_object_reference(mesh);
        r.rider_actor = capture_object_reference(proxy);
        r.saved_rider_actor_rotation = actor_rotation(proxy).value_or(Vector3d{});
        r.rider_seated = true;
    }
    const auto& p = r.displayed.pose;
    // Pose values 12 to 17 are the mesh's offset and rotation within the proxy. They go first: if
    // they are refused, the proxy is hidden and not moved.
    if (!set_relative_location_and_rotation(mesh, {p[12], p[13], p[14]}, {p[15], p[16], p[17]})) {
        if (now >= r.next_rider_log_at) {
            r.next_rider_log_at = now + 2000;
            mount_sync_log("rider-relative-pose-rejected owner=" + std::to_string(owner));
        }
        set_hidden(proxy, true);
        return true;
    }
    RC::Unreal::FHitResult hit;
    bool result = false;
    // The rider's offset is added along the world axes and is not turned with the mount: a mount
    // at (100, 200, 50) with offset (0, 0, 80) puts the rider at (100, 200, 130).
    set_actor_location_checked(proxy, {p[0] + p[6], p[1] + p[7], p[2] + p[8]}, false, hit, true, result);
    set_actor_rotation_checked(proxy, {p[9], p[10], p[11]}, true, result);
    if (now >= r.next_rider_log_at) {
        r.next_rider_log_at = now + 2000;
        Vector3d at;
        try {
            const RC::Unreal::FVector v = RC::Unreal::ActorHelpers::K2_GetActorLocation(proxy);
            at = {v.X, v.Y, v.Z};
        } catch (...) {
        }
        const double yaw = actor_rotation(proxy).value_or(Vector3d{}).y;
        // Measured after the move, so the log shows how far the engine's result lies from the
        // wanted position. The yaw error goes through remainder: 359 against 1 gives -2, not 358.
        const double dx = at.x - (p[0] + p[6]), dy = at.y - (p[1] + p[7]), dz = at.z - (p[2] + p[8]);
        char line[768];
        std::snprintf(line, sizeof line,
                      "rider-pair owner=%u frame=%llu sequence=%llu positionErrorCm=%f yawError=%f seatMode=paired-world seatAttached=0 "
                      "phase=%u actualZ=%f expectedZ=%f actualYaw=%f buffer=%llu delayMs=180 packetGapMs=%f heldSamples=%llu "
                      "timelineResets=%llu mountYaw=%f riderYaw=%f meshRelativeYaw=%f",
                      owner, static_cast<unsigned long long>(engine_tick), static_cast<unsigned long long>(r.displayed.revision),
                      std::sqrt(dx * dx + dy * dy + dz * dz), std::remainder(yaw - p[10], 360.0), static_cast<unsigned>(r.displayed.phase), at.z,
                      p[2] + p[8], yaw, static_cast<unsigned long long>(r.timeline.count), r.timeline.packet_gap_ms,
                      static_cast<unsigned long long>(r.timeline.held_samples), static_cast<unsigned long long>(r.timeline.timeline_resets), p[4],
                      p[10], p[16]);
        mount_sync_log(line);
    }
    double position = r.displayed.clock;
    if (r.displayed.phase == 1 && r.displayed.variant <= 1) {
        // Boarding from the side plays its first c seconds of clip at speed s and the rest at
        // normal speed. For variant 1 the change comes at 0.5 / 0.7 = 0.714 s: time 0.4 gives
        // 0.28, and 1.0 gives 0.786. Both formulas give c at the change, so the clip does not
        // jump.
        const double c = r.displayed.variant == 1 ? 0.5 : 0.65, s = r.displayed.variant == 1 ? 0.7 : 0.8;
        position = position < c / s ? position * s : position - c / s + c;
    }
    UObject* asset = try_load_mount_asset(classify_scavenger_animation(r.displayed, true), engine_tick);
    if (asset != nullptr && pose_mesh_at_sequence_time(r.rider_animation, mesh, asset, position, r.displayed.phase == 2, engine_tick)) {
        set_hidden(proxy, false);
        return true;
    }
    // With a sequence still bound the proxy keeps its last pose while the next clip loads. With
    // none bound it has no riding pose to show and is hidden.
    if (resolve_object_reference(r.rider_animation.animation) != nullptr) return true;
    set_hidden(proxy, true);
    return true;
}

// Goes by the displayed phase, so it follows what is on screen; a released rider counts until the
// rider pass has taken the entry from the set.
bool is_rider_held_by_mount(std::uint32_t player_id) {
    if (riders_to_restore().count(player_id) != 0) return true;
    for (const auto& [id, r] : remote_mount_records()) {
        if (r.owner == player_id && (r.rider_seated || (r.visible && r.displayed.phase != 0))) return true;
    }
    return false;
}

bool is_player_on_synced_mount(std::uint32_t player_id) {
    if (riders_to_restore().count(player_id) != 0) return true;
    for (const auto& [id, r] : remote_mount_records()) {
        // Also looks at the latest phase, so it turns true when a riding state arrives, before the
        // displayed sample has caught up. Unlike is_rider_held_by_mount, it counts a seated rider
        // only while the mount is visible.
        if (r.owner == player_id && r.visible && (r.latest.phase != 0 || r.displayed.phase != 0 || r.rider_seated)) return true;
    }
    return false;
}

}  // namespace VekMP
