// Per-speaker jitter buffers and decoding (network thread) and the stereo mix of every audible
// speaker (playback device thread).

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/voice/voice_internal.hpp"

namespace VekMP {

namespace {

// Turns received Opus frames into stereo sound in two halves that meet in each speaker's ring. On
// the network thread, receive_voice_frame queues frames by sequence, and play_out_voice_streams
// decodes them in order, fills gaps and pushes the result into the ring. On the playback side,
// mix_voice_playback takes samples out, applies gain and pan and adds the speakers together.
// push_frame advances only the write position and the mixer only the read position, so samples
// pass between the threads without a lock.
constexpr std::size_t kQueueLimit = 16;

// Keeps the decoder but clears its history, which belongs to the old sequence. Clearing playing
// makes the stream buffer again before it is heard.
void reset_stream(VoiceSpeakerStream& stream, std::uint32_t sequence, std::uint64_t now) {
    stream.queue.clear();
    stream.next_sequence = sequence;
    stream.base_ms = now;
    stream.playing = false;
    opus_decoder_ctl(stream.decoder, OPUS_RESET_STATE);
}

bool quiet_frame(const float* frame) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) peak = std::max(peak, std::fabs(frame[i]));
    return peak < kVoiceQuietPeak;
}

// Hands one decoded frame to the slot's ring; a full ring loses it. A quiet frame is left out
// while the ring already holds enough to play: whatever a burst or a late device pass queued
// beyond that drains in the next pause instead of delaying the rest of the talk.
void push_frame(VoiceEngine& voice, VoiceSpeakerSlot& slot, const float* frame) {
    const std::uint64_t write = slot.ring_write.load(std::memory_order_relaxed);
    const std::uint64_t next = (write + 1) % kVoicePlaybackRingFrames;
    const std::uint64_t read = slot.ring_read.load(std::memory_order_acquire);
    // One cell always stays empty, so equal positions can only mean an empty ring.
    if (next == read) return;
    // Adding the ring size keeps the unsigned difference from wrapping. In a ring of 8, write 1
    // and read 6 give (1 + 8 - 6) % 8 = 3 queued frames.
    const std::uint64_t queued = (write + kVoicePlaybackRingFrames - read) % kVoicePlaybackRingFrames;
    if (queued >= kVoicePlayAheadFrames && quiet_frame(frame)) {
        voice.quiet_frames_skipped.fetch_add(1);
        return;
    }
    std::memcpy(slot.ring[write], frame, sizeof slot.ring[write]);
    // Released only after the samples are copied, so a mixer that sees the new position also sees
    // the whole frame.
    slot.ring_write.store(next, std::memory_order_release);
    voice.count(decoded_frames);
}

}  // namespace

// The stream owns its decoder, which is why copying is deleted in the class.
VoiceSpeakerStream::~VoiceSpeakerStream() {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
}

void receive_voice_frame(VoiceEngine& voice, std::uint32_t speaker, std::uint32_t sequence, std::uint8_t flags,
                         const std::uint8_t* payload, std::size_t length, std::uint64_t now, VoiceStreams& streams) {
    VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(voice, speaker);
    if (slot == nullptr) return;
    auto found = streams.find(speaker);
    if (found == streams.end()) {
        auto stream = std::make_unique<VoiceSpeakerStream>();
        int error = 0;
        stream->decoder = opus_decoder_create(48000, 1, &error);
        // If a decoder was created along with an error, the stream's destructor frees it on this
        // return.
        if (stream->decoder == nullptr || error != OPUS_OK) return;
        found = streams.emplace(speaker, std::move(stream)).first;
    }
    VoiceSpeakerStream& stream = *found->second;
    if (!stream.based) {
        stream.next_sequence = sequence;
        stream.based = true;
        stream.base_ms = now;
    }
    // The signed difference survives the wrap of the counter: with 4294967295 expected, sequence 1
    // gives 2. With 100 expected, 98 is late and dropped, 164 is still queued, and 165 restarts
    // the stream.
    const auto diff = static_cast<std::int32_t>(sequence - stream.next_sequence);
    if (diff > kVoiceSequenceJump || diff < -kVoiceSequenceJump) {
        // A jump either way: the sender restarted or we lost track; start over at this frame.
        reset_stream(stream, sequence, now);
    } else if (diff < 0) {
        return;  // late
    }
    // The first copy of a frame wins; a duplicate does not refresh the times below.
    if (stream.queue.count(sequence) != 0) return;
    // The payload is copied because the caller destroys the packet. When the queue grows past
    // kQueueLimit, the lowest sequences are dropped, and play-out then treats them as lost.
    QueuedVoicePacket& queued = stream.queue[sequence];
    queued.payload.assign(payload, payload + length);
    queued.flags = flags;
    queued.receive_ms = now;
    stream.last_receive_ms = now;
    // is_voice_speaker_active reads this time to show a speaker as talking.
    slot->last_packet_ms = now;
    slot->active = true;
    while (stream.queue.size() > kQueueLimit) stream.queue.erase(stream.queue.begin());
}

