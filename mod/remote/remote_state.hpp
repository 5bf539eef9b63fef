#pragma once
// State of the remote player presentation: the settings and clocks it runs with, and per remote
// player the proxy, placement, timing, kinematics, visibility and animation-feed fields this
// subsystem owns. Fields the session keeps in RemotePlayerState (snapshots, ring, render delay,
// proxy pointer, pass arming, render status) stay there and are used through it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mod/base/held_clock.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/remote/action/remote_action_state.hpp"
#include "mod/remote/local_life/local_defeated.hpp"
#include "mod/remote/local_scripted/local_scripted_animation.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/overlay/remote_overlay_state.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/session/player_registry.hpp"

namespace VekMP {

struct RemoteSettings {
    std::string transport = "file";  // "enet", "rawudp" or the file exchange
    double sync_distance = 15000.0;
    bool fixed_render_delay = false;
    double render_delay_ms = 55.0;  // the fixed value when fixed
    bool remote_anim_feed = false;
    bool combat_visual = true;
    bool magic_replication = true;
    bool anim_feed_trace = false;
    bool anim_audit = false;
    bool remote_collision = true;
    bool debug_writes = false;
    std::filesystem::path runtime_folder;

    // Asked several times a tick for every player: the length is compared first.
    bool enet() const { return std::string_view(transport) == "enet"; }
    bool raw_udp() const { return std::string_view(transport) == "rawudp"; }
};

// The hit displacement of a proxy (filled by the hit presentation).
struct HitDisplacement {
    bool active = false;
    bool awaiting_arrival = false;
    std::uint32_t event_id = 0;  // the hit's request id, else its action id
    double requested_distance = 0, yaw = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t hold_until_ms = 0;
    Vector3d start, target;
    double progress = 0.0;
    std::uint32_t completions = 0;
    std::uint32_t arrivals = 0;
};

// The crouch posture of a proxy (smoothed towards the snapshot's crouch bit).
struct CrouchPosture {
    double last_update_ms = 0.0;
    double gait_phase = 0.0;
    float alpha = 0.0f;
    float move_weight = 0.0f;
    std::uint8_t crouching = 0;
};

// Binding retries of a server-ordered scripted animation.
struct ScriptedVisualRetry {
    std::int32_t failing_revision = 0;
    std::uint8_t attempts = 0;
    std::uint64_t next_retry_ms = 0;
    std::int32_t terminal_revision = 0;
};

// The bow's animation binding (its mesh is the bow's own component): the bound component and
// instance, the bind state (0 unbound, 1 paused, 2 class set, 3 bound, 255 failed) with the mod
// tick of its last change, the failure back-off (tick count ms) and the string written last.
struct BowVisualBinding {
    RC::Unreal::UObject* mesh = nullptr;
    RC::Unreal::UObject* instance = nullptr;
    float string_offset = -16.5f;
    std::uint8_t string_code = 0;  // 0 rest, 1 drawing, 2 held, 3 release contact, 4 release return
    std::uint8_t bind_attempts = 0;  // failures in a row, at most 6
    std::int32_t bind_failures = 0;
    bool mesh_paused = false;
    double pause_ms = 0.0;
    std::uint64_t bound_tick = 0;
    std::uint8_t state = 0;
    std::uint64_t next_bind_ms = 0;
    std::uint32_t rebinds = 0, retries = 0, binds = 0, property_failures = 0;
    std::u16string stage = u"idle";
};

// The overlay anim class bound to the proxy mesh for ground locomotion and layered actions.
struct GroundOverlayBinding {
    RC::Unreal::UObject* mesh = nullptr;
    RC::Unreal::UObject* instance = nullptr;
    std::uint8_t phase = 0;  // 0 unbound, 1 mesh quiesced, 2 class set, 3 bound, 0xFF failed
    std::uint64_t phase_tick = 0;
    std::uint64_t bound_tick = 0;
    bool mesh_paused = false;
    double pause_ms = 0.0;
    std::int32_t failures = 0;
    std::uint32_t rebinds = 0;
    std::uint8_t slot = 0xFF;
    std::uint32_t action_id = 0;
    std::uint8_t sequence_index = 0xFF;
    std::uint64_t key = 0;  // the melee overlay's pose key while it shows one
    // The instance the ground feed last fed in full and the overlay class it was checked against:
    // while both are the same (and the instance live) the feed skips the class checks.
    RC::Unreal::UObject* fed_instance = nullptr;
    const RC::Unreal::UClass* fed_class = nullptr;
};

inline constexpr int kLocomotionDomains = 17;

// The locomotion of a proxy: the domain (ground, jump, swim, ladder, traversal, climbing, bow
// movement), its asset bound to the mesh in single-node mode or the ground overlay, and the
// smoothed speed and blend-space input fed to it.
struct LocomotionState {
    // Binding of the mesh (the bound instance is RemotePlayerState::remote_anim_instance).
    RC::Unreal::UObject* bound_mesh = nullptr;
    std::uint8_t sequence_state = 0;  // 1: a locomotion sequence or the overlay owns the mesh
    std::int32_t blend_mode = -1;
    std::uint8_t overlay_stage = 0;  // ground overlay stage: 0 none, 1..4 binding, 5 resident
    std::uint64_t bind_ticks[2] = {0, 0};
    bool mesh_paused = false;
    std::uint64_t mesh_pause_tick = 0;  // engine tick of the pause

