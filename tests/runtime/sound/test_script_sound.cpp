// The script sound functions through the script core and a host that forwards them to an
// engine on a null sink.

#include <gtest/gtest.h>

#include "runtime/sound/client_audio_engine.hpp"
#include "tests/runtime/scripting/scripting_support.hpp"
#include "tests/runtime/sound/sound_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Runs the script sound functions end to end: Lua calls go through the runtime's argument checks
// to SoundHost, which forwards them to an audio engine on a null sink. ScriptSound builds that
// chain for two resources, so that ownership can be tested as well. Tests move playback on by
// pulling frames from the sink, then call reap_finished_sounds before asking about sounds that
// have ended. Results come back as report events, as logged warnings or as tone amplitudes
// measured in the pulled samples.
class SoundHost : public RecordingHost {
public:
    explicit SoundHost(ClientAudioEngine& engine) : engine_(engine) {}
    std::uint32_t sound_play(const SoundPlayRequest& request) override { return engine_.play(request); }
    bool sound_stop(const std::string& r, std::uint32_t h) override { return engine_.stop(r, h); }
    bool sound_set_volume(const std::string& r, std::uint32_t h, double v) override {
        // The value is narrowed to single precision here, so range checks have to happen on the
        // double before this call: 1.00000001 becomes exactly 1.0f.
        return engine_.set_volume(r, h, static_cast<float>(v));
    }
    std::optional<double> sound_get_volume(const std::string& r, std::uint32_t h) override {
        const auto volume = engine_.volume_of(r, h);
        // An empty result means the resource has no such sound. Keeping it apart from a volume of
        // 0 lets the script get false in one case and a number in the other.
        return volume ? std::optional<double>(*volume) : std::nullopt;
    }
    bool sound_set_paused(const std::string& r, std::uint32_t h, bool p) override { return engine_.set_paused(r, h, p); }
    std::optional<bool> sound_is_paused(const std::string& r, std::uint32_t h) override { return engine_.is_paused(r, h); }
    bool sound_is_playing(const std::string& r, std::uint32_t h) override { return engine_.is_playing(r, h); }
    bool sound_set_looped(const std::string& r, std::uint32_t h, bool l) override { return engine_.set_looped(r, h, l); }
    bool sound_set_3d_position(const std::string& r, std::uint32_t h, float x, float y, float z) override {
        return engine_.set_3d_position(r, h, x, y, z);
    }
    bool sound_set_3d_distance(const std::string& r, std::uint32_t h, double a, double b) override {
        return engine_.set_3d_distance(r, h, static_cast<float>(a), static_cast<float>(b));
    }
    void sound_release_owned_by(const std::string& resource) override { engine_.release_owned_by(resource); }

private:
    // Not owned: the engine has to outlive the host.
    ClientAudioEngine& engine_;
};

// Member order matters: host binds to the engine inside audio, and the runtime uses both set and
// host. Destruction runs in reverse, so the runtime goes while the host and engine still exist.
struct ScriptSound {
    NullSinkEngine audio;
    SoundHost host{*audio.engine};
    ResourceSet set;
    std::unique_ptr<ClientScriptRuntime> runtime;

    ScriptSound(const std::string& code, const std::string& other_code = "") {
        const std::string tone440 = fixture_bytes("tone_440hz_48k_mono.ogg");
        const std::string tone1000 = fixture_bytes("tone_1000hz_48k_mono.ogg");
        set.add("res", "main.lua", report_prelude + code);
        // flat and placed carry different tones, 440 and 1000 Hz, so one pull of mixed output
        // shows how loud each of them is.
        set.add("res", "sounds/flat.ogg", tone440, 0, "file");
        // The upper-case ending passes the extension check, but the path must match in case:
        // playSound('sounds/placed.ogg') is refused.
        set.add("res", "sounds/placed.OGG", tone1000, 0, "file");
        set.add("res", "sounds/short.ogg", fixture_bytes("tone_440hz_48k_stereo.ogg"), 0, "file");
        // add returns the new entry, which is changed in place. Being on demand makes it
        // unplayable although res owns it.
        set.add("res", "sounds/later.ogg", tone440, 0, "file").download = "ondemand";
        set.add("other", "main.lua", report_prelude + other_code);
        set.add("other", "sounds/theirs.ogg", tone440, 0, "file");
        // Built last because the catalog has to list every file added above.
        runtime = std::make_unique<ClientScriptRuntime>(set.catalog(), set.root(), test_limits(), host);
    }
    bool start() { return runtime->start(); }
    // Both resources report through the same host, so this holds the reports of res and other
    // together, in the order they were sent.
    std::vector<ServerEvent> reports() const { return host.events_named("report"); }
};

