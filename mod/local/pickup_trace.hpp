#pragma once
// The pickup trace: measured steps of world item pickups (and the inventory work around them)
// written to "pickup-performance.log". Producers on the game thread append fixed records to the
// process-wide ring without waiting (a busy or full ring drops and counts); a writer thread drains
// it every 500 ms until the file reaches 8 MiB. Short unforced steps are kept only within 3 s of a
// pickup mark.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace VekMP {

struct PickupTraceRing;
struct PickupTraceRecord;

inline constexpr std::uint8_t kPickupTraceStages = 23;
inline constexpr std::uint64_t kPickupTraceFileLimit = 8388608;
inline constexpr std::uint64_t kPickupTraceShortUs = 2000;
inline constexpr std::uint64_t kPickupTraceWindowUs = 3000000;

// Tests: runs on the writer thread between its look at the stop flag and its arming of the trace
// (a stop that comes in between).
extern void (*pickup_trace_writer_arming_pause)(PickupTraceRing& ring);

// The stage names by number (23 stages); the index of a name, or kPickupTraceStages when unknown.
extern const std::array<std::string_view, kPickupTraceStages> kPickupTraceStageNames;
std::uint8_t pickup_trace_stage_of(std::string_view name);

struct PickupTraceSpan {
    std::uint8_t stage = 0;
    std::uint64_t object = 0;
    std::uint32_t revision = 0;
    std::uint32_t item = 0;
    std::uint32_t player = 0;
    std::uint32_t flags = 0;
    std::uint64_t start_us = 0;  // 0 while the pickup trace is off
    bool force = false;
};

struct PickupTraceEvent {
    std::uint64_t object = 0;
    std::uint32_t revision = 0;
    std::uint32_t item = 0;
    std::uint32_t player = 0;
    std::uint32_t flags = 0;
};

// Microseconds of the steady clock.
std::uint64_t pickup_trace_clock_us();

// On the process-wide ring (the mod's producers).
// `file_limit` is the size at which the file ends (smaller in tests).
bool start_pickup_trace(PickupTraceRing& ring, const std::filesystem::path& file, std::uint64_t file_limit = kPickupTraceFileLimit);
bool pickup_trace_enabled();
PickupTraceSpan begin_pickup_trace_span(std::uint8_t stage, const PickupTraceEvent& details = {}, bool force = false);
void end_pickup_trace_span(const PickupTraceSpan& span);
// The pickup mark: keeps every span of the next 3 s, and records the event itself.
void record_pickup_trace_event(std::uint8_t stage, const PickupTraceEvent& event);
void push_pickup_trace_record(const PickupTraceRecord& record);

// The same on a given ring (tests), with the clock given.
void end_pickup_trace_span(PickupTraceRing& ring, const PickupTraceSpan& span, std::uint64_t now_us);
void record_pickup_trace_event(PickupTraceRing& ring, std::uint8_t stage, const PickupTraceEvent& event, std::uint64_t now_us);
void push_pickup_trace_record(PickupTraceRing& ring, const PickupTraceRecord& record);

// A span closed on every way out of its scope.
class ScopedPickupTraceSpan {
public:
    ScopedPickupTraceSpan(std::uint8_t stage, const PickupTraceEvent& details, bool force)
        : span_(begin_pickup_trace_span(stage, details, force)) {}
    ~ScopedPickupTraceSpan() { end_pickup_trace_span(span_); }
    ScopedPickupTraceSpan(const ScopedPickupTraceSpan&) = delete;
    ScopedPickupTraceSpan& operator=(const ScopedPickupTraceSpan&) = delete;

private:
    PickupTraceSpan span_;
};

}  // namespace VekMP
