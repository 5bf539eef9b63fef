// The host object's test fixture: a script runtime on one side and the mod's pipe end on the
// other, the runtime log and what reached the mod read back by the tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mod/bridge/bridge_services.hpp"
#include "platform/time/time.hpp"
#include "runtime/host/runtime_host.hpp"
#include "runtime/scripting/client_script_runtime.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"
#include "tests/runtime/sound/sound_support.hpp"

namespace VekMP::Client::HostTesting {

using PipeTest::wait_for;

inline const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

// Logs the events the host raises, so the test reads them from the runtime log.
inline const char* const kRecorder = R"(
addEventHandler("onClientWorldObjectResult", root, function(id, ok, code, body)
    outputDebugString("result " .. id .. " " .. tostring(ok) .. " " .. code .. " " .. body .. " from " .. sourceResource.name)
end)
addEventHandler("onClientWorldObjectsReset", root, function() outputDebugString("objects reset") end)
addEventHandler("onClientMouseCaptureChanged", root, function(state, reason)
    outputDebugString("mouse " .. state .. " " .. reason .. " from " .. sourceResource.name)
end)
addEventHandler("onClientMouseMove", root, function(dx, dy, ms) outputDebugString("move " .. dx .. " " .. dy .. " " .. ms) end)
addEventHandler("onClientCameraCommandResult", root, function(id, ok, phase, err, sample)
    outputDebugString("camera result " .. id .. " " .. tostring(ok) .. " " .. phase .. " " .. err .. " " .. sample)
end)
addEventHandler("onClientCameraStreamError", root, function(err) outputDebugString("stream error " .. err) end)
addEventHandler("onClientCameraReset", root, function(reason, sample)
    outputDebugString("camera reset " .. reason .. " " .. sample)
end)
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

}  // namespace VekMP::Client::HostTesting
