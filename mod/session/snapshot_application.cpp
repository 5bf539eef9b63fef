// Remote snapshot application: one snapshot into the sender's record and its sample ring, with a
// velocity rebuilt from the position history and the sender's clock mapped onto now_ms.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "mod/session/json_fields.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

// Animation states off the ground: 2..6, 9, 11, 12.
bool non_ground_state(std::uint8_t state) { return state < 16 && ((0x1A7Cu >> state) & 1u) != 0; }

double planar(double x, double y) { return std::sqrt(x * x + y * y); }

// Gaits above 3 read as "Sprint" too. The views point at string literals, so the result can be
// compared with the stored name without an allocation.
std::string_view gait_text(std::uint8_t gait) {
    using namespace std::string_view_literals;
    return gait >= 3 ? "Sprint"sv : gait == 2 ? "Run"sv : gait == 1 ? "Walk"sv : "Idle"sv;
}

// speed is kept apart from the components because a packet may report a speed that disagrees with
// its velocity; plausible() measures that gap. A default Motion means standing still.
struct Motion {
    double vx = 0, vy = 0, vz = 0, speed = 0;
};

// Plausibility of a final velocity against its speed; stores the diagnostics.
bool plausible(RemotePlayerState& r, const Motion& m) {
    const double horizontal = planar(m.vx, m.vy);
    const double mismatch = std::fabs(horizontal - m.speed);
    // Three separate tests: too fast outright, fast with almost no reported speed, or a mismatch
    // beyond the larger of 1.65 times the speed and 260. A planar 500 with speed 100 gives
    // mismatch 400 against a limit of 260 and fails; 300 with speed 200 gives 100 against 330 and
    // passes.
    const bool implausible = horizontal > 1200.0 || (horizontal > 280.0 && m.speed < 35.0) ||
                             (horizontal > 80.0 && m.speed > 0.0 && mismatch > std::max(1.65 * m.speed, 260.0));
    r.planar_speed = horizontal;
    r.speed_mismatch = mismatch;
    r.motion_implausible = implausible;
    return !implausible;
}

// The held motion bridges snapshots that briefly show no usable movement. Storing an empty Motion
// clears it, which turns that bridging off until the player moves again.
void set_held(RemotePlayerState& r, const Motion& m) {
    r.held_velocity_x = m.vx;
    r.held_velocity_y = m.vy;
    r.held_velocity_z = m.vz;
    r.held_speed = m.speed;
}

Motion held_motion(const RemotePlayerState& r) { return {r.held_velocity_x, r.held_velocity_y, r.held_velocity_z, r.held_speed}; }

// Unlike the held motion this one is not cleared on a stop; apply_remote_snapshot_json falls back
// to it when a velocity is implausible.
void set_last_moving(RemotePlayerState& r, const Motion& m) {
    r.last_moving_velocity_x = m.vx;
    r.last_moving_velocity_y = m.vy;
    r.last_moving_velocity_z = m.vz;
    r.last_moving_speed = m.speed;
}

// Must run before the new pose and receive times are written, or previous and current would be
// equal. Both callers skip it for the first snapshot, when the record holds no received pose yet.
void keep_previous(RemotePlayerState& r) {
    r.previous_receive_ms = r.last_receive_ms;
    r.previous_receive_tick = r.last_receive_tick;
    r.previous_position_x = r.position_x;
    r.previous_position_y = r.position_y;
    r.previous_position_z = r.position_z;
    r.previous_pitch = r.pitch;
    r.previous_yaw = r.yaw;
    r.previous_roll = r.roll;
    r.previous_valid = true;
}

void store_motion(RemotePlayerState& r, const Motion& m) {
    r.velocity_x = m.vx;
    r.velocity_y = m.vy;
    r.velocity_z = m.vz;
    r.speed = m.speed;
}

