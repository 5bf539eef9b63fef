// Key names, key bindings and the world-object command schema.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/window/window.hpp"
#include "runtime/scripting/script_api.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::Testing;

// Checks key names, key delivery and the world-object command rules on two levels.
// resolve_key_name and is_valid_world_object_request are called directly with tables of inputs,
// while bindings and WorldObjects.request run in a real script against a recording host. The key
// tests set a key in the shared headless window system and then tick the runtime, which turns the
// change into handler calls. Results are read from the host's recorded calls, logs and requests,
// so a test clears those lists when it wants only what follows.
TEST(ScriptKeys, KeyNamesResolveByTheFixedRules) {
    // Each row is the text given, the canonical name and the virtual key. Function keys are read
    // as numbers, so leading zeros are dropped: "f024" is f24, 112 + 24 - 1 = 135. A lone "f" is
    // the letter.
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases = {
        {"a", "a", 65}, {"Z", "z", 90}, {"7", "7", 55}, {"F1", "f1", 112}, {"f024", "f24", 135},
        {"f00000000000000000005", "f5", 116}, {"f13", "f13", 124}, {"f", "f", 70}, {"numpad5", "numpad5", 101},
        {"numpad3", "numpad3", 99}, {"Return", "enter", 13}, {"esc", "escape", 27}, {"control", "ctrl", 17},
        {"up", "up", 38}, {"mouse3", "mouse3", 4}, {"apostrophe", "apostrophe", 222},
    };
    for (const auto& [text, name, key] : cases) {
        const auto resolved = resolve_key_name(text);
        // Must stop the test here, because the optional is dereferenced right after.
        ASSERT_TRUE(resolved.has_value()) << text;
        EXPECT_EQ(resolved->name, name) << text;
        EXPECT_EQ(resolved->virtual_key, key) << text;
    }
    // The long rows guard the number parsing: twenty nines exceed 64 bits and must not wrap into
    // range, and many zeros before 25 still give 25, past f24.
    for (const std::string bad : {"", "f0", "f25", "numpad10", "aa", "mouse6", "f1x", "f99999999999999999999",
                              "f000", "f0000000000000000000025", "numpad", "numpad55"})
        EXPECT_FALSE(resolve_key_name(bad).has_value()) << bad;
}

TEST(ScriptKeys, BindingsTellTheHostOncePerKeyAndHonourInputAvailability) {
    auto& windows = VekMP::Platform::headless_window_system();
    // The script checks its own bindKey results; a failed assert stops it while loading, and then
    // started is false.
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
    // Two bindings on "a" give one call, and the refused ones add none.
    EXPECT_EQ(script.host.calls, (std::vector<std::string>{"keys_bind_virtual_key test 65 true"}));
    // The host says no input may reach scripts: the press is not delivered, nor its release.
    windows.set_key_down(65, true);
    script.runtime->tick(1);
    windows.set_key_down(65, false);
    script.runtime->tick(2);
    EXPECT_TRUE(script.host.logs.empty());
    // Cleared so that the count below sees only what stop itself tells the host.
    script.host.calls.clear();
    script.runtime->stop();
    const auto& calls = script.host.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys_bind_virtual_key test 65 false"), 1);
}

// An error in the press handler neither removes the binding nor blocks the release: both messages
// must appear, each starting with the key and its state.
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
    // A reference, so the count after stop includes the calls that stop adds.
    const auto& calls = script.host.calls;
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "keys_set_capturing test true"), 1) << script.host.dump();
    script.runtime->stop();
    // The key goes up only after the stop, so the capture seen as given back comes from stopping
    // and not from a release.
    windows.set_key_down(67, false);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys_set_capturing test false"), 1) << script.host.dump();
}

