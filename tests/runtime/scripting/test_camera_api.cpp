// The camera functions of the script API: argument rules, the commands they hand to the host,
// the state they read back, and both spellings.

#include <gtest/gtest.h>

#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;
using Op = VekMP::Camera::Operation;

namespace {

// Drives the camera functions from Lua and compares two things: what each call returned to the
// script, and what arrived in the host's camera_commands and camera_poses. Tables of cases become
// one script through lines, and run reads the first result of each call back as text. An accepted
// command returns its running number and a refused one returns false without using a number. Tests
// that need a camera state start the script first, set the state on the host, and then fire the
// event "go" so that the calls see it.
std::string text(const VekMP::ScriptValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    // Drops the fraction, so a whole number reads the same whether it arrived as an integer or a
    // double.
    if (auto* d = std::get_if<double>(&v)) return std::to_string(static_cast<long long>(*d));
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return "nil";
}

// Runs each line as `report(<line>)` and returns what each call gave.
std::vector<std::string> run(SingleScript& script) {
    std::vector<std::string> out;
    // Only the first value is kept. A report without arguments reads as nil.
    for (const auto& event : script.reports()) out.push_back(event.arguments.empty() ? "nil" : text(event.arguments[0]));
    return out;
}

// One report per line keeps result i next to call i. A call that raises an error would end the
// script there, so such cases are wrapped in pcall.
std::string lines(const std::vector<std::string>& calls) {
    std::string code = report_prelude;
    for (const auto& call : calls) code += "report(" + call + ")\n";
    return code;
}

// Names all seven keys, so it is a complete pose even when no camera state can fill gaps.
const char* kPose = "{x = 1, y = 2, z = 3, pitch = 0, yaw = 0, roll = 0, fov = 90}";

}  // namespace

