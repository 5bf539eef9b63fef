// The 19 ranged animations: table, path ids, identity checks of the shared cache, the paced
// preload of the animations and the ranged meshes of a player, and the remote bow class.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <iterator>
#include <mutex>
#include <type_traits>

#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Preload steps 19..29: the ranged meshes and the trail by path, the engine classes by name.
struct PreloadAsset {
    const char16_t* path;
    // True sends the path to find_class_by_path, false to the quiet asset loader.
    bool engine_class;
};
// The order is fixed: the entry at index i is step kRangedSlots + i and fills assets[i] of the
// player. With 19 animation slots, step 26 is index 7, the static mesh actor class. Inserting a
// row shifts the meaning of every later index.
constexpr PreloadAsset kPreloadAssets[11] = {
    {u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01", false},
    {u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_01.SK_ItRw_Crossbow_01", false},
    {u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver.SM_Quiver", false},
    {u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver_Crossbow_02.SM_Quiver_Crossbow_02", false},
    {u"/Game/Assets/Items/Misc/SM_ItAm_Arrow_Broken_B.SM_ItAm_Arrow_Broken_B", false},
    {u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02", false},
    {u"/Game/Assets/Items/Misc/SM_ItAm_Bolt.SM_ItAm_Bolt", false},
    {u"/Script/Engine.StaticMeshActor", true},
    {u"/Script/Engine.StaticMeshComponent", true},
    {u"/Game/Assets/VFX/Particles/Combat/Arrow/P_ArrowTrail.P_ArrowTrail", false},
    {u"/Script/Engine.SkeletalMeshComponent", true},
};

constexpr std::u16string_view kBowClassPath = u"/Game/VekMP/Animation/ABP_VekMPRemoteBowVisual.ABP_VekMPRemoteBowVisual_C";

// An exception from the loader becomes nullptr, so callers treat a failed load like a missing
// object and try again later.
UObject* remote_ranged_assets_load_quietly(std::u16string_view path) {
    try {
        return load_soft_object_path(path);
    } catch (...) {
        return nullptr;
    }
}

// One non-zero field is enough, so a half-filled entry still counts as a rejected identity, while
// a cleared entry is refilled without being counted.
bool entry_set(const RangedAnimEntry& e) { return e.handle != 0 || e.id != 0; }

// Every entry was found valid earlier in this engine tick and none was written since (a write of
// the same value only sends the check the long way).
bool all_valid_on_tick(const RangedAnimationCache& cache, std::uint64_t tick) {
    // Tick 0 stands for no known tick and never matches, which forces the slot by slot check.
    return tick != 0 && cache.valid_tick == tick && !cache.entries.written();
}

// Classes and assets go only with the collector, which runs between engine ticks: what was found
// rooted or live earlier in the tick is still so. A new bow class reference is checked again.
bool bow_class_rooted(RangedAnimationCache& cache, UObject* loaded, std::uint64_t tick) {
    if (loaded == nullptr) return false;
    const CachedClassRef& ref = cache.bow_class;
    // The shortcut needs the same tick, the same stored reference and the same pointer from the
    // player. If one of them differs, the rooted check below runs again.
    if (tick != 0 && cache.rooted_class_tick == tick && cache.rooted_class_ref.class_ptr == ref.class_ptr &&
        cache.rooted_class_ref.handle == ref.handle && static_cast<UObject*>(ref.class_ptr) == loaded)
        return true;
    // A failure stores nothing, so the next call in the same tick asks again instead of trusting
    // an old answer.
    if (!is_rooted_handle_of(ref, loaded)) return false;
    cache.rooted_class_tick = tick;
    cache.rooted_class_ref = ref;
    return true;
}

// One null or dead pointer fails the whole set. A success is kept in the shared cache together
// with a copy of the pointers, so another player holding the same eleven pointers passes in that
// tick without a new check.
bool preload_assets_live(RangedAnimationCache& cache, UObject* const (&assets)[11], std::uint64_t tick) {
    if (ranged_assets_live_on_tick(cache, assets, tick)) return true;
    for (UObject* asset : assets)
        if (!is_live_object(asset)) return false;
    cache.live_assets_tick = tick;
    std::copy(std::begin(assets), std::end(assets), std::begin(cache.live_assets));
    return true;
}

}  // namespace

bool ranged_assets_live_on_tick(const RangedAnimationCache& cache, UObject* const (&assets)[11], std::uint64_t tick) {
    // The tick alone proves nothing about this array: the pointers must also equal the set that
    // was checked, because each player has its own array and a preload step can replace one of
    // them.
    return tick != 0 && cache.live_assets_tick == tick && std::equal(std::begin(assets), std::end(assets), std::begin(cache.live_assets));
}

// Tells whether a live object is the animation the table names for the slot. The slot is tested
// first because it indexes the table.
bool ranged_anim_path_matches(UObject* object, int slot) {
    if (slot < 0 || slot >= kRangedSlots || !is_live_object(object)) return false;
    // The table's paths lower-cased once.
    static const std::array<std::u16string, kRangedSlots> wanted = [] {
        // Built once, by the first call that gets past the guard above; later calls lower-case
        // just the object's own path.
        std::array<std::u16string, kRangedSlots> paths;
        for (int i = 0; i < kRangedSlots; ++i) paths[static_cast<std::size_t>(i)] = lowercase_wide(std::u16string(ranged_anim_row(i).path));
        return paths;
    }();
    try {
        // Both sides are lower-cased, so a path that differs in letter case alone still matches.
        return lowercase_wide(path_from_full_name(object->GetFullName())) == wanted[static_cast<std::size_t>(slot)];
    } catch (...) {
        // A name that cannot be read counts as a mismatch, so the object is not accepted.
        return false;
    }
}

std::u16string object_path_or_placeholder(UObject* object) {
    // The markers have no blank: they stand as they are.
    return path_from_full_name(object_full_name_or_marker(object));
}

std::u16string describe_cached_ranged_anim(UObject* object, WeakObjectHandle handle, int slot) {
    // The id comes from the table and not from the entry, so this answers for the object and
    // handle alone and a wrong stored id does not hide the name.
    if (validate_cached_anim_slot(object, ranged_anim_id_by_slot(slot), handle, slot) != nullptr)
        return object_full_name_or_marker(object);
    // A non-zero handle that fails any of the checks is reported as stale, even if the object is
    // alive under another path.
    return handle != 0 ? u"stale-uobject-handle" : u"null";
}

// The full identity check behind the cache: id, handle, liveness and path must all agree,
// otherwise the answer is nullptr.
UObject* validate_cached_anim_slot(UObject* object, std::uint32_t id, WeakObjectHandle handle, int slot) {
    const std::uint32_t expected = ranged_anim_id_by_slot(slot);
    // The handle is resolved and compared as a plain pointer before the object itself is examined,
    // so a pointer whose object is gone is rejected here. An expected id of 0 rejects the slot
    // outright.
    if (expected == 0 || id != expected || handle == 0 || resolve_weak_object_handle(handle) != object) return nullptr;
    if (!is_live_object(object) || !ranged_anim_path_matches(object, slot)) return nullptr;
    return object;
}

// Runs the full check on each call and remembers nothing; cached_ranged_anim_on_tick is the
// variant that avoids repeating the path comparison.
UObject* cached_ranged_anim(const RangedAnimationCache& cache, int slot) {
    if (slot < 0 || slot >= kRangedSlots) return nullptr;
    const RangedAnimEntry& e = cache.entries[slot];
    return validate_cached_anim_slot(e.object, e.id, e.handle, slot);
}

// Same answer as cached_ranged_anim, but with a memory of the last proof. An animation proved on
// tick 100 is returned at once on tick 100; on tick 101 its handle is resolved again and the stamp
// moves to 101, without comparing the path.
UObject* cached_ranged_anim_on_tick(RangedAnimationCache& cache, int slot, std::uint64_t tick) {
    if (slot < 0 || slot >= kRangedSlots) return nullptr;
    const RangedAnimEntry& e = std::as_const(cache.entries)[slot];
    RangedPathCheck& checked = cache.checked[slot];
    // The proof counts only for the exact object, id and handle it was made for, so rewriting the
    // entry makes it void.
    if (tick != 0 && checked.tick != 0 && checked.object == e.object && checked.id == e.id && checked.handle == e.handle &&
        is_live_object(e.object)) {
        if (checked.tick == tick) return e.object;
        // A later tick: the same object while its handle still names it (a new occupant of its
        // slot has a serial of its own), and an object keeps its path.
        if (resolve_weak_object_handle(e.handle) == e.object) {
            checked.tick = tick;
            return e.object;
        }
    }
    UObject* object = validate_cached_anim_slot(e.object, e.id, e.handle, slot);
    // A failure wipes the proof. A success with tick 0 is stored too, but the test for a non-zero
    // stamp above keeps it from being used.
    checked = object != nullptr ? RangedPathCheck{e.object, e.id, e.handle, tick} : RangedPathCheck{};
    return object;
}

// Tries three sources in turn: the tracked reference, the soft path, then the asset registry.
// Whatever is found is tracked, so the next call can end at the first source.
RC::Unreal::UClass* load_remote_bow_visual_class(const RemoteContext& ctx) {
    RangedAnimationCache& cache = ctx.presentation->ranged_cache;
    if (RC::Unreal::UClass* known = resolve_tracked_class(cache.bow_class, kBowClassPath)) return known;
    UObject* loaded = remote_ranged_assets_load_quietly(kBowClassPath);
    if (!is_live_object(loaded)) {
        const std::uint64_t now = remote_tick_ms();
        // Limits the registry lookup to one try per 5 s. A try at 12000 sets 17000, and calls
        // before that return nullptr if the soft path still fails; 0 means no try was made yet.
        if (cache.bow_class_registry_retry_ms != 0 && now < cache.bow_class_registry_retry_ms) return nullptr;
        cache.bow_class_registry_retry_ms = now + 5000;
        try {
            loaded = load_registry_asset(u"/Game/VekMP/Animation/ABP_VekMPRemoteBowVisual", u"ABP_VekMPRemoteBowVisual_C");
        } catch (...) {
            loaded = nullptr;
        }
    }
    if (!is_live_object(loaded)) return nullptr;
    return track_class(cache.bow_class, static_cast<RC::Unreal::UClass*>(loaded), kBowClassPath);
}

bool preload_ranged_visual_classes(const RemoteContext& ctx, RemotePlayerState& record) {
    RangedPresentation& p = ctx.state(record).ranged;
    RangedAnimationCache& cache = ctx.presentation->ranged_cache;
    std::u16string& status = ctx.presentation->action_stages.ranged;
    const double now = remote_now_ms();

    // The bow class, every 2 s while it is missing.
    if (!bow_class_rooted(cache, p.class_loaded, ctx.engine_tick) &&
        (p.class_retry_ms == 0.0 || now >= p.class_retry_ms)) {
        UObject* loaded = load_remote_bow_visual_class(ctx);
        if (is_live_object(loaded) && loaded->IsA(RC::Unreal::UClass::StaticClass())) {
            p.class_loaded = loaded;
            p.class_retry_ms = 0.0;
            p.driver_stage = u"class-preloaded";
        } else {
            p.class_loaded = nullptr;
            // Each player waits 2 s on its own; a value of 0.0 means that no wait is pending.
            p.class_retry_ms = now + 2000.0;
            p.driver_stage = u"class-pending-reference-pose";
        }
    }

    // The cache: the first entry that no longer names its animation is cleared.
    bool all_valid = true;
    // Skipped when the whole cache was already proved in this tick, so several players share one
    // scan.
    if (!all_valid_on_tick(cache, ctx.engine_tick)) {
        for (int slot = 0; slot < kRangedSlots; ++slot) {
            if (cached_ranged_anim_on_tick(cache, slot, ctx.engine_tick) != nullptr) continue;
            RangedAnimEntry& e = cache.entries[slot];
            // An empty entry is simply not loaded yet and is not counted as a reject.
            if (entry_set(e)) {
                ++p.identity_rejects;
                p.last_mismatch_slot = static_cast<std::uint8_t>(slot);
                // What the entry held: its object when only the stored id was wrong.
                UObject* held = validate_cached_anim_slot(e.object, ranged_anim_id_by_slot(slot), e.handle, slot);
                p.last_mismatch_path = held != nullptr ? object_path_or_placeholder(held)
                                       : e.handle != 0 ? u"stale-uobject-handle"
                                                       : u"null";
            }
            // Clearing the entry and moving the step to its slot makes the paced part below load
            // exactly this animation. If slot 7 fails, step 7 comes next; further bad slots are
            // found by later scans, since the loop stops here.
            e = {};
            p.preload_step = static_cast<std::uint8_t>(slot);
            p.ready = false;
            all_valid = false;
            break;
        }
        if (all_valid) {
            cache.entries.note_all_valid();
            cache.valid_tick = ctx.engine_tick;
        }
    }
    const bool assets_live = preload_assets_live(cache, p.assets, ctx.engine_tick);
    const bool live_on_tick = assets_live && ctx.engine_tick != 0;  // as `ranged_assets_live_on_tick` answers now
    if (all_valid && assets_live) {
        // Being ready needs all animations and all assets; the return value speaks for the assets
        // alone.
        p.ready = true;
        return live_on_tick;
    }
    if (p.next_preload_ms > 0.0 && p.next_preload_ms > now) return live_on_tick;
    // Steps are at least 90 ms apart. A step at 1000 allows the next at 1090, but a failed one
    // moves that to 1750 further down.
    p.next_preload_ms = now + 90.0;

    const int step = p.preload_step % kRangedPreloadSteps;
    bool progress = false;
    if (step < kRangedSlots) {
        RangedAnimEntry& e = cache.entries[step];
        UObject* object = validate_cached_anim_slot(e.object, e.id, e.handle, step);
        // An entry that is still valid skips the load, so a pass that starts again at step 0 moves
        // past it quickly.
        if (object == nullptr) object = remote_ranged_assets_load_quietly(ranged_anim_row(step).path);
        if (ranged_anim_path_matches(object, step)) {
            // The root set keeps the collector from taking the animation. Pinning comes after the
            // path check, so an object with the wrong path is not pinned here.
            pin_object_in_root_set(object);
            const WeakObjectHandle handle = make_weak_object_handle(object);
            const std::uint32_t id = ranged_anim_id_by_slot(step);
            if (handle != 0 && id != 0) {
                e = {object, id, handle};
                progress = true;
            }
        } else {
            // A live object under another path is a real mismatch and is counted; a null result is
            // just a load that has not worked yet.
            if (is_live_object(object)) {
                ++p.identity_rejects;
                p.last_mismatch_slot = static_cast<std::uint8_t>(step);
                p.last_mismatch_path = object_path_or_placeholder(object);
            }
            e = {};
        }
    } else {
        const PreloadAsset& asset = kPreloadAssets[step - kRangedSlots];
        UObject* object = asset.engine_class ? static_cast<UObject*>(find_class_by_path(asset.path)) : remote_ranged_assets_load_quietly(asset.path);
        // Stored even when null, which keeps the player from being ready. These objects are not
        // pinned here; the liveness check on later calls notices a lost one.
        p.assets[step - kRangedSlots] = object;
        progress = is_live_object(object);
    }
    if (progress) {
        // The step advances on success alone, so a missing asset is retried in place and the steps
        // after it wait.
        if (++p.preload_step >= kRangedPreloadSteps) {
            p.preload_step = 0;
            ++p.preload_passes;
        }
    } else {
        p.next_preload_ms = now + 750.0;
    }
    // Stays false even after the last step; the next call that finds everything valid sets it.
    p.ready = false;
    status = progress ? u"visual-preload-progress" : u"visual-preload-waiting";
    return ranged_assets_live_on_tick(cache, p.assets, ctx.engine_tick);  // a step may have changed a slot
}

}  // namespace VekMP
