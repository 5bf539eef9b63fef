/*
 * Collects timed pickup steps in a fixed ring and writes them as comma-separated lines from a
 * separate thread. A producer begins a span, and the call that ends it decides whether the record
 * is worth keeping; marks and ready-made records go through the same append. The writer raises the
 * enabled flag once the file is open, and producers test that flag before they append. The ring
 * must outlive the writer, which holds a pointer to it.
 */
#include "mod/local/pickup_trace.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "mod/base/state_resets.hpp"

namespace VekMP {

void (*pickup_trace_writer_arming_pause)(PickupTraceRing&) = nullptr;

const std::array<std::string_view, kPickupTraceStages> kPickupTraceStageNames{
    "state",         "intent",          "endplay_hook",     "endplay_observe", "policy_endplay",   "policy_report",
    "update",        "hide",            "retire",           "spawn",           "inventory_set",    "inventory_apply",
    "frame_gap",     "server_pickup",   "server_validate",  "server_broadcast", "server_lua",      "server_loop_gap",
    "animation_lookup", "pickup_preload", "pickup_visual",  "pickup_receive",  "pickup_cache"};

// The out-of-range result for an unknown name can be passed on as it is, since ending a span,
// marking and pushing each refuse to append a stage of 23 or more.
std::uint8_t pickup_trace_stage_of(std::string_view name) {
    for (std::uint8_t i = 0; i < kPickupTraceStages; ++i)
        if (kPickupTraceStageNames[i] == name) return i;
    return kPickupTraceStages;
}

std::uint64_t pickup_trace_clock_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

// Never waits: a mutex held elsewhere or a full ring costs the record and adds one to dropped.
// Slots fill from 0 upward until the writer sets count back to 0, so a full ring keeps its
// earliest records, not its latest.
void append(PickupTraceRing& ring, const PickupTraceRecord& record) {
    std::unique_lock lock(ring.mutex, std::try_to_lock);
    if (!lock.owns_lock() || ring.count >= PickupTraceRing::kSlots) {
        ring.dropped.fetch_add(1);
        return;
    }
    ring.records[ring.count++] = record;
}

PickupTraceRecord record_of(std::uint8_t stage, const PickupTraceEvent& d, std::uint64_t at, std::uint64_t duration) {
    PickupTraceRecord r;
    r.at_us = static_cast<std::int64_t>(at);
    r.duration_us = static_cast<std::int64_t>(duration);
    r.stage = stage;
    r.object = d.object;
    r.revision = d.revision;
    r.item = d.item;
    r.player = d.player;
    r.flags = d.flags;
    return r;
}

void write_records(std::ofstream& out, const std::vector<PickupTraceRecord>& records) {
    std::string line;
    for (const PickupTraceRecord& r : records) {
        if (r.stage >= kPickupTraceStages) continue;
        line.assign(kPickupTraceStageNames[r.stage]);
        for (std::uint64_t v : {static_cast<std::uint64_t>(r.at_us), static_cast<std::uint64_t>(r.duration_us), r.object,
                                std::uint64_t{r.revision}, std::uint64_t{r.item}, std::uint64_t{r.player}, std::uint64_t{r.flags}}) {
            line += ',';
            line += std::to_string(v);
        }
        line += '\n';
        out << line;
    }
}

void pickup_trace_writer(PickupTraceRing* ring, std::filesystem::path path, std::uint64_t file_limit) {
    try {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            ring->enabled.store(0);
            return;
        }
        const auto utc_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        out << "pickup-trace-v1 monotonicUs=" << pickup_trace_clock_us() << " utcMs=" << utc_ms
            << " capacity=2048 fileLimit=8388608 columns=stage,atUs,durationUs,object,revision,item,player,flags\n";
        const bool armed = ring->stop.load() == 0;
        if (pickup_trace_writer_arming_pause != nullptr) pickup_trace_writer_arming_pause(*ring);
        ring->enabled.store(armed ? 1 : 0);
        std::vector<PickupTraceRecord> drained;
        drained.reserve(PickupTraceRing::kSlots);
        for (;;) {
            {
                std::unique_lock lock(ring->wait_mutex);
                ring->wake.wait_for(lock, std::chrono::milliseconds(500), [ring] { return ring->stop.load() != 0; });
            }
            {
                // Only the copy happens under the ring mutex. Formatting and file output come
                // after its release, so producers lose records to the lock just for the length of
                // the copy.
                std::lock_guard lock(ring->mutex);
                drained.assign(ring->records, ring->records + ring->count);
                ring->count = 0;
            }
            const std::uint64_t dropped = ring->dropped.exchange(0);
            if (dropped != 0) out << "dropped=" << dropped << '\n';
            write_records(out, drained);
            out.flush();
            const auto position = out.tellp();
            // Tested after a whole batch, so the file can end somewhat above file_limit. A failed
            // stream ends the trace too, but without the closing line.
            if (!out || static_cast<std::uint64_t>(position) >= file_limit) {
                if (out) out << "trace stopped: file limit reached\n";
                ring->enabled.store(0);
                break;
            }
            // A stop is acted on only after a drain, so what the ring held when the writer woke is
            // still written.
            if (ring->stop.load() != 0) break;
        }
    } catch (...) {
        ring->enabled.store(0);
    }
}

}  // namespace

