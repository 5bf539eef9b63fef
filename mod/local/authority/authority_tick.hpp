#pragma once
// The player state authority tick: once per engine tick it pulls the live game back to the
// server's state, in a fixed order: the server's inventory operations (their weapon controls),
// the weapon read-back and controls, then every 8 ticks the progression binding, the budgeted
// progression corrections and the magician level check. Game thread only.

#include <cstdint>
#include <deque>

#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/authority/weapon_control.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalCombatState;

// An inventory operation of the server as the authority applies it.
struct InventoryOperation {
    std::uint8_t kind = 0;  // 0 reset, 1 adjust, 2 set, 3 equipment
    std::string key, slot;
    std::int32_t value = 0;
    std::uint64_t requestId = 0;
};

struct PlayerAuthority {
    ProgressionBinding binding;
    WeaponAuthority weapons;
    std::deque<InventoryOperation> operations;  // taken from the server's script events, oldest first
    std::int64_t lastStepTick = 0;
    std::uint8_t inventoryPhase = 0;  // the inventory sweep (0 idle)
    std::uint32_t inventoryOperationsWaiting = 0;  // counts kinds the sweep would apply
};

struct AuthorityTickInput {
    RC::Unreal::UObject* pawn = nullptr;
    std::int64_t tick = 0;
    bool steady = true;  // no combat hold, no action, no scripted animation
};

// Applies up to `budget` queued operations: a weapon equipment operation becomes a weapon control.
void reconcile_authoritative_inventory(ServerSession& session, PlayerAuthority& authority, std::size_t budget);
void tick_player_state_authority(ServerSession& session, PlayerAuthority& authority, LocalCombatState& combat,
                                 const AuthorityTickInput& input);

// The ProgressionWriter of the game: the appliers on the pawn.
class GameProgressionWriter final : public ProgressionWriter {
public:
    GameProgressionWriter(ServerSession& session, ProgressionBinding& binding, RC::Unreal::UObject* pawn)
        : session_(session), binding_(binding), pawn_(pawn) {}
    bool write_stat(int kind, float value) override;
    bool write_skill(int index, bool learned) override;
    bool write_guild(std::uint8_t guild) override;

private:
    ServerSession& session_;
    ProgressionBinding& binding_;
    RC::Unreal::UObject* pawn_;
};

}  // namespace VekMP
