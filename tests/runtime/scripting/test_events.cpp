// Events: registration limits, copy semantics, sources, argument conversion and remote events.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Runs small Lua resources in the client script runtime and checks how their event functions treat
// handlers, arguments and the source globals. Scripts register handlers while loading, the C++
// side then delivers events with a name, arguments and usually a source name, and the outcome is
// read from the script's reports or from what the host recorded. Delivery runs the handlers before
// it returns, so results can be read right after it, while timers wait for a tick. Reports pile up
// over the life of one script, so later checks index past earlier ones or take the last.
TEST(ScriptEvents, ArgumentsOfEveryKindCrossBothWays) {
    SingleScript s(report_prelude +
                   "addEventHandler('echo', root, function(...) report(select('#', ...), ...) end)\n"
                   "addEventHandler('types', root, function(...)\n"
                   "  local t = {} for i = 1, select('#', ...) do t[i] = type((select(i, ...))) end\n"
                   "  report(unpack(t))\n"
                   "end)\n");
    ASSERT_TRUE(s.started);
    // This is the longest string the tests see accepted: 32768 bytes pass here, and 32769 are
    // refused in TriggerEventConvertsItsArguments.
    const std::string big(32768, 'b');
    // The list holds eleven values, with the awkward ones on purpose: a leading nil that a
    // careless argument count would lose, an integer beyond 32 bits, a negative zero, an empty
    // string, and a string with an embedded zero byte. That last one needs its explicit length 3,
    // since a plain C string would end after "a".
    const ScriptValueList in = {std::monostate{}, true,  false, std::int64_t{-7}, std::int64_t{1} << 40,
                                2.5,              -0.0,  3.0,   std::string(""),  std::string("a\0b", 3),
                                big};
    ASSERT_TRUE(s.runtime->deliver_event("test", "echo", in, "x"));
    ASSERT_TRUE(s.runtime->deliver_event("test", "types", in, "x"));
    const auto reports = s.reports();
    // The check must stop the test on failure, because the lines below index both reports
    // directly.
    ASSERT_EQ(reports.size(), 2u);
    // Back from Lua: integral numbers (also 3.0 and -0.0) arrive as integers.
    const ScriptValueList expected = {std::int64_t{11}, std::monostate{},       true,
                                      false,            std::int64_t{-7},       std::int64_t{1} << 40,
                                      2.5,              std::int64_t{0},        std::int64_t{3},
                                      std::string(""),  std::string("a\0b", 3), big};
    // The first value is select('#', ...), so 11 shows that the leading nil was counted as an
    // argument and not dropped.
    EXPECT_EQ(reports[0].arguments, expected);
    EXPECT_EQ(reports[1].arguments,
              (ScriptValueList{std::string("nil"), std::string("boolean"), std::string("boolean"),
                               std::string("number"), std::string("number"), std::string("number"),
                               std::string("number"), std::string("number"), std::string("string"),
                               std::string("string"), std::string("string")}));
}

