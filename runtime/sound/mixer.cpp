/*
 * Sums the playing voices into one interleaved float buffer. For each voice render() has pull()
 * fill scratch_ from the voice's AudioSource, works out a gain, and adds the samples to the output
 * in the layout that fits both channel counts. One mutex guards the voice list, the listener, the
 * master volume and scratch_. render() holds it for the whole pass, so a change from another
 * thread lands between two passes and not in the middle of one.
 */
#include "runtime/sound/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/audio_device.hpp"

namespace VekMP::Client {

// source is borrowed, not owned. at_end is set by pull() and not cleared by the setters, so a
// voice that has ended stays silent even if playing or looping is turned on later; it has to be
// added again.
struct Mixer::Voice {
    VoiceId id = 0;
    AudioSource* source = nullptr;
    std::uint32_t channels = 1;
    bool spatial = false;
    bool playing = false;
    bool at_end = false;
    bool looping = false;
    float volume = 1.0f;
    Vec3 position{0.0f, 0.0f, 0.0f};
    float min_distance = 1.0f;
    float max_distance = 50.0f;
};

namespace {

Vec3 subtract(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

// render() reads sources frame for frame without converting rates, so they must already deliver
// sample_rate_. At least one output channel is kept because buffer sizes and offsets are
// multiplied by channels_.
Mixer::Mixer(std::uint32_t sample_rate, std::uint32_t channels)
    : sample_rate_(sample_rate), channels_(std::max<std::uint32_t>(channels, 1)) {}

Mixer::~Mixer() = default;

// The voice is allocated and its format queried before the lock is taken, which keeps that work
// from holding up render(). Ids count up from 1 and are not handed out again, so a stale id finds
// nothing instead of hitting a newer voice.
Mixer::VoiceId Mixer::add_voice(AudioSource& source, bool spatial) {
    auto voice = std::make_unique<Voice>();
    voice->source = &source;
    voice->channels = std::max<std::uint32_t>(source.data_format().channels, 1);
    voice->spatial = spatial;
    std::lock_guard lock(mutex_);
    voice->id = next_id_++;
    const VoiceId id = voice->id;
    voices_.push_back(std::move(voice));
    return id;
}

// Waits for a running render() through the shared mutex; once this returns, the mixer no longer
// reads the source and the caller may destroy it. An unknown id is ignored.
void Mixer::remove_voice(VoiceId voice) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(voices_.begin(), voices_.end(), [voice](const auto& v) { return v->id == voice; });
    if (found != voices_.end()) voices_.erase(found);
}

// The caller must hold mutex_, and may use the returned pointer only while it still does, since
// remove_voice() frees the voice.
Mixer::Voice* Mixer::find(VoiceId voice) const {
    for (const auto& v : voices_) {
        if (v->id == voice) return v.get();
    }
    return nullptr;
}

// False means the id is not in the list; the other setters answer the same way. Clearing playing
// only makes render() skip the voice, so its source keeps its place and resumes from there.
bool Mixer::set_playing(VoiceId voice, bool playing) {
    std::lock_guard lock(mutex_);
    Voice* v = find(voice);
    if (v == nullptr) return false;
    v->playing = playing;
    return true;
}

bool Mixer::set_volume(VoiceId voice, float volume) {
    std::lock_guard lock(mutex_);
    Voice* v = find(voice);
    if (v == nullptr) return false;
    v->volume = volume;
    return true;
}

bool Mixer::set_looping(VoiceId voice, bool looping) {
    std::lock_guard lock(mutex_);
    Voice* v = find(voice);
    if (v == nullptr) return false;
    v->looping = looping;
    return true;
}

bool Mixer::set_position(VoiceId voice, const Vec3& position) {
    std::lock_guard lock(mutex_);
    Voice* v = find(voice);
    if (v == nullptr) return false;
    v->position = position;
    return true;
}

bool Mixer::set_distances(VoiceId voice, float min_distance, float max_distance) {
    std::lock_guard lock(mutex_);
    Voice* v = find(voice);
    if (v == nullptr) return false;
    v->min_distance = min_distance;
    v->max_distance = max_distance;
    return true;
}

// Reports the play flag, not whether sound is coming out: it stays true after the source has run
// out, so at_end() has to be asked as well.
bool Mixer::is_playing(VoiceId voice) const {
    std::lock_guard lock(mutex_);
    const Voice* v = find(voice);
    return v != nullptr && v->playing;
}

bool Mixer::at_end(VoiceId voice) const {
    std::lock_guard lock(mutex_);
    const Voice* v = find(voice);
    return v != nullptr && v->at_end;
}

// Both vectors change under one lock, so a pass cannot pair a new position with an old direction.
void Mixer::set_listener(const Vec3& position, const Vec3& forward) {
    std::lock_guard lock(mutex_);
    listener_position_ = position;
    listener_forward_ = forward;
}

void Mixer::set_master_volume(float volume) {
    std::lock_guard lock(mutex_);
    master_ = volume;
}

float Mixer::master_volume() const {
    std::lock_guard lock(mutex_);
    return master_;
}

// Locking entry for outside callers. render() already holds the non-recursive mutex and must call
// spatial_gains_locked() directly, or it would deadlock.
Mixer::SpatialGains Mixer::spatial_gains(const Vec3& position, float min_distance, float max_distance) const {
    std::lock_guard lock(mutex_);
    return spatial_gains_locked(position, min_distance, max_distance);
}

Mixer::SpatialGains Mixer::spatial_gains_locked(const Vec3& position, float min_distance, float max_distance) const {
    SpatialGains gains;
    const Vec3 delta = subtract(position, listener_position_);
    const float distance = std::sqrt(dot(delta, delta));
    // Linear falloff: with min 1 and max 50, a distance of 25.5 gives 1 - 24.5 / 49 = 0.5. If max
    // is not above min, the division is skipped and the distance gain stays 1.
    if (max_distance > min_distance) {
        const float clamped = std::clamp(distance, min_distance, max_distance);
        gains.distance = std::clamp(1.0f - (clamped - min_distance) / (max_distance - min_distance), 0.0f, 1.0f);
    }
    float pan = 0.0f;
    // Forward cross up gives the listener's right: (0, 0, -1) yields (1, 0, 0).
    Vec3 right = cross(listener_forward_, Vec3{0.0f, 1.0f, 0.0f});
    const float right_length = std::sqrt(dot(right, right));
    // The right vector vanishes when the listener looks straight up or down, and delta when the
    // voice sits on the listener; both keep the centre pan instead of dividing by zero. Otherwise
    // pan is the cosine between delta and right, so a voice at (3, 0, -4) seen from the origin
    // with the default forward gets 3 / 5 = 0.6.
    if (right_length > 1e-6f && distance > 1e-6f) {
        pan = dot(delta, right) / (right_length * distance);
    }
    const Platform::Audio::PanGains pan_gains = Platform::Audio::equal_power_pan(pan);
    gains.left = pan_gains.left;
    gains.right = pan_gains.right;
    return gains;
}

// Fills exactly the requested number of frames, joining short reads and loop restarts and padding
// with silence. The caller must hold mutex_.
void Mixer::pull(Voice& voice, float* target, std::size_t frames) {
    std::uint64_t done = 0;
    int empty_passes = 0;
    while (done < frames) {
        std::uint64_t got = 0;
        const AudioResult result = voice.source->read(target + done * voice.channels, frames - done, got);
        done += got;
        // Leaves before the result is looked at, so a source whose last frame just fills the
        // buffer is marked at_end on the next pass.
        if (done >= frames) break;
        if (got > 0 && result == AudioResult::success) {
            empty_passes = 0;
            continue;
        }
        // At the end (or failed): loop from the start, at most twice without getting a frame.
        if (!voice.looping || result != AudioResult::at_end || ++empty_passes > 2 ||
            voice.source->seek(0) != AudioResult::success) {
            voice.at_end = true;
            break;
        }
    }
    // scratch_ still holds samples from earlier voices or passes, so whatever was not read must be
    // overwritten.
    std::fill(target + done * voice.channels, target + frames * voice.channels, 0.0f);
}

void Mixer::render(float* out, std::size_t frames) {
    std::memset(out, 0, frames * channels_ * sizeof(float));
    std::lock_guard lock(mutex_);
    for (const auto& entry : voices_) {
        Voice& voice = *entry;
        // Skipped voices are not pulled, which is what keeps a paused source at its place.
        if (!voice.playing || voice.at_end) continue;
        const std::size_t needed = frames * voice.channels;
        // Grows to the largest block seen and is then reused, so the device thread normally does
        // not allocate here.
        if (scratch_.size() < needed) scratch_.resize(needed);
        float* samples = scratch_.data();
        pull(voice, samples, frames);
        const float gain = voice.volume * master_;
        // Tested after pull() on purpose: a muted voice still advances through its source and can
        // reach its end.
        if (gain == 0.0f) continue;
        if (voice.spatial) {
            const SpatialGains spatial = spatial_gains_locked(voice.position, voice.min_distance, voice.max_distance);
            const float g = gain * spatial.distance;
            if (channels_ == 1) {
                // Takes the first channel of each source frame, in line with the mono rule for
                // spatial voices.
                for (std::size_t i = 0; i < frames; ++i) out[i] += samples[i * voice.channels] * g;
            } else {
                // Panning feeds output channels 0 and 1; further channels get nothing from a
                // spatial voice.
                const float left = g * spatial.left;
                const float right = g * spatial.right;
                for (std::size_t i = 0; i < frames; ++i) {
                    const float s = samples[i * voice.channels];
                    out[i * channels_] += s * left;
                    out[i * channels_ + 1] += s * right;
                }
            }
            continue;
        }
        const std::uint32_t in = voice.channels;
        if (in == 1 && channels_ == 2) {
            for (std::size_t i = 0; i < frames; ++i) {
                const float s = samples[i] * gain;
                out[2 * i] += s;
                out[2 * i + 1] += s;
            }
        } else if (in == 1) {
            for (std::size_t i = 0; i < frames; ++i) {
                const float s = samples[i] * gain;
                for (std::uint32_t c = 0; c < channels_; ++c) out[i * channels_ + c] += s;
            }
        } else if (channels_ == 1) {
            // Downmixes by averaging, so stereo samples 0.5 and 0.3 at gain 1 add 0.4 rather than
            // 0.8.
            const float g = gain / static_cast<float>(in);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (std::uint32_t c = 0; c < in; ++c) sum += samples[i * in + c];
                out[i] += sum * g;
            }
        } else {
            // Channels are matched by index up to the smaller count: six into two drops source
            // channels 2 to 5, and two into six leaves outputs 2 to 5 untouched.
            const std::uint32_t shared = std::min(in, channels_);
            for (std::size_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < shared; ++c) out[i * channels_ + c] += samples[i * in + c] * gain;
            }
        }
    }
}

}  // namespace VekMP::Client
