// The rune and ranged pose samplers of a remote player, the hand predicates, and the queries of a
// character's current attack montage and a mesh's anim instance.
#include "mod/remote/action/remote_pose_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Copies bytes because the fields sit at odd offsets such as 7 and 11, where a direct typed read
// could be misaligned. There is no bounds check: at plus the size of T must stay within the
// message, and T must be trivially copyable.
template <std::size_t N, typename T>
T pose_field(const MessageCopy<N>& m, std::size_t at) {
    T value;
    std::memcpy(&value, m.data() + at, sizeof value);
    return value;
}

// In each of these tables a segment ends exactly where the next begins, which the search in
// sample_remote_action_pose relies on. The slots run from 3 to 34; 0, 1 and 2 are the equip,
// unequip and ready sequences.
constexpr CastTimelineSegment kFirebolt[] = {{3, 0.0f, 0.8666667f}, {4, 0.8666667f, 1.2f}, {5, 1.2f, 1.866667f}};
constexpr CastTimelineSegment kIcebolt[] = {{6, 0.0f, 1.0f}, {7, 1.0f, 1.833333f}, {8, 1.833333f, 2.333333f}};
constexpr CastTimelineSegment kFireball[] = {{9, 0.0f, 1.333333f}, {10, 1.333333f, 1.5f}, {11, 1.5f, 1.8f},     {12, 1.8f, 2.5f},
                                             {13, 2.5f, 2.9f},       {14, 2.9f, 3.5f},       {15, 3.5f, 3.833333f}};
constexpr CastTimelineSegment kFireballAlternate[] = {{16, 0.0f, 1.33f}};
constexpr CastTimelineSegment kBallLightning[] = {{17, 0.0f, 2.066667f},      {18, 2.066667f, 3.066667f}, {19, 3.066667f, 4.1f},
                                                  {20, 4.1f, 5.133333f},      {21, 5.133333f, 6.166667f}, {22, 6.166667f, 6.833333f}};
constexpr CastTimelineSegment kIceBlock[] = {{23, 0.0f, 1.5f}, {24, 1.5f, 1.833333f}, {25, 1.833333f, 2.333333f}, {26, 2.333333f, 3.6f}};
constexpr CastTimelineSegment kLight[] = {{27, 0.0f, 1.866667f}, {28, 1.866667f, 2.0f}, {29, 2.0f, 2.466667f}, {30, 2.466667f, 3.2f}};
constexpr CastTimelineSegment kFistOfWind[] = {{31, 0.0f, 0.7333333f}, {32, 0.7333333f, 0.8666667f}, {33, 0.8666667f, 1.4f},
                                               {34, 1.4f, 2.166667f}};

// Counts are written by hand and must match the array lengths, as the sampler walks the pointers
// by count. Spells 5 and 6 share one timeline and one alternate.
constexpr SpellCastTimeline kTimelines[] = {
    {2, kFirebolt, 3, nullptr, 0},      {7, kIcebolt, 3, nullptr, 0},    {5, kFireball, 7, kFireballAlternate, 1},
    {6, kFireball, 7, kFireballAlternate, 1}, {12, kBallLightning, 6, nullptr, 0}, {11, kIceBlock, 4, nullptr, 0},
    {1, kLight, 4, nullptr, 0},         {4, kFistOfWind, 4, nullptr, 0},
};

// A pending visual counts as well, so a pose can be sampled before the visual turns active.
bool presented(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }
bool looped(const RemotePlayerState& r) { return (r.actionFlags & 0x8) != 0; }

// The times are unsigned, so a start later than now would wrap to a huge value; it yields 0
// instead.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

// The player's spell cast state presents the current cast action of the rune's spell.
bool cast_presented(const RemotePlayerState& r, const RuneTransitionView& rune) {
    // The stored message may belong to an earlier cast, so player, cast id and spell must all
    // agree with the record, the loadout and the rune before it drives a pose.
    const MessageCopy<96>& cast = r.spell_cast_state;
    const std::uint32_t player = pose_field<96, std::uint32_t>(cast, 7), cast_id = pose_field<96, std::uint32_t>(cast, 11);
    const std::uint16_t spell = pose_field<96, std::uint16_t>(cast, 35);
    return player != 0 && player == r.player_id && cast_id != 0 && cast_id == r.visualEventId && cast[38] != 2 && spell != 0 &&
           spell == pose_field<33, std::uint16_t>(r.weapon_loadout, 23) && spell == rune.spell && presented(r) && r.actionType == kActionCast &&
           r.actionWeapon == 9;
}

}  // namespace