// The 'run' handler calls triggerEvent with one kind of argument at a time and reports the answer
// under its own tag, r1 to r9. The handlers of 'e' and 'count' report what really arrived, so a
// call that answers false can also be checked for not having run a handler.
TEST(ScriptEvents, TriggerEventConvertsItsArguments) {
    SingleScript s(report_prelude +
                   "addEventHandler('e', root, function(...) report('got', ...) end)\n"
                   "addEventHandler('count', root, function(...) report('count', select('#', ...)) end)\n"
                   "addEventHandler('run', root, function()\n"
                   "  report('r1', triggerEvent('e', root, 1, 2.5, 'text', true, nil))\n"
                   "  report('r2', triggerEvent('e', root, {}))\n"
                   "  report('r3', triggerEvent('e', root, 0/0))\n"
                   "  report('r4', triggerEvent('e', root, string.rep('x', 32769)))\n"
                   "  report('r5', triggerEvent('e', root, 2^63))\n"
                   "  report('r6', triggerEvent('e', root, -2^63))\n"
                   "  local many = {} for i = 1, 33 do many[i] = i end\n"
                   "  report('r7', triggerEvent('e', root, unpack(many)))\n"
                   "  report('r8', triggerEvent('count', root, unpack(many, 1, 32)))\n"
                   "  report('r9', triggerEvent('nobody', root))\n"
                   "end)\n");
    ASSERT_TRUE(s.runtime->deliver_event("test", "run", {}, "x"));
    std::map<std::string, ScriptValueList> got;
    std::vector<ScriptValueList> deliveries;
    // Reports are sorted by their first value. Those tagged "got" come from several deliveries and
    // keep their order in a vector, since a map entry would be overwritten by the next one. The
    // other tags occur once and go into the map.
    for (const auto& report : s.reports()) {
        const auto tag = std::get<std::string>(report.arguments.at(0));
        ScriptValueList rest(report.arguments.begin() + 1, report.arguments.end());
        if (tag == "got") {
            deliveries.push_back(rest);
        } else {
            got[tag] = rest;
        }
    }
    // Indexing the map creates an empty list for a tag that was never reported, so a lost report
    // shows up as a failed comparison and not as an exception.
    EXPECT_EQ(got["r1"], ScriptValueList{true});
    // The next three calls are refused for their argument: a table, a NaN, and a string one byte
    // over the limit.
    EXPECT_EQ(got["r2"], ScriptValueList{false});
    EXPECT_EQ(got["r3"], ScriptValueList{false});
    EXPECT_EQ(got["r4"], ScriptValueList{false});
    // Both ends of the 64-bit range are accepted. What they turn into is checked on the deliveries
    // below.
    EXPECT_EQ(got["r5"], ScriptValueList{true});
    EXPECT_EQ(got["r6"], ScriptValueList{true});
    // 33 arguments are one too many, while the 32 of r8 pass and are counted by the 'count'
    // handler.
    EXPECT_EQ(got["r7"], ScriptValueList{false});
    EXPECT_EQ(got["r8"], ScriptValueList{true});
    // An event without a handler answers false, just as a refused one does.
    EXPECT_EQ(got["r9"], ScriptValueList{false});
    EXPECT_EQ(got["count"], ScriptValueList{std::int64_t{32}});
    // Only r1, r5 and r6 may reach the handler of 'e'. A fourth entry would mean that a refused
    // call still ran it.
    ASSERT_EQ(deliveries.size(), 3u) << s.host.dump();
    // The trailing nil must survive as a fifth value, so the argument list cannot be measured by
    // its last non-nil entry.
    EXPECT_EQ(deliveries[0], (ScriptValueList{std::int64_t{1}, 2.5, std::string("text"), true, std::monostate{}}));
    EXPECT_EQ(deliveries[1], ScriptValueList{9223372036854775808.0});  // 2^63 stays a double
    // -2^63 is exactly the smallest 64-bit integer and so becomes one, whereas 2^63 is one above
    // the largest and cannot.
    EXPECT_EQ(deliveries[2], ScriptValueList{std::numeric_limits<std::int64_t>::min()});
    EXPECT_TRUE(s.host.logged("error", "triggerEvent supports only nil, boolean, number and string"));
    EXPECT_TRUE(s.host.logged("error", "triggerEvent supports at most 32 arguments"));
}

// The first handler changes the list of the event that is running it. A dispatch works on a copy
// taken at its start, so such changes count from the next dispatch on. Iterating the live list
// would skip "second" and run "added" at once.
TEST(ScriptEvents, HandlerListIsCopiedAtDispatch) {
    // Both locals are declared ahead of first so that it captures them as upvalues. They get their
    // functions further down, before any event can run it.
    SingleScript s(report_prelude +
                   "local second, added\n"
                   "local function first() report('first') removeEventHandler('e', root, second)\n"
                   "  addEventHandler('e', root, added) end\n"
                   "second = function() report('second') end\n"
                   "added = function() report('added') end\n"
                   "addEventHandler('e', root, first)\n"
                   "addEventHandler('e', root, second)\n");
    ASSERT_TRUE(s.runtime->deliver_event("test", "e", {}, "x"));
    std::vector<std::string> order;
    for (const auto& r : s.reports()) order.push_back(std::get<std::string>(r.arguments.at(0)));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));  // removed still ran, added waits
    ASSERT_TRUE(s.runtime->deliver_event("test", "e", {}, "x"));
    // Clearing the local list does not clear the script's reports, so the loop collects the
    // entries of both dispatches again, and the expected order has four names.
    order.clear();
    for (const auto& r : s.reports()) order.push_back(std::get<std::string>(r.arguments.at(0)));
    // The second dispatch copied [first, added]; first adds another "added" for the next one.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "added"}));
}

