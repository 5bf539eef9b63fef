// The pickup trace: which spans are kept (forced, long, within a pickup window), the stage bound,
// the ring bound with its dropped count, the file's header and record lines and its size limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "mod/base/state_resets.hpp"
#include "mod/local/pickup_trace.hpp"

using namespace VekMP;

namespace {

// Reads the whole file in binary mode, so sizes and "\n" searches see the exact bytes on disk. A
// file that cannot be opened gives an empty string, which then fails the caller's text checks.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a span by hand instead of opening one, so each test picks the start time itself. A start
// of 0 is how a span opened while the trace was off looks; the first table below relies on that.
PickupTraceSpan span(std::uint8_t stage, std::uint64_t start, bool force) {
    PickupTraceSpan s;
    s.stage = stage;
    s.start_us = start;
    s.force = force;
    s.object = 7;
    return s;
}

// Runs against a ring that is enabled by hand and has no writer. Nothing drains it, so count only
// grows and the newest record is at count - 1. The steps share the ring and depend on their order.
TEST(PickupTrace, WhichSpansAreKept) {
    auto ring = std::make_unique<PickupTraceRing>();
    ring->enabled = 1;
    struct Case {
        const char* what;
        PickupTraceSpan span;
        std::uint64_t end;
        bool kept;
    };
    // The length rule starts at 2000 us: 2999 - 1000 = 1999 is dropped, 3000 - 1000 = 2000 is
    // kept. The last two rows are forced, and still refused for a start of 0 and for stage 23.
    const Case before_mark[] = {
        {"a forced span of 10 us", span(6, 1000, true), 1010, true},
        {"an unforced span of 1999 us", span(6, 1000, false), 2999, false},
        {"an unforced span of 2000 us", span(6, 1000, false), 3000, true},
        {"a span opened while the trace was off", span(6, 0, true), 3000, false},
        {"stage 23", span(23, 1000, true), 9000, false},
    };
    for (const Case& c : before_mark) {
        // Records of earlier rows stay in the ring, so each row is judged by how much count grew.
        const std::uint64_t count = ring->count;
        end_pickup_trace_span(*ring, c.span, c.end);
        EXPECT_EQ(ring->count - count, c.kept ? 1u : 0u) << c.what;
        // Without the second condition a span that was wrongly refused would compare an older
        // record, or index with 0 - 1 on an empty ring.
        if (c.kept && ring->count > count) {
            EXPECT_EQ(ring->records[ring->count - 1].at_us, static_cast<std::int64_t>(c.span.start_us)) << c.what << ": at its start";
            EXPECT_EQ(ring->records[ring->count - 1].duration_us, static_cast<std::int64_t>(c.end - c.span.start_us)) << c.what;
        }
    }
    // A pickup mark at 10 s: every span ending in the next 3 s is kept; the mark is a record too.
    record_pickup_trace_event(*ring, 0, {1, 2, 3, 4, 8}, 10000000);
    EXPECT_EQ(ring->records[ring->count - 1].duration_us, 0);
    // The flags are the last of the five values passed with the mark.
    EXPECT_EQ(ring->records[ring->count - 1].flags, 8u);
    const std::uint64_t count = ring->count;
    // Unforced and 9 us long, so only the window can keep it. The window ends at 10,000,000 +
    // 3,000,000 = 13,000,000 us, and this span ends 1 us earlier.
    end_pickup_trace_span(*ring, span(6, 12999990, false), 12999999);
    EXPECT_EQ(ring->count, count + 1) << "within the window";
    end_pickup_trace_span(*ring, span(6, 13000000, false), 13000005);
    EXPECT_EQ(ring->count, count + 1) << "after the window";
    record_pickup_trace_event(*ring, 23, {}, 20000000);
    EXPECT_EQ(ring->count, count + 1) << "stage 23 is not recorded";
    // While off nothing is stored nor counted as dropped.
    ring->enabled = 0;
    end_pickup_trace_span(*ring, span(6, 1000, true), 1010);
    EXPECT_EQ(ring->count, count + 1);
    record_pickup_trace_event(*ring, 0, {1, 2, 3, 4, 8}, 30000000);
    EXPECT_EQ(ring->count, count + 1) << "a mark while off opens the window only";
    // 30,000,000 + 3,000,000: the mark moves the end of the window even though it stores no
    // record.
    EXPECT_EQ(ring->record_everything_until_us, 33000000u);
    // The refusals above are choices, not losses, so they must not show up as dropped.
    EXPECT_EQ(ring->dropped.load(), 0u);
}

TEST(PickupTrace, TheWriterDrainsTheRingIntoTheFile) {
    // The process id keeps test programs running at the same time out of each other's files.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pickup-trace-" + std::to_string(::getpid()) + ".log");
    auto ring = std::make_unique<PickupTraceRing>();
    {
        // The ring is full before the writer's first drain: the 2049th record is dropped.
        std::lock_guard lock(ring->wait_mutex);
        // The wait_mutex taken above is held until the block ends, which keeps the writer from
        // draining while the ring is filled. Neither the start nor a push may need that mutex, or
        // this thread would block on itself.
        ASSERT_TRUE(start_pickup_trace(*ring, file));
        EXPECT_FALSE(start_pickup_trace(*ring, file)) << "one writer";
        // Waits at most 200 * 5 ms = 1 s for the writer to arm the trace. A push before that would
        // be ignored.
        for (int n = 0; n < 200 && ring->enabled.load() == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(ring->enabled.load(), 1);
        PickupTraceRecord record;
        // Every column gets its own value from 5 to 11, so the line
        // "inventory_apply,5,6,7,8,9,10,11" also proves the column order.
        record.stage = 11;
        record.at_us = 5;
        record.duration_us = 6;
        record.object = 7;
        record.revision = 8;
        record.item = 9;
        record.player = 10;
        record.flags = 11;
        for (int n = 0; n < 2049; ++n) push_pickup_trace_record(*ring, record);
        // A record of stage 23 meets the full ring and must not count as a drop: the file has to
        // say dropped=1, not 2.
        record.stage = 23;
        push_pickup_trace_record(*ring, record);
    }
    for (int n = 0; n < 400 && ring->count != 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a second drain, with nothing lost
    stop_pickup_trace(*ring);
    const std::string text = read_file(file);
    std::filesystem::remove(file);
    // Equal positions also result when the text is absent, so this only rules out a second count.
    // That there is one is checked below.
    EXPECT_EQ(text.find("dropped="), text.rfind("dropped=")) << "the count is written once";
    // Searching backwards from position 0 can only match at the start, so this tests that the file
    // begins with the header.
    EXPECT_EQ(text.rfind("pickup-trace-v1 monotonicUs=", 0), 0u);
    EXPECT_NE(text.find(" capacity=2048 fileLimit=8388608 columns=stage,atUs,durationUs,object,revision,item,player,flags\n"),
              std::string::npos);
    const std::size_t dropped = text.find("\ndropped=1\n");
    EXPECT_NE(dropped, std::string::npos) << "before the records of its drain";
    std::size_t lines = 0;
    for (std::size_t at = text.find("inventory_apply,5,6,7,8,9,10,11\n"); at != std::string::npos;
         at = text.find("inventory_apply,5,6,7,8,9,10,11\n", at + 1)) {
        EXPECT_GT(at, dropped);
        ++lines;
    }
    EXPECT_EQ(lines, 2048u);
}

TEST(PickupTrace, TheFileEndsAtItsLimit) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pickup-trace-limit-" + std::to_string(::getpid()) + ".log");
    auto ring = std::make_unique<PickupTraceRing>();
    ASSERT_TRUE(start_pickup_trace(*ring, file, 20000));
    for (int n = 0; n < 200 && ring->enabled.load() == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PickupTraceRecord record;
    record.stage = 12;
    // Two numbers of 19 digits and an object of 20 digits make the line long: 400 records of about
    // 80 bytes are 32,000 bytes, well over the 20,000 allowed.
    record.at_us = record.duration_us = static_cast<std::int64_t>(1) << 62;
    record.object = ~0ull;
    // About 80 bytes a record: the first drain passes the limit.
    for (int k = 0; k < 400; ++k) push_pickup_trace_record(*ring, record);
    // The writer switches the trace off itself at the limit; no stop has been requested yet.
    for (int n = 0; n < 400 && ring->enabled.load() != 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ring->enabled.load(), 0);
    push_pickup_trace_record(*ring, record);
    EXPECT_EQ(ring->count, 0u) << "later records are ignored";
    stop_pickup_trace(*ring);
    const std::string text = read_file(file);
    std::filesystem::remove(file);
    EXPECT_GE(text.size(), 20000u);
    const std::string last = "trace stopped: file limit reached\n";
    // For a shorter text the subtraction in the next check would wrap around.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// At namespace scope because the pause hook is a lambda without captures. The writer thread sets
// it and the test thread polls it, so it is atomic.
std::atomic<bool> writer_paused{false};

// A stop that comes after the writer looked at the stop flag and before it armed the trace: the
// writer arms it and ends at its first pass, and the stop leaves the trace off after the join.
TEST(PickupTrace, AStopWhileTheWriterArmsLeavesTheTraceOff) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pickup-trace-arming-" + std::to_string(::getpid()) + ".log");
    auto ring = std::make_unique<PickupTraceRing>();
    writer_paused = false;
    pickup_trace_writer_arming_pause = [](PickupTraceRing& r) {
        // Reports first, then holds the writer until the stop flag is set. This forces the rare
        // order of events on every run instead of leaving it to timing.
        writer_paused = true;
        while (r.stop.load() == 0) std::this_thread::yield();
    };
    ASSERT_TRUE(start_pickup_trace(*ring, file));
    while (!writer_paused) std::this_thread::yield();
    // Setting the stop flag releases the writer from the hook, and the join waits until it has
    // ended.
    stop_pickup_trace(*ring);
    // Cleared only after the join, when no writer can still be inside it. Left in place, it would
    // hold the writer of the next test before it arms the trace.
    pickup_trace_writer_arming_pause = nullptr;
    EXPECT_EQ(ring->enabled.load(), 0);
    EXPECT_FALSE(ring->writer.joinable());
    std::filesystem::remove(file);
}

// A producer never waits: while the writer holds the ring lock its record is counted as dropped.
// A trace started again after a stop records again.
TEST(PickupTrace, ABusyLockDropsAndARestartRecordsAgain) {
    auto ring = std::make_unique<PickupTraceRing>();
    ring->enabled.store(1);
    PickupTraceRecord record;
    record.stage = 11;
    {
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            std::lock_guard lock(ring->mutex);
            held = true;
            while (!release) std::this_thread::yield();
        });
        while (!held) std::this_thread::yield();
        // The holder has confirmed that it owns the mutex, and it lets go only after this call
        // returns. A push that waited for the lock would hang the test here.
        push_pickup_trace_record(*ring, record);
        release = true;
        holder.join();
    }
    EXPECT_EQ(ring->count, 0u);
    EXPECT_EQ(ring->dropped.load(), 1u);
    // The trace was enabled by hand, so it is put back to off with a clean drop count before a
    // real writer starts.
    ring->enabled.store(0);
    ring->dropped.store(0);

    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pickup-trace-restart-" + std::to_string(::getpid()) + ".log");
    // Both runs use the same ring and file, so the second shows that a finished stop leaves
    // nothing behind that keeps a new writer from arming.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(start_pickup_trace(*ring, file));
        for (int n = 0; n < 400 && ring->enabled.load() == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ring->enabled.load(), 1);
        stop_pickup_trace(*ring);
        EXPECT_EQ(ring->enabled.load(), 0);
    }
    std::filesystem::remove(file);
}

}  // namespace
