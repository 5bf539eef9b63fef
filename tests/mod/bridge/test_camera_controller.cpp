// The camera controller on the simulated world: taking the view with a rig, motions, ownership,
// the reset blend back to the pawn, the end of control, and the pose arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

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

// Something keeps the rig as the view target: the reset tries once, at its deadline
// (durationMs + 10,000 ms), to hand the view to the pawn at once, and then answers
// "camera-reset-transition-timeout" 100 ms later.
TEST_F(CameraControllerTest, AResetTheRigOutlivesTimesOutAfterOneInstantRetry) {
    request(command(Camera::Operation::fov), 1);
    UObject* rig = camera_rig_actor(*camera);
    ASSERT_NE(rig, nullptr);
    take();
    Camera::Command reset = command(Camera::Operation::reset);
    reset.durationMs = 2000;
    const std::uint64_t began = now;
    request(reset, 2);
    std::vector<std::uint64_t> handed_to_pawn;
    std::optional<CameraResult> answer;
    std::uint64_t answered = 0;
    while (!answer && now < began + 14000) {
        now += 10;
        world.tick(0.01f);
        if (view_target() == world.pawn()) handed_to_pawn.push_back(now - 10 - began);
        if (view_target() != rig || pending_target() != nullptr)
            E::call_function(world.player_controller(), u"SetViewTargetWithBlend", [&](E::Parms& p) { p.set<UObject*>(u"NewViewTarget", rig); });
        update_camera_controller(*camera, sample(), now);
        for (const CameraResult& r : take())
            if (r.request_id == 2) answer = r, answered = now - began;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, "camera-reset-transition-timeout");
    EXPECT_GE(answered, 12100u);
    EXPECT_LE(answered, 12110u);
    ASSERT_EQ(handed_to_pawn.size(), 1u) << "one instant retry";
    EXPECT_GE(handed_to_pawn[0], 12000u);
    EXPECT_LE(handed_to_pawn[0], 12010u);
}

// A running reset takes up to 64 waiters (its own request and 63 more); the next is refused.
TEST_F(CameraControllerTest, AResetTakesAtMost64Waiters) {
    request(command(Camera::Operation::fov), 1);
    Camera::Command reset = command(Camera::Operation::reset);
    reset.durationMs = 2000;
    for (std::int64_t id = 2; id <= 65; ++id) request(reset, id);
    EXPECT_TRUE(take().size() == 1u) << "the fov's result only";
    request(reset, 66);
    auto r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].request_id, 66);
    EXPECT_EQ(r[0].error, "too-many-camera-reset-waiters");
    run(2200);
    r = take();
    EXPECT_EQ(r.size(), 64u);
    for (const CameraResult& result : r) EXPECT_EQ(result.phase, "reset");
}

// The engine's blend of a reset: linear 0, smooth the ease-in-out 4, in 2, out 3.
TEST_F(CameraControllerTest, AResetBlendsWithTheEnginesCurveOfItsEasing) {
    struct Case {
        Camera::Easing easing;
        std::uint8_t function;
    };
    std::int64_t id = 1;
    for (const Case& c : {Case{Camera::Easing::linear, 0}, Case{Camera::Easing::smooth, 4}, Case{Camera::Easing::in, 2},
                          Case{Camera::Easing::out, 3}}) {
        request(command(Camera::Operation::fov), id++);
        Camera::Command reset = command(Camera::Operation::reset);
        reset.durationMs = 500;
        reset.easing = c.easing;
        request(reset, id++);
        UObject* manager = E::fields(world.player_controller()).get<UObject*>(u"PlayerCameraManager");
        EXPECT_EQ(E::fields(manager).get<std::uint8_t>(u"BlendFunction"), c.function) << static_cast<int>(c.easing);
        run(700);
        take();
        ASSERT_EQ(view_target(), world.pawn());
    }
}

