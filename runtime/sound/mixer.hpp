#pragma once
// Mixes playing voices into interleaved float output: per-voice volume, looping, pause, and for
// positioned voices linear distance attenuation and equal-power panning of a mono source
// around one listener. render() runs on the device thread; everything else on any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/sound/audio_source.hpp"

namespace VekMP::Client {

using Vec3 = std::array<float, 3>;

class Mixer {
public:
    using VoiceId = std::uint64_t;

    Mixer(std::uint32_t sample_rate, std::uint32_t channels);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t channels() const { return channels_; }

    // A stopped voice on source (its channel count from data_format). A spatial voice must be
    // mono. The source stays in use until remove_voice returns.
    VoiceId add_voice(AudioSource& source, bool spatial);
    void remove_voice(VoiceId voice);

    bool set_playing(VoiceId voice, bool playing);
    bool set_volume(VoiceId voice, float volume);
    bool set_looping(VoiceId voice, bool looping);
    bool set_position(VoiceId voice, const Vec3& position);
    bool set_distances(VoiceId voice, float min_distance, float max_distance);
    bool is_playing(VoiceId voice) const;
    bool at_end(VoiceId voice) const;

    // Positions in the mixer's axes: x right, y up, -z forward. forward need not be unit length.
    void set_listener(const Vec3& position, const Vec3& forward);
    void set_master_volume(float volume);
    float master_volume() const;

    // Gains of a spatial voice at position for the current listener: distance gain, pan gains.
    struct SpatialGains {
        float distance = 1.0f;
        float left = 0.0f;
        float right = 0.0f;
    };
    SpatialGains spatial_gains(const Vec3& position, float min_distance, float max_distance) const;

    void render(float* out, std::size_t frames);

private:
    struct Voice;
    Voice* find(VoiceId voice) const;
    void pull(Voice& voice, float* target, std::size_t frames);
    SpatialGains spatial_gains_locked(const Vec3& position, float min_distance, float max_distance) const;

    const std::uint32_t sample_rate_;
    const std::uint32_t channels_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Voice>> voices_;
    VoiceId next_id_ = 1;
    Vec3 listener_position_{0.0f, 0.0f, 0.0f};
    Vec3 listener_forward_{0.0f, 0.0f, -1.0f};
    float master_ = 1.0f;
    std::vector<float> scratch_;
};

}  // namespace VekMP::Client
