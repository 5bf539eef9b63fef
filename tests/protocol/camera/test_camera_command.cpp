// Camera commands: the checks and their codes, the body JSON both ways, the pose sample.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "protocol/camera_command.hpp"

using namespace VekMP::Camera;

namespace {

// Builds a default command for one operation and lets the optional callback alter it, so a table
// row states just what differs from the defaults. The default argument is an empty std::function,
// and calling an empty one throws std::bad_function_call, which is why it is tested first.
Command make(Operation op, const std::function<void(Command&)>& change = {}) {
    Command c;
    c.op = op;
    if (change) change(c);
    return c;
}

// Supplies a default pose, so a row using this helper exercises timing. Rows that need a bad pose
// inside a point build PathPoint themselves.
PathPoint point(std::uint32_t duration, std::uint32_t hold = 0) { return PathPoint{Pose{}, duration, hold}; }

}  // namespace

// Each row pairs a command with the first code the validator should return, and an empty code
// means valid. Where a command could break several rules, the expected code also fixes the order
// of the checks.
TEST(CameraCommand, ChecksInOrderWithTheirCodes) {
    // The row that uses this needs a capturing lambda; the other rows capture nothing.
    const double inf = INFINITY;
    struct Case {
        Command command;
        std::string code;
    };
    // Limits are tested from both sides where it matters. Two points of 300000 ms with a 1 ms hold
    // total 600001 and are too long, while 32 points of 18750 ms total exactly 600000 and pass. A
    // reset of 600001 ms gets invalid-duration rather than reset-too-long, so the general duration
    // check must run before the reset limit. An orbit with focus x at -999999.5 and radius 1
    // reaches -1000000.5, past the world edge, although the focus itself is in range.
    const std::vector<Case> cases = {
        {make(Operation::query), ""},
        {make(Operation::stop), ""},
        {make(static_cast<Operation>(11)), "invalid-operation-or-easing"},
        {make(Operation::move, [](Command& c) { c.easing = static_cast<Easing>(4); }), "invalid-operation-or-easing"},
        {make(Operation::pose, [](Command& c) { c.pose.fov = 14.9; }), "invalid-pose"},
        {make(Operation::pose, [](Command& c) { c.pose.fov = 150; }), ""},
        {make(Operation::pose, [&](Command& c) { c.pose.x = inf; }), "invalid-pose"},
        {make(Operation::look_at, [](Command& c) { c.focus[2] = 1e6 + 1; }), "invalid-pose"},
        {make(Operation::move, [](Command& c) { c.durationMs = 600001; }), "invalid-duration"},
        {make(Operation::move, [](Command& c) { c.radius = 0.09; }), "invalid-orbit"},
        {make(Operation::move, [](Command& c) { c.sweepAngle = 3601; }), "invalid-orbit"},
        {make(Operation::path, [](Command& c) { c.points.assign(33, point(1)); }), "too-many-points"},
        {make(Operation::path, [](Command& c) { c.points = {point(0)}; }), "invalid-path-point"},
        {make(Operation::path, [](Command& c) { c.points = {point(1, 600001)}; }), "invalid-path-point"},
        {make(Operation::path, [](Command& c) { c.points = {point(300000, 0), point(300000, 1)}; }), "path-too-long"},
        {make(Operation::path, [](Command& c) { c.points.assign(32, point(18750)); }), ""},
        {make(Operation::path), "empty-path"},
        {make(Operation::orbit, [](Command& c) { c.durationMs = 99; }), "orbit-too-fast"},
        {make(Operation::orbit, [](Command& c) { c.durationMs = 100; c.focus[0] = 999999; }), "orbit-out-of-world-bounds"},
        {make(Operation::orbit, [](Command& c) { c.durationMs = 1000; }), ""},
        {make(Operation::reset, [](Command& c) { c.durationMs = 10001; }), "reset-too-long"},
        {make(Operation::reset, [](Command& c) { c.durationMs = 10000; }), ""},
        {make(Operation::reset, [](Command& c) { c.durationMs = 600001; }), "invalid-duration"},
        {make(Operation::pose, [](Command& c) { c.pose.pitch = 360000; c.pose.fov = 15; }), ""},
        {make(Operation::pose, [](Command& c) { c.pose.yaw = 360001; }), "invalid-pose"},
        {make(Operation::move, [](Command& c) { c.radius = 50.5; }), "invalid-orbit"},
        {make(Operation::move, [](Command& c) { c.height = -50.5; }), "invalid-orbit"},
        {make(Operation::move, [](Command& c) { c.startAngle = 360001; }), "invalid-orbit"},
        {make(Operation::move), ""},  // orbit-only rules leave other operations alone
        {make(Operation::path, [](Command& c) { c.points = {PathPoint{Pose{0, 0, 0, 0, 0, 0, 151}, 10, 0}}; }),
         "invalid-path-point"},
        {make(Operation::orbit, [](Command& c) { c.durationMs = 100; c.focus[0] = -999999.5; c.radius = 1; }),
         "orbit-out-of-world-bounds"},
        {make(Operation::orbit, [](Command& c) { c.durationMs = 100; c.focus[2] = 999999; }), "orbit-out-of-world-bounds"},
    };
    // The index goes into the failure message because several rows share the same code, so the
    // code alone would not identify the row.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(validate_camera_command(cases[i].command), cases[i].code) << "case " << i;
    // Index 2 is the row with operation 11. A row inserted above it would make this check use a
    // different command, so add new rows further down.
    EXPECT_EQ(write_camera_command_json(cases[2].command), "");  // invalid: nothing to send
}

