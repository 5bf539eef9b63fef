/*
 * Samples the local pawn, turns the sample into a fixed 67-byte message and hands it to ENet.
 * send_movement_snapshot drives the path: session gates, pacing, component lookup, read_movement,
 * build_movement_snapshot, then the packet. MovementSnapshotState links one send to the next,
 * because velocity comes from the previous position and dodges, ladder motion and speed are held
 * for a short time. Building changes that state and the sequence, so it belongs once to each
 * attempt, with ticks that do not run backwards.
 */
#include "mod/local/movement_snapshot.hpp"

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"
#include "protocol/packet.hpp"

namespace VekMP {

namespace {

// Writes as many bytes as T has, so callers must pass the exact field type and keep the field
// within 67 bytes. memcpy allows unaligned offsets such as 7 and 11.
template <typename T>
void movement_snapshot_put(std::array<std::uint8_t, 67>& b, std::size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof value);
}

// The mask has bits 2 to 6, 9, 11 and 12 set, so 0, 1, 7, 8 and 10 count as ground. The bound also
// keeps the shift valid for large values.
bool movement_snapshot_non_ground(std::uint8_t state) { return state < 16 && ((0x1A7Cu >> state) & 1u) != 0; }

}  // namespace

// The limit of 100000 keeps the loops under 280 turns. 270 becomes -90, while 180 and -180 both
// stay as they are.
double normalize_yaw_degrees(double angle, double fallback) {
    double a = std::isfinite(angle) && std::fabs(angle) <= 100000.0 ? angle : fallback;
    if (!std::isfinite(a)) a = 0.0;
    while (a > 180.0) a -= 360.0;
    while (a < -180.0) a += 360.0;
    return a;
}

