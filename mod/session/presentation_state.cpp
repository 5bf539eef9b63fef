/*
 * Answers two questions from state held elsewhere, without storing any of its own.
 */
#include "mod/session/presentation_state.hpp"

#include "mod/session/server_session.hpp"

namespace VekMP {

bool has_incomplete_remote_presentation(ServerSession& session) {
    bool incomplete = false;
    session.registry.for_each([&](std::uint32_t id, RemotePlayerState&) {
        // The signed cast also skips ids from 0x80000000 up. for_each cannot stop early, so once
        // one record is incomplete the rest return here.
        if (incomplete || static_cast<std::int32_t>(id) <= 0 || id == session.player_id || session.departed_player_ids.count(id) != 0)
            return;
        const auto it = session.player_lifecycle.find(id);
        incomplete = it == session.player_lifecycle.end() || !it->second.active || !it->second.name_valid || !it->second.label_known;
    });
    return incomplete;
}

void update_telemetry_status_code(std::uint32_t& status_code, const TelemetryStatusInputs& in) {
    if (status_code == 0 && in.tick > 30) status_code = 1;
    // A map load also takes a status of 4 back to 3, unless the next rule applies in the same
    // call.
    if (in.map_loaded) status_code = 3;
    if (in.client_restarted || in.local_pawn_found) status_code = 4;
}

}  // namespace VekMP
