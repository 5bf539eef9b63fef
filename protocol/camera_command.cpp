/*
 * Converts camera commands and pose samples to and from JSON, and decides which values are
 * acceptable. Writers validate first and return an empty string for a bad value; parsers check the
 * JSON's shape, build the value, then run the same range checks, so both directions share one set
 * of limits. Command parsing reports failures as short text codes, sample parsing just as an empty
 * optional. Helpers signal bad fields by throwing, and the two parsers catch everything, so no
 * parse error escapes them. A last function tells which reply phases fit an operation. Nothing
 * here keeps state between calls.
 */
#include "protocol/camera_command.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace VekMP::Camera {

namespace {

using json = nlohmann::json;

// A name's index is the enumerator's value in both directions, so the order must follow Operation.
// The table's size is also the limit for a valid operation: a new one needs its name here.
constexpr const char* kOperationNames[] = {"position", "rotation", "look_at", "fov",   "pose", "move",
                                           "path",     "orbit",    "stop",    "reset", "query"};
// Tied to Easing by position in the same way.
constexpr const char* kEasingNames[] = {"linear", "smooth", "in", "out"};

// The limit is inclusive on both sides: 50 accepts -50 and 50. NaN and infinities fail.
bool finite_within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// Derives from a standard exception so that the parsers' single catch takes it along with the JSON
// library's own errors.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double read_camera_number(const json& object, const char* key) {
    // at() throws when the key is missing, so every field read this way is mandatory.
    const json& value = object.at(key);
    // Strings and booleans are refused, not converted: "5" is no number here.
    if (!value.is_number()) throw Malformed("camera-number-required");
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw Malformed("camera-finite-number-required");
    return number;
}

// A whole number of milliseconds from 0 to 600,000 (1500.0 counts as 1500).
std::uint32_t read_duration(const json& object, const char* key) {
    const double value = read_camera_number(object, key);
    // Tested before the cast, since converting a double outside the integer's range is undefined.
    // 1500.5 and -1 are refused.
    if (value < 0 || value > kMaxDurationMs || std::floor(value) != value) throw Malformed("camera-duration");
    return static_cast<std::uint32_t>(value);
}

json pose_json(const Pose& p) {
    return json{{"x", p.x}, {"y", p.y}, {"z", p.z}, {"pitch", p.pitch}, {"yaw", p.yaw}, {"roll", p.roll}, {"fov", p.fov}};
}

Pose read_pose(const json& object) {
    if (!object.is_object()) throw Malformed("camera-pose");
    // The values fill Pose by position, so this order must match the order of its fields. Ranges
    // aren't checked here; that is left to is_valid_camera_pose.
    return Pose{read_camera_number(object, "x"),     read_camera_number(object, "y"),
                read_camera_number(object, "z"),     read_camera_number(object, "pitch"),
                read_camera_number(object, "yaw"),   read_camera_number(object, "roll"),
                read_camera_number(object, "fov")};
}

}  // namespace

const char* camera_operation_name(Operation op) {
    const auto index = static_cast<std::size_t>(op);
    // "invalid" is in neither table, so a name made from a bad value can't be parsed back.
    return index < std::size(kOperationNames) ? kOperationNames[index] : "invalid";
}

const char* camera_easing_name(Easing easing) {
    const auto index = static_cast<std::size_t>(easing);
    return index < std::size(kEasingNames) ? kEasingNames[index] : "invalid";
}

std::optional<Operation> parse_camera_operation(std::string_view name) {
    // The match is exact and case-sensitive.
    for (std::size_t i = 0; i < std::size(kOperationNames); ++i)
        if (name == kOperationNames[i]) return static_cast<Operation>(i);
    return std::nullopt;
}

std::optional<Easing> parse_camera_easing(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kEasingNames); ++i)
        if (name == kEasingNames[i]) return static_cast<Easing>(i);
    return std::nullopt;
}

// Coordinates reach a million either way and angles 360,000 degrees, a thousand turns, so
// accumulated angles needn't be wrapped first. The field of view runs from 15 to 150, both
// included.
bool is_valid_camera_pose(const Pose& p) {
    return finite_within(p.x, 1e6) && finite_within(p.y, 1e6) && finite_within(p.z, 1e6) &&
           finite_within(p.pitch, 360000) && finite_within(p.yaw, 360000) && finite_within(p.roll, 360000) &&
           std::isfinite(p.fov) && p.fov >= 15 && p.fov <= 150;
}

bool is_valid_camera_vector(const std::array<double, 3>& v) {
    return finite_within(v[0], 1e6) && finite_within(v[1], 1e6) && finite_within(v[2], 1e6);
}

