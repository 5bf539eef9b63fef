// Camera operations and motion: the target pose of each operation, the start of moves, paths and
// orbits, their per-tick steps, the easing curves and the pose arithmetic.

#include <cmath>

#include "mod/bridge/camera_state.hpp"

namespace VekMP {

namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr double kRadians = 0.017453292519943295;
// Bounds the loop of one step: a looping path whose points all have zero duration and hold would
// otherwise never leave it.
constexpr int kPathAdvancesPerStep = 128;

double lerp(double from, double to, double e) {
    // The ends are returned as they are, so a finished move lands exactly on its target without
    // rounding error.
    if (e <= 0.0) return from;
    if (e >= 1.0) return to;
    return from + (to - from) * e;
}

double motion_t(const CameraMotion& m, std::uint64_t now) {
    if (m.duration == 0) return 1.0;
    // The signed difference keeps a `now` before the start slightly negative instead of huge. With
    // start 1000, now 990 and duration 100 the result is -0.1, which the easing raises to 0.
    return static_cast<double>(static_cast<std::int64_t>(now - m.start)) / m.duration;
}

// An invalid pose is stopped here and never reaches the rig.
bool write_valid(CameraControllerState& c, const Camera::Pose& pose) {
    return Camera::is_valid_camera_pose(pose) && write_rig_pose(c, pose);
}

// One step may pass several points. The segment clock moves on by the planned times, not by `now`,
// so late ticks add no drift: with start 1000, duration 100 and hold 50, a step at 1170 writes the
// first point, and its successor's segment begins at 1150 with 20 ms already gone.
bool step_camera_path(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now) {
    CameraMotion& m = c.motion;
    int advances = 0;
    for (;;) {
        if (m.point_index >= m.points.size()) return false;
        const Camera::PathPoint& point = m.points[m.point_index];
        if (!m.holding) {
            // A duration of 0 never enters this branch, so the division below it is not by zero.
            if (now < m.segment_start + point.durationMs) {
                const double t = static_cast<double>(now - m.segment_start) / point.durationMs;
                return write_valid(c, interpolate_camera_pose(m.from, point.pose, apply_camera_easing(t, m.easing)));
            }
            // The point's exact pose is written even when the tick came after its time.
            if (!write_valid(c, point.pose)) return false;
            m.holding = true;
            m.segment_start += point.durationMs;
        }
        if (now < m.segment_start + point.holdMs) return true;
        const bool past_end = m.point_index + 1 >= m.points.size();
        if (past_end && !m.loop) {
            // Completing resets c.motion, which `m` and `point` refer to, so the step must return
            // at once.
            complete_camera_motion(c, sample, now);
            return true;
        }
        m.holding = false;
        m.point_index = past_end ? 0 : m.point_index + 1;
        m.segment_start += point.holdMs;
        m.from = c.current_pose;
        if (++advances >= kPathAdvancesPerStep) {
            // At the limit the remaining backlog is dropped: the next segment starts now, from the
            // current pose.
            m.segment_start = now;
            m.from = c.current_pose;
            return true;
        }
    }
}

}  // namespace

