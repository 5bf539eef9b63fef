#pragma once
// The player state authority tick: once per engine tick it pulls the live game back to the
// server's state, in a fixed order: the server's inventory operations (their weapon controls),
// the weapon read-back and controls, then every 8 ticks the progression binding, the budgeted
// progression corrections and the magician level check. Game thread only.

#include <cstdint>

#include "mod/local/authority/inventory_sweep.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/authority/weapon_control.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalCombatState;

struct PlayerAuthority {
    ProgressionBinding binding;
    GrantProgress grants;  // the server-ordered item grants made so far
    WeaponAuthority weapons;
    InventoryState inventory;  // the server's operations, the authoritative counts, the sweep
    std::int64_t lastStepTick = 0;
};

struct AuthorityTickInput {
    RC::Unreal::UObject* pawn = nullptr;
    std::int64_t tick = 0;
    WeaponHandState hands;
};

// One engine tick of the authority; true when the progression work of every 8th tick ran.
bool tick_player_state_authority(ServerSession& session, PlayerAuthority& authority, LocalCombatState& combat,
                                 const AuthorityTickInput& input);

// The ProgressionWriter of the game: the appliers on the pawn.
class GameProgressionWriter final : public ProgressionWriter {
public:
    GameProgressionWriter(ServerSession& session, ProgressionBinding& binding, InventoryAuthority& items, RC::Unreal::UObject* pawn)
        : session_(session), binding_(binding), items_(items), pawn_(pawn) {}
    bool write_stat(int kind, float value) override;
    bool write_skill(int index, bool learned) override;
    bool write_guild(std::uint8_t guild) override;
    bool grant_item(std::u16string_view class_name, std::int32_t count, bool allow_duplicate) override;

private:
    ServerSession& session_;
    ProgressionBinding& binding_;
    InventoryAuthority& items_;
    RC::Unreal::UObject* pawn_;
};

}  // namespace VekMP
