// The sound engine on a null sink: mixing of flat and positioned sounds around the listener,
// limits, ownership of handles, parameter checks and the reaping of finished sounds.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "runtime/sound/mixer.hpp"
#include "runtime/sound/vorbis_decoder.hpp"
#include "runtime/sound/audio_file.hpp"
#include "tests/runtime/sound/sound_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Plays small tone files through the engine into a sink the test pulls by hand, and measures the
// strength of one frequency per channel in what comes out. Time moves only with these pulls, so a
// sound's fade, loop or end is reached by asking for enough frames, not by waiting. Handles link
// the calls: play returns one, the setters and queries take it back with its owner, and reaping or
// stopping ends it. Refusals are read from last_error straight after the call. The last test skips
// the engine and feeds the mixer from a source with fixed samples.
constexpr std::size_t tenth = 4800;  // 100 ms at 48 kHz

// Amplitude of the fixture's tone as the decoder delivers it.
double source_amplitude(const SoundPlayRequest& request, double frequency) {
    // Every failure here ends in 0.0, which the callers' check for more than 0.4 turns into a
    // failed test instead of a comparison with silence.
    AudioFileHandle file;
    AudioFileIdentity identity;
    bool cacheable = false;
    Sha256Digest digest{};
    std::string error;
    if (!admit_audio_file(request, file, identity, cacheable, digest, error)) return 0.0;
    VorbisDecoder decoder;
    if (decoder.init(file, true) != AudioResult::success) return 0.0;
    // Half a second of mono. The buffer starts as zeros, so a short read would lower the measured
    // amplitude and not bring in stray values.
    std::vector<float> samples(24000);
    std::uint64_t got = 0;
    decoder.read(samples.data(), 24000, got);
    return tone_amplitude(samples, 1, 0, frequency);
}

