// The animation pass heartbeat, its watchdogs and forced rebinds, and the feed and trace lines.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <regex>
#include <vector>
#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/remote_locomotion_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using namespace RemoteLocomotionTest;

// A player walks with no binding possible, so one run shows the beat's pace, its pass counts and
// the watchdog's rebinds together in the trace.
TEST(RemoteDiagnostics, HeartbeatOncePerSecondAndForcedRebindOfAnUnusableBinding) {
    RemoteFixture f("enet");
    // The overlay class is taken away as well as the blend space gated below, so neither can give
    // the mesh a usable binding during the walk.
    f.ctx.overlay_class = nullptr;
    VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
    double x = 0;
    walk(f, 190, 150, x);  // about 3 s
    const std::string trace = f.trace();
    const std::size_t beats = count_of(trace, "event=locomotion-heartbeat player=7 ");
    // Three seconds at one beat a second give three lines, or four when the first beat falls at
    // the very start of the walk.
    EXPECT_GE(beats, 3u);
    EXPECT_LE(beats, 4u);
    // Both halves of the watchdog's condition have to show in the same beat: a binding that can't
    // be used and a player who is moving.
    EXPECT_NE(trace.find("bindingUsable=0 moving=1"), std::string::npos);
    // Each beat counts the passes since the one before.
    std::uint64_t runs = 0;
    // The counts of the beats are summed to tell a per-beat count from a running total. At about
    // 60 passes a second, running totals of 60, 120 and 180 would add up to 360, far above the
    // passes really made.
    const std::regex runs_field("animPassRunsLastSecond=([0-9]+)");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), runs_field); it != std::sregex_iterator(); ++it) {
        EXPECT_GT(std::stoull((*it)[1]), 0u);
        runs += std::stoull((*it)[1]);
    }
    // Passes after the last beat are in no line yet, so the sum may fall short of the record's
    // count but not exceed it.
    EXPECT_LE(runs, f.record.animation_pass_count);
    // The lower bound is loose because the unreported tail can be up to about a second of a three
    // second walk. It still fails when beats lose passes between them.
    EXPECT_GT(runs, f.record.animation_pass_count / 2);
    // Unusable for 500 ms while moving: rebound by force, then at most every 2 s.
    EXPECT_GE(count_of(trace, "event=locomotion-rebind-forced player=7 forcedRebinds=1 watchdogDisabled=0"), 1u);
    // With the first rebind after about 0.5 s and the next no sooner than 2 s later, at 2.5 s, a
    // third would come at 4.5 s, after the walk has ended.
    EXPECT_LE(count_of(trace, "event=locomotion-rebind-forced"), 2u);
    // The gate is set without reference to the fixture, so it is lifted by hand; left in place it
    // would keep later tests from binding.
    VekSim::clear_sim_asset_gates();
}

