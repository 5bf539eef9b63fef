#pragma once
// The local player's movement snapshot (type 3): what the pawn reads, the motion state kept
// between sends, and the sender that goes through the session component.

#include <array>
#include <cstdint>
#include <optional>

#include "mod/session/server_session.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

// What one send reads of the local pawn: its root pose (location, rotation, forward yaw), then
// the movement component and the locomotion module.
struct MovementReading : LocalPose {
    bool component_live = false;           // the character movement component was found
    std::uint8_t movement_mode = 1;        // its "MovementMode"
    std::optional<double> component_vz;    // its "Velocity" z, when finite
    // The locomotion data module ("m_...") and the animation instance, when found.
    bool locomotion_live = false;
    std::uint8_t stance = 255, movement_state = 1, movement_action = 0, requested_action = 0, climb_type = 0, walk_speed = 0;
    float input_amount = 0;
    std::optional<double> climbing_input_z;
    std::uint8_t desired_action = 0;
    bool on_ladder = false;
};

// Motion kept between sends (members of the local capture).
struct MovementSnapshotState {
    std::uint64_t lastSnapshotTickMs = 0;
    double lastSnapshotMs = 0;
    double snapshotIntervalMs = 0;
    bool sample_valid = false;
    std::uint64_t sample_ms = 0;
    double sample[3] = {0, 0, 0};
    double last_velocity[3] = {0, 0, 0};
    double last_speed = 0;
    double lastSentYaw = 0;
    double held_velocity[3] = {0, 0, 0};
    double held_speed = 0;
    std::uint64_t held_ms = 0;
    std::uint32_t sent = 0, failures = 0;
    // ladder motion: direction (+1, -1, 0), time and vertical speed
    std::int8_t ladder_direction = 0;
    std::uint64_t ladder_ms = 0;
    double ladder_speed = 0;
    double climbing_input[3] = {0, 0, 0};
    bool ladder_flag = false;
    std::uint64_t movementActionHoldUntilMs = 0;
    std::uint8_t requested_action = 0, desired_action = 0;
    // The pawn's character movement component, found once per pawn and kept while live.
    RC::Unreal::UObject* movement_owner = nullptr;
    RC::Unreal::UObject* movement_component = nullptr;
};

// The angle when finite and within ±100000, else the fallback; wrapped into -180..180.
double normalize_yaw_degrees(double angle, double fallback);

// Builds the 67-byte message for the reading at tick t (GetTickCount64 ms), advancing the state
// and numbering it with the next value of the session's shared outgoing sequence (the counter
// the plain-UDP texts and the position commands' revisions use too).
std::array<std::uint8_t, 67> build_movement_snapshot(MovementSnapshotState& state, const MovementReading& reading,
                                                     std::uint32_t player_id, std::uint64_t& sequence, std::uint64_t t);

// The pawn's character movement component: the one kept in `state` while it is live and the pawn
// is the same, else searched among the pawn's components ("CharMoveComp" in its name) and kept.
RC::Unreal::UObject* bind_movement_component(MovementSnapshotState& state, RC::Unreal::UObject* pawn);

// Reads the pawn: root location and rotation, forward yaw, the movement component's mode and
// velocity, the locomotion module of its animation instance and the instance's ladder flag. Empty
// when the pawn has no readable root.
std::optional<MovementReading> read_movement(RC::Unreal::UObject* pawn, RC::Unreal::UObject* movement_component);

// Sends one snapshot of the pawn when the session is welcomed, the pawn has been placed after
// joining and at least 8 ms passed since the last attempt; reliable on channel 1 while the
// session still owes forced-reliable snapshots, else unreliable on channel 0. The pawn is read
// after these gates. True when the message went to ENet.
bool send_movement_snapshot(ServerSession& session, MovementSnapshotState& state, RC::Unreal::UObject* pawn);

}  // namespace VekMP
