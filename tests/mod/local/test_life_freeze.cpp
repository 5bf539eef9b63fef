// The life and script freeze on the sim game's local character: what each hold pins and when
// the anchor is taken again.
#include <gtest/gtest.h>

#include "mod/local/life_freeze.hpp"
#include "tests/mod/session/neutral_services.hpp"
#include "mod/session/server_session.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Checks apply_life_or_script_freeze by letting the simulated game move the pawn and then running
// the hold, which puts back what it pins. The first call under a hold records the anchor in
// Session.freeze_anchor, and later calls pull the pawn back to it until the hold ends or riding
// drops it. The services supply a clock that moves only when a test changes it and keep the
// reasons given for mount recovery.
struct RecordingServices : VekTest::NeutralSessionServices {
    std::uint64_t now = 1000;
    std::uint64_t tick_ms() override { return now; }
    std::vector<std::string> recoveries;
    void request_mount_recovery(std::string_view reason) override { recoveries.emplace_back(reason); }
};

class LifeFreeze : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        // The life hold lasts only while the session is connected, so the tests start with the
        // link up.
        Session.connected = true;
    }
    E::FVector where() { return E::fields(VekSim::root_component(Pawn)).get_vector(u"RelativeLocation"); }
    // The rotation is read as three plain numbers in the order pitch, yaw, roll, which puts the
    // yaw in Y.
    double yaw() { return E::fields(VekSim::root_component(Pawn)).get_vector(u"RelativeRotation").Y; }
    // The game moves the pawn by (dx, dy, dz) and turns it to `to_yaw`, then the hold runs.
    void game_moves_then_hold(double dx, double dy, double dz, double to_yaw, bool script_freeze = false, bool riding = false) {
        const E::FVector at = where();
        E::fields(VekSim::root_component(Pawn)).set_vector(u"RelativeLocation", {at.X + dx, at.Y + dy, at.Z + dz});
        E::fields(VekSim::root_component(Pawn)).set_vector(u"RelativeRotation", {0, to_yaw, 0});
        apply_life_or_script_freeze(Session, Pawn, LifeFreezeInputs{riding, script_freeze});
    }
    std::unique_ptr<VekSim::SimWorld> World;
    AActor* Pawn = nullptr;
    RecordingServices Services;
    // Declared after Services because it is built from it, and members are initialised in the
    // order of their declaration.
    ServerSession Session{Services};
};

TEST_F(LifeFreeze, DefeatedHoldsPlaceAndFacingButNotHeight) {
    Session.local_life.lifeState = 1;
    apply_life_or_script_freeze(Session, Pawn, {});  // anchors at (0, 0, 90), yaw 0
    // From (0, 0, 90) the game moves to (50, 20, 60). The hold takes x and y back to 0 and leaves
    // 90 - 30 = 60 as the height.
    game_moves_then_hold(50, 20, -30, 40);
    EXPECT_DOUBLE_EQ(where().X, 0);
    EXPECT_DOUBLE_EQ(where().Y, 0);
    EXPECT_DOUBLE_EQ(where().Z, 60) << "falls under the anchor";
    EXPECT_DOUBLE_EQ(yaw(), 0);
}

TEST_F(LifeFreeze, ScriptFreezeHoldsAllThreeAxesAndFacing) {
    apply_life_or_script_freeze(Session, Pawn, {false, true});
    // The rise of 300 is undone as well, back to 90, where a defeated pawn would keep its height.
    game_moves_then_hold(50, 20, 300, 40, true);
    EXPECT_DOUBLE_EQ(where().X, 0);
    EXPECT_DOUBLE_EQ(where().Z, 90);
    EXPECT_DOUBLE_EQ(yaw(), 0);
}

TEST_F(LifeFreeze, TimedHoldsPinPlaceOnlyAndAnchorAnewAfterExpiry) {
    Session.local_life.hit_hold_until_ms = Services.now + 300;
    apply_life_or_script_freeze(Session, Pawn, {});
    game_moves_then_hold(50, 0, 0, 40);
    EXPECT_DOUBLE_EQ(where().X, 0);
    EXPECT_DOUBLE_EQ(yaw(), 40) << "a timed hold leaves the facing";
    // The clock goes from 1000 to 1300, exactly the end time, and the hold is already over at that
    // instant.
    Services.now += 300;
    game_moves_then_hold(70, 0, 0, 40);  // expired: free, the anchor is dropped
    EXPECT_DOUBLE_EQ(where().X, 70);
    EXPECT_FALSE(Session.freeze_anchor.valid);
    Session.local_life.life_hold_until_ms = Services.now + 5600;  // a life change
    // This call takes the new anchor at x = 70. Without it, the anchor would be taken after the
    // move below.
    apply_life_or_script_freeze(Session, Pawn, {});
    game_moves_then_hold(30, 0, 0, 0);
    EXPECT_DOUBLE_EQ(where().X, 70) << "anchored where the new hold began";
    // The clock has not moved, so the 5600 ms are still running and the lost connection alone
    // frees the pawn: 70 + 30 = 100.
    Session.connected = false;  // the life hold ends with the peer
    game_moves_then_hold(30, 0, 0, 0);
    EXPECT_DOUBLE_EQ(where().X, 100);
}

TEST_F(LifeFreeze, RidingDropsTheAnchorAndAsksForARecovery) {
    Session.local_life.lifeState = 1;
    apply_life_or_script_freeze(Session, Pawn, {});
    EXPECT_TRUE(Session.freeze_anchor.valid);
    // Riding outranks the defeat: the move to 50 stands, and this call alone asks for a recovery.
    game_moves_then_hold(50, 0, 0, 0, false, true);
    EXPECT_DOUBLE_EQ(where().X, 50);
    EXPECT_FALSE(Session.freeze_anchor.valid);
    EXPECT_EQ(Services.recoveries, std::vector<std::string>{"life-or-script-freeze"});
}

// A defeated or timed hold stops the pawn's horizontal motion and leaves its fall; a script freeze
// pins the location itself and leaves the velocity alone.
TEST_F(LifeFreeze, TheHoldStopsHorizontalMotionButNotTheFall) {
    struct Case {
        const char* what;
        bool defeated, timed, script_freeze;
        E::FVector after;
    } cases[] = {
        {"defeated", true, false, false, {0, 0, -30}},
        {"timed", false, true, false, {0, 0, -30}},
        {"script freeze", false, false, true, {50, 20, -30}},
        {"no hold", false, false, false, {50, 20, -30}},
    };
    UObject* movement = E::fields(Pawn).get<UObject*>(u"CharacterMovement");
    ASSERT_NE(movement, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session.local_life.lifeState = c.defeated ? 1 : 0;
        Session.local_life.hit_hold_until_ms = c.timed ? Services.now + 300 : 0;
        // Makes the next call take a fresh anchor, so no case is held to one left by the case
        // before.
        Session.freeze_anchor.valid = false;
        E::fields(movement).set_vector(u"Velocity", {50, 20, -30});
        apply_life_or_script_freeze(Session, Pawn, LifeFreezeInputs{false, c.script_freeze});
        const E::FVector v = E::fields(movement).get_vector(u"Velocity");
        EXPECT_DOUBLE_EQ(v.X, c.after.X);
        EXPECT_DOUBLE_EQ(v.Y, c.after.Y);
        EXPECT_DOUBLE_EQ(v.Z, c.after.Z);
    }
}

}  // namespace
