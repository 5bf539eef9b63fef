#pragma once
// The second half of the local capture: which action messages announce the classified action
// (start and end phases, attack sub-phases with the hit intent, the cast release, draw and
// sheath, the interaction re-check and the consume restart). Game thread only.

#include <cstdint>

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/action_capture.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {


// What one capture read and derived, as the lifecycle needs it.
struct LifecycleTick {
    std::uint64_t now = 0;
    // the caches of the attack and dodge montage choices
    const ActionMontageCaches* montages = nullptr;
    float yaw = 0;
    std::uint8_t action = 0, weaponKind = 0;
    bool attackCountChanged = false;
    std::uint8_t previousAttackState = 0, attackState = 0, previousMovementAction = 0, movementAction = 0;
    std::uint8_t locoStance = 0, requestedStance = 0, mechanismCode = 0;
    bool drawEdge = false, sheathEdge = false, latch = false, air = false, weaponPresented = false, consumableHold = false;
    // the hand before this capture: the torch in it (or sent with it) and its kind
    bool torchBefore = false;
    std::uint8_t handBefore = 0;
    // the equipment state held back by a torch released together with a sheath
    bool equipmentHeldBack = false;
    // the spell pass sent a cast's Release in this capture
    bool spellReleased = false;
};

void run_action_lifecycle(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, RC::Unreal::UObject* instance,
                          RC::Unreal::UObject* pawn, const MonsterCandidateSource& monsters, const LifecycleTick& t);

// What the consume tracking reads of the current action and the vitals, with its log and intent.
LocalConsumeContext consume_context(ServerSession& session, const LocalCombatState& s, const ActionCaptureState& c);

// Whether the equipment state would differ from the last one sent.
bool equipment_changed(const LocalCombatState& s, std::uint32_t player_id);

}  // namespace VekMP
