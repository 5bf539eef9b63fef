// Server position commands: a spawn or teleport queued from the server's player-control event,
// applied to the local pawn on the game thread, verified by reading the pawn back and
// acknowledged with a PositionAckPacket.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Moves the local pawn where the server wants it and proves that it arrived. A command is checked
// and queued, then tried at least 50 ms apart until the pawn reads back close enough to the
// target; only then is an acknowledgement filled in and sent. While a command or its
// acknowledgement is outstanding, new commands are refused. Separately, a joining pawn is set
// beside the earlier player with the lowest id, by trying slots on a circle, and that is settled
// once per pawn.
std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string four(double a, double b, double c, double d) {
    return "(" + number(a) + "," + number(b) + "," + number(c) + "," + number(d) + ")";
}

// How far one try got, for the retry log. The coordinates mean something only once read is true;
// until then the log says unavailable.
struct Attempt {
    bool moved = false, rotated = false, read = false;
    double x = 0, y = 0, z = 0, yaw = 0;
};

void retry_log(ServerSession& session, const char* stage, const Attempt& a) {
    ServerPositionCommand& c = session.position_command;
    const std::uint64_t now = session.services().tick_ms();
    // At most six lines for a command, and at least a second apart, although attempts come far
    // more often. The first failure is logged at once.
    if (c.log_count >= 6 || (c.log_count > 0 && now - c.last_log_ms < 1000)) return;
    ++c.log_count;
    c.last_log_ms = now;
    std::string line = "server position control retry command=" + std::to_string(c.command_id) +
                       " action=" + (c.is_spawn ? "spawn" : "set_position") + " attempt=" + std::to_string(c.attempts) +
                       " ageMs=" + std::to_string(now >= c.queued_ms ? now - c.queued_ms : 0) + " stage=" + stage +
                       " moved=" + (a.moved ? "1" : "0") + " rotated=" + (a.rotated ? "1" : "0") +
                       " target=" + four(c.x, c.y, c.z, c.yaw);
    if (a.read) {
        // The remainder gives the short way round: 179 applied against -179 wanted is a difference
        // of -2, not 358.
        line += " applied=" + four(a.x, a.y, a.z, a.yaw) + " delta=" +
                four(a.x - c.x, a.y - c.y, a.z - c.z, std::remainder(a.yaw - c.yaw, 360.0));
    } else {
        line += " applied=unavailable";
    }
    session.services().log(line);
}

}  // namespace

bool queue_server_position_command(ServerSession& session, bool spawn, double command_id, double x, double y, double z,
                                   double yaw) {
    SessionServices& services = session.services();
    // The command's own checks first: a bad command is refused as such, pending or not.
    const auto coordinate_ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= 100000000.0; };
    // The id arrives as a double, so it must be a whole number from 1 to 4294967295 for the cast
    // below to keep it exactly.
    if (!std::isfinite(command_id) || command_id < 1.0 || command_id > 4294967295.0 ||
        command_id != std::trunc(command_id) || !coordinate_ok(x) || !coordinate_ok(y) || !coordinate_ok(z) ||
        !std::isfinite(yaw)) {
        session.log_limited("position-refused", "server Lua player position rejected: invalid coordinates");
        return false;
    }
    // There is one command slot and one acknowledgement packet, so a second command would
    // overwrite the first before the server heard of it.
    if (session.position_command.pending || session.position_ack_pending) {
        session.log_limited("position-refused", "server Lua player position rejected: acknowledgement pending");
        return false;
    }
    ServerPositionCommand& c = session.position_command;
    // Clears the attempt and log counters and the retry time of the previous command, so the first
    // try is not delayed.
    c = {};
    c.pending = true;
    c.is_spawn = spawn;
    c.command_id = static_cast<std::uint32_t>(command_id);
    // Remembers the snapshot sequence at queueing time; the acknowledgement returns it unchanged.
    c.revision = static_cast<std::uint32_t>(session.snapshot_sequence);
    c.x = x;
    c.y = y;
    c.z = z;
    // Brought into -180 to 180 degrees, so 270 becomes -90.
    c.yaw = std::remainder(yaw, 360.0);
    c.queued_ms = services.tick_ms();
    session.log_limited(spawn ? "position-command-spawn" : "position-command-teleport",
                        spawn ? "server Lua spawn queued for verified application"
                              : "server Lua teleport queued for verified application");
    return true;
}

