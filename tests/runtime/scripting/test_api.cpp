// The global tables and the functions outputDebugString, print, getTickCount,
// getThisResource and getResourceName.

#include <gtest/gtest.h>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Feeds short Lua scripts to SingleScript and checks what reached its host: log lines in
// host.logs, and values sent back through triggerServerEvent or report. The script has already run
// when the constructor returns, so the checks read the host straight away. Where a test indexes
// the logs or reports, their order is the order of the calls in the Lua source. The flag started
// tells whether the main chunk got through without an error, and one test relies on it being
// false.
TEST(ScriptApi, OutputDebugStringLevels) {
    // The level is a number: 0, -5 and 1 give error, 2 gives warning, 7 gives info. 2.5 does not
    // count as 2, the string '2' is not read as a level, and 2^32 + 2 counts as 2 because its low
    // 32 bits decide. In the last line the inner call runs first, so it logs an empty line before
    // its result goes into the event.
    SingleScript s("outputDebugString('zero', 0)\n"
                   "outputDebugString('negative', -5)\n"
                   "outputDebugString('one', 1)\n"
                   "outputDebugString('two', 2)\n"
                   "outputDebugString('fraction', 2.5)\n"
                   "outputDebugString('string level', '2')\n"
                   "outputDebugString('high', 7)\n"
                   "outputDebugString('low bits', 2^32 + 2)\n"
                   "outputDebugString(12)\n"
                   "triggerServerEvent('r', root, outputDebugString())\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"error", "zero"},   {"error", "negative"},     {"error", "one"},  {"warning", "two"},
        {"info", "fraction"}, {"info", "string level"}, {"info", "high"}, {"warning", "low bits"},
        {"info", "12"},      {"info", ""}};
    // Stops here on a wrong count, because the loop below indexes logs by the position in
    // expected.
    ASSERT_EQ(s.host.logs.size(), expected.size()) << s.host.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.host.logs[i].level, expected[i].first) << i;
        EXPECT_EQ(s.host.logs[i].text, expected[i].second) << i;
        EXPECT_EQ(s.host.logs[i].resource, "test");
    }
    EXPECT_EQ(s.host.events_named("r").at(0).arguments, ScriptValueList{true});
}

TEST(ScriptApi, PrintWritesOneLine) {
    // Numbers come out with six significant digits, so 1234567 becomes 1.23457e+06, while the
    // string '1e6' stays as written. Tables and functions show only their type, which keeps the
    // expected text free of addresses. A print without arguments still writes an empty line.
    SingleScript s("print('a', 1, true, nil, {})\n"
                   "print(1/3, 1e6, '1e6', 3, 0.5, 1234567, print)\n"
                   "print()\n");
    ASSERT_EQ(s.host.logs.size(), 3u);
    EXPECT_EQ(s.host.logs[0].text, "a\t1\ttrue\tnil\t<table>");
    EXPECT_EQ(s.host.logs[1].text, "0.333333\t1e+06\t1e6\t3\t0.5\t1.23457e+06\t<function>");
    EXPECT_EQ(s.host.logs[2].text, "");
    for (const auto& line : s.host.logs) EXPECT_EQ(line.level, "info");
}

TEST(ScriptApi, LogMessagesAreCappedWhateverTheArguments) {
    // 200 references to one 16 MiB string used to build a 3 GiB line on the native heap.
    SingleScript s("local big = string.rep('x', 16 * 1024 * 1024)\n"
                   "print(unpack((function() local t = {} for i = 1, 200 do t[i] = big end return t end)()))\n"
                   "outputDebugString(big, 2)\n"
                   "print(string.rep('y', 16 * 1024))\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    ASSERT_EQ(s.host.logs.size(), 3u) << s.host.dump();
    // The marker comes on top of the 16384 kept characters. In the first print the limit is
    // reached inside the first argument, so not even a tab follows.
    const std::string cut = std::string(16 * 1024, 'x') + " [message cut]";
    EXPECT_EQ(s.host.logs[0].text, cut);
    EXPECT_EQ(s.host.logs[1].text, cut);
    EXPECT_EQ(s.host.logs[1].level, "warning");
    // A message of exactly the limit passes whole and gets no marker.
    EXPECT_EQ(s.host.logs[2].text, std::string(16 * 1024, 'y'));
}

// The native copy of a log line counts against the resource's memory: with its memory all but
// spent, a script cannot log an 8 KiB message it already holds.
TEST(ScriptApi, ALogLineNeedsRoomInTheResourcesMemory) {
    ScriptLimits limits = test_limits();
    limits.memory_limit_bytes = 4 * 1024 * 1024;
    // msg is made first, while there is room. Each add then links a new table to the previous one
    // through head, so the collector can free none of them, and the loop ends when pcall reports
    // the first failed allocation.
    SingleScript s("local msg = string.rep('y', 8 * 1024)\n"
                   "local head\n"
                   "local function add() head = {head, string.rep('x', 100)} end\n"
                   "while pcall(add) do end\n"
                   "outputDebugString(msg, 3)\n",
                   limits);
    // The failed log call raises an error outside any pcall, so the main chunk fails.
    EXPECT_FALSE(s.started);
    for (const auto& line : s.host.logs) EXPECT_EQ(line.text.find("yyyyyyyy"), std::string::npos) << line.text.size();
    EXPECT_TRUE(s.host.logged_containing("not enough memory")) << s.host.dump();
}

TEST(ScriptApi, GlobalTables) {
    // rawequal compares identity without metamethods, so these globals must be the very same
    // object and not just equal ones.
    SingleScript s(report_prelude +
                   "report(rawequal(source, resourceRoot), rawequal(sourceResource, resource),\n"
                   "       rawequal(client, localPlayer), root.type, root.id, localPlayer.type, localPlayer.id,\n"
                   "       resource.type, resource.name, resourceRoot.type, resourceRoot.name,\n"
                   "       type(WorldObjects), getResourceName(root), rawequal(getThisResource(), resource))\n"
                   "resource = nil\n"
                   "report(getThisResource(), getResourceName())\n",
                   test_limits(), "my-res");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u) << s.host.dump();
    EXPECT_EQ(reports[0].arguments,
              (ScriptValueList{true, true, true, std::string("root"), std::int64_t{0}, std::string("player"),
                               std::int64_t{0}, std::string("resource"), std::string("my-res"),
                               std::string("resource-root"), std::string("my-res"), std::string("table"),
                               std::string("my-res"), true}));
    // getThisResource gives nil once the global resource is cleared, but getResourceName still
    // knows the name.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{std::monostate{}, std::string("my-res")}));
}

TEST(ScriptApi, TickCountFollowsTheSteadyClock) {
    SingleScript s(report_prelude + "local a = getTickCount() local b = getTickCount() report(a, b, b >= a)\n");
    // Must be read after the script ran, as it is the upper bound for both ticks.
    const std::uint64_t after = steady_now_ms();
    const auto args = s.reports().at(0).arguments;
    EXPECT_EQ(args.at(2), ScriptValue(true));
    EXPECT_LE(static_cast<std::uint64_t>(std::get<std::int64_t>(args.at(1))), after);
    // The lower bound allows a minute for a slow run and still catches a clock with another origin
    // or unit.
    EXPECT_GE(static_cast<std::uint64_t>(std::get<std::int64_t>(args.at(0))) + 60000, after);
}

}  // namespace
}  // namespace VekMP::Client::Testing