TEST(ScriptSound, PlaysFlatAndPositionedSoundsOfItsOwnResource) {
    ScriptSound s("flat = playSound('sounds/flat.ogg', true, 0.5)\n"
                  "placed = playSound3D('sounds/placed.OGG', 110, 210, 5, true, 0.8, 1, 21)\n"
                  "report(flat, placed, getSoundVolume(placed), isSoundPlaying(placed), isSoundPaused(placed))\n"
                  "addEvent('check', false)\n"
                  "addEventHandler('check', root, function() report(isSoundPlaying(flat), getSoundVolume(flat)) end)\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 1u) << s.host.dump();
    // 0.8 comes back as 0.800000011920929 because the volume was held in single precision and
    // widened again.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{std::int64_t{1}, std::int64_t{2}, 0.800000011920929, true, false}));

    // 4800 frames are 0.1 s at 48 kHz: 44 cycles of 440 Hz and 100 of 1000 Hz, the whole cycles
    // that tone_amplitude relies on.
    const std::vector<float> before = s.audio.sink.pull(4800);
    EXPECT_GT(tone_amplitude(before, 2, 0, 440.0), 0.15);
    // Until a listener pose is set, the positioned sound is silent in both channels even though
    // the script is told that it is playing. The flat sound needs no pose.
    EXPECT_LT(tone_amplitude(before, 2, 0, 1000.0), 0.002);
    EXPECT_LT(tone_amplitude(before, 2, 1, 1000.0), 0.002);

    // The pose the mod publishes: the sound is ahead and to the right.
    s.audio.engine->set_listener_pose({100.0f, 200.0f, 5.0f}, {1.0f, 0.0f, 0.0f});
    const std::vector<float> after = s.audio.sink.pull(4800);
    const double left = tone_amplitude(after, 2, 0, 1000.0);
    const double right = tone_amplitude(after, 2, 1, 1000.0);
    EXPECT_GT(left, 0.02);
    // The sound lies 10 ahead and 10 to the right, so its sideways share is 10 / sqrt(200) =
    // sqrt(0.5). The pan angle is (0.707 + 1) * 45 = 76.8 degrees, with its cosine on the left and
    // its sine on the right, so right / left is about 4.27. Taking the ratio cancels volume and
    // distance gain.
    EXPECT_NEAR(right / left, std::tan((std::sqrt(0.5) + 1.0) * M_PI / 4.0), 0.05);

    // Stopping the resource frees its sounds.
    s.runtime->stop();
    EXPECT_EQ(s.audio.engine->live_sounds(), 0u);
}

// Without a sound device (no sound card, no sound server) every play returns false and the
// script goes on; the handle functions answer false for the missing sound.
TEST(ScriptSound, WithoutASoundDeviceEveryPlayReturnsFalse) {
    // Set up by hand because NullSinkEngine opens its engine as a member, before a test could call
    // fail_open on the sink.
    Platform::Audio::NullSink sink;
    sink.fail_open("no device here");
    const auto engine = make_audio_engine({sink.opener()});
    SoundHost host(*engine);
    ResourceSet set;
    set.add("res", "main.lua",
            report_prelude + "local h = playSound('sounds/flat.ogg')\n"
                             "report(h, playSound3D('sounds/flat.ogg', 0, 0, 0), isSoundPlaying(h), stopSound(h))\n");
    set.add("res", "sounds/flat.ogg", fixture_bytes("tone_440hz_48k_mono.ogg"), 0, "file");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start()) << host.dump();
    const auto reports = host.events_named("report");
    ASSERT_EQ(reports.size(), 1u) << host.dump();
    // h is itself false here, so the last two calls also show that false is accepted as a handle
    // and answered with false, not with a script error.
    EXPECT_EQ(reports[0].arguments, ScriptValueList(4, ScriptValue{false}));
}

