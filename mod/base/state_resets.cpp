/*
 * Stops the pickup trace writer and resets the audio listener publication. The ring is one
 * process-wide object whose destructor uses the same stop routine as other callers. The listener
 * reset works only on the state and channel passed to it.
 */
#include "mod/base/state_resets.hpp"

#include "mod/base/native_log.hpp"

#include <system_error>

namespace VekMP {

PickupTraceRing::~PickupTraceRing() {
    try {
        if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) stop_pickup_trace(*this);
    } catch (...) {
    }
    // Still joinable if this runs on the writer itself or the stop threw; destroying a joinable
    // std::thread would end the process.
    if (writer.joinable()) writer.detach();
}

namespace {
// Constructed when the library loads; its destructor stops a writer still running at exit.
PickupTraceRing process_ring;
}  // namespace

PickupTraceRing& pickup_trace_ring() { return process_ring; }

void stop_pickup_trace(PickupTraceRing& ring) {
    ring.enabled.exchange(0);
    ring.stop.exchange(1);
    {
        // A writer that tests `stop` under this mutex has either seen the new value or is already
        // waiting, so the notify is not lost.
        std::lock_guard lock(ring.wait_mutex);
    }
    ring.wake.notify_all();
    if (ring.writer.joinable()) {
        if (ring.writer.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        ring.writer.join();
        ring.writer = std::thread();
    }
    ring.enabled.exchange(0);
}

void queue_audio_listener_reset(AudioListenerPublication& state, bool notify, AudioListenerResetChannel* channel,
                                std::int64_t tick) {
    state.last_pawn = nullptr;
    state.next_publish_ms = 0;
    if (notify && channel != nullptr && channel->connected()) {
        if (state.audio_listener_reset_queued) return;
        // A failed queueing leaves the flag clear, so the next call tries again.
        if (channel->queue_reset_event(static_cast<std::uint32_t>(static_cast<std::uint64_t>(tick) & 0xFFFFFFFFu))) {
            state.audio_listener_reset_queued = true;
            write_native_debug_log(u"client runtime audio listener reset queued");
        }
        return;
    }
    state.audio_listener_reset_queued = false;
}

}  // namespace VekMP
