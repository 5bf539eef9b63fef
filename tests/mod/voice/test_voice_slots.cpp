// Speaker slots: what a claim starts from, and the server's per-speaker settings as stored.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/packet.hpp"
#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

// Starts from make_message, so whatever is not passed in keeps the value it has there.
VoicePeerStatePacket peer_state(std::int32_t id, std::uint8_t mode, std::uint16_t flags, float range, float gain) {
    VoicePeerStatePacket m = make_message<VoicePeerStatePacket>();
    m.player_id = id;
    m.voice_mode = mode;
    m.flags = flags;
    m.hearing_range = range;
    m.gain = gain;
    return m;
}

// A slot freed (as a new session frees them) and claimed by another speaker keeps nothing of
// the one before.
TEST(VoiceSlotClaims, AClaimStartsFromTheClaimValues) {
    auto voice = create_voice_engine();
    VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(*voice, 100);
    ASSERT_NE(slot, nullptr);
    apply_voice_peer_state(*voice, peer_state(100, 2, 3, 500.0f, 0.5f));
    set_voice_speaker_position(*voice, 100, {1.0f, 2.0f, 3.0f});
    // No session has been started on this engine, so the test can write the fields directly. Each
    // value differs from what a claim sets, so a field that is left over shows below.
    slot->speaking = true;
    slot->last_packet_ms = 1234;
    slot->ring_write = 3;
    slot->ring_read = 1;
    slot->cursor = 10;
    // Shows that the settings had reached this slot; without that the checks after the second
    // claim would prove nothing.
    EXPECT_EQ(slot->mode, 2);
    EXPECT_EQ(slot->range, 500.0f);
    EXPECT_EQ(slot->gain, 0.5f);
    EXPECT_EQ(slot->flags, 3);

    // An id of 0 marks a slot as free. Nothing else is cleared here, so the claim itself has to
    // reset the rest.
    slot->player_id.store(0);
    ASSERT_EQ(find_or_claim_voice_speaker(*voice, 200), slot);
    EXPECT_FALSE(slot->active);
    EXPECT_FALSE(slot->position_known);
    EXPECT_FALSE(slot->speaking);
    EXPECT_EQ(slot->range, 1600.0f);
    EXPECT_EQ(slot->gain, 1.0f);
    EXPECT_EQ(slot->mode, 1);
    EXPECT_EQ(slot->flags, 1);
    EXPECT_EQ(slot->last_packet_ms, 0u);
    EXPECT_EQ(slot->position_ms, 0u);
    EXPECT_EQ(slot->ring_write, 0u);
    EXPECT_EQ(slot->ring_read, 0u);
    // The cursor starts at the end of a frame, not at 0: there are no samples left to play from
    // the previous speaker.
    EXPECT_EQ(slot->cursor, kVoiceFrameSamples);
}

// Range and gain are clamped; a value that is not finite gives the lower bound.
TEST(VoiceSlotClaims, PeerStateRangeAndGainAreClamped) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float range, gain;
        float stored_range, stored_gain;
    };
    // Infinity has to be caught before the clamp, or it would end at the upper bounds 50000 and 2
    // instead of 50 and 0.
    const Case cases[] = {
        {800.0f, 1.5f, 800.0f, 1.5f}, {10.0f, -1.0f, 50.0f, 0.0f}, {1e9f, 5.0f, 50000.0f, 2.0f},
        {nan, nan, 50.0f, 0.0f},      {inf, inf, 50.0f, 0.0f},
    };
    auto voice = create_voice_engine();
    for (const Case& c : cases) {
        apply_voice_peer_state(*voice, peer_state(9, 1, 1, c.range, c.gain));
        const VoiceSpeakerSlot* slot = find_voice_speaker(*voice, 9);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->range, c.stored_range) << c.range;
        EXPECT_EQ(slot->gain, c.stored_gain) << c.gain;
        EXPECT_TRUE(slot->active);
    }
}

// Who the nameplates show as speaking.
TEST(VoiceSlotClaims, SpeakingQuery) {
    struct Case {
        const char* what;
        bool enabled, authenticated, speaking;
        std::uint16_t flags;
        std::int64_t heard_ago;  // ms; -1: never
        bool active;
    };
    // Voice must be on and flag 1 set. Then one of three is enough: a recent frame, the server's
    // speaking state while authenticated, or flag 2. The cases place the age limit of a frame
    // between 30 and 400 ms.
    const Case cases[] = {
        {"frame 30 ms ago", true, false, false, 1, 30, true},
        {"frame 400 ms ago", true, false, false, 1, 400, false},
        {"never heard", true, false, false, 1, -1, false},
        {"server says speaking", true, true, true, 1, -1, true},
        {"speaking flag without the link", true, false, true, 1, -1, false},
        {"shown as speaking by peer state", true, false, false, 3, -1, true},
        {"not audible", true, true, true, 2, 30, false},
        {"voice off", false, true, true, 3, 30, false},
    };
    for (const Case& c : cases) {
        auto voice = create_voice_engine();
        voice->enabled = c.enabled;
        voice->authenticated = c.authenticated;
        VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(*voice, 9);
        ASSERT_NE(slot, nullptr);
        slot->active = true;
        slot->flags = c.flags;
        slot->speaking = c.speaking;
        // A last packet time of 0 stands for never heard, so the field is left alone in those
        // cases.
        if (c.heard_ago >= 0) slot->last_packet_ms = voice_now_ms() - static_cast<std::uint64_t>(c.heard_ago);
        EXPECT_EQ(is_voice_speaker_active(voice.get(), 9), c.active) << c.what;
        // A player without a slot is never speaking, whatever the state of the engine.
        EXPECT_FALSE(is_voice_speaker_active(voice.get(), 10)) << c.what;
        // Set by hand with no session behind it, so it is taken back before the engine is
        // destroyed.
        voice->authenticated = false;
    }
    EXPECT_FALSE(is_voice_speaker_active(nullptr, 9));
}

}  // namespace
}  // namespace VekMP::Testing
