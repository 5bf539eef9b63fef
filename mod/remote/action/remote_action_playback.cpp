// Playback of a remote action's asset on the proxy mesh: the asset is chosen from the combat
// tables by the action's montage id, bound in single-node mode one step per tick, and its
// position is set from the action's own clock every tick (notifies off).
#include <algorithm>
#include <cmath>

#include "mod/base/native_log.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_locomotion.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Carries one remote action from asset choice to per-tick playback. The shared state is the
// ActionBinding in the player's presentation record: init_phase 0 means nothing is bound, 1 to 3
// are setup steps and 4 is playing. sync_action_binding drops a binding that no longer matches the
// record, bind_remote_action climbs the phases and turns visualPending into visualActive at the
// last one, and play_remote_action seeks the mesh from then on. A lost binding either goes back to
// phase 0 for another bind or hands the proxy to the ground overlay. The clock functions depend
// only on their arguments, so a late bind joins the action at its elapsed time.
bool one_handed(std::uint8_t weapon) { return weapon == 1 || weapon == 3 || weapon == 5; }
bool two_handed(std::uint8_t weapon) { return weapon == 2 || weapon == 4 || weapon == 6; }
// Covers both groups above: odd kinds 1, 3 and 5 are one-handed, even kinds 2, 4 and 6 two-handed.
// Kind 0 is bare fists in the attack branch and so counts as neither melee nor ranged.
bool melee(std::uint8_t weapon) { return weapon >= 1 && weapon <= 6; }
bool ranged(std::uint8_t weapon) { return weapon == 7 || weapon == 8; }

// The melee overlay's draw and sheath montages: one-handed draw, sheath, two-handed draw, sheath;
// its preload loads them in steps 1, 2, 14 and 15.
int melee_draw_montage_index(std::uint8_t weapon, bool drawing) { return (two_handed(weapon) ? 2 : 0) + (drawing ? 0 : 1); }
// Indexed by melee_draw_montage_index, so both must keep the same order. Sheathing weapon 4 gives
// 2 + 1 = 3 and therefore preload step 15; drawing weapon 1 gives 0 and step 1.
constexpr std::uint8_t kDrawMontageSteps[4] = {1, 2, 14, 15};

// A bow release shows the fence this long past its duration once it plays.
constexpr std::uint64_t kReleaseWindowTailMs = 250;

// An index of kPickupSlots or more means the id is not a tracked pickup. choose_asset relies on
// this test before it uses the index on the preload handles.
bool is_pickup(const RemotePlayerState& r) {
    return r.actionType == kActionInteract && !r.scriptedVisualActive && find_pickup_montage_index(r.montageId) < kPickupSlots;
}
// Kinds 2 to 9 are the ones with an entry in the interaction cache. A pickup is also a
// kActionInteract, which is why is_pickup is tested first wherever both are checked.
bool is_interaction(const RemotePlayerState& r) {
    return r.actionType == kActionInteract && r.actionInteraction >= 2 && r.actionInteraction <= 9;
}

void set_stage(const RemoteContext& ctx, const char16_t* word) { ctx.presentation->combat_stage() = word; }

// The live entry whose id is the montage id, first match of the tables in order.
const AnimAssetEntry* find_by_id(std::uint32_t id, std::initializer_list<std::pair<const AnimAssetEntry*, int>> tables) {
    // Id 0 stands for no montage, so such a record falls through to the choices made by action
    // type instead of matching an entry.
    if (id == 0) return nullptr;
    for (const auto& [entries, count] : tables)
        for (int i = 0; i < count; ++i)
            if (entries[i].id == id && entry_loaded(entries[i])) return &entries[i];
    return nullptr;
}

// Undoes the pause made in phase 0 of the bind and does nothing when that pause is not in force.
// The failure paths call it first so that the mesh is not left stopped after the binding is gone.
void unpause(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    LocomotionState& l = ctx.state(record).locomotion;
    if (!l.mesh_paused) return;
    resume_remote_animation_mesh(mesh);
    l.mesh_paused = false;
    l.mesh_pause_tick = 0;
}

// An action that cannot be bound at stage 0: a scripted one is reported for a retry and ended,
// any other stays recorded without a pending visual.
bool drop_unbindable(const RemoteContext& ctx, RemotePlayerState& record, const char16_t* reason, const char16_t* stage) {
    // Used only while init_phase is still 0, so there is no phase to reset. Clearing visualPending
    // is what stops an ordinary action from being tried again; a scripted one is reported first
    // because the reset then clears the state the report reads from.
    ++ctx.presentation->action_stages.fallbacks;
    rearm_remote_bow_aim_transition(ctx, record);
    if (record.scriptedVisualActive) {
        report_scripted_visual_failure(ctx, record, static_cast<std::int32_t>(record.visualEventId), remote_tick_ms(), true, reason);
        reset_remote_action_state(ctx, record);
    } else {
        record.visualPending = false;
    }
    set_stage(ctx, stage);
    return false;
}

