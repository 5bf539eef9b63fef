// The local character's server-ordered scripted animation against the simulated game: it starts
// on the character's own anim instance at the position the server's start time gives, ends with
// its montage, waits while a presentation of higher priority runs, is never started when it
// arrives too late, and stops on the game thread only.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mod/engine/engine_components.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/remote/work_props.hpp"
#include "mod/remote/local_scripted/local_scripted_animation.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

template <typename T>
void put(std::array<std::uint8_t, 31>& m, std::size_t at, T value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

struct LocalScriptedFixture : RemoteFixture {
    LocalScriptedFixture() : RemoteFixture("enet") {
        advance(60000);
        port.pawn = world->pawn();
        port.player_id = 3;
        port.in_dispatch = true;
        port.runtime_folder = runtime.path;
        port.event_log = [this](std::string_view line) { events += std::string(line) + "\n"; };
        port.higher_priority = [this] { return busy; };
    }
    // The session's accepted order: alias, flags (bit 0 active, bit 1 looped), server start.
    void order_action(std::uint32_t revision, std::uint16_t alias, std::uint16_t flags, std::uint64_t server_start = 0) {
        order.message.fill(0);
        put(order.message, 7, std::uint32_t{3});
        put(order.message, 11, revision);
        put(order.message, 15, server_start);
        put(order.message, 23, std::uint16_t{1});
        put(order.message, 25, alias);
        put(order.message, 29, static_cast<std::uint16_t>(flags | 4));
        order.received_ms = remote_tick_ms();
        order.stage = u"accepted-pending";
    }
    void step(std::uint64_t ms = 16) {
        advance(ms);
        world->tick(static_cast<float>(ms) / 1000.0f);
        present_local_scripted_animation(state, order, port, remote_tick_ms());
    }
    UObject* anim() {
        UObject* mesh = find_component_with_name_parts(world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
        return get_anim_instance(mesh);
    }
    UObject* playing_montage() { return E::fields(anim()).get<UObject*>(u"SimMontage"); }
    float montage_position() { return E::fields(anim()).get<float>(u"SimMontagePosition"); }
    // The game's montage ends by itself (another animation took the slot).
    void stop_in_game() { E::fields(anim()).set<UObject*>(u"SimMontage", nullptr); }
    // The anim instance's engine call `name` throws until it is told to work again.
    void fail(const char16_t* name, bool failing) {
        RC::Unreal::UFunction* function = anim()->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
        ASSERT_NE(function, nullptr);
        function->SetFailureMode(failing ? RC::Unreal::EFunctionFailure::Throw : RC::Unreal::EFunctionFailure::None);
        failed.push_back(function);
    }
    ~LocalScriptedFixture() {
        for (RC::Unreal::UFunction* function : failed) function->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    }
    bool logged(const std::string& text) const { return events.find(text) != std::string::npos; }

    LocalScriptedAnimationState state;
    LocalScriptedState order;
    LocalScriptedPort port;
    std::string events;
    bool busy = false;
    std::vector<RC::Unreal::UFunction*> failed;
};

TEST(LocalScriptedAnimation, PlaysTheOrderedMontageUntilItEnds) {
    LocalScriptedFixture f;
    f.order_action(5, 2, 1);  // pray, once
    f.step();
    ASSERT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    EXPECT_EQ(f.order.stage, u"playing");
    ASSERT_NE(f.playing_montage(), nullptr);
    EXPECT_EQ(f.playing_montage()->GetName(), u"Man_Ambient_Pray_Montage");
    EXPECT_EQ(f.state.duration_ms, 4000u);
    EXPECT_TRUE(local_scripted_animation_running(f.state));
    EXPECT_NE(f.events.find("stage=visual-started scope=local scripted animation local visual started revision=5 alias=pray looped=0"),
              std::string::npos)
        << f.events;
    for (int i = 0; i < 20; ++i) f.step(50);
    EXPECT_EQ(f.order.stage, u"playing-confirmed");
    // The montage ends at its length; the watchdog sees it stopped five times and closes it.
    for (int i = 0; i < 80 && f.state.playing; ++i) f.step(50);
    EXPECT_FALSE(f.state.playing);
    EXPECT_EQ(f.order.stage, u"one-shot-complete");
    EXPECT_EQ(f.state.presented_revision, 5u);
    EXPECT_NE(f.events.find("stage=one-shot-complete scope=local revision=5 reason=watchdog-debounced"), std::string::npos) << f.events;
    f.step(500);
    EXPECT_EQ(f.playing_montage(), nullptr) << "not started again";
}

TEST(LocalScriptedAnimation, ServerStartTimeLateArrivalAndHigherPriority) {
    LocalScriptedFixture f;
    f.port.server_clock_known = true;
    // A looped order that began 3 s ago on the server clock starts 3 s in.
    f.order_action(6, 2, 3, remote_tick_ms() - 3000);
    f.step(1);
    ASSERT_TRUE(f.state.playing);
    EXPECT_NEAR(f.montage_position(), 3.0f, 0.05f);
    // A drawn weapon or another presentation of higher priority stops it; it resumes at the
    // position the elapsed time gives.
    f.busy = true;
    f.step(100);
    EXPECT_FALSE(f.state.playing);
    EXPECT_EQ(f.playing_montage(), nullptr);
    EXPECT_EQ(f.order.stage, u"deferred-higher-priority-visual");
    EXPECT_GE(f.state.deferrals, 1u);
    f.busy = false;
    for (int i = 0; i < 20 && !f.state.playing; ++i) f.step(50);
    ASSERT_TRUE(f.state.playing);
    EXPECT_GT(f.montage_position(), 3.0f);

    // A one-shot whose length passed before it arrived never plays.
    LocalScriptedFixture late;
    late.port.server_clock_known = true;
    late.order_action(7, 2, 1, remote_tick_ms() - 5000);
    late.step(1);
    EXPECT_FALSE(late.state.playing);
    EXPECT_EQ(late.order.stage, u"one-shot-expired-before-play");
    EXPECT_EQ(late.playing_montage(), nullptr);
}

TEST(LocalScriptedAnimation, StopWaitsForTheGameThreadAndForgetsTheOrderWhenAsked) {
    LocalScriptedFixture f;
    f.order_action(8, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    // Outside the tick dispatch the stop is left pending; the next tick completes it.
    f.port.in_dispatch = false;
    EXPECT_FALSE(stop_local_scripted_animation(f.state, f.order, f.port, 0.3, true, u"authoritative-stop", remote_tick_ms()));
    EXPECT_EQ(f.order.stage, u"authoritative-stop-awaiting-game-thread");
    EXPECT_NE(f.playing_montage(), nullptr);
    f.order_action(9, 0, 0);  // the stop order the session stored
    f.port.in_dispatch = true;
    f.step();
    EXPECT_EQ(f.playing_montage(), nullptr);
    EXPECT_FALSE(local_scripted_animation_running(f.state));
    EXPECT_NE(f.events.find("stage=authoritative-stop scope=local revision=8 blend=0.3"), std::string::npos) << f.events;
    // A session reset forgets the order too.
    f.order_action(10, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 5.0, false, u"session-reset", remote_tick_ms()));
    EXPECT_EQ(std::uint32_t(f.order.message[11]), 0u);
    EXPECT_EQ(f.order.message[23], 1);
    f.step(500);
    EXPECT_EQ(f.playing_montage(), nullptr);
    // An alias the catalogue does not have is retried, then given up.
    f.order_action(11, 999, 1);
    f.step();
    EXPECT_NE(f.order.stage.find(u"catalog-entry-missing"), std::u16string::npos) << ascii_text(f.order.stage);
}

// The finish releases the work props the animation held through the release queue, after the
// blend in ms and 50 more: a stopped work action gives up its token and its tracker is asked to
// clean up then.
TEST(LocalScriptedAnimation, TheFinishReleasesTheWorkPropsItHeld) {
    LocalScriptedFixture f;
    reset_work_prop_tracking();
    f.order_action(12, 25, 3);  // work, looped
    f.step();
    ASSERT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    ASSERT_NE(f.state.work_prop_token, 0u);
    ASSERT_EQ(work_prop_trackers().size(), 1u);
    const std::uint64_t stopped_at = Platform::tick_count_ms();
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.3, false, u"session-reset", remote_tick_ms()));
    EXPECT_EQ(f.state.work_prop_token, 0u);
    update_work_prop_tracking(f.runtime.path, true);
    ASSERT_EQ(work_prop_trackers().size(), 1u);
    EXPECT_TRUE(work_prop_trackers()[0].cleanup_requested);
    EXPECT_GE(work_prop_trackers()[0].cleanup_ms, stopped_at + 350);
    EXPECT_LE(work_prop_trackers()[0].cleanup_ms, Platform::tick_count_ms() + 350);
    f.step(400);
    update_work_prop_tracking(f.runtime.path, true);
    EXPECT_TRUE(work_prop_trackers().empty()) << "cleaned up once the delay passed";
    reset_work_prop_tracking();
}

