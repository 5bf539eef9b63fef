// The mod object's life: construction, start-up hooks, the one-time runtime start-up and the
// ordered shut-down.

#include "mod/core/native_mod.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>

#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/items/remote/proxy_visibility.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/core/cursor_guard.hpp"
#include "mod/base/state_resets.hpp"
#include "mod/core/status_files.hpp"
#include "mod/base/user_folders.hpp"
#include "mod/session/join_secret.hpp"
#include "mod/session/presentation_state.hpp"
#include "platform/imports/imports.hpp"
#include "platform/time/time.hpp"
#include "protocol/join_proof.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

// The installed mod object, for hooks and callbacks that carry no pointer of their own. Null until
// install_startup_hooks stores it and again once the destructor has cleared it, so load it once
// into a local and test that.
std::atomic<VekNativeMod*> active_mod{nullptr};
// Empty until something is assigned, and calling an empty std::function throws, so test it before
// use.
std::function<bool(const Net::ResourceEventMessage&)> server_event_sender;

// Asked several times a tick for every remote player: the thread's id is kept, not asked of the
// kernel each time (a system call costs a microsecond or two on a virtual machine).
std::uint32_t current_thread_id() {
    // Initialised on a thread's first call, so each thread makes the system call once and reads
    // its own copy afterwards.
    thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

// Keeps the library holding this code loaded, since installed hooks lead into it. The function's
// own address tells the platform which module is meant.
bool pin_mod_library() {
    // The static makes this a single attempt. A failure is remembered as well, so later calls
    // return false without trying again.
    static const bool pinned = Platform::pin_module_containing(reinterpret_cast<const void*>(&pin_mod_library));
    return pinned;
}

// Builds the parts and connects their callbacks, but does not make the object the active mod,
// install the engine hooks or read the configuration. Those steps belong to install_startup_hooks
// and ensure_runtime_ready. The main log sink comes first so that lines from the steps below have
// somewhere to go.
VekNativeMod::VekNativeMod() {
    // The engine layer's lines go to the main log and to the event logs of the configured folder.
    set_main_log_sink([](std::u16string_view line) { write_native_debug_log(line); });
    // This sink and the next capture this, so the destructor has to replace both before the object
    // goes away.
    set_mount_spawn_log_sink([this](std::u16string_view line) { event_logs.append_mount_spawn_log(line); });
    set_mount_diagnostics_log_sink([this](std::u16string_view line) { event_logs.append_mount_diagnostics_log(line); });
    write_native_debug_log("VekNativeMod ctor enter");
    // Layered meshes and revealed proxies animate and tick like the remote presentation's own.
    VisualServices visuals;
    // These callbacks capture nothing and so do not depend on the mod object's lifetime, which is
    // why the destructor does not take them back.
    visuals.set_component_tick_enabled = [](RC::Unreal::UObject* component, bool enabled, std::u16string_view label) {
        set_component_tick_enabled(component, enabled, label);
    };
    visuals.force_mesh_animation_ticking = [](RC::Unreal::UObject* mesh, std::u16string_view label) {
        return force_mesh_animation_ticking(mesh, label, set_component_tick_enabled);
    };
    visuals.resume_remote_animation_mesh = [](RC::Unreal::UObject* mesh) { resume_remote_animation_mesh(mesh); };
    // The struct is moved away here, so a further callback has to be filled in above this line.
    set_visual_services(std::move(visuals));
    // The mod goes on without the guard; a failure is only logged.
    if (install_cursor_guard()) {
        write_native_debug_log("GUI cursor guard installed: main-image USER32 SetCursor import");
    } else {
        write_native_debug_log("GUI cursor guard unavailable: SetCursor import not safely replaceable");
    }
    ModName = kModName;
    ModVersion = kModVersion;
    ModDescription = u"Native host layer of the game's cooperative multiplayer.";
    ModAuthors = u"Vek:MP developers";

    world_policy = std::make_unique<MultiplayerWorldPolicy>();
    // The filter is in place before the begin-play and end-play hooks are installed. The policy's
    // settings follow later, in ensure_runtime_ready.
    world_policy->exemption_filter = [](RC::Unreal::UObject* object) { return is_policy_exempt_object(object); };
    set_world_objects_command_handler(&handle_world_objects_command_of_mod);

    pipe_bridge = std::make_unique<ClientPipeBridge>();
    camera = create_camera_controller();
    voice = create_voice_engine();

    // A failed start leaves the object in place, so has_pipe_bridge() still answers true: it
    // reports the object, not a listening bridge.
    if (start_client_pipe_bridge(*pipe_bridge)) {
        write_native_debug_log("client IPC bridge listening");
    } else {
        write_native_debug_log("client IPC bridge failed to start");
    }
    write_native_debug_log("VekNativeMod ctor leave");
}

// Takes the parts down in a fixed order: first what reaches into the engine, then the policy,
// voice and bridge, then the credential, identity and connection, and the log sinks last. A trace
// line goes ahead of the steps, so if shut-down stops halfway, the last line shows where.
VekNativeMod::~VekNativeMod() {
    trace("stop-pickup-trace");
    // A destructor is noexcept by default, so an exception leaving it would end the process. It is
    // swallowed here and the remaining steps still run.
    try {
        stop_pickup_trace(pickup_trace_ring());
    } catch (...) {
    }
    trace("restore-cursor-guard");
    restore_cursor_guard();
    trace("remove-crash-handler");
    if (crash_context_installed()) remove_crash_context();
    // Stopping the camera samples the local player, which touches engine objects and so belongs to
    // the game thread. On another thread this step is left out.
    if (camera && current_thread_id() == game_thread_id) {
        trace("stop-camera");
        LocalPlayerSample sample;
        stop_camera_control(*camera, sample_local_player(*this, sample), u"camera-shutdown",
                            Platform::tick_count_ms());
    }
    VekNativeMod* self = this;
    // Clears the slot only if it still holds this object. If another mod object has taken it, both
    // the slot and the story guard stay with that one. On failure self is overwritten with the
    // value found, so do not use it afterwards.
    if (active_mod.compare_exchange_strong(self, nullptr)) {
        trace("clear-active-mod");
        set_story_guard_mod_object(nullptr);
    }
    trace("destroy-world-policy");
    // The member is emptied before the policy is destroyed, so code that tests world_policy during
    // the destruction finds none. The policy's senders already refuse by then, because active_mod
    // no longer points here.
    auto policy = std::move(world_policy);
    policy.reset();
    if (voice) {
        trace("destroy-voice");
        // The session ends first, while the engine still exists; ownership then passes to the
        // destroying call.
        stop_voice_session(*voice);
        destroy_voice_engine(std::move(voice));
    }
    if (pipe_bridge) {
        trace("destroy-pipe-bridge");
        // Joined through the member, and only then moved out of it. From that point
        // has_pipe_bridge() answers false while the bridge is stopped and freed.
        join_client_pipe_bridge(*pipe_bridge);
        auto bridge = std::move(pipe_bridge);
        stop_client_pipe_bridge(*bridge);
        bridge.reset();
    }
    trace("wipe-join-credential");
    // Freeing memory does not clear it, so the credential is wiped as a step of its own.
    session.wipe_join_credential();
    trace("close-device-identity");
    close_session_device_identity();
    // The ENet peer and host are closed, not only forgotten, and the UDP socket with them.
    trace("close-session");
    session.shutdown();
    trace("dtor-logged");
    write_native_debug_log("VekNativeMod dtor");
    // Comes after the last log line. Left in place, these two sinks would hold a pointer to a
    // destroyed object.
    set_mount_spawn_log_sink({});
    set_mount_diagnostics_log_sink({});
}

// Can be called with no identity open, and start-up relies on that by calling it before opening
// one and again on failure. The key id is cleared in either case, so it does not remain without
// its identity.
void VekNativeMod::close_session_device_identity() {
    if (session.device_identity) {
        close_device_identity(*session.device_identity);
        session.device_identity.reset();
    }
    session.device_key_id.clear();
}

void VekNativeMod::install_startup_hooks() {
    // Stored before the hooks go in, so that one firing straight away already finds the mod. The
    // library is pinned next for the same reason.
    active_mod.store(this);
    pin_mod_library();
    write_engine_ini_throttle_block(engine_config_folder(), engine_ini_written);
    ChapterTriggerGuard::install();
    set_story_guard_mod_object(this);
    AreaNotificationVisual::install();
    install_subsystem_capture_hook();
    install_engine_tick_post_hook();
    install_world_policy_begin_play_hook();
    install_world_policy_end_play_hook();
    // Ticking needs only the tick hook, while hooks_installed needs all three. With the tick hook
    // in and the begin-play hook missing, the mod is still driven, but the status reports the
    // hooks as not installed.
    tick_hook_drives = engine_tick_hook_installed;
    hooks_installed = engine_tick_hook_installed && begin_play_hook_active && end_play_hook_installed;
    write_native_debug_log("native startup: world/menu/animation UObject access assigned to engine GameThread");
    write_startup_status();
}

// Copies the flags into a plain struct, so the writer needs no access to the mod. Call it again
// after changing one of them; the file does not follow by itself.
void VekNativeMod::write_startup_status() {
    StartupStatus status;
    status.tick = tick.load();
    status.startup_state = startup_state;
    status.hooks_installed = hooks_installed;
    status.load_map_seen = load_map_seen;
    status.client_restart_seen = client_restart_seen;
    status.main_map_loaded_seen = main_map_loaded_seen;
    status.native_continue_triggered = frontend.native_continue_triggered;
    status.frontend_recovery_attempts = frontend.frontend_recovery_attempts;
    status.native_disclaimer_advance_triggered = frontend.native_disclaimer_advance_triggered;
    status.post_start_input_enabled = post_start.post_start_input_enabled;
    status.post_start_advance_triggered = post_start.post_start_advance_triggered;
    ::VekMP::write_startup_status(config.runtime_folder, status);
}

// The menu code gets values and one callback instead of the mod object. The values are taken
// before step_native_menu runs, so a change it makes to the mod's state shows only in the next
// step.
void VekNativeMod::step_front_end() {
    FrontEndStep step;
    step.tick = tick.load();
    step.startup_state = startup_state;
    step.local_pawn_known = local_pawn != nullptr;
    step.client_restart_seen = client_restart_seen;
    step.main_map_loaded_seen = main_map_loaded_seen;
    step.write_startup_status = [this] { write_startup_status(); };
    step_native_menu(frontend, step);
    try_trigger_post_start_continue(*this);
}

// Runs its body once. runtime_ready is set only near the end, so if an exception leaves earlier,
// the next call starts again from the top and the steps must bear being repeated. The options are
// read first because the session, logs, policy and crash context all take their settings from
// config.
void VekNativeMod::ensure_runtime_ready() {
    if (runtime_ready) return;

    RuntimeConfigServices services;
    services.validate_player_name = [](const std::string& name) { return validate_player_name(name); };
    services.normalize_server_id = [](const std::string& id) { return normalize_server_id(id); };
    services.after_server_id = [this](const std::string& server_id) {
        std::optional<JoinKey> credential = read_join_secret(server_id);
        if (credential) {
            session.join_credential = *credential;
            session.join_credential_loaded = true;
            // The session now has its own copy, so the local one is wiped. OPENSSL_cleanse is used
            // because a plain memset on memory about to be freed may be optimised away.
            OPENSSL_cleanse(credential->data(), credential->size());
            write_native_debug_log("protected server join credential loaded");
        }
    };
    // The current record (the local one at start-up) takes the delay as read; every remote record,
    // held or made later, starts at the fixed delay, which no adaptive sampling changes afterwards.
    services.set_render_delay = [this](double delay_ms, bool fixed) {
        RemotePlayerState& current = session.registry.selected_player_state();
        current.render_delay_ms = current.target_delay_ms = delay_ms;
        // With a fixed delay of 80, the current record and new records both start at 80. With 80
        // not fixed, the current record takes 80 and new records start at 55.
        session.registry.set_start_render_delay(fixed ? delay_ms : 55.0);
    };
    const char16_t* command_line = RC::GetCommandLineW();
    // A null command line is turned into an empty view, because building a string view from a null
    // pointer is undefined.
    read_runtime_options(config, command_line != nullptr ? std::u16string_view(command_line) : std::u16string_view(),
                         services);

    // The session's copy of the configuration.
    session.transport = config.transport;
    // These are copies taken once; a later change to config does not reach the session.
    session.native_udp = config.native_udp;
    session.server_host = config.server_host;
    session.server_port = config.server_port;
    session.packet_budget = config.packet_budget;
    session.player_name = config.player_name;
    session.server_id = config.server_id;
    session.disconnect_status_path = config.disconnect_status_path.string();
    session.runtime_folder = config.runtime_folder;
    session.combat_visual = config.combat_visual;
    session.magic_replication = config.magic_replication;
    session.debug_writes = config.debug_writes;
    // The event-log sinks were set in the constructor, but their folder is known only now.
    event_logs.runtime_folder = config.runtime_folder;
    local_identity.visual_trace.enabled = config.identity_trace;
    local_identity.visual_trace.folder = config.runtime_folder;

    std::error_code ignored;
    // The error_code form does not throw, and a folder that already exists is not an error.
    // Start-up goes on even if the folder cannot be made.
    std::filesystem::create_directories(config.runtime_folder, ignored);

    try {
        // Drops an identity left by an earlier run of this function that did not finish.
        close_session_device_identity();
        session.device_identity = std::make_unique<DeviceIdentity>();
        if (open_device_identity(*session.device_identity)) {
            session.device_key_id = device_identity_key_id(*session.device_identity);
            write_native_debug_log(device_identity_hardware_backed(*session.device_identity)
                                       ? "device identity ready (TPM-backed)"
                                       : "device identity ready (software-backed fallback)");
        } else {
            // Removes the identity that failed to open, so a non-null device_identity means one
            // that did open. Start-up continues without network authentication.
            close_session_device_identity();
            write_native_debug_log("device identity unavailable; network authentication disabled");
        }
    } catch (...) {
        close_session_device_identity();
        write_native_debug_log("device identity initialization failed; network authentication disabled");
    }

    if (world_policy) {
        configure_world_policy(*world_policy, world_policy_settings(config), config.runtime_folder);
        // Finds the mod through active_mod instead of capturing this, so after shut-down it
        // returns null and does not touch a destroyed object.
        world_policy->door_animation_resolver = [](std::int32_t step) -> RC::Unreal::UObject* {
            VekNativeMod* mod = active_mod.load();
            return mod != nullptr ? mod->resolve_door_montage(step) : nullptr;
        };
        // The comparison comes first and stops the send once the destructor has cleared active_mod
        // or another mod object has taken its place. The observation sender below works the same
        // way.
        world_policy->mechanism_intent_sender = [this](const std::uint8_t* message) {
            return active_mod.load() == this && send_mechanism_intent(message);
        };
        world_policy->observation_sender = [this](const WorldObjectObservation& observation) {
            return active_mod.load() == this && send_world_object_observation(observation);
        };
        // Passes on the outcome of the hook installation, so install_startup_hooks has to run
        // before this point for the policy to get the right answer.
        set_begin_play_hook_active(*world_policy, begin_play_hook_active);
    }

    install_crash_context(config.runtime_folder);
    // The trace file lies in the runtime folder, so this must follow the folder's creation. The
    // destructor's stop_pickup_trace ends it.
    start_pickup_trace(pickup_trace_ring(), config.runtime_folder / "pickup-performance.log");

    runtime_ready = true;
    // Counts completed runs only, since it comes after the steps that can throw above. It stays at
    // 1 as long as nothing clears runtime_ready.
    ++runtime_ready_runs;
    write_native_debug_log("runtime ready");
    write_progression_catalog(config.runtime_folder, shipped_progression_tables(), progression_catalog_written);
    write_startup_status();
}

// Works the state out from the tick and the three flags, and the result arrives in startup_state
// through the first argument. The voice tick treats state 4 as gameplay, so renumbering the states
// affects it too.
void update_startup_state(VekNativeMod& mod) {
    update_telemetry_status_code(mod.startup_state,
                                 {mod.tick.load(), mod.load_map_seen, mod.client_restart_seen, mod.main_map_loaded_seen});
}

}  // namespace VekMP
