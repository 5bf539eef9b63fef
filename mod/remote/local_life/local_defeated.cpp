// The local character's defeat (entry, loop, stand-up) and the end of its knockback loop.
#include "mod/remote/local_life/local_defeated.hpp"

#include <cmath>
#include <optional>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr const char16_t* kDefeatedFolder = u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Defeated/";

// Builds the engine's object path, package and object name joined by a dot: the name X gives the
// folder followed by "X.X".
std::u16string defeated_path(std::u16string_view name) {
    std::u16string path = kDefeatedFolder;
    path.append(name).append(u".").append(name);
    return path;
}

// Entry forward, loop, stand-up.
DefeatedMontagePath slot_path(int slot) {
    // The numbers are default durations in milliseconds, handed to resolve_anim_asset along with
    // the path. Slot 0 is the same montage as the forward direction.
    switch (slot) {
        case 0: return defeated_push_in_montage(0);
        case 1: return {defeated_path(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage"), 11100};
        default: return {defeated_path(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out_Montage"), 4800};
    }
}

// Clearing an entry whose asset is gone makes preload see the gap and load it again.
void local_defeated_empty_dead(AnimAssetEntry& entry) {
    if (!entry_loaded(entry)) entry = {};
}

// A montage of the path, or an empty entry.
AnimAssetEntry load_montage(const DefeatedMontagePath& p) {
    const ResolvedAnimAsset resolved = resolve_anim_asset(p.path, p.default_ms);
    AnimAssetEntry entry;
    // A full name starts with the class, so this refuses an asset of another type at the same
    // path; what is loaded here goes to montage_play.
    if (resolved.object == nullptr || resolved.path_id == 0 || !resolved.full_name.starts_with(u"AnimMontage ")) return entry;
    entry.object = resolved.object;
    entry.id = resolved.path_id;
    entry.duration_ms = resolved.duration_ms;
    return entry;
}

UObject* local_mesh(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    return find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

// Writes the saved mode back only to the instance it was read from; for another instance it is
// simply dropped. The record is forgotten even if both writes fail, so the restore is not
// repeated.
void restore_root_motion(LocalDefeatedState& d, UObject* instance) {
    if (d.mode_saved && d.saved_instance == instance && is_live_object(instance) &&
        !set_root_motion_mode(instance, d.saved_mode, u"local defeated restore root motion"))
        set_byte_property_by_name(instance, u"RootMotionMode", d.saved_mode);
    d.saved_instance = nullptr;
    d.mode_saved = false;
    d.playing_instance = nullptr;
    d.montage_playing = nullptr;
}

// Tries at most one load per call, to spread the cost: the next follows 150 ms after a success and
// 1500 ms after a failure. If all succeed from time 0, the slots load at 0, 150 and 300, and the
// first side direction at 450. Readiness is worked out before the time gate, so it is current on
// every call.
void preload(LocalDefeatedState& d, std::uint64_t now) {
    d.assets_ready = entry_loaded(d.slots[0]) && entry_loaded(d.slots[1]) && entry_loaded(d.slots[2]);
    if (now < d.next_preload_ms) return;
    if (!d.assets_ready) {
        for (int slot = 0; slot < 3; ++slot) {
            if (entry_loaded(d.slots[slot])) continue;
            const AnimAssetEntry loaded = load_montage(slot_path(slot));
            if (entry_loaded(loaded)) {
                d.slots[slot] = loaded;
                d.last_loaded_slot = static_cast<std::uint8_t>(slot + 1);
                d.next_preload_ms = now + 150;
            } else {
                d.status = u"local-life-assets-preload-waiting";
                d.next_preload_ms = now + 1500;
            }
            return;
        }
        return;
    }
    if (!entry_loaded(d.directional[0])) d.directional[0] = d.slots[0];
    for (std::uint8_t direction = 1; direction < 4; ++direction) {
        if (entry_loaded(d.directional[direction])) continue;
        const AnimAssetEntry loaded = load_montage(defeated_push_in_montage(direction));
        if (entry_loaded(loaded)) {
            d.directional[direction] = loaded;
            d.next_preload_ms = now + 150;
        } else {
            d.status = u"local-directional-defeated-preload-waiting";
            d.next_preload_ms = now + 1500;
        }
        return;
    }
}

}  // namespace

DefeatedMontagePath defeated_push_in_montage(std::uint8_t direction) {
    // A direction outside 0 to 3 gives an empty path instead of reading past the table.
    if (direction >= 4) return {};
    static constexpr const char16_t* kDirections[4] = {u"F", u"B", u"L", u"R"};
    return {defeated_path(std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + kDirections[direction] + u"_In_Montage"),
            direction == 0 ? 1200 : 1300};
}

// Meant to be called repeatedly: each call drops dead assets, tries one preload, moves the stage
// on by the clock, and then plays, watches or restores as needed. Other code asks for a montage
// through stage and play_requested.
void play_local_defeated_push(LocalDefeatedState& d, HitRootMotionOverride& hand_off, UObject* pawn, bool still_defeated,
                              std::uint64_t now) {
    if (!is_live_object(pawn)) return;
    for (AnimAssetEntry& e : d.slots) local_defeated_empty_dead(e);
    for (AnimAssetEntry& e : d.directional) local_defeated_empty_dead(e);
    preload(d, now);

    // Stage timing.
    if (d.playing && d.stage == kLifeStageEntry && d.stage_end_ms != 0 && now >= d.stage_end_ms) {
        d.stage = still_defeated ? kLifeStageLoop : kLifeStageStandUp;
        d.play_requested = true;
        d.playing = false;
        d.stage_end_ms = 0;
        d.status = still_defeated ? u"local-defeated-loop-transition" : u"local-defeated-standup-transition";
    } else if (d.playing && d.stage == kLifeStageStandUp && d.stage_end_ms != 0 && now >= d.stage_end_ms) {
        d.stage = kLifeStageNone;
        d.play_requested = d.playing = false;
        d.stage_end_ms = d.standup_end_ms = 0;
        d.direction = 0;
        d.status = u"local-defeated-standup-complete";
    }

    // Besides a requested play there are two reasons to go on: a loop due for its check, and a
    // root motion mode still to be given back. On other calls the mesh is not even looked up.
    const bool watchdog = d.stage == kLifeStageLoop && d.playing && now >= d.watchdog_ms;
    const bool restore = d.stage == kLifeStageNone && d.mode_saved && !still_defeated;
    if (!d.play_requested && !watchdog && !restore) return;
    if (d.play_requested && now < d.next_play_ms && !watchdog && !restore) return;
    UObject* mesh = local_mesh(pawn);
    UObject* instance = is_live_object(mesh) ? get_anim_instance(mesh) : nullptr;
    if (!is_live_object(mesh) || !is_live_object(instance)) {
        d.status = u"local-life-mesh-or-anim-unavailable";
        d.next_play_ms = now + 250;
        return;
    }
    if (is_single_node_instance(instance)) {
        d.status = u"local-life-single-node-refused";
        d.next_play_ms = now + 500;
        return;
    }
    if (restore) {
        restore_root_motion(d, instance);
        return;
    }
    if (watchdog) {
        d.watchdog_ms = now + 200;
        ++d.watchdog_checks;
        // On the same instance a montage that stopped is restarted, and an unknown answer changes
        // nothing until the next check 200 ms later. A different instance never got the montage,
        // so the loop is requested there. Either request is played further down in this call.
        if (instance == d.playing_instance) {
            const std::optional<bool> playing = montage_is_playing(instance, d.montage_playing);
            if (!playing) {
                d.status = u"local-defeated-loop-watchdog-unavailable";
            } else if (!*playing) {
                ++d.watchdog_restarts;
                d.next_play_ms = now;
                d.status = u"local-defeated-loop-watchdog-restart";
                d.play_requested = true;
                d.playing = false;
            }
        } else {
            ++d.loop_rebinds;
            d.status = u"local-defeated-loop-rebind";
            d.play_requested = true;
            d.playing = false;
        }
        if (!d.play_requested) return;
    }
    if (!d.play_requested || d.stage == kLifeStageNone || now < d.next_play_ms) return;

    // Play the stage's montage.
    const bool transient = !still_defeated && now < d.transient_end_ms && (d.stage == kLifeStageEntry || d.stage == kLifeStageStandUp);
    const float rate = transient ? 1.25f : 1.0f;
    const std::uint8_t direction = d.direction > 3 ? 0 : d.direction;
    AnimAssetEntry montage;
    std::int32_t default_ms = 0;
    switch (d.stage) {
        case kLifeStageLoop:
            montage = d.slots[1];
            default_ms = 11100;
            break;
        case kLifeStageStandUp:
            montage = d.slots[2];
            default_ms = transient ? 4480 : 5600;
            break;
        default: {
            static constexpr std::int32_t kTransientMs[4] = {1947, 1920, 2133, 2133};
            // Only the short knockdown falls in the direction of the hit, and only once that
            // montage is loaded; otherwise the forward entry stands in.
            montage = transient && entry_loaded(d.directional[direction]) ? d.directional[direction] : d.slots[0];
            default_ms = transient ? kTransientMs[direction] : 2433;
            break;
        }
    }
    if (!entry_loaded(montage)) {
        d.status = u"local-life-montage-waiting-preload";
        d.next_play_ms = now + 250;
        return;
    }
    // The mode is saved once per instance. Saving it again for the loop or the stand-up would take
    // the 1 written here for the original, and the restore would leave root motion ignored.
    if (!d.mode_saved || d.saved_instance != instance) {
        std::uint8_t mode = read_byte_property(instance, u"RootMotionMode").value_or(0);
        // A knockback still owed this instance's mode hands over the mode from before it.
        if (const std::optional<std::uint8_t> before = take_hit_root_motion(hand_off, instance)) mode = *before;
        // Recorded only when one of the two writes succeeded, so there is nothing to restore for a
        // mode that was never changed.
        if (set_root_motion_mode(instance, 1, u"local defeated ignore root motion") ||
            set_byte_property_by_name(instance, u"RootMotionMode", 1)) {
            d.saved_instance = instance;
            d.saved_mode = mode;
            d.mode_saved = true;
        }
    }
    float length = 0.0f;
    if (!montage_play(instance, montage.object, rate, 0.0f, true, length)) {
        d.status = u"local-life-montage-play-failed";
        d.next_play_ms = now + 250;
        return;
    }
    ++d.plays;
    d.play_requested = false;
    d.playing = true;
    d.playing_loop = d.stage == kLifeStageLoop;
    d.playing_instance = instance;
    d.montage_playing = montage.object;
    d.next_play_ms = 0;
    d.watchdog_ms = now + 1000;
    // A length of 2.5 s at rate 1.25 gives 2000 ms. A length that is not finite or is 0.05 s or
    // less falls back to the default, which needs no division by the rate.
    const std::uint64_t duration = std::isfinite(length) && length > 0.05f ? static_cast<std::uint64_t>(length / rate * 1000.0f)
                                                                           : static_cast<std::uint64_t>(default_ms);
    switch (d.stage) {
        case kLifeStageEntry: {
            const std::uint64_t early = transient ? 100 : 450;
            // The entry is cut short so that the next montage starts before it has run out: 2433
            // ms becomes 1983. A duration no longer than the cut is kept whole, as the unsigned
            // subtraction would otherwise wrap or leave nothing.
            d.stage_end_ms = now + (duration > early ? duration - early : duration);
            d.status = transient ? u"local-transient-knockdown-entry-active" : u"local-defeated-entry-active";
            break;
        }
        // The loop gets no end time; the watchdog set above looks after it instead.
        case kLifeStageLoop:
            d.status = u"local-defeated-loop-active";
            break;
        default:
            d.stage_end_ms = d.standup_end_ms = now + duration;
            d.status = transient ? u"local-transient-knockdown-standup-active" : u"local-defeated-standup-active";
            break;
    }
}

// Starts a fresh record for this knockback while the three counters carry on. The montage must not
// be null, since its name is read here; handle and name later prove that the pointer still means
// the same object.
void record_local_knockback(LocalDefeatedState& d, UObject* instance, UObject* montage, std::uint64_t release_ms, std::uint64_t end_ms) {
    LocalKnockbackLoop& k = d.knockback;
    const std::uint32_t starts = k.starts, ends = k.ends, failures = k.failures;
    k = {};
    k.starts = starts + 1;
    k.ends = ends;
    k.failures = failures;
    k.instance = instance;
    k.montage = montage;
    k.montage_handle = make_weak_object_handle(montage);
    try {
        k.montage_name = montage->GetFullName();
    } catch (...) {
        // Without a name the montage could not be recognised later, so the zero handle leaves
        // end_requested false and no jump to the end section is tried.
        k.montage_handle = 0;
    }
    k.end_requested = k.montage_handle != 0;
    k.not_before_ms = release_ms;
    k.clear_ms = end_ms;
}

void end_local_knockback_loop(LocalDefeatedState& d, HitRootMotionOverride& hand_off, UObject* pawn, std::uint64_t now) {
    LocalKnockbackLoop& k = d.knockback;
    if (!k.end_requested) {
        // With no end outstanding, the record is kept for 500 ms past the knockback's end and then
        // emptied, apart from its counters.
        if (k.clear_ms != 0 && now >= k.clear_ms + 500) {
            const std::uint32_t starts = k.starts, ends = k.ends, failures = k.failures;
            k = {};
            k.starts = starts;
            k.ends = ends;
            k.failures = failures;
        }
        return;
    }
    if (now < k.not_before_ms || now < k.next_attempt_ms) return;
    UObject* instance = get_anim_instance(local_mesh(pawn));
    // The jump is made only if the pawn still has the instance that played the knockback and the
    // montage is still the same object; otherwise the record is given up below.
    if (is_live_object(instance) && instance == k.instance && object_handle_matches_name(k.montage, k.montage_handle, k.montage_name)) {
        ++k.attempts;
        if (montage_jump_to_section(instance, k.montage, u"LoopEnd")) {
            k.end_requested = false;
            ++k.ends;
            d.status = u"local-knockback-loop-end";
            return;
        }
        ++k.failures;
        // Tries are at least 50 ms apart, and the fourth failure stops the montage instead. The
        // root motion mode is due back 350 ms later, just after the 0.3 passed to montage_stop,
        // taken as seconds of blending.
        if (k.attempts > 3) {
            montage_stop(instance, k.montage, 0.3);
            k.end_requested = false;
            schedule_hit_root_motion_restore(hand_off, instance, now + 350);
            d.status = u"local-knockback-loop-end-fallback-stop";
        } else {
            k.next_attempt_ms = now + 50;
            d.status = u"local-knockback-loop-end-retry";
        }
        return;
    }
    // The instance or montage is no longer the recorded one, so the mode owed to the old instance
    // is forgotten with it. This counts as a failure, and the emptied record keeps later calls
    // from trying again.
    forget_hit_root_motion(hand_off, k.instance);
    const std::uint32_t starts = k.starts, ends = k.ends, failures = k.failures + 1;
    k = {};
    k.starts = starts;
    k.ends = ends;
    k.failures = failures;
    d.status = u"local-knockback-owner-changed";
}

}  // namespace VekMP
