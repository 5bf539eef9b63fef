// The host object: server events, key and mouse capture, world objects and the script log,
// with a script runtime on one side and the mod's pipe end on the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "mod/bridge/bridge_services.hpp"
#include "platform/window/window.hpp"
#include "platform/time/time.hpp"
#include "runtime/host/runtime_host.hpp"
#include "runtime/scripting/client_script_runtime.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"
#include "tests/runtime/sound/sound_support.hpp"

using namespace VekMP::Client;
using PipeTest::wait_for;

namespace {

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

// Logs the events the host raises, so the test reads them from the runtime log.
const char* kRecorder = R"(
addEventHandler("onClientWorldObjectResult", root, function(id, ok, code, body)
    outputDebugString("result " .. id .. " " .. tostring(ok) .. " " .. code .. " " .. body .. " from " .. sourceResource.name)
end)
addEventHandler("onClientWorldObjectsReset", root, function() outputDebugString("objects reset") end)
addEventHandler("onClientMouseCaptureChanged", root, function(state, reason)
    outputDebugString("mouse " .. state .. " " .. reason .. " from " .. sourceResource.name)
end)
addEventHandler("onClientMouseMove", root, function(dx, dy, ms) outputDebugString("move " .. dx .. " " .. dy .. " " .. ms) end)
addEventHandler("onClientCameraCommandResult", root, function(id, ok, phase, err)
    outputDebugString("camera result " .. id .. " " .. tostring(ok) .. " " .. phase .. " " .. err)
end)
addEventHandler("onClientCameraStreamError", root, function(err) outputDebugString("stream error " .. err) end)
addEventHandler("onClientCameraReset", root, function(reason) outputDebugString("camera reset " .. reason) end)
for _, name in ipairs({"onClientGuiSubmit", "onClientGuiClick", "onClientGuiChange", "onClientGuiEscape", "onClientGuiInput",
                       "onClientChatOpen", "onClientChatClose"}) do
    addEventHandler(name, root, function(document, element, value)
        outputDebugString("gui " .. name .. " " .. tostring(document) .. " " .. tostring(element) .. " " ..
                          tostring(value):sub(1, 40) .. " (" .. (type(value) == "string" and #value or -1) .. ") from " ..
                          sourceResource.name)
    end)
end
)";

struct WorldReady : HeadlessOverlay {
    WorldReady() : HeadlessOverlay(kOwnPid) { set_chat_hotkey_enabled(true); }
};

class RuntimeHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.game_pid = kOwnPid;
        bridge.folder = temp.path.string();
        ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));
        set.add("test", "main.lua", kRecorder);
        set.add("other", "main.lua", kRecorder);
        host = std::make_unique<RuntimeHost>(pipe, overlay, log, kOwnPid, AudioEngineOptions{sink.opener()});
        scripts = std::make_unique<ClientScriptRuntime>(set.catalog(), set.root(), Testing::test_limits(), *host);
        host->attach_scripts(scripts.get());
        ASSERT_TRUE(scripts->start());
        // An attempt before the bridge listens is tried again 500 ms later on the pipe's clock.
        ASSERT_TRUE(wait_for([&] { return pipe.is_connected() && VekMP::client_pipe_connected(&bridge); }, [&] {
            if (!pipe.is_connected()) clock.advance_ms(500);
            pipe.poll(clock.tick_ms);
        }));
        host->on_ipc_connection_changed(true);
    }
    void TearDown() override {
        scripts.reset();
        host.reset();
        VekMP::stop_client_pipe_bridge(bridge);
    }

    // What reached the mod's end since the last call: "event arg..." per message.
    std::vector<std::string> at_mod() {
        std::vector<std::string> out;
        for (const auto& [sequence, line] : numbered_at_mod()) out.push_back(line);
        return out;
    }
    // The same with each message's sequence number.
    std::vector<std::pair<std::uint32_t, std::string>> numbered_at_mod() {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        wait_for([&] { return pipe.outbound_size() == 0; }, [&] { pipe.poll(clock.tick_ms); });
        for (int i = 0; i < 20; ++i) {
            pipe.poll(clock.tick_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Every frame the client wrote has reached the mod's end before the test looks (a loaded
        // machine may keep the mod's pipe thread waiting for a while).
        std::vector<std::uint8_t> bytes;
        wait_for([&] {
            while (VekMP::pop_client_pipe_message(bridge, bytes))
                out.emplace_back(PipeTest::decode(bytes).sequence, PipeTest::describe(bytes));
            return popped_ + out.size() >= pipe.frames_sent();
        }, [&] { pipe.poll(clock.tick_ms); });
        popped_ += out.size();
        return out;
    }
    void link_down() {
        VekMP::stop_client_pipe_bridge(bridge);
        ASSERT_TRUE(wait_for([&] { return !pipe.is_connected(); }, [&] { pipe.poll(clock.tick_ms); }));
    }
    // "level: message" per line.
    std::vector<std::string> log_lines() {
        std::ifstream in(log.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
        return lines;
    }
    std::size_t log_count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : log_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    VekMP::Net::ResourceEventMessage result(const std::string& event, VekMP::ScriptValueList arguments) {
        VekMP::Net::ResourceEventMessage m;
        m.resource = "__vekmp_internal";
        m.event = event;
        m.arguments = std::move(arguments);
        return m;
    }

    VekMP::Platform::FakeClock clock;
    VekMP::Platform::ScopedClock scoped{clock};
    PipeTest::TempFolder temp;
    VekMP::ClientPipeBridge bridge;
    NativePipeClient pipe{kOwnPid, temp.path};
    WorldReady overlay;
    VekMP::Platform::Audio::NullSink sink{{48000, 2}};  // sounds play without a device
    RuntimeLog log{temp.path / "runtime.log"};
    Testing::ResourceSet set;
    std::unique_ptr<RuntimeHost> host;
    std::unique_ptr<ClientScriptRuntime> scripts;
    std::uint64_t popped_ = 0;  // messages taken from the mod's end so far
};

}  // namespace

// Every resource but the reserved internal one speaks to the server; the script host names the caller.
TEST_F(RuntimeHostTest, ServerEventsFromEveryResourceButTheInternalOne) {
    EXPECT_TRUE(host->trigger_server_event("test", "chat:say", {std::string("hi")}));
    EXPECT_TRUE(host->trigger_server_event("extra", "chat:say", {}));
    EXPECT_FALSE(host->trigger_server_event("__vekmp_internal", "inputCapture", {true}));
    EXPECT_FALSE(host->trigger_server_event("test", std::string(129, 'e'), {}));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"test:chat:say hi", "extra:chat:say"}));
    EXPECT_EQ(log_count("Rejected client event from reserved internal resource"), 1u);
    EXPECT_EQ(log_count("Queued client resource event test:chat:say sequence="), 1u);
    EXPECT_EQ(log_count("Queued client resource event extra:chat:say sequence="), 1u);
}

