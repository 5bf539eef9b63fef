// A proxy's life after spawning: spawn result log, invalidation, removal, the first render
// refresh, the component visibility repair, the hit displacement and the destroy helpers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/remote/proxy_visibility.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_records.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

// Keeps a spawned proxy's bookkeeping: it logs, confirms that the proxy can be seen, and takes it
// down again. Most functions work on a pair, the player's RemotePlayerState and its presentation
// record, which have to be changed together. Invalidation clears both so that a new proxy can be
// bound, dressed and refreshed from the start, while removal also destroys the actor and forgets
// the presentation record. The render refresh confirms a proxy once, and later calls return early
// until that confirmation is cleared. Hit displacement stands apart and only bends the position it
// is given.
double remote_now_ms() { return held_monotonic_ms(); }
std::uint64_t remote_tick_ms() { return held_tick_count_ms(); }
double remote_step_clock_ms() { return Platform::monotonic_ms(); }

// Builds each log path once and keeps it until the runtime folder changes, which empties the list.
// The returned reference points into that list, so use it before calling again.
const std::filesystem::path& RemoteContext::log_path(const char* file_name) const {
    if (log_paths_folder_ != settings.runtime_folder.native()) {
        log_paths_folder_ = settings.runtime_folder.native();
        log_paths_.clear();
    }
    for (const LogPath& known : log_paths_)
        if (known.name == file_name) return known.path;
    log_paths_.push_back({file_name, settings.runtime_folder / file_name});
    return log_paths_.back().path;
}

// An empty runtime folder turns event logging off; without this check the line would go to a path
// relative to the working directory.
void RemoteContext::event_log(const char* file_name, std::string_view text) const {
    if (settings.runtime_folder.empty()) return;
    append_tick_log_line(log_path(file_name), text);
}

void RemoteContext::event_log(const char* file_name, std::span<const std::string> lines) const {
    if (settings.runtime_folder.empty() || lines.empty()) return;
    append_tick_log_lines(log_path(file_name), lines);
}

// Resets both flags that refresh_remote_proxy_render tests for its early return, so the next call
// runs the whole transition again.
void clear_presentation_state(RemotePlayerState& record, RemotePresentationRecord& state) {
    state.render_refresh_done = false;
    record.presentation_confirmed = false;
    state.presentation_phase = 0;
    state.presentation_frames = 0;
    state.presentation_ms = 0.0;
    state.presentation_confirmed_tick = 0;
}

// Folds repeated lines by kind, timed from the last line written. With calls at 100, 400, 700 and
// 1200 ms, the first is written, two are counted, and the last carries the note that 2 were left
// out. Counted lines show up only when a later line of that kind is written.
void write_spawn_line(const RemoteContext& ctx, std::string_view kind, std::u16string text) {
    constexpr double kFoldMs = 1000.0;
    auto it = ctx.presentation->spawn_lines.find(kind);
    if (it == ctx.presentation->spawn_lines.end()) it = ctx.presentation->spawn_lines.emplace(std::string(kind), RemotePresentation::FoldedLine{}).first;
    RemotePresentation::FoldedLine& line = it->second;
    const double now = remote_now_ms();
    // A clock that went backwards fails this test, so the line is written instead of being held
    // back until the old time is reached again.
    if (line.last_ms > 0.0 && now >= line.last_ms && now - line.last_ms < kFoldMs) {
        ++line.left_out;
        return;
    }
    if (line.left_out != 0) {
        const std::string count = std::to_string(line.left_out);
        text += u" (" + std::u16string(count.begin(), count.end()) + u" similar lines left out)";
    }
    // Zero means that nothing has been written yet, so a time of zero is stored as 1.
    line.last_ms = now > 0.0 ? now : 1.0;
    line.left_out = 0;
    write_engine_main_log(text);
}