void apply_server_position_command(ServerSession& session) {
    ServerPositionCommand& c = session.position_command;
    SessionServices& services = session.services();
    if (!c.pending || session.position_ack_pending) return;
    const std::uint64_t now = services.tick_ms();
    if (now < c.next_attempt_ms) return;
    // Set before the try, so every early return below waits 50 ms too. The command stays pending
    // throughout.
    c.next_attempt_ms = now + 50;
    ++c.attempts;
    Attempt a;
    if (!services.local_pawn_live()) return retry_log(session, "pawn-unavailable", a);
    const bool frozen = services.local_player_frozen() || session.local_life.lifeMovementLocked;
    // A held pawn needs its anchor at the destination before it moves, or the hold would go on
    // keeping the old place.
    if (frozen) session.freeze_anchor = {true, c.x, c.y, c.z, c.yaw};
    a.moved = services.set_local_pawn_location(c.x, c.y, c.z, false);
    if (!a.moved) return retry_log(session, "location-write-exception", a);
    // Three outcomes: 1 is turned, 0 is refused and a negative value is a failed write. The log
    // keeps the last two apart.
    const int rotated = services.set_local_pawn_yaw(c.yaw);
    a.rotated = rotated == 1;
    if (rotated < 0) return retry_log(session, "rotation-write-exception", a);
    if (rotated == 0) return retry_log(session, "rotation-write-rejected", a);
    if (!services.read_local_pawn_location(a.x, a.y, a.z)) return retry_log(session, "position-readback-unavailable", a);
    if (!services.read_local_pawn_forward_yaw(a.yaw)) return retry_log(session, "yaw-readback-unavailable", a);
    a.read = true;
    // Horizontal distance is compared squared: 6 and 8 give exactly 100 and pass, 8 and 7 give 113
    // and fail. Height may be off by 10 and yaw by 2 degrees.
    const double dx = a.x - c.x, dy = a.y - c.y;
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.z) || !std::isfinite(a.yaw) ||
        dx * dx + dy * dy > 100.0 || std::fabs(a.z - c.z) > 10.0 || std::fabs(std::remainder(a.yaw - c.yaw, 360.0)) > 2.0) {
        return retry_log(session, "readback-mismatch", a);
    }
    services.restart_local_movement_capture(a.x, a.y, a.z);
    // The anchor now takes the place actually reached, which may differ from the target within
    // those tolerances.
    if (frozen) session.freeze_anchor = {true, a.x, a.y, a.z, a.yaw};
    std::uint8_t* ack = session.position_ack_packet.data();
    // The acknowledgement carries the position read back from the pawn, not the one asked for.
    put(ack, 7, c.command_id);
    put(ack, 11, c.revision);
    put(ack, 15, static_cast<float>(a.x));
    put(ack, 19, static_cast<float>(a.y));
    put(ack, 23, static_cast<float>(a.z));
    put(ack, 27, static_cast<float>(a.yaw));
    // Copied out because the command is cleared next, while the log line still needs both.
    const bool spawn = c.is_spawn;
    const std::uint32_t attempts = c.attempts;
    c = {};
    // Raised before sending, so a failed send leaves the acknowledgement waiting and keeps new
    // commands out.
    session.position_ack_pending = true;
    const bool sent = session.resend_position_ack();
    services.log(std::string(spawn ? "server Lua spawn applied" : "server Lua teleport applied") +
                 (sent ? " and acknowledgement sent" : "; acknowledgement queued for retry") +
                 " attempts=" + std::to_string(attempts) + " applied=" + four(a.x, a.y, a.z, a.yaw) +
                 " yawSource=forward-vector");
}

