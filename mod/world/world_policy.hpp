#pragma once
// The world policy: once the local player has a live gameplay pawn it sweeps the world, holds back
// quests, spawn sources, NPCs and loose items, keeps the game from saving, protects the mod's own
// actors, keeps usable world objects in step with the server and accounts for all of it in an audit
// log and a status report. One object, owned by the mod object; game thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mod/base/runtime_config.hpp"
#include "mod/engine/engine_actors.hpp"  // OwnSpawnScope
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/mechanisms/mechanism_records.hpp"
#include "mod/world/world_object_ref.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
struct UnrealScriptFunctionCallableContext;
}  // namespace RC::Unreal

namespace VekMP {

// What the policy reports about a usable world object (sent as a type-34 message by the mod).
struct WorldObjectObservation {
    std::uint64_t object_key = 0;
    std::uint8_t kind = 0;
    bool flags[3] = {false, false, false};  // lit, can be used, initial
};

// An object held across ticks: its slot and the slot's serial at the time it was taken. It names
// the object only while that very object still holds the slot with that serial.
struct HeldObject {
    RC::Unreal::UObject* object = nullptr;
    std::int32_t index = -1;
    std::int32_t serial = 0;
};

// Action categories.
enum : std::uint8_t {
    kSpawnRequest = 0,
    kWorldPoint = 1,
    kQuest = 2,
    kQuestSubsystem = 3,
    kNpcState = 4,
    kNpcVisual = 5,
    kWorldItem = 6,
    kContainer = 7,
    kAmbientItemSpawner = 8,
};
const char* policy_category_name(std::uint8_t category);

// Usable world object kinds (0: not usable).
enum WorldObjectKind : std::uint8_t { kNotUsable = 0, kFire = 1, kTorch = 2, kBed = 3, kOtherUsable = 4 };

struct PolicyAction {
    std::uint8_t category = 0;
    HeldObject object;
    std::uint8_t priority = 0;
    std::uint8_t retries = 0;
    double not_before = 0;
};

struct TrackedWorldObject {
    std::uint64_t key = 0;
    std::uint8_t kind = 0;
    HeldObject actor;
    HeldObject interactive_component;
    HeldObject fire_component;
    bool has_fire = false;
    bool last_lit = false;
    bool last_can_be_used = false;
    bool reported = false;
    bool authoritative_applied = false;
};

// The tracked world objects, by key. The records lie side by side in the order the observation
// reads them (a chain of scattered nodes made that pass wait on memory for each object). A record
// keeps its address while it is tracked; one removed by `erase` is only emptied (its actor no
// longer resolves) and leaves the array at the observation's next pass, so a pass running when an
// object ends play never sees the array move under it.
class TrackedWorldObjects {
public:
    TrackedWorldObject* find(std::uint64_t key);
    // The new record, or the one already under its key.
    TrackedWorldObject& insert(const TrackedWorldObject& record);
    void erase(std::uint64_t key);
    // Takes the record at `position` out (the last one moves into its place).
    void remove_at(std::size_t position);
    std::size_t size() const { return by_key_.size(); }
    bool empty() const { return by_key_.empty(); }
    void clear();
    // Positions up to `slots()` include emptied records (key 0) not yet removed.
    std::size_t slots() const { return records_.size(); }
    TrackedWorldObject& at(std::size_t position) { return records_[position]; }

private:
    std::deque<TrackedWorldObject> records_;
    std::unordered_map<std::uint64_t, std::size_t> by_key_;
};

// The 33 counters of the status report, in report order.
enum PolicyCounter : std::size_t {
    kScans,
    kReconciliationScans,
    kObjectsScanned,
    kBeginPlayObserved,
    kBeginPlayDeferred,
    kDeferredBeginPlayInspected,
    kProtectedSkipped,
    kPendingActorsQuarantined,
    kFallbackNpcVisualsDetected,
    kFallbackWorldItemsDetected,
    kSaveGuardsApplied,
    kAiSpawnSourcesSuppressed,
    kAiSpawnBudgetsCleared,
    kAiSpawnpointArraysCleared,
    kAiSpawnpointEntriesCleared,
    kSpawnRequestsDisabled,
    kWorldPointsDisabled,
    kQuestsDisabled,
    kQuestSubsystemsDisabled,
    kNpcStatesFlagged,
    kNpcStatesRemoved,
    kNpcVisualsRemoved,
    kWorldItemsRemoved,
    kContainersRemoved,
    kAmbientSpawnersRemoved,
    kUsableObjectsPreserved,
    kWorldObjectsRegistered,
    kWorldObjectChangesObserved,
    kWorldObjectStatesApplied,
    kActionsFailed,
    kActionRetriesQueued,
    kActionRetriesExhausted,
    kSourceReferencesPruned,
    kPolicyCounterCount
};
extern const std::array<const char*, kPolicyCounterCount> kPolicyCounterNames;

// The tracked classes, in lookup order.
enum PolicyClass : std::size_t {
    kPersistentDataSubsystem,
    kCooperativeGameMode,
    kSpawningManager,
    kWorldSettings,
    kSpawningRequest,
    kWorldPointScript,
    kAmbientItemSpawnerClass,
    kQuestClass,
    kQuestSubsystemClass,
    kNpcStateClass,
    kAiAgentCharacter,
    kAmbientCharacter,
    kItemVisualWorld,
    kInteractiveObjectActor,
    kLadderObject,
    kInteractiveComponent,
    kFireVisualComponent,
    kContainerDataModule,
    kPolicyClassCount
};

// What a quarantine changed on an actor, so that a later protection can put it back.
struct QuarantineRecord {
    HeldObject actor;
    bool collision = true;
    bool tick = true;
    bool hidden = false;
};

// A sweep in progress: the object array is walked a slice per tick, then the objects kept are
// classified a budget per tick.
struct SweepProgress {
    bool active = false;
    bool reconciliation = false;
    std::int32_t next_index = 0;
    bool walked = false;
    std::vector<HeldObject> kept;
    std::size_t classified = 0;
    double started_at = 0;
};

class MultiplayerWorldPolicy {
public:
    MultiplayerWorldPolicy();

