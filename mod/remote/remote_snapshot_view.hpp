#pragma once
// How the presentation reads the snapshot fields that the session stores in RemotePlayerState:
// the newest snapshot, the previous one, the ring of samples and the sender's position intent.
// One place maps the record's layout onto the values the placement works with.

#include <cstdint>
#include <optional>

#include "mod/engine/engine_properties.hpp"
#include "mod/session/player_registry.hpp"

namespace VekMP {

// Movement states that are not on the ground: swimming, falling, flying, ladder and the others.
constexpr bool is_non_ground_state(std::uint8_t state) {
    return state == 2 || state == 3 || state == 4 || state == 5 || state == 6 || state == 9 || state == 11 || state == 12;
}

struct SnapshotSampleView {
    double receive_ms = 0.0;
    double sample_ms = 0.0;
    Vector3d position, rotation, velocity;
    double speed = 0.0;
    std::uint8_t anim_state = 1;
    std::uint16_t flags = 0;
};

inline std::size_t ring_count(const RemotePlayerState& r) { return static_cast<std::size_t>(r.snapshot_count); }

// The sample time of entry i of the ring, oldest first (a search reads only these).
inline double ring_sample_ms(const RemotePlayerState& r, std::size_t i) {
    return r.snapshot_times[(static_cast<std::size_t>(r.snapshot_head) + i) % r.snapshot_times.size()].sample_ms;
}

// The entries around a render time: `newer` is the first entry after the oldest whose sample time
// lies after the render time and `older` the one before it; both the newest when none does.
struct RingBracket {
    std::size_t older = 0, newer = 0;
};
inline RingBracket ring_bracket(const RemotePlayerState& r, double render_time) {
    const std::size_t count = ring_count(r);
    if (count < 2) return {};
    RingBracket bracket{count - 1, count - 1};
    if (r.snapshot_descents == 0) {
        // In time order the entries after the render time are the newest ones: walk back from the
        // newest, reading the two or three that matter instead of the whole ring.
        for (std::size_t i = count - 1; i >= 1 && render_time < ring_sample_ms(r, i); --i) bracket = {i - 1, i};
        return bracket;
    }
    for (std::size_t i = 1; i < count; ++i) {
        if (render_time < ring_sample_ms(r, i)) return {i - 1, i};
    }
    return bracket;
}

// Entry i of the ring, oldest first.
inline SnapshotSampleView ring_sample(const RemotePlayerState& r, std::size_t i) {
    const std::size_t at = (static_cast<std::size_t>(r.snapshot_head) + i) % r.snapshots.size();
    const RemoteSnapshotMotion& s = r.snapshots[at];
    SnapshotSampleView v;
    v.receive_ms = r.snapshot_times[at].receive_ms;
    v.sample_ms = r.snapshot_times[at].sample_ms;
    v.position = {s.x, s.y, s.z};
    v.rotation = {s.pitch, s.yaw, s.roll};
    v.velocity = {s.velocity_x, s.velocity_y, s.velocity_z};
    v.speed = s.speed;
    v.flags = s.movement_flags;
    v.anim_state = s.anim_state;
    return v;
}

inline Vector3d newest_position(const RemotePlayerState& r) { return {r.position_x, r.position_y, r.position_z}; }
inline Vector3d newest_rotation(const RemotePlayerState& r) { return {r.pitch, r.yaw, r.roll}; }
inline Vector3d newest_velocity(const RemotePlayerState& r) { return {r.velocity_x, r.velocity_y, r.velocity_z}; }

struct PreviousSnapshot {
    double receive_ms = 0.0;
    Vector3d position, rotation;
};
// The snapshot before the newest one, when the record keeps it.
inline std::optional<PreviousSnapshot> previous_snapshot(const RemotePlayerState& r) {
    if (!r.previous_valid) return std::nullopt;
    return PreviousSnapshot{r.previous_receive_ms,
                            {r.previous_position_x, r.previous_position_y, r.previous_position_z},
                            {r.previous_pitch, r.previous_yaw, r.previous_roll}};
}

struct PositionIntent {
    bool sample_valid = false;
    bool reports_move = false;
    bool reports_stop = true;
};
// The last velocity reconstruction of the snapshot application: a reference sample was found, the
// velocity was derived from the positions (a move), or held at rest (a stop).
inline PositionIntent position_intent(const RemotePlayerState& r) {
    return {r.reference_found, r.velocity_derived, r.velocity_held};
}

// The snapshot application judged the snapshot's motion implausible.
inline bool snapshot_velocity_rejected(const RemotePlayerState& r) { return r.motion_implausible; }

}  // namespace VekMP

namespace VekMP {

// The current action ("running" while it waits to be bound or plays) and the hands.
inline bool action_visual_running(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }
// A spell cast, a ranged hand, or a bow, crossbow or spell in the hands.
bool special_hand_busy(const RemotePlayerState& r);

}  // namespace VekMP
