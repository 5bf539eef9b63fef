#pragma once
// Items, equipment and combat presentation: the per-tick magic passes (defined by mod/core, which
// hands them the mod object's records), the work-prop tracker's per-tick step and the
// object-array match, a plain rule.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/hit_displacement.hpp"
#include "mod/items/combat/hit_queue.hpp"
#include "mod/items/combat/presentation_assets.hpp"
#include "mod/items/remote/work_props.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The selected remote player's spell projectiles, burn effects and ice block pieces, one tick.
void update_remote_spell_presentation(VekNativeMod& mod);
// The local player's own spell projectiles: shown only where the local game shows none.
void confirm_projectile_owner_visual(VekNativeMod& mod);
// The object at the index when its name and its outer's name are the given ones.
RC::Unreal::UObject* find_object_by_index_and_names(std::int32_t index, std::u16string_view name,
                                                    std::u16string_view outer_name);

}  // namespace VekMP