TEST(SoundEngine, FlatSoundPlaysAndPositionedSoundWaitsForTheListener) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest flat = folder.add_fixture("flat.ogg", "tone_440hz_48k_mono.ogg");
    flat.looped = true;
    flat.volume = 0.5f;
    SoundPlayRequest placed = folder.add_fixture("placed.ogg", "tone_1000hz_48k_mono.ogg");
    // The two sounds have different frequencies so that each can be measured alone in the same
    // mixed output.
    placed.is_3d = true;
    placed.looped = true;
    placed.volume = 0.8f;
    placed.min_distance = 1.0f;
    placed.max_distance = 21.0f;
    // 10 m ahead and 10 m to the right of a listener at (100, 200, 5) looking along +x.
    placed.position = {110.0f, 210.0f, 5.0f};

    ASSERT_NE(engine.play(flat), 0u) << engine.last_error();
    const std::uint32_t handle = engine.play(placed);
    ASSERT_NE(handle, 0u) << engine.last_error();
    EXPECT_TRUE(engine.is_playing("res", handle));
    EXPECT_EQ(engine.volume_of("res", handle), 0.8f);
    EXPECT_TRUE(engine.has_3d_sounds());
    // Both sounds are accepted and one is already playing, yet this stays false until a listener
    // pose has been set.
    EXPECT_FALSE(engine.is_available());

    const double flat_source = source_amplitude(flat, 440.0);
    const double placed_source = source_amplitude(placed, 1000.0);
    // Guards the comparisons below: with a source near zero, the expected gains would fall within
    // the 0.01 tolerance and prove nothing.
    ASSERT_GT(flat_source, 0.4);
    ASSERT_GT(placed_source, 0.4);

    // 4800 frames hold 44 whole cycles of 440 Hz and 100 of 1000 Hz, so neither tone leaks into
    // the measurement of the other.
    const std::vector<float> before = audio.sink.pull(tenth);
    for (const std::size_t channel : {0u, 1u}) {
        // A flat sound reaches both channels with the same gain: its volume times the headroom,
        // with no loss from panning.
        EXPECT_NEAR(tone_amplitude(before, 2, channel, 440.0), flat_source * 0.5 * master_headroom, 0.01);
        EXPECT_LT(tone_amplitude(before, 2, channel, 1000.0), 0.002);
    }

    // The forward vector has length 2 on purpose. The gains expected below are those of a unit
    // vector, so the length must not affect distance or pan.
    engine.set_listener_pose({100.0f, 200.0f, 5.0f}, {2.0f, 0.0f, 0.0f});
    ASSERT_EQ(engine.last_error(), "");
    EXPECT_TRUE(engine.is_available());
    const std::vector<float> after = audio.sink.pull(tenth);
    // Distance 14.14 m between 1 and 21 m: linear gain; 45 degrees to the right: equal-power pan.
    const double distance_gain = 1.0 - (std::sqrt(200.0) - 1.0) / 20.0;
    // The pan runs from -1 (left) to 1 (right) and is mapped to an angle from 0 to pi/2. Here it
    // is the sine of 45 degrees, 0.707, giving 1.341 rad: left gain cos = 0.228, right gain sin =
    // 0.974. The squares add up to 1, which keeps the power equal across the arc.
    const double angle = (std::sqrt(0.5) + 1.0) * M_PI / 4.0;
    // The distance gain is 1 - 13.14 / 20 = 0.343, so a source of amplitude 0.5 at volume 0.8 and
    // headroom 0.9 comes to about 0.123 before panning.
    const double placed_gain = placed_source * 0.8 * master_headroom * distance_gain;
    EXPECT_NEAR(tone_amplitude(after, 2, 0, 1000.0), placed_gain * std::cos(angle), 0.01);
    EXPECT_NEAR(tone_amplitude(after, 2, 1, 1000.0), placed_gain * std::sin(angle), 0.01);
    // The flat sound is measured again to show that a listener pose leaves it alone.
    EXPECT_NEAR(tone_amplitude(after, 2, 0, 440.0), flat_source * 0.5 * master_headroom, 0.01);

    // Turning around swaps the sides.
    engine.set_listener_pose({100.0f, 200.0f, 5.0f}, {-1.0f, 0.0f, 0.0f});
    // The sound now lies behind and to the left, so the pan is -0.707 and the angle 0.230 rad. Its
    // cosine equals the earlier sine, hence the swapped expectations. Being behind brings no extra
    // loss.
    const std::vector<float> turned = audio.sink.pull(tenth);
    EXPECT_NEAR(tone_amplitude(turned, 2, 0, 1000.0), placed_gain * std::sin(angle), 0.01);
    EXPECT_NEAR(tone_amplitude(turned, 2, 1, 1000.0), placed_gain * std::cos(angle), 0.01);

    // A reset silences it again; a volume set meanwhile is only stored.
    engine.reset_listener();
    // This block is thrown away, so that any change of gain still under way at the reset stays out
    // of the measurement.
    audio.sink.pull(tenth);
    EXPECT_LT(tone_amplitude(audio.sink.pull(tenth), 2, 1, 1000.0), 0.002) << "silent from the reset";
    // Setting a volume succeeds without a listener, but must not make the positioned sound
    // audible; the new value can still be read back.
    EXPECT_TRUE(engine.set_volume("res", handle, 0.25f));
    const std::vector<float> reset = audio.sink.pull(tenth);
    EXPECT_LT(tone_amplitude(reset, 2, 1, 1000.0), 0.002);
    EXPECT_EQ(engine.volume_of("res", handle), 0.25f);

    // A refused pose keeps the listener as it was.
    for (const std::array<float, 3> forward : {std::array<float, 3>{0.0f, 0.0f, 0.0f}, {0.0f, 0.0005f, 0.0f},
                                                {NAN, 1.0f, 0.0f}}) {
        // Three directions are refused: zero, one too short to give a heading, and one that is not
        // a number. As the listener was just reset, staying unavailable shows that a refused pose
        // does not count as a first pose.
        engine.set_listener_pose({0.0f, 0.0f, 0.0f}, forward);
        EXPECT_EQ(engine.last_error(), "listener pose is invalid or audio is unavailable");
        EXPECT_FALSE(engine.is_available());
    }
    // Near one million a float moves in steps of 0.0625, so 1000000.1f is stored as 1000000.125,
    // still above the limit.
    for (const std::array<float, 3> position : {std::array<float, 3>{NAN, 0.0f, 0.0f}, {0.0f, 0.0f, 1000000.1f}}) {
        engine.set_listener_pose(position, {1.0f, 0.0f, 0.0f});
        EXPECT_EQ(engine.last_error(), "listener pose is invalid or audio is unavailable");
        EXPECT_FALSE(engine.is_available());
    }
}