bool place_join_bootstrap(ServerSession& session, const void* pawn) {
    SessionServices& services = session.services();
    JoinPlacement& j = session.join_placement;
    if (pawn == nullptr || !services.local_pawn_live() || session.player_id == 0) return false;
    // The same pawn is not moved twice, even if the player's id has changed since; only the id is
    // updated.
    if (j.placementApplied && j.pawn == pawn) {
        j.playerId = session.player_id;
        return true;
    }
    // A different pawn starts over with no attempts and no placement.
    if (j.pawn != pawn) {
        j = {};
        j.pawn = pawn;
        j.placementStage = u"pending-pawn";
    }
    j.playerId = session.player_id;
    try {
        double x = 0, y = 0, z = 0, yaw = 0;
        if (!services.read_local_pawn_location(x, y, z) || !services.read_local_pawn_forward_yaw(yaw)) {
            j.placementStage = u"exception";
            return false;
        }
        j.target[0] = x, j.target[1] = y, j.target[2] = z;
        // Player 1 has nobody before it to stand clear of, so it stays where it is.
        if (session.player_id == 1) {
            j.placementApplied = true;
            j.placementStage = u"primary-save-slot";
            return true;
        }
        // The pawn's own place is the centre unless an earlier player with a usable snapshot is
        // found below.
        double base[3] = {x, y, z}, base_yaw = yaw;
        std::uint32_t lowest = 0;
        // Picks the smallest id below our own: for player 4 among 2, 3 and 5 that is 2.
        for (std::uint32_t id : session.list_remote_player_ids())
            if (id < session.player_id && (lowest == 0 || id < lowest)) lowest = id;
        if (const RemotePlayerState* r = lowest != 0 ? session.registry.find_player_state(lowest) : nullptr;
            r != nullptr && r->snapshot_seen && std::isfinite(r->position_x) && std::isfinite(r->position_y) &&
            std::isfinite(r->position_z) && std::isfinite(r->yaw)) {
            base[0] = r->position_x, base[1] = r->position_y, base[2] = r->position_z;
            base_yaw = r->yaw;
            j.usedRemoteBase = true;
            const double apart = std::hypot(x - base[0], y - base[1]);
            // Far enough apart already, so the pawn is left alone.
            if (apart >= 110) {
                j.separationDistance = apart;
                j.placementApplied = true;
                j.placementStage = u"already-separated";
                return true;
            }
        }
        // Ids 0 and 1 have returned above, so the subtraction cannot wrap.
        const std::uint32_t k = session.player_id - 2;
        // Eight players share a circle before the next one opens: ids 2 to 9 use 140, ids 10 to 17
        // use 230, and the growth stops at 500.
        const double radius = 140.0 + 90.0 * std::min<std::uint32_t>(k / 8, 4);
        static constexpr double kOffsets[8] = {90, -90, 0, 180, 45, -45, 135, -135};
        // Starting the list at k gives neighbouring ids different first choices: player 2 begins
        // at 90 degrees from the base's facing, player 3 at -90.
        auto candidate = [&](std::uint32_t i, double out[3]) {
            const double angle = (base_yaw + kOffsets[(i + k) % 8]) * 3.14159265358979323846 / 180.0;
            out[0] = base[0] + std::cos(angle) * radius;
            out[1] = base[1] + std::sin(angle) * radius;
            out[2] = base[2];
        };
        // Records x, y and z as last read from the pawn, so it must run after a successful
        // read-back.
        auto settle = [&](const char16_t* stage, double distance) {
            j.target[0] = x, j.target[1] = y, j.target[2] = z;
            j.separationDistance = distance;
            j.placementApplied = true;
            j.placementStage = stage;
            services.restart_local_movement_capture(x, y, z);
        };
        for (std::uint32_t i = 0; i < 8; ++i) {
            double c[3];
            candidate(i, c);
            ++j.attempts;
            if (!services.set_local_pawn_location(c[0], c[1], c[2], true) || !services.read_local_pawn_location(x, y, z)) continue;
            const double distance = std::hypot(x - base[0], y - base[1]);
            // A swept move can stop short of its slot, so the distance really reached decides. On
            // the 140 circle, stopping at 100 is accepted, while stopping at 80 tries the next
            // slot.
            if (distance >= 96) {
                settle(u"collision-safe-slot", distance);
                services.log("join bootstrap placed player=" + std::to_string(session.player_id) + " distance=" + number(distance) +
                             " attempts=" + std::to_string(j.attempts) + " remoteBase=" + (j.usedRemoteBase ? "true" : "false"));
                return true;
            }
        }
        // Every slot blocked: the first one without a sweep.
        double c[3];
        candidate(0, c);
        ++j.attempts;
        if (!services.set_local_pawn_location(c[0], c[1], c[2], false) || !services.read_local_pawn_location(x, y, z)) {
            j.placementStage = u"exception";
            return false;
        }
        const double distance = std::hypot(x - base[0], y - base[1]);
        // The placement counts as done even when still too close; only the stage tells the two
        // apart, and snapshots may flow either way.
        settle(distance >= 96 ? u"fallback-slot" : u"fallback-slot-too-close", distance);
        return true;
    } catch (...) {
        // An exception becomes a plain false, so it does not escape to the caller.
        j.placementStage = u"exception";
        return false;
    }
}

}  // namespace VekMP
