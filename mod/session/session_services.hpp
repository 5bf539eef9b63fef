#pragma once
// What the server session needs of the mod object and of the other mod subsystems. The mod
// object implements this interface; every operation has a neutral default (does nothing, reports
// "absent" or false) so the session runs before those subsystems exist.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

    // Remote presentation and identity.
    virtual void remove_remote_player_visuals(std::uint32_t /*id*/) {}
    virtual void mark_authoritative_identity_received(RemotePlayerState&) {}
    virtual void retire_player_customization(std::uint32_t /*id*/) {}
    virtual void clear_spawned_effect_slots() {}
    virtual void apply_remote_skin_change(RemotePlayerState&, const SkinPacket&) {}
    virtual void apply_remote_body_head_change(RemotePlayerState&, const BodyHeadPacket&) {}
    // Whole messages, size already checked: a remote player's armor appearance (type 33, its
    // record selected), any player's customization (64), a monster state with the channel it
    // came on (51) and a monster nameplate (60).
    virtual void apply_remote_armor_appearance(RemotePlayerState&, const std::uint8_t* /*data*/, std::size_t /*size*/) {}
    virtual void apply_customization_packet(const std::uint8_t* /*data*/, std::size_t /*size*/) {}
    virtual void apply_monster_state(const std::uint8_t* /*data*/, std::size_t /*size*/, std::uint8_t /*channel*/) {}
    virtual void apply_monster_nameplate(const std::uint8_t* /*data*/, std::size_t /*size*/) {}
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

    // ---- what the message handlers call in other subsystems ---------------------------------------
    // Items and combat presentation. enqueue_hit_result queues a blood effect (true when queued).
    virtual bool enqueue_hit_result(const std::uint8_t* /*hit_result78*/) { return false; }
    // Block spark on the blocking side (player 0: the local player) at the contact point.
    virtual void spawn_block_contact(std::uint32_t /*blocking_player*/, float, float, float) {}
    virtual void play_impact_sound(std::uint32_t /*target_player*/, std::uint8_t /*weapon_kind*/) {}
    // Contact time (seconds) of the catalogued attack montage of an action; < 0 when none.
    virtual double attack_contact_time(std::uint8_t /*action_type*/, std::uint8_t /*weapon*/, std::uint32_t /*montage*/) {
        return -1.0;
    }
    // Reaction montage for a hit: its id (0 when no usable montage) and which table gave it.
    struct HitReaction {
        std::uint32_t montage_id = 0;
        bool generic = false;  // the generic montage (plain reactions without a usable variant)
    };
    virtual HitReaction choose_hit_reaction(std::uint8_t /*reaction_kind*/, std::uint8_t /*weapon_kind*/,
                                            std::uint8_t /*direction*/, std::uint8_t /*variant*/) {
        return {};
    }
    virtual void start_remote_hit_displacement(RemotePlayerState&, const std::uint8_t* /*hit_result78*/) {}
    virtual void start_local_hit_displacement(const std::uint8_t* /*hit_result78*/) {}
    // Plays the local character's hit reaction; returns the combat stage word of the outcome.
    virtual std::u16string play_local_hit_reaction(const std::uint8_t* /*hit_result78*/, std::uint32_t /*duration_ms*/) {
        return u"hit-result-local-anim-unavailable";
    }
    virtual void write_combat_debug() {}
    virtual bool find_ambient_action(std::uint16_t /*id*/, std::string* /*key*/) { return false; }
    virtual void update_authoritative_draw_sheath(RemotePlayerState&, bool /*drawing*/, std::uint32_t /*action_id*/,
                                                  std::uint64_t /*start_ms*/, std::uint8_t /*kind*/) {}
    // Equipment presentation class of a record's hand (3 ranged, 4 magic); 0 without the catalogue.
    virtual std::uint8_t equipment_presentation_class(const RemotePlayerState&) { return 0; }
    virtual bool is_catalogue_item(std::uint32_t /*item_id*/) { return false; }
    // Maximum level of a projectile spell of the spell catalogue; 0 for any other spell.
    virtual std::uint8_t spell_projectile_max_level(std::uint16_t /*spell_id*/) { return 0; }
    // Pickup trace of the local capture.
    virtual void record_pickup_trace_event(std::string_view /*stage*/, std::uint64_t /*object*/,
                                           std::uint32_t /*revision*/, std::uint32_t /*item*/,
                                           std::uint32_t /*player*/, std::uint32_t /*flags*/) {}

    // Remote presentation.
    virtual void restore_remote_ground_overlay(RemotePlayerState&) {}
    virtual bool local_scripted_animation_running() { return false; }
    virtual void stop_local_scripted_animation(double /*blend_s*/, bool /*keep_state*/, std::u16string_view /*reason*/) {}
    virtual void apply_remote_interaction_animation(RemotePlayerState&, std::uint8_t /*kind*/, std::uint8_t /*phase*/,
                                                    bool /*late*/) {}
    // An action message of a remote player (received, dropped or accepted) into its action trace.
    virtual void log_melee_timeline(RemotePlayerState&, std::u16string_view /*stage*/, const std::uint8_t* /*action92*/) {}
    virtual void apply_remote_cast_animation(RemotePlayerState&, const std::uint8_t* /*cast_state96*/) {}
    virtual void clear_remote_spell_visuals(RemotePlayerState&) {}
    virtual void clear_remote_spell_projectiles(RemotePlayerState&) {}
    virtual void begin_remote_rune_transition(RemotePlayerState&, std::uint8_t /*kind*/, std::uint16_t /*spell*/,
                                              std::uint64_t /*start_ms*/) {}
    virtual void spawn_spell_impact(std::uint32_t /*target*/, std::uint16_t /*spell*/, std::uint8_t /*effect*/,
                                    float, float, float) {}

    // Local authority. The health attributes of the local pawn as read back now.
    enum class HealthRead { ok, pawn_unavailable, set_unavailable, read_failed };
    virtual HealthRead read_local_health(float& /*health*/, float& /*max_health*/) { return HealthRead::pawn_unavailable; }
    virtual void apply_mana_correction(float /*mana*/, float /*max_mana*/, std::string_view /*label*/) {}
    virtual void apply_pending_progression_corrections(std::string_view /*label*/) {}
    virtual void track_ranged_hand_edges(RemotePlayerState&, std::uint8_t /*weapon*/, std::uint16_t /*flags*/,
                                         std::uint32_t /*item_id*/) {}
    virtual void write_armor_authority_log(std::string_view /*stage*/) {}
    virtual void reset_local_cast_state(std::u16string_view /*stage*/) {}
    virtual void restart_local_movement_capture(double, double, double) {}

    // World state: riding pairs.
    virtual bool local_pawn_mount_riding() { return false; }
    virtual bool remote_mount_pair_active(std::uint32_t /*player*/) { return false; }
    virtual void request_mount_recovery(std::string_view /*reason*/) {}
    virtual void preserve_hit_pair(std::uint32_t /*attacker*/, bool /*terminal*/) {}
    virtual void clear_local_knockback() {}
    // True while a player-control freeze holds the local player.
    virtual bool local_player_frozen() { return false; }

    // The local pawn for position commands (engine calls of the mod core).
    virtual bool local_pawn_live() { return false; }
    virtual bool set_local_pawn_location(double, double, double, bool /*sweep*/) { return false; }
    // Result: 1 set, 0 refused by the engine, -1 the call failed.
    virtual int set_local_pawn_yaw(double) { return -1; }
    virtual bool read_local_pawn_location(double&, double&, double&) { return false; }
    virtual bool read_local_pawn_forward_yaw(double&) { return false; }

    // Per-tick transport driver.
    virtual void send_movement_snapshot() {}
    virtual bool write_local_snapshot_outbox() { return false; }
};

}  // namespace VekMP
