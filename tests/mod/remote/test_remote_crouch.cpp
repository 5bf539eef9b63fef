// The crouch layer of the overlay blueprint: who crouches, the direction weights, the animation
// times and when the layer's alpha is written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// The _C suffix names the class Unreal generates from the blueprint, which is what a mesh takes as
// its anim class; the path without it names the blueprint asset.
constexpr const char16_t* kOverlayClass = u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";

// The stance sits above bit 4 and is combined with the crouch bit, so stance 9 adds 9 << 5 = 288.
// A plain 0 in a test row therefore means stance 0 without the crouch bit.
std::uint16_t crouch_flags(unsigned stance) { return static_cast<std::uint16_t>(kSnapshotCrouchBit | (stance << 5)); }

// Spawns a proxy, finds its character mesh and sets the anim class on it. A constructor cannot
// fail a test with ASSERT, so a failed step returns early and leaves instance null; each test
// asserts instance before using it.
struct CrouchRig {
    RemoteFixture f{"enet"};
    UObject* mesh = nullptr;
    UObject* instance = nullptr;
    // The class is made once the fixture's engine runs.
    explicit CrouchRig(RC::Unreal::UClass* (*make_class)() = nullptr) {
        if (!spawn_remote_proxy(f.ctx, f.record, f.world->pawn())) return;
        mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
        RC::Unreal::UClass* cls = make_class != nullptr ? make_class() : nullptr;
        if (cls == nullptr) cls = static_cast<RC::Unreal::UClass*>(load_object_by_soft_path(kOverlayClass));
        if (!set_anim_class(mesh, cls)) return;
        instance = get_anim_instance(mesh);
    }
    RemotePresentationRecord& s() { return f.presentation.of(7); }
    // Crouching long enough for the layer to blend in and the five animations to load.
    void crouch_in(bool moving = false, double speed = 0) {
        f.record.anim_state = 1;
        f.record.movement_flags = crouch_flags(0);
        // Twelve updates 100 ms apart cover 1.2 s. The clock moves before each update, so the
        // first one already runs 100 ms after the call.
        for (int i = 0; i < 12; ++i) {
            f.advance(100);
            update_remote_crouch_posture(f.ctx, f.record, instance, mesh, moving, speed);
        }
    }
    E::Parms vars() const { return E::fields(instance); }
};

TEST(RemoteCrouchLayer, CrouchingNeedsTheGroundTheBitAndAnAllowedStance) {
    CrouchRig r;
    ASSERT_NE(r.instance, nullptr);
    // The rows share one rig and run in order, so each also checks the switch from the row before.
    // The last two isolate one condition each: stance 0 is allowed, but state 3 refuses it, and so
    // does a missing crouch bit.
    struct Row {
        std::uint8_t state;
        std::uint16_t flags;
        bool crouches;
    } rows[] = {
        {1, crouch_flags(0), true},   {1, crouch_flags(9), true},  {1, crouch_flags(12), true}, {1, crouch_flags(13), true},
        {1, crouch_flags(15), true},  {1, crouch_flags(1), false}, {1, crouch_flags(3), false}, {1, crouch_flags(14), false},
        {3, crouch_flags(0), false},  {1, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "state " << int(row.state) << " flags " << row.flags);
        r.f.record.anim_state = row.state;
        r.f.record.movement_flags = row.flags;
        r.f.advance(16);
        update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, false, 0);
        // The flag must follow the record within a single 16 ms update; it does not wait for the
        // layer's blend.
        EXPECT_EQ(r.s().crouch.crouching, row.crouches ? 1 : 0);
    }
}