void play_out_voice_streams(VoiceEngine& voice, std::uint64_t now, VoiceStreams& streams) {
    for (auto it = streams.begin(); it != streams.end();) {
        VoiceSpeakerStream& stream = *it->second;
        // Only looks the slot up. A stream whose speaker has no slot is dropped, not given a new
        // one.
        VoiceSpeakerSlot* slot = find_voice_speaker(voice, it->first);
        if (slot == nullptr || stream.decoder == nullptr ||
            (stream.queue.empty() && now - stream.last_receive_ms > 30000)) {
            it = streams.erase(it);
            continue;
        }
        // Advanced before the body, so a continue below moves on to the next speaker.
        ++it;
        if (!stream.playing) {
            // Buffers before the first sound: starts at three queued frames or 70 ms after the
            // stream's base time. A lone frame that arrives at 1000 plays from 1070.
            const bool due = stream.queue.size() >= 3 || (!stream.queue.empty() && now - stream.base_ms >= 70);
            if (!due) continue;
            stream.playing = true;
        }
        // At most four frames per speaker in one pass, so a backlog is spread over several passes.
        for (int decoded = 0; decoded < 4; ++decoded) {
            float frame[kVoiceFrameSamples];
            int samples = 0;
            const auto next = stream.queue.find(stream.next_sequence);
            if (next != stream.queue.end()) {
                samples = opus_decode_float(stream.decoder, next->second.payload.data(),
                                            static_cast<opus_int32>(next->second.payload.size()), frame,
                                            static_cast<int>(kVoiceFrameSamples), 0);
                stream.queue.erase(next);
            } else {
                if (stream.queue.empty()) break;
                const auto first = stream.queue.begin();
                // The expected frame is missing, so it gets some time to arrive. With 10 expected
                // and 11 to 13 queued, play-out waits until a fourth frame is queued or frame 11
                // is 70 ms old.
                if (stream.queue.size() < 4 && now - first->second.receive_ms < 70) break;
                // Flag bit 1 on the very next packet selects forward error correction: the final
                // argument 1 asks Opus to rebuild the lost frame from that packet. The packet
                // stays queued for its own normal decode.
                if (first->first == stream.next_sequence + 1 && (first->second.flags & 2) != 0) {
                    samples = opus_decode_float(stream.decoder, first->second.payload.data(),
                                                static_cast<opus_int32>(first->second.payload.size()), frame,
                                                static_cast<int>(kVoiceFrameSamples), 1);
                } else {
                    // Without such a packet, a null payload makes Opus conceal the loss from what
                    // it decoded before.
                    samples = opus_decode_float(stream.decoder, nullptr, 0, frame, static_cast<int>(kVoiceFrameSamples), 0);
                }
            }
            // Advances even when decoding failed, so one bad packet costs one frame and does not
            // block the stream.
            ++stream.next_sequence;
            if (samples <= 0) continue;
            // Pads a short decode with silence, because the ring holds whole frames.
            std::fill(frame + samples, frame + kVoiceFrameSamples, 0.0f);
            push_frame(voice, *slot, frame);
        }
    }
}

