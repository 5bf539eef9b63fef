// Interaction visuals: the windows of the interaction assets, the writer that puts one into the
// player's action, and the paced preload of the 16-entry asset cache.
#include "mod/remote/action/remote_interaction.hpp"

#include "mod/engine/engine_assets.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// A row's position is its entry number. The fallback length goes to resolve_anim_asset with the
// path; the mesh loader takes the path alone.
struct CacheRow {
    const char16_t* path;
    std::int32_t fallback_ms;  // 0: a prop mesh
};

// Row order is a contract: interaction_cache_entry returns 0 to 6 and 13 to 15, is_mesh_entry
// claims 7 to 12, and interaction_prop_mesh names entry 7 directly. Moving a row means changing
// all of them. Rows 2 and 3, like 4 and 5, repeat one path so that each variant has its own entry.
constexpr CacheRow kRows[kInteractionCacheEntries] = {
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Mining/Human_Pickaxe_Montage.Human_Pickaxe_Montage", 14533},
    {u"/Game/AnimLibrary/Humanoid/Man/Living/Sit/Man_Digger_Sit_Montage.Man_Digger_Sit_Montage", 452139},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Consumefood/A_Man_ConsumeFood_02.A_Man_ConsumeFood_02", 3033},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Consumefood/A_Man_ConsumeFood_02.A_Man_ConsumeFood_02", 3033},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/ConsumePotions/A_Man_ConsumePotions_02.A_Man_ConsumePotions_02", 2167},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/ConsumePotions/A_Man_ConsumePotions_02.A_Man_ConsumePotions_02", 2167},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/ConsumeWeed/A_Man_Smoke_L_02.A_Man_Smoke_L_02", 4333},
    {u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Axe_Pickaxe.SM_ItMw_2H_Axe_Pickaxe", 0},
    {u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple", 0},
    {u"/Game/Assets/Items/Herb/SM_ItFo_Plants_Herb_01_Food.SM_ItFo_Plants_Herb_01_Food", 0},
    {u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Mana_03_visual.SM_ItFo_Potion_Mana_03_visual", 0},
    {u"/Game/Assets/Items/Food/SM_ItFo_Potion_Water_01_Visual.SM_ItFo_Potion_Water_01_Visual", 0},
    {u"/Game/Assets/Items/Herb/SM_ItMi_Joint_01.SM_ItMi_Joint_01", 0},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_OpenDoor_Montage.Man_OpenDoor_Montage", 3000},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage", 3000},
    {u"/Game/AnimLibrary/Humanoid/Man/Actions/Triggers/NH_Trigger_Winch_Montage.NH_Trigger_Winch_Montage", 3000},
};

// Picks the loader in the preload and keeps meshes out of find_interaction_asset: a mesh is stored
// without a path id and is reached by entry number only.
bool is_mesh_entry(int entry) { return entry >= 7 && entry <= 12; }

// The cast needs an entry of 0 or more, so callers test a wanted slot for -1 first.
bool missing(const InteractionAssetCache& cache, int entry) { return is_cached_asset_missing(cache.slots, static_cast<std::size_t>(entry)); }

// A range test, so the eating, drinking and smoking kinds must stay consecutive.
bool consumable(std::uint8_t kind) { return kind >= kInteractEating && kind <= kInteractSmoking; }

}  // namespace