// Takes the pose and velocity from the record, so the record must be up to date first. receive_ms
// serves the search for a velocity reference, while sample_ms is the time on the mapped sender
// clock.
void append_sample(RemotePlayerState& r, double receive_ms, double sample_ms, std::uint8_t anim_state,
                   std::uint8_t gait, std::uint16_t movement_flags) {
    RemoteSnapshotSample s;
    s.receive_ms = receive_ms;
    s.sample_ms = sample_ms;
    s.x = r.position_x;
    s.y = r.position_y;
    s.z = r.position_z;
    s.pitch = r.pitch;
    s.yaw = r.yaw;
    s.roll = r.roll;
    s.velocity_x = r.velocity_x;
    s.velocity_y = r.velocity_y;
    s.velocity_z = r.velocity_z;
    s.speed = r.speed;
    s.anim_state = anim_state;
    s.gait = gait;
    s.movement_flags = movement_flags;
    append_snapshot_sample(r, s);
}

// Maps the sender's time stamp onto the local clock; restarts the mapping (and empties the ring)
// on a jump of more than 1500 ms.
double map_sender_time(RemotePlayerState& r, std::uint64_t sender_ms, double now) {
    // A stamp of 0 counts as no stamp: the sample gets the local time and the mapping stays as it
    // was.
    if (sender_ms == 0 || !std::isfinite(now)) return std::isfinite(now) ? now : 0.0;
    SenderClockMap& c = r.sender_clock;
    // The smaller value is subtracted from the larger, as these are unsigned and a stamp that runs
    // backwards would otherwise wrap to a huge number.
    const std::uint64_t jump = sender_ms > c.last_sender_ms ? sender_ms - c.last_sender_ms : c.last_sender_ms - sender_ms;
    if (!c.mapped || jump > 1500) {
        if (c.mapped) {
            ++c.resyncs;
            // Samples placed with the old offset cannot be compared with those that follow, so
            // they go. The very first mapping is not counted as a resync.
            r.snapshot_head = 0;
            r.snapshot_count = 0;
        }
        c.mapped = true;
        c.last_sender_ms = sender_ms;
        c.offset_ms = now - static_cast<double>(sender_ms);
        c.last_mapped_ms = now;
        return now;
    }
    // The smallest difference seen belongs to the fastest delivery, so the offset only moves down,
    // by at most 1 ms per snapshot. With offset 6000, sender time 4033 and now 10030, transit is
    // 5997, the offset becomes 5999 and the sample lands at 10032. A late packet leaves the offset
    // alone, which keeps network jitter out of the sample times.
    const double transit = now - static_cast<double>(sender_ms);
    if (c.offset_ms > transit) {
        const double step = std::min(1.0, c.offset_ms - transit);
        c.offset_ms -= step;
        // The floor used below moves down with the offset; otherwise it could cancel the
        // correction just made.
        c.last_mapped_ms -= step;
        if (step > 0.0) ++c.offset_steps;
    }
    // While the offset is unchanged, the floor keeps sample times strictly rising even for a
    // repeated stamp: after 10032 the next is at least 10032.001.
    const double sample = std::max(c.offset_ms + static_cast<double>(sender_ms), c.last_mapped_ms + 0.001);
    c.last_sender_ms = sender_ms;
    c.last_mapped_ms = sample;
    return sample;
}

}  // namespace

