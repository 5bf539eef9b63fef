// The script guide (docs/scripting.md) against the runtime: a resource written from the guide's
// tables and lists checks that every function, global, removed library and key name it names is
// what a script sees.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

namespace {

// Turns the script guide into Lua checks and runs them, then tests one promise of the guide about
// handler errors separately. The guide's lines are walked once while the current section is
// tracked; names are cut out of table cells and code spans, and each becomes a call such as
// is_function('name') in a growing Lua text. The first test puts the definitions of those helpers
// in front of this text and runs it as one resource. The helpers report mismatches alone, so a
// clean run leaves just the final 'done'. A guide that cannot be opened yields no lines and fails
// the minimum counts.
std::vector<std::string> guide_lines() {
    std::ifstream in(VEK_SOURCE_DIR "/docs/scripting.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts between backticks.
std::vector<std::string> code_spans(const std::string& text) {
    std::vector<std::string> spans;
    // The search resumes behind the closing backtick, so the text between two spans is never taken
    // for a span: "`a` or `b`" gives a and b. A backtick without a partner ends the search.
    for (std::size_t at = text.find('`'); at != std::string::npos;) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return spans;
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::size_t at = row.find('|');
    while (at != std::string::npos) {
        const std::size_t end = row.find('|', at + 1);
        // The last bar of a row has no partner and ends the loop. A row without a closing bar
        // loses its last cell.
        if (end == std::string::npos) break;
        std::string cell = row.substr(at + 1, end - at - 1);
        // A cell of blanks alone is emptied by the first erase, because npos as the count removes
        // everything. In the second, npos + 1 wraps to 0, which is harmless on an empty string.
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        out.push_back(cell);
        // The closing bar of one cell is the opening bar of the next, so the search goes on from
        // it and not behind it.
        at = end;
    }
    return out;
}

// Quotes a name as a Lua string. Quotes and backslashes need the escape because key names can be
// such characters: a single quote becomes '\'' in the script. Line breaks cannot occur, since the
// text comes from single lines.
std::string lua_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Holds the generated Lua calls and how many names of each kind were found, which the test
// compares with lower bounds.
struct GuideChecks {
    std::string lua;
    std::size_t functions = 0, globals = 0, removed = 0, keys = 0;
};

// Goes through the guide line by line. The headings and the in_key_names flag are its state, and
// they decide how a line's code spans are read. Matching relies on the guide's exact wording and
// layout, so a reworded sentence drops its checks without an error here; the minimum counts in the
// test are what notices larger losses.
GuideChecks checks_from_the_guide() {
    GuideChecks checks;
    std::string section, subsection;
    bool in_key_names = false;
    for (const std::string& line : guide_lines()) {
        if (line.rfind("## ", 0) == 0) {
            section = line.substr(3);
            // A new section has no subsection yet. Without the reset, a "Camera" from earlier
            // would still apply to its rows.
            subsection.clear();
            continue;
        }
        if (line.rfind("### ", 0) == 0) {
            subsection = line.substr(4);
            continue;
        }
        // Data rows begin with a code span, which leaves out the table's header and separator
        // rows.
        const bool row = line.rfind("| `", 0) == 0;
        if (section == "Functions" && row) {
            for (const std::string& span : code_spans(cells(line).at(0))) {
                const std::size_t paren = span.find('(');
                // A function is written with its parameters, so `name(a, b)` gives name. Spans
                // without a parenthesis are not functions and are passed over.
                if (paren == std::string::npos) continue;
                const std::string name = span.substr(0, paren);
                checks.lua += "is_function(" + lua_text(name) + ")\n";
                ++checks.functions;
                // Camera functions exist under both spellings.
                if (subsection == "Camera") {
                    std::string camel = name;
                    // The cast to unsigned char is needed because std::tolower is undefined for
                    // negative values other than EOF.
                    camel[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(camel[0])));
                    checks.lua += "is_function(" + lua_text(camel) + ")\n";
                }
            }
        }
        // This function is recognised by its text anywhere in the section, not by a table row.
        if (section == "Functions" && line.find("`WorldObjects.request(command)`") != std::string::npos) {
            checks.lua += "is_function('WorldObjects.request')\n";
            ++checks.functions;
        }
        if (section == "Globals" && row) {
            const auto row_cells = cells(line);
            const auto type_spans = code_spans(row_cells.at(1));
            std::string type;
            if (!type_spans.empty() && type_spans[0].rfind("{type = \"", 0) == 0) {
                // The prefix {type = " is 9 characters long, so the value starts at index 9 and
                // runs to the next quote: {type = "resource"} gives resource. With no such span
                // the type stays empty, and the script then checks just that the global exists.
                type = type_spans[0].substr(9, type_spans[0].find('"', 9) - 9);
            }
            for (const std::string& name : code_spans(row_cells.at(0))) {
                checks.lua += "is_global(" + lua_text(name) + ", " + lua_text(type) + ")\n";
                ++checks.globals;
            }
        }
        if (line.rfind("The sandbox has", 0) == 0 || line.rfind("`getfenv`", 0) == 0 ||
            line.find("There is no `io`") != std::string::npos || line.rfind("`coroutine`", 0) == 0) {
            // "(without `dofile`, ...)", "(without `string.dump`)" and "There is no `io`, ...".
            for (std::string span : code_spans(line)) {
                // Names joined by slashes are split up: a/b/c turns into "a b c", and the stream
                // below reads three names. The span is taken by value because it is changed here.
                for (std::size_t slash; (slash = span.find('/')) != std::string::npos;) span[slash] = ' ';
                std::istringstream names(span);
                for (std::string name; names >> name;) {
                    // These names appear in the same sentences but are not themselves removed, so
                    // no check is made for them.
                    if (name == "string" || name == "table" || name == "math" || name == "os.time" || name == "os")
                        continue;
                    checks.lua += "is_removed(" + lua_text(name) + ")\n";
                    ++checks.removed;
                }
            }
        }
        // The flag is set before it is tested, so keys on the opening line are read as well. The
        // list ends at the next blank line.
        if (line.rfind("Key names", 0) == 0) in_key_names = true;
        if (in_key_names) {
            if (line.empty()) {
                in_key_names = false;
                continue;
            }
            for (const std::string& key : code_spans(line)) {
                checks.lua += "is_key(" + lua_text(key) + ")\n";
                ++checks.keys;
            }
        }
    }
    return checks;
}

}  // namespace

// The checks run while the resource loads, after the helper functions they call. Every mismatch is
// reported by name, so one run lists all differences and does not stop at the first.
TEST(ScriptGuide, EveryNameOfTheGuideIsWhatAScriptSees) {
    const GuideChecks checks = checks_from_the_guide();
    // The guide's tables were found (a changed layout must not leave nothing checked).
    EXPECT_GE(checks.functions, 60u);
    EXPECT_GE(checks.globals, 7u);
    EXPECT_GE(checks.removed, 15u);
    EXPECT_GE(checks.keys, 50u);
    // resolve follows a dotted path from _G, so 'string.dump' looks up string and then dump. It
    // gives nil as soon as a step is not a table, so a function of a removed library counts as
    // removed and raises no error. is_key binds each name twice, the second time in upper case, to
    // show that case does not matter.
    const std::string code = report_prelude +
                             "local function resolve(path)\n"
                             "  local value = _G\n"
                             "  for part in string.gmatch(path, '[^.]+') do\n"
                             "    if type(value) ~= 'table' then return nil end\n"
                             "    value = value[part]\n"
                             "  end\n"
                             "  return value\n"
                             "end\n"
                             "local function is_function(name)\n"
                             "  if type(resolve(name)) ~= 'function' then report('not a function', name) end\n"
                             "end\n"
                             "local function is_global(name, kind)\n"
                             "  local value = resolve(name)\n"
                             "  if value == nil then report('no global', name)\n"
                             "  elseif kind ~= '' and (type(value) ~= 'table' or value.type ~= kind) then\n"
                             "    report('global of another type', name) end\n"
                             "end\n"
                             "local function is_removed(name)\n"
                             "  if resolve(name) ~= nil then report('not removed', name) end\n"
                             "end\n"
                             "local function is_key(name)\n"
                             "  if not bindKey(name, 'down', function() end) then report('unknown key', name) end\n"
                             "  if not bindKey(string.upper(name), 'up', function() end) then\n"
                             "    report('key name case matters', name) end\n"
                             "end\n" +
                             checks.lua + "report('done')\n";
    SingleScript s(code);
    ASSERT_TRUE(s.started) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) {
        // Mismatches carry a message and a name, two values, while the closing 'done' carries one.
        if (report.arguments.size() == 2)
            ADD_FAILURE() << std::get<std::string>(report.arguments[0]) << ": "
                          << std::get<std::string>(report.arguments[1]);
    }
    // The last report must be 'done', which shows that the script got through all the checks.
    EXPECT_EQ(reports.back().arguments, (VekMP::ScriptValueList{std::string("done")}));
}