// Failures of the binding steps: the action stays recorded but is no longer bound.
bool fail_step(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, const char16_t* word) {
    // Unlike drop_unbindable, this can run after the mesh was paused and the phase advanced, so
    // both are put back. An ordinary action only loses its pending flag, while a scripted one also
    // gives the mesh back to the ground overlay.
    unpause(ctx, record, mesh);
    ++ctx.presentation->action_stages.fallbacks;
    ctx.state(record).action.binding.init_phase = 0;
    if (record.scriptedVisualActive) {
        report_scripted_visual_failure(ctx, record, static_cast<std::int32_t>(record.visualEventId), remote_tick_ms(), true, word);
        restore_remote_ground_overlay(ctx, record);
    } else {
        record.visualPending = false;
    }
    ctx.presentation->combat_stage() = std::u16string(u"remote-action-") + word;
    return false;
}

// Failures of a playing or half-bound action: the ground overlay takes the proxy back.
bool fail_binding(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, const char16_t* word) {
    // Does not set the stage word, so callers that want one set it beforehand. The overlay is
    // restored for ordinary and scripted actions alike, since by now the mesh may already be
    // showing the action's asset.
    unpause(ctx, record, mesh);
    ctx.state(record).action.binding.init_phase = 0;
    if (record.scriptedVisualActive)
        report_scripted_visual_failure(ctx, record, static_cast<std::int32_t>(record.visualEventId), remote_tick_ms(), true, word);
    restore_remote_ground_overlay(ctx, record);
    return false;
}

// The single source of the position for both the first seek and every later one, which keeps the
// last bind step and playback on the same clock. A hit reaction of kind 2 has its own three-part
// timeline; other unscripted actions use the plain or section clock.
float current_position(const RemotePlayerState& record, std::uint64_t elapsed) {
    if (record.scriptedVisualActive)
        return scripted_action_position(elapsed, record.durationMs, 0.0f, action_looped(record), record.scriptedActionId);
    if (record.actionType == kActionHitReact && record.hitReactionKind == 2) return knockdown_hit_position(elapsed, record.durationMs);
    return action_clock_position(elapsed, record.durationMs, action_looped(record), false, record.visualSegmentStart,
                                 record.visualSegmentEnd);
}

std::string scripted_alias(const RemotePlayerState& record) {
    const AmbientActionEntry* row = find_ambient_action(record.scriptedActionId);
    return row != nullptr ? std::string(row->key) : std::string("unknown");
}

// The result of the asset choice; a null object means nothing can be shown now. The id is written
// back into the record's montageId, and cold_fallback only alters the stage word reported by the
// bind.
struct Candidate {
    UObject* object = nullptr;
    std::uint32_t id = 0;
    std::int32_t duration_ms = 0;  // 0: keep the action's
    bool cold_fallback = false;
};