// A finish that keeps the request's identity keeps its failure bookkeeping for the retry that
// follows; one that does not forgets all of it, the last retry stage included.
TEST(LocalScriptedAnimation, AFinishForgetsTheFailuresUnlessTheRequestIsKept) {
    for (const bool keep : {true, false}) {
        LocalScriptedFixture f;
        f.order_action(13, 999, 1);  // an alias the catalogue lacks: retried
        f.step();
        const std::u16string stage = f.state.failures.stage;
        ASSERT_NE(stage.find(u"catalog-entry-missing"), std::u16string::npos) << ascii_text(stage);
        ASSERT_NE(f.state.failures.total_attempts, 0u);
        EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.2, keep, u"replaced", remote_tick_ms()));
        if (keep) {
            EXPECT_EQ(f.state.failures.stage, stage);
            EXPECT_EQ(f.state.failures.failing_revision, 13u);
        } else {
            EXPECT_TRUE(f.state.failures.stage.empty()) << ascii_text(f.state.failures.stage);
            EXPECT_EQ(f.state.failures.failing_revision, 0u);
            EXPECT_EQ(f.state.failures.total_attempts, 0u);
        }
    }
}

// The character's anim instance is made anew (a respawn, a rebuilt mesh): the action's props are
// released and the action starts again on the new instance within about 100 ms.
TEST(LocalScriptedAnimation, ANewAnimInstanceGetsTheActionBack) {
    LocalScriptedFixture f;
    f.order_action(30, 41, 3);  // cutting a log, looped, with its axe
    f.step();
    ASSERT_TRUE(f.state.playing);
    for (int i = 0; i < 5; ++i) f.step(50);
    ASSERT_FALSE(scripted_prop_sets().empty());
    UObject* mesh = find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
    UObject* old_instance = f.anim();
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject<UObject>(mesh, old_instance->GetClassPrivate()));
    f.step(100);
    EXPECT_EQ(f.order.stage, u"owner-changed-rebind-retry");
    EXPECT_FALSE(f.state.playing);
    sweep_scripted_prop_sets();
    EXPECT_TRUE(scripted_prop_sets().empty()) << "the props of the lost montage are released";
    f.step(100);
    ASSERT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    EXPECT_EQ(f.state.instance, f.anim());
    EXPECT_NE(f.anim(), old_instance);
    EXPECT_NE(f.playing_montage(), nullptr);
}

