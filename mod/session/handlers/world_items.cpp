// World item state (type 49) into the session's world item store.

#include <cmath>
#include <cstring>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// The handler's forced "state" span, closed on every way out.
class StateSpan {
public:
    // Begin in the constructor and end in the destructor form one pair per call, so the early
    // returns of the handler below need no closing call of their own. Copying is deleted because a
    // second object would end the same span twice.
    StateSpan(SessionServices& services, const SessionTraceSpan& span) : services_(services), span_(span) {
        services_.begin_pickup_trace_span(span_);
    }
    ~StateSpan() { services_.end_pickup_trace_span(span_); }
    StateSpan(const StateSpan&) = delete;
    StateSpan& operator=(const StateSpan&) = delete;

private:
    SessionServices& services_;
    SessionTraceSpan span_;
};

}  // namespace

void receive_world_item_state(ServerSession& session, const std::uint8_t* d) {
    SessionServices& services = session.services();
    const std::uint64_t key = u64(d, 7);
    const std::uint32_t revision = u32(d, 15), item = u32(d, 27), quantity = u32(d, 31);
    const std::uint16_t flags = u16(d, 59);
    SessionTraceSpan traced{"state", key, revision, item, session.player_id, flags, true};
    // The message's flags are 16 bits wide, so bit 16 of the wider trace field is free to mark
    // that the id at offset 39 is the local player's. It must be set before the span opens,
    // because the span keeps its own copy.
    if (u32(d, 39) == session.player_id) traced.flags |= 1u << 16;
    const StateSpan span(services, traced);
    // Only a state with the pickup mark opens the trace's 3 s window.
    if ((flags & 8) != 0) services.record_pickup_trace_event("state", key, revision, item, session.player_id, flags);

    // Bit 2 is required and nothing above bit 3 may be set, so the accepted flag values are 4 to 7
    // and 12 to 15. Refusing here, before the map is touched, leaves a stored entry as it was.
    if (key == 0 || revision == 0 || quantity < 1 || quantity > 1000 || (flags & 4) == 0 || flags >= 16 ||
        !services.is_catalogue_item(item) || !within_world(f32(d, 43), f32(d, 47), f32(d, 51)) ||
        !std::isfinite(f32(d, 55))) {
        session.log_limited("world-item-rejected", "authoritative world item state rejected");
        return;
    }
    auto& items = session.world_items.items;
    auto it = items.find(key);
    if (it != items.end()) {
        const std::uint32_t stored = u32(it->second.state.data(), 15);
        // With revision 5 stored, 4 is dropped silently, 5 is applied again if it names the same
        // item, and 6 may change the item.
        if (revision < stored) return;
        if (revision == stored && u32(it->second.state.data(), 27) != item) {
            session.log_limited("world-item-identity", "world item identity mutation rejected");
            return;
        }
    } else {
        // The cap holds back new keys only; known items still update when the store is full.
        if (items.size() >= kMaxWorldItems) {
            session.log_limited("world-item-cap", "world item state refused: cap of " + std::to_string(kMaxWorldItems) + " items reached");
            return;
        }
        it = items.emplace(key, WorldItemEntry{}).first;
    }
    WorldItemEntry& e = it->second;
    const bool was_removed = e.removed;
    // The raw message is kept whole, so its offsets stay valid for the revision and item reads
    // above. The caller must supply at least this many bytes.
    std::memcpy(e.state.data(), d, e.state.size());
    e.vanished_ms = e.last_request_ms = 0;
    e.request_due = e.request_sent = false;
    e.removed = false;
    if ((flags & 1) != 0) {
        e.spawnPending = true;
        e.earliest_spawn_ms = 0;
        e.hidePending = was_removed && e.visual_actor != 0;
    } else {
        e.spawnPending = false;
        // The entry stays in the map, so its stored revision still turns away an older state that
        // arrives after the removal.
        e.removed = true;
        e.hidePending = true;
    }
    ++session.world_items.world_item_states_accepted;
}

}  // namespace VekMP
