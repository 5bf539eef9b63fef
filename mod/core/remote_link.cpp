// The mod object's side of the remote presentation: its settings and records handed to the
// presentation code, and the selected registry record.
#include "mod/core/remote_link.hpp"

#include <algorithm>
#include <memory>

#include "mod/base/object_access.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/core/combat_debug.hpp"
#include "mod/core/diagnostics/magic_debug.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/core/diagnostics/ranged_debug.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_timing.hpp"
#include "mod/remote/remote_world_transition.hpp"
#include "mod/world/mounts/remote_mounts.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

// Makes the record on first use, so callers need no null check. The mod's unique_ptr keeps
// ownership, and the returned reference is good only as long as that pointer holds the object.
RemotePresentation& remote_presentation_of(VekNativeMod& mod) {
    if (!mod.remote_presentation) mod.remote_presentation = std::make_unique<RemotePresentation>();
    return *mod.remote_presentation;
}

namespace {

// An id of 0 means that no player is selected. The null returned then turns the selection-based
// wrappers below into no-ops, so callers must select a record before they call them.
RemotePlayerState* selected_record(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return nullptr;
    return &mod.session.registry.selected_player_state();
}

// The overlay class the warm-up loaded and rooted, while it still is that class.
RC::Unreal::UClass* overlay_class_of(VekNativeMod& mod) {
    // The handle must resolve, the object must be live, and its full name must equal the one
    // stored at load time. On a mismatch the stored handle stays as it is;
    // retain_melee_overlay_class is what replaces it.
    RC::Unreal::UObject* cached = ObjectAccess::resolve_handle(mod.overlay_class_handle);
    if (cached == nullptr || !is_live_object(cached) || ObjectAccess::full_name(cached) != mod.overlay_class_name) return nullptr;
    return static_cast<RC::Unreal::UClass*>(cached);
}

// A throw while the object is being asked counts as "not a class", so the loader refuses the
// object instead of passing the exception on.
bool is_overlay_class(RC::Unreal::UObject* object) {
    try {
        return object->IsA(RC::Unreal::UClass::StaticClass());
    } catch (...) {
        return false;
    }
}

constexpr const char16_t* kMeleeOverlayClassPath =
    u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";
// The class path above split at its dot: the asset registry route wants the package and the asset
// name apart. All three constants must change together, or the two load routes would look for
// different classes.
constexpr const char16_t* kMeleeOverlayPackage = u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay";
constexpr const char16_t* kMeleeOverlayAsset = u"ABP_VekMPRemoteMeleeOverlay_C";

}  // namespace

