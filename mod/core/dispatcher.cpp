// The per-tick dispatcher, the fallback update tick and the per-tick transport driver.

#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>
#include <utility>

#include "mod/base/crash_context.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/base/scoped_flag.hpp"
#include "mod/base/text.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/core/diagnostics/magic_debug.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/core/diagnostics/ranged_debug.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/base/object_access.hpp"
#include "mod/core/status_files.hpp"
#include "mod/session/presentation_state.hpp"
#include "mod/world/state/world_object_upkeep.hpp"
#include "mod/identity/monster_kinds.hpp"
#include "mod/local/life_freeze.hpp"
#include "mod/world/world_state.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/packet.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Drives the mod from the game's ticks. The engine tick pass walks a fixed sequence: hook retries,
// binding of the local pawn, pipe requests, local player work, network, camera, world, remote
// players and last the world policy. A smaller update tick does the basic upkeep and the telemetry
// while no engine tick hook is installed and the tick hook has not taken over. Both can reach the
// tracking step, which finds the local pawn, captures its actions and then runs the transport. The
// session's selected player is shared state: a loop selects a player, the per-player functions
// work on that selection, and it is cleared afterwards.
constexpr const char16_t* kPrebakedMeshPath = u"/Game/Assets/Characters/Humans/TierA/NH/Prebaked_NH.Prebaked_NH";


// A JSON string of the text: quotes, backslashes and control characters escaped.
std::u16string json_quote_u16(std::u16string_view text) {
    // The result carries its own surrounding quotes, so callers insert it as a complete JSON
    // value; an empty text gives just the two quotes.
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'"' || c == u'\\') {
            out.push_back(u'\\');
            out.push_back(c);
        } else if (c < 0x20) {
            static const char16_t* hex = u"0123456789abcdef";
            out += u"\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(u'"');
    return out;
}

// Tells whether the currently selected player still lacks a snapshot, a live proxy actor, a ready
// visual or the confirmed presentation. It takes no id, so the caller must have selected the
// player first. One missing part is enough for true.
bool selected_record_incomplete(ServerSession& session) {
    const RemotePlayerState& record = session.selected_player_state();
    return !record.snapshot_seen || !ObjectAccess::is_live(static_cast<UObject*>(record.proxy_actor)) ||
           !record.visual_ready || !record.presentation_confirmed;
}

// The set actors of a record's shot, projectile or ice piece slots, in slot order. Most tables
// hold nothing: a table known empty is not read.
template <class Slots>
void add_slot_actors(std::vector<UObject*>& to, Slots& slots) {
    if (slots.empty_now()) return;
    for (const auto& slot : std::as_const(slots)) {
        if (slot.actor != nullptr) to.push_back(static_cast<UObject*>(slot.actor));
    }
}

}  // namespace

