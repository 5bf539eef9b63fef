#include "mod/local/authority/authority_tick.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

bool GameProgressionWriter::write_stat(int kind, float value) {
    return apply_set_stat_mutation(session_, binding_, pawn_, kind, value);
}
bool GameProgressionWriter::write_skill(int index, bool learned) {
    return apply_set_skill_mutation(session_, binding_, pawn_, index, learned);
}
bool GameProgressionWriter::write_guild(std::uint8_t guild) { return apply_set_guild_mutation(session_, pawn_, guild); }

void reconcile_authoritative_inventory(ServerSession& session, PlayerAuthority& a, std::size_t budget) {
    while (budget > 0 && a.inventoryPhase == 0 && !a.operations.empty()) {
        InventoryOperation op = std::move(a.operations.front());
        a.operations.pop_front();
        if (op.kind == 3) {
            --budget;
            if (op.slot == "weapon") queue_weapon_control(session, a.weapons, op.requestId, op.key);
        } else if (op.kind <= 2) {
            if (op.kind != 0) --budget;
            ++a.inventoryOperationsWaiting;  // the item counts wait for the inventory apply
        }
        // Unknown kinds are refused.
    }
}

void tick_player_state_authority(ServerSession& session, PlayerAuthority& a, LocalCombatState& combat, const AuthorityTickInput& in) {
    if (!is_live_object(in.pawn)) return;
    reconcile_authoritative_inventory(session, a, 4);
    WeaponPassInput pass;
    pass.pawn = in.pawn;
    pass.inventoryIdle = a.inventoryPhase == 0 && a.operations.empty();
    pass.inventoryPhase = a.inventoryPhase;
    pass.steady = in.steady;
    reconcile_inventory_readback(session, a.weapons, combat, pass);
    // The progression work runs once every 8 ticks.
    if (a.lastStepTick > 0 && in.tick - a.lastStepTick < 8) return;
    a.lastStepTick = in.tick;
    update_progression_target(session, a.binding, in.pawn, combat.health, combat.maxHealth);
    // Corrections wait while the inventory is being rebuilt; nothing else holds them (no armor
    // authority is running, so no armor echo is awaited).
    if (a.inventoryPhase == 0) {
        GameProgressionWriter writer(session, a.binding, in.pawn);
        apply_pending_corrections(session.progression, writer, false);
    }
    verify_live_magician_level(session, a.binding, in.pawn);
}

}  // namespace VekMP