// Tries the retained class first, then the soft path, then the asset registry, and roots whatever
// it loads. The returned record names the route in its stage and describes what is held
// afterwards. With drop, the handle and name are forgotten first so that the load starts afresh;
// the old object's root flag is not touched.
OverlayClassLoad retain_melee_overlay_class(VekNativeMod& mod, bool drop) {
    OverlayClassLoad load;
    if (drop) {
        mod.overlay_class_handle = 0;
        mod.overlay_class_name.clear();
    }
    RC::Unreal::UObject* cached = ObjectAccess::resolve_handle(mod.overlay_class_handle);
    if (cached != nullptr && ObjectAccess::full_name(cached) == mod.overlay_class_name) {
        load.stage = u"cache-live";
    } else {
        // A requested drop has already set the handle to 0, so this line is logged only when a
        // class the mod still counted on no longer resolves or has another name.
        if (mod.overlay_class_handle != 0) write_native_debug_log("overlay GC: unexpected retained class invalidation");
        mod.overlay_class_handle = 0;
        mod.overlay_class_name.clear();
        RC::Unreal::UObject* loaded = load_soft_object_path(kMeleeOverlayClassPath);
        load.load_returned = loaded != nullptr;
        if (ObjectAccess::is_live(loaded)) {
            // Only a class is kept: a live object of another kind at the path is refused.
            if (is_overlay_class(loaded)) {
                load.stage = u"soft-asset-loaded";
            } else {
                load.stage = u"class-retention-rejected";
                // Noted here because loaded is cleared next. The report then says that a live
                // object came back although none was retained. A refusal at this point does not go
                // on to the asset registry.
                load.load_live = true;
                loaded = nullptr;
            }
        } else {
            loaded = nullptr;
            const std::uint64_t tick_ms = Platform::tick_count_ms();
            // Limits the registry route to one attempt in 5000 ms; the soft path is still tried on
            // every uncached call. After an attempt at 20000, a call at 24999 is put off and one
            // at 25000 goes through. The flag lets the first attempt pass even while the tick
            // count is itself below 5000.
            if (mod.overlay_registry_loaded_once && tick_ms - mod.overlay_registry_load_ms < 5000) {
                load.stage = u"direct-load-cooldown";
            } else {
                mod.overlay_registry_loaded_once = true;
                // Stamped before the attempt, so one that fails or throws starts the cooldown as
                // well.
                mod.overlay_registry_load_ms = tick_ms;
                RC::Unreal::FAssetData asset;
                asset.SetPackageName(RC::Unreal::FName(kMeleeOverlayPackage));
                asset.SetAssetName(RC::Unreal::FName(kMeleeOverlayAsset));
                try {
                    loaded = RC::Unreal::UAssetRegistryHelpers::GetAsset(asset);
                } catch (...) {
                    loaded = nullptr;
                }
                load.load_returned = load.load_returned || loaded != nullptr;
                // The registry result must pass the same two tests as the soft path's: live, and a
                // class. Anything else becomes null and is reported as direct-load-failed, while
                // load_returned still tells that something came back.
                if (!ObjectAccess::is_live(loaded) || !is_overlay_class(loaded)) loaded = nullptr;
                load.stage = loaded != nullptr ? u"direct-load-ok" : u"direct-load-failed";
            }
        }
        load.load_live = load.load_live || loaded != nullptr;
        if (loaded != nullptr) {
            mod.overlay_class_handle = ObjectAccess::make_handle(loaded);
            mod.overlay_class_name = ObjectAccess::full_name(loaded);
            // The handle and the name are plain values that do not keep the object alive. The root
            // flag is what stops the garbage collector from taking the class between uses.
            loaded->GetObjectItem()->SetRootSet();
        }
    }
    // Resolved again from the handle instead of reusing loaded, so the cached and the freshly
    // loaded case fill the report in the same way. If nothing is held, the class, root and name
    // fields keep their defaults.
    RC::Unreal::UObject* held = ObjectAccess::resolve_handle(mod.overlay_class_handle);
    load.retained = held != nullptr && is_live_object(held);
    if (load.retained) {
        load.class_meta_live = is_live_object(held->GetClassPrivate());
        load.rooted = held->GetObjectItem()->IsRootSet();
        load.name = held->GetName();
    }
    load.handle = mod.overlay_class_handle;
    return load;
}