// One pass of the whole mod after an engine tick. The order matters: the pawn is validated and
// bound before the steps that use it, and the actor lists are filled before the world policy reads
// them. An exception skips the remaining steps of this tick, and the next tick starts again from
// the top.
void VekNativeMod::on_engine_tick_post(RC::Unreal::UEngine* engine, float /*delta_seconds*/) {
    if (engine == nullptr) return;
    // A nested call returns before it counts a tick or touches any state. The flag is cleared on
    // the last line, which the catch path also reaches; were it left set, every later tick would
    // return here.
    if (in_engine_tick_post) return;
    in_engine_tick_post = true;
    // Noted on each pass because tick_player_state_authority compares the running thread with it
    // to tell the hand logic whether it is on the game thread.
    game_thread_id = current_thread_id();
    tick.fetch_add(1);
    // Counts only passes of this function, while the tick counter is also advanced by
    // run_update_tick. The pawn lookup further down uses it for its every fifth pass.
    ++dispatch_count;

    try {
        trace("update_work_prop_tracking");
        update_work_prop_tracking(config.runtime_folder, false);
        trace("release_scripted_prop_sets");
        release_scripted_prop_sets();

        trace("ensure_runtime_ready");
        ensure_runtime_ready();
        // The counts of folded main-log floods that have ended.
        flush_folded_main_log();

        trace("hook_retries");
        // Each hook that is not yet installed is tried again on every pass, and a set flag ends
        // the attempts. The animation hook is wanted only with its debug switch on.
        if (config.anim_hook_debug && !anim_pre_hook_installed) install_anim_pre_hook();
        if (!consumable_hooks_installed) install_consumable_authority_hooks();
        if (!armor_hook_installed) install_armor_authority_hook();
        if (!door_query_hook_installed) install_mechanism_door_query_hook();

        trace("startup_state");
        update_startup_state(*this);

        trace("confirm_native_riding");
        // One of the three conditions is enough to forbid movement: a life lock, a final
        // disconnect or a script freeze.
        const bool movement_allowed = !(session.local_life.lifeMovementLocked || session.terminal_disconnect || script_frozen);
        confirm_native_riding(local_pawn, session.connected, config.runtime_folder, movement_allowed);
        track_local_mount_pair(*this);

        trace("local_pawn_validation");
        // A bound pawn can stop being the local player's, so ownership is checked again on every
        // tick before the later steps act on the pointer.
        if (local_pawn != nullptr && !pawn_is_local_player(local_pawn)) {
            invalidate_local_pawn_binding(*this, u"engine-tick ownership validation failed");
        }

        trace("local_pawn_binding");
        // There are two ways to bind. Without the actor tick hook, track_local_player searches for
        // the pawn and also runs capture and transport. With the hook installed, only a missing
        // pawn is looked up, on every fifth pass. The hook itself is installed from tick 181 on
        // and only once a pawn is bound.
        if (!actor_tick_hook_installed) {
            step_front_end();
            track_local_player();
            if (config.actor_tick_hook && tick.load() > 180 && local_pawn != nullptr) install_actor_tick_proxy_hook();
        } else if (local_pawn == nullptr && dispatch_count % 5 == 0) {
            if (UObject* pawn = resolve_local_player_pawn(*this)) {
                // Sets the same marks as the first find in track_local_player, because the warm-up
                // and the arming of the world policy below depend on them.
                local_pawn = pawn;
                startup_state = 4;
                main_map_loaded_seen = true;
                write_native_debug_log("game-thread world ownership reacquired local pawn after travel");
            }
        }
        // Fresh for this tick's pipe requests, camera and world objects (a rider's location).
        capture_local_pawn_location(*this, local_pawn);

        trace("publish_gameplay_ready");
        publish_gameplay_ready(*this);
        tick_anim_asset_preload_slots();

        trace("story_and_mount_steps");
        update_chapter_screen_visual(local_pawn, session.connected, config.runtime_folder);
        update_area_notification_visual(local_pawn, session.connected, config.runtime_folder);
        diagnose_mount_abilities(local_pawn, session.connected, config.runtime_folder);
        run_mount_spawn_trial(local_pawn, session.connected, config.runtime_folder, world_policy.get());

        trace("bind_server_event_sender");
        // The sender holds a plain pointer to this mod. It compares the active mod with that
        // pointer before forwarding, so after another mod became active it returns false and sends
        // nothing. It is set before the pipe requests and the mount sync of this pass.
        server_event_sender = [this](const Net::ResourceEventMessage& message) {
            return active_mod.load() == this && forward_client_event_to_server(*this, message);
        };
        set_mount_sync_sender(server_event_sender);

        trace("process_client_pipe_requests");
        process_client_pipe_requests(*this);

        trace("update_world_object_registry");
        {
            LocalPlayerSample sample;
            update_world_object_registry(sample_local_player(*this, sample), pipe_bridge.get());
        }

        trace("input_audio_voice");
        publish_audio_listener_pose(*this);
        apply_viewport_input_capture(*this, engine);
        update_native_input_capture(*this, engine);
        report_voice_state(*this);

        trace("local_player_work");
        run_due_welcome_work(*this);
        // The full local work runs only for a live pawn on foot. While riding, only the
        // displacement update is left, and without a live pawn neither branch runs.
        if (ObjectAccess::is_live(local_pawn) && !is_local_pawn_mount_riding(local_pawn)) {
            tick_player_state_authority(*this, local_pawn);
            send_world_item_drop_intent(*this, local_pawn);
            schedule_forced_local_rebuild(local_identity.body, session.local_body_head_known, now_ms());
            maintain_local_identity_body(*this);
            generate_local_identity_body(*this);
            update_local_identity_head_visual(*this);
            publish_local_identity_body(*this);
            play_local_defeated_push(*this);
            end_local_knockback_loop(*this);
            update_local_hit_displacement(*this);
            present_scripted_animation(*this);
        } else if (ObjectAccess::is_live(local_pawn)) {
            // Mounted: a running push ends here, it must not resume (and carry the pawn back to
            // its old target) once the pawn is on foot again.
            update_local_hit_displacement(*this);
        }

        trace("presentation_check");
        // Refreshes the pending flag and answers whether a retry is due now. A retry needs a
        // connection, fewer than 8 attempts so far and a due time that has passed. As soon as
        // nothing is incomplete, count and due time go back to zero, so the next incomplete player
        // gets the full 8 attempts again.
        auto check_presentation = [this](std::uint64_t now) {
            session.presentation_retry_pending = has_incomplete_remote_presentation(session);
            if (!session.presentation_retry_pending) {
                session.presentation_retry_count = 0;
                session.presentation_retry_due_ms = 0;
            }
            return session.connected && session.presentation_retry_pending &&
                   session.presentation_retry_count < 8 && now >= session.presentation_retry_due_ms;
        };
        bool retry_due = check_presentation(Platform::tick_count_ms());
        const std::vector<std::uint32_t> registry_ids = session.list_remote_player_ids();
        // With no remote player known there is no record to judge, so the remaining warm-up
        // requests keep the pass going until they are used up.
        bool pass_needed = retry_due || (registry_ids.empty() && session.warmup_state_requests > 0);
        for (std::uint32_t id : registry_ids) {
            // The first player that cannot be selected or is incomplete settles the question. The
            // loop changes the shared selection, which is why it is cleared right after.
            if (pass_needed) break;
            if (!session.select_player_state(id, false) || selected_record_incomplete(session)) pass_needed = true;
        }
        session.clear_player_selection();

        trace("network_pass");
        // With the actor tick hook installed, this function no longer calls track_local_player, so
        // while something is incomplete the connection is kept up and pumped here. The pass stays
        // out while the actor tick work is itself running.
        if (actor_tick_hook_installed && session.transport == "enet" && ObjectAccess::is_live(local_pawn) &&
            pass_needed && !in_actor_tick_proxy) {
            ++engine_tick_polls;
            session.ensure_enet_connection();
            session.pump_enet_session();
            const std::uint64_t now = Platform::tick_count_ms();
            // Asked again because the pump just before may have brought in the very data that was
            // missing, or ended the connection.
            retry_due = check_presentation(now);
            bool snapshot_applied = false;
            // One player with a snapshot is enough. Without any, a state request is wanted even
            // when no retry is due.
            for (std::uint32_t id : session.list_remote_player_ids()) {
                if (session.select_player_state(id, false) && session.selected_player_state().snapshot_seen) {
                    snapshot_applied = true;
                    break;
                }
            }
            session.clear_player_selection();
            if (!snapshot_applied || retry_due) {
                if (retry_due) {
                    // The wait doubles up to a limit: counts 0, 1 and 2 give 1000, 2000 and 4000
                    // ms, and from 3 on it stays at 8000 ms. If each attempt runs as soon as it is
                    // due, the eight fall at 0, 1, 3, 7, 15, 23, 31 and 39 seconds. An attempt
                    // counts even if the request below is not sent.
                    const unsigned shift = std::min<unsigned>(session.presentation_retry_count, 3);
                    ++session.presentation_retry_count;
                    session.presentation_retry_due_ms = now + (1000ull << shift);
                }
                // Needs an assigned player id and a live peer. Requests keep at least 300 ms
                // apart, and a last time of 0 means none was made yet, so the first goes out at
                // once.
                if (session.transport == "enet" && session.connected && session.player_id != 0 &&
                    session.enet_host != nullptr && session.enet_peer != nullptr && session.peer_connected() &&
                    (session.last_state_request_ms == 0 || now - session.last_state_request_ms >= 300)) {
                    // Noted before sending, so a failed send also waits out the 300 ms instead of
                    // being repeated on every tick.
                    session.last_state_request_ms = now;
                    ++session.state_request_counter;
                    TickPacket packet{};
                    packet.header = make_header(TickPacket::kType);
                    packet.player_id = session.player_id;
                    packet.tick_counter = session.state_request_counter;
                    packet.time_ms = now;
                    // ENet copies the bytes here, since no flag tells it to use the caller's
                    // memory, so the packet on the stack may go out of scope afterwards. A null
                    // result means the allocation failed and is counted as a failed send.
                    ENetPacket* enet_packet = enet_packet_create(&packet, sizeof(packet), ENET_PACKET_FLAG_RELIABLE);
                    bool sent = false;
                    if (enet_packet != nullptr) {
                        // Ownership depends on the result: on 0 ENet owns the packet and frees it
                        // itself, otherwise it still belongs to this code and must be destroyed
                        // here. Destroying it after a successful send would free it twice.
                        if (enet_peer_send(session.enet_peer, kReliableChannel, enet_packet) == 0) {
                            sent = true;
                        } else {
                            enet_packet_destroy(enet_packet);
                        }
                    }
                    if (!sent) {
                        ++session.state_request_failures;
                        ++session.dropped_packets;
                    } else {
                        ++session.state_requests_sent;
                        ++session.packets_sent;
                        // Sending only queues the packet; the flush puts it on the wire now
                        // instead of at the next service call of the host.
                        enet_host_flush(session.enet_host);
                        // The warm-up budget shrinks only on a successful send and only while no
                        // remote player is known. At zero, an empty player list no longer makes
                        // the pass necessary.
                        if (session.list_remote_player_ids().empty() && session.warmup_state_requests > 0) {
                            --session.warmup_state_requests;
                        }
                    }
                }
                session.pump_enet_session();
            }
            if (session.reliable_snapshots_remaining > 0) {
                send_local_movement_snapshot(local_pawn);
                session.pump_enet_session();
            }
            // The id list is read afresh, because the pumps above may have added or removed
            // players since the earlier lists. Players without a snapshot are skipped, as there is
            // no received pose to place their proxy with.
            for (std::uint32_t id : session.list_remote_player_ids()) {
                if (!session.select_player_state(id, false)) continue;
                if (!session.selected_player_state().snapshot_seen) continue;
                ++engine_tick_proxy_updates;
                update_remote_proxy(*this, local_pawn);
                if (session.selected_player_state().visual_ready) ++engine_tick_visual_ready;
            }
            session.clear_player_selection();
        }

        trace("actor_tick_fallback");
        // Steps in when the actor tick work has not run yet or has fallen behind by more than one
        // tick. With its last tick at 100, tick 101 gives a difference of 1 and is left alone,
        // while tick 102 gives 2 and the work is run from here.
        if (actor_tick_hook_installed && session.transport == "enet" && ObjectAccess::is_live(local_pawn) &&
            !in_actor_tick_proxy && (actor_tick_proxy_tick <= 0 || tick.load() - actor_tick_proxy_tick > 1)) {
            ++engine_tick_fallbacks;
            on_actor_tick_proxy(local_pawn);
        }

        trace("position_and_freeze");
        apply_server_position_command(session);
        apply_life_or_script_freeze(*this);

        trace("camera");
        if (camera) {
            LocalPlayerSample sample;
            sample_local_player(*this, sample);
            // A camera driven over the pipe must not go on once its client is gone, so the cancel
            // comes before the controller update of the same tick.
            if (!pipe_bridge || !client_pipe_connected(pipe_bridge.get())) {
                cancel_camera_for_source(*camera, 0, sample, u"camera-ipc-disconnected", Platform::tick_count_ms());
            }
            update_camera_controller(*camera, sample, Platform::tick_count_ms());
            UObject* rig = camera_rig_actor(*camera);
            // The policy is told about the rig only when the pointer differs from the one of the
            // previous camera pass, not on every tick.
            if (world_policy && rig != camera_rig_seen) protect_owned_object(*world_policy, rig);
            camera_rig_seen = rig;
            publish_camera_results(*this);
        }

        trace("world_state");
        apply_world_environment(*this);
        apply_weather_audio(*this);
        update_world_item_pickups(*this);
        update_server_monster_proxies(*this);
        update_world_text_components(*this);

        trace("pending_hit_effects");
        run_pending_hit_effects(*this, local_pawn);

        trace("update_mount_sync");
        update_mount_sync(local_pawn, session.connected, session.player_id, tick.load());

        trace("remote_player_pass");
        // The policy skips null entries: only set actors are listed (an empty slot costs no push).
        std::vector<UObject*>& list_a = policy_proxy_actors;
        // Both lists are members that are emptied and refilled each tick, so their storage is
        // reused. The first takes proxies and markers; the second takes weapons, spell and shot
        // actors, monsters and mounts.
        std::vector<UObject*>& list_b = policy_presentation_actors;
        list_a.clear();
        list_b.clear();
        const auto add_actor = [](std::vector<UObject*>& to, void* actor) {
            if (actor != nullptr) to.push_back(static_cast<UObject*>(actor));
        };
        // The transport is set once at start-up (no pass changes it): compared once, not per player.
        const bool enet_transport = session.transport == "enet";
        for (std::uint32_t id : session.list_remote_player_ids()) {
            // The update functions below get no player id and work on the selected record, so a
            // player that cannot be selected must be skipped; otherwise they would work on the
            // wrong one.
            if (!session.select_player_state(id, false)) continue;
            const RemoteClockHold clocks;  // one reading of the presentation clocks for the player's passes
            update_remote_melee_overlay(*this);
            update_remote_identity_mesh(*this);
            update_remote_appearance_visual(*this);
            update_remote_identity_head_visual(*this);
            update_remote_customization(*this);
            update_remote_equipment_transitions(*this);
            write_ranged_debug(*this);
            // A player on a synced mount gets the animation pass even when it is not armed, and is
            // left out of the locomotion heartbeat.
            const bool on_mount = is_player_on_synced_mount(id);
            bool pass_ran = false;
            if ((session.selected_player_state().animationPassArmed || on_mount) && enet_transport && !in_remote_animation_pass) {
                {
                    // The flag is held only for the inner block and keeps the pass from being
                    // entered again from within itself. The counters after the block are updated
                    // with the flag already released.
                    FlagScope pass(in_remote_animation_pass);
                    run_remote_animation_pass(*this);
                }
                RemotePlayerState& passed = session.selected_player_state();
                ++passed.animation_pass_count;
                passed.last_animation_pass_ms = remote_tick_ms();
                pass_ran = true;
            }
            if (!on_mount) log_remote_locomotion_heartbeat(*this, pass_ran);
            update_remote_spell_presentation(*this);
            if (config.magic_replication) write_magic_debug(*this);
            update_remote_nameplates(*this);
            RemotePlayerState& record = session.selected_player_state();
            add_actor(list_a, record.proxy_actor);
            add_actor(list_a, record.marker_actor);
            // The weapon (or torch) actor, its fire, the rune visual and the ice block pieces.
            RemoteItemsPresentation& items = record.items;
            add_actor(list_b, items.weapon.actor);
            add_actor(list_b, items.weapon.fire.actor);
            add_actor(list_b, items.spell.visual.actor);
            add_slot_actors(list_b, items.ice_pieces);
            add_slot_actors(list_b, record.spell_projectiles);
            add_slot_actors(list_b, record.ranged_shots);
        }
        session.clear_player_selection();
        confirm_projectile_owner_visual(*this);

        trace("server_monster_proxies");
        for (const auto& [key, monster] : monster_messages.states) {
            if (monster.actor_handle == 0) continue;
            // Each monster has its own try, so a handle that fails costs only that monster its
            // place in the list and not the rest of the tick.
            try {
                UObject* object = ObjectAccess::resolve_handle(monster.actor_handle);
                // A handle can resolve to a different object than the one it was taken from, so
                // the stored name and the actor type must match too before the object is handed to
                // the policy.
                if (object != nullptr && ObjectAccess::handle_matches_name(object, monster.actor_handle, monster.actor_name) &&
                    ObjectAccess::is_actor(object)) {
                    list_b.push_back(object);
                }
            } catch (...) {
            }
        }

        trace("remote_warmup");
        // Needs the main map and a live pawn. At most one step runs per 250 ms, which spreads the
        // loads: steps 0, 1 and 2 come at about 0, 250 and 500 ms, and the one at 750 ms marks the
        // warm-up as done.
        if (!remote_warmup_done && config.remote_warmup && main_map_loaded_seen && ObjectAccess::is_live(local_pawn)) {
            const double now = now_ms();
            if (now >= remote_warmup_due_ms) {
                // Set before the step runs, while the step number moves on only after it. A step
                // that throws is therefore repeated, but not sooner than 250 ms later.
                remote_warmup_due_ms = now + 250.0;
                switch (remote_warmup_step) {
                    case 0:
                        find_skeletal_mesh_asset(kPrebakedMeshPath, u"Prebaked_NH");
                        break;
                    case 1:
                        retain_melee_overlay_class(*this, false);
                        break;
                    case 2:
                        load_remote_bow_visual_class();
                        break;
                    default:
                        remote_warmup_done = true;
                        write_native_debug_log("remote presentation warm-up complete");
                        break;
                }
                if (remote_warmup_step < 3) ++remote_warmup_step;
            }
        }

        trace("append_synced_mount_actors");
        append_synced_mount_actors(list_b);

        trace("world_policy_tick");
        // Comes last because it reads both actor lists, which are complete only after the monsters
        // and mounts were added. An actor missing from them would be unknown to the policy for
        // this tick.
        if (world_policy) {
            push_crash_breadcrumb("world-policy-tick", world_policy.get(), local_pawn, 0);
            const bool armed = startup_state == 4 || (main_map_loaded_seen && local_pawn != nullptr);
            tick_world_policy(*world_policy, local_pawn, list_a, list_b, armed);
            record_returned_breadcrumb();
        }
    } catch (...) {
        // Nothing of a failed pass outlives it: guards and the current record are reset.
        in_remote_animation_pass = false;
        in_actor_tick_proxy = false;
        in_anim_feed = false;
        clear_selection_after_failure();
        write_native_debug_log("engine post-tick GameThread update failed");
    }
    in_engine_tick_post = false;
}

