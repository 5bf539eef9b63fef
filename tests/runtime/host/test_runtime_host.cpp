// The host object: server events, key and mouse capture, world objects and the script log,
// with a script runtime on one side and the mod's pipe end on the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "platform/window/window.hpp"
#include "tests/runtime/host/runtime_host_fixture.hpp"

using namespace VekMP::Client;
using namespace VekMP::Client::HostTesting;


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
