#pragma once
// The local bow and crossbow: the archery phases, the shot token that turns the game's archery
// state into release edges, the per-tick tracker that reports phases and releases, and the two
// messages it sends (ranged release, type 40; ranged aim, type 42). Game thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalCombatState;

enum RangedPhase : std::uint8_t {
    kRangedNone = 0, kRangedEquipped = 1, kRangedRelaxed = 2, kRangedAimStart = 3, kRangedAiming = 4,
    kRangedNotchStart = 5, kRangedNotched = 6, kRangedDrawStart = 7, kRangedDrawing = 8, kRangedDrawHold = 9,
    kRangedRelease = 10, kRangedQuickRelease = 11, kRangedRecovery = 12, kRangedReloadStart = 13,
    kRangedReloading = 14, kRangedLoaded = 15, kRangedCancelled = 16, kRangedUnequipped = 17
};
// "None" for any value outside the table.
const char* ranged_phase_name(std::uint8_t phase);

// The release tracker. The arrow in hand stands for the game's action id: a new arrow is a new
// action. Its counter grows when a hold state arms it and when the bow re-arms after a recovery,
// wrapping to 1, and survives every reset.
struct ShotToken {
    std::uint64_t shotToken = 0;                  // last action id (the arrow identity)
    std::uint64_t shotGeneration = 0;             // release counter
    std::uint64_t shotTokenSignalGeneration = 0;  // the counter at the last edge
    std::uint8_t weaponKind = 0;
    std::uint8_t shotTokenRawState = 255;  // last archery state, 255 none
    std::uint8_t shotTokenSignal = 0;      // last edge: 1 release, 2 quick release
    bool observing = false;                // seen
    bool shotTokenArmed = false;           // a hold state came since the last release
    bool shotTokenConsumed = false;        // an edge was reported and no hold state followed yet
    bool shotTokenRequiresPreparation = false;  // ready
    bool shotTokenPointerSampleKnown = false;   // the last action id is known
    bool shotTokenRecoveryCandidate = false;    // pending new id
    bool carriedReleasePending = false;  // the last release of this kind was still pending at the reset
    bool eligible = false;               // fresh
};
// Resets the tracker for a weapon kind, keeping the counter; true (and kept as its carried flag)
// when `keep_pending`, a release was carried and the kind is the tracker's.
bool reset_release_tracker(ShotToken& token, std::uint8_t weapon_kind, bool keep_pending);

// One tick's archery state sample.
struct RangedTickInput {
    std::uint8_t weaponKind = 0;
    std::uint8_t state = 0;  // the working archery state, 0..23
    std::uint64_t arrow = 0;  // the action id: identity of the arrow in hand (0 none)
    bool componentLive = false;  // the action id is present
    bool aimOwnsHands = false;   // the sample is active
    bool reset = false;
};
// 0 no edge; 1 release edge (the release state itself); 2 quick release edge (the state after a
// release whose release state was skipped). A sample outside the machine re-arms the tracker.
std::uint8_t update_ranged_action_state(ShotToken& token, const RangedTickInput& input);

// The tracker's fields and the counters of its two messages.
struct LocalArcheryState {
    bool enabled = true;
    std::uint8_t weapon = 0, archeryState = 255, rangedStateHint = 0;
    bool rawItemInHand = false, phaseOwnsHand = false;
    std::uint8_t phase = 0;
    RC::Unreal::UObject* component = nullptr;
    std::uint8_t componentSource = 0;
    bool preciseStateAvailable = false;
    std::uint64_t lastPreciseStateMs = 0;
    bool preciseHandLatched = false, componentGapBridged = false, domainBlocked = false;
    std::uint64_t reentryGuardUntilMs = 0;
    std::uint32_t shelveConflictsSuppressed = 0;
    bool actionActive = false;
    std::uint32_t actionId = 0, shotId = 0;
    std::uint64_t actionStartMs = 0;
    float charge01 = 0;
    bool crossbowLoaded = false;
    std::uint64_t lastReleaseEdgeMs = 0;
    RC::Unreal::UObject* arrowInHand = nullptr;
    bool arrowSampleKnown = false;
    bool muzzleSampleValid = false;
    float muzzleX = 0, muzzleY = 0, muzzleZ = 0;
    std::uint64_t muzzleSampleMs = 0;
    std::uint32_t muzzleSamples = 0, inferredReleases = 0, releaseDuplicatesSuppressed = 0;
    std::uint8_t skillTier = 0;
    bool releaseProbePending = false;
    std::uint8_t releaseProbeRawState = 255, releaseProbeProofFlags = 0, releaseProbeWeapon = 0;
    std::uint64_t releaseProbeObservedMs = 0;
    std::uint32_t readyForcedAimStart = 0, readyForcedAiming = 0;
    ShotToken token;
    // the messages
    std::uint32_t releaseSequence = 0, aimSequence = 0;
    std::uint64_t lastReleaseMessageMs = 0, lastAimMessageMs = 0;
    std::uint32_t intentsSent = 0, aimUpdatesSent = 0, muzzleFallbacks = 0;
};

// What the capture passes in each tick.
struct ArcheryTick {
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* character = nullptr;  // carries "m_ArcheryComponent", "m_IsFiring", "m_DrawingStringAlpha"
    std::uint8_t weaponKind = 0, rangedStateHint = 0;
    bool aimSignal = false, rangedItemInHand = false, offGround = false, handConflict = false, shelveSignal = false;
};
// True when the tracker went idle (no bow or crossbow): the capture then drops its ranged hand
// fields and aim hold.
bool track_local_archery(ServerSession& session, LocalArcheryState& state, const LocalCombatState& combat,
                         const ArcheryTick& tick);

bool send_ranged_release(ServerSession& session, LocalArcheryState& state, const LocalCombatState& combat,
                         RC::Unreal::UObject* pawn, std::uint8_t phase, std::uint32_t action_id, std::uint32_t shot_id,
                         float charge, bool aim_owns_hands);
bool send_ranged_aim(ServerSession& session, LocalArcheryState& state, RC::Unreal::UObject* pawn, float charge);

// Aim assist: the remote player whose proxy (its point 55 above the proxy) lies nearest the aim
// line, within min(0.01 * along, 55) + 62 units of it and at most 20,000 units along it.
struct AimCandidate {
    std::uint32_t id = 0;
    double x = 0, y = 0, z = 0;
};
struct AimTarget {
    std::uint32_t id = 0;
    double dx = 0, dy = 0, dz = 0;  // unit direction to the target
};
std::optional<AimTarget> choose_ranged_aim_target(const double origin[3], const double direction[3],
                                                  std::span<const AimCandidate> candidates);

}  // namespace VekMP
