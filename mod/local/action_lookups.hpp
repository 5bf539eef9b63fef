#pragma once
// Three small lookups of the action capture and the remote presentation: the animation window of
// a mechanism interaction, the choice of a player's ranged weapon state among its stored messages
// and the caller's own values, and the weapon kind of a player record.

#include <array>
#include <cstdint>

namespace VekMP {

struct RemotePlayerState;

struct MechanismActionWindow {
    float start = 0, end = 0;  // seconds into the animation
    std::uint32_t duration_ms = 0;
    std::uint8_t loop = 0;
};
// Kinds 7-9; a "late" state is 21 or 22. Every other kind gives the empty window.
MechanismActionWindow mechanism_action_window(std::uint8_t kind, std::uint8_t state, bool loop);

struct RangedVisualState {
    std::uint8_t kind = 0;  // 7 bow, 8 crossbow, 0 none
    std::uint16_t flags = 0;
    std::uint32_t value = 0;
    std::uint64_t value64 = 0;
    std::uint16_t source = 0;  // 0x101 ranged state, 0x102 ranged sync, 0x103 the caller's values
};
inline constexpr std::uint16_t kRangedFromState = 0x101, kRangedFromSync = 0x102, kRangedFromLocal = 0x103;

// The player's stored ranged state (type 41) and ranged sync (type 48), each read with its own
// layout, and the caller's values when it prefers them.
RangedVisualState select_ranged_visual_state(std::uint32_t player_id, const std::array<std::uint8_t, 91>& ranged_state,
                                             const std::array<std::uint8_t, 95>& ranged_sync, bool prefer_local, std::uint8_t local_kind,
                                             std::uint16_t local_flags, bool local_extra, std::uint32_t local_value);

// 9 while the record casts; its ranged kind while its ranged hand is active; else the equipped kind
// of its last equipment state; 0 for none or no record.
std::uint8_t record_weapon_kind(const RemotePlayerState* record, bool spell_cast_active, bool ranged_hand_active);

}  // namespace VekMP
