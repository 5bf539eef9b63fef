// Cost of one event from the host into a script handler, and of one timer tick of a resource
// with 1,000 timers. Goal: an event dispatch under 2 microseconds.

#include <benchmark/benchmark.h>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace {

using namespace VekMP;
using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

ScriptLimits bench_limits() {
    ScriptLimits limits;  // the run loop's values
    return limits;
}

void BM_DeliverEventNoArguments(benchmark::State& state) {
    SingleScript s("local n = 0 addEventHandler('e', root, function() n = n + 1 end)\n", bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments;
    for (auto _ : state) benchmark::DoNotOptimize(s.runtime->deliver_event("test", "e", arguments, "client-ui"));
}
BENCHMARK(BM_DeliverEventNoArguments);

void BM_DeliverEventThreeTextArguments(benchmark::State& state) {
    // What a GUI event carries: document, element and value.
    SingleScript s("local n = 0 addEventHandler('onClientGuiClick', root, function(d, e, v) n = n + #v end)\n",
                   bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments = {std::string("hud"), std::string("send-button"), std::string("hello there")};
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.runtime->deliver_event("test", "onClientGuiClick", arguments, "client-ui"));
    }
}
BENCHMARK(BM_DeliverEventThreeTextArguments);

void BM_DeliverServerEventMixedArguments(benchmark::State& state) {
    SingleScript s("addEvent('fromServer', true)\n"
                   "local sum = 0 addEventHandler('fromServer', root, function(a, b, c, d) sum = sum + a + b end)\n",
                   bench_limits());
    if (!s.started) state.SkipWithError("start failed");
    const ScriptValueList arguments = {std::int64_t{42}, 0.5, true, std::string("player-7")};
    for (auto _ : state) benchmark::DoNotOptimize(s.runtime->deliver_server_event("test", "fromServer", arguments));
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

BENCHMARK_MAIN();