// Returns the code of the first rule broken, or an empty string. Most fields are checked whatever
// the operation, so even a stop command needs a valid pose and a radius of at least 0.1.
std::string validate_camera_command(const Command& c) {
    // The cast turns a negative value into a huge one, so one comparison covers both ends.
    if (static_cast<std::size_t>(c.op) >= std::size(kOperationNames) ||
        static_cast<std::size_t>(c.easing) >= std::size(kEasingNames))
        return "invalid-operation-or-easing";
    if (!is_valid_camera_pose(c.pose) || !is_valid_camera_vector(c.focus)) return "invalid-pose";
    if (c.durationMs > kMaxDurationMs) return "invalid-duration";
    if (!(std::isfinite(c.radius) && c.radius >= 0.1 && c.radius <= 50) || !finite_within(c.height, 50) ||
        !finite_within(c.startAngle, 360000) || !finite_within(c.sweepAngle, 3600))
        return "invalid-orbit";
    if (c.points.size() > kMaxPathPoints) return "too-many-points";
    // 64 bits wide, so that adding up many 32-bit durations can't wrap around and slip under the
    // limit.
    std::uint64_t total = 0;
    for (const PathPoint& point : c.points) {
        // A point must take at least 1 ms to reach, while its hold may be 0.
        if (!is_valid_camera_pose(point.pose) || point.durationMs < 1 || point.durationMs > kMaxDurationMs ||
            point.holdMs > kMaxDurationMs)
            return "invalid-path-point";
        total += std::uint64_t{point.durationMs} + point.holdMs;
    }
    // Each point may be within the limit and the path still too long: moves and holds count
    // together, so two points of 300,000 ms without holds just fit and one more millisecond fails.
    if (total > kMaxDurationMs) return "path-too-long";
    if (c.op == Operation::path && c.points.empty()) return "empty-path";
    if (c.op == Operation::orbit) {
        if (c.durationMs < 100) return "orbit-too-fast";
        // The extremes of the circle, not just its centre, must stay in the world. A focus at x =
        // 999,990 is valid alone, but with a radius of 20 it reaches 1,000,010 and is refused.
        const double bounds[] = {c.focus[0] - c.radius, c.focus[0] + c.radius, c.focus[1] - c.radius,
                                 c.focus[1] + c.radius, c.focus[2] + c.height};
        bool inside = is_valid_camera_vector(c.focus) && c.radius >= 0;
        for (double b : bounds) inside = inside && finite_within(b, 1e6);
        if (!inside) return "orbit-out-of-world-bounds";
    }
    if (c.op == Operation::reset && c.durationMs > 10000) return "reset-too-long";
    return {};
}

std::string write_camera_command_json(const Command& c) {
    // An empty result means the command was invalid; the reason is available from
    // validate_camera_command.
    if (!validate_camera_command(c).empty()) return {};
    json points = json::array();
    for (const PathPoint& point : c.points)
        points.push_back(json{{"pose", pose_json(point.pose)}, {"durationMs", point.durationMs}, {"holdMs", point.holdMs}});
    // Every field is written whatever the operation, because the parser demands them all.
    const json body = {{"version", 1},
                       {"op", camera_operation_name(c.op)},
                       {"pose", pose_json(c.pose)},
                       {"focus", json{{"x", c.focus[0]}, {"y", c.focus[1]}, {"z", c.focus[2]}}},
                       {"durationMs", c.durationMs},
                       {"easing", camera_easing_name(c.easing)},
                       {"loop", c.loop},
                       {"radius", c.radius},
                       {"height", c.height},
                       {"startAngle", c.startAngle},
                       {"sweepAngle", c.sweepAngle},
                       {"points", points}};
    return body.dump();  // std::map keeps the keys in ascending order
}

