// The camera controller on the simulated world: taking the view with a rig, motions, ownership,
// the reset blend back to the pawn, the end of control, and the pose arithmetic.

#include <gtest/gtest.h>

#include <cmath>

#include "mod/bridge/camera_state.hpp"
#include "mod/core/native_mod.hpp"
#include "modhost/engine.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;
using RC::Unreal::UObject;

namespace {

namespace E = RC::Unreal::Engine;

Camera::Command command(Camera::Operation op) {
    Camera::Command c;
    c.op = op;
    return c;
}

class CameraControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.load_map();
        world.tick(0.01f);  // the camera manager views the pawn
    }

    LocalPlayerSample sample() const {
        LocalPlayerSample s;
        s.pawn = world.pawn();
        s.controller = world.player_controller();
        s.world = world.world();
        s.location_valid = s.pawn != nullptr;
        s.ready = s.pawn != nullptr;
        if (s.pawn != nullptr) {
            const auto at = E::fields(E::fields(s.pawn).get<UObject*>(u"RootComponent")).get_vector(u"RelativeLocation");
            s.x = at.X / 100, s.y = at.Y / 100, s.z = at.Z / 100;
        }
        return s;
    }
    void request(const Camera::Command& c, std::int64_t id, const std::string& owner = "cam",
                 std::int64_t generation = 5, std::uint8_t source = kCameraSourceClientRuntime) {
        handle_camera_request(*camera, source, owner, generation, id, Camera::write_camera_command_json(c), sample(), now);
    }
    // Advances the world and the controller by `ms` in 10 ms ticks.
    void run(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 10) {
            now += 10;
            world.tick(0.01f);
            update_camera_controller(*camera, sample(), now);
        }
    }
    std::vector<CameraResult> take() {
        auto& results = camera_state(*camera).results;
        std::vector<CameraResult> out(results.begin(), results.end());
        results.clear();
        return out;
    }
    E::Parms manager_view(std::u16string_view name) const {
        UObject* manager = E::fields(world.player_controller()).get<UObject*>(u"PlayerCameraManager");
        auto* p = RC::Unreal::CastField<RC::Unreal::FStructProperty>(manager->GetPropertyByNameInChain(std::u16string(name).c_str()));
        return E::Parms(p->GetStruct(), p->ContainerPtrToValuePtr<void>(manager));
    }
    UObject* view_target() const { return manager_view(u"ViewTarget").get<UObject*>(u"Target"); }
    UObject* pending_target() const { return manager_view(u"PendingViewTarget").get<UObject*>(u"Target"); }
    std::size_t streaming_sources() const {
        std::size_t n = 0;
        const auto& list = E::fields(world.pawn()).ref<RC::Unreal::FScriptArray>(u"InstanceComponents");
        for (int i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            n += c != nullptr && !c->IsGarbage() && c->GetClassPrivate()->GetName() == u"WorldPartitionStreamingSourceComponent";
        }
        return n;
    }
    static Camera::PoseSample pose_of(const CameraResult& r) {
        auto s = Camera::parse_camera_pose_sample(r.sample);
        EXPECT_TRUE(s.has_value()) << r.sample;
        return s.value_or(Camera::PoseSample{});
    }

    VekSim::SimWorld world{VekSim::WorldOptions{}};
    std::unique_ptr<CameraController> camera = create_camera_controller();
    std::uint64_t now = 100000;
};

TEST_F(CameraControllerTest, MoveSpawnsTheRigAtTheCurrentViewEasesAndCompletes) {
    const auto start = read_camera_pov(camera_state(*camera), world.player_controller());
    ASSERT_TRUE(start.has_value());
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {10, 20, 5, -30, 45, 0, 70};
    move.durationMs = 1000;
    request(move, 1);
    auto results = take();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
    EXPECT_EQ(results[0].phase, "applied");
    EXPECT_TRUE(pose_of(results[0]).active);
    EXPECT_TRUE(pose_of(results[0]).moving);
    UObject* rig = camera_rig_actor(*camera);
    ASSERT_NE(rig, nullptr);
    EXPECT_EQ(view_target(), rig);
    EXPECT_EQ(streaming_sources(), 1u);
    // Spawned exactly where the camera was.
    const auto spawned = E::fields(rig).get_vector(u"VekMPCameraLocation");
    EXPECT_NEAR(spawned.X, start->x * 100, 1e-6);
    EXPECT_NEAR(spawned.Z, start->z * 100, 1e-6);

    run(500);  // smooth easing: half way at half the time
    const Camera::Pose half = camera_state(*camera).current_pose;
    EXPECT_NEAR(half.x, (start->x + 10) / 2, 1e-6);
    EXPECT_NEAR(half.fov, (start->fov + 70) / 2, 1e-4);
    EXPECT_TRUE(take().empty());

    run(500);
    results = take();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].phase, "completed");
    EXPECT_EQ(results[0].request_id, 1);
    EXPECT_FALSE(pose_of(results[0]).moving);
    EXPECT_EQ(camera_state(*camera).current_pose, (Camera::Pose{10, 20, 5, -30, 45, 0, 70}));
    run(20);  // the engine shows the rig's pose
    const auto shown = read_camera_pov(camera_state(*camera), world.player_controller());
    ASSERT_TRUE(shown.has_value());
    EXPECT_NEAR(shown->x, 10, 1e-6);
    EXPECT_NEAR(shown->yaw, 45, 1e-4);
}