// The exit test comes before the loop test, so an ending phase wins even when a loop is asked for.
// Durations are the window length in ms: the mining loop runs from 1.973333 to 10.24 s, which
// gives 8267. The three consumables ignore phase and loop and return the whole clip, also when
// cancelled.
InteractionWindow lookup_remote_interaction_segment(std::uint8_t kind, std::uint8_t phase, bool loop) {
    const bool exit = phase == kPhaseInteractEnd || phase == kPhaseCancelled;
    switch (kind) {
        case kInteractMining:
            if (exit) return {10.24f, 14.533334f, 4293, false};
            if (loop) return {1.973333f, 10.24f, 8267, true};
            return {0.0f, 1.973333f, 1973, false};
        case kInteractSeated:
            if (exit) return {451.17258f, 452.13925f, 967, false};
            if (loop) return {5.3f, 21.105865f, 15806, true};
            return {0.0f, 1.366667f, 1367, false};
        case kInteractEating:
            return {0.0f, 3.033f, 3033, false};
        case kInteractDrinking:
            return {0.0f, 2.167f, 2167, false};
        case kInteractSmoking:
            return {0.0f, 4.333f, 4333, false};
        case kInteractDoorOpen:
        case kInteractDoorClose:
        case kInteractWinch: {
            // The mechanism kinds share the local capture's window table (state 21: the late segment).
            const MechanismActionWindow w = mechanism_action_window(kind, exit ? 21 : 20, loop);
            return {w.start, w.end, w.duration_ms, w.loop != 0};
        }
        default:
            return {};
    }
}

// The range is tested on the full 32-bit value before narrowing: 258 for eating becomes the
// default 1, where a cast first would have made it 2. Normalizing a result again leaves it
// unchanged, so the value written back to actionVisual can pass through here later.
std::uint8_t normalize_interaction_variant(std::uint8_t kind, std::uint32_t variant) {
    switch (kind) {
        case kInteractEating:
            return variant == 1 || variant == 2 ? static_cast<std::uint8_t>(variant) : 1;
        case kInteractDrinking:
            return variant == 3 || variant == 4 ? static_cast<std::uint8_t>(variant) : 3;
        case kInteractSmoking:
            return 5;
        default:
            return 0;
    }
}

// Expects a normalized variant; any other value falls to the first entry of its kind. The result
// -1 must not be used as an index.
int interaction_cache_entry(std::uint8_t kind, std::uint8_t variant) {
    switch (kind) {
        case kInteractMining:
            return 0;
        case kInteractSeated:
            return 1;
        case kInteractEating:
            return variant == 2 ? 3 : 2;
        case kInteractDrinking:
            return variant == 4 ? 5 : 4;
        case kInteractSmoking:
            return 6;
        case kInteractDoorOpen:
        case kInteractDoorClose:
        case kInteractWinch:
            // Three consecutive kinds map onto the last three rows: 7, 8 and 9 give 13, 14 and 15.
            return kind + 6;
        default:
            return -1;
    }
}

const char16_t* interaction_asset_path(int entry) {
    return entry >= 0 && entry < kInteractionCacheEntries ? kRows[entry].path : u"";
}