// A control whose context is gone ends with "camera-context-changed" and the view goes back.
TEST_F(CameraControllerTest, AChangedContextEndsControl) {
    struct Case {
        const char* what;
        void (*change)(LocalPlayerSample&);
    };
    const Case cases[] = {
        {"location unknown", [](LocalPlayerSample& s) { s.location_valid = false; }},
        {"another controller", [](LocalPlayerSample& s) { s.controller = nullptr; }},
    };
    std::int64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        request(command(Camera::Operation::fov), id++);
        ASSERT_NE(camera_rig_actor(*camera), nullptr);
        take();
        LocalPlayerSample changed = sample();
        c.change(changed);
        now += 10;
        update_camera_controller(*camera, changed, now);
        const auto r = take();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].phase, "reset");
        EXPECT_EQ(r[0].error, "camera-context-changed");
        EXPECT_FALSE(camera_state(*camera).active);
        EXPECT_EQ(view_target(), world.pawn());
    }
}

// Motions that end at once, never, or catch up: a move of 0 ms completes in its own call; a
// looping orbit never completes; a looping path behind by a long stall takes at most 128 steps
// in one tick and then starts its segment afresh at the current time.
TEST_F(CameraControllerTest, ZeroLengthMovesLoopingOrbitsAndAStalledPath) {
    Camera::Command move = command(Camera::Operation::move);
    move.pose = {2, 3, 4, 0, 10, 0, 80};
    request(move, 1);
    auto r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phase, "applied");
    EXPECT_EQ(r[1].phase, "completed");
    EXPECT_EQ(camera_state(*camera).current_pose, move.pose);

    const LocalPlayerSample s = sample();
    Camera::Command orbit = command(Camera::Operation::orbit);
    orbit.focus = {s.x, s.y, s.z};
    orbit.durationMs = 1000;
    orbit.loop = true;
    request(orbit, 2);
    run(2500);
    for (const CameraResult& result : take()) EXPECT_NE(result.phase, "completed");
    EXPECT_EQ(camera_state(*camera).motion.kind, CameraMotionKind::orbit);

    Camera::Command path = command(Camera::Operation::path);
    for (double x : {1.0, 2.0, 3.0}) path.points.push_back({{x, 0, 3, 0, 0, 0, 90}, 1, 0});
    path.loop = true;
    request(path, 3);
    run(20);
    const std::uint64_t index = camera_state(*camera).motion.point_index;
    now += 1000;
    update_camera_controller(*camera, sample(), now);
    const CameraMotion& m = camera_state(*camera).motion;
    ASSERT_EQ(m.kind, CameraMotionKind::path);
    EXPECT_EQ(m.point_index, (index + 128) % 3);
    EXPECT_EQ(m.segment_start, now);
}

// The rig blueprint must keep its contract: a location variable of another struct, even of 24
// bytes, makes the spawned rig go again.
TEST_F(CameraControllerTest, ARigOutsideItsContractIsDestroyed) {
    const std::u16string path = u"/Game/VekMP/Camera/BP_VekMPCameraRig.BP_VekMPCameraRig_C";
    E::register_asset(path, [path](RC::Unreal::UPackage*, RC::Unreal::FName) -> UObject* {
        return E::ClassBuilder(path, VekSim::find_class(u"/Script/Engine.Actor"))
            .add(E::Prop::Struct(u"VekMPCameraLocation", E::rotator_struct()))
            .add(E::Prop::Struct(u"VekMPCameraRotation", E::rotator_struct()))
            .add(E::Prop::Float(u"VekMPCameraFOV"))
            .finish();
    });
    request(command(Camera::Operation::fov), 1);
    const auto r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, "camera-rig-contract-mismatch");
    EXPECT_EQ(camera_rig_actor(*camera), nullptr);
    EXPECT_EQ(view_target(), world.pawn());
}