TEST_F(RuntimeHostTest, KeysReachTheModOncePerKeyAndAgainAfterReconnect) {
    at_mod();
    host->keys_bind_virtual_key("test", 65, true);
    host->keys_bind_virtual_key("test", 65, true);
    host->keys_bind_virtual_key("other", 65, true);
    host->keys_bind_virtual_key("test", 13, true);
    host->keys_bind_virtual_key("test", 0, true);
    host->keys_bind_virtual_key("test", 256, true);
    host->keys_bind_virtual_key("test", 65, false);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"boundKeyCapture 65 true", "boundKeyCapture 13 true"}));
    host->keys_bind_virtual_key("other", 65, false);
    host->keys_set_capturing("test", true);
    host->keys_set_capturing("test", true);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"boundKeyCapture 65 false", "inputCapture true"}));
    EXPECT_FALSE(host->keys_input_available("test"));  // capturing without the mouse capture
    host->keys_set_capturing("test", false);
    EXPECT_TRUE(host->keys_input_available("other"));
    // The run loop's resend on a new connection.
    host->send_input_capture(true);
    for (std::uint16_t key = 1; key < 256; ++key)
        if (host->key_bind_counts()[key] != 0) host->send_bound_key_capture(key, true);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"inputCapture false", "inputCapture false", "boundKeyCapture 13 true"}));
}

TEST_F(RuntimeHostTest, WorldObjectRequestsTimeOutAndResetWithTheLink) {
    at_mod();
    const auto id = host->world_objects_request("test", R"({"op":"pick"})");
    ASSERT_TRUE(id.has_value());
    const auto generation = std::to_string(host->relay_generation());
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"worldObjectCommand:v1 test " + generation + " 1 {\"op\":\"pick\"}"}));
    clock.advance_ms(9999);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("result"), 0u);
    clock.advance_ms(1);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("[test] result 1 false native-timeout {}"), 1u);
    // A late answer is ignored; an answer in time reaches the script.
    const auto gen = static_cast<std::int64_t>(host->relay_generation());
    EXPECT_TRUE(host->handle_world_object_result(
        result("worldObjectResult:v1", {std::string("test"), gen, std::int64_t{1}, true, std::string(""), std::string("{}")})));
    const auto second = host->world_objects_request("test", R"({"op":"pick"})");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(host->handle_world_object_result(result(
        "worldObjectResult:v1", {std::string("test"), gen, std::int64_t(*second), true, std::string(""), std::string("{\"hit\":1}")})));
    EXPECT_EQ(log_count("[test] result 2 true  {\"hit\":1}"), 1u);
    // An answered request is settled: the same answer again raises nothing, and no time-out follows.
    EXPECT_TRUE(host->handle_world_object_result(result(
        "worldObjectResult:v1", {std::string("test"), gen, std::int64_t(*second), true, std::string(""), std::string("{\"hit\":1}")})));
    EXPECT_EQ(log_count("[test] result 2 true  {\"hit\":1}"), 1u);
    clock.advance_ms(10000);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("[test] result 2 false native-timeout"), 0u);
    EXPECT_FALSE(host->handle_world_object_result(result("worldObjectResult:v1", {std::string("test")})));
    // A reconnect changes the generation: the owner hears that its objects are gone.
    host->on_ipc_connection_changed(false);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("[test] objects reset"), 1u);
}