// Called from catch blocks, so it must not throw itself: an exception escaping from the engine
// tick's handler would skip the line that clears in_engine_tick_post, and no later pass would run.
void VekNativeMod::clear_selection_after_failure() {
    try {
        session.clear_player_selection();
    } catch (...) {
    }
}

// Gathers what the shared ownership test needs from the mod: whether an object is a remote
// player's proxy, who rides the local mount, and the state of that mount pair. The pawn passed in
// need not be the bound one.
bool VekNativeMod::pawn_is_local_player(UObject* pawn) {
    LocalPlayerServices services;
    services.is_remote_proxy_actor = [this](UObject* object) { return session.registry.is_remote_proxy_actor(object); };
    services.mount_rider = [] { return ::VekMP::local_mount_pair().rider; };
    services.mount_attachment_kind = [] { return read_local_mount_pair_state().state; };
    return is_local_player_pawn(services, pawn);
}

void VekNativeMod::track_local_player() {
    // Once the tick hook drives, only calls made from inside the engine tick pass go on, so
    // capture and transport are not run a second time from the update tick.
    if (tick_hook_drives && !in_engine_tick_post) return;
    UObject* pawn = resolve_local_player_pawn(*this);
    note_local_player_tracking(*this, pawn);
    if (pawn == nullptr) return;
    local_pawn = pawn;
    // With the actor tick hook installed, finding a pawn hands the driving over. From then on
    // run_update_tick returns at once, and nothing below runs on this call.
    if (actor_tick_hook_installed) {
        tick_hook_drives = true;
        return;
    }
    if (startup_state != 4) {
        startup_state = 4;
        main_map_loaded_seen = true;
        write_native_debug_log("native gameplay marker: local pawn found; frontend startup scanner disabled");
        write_startup_status();
    }
    // Without the actor tick hook the armor sampler runs here, before the capture.
    if (session.transport == "enet") observe_armor_inventory(*this, pawn, false);
    // Capture comes before the transport, and the pose is set before track_transport reads it, so
    // that the transport works with this tick's values.
    capture_local_actions(*this, pawn);
    // The transport updates every remote player's proxy once after it ran.
    session_services.set_local_pose(pawn);
    session.track_transport(tick.load(), session_services.local_pose());
}

