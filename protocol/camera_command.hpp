#pragma once
// Camera commands between the client runtime and the mod: the command record with its defaults,
// the checks with their codes, the command body JSON, the pose-sample JSON and the result phases.
// Positions in metres, angles and field of view in degrees, times in milliseconds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Camera {

struct Pose {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double pitch = 0.0;
    double yaw = 0.0;
    double roll = 0.0;
    double fov = 90.0;
    bool operator==(const Pose&) const = default;
};

struct PathPoint {
    Pose pose;
    std::uint32_t durationMs = 0;
    std::uint32_t holdMs = 0;
    bool operator==(const PathPoint&) const = default;
};

enum class Operation : std::uint8_t {
    position = 0,
    rotation = 1,
    look_at = 2,
    fov = 3,
    pose = 4,
    move = 5,
    path = 6,
    orbit = 7,
    stop = 8,
    reset = 9,
    query = 10,
};

enum class Easing : std::uint8_t {
    linear = 0,
    smooth = 1,
    in = 2,
    out = 3,
};

struct Command {
    Operation op = Operation::query;
    Pose pose;
    std::array<double, 3> focus{0.0, 0.0, 0.0};
    std::uint32_t durationMs = 0;
    Easing easing = Easing::smooth;
    std::vector<PathPoint> points;
    bool loop = false;
    double radius = 5.0;
    double height = 2.0;
    double startAngle = 0.0;
    double sweepAngle = 360.0;
    bool operator==(const Command&) const = default;
};

// What the mod reports about the camera with each result.
struct PoseSample {
    Pose pose;
    std::array<double, 3> player{0.0, 0.0, 0.0};
    bool ready = false;
    bool active = false;
    bool moving = false;
    std::uint64_t sampleTimeMs = 0;
    bool operator==(const PoseSample&) const = default;
};

inline constexpr std::size_t kMaxPathPoints = 32;
inline constexpr std::uint32_t kMaxDurationMs = 600000;
inline constexpr std::size_t kMaxCommandBodyBytes = 0x6000;
inline constexpr std::size_t kMaxPoseSampleBytes = 4096;

// "invalid" for an index outside the table.
const char* camera_operation_name(Operation op);
const char* camera_easing_name(Easing easing);
std::optional<Operation> parse_camera_operation(std::string_view name);
std::optional<Easing> parse_camera_easing(std::string_view name);

bool is_valid_camera_pose(const Pose& pose);
bool is_valid_camera_vector(const std::array<double, 3>& v);

// Empty on success, otherwise the code of the first failing check.
std::string validate_camera_command(const Command& command);
// The compact body JSON (keys in ascending order); empty for an invalid command.
std::string write_camera_command_json(const Command& command);

struct ParsedCommand {
    std::optional<Command> command;
    std::string code;  // empty when the command is valid
};
ParsedCommand parse_camera_command_json(std::string_view body);

// Empty text when the pose or the player position is invalid.
std::string write_camera_pose_sample(const PoseSample& sample);
std::optional<PoseSample> parse_camera_pose_sample(std::string_view text);

// The (ok, phase) combination a result of this operation may carry.
bool is_expected_camera_phase(Operation op, bool ok, std::string_view phase, bool unsolicited);

}  // namespace VekMP::Camera
