#pragma once
// What the server session needs of the mod object and of the other mod subsystems. Every hook is
// pure: the mod object (mod/core) implements each one, so no hook can be left doing nothing by
// accident; tests hand the session implementations of their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mod/session/player_registry.hpp"
#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

struct AttackMontageEntry;

// One measured step of the pickup trace, as the session's handlers keep it.
struct SessionTraceSpan {
    std::string_view stage;
    std::uint64_t object = 0;
    std::uint32_t revision = 0, item = 0, player = 0, flags = 0;
    bool force = false;
    std::uint64_t start_us = 0;  // 0 while the trace is off
};

class SessionServices {
public:
    virtual ~SessionServices() = default;

    // Clocks: the system tick (milliseconds since start, GetTickCount64-like) that all session
    // timers use, and the high-resolution clock of budgets and step timings.
    virtual std::uint64_t tick_ms() = 0;
    virtual double now_ms() = 0;
    // The mod's engine-tick counter.
    virtual std::int64_t engine_tick() = 0;

    // Logs and files of the mod core.
    virtual void log(std::string_view line) = 0;
    virtual void write_mp_debug(std::string_view stage, std::string_view detail) = 0;
    virtual void append_tick_log_line(std::string_view file_name, std::string_view text) = 0;
    virtual bool write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                         std::string_view server_id) = 0;
    virtual bool request_game_window_close() = 0;
    // A line the player must see (why the session ended or was lost) on the game's console
    // (standard error); the main log has its own line.
    virtual void notify_player(std::string_view line) = 0;

    // Client pipe bridge.
    virtual void process_client_pipe_requests() = 0;
    virtual bool has_pipe_bridge() = 0;
    virtual void queue_client_pipe_message(const std::uint8_t* data, std::size_t size) = 0;

    // Voice chat.
    virtual bool has_voice_engine() = 0;
    virtual bool start_voice_session(const std::string& server_host, const VoiceSessionTicketPacket& ticket) = 0;
    virtual void stop_voice_session() = 0;
    virtual void apply_voice_peer_state(const VoicePeerStatePacket& message) = 0;
    virtual void set_voice_speaker_position(std::uint32_t id, double x, double y, double z) = 0;

    // World policy and world state.
    virtual bool has_world_policy() = 0;
    virtual void begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id) = 0;
    virtual void end_mechanism_session() = 0;
    virtual void apply_world_policy_packet(const std::uint8_t* data, std::size_t size) = 0;
    virtual void apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, std::uint64_t server_time) = 0;
    virtual void handle_server_script_event(const Net::ResourceEventMessage& message) = 0;

    // Remote presentation and identity.
    virtual void remove_remote_player_visuals(std::uint32_t id) = 0;
    virtual void mark_authoritative_identity_received(RemotePlayerState& record) = 0;
    virtual void retire_player_customization(std::uint32_t id) = 0;
    virtual void clear_spawned_effect_slots() = 0;
    // The local player's projectile tracking records zeroed (a Welcome).
    virtual void clear_identity_request_table() = 0;
    virtual void apply_remote_skin_change(RemotePlayerState& record, const SkinPacket& packet) = 0;
    virtual void apply_remote_body_head_change(RemotePlayerState& record, const BodyHeadPacket& packet) = 0;
    // Whole messages, size already checked: a remote player's armor appearance (type 33, its
    // record selected), any player's customization (64), a monster state with the channel it
    // came on (51) and a monster nameplate (60).
    virtual void apply_remote_armor_appearance(RemotePlayerState& record, const std::uint8_t* data, std::size_t size) = 0;
    virtual void apply_customization_packet(const std::uint8_t* data, std::size_t size) = 0;
    virtual void apply_monster_state(const std::uint8_t* data, std::size_t size, std::uint8_t channel) = 0;
    virtual void apply_monster_nameplate(const std::uint8_t* data, std::size_t size) = 0;
    // The local identity generation markers and visual record (local identity refresh).
    virtual void reset_local_identity_generation() = 0;
    // An accepted local skin message (appearance false) or body/head message (true): the local
    // identity's stage texts say so.
    virtual void note_local_identity_change_received(bool appearance) = 0;
    // Presentation of one record when its network stream is reset (proxy visuals, overlays,
    // ranged, magic, nameplate, weapons), with the destroy options set.
    virtual void reset_remote_presentation(RemotePlayerState& record, bool stationary) = 0;
    virtual void update_remote_proxy(RemotePlayerState& record) = 0;

    // Snapshot timing of the remote presentation: stores the receive interval in the record and,
    // unless the render delay is fixed, feeds the interval and jitter averages.
    virtual void sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) = 0;
    // Called after every applied snapshot, with the record still selected.
    virtual void update_remote_motion_kinematics(RemotePlayerState& record) = 0;

    // State of other subsystems that follows the session.
    // A connection attempt starts over or the peer is lost: queued hit results and their filter,
    // the pending life-state time.
    virtual void on_connection_reset() = 0;
    // A Welcome is applied (old and new local id): intent counters, drop candidates, world item
    // and monster refresh flags, last-sent local states, local identity authority, local state
    // copy, local life; called before the clock is set.
    virtual void on_welcome(std::uint32_t old_id, std::uint32_t new_id) = 0;
    // After the Welcome, before the player name: progression report and forced weapon loadout.
    virtual void send_welcome_reports() = 0;
    // A remote player's first join: forget the last sent local equipment, armor and loadout.
    virtual void on_remote_first_join() = 0;
    // The session ends (disconnect or terminal): mounts, customization ownership, local
    // authority, camera, effect slots, local scripted animation, local capture queues, input
    // capture, inventory read-back, intent counters, world items, monsters, script objects.
    virtual void on_session_reset() = 0;
    virtual void reset_consumable_authority_state() = 0;

    // ---- what the message handlers call in other subsystems ---------------------------------------
    // Items and combat presentation. enqueue_hit_result queues a blood effect (true when queued).
    virtual bool enqueue_hit_result(const std::uint8_t* hit_result78) = 0;
    // Block spark on the blocking side (player 0: the local player) at the contact point.
    virtual void spawn_block_contact(std::uint32_t blocking_player, float x, float y, float z) = 0;
    virtual void play_impact_sound(std::uint32_t target_player, std::uint8_t weapon_kind) = 0;
    // The catalogue row of an action's attack montage (its length and contact time); null when
    // the action, weapon and montage name no catalogued attack.
    virtual const AttackMontageEntry* attack_montage_entry(std::uint8_t action_type, std::uint8_t weapon,
                                                           std::uint32_t montage) = 0;
    // Position 0..3 of a montage among the four attack montages of the weapon's hand set (one- or
    // two-handed); -1 when it is none of them or the weapon is not a melee kind.
    virtual int attack_montage_index(std::uint8_t weapon, std::uint32_t montage) = 0;
    // True when the montage id is one of the pickup animations.
    virtual bool is_pickup_montage(std::uint32_t montage) = 0;
    // True when a live consumable interaction's visual changed kind: the old interaction and
    // visual code against the new ones, each coerced to a code of its interaction.
    virtual bool consumable_visual_changed(std::uint8_t old_interaction, std::uint32_t old_visual,
                                           std::uint8_t new_interaction, std::uint32_t new_visual) = 0;
    // Releases the prop a remote player holds (destroying it when asked), and lets the consumable
    // prop loader try again at once.
    virtual void release_remote_held_prop(RemotePlayerState& record, bool destroy) = 0;
    virtual void retry_consumable_props_now() = 0;
    // Reaction montage for a hit: its id (0 when no usable montage) and which table gave it.
    struct HitReaction {
        std::uint32_t montage_id = 0;
        bool generic = false;  // the generic montage (plain reactions without a usable variant)
    };
    virtual HitReaction choose_hit_reaction(std::uint8_t reaction_kind, std::uint8_t weapon_kind, std::uint8_t direction,
                                            std::uint8_t variant) = 0;
    // The weapon kind a remote record shows now: 9 while it casts, its ranged hand kind while a
    // ranged hand is active, else its equipment weapon while in hand, else 0.
    virtual std::uint8_t current_weapon_kind(const RemotePlayerState& record) = 0;
    // The local player's weapon kind for its hit reactions: the active kind of the equipment
    // state last sent while its in-hand bit is set, else 0.
    virtual std::uint8_t local_hit_weapon_kind() = 0;
    virtual void start_remote_hit_displacement(RemotePlayerState& record, const std::uint8_t* hit_result78) = 0;
    virtual void start_local_hit_displacement(const std::uint8_t* hit_result78) = 0;
    // Plays the local character's hit reaction; returns the combat stage word of the outcome.
    virtual std::u16string play_local_hit_reaction(const std::uint8_t* hit_result78, std::uint32_t duration_ms) = 0;
    virtual void write_combat_debug() = 0;
    virtual bool find_ambient_action(std::uint16_t id, std::string* key) = 0;
    virtual void update_authoritative_draw_sheath(RemotePlayerState& record, bool drawing, std::uint32_t action_id,
                                                  std::uint64_t start_ms, std::uint8_t kind) = 0;
    // Equipment presentation class of a record's hand (3 ranged, 4 magic).
    virtual std::uint8_t equipment_presentation_class(const RemotePlayerState& record) = 0;
    virtual bool is_catalogue_item(std::uint32_t item_id) = 0;
    // Maximum level of a projectile spell of the spell catalogue; 0 for any other spell.
    virtual std::uint8_t spell_projectile_max_level(std::uint16_t spell_id) = 0;
    // The spell catalogue's persistent light orb (only "light").
    virtual bool is_persistent_light_spell(std::uint16_t spell_id) = 0;
    // The server's spawn of one of the local player's projectiles binds to the local game's own
    // projectile actor of that spell; true when that one shows, so no visual of the mod is needed.
    virtual bool bind_local_spell_projectile(std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id) = 0;
    // Pickup trace of the local capture. An event is the pickup mark (short spans of the next
    // 3 s are kept too); a span measures a step: begin stamps its start (0 while the trace is
    // off), end records it.
    virtual void record_pickup_trace_event(std::string_view stage, std::uint64_t object, std::uint32_t revision,
                                           std::uint32_t item, std::uint32_t player, std::uint32_t flags) = 0;
    virtual void begin_pickup_trace_span(SessionTraceSpan& span) = 0;
    virtual void end_pickup_trace_span(const SessionTraceSpan& span) = 0;

    // Remote presentation.
    virtual void restore_remote_ground_overlay(RemotePlayerState& record) = 0;
    // The server took the record's ranged weapon away: the presentation forgets its one-shot
    // memory and the arrow timeline's shot, and the nocked arrow's component is hidden.
    virtual void clear_remote_ranged_presentation(RemotePlayerState& record) = 0;
    // Ends the record's current action: releases its scripted props, resets its locomotion
    // overlay and clears its action fields.
    virtual void reset_remote_action_state(RemotePlayerState& record) = 0;
    virtual bool local_scripted_animation_running() = 0;
    virtual bool stop_local_scripted_animation(double blend_s, bool keep_state, std::u16string_view reason) = 0;
    // A new local order was accepted: the presentation's progress of the old one (its retry wait
    // and counts, failure text, confirmation and watchdog) starts afresh.
    virtual void reset_local_scripted_progress() = 0;
    // A new order of a remote player was accepted: the presentation's retry bookkeeping of the old
    // one (its wait, attempts and the revision given up on) starts afresh.
    virtual void reset_remote_scripted_progress(RemotePlayerState& record) = 0;
    // The blend (s) of a stop of the local scripted animation that is still pending, or none.
    virtual std::optional<double> pending_local_scripted_stop_blend() = 0;
    virtual void apply_remote_interaction_animation(RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase,
                                                    bool late) = 0;
    // An action message of a remote player (received, dropped or accepted) into its action trace.
    virtual void log_melee_timeline(RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* action92) = 0;
    virtual void apply_remote_cast_animation(RemotePlayerState& record, const std::uint8_t* cast_state96) = 0;
    virtual void clear_remote_spell_visuals(RemotePlayerState& record) = 0;
    virtual void clear_remote_spell_projectiles(RemotePlayerState& record) = 0;
    virtual void begin_remote_rune_transition(RemotePlayerState& record, std::uint8_t kind, std::uint16_t spell,
                                              std::uint64_t start_ms) = 0;
    // The impact effect and the target's burn effect of a spell impact.
    struct SpellImpactEffects {
        bool impact_spawned = false;  // the impact effect system was spawned
        bool burn_active = false;     // the target burns: its burn effect was started or refreshed
    };
    // `kind` is the impact's kind byte (1: a player was hit); `projectile` sounds its impact once.
    virtual SpellImpactEffects spawn_spell_impact(std::uint32_t projectile, std::uint32_t target, std::uint16_t spell,
                                                  std::uint8_t effect, std::uint8_t kind, float x, float y, float z) = 0;
    // The ice block pieces of a spell impact (73 bytes), on the record the impact handler selected;
    // true when pieces stand for it.
    virtual bool spawn_ice_block_pieces(const std::uint8_t* impact73) = 0;

    // Local authority. The health attributes of the local pawn as read back now.
    enum class HealthRead { ok, pawn_unavailable, set_unavailable, read_failed };
    virtual HealthRead read_local_health(float& health, float& max_health) = 0;
    virtual void apply_mana_correction(float mana, float max_mana, std::string_view label) = 0;
    virtual void apply_pending_progression_corrections(std::string_view label) = 0;
    virtual void track_ranged_hand_edges(RemotePlayerState& record, std::uint8_t weapon, std::uint16_t flags,
                                         std::uint32_t item_id) = 0;
    virtual void write_armor_authority_log(std::string_view stage) = 0;
    virtual void reset_local_cast_state(std::u16string_view stage) = 0;
    virtual void restart_local_movement_capture(double x, double y, double z) = 0;

    // World state: riding pairs.
    virtual bool local_pawn_mount_riding() = 0;
    virtual bool remote_mount_pair_active(std::uint32_t player) = 0;
    virtual void request_mount_recovery(std::string_view reason) = 0;
    virtual void preserve_hit_pair(std::uint32_t attacker, bool terminal) = 0;
    virtual void clear_local_knockback() = 0;
    // True while a player-control freeze holds the local player.
    virtual bool local_player_frozen() = 0;

    // The local pawn for position commands (engine calls of the mod core).
    virtual bool local_pawn_live() = 0;
    virtual bool set_local_pawn_location(double x, double y, double z, bool sweep) = 0;
    // Result: 1 set, 0 refused by the engine, -1 the call failed.
    virtual int set_local_pawn_yaw(double yaw) = 0;
    virtual bool read_local_pawn_location(double& x, double& y, double& z) = 0;
    virtual bool read_local_pawn_forward_yaw(double& yaw) = 0;

    // Per-tick transport driver.
    virtual void send_movement_snapshot() = 0;
    virtual bool write_local_snapshot_outbox() = 0;
};

}  // namespace VekMP