// Order matters here: dead entries are dropped first, then completeness is judged, then the time
// gate applies. A call stopped by the gate has therefore still cleared pointers to collected
// objects.
void preload_interaction_assets(const RemoteContext& ctx, RemotePlayerState& record) {
    InteractionAssetCache& cache = ctx.presentation->interaction_assets;
    // The cache is shared by every proxy; nothing is collected within a tick, so once it was
    // complete in this tick the other proxies need not check it again.
    if (cache.complete_tick == ctx.engine_tick && ctx.engine_tick != 0) return;
    // Entries the collector took are loaded again.
    for (int i = 0; i < kInteractionCacheEntries; ++i) {
        // The pointer and its stamp are cleared together. For animations load_stamps holds the
        // resolved path id, so a leftover stamp would describe an object that is gone.
        if (cache.slots.objects[i] != nullptr && !is_live_object(cache.slots.objects[i])) {
            cache.slots.objects[i] = nullptr;
            cache.slots.load_stamps[i] = 0;
        }
    }
    bool complete = true;
    for (int i = 0; i < kInteractionCacheEntries && complete; ++i) complete = !missing(cache, i);
    if (complete) {
        cache.complete_tick = ctx.engine_tick;
        return;
    }
    const double now = remote_now_ms();
    if (cache.next_attempt_ms > 0.0 && cache.next_attempt_ms > now) return;

    // The current record's wanted animation and prop go first.
    int wanted_anim = -1, wanted_prop = -1;
    // A profiled consumable wants both an animation and a prop. Every other interact action,
    // including a consumable without a profile, takes the next branch and wants an animation only;
    // -1 means nothing is wanted.
    if (record.actionType == kActionInteract && consumable(record.actionInteraction) && record.consumableProfile) {
        const std::uint8_t category = normalize_interaction_variant(record.actionInteraction, record.actionVisual);
        wanted_anim = interaction_montage_slot(record.actionInteraction, category);
        wanted_prop = interaction_mesh_slot(record.actionInteraction, category);
    } else if (record.actionType == kActionInteract) {
        wanted_anim = interaction_montage_slot(record.actionInteraction, 0);  // doors and the winch
    }
    const bool anim_missing = wanted_anim >= 0 && missing(cache, wanted_anim);
    const bool prop_missing = wanted_prop >= 0 && missing(cache, wanted_prop);
    int start = cache.cursor % kInteractionCacheEntries;
    // When both wanted assets are missing, the cursor makes them take turns, so an animation that
    // keeps failing cannot hold back the prop. With animation 2 and prop 8, the first step tries 2
    // and sets the cursor to 8; the next starts at 8 and sets it back to 2.
    if (anim_missing) {
        start = prop_missing && cache.cursor == wanted_prop ? wanted_prop : wanted_anim;
    } else if (prop_missing) {
        start = wanted_prop;
    }
    int entry = -1;
    // Circular scan over the 16 entries: from 14 it looks at 14, 15, 0, 1 and so on, and takes the
    // first missing one.
    for (int i = 0; i < kInteractionCacheEntries && entry < 0; ++i) {
        const int candidate = (start + i) % kInteractionCacheEntries;
        if (missing(cache, candidate)) entry = candidate;
    }
    if (entry < 0) {
        cache.next_attempt_ms = now + 1500.0;
        return;
    }
    if (entry == wanted_anim && wanted_prop >= 0) {
        cache.cursor = static_cast<std::uint8_t>(wanted_prop);
    } else if (entry == wanted_prop && wanted_anim >= 0) {
        cache.cursor = static_cast<std::uint8_t>(wanted_anim);
    } else {
        // Moving past the entry before knowing whether it loads keeps one bad asset from blocking
        // the rest.
        cache.cursor = static_cast<std::uint8_t>((entry + 1) % kInteractionCacheEntries);
    }
    if (is_mesh_entry(entry)) {
        UObject* mesh = nullptr;
        // A throwing load counts as a failed one: the entry stays null and is picked again in a
        // later round.
        try {
            mesh = load_object_by_soft_path(interaction_asset_path(entry));
        } catch (...) {
            mesh = nullptr;
        }
        cache.slots.objects[entry] = mesh;
    } else {
        const ResolvedAnimAsset asset = resolve_anim_asset(interaction_asset_path(entry), kRows[entry].fallback_ms);
        // Both parts are required because path id 0 means "not loaded" to
        // apply_remote_interaction_animation. A partial result leaves the entry missing.
        if (is_live_object(asset.object) && asset.path_id != 0) {
            cache.slots.objects[entry] = asset.object;
            cache.slots.load_stamps[entry] = asset.path_id;
        }
    }
    // Set after failures too, so a broken asset is not retried on every call. Filling 16 empty
    // entries takes at least 15 gaps of 80 ms, or 1200 ms.
    cache.next_attempt_ms = now + 80.0;
}

// Only looks, never loads. Id 0 is refused at once because empty entries carry that stamp, and the
// liveness test covers objects collected since the last preload.
UObject* find_interaction_asset(const RemoteContext& ctx, std::uint32_t path_id) {
    if (path_id == 0) return nullptr;
    const InteractionAssetCache& cache = ctx.presentation->interaction_assets;
    for (int i = 0; i < kInteractionCacheEntries; ++i)
        if (!is_mesh_entry(i) && cache.slots.load_stamps[i] == path_id && is_live_object(cache.slots.objects[i])) return cache.slots.objects[i];
    return nullptr;
}

