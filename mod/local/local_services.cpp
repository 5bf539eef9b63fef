#include "mod/local/local_services.hpp"

#include <chrono>

namespace VekMP {

void send_world_item_drop_intent(VekNativeMod&, RC::Unreal::UObject*) {}
void observe_armor_inventory(VekNativeMod&, RC::Unreal::UObject*, bool) {}
void update_world_item_pickups(VekNativeMod&) {}
void observe_world_item_drop_candidate(VekNativeMod&, RC::Unreal::UObject*) {}
void on_consumable_authority_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}
void on_set_new_armor_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}
void write_armor_authority_log(VekNativeMod&, std::u16string_view) {}

void start_pickup_trace(PickupTraceRing&, const std::filesystem::path&) {}
bool pickup_trace_enabled() { return false; }

std::uint64_t pickup_trace_clock_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

PickupTraceSpan begin_pickup_trace_span(std::uint8_t stage) {
    PickupTraceSpan span;
    span.stage = stage;
    span.start_us = pickup_trace_enabled() ? pickup_trace_clock_us() : 0;
    return span;
}

void end_pickup_trace_span(const PickupTraceSpan&) {}
void record_pickup_trace_event(std::uint8_t, const PickupTraceEvent&) {}

}  // namespace VekMP