    double smoothed_speed = 0.0;
    float stride = 0.0f, walk_run_axis = 120.0f, play_rate = 1.0f;
    std::int32_t pending_mode = -1, active_mode = -1;
    std::int32_t blend_space_initialized = -1;
    std::uint8_t init_stage = 0;
    std::uint64_t init_tick = 0;
    double last_load_attempt_ms = 0.0;
    RC::Unreal::UObject* blend_space = nullptr;
    RC::Unreal::UObject* domain_assets[kLocomotionDomains] = {};
    bool domain_load_attempted[kLocomotionDomains] = {};
    bool load_attempted = false;
    std::uint64_t cache_reuses = 0;
    double ground_next_load_ms = 0.0;
    double last_update_ms = 0.0;
    double overlay_wait_start_ms = 0.0;
    double feed_speed = 0.0;
    bool feed_moving = false;
    std::int32_t gait_code = 0;

    // The blend-space state a new proxy starts from.
    void reset_blend_space() {
        blend_space = nullptr;
        blend_space_initialized = -1;
        load_attempted = false;
        cache_reuses = 0;
        smoothed_speed = 0.0;
        stride = 0.0f;
        walk_run_axis = 120.0f;
        play_rate = 1.0f;
        pending_mode = active_mode = -1;
    }

