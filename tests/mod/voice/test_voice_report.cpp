// The game-thread tick of voice: enabled and transmit from the tick's inputs, the state line, the
// status file's pace and the listener pose, on an engine marked running without its threads.

#include <gtest/gtest.h>

#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

struct Ticks {
    std::unique_ptr<VoiceEngine> voice = create_voice_engine();
    VoiceReportState state;
    std::vector<std::string> lines;
    std::vector<std::string> files;
    ~Ticks() { voice->running = false; }
    void tick(const VoiceTickInput& input) {
        report_voice_state(voice.get(), state, input, [&](const std::string& l) { lines.push_back(l); },
                           [&](const std::string& s) { files.push_back(s); });
    }
};

TEST(VoiceReport, NothingWhileVoiceIsNotRunning) {
    Ticks t;
    VoiceTickInput input;
    input.gameplay_ready = true;
    input.talk_key_down = true;
    input.input_focus_ok = true;
    input.listener_position = std::array<float, 3>{5.0f, 6.0f, 7.0f};
    input.listener_forward = std::array<float, 3>{1.0f, 0.0f, 0.0f};
    t.tick(input);
    EXPECT_TRUE(t.lines.empty());
    EXPECT_TRUE(t.files.empty());
    EXPECT_FALSE(t.voice->transmit);
    EXPECT_EQ(t.voice->listener_position[0].load(), 0.0f);
    Ticks none;
    report_voice_state(nullptr, none.state, input, [&](const std::string&) { FAIL(); }, [&](const std::string&) { FAIL(); });
}

TEST(VoiceReport, EnabledAndTransmitFollowTheTick) {
    struct Case {
        const char* what;
        bool ready, allowed, ptt_required, key, focus, muted;
        bool enabled, transmit;
    };
    const Case cases[] = {
        {"before gameplay", false, true, true, true, true, false, false, false},
        {"key up", true, true, true, false, true, false, true, false},
        {"key down", true, true, true, true, true, false, true, true},
        {"open microphone", true, true, false, false, true, false, true, true},
        {"open microphone, typing elsewhere", true, true, false, false, false, false, true, false},
        {"muted", true, true, true, true, true, true, false, true},
        {"voice not allowed", true, false, true, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        Ticks t;
        t.voice->running = true;
        VoiceTickInput input;
        input.gameplay_ready = c.ready;
        input.voice_allowed = c.allowed;
        input.push_to_talk_required = c.ptt_required;
        input.talk_key_down = c.key;
        input.input_focus_ok = c.focus;
        input.muted = c.muted;
        t.tick(input);
        EXPECT_EQ(t.voice->enabled.load(), c.enabled) << c.what;
        EXPECT_EQ(t.voice->transmit.load(), c.transmit) << c.what;
    }
}

// One state line at first and one per change of push-to-talk or connection; the status file at
// most once a second.
TEST(VoiceReport, StateLinesOnChangesAndTheStatusFileOnceASecond) {
    Ticks t;
    t.voice->running = true;
    VoiceTickInput input;
    input.gameplay_ready = true;
    input.input_focus_ok = true;
    struct Step {
        double now;
        bool key;
        bool connected;
    };
    const Step steps[] = {{0, false, false},   {400, false, false}, {999, true, false},  {1000, true, false},
                          {1500, true, true},  {1999, false, true}, {2100, false, true}, {2500, false, true}};
    for (const Step& s : steps) {
        input.now_ms = s.now;
        input.talk_key_down = s.key;
        t.voice->authenticated = s.connected;
        t.tick(input);
    }
    ASSERT_EQ(t.lines.size(), 4u);
    EXPECT_NE(t.lines[0].find(" connected=0 capture=0 playback=0 enabled=1 ptt=0 "), std::string::npos) << t.lines[0];
    EXPECT_NE(t.lines[1].find(" connected=0 capture=0 playback=0 enabled=1 ptt=1 "), std::string::npos) << t.lines[1];
    EXPECT_NE(t.lines[2].find(" connected=1 capture=0 playback=0 enabled=1 ptt=1 "), std::string::npos) << t.lines[2];
    EXPECT_NE(t.lines[3].find(" connected=1 capture=0 playback=0 enabled=1 ptt=0 "), std::string::npos) << t.lines[3];
    // Written at 0, 1000 and 2100.
    ASSERT_EQ(t.files.size(), 3u);
    EXPECT_NE(t.files[1].find("\"pushToTalkPressed\": true"), std::string::npos);
    EXPECT_NE(t.files[2].find("\"connected\": true"), std::string::npos);
}

TEST(VoiceReport, ListenerPoseOnlyOnceGameplayIsReady) {
    Ticks t;
    t.voice->running = true;
    VoiceTickInput input;
    input.listener_position = std::array<float, 3>{100.0f, -50.0f, 10.0f};
    input.listener_forward = std::array<float, 3>{0.6f, 0.8f, 0.0f};
    t.tick(input);
    EXPECT_EQ(t.voice->listener_position[0].load(), 0.0f) << "not ready: the pose stays";
    EXPECT_EQ(t.voice->listener_right[1].load(), 1.0f);
    input.gameplay_ready = true;
    t.tick(input);
    EXPECT_EQ(t.voice->listener_position[0].load(), 100.0f);
    EXPECT_EQ(t.voice->listener_position[1].load(), -50.0f);
    // Right of a listener facing (0.6, 0.8): (-0.8, 0.6).
    EXPECT_NEAR(t.voice->listener_right[0].load(), -0.8f, 1e-5f);
    EXPECT_NEAR(t.voice->listener_right[1].load(), 0.6f, 1e-5f);
    EXPECT_EQ(t.voice->listener_right[2].load(), 0.0f);
}

}  // namespace
}  // namespace VekMP::Testing