    // ---- callbacks -------------------------------------------------------------------------
    // True for objects of the mod's own rideable-mount spawn: never classified or removed.
    std::function<bool(RC::Unreal::UObject*)> exemption_filter;
    std::function<RC::Unreal::UObject*(std::int32_t door_step)> door_animation_resolver;
    std::function<bool(const std::uint8_t* message52)> mechanism_intent_sender;
    // The observation sink: true when the observation was sent.
    std::function<bool(const WorldObjectObservation&)> observation_sender;
    // The mod's own-spawn counter: above 0 while the mod spawns an actor (BeginPlay is skipped).
    std::function<std::int32_t()> own_spawn_depth;
    // Steady clock in milliseconds (tests may replace it).
    std::function<double()> clock;
    // The steady clock of the mechanism pass's time budget, in milliseconds (tests may replace it).
    std::function<double()> pass_budget_clock;

    // ---- settings and state ----------------------------------------------------------------
    WorldPolicySettings settings;
    std::filesystem::path report_folder;
    RC::Unreal::UObject* current_world = nullptr;
    std::array<RC::Unreal::UClass*, kPolicyClassCount> classes{};
    std::array<std::uint64_t, kPolicyCounterCount> counts{};

    bool configured = false;
    bool begin_play_hook_active = false;
    // The apply probe's request: -1 none, 1 open, 0 close (the probe itself: `probe`).
    std::int8_t apply_probe_request = -1;
    bool armed = false;
    bool initial_sweep_complete = false;
    bool save_guard_applied = false;
    bool report_dirty = true;

    double armed_at = 0;
    double last_save_guard_at = 0;
    double last_spawn_refresh_at = 0;
    double last_report_at = 0;
    double next_reconciliation_sweep_ms = 0;
    std::uint32_t reconciliation_sweep_index = 0;