    // Ladder climbing.
    bool ladder_active = false;
    std::int8_t ladder_direction = 0;
    std::uint64_t ladder_direction_ms = 0;
    std::uint8_t ladder_support = 1;  // 0 left, 1 right
    double ladder_step_start_ms = 0.0;
    std::uint32_t ladder_completed_steps = 0;
};

// Pass statistics, the heartbeat and its self-repair watchdogs, and change detection of the
// trace lines.
struct PresentationDiagnostics {
    std::uint64_t heartbeat_ms = 0;
    std::uint32_t heartbeat_pass_count = 0;
    std::uint32_t pass_rearms = 0;
    std::uint32_t forced_rebinds = 0;
    bool watchdog_disabled = false;
    std::uint64_t unusable_since_ms = 0;
    std::uint64_t last_forced_rebind_ms = 0;
    std::uint32_t binding_drops = 0;
    std::uint64_t last_binding_stale_ms = 0;
    std::string last_armor, last_locomotion_mesh, last_anim_feed, last_locomotion_binding;
    // The four lines' values together (with the appearance stage): none is due while they stay.
    struct TraceInputs {
        const void* bound_mesh = nullptr;
        const void* mesh = nullptr;
        const void* instance = nullptr;
        std::int32_t blend_mode = 0;
        std::uint8_t armor_index = 0, sequence_state = 0;
        bool blend_space = false, feed_stale = false, moving = false, seen = false;
        bool operator==(const TraceInputs&) const = default;
    } last_trace_inputs;
    std::u16string last_trace_stage;
    // The binding the animation pass last found usable: on that engine tick the mesh it found on
    // the proxy was the bound one and that mesh's instance (as read at `generation`) the bound
    // instance. The heartbeat of the same tick takes it while all of it still holds and both
    // objects live (a proxy given up forgets its binding, so its instance no longer compares).
    struct BindingConfirmed {
        std::uint64_t engine_tick = 0;
        std::uint64_t generation = 0;
        const void* mesh = nullptr;
        const void* instance = nullptr;
        bool operator==(const BindingConfirmed&) const = default;
    } binding_confirmed;
};

// The longest durations (ms) of the proxy update's sub-steps in the debug dump's current window:
// the location write, the mesh facing, the animation pass and the collision set-up. The dump
// reads them and starts a new window. No step of the presentation places a marker actor, so
// `marker_ms` stays 0.
struct ProxyStepMaxima {
    double set_actor_ms = 0.0;
    double component_ms = 0.0;
    double anim_ms = 0.0;
    double collision_ms = 0.0;
    double marker_ms = 0.0;
};

// The look's own bookkeeping beside the identity record's appearance fields: per armor index the
// generated mesh its character visuals were rebound for, with the preset and face names; how long
// the spell and ranged visuals stay away around a mesh swap.
struct AppearanceVisualState {
    static constexpr int kArmors = 25;
    RC::Unreal::UObject* bound_mesh[kArmors] = {};
    std::u16string bound_name[kArmors];
    std::u16string bound_face[kArmors];
    double spell_blocked_until_ms = 0.0, ranged_blocked_until_ms = 0.0;
    std::uint32_t spell_rebinds = 0, ranged_rebinds = 0;
    std::uint32_t material_clear_failures = 0;
};

struct RemotePresentationRecord {
    // Proxy (the pointer itself is RemotePlayerState::proxy_actor).
    WeakObjectHandle proxy_handle = 0;
    // The last full resolution of the proxy in a world (later ones in the same tick check only
    // that it still lives, those of later ticks in a world found live again its handle too), and
    // its body mesh as first found in that tick (`resolve_current_remote_proxy_mesh`; null until
    // asked for).
    struct {
        std::uint64_t engine_tick = 0;
        const void* proxy = nullptr;
        WeakObjectHandle handle = 0;
        const void* world = nullptr;
        RC::Unreal::UObject* mesh = nullptr;
    } proxy_resolved;
    // The body mesh's anim instance as `remote_mesh_anim_instance` read it: the engine tick and
    // the mod's anim instance count it holds for.
    struct {
        std::uint64_t engine_tick = 0;
        std::uint64_t generation = 0;
        RC::Unreal::UObject* mesh = nullptr;
        RC::Unreal::UObject* instance = nullptr;
    } mesh_instance_seen;
    std::u16string proxy_class;
    double spawn_ms = 0.0;
    std::uint32_t spawn_failures = 0;  // consecutive, for the retry back-off
    double next_spawn_ms = 0.0;

    // Placement.
    Vector3d display_position, display_rotation;  // rotation: pitch, yaw, roll
    bool display_initialized = false;
    double last_smoothing_ms = 0.0;
    std::uint64_t last_smoothing_tick = 0;
    bool snap_applied = false;
    double correction_distance = 0.0;
    double snapshot_age_ms = 0.0;
    double extrapolation_ms = 0.0;
    double interpolation_alpha = 1.0;
    double remote_distance = 0.0;
    bool was_within_sync_distance = true;
    double target_delta_per_frame = 0.0;
    Vector3d last_target;
    bool has_last_target = false;
    Vector3d actual_location, visual_rotation;
    bool actual_valid = false;
    // The properties the location read-back reads: the proxy's "RootComponent" (kept for the
    // proxy's handle: a live object keeps its class), and its root's "AttachParent" and
    // "RelativeLocation" (kept for the root and its class, both read every time).
    struct {
        WeakObjectHandle proxy_handle = 0;
        RC::Unreal::FProperty* root = nullptr;
        const void* root_object = nullptr;
        const void* root_class = nullptr;
        RC::Unreal::FProperty* parent = nullptr;
        bool parent_readable = false;  // an object property: else read as attached to nothing
        std::int32_t location_offset = -1;  // of a vector of the engine's width, else -1
    } placed_slots;
    double actor_delta_per_frame = 0.0;
    double actor_target_distance = 0.0;
    // The location the mod last wrote to the proxy of this handle. A step whose display position
    // is the same reads the proxy first and writes only when the proxy is not there (the game or
    // another step moved it); 0: no write to repeat.
    struct {
        WeakObjectHandle proxy_handle = 0;
        Vector3d at;
    } location_written;

