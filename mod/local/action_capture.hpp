#pragma once
// The per-tick capture of the local player's hands and combat: binds the pawn's animation
// instance and the game's combat and locomotion data modules, derives the hand state, and sends
// the combat stats, equipment state, action and hit messages from its changes.

#include <cstdint>
#include <string>

#include "mod/local/combat_messages.hpp"
#include "mod/local/consumable_hook.hpp"
#include "mod/local/consume_detection.hpp"
#include "mod/local/magic.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

struct ActionCaptureState {
    double lastCaptureMs = 0;
    bool firstCaptureDone = false;
    std::uint32_t actionIdCounter = 0;
    std::uint8_t currentAction = 0;
    std::uint32_t currentActionId = 0;
    std::uint64_t actionStartMs = 0;
    std::uint32_t montageId = 0;
    bool hitWindowSent = false, recoverySent = false, hitIntentsSent = false;
    std::uint8_t itemState = 255, attackState = 0;
    bool drawnLatch = false;
    std::uint64_t drawnLatchUntilMs = 0, drawnHoldUntilMs = 0;
    std::uint64_t aimSignalHoldUntilMs = 0, runeHoldUntilMs = 0;
    std::u16string runeStatus;
    // The current action's presentation values and the lifecycle's own marks.
    std::uint64_t lastActionSeenMs = 0;
    std::uint32_t durationMs = 0, handCode = 0, montageLength = 0;
    std::uint8_t interactionKind = 0, movementAction = 0;
    bool castReleaseSent = false;
    bool dodgeActive = false;
    std::uint64_t dodgeHoldUntilMs = 0;
    std::uint32_t dodgeEdgeCount = 0, dodgeStartCount = 0, dodgeEndCount = 0, comboRestartCount = 0;
    // The consumable authority of the current consume action, and the detection of consumptions.
    ConsumableCallState consume;
    ConsumeDetectionState detection;
};

struct LocalArcheryState;
struct LocalProjectiles;
// The bow, spell and projectile records the capture's ranged and spell passes work on.
struct RangedMagicRecords {
    LocalArcheryState& ranged;
    LocalMagicState& magic;
    LocalSpellCastState& spell;
    LocalProjectiles& projectiles;
};

// One capture of the local pawn (at most every 25 ms); `yaw` is the last yaw the movement
// snapshot sent; `monsters` lists the server monsters a melee hit may aim at; with `hands` the
// archery and spell passes run and the local projectiles' collisions are reported.
void capture_local_combat(ServerSession& session, LocalCombatState& combat, ActionCaptureState& capture, double yaw,
                          RC::Unreal::UObject* pawn, const MonsterCandidateSource& monsters = {},
                          RangedMagicRecords* hands = nullptr);

}  // namespace VekMP