TEST(RemoteCrouchLayer, DirectionWeightsAndAnimationTimes) {
    CrouchRig r;
    ASSERT_NE(r.instance, nullptr);
    // Moving at 70 for 1.2 s brings the alpha to 1 and builds up the move weight and gait phase
    // that the checks after the rows rely on.
    r.crouch_in(true, 70);
    const E::Parms v = r.vars();
    ASSERT_EQ(v.get<float>(u"VekMPCrouchAlpha"), 1.0f);
    // Back and right are switches on the sign; side is the sideways share, |r| / (|f| + |r|). For
    // 0.8 and -0.2 that is 0.2 / 1.0 = 0.2, and for 0.3 and 0.3 it is 0.3 / 0.6 = 0.5, so the
    // input's length does not matter. Zero input and NaN must both give zero weights.
    struct Row {
        double f, r;
        float back, right, side;
    } rows[] = {
        {-1, 0, 1, 0, 0},
        {0.5, 0.5, 0, 1, 0.5f},
        {0.8, -0.2, 0, 0, 0.2f},
        {0.3, 0.3, 0, 1, 0.5f},
        {0, 0, 0, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0.5, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.f << ", " << row.r);
        r.s().local_forward = row.f;
        r.s().local_right = row.r;
        r.f.advance(16);
        update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, true, 70);
        EXPECT_FLOAT_EQ(v.get<float>(u"VekMPCrouchBackWeight"), row.back);
        EXPECT_FLOAT_EQ(v.get<float>(u"VekMPCrouchRightWeight"), row.right);
        EXPECT_FLOAT_EQ(v.get<float>(u"VekMPCrouchSideWeight"), row.side);
    }
    // The last row's direction was NaN, yet the move weight stays above one half: it does not
    // depend on a usable direction.
    EXPECT_FLOAT_EQ(v.get<float>(u"VekMPCrouchMoveWeight"), r.s().crouch.move_weight);
    EXPECT_GT(r.s().crouch.move_weight, 0.5f);
    // The idle runs on the clock (every crouching proxy in step); the walks at the gait phase.
    UObject* idle = v.get_object(u"VekMPCrouchIdle");
    UObject* forward = v.get_object(u"VekMPCrouchForward");
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(forward, nullptr);
    const double idle_length = E::fields(idle).get<float>(u"SequenceLength");
    const double forward_length = E::fields(forward).get<float>(u"SequenceLength");
    // The clock has not moved since the last update, so the expected time can be computed afresh.
    // With a 2 s idle, a clock of 7.5 s would give 1.5 s.
    EXPECT_NEAR(v.get<float>(u"VekMPCrouchIdleTime"), std::fmod(remote_now_ms() / 1000.0, idle_length), 1e-4);
    // Without this check the walk times below could match at phase 0, where both sides are zero.
    EXPECT_GT(r.s().crouch.gait_phase, 0.0);
    // The phase is a fraction of the clip, so walks of different lengths stay in step: phase 0.25
    // is 0.3 s into a 1.2 s clip.
    EXPECT_NEAR(v.get<float>(u"VekMPCrouchForwardTime"), forward_length * r.s().crouch.gait_phase, 1e-4);
    EXPECT_NEAR(v.get<float>(u"VekMPCrouchRightTime"), E::fields(v.get_object(u"VekMPCrouchRight")).get<float>(u"SequenceLength") * r.s().crouch.gait_phase, 1e-4);
}