    // Facing through the mesh's relative yaw.
    RC::Unreal::UObject* yaw_mesh = nullptr;
    Vector3d mesh_base_rotation;
    bool mesh_base_captured = false;
    bool mesh_yaw_applied = false;
    double last_applied_yaw = 0.0;
    double last_yaw_write_ms = 0.0;
    // Which rotation writes of the last placement step succeeded (cleared before the location
    // write). Only the mesh's relative yaw is written; the actor, its movement component and its
    // capsule keep their rotation.
    struct RotationWrites {
        bool actor = false, movement = false, mesh = false, capsule = false;
    } rotation_writes;

    // Derived speed of the proxy's actual motion.
    bool derived_valid = false;
    double derived_ms = 0.0;
    Vector3d derived_location;
    double presentation_speed = 0.0;
    bool presentation_moving = false;

    // Collision.
    bool collision_configured = false;
    bool collision_writes_actor = false;
    bool collision_writes_capsule = false;

    // Ground probe (server monster ids).
    double ground_next_ms = 0.0;
    bool ground_known = false;
    double ground_height = 0.0;

    // Render state.
    bool render_refresh_done = false;
    std::uint8_t presentation_phase = 0;
    std::int32_t presentation_frames = 0;
    double presentation_ms = 0.0;
    std::uint64_t presentation_confirmed_tick = 0;
    std::int32_t render_refresh_attempts = 0;
    std::int32_t render_refresh_failures = 0;
    std::u16string component_visibility_report = u"{}";
    std::u16string last_invalidation_reason;
    std::uint64_t last_invalidation_log_ms = 0;

    // Snapshot timing counters (the averages are in RemotePlayerState).
    std::uint32_t timing_samples = 0;
    std::uint32_t timing_outliers = 0;

    // Motion kinematics of the newest snapshot.
    Vector3d kin_velocity;
    double kin_speed = 0.0;
    Vector3d kin_acceleration;
    double facing_cos = 0.0, facing_sin = 0.0;
    double local_forward = 0.0, local_right = 0.0;
    double locomotion_blend = 0.0;
    std::uint8_t gait_code = 0;
    bool kin_moving = false;
    bool kin_velocity_rejected = false;
    double last_kin_ms = 0.0;
    double last_kin_yaw = 0.0;
    double last_moving_ms = 0.0;
    std::uint64_t last_moving_tick = 0;
    std::uint64_t last_idle_tick = 0;

    HitDisplacement displacement;
    CrouchPosture crouch;
    ScriptedVisualRetry scripted;
    BowVisualBinding bow;
    GroundOverlayBinding overlay;
    LocomotionState locomotion;
    MeleeOverlayState melee;
    ActionPresentation action;
    RangedPresentation ranged;
    CastPresentation cast;
    PresentationDiagnostics diagnostics;
    ProxyStepMaxima step_max;
    AppearanceVisualState appearance;
    std::uint8_t handover_path = 2;  // 1 overlay, 0 blend space, 2 none logged yet
    std::uint64_t handover_ms = 0;

