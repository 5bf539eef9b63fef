#pragma once
// The state of the mount work, one instance for the mod library's life, game thread only: the
// spawn trial with its birth window, the riding trial that the riding skill arms (the armed pair
// lives there), the riding confirmation, and the folder of the mount logs. Every part of the mount
// code reads and writes this one record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mod/base/native_log.hpp"
#include "mod/local/riding_skill.hpp"
#include "mod/world/mounts/mount_pairing.hpp"

namespace VekMP {

struct MountSpawnTrial {
    ObjectReference owner_pawn, world, spawn_request, npc_state, mount, held_npc_state, held_npc_character, config_class;
    std::u16string visual_class_path;
    bool spawn_in_flight = false;
    std::uint64_t spawn_deadline = 0, next_check_at = 0, cooldown_until = 0, next_cleanup_at = 0;
};

struct MountBirthWindow {
    WeakObjectHandle world_handle = 0;
    std::uint64_t deadline = 0;
    WeakObjectHandle held_state_handle = 0;
    std::uint8_t ambiguous = 0, matched = 0;
    std::uint32_t birth_log_count = 0;
};

struct NativeRidingState {
    bool releasing = false;
    bool native_riding_confirmed = false;
    std::uint64_t transition_deadline = 0;  // the pairing transition deadline
    std::uint64_t next_end_event_at = 0, next_status_at = 0;
    std::uint64_t inconsistent_since = 0;
    bool inconsistency_timed = false, seat_confirmed = false, tolerant = false;
    std::uint64_t recovery_started_at = 0, next_await_log_at = 0;
    std::uint32_t last_pair_state = 0;
    ObjectReference world;  // the world the pair was armed in
};

// The ride snapshot's pace, until when it may write the keyboard's state (10 s after a served
// diagnostics request), and when the next diagnostics request may be served.
struct RideSnapshotLimiter {
    std::uint64_t next_snapshot_at = 0, next_detail_at = 0, snapshot_count = 0;
    std::u16string last_phase;
    std::uint64_t keys_until = 0, next_diagnostics_at = 0;
};

struct MountWork {
    MountSpawnTrial trial;
    RideSnapshotLimiter ride_snapshots;
    MountBirthWindow window;
    // The riding skill's record: the trial it arms and the armed pair it writes (handles,
    // references, the ability system it changed and whether the mod added the riding tag).
    RidingTrial riding;
    NativeRidingState native;
    EventLogs logs;  // the mount code's log folder
};
MountWork& mount_work();

// The copy of the runtime folder the mount logs use; refreshed by every per-tick pass.
void set_mount_log_folder(const std::filesystem::path& folder);
void mount_spawn_log(std::u16string_view text);
void mount_riding_log(std::u16string_view text);
void mount_diagnostics_log(std::u16string_view text);
void mount_sync_log(std::string_view text);
void mount_pet_log(std::u16string_view text);

// The armed pair and the stored pair of the riding trial.
ArmedMountPair armed_mount_pair();
LocalMountPair local_mount_pair();
// Forgets the armed pair, the riding confirmation's flags and timers (not the mod's own riding
// tag) and the ride trial owner.
void reset_local_mount_tracking();

std::u16string widen_ascii(std::string_view text);
std::string narrow_ascii(std::u16string_view text);

}  // namespace VekMP