// Stage 0: which asset shows the action.
Candidate choose_asset(const RemoteContext& ctx, RemotePlayerState& record) {
    CombatAssetTables& t = ctx.presentation->combat_assets;
    const std::uint8_t type = record.actionType, weapon = record.actionWeapon;
    const std::uint32_t id = record.montageId;
    const auto take = [](const AnimAssetEntry* e, std::int32_t duration = 0) {
        return e == nullptr ? Candidate{} : Candidate{e->object, e->id, duration};
    };

    // By source: a pickup plays its tracked pickup animation.
    if (is_pickup(record)) {
        const std::uint32_t index = find_pickup_montage_index(id);
        // The preload keeps weak handles, so the animation may have been collected since. An empty
        // candidate then makes the bind wait for the preload, not drop the pickup.
        UObject* object = resolve_weak_object_handle(ctx.presentation->pickup_preload.handles[index]);
        if (is_live_object(object)) return {object, id, 0};
        return {};
    }
    // An interaction plays its window of its kind's asset in the interaction cache, whatever id
    // the record carries (a later message of the same action writes the sender's montage id).
    if (is_interaction(record)) {
        // The variant is normalized before the lookup because the cache is keyed by kind and
        // variant together. A negative entry means this pair has no slot, and the search by
        // montage id is then the last chance.
        const int entry = interaction_cache_entry(record.actionInteraction,
                                                  normalize_interaction_variant(record.actionInteraction, record.actionVisual));
        const InteractionAssetCache& cache = ctx.presentation->interaction_assets;
        if (entry >= 0 && !is_cached_asset_missing(cache.slots, static_cast<std::size_t>(entry)))
            return {cache.slots.objects[entry], cache.slots.load_stamps[entry], 0};
        if (UObject* object = find_interaction_asset(ctx, id)) return {object, id, 0};
        return {};
    }
    // A scripted animation plays its catalogue row's montage for the row's duration.
    if (record.scriptedVisualActive) {
        const AmbientActionEntry* row = find_ambient_action(record.scriptedActionId);
        if (row == nullptr || row->montage.empty()) return {};
        const std::u16string path(row->montage.begin(), row->montage.end());
        const ResolvedAnimAsset asset = resolve_anim_asset(path, 900);
        if (!is_live_object(asset.object) || asset.path_id == 0) return {};
        const double seconds = record.scriptedDurationSeconds;
        // Seconds become milliseconds, so 2.5 gives 2500. The finite and positive checks come
        // before the cast, which would be undefined for a NaN or an infinity; 0 leaves the
        // record's duration as it is.
        const std::int32_t duration = std::isfinite(seconds) && seconds > 0.0 ? static_cast<std::int32_t>(seconds * 1000.0) : 0;
        return {asset.object, asset.path_id, duration};
    }
    // By weapon: a bow's or crossbow's ranged animation of the id, else the stance idles.
    if (ranged(weapon)) {
        const int slot = ranged_slot_of_id(id);
        if (UObject* object = cached_ranged_anim(ctx.presentation->ranged_cache, slot)) return {object, id, 0};
    }
    if (Candidate c = take(find_by_id(id, {{t.stance_idles, 6}})); c.object != nullptr) return c;
    // A recovery carrying the fist stance's id ends here, before the switch, so its action type
    // cannot pick an attack or hit montage for it.
    if (record.recoveryToLocomotion && entry_loaded(t.fist_stance) && id == t.fist_stance.id) return take(&t.fist_stance);
    // A cast plays its spell's montage or a fire bolt phase; the readied rune its idle.
    if (type == kActionCast || (type == kActionCombatStance && weapon == 9)) {
        if (UObject* object = find_magic_animation(ctx.presentation->magic_assets, id)) return {object, id, 0};
    }
    // By type.
    switch (type) {
        case kActionEquip:
            // The draw montage of the weapon's hand when drawing, else its sheath montage.
            if (melee(weapon)) {
                // The phase separates drawing from sheathing. The duration comes from the weapon
                // transition and not from the montage length, so the visual lasts as long as the
                // transition it shows.
                const bool drawing = record.phase == kPhaseEquipStart;
                const AnimAssetEntry& e = ctx.presentation->melee_assets.draw_montages[melee_draw_montage_index(weapon, drawing)];
                if (entry_loaded(e))
                    return take(&e, static_cast<std::int32_t>(weapon_transition_duration_ms(weapon, drawing)));
            }
            break;
        case kActionAttack:
            if (one_handed(weapon) || two_handed(weapon)) {
                const bool two = two_handed(weapon);
                AnimAssetEntry* table = two ? t.attacks_2h : t.attacks_1h;
                static constexpr std::int32_t k1h[4] = {2456, 2539, 2594, 2573};
                static constexpr std::int32_t k2h[4] = {2867, 2967, 2967, 2967};
                // The sender's id selects the swing when it is in the table. Otherwise the action
                // id's parity does: 12 takes index 1 and 13 takes index 0, so successive ids
                // alternate. The durations are parallel to the table, so a two-handed index 1
                // lasts 2967 ms.
                int index = -1;
                for (int i = 0; i < 4 && index < 0; ++i)
                    if (entry_loaded(table[i]) && table[i].id == id) index = i;
                if (index < 0) index = record.actionId % 2 == 0 ? 1 : 0;
                // If the chosen swing is not loaded, control leaves the switch and reaches the
                // lookup by id and then the direct load further down.
                if (entry_loaded(table[index])) return {table[index].object, table[index].id, (two ? k2h : k1h)[index]};
            } else if (weapon == 0 && entry_loaded(t.fist_attack_montage)) {
                return take(&t.fist_attack_montage);
            }
            break;
        case kActionDodge:
            // Each hand has one dodge asset, so the record's id is not compared and is replaced by
            // the asset's own. Both run for the same 1167 ms, as does the directly loaded one
            // below.
            if (one_handed(weapon) && entry_loaded(t.dodges[0])) return take(&t.dodges[0], 1167);
            if (two_handed(weapon) && entry_loaded(t.dodges[1])) return take(&t.dodges[1], 1167);
            break;
        case kActionHitReact:
            // Hit reactions and deaths are matched by id alone. They count as covered below, so an
            // id found in none of these tables is not searched for among other loaded assets.
            if (Candidate c = take(find_by_id(id, {{t.directional_hits, 24}, {t.knockbacks, 12}, {&t.hit_react, 1}})); c.object != nullptr)
                return c;
            break;
        case kActionDeath:
            if (Candidate c = take(find_by_id(id, {{t.defeated, 3}, {t.defeated_pushes, 4}})); c.object != nullptr) return c;
            break;
        default:
            break;
    }
    // Any loaded animation of that id, for the actions no table covers.
    const bool guard = type == kActionBlock && melee(weapon);
    // Covered actions have their own source above, and a miss there must not be filled by an
    // unrelated loaded asset. A melee attack is not covered, so its id is looked up here before
    // its fallback load is tried.
    const bool covered = guard || (type == kActionDodge && melee(weapon)) || (type == kActionEquip && melee(weapon)) ||
                         type == kActionCast || (type == kActionCombatStance && weapon == 9) || type == kActionHitReact ||
                         type == kActionDeath || ranged(weapon) || is_interaction(record) || record.scriptedVisualActive;
    if (!covered && id != 0) {
        if (UObject* object = find_loaded_action_asset_by_id(ctx.presentation->action_lookup, id)) return {object, id, 0};
    }
    // Fallback loads, written back into their tables.
    t.validated_tick = ~0ull;
    // Uses the same parity rule as the table choice, so the swing does not change with the way it
    // was found.
    if (!record.recoveryToLocomotion && type == kActionAttack && melee(weapon)) {
        const bool two = two_handed(weapon);
        const AnimAssetEntry loaded = load_anim_entry(untrained_attack_path(two, record.actionId % 2 == 0 ? 1 : 0));
        if (entry_loaded(loaded)) {
            // The slot is taken from the loaded object's name, not from the index asked for. With
            // no match the asset is still played once but not stored.
            const int index = untrained_attack_index_in(loaded.object->GetFullName(), two);
            if (index >= 0) (two ? t.attacks_2h : t.attacks_1h)[index] = loaded;
            // attack_1h_copy mirrors index 0 of the one-handed table, so both are written
            // together.
            if (!two && index == 0) t.attack_1h_copy = loaded;
            return {loaded.object, loaded.id, loaded.duration_ms, true};
        }
    } else if (!record.recoveryToLocomotion && type == kActionDodge && melee(weapon)) {
        const bool two = two_handed(weapon);
        const AnimAssetEntry loaded = load_anim_entry(dodge_path(two));
        if (entry_loaded(loaded)) {
            t.dodges[two ? 1 : 0] = loaded;
            // The stage counts as preloaded only when both hands are present; loading the
            // one-handed dodge alone must not stop the preload of the two-handed one.
            ctx.state(record).action.preload.stage_preloaded[kDodgeStage] = entry_loaded(t.dodges[0]) && entry_loaded(t.dodges[1]);
            return {loaded.object, loaded.id, 1167, true};
        }
    } else if (record.recoveryToLocomotion) {
        const AnimAssetEntry loaded = resolve_stance_idle_asset(held_weapon_kind(record), record.equipmentStance);
        if (entry_loaded(loaded)) {
            // The idle is stored in the hit_react entry, where a later hit reaction with this id
            // will find it, and that stage is then marked as preloaded.
            t.hit_react = loaded;
            ctx.state(record).action.preload.stage_preloaded[kHitReactStage] = true;
            return {loaded.object, loaded.id, loaded.duration_ms, true};
        }
    }
    return {};
}

}  // namespace