TEST_F(RuntimeHostTest, MouseCaptureFollowsTheModAndHandsMotionAtMostEvery17Ms) {
    EXPECT_FALSE(host->mouse_set_capture("__vekmp_internal", true, false));
    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    EXPECT_FALSE(host->mouse_set_capture("other", true, false));
    EXPECT_EQ(host->mouse_capture_state("test"), "pending");
    host->tick_input(clock.tick_ms);
    std::int64_t request = 0;
    for (const auto& line : at_mod()) {
        std::istringstream words(line);
        std::string event, owner, generation, number, capture;
        words >> event >> owner >> generation >> number >> capture;
        if (event == "mouseCapture:v1" && capture == "true") request = std::stoll(number);
    }
    ASSERT_GT(request, 0);
    const auto gen = static_cast<std::int64_t>(host->relay_generation());
    // An answer to an older request changes nothing; the current one grants.
    host->handle_mouse_capture_result(result("mouseCaptureResult:v1", {std::string("test"), gen, request - 1, true, std::string("active")}));
    EXPECT_EQ(host->mouse_capture_state("test"), "pending");
    host->handle_mouse_capture_result(result("mouseCaptureResult:v1", {std::string("test"), gen, request, true, std::string("active")}));
    EXPECT_EQ(host->mouse_capture_state("test"), "active");

    // Motion every 5 ms for 200 ms: handed over at most every 17 ms.
    for (int i = 0; i < 40; ++i) {
        clock.advance_ms(5);
        VekMP::Platform::headless_window_system().feed_raw_motion(1, -2);  // the window system's raw input
        host->tick_input(clock.tick_ms);
        if (i % 20 == 19)
            host->handle_mouse_capture_result(result("mouseCaptureResult:v1", {std::string("test"), gen, request, true, std::string("active")}));
    }
    std::vector<std::string> moves;
    for (const auto& line : log_lines())
        if (line.find("[test] move ") != std::string::npos) moves.push_back(line);
    ASSERT_GE(moves.size(), 9u);
    EXPECT_LE(moves.size(), 12u);
    for (const auto& line : moves) EXPECT_GE(std::stoi(line.substr(line.rfind(' ') + 1)), 17) << line;

    // The mod stops answering: after 750 ms the capture is suspended.
    clock.advance_ms(751);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(host->mouse_capture_state("test"), "suspended");
    EXPECT_EQ(log_count("[test] mouse suspended native-timeout"), 1u);
    EXPECT_TRUE(host->mouse_set_capture("test", false, false));
    EXPECT_EQ(host->mouse_capture_state("test"), "inactive");
    EXPECT_EQ(log_count("[test] mouse inactive released"), 1u);
}