    std::deque<PolicyAction> priority_queue;
    std::deque<PolicyAction> actor_queue;
    std::deque<HeldObject> deferred_begin_play;

    std::unordered_set<RC::Unreal::UObject*> deferred_set;
    std::unordered_set<RC::Unreal::UObject*> queued_set;  // the objects of the queued actions (one action each)
    RC::Unreal::UObject* running_action_object = nullptr;  // taken off its queue, running now
    std::unordered_set<RC::Unreal::UObject*> done_set;
    std::unordered_set<RC::Unreal::UObject*> protected_set;
    std::unordered_set<RC::Unreal::UObject*> owned_set;
    // Counts the removals from protected_set and owned_set (an actor's end of play, a new world):
    // while it stays, the tick's protection of the same pawn and lists as last time adds nothing.
    std::uint64_t protection_removals = 0;
    struct ProtectedInputs {
        bool valid = false;
        std::uint64_t removals = 0;
        RC::Unreal::UObject* pawn = nullptr;
        std::vector<RC::Unreal::UObject*> proxies;
        std::vector<RC::Unreal::UObject*> presentation;
    } last_protected;
    std::unordered_set<RC::Unreal::UObject*> save_guarded_set;
    std::unordered_set<RC::Unreal::UObject*> touched_config_set;
    std::unordered_set<RC::Unreal::UObject*> flagged_npc_state_set;
    std::unordered_map<RC::Unreal::UObject*, QuarantineRecord> quarantined;

    std::vector<HeldObject> npc_state_destroy_list;
    double npc_state_destroy_at = 0;

    // AI spawn records (first value read in a world wins).
    std::optional<std::uint64_t> ai_budget_before;
    std::array<std::optional<double>, 4> ai_radii{};
    double last_ai_refresh_at = 0;

    std::array<std::uint32_t, 16> spawn_state_first_sight{};
    std::array<std::uint32_t, 16> spawn_state_latest{};
    std::optional<double> forced_significance_min;
    std::optional<double> forced_significance_max;
    double initial_sweep_duration_ms = 0;
    double last_sweep_duration_ms = 0;

    std::vector<WorldObjectRef> save_holders;
    std::vector<WorldObjectRef> game_modes;
    std::vector<WorldObjectRef> spawning_managers;
    std::vector<WorldObjectRef> world_settings;
    std::vector<WorldObjectRef> world_points;
    std::vector<WorldObjectRef> quest_subsystems;

    std::vector<std::u16string> samples;

    TrackedWorldObjects tracked_world_objects;
    // The keys of tracked_world_objects by actor, kept beside it, so an actor's end of play finds
    // its records without a walk over all of them.
    std::unordered_multimap<RC::Unreal::UObject*, std::uint64_t> tracked_world_object_keys;
    static constexpr std::size_t kMaxAuthoritativeStates = 16384;
    std::unordered_map<std::uint64_t, std::array<std::uint8_t, 33>> authoritative_states;
    std::uint64_t refused_authoritative_states = 0;
    double last_observation_at = 0;

    // What an object's class alone decides in the classification, kept per live class.
    struct ClassVerdict {
        HeldObject cls;
        std::int32_t store_kind = -1;
        bool mechanism = false;
    };
    static constexpr std::size_t kMaxClassVerdicts = 8192;
    std::unordered_map<const RC::Unreal::UClass*, ClassVerdict> class_verdicts;
    ClassVerdict uncached_verdict;  // the answer of the last class the full cache could not take
    SweepProgress sweep;

    // ---- the tick and the world change (policy_tick.cpp) -----------------------------------
    void configure(const WorldPolicySettings& settings, const std::filesystem::path& folder);
    void tick(RC::Unreal::UObject* local_pawn, const std::vector<RC::Unreal::UObject*>& proxy_actors,
              const std::vector<RC::Unreal::UObject*>& presentation_actors, bool live_gameplay);
    void reset_for_new_world(RC::Unreal::UObject* new_world);
    void resolve_policy_classes();
    double now() const;

