// The draw or sheath transition of a remote player's weapon: when the weapon changes between
// sheath socket and hand and when its sound plays, reconciled between the equipment state
// (provisional) and the relayed equip action (authoritative).
#pragma once

#include <cstdint>
#include <string>

namespace VekMP {

struct RemoteDrawTransition {
    std::uint64_t hand_switch_ms = 0;
    std::uint32_t action_id = 0;  // 0 for a provisional transition
    bool active = false;
    std::uint64_t end_ms = 0;
    std::uint32_t item_id = 0;
    std::uint64_t sound_ms = 0;
    bool sound_done = false;
    std::uint64_t start_ms = 0;
    bool to_hand = false;  // draw
    std::uint8_t weapon_kind = 0;
};

// The weapon presentation fields a transition touches.
struct DrawTransitionOutputs {
    bool refresh = false;
    std::u16string audio_stage;   // "weaponAudioStage"
    std::u16string visual_stage;  // "weaponVisualStage"
};

struct DrawTimings {
    std::uint32_t duration = 0, hand_switch = 0, sound = 0;
};
// The timings of a weapon kind and direction; the torch item has its own row without a sound.
DrawTimings draw_transition_timings(std::uint8_t weapon_kind, bool draw, bool torch);

void update_authoritative_draw_sheath(RemoteDrawTransition& record, DrawTransitionOutputs& outputs,
                                      std::uint32_t equipment_item_id, bool draw, std::uint32_t action_id,
                                      std::uint64_t start_hint_ms, std::uint8_t weapon_kind, std::uint64_t now_ms);

// Whether the weapon is in the hand at `now_ms` for a weapon that is `in_hand` by the equipment
// state: during a transition the hand switch time decides.
bool weapon_in_hand_at(const RemoteDrawTransition& record, bool in_hand, std::uint64_t now_ms);

}  // namespace VekMP
