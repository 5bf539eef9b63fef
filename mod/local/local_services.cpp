/*
 * Supplies empty bodies for three operations on the mod object, so calling them has no effect.
 */
#include "mod/local/local_services.hpp"


namespace VekMP {

void observe_armor_inventory(VekNativeMod&, RC::Unreal::UObject*, bool) {}
void on_consumable_authority_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}
void on_set_new_armor_call(VekNativeMod&, RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {}

}  // namespace VekMP