// The trace lines' numbers read as printf's "%g" and addresses as "0x" and lowercase hex.
TEST(RemoteDiagnostics, NumberAndPointerTexts) {
    // The rows sit at the edges of "%g" with its six significant digits: 123456.7 rounds to
    // 123457, while 999999.5 rounds up to seven digits and turns to exponent form. On the small
    // side 0.0001 is the last power of ten written out and 0.00001 becomes 1e-05. Negative zero
    // keeps its sign.
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {-2.25, "-2.25"}, {500.0, "500"}, {123456.7, "123457"},
        {999999.5, "1e+06"}, {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(number_text(value), text) << value;
    // Null is written with the same prefix and digits as other addresses, so a reader of the trace
    // needs no special case for it.
    EXPECT_EQ(pointer_text(nullptr), "0x0");
    EXPECT_EQ(pointer_text(reinterpret_cast<const void*>(std::uintptr_t{0x7f00deadbeef})), "0x7f00deadbeef");
}

// Rebinding in the middle of an action or a knock-down would disturb a pose that something else
// may have put on the mesh. The rows check which states hold the rebind back and when an old
// action stops doing so.
TEST(RemoteDiagnostics, ForcedRebindWaitsWhileAnActionOrALifeVisualMayHoldTheMesh) {
    // The one age in received_ago_ms is used for both the receipt and the start of the action, so
    // a row can't describe an action that was received long before it started.
    struct Row {
        const char* what;
        bool pending, active, looped, knockdown;
        std::uint64_t received_ago_ms, duration_ms;
        bool rebinds;
    };
    // The ages lie on either side of the limits. An active action of 800 ms holds until 800 + 250
    // = 1050 ms, so at 900 ms it still counts. A pending one holds at 1000 ms but no longer at
    // 1600 ms, and a looped one holds even at 5000 ms with a duration of 0.
    const Row rows[] = {
        {"hit reaction received 1 s ago", true, false, false, false, 1000, 0, false},
        {"looped action playing", false, true, true, false, 5000, 0, false},
        {"action within its duration + 250 ms", false, true, false, false, 900, 800, false},
        {"transient knock-down", false, false, false, true, 5000, 0, false},
        {"pending action received 1.6 s ago", true, false, false, false, 1600, 0, true},
        {"no action", false, false, false, false, 0, 0, true},
    };
    for (const Row& row : rows) {
        RemoteFixture f("enet");
        f.ctx.overlay_class = nullptr;
        VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
        f.advance(2000);
        double x = 0;
        // Three steps are enough to bring up the proxy and too few to use up the 500 ms the
        // watchdog waits, so the loop below decides the outcome.
        walk(f, 3, 150, x);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        // 50 steps of 16 ms make 800 ms: past the 500 ms wait, with room for the steps before the
        // timer starts, and short of the 2 s gap before a second rebind.
        for (int i = 0; i < 50; ++i) {  // 800 ms of heartbeats alone, the binding unusable
            f.advance(16);
            x += 150 * 0.016;
            // A sample every third step, 48 ms apart, keeps the player moving without going stale.
            // The position grows by 150 * 0.016 = 2.4 a step, so it agrees with the velocity sent.
            if (i % 3 == 0) f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
            const std::uint64_t now = remote_tick_ms();
            // The action's fields are written again before each heartbeat because time moves on in
            // the loop. Set once, a pending action 1000 ms old would be 1800 ms old at the end and
            // would have stopped holding the rebind back.
            f.record.visualPending = row.pending;
            f.record.visualActive = row.active;
            f.record.actionType = kActionHitReact;
            f.record.actionFlags = row.looped ? 0x8 : 0;
            // Receipt and start are counted back from the current tick, which keeps the age at the
            // row's value through the whole loop.
            f.record.actionReceivedMs = f.record.actionStartMs = now - row.received_ago_ms;
            f.record.durationMs = static_cast<std::uint32_t>(row.duration_ms);
            f.record.transientKnockdown = row.knockdown;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
        }
        // The question is whether a rebind happened at all, not how many, so the count is reduced
        // to a yes or no before it is compared.
        EXPECT_EQ(count_of(f.trace(), "event=locomotion-rebind-forced player=7") != 0, row.rebinds) << row.what << "\n" << f.trace();
        VekSim::clear_sim_asset_gates();
    }
}

// A binding step under way (a paused mesh, a ground overlay or overlay binding in its steps, an
// action binding in its steps) or a watchdog switched off keeps the forced rebind away; a forced
// rebind drops the overlay's pose and arms the pass.
TEST(RemoteDiagnostics, ForcedRebindWaitsForABindingUnderWayAndArmsThePass) {
    // The setter runs before every heartbeat, so a step the row describes can't finish or be
    // cleared while the loop is running.
    struct Row {
        const char* what;
        std::function<void(RemotePresentationRecord&)> set;
        bool rebinds;
        std::uint32_t forced_before = 0;  // forced rebinds already made
        bool disabled_after = false;
    };
    // The count rows fix the limit at eight: 6 rebinds before make a seventh and leave the
    // watchdog on, while 7 before make the eighth, which is still carried out and then switches it
    // off. The remaining rows each set a single state that must hold the rebind back alone.
    const Row rows[] = {
        {"nothing under way", [](RemotePresentationRecord&) {}, true},
        {"a seventh rebind", [](RemotePresentationRecord&) {}, true, 6, false},
        {"the eighth rebind switches the watchdog off", [](RemotePresentationRecord&) {}, true, 7, true},
        {"a paused mesh", [](RemotePresentationRecord& s) { s.locomotion.mesh_paused = true; }, false},
        {"a ground overlay step", [](RemotePresentationRecord& s) { s.locomotion.overlay_stage = 2; }, false},
        {"an overlay binding step", [](RemotePresentationRecord& s) { s.overlay.phase = 1; }, false},
        {"an action binding step", [](RemotePresentationRecord& s) { s.action.binding.init_phase = 2; }, false},
        {"the watchdog switched off", [](RemotePresentationRecord& s) { s.diagnostics.watchdog_disabled = true; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("enet");
        f.ctx.overlay_class = nullptr;
        VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
        f.advance(2000);
        double x = 0;
        walk(f, 3, 150, x);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        // The reference is kept over the whole loop, so the test writes to and reads from the same
        // state that the heartbeat works on.
        RemotePresentationRecord& state = f.ctx.state(f.record);
        UObject* mesh = mesh_of(f);
        // Seeding the counter reaches the limit without waiting out the 2 s gap between rebinds
        // seven times over.
        state.diagnostics.forced_rebinds = row.forced_before;
        bool armed_by_rebind = false;
        std::uint64_t unusable_from = 0, rebound_at = 0;
        for (int i = 0; i < 50; ++i) {  // 800 ms of heartbeats alone, the binding unusable
            f.advance(16);
            x += 150 * 0.016;
            if (i % 3 == 0) f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
            // The row's state goes in first, then the values a rebind is expected to clear, and
            // the heartbeat comes last. The order matters since the checks after the heartbeat
            // compare against what was written here.
            row.set(state);
            // A key other than zero is needed for the check below to show that the rebind dropped
            // it; the value itself has no meaning.
            state.overlay.key = 0x4711;
            state.locomotion.bound_mesh = mesh;  // bound to the mesh without an instance: unusable
            // Set to a value other than zero so that the return to 0 after the rebind is a visible
            // change.
            state.locomotion.sequence_state = 1;
            // The pass would otherwise look quiet after 300 ms and the heartbeat would arm it for
            // that reason, hiding whether the rebind did so.
            f.record.last_animation_pass_ms = remote_tick_ms();  // no re-arm
            // Lowered before each heartbeat, so a raised flag afterwards comes from this very
            // call.
            f.record.animationPassArmed = false;
            const std::uint32_t before = state.diagnostics.forced_rebinds;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
            // The first start of the timer is kept here because a rebind may change the field, and
            // the wait is measured from that first start.
            if (unusable_from == 0 && state.diagnostics.unusable_since_ms != 0) unusable_from = state.diagnostics.unusable_since_ms;
            // The state is looked at right after the heartbeat that rebound, before the next step
            // writes the key, the mesh and the sequence state again. Only the first rebind is
            // examined.
            if (state.diagnostics.forced_rebinds != before && rebound_at == 0) {
                rebound_at = remote_tick_ms();
                armed_by_rebind = f.record.animationPassArmed;
                EXPECT_EQ(state.overlay.key, 0u) << "the overlay's pose dropped";
                EXPECT_EQ(state.locomotion.bound_mesh, nullptr) << "the binding cleared";
                EXPECT_EQ(state.locomotion.sequence_state, 0);
            }
        }
        EXPECT_EQ(count_of(f.trace(), "event=locomotion-rebind-forced player=7") != 0, row.rebinds) << f.trace();
        // Since the quiet pass is ruled out as a cause, the flag is expected raised in exactly the
        // rows that rebind.
        EXPECT_EQ(armed_by_rebind, row.rebinds);
        // The row that starts with the watchdog switched off sets the flag itself and finds it
        // still set, though no rebind was made. The name is compared as a std::string so that the
        // text counts and not the literal's address.
        EXPECT_EQ(state.diagnostics.watchdog_disabled, row.disabled_after || row.what == std::string("the watchdog switched off"));
        if (row.rebinds) {
            // The start of the timer is the earliest time the binding was found unusable, so a
            // rebind before that time + 500 would be too early.
            EXPECT_GE(rebound_at, unusable_from + 500) << "unusable for 500 ms first";
            // The line carries the count after the rebind: with 7 before, it reads forcedRebinds=8
            // watchdogDisabled=1.
            EXPECT_NE(f.trace().find("forcedRebinds=" + std::to_string(row.forced_before + 1) + " watchdogDisabled=" + (row.disabled_after ? "1" : "0")),
                      std::string::npos);
        }
        VekSim::clear_sim_asset_gates();
    }
}

// A moving player whose pass has been quiet for more than 299 ms is armed again and counted; the
// first 20 re-arms are logged with the quiet time, later ones only happen.
TEST(RemoteDiagnostics, AQuietPassOfAMovingPlayerIsReArmedAndOnlyTwentyAreLogged) {
    RemoteFixture f("enet");
    double x = 0;
    // The walk leaves a bound and moving player behind; the heartbeats below are called by hand
    // with no pass between them.
    walk(f, 40, 150, x);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    // The quiet time is set from the current tick and does not depend on the 400 ms the clock
    // moves. Lowering the armed flag first makes each call show its own re-arm.
    const auto heartbeat = [&](std::uint64_t quiet_ms) {
        f.advance(400);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        f.record.animationPassArmed = false;
        f.record.last_animation_pass_ms = remote_tick_ms() - quiet_ms;
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    };
    // 299 ms is the longest quiet time that is still accepted; the loop below starts at 301 ms.
    heartbeat(299);
    EXPECT_FALSE(f.record.animationPassArmed) << "quiet for 299 ms";
    // A clock that went back: the last pass and the last beat lie ahead; both count as due.
    const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
    // Both times are put 5 s ahead. A plain difference would be negative, or huge in unsigned
    // arithmetic, so the heartbeat has to handle this case apart and report a quiet time of 0.
    d.heartbeat_ms = remote_tick_ms() + 5000;
    f.record.last_animation_pass_ms = remote_tick_ms() + 5000;
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats + 1);
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_NE(f.trace().find("event=anim-pass-rearmed player=7 rearms=1 quietMs=0 "), std::string::npos)
        << "a last pass ahead of the clock is no quiet time: " << f.trace();
    // The count goes back to zero so that the loop's index equals it. The line already written
    // stays in the trace, which is why the total below is 21 and not 20.
    d.pass_rearms = 0;
    f.record.animationPassArmed = false;
    // Two rounds beyond the logging limit of 20 show that the pass is still armed and counted once
    // the lines have stopped.
    for (std::uint32_t i = 1; i <= 22; ++i) {
        heartbeat(300 + i);
        EXPECT_TRUE(f.record.animationPassArmed) << i;
        EXPECT_EQ(d.pass_rearms, i);
    }
    const std::string trace = f.trace();
    EXPECT_EQ(count_of(trace, "event=anim-pass-rearmed player=7 "), 21u) << "the clock's re-arm and 20 more";
    // This second line with rearms=1 is told from the clock's one by its quiet time: the first
    // round asks for 300 + 1 = 301 ms, the earlier line had 0.
    EXPECT_NE(trace.find("event=anim-pass-rearmed player=7 rearms=1 quietMs=301 bindingUsable="), std::string::npos) << trace;
    EXPECT_NE(trace.find("event=anim-pass-rearmed player=7 rearms=20 quietMs=320 "), std::string::npos) << trace;
}

// Moving, for the heartbeat: never while stale; with a reference sample, a derived move that is
// not a held stop; else the held or the remote speed above 5.
TEST(RemoteDiagnostics, HeartbeatMovingFollowsTheSnapshotIntentElseTheSpeeds) {
    // The speeds in the rows with a reference are there to be ignored: 200 held at rest is not
    // moving, and a derived move with speeds of 0 is. Without a reference the limit is strict, so
    // 5 does not count and 10 does, from either speed alone.
    struct Row {
        const char* what;
        bool stale, reference, derived, held;
        double held_speed, speed;
        bool moving;
    } rows[] = {
        {"a derived move", false, true, true, false, 0, 0, true},
        {"a derived move held at rest", false, true, true, true, 200, 200, false},
        {"no reference, a held speed", false, false, false, true, 10, 0, true},
        {"no reference, a remote speed", false, false, false, true, 0, 10, true},
        {"no reference, slow", false, false, false, false, 5, 5, false},
        {"stale", true, true, true, false, 200, 200, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        // More than a beat's interval has to go by, or the heartbeat would write no line to read
        // the answer from.
        f.advance(1000);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        // The fields are set after the walk and right before the heartbeat, with no proxy update
        // in between that could work them out again from the samples.
        f.record.snapshot_stale = row.stale;
        f.record.reference_found = row.reference;
        f.record.velocity_derived = row.derived;
        f.record.velocity_held = row.held;
        f.record.held_speed = row.held_speed;
        f.record.speed = row.speed;
        const std::size_t before = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
        const std::string trace = f.trace();
        ASSERT_EQ(count_of(trace, "event=locomotion-heartbeat player=7 "), before + 1);
        // The trace still holds the beats of the walk, so the last one is cut out; searching the
        // whole text could find a moving value from before the change.
        const std::string last = trace.substr(trace.rfind("event=locomotion-heartbeat"));
        // The spaces around the field keep the search from matching the end of a longer field name
        // or a longer value.
        EXPECT_NE(last.find(std::string(" moving=") + (row.moving ? "1" : "0") + " "), std::string::npos) << last;
    }
}

// The pass's lines are looked at only when one of their values changed: each change makes its
// line due in that same pass, and only once.
TEST(RemoteDiagnostics, EachTraceLineIsDueThePassItsValueChanges) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    RemotePresentationRecord& state = f.ctx.state(f.record);
    // The trace step is called alone, without the rest of the animation pass, so the values change
    // just where the rows change them.
    const auto pass = [&] { trace_animation_pass(f.ctx, f.record, proxy, mesh); };
    // This first call takes up the values the walk left, so the rows start with nothing due.
    pass();
    struct Row {
        const char* what;
        const char* line;
        std::function<void()> change;
    };
    // The rows share one state and run in this order. A fresh feed is a change because the one
    // before it was 600 ms old, rest is one because the player was moving, and a held speed of 10
    // is one because the row before set it to 0.
    const Row rows[] = {
        {"appearance stage", "event=armor player=7", [&] { f.record.identity.stage = u"a-stage-long-enough-to-need-more-room"; }},
        {"wanted armor", "event=armor player=7", [&] { ++f.record.identity.remote_armor_catalog_index; }},
        {"sequence mesh", "event=locomotion-mesh player=7", [&] { state.locomotion.bound_mesh = nullptr; }},
        {"blend mode", "event=anim-feed player=7", [&] { ++state.locomotion.blend_mode; }},
        {"sequence state", "event=anim-feed player=7", [&] { state.locomotion.sequence_state ^= 1; }},
        {"feed stale", "event=anim-feed player=7", [&] { state.last_feed_ms = state.last_feed_ms > 0.0 ? 0.0 : remote_now_ms(); }},
        {"a feed 600 ms old", "event=anim-feed player=7", [&] { state.last_feed_ms = remote_now_ms() - 600.0; }},
        {"a fresh feed", "event=anim-feed player=7", [&] { state.last_feed_ms = remote_now_ms(); }},
        {"moving", "event=anim-feed player=7", [&] { state.anim_velocity = {400, 0, 0}; }},
        {"at rest", "event=anim-feed player=7", [&] {
             state.anim_velocity = {0, 0, 0};
             f.record.held_speed = 0.0;
         }},
        {"a held speed", "event=anim-feed player=7", [&] { f.record.held_speed = 10.0; }},
        {"anim instance", "event=locomotion-binding player=7", [&] { f.record.remote_anim_instance = nullptr; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The count is taken anew for each row, since several rows watch the same kind of line.
        const std::size_t before = count_of(f.trace(), row.line);
        row.change();
        pass();
        EXPECT_EQ(count_of(f.trace(), row.line), before + 1);
        // Nothing changed since the last call, so a second line here would mean that the new value
        // was not remembered.
        pass();
        EXPECT_EQ(count_of(f.trace(), row.line), before + 1);
    }
    // The binding line follows whether an instance is bound, not which one.
    f.record.remote_anim_instance = get_anim_instance(mesh);
    // The last row left no instance, so this call writes the line for a bound one and the count
    // below starts after it.
    pass();
    const std::size_t bound = count_of(f.trace(), "event=locomotion-binding player=7");
    // The instance of the local pawn's mesh stands in as another one that is not null.
    f.record.remote_anim_instance = get_anim_instance(find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}));
    // A null here would be a true change from bound to unbound and would write a line, so the
    // comparison below needs this to hold.
    ASSERT_NE(f.record.remote_anim_instance, nullptr);
    pass();
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-binding player=7"), bound);
}

// The heartbeat takes the mesh the tick's proxy pass found; one the game destroyed since then
// is none for its line and leaves the binding unusable for the watchdog that same tick.
TEST(RemoteDiagnostics, HeartbeatSeesTheMeshDestroyedAfterTheProxyPass) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    // The intact case comes first because both share the fixture and the mesh can't be brought
    // back once it is destroyed.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "intact");
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        VekMP::update_remote_proxy(f.ctx, f.record, f.world->pawn());
        // The mesh has to be the one found for this tick before it is destroyed; otherwise the
        // heartbeat might simply look it up late and the test would prove nothing about a kept
        // pointer.
        ASSERT_EQ(resolve_current_remote_proxy_mesh(f.ctx, f.record, static_cast<RC::Unreal::AActor*>(f.record.proxy_actor)), mesh);
        if (destroy) ASSERT_TRUE(destroy_component(mesh));
        // A last beat at 0 lies far enough back for a line to be written now.
        d.heartbeat_ms = 0;  // a line is due
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
        // The timer has to start in the same call that writes the line, and has to stay at 0 while
        // the mesh is intact.
        EXPECT_EQ(d.unusable_since_ms != 0, destroy);
        const std::string trace = f.trace();
        const std::string line = trace.substr(trace.rfind("event=locomotion-heartbeat"));
        // For the destroyed mesh the field reads 0x0 and not the old address.
        EXPECT_NE(line.find(" liveMesh=" + pointer_text(destroy ? nullptr : mesh) + " "), std::string::npos) << line;
    }
}