TEST(RemoteCrouchLayer, TheAlphaWaitsForTheWeightsAndTheAnimationsLoadPaced) {
    // A crouch layer without the move weight: the alpha stays 0.
    CrouchRig r(+[]() {
        // The class declares the layer's other variables, so the missing VekMPCrouchMoveWeight is
        // what holds the alpha back.
        E::ClassBuilder builder(u"/Game/Test/ABP_CrouchNoMove.ABP_CrouchNoMove_C", VekSim::find_class(u"/Script/Engine.AnimInstance"));
        for (const char16_t* name : {u"VekMPCrouchAlpha", u"VekMPCrouchIdleTime", u"VekMPCrouchForwardTime", u"VekMPCrouchBackTime",
                                     u"VekMPCrouchLeftTime", u"VekMPCrouchRightTime", u"VekMPCrouchBackWeight", u"VekMPCrouchRightWeight",
                                     u"VekMPCrouchSideWeight"})
            builder.add(E::Prop::Float(name));
        for (const char16_t* name : {u"VekMPCrouchIdle", u"VekMPCrouchForward", u"VekMPCrouchBack", u"VekMPCrouchLeft", u"VekMPCrouchRight"})
            builder.add(E::Prop::Object(name, nullptr));
        return builder.finish();
    });
    ASSERT_NE(r.instance, nullptr);
    // The animations load one per call at most every 100 ms.
    r.f.record.anim_state = 1;
    r.f.record.movement_flags = crouch_flags(0);
    // Counts the live entries of the animation array, which belongs to the shared presentation
    // state and not to one player's record.
    const auto loaded = [&] {
        int n = 0;
        for (UObject* a : r.f.presentation.crouch_animations) n += is_live_object(a) ? 1 : 0;
        return n;
    };
    update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, false, 0);
    EXPECT_EQ(loaded(), 1);
    r.f.advance(50);
    update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, false, 0);
    EXPECT_EQ(loaded(), 1);
    // 50 + 50 ms reaches the 100 ms interval exactly, and the load is already due at that point.
    r.f.advance(50);
    update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, false, 0);
    EXPECT_EQ(loaded(), 2);
    r.crouch_in();
    EXPECT_EQ(loaded(), 5);
    // The blend in the record runs to 1 regardless; what is withheld is the write to the
    // instance's variable, checked two lines down.
    EXPECT_EQ(r.s().crouch.alpha, 1.0f);
    EXPECT_NE(r.vars().get_object(u"VekMPCrouchRight"), nullptr) << "the slots are written";
    EXPECT_EQ(r.vars().get<float>(u"VekMPCrouchAlpha"), 0.0f);
}

TEST(RemoteCrouchLayer, AMissingAnimationIsReportedAndRetriedAfterFiveSeconds) {
    CrouchRig r;
    ASSERT_NE(r.instance, nullptr);
    std::vector<std::u16string> main_log;
    // The sink holds a reference to the local main_log, so it must be cleared before the test
    // returns. An ASSERT between here and the reset would return early and leave the reference
    // dangling.
    set_main_log_sink([&main_log](std::u16string_view line) { main_log.emplace_back(line); });
    const char16_t* idle = u"/Game/AnimLibrary/Humanoid/Man/MotionMatching/Stealth/STL240115/A_Man_MM_STL_Idle.A_Man_MM_STL_Idle";
    // The factory returns null, so loading this path fails. It has to be registered before the
    // first crouch update, which would otherwise load the real idle.
    E::register_asset(idle, [](RC::Unreal::UPackage*, RC::Unreal::FName) -> UObject* { return nullptr; });
    const auto lines = [&] {
        std::size_t n = 0;
        for (const auto& l : main_log) n += l == u"crouch asset unavailable; retaining existing animation" ? 1 : 0;
        return n;
    };
    r.crouch_in();
    EXPECT_EQ(lines(), 1u) << "one failed load in 1.2 s";
    EXPECT_EQ(r.f.presentation.crouch_animations[0], nullptr);
    // The same 1.2 s brings the alpha to 1 when the animations load, so the zero here comes from
    // the missing idle.
    EXPECT_EQ(r.vars().get<float>(u"VekMPCrouchAlpha"), 0.0f);
    // The load fails in the first update, at 100 ms, and the last update of crouch_in is at 1200
    // ms. 1100 + 3900 = 5000 ms, exactly when the retry is due.
    r.f.advance(3900);  // 5 s after the failure
    update_remote_crouch_posture(r.f.ctx, r.f.record, r.instance, r.mesh, false, 0);
    // The retry fails as well, and the second line in the log is the proof that it was made.
    EXPECT_EQ(lines(), 2u);
    set_main_log_sink(nullptr);
}

}  // namespace