double apply_camera_easing(double t, Camera::Easing easing) {
    // Written as a negated comparison so that NaN also becomes 0. At t = 0.25 the curves give 0.25
    // for linear, 0.15625 for smooth, 0.0625 for in and 0.4375 for out.
    if (!(t > 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    switch (easing) {
        case Camera::Easing::linear: return t;
        case Camera::Easing::smooth: return t * t * (3.0 - 2.0 * t);
        case Camera::Easing::in: return t * t;
        case Camera::Easing::out: return t * (2.0 - t);
    }
    return t;
}

Camera::Pose interpolate_camera_pose(const Camera::Pose& from, const Camera::Pose& to, double e) {
    if (!(e > 0.0)) e = 0.0;
    if (e > 1.0) e = 1.0;
    // Angles turn the short way round. From 170 to -170 the inner remainder is 20, not -340, so a
    // quarter of the way gives 175.
    auto angle = [e](double a, double b) { return std::remainder(a + std::remainder(b - a, 360.0) * e, 360.0); };
    Camera::Pose out;
    out.x = lerp(from.x, to.x, e);
    out.y = lerp(from.y, to.y, e);
    out.z = lerp(from.z, to.z, e);
    out.fov = lerp(from.fov, to.fov, e);
    out.pitch = angle(from.pitch, to.pitch);
    out.yaw = angle(from.yaw, to.yaw);
    out.roll = angle(from.roll, to.roll);
    return out;
}

// Returns false and leaves the pose unchanged when the point practically coincides with the
// camera, as there is no direction to look in. From the origin, the point (100, 0, 100) gives
// pitch 45 and yaw 0.
bool aim_camera_pose_at(Camera::Pose& pose, const std::array<double, 3>& point) {
    const double dx = point[0] - pose.x, dy = point[1] - pose.y, dz = point[2] - pose.z;
    const double h = std::hypot(dx, dy);
    if (std::hypot(h, dz) < 0.0001) return false;
    pose.pitch = std::atan2(dz, h) * kDegrees;
    // With the point straight above or below, the yaw has no meaning and the old one is kept.
    if (h > 0.0001) pose.yaw = std::atan2(dy, dx) * kDegrees;
    pose.roll = 0.0;
    return true;
}

// Brings each angle into -180 to 180; 270 becomes -90.
Camera::Pose normalize_camera_rotation(Camera::Pose pose) {
    pose.pitch = std::remainder(pose.pitch, 360.0);
    pose.yaw = std::remainder(pose.yaw, 360.0);
    pose.roll = std::remainder(pose.roll, 360.0);
    return pose;
}

void complete_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now) {
    // The request is copied before the motion is cleared, because the result is still sent under
    // it. The pushed sample therefore already says the camera is not moving.
    const CameraRequest request = c.motion.request;
    c.motion = CameraMotion{};
    push_camera_result(c, request, true, "completed", "", sample, now);
}

void cancel_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now,
                          std::string_view reason) {
    if (c.motion.kind == CameraMotionKind::none) return;
    const CameraRequest request = c.motion.request;
    c.motion = CameraMotion{};
    push_camera_result(c, request, false, "cancelled", reason, sample, now);
}

// False means that a pose was invalid or could not be written, or that a path index was out of
// range. The motion is left in place then, and the callers in the command code end camera control.
bool step_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now) {
    CameraMotion& m = c.motion;
    switch (m.kind) {
        case CameraMotionKind::none: return true;
        case CameraMotionKind::move: {
            const double t = motion_t(m, now);
            if (!write_valid(c, interpolate_camera_pose(m.from, m.to, apply_camera_easing(t, m.easing)))) return false;
            // The final pose is written before completion, so "completed" is reported with the
            // camera at its target.
            if (t >= 1.0) complete_camera_motion(c, sample, now);
            return true;
        }
        case CameraMotionKind::path: return step_camera_path(c, sample, now);
        case CameraMotionKind::orbit: {
            double t = motion_t(m, now);
            // A looping orbit keeps only the fraction of its progress: 2.25 rounds becomes 0.25.
            // Easing thus applies to each round anew.
            if (m.loop) t -= std::floor(t);
            // With start angle 90, sweep 180 and linear easing, halfway gives 180 degrees, which
            // puts the camera at the focus x minus the radius.
            const double angle = (apply_camera_easing(t, m.easing) * m.sweep_angle + m.start_angle) * kRadians;
            Camera::Pose pose{m.focus[0] + m.radius * std::cos(angle), m.focus[1] + m.radius * std::sin(angle),
                              m.focus[2] + m.height, 0.0, 0.0, 0.0, m.fov};
            // Fails for an orbit whose radius and height are both practically 0, where the camera
            // would sit in its own focus.
            if (!aim_camera_pose_at(pose, m.focus) || !write_valid(c, pose)) return false;
            if (!m.loop && t >= 1.0) complete_camera_motion(c, sample, now);
            return true;
        }
    }
    return false;
}

