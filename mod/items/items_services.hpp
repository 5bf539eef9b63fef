#pragma once
// Items, equipment and combat presentation: the operations the mod core calls whose Parts are
// not built yet (they do nothing and report their neutral result), and the object-array match, a
// plain rule. The built presentation is handed the mod object's records by mod/core.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/hit_displacement.hpp"
#include "mod/items/combat/hit_queue.hpp"
#include "mod/items/combat/presentation_assets.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

void update_work_prop_tracking(const std::filesystem::path& runtime_folder, bool force);
bool has_incomplete_remote_presentation(VekNativeMod& mod);
void update_remote_spell_presentation(VekNativeMod& mod);
void confirm_projectile_owner_visual(VekNativeMod& mod);
// The object at the index when its name and its outer's name are the given ones.
RC::Unreal::UObject* find_object_by_index_and_names(std::int32_t index, std::u16string_view name,
                                                    std::u16string_view outer_name);

}  // namespace VekMP
