// The temporary riding skill of a mount trial, the end-ride event, the mount observation's
// arguments, and the end of a local scripted animation.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/riding_skill.hpp"
#include "mod/local/scripted_animation_finish.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Every test runs against a freshly built simulated world holding a pawn, a mount and a spawn
// actor, with a trial that has captured all three but is not armed. The Links callbacks write into
// Log, Snapshots and Forgotten, so a test judges an arm by the lines and calls it produced as well
// as by the trial's fields.
class RidingSkill : public ::testing::Test {
public:
    // Tests also call this by hand to start over in mid-test, so it resets the trial and the
    // recorded output itself. Links is not reset: the three callbacks below are assigned again,
    // while log_riding_status and local_controlled_pawn keep whatever the test put there.
    void SetUp() override {
        // Destroys the old world before the new one is built. With the assignment below alone, the
        // second world would be constructed while the first still existed.
        World.reset();
        Trial = {};
        Log.clear();
        Snapshots.clear();
        Forgotten = 0;
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        Mount = World->spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozPlayerCharacter"), {0, 0, 0}, {}, u"TrialMount");
        Spawn = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {}, u"TrialSpawn");
        Component = find_pawn_ability_system_component(Pawn);
        Trial.human_pawn = Pawn;
        Trial.human = capture_object_reference(Pawn);
        Trial.mount = capture_object_reference(Mount);
        Trial.spawn = capture_object_reference(Spawn);
        // 400 units is the farthest distance that still arms; the refusal table uses 400.01 to
        // show the other side of the limit.
        place_mount(400);
        Links.riding_log = [this](std::u16string_view line) { Log.emplace_back(line); };
        Links.log_ride_snapshot = [this](UObject*, UObject*, UObject*, std::u16string_view phase) { Snapshots.emplace_back(phase); };
        Links.forget_local_mount_pair = [this] { ++Forgotten; };
    }
    // The mount `distance` units in front of the pawn.
    void place_mount(double distance) {
        // The offset goes along X alone, with Y and Z copied from the pawn, so the distance
        // between the two is exactly the argument.
        const auto at = E::fields(E::fields(Pawn).get<UObject*>(u"RootComponent")).get_vector(u"RelativeLocation");
        E::fields(E::fields(Mount).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {at.X + distance, at.Y, at.Z});
    }
    // Reports presence as 1 or 0, not the number of times the tag was added. A doubled grant would
    // still read 1, which is why AHeldSkillIsNotAddedAgain checks by removing the tag once.
    std::int32_t riding_tag_count() {
        const bool held = has_gameplay_tag_exact(Component, u"Skill.Riding").has;
        return held ? 1 : 0;
    }

    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* Mount = nullptr;
    UObject* Spawn = nullptr;
    UObject* Component = nullptr;
    RidingTrial Trial;
    RidingSkillLinks Links;
    std::vector<std::u16string> Log, Snapshots;
    int Forgotten = 0;
};

