// The world item passes of the local player on the mod's records (the pickups pass each tick, the
// drop candidates of BeginPlay and the drop intents after the authority tick) and the consumable
// and armor hooks' bodies, the armor slot sampler.
#include "mod/core/native_mod.hpp"
#include "mod/local/local_services.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/authority/armor_authority.hpp"
#include "mod/world/world_policy.hpp"

namespace VekMP {

namespace {

// Bridges the mod's records to the world item, armor and consumable code: each entry point builds
// a short-lived context and calls the overload that takes it. Contexts point into the mod object,
// so they serve one call and are not to be kept. The inventory authority's queue and sweep phase
// are shared: they decide whether drops see an idle inventory, and queued operations can block the
// armor observer. The armor and consumable hooks drop calls from other threads; the pickup and
// drop passes make no such test.
DropContext drop_context(VekNativeMod& mod) {
    DropContext c{mod.session, mod.local.drops};
    c.local_pawn = mod.local_pawn;
    // Either sign is enough: the main map seen loaded, or startup state 4.
    c.gameplay_started = mod.main_map_loaded_seen || mod.startup_state == 4;
    const InventoryState& inventory = mod.local.authority.inventory;
    // Both must hold: an empty queue with a sweep still in a nonzero phase counts as busy.
    c.inventory_idle = inventory.operations.empty() && inventory.sweep.phase == 0;
    c.own_spawns = own_spawn_counter();
    c.now_ms = now_ms();
    return c;
}

}  // namespace

void update_world_item_pickups(VekNativeMod& mod) {
    MultiplayerWorldPolicy* policy = mod.world_policy.get();
    // Without a world policy the callback does nothing and the pickups pass still runs.
    const ProtectOwnedActor protect = [policy](RC::Unreal::UObject* actor) {
        if (policy != nullptr) protect_owned_object(*policy, actor);
    };
    update_world_item_pickups(mod.session, mod.local.pickups, mod.local_pawn, protect, now_ms());
}

void observe_world_item_drop_candidate(VekNativeMod& mod, RC::Unreal::UObject* actor) {
    DropContext c = drop_context(mod);
    observe_world_item_drop_candidate(c, actor);
}

void send_world_item_drop_intent(VekNativeMod& mod, RC::Unreal::UObject* pawn) {
    DropContext c = drop_context(mod);
    send_world_item_drop_intent(c, pawn);
}

namespace {

ArmorStepContext armor_context(VekNativeMod& mod, RC::Unreal::UObject* pawn) {
    PlayerAuthority& authority = mod.local.authority;
    ArmorStepContext c;
    c.pawn = pawn;
    // The order matters: liveness is tested first, so pawn_is_local_player is asked only about a
    // live pawn that is the recorded one.
    c.local_player = is_live_object(pawn) && pawn == mod.local_pawn && mod.pawn_is_local_player(pawn);
    c.inventory_phase = authority.inventory.sweep.phase;
    // Pointers rather than copies, so the armor step works on the capture's own health values and
    // item list.
    c.health = &mod.local.combat.health;
    c.max_health = &mod.local.combat.maxHealth;
    c.inventory = &authority.inventory.items;
    return c;
}

}  // namespace

void observe_armor_inventory(VekNativeMod& mod, RC::Unreal::UObject* pawn, bool) {
    if (current_thread_id() != mod.game_thread_id) return;
    // The server's operations hold a reset or an armor key: the observer waits.
    bool blocked = false;
    // One match anywhere is enough and later entries cannot undo it: an ordinary item followed by
    // an armor key gives true.
    for (const QueuedInventoryOperation& op : mod.local.authority.inventory.operations)
        blocked = blocked || op.operation.kind == 0 || find_armor_by_key(op.operation.item_key) != nullptr;
    // A blocked observer is still called, with the flag, so the waiting is handled there and not
    // by skipping the call.
    observe_armor_inventory(mod.session, armor_context(mod, pawn), now_ms(), blocked);
}

void on_set_new_armor_call(VekNativeMod& mod, RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* parms) {
    if (current_thread_id() != mod.game_thread_id) return;
    // The context describes the recorded local pawn, whatever object the hooked call was made on.
    on_set_new_armor_call(mod.session, armor_context(mod, mod.local_pawn), object, function, parms);
}

void on_consumable_authority_call(VekNativeMod& mod, RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* parms) {
    // The thread is checked before the pawn is touched, and a call that fails a test is dropped,
    // not queued.
    if (current_thread_id() != mod.game_thread_id || !is_live_object(mod.local_pawn) || !mod.pawn_is_local_player(mod.local_pawn)) return;
    const LocalCaptureState& local = mod.local;
    ConsumableCallContext c{mod.session, mod.local.capture.consume};
    c.local_pawn = mod.local_pawn;
    // Action id, start time and health are read as they stand at the moment of the call.
    c.action_id = local.capture.currentActionId;
    c.action_start_ms = local.capture.actionStartMs;
    c.health = local.combat.health;
    c.max_health = local.combat.maxHealth;
    on_consumable_authority_call(c, object, function, parms);
}

}  // namespace VekMP