// Retired streaming sources of other pawns are never taken for this one, and at 64 of them no
// new one is added.
TEST_F(CameraControllerTest, RetiredStreamingSourcesOfOtherPawnsAndTheirBound) {
    for (const std::size_t retired : {std::size_t{63}, std::size_t{64}}) {
        SCOPED_TRACE(retired);
        CameraControllerState& c = camera_state(*camera);
        c.retired_sources.clear();
        RC::Unreal::AActor* other = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {});
        for (std::size_t i = 0; i < retired; ++i) {
            // Being destroyed: such an entry stays listed.
            c.retired_sources.push_back({make_weak_object_handle(other), make_weak_object_handle(other),
                                         make_weak_object_handle(world.world()), true});
        }
        request(command(Camera::Operation::fov), 1);
        const auto r = take();
        ASSERT_EQ(r.size(), 1u);
        if (retired < kMaxRetiredStreamingSources) {
            EXPECT_TRUE(r[0].ok) << r[0].error;
            EXPECT_EQ(streaming_sources(), 1u);
            release_camera_owner(*camera, kCameraSourceClientRuntime, "cam", 5, sample(), now);
            run(20);
            take();
        } else {
            EXPECT_EQ(r[0].error, "camera-pawn-streaming-source-unavailable");
            EXPECT_EQ(streaming_sources(), 0u);
        }
    }
}

// The pawn ends play while the rig shows the view: control ends without handing the view to the
// pawn that goes; once a new pawn is possessed the view goes to it at once and the rig goes.
TEST_F(CameraControllerTest, APawnEndingPlayLeavesTheViewUntilTheNextPawn) {
    request(command(Camera::Operation::fov), 1);
    UObject* rig = camera_rig_actor(*camera);
    ASSERT_NE(rig, nullptr);
    take();
    on_camera_actor_end_play(*camera, world.pawn(), sample(), now);
    auto r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].phase, "reset");
    EXPECT_EQ(r[0].error, "camera-actor-end-play");
    EXPECT_EQ(view_target(), rig) << "not handed to the pawn that ends play";
    world.remove_pawn();
    run(30);
    EXPECT_EQ(view_target(), rig);
    world.restore_pawn();
    run(10);
    EXPECT_EQ(view_target(), world.pawn());
    run(30);
    EXPECT_TRUE(rig->IsGarbage());
    EXPECT_TRUE(camera_state(*camera).retired_rigs.empty());
}

// What each operation changes of the camera's pose: rotation its angles (wrapped into
// [-180, 180]), fov its field of view; stop ends the motion with "camera-movement-stopped".
TEST_F(CameraControllerTest, OperationsChangeTheirPartOfThePoseAndStopEndsTheMotion) {
    Camera::Command rotation = command(Camera::Operation::rotation);
    rotation.pose = {0, 0, 0, -20, 350, 200, 90};
    request(rotation, 1);
    Camera::Pose pose = camera_state(*camera).current_pose;
    EXPECT_DOUBLE_EQ(pose.pitch, -20);
    EXPECT_DOUBLE_EQ(pose.yaw, -10);
    EXPECT_DOUBLE_EQ(pose.roll, -160);
    Camera::Command fov = command(Camera::Operation::fov);
    fov.pose.fov = 55;
    request(fov, 2);
    EXPECT_DOUBLE_EQ(camera_state(*camera).current_pose.fov, 55);
    EXPECT_DOUBLE_EQ(camera_state(*camera).current_pose.yaw, -10);

    Camera::Command move = command(Camera::Operation::move);
    move.pose = {1, 1, 3, 0, 0, 0, 90};
    move.durationMs = 1000;
    request(move, 3);
    run(100);
    const Camera::Pose during = camera_state(*camera).current_pose;
    request(command(Camera::Operation::stop), 4);
    auto r = take();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[3].request_id, 3);
    EXPECT_EQ(r[3].phase, "cancelled");
    EXPECT_EQ(r[3].error, "camera-movement-stopped");
    EXPECT_EQ(r[4].request_id, 4);
    EXPECT_EQ(r[4].phase, "applied");
    run(100);
    EXPECT_EQ(camera_state(*camera).current_pose, during) << "the camera stays where it stopped";
}