TEST_F(CameraControllerTest, OwnershipQueriesAndGenerations) {
    Camera::Command position = command(Camera::Operation::position);
    position.pose.x = 3;
    request(position, 1, "a");
    request(position, 2, "b");
    request(command(Camera::Operation::query), 3, "b");
    request(position, 4, "a", 5, kCameraSourceServerScript);  // server script: generation must be 0
    request(position, 5, "a", 0, kCameraSourceServerScript);
    request(position, 6, "a", 4);  // lower generation of the owner
    auto r = take();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].phase, "applied");
    EXPECT_EQ(r[1].error, "camera-owned-by-another-resource");
    EXPECT_TRUE(r[2].ok);
    EXPECT_EQ(r[2].phase, "state");
    EXPECT_TRUE(pose_of(r[2]).active);
    EXPECT_EQ(r[3].error, "invalid-camera-request-envelope");
    EXPECT_EQ(r[4].error, "camera-owned-by-another-resource");
    EXPECT_EQ(r[5].error, "camera-owned-by-another-resource");

    // A release with a wrong generation does nothing; a higher generation supersedes the control.
    release_camera_owner(*camera, kCameraSourceClientRuntime, "a", 4, sample(), now);
    EXPECT_TRUE(take().empty());
    request(position, 7, "a", 6);
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].request_id, 0);
    EXPECT_EQ(r[0].phase, "reset");
    EXPECT_EQ(r[0].error, "camera-generation-superseded");
    EXPECT_EQ(r[0].generation, 5);
    EXPECT_EQ(r[1].phase, "applied");
    // The new control reused the pawn's streaming source.
    EXPECT_EQ(streaming_sources(), 1u);
    run(30);
    EXPECT_EQ(streaming_sources(), 1u);
}

TEST_F(CameraControllerTest, ResetBlendsBackAndAnswersAfterTheBlend) {
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 0, 0, 90};
    move.durationMs = 5000;
    request(move, 1);
    UObject* rig = camera_rig_actor(*camera);
    run(100);
    take();
    Camera::Command reset = command(Camera::Operation::reset);
    reset.durationMs = 2000;
    request(reset, 2);
    request(reset, 3);                                    // joins the waiters
    request(command(Camera::Operation::position), 4);    // the owner must wait
    auto r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phase, "cancelled");
    EXPECT_EQ(r[0].error, "camera-reset");
    EXPECT_EQ(r[1].error, "camera-reset-in-progress");
    EXPECT_EQ(pending_target(), world.pawn());

    run(2050);
    EXPECT_TRUE(take().empty());  // answered only after durationMs + 100 ms
    run(100);
    r = take();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& result : r) {
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.phase, "reset");
        EXPECT_FALSE(pose_of(result).active);
    }
    EXPECT_EQ(view_target(), world.pawn());
    EXPECT_TRUE(rig->IsGarbage() || camera_rig_actor(*camera) == nullptr);
    run(20);
    EXPECT_EQ(streaming_sources(), 0u);
}

TEST_F(CameraControllerTest, EndOfControlGivesTheViewBackAndTellsTheOwner) {
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 0, 0, 90};
    move.durationMs = 1000;
    request(move, 1);
    take();
    cancel_camera_for_source(*camera, kCameraSourceServerScript, sample(), u"camera-ipc-disconnected", now);
    EXPECT_TRUE(take().empty());
    cancel_camera_for_source(*camera, kCameraSourceClientRuntime, sample(), u"camera-ipc-disconnected", now);
    auto r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phase, "cancelled");
    EXPECT_EQ(r[0].error, "camera-ipc-disconnected");
    EXPECT_EQ(r[1].request_id, 0);
    EXPECT_EQ(r[1].phase, "reset");
    EXPECT_EQ(r[1].error, "camera-ipc-disconnected");
    EXPECT_EQ(view_target(), world.pawn());
    EXPECT_EQ(camera_rig_actor(*camera), nullptr);

    // Something else taking the view ends control without restoring it.
    request(command(Camera::Operation::fov), 2);
    take();
    UObject* other = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {});
    RC::Unreal::UObject* controller = world.player_controller();
    E::call_function(controller, u"SetViewTargetWithBlend", [&](E::Parms& p) { p.set<UObject*>(u"NewViewTarget", other); });
    run(10);
    r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, "camera-view-target-replaced");
    EXPECT_EQ(view_target(), other);

    // A busy view target refuses a new control and spawns nothing.
    request(command(Camera::Operation::fov), 3);
    r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, "camera-view-target-busy");
    EXPECT_EQ(camera_rig_actor(*camera), nullptr);
}

