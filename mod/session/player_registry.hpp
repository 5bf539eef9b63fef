#pragma once
// The remote player registry: one RemotePlayerState per remote player, keyed by the server's
// 32-bit player id, plus the embedded record of the local player and the current-record
// selection through which per-player code reaches "its" record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VekMP {

// One sample of the snapshot ring (filled by the snapshot application).
struct RemoteSnapshotSample {
    double receive_ms = 0.0;
    double sender_ms = 0.0;
    double position[3] = {0.0, 0.0, 0.0};
    double rotation[3] = {0.0, 0.0, 0.0};
    double velocity[3] = {0.0, 0.0, 0.0};
    double speed = 0.0;
    std::uint32_t flags = 1;  // final word, 1 in a new sample
};

struct SenderClockMap {
    bool known = false;
    double offset_ms = 0.0;
    double drift = 0.0;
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
    std::array<RemoteSnapshotSample, 32> snapshots{};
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

// 64-bit FNV-1a over the id's four little-endian bytes.
struct PlayerIdHash {
    std::size_t operator()(std::uint32_t id) const noexcept;
};

class PlayerRegistry {
public:
    PlayerRegistry();

    bool select_player_state(std::uint32_t id, bool create);
    RemotePlayerState& selected_player_state();
    RemotePlayerState& peek_selected_player_state();
    void clear_player_selection();
    std::uint32_t selected_player_id() const { return selected_id_; }
    RemotePlayerState* find_or_create_player_state(std::uint32_t id);
    RemotePlayerState* find_player_state(std::uint32_t id);
    void remove_player_state(std::uint32_t id);
    std::vector<std::uint32_t> list_remote_player_ids() const;
    bool is_remote_proxy_actor(const void* object) const;
    std::uint32_t find_ranged_shot_owner(std::uint32_t shot_id) const;
    std::uint32_t find_spell_projectile_owner(std::uint32_t projectile_id) const;

    std::size_t size() const { return players_.size(); }
    RemotePlayerState& local_record() { return local_; }
    bool local_record_filled() const { return local_filled_; }

    template <typename F>
    void for_each(F&& f) {
        for (auto& [id, record] : players_) f(id, *record);
    }

private:
    void ensure_local();

    std::unordered_map<std::uint32_t, std::unique_ptr<RemotePlayerState>, PlayerIdHash> players_;
    RemotePlayerState local_;
    bool local_filled_ = false;
    RemotePlayerState* selected_ = nullptr;
    std::uint32_t selected_id_ = 0;
};

}  // namespace VekMP