namespace {

// The once-a-tick part of the context: the callbacks, the settings and the record pointers. Out of
// line, so that the call made many times a tick stays a few loads and stores.
[[gnu::noinline]] void refresh_remote_context(VekNativeMod& mod, RemoteContext& ctx, std::int64_t tick) {
    // These two stamps are what remote_context compares on each call. The runtime state is kept
    // beside the tick because it can change within one tick, and the settings must then be read
    // again.
    mod.remote_context_tick = tick;
    mod.remote_context_ready = mod.runtime_ready;
    // The callbacks hold the mod by reference and the context holds raw pointers into it, so no
    // holder of the shared context may use them once the mod object is gone.
    ctx.write_combat_debug = [&mod] { write_combat_debug(mod); };
    ctx.proxy_updates = &mod.proxy_updates;
    ctx.retain_overlay_class = [&mod](bool drop) { return retain_melee_overlay_class(mod, drop); };
    ctx.write_mp_debug = [&mod](std::string_view stage, std::string_view detail) { write_mp_debug(mod, stage, detail); };
    ctx.write_proxy_components = [&mod](RC::Unreal::UObject* proxy) { write_proxy_components_dump(mod, proxy); };
    ctx.weapon_sounds = [&mod](RemotePlayerState& record, RC::Unreal::UObject* mesh) { update_remote_weapon_sounds(mod, record, mesh); };
    ctx.weapon_component = [&mod](RemotePlayerState& record, RC::Unreal::UObject* mesh) {
        update_remote_weapon_component(mod, record, mesh);
    };
    ctx.clear_head_visual = [&mod](RemotePlayerState& record) { clear_remote_identity_head_visual(mod, record); };
    ctx.magic_status = &mod.session.local_cast.magic_stage;
    ctx.rider_held = [](std::uint32_t player) { return is_rider_held_by_mount(player); };
    ctx.rider_pose = [](std::uint32_t player, RC::Unreal::AActor* proxy, RC::Unreal::UObject* mesh, std::uint64_t engine_tick) {
        RiderPoseResult result;
        result.handled = apply_remote_rider_pose(player, proxy, mesh, engine_tick, result.released);
        return result;
    };
    // The complement can never equal the handle itself: a handle of 0 gives all ones here. The
    // overlay test that follows therefore always sees a change and looks the class up by name once
    // per refresh.
    mod.remote_context_overlay_handle = ~mod.overlay_class_handle;  // the class is checked next
    // The transport and the folder are compared first so that an unchanged value costs no copy;
    // the plain settings below are simply overwritten.
    if (ctx.settings.transport != mod.session.transport) ctx.settings.transport = mod.session.transport;
    if (ctx.settings.runtime_folder.native() != mod.config.runtime_folder.native()) ctx.settings.runtime_folder = mod.config.runtime_folder;
    ctx.settings.sync_distance = mod.config.sync_distance;
    ctx.settings.fixed_render_delay = mod.config.fixed_render_delay;
    // Without a configured delay the presentation gets 55 ms.
    ctx.settings.render_delay_ms = mod.config.render_delay_ms.value_or(55.0);
    ctx.settings.remote_anim_feed = mod.config.remote_anim_feed;
    ctx.settings.combat_visual = mod.config.combat_visual;
    ctx.settings.magic_replication = mod.config.magic_replication;
    ctx.settings.anim_feed_trace = mod.config.anim_feed_trace;
    ctx.settings.anim_audit = mod.config.anim_audit;
    ctx.settings.remote_collision = mod.config.remote_collision;
    ctx.settings.debug_writes = mod.config.debug_writes;
    ctx.presentation = &remote_presentation_of(mod);
    ctx.presentation->stage_owner = &mod.session.combat.combat_stage;
    // Both tick fields carry the mod's own tick counter, so they are equal in every context made
    // here.
    ctx.mod_tick = static_cast<std::uint64_t>(tick);
    ctx.engine_tick = ctx.mod_tick;
}

// Within one dispatch the class is checked once: it is rooted, the mod gives it up only by
// dropping its handle (checked here), and the engine collects garbage between ticks, never inside
// the mod's post-tick dispatch. Calls outside the dispatch check it every time.
[[gnu::noinline]] void check_remote_context_overlay(VekNativeMod& mod, RemoteContext& ctx) {
    const bool in_dispatch = mod.in_engine_tick_post;
    // A changed handle, or the complement left by a refresh, brings the full lookup with its name
    // comparison. With the handle unchanged, only the liveness of the class already found is
    // tested. A class that was not found stays null until the handle changes or the next refresh.
    if (mod.remote_context_overlay_handle != mod.overlay_class_handle) {
        mod.remote_context_overlay_handle = mod.overlay_class_handle;
        ctx.overlay_class = overlay_class_of(mod);
        // Storing the dispatch number lets later calls of that dispatch skip the test: found live
        // in dispatch 12, it is not tested again until dispatch 13. Outside a dispatch 0 is
        // stored, which stands for no check.
        mod.remote_context_overlay_dispatch = in_dispatch ? mod.dispatch_count : 0;
    } else if (ctx.overlay_class != nullptr) {
        if (!is_live_object(ctx.overlay_class)) {
            ctx.overlay_class = nullptr;
        } else if (in_dispatch) {
            mod.remote_context_overlay_dispatch = mod.dispatch_count;
        }
    }
}

}  // namespace

