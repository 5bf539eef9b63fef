// Timers: creation checks, order of firing, the per-tick cap, counts and kills.

#include <gtest/gtest.h>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Drives script timers with hand-picked times: a test runs a small Lua script, calls tick with a
// chosen clock value and reads what the callbacks sent through triggerServerEvent to the recording
// host. Scripts answer either with fire, whose integer tags are collected here in firing order, or
// with report, whose argument lists are compared whole. Timers are created against the steady
// clock while the script starts, so tick times are built from steady_now_ms plus an offset.
// Recorded events pile up over a test, so later counts include earlier firings.
std::vector<std::int64_t> fired(const SingleScript& s) {
    std::vector<std::int64_t> out;
    // The tag has to be present and an integer: at and std::get throw otherwise, so a wrong event
    // fails the test instead of being skipped.
    for (const auto& event : s.host.events_named("fired")) out.push_back(std::get<std::int64_t>(event.arguments.at(0)));
    return out;
}

// fire can be handed to setTimer directly: values after the count become its arguments, so
// setTimer(fire, 50, 1, 2) sends tag 2.
const std::string fire_prelude = "local function fire(tag) triggerServerEvent('fired', root, tag) end\n";

TEST(ScriptTimers, CreationChecks) {
    // The results depend on the calls running left to right. unpack stands last in its setTimer
    // call, so Lua expands all 33 values there.
    SingleScript s(report_prelude +
                   "local f = function() end\n"
                   "report(setTimer(f, 9), setTimer(f, 10), setTimer(f, -5), setTimer(nil, 100), setTimer(),\n"
                   "       setTimer(f, 100, 1, unpack({1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,\n"
                   "                                  23,24,25,26,27,28,29,30,31,32,33})),\n"
                   "       setTimer(f, 2^32), setTimer(f, 100, 2^31), setTimer(f, '20'), setTimer(f, 10.5))\n"
                   "local n = 0 for i = 1, 8192 - 3 do if setTimer(f, 1000) ~= 0 then n = n + 1 end end\n"
                   "report(n, setTimer(f, 1000))\n"
                   "report(killTimer(1), isTimer(1), setTimer(f, 1000), isTimer(2), isTimer(0), isTimer(-2))\n"
                   "addEventHandler('again', root, function() report(setTimer(f, 1000)) end)\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 3u);
    // Refused calls use no id: ids 1, 2 and 3 went to the accepted timers.
    EXPECT_EQ(reports[0].arguments,
              (ScriptValueList{std::int64_t{0}, std::int64_t{1}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0},
                               std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{2}, std::int64_t{3}}));
    // Three accepted timers leave room for 8192 - 3 = 8189 more, and the call after those gets 0.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::int64_t{8189}, std::int64_t{0}}));
    // A killed timer still counts until the end of the next timer run.
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{true, false, std::int64_t{0}, true, false, false}));
    // The timers were created without a count, so those that fire in this run stay alive and
    // exactly one place becomes free.
    s.runtime->tick(steady_now_ms());
    s.runtime->deliver_event("test", "none", {}, "x");
    // The timer run let the killed timer go: its place takes the next id.
    s.runtime->deliver_event("test", "again", {}, "x");
    ASSERT_EQ(s.reports().size(), 4u);
    // Ids 1 to 8192 are spent, and the killed timer's id 1 is not handed out again.
    EXPECT_EQ(s.reports()[3].arguments, (ScriptValueList{std::int64_t{8193}}));
}

TEST(ScriptTimers, SpinningTimersCostOneCallTimeoutPerTickAtMost) {
    // Each of 300 due timers spins until its own call time-out: one tick runs them only until the
    // tick's timer budget is spent, so a tick ends within one time-out (plus slack), not 300.
    ScriptLimits limits = test_limits();
    // High enough that the spinning callbacks hit the 200 ms time-out and not the instruction
    // limit.
    limits.instruction_limit = std::uint64_t{1} << 50;
    limits.call_timeout_ms = 200;
    SingleScript s("for i = 1, 300 do setTimer(function() while true do end end, 10, 1) end\n", limits);
    ASSERT_TRUE(s.started) << s.host.dump();
    // Ten seconds ahead makes all 300 timers due at the first tick, so what a tick leaves over is
    // still due at the next.
    const std::uint64_t now = steady_now_ms() + 10000;
    for (int tick = 0; tick < 3; ++tick) {
        const auto before = steady_now_ms();
        s.runtime->tick(now + static_cast<std::uint64_t>(tick));
        // The bound is 200 + 4000 = 4200 ms, against 300 * 200 = 60000 ms if one tick ran every
        // timer.
        EXPECT_LT(steady_now_ms() - before, limits.call_timeout_ms + 4000);  // not 300 time-outs
    }
    int timeouts = 0;
    for (const auto& line : s.host.logs) timeouts += line.text.find("script execution timeout") != std::string::npos;
    // One time-out per tick: the first spinning callback uses up the budget, and the remaining due
    // timers wait for a later tick.
    EXPECT_EQ(timeouts, 3) << s.host.dump();
}