// Writes a command with many non-default fields and reads it back, then repeats the trip for each
// operation number. A field dropped by either the writer or the reader shows up as an inequality,
// provided its value here differs from the default.
TEST(CameraCommand, BodyRoundTripsAndIsCompactInKeyOrder) {
    Command c = make(Operation::path, [](Command& c) {
        c.pose = Pose{1.5, -2, 3, 10, 20, 30, 75};
        c.focus = {4, 5, 6};
        c.easing = Easing::out;
        c.loop = true;
        c.points = {PathPoint{Pose{1, 2, 3, 0, 90, 0, 60}, 1000, 250}, point(500)};
    });
    const std::string body = write_camera_command_json(c);
    ASSERT_FALSE(body.empty());
    // No string in this command contains a space, so any space found would be formatting added by
    // the writer.
    EXPECT_EQ(body.find(' '), std::string::npos);
    // These two comparisons sample the alphabetical key order: durationMs before easing, and
    // sweepAngle before version. The second also requires the version to be written as the integer
    // 1, directly after the colon.
    EXPECT_LT(body.find("\"durationMs\""), body.find("\"easing\""));
    EXPECT_LT(body.find("\"sweepAngle\""), body.find("\"version\":1"));
    const auto parsed = parse_camera_command_json(body);
    // Stops the test here on failure, because the next check dereferences the optional.
    ASSERT_TRUE(parsed.command.has_value()) << parsed.code;
    EXPECT_EQ(*parsed.command, c);
    // Operations 0 to 10 are the valid range, and the check table above uses 11 as the first
    // invalid number. A new operation means changing both places.
    for (int op = 0; op <= 10; ++op) {
        Command each = make(static_cast<Operation>(op), [](Command& c) {
            // One setting has to satisfy each operation's own rule: 1000 ms is slow enough for the
            // default orbit and below the 10000 ms reset limit, and the single point keeps path
            // from being refused as empty.
            c.durationMs = 1000;
            c.points = {point(100)};
        });
        // If the writer refused the command it would return an empty body, which the reader
        // rejects for its size, so the assertion below catches failures on either side.
        const auto again = parse_camera_command_json(write_camera_command_json(each));
        ASSERT_TRUE(again.command.has_value()) << camera_operation_name(each.op);
        EXPECT_EQ(*again.command, each);
    }
}

TEST(CameraCommand, BodyReaderCodes) {
    // A valid body made by the real writer serves as the base, so each altered row fails for its
    // one change and not for a missing key.
    const nlohmann::json good = nlohmann::json::parse(write_camera_command_json(make(Operation::move, [](Command& c) {
        c.durationMs = 1000;
    })));
    // Works on a copy, so changes do not build up from row to row.
    auto with = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json doc = good;
        change(doc);
        return doc.dump();
    };
    // The codes separate kinds of bad input. A missing version is malformed, but a version of 2 or
    // "1" is unsupported. An unknown operation name gets its own code, while a numeric op is
    // malformed. Whole-number floats such as 1500.0 are accepted for durationMs, and 1500.5 is
    // not. The 33 points are plain numbers rather than objects, so getting invalid-path-points
    // shows that the count is checked before the elements.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid-command-size"},
        {std::string(0x6001, ' '), "invalid-command-size"},
        {"{", "malformed-camera-command"},
        {"[1]", "malformed-camera-command"},
        {with([](auto& d) { d.erase("version"); }), "malformed-camera-command"},
        {with([](auto& d) { d["version"] = 2; }), "unsupported-camera-version"},
        {with([](auto& d) { d["version"] = 1.0; }), ""},
        {with([](auto& d) { d["version"] = "1"; }), "unsupported-camera-version"},
        {with([](auto& d) { d.erase("loop"); }), "malformed-camera-command"},
        {with([](auto& d) { d["op"] = "Move"; }), "invalid-operation-or-easing"},
        {with([](auto& d) { d["op"] = 5; }), "malformed-camera-command"},
        {with([](auto& d) { d["durationMs"] = 1500.0; }), ""},
        {with([](auto& d) { d["durationMs"] = 1500.5; }), "malformed-camera-command"},
        {with([](auto& d) { d["durationMs"] = -1; }), "malformed-camera-command"},
        {with([](auto& d) { d["loop"] = 1; }), "malformed-camera-command"},
        {with([](auto& d) { d["pose"]["fov"] = "90"; }), "malformed-camera-command"},
        {with([](auto& d) { d["pose"]["fov"] = 10; }), "invalid-pose"},
        {with([](auto& d) { d["points"] = nlohmann::json::array(); for (int i = 0; i < 33; ++i) d["points"].push_back(1); }),
         "invalid-path-points"},
        {with([](auto& d) { d["points"] = nlohmann::json::array({nlohmann::json{{"durationMs", 1}}}); }),
         "malformed-camera-command"},
    };
    for (const auto& [body, code] : cases) {
        const auto parsed = parse_camera_command_json(body);
        EXPECT_EQ(parsed.code, code) << body.substr(0, 200);
        // The command must be present exactly when the code is empty, so callers can test either
        // one. The message is cut to 200 characters because one body is 24577 spaces.
        EXPECT_EQ(parsed.command.has_value(), code.empty()) << body.substr(0, 200);
    }
}

