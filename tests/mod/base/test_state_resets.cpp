/*
 * Tests stopping the pickup trace writer and queuing the audio listener reset. The ring tests run
 * stop_pickup_trace with no writer thread, with one waiting, and from the writer itself; those
 * that change a ring allocate their own, so the one from pickup_trace_ring() stays untouched. The
 * audio tests call queue_audio_listener_reset with a fake channel, then compare the sequences it
 * took with the flag left in the publication state.
 */
#include "mod/base/native_log.hpp"
#include "mod/base/state_resets.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

using namespace VekMP;

TEST(PickupTrace, RingStartsZeroed) {
    PickupTraceRing& ring = pickup_trace_ring();
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(ring.dropped.load(), 0u);
    EXPECT_EQ(ring.enabled.load(), 0);
    EXPECT_EQ(ring.stop.load(), 0);
    EXPECT_FALSE(ring.writer.joinable());
    EXPECT_EQ(ring.records[0].stage, 0);
    EXPECT_EQ(ring.records[PickupTraceRing::kSlots - 1].duration_us, 0);
}

TEST(PickupTrace, StopWithoutWriterOnlySetsFlags) {
    auto ring = std::make_unique<PickupTraceRing>();
    ring->enabled = 1;
    stop_pickup_trace(*ring);
    EXPECT_EQ(ring->enabled.load(), 0);
    EXPECT_EQ(ring->stop.load(), 1);
}

TEST(PickupTrace, StopWakesAndJoinsTheWriter) {
    auto ring = std::make_unique<PickupTraceRing>();
    ring->enabled = 1;
    ring->writer = std::thread([r = ring.get()] {
        // The predicate is tested under wait_mutex before sleeping, so a stop set before this
        // thread gets here ends the wait without a notification.
        std::unique_lock lock(r->wait_mutex);
        r->wake.wait(lock, [r] { return r->stop.load() != 0; });
    });
    stop_pickup_trace(*ring);
    EXPECT_FALSE(ring->writer.joinable());
    EXPECT_EQ(ring->enabled.load(), 0);
}

TEST(PickupTrace, StopFromTheWriterThreadRaises) {
    auto ring = std::make_unique<PickupTraceRing>();
    std::errc seen{};
    std::mutex m;
    // Held until ring->writer is assigned: the new thread could otherwise call stop_pickup_trace
    // while the member is still empty, and no self-join would be tried.
    std::unique_lock hold(m);
    ring->writer = std::thread([&, r = ring.get()] {
        std::lock_guard wait_for_start(m);
        // An exception leaving a thread function ends the process, so the failed self-join is
        // caught here and its code handed out through seen.
        try {
            stop_pickup_trace(*r);
        } catch (const std::system_error& e) {
            seen = static_cast<std::errc>(e.code().value());
        }
    });
    hold.unlock();
    // The failed self-join leaves the thread joinable. Joining here also makes the write to seen
    // visible to the check below.
    ring->writer.join();
    EXPECT_EQ(seen, std::errc::resource_deadlock_would_occur);
}

namespace {

class FakeChannel : public AudioListenerResetChannel {
public:
    bool is_connected = true;
    bool accept = true;
    std::vector<std::uint32_t> queued;
    bool connected() override { return is_connected; }
    bool queue_reset_event(std::uint32_t sequence) override {
        if (!accept) return false;
        queued.push_back(sequence);
        return true;
    }
};

}  // namespace

TEST(AudioListenerReset, OneEventBetweenPoses) {
    VekTest::TempDir dir;
    set_native_debug_log_path(dir / "native-debug.log");
    FakeChannel channel;
    AudioListenerPublication state;
    int pawn = 0;
    state.last_pawn = &pawn;
    state.next_publish_ms = 5000;
    queue_audio_listener_reset(state, true, &channel, 0x100000007LL);
    // The flag set by the first call is still up, so 8 is not queued.
    queue_audio_listener_reset(state, true, &channel, 8);
    ASSERT_EQ(channel.queued.size(), 1u);
    EXPECT_EQ(channel.queued[0], 7u);  // low 32 bits of the tick
    EXPECT_TRUE(state.audio_listener_reset_queued);
    EXPECT_EQ(state.last_pawn, nullptr);
    EXPECT_EQ(state.next_publish_ms, 0);
    EXPECT_NE(VekTest::slurp(dir / "native-debug.log").find(VekTest::utf16le("client runtime audio listener reset queued")),
              std::string::npos);

    state.audio_listener_reset_queued = false;  // a pose was published
    queue_audio_listener_reset(state, true, &channel, 9);
    EXPECT_EQ(channel.queued.size(), 2u);
}

TEST(AudioListenerReset, DisconnectedOrRefusedLeavesTheFlagClear) {
    FakeChannel channel;
    AudioListenerPublication state;
    // Starts set, so the check below proves that a disconnected channel clears the flag.
    state.audio_listener_reset_queued = true;
    channel.is_connected = false;
    queue_audio_listener_reset(state, true, &channel, 1);
    EXPECT_FALSE(state.audio_listener_reset_queued);
    EXPECT_TRUE(channel.queued.empty());

    channel.is_connected = true;
    channel.accept = false;
    queue_audio_listener_reset(state, true, &channel, 2);
    EXPECT_FALSE(state.audio_listener_reset_queued);

    channel.accept = true;
    // The refusal left the flag clear, which lets this call queue 3.
    queue_audio_listener_reset(state, true, &channel, 3);
    EXPECT_TRUE(state.audio_listener_reset_queued);
    queue_audio_listener_reset(state, true, nullptr, 4);
    EXPECT_FALSE(state.audio_listener_reset_queued);
    // Set again because the null channel has just cleared it; otherwise the last check would prove
    // nothing.
    state.audio_listener_reset_queued = true;
    queue_audio_listener_reset(state, false, &channel, 5);
    EXPECT_FALSE(state.audio_listener_reset_queued);
}