// Mining ignores the variant. Kinds without a prop keep entry at -1, which is tested before the
// array is indexed.
UObject* interaction_prop_mesh(const RemoteContext& ctx, std::uint8_t kind, std::uint8_t variant) {
    const InteractionAssetCache& cache = ctx.presentation->interaction_assets;
    int entry = -1;
    if (kind == kInteractMining) entry = 7;
    if (consumable(kind)) entry = interaction_mesh_slot(kind, normalize_interaction_variant(kind, variant));
    return entry >= 0 && is_live_object(cache.slots.objects[entry]) ? cache.slots.objects[entry] : nullptr;
}

// Rebuilds the record's action for one window: preload, look up the window, save what must
// survive, reset, write back. A missing asset does not stop it; the action is written with montage
// id 0 and a waiting status.
bool apply_remote_interaction_animation(const RemoteContext& ctx, RemotePlayerState& r, std::uint8_t kind, std::uint8_t phase,
                                        bool loop) {
    // This check also protects the array access below, since interaction_cache_entry gives -1 for
    // kinds outside the range.
    if (kind < kInteractMining || kind > kInteractWinch) return false;
    preload_interaction_assets(ctx, r);
    const std::uint8_t variant = normalize_interaction_variant(kind, r.actionVisual);
    const int entry = interaction_cache_entry(kind, variant);
    const InteractionAssetCache& cache = ctx.presentation->interaction_assets;
    UObject* object = cache.slots.objects[entry];
    const std::uint32_t path_id = is_live_object(object) ? cache.slots.load_stamps[entry] : 0;
    // Remembers that a consumable began before its animation was there. The flag is carried over
    // the reset below.
    if (consumable(kind) && phase == kPhaseInteractStart && r.consumableProfile && path_id == 0) r.consumableStartedWithoutAsset = true;
    const InteractionWindow window = lookup_remote_interaction_segment(kind, phase, loop);
    // Leaves before the reset, so a kind and phase without a window keep the action that is
    // already in the record.
    if (window.duration_ms == 0) return false;

    // Copied before reset_remote_action_state, because the new action is assembled from these old
    // values.
    const std::uint32_t action_id = r.actionId, attack_id = r.actionItemId;
    const std::uint64_t server_ms = r.actionServerMs, start_ms = r.actionStartMs, received_ms = r.actionReceivedMs;
    const bool profile = r.consumableProfile, started_without_asset = r.consumableStartedWithoutAsset;
    reset_remote_action_state(ctx, r);
    r.consumableProfile = profile;
    r.consumableStartedWithoutAsset = started_without_asset;
    r.actionType = kActionInteract;
    r.phase = phase;
    r.actionWeapon = r.actionStance = r.actionAttackCount = 0;
    r.actionInteraction = kind;
    r.actionId = r.visualEventId = action_id;
    r.durationMs = window.duration_ms;
    r.montageId = path_id;
    r.actionServerMs = server_ms;
    const std::uint64_t now = remote_tick_ms();
    // A consumable keeps its item id and original start, so rewriting it does not restart its
    // progress. The other kinds start now, since each phase is a separate window with its own
    // duration.
    if (consumable(kind)) {
        r.actionItemId = attack_id;
        r.actionVisual = variant;
        r.actionStartMs = start_ms != 0 ? start_ms : now;
    } else {
        r.actionItemId = 0;
        r.actionVisual = 0;
        r.actionStartMs = now;
    }
    r.actionReceivedMs = received_ms != 0 ? received_ms : r.actionStartMs;
    r.visualSegmentStart = window.start;
    r.visualSegmentEnd = window.end;
    r.renderedPosition = window.start;
    // Bit 0x8 marks a looping action; the pose samplers test the same bit.
    r.actionFlags = window.loop ? 0x8 : 0;
    r.endPhaseReached = phase == kPhaseInteractEnd || phase == kPhaseCancelled;
    r.visualPending = true;
    r.visualActive = false;
    ctx.state(r).action.binding.init_phase = 0;
    ctx.presentation->remote_action_status = path_id != 0 ? (window.loop ? u"remote-interaction-loop-pending" : u"remote-interaction-segment-pending")
                                                          : u"remote-interaction-waiting-preload";
    return true;
}

}  // namespace VekMP