// Returns a pointer into a static table, so it stays valid. Spells without a row, such as 3, give
// null.
const SpellCastTimeline* find_spell_cast_timeline(std::uint16_t spell) {
    for (const SpellCastTimeline& row : kTimelines)
        if (row.spell == spell) return &row;
    return nullptr;
}

// Both failure tests come before the first write. Time is limited to the sequence length, so
// callers may pass a position slightly beyond it.
bool fill_action_montage_request(const MagicAssetCache& cache, RemoteActionPoseSample& sample, std::uint8_t slot, std::uint8_t kind,
                                 std::uint32_t action_id, std::uint16_t spell, std::uint32_t duration_ms, float time, float timeline,
                                 float alpha, std::uint8_t looping, bool rune_shown) {
    if (slot >= kRuneSequences) return false;
    UObject* object = rune_sequence(cache, slot);
    if (object == nullptr) return false;
    const float length = rune_sequence_row(slot).length_s;
    // std::clamp returns NaN for a NaN input, so non-finite values are replaced before clamping.
    const auto finite_or = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
    sample.animation = object;
    // Packs the slot in bits 0 to 7, the action id in 8 to 39, the spell from 52 and the kind from
    // 60. Kind 3, spell 2, action 7, slot 3 gives 0x3020000000000703. The parts stay apart only
    // while the spell is below 256 and the kind below 16.
    sample.key = ((((static_cast<std::uint64_t>(kind) << 8) | spell) << 44 | action_id) << 8) | slot;
    sample.duration_ms = duration_ms;
    sample.time = std::clamp(finite_or(time, 0.0f), 0.0f, length);
    sample.timeline = std::max(finite_or(timeline, 0.0f), 0.0f);
    sample.length = length;
    sample.alpha = std::clamp(finite_or(alpha, 0.0f), 0.0f, 1.0f);
    sample.slot = slot;
    sample.kind = kind;
    sample.looping = looping;
    sample.rune_shown = rune_shown ? 1 : 0;
    return true;
}

// Times visibility from the start of the rune state: unequipping shows the rune for about the
// first 435 ms, equipping from about 379 ms on. At 200 ms into equipping it is hidden unless a
// cast is already running.
bool remote_cast_presentation_active(const RemotePlayerState& r, const RuneTransitionView& rune, std::uint64_t now) {
    const double e = static_cast<double>(elapsed_since(now, rune.start_ms));
    switch (rune.state) {
        case 2: return true;
        case 3: return e < 435.06417;
        case 1: {
            if (e >= 379.48135) return true;
            // A cast may begin before the equip motion reaches the hand. The rune then shows
            // early, provided the cast message, the loadout and the record's action all name the
            // same player, spell and cast.
            const MessageCopy<96>& cast = r.spell_cast_state;
            const std::uint16_t spell = pose_field<96, std::uint16_t>(cast, 35);
            const std::uint8_t phase = cast[37];
            return pose_field<96, std::uint32_t>(cast, 7) == r.player_id && r.player_id != 0 && pose_field<96, std::uint32_t>(cast, 11) != 0 &&
                   cast[38] == 1 && spell == rune.spell && spell == pose_field<33, std::uint16_t>(r.weapon_loadout, 23) &&
                   pose_field<33, std::uint32_t>(r.weapon_loadout, 7) == r.player_id &&
                   (pose_field<33, std::uint16_t>(r.weapon_loadout, 27) & 0x2) != 0 && presented(r) && r.actionType == kActionCast &&
                   r.actionWeapon == 9 && r.visualEventId == pose_field<96, std::uint32_t>(cast, 11) && phase >= 2 && phase <= 6;
        }
        default: return false;
    }
}

