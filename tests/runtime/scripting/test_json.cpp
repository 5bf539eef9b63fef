// toJSON and fromJSON: the value mapping both ways, the limits and every error message.

#include <gtest/gtest.h>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Runs toJSON and fromJSON inside a real script and compares what comes back with expected value
// lists. Rows of JsonCase go through check, which has run_cases build one script from the whole
// table, run it and join the arguments of its 'case' events into one flat list, two values per
// row. Tests that need locals, loops or several results write their own script on top of
// report_prelude and read s.reports() in the order of the report calls. A success is expected as
// the result and nil, a refusal as false and the exact message.
struct JsonCase {
    const char* lua;       // expression passed to the function
    ScriptValueList want;  // the two results as they travel back
};

// Each row becomes its own do block that calls the function and sends both results as one event,
// so the events arrive in the order of the rows. An empty expression gives a call with no argument
// at all, which is a different case from passing nil.
ScriptValueList run_cases(const char* function, const std::vector<JsonCase>& cases) {
    std::string code = "local results = {}\n";
    for (const auto& c : cases) {
        // A table result is replaced by the word 'table', so these rows show only that a table
        // came back, not what it holds. The and/or form keeps false and nil as they are. Since b
        // is written out as an argument, a nil error still takes its place in the event.
        code += "do local a, b = " + std::string(function) + "(" + c.lua +
                ")\n  triggerServerEvent('case', root, type(a) == 'table' and 'table' or a, b) end\n";
    }
    // All rows share one script, so an error raised by one row ends the run there and the later
    // rows send nothing.
    SingleScript s(code, test_limits());
    EXPECT_TRUE(s.started) << s.host.dump();
    ScriptValueList flat;
    for (const auto& event : s.host.events_named("case")) {
        flat.insert(flat.end(), event.arguments.begin(), event.arguments.end());
    }
    return flat;
}

void check(const char* function, const std::vector<JsonCase>& cases) {
    const ScriptValueList got = run_cases(function, cases);
    // The count must stop the test before the slices below are taken: with fewer than two values
    // per row the iterators would run past the end of got.
    ASSERT_EQ(got.size(), cases.size() * 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Row i owns elements 2i and 2i + 1, so row 3 is compared with elements 6 and 7. The
        // expression is printed on failure because the row has no other name.
        EXPECT_EQ(ScriptValueList(got.begin() + 2 * i, got.begin() + 2 * i + 2), cases[i].want) << cases[i].lua;
    }
}

const ScriptValue nil = std::monostate{};
// Builds a std::string first, so the value holds text and does not depend on how a bare character
// pointer would convert.
ScriptValue text(const char* t) { return std::string(t); }
// The first value of a refusal is false, not nil.
ScriptValueList fails(const char* message) { return {false, std::string(message)}; }