    // ---- reflection helpers (policy_reflection.cpp) ----------------------------------------
    bool is_in_current_world(RC::Unreal::UObject* object) const;
    bool is_class(RC::Unreal::UObject* object, PolicyClass cls) const;
    WorldObjectRef make_world_object_ref(RC::Unreal::UObject* object, RC::Unreal::UObject* world) const;
    WorldObjectRef make_world_object_ref_with_serial(RC::Unreal::UObject* object, RC::Unreal::UObject* world) const;
    RC::Unreal::UObject* resolve_world_object_ref_of_class(WorldObjectRef& reference, RC::Unreal::UClass* cls) const;
    void remember_world_object_ref(std::vector<WorldObjectRef>& list, RC::Unreal::UObject* object);

    // ---- sweep and classification (policy_sweep.cpp) ---------------------------------------
    // Starts a sweep or carries the current one on; true once it is complete.
    bool sweep_current_world(bool reconciliation);
    void run_initial_sweep();
    void run_reconciliation_sweep(double now);
    void classify_world_object(RC::Unreal::UObject* object, bool from_play);
    const ClassVerdict* class_verdict(RC::Unreal::UObject* object);
    bool is_mechanism_class(RC::Unreal::UObject* actor);
    bool is_protected_actor(RC::Unreal::UObject* actor);
    std::uint8_t usable_world_object_kind(RC::Unreal::UObject* actor) const;
    std::uint8_t usable_world_object_kind(RC::Unreal::UObject* actor, std::u16string_view full_name) const;
    bool is_container_actor(RC::Unreal::UObject* actor) const;
    bool is_container_actor(RC::Unreal::UObject* actor, std::u16string_view full_name) const;
    bool is_fallback_world_item(RC::Unreal::UObject* actor) const;
    bool is_fallback_world_item(std::u16string_view full_name) const;
    void queue_spawning_manager_requests(RC::Unreal::UObject* manager);

    // ---- action queues (policy_actions.cpp) ------------------------------------------------
    void queue_policy_action(std::uint8_t category, RC::Unreal::UObject* object, bool priority, bool front);
    std::uint32_t run_policy_actions(std::deque<PolicyAction>& queue, std::uint32_t budget, double now);
    bool execute_policy_action(const PolicyAction& action, RC::Unreal::UObject* object);
    void quarantine_pending_actor_actions();
    bool quarantine(RC::Unreal::UObject* actor);
    bool remove_policy_actor(RC::Unreal::UObject* actor, std::uint8_t category);
    bool remove_npc_state(RC::Unreal::UObject* state);
    bool disable_world_point(RC::Unreal::UObject* object);
    bool disable_quest_ticking(RC::Unreal::UObject* subsystem);
    void forget_actions_for(RC::Unreal::UObject* object);

    // ---- BeginPlay, EndPlay and protection (policy_observers.cpp) --------------------------
    void on_actor_begin_play(RC::Unreal::UObject* actor);
    void inspect_deferred_begin_play();
    void on_actor_end_play(RC::Unreal::UObject* actor);
    void protect_owned_object(RC::Unreal::UObject* actor);

    // ---- usable world objects (policy_world_objects.cpp) -----------------------------------
    void register_world_object(RC::Unreal::UObject* actor, std::uint8_t kind);
    void forget_tracked_world_object_key(RC::Unreal::UObject* actor, std::uint64_t key);
    void observe_world_objects(double now);
    void apply_world_policy_packet(const std::uint8_t* packet, std::size_t size);
    bool apply_world_object_state(TrackedWorldObject& record, const std::array<std::uint8_t, 33>& packet);
    void end_world_object_session();

