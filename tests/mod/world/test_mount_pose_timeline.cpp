// The pose timeline of a remote mount: arrivals on the local time axis with its resets, the render
// query 180 ms in the past, and the blend with the rider in its mount's frame.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/world/mounts/mount_pose_timeline.hpp"

namespace {

using VekMP::MountPoseSample;
using VekMP::MountPoseTimeline;

MountPoseSample sample(std::uint64_t revision, double x, double clock, std::uint8_t phase = 2, std::uint8_t locomotion = 1, std::uint64_t id = 7) {
    MountPoseSample s;
    s.id = id;
    s.revision = revision;
    s.phase = phase;
    s.locomotion = locomotion;
    s.pose[0] = x;
    s.clock = clock;
    s.valid = true;
    return s;
}

TEST(MountPoseTimeline, ArrivalsAndResets) {
    struct Case {
        const char* what;
        MountPoseSample second;
        double arrival;
        bool accepted;
        std::uint64_t resets;
        std::uint64_t count;
        double second_time;  // timeline time of the newest entry
    };
    const Case cases[] = {
        {"a repeated state is refused", sample(1, 0, 0.0), 1100, false, 0, 1, 1000},
        {"a reordered state is refused", sample(0, 0, 0.0), 1100, false, 0, 1, 1000},
        {"the sender's spacing (clock 0.1 s later)", sample(2, 50, 0.1), 1160, true, 0, 2, 1100},
        {"the spacing but too far from the arrival", sample(2, 50, 0.45), 1040, true, 1, 1, 1040},
        {"a sender spacing above 500 ms: the arrival time", sample(2, 50, 0.6), 1500, true, 0, 2, 1500},
        {"another locomotion: the arrival time", sample(2, 50, 0.1, 2, 2), 1160, true, 0, 2, 1160},
        {"at least 1 ms after the last", sample(2, 50, 0.0, 2, 2), 1000, true, 0, 2, 1001},
        {"an arrival before the last one", sample(2, 50, 0.0, 2, 2), 990, true, 1, 1, 990},
        {"a gap above 750 ms", sample(2, 50, 0.9), 1800, true, 1, 1, 1800},
        {"a jump of 2000 units", sample(2, 2000, 0.1), 1100, true, 1, 1, 1100},
        {"another mount", sample(1, 50, 0.1, 2, 1, 8), 1100, true, 1, 1, 1100},
        {"a time that is not finite", sample(2, 50, 0.1), NAN, false, 0, 1, 1000},
    };
    for (const Case& c : cases) {
        MountPoseTimeline timeline;
        ASSERT_TRUE(VekMP::push_mount_pose_sample(timeline, sample(1, 0, 0.0), 1000));
        EXPECT_EQ(VekMP::push_mount_pose_sample(timeline, c.second, c.arrival), c.accepted) << c.what;
        EXPECT_EQ(timeline.timeline_resets, c.resets) << c.what;
        EXPECT_EQ(timeline.count, c.count) << c.what;
        EXPECT_DOUBLE_EQ(timeline.entries[timeline.count - 1].timeline, c.second_time) << c.what;
    }
}

TEST(MountPoseTimeline, ANinthEntryPushesOutTheOldest) {
    MountPoseTimeline timeline;
    for (std::uint64_t i = 1; i <= 9; ++i) ASSERT_TRUE(VekMP::push_mount_pose_sample(timeline, sample(i, i * 10.0, i * 0.05), 1000 + i * 50.0));
    EXPECT_EQ(timeline.count, 8u);
    EXPECT_EQ(timeline.entries[0].sample.revision, 2u);
    EXPECT_EQ(timeline.entries[7].sample.revision, 9u);
}

TEST(MountPoseTimeline, QueriesBlendHoldAndDoNotBlendAcrossAPhaseChange) {
    MountPoseTimeline empty;
    EXPECT_EQ(VekMP::sample_mount_pose_at(empty, 5000).phase, 0);

    MountPoseTimeline one;
    VekMP::push_mount_pose_sample(one, sample(1, 10, 0.0), 1000);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(VekMP::sample_mount_pose_at(one, 1500 + i).pose[0], 10);
    EXPECT_EQ(one.held_samples, 3u);

    MountPoseTimeline two;
    VekMP::push_mount_pose_sample(two, sample(1, 0, 0.0), 1000);
    VekMP::push_mount_pose_sample(two, sample(2, 100, 0.1), 1100);  // 100 ms later on the axis
    EXPECT_DOUBLE_EQ(VekMP::sample_mount_pose_at(two, 1180).pose[0], 0) << "render time 1000: the oldest";
    const MountPoseSample half = VekMP::sample_mount_pose_at(two, 1230);
    EXPECT_DOUBLE_EQ(half.pose[0], 50);
    EXPECT_NEAR(half.clock, 0.05, 1e-9);
    EXPECT_DOUBLE_EQ(VekMP::sample_mount_pose_at(two, 1200).pose[0], 50) << "the render time never goes back";

    MountPoseTimeline change;
    VekMP::push_mount_pose_sample(change, sample(1, 0, 0.0, 2), 1000);
    VekMP::push_mount_pose_sample(change, sample(2, 100, 0.0, 3), 1100);  // riding, then dismounting
    EXPECT_EQ(VekMP::sample_mount_pose_at(change, 1270).phase, 2) << "A until B's time";
    EXPECT_DOUBLE_EQ(VekMP::sample_mount_pose_at(change, 1275).pose[0], 0);
    EXPECT_EQ(VekMP::sample_mount_pose_at(change, 1280).phase, 3);
}

TEST(MountPoseTimeline, RotationsAndTheRiderInTheMountsFrame) {
    // Rotator -> axes -> rotator.
    for (const auto& r : {std::array<double, 3>{10, 20, 30}, std::array<double, 3>{-45, 170, -5}, std::array<double, 3>{0, -90, 0}}) {
        const auto back = VekMP::matrix_to_rotator_degrees(VekMP::rotation_matrix_from_rotator(r[0], r[1], r[2]));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], r[i], 1e-9);
    }
    // A yaw of 179 and -179 blends through 180.
    MountPoseSample a = sample(1, 0, 0, 0), b = sample(2, 0, 0, 0);
    a.pose[4] = 179;
    b.pose[4] = -179;
    EXPECT_NEAR(std::fabs(VekMP::interpolate_mount_pose(a, b, 0.5).pose[4]), 180, 1e-9);
    // Riding: the mount turns from yaw 0 to 90 with the rider 100 units ahead of it and facing
    // its way; halfway the rider is still ahead of the mount (yaw 45), not cutting the corner.
    a = sample(1, 0, 0, 2);
    b = sample(2, 0, 0, 2);
    a.pose[6] = 100;
    b.pose[4] = 90;
    b.pose[7] = 100;
    b.pose[10] = 90;
    const MountPoseSample mid = VekMP::interpolate_mount_pose(a, b, 0.5);
    EXPECT_NEAR(mid.pose[4], 45, 1e-9);
    EXPECT_NEAR(mid.pose[6], 100 * std::cos(45 * 3.14159265358979323846 / 180), 1e-6);
    EXPECT_NEAR(mid.pose[7], 100 * std::sin(45 * 3.14159265358979323846 / 180), 1e-6);
    EXPECT_NEAR(mid.pose[10], 45, 1e-6);
    // On foot (phase 0) the offset is blended in world axes.
    a.phase = 0;
    EXPECT_NEAR(VekMP::interpolate_mount_pose(a, b, 0.5).pose[6], 50, 1e-9);
}

