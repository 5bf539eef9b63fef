/*
 * Runs one engine tick of the player state authority and supplies the writer through which the
 * correction pass reaches the pawn. Inventory goes first, because the weapon read-back and the
 * armor step take the sweep phase it leaves behind. On the slower progression step, a changed pawn
 * or ability system queues the canonical values again before any correction is written. The
 * magician level check comes last, so whatever it queues waits for a later step.
 */
#include "mod/local/authority/authority_tick.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/items/local/inventory_apply.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/armor_authority.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "mod/local/authority/progression_authority.hpp"

namespace VekMP {

bool GameProgressionWriter::write_stat(int kind, float value) {
    return apply_set_stat_mutation(session_, binding_, pawn_, kind, value);
}
bool GameProgressionWriter::write_skill(int index, bool learned) {
    return apply_set_skill_mutation(session_, binding_, pawn_, index, learned);
}
bool GameProgressionWriter::write_guild(std::uint8_t guild) { return apply_set_guild_mutation(session_, pawn_, guild); }
bool GameProgressionWriter::grant_item(std::u16string_view class_name, std::int32_t count, bool allow_duplicate) {
    InventoryAuthorityPort port;
    port.resolve_class = [](std::u16string_view name) { return resolve_prefixed_class(name, true); };
    port.character_state = [](RC::Unreal::UObject* character) { return find_character_state(character); };
    // The full qualification is needed because the member function of the same name hides the free
    // one. Its stage text goes to the session on success and on failure alike.
    const bool ok = ::VekMP::grant_item(items_, port, pawn_, class_name, count, allow_duplicate);
    session_.authority_result = items_.stage;
    return ok;
}

bool tick_player_state_authority(ServerSession& session, PlayerAuthority& a, LocalCombatState& combat, const AuthorityTickInput& in) {
    if (!is_live_object(in.pawn)) return false;
    // Installed once and kept. The callback holds references to session and a, so both must stay
    // in place while it exists; a copied PlayerAuthority would still report the original's sweep
    // phase. The phase is read when the barrier is raised, not here.
    if (!a.inventory.armor) {
        a.inventory.armor = [&session, &a](std::u16string_view stage) {
            raise_armor_barrier(session, std::string(stage.begin(), stage.end()), a.inventory.sweep.phase);
        };
    }
    reconcile_authoritative_inventory(session, a.inventory, a.weapons, in.pawn, 4);
    // Read after the reconciliation, so a sweep that ended in this tick already counts as idle for
    // the weapons and the armor.
    const std::uint8_t phase = a.inventory.sweep.phase;
    WeaponPassInput pass;
    pass.pawn = in.pawn;
    pass.queueEmpty = a.inventory.operations.empty();
    pass.inventoryIdle = phase == 0 && pass.queueEmpty;
    pass.inventoryPhase = phase;
    pass.hands = in.hands;
    reconcile_inventory_readback(session, a.weapons, combat, pass);
    // The armor step acts only on the authority's target pawn, when it is the local player's.
    ArmorStepContext armor{in.pawn, in.pawn == a.binding.pawn && in.hands.localPlayerPawn, phase, &combat.health, &combat.maxHealth,
                           &a.inventory.items};
    update_armor_intent(session, armor);
    // The progression work runs once every 8 ticks.
    if (a.lastStepTick > 0 && in.tick - a.lastStepTick < 8) return false;
    // Stored before the work, so steps are counted from start to start: after a step at tick 100
    // the next runs at 108 at the earliest.
    a.lastStepTick = in.tick;
    if (update_progression_target(session, a.binding, in.pawn, combat.health, combat.maxHealth))
        raise_armor_barrier(session, "pawn-rebind-barrier", a.inventory.sweep.phase);
    step_consumable_intents(session, in.pawn);
    // Corrections in full once the armor is settled; else only the health and mana pairs, with the
    // local armor effects stripped first, on the game thread and the local player's own pawn.
    // Neither while the inventory is being rebuilt.
    constexpr std::uint64_t kPairBits = (1ull << 20) | (1ull << 21) | (1ull << 35) | (1ull << 36);
    const std::uint8_t sweep = a.inventory.sweep.phase;
    GameProgressionWriter writer(session, a.binding, a.inventory.items, in.pawn);
    if (armor_allows_full_corrections(session.armor, sweep)) {
        ProgressionGrantRequests& asked = progression_grant_requests();
        ProgressionGrants grants{{asked.rune_mask, asked.armor_mask, asked.weapon_requests, asked.mana_potions}, a.grants};
        apply_pending_corrections(session.progression, writer, false, &grants, &session);
    } else if ((session.progression.pendingStatMask & kPairBits) != 0 && in.hands.gameThread && in.hands.localPlayerPawn &&
               in.pawn == a.binding.pawn && session.armor.canonical_known &&
               !session.armor.restore_in_progress && sweep == 0 && normalize_armor_effects(session, in.pawn)) {
        // Reached when the normalization, tested last in the condition, has succeeded. If it
        // fails, nothing is written and the pair bits stay pending for the next step.
        session.armor.normalize_effects = false;
        apply_pending_corrections(session.progression, writer, true);
    }
    verify_live_magician_level(session, a.binding, in.pawn);
    return true;
}

}  // namespace VekMP