TEST_F(RidingSkill, ArmsBesideTheMountOnceAndEndsTheRide) {
    arm_native_riding_skill(&Trial, Links, Pawn);
    ASSERT_EQ(Log, std::vector<std::u16string>{u"armed native-interaction-enabled; exact-owner-pair; multiplayer-transport-separate"});
    EXPECT_EQ(Snapshots, std::vector<std::u16string>{u"before-skill-grant"});
    EXPECT_TRUE(Trial.armed);
    EXPECT_FALSE(Trial.arm_failed);
    EXPECT_TRUE(Trial.skill_granted_by_mod);
    EXPECT_EQ(Trial.armed_mount, make_weak_object_handle(Mount));
    EXPECT_EQ(Trial.armed_component_ref.object, Component);
    EXPECT_EQ(riding_tag_count(), 1);

    Log.clear();
    // Arming twice must be harmless: the trial is still armed from the first call, so the second
    // one reports that and stops.
    arm_native_riding_skill(&Trial, Links, Pawn);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"already-armed temporary-skill-unchanged"});

    // The end-ride event goes to the pawn the local controller controls, when it is one of the pair.
    Log.clear();
    EXPECT_FALSE(send_end_ride_gameplay_event(&Trial, Links));  // nothing controlled
    Links.local_controlled_pawn = [this] { return Pawn; };
    EXPECT_TRUE(send_end_ride_gameplay_event(&Trial, Links));
    EXPECT_EQ(Log, std::vector<std::u16string>{u"native-end-event sent; awaiting-human-possession"});
    // This is a reference into the component, not a copy, so the count checked at the end of the
    // test includes whatever the later calls would have added.
    const auto& sent = E::fields(Component).ref<FScriptArray>(u"SentGameplayEvents");
    ASSERT_EQ(sent.Num(), 1);
    // The script array is untyped, so its data is cast to FName by hand. The size assertion above
    // must come first, or this could read past an empty array.
    EXPECT_EQ(static_cast<const FName*>(sent.GetData())[0].ToString(), u"End.Action.Ride");
    Links.local_controlled_pawn = [this] { return Spawn; };
    // Spawn belongs to the trial but is neither rider nor mount, so controlling it does not permit
    // the event.
    EXPECT_FALSE(send_end_ride_gameplay_event(&Trial, Links));
    EXPECT_FALSE(send_end_ride_gameplay_event(nullptr, Links));
    // Another character with its own ability system is neither of the pair.
    UObject* stranger = World->spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozPlayerCharacter"), {0, 0, 0}, {}, u"Stranger");
    Links.local_controlled_pawn = [stranger] { return stranger; };
    EXPECT_FALSE(send_end_ride_gameplay_event(&Trial, Links));
    // The armed spawn is gone: no event.
    Links.local_controlled_pawn = [this] { return Pawn; };
    // The controlled pawn is valid again at this point, so the cleared spawn reference is the one
    // thing left that can cause the refusal.
    Trial.armed_spawn_ref = {};
    EXPECT_FALSE(send_end_ride_gameplay_event(&Trial, Links));
    EXPECT_EQ(sent.Num(), 1);
}

TEST_F(RidingSkill, RefusalsLeaveTheTrialUnarmed) {
    // One way to make a ready trial unfit. Each arrange function changes a single thing after
    // SetUp, so the expected line can be tied to that cause.
    struct Case {
        const char* what;
        std::function<void(RidingSkill&)> arrange;
        const char16_t* line;  // null: no line
    };
    const Case cases[] = {
        {"busy trial", [](RidingSkill& t) { t.Trial.ride_busy = true; }, u"arm-rejected spawn-not-ready-or-already-armed"},
        {"another pawn", [](RidingSkill& t) { t.Trial.human_pawn = t.Mount; }, u"arm-rejected spawn-not-ready-or-already-armed"},
        {"no mount", [](RidingSkill& t) { t.Trial.mount = {}; }, u"arm-rejected spawn-not-ready-or-already-armed"},
        {"400.01 units away", [](RidingSkill& t) { t.place_mount(400.01); }, u"arm-rejected approach-mount-within-4-metres"},
        {"riding blocked", [](RidingSkill& t) { change_loose_gameplay_tag(t.Component, u"State.RidingBlocked", true); },
         u"arm-rejected tag-contract-or-native-riding-blocked"},
        {"spawn gone", [](RidingSkill& t) { t.Trial.spawn = {}; }, u"arm-rejected captured-identity-unavailable"},
        {"no local controller", [](RidingSkill& t) { E::fields(t.World->player_controller()).set<UObject*>(u"Player", nullptr); }, nullptr},
    };
    for (const Case& c : cases) {
        // Some cases alter the world itself, such as the blocking tag or the controller's Player,
        // so resetting the trial alone would let one case leak into the next.
        SetUp();
        c.arrange(*this);
        arm_native_riding_skill(&Trial, Links, Pawn);
        EXPECT_FALSE(Trial.armed) << c.what;
        EXPECT_EQ(riding_tag_count(), 0) << c.what;
        EXPECT_EQ(Log, c.line != nullptr ? std::vector<std::u16string>{c.line} : std::vector<std::u16string>{}) << c.what;
        // The mount pair is forgotten once when the captured identity is unavailable, and not at
        // all for the other refusals, including the silent one.
        EXPECT_EQ(Forgotten, std::u16string_view(c.line != nullptr ? c.line : u"").ends_with(u"identity-unavailable") ? 1 : 0) << c.what;
    }
    Log.clear();
    // The world is still the one from the last case, without a local controller. That case logged
    // nothing, yet a null trial does get its line here, so a missing trial is reported even when
    // there is no local controller.
    arm_native_riding_skill(nullptr, Links, Pawn);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"arm-rejected spawn-not-ready-or-already-armed"});
}

