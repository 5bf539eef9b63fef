// The gui functions: argument conversion, the calling resource on every host call, and results.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

namespace {

// Each case's Lua call and the host call it must make ("operation|resource|arguments").
struct Case {
    // The text is placed after a Lua return, so it has to be a single expression.
    const char* call;
    // The part before the first bar also selects the type of result the test expects from the
    // call.
    const char* host_call;
};

}  // namespace

// All cases are compiled into one resource as a table of functions, so nothing is called while it
// loads. The 'run' event then picks one by index, and the test compares the host call and the
// logged result.
TEST(ScriptGui, ArgumentsReachTheHostWithTheCallingResource) {
    // The table fixes the conversions. A document number that is absent, negative or a table
    // becomes 0, 2.5 becomes 3 and '2' becomes 2. Optional texts of another type become empty
    // without shifting the arguments after them, and flags follow Lua truth, where 0 is true and a
    // left-out value is false.
    const std::vector<Case> cases = {
        {"guiLoadDocument('ui/chat.rml')", "load|test|test|ui/chat.rml"},
        {"guiShow()", "show|test|0"},
        {"guiShow(-1)", "show|test|0"},
        {"guiShow({})", "show|test|0"},
        {"guiShow(2.5)", "show|test|3"},
        {"guiShow('2')", "show|test|2"},
        {"guiHide(4)", "hide|test|4"},
        {"guiClose(4)", "close|test|4"},
        {"guiSetValue(1, 'name', 12)", "set_value|test|1|name|12"},
        {"guiGetValue(1, 'name')", "get_value|test|1|name"},
        {"guiSetInnerRML(1, 'list', '<p>x</p>')", "set_inner_rml|test|1|list|<p>x</p>"},
        {"guiAppendText(1, 'messages', 'Alice: hi', 'chat-message', '#FF8800')",
         "append_text|test|1|messages|Alice: hi|chat-message|#FF8800"},
        {"guiAppendText(1, 'messages', 'x', true, '#FF8800')", "append_text|test|1|messages|x||#FF8800"},
        {"guiAppendText(1, 'messages', 'x')", "append_text|test|1|messages|x||"},
        {"guiAppendText(1, 'messages', 'x', 5, 6)", "append_text|test|1|messages|x||"},
        {"guiFocus(1, 'input')", "focus|test|1|input"},
        {"guiSetClass(1, 'panel', 'active', 0)", "set_class|test|1|panel|active|true"},
        {"guiSetClass(1, 'panel', 'active')", "set_class|test|1|panel|active|false"},
        {"guiSetAttribute(1, 'e', 'width', 100)", "set_attribute|test|1|e|width|100"},
        {"guiGetAttribute(1, 'e', 'width')", "get_attribute|test|1|e|width"},
        {"guiRemoveAttribute(1, 'e', 'width')", "remove_attribute|test|1|e|width"},
        {"guiSetDisabled(1, 'send', 1)", "set_disabled|test|1|send|true"},
        {"guiSetDisabled(1, 'send', false)", "set_disabled|test|1|send|false"},
        {"guiRegisterChat(1, 'chat', 'input')", "register_chat|test|1|chat|input"},
        {"guiSetChatActive(nil)", "set_chat_active|test|false"},
        {"guiSetChatActive('yes')", "set_chat_active|test|true"},
        {"guiSetInputActive(1, true, 5)", "set_input_active|test|1|true|"},
        {"guiSetInputActive(1, false, 'field')", "set_input_active|test|1|false|field"},
    };
    std::string code = "local calls = {\n";
    for (const auto& c : cases) code += std::string("  function() return ") + c.call + " end,\n";
    // Logging the type along with the value keeps an empty string apart from nil or false.
    code += "}\naddEventHandler('run', root, function(i) local r = calls[i]() "
            "outputDebugString(type(r) .. ':' .. tostring(r)) end)\n";
    SingleScript script(code);
    ASSERT_TRUE(script.started) << script.host.dump();
    // Each call returns what the host answered, with the right type.
    for (const bool ok : {false, true}) {
        script.host.gui_ok = ok;
        script.host.gui_document = ok ? 7 : 0;
        script.host.gui_text = ok ? "v" : "";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Both records are emptied for each case, so a second host call or an extra error line
            // fails the comparison.
            script.host.gui_calls.clear();
            script.host.logs.clear();
            // Lua tables count from 1, hence i + 1.
            ASSERT_TRUE(script.runtime->deliver_event("test", "run", {static_cast<double>(i + 1)}, "x"));
            EXPECT_EQ(script.host.gui_calls, std::vector<std::string>{cases[i].host_call}) << cases[i].call;
            const std::string op = cases[i].host_call;
            std::string expected = ok ? "boolean:true" : "boolean:false";
            // Calls answer with a boolean unless the operation says otherwise: loading gives a
            // document number, and the two get_ operations give text. A failed load is therefore
            // 0, not false.
            if (op.rfind("load|", 0) == 0) expected = ok ? "number:7" : "number:0";
            if (op.rfind("get_", 0) == 0) expected = ok ? "string:v" : "string:";
            ASSERT_EQ(script.host.logs.size(), 1u) << cases[i].call << script.host.dump();
            EXPECT_EQ(script.host.logs[0].text, expected) << cases[i].call;
        }
    }
}

TEST(ScriptGui, GuiCallsStopAtTheCallTimeout) {
    // 300 slow GUI calls run a few hundred VM instructions: the count hook never fires between
    // them, so only the check in the GUI functions ends the call near its time-out.
    ScriptLimits limits = test_limits();
    // The instruction limit is set out of reach so that nothing but the 100 ms time-out can end
    // the loop.
    limits.instruction_limit = std::uint64_t{1} << 50;
    limits.call_timeout_ms = 100;
    // The loop sits in a pcall, which would normally catch the time-out error and let the handler
    // finish. The delivery must fail all the same, with the time-out as the last log line.
    SingleScript s("addEventHandler('flood', root, function()\n"
                   "  pcall(function() for i = 1, 300 do guiSetInnerRML(1, 'list', '<p>x</p>') end end)\n"
                   "  outputDebugString('swallowed')\n"
                   "end)\n",
                   limits);
    ASSERT_TRUE(s.started) << s.host.dump();
    // Each GUI call now takes at least 10 ms, so the full loop would need three seconds or more.
    s.host.on_gui_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    EXPECT_FALSE(s.runtime->deliver_event("test", "flood", {}, "x"));
    EXPECT_NE(s.host.logs.back().text.find("script execution timeout"), std::string::npos) << s.host.dump();
    // About ten calls fit into the time-out, and the bound of 60 leaves room for a slow machine.
    EXPECT_LT(s.host.gui_calls.size(), 60u);  // about 100 ms of 10 ms calls, not 300
}
