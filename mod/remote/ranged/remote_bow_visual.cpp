// The bow's own anim class on the proxy's bow component, bound one step per tick, and its string:
// at rest, drawn back over 0.9 s, held, snapped forward on a release and eased back to rest.
#include <algorithm>
#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/base/text.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/remote/presentation_predicates.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The three values hang together: kRest - kTravel is -97.0, which is kDrawn, and kDrawn + kTravel
// is kRest again. Change one without the others and the string jumps at the end of a draw or a
// return.
constexpr float kRest = -16.5f, kDrawn = -97.0f, kTravel = 80.5f;
constexpr std::uint8_t kDrawStart = 7, kDrawing = 8, kDrawHold = 9, kLoaded = 15;

bool write_string(UObject* instance, float x) { return set_vector_property_by_name(instance, u"VekMPStringLocation", {x, 0, 0}); }

// Where the string is: its X and its code (0 rest, 1 drawing, 2 held, 3 release contact, 4 release
// return).
struct StringPlace {
    float x = kRest;
    std::uint8_t code = 0;
};

// Sources are tried in order: a recent release, then the action playing, then the resolved state.
// Whatever matches none of them falls back to the default place, the string at rest with code 0.
StringPlace place_string(const RemoteContext& ctx, const RemotePlayerState& record, const BowVisualInputs& in, std::uint64_t now) {
    const RangedPresentation& ranged = ctx.state(record).ranged;
    if ((in.selected_flags & 3) != 3) return {};
    const std::uint64_t release = ranged.timeline_release_ms;
    // The test release <= now comes before the unsigned subtraction, which would wrap for a
    // release ahead of now. For the whole 1500 ms the phase below is not consulted, so a phase
    // that still says drawn cannot pull the string back after the shot.
    if (release != 0 && release <= now && now - release < 1500) {
        const std::uint64_t t = now - release;
        if (t <= 38) return {kDrawn, 3};
        // At t = 88 the fraction is (88 - 38) / 100 = 0.5, midway through the return. From t = 138
        // the string is simply at rest.
        if (t <= 137) return {kDrawn + kTravel * smoothstep01(static_cast<float>(t - 38) / 100.0f), 4};
        return {};
    }
    // The phase: the ranged action playing on the proxy, else the ranged state the presentation
    // resolved last for this player's bow.
    std::uint8_t phase = 0;
    std::uint64_t elapsed = 0;
    const ResolvedRangedState& resolved = ranged.resolved;
    if ((record.visualPending || record.visualActive) && record.actionWeapon == 7 && record.actionVisual <= 17 &&
        ranged_slot_of_id(record.montageId) >= 0) {
        phase = static_cast<std::uint8_t>(record.actionVisual);
        elapsed = record.actionStartMs != 0 && record.actionStartMs <= now ? now - record.actionStartMs : 0;
    } else if (resolved.player == record.player_id && resolved.weapon == 7) {
        phase = resolved.phase;
        // The offset brings phase_ms onto the clock of now. With phase_ms 5000, offset 200 and now
        // 5650, the start is 5200 and elapsed is 450, half of the 900 ms draw. A start ahead of
        // now, negative or not finite leaves elapsed at 0.
        if (ctx.server_clock_known) {
            const double start = static_cast<double>(resolved.phase_ms) + ctx.server_clock_offset_ms;
            const double ahead = start - static_cast<double>(now);
            if (std::isfinite(start) && start >= 0.0 && ahead <= 250.0)
                elapsed = start < static_cast<double>(now) ? static_cast<std::uint64_t>(static_cast<double>(now) - start) : 0;
        } else if (resolved.stamp_ms >= resolved.phase_ms) {
            // Without a clock offset phase_ms is not compared with now. Elapsed is the gap between
            // two times of the resolved state, so it grows only when that state changes.
            elapsed = resolved.stamp_ms - resolved.phase_ms;
        }
    }
    if (phase == kDrawStart || phase == kDrawing)
        return {kRest - kTravel * smoothstep01(static_cast<float>(elapsed) / 900.0f), 1};
    if (phase == kDrawHold || phase == kLoaded) return {kDrawn, 2};
    return {};
}

}  // namespace

