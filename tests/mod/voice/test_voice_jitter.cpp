// Voice packets, the per-speaker jitter buffer and decoding, the capture ring and the mix,
// driven directly without threads or devices.

#include <gtest/gtest.h>

#include <functional>

#include "protocol/voice_packets.hpp"
#include "protocol/packet.hpp"
#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

constexpr std::uint32_t kSpeaker = 7;

TEST(VoicePackets, FrameChecks) {
    const std::uint8_t payload[513] = {1, 2, 3};
    const auto good = Voice::encode_frame({kSpeaker, 1, 0, 2, payload, 3});
    ASSERT_TRUE(Voice::decode_frame(good.data(), good.size()));
    using Change = std::function<void(std::vector<std::uint8_t>&)>;
    const struct {
        const char* name;
        Change change;
    } refused[] = {
        {"payload 0", [](auto& p) { Voice::write_le<std::uint16_t>(p.data(), 21, 0); p.resize(25); }},
        {"payload 513", [&](auto& p) { p = Voice::encode_frame({kSpeaker, 1, 0, 2, payload, 513}); }},
        {"flags 4", [](auto& p) { p[23] = 4; }},
        {"480 samples", [](auto& p) { Voice::write_le<std::uint16_t>(p.data(), 19, 480); }},
        {"length disagrees", [](auto& p) { p.push_back(0); }},
        {"speaker 0", [](auto& p) { Voice::write_le<std::uint32_t>(p.data(), 7, 0); }},
        {"version 3", [](auto& p) { p[4] = 3; }},
        {"short", [](auto& p) { p.resize(20); }},
    };
    for (const auto& c : refused) {
        auto packet = good;
        c.change(packet);
        EXPECT_FALSE(Voice::decode_frame(packet.data(), packet.size())) << c.name;
    }
}

struct JitterFixture {
    std::unique_ptr<VoiceEngine> voice = create_voice_engine();
    VoiceStreams streams;
    std::vector<std::vector<std::uint8_t>> frames = tone_frames(200);
    VoiceSpeakerSlot* slot() { return find_voice_speaker(*voice, kSpeaker); }
    void receive(std::uint32_t sequence, std::uint64_t now, std::uint8_t flags = 2) {
        receive(sequence, now, frames.at(sequence % frames.size()), flags);
    }
    void receive(std::uint32_t sequence, std::uint64_t now, const std::vector<std::uint8_t>& payload, std::uint8_t flags = 2) {
        receive_voice_frame(*voice, kSpeaker, sequence, flags, payload.data(), payload.size(), now, streams);
    }
    std::uint64_t decoded() const { return voice->counters[decoded_frames]; }
    void drain() { slot()->ring_read.store(slot()->ring_write.load()); }
};

TEST(VoiceJitter, PlayOutStartsWithThreeFramesOrAfter70ms) {
    JitterFixture f;
    f.receive(1, 1000);
    f.receive(2, 1000);
    play_out_voice_streams(*f.voice, 1000, f.streams);
    EXPECT_EQ(f.decoded(), 0u);
    f.receive(3, 1005);
    play_out_voice_streams(*f.voice, 1005, f.streams);
    EXPECT_EQ(f.decoded(), 3u);

    JitterFixture single;
    single.receive(1, 1000);
    play_out_voice_streams(*single.voice, 1069, single.streams);
    EXPECT_EQ(single.decoded(), 0u);
    play_out_voice_streams(*single.voice, 1070, single.streams);
    EXPECT_EQ(single.decoded(), 1u);
}