TEST_F(RidingSkill, AHeldSkillIsNotAddedAgain) {
    ASSERT_TRUE(set_loose_gameplay_tag(Component, true));
    arm_native_riding_skill(&Trial, Links, Pawn);
    EXPECT_TRUE(Trial.armed);
    // The flag records who added the tag. It stays false for a skill the pawn already had, while
    // the trial still becomes armed.
    EXPECT_FALSE(Trial.skill_granted_by_mod);
    // One removal takes the tag away: the arm added no second count.
    ASSERT_TRUE(set_loose_gameplay_tag(Component, false));
    EXPECT_EQ(riding_tag_count(), 0);
}

// The game's grant or read-back call raising an error (the host's failure mode of a script
// function) leaves the trial armed with its failure marked, also when the tag turns up held.
TEST_F(RidingSkill, AFailedGrantOrReadBackMarksTheArmFailed) {
    const std::u16string grant_failed = u"arm-failed skill-grant-contract", readback_failed = u"arm-failed skill-readback",
                         armed = u"armed native-interaction-enabled; exact-owner-pair; multiplayer-transport-separate";
    struct Case {
        const char* what;
        const char16_t* failing;  // the function that raises, from the ride snapshot on
        bool held_before_grant;   // the game gives the tag between the reads and the grant
        std::vector<std::u16string> lines;
    };
    // In the first case the tag never arrives, so the read-back fails too and two lines appear. In
    // the second the snapshot callback has already added it, so the read-back succeeds and the
    // armed line follows the grant failure. In the third the grant works but cannot be confirmed.
    const Case cases[] = {
        {"grant raises", u"AddLooseTag", false, {grant_failed, readback_failed}},
        {"grant raises with the tag held", u"AddLooseTag", true, {grant_failed, armed}},
        {"read-back raises", u"HasTagExact", false, {readback_failed}},
    };
    for (const Case& c : cases) {
        SetUp();
        // Looked up after SetUp because the component belongs to the world that was just rebuilt.
        UFunction* failing = Component->GetFunctionByNameInChain(c.failing);
        ASSERT_NE(failing, nullptr) << c.what;
        // The snapshot is taken after the arm's first tag reads and just before the grant, so
        // failing from here leaves those reads working. Failing HasTagExact earlier would refuse
        // the arm outright, as the next test shows. The lambda refers to loop locals, and the next
        // SetUp replaces it before another arm can call it.
        Links.log_ride_snapshot = [&](UObject*, UObject*, UObject*, std::u16string_view) {
            // The tag is added before the failure is switched on, so the failure cannot affect
            // this add.
            if (c.held_before_grant) change_loose_gameplay_tag(Component, u"Skill.Riding", true);
            failing->SetFailureMode(EFunctionFailure::Throw);
        };
        arm_native_riding_skill(&Trial, Links, Pawn);
        failing->SetFailureMode(EFunctionFailure::None);
        EXPECT_EQ(Log, c.lines) << c.what;
        EXPECT_TRUE(Trial.armed) << c.what;
        EXPECT_TRUE(Trial.arm_failed) << c.what;
    }
}

// The riding status follows the armed line and the already-armed line; tags that cannot be read
// refuse the arm; an end-ride event the game refuses is reported as rejected.
TEST_F(RidingSkill, StatusLinesUnreadableTagsAndARefusedEndEvent) {
    // Status goes into the same log as the riding lines, so the comparison also checks that it
    // comes after them.
    Links.log_riding_status = [this] { Log.emplace_back(u"status"); };
    arm_native_riding_skill(&Trial, Links, Pawn);
    arm_native_riding_skill(&Trial, Links, Pawn);
    EXPECT_EQ(Log, (std::vector<std::u16string>{u"armed native-interaction-enabled; exact-owner-pair; multiplayer-transport-separate",
                                                u"status", u"already-armed temporary-skill-unchanged", u"status"}));

    Log.clear();
    UFunction* send = Component->GetFunctionByNameInChain(u"BP_SendGameplayEvent");
    ASSERT_NE(send, nullptr);
    Links.local_controlled_pawn = [this] { return Pawn; };
    send->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(send_end_ride_gameplay_event(&Trial, Links));
    send->SetFailureMode(EFunctionFailure::None);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"native-end-event rejected"});

    // The status callback survives this SetUp, so the single line expected below also shows that a
    // refused arm writes no status.
    SetUp();
    UFunction* read = Component->GetFunctionByNameInChain(u"HasTagExact");
    ASSERT_NE(read, nullptr);
    // The read fails from the very start here, so the arm stops before granting and the trial
    // stays unarmed, unlike the read-back case above.
    read->SetFailureMode(EFunctionFailure::Throw);
    arm_native_riding_skill(&Trial, Links, Pawn);
    read->SetFailureMode(EFunctionFailure::None);
    EXPECT_FALSE(Trial.armed);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"arm-rejected tag-contract-or-native-riding-blocked"});
}