// Detaches the binding rather than just moving the string. The string write and the resume come
// first because they need the instance and mesh pointers dropped below. A caller that goes on with
// the same component must set bow.mesh again.
void write_bow_string_location(BowVisualBinding& bow, bool resume, bool hard_reset) {
    if (is_live_object(bow.instance)) write_string(bow.instance, kRest);
    if (resume && bow.mesh_paused) {
        if (is_live_object(bow.mesh)) resume_remote_animation_mesh(bow.mesh);
        bow.mesh_paused = false;
        bow.pause_ms = 0.0;
    }
    bow.mesh = nullptr;
    bow.instance = nullptr;
    // A soft reset keeps 0xFF, so the wait until next_bind_ms survives it; a hard reset ends that
    // wait and clears the attempts.
    if (bow.state != 0xFF || hard_reset) bow.state = 0;
    if (hard_reset) {
        bow.next_bind_ms = 0;
        bow.bind_attempts = 0;
    }
    bow.string_offset = kRest;
    bow.string_code = 0;
}


bool remote_bow_binding_at_rest(const BowVisualBinding& bow) {
    return bow.state == 0 && bow.mesh == nullptr && (bow.instance == nullptr || !is_live_object(bow.instance)) && bow.string_offset == kRest &&
           bow.string_code == 0 && same_text(bow.stage, u"inactive-rest");
}

bool is_instance_of_tracked_class_a(const RemoteContext& ctx, UObject* object) {
    return is_instance_of_tracked_class(ctx.presentation->ranged_cache.bow_class, object);
}

