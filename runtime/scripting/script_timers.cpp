// Timers: setTimer, killTimer, isTimer and the timer run of a resource's tick.

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

// Timers are kept in ascending id order (ids grow, removal keeps the order).
ScriptTimer* find_timer(Impl& resource, std::uint64_t id) {
    // lower_bound finds the first id not below the wanted one, so the id must still be compared:
    // with ids 3, 5 and 9, looking for 4 lands on 5 and gives nullptr. The returned pointer is
    // valid only until the list grows or is compacted.
    auto& timers = resource.timers;
    const auto found = std::lower_bound(timers.begin(), timers.end(), id,
                                        [](const ScriptTimer& timer, std::uint64_t wanted) { return timer.id < wanted; });
    if (found == timers.end() || found->id != id) return nullptr;
    return &*found;
}

int set_timer(lua_State* L, Impl& resource) {
    const std::int64_t interval = Lua::arg_integer(L, 2);
    const std::int64_t times = Lua::arg_integer(L, 3);
    const int top = lua_gettop(L);
    // Arguments from the fourth on are passed to the callback: with five on the stack, extra is 2.
    const int extra = top > 3 ? top - 3 : 0;
    // Intervals from 2^32 ms and counts outside 32 bits do not fit the record: refused.
    if (lua_isnoneornil(L, 1) || interval < 10 || interval > std::numeric_limits<std::uint32_t>::max() ||
        times < std::numeric_limits<std::int32_t>::min() || times > std::numeric_limits<std::int32_t>::max() ||
        resource.timers.size() >= max_timers || static_cast<std::size_t>(extra) > max_timer_arguments) {
        // 0 can stand for refusal because next_timer_id starts at 1.
        lua_pushnumber(L, 0);
        return 1;
    }
    ScriptTimer timer;
    timer.interval_ms = static_cast<std::uint32_t>(interval);
    timer.remaining = static_cast<std::int32_t>(times);
    timer.unlimited = times == 0;
    timer.arguments.reserve(static_cast<std::size_t>(extra));
    timer.function = Lua::make_ref(L, 1);
    for (int index = 4; index <= top; ++index) timer.arguments.push_back(Lua::make_ref(L, index));
    // The id is taken only after all checks passed, and the timer is appended at the end, which
    // keeps the ascending order find_timer's binary search depends on.
    timer.id = resource.next_timer_id++;
    timer.due_ms = steady_now_ms() + timer.interval_ms;
    resource.timers.push_back(std::move(timer));
    lua_pushnumber(L, static_cast<lua_Number>(resource.timers.back().id));
    return 1;
}

// Only marks the timer. Its entry and registry references stay until run_timers sweeps, so a
// callback can kill any timer, itself included, without shifting the list. A second kill of the
// same id returns false.
int kill_timer(lua_State* L, Impl& resource) {
    const std::int64_t id = Lua::arg_integer(L, 1);
    ScriptTimer* timer = find_timer(resource, static_cast<std::uint64_t>(id));
    const bool killed = timer != nullptr && !timer->killed;
    if (killed) timer->killed = true;
    lua_pushboolean(L, killed ? 1 : 0);
    return 1;
}

int is_timer(lua_State* L, Impl& resource) {
    const std::int64_t id = Lua::arg_integer(L, 1);
    const ScriptTimer* timer = find_timer(resource, static_cast<std::uint64_t>(id));
    // A marked timer counts as gone although it is still in the list. This also holds inside a
    // timer's last callback, since the mark is set before the call.
    lua_pushboolean(L, timer != nullptr && !timer->killed ? 1 : 0);
    return 1;
}

struct TimerRun {
    std::uint64_t now_ms;
};

void run_due_timers(Impl& resource, void* data) {
    const std::uint64_t now_ms = static_cast<TimerRun*>(data)->now_ms;
    lua_State* L = resource.lua_state;

    // Ids are collected instead of pointers, because callbacks may grow the timer list. Sorting
    // the pairs runs the longest overdue first, and equal due times in order of creation.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> due;  // (due_ms, id)
    for (const ScriptTimer& timer : resource.timers) {
        if (!timer.killed && timer.due_ms <= now_ms) due.emplace_back(timer.due_ms, timer.id);
    }
    std::sort(due.begin(), due.end());
    // Cut after sorting, so the most overdue timers are kept; the others remain due for the next
    // tick.
    if (due.size() > max_timer_firings_per_tick) due.resize(max_timer_firings_per_tick);

    lua_checkstack(L, static_cast<int>(max_timer_arguments) + 4);
    // A tick spends at most limits.timer_budget_ms on timers; the ones left stay due for the next tick.
    const std::uint64_t started = steady_now_ms();
    for (const auto& [due_ms, id] : due) {
        (void)due_ms;
        // Tested between callbacks only; it does not interrupt one that is already running.
        if (steady_now_ms() - started >= resource.limits.timer_budget_ms) break;
        ScriptTimer* timer = find_timer(resource, id);
        // An earlier callback in this same run may have killed this timer after it was collected.
        if (timer == nullptr || timer->killed) continue;
        Lua::push_ref(L, timer->function);
        for (int reference : timer->arguments) Lua::push_ref(L, reference);
        const int argument_count = static_cast<int>(timer->arguments.size());
        if (!timer->unlimited) {
            // The last firing is marked before the call: a count of 3 goes 3, 2, 1 and fires three
            // times. A negative count never equals 1, so it keeps firing; the test against the
            // minimum stops the decrement from overflowing.
            if (timer->remaining == 1) timer->killed = true;
            if (timer->remaining != std::numeric_limits<std::int32_t>::min()) --timer->remaining;
        }
        // Counted from this tick, not from the old due time, so missed intervals are not made up:
        // due at 1000 with interval 100 and run at 1030, it is next due at 1130.
        if (!timer->killed) timer->due_ms = now_ms + timer->interval_ms;
        // The callback may add timers, which moves the list: timer is not used after this.
        resource.call_protected(argument_count, CallContext{"timer ", {}, id, true});
    }
}

}  // namespace

void Impl::run_timers(std::uint64_t now_ms) {
    if (timers.empty()) return;
    TimerRun run{now_ms};
    run_native(&run_due_timers, &run, CallContext{"timers", {}});
    // Killed timers leave at the end of the run, keeping the order of the others.
    std::size_t kept = 0;
    // Compacts in place: with A killed and B, C alive, B moves to slot 0 and C to slot 1.
    // References are dropped only for killed timers, because a moved timer keeps its own. This
    // runs even if run_native failed.
    for (std::size_t i = 0; i < timers.size(); ++i) {
        if (timers[i].killed) {
            Lua::drop_ref(lua_state, timers[i].function);
            for (int reference : timers[i].arguments) Lua::drop_ref(lua_state, reference);
        } else {
            if (kept != i) timers[kept] = std::move(timers[i]);
            ++kept;
        }
    }
    timers.resize(kept);
}

const ScriptFunctionList& timer_functions() {
    static const ScriptFunctionList functions = {
        {"setTimer", api_function<&set_timer>()},
        {"killTimer", api_function<&kill_timer>()},
        {"isTimer", api_function<&is_timer>()},
    };
    return functions;
}

}  // namespace VekMP::Client
