#pragma once
// The pose timeline of a remote mount: relayed observations put on a local time axis (reset on a
// new mount, a late or reordered arrival, a long gap or a jump), and the pose 180 ms in the past
// blended between two of them, the rider in the frame of its mount. No allocation: at most 8
// entries in a fixed array.

#include <array>
#include <cstdint>

namespace VekMP {

// One observation of a rider and its mount (the first 30 arguments of the mount sync events).
struct MountPoseSample {
    std::uint64_t id = 0;        // the grant id of the mount
    std::uint64_t revision = 0;  // the observation counter
    std::uint8_t phase = 0;      // 0 none, 1 mounting, 2 riding, 3 dismounting, 4 petting
    std::uint8_t locomotion = 0; // 0 idle, 1 walk, 2 run, 3 sprint, 4 falling, 5 swimming
    // 0-2 mount location, 3-5 mount rotation (pitch, yaw, roll), 6-8 rider offset from the mount
    // (world axes), 9-11 rider rotation, 12-17 the rider mesh's relative location and rotation,
    // 18-23 the rider root's relative location and rotation (to the saddle socket).
    std::array<double, 24> pose{};
    double clock = 0;  // seconds in the phase, or the montage position
    std::uint8_t variant = 0;
    bool valid = false;
};

struct TimedMountPoseSample {
    MountPoseSample sample;
    double timeline = 0;  // ms on the local time axis
};

struct MountPoseTimeline {
    std::array<TimedMountPoseSample, 8> entries{};
    std::uint64_t count = 0;
    double last_arrival = 0;
    double render_time = 0;
    std::uint64_t timeline_resets = 0;
    std::uint64_t render_queries = 0;
    std::uint64_t held_samples = 0;
    double packet_gap_ms = 0;
};

struct RotationAxes {
    std::array<double, 3> x{}, y{}, z{};
};
RotationAxes rotation_matrix_from_rotator(double pitch, double yaw, double roll);
// Pitch, yaw and roll in degrees of three axes.
std::array<double, 3> matrix_to_rotator_degrees(const RotationAxes& axes);

// Empties the timeline (the counters stay).
void reset_mount_pose_timeline(MountPoseTimeline& timeline);
bool push_mount_pose_sample(MountPoseTimeline& timeline, const MountPoseSample& sample, double arrival_ms);
MountPoseSample sample_mount_pose_at(MountPoseTimeline& timeline, double now_ms);
MountPoseSample interpolate_mount_pose(const MountPoseSample& a, const MountPoseSample& b, double t);

}  // namespace VekMP