// Maps elapsed time to a position in the asset. With a section, the whole section is stretched
// over the duration: section 1.0 to 4.0 with 1500 ms at 500 ms gives 0.5 / 1.5 * 3 = 1.0, so
// position 2.0, or 3.0 in reverse. Without one, position follows real time from section_start: a
// 2000 ms loop at 4500 ms gives 0.5.
float action_clock_position(std::uint64_t elapsed_ms, std::uint32_t duration_ms, bool looped, bool reverse, float section_start,
                            float section_end) {
    const bool section = section_end > section_start + 0.001f;
    const float d = static_cast<float>(duration_ms) / 1000.0f;
    const float length = section ? section_end - section_start : std::max(d, 0.1f);
    // The lower bounds, 0.001 s with a section and 0.1 s without, keep a zero duration from
    // reaching fmod or the division below.
    const float clock = section ? std::max(d, 0.001f) : length;
    const float t = static_cast<float>(elapsed_ms) / 1000.0f;
    float c = looped ? std::fmod(t, clock) : std::clamp(t, 0.0f, clock);
    if (section) c = c / clock * length;
    return reverse ? section_start + length - c : section_start + c;
}

// Plays an opening of 1533 ms, a middle loop that fills the spare time, and a closing part over
// the last 1800 ms. With 6000 ms the closing starts at 4200 ms, so 3000 ms gives about 3.0 and the
// end gives 5.2 + 1.8 = 7.0.
float knockdown_hit_position(std::uint64_t elapsed_ms, std::uint32_t duration_ms) {
    // 3333 is 1533 + 1800, the shortest run that holds both outer parts. At that length e equals
    // 1533 and the loop is skipped.
    const double d = std::max<double>(duration_ms, 3333.0);
    const double e = std::max(d - 1800.0, 1533.0);
    const double t = std::min(static_cast<double>(elapsed_ms), d);
    if (t < 1533.0) return static_cast<float>(t / 1000.0);
    // The loop covers 1.533 to 5.2 in the asset and wraps there. With a duration of 10000 ms, 6000
    // ms is 4.467 s into the loop, which wraps to 0.8 and gives about 2.33.
    if (t < e) return static_cast<float>(1.5333333 + std::fmod((t - 1533.0) / 1000.0, 3.6666667));
    return static_cast<float>(5.2 + std::clamp((t - e) / 1000.0, 0.0, 1.8));
}