void execute_camera_operation(CameraControllerState& c, const CameraRequest& request, const Camera::Command& command,
                              const LocalPlayerSample& sample, std::uint64_t now) {
    auto fail = [&](std::string_view code) { push_camera_result(c, request, false, "error", code, sample, now); };
    std::optional<Camera::Pose> base;
    // The base fills in what a command leaves out. Before control begins it is the player's own
    // view, so a first position command keeps that view's rotation and field of view.
    if (c.active && c.pose_written) {
        base = c.current_pose;
    } else {
        base = read_camera_pov(c, sample.controller);
    }
    if (!base) return fail("camera-pov-unavailable");
    using Op = Camera::Operation;
    // Handled before the rig is activated: a stop cancels a running motion but never takes control
    // by itself.
    if (command.op == Op::stop) {
        if (c.active) cancel_camera_motion(c, sample, now, "camera-movement-stopped");
        return push_camera_result(c, request, true, "applied", "", sample, now);
    }
    Camera::Pose target = *base;
    std::string code;
    switch (command.op) {
        case Op::position:
            target.x = command.pose.x, target.y = command.pose.y, target.z = command.pose.z;
            break;
        case Op::rotation:
            target.pitch = command.pose.pitch, target.yaw = command.pose.yaw, target.roll = command.pose.roll;
            break;
        case Op::look_at:
            if (!aim_camera_pose_at(target, command.focus)) code = "camera-look-at-degenerate";
            break;
        case Op::fov: target.fov = command.pose.fov; break;
        case Op::pose:
        case Op::move: target = command.pose; break;
        case Op::path:
            // The points are checked before anything changes, so one bad point refuses the whole
            // path.
            for (const auto& point : command.points) {
                if (!Camera::is_valid_camera_pose(point.pose)) code = "camera-pose-invalid";
            }
            break;
        case Op::orbit: {
            const auto& f = command.focus;
            auto in_world = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1'000'000.0; };
            // The whole circle must fit within 1,000,000 units on each axis: a focus x of 999,900
            // with radius 200 reaches 1,000,100 and is refused. The negated comparison also
            // refuses a NaN radius.
            if (!Camera::is_valid_camera_vector(f) || !(command.radius >= 0.0) || !in_world(f[0] - command.radius) ||
                !in_world(f[0] + command.radius) || !in_world(f[1] - command.radius) ||
                !in_world(f[1] + command.radius) || !in_world(f[2] + command.height))
                code = "camera-orbit-out-of-world-bounds";
            break;
        }
        default: code = "camera-operation-unsupported"; break;
    }
    // Rotation is normalized before validation, so a yaw of 450 is checked and written as 90. For
    // a path or an orbit the target is still the base pose.
    target = normalize_camera_rotation(target);
    if (!code.empty()) return fail(code);
    if (!Camera::is_valid_camera_pose(target)) return fail("camera-pose-invalid");
    // The rig is activated only after the checks above, so a command refused by them leaves the
    // player's view alone.
    if (!c.active) {
        const std::string error = activate_camera_rig(c, request, sample, *base);
        if (!error.empty()) return fail(error);
    }
    // Only an accepted command replaces the running motion, whose "cancelled" result comes before
    // the new command's "applied".
    cancel_camera_motion(c, sample, now, "camera-command-superseded");
    CameraMotion m;
    m.request = request;
    m.easing = command.easing;
    m.loop = command.loop;
    switch (command.op) {
        case Op::path:
            m.kind = CameraMotionKind::path;
            m.points = command.points;
            // No pose is written here; the path's first step does that, measuring time from now
            // and blending from the current pose.
            m.segment_start = now;
            m.from = c.current_pose;
            c.motion = std::move(m);
            return push_camera_result(c, request, true, "applied", "", sample, now);
        case Op::orbit:
            m.kind = CameraMotionKind::orbit;
            m.start = now;
            m.duration = command.durationMs;
            m.focus = command.focus;
            m.radius = command.radius;
            m.height = command.height;
            m.start_angle = command.startAngle;
            m.sweep_angle = command.sweepAngle;
            // The orbit keeps the field of view the camera has at its start.
            m.fov = c.current_pose.fov;
            c.motion = std::move(m);
            // The first step is taken at once, so an orbit that cannot be written ends control and
            // is answered with an error instead of "applied".
            if (!step_camera_motion(c, sample, now)) {
                end_camera_control(c, sample, "camera-orbit-invalid", now, true, false);
                return fail("camera-orbit-invalid");
            }
            return push_camera_result(c, request, true, "applied", "", sample, now);
        case Op::move:
            m.kind = CameraMotionKind::move;
            m.start = now;
            m.duration = command.durationMs;
            m.from = c.current_pose;
            m.to = target;
            c.motion = std::move(m);
            push_camera_result(c, request, true, "applied", "", sample, now);
            // A move without duration is finished in the same call, after its "applied" result. If
            // the write fails, ending control cancels the stored motion, which reports the failure
            // as "cancelled".
            if (command.durationMs == 0) {
                if (write_rig_pose(c, target)) {
                    complete_camera_motion(c, sample, now);
                } else {
                    end_camera_control(c, sample, "camera-rig-write-failed", now, true, false);
                }
            }
            return;
        default:
            // The remaining operations are a single write with no motion to store, so "applied" is
            // sent only once the rig has taken the pose.
            if (!write_rig_pose(c, target)) {
                end_camera_control(c, sample, "camera-rig-write-failed", now, true, false);
                return fail("camera-rig-write-failed");
            }
            return push_camera_result(c, request, true, "applied", "", sample, now);
    }
}

}  // namespace VekMP