// Before the game's first listener pose a positioned sound is silent even right beside the default
// listener; a stopped sound is gone: its handle names nothing.
TEST(SoundEngine, PositionedSoundIsSilentWithoutAPoseAndAStoppedOneIsGone) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest near = folder.add_fixture("near.ogg", "tone_1000hz_48k_mono.ogg");
    near.is_3d = true;
    near.looped = true;
    // One metre away is the default minimum distance, where the distance gain would be full.
    // Silence can therefore only come from the missing pose.
    near.position = {0.0f, 1.0f, 0.0f};
    const std::uint32_t handle = engine.play(near);
    ASSERT_NE(handle, 0u) << engine.last_error();
    const std::vector<float> out = audio.sink.pull(tenth);
    EXPECT_LT(tone_amplitude(out, 2, 0, 1000.0), 0.002);
    EXPECT_LT(tone_amplitude(out, 2, 1, 1000.0), 0.002);

    EXPECT_TRUE(engine.stop("res", handle));
    // A stop takes the sound out of the count at once, with no reaping needed.
    EXPECT_EQ(engine.live_sounds(), 0u);
    EXPECT_FALSE(engine.stop("res", handle));
    EXPECT_FALSE(engine.volume_of("res", handle).has_value());
}

// The position and distance setters act on what is heard: moved past its maximum distance, or
// given a maximum short of where it is, a positioned sound goes silent.
TEST(SoundEngine, PositionAndDistanceSettersChangeWhatIsHeard) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest placed = folder.add_fixture("placed.ogg", "tone_1000hz_48k_mono.ogg");
    placed.is_3d = true;
    placed.looped = true;
    // Straight ahead of the listener, so both channels are equal and measuring the left one is
    // enough. With the default range of 1 to 50 m the gain is 1 - 29 / 49 = 0.408, times 0.707 for
    // the centre pan.
    placed.position = {30.0f, 0.0f, 0.0f};
    engine.set_listener_pose({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    const std::uint32_t handle = engine.play(placed);
    ASSERT_NE(handle, 0u) << engine.last_error();
    // Pulls twice and measures the second block only, so a gain still moving after a setter does
    // not blur the result.
    const auto heard = [&] {
        audio.sink.pull(tenth);
        return tone_amplitude(audio.sink.pull(tenth), 2, 0, 1000.0);
    };
    EXPECT_GT(heard(), 0.05) << "30 m of 1..50 m";
    // Past the maximum the gain has to stop at 0: the plain linear formula would give 1 - 59 / 49,
    // a negative gain that is heard as an inverted tone.
    ASSERT_TRUE(engine.set_3d_position("res", handle, 60.0f, 0.0f, 0.0f));
    EXPECT_LT(heard(), 0.002) << "60 m";
    ASSERT_TRUE(engine.set_3d_position("res", handle, 30.0f, 0.0f, 0.0f));
    EXPECT_GT(heard(), 0.05) << "back at 30 m";
    // The sound stays put at 30 m and only its range shrinks, so the new distances must reach a
    // sound that is already playing.
    ASSERT_TRUE(engine.set_3d_distance("res", handle, 1.0f, 20.0f));
    EXPECT_LT(heard(), 0.002) << "30 m of 1..20 m";
}

TEST(SoundEngine, LimitsPerResourceAndInAll) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    // Keeps the newest handle, so its final value tells how many handles were given out.
    std::uint32_t last = 0;
    for (int resource = 0; resource < 4; ++resource) {
        request.owner = "r" + std::to_string(resource);
        for (std::size_t i = 0; i < max_sounds_per_resource; ++i) {
            last = engine.play(request);
            ASSERT_NE(last, 0u) << engine.last_error();
        }
        // Tried with the first resource only, while the total is still far below the global limit,
        // so the refusal can only be the resource's own.
        if (resource == 0) {
            EXPECT_EQ(engine.play(request), 0u);
            EXPECT_EQ(engine.last_error(), "resource sound limit reached");
        }
    }
    // Four full resources make 512 sounds, 128 each. The refused play in between used up no
    // handle, or this would be 513.
    EXPECT_EQ(last, 512u);  // handles count up from 1
    // A resource with no sounds of its own, so only the global limit can refuse it.
    request.owner = "r9";
    EXPECT_EQ(engine.play(request), 0u);
    EXPECT_EQ(engine.last_error(), "global sound limit reached");

    // Finished sounds count until they are reaped.
    audio.sink.pull(48000 + 4800);
    EXPECT_EQ(engine.play(request), 0u);
    engine.reap_finished_sounds();
    EXPECT_EQ(engine.live_sounds(), 0u);
    // The two refused plays above did not move the counter either: the next handle follows 512
    // directly.
    EXPECT_EQ(engine.play(request), 513u);
}

