// The world item passes of the local player on the mod's records: the pickups pass each tick, the
// drop candidates of BeginPlay and the drop intents after the authority tick.
#include "mod/core/native_mod.hpp"
#include "mod/local/local_services.hpp"
#include "mod/world/world_policy.hpp"

namespace VekMP {

namespace {

DropContext drop_context(VekNativeMod& mod) {
    DropContext c{mod.session, mod.local.drops};
    c.local_pawn = mod.local_pawn;
    c.gameplay_started = mod.main_map_loaded_seen || mod.startup_state == 4;
    const InventoryState& inventory = mod.local.authority.inventory;
    c.inventory_idle = inventory.operations.empty() && inventory.sweep.phase == 0;
    c.own_spawns = own_spawn_counter();
    c.now_ms = now_ms();
    return c;
}

}  // namespace

void update_world_item_pickups(VekNativeMod& mod) {
    update_world_item_pickups(mod.session, mod.local.pickups, mod.local_pawn, mod.world_policy.get(), now_ms());
}

void observe_world_item_drop_candidate(VekNativeMod& mod, RC::Unreal::UObject* actor) {
    DropContext c = drop_context(mod);
    observe_world_item_drop_candidate(c, actor);
}

void send_world_item_drop_intent(VekNativeMod& mod, RC::Unreal::UObject* pawn) {
    DropContext c = drop_context(mod);
    send_world_item_drop_intent(c, pawn);
}

}  // namespace VekMP
