#pragma once
// Bows and crossbows of remote players: the shared cache of the 19 ranged animations (their table
// is the item catalogue's), the mapping of a ranged state onto the proxy's current action, the
// steady stance re-applied from the ranged sync, the paced preload of the animations and ranged
// meshes, and the release fence of the bow shot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/ranged_animations.hpp"
#include "mod/local/archery.hpp"
#include "mod/session/remote_player_state.hpp"

namespace VekMP {

// The arrow trail effect among the ranged preload's assets.
inline constexpr int kRangedTrailAsset = 9;

struct RemoteContext;

inline constexpr int kRangedPreloadSteps = 30;

// One entry of the shared cache.
struct RangedAnimEntry {
    RC::Unreal::UObject* object = nullptr;
    std::uint32_t id = 0;
    WeakObjectHandle handle = 0;
};

// An entry whose path was found right, and the engine tick it was last found live in: the checks
// of the same entry take it instead of reading the path again (in a later tick once its handle
// still names the object).
struct RangedPathCheck {
    RC::Unreal::UObject* object = nullptr;
    std::uint32_t id = 0;
    WeakObjectHandle handle = 0;
    std::uint64_t tick = 0;
};

// The shared entries with a mark that every write access (the non-const `[]`) sets; only the
// preload's check that finds every entry valid clears it. A reference a write access returned is
// used at once, not kept across a preload.
class RangedAnimEntries {
public:
    const RangedAnimEntry& operator[](std::size_t slot) const noexcept { return entries_[slot]; }
    RangedAnimEntry& operator[](std::size_t slot) noexcept {
        written_ = true;
        return entries_[slot];
    }
    // True when an entry may have changed since the last check that found them all valid.
    bool written() const noexcept { return written_; }
    void note_all_valid() noexcept { written_ = false; }

private:
    RangedAnimEntry entries_[kRangedSlots];
    bool written_ = true;
};

// Shared by every remote player.
struct RangedAnimationCache {
    RangedAnimEntries entries;
    RangedPathCheck checked[kRangedSlots];
    // The engine tick of the last check that found every entry valid: the other players' checks
    // in that tick take it while no entry was written since.
    std::uint64_t valid_tick = 0;
    CachedClassRef bow_class;
    std::uint64_t bow_class_registry_retry_ms = 0;  // tick ms
    // The bow class found rooted (under `rooted_class_ref`) and a player's preload assets found
    // live, each with its engine tick: the other players of that tick holding the same objects
    // take the answer.
    std::uint64_t rooted_class_tick = 0;
    CachedClassRef rooted_class_ref;
    std::uint64_t live_assets_tick = 0;
    RC::Unreal::UObject* live_assets[11] = {};
};

// What the ranged presentation last applied for a player (the phase the bow string and the
// locomotion follow when no newer message says otherwise).
struct ResolvedRangedState {
    std::uint32_t player = 0;
    std::uint8_t weapon = 0, phase = 0;
    std::uint64_t phase_ms = 0, stamp_ms = 0;  // server times of the state
};

// Per player.
struct RangedPresentation {
    // The bow shot being shown and until when no other phase may replace it.
    MessageCopy<91> fence_state{};
    std::uint64_t fence_start_ms = 0, fence_until_ms = 0;
    // The arrow timeline of the last shot.
    std::uint32_t timeline_shot = 0;
    std::uint64_t timeline_release_ms = 0;
    bool next_arrow = false;
    // Last applied or cancelled: action id, shot id, path id.
    std::uint32_t last_applied[3] = {0, 0, 0};
    // The one-shot memory beside the record's lastOneShot* ids.
    std::uint32_t one_shot_path = 0;
    std::uint8_t one_shot_weapon = 0;
    bool one_shot_transition = false;
    std::uint32_t animation_starts = 0, dedupe_hits = 0, aim_transition_deferrals = 0, release_deferrals = 0;
    // Bow releases whose clock restarted when their visual began playing, and those restarted after
    // expiring before they were bound (each opens the fence anew).
    std::uint32_t release_activation_rebases = 0, release_late_starts = 0;
    ResolvedRangedState resolved;
    // Preload of the animations and the ranged meshes.
    bool ready = false;
    std::uint32_t identity_rejects = 0;
    std::uint8_t last_mismatch_slot = 0xFF;
    std::u16string last_mismatch_path;
    std::uint8_t preload_step = 0, preload_passes = 0;
    double next_preload_ms = 0.0;
    RC::Unreal::UObject* assets[11] = {};  // bow, crossbow, quivers, arrows, bolt, classes, trail (kRangedTrailAsset)
    RC::Unreal::UObject* class_loaded = nullptr;
    double class_retry_ms = 0.0;
    std::u16string driver_stage;
};


// True when these preload assets were found live earlier in the engine tick (they go only with the
// collector, which runs between ticks).
bool ranged_assets_live_on_tick(const RangedAnimationCache& cache, RC::Unreal::UObject* const (&assets)[11], std::uint64_t tick);
// True when the object's path is the slot's (letter case aside).
bool ranged_anim_path_matches(RC::Unreal::UObject* object, int slot);
// "null", "invalid" or the object's path.
std::u16string object_path_or_placeholder(RC::Unreal::UObject* object);
// The object when the cached id, the handle and the object's path all still name the slot.
RC::Unreal::UObject* validate_cached_anim_slot(RC::Unreal::UObject* object, std::uint32_t id, WeakObjectHandle handle, int slot);
// What a ranged cache entry held: the object's full name while it is still the slot's valid
// animation, else "stale-uobject-handle" when a handle was kept, else "null".
std::u16string describe_cached_ranged_anim(RC::Unreal::UObject* object, WeakObjectHandle handle, int slot);
// The slot's cached object when it still is that slot's animation, else null.
RC::Unreal::UObject* cached_ranged_anim(const RangedAnimationCache& cache, int slot);
// The same, with the path read once for an unchanged entry whose handle still names its object
// (tick 0: every time).
RC::Unreal::UObject* cached_ranged_anim_on_tick(RangedAnimationCache& cache, int slot, std::uint64_t tick);

// Which visual a ranged state shows: the slot, the action and phase, and whether it loops.
struct RangedVisualChoice {
    enum Kind : std::uint8_t { none, visual, restore_if_ranged, cancel } kind = none;
    int slot = -1;
    std::uint8_t action = 0, phase = 0;
    bool steady = true;
};
RangedVisualChoice choose_ranged_visual(std::uint8_t weapon, std::uint8_t phase, bool transition, std::uint32_t shot_id);
// The phase a one-shot is remembered under (Drawing as DrawStart, QuickRelease and a Recovery
// with a shot as Release, Reloading as ReloadStart).
std::uint8_t fold_one_shot_phase(std::uint8_t phase, std::uint32_t shot_id);

// A ranged state (type-41 layout) onto the player's current action; true when it was applied,
// deduplicated, deferred or consumed.
bool apply_remote_ranged_animation(const RemoteContext& ctx, RemotePlayerState& record, const MessageCopy<91>& state, bool transition);
// True when a full-body or ranged one-shot visual must not be disturbed, or when the steady
// stance of the ranged sync was applied.
bool remote_ranged_animation_blocked(const RemoteContext& ctx, RemotePlayerState& record, bool resume_aim, std::uint32_t shot_id);
// One preload step of the record's ranged animations and meshes. True when the record's slot
// objects, as they stand after it, were found live in this engine tick
// (`ranged_assets_live_on_tick`).
bool preload_ranged_visual_classes(const RemoteContext& ctx, RemotePlayerState& record);
// The remote bow animation class, or null.
RC::Unreal::UClass* load_remote_bow_visual_class(const RemoteContext& ctx);

// What the bow binding needs of the item presentation: the proxy's bow component (resolved, or
// null), the weapon kind whose mesh it last published, the ranged weapon to present (kind 7 bow;
// flags bit 0 shown, bit 1 in hand) and whether the proxy's look has settled.
struct BowVisualInputs {
    RC::Unreal::UObject* component = nullptr;
    std::uint8_t published_kind = 0;
    std::uint8_t selected_kind = 0;
    std::uint16_t selected_flags = 0;
    bool appearance_settled = false;
};
// One step of the bow's anim class binding on its component and the string's place (now: tick
// count ms, the clock of every bow time).
// The object is live, the bow visual class is the one the rooted cache holds, and the object is an
// instance of it.
bool is_instance_of_tracked_class_a(const RemoteContext& ctx, RC::Unreal::UObject* object);
void rebind_remote_anim_instance(const RemoteContext& ctx, RemotePlayerState& record, std::uint64_t now, const BowVisualInputs& in);
// The release fence of the bow shot still holds.
bool remote_ranged_release_pending(const RemoteContext& ctx, const RemotePlayerState& record, std::uint64_t now);
// Clears the release fence and the arrow timeline.
void reset_ranged_hand_edge_template(const RemoteContext& ctx, RemotePlayerState& record);
// Forgets the presentation's part of the last one-shot memory (asset, weapon, transition) when a
// ranged weapon comes into the hand again.
void reset_remote_ranged_one_shot(const RemoteContext& ctx, RemotePlayerState& record);
// The ranged clear from the server: the one-shot memory and the arrow timeline's shot forgotten,
// the nocked arrow's component hidden at once.
void forget_remote_ranged_shot(const RemoteContext& ctx, RemotePlayerState& record);

// A bow's relax-to-aim transition whose asset could not be bound: the player's latest ranged
// state goes back to the ranged presentation as a new AimStart of the aim (the edges replay it
// once the asset is there). True when it was queued.
bool rearm_remote_bow_aim_transition(const RemoteContext& ctx, RemotePlayerState& record);

// The stored ranged records of the player offered to the ranged presentation once per tick (now:
// tick count ms): the oldest pending bow release (committed when its shot is on the proxy), else
// the pending draw or sheath edge (dropped 3.5 s after its arrival) and the AimStart of the bow
// aim; the hand edge the equipment asked to replay; when nothing was replayed, the steady stance
// of the ranged sync. A dodge replays nothing.
void update_remote_ranged_edges(const RemoteContext& ctx, RemotePlayerState& record, std::uint64_t now);

}  // namespace VekMP