// A handle still in use is never handed out again, also when the counter comes back to it (after
// 2^32 - 1 plays; here set by the test), and 0 is never a handle.
TEST(SoundEngine, ALiveSoundsHandleIsNotHandedOutAgain) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    // Looping keeps the sounds alive, so their handles stay taken for the whole test.
    request.looped = true;
    request.volume = 0.25f;
    const std::uint32_t first = engine.play(request);
    ASSERT_EQ(first, 1u) << engine.last_error();
    // Puts the counter back on 1, which the first sound still holds, so the next play has to step
    // over it to 2.
    engine.set_next_handle(first);
    // A different volume tells the sounds apart: had the second play replaced the first, handle 1
    // would now report 0.75.
    request.volume = 0.75f;
    EXPECT_EQ(engine.play(request), 2u);
    EXPECT_EQ(engine.volume_of("res", first), 0.25f) << "the first sound is still its own";
    EXPECT_EQ(engine.live_sounds(), 2u);
    // The largest 32-bit value is itself a valid handle; the counter wraps to 0 after it.
    engine.set_next_handle(4294967295u);
    EXPECT_EQ(engine.play(request), 4294967295u);
    EXPECT_EQ(engine.play(request), 3u) << "past the last handle: 0, 1 and 2 are skipped";
}

TEST(SoundEngine, HandlesOfAnotherResourceAreRefused) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    // Made a 3D sound so that the position and distance setters have no other ground for refusal
    // than the owner or handle.
    request.is_3d = true;
    const std::uint32_t handle = engine.play(request);
    ASSERT_NE(handle, 0u) << engine.last_error();

    // All operations are brought to one yes-or-no form, with an optional result counting as yes
    // when it holds a value. The queries must also report the refusal in last_error, not just
    // return nothing.
    const std::function<bool(const std::string&, std::uint32_t)> operations[] = {
        [&](const std::string& r, std::uint32_t h) { return engine.stop(r, h); },
        [&](const std::string& r, std::uint32_t h) { return engine.set_volume(r, h, 0.5f); },
        [&](const std::string& r, std::uint32_t h) { return engine.set_paused(r, h, true); },
        [&](const std::string& r, std::uint32_t h) { return engine.set_looped(r, h, true); },
        [&](const std::string& r, std::uint32_t h) { return engine.set_3d_position(r, h, 1, 2, 3); },
        [&](const std::string& r, std::uint32_t h) { return engine.set_3d_distance(r, h, 2, 3); },
        [&](const std::string& r, std::uint32_t h) { return engine.volume_of(r, h).has_value(); },
        [&](const std::string& r, std::uint32_t h) { return engine.is_paused(r, h).has_value(); },
        [&](const std::string& r, std::uint32_t h) { return engine.is_playing(r, h); },
    };
    for (std::size_t i = 0; i < std::size(operations); ++i) {
        // Covers a foreign owner with a real handle, the handle 0, a number not given out yet, and
        // an owner name that is only the beginning of the right one, which a prefix comparison
        // would let through.
        for (const auto& [resource, h] : {std::pair<std::string, std::uint32_t>{"other", handle}, {"res", 0u},
                                          {"res", handle + 1}, {"re", handle}}) {
            EXPECT_FALSE(operations[i](resource, h)) << i << " " << resource << " " << h;
            EXPECT_EQ(engine.last_error(), "sound handle is not owned by this resource") << i;
        }
    }
    EXPECT_EQ(engine.release_owned_by("other"), 0u);
    // After 36 refused calls, stop and pause among them, and a release for the other owner, the
    // sound must still be playing.
    EXPECT_TRUE(engine.is_playing("res", handle));
}