// Control ending while a reset blends back answers every reset that waits for it.
TEST_F(CameraControllerTest, AnEndDuringAResetAnswersItsWaiters) {
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 0, 0, 90};
    move.durationMs = 5000;
    request(move, 1);
    run(100);
    Camera::Command reset = command(Camera::Operation::reset);
    reset.durationMs = 2000;
    request(reset, 2);
    request(reset, 3);
    take();
    cancel_camera_for_source(*camera, kCameraSourceClientRuntime, sample(), u"camera-ipc-disconnected", now);
    int answered = 0;
    for (const auto& r : take()) {
        if (r.request_id != 2 && r.request_id != 3) continue;
        ++answered;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "camera-ipc-disconnected");
    }
    EXPECT_EQ(answered, 2);
}

TEST_F(CameraControllerTest, AClientOfTheSameNameNeverTakesAScriptsControl) {
    Camera::Command position = command(Camera::Operation::position);
    position.pose.x = 3;
    request(position, 4, "a", 0, kCameraSourceServerScript);
    request(position, 5, "a", 5);
    const auto r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phase, "applied");
    EXPECT_EQ(r[1].error, "camera-owned-by-another-resource");
}

TEST_F(CameraControllerTest, StopSupersedeAndLookAt) {
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 90, 0, 60};
    move.durationMs = 1000;
    request(move, 1);
    run(200);
    const Camera::Pose during = camera_state(*camera).current_pose;
    Camera::Command position = command(Camera::Operation::position);
    position.pose.x = 7;
    request(position, 2);
    request(command(Camera::Operation::stop), 3);
    const Camera::Pose placed = camera_state(*camera).current_pose;
    EXPECT_EQ(placed.x, 7);
    EXPECT_EQ(placed.yaw, during.yaw);
    EXPECT_EQ(placed.fov, during.fov);
    Camera::Command look = command(Camera::Operation::look_at);
    look.focus = {placed.x, placed.y, placed.z + 10};
    request(look, 4);
    look.focus = {placed.x, placed.y, placed.z};
    request(look, 5);
    auto r = take();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].phase, "applied");
    EXPECT_EQ(r[1].request_id, 1);
    EXPECT_EQ(r[1].phase, "cancelled");
    EXPECT_EQ(r[1].error, "camera-command-superseded");
    EXPECT_EQ(r[2].phase, "applied");
    EXPECT_EQ(r[3].phase, "applied");  // stop without a motion
    EXPECT_EQ(r[4].phase, "applied");
    EXPECT_EQ(r[5].error, "camera-look-at-degenerate");
    EXPECT_NEAR(camera_state(*camera).current_pose.pitch, 90, 1e-9);
    EXPECT_EQ(camera_state(*camera).current_pose.yaw, during.yaw);
}

// Requests refused before the view is touched: an owner holding control bytes, a player whose
// location is unknown. Results nobody took are kept to the newest 64.
TEST_F(CameraControllerTest, RefusedRequestsAndTheBoundOfUntakenResults) {
    struct Case {
        const char* what;
        std::string owner;
        bool location_valid;
        const char* error;
    };
    const Case cases[] = {
        {"control byte in the owner", "ca\x01m", true, "invalid-camera-request-envelope"},
        {"DEL in the owner", "cam\x7f", true, "invalid-camera-request-envelope"},
        {"location unknown", "cam", false, "camera-not-ready"},
    };
    Camera::Command position = command(Camera::Operation::position);
    position.pose.x = 3;
    for (const Case& c : cases) {
        LocalPlayerSample s = sample();
        s.location_valid = c.location_valid;
        handle_camera_request(*camera, kCameraSourceClientRuntime, c.owner, 5, 1, Camera::write_camera_command_json(position), s, now);
        const auto results = take();
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_FALSE(results[0].ok) << c.what;
        EXPECT_EQ(results[0].error, c.error) << c.what;
        EXPECT_EQ(camera_rig_actor(*camera), nullptr) << c.what;
    }
    // A camera already held takes no command while the player's location is unknown either.
    request(position, 2);
    ASSERT_TRUE(take().at(0).ok);
    LocalPlayerSample unknown = sample();
    unknown.location_valid = false;
    position.pose.x = 4;
    handle_camera_request(*camera, kCameraSourceClientRuntime, "cam", 5, 3, Camera::write_camera_command_json(position), unknown, now);
    EXPECT_EQ(take().at(0).error, "camera-not-ready");
    for (std::int64_t id = 1; id <= 70; ++id) request(command(Camera::Operation::query), id);
    const auto results = take();
    ASSERT_EQ(results.size(), kMaxCameraResults);
    EXPECT_EQ(results.front().request_id, 7);
    EXPECT_EQ(results.back().request_id, 70);
}