// An order that ends leaves nothing of its watchdog, its loop replay or its retry budget to the
// order that follows: each starts with a watchdog of its own, its own clock and a fresh 15 s.
TEST(LocalScriptedAnimation, AnEndedOrderLeavesNoWatchdogReplayOrBudgetToTheNext) {
    LocalScriptedFixture f;
    const auto function = [&](const char16_t* name) {
        return f.anim()->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
    };
    RC::Unreal::UFunction* is_playing = function(u"Montage_IsPlaying");
    RC::Unreal::UFunction* play = function(u"Montage_Play");
    ASSERT_TRUE(is_playing != nullptr && play != nullptr);
    const auto run = [&](int ticks, std::uint64_t ms = 50) {
        for (int i = 0; i < ticks; ++i) f.step(ms);
    };

    // The engine cannot say whether the montage plays: the watchdog gives up asking.
    f.order_action(20, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    is_playing->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    run(40);
    is_playing->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    ASSERT_EQ(f.order.stage, u"watchdog-unavailable-disabled");
    // A newer one-shot order replaces it; its montage ends at its length and the watchdog sees it.
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.2, true, u"replaced", remote_tick_ms()));
    f.order_action(21, 2, 1);
    f.step();
    ASSERT_TRUE(f.state.playing);
    run(120);
    EXPECT_EQ(f.order.stage, u"one-shot-complete");
    EXPECT_EQ(f.state.presented_revision, 21u);

    // A looped order whose montage stopped by itself cannot be played again; nothing plays, so a
    // newer order replaces it without a stop.
    f.order_action(22, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    run(60);
    play->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    E::fields(f.anim()).set<UObject*>(u"SimMontage", nullptr);
    run(6);
    play->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    ASSERT_EQ(f.order.stage, u"loop-replay-play-retry");
    ASSERT_FALSE(local_scripted_animation_running(f.state));
    // The next order (cutting a log, sectioned, once) is a start, not a replay: it plays from the
    // beginning on its own clock.
    f.order_action(23, 41, 1);
    f.step(300);
    ASSERT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    run(10);
    EXPECT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    EXPECT_LT(f.montage_position(), 1.0f);
    EXPECT_EQ(f.state.replays, 0u);

    // A start that needed a retry is held back before it is confirmed stable; the retry budget of
    // the next start begins again.
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.2, true, u"replaced", remote_tick_ms()));
    f.order_action(24, 2, 3);
    play->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    f.step();
    play->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    ASSERT_EQ(f.order.stage, u"montage-play-retry");
    run(10);
    ASSERT_TRUE(f.state.playing);
    f.busy = true;
    f.step();
    ASSERT_EQ(f.order.stage, u"deferred-higher-priority-visual");
    run(80, 200);  // 16 s
    f.busy = false;
    play->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    f.step(300);
    play->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(f.order.stage, u"montage-play-retry");
    run(10);
    EXPECT_TRUE(f.state.playing);
    EXPECT_NE(f.state.presented_revision, 24u);
}