TEST_F(RuntimeHostTest, TheModStreamsTheListenerPoseOnlyWhilePositionalSoundsExist) {
    at_mod();
    // The run loop's forced call when the link comes up, then its call in every pass.
    EXPECT_TRUE(host->update_listener_tracking(true));
    EXPECT_TRUE(host->update_listener_tracking(false));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking false"}));

    // A flat sound changes nothing; a positional one asks for the pose in the same call.
    Testing::SoundFolder folder;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    request.looped = true;
    const std::uint32_t flat = host->sound_play(request);
    ASSERT_NE(flat, 0u) << log_lines().back();
    request.is_3d = true;
    const std::uint32_t positional = host->sound_play(request);
    ASSERT_NE(positional, 0u);
    EXPECT_TRUE(host->update_listener_tracking(false));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking true"}));
    EXPECT_EQ(log_count("Native audio listener tracking enabled"), 1u);

    // The mod's pose is dropped with the last positional sound, and the stream is stopped.
    host->set_listener_pose({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    EXPECT_TRUE(host->sound_stop("res", positional));
    EXPECT_TRUE(host->update_listener_tracking(false));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking false"}));
    EXPECT_EQ(log_count("Native audio listener tracking disabled"), 2u);
    EXPECT_EQ(log_count("Native audio listener pose reset"), 1u);

    // A reconnect sends the state again, even unchanged.
    EXPECT_TRUE(host->update_listener_tracking(true));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking false"}));

    // With the link down nothing is sent and nothing is reported.
    VekMP::stop_client_pipe_bridge(bridge);
    ASSERT_TRUE(wait_for([&] { return !pipe.is_connected(); }, [&] { pipe.poll(clock.tick_ms); }));
    EXPECT_FALSE(host->update_listener_tracking(true));
    EXPECT_EQ(log_count("Audio listener-tracking"), 0u);
    EXPECT_TRUE(host->sound_stop("res", flat));
}

// Each document event of the overlay reaches the owning resource's handler under its own event
// name, with the document, the element and the payload; the log line names the payload's size
// only. A kind outside the five raises nothing and logs nothing; the chat box reaches everyone.
TEST_F(RuntimeHostTest, GuiEventsReachTheOwnersHandlerWithTheirValues) {
    const struct {
        const char* kind;
        const char* event;
        const char* payload;
    } cases[] = {
        {"submit", "onClientGuiSubmit", "name=Alice&age=7"},
        {"click", "onClientGuiClick", "left"},
        {"change", "onClientGuiChange", "0.75"},
        {"escape", "onClientGuiEscape", ""},
        {"input", "onClientGuiInput", "typed text"},
    };
    for (const auto& c : cases) {
        host->on_gui_event(c.kind, "test", "doc-3", std::string("el-") + c.kind, c.payload);
        const std::string heard = std::string("[test] gui ") + c.event + " doc-3 el-" + c.kind + " " + c.payload + " (" +
                                  std::to_string(std::strlen(c.payload)) + ") from client-ui";
        EXPECT_EQ(log_count(heard), 1u) << heard;
        EXPECT_EQ(log_count(std::string("gui ") + c.event + " doc-3"), 1u) << "the other resource hears nothing of " << c.event;
        EXPECT_EQ(log_count(std::string("GUI ") + c.kind + " resource=test document=doc-3 element=el-" + c.kind +
                            " bytes=" + std::to_string(std::strlen(c.payload))),
                  1u)
            << c.kind;
    }
    const std::string big(10000, 'x');
    host->on_gui_event("submit", "test", "doc-4", "form", big);
    EXPECT_EQ(log_count("[test] gui onClientGuiSubmit doc-4 form " + big.substr(0, 40) + " (10000) from client-ui"), 1u);
    EXPECT_EQ(log_count("GUI submit resource=test document=doc-4 element=form bytes=10000"), 1u);

    host->on_gui_event("focus", "test", "doc-5", "el", "v");
    EXPECT_EQ(log_count("doc-5"), 0u);
    // A form's values may be private: the host's line ends with their size.
    for (const auto& line : log_lines()) {
        const auto at = line.find("GUI ");
        if (at == std::string::npos) continue;
        const auto bytes = line.find(" bytes=", at);
        ASSERT_NE(bytes, std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", bytes + 7), std::string::npos) << line;
    }

    host->on_chat_state_changed(true);
    host->on_chat_state_changed(false);
    for (const char* resource : {"test", "other"}) {
        EXPECT_EQ(log_count(std::string("[") + resource + "] gui onClientChatOpen nil nil nil (-1) from"), 1u) << resource;
        EXPECT_EQ(log_count(std::string("[") + resource + "] gui onClientChatClose nil nil nil (-1) from"), 1u) << resource;
    }
}

// The script guide's table of the runtime's events names the source a handler sees.
TEST_F(RuntimeHostTest, TheGuideNamesTheSourceOfTheHostsEvents) {
    std::map<std::string, std::string> source_of;
    std::ifstream guide(VEK_SOURCE_DIR "/docs/scripting.md");
    for (std::string row; std::getline(guide, row);) {
        if (row.rfind("| \"onClient", 0) != 0) continue;
        const std::size_t last = row.rfind(" | ");
        std::string source = row.substr(last + 3);
        source = source.substr(0, source.find(" |"));
        if (source.size() >= 2 && source.front() == '"') source = source.substr(1, source.size() - 2);
        for (std::size_t at = row.find('"'); at < last; at = row.find('"', row.find('"', at + 1) + 1)) {
            const std::size_t end = row.find('"', at + 1);
            if (end > last) break;
            source_of[row.substr(at + 1, end - at - 1)] = source;
            if (row.compare(end + 1, 2, ", ") != 0) break;
        }
    }
    ASSERT_EQ(source_of.count("onClientMouseCaptureChanged"), 1u);
    ASSERT_EQ(source_of.count("onClientWorldObjectResult"), 1u);
    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    EXPECT_EQ(log_count("[test] mouse pending awaiting-native from " + source_of["onClientMouseCaptureChanged"]), 1u)
        << source_of["onClientMouseCaptureChanged"];
    ASSERT_TRUE(host->world_objects_request("test", R"({"op":"pick"})").has_value());
    clock.advance_ms(10000);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("[test] result 1 false native-timeout {} from " + source_of["onClientWorldObjectResult"]), 1u)
        << source_of["onClientWorldObjectResult"];
}

TEST_F(RuntimeHostTest, ScriptLinesAreEscapedAndLimitedPerResource) {
    host->log_message("test", "info", "two\nlines\\x0a\x1b[31m");
    EXPECT_EQ(log_count("[test] two\\x0alines\\x5cx0a\\x1b[31m"), 1u);
    for (int i = 0; i < 250; ++i) host->log_message("other", "info", "flood");
    host->log_message("test", "info", "still heard");
    EXPECT_EQ(log_count("[other] flood"), kScriptLogLinesPerSecond);
    EXPECT_EQ(log_count("[test] still heard"), 1u);
    clock.advance_ms(1000);
    host->log_message("other", "info", "after");
    EXPECT_EQ(log_count("[other] 150 log lines suppressed"), 1u);
    EXPECT_EQ(log_count("[other] after"), 1u);
}

// Server events and internal events draw from one series of numbers; a refused encoding uses its
// number up, a refusal before building (reserved resource, link down for an internal event) does not.
TEST_F(RuntimeHostTest, MessagesToTheModShareOneSeriesOfNumbers) {
    at_mod();
    host->keys_set_capturing("test", true);
    EXPECT_TRUE(host->trigger_server_event("test", "chat:say", {}));
    EXPECT_FALSE(host->trigger_server_event("__vekmp_internal", "chat:say", {}));
    EXPECT_FALSE(host->trigger_server_event("test", "", {}));
    host->keys_bind_virtual_key("test", 65, true);
    const auto heard = numbered_at_mod();
    ASSERT_EQ(heard.size(), 3u);
    const std::uint32_t first = heard[0].first;
    EXPECT_GE(first, 1u);
    EXPECT_EQ(heard[0].second, "inputCapture true");
    EXPECT_EQ(heard[1], std::make_pair(first + 1, std::string("test:chat:say")));
    EXPECT_EQ(heard[2], std::make_pair(first + 3, std::string("boundKeyCapture 65 true")));
    EXPECT_EQ(log_count("info: Queued native input-capture state active=true sequence=" + std::to_string(first)), 1u);
    EXPECT_EQ(log_count("info: Queued client resource event test:chat:say sequence=" + std::to_string(first + 1) +
                        " ipcConnected=true ipcSentFrames="),
              1u);
    EXPECT_EQ(log_count("error: Rejected client resource event test:"), 1u);
    EXPECT_EQ(log_count("info: Queued native bound-key capture virtualKey=65 active=true sequence=" +
                        std::to_string(first + 3)),
              1u);

    // With the link down an internal event takes no number; a server event waits in the queue.
    link_down();
    EXPECT_FALSE(host->send_internal_event("worldObjectCommand:v1", {std::string("test")}));
    EXPECT_TRUE(host->trigger_server_event("test", "chat:say", {}));
    EXPECT_EQ(log_count("info: Queued client resource event test:chat:say sequence=" + std::to_string(first + 4) +
                        " ipcConnected=false"),
              1u);
}

// At most one audio failure line a second; the next line counts the ones swallowed. The sound and
// detail parts appear only when there is a handle and a detail.
TEST_F(RuntimeHostTest, AudioFailuresAreReportedAtMostOnceASecond) {
    const auto audio_lines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log_lines())
            if (line.rfind("warning: Audio ", 0) == 0) lines.push_back(line);
        return lines;
    };
    const std::string not_owned = " detail=sound handle is not owned by this resource";
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(host->sound_stop("test", 7));
    EXPECT_EQ(audio_lines(), (std::vector<std::string>{"warning: Audio stop failed resource=test sound=7" + not_owned}));
    clock.advance_ms(999);
    EXPECT_FALSE(host->sound_set_volume("test", 7, 0.5));
    EXPECT_EQ(audio_lines().size(), 1u);
    clock.advance_ms(1);
    EXPECT_FALSE(host->sound_set_paused("test", 0, true));
    EXPECT_EQ(audio_lines().back(), "warning: Audio set-paused failed resource=test" + not_owned + " suppressed=10");

    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"set-looped", [&] { return host->sound_set_looped("test", 3, true); }},
        {"set-3d-position", [&] { return host->sound_set_3d_position("test", 3, 1, 2, 3); }},
        {"set-3d-distance", [&] { return host->sound_set_3d_distance("test", 3, 1, 2); }},
    };
    for (const auto& [operation, call] : calls) {
        clock.advance_ms(1000);
        EXPECT_FALSE(call());
        EXPECT_EQ(audio_lines().back(),
                  std::string("warning: Audio ") + operation + " failed resource=test sound=3" + not_owned);
    }
    clock.advance_ms(1000);
    SoundPlayRequest missing;
    missing.owner = "test";
    missing.resource_root = temp.path;
    missing.path = "absent.ogg";
    EXPECT_EQ(host->sound_play(missing), 0u);
    EXPECT_EQ(audio_lines().back().rfind("warning: Audio play failed resource=test detail=", 0), 0u)
        << audio_lines().back();
    clock.advance_ms(1000);
    host->report_audio_failure("stop", "test", 7, "");
    EXPECT_EQ(audio_lines().back(), "warning: Audio stop failed resource=test sound=7");
}

