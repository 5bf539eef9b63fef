#pragma once
// The mod object: the one VekNativeMod the mod host owns between start_mod and uninstall_mod.
// It holds every piece of the mod's mutable state, installs the engine hooks, and runs the
// per-tick dispatcher on the game thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mod/bridge/bridge_services.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/base/native_log.hpp"
#include "mod/base/runtime_config.hpp"
#include "mod/core/diagnostics/diagnostics_state.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/nameplates.hpp"
#include "mod/items/combat/action_montages.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/items_services.hpp"
#include "mod/items/magic/magic_presentation.hpp"
#include "mod/local/local_services.hpp"
#include "mod/voice/voice_services.hpp"
#include "mod/world/world_policy.hpp"
#include "mod/world/story/frontend_automation.hpp"
#include "mod/world/story/post_start.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/mod.hpp"
#include "protocol/resource_event.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
class UEngine;
class UFunction;
class AActor;
}  // namespace RC::Unreal

namespace VekMP {

struct RemoteContext;
class RemotePresentation;


inline constexpr const char16_t* kModName = u"VekMultiplayerNative";
inline constexpr const char16_t* kModVersion = u"0.1.6";

// The script functions the mod hooks once the game has loaded them.
inline constexpr const char16_t* kConsumableHookFunctions[3] = {
    u"/Script/Vek.DataModule_Container:Multicast_ConsumeItem",
    u"/Script/Vek.DataModule_Container:Multicast_ConsumeItemOfType",
    u"/Script/Vek.CarryComponent:Multicast_AttachVisualItem",
};
inline constexpr const char16_t* kArmorHookFunction = u"/Script/Vek.CharacterVisualsComponent:SetNewArmor";
inline constexpr const char16_t* kDoorQueryHookFunction = u"/Script/Vek.DoorInteractiveComponent:GetCurrentStep";
inline constexpr std::uint16_t kConsumableHookAttemptLimit = 240;

class VekNativeMod : public RC::CppUserModBase {
public:
    VekNativeMod();
    ~VekNativeMod() override;
    VekNativeMod(const VekNativeMod&) = delete;
    VekNativeMod& operator=(const VekNativeMod&) = delete;

    // Host operations.
    void run_update_tick() override;
    void install_startup_hooks() override;

    // ---- start-up
    void ensure_runtime_ready();
    void close_session_device_identity();
    void write_startup_status();

    // ---- per-tick dispatcher
    void on_engine_tick_post(RC::Unreal::UEngine* engine, float delta_seconds);
    void release_scripted_prop_sets();
    void append_synced_mount_actors(std::vector<RC::Unreal::UObject*>& list);
    void write_light_telemetry();

    // ---- hook installers
    void install_engine_tick_post_hook();
    void install_actor_tick_proxy_hook();
    void install_anim_pre_hook();
    void install_subsystem_capture_hook();
    void install_world_policy_begin_play_hook();
    void install_world_policy_end_play_hook();
    void install_consumable_authority_hooks();
    void install_armor_authority_hook();
    void install_mechanism_door_query_hook();
    // The body of the door current-step post-hook (game thread only).
    void reconcile_door_native_query(RC::Unreal::UObject* component, void* result);

    // ---- callback bodies
    void on_engine_tick_pre(RC::Unreal::UEngine* engine, float delta_seconds);
    void on_actor_tick_proxy(RC::Unreal::UObject* actor);
    void on_anim_feed_pre_hook(RC::Unreal::UObject* object, RC::Unreal::UFunction* function);
    void on_game_state_subsystem_constructed(RC::Unreal::UClass* cls, RC::Unreal::UObject* object);
    void world_policy_begin_play_callback(RC::Unreal::UObject* actor);
    void world_policy_end_play_callback(RC::Unreal::UObject* actor, std::int32_t reason);
    RC::Unreal::UObject* resolve_door_montage(std::int32_t door_step);
    bool send_mechanism_intent(const std::uint8_t* message52);
    bool send_world_object_observation(const WorldObjectObservation& observation);

    // The local-player test with what it needs of the mod (the remote proxies).
    bool pawn_is_local_player(RC::Unreal::UObject* pawn);
    // Drops the current-record selection on a driver's failure path.
    void clear_selection_after_failure();

    // The local movement snapshot of the pawn, when it is the bound local player.
    bool send_local_movement_snapshot(RC::Unreal::UObject* pawn);

    // One step of the front-end automation (every fifth tick until the game has loaded).
    void step_front_end();

    // The per-tick transport driver: binds the local pawn, then runs the transport.
    void track_local_player();

