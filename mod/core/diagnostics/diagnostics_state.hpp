#pragma once
// The mod object's own state of the diagnostic dumps: when each was last requested or written, the
// window of the step maxima, and the local pawn's mesh description the animation audit keeps. The
// dumps read everything else from the subsystems that own it.

#include <cstdint>
#include <string>

namespace VekMP {

struct DiagnosticsState {
    // Multiplayer debug dump.
    std::int64_t last_dump_request_tick = 0;  // set by every request, also while dumps are off
    std::int64_t post_update_pass_tick = -1;  // the pass whose first remote player requested a dump
    // The last pass that updated remote proxies (light telemetry's longest gap).
    std::int64_t last_proxy_pass_tick = -1;
    double last_proxy_pass_ms = 0;
    double step_window_start_ms = 0;
    double debug_write_max_ms = 0;
    std::uint64_t mp_dumps_written = 0;
    // The local pawn's mesh description ("localMeshAnimStack"), kept under the animation audit.
    std::string local_mesh_anim_stack = "{}";  // until the first audit
    // Ranged, locomotion audit and magic dumps: now_ms of the last attempt (0 before the first).
    double last_ranged_dump_ms = 0;
    double last_locomotion_audit_ms = 0;
    double last_magic_dump_ms = 0;
};

}  // namespace VekMP