TEST(ScriptCamera, ArgumentRulesWithoutAReadyState) {
    // The expected numbers count accepted commands across the whole list, so command n is sent[n -
    // 1] below, and a new accepted case shifts all later ones. Durations must be whole: 600000
    // passes, while 600001, -1 and 1500.5 do not. An unknown easing name is refused, but a number
    // in its place is ignored. In the pcall cases the reported value is pcall's status, so false
    // there means that the function raised an error and not that it returned false.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(SetCameraPos("10", "20", "30"))", "1"},
        {"setCameraPos()", "2"},
        {R"(SetCameraRot(10, 20, "5"))", "3"},
        {"SetCameraFOV(10)", "false"},
        {"SetCameraFOV(150)", "4"},
        {"SetCameraPose({x = 1})", "false"},  // all seven keys are needed without a ready state
        {std::string("MoveCameraTo(") + kPose + ", 1500.5)", "false"},
        {std::string("MoveCameraTo(") + kPose + ", -1)", "false"},
        {std::string("MoveCameraTo(") + kPose + ", 600001)", "false"},
        {std::string("MoveCameraTo(") + kPose + R"(, 1000, "Linear"))", "false"},
        {std::string("moveCameraTo(") + kPose + ", 600000, 5)", "5"},
        {"PlayCameraPath({})", "false"},
        {std::string("PlayCameraPath({") + kPose + ", {yaw = 90, durationMs = 500, holdMs = 10}}, 5)", "6"},
        {std::string("PlayCameraPath({") + kPose + R"(}, {easing = "fast"}))", "false"},
        {"OrbitCamera({x = 0, y = 0, z = 0})", "false"},
        {"OrbitCamera({x = 0, y = 0, z = 0}, {durationMs = 100, loop = true, radius = 3})", "7"},
        {"OrbitCamera({x = 0, y = 0})", "false"},
        {"ResetCameraPos(20000)", "false"},
        {R"(ResetCameraPos("500"))", "8"},
        {"StopCameraMovement()", "9"},
        {"RequestCameraState()", "10"},
        {"GetCameraPos()", "false"},
        {"GetCameraState()", "false"},
        {"UpdateCameraPose({fov = 60})", "false"},
        {"pcall(SetCameraPose, nil)", "false"},
        {"pcall(MoveCameraTo, 5, 1000)", "false"},
        {R"(pcall(PlayCameraPath, "abc"))", "false"},
        // Durations past 32 bits must not wrap into the range.
        {std::string("MoveCameraTo(") + kPose + ", 4294967296 + 1000)", "false"},
        {"ResetCameraPos(4294967296)", "false"},
        // A focus needs all three coordinates as numbers even when the rest would pass.
        {"OrbitCamera({x = 0, y = 0}, {durationMs = 100})", "false"},
        {R"(OrbitCamera({x = 0, y = 0, z = "1"}, {durationMs = 100}))", "false"},
        {std::string("PlayCameraPath({") + kPose + "}, {durationMs = 4294967296 + 1000})", "false"},
    };
    std::vector<std::string> calls;
    for (const auto& c : cases) calls.push_back(c.first);
    SingleScript script(lines(calls));
    ASSERT_TRUE(script.started);
    const auto results = run(script);
    // The counts must match before results are paired with cases by index.
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].second) << cases[i].first;

    const auto& sent = script.host.camera_commands;
    // Ten accepted calls, ten commands: refused ones do not reach the host.
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0].op, Op::position);
    // Numeric strings pass as coordinates here. Without a state the angles become 0 and the fov
    // 90.
    EXPECT_EQ(sent[0].pose, (VekMP::Camera::Pose{10, 20, 30, 0, 0, 0, 90}));
    EXPECT_EQ(sent[2].pose.roll, 0);  // a numeric string is no roll
    EXPECT_EQ(sent[2].pose.yaw, 20);
    // The longest accepted duration. The easing argument was the number 5, so the default, smooth,
    // applies.
    EXPECT_EQ(sent[4].durationMs, 600000u);
    EXPECT_EQ(sent[4].easing, VekMP::Camera::Easing::smooth);
    // The second point keeps the first point's values it does not name.
    ASSERT_EQ(sent[5].points.size(), 2u);
    // Neither the point nor the options gave a duration, so the default of 2000 is used.
    EXPECT_EQ(sent[5].points[0].durationMs, 2000u);
    // The point names only yaw; x, y, z and the fov of 90 come from the point before it. The order
    // is x, y, z, pitch, yaw, roll, fov.
    EXPECT_EQ(sent[5].points[1].pose, (VekMP::Camera::Pose{1, 2, 3, 0, 90, 0, 90}));
    EXPECT_EQ(sent[5].points[1].holdMs, 10u);
    EXPECT_EQ(sent[6].op, Op::orbit);
    EXPECT_TRUE(sent[6].loop);
    EXPECT_EQ(sent[6].radius, 3);
    // The options gave no height, so this is the default.
    EXPECT_EQ(sent[6].height, 2);
    EXPECT_EQ(sent[7].op, Op::reset);
    // The duration was passed as the string "500", which is not taken as a number and leaves 0.
    EXPECT_EQ(sent[7].durationMs, 0u);
    EXPECT_EQ(sent[9].op, Op::query);
}

