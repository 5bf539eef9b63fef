// The sandbox's pattern functions: the pattern language as scripts know it, and the budget that
// ends backtracking and huge searches inside one native call.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// All expressions go into one script, which sends one report for each in the order of the list.
// Results are joined as text: 'o w' in 'hello world' gives "5,7", and an empty match ends before
// it begins, so it gives "1,0". A start of -2 in 'hello' counts from the end, to position 4.
TEST(ScriptPatterns, BehaveLikeTheStandardLibrary) {
    // Each expression is turned into text by tostring of all its results joined with ','.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"string.find('hello world', 'o w')", "5,7"},
        {"string.find('hello', 'l', 1, true)", "3,3"},
        {"string.find('a.b', '.', 1, true)", "2,2"},
        {"string.find('hello', 'xyz', 1, true)", "nil"},
        {"string.find('hello', '')", "1,0"},
        {"string.find('hello', '', 10)", "6,5"},
        {"string.find('hello', 'l', -2)", "4,4"},
        {"string.find('hello', '^h')", "1,1"},
        {"string.find('hello', '^e')", "nil"},
        {"string.find('hello', 'o$')", "5,5"},
        {"string.find('key = value', '(%w+)%s*=%s*(%w+)')", "1,11,key,value"},
        {"string.match('  trim me  ', '^%s*(.-)%s*$')", "trim me"},
        {"string.match('2024-01-31', '(%d+)-(%d+)-(%d+)')", "2024,01,31"},
        {"string.match('abc', '()b()')", "2,3"},
        {"string.match('f(a(b)c)d', '%b()')", "(a(b)c)"},
        {"string.match('THE (quick) fox', '%f[%a]%a+')", "THE"},
        {"string.match('hello hello', '(h%a+) %1')", "hello"},
        {"string.match('[x]', '[]]')", "]"},
        {"string.match('a-b', '[%-]')", "-"},
        {"string.match('abc123', '[^%a]+')", "123"},
        {"string.match('x', 'y?x')", "x"},
        {"string.match('aaa', 'a-')", ""},
        {"string.match('aaab', 'a-b')", "aaab"},
        {"string.match('aaab', 'a*')", "aaa"},
        {"string.match('b', 'a+')", "nil"},
        {"string.match('a\\0b', '%z')", "\\0"},
        {"string.gsub('hello world', 'o', '0')", "hell0 w0rld,2"},
        {"string.gsub('hello world', '(%w+)', '<%1>')", "<hello> <world>,2"},
        {"string.gsub('abc', '%w', '%0%0')", "aabbcc,3"},
        {"string.gsub('abc', '', '-')", "-a-b-c-,4"},
        {"string.gsub('abc', 'b', '%%')", "a%c,1"},
        {"string.gsub('x y', '%w', {x = 'X'})", "X y,2"},
        {"string.gsub('1 2', '%d', function(d) return d * 2 end)", "2 4,2"},
        {"string.gsub('1 2', '%d', function(d) return false end)", "1 2,2"},
        {"string.gsub('aaa', 'a', 'b', 2)", "bba,2"},
        {"string.gsub('aaa', '^a', 'b')", "baa,1"},
        {"('a,b,,c'):gsub(',', ';')", "a;b;;c,3"},
        {"select(2, pcall(string.find, 'a', '%'))", "malformed pattern (ends with '%')"},
        {"select(2, pcall(string.find, 'a', '[a'))", "malformed pattern (missing ']')"},
        {"select(2, pcall(string.find, 'a', '(a'))", "unfinished capture"},
        {"select(2, pcall(string.match, 'a', 'a)'))", "invalid pattern capture"},
        {"string.find('a', 'a)')", "nil"},
        {"select(2, pcall(string.match, 'aa', '(a)%2'))", "invalid capture index"},
        {"select(2, pcall(string.gsub, 'a', 'a', '%2'))", "invalid capture index"},
        {"select(2, pcall(string.gsub, 'a', 'a', function() return {} end))", "invalid replacement value (a table)"},
        {"select(2, pcall(string.find, string.rep('a', 1000), string.rep('a?', 1000)))", "pattern too complex"},
        {"select('#', string.find('a', string.rep('()', 32)))", "34"},
        {"select(2, pcall(string.find, 'a', string.rep('()', 33)))", "too many captures"},
    };
    // text counts its arguments with select('#'), so nil results are kept, which a plain length
    // would lose. gsub also returns a count, but the assignment to one table slot drops it. A zero
    // byte is written as a backslash and a 0, so that it can be compared as ordinary text.
    std::string code = report_prelude +
                       "local function text(...) local t = {} for i = 1, select('#', ...) do "
                       "local v = select(i, ...) t[#t + 1] = tostring(v):gsub('%z', '\\\\0') end "
                       "return table.concat(t, ',') end\n";
    // An error outside pcall would end the whole script, so the expressions that are meant to fail
    // catch it themselves and pass on only the message.
    for (const auto& [expression, expected] : cases) {
        code += "report(text(" + std::string(expression) + "))\n";
    }
    // gmatch needs a loop, so it gets three reports of its own after the list: whole matches,
    // pairs of captures, and the number of empty matches.
    code += "local words = {} for w in string.gmatch('one two  three', '%a+') do words[#words + 1] = w end\n"
            "report(table.concat(words, '|'))\n"
            "local pairs_ = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do pairs_[#pairs_ + 1] = k .. v end\n"
            "report(table.concat(pairs_, '|'))\n"
            "local n = 0 for _ in ('abc'):gmatch('') do n = n + 1 end report(n)\n";
    SingleScript s(code);
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    // The indexes below rely on this count: one report for each case and three for gmatch.
    ASSERT_EQ(reports.size(), cases.size() + 3) << s.host.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& got = std::get<std::string>(reports[i].arguments.at(0));
        const std::string expected = cases[i].second;
        // Error texts carry no position for native errors raised in the matcher.
        EXPECT_TRUE(got == expected || (got.size() > expected.size() &&
                                           got.compare(got.size() - expected.size(), expected.size(), expected) == 0))
            << cases[i].first << " gave " << got;
    }
    EXPECT_EQ(reports[cases.size()].arguments.at(0), ScriptValue(std::string("one|two|three")));
    EXPECT_EQ(reports[cases.size() + 1].arguments.at(0), ScriptValue(std::string("a1|b2")));
    // An empty pattern matches before each of the three letters and once at the end. The iterator
    // has to move on after an empty match, or the loop would not finish.
    EXPECT_EQ(reports[cases.size() + 2].arguments.at(0), ScriptValue(std::int64_t{4}));
}

