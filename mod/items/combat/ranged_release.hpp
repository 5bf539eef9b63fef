// The release edges of the local bow or crossbow, from the game's archery state sampled every
// tick, and the keys of the layered upper-body requests built from remote pose samples.
#pragma once

#include <cstdint>

namespace VekMP {

struct RangedReleaseTracker {
    std::uint64_t last_action_id = 0;
    std::uint64_t release_counter = 0;
    std::uint64_t counter_at_edge = 0;
    std::uint8_t weapon_kind = 0;
    std::uint8_t last_state = 255;
    std::uint8_t last_edge_kind = 0;
    bool seen = false, armed = false, released = false, ready = false, action_id_known = false;
    bool pending_new_id = false, carried = false, fresh = false;
};

struct ArcherySample {
    std::uint8_t weapon_kind = 0;  // 7 bow, 8 crossbow
    std::uint8_t state = 0;        // 0..23
    std::uint64_t action_id = 0;
    bool action_id_present = false;
    bool active = false;
    bool reset = false;
};

// Clears everything but the release counter; weapon kind set, last state 255, ready and fresh.
void reset_release_tracker(RangedReleaseTracker& tracker, std::uint8_t weapon_kind);
// 0 no edge, 1 release, 2 quick release.
std::uint64_t update_ranged_action_state(RangedReleaseTracker& tracker, const ArcherySample& sample);

// Request keys of the layered upper-body requests: the sample key times the FNV prime with the
// top byte XORed with 'M' (magic) or 'R' (ranged).
std::uint64_t layered_magic_request_key(std::uint64_t sample_key);
std::uint64_t layered_ranged_request_key(std::uint64_t sample_key);

}  // namespace VekMP
