// The local character's server-ordered scripted animation against the simulated game: it starts
// on the character's own anim instance at the position the server's start time gives, ends with
// its montage, waits while a presentation of higher priority runs, is never started when it
// arrives too late, and stops on the game thread only.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "mod/engine/engine_components.hpp"
#include "mod/items/remote/work_props.hpp"
#include "mod/remote/local_scripted/local_scripted_animation.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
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

    LocalScriptedAnimationState state;
    LocalScriptedState order;
    LocalScriptedPort port;
    std::string events;
    bool busy = false;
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
