/*
 * Shows irregularly arriving mount poses as smooth motion by playing them back with a delay.
 * push_mount_pose_sample places each sample on a millisecond axis, and sample_mount_pose_at finds
 * the two entries around the delayed time and blends them through interpolate_mount_pose. Entries
 * stay in strictly rising timeline order, which the search and the division by the span rely on.
 * Arrival and query times must come from the same clock.
 */
#include "mod/world/mounts/mount_pose_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace VekMP {

namespace {

constexpr double kRadians = 3.14159265358979323846 / 180.0;
constexpr double kRenderDelayMs = 180.0;

// The shortest signed turn in degrees: from 350 to 10 gives 20, not -340.
double wrapped(double from, double to) { return std::remainder(to - from, 360.0); }

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The inverse of along for perpendicular unit axes: components along the axes become a world
// vector again.
std::array<double, 3> combine(const RotationAxes& m, const std::array<double, 3>& local) {
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = local[0] * m.x[i] + local[1] * m.y[i] + local[2] * m.z[i];
    return out;
}

// The components of a world vector along the axes.
std::array<double, 3> along(const RotationAxes& m, const std::array<double, 3>& v) { return {dot(v, m.x), dot(v, m.y), dot(v, m.z)}; }

RotationAxes axes_at(const std::array<double, 24>& pose, int at) { return rotation_matrix_from_rotator(pose[at], pose[at + 1], pose[at + 2]); }

// The rider's rotation relative to its mount as pitch, yaw and roll.
std::array<double, 3> relative_rotation(const RotationAxes& mount, const RotationAxes& rider) {
    return matrix_to_rotator_degrees({along(mount, rider.x), along(mount, rider.y), along(mount, rider.z)});
}

double mount_pose_timeline_distance(const MountPoseSample& a, const MountPoseSample& b) {
    const double dx = a.pose[0] - b.pose[0], dy = a.pose[1] - b.pose[1], dz = a.pose[2] - b.pose[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void start_over(MountPoseTimeline& timeline) {
    ++timeline.timeline_resets;
    reset_mount_pose_timeline(timeline);
}

// The count must be above zero, or the unsigned subtraction would wrap.
void drop_oldest(MountPoseTimeline& timeline) {
    for (std::uint64_t i = 1; i < timeline.count; ++i) timeline.entries[i - 1] = timeline.entries[i];
    --timeline.count;
}

}  // namespace

// Rows are the rotated unit axes: yaw 90 turns x into (0, 1, 0) and y into (-1, 0, 0).
RotationAxes rotation_matrix_from_rotator(double pitch, double yaw, double roll) {
    const double sp = std::sin(pitch * kRadians), cp = std::cos(pitch * kRadians);
    const double sy = std::sin(yaw * kRadians), cy = std::cos(yaw * kRadians);
    const double sr = std::sin(roll * kRadians), cr = std::cos(roll * kRadians);
    RotationAxes m;
    m.x = {cp * cy, cp * sy, sp};
    m.y = {sr * sp * cy - cr * sy, sr * sp * sy + cr * cy, -sr * cp};
    m.z = {-(cr * sp * cy + sr * sy), cy * sr - cr * sp * sy, cr * cp};
    return m;
}

std::array<double, 3> matrix_to_rotator_degrees(const RotationAxes& m) {
    // x[2] is the sine of the pitch; the clamp keeps a rounding error just above 1 from turning
    // into NaN.
    const double pitch = std::asin(std::clamp(m.x[2], -1.0, 1.0));
    double yaw, roll;
    if (std::fabs(std::cos(pitch)) > 1e-8) {
        yaw = std::atan2(m.x[1], m.x[0]);
        roll = std::atan2(-m.y[2], m.z[2]);
    } else {
        // At a pitch of 90 degrees yaw and roll turn about the same line, so roll is fixed at 0
        // and yaw is read from the y axis.
        yaw = std::atan2(-m.y[0], m.y[1]);
        roll = 0;
    }
    return {pitch / kRadians, yaw / kRadians, roll / kRadians};
}

void reset_mount_pose_timeline(MountPoseTimeline& timeline) {
    timeline.count = 0;
    timeline.last_arrival = 0;
    // Without this, the rule that render time never goes back would carry the old position into
    // the new timeline.
    timeline.render_time = 0;
}

// False means the sample was not stored: a non-finite arrival, or a revision of the same id that
// is not newer. A sample that causes a reset is still stored.
bool push_mount_pose_sample(MountPoseTimeline& timeline, const MountPoseSample& sample, double x) {
    if (!std::isfinite(x)) return false;
    double at = x;
    if (timeline.count > 0) {
        const TimedMountPoseSample last = timeline.entries[timeline.count - 1];
        if (last.sample.id == sample.id && last.sample.revision >= sample.revision) return false;
        timeline.packet_gap_ms = std::max(x - timeline.last_arrival, 0.0);
        // The gap is clamped at zero, so an arrival that runs backwards needs its own test.
        if (last.sample.id != sample.id || x < timeline.last_arrival || timeline.packet_gap_ms > 750.0 || mount_pose_timeline_distance(last.sample, sample) > 1500.0) {
            start_over(timeline);
        } else {
            const double spacing = (sample.clock - last.sample.clock) * 1000.0;
            const bool same_kind = sample.phase == last.sample.phase && sample.locomotion == last.sample.locomotion && sample.variant == last.sample.variant;
            // The sender's clock gives the spacing where it is comparable, which hides network
            // jitter: after an entry at 1000 with clock 2.0, a sample with clock 2.25 arriving at
            // 1280 goes to 1250. Otherwise the arrival counts, at least 1 ms after the last entry
            // to keep the order.
            at = same_kind && spacing > 0 && spacing <= 500.0 ? last.timeline + spacing : std::max(x, last.timeline + 1.0);
            // Spacing by the sender's clock can drift from the arrivals; beyond 250 ms the axis
            // starts again at this arrival.
            if (std::fabs(at - x) > 250.0) {
                start_over(timeline);
                at = x;
            }
        }
    }
    if (timeline.count == timeline.entries.size()) drop_oldest(timeline);
    timeline.entries[timeline.count++] = {sample, at};
    timeline.last_arrival = x;
    return true;
}

MountPoseSample sample_mount_pose_at(MountPoseTimeline& timeline, double now) {
    if (timeline.count == 0) return MountPoseSample{};
    // Never moves back: a query at 5000 renders 4820, and a later one at 4990 still renders 4820.
    timeline.render_time = std::max(now - kRenderDelayMs, timeline.render_time);
    ++timeline.render_queries;
    const double render = timeline.render_time;
    while (timeline.count > 2 && render >= timeline.entries[1].timeline) drop_oldest(timeline);
    const TimedMountPoseSample& oldest = timeline.entries[0];
    const TimedMountPoseSample& newest = timeline.entries[timeline.count - 1];
    if (render <= oldest.timeline) return oldest.sample;
    // Past the newest entry the pose is held, not extrapolated.
    if (timeline.count == 1 || render >= newest.timeline) {
        ++timeline.held_samples;
        return newest.sample;
    }
    // The render time is now strictly between the oldest and newest entries, so the search stops
    // at a valid index.
    std::uint64_t b = 1;
    while (b < timeline.count && timeline.entries[b].timeline <= render) ++b;
    const TimedMountPoseSample& a_entry = timeline.entries[b - 1];
    const TimedMountPoseSample& b_entry = timeline.entries[b];
    const double span = b_entry.timeline - a_entry.timeline;
    const double t = std::clamp((render - a_entry.timeline) / span, 0.0, 1.0);
    const MountPoseSample& a = a_entry.sample;
    const MountPoseSample& bs = b_entry.sample;
    if (a.phase != bs.phase || a.variant != bs.variant) return t < 1.0 ? a : bs;
    MountPoseSample out = interpolate_mount_pose(a, bs, t);
    // The pose blends across a change of gait, but the clock runs on from the earlier sample, by
    // at most 0.5 s: half of a 200 ms span adds 0.1 s.
    if (a.locomotion != bs.locomotion && t < 1.0) {
        out.locomotion = a.locomotion;
        out.clock = a.clock + t * std::clamp(span / 1000.0, 0.0, 0.5);
    } else {
        out.clock = a.clock + (bs.clock - a.clock) * t;
    }
    return out;
}

MountPoseSample interpolate_mount_pose(const MountPoseSample& a, const MountPoseSample& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    // Fields that are not blended, such as id, phase and variant, come from b.
    MountPoseSample out = b;
    auto rotation_slot = [](int i) { return (i >= 3 && i <= 5) || (i >= 9 && i <= 11) || (i >= 15 && i <= 17) || (i >= 21 && i <= 23); };
    for (int i = 0; i < 18; ++i) {
        const double difference = rotation_slot(i) ? wrapped(a.pose[i], b.pose[i]) : b.pose[i] - a.pose[i];
        out.pose[i] = a.pose[i] + difference * t;
    }
    // Here slots 18 to 23 keep the values of b.
    if (a.phase == 0 || b.phase == 0) return out;
    // The offset is blended in the mount's frame. With an offset of 10 along the mount's x and a
    // turn from yaw 0 to 90, a blend in world axes would shrink it to about 7.07 halfway; this
    // keeps it at 10.
    const RotationAxes mount_a = axes_at(a.pose, 3), mount_b = axes_at(b.pose, 3), mount = axes_at(out.pose, 3);
    const auto local_a = along(mount_a, {a.pose[6], a.pose[7], a.pose[8]});
    const auto local_b = along(mount_b, {b.pose[6], b.pose[7], b.pose[8]});
    std::array<double, 3> local{};
    for (int i = 0; i < 3; ++i) local[i] = local_a[i] + (local_b[i] - local_a[i]) * t;
    const auto offset = combine(mount, local);
    for (int i = 0; i < 3; ++i) out.pose[6 + i] = offset[i];
    const auto relative_a = relative_rotation(mount_a, axes_at(a.pose, 9));
    const auto relative_b = relative_rotation(mount_b, axes_at(b.pose, 9));
    std::array<double, 3> relative{};
    for (int i = 0; i < 3; ++i) relative[i] = relative_a[i] + wrapped(relative_a[i], relative_b[i]) * t;
    const RotationAxes rel = rotation_matrix_from_rotator(relative[0], relative[1], relative[2]);
    // Takes the blended relative rotation back to world axes through the blended mount rotation.
    const auto rider = matrix_to_rotator_degrees({combine(mount, rel.x), combine(mount, rel.y), combine(mount, rel.z)});
    for (int i = 0; i < 3; ++i) out.pose[9 + i] = rider[i];
    for (int i = 18; i < 24; ++i) {
        const double difference = rotation_slot(i) ? wrapped(a.pose[i], b.pose[i]) : b.pose[i] - a.pose[i];
        out.pose[i] = a.pose[i] + difference * t;
    }
    return out;
}

}  // namespace VekMP