// Object keys come out sorted, so {b = 1, a = ...} gives "a" first. Whole numbers are written as
// integers up to 9007199254740991 (2^53 - 1); one more switches to exponent form. A table used
// twice is written twice, and only a table that contains itself is cyclic. The string limit is
// 1048576 bytes: one byte more fails on the string itself, while exactly that many inside a table
// pass as a string and then fail on the whole text, because the quotes and brackets add four
// bytes.
TEST(ScriptJson, Encode) {
    check("toJSON",
          {
              {"", {text("null"), nil}},
              {"nil", {text("null"), nil}},
              {"{}", {text("{}"), nil}},
              {"{1, 2, 3}", {text("[1,2,3]"), nil}},
              {"{b = 1, a = {true, false}}", {text("{\"a\":[true,false],\"b\":1}"), nil}},
              {"0.1", {text("0.1"), nil}},
              {"-0", {text("0"), nil}},
              {"1e300", {text("1e+300"), nil}},
              {"9007199254740991", {text("9007199254740991"), nil}},
              {"9007199254740992", {text("9.007199254740992e+15"), nil}},
              {"'a\"b\\\\c\\n\\1'", {text("\"a\\\"b\\\\c\\n\\u0001\""), nil}},
              {"'\\195\\169'", {text("\"\xc3\xa9\""), nil}},
              {"(function() local inner = {1} return {x = inner, y = inner} end)()", {text("{\"x\":[1],\"y\":[1]}"), nil}},
              {"{[string.rep('k', 256)] = 1}", {text(("{\"" + std::string(256, 'k') + "\":1}").c_str()), nil}},
              {"{1, nil, 3}", fails("sparse Lua tables cannot be encoded as JSON arrays")},
              {"{[1] = 1, [3] = 3}", fails("sparse Lua tables cannot be encoded as JSON arrays")},
              {"{1, a = 2}", fails("mixed Lua tables cannot be encoded as JSON")},
              {"{[0] = 1}", fails("JSON array keys must be contiguous positive integers")},
              {"{[1.5] = 1}", fails("JSON array keys must be contiguous positive integers")},
              {"{[65537] = 1}", fails("JSON array keys must be contiguous positive integers")},
              {"{[true] = 1}", fails("JSON table keys must be strings or positive integers")},
              {"{[string.rep('k', 257)] = 1}", fails("JSON object key is empty or too long")},
              {"{[''] = 1}", fails("JSON object key is empty or too long")},
              {"0/0", fails("JSON does not support non-finite numbers")},
              {"1/0", fails("JSON does not support non-finite numbers")},
              {"print", fails("JSON supports only nil, boolean, number, string and table values")},
              {"(function() local t = {} t.self = t return t end)()", fails("cyclic Lua table cannot be encoded as JSON")},
              {"(function() local t = {} t[1] = {t} return t end)()", fails("cyclic Lua table cannot be encoded as JSON")},
              {"string.rep('s', 1048577)", fails("JSON string exceeds the byte limit")},
              {"{string.rep('s', 1048576)}", fails("encoded JSON exceeds the byte limit")},
          });
}

// The entry limit counts nested tables together with the outer one. With 65,536 entries the table
// encodes, and it still does when the last entry is an empty table; giving that inner table one
// element makes 65,537 and the call is refused.
TEST(ScriptJson, EncodeLimitsOfDepthAndEntries) {
    SingleScript s(report_prelude +
                   "local function nest(n) local v = 1 for i = 1, n do v = {v} end return v end\n"
                   "report(toJSON(nest(64)))\n"
                   "report(toJSON(nest(65)))\n"
                   "local t = {} for i = 1, 65536 do t[i] = 0 end\n"
                   "local text, err = toJSON(t) report(#text, err)\n"
                   "t[65536] = {} report(#toJSON(t))\n"
                   "t[65536] = {0} report(toJSON(t))\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 5u) << s.host.dump();
    // Depth 64 is the last one allowed: 64 brackets on each side of the 1.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::string(64, '[') + "1" + std::string(64, ']'), nil}));
    EXPECT_EQ(reports[1].arguments, fails("JSON nesting limit exceeded"));
    // 65,536 digits, 65,535 commas and 2 brackets make 131,073 bytes.
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{std::int64_t{2 * 65536 + 1}, nil}));
    // The last 0 has become {}, one byte longer. The length operator takes only the first result
    // of toJSON, so this report has a single value.
    EXPECT_EQ(reports[3].arguments, (ScriptValueList{std::int64_t{2 * 65536 + 2}}));
    EXPECT_EQ(reports[4].arguments, fails("JSON table entry limit exceeded"));
}

