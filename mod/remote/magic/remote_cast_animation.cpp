// A remote player's spell cast state onto its proxy: cast-in, one charge loop per level (with a
// one-shot bridge when the level rises during a loop), the release; terminal states end the cast
// visual, and a newer cast waits behind a running launch. Between casts the readied rune's idle
// loops.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/remote_state.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {


// A start sets visualPending and clears visualActive, so a cast whose montage is not bound yet
// already counts as running here.
bool cast_visual_active(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }
bool remote_cast_animation_looped(const RemotePlayerState& r) { return (r.actionFlags & 0x8) != 0; }

// Leaves the pending and active flags alone. With the event id at 0 no later state matches as the
// same cast, since a state with cast id 0 is refused before that comparison.
void clear_cast_fields(RemotePlayerState& r) {
    r.actionType = r.phase = 0;
    r.visualEventId = r.montageId = 0;
}

// The window of the asset the state shows.
struct CastWindow {
    UObject* object = nullptr;
    std::uint32_t id = 0;
    float start = 0.0f, end = 0.0f;
    std::uint32_t ms = 0;
    std::uint8_t phase = 0;
    bool loop = false, bridge = false;
};

}  // namespace

namespace {

// Works in a fixed order: refusals, waits, terminal phases, hold-backs, then the choice of a
// window and its start on the record. True means the state is dealt with, even when nothing new is
// shown; false leaves it for apply_pending_remote_cast_state to offer again. Terminal phases
// return before the assets are looked at, so a cast can end while its montage is not loaded.
bool apply_cast_state(const RemoteContext& ctx, RemotePlayerState& r, const std::uint8_t* s, bool chained) {
    CastPresentation& c = ctx.state(r).cast;
    ActionPresentation& a = ctx.state(r).action;
    MagicAssetCache& cache = ctx.presentation->magic_assets;
    std::u16string& status = ctx.presentation->action_stages.magic;
    const std::uint64_t now = remote_tick_ms();
    const std::uint32_t player = read_le<std::uint32_t>(s, 7), cast = read_le<std::uint32_t>(s, 11);
    const std::uint64_t server_ms = read_le<std::uint64_t>(s, 15);
    const std::uint16_t spell = read_le<std::uint16_t>(s, 35), flags = read_le<std::uint16_t>(s, 42);
    const std::uint8_t phase = s[37], result = s[38], level = s[41];
    const float charge = read_le<float>(s, 44);
    const RemoteCastProfile* profile = find_remote_cast_profile(spell);
    // The slot check keeps the spell a valid index into the cache arrays used below, which hold
    // kSpellSlots entries.
    if (!ctx.settings.magic_replication || player == 0 || player != r.player_id || cast == 0 || profile == nullptr || spell >= kSpellSlots)
        return false;

    const bool is_cast = r.actionType == kActionCast;
    const bool same = is_cast && r.visualEventId == cast;
    const bool releasing = is_cast && r.phase == kPhaseCastRelease && cast_visual_active(r);
    // The signed difference keeps cast ids in order across a wrap of the 32-bit counter: cast 2
    // after cast 0xFFFFFFFF gives 3, so it still counts as newer.
    const std::int32_t delta = is_cast ? static_cast<std::int32_t>(cast - r.visualEventId) : 0;
    // Refused rather than taken, so the state is not recorded as applied and can be shown once the
    // hit reaction is over.
    if (r.actionType == kActionHitReact && cast_visual_active(r)) return false;
    const bool rejected = result == 2;
    const bool cast_phase = phase >= 2 && phase <= 6;

    if (a.moving_cast && !rejected && cast_phase) {
        status = u"remote-cast-buffered-behind-moving-locomotion";
        return true;
    }
    // A newer cast waits for the running launch.
    if (!chained && releasing && delta > 0 && !rejected && cast_phase) {
        const std::uint32_t deferred_cast = read_le<std::uint32_t>(r.deferred_visual_state.data(), 11);
        // The slot belongs to the first cast that waits, and later states of that cast replace its
        // earlier ones. With cast 7 launching, the charge of cast 8 overwrites the cast-in of cast
        // 8, but a state of cast 9 does not displace it.
        if (!(r.deferredVisualPending && deferred_cast != 0 && deferred_cast != cast)) std::memcpy(r.deferred_visual_state.data(), s, 96);
        r.deferredVisualPending = true;
        ++c.transition_deferrals;
        status = u"remote-cast-phase-deferred-behind-launch";
        return true;
    }
    // Terminal states.
    if (rejected || phase == 7) {
        // Remembered so that a release of this cast arriving late is dropped further down instead
        // of being played after its end.
        c.last_terminal_cast = cast;
        // A cast that ends while it still waits behind a launch must not start when that launch is
        // over.
        if (r.deferredVisualPending && read_le<std::uint32_t>(r.deferred_visual_state.data(), 11) == cast) {
            reset_cast_record(r.deferred_visual_state);
            r.deferredVisualPending = false;
        }
        if (same) {
            restore_remote_ground_overlay(ctx, r);
            clear_cast_fields(r);
        }
        return true;
    }
    if (phase == 8) {
        // The record's own latest state, which need not be the one passed in: it tells whether
        // this cast was released before it ended.
        const std::uint8_t* latest = r.spell_cast_state.data();
        const bool latest_release = read_le<std::uint32_t>(latest, 7) == player && read_le<std::uint32_t>(latest, 11) == cast &&
                                    read_le<std::uint16_t>(latest, 35) == spell && latest[38] == 1 && (latest[37] == 5 || latest[37] == 6);
        if (same && spell != 2 && r.phase == kPhaseCastStart && cast_visual_active(r) && latest_release) {
            ++c.transition_deferrals;
            status = u"remote-cast-terminal-deferred-behind-cast-in";
        } else if (same && r.phase == kPhaseCastRelease && cast_visual_active(r)) {
            // The release plays on.
        } else if (releasing && delta > 0) {
            ++c.transition_deferrals;
            status = u"remote-newer-cast-terminal-deferred";
        } else if (same) {
            restore_remote_ground_overlay(ctx, r);
            clear_cast_fields(r);
        }
        c.last_terminal_cast = cast;
        return true;
    }
    // A release of a cast that has already ended is taken without being shown, so its launch does
    // not play again.
    if ((phase == 5 || phase == 6) && cast == c.last_terminal_cast) return true;

    // The assets.
    preload_magic_assets(ctx);
    // May be null or no longer live until the preload has reached this column, hence the check of
    // both the object and its id before use.
    UObject* montage = cache.columns[spell][kCastMontageColumn];
    const std::uint32_t montage_id = cache.montage_ids[spell];
    const bool montage_usable = is_live_object(montage) && montage_id != 0;
    UObject* alternate = cache.columns[spell][kAlternateMontageColumn];
    const bool alternate_usable = profile->columns[kAlternateMontageColumn] != nullptr && is_live_object(alternate) &&
                                  cache.alternate_ids[spell] != 0;
    const bool fallback = spell == 2 && !montage_usable;

    const CastSection& section = profile->levels[cast_charge_section(*profile, spell, level, charge)];
    // A level reached during a charge loop bridges from where the loop is to the new level's end.
    CastWindow bridge;
    // Example with spell 5: the first loop runs from 1.3333 to 1.5 s and the second level ends at
    // 2.5 s. With the binding at 1.4 s the bridge plays 1.4 to 2.5 s once, in 1100 ms, and so
    // covers the gap between the two sections. The 0.05 s margin keeps a repeated state of the
    // same level from starting one.
    if ((phase == 3 || phase == 4) && montage_usable && same && r.phase == 13 && remote_cast_animation_looped(r) && r.montageId == montage_id &&
        section.end > r.visualSegmentEnd + 0.05f) {
        const float from = std::clamp(a.binding.position, r.visualSegmentStart, r.visualSegmentEnd);
        bridge = {montage, montage_id, from, section.end, static_cast<std::uint32_t>(std::max((section.end - from) * 1000.0f, 1.0f)), 12,
                  false, true};
    }
    // Hold-backs: the cast-in plays to its end before a charge (and before the release of spells
    // other than the fire bolt, or after a bridge).
    const std::int64_t elapsed = std::max<std::int64_t>(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(r.actionStartMs), 0);
    // The start time may lie up to 250 ms ahead of now, so the elapsed time is held at 0 or above;
    // a cast-in that has not begun yet counts as running.
    const bool cast_in_running = same && r.phase == kPhaseCastStart && cast_visual_active(r) && elapsed < static_cast<std::int64_t>(r.durationMs);
    if ((phase == 3 || phase == 4) && cast_in_running) return true;
    if ((phase == 5 || phase == 6) && cast_in_running && (r.actionInteraction == 2 || spell != 2)) return true;
    const std::uint32_t start_pick = montage_usable ? montage_id : cache.rune_ids[kFireboltInRow];
    // With the montage, the cast-in and the charge loop share one id. A cast-in state that arrives
    // after the loop has begun would otherwise throw the same cast back to its beginning.
    if (phase == 2 && same && r.phase == 13 && start_pick != 0 && r.montageId == start_pick) return true;

    // The window.
    CastWindow w;
    // Each fallback phase is an asset of its own, played from 0 to its full length; a length of
    // 0.8666667 s becomes 867 ms. A sequence that is not live gives a null object, which the check
    // after the window choice turns down.
    const auto whole = [&](int row, std::uint8_t phase_value, bool loop) {
        const RuneSequenceRow& rune = rune_sequence_row(row);
        w = {rune_sequence(cache, row), cache.rune_ids[row], 0.0f, rune.length_s,
             static_cast<std::uint32_t>(std::lround(rune.length_s * 1000.0f)), phase_value, loop, false};
    };
    if (phase == 2) {
        // With flag 0x80 the cast-in is skipped: the state goes straight to the charge loop, and
        // the cast-in sound below stays silent too.
        if (montage_usable && (flags & 0x80) != 0) {
            w = {montage, montage_id, section.start, section.end, section.ms, 13, true, false};
        } else if (montage_usable) {
            w = {montage, montage_id, profile->cast_in.start, profile->cast_in.end, profile->cast_in.ms, 12, false, false};
        } else if (fallback) {
            whole(kFireboltInRow, 12, false);
        }
    } else if (phase == 3 || phase == 4) {
        if (bridge.bridge) {
            w = bridge;
        } else if (montage_usable) {
            w = {montage, montage_id, section.start, section.end, section.ms, 13, true, false};
        } else if (fallback) {
            whole(kFireboltChargeRow, 13, true);
        }
    } else if (phase == 5 || phase == 6) {
        // The alternate release is a separate montage with its own time line, so its window starts
        // at 0 rather than where the charge sections end.
        if (alternate_usable) {
            const CastSection& alt = profile->alternate_release;
            w = {alternate, cache.alternate_ids[spell], alt.start, alt.end, alt.ms, kPhaseCastRelease, false, false};
        } else if (montage_usable) {
            w = {montage, montage_id, profile->release.start, profile->release.end, profile->release.ms, kPhaseCastRelease, false, false};
        } else if (fallback) {
            whole(kFireboltLaunchRow, kPhaseCastRelease, false);
        }
    } else {
        return false;
    }
    // False keeps the state unrecorded, so the spell pass tries it again after further preload
    // steps.
    if (!is_live_object(w.object) || w.id == 0) {
        status = u"remote-cast-animation-asset-pending";
        return false;
    }

    // Sounds, once per cast.
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
    if (is_live_object(mesh)) {
        // The cast id is stored only when the play call reports success, so a failed sound gets
        // another try with the next state of this cast that comes this far.
        if (phase == 2 && (flags & 0x80) == 0 && c.cast_in_sound_cast != cast &&
            play_fmod_event_attached(cache.columns[spell][kCastInSound], mesh))
            c.cast_in_sound_cast = cast;
        if (phase == 5 && c.launch_sound_cast != cast && play_fmod_event_attached(cache.columns[spell][kLaunchSound], mesh))
            c.launch_sound_cast = cast;
    }

    // Repeated states of a running phase stop here; going on would move the start time and disturb
    // the playback.
    if (same && r.phase == w.phase && r.montageId == w.id && std::fabs(r.visualSegmentStart - w.start) <= 0.001f &&
        std::fabs(r.visualSegmentEnd - w.end) <= 0.001f && cast_visual_active(r))
        return true;

    // Start: the state's server time when it is recent and not far ahead.
    std::uint64_t start = now;
    if (ctx.server_clock_known && server_ms != 0) {
        const double t = static_cast<double>(server_ms) + ctx.server_clock_offset_ms;
        // A one-shot may start at most sync_cap_ms in the past, a loop up to its own length and at
        // least 100 ms. For the fire bolt cast-in of 867 ms with a cap of 125 and now at 10000,
        // times from 9875 to 10250 are used; 9700 falls back to now.
        const double window = w.loop ? std::max<double>(w.ms, 100.0) : std::min<double>(w.ms, profile->sync_cap_ms);
        if (std::isfinite(t) && t >= std::max(static_cast<double>(now) - window, 0.0) && t <= static_cast<double>(now) + 250.0)
            start = static_cast<std::uint64_t>(t);
    }

    // In place while the binding still plays this montage; else a new binding.
    const ActionBinding& b = a.binding;
    bool in_place = false;
    if (is_cast && r.montageId == w.id) {
        // Nothing is bound yet, so the waiting request can simply take the new window.
        if (r.visualPending && !r.visualActive) {
            in_place = true;
        } else if (r.visualActive) {
            // The pointer alone is not enough: the handle and name must still match too, in case
            // the object was replaced at the same address.
            in_place = b.asset == w.object && object_handle_matches_name(b.asset, b.asset_handle, b.asset_name);
        }
    }
    // Saved before the reset and put back after it, so the action keeps its id across a new
    // binding.
    const std::uint32_t action_id = r.actionId;
    if (!in_place) {
        reset_remote_action_state(ctx, r);
        r.actionId = action_id;
    }
    r.actionType = kActionCast;
    r.phase = w.phase;
    r.actionWeapon = 9;
    r.actionStance = r.actionAttackCount = 0;
    // The value 2 marks a bridge; the hold-back above reads it so that even a fire bolt release
    // waits for the bridge to end.
    r.actionInteraction = w.bridge ? 2 : (flags & 0x80) != 0 ? 1 : 0;
    r.visualEventId = cast;
    r.durationMs = w.ms;
    r.actionItemId = 0;
    r.montageId = w.id;
    r.actionVisual = w.phase;
    r.actionServerMs = server_ms;
    r.actionStartMs = start;
    r.actionReceivedMs = now;
    r.renderedPosition = w.start;
    r.visualSegmentStart = w.start;
    r.visualSegmentEnd = w.end;
    r.actionFlags = w.loop ? 0x8 : 0;
    r.endPhaseReached = r.recoveryToLocomotion = false;
    // In place, the flags stay as they are: an active binding goes on and only its window changes,
    // as from cast-in to charge loop.
    if (!in_place) {
        r.visualPending = true;
        r.visualActive = false;
    }
    r.animationPassArmed = true;
    const std::u16string name(combat_phase_name(w.phase));
    ctx.presentation->remote_action_status = u"remote-Cast-" + name;
    status = u"remote-cast-visual-" + name + (in_place ? u"-in-place" : u"-bind");
    return true;
}

}  // namespace