void log_proxy_spawn_result(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view text, bool success) {
    const std::string reason = text.empty() ? std::string("unspecified") : ascii_text(text);
    ctx.event_log("remote-visual-trace.log", "tickMs=" + std::to_string(remote_tick_ms()) + " event=" +
                                                 (success ? "proxy-bound" : "proxy-spawn-failed") +
                                                 " player=" + std::to_string(record.player_id) + " reason=\"" + reason + "\"");
    // A bound proxy clears the memory of the last invalidation, so the next one is logged even if
    // it has the same reason within the second.
    if (success) {
        RemotePresentationRecord& state = ctx.state(record);
        state.last_invalidation_reason.clear();
        state.last_invalidation_log_ms = 0;
    }
}

// Takes everything off the proxy and forgets it, so that the next spawn starts from nothing. The
// order matters: log first, release what hangs on the actor while it can still be reached, then
// clear the pointers and the state built on them.
void invalidate_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason) {
    RemotePresentationRecord& state = ctx.state(record);
    NameplateState& nameplate = record.identity.nameplate;
    const std::u16string logged = reason.empty() ? std::u16string(u"unspecified") : std::u16string(reason);
    const std::uint64_t now = remote_tick_ms();
    // The same reason is logged at most once a second, while a different reason gets through at
    // once. Only the log line is limited; the teardown below runs on every call.
    if (logged != state.last_invalidation_reason || state.last_invalidation_log_ms == 0 || now < state.last_invalidation_log_ms ||
        now - state.last_invalidation_log_ms >= 1000) {
        state.last_invalidation_reason = logged;
        state.last_invalidation_log_ms = now;
        ctx.event_log("remote-visual-trace.log", "tickMs=" + std::to_string(now) + " event=proxy-invalidated player=" +
                                                     std::to_string(record.player_id) + " reason=\"" +
                                                     ascii_text(logged) + "\" hadProxy=" + (record.proxy_actor != nullptr ? "1" : "0") +
                                                     " hadAnimInstance=" + (bound_instance(record) != nullptr ? "1" : "0") +
                                                     " nameplateVisible=" + (nameplate.visible ? "1" : "0") + " nameplateStage=\"" +
                                                     ascii_text(nameplate.stage) + "\"");
    }
    // The actor as its handle still resolves it (null when it is gone): what hangs on it goes.
    UObject* proxy = state.proxy_handle != 0 ? resolve_weak_object_handle(state.proxy_handle) : nullptr;
    if (!is_live_object(proxy)) proxy = nullptr;
    // The release calls below get either the live actor or null. A stale pointer left in the
    // record is replaced before any of them can read it.
    record.proxy_actor = proxy;
    if (ctx.clear_head_visual) ctx.clear_head_visual(record);
    release_remote_held_prop(record.items.held, true, proxy);
    destroy_remote_visual_actors(record.items.weapon, true, proxy, record.equipmentWeapon != 0 || record.equipmentInHand);
    release_remote_ranged_visuals(ctx, record, true);
    // Cleared only after the releases, which still needed the actor. The handle goes with it, so a
    // second invalidation resolves nothing and works with null.
    record.proxy_actor = nullptr;
    state.proxy_handle = 0;
    state.mesh_instance_seen = {};
    // Binding, blend space, overlay and mesh yaw all refer to the old mesh or its instance.
    // Keeping any of them would let the next proxy pass for already bound or already turned.
    clear_locomotion_binding(record, state);
    state.locomotion.blend_space = nullptr;
    state.overlay = GroundOverlayBinding{};
    state.yaw_mesh = nullptr;
    state.mesh_base_captured = false;
    state.mesh_yaw_applied = false;
    state.ground_known = false;
    state.ground_next_ms = 0.0;
    state.collision_configured = false;
    record.visual_ready = false;
    record.animationPassArmed = false;
    // The next proxy has to earn its visibility confirmation again through the render refresh.
    clear_presentation_state(record, state);
    record.proxy_status = reason.empty() ? std::u16string(u"proxy-invalid") : std::u16string(reason);
    reset_remote_action_state(ctx, record);
    // The next proxy is dressed and labelled again.
    mark_identity_respawn_required(record.identity);
    record.identity.head_overlay.stage = u"proxy-respawn-required";
    nameplate.stage = u"proxy-respawn-required";
    nameplate.applied = false;
    nameplate.visible = false;
    // Lets the nameplate be tried again without waiting out a delay left from the old proxy.
    nameplate.next_attempt = 0;
}