// A decoded false and a refusal share the same first value, so only the second value tells them
// apart. 18446744073709551615 does not fit a signed 64-bit integer and comes back as the nearest
// double, 2^64, while 1.5e2 is whole and travels as the integer 150. A Lua number is taken as its
// text, but a table or nil gets the same message as empty input. An object key of 257 bytes is
// reported under the entry limit message.
TEST(ScriptJson, Decode) {
    check("fromJSON",
          {
              {"'null'", {nil, nil}},
              {"'false'", {false, nil}},
              {"5", {std::int64_t{5}, nil}},
              {"'\"\\\\u00e9\"'", {text("\xc3\xa9"), nil}},
              {"'18446744073709551615'", {18446744073709551616.0, nil}},
              {"'-12'", {std::int64_t{-12}, nil}},
              {"'1.5e2'", {std::int64_t{150}, nil}},
              {"'{}'", {text("table"), nil}},
              {"''", fails("JSON input is empty or too large")},
              {"{}", fails("JSON input is empty or too large")},
              {"nil", fails("JSON input is empty or too large")},
              {"string.rep(' ', 1048577)", fails("JSON input is empty or too large")},
              {"'1e400'", fails("JSON contains a non-finite number")},
              {"'{\"' .. string.rep('k', 257) .. '\":1}'",
               fails("JSON object entry limit exceeded")},
          });
}