TEST(SoundEngine, ParameterChecks) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest base = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    base.is_3d = true;
    using Change = std::function<void(SoundPlayRequest&)>;
    // Each row changes a valid 3D request in one respect and says whether it still passes. Limits
    // are tried on both sides, so moving a bound or making it exclusive fails a named row.
    const struct {
        const char* name;
        Change change;
        bool accepted;
    } plays[] = {
        {"volume 0", [](SoundPlayRequest& r) { r.volume = 0.0f; }, true},
        {"volume 1", [](SoundPlayRequest& r) { r.volume = 1.0f; }, true},
        {"volume NaN", [](SoundPlayRequest& r) { r.volume = NAN; }, false},
        {"volume -0.1", [](SoundPlayRequest& r) { r.volume = -0.1f; }, false},
        {"volume 1.0001", [](SoundPlayRequest& r) { r.volume = 1.0001f; }, false},
        {"distances 0.01..10000", [](SoundPlayRequest& r) { r.min_distance = 0.01f, r.max_distance = 10000.0f; }, true},
        {"equal distances", [](SoundPlayRequest& r) { r.min_distance = r.max_distance = 5.0f; }, false},
        {"min distance 0", [](SoundPlayRequest& r) { r.min_distance = 0.0f; }, false},
        {"max distance 10001", [](SoundPlayRequest& r) { r.max_distance = 10001.0f; }, false},
        {"position 1000000", [](SoundPlayRequest& r) { r.position[2] = 1000000.0f; }, true},
        {"position 1000000.1", [](SoundPlayRequest& r) { r.position[2] = 1000000.1f; }, false},
        {"2D with infinite position", [](SoundPlayRequest& r) { r.is_3d = false, r.position[0] = INFINITY; }, false},
        {"2D ignores distances", [](SoundPlayRequest& r) { r.is_3d = false, r.min_distance = 0.0f; }, true},
        {"empty owner", [](SoundPlayRequest& r) { r.owner.clear(); }, false},
        {"owner with NUL", [](SoundPlayRequest& r) { r.owner = std::string("a\0b", 3); }, false},
        {"owner of 255 bytes", [](SoundPlayRequest& r) { r.owner = std::string(255, 'o'); }, true},
        {"owner of 256 bytes", [](SoundPlayRequest& r) { r.owner = std::string(256, 'o'); }, false},
    };
    for (const auto& c : plays) {
        // A fresh copy each round, so one row's change does not carry over into the next.
        SoundPlayRequest request = base;
        c.change(request);
        const std::uint32_t handle = engine.play(request);
        EXPECT_EQ(handle != 0, c.accepted) << c.name << ": " << engine.last_error();
        // A bad owner is reported with a message of its own, so rows with an empty, too long or
        // NUL-holding owner are left out of this comparison.
        if (!c.accepted && !request.owner.empty() && request.owner.size() <= 255 && request.owner.find('\0') == std::string::npos) {
            EXPECT_EQ(engine.last_error(), "audio playback parameters are invalid") << c.name;
        }
    }
    EXPECT_EQ(engine.play(SoundPlayRequest{}), 0u);
    EXPECT_EQ(engine.last_error(), "audio owner resource is invalid");

    const std::uint32_t placed = engine.play(base);
    SoundPlayRequest flat_request = base;
    flat_request.is_3d = false;
    const std::uint32_t flat = engine.play(flat_request);
    // The volume row names a foreign owner and still expects the volume message: the value is
    // checked before the handle is looked up. The 2D rows pass good values, so only the kind of
    // sound is left to refuse.
    const struct {
        const char* name;
        std::function<bool()> call;
        const char* error;
    } setters[] = {
        {"volume 2", [&] { return engine.set_volume("other", placed, 2.0f); }, "sound volume must be between 0 and 1"},
        {"NaN position", [&] { return engine.set_3d_position("res", placed, NAN, 0, 0); },
         "3D sound position must be finite"},
        {"equal distances", [&] { return engine.set_3d_distance("res", placed, 5, 5); },
         "3D sound distances must satisfy 0.01 <= min < max <= 10000"},
        {"2D position", [&] { return engine.set_3d_position("res", flat, 1, 2, 3); }, "sound is not a 3D sound"},
        {"2D distances", [&] { return engine.set_3d_distance("res", flat, 1, 2); }, "sound is not a 3D sound"},
    };
    for (const auto& c : setters) {
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(engine.last_error(), c.error) << c.name;
    }
    // The outermost allowed distances and position are accepted by the setters just as by play.
    EXPECT_TRUE(engine.set_3d_distance("res", placed, 0.01f, 10000.0f));
    EXPECT_TRUE(engine.set_3d_position("res", placed, -1000000.0f, 0, 0));
    EXPECT_EQ(engine.last_error(), "");
    // Every good call clears the last refusal, the handle calls too.
    EXPECT_FALSE(engine.set_volume("res", placed, 2.0f));
    EXPECT_TRUE(engine.set_paused("res", placed, true));
    EXPECT_EQ(engine.last_error(), "");
}

