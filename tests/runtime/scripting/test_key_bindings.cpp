// Key bindings as scripts use them: what binds, what a press and a release call and with which
// arguments, what unbinding removes, what the host hears, and the mouse capture functions.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/window/window.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

namespace {

// Handlers log "name,arg1,arg2,..." so a test sees who was called with what.
const std::string kLogPrelude = report_prelude + R"(
    local function log(...)
        local t = {...}
        for i = 1, select('#', ...) do t[i] = tostring(t[i]) end
        outputDebugString(table.concat(t, ","))
    end
    f = function(...) log("f", ...) end
    g = function(...) log("g", ...) end
)";

// Empties the host's log as it reads, so each call returns only what was logged since the last
// one. It takes all lines, so an unexpected script error also makes the comparison fail.
std::vector<std::string> take_logs(RecordingHost& host) {
    std::vector<std::string> out;
    for (const auto& line : host.logs) out.push_back(line.text);
    host.logs.clear();
    return out;
}

// Presses (or releases) a virtual key and runs one tick.
void key(SingleScript& s, int virtual_key, bool down) {
    // Static, so the time keeps rising through all tests of the process. The first tick made here
    // is 2, which leaves room for a test to call tick(1) by hand before it.
    static std::uint64_t now = 1;
    // The key state lives in a window system shared by the tests, so a key left down here is still
    // down for the next script. The state must change before the tick, since the tick is what
    // delivers it.
    VekMP::Platform::headless_window_system().set_key_down(virtual_key, down);
    s.runtime->tick(++now);
}

std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
    // std::count returns a signed number; the cast lets callers compare with 1u without a sign
    // mismatch.
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace

TEST(ScriptKeyBindings, BindRulesAndWhatAPressCalls) {
    // Two bindings are the same when key, state and handler agree; extra arguments do not matter.
    // Reports 1, 2, 4, 5, 9 and 10 succeed, which makes six bindings, so the loop adds 1024 - 6 =
    // 1018 more to reach the limit exactly. Each pass creates a new function, so none of them is a
    // duplicate.
    SingleScript s(kLogPrelude + R"(
        report(bindKey("A", "DOWN", f))            -- 1 canonical name and state text are case-blind
        report(bindKey("a", "both", f, 7, "x"))    -- 2 same handler, other state
        report(bindKey("a", "down", f))            -- 3 the same binding again
        report(bindKey("return", "up", g))         -- 4 an alias gives its target's name
        report(bindKey(1, "down", g))              -- 5 a number is its decimal text
        report(bindKey("a", "sideways", g))        -- 6
        report(bindKey("a", "down"))               -- 7 no handler
        report(pcall(bindKey, "a", "down", 5))     -- 8 not callable: a script error
        report(bindKey("b", "down", setmetatable({}, {__call = function(self, ...) log("t", ...) end})))  -- 9
        local args = {} for i = 1, 32 do args[i] = i end
        report(bindKey("c", "down", g, unpack(args)))  -- 10 32 extra arguments
        args[33] = 33
        report(bindKey("c", "up", g, unpack(args)))    -- 11 33 are too many
        for i = 1, 1024 - 6 do assert(bindKey("e", "down", function() end)) end
        report(bindKey("e", "up", function() end))     -- 12 the 1025th binding
    )");
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 12u) << s.host.dump();
    const bool want[] = {true, true, false, true, true, false, false, false, true, true, false, false};
    // Only the first value is compared. For report 8 it is the flag of pcall, so false there means
    // an error was raised and not that bindKey answered false.
    for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].arguments.at(0), VekMP::ScriptValue(want[i])) << i + 1;
    // The host hears each virtual key once, whatever the number of its bindings.
    const auto& calls = s.host.calls;
    // In order: a, enter, the digit 1, b, c and e. The number 1 passed to bindKey means the key
    // with that digit, code 49, not virtual key 1.
    for (const int vk : {65, 13, 49, 66, 67, 69}) {
        EXPECT_EQ(count(calls, "keys_bind_virtual_key test " + std::to_string(vk) + " true"), 1u) << vk;
    }
    // Six calls in all show that refused bindings never reach the host and that the 1018 bindings
    // of "e" cost one call.
    EXPECT_EQ(calls.size(), 6u) << s.host.dump();

    s.host.logs.clear();
    // Presses reach a script only while the host says keys are available.
    s.host.keys_available = true;
    key(s, 65, true);
    key(s, 65, false);
    // The "down" and the "both" binding both run on the press, in binding order; "both" on the release.
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"f,a,down", "f,a,down,7,x", "f,a,up,7,x"}));
    key(s, 13, true);
    key(s, 13, false);
    // Bound as "return", but the handler is given the canonical name. The press logs nothing
    // because the binding is for "up" only.
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"g,enter,up"}));
    key(s, 66, true);
    key(s, 66, false);
    // The handler is a table with __call; its own self argument is dropped before logging, so the
    // arguments match those of a plain function.
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"t,b,down"}));
    key(s, 67, true);
    const auto c = take_logs(s.host);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], "g,c,down,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32");
    // Lets the key go again, since its state outlives this script.
    key(s, 67, false);
}

