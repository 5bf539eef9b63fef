#pragma once
// The per-tick capture of the local player's hands and combat: binds the pawn's animation
// instance and the game's combat and locomotion data modules, derives the hand state, and sends
// the combat stats, equipment state, action and hit messages from its changes.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "mod/items/combat/action_montages.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/local/consumable_hook.hpp"
#include "mod/local/consume_detection.hpp"
#include "mod/local/magic.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

// A draw or sheath animation asset, loaded once: the object and its montage id.
struct CachedDrawAsset {
    RC::Unreal::UObject* object = nullptr;
    std::uint32_t id = 0;
};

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
    // The last readings of the combat and locomotion stances and the aggressive flag.
    std::uint8_t desiredStance = 0, locomotionStance = 0, requestedStance = 0;
    bool isAggressive = false;
    bool drawnLatch = false;
    std::uint64_t drawnLatchUntilMs = 0, drawnHoldUntilMs = 0;
    std::uint64_t aimSignalHoldUntilMs = 0, runeHoldUntilMs = 0;
    std::u16string runeStatus;
    // The current action's presentation values and the lifecycle's own marks.
    std::uint64_t lastActionSeenMs = 0;
    std::uint32_t durationMs = 0, handCode = 0, montageLength = 0;
    std::u16string montageName;
    std::uint8_t interactionKind = 0, movementAction = 0;
    // the cast's release: announced by the capture (12 -> 13), made by the spell pass
    bool castReleaseSent = false, castReleased = false;
    bool dodgeActive = false;
    std::uint64_t dodgeHoldUntilMs = 0;
    std::uint32_t dodgeEdgeCount = 0, dodgeStartCount = 0, dodgeEndCount = 0, comboRestartCount = 0;
    // Hit windows opened by a combo swing (a new swing within one attack count).
    std::uint32_t rapidHitWindows = 0;
    // The in-combat hold and the consumable hold (a consumable shown without a weapon).
    std::uint64_t combatHoldUntilMs = 0, consumableHoldUntilMs = 0;
    // The torch: released into the guard, which keeps weapon presentation off for 1250 ms.
    std::uint64_t torchGuardUntilMs = 0;
    std::uint32_t torchReleaseCount = 0;
    // The item in hand without a weapon kind: pending since, and how it was recovered.
    std::uint64_t identityPendingSinceMs = 0;
    std::uint32_t identityPendingCount = 0, identityRecoveryChanges = 0, identityRecoveries = 0;
    bool identityRecovered = false;
    // The fast release edge (the record itself is the archery tracker's probe).
    bool lastIsFiring = false, lastArcheryProof = false;
    std::uint32_t releaseEdgeCount = 0;
    // The interaction re-check and the consume restart.
    std::uint64_t interactionRecheckAtMs = 0;
    std::uint32_t interactionCorrectionCount = 0, consumeRestartCount = 0;
    std::uint32_t restartItemId = 0;
    std::uint8_t restartCategory = 0;
    // The carried consumable: its item and the consume action that took it (0 until an interaction
    // does); the carry visual's weak handle, when it was last seen or changed, and the interaction
    // under way when it changed. Whether the hands carry anything, and a consumable, is the consume
    // tracking's (the session's consumable record).
    std::uint32_t carryItemId = 0, carryConsumeActionId = 0;
    std::uint64_t carriedHandle = 0, carriedHandleMs = 0;
    std::uint32_t carryHandleConsumeActionId = 0;
    // The consumable authority of the current consume action, and the detection of consumptions.
    ConsumableCallState consume;
    ConsumeDetectionState detection;
    // The sword draw and sheath assets: one-handed draw, two-handed draw, one-handed sheath,
    // two-handed sheath (kept across animation instances).
    std::array<CachedDrawAsset, 4> drawAssets{};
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
// fast release edge, the archery and spell passes run and the local projectiles' collisions are
// reported; `mechanism_code` is the world policy's recent mechanism interaction (7-9, else 0);
// `montages` keeps the attack and dodge montages the actions report (without it they are loaded
// on each use).
using MechanismCodeSource = std::function<std::uint8_t()>;
void capture_local_combat(ServerSession& session, LocalCombatState& combat, ActionCaptureState& capture, double yaw,
                          RC::Unreal::UObject* pawn, const MonsterCandidateSource& monsters = {},
                          RangedMagicRecords* hands = nullptr, const MechanismCodeSource& mechanism_code = {},
                          const ActionMontageCaches& montages = {});

// A new session has seen none of the actions under way: the current action is forgotten without
// an end message and the next capture records a fresh baseline (with an equipment state).
void forget_actions_for_new_session(ActionCaptureState& capture);

// Whether a ranged weapon is presented in hand: the kind in bits 0-7, bit 8 presented, bit 16
// suppressed, bit 24 presented with a kind taken from the hand or the item, not the animation.
struct RangedHandInputs {
    std::uint8_t animKind = 0, rangedItemKind = 0, handKind = 0, rangedState = 0;
    std::uint32_t archeryState = 0;
    bool archeryStateValid = false, drawn = false, recentRanged = false, firing = false, aim = false, nonGround = false,
         runeOrCast = false, consumable = false, torch = false, recovery = false;
};
std::uint32_t resolve_ranged_hand_state(const RangedHandInputs& in);


}  // namespace VekMP