// The binding check, the ground overlay and the heartbeat of one tick share one read of the mesh's
// anim instance. A mod call that can give the mesh another instance makes the heartbeat read it
// again within the tick; the game's own swap between ticks is seen by the next tick's check.
TEST(RemoteDiagnostics, TheMeshInstanceIsReadAgainAfterACallOrATickThatCanChangeIt) {
    for (const bool mode_call : {true, false}) {
        SCOPED_TRACE(mode_call ? "a mode call after the pass" : "the game's swap between ticks");
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        UObject* mesh = mesh_of(f);
        ASSERT_NE(mesh, nullptr);
        UObject* bound = bound_instance(f.record);
        ASSERT_NE(bound, nullptr);
        // The mesh and the record have to agree on the instance at the start, so that a later
        // difference comes from the swap made here.
        ASSERT_EQ(get_anim_instance(mesh), bound);
        PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
        ASSERT_EQ(d.unusable_since_ms, 0u);
        // The drops so far are kept because the walk may have caused some; the swap may add
        // exactly one.
        const std::uint32_t drops = d.binding_drops;
        x += 150 * 0.016;
        f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        // The property is written directly, as the game would do it, and not through a call of the
        // mod that could note the change. The new instance has the same class, so nothing but its
        // identity differs.
        if (!mode_call) E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject(mesh, bound->GetClassPrivate()));
        update_remote_proxy(f.ctx, f.record, f.world->pawn());
        // The pass has to be armed by the proxy update, or the call below would not show what the
        // binding check sees.
        ASSERT_TRUE(f.record.animationPassArmed);
        run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
        if (mode_call) {
            // The call comes after the pass has read the instance for this tick, so a heartbeat
            // that kept that read would still find the binding usable.
            ASSERT_TRUE(set_animation_mode(mesh, 1));
            // This makes sure that the mode call really replaced the instance, which the check
            // after it depends on.
            ASSERT_NE(get_anim_instance(mesh), bound);
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
            EXPECT_NE(d.unusable_since_ms, 0u) << "the heartbeat took the instance read before the call";
        } else {
            EXPECT_EQ(d.binding_drops, drops + 1) << "the pass took the instance read on the tick before";
        }
    }
}

