#pragma once
// The game's consumption calls on the local player (the two consume multicasts of the inventory
// data module and the hand visual of the carry component), watched before the game runs them: the
// consumed item is identified from the replicated inventory, the consumption is reported once per
// consume action as a consumable intent, and the consumption that intent reported schedules the
// canonical restore 250 ms later (one no intent reported is never restored over; its item waits
// for the commit of the consume action or a restarted one). The game's call is never changed or
// suppressed.

#include <cstdint>
#include <string>

#include "mod/items/local/consume_tracking.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

class ServerSession;

// The consumable authority of the current consume action (the capture starts one per consuming
// interaction, the hook fills it). The detection's side (the followed task, the detected
// category and candidate item) is the session's `ConsumeTracking`.
struct ConsumableCallState : ConsumeAuthorityRecord {
    std::uint32_t attachItemId = 0, attachActionId = 0;
    std::int32_t attachSlotId = 0;
    std::uint8_t attachInvType = 0;
    std::int32_t lastSlotId = 0;
    std::uint8_t lastInvType = 0;
};

struct ConsumableCallContext {
    ServerSession& session;
    ConsumableCallState& state;
    RC::Unreal::UObject* local_pawn = nullptr;
    std::uint32_t action_id = 0;           // the capture's current action
    std::uint64_t action_start_ms = 0;
    float health = 100, max_health = 100;  // the last captured values
};

// The pre-hook body; the caller has checked the game thread and the local pawn.
void on_consumable_authority_call(ConsumableCallContext& c, RC::Unreal::UObject* object, RC::Unreal::UFunction* function,
                                  void* parms);

}  // namespace VekMP