    // Animation feed (the last feed tick is RemotePlayerState::last_feed_marker, the bound
    // instance RemotePlayerState::remote_anim_instance).
    double last_feed_ms = 0.0;
    double raw_velocity_2d = 0.0;
    bool velocity_spike_rejected = false;
    double anim_speed = 0.0;
    Vector3d anim_velocity;
    double sanitized_anim_speed = 0.0;
    Vector3d sanitized_anim_velocity;
    bool anim_should_move = false;
    double moving_changed_ms = 0.0;
    std::int32_t anim_gait = 0;
    double locomotion_direction = 0.0;
    Vector3d graph_velocity;
    std::uint8_t last_gate_result = 0xFF;
    std::uint64_t last_gate_log_ms = 0;
    bool last_logged_should_move = false;
    std::int32_t last_logged_speed_bucket = -1;
    bool last_logged_wrote = false;
    std::u16string anim_audit_status;
};

// Every remote player's presentation record, by player id, and the mod-wide counters.
class RemotePresentation {
public:
    // The passes of one player ask for its record many times in a row: the last one found is
    // answered without a search (a record stays put until forgotten, whatever comes or goes).
    RemotePresentationRecord& of(std::uint32_t player_id) {
        if (last_.record == nullptr || last_.id != player_id) search(player_id);
        return *last_.record;
    }
    RemotePresentationRecord* find(std::uint32_t player_id) {
        auto it = slot_of(player_id);
        return it == records_.end() || it->first != player_id ? nullptr : it->second.get();
    }
    void forget(std::uint32_t player_id) {
        if (last_.id == player_id) last_ = {};
        auto it = slot_of(player_id);
        if (it != records_.end() && it->first == player_id) records_.erase(it);
    }
    std::size_t size() const { return records_.size(); }

    // The main log lines of proxy spawns, folded per kind (a churn of players spawns many).
    struct FoldedLine {
        double last_ms = 0.0;
        std::uint64_t left_out = 0;
    };
    std::map<std::string, FoldedLine, std::less<>> spawn_lines;
    // The local world the players were last shown in (its weak handle, checked once per mod
    // tick), and the mod-level stage its last change left.
    struct {
        std::uint64_t checked_tick = ~std::uint64_t{0};
        WeakObjectHandle world = 0;
        std::u16string stage;
    } world_watch;
    // One proxy spawn attempt per dispatcher tick across all players (a churn of joining players
    // spreads its spawns over the ticks): the tick of the last attempt, and the spawns put off.
    std::uint64_t spawn_attempt_tick = ~std::uint64_t{0};
    std::uint64_t spawns_deferred = 0;
    // The local pawn's location as read at its engine tick (nothing moves the pawn while the mod's
    // tick runs, so the players updated in one tick share one read).
    struct {
        std::uint64_t engine_tick = ~std::uint64_t{0};
        const void* pawn = nullptr;
        Vector3d at;
    } local_pawn_location;
    // The local pawn's world as found at its engine tick (`local_pawn_world`): the passes of every
    // player in one tick share one walk of the pawn's outers.
    struct {
        std::uint64_t engine_tick = ~std::uint64_t{0};
        const void* pawn = nullptr;
        RC::Unreal::UObject* world = nullptr;
    } local_pawn_world;

    // Mod-wide diagnostics.
    double max_actor_target_distance = 0.0;
    std::uint64_t location_writes = 0;
    std::uint64_t newly_ready = 0;

    // The anim-feed trace (the first 10 s after it is switched on).
    double feed_trace_start_ms = 0.0;
    double feed_trace_last_ms = 0.0;
    std::uint64_t feed_trace_tick = 0;
    std::uint32_t feeds_this_tick = 0;
    std::uint64_t total_feeds = 0;
    RC::Unreal::UObject* last_traced_instance = nullptr;
    std::uint64_t restores_during_action = 0;
    // The last decision word of the combat presentation: the mod's combat stage text when one is
    // bound (stage_owner), else the presentation's own.
    std::u16string& combat_stage() { return stage_owner != nullptr ? *stage_owner : own_stage_; }
    std::u16string* stage_owner = nullptr;
    PickupPreload pickup_preload;
    CombatAssetTables combat_assets;
    ActionStages action_stages;
    ActionAssetLookup action_lookup;
    InteractionAssetCache interaction_assets;
    RangedAnimationCache ranged_cache;
    MagicAssetCache magic_assets;
    MeleeOverlayAssets melee_assets;
    // The local character's scripted animation, defeat and knockback.
    LocalScriptedAnimationState local_scripted;
    LocalDefeatedState local_defeated;
    // The last status word of the action writers (interaction, stance, life, hand cancellation).
    std::u16string remote_action_status;