bool start_pickup_trace(PickupTraceRing& ring, const std::filesystem::path& file, std::uint64_t file_limit) {
    // A writer that has finished but was not joined is still joinable, so a restart needs the join
    // first. A true result means only that the thread was started: the file is opened on that
    // thread, and a failure there leaves the trace disabled.
    if (ring.writer.joinable()) return false;
    try {
        ring.stop.store(0);
        ring.writer = std::thread(pickup_trace_writer, &ring, file, file_limit);
        return true;
    } catch (...) {
        ring.enabled.store(0);
        return false;
    }
}

bool pickup_trace_enabled() { return pickup_trace_ring().enabled.load() != 0; }

PickupTraceSpan begin_pickup_trace_span(std::uint8_t stage, const PickupTraceEvent& details, bool force) {
    PickupTraceSpan span;
    span.stage = stage;
    span.object = details.object;
    span.revision = details.revision;
    span.item = details.item;
    span.player = details.player;
    span.flags = details.flags;
    span.force = force;
    span.start_us = pickup_trace_enabled() ? pickup_trace_clock_us() : 0;
    return span;
}

void end_pickup_trace_span(PickupTraceRing& ring, const PickupTraceSpan& span, std::uint64_t now_us) {
    // Zero marks a span begun while the trace was off; it stays unrecorded even if the trace was
    // enabled since.
    if (span.start_us == 0) return;
    const std::uint64_t duration = now_us >= span.start_us ? now_us - span.start_us : 0;
    // Outside the window an unforced span of 1999 us is dropped and one of 2000 us is kept. After
    // a mark at 10000000 the window ends at 13000000: a short span closed at 12999999 is kept, one
    // closed at 13000000 is not.
    if (!span.force && duration < kPickupTraceShortUs && now_us >= ring.record_everything_until_us) return;
    if (ring.enabled.load() == 0 || span.stage >= kPickupTraceStages) return;
    append(ring, record_of(span.stage, {span.object, span.revision, span.item, span.player, span.flags}, span.start_us, duration));
}

void end_pickup_trace_span(const PickupTraceSpan& span) {
    if (span.start_us == 0) return;
    end_pickup_trace_span(pickup_trace_ring(), span, pickup_trace_clock_us());
}

void record_pickup_trace_event(PickupTraceRing& ring, std::uint8_t stage, const PickupTraceEvent& event, std::uint64_t now_us) {
    // Set before the enabled test, so the window opens even when the event itself is not recorded.
    ring.record_everything_until_us = now_us + kPickupTraceWindowUs;
    if (ring.enabled.load() == 0 || stage >= kPickupTraceStages) return;
    append(ring, record_of(stage, event, now_us, 0));
}

void record_pickup_trace_event(std::uint8_t stage, const PickupTraceEvent& event) {
    record_pickup_trace_event(pickup_trace_ring(), stage, event, pickup_trace_clock_us());
}

void push_pickup_trace_record(PickupTraceRing& ring, const PickupTraceRecord& record) {
    if (ring.enabled.load() == 0 || record.stage >= kPickupTraceStages) return;
    append(ring, record);
}

void push_pickup_trace_record(const PickupTraceRecord& record) { push_pickup_trace_record(pickup_trace_ring(), record); }

}  // namespace VekMP
