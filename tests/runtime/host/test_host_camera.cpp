// The host object's camera: commands and their results raised in the owner's scripts, the live
// pose stream, the mod ending control and the pipe link changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "protocol/camera_command.hpp"
#include "tests/runtime/host/runtime_host_fixture.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::HostTesting;

// In one pass the mouse capture's request goes out before the camera's streamed pose.
TEST_F(RuntimeHostTest, OnePassAsksForTheMouseBeforeItStreamsTheCamera) {
    VekMP::Camera::Command take;
    take.op = VekMP::Camera::Operation::position;
    const auto id = host->camera_submit_command("test", take);
    ASSERT_TRUE(id.has_value());
    VekMP::Camera::PoseSample state;
    state.ready = true;
    state.active = true;
    state.sampleTimeMs = 7;
    ASSERT_TRUE(host->handle_camera_result(result(
        "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), static_cast<std::int64_t>(*id),
                            true, std::string("applied"), std::string(), VekMP::Camera::write_camera_pose_sample(state)})));
    VekMP::Camera::Pose pose;
    pose.x = 1;
    ASSERT_TRUE(host->camera_update_pose("test", pose));
    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    at_mod();
    host->tick_input(clock.tick_ms);
    std::vector<std::string> events;
    for (const auto& line : at_mod()) events.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(events, (std::vector<std::string>{"mouseCapture:v1", "cameraCommand:v1"}));
}

// The live pose stream: one pose at a time and at most one every 17 ms, the newest pending pose
// going out; the answer to a streamed pose is no script event, its failure and its silence are.
TEST_F(RuntimeHostTest, CameraPosesStreamOneAtATimeAndEndOnFailureOrSilence) {
    using namespace VekMP::Camera;
    auto answer = [&](std::int64_t id, bool ok, const char* phase, const char* error) {
        PoseSample s;
        s.ready = true;
        s.active = true;
        s.sampleTimeMs = 7;
        return host->handle_camera_result(result(
            "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), id, ok,
                                std::string(phase), std::string(error), ok ? write_camera_pose_sample(s) : std::string()}));
    };
    auto pose_at = [](double x) {
        Pose p;
        p.x = x;
        return p;
    };
    // The streamed poses that reached the mod since the last look: their x and request id.
    auto streamed = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& line : at_mod()) {
            if (line.rfind("cameraCommand:v1 ", 0) != 0 || line.find("\"op\":\"pose\"") == std::string::npos) continue;
            const auto x = line.find("\"x\":", line.find("\"pose\":{"));
            std::istringstream words(line);
            std::string event, owner;
            std::int64_t generation = 0, id = 0;
            words >> event >> owner >> generation >> id;
            out.emplace_back(line.substr(x + 4, line.find_first_of(",}", x) - x - 4), id);
        }
        return out;
    };
    auto take = [&] {
        Command c;
        c.op = Operation::position;
        const auto id = host->camera_submit_command("test", c);
        return id && answer(static_cast<std::int64_t>(*id), true, "applied", "");
    };
    Command first;
    first.op = Operation::position;
    const auto id = host->camera_submit_command("test", first);
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(1))) << "no sample of the owner yet";
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*id), true, "applied", ""));
    EXPECT_FALSE(host->camera_update_pose("other", pose_at(1))) << "not the owner";
    Pose wide = pose_at(1);
    wide.fov = 151;
    EXPECT_FALSE(host->camera_update_pose("test", wide));
    at_mod();
    const auto results = log_count("camera result");

    const std::uint64_t t = clock.tick_ms;
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(2)));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(3)));
    host->tick_input(t);
    auto sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "3.0") << "the newest pending pose goes";
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(4)));
    host->tick_input(t + 17);
    EXPECT_TRUE(streamed().empty()) << "one streamed pose at a time";
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    host->tick_input(t + 17);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "4.0");
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(5)));
    host->tick_input(t + 33);
    EXPECT_TRUE(streamed().empty()) << "17 ms between two poses";
    host->tick_input(t + 34);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(log_count("camera result"), results) << "answers to streamed poses raise nothing";

    // A failed streamed pose is told to the script and drops the pose waiting behind it.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(6)));
    ASSERT_TRUE(answer(sent[0].second, false, "error", "camera-rig-write-failed"));
    EXPECT_EQ(log_count("[test] stream error camera-rig-write-failed"), 1u);
    host->tick_input(t + 100);
    EXPECT_TRUE(streamed().empty());

    // A streamed pose left unanswered for more than 2000 ms ends the camera.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(7)));
    host->tick_input(t + 200);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(8)));
    host->tick_input(t + 2200);
    EXPECT_EQ(log_count("stream error camera-stream-timeout"), 0u);
    host->tick_input(t + 2201);
    EXPECT_EQ(log_count("[test] stream error camera-stream-timeout"), 1u);
    const auto after = at_mod();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& l) { return l.rfind("cameraRelease:v1 test", 0) == 0; }),
              1) << "the camera is given back";
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(9)));

    // A new command drops the pose waiting to be streamed; a query does not.
    ASSERT_TRUE(take());
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(10)));
    Command query;
    query.op = Operation::query;
    ASSERT_TRUE(host->camera_submit_command("test", query).has_value());
    host->tick_input(t + 3000);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(11)));
    ASSERT_TRUE(take());
    host->tick_input(t + 4000);
    EXPECT_TRUE(streamed().empty());

    // The camera's owner releasing it drops the waiting pose and the stream.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(12)));
    host->tick_input(t + 5000);
    ASSERT_EQ(streamed().size(), 1u);
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(13)));
    host->camera_release_owned_by("test");
    host->tick_input(t + 9000);
    EXPECT_TRUE(streamed().empty());
    EXPECT_EQ(log_count("camera-stream-timeout"), 1u) << "a released stream does not time out";
}