namespace {

// The values the tick's own steps change, copied on every call.
inline void copy_changing_values(const VekNativeMod& mod, RemoteContext& ctx) {
    ctx.last_dump_request_tick = mod.diagnostics.last_dump_request_tick;
    // The request tick is signed and the target unsigned. Without the clamp a negative tick such
    // as -1 would wrap to a huge value; with it, -1 becomes 0 and 42 stays 42.
    ctx.last_debug_write_tick = static_cast<std::uint64_t>(std::max<std::int64_t>(0, mod.diagnostics.last_dump_request_tick));
    ctx.anim_pre_hook_installed = mod.anim_pre_hook_installed;
    ctx.local_pawn = mod.local_pawn;
    ctx.feed_in_progress = mod.in_anim_feed;
    ctx.server_clock_known = mod.session.server_clock_known;
    ctx.server_clock_offset_ms = mod.session.server_clock_offset_ms;
}

// The call that has more to do than copy: the first of a tick, a new runtime state, the overlay
// class to check. Out of line, so the usual call saves no registers.
[[gnu::noinline]] const RemoteContext& remote_context_refreshed(VekNativeMod& mod, std::int64_t tick) {
    // The context is made once and then refilled in place, so references handed out earlier stay
    // valid but show the newer values.
    if (!mod.remote_context_cache) mod.remote_context_cache = std::make_shared<RemoteContext>();
    RemoteContext& ctx = *mod.remote_context_cache;
    // The refresh has to come before the overlay test, because it spoils the remembered handle to
    // force the lookup. The changing values are copied last, on this path as on the short one.
    if (mod.remote_context_tick != tick || mod.remote_context_ready != mod.runtime_ready) refresh_remote_context(mod, ctx, tick);
    if (mod.remote_context_overlay_handle != mod.overlay_class_handle ||
        (ctx.overlay_class != nullptr && !(mod.in_engine_tick_post && mod.remote_context_overlay_dispatch == mod.dispatch_count)))
        check_remote_context_overlay(mod, ctx);
    copy_changing_values(mod, ctx);
    return ctx;
}

}  // namespace

const RemoteContext& remote_context(VekNativeMod& mod) {
    // Made for every remote player many times a tick. Once a tick (and again when the runtime
    // became ready, which reads the configuration): the callbacks, the settings and the record
    // pointers. On every call: the overlay class (checked by name
    // when its handle changed) and the values the tick's own steps change (the local pawn, the
    // feed flag, the server clock, the dump request, the hook flag).
    const std::int64_t tick = mod.tick.load();
    RemoteContext* ctx = mod.remote_context_cache.get();
    // This condition has to cover both tests in remote_context_refreshed. A reason to refresh that
    // is added there but not here would never be reached, and callers would go on with old values.
    if (ctx == nullptr || mod.remote_context_tick != tick || mod.remote_context_ready != mod.runtime_ready ||
        mod.remote_context_overlay_handle != mod.overlay_class_handle ||
        (ctx->overlay_class != nullptr && !(mod.in_engine_tick_post && mod.remote_context_overlay_dispatch == mod.dispatch_count)))
        return remote_context_refreshed(mod, tick);
    copy_changing_values(mod, *ctx);
    return *ctx;
}