TEST(ScriptTimers, ThreeHundredDueTimersFire256ThenTheRest) {
    // The count cap is under test here, not the time budget (a slow machine could spend it).
    ScriptLimits limits = test_limits();
    limits.timer_budget_ms = 60000;
    // Intervals shrink as ids grow, from 309 ms for timer 1 to 10 ms for timer 300, so order by
    // due time cannot be mistaken for order by id.
    SingleScript s(fire_prelude + "for i = 1, 300 do setTimer(fire, 10 + (300 - i), 1, i) end\n", limits);
    ASSERT_TRUE(s.started);
    const std::uint64_t now = steady_now_ms() + 10000;
    s.runtime->tick(now);
    auto first = fired(s);
    ASSERT_EQ(first.size(), 256u);
    // Earliest due first: timer 300 has the shortest interval.
    EXPECT_EQ(first.front(), 300);
    // Counting down from 300, the 256th to fire is 300 - 256 + 1 = 45, which leaves timers 44 to 1
    // for the next tick.
    EXPECT_EQ(first.back(), 45);
    s.runtime->tick(now + 1);
    auto all = fired(s);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_EQ(all.back(), 1);
    s.runtime->tick(now + 100000);
    EXPECT_EQ(fired(s).size(), 300u);  // single-shot timers are gone
}

TEST(ScriptTimers, SameDueTimeFiresInIdOrder) {
    SingleScript s(fire_prelude + "setTimer(fire, 50, 1, 1) setTimer(fire, 50, 1, 2) setTimer(fire, 20, 1, 3)\n");
    // A single late tick finds all three due together, so the order seen is the one chosen inside
    // that run.
    s.runtime->tick(steady_now_ms() + 1000);
    // Timers 1 and 2 were created in the same millisecond or 1 first: 3 is due earliest.
    const auto order = fired(s);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 3);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(order[2], 2);
}

TEST(ScriptTimers, CountedTimerFiresItsCountAndIsDeadInItsLastCallback) {
    // id is declared before the setTimer call so that the callback captures the local; with local
    // id = setTimer(...) the name inside the function would be a global.
    SingleScript s(report_prelude +
                   "local id, n = nil, 0\n"
                   "id = setTimer(function()\n"
                   "  n = n + 1\n"
                   "  if n == 3 then report(n, isTimer(id), killTimer(id)) else report(n, isTimer(id)) end\n"
                   "end, 100, 3)\n");
    const std::uint64_t now = steady_now_ms();
    // Steps of 200 ms exceed the 100 ms interval, so each tick finds a live timer due. Ticks 4 and
    // 5 show that nothing fires after the third.
    for (std::uint64_t i = 1; i <= 5; ++i) s.runtime->tick(now + 200 * i);
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::int64_t{1}, true}));
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::int64_t{2}, true}));
    // The timer is already gone when its last callback starts: isTimer is false, and killTimer
    // finds nothing to kill.
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{std::int64_t{3}, false, false}));
}

TEST(ScriptTimers, UncountedTimerRepeatsUntilKilled) {
    SingleScript s(report_prelude +
                   "local n = 0\n"
                   "local id = setTimer(function() n = n + 1 report(n) end, 10)\n"
                   "addEventHandler('kill', root, function() report('killed', killTimer(id)) end)\n");
    const std::uint64_t now = steady_now_ms();
    // Each step spans ten intervals of 10 ms but yields one firing, hence 10 reports and not 100.
    for (std::uint64_t i = 1; i <= 10; ++i) s.runtime->tick(now + 100 * i);
    EXPECT_EQ(s.reports().size(), 10u);
    s.runtime->deliver_event("test", "kill", {}, "x");
    for (std::uint64_t i = 11; i <= 15; ++i) s.runtime->tick(now + 100 * i);
    // The one new report comes from the kill handler; the five ticks after it add nothing.
    EXPECT_EQ(s.reports().size(), 11u);
    EXPECT_EQ(s.reports().back().arguments, (ScriptValueList{std::string("killed"), true}));
}

