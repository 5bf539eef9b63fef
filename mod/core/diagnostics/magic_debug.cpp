// The magic diagnostic dump: the local cast capture and authoritative cast state, one remote
// player's cast state and spell visuals (read from its spell presentation), the spell projectile
// slots, the loaded spell assets, the tracked mana potion and the spell message counters.
#include "mod/core/diagnostics/magic_debug.hpp"

#include <utility>
#include <cstring>

#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/magic/remote_spell_state.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/local/magic.hpp"
#include "mod/remote/remote_state.hpp"
#include "platform/time/time.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP {

namespace {

using RC::Unreal::UObject;
using Diag::Fields;


// Takes an untyped pointer so that it fits the various handles kept in the state structures. The
// cast is unchecked: whatever is passed must be null or have been stored as an engine object.
bool live(const void* pointer) { return pointer != nullptr && is_live_object(static_cast<const UObject*>(pointer)); }

// The loadout (type-19 layout) is the player's own and readied (flags bit 1).
bool readied_flag(const std::uint8_t* loadout, std::uint32_t player) {
    // Reads a little-endian 32-bit player id at byte 7 and 16-bit flags at byte 27, so the buffer
    // must hold at least 29 bytes. Flags of 3 pass because 3 & 2 is 2, while flags of 1 fail. A
    // zeroed loadout matches player 0 but still fails on the flag.
    return read_le<std::uint32_t>(loadout, 7) == player && (read_le<std::uint16_t>(loadout, 27) & 2) != 0;
}

}  // namespace

