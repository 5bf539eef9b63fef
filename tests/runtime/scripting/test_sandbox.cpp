// The sandbox: removed globals, limits on instructions, time and memory, the one way into
// Lua and its error lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <chrono>

#include <stdexcept>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

TEST(ScriptSandbox, EscapeAttemptsAreRefused) {
    // Each attempt is a chunk body; it must fail (error) or produce nil.
    const std::vector<std::pair<const char*, const char*>> attempts = {
        {"io", "return io"},
        {"io.open", "return io.open('/etc/passwd')"},
        {"os.execute", "return os.execute"},
        {"os.date", "return os.date"},
        {"os.getenv", "return os.getenv"},
        {"debug", "return debug"},
        {"debug.getinfo", "return debug.getinfo"},
        {"package", "return package"},
        {"require", "return require('io')"},
        {"load", "return load"},
        {"load binary", "return load(string.dump(function() end))"},
        {"loadstring", "return loadstring"},
        {"loadfile", "return loadfile"},
        {"dofile", "return dofile"},
        {"string.dump", "return string.dump"},
        {"string.dump through metatable", "return getmetatable('').__index.dump"},
        {"getfenv", "return getfenv"},
        {"setfenv", "return setfenv"},
        {"getfenv through _G", "return _G.getfenv"},
        {"rawget _G", "return rawget(_G, 'setfenv')"},
        {"newproxy", "return newproxy"},
        {"collectgarbage", "return collectgarbage"},
        {"coroutine", "return coroutine"},
        {"jit", "return jit"},
        {"ffi", "return ffi"},
        {"module", "return module"},
        {"os table has only time", "for k in pairs(os) do if k ~= 'time' then return k end end return nil"},
    };
    std::string code = "local results = {}\n";
    for (const auto& [name, body] : attempts) {
        code += "do local ok, value = pcall(function() " + std::string(body) +
                " end)\n"
                "  results[#results + 1] = (ok and value ~= nil) and 'open' or 'refused' end\n";
    }
    code += "triggerServerEvent('report', root, unpack(results))\n";
    SingleScript s(code);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.reports().size(), 1u);
    const auto reports = s.reports();
    const auto& results = reports[0].arguments;
    ASSERT_EQ(results.size(), attempts.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(results[i], ScriptValue(std::string("refused"))) << attempts[i].first;
    }
}

TEST(ScriptSandbox, LibrariesThatStayAreUsable) {
    SingleScript s(report_prelude +
                   "report(string.format('%d', 5), table.concat({1, 2}, ','), math.floor(2.5), "
                   "type(pcall), type(setmetatable), type(os.time()), os.time() == math.floor(os.time()))\n");
    ASSERT_EQ(s.reports().size(), 1u);
    EXPECT_EQ(s.reports()[0].arguments,
              (ScriptValueList{std::string("5"), std::string("1,2"), std::int64_t{2}, std::string("function"),
                               std::string("function"), std::string("number"), true}));
}

TEST(ScriptSandbox, OsTimeTakesNoArguments) {
    SingleScript s(report_prelude +
                   "report(pcall(os.time, {}))\n"
                   "report(pcall(os.time, nil))\n"
                   "report(os.time())\n");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].arguments,
                  (ScriptValueList{false, std::string("os.time() accepts no arguments in the multiplayer sandbox")}));
    }
    // Whole seconds since 1970.
    const auto* seconds = std::get_if<std::int64_t>(&reports[2].arguments.at(0));
    ASSERT_NE(seconds, nullptr);
    EXPECT_LE(std::llabs(*seconds - now), 5);
}

TEST(ScriptSandbox, RunawayLoopHitsTheInstructionLimitAndTheResourceGoesOn) {
    SingleScript s(report_prelude +
                   "addEventHandler('spin', root, function() local x = 0 while true do x = x + 1 end end)\n"
                   "addEventHandler('spin', root, function() report('second handler ran') end)\n"
                   "addEventHandler('later', root, function() report('alive') end)\n");
    ASSERT_TRUE(s.started);
    EXPECT_TRUE(s.runtime->deliver_event("test", "spin", {}, "x"));  // the second handler succeeds
    const auto& line = s.host.logs.back();
    EXPECT_EQ(line.level, "error");
    EXPECT_EQ(line.text.rfind("event spin: ", 0), 0u) << line.text;
    EXPECT_NE(line.text.find("main.lua:2: script instruction limit exceeded"), std::string::npos) << line.text;
    EXPECT_TRUE(s.runtime->deliver_event("test", "later", {}, "x"));
    EXPECT_EQ(s.reports().back().arguments.at(0), ScriptValue(std::string("alive")));
}