TEST(ScriptSound, PathAndNumberRefusalsAreLoggedAndReturnFalse) {
    // The last four calls fail on their values: equal minimum and maximum distances, a volume
    // above 1, a coordinate of 1e7 and a path that is nil.
    ScriptSound s("report(playSound('sounds/later.ogg'), playSound('sounds/theirs.ogg'),\n"
                  "       playSound('../x.ogg'), playSound('sounds/flat.wav'), playSound('sounds/.ogg'),\n"
                  "       playSound('sounds/placed.ogg'), playSound3D('sounds/flat.ogg', 0, 0, 0, false, 1, 5, 5),\n"
                  "       playSound('sounds/flat.ogg', false, 1.5), playSound3D('sounds/flat.ogg', 1e7, 0, 0), playSound(nil))\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 1u) << s.host.dump();
    EXPECT_EQ(reports[0].arguments, ScriptValueList(10, ScriptValue{false}));
    // One warning per call, in call order. A file of another resource, an on-demand file and a
    // path in the wrong case all get the same text.
    const std::vector<std::string> expected = {
        "audio path rejected: file is not a join-time <file> entry owned by this resource",
        "audio path rejected: file is not a join-time <file> entry owned by this resource",
        "audio path rejected: unsafe relative path",
        "audio path rejected: only .ogg is supported",
        "audio path rejected: only .ogg is supported",
        "audio path rejected: file is not a join-time <file> entry owned by this resource",
        "audio request rejected: invalid numeric option",
        "audio request rejected: invalid numeric option",
        "audio request rejected: invalid numeric option",
        "audio path rejected: unsafe relative path",
    };
    std::vector<std::string> warnings;
    for (const auto& line : s.host.logs) {
        if (line.level == "warning") warnings.push_back(line.text);
        // Checked for lines of every level, while only warnings are collected for the comparison.
        EXPECT_EQ(line.resource, "res");
    }
    EXPECT_EQ(warnings, expected) << s.host.dump();
    EXPECT_EQ(s.audio.engine->live_sounds(), 0u);
}

TEST(ScriptSound, HandleArgumentsOptionsAndOwnership) {
    // Handles are read loosely: '2' and 1.6 both reach sound 2. A nil flag counts as false, so
    // setSoundPaused(b, nil) resumes b. Handles that convert to no number, or name no sound, give
    // false.
    ScriptSound s("a = playSound('sounds/flat.ogg', 0.5)\n"   // a number in the looped place is skipped
                  "b = playSound3D('sounds/placed.OGG')\n"
                  "report(a, getSoundVolume(a), b, getSoundVolume(b),\n"
                  "       setSound3DMinMaxDistance(b, 5, 5), setSound3DMinMaxDistance(b, 0.01, 10000),\n"
                  "       setSound3DPosition(b, 0, 1/0, 0), setSound3DPosition(b, 1, 2, 3), setSound3DPosition(a, 1, 2, 3),\n"
                  "       setSoundVolume(b, 2), setSoundVolume('2', '0.25'), getSoundVolume(b),\n"
                  "       setSoundPaused(1.6, true), isSoundPaused(2), setSoundPaused(b, nil), isSoundPaused(b),\n"
                  "       stopSound('abc'), stopSound(nil), isSoundPaused(99), getSoundVolume(99))\n"
                  "n = 2\n"
                  "while playSound('sounds/flat.ogg') do n = n + 1 end\n"
                  "report(n)\n",
                  "addEvent('steal', false)\n"
                  "addEventHandler('steal', root, function(h) report(stopSound(h), setSoundVolume(h, 0), getSoundVolume(h), isSoundPlaying(h)) end)\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u) << s.host.dump();
    // The ninth value is false because a is a flat sound, which takes no position. The twelfth is
    // 0.25: the refused volume of 2 changed nothing, and the numeric text after it was applied.
    EXPECT_EQ(reports[0].arguments,
              (ScriptValueList{std::int64_t{1}, std::int64_t{1}, std::int64_t{2}, std::int64_t{1}, false, true, false, true, false, false, true,
                               0.25, true, true, true, false, false, false, false, false}));
    // n starts at 2 for a and b, so playSound is refused once 128 sounds are live. No frames are
    // pulled in between, so none of them ends and makes room.
    EXPECT_EQ(reports[1].arguments, ScriptValueList{std::int64_t{128}});

    // Handle 1 is live but belongs to res. To other it looks like a missing sound, even for the
    // functions that only read.
    ASSERT_TRUE(s.runtime->deliver_event("other", "steal", {std::int64_t{1}}, "test"));
    const auto stolen = s.reports();
    ASSERT_EQ(stolen.size(), 3u);
    EXPECT_EQ(stolen[2].arguments, (ScriptValueList{false, false, false, false}));
    // Still 128: the refused stopSound from other did not end the sound.
    EXPECT_EQ(s.audio.engine->live_sounds(), 128u);
}

TEST(ScriptSound, FinishedSoundsAreReapedAndTheirHandlesNameNothing) {
    // With loop false, the and expression gives false without calling setSoundLooped, so the first
    // check leaves the sound free to end. With loop true the setter really runs, on a handle that
    // is gone by then.
    ScriptSound s("h = playSound('sounds/short.ogg')\n"
                  "addEvent('check', false)\n"
                  "addEventHandler('check', root, function(loop) report(isSoundPlaying(h), isSoundPaused(h), getSoundVolume(h), loop and setSoundLooped(h, true)) end)\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    ASSERT_TRUE(s.runtime->deliver_event("res", "check", {false}, "test"));
    // 28800 frames, or 0.6 s at 48 kHz, carry playback past the end of short.ogg.
    s.audio.sink.pull(24000 + 4800);
    s.audio.engine->reap_finished_sounds();
    ASSERT_TRUE(s.runtime->deliver_event("res", "check", {true}, "test"));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u) << s.host.dump();
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{true, false, std::int64_t{1}, false}));
    // The volume is false where it was 1 before: the handle no longer names a sound at all, which
    // is more than having stopped.
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{false, false, false, false}));
}