    // The five crouch animations, shared by every proxy, and their next load time.
    RC::Unreal::UObject* crouch_animations[5] = {};
    std::uint64_t crouch_next_retry_ms = 0;
    // The overlay class's variables the ground feed and the crouch layer write, found by name once
    // per class.
    ClassPropertyTable ground_overlay_variables;
    ClassPropertyTable crouch_variables;

private:
    // The record `of` found last; a copy of the presentation starts without one (it names the
    // original's node).
    struct LastRecord {
        std::uint32_t id = 0;
        RemotePresentationRecord* record = nullptr;
        LastRecord() = default;
        LastRecord(const LastRecord&) {}
        LastRecord& operator=(const LastRecord&) {
            id = 0;
            record = nullptr;
            return *this;
        }
        void set(std::uint32_t player_id, RemotePresentationRecord* found) {
            id = player_id;
            record = found;
        }
    };
    // Sorted by id, each record on its own: a search reads the ids of this small array (a tree's
    // nodes were other players' 5 KB records, six levels a search), and a record stays put while
    // others come and go.
    // A copy of the presentation copies the records.
    struct Entry {
        std::uint32_t first = 0;
        std::unique_ptr<RemotePresentationRecord> second;
        Entry(std::uint32_t id, std::unique_ptr<RemotePresentationRecord> record) : first(id), second(std::move(record)) {}
        Entry(const Entry& other) : first(other.first), second(std::make_unique<RemotePresentationRecord>(*other.second)) {}
        Entry& operator=(const Entry& other) {
            if (this != &other) *this = Entry(other);
            return *this;
        }
        Entry(Entry&&) noexcept = default;
        Entry& operator=(Entry&&) noexcept = default;
    };
    using Records = std::vector<Entry>;
    // The record of the id (made when there is none) becomes the one answered last.
    [[gnu::noinline]] void search(std::uint32_t player_id) {
        auto it = slot_of(player_id);
        if (it == records_.end() || it->first != player_id) it = records_.emplace(it, player_id, std::make_unique<RemotePresentationRecord>());
        last_.set(player_id, it->second.get());
    }
    Records::iterator slot_of(std::uint32_t player_id) {
        return std::lower_bound(records_.begin(), records_.end(), player_id,
                                [](const Entry& entry, std::uint32_t id) { return entry.first < id; });
    }
    Records records_;
    LastRecord last_;
    std::u16string own_stage_;
};

// What the mount presentation answers for a rider: placed (or hidden while the pairing is
// incomplete), or released because the player left its mount.
struct RiderPoseResult {
    bool handled = false;
    bool released = false;
};

// What the mod object answers when asked to retain its overlay anim class.
struct OverlayClassLoad {
    std::u16string stage;  // "cache-live", "soft-asset-loaded", "class-retention-rejected", "direct-load-..."
    bool retained = false, load_returned = false, load_live = false, class_meta_live = false, rooted = false;
    WeakObjectHandle handle = 0;
    std::u16string name;
};

// What one presentation step runs with.
struct RemoteContext {
    RemoteSettings settings;
    RemotePresentation* presentation = nullptr;
    std::uint64_t mod_tick = 0;     // the dispatcher's tick counter
    // The dispatcher's count of proxy updates in the current second (null: none counted); a proxy
    // that becomes ready is counted only while it is non-zero.
    const std::uint32_t* proxy_updates = nullptr;
    // The tick of the mod's last dump request when the context was made (every request moves the
    // mod's own).
    std::int64_t last_dump_request_tick = 0;
    std::uint64_t engine_tick = 0;  // the engine's tick count
    std::uint64_t last_debug_write_tick = 0;  // the mod tick of the last debug dump request
    bool feed_in_progress = false;
    // The mod's overlay anim class, loaded and rooted (null while it is not).
    RC::Unreal::UClass* overlay_class = nullptr;
    bool anim_pre_hook_installed = false;
    // The local player's pawn (the magic preloads wait for it).
    RC::Unreal::UObject* local_pawn = nullptr;
    // The server clock: local tick ms = server ms + offset, once the session knows it.
    bool server_clock_known = false;
    double server_clock_offset_ms = 0.0;
    // The mount presentation's rider placement (optional: without it nobody rides).
    std::function<RiderPoseResult(std::uint32_t player, RC::Unreal::AActor* proxy, RC::Unreal::UObject* mesh, std::uint64_t engine_tick)>
        rider_pose;
    // The mount presentation holds the player as a rider: the proxy update leaves its placement
    // to the mount (optional: without it nobody rides).
    std::function<bool(std::uint32_t player)> rider_held;
    // Retains the mod's overlay anim class (dropping the retained one first when asked).
    std::function<OverlayClassLoad(bool drop)> retain_overlay_class;
    // The mod's combat diagnostic dump (optional; it decides itself whether to write).
    std::function<void()> write_combat_debug;
    // "native-mp-debug.json" while debug writes are on (optional).
    std::function<void(std::string_view stage, std::string_view detail)> write_mp_debug;
    // "native-proxy-components.txt" of a proxy just spawned (optional).
    std::function<void(RC::Unreal::UObject* proxy)> write_proxy_components;
    // The item presentation's steps of the animation pass: the weapon sounds, and the melee weapon
    // or torch on the proxy (optional: without them the proxy carries nothing).
    std::function<void(RemotePlayerState& record, RC::Unreal::UObject* mesh)> weapon_sounds;
    std::function<void(RemotePlayerState& record, RC::Unreal::UObject* mesh)> weapon_component;
    // Removes the identity head overlay from the player's proxy (optional: without it there is none).
    std::function<void(RemotePlayerState& record)> clear_head_visual;
    // The mod's magic status word (optional): the rune transition's changes are written there.
    std::u16string* magic_status = nullptr;