// Paths: a one-point path travels from the current pose for its duration, holds, and completes
// on the first tick at or after duration + hold; looping, it never completes. A path starts at
// its first point.
TEST_F(CameraControllerTest, PathsTravelHoldAndLoop) {
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        Camera::Command path = command(Camera::Operation::path);
        path.easing = Camera::Easing::linear;
        path.points.push_back({{4, 0, 3, 0, 0, 0, 90}, 1000, 500});
        path.loop = loop;
        request(path, 1);
        const Camera::Pose start = camera_state(*camera).current_pose;
        run(500);
        EXPECT_NEAR(camera_state(*camera).current_pose.x, (start.x + 4) / 2, 0.05) << "half way at half the time";
        run(500);
        EXPECT_DOUBLE_EQ(camera_state(*camera).current_pose.x, 4);
        run(490);
        bool completed = false;
        for (const CameraResult& r : take()) completed = completed || r.phase == "completed";
        EXPECT_FALSE(completed) << "still holding";
        run(20);
        for (const CameraResult& r : take()) completed = completed || r.phase == "completed";
        EXPECT_EQ(completed, !loop);
        run(2000);
        for (const CameraResult& r : take()) EXPECT_NE(r.phase, "completed");
        release_camera_owner(*camera, kCameraSourceClientRuntime, "cam", 5, sample(), now);
        run(20);
        take();
    }
    // Two points: the first tick travels towards the first.
    Camera::Command path = command(Camera::Operation::path);
    path.points.push_back({{4, 0, 3, 0, 0, 0, 90}, 1000, 0});
    path.points.push_back({{-4, 0, 3, 0, 0, 0, 90}, 1000, 0});
    request(path, 2);
    run(10);
    EXPECT_EQ(camera_state(*camera).motion.point_index, 0u);
}

// An orbit takes its first pose in the command's own call, keeps the camera's field of view,
// and a looping one starts each round again: 1.25 rounds in is a quarter round.
TEST_F(CameraControllerTest, AnOrbitStartsAtOnceKeepsTheFovAndWrapsItsRounds) {
    Camera::Command fov = command(Camera::Operation::fov);
    fov.pose.fov = 70;
    request(fov, 1);
    const LocalPlayerSample s = sample();
    Camera::Command orbit = command(Camera::Operation::orbit);
    orbit.focus = {s.x, s.y, s.z};
    orbit.durationMs = 1000;
    orbit.easing = Camera::Easing::linear;
    orbit.loop = true;
    request(orbit, 2);
    Camera::Pose pose = camera_state(*camera).current_pose;
    EXPECT_NEAR(pose.x, s.x + 5, 1e-9);
    EXPECT_NEAR(pose.z, s.z + 2, 1e-9);
    EXPECT_NEAR(pose.yaw, 180, 1e-9);
    EXPECT_DOUBLE_EQ(pose.fov, 70);
    run(1250);
    pose = camera_state(*camera).current_pose;
    EXPECT_NEAR(pose.x, s.x, 1e-6);
    EXPECT_NEAR(pose.y, s.y + 5, 1e-6);
}

// A pose that cannot be written into the rig ends control (the view goes back) and fails the
// command with "camera-rig-write-failed".
TEST_F(CameraControllerTest, ARigThatTakesNoPoseEndsControl) {
    request(command(Camera::Operation::fov), 1);
    take();
    camera_state(*camera).rig_fov = nullptr;  // the rig's variable is no longer known
    Camera::Command position = command(Camera::Operation::position);
    position.pose.x = 2;
    request(position, 2);
    const auto r = take();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().request_id, 2);
    EXPECT_EQ(r.back().error, "camera-rig-write-failed");
    EXPECT_FALSE(camera_state(*camera).active);
    EXPECT_EQ(view_target(), world.pawn());
}