bool apply_remote_cast_animation(const RemoteContext& ctx, RemotePlayerState& r, const std::uint8_t* s, bool chained) {
    const bool taken = apply_cast_state(ctx, r, s, chained);
    // A chained state skips the wait behind a launch and is not recorded here. An unchained one is
    // recorded only when taken.
    if (taken && !chained) std::memcpy(ctx.state(r).cast.applied_state.data(), s, 96);
    return taken;
}

void apply_pending_remote_cast_state(const RemoteContext& ctx, RemotePlayerState& r) {
    const std::uint8_t* s = r.spell_cast_state.data();
    if (read_le<std::uint32_t>(s, 7) != r.player_id || read_le<std::uint32_t>(s, 11) == 0) return;
    // All 96 bytes are compared, so a change in the charge alone is enough to have the state
    // applied again.
    if (std::memcmp(s, ctx.state(r).cast.applied_state.data(), 96) == 0) return;
    apply_remote_cast_animation(ctx, r, s, false);
}

bool apply_remote_rune_ready_animation(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh) {
    MagicAssetCache& cache = ctx.presentation->magic_assets;
    if (!ctx.settings.magic_replication || !is_live_object(mesh) || !remote_spell_cast_active(r)) return false;
    preload_magic_assets(ctx);
    UObject* idle = rune_sequence(cache, kRuneReadyRow);
    const std::uint32_t idle_id = cache.rune_ids[kRuneReadyRow];
    if (idle == nullptr) {
        ctx.presentation->action_stages.magic = u"remote-rune-ready-asset-pending";
        return false;
    }
    // The idle already loops, so it is left alone; a reset on each call would restart it.
    if (r.actionType == kActionCombatStance && r.actionWeapon == 9 && r.montageId == idle_id && remote_cast_animation_looped(r) && cast_visual_active(r)) return true;
    // The low 30 bits come from the loadout and bit 30 is set, so the id is never 0: a loadout
    // value of 5 gives 0x40000005.
    const std::uint32_t id = (read_le<std::uint32_t>(r.weapon_loadout.data(), 11) & 0x3FFFFFFFu) | 0x40000000u;
    reset_remote_action_state(ctx, r);
    const std::uint64_t now = remote_tick_ms();
    r.actionType = kActionCombatStance;
    r.phase = kPhaseCombatStance;
    r.actionWeapon = 9;
    r.actionId = r.visualEventId = id;
    // The length of the idle sequence, 6.1666665 s in the rune table, in whole milliseconds;
    // change both together.
    r.durationMs = 6167;
    r.montageId = idle_id;
    r.actionStartMs = r.actionReceivedMs = now;
    r.actionFlags = 0x8;
    r.visualPending = true;
    r.visualActive = false;
    r.animationPassArmed = true;
    ctx.presentation->action_stages.magic = ctx.presentation->remote_action_status = u"remote-rune-ready-pending";
    return true;
}

}  // namespace VekMP