// Key events reach a resource only with the world ready, the game in front, the overlay not taking
// input, and no capture but the asking resource's own while it also holds the mouse.
TEST_F(RuntimeHostTest, KeyInputNeedsTheWorldTheGameAndNoOtherCapture) {
    auto& windows = VekMP::Platform::headless_window_system();
    const auto elsewhere = windows.create_window(u"Elsewhere", 0, kOwnPid + 1);
    at_mod();
    EXPECT_TRUE(host->keys_input_available("test"));
    overlay.set_chat_hotkey_enabled(false);
    EXPECT_FALSE(host->keys_input_available("test")) << "world not ready";
    overlay.set_chat_hotkey_enabled(true);
    windows.set_foreground(elsewhere);
    EXPECT_FALSE(host->keys_input_available("test")) << "another program in front";
    windows.set_foreground(0);
    windows.destroy_window(elsewhere);

    host->on_overlay_input_changed(true);
    host->on_overlay_input_changed(true);
    EXPECT_FALSE(host->keys_input_available("test")) << "the overlay takes input";
    host->keys_set_capturing("test", true);  // the flag the mod knows stays true: nothing sent
    host->on_overlay_input_changed(false);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"inputCapture true"}));
    host->keys_set_capturing("test", false);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"inputCapture false"}));

    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    host->keys_set_capturing("other", true);
    EXPECT_FALSE(host->keys_input_available("test")) << "another resource captures keys";
    host->keys_set_capturing("test", true);
    EXPECT_FALSE(host->keys_input_available("test")) << "two resources capture keys";
    host->keys_set_capturing("other", false);
    EXPECT_TRUE(host->keys_input_available("test")) << "the mouse owner captures alone";
    EXPECT_FALSE(host->keys_input_available("other"));
}