// Registering the same function again adds a second entry and does not replace the first, but one
// removal takes out all entries with that function. That is why the first removeEventHandler
// answers true and the second false.
TEST(ScriptEvents, SameHandlerTwiceRunsTwiceAndIsRemovedTogether) {
    SingleScript s(report_prelude +
                   "local function h() report('h') end\n"
                   "addEventHandler('e', root, h) addEventHandler('e', root, h)\n"
                   "addEventHandler('n', root, 5)\n"  // a handler value without identity
                   "addEventHandler('remove', root, function()\n"
                   "  report('removed', removeEventHandler('e', root, h), removeEventHandler('e', root, h))\n"
                   "  report('nil', removeEventHandler('n', root, nil), removeEventHandler('n', root),\n"
                   "         removeEventHandler('n', root, 5))\n"
                   "end)\n");
    ASSERT_TRUE(s.runtime->deliver_event("test", "e", {}, "x"));
    EXPECT_EQ(s.reports().size(), 2u);
    ASSERT_TRUE(s.runtime->deliver_event("test", "remove", {}, "x"));
    const auto reports = s.reports();
    // Reports 0 and 1 are the two runs of h, so the answers of the 'remove' handler start at index
    // 2.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{std::string("removed"), true, false}));
    // A nil or missing handler removes nothing, not the registrations that have no identity.
    EXPECT_EQ(reports[3].arguments, (ScriptValueList{std::string("nil"), false, false, true}));
    EXPECT_FALSE(s.runtime->deliver_event("test", "e", {}, "x"));  // empty list: like no entry
}

// A nested triggerEvent gives its handlers the script's own resource as source, then puts the
// outer event's source back. The outer handler keeps its source in a local first and compares with
// rawequal, so an equal-looking new table would not pass.
TEST(ScriptEvents, SourceIsSetAndRestoredAroundNestedTriggers) {
    SingleScript s(report_prelude +
                   "addEventHandler('onClientResourceStart', root, function()\n"
                   "  report('start', source.type, source.name, sourceResource.type, sourceResource.name)\n"
                   "end)\n"
                   "addEventHandler('inner', root, function() report('inner', source.name) end)\n"
                   "addEventHandler('outer', root, function()\n"
                   "  local mine = source\n"
                   "  triggerEvent('inner', root)\n"
                   "  report('outer', source.name, rawequal(source, mine))\n"
                   "end)\n"
                   "");
    ASSERT_TRUE(s.started);
    // The start event runs during the start itself, so its report is there before the test
    // delivers anything. It also takes index 0, which is why the nested events follow at 1 and 2.
    EXPECT_EQ(s.reports().at(0).arguments,
              (ScriptValueList{std::string("start"), std::string("resource-root"), std::string("test"),
                               std::string("resource"), std::string("test")}));
    ASSERT_TRUE(s.runtime->deliver_event("test", "outer", {}, "client-ui"));
    const auto reports = s.reports();
    EXPECT_EQ(reports.at(1).arguments, (ScriptValueList{std::string("inner"), std::string("test")}));
    // The inner report comes first because triggerEvent returns after its handlers have run.
    EXPECT_EQ(reports.at(2).arguments, (ScriptValueList{std::string("outer"), std::string("client-ui"), true}));
}

// Covers the source globals outside any event: the main chunk remembers them at load, and a timer
// compares them after two events. The 'fail' handler both overwrites source and raises an error,
// so the values must be restored on the error path too and must not depend on what the handler
// left behind.
TEST(ScriptEvents, SourceGlobalsAreBackAfterDispatch) {
    SingleScript s(report_prelude +
                   "local before, before_resource = source, sourceResource\n"
                   "addEventHandler('fail', root, function() source = 'changed' error('x') end)\n"
                   "addEventHandler('e', root, function() end)\n"
                   "setTimer(function()\n"
                   "  report(rawequal(source, before), rawequal(sourceResource, before_resource),\n"
                   "         rawequal(source, resourceRoot), rawequal(sourceResource, resource))\n"
                   "end, 10, 1)\n");
    s.runtime->deliver_event("test", "fail", {}, "x");
    s.runtime->deliver_event("test", "e", {}, "x");
    // Handing tick a time 100 ms ahead makes the 10 ms timer due without sleeping. It is set to
    // run once, hence the single report.
    s.runtime->tick(steady_now_ms() + 100);
    ASSERT_EQ(s.reports().size(), 1u);
    EXPECT_EQ(s.reports()[0].arguments, (ScriptValueList{true, true, true, true}));
}