// Settles action and state first, since they decide how the velocity is corrected; flags and gait
// then follow from the corrected velocity. The stored sample is replaced last because the velocity
// needs the old one.
std::array<std::uint8_t, 67> build_movement_snapshot(MovementSnapshotState& s, const MovementReading& r,
                                                     std::uint32_t player_id, std::uint64_t& sequence, std::uint64_t t) {
    s.climbing_input[0] = s.climbing_input[1] = s.climbing_input[2] = 0;
    if (r.climbing_input_z) s.climbing_input[2] = *r.climbing_input_z;
    s.ladder_flag = r.on_ladder;

    // Movement action (4 bits), with the 260 ms hold of the dodge actions 3 and 14.
    auto dodge = [](std::uint8_t a) { return a == 3 || a == 14; };
    std::uint8_t action = r.movement_action;
    // A requested 3 at tick 1000 sends 3 and holds until 1260. If all three actions are 0 at tick
    // 1100, 14 is sent; from 1260 on it is 0 again. Another nonzero action is not overridden by
    // the hold.
    if (dodge(r.movement_action) || dodge(r.requested_action) || dodge(r.desired_action)) {
        s.movementActionHoldUntilMs = std::max(s.movementActionHoldUntilMs, t + 260);
        if (!dodge(action)) action = dodge(r.requested_action) ? r.requested_action : r.desired_action;
    } else if (t < s.movementActionHoldUntilMs && action == 0) {
        action = 14;
    }
    s.requested_action = r.requested_action;
    s.desired_action = r.desired_action;
    action &= 0x0F;

    std::uint8_t state = r.on_ladder ? 9 : (r.locomotion_live && r.movement_state < 13 ? r.movement_state : 1);
    // Without a locomotion module, or when it reports 0, Unreal's movement mode decides: falling
    // (3) gives 3, swimming (4) gives 2, flying (5) gives 4, anything else 1.
    if (r.component_live && !r.on_ladder && (!r.locomotion_live || state == 0)) {
        state = r.movement_mode == 3 ? 3 : r.movement_mode == 4 ? 2 : r.movement_mode == 5 ? 4 : 1;
    }

    double v[3] = {0, 0, 0};
    if (s.sample_valid && t > s.sample_ms) {
        const double dt = static_cast<double>(t - s.sample_ms) / 1000.0;
        // Only gaps between 0.1 ms and half a second give a velocity; a longer pause would average
        // over unknown motion. Moving 3 units in 16 ms gives 187.5 per second.
        if (dt > 0.0001 && dt < 0.5) {
            v[0] = (r.x - s.sample[0]) / dt;
            v[1] = (r.y - s.sample[1]) / dt;
            v[2] = (r.z - s.sample[2]) / dt;
        }
    }
    bool moving = r.input_amount > 0.05f;
    const bool component_vz_usable = r.component_vz && std::fabs(*r.component_vz) <= 2500.0;
    // State 9 is in the non-ground mask as well, so it is excluded here to reach the ladder
    // branch.
    if (movement_snapshot_non_ground(state) && state != 9 && component_vz_usable) {
        if (std::fabs(*r.component_vz) > std::fabs(v[2])) v[2] = *r.component_vz;
        s.ladder_direction = 0;
    } else if (state == 9) {
        // Measured motion comes first, then climbing input, then the last ladder motion for up to
        // 180 ms, which bridges short gaps between position changes. A measured 450 is accepted
        // but stored as 300.
        const double dz = v[2];
        const double input_z = s.climbing_input[2];
        if (std::fabs(dz) > 8.0 && std::fabs(dz) <= 600.0) {
            s.ladder_direction = dz > 0 ? 1 : -1;
            s.ladder_speed = std::clamp(dz, -300.0, 300.0);
            s.ladder_ms = t;
        } else if (std::fabs(input_z) > 0.05) {
            s.ladder_direction = input_z > 0 ? 1 : -1;
            s.ladder_speed = s.ladder_direction * 74.15270304176642;
            s.ladder_ms = t;
        } else if (s.ladder_direction != 0 && t < s.ladder_ms + 180) {
            // the stored direction and speed carry on
        } else {
            s.ladder_direction = 0;
            s.ladder_speed = 0;
        }
        v[2] = s.ladder_direction != 0 ? s.ladder_speed : 0;
        moving = moving || s.ladder_direction != 0;
    } else if (!movement_snapshot_non_ground(state)) {
        // Cleared because the up and down flags below read it, and would otherwise still report
        // climbing on the ground.
        s.ladder_direction = 0;
    }
    double speed = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    // Such a speed is treated as a jump in position: 30 units in 16 ms is 1875, so the whole
    // velocity, vertical part included, becomes 0.
    if (!std::isfinite(speed) || speed > 1200.0) {
        v[0] = v[1] = v[2] = 0;
        speed = 0;
    }
    const bool steady = !movement_snapshot_non_ground(state) || state == 3 || state == 4;
    const bool idle = state == 1 && action == 0 && !moving && speed <= 8.0;
    if (!steady) s.held_speed = 0;
    // Tested before the held velocity, so a real stop is sent at once.
    if (idle) {
        v[0] = v[1] = v[2] = 0;
        speed = 0;
        s.held_speed = 0;
    } else if (steady && speed <= 35.0 && s.held_ms != 0 && t - s.held_ms <= 110 && s.held_speed > 35.0) {
        // Hides a brief dip: with 300 stored at tick 1000 and 10 measured at 1016, the stored
        // velocity is sent instead.
        for (int i = 0; i < 3; ++i) v[i] = s.held_velocity[i];
        speed = s.held_speed;
    }

    const double pitch = normalize_yaw_degrees(r.pitch, 0.0);
    const double roll = normalize_yaw_degrees(r.roll, 0.0);
    // An unusable yaw repeats the last one sent, so the facing does not snap to 0.
    const double yaw = r.forward_yaw && std::isfinite(*r.forward_yaw) ? normalize_yaw_degrees(*r.forward_yaw, s.lastSentYaw)
                                                                     : normalize_yaw_degrees(r.yaw, s.lastSentYaw);
    std::uint16_t flags = 0;
    if (moving || speed > 8.0 || (movement_snapshot_non_ground(state) && std::fabs(v[2]) > 8.0)) flags |= 2;
    const bool active = speed > 8.0 || (flags & 2) != 0 || movement_snapshot_non_ground(state) || action == 5;
    std::uint8_t gait = 0;
    if (active) {
        gait = static_cast<std::uint8_t>(std::min<std::uint8_t>(r.walk_speed, 2) + 1);
        const std::uint8_t by_speed = speed > 92.0 ? 3 : speed > 42.0 ? 2 : speed > 8.0 ? 1 : 0;
        // The higher of the walk setting and the measured speed wins: setting 0 gives 1, but a
        // speed of 100 raises it to 3.
        gait = std::max(gait, by_speed);
        flags |= 1;
    }
    if (s.ladder_direction == 1 || v[2] > 15.0 || action == 5) flags |= 4;
    if (s.ladder_direction == -1 || v[2] < -15.0) flags |= 8;
    if (state == 2 && (flags & 8) != 0) flags |= 16;
    // The action fills bits 5 to 8 and the climb type bits 9 to 12, which is why both are masked
    // to four bits. Action 14 adds 0x1C0.
    flags |= static_cast<std::uint16_t>(action << 5);
    flags |= static_cast<std::uint16_t>((r.climb_type & 0x0F) << 9);
    if (r.stance == 1) flags |= 1u << 13;

    std::array<std::uint8_t, 67> b{};
    const PacketHeader header = make_header(MessageType::RemoteSnapshot);
    std::memcpy(b.data(), &header, sizeof header);
    ++sequence;
    movement_snapshot_put(b, 7, player_id);
    // The counter is 64 bits wide but the field holds its low 32.
    movement_snapshot_put(b, 11, static_cast<std::uint32_t>(sequence));
    movement_snapshot_put(b, 15, t);
    const double values[] = {r.x, r.y, r.z, pitch, yaw, roll, v[0], v[1], v[2], speed};
    // Ten floats from offset 23 end at 63, where the state byte follows.
    for (std::size_t i = 0; i < 10; ++i) movement_snapshot_put(b, 23 + 4 * i, static_cast<float>(values[i]));
    b[63] = state;
    b[64] = gait;
    movement_snapshot_put(b, 65, flags);

    s.sample_valid = true;
    s.sample_ms = t;
    // Stored even when the velocity was zeroed, so after a jump the next difference starts from
    // the new place.
    s.sample[0] = r.x;
    s.sample[1] = r.y;
    s.sample[2] = r.z;
    for (int i = 0; i < 3; ++i) s.last_velocity[i] = v[i];
    s.last_speed = speed;
    s.lastSentYaw = yaw;
    if (speed > 35.0 && !idle) {
        for (int i = 0; i < 3; ++i) s.held_velocity[i] = v[i];
        s.held_speed = speed;
        s.held_ms = t;
    } else if (s.held_ms == 0 || t - s.held_ms >= 520) {
        s.held_speed = 0;
    }
    return b;
}