// A walking player's heartbeat with no line due takes the binding the tick's pass found usable.
// Each thing that answer rests on, changed after the pass (or a tick with no pass), makes the
// heartbeat find the binding unusable and start the watchdog's timer, as the full check does.
TEST(RemoteDiagnostics, HeartbeatTakesThePassBindingOnlyWhileItHolds) {
    // One value for each thing that can break the answer after the pass has given it; None is the
    // control, where the answer has to stand.
    enum class Change { None, InstanceDestroyed, MeshDestroyed, BoundInstanceReplaced, BoundMeshReplaced, ModeCall, NextTickNoPass };
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"nothing", Change::None},
        {"instance destroyed", Change::InstanceDestroyed},
        {"mesh destroyed", Change::MeshDestroyed},
        {"another bound instance", Change::BoundInstanceReplaced},
        {"another bound mesh", Change::BoundMeshReplaced},
        {"a mode call gives the mesh a new instance", Change::ModeCall},
        {"the game swaps the instance and no pass runs the next tick", Change::NextTickNoPass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        UObject* mesh = mesh_of(f);
        ASSERT_NE(mesh, nullptr);
        UObject* bound = bound_instance(f.record);
        ASSERT_NE(bound, nullptr);
        RemotePresentationRecord& state = f.ctx.state(f.record);
        PresentationDiagnostics& d = state.diagnostics;
        x += 150 * 0.016;
        f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        update_remote_proxy(f.ctx, f.record, f.world->pawn());
        run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
        // The pass marks its answer with the engine tick. Without that mark the heartbeat would
        // make the full check anyway and the cases below would not test the short way.
        ASSERT_EQ(d.binding_confirmed.engine_tick, f.ctx.engine_tick);
        ASSERT_EQ(d.unusable_since_ms, 0u);
        // The spare instance is made in every case, also where it is not used, so its creation
        // can't be what sets the cases apart.
        UObject* other = RC::Unreal::NewObject(mesh, bound->GetClassPrivate());
        switch (c.change) {
            case Change::None: break;
            // The pointer stays the same and still equals the bound one, so a comparison is not
            // enough; the heartbeat has to notice that the object is marked.
            case Change::InstanceDestroyed: bound->MarkAsGarbage(); break;
            case Change::MeshDestroyed: ASSERT_TRUE(destroy_component(mesh)); break;
            case Change::BoundInstanceReplaced: f.record.remote_anim_instance = other; break;
            // What matters is that the bound mesh no longer equals the proxy's mesh, not what kind
            // of object it points to.
            case Change::BoundMeshReplaced: state.locomotion.bound_mesh = other; break;
            case Change::ModeCall: ASSERT_TRUE(set_animation_mode(mesh, 1)); break;
            case Change::NextTickNoPass:
                // Moving the tick on makes the pass's answer one of an earlier tick, and the swap
                // after it is seen by no pass.
                f.advance(16);
                ++f.ctx.mod_tick;
                ++f.ctx.engine_tick;
                E::fields(mesh).set<UObject*>(u"AnimScriptInstance", other);
                break;
        }
        // With a line due the heartbeat would have to look things up for it, so the beat is put at
        // the present to leave the binding as the one question.
        d.heartbeat_ms = remote_tick_ms();  // no line due
        // The last argument is false just in the case whose tick ran no pass, which tells the
        // heartbeat that it has no answer of this tick to take.
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), c.change != Change::NextTickNoPass);
        // Every change has to start the timer and the control must not, so neither trusting the
        // answer blindly nor always doubting it would get through.
        EXPECT_EQ(d.unusable_since_ms != 0, c.change != Change::None);
        if (c.change == Change::None) {
            // A line due is still written while the pass's binding holds.
            const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
            d.heartbeat_ms = 0;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
            EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats + 1);
        }
    }
}