TEST(SoundEngine, FinishedSoundsAreReapedButNotPausedOrLoopedOnes) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    SoundPlayRequest request = folder.add_fixture("short.ogg", "tone_440hz_48k_stereo.ogg");  // 0.5 s
    const std::uint32_t ends = engine.play(request);
    const std::uint32_t paused = engine.play(request);
    request.looped = true;
    const std::uint32_t looped = engine.play(request);
    ASSERT_NE(looped, 0u) << engine.last_error();
    EXPECT_TRUE(engine.set_paused("res", paused, true));
    // Pausing a paused sound succeeds again and changes nothing.
    EXPECT_TRUE(engine.set_paused("res", paused, true));
    EXPECT_EQ(engine.is_paused("res", paused), true);
    EXPECT_FALSE(engine.is_playing("res", paused));

    const std::vector<float> first = audio.sink.pull(tenth);
    // The looped and the unlooped sound started together, so their tones are in phase and their
    // amplitudes add up: 2 * 0.5 * 0.9 = 0.9. The paused sound adds nothing.
    EXPECT_NEAR(tone_amplitude(first, 2, 0, 440.0), 2 * 0.5 * master_headroom, 0.05);  // two sounds play
    // 4800 + 24000 = 28800 frames have now been pulled, past the 24000 of the file: the plain
    // sound has ended and the looped one has begun again.
    audio.sink.pull(24000);
    EXPECT_FALSE(engine.is_playing("res", ends));
    EXPECT_TRUE(engine.is_playing("res", looped));
    engine.reap_finished_sounds();
    EXPECT_EQ(engine.live_sounds(), 2u);
    // Reaping ended this handle, so it is refused like one that was never given out.
    EXPECT_FALSE(engine.stop("res", ends));

    // The paused sound plays on from where it stood, to its end.
    EXPECT_TRUE(engine.set_paused("res", paused, false));
    EXPECT_TRUE(engine.is_playing("res", paused));
    // The sound was paused before the first pull and stands at frame 0, so it needs its full 24000
    // frames; the extra tenth takes it past the end.
    audio.sink.pull(24000 + tenth);
    engine.reap_finished_sounds();
    EXPECT_EQ(engine.live_sounds(), 1u);
    // Turning looping off does not cut the sound short: it plays to its next end, at most 24000
    // frames away, and can be reaped after that.
    EXPECT_TRUE(engine.set_looped("res", looped, false));
    audio.sink.pull(24000 + tenth);
    engine.reap_finished_sounds();
    EXPECT_EQ(engine.live_sounds(), 0u);
}

// Reaping takes only sounds that are neither paused nor looped: one paused, or set to loop, after
// it reached its end stays.
TEST(SoundEngine, AnEndedSoundPausedOrLoopedAfterwardsIsKept) {
    SoundFolder folder;
    NullSinkEngine audio;
    ClientAudioEngine& engine = *audio.engine;
    const SoundPlayRequest request = folder.add_fixture("short.ogg", "tone_440hz_48k_stereo.ogg");  // 0.5 s
    const std::uint32_t paused = engine.play(request);
    const std::uint32_t looped = engine.play(request);
    ASSERT_NE(looped, 0u) << engine.last_error();
    audio.sink.pull(24000 + tenth);
    ASSERT_FALSE(engine.is_playing("res", paused));
    // Both calls come after the end but before reaping. An ended sound still has its handle until
    // then, and reaping goes by the flags as they are now, not as they were at the end.
    EXPECT_TRUE(engine.set_paused("res", paused, true));
    EXPECT_TRUE(engine.set_looped("res", looped, true));
    engine.reap_finished_sounds();
    EXPECT_EQ(engine.live_sounds(), 2u);
    EXPECT_EQ(engine.is_paused("res", paused), true);
}

