#pragma once
// Classes of the game and of its script module found by bare name, with a found cache and a miss
// cache.

#include <string_view>

namespace RC::Unreal {
class UClass;
}

namespace VekMP {

// A live class for a bare class name (tried in the game's module and the script module, the
// script module first when `prefer_script_module`) or for a full path beginning with "/". Hits are
// cached while the class lives; a miss is not searched again for 2000 ms.
RC::Unreal::UClass* resolve_prefixed_class(std::u16string_view name, bool prefer_script_module);
// Forgets both caches (a new engine run).
void reset_class_resolution_caches();

}  // namespace VekMP