// A script may clear both globals itself. An event must then still set them for its handlers and
// afterwards bring back nil, not the resource's original tables.
TEST(ScriptEvents, ClearedSourceGlobalsAreClearedAgainAfterAnEvent) {
    // The timer reads with rawget so that a metatable on _G cannot answer for a name that is
    // absent.
    SingleScript s(report_prelude +
                   "source, sourceResource = nil, nil\n"
                   "addEventHandler('e', root, function() report(source.name, sourceResource.type) end)\n"
                   "setTimer(function() report(rawget(_G, 'source') == nil, rawget(_G, 'sourceResource') == nil) end, 10, 1)\n");
    ASSERT_TRUE(s.runtime->deliver_event("test", "e", {}, "x"));
    // The second event starts from the state that the first one restored, so it shows that setting
    // the globals works again after they went back to nil.
    ASSERT_TRUE(s.runtime->deliver_event("test", "e", {}, "x"));
    s.runtime->tick(steady_now_ms() + 100);
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 3u) << s.host.dump();
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::string("x"), std::string("resource")}));
    EXPECT_EQ(reports[1].arguments, reports[0].arguments);
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{true, true}));
}

// The source tables of one event go to the next event of the same source only while a script
// changed neither: every change below makes the next event get new ones with the right values.
TEST(ScriptEvents, AnEventNeverSeesAnotherEventsSourceValues) {
    // Each entry is Lua code pasted into the 'change' handler. Some would slip past a simple
    // check: replacing a name by another key keeps the number of fields at two, copying
    // sourceResource.type puts in a valid string, and a metatable alters no field at all.
    const char* changes[] = {
        "source.name = 'changed'",
        "sourceResource.type = 'changed'",
        "source.extra = 1",
        "sourceResource.type = nil",
        "source[1] = true",
        "setmetatable(sourceResource, {})",
        "source.type = sourceResource.type",
        "source.name = nil source.other = 'x'",
        "sourceResource.name = 0",
    };
    // Every change gets a script of its own, so tables touched by one entry cannot influence the
    // next.
    for (const char* change : changes) {
        // The 'change' handler stores the tables before altering them, and 'look' reports whether
        // it was handed either of them again. It also counts the fields, which reveals leftovers
        // such as source.extra that the named fields would not show.
        SingleScript s(report_prelude + "local kept, kept_resource\n"
                       "addEventHandler('change', root, function() kept, kept_resource = source, sourceResource " + change +
                       " end)\n"
                       "addEventHandler('look', root, function()\n"
                       "  local n = 0 for _ in pairs(source) do n = n + 1 end for _ in pairs(sourceResource) do n = n + 1 end\n"
                       "  report(source.type, source.name, sourceResource.type, sourceResource.name, n,\n"
                       "         getmetatable(source) == nil and getmetatable(sourceResource) == nil,\n"
                       "         rawequal(source, kept) or rawequal(sourceResource, kept_resource))\n"
                       "end)\n");
        ASSERT_TRUE(s.started) << change << s.host.dump();
        // The look before the change makes the tables for "x" exist already, so the change can hit
        // tables that were handed on. The looks after it cover the same source and then a
        // different one.
        ASSERT_TRUE(s.runtime->deliver_event("test", "look", {}, "x")) << change;
        ASSERT_TRUE(s.runtime->deliver_event("test", "change", {}, "x")) << change;
        ASSERT_TRUE(s.runtime->deliver_event("test", "look", {}, "x")) << change;
        ASSERT_TRUE(s.runtime->deliver_event("test", "look", {}, "y")) << change;
        const auto reports = s.reports();
        ASSERT_EQ(reports.size(), 3u) << change << s.host.dump();
        // The count is 4 because both tables hold just type and name. The last two values say that
        // neither table has a metatable and that neither is one the 'change' handler kept.
        const auto expected = [](const char* name) {
            return ScriptValueList{std::string("resource-root"), std::string(name), std::string("resource"), std::string(name),
                                   std::int64_t{4}, true, false};
        };
        EXPECT_EQ(reports[0].arguments, expected("x")) << change;
        EXPECT_EQ(reports[1].arguments, expected("x")) << change;
        EXPECT_EQ(reports[2].arguments, expected("y")) << change;
    }
    // Unchanged tables of the same source are handed on; another source gets its own.
    SingleScript s(report_prelude + "local kept\n"
                   "addEventHandler('look', root, function() report(source.name, rawequal(source, kept)) kept = source end)\n");
    // The handler compares before it stores, so each report speaks about the event just before it.
    // The last "x" follows "y" and must not get the table of "y".
    for (const char* from : {"x", "x", "y", "x"}) ASSERT_TRUE(s.runtime->deliver_event("test", "look", {}, from));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::string("x"), true}));
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{std::string("y"), false}));
    EXPECT_EQ(reports[3].arguments, (ScriptValueList{std::string("x"), false}));
}

