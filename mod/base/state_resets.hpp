#pragma once
// Shared state set to a known start: the pickup trace ring and its writer's stop, and the
// audio listener publication reset.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace VekMP {

// One measured step of the pickup trace (steady-clock microseconds); the last five fields are the
// producer's details.
struct PickupTraceRecord {
    std::int64_t at_us = 0;
    std::int64_t duration_us = 0;
    std::uint8_t stage = 0;
    std::uint64_t object = 0;
    std::uint32_t revision = 0;
    std::uint32_t item = 0;
    std::uint32_t player = 0;
    std::uint32_t flags = 0;
};

// The process-wide pickup trace: zeroed at load; its writer thread is started by the pickup
// trace code and stopped by stop_pickup_trace. Producers only try-lock `mutex` (the records and
// the count); the writer waits on `wake` under `wait_mutex`.
struct PickupTraceRing {
    static constexpr std::size_t kSlots = 2048;
    std::mutex mutex;
    PickupTraceRecord records[kSlots] = {};
    std::uint64_t count = 0;
    std::mutex wait_mutex;
    std::condition_variable wake;
    std::atomic<std::uint8_t> enabled{0};
    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint64_t> dropped{0};
    std::uint64_t record_everything_until_us = 0;  // game thread only
    std::thread writer;

    ~PickupTraceRing();
};

PickupTraceRing& pickup_trace_ring();

// Clears enabled, sets stop, wakes the writer and joins it. Called from the writer thread
// itself it throws std::system_error (resource deadlock would occur).
void stop_pickup_trace(PickupTraceRing& ring);

// The audio listener publication members of the mod object.
struct AudioListenerPublication {
    const void* last_pawn = nullptr;
    double next_publish_ms = 0;
    bool audio_listener_reset_queued = false;
};

inline constexpr const char* kInternalResource = "__vekmp_internal";
inline constexpr const char* kAudioListenerResetEvent = "audioListenerReset";

// The pipe towards the client runtime as the reset needs it.
class AudioListenerResetChannel {
public:
    virtual ~AudioListenerResetChannel() = default;
    virtual bool connected() = 0;
    // Encodes and queues the event (player 0, the sequence, flags 0, kInternalResource,
    // kAudioListenerResetEvent, no arguments); false when it could not be encoded or queued.
    virtual bool queue_reset_event(std::uint32_t sequence) = 0;
};

// Forgets the published pawn so the next pose goes out at once and, when notify is set and the
// client runtime is connected, queues one reset event until the next pose is published.
// `channel` may be null (no bridge); `tick` supplies the event's sequence (its low 32 bits).
void queue_audio_listener_reset(AudioListenerPublication& state, bool notify, AudioListenerResetChannel* channel,
                                std::int64_t tick);

}  // namespace VekMP