// The envelope of a client runtime's request: owner of 1 to 96 bytes, none below 0x20 nor 0x7F
// (bytes from 0x80 are letters of UTF-8), request id and generation from 1.
TEST_F(CameraControllerTest, EnvelopeBoundsOfARuntimeRequest) {
    struct Case {
        const char* what;
        std::string owner;
        std::int64_t generation, id;
        bool accepted;
    };
    const Case cases[] = {
        {"owner of 96 bytes", std::string(96, 'a'), 5, 1, true},
        {"owner of 97 bytes", std::string(97, 'a'), 5, 1, false},
        {"letters above 0x7F", "cam\xc3\xa9ra", 5, 1, true},
        {"request id 0", "cam", 5, 0, false},
        {"generation 0", "cam", 0, 1, false},
    };
    const std::string query = Camera::write_camera_command_json(command(Camera::Operation::query));
    for (const Case& c : cases) {
        handle_camera_request(*camera, kCameraSourceClientRuntime, c.owner, c.generation, c.id, query, sample(), now);
        const auto results = take();
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_EQ(results[0].ok, c.accepted) << c.what;
        EXPECT_EQ(results[0].error, c.accepted ? "" : "invalid-camera-request-envelope") << c.what;
    }
}

TEST(CameraMotionMath, EasingInterpolationAndAim) {
    struct Case {
        Camera::Easing easing;
        double t, expected;
    } cases[] = {{Camera::Easing::linear, 0.5, 0.5}, {Camera::Easing::smooth, 0.5, 0.5}, {Camera::Easing::in, 0.5, 0.25},
                 {Camera::Easing::out, 0.5, 0.75},   {Camera::Easing::smooth, 1.5, 1.0}, {Camera::Easing::in, -1, 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(apply_camera_easing(c.t, c.easing), c.expected);

    const Camera::Pose from{0, 0, 0, 0, 170, 0, 90};
    const Camera::Pose to{10, 0, 0, 0, -170, 0, 60};
    const Camera::Pose half = interpolate_camera_pose(from, to, 0.5);
    EXPECT_DOUBLE_EQ(half.x, 5);
    EXPECT_NEAR(std::fabs(half.yaw), 180, 1e-9);  // the short way round
    EXPECT_EQ(interpolate_camera_pose(from, to, 1.0), (Camera::Pose{10, 0, 0, 0, -170, 0, 60}));

    // An orbit's first pose: 5 m east and 2 m above the focus, looking back at it.
    Camera::Pose pose{5, 0, 2, 0, 0, 0, 90};
    ASSERT_TRUE(aim_camera_pose_at(pose, {0, 0, 0}));
    EXPECT_NEAR(pose.yaw, 180, 1e-9);
    EXPECT_NEAR(pose.pitch, -21.801409486351815, 1e-9);
}

// The session's reset after a disconnect gives the camera back to the pawn and tells the owner.
TEST_F(CameraControllerTest, SessionResetEndsControl) {
    auto mod = std::make_unique<VekNativeMod>();
    mod->local_pawn = world.pawn();
    mod->camera = std::move(camera);
    camera = nullptr;
    CameraController& controller = *mod->camera;
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 0, 0, 90};
    move.durationMs = 1000;
    handle_camera_request(controller, kCameraSourceClientRuntime, "cam", 5, 1, Camera::write_camera_command_json(move),
                          sample(), now);
    ASSERT_NE(camera_rig_actor(controller), nullptr);
    camera_state(controller).results.clear();

    mod->session.reset_session_on_disconnect();
    const auto& results = camera_state(controller).results;
    ASSERT_FALSE(results.empty());
    for (const CameraResult& r : results) EXPECT_EQ(r.error, "camera-session-disconnected");
    EXPECT_EQ(view_target(), world.pawn());
    EXPECT_EQ(camera_rig_actor(controller), nullptr);
}

}  // namespace