// Unlike invalidation, this destroys the actor and drops the presentation record, so no state for
// a respawn is prepared.
void remove_remote_player_visuals(const RemoteContext& ctx, RemotePlayerState& record) {
    RemotePresentationRecord* state = ctx.presentation->find(record.player_id);
    UObject* proxy = nullptr;
    if (state != nullptr && state->proxy_handle != 0) {
        UObject* resolved = resolve_weak_object_handle(state->proxy_handle);
        // The actor is destroyed only if the handle still resolves to the pointer in the record
        // and the object is live. On any mismatch proxy stays null and no actor is destroyed.
        if (resolved == record.proxy_actor && is_live_object(resolved)) proxy = resolved;
    }
    record.proxy_actor = proxy;
    // Runs before the actor is destroyed, while the record still points to it.
    if (ctx.clear_head_visual) ctx.clear_head_visual(record);
    // The player's identity meshes are pinned for its proxy: they go with it.
    release_identity_mesh_cache(record.identity);
    if (proxy != nullptr) destroy_actor_quietly(static_cast<AActor*>(proxy));
    record.proxy_actor = nullptr;
    record.animationPassArmed = false;
    // Comes last because state points at the record being forgotten; nothing may use it after this
    // call.
    ctx.presentation->forget(record.player_id);
}

bool show_remote_proxy(const RemoteContext& ctx, AActor* proxy, bool once_while_shown) {
    const bool shown = once_while_shown ? show_proxy_untick(proxy) : show_actor_untick(proxy);
    if (!shown) ctx.debug("force_proxy_visible", "exception");
    return shown;
}