// The order is four integers at 0 to 3, eighteen pose values at 4 to 21, the clock at 22, the
// montage state at 23 and six saddle values at 24 to 29: 4 + 18 + 1 + 1 + 6 = 30.
TEST(MountObservation, ThirtyArgumentsInOrder) {
    MountObservation o;
    o.trial_id = 4;
    o.sequence = 9;
    o.riding_phase = 2;
    o.speed_class = 1;
    // Every pose element gets its own value, so a shifted or swapped argument shows up. The last
    // one is 0.5 + 17 = 17.5, expected at index 21.
    for (std::size_t i = 0; i < o.pose.size(); ++i) o.pose[i] = 0.5 + static_cast<double>(i);
    o.clock_seconds = 12.25;
    o.montage_state = 3;
    for (std::size_t i = 0; i < o.saddle.size(); ++i) o.saddle[i] = -1.0 - static_cast<double>(i);
    const auto values = pack_mount_observe_values(o);
    ASSERT_EQ(values.size(), 30u);
    // Asking for the exact type matters as much as the value: std::get fails if an integer was
    // packed as a double or the other way round.
    EXPECT_EQ(std::get<std::int64_t>(values[0]), 4);
    EXPECT_EQ(std::get<std::int64_t>(values[3]), 1);
    EXPECT_EQ(std::get<double>(values[4]), 0.5);
    EXPECT_EQ(std::get<double>(values[21]), 17.5);
    EXPECT_EQ(std::get<double>(values[22]), 12.25);
    EXPECT_EQ(std::get<std::int64_t>(values[23]), 3);
    EXPECT_EQ(std::get<double>(values[24]), -1.0);
    EXPECT_EQ(std::get<double>(values[29]), -6.0);
}

// Stands in for the real animation owner, storing the arguments it receives and counting the
// calls, so the test can see which steps the end ran.
struct RecordingEnd : ScriptedAnimationEndTarget {
    std::uint64_t held = 77, released = 0, delay = 0;
    int completed = 0, playing_cleared = 0, identity_cleared = 0;
    float blend = 0;
    std::uint64_t held_object() const override { return held; }
    void queue_deferred_object_release(std::uint64_t handle, std::uint64_t delay_ms) override { released = handle, delay = delay_ms; }
    void add_completed() override { ++completed; }
    void clear_playing_state() override { ++playing_cleared; }
    void clear_request_identity() override { ++identity_cleared; }
    void reset_attempts(float blend_seconds) override { blend = blend_seconds; }
};

TEST(ScriptedAnimationFinish, ReleasesTheHeldObjectAndReturnsToIdle) {
    RecordingEnd end;
    // The second argument decides whether the end counts as completed, the third is a delay in
    // seconds, and the last keeps the request identity when true.
    schedule_scripted_animation_end(end, true, 0.0f, false);
    EXPECT_EQ(end.released, 77u);
    EXPECT_EQ(end.delay, 50u);
    EXPECT_EQ(end.completed, 1);
    EXPECT_EQ(end.playing_cleared, 1);
    EXPECT_EQ(end.identity_cleared, 1);
    EXPECT_FLOAT_EQ(end.blend, 0.15f);
    // A kept request identity survives for the retry; not counted as completed.
    RecordingEnd retry;
    schedule_scripted_animation_end(retry, false, 5.0f, true);
    // 5.0 seconds become 5000 ms, plus the 50 ms that are present even for a zero delay.
    EXPECT_EQ(retry.delay, 5050u);
    EXPECT_EQ(retry.completed, 0);
    EXPECT_EQ(retry.identity_cleared, 0);
    // A negative delay counts as zero, leaving the 50 ms.
    EXPECT_EQ(scripted_animation_release_delay_ms(-3.0f), 50u);
    // NaN compares false with everything and has no defined conversion to an integer, so it must
    // be caught before the conversion; it also ends up as 50 ms.
    EXPECT_EQ(scripted_animation_release_delay_ms(std::nanf("")), 50u);
}

}  // namespace
