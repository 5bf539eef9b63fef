#pragma once
// The server's weapon controls (equip this weapon, or clear all weapons) carried out against the
// weapon read-back of the game's inventory, confirmed by two matching read-backs at least 50 ms
// apart, and reported to the server as the internal resource event "weaponReport:v1" (with an
// observation of the current weapons once a second). Game thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "mod/items/local/carried_items.hpp"
#include "mod/local/authority/weapon_readback.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalCombatState;

struct WeaponControlRequest {
    std::uint64_t id = 0;  // 0: nobody waits for a report
    std::string key;       // empty: clear all weapons
    std::uint64_t queuedAtMs = 0, nextAttemptMs = 0;
    bool nativeCallIssued = false;
    std::uint32_t confirmCount = 0;
    std::int32_t lifeRevision = 0;
    // clear only: since when the character has been steady, the visual-clear step (0..4) and the
    // carry capture (the attachments of inventory types 3 and 4, the component, the keys)
    std::uint64_t steadySinceMs = 0;
    std::uint32_t clearStage = 0;
    CarryClearCapture capture;
    // The outcome reached whose report could not be sent (empty until then).
    std::string unsentReason;
    bool unsentOk = false;
};

struct WeaponAuthority {
    std::vector<WeaponControlRequest> requests;
    WeaponReadback readback;
    ReadbackDiagnostics diagnostics;  // of the last read-back
    std::uint32_t reportSequence = 0;
    RC::Unreal::UObject* lastReadbackPawn = nullptr;
    std::uint64_t nextObservationMs = 0, nextReadbackLogMs = 0;
    std::string readbackSignature;
};

// The local character as the weapon controls wait on it: the capture's hands and action, the
// archery tracker's raw hand, the scripted animation, and the clear's binding conditions (game
// thread, the dispatcher's bound pawn, the pawn being the local player's).
struct WeaponHandState {
    bool inCombatHold = false;
    std::uint32_t currentActionId = 0;
    bool itemInHand = false, meleeDrawn = false, rawItemInHand = false;
    std::uint8_t interactionKind = 0;
    bool scriptedAnimation = false;
    bool gameThread = true;
    RC::Unreal::UObject* boundPawn = nullptr;
    bool localPlayerPawn = false;
};

// What a pass needs besides the session: whether the inventory is settled (no sweep, no queued
// operation) and the local character's state.
struct WeaponPassInput {
    RC::Unreal::UObject* pawn = nullptr;
    bool inventoryIdle = true, queueEmpty = true;
    int inventoryPhase = 0;
    WeaponHandState hands;
};

// Queues a control; a pending one of the same class (or any with a clear) is superseded.
void queue_weapon_control(ServerSession& session, WeaponAuthority& weapons, std::uint64_t id, const std::string& key);
bool send_weapon_report(ServerSession& session, WeaponAuthority& weapons, std::uint64_t id, bool ok, const std::string& reason);
bool weapon_readback_matches(const WeaponReadback& readback, const std::string& key);
// One pass: read back when due, evaluate the requests, report outcomes and the observation.
void reconcile_inventory_readback(ServerSession& session, WeaponAuthority& weapons, LocalCombatState& combat,
                                  const WeaponPassInput& input);
// The session ends: no requests, no read-back, the sequence from 0.
void reset_weapon_authority(WeaponAuthority& weapons);

}  // namespace VekMP
