#include "mod/local/local_services.hpp"


namespace VekMP {

void send_world_item_drop_intent(VekNativeMod&, RC::Unreal::UObject*) {}
void observe_armor_inventory(VekNativeMod&, RC::Unreal::UObject*, bool) {}
void update_world_item_pickups(VekNativeMod&) {}
void observe_world_item_drop_candidate(VekNativeMod&, RC::Unreal::UObject*) {}
void on_consumable_authority_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}
void on_set_new_armor_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}

}  // namespace VekMP