// Builds the whole dump as one JSON object, group by group, from state that other code maintains.
// The "remote" groups all describe the session's selected player. Engine objects are checked for
// liveness before their properties are read, since the stored pointers can outlive their actors
// and components.
std::string magic_debug_text(VekNativeMod& mod) {
    ServerSession& s = mod.session;
    RemotePlayerState& r = s.selected_player_state();
    RemotePresentation& presentation = remote_presentation_of(mod);
    // Stands in when the selected player has no presentation record, so p can be a reference and
    // the code below needs no null tests; its members then show their defaults. It is static so
    // that one unchanging instance serves every call.
    static const RemotePresentationRecord kNoPresentation;
    const RemotePresentationRecord* found = presentation.find(r.player_id);
    const RemotePresentationRecord& p = found != nullptr ? *found : kNoPresentation;
    const LocalMagicState& m = mod.local.magic;
    const LocalSpellCastState& spell = mod.local.spell_cast;
    const LocalCastState& cast = s.local_cast;
    const LocalProjectiles& tracked = mod.local.projectiles;
    const ConsumableAuthority& potion = s.consumables;
    // This clock is compared with the light's expiry and the potion's intent time. The hold age
    // further down uses now_ms() and the rebind block uses remote_now_ms(); each stored time must
    // be compared with the clock it is paired with here.
    const std::uint64_t tick_now = Platform::tick_count_ms();
    const std::uint8_t* loadout = r.weapon_loadout.data();
    // Raw message bytes, read by offset. As used below, the player id is at 7, the cast id at 11,
    // the spell at 35 and the phase at 37. The deferred buffer is read with the same offsets for
    // cast id and phase, so a change of layout affects both.
    const std::uint8_t* state = r.spell_cast_state.data();
    const std::uint8_t* deferred = r.deferred_visual_state.data();

    Fields top;
    top.text("stage", cast.magic_stage).add("enabled", mod.config.magic_replication).add("catalogHash", kCatalogHash);
    const NativeCollisionRing& collisions = tracked.collisions;
    // Serial and consumed values are written side by side, so a gap between them shows events that
    // were published but not yet taken. The collision serial and callback members print the same
    // counter, which appears once more as "worldImpactsPublished", so these three always agree.
    top.object("local", Fields()
                            .add("playerId", s.player_id)
                            .add("detectedSpell", spell.spell_kind)
                            .add("movementAction", cast.movement_action)
                            .add("spellInHand", mod.local.combat.runeInHand)
                            .add("activeCastId", cast.activeCastId)
                            .add("observedLevel", m.observedLevel)
                            .add("observedCharge", m.observedCharge)
                            .add("releaseObserved", cast.releaseObserved)
                            .add("actionReleaseSent", m.actionReleaseSent)
                            .add("inferredReleases", m.inferredReleases)
                            .add("repeatPending", cast.repeatPending)
                            .add("activeRepeat", cast.activeRepeat)
                            .add("repeatReadyMs", cast.repeatReadyMs)
                            .add("lastReleaseMs", m.lastReleaseMs)
                            .add("repeatStarts", m.repeatStarts)
                            .add("repeatRetries", cast.repeatRetries)
                            .add("nativePrelaunchSerial", 0)
                            .add("nativePrelaunchConsumed", 0)
                            .add("nativeProjectileSpawnSerial", spell.spawn_serial.load())
                            .add("nativeProjectileSpawnConsumed", m.spawnConsumed)
                            .add("nativeCollisionSerial", collisions.published)
                            .add("nativeCollisionConsumed", collisions.consumed)
                            .add("nativeCollisionCastId", collisions.last.cast_id)
                            .add("nativeCollisionProjectileId", collisions.last.projectile_id)
                            .add("nativeCollisionCallbacks", collisions.published)
                            .add("nativeCollisionContextRejects", 0)
                            .add("nativeCollisionExpired", collisions.expired)
                            .add("nativeCollisionMatchMisses", collisions.matchMisses)
                            .add("nativeCollisionDeferredToPlayer", collisions.deferredToPlayer)
                            .text("lastCollisionFunction", collisions.last_source)
                            .add("nativePrelaunchesForAction", 0)
                            .add("nativeProjectileSpawnsForAction", m.spawnsForAction)
                            .add("nativeLifecycleStarts", m.castSerial)
                            .add("nativeLifecycleReleases", m.lifecycleReleases)
                            .add("nativeLifecycleDuplicates", m.lifecycleDuplicates.load())
                            .text8("phase", magic_phase_name(cast.phase))
                            .add("mana", cast.mana)
                            .add("maxMana", cast.maxMana));
    // Guards the deferred buffer: its cast id and phase are reported only while a visual is
    // pending. Otherwise 0 and "None" are written, so leftover bytes are not shown as a waiting
    // cast.
    const bool deferred_pending = r.deferredVisualPending;
    const RemoteSpellPresentation& spell_visuals = r.items.spell;
    const PersistentLight& light = spell_visuals.persistent;
    auto* proxy = static_cast<UObject*>(r.proxy_actor);
    // Looked up afresh from the live proxy, so the attachment tests below compare with the mesh
    // the character has now, not with one it had earlier. It is null without a live proxy, and
    // those tests must allow for that.
    UObject* current_mesh = live(proxy) ? find_remote_proxy_character_mesh(proxy) : nullptr;
    Fields remote;
    // The remaining time is subtracted only when the expiry lies ahead, because tick_now is
    // unsigned and the difference would wrap: expiry 5000 at tick 4200 gives 800, expiry 4000
    // gives 0. The persistent light counts as attached when the mesh remembered at its attachment
    // is still the current one, so it turns false after a mesh change. Orb and point light share
    // one success counter.
    remote.add("playerId", r.player_id)
        .add("equippedSpell", read_le<std::uint16_t>(loadout, 23))
        .add("activeCastId", read_le<std::uint32_t>(state, 11))
        .text8("phase", magic_phase_name(state[37]))
        .text("visualAction", combat_action_name(r.actionType))
        .text("visualPhase", combat_phase_name(r.phase))
        .add("visualEventId", r.visualEventId)
        .add("visualAssetId", r.montageId)
        .add("visualSegmentStart", r.visualSegmentStart)
        .add("visualSegmentEnd", r.visualSegmentEnd)
        .add("deferredVisualPending", deferred_pending)
        .add("deferredVisualCastId", deferred_pending ? read_le<std::uint32_t>(deferred, 11) : 0)
        .text8("deferredVisualPhase", deferred_pending ? magic_phase_name(deferred[37]) : "None")
        .add("visualTransitionDeferrals", p.cast.transition_deferrals)
        .add("visualTransitionChains", p.action.cast_chains)
        .add("movingVisualSuppressed", p.action.moving_cast)
        .add("movingVisualSuppressions", p.action.moving_casts)
        .add("movingVisualResumes", 0)
        .add("lastAcceptedCastId", r.lastAcceptedCastId)
        .add("staleCastStatesRejected", r.staleCastStatesRejected)
        .add("persistentSpell", r.persistentSpell)
        .add("persistentCastId", r.persistentCastId)
        .add("persistentRemainingMs", r.persistentExpiryMs > tick_now ? r.persistentExpiryMs - tick_now : 0)
        .add("persistentOrbValid", live(light.orb))
        .add("persistentPointLightValid", live(light.light))
        .add("persistentAttachedToCurrentMesh", live(light.orb) && light.mesh != nullptr && light.mesh == current_mesh)
        .add("persistentOrbSpawns", light.successes)
        .add("persistentPointLightSpawns", light.successes)
        .add("persistentSpawnFailures", light.failures)
        .text("persistentStage", r.spell_visual_status[1]);
    top.object("remote", remote);
    // Each "visible" count is a subset of its "active" count: a slot in use counts as active, and
    // as visible only if its actor is alive too. Three used slots of which one has no actor give 3
    // active and 2 visible.
    int active = 0, visible = 0, own_active = 0, own_visible = 0, burns = 0, attached = 0;
    // as_const makes the loop walk the slots read-only, so that dumping them cannot change the
    // projectile state.
    for (const SpellProjectileSlot& slot : std::as_const(r.spell_projectiles)) {
        if (!slot.live) continue;
        ++active;
        if (live(slot.actor)) ++visible;
    }
    // The same count over the local player's own authoritative slots, kept apart so that the two
    // sides can be compared.
    for (const SpellProjectileSlot& slot : std::as_const(cast.projectiles)) {
        if (!slot.live) continue;
        ++own_active;
        if (live(slot.actor)) ++own_visible;
    }
    // Player id 0 means that no remote player is selected. The burn counts then describe the local
    // impact effects instead.
    const ImpactEffectState& impact = r.player_id != 0 ? r.items.impact : mod.magic_presentation.local_impact;
    for (const BurnEffectEntry& burn : impact.burns) {
        // An entry needs both its in-use mark and a living effect. An entry whose effect has
        // already been destroyed is left out of both counts, so attached burns never exceed active
        // ones.
        if (!burn.in_use || !live(burn.effect)) continue;
        ++burns;
        if (burn.attached) ++attached;
    }
    const MagicAssetCache& assets = presentation.magic_assets;
    const std::uint16_t equipped = read_le<std::uint16_t>(loadout, 23);
    // The equipped id becomes a table row only when it is in range; an id equal to kSpellSlots
    // already gives -1. The row is signed so that it can hold this "no row" value.
    const int row = equipped < kSpellSlots ? equipped : -1;
    // The row test comes first and prevents indexing with -1, so an unknown spell reports its
    // assets as not loaded. The column is not checked and must be one of the table's column
    // constants.
    auto column = [&](int c) { return row >= 0 && live(assets.columns[row][c]); };
    const SpellEffectAssets& effects = mod.magic_presentation.assets;
    const ProjectileVisualCounters& pc = mod.magic_presentation.projectiles;
    // The effect tables are indexed by the equipped id directly, so each is checked against its
    // own size instead of using row. The burn and launch members accept either of two sources. The
    // cast-in and cast-charge members look at fixed Firebolt rows, so they do not depend on the
    // equipped spell.
    top.object("projectiles", Fields()
                                  .add("active", active)
                                  .add("visible", visible)
                                  .add("ownerAuthoritativeActive", own_active)
                                  .add("ownerAuthoritativeVisible", own_visible)
                                  .add("ownerNativeSuppressions", pc.ownerNativeSuppressions)
                                  .add("ownerFallbacks", pc.ownerFallbacks)
                                  .add("handAnchors", pc.handAnchors)
                                  .add("assetsReady", assets.assets_ready)
                                  .add("projectileNiagaraLoaded", equipped < effects.projectile.size() && live(effects.projectile[equipped]))
                                  .add("impactNiagaraLoaded", equipped < effects.impact.size() && live(effects.impact[equipped]))
                                  .add("burnParticleLoaded", live(effects.burn) || live(assets.burn))
                                  .add("chargeNiagaraLoaded", column(kHandEffect))
                                  .add("runeAuraLoaded", live(assets.rune_aura))
                                  .add("runeTrailLoaded", live(assets.rune_trail))
                                  .add("castMontageLoaded", column(kCastMontageColumn))
                                  .add("castInLoaded", live(assets.runes[kFireboltInRow]))
                                  .add("castChargeLoaded", live(assets.runes[kFireboltChargeRow]))
                                  .add("castLaunchLoaded", column(kAlternateMontageColumn) || live(assets.runes[kFireboltLaunchRow]))
                                  .add("activeBurns", burns)
                                  .add("attachedBurns", attached));
    // Counts occupied entries by pointer alone, without a liveness test, so this number describes
    // the tracking table rather than the actors still in the world.
    int tracking = 0;
    for (const LocalSpellActor& actor : tracked.actors)
        if (actor.actor != nullptr) ++tracking;
    top.object("localProjectileTracking", Fields()
                                              .add("active", tracking)
                                              .add("started", tracked.started)
                                              .add("ended", tracked.ended)
                                              .add("worldImpactsPublished", collisions.published)
                                              .add("endPlayIgnored", tracked.endPlayIgnored));
    // The owner and flag tests match readied_flag, with the added condition that spell id 2 is
    // equipped. A readied loadout with any other spell therefore reports the rune as not desired.
    const bool readied = read_le<std::uint32_t>(loadout, 7) == r.player_id && equipped == 2 && (read_le<std::uint16_t>(loadout, 27) & 2) != 0;
    const RuneVisual& rune = spell_visuals.visual;
    const FloatingRune& floating = spell_visuals.floating;
    // The parent is read from the engine, not from remembered state, and only while the root is
    // alive.
    UObject* rune_parent = live(rune.root) ? read_object_property(rune.root, u"AttachParent") : nullptr;
    // The mesh must be non-null before it is compared with the parent; without that test a missing
    // mesh and an unattached rune would be equal nulls and count as attached. The stage texts come
    // from fixed slots of spell_visual_status: 0 for the rune, 1 for the persistent light, 2 for
    // the orbit, 3 for the hand effect, 4 for the body effect and 5 for the cue.
    top.object("remoteRuneVisual", Fields()
                                       .add("desired", readied)
                                       .add("actorValid", live(rune.actor))
                                       .add("rootValid", live(rune.root))
                                       .add("attachedToCurrentMesh", current_mesh != nullptr && rune_parent == current_mesh)
                                       .add("visible", live(rune.actor) && rune.visible)
                                       .add("orbitActive", floating.floating)
                                       .add("returningToHand", floating.returning)
                                       .add("orbitCastId", floating.cast)
                                       .text("orbitStage", r.spell_visual_status[2])
                                       .text("stage", r.spell_visual_status[0])
                                       .add("spawns", rune.spawns)
                                       .add("attachFailures", rune.attach_failures));
    // The in-hand test: a readied loadout of the player whose spell has a hand charge effect. The
    // hold test: the player's own accepted cast of that spell starting, charging or channelling.
    const RemoteCastProfile* profile = find_remote_cast_profile(equipped);
    // An equipped id without a cast profile has no hand effect to show, so it counts as not in
    // hand. The profile has to be tested before its columns are indexed.
    const bool in_hand = readied_flag(loadout, r.player_id) && profile != nullptr && profile->columns[kHandEffect] != nullptr;
    const std::uint8_t phase = state[37];
    // Builds on in_hand and ties the cast state to the loadout: with spell 2 equipped, a state
    // that names spell 3 is no hold even while charging. A cast id of 0 means no cast, so a zeroed
    // state fails as well. A value of 2 in byte 38 or a moving cast also ends the hold.
    const bool hold = in_hand && read_le<std::uint32_t>(state, 7) == r.player_id && read_le<std::uint32_t>(state, 11) != 0 &&
                      read_le<std::uint16_t>(state, 35) == equipped && state[38] != 2 &&
                      (phase == kMagicCastStart || phase == kMagicCharging || phase == kMagicChanneling) && !p.action.moving_cast;
    const double now = now_ms();
    // The age is 0 unless a hold is active, has a start time and began before now. A start at 1000
    // read at 1750 gives 750; the last test keeps the age from going negative.
    const double hold_age = hold && floating.start_ms > 0 && now > floating.start_ms ? now - floating.start_ms : 0.0;
    const ChargeEffect& hand = floating.hand;
    const ChargeEffect& body = floating.aura;
    const ChargeEffect& trail = floating.trail;
    // Asks the engine for the component's actual parent. As with the rune, the null test on the
    // mesh keeps an unattached component from matching a missing mesh.
    const auto attached_to_mesh = [current_mesh](UObject* component) {
        return current_mesh != nullptr && live(component) && read_object_property(component, u"AttachParent") == current_mesh;
    };
    // Reports the component's own bVisible property, not whether it can be seen on screen. A dead
    // component or an unreadable property counts as not shown.
    const auto shown = [](UObject* component) { return live(component) && read_bool_property(component, u"bVisible").value_or(false); };
    Fields charge;
    charge.add("desired", hold).add("authoritativeHold", hold).add("spellInHand", in_hand).add("holdAgeMs", hold_age);
    // The hand effect is compared through its remembered mesh, while the body effect's parent is
    // read from the engine. The body effect has two attachment members because its parent may be
    // the character mesh or the rune's root; the root must be alive for the second to hold, so two
    // nulls do not match.
    charge.add("componentValid", live(hand.component))
        .add("attachedToCurrentMesh", live(hand.component) && floating.hand_mesh != nullptr && floating.hand_mesh == current_mesh)
        .add("visible", shown(hand.component))
        .add("castId", hand.cast)
        .text("stage", r.spell_visual_status[3])
        .add("spawns", hand.spawns)
        .add("activations", hand.configurations)
        .add("keepAliveCalls", floating.reactivations)
        .add("attachFailures", floating.hand_attach_failures)
        .add("bodySystemLoaded", live(assets.rune_aura))
        .add("bodyComponentValid", live(body.component))
        .add("bodyAttachedToCurrentMesh", attached_to_mesh(body.component))
        .add("bodyFromOriginalCue", false)
        .add("bodyAttachedToCurrentRoot", live(body.component) && live(rune.root) && read_object_property(body.component, u"AttachParent") == rune.root)
        .add("bodyVisible", shown(body.component))
        .add("bodyCastId", body.cast)
        .text("bodyStage", r.spell_visual_status[4])
        .add("bodySpawns", body.spawns)
        .add("bodyActivations", body.configurations)
        .add("bodyAttachFailures", floating.attach_failures)
        .add("runeTrailComponentValid", live(trail.component))
        .add("runeTrailVisible", shown(trail.component))
        .add("runeTrailCastId", trail.cast)
        .add("runeTrailSpawns", trail.spawns)
        .add("runeTrailActivations", trail.configurations)
        .add("orbitStarts", floating.starts)
        .add("orbitReturns", floating.returns);
    const RemoteIdentityState& id = r.identity;
    // Spell visuals count as blocked while a rebind is pending and also until the stored end time
    // has passed. With an end time of 9000 they are still blocked at 8600 and free at 9000. Both
    // cue validity members come from the same liveness test.
    charge.add("appearanceRebindPending", id.appearance_rebind_pending)
        .add("appearanceRebindBlocked", id.appearance_rebind_pending || remote_now_ms() < p.appearance.spell_blocked_until_ms)
        .add("appearanceRebindArmorCatalogIndex", id.appearance_rebind_armor_index)
        .add("appearanceRebinds", p.appearance.spell_rebinds)
        .text("appearanceRebindStage", id.appearance_rebind_stage)
        .add("cueActorValid", live(floating.legacy_cue))
        .add("cueActive", live(floating.legacy_cue))
        .add("cueParticleCreated", false)
        .add("cueCastId", 0)
        .text("cueStage", r.spell_visual_status[5])
        .add("cueSpawns", 0)
        .add("cueActivations", 0)
        .add("cueRemovals", r.items.spell.cue_removes_ran)
        .add("cueFailures", r.items.spell.cue_removes_failed);
    top.object("remoteChargeVisual", charge);
    // Describes the session's own potion use, not the selected remote player's. The pending age
    // needs an open request with a non-zero time before now: an intent at 12000 read at 12350
    // gives 350. Each other case gives 0, which also keeps the unsigned subtraction from wrapping.
    top.object("consumable",
               Fields()
                   .text("item", u"strong_mana_potion")
                   .add("nativeCallbacks", 0)
                   .add("contextRejects", 0)
                   .add("eventSerial", 0)
                   .add("eventConsumedSerial", 0)
                   .text8("detectionSource", potion.tracking.source)
                   .add("pending", potion.pending)
                   .add("pendingSequence", potion.pendingSequence)
                   .add("pendingAgeMs", potion.pending && potion.intent_ms != 0 && potion.intent_ms < tick_now ? tick_now - potion.intent_ms : 0)
                   .add("observedBefore", potion.observed_before)
                   .add("observedAfter", potion.observed_after)
                   .add("observedMaximum", potion.observed_maximum)
                   .add("intentsSent", potion.intentsSent)
                   .add("retriesSent", potion.retriesSent)
                   .add("retryFailures", potion.retryFailures)
                   .add("lastResult", potion.lastResult)
                   .add("lastRejectReason", potion.lastRejectReason)
                   .add("quantityRemaining", potion.quantityRemaining)
                   .add("accepted", potion.accepted)
                   .add("rejected", potion.rejected)
                   .add("inventoryRollbacks", 0)
                   .add("timeouts", potion.timeouts)
                   .add("ignoredEdges", 0));
    const ImpactEffectCounters& ic = mod.magic_presentation.impacts;
    // Gathers counters from the local magic state, the session's cast state and the two
    // presentation counter sets. The spawn failures are a sum: 2 failed projectile visuals and 1
    // failed impact visual are written as 3.
    top.object("counters", Fields()
                               .add("equipmentSent", m.equipmentSent)
                               .add("intentsSent", m.intentsSent)
                               .add("statesReceived", cast.statesReceived)
                               .add("spawnsReceived", cast.spawnsReceived)
                               .add("snapshotsReceived", cast.snapshotsReceived)
                               .add("despawnsReceived", cast.despawnsReceived)
                               .add("impactsReceived", cast.impactsReceived)
                               .add("worldImpactRequestsSent", m.worldImpactRequestsSent)
                               .add("projectileNiagaraSpawns", pc.projectileNiagaraSpawns)
                               .add("impactBeforeVisual", cast.impactBeforeVisual)
                               .add("lateVisualSpawns", pc.lateVisualSpawns)
                               .add("impactNiagaraSpawns", ic.impactNiagaraSpawns)
                               .add("burnSpawns", ic.burnSpawns)
                               .add("burnAttachSuccesses", ic.burnAttachSuccesses)
                               .add("burnAttachFailures", ic.burnAttachFailures)
                               .add("visualSpawnFailures", pc.visualSpawnFailures + ic.visualSpawnFailures));
    return top.document();
}

bool write_magic_debug(VekNativeMod& mod) {
    // Both switches must be on. A false result here means that nothing was attempted and the time
    // of the last dump is left alone.
    if (!mod.config.magic_debug || !mod.config.debug_writes) return false;
    // The text is passed as a callable rather than a finished string, so the cost of building it
    // can be left out when the one-second limit refuses the write. The lambda holds mod by
    // reference and is meant to run within this call.
    return Diag::write_json_dump_once_a_second(mod.diagnostics.last_magic_dump_ms, now_ms(), mod.config.runtime_folder / "native-magic-debug.json",
                                               [&mod] { return magic_debug_text(mod); });
}

}  // namespace VekMP