TEST(ScriptSandbox, PcallCannotSwallowTheLimit) {
    // Catching the limit error in a loop used to keep the call alive for ever.
    SingleScript s(report_prelude +
                   "addEventHandler('spin', root, function()\n"
                   "  while true do pcall(function() while true do end end) end\n"
                   "end)\n"
                   "addEventHandler('spin', root, function()\n"
                   "  while true do xpcall(function() while true do end end, function(e) return e end) end\n"
                   "end)\n"
                   "addEventHandler('nested', root, function() while true do end end)\n"
                   "addEventHandler('spin', root, function()\n"
                   "  local x = 0 while true do x = x + 1 pcall(triggerEvent, 'nested', root) end\n"
                   "end)\n"
                   "addEventHandler('spin', root, function() report('escaped') end)\n");
    // The last handler still runs: each handler of a dispatch has its own budget.
    EXPECT_TRUE(s.runtime->deliver_event("test", "spin", {}, "x")) << s.host.dump();
    EXPECT_EQ(s.reports().size(), 1u);
    int limit_lines = 0;
    for (const auto& line : s.host.logs) {
        if (line.text.rfind("event spin: ", 0) == 0 &&
            line.text.find("script instruction limit exceeded") != std::string::npos) {
            ++limit_lines;
        }
    }
    EXPECT_EQ(limit_lines, 3) << s.host.dump();
    // Before the budget is spent pcall catches errors as usual.
    SingleScript plain(report_prelude + "report(pcall(error, 'x', 0))\nreport(xpcall(error, function(e) return 'h:' .. e end, 'y', 0))\n");
    ASSERT_EQ(plain.reports().size(), 2u);
    EXPECT_EQ(plain.reports()[0].arguments, (ScriptValueList{false, std::string("x")}));
    EXPECT_EQ(plain.reports()[1].arguments, (ScriptValueList{false, std::string("h:y")}));
}

TEST(ScriptSandbox, CallTimeoutEndsASlowCall) {
    ScriptLimits limits = test_limits();
    limits.instruction_limit = 4000000000;  // seconds of spinning: the time-out comes first
    limits.call_timeout_ms = 500;
    limits.frame_script_ms = 600000;
    SingleScript s("addEventHandler('spin', root, function() while true do end end)\n", limits);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.runtime->deliver_event("test", "spin", {}, "x"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(s.host.logs.back().text.find("script execution timeout"), std::string::npos) << s.host.logs.back().text;
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1500) << "the call ran on past its time-out";
}

// The allocator counts a resized block once (its old size given back) and leaves its counters
// alone when it refuses, so the budget holds what the state really keeps.
TEST(ScriptSandbox, MemoryAccountingFollowsResizesAndRefusals) {
    ScriptLimits limits = test_limits();
    limits.memory_limit_bytes = 16ull * 1024 * 1024;
    limits.instruction_limit = 4000000000;
    limits.call_timeout_ms = 20000;
    limits.frame_script_ms = 20000;
    // t's array part doubles to 8 MiB (at most 4 + 8 MiB live during the last resize); its next
    // doubling is refused and t keeps its 8 MiB; a second array of 8 MiB (4 + 8 MiB live) then
    // no longer fits beside it.
    SingleScript s(report_prelude +
                   "addEventHandler('fill', root, function()\n"
                   "  local t = {} for i = 1, 1048576 do t[i] = i end\n"
                   "  local grew = pcall(function() for i = #t + 1, 4194304 do t[i] = i end end)\n"
                   "  local second = pcall(function() local u = {} for i = 1, 1048576 do u[i] = i end end)\n"
                   "  report(#t >= 1048576, grew, second)\n"
                   "end)\n",
                   limits);
    ASSERT_TRUE(s.started) << s.host.dump();
    ASSERT_TRUE(s.runtime->deliver_event("test", "fill", {}, "x")) << s.host.dump();
    ASSERT_EQ(s.reports().size(), 1u);
    EXPECT_EQ(s.reports()[0].arguments, (ScriptValueList{true, false, false})) << s.host.dump();
}