// The doubled parentheses in type((fromJSON(arr))) cut the call to one result, while the second
// fromJSON stands last and gives both of its results, hence three values in that report.
TEST(ScriptJson, DecodeStructures) {
    SingleScript s(report_prelude +
                   "local t = fromJSON('[1,null,3]') report(t[1], t[2], t[3], #t >= 1)\n"
                   "local o = fromJSON('{\"1\":\"one\",\"\":2,\"n\":null,\"d\":1,\"d\":2}')\n"
                   "report(o['1'], o[1], o[''], o.n, o.d)\n"
                   "local deep = string.rep('[', 64) .. '1' .. string.rep(']', 64)\n"
                   "local v, e = fromJSON(deep) report(type(v), e)\n"
                   "report(fromJSON(string.rep('[', 65) .. '1' .. string.rep(']', 65)))\n"
                   "local arr = '[' .. string.rep('0,', 65535) .. '0]'\n"
                   "report(type((fromJSON(arr))), fromJSON('[' .. arr .. ']'))\n"
                   "report(fromJSON('[' .. string.rep('0,', 65535) .. '{\"a\":1}]'))\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 6u) << s.host.dump();
    // The null leaves a hole and the 3 keeps its position. Lua may give 1 or 3 as the length of
    // such a table, so the script asks only for at least 1.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::int64_t{1}, nil, std::int64_t{3}, true}));
    // The key "1" stays a string and does not become index 1, an empty key is accepted when
    // decoding, and the last of two equal names wins.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{text("one"), nil, std::int64_t{2}, nil, std::int64_t{2}}));
    EXPECT_EQ(reports[2].arguments, (ScriptValueList{text("table"), nil}));
    EXPECT_EQ(reports[3].arguments, fails("JSON nesting limit exceeded"));
    // 65,536 elements decode; with the enclosing array one more entry counts... still 65,537 in all.
    EXPECT_EQ(reports[4].arguments, (ScriptValueList{text("table"), false, text("JSON entry limit exceeded")}));
    // The array's 65,536 elements just fit; the member inside its last element is entry 65,537, so
    // the message names the object.
    EXPECT_EQ(reports[5].arguments, fails("JSON object entry limit exceeded"));
}

// Covers trailing commas, a comment, text after the value and a byte that cannot occur in UTF-8.
TEST(ScriptJson, InvalidTextIsReportedByTheParser) {
    SingleScript s(report_prelude +
                   "for _, t in ipairs({'[1,]', '1 // c', '1 2', '{\"a\":1,}', '\"\\255\"'}) do\n"
                   "  local v, e = fromJSON(t) report(v, e)\n"
                   "end\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.arguments.at(0), ScriptValue(false));
        // Finding the prefix at position 0 is a starts-with test; the rest of the message is left
        // open because it is the parser's own wording.
        EXPECT_EQ(std::get<std::string>(report.arguments.at(1)).rfind("invalid JSON: ", 0), 0u);
    }
}

// Comparing the two texts works because the encoder sorts the names; the order in which Lua walks
// a table would not be stable enough.
TEST(ScriptJson, RoundTrip) {
    SingleScript s(report_prelude +
                   "local t = {name = 'x', list = {1, 2, {deep = true}}, n = -3, f = 0.25}\n"
                   "local text = toJSON(t)\n"
                   "local back = fromJSON(text)\n"
                   "report(toJSON(back) == text, back.list[3].deep, back.f, text)\n"
                   "report(toJSON(fromJSON('[]')))\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].arguments,
              (ScriptValueList{true, true, 0.25, text("{\"f\":0.25,\"list\":[1,2,{\"deep\":true}],\"n\":-3,\"name\":\"x\"}")}));
    // Once decoded, an empty array is just an empty table, so it encodes as {} and does not
    // survive the round trip.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{text("{}"), nil}));
}

// A string or key that is not UTF-8 passes the encoder's checks and fails in the JSON writer: the
// call raises a script error in plain words (pcall catches it), in toJSON and WorldObjects.request
// alike.
TEST(ScriptJson, InvalidUtf8RaisesAScriptError) {
    // The inputs are a lone byte 255, an overlong two-byte form of the slash used as a key, and a
    // surrogate written as three bytes. The last call holds valid UTF-8 and must still succeed.
    SingleScript s(report_prelude +
                   "report(pcall(toJSON, '\\255'))\n"
                   "report(pcall(toJSON, {['\\192\\175'] = 1}))\n"
                   "report(pcall(WorldObjects.request, {op = 'pick', note = '\\237\\160\\128'}))\n"
                   "report(pcall(toJSON, 'caf\\195\\169'))\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 4u) << s.host.dump();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(reports[i].arguments.size(), 2u);
        EXPECT_EQ(reports[i].arguments[0], ScriptValue(false));
        EXPECT_EQ(reports[i].arguments[1], text("a string or key is not valid UTF-8 text (JSON holds only UTF-8)"));
    }
    // The first value is the success flag of pcall; the two results of toJSON follow it.
    EXPECT_EQ(reports[3].arguments, (ScriptValueList{true, text("\"caf\xc3\xa9\""), nil}));
}

// The text is parsed strictly first: a text that is not JSON is refused as such whatever its
// depth or length; the nesting and entry limits count what was parsed, so members sharing one
// name are one member, and a valid text past a limit names the container where it passed.
TEST(ScriptJson, StrictParseComesBeforeTheLimits) {
    // The prefix "invalid JSON: " is 14 characters long, so the cut keeps exactly that much. The
    // four invalid texts would also pass a depth or entry limit if anything were counted before
    // parsing. The "o or {}" lets the report go out with its error even when decoding fails.
    SingleScript s(report_prelude +
                   "local function invalid(t) local v, e = fromJSON(t) report(v, e:sub(1, 14)) end\n"
                   "invalid(string.rep('[', 100000))\n"
                   "invalid(string.rep('[', 65) .. '1' .. string.rep(']', 64))\n"
                   "invalid('[' .. string.rep('0,', 200000) .. '0')\n"
                   "invalid('{' .. string.rep('\"a\":1,', 65537) .. '}')\n"
                   "local o, e = fromJSON('{' .. string.rep('\"a\":1,', 65536) .. '\"a\":2}')\n"
                   "local n = 0 for _ in pairs(o or {}) do n = n + 1 end report(n, o and o.a, e)\n"
                   "report(fromJSON('{\"a\":[' .. string.rep('0,', 65534) .. '0],\"b\":1}'))\n"
                   "report(fromJSON('[' .. string.rep('0,', 200000) .. '0]'))\n");
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 7u) << s.host.dump();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reports[i].arguments, (ScriptValueList{false, text("invalid JSON: ")})) << i;
    EXPECT_EQ(reports[4].arguments, (ScriptValueList{std::int64_t{1}, std::int64_t{2}, nil})) << "65,537 members of one name";
    // The member "a" and its 65,535 elements use up all 65,536 entries; "b" is one too many, and
    // it belongs to the object.
    EXPECT_EQ(reports[5].arguments, fails("JSON object entry limit exceeded"));
    EXPECT_EQ(reports[6].arguments, fails("JSON entry limit exceeded"));
}

}  // namespace
}  // namespace VekMP::Client::Testing
