// Key names, key bindings and the world-object command schema.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/window/window.hpp"
#include "runtime/scripting/script_api.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

TEST(ScriptKeys, KeyNamesResolveByTheFixedRules) {
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases = {
        {"a", "a", 65}, {"Z", "z", 90}, {"7", "7", 55}, {"F1", "f1", 112}, {"f024", "f24", 135},
        {"f00000000000000000005", "f5", 116}, {"f13", "f13", 124}, {"f", "f", 70}, {"numpad5", "numpad5", 101},
        {"numpad3", "numpad3", 99}, {"Return", "enter", 13}, {"esc", "escape", 27}, {"control", "ctrl", 17},
        {"up", "up", 38}, {"mouse3", "mouse3", 4}, {"apostrophe", "apostrophe", 222},
    };
    for (const auto& [text, name, key] : cases) {
        const auto resolved = resolve_key_name(text);
        ASSERT_TRUE(resolved.has_value()) << text;
        EXPECT_EQ(resolved->name, name) << text;
        EXPECT_EQ(resolved->virtual_key, key) << text;
    }
    for (const std::string bad : {"", "f0", "f25", "numpad10", "aa", "mouse6", "f1x", "f99999999999999999999",
                              "f000", "f0000000000000000000025", "numpad", "numpad55"})
        EXPECT_FALSE(resolve_key_name(bad).has_value()) << bad;
}

TEST(ScriptKeys, BindingsTellTheHostOncePerKeyAndHonourInputAvailability) {
    auto& windows = VekMP::Platform::headless_window_system();
    SingleScript script(R"(
        function handler(key, state, extra) outputDebugString(key .. " " .. state) end
        assert(bindKey("a", "both", handler, "x"))
        assert(not bindKey("a", "both", handler))   -- the same binding twice
        assert(bindKey("A", "down", function() end))
        assert(not bindKey("nokey", "down", handler))
        assert(not bindKey("a", "sideways", handler))
        assert(not bindKey("a", "down"))
    )");
    ASSERT_TRUE(script.started);
    EXPECT_EQ(script.host.calls, (std::vector<std::string>{"keys_bind_virtual_key test 65 true"}));
    // The host says no input may reach scripts: the press is not delivered, nor its release.
    windows.set_key_down(65, true);
    script.runtime->tick(1);
    windows.set_key_down(65, false);
    script.runtime->tick(2);
    EXPECT_TRUE(script.host.logs.empty());
    script.host.calls.clear();
    script.runtime->stop();
    const auto& calls = script.host.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys_bind_virtual_key test 65 false"), 1);
}

TEST(ScriptKeys, HandlerErrorsNameTheKeyAndItsState) {
    auto& windows = VekMP::Platform::headless_window_system();
    SingleScript script(R"(
        assert(bindKey("b", "both", function(key, state) error("boom " .. state) end))
    )");
    ASSERT_TRUE(script.started);
    script.host.keys_available = true;
    windows.set_key_down(66, true);
    script.runtime->tick(1);
    windows.set_key_down(66, false);
    script.runtime->tick(2);
    EXPECT_TRUE(script.host.logged_containing("key b down: ")) << script.host.dump();
    EXPECT_TRUE(script.host.logged_containing("key b up: ")) << script.host.dump();
    script.runtime->stop();
}

// A resource stopped while a key it receives is held gives the key capture back.
TEST(ScriptKeys, AResourceStoppedWhileHoldingAKeyGivesTheCaptureBack) {
    auto& windows = VekMP::Platform::headless_window_system();
    SingleScript script(R"(assert(bindKey("c", "down", function() end)))");
    ASSERT_TRUE(script.started);
    script.host.keys_available = true;
    windows.set_key_down(67, true);
    script.runtime->tick(1);
    const auto& calls = script.host.calls;
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "keys_set_capturing test true"), 1) << script.host.dump();
    script.runtime->stop();
    windows.set_key_down(67, false);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys_set_capturing test false"), 1) << script.host.dump();
}

TEST(ScriptWorldObjects, CommandSchema) {
    const std::string update =
        R"("id":"door_1","x":1,"y":2,"z":3,"pitch":0,"yaw":90,"roll":0,"sx":1,"sy":1,"sz":1,"hidden":false,"collision":true,"selected":false)";
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"op":"clear"})", true},
        {R"({"op":"clear","id":"a"})", false},
        {R"({"op":"pick","anything":[1,2]})", true},
        {R"({"op":"raycast","x":0,"y":0,"z":0,"tx":1000,"ty":0,"tz":0})", true},
        {R"({"op":"raycast","x":0,"y":0,"z":0,"tx":1000,"ty":1,"tz":0})", false},
        {R"({"op":"delete","id":"a-b_c"})", true},
        {R"({"op":"delete","id":"a b"})", false},
        {"{\"op\":\"update\"," + update + "}", true},
        {"{\"op\":\"create\"," + update + ",\"mesh\":\"/Game/Props/Box.Box\"}", true},
        {"{\"op\":\"create\"," + update + ",\"mesh\":\"/Game/Props/../Box.Box\"}", false},
        {"{\"op\":\"create\"," + update + ",\"mesh\":\"/Game/Props/Box\"}", false},
        {"{\"op\":\"create\"," + update + ",\"mesh\":\"/Game/Pro-ps/Box.Box\"}", false},
        {"{\"op\":\"update\"," + update.substr(0, update.find(",\"selected\"")) + "}", false},
        {R"({"op":"update","id":"a","x":100001})", false},
        {R"({"op":"explode"})", false},
        {R"({"op":1})", false},
        {R"([1])", false},
        {"{\"op\":\"pick\",\"pad\":\"" + std::string(4096, 'p') + "\"}", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_world_object_request(text), valid) << text;
}
