// Cost of one event from the host into a script handler, and of one timer tick of a resource
// with 1,000 timers, beside their anchor: a raw lua_pcall of an empty Lua function. Goal: an event
// with no arguments under 10 times the anchor (each event bench shows its "anchors" counter; the
// last lines print the figure against the goal, quiet and, with `--busy N`, beside N busy threads).
// Medians: --benchmark_repetitions=7 --benchmark_report_aggregates_only=true.

#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/common/goals.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"

namespace {

using namespace VekMP;
using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

ScriptLimits bench_limits() {
    ScriptLimits limits;  // the run loop's values
    return limits;
}

// Nanoseconds of one raw lua_pcall of an empty Lua function, measured once per phase (quiet, loaded).
double anchor_ns(bool measure_again = false) {
    static double ns = 0;
    if (ns > 0 && !measure_again) return ns;
    ns = [] {
        lua_State* L = luaL_newstate();
        luaL_dostring(L, "function empty() end");
        lua_getglobal(L, "empty");
        constexpr int kCalls = 2000000;
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kCalls; ++i) {
                lua_pushvalue(L, -1);
                lua_pcall(L, 0, 0, 0);
            }
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count() / kCalls);
        }
        lua_close(L);
        return best;
    }();
    return ns;
}

// The event's cost in anchors (the goal for an event with no arguments: under 10), from the loop's
// wall-clock time as the anchor's.
struct AnchorClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void report(benchmark::State& state) const {
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        state.counters["anchors"] =
            benchmark::Counter(took.count() / anchor_ns(), benchmark::Counter::kAvgIterations);
    }
};

void BM_RawLuaPcallEmptyFunction(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    luaL_dostring(L, "function empty() end");
    lua_getglobal(L, "empty");
    const AnchorClock clock;
    for (auto _ : state) {
        lua_pushvalue(L, -1);
        benchmark::DoNotOptimize(lua_pcall(L, 0, 0, 0));
    }
    clock.report(state);
    lua_close(L);
}
BENCHMARK(BM_RawLuaPcallEmptyFunction);

void BM_DeliverEventNoArguments(benchmark::State& state) {
    SingleScript s("local n = 0 addEventHandler('e', root, function() n = n + 1 end)\n", bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments;
    const AnchorClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(s.runtime->deliver_event("test", "e", arguments, "client-ui"));
    clock.report(state);
    state.counters["goal_anchors"] = 10;
}
BENCHMARK(BM_DeliverEventNoArguments);

void BM_DeliverEventThreeTextArguments(benchmark::State& state) {
    // What a GUI event carries: document, element and value.
    SingleScript s("local n = 0 addEventHandler('onClientGuiClick', root, function(d, e, v) n = n + #v end)\n",
                   bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments = {std::string("hud"), std::string("send-button"), std::string("hello there")};
    const AnchorClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.runtime->deliver_event("test", "onClientGuiClick", arguments, "client-ui"));
    }
    clock.report(state);
}
BENCHMARK(BM_DeliverEventThreeTextArguments);

void BM_DeliverServerEventMixedArguments(benchmark::State& state) {
    SingleScript s("addEvent('fromServer', true)\n"
                   "local sum = 0 addEventHandler('fromServer', root, function(a, b, c, d) sum = sum + a + b end)\n",
                   bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments = {std::int64_t{42}, 0.5, true, std::string("player-7")};
    const AnchorClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(s.runtime->deliver_server_event("test", "fromServer", arguments));
    clock.report(state);
}
BENCHMARK(BM_DeliverServerEventMixedArguments);

void BM_TriggerEventInsideScript(benchmark::State& state) {
    // A script raising an event in itself: one host call that runs 100 nested dispatches.
    SingleScript s("addEventHandler('inner', root, function(x) end)\n"
                   "addEventHandler('outer', root, function() for i = 1, 100 do triggerEvent('inner', root, i) end end)\n",
                   bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments;
    for (auto _ : state) benchmark::DoNotOptimize(s.runtime->deliver_event("test", "outer", arguments, "x"));
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TriggerEventInsideScript);

void BM_TimerTick1000TimersNoneDue(benchmark::State& state) {
    SingleScript s("for i = 1, 1000 do setTimer(function() end, 3600000) end\n", bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const std::uint64_t now = steady_now_ms();
    for (auto _ : state) s.runtime->tick(now);
}
BENCHMARK(BM_TimerTick1000TimersNoneDue);

void BM_TimerTick1000TimersAllDue(benchmark::State& state) {
    // Every tick 256 of the 1,000 repeating timers fire (the per-tick cap).
    SingleScript s("local n = 0 for i = 1, 1000 do setTimer(function() n = n + 1 end, 10) end\n", bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    std::uint64_t now = steady_now_ms() + 1000;
    for (auto _ : state) {
        now += 1000;
        s.runtime->tick(now);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_TimerTick1000TimersAllDue);

}  // namespace

int main(int argc, char** argv) {
    // The anchor is measured again in each phase, so a loaded event is set against a loaded anchor.
    return VekBench::run_with_goals(
        argc, argv, {{"deliver_event, no arguments, in anchors", "BM_DeliverEventNoArguments", "", "anchors", "x", 10}},
        [] { std::printf("anchor (raw lua_pcall of an empty function): %.1f ns\n", anchor_ns(true)); });
}