// Round-trips a sample, then changes one key at a time to find what the reader refuses.
TEST(CameraCommand, PoseSampleBothWays) {
    PoseSample s{Pose{1, 2, 3, 4, 5, 6, 70}, {7, 8, 9}, true, true, false, 123456789012ull};
    const std::string text = write_camera_pose_sample(s);
    const auto back = parse_camera_pose_sample(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, s);
    PoseSample bad = s;
    // A player coordinate of 2e6 is out of range, and the writer reports that by returning an
    // empty string.
    bad.player[0] = 2e6;
    EXPECT_EQ(write_camera_pose_sample(bad), "");
    // Parses the good text afresh on each call, so every check differs from a valid sample in one
    // key.
    auto change = [&](const char* key, nlohmann::json value) {
        nlohmann::json doc = nlohmann::json::parse(text);
        doc[key] = std::move(value);
        return parse_camera_pose_sample(doc.dump()).has_value();
    };
    EXPECT_FALSE(change("sampleTimeMs", -1));
    EXPECT_FALSE(change("sampleTimeMs", 1.5));
    // Stricter than the command reader: a float is refused here even when it is whole, whereas
    // durationMs accepts 1500.0.
    EXPECT_FALSE(change("sampleTimeMs", 12.0));
    EXPECT_TRUE(change("unknown", 1));
    EXPECT_FALSE(change("ready", 1));
    EXPECT_FALSE(change("version", 2));
    EXPECT_FALSE(change("fov", 200));
    EXPECT_TRUE(change("sampleTimeMs", 0));
    EXPECT_FALSE(parse_camera_pose_sample("").has_value());
    EXPECT_FALSE(parse_camera_pose_sample(std::string(4097, ' ')).has_value());
    // A good sample padded with spaces: 4096 bytes are read, 4097 are not.
    EXPECT_TRUE(parse_camera_pose_sample(text + std::string(4096 - text.size(), ' ')).has_value());
    // Valid JSON is needed to test the size limit, since spaces alone would be refused at any
    // length. The padding subtraction is unsigned, so the sample text must stay shorter than the
    // limit.
    EXPECT_FALSE(parse_camera_pose_sample(text + std::string(4097 - text.size(), ' ')).has_value());
}

// Checks which result phase may follow which operation, given success or failure and whether the
// result was asked for.
TEST(CameraCommand, ResultPhasesPerOperation) {
    struct Case {
        Operation op;
        bool ok;
        const char* phase;
        bool unsolicited;
        bool expected;
    };
    // The accepted phase depends on the operation: move may report applied or completed, query
    // reports state, and reset reports reset. On failure, orbit may be cancelled but fov may not,
    // though fov may report error. With the unsolicited flag set, reset is accepted even against a
    // query, while applied is still refused.
    const Case cases[] = {
        {Operation::move, true, "applied", false, true},   {Operation::move, true, "completed", false, true},
        {Operation::pose, true, "completed", false, false}, {Operation::query, true, "state", false, true},
        {Operation::query, true, "applied", false, false}, {Operation::reset, true, "reset", false, true},
        {Operation::reset, true, "applied", false, false}, {Operation::orbit, false, "cancelled", false, true},
        {Operation::fov, false, "cancelled", false, false}, {Operation::fov, false, "error", false, true},
        {Operation::query, true, "reset", true, true},     {Operation::query, true, "applied", true, false},
        {Operation::move, true, "state", false, false},    {Operation::reset, true, "completed", false, false},
    };
    // The label leaves out ok and unsolicited, so the two rows for query with applied print the
    // same text when they fail.
    for (const auto& c : cases)
        EXPECT_EQ(is_expected_camera_phase(c.op, c.ok, c.phase, c.unsolicited), c.expected)
            << camera_operation_name(c.op) << " " << c.phase;
}