TEST(ScriptSandbox, SelfTriggeringLoopCannotResetItsBudget) {
    // Each nested dispatch used to restart the budget, so this loop never ended. The budget is
    // small and the time-out out of reach, so only the instruction count can end it, however
    // slow the machine.
    ScriptLimits limits = test_limits();
    limits.instruction_limit = 200000;
    limits.call_timeout_ms = 30000;
    limits.frame_script_ms = 30000;
    SingleScript s(report_prelude +
                   "addEventHandler('inner', root, function() end)\n"
                   "addEventHandler('outer', root, function()\n"
                   "  while true do triggerEvent('inner', root) end\n"
                   "end)\n"
                   "addEventHandler('after', root, function() report('alive') end)\n",
                   limits);
    EXPECT_FALSE(s.runtime->deliver_event("test", "outer", {}, "x"));
    EXPECT_TRUE(s.host.logged_containing("script instruction limit exceeded"));
    EXPECT_TRUE(s.runtime->deliver_event("test", "after", {}, "x"));
}

TEST(ScriptSandbox, DeepRecursionThroughEventsIsBounded) {
    SingleScript s(report_prelude +
                   "local depth = 0\n"
                   "addEventHandler('down', root, function() depth = depth + 1 triggerEvent('down', root) end)\n"
                   "addEventHandler('ask', root, function() report(depth) end)\n");
    s.runtime->deliver_event("test", "down", {}, "x");
    EXPECT_TRUE(s.host.logged_containing("event down: script call depth limit exceeded"));
    s.runtime->deliver_event("test", "ask", {}, "x");
    ASSERT_EQ(s.reports().size(), 1u);
    EXPECT_EQ(s.reports()[0].arguments.at(0), ScriptValue(std::int64_t{200}));
}

TEST(ScriptSandbox, MemoryBombHitsTheAllocatorLimit) {
    ScriptLimits limits = test_limits();
    limits.memory_limit_bytes = 16ull * 1024 * 1024;
    SingleScript s(report_prelude +
                   "addEventHandler('grow', root, function()\n"
                   "  local s = 'x' while true do s = s .. s end\n"
                   "end)\n"
                   "addEventHandler('table', root, function()\n"
                   "  local t = {} local i = 0 while true do i = i + 1 t[i] = {i} end\n"
                   "end)\n"
                   "addEventHandler('after', root, function() report('alive', #string.rep('y', 1000)) end)\n",
                   limits);
    ASSERT_TRUE(s.started);
    EXPECT_FALSE(s.runtime->deliver_event("test", "grow", {}, "x"));
    EXPECT_EQ(s.host.logs.back().text, "event grow: not enough memory");
    EXPECT_FALSE(s.runtime->deliver_event("test", "table", {}, "x"));
    EXPECT_EQ(s.host.logs.back().text, "event table: not enough memory");
    ASSERT_TRUE(s.runtime->deliver_event("test", "after", {}, "x")) << s.host.dump();
    EXPECT_EQ(s.reports().back().arguments, (ScriptValueList{std::string("alive"), std::int64_t{1000}}));
}

TEST(ScriptSandbox, DroppedMemoryNoLongerCountsAgainstTheBudget) {
    // A table of 1 MiB strings fills the budget; once dropped, half the budget is there again in
    // the next call.
    ScriptLimits limits = test_limits();
    limits.memory_limit_bytes = 128ull * 1024 * 1024;
    limits.call_timeout_ms = 120000;  // filling 128 MiB under the sanitizers on a busy machine
    limits.frame_script_ms = 120000;
    SingleScript s(report_prelude +
                   "local big\n"
                   "local function fill()\n"
                   "  big = {}\n"
                   "  pcall(function() for i = 1, 1000 do big[i] = string.rep('x', 1048576 - 64) .. i end end)\n"
                   "  return #big\n"
                   "end\n"
                   "addEventHandler('fill', root, function() report('filled', fill()) end)\n"
                   "addEventHandler('drop', root, function() big = nil end)\n"
                   "addEventHandler('take', root, function() report('took', #string.rep('y', 50000000)) end)\n",
                   limits);
    ASSERT_TRUE(s.started) << s.host.dump();
    ASSERT_TRUE(s.runtime->deliver_event("test", "fill", {}, "x")) << s.host.dump();
    ASSERT_GE(std::get<std::int64_t>(s.reports().back().arguments.at(1)), 110);  // the budget was full
    ASSERT_TRUE(s.runtime->deliver_event("test", "drop", {}, "x")) << s.host.dump();
    ASSERT_TRUE(s.runtime->deliver_event("test", "take", {}, "x")) << s.host.dump();
    EXPECT_EQ(s.reports().back().arguments, (ScriptValueList{std::string("took"), std::int64_t{50000000}}));
}