TEST(RemoteDiagnostics, FeedTraceEscapesNamesAndStaysQuietWhenOff) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 5, 150, x);
    UObject* instance = get_anim_instance(mesh_of(f));
    // The setting is still off here, and the file must not even be created.
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    EXPECT_FALSE(fs::exists(f.runtime.path / "anim-feed-trace.jsonl"));
    f.ctx.settings.anim_feed_trace = true;
    // The name holds a quote, a backslash and a line break, the three characters that would end
    // the JSON string early, start a false escape or split the line.
    f.record.gait_name = "Walk\"\\\n";
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    const std::string line = read_text(f.runtime.path / "anim-feed-trace.jsonl");
    EXPECT_NE(line.find("\"source\":\"preHook-feed\""), std::string::npos);
    EXPECT_NE(line.find("\"lastAnimState\":\"Walk\\\"\\\\\\n\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"isRemoteAnimInstance\":true"), std::string::npos) << line;
    // The one real line break is the end of the line. The name's own has become a backslash and an
    // n, so a reader can still take the file line by line.
    EXPECT_EQ(count_of(line, "\n"), 1u);
}

// The feed trace: only after a snapshot, a line at most every 100 ms unless a tick feeds twice,
// nothing 10 s after its first line; it tells a new or foreign instance apart.
TEST(RemoteDiagnostics, FeedTraceIsPacedEndsAfterTenSecondsAndTellsInstancesApart) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 5, 150, x);
    UObject* instance = get_anim_instance(mesh_of(f));
    // The local pawn's instance is a valid one that belongs to no remote proxy.
    UObject* foreign = get_anim_instance(find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}));
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(foreign, instance);
    f.ctx.settings.anim_feed_trace = true;
    const fs::path file = f.runtime.path / "anim-feed-trace.jsonl";
    // A file that does not exist counts as no lines, since nothing creates it before the first
    // line is written.
    const auto lines = [&] { return fs::exists(file) ? count_of(read_text(file), "\n") : 0u; };
    // The text ends with a line break, so the search for the one before it starts a character
    // earlier. With a single line none is found, and npos + 1 wraps to 0, which takes the text
    // from its start.
    const auto last = [&] {
        const std::string text = read_text(file);
        const std::size_t end = text.rfind('\n');
        return text.substr(text.rfind('\n', end - 1) + 1);
    };
    // A feed before the first snapshot is not counted either: the first step below still expects
    // totalFeeds to be 1.
    f.record.snapshot_seen = false;
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    EXPECT_EQ(lines(), 0u) << "no snapshot yet";
    f.record.snapshot_seen = true;
    const auto feed = [&](UObject* which) { append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", which, nullptr); };
    // A null in_line marks a step that writes nothing; its line count stays at that of the step
    // before.
    struct Step {
        const char* what;
        std::uint64_t advance_ms;
        bool next_tick;
        UObject* instance;
        std::size_t lines;
        const char* in_line;
    } steps[] = {
        {"the first feed", 0, true, instance, 1, "\"feedsThisFrame\":1,\"totalFeeds\":1,"},
        {"a second feed in the tick", 10, false, instance, 2, "\"feedsThisFrame\":2,\"totalFeeds\":2,"},
        {"the next tick 50 ms on", 50, true, instance, 2, nullptr},
        {"100 ms after the last line", 60, true, instance, 3, "\"feedsThisFrame\":1,\"totalFeeds\":4,"},
        {"another instance", 100, true, foreign, 4, "\"pointerChanged\":true,\"isRemoteAnimInstance\":false,\"belongsToRemoteProxy\":false,"},
        {"the bound one again", 100, true, instance, 5, "\"pointerChanged\":true,\"isRemoteAnimInstance\":true,"},
        {"the same one", 100, true, instance, 6, "\"pointerChanged\":false,"},
        {"10 s after the first line", 9600, true, instance, 6, nullptr},
    };
    // The steps fall at 0, 10, 60, 120, 220, 320, 420 and 10020 ms. The line at 10 ms comes early
    // because it is the tick's second feed. At 60 ms just 50 have passed since then, so there is
    // none, yet the feed is counted and the line at 120 ms reads totalFeeds 4. At 10020 ms the 10
    // s are over.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        f.advance(s.advance_ms);
        // Leaving the tick as it is makes the next feed the second of the same tick, which is what
        // lifts the pacing.
        if (s.next_tick) ++f.ctx.mod_tick;
        feed(s.instance);
        EXPECT_EQ(lines(), s.lines);
        if (s.in_line != nullptr) EXPECT_NE(last().find(s.in_line), std::string::npos) << last();
    }
}

}  // namespace

