// The game's locomotion blueprint on a proxy fed from the record's snapshot motion: the gate and its
// log, the speed taken from the snapshot, the moving decision, smoothing, gait and the values written.
#include <gtest/gtest.h>

#include <regex>

#include <cmath>
#include <string>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// A blueprint class with the named variables (every one the feed writes by default), set on the
// proxy's body mesh; returns its instance.
UObject* feed_blueprint(RemoteFixture& f, const char16_t* path, bool every_variable = true) {
    E::ClassBuilder builder(path, VekSim::find_class(u"/Script/Engine.AnimInstance"));
    builder.add(E::Prop::Float(u"m_Speed"));
    if (every_variable) {
        builder.add(E::Prop::Struct(u"m_CharacterVelocity", E::vector_struct()))
            .add(E::Prop::Struct(u"m_PreviousVelocity", E::vector_struct()))
            .add(E::Prop::Bool(u"bShouldMove"))
            .add(E::Prop::Bool(u"bStopped"))
            .add(E::Prop::Byte(u"m_MovementState"))
            .add(E::Prop::Byte(u"m_WalkSpeed"))
            .add(E::Prop::Byte(u"m_DesiredWalkSpeed"));
    }
    RC::Unreal::UClass* cls = builder.finish();
    if (!spawn_remote_proxy(f.ctx, f.record, f.world->pawn())) return nullptr;
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    if (!set_anim_class(mesh, cls)) return nullptr;
    return get_anim_instance(mesh);
}

struct FeedRig {
    RemoteFixture f{"enet"};
    UObject* instance = nullptr;
    explicit FeedRig(const char16_t* path, bool every_variable = true) {
        f.ctx.settings.remote_anim_feed = true;
        f.record.snapshot_seen = true;
        instance = feed_blueprint(f, path, every_variable);
    }
    RemotePresentationRecord& s() { return f.presentation.of(7); }
    // One mod tick `ms` later with the snapshot's planar velocity along the yaw, its reported speed
    // and gait name.
    bool feed(double speed, std::uint64_t ms = 16, double vz = 0, const char* gait = "Walk", double reported = -1) {
        f.advance(ms);
        ++f.ctx.mod_tick;
        const double yaw = f.record.yaw * M_PI / 180.0;
        f.record.velocity_x = std::cos(yaw) * speed;
        f.record.velocity_y = std::sin(yaw) * speed;
        f.record.velocity_z = vz;
        f.record.speed = reported >= 0 ? reported : speed;
        f.record.gait_name = gait;
        return feed_remote_anim_instance(f.ctx, f.record, instance);
    }
    // Standing again: the smoothed values start over from 0.
    void stand() {
        f.record.last_move_tick = 0;
        feed(0);
        feed(0);
    }
};

double alpha(double dt_s) { return 1.0 - std::exp(-18.0 * dt_s); }

