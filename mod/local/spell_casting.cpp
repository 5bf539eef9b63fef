// The local spell cast tracker: from the movement action (12 casting, 13 launching), the spell in
// hand and the native projectile spawns it turns a cast into CastStart, Charging, Release or
// Cancel intents, infers releases the game's samples skipped and repeats a held Fire Bolt.

#include <algorithm>
#include <cstdio>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/local/magic.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

constexpr std::uint16_t kFireBolt = 2, kIceBolt = 7, kIceBlock = 11;

// Spells 5 and 6 count as one: 6 is mapped to 5 on both sides, so (6, 5) matches while (6, 7) does
// not.
bool same_spell(std::uint16_t a, std::uint16_t b) {
    const auto norm = [](std::uint16_t s) { return s == 6 ? std::uint16_t{5} : s; };
    return norm(a) == norm(b);
}

// These action values abort a launched cast even while the spell is still in hand, and they also
// block an inferred release.
bool interrupting(std::uint8_t action) {
    return action == 3 || action == 4 || action == 6 || action == 7 || action == 8 || action == 14;
}

// Release spacing of a spell (its cast length) and the lead before a release may go out.
std::uint64_t release_spacing(const SpellEntry* spell) { return spell != nullptr ? spell->h_ms : 550; }
// The lead is 70 ms shorter than the charge base and at least 1: a base of 300 gives 230, a base
// of 50 gives 1. Without a spell entry it is a fixed 280.
std::uint64_t release_lead(const SpellEntry* spell) {
    if (spell == nullptr) return 280;
    return spell->charge_base_ms < 71 ? 1 : spell->charge_base_ms - 70;
}

// All bits of the mask must be set. A true result also proves that the spell is not null, which
// the charging step relies on.
bool spell_casting_has(const SpellEntry* spell, std::uint16_t mask) { return spell != nullptr && (spell->flags & mask) == mask; }

void stage(ServerSession& session, std::u16string_view text) { session.local_cast.magic_stage = std::u16string(text); }

std::string spell_casting_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The charge of a cast back to its start (level 1, nothing charged or sent).
void clear_charge(LocalMagicState& m) {
    m.observedLevel = 1;
    m.levelCap = 0;
    m.observedCharge = 0;
    m.lastChargingMs = 0;
    m.lastSentLevel = 1;
    m.lastSentCharge = 0;
}

}  // namespace

// Drops the active cast without telling the server, so a caller with an open cast sends its cancel
// first. The serial and the last release time stay: the next cast needs a new id, and a repeat is
// spaced from that release. An empty reason leaves the stage text alone.
void reset_local_cast_state(ServerSession& session, LocalMagicState& m, LocalSpellCastState& spell, std::u16string_view reason,
                            bool keep_repeat) {
    LocalCastState& cast = session.local_cast;
    cast.activeCastId = 0;
    cast.activeRepeat = false;
    if (!keep_repeat) {
        cast.repeatPending = false;
        cast.repeatReadyMs = 0;
    }
    spell.cast_started = false;
    m.lockedCastId = m.lockedPlayerId = 0;
    m.castStartMs = 0;
    cast.launchObserved = false;
    cast.launchMs = 0;
    cast.released = cast.releaseObserved = m.actionReleaseSent = false;
    clear_charge(m);
    if (!reason.empty()) stage(session, reason);
}

// Opens a new cast under a fresh id and sends its CastStart. Everything known about the previous
// cast is overwritten, so callers decide beforehand whether that one still has to be finished. The
// result is whether the CastStart was sent.
bool begin_magic_cast_intent(MagicContext& ctx, RC::Unreal::UObject* pawn, bool launching, bool repeat, std::uint64_t ready_ms) {
    LocalMagicState& m = ctx.magic;
    LocalCastState& cast = ctx.session.local_cast;
    const std::uint64_t now = ctx.session.services().tick_ms();
    // Zero means no cast in activeCastId, so the serial skips it when it wraps.
    if (++m.castSerial == 0) m.castSerial = 1;
    cast.activeCastId = m.castSerial;
    m.castStartMs = now;
    m.lockedCastId = m.lockedPlayerId = 0;
    cast.launchMs = 0;
    clear_charge(m);
    send_weapon_loadout(ctx, true);
    cast.activeRepeat = repeat;
    // The id stays set even when this send fails. Later steps therefore test cast_started as well
    // as the id before they send anything for the cast.
    ctx.spell.cast_started = send_magic_cast_intent(ctx, pawn, kMagicCastStart, cast.activeCastId, repeat);
    cast.launchObserved = launching;
    if (launching) cast.launchMs = now;
    cast.released = cast.releaseObserved = m.actionReleaseSent = false;
    if (ctx.spell.cast_started) {
        cast.repeatPending = false;
        // For a repeat this is the earliest release time; the release step holds the cast back
        // until then.
        cast.repeatReadyMs = repeat ? ready_ms : 0;
        if (repeat) ++m.repeatStarts;
    } else if (repeat) {
        cast.repeatPending = true;
        cast.repeatReadyMs = now + 75;
    }
    return ctx.spell.cast_started;
}

