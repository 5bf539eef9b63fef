// Hit displacement: the push of a struck player along the server's knockback direction. The
// local player's pawn is moved here tick by tick; a remote record is only filled, the proxy
// placement moves the proxy along the same eased path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace VekMP {

inline constexpr double kHitKnockbackMaxDistance = 240.0;  // cm

struct HitDisplacementState {
    std::uint32_t attacker_id = 0;
    std::uint32_t event_id = 0;  // request id, else action id
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t deadline_ms = 0;
    double start_x = 0, start_y = 0, start_z = 0;
    double target_x = 0, target_y = 0, target_z = 0;
    double yaw = 0;
    double progress = 0;
    double requested_distance = 0;
    std::uint32_t steps = 0;
    bool active = false;
    bool waiting_for_snapshot = false;
};

// 610 for reaction kind 1, 1533 for 2, 1940 for 3, 500 otherwise.
std::uint64_t hit_displacement_duration_ms(std::uint8_t reaction_kind);
// Cubic ease-out of the progress (0..1).
double hit_displacement_ease(double progress);

struct KnockbackVector {
    double unit_x = 0, unit_y = 0;
    double distance = 0;  // clamped to 0..240
};
// The packet's knockback direction and distance; none for a non-finite or near-zero direction or
// a distance below 0.5 cm after clamping.
std::optional<KnockbackVector> knockback_vector(const std::uint8_t* packet);
// Target x, y of a push that starts at (start_x, start_y): the base is the hit location, or the
// start itself for request ids with bit 30 set and bit 31 clear. The travel from the start is
// capped at the knockback limit, so a stale or far hit location cannot drag the player away.
void knockback_target(const std::uint8_t* packet, const KnockbackVector& vector, double start_x, double start_y,
                      double& target_x, double& target_y);

// Fills a record for a new push; false when the vector refuses it (the record is left as it was).
bool begin_hit_displacement(HitDisplacementState& state, const std::uint8_t* packet, std::uint64_t now_ms,
                            double start_x, double start_y, double start_z, double yaw);

// Length of the local combat control lock for a hit (ms from the push's start).
std::uint64_t combat_control_lock_ms(const std::uint8_t* packet, std::uint64_t duration_ms, bool two_handed_drawn);

// The remote start: from the record's smoothed proxy position when known (else the hit location,
// z lowered by 95 cm), yaw the newest snapshot's. No counter for a refused vector.
bool start_remote_hit_displacement(HitDisplacementState& state, const std::uint8_t* packet, std::uint64_t now_ms,
                                   const std::optional<std::array<double, 3>>& smoothed, double snapshot_yaw);

// What the local push needs of the local player and the mod object.
struct LocalHitDisplacementPort {
    std::function<bool()> riding;
    std::function<bool()> pawn_live;
    std::function<std::optional<std::array<double, 3>>()> read_location;
    // Sweep on, teleport off; false when the engine call failed.
    std::function<bool(double, double, double)> set_location;
    std::function<std::optional<double>()> forward_yaw;
    // The combat control lock (kept to the later of its time and this one) and the hold pose at
    // which the local freeze holds the pawn.
    std::function<void(std::uint64_t until_ms)> extend_control_lock;
    std::function<void(double x, double y, double z, double yaw)> set_hold_pose;
    double last_snapshot_yaw = 0;
    bool two_handed_drawn = false;
};

struct LocalHitDisplacement {
    HitDisplacementState state;
    std::uint32_t hitKnockbackAttempts = 0, hitKnockbackApplied = 0, hitKnockbackSuppressed = 0;
    std::uint32_t localHitDisplacementStarts = 0, localHitDisplacementCompletions = 0;
    std::uint32_t localHitDisplacementBlockedFrames = 0;
    double hitKnockbackDistance = 0, hitKnockbackWindowDistance = 0;
    std::uint64_t completed_ms = 0;
    std::u16string stage;  // the last combat stage word written here
};

void start_local_hit_displacement(LocalHitDisplacement& local, const LocalHitDisplacementPort& port,
                                  const std::uint8_t* packet, std::uint64_t now_ms);
void update_local_hit_displacement(LocalHitDisplacement& local, const LocalHitDisplacementPort& port, std::uint64_t now_ms);

}  // namespace VekMP
