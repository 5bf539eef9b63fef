// Routing of the mod's messages in the runtime.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "runtime/bridge/native_frames.hpp"
#include "runtime/core/runtime_log.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace PipeTest;
using namespace VekMP::Client;

namespace {

// Stands in for the real owners of the messages and writes each call down in order, so a test can
// compare both who was called and in what sequence.
struct Recorder : NativeFrameHandlers {
    std::vector<std::string> calls;
    // The answer of the three result handlers; setting it to false makes a well-formed result
    // count as rejected.
    bool accept_results = true;
    bool handle_mouse_capture_result(const VekMP::Net::ResourceEventMessage&) override {
        calls.push_back("mouse");
        return accept_results;
    }
    bool handle_world_object_result(const VekMP::Net::ResourceEventMessage&) override {
        calls.push_back("world");
        return accept_results;
    }
    bool handle_camera_result(const VekMP::Net::ResourceEventMessage&) override {
        calls.push_back("camera");
        return accept_results;
    }
    void set_listener_pose(const std::array<double, 3>& p, const std::array<double, 3>&) override {
        // Only the first coordinate is kept, truncated to an integer, so 3.0 is recorded as "pose
        // 3".
        calls.push_back("pose " + std::to_string(static_cast<int>(p[0])));
    }
    void reset_listener_pose() override { calls.push_back("reset"); }
    void deliver_server_event(const std::string& resource, const std::string& event,
                              const VekMP::ScriptValueList&) override {
        calls.push_back(resource + ":" + event);
    }
};

class NativeFramesTest : public ::testing::Test {
protected:
    // Log, recorder and state live as long as the test, so what one message leaves behind affects
    // the next. The time is passed in by hand, which lets a test cross a time limit without
    // waiting.
    bool handle(const std::vector<std::uint8_t>& bytes, std::uint64_t now = 0) {
        return handle_native_frame(bytes.data(), bytes.size(), recorder, log, state, now);
    }
    std::vector<std::string> log_lines() {
        std::ifstream in(log.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::vector<std::uint8_t> internal(const std::string& name, VekMP::ScriptValueList args = {}) {
        return event_bytes("__vekmp_internal", name, std::move(args));
    }

    // Must stay declared before the log, whose path is built from it; members are destroyed in
    // reverse, so the folder is removed last.
    TempFolder temp;
    // The fixed clock makes each line start with "[42]", whatever time is passed to handle.
    RuntimeLog log{temp.path / "runtime.log", [] { return std::uint64_t{42}; }};
    Recorder recorder;
    NativeFrameState state;
};

}  // namespace

TEST_F(NativeFramesTest, InternalEventsReachTheirOwners) {
    // The one message here that returns true; the others are handled just as well but return
    // false, so false alone does not mean rejection.
    EXPECT_TRUE(handle(internal("gameplayReady")));
    EXPECT_FALSE(handle(internal("audioListenerPose", {3.0, 4.0, 5.0, 1.0, 0.0, 0.0})));
    // The last three numbers need not have length 1: 1.5 squared is 2.25 and still passes, while
    // 0.16 is refused in the next test.
    EXPECT_FALSE(handle(internal("audioListenerPose", {3.0, 4.0, 5.0, 1.5, 0.0, 0.0})));  // squared 2.25
    EXPECT_FALSE(handle(internal("audioListenerReset")));
    EXPECT_FALSE(handle(internal("mouseCaptureResult:v1")));
    EXPECT_FALSE(handle(internal("worldObjectResult:v1")));
    EXPECT_FALSE(handle(internal("cameraResult:v1")));
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"pose 3", "pose 3", "reset", "mouse", "world", "camera"}));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(NativeFramesTest, BadInternalEventsWarnAtMostEveryFiveSeconds) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        internal("gameplayReady", {true}),
        internal("audioListenerPose", {3.0, 4.0, 5.0, 0.4, 0.0, 0.0}),  // squared 0.16
        internal("audioListenerPose", {2e6, 4.0, 5.0, 1.0, 0.0, 0.0}),
        internal("audioListenerPose", {3.0, 4.0, 5.0, 1.0, 0.0, std::int64_t{0}}),
        internal("noSuchEvent"),
        event_bytes("__vekmp_internal", "gameplayReady", {}, 1),
        [] {
            auto bytes = internal("gameplayReady");
            // Byte 7 is the first one after the 7-byte header.
            bytes[7] = 5;  // an origin word
            return bytes;
        }(),
    };
    // Seven bad messages in ten rounds, at times 0 to 900, make 70 rejections but a single
    // warning.
    for (std::uint64_t t = 0; t < 10; ++t)
        for (const auto& bytes : bad) EXPECT_FALSE(handle(bytes, t * 100));
    recorder.accept_results = false;
    // The handler is called and refuses, which counts as a rejection too; at 1000 it is still
    // inside the five seconds, so no second line appears.
    EXPECT_FALSE(handle(internal("mouseCaptureResult:v1"), 1000));
    EXPECT_EQ(log_lines().size(), 1u);
    // Exactly 5000 after the first warning is already late enough for the next one.
    EXPECT_FALSE(handle(internal("noSuchEvent"), 5000));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[42] warning: Rejected malformed or unsupported internal IPC event");
    EXPECT_TRUE(recorder.calls == std::vector<std::string>{"mouse"});
}