TEST(ScriptSandbox, StateThatCannotBeCreatedFailsTheStart) {
    ScriptLimits limits = test_limits();
    limits.memory_limit_bytes = 1024;
    SingleScript s("x = 1", limits);
    EXPECT_FALSE(s.started);
    EXPECT_TRUE(s.host.logged("error", "cannot create Lua state within memory limit")) << s.host.dump();
    // Every limit below what a prepared state needs fails the same way, without a crash
    // (LuaJIT itself cannot take a refusal in the middle of creating a state).
    bool started_once = false;
    for (std::uint64_t kilobytes = 2; kilobytes <= 256 && !started_once; kilobytes += 2) {
        limits.memory_limit_bytes = kilobytes * 1024;
        SingleScript t("x = 1", limits);
        started_once = t.started;
        if (!t.started) {
            // Just above what the state needs, the state is made but the script finds no room.
            EXPECT_TRUE(t.host.logged("error", "cannot create Lua state within memory limit") ||
                        t.host.dump().find("not enough memory") != std::string::npos)
                << t.host.dump();
        }
    }
    EXPECT_TRUE(started_once);
}

TEST(ScriptSandbox, NonStringErrorsAreUnknownExceptions) {
    SingleScript s("addEventHandler('e', root, function(kind)\n"
                   "  if kind == 1 then error({}) elseif kind == 2 then error(42, 0) else error() end\n"
                   "end)\n");
    for (std::int64_t kind : {1, 2, 3}) {
        EXPECT_FALSE(s.runtime->deliver_event("test", "e", {kind}, "x"));
        EXPECT_EQ(s.host.logs.back().text, "event e: Unknown exception");
        EXPECT_EQ(s.host.logs.back().resource, "test");
    }
}

TEST(ScriptSandbox, HookIsPutBackAfterEveryCall) {
    // Every call gets a fresh budget: three calls of about 1.2 million instructions each pass under
    // a budget of 2 million.
    SingleScript s("addEventHandler('work', root, function() local x = 0 for i = 1, 600000 do x = x + i end end)\n");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.runtime->deliver_event("test", "work", {}, "x"));
}


TEST(ScriptSandbox, NativeExceptionsFailTheCallWithTheirText) {
    SingleScript s("addEventHandler('send', root, function() triggerServerEvent('boom', root) end)\n");
    s.host.on_server_event = [](const ServerEvent&) { throw std::runtime_error("host failed"); };
    EXPECT_FALSE(s.runtime->deliver_event("test", "send", {}, "x"));
    EXPECT_EQ(s.host.logs.back().text, "event send: native exception: host failed");
    s.host.on_server_event = [](const ServerEvent&) { throw 7; };
    EXPECT_FALSE(s.runtime->deliver_event("test", "send", {}, "x"));
    EXPECT_EQ(s.host.logs.back().text, "event send: unknown native exception");
}

TEST(ScriptSandbox, CallsAcrossResourcesKeepTheirOwnBudgets) {
    // A host operation called by one resource raises an event in another one.
    RecordingHost host;
    ResourceSet set;
    set.add("a", "a.lua",
            "addEventHandler('go', root, function()\n"
            "  local ok = triggerServerEvent('relay', root)\n"
            "  local x = 0 for i = 1, 1000 do x = x + i end\n"
            "  triggerServerEvent('a done', root, ok, x)\n"
            "end)\n");
    set.add("b", "b.lua", "addEventHandler('spin', root, function() while true do end end)\n");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    host.on_server_event = [&](const ServerEvent& event) {
        if (event.name == "relay") runtime.deliver_event("b", "spin", {}, "a");
    };
    EXPECT_TRUE(runtime.deliver_event("a", "go", {}, "x")) << host.dump();
    ASSERT_EQ(host.events_named("a done").size(), 1u);
    EXPECT_EQ(host.events_named("a done")[0].arguments, (ScriptValueList{true, std::int64_t{500500}}));
    bool b_failed = false;
    for (const auto& line : host.logs) {
        if (line.resource == "b" && line.text.find("script instruction limit exceeded") != std::string::npos) {
            b_failed = true;
        }
    }
    EXPECT_TRUE(b_failed) << host.dump();
}