std::uint64_t action_elapsed_ms(const RemotePlayerState& record, std::uint64_t now) {
    // A start time at or after now counts as no time elapsed; the unsigned subtraction would
    // otherwise wrap to a huge value and expire the action at once.
    return now > record.actionStartMs ? now - record.actionStartMs : 0;
}

bool action_looped(const RemotePlayerState& record) { return (record.actionFlags & 0x8) != 0; }

// Looped actions do not expire by time, and neither does one whose duration is still 0, because
// the bind has yet to fill that in.
bool action_expired(const RemotePlayerState& record, std::uint64_t now) {
    return !action_looped(record) && record.durationMs != 0 && action_elapsed_ms(record, now) >= record.durationMs;
}

// Compares the identity captured at bind time with the record. The montage id can be compared
// because the bind first writes the chosen asset's id into the record; if a later message changes
// it, the action is bound anew.
void sync_action_binding(const RemoteContext& ctx, RemotePlayerState& record) {
    ActionBinding& b = ctx.state(record).action.binding;
    const bool running = record.visualPending || record.visualActive;
    const bool same = b.action_id == record.actionId && b.event_id == record.visualEventId && b.montage_id == record.montageId &&
                      b.type == record.actionType;
    if (b.init_phase != 0 && (!running || !same)) {
        // Phase 0 makes the next bind choose its asset again. An action that was still pending
        // keeps its flag and needs nothing more, while one that stopped running stays without a
        // binding.
        b.init_phase = 0;
        record.playing_montage = nullptr;
        b.instance = nullptr;
        b.position = 0.0f;
        if (record.visualActive && !same) {
            // A new action replaced the playing one: bind it from the start.
            record.visualActive = false;
            record.visualPending = true;
        }
    }
}

// Runs once per tick for a bound action. It returns true both after a seek and when it has only
// scheduled a rebind, and false once the binding has been given up.
bool play_remote_action(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    ActionBinding& b = ctx.state(record).action.binding;
    UObject* asset = resolve_weak_object_handle(b.asset_handle);
    // The handle carries the object's serial: the same pointer through it is the same asset.
    if (mesh != b.mesh || asset == nullptr || asset != b.asset) return fail_binding(ctx, record, mesh, u"active-binding-lost");
    UObject* instance = get_anim_instance(mesh);
    if (!is_single_node_instance(instance) || instance != b.instance) {
        // A scripted animation ends when its instance is replaced. Any other action goes back to
        // pending at phase 0 with actionStartMs unchanged, so it resumes at its elapsed time and
        // not from the start, except for ranged one-shots, whose clock the last bind phase
        // restarts.
        if (record.scriptedVisualActive) return fail_binding(ctx, record, mesh, u"active-instance-changed");
        b.instance = nullptr;
        record.visualPending = true;
        record.visualActive = false;
        b.init_phase = 0;
        b.bind_tick = ctx.mod_tick;
        ctx.state(record).locomotion.blend_space_initialized = 0;
        set_stage(ctx, u"remote-action-instance-changed-rebind");
        trace_remote_action_visual(ctx, record, u"instance-changed-rebind");
        return true;
    }
    const float position = current_position(record, action_elapsed_ms(record, remote_tick_ms()));
    // The props receive the same position the mesh is about to be given, which keeps them in step
    // with the animation.
    if (record.scriptedVisualActive)
        update_scripted_props(record.player_id, record.visualEventId, record.scriptedActionId, static_cast<UObject*>(record.proxy_actor), mesh,
                              position, ctx.settings.runtime_folder);
    // A previous time outside the section, or behind a wrapped clock, is the new position: a jump.
    float previous = b.position;
    const float s = record.visualSegmentStart, e = record.visualSegmentEnd;
    const bool section = e > s + 0.001f;
    const bool wraps = action_looped(record) || (record.actionType == kActionHitReact && record.hitReactionKind == 2);
    // In a 2 s loop, going from 1.95 to 0.02 makes the previous time 0.02 as well, so the instance
    // is not given a span that runs backward across the wrap.
    if (previous < s || (section && previous > e) || (wraps && position < previous)) previous = position;
    if (!set_single_node_position(instance, position, previous)) {
        set_stage(ctx, u"remote-action-seek-failed");
        return fail_binding(ctx, record, mesh, u"active-seek-failed");
    }
    b.position = position;
    return true;
}

