#pragma once
// Proximity voice chat: one VoiceEngine per mod object. Idle until a voice session ticket starts
// a session; then a network thread (ENet link to the voice endpoint, Opus encode and decode,
// jitter buffers) and a device-watch thread (opens, supervises and reopens the capture and
// playback devices) run until the session stops. The device threads only touch rings, atomics
// and preallocated frames.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/audio_device.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;
struct VoiceSessionTicketPacket;
struct VoicePeerStatePacket;

inline constexpr std::size_t kVoiceSpeakerSlots = 128;
inline constexpr std::size_t kVoiceFrameSamples = 960;
inline constexpr std::size_t kVoiceCaptureRingFrames = 32;
inline constexpr std::size_t kVoicePlaybackRingFrames = 8;
inline constexpr std::uint32_t kVoiceClaimingId = 0xFFFFFFFFu;
// Entries of the speaker lookup hints (a player id's entry is its id modulo this).
inline constexpr std::size_t kVoiceSpeakerHints = 256;

enum VoiceCounter : std::size_t {
    capture_callbacks,
    capture_samples,
    playback_callbacks,
    playback_samples,
    capture_frames_queued,
    capture_frames_dropped,
    encoded_frames,
    sent_frames,
    send_failures,
    sent_bytes,
    auth_requests,
    auth_accepted,
    auth_rejected,
    disconnects,
    received_audio_packets,
    decoded_frames,
    voice_counter_count,
};

enum VoiceDeviceCounter : std::size_t {
    init_attempts,
    start_failures,
    recovery_attempts,
    recoveries,
    stopped_notifications,
    rerouted_notifications,
    watchdog_trips,
    default_device_changes,
    voice_device_counter_count,
};

enum VoiceDevice : std::size_t { voice_capture = 0, voice_playback = 1 };

// Device states as numbers: 0 uninitialized, 1 stopped, 2 started, 3 starting, 4 stopping.
const char* voice_device_state_name(std::int32_t state);

struct alignas(64) VoiceSpeakerSlot {
    std::atomic<std::uint32_t> player_id{0};
    std::atomic<bool> active{false};
    std::atomic<bool> position_known{false};
    std::atomic<bool> speaking{false};
    std::atomic<float> position[3] = {0.0f, 0.0f, 0.0f};
    std::atomic<float> range{1600.0f};
    std::atomic<float> gain{1.0f};
    std::atomic<std::uint8_t> mode{1};
    std::atomic<std::uint16_t> flags{1};
    std::atomic<std::uint64_t> last_packet_ms{0};
    std::atomic<std::uint64_t> position_ms{0};
    float ring[kVoicePlaybackRingFrames][kVoiceFrameSamples] = {};
    alignas(64) std::atomic<std::uint64_t> ring_write{0};
    alignas(64) std::atomic<std::uint64_t> ring_read{0};
    alignas(64) float current[kVoiceFrameSamples] = {};
    std::uint64_t cursor = kVoiceFrameSamples;
};

// Where the devices come from and which are the system's defaults; SDL2's when empty. An open
// device is restarted when another device has been the default for two checks 2 s apart.
struct VoiceDevices {
    Platform::Audio::CaptureOpener capture;
    Platform::Audio::PlaybackOpener playback;
    Platform::Audio::DefaultDeviceQuery default_capture;
    Platform::Audio::DefaultDeviceQuery default_playback;
};