// Works on the selected record in a fixed order: forget the old world's visuals, place the proxy,
// then run the follow-up step. The follow-up gets the placement as an optional and is called even
// when that is empty.
void update_remote_proxy(VekNativeMod& mod, RC::Unreal::UObject* local_pawn) {
    RemotePlayerState* record = selected_record(mod);
    if (record == nullptr) return;
    const RemoteContext& ctx = remote_context(mod);
    // A new local world: every player's visuals of the old one are forgotten before any proxy of
    // the new one is looked at.
    if (local_world_changed(ctx, local_pawn)) {
        // Goes through every listed player, not just the selected one, since the others may still
        // hold visuals of the old world. An id without a registry record is skipped.
        for (std::uint32_t id : mod.session.list_remote_player_ids())
            if (RemotePlayerState* player = mod.session.registry.find_player_state(id)) forget_remote_visuals_of_old_world(ctx, *player);
        // The magic dump shows what the transition cleared before the new world's passes change it.
        if (mod.config.magic_replication) {
            mod.diagnostics.last_magic_dump_ms = 0.0;
            write_magic_debug(mod);
        }
    }
    std::optional<Vector3d> placed_at;
    {
        // The enclosing braces end the hold before after_remote_proxy_update runs, so the shared
        // clock reading covers the placement alone.
        const RemoteClockHold clocks;  // one reading of the clocks for the player's placement
        placed_at = update_remote_proxy(ctx, *record, local_pawn);
    }
    after_remote_proxy_update(mod, local_pawn, placed_at);
}

// Hands the selected record and the current context to the overload that does the work. With no
// selection neither the context nor the clock hold is made.
void run_remote_animation_pass(VekNativeMod& mod) {
    if (RemotePlayerState* record = selected_record(mod)) {
        const RemoteClockHold clocks;  // one reading of the clocks for the player's pass
        run_remote_animation_pass(remote_context(mod), *record, mod.local_pawn);
    }
}

