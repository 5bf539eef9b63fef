#pragma once
// The per-player record of the remote player registry. Every subsystem that works on "the
// current player" reads and writes these fields through the registry's selection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace VekMP {

// One sample of the snapshot ring (filled by the snapshot application). The presentation
// interpolates on sample_ms, the sender's time mapped onto the local now_ms clock.
struct RemoteSnapshotSample {
    double receive_ms = 0.0;
    double sample_ms = 0.0;
    double x = 0.0, y = 0.0, z = 0.0;
    double pitch = 0.0, yaw = 0.0, roll = 0.0;
    double velocity_x = 0.0, velocity_y = 0.0, velocity_z = 0.0;
    double speed = 0.0;
    std::uint8_t anim_state = 0;
    std::uint8_t gait = 0;  // LocomotionGait index
    std::uint16_t movement_flags = 0;
};

inline constexpr std::size_t kSnapshotRingSize = 32;

// Mapping of a sender's clock onto now_ms: the offset follows the smallest transit delay seen.
struct SenderClockMap {
    bool mapped = false;
    std::uint64_t last_sender_ms = 0;
    double offset_ms = 0.0;       // local minus sender time
    double last_mapped_ms = 0.0;  // last sample_ms produced
    std::uint32_t offset_steps = 0;
    std::uint32_t resyncs = 0;
};

struct RangedShotSlot {
    std::uint32_t shot_id = 0;
    bool active = false;
    std::uint8_t weapon_kind = 7;  // bow
    void* actor = nullptr;
};

struct SpellProjectileSlot {
    std::uint32_t projectile_id = 0;
    std::uint8_t active_flag = 1;
    float scale = 24.0f;
    void* actor = nullptr;
};

struct IdentityVisualRecord {
    std::array<std::u16string, 16> slots{};
    std::uint32_t colour = 0xffffff;
    std::u16string status = u"empty";
};

struct MeleeTimelineEntry {
    std::uint64_t at_ms = 0;
    std::uint64_t action = 0;
    std::u16string text;
    std::uint32_t small[4] = {0, 0, 0, 0};
};

// A stored copy of a message: header filled, body as given per type.
template <std::size_t N>
using MessageCopy = std::array<std::uint8_t, N>;

struct RemotePlayerState {
    std::uint32_t player_id = 0;
    void* proxy_actor = nullptr;

    // Presentation facts the dispatcher and the engine callbacks read.
    void* marker_actor = nullptr;
    bool visual_ready = false;
    bool presentation_confirmed = false;
    std::uint32_t animation_pass_count = 0;
    std::uint64_t last_animation_pass_ms = 0;
    double animation_speed = 0.0;
    bool should_move = false;
    void* remote_anim_instance = nullptr;  // the instance whose feed calls the hook watches
    bool anim_feed = false;
    bool spawning_ice_block = false;
    // Weapon, equipment and spell-orb/projectile visual actors of the presentation.
    std::array<void*, 5> presentation_actors{};

    // Snapshot reception.
    bool snapshot_seen = false;
    bool snapshot_stale = false;
    bool waiting_for_snapshot = false;
    bool stationary = false;
    double last_sequence = -1.0;
    double last_receive_ms = 0.0;
    std::uint64_t last_receive_tick = 0;
    std::uint64_t last_receive_engine_tick = 0;
    double last_receive_interval_ms = 0.0;
    double receive_interval_average_ms = 0.0;
    double jitter_average_ms = 0.0;
    std::uint64_t first_snapshot_tick = 0;
    std::uint64_t lifecycle_spawn_tick = 0;
    double sender_time_ms = 0.0;
    double position_x = 0.0, position_y = 0.0, position_z = 0.0;
    double pitch = 0.0, yaw = 0.0, roll = 0.0;
    double velocity_x = 0.0, velocity_y = 0.0, velocity_z = 0.0;
    double speed = 0.0;
    std::uint8_t anim_state = 1;
    std::uint16_t movement_flags = 0;
    std::uint8_t movement_action = 0;  // bits 5..8 of the movement flags
    std::uint8_t climb_type = 0;       // bits 9..12 of the movement flags
    std::uint8_t gait = 0;
    // Velocity reconstruction and its diagnostics.
    bool velocity_from_positions = false;
    bool velocity_derived = false;
    bool velocity_held = false;
    bool reference_found = false;
    bool motion_implausible = false;
    double reference_distance = 0.0, reference_speed = 0.0, reference_age_ms = 0.0;
    double planar_speed = 0.0, speed_mismatch = 0.0;
    double held_velocity_x = 0.0, held_velocity_y = 0.0, held_velocity_z = 0.0, held_speed = 0.0;
    std::uint64_t last_move_tick = 0;
    double last_moving_velocity_x = 0.0, last_moving_velocity_y = 0.0, last_moving_velocity_z = 0.0;
    double last_moving_speed = 0.0;
    double still_since_ms = 0.0;
    // The snapshot before the last one.
    bool previous_valid = false;
    double previous_receive_ms = 0.0;
    std::uint64_t previous_receive_tick = 0;
    double previous_position_x = 0.0, previous_position_y = 0.0, previous_position_z = 0.0;
    double previous_pitch = 0.0, previous_yaw = 0.0, previous_roll = 0.0;
    // The ring: newest sample at (head + count - 1) mod 32.
    std::array<RemoteSnapshotSample, kSnapshotRingSize> snapshots{};
    std::uint64_t snapshot_count = 0;
    std::uint64_t snapshot_head = 0;
    SenderClockMap sender_clock{};

