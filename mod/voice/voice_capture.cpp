// Capture into the frame ring, Opus encoding and sending, and the device watch that opens,
// supervises and reopens both devices with back-off.

#include <enet/enet.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "mod/voice/voice_internal.hpp"
#include "protocol/voice_packets.hpp"

namespace VekMP {

namespace {

// Values of device_state. A device passes through stopped between creation and start, and returns
// to it when it is found no longer alive.
constexpr std::int32_t state_uninitialized = 0;
constexpr std::int32_t state_stopped = 1;
constexpr std::int32_t state_started = 2;

void debug_message(const char* text) { std::fprintf(stderr, "[VekMP Voice] %s\n", text); }

// Kept apart from device_state: encode_voice_frames reads the capture flag to decide whether there
// is anything to send.
std::atomic<bool>& active_flag(VoiceEngine& voice, VoiceDevice which) {
    return which == voice_capture ? voice.capture_active : voice.playback_active;
}

// This count only ever matters as a difference: the watch compares it with the last value seen to
// tell whether audio still flows.
std::uint64_t callback_count(VoiceEngine& voice, VoiceDevice which) {
    return voice.counters[which == voice_capture ? capture_callbacks : playback_callbacks].load();
}

// Returns the time of the next attempt and lengthens the following wait: 250, 500, 1000, 2000,
// 4000, then 5000 ms, where 8000 is cut to the limit. Capping the shift and the exponent keeps
// long outages from overflowing.
std::uint64_t back_off(VoiceDeviceWatch& watch, std::uint64_t now) {
    const std::uint64_t delay = std::min<std::uint64_t>(250ull << std::min<std::uint32_t>(watch.retry_exponent, 5), 5000);
    if (watch.retry_exponent < 6) ++watch.retry_exponent;
    return now + delay;
}

void close_device(VoiceEngine& voice, VoiceDevice which) {
    // The flag falls before the device stops, so the sending side stops using the capture early.
    active_flag(voice, which) = false;
    if (voice.device[which]) {
        voice.device[which]->stop();
        voice.device[which].reset();
    }
    // A half-filled frame is dropped, or the next device's first samples would be joined to old
    // audio.
    if (which == voice_capture) voice.capture_accumulated = 0;
    voice.device_state[which] = state_uninitialized;
}

// The device stays in a local pointer until it has started, so voice.device never holds one that
// failed; on an early return the local pointer destroys it.
bool open_device(VoiceEngine& voice, VoiceDevice which) {
    active_flag(voice, which) = false;
    voice.count(which, init_attempts);
    std::string error;
    std::unique_ptr<Platform::Audio::Device> device;
    if (which == voice_capture) {
        Platform::Audio::CaptureRequest request;
        request.format = {48000, 1};
        request.period_frames = 480;
        // The callback holds a reference to the engine, so the engine must outlive the device.
        request.capture = [&voice](const float* input, std::size_t frames) { on_voice_capture_data(voice, input, frames); };
        device = voice.openers.capture(request, error);
    } else {
        Platform::Audio::PlaybackRequest request;
        request.format = {48000, 2};
        request.period_frames = 480;
        request.render = [&voice](float* output, std::size_t frames) { mix_voice_playback(voice, output, frames); };
        device = voice.openers.playback(request, error);
    }
    // A device that opened in another format is refused, because capture fills its frames as 48
    // kHz mono and playback is asked for stereo.
    if (!device || device->format().sample_rate != 48000 ||
        device->format().channels != (which == voice_capture ? 1u : 2u)) {
        voice.last_result[which] = -1;
        voice.device_state[which] = state_uninitialized;
        debug_message(which == voice_capture ? "WASAPI capture device initialization failed"
                                             : "WASAPI playback device initialization failed");
        return false;
    }
    voice.device_state[which] = state_stopped;
    if (!device->start(error)) {
        voice.last_result[which] = -1;
        voice.count(which, start_failures);
        debug_message(which == voice_capture ? "WASAPI capture device failed to start" : "WASAPI playback device failed to start");
        voice.device_state[which] = state_uninitialized;
        return false;
    }
    voice.last_result[which] = 0;
    {
        // The names are strings, which cannot be swapped atomically like the flags, so they are
        // written under the lock.
        std::lock_guard lock(voice.text_lock);
        voice.backend_name[which] = device->backend_name();
        voice.device_name[which] = device->device_name();
    }
    voice.device[which] = std::move(device);
    active_flag(voice, which) = true;
    voice.device_state[which] = state_started;
    // Rises with each successful start, so a changed number reveals that the device was replaced.
    voice.device_generation[which].fetch_add(1);
    return true;
}

// Every 2 s: the system's default device against the open one; restarts the device (true) when
// another device, or none, was the default for two checks in a row.
bool check_default_device(VoiceEngine& voice, VoiceDevice which, VoiceDeviceWatch& watch, std::uint64_t now) {
    // Set before the query, so that an unsupported system also waits the full 2 s before being
    // asked again.
    watch.next_default_check = now + 2000;
    const auto& query = which == voice_capture ? voice.openers.default_capture : voice.openers.default_playback;
    std::string id;
    // A missing query function is treated like an unsupported system: the mismatch count stays and
    // the device keeps running.
    const Platform::Audio::DefaultDevice found = query ? query(id) : Platform::Audio::DefaultDevice::unsupported;
    if (found == Platform::Audio::DefaultDevice::unsupported) {
        voice.last_result[which] = -3;
        return false;
    }
    if (found == Platform::Audio::DefaultDevice::none) {
        voice.last_result[which] = -204;
        ++watch.mismatch_count;
    } else if (watch.id_known && id == watch.id) {
        watch.mismatch_count = 0;
    } else {
        ++watch.mismatch_count;
    }
    // One odd answer is not enough: a default that goes from A to B and back to A resets the
    // count, while B in two checks running restarts the device.
    if (watch.mismatch_count < 2) return false;
    voice.count(which, default_device_changes);
    restart_voice_device(voice, which, watch, now);
    return true;
}

}  // namespace

// Only closes the device and schedules the retry; ensure_voice_device opens the new one once
// next_retry has passed. retry_exponent is deliberately left alone, so repeated restarts wait
// longer each time.
void restart_voice_device(VoiceEngine& voice, VoiceDevice which, VoiceDeviceWatch& watch, std::uint64_t now) {
    voice.count(which, recovery_attempts);
    close_device(voice, which);
    watch.mismatch_count = 0;
    watch.id_known = false;
    watch.not_started_since = 0;
    watch.last_start = 0;
    watch.failing = true;
    watch.next_retry = back_off(watch, now);
}

// One supervision step, meant to be called again and again with the same clock. It opens a missing
// device when its retry is due, checks a living one for stalled callbacks and a changed default,
// and gives a dead one a short grace period before restarting it.
void ensure_voice_device(VoiceEngine& voice, VoiceDevice which, VoiceDeviceWatch& watch, std::uint64_t now) {
    if (!voice.device[which]) {
        active_flag(voice, which) = false;
        voice.device_state[which] = state_uninitialized;
        if (now < watch.next_retry) return;
        if (open_device(voice, which)) {
            // The counters run on across devices, so the baseline is taken anew; with the old
            // count time the stall check could trip on a device that has only just opened.
            watch.last_callback_count = callback_count(voice, which);
            watch.count_time = now;
            voice.last_callback_progress[which] = now;
            watch.not_started_since = 0;
            watch.last_start = now;
            watch.id = voice.device[which]->device_id();
            watch.id_known = true;
            watch.next_default_check = now + 2000;
            watch.mismatch_count = 0;
            // Only an open that follows a failure or restart counts as a recovery, not the first
            // one.
            if (watch.failing) {
                voice.count(which, recoveries);
                watch.failing = false;
            }
        } else {
            voice.count(which, recovery_attempts);
            watch.failing = true;
            watch.next_retry = back_off(watch, now);
        }
        return;
    }
    if (voice.device[which]->alive()) {
        voice.device_state[which] = state_started;
        active_flag(voice, which) = true;
        watch.not_started_since = 0;
        const std::uint64_t count = callback_count(voice, which);
        // A device may claim to be alive and still deliver nothing. If the callback count stands
        // still for 3000 ms, the device is restarted.
        if (count != watch.last_callback_count) {
            watch.last_callback_count = count;
            watch.count_time = now;
            voice.last_callback_progress[which] = now;
        } else if (now - watch.count_time >= 3000) {
            voice.count(which, watchdog_trips);
            restart_voice_device(voice, which, watch, now);
            return;
        }
        // True means the device has just been closed, so nothing more may be done with it in this
        // step.
        if (now >= watch.next_default_check && check_default_device(voice, which, watch, now)) return;
        // The back-off starts over only after 10 s of running. A device that keeps failing soon
        // after opening therefore stays on the longer waits.
        if (watch.last_start != 0 && now - watch.last_start >= 10000) watch.retry_exponent = 0;
        return;
    }
    // The device stopped on its own or vanished.
    if (active_flag(voice, which)) voice.count(which, stopped_notifications);
    // Cleared after the check above, so one stop is counted once and not again on each later pass.
    active_flag(voice, which) = false;
    voice.device_state[which] = state_stopped;
    if (watch.not_started_since == 0) watch.not_started_since = now;
    // If the device comes back to life within 500 ms, the branch above resets not_started_since
    // and it is kept.
    if (now - watch.not_started_since >= 500) restart_voice_device(voice, which, watch, now);
}

// Starts the stall timer at now; counted from zero, the first comparison could look like a long
// stall.
VoiceDeviceWatch begin_voice_device_watch(VoiceEngine& voice, VoiceDevice which, std::uint64_t now) {
    VoiceDeviceWatch watch;
    watch.last_callback_count = callback_count(voice, which);
    watch.count_time = now;
    return watch;
}

// The writing end of the frame ring, with encode_voice_frames as the reader. Callbacks may bring
// any number of samples; they are gathered into frames of kVoiceFrameSamples, and a remainder
// waits for the next call. The input is mono, so a frame of input is one sample.
void on_voice_capture_data(VoiceEngine& voice, const float* input, std::size_t frames) {
    voice.count(capture_callbacks);
    voice.count(capture_samples, frames);
    if (!voice.running || !voice.authenticated || !voice.enabled || !voice.transmit) {
        // Drops the partial frame, so that speech after a pause does not begin with samples from
        // before it.
        voice.capture_accumulated = 0;
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        voice.capture_accumulator[voice.capture_accumulated++] = input[i];
        if (voice.capture_accumulated < kVoiceFrameSamples) continue;
        // Relaxed is enough here because this function alone writes the index; the reader's index
        // needs acquire.
        const std::uint64_t write = voice.capture_write.load(std::memory_order_relaxed);
        const std::uint64_t next = (write + 1) % kVoiceCaptureRingFrames;
        // One slot always stays free, since equal indices mean empty. When the ring is full the
        // new frame is lost and the queued ones stay.
        if (next != voice.capture_read.load(std::memory_order_acquire)) {
            std::memcpy(&voice.capture_ring[write * kVoiceFrameSamples], voice.capture_accumulator,
                        sizeof voice.capture_accumulator);
            // Published only after the copy; the release pairs with the reader's acquire, so it
            // never sees a slot that is half written.
            voice.capture_write.store(next, std::memory_order_release);
            voice.count(capture_frames_queued);
        } else {
            voice.count(capture_frames_dropped);
        }
        // Also needed after a dropped frame, or the next sample would be written past the end of
        // the accumulator.
        voice.capture_accumulated = 0;
    }
}

// Returns null on failure; otherwise the caller owns the encoder and must destroy it. Rate and
// channel count match what the capture device delivers.
OpusEncoder* create_voice_encoder() {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (encoder == nullptr || error != OPUS_OK) return nullptr;
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    // In-band error correction adds its redundancy only when some loss is expected, so this value
    // and the switch above belong together.
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(8));
    opus_encoder_ctl(encoder, OPUS_SET_DTX(1));
    return encoder;
}