// Steps through bow.state: 0 pauses the mesh, 1 sets the anim class, 2 waits for the instance, 3
// places the string on each pass, and 0xFF waits to retry.
void rebind_remote_anim_instance(const RemoteContext& ctx, RemotePlayerState& record, std::uint64_t now, const BowVisualInputs& in) {
    BowVisualBinding& bow = ctx.state(record).bow;
    auto* proxy = static_cast<UObject*>(record.proxy_actor);
    UObject* component = is_live_object(in.component) ? in.component : nullptr;
    bool owned = false;
    // A component whose outer cannot be read counts as not owned, and so is not bound.
    try {
        owned = component != nullptr && proxy != nullptr && component->GetOuterPrivate() == proxy;
    } catch (...) {
        owned = false;
    }
    const bool active = in.selected_kind == 7;

    if (!active || !owned || in.published_kind != 7) {
        // When only the selection has left the bow, the same owned component keeps its binding and
        // just gets its string put to rest, so selecting it again needs no new bind.
        if ((component != bow.mesh || !owned || in.published_kind != 7) && (bow.state != 0 || bow.mesh != nullptr)) {
            write_bow_string_location(bow, true, true);
        } else if (is_live_object(bow.instance)) {
            write_string(bow.instance, kRest);
        }
        bow.string_offset = kRest;
        bow.string_code = 0;
        set_text(bow.stage, u"inactive-rest");
        return;
    }
    if (component != bow.mesh) {
        const bool had = bow.mesh != nullptr;
        write_bow_string_location(bow, true, true);
        bow.mesh = component;
        if (had) ++bow.rebinds;
        bow.stage = u"component-bind-pending";
    }
    // The proxy's look settles first: its mesh may still be swapped under the bow.
    if (!in.appearance_settled && bow.state != 3) {
        if (bow.mesh_paused) {
            write_bow_string_location(bow, true, false);
            // The reset cleared bow.mesh. Left null, it would make the next pass take this
            // component for a new one and reset it hard.
            bow.mesh = component;
        }
        bow.stage = u"waiting-for-mutable-stabilization";
        return;
    }
    UClass* bow_class = load_remote_bow_visual_class(ctx);
    if (bow_class == nullptr) {
        bow.stage = u"class-pending-reference-pose";
        return;
    }
    UObject* live_instance = get_anim_instance(component);
    // State 3 with another instance on the component means the bound one was replaced. The soft
    // reset returns to state 0, and binding starts over in this same pass.
    if (bow.state > 2 && bow.state != 0xFF && !is_instance_of_tracked_class_a(ctx, live_instance)) {
        write_bow_string_location(bow, true, false);
        bow.mesh = component;
        ++bow.rebinds;
        bow.stage = u"anim-instance-rebind-pending";
    }
    if (bow.state == 0xFF) {
        if (bow.next_bind_ms > now) {
            bow.stage = u"retry-backoff-reference-pose";
            return;
        }
        bow.state = 0;
        bow.bound_tick = 0;
        bow.instance = nullptr;
        bow.mesh_paused = false;
        bow.next_bind_ms = 0;
        ++bow.retries;
        bow.stage = u"bounded-retry-starting";
    }
    if (bow.state == 0) {
        if (!pause_remote_animation_mesh(component)) {
            // mesh_paused is not set yet, so a later reset would not resume the mesh; it is done
            // here.
            resume_remote_animation_mesh(component);
            return fail_remote_bow_visual(ctx, record, u"quiesce-failed-reference-pose", now);
        }
        bow.mesh_paused = true;
        bow.pause_ms = static_cast<double>(now);
        bow.state = 1;
        bow.bound_tick = ctx.mod_tick;
        bow.stage = u"component-quiesced";
        return;
    }
    // Lets a second call in the same tick do nothing, so each step has a tick to take effect.
    if (bow.bound_tick == ctx.mod_tick) return;
    if (bow.state == 1) {
        if (!set_anim_class(component, bow_class)) return fail_remote_bow_visual(ctx, record, u"set-anim-class-failed-reference-pose", now);
        bow.state = 2;
        bow.bound_tick = ctx.mod_tick;
        bow.stage = u"anim-class-bound";
        return;
    }
    if (bow.state == 2) {
        live_instance = get_anim_instance(component);
        if (!is_instance_of_tracked_class_a(ctx, live_instance)) {
            // With the class set at tick 100, ticks 101 to 104 wait and tick 105 fails if the
            // instance is still missing.
            if (ctx.mod_tick - bow.bound_tick <= 4) {
                bow.stage = u"waiting-for-anim-instance";
                return;
            }
            return fail_remote_bow_visual(ctx, record, u"anim-instance-missing-reference-pose", now);
        }
        // Written before the resume, so the mesh starts again with the string at rest; it also
        // proves that the property can be written.
        if (!write_string(live_instance, kRest)) {
            ++bow.property_failures;
            return fail_remote_bow_visual(ctx, record, u"string-property-missing-reference-pose", now);
        }
        if (!resume_remote_animation_mesh(component)) return fail_remote_bow_visual(ctx, record, u"component-resume-failed-reference-pose", now);
        bow.mesh_paused = false;
        bow.pause_ms = 0.0;
        bow.instance = live_instance;
        bow.state = 3;
        bow.bound_tick = ctx.mod_tick;
        bow.next_bind_ms = 0;
        bow.bind_attempts = 0;
        ++bow.binds;
    }
    live_instance = get_anim_instance(component);
    // State 3 is kept here; the check further up starts the rebind on a later pass.
    if (!is_instance_of_tracked_class_a(ctx, live_instance)) return;
    const StringPlace place = place_string(ctx, record, in, now);
    if (!write_string(live_instance, place.x)) {
        ++bow.property_failures;
        return fail_remote_bow_visual(ctx, record, u"string-property-write-failed-reference-pose", now);
    }
    bow.instance = live_instance;
    bow.string_offset = place.x;
    bow.string_code = place.code;
    // Indexed by StringPlace::code, so the order must follow the codes 0 to 4.
    static constexpr const char16_t* kStages[5] = {u"string-rest", u"string-drawing", u"string-held", u"string-release-contact",
                                                   u"string-release-return"};
    set_text(bow.stage, kStages[place.code]);
}

void release_remote_ranged_visuals(const RemoteContext& ctx, RemotePlayerState& record, bool destroyed) {
    // Runs before the components are cleared, while a live instance can still take the rest
    // position. The mesh is not resumed here.
    write_bow_string_location(ctx.state(record).bow, false, true);
    record.ranged_visual_status[0] = destroyed ? u"component-destroyed" : u"world-transition-reset";
    reset_ranged_hand_edge_template(ctx, record);
    clear_remote_ranged_visuals(record.items.ranged, record.nocked_arrow, destroyed, static_cast<UObject*>(record.proxy_actor));
}

}  // namespace VekMP
