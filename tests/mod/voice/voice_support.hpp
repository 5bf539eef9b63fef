#pragma once
// Test support: Opus frames of a tone, ring inspection and tone measurement.

#include <opus/opus.h>

#include <cmath>
#include <complex>
#include <vector>

#include "mod/voice/voice_internal.hpp"

namespace VekMP::Testing {

// Encoded 20 ms frames of a 1 kHz tone (amplitude 0.3; 0 gives silence), as a sender makes them.
inline std::vector<std::vector<std::uint8_t>> tone_frames(std::size_t count, double frequency = 1000.0,
                                                          float amplitude = 0.3f) {
    OpusEncoder* encoder = create_voice_encoder();
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint64_t sample = 0;
    for (std::size_t n = 0; n < count; ++n) {
        float pcm[kVoiceFrameSamples];
        for (float& v : pcm) v = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(sample++) / 48000.0));
        std::vector<std::uint8_t> payload(512);
        const int length = opus_encode_float(encoder, pcm, 960, payload.data(), 512);
        payload.resize(static_cast<std::size_t>(std::max(length, 0)));
        frames.push_back(std::move(payload));
    }
    opus_encoder_destroy(encoder);
    return frames;
}

inline std::size_t ring_frames(const VoiceSpeakerSlot& slot) {
    return (slot.ring_write + kVoicePlaybackRingFrames - slot.ring_read) % kVoicePlaybackRingFrames;
}

inline double tone_amplitude(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                             double frequency) {
    const std::size_t frames = samples.size() / channels;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0;
        sum += static_cast<double>(samples[i * channels + channel]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(frames);
}

// Mean tone amplitude over the 10 ms blocks of interleaved stereo that are not silent: a
// loaded machine can starve the playback ring now and then, which leaves silent blocks.
inline double block_amplitude(const std::vector<float>& stereo, std::size_t channel, double frequency) {
    constexpr std::size_t block = 480;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t at = 0; at + 2 * block <= stereo.size(); at += 2 * block) {
        const std::vector<float> part(stereo.begin() + static_cast<std::ptrdiff_t>(at),
                                      stereo.begin() + static_cast<std::ptrdiff_t>(at + 2 * block));
        bool silent = true;
        for (const float v : part) silent = silent && v == 0.0f;
        if (silent) continue;
        sum += tone_amplitude(part, 2, channel, frequency);
        ++counted;
    }
    return counted == 0 ? 0.0 : sum / static_cast<double>(counted);
}

}  // namespace VekMP::Testing