// Collects the hand and pawn state from the mod's records, runs the authority tick of the session
// with it and, now and then, writes the progression status file. Inventory operations that were
// handed over are queued first, so they are already waiting when that tick runs.
void tick_player_state_authority(VekNativeMod& mod, UObject* pawn) {
    PlayerAuthority& authority = mod.local.authority;
    // The taken operations belong to this loop, so their strings are moved out and an entry must
    // not be read again afterwards.
    for (AuthoritativeInventoryOperation& op : take_authoritative_inventory_operations())
        queue_inventory_operation(mod.session, authority.inventory,
                                  {op.kind, std::move(op.item_key), std::move(op.slot), op.count, op.weapon_request_id});
    AuthorityTickInput input;
    input.pawn = pawn;
    input.tick = mod.tick.load();
    WeaponHandState& hands = input.hands;
    hands.inCombatHold = mod.local.combat.inCombatHold;
    hands.currentActionId = mod.local.capture.currentActionId;
    hands.itemInHand = mod.local.combat.itemInHand;
    hands.meleeDrawn = mod.local.combat.meleeDrawn;
    hands.rawItemInHand = mod.local.ranged.rawItemInHand;
    hands.interactionKind = mod.local.capture.interactionKind;
    hands.scriptedAnimation = local_scripted_animation_running(mod);
    // A thread id of 0 means that none was recorded yet, and this counts as not being on the game
    // thread.
    hands.gameThread = mod.game_thread_id != 0 && current_thread_id() == mod.game_thread_id;
    hands.boundPawn = mod.local_pawn;
    hands.localPlayerPawn = mod.pawn_is_local_player(pawn);
    // The status file comes with the progression work of every 8th tick: once in 300 ticks.
    const std::uint32_t generation = authority.binding.targetGeneration;
    const bool progression_step = tick_player_state_authority(mod.session, authority, mod.local.combat, input);
    // A new pawn: consumable hooks that are not all in are tried again at once.
    if (authority.binding.targetGeneration != generation && mod.consumable_hook_mask != 7) {
        mod.consumable_hook_attempts = 0;
        mod.consumable_hook_next_ms = 0;
    }
    if (!progression_step) return;
    // The window is 8 ticks wide because progression steps are 8 ticks apart, so one step falls
    // into each window. With steps on multiples of 8, tick 304 leaves 4 and writes, while 312
    // leaves 12 and does not. Testing for a remainder of 0 would match only every 600 ticks.
    if (!mod.config.debug_writes || input.tick % 300 >= 8) return;
    const ServerSession& session = mod.session;
    ProgressionStatusValues values;
    values.player_id = session.player_id;
    values.connected = session.connected;
    // The server-ordered grants: what the script events asked, what the authority granted.
    const ProgressionGrantRequests& asked = progression_grant_requests();
    const GrantProgress& granted = authority.grants;
    // The request arrays are indexed by grant kind; as read here, 3 is runes, 2 is weapons and 0
    // is mana potions. A changed numbering must be followed in all these lines.
    values.rune_grant_requests = static_cast<std::uint32_t>(asked.queued[3]);
    values.rejected_rune_grant_requests = static_cast<std::uint32_t>(asked.rejected[3]);
    values.pending_rune_grant_mask = static_cast<std::uint32_t>(asked.rune_mask.load());
    values.completed_rune_grant_mask = granted.completedRuneMask;
    values.weapon_grant_requests = static_cast<std::uint32_t>(asked.queued[2]);
    values.rejected_weapon_grant_requests = static_cast<std::uint32_t>(asked.rejected[2]);
    values.pending_weapon_grant_requests = static_cast<std::uint32_t>(asked.weapon_requests.load());
    values.weapon_grant_active = granted.weaponGrantActive;
    values.weapon_grant_cursor = granted.weaponGrantCursor;
    values.completed_weapon_grant_count = granted.completedWeaponGrantCount;
    values.failed_weapon_grant_count = granted.failedWeaponGrantCount;
    values.mana_potion_requests = static_cast<std::uint32_t>(asked.queued[0]);
    values.rejected_mana_potion_requests = static_cast<std::uint32_t>(asked.rejected[0]);
    values.pending_mana_potion_count = static_cast<std::uint32_t>(asked.mana_potions.load());
    values.completed_mana_potion_count = granted.completedManaPotionCount;
    const LocalProgression& local = session.progression;
    values.last_request_id = local.lastRequestId;
    // The player-state authority's last outcome word (progression appliers, inventory, armor).
    values.last_result = utf16_to_utf8_lossy(session.authority_result);
    const ProgressionBinding& bound = authority.binding;
    ProgressionStatusValues::LiveGame& live = values.live_game;
    live.target_generation = bound.targetGeneration;
    live.pawn_known = ObjectAccess::is_live(bound.pawn);
    live.ability_system_known = ObjectAccess::is_live(bound.abilitySystem);
    live.magician_level_expected = bound.magicianLevelExpected;
    live.magician_level_readback = bound.magicianLevelReadback;
    live.magician_level_readback_valid = bound.magicianLevelReadbackValid;
    live.magician_level_matches = bound.magicianLevelMatches;
    live.pending_stat_mask = local.pendingStatMask;
    for (int w = 0; w < 2; ++w) {
        live.known_skill_words[w] = bound.knownSkillWords[w];
        live.applied_skill_words[w] = bound.appliedSkillWords[w];
    }
    values.local.revision = local.revision;
    values.local.present_stat_mask = local.presentStatMask;
    values.local.guild_id = local.guildId;
    values.local.stats = local.stats;
    values.local.skill_words[0] = local.skills[0];
    values.local.skill_words[1] = local.skills[1];
    // Id 0 means nobody is selected, and a selected id may have no record. In both cases the
    // remote part of the file keeps its default values.
    const std::uint32_t selected = mod.session.registry.selected_player_id();
    if (const RemotePlayerState* remote = selected != 0 ? mod.session.registry.find_player_state(selected) : nullptr) {
        values.remote_player_id = selected;
        values.remote.revision = remote->revision;
        values.remote.present_stat_mask = remote->presentStatMask;
        values.remote.guild_id = remote->guildId;
        values.remote.stats = remote->stats;
        values.remote.skill_words[0] = remote->skills[0];
        values.remote.skill_words[1] = remote->skills[1];
    }
    write_progression_status(mod.config.runtime_folder, values, shipped_progression_tables());
}