// Priority runs unequip, cast, equip, ready idle, and the first that applies decides. A cast
// branch that finds no pose returns false and does not fall back to the idle. The sample is
// emptied first, so an early false leaves no old pose in it.
bool sample_remote_action_pose(const RemoteContext& ctx, const RemotePlayerState& r, const RuneTransitionView& rune, std::uint64_t now,
                               RemoteActionPoseSample& out) {
    out = RemoteActionPoseSample{};
    if (!ctx.settings.magic_replication || r.player_id == 0) return false;
    preload_rune_cast_sequences(ctx);
    const MagicAssetCache& cache = ctx.presentation->magic_assets;
    const bool shown = remote_cast_presentation_active(r, rune, now);
    const float e = static_cast<float>(elapsed_since(now, rune.start_ms));

    if (rune.state == 3) {
        // Alpha stays 1 until 1440 ms and then falls to 0 over 160 ms: at 1520 ms it is 0.5. After
        // 1600 ms the last position is still returned, with alpha 0.
        const float time = std::clamp(e / 1600.0f, 0.0f, 1.0f) * 1.6f;
        const float alpha = std::clamp((1600.0f - std::min(e, 1600.0f)) / 160.0f, 0.0f, 1.0f);
        return fill_action_montage_request(cache, out, 1, kRuneUnequip, rune.revision, rune.spell, 1600, time, 0.0f, alpha, 0, shown);
    }
    if (cast_presented(r, rune) && remote_spell_cast_active(r)) {
        const std::uint16_t spell = pose_field<96, std::uint16_t>(r.spell_cast_state, 35);
        const SpellCastTimeline* timeline = find_spell_cast_timeline(spell);
        if (timeline == nullptr) return false;
        const float a = static_cast<float>(elapsed_since(now, r.actionStartMs));
        const float d = static_cast<float>(r.durationMs);
        const bool loop = looped(r);
        // A one-shot ends at its duration; a loop or an action without a duration continues.
        if (!loop && r.durationMs != 0 && a >= d) return false;
        // The floor of 1 ms keeps the divisions and fmod below away from zero.
        const float ds = std::max(d / 1000.0f, 0.001f);
        float alpha = 1.0f;
        // The start phase fades in over 100 ms unless actionInteraction is 2. A release that does
        // not loop fades out over its last 120 ms: with 600 ms in all, alpha is 0.5 at 540 ms.
        if (r.phase == kPhaseCastStart) {
            alpha = r.actionInteraction == 2 ? 1.0f : std::clamp(a / 100.0f, 0.0f, 1.0f);
        } else if (r.phase == kPhaseCastRelease && !loop) {
            alpha = std::clamp((d - std::min(d, a)) / 120.0f, 0.0f, 1.0f);
        }
        // The fire bolt's own phases are played whole.
        if (spell == 2) {
            for (int row : {kFireboltInRow, kFireboltChargeRow, kFireboltLaunchRow}) {
                // An unloaded row has id 0, which would match an action whose montage id is also
                // 0, so zero is ruled out first. If no row matches, the general timeline below is
                // used.
                if (cache.rune_ids[row] == 0 || cache.rune_ids[row] != r.montageId) continue;
                const float t = loop ? std::fmod(a / 1000.0f, ds) : std::clamp(a / 1000.0f, 0.0f, ds);
                const float bolt_alpha = r.phase == kPhaseCastStart ? alpha : 1.0f;
                // Stretches the action's duration over the whole sequence: half the duration gives
                // half the length.
                return fill_action_montage_request(cache, out, static_cast<std::uint8_t>(row), kRuneCast, r.visualEventId, spell,
                                                   r.durationMs, t / ds * rune_sequence_row(row).length_s, t, bolt_alpha, loop ? 1 : 0,
                                                   shown);
            }
        }
        // The spell is checked against kSpellSlots before it indexes alternate_ids, so the order
        // of these tests matters.
        const bool alternate = timeline->alternate_count != 0 && spell < kSpellSlots && cache.alternate_ids[spell] != 0 &&
                               r.montageId == cache.alternate_ids[spell];
        const CastTimelineSegment* segments = alternate ? timeline->alternate : timeline->main;
        const int count = alternate ? timeline->alternate_count : timeline->main_count;
        const float t0 = r.visualSegmentStart, t1 = r.visualSegmentEnd;
        const bool section = t1 > t0 + 0.001f;
        float h = loop ? std::fmod(a / 1000.0f, ds) : std::clamp(a / 1000.0f, 0.0f, ds);
        // Maps progress into the action's window on the timeline. For spell 7 with window 1.0 to
        // 1.833333, 300 of 600 ms gives h = 1.416667, which is slot 7 at half its length. Without
        // a window h is simply elapsed seconds.
        if (section) h = h / ds * (t1 - t0) + t0;
        for (int i = 0; i < count; ++i) {
            const CastTimelineSegment& s = segments[i];
            const bool last = i + 1 == count;
            // The tolerance is applied alike on both sides of a shared boundary, so rounding
            // leaves no gap and the boundary belongs to the later segment. Only the last segment
            // includes its own end.
            if (!(s.start <= h + 0.0001f && (last ? h <= s.end + 0.0001f : h < s.end - 0.0001f))) continue;
            const float time = std::clamp((h - s.start) / std::max(s.end - s.start, 0.001f), 0.0f, 1.0f) * rune_sequence_row(s.slot).length_s;
            return fill_action_montage_request(cache, out, s.slot, kRuneCast, r.visualEventId, spell, r.durationMs, time, h, alpha,
                                               loop ? 1 : 0, shown);
        }
        return false;
    }
    // Reached only when no cast is presented, so a cast replaces the equip motion. Past 1333 ms
    // the final position is held until the state changes.
    if (rune.state == 1) {
        const float time = std::clamp(e / 1333.0f, 0.0f, 1.0f) * 1.3333334f;
        return fill_action_montage_request(cache, out, 0, kRuneEquip, rune.revision, rune.spell, 1333, time, 0.0f,
                                           std::clamp(e / 100.0f, 0.0f, 1.0f), 0, shown);
    }
    if (rune.state == 2 && rune.spell != 0 && remote_spell_cast_active(r)) {
        return fill_action_montage_request(cache, out, 2, kRuneReady, rune.revision, rune.spell, 6167,
                                           std::fmod(e / 1000.0f, 6.1666665f), 0.0f, 1.0f, 1, shown);
    }
    return false;
}

