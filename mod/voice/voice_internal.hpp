#pragma once
// Shared between the voice engine's files: the clocks, the threads' bodies and the network
// thread's per-speaker streams.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "mod/voice/voice_services.hpp"

struct OpusDecoder;
struct OpusEncoder;
typedef struct _ENetPeer ENetPeer;

namespace VekMP {

inline std::uint64_t voice_now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// NaN or infinity gives lo; otherwise the value clamped to [lo, hi].
float clamp_finite(float value, float lo, float hi);

// A positional speaker whose position is older than this (or unknown) plays at full volume in the
// centre.
inline constexpr std::uint64_t kVoicePositionFreshMs = 750;
// A sequence more than this far behind what a speaker's stream expects is a restarted sender.
inline constexpr std::int32_t kVoiceSequenceJump = 64;
// A decoded frame whose samples all stay below this peak is quiet; quiet frames are not queued for
// playback while the speaker's ring already holds this many frames.
inline constexpr float kVoiceQuietPeak = 0.01f;
inline constexpr std::uint64_t kVoicePlayAheadFrames = 1;
// ENet events handled in one service pass.
inline constexpr int kVoiceEventsPerPass = 64;

void run_voice_network_thread(VoiceEngine* voice);
void run_voice_device_watch(VoiceEngine* voice);

// What the device-watch thread keeps of one device between its steps (times in steady ms).
struct VoiceDeviceWatch {
    std::uint64_t last_callback_count = 0;  // the device's callback counter at the last change seen
    std::uint64_t count_time = 0;           // when that counter last changed
    std::uint64_t not_started_since = 0;    // 0: the open device runs
    std::uint64_t last_start = 0;           // the last successful open; 0: none
    std::uint64_t next_retry = 0;
    std::uint32_t retry_exponent = 0;       // 0..6
    bool failing = false;                   // the next successful open counts a recovery
    // The default-device check: the open device's id, the next check, the checks in a row that
    // found another default device or none.
    std::string id;
    bool id_known = false;
    std::uint64_t next_default_check = 0;
    std::uint32_t mismatch_count = 0;
};

// A record as the watch thread starts it at `now`: nothing open, the first step opens.
VoiceDeviceWatch begin_voice_device_watch(VoiceEngine& voice, VoiceDevice which, std::uint64_t now);
// One watch step at `now`: opens a closed device when its retry is due, supervises an open one
// (watchdog, default device, not started) and resets the back-off after 10 s of running.
void ensure_voice_device(VoiceEngine& voice, VoiceDevice which, VoiceDeviceWatch& watch, std::uint64_t now);
// Closes the device and schedules its reopening with the back-off.
void restart_voice_device(VoiceEngine& voice, VoiceDevice which, VoiceDeviceWatch& watch, std::uint64_t now);

struct QueuedVoicePacket {
    std::vector<std::uint8_t> payload;
    std::uint8_t flags = 0;
    std::uint64_t receive_ms = 0;
};

struct VoiceSpeakerStream {
    VoiceSpeakerStream() = default;
    ~VoiceSpeakerStream();
    VoiceSpeakerStream(const VoiceSpeakerStream&) = delete;
    VoiceSpeakerStream& operator=(const VoiceSpeakerStream&) = delete;

    OpusDecoder* decoder = nullptr;
    std::map<std::uint32_t, QueuedVoicePacket> queue;  // by sequence (wrap handled by the caller)
    std::uint32_t next_sequence = 0;
    std::uint64_t base_ms = 0;
    std::uint64_t last_receive_ms = 0;
    bool based = false;
    bool playing = false;
};

using VoiceStreams = std::unordered_map<std::uint32_t, std::unique_ptr<VoiceSpeakerStream>>;

// Network thread: queue one validated frame; decode due frames into the playback rings.
void receive_voice_frame(VoiceEngine& voice, std::uint32_t speaker, std::uint32_t sequence, std::uint8_t flags,
                         const std::uint8_t* payload, std::size_t length, std::uint64_t now, VoiceStreams& streams);
void play_out_voice_streams(VoiceEngine& voice, std::uint64_t now, VoiceStreams& streams);
// Encodes and sends up to 4 captured frames while transmitting; otherwise empties the ring.
void encode_voice_frames(VoiceEngine& voice, ENetPeer* peer, OpusEncoder* encoder, std::uint32_t& sequence);
OpusEncoder* create_voice_encoder();

}  // namespace VekMP