RC::Unreal::UObject* bind_movement_component(MovementSnapshotState& s, RC::Unreal::UObject* pawn) {
    // A new pawn drops the kept component even if that is still live, since it belongs to the old
    // pawn.
    if (s.movement_owner != pawn) {
        s.movement_owner = pawn;
        s.movement_component = nullptr;
    }
    if (pawn != nullptr && !is_live_object(s.movement_component)) {
        s.movement_component = find_component_with_name_parts(pawn, u"/Script/Engine.ActorComponent", {u"CharMoveComp"});
    }
    return s.movement_component;
}

// Parts that cannot be found leave their defaults in the reading, so a pawn with only a root still
// gives a result. An exception discards the whole reading instead of returning half of it.
std::optional<MovementReading> read_movement(RC::Unreal::UObject* pawn, RC::Unreal::UObject* movement) {
    using namespace RC::Unreal;
    const std::optional<LocalPose> pose = read_pawn_root_pose(pawn);
    if (!pose) return std::nullopt;
    try {
        MovementReading r;
        // Fills the LocalPose base of the reading and leaves the movement fields at their
        // defaults.
        static_cast<LocalPose&>(r) = *pose;
        if (is_live_object(movement)) {
            r.component_live = true;
            r.movement_mode = read_byte_property(movement, u"MovementMode").value_or(1);
            if (const auto velocity = read_vector3d_property(movement, u"Velocity"); velocity && std::isfinite(velocity->z)) {
                r.component_vz = velocity->z;
            }
        }
        // The animation instance of the character mesh and its locomotion data module.
        UObject* mesh = read_object_property(pawn, u"Mesh");
        UObject* instance = is_live_object(mesh) ? read_object_property(mesh, u"AnimScriptInstance") : nullptr;
        UObject* module = nullptr;
        if (is_live_object(instance)) {
            r.desired_action = read_byte_property(instance, u"m_DesiredMovementAction").value_or(0);
            r.on_ladder = read_bool_property_value(instance, u"bIsOnLadder").value_or(false);
            module = read_object_property(instance, u"m_DataModule_Locomotion");
        }
        // An instance that does not name its locomotion module: the pawn's data module component.
        if (!is_live_object(module)) module = find_pawn_data_module(pawn, u"DataModule_Locomotion");
        if (is_live_object(module)) {
            r.locomotion_live = true;
            // 255 differs from the 1 tested for the stance flag, so an unreadable stance leaves
            // that flag clear.
            r.stance = read_byte_property(module, u"m_Stance").value_or(255);
            r.movement_state = read_byte_property(module, u"m_MovementState").value_or(1);
            r.movement_action = read_byte_property(module, u"m_MovementAction").value_or(0);
            r.requested_action = read_byte_property(module, u"m_RequestedMovementAction").value_or(0);
            r.climb_type = read_byte_property(module, u"m_ClimbType").value_or(0);
            r.walk_speed = read_byte_property(module, u"m_WalkSpeed").value_or(0);
            r.input_amount = static_cast<float>(read_float_property(module, u"m_MovementInputAmount").value_or(0.0));
            if (const auto input = read_vector3d_property(module, u"m_ClimbingInput"); input && std::isfinite(input->z)) {
                r.climbing_input_z = input->z;
            }
        }
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

bool send_movement_snapshot(ServerSession& session, MovementSnapshotState& s, RC::Unreal::UObject* pawn) {
    if (!session.ensure_enet_connection()) return false;
    if (!session.connected || session.player_id == 0 || !session.peer_connected()) {
        session.pump_enet_session();
        return false;
    }
    if (!place_join_bootstrap(session, pawn)) return false;
    SessionServices& services = session.services();
    // The whole-millisecond tick goes into the message and the motion state; the fractional clock
    // only paces the sends.
    const std::uint64_t t = services.tick_ms();
    const double m = services.now_ms();
    if (s.lastSnapshotMs > 0 && m < s.lastSnapshotMs + 8.0) return false;
    if (m > s.lastSnapshotMs) s.snapshotIntervalMs = m - s.lastSnapshotMs;
    s.lastSnapshotTickMs = t;
    // Recorded before the read, so a failed read or send also waits 8 ms before the next attempt.
    s.lastSnapshotMs = m;
    const std::optional<MovementReading> r = read_movement(pawn, bind_movement_component(s, pawn));
    if (!r) return false;
    const auto bytes = build_movement_snapshot(s, *r, session.player_id, session.snapshot_sequence, t);
    // Dereferenced without a test, so client_send_route has to yield a route for this message
    // type.
    const SendRoute route = *client_send_route(MessageType::RemoteSnapshot, session.reliable_snapshots_remaining > 0);
    const bool reliable = route.reliable;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr) {
        ++s.failures;
        ++session.dropped_packets;
        return false;
    }
    if (enet_peer_send(session.enet_peer, route.channel, packet) != 0) {
        // ENet takes over the packet only when enet_peer_send succeeds; after a failure it is
        // still ours to destroy.
        enet_packet_destroy(packet);
        ++s.failures;
        ++session.dropped_packets;
        session.keep_peer_after_send_failure();
        return false;
    }
    // Sends the queued packet now instead of at the next host service.
    enet_host_flush(session.enet_host);
    ++session.packets_sent;
    ++s.sent;
    if (reliable) {
        // Spent only after the packet was queued, so a failed send does not use up a reliable
        // snapshot.
        --session.reliable_snapshots_remaining;
        ++session.reliable_snapshots_sent;
    }
    return true;
}

}  // namespace VekMP