// Drives the mesh through hidden and back to visible, then reads the flags back before confirming.
// It returns true only for a confirmed proxy; each failing path leaves its reason in proxy_status,
// and the proxy stays unconfirmed, so a later call tries again.
bool refresh_remote_proxy_render(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy, UObject* mesh) {
    RemotePresentationRecord& state = ctx.state(record);
    // Both flags are required, because the record and the presentation state can be cleared
    // separately.
    if (state.render_refresh_done && record.presentation_confirmed) return true;
    ++state.render_refresh_attempts;
    // Counts as an attempt but not as a failure: the engine objects are not touched until the
    // player is within range.
    if (!record.within_sync_distance) {
        record.proxy_status = u"outside-sync-distance";
        return false;
    }
    // Used once the transition may have begun. The mesh can be hidden at that point, so the actor
    // is shown again without the once-while-shown shortcut before false is returned.
    auto failure = [&](const char16_t* stage) {
        ++state.render_refresh_failures;
        record.proxy_status = stage;
        if (is_live_object(proxy)) show_remote_proxy(ctx, static_cast<AActor*>(proxy), false);
        return false;
    };
    if (!is_live_object(proxy) || !is_live_object(mesh)) {
        ++state.render_refresh_failures;
        record.proxy_status = u"invalid-proxy-or-mesh";
        return false;
    }
    try {
        // A mesh whose outer is another actor must not have its visibility switched here, so this
        // is tested before the first engine call.
        if (mesh->GetOuterPrivate() != proxy) {
            ++state.render_refresh_failures;
            record.proxy_status = u"mesh-owner-mismatch";
            return false;
        }
        record.proxy_status = u"forcing-render-transition";
        // Hiding first makes the later showing a real change of state; setting an already visible
        // component visible again would change nothing in the engine. Using &= rather than && runs
        // each call even after one has failed, so the sequence is always completed.
        bool calls = call_ufunction_with_bool_params(mesh, u"SetVisibility", u"bNewVisibility", false, u"bPropagateToChildren", false);
        calls &= call_ufunction_with_bool_params(mesh, u"SetHiddenInGame", u"NewHidden", true, u"bPropagateToChildren", false);
        set_bool_property_by_name(mesh, u"bOwnerNoSee", false);
        set_bool_property_by_name(mesh, u"bOnlyOwnerSee", false);
        set_bool_property_by_name(mesh, u"bRenderInMainPass", true);
        set_bool_property_by_name(mesh, u"bRenderInDepthPass", true);
        set_bool_property_by_name(mesh, u"bComponentUseFixedSkelBounds", true);
        // The animation is run while the mesh is still hidden, so a pose is in place before the
        // two calls below show it.
        run_mesh_animation(mesh, u"initial remote render refresh");
        calls &= call_ufunction_with_bool_params(mesh, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
        calls &= call_ufunction_with_bool_params(mesh, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);

        // Moves the actor to the spot where it already stands. The result is not read, so this
        // step does not decide whether the refresh succeeds.
        const RC::Unreal::FVector at = proxy->K2_GetActorLocation();
        bool engine_result = false;
        RC::Unreal::FHitResult hit;
        set_actor_location_checked(proxy, {at.X, at.Y, at.Z}, false, hit, true, engine_result);
        set_actor_unit_scale(proxy);
        set_actor_hidden(proxy, false);

        // A property that cannot be read counts against the proxy: unknown hidden is taken as
        // hidden and unknown visible as not visible, so both reads must succeed to confirm it.
        const bool hidden = read_bool_property_value(mesh, u"bHiddenInGame").value_or(true);
        const bool visible = read_bool_property_value(mesh, u"bVisible").value_or(false);
        if (!calls || hidden || !visible) return failure(u"visibility-transition-or-readback-failed");
        // From here on calls return early, until clear_presentation_state drops the two flags.
        state.render_refresh_done = true;
        record.presentation_confirmed = true;
        state.presentation_phase = 3;
        state.presentation_confirmed_tick = ctx.mod_tick;
        state.presentation_frames = 1;
        state.presentation_ms = remote_now_ms();
        record.proxy_status = u"complete";
        write_spawn_line(ctx, "render-refreshed", u"remote initial render state refreshed");
        return true;
    } catch (...) {
        // A throw can come halfway through, with the mesh hidden, so it leaves through the same
        // path that shows the actor again.
        return failure(u"exception");
    }
}

namespace {

// The mod's own components on a player's proxy (nameplate, identity meshes and head overlay,
// weapon, held item, bow and quiver, spell effects and light, scripted props): the component report
// leaves them as their presenters keep them.
std::unordered_set<const UObject*> own_proxy_components(const RemotePlayerState& record) {
    // A set, so that a component reached through two fields is held once; empty fields are
    // skipped, as most players lack some of these items.
    std::unordered_set<const UObject*> own;
    const auto add = [&own](const UObject* component) {
        if (component != nullptr) own.insert(component);
    };
    const RemoteIdentityState& identity = record.identity;
    add(identity.nameplate.component);
    add(identity.head_overlay.overlay);
    for (const IdentityMeshCacheRecord& cache : identity.identity_mesh_cache) add(cache.private_visuals_component);
    const RemoteItemsPresentation& items = record.items;
    add(items.weapon.component);
    add(items.held.component);
    add(items.ranged.weapon.component);
    add(items.ranged.quiver.component);
    add(items.ranged.ammo.component);
    add(items.spell.floating.hand.component);
    add(items.spell.floating.aura.component);
    add(items.spell.floating.trail.component);
    add(items.spell.persistent.light);
    // The scripted sets cover all players, so they are filtered by id. Their entries are resolved
    // on the spot, and one that resolves to null is skipped by add.
    for (const ScriptedPropSet& set : scripted_prop_sets()) {
        if (set.player_id != record.player_id) continue;
        for (const ScriptedPropEntry& entry : set.entries) add(entry.component.resolve());
    }
    return own;
}

}  // namespace

// Collects the mod's own components first, passes the proxy's components through the repair, and
// leaves the totals as JSON text in the presentation record. A null proxy or an exception still
// leaves valid JSON there, never an old report.
void report_proxy_component_visibility(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy) {
    RemotePresentationRecord& state = ctx.state(record);
    if (proxy == nullptr) {
        state.component_visibility_report = u"{\"proxy\":null}";
        return;
    }
    try {
        ProxyComponentReport r;
        r.own = own_proxy_components(record);
        // Per-component entries are asked for only when more than 600 mod ticks have passed since
        // the last debug write; the totals are built every time.
        r.write_entries = ctx.mod_tick > ctx.last_debug_write_tick + 600;
        for (UObject* mesh : list_components_of_class(proxy, kSkeletalMeshComponentClass)) apply_proxy_component_visibility(r, mesh, true);
        for (UObject* component : list_components_of_class(proxy, u"/Script/Engine.PrimitiveComponent"))
            apply_proxy_component_visibility(r, component, false);
        // The comma is added only when there are entries, so the object stays valid JSON with or
        // without them.
        const std::string json = "{" + (r.json.empty() ? std::string() : r.json + ",") + "\"primitiveComponents\":" +
                                 std::to_string(r.primitives) + ",\"skeletalComponents\":" + std::to_string(r.skeletal_count) +
                                 ",\"hiddenBefore\":" + std::to_string(r.hidden_before) + ",\"ownerOnlyBefore\":" +
                                 std::to_string(r.owner_only_before) + ",\"ownerNoSeeBefore\":" + std::to_string(r.owner_no_see_before) +
                                 ",\"changed\":" + std::to_string(r.changed) + "}";
        state.component_visibility_report = std::u16string(json.begin(), json.end());
    } catch (...) {
        state.component_visibility_report = u"{\"exception\":true}";
    }
}

// Replaces the snapshot position while a hit pushes the proxy from start to target, and leaves it
// alone when no displacement is active.
void remote_correction_progress(RemotePresentationRecord& state, Vector3d& position, std::uint64_t now) {
    HitDisplacement& d = state.displacement;
    if (!d.active) return;
    // Must be tested before position is overwritten below, since here it still holds the incoming
    // place. Only the horizontal distance counts, and 18 units or less is an arrival.
    if (d.awaiting_arrival && std::hypot(position.x - d.target.x, position.y - d.target.y) <= 18.0) {
        d.awaiting_arrival = false;
        ++d.arrivals;
    }
    // Signed: a start time in the future counts as no time elapsed.
    const double elapsed = std::max(0.0, static_cast<double>(static_cast<std::int64_t>(now - d.start_ms)));
    // A duration of zero counts as finished at once, which also avoids the division.
    const double f = d.duration_ms == 0 ? 1.0 : std::clamp(elapsed / static_cast<double>(d.duration_ms), 0.0, 1.0);
    d.progress = f;
    if (f < 1.0) {
        // Cubic ease-out, quick at first and slow at the end: halfway through the time u is 0.875,
        // so a push from 0 to 100 already stands at 87.5.
        const double u = 1.0 - std::pow(1.0 - f, 3.0);
        position = {d.start.x + (d.target.x - d.start.x) * u, d.start.y + (d.target.y - d.start.y) * u,
                    d.start.z + (d.target.z - d.start.z) * u};
        return;
    }
    position = d.target;
    // After the push the proxy is held at the target until the incoming position has arrived there
    // or the hold time is over. Letting go earlier would pull it back to a place from before the
    // hit.
    if (d.awaiting_arrival && now < d.hold_until_ms) return;
    d.active = false;
    ++d.completions;
}

}  // namespace VekMP