    RemotePresentationRecord& state(const RemotePlayerState& record) const { return presentation->of(record.player_id); }
    // Appends an event line to a log of the runtime folder.
    void event_log(const char* file_name, std::string_view text) const;
    // Several lines in order, written together.
    void event_log(const char* file_name, std::span<const std::string> lines) const;
    // A dump request: it moves the mod's request tick also while debug writes are off.
    void debug(std::string_view stage, std::string_view detail) const {
        if (write_mp_debug) write_mp_debug(stage, detail);
    }

private:
    // The logs' paths joined once (a join costs two allocations and a parse of the folder), kept
    // for the folder they were joined with.
    struct LogPath {
        std::string name;
        std::filesystem::path path;
    };
    mutable std::filesystem::path::string_type log_paths_folder_;
    mutable std::vector<LogPath> log_paths_;
    const std::filesystem::path& log_path(const char* file_name) const;
};

// The anim instance bound to the proxy mesh by the locomotion (the one the feed writes).
inline RC::Unreal::UObject* bound_instance(const RemotePlayerState& record) {
    return static_cast<RC::Unreal::UObject*>(record.remote_anim_instance);
}

// Wide text for the event logs: ASCII kept, everything else "?".
inline std::string ascii_text(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Clocks of the presentation: the monotonic milliseconds (placement, timing, back-offs) and the
// system tick count (action times, hold deadlines, log stamps). While a RemoteClockHold lives on
// the thread they answer its one reading.
double remote_now_ms();
std::uint64_t remote_tick_ms();
// A fresh monotonic reading, never a held one: for timing a step's duration.
double remote_step_clock_ms();

// Reads both clocks once and has remote_now_ms(), remote_tick_ms() and the crash breadcrumbs
// answer that reading for its lifetime (one player's step of a tick: a clock read is a system call
// on some machines). Nested holds keep the outer reading.
using RemoteClockHold = HeldClockScope;

}  // namespace VekMP
