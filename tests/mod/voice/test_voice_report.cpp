// The game-thread tick of voice: gameplay ready, enabled and transmit from the tick's inputs, the
// state line, the status file's pace and the listener pose read from the simulated game's pawn,
// on an engine marked running without its threads.

#include <gtest/gtest.h>

#include "modhost/unreal.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

namespace E = RC::Unreal::Engine;

struct Ticks {
    explicit Ticks(VekSim::WorldOptions options = {}) : world(options) { world.load_map(); }
    VekSim::SimWorld world;
    std::unique_ptr<VoiceEngine> voice = create_voice_engine();
    VoiceReportState state;
    std::vector<std::string> lines;
    std::vector<std::string> files;
    ~Ticks() { voice->running = false; }
    // In play: the pawn is live and the mod's gameplay marker is set.
    VoiceTickInput playing() {
        VoiceTickInput input;
        input.local_pawn = world.pawn();
        input.gameplay_marker = true;
        return input;
    }
    void place_pawn(RC::Unreal::FVector at, double yaw) {
        RC::Unreal::UObject* root = E::fields(world.pawn()).get<RC::Unreal::UObject*>(u"RootComponent");
        E::fields(root).set_vector(u"RelativeLocation", at);
        E::fields(root).set_vector(u"RelativeRotation", {0, yaw, 0});
    }
    void tick(const VoiceTickInput& input) {
        report_voice_state(voice.get(), state, input, [&](const std::string& l) { lines.push_back(l); },
                           [&](const std::string& s) { files.push_back(s); });
    }
};

TEST(VoiceReport, NothingWhileVoiceIsNotRunning) {
    Ticks t;
    t.place_pawn({5, 6, 7}, 0);
    VoiceTickInput input = t.playing();
    input.talk_key_down = true;
    input.input_focus_ok = true;
    t.tick(input);
    EXPECT_TRUE(t.lines.empty());
    EXPECT_TRUE(t.files.empty());
    EXPECT_FALSE(t.voice->transmit);
    EXPECT_EQ(t.voice->listener_position[0].load(), 0.0f);
    Ticks none;
    report_voice_state(nullptr, none.state, input, [&](const std::string&) { FAIL(); }, [&](const std::string&) { FAIL(); });
}

// Gameplay is ready only with a live pawn and the gameplay marker; enabled and transmit follow.
TEST(VoiceReport, EnabledAndTransmitFollowTheTick) {
    enum Pawn { none, live, destroyed };
    struct Case {
        const char* what;
        Pawn pawn;
        bool marker, allowed, ptt_required, key, focus, muted;
        bool enabled, transmit;
    };
    const Case cases[] = {
        {"no pawn yet", none, true, true, true, true, true, false, false, false},
        {"pawn gone", destroyed, true, true, true, true, true, false, false, false},
        {"pawn, play not begun", live, false, true, true, true, true, false, false, false},
        {"key up", live, true, true, true, false, true, false, true, false},
        {"key down", live, true, true, true, true, true, false, true, true},
        {"open microphone", live, true, true, false, false, true, false, true, true},
        {"open microphone, typing elsewhere", live, true, true, false, false, false, false, true, false},
        {"muted", live, true, true, true, true, true, true, false, true},
        {"voice not allowed", live, true, false, true, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        Ticks t;
        t.voice->running = true;
        VoiceTickInput input = t.playing();
        if (c.pawn == none) input.local_pawn = nullptr;
        if (c.pawn == destroyed) t.world.remove_pawn();
        input.gameplay_marker = c.marker;
        input.voice_allowed = c.allowed;
        input.push_to_talk_required = c.ptt_required;
        input.talk_key_down = c.key;
        input.input_focus_ok = c.focus;
        input.muted = c.muted;
        t.tick(input);
        EXPECT_EQ(t.voice->enabled.load(), c.enabled) << c.what;
        EXPECT_EQ(t.voice->transmit.load(), c.transmit) << c.what;
        const bool ready = c.pawn == live && c.marker;
        ASSERT_EQ(t.files.size(), 1u);
        EXPECT_NE(t.files[0].find(std::string("\"gameplayReady\": ") + (ready ? "true" : "false")), std::string::npos) << c.what;
    }
}

// One state line at first and one per change of push-to-talk or connection; the status file at
// most once a second.
TEST(VoiceReport, StateLinesOnChangesAndTheStatusFileOnceASecond) {
    Ticks t;
    t.voice->running = true;
    VoiceTickInput input = t.playing();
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

// The pose is the pawn's location and the right of its forward vector, read through the host's
// actor calls (vectors of doubles from engine 5 on, of floats before).
TEST(VoiceReport, ListenerPoseFromThePawnOnceGameplayIsReady) {
    for (const VekSim::WorldOptions& options : {VekSim::WorldOptions{5, 1}, VekSim::WorldOptions{4, 27}}) {
        SCOPED_TRACE(options.engine_major);
        Ticks t(options);
        t.voice->running = true;
        t.place_pawn({100, -50, 10}, 53.13010235415598);  // facing (0.6, 0.8)
        VoiceTickInput input = t.playing();
        input.gameplay_marker = false;
        t.tick(input);
        EXPECT_EQ(t.voice->listener_position[0].load(), 0.0f) << "not ready: the pose stays";
        EXPECT_EQ(t.voice->listener_right[1].load(), 1.0f);
        input.gameplay_marker = true;
        t.tick(input);
        EXPECT_EQ(t.voice->listener_position[0].load(), 100.0f);
        EXPECT_EQ(t.voice->listener_position[1].load(), -50.0f);
        EXPECT_EQ(t.voice->listener_position[2].load(), 10.0f);
        // Right of a listener facing (0.6, 0.8): (-0.8, 0.6).
        EXPECT_NEAR(t.voice->listener_right[0].load(), -0.8f, 1e-5f);
        EXPECT_NEAR(t.voice->listener_right[1].load(), 0.6f, 1e-5f);
        EXPECT_EQ(t.voice->listener_right[2].load(), 0.0f);
        // The pawn moves and turns: the next tick follows it.
        t.place_pawn({-20, 30, 0}, 180);
        t.tick(input);
        EXPECT_EQ(t.voice->listener_position[0].load(), -20.0f);
        EXPECT_NEAR(t.voice->listener_right[1].load(), -1.0f, 1e-5f);
    }
}

// A live object the actor calls fail on (here the pawn's root component): the call's error is
// caught and the pose stays as it was.
TEST(VoiceReport, FailedPoseCallsLeaveThePose) {
    Ticks t;
    t.voice->running = true;
    t.place_pawn({100, -50, 10}, 90);
    VoiceTickInput input = t.playing();
    t.tick(input);
    ASSERT_EQ(t.voice->listener_position[0].load(), 100.0f);
    ASSERT_NEAR(t.voice->listener_right[0].load(), -1.0f, 1e-5f);
    input.local_pawn = E::fields(t.world.pawn()).get<RC::Unreal::UObject*>(u"RootComponent");
    EXPECT_NO_THROW(t.tick(input));
    EXPECT_EQ(t.voice->listener_position[0].load(), 100.0f);
    EXPECT_NEAR(t.voice->listener_right[0].load(), -1.0f, 1e-5f);
    EXPECT_TRUE(t.voice->enabled) << "the rest of the tick ran";
}

}  // namespace
}  // namespace VekMP::Testing