// Entries the render time has passed are dropped (two stay); a reset also takes the render time
// back, so a new timeline behind the old render time is blended again.
TEST(MountPoseTimeline, PassedEntriesGoAndAResetTakesTheRenderTimeBack) {
    MountPoseTimeline timeline;
    for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(VekMP::push_mount_pose_sample(timeline, sample(i, i * 10.0, i * 0.1), 1000 + i * 100.0));
    VekMP::sample_mount_pose_at(timeline, 1530);  // render time 1350: past the second entry
    EXPECT_EQ(timeline.count, 2u);
    EXPECT_EQ(timeline.entries[0].sample.revision, 3u);
    VekMP::sample_mount_pose_at(timeline, 3000);
    ASSERT_TRUE(VekMP::push_mount_pose_sample(timeline, sample(5, 0, 0.0), 990));  // before the last arrival
    EXPECT_EQ(timeline.timeline_resets, 1u);
    ASSERT_TRUE(VekMP::push_mount_pose_sample(timeline, sample(6, 100, 0.1), 1090));
    EXPECT_DOUBLE_EQ(VekMP::sample_mount_pose_at(timeline, 1220).pose[0], 50) << "render time 1040, halfway";
}

// A change of locomotion between two entries keeps A's class and runs A's clock on by the time
// between them (at most 0.5 s); a blend past B is B.
TEST(MountPoseTimeline, ALocomotionChangeRunsAsClockOn) {
    MountPoseTimeline timeline;
    VekMP::push_mount_pose_sample(timeline, sample(1, 0, 3.0, 2, 1), 1000);
    VekMP::push_mount_pose_sample(timeline, sample(2, 100, 0.2, 2, 2), 1100);
    const MountPoseSample half = VekMP::sample_mount_pose_at(timeline, 1230);
    EXPECT_EQ(half.locomotion, 1);
    EXPECT_NEAR(half.clock, 3.0 + 0.5 * 0.1, 1e-9);
    MountPoseTimeline slow;
    VekMP::push_mount_pose_sample(slow, sample(1, 0, 3.0, 2, 1), 1000);
    VekMP::push_mount_pose_sample(slow, sample(2, 100, 0.2, 2, 2), 1700);  // 700 ms apart
    EXPECT_NEAR(VekMP::sample_mount_pose_at(slow, 1530).clock, 3.0 + 0.5 * 0.5, 1e-9) << "the time between them counts at most 0.5 s";
    const MountPoseSample a = sample(1, 0, 0), b = sample(2, 100, 0);
    EXPECT_DOUBLE_EQ(VekMP::interpolate_mount_pose(a, b, 1.5).pose[0], 100) << "t is clamped";
    EXPECT_DOUBLE_EQ(VekMP::interpolate_mount_pose(a, b, -1).pose[0], 0);
}