void apply_life_or_script_freeze(VekNativeMod& mod) {
    LifeFreezeInputs inputs;
    // Liveness is tested first, so the riding query is never made with a pawn that is null or
    // gone; such a pawn counts as not riding.
    inputs.riding = is_live_object(mod.local_pawn) && is_local_pawn_mount_riding(mod.local_pawn);
    inputs.script_freeze = mod.script_frozen;
    apply_life_or_script_freeze(mod.session, mod.local_pawn, inputs);
}

// Prepares everything the combat capture needs: the pawn's location, a source of monster
// candidates, the hand records, the mechanism code and the montage tables. The two sources are
// callbacks, so monsters and mechanism code are gathered only when the capture asks for them.
void capture_local_actions(VekNativeMod& mod, UObject* pawn) {
    capture_local_pawn_location(mod, pawn);
    // The server monsters where their proxies are drawn (where their last state places them while
    // they have no proxy yet).
    const MonsterCandidateSource monsters = [&mod](std::vector<MonsterHitCandidate>& out) {
        for (const auto& [key, state] : mod.monster_messages.states) {
            const auto& m = state.current;
            MonsterHitCandidate c;
            c.id = key;
            // A monster of unknown kind is still listed, with a hit radius of 0 and kind_known
            // false, so the receiver can tell it from a known one.
            const MonsterKind* kind = find_monster_kind(state.kind());
            c.kind_known = kind != nullptr;
            c.hit_radius = kind != nullptr ? kind->hit_radius : 0.0f;
            c.state = m[29];
            c.flags = m[31];
            if (state.actor_handle != 0 && state.placement_initialised) {
                c.x = static_cast<float>(state.placement[0]);
                c.y = static_cast<float>(state.placement[1]);
                c.z = static_cast<float>(state.placement[2]);
            } else {
                c.x = state.position(0);
                c.y = state.position(1);
                c.z = state.position(2);
            }
            // Candidates are appended and the vector is not cleared here, so entries the caller
            // already had stay in place.
            out.push_back(c);
        }
    };
    RangedMagicRecords hands{mod.local.ranged, mod.local.magic, mod.local.spell_cast, mod.local.projectiles};
    const MechanismCodeSource mechanism = [&mod]() -> std::uint8_t {
        return mod.world_policy ? mod.world_policy->recent_mechanism_interaction_code() : 0;
    };
    CombatAssetTables& tables = remote_presentation_of(mod).combat_assets;
    const ActionMontageCaches montages{tables.attacks_1h, tables.attacks_2h, &tables.attack_1h_copy, &mod.dodge_montages};
    // The hand records are a local passed by address and the callbacks refer to the mod, so
    // neither may be kept beyond this call.
    capture_local_combat(mod.session, mod.local.combat, mod.local.capture, mod.local.movement.lastSentYaw, pawn, monsters, &hands,
                         mechanism, montages);
}