// After a call into another resource returns, the caller's own loop is charged again: the running
// resource is put back, so the caller's budget still ends its loop.
TEST(ScriptSandbox, TheCallerIsChargedAgainAfterANestedCallOfAnotherResource) {
    RecordingHost host;
    ResourceSet set;
    set.add("a", "a.lua",
            "addEventHandler('go', root, function()\n"
            "  triggerServerEvent('relay', root)\n"
            "  local x = 0 for i = 1, 50000000 do x = x + i end\n"
            "  triggerServerEvent('a done', root)\n"
            "end)\n");
    set.add("b", "b.lua", "addEventHandler('ping', root, function() end)\n");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    host.on_server_event = [&](const ServerEvent& event) {
        if (event.name == "relay") runtime.deliver_event("b", "ping", {}, "a");
    };
    EXPECT_FALSE(runtime.deliver_event("a", "go", {}, "x")) << host.dump();
    EXPECT_TRUE(host.events_named("a done").empty()) << host.dump();
    EXPECT_TRUE(host.logged_containing("script instruction limit exceeded")) << host.dump();
}

// A resource's count hook stays installed between its calls; the Lua its state runs for an event
// raised from another resource's call (the event's source tables) is charged to neither. With a
// hook every instruction, the caller's budget is found where relaying to one source finishes;
// relaying the same number of events, each from a new source, must finish within it too.
TEST(ScriptSandbox, LuaRunForAnEventOfAnotherResourceIsNotChargedToTheCaller) {
    auto finishes = [](std::uint64_t limit, bool new_source_each_time) {
        ScriptLimits limits = test_limits();
        limits.hook_interval = 1;
        limits.instruction_limit = limit;
        RecordingHost host;
        ResourceSet set;
        set.add("a", "a.lua",
                "addEventHandler('go', root, function()\n"
                "  for i = 1, 300 do triggerServerEvent('relay', root) end\n"
                "  triggerServerEvent('a done', root)\n"
                "end)\n");
        set.add("b", "b.lua", "addEventHandler('ping', root, function() end)\n");
        ClientScriptRuntime runtime(set.catalog(), set.root(), limits, host);
        if (!runtime.start()) return false;
        int sent = 0;
        host.on_server_event = [&](const ServerEvent& event) {
            if (event.name != "relay") return;
            runtime.deliver_event("b", "ping", {}, new_source_each_time ? "a" + std::to_string(sent++) : std::string("a"));
        };
        runtime.deliver_event("a", "go", {}, "x");
        return !host.events_named("a done").empty();
    };
    std::uint64_t low = 1, high = 1000000;  // finishes at high, not at low
    ASSERT_TRUE(finishes(high, false));
    ASSERT_FALSE(finishes(low, false));
    while (high - low > 1) {
        const std::uint64_t mid = (low + high) / 2;
        (finishes(mid, false) ? high : low) = mid;
    }
    EXPECT_TRUE(finishes(high + 50, true)) << "the caller's budget is " << high << " instructions";
}

// Resources share the script time between two ticks: three resources that each spin until their
// own call limit (1 s) end together within the frame's 300 ms, and a tick gives the time back.
TEST(ScriptSandbox, AllResourcesTogetherHaveOneFrameOfScriptTime) {
    ScriptLimits limits = test_limits();
    limits.instruction_limit = 4000000000;  // seconds of spinning: the time-out comes first
    limits.call_timeout_ms = 1000;
    limits.frame_script_ms = 300;
    RecordingHost host;
    ResourceSet set;
    for (const char* name : {"a", "b", "c"})
        set.add(name, "main.lua", "addEventHandler('spin', root, function() while true do end end)\n");
    ClientScriptRuntime runtime(set.catalog(), set.root(), limits, host);
    ASSERT_TRUE(runtime.start());
    runtime.tick(0);
    auto spin_ms = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(runtime.broadcast_event("spin", {}));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    EXPECT_LT(spin_ms(), 1500) << "each resource spent its own call limit";
    int timeouts = 0;
    for (const auto& line : host.logs) timeouts += line.text.find("script execution timeout") != std::string::npos;
    EXPECT_EQ(timeouts, 3) << host.dump();
    runtime.tick(16);
    EXPECT_GE(spin_ms(), 250) << "the next frame has its own time";
}

}  // namespace
}  // namespace VekMP::Client::Testing