// Checks the packet, selects the sender's record, chooses a velocity, then stores the pose and
// appends a sample. The velocity comes from the position history if possible, then from the packet
// or the held motion, or is set to rest. The old position, receive time and state are read
// throughout the choice, so the record is overwritten only afterwards. Returns false for a packet
// that was not applied.
bool ServerSession::apply_remote_snapshot(const RemoteSnapshotPacket& p) {
    const std::uint32_t id = p.player_id;
    if (id == 0 || id == player_id) {
        ++self_packets;
        return false;
    }
    // The record is packed: read its floats by value.
    const double position[3] = {p.position[0], p.position[1], p.position[2]};
    const double rotation[3] = {p.rotation[0], p.rotation[1], p.rotation[2]};
    const double velocity[3] = {p.velocity[0], p.velocity[1], p.velocity[2]};
    const double packet_speed = p.speed;
    // These checks come before select_remote, so a packet with unusable numbers never reaches a
    // player's record.
    if (!within_world(position[0], position[1], position[2]) || !std::isfinite(packet_speed)) return false;
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(rotation[i]) || !std::isfinite(velocity[i])) return false;
    }
    if (!select_remote(id, true)) return false;
    RemotePlayerState& r = registry.selected_player_state();
    // Saved here because snapshot_seen is set further down, while later steps still need to know
    // whether this is the first snapshot.
    const bool seen_on_entry = r.snapshot_seen;
    const double sequence = static_cast<double>(p.sequence);
    // A repeated sequence number is refused as well and counts as out of order.
    if (!(sequence > r.last_sequence)) {
        ++out_of_order_packets;
        return false;
    }

    // Tick and millisecond time come from the same source, either the held clock or the services.
    // The tick measures the 140 ms movement window, the other the sample ages and intervals.
    const std::uint64_t now_tick = snapshot_clock_.held ? snapshot_clock_.tick_ms : services_.tick_ms();
    const double now = snapshot_clock_.held ? snapshot_clock_.now_ms : services_.now_ms();
    if (r.last_receive_ms > 0.0 && now > r.last_receive_ms) {
        services_.sample_remote_receive_interval(r, now - r.last_receive_ms);
    }

    // Values from 13 up are treated as state 1, which is a ground state.
    const std::uint8_t state = p.animation_state >= 13 ? 1 : p.animation_state;
    const std::uint16_t flags = p.movement_flags;
    const double packet_vz = velocity[2];
    const bool non_ground = non_ground_state(state);
    // State 1 with no action in bits 5 to 8 and the two lowest flags clear. Flags of 0x20 give
    // action 1 and so do not count as plain ground.
    const bool plain_ground = state == 1 && ((flags >> 5) & 0xF) == 0 && (flags & 0x3) == 0;
    const bool ladder_still = state == 9 && (flags & 0xC) == 0 && std::fabs(packet_vz) <= 8.0;
    // States 1, 3 and 4 count as unchanged whatever came before. Entering another state, say 2
    // from 1, drops the held motion so that the old state's speed is not carried into it.
    const bool same_state = state == 1 || state == 3 || state == 4 || state == r.anim_state;
    if (!same_state) set_held(r, {});

    const double x = position[0], y = position[1], z = position[2];
    Motion m{velocity[0], velocity[1], packet_vz, 0.0};
    // Without a positive packet speed the planar length stands in: a velocity of (3, 4) gives 5.
    m.speed = packet_speed > 0.0 ? packet_speed : planar(m.vx, m.vy);
    r.velocity_from_positions = false;
    bool derived = false, held = false, found = false;
    double ref_distance = 0, ref_speed = 0, ref_age = 0;

    // The newest sample received 90 ms ago or earlier (found by the times alone).
    const RemoteSnapshotMotion* reference = nullptr;
    double reference_receive_ms = 0.0;
    // Walks from newest to oldest; the test before the decrement also ends the loop at once for an
    // empty ring. With samples 33, 66, 99 and 132 ms old it picks the one at 99.
    for (std::uint64_t k = r.snapshot_count; k-- > 0;) {
        const std::size_t at = static_cast<std::size_t>((r.snapshot_head + k) % kSnapshotRingSize);
        if (now - r.snapshot_times[at].receive_ms >= 90.0) {
            reference = &r.snapshots[at];
            reference_receive_ms = r.snapshot_times[at].receive_ms;
            break;
        }
    }
    // At least 90 ms smooths out uneven arrival, and more than 260 ms would average over movement
    // that is long past.
    if (reference != nullptr && now - reference_receive_ms <= 260.0) {
        ref_age = now - reference_receive_ms;
        const double dt = ref_age / 1000.0;
        const double dx = x - reference->x, dy = y - reference->y, dz = z - reference->z;
        const double horizontal = planar(dx, dy);
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double hs = horizontal / dt;
        found = true;
        ref_distance = horizontal;
        ref_speed = hs;
        // Moving 40 units in 100 ms gives 400 per second and is accepted; shifts under 0.55 are
        // taken as standing still. Off the ground the full 3D distance may qualify instead, so a
        // straight fall with no planar movement still gets a velocity.
        if ((horizontal >= 0.55 && hs >= 6.0 && hs < 1200.0) ||
            (non_ground && distance >= 0.55 && distance / dt < 2500.0)) {
            // speed is the planar rate only, so a purely vertical movement has a large vz and
            // speed 0.
            m = {dx / dt, dy / dt, dz / dt, hs};
            derived = true;
            r.velocity_from_positions = true;
        } else {
            // Set by the first still snapshot and kept until a derived velocity clears it, so the
            // 220 ms below count from the start of the standstill.
            if (r.still_since_ms <= 0.0) r.still_since_ms = now;
            const bool stopped = plain_ground || ladder_still || (!non_ground && now - r.still_since_ms >= 220.0);
            if (non_ground && ((flags & 0x3) != 0 || std::fabs(packet_vz) > 8.0)) {
                // keeps the packet velocity
            } else if (!stopped && m.speed > 12.0 && m.speed < 1200.0) {
                // keeps the packet velocity
            } else if (!stopped && same_state && r.held_speed > 18.0) {
                m = held_motion(r);
            } else {
                // At rest the planar part goes, but off the ground the vertical part stays within
                // limits. held marks a deliberate stop: it blocks the reuse of the held motion
                // below and later clears it.
                m.vx = m.vy = 0.0;
                m.speed = 0.0;
                m.vz = non_ground ? std::clamp(m.vz, -2500.0, 2500.0) : 0.0;
                held = !non_ground || ladder_still;
            }
        }
    } else if (seen_on_entry) {
        // With no usable reference, as in a player's first snapshots, the last position serves if
        // it is under 90 ms old: 5 units in 50 ms give 100 per second. The lower bound keeps the
        // division from blowing up. If the test fails, the packet velocity stands.
        const double b = (now - r.last_receive_ms) / 1000.0;
        if (b > 0.0001 && b < 0.09) {
            const double dx = x - r.position_x, dy = y - r.position_y, dz = z - r.position_z;
            const double horizontal = planar(dx, dy);
            const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
            ref_distance = horizontal;
            ref_speed = horizontal / b;
            if ((horizontal >= 0.25 && ref_speed >= 6.0 && ref_speed < 1200.0) ||
                (non_ground && distance >= 0.25 && distance / b < 2500.0)) {
                m = {dx / b, dy / b, dz / b, ref_speed};
                derived = true;
                r.velocity_from_positions = true;
            }
        }
    }

    // Overrides whatever was chosen above, so small position noise on a ladder cannot become
    // movement.
    if (ladder_still) {
        m = {};
        held = true;
        derived = false;
        r.velocity_from_positions = false;
    }
    if (derived) r.still_since_ms = 0.0;

    // The order check matters because the ticks are unsigned: a move tick later than now would
    // wrap in the subtraction.
    const bool recently_moving = r.last_move_tick != 0 && now_tick >= r.last_move_tick && now_tick - r.last_move_tick < 140;
    // Bridges a short dropout: if the player moved at 300 until 60 ms ago and this snapshot says
    // 10, the 300 is kept.
    if (m.speed <= 18.0 && !held && !plain_ground && same_state && recently_moving && r.held_speed > 18.0) {
        m = held_motion(r);
    }

    r.reference_found = found;
    r.velocity_derived = derived;
    r.velocity_held = held;
    r.reference_distance = ref_distance;
    r.reference_speed = ref_speed;
    r.reference_age_ms = ref_age;

    // The extra speed limit is needed because plausible() tests the vector's size, not the
    // speed's: speed 1500 with a zero vector would pass it.
    if (!plausible(r, m) || m.speed > 1200.0) {
        m.vx = m.vy = 0.0;
        m.speed = 0.0;
        // Goes back to the packet's vertical velocity, since m.vz may come from the estimate just
        // rejected.
        m.vz = non_ground ? std::clamp(packet_vz, -2500.0, 2500.0) : 0.0;
        r.velocity_from_positions = false;
    } else if (m.speed > 18.0) {
        set_last_moving(r, m);
    }

    // Removes the last creep on the ground. Off the ground a small planar speed may go with a real
    // vertical one, so it is left alone.
    if (!non_ground && m.speed <= 8.0 && planar(m.vx, m.vy) <= 12.0) m = {};
    // Between the two branches lies a slow snapshot within 140 ms of movement: it leaves the held
    // motion untouched for the next one to use.
    if (m.speed > 18.0 && !held) {
        set_held(r, m);
        r.last_move_tick = now_tick;
    } else if (held || !recently_moving) {
        set_held(r, {});
    }
    // Keeps the movement window open off the ground or with a low flag set, even at low speed.
    if (!held && ((flags & 0x3) != 0 || non_ground)) r.last_move_tick = now_tick;

    if (seen_on_entry) keep_previous(r);

    r.last_sequence = sequence;
    r.position_x = x;
    r.position_y = y;
    r.position_z = z;
    r.sender_time_ms = static_cast<double>(p.sender_time_ms);
    r.pitch = rotation[0];
    r.yaw = rotation[1];
    r.roll = rotation[2];
    store_motion(r, m);
    r.anim_state = state;
    r.movement_action = static_cast<std::uint8_t>((flags >> 5) & 0xF);
    r.climb_type = static_cast<std::uint8_t>((flags >> 9) & 0xF);
    // A deliberate stop also clears the four lowest flags and the gait, so that the stored state
    // agrees with the zero velocity: 0x25 becomes 0x20.
    if (held && (state == 1 || state == 9)) {
        r.movement_flags = static_cast<std::uint16_t>(flags & ~0xFu);
        r.gait = 0;
    } else {
        r.movement_flags = flags;
        r.gait = p.gait;
    }
    // Written only when it changes: a walker's every snapshot names the same gait.
    if (const std::string_view gait = gait_text(r.gait); r.gait_name != gait) r.gait_name.assign(gait);

    r.snapshot_seen = true;
    r.snapshot_stale = false;
    r.last_receive_engine_tick = services_.engine_tick();
    r.last_receive_tick = now_tick;
    r.last_receive_ms = now;
    ++snapshot_receives;

    if (!seen_on_entry) {
        r.first_snapshot_tick = now_tick;
        const std::uint64_t spawn = r.lifecycle_spawn_tick;
        // A spawn tick that is unset or later than now gives 0 instead of a wrapped unsigned
        // difference.
        const std::uint64_t delay = spawn != 0 && spawn <= now_tick ? now_tick - spawn : 0;
        log_limited("first-remote-snapshot", "ENet first remote snapshot accepted player=" + std::to_string(id) +
                      " sequence=" + std::to_string(p.sequence) + " lifecycleDelayMs=" + std::to_string(delay));
    }

    // Must precede the append, since a clock jump empties the ring and would take the new sample
    // with it.
    const double sample_ms = map_sender_time(r, p.sender_time_ms, now);
    append_sample(r, now, sample_ms, r.anim_state, r.gait, r.movement_flags);
    services_.update_remote_motion_kinematics(r);
    return true;
}