// Runs once per movement sample and works on the change from the previous action to this one. The
// order of the steps matters: spawns are consumed first, then launches are noted or inferred, then
// the release is tried, and only after that may an abort or the end of the action reset the cast.
// A step may thus rely on what an earlier one set in the same sample.
void track_local_spell_cast(MagicContext& ctx, RC::Unreal::UObject* pawn, std::uint8_t action) {
    ServerSession& session = ctx.session;
    LocalMagicState& m = ctx.magic;
    LocalSpellCastState& spell_state = ctx.spell;
    LocalCastState& cast = session.local_cast;
    if (!session.magic_replication || !is_live_object(pawn)) return;
    const std::uint64_t now = session.services().tick_ms();
    const bool casting = action == 12 || action == 13;
    const std::uint8_t previous = m.previousMovementAction;
    // Stored before the first-sample return, so the next call compares against this action.
    m.previousMovementAction = action;

    // Spell hold across the transition from the loadout.
    if (casting && spell_state.spell_kind == 0 && m.lastLoadoutSpell != 0) {
        // When the spell kind already reads 0 as the cast begins, the kind last sent with the
        // loadout stands in for it; otherwise the cast would have no spell entry for its timing
        // and flags.
        spell_state.spell_kind = m.lastLoadoutSpell;
        spell_state.kind_seen_ms = now;
        stage(session, u"spell-transition-preserved");
    } else if (!casting && !ctx.spellInHand && spell_state.kind_seen_ms != 0 && now >= spell_state.kind_seen_ms &&
               now - spell_state.kind_seen_ms >= 2000) {
        // The kind is kept for two seconds after it was last seen, so a short gap with no spell in
        // hand does not lose it.
        spell_state.spell_kind = 0;
    }
    cast.movement_action = action;
    send_weapon_loadout(ctx, casting && spell_state.spell_kind != m.lastLoadoutSpell);

    // The first sample has no real previous action. A cast already under way is opened here, with
    // its launch noted if the action is 13, and the transition checks start with the next sample.
    if (!m.started) {
        m.started = true;
        if (casting) begin_magic_cast_intent(ctx, pawn, action == 13, false, 0);
        return;
    }
    const std::uint16_t detected = spell_state.spell_kind;
    const SpellEntry* spell = detected != 0 ? find_spell_by_id(detected) : nullptr;
    const std::uint64_t d = release_spacing(spell);
    const std::uint32_t counted = spell_state.spawn_serial.load();
    // Taken before the loop below consumes the spawns and kept for the whole sample. When it is
    // true, the guesses made from action changes alone stand back, so one projectile does not also
    // produce an inferred release or repeat.
    const bool native_evidence = m.spawnConsumed != counted || (detected == kFireBolt && m.spawnsForAction != 0);

    // Cast start.
    if (action == 12 && previous != 12 && previous != 13) {
        cast.repeatPending = false;
        // The spawn count survives a new cast within 2500 ms of the last release. It starts over
        // when there was no release, when that release is older, or when the clock reads earlier
        // than it.
        if (m.lastReleaseMs == 0 || now < m.lastReleaseMs || now - m.lastReleaseMs > 2500) m.spawnsForAction = 0;
        begin_magic_cast_intent(ctx, pawn, false, false, 0);
    }

    // Native projectile spawns, one at a time.
    bool consumed_now = false;
    // The serial is loaded again on each pass, so a spawn that arrives during the loop is handled
    // too.
    while (m.spawnConsumed != spell_state.spawn_serial.load()) {
        const std::uint16_t spawned = spell_state.spawned_kind;
        // A spawn after the release belongs to the cast that was already sent. It is counted as a
        // duplicate and must not open another cast; Fire Bolt is exempt because each further bolt
        // is a cast of its own.
        if (cast.released && spawned != kFireBolt) {
            ++m.spawnConsumed;
            m.lifecycleDuplicates.fetch_add(1);
            stage(session, u"spell-projectile-spawn-already-released");
            continue;
        }
        if (!spell_state.cast_started || cast.released) {
            // A Fire Bolt soon after the last release is a repeat. With a spacing of 550 the
            // window is 2500 ms, since 4 × 550 is only 2200; with 700 it is 2800.
            const bool repeat = spawned == kFireBolt && m.lastReleaseMs != 0 && now >= m.lastReleaseMs &&
                                now - m.lastReleaseMs <= std::max<std::uint64_t>(2500, 4 * d);
            // If the CastStart cannot be sent, the spawn stays unconsumed and is tried again on
            // the next sample.
            if (!begin_magic_cast_intent(ctx, pawn, false, repeat, m.lastReleaseMs + d)) break;
        }
        ++m.spawnConsumed;
        ++m.spawnsForAction;
        ++m.lifecycleReleases;
        consumed_now = true;
        // A spawn without a level (0) caps nothing.
        const std::uint8_t spawn_level = spell_state.spawned_level;
        if (spawn_level != 0 && spell != nullptr && same_spell(spawned, detected)) {
            // The cap is the smaller of the spell's levels and the spawn's level: 3 levels and a
            // spawn of level 2 give 2. A spell listed with 0 levels counts as having 1.
            m.levelCap = static_cast<std::uint8_t>(std::min<int>(std::max<int>(spell->charge_levels, 1), spawn_level));
            if (spell_casting_has(spell, kSpellChargeable)) {
                const SpellCharge c = compute_spell_charge(detected, m.castStartMs, now, m.levelCap);
                m.observedLevel = c.level;
                m.observedCharge = c.charge;
            } else {
                m.observedLevel = 1;
                m.observedCharge = 0;
            }
        }
        // The spawn proves the launch, so the release step below can send the release in this same
        // sample once the lead has passed.
        cast.launchObserved = true;
        if (cast.launchMs == 0) cast.launchMs = now;
        stage(session, spawned == kFireBolt ? u"fire-bolt-native-projectile-spawn" : u"spell-native-projectile-spawn");
        session.services().log("magic: native projectile spawn consumed serial=" + std::to_string(m.spawnConsumed) +
                               " spell=" + std::to_string(spawned) + " level=" + std::to_string(m.observedLevel) +
                               " charge=" + spell_casting_number(m.observedCharge) + " cast=" + std::to_string(cast.activeCastId) +
                               " repeat=" + (cast.activeRepeat ? "1" : "0"));
    }

    // Held Fire Bolt.
    if (action == 12 && previous == 13 && !native_evidence && detected == kFireBolt) {
        if (!cast.released) {
            cast.repeatPending = true;
            cast.repeatReadyMs = now;
        } else {
            begin_magic_cast_intent(ctx, pawn, false, true, m.lastReleaseMs != 0 ? m.lastReleaseMs + d : now);
        }
    }
    // Launch sample.
    if (action == 13 && previous != 13 && !native_evidence && cast.activeCastId != 0) {
        cast.launchObserved = true;
        if (cast.launchMs == 0) cast.launchMs = now;
    }
    // Charging.
    if (action == 12 && spell_state.cast_started && !cast.released && cast.activeCastId != 0 && spell_casting_has(spell, kSpellChargeable) &&
        now >= m.castStartMs + spell->charge_base_ms) {
        const SpellCharge c = compute_spell_charge(detected, m.castStartMs, now, m.levelCap);
        m.observedLevel = c.level;
        m.observedCharge = c.charge;
        // Charging messages are at least 150 ms apart. A clock that reads earlier than the last
        // message does not block them.
        const bool quiet = m.lastChargingMs == 0 || now < m.lastChargingMs || now - m.lastChargingMs >= 150;
        // Only progress is worth a message: a higher level, at least 0.1 more charge, or the first
        // time the charge is full. The last case is needed after 0.95, for example, from where a
        // step of 0.1 can no longer be reached.
        const bool grown = c.level > m.lastSentLevel || c.charge >= m.lastSentCharge + 0.1f ||
                           (c.charge >= 0.999f && m.lastSentCharge < 0.999f);
        if (quiet && grown) send_magic_cast_intent(ctx, pawn, kMagicCharging, cast.activeCastId, cast.activeRepeat);
    }

    // Waits and aborts.
    const bool native_match = spell_state.spawn_ms >= m.castStartMs && spell_state.spawn_ms <= now &&
                              same_spell(spell_state.spawned_kind, detected);
    const bool abort_reason = !ctx.spellInHand || interrupting(action);
    const bool launched = cast.launchObserved && cast.launchMs != 0;
    const bool charged_kind = spell_casting_has(spell, kSpellTrackedActors | kSpellChargeable);
    const bool ice_kind = (detected == kIceBolt || detected == kIceBlock) && spell_casting_has(spell, kSpellTrackedActors) &&
                          !spell_casting_has(spell, kSpellChargeable);
    const bool open_cast = spell_state.cast_started && !cast.released && cast.activeCastId != 0;

    // Inferred releases.
    const std::uint64_t lead = release_lead(spell);
    // The action left 12 without a sample of 13, so the launch may have been missed. It is
    // inferred only when the cast has lasted both its lead and 900 ms: with a lead of 230 the 900
    // decides, with 1130 the lead does. A shorter cast is left to the end step, which cancels it.
    if (!casting && previous == 12 && !native_evidence && ctx.spellInHand && !interrupting(action) && open_cast &&
        now >= m.castStartMs + lead && now >= m.castStartMs + 900) {
        if (spell_casting_has(spell, kSpellPersistentOrb) && !spell_casting_has(spell, kSpellChargeable)) {
            // The launch time is not set here: this kind has no wait, and the release step asks
            // only for launchObserved.
            cast.launchObserved = true;
            ++m.inferredReleases;
            stage(session, u"persistent-spell-release-inferred");
            session.services().log("magic: inferred persistent spell release after skipped LaunchingSpell sample");
        } else if (ice_kind) {
            cast.launchObserved = true;
            // Setting the launch time starts the 220 ms wait, which gives the native projectile
            // time to appear before the release goes out.
            if (cast.launchMs == 0) cast.launchMs = now;
            ++m.inferredReleases;
            stage(session, u"native-projectile-release-grace");
            session.services().log("magic: preserving Ice projectile cast for delayed BeginPlay");
        } else if (detected == kFireBolt) {
            cast.launchObserved = true;
            ++m.inferredReleases;
            stage(session, u"fire-bolt-release-inferred");
            session.services().log("magic: inferred Fire Bolt release after skipped LaunchingSpell sample");
        }
    }
    // Evaluated again because the Ice branch above may just have set the launch; its wait must
    // already apply in this sample.
    const bool launched_now = cast.launchObserved && cast.launchMs != 0;
    const bool charged_abort = charged_kind && launched && abort_reason;
    // A launch at 1000 holds the release until 1220, unless a matching spawn arrives or an abort
    // ends the wait.
    const bool charged_wait = charged_kind && launched && !native_match && !abort_reason && now < cast.launchMs + 220;
    const bool ice_abort = ice_kind && launched_now && abort_reason;
    const bool ice_wait = ice_kind && launched_now && !native_match && !abort_reason && now < cast.launchMs + 220;

    // Release.
    const bool repeat_held = cast.activeRepeat && now < cast.repeatReadyMs;
    if (cast.launchObserved && open_cast && now >= m.castStartMs + lead && !repeat_held && !charged_wait && !ice_wait) {
        // The flags change only after a successful send, so a failed release can be tried again
        // while the cast stays open.
        if (send_magic_cast_intent(ctx, pawn, kMagicRelease, cast.activeCastId, cast.activeRepeat)) {
            cast.launchObserved = false;
            cast.released = true;
            cast.launchMs = 0;
            cast.releaseObserved = true;
            m.lastReleaseMs = now;
            ++m.releasesSent;
            // Fire Bolt still in action 12 after its release is being held. The repeat marked here
            // is picked up by the repeat step further down in this same sample.
            if (!native_evidence && action == 12 && detected == kFireBolt) {
                cast.repeatPending = true;
                cast.repeatReadyMs = now;
            }
        }
    }
    // Abort.
    if (charged_abort || ice_abort) {
        if (cast.activeCastId != 0 && spell_state.cast_started && !cast.released)
            send_magic_cast_intent(ctx, pawn, kMagicCancel, cast.activeCastId, cast.activeRepeat);
        reset_local_cast_state(session, m, spell_state,
                               charged_abort ? u"local-charge-release-interrupted" : u"local-delayed-native-release-interrupted", false);
        return;
    }
    // Repeat.
    if (action == 12 && !native_evidence && cast.repeatPending && cast.released && cast.repeatReadyMs <= now) {
        begin_magic_cast_intent(ctx, pawn, false, true, m.lastReleaseMs != 0 ? m.lastReleaseMs + d : now);
    }
    // End of the cast action.
    if (!casting && (previous == 12 || previous == 13) && !consumed_now && !charged_wait && !ice_wait) {
        if (cast.activeCastId != 0 && spell_state.cast_started && !cast.released)
            send_magic_cast_intent(ctx, pawn, kMagicCancel, cast.activeCastId, cast.activeRepeat);
        reset_local_cast_state(session, m, spell_state, u"local-cast-action-ended", false);
    }
}

}  // namespace VekMP
