#pragma once
// The data of the door and mechanism synchronisation: the catalog rows, the per-mechanism record,
// the two wire messages and the side lists filled by the world sweep. Game thread only.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mod/world/world_object_ref.hpp"

namespace VekMP {


struct MechanismCatalogEntry {
    std::uint64_t id = 0;
    std::u16string object_path;  // lower case
    std::u16string class_path;   // lower case
    double x = 0, y = 0, z = 0;
    std::uint8_t door_path = 0;  // 1 doors, 0 levers, winches and puzzles
};

// The main gate and the winch class; the main gate is driven only by the winch at its place.
inline constexpr const char16_t* kMainGateClassPath = u"/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c";
inline constexpr const char16_t* kWinchClassPath = u"/game/interactiveobjects/interactive_winch.interactive_winch_c";
// Whether a lever or winch in use may drive this door (the main gate: only its own winch).
bool mechanism_may_link(const MechanismCatalogEntry& door, const MechanismCatalogEntry& lever);

// The wire id of a mechanism: the first 8 bytes of SHA-256 over the lower-case UTF-8 path, big-endian.
std::uint64_t mechanism_id_of_path(std::u16string_view lower_path);

inline constexpr std::size_t kMechanismIntentSize = 52;
inline constexpr std::size_t kMechanismStateSize = 86;

struct MechanismIntent {
    std::uint64_t epoch = 0, sequence = 0, mechanism_id = 0, base_revision = 0, linked_id = 0;
    std::uint8_t from_step = 0, to_step = 0, step_count = 0, busy = 0, direction = 0;
};
std::array<std::uint8_t, kMechanismIntentSize> encode_mechanism_intent(const MechanismIntent& intent);

struct MechanismState {
    std::uint64_t epoch = 0, reply_sequence = 0, mechanism_id = 0, revision = 0, linked_id = 0;
    std::uint32_t source_player = 0, owner_player = 0;
    std::uint8_t step = 0, step_count = 0, busy = 0, accepted = 0;
    std::uint64_t motion_id = 0, motion_start_ms = 0, server_time_ms = 0;
    std::uint8_t motion_from_step = 0, direction = 0, animate = 0;
};
// Header (magic, version, type 66) and size checked; the fields as they are.
bool decode_mechanism_state(const std::uint8_t* data, std::size_t size, MechanismState& out);
// The field rules a state must meet before it is stored.
bool mechanism_state_fields_valid(const MechanismState& state);

struct MeshTickOverride {
    bool saved = false;
    bool pause_anims = false, no_skeleton_update = false, update_rate_optimisations = false;
    std::uint8_t visibility_tick_option = 0;
    float rate_scale = 0, tick_interval = 0;
    bool interval_saved = false, interval_changed = false;
};

struct PoseCheck {
    std::int32_t verify_step = -1;
    double started = 0, next_check = 0, stable_since = 0;
    bool stable = false, verified = false;
    std::string state_name;
};

struct MechanismRecord {
    WorldObjectRef actor, mesh, anim_instance;
    MechanismState last_state;  // revision 0: the server has sent no state yet
    std::uint64_t in_flight_sequence = 0, applied_revision = 0, linked_id = 0;
    double last_send_ms = 0, use_window_until_ms = 0, next_action_ms = 0, hold_until_ms = 0, last_check_ms = 0;
    std::uint64_t motion_seen = 0;
    double motion_start_ms = 0;
    WorldObjectRef slot_montage_ref, clip_ref;
    MeshTickOverride mesh_tick_override;
    bool local_use_active = false, settle_pending = false;
    double settle_until_ms = 0, next_idle_sample_ms = 0;
    std::int32_t idle_step = -1;
    double slot_end_ms = 0, next_graph_sample_ms = 0, native_start_hold_ms = 0;
    std::int32_t native_start_target = -1;
    bool slot_active = false, mesh_resumed = false, cooldown_unavailable = false;
    std::uint32_t cooldown_log_count = 0;
    double next_progress_sample_ms = 0;
    float last_progress_seconds = -1.0f;
    std::uint32_t stalled_count = 0, progress_log_count = 0;
    std::uint8_t direction = 0;
    std::int32_t baseline_step = -1, restore_step = -1;
    std::int32_t stage = 0, target_step = -1;
    std::uint8_t interaction_code = 0;
    bool native_use = false, claim_pending = false, rejected = false, use_evidence = false, warned = false;
    bool force_written = false, applied_busy = false, query_corrected = false, close_bridge_active = false;
    std::uint64_t close_scan_cursor = 0;
    std::uint32_t close_evidence_log_count = 0;
    std::string close_evidence_text;
    PoseCheck pose_check;
    std::int32_t graph_index = -2;
    bool snapshot_reset_done = false, snapshot_reset_fresh = false;
    std::uint32_t pose_retry_count = 0;
};

struct MechanismLocation {
    double x = 0, y = 0, z = 0;
};

// A door that the game may leave unusable after a use: its watch by the door-close adapter.
struct DwellTimer {
    double last_ms = 0, since_ms = 0;
    bool last_set = false, since_set = false;
};

struct DoorCycleDetector {
    bool idle_seen = false, use_seen = false;
    std::uint32_t seen_step = 0;
    double last_ms = 0;
    bool last_set = false;
    double stamp_ms = 0;
    bool stamp_set = false;
    double use_ms = 0;
};

struct DoorCloseCandidate {
    WorldObjectRef actor;
    // door component, interactive component, interact item, door extra data, skeletal mesh, anim instance
    std::array<WorldObjectRef, 6> components{};
    DoorCycleDetector cycle;
    DwellTimer open_dwell, unlock_eligibility;
    std::u16string component_lock, actor_lock;
    WorldObjectRef definition;
    std::uint32_t unlock_log_count = 0, last_admitted = 0, last_ordinary = 0, binding_mask = 0;
    MechanismLocation location;
    bool location_valid = false;
    bool reset_pending = false, disabled = false;
    double reset_start_ms = 0;
};

struct MechanismStore {
    WorldObjectRef object;
    std::int32_t kind = -1;
    // The store discovery's progress on this store.
    std::uint64_t page_sequence = 0;
    double last_write_ms = 0;
    std::u16string last_values;
    bool schema_written = false;
};

// The store discovery's pass state ("mechanism-stores.jsonl").
struct StoreDiscovery {
    std::uint64_t pass = 0, line_count = 0, byte_count = 0;
    double last_ms = 0;
    bool no_store_logged = false, file_size_read = false;
};

struct InteractiveObjectEntry {
    WorldObjectRef object;
    std::u16string observation;  // the observation last written by the passive diagnostics
    MechanismLocation location;
    bool location_valid = false;
    double last_sample_ms = 0, last_write_ms = 0;
};

struct MeshRestoreEntry {
    WorldObjectRef mesh;
    MeshTickOverride settings;
};

// Everything the policy keeps for the mechanism synchronisation.
struct MechanismSync {
    std::vector<MechanismCatalogEntry> catalog;
    std::unordered_map<std::uint64_t, std::size_t> catalog_index;  // id -> row
    std::unordered_map<std::uint64_t, MechanismRecord> records;
    std::vector<std::uint64_t> ids;  // in the order their records were created
    // The record of `id` after an engine call that can run game code: none when the session was
    // reset meanwhile (its epoch moved) or the record is gone.
    MechanismRecord* record_after_call(std::uint64_t epoch_before, std::uint64_t id) {
        if (epoch != epoch_before) return nullptr;
        const auto it = records.find(id);
        return it == records.end() ? nullptr : &it->second;
    }
    std::uint64_t cursor = 0;
    double last_pass_ms = 0;

    std::uint64_t epoch = 0;
    std::uint64_t intent_sequence = 0;
    std::uint32_t player_id = 0;
    std::uint32_t log_count = 0;

    std::vector<DoorCloseCandidate> door_close_candidates;
    std::uint32_t door_close_log_count = 0;
    std::uint64_t door_close_pass = 0;
    double door_close_last_ms = 0;
    std::vector<MechanismStore> stores;
    StoreDiscovery discovery;
    std::vector<InteractiveObjectEntry> interactive_objects;
    std::vector<MeshRestoreEntry> mesh_restore;
    // The passive diagnostics ("mechanism-diagnostics.jsonl").
    std::uint64_t passive_pass = 0;
    std::uint32_t passive_line_count = 0;
    double passive_last_ms = 0;
    std::unordered_set<std::u16string> schema_classes;
};

inline constexpr std::size_t kMaxDoorCloseCandidates = 256;
inline constexpr std::size_t kMaxMechanismStores = 24;
inline constexpr std::size_t kMaxStoresOfKind = 6;
inline constexpr std::size_t kMaxInteractiveObjects = 1024;
inline constexpr std::uint32_t kMechanismLogBudget = 4096;

}  // namespace VekMP