// Returns true only when a snapshot was really sent. A pawn other than the bound one is just
// refused, while a bound pawn that fails the ownership test also loses its binding, so a stale
// pawn's movement is not sent as the local player's.
bool VekNativeMod::send_local_movement_snapshot(UObject* pawn) {
    if (pawn == nullptr) return false;
    if (pawn != local_pawn || !pawn_is_local_player(pawn)) {
        if (pawn == local_pawn) invalidate_local_pawn_binding(*this, u"snapshot ownership validation failed");
        return false;
    }
    if (!send_movement_snapshot(session, local.movement, pawn)) return false;
    // Counted only after a successful send; run_update_tick turns the count into the per-second
    // figure and sets it back to zero.
    ++snapshot_sends;
    send_interval_ms = local.movement.snapshotIntervalMs;
    return true;
}

void VekNativeMod::release_scripted_prop_sets() { sweep_scripted_prop_sets(); }

void VekNativeMod::append_synced_mount_actors(std::vector<UObject*>& list) {
    for (const auto& [id, record] : remote_mount_records()) {
        // A mount whose actor reference no longer resolves is left out, so the list gets no null
        // entries from here.
        if (UObject* object = resolve_object_reference(record.mount_actor)) list.push_back(object);
    }
}

// The fallback driver, which does nothing once the engine tick hook is installed or the tick hook
// drives. It must stay exclusive with the engine tick pass, since both advance the tick counter
// and run the same upkeep.
void VekNativeMod::run_update_tick() {
    if (engine_tick_hook_installed || tick_hook_drives) return;
    tick.fetch_add(1);
    const double now = now_ms();
    // The first call has no earlier time to compare with, so it gives no frame length. The maximum
    // is not reset with the other telemetry values below, so it keeps the longest frame so far.
    if (last_update_ms > 0 && now > last_update_ms) frame_max_ms = std::max(frame_max_ms, now - last_update_ms);
    last_update_ms = now;
    if (first_update_ms == 0) first_update_ms = now;

    try {
        ensure_runtime_ready();
        flush_folded_main_log();
        run_due_welcome_work(*this);
        if (config.anim_hook_debug && !anim_pre_hook_installed) install_anim_pre_hook();
        update_startup_state(*this);
        step_front_end();
        track_local_player();
        if (config.actor_tick_hook && !actor_tick_hook_installed && tick.load() > 180 && local_pawn != nullptr) {
            install_actor_tick_proxy_hook();
        }
        // The difference must exceed 300, so starting from 0 the line appears at tick 301 and then
        // at 602.
        if (tick.load() - last_tick_log_tick > 300) {
            last_tick_log_tick = tick.load();
            if (config.debug_writes) write_native_debug_log("tick");
        }
        const double telemetry_now = now_ms();
        // The first pass writes at once. After that the counters are taken and zeroed when more
        // than 1000 ms have passed, and they are not scaled: if a late tick closes a window of
        // 1500 ms, the figure holds the count of those 1500 ms.
        if (last_telemetry_ms == 0 || telemetry_now - last_telemetry_ms > 1000.0) {
            last_telemetry_ms = telemetry_now;
            proxy_updates_per_sec = std::exchange(proxy_updates, 0u);
            snapshot_sends_per_sec = std::exchange(snapshot_sends, 0u);
            snapshot_receives_per_sec = std::exchange(session.snapshot_receives, 0u);
            write_light_telemetry();
            // Reset only after the file was written, because the file reports these maxima for the
            // window just ended.
            proxy_apply_interval_max_ms = 0;
            actual_target_error_max = 0;
        }
    } catch (const std::exception& error) {
        std::u16string what;
        // The cast to unsigned char keeps bytes from 0x80 on from being sign-extended where char
        // is signed: 0xE9 becomes 0x00E9 and not 0xFFE9.
        for (const char* p = error.what(); *p != '\0'; ++p) what.push_back(static_cast<unsigned char>(*p));
        std::u16string text = u"{\"tick\":" + ascii_to_u16(std::to_string(tick.load())) +
                              u",\"exception\":\"std\",\"what\":" + json_quote_u16(what) + u"}\n";
        write_utf8_file(config.runtime_folder / "native-update-exception.json", text);
        clear_selection_after_failure();
        write_native_debug_log("native update caught std exception");
    } catch (...) {
        std::u16string text =
            u"{\"tick\":" + ascii_to_u16(std::to_string(tick.load())) + u",\"exception\":\"unknown\"}\n";
        write_utf8_file(config.runtime_folder / "native-update-exception.json", text);
        clear_selection_after_failure();
        write_native_debug_log("native update caught unknown exception");
    }
}