TEST(ScriptWorldObjects, CommandSchema) {
    // The full field set of an update. A create takes the same fields plus a mesh, and leaving one
    // out, such as "selected", makes the command invalid.
    const std::string update =
        R"("id":"door_1","x":1,"y":2,"z":3,"pitch":0,"yaw":90,"roll":0,"sx":1,"sy":1,"sz":1,"hidden":false,"collision":true,"selected":false)";
    // Extra fields are refused for clear and lease, while pick accepts anything that fits the size
    // limit. A raycast may be at most 1000 long: from the origin to (1000, 1, 0) is about
    // 1000.0005 and fails. In the size rows the text around the padding takes 22 bytes, so 4096 -
    // 22 letters give exactly 4096 bytes and one more letter is too many.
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
        // 4096 bytes in all is the longest command.
        {"{\"op\":\"pick\",\"pad\":\"" + std::string(4096 - 22, 'p') + "\"}", true},
        {"{\"op\":\"pick\",\"pad\":\"" + std::string(4096 - 21, 'p') + "\"}", false},
        {R"({"op":"lease"})", true},
        {R"({"op":"lease","x":1})", false},
        {R"({"op":"Pick"})", false},
        {R"({"op":"raycast","x":0,"y":0,"z":0,"tx":1000.001,"ty":0,"tz":0})", false},
        {R"({"op":"raycast","x":-100000,"y":0,"z":0,"tx":-99500,"ty":0,"tz":0})", true},
        {R"({"op":"raycast","x":100001,"y":0,"z":0,"tx":100000,"ty":0,"tz":0})", false},
        {R"({"op":"raycast","x":0,"y":0,"z":0,"tx":"10","ty":0,"tz":0})", false},
        {R"({"op":"raycast","x":0,"y":0,"z":0,"tx":10,"ty":0})", false},
        {R"({"op":"delete","id":")" + std::string(64, 'a') + "\"}", true},
        {R"({"op":"delete","id":")" + std::string(65, 'a') + "\"}", false},
        {R"({"op":"delete","id":""})", false},
        {R"({"op":"delete","id":5})", false},
        {R"({"op":"delete"})", false},
        {R"({"op":"update","id":"a b",)" + update.substr(update.find("\"x\"")) + "}", false},
        {"{\"op\":\"create\"," + update + "}", false},  // no mesh
    };
    // Each field of an update at and past its bounds.
    const auto with = [&](const std::string& key, const std::string& value) {
        std::string fields = update;
        const std::string from = "\"" + key + "\":";
        // The opening quote is part of the search text, so "x" does not match inside "sx". The key
        // must be present in update: a failed find would give a meaningless position.
        const std::size_t at = fields.find(from) + from.size();
        // Replaces the old value up to the next comma, or to the end for the last field. This
        // works because no value in update contains a comma. For "x" and "100000" the 1 after "x":
        // becomes 100000 and the rest is unchanged.
        fields.replace(at, fields.find_first_of(",", at) == std::string::npos ? std::string::npos
                                                                              : fields.find_first_of(",", at) - at,
                       value);
        return "{\"op\":\"update\"," + fields + "}";
    };
    // The bounds themselves are valid: 100000 either way for positions, 36000 either way for
    // angles, and 0.01 to 100 for scales. Numbers in quotes are refused, and so are 1 or null
    // where true or false is expected.
    const std::vector<std::tuple<std::string, std::string, bool>> fields = {
        {"x", "100000", true},    {"x", "-100000", true},  {"z", "100000.5", false}, {"y", "-100001", false},
        {"pitch", "-36000", true}, {"pitch", "-36000.5", false}, {"roll", "36000", true}, {"yaw", "36001", false},
        {"sx", "0.01", true},     {"sy", "100", true},     {"sz", "0.009", false},   {"sx", "100.5", false},
        {"sx", "\"1\"", false},   {"hidden", "1", false},   {"collision", "null", false},
    };
    for (const auto& [key, value, valid] : fields) {
        EXPECT_EQ(is_valid_world_object_request(with(key, value)), valid) << key << "=" << value;
    }
    // The mesh rule.
    const std::vector<std::pair<std::string, bool>> meshes = {
        {"/Game/Props/Barrel.Barrel", true}, {"/Game/a.b", true},       {"/Game/Props/Barrel", false},
        {"/Game/a.b.c", false},              {"/Game/x.", false},       {"/game/x.y", false},
        {"/Game/../x.y", false},             {"/Game/Bar-rel.B", false}, {"/Game/a b.c", false},
        {"/Game/" + std::string(499, 'a') + ".bbbbbb", true},          // 512 bytes
        {"/Game/" + std::string(500, 'a') + ".bbbbbb", false},        // 513 bytes
        {"/Game/", false},
    };
    // The valid paths start with /Game/ in exactly that case and have one dot with a name on each
    // side. A second dot, nothing after the dot, a hyphen, a space or a ".." step makes a path
    // invalid, and the longest allowed is 512 bytes.
    for (const auto& [mesh, valid] : meshes) {
        EXPECT_EQ(is_valid_world_object_request("{\"op\":\"create\"," + update + ",\"mesh\":\"" + mesh + "\"}"), valid)
            << mesh;
    }
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_world_object_request(text), valid) << text;
}

// WorldObjects.request hands exactly the encoded text to the host and answers with its request id;
// whatever is refused on the way comes back as false and reaches no host.
TEST(ScriptWorldObjects, RequestSendsTheEncodedTextOrAnswersFalse) {
    // Only the first two requests are valid. The others fail on an extra field, a function value,
    // a table mixing names and positions, a plain string, and a text longer than 4096 bytes.
    SingleScript s(report_prelude + R"(
        function run()
            report(WorldObjects.request({op = "clear"}))
            report(WorldObjects.request({op = "pick", note = "n"}))
            report(WorldObjects.request({op = "clear", id = "a"}))
            report(WorldObjects.request({op = "pick", f = print}))
            report(WorldObjects.request({op = "pick", 1}))
            report(WorldObjects.request("pick"))
            report(WorldObjects.request({op = "pick", pad = string.rep("p", 4096)}))
        end
        addEvent("run") addEventHandler("run", root, run)
    )");
    ASSERT_TRUE(s.started) << s.host.dump();
    s.host.world_request_id = 7;
    ASSERT_TRUE(s.runtime->deliver_event("test", "run", {}, "x"));
    // Without an id the host refuses, so the second run must answer false even for the two valid
    // requests.
    s.host.world_request_id.reset();
    ASSERT_TRUE(s.runtime->deliver_event("test", "run", {}, "x"));
    const auto reports = s.reports();
    // Two runs of seven requests each; report 7 + i is the same request as report i, this time
    // with the host refusing.
    ASSERT_EQ(reports.size(), 14u) << s.host.dump();
    const VekMP::ScriptValue seven = std::int64_t{7};
    const std::vector<VekMP::ScriptValue> first = {seven, seven, false, false, false, false, false};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(reports[i].arguments.at(0), first[i]) << i;
        EXPECT_EQ(reports[7 + i].arguments.at(0), VekMP::ScriptValue(false)) << i << " with the host refusing";
    }
    // Two requests per run reach the host, also in the run it refuses. The names are sorted by the
    // encoder, so "note" stands before "op" although the script wrote it second.
    EXPECT_EQ(s.host.world_requests,
              (std::vector<std::string>{R"(test {"op":"clear"})", R"(test {"note":"n","op":"pick"})",
                                        R"(test {"op":"clear"})", R"(test {"note":"n","op":"pick"})"}));
}
