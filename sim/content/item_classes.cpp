// The game's item definition classes (the script module's "It..." classes and the armors), each a
// subclass of /Script/Vek.ItemDefinition, and the inventory component's item functions: add,
// remove, remove all, has and count by class. The class names are the list the mod's item tables
// are generated from (tools/gen_item_tables.py), so the two never drift apart.
#include <string_view>

#include "mod/items/catalogue/generated_item_class_names.hpp"

#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"

namespace VekSim {

void register_game_item_classes() {
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    UClass* archery = find_class(u"/Script/Vek.WeaponArcheryDefinition");
    for (std::u16string_view name : VekMP::kItemClassNames) {
        const std::u16string path = u"/Script/Angelscript." + std::u16string(name);
        if (UObjectGlobals::FindObject(nullptr, nullptr, path) != nullptr) continue;
        const bool ranged = name.starts_with(u"ItRw_Bow") || name.starts_with(u"ItRw_Crossbow");
        E::ClassBuilder(path, ranged && archery != nullptr ? archery : definition).finish();
    }
}

}  // namespace VekSim