// A missing frame waits for its packet, then is given up: rebuilt from the next frame's FEC data
// when that frame carries it (flag 2), else concealed by the decoder. The rebuilt frame is the
// sender's frame 2 as the FEC data has it: closer to it than the concealed one, and not the same.
TEST(VoiceJitter, MissingFrameWaitsThenIsRebuiltFromTheNextFrame) {
    std::vector<float> rebuilt[2];  // frame 2 as played: with FEC data, concealed
    const std::uint8_t modes[2] = {2, 0};
    for (int mode = 0; mode < 2; ++mode) {
        const std::uint8_t flags = modes[mode];
        JitterFixture f;
        f.receive(1, 1000, flags);
        f.receive(3, 1000, flags);
        f.receive(4, 1000, flags);
        play_out_voice_streams(*f.voice, 1000, f.streams);
        EXPECT_EQ(f.decoded(), 1u);  // 2 is missing and 3 arrived just now: wait
        play_out_voice_streams(*f.voice, 1069, f.streams);
        EXPECT_EQ(f.decoded(), 1u);
        play_out_voice_streams(*f.voice, 1070, f.streams);
        EXPECT_EQ(f.decoded(), 4u);  // 2 given up and rebuilt, then 3 and 4
        const float* second = f.slot()->ring[(f.slot()->ring_read.load() + 1) % kVoicePlaybackRingFrames];
        rebuilt[mode].assign(second, second + kVoiceFrameSamples);
        f.receive(2, 1071, flags);   // too late now
        f.receive(5, 1071, flags);
        play_out_voice_streams(*f.voice, 1071, f.streams);
        EXPECT_EQ(f.decoded(), 5u);
    }
    // Frame 2 as a decoder that had every frame plays it.
    JitterFixture f;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, nullptr);
    ASSERT_NE(decoder, nullptr);
    std::vector<float> sent(kVoiceFrameSamples);
    for (int frame = 1; frame <= 2; ++frame)
        ASSERT_GT(opus_decode_float(decoder, f.frames[frame].data(), static_cast<opus_int32>(f.frames[frame].size()), sent.data(),
                                    static_cast<int>(kVoiceFrameSamples), 0),
                  0);
    opus_decoder_destroy(decoder);
    const auto distance = [&](const std::vector<float>& a) {
        double sum = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - sent[i]) * (a[i] - sent[i]);
        return std::sqrt(sum / static_cast<double>(a.size()));
    };
    EXPECT_NE(rebuilt[0], rebuilt[1]) << "the FEC data was not used";
    EXPECT_LT(distance(rebuilt[0]), distance(rebuilt[1]));
}

TEST(VoiceJitter, QueueKeepsSixteenAndJumpsRestartTheStream) {
    JitterFixture f;
    f.receive(1, 1000);
    play_out_voice_streams(*f.voice, 1100, f.streams);
    EXPECT_EQ(f.decoded(), 1u);
    // 17 queued behind the missing 2: the oldest (3) is pushed out.
    for (std::uint32_t s = 3; s <= 19; ++s) f.receive(s, 1100);
    EXPECT_EQ(f.streams.at(kSpeaker)->queue.size(), 16u);
    EXPECT_EQ(f.streams.at(kSpeaker)->queue.begin()->first, 4u);

    // A jump ahead by more than 64 starts the stream over at the new frame.
    f.drain();
    f.receive(5000, 1200);
    EXPECT_EQ(f.streams.at(kSpeaker)->next_sequence, 5000u);
    EXPECT_EQ(f.streams.at(kSpeaker)->queue.size(), 1u);
    // A restarted sender (far behind) starts over too instead of being dropped as late.
    f.receive(1, 1300);
    f.receive(2, 1300);
    f.receive(3, 1300);
    EXPECT_EQ(f.streams.at(kSpeaker)->next_sequence, 1u);
    const std::uint64_t before = f.decoded();
    play_out_voice_streams(*f.voice, 1300, f.streams);
    EXPECT_EQ(f.decoded(), before + 3);
    // A small step back is late.
    f.receive(3, 1300);
    f.receive(2, 1300);
    EXPECT_TRUE(f.streams.at(kSpeaker)->queue.empty());
}