// Capture refusals, one request number per change, the 250 ms repetition, an answer racing a
// change, and the end of the capture with the link.
TEST_F(RuntimeHostTest, MouseCaptureRequestsFollowEveryChange) {
    const auto gen = static_cast<std::int64_t>(host->relay_generation());
    const auto grant = [&](std::int64_t request) {
        host->handle_mouse_capture_result(
            result("mouseCaptureResult:v1", {std::string("test"), gen, request, true, std::string("granted")}));
    };
    overlay.set_chat_hotkey_enabled(false);
    EXPECT_FALSE(host->mouse_set_capture("test", true, false));
    EXPECT_EQ(host->mouse_capture_state("test"), "inactive");
    overlay.set_chat_hotkey_enabled(true);
    at_mod();

    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    grant(1);  // before the first pass has judged the eligibility: not granted
    EXPECT_NE(host->mouse_capture_state("test"), "active");
    host->tick_input(clock.tick_ms);
    auto heard = at_mod();
    ASSERT_EQ(heard.size(), 1u);
    const std::string prefix = "mouseCapture:v1 test " + std::to_string(gen) + " ";
    ASSERT_EQ(heard[0].rfind(prefix, 0), 0u) << heard[0];
    const std::int64_t request = std::stoll(heard[0].substr(prefix.size()));
    EXPECT_EQ(heard[0], prefix + std::to_string(request) + " true false");
    host->handle_mouse_capture_result(
        result("mouseCaptureResult:v1", {std::string("test"), gen + 1, request, true, std::string("granted")}));
    EXPECT_EQ(host->mouse_capture_state("test"), "pending") << "a grant of another link";
    grant(request);
    EXPECT_EQ(host->mouse_capture_state("test"), "active");
    EXPECT_TRUE(host->mouse_set_capture("test", true, false));  // the same again changes nothing
    EXPECT_EQ(host->mouse_capture_state("test"), "active");

    // Repeated every 250 ms while held.
    for (int step = 0; step < 20; ++step) {
        clock.advance_ms(50);
        host->tick_input(clock.tick_ms);
        grant(request);
    }
    EXPECT_EQ(at_mod(), std::vector<std::string>(4, prefix + std::to_string(request) + " true false"));

    // Another program comes in front: suspended, a new request asks the mod to let go at once, and
    // a grant of the old request changes nothing.
    auto& windows = VekMP::Platform::headless_window_system();
    const auto elsewhere = windows.create_window(u"Elsewhere", 0, kOwnPid + 1);
    windows.set_foreground(elsewhere);
    host->tick_input(clock.tick_ms);
    windows.set_foreground(0);
    windows.destroy_window(elsewhere);
    EXPECT_EQ(host->mouse_capture_state("test"), "suspended");
    EXPECT_EQ(log_count("[test] mouse suspended focus-or-gui"), 1u);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{prefix + std::to_string(request + 1) + " false false"}));
    grant(request);
    EXPECT_EQ(host->mouse_capture_state("test"), "suspended");

    // The other exclusive flag is a new request.
    EXPECT_TRUE(host->mouse_set_capture("test", true, true));
    EXPECT_EQ(host->mouse_capture_state("test"), "pending");
    host->tick_input(clock.tick_ms);
    heard = at_mod();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].substr(heard[0].size() - 9), "true true") << heard[0];

    // A link change ends the capture as the owner would: the mod is told, the owner hears it.
    host->on_ipc_connection_changed(false);
    EXPECT_EQ(host->mouse_capture_state("test"), "inactive");
    EXPECT_EQ(log_count("[test] mouse inactive released"), 1u);
    heard = at_mod();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].rfind("mouseCapture:v1 test ", 0), 0u);
    EXPECT_EQ(heard[0].substr(heard[0].size() - 11), "false false") << heard[0];

    link_down();
    EXPECT_FALSE(host->mouse_set_capture("test", true, false));
    EXPECT_EQ(host->mouse_capture_state("test"), "inactive");
}

// Without raw mouse input from the window system there is no raw mouse, and a script's mouse
// capture is refused; with it the capture is taken.
TEST_F(RuntimeHostTest, MouseCaptureNeedsTheRawMouse) {
    EXPECT_TRUE(host->raw_mouse().exists());
    scripts.reset();
    host.reset();
    VekMP::Platform::headless_window_system().set_raw_input_available(false);
    host = std::make_unique<RuntimeHost>(pipe, overlay, log, kOwnPid, AudioEngineOptions{sink.opener()});
    VekMP::Platform::headless_window_system().set_raw_input_available(true);
    EXPECT_FALSE(host->raw_mouse().exists());
    EXPECT_FALSE(host->mouse_set_capture("test", true, false));
    EXPECT_EQ(host->mouse_capture_state("test"), "inactive");
    host = std::make_unique<RuntimeHost>(pipe, overlay, log, kOwnPid, AudioEngineOptions{sink.opener()});
    EXPECT_TRUE(host->raw_mouse().exists());
    EXPECT_TRUE(host->mouse_set_capture("test", true, false));
}

// In one pass the mouse capture's request goes out before the camera's streamed pose.
TEST_F(RuntimeHostTest, OnePassAsksForTheMouseBeforeItStreamsTheCamera) {
    VekMP::Camera::Command take;
    take.op = VekMP::Camera::Operation::position;
    const auto id = host->camera_submit_command("test", take);
    ASSERT_TRUE(id.has_value());
    VekMP::Camera::PoseSample state;
    state.ready = true;
    state.active = true;
    state.sampleTimeMs = 7;
    ASSERT_TRUE(host->handle_camera_result(result(
        "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), static_cast<std::int64_t>(*id),
                            true, std::string("applied"), std::string(), VekMP::Camera::write_camera_pose_sample(state)})));
    VekMP::Camera::Pose pose;
    pose.x = 1;
    ASSERT_TRUE(host->camera_update_pose("test", pose));
    ASSERT_TRUE(host->mouse_set_capture("test", true, false));
    at_mod();
    host->tick_input(clock.tick_ms);
    std::vector<std::string> events;
    for (const auto& line : at_mod()) events.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(events, (std::vector<std::string>{"mouseCapture:v1", "cameraCommand:v1"}));
}