// Each bomb sits inside a pcall in its own handler, followed by a report. If pcall could catch the
// limit error, 'swallowed' would reach the host. The list runs twice, once against the instruction
// limit and once against the time-out.
TEST(ScriptPatterns, BacktrackingEndsWithTheLimitErrorThatPcallCannotCatch) {
    // The subject has no b, so the lazy items try every way to share out the letters before they
    // give up: four items on 5000 letters have about 2.6 * 10^13 ways from the first position
    // alone. The last two bombs spend their time in a Lua callback and in repeated sorting
    // instead.
    const std::vector<std::pair<const char*, const char*>> bombs = {
        {"find", "string.find(string.rep('a', 5000), '.-.-.-.-b')"},
        {"match", "string.match(string.rep('a', 5000), '(.-)(.-)(.-)(.-)b')"},
        {"gmatch", "for _ in string.gmatch(string.rep('a', 5000), '.-.-.-.-b') do end"},
        {"gsub", "string.gsub(string.rep('a', 3000), '.-.-.-b', '')"},
        {"gsub function", "string.gsub(string.rep('a', 1000000), 'a', function() while true do end end)"},
        {"sort", "local t = {} for i = 1, 100000 do t[i] = (i * 7919) % 100003 end while true do table.sort(t) end"},
    };
    for (const bool by_time : {false, true}) {
        ScriptLimits limits = test_limits();
        if (by_time) {
            // 2^50 is about 10^15 instructions, far more than can run in 300 ms, so only the
            // time-out can end these calls.
            limits.instruction_limit = std::uint64_t{1} << 50;
            limits.call_timeout_ms = 300;
        }
        std::string code = report_prelude;
        // The name of a bomb is also its event name. All handlers live in one resource, so each
        // later bomb also shows that the resource survived the limit errors before it.
        for (const auto& [name, bomb] : bombs) {
            code += "addEventHandler('" + std::string(name) + "', root, function() pcall(function() " + bomb +
                    " end) report('swallowed') end)\n";
        }
        SingleScript s(code, limits);
        ASSERT_TRUE(s.started) << s.host.dump();
        for (const auto& [name, bomb] : bombs) {
            SCOPED_TRACE(std::string(name) + (by_time ? " (time-out)" : " (instructions)"));
            const auto start = std::chrono::steady_clock::now();
            s.runtime->deliver_event("test", name, {}, "x");
            const auto spent = std::chrono::steady_clock::now() - start;
            // The limit must take effect inside the native call. The 4 seconds on top of the
            // time-out leave room for a slow machine, and are still far less than the full search
            // would take.
            EXPECT_LT(spent, std::chrono::milliseconds(by_time ? 300 + 4000 : 10000));
            // A failed handler logs its error, so the last line belongs to the bomb just
            // delivered.
            EXPECT_NE(s.host.logs.back().text.find(by_time ? "script execution timeout"
                                                           : "script instruction limit exceeded"),
                      std::string::npos)
                << s.host.logs.back().text;
        }
        // One check after the loop is enough, because the host keeps the reports of all the bombs.
        EXPECT_TRUE(s.reports().empty()) << s.host.dump();
    }
}

