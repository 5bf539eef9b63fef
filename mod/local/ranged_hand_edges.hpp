#pragma once
// Draw and sheath edges of another player's bow or crossbow: the hand flags of each relayed ranged
// state become edges (weapon from the back into the hand and back), each kept as a synthetic
// ranged state record for the equipment presentation. Game thread only (receive handlers).

#include <cstdint>
#include <string_view>

namespace VekMP {

struct RemotePlayerState;

// Transition windows and animation lengths (milliseconds) of a draw or sheath edge.
struct HandEdgeTiming {
    std::uint32_t window_ms = 0, animation_ms = 0;
};
HandEdgeTiming hand_edge_timing(std::uint8_t weapon_kind, bool to_hand);

// A hand state for the record's player (flags 0x01 equipped, 0x02 in hand); `now` is the tick
// time. Ignored for another player than the record's or a weapon kind other than 7 or 8. Returns
// the ranged stage word of a seed or an edge, empty otherwise.
std::u16string_view track_remote_ranged_hand_edges(RemotePlayerState& record, std::uint32_t player_id, std::uint8_t weapon_kind,
                                                   std::uint16_t hand_flags, std::uint32_t value, std::uint64_t now);
// Forgets the last one-shot ranged animation and asks for the presentation.
void reset_remote_ranged_hand_edges(RemotePlayerState& record);

}  // namespace VekMP