void encode_voice_frames(VoiceEngine& voice, ENetPeer* peer, OpusEncoder* encoder, std::uint32_t& sequence) {
    const bool transmitting = voice.enabled && voice.transmit && voice.capture_active;
    if (!transmitting) {
        // While not transmitting, the reader skips to the writer's position, so old audio is not
        // sent once transmission resumes.
        voice.capture_read.store(voice.capture_write.load(std::memory_order_acquire), std::memory_order_release);
        return;
    }
    // At most four frames per call limit the time spent here; what remains in the ring waits for
    // the next call.
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t read = voice.capture_read.load(std::memory_order_relaxed);
        if (read == voice.capture_write.load(std::memory_order_acquire)) return;
        float frame[kVoiceFrameSamples];
        std::memcpy(frame, &voice.capture_ring[read * kVoiceFrameSamples], sizeof frame);
        // The slot is handed back only after its samples are copied out, because the writer may
        // reuse it at once.
        voice.capture_read.store((read + 1) % kVoiceCaptureRingFrames, std::memory_order_release);
        // The number is used up even if encoding or sending fails, which leaves a gap in the
        // sequence where the frame was lost.
        const std::uint32_t number = ++sequence;
        // Keeps the low 32 bits of the millisecond clock, so the value wraps after about 49.7
        // days.
        const std::uint32_t encode_time = static_cast<std::uint32_t>(voice_now_ms());
        std::uint8_t payload[Voice::kMaxPayload];
        const int length = opus_encode_float(encoder, frame, static_cast<int>(kVoiceFrameSamples), payload,
                                             static_cast<opus_int32>(sizeof payload));
        if (length <= 0) continue;
        voice.count(encoded_frames);
        Voice::Frame header;
        header.speaker = voice.own_player_id;
        header.sequence = number;
        header.encode_time = encode_time;
        header.flags = 2;
        header.payload = payload;
        header.payload_length = static_cast<std::uint16_t>(length);
        const auto bytes = Voice::encode_frame(header);
        // Flag 0 sends the packet unreliably: ENet does not repeat it if lost, as late speech is
        // of little use. Without a connected peer no packet is made and the frame counts as a send
        // failure.
        ENetPacket* packet = peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED
                                 ? enet_packet_create(bytes.data(), bytes.size(), 0)
                                 : nullptr;
        if (packet == nullptr || enet_peer_send(peer, 1, packet) != 0) {
            // ENet takes over the packet only when the send succeeds; after a failure it still
            // belongs to this code and would leak.
            if (packet != nullptr) enet_packet_destroy(packet);
            voice.count(send_failures);
            continue;
        }
        voice.count(sent_frames);
        voice.count(sent_bytes, bytes.size());
    }
}

// Body of the watch thread: it keeps both devices going until running is cleared, then closes them
// itself. The engine must stay alive until this returns.
void run_voice_device_watch(VoiceEngine* engine) {
    VoiceEngine& voice = *engine;
    const std::uint64_t start = voice_now_ms();
    // The order must match the values of voice_capture and voice_playback, which index this array
    // below.
    VoiceDeviceWatch watches[2] = {begin_voice_device_watch(voice, voice_capture, start),
                                   begin_voice_device_watch(voice, voice_playback, start)};
    while (voice.running) {
        const std::uint64_t now = voice_now_ms();
        ensure_voice_device(voice, voice_playback, watches[voice_playback], now);
        ensure_voice_device(voice, voice_capture, watches[voice_capture], now);
        // Waits about 100 ms between passes in ten short pieces, so a cleared running flag is
        // noticed after roughly 10 ms.
        for (int i = 0; i < 10 && voice.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close_device(voice, voice_capture);
    close_device(voice, voice_playback);
    // Comes last, after both devices this thread opened have been closed.
    Platform::Audio::release_sdl_thread_state();
}

}  // namespace VekMP