ParsedCommand parse_camera_command_json(std::string_view body) {
    // Checked before parsing, so an oversized body costs no parsing work.
    if (body.empty() || body.size() > kMaxCommandBodyBytes) return {std::nullopt, "invalid-command-size"};
    try {
        const json doc = json::parse(body);
        if (!doc.is_object()) return {std::nullopt, "malformed-camera-command"};
        const json& version = doc.at("version");
        // 1 and 1.0 both pass; the string "1" doesn't.
        if (!version.is_number() || version.get<double>() != 1.0) return {std::nullopt, "unsupported-camera-version"};
        // A value that isn't a string throws and ends as malformed, while a string that names no
        // operation gets its own code below.
        const auto op = parse_camera_operation(doc.at("op").get<std::string>());
        const auto easing = parse_camera_easing(doc.at("easing").get<std::string>());
        if (!op || !easing) return {std::nullopt, "invalid-operation-or-easing"};
        Command c;
        c.op = *op;
        c.easing = *easing;
        c.pose = read_pose(doc.at("pose"));
        const json& focus = doc.at("focus");
        if (!focus.is_object()) return {std::nullopt, "malformed-camera-command"};
        c.focus = {read_camera_number(focus, "x"), read_camera_number(focus, "y"), read_camera_number(focus, "z")};
        c.durationMs = read_duration(doc, "durationMs");
        const json& loop = doc.at("loop");
        if (!loop.is_boolean()) return {std::nullopt, "malformed-camera-command"};
        c.loop = loop.get<bool>();
        c.radius = read_camera_number(doc, "radius");
        c.height = read_camera_number(doc, "height");
        c.startAngle = read_camera_number(doc, "startAngle");
        c.sweepAngle = read_camera_number(doc, "sweepAngle");
        const json& points = doc.at("points");
        // The count is checked before the loop, so a long array is refused before any of its
        // points is read.
        if (!points.is_array() || points.size() > kMaxPathPoints) return {std::nullopt, "invalid-path-points"};
        for (const json& entry : points) {
            if (!entry.is_object()) return {std::nullopt, "malformed-camera-command"};
            c.points.push_back(PathPoint{read_pose(entry.at("pose")), read_duration(entry, "durationMs"),
                                         read_duration(entry, "holdMs")});
        }
        // Up to here mostly the shape has been checked. The ranges and the rules between fields
        // come from the writer's validator, whose code goes to the caller as it is.
        std::string code = validate_camera_command(c);
        if (!code.empty()) return {std::nullopt, std::move(code)};
        return {std::move(c), {}};
    } catch (const std::exception&) {
        // Syntax errors, missing keys, wrong types and Malformed all end in this one code; the
        // exception's own text is dropped.
        return {std::nullopt, "malformed-camera-command"};
    }
}

std::string write_camera_pose_sample(const PoseSample& s) {
    if (!is_valid_camera_pose(s.pose) || !is_valid_camera_vector(s.player)) return {};
    // The sample is flat: the pose's seven keys share the top level with the flags, unlike a
    // command, where the pose is an object of its own.
    json out = pose_json(s.pose);
    out["version"] = 1;
    out["ready"] = s.ready;
    out["active"] = s.active;
    out["moving"] = s.moving;
    out["playerX"] = s.player[0];
    out["playerY"] = s.player[1];
    out["playerZ"] = s.player[2];
    out["sampleTimeMs"] = s.sampleTimeMs;
    return out.dump();
}

std::optional<PoseSample> parse_camera_pose_sample(std::string_view text) {
    if (text.empty() || text.size() > kMaxPoseSampleBytes) return std::nullopt;
    try {
        const json doc = json::parse(text);
        if (!doc.is_object()) return std::nullopt;
        const json& version = doc.at("version");
        if (!version.is_number() || version.get<double>() != 1.0) return std::nullopt;
        PoseSample s;
        // Reads the pose from the document itself, matching the flat layout of
        // write_camera_pose_sample.
        s.pose = read_pose(doc);
        s.player = {read_camera_number(doc, "playerX"), read_camera_number(doc, "playerY"),
                    read_camera_number(doc, "playerZ")};
        for (auto [key, field] : {std::pair{"ready", &s.ready}, {"active", &s.active}, {"moving", &s.moving}}) {
            const json& value = doc.at(key);
            if (!value.is_boolean()) return std::nullopt;
            *field = value.get<bool>();
        }
        const json& time = doc.at("sampleTimeMs");
        // Only whole-number JSON types pass, so 12.0 and -1 are refused. Reading it as an integer
        // keeps times above 2^53 exact, which a double wouldn't.
        if (!time.is_number_unsigned() && !(time.is_number_integer() && time.get<std::int64_t>() >= 0)) return std::nullopt;
        s.sampleTimeMs = time.get<std::uint64_t>();
        if (!is_valid_camera_pose(s.pose) || !is_valid_camera_vector(s.player)) return std::nullopt;
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Checks a reply's phase against the operation it answers; an unknown phase is refused.
bool is_expected_camera_phase(Operation op, bool ok, std::string_view phase, bool unsolicited) {
    const bool motion = op == Operation::move || op == Operation::path || op == Operation::orbit;
    // The operation plays no part for a message nobody asked for: only a successful reset is
    // expected.
    if (unsolicited) return ok && phase == "reset";
    // Any operation can fail with an error, but only move, path and orbit can be cancelled.
    if (!ok) return phase == "error" || (phase == "cancelled" && motion);
    // For move, path and orbit both "applied" and "completed" fit; the other operations, such as
    // fov or stop, have "applied" alone. Query and reset answer with phases of their own.
    if (phase == "applied") return op != Operation::reset && op != Operation::query;
    if (phase == "completed") return motion;
    if (phase == "state") return op == Operation::query;
    if (phase == "reset") return op == Operation::reset;
    return false;
}

}  // namespace VekMP::Camera
