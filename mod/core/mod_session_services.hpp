/*
 * Declares the class through which session code reaches the mod: a call on the SessionServices
 * interface lands on an override here and goes on to a subsystem. Answers come back as return
 * values or through reference parameters. The object holds a reference to the mod and one pose, so
 * it must not outlive the mod. The pose has to be refreshed with set_local_pose before the tick's
 * transport step reads it or writes the snapshot outbox. Messages arrive either as decoded packet
 * structs or as raw bytes.
 */
#pragma once
// What the mod object gives the server session component: its clocks, logs and files, and the
// hooks into the other subsystems. The component itself (VekNativeMod::session) holds every
// session member; this adapter keeps no session state of its own. Every hook is implemented, in
// the files named beside them.

#include <optional>
#include <string>

#include "mod/session/server_session.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// A forward declaration is enough here because the class holds only a reference. Code that reaches
// into the mod's members needs the full definition.
class VekNativeMod;

// Overrides are marked as such throughout, so a signature changed in SessionServices stops the
// build here instead of leaving a hook that is silently not called.
class ModSessionServices final : public SessionServices {
public:
    // Only binds the reference and calls nothing on the mod, so the adapter can be built while the
    // mod object is still under construction.
    explicit ModSessionServices(VekNativeMod& mod) : mod_(mod) {}

    // The local pawn's pose for this tick's transport step (read from its root component).
    void set_local_pose(RC::Unreal::UObject* pawn);
    // Null when the last read found no pose. The pointer leads into this object, and the next
    // set_local_pose changes or empties what it points to, so copy the pose if it must last longer
    // than the tick.
    const LocalPose* local_pose() const { return pose_ ? &*pose_ : nullptr; }