// The looped and volume places are used only when they hold a boolean and a number: a number asks
// for no loop (the sound ends) and a numeric text for no volume (1).
TEST(ScriptSound, OptionsOfAnotherTypeKeepTheirDefaults) {
    ScriptSound s("h = playSound('sounds/short.ogg', 1, '0.5')\n"
                  "addEvent('check', false)\n"
                  "addEventHandler('check', root, function() report(isSoundPlaying(h), getSoundVolume(h)) end)\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    ASSERT_TRUE(s.runtime->deliver_event("res", "check", {}, "test"));
    s.audio.sink.pull(24000 + 4800);
    s.audio.engine->reap_finished_sounds();
    ASSERT_TRUE(s.runtime->deliver_event("res", "check", {}, "test"));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u) << s.host.dump();
    // The text '0.5' is ignored here although setSoundVolume accepts '0.25': the play options go
    // by type, the setters convert.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{true, std::int64_t{1}}));
    EXPECT_EQ(reports[1].arguments, (ScriptValueList{false, false})) << "not looped: it ended";
}

// A positioned sound without distances is heard from 1 m to 50 m: at 30 m it is heard, at 60 m not.
TEST(ScriptSound, PositionedSoundsDefaultToFiftyMetres) {
    // With the listener at x = 100 and facing along x, the sounds are straight ahead at 30 and 60
    // m. Neither side is favoured, so measuring the left channel is enough.
    ScriptSound s("playSound3D('sounds/flat.ogg', 130, 200, 5, true)\n"
                  "playSound3D('sounds/placed.OGG', 160, 200, 5, true)\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    // Both plays were accepted, so the missing 1000 Hz tone below comes from distance and not from
    // a refusal.
    ASSERT_EQ(s.audio.engine->live_sounds(), 2u) << s.host.dump();
    s.audio.engine->set_listener_pose({100.0f, 200.0f, 5.0f}, {1.0f, 0.0f, 0.0f});
    const std::vector<float> out = s.audio.sink.pull(4800);
    EXPECT_GT(tone_amplitude(out, 2, 0, 440.0), 0.05);
    EXPECT_LT(tone_amplitude(out, 2, 0, 1000.0), 0.002);
}

// The setters check their numbers themselves, in full precision: values just past a bound are
// refused though the engine, which works in single precision, would take them.
TEST(ScriptSound, SettersRefuseNumbersJustPastTheirBounds) {
    // Each refused number would round to its bound as a float: single-precision steps are 0.0625
    // near 1000000 and about 0.001 near 10000, so 1000000.01 and 10000.0001 both land on the
    // limit.
    ScriptSound s("h = playSound3D('sounds/placed.OGG', 0, 0, 0, true)\n"
                  "report(setSoundVolume(h, 1.00000001), setSoundVolume(h, 1),\n"
                  "       setSound3DPosition(h, 1000000.01, 0, 0), setSound3DPosition(h, 0, 0, -1000000),\n"
                  "       setSound3DMinMaxDistance(h, 1, 10000.0001), setSound3DMinMaxDistance(h, 0.0099999999, 5),\n"
                  "       setSound3DMinMaxDistance(h, 0.01, 10000))\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 1u) << s.host.dump();
    // The bounds themselves are allowed: volume 1, coordinate -1000000 and the distance pair 0.01
    // and 10000 return true.
    EXPECT_EQ(reports[0].arguments, (ScriptValueList{false, true, false, true, false, false, true}));
}

// setSoundLooped takes its flag: a looped sound set to not loop ends.
TEST(ScriptSound, LoopedSoundSetNotToLoopEnds) {
    ScriptSound s("h = playSound('sounds/short.ogg', true)\n"
                  "addEvent('check', false)\n"
                  "addEventHandler('check', root, function() report(isSoundPlaying(h)) end)\n"
                  "report(setSoundLooped(h, false))\n");
    ASSERT_TRUE(s.start()) << s.host.dump();
    // The flag was cleared during start, before any frame was pulled, so the first pass through
    // the file is also the last. A sound still looping would be playing after these 0.6 s.
    s.audio.sink.pull(24000 + 4800);
    s.audio.engine->reap_finished_sounds();
    ASSERT_TRUE(s.runtime->deliver_event("res", "check", {}, "test"));
    const auto reports = s.reports();
    ASSERT_EQ(reports.size(), 2u) << s.host.dump();
    EXPECT_EQ(reports[0].arguments, ScriptValueList{true});
    EXPECT_EQ(reports[1].arguments, ScriptValueList{false}) << "it ended";
}

}  // namespace
}  // namespace VekMP::Client::Testing
