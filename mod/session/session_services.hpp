#pragma once
// What the server session needs of the mod object and of the other mod subsystems. The mod
// object implements this interface; every operation has a neutral default (does nothing, reports
// "absent" or false) so the session runs before those subsystems exist.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mod/session/player_registry.hpp"
#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

class SessionServices {
public:
    virtual ~SessionServices() = default;

    // Clocks: the system tick (milliseconds since start, GetTickCount64-like) that all session
    // timers use, and the high-resolution clock of budgets and step timings.
    virtual std::uint64_t tick_ms();
    virtual double now_ms();
    // The mod's engine-tick counter.
    virtual std::int64_t engine_tick() { return 0; }

    // Logs and files of the mod core.
    virtual void log(std::string_view /*line*/) {}
    virtual void write_mp_debug(std::string_view /*stage*/, std::string_view /*detail*/) {}
    virtual void append_tick_log_line(std::string_view /*file_name*/, std::string_view /*text*/) {}
    virtual bool write_disconnect_status(const std::string& /*path*/, std::uint8_t /*code*/,
                                         std::string_view /*message*/, std::string_view /*server_id*/) {
        return false;
    }
    virtual bool request_game_window_close() { return false; }

    // Client pipe bridge.
    virtual void process_client_pipe_requests() {}
    virtual bool has_pipe_bridge() { return false; }
    virtual void queue_client_pipe_message(const std::uint8_t* /*data*/, std::size_t /*size*/) {}

    // Voice chat.
    virtual bool has_voice_engine() { return false; }
    virtual bool start_voice_session(const std::string& /*server_host*/, const VoiceSessionTicketPacket&) {
        return false;
    }
    virtual void stop_voice_session() {}
    virtual void apply_voice_peer_state(const VoicePeerStatePacket&) {}
    virtual void set_voice_speaker_position(std::uint32_t /*id*/, double, double, double) {}

    // World policy and world state.
    virtual bool has_world_policy() { return false; }
    virtual void begin_mechanism_session(std::uint64_t /*epoch*/, std::uint32_t /*player_id*/) {}
    virtual void end_mechanism_session() {}
    virtual void apply_world_policy_packet(const std::uint8_t*, std::size_t) {}
    virtual void apply_mechanism_state_message(const std::uint8_t*, std::size_t, std::uint64_t /*server_time*/) {}
    virtual void handle_server_script_event(const Net::ResourceEventMessage&) {}
    // True when one of the live local spell projectile slots holds the id.
    virtual bool is_local_spell_projectile(std::uint32_t /*projectile_id*/) { return false; }

    // Remote presentation and identity.
    virtual void remove_remote_player_visuals(std::uint32_t /*id*/) {}
    virtual void mark_authoritative_identity_received(RemotePlayerState&) {}
    virtual void retire_player_customization(std::uint32_t /*id*/) {}
    virtual void clear_spawned_effect_slots() {}
    virtual void apply_remote_skin_change(RemotePlayerState&, const SkinPacket&) {}
    virtual void apply_remote_body_head_change(RemotePlayerState&, const BodyHeadPacket&) {}
    // The local identity generation markers and visual record (local identity refresh).
    virtual void reset_local_identity_generation() {}
    // Presentation of one record when its network stream is reset (proxy visuals, overlays,
    // ranged, magic, nameplate, weapons), with the destroy options set.
    virtual void reset_remote_presentation(RemotePlayerState&, bool /*stationary*/) {}
    virtual void update_remote_proxy(RemotePlayerState&) {}

    // Snapshot timing of the remote presentation: stores the receive interval and, unless the
    // render delay is fixed, feeds the interval and jitter averages.
    virtual void sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) {
        record.last_receive_interval_ms = interval_ms;
    }
    // Called after every applied snapshot, with the record still selected.
    virtual void update_remote_motion_kinematics(RemotePlayerState&) {}

    // State of other subsystems that follows the session.
    // A connection attempt starts over or the peer is lost: queued hit results and their filter,
    // the pending life-state time.
    virtual void on_connection_reset() {}
    // A Welcome is applied (old and new local id): intent counters, drop candidates, world item
    // and monster refresh flags, last-sent local states, local identity authority, local state
    // copy, local life; called before the clock is set.
    virtual void on_welcome(std::uint32_t /*old_id*/, std::uint32_t /*new_id*/) {}
    // After the Welcome, before the player name: progression report and forced weapon loadout.
    virtual void send_welcome_reports() {}
    // A remote player's first join: forget the last sent local equipment, armor and loadout.
    virtual void on_remote_first_join() {}
    // The session ends (disconnect or terminal): mounts, customization ownership, local
    // authority, camera, effect slots, local scripted animation, local capture queues, input
    // capture, inventory read-back, intent counters, world items, monsters, script objects.
    virtual void on_session_reset() {}
    virtual void reset_consumable_authority_state() {}

    // Per-tick transport driver.
    virtual void send_movement_snapshot() {}
    virtual bool write_local_snapshot_outbox() { return false; }
};

}  // namespace VekMP