TEST(ScriptCamera, ReadyStateFillsPartialPosesAndTheGetters) {
    // The calls sit in an event handler because the state is set only after the script has
    // started.
    SingleScript script(report_prelude + R"(
        function run()
            report(SetCameraPose({x = 1}))
            report(GetCameraPos().x, GetCameraRot().yaw, GetCameraFOV(), getCameraState().sampleTimeMs,
                   GetCameraRot().pitch, GetCameraRot().roll, GetCameraPos().z, GetCameraRot().z)
            report(UpdateCameraPose({fov = 60}))
            report(UpdateCameraPose({fov = 10}))
            report(SetCameraRot(10, 20))
        end
        addEvent("go")
        addEventHandler("go", root, run)
    )");
    ASSERT_TRUE(script.started);
    CameraStreamState state;
    // Seven different values, so a swapped field would show up: x 5, y 6, z 7, pitch 1, yaw 45,
    // roll 3, fov 80.
    state.pose = {5, 6, 7, 1, 45, 3, 80};
    state.ready = true;
    state.active = true;
    state.sampleTimeMs = 99;
    // Must be set before the event is delivered, since the handler reads it during that call.
    script.host.camera_state = state;
    script.runtime->deliver_event("test", "go", {}, "test");
    const auto reports = script.reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(text(reports[0].arguments[0]), "1");
    // Only x comes from the script; the other six values are filled from the state.
    EXPECT_EQ(script.host.camera_commands.at(0).pose, (VekMP::Camera::Pose{1, 6, 7, 1, 45, 3, 80}));
    // A rotation without a roll levels the camera whatever roll it had.
    EXPECT_EQ(text(reports[4].arguments[0]), "2");
    // The position still has x 5 and not 1, because the host only records commands and leaves its
    // state as it was. This is the second command: the UpdateCameraPose calls in between add none.
    EXPECT_EQ(script.host.camera_commands.at(1).pose, (VekMP::Camera::Pose{5, 6, 7, 10, 20, 0, 80}));
    // The getters read the host's state and not the pose just sent.
    EXPECT_EQ(text(reports[1].arguments[0]), "5");
    EXPECT_EQ(text(reports[1].arguments[1]), "45");
    EXPECT_EQ(text(reports[1].arguments[2]), "80");
    EXPECT_EQ(text(reports[1].arguments[3]), "99");
    ASSERT_EQ(reports[1].arguments.size(), 8u);
    EXPECT_EQ(text(reports[1].arguments[4]), "1");
    EXPECT_EQ(text(reports[1].arguments[5]), "3");
    EXPECT_EQ(text(reports[1].arguments[6]), "7");
    // A rotation table has no z, so it does not carry position fields along.
    EXPECT_EQ(text(reports[1].arguments[7]), "nil");
    EXPECT_EQ(text(reports[2].arguments[0]), "true");
    EXPECT_EQ(text(reports[3].arguments[0]), "false");  // fov below 15
    // A live pose goes to its own list. There is one entry because the update with fov 10 was
    // refused.
    ASSERT_EQ(script.host.camera_poses.size(), 1u);
    EXPECT_EQ(script.host.camera_poses[0].fov, 60);
}

// What each changing function puts into its command: focus, options, easing, path points.
TEST(ScriptCamera, CommandsCarryTheirOptionsAndPoints) {
    // 32 points are the longest path accepted, and the next string adds one more to cross the
    // limit.
    const std::string path32 = [] {
        std::string points = "{";
        for (int i = 0; i < 32; ++i) points += std::string(i == 0 ? "" : ", ") + kPose;
        return points + "}";
    }();
    // Cuts off the closing brace, appends a point and closes the table again.
    const std::string path33 = path32.substr(0, path32.size() - 1) + ", " + kPose + "}";
    // Only the first five are accepted. An option of the wrong type, such as easing = 5, loop = 1
    // or radius = "3", makes the whole call fail and is not replaced by its default. The pose
    // behind __index is refused because values supplied by a metatable do not count as given. NaN
    // and infinity fail too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SetCameraLookAt(1, 2, 3)", "1"},
        {std::string("MoveCameraTo(") + kPose + R"(, 1000, "in"))", "2"},
        {std::string("PlayCameraPath({") + kPose + R"(}, {durationMs = 1000, loop = true, easing = "linear"}))", "3"},
        {R"(OrbitCamera({x = 4, y = 5, z = 6}, {durationMs = 100, height = 4, startAngle = 10, sweepAngle = 90, easing = "out"}))", "4"},
        {"PlayCameraPath(" + path32 + ")", "5"},
        {"PlayCameraPath(" + path33 + ")", "false"},
        {std::string("PlayCameraPath({") + kPose + ", 5})", "false"},
        {std::string("PlayCameraPath({") + kPose + ", {durationMs = 0}})", "false"},
        {"OrbitCamera({x = 0, y = 0, z = 0}, {durationMs = 100, easing = 5})", "false"},
        {"OrbitCamera({x = 0, y = 0, z = 0}, {durationMs = 100, loop = 1})", "false"},
        {R"(OrbitCamera({x = 0, y = 0, z = 0}, {durationMs = 100, radius = "3"}))", "false"},
        {"OrbitCamera({x = 0, y = 0, z = 0}, {durationMs = 100, height = 0/0})", "false"},
        {std::string("SetCameraPose(setmetatable({}, {__index = ") + kPose + "}))", "false"},
        {"SetCameraPose({x = 1/0, y = 0, z = 0, pitch = 0, yaw = 0, roll = 0, fov = 90})", "false"},
    };
    std::vector<std::string> calls;
    for (const auto& c : cases) calls.push_back(c.first);
    SingleScript script(lines(calls));
    ASSERT_TRUE(script.started) << script.host.dump();
    const auto results = run(script);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].second) << cases[i].first;

    const auto& sent = script.host.camera_commands;
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].op, Op::look_at);
    EXPECT_EQ(sent[0].focus, (std::array<double, 3>{1, 2, 3}));
    // A look-at command carries just the focus; its pose stays at the defaults.
    EXPECT_EQ(sent[0].pose, VekMP::Camera::Pose{});
    EXPECT_EQ(sent[1].easing, VekMP::Camera::Easing::in);
    EXPECT_EQ(sent[1].durationMs, 1000u);
    // For a path the duration from the options lands in the command itself.
    EXPECT_EQ(sent[2].durationMs, 1000u);
    EXPECT_TRUE(sent[2].loop);
    EXPECT_EQ(sent[2].easing, VekMP::Camera::Easing::linear);
    EXPECT_EQ(sent[3].focus, (std::array<double, 3>{4, 5, 6}));
    EXPECT_EQ(sent[3].height, 4);
    EXPECT_EQ(sent[3].startAngle, 10);
    EXPECT_EQ(sent[3].sweepAngle, 90);
    // The options gave a height but no radius, so 5 is the default.
    EXPECT_EQ(sent[3].radius, 5);
    EXPECT_EQ(sent[3].easing, VekMP::Camera::Easing::out);
    EXPECT_EQ(sent[4].points.size(), 32u);
}