// The live pose stream: one pose at a time and at most one every 17 ms, the newest pending pose
// going out; the answer to a streamed pose is no script event, its failure and its silence are.
TEST_F(RuntimeHostTest, CameraPosesStreamOneAtATimeAndEndOnFailureOrSilence) {
    using namespace VekMP::Camera;
    auto answer = [&](std::int64_t id, bool ok, const char* phase, const char* error) {
        PoseSample s;
        s.ready = true;
        s.active = true;
        s.sampleTimeMs = 7;
        return host->handle_camera_result(result(
            "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), id, ok,
                                std::string(phase), std::string(error), ok ? write_camera_pose_sample(s) : std::string()}));
    };
    auto pose_at = [](double x) {
        Pose p;
        p.x = x;
        return p;
    };
    // The streamed poses that reached the mod since the last look: their x and request id.
    auto streamed = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& line : at_mod()) {
            if (line.rfind("cameraCommand:v1 ", 0) != 0 || line.find("\"op\":\"pose\"") == std::string::npos) continue;
            const auto x = line.find("\"x\":", line.find("\"pose\":{"));
            std::istringstream words(line);
            std::string event, owner;
            std::int64_t generation = 0, id = 0;
            words >> event >> owner >> generation >> id;
            out.emplace_back(line.substr(x + 4, line.find_first_of(",}", x) - x - 4), id);
        }
        return out;
    };
    auto take = [&] {
        Command c;
        c.op = Operation::position;
        const auto id = host->camera_submit_command("test", c);
        return id && answer(static_cast<std::int64_t>(*id), true, "applied", "");
    };
    Command first;
    first.op = Operation::position;
    const auto id = host->camera_submit_command("test", first);
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(1))) << "no sample of the owner yet";
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*id), true, "applied", ""));
    EXPECT_FALSE(host->camera_update_pose("other", pose_at(1))) << "not the owner";
    Pose wide = pose_at(1);
    wide.fov = 151;
    EXPECT_FALSE(host->camera_update_pose("test", wide));
    at_mod();
    const auto results = log_count("camera result");

    const std::uint64_t t = clock.tick_ms;
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(2)));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(3)));
    host->tick_input(t);
    auto sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "3.0") << "the newest pending pose goes";
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(4)));
    host->tick_input(t + 17);
    EXPECT_TRUE(streamed().empty()) << "one streamed pose at a time";
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    host->tick_input(t + 17);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "4.0");
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(5)));
    host->tick_input(t + 33);
    EXPECT_TRUE(streamed().empty()) << "17 ms between two poses";
    host->tick_input(t + 34);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(log_count("camera result"), results) << "answers to streamed poses raise nothing";

    // A failed streamed pose is told to the script and drops the pose waiting behind it.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(6)));
    ASSERT_TRUE(answer(sent[0].second, false, "error", "camera-rig-write-failed"));
    EXPECT_EQ(log_count("[test] stream error camera-rig-write-failed"), 1u);
    host->tick_input(t + 100);
    EXPECT_TRUE(streamed().empty());

    // A streamed pose left unanswered for more than 2000 ms ends the camera.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(7)));
    host->tick_input(t + 200);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(8)));
    host->tick_input(t + 2200);
    EXPECT_EQ(log_count("stream error camera-stream-timeout"), 0u);
    host->tick_input(t + 2201);
    EXPECT_EQ(log_count("[test] stream error camera-stream-timeout"), 1u);
    const auto after = at_mod();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& l) { return l.rfind("cameraRelease:v1 test", 0) == 0; }),
              1) << "the camera is given back";
    EXPECT_FALSE(host->camera_update_pose("test", pose_at(9)));

    // A new command drops the pose waiting to be streamed; a query does not.
    ASSERT_TRUE(take());
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(10)));
    Command query;
    query.op = Operation::query;
    ASSERT_TRUE(host->camera_submit_command("test", query).has_value());
    host->tick_input(t + 3000);
    sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(answer(sent[0].second, true, "applied", ""));
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(11)));
    ASSERT_TRUE(take());
    host->tick_input(t + 4000);
    EXPECT_TRUE(streamed().empty());

    // The camera's owner releasing it drops the waiting pose and the stream.
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(12)));
    host->tick_input(t + 5000);
    ASSERT_EQ(streamed().size(), 1u);
    ASSERT_TRUE(host->camera_update_pose("test", pose_at(13)));
    host->camera_release_owned_by("test");
    host->tick_input(t + 9000);
    EXPECT_TRUE(streamed().empty());
    EXPECT_EQ(log_count("camera-stream-timeout"), 1u) << "a released stream does not time out";
}

// The owner keeps the camera over its own reset while a newer command waits, but the reset's
// sample says the camera is not active: no pose is taken until a sample says it is again. A lost
// link ends the camera and tells its owner.
TEST_F(RuntimeHostTest, APoseNeedsTheOwnersSampleToSayActive) {
    using namespace VekMP::Camera;
    auto answer = [&](std::int64_t id, const char* phase, bool active) {
        PoseSample s;
        s.ready = true;
        s.active = active;
        return host->handle_camera_result(result(
            "cameraResult:v1", {std::string("test"), static_cast<std::int64_t>(host->relay_generation()), id, true,
                                std::string(phase), std::string(), write_camera_pose_sample(s)}));
    };
    Pose pose;
    pose.x = 1;
    Command position;
    position.op = Operation::position;
    const auto taken = host->camera_submit_command("test", position);
    ASSERT_TRUE(taken && answer(static_cast<std::int64_t>(*taken), "applied", true));
    ASSERT_TRUE(host->camera_update_pose("test", pose));

    Command reset;
    reset.op = Operation::reset;
    const auto reset_id = host->camera_submit_command("test", reset);
    const auto newer = host->camera_submit_command("test", position);
    ASSERT_TRUE(reset_id && newer);
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*reset_id), "reset", false));
    EXPECT_FALSE(host->camera_update_pose("test", pose)) << "the stored sample says not active";
    ASSERT_TRUE(answer(static_cast<std::int64_t>(*newer), "applied", true));
    EXPECT_TRUE(host->camera_update_pose("test", pose));

    // The link lost: the owner's scripts hear it once; the reconnection finds nobody to tell.
    host->on_ipc_connection_changed(false);
    host->on_ipc_connection_changed(true);
    EXPECT_EQ(log_count("[test] camera reset ipc-disconnected"), 1u);
    EXPECT_EQ(log_count("camera reset ipc-reconnected"), 0u);
    EXPECT_FALSE(host->camera_update_pose("test", pose));
}

