// The gate in front of a replacement visual on a remote player's body mesh: the material slots the
// customization owns on that mesh are given back first.
#pragma once

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;

struct ReplacementGateInputs {
    std::uint32_t game_thread = 0;     // the mod's recorded game thread; 0 = not yet recorded
    std::uint32_t current_thread = 0;
    std::uint32_t selected_player = 0;  // the player the presentation selected
    RC::Unreal::UObject* proxy = nullptr;
    CustomizationStateTable* table = nullptr;  // none before the first customization message
};

// True when the replacement of `mesh`'s asset by `asset` may go on for the player.
bool apply_visual_replacement_overrides(const ReplacementGateInputs& in, std::uint32_t player_id, RC::Unreal::UObject* mesh,
                                        RC::Unreal::UObject* asset);

}  // namespace VekMP