    // ---- audit, samples and report (policy_report.cpp) -------------------------------------
    void append_policy_audit_line(const std::string& text);
    void add_policy_sample(const char* category, RC::Unreal::UObject* object, const std::string& result);
    void write_world_policy_report(bool force);
    std::string build_report() const;

    // ---- save guard, source refresh, AI spawn suppression (policy_sources.cpp) -------------
    bool apply_save_guard();
    void refresh_policy_sources(double now);
    bool suppress_ai_spawn_sources(RC::Unreal::UObject* settings_object);
    void prune(std::vector<WorldObjectRef>& list, std::size_t& index);
    // Visits each entry that still resolves as the class; the others are pruned.
    void for_each_resolved(std::vector<WorldObjectRef>& list, PolicyClass cls, const std::function<void(RC::Unreal::UObject*)>& visit);

    // ---- door and mechanism synchronisation (mechanisms/) ----------------------------------
    MechanismSync mech;
    // The mechanism apply probe (mechanism_apply_probe.cpp); phase 0: no probe runs.
    struct ApplyProbe {
        std::int32_t phase = 0;
        std::int32_t target_step = 0;
        bool is_door = false;
        double start_ms = 0, next_ms = 0, cooldown_until_ms = 0, saved_data_last_ms = 0;
        std::uint32_t saved_data_log_count = 0;
        std::u16string saved_data_text;
        WorldObjectRef target, mesh, door, interactive, anim;
        // What the probe changed, to put back: the step before it and whether collision was touched.
        std::int32_t restore_step = -1;
        bool collision_touched = false;
    } probe;
    RC::Unreal::UObject* probe_pawn = nullptr;  // the pawn while the probe runs (null between ticks)
    void run_mechanism_apply_probe(double now_ms, RC::Unreal::UObject* pawn);
    bool is_probe_target_actor(RC::Unreal::UObject* actor);
    void abort_mechanism_apply_probe(const std::string& reason);
    // After a failed probe: puts the probed door back to the step it showed before and hands it to
    // the synchronisation. A completed probe keeps what it did (keep_probed_door).
    void restore_probed_door();
    void keep_probed_door();
    std::u16string describe_native_saved_data(RC::Unreal::UObject* world);
    // The objects of a door bound for one visit of the mechanism pass.
    struct DoorObjects {
        RC::Unreal::UObject* actor;
        RC::Unreal::UObject* interactive;
        RC::Unreal::UObject* door;
        RC::Unreal::UObject* mesh;
        RC::Unreal::UObject* anim;
        RC::Unreal::UObject* extra;
        RC::Unreal::UObject* item;
        RC::Unreal::UObject* pawn;
        std::int32_t state;
        std::int32_t steps;
        bool linked;
    };
    // next: go to the next visit; end_pass: the pass ends for this tick; go_on: carry on.
    enum class VisitResult { next, end_pass, go_on };