// Fills 2 * frames interleaved floats, left first.
void mix_voice_playback(VoiceEngine& voice, float* output, std::size_t frames) {
    voice.count(playback_callbacks);
    voice.count(playback_samples, frames);
    // Zeroed before anything else, so the early return gives silence and the speakers can be added
    // on top.
    std::fill(output, output + 2 * frames, 0.0f);
    if (!voice.running || !voice.enabled) return;
    float right[3] = {voice.listener_right[0].load(std::memory_order_relaxed),
                      voice.listener_right[1].load(std::memory_order_relaxed),
                      voice.listener_right[2].load(std::memory_order_relaxed)};
    // The axis components are loaded one by one and may come from two poses, so the length is made
    // 1 again here.
    const float right_squared = right[0] * right[0] + right[1] * right[1] + right[2] * right[2];
    if (!std::isfinite(right_squared) || right_squared < 0.0001f) {
        right[0] = 0.0f, right[1] = 1.0f, right[2] = 0.0f;
    } else {
        const float length = std::sqrt(right_squared);
        for (float& v : right) v /= length;
    }
    const float listener[3] = {voice.listener_position[0].load(std::memory_order_relaxed),
                               voice.listener_position[1].load(std::memory_order_relaxed),
                               voice.listener_position[2].load(std::memory_order_relaxed)};
    const std::uint64_t now = voice_now_ms();

    for (std::size_t index = 0; index < kVoiceSpeakerSlots; ++index) {
        VoiceSpeakerSlot& slot = voice.speakers[index];
        const std::uint32_t id = slot.player_id.load(std::memory_order_acquire);
        if (id == 0 || id == kVoiceClaimingId || !slot.active || (slot.flags & 1) == 0) continue;
        const std::uint8_t mode = slot.mode;
        // Mode 0 is not played at all. Modes other than 1 skip the distance step and play centred
        // at the slot's gain.
        if (mode == 0) continue;
        float gain = 1.0f;
        float pan = 0.0f;
        const std::uint64_t at = slot.position_ms;
        if (mode == 1 && slot.position_known && at != 0 && at <= now && now - at <= kVoicePositionFreshMs) {
            // Positional with a fresh position: distance falloff and pan; out of earshot at the range.
            const float delta[3] = {slot.position[0].load(std::memory_order_relaxed) - listener[0],
                                    slot.position[1].load(std::memory_order_relaxed) - listener[1],
                                    slot.position[2].load(std::memory_order_relaxed) - listener[2]};
            const float squared = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
            // A position that is not finite leaves gain 1 and pan 0, as if it were unknown.
            if (std::isfinite(squared)) {
                const float distance = std::sqrt(squared);
                const float range = clamp_finite(slot.range, 50.0f, 50000.0f);
                if (distance >= range) {
                    gain = 0.0f;
                } else {
                    // Full volume up to 80 units, then a squared falloff. With range 1600,
                    // distance 840 gives t = 760 / 1520 = 0.5 and gain 0.25, while 1400 would give
                    // about 0.017 and is lifted to 0.08. The inner max keeps the divisor positive
                    // for ranges below 81.
                    const float t = std::clamp((distance - 80.0f) / std::max(range - 80.0f, 1.0f), 0.0f, 1.0f);
                    gain = std::max((1.0f - t) * (1.0f - t), 0.08f);
                    if (distance > 1.0f) {
                        // The cosine of the angle between the right axis and the speaker: 1 is
                        // fully right, 0 is ahead or behind. Very near the listener the direction
                        // means little and the pan stays centred.
                        pan = std::clamp((right[0] * delta[0] + right[1] * delta[1] + right[2] * delta[2]) / distance, -1.0f,
                                         1.0f);
                    }
                }
            }
        }
        // A silent speaker's frames are still taken from its ring, so what it said out of earshot
        // is not played late when it comes near.
        float factor = gain * clamp_finite(slot.gain, 0.0f, 2.0f);
        if (factor <= 0.0001f) factor = 0.0f;
        // Equal-power panning: the squares of both gains add up to the squared factor. The centre
        // gives about 0.707 on each side, and pan 1 gives 0 and 1.
        const float left_gain = std::sqrt(std::max((1.0f - pan) * 0.5f, 0.0f)) * factor;
        const float right_gain = std::sqrt(std::max((1.0f + pan) * 0.5f, 0.0f)) * factor;
        for (std::size_t i = 0; i < frames; ++i) {
            // The cursor lasts between calls, since a callback need not ask for whole frames.
            if (slot.cursor >= kVoiceFrameSamples) {
                const std::uint64_t read = slot.ring_read.load(std::memory_order_relaxed);
                // An empty ring leaves the rest of this speaker's share silent, and the next
                // callback looks again.
                if (read == slot.ring_write.load(std::memory_order_acquire)) break;
                std::memcpy(slot.current, slot.ring[read], sizeof slot.current);
                // Released after the copy, so the writer cannot reuse the cell while it is being
                // read.
                slot.ring_read.store((read + 1) % kVoicePlaybackRingFrames, std::memory_order_release);
                slot.cursor = 0;
            }
            const float s = slot.current[slot.cursor++];
            output[2 * i] += left_gain * s;
            output[2 * i + 1] += right_gain * s;
        }
    }
    // Several speakers can add up past full scale; a sum of 1.3 is cut to 1.0.
    for (std::size_t i = 0; i < 2 * frames; ++i) output[i] = std::clamp(output[i], -1.0f, 1.0f);
}

}  // namespace VekMP