TEST(ScriptKeyBindings, UnbindReadsTheStateOnlyAsTextAndTheHandlerOnlyThird) {
    // Four bindings on one key, in this order: f down, f up, g both, g down. The step event lets
    // the test unbind between presses.
    SingleScript s(kLogPrelude + R"(
        bindKey("a", "down", f) bindKey("a", "up", f) bindKey("a", "both", g) bindKey("a", "down", g)
        function step(n)
            if n == 1 then report(unbindKey("a", "sideways"), unbindKey("q"), unbindKey("zz"), unbindKey("a", "down", f)) end
            if n == 2 then report(unbindKey("a", nil, g), unbindKey("a", "down")) end
            if n == 3 then report(unbindKey("a", f), unbindKey("a")) end
        end
        addEvent("step") addEventHandler("step", root, step)
    )");
    ASSERT_TRUE(s.started) << s.host.dump();
    s.host.keys_available = true;
    s.host.logs.clear();
    // An ASSERT inside a lambda leaves only the lambda, so after a failed delivery the test itself
    // goes on.
    const auto step = [&](int n) { ASSERT_TRUE(s.runtime->deliver_event("test", "step", {static_cast<std::int64_t>(n)}, "x")); };

    step(1);  // only f's "down" binding goes
    key(s, 65, true);
    key(s, 65, false);
    // g logs the press twice, once for "both" and once for "down"; the release runs f's "up" and
    // then g's "both".
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"g,a,down", "g,a,down", "f,a,up", "g,a,up"}));
    step(2);  // both of g's bindings go; no "down" binding is left
    key(s, 65, true);
    key(s, 65, false);
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"f,a,up"}));
    step(3);  // f in second place is no handler: every binding of "a" goes
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 3u);
    // An unknown state, a key without bindings and an unknown key name all answer false and remove
    // nothing, so f's bindings are intact for the fourth call.
    EXPECT_EQ(reports[0].arguments, (VekMP::ScriptValueList{false, false, false, true}));
    // A nil state matches any state, so the first call removes both bindings of g; the second
    // finds no "down" binding and answers false.
    EXPECT_EQ(reports[1].arguments, (VekMP::ScriptValueList{true, false}));
    EXPECT_EQ(reports[2].arguments, (VekMP::ScriptValueList{true, false}));
    EXPECT_EQ(count(s.host.calls, "keys_bind_virtual_key test 65 true"), 1u);
    // The host is told to drop the key once, when the last binding goes, and not for each one
    // removed.
    EXPECT_EQ(count(s.host.calls, "keys_bind_virtual_key test 65 false"), 1u);
    key(s, 65, true);
    key(s, 65, false);
    EXPECT_TRUE(take_logs(s.host).empty());
}

TEST(ScriptKeyBindings, HeldKeysAndHandlersThatUnbindTheirKey) {
    auto& windows = VekMP::Platform::headless_window_system();
    windows.set_key_down(68, true);  // "d" is held before it is bound
    // The "h" handler calls unbindKey without a state, which also removes the "up" binding of g
    // while the press is still being handled.
    SingleScript s(kLogPrelude + R"(
        bindKey("d", "both", f)
        bindKey("h", "down", function(key, state) log("h", key, state) unbindKey("h") end)
        bindKey("h", "up", g)
    )");
    ASSERT_TRUE(s.started) << s.host.dump();
    s.host.keys_available = true;
    s.host.logs.clear();
    // This tick sees "d" already down and must not take it for a new press; the release that
    // follows has no delivered press to match, so it is silent too.
    s.runtime->tick(1);
    key(s, 68, false);
    EXPECT_TRUE(take_logs(s.host).empty()) << "a key held at binding delivers nothing until pressed again";
    key(s, 68, true);
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"f,d,down"}));
    // Capturing starts with the delivered press and ends with its release, once each.
    EXPECT_EQ(count(s.host.calls, "keys_set_capturing test true"), 1u) << s.host.dump();
    key(s, 68, false);
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"f,d,up"}));
    EXPECT_EQ(count(s.host.calls, "keys_set_capturing test false"), 1u) << s.host.dump();

    // The "down" handler unbinds its key: the host hears the key given up and no "up" follows.
    s.host.calls.clear();
    key(s, 72, true);
    EXPECT_EQ(take_logs(s.host), (std::vector<std::string>{"h,h,down"}));
    // The order matters: capture is taken before the handler runs, the handler gives the key up,
    // and capture is returned in the same tick without waiting for the release.
    EXPECT_EQ(s.host.calls, (std::vector<std::string>{"keys_set_capturing test true", "keys_bind_virtual_key test 72 false",
                                                      "keys_set_capturing test false"}));
    key(s, 72, false);
    EXPECT_TRUE(take_logs(s.host).empty());
}

TEST(ScriptKeyBindings, MouseCaptureArguments) {
    // The first argument follows Lua truth, so 1 and even 0 mean true and a missing one means
    // false. The second counts only when it is exactly true: "yes" and 1 both give false.
    SingleScript s(report_prelude + R"(
        function run()
            setMouseCapture(1, "yes") setMouseCapture() setMouseCapture(true, true) setMouseCapture(0, 1)
            report(getMouseCaptureState())
        end
        addEvent("run") addEventHandler("run", root, run)
    )");
    ASSERT_TRUE(s.started) << s.host.dump();
    // Drops whatever was recorded while the script loaded, so the list below holds only the calls
    // made by run.
    s.host.calls.clear();
    s.host.mouse_state = "pending";
    ASSERT_TRUE(s.runtime->deliver_event("test", "run", {}, "x"));
    EXPECT_EQ(s.host.calls, (std::vector<std::string>{"mouse_set_capture test true false", "mouse_set_capture test false false",
                                                      "mouse_set_capture test true true", "mouse_set_capture test true false"}));
    // The state text set on the host reaches the script unchanged.
    EXPECT_EQ(s.reports().at(0).arguments, (VekMP::ScriptValueList{std::string("pending")}));
}