    void load_mechanism_catalog();
    const MechanismCatalogEntry* find_catalog_mechanism(std::u16string_view object_path, std::u16string_view class_path) const;
    const MechanismCatalogEntry* catalog_row(std::uint64_t id) const;
    // Within the session's budget of mechanism lines.
    void append_mechanism_log_line(const std::string& text);
    // Found or created (a created record's id joins the rotating list).
    MechanismRecord& mechanism_record(std::uint64_t id);
    void queue_mesh_restore(MechanismRecord& record);
    void register_catalog_mechanism(RC::Unreal::UObject* actor);
    void register_door_close_candidate(RC::Unreal::UObject* actor);
    void register_interactive_object(RC::Unreal::UObject* actor);
    void register_mechanism_store(RC::Unreal::UObject* object, bool allow_ability_triggers);
    // Interactive object, catalogued mechanism, door-close candidate.
    void register_mechanism_actor(RC::Unreal::UObject* actor);
    void forget_mechanism_side_entries(RC::Unreal::UObject* actor);
    // Every record back to the default, keeping its actor (a session) or its last state (a world).
    void reset_mechanism_records(bool keep_actor);
    void begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id);
    void end_mechanism_session();
    std::uint8_t recent_mechanism_interaction_code() const;
    void restore_mechanism_meshes();
    RC::Unreal::UObject* find_interactive_subsystem();
    // The local character's ability specs: their gameplay-ability trigger instances become stores.
    std::uint64_t store_scan_cursor = 0;
    std::string store_asc_status;
    void scan_local_ability_specs(RC::Unreal::UObject* pawn);
    void log_store_asc_status(const std::string& text);
    // The door-close adapter with the keyless lock removal (mechanism_door_close.cpp).
    void run_door_close_adapter(double now_ms, RC::Unreal::UObject* pawn);
    void visit_door_close_candidate(DoorCloseCandidate& entry, double now_ms);
    void remove_keyless_lock(DoorCloseCandidate& entry, double now_ms, bool present, bool stable, const Mech::DoorStateSnapshot& snapshot,
                             RC::Unreal::UObject* actor, RC::Unreal::UObject* interactive, RC::Unreal::UObject* item,
                             RC::Unreal::UObject* extra, RC::Unreal::UObject* anim);
    // "door-close-v3 <text>: <actor>", within the adapter's 512 lines.
    void log_door_close_event(RC::Unreal::UObject* actor, const std::string& text);
    // The passive diagnostics: nearby mechanisms dumped into "mechanism-diagnostics.jsonl" (mechanism_diagnostics.cpp).
    void run_passive_mechanism_diagnostics(double now_ms, RC::Unreal::UObject* pawn);
    // One store per pass into "mechanism-stores.jsonl" (mechanism_store_discovery.cpp).
    void run_mechanism_store_discovery(double now_ms, RC::Unreal::UObject* pawn);
    // The store list and the discovery's counters back to empty (a new world, the end of a session).
    void reset_store_discovery();

    bool send_mechanism_intent(std::uint64_t id, MechanismRecord& record, const MechanismCatalogEntry& row, double now_ms,
                               int from_step, int to_step, int step_count, int busy, std::uint64_t linked_id);
    void apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, double server_now_ms);

    void tick_mechanisms(double now_ms, RC::Unreal::UObject* pawn);
    VisitResult visit_mechanism(std::uint64_t id, double now_ms, RC::Unreal::UObject* pawn, const MechanismLocation& pawn_at);
    VisitResult visit_lever(std::uint64_t id, const MechanismCatalogEntry& row, MechanismRecord& record,
                            RC::Unreal::UObject* actor, bool use, double now_ms);
    VisitResult settle_local_door_use(std::uint64_t id, MechanismRecord& record, const DoorObjects& objects, bool use, double now_ms);
    VisitResult decide_door_intent(std::uint64_t id, const MechanismCatalogEntry& row, MechanismRecord& record,
                                   const DoorObjects& objects, bool use, bool active_use, double now_ms);
    VisitResult run_apply_stages(std::uint64_t id, const MechanismCatalogEntry& row, MechanismRecord& record,
                                 const DoorObjects& objects, double now_ms);
    VisitResult run_motion_stage(std::uint64_t id, MechanismRecord& record, const DoorObjects& objects, double now_ms);
    bool should_animate_motion(const MechanismCatalogEntry& row, const MechanismRecord& record, double now_ms) const;
    // A reference made in the current world (an asset or a montage need not lie in it).
    RC::Unreal::UObject* resolve_mechanism_ref(WorldObjectRef& ref) const;
    VisitResult arm_door_stage(std::uint64_t id, const MechanismCatalogEntry& row, MechanismRecord& record,
                               const DoorObjects& objects, double now_ms);
    VisitResult final_verify_stage(std::uint64_t id, MechanismRecord& record, const DoorObjects& objects, double now_ms);
    VisitResult apply_linked_winch(MechanismRecord& record, double now_ms);
    bool verify_door_pose(std::uint64_t id, MechanismRecord& record, RC::Unreal::UObject* anim, double now_ms);
    void restart_pose_check(MechanismRecord& record, double now_ms);
    // The step the door's animation shows, for a door another player moved; none: the game's stands.
    std::optional<std::int32_t> override_door_current_step(RC::Unreal::UObject* component, std::int32_t native_step);

    // Settings by their meaning.
    bool dry_run() const { return settings.dry_run; }
    bool remove_world_items() const { return settings.remove_world_items; }
    bool remove_containers() const { return settings.remove_containers; }
    bool remove_npcs() const { return settings.remove_npcs; }
    bool disable_quests() const { return settings.disable_quests; }
    bool disable_spawn_sources() const { return settings.disable_spawn_sources; }
    bool exempt(RC::Unreal::UObject* object) const;
};