class VoiceEngine {
public:
    VoiceEngine();
    ~VoiceEngine();
    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    std::atomic<bool> running{false};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> capture_active{false};
    std::atomic<bool> playback_active{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> transmit{false};
    std::atomic<float> listener_position[3] = {0.0f, 0.0f, 0.0f};
    std::atomic<float> listener_right[3] = {0.0f, 1.0f, 0.0f};
    std::array<std::atomic<std::uint64_t>, voice_counter_count> counters{};
    std::atomic<std::uint32_t> last_auth_result{0};
    // Quiet decoded frames left out of a playback ring that held enough (catching up latency).
    std::atomic<std::uint64_t> quiet_frames_skipped{0};
    std::array<std::array<std::atomic<std::uint64_t>, voice_device_counter_count>, 2> device_counters{};
    std::array<std::atomic<std::uint64_t>, 2> last_callback_progress{};
    std::array<std::atomic<std::uint32_t>, 2> device_generation{};
    std::array<std::atomic<std::int32_t>, 2> last_result{};
    std::array<std::atomic<std::int32_t>, 2> device_state{};

    // Session parameters, written by start_voice_session before the threads start.
    std::string voice_host;
    std::uint16_t voice_port = 0;
    std::uint32_t own_player_id = 0;
    std::uint64_t ticket_value = 0;
    std::uint8_t ticket_key_a[16] = {};
    std::uint8_t ticket_key_b[16] = {};

    std::thread network_thread;
    std::thread watch_thread;
    std::mutex slot_lock;
    std::mutex text_lock;
    std::string backend_name[2];
    std::string device_name[2];

    std::unique_ptr<VoiceSpeakerSlot[]> speakers;
    // The slot where each id was last found: a hint only, taken when that slot still holds the id
    // (a slot holds at most one id, and an id at most one slot); else the slots are scanned.
    std::array<std::atomic<std::uint8_t>, kVoiceSpeakerHints> speaker_hints{};

    std::unique_ptr<float[]> capture_ring;  // kVoiceCaptureRingFrames × kVoiceFrameSamples
    alignas(64) std::atomic<std::uint64_t> capture_write{0};
    alignas(64) std::atomic<std::uint64_t> capture_read{0};
    alignas(64) float capture_accumulator[kVoiceFrameSamples] = {};
    std::size_t capture_accumulated = 0;

    VoiceDevices openers;
    std::unique_ptr<Platform::Audio::Device> device[2];

    // Network thread settings (tests shorten nothing here; kept for the benchmark's count).
    void count(VoiceCounter counter, std::uint64_t amount = 1) { counters[counter].fetch_add(amount); }
    void count(VoiceDevice which, VoiceDeviceCounter counter) { device_counters[which][counter].fetch_add(1); }
};

std::unique_ptr<VoiceEngine> create_voice_engine(VoiceDevices devices = {});
void destroy_voice_engine(std::unique_ptr<VoiceEngine> voice);
// The ticket as received (63 bytes); false for an invalid ticket or when a thread cannot start.
bool start_voice_session(VoiceEngine& voice, const std::string& host, const VoiceSessionTicketPacket& ticket);
void stop_voice_session(VoiceEngine& voice);
bool is_voice_running(const VoiceEngine* voice);
VoiceSpeakerSlot* find_or_claim_voice_speaker(VoiceEngine& voice, std::uint32_t player_id);
// Read-only scan; skips free and half-claimed slots.
VoiceSpeakerSlot* find_voice_speaker(VoiceEngine& voice, std::uint32_t player_id);

// Game thread.
void set_voice_listener_pose(VoiceEngine& voice, const std::array<float, 3>& position, const std::array<float, 3>& right);
void set_voice_speaker_position(VoiceEngine& voice, std::uint32_t player_id, const std::array<float, 3>& position);
void apply_voice_peer_state(VoiceEngine& voice, const VoicePeerStatePacket& message);
void set_voice_enabled(VoiceEngine& voice, bool enabled);
void set_voice_transmit(VoiceEngine& voice, bool transmit);
bool is_voice_speaker_active(VoiceEngine* voice, std::uint32_t player_id);

// Playback data callback: mixes every audible speaker into stereo output.
void mix_voice_playback(VoiceEngine& voice, float* output, std::size_t frames);
// Capture data callback: 48 kHz mono samples.
void on_voice_capture_data(VoiceEngine& voice, const float* input, std::size_t frames);

struct VoiceStatus {
    bool running = false, authenticated = false, capture_active = false, playback_active = false;
    bool enabled = false, transmit = false;
    std::array<std::uint64_t, voice_counter_count> counters{};
    std::array<std::array<std::uint64_t, voice_device_counter_count>, 2> device_counters{};
    std::array<std::uint32_t, 2> device_generation{};
    std::array<std::int32_t, 2> last_result{};
    std::array<std::int32_t, 2> device_state{};
    std::uint32_t last_auth_result = 0;
    std::array<std::string, 2> backend_name;
    std::array<std::string, 2> device_name;
    std::array<std::uint64_t, 2> callback_age_ms{};
};
VoiceStatus take_voice_status(VoiceEngine& voice);

// What the game thread knows each tick, gathered by the mod object.
struct VoiceTickInput {
    // Gameplay is ready while the local pawn is a live engine object and play has begun (the
    // mod's start-up state reached gameplay or its gameplay flag is set); the listener pose is
    // read from that pawn.
    RC::Unreal::UObject* local_pawn = nullptr;
    bool gameplay_marker = false;
    bool voice_allowed = true;
    bool push_to_talk_required = true;
    bool muted = false;
    bool talk_key_down = false;      // the V key
    bool input_focus_ok = false;     // the game or the overlay is in front and no text input runs
    double now_ms = 0;
};

// The game-thread side kept between ticks.
struct VoiceReportState {
    bool line_written = false;
    bool last_connected = false;
    bool last_push_to_talk = false;
    double next_status_file_ms = 0;
};

// One tick: enabled and transmit, the state line (through log), once a second the status text
// (through write_status), and the listener pose from the local pawn's location and forward vector
// (the host's actor calls; a call that throws leaves the pose as it was). Nothing while voice is
// not running.
void report_voice_state(VoiceEngine* voice, VoiceReportState& state, const VoiceTickInput& input,
                        const std::function<void(const std::string&)>& log,
                        const std::function<void(const std::string&)>& write_status);
std::string voice_status_json(const VoiceStatus& status, bool gameplay_ready);

// The mod object's tick (mod/core gathers the inputs).
void report_voice_state(VekNativeMod& mod);

}  // namespace VekMP