// Only a pose the sound engine took is dropped (and logged as dropped); one it refused never was
// in effect.
TEST_F(RuntimeHostTest, OnlyAListenerPoseInEffectIsReset) {
    host->set_listener_pose({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});  // no facing: refused
    host->reset_listener_pose();
    EXPECT_EQ(log_count("Native audio listener pose reset"), 0u);
    host->set_listener_pose({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    host->reset_listener_pose();
    host->reset_listener_pose();
    EXPECT_EQ(log_count("Native audio listener pose reset"), 1u);
}

TEST(RawMouseMotion, SumsAreClampedToAMillion) {
    RawMouseWindow window(kOwnPid);
    window.set_active(true);
    feed_raw_mouse_motion(900'000, -900'000);
    feed_raw_mouse_motion(900'000, -900'000);
    EXPECT_EQ(window.take_motion(), std::make_pair(1'000'000.0, -1'000'000.0));
    EXPECT_EQ(window.take_motion(), std::make_pair(0.0, 0.0));
    window.set_active(false);
    feed_raw_mouse_motion(5, 5);
    EXPECT_EQ(window.take_motion(), std::make_pair(0.0, 0.0));
}

// At most 16 resources hold world objects; leases go out once a second for each holder; an answer
// counts only for its own resource and generation; a clear or a world reset ends the holding.
TEST_F(RuntimeHostTest, WorldObjectOwnersLeasesAndAnswers) {
    const auto gen = static_cast<std::int64_t>(host->relay_generation());
    const auto answer = [&](const std::string& resource, std::int64_t generation, std::int64_t id,
                            const std::string& code) {
        EXPECT_TRUE(host->handle_world_object_result(result(
            "worldObjectResult:v1", {resource, generation, id, true, code, std::string("{}")})));
    };
    overlay.set_chat_hotkey_enabled(false);
    EXPECT_FALSE(host->world_objects_request("test", "{}").has_value());
    overlay.set_chat_hotkey_enabled(true);
    const auto test_id = host->world_objects_request("test", "{}");
    const auto other_id = host->world_objects_request("other", "{}");
    ASSERT_TRUE(test_id && other_id);
    for (int n = 0; n < 14; ++n) ASSERT_TRUE(host->world_objects_request("r" + std::to_string(n), "{}")) << n;
    EXPECT_FALSE(host->world_objects_request("r14", "{}").has_value()) << "a 17th holder";
    EXPECT_TRUE(host->world_objects_request("r3", "{}").has_value());

    answer("other", gen, static_cast<std::int64_t>(*test_id), "");
    answer("test", gen + 1, static_cast<std::int64_t>(*test_id), "");
    EXPECT_EQ(log_count("] result "), 0u) << "another resource's or generation's answer";
    answer("test", gen, static_cast<std::int64_t>(*test_id), "made");
    EXPECT_EQ(log_count("[test] result " + std::to_string(*test_id) + " true made {}"), 1u);

    at_mod();
    const auto leases = [&] {
        std::size_t n = 0;
        for (const auto& line : at_mod()) n += line.find(R"( 0 {"op":"lease"})") != std::string::npos ? 1 : 0;
        return n;
    };
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(leases(), 16u);
    clock.advance_ms(999);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(leases(), 0u);

    host->world_objects_clear_owned_by("r0");
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"worldObjectCommand:v1 r0 " + std::to_string(gen) + R"( 0 {"op":"clear"})"}));
    answer("other", gen + 1, 0, "world-reset");
    answer("r5", gen, 0, "gone");
    answer("nobody", gen, 0, "world-reset");
    EXPECT_EQ(log_count("objects reset"), 0u);
    answer("other", gen, 0, "world-reset");
    EXPECT_EQ(log_count("[other] objects reset"), 1u);
    clock.advance_ms(1);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(leases(), 14u) << "neither the cleared nor the reset resource keeps a lease";
    // The cleared and the reset resource's open requests are gone without a result.
    clock.advance_ms(10000);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("[other] result"), 0u);
}

// Before the script runtime is attached, events meant for scripts are dropped.
TEST_F(RuntimeHostTest, EventsBeforeTheScriptsAttachAreDropped) {
    host->attach_scripts(nullptr);
    host->on_gui_event("submit", "test", "doc", "form", "x");
    host->on_chat_state_changed(true);
    host->deliver_server_event("test", "chat:say", {});
    ASSERT_TRUE(host->world_objects_request("test", "{}").has_value());
    clock.advance_ms(10000);
    host->tick_input(clock.tick_ms);
    EXPECT_EQ(log_count("GUI submit"), 0u);
    EXPECT_EQ(log_count("[test]"), 0u);
}

// A positional sound's play, its stop and its resource's release tell the mod in the same call
// whether the listener pose is wanted.
TEST_F(RuntimeHostTest, SoundCallsTellTheModWhetherTheListenerIsWanted) {
    EXPECT_TRUE(host->update_listener_tracking(true));
    at_mod();
    Testing::SoundFolder folder;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    request.looped = true;
    request.is_3d = true;
    const std::uint32_t first = host->sound_play(request);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking true"}));
    EXPECT_TRUE(host->sound_stop(request.owner, first));
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking false"}));
    ASSERT_NE(host->sound_play(request), 0u);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking true"}));
    host->sound_release_owned_by(request.owner);
    EXPECT_EQ(at_mod(), (std::vector<std::string>{"audioListenerTracking false"}));
}