bool is_door_class(std::u16string_view class_path);
// Up to nine entries of the door-close list: the eight nearest within 50 m, then one in turn.
std::vector<std::size_t> select_door_close_candidates(const std::vector<DoorCloseCandidate>& list,
                                                      const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass);
// The same nine of the interactive-object list, for the passive diagnostics.
std::vector<std::size_t> select_interactive_object_candidates(const std::vector<InteractiveObjectEntry>& list,
                                                              const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass);
// The same selection over any list, by the location of each entry (null: not located).
std::vector<std::size_t> select_nearest_candidates(std::size_t count, const std::function<const MechanismLocation*(std::size_t)>& location_of,
                                                   const std::optional<MechanismLocation>& pawn_at, std::uint64_t pass);
// True when a door's use left it in its new step but unusable or offering the wrong action.
bool step_door_cycle_detector(DoorCycleDetector& detector, double now_ms, const Mech::DoorStateSnapshot& snapshot);
std::vector<MechanismCatalogEntry> built_in_mechanism_catalog();
// What a catalog file did to the rows: rows added, rows known by id that it completed, and the lines
// refused (a malformed line, an id that is not its path's, a repeated id), the first 16 described.
struct CatalogFileResult {
    std::size_t added = 0;
    std::size_t completed = 0;
    std::size_t refused = 0;
    std::vector<std::string> refusals;  // "line=N reason=..."
};
// Rows of a catalog file (id, object path, class path, x, y, z, door flag; tab-separated) into `rows`.
CatalogFileResult parse_mechanism_catalog_rows(const std::string& text, std::vector<MechanismCatalogEntry>& rows);
// Store kind of an object: 0 interactive subsystem, 1 player persistent data, 2 saved messages,
// 3 gameplay ability trigger, -1 other.
std::int32_t classify_store_class(RC::Unreal::UObject* object);
std::optional<std::int32_t> read_trigger_save_state(RC::Unreal::UObject* subsystem, RC::Unreal::UObject* object);
bool write_trigger_save_state(RC::Unreal::UObject* subsystem, RC::Unreal::UObject* object, std::uint32_t state);

// The world-object key: FNV-1a 64 over the lower-case path, four bytes per UTF-16 unit; 0 -> 1.
std::uint64_t world_object_key(std::u16string_view lower_path);

// The operations the mod core calls.
void configure_world_policy(MultiplayerWorldPolicy& policy, const WorldPolicySettings& settings,
                            const std::filesystem::path& report_folder);
void set_begin_play_hook_active(MultiplayerWorldPolicy& policy, bool active);
void tick_world_policy(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* local_pawn,
                       const std::vector<RC::Unreal::UObject*>& remote_proxies,
                       const std::vector<RC::Unreal::UObject*>& owned_actors, bool armed);
void protect_owned_object(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void on_actor_begin_play(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void on_actor_end_play(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void apply_world_policy_packet(MultiplayerWorldPolicy& policy, const std::uint8_t* data, std::size_t size);
// A server script's request for the mechanism apply probe (taken by the probe): kept when the
// policy is enabled, not in dry run and no probe runs.
void request_mechanism_apply_probe(MultiplayerWorldPolicy& policy, bool open);

}  // namespace VekMP