    // Snapshot timing and sync distance.
    double render_delay_ms = 55.0;
    double target_delay_ms = 55.0;
    bool within_sync_distance = true;

    // Locomotion feed and overlays.
    std::string gait_name = "Idle";
    std::uint64_t last_feed_marker = ~0ull;
    std::uint64_t motion_markers[2] = {~0ull, ~0ull};
    float reference_walk_speed = 120.0f;
    std::uint64_t overlay_marker = ~0ull;
    float overlay_play_rate = 1.0f;
    std::uint32_t overlay_index_marker = 0xFFFFFFFFu;
    std::uint8_t overlay_status = 0xFF;
    std::u16string overlay_status_text = u"idle";
    std::uint8_t locomotion_modes[2] = {1, 2};

    // Animation pass bookkeeping.
    std::uint8_t animation_pass_bytes[6] = {2, 2, 2, 2, 2, 2};
    std::uint8_t animation_pass_slots[2] = {0xFF, 0xFF};
    std::int32_t animation_pass_markers[3] = {-2, -2, -1};
    bool animationPassArmed = false;

    // Action relay.
    float action_play_rate = 1.0f;

    // Proxy lifecycle, identity, nameplate.
    std::u16string proxy_status = u"pending";
    std::u16string identity_visual_status = u"not-received";
    std::u16string head_visual_status = u"not-created";
    std::uint32_t appearance_animation_marker = 0xFFFFFFFFu;
    std::uint16_t appearance_marker16 = 0xFFFF;
    std::uint8_t appearance_marker8 = 0xFF;
    std::uint8_t mesh_colour[3] = {0xFF, 0xFF, 0xFF};
    std::u16string appearance_status[2] = {u"idle", u"idle"};
    std::array<IdentityVisualRecord, 25> identity_visuals{};
    std::u16string nameplate_status = u"not-applied";
    std::uint8_t nameplate_modes[2] = {2, 2};
    double last_nameplate_ms = -1.0;

    // Ranged and magic presentation.
    std::u16string ranged_visual_status[2] = {u"idle", u"hidden"};
    std::uint8_t ranged_animation_slot = 0xFF;
    float bow_string_offset = -16.5f;
    std::array<RangedShotSlot, 32> ranged_shots{};
    std::u16string spell_visual_status[6] = {u"not-created", u"not-created", u"inactive",
                                             u"inactive", u"inactive", u"inactive"};
    std::uint8_t orb_flag = 1;
    std::array<SpellProjectileSlot, 32> spell_projectiles{};

    // Scripted animation, hand action, weapons.
    std::u16string scripted_queue_status = u"idle";
    std::u16string hand_action_status = u"empty";
    std::u16string weapon_sound_status = u"not-started";
    std::u16string weapon_component_status[2] = {u"not-created", u"not-created"};
    std::deque<MeleeTimelineEntry> melee_timeline;

    // Text state.
    std::u16string json_texts[4] = {u"{}", u"{}", u"{}", u"{}"};
    std::string mesh_description = "{}";

    // File exchange: tick of the last inbox read.
    std::int64_t last_inbox_read_tick = 0;

    // Stored message copies.
    std::array<MessageCopy<91>, 8> ranged_state{};
    MessageCopy<95> ranged_sync{};
    MessageCopy<67> state_sync{};
    MessageCopy<31> scripted_message{};
    std::array<MessageCopy<96>, 2> spell_cast_state{};
    MessageCopy<33> weapon_loadout{};

    RemotePlayerState();
};

// Gives a record the defaults and the player id.
void init_player_state(RemotePlayerState& record, std::uint32_t player_id);

// Header and default body bytes of the stored message copies of a record.
void reset_stored_message_copies(RemotePlayerState& record);

}  // namespace VekMP