// Depends on the record's montage id resolving to a ranged slot whose animation is already cached;
// it starts no load itself.
bool sample_remote_ranged_pose(const RemoteContext& ctx, const RemotePlayerState& r, std::uint64_t now, RemoteRangedPoseSample& out) {
    out = RemoteRangedPoseSample{};
    if (r.player_id == 0 || !presented(r) || (r.actionWeapon != 7 && r.actionWeapon != 8)) return false;
    const int slot = ranged_slot_of_id(r.montageId);
    if (slot < 0 || slot == 3 || slot == 5 || slot == 7 || slot == 13) return false;
    UObject* object = cached_ranged_anim(ctx.presentation->ranged_cache, slot);
    if (object == nullptr) return false;
    const RangedAnimRow& row = ranged_anim_row(slot);
    // The record's duration sets the playing speed, and the table's is used when it is 0. A 500 ms
    // action on a 1000 ms animation therefore plays at double speed, while a loop runs at normal
    // speed.
    const float d = static_cast<float>(r.durationMs != 0 ? r.durationMs : row.duration_ms);
    const float a = static_cast<float>(elapsed_since(now, r.actionStartMs));
    const float length = static_cast<float>(std::max<std::uint32_t>(row.duration_ms, 1)) / 1000.0f;
    const bool loop = looped(r);
    float time = 0.0f;
    if (!loop && d > 0.0f) {
        if (a >= d) return false;
        time = std::clamp(a / d, 0.0f, 1.0f) * length;
    } else if (loop) {
        time = std::fmod(a / 1000.0f, length);
    }
    float alpha = std::clamp(a / 140.0f, 0.0f, 1.0f);
    // The lower of fade-in and fade-out wins, so a short action never reaches full weight: at 100
    // of 200 ms both are 100/140, about 0.71.
    if (!loop && d > 0.0f) alpha = std::min(alpha, std::clamp((d - std::min(d, a)) / 140.0f, 0.0f, 1.0f));
    // Loops use 0, so the key stays the same when a new action id continues the same loop.
    // One-shots carry an id, which lets a repeated shot differ from the one before.
    const std::uint32_t action = loop ? 0 : (r.actionItemId != 0 ? r.actionItemId : r.actionId);
    out.animation = object;
    // The letter in the top byte is 0x52, so its upper four bits are 5. Rune keys carry their
    // kind, 1 to 4, in those bits, which keeps the two sets of keys apart.
    out.key = (static_cast<std::uint64_t>('R') << 56) | (static_cast<std::uint64_t>(slot) << 48) |
              (static_cast<std::uint64_t>(r.actionWeapon) << 40) | action;
    out.duration_ms = static_cast<std::uint32_t>(d);
    out.time = std::clamp(time, 0.0f, length);
    out.length = length;
    out.alpha = std::clamp(alpha, 0.0f, 1.0f);
    out.slot = static_cast<std::uint8_t>(slot);
    out.looping = loop ? 1 : 0;
    return true;
}

// Checks ownership at both steps: the mesh must have the actor as its outer, and the instance must
// have the mesh. Liveness is tested before each outer is read, and an exception gives null.
UObject* read_mesh_anim_instance(UObject* actor, UObject* mesh) {
    try {
        if (!is_live_object(actor) || !is_live_object(mesh) || mesh->GetOuterPrivate() != actor) return nullptr;
        UObject* instance = read_object_property(mesh, u"AnimScriptInstance");
        return is_live_object(instance) && instance->GetOuterPrivate() == mesh ? instance : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VekMP