// The owner keeps the camera over its own reset while a newer command waits, but the reset's
// sample says the camera is not active: no pose is taken until a sample says it is again. A lost
// link ends the camera and tells its owner.
TEST_F(RuntimeHostTest, APoseNeedsTheOwnersSampleToSayActive) {
    using namespace VekMP::Camera;
    auto answer = [&](std::int64_t id, const char* phase, bool active) {
        PoseSample s;
        s.ready = true;
        s.active = active;
        return host->handle_camera_result(result(
            "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), id, true,
                                std::string(phase), std::string(), write_camera_pose_sample(s)}));
    };
    Pose pose;
    pose.x = 1;
    Command position;
    position.op = Operation::position;
    const auto taken = host->camera_submit_command("test", position);
    ASSERT_TRUE(taken && answer(static_cast<std::int64_t>(*taken), "applied", true));
    ASSERT_TRUE(host->camera_update_pose("test", pose));

    Command reset;
    reset.op = Operation::reset;
    const auto reset_id = host->camera_submit_command("test", reset);
    const auto newer = host->camera_submit_command("test", position);
    ASSERT_TRUE(reset_id && newer);
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*reset_id), "reset", false));
    EXPECT_FALSE(host->camera_update_pose("test", pose)) << "the stored sample says not active";
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*newer), "applied", true));
    EXPECT_TRUE(host->camera_update_pose("test", pose));

    // The link lost: the owner's scripts hear it once; the reconnection finds nobody to tell.
    host->on_ipc_connection_changed(false);
    host->on_ipc_connection_changed(true);
    EXPECT_EQ(log_count("[test] camera reset ipc-disconnected"), 1u);
    EXPECT_EQ(log_count("camera reset ipc-reconnected"), 0u);
    EXPECT_FALSE(host->camera_update_pose("test", pose));
}

namespace {

// Camera helpers over the host fixture: the mod's answers and the poses streamed to it.
class HostCameraTest : public RuntimeHostTest {
protected:
    static VekMP::Camera::PoseSample sample(bool ready, bool active, std::uint64_t time_ms = 7) {
        VekMP::Camera::PoseSample s;
        s.ready = ready;
        s.active = active;
        s.sampleTimeMs = time_ms;
        return s;
    }
    static VekMP::Camera::Pose pose_at(double x) {
        VekMP::Camera::Pose p;
        p.x = x;
        return p;
    }
    static VekMP::Camera::Command command(VekMP::Camera::Operation op) {
        VekMP::Camera::Command c;
        c.op = op;
        return c;
    }
    // A "cameraResult:v1" from the mod for the current link; an empty sample when `s` is none.
    bool answer(const std::string& owner, std::int64_t id, bool ok, const char* phase, const char* error,
                const std::optional<VekMP::Camera::PoseSample>& s) {
        return host->handle_camera_result(
            result("cameraResult:v1", {owner, static_cast<std::int64_t>(host->relay_generation()), id, ok,
                                       std::string(phase), std::string(error),
                                       s ? VekMP::Camera::write_camera_pose_sample(*s) : std::string()}));
    }
    // `resource` takes the camera: a position command the mod applies with a ready, active camera.
    bool take(const std::string& resource) {
        const auto id = host->camera_submit_command(resource, command(VekMP::Camera::Operation::position));
        return id && answer(resource, static_cast<std::int64_t>(*id), true, "applied", "", sample(true, true));
    }
    // The streamed poses that reached the mod since the last look: their x and request id.
    std::vector<std::pair<std::string, std::int64_t>> streamed() {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& line : at_mod()) {
            if (line.rfind("cameraCommand:v1 ", 0) != 0 || line.find("\"op\":\"pose\"") == std::string::npos) continue;
            const auto x = line.find("\"x\":", line.find("\"pose\":{"));
            std::istringstream words(line);
            std::string event, owner;
            std::int64_t generation = 0, id = 0;
            words >> event >> owner >> generation >> id;
            out.emplace_back(line.substr(x + 4, line.find_first_of(",}", x) - x - 4), id);
        }
        return out;
    }
    // The runtime log line holding `text`, empty when none does.
    std::string line_with(const std::string& text) {
        for (const auto& line : log_lines())
            if (line.find(text) != std::string::npos) return line;
        return {};
    }
};

}  // namespace