    // ---- mod_session_services.cpp: clocks, logs, files, bridge, voice, world, remote, pawn
    std::uint64_t tick_ms() override;
    double now_ms() override;
    std::int64_t engine_tick() override;
    void log(std::string_view line) override;
    void append_tick_log_line(std::string_view file_name, std::string_view text) override;
    bool write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                 std::string_view server_id) override;
    bool request_game_window_close() override;
    void notify_player(std::string_view line) override;
    // An old_id of 0 means that there was no previous player id.
    void on_welcome(std::uint32_t old_id, std::uint32_t new_id) override;
    void on_remote_first_join() override;
    void process_client_pipe_requests() override;
    bool has_pipe_bridge() override;
    // The size is in bytes and must match the buffer, since nothing is checked on this side before
    // the message is handed on.
    void queue_client_pipe_message(const std::uint8_t* data, std::size_t size) override;
    bool has_voice_engine() override;
    void stop_voice_session() override;
    bool start_voice_session(const std::string& server_host, const VoiceSessionTicketPacket& ticket) override;
    void apply_voice_peer_state(const VoicePeerStatePacket& message) override;
    void set_voice_speaker_position(std::uint32_t id, double x, double y, double z) override;
    bool has_world_policy() override;
    void apply_world_policy_packet(const std::uint8_t* data, std::size_t size) override;
    // Pairs with end_mechanism_session. Without a world policy both do nothing, so the calls need
    // no test around them.
    void begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id) override;
    void end_mechanism_session() override;
    void apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, std::uint64_t server_time) override;
    void update_remote_proxy(RemotePlayerState& record) override;
    // Call it while the player's record is still in the registry. The arrows, spells and held item
    // are found through that record, and without it only the visuals that go by id are removed.
    void remove_remote_player_visuals(std::uint32_t id) override;
    void sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) override;
    void update_remote_motion_kinematics(RemotePlayerState& record) override;
    void restore_remote_ground_overlay(RemotePlayerState& record) override;
    void clear_remote_ranged_presentation(RemotePlayerState& record) override;
    void reset_remote_action_state(RemotePlayerState& record) override;
    void send_movement_snapshot() override;
    // Uses the pose from the last set_local_pose, so calling it before this tick's refresh writes
    // the earlier position.
    bool write_local_snapshot_outbox() override;
    // Holds only for the moment of the call. The location and yaw setters test the pawn again
    // themselves, so they do not depend on an earlier answer.
    bool local_pawn_live() override;
    bool set_local_pawn_location(double x, double y, double z, bool sweep) override;
    // Three-valued, not a yes or no: compare it with 1, because the failure result -1 would also
    // pass as true.
    int set_local_pawn_yaw(double yaw) override;
    // On false the three outputs keep the values they had, so the caller must look at the result
    // before using them. The forward yaw below follows the same rule.
    bool read_local_pawn_location(double& x, double& y, double& z) override;
    bool read_local_pawn_forward_yaw(double& yaw) override;
    // Neither moves the pawn nor reads where it is. Call it after the move, with the position the
    // pawn really reached; otherwise the next sample shows a false step between the two places.
    void restart_local_movement_capture(double x, double y, double z) override;
    bool local_player_frozen() override;
    bool local_pawn_mount_riding() override;

    // ---- identity_session_services.cpp: identity messages into the record's identity fields
    void mark_authoritative_identity_received(RemotePlayerState& record) override;
    void apply_remote_skin_change(RemotePlayerState& record, const SkinPacket& packet) override;
    void apply_remote_body_head_change(RemotePlayerState& record, const BodyHeadPacket& packet) override;
    void apply_remote_armor_appearance(RemotePlayerState& record, const std::uint8_t* data, std::size_t size) override;
    void apply_customization_packet(const std::uint8_t* data, std::size_t size) override;
    void apply_monster_state(const std::uint8_t* data, std::size_t size, std::uint8_t channel) override;
    void apply_monster_nameplate(const std::uint8_t* data, std::size_t size) override;

    // ---- world_state_link.cpp
    void handle_server_script_event(const Net::ResourceEventMessage& message) override;
    void on_session_reset() override;

    // ---- combat_debug.cpp
    void write_combat_debug() override;

    // ---- combat_session_services.cpp: catalogue lookups, weapon kinds and hit reactions
    const AttackMontageEntry* attack_montage_entry(std::uint8_t action_type, std::uint8_t weapon, std::uint32_t montage) override;
    int attack_montage_index(std::uint8_t weapon, std::uint32_t montage) override;
    bool is_pickup_montage(std::uint32_t montage) override;
    bool consumable_visual_changed(std::uint8_t old_interaction, std::uint32_t old_visual, std::uint8_t new_interaction,
                                   std::uint32_t new_visual) override;
    HitReaction choose_hit_reaction(std::uint8_t reaction_kind, std::uint8_t weapon_kind, std::uint8_t direction,
                                    std::uint8_t variant) override;
    std::uint8_t current_weapon_kind(const RemotePlayerState& record) override;
    std::uint8_t local_hit_weapon_kind() override;
    // The message comes as a bare pointer without a size, so its length has to be settled before
    // the call. The same goes for the other hooks here that take bytes with no size beside them.
    std::u16string play_local_hit_reaction(const std::uint8_t* hit_result78, std::uint32_t duration_ms) override;
    bool find_ambient_action(std::uint16_t id, std::string* key) override;
    std::uint8_t equipment_presentation_class(const RemotePlayerState& record) override;
    bool is_catalogue_item(std::uint32_t item_id) override;
    std::uint8_t spell_projectile_max_level(std::uint16_t spell_id) override;
    bool is_persistent_light_spell(std::uint16_t spell_id) override;
    bool bind_local_spell_projectile(std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id) override;
    // Both floats are non-const references that the call can write. Look at the returned
    // HealthRead before using them.
    HealthRead read_local_health(float& health, float& max_health) override;
    void reset_local_cast_state(std::u16string_view stage) override;

    // ---- items_session_services.cpp: blood queue, block spark, impact sound, hit pushes, draw and sheath
    bool enqueue_hit_result(const std::uint8_t* hit_result78) override;
    void spawn_block_contact(std::uint32_t blocking_player, float x, float y, float z) override;
    void play_impact_sound(std::uint32_t target_player, std::uint8_t weapon_kind) override;
    void start_remote_hit_displacement(RemotePlayerState& record, const std::uint8_t* hit_result78) override;
    void start_local_hit_displacement(const std::uint8_t* hit_result78) override;
    void update_authoritative_draw_sheath(RemotePlayerState& record, bool drawing, std::uint32_t action_id,
                                          std::uint64_t start_ms, std::uint8_t kind) override;
    void on_connection_reset() override;
    void clear_local_knockback() override;

    // ---- mod_session_services.cpp and the subsystem links
    void write_mp_debug(std::string_view stage, std::string_view detail) override;
    void retire_player_customization(std::uint32_t id) override;
    void clear_spawned_effect_slots() override;
    void clear_identity_request_table() override;
    void reset_local_identity_generation() override;
    void note_local_identity_change_received(bool appearance) override;
    // This adapter ignores stationary: the reset is the same for both values.
    void reset_remote_presentation(RemotePlayerState& record, bool stationary) override;
    void send_welcome_reports() override;
    void reset_consumable_authority_state() override;
    void release_remote_held_prop(RemotePlayerState& record, bool destroy) override;
    void retry_consumable_props_now() override;
    void record_pickup_trace_event(std::string_view stage, std::uint64_t object, std::uint32_t revision, std::uint32_t item,
                                   std::uint32_t player, std::uint32_t flags) override;
    // The caller owns the span and keeps it until end_pickup_trace_span. This call may write to it
    // through the non-const reference, while the closing call takes the same span as const.
    void begin_pickup_trace_span(SessionTraceSpan& span) override;
    void end_pickup_trace_span(const SessionTraceSpan& span) override;
    bool local_scripted_animation_running() override;
    // The definition names the flag keep_order; its value is handed on unchanged.
    bool stop_local_scripted_animation(double blend_s, bool keep_state, std::u16string_view reason) override;
    void reset_local_scripted_progress() override;
    void reset_remote_scripted_progress(RemotePlayerState& record) override;
    // An empty result is not the same as a blend of 0.0 seconds. Test whether there is a value,
    // not whether the number is zero.
    std::optional<double> pending_local_scripted_stop_blend() override;
    void apply_remote_interaction_animation(RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase,
                                            bool late) override;
    void log_melee_timeline(RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* message) override;
    void apply_remote_cast_animation(RemotePlayerState& record, const std::uint8_t* cast_state96) override;
    void clear_remote_spell_visuals(RemotePlayerState& record) override;
    void clear_remote_spell_projectiles(RemotePlayerState& record) override;
    void begin_remote_rune_transition(RemotePlayerState& record, std::uint8_t kind, std::uint16_t spell,
                                      std::uint64_t start_ms) override;
    SpellImpactEffects spawn_spell_impact(std::uint32_t projectile, std::uint32_t target, std::uint16_t spell,
                                          std::uint8_t effect, std::uint8_t kind, float x, float y, float z) override;
    bool spawn_ice_block_pieces(const std::uint8_t* impact73) override;
    void apply_mana_correction(float mana, float max_mana, std::string_view label) override;
    void apply_pending_progression_corrections(std::string_view label) override;
    void track_ranged_hand_edges(RemotePlayerState& record, std::uint8_t weapon, std::uint16_t flags,
                                 std::uint32_t item_id) override;
    void write_armor_authority_log(std::string_view stage) override;
    // Asks about mounts by the owning player's id, not by a mount's id.
    bool remote_mount_pair_active(std::uint32_t player) override;
    void request_mount_recovery(std::string_view reason) override;
    void preserve_hit_pair(std::uint32_t attacker, bool terminal) override;

private:
    // Not owned. The reference also means that one adapter cannot be assigned to another, so each
    // stays with the mod it was built for.
    VekNativeMod& mod_;
    // Empty before the first set_local_pose and after a failed read. It is a sample for one tick
    // and does not follow the pawn when a hook moves it; read_local_pawn_location gives the
    // current place.
    std::optional<LocalPose> pose_;
};

}  // namespace VekMP
