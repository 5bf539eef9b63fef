// Two small pieces of presentation state the dispatcher asks for: whether a known remote player
// still lacks its label (the presentation retry), and the mod's status code.
#pragma once

#include <cstdint>

namespace VekMP {

class ServerSession;

// True when a registry record has a positive id that is neither the local player's nor a
// departed one, and its label record is missing or lacks the valid id, the name or the accepted
// label.
bool has_incomplete_remote_presentation(ServerSession& session);

// The status code: 1 once more than 30 ticks ran (from 0 only), 3 after a map load, 4 once the
// client restarted or the local pawn was found (later rules win).
struct TelemetryStatusInputs {
    std::int64_t tick = 0;
    bool map_loaded = false, client_restarted = false, local_pawn_found = false;
};
void update_telemetry_status_code(std::uint32_t& status_code, const TelemetryStatusInputs& inputs);

}  // namespace VekMP