// While riding the root pose (18-23) is blended, its rotation through the short way; on foot it is B's.
TEST(MountPoseTimeline, TheRootPoseIsBlendedWhileRiding) {
    MountPoseSample a = sample(1, 0, 0, 2), b = sample(2, 0, 0, 2);
    a.pose[18] = 10, b.pose[18] = 30;
    a.pose[22] = 170, b.pose[22] = -170;
    const MountPoseSample mid = VekMP::interpolate_mount_pose(a, b, 0.5);
    EXPECT_NEAR(mid.pose[18], 20, 1e-9);
    EXPECT_NEAR(std::fabs(mid.pose[22]), 180, 1e-9);
    a.phase = 0;
    EXPECT_DOUBLE_EQ(VekMP::interpolate_mount_pose(a, b, 0.5).pose[18], 30);
}

// Straight up (pitch 90) yaw and roll turn about the same axis: the yaw comes from the Y axis
// (yaw minus roll) and the roll is 0.
TEST(MountPoseTimeline, StraightUpTheYawComesFromTheYAxis) {
    const auto back = VekMP::matrix_to_rotator_degrees(VekMP::rotation_matrix_from_rotator(90, 30, 20));
    EXPECT_NEAR(back[0], 90, 1e-6);
    EXPECT_NEAR(back[1], 10, 1e-6);
    EXPECT_NEAR(back[2], 0, 1e-9);
}

// The rider's rotation is blended relative to its mount: with the rider turned 90 degrees on its
// mount at both ends, the blend is the blended mount turned the same way (not the two world
// rotations blended angle by angle).
TEST(MountPoseTimeline, TheRiderRotationIsBlendedInTheMountsFrame) {
    const auto compose = [](const VekMP::RotationAxes& m, const VekMP::RotationAxes& r) {
        const auto apply = [&m](const std::array<double, 3>& v) {
            return std::array<double, 3>{v[0] * m.x[0] + v[1] * m.y[0] + v[2] * m.z[0], v[0] * m.x[1] + v[1] * m.y[1] + v[2] * m.z[1],
                                         v[0] * m.x[2] + v[1] * m.y[2] + v[2] * m.z[2]};
        };
        return VekMP::RotationAxes{apply(r.x), apply(r.y), apply(r.z)};
    };
    const VekMP::RotationAxes turned = VekMP::rotation_matrix_from_rotator(0, 90, 0);
    MountPoseSample a = sample(1, 0, 0, 2), b = sample(2, 0, 0, 2);
    a.pose[10] = 90;
    b.pose[3] = 40, b.pose[4] = 90, b.pose[5] = 60;
    const auto rider_b = VekMP::matrix_to_rotator_degrees(compose(VekMP::rotation_matrix_from_rotator(40, 90, 60), turned));
    for (int i = 0; i < 3; ++i) b.pose[9 + i] = rider_b[i];
    const MountPoseSample mid = VekMP::interpolate_mount_pose(a, b, 0.5);
    const auto expected = VekMP::matrix_to_rotator_degrees(compose(VekMP::rotation_matrix_from_rotator(mid.pose[3], mid.pose[4], mid.pose[5]), turned));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::remainder(mid.pose[9 + i] - expected[i], 360.0), 0, 1e-6) << i;
    double apart = 0;  // from the angle-by-angle blend of the two world rotations
    for (int i = 0; i < 3; ++i) apart += std::fabs(std::remainder(a.pose[9 + i] + std::remainder(b.pose[9 + i] - a.pose[9 + i], 360.0) / 2 - expected[i], 360.0));
    EXPECT_GT(apart, 1.0);
}

}  // namespace