// A montage's position is set on the instance playing it; a position that is not finite is refused
// and leaves the montage where it was.
TEST(MontagePosition, SetOnThePlayingInstanceNeverANonFiniteOne) {
    LocalScriptedFixture f;
    UObject* montage = load_object_by_soft_path(
        u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Attack/Untrained/A_Man_Fists_Un_A_T01_Montage.A_Man_Fists_Un_A_T01_Montage");
    ASSERT_NE(montage, nullptr);
    float length = 0.0f;
    ASSERT_TRUE(montage_play(f.anim(), montage, 1.0f, 0.0f, true, length));
    EXPECT_TRUE(set_montage_position(f.anim(), montage, 0.75f));
    EXPECT_FLOAT_EQ(f.montage_position(), 0.75f);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(set_montage_position(f.anim(), montage, bad));
        EXPECT_FLOAT_EQ(f.montage_position(), 0.75f);
    }
    EXPECT_FALSE(set_montage_position(nullptr, montage, 0.5f));
}

// A stop the engine refuses is tried again 100 ms and then 250 ms later with its blend and reason,
// and given up at the third failure with the state cleared; a stop whose anim instance went ends
// at once; the blend is held to 0..2 s.
TEST(LocalScriptedAnimation, AFailedStopIsRetriedAfter100And250MsThenGivenUp) {
    LocalScriptedFixture f;
    f.order_action(40, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    f.fail(u"Montage_Stop", true);
    EXPECT_FALSE(stop_local_scripted_animation(f.state, f.order, f.port, 0.4, true, u"replaced", remote_tick_ms()));
    EXPECT_EQ(f.order.stage, u"replaced-retry");
    f.order_action(41, 0, 0);  // the stop order the session stored
    // (ms after the last tick, failed stop calls by then)
    const std::pair<std::uint64_t, std::uint32_t> ticks[] = {{90, 1}, {20, 2}, {230, 2}, {30, 3}};
    for (const auto& [ms, failures] : ticks) {
        f.step(ms);
        EXPECT_EQ(f.state.exact_stop_failures, failures) << "after " << ms << " ms more";
    }
    for (const char* line : {"stage=replaced-retry scope=local revision=40 blend=0.400000 attempt=1 retryMs=100",
                             "stage=replaced-retry scope=local revision=40 blend=0.400000 attempt=2 retryMs=250",
                             "stage=replaced-terminal scope=local revision=40 blend=0.400000 attempt=3 retryMs=0"})
        EXPECT_TRUE(f.logged(line)) << line << "\n" << f.events;
    EXPECT_EQ(f.order.stage, u"replaced-terminal");
    EXPECT_FALSE(local_scripted_animation_running(f.state)) << "given up, the state cleared";
    f.fail(u"Montage_Stop", false);

    // The character got another anim instance: nothing to stop there, the state ends at once.
    f.order_action(42, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    UObject* mesh = find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject<UObject>(mesh, f.anim()->GetClassPrivate()));
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.4, true, u"replaced", remote_tick_ms()));
    EXPECT_EQ(f.order.stage, u"replaced-owner-lost");
    EXPECT_TRUE(f.logged("stage=replaced-owner-lost scope=local revision=42 ownerMatch=0 montageMatch=1")) << f.events;
    EXPECT_FALSE(local_scripted_animation_running(f.state));

    // The blend is held to 0..2 s; a stop without a reason is "stopped".
    std::uint32_t revision = 43;
    for (const auto& [blend, text] : {std::pair{5.0, " blend=2.000000"}, std::pair{-1.0, " blend=0.000000"}}) {
        f.order_action(revision, 2, 3);
        f.step();
        ASSERT_TRUE(f.state.playing);
        EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, blend, true, {}, remote_tick_ms()));
        const std::string line = "stage=stopped scope=local revision=" + std::to_string(revision) + text;
        EXPECT_TRUE(f.logged(line)) << line << "\n" << f.events;
        ++revision;
    }

    // A pending stop waits for its retry time even when the instance went meanwhile.
    f.order_action(45, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    f.fail(u"Montage_Stop", true);
    EXPECT_FALSE(stop_local_scripted_animation(f.state, f.order, f.port, 0.4, true, u"replaced", remote_tick_ms()));
    f.fail(u"Montage_Stop", false);
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject<UObject>(mesh, f.anim()->GetClassPrivate()));
    const std::string lost = "stage=replaced-owner-lost scope=local revision=45 ownerMatch=0";
    f.step(50);
    EXPECT_EQ(f.order.stage, u"replaced-retry");
    EXPECT_FALSE(f.logged(lost));
    f.step(60);
    EXPECT_TRUE(f.logged(lost)) << f.events;
}