TEST(RemoteAnimFeed, RefusalsWriteNothingAndTheirLineComesOnceASecond) {
    FeedRig r(u"/Game/Test/ABP_FeedGate.ABP_FeedGate_C");
    ASSERT_NE(r.instance, nullptr);
    // Another instance of the same blueprint that is not the proxy's body mesh's.
    UObject* other = RC::Unreal::NewObject<UObject>(r.instance->GetOuterPrivate(), r.instance->GetClassPrivate());
    ASSERT_NE(other, nullptr);
    E::fields(r.instance).set<float>(u"m_Speed", -1.0f);
    E::fields(other).set<float>(u"m_Speed", -1.0f);
    struct Case {
        const char* name;
        bool enabled, seen, null_instance, foreign;
        const char* line;
    } cases[] = {
        {"option off", false, true, false, false,
         "event=feed-gate player=7 result=feed-disabled feedEnabled=0 haveInstance=1 snapshotSeen=1 lastFeedTick=-1 tick=1 feedInProgress=0"},
        {"no snapshot", true, false, false, false, "result=no-snapshot-seen feedEnabled=1 haveInstance=1 snapshotSeen=0 lastFeedTick=-1"},
        {"no instance", true, true, true, false, "result=no-anim-instance feedEnabled=1 haveInstance=0"},
        {"foreign instance", true, true, false, true, "result=not-current-primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.f.ctx.settings.remote_anim_feed = c.enabled;
        r.f.record.snapshot_seen = c.seen;
        r.f.advance(16);
        ++r.f.ctx.mod_tick;
        r.f.record.velocity_x = r.f.record.speed = 100;
        UObject* fed = c.null_instance ? nullptr : c.foreign ? other : r.instance;
        EXPECT_FALSE(feed_remote_anim_instance(r.f.ctx, r.f.record, fed));
        EXPECT_NE(r.f.trace().find(c.line), std::string::npos) << r.f.trace();
        EXPECT_EQ(E::fields(r.instance).get<float>(u"m_Speed"), -1.0f);
        EXPECT_EQ(E::fields(other).get<float>(u"m_Speed"), -1.0f);
        EXPECT_FALSE(r.s().anim_should_move);
    }
    // The same refusal again within a second is not written; at a second it is.
    r.f.ctx.settings.remote_anim_feed = false;
    r.f.record.snapshot_seen = true;
    const auto lines = [&] { return count_of(r.f.trace(), "result=feed-disabled"); };
    r.feed(100);
    EXPECT_EQ(lines(), 2u);
    r.feed(100, 900);
    EXPECT_EQ(lines(), 2u);
    r.feed(100, 100);
    EXPECT_EQ(lines(), 3u);
    // The first feed that proceeds still shows the record's untouched tick.
    r.f.ctx.settings.remote_anim_feed = true;
    EXPECT_TRUE(r.feed(100));
    EXPECT_NE(r.f.trace().find("result=proceeding feedEnabled=1 haveInstance=1 snapshotSeen=1 lastFeedTick=-1"), std::string::npos);
    EXPECT_EQ(E::fields(r.instance).get<float>(u"m_Speed"), 135.0f);
}

TEST(RemoteAnimFeed, SpeedSpikeAndSmoothingFollowTheSnapshot) {
    FeedRig r(u"/Game/Test/ABP_FeedSmooth.ABP_FeedSmooth_C");
    ASSERT_NE(r.instance, nullptr);
    // First feed: dt 1/60; the yaw turns the speed into velocity; the vertical target is clamped.
    r.f.record.yaw = 90;
    ASSERT_TRUE(r.feed(100, 16, 300));
    const double a0 = alpha(1.0 / 60.0);
    EXPECT_NEAR(r.s().anim_speed, 100 * a0, 1e-6);
    EXPECT_NEAR(r.s().anim_velocity.x, 0, 1e-6);
    EXPECT_NEAR(r.s().anim_velocity.y, 100 * a0, 1e-6);
    EXPECT_NEAR(r.s().anim_velocity.z, 260 * a0, 1e-6);
    EXPECT_EQ(r.s().sanitized_anim_speed, r.s().anim_speed);
    EXPECT_EQ(r.s().sanitized_anim_velocity.y, r.s().anim_velocity.y);
    EXPECT_EQ(r.s().sanitized_anim_velocity.z, r.s().anim_velocity.z);
    EXPECT_NEAR(r.s().raw_velocity_2d, 100, 1e-9);
    // A pause of 2 s is taken as 50 ms.
    const double before = r.s().anim_speed;
    r.feed(100, 2000);
    EXPECT_NEAR(r.s().anim_speed, before + (100 - before) * alpha(0.05), 1e-6);
    // Standing zeroes the smoothed values and their copies.
    r.stand();
    EXPECT_EQ(r.s().anim_speed, 0.0);
    EXPECT_EQ(r.s().sanitized_anim_speed, 0.0);
    EXPECT_EQ(r.s().sanitized_anim_velocity.y, 0.0);
    EXPECT_EQ(r.s().anim_velocity.z, 0.0);

    // The planar speed taken from a snapshot: planar velocity and reported speed.
    r.f.record.yaw = 0;
    struct Case {
        double planar, reported;
        bool spike;
        double n;  // 0: stands
    } cases[] = {
        {1500, 0, true, 0}, {1500, 100, false, 100}, {1250, 79, true, 0}, {1150, 0, false, 680}, {50, 0, false, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.planar << " reported " << c.reported);
        r.stand();
        r.feed(c.planar, 16, 0, "Walk", c.reported);
        EXPECT_EQ(r.s().velocity_spike_rejected, c.spike);
        EXPECT_EQ(r.s().anim_should_move, c.n > 0);
        EXPECT_NEAR(r.s().anim_speed, c.n * alpha(0.016), 1e-6);
    }
}

TEST(RemoteAnimFeed, MovingDecisionThresholdsAndRecentMotion) {
    FeedRig r(u"/Game/Test/ABP_FeedMove.ABP_FeedMove_C");
    ASSERT_NE(r.instance, nullptr);
    const E::Parms vars = E::fields(r.instance);
    struct Step {
        double n;
        std::int64_t motion_ago_ms;  // -1: no motion seen
        bool moving;
    } steps[] = {
        {14, -1, false},   // 14 does not start a standing proxy
        {14.5, -1, true},  // above 14 does
        {10, -1, true},    // above 6 keeps it moving
        {6, -1, false},    // 6 stops it
        {100, -1, true},
        {0, 100, true},    // no speed, motion 100 ms ago: still moving
        {0, 300, false},   // motion 300 ms ago: stops
        {10, -1, false},   // 10 does not start it again
    };
    r.stand();
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "n " << step.n << " motion " << step.motion_ago_ms);
        r.f.record.last_move_tick = step.motion_ago_ms < 0 ? 0 : remote_tick_ms() + 16 - static_cast<std::uint64_t>(step.motion_ago_ms);
        r.feed(step.n);
        EXPECT_EQ(r.s().anim_should_move, step.moving);
        EXPECT_EQ(vars.get_bool(u"bShouldMove"), step.moving);
        EXPECT_EQ(vars.get_bool(u"bStopped"), !step.moving);
    }
}

