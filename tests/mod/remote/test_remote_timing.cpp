// Snapshot timing (render delay from receive intervals), motion kinematics and the animation time
// helpers, on records written directly.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "mod/remote/remote_timing.hpp"
#include "platform/time/time.hpp"

namespace {

using namespace VekMP;

struct TimingCase {
    RemotePresentation presentation;
    RemoteContext ctx;
    RemotePlayerState record;
    TimingCase() {
        ctx.presentation = &presentation;
        init_player_state(record, 7);
    }
    RemotePresentationRecord& state() { return presentation.of(7); }
};

TEST(RemoteRenderDelay, SteadyStreamsConvergeAndOutliersChangeNothing) {
    struct Row {
        double interval;
        int samples;
        double target;  // expected target delay after the stream
    };
    // 50 ms: 1.35 * 50 + 8; 16 ms: below the floor of 35; 200 ms: above the ceiling of 140.
    for (const Row row : {Row{50, 400, 75.5}, Row{16, 400, 35.0}, Row{200, 400, 140.0}}) {
        TimingCase c;
        for (int i = 0; i < row.samples; ++i) sample_remote_receive_interval(c.ctx, c.record, row.interval);
        EXPECT_NEAR(c.record.receive_interval_average_ms, row.interval, 1e-6) << row.interval;
        EXPECT_NEAR(c.record.target_delay_ms, row.target, 1e-6) << row.interval;
        EXPECT_NEAR(c.record.render_delay_ms, row.target, 0.05) << row.interval;
    }
    // The delay climbs at 30 % of the gap and falls at 3.5 %.
    TimingCase rise;
    sample_remote_receive_interval(rise.ctx, rise.record, 50);
    EXPECT_NEAR(rise.record.render_delay_ms, 55 + (75.5 - 55) * 0.3, 1e-9);
    TimingCase fall;
    sample_remote_receive_interval(fall.ctx, fall.record, 16);
    EXPECT_NEAR(fall.record.render_delay_ms, 55 + (35 - 55) * 0.035, 1e-9);

    // Exactly 4 and 250 ms are intervals; 3.9, 250.1 and NaN are outliers.
    TimingCase edges;
    for (double x : {4.0, 250.0}) sample_remote_receive_interval(edges.ctx, edges.record, x);
    EXPECT_EQ(edges.state().timing_samples, 2u);
    const double delay = edges.record.render_delay_ms;
    for (double x : {3.9, 250.1, std::numeric_limits<double>::quiet_NaN()}) sample_remote_receive_interval(edges.ctx, edges.record, x);
    EXPECT_EQ(edges.state().timing_outliers, 3u);
    EXPECT_EQ(edges.state().timing_samples, 2u);
    EXPECT_EQ(edges.record.render_delay_ms, delay);
}

// An uneven stream: the average rises at 18 % and falls at 8 % of the gap, the jitter follows the
// deviation at 14 %, and the target adds 2.5 times the jitter.
TEST(RemoteRenderDelay, UnevenIntervalsMoveTheAverageAndTheJitter) {
    struct Step {
        double interval, ema, jitter, target, delay;
    };
    const double t2 = 1.35 * 59 + 2.5 * 7 + 8;
    const double t3 = 1.35 * 55.88 + 2.5 * 11.48 + 8;
    const double d1 = 55 + (75.5 - 55) * 0.3;
    const double d2 = d1 + (t2 - d1) * 0.3;
    const Step steps[] = {
        {50, 50, 0, 75.5, d1},
        {100, 59, 7, t2, d2},
        {20, 55.88, 11.48, t3, d2 + (t3 - d2) * 0.3},
    };
    TimingCase c;
    for (const Step& step : steps) {
        sample_remote_receive_interval(c.ctx, c.record, step.interval);
        EXPECT_NEAR(c.record.receive_interval_average_ms, step.ema, 1e-9) << step.interval;
        EXPECT_NEAR(c.record.jitter_average_ms, step.jitter, 1e-9) << step.interval;
        EXPECT_NEAR(c.record.target_delay_ms, step.target, 1e-9) << step.interval;
        EXPECT_NEAR(c.record.render_delay_ms, step.delay, 1e-9) << step.interval;
    }
}

TEST(RemoteRenderDelay, FixedDelayNeverAdapts) {
    TimingCase c;
    c.ctx.settings.fixed_render_delay = true;
    c.record.render_delay_ms = c.record.target_delay_ms = 200;
    for (int i = 0; i < 50; ++i) sample_remote_receive_interval(c.ctx, c.record, 16);
    EXPECT_EQ(c.record.render_delay_ms, 200);
    EXPECT_EQ(c.record.last_receive_interval_ms, 16);
    EXPECT_EQ(c.state().timing_samples, 0u);
}

TEST(RemoteKinematics, SanitisedSpeedVerticalAndGait) {
    struct Row {
        const char* what;
        double vx, vy, vz, speed;
        std::uint8_t state;
        std::uint16_t flags;
        const char* gait;
        double want_speed, want_vz, want_blend;
        std::uint8_t want_gait;
        bool want_moving, want_rejected;
    };
    const Row rows[] = {
        {"capped", 900, 0, 0, 900, 1, 0, "Run", 760, 0, 1, 2, true, false},
        {"implausible", 300, 0, 0, 20, 1, 0, "Walk", 0, 0, 0, 0, false, true},
        {"falling", 0, 0, -3000, 0, 3, 0, "Idle", 0, -2500, 0, 1, true, false},
        {"ground vertical", 100, 0, -300, 100, 1, 0, "Walk", 100, -260, 1, 1, true, false},
        {"standing with moving bit", 0, 0, 0, 0, 1, 2, "Idle", 0, 0, 1, 1, true, false},
        {"idle", 3, 0, 0, 3, 1, 0, "Idle", 0, 0, 0, 0, false, false},
        {"reported speed over the velocity", 150, 0, 0, 100, 1, 0, "Walk", 100, 0, 1, 1, true, false},
        {"velocity above 1200", 1300, 0, 0, 1300, 1, 0, "Sprint", 0, 0, 0, 0, false, true},
        {"sprint", 500, 0, 0, 500, 1, 1, "Sprint", 500, 0, 1, 3, true, false},
        // Below the idle bounds on one of speed and velocity only: a slow motion, not idle.
        {"slow step", 10, 0, 40, 10, 1, 0, "Walk", 10, 40, 0, 0, false, false},
        {"slow drift", 15, 0, 40, 5, 1, 0, "Walk", 5, 40, 0, 0, false, false},
        {"walking bit rising", 0, 0, 30, 0, 1, 1, "Walk", 0, 30, 0, 1, true, false},
        {"idle with a vertical jitter", 3, 0, 5, 3, 1, 0, "Idle", 0, 0, 0, 0, false, false},
        {"slow walk", 45, 0, 0, 45, 1, 0, "Walk", 45, 0, 0.5, 1, true, false},
    };
    for (const Row& row : rows) {
        TimingCase c;
        c.record.velocity_x = row.vx;
        c.record.velocity_y = row.vy;
        c.record.velocity_z = row.vz;
        c.record.speed = row.speed;
        c.record.anim_state = row.state;
        c.record.movement_flags = row.flags;
        c.record.gait_name = row.gait;
        update_remote_motion_kinematics(c.ctx, c.record);
        const RemotePresentationRecord& k = c.state();
        EXPECT_NEAR(k.kin_speed, row.want_speed, 1e-9) << row.what;
        EXPECT_NEAR(k.kin_velocity.z, row.want_vz, 1e-9) << row.what;
        EXPECT_NEAR(k.locomotion_blend, row.want_blend, 1e-9) << row.what;
        EXPECT_EQ(k.gait_code, row.want_gait) << row.what;
        EXPECT_EQ(k.kin_moving, row.want_moving) << row.what;
        EXPECT_EQ(k.kin_velocity_rejected, row.want_rejected) << row.what;
    }
}

// The first step takes a sixtieth of a second; a standing player with the moving bit faces its
// yaw; the yaw, the step's time and the last moving time are kept.
TEST(RemoteKinematics, FirstStepFacingAndWhatIsKept) {
    TimingCase k;
    k.record.last_receive_ms = 1000;
    k.record.yaw = 90;
    k.record.speed = 20;
    k.record.velocity_y = 20;
    k.record.gait_name = "Walk";
    update_remote_motion_kinematics(k.ctx, k.record);
    const RemotePresentationRecord& r = k.state();
    EXPECT_NEAR(r.kin_acceleration.y, 20 * 60.0, 1e-6);
    EXPECT_NEAR(r.facing_sin, 1.0, 1e-9);
    EXPECT_EQ(r.last_kin_yaw, 90.0);
    EXPECT_EQ(r.last_kin_ms, 1000.0);
    EXPECT_GT(r.last_moving_ms, 0.0);

    k.record.last_receive_ms = 1100;
    k.record.yaw = 180;
    k.record.speed = k.record.velocity_y = 0;
    k.record.movement_flags = 2;
    update_remote_motion_kinematics(k.ctx, k.record);
    EXPECT_NEAR(r.facing_cos, -1.0, 1e-9);
    EXPECT_NEAR(r.facing_sin, 0.0, 1e-9);
    EXPECT_EQ(r.kin_speed, 0.0);
    EXPECT_EQ(r.last_kin_yaw, 180.0);
    EXPECT_EQ(r.last_kin_ms, 1100.0);
}

// The motion is taken along the facing; its change per second (over the time between snapshots,
// 1/240..0.25 s) is capped at 2400 across and 1200 up; the ticks of the last moving and idle
// snapshots are kept; a velocity the receiver rejected counts as no motion.
TEST(RemoteKinematics, AlongTheFacingWithCappedAccelerations) {
    struct Step {
        double at_ms, speed, vz;
        std::uint64_t tick;
        double want_ax, want_ay, want_az;
    };
    const double c = std::cos(30.0 * 3.14159265358979323846 / 180.0), s = 0.5;
    const Step steps[] = {
        {1000, 200, 200, 5, 2400, 2400, 1200},                                  // from rest within 1/60 s
        {1100, 300, 200, 6, (300 - 200) * c / 0.1, (300 - 200) * s / 0.1, 0},  // 100 ms later
        {2100, 100, 0, 7, (100 - 300) * c / 0.25, (100 - 300) * s / 0.25, -200 / 0.25},  // 1 s later: 0.25 s
    };
    TimingCase k;
    for (const Step& step : steps) {
        k.record.last_receive_ms = step.at_ms;
        k.record.yaw = 30.0;
        k.record.speed = step.speed;
        k.record.velocity_x = step.speed * c;
        k.record.velocity_y = step.speed * s;
        k.record.velocity_z = step.vz;
        k.record.gait_name = "Run";
        k.ctx.mod_tick = step.tick;
        update_remote_motion_kinematics(k.ctx, k.record);
        const RemotePresentationRecord& r = k.state();
        EXPECT_NEAR(r.kin_velocity.x, step.speed * c, 1e-9) << step.at_ms;
        EXPECT_NEAR(r.kin_velocity.y, step.speed * s, 1e-9) << step.at_ms;
        EXPECT_NEAR(r.kin_acceleration.x, step.want_ax, 1e-6) << step.at_ms;
        EXPECT_NEAR(r.kin_acceleration.y, step.want_ay, 1e-6) << step.at_ms;
        EXPECT_NEAR(r.kin_acceleration.z, step.want_az, 1e-6) << step.at_ms;
        EXPECT_NEAR(r.local_forward, 1.0, 1e-9);
        EXPECT_NEAR(r.local_right, 0.0, 1e-9);
        EXPECT_EQ(r.last_moving_tick, step.tick);
    }
    // Standing at tick 9: the idle tick moves on, the moving tick stays.
    k.record.last_receive_ms = 2200;
    k.record.speed = k.record.velocity_x = k.record.velocity_y = k.record.velocity_z = 0;
    k.ctx.mod_tick = 9;
    update_remote_motion_kinematics(k.ctx, k.record);
    EXPECT_EQ(k.state().last_idle_tick, 9u);
    EXPECT_EQ(k.state().last_moving_tick, 7u);
    // A running snapshot whose motion the receiver rejected.
    k.record.last_receive_ms = 2300;
    k.record.speed = 300;
    k.record.velocity_x = 300;
    k.record.motion_implausible = true;
    update_remote_motion_kinematics(k.ctx, k.record);
    EXPECT_TRUE(k.state().kin_velocity_rejected);
    EXPECT_EQ(k.state().kin_speed, 0.0);
}

// The entries around the render time are the first entry after the oldest that lies after it and
// the one before. A ring in time order is searched back from the newest; a ring holding a sample
// out of order (a sender time of 0 maps to now, an offset step moves the floor back) is walked
// from the oldest, and stays so for as long as the pair out of order is in the ring.
TEST(RemoteSnapshotRing, BracketOfTheRenderTimeFollowsTheWalkFromTheOldest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> wrapped;  // 40 samples: the ring keeps 8..39; sample 20 lies before 19
    for (int i = 0; i < 40; ++i) wrapped.push_back(i == 20 ? 5.0 : 10.0 * i);
    std::vector<double> left;  // the same, but the pair out of order left the ring
    for (int i = 0; i < 40; ++i) left.push_back(i == 3 ? 5.0 : 10.0 * i);
    struct Row {
        std::string what;
        std::vector<double> times;  // sample times in the order they arrive
        double render;
        std::size_t older, newer;   // entries, oldest first
    };
    const Row rows[] = {
        {"between", {0, 50, 100, 150}, 75, 1, 2},
        {"before the oldest", {0, 50, 100, 150}, -10, 0, 1},
        {"past the newest", {0, 50, 100, 150}, 200, 3, 3},
        {"at a sample time", {0, 50, 100, 150}, 100, 2, 3},
        {"equal times", {0, 50, 50, 150}, 50, 2, 3},
        {"two entries", {0, 50}, 20, 0, 1},
        {"out of order", {0, 100, 50, 150, 200}, 75, 0, 1},
        {"not a number", {0, 100, nan, 150}, 50, 0, 1},
        {"out of order after the ring wrapped", wrapped, 100, 2, 3},
        {"out of order pair left the ring", left, 100, 2, 3},
    };
    for (const Row& row : rows) {
        RemotePlayerState r;
        for (double t : row.times) {
            RemoteSnapshotSample s;
            s.sample_ms = t;
            append_snapshot_sample(r, s);
        }
        const RingBracket b = ring_bracket(r, row.render);
        EXPECT_EQ(b.older, row.older) << row.what;
        EXPECT_EQ(b.newer, row.newer) << row.what;
    }
}

TEST(RemoteAnimHelpers, PathIdsAndActionPositions) {
    // A full name and its path in any case give one id; the empty text is the FNV basis.
    EXPECT_EQ(hash_object_path_id(u"AnimMontage /Game/Anim/M_Swing.M_Swing"), hash_object_path_id(u"/game/anim/m_swing.M_SWING"));
    EXPECT_EQ(hash_object_path_id(u""), 0x811C9DC5u);
    EXPECT_NE(hash_object_path_id(u"/Game/A.A"), hash_object_path_id(u"/Game/B.B"));
    // FNV-1a 32 over each lower-cased UTF-16 unit's two bytes, low byte first.
    EXPECT_EQ(hash_object_path_id(u"/Game/A.A"), 0x79B2C2F5u);

    struct Row {
        std::uint64_t elapsed, duration;
        float loop_start;
        bool looping;
        std::uint16_t action;  // 0: no section timing
        float want;
    };
    const Row rows[] = {
        {2500, 2000, 0.5f, true, 0, 1.0f},    // 0.5 + fmod(0.5, 1.5)
        {2500, 2000, 0.5f, false, 0, 2.0f},   // held at the end
        {80, 50, 0.0f, false, 0, 0.08f},      // a duration below 100 ms counts as 0.1 s
        {5000, 2000, 1.98f, true, 0, 1.95f},  // loop start cut to length - 0.05, then held
        // Action 29: entry 0..2 s, loop 2..5 s, exit 5..7 s; the duration does not matter.
        {1500, 4000, 0.0f, true, 29, 1.5f},   // in the entry
        {3870, 4000, 0.0f, true, 29, 3.87f},  // in the loop, past the clip's 4 s duration below
        {4120, 4000, 0.0f, true, 29, 4.12f},  // not back at the start after the duration
        {9500, 4000, 0.0f, true, 29, 3.5f},   // 2 + fmod(7.5, 3)
        {5500, 4000, 0.0f, false, 29, 5.5f},  // not looping: through the loop once
        {6000, 4000, 0.0f, false, 29, 6.0f},  // then the exit
        {9000, 4000, 0.0f, false, 29, 7.0f},  // held at the exit's end
    };
    for (const Row& row : rows)
        EXPECT_NEAR(scripted_action_position(row.elapsed, row.duration, row.loop_start, row.looping, row.action), row.want, 1e-4)
            << row.elapsed << " " << row.duration << " action " << row.action;
    EXPECT_FALSE(set_montage_position(nullptr, nullptr, std::numeric_limits<float>::quiet_NaN()));
}

// The presentation answers the record it found last without a search: never another player's,
// never one forgotten since, and a copy of the presentation never the original's.
TEST(RemotePresentationRecords, TheLastRecordFoundIsKeptForItsPlayerOnly) {
    RemotePresentation presentation;
    presentation.of(1).kin_speed = 10.0;
    presentation.of(2).kin_speed = 20.0;
    EXPECT_EQ(presentation.of(1).kin_speed, 10.0);
    EXPECT_EQ(presentation.of(2).kin_speed, 20.0);
    EXPECT_EQ(&presentation.of(2), presentation.find(2));

    presentation.forget(2);
    EXPECT_EQ(presentation.find(2), nullptr);
    EXPECT_EQ(presentation.of(2).kin_speed, 0.0);  // a fresh record, not the freed one

    RemotePresentation copy = presentation;
    copy.of(2).kin_speed = 5.0;
    EXPECT_EQ(presentation.of(2).kin_speed, 0.0);
    EXPECT_NE(&copy.of(2), &presentation.of(2));
    copy = presentation;
    EXPECT_EQ(copy.of(2).kin_speed, 0.0);
    EXPECT_EQ(&copy.of(2), copy.find(2));
}

}  // namespace