void log_remote_locomotion_heartbeat(VekNativeMod& mod, bool pass_ran) {
    if (RemotePlayerState* record = selected_record(mod)) {
        const RemoteClockHold clocks;
        log_remote_locomotion_heartbeat(remote_context(mod), *record, mod.local_pawn, pass_ran);
    }
}
void update_remote_melee_overlay(VekNativeMod& mod) {
    if (RemotePlayerState* record = selected_record(mod)) {
        const RemoteClockHold clocks;
        update_remote_melee_overlay(remote_context(mod), *record);
    }
}
// Turns a dirty life state into a stage request, lets the overload with the detailed arguments act
// on it, then copies the outcome back to the session's life state for others to read.
void play_local_defeated_push(VekNativeMod& mod) {
    LocalDefeatedState& d = remote_presentation_of(mod).local_defeated;
    LocalLifeState& life = mod.session.local_life;
    // A change of the life state starts its stage: the fall, the loop of one already down, or
    // the stand-up.
    if (life.lifeVisualDirty) {
        // For a nonzero life state, visual mode 1 gives the fall and any other mode the loop. For
        // life state 0, mode 3 gives the stand-up and any other mode no stage, which leaves the
        // running one as it is.
        const std::uint8_t stage = life.lifeState != 0 ? (life.lifeVisualMode == 1 ? kLifeStageEntry : kLifeStageLoop)
                                                       : (life.lifeVisualMode == 3 ? kLifeStageStandUp : kLifeStageNone);
        // A stage that is already playing is not restarted when the state is marked dirty again;
        // one that is set but not playing is requested anew.
        if (stage != kLifeStageNone && (stage != d.stage || !d.playing)) {
            d.stage = stage;
            d.play_requested = true;
            d.playing = false;
            d.stage_end_ms = 0;
            d.next_play_ms = 0;
            // Taken over only for the fall, so the loop and the stand-up keep the direction the
            // fall began with.
            if (stage == kLifeStageEntry) d.direction = life.transientKnockdownDirection;
        }
        // Cleared even when no stage was started, so that one change is handled once.
        life.lifeVisualDirty = false;
    }
    play_local_defeated_push(d, mod.local.combat.hitRootMotion, mod.local_pawn, life.lifeState != 0, Platform::tick_count_ms());
    // Read after the push, so that it reflects the stage the push leaves behind.
    life.lifeVisualActive = d.stage != kLifeStageNone;
    // The idle status is not copied, so the last meaningful one stays readable in the life state.
    if (d.status != u"idle") life.lifeVisualStage = d.status;
}
void end_local_knockback_loop(VekNativeMod& mod) {
    LocalDefeatedState& d = remote_presentation_of(mod).local_defeated;
    // Shares its state record and hit root motion with play_local_defeated_push, so both work on
    // the same knockback and report through the same status field.
    end_local_knockback_loop(d, mod.local.combat.hitRootMotion, mod.local_pawn, Platform::tick_count_ms());
    if (d.status != u"idle") mod.session.local_life.lifeVisualStage = d.status;
}
namespace {

// What the local scripted animation needs of the mod object.
LocalScriptedPort local_scripted_port(VekNativeMod& mod) {
    LocalScriptedPort port;
    // The pawn, player id, dispatch flag and clock values are copied here, so a port describes the
    // moment it was made. The wrappers below build a new one for each call instead of keeping it.
    port.pawn = mod.local_pawn;
    port.player_id = mod.session.player_id;
    port.in_dispatch = mod.in_engine_tick_post;
    port.server_clock_known = mod.session.server_clock_known;
    port.server_clock_offset_ms = mod.session.server_clock_offset_ms;
    port.runtime_folder = mod.config.runtime_folder;
    port.event_log = [&mod](std::string_view line) { append_tick_log_line(mod.config.runtime_folder / "scripted-animation.log", line); };
    port.main_log = [](std::string_view line) { write_native_debug_log(std::string(line)); };
    // A presentation of higher priority: what the mod keeps of the local player's life, actions,
    // consumption, combat, casting, hands, hit and knockback, and the movement state of the pawn.
    port.higher_priority = [&mod] {
        // Looked up inside the callback, so the priorities are those at the time of the question,
        // not those at the time the port was built.
        const LocalLifeState& life = mod.session.local_life;
        const LocalCombatState& combat = mod.local.combat;
        const LocalKnockbackLoop& knockback = remote_presentation_of(mod).local_defeated.knockback;
        LocalPriorityState p;
        p.life_state = life.lifeState;
        p.life_visual_active = life.lifeVisualActive;
        p.life_visual_dirty = life.lifeVisualDirty;
        p.consume_task = mod.session.consumables.tracking.active;
        p.action_type = mod.local.capture.currentAction;
        p.in_combat = combat.meleeDrawn || combat.inCombatHold;
        p.spell_in_hand = combat.runeInHand;
        p.cast_in_progress = mod.local.spell_cast.cast_started;
        p.cast_awaiting_confirmation = mod.session.local_cast.activeCastId != 0;
        // The hand kind counts only while an item is in hand: kind 7 with an empty hand is not a
        // ranged weapon here.
        p.ranged_in_hand = combat.itemInHand && (combat.activeHandKind == 7 || combat.activeHandKind == 8);
        p.hit_root_motion_override = combat.hitRootMotion.active;
        p.hit_root_motion_end_ms = combat.hitRootMotion.restoreAtMs;
        p.knockback_release_pending = knockback.end_requested;
        p.knockback_end_ms = knockback.clear_ms;
        p.hit_hold_until_ms = life.hit_hold_until_ms;
        // The movement state is read only from a live module. If the property cannot be read, 1 is
        // used; without a live module the field keeps its default.
        if (is_live_object(combat.locomotionModule))
            p.movement_state = read_byte_property(combat.locomotionModule, u"m_MovementState").value_or(1);
        return local_scripted_deferred(p, Platform::tick_count_ms());
    };
    return port;
}

}  // namespace