// Takes at most one phase per call and returns true while the bind is progressing. False means
// nothing was bound; whether it is tried again depends on visualPending, which the waiting cases
// below leave set and the failures of ordinary actions clear.
bool bind_remote_action(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    RemotePresentationRecord& state = ctx.state(record);
    ActionBinding& b = state.action.binding;
    LocomotionState& l = state.locomotion;
    const std::uint64_t now = remote_tick_ms();

    if (b.init_phase == 0) {
        Candidate c = choose_asset(ctx, record);
        if (c.object == nullptr) {
            // These kinds have a preload that can still deliver, so they keep visualPending and
            // return false to try again on a later call. Everything else is dropped.
            if (is_pickup(record)) {
                set_stage(ctx, u"remote-pickup-cache-not-ready");
            } else if (record.actionType == kActionAttack && record.actionWeapon == 0) {
                rearm_combat_preload_stage(ctx, record, kAttackStage, 0.0);
                set_stage(ctx, u"remote-fist-visual-waiting-preload");
            } else if (is_interaction(record)) {
                // Its assets are looked for again at once, not after the preload's pause.
                ctx.presentation->interaction_assets.next_attempt_ms = 0.0;
                set_stage(ctx, u"remote-interaction-visual-waiting-preload");
            } else if (record.actionType == kActionEquip && melee(record.actionWeapon)) {
                // Its montage is loaded again at once.
                const int index = melee_draw_montage_index(record.actionWeapon, record.phase == kPhaseEquipStart);
                request_melee_preload_step(ctx, record, kDrawMontageSteps[index], 0.0);
                set_stage(ctx, u"remote-equipment-visual-waiting-preload");
            } else {
                return drop_unbindable(ctx, record, u"montage-not-loaded", u"remote-action-montage-not-loaded");
            }
            return false;
        }
        // A bow or crossbow plays only its own ranged animations.
        if (ranged(record.actionWeapon) && cached_ranged_anim(ctx.presentation->ranged_cache, ranged_slot_of_id(c.id)) != c.object) {
            RangedPresentation& p = ctx.state(record).ranged;
            // Reached when the choice fell through to something outside the ranged cache, such as
            // a stance idle. The mismatch is recorded for diagnostics and the action stays without
            // a visual.
            ++p.identity_rejects;
            p.last_mismatch_slot = 0xFF;
            p.last_mismatch_path = object_path_or_placeholder(c.object);
            ctx.presentation->action_stages.ranged = u"ranged-playback-identity-rejected";
            return drop_unbindable(ctx, record, u"montage-not-loaded", u"remote-action-montage-not-loaded");
        }
        // The binding keeps a raw pointer across ticks, and an object in the root set is not
        // garbage collected. The pinned object is checked again before anything is stored.
        UObject* pinned = pin_object_in_root_set(c.object);
        if (!is_live_object(pinned)) return drop_unbindable(ctx, record, u"montage-not-loaded", u"remote-action-montage-not-loaded");
        if (!is_live_object(mesh)) return drop_unbindable(ctx, record, u"skeleton-mismatch", u"remote-action-skeleton-mismatch");
        // Must precede the capture of b.montage_id below; otherwise sync_action_binding would see
        // a different id and restart the bind.
        record.montageId = c.id;
        if (c.duration_ms > 0) record.durationMs = static_cast<std::uint32_t>(c.duration_ms);
        // SequenceLength is in seconds: 2.5 gives 2500 ms and 0.06 is raised to 100 ms. A missing,
        // non-finite or tiny length gives 900 ms. The result is also what action_expired measures
        // against.
        if (record.durationMs == 0) {
            const auto length = read_float_property(pinned, u"SequenceLength");
            const double max_ms = record.scriptedVisualActive ? 120000.0 : 10000.0;
            record.durationMs = length && std::isfinite(*length) && *length > 0.05
                                    ? static_cast<std::uint32_t>(std::clamp(*length * 1000.0, 100.0, max_ms))
                                    : 900u;
        }
        if (record.scriptedVisualActive && !action_looped(record) && action_elapsed_ms(record, now) >= record.durationMs) {
            // These values are copied out first because the reset clears the action, and the
            // completed revision is written after it so that the reset cannot wipe the mark.
            const std::uint64_t elapsed = action_elapsed_ms(record, now);
            const std::uint32_t revision = record.visualEventId, duration = record.durationMs;
            reset_remote_action_state(ctx, record);
            // Closed like a finished one-shot, so the scripted queue does not bind the revision again.
            record.scripted_completed_revision = revision;
            record.scripted_message[29] &= static_cast<std::uint8_t>(~0x3u);
            record.scripted_stage = u"one-shot-expired-before-bind";
            ctx.event_log("scripted-animation.log", "stage=one-shot-expired-before-bind scope=remote player=" + std::to_string(record.player_id) +
                                                        " revision=" + std::to_string(revision) + " elapsedMs=" + std::to_string(elapsed) +
                                                        " durationMs=" + std::to_string(duration));
            return false;
        }
        b.mesh = mesh;
        b.instance = nullptr;
        b.asset = pinned;
        b.asset_handle = make_weak_object_handle(pinned);
        // The later setup phases compare the full name besides the pointer and handle, so a
        // changed object under the same address ends the bind.
        b.asset_name = pinned->GetFullName();
        b.position = -1.0f;
        b.action_id = record.actionId;
        b.event_id = record.visualEventId;
        b.montage_id = record.montageId;
        b.type = record.actionType;
        l.blend_space_initialized = 0;
        if (b.asset_handle == 0) {
            b.asset = nullptr;
            return drop_unbindable(ctx, record, u"handle-capture-failed", u"remote-action-handle-capture-failed");
        }
        // A running single-node mesh, such as one left by the previous action, can take the new
        // asset directly. Otherwise the mesh is paused before its mode changes and stays paused
        // until the asset is set, so it does not animate without one.
        const bool reuse = !l.mesh_paused && is_single_node_instance(get_anim_instance(mesh));
        if (!reuse) {
            if (!pause_remote_animation_mesh(mesh)) return fail_step(ctx, record, mesh, u"mesh-quiesce-failed");
            l.mesh_paused = true;
            l.mesh_pause_tick = ctx.engine_tick;
            if (!is_single_node_instance(get_anim_instance(mesh)) && !set_animation_mode(mesh, 1))
                return fail_step(ctx, record, mesh, u"single-node-mode-failed");
        }
        // The locomotion no longer owns the mesh.
        clear_locomotion_binding(record, state);
        b.init_phase = 1;
        b.bind_tick = ctx.mod_tick;
        trace_remote_action_visual(ctx, record, u"asset-bound");
        set_stage(ctx, c.cold_fallback ? u"remote-action-init-mode-cold-fallback"
                       : reuse         ? u"remote-action-init-reuse-single-node"
                                       : u"remote-action-init-mode");
        return true;
    }

    UObject* asset = resolve_weak_object_handle(b.asset_handle);
    if (asset == nullptr || asset != b.asset || mesh != b.mesh || asset->GetFullName() != b.asset_name) {
        set_stage(ctx, u"remote-action-init-owner-lost");
        return fail_binding(ctx, record, mesh, u"init-owner-lost");
    }
    // Holds each phase to its own mod tick, so a mode or asset change is followed by at least one
    // tick before the next step. The earliest start is therefore three ticks after phase 0.
    if (ctx.mod_tick == b.bind_tick) return true;
    UObject* instance = get_anim_instance(mesh);
    const bool single = is_single_node_instance(instance);
    if (b.init_phase == 1) {
        // The instance was replaced since the mode was set. The mode is set again and phase 1 is
        // repeated on a later tick, because the asset needs a single-node instance to go into.
        if (!single) {
            if (!set_animation_mode(mesh, 1)) return fail_step(ctx, record, mesh, u"instance-recreate-failed");
            b.bind_tick = ctx.mod_tick;
            return true;
        }
        if (!set_root_motion_mode(instance, 1, u"remote action")) return fail_step(ctx, record, mesh, u"pre-asset-root-motion-mode-failed");
        if (!single_node_set_animation(mesh, asset)) return fail_step(ctx, record, mesh, u"mesh-set-animation-failed");
        // Resumed only once the asset is set, which ends the pause begun in phase 0. The flag is
        // cleared after the resume succeeds, so on failure fail_step still sees the pause and
        // tries again.
        if (l.mesh_paused) {
            if (!resume_remote_animation_mesh(mesh)) return fail_step(ctx, record, mesh, u"post-asset-resume-failed");
            l.mesh_paused = false;
            l.mesh_pause_tick = 0;
        }
        b.init_phase = 2;
        b.bind_tick = ctx.mod_tick;
        set_stage(ctx, u"remote-action-init-asset");
        return true;
    }
    // With the asset already handed over, a lost instance means starting again. An ordinary action
    // is still pending and returns to phase 0, whereas a scripted one is reported as failed.
    if (!single) {
        if (record.scriptedVisualActive) return fail_binding(ctx, record, mesh, u"instance-replaced-during-init");
        b.init_phase = 0;
        b.instance = nullptr;
        b.bind_tick = ctx.mod_tick;
        set_stage(ctx, u"remote-action-instance-replaced-during-init");
        return true;
    }
    if (b.init_phase == 2) {
        // Set a second time because the earlier phases check only the kind of instance, not that
        // it is the same one; the instance about to play must have the mode.
        if (!set_root_motion_mode(instance, 1, u"remote action")) return fail_step(ctx, record, mesh, u"root-motion-mode-failed");
        b.init_phase = 3;
        b.bind_tick = ctx.mod_tick;
        set_stage(ctx, u"remote-action-init-manual-clock");
        return true;
    }
    // Stage 3: the clock starts.
    if (l.mesh_paused) {
        if (!resume_remote_animation_mesh(mesh)) return fail_step(ctx, record, mesh, u"mesh-resume-failed");
        l.mesh_paused = false;
        l.mesh_pause_tick = 0;
    }
    // From here play_remote_action accepts only this exact instance, so it is captured at the last
    // step and not earlier, when it could still be replaced.
    b.instance = instance;
    record.playing_montage = asset;
    record.visualPending = false;
    record.visualActive = true;
    b.init_phase = 4;
    b.bind_tick = ctx.mod_tick;
    // A ranged one-shot restarts its clock so that the ticks spent binding do not cut off its
    // beginning. Other actions keep their start time: a melee swing bound 50 ms late begins 0.05 s
    // in.
    if (ranged(record.actionWeapon) && !action_looped(record) && record.actionType != kActionEquip) {
        record.actionStartMs = now;
        // The bow release: its fence covers the visual from now on.
        const std::uint32_t release_id = ranged_anim_id_by_slot(9);
        if (record.actionType == kActionAttack && release_id != 0 && record.montageId == release_id) {
            RangedPresentation& p = state.ranged;
            p.fence_start_ms = now;
            // With a release of 800 ms the fence ends 1050 ms from now. It is set here and not at
            // phase 0 because the bind may have taken several ticks.
            p.fence_until_ms = now + record.durationMs + kReleaseWindowTailMs;
            ++p.release_activation_rebases;
        }
    }
    // Computed after the possible clock restart, so a restarted shot begins at its segment start.
    // Passing the same value as position and previous makes the first seek a jump with no span
    // behind it.
    const float position = current_position(record, action_elapsed_ms(record, now));
    if (!set_single_node_position(instance, position, position)) {
        set_stage(ctx, u"remote-action-initial-seek-failed");
        return fail_binding(ctx, record, mesh, u"initial-seek-failed");
    }
    b.position = position;
    // Counted only after the first seek succeeded, so a bind that fails at the seek is not
    // reported as a start.
    ++ctx.presentation->action_stages.visual_starts;
    if (record.actionType == kActionDodge) ++state.action.dodge_visual_starts;
    set_stage(ctx, u"remote-action-visual-started");
    trace_remote_action_visual(ctx, record, u"visual-started");
    if (record.scriptedVisualActive) {
        const std::string text = "scripted animation remote visual started player=" + std::to_string(record.player_id) +
                                 " revision=" + std::to_string(record.visualEventId) + " alias=" + scripted_alias(record) + " looped=" +
                                 (action_looped(record) ? "1" : "0") + " start=" + std::to_string(position) +
                                 " durationMs=" + std::to_string(record.durationMs);
        write_native_debug_log(text);
        ctx.event_log("scripted-animation.log", "stage=visual-started scope=remote " + text);
        record.scripted_stage = u"playing";
    }
    return true;
}

// Closes a scripted animation that ran its full length. The revision is read before the overlay is
// restored, so the completed mark does not depend on what the restore leaves in the record.
bool complete_remote_scripted_one_shot(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    unpause(ctx, record, mesh);
    const std::uint32_t revision = record.visualEventId;
    restore_remote_ground_overlay(ctx, record);
    record.scripted_completed_revision = revision;
    // Clears the same two low bits as the path for a one-shot that expired before its bind, so
    // both endings leave the stored message in the same condition.
    record.scripted_message[29] &= static_cast<std::uint8_t>(~0x3u);
    ++record.scriptedStops;
    record.scripted_stage = u"one-shot-complete";
    write_native_debug_log("scripted animation remote one-shot completed");
    ctx.event_log("scripted-animation.log", "stage=one-shot-complete scope=remote player=" + std::to_string(record.player_id) +
                                                " revision=" + std::to_string(revision));
    return true;
}

}  // namespace VekMP