// A negative count, counted down, never reaches its last firing: the timer repeats like one
// without a count.
TEST(ScriptTimers, NegativeCountRepeats) {
    SingleScript s(fire_prelude + "setTimer(fire, 10, -1, 1)\n");
    const std::uint64_t now = steady_now_ms();
    for (std::uint64_t i = 1; i <= 4; ++i) s.runtime->tick(now + 100 * i);
    // A refused timer would give 0 here and a single-shot one 1.
    EXPECT_EQ(fired(s).size(), 4u);
}

TEST(ScriptTimers, StallFiresOnceAndRestartsFromTheTick) {
    SingleScript s(fire_prelude + "setTimer(fire, 100, 0, 1)\n");
    const std::uint64_t now = steady_now_ms() + 1000;
    // About ten intervals have passed since creation, yet missed firings are not made up. The next
    // due time is this tick plus 100, so now + 99 stays silent and now + 100 fires.
    s.runtime->tick(now);
    EXPECT_EQ(fired(s).size(), 1u);
    s.runtime->tick(now + 99);
    EXPECT_EQ(fired(s).size(), 1u);
    s.runtime->tick(now + 100);
    EXPECT_EQ(fired(s).size(), 2u);
}

TEST(ScriptTimers, FirstFiringIsOneIntervalAfterCreation) {
    SingleScript s(fire_prelude + "setTimer(fire, 10000, 1, 1)\n");
    const std::uint64_t created = steady_now_ms();  // at or after the timer's creation
    // The true creation time is at or slightly before created, so this tick has almost 5 seconds
    // to spare, while created + 15000 is surely past the due time.
    s.runtime->tick(created + 5000);
    EXPECT_TRUE(fired(s).empty());
    s.runtime->tick(created + 15000);
    EXPECT_EQ(fired(s), (std::vector<std::int64_t>{1}));
}

TEST(ScriptTimers, CallbackKillsAnotherDueTimer) {
    // victim is declared first so that timer 1's callback sees the local that is filled in on the
    // next statement.
    SingleScript s(fire_prelude +
                   "local victim\n"
                   "setTimer(function() fire(1) killTimer(victim) end, 10, 1)\n"
                   "victim = setTimer(fire, 10, 0, 2)\n"
                   "setTimer(function() error('timer fails') end, 10, 0)\n");
    const std::uint64_t now = steady_now_ms() + 1000;
    s.runtime->tick(now);
    // Timer 2 was due in this same tick: a kill takes effect within the run, not only from the
    // next one.
    EXPECT_EQ(fired(s), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(s.host.logged_containing("timer 3: "));
    s.runtime->tick(now + 1000);
    EXPECT_EQ(fired(s), (std::vector<std::int64_t>{1}));
    // A failing repeating timer keeps firing.
    int failures = 0;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (const auto& line : s.host.logs) failures += line.text.rfind("timer 3: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(failures, 2);
}

TEST(ScriptTimers, ArgumentsKeepTheirIdentity) {
    SingleScript s(report_prelude +
                   "local t = {n = 0}\n"
                   "setTimer(function(tbl, s) tbl.n = tbl.n + 1 report(tbl.n, s) end, 10, 2, t, 'x')\n");
    const std::uint64_t now = steady_now_ms() + 1000;
    s.runtime->tick(now);
    s.runtime->tick(now + 100);
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The count reaches 2 because both firings get the same table; a fresh copy per firing would
    // report 1 again.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::int64_t{2}, std::string("x")}));
}

TEST(ScriptTimers, IdsArePerResourceAndRestartAfterStop) {
    RecordingHost host;
    ResourceSet set;
    const std::string code =
        "local id = setTimer(function() end, 1000)\n"
        "addEventHandler('onClientResourceStart', root, function()\n"
        "  triggerServerEvent('id', root, id, isTimer(1), killTimer(1), isTimer(1))\n"
        "end)\n";
    set.add("a", "a.lua", code);
    set.add("b", "b.lua", code);
    // host and set are declared before the runtime that uses them, so they are destroyed after it.
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    runtime.stop();
    ASSERT_TRUE(runtime.start());
    const auto ids = host.events_named("id");
    // Two resources times two starts. Each reports id 1 and kills it, so one resource's kill must
    // not touch the other's timer 1, and the second start must count from 1 again.
    ASSERT_EQ(ids.size(), 4u);
    for (const auto& event : ids) {
        EXPECT_EQ(event.arguments, (ScriptValueList{std::int64_t{1}, true, true, false})) << event.resource;
    }
}

}  // namespace
}  // namespace VekMP::Client::Testing
