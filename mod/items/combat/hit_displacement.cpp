/*
 * Turns the knockback fields of a hit packet into a timed horizontal slide. Starting one computes
 * a target from the packet and stores start, target and times in a state. For the local player, an
 * update called repeatedly moves the pawn along the eased path, measures where it really ended up
 * and counts the outcome. For remote players only the state is prepared here, marked as waiting
 * for a snapshot.
 */
#include "mod/items/combat/hit_displacement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_angles.hpp"
#include "mod/items/combat/packet_fields.hpp"

namespace VekMP {

namespace {

// A yaw that is not finite becomes 0, so it cannot spread into the stored pose.
double wrap_degrees(double yaw) {
    const double wrapped = normalize_angle_degrees(yaw);
    return std::isfinite(wrapped) ? wrapped : 0.0;
}

void fill_common(HitDisplacementState& state, const std::uint8_t* packet, std::uint64_t now_ms) {
    // The whole state is reset first, so fields set by a caller must be written after this call.
    state = HitDisplacementState{};
    state.attacker_id = packet_field<std::uint32_t>(packet, 7);
    const std::uint32_t request = packet_field<std::uint32_t>(packet, 15);
    state.event_id = request != 0 ? request : packet_field<std::uint32_t>(packet, 19);
    state.start_ms = now_ms;
    state.duration_ms = hit_displacement_duration_ms(packet[46]);
    // The deadline lies 750 ms past the end of the slide: reaction kind 1 started at 10000 ends at
    // 10610 and has its deadline at 11360.
    state.deadline_ms = now_ms + state.duration_ms + 750;
}

}  // namespace

std::uint64_t hit_displacement_duration_ms(std::uint8_t reaction_kind) {
    switch (reaction_kind) {
    case 1: return 610;
    case 2: return 1533;
    case 3: return 1940;
    default: return 500;
    }
}

double hit_displacement_ease(double progress) {
    const double p = std::clamp(progress, 0.0, 1.0);
    // Cubic ease-out, fast at first and slow at the end: half of the time already covers 0.875 of
    // the way.
    return 1.0 - (1.0 - p) * (1.0 - p) * (1.0 - p);
}

std::optional<KnockbackVector> knockback_vector(const std::uint8_t* packet) {
    const double dx = packet_field<float>(packet, 66), dy = packet_field<float>(packet, 70);
    const double length = std::hypot(dx, dy);
    // Without a usable direction the division below would give meaningless unit values.
    if (!std::isfinite(length) || length < 0.001) return std::nullopt;
    const double raw = packet_field<float>(packet, 74);
    // A distance that is not finite or is negative becomes 0 and is then rejected as below 0.5. A
    // direction of (3, 4) with distance 100 gives the unit vector (0.6, 0.8) and 100, if the
    // maximum allows it.
    const double distance = std::isfinite(raw) ? std::clamp(raw, 0.0, kHitKnockbackMaxDistance) : 0.0;
    if (distance < 0.5) return std::nullopt;
    return KnockbackVector{dx / length, dy / length, distance};
}

void knockback_target(const std::uint8_t* packet, const KnockbackVector& vector, double start_x, double start_y,
                      double& target_x, double& target_y) {
    const std::uint32_t request = packet_field<std::uint32_t>(packet, 15);
    // With bit 30 set and bit 31 clear in the request id, the push is measured from the body's own
    // start; otherwise from the position in the packet. 0x40000001 qualifies, 0xC0000001 does not.
    const bool own_base = (request & 0x40000000u) != 0 && (request & 0x80000000u) == 0;
    const double base_x = own_base ? start_x : packet_field<float>(packet, 54);
    const double base_y = own_base ? start_y : packet_field<float>(packet, 58);
    target_x = base_x + vector.unit_x * vector.distance;
    target_y = base_y + vector.unit_y * vector.distance;
    const double travel = std::hypot(target_x - start_x, target_y - start_y);
    // A packet position far from the start could make the slide longer than the knockback itself.
    // The target is then pulled back along the line from the start: at twice the limit, f is 0.5.
    if (travel > kHitKnockbackMaxDistance) {
        const double f = kHitKnockbackMaxDistance / travel;
        target_x = start_x + (target_x - start_x) * f;
        target_y = start_y + (target_y - start_y) * f;
    }
}

bool begin_hit_displacement(HitDisplacementState& state, const std::uint8_t* packet, std::uint64_t now_ms,
                            double start_x, double start_y, double start_z, double yaw) {
    // Checked before the state is touched, so a packet without knockback leaves a running
    // displacement as it is.
    const std::optional<KnockbackVector> vector = knockback_vector(packet);
    if (!vector) return false;
    fill_common(state, packet, now_ms);
    state.start_x = start_x;
    state.start_y = start_y;
    state.start_z = start_z;
    knockback_target(packet, *vector, start_x, start_y, state.target_x, state.target_y);
    // The slide is horizontal, so the target keeps the start height.
    state.target_z = start_z;
    state.yaw = yaw;
    state.requested_distance = vector->distance;
    state.active = true;
    return true;
}

std::uint64_t combat_control_lock_ms(const std::uint8_t* packet, std::uint64_t duration_ms, bool two_handed_drawn) {
    const std::uint64_t base = duration_ms + 40;
    const std::uint64_t packet_ms = packet_field<std::uint32_t>(packet, 50);
    switch (packet[46]) {
    case 2: {
        const std::uint64_t cut = two_handed_drawn ? 500 : 300;
        // The cut is taken off only when the packet time exceeds it, since the unsigned result
        // would wrap. For a duration of 1533 the base is 1573: with a two-handed weapon, 2500
        // gives 2000, while 1800 gives 1300 and the base wins.
        return std::max(base, packet_ms > cut ? packet_ms - cut : packet_ms);
    }
    case 3: return std::max(base, packet_ms);
    default: return base;
    }
}

bool start_remote_hit_displacement(HitDisplacementState& state, const std::uint8_t* packet, std::uint64_t now_ms,
                                   const std::optional<std::array<double, 3>>& smoothed, double snapshot_yaw) {
    const double x = smoothed ? (*smoothed)[0] : packet_field<float>(packet, 54);
    const double y = smoothed ? (*smoothed)[1] : packet_field<float>(packet, 58);
    // Without a smoothed position the packet position is used, lowered by 95 units.
    const double z = smoothed ? (*smoothed)[2] : packet_field<float>(packet, 62) - 95.0;
    if (!begin_hit_displacement(state, packet, now_ms, x, y, z, wrap_degrees(snapshot_yaw))) return false;
    // Must follow the begin call, which resets the state.
    state.waiting_for_snapshot = true;
    return true;
}

void start_local_hit_displacement(LocalHitDisplacement& local, const LocalHitDisplacementPort& port,
                                  const std::uint8_t* packet, std::uint64_t now_ms) {
    // While riding, the hit is skipped without counting it as suppressed. The riding callback may
    // be unset, but pawn_live and read_location are called without a test and must be provided.
    if (port.riding && port.riding()) return;
    if (!port.pawn_live() || !knockback_vector(packet)) {
        ++local.hitKnockbackSuppressed;
        return;
    }
    try {
        const std::optional<std::array<double, 3>> at = port.read_location();
        if (!at) throw 0;
        const std::optional<double> forward = port.forward_yaw ? port.forward_yaw() : std::nullopt;
        const double yaw = forward && std::isfinite(*forward) ? *forward : wrap_degrees(port.last_snapshot_yaw);
        // The result needs no check, as the same packet already passed knockback_vector above. It
        // has to come before the lock is computed, which reads the duration stored here.
        begin_hit_displacement(local.state, packet, now_ms, (*at)[0], (*at)[1], (*at)[2], yaw);
        ++local.hitKnockbackAttempts;
        ++local.localHitDisplacementStarts;
        const std::uint64_t lock = combat_control_lock_ms(packet, local.state.duration_ms, port.two_handed_drawn);
        if (port.extend_control_lock) port.extend_control_lock(now_ms + lock);
        if (port.set_hold_pose) port.set_hold_pose((*at)[0], (*at)[1], (*at)[2], yaw);
        local.stage = u"hit-displacement-local-started";
    } catch (...) {
        local.state = HitDisplacementState{};
        ++local.hitKnockbackSuppressed;
        local.stage = u"hit-displacement-local-start-exception";
    }
}

void update_local_hit_displacement(LocalHitDisplacement& local, const LocalHitDisplacementPort& port, std::uint64_t now_ms) {
    HitDisplacementState& s = local.state;
    if (port.riding && port.riding()) {
        s = HitDisplacementState{};
        return;
    }
    if (!s.active) return;
    if (!port.pawn_live()) {
        s = HitDisplacementState{};
        return;
    }
    try {
        double progress = 1.0;
        if (s.duration_ms != 0) {
            // The first comparison guards the unsigned subtraction when now_ms is earlier than the
            // start.
            progress = now_ms <= s.start_ms ? 0.0
                                            : std::clamp(static_cast<double>(now_ms - s.start_ms) / static_cast<double>(s.duration_ms),
                                                         0.0, 1.0);
        }
        const double eased = hit_displacement_ease(progress);
        // Computed from the start and not from the last step, so skipped frames or a blocked step
        // add no lasting error.
        const double x = s.start_x + (s.target_x - s.start_x) * eased;
        const double y = s.start_y + (s.target_y - s.start_y) * eased;
        const std::optional<std::array<double, 3>> current = port.read_location();
        if (!current) throw 0;
        // The current height is kept, so the slide does not override vertical movement.
        if (!port.set_location(x, y, (*current)[2])) throw 0;
        ++s.steps;
        const std::optional<std::array<double, 3>> after = port.read_location();
        if (!after) throw 0;
        // The position is read back because the pawn may not reach the requested point; more than
        // 2 units off counts as a blocked frame. The hold pose then follows the real position.
        if (std::hypot((*after)[0] - x, (*after)[1] - y) > 2.0) ++local.localHitDisplacementBlockedFrames;
        if (port.set_hold_pose) port.set_hold_pose((*after)[0], (*after)[1], (*after)[2], s.yaw);
        s.progress = progress;
        if (progress >= 1.0) {
            s.active = false;
            ++local.localHitDisplacementCompletions;
            ++local.hitKnockbackApplied;
            // The distance really covered, which can be shorter than requested_distance when
            // something stopped the pawn.
            local.hitKnockbackDistance = local.hitKnockbackWindowDistance =
                std::hypot((*after)[0] - s.start_x, (*after)[1] - s.start_y);
            local.completed_ms = now_ms;
            local.stage = u"hit-displacement-local-complete";
        }
    } catch (...) {
        // Any failed step ends the slide for good, and the reset state makes later updates return
        // early.
        s = HitDisplacementState{};
        ++local.hitKnockbackSuppressed;
        local.stage = u"hit-displacement-local-update-exception";
    }
}

}  // namespace VekMP