TEST(RemoteAnimFeed, GaitBandsLockAndTheValuesWritten) {
    FeedRig r(u"/Game/Test/ABP_FeedGait.ABP_FeedGait_C");
    ASSERT_NE(r.instance, nullptr);
    const E::Parms vars = E::fields(r.instance);
    r.stand();
    // Walking, then fast: the walk band holds for 850 ms from the start, then Run; the velocity
    // written points along the smoothed velocity at the band's speed, the previous one is the last
    // written.
    r.feed(30);
    EXPECT_EQ(r.f.record.gait_name, "Walk");
    RC::Unreal::FVector written{};
    for (int i = 0; i < 19; ++i) {
        r.feed(680);
        written = vars.get_vector(u"m_CharacterVelocity");
    }
    EXPECT_EQ(r.f.record.gait_name, "Walk");
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 245.0f);
    EXPECT_NEAR(written.X, 245.0, 1e-3);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_DesiredWalkSpeed"), 0);
    for (int i = 0; i < 40; ++i) {
        written = vars.get_vector(u"m_CharacterVelocity");
        r.feed(680);
    }
    EXPECT_EQ(r.f.record.gait_name, "Run");
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 560.0f);
    EXPECT_NEAR(vars.get_vector(u"m_CharacterVelocity").X, 560.0, 1e-3);
    EXPECT_NEAR(vars.get_vector(u"m_PreviousVelocity").X, written.X, 1e-3);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_DesiredWalkSpeed"), 1);
    // Turning: the previous velocity is the one written before the turn.
    r.f.record.yaw = 90;
    r.feed(680);
    EXPECT_NEAR(vars.get_vector(u"m_PreviousVelocity").X, 560.0, 1e-3);
    EXPECT_NEAR(vars.get_vector(u"m_PreviousVelocity").Y, 0.0, 1e-3);
    EXPECT_GT(vars.get_vector(u"m_CharacterVelocity").Y, 100.0);
    r.f.record.yaw = 0;
    // Run holds down to 18; a walker needs more than 42 to run.
    for (int i = 0; i < 40; ++i) r.feed(30);
    EXPECT_EQ(r.f.record.gait_name, "Run");
    r.stand();
    for (int i = 0; i < 80; ++i) r.feed(30);
    EXPECT_EQ(r.f.record.gait_name, "Walk");
    // The snapshot's Run or Sprint is taken at any speed once the lock is over.
    r.feed(30, 16, 0, "Run");
    EXPECT_EQ(r.s().anim_gait, 2);
    EXPECT_EQ(r.f.record.gait_name, "Run");
    r.feed(30, 16, 0, "Sprint");
    EXPECT_EQ(r.s().anim_gait, 3);
    EXPECT_EQ(r.f.record.gait_name, "Sprint");
    // Movement state: falling above 260 units/s vertical.
    r.feed(30, 16, 100);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_MovementState"), 1);
    r.feed(30, 16, -300);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_MovementState"), 3);
    // Stopping gives Idle at once and writes no velocity.
    r.feed(0);
    EXPECT_EQ(r.f.record.gait_name, "Idle");
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 0.0f);
}

TEST(RemoteAnimFeed, ResultWriteLineAndAuditStatus) {
    // A blueprint with only one of the variables still counts as written.
    FeedRig r(u"/Game/Test/ABP_FeedOne.ABP_FeedOne_C", false);
    ASSERT_NE(r.instance, nullptr);
    r.stand();
    EXPECT_TRUE(r.feed(30));
    EXPECT_EQ(r.s().anim_audit_status, u"{\"fastPath\":true,\"audit\":\"off\"}");
    // One line per change of (moving, speed bucket of 50, result): the walk band's floor and top.
    const auto lines = [&] { return count_of(r.f.trace(), "event=anim-write"); };
    const std::size_t at_walk = lines();
    for (int i = 0; i < 5; ++i) r.feed(30);
    EXPECT_EQ(lines(), at_walk);
    r.f.ctx.settings.anim_audit = true;
    for (int i = 0; i < 20; ++i) r.feed(260);  // 135 up to the band's top 245: buckets 2, 3, 4
    EXPECT_EQ(lines(), at_walk + 2);
    EXPECT_NE(r.f.trace().find("shouldMove=1 wrote=1 graphSpeed=135 graphVelX=135 graphVelY=0 "), std::string::npos) << r.f.trace();
    // The line carries its own tick behind the log's.
    EXPECT_TRUE(std::regex_search(r.f.trace(), std::regex("(^|\n)tickMs=[0-9]+ tickMs=[0-9]+ event=anim-write player=7 "))) << r.f.trace();
    EXPECT_EQ(r.s().anim_audit_status, u"{\"fastPath\":true,\"mutatingAudit\":\"disabled-for-stability\"}");
}

}  // namespace