// A heartbeat with no line due and nothing to decide looks nothing up, yet a watchdog timer left
// running is cleared the tick the player stops; a proxy the game destroyed after the tick's proxy
// pass is none for the heartbeat's line.
TEST(RemoteDiagnostics, HeartbeatClearsTheWatchdogOfAStoppedPlayerAndSeesTheProxyDestroyed) {
    // The using directives above sit in the unnamed namespace, yet they reach this test too,
    // because an unnamed namespace is visible in the scope around it.
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    const auto tick_proxy = [&] {
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        VekMP::update_remote_proxy(f.ctx, f.record, f.world->pawn());
    };
    tick_proxy();
    f.record.snapshot_stale = true;  // not moving
    d.heartbeat_ms = remote_tick_ms();  // no line due
    // The timer has run for 100 ms, short of the 500 ms for a forced rebind, so a 0 afterwards
    // comes from the player's stop and not from a rebind.
    d.unusable_since_ms = remote_tick_ms() - 100;
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(d.unusable_since_ms, 0u);

    // A new tick makes the proxy pass find the proxy again, so that the destruction below comes
    // after this tick's lookup.
    tick_proxy();
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    // The proxy has to be found for this tick first; if it were missing already, the absent line
    // would say nothing about its destruction.
    ASSERT_NE(resolve_current_remote_proxy_actor(f.ctx, f.record, local_pawn_world(f.ctx, f.world->pawn())), nullptr);
    const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
    ASSERT_TRUE(destroy_actor_quietly(proxy));
    // With a line due, the one thing left that can keep it from being written is the missing
    // proxy.
    d.heartbeat_ms = 0;  // a line is due
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats) << "no proxy: no line";
}