TEST(SoundEngine, UnavailableDeviceMakesEveryPlayFail) {
    SoundFolder folder;
    Platform::Audio::NullSink sink;
    // Building the engine on a device that will not open still yields a usable object; the cause
    // shows up in the error of each play and in the description.
    sink.fail_open("no device here");
    auto engine = make_audio_engine({sink.opener()});
    const SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    EXPECT_EQ(engine->play(request), 0u);
    EXPECT_EQ(engine->last_error(), "audio context initialization failed: no device here");
    EXPECT_EQ(engine->describe_output(), "Audio output unavailable: audio context initialization failed: no device here");
    // The pose itself is valid. Without a device it is refused with the same message as a bad
    // pose, so callers cannot tell the two cases apart by the text.
    engine->set_listener_pose({0, 0, 0}, {1, 0, 0});
    EXPECT_EQ(engine->last_error(), "listener pose is invalid or audio is unavailable");

    // The working engine reports two channels at 48000 Hz, which is what the frame counts and
    // channel numbers in these tests rest on.
    NullSinkEngine working;
    EXPECT_EQ(working.engine->describe_output(),
              "Audio output role=console backend=null device=\"Null Sink\" channels=2 rate=48000 format=f32 "
              "masterHeadroom=0.900000");
}

TEST(SoundEngine, OpenFileLimitCoversEverySoundAndCachedFile) {
    NullSinkEngine audio;
    // Two files for each live sound and 64 more: with 512 live sounds that makes at least 1088.
    EXPECT_GE(raise_open_file_limit(0), 2 * max_live_sounds + 64);
}

}  // namespace
}  // namespace VekMP::Client::Testing

namespace VekMP::Client::Testing {
namespace {

// A constant source of interleaved frames.
class ConstantSource : public AudioSource {
public:
    // The number of values in the frame is also the channel count that the source reports.
    explicit ConstantSource(std::vector<float> frame) : frame_(std::move(frame)) {}
    // Delivers the full count asked for and does not look at the length, so a read never comes up
    // short. The buffer must hold frames times channels floats.
    AudioResult read(float* out, std::uint64_t frames, std::uint64_t& frames_read) override {
        for (std::uint64_t i = 0; i < frames; ++i)
            for (std::size_t c = 0; c < frame_.size(); ++c) out[i * frame_.size() + c] = frame_[c];
        frames_read = frames;
        cursor_ += frames;
        return AudioResult::success;
    }
    // Any position is accepted; as all frames are alike, only the reported cursor changes.
    AudioResult seek(std::uint64_t frame) override {
        cursor_ = frame;
        return AudioResult::success;
    }
    SourceFormat data_format() const override {
        return {SampleFormat::f32, static_cast<std::uint32_t>(frame_.size()), 48000};
    }
    std::uint64_t cursor() const override { return cursor_; }
    AudioResult length(std::uint64_t& frames) const override {
        // About 1.07 billion frames, over six hours at 48 kHz, so the few frames rendered here
        // stay far from an end.
        frames = 1u << 30;
        return AudioResult::success;
    }

private:
    std::vector<float> frame_;
    // Counted in frames, not in single samples.
    std::uint64_t cursor_ = 0;
};

// A sound of several channels on a one-channel device is their average, not their sum.
TEST(SoundMixer, ChannelsDownMixedToMonoAreAveraged) {
    // The first frame averages to 0.5 where a sum would give 1.0; the second averages 1.2 / 4 =
    // 0.3. Its unequal values also show that each channel has the same weight, and not just the
    // first two.
    for (const std::vector<float>& frame : {std::vector<float>{0.5f, 0.5f}, std::vector<float>{0.6f, 0.3f, 0.0f, 0.3f}}) {
        // The same rate as the source, so no resampling touches the values.
        Mixer mixer(48000, 1);
        ConstantSource source(frame);
        const Mixer::VoiceId voice = mixer.add_voice(source, false);
        ASSERT_TRUE(mixer.set_playing(voice, true));
        std::vector<float> out(64, 0.0f);
        // With one channel the number of floats equals the number of frames, so the buffer size
        // can be passed as it is.
        mixer.render(out.data(), out.size());
        // The plain average is expected, without the master headroom that the engine tests
        // multiply by.
        EXPECT_NEAR(out[10], frame.size() == 2 ? 0.5f : 0.3f, 1e-6) << frame.size() << " channels";
        // The source is declared after the mixer and so is destroyed first; taking the voice out
        // here keeps the mixer from holding a source that is gone.
        mixer.remove_voice(voice);
    }
}

}  // namespace
}  // namespace VekMP::Client::Testing
