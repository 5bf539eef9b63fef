/*
 * Answers the hooks of SessionServices so that a session can run in a test with no game behind it.
 * Hooks that would act on the game have empty bodies or return a fixed refusal. A few do real work
 * on the player record they are handed: they store the receive interval, read the weapon kind or
 * clear the action fields. The two public fields are the only state, and they let a test choose
 * what the spell impact and ice block hooks return without deriving a class.
 */
#pragma once
// Session services for tests: every hook answers "nothing happened" (false, 0, empty) and the
// clocks run on the steady clock. Test fixtures derive from it and override what they watch.

#include <chrono>
#include <cstdint>
#include <string>

#include "mod/session/session_services.hpp"

namespace VekTest {

// A hook that a derived class leaves alone keeps its neutral answer, so a fixture overrides just
// what its test watches. Each method is marked override, which turns a changed signature in the
// interface into a compile error here instead of a hook that is silently no longer called.
class NeutralSessionServices : public VekMP::SessionServices {
public:
    using RemotePlayerState = VekMP::RemotePlayerState;

    // Whole milliseconds, rounded down: 12.9 ms on the clock gives 12. The steady clock has no
    // defined starting point, so a single value means nothing and only differences between two
    // readings do.
    std::uint64_t tick_ms() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }
    // Same clock as tick_ms but with the fraction kept, so intervals below one millisecond stay
    // visible. Conversion to a floating-point duration loses no whole ticks and needs no
    // duration_cast.
    double now_ms() override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // Stays at 0 however long a test runs. Code that waits for this tick to advance needs an
    // override.
    std::int64_t engine_tick() override { return 0; }
    void log(std::string_view) override {}
    void write_mp_debug(std::string_view, std::string_view) override {}
    void append_tick_log_line(std::string_view, std::string_view) override {}
    // False reports that no status was written. RecordingServices overrides this with true and
    // keeps the arguments.
    bool write_disconnect_status(const std::string&, std::uint8_t, std::string_view, std::string_view) override { return false; }
    bool request_game_window_close() override { return false; }
    void notify_player(std::string_view) override {}
    void process_client_pipe_requests() override {}
    // The has_ hooks for the pipe bridge, the voice engine and the world policy all report the
    // part as absent. The matching action hooks do nothing, so a test that overrides only the has_
    // hook can still let the session call them.
    bool has_pipe_bridge() override { return false; }
    void queue_client_pipe_message(const std::uint8_t*, std::size_t) override {}
    bool has_voice_engine() override { return false; }
    bool start_voice_session(const std::string&, const VekMP::VoiceSessionTicketPacket&) override { return false; }
    void stop_voice_session() override {}
    void apply_voice_peer_state(const VekMP::VoicePeerStatePacket&) override {}
    void set_voice_speaker_position(std::uint32_t, double, double, double) override {}
    bool has_world_policy() override { return false; }
    void begin_mechanism_session(std::uint64_t, std::uint32_t) override {}
    void end_mechanism_session() override {}
    void apply_world_policy_packet(const std::uint8_t*, std::size_t) override {}
    void apply_mechanism_state_message(const std::uint8_t*, std::size_t, std::uint64_t) override {}
    void handle_server_script_event(const VekMP::Net::ResourceEventMessage&) override {}
    void remove_remote_player_visuals(std::uint32_t) override {}
    void mark_authoritative_identity_received(RemotePlayerState&) override {}
    void retire_player_customization(std::uint32_t) override {}
    void clear_spawned_effect_slots() override {}
    void clear_identity_request_table() override {}
    void apply_remote_skin_change(RemotePlayerState&, const VekMP::SkinPacket&) override {}
    void apply_remote_body_head_change(RemotePlayerState&, const VekMP::BodyHeadPacket&) override {}
    void apply_remote_armor_appearance(RemotePlayerState&, const std::uint8_t*, std::size_t) override {}
    void apply_customization_packet(const std::uint8_t*, std::size_t) override {}
    void apply_monster_state(const std::uint8_t*, std::size_t, std::uint8_t) override {}
    void apply_monster_nameplate(const std::uint8_t*, std::size_t) override {}
    void reset_local_identity_generation() override {}
    void note_local_identity_change_received(bool) override {}
    void reset_remote_presentation(RemotePlayerState&, bool) override {}
    void update_remote_proxy(RemotePlayerState&) override {}
    // Stores the latest interval as it comes, with no averaging, so each call replaces the
    // previous value on the record.
    void sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) override {
        record.last_receive_interval_ms = interval_ms;
    }
    void update_remote_motion_kinematics(RemotePlayerState&) override {}
    void on_connection_reset() override {}
    void on_welcome(std::uint32_t, std::uint32_t) override {}
    void send_welcome_reports() override {}
    void on_remote_first_join() override {}
    void on_session_reset() override {}
    void reset_consumable_authority_state() override {}
    bool enqueue_hit_result(const std::uint8_t*) override { return false; }
    void spawn_block_contact(std::uint32_t, float, float, float) override {}
    void play_impact_sound(std::uint32_t, std::uint8_t) override {}
    // A null pointer means that no montage entry exists, so the result has to be tested before
    // use.
    const VekMP::AttackMontageEntry* attack_montage_entry(std::uint8_t, std::uint8_t, std::uint32_t) override { return nullptr; }
    // Returns -1 for "no montage", because 0 could be taken for the first index.
    int attack_montage_index(std::uint8_t, std::uint32_t) override { return -1; }
    bool is_pickup_montage(std::uint32_t) override { return false; }
    bool consumable_visual_changed(std::uint8_t, std::uint32_t, std::uint8_t, std::uint32_t) override { return false; }
    void release_remote_held_prop(RemotePlayerState&, bool) override {}
    void retry_consumable_props_now() override {}
    // An empty initializer gives a default HitReaction, which stands for no reaction chosen.
    HitReaction choose_hit_reaction(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override { return {}; }
    // Reads the record instead of giving a constant. A stored weapon kind counts only while it is
    // in hand: equipmentWeapon 3 with equipmentInHand false gives 0.
    std::uint8_t current_weapon_kind(const RemotePlayerState& r) override { return r.equipmentInHand ? r.equipmentWeapon : 0; }
    std::uint8_t local_hit_weapon_kind() override { return 0; }
    void start_remote_hit_displacement(RemotePlayerState&, const std::uint8_t*) override {}
    void start_local_hit_displacement(const std::uint8_t*) override {}
    // The one text result that is not empty: a fixed marker for a reaction that was not played.
    // Its wording matters to any test that compares it.
    std::u16string play_local_hit_reaction(const std::uint8_t*, std::uint32_t) override {
        return u"hit-result-local-anim-unavailable";
    }
    void write_combat_debug() override {}
    // The string behind the pointer is left unwritten, so after false it holds whatever the caller
    // put there.
    bool find_ambient_action(std::uint16_t, std::string*) override { return false; }
    void update_authoritative_draw_sheath(RemotePlayerState&, bool, std::uint32_t, std::uint64_t, std::uint8_t) override {}
    std::uint8_t equipment_presentation_class(const RemotePlayerState&) override { return 0; }
    bool is_catalogue_item(std::uint32_t) override { return false; }
    std::uint8_t spell_projectile_max_level(std::uint16_t) override { return 0; }
    bool is_persistent_light_spell(std::uint16_t) override { return false; }
    bool bind_local_spell_projectile(std::uint16_t, std::uint32_t, std::uint32_t) override { return false; }
    void record_pickup_trace_event(std::string_view, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t) override {}
    void begin_pickup_trace_span(VekMP::SessionTraceSpan&) override {}
    void end_pickup_trace_span(const VekMP::SessionTraceSpan&) override {}
    void restore_remote_ground_overlay(RemotePlayerState&) override {}
    void clear_remote_ranged_presentation(RemotePlayerState&) override {}
    // Really clears the action fields of the record. With an empty body, state from an earlier
    // action would survive a reset and leak into what a test checks next.
    void reset_remote_action_state(RemotePlayerState& record) override { clear_remote_action_fields(record); }
    bool local_scripted_animation_running() override { return false; }
    // Unlike its neighbours this one answers true: a stop request counts as done, which fits the
    // hook above that reports no animation running.
    bool stop_local_scripted_animation(double, bool, std::u16string_view) override { return true; }
    void reset_local_scripted_progress() override {}
    void reset_remote_scripted_progress(RemotePlayerState&) override {}
    // An empty optional says that no stop is pending, which a blend time of 0.0 could not express.
    std::optional<double> pending_local_scripted_stop_blend() override { return std::nullopt; }
    void apply_remote_interaction_animation(RemotePlayerState&, std::uint8_t, std::uint8_t, bool) override {}
    void log_melee_timeline(RemotePlayerState&, std::u16string_view, const std::uint8_t*) override {}
    void apply_remote_cast_animation(RemotePlayerState&, const std::uint8_t*) override {}
    void clear_remote_spell_visuals(RemotePlayerState&) override {}
    void clear_remote_spell_projectiles(RemotePlayerState&) override {}
    void begin_remote_rune_transition(RemotePlayerState&, std::uint8_t, std::uint16_t, std::uint64_t) override {}
    // Ignores its arguments and returns a copy of spell_impact_effects, so each impact gets the
    // same answer until a test changes the field.
    SpellImpactEffects spawn_spell_impact(std::uint32_t, std::uint32_t, std::uint16_t, std::uint8_t, std::uint8_t, float, float,
                                          float) override {
        return spell_impact_effects;
    }
    bool spawn_ice_block_pieces(const std::uint8_t*) override { return ice_block_pieces; }
    SpellImpactEffects spell_impact_effects;
    // Result of spawn_ice_block_pieces. Set it to true before the session handles the message to
    // take the path where the pieces were spawned.
    bool ice_block_pieces = false;
    // Neither reference is written. The caller must look at the returned state before it reads the
    // two floats.
    HealthRead read_local_health(float&, float&) override { return HealthRead::pawn_unavailable; }
    void apply_mana_correction(float, float, std::string_view) override {}
    void apply_pending_progression_corrections(std::string_view) override {}
    void track_ranged_hand_edges(RemotePlayerState&, std::uint8_t, std::uint16_t, std::uint32_t) override {}
    void write_armor_authority_log(std::string_view) override {}
    void reset_local_cast_state(std::u16string_view) override {}
    void restart_local_movement_capture(double, double, double) override {}
    bool local_pawn_mount_riding() override { return false; }
    bool remote_mount_pair_active(std::uint32_t) override { return false; }
    void request_mount_recovery(std::string_view) override {}
    void preserve_hit_pair(std::uint32_t, bool) override {}
    void clear_local_knockback() override {}
    bool local_player_frozen() override { return false; }
    bool local_pawn_live() override { return false; }
    bool set_local_pawn_location(double, double, double, bool) override { return false; }
    // Returns an int, not a bool, and -1 is its answer for a yaw that was not applied.
    int set_local_pawn_yaw(double) override { return -1; }
    // On false the three coordinates keep the values they had before the call. The forward yaw
    // hook below behaves the same way.
    bool read_local_pawn_location(double&, double&, double&) override { return false; }
    bool read_local_pawn_forward_yaw(double&) override { return false; }
    void send_movement_snapshot() override {}
    // False means that no snapshot was written. RecordingServices counts the calls and answers
    // true.
    bool write_local_snapshot_outbox() override { return false; }
};

}  // namespace VekTest