// Having a handler is not enough for an event from the server: the script must also have declared
// the name with addEvent and true. The declaration may come after the handler and at run time, as
// the 'declare' event does here.
TEST(ScriptEvents, RemoteEventsNeedDeclaration) {
    SingleScript s(report_prelude +
                   "addEventHandler('fromServer', root, function(a) report(a, source.name, sourceResource.name) end)\n"
                   "addEventHandler('declare', root, function() report('declared', addEvent('fromServer', true)) end)\n");
    EXPECT_FALSE(s.runtime->deliver_server_event("test", "fromServer", {std::int64_t{1}}));
    // A refused delivery must not run the handler at all, so the return value alone would not be
    // enough to check.
    EXPECT_TRUE(s.reports().empty());
    ASSERT_TRUE(s.runtime->deliver_event("test", "declare", {}, "x"));
    EXPECT_TRUE(s.runtime->deliver_server_event("test", "fromServer", {std::int64_t{2}}));
    // The report of 'declare' comes before this one, so the last entry is taken. Both source names
    // read "server" for an event from there.
    EXPECT_EQ(s.reports().back().arguments, (ScriptValueList{std::int64_t{2}, std::string("server"), std::string("server")}));
    // The name is declared in "test" alone, and no resource called "other" exists, so there is
    // nothing to deliver to.
    EXPECT_FALSE(s.runtime->deliver_server_event("other", "fromServer", {}));
}

// All checks run while the script loads, and each limit is tested from both sides. The loops fold
// their answers into ok, so a single early refusal makes it false; the call after each loop is the
// first one over the limit.
TEST(ScriptEvents, RegistrationLimits) {
    SingleScript s(report_prelude +
                   "local f = function() end\n"
                   "local long = string.rep('n', 129)\n"
                   "report('names', addEvent(''), addEvent(long), addEvent(string.rep('n', 128)),\n"
                   "       addEventHandler(long, root, f), addEventHandler('', root, f), addEventHandler('e', root),\n"
                   "       addEventHandler('e', root, nil), triggerEvent(long, root), triggerServerEvent(long, root),\n"
                   "       removeEventHandler(long, root, f), addEvent(5), addEvent('flag', 'yes'))\n"
                   "local ok = true\n"
                   "for i = 1, 512 do ok = ok and addEventHandler('same', root, f) end\n"
                   "report('per name', ok, addEventHandler('same', root, f))\n"
                   "for i = 1, 8192 - 512 do ok = ok and addEventHandler('n' .. i, root, f) end\n"
                   "report('per resource', ok, addEventHandler('fresh', root, f))\n"
                   "for i = 1, 4096 do ok = ok and addEvent('r' .. i, true) end\n"
                   "report('remote', ok, addEvent('r1', true), addEvent('r4097', true), addEvent('r4097', false))\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 4u);
    // Names of 0 and 129 bytes are refused and 128 bytes pass. A handler that is nil or left out
    // is refused as well, while the number 5 is taken as an event name.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::string("names"), false, false, true, false, false, false,
                                                     false, false, false, false, true, true}));
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::string("per name"), true, false}));
    // The 512 handlers of 'same' plus 7680 others make 8192, so a name with no handler yet is
    // refused too. The calls refused earlier took no place, or the loop would have ended with ok
    // false.
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{std::string("per resource"), true, false}));
    // With 4096 remote names declared, declaring 'r1' again still succeeds because it needs no new
    // place. 'r4097' is refused as a remote event but accepted as a local one.
    EXPECT_EQ(reports[3].arguments, (ScriptValueList{std::string("remote"), true, true, false, true}));
}

