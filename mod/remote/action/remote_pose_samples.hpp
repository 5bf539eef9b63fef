#pragma once
// The rune hand pose and the bow or crossbow pose of a remote player, sampled from its record and
// the clock for the upper-body layer of the overlay (the item presentation wraps them into pose
// requests), and the predicates about a remote player's hands the presentation asks.

#include <cstdint>
#include <string>

#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

enum RunePoseKind : std::uint8_t { kRuneEquip = 1, kRuneReady = 2, kRuneCast = 3, kRuneUnequip = 4 };

struct RemoteActionPoseSample {
    RC::Unreal::UObject* animation = nullptr;
    std::uint64_t key = 0;
    std::uint32_t duration_ms = 0;
    float time = 0.0f, timeline = 0.0f, length = 0.0f, alpha = 0.0f;
    std::uint8_t slot = 0xFF, kind = 0, looping = 0, rune_shown = 0;
};

struct RemoteRangedPoseSample {
    RC::Unreal::UObject* animation = nullptr;
    std::uint64_t key = 0;
    std::uint32_t duration_ms = 0;
    float time = 0.0f, length = 0.0f, alpha = 0.0f;
    std::uint8_t slot = 0xFF, looping = 0;
};

// The rune in the player's hand as the spell presentation keeps it: 0 none, 1 equipping, 2 ready,
// 3 unequipping; the presentation revision, the rune's spell and when the state began (tick ms).
struct RuneTransitionView {
    std::uint8_t state = 0;
    std::uint32_t revision = 0;
    std::uint16_t spell = 0;
    std::uint64_t start_ms = 0;
};

// One segment of a spell's cast timeline: the rune sequence played from start to end (s).
struct CastTimelineSegment {
    std::uint8_t slot;
    float start, end;
};
struct SpellCastTimeline {
    std::uint16_t spell;
    const CastTimelineSegment* main;
    std::uint8_t main_count;
    const CastTimelineSegment* alternate;
    std::uint8_t alternate_count;
};
const SpellCastTimeline* find_spell_cast_timeline(std::uint16_t spell);

// Fills the sample for a rune sequence slot; false (nothing written) for a slot of 35 or more or
// one whose sequence is not loaded.
bool fill_action_montage_request(const MagicAssetCache& cache, RemoteActionPoseSample& sample, std::uint8_t slot, std::uint8_t kind,
                                 std::uint32_t action_id, std::uint16_t spell, std::uint32_t duration_ms, float time, float timeline,
                                 float alpha, std::uint8_t looping, bool rune_shown);

// The rune pose of the player: equip, ready idle, the cast on the spell's timeline, unequip.
bool sample_remote_action_pose(const RemoteContext& ctx, const RemotePlayerState& record, const RuneTransitionView& rune,
                               std::uint64_t now, RemoteActionPoseSample& out);
// The bow or crossbow pose of the player's current ranged action.
bool sample_remote_ranged_pose(const RemoteContext& ctx, const RemotePlayerState& record, std::uint64_t now,
                               RemoteRangedPoseSample& out);
// Whether the rune shows in the player's hand.
bool remote_cast_presentation_active(const RemotePlayerState& record, const RuneTransitionView& rune, std::uint64_t now);

// The mesh's own anim instance when the mesh belongs to the actor.
RC::Unreal::UObject* read_mesh_anim_instance(RC::Unreal::UObject* actor, RC::Unreal::UObject* mesh);

}  // namespace VekMP