// The first list holds 3 twice, and both must survive the sort. The second sort starts from the
// ascending result, so it has to turn the whole table round. An empty table is left as it is, and
// comparing a number with a string raises an error that pcall catches.
TEST(ScriptPatterns, TableSortOrders) {
    SingleScript s(report_prelude +
                   "local t = {5, 3, 9, 1, 7, 3}\n"
                   "table.sort(t) report(table.concat(t, ','))\n"
                   "table.sort(t, function(a, b) return a > b end) report(table.concat(t, ','))\n"
                   "local w = {'pear', 'apple', 'fig'} table.sort(w) report(table.concat(w, ','))\n"
                   "local e = {} table.sort(e) report(#e)\n"
                   "report(pcall(table.sort, {1, 'a'}))\n");
    ASSERT_EQ(s.reports().size(), 5u) << s.host.dump();
    EXPECT_EQ(s.reports()[0].arguments.at(0), ScriptValue(std::string("1,3,3,5,7,9")));
    EXPECT_EQ(s.reports()[1].arguments.at(0), ScriptValue(std::string("9,7,5,3,3,1")));
    EXPECT_EQ(s.reports()[2].arguments.at(0), ScriptValue(std::string("apple,fig,pear")));
    EXPECT_EQ(s.reports()[3].arguments.at(0), ScriptValue(std::int64_t{0}));
    // pcall's first result; the message that follows it is not checked.
    EXPECT_EQ(s.reports()[4].arguments.at(0), ScriptValue(false));
}

// The needle is 200000 times 'a' and then 'b'. A naive search would compare about 200000 bytes at
// each of 3800000 positions, some 7.6 * 10^11 in all. The script has to finish loading within the
// limits for its report to arrive.
TEST(ScriptPatterns, HugePlainSearchIsLinear) {
    // A needle that almost matches everywhere: a naive search compares it at every position.
    SingleScript s(report_prelude +
                   "local hay = string.rep('a', 4000000)\n"
                   "local needle = string.rep('a', 200000) .. 'b'\n"
                   "report(string.find(hay, needle, 1, true), string.find(hay .. 'b', needle, 1, true))\n");
    ASSERT_EQ(s.reports().size(), 1u) << s.host.dump();
    // The first search finds nothing and gives a single nil, here std::monostate. With a 'b' added
    // the text has 4000001 bytes, and the needle of 200001 fits only at its end: 4000001 - 200001
    // + 1 = 3800001.
    EXPECT_EQ(s.reports()[0].arguments,
              (ScriptValueList{std::monostate{}, std::int64_t{3800001}, std::int64_t{4000001}}));
}

}  // namespace
}  // namespace VekMP::Client::Testing