// A removed handler gives its place back: more add/remove pairs than a resource's handlers all
// succeed, and so does the add after them.
TEST(ScriptEvents, RemovedHandlersFreeTheirPlaces) {
    // The loop makes 8193 pairs on one name. If a removal kept its place, the limit of 512 per
    // name would already refuse the 513th add, and ok would stay false from there.
    SingleScript s(report_prelude +
                   "local f = function() end\n"
                   "local ok = true\n"
                   "for i = 1, 8192 + 1 do ok = ok and addEventHandler('e', root, f) and removeEventHandler('e', root, f) end\n"
                   "report('pairs', ok, addEventHandler('e', root, f))\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::string("pairs"), true, true}));
}

// Arguments are checked before the host is asked: the call with a function logs an error and never
// reaches the host, so 'send' leaves one recorded event out of two calls.
TEST(ScriptEvents, ServerEventsAreHandedToTheHost) {
    SingleScript s("addEventHandler('send', root, function()\n"
                   "  triggerServerEvent('toServer', root, 1, 'two', false)\n"
                   "  triggerServerEvent('bad', root, function() end)\n"
                   "end)\n"
                   "addEventHandler('answers', root, function()\n"
                   "  local sent = triggerServerEvent('toServer', root)\n"
                   "  triggerServerEvent('answer', root, sent)\n"
                   "end)\n");
    s.runtime->deliver_event("test", "send", {}, "x");
    ASSERT_EQ(s.host.server_events.size(), 1u);
    EXPECT_EQ(s.host.server_events[0].resource, "test");
    EXPECT_EQ(s.host.server_events[0].name, "toServer");
    EXPECT_EQ(s.host.server_events[0].arguments, (ScriptValueList{std::int64_t{1}, std::string("two"), false}));
    EXPECT_TRUE(s.host.logged("error", "triggerServerEvent supports only nil, boolean, number and string"));
    // The host's refusal is the script's answer.
    for (const bool accepted : {true, false}) {
        // The script passes the answer of its first call on as the argument of a second event.
        // This works for a refusal too, because the test host records events whether or not it
        // accepts them.
        s.host.accept_server_events = accepted;
        s.runtime->deliver_event("test", "answers", {}, "x");
        ASSERT_EQ(s.host.server_events.back().name, "answer");
        EXPECT_EQ(s.host.server_events.back().arguments, (ScriptValueList{accepted}));
    }
}

// Three resources listen to the same event, and the first one fails. Its error must neither keep
// the event from the other two nor turn the overall result into false.
TEST(ScriptEvents, BroadcastReachesEveryResource) {
    // The host and the resource set are declared before the runtime that is built from them, so
    // they are destroyed after it.
    RecordingHost host;
    ResourceSet set;
    set.add("a", "a.lua", "addEventHandler('b', root, function() error('a fails') end)");
    set.add("b", "b.lua", "addEventHandler('b', root, function() triggerServerEvent('hit', root, source.name) end)");
    // A resource after one whose handler succeeded still gets the event.
    set.add("c", "c.lua", "addEventHandler('b', root, function() triggerServerEvent('hit', root, 'c') end)");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    EXPECT_TRUE(runtime.broadcast_event("b", {}));
    ASSERT_EQ(host.events_named("hit").size(), 2u);
    // A broadcast carries no source name from the caller, and handlers see "client-runtime"
    // instead.
    EXPECT_EQ(host.events_named("hit")[0].arguments, ScriptValueList{std::string("client-runtime")});
    EXPECT_EQ(host.events_named("hit")[1].arguments, ScriptValueList{std::string("c")});
    // With no handler in any resource the broadcast answers false, as a delivery to one resource
    // does.
    EXPECT_FALSE(runtime.broadcast_event("none", {}));
}

}  // namespace
}  // namespace VekMP::Client::Testing