// A live pose is kept only for the camera's owner, and only while the owner's last sample says
// the camera is ready and active and the pipe is up; another resource's sample (from a query)
// gives it no pose.
TEST_F(HostCameraTest, APoseIsTakenOnlyForTheOwnersReadyActiveCamera) {
    using VekMP::Camera::Operation;
    struct Row {
        const char* name;
        const char* resource;  // the one updating the pose; "test" takes the camera first
        bool ready;
        bool active;
        bool taken;
    };
    const Row rows[] = {
        {"owner, ready and active", "test", true, true, true},
        {"owner, camera not ready", "test", false, true, false},
        {"owner, camera not active", "test", true, false, false},
        {"another resource, its query's sample ready and active", "other", true, true, false},
    };
    for (const Row& row : rows) {
        const bool owner_row = std::string(row.resource) == "test";
        const auto taken = host->camera_submit_command("test", command(Operation::position));
        ASSERT_TRUE(taken) << row.name;
        ASSERT_TRUE(answer("test", static_cast<std::int64_t>(*taken), true, "applied", "",
                           owner_row ? sample(row.ready, row.active) : sample(true, true)))
            << row.name;
        if (!owner_row) {
            const auto query = host->camera_submit_command(row.resource, command(Operation::query));
            ASSERT_TRUE(query) << row.name;
            ASSERT_TRUE(answer(row.resource, static_cast<std::int64_t>(*query), true, "state", "",
                               sample(row.ready, row.active)))
                << row.name;
            ASSERT_TRUE(host->camera_get_state(row.resource)) << row.name;
        }
        EXPECT_EQ(host->camera_update_pose(row.resource, pose_at(1)), row.taken) << row.name;
        host->camera_release_owned_by("test");
        host->camera_release_owned_by("other");
    }
    // The pipe lost, before the run loop tells the host: no pose is taken.
    ASSERT_TRUE(take("test"));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(1)));
    link_down();
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(2)));
}

// Results reach the owner's scripts with the mod's sample. The mod ending control (its "reset"
// without a request) is told as a camera reset with its reason and sample; it ends the pose
// stream: the streamed pose still waiting for its answer does not time out later, and a pose
// updated before the reset is not sent once nobody owns the camera.
TEST_F(HostCameraTest, TheModEndingControlIsAResetThatEndsTheStream) {
    using VekMP::Camera::Operation;
    const auto taken = host->camera_submit_command("test", command(Operation::position));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(answer("test", static_cast<std::int64_t>(*taken), true, "applied", "", sample(true, true, 4242)));
    const std::string applied = line_with("[test] camera result " + std::to_string(*taken) + " true applied ");
    EXPECT_NE(applied.find("4242"), std::string::npos) << "the result's sample reaches the script: " << applied;

    const std::uint64_t t = clock.tick_ms;
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(1)));
    host->tick_input(t);
    ASSERT_EQ(streamed().size(), 1u);
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(2)));
    ASSERT_TRUE(answer("test", 0, true, "reset", "camera-session-disconnected", sample(true, false, 5151)));
    const std::string reset = line_with("[test] camera reset camera-session-disconnected ");
    EXPECT_NE(reset.find("5151"), std::string::npos) << reset;
    EXPECT_EQ(log_count("camera result 0 "), 0u) << "the mod's reset is no command result";
    host->tick_input(t + 17);
    host->tick_input(t + 2500);
    EXPECT_TRUE(streamed().empty());
    EXPECT_EQ(log_count("camera-stream-timeout"), 0u) << "the streamed pose ended with the reset";
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(3)));

    // Taken again, a pose waits (nothing streamed is outstanding) when the mod ends control.
    ASSERT_TRUE(take("test"));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(4)));
    ASSERT_TRUE(answer("test", 0, true, "reset", "camera-view-target-replaced", sample(true, false)));
    EXPECT_EQ(log_count("[test] camera reset camera-view-target-replaced"), 1u);
    host->tick_input(t + 3000);
    EXPECT_TRUE(streamed().empty()) << "a pose waiting for the stream goes only to the owner's camera";
}

// An internal event the pipe cannot take (its queue full) is refused and logged as a warning.
TEST_F(HostCameraTest, AnInternalEventThePipeCannotTakeIsLogged) {
    using VekMP::Camera::Operation;
    for (std::size_t i = 0; i < VekMP::Pipe::kQueueLimit; ++i)
        ASSERT_TRUE(host->trigger_server_event("test", "fill", {})) << i;
    EXPECT_FALSE(host->camera_submit_command("test", command(Operation::position)));
    EXPECT_EQ(log_count("warning: Failed to queue native camera IPC event cameraCommand:v1"), 1u);
    at_mod();
    EXPECT_TRUE(host->camera_submit_command("test", command(Operation::position)));
    EXPECT_EQ(log_count("Failed to queue native camera IPC event"), 1u);
}