// The guide's line for an error in a handler after the start: one line with the context and the
// resource's own file and line; the other handlers and later events still run.
TEST(ScriptGuide, AnErrorInAHandlerAfterTheStartIsOneLineAndTheResourceRunsOn) {
    SingleScript s(report_prelude +
                   "addEventHandler('boom', root, function()\n"
                   "  error('oops')\n"
                   "end)\n"
                   "addEventHandler('boom', root, function() report('second handler') end)\n"
                   "addEventHandler('later', root, function() report('later') end)\n");
    ASSERT_TRUE(s.started) << s.host.dump();
    // The count is taken after the start, so log lines from loading do not matter and the event
    // must add exactly one.
    const std::size_t lines = s.host.logs.size();
    s.runtime->deliver_event("test", "boom", {}, "x");
    ASSERT_EQ(s.host.logs.size(), lines + 1) << s.host.dump();
    EXPECT_EQ(s.host.logs.back().level, "error");
    EXPECT_EQ(s.host.logs.back().text, "event boom: test/main.lua:3: oops");
    EXPECT_TRUE(s.runtime->deliver_event("test", "later", {}, "x"));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The second handler of the same event ran although the first one had failed before it.
    EXPECT_EQ(reports[0].arguments, (VekMP::ScriptValueList{std::string("second handler")}));
    EXPECT_EQ(reports[1].arguments, (VekMP::ScriptValueList{std::string("later")}));
}