// Writes the rates, the intervals and the selected remote player's smoothing values as one flat
// JSON object. It only peeks at the selection and does not change it. The rates must have been
// taken from the counters before the call, as run_update_tick does.
void VekNativeMod::write_light_telemetry() {
    const RemotePlayerState& record = session.registry.peek_selected_player_state();
    // The animation feed's values of that player; none before its first feed.
    const RemotePresentationRecord* feed = remote_presentation ? remote_presentation->find(record.player_id) : nullptr;
    auto number = [](double value) { return format_stream_number(value); };
    std::string text = "{\n";
    // Each member ends with a comma except the one passed as last. A member added after frameMaxMs
    // must take over that flag, or the file is no longer valid JSON.
    auto member = [&text](const char* key, const std::string& value, bool last = false) {
        text += "  \"";
        text += key;
        text += "\": ";
        text += value;
        text += last ? "\n" : ",\n";
    };
    member("tick", std::to_string(tick.load()));
    member("proxyUpdatesPerSec", std::to_string(proxy_updates_per_sec));
    member("snapshotSendsPerSec", std::to_string(snapshot_sends_per_sec));
    member("snapshotReceivesPerSec", std::to_string(snapshot_receives_per_sec));
    member("proxyApplyIntervalMaxMs", number(proxy_apply_interval_max_ms));
    member("actualTargetErrorMax", number(actual_target_error_max));
    member("snapshotBufferCount", std::to_string(record.snapshot_count));
    member("remoteSpeed", number(record.speed));
    // Without a feed for the player, the speed is written as 0 and the move flag as false, so the
    // file has the same members in each case.
    member("remoteAnimSpeed", number(feed != nullptr ? feed->anim_speed : 0.0));
    member("remoteAnimShouldMove", feed != nullptr && feed->anim_should_move ? "true" : "false");
    member("sendIntervalMs", number(send_interval_ms));
    member("receiveIntervalMs", number(record.last_receive_interval_ms));
    member("receiveIntervalEmaMs", number(record.receive_interval_average_ms));
    member("receiveJitterEmaMs", number(record.jitter_average_ms));
    member("adaptiveRenderDelayMs", number(record.render_delay_ms));
    member("frameMaxMs", number(frame_max_ms), true);
    text += "}";
    write_utf8_file(config.runtime_folder / "native-light-telemetry.json", std::string_view(text));
}

}  // namespace VekMP
