#include "mod/local/authority/authority_tick.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/authority/consumable_intents.hpp"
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

void tick_player_state_authority(ServerSession& session, PlayerAuthority& a, LocalCombatState& combat, const AuthorityTickInput& in) {
    if (!is_live_object(in.pawn)) return;
    if (!a.inventory.armor) {
        a.inventory.armor = [&session, &a](std::u16string_view stage) {
            raise_armor_barrier(session, std::string(stage.begin(), stage.end()), a.inventory.sweep.phase);
        };
    }
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, in.pawn, 4);
    const std::uint8_t phase = a.inventory.sweep.phase;
    WeaponPassInput pass;
    pass.pawn = in.pawn;
    pass.inventoryIdle = phase == 0 && a.inventory.operations.empty();
    pass.inventoryPhase = phase;
    pass.steady = in.steady;
    reconcile_inventory_readback(session, a.weapons, combat, pass);
    // The progression work runs once every 8 ticks.
    if (a.lastStepTick > 0 && in.tick - a.lastStepTick < 8) return;
    a.lastStepTick = in.tick;
    if (update_progression_target(session, a.binding, in.pawn, combat.health, combat.maxHealth))
        raise_armor_barrier(session, "pawn-rebind-barrier", a.inventory.sweep.phase);
    step_consumable_intents(session, in.pawn);
    // Corrections wait while the inventory is being rebuilt (the sweep ends by itself within its
    // time limit); nothing else holds them (no armor authority is running, so no armor echo is
    // awaited).
    if (a.inventory.sweep.phase == 0) {
        GameProgressionWriter writer(session, a.binding, in.pawn);
        apply_pending_corrections(session.progression, writer, false);
    }
    verify_live_magician_level(session, a.binding, in.pawn);
}

}  // namespace VekMP