// Works on the record that is already selected and reads no player id, so the caller must select
// the right player first. Only the position is required; the other fields have fallbacks. Its
// speed thresholds differ from those of the packet path.
bool ServerSession::apply_remote_snapshot_json(const std::string& text) {
    if (text.empty()) return false;
    // A number that is missing, malformed or not finite counts as missing.
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const auto v = json_number_field(text, key);
        return v && std::isfinite(*v) ? v : std::nullopt;
    };
    const auto member = [&](std::string_view object, std::string_view key) -> std::optional<double> {
        const auto v = json_object_number_field(text, object, key);
        return v && std::isfinite(*v) ? v : std::nullopt;
    };
    const auto px = member("position", "x"), py = member("position", "y"), pz = member("position", "z");
    if (!px || !py || !pz || !within_world(*px, *py, *pz)) return false;

    RemotePlayerState& r = registry.selected_player_state();
    // A missing sequence counts as one past the last, so such a snapshot is always taken as newer.
    const double sequence = number("sequence").value_or(r.last_sequence + 1.0);
    if (!(sequence > r.last_sequence)) return false;

    Motion m{member("velocity", "x").value_or(0.0), member("velocity", "y").value_or(0.0),
             member("velocity", "z").value_or(0.0), 0.0};
    m.speed = number("speed").value_or(planar(m.vx, m.vy));
    r.velocity_from_positions = false;
    const std::uint64_t now_tick = services_.tick_ms();
    const double now = services_.now_ms();
    if (r.last_receive_ms > 0.0 && now > r.last_receive_ms) r.last_receive_interval_ms = now - r.last_receive_ms;

    const auto timestamp = number("timestamp");
    // Positions are consulted only if the message reports almost no speed. Without two rising
    // timestamps a step of 1/30 s is assumed, so 4 units give 120 per second; a timestamp step of
    // half a second or more rules the estimate out.
    if (m.speed < 5.0 && r.snapshot_seen) {
        double dt = 1.0 / 30.0;
        bool usable = true;
        if (timestamp && *timestamp > 0.0 && r.sender_time_ms > 0.0 && *timestamp > r.sender_time_ms) {
            dt = (*timestamp - r.sender_time_ms) / 1000.0;
            usable = dt > 0.0001 && dt < 0.5;
        }
        if (usable) {
            const double dx = *px - r.position_x, dy = *py - r.position_y, dz = *pz - r.position_z;
            const double horizontal = planar(dx, dy);
            const double hs = horizontal / dt;
            if (horizontal > 2.0 && hs > 18.0 && hs < 1200.0) {
                m = {dx / dt, dy / dt, dz / dt, hs};
                r.velocity_from_positions = true;
            }
        }
    }

    if (!plausible(r, m)) {
        // Falls back to the last believable movement, where the packet path stops the player
        // instead.
        m = {r.last_moving_velocity_x, r.last_moving_velocity_y, r.last_moving_velocity_z, r.last_moving_speed};
        r.velocity_from_positions = false;
    } else if (m.speed > 35.0) {
        set_last_moving(r, m);
    }

    if (m.speed <= 8.0 && planar(m.vx, m.vy) <= 12.0) m = {};
    if (m.speed > 35.0) {
        set_held(r, m);
        // A slow snapshot within 160 ms of this tick reuses the held motion, but only if that was
        // faster than 65; otherwise the held motion is cleared.
        r.last_move_tick = now_tick;
    } else if (r.last_move_tick != 0 && now_tick < r.last_move_tick + 160 && r.held_speed > 65.0) {
        m = held_motion(r);
        r.velocity_from_positions = true;
    } else {
        set_held(r, {});
    }

    if (r.snapshot_seen) keep_previous(r);
    r.last_sequence = sequence;
    r.position_x = *px;
    r.position_y = *py;
    r.position_z = *pz;
    // Without a timestamp the old one stays, so the next step is measured from the last known
    // stamp.
    if (timestamp) r.sender_time_ms = *timestamp;
    r.pitch = member("rotation", "pitch").value_or(0.0);
    r.yaw = member("rotation", "yaw").value_or(0.0);
    r.roll = member("rotation", "roll").value_or(0.0);
    store_motion(r, m);
    r.gait_name = json_string_field(text, "animationState").value_or("Idle");

    r.snapshot_seen = true;
    r.snapshot_stale = false;
    r.last_receive_engine_tick = services_.engine_tick();
    r.last_receive_tick = now_tick;
    r.last_receive_ms = now;
    ++snapshot_receives;

    // This path maps no sender clock, so the receive time serves as the sample time, with ground
    // state 1, gait 0 and no flags.
    append_sample(r, now, now, 1, 0, 0);
    services_.update_remote_motion_kinematics(r);
    return true;
}

}  // namespace VekMP
