// The engine record, sessions, speaker slots and the game-thread setters.

#include <cmath>
#include <cstring>

#include "mod/voice/voice_internal.hpp"
#include "protocol/packet.hpp"

namespace VekMP {

// Owns the voice engine's lifetime, the start and end of a session, and the fixed table of speaker
// slots shared by the game thread, the network thread and the playback mixer. Starting a session
// first stops the previous one, then clears the capture positions and slots, copies the ticket and
// launches two threads that stop_voice_session later joins. A slot is found by player id through a
// hint or a scan, or claimed, filled and then published by storing its id. The setters only write
// shared state; the mixer and the network thread pick it up on their next pass.
float clamp_finite(float value, float lo, float hi) {
    if (!std::isfinite(value)) return lo;
    return value < lo ? lo : (value > hi ? hi : value);
}

// An unlisted number gives a text rather than null, so voice_status_json can build a std::string
// from the result.
const char* voice_device_state_name(std::int32_t state) {
    switch (state) {
    case 0: return "uninitialized";
    case 1: return "stopped";
    case 2: return "started";
    case 3: return "starting";
    case 4: return "stopping";
    default: return "unknown";
    }
}

// The trailing () zero-fills the capture ring.
VoiceEngine::VoiceEngine()
    : speakers(new VoiceSpeakerSlot[kVoiceSpeakerSlots]),
      capture_ring(new float[kVoiceCaptureRingFrames * kVoiceFrameSamples]()) {
    backend_name[0] = backend_name[1] = "SDL";
}

// The threads hold a raw pointer to the engine, and destroying a joinable std::thread ends the
// process, so both are joined before the members go.
VoiceEngine::~VoiceEngine() { stop_voice_session(*this); }

std::unique_ptr<VoiceEngine> create_voice_engine(VoiceDevices devices) {
    std::unique_ptr<VoiceEngine> voice(new (std::nothrow) VoiceEngine());
    if (!voice) return nullptr;
    voice->openers = std::move(devices);
    // An opener the caller left empty falls back to SDL; one that was supplied is kept.
    if (!voice->openers.capture) voice->openers.capture = Platform::Audio::sdl_capture_opener();
    if (!voice->openers.playback) voice->openers.playback = Platform::Audio::sdl_playback_opener();
    if (!voice->openers.default_capture) voice->openers.default_capture = Platform::Audio::sdl_default_capture_query();
    if (!voice->openers.default_playback) voice->openers.default_playback = Platform::Audio::sdl_default_playback_query();
    return voice;
}

void destroy_voice_engine(std::unique_ptr<VoiceEngine> voice) {
    if (voice) stop_voice_session(*voice);
    voice.reset();
}

// Id 0 marks the slot free. The cursor is set to the end of the current frame, which makes the
// mixer fetch a new frame from the ring before it plays a sample.
void free_voice_speaker_slot(VoiceSpeakerSlot& slot) {
    slot.player_id.store(0);
    slot.active = false;
    slot.position_known = false;
    slot.speaking = false;
    slot.last_packet_ms = 0;
    slot.position_ms = 0;
    slot.ring_write = 0;
    slot.ring_read = 0;
    slot.cursor = kVoiceFrameSamples;
}

bool start_voice_session(VoiceEngine& voice, const std::string& host, const VoiceSessionTicketPacket& ticket) {
    // Joins the threads of an earlier session even if that session ended by itself; assigning to a
    // std::thread that is still joinable would terminate the process.
    stop_voice_session(voice);
    // Bit 0 of the ticket's flags must be set. A refused ticket still leaves the previous session
    // stopped.
    if (host.empty() || ticket.player_id == 0 || ticket.voice_port == 0 || (ticket.flags & 1) == 0) return false;
    voice.capture_write = 0;
    voice.capture_read = 0;
    voice.capture_accumulated = 0;
    for (std::size_t i = 0; i < kVoiceSpeakerSlots; ++i) free_voice_speaker_slot(voice.speakers[i]);
    voice.voice_host = host;
    voice.voice_port = ticket.voice_port;
    voice.own_player_id = ticket.player_id;
    voice.ticket_value = ticket.session_value;
    std::memcpy(voice.ticket_key_a, ticket.first_session_value, 16);
    std::memcpy(voice.ticket_key_b, ticket.second_session_value, 16);
    // Set before the threads start, because the network loop runs only while this is true.
    voice.running = true;
    try {
        voice.watch_thread = std::thread(run_voice_device_watch, &voice);
        voice.network_thread = std::thread(run_voice_network_thread, &voice);
    } catch (const std::exception&) {
        // If the second thread cannot be created the first may already run, so running is cleared
        // before the join.
        voice.running = false;
        if (voice.watch_thread.joinable()) voice.watch_thread.join();
        if (voice.network_thread.joinable()) voice.network_thread.join();
        return false;
    }
    return true;
}

void stop_voice_session(VoiceEngine& voice) {
    voice.running = false;
    voice.authenticated = false;
    // The network thread clears running when it ends by itself but stays joinable until this join,
    // so a stop is needed even when running is already false.
    if (voice.network_thread.joinable()) voice.network_thread.join();
    if (voice.watch_thread.joinable()) voice.watch_thread.join();
}

bool is_voice_running(const VoiceEngine* voice) { return voice != nullptr && voice->running.load(); }

namespace {

static_assert(kVoiceSpeakerSlots <= 256, "a hint is one byte");

// Ids with the same remainder share one hint and the last noted wins. A wrong hint costs only a
// scan, since hinted_voice_speaker compares the id in the slot.
std::atomic<std::uint8_t>& speaker_hint(VoiceEngine& voice, std::uint32_t player_id) {
    return voice.speaker_hints[player_id % kVoiceSpeakerHints];
}

// The hinted slot when it holds the id (one load instead of a scan through the large slots).
VoiceSpeakerSlot* hinted_voice_speaker(VoiceEngine& voice, std::uint32_t player_id) {
    // Relaxed is enough for the hint, which is only a guess; the acquire load of the slot's id is
    // what confirms it.
    VoiceSpeakerSlot& slot = voice.speakers[speaker_hint(voice, player_id).load(std::memory_order_relaxed)];
    return slot.player_id.load(std::memory_order_acquire) == player_id ? &slot : nullptr;
}

void note_voice_speaker(VoiceEngine& voice, std::uint32_t player_id, std::size_t index) {
    speaker_hint(voice, player_id).store(static_cast<std::uint8_t>(index), std::memory_order_relaxed);
}

}  // namespace

VoiceSpeakerSlot* find_voice_speaker(VoiceEngine& voice, std::uint32_t player_id) {
    // These two values mark free and half-filled slots, so a search for them would match a slot
    // that belongs to nobody.
    if (player_id == 0 || player_id == kVoiceClaimingId) return nullptr;
    if (VoiceSpeakerSlot* hinted = hinted_voice_speaker(voice, player_id)) return hinted;
    for (std::size_t i = 0; i < kVoiceSpeakerSlots; ++i) {
        if (voice.speakers[i].player_id.load(std::memory_order_acquire) == player_id) {
            note_voice_speaker(voice, player_id, i);
            return &voice.speakers[i];
        }
    }
    return nullptr;
}

// Returns null for the local player and when no slot is free; a slot in use is not taken over. The
// game thread and the network thread both come here, and the lock keeps them from claiming two
// slots for the same new id.
VoiceSpeakerSlot* find_or_claim_voice_speaker(VoiceEngine& voice, std::uint32_t player_id) {
    if (player_id == 0 || player_id == voice.own_player_id || player_id == kVoiceClaimingId) return nullptr;
    std::lock_guard lock(voice.slot_lock);
    if (VoiceSpeakerSlot* hinted = hinted_voice_speaker(voice, player_id)) return hinted;
    for (std::size_t i = 0; i < kVoiceSpeakerSlots; ++i) {
        if (voice.speakers[i].player_id.load() == player_id) {
            note_voice_speaker(voice, player_id, i);
            return &voice.speakers[i];
        }
    }
    for (std::size_t i = 0; i < kVoiceSpeakerSlots; ++i) {
        VoiceSpeakerSlot& slot = voice.speakers[i];
        // A failed exchange overwrites expected with the id it found, so it must be 0 again for
        // each slot.
        std::uint32_t expected = 0;
        // The mixer does not take slot_lock. The claiming id makes it skip this slot while the
        // fields below are being filled.
        if (!slot.player_id.compare_exchange_strong(expected, kVoiceClaimingId)) continue;
        slot.active = false;
        slot.position_known = false;
        slot.speaking = false;
        // Defaults until apply_voice_peer_state brings the real settings: positional mode, audible
        // through flag bit 0, range 1600 and unchanged gain.
        slot.range = 1600.0f;
        slot.gain = 1.0f;
        slot.mode = 1;
        slot.flags = 1;
        slot.last_packet_ms = 0;
        slot.position_ms = 0;
        slot.ring_write = 0;
        slot.ring_read = 0;
        slot.cursor = kVoiceFrameSamples;
        // Stored last with release, so a thread that loads this id with acquire also sees the
        // fields set above.
        slot.player_id.store(player_id, std::memory_order_release);
        note_voice_speaker(voice, player_id, i);
        return &slot;
    }
    return nullptr;
}

// Stores the right axis at unit length: (3, 4, 0) has squared length 25 and becomes (0.6, 0.8, 0).
// A non-finite axis, or one shorter than 0.01, is replaced by +Y.
void set_voice_listener_pose(VoiceEngine& voice, const std::array<float, 3>& position,
                             const std::array<float, 3>& right) {
    std::array<float, 3> unit = right;
    const float squared = right[0] * right[0] + right[1] * right[1] + right[2] * right[2];
    if (!std::isfinite(squared) || squared < 0.0001f) {
        unit = {0.0f, 1.0f, 0.0f};
    } else {
        const float length = std::sqrt(squared);
        for (float& v : unit) v /= length;
    }
    for (int i = 0; i < 3; ++i) {
        voice.listener_position[i].store(position[i], std::memory_order_relaxed);
        voice.listener_right[i].store(unit[i], std::memory_order_relaxed);
    }
}

void set_voice_speaker_position(VoiceEngine& voice, std::uint32_t player_id, const std::array<float, 3>& position) {
    // A position may come before any voice or peer state, so it can claim the slot itself.
    VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(voice, player_id);
    if (slot == nullptr) return;
    for (int i = 0; i < 3; ++i) slot->position[i].store(position[i], std::memory_order_relaxed);
    slot->position_ms = voice_now_ms();
    slot->position_known = true;
    slot->active = true;
}

void apply_voice_peer_state(VoiceEngine& voice, const VoicePeerStatePacket& message) {
    VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(voice, static_cast<std::uint32_t>(message.player_id));
    if (slot == nullptr) return;
    slot->mode = message.voice_mode;
    // Non-finite input takes the lower bound: a NaN range becomes 50, and a NaN gain becomes 0,
    // which silences the speaker.
    slot->range = clamp_finite(message.hearing_range, 50.0f, 50000.0f);
    slot->gain = clamp_finite(message.gain, 0.0f, 2.0f);
    slot->flags = message.flags;
    slot->active = true;
}

// Turning this off stops both directions: the mixer outputs silence and the network thread no
// longer counts as transmitting.
void set_voice_enabled(VoiceEngine& voice, bool enabled) { voice.enabled = enabled; }
void set_voice_transmit(VoiceEngine& voice, bool transmit) { voice.transmit = transmit; }

// Bit 0 of the flags must be set for a speaker to count at all, and bit 1 then makes it count as
// talking outright. Otherwise the server's speaking state decides, or a frame received within the
// last 100 ms.
bool is_voice_speaker_active(VoiceEngine* voice, std::uint32_t player_id) {
    if (voice == nullptr) return false;
    VoiceSpeakerSlot* slot = find_voice_speaker(*voice, player_id);
    if (slot == nullptr || !voice->enabled || !slot->active || (slot->flags & 1) == 0) return false;
    if ((slot->flags & 2) != 0) return true;
    if (voice->authenticated && slot->speaking) return true;
    const std::uint64_t last = slot->last_packet_ms;
    if (last == 0) return false;  // never heard: no clock read
    const std::uint64_t now = voice_now_ms();
    // The times are unsigned, so a last value after now would wrap to a huge age; the first test
    // rules that out.
    return last <= now && now - last <= 100;
}

}  // namespace VekMP