void present_scripted_animation(VekNativeMod& mod) {
    // The mod-wide presentation record and the session's record of the animation are separate
    // objects. Presenting and stopping need both, while the queries and the progress reset below
    // use the presentation's alone.
    present_local_scripted_animation(remote_presentation_of(mod).local_scripted, mod.session.local_scripted, local_scripted_port(mod),
                                     Platform::tick_count_ms());
}
bool local_scripted_animation_running(VekNativeMod& mod) {
    return local_scripted_animation_running(remote_presentation_of(mod).local_scripted);
}
std::optional<double> pending_local_scripted_stop_blend(VekNativeMod& mod) {
    return pending_local_scripted_stop_blend(remote_presentation_of(mod).local_scripted);
}
bool stop_local_scripted_animation(VekNativeMod& mod, double blend_s, bool keep_order, std::u16string_view reason) {
    return stop_local_scripted_animation(remote_presentation_of(mod).local_scripted, mod.session.local_scripted, local_scripted_port(mod),
                                         blend_s, keep_order, reason, Platform::tick_count_ms());
}
void reset_local_scripted_progress(VekNativeMod& mod) { reset_local_scripted_progress(remote_presentation_of(mod).local_scripted); }
void reset_remote_scripted_progress(VekNativeMod& mod, RemotePlayerState& record) {
    // Replaces just this player's scripted retry record with a fresh one; the rest of the player's
    // presentation is left alone.
    remote_presentation_of(mod).of(record.player_id).scripted = ScriptedVisualRetry{};
}
void tick_anim_asset_preload_slots() {
    // Takes no mod argument and so goes through active_mod, which is null before the start-up
    // hooks are installed and after the mod is destroyed. The call does nothing then.
    VekNativeMod* mod = active_mod.load();
    if (mod == nullptr) return;
    // Nothing is loaded while the local player performs an action.
    tick_anim_asset_preload_slots(remote_presentation_of(*mod).pickup_preload, mod->local_pawn, mod->local.capture.currentAction != 0);
}
void load_remote_bow_visual_class() {
    VekNativeMod* mod = active_mod.load();
    if (mod != nullptr) load_remote_bow_visual_class(remote_context(*mod));
}
bool apply_remote_cast_animation(VekNativeMod& mod, RemotePlayerState& record, const std::uint8_t* cast_state96) {
    return apply_remote_cast_animation(remote_context(mod), record, cast_state96, false);
}
void append_anim_feed_trace(VekNativeMod& mod, std::u16string_view source, RC::Unreal::UObject* object, RC::Unreal::UFunction* function) {
    if (RemotePlayerState* record = selected_record(mod)) append_anim_feed_trace(remote_context(mod), *record, source, object, function);
}

void feed_remote_anim_instance(VekNativeMod& mod, RC::Unreal::UObject* anim_instance) {
    if (RemotePlayerState* record = selected_record(mod)) feed_remote_anim_instance(remote_context(mod), *record, anim_instance);
}

void sample_remote_receive_interval(VekNativeMod& mod, RemotePlayerState& record, double interval_ms) {
    // Uses the record the caller passes in, so the player need not be the selected one. The same
    // holds for the wrappers below that take a record.
    sample_remote_receive_interval(remote_context(mod), record, interval_ms);
}

void update_remote_motion_kinematics(VekNativeMod& mod, RemotePlayerState& record) {
    update_remote_motion_kinematics(remote_context(mod), record);
}

void restore_remote_ground_overlay(VekNativeMod& mod, RemotePlayerState& record) {
    restore_remote_ground_overlay(remote_context(mod), record);
}

void reset_remote_action_state(VekNativeMod& mod, RemotePlayerState& record) { reset_remote_action_state(remote_context(mod), record); }

void apply_remote_interaction_animation(VekNativeMod& mod, RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase, bool loop) {
    // Set before the animation call so that the call sees the new value. The range includes both
    // ends, eating and smoking, and a kind outside it clears a flag left by an earlier
    // interaction.
    record.consumableProfile = kind >= kInteractEating && kind <= kInteractSmoking;
    apply_remote_interaction_animation(remote_context(mod), record, kind, phase, loop);
}

void log_melee_timeline(VekNativeMod& mod, RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* message) {
    log_melee_timeline(remote_context(mod), record, stage, message);
}

void remove_remote_player_visuals(VekNativeMod& mod, std::uint32_t id) {
    // Looks the player up by id, independent of the selection. An unknown id does nothing, so a
    // repeated removal is harmless once the record is gone.
    if (RemotePlayerState* record = mod.session.registry.find_player_state(id)) remove_remote_player_visuals(remote_context(mod), *record);
}

void reset_remote_presentation_state(VekNativeMod& mod, RemotePlayerState& record) {
    reset_remote_presentation_state(remote_context(mod), record);
}

}  // namespace VekMP