// A result's sample: the pose the engine shows (else the pose last written, else the default
// pose), the player's place when known, ready only with a view, and the time of the answer.
TEST_F(CameraControllerTest, AResultsSampleShowsTheViewThePlayerAndItsTime) {
    request(command(Camera::Operation::query), 1);
    auto r = take();
    ASSERT_EQ(r.size(), 1u);
    Camera::PoseSample seen = pose_of(r[0]);
    const auto view = read_camera_pov(camera_state(*camera), world.player_controller());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(seen.pose, *view) << "the engine's view";
    const LocalPlayerSample s = sample();
    EXPECT_EQ(seen.player, (std::array<double, 3>{s.x, s.y, s.z}));
    EXPECT_TRUE(seen.ready);
    EXPECT_EQ(seen.sampleTimeMs, now);

    Camera::Command fov = command(Camera::Operation::fov);
    fov.pose.fov = 65;
    request(fov, 2);
    take();
    // No controller in the sample: no view to read, the pose written is shown, not ready.
    LocalPlayerSample blind = sample();
    blind.controller = nullptr;
    now += 7;
    handle_camera_request(*camera, kCameraSourceClientRuntime, "cam", 5, 3,
                          Camera::write_camera_command_json(command(Camera::Operation::query)), blind, now);
    r = take();
    ASSERT_EQ(r.size(), 1u);
    seen = pose_of(r[0]);
    EXPECT_EQ(seen.pose, camera_state(*camera).current_pose);
    EXPECT_DOUBLE_EQ(seen.pose.fov, 65);
    EXPECT_FALSE(seen.ready);
    EXPECT_EQ(seen.sampleTimeMs, now);
    // No player location: the player is shown at the origin.
    LocalPlayerSample lost = sample();
    lost.location_valid = false;
    handle_camera_request(*camera, kCameraSourceClientRuntime, "cam", 5, 4,
                          Camera::write_camera_command_json(command(Camera::Operation::query)), lost, now);
    r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(pose_of(r[0]).player, (std::array<double, 3>{0, 0, 0}));
}

TEST(CameraMotionMath, EasingInterpolationAndAim) {
    struct Case {
        Camera::Easing easing;
        double t, expected;
    } cases[] = {{Camera::Easing::linear, 0.5, 0.5}, {Camera::Easing::smooth, 0.5, 0.5}, {Camera::Easing::in, 0.5, 0.25},
                 {Camera::Easing::out, 0.5, 0.75},   {Camera::Easing::smooth, 1.5, 1.0}, {Camera::Easing::in, -1, 0.0},
                 {Camera::Easing::smooth, 0.25, 0.15625}, {Camera::Easing::out, 0.25, 0.4375}, {Camera::Easing::linear, 2, 1.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(apply_camera_easing(c.t, c.easing), c.expected);

    const Camera::Pose from{0, 0, 0, 0, 170, 0, 90};
    const Camera::Pose to{10, 0, 0, 0, -170, 0, 60};
    const Camera::Pose half = interpolate_camera_pose(from, to, 0.5);
    EXPECT_DOUBLE_EQ(half.x, 5);
    EXPECT_NEAR(std::fabs(half.yaw), 180, 1e-9);  // the short way round
    EXPECT_EQ(interpolate_camera_pose(from, to, 1.0), (Camera::Pose{10, 0, 0, 0, -170, 0, 60}));
    EXPECT_EQ(interpolate_camera_pose(from, to, 1.5), (Camera::Pose{10, 0, 0, 0, -170, 0, 60})) << "clamped to the end";
    EXPECT_EQ(interpolate_camera_pose(from, to, -0.5), from) << "clamped to the start";

    // An orbit's first pose: 5 m east and 2 m above the focus, looking back at it.
    Camera::Pose pose{5, 0, 2, 0, 0, 25, 90};
    ASSERT_TRUE(aim_camera_pose_at(pose, {0, 0, 0}));
    EXPECT_EQ(pose.roll, 0) << "an aim has no roll";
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