    // Records a dispatcher or shut-down step in the trace sink, when one is set.
    void trace(std::string_view step) {
        if (trace_sink) trace_sink(step);
    }

    // ---- start-up milestones
    std::uint32_t startup_state = 0;
    bool hooks_installed = false;
    bool load_map_seen = false;
    bool client_restart_seen = false;
    bool main_map_loaded_seen = false;
    FrontEndAutomation frontend;  // the front-end automation's flags and tick gates
    PostStartAutomation post_start;  // the post-start pass's milestones and tick gate
    bool runtime_ready = false;
    std::uint32_t runtime_ready_runs = 0;  // completed runs of ensure_runtime_ready (one expected)

    // ---- tick bookkeeping
    std::atomic<std::int64_t> tick{0};
    std::int64_t last_tick_log_tick = 0;
    std::int64_t dispatch_count = 0;
    std::uint32_t game_thread_id = 0;

    // ---- hook state
    bool engine_tick_pre_registered = false;
    bool engine_tick_hook_installed = false;
    bool actor_tick_hook_installed = false;
    bool anim_pre_hook_installed = false;
    bool subsystem_capture_hook_installed = false;
    bool begin_play_hook_active = false;
    bool end_play_hook_installed = false;
    bool consumable_hooks_installed = false;
    std::uint8_t consumable_hook_mask = 0;
    std::uint16_t consumable_hook_attempts = 0;
    std::uint64_t consumable_hook_next_ms = 0;
    bool armor_hook_installed = false;
    bool door_query_hook_installed = false;
    std::uint32_t door_query_correction_lines = 0;
    std::uint64_t door_hook_next_ms = 0;
    bool tick_hook_drives = false;
    std::vector<std::pair<RC::Unreal::UFunction*, std::int32_t>> registered_script_hooks;

    // ---- re-entry guards
    bool in_engine_tick_post = false;
    bool in_actor_tick_proxy = false;
    bool in_remote_animation_pass = false;
    bool in_anim_feed = false;

    // ---- configuration
    RuntimeConfig config;
    EventLogs event_logs;
    bool engine_ini_written = false;
    bool progression_catalog_written = false;
    double combat_debug_written_ms = 0;  // now_ms of the last native-combat-debug.json
    DiagnosticsState diagnostics;        // the other dump files (mod/core/diagnostics)

    // ---- frame telemetry
    double first_update_ms = 0;
    double last_update_ms = 0;
    double frame_max_ms = 0;
    double last_telemetry_ms = 0;
    double proxy_apply_interval_max_ms = 0;
    double actual_target_error_max = 0;
    std::uint32_t proxy_updates = 0, snapshot_sends = 0;  // snapshot receives: session.snapshot_receives
    std::uint32_t proxy_updates_per_sec = 0, snapshot_sends_per_sec = 0, snapshot_receives_per_sec = 0;
    std::uint32_t engine_tick_fallbacks = 0;
    std::uint32_t engine_tick_polls = 0;
    std::uint32_t engine_tick_proxy_updates = 0;
    std::uint32_t engine_tick_visual_ready = 0;
    double send_interval_ms = 0;

    // ---- local pawn and world
    RC::Unreal::UObject* local_pawn = nullptr;
    std::int64_t actor_tick_proxy_tick = 0;
    bool script_frozen = false;
    RC::Unreal::UObject* camera_rig_seen = nullptr;
    // The world policy's protected-actor lists (proxies and markers; presentation, monster and
    // mount actors), filled anew by each dispatch; kept here so that their storage is reused.
    std::vector<RC::Unreal::UObject*> policy_proxy_actors;
    std::vector<RC::Unreal::UObject*> policy_presentation_actors;

    // ---- remote presentation warm-up
    bool remote_warmup_done = false;
    std::uint32_t remote_warmup_step = 0;
    double remote_warmup_due_ms = 0;
    std::uint64_t overlay_class_handle = 0;
    std::u16string overlay_class_name;
    // The remote presentation's context: its costly parts (texts, the folder, the callbacks, the
    // overlay class's name check) made once a tick, its plain values on every call (remote_link.cpp).
    std::shared_ptr<RemoteContext> remote_context_cache;
    std::int64_t remote_context_tick = -1;
    bool remote_context_ready = false;  // runtime_ready when the context's settings were read
    std::uint64_t remote_context_overlay_handle = 0;
    std::int64_t remote_context_overlay_dispatch = 0;  // the dispatch that found the class live; 0 none
    std::uint64_t overlay_registry_load_ms = 0;
    bool overlay_registry_loaded_once = false;