// The host's answers: a refused command, a state that exists but is not ready or not active.
TEST(ScriptCamera, HostRefusalsAndStatesThatAreNotReady) {
    // Each run makes four reports, and the event is delivered twice: indices 0 to 3 belong to the
    // first round and 4 to 7 to the second.
    SingleScript script(report_prelude + R"(
        function run()
            report(SetCameraPos(1, 2, 3))
            report(type(GetCameraPos()), GetCameraFOV())
            local s = GetCameraState()
            report(s.ready, s.active, s.moving, s.playerX, s.playerY, s.playerZ, s.fov)
            report(UpdateCameraPose({fov = 60}))
        end
        addEvent("go")
        addEventHandler("go", root, run)
    )");
    ASSERT_TRUE(script.started);
    CameraStreamState state;
    state.pose = {5, 6, 7, 1, 45, 0, 80};
    state.playerX = 11;
    state.playerY = 12;
    state.playerZ = 13;
    state.ready = false;
    state.active = false;
    state.moving = true;
    script.host.camera_state = state;
    // Makes the host turn down commands, so a call with valid arguments can still fail.
    script.host.accept_camera_commands = false;
    ASSERT_TRUE(script.runtime->deliver_event("test", "go", {}, "test"));
    // Ready but not active: no live pose either.
    state.ready = true;
    // The host holds its own copy, so the changed state has to be assigned again.
    script.host.camera_state = state;
    script.host.accept_camera_commands = true;
    ASSERT_TRUE(script.runtime->deliver_event("test", "go", {}, "test"));
    const auto reports = script.reports();
    ASSERT_EQ(reports.size(), 8u) << script.host.dump();
    EXPECT_EQ(text(reports[0].arguments[0]), "false");
    // Without a ready state the getters give false and not an empty table or nil.
    EXPECT_EQ(reports[1].arguments, (VekMP::ScriptValueList{std::string("boolean"), false}));
    // GetCameraState still returns its table when not ready, with the flags telling the script how
    // far to rely on it.
    EXPECT_EQ(reports[2].arguments, (VekMP::ScriptValueList{false, false, true, std::int64_t{11}, std::int64_t{12},
                                                            std::int64_t{13}, std::int64_t{80}}));
    EXPECT_EQ(text(reports[3].arguments[0]), "false");
    // The number is 1 because the refused command of the first round took none.
    EXPECT_EQ(text(reports[4].arguments[0]), "1");
    // A ready state is enough to fill the angles and the fov, even though it is not active.
    EXPECT_EQ(script.host.camera_commands.at(0).pose, (VekMP::Camera::Pose{1, 2, 3, 1, 45, 0, 80}));
    // The getters need only ready, while UpdateCameraPose also needs active and fails in both
    // rounds.
    EXPECT_EQ(reports[5].arguments, (VekMP::ScriptValueList{std::string("table"), std::int64_t{80}}));
    EXPECT_EQ(text(reports[7].arguments[0]), "false");
    EXPECT_TRUE(script.host.camera_poses.empty());
}
