// The network thread's encoding pass, driven directly: at most four frames a pass, numbered
// before encoding, and a ring emptied unsent once the player stops transmitting.

#include <gtest/gtest.h>

#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

struct EncodePass {
    std::unique_ptr<VoiceEngine> voice = create_voice_engine();
    OpusEncoder* encoder = create_voice_encoder();
    std::uint32_t sequence = 0;
    EncodePass() {
        voice->running = true;
        voice->authenticated = true;
        voice->transmit = true;
        voice->capture_active = true;
    }
    ~EncodePass() {
        opus_encoder_destroy(encoder);
        voice->running = false;
    }
    void capture(int frames) {
        std::vector<float> frame(kVoiceFrameSamples);
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 48 < 24) ? 0.3f : -0.3f;
        for (int n = 0; n < frames; ++n) on_voice_capture_data(*voice, frame.data(), frame.size());
    }
    std::uint64_t queued() const {
        return (voice->capture_write + kVoiceCaptureRingFrames - voice->capture_read) % kVoiceCaptureRingFrames;
    }
    // No peer: every encoded frame counts a send failure.
    void pass() { encode_voice_frames(*voice, nullptr, encoder, sequence); }
};

TEST(VoiceEncode, FourFramesAPassThenTheRest) {
    EncodePass p;
    ASSERT_NE(p.encoder, nullptr);
    p.capture(6);
    ASSERT_EQ(p.queued(), 6u);
    p.pass();
    EXPECT_EQ(p.queued(), 2u);
    EXPECT_EQ(p.sequence, 4u);
    EXPECT_EQ(p.voice->counters[encoded_frames], 4u);
    EXPECT_EQ(p.voice->counters[send_failures], 4u);
    EXPECT_EQ(p.voice->counters[sent_frames], 0u);
    p.pass();
    EXPECT_EQ(p.queued(), 0u);
    EXPECT_EQ(p.sequence, 6u);
}

TEST(VoiceEncode, FramesLeftAtTheReleaseAreNeverSent) {
    struct Case {
        const char* what;
        void (*stop)(VoiceEngine&);
    };
    const Case cases[] = {
        {"key released", [](VoiceEngine& v) { v.transmit = false; }},
        {"voice off", [](VoiceEngine& v) { v.enabled = false; }},
        {"capture device gone", [](VoiceEngine& v) { v.capture_active = false; }},
    };
    for (const Case& c : cases) {
        EncodePass p;
        p.capture(3);
        c.stop(*p.voice);
        p.pass();
        EXPECT_EQ(p.queued(), 0u) << c.what;
        EXPECT_EQ(p.sequence, 0u) << c.what;
        // Pressing again: nothing of the earlier talk is left to send.
        p.voice->transmit = true;
        p.voice->enabled = true;
        p.voice->capture_active = true;
        p.pass();
        EXPECT_EQ(p.voice->counters[encoded_frames], 0u) << c.what;
    }
}

}  // namespace
}  // namespace VekMP::Testing