TEST_F(NativeFramesTest, ServerEventsNeedTheFlagAndANewerSequence) {
    // Sequence 9 is delivered and becomes the mark that later events have to exceed.
    handle(event_bytes("chat", "a", {}, 1, 9));
    handle(event_bytes("chat", "b", {}, 1, 7));   // older: dropped
    handle(event_bytes("chat", "c", {}, 0, 10));  // not from the server: dropped
    handle(event_bytes("chat", "d", {}, 1, 10));
    handle(event_bytes("chat", "e", {}, 1, 10));  // the same sequence again: dropped
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"chat:a", "chat:d"}));
    // The dropped event "c" also carried 10, yet "d" with 10 still got through: an event without
    // the flag does not move the mark.
    EXPECT_EQ(state.last_delivered_sequence, 10u);
}

TEST_F(NativeFramesTest, CatalogAnnouncementIsLoggedAndStartsTheNumberingAgain) {
    // A catalog message is exactly 344 bytes, with the byte count at offset 15 and the revision
    // text from offset 23, which leaves 321 bytes for the text.
    std::vector<std::uint8_t> catalog(344, 0);
    std::memcpy(catalog.data(), "QAVO", 4);
    catalog[4] = 38;
    catalog[6] = 17;
    const std::uint64_t bytes = 123456789;
    std::memcpy(catalog.data() + 15, &bytes, 8);
    // Copies 12 characters without a terminator; the zero fill ends the text. The newline must
    // come out as "?" in the log, or one revision could produce two log lines.
    std::memcpy(catalog.data() + 23, "rev-7\nforged", 12);
    // A mark well above 1, so that the event numbered 1 at the end can only arrive if the catalog
    // message reset it.
    state.last_delivered_sequence = 50;
    EXPECT_FALSE(handle(catalog));
    // Without a NUL the revision ends with the message.
    std::memset(catalog.data() + 23, 'r', 321);
    EXPECT_FALSE(handle(catalog));
    catalog.pop_back();
    EXPECT_FALSE(handle(catalog));  // 343 bytes: not a catalog message
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[42] info: Received catalog metadata revision=rev-7?forged bytes=123456789");
    EXPECT_EQ(lines[1], "[42] info: Received catalog metadata revision=" + std::string(321, 'r') + " bytes=123456789");
    // A new server session numbers its events from the start again.
    EXPECT_EQ(state.last_delivered_sequence, 0u);
    handle(event_bytes("chat", "again", {}, 1, 1));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"chat:again"}));
}