// A stream idle with an empty queue for more than 30 s is removed (its decoder with it); a frame
// received meanwhile keeps it another 30 s.
TEST(VoiceJitter, IdleStreamsGoAfterThirtySeconds) {
    struct Case {
        const char* what;
        std::uint64_t late_frame;  // when frame 4 arrives; 0: never
        std::uint64_t kept_at, gone_at;
    };
    const Case cases[] = {
        {"idle since 1000", 0, 31000, 31001},
        {"a frame at 29 s", 30000, 60000, 60001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JitterFixture f;
        for (std::uint32_t s = 1; s <= 3; ++s) f.receive(s, 1000);
        play_out_voice_streams(*f.voice, 1000, f.streams);
        if (c.late_frame != 0) {
            play_out_voice_streams(*f.voice, 29000, f.streams);
            f.receive(4, c.late_frame);
            play_out_voice_streams(*f.voice, c.late_frame, f.streams);
        }
        play_out_voice_streams(*f.voice, c.kept_at, f.streams);
        ASSERT_EQ(f.streams.count(kSpeaker), 1u) << "idle for 30 s, not more";
        EXPECT_TRUE(f.streams.at(kSpeaker)->queue.empty());
        play_out_voice_streams(*f.voice, c.gone_at, f.streams);
        EXPECT_EQ(f.streams.count(kSpeaker), 0u);
        EXPECT_EQ(f.decoded(), c.late_frame != 0 ? 4u : 3u);
    }
}

// Once the ring holds a frame to play, quiet frames are left out, so a backlog queued by a burst
// or a late device drains in a pause; speech is queued whatever the ring holds.
TEST(VoiceJitter, QuietFramesAreLeftOutOnlyWhileTheRingHoldsOne) {
    JitterFixture f;
    const auto quiet = tone_frames(8, 1000.0, 0.0f);
    for (std::uint32_t s = 1; s <= 3; ++s) f.receive(s, 1000, quiet[s]);
    play_out_voice_streams(*f.voice, 1000, f.streams);
    EXPECT_EQ(f.decoded(), 1u);
    EXPECT_EQ(f.voice->quiet_frames_skipped, 2u);
    EXPECT_EQ(ring_frames(*f.slot()), 1u);
    for (std::uint32_t s = 4; s <= 6; ++s) f.receive(s, 1020);
    play_out_voice_streams(*f.voice, 1020, f.streams);
    EXPECT_EQ(ring_frames(*f.slot()), 4u);
    EXPECT_EQ(f.voice->quiet_frames_skipped, 2u);
    // The device took everything: the next quiet frame is played.
    f.drain();
    f.receive(7, 1040, quiet[7]);
    play_out_voice_streams(*f.voice, 1040, f.streams);
    EXPECT_EQ(ring_frames(*f.slot()), 1u);
    EXPECT_EQ(f.voice->quiet_frames_skipped, 2u);
}

TEST(VoiceCapture, CallbacksFillTwentyMillisecondFramesOnlyWhileTransmitting) {
    auto voice = create_voice_engine();
    voice->running = true;
    voice->transmit = true;
    std::vector<float> block(441, 0.25f);
    // Not authenticated yet: nothing is kept.
    for (int i = 0; i < 3; ++i) on_voice_capture_data(*voice, block.data(), block.size());
    EXPECT_EQ(voice->counters[capture_frames_queued], 0u);
    EXPECT_EQ(voice->capture_accumulated, 0u);
    voice->authenticated = true;
    for (int i = 0; i < 5; ++i) on_voice_capture_data(*voice, block.data(), block.size());  // 2205 samples
    EXPECT_EQ(voice->counters[capture_frames_queued], 2u);
    EXPECT_EQ(voice->capture_accumulated, 2205u - 1920u);
    // Releasing the key drops the partial frame.
    voice->transmit = false;
    on_voice_capture_data(*voice, block.data(), block.size());
    EXPECT_EQ(voice->capture_accumulated, 0u);
    // With nobody reading, the ring holds 31 frames and counts the rest as dropped.
    voice->transmit = true;
    std::vector<float> frame(960, 0.5f);
    for (int i = 0; i < 40; ++i) on_voice_capture_data(*voice, frame.data(), frame.size());
    EXPECT_EQ(voice->counters[capture_frames_queued], 31u);
    EXPECT_EQ(voice->counters[capture_frames_dropped], 11u);
    voice->running = false;
}

struct MixFixture {
    std::unique_ptr<VoiceEngine> voice = create_voice_engine();
    MixFixture() {
        voice->running = true;
        set_voice_listener_pose(*voice, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    }
    ~MixFixture() { voice->running = false; }
    // A speaker with one frame of constant 0.5 in its ring.
    VoiceSpeakerSlot& speaker(std::uint32_t id, std::array<float, 3> position, std::uint64_t age_ms = 0) {
        set_voice_speaker_position(*voice, id, position);
        VoiceSpeakerSlot& slot = *find_voice_speaker(*voice, id);
        slot.position_ms = voice_now_ms() - age_ms;
        slot.range = 1600.0f;
        std::fill(std::begin(slot.ring[0]), std::end(slot.ring[0]), 0.5f);
        slot.ring_read = 0;
        slot.ring_write = 1;
        return slot;
    }
    std::pair<float, float> mix() {
        std::vector<float> out(2 * 480);
        mix_voice_playback(*voice, out.data(), 480);
        return {out[0], out[1]};
    }
};

TEST(VoiceMix, DistanceGainAndPan) {
    const float side = std::sqrt(0.5f);
    const struct {
        const char* name;
        std::array<float, 3> position;
        std::uint64_t age_ms;
        float left, right;
    } cases[] = {
        {"ahead at 80", {80, 0, 0}, 0, 0.5f * side, 0.5f * side},
        {"halfway", {840, 0, 0}, 0, 0.5f * 0.25f * side, 0.5f * 0.25f * side},
        {"just inside the range", {1599, 0, 0}, 0, 0.5f * 0.08f * side, 0.5f * 0.08f * side},
        {"beyond the range", {1700, 0, 0}, 0, 0.0f, 0.0f},
        {"to the right", {0, 50, 0}, 0, 0.0f, 0.5f},
        {"to the left", {0, -50, 0}, 0, 0.5f, 0.0f},
        {"a position 700 ms old still places it", {0, 50, 0}, 700, 0.0f, 0.5f},
        {"an older position: full and centred", {0, 50, 0}, 800, 0.5f * side, 0.5f * side},
        {"an older position beyond the range: full and centred", {1700, 0, 0}, 6000, 0.5f * side, 0.5f * side},
    };
    for (const auto& c : cases) {
        MixFixture f;
        f.speaker(9, c.position, c.age_ms);
        const auto [left, right] = f.mix();
        EXPECT_NEAR(left, c.left, 1e-4) << c.name;
        EXPECT_NEAR(right, c.right, 1e-4) << c.name;
    }
}

TEST(VoiceMix, ModesFlagsAndUnknownPositions) {
    const float side = std::sqrt(0.5f);
    const struct {
        const char* name;
        std::function<void(VoiceSpeakerSlot&)> change;
        float each;
    } cases[] = {
        {"mode 0", [](VoiceSpeakerSlot& s) { s.mode = 0; }, 0.0f},
        {"not audible", [](VoiceSpeakerSlot& s) { s.flags = 0; }, 0.0f},
        {"mode 2: full and centred far away", [](VoiceSpeakerSlot& s) { s.mode = 2; s.position[0] = 90000.0f; }, 0.5f * side},
        {"no position known: full and centred", [](VoiceSpeakerSlot& s) { s.position_known = false; }, 0.5f * side},
        {"position time in the future: full and centred", [](VoiceSpeakerSlot& s) { s.position_ms = voice_now_ms() + 5000; }, 0.5f * side},
        {"a position not finite: full and centred", [](VoiceSpeakerSlot& s) { s.position[0] = INFINITY; }, 0.5f * side},
        {"peer gain 2", [](VoiceSpeakerSlot& s) { s.gain = 2.0f; }, 1.0f * side},
    };
    for (const auto& c : cases) {
        MixFixture f;
        VoiceSpeakerSlot& slot = f.speaker(9, {40, 0, 0});
        c.change(slot);
        const auto [left, right] = f.mix();
        EXPECT_NEAR(left, c.each, 1e-4) << c.name;
        EXPECT_NEAR(right, c.each, 1e-4) << c.name;
    }
    // A speaker out of earshot is silent, and what it said then is not played once it comes near.
    MixFixture far;
    VoiceSpeakerSlot& slot = far.speaker(9, {1700, 0, 0});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(far.mix(), (std::pair<float, float>{0.0f, 0.0f}));  // its one frame
    slot.position[0] = 40.0f;
    EXPECT_EQ(far.mix(), (std::pair<float, float>{0.0f, 0.0f})) << "its ring was drained while silent";
    MixFixture off;
    off.speaker(9, {40, 0, 0});
    off.voice->enabled = false;
    EXPECT_EQ(off.mix(), (std::pair<float, float>{0.0f, 0.0f}));
}

TEST(VoiceSlots, OwnIdNeverClaimedAndSlotsRunOut) {
    auto voice = create_voice_engine();
    voice->own_player_id = 5;
    EXPECT_EQ(find_or_claim_voice_speaker(*voice, 5), nullptr);
    EXPECT_EQ(find_or_claim_voice_speaker(*voice, 0), nullptr);
    for (std::uint32_t id = 100; id < 100 + kVoiceSpeakerSlots; ++id) ASSERT_NE(find_or_claim_voice_speaker(*voice, id), nullptr);
    EXPECT_EQ(find_or_claim_voice_speaker(*voice, 99), nullptr);
    EXPECT_EQ(find_or_claim_voice_speaker(*voice, 100), find_voice_speaker(*voice, 100));
}

// A lookup goes through the slot where the id was last found: ids sharing a hint entry, and a
// slot freed and claimed by another id, still give each id its own slot (or none).
TEST(VoiceSlots, LookupHintsNeverGiveAnotherIdsSlot) {
    auto voice = create_voice_engine();
    const std::uint32_t a = 3, b = 3 + kVoiceSpeakerHints;  // the same hint entry
    VoiceSpeakerSlot* slot_a = find_or_claim_voice_speaker(*voice, a);
    VoiceSpeakerSlot* slot_b = find_or_claim_voice_speaker(*voice, b);
    ASSERT_NE(slot_a, nullptr);
    ASSERT_NE(slot_b, nullptr);
    ASSERT_NE(slot_a, slot_b);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(find_voice_speaker(*voice, a), slot_a);
        EXPECT_EQ(find_voice_speaker(*voice, b), slot_b);
        EXPECT_EQ(find_or_claim_voice_speaker(*voice, a), slot_a);
        EXPECT_EQ(find_or_claim_voice_speaker(*voice, b), slot_b);
    }
    // The slot of a is freed (as a new session does) and the next claim takes it.
    EXPECT_EQ(find_voice_speaker(*voice, a), slot_a);
    slot_a->player_id.store(0);
    EXPECT_EQ(find_voice_speaker(*voice, a), nullptr);
    const std::uint32_t c = 4;
    EXPECT_EQ(find_or_claim_voice_speaker(*voice, c), slot_a);
    EXPECT_EQ(find_voice_speaker(*voice, a), nullptr);
    EXPECT_EQ(find_voice_speaker(*voice, c), slot_a);
    EXPECT_FALSE(is_voice_speaker_active(voice.get(), a));
    EXPECT_NE(find_or_claim_voice_speaker(*voice, a), slot_a);
}

// The status file's backend and device names: escaped when printable UTF-8, else empty.
TEST(VoiceStatusFile, NamesAreEscapedOrEmpty) {
    VoiceStatus status;
    status.backend_name = {"pulse \"A\"\\B", "tab\there"};
    status.device_name = {"Mikrofon (B\xc3\xa4r)", "bad\xff"};
    const std::string text = voice_status_json(status, true);
    EXPECT_NE(text.find("\"captureBackend\": \"pulse \\\"A\\\"\\\\B\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"captureDeviceName\": \"Mikrofon (B\xc3\xa4r)\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"playbackBackend\": \"\","), std::string::npos) << "a control character";
    EXPECT_NE(text.find("\"playbackDeviceName\": \"\","), std::string::npos) << "not UTF-8";
    EXPECT_EQ(text.find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace VekMP::Testing

namespace VekMP::Testing {
namespace {

// A frame already queued is not replaced by a copy; each new frame marks the speaker heard.
TEST(VoiceJitter, DuplicateFrameKeepsTheQueuedOneAndNewFramesMarkTheSpeaker) {
    JitterFixture f;
    f.receive(1, 1000);
    EXPECT_EQ(f.slot()->last_packet_ms, 1000u);
    f.receive(2, 1010);
    EXPECT_EQ(f.slot()->last_packet_ms, 1010u);
    f.receive(1, 1030, f.frames[9], 0);
    const QueuedVoicePacket& queued = f.streams.at(kSpeaker)->queue.at(1);
    EXPECT_EQ(queued.payload, f.frames[1]);
    EXPECT_EQ(queued.flags, 2);
    EXPECT_EQ(queued.receive_ms, 1000u);
}

// One pass decodes four frames at most; a full ring keeps what it holds and loses the newest.
TEST(VoiceJitter, APassDecodesFourFramesAndAFullRingLosesTheNewest) {
    JitterFixture f;
    for (std::uint32_t s = 1; s <= 12; ++s) f.receive(s, 1000);
    play_out_voice_streams(*f.voice, 1000, f.streams);
    EXPECT_EQ(f.decoded(), 4u);
    play_out_voice_streams(*f.voice, 1020, f.streams);
    EXPECT_EQ(ring_frames(*f.slot()), kVoicePlaybackRingFrames - 1);
    EXPECT_EQ(f.decoded(), kVoicePlaybackRingFrames - 1);
    EXPECT_EQ(f.slot()->ring_read.load(), 0u);
}

// A stream started over after a jump decodes with a fresh decoder: its first frame is the one a
// new decoder makes of it.
TEST(VoiceJitter, AJumpStartsTheDecoderAfresh) {
    JitterFixture f;
    for (std::uint32_t s = 1; s <= 3; ++s) f.receive(s, 1000);
    play_out_voice_streams(*f.voice, 1000, f.streams);
    ASSERT_EQ(f.decoded(), 3u);
    f.drain();
    f.receive(5000, 1100, f.frames[10]);
    play_out_voice_streams(*f.voice, 1170, f.streams);
    ASSERT_EQ(f.decoded(), 4u);
    const float* played = f.slot()->ring[f.slot()->ring_read.load()];

    OpusDecoder* decoder = opus_decoder_create(48000, 1, nullptr);
    ASSERT_NE(decoder, nullptr);
    std::vector<float> fresh(kVoiceFrameSamples);
    ASSERT_GT(opus_decode_float(decoder, f.frames[10].data(), static_cast<opus_int32>(f.frames[10].size()), fresh.data(),
                                static_cast<int>(kVoiceFrameSamples), 0),
              0);
    opus_decoder_destroy(decoder);
    EXPECT_EQ(std::vector<float>(played, played + kVoiceFrameSamples), fresh);
}

// Loud speakers together never drive the output past full scale.
TEST(VoiceMix, OutputIsClampedToFullScale) {
    MixFixture f;
    f.speaker(9, {40, 0, 0}).gain = 2.0f;
    f.speaker(10, {40, 0, 0}).gain = 2.0f;
    const auto [left, right] = f.mix();
    EXPECT_EQ(left, 1.0f);
    EXPECT_EQ(right, 1.0f);
}

}  // namespace
}  // namespace VekMP::Testing