// A looped montage that stops by itself is looked at three times, 100 ms apart, and played again
// in the tick of the third look; three times at most, then the order ends. A loop the watchdog
// could not look at for 8 s (the game stalled) is not played again.
TEST(LocalScriptedAnimation, ALoopThatStopsByItselfIsPlayedAgainAtMostThreeTimes) {
    LocalScriptedFixture f;
    f.order_action(50, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    for (int i = 0; i < 3; ++i) f.step(100);
    ASSERT_EQ(f.order.stage, u"playing-confirmed");
    for (std::uint32_t replay = 1; replay <= 3; ++replay) {
        SCOPED_TRACE(replay);
        f.stop_in_game();
        for (int look = 1; look <= 2; ++look) {
            f.step(100);
            EXPECT_EQ(f.order.stage, u"loop-watchdog-debounce") << look;
            EXPECT_EQ(f.playing_montage(), nullptr);
        }
        f.step(100);
        EXPECT_EQ(f.order.stage, u"playing") << "played again at the third look";
        EXPECT_NE(f.playing_montage(), nullptr);
        EXPECT_EQ(f.state.replays, replay);
        f.step(100);
        EXPECT_EQ(f.order.stage, u"playing-confirming");
    }
    f.stop_in_game();
    for (int look = 0; look < 3; ++look) f.step(100);
    EXPECT_EQ(f.order.stage, u"loop-watchdog-terminal");
    EXPECT_TRUE(f.logged("stage=loop-watchdog-terminal scope=local revision=50 replayFailures=3 noProgress=0")) << f.events;
    EXPECT_EQ(f.state.presented_revision, 50u);
    f.step(500);
    EXPECT_EQ(f.playing_montage(), nullptr);

    f.order_action(51, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    f.stop_in_game();
    f.step(100);
    f.step(100);
    f.step(9000);
    EXPECT_EQ(f.order.stage, u"loop-watchdog-terminal");
    EXPECT_TRUE(f.logged("stage=loop-watchdog-terminal scope=local revision=51 replayFailures=0 noProgress=1")) << f.events;
    EXPECT_EQ(f.playing_montage(), nullptr);

    // Played again, the montage does not start: retried, and the third replay that fails ends it.
    f.order_action(52, 2, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    f.fail(u"Montage_Play", true);
    f.stop_in_game();
    for (int i = 0; i < 40 && f.state.presented_revision != 52; ++i) f.step(100);
    EXPECT_EQ(f.order.stage, u"loop-replay-terminal");
    EXPECT_TRUE(f.logged("stage=loop-replay-terminal scope=local revision=52 replayFailures=3")) << f.events;
    EXPECT_EQ(count_of(read_text(f.runtime.path / "scripted-animation.log"), "stage=loop-replay-play-retry scope=local revision=52"), 2u);
}

// A start that needed a retry is watched for a second and five looks before it is stable; then
// its retry bookkeeping is forgotten and the looks that follow find it simply playing.
TEST(LocalScriptedAnimation, AStartThatNeededARetryIsConfirmedOverASecond) {
    LocalScriptedFixture f;
    f.fail(u"Montage_Play", true);
    f.order_action(60, 2, 3);
    f.step();
    ASSERT_EQ(f.order.stage, u"montage-play-retry");
    f.fail(u"Montage_Play", false);
    f.step(250);
    ASSERT_TRUE(f.state.playing);
    for (int look = 1; look <= 10; ++look) {
        f.step(100);
        EXPECT_EQ(f.order.stage, u"playing-confirming") << look;
    }
    f.step(100);
    EXPECT_EQ(f.order.stage, u"playing-stable");
    EXPECT_EQ(f.state.failures.total_attempts, 0u);
    EXPECT_EQ(f.state.failures.failing_revision, 0u);
    f.step(100);
    EXPECT_EQ(f.order.stage, u"playing-confirmed");
}

// An engine that cannot say whether the montage plays is asked again after 100, 200, 400 and
// 800 ms; an answer starts the count again; the fifth unanswered look in a row switches the
// watchdog off, and the montage is left playing.
TEST(LocalScriptedAnimation, TheWatchdogBacksOffWhileTheEngineCannotAnswerThenStopsAsking) {
    LocalScriptedFixture f;
    f.order_action(61, 2, 3);
    f.step(10);
    ASSERT_TRUE(f.state.playing);
    f.fail(u"Montage_IsPlaying", true);
    for (int i = 0; i < 100 && f.state.unavailable_count < 2; ++i) f.step(10);
    ASSERT_EQ(f.state.unavailable_count, 2);
    f.fail(u"Montage_IsPlaying", false);
    for (int i = 0; i < 100 && f.state.unavailable_count != 0; ++i) f.step(10);
    ASSERT_EQ(f.state.unavailable_count, 0) << "answered";
    const std::uint64_t answered = remote_tick_ms();
    f.fail(u"Montage_IsPlaying", true);
    std::vector<std::uint64_t> looks;  // ms after the answer
    for (int i = 0; i < 300 && !f.state.watchdog_disabled; ++i) {
        const std::uint8_t before = f.state.unavailable_count;
        f.step(10);
        if (f.state.unavailable_count != before) looks.push_back(remote_tick_ms() - answered);
    }
    EXPECT_EQ(looks, (std::vector<std::uint64_t>{100, 200, 400, 800, 1600}));
    EXPECT_EQ(f.order.stage, u"watchdog-unavailable-disabled");
    EXPECT_TRUE(f.logged("stage=watchdog-unavailable-disabled scope=local revision=61 consecutiveFailures=5 exactStopRetained=1")) << f.events;
    f.fail(u"Montage_IsPlaying", false);
    f.stop_in_game();
    for (int i = 0; i < 10; ++i) f.step(100);
    EXPECT_TRUE(f.state.playing) << "no more looks";
    EXPECT_EQ(f.order.stage, u"watchdog-unavailable-disabled");
}

// A one-shot whose montage stopped is over at the fifth look in a row that finds it stopped
// (looks 100 ms apart), and not before a second after its start.
TEST(LocalScriptedAnimation, AStoppedOneShotEndsAtTheFifthLookAndNotInItsFirstSecond) {
    struct Case {
        std::uint64_t stopped_ms, ended_ms;  // after the start
    } cases[] = {{1500, 2000}, {200, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopped_ms);
        LocalScriptedFixture f;
        f.order_action(62, 2, 1);
        f.step(10);
        ASSERT_TRUE(f.state.playing);
        const std::uint64_t started = remote_tick_ms();
        std::uint64_t ended = 0;
        while (ended == 0 && remote_tick_ms() - started < 3000) {
            f.step(10);
            const std::uint64_t at = remote_tick_ms() - started;
            if (at == c.stopped_ms) f.stop_in_game();
            if (f.order.stage == u"one-shot-complete")
                ended = at;
            else if (at >= c.stopped_ms + 100)
                EXPECT_EQ(f.order.stage, u"one-shot-watchdog-debounce") << at;
        }
        EXPECT_EQ(ended, c.ended_ms);
        EXPECT_EQ(f.state.presented_revision, 62u);
    }
}

// Alchemy has entry 0..3.667 s, loop to 5.167 s and exit 18..19.5 s; its montage is 19.5 s long.
// It plays at rate 0 and is put every tick where the order's clock (the server's start) says; a
// one-shot ends with its sections (6.667 s), its props go with it, and it is not played again.
TEST(LocalScriptedAnimation, ASectionedActionFollowsItsOwnClockAndEndsWithItsSections) {
    LocalScriptedFixture f;
    scripted_prop_sets().clear();
    f.port.server_clock_known = true;
    f.order_action(70, 28, 1, remote_tick_ms() - 2500);
    f.step(1);
    ASSERT_TRUE(f.state.playing) << ascii_text(f.order.stage);
    EXPECT_FLOAT_EQ(E::fields(f.anim()).get<float>(u"SimMontagePlayRate"), 0.0f);
    EXPECT_NEAR(f.montage_position(), 2.5f, 0.05f);
    EXPECT_NEAR(static_cast<double>(f.state.duration_ms), 6667.0, 1.0) << "the sections' length";
    f.step(500);
    EXPECT_NEAR(f.montage_position(), 3.0f, 0.05f);
    ASSERT_EQ(scripted_prop_sets().size(), 1u) << "the props follow";
    EXPECT_EQ(scripted_prop_sets().front().revision, 70u);
    f.step(2500);
    EXPECT_NEAR(f.montage_position(), 18.333f, 0.05f) << "5.5 s in: the exit section";
    for (int i = 0; i < 20 && f.state.playing; ++i) f.step(250);
    EXPECT_EQ(f.order.stage, u"presentation-completed");
    EXPECT_TRUE(f.logged("stage=presentation-completed scope=local revision=70 blend=0.150000")) << f.events;
    EXPECT_EQ(f.state.presented_revision, 70u);
    EXPECT_EQ(f.playing_montage(), nullptr);
    sweep_scripted_prop_sets();
    EXPECT_TRUE(scripted_prop_sets().empty()) << "released with the stop";
    f.step(500);
    EXPECT_EQ(f.playing_montage(), nullptr) << "not played again";

    // A seek the engine refuses ends the action.
    f.order_action(71, 28, 3);
    f.step();
    ASSERT_TRUE(f.state.playing);
    f.fail(u"Montage_SetPosition", true);
    f.step(100);
    f.fail(u"Montage_SetPosition", false);
    EXPECT_EQ(f.order.stage, u"presentation-seek-failed");
    EXPECT_EQ(f.state.presented_revision, 71u);
    EXPECT_EQ(f.playing_montage(), nullptr);

    // A looped one whose montage stopped is played again on the clock it began with. Its server
    // start lay 500 ms ahead, so it began at once.
    f.order_action(72, 28, 3, remote_tick_ms() + 500);
    f.step();
    ASSERT_TRUE(f.state.playing);
    const std::uint64_t began = remote_tick_ms();
    for (int i = 0; i < 10; ++i) f.step(100);
    f.stop_in_game();
    for (int look = 0; look < 3; ++look) f.step(100);
    ASSERT_EQ(f.state.replays, 1u);
    f.step(100);
    EXPECT_NEAR(f.montage_position(), static_cast<double>(remote_tick_ms() - began) / 1000.0, 0.05);
    EXPECT_TRUE(stop_local_scripted_animation(f.state, f.order, f.port, 0.2, true, u"replaced", remote_tick_ms()));

    // A one-shot 8 s late is over: its sections last 6.667 s, though its montage is longer.
    f.order_action(73, 28, 1, remote_tick_ms() - 8000);
    f.step();
    EXPECT_EQ(f.order.stage, u"one-shot-expired-before-play");
    EXPECT_EQ(f.playing_montage(), nullptr);
    scripted_prop_sets().clear();
}

// A start needs a usable anim instance (not a single-node one) and a montage (not a plain
// sequence). The server's start counts when it lies at most 1 s ahead; further ahead the
// acceptance time does.
TEST(LocalScriptedAnimation, AStartNeedsAnInstanceAMontageAndANearServerStart) {
    {
        LocalScriptedFixture f;
        UObject* mesh = find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
        ASSERT_TRUE(set_animation_mode(mesh, 1));
        ASSERT_TRUE(is_single_node_instance(get_anim_instance(mesh)));
        f.order_action(80, 2, 3);
        f.advance(16);  // the game's own tick wants the graph instance: the presentation alone
        present_local_scripted_animation(f.state, f.order, f.port, remote_tick_ms());
        EXPECT_EQ(f.order.stage, u"mesh-or-anim-waiting-retry");
        EXPECT_FALSE(f.state.playing);
    }
    {
        LocalScriptedFixture f;
        // In this game the meditation's path gives a plain sequence (for the rest of the program:
        // no other case here orders meditation).
        const std::string_view path = find_ambient_action(3)->montage;
        E::register_asset(std::u16string(path.begin(), path.end()), VekSim::find_class(u"/Script/Engine.AnimSequence"));
        f.order_action(81, 3, 3);
        f.step();
        EXPECT_EQ(f.order.stage, u"montage-load-or-skeleton-retry");
        EXPECT_EQ(f.playing_montage(), nullptr);
    }
    struct Start {
        std::int64_t server, accepted;  // ms from the tick that presents the order
        float position;
    } starts[] = {{-3000, 0, 3.0f}, {500, -2000, 0.0f}, {3000, -2000, 2.0f}};
    for (const Start& s : starts) {
        SCOPED_TRACE(s.server);
        LocalScriptedFixture f;
        f.port.server_clock_known = true;
        const std::int64_t now = static_cast<std::int64_t>(remote_tick_ms()) + 1;
        f.order_action(82, 2, 3, static_cast<std::uint64_t>(now + s.server));
        f.order.received_ms = static_cast<std::uint64_t>(now + s.accepted);
        f.step(1);
        ASSERT_TRUE(f.state.playing);
        EXPECT_NEAR(f.montage_position(), s.position, 0.05f);
    }
}

// Held back, a deferral is counted once per 250 ms and the start waits for the next attempt's
// time: free 250 ms after the first deferral, the action starts at once.
TEST(LocalScriptedAnimation, DeferralsAreCountedEvery250MsAndTheStartFollowsAtItsTime) {
    LocalScriptedFixture f;
    f.busy = true;
    f.order_action(90, 2, 3);
    for (int i = 0; i < 5; ++i) f.step(50);
    EXPECT_EQ(f.state.deferrals, 1u);
    EXPECT_EQ(f.playing_montage(), nullptr);
    f.busy = false;
    f.step(50);
    EXPECT_TRUE(f.state.playing) << ascii_text(f.order.stage);

    // Free 100 ms after a counted deferral, the start waits out the rest of its 250 ms.
    LocalScriptedFixture g;
    g.busy = true;
    g.order_action(92, 2, 3);
    g.step(50);
    g.busy = false;
    g.step(100);
    EXPECT_EQ(g.playing_montage(), nullptr);
    g.step(100);
    EXPECT_EQ(g.playing_montage(), nullptr);
    g.step(50);
    EXPECT_TRUE(g.state.playing) << ascii_text(g.order.stage);
}

// An alias the catalogue lacks is retried with a growing wait and given up within its 15 s; a
// given-up order is not tried again.
TEST(LocalScriptedAnimation, AnOrderGivenUpIsNotTriedAgain) {
    LocalScriptedFixture f;
    f.order_action(91, 999, 1);
    for (int i = 0; i < 200 && f.state.presented_revision != 91; ++i) f.step(100);
    EXPECT_EQ(f.order.stage, u"catalog-entry-missing-terminal");
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    for (int i = 0; i < 10; ++i) f.step(500);
    EXPECT_EQ(read_text(f.runtime.path / "scripted-animation.log"), log) << "no more attempts";
}

}  // namespace

// Each state of the local player that holds a scripted animation back, alone; a time that has
// passed and the movement states that do not hold it back leave it free.
TEST(LocalScriptedAnimation, EachHigherPriorityStateDefersTheOrder) {
    const std::uint64_t now = 10000;
    using Set = void (*)(LocalPriorityState&);
    struct Case {
        const char* name;
        Set set;
        bool defers;
    };
    const Case cases[] = {
        {"life state", [](LocalPriorityState& p) { p.life_state = 2; }, true},
        {"life visual active", [](LocalPriorityState& p) { p.life_visual_active = true; }, true},
        {"life visual dirty", [](LocalPriorityState& p) { p.life_visual_dirty = true; }, true},
        {"consume task", [](LocalPriorityState& p) { p.consume_task = true; }, true},
        {"action type", [](LocalPriorityState& p) { p.action_type = 3; }, true},
        {"in combat", [](LocalPriorityState& p) { p.in_combat = true; }, true},
        {"spell in hand", [](LocalPriorityState& p) { p.spell_in_hand = true; }, true},
        {"cast in progress", [](LocalPriorityState& p) { p.cast_in_progress = true; }, true},
        {"cast awaiting confirmation", [](LocalPriorityState& p) { p.cast_awaiting_confirmation = true; }, true},
        {"bow in hand", [](LocalPriorityState& p) { p.ranged_in_hand = true; }, true},
        {"hit root motion override", [](LocalPriorityState& p) { p.hit_root_motion_override = true; }, true},
        {"hit root motion ends later", [](LocalPriorityState& p) { p.hit_root_motion_end_ms = 10001; }, true},
        {"hit root motion ended", [](LocalPriorityState& p) { p.hit_root_motion_end_ms = 10000; }, false},
        {"knockback release pending", [](LocalPriorityState& p) { p.knockback_release_pending = true; }, true},
        {"knockback ends later", [](LocalPriorityState& p) { p.knockback_end_ms = 10500; }, true},
        {"knockback ended", [](LocalPriorityState& p) { p.knockback_end_ms = 9000; }, false},
        {"hit hold", [](LocalPriorityState& p) { p.hit_hold_until_ms = 10200; }, true},
        {"nothing", [](LocalPriorityState&) {}, false},
    };
    for (const Case& c : cases) {
        LocalPriorityState p;
        c.set(p);
        EXPECT_EQ(local_scripted_deferred(p, now), c.defers) << c.name;
    }
    for (int movement = 0; movement < 16; ++movement) {
        LocalPriorityState p;
        p.movement_state = static_cast<std::uint8_t>(movement);
        const bool defers = movement == 2 || movement == 3 || movement == 4 || movement == 5 || movement == 6 || movement == 9 ||
                            movement == 11 || movement == 12;
        EXPECT_EQ(local_scripted_deferred(p, now), defers) << "movement state " << movement;
    }
}