    // ---- game-state subsystem capture
    std::uint64_t game_time_subsystem = 0;
    std::uint64_t weather_subsystem = 0;
    std::atomic<std::uint32_t> game_time_subsystem_captures{0};
    std::atomic<std::uint32_t> weather_subsystem_captures{0};

    // ---- world object observation (own spawns: own_spawn_counter in mod/engine)
    std::uint32_t observation_counter = 0;
    std::uint32_t observations_sent = 0;

    // ---- records of other subsystems
    LocalCaptureState local;
    LocalIdentityState local_identity;
    // A Welcome's reset of the local identity and its reports to the server, done once at the next
    // tick however many Welcomes came (run_due_welcome_work).
    bool local_identity_reset_due = false;
    bool welcome_reports_due = false;
    // Item and combat presentation: the blood queue, the local hit push, the combat assets and
    // the sound record of the local player (used when no remote record is selected).
    HitEffectQueue hit_effects;
    PerSecondBudget hit_sounds;  // impact and block contact sounds
    LocalHitDisplacement local_hit_displacement;
    CombatPresentationAssets combat_assets;
    DodgeMontageCache dodge_montages;  // the local dodges' montages
    PresentationSoundRecord local_sound;
    MagicPresentation magic_presentation;  // spell projectile and impact visuals
    // Every remote player's presentation record and the mod-wide presentation caches; made at its
    // first use (remote_presentation_of).
    std::unique_ptr<RemotePresentation> remote_presentation;
    // Filled by the session's customization (64) and monster (51, 60) messages; the monster
    // records also hold their proxies (the monster proxy pass).
    std::unique_ptr<CustomizationStateTable> customization_table;
    ServerMonsters monster_messages;
    MonsterProxyCache monster_proxy_cache;
    // The local pawn's location and yaw for the player nameplates, read once an engine tick.
    NameplateViewer nameplate_viewer;
    LocalMountPairCache local_mount_pair;

    // ---- the server session: every session member, the registry, the device identity and the
    // join credential live in the component; the adapter hands it the mod's services.
    ModSessionServices session_services{*this};
    ServerSession session{session_services};

    // ---- owned objects
    std::unique_ptr<MultiplayerWorldPolicy> world_policy;
    std::unique_ptr<ClientPipeBridge> pipe_bridge;
    ClientBridgeState client_bridge;
    std::unique_ptr<CameraController> camera;
    std::unique_ptr<VoiceEngine> voice;
    VoiceReportState voice_report;

    // Receives the name of every dispatcher and shut-down step as it starts (tests).
    std::function<void(std::string_view)> trace_sink;
};

// The mod object the hook callbacks reach; set by install_startup_hooks, cleared by the
// destructor. Every callback slot returns at once while it is null.
extern std::atomic<VekNativeMod*> active_mod;

// Sends a client resource event to the game server; re-bound on every engine tick.
extern std::function<bool(const Net::ResourceEventMessage&)> server_event_sender;

// The thread id the dispatcher records.
std::uint32_t current_thread_id();

// Keeps the mod library mapped for the life of the process, so callbacks the host still holds
// never point into unmapped code. True once pinned.
bool pin_mod_library();

// The start-up state rule: 1 after 30 ticks, 3 after a map load, 4 in gameplay.
void update_startup_state(VekNativeMod& mod);

// Once gameplay has started (a pass every 30 ticks, at most 10, until something was advanced):
// the census of the transient objects naming blocking user interface, logged; the book scan
// closing reading UI; "Continue" through a live prompt; then the local pawn's input enabled. The
// milestones go to the start-up status file.
void try_trigger_post_start_continue(VekNativeMod& mod);

// Every player's customization slots given back (with forget, entries owning none erased); only
// on the game thread, where the slots' materials are touched.
void retire_all_customization_ownership(VekNativeMod& mod, bool forget);

// The session start's reset of the local identity (head overlay removed, block reset).
void reset_local_identity_on_welcome(VekNativeMod& mod);
// That reset and the Welcome reports (progression mutation, forced loadout) when a Welcome asked for
// them since the last tick.
void run_due_welcome_work(VekNativeMod& mod);
// The progression mutation and the forced loadout a new session sends.
void send_welcome_reports(VekNativeMod& mod);

// The world objects handler the client bridge calls for "worldObjectCommand:v1".
void handle_world_objects_command_of_mod(VekNativeMod& mod, const Net::ResourceEventMessage& message,
                                         const LocalPlayerSample& sample);

}  // namespace VekMP
