/*
 * Turns the arrival times of a remote player's snapshots into a render delay, and the snapshot's
 * movement fields into bounded kinematics. Both functions keep their running values in the
 * player's record and in the presentation state that ctx.state returns for it, so a call builds on
 * what the previous one left. The interval average and the delay both rise faster than they fall.
 */
#include "mod/remote/remote_timing.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

void sample_remote_receive_interval(const RemoteContext& ctx, RemotePlayerState& record, double interval_ms) {
    RemotePresentationRecord& state = ctx.state(record);
    record.last_receive_interval_ms = interval_ms;
    if (ctx.settings.fixed_render_delay) return;
    // An outlier is still recorded as the last interval, but the averages and the delay keep their
    // values.
    if (!std::isfinite(interval_ms) || interval_ms < 4.0 || interval_ms > 250.0) {
        ++state.timing_outliers;
        return;
    }
    double& ema = record.receive_interval_average_ms;
    double& jitter = record.jitter_average_ms;
    if (state.timing_samples == 0) {
        ema = interval_ms;
        jitter = 0.0;
    } else {
        const double old = ema;
        // With an average of 50, an interval of 70 gives 53.6, while one of 30 gives only 48.4.
        ema = old + (interval_ms - old) * (interval_ms > old ? 0.18 : 0.08);
        jitter = jitter + (std::abs(interval_ms - old) - jitter) * 0.14;
    }
    ++state.timing_samples;
    // An average of 50 with a jitter of 4 gives 67.5 + 10 + 8 = 85.5 ms.
    const double target = std::clamp(1.35 * ema + 2.5 * jitter + 8.0, 35.0, 140.0);
    record.target_delay_ms = target;
    double& delay = record.render_delay_ms;
    // From 60 towards 100 one sample moves the delay to 72; from 100 towards 60 only to 98.6.
    delay = delay + (target - delay) * (target > delay ? 0.3 : 0.035);
}

void update_remote_motion_kinematics(const RemoteContext& ctx, RemotePlayerState& record) {
    RemotePresentationRecord& k = ctx.state(record);
    const double t = record.last_receive_ms > 0.0 ? record.last_receive_ms : remote_now_ms();
    double dt = 1.0 / 60.0;
    // A repeated or older receive time keeps the 1/60 s default, so dt is never zero or negative
    // in the divisions below.
    if (k.last_kin_ms > 0.0 && t > k.last_kin_ms) dt = std::clamp((t - k.last_kin_ms) / 1000.0, 1.0 / 240.0, 0.25);

    const std::uint16_t flags = record.movement_flags;
    const bool bit0 = (flags & 1u) != 0, bit1 = (flags & 2u) != 0;
    const double planar = std::hypot(record.velocity_x, record.velocity_y);
    const bool non_ground = is_non_ground_state(record.anim_state);
    const bool idle_like = !non_ground && !bit0 && !bit1 && record.speed <= 8.0 && planar <= 12.0;
    // A reported speed of 20 with a planar velocity of 300 contradicts itself, and the speed below
    // then stays 0.
    const bool implausible = snapshot_velocity_rejected(record) || planar > 1200.0 || (record.speed < 35.0 && planar > 280.0);

    double speed = 0.0;
    if (!idle_like && !implausible) speed = record.speed > 0.0 ? record.speed : planar;
    speed = std::clamp(speed, 0.0, 760.0);

    const double yaw = record.yaw * 3.14159265358979323846 / 180.0;
    double c = 0.0, n = 0.0;
    if (speed > 12.0 || bit1) {
        c = std::cos(yaw);
        n = std::sin(yaw);
    }
    Vector3d velocity{speed * c, speed * n, 0.0};
    if (!idle_like) velocity.z = std::clamp(record.velocity_z, non_ground ? -2500.0 : -260.0, non_ground ? 2500.0 : 260.0);

    // Needs the previous kin_velocity, so this must run before the new one is stored. Going from 0
    // to 400 in 0.1 s would be 4000 and is cut to 2400.
    k.kin_acceleration = {std::clamp((velocity.x - k.kin_velocity.x) / dt, -2400.0, 2400.0),
                          std::clamp((velocity.y - k.kin_velocity.y) / dt, -2400.0, 2400.0),
                          std::clamp((velocity.z - k.kin_velocity.z) / dt, -1200.0, 1200.0)};
    if (speed > 12.0) {
        // c and n are the yaw's cosine and sine here (set above for this speed).
        k.local_forward = std::clamp(c * c + n * n, -1.0, 1.0);
        k.local_right = std::clamp(c * n - n * c, -1.0, 1.0);
        k.locomotion_blend = std::clamp(speed / 90.0, 0.0, 1.0);
    } else {
        k.local_forward = k.local_right = 0.0;
        k.locomotion_blend = bit1 ? 1.0 : 0.0;
    }
    const bool moving = speed > 12.0 || bit0 || bit1 || non_ground;
    if (moving) {
        k.last_moving_ms = remote_now_ms();
        k.last_moving_tick = ctx.mod_tick;
    } else {
        k.last_idle_tick = ctx.mod_tick;
    }
    const std::string_view gait = record.gait_name;
    k.gait_code = !moving ? 0 : gait == "Sprint" ? 3 : gait == "Run" ? 2 : 1;
    k.kin_moving = moving;
    k.kin_velocity = velocity;
    k.kin_speed = speed;
    k.facing_cos = c;
    k.facing_sin = n;
    k.kin_velocity_rejected = implausible;
    k.last_kin_yaw = record.yaw;
    k.last_kin_ms = t;
}

}  // namespace VekMP
