// The combat diagnostic dump: the local player's combat capture, life and hit state, and one
// remote player's life, action, equipment, weapon visual and melee overlay, each read from its
// owner. Members whose owner keeps no such state are written with their starting values (the
// diagnostics README lists them).
#include "mod/core/combat_debug.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/core/status_files.hpp"
#include "mod/base/text.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

namespace {

// Members of one object, each written as `"key": value`.
using Members = Diag::Fields;

// Returns the section without a trailing comma or newline, because only the caller knows whether
// another section follows.
std::string object_member(std::string_view key, const Members& members) {
    return "  " + Diag::quoted_utf8(key) + ": {\n" + members.lines(4) + "\n  }";
}

// The hit displacement members shared by the local player's push and a proxy's.
template <typename Displacement>
void add_displacement(Members& m, const Displacement& d, double planned_distance) {
    // Works for any type with these field names. The planned distance comes in as an argument
    // because the two callers store their start and target points differently: one as separate x
    // and y fields, the other as vectors.
    m.add("hitDisplacementActive", d.active)
        .add("hitDisplacementEventId", d.event_id)
        .add("hitDisplacementProgress", d.progress)
        .add("hitDisplacementRequestedDistance", d.requested_distance)
        .add("hitDisplacementPlannedDistance", planned_distance)
        .add("hitDisplacementDurationMs", d.duration_ms)
        .add("hitDisplacementLockedYaw", d.yaw);
}

// Writes the local player's section. Several keys are derived here: meleeHandOwned needs both an
// item in hand and a melee kind, and lifeVisualLoopPlaying needs both playing and playing_loop.
// rawHasItemInHand and hasItemInHand read the same field, so they cannot differ, and
// equipmentShelveGuardUntilMs is a constant 0. Keys often differ from the fields behind them, so
// follow the code and not the key when tracing a value.
void add_local(Members& m, VekNativeMod& mod) {
    const ServerSession& s = mod.session;
    // Supplies the current combat values, such as stance, hand kind, health and attack count. The
    // hold times and edge counters that go with them come from capture.
    const LocalCombatState& c = mod.local.combat;
    const ActionCaptureState& capture = mod.local.capture;
    // Holds what was last read back from the equipment. It is dumped next to the hand state in c,
    // so a difference between weapon, activeDefinitionWeapon and equippedWeapon is visible in one
    // dump.
    const EquipmentReadback& readback = c.readback;
    // The life state kept by the session. The progress of the defeated visual is kept apart, in
    // defeated, although both end up under keys that begin with life.
    const LocalLifeState& life = s.local_life;
    // The local player's defeated visual is kept in the remote presentation's state, which is why
    // a local section reaches into it.
    const LocalDefeatedState& defeated = remote_presentation_of(mod).local_defeated;
    // Separate from c.health and c.maxHealth. The target and the readback are both written, so a
    // dump shows whether the applied health has reached the target.
    const AuthoritativeHealth& health = s.authoritative_health;
    // Only the three hitVisual members are taken from here. Its counters go out through
    // add_counters and its last result through add_last_hit.
    const CombatState& combat = s.combat;
    // action
    m.add("playerId", s.player_id)
        .add("inCombat", c.inCombatHold)
        .add("actionType", combat_action_name(capture.currentAction))
        .add("actionId", capture.currentActionId)
        .add("interactionKind", c.interactionKind)
        .add("interactionNextResolveMs", capture.interactionRecheckAtMs)
        .add("interactionCorrectionsSent", capture.interactionCorrectionCount)
        .add("stance", c.combatStance)
        .add("locomotionStance", capture.locomotionStance)
        .add("requestedLocomotionStance", capture.requestedStance)
        .add("itemState", capture.itemState)
        .add("isAggressive", capture.isAggressive);
    // hand
    m.add("rawHasItemInHand", c.itemInHand)
        .add("hasItemInHand", c.itemInHand)
        .add("torchInHand", c.torchInHand)
        .add("torchReleaseGuardUntilMs", capture.torchGuardUntilMs)
        .add("torchReleaseEdges", capture.torchReleaseCount)
        .add("meleeHandOwned", c.itemInHand && is_melee_kind(c.activeHandKind))
        .add("activeWeaponDefinition", readback.equippedDefinitionValid)
        .add("activeItemIsPickaxe", readback.isPickaxe)
        .add("carryItemVisualPresent", readback.carryHasVisual)
        .add("equipmentInHandLatched", c.equipmentInHand)
        .add("equipmentInHandHoldUntilMs", capture.drawnHoldUntilMs)
        .add("equipmentShelveGuardUntilMs", 0)
        .add("handIdentityPending", c.identityPending)
        .add("handIdentityPendingSinceMs", capture.identityPendingSinceMs)
        .add("handIdentityDeferrals", capture.identityPendingCount)
        .add("handIdentityRecoveries", capture.identityRecoveries)
        .add("handIdentityRecoverySource", c.identityRecovery)
        .add("equipmentLastSendMs", c.equipmentSent.time)
        .add("equippedWeaponLastConfirmedMs", readback.readbackMs)
        .add("combatHoldUntilMs", capture.combatHoldUntilMs);
    // attack and movement
    m.add("attackState", capture.attackState)
        .add("attackCount", c.attackCount)
        .add("movementAction", s.local_cast.movement_action)
        .add("requestedMovementAction", mod.local.movement.requested_action)
        .add("desiredMovementAction", mod.local.movement.desired_action)
        .add("dodgeRawSignal", capture.dodgeActive)
        .add("dodgeSignalHoldUntilMs", capture.dodgeHoldUntilMs)
        .add("dodgeSignalEdges", capture.dodgeEdgeCount)
        .add("dodgeStartsSent", capture.dodgeStartCount)
        .add("dodgeEndsSent", capture.dodgeEndCount);
    // weapon
    m.add("weapon", c.activeHandKind)
        .add("activeDefinitionWeapon", readback.handKind)
        .add("activeCarriedItemId", readback.carriedItemId)
        .add("equippedWeapon", readback.equippedWeaponKind)
        .add("hasEquippedWeapon", readback.equippedValid)
        .add("equipmentItemId", readback.equippedItemId)
        .add("weaponDamageBase", readback.weaponDamage);
    // health and life
    m.add("health", c.health)
        .add("maxHealth", c.maxHealth)
        .add("lifeState", life.lifeState)
        .add("lifeStateRevision", life.lifeStateRevision)
        .add("lifeMovementLocked", life.lifeMovementLocked)
        .add("lifeVisualMode", life.lifeVisualMode)
        .add("lifeVisualDirty", life.lifeVisualDirty)
        .add("lifeVisualActive", life.lifeVisualActive)
        .add("lifeAssetsReady", defeated.assets_ready)
        .add("lifeVisualStarts", defeated.plays)
        .add("lifeVisualRebinds", defeated.loop_rebinds)
        .add("lifeVisualWatchdogChecks", defeated.watchdog_checks)
        .add("lifeVisualWatchdogRestarts", defeated.watchdog_restarts)
        .add("lifeVisualLoopPlaying", defeated.playing && defeated.playing_loop)
        .add("lifeVisualStage", life.lifeVisualStage)
        .add("lifeRootMotionOverrideActive", defeated.mode_saved)
        .add("authoritativeHealthActive", health.active)
        .add("authoritativeHealthTarget", health.target)
        .add("authoritativeHealthReadback", health.readback)
        .add("authoritativeHealthApplyAttempts", health.apply_attempts)
        .add("authoritativeHealthCorrections", health.corrections)
        .add("strength", c.strength)
        .add("dexterity", c.dexterity);
    // hit visual
    m.add("montageId", capture.montageId)
        .add("montage", capture.montageName)
        .add("hitVisualResult", combat.hitVisualResult)
        .add("hitVisualApplyMs", combat.hitVisualApplyMs)
        .add("hitVisualDuration", combat.hitVisualDuration)
        .add("hitRootMotionOverrideActive", mod.local.combat.hitRootMotion.active)
        .add("hitRootMotionSuppressions", mod.local.combat.hitRootMotion.suppressions)
        .add("hitRootMotionRestores", mod.local.combat.hitRootMotion.restores)
        .add("hitKnockbackAttempts", mod.local_hit_displacement.hitKnockbackAttempts)
        .add("hitKnockbackApplied", mod.local_hit_displacement.hitKnockbackApplied)
        .add("hitKnockbackSuppressed", mod.local_hit_displacement.hitKnockbackSuppressed)
        .add("hitKnockbackDistance", mod.local_hit_displacement.hitKnockbackDistance)
        .add("hitKnockbackWindowDistance", mod.local_hit_displacement.hitKnockbackWindowDistance)
        .add("combatControlLockedUntilMs", life.hit_hold_until_ms)
        .add("transientKnockdownDirection", life.transientKnockdownDirection);
    // displacement and knockback
    const HitDisplacementState& push = mod.local_hit_displacement.state;
    // The keys keep other names than the fields: knockbackReleasePending is end_requested,
    // knockbackReleaseTimeMs is not_before_ms, knockbackEndTimeMs is clear_ms and
    // knockbackSectionJumps is ends.
    const LocalKnockbackLoop& knockback = defeated.knockback;
    // The planned distance is not stored but worked out from the end points, in the horizontal
    // plane. A push from (100, 200) to (400, 600) gives 500. It can differ from the requested
    // distance, which is written beside it.
    add_displacement(m, push, std::hypot(push.target_x - push.start_x, push.target_y - push.start_y));
    // hitDisplacementApplyCount stands outside the shared helper because it is written for the
    // local push only.
    m.add("hitDisplacementApplyCount", push.steps)
        .add("knockbackReleasePending", knockback.end_requested)
        .add("knockbackReleaseTimeMs", knockback.not_before_ms)
        .add("knockbackEndTimeMs", knockback.clear_ms)
        .add("knockbackReleaseAttempts", knockback.attempts)
        .add("knockbackVisualStarts", knockback.starts)
        .add("knockbackSectionJumps", knockback.ends)
        .add("knockbackSectionJumpFailures", knockback.failures);
}

// Writes the remote player's section from two owners: r holds the player's replicated and item
// state, p the progress of its presentation. When the player has no presentation record, p is a
// default one shared between calls, so it must stay read-only. meleeHandOwned tests
// equipmentWeapon while meleeHolsterOwned tests equippedWeapon, so both can be true at once.
// weaponVisualPrepared and visualReverse are constants and say nothing about the player.
void add_remote(Members& m, const RemotePlayerState& r, const RemotePresentationRecord& p, bool overlay_class_loaded) {
    // For each stage both an attempted and a preloaded flag are written. True and false together
    // mean the stage was tried without being preloaded, while false for both means it has not been
    // tried.
    const CombatPreloadProgress& preload = p.action.preload;
    // life
    m.add("playerId", r.player_id)
        .add("lifeState", r.lifeState)
        .add("lifeStateRevision", r.lifeStateRevision)
        .add("lifeStateServerTimeMs", r.lifeStateServerTimeMs)
        .add("lifeReviveAtServerTimeMs", r.lifeReviveAtServerTimeMs)
        .add("lifeVisualMode", r.lifeVisualMode)
        .add("lifeVisualDirty", r.lifeVisualDirty)
        .add("lifeAssetsReady", preload.life_assets_ready);
    // action
    m.add("actionType", combat_action_name(r.actionType))
        .add("phase", combat_phase_name(r.phase))
        .add("actionId", r.actionId)
        .add("actionEventWatermark", r.actionEventWatermark)
        .add("dodgeStartsReceived", r.dodgeStartsReceived)
        .add("dodgeEndsReceived", r.dodgeEndsReceived)
        .add("dodgeVisualStarts", p.action.dodge_visual_starts)
        .add("visualEventId", r.visualEventId)
        .add("montageId", r.montageId)
        .add("durationMs", r.durationMs);
    // equipment
    m.add("equipmentInCombat", r.equipmentInCombat)
        .add("equipmentInHand", r.equipmentInHand)
        .add("equipmentWeapon", r.equipmentWeapon)
        .add("effectiveHandWeapon", current_weapon_kind(r))
        .add("handDomain", r.hand_action_status)
        .add("spellInHand", remote_spell_cast_active(r))
        .add("rangedInHand", remote_ranged_hand_active(r))
        .add("equippedWeapon", r.equippedWeapon)
        .add("meleeHandOwned", r.equipmentInHand && is_melee_kind(r.equipmentWeapon))
        .add("meleeHolsterOwned", r.hasEquippedWeapon && is_melee_kind(r.equippedWeapon))
        .add("hasEquippedWeapon", r.hasEquippedWeapon)
        .add("equipmentStance", r.equipmentStance)
        .add("equipmentItemId", r.equipmentItemId)
        .add("weaponDamageBase", r.weaponDamageBase);
    // weapon visual
    const RemoteWeaponVisual& weapon = r.items.weapon;
    // May be null when the player has no proxy actor. The section is still written in full, with
    // weaponAttachParentCurrent false.
    auto* proxy = static_cast<RC::Unreal::UObject*>(r.proxy_actor);
    // The proxy is tested for liveness before its mesh is looked up, since the lookup works on the
    // actor itself and the recorded pointer may have outlived it.
    RC::Unreal::UObject* current_mesh = proxy != nullptr && is_live_object(proxy) ? find_remote_proxy_character_mesh(proxy) : nullptr;
    // Actor, component and mesh asset count as valid only when the pointer is set and the object
    // is still live. The null test on current_mesh matters: without it a missing mesh and an unset
    // attach_parent would compare equal and report a current attachment. The bound generation and
    // the player's present generation are written next to each other so that they can be compared.
    m.add("weaponActorValid", weapon.actor != nullptr && is_live_object(weapon.actor))
        .add("weaponComponentValid", weapon.component != nullptr && is_live_object(weapon.component))
        .add("weaponAttachParentCurrent", current_mesh != nullptr && weapon.attach_parent == current_mesh)
        .add("weaponBoundMutableGeneration", weapon.attached_generation)
        .add("remoteMutableGeneration", r.identity.mutable_generation)
        .add("weaponComponentRecoveries", weapon.recoveries)
        .add("weaponMeshRepairs", weapon.mesh_repairs)
        .add("weaponVisibilityRepairs", weapon.visibility_repairs)
        .add("weaponReattachments", weapon.reattachments)
        .add("weaponAssetValid", weapon.mesh_asset != nullptr && is_live_object(weapon.mesh_asset))
        .add("weaponVisible", r.items.weapon.shown)
        .add("weaponAttachedInHand", r.items.weapon.shown && r.items.weapon.last_in_hand)
        .add("weaponSocket", r.items.weapon.socket)
        .add("weaponVisualStage", r.items.weapon.status)
        .add("weaponVisualPrepared", false)
        .add("weaponPreloadComplete", p.melee.preload.complete)
        .add("weaponPreloadStep", p.melee.preload.next_step)
        .add("weaponPreloadPasses", p.melee.preload.passes)
        .add("weaponPreloadLastMs", p.melee.preload.last_step_ms);
    // melee overlay
    m.add("meleeOverlayClassLoaded", overlay_class_loaded)
        .add("meleeOverlayStage", r.overlay_status_text)
        .add("meleeOverlayActionId", p.overlay.action_id)
        .add("meleeOverlaySequenceIndex", p.overlay.sequence_index)
        .add("meleeOverlayStarts", p.melee.started_layers)
        .add("meleeOverlayRebinds", p.overlay.rebinds)
        .add("meleeOverlayFailures", p.overlay.failures);
    // weapon transition and sounds
    const RemoteDrawTransition& transition = r.items.draw_transition;
    // The start, the socket switch and the end are separate times, so a dump taken during a draw
    // or a holster shows which part it is in. They mean something only together with the active
    // flag and the action id.
    m.add("weaponTransitionActive", transition.active)
        .add("weaponTransitionToHand", transition.to_hand)
        .add("weaponTransitionActionId", transition.action_id)
        .add("weaponTransitionStartMs", transition.start_ms)
        .add("weaponSocketSwitchMs", transition.hand_switch_ms)
        .add("weaponTransitionEndMs", transition.end_ms)
        .add("weaponAudioStage", r.items.sound.stage)
        .add("weaponSoundsPlayed", r.items.sound.weaponSoundsPlayed)
        .add("weaponSoundFailures", r.items.sound.weaponSoundFailures);
    // nameplate
    m.add("nameplateText", r.identity.nameplate.published_text)
        .add("nameplateWidgetValid", r.identity.nameplate.widget_valid)
        .add("nameplateApplied", r.identity.nameplate.applied)
        .add("nameplateVisible", r.identity.nameplate.visible)
        .add("nameplateDistance", r.identity.nameplate.distance)
        .add("nameplateViewDot", r.identity.nameplate.view_dot)
        .add("nameplateStage", r.identity.nameplate.stage);
    // asset preload
    m.add("combatLocomotionLatched", p.action.latched)
        .add("assetPreloadAttempted", preload.attempted)
        .add("assetsPreloaded", preload.assets_preloaded)
        .add("stanceAssetPreloaded", preload.stage_preloaded[kStanceStage])
        .add("attackAssetPreloaded", preload.stage_preloaded[kAttackStage])
        .add("swordAttackAssetPreloaded", preload.stage_preloaded[kSwordStage])
        .add("twoHandAttackAssetPreloaded", preload.stage_preloaded[kTwoHandStage])
        .add("dodgeAssetsPreloaded", preload.stage_preloaded[kDodgeStage])
        .add("hitReactAssetPreloaded", preload.stage_preloaded[kHitReactStage])
        .add("stanceAssetPreloadAttempted", preload.stage_attempted[kStanceStage])
        .add("attackAssetPreloadAttempted", preload.stage_attempted[kAttackStage])
        .add("swordAttackAssetPreloadAttempted", preload.stage_attempted[kSwordStage])
        .add("twoHandAttackAssetPreloadAttempted", preload.stage_attempted[kTwoHandStage])
        .add("dodgeAssetsPreloadAttempted", preload.stage_attempted[kDodgeStage])
        .add("hitReactAssetPreloadAttempted", preload.stage_attempted[kHitReactStage])
        .add("assetPreloadAttempts", preload.attempts)
        .add("lastAssetPreloadMs", preload.last_stage_ms);
    // visual flags
    m.add("visualPending", r.visualPending)
        .add("visualActive", r.visualActive)
        .add("visualReverse", false)
        .add("visualLayeredWithLocomotion", r.visualLayeredWithLocomotion)
        .add("recoveryToLocomotion", r.recoveryToLocomotion);
    // hit reaction
    m.add("hitReactionKind", r.hitReactionKind)
        .add("hitDirection", r.hitDirection)
        .add("hitSurface", r.hitSurface)
        .add("transientKnockdown", r.transientKnockdown)
        .add("transientKnockdownPhase", r.transientKnockdownPhase)
        .add("transientKnockdownDirection", r.transientKnockdownDirection)
        .add("transientKnockdownEventKey", r.transientKnockdownEventKey)
        .add("directionalHitPreloadStep", preload.directional_step)
        .add("directionalHitAssetsReady", preload.directional_ready);
    // displacement
    const HitDisplacement& d = p.displacement;
    // Height is left out, as for the local push, so a target 300 away in x, 400 in y and 50 higher
    // is written as 500.
    add_displacement(m, d, std::hypot(d.target.x - d.start.x, d.target.y - d.start.y));
    // Written only for a remote player: whether its displacement is still waiting for an arrival,
    // and the name of the asset bound to its action.
    m.add("hitDisplacementWaitingForSnapshot", d.awaiting_arrival)
        .add("visualAsset", p.action.binding.asset_name);
}

// Gathers counters of different scope in one section. Those from c, local and all are not tied to
// the selected player, while those from r and p belong to that player alone and change when
// another one is selected. Sums over the section are therefore meaningless.
void add_counters(Members& m, VekNativeMod& mod, const RemotePlayerState& r, const RemotePresentationRecord& p,
                  const RemotePresentation& all) {
    // The session's combat counters: messages sent and received, hit results, local hit visuals,
    // blood effect attempts and knockdowns.
    const CombatState& c = mod.session.combat;
    // Used for one key only: hitRequestsSent adds the hits sent against players and against
    // monsters, so 3 and 2 are written as 5.
    const LocalCombatState& local = mod.local.combat;
    // bloodFxAttempts comes from the session while the started and failed counts come from the hit
    // effects, so the three are not updated by one owner. bloodSplashAssetLoaded is not a counter
    // but a liveness test made at the time of the dump.
    m.add("sent", c.sent)
        .add("received", c.received)
        .add("visualStarts", all.action_stages.visual_starts)
        .add("fallbacks", all.action_stages.fallbacks)
        .add("restores", all.restores_during_action)
        .add("hitRequestsSent", local.playerHitsSent + local.monsterHitsSent)
        .add("hitResultsReceived", c.hitResultsReceived)
        .add("hitResultsAccepted", c.hitResultsAccepted)
        .add("localHitVisualAttempts", c.localHitVisualAttempts)
        .add("localHitVisualStarts", c.localHitVisualStarts)
        .add("localRapidHitWindows", mod.local.capture.rapidHitWindows)
        .add("localHitDisplacementStarts", mod.local_hit_displacement.localHitDisplacementStarts)
        .add("localHitDisplacementCompletions", mod.local_hit_displacement.localHitDisplacementCompletions)
        .add("localHitDisplacementBlockedFrames", mod.local_hit_displacement.localHitDisplacementBlockedFrames)
        .add("remoteHitDisplacementStarts", r.items.remoteHitDisplacementStarts)
        .add("remoteHitDisplacementCompletions", p.displacement.completions)
        .add("remoteHitDisplacementSnapshotCatches", p.displacement.arrivals)
        .add("remoteHitReactionRestarts", r.remoteHitReactionRestarts)
        .add("remoteHitRecoveryTransitions", p.action.hit_recovery_transitions)
        .add("meleeDomainTransitionCancels", r.meleeDomainTransitionCancels)
        .add("meleeDomainActionCancels", r.meleeDomainActionCancels)
        .add("bloodFxAttempts", c.bloodFxAttempts)
        .add("bloodFxStarted", mod.hit_effects.counters.bloodFxStarted)
        .add("bloodFxFailures", mod.hit_effects.counters.bloodFxFailures)
        .add("bloodNativeFxStarted", mod.hit_effects.counters.bloodNativeFxStarted)
        .add("bloodSplashFxStarted", mod.hit_effects.counters.bloodSplashFxStarted)
        .add("bloodSplashAssetLoaded", is_live_object(static_cast<RC::Unreal::UObject*>(mod.hit_effects.splash_asset)))
        .add("knockdownsReceived", c.knockdownsReceived);
}

// One line per entry of the record's action trace, oldest first.
std::string action_trace(const RemotePlayerState& r) {
    // Stays empty when there are no entries. The caller then writes an array with only white space
    // between its brackets, which is still valid JSON.
    std::string out;
    for (const MeleeTimelineEntry& e : r.melee_timeline) {
        // The separator goes in front of each entry but the first, so no comma is left after the
        // last one, which JSON would reject.
        if (!out.empty()) out += ",\n";
        // A new Members object is used for each entry, so no values carry over from the one
        // before. Type and phase go through the name functions and appear as text.
        out += "    " + Members()
                             .add("sequence", e.sequence)
                             .add("timeMs", e.timeMs)
                             .add("stage", e.stage)
                             .add("playerId", e.playerId)
                             .add("actionId", e.actionId)
                             .add("type", combat_action_name(e.type))
                             .add("phase", combat_phase_name(e.phase))
                             .add("weapon", e.weapon)
                             .add("combo", e.combo)
                             .add("attackId", e.attackId)
                             .add("montageId", e.montageId)
                             .add("durationMs", e.durationMs)
                             .add("serverStartTimeMs", e.serverStartTimeMs)
                             .add("actionAgeMs", e.actionAgeMs)
                             .add("receiveToVisualMs", e.receiveToVisualMs)
                             .add("visualInitPhase", e.visualInitPhase)
                             .add("visualPosition", e.visualPosition)
                             .add("visualPending", e.visualPending)
                             .add("visualActive", e.visualActive)
                             .inline_object();
    }
    return out;
}

// Writes the combat state's own record of a hit, which is not tied to the selected remote player.
// attackerId and targetId say whom it concerns, and they need not match the remote section.
void add_last_hit(Members& m, const CombatState& c) {
    m.add("attackerId", c.attackerId)
        .add("targetId", c.targetId)
        .add("actionId", c.actionId)
        .add("result", c.result)
        .add("damage", c.damage)
        .add("targetHealthAfter", c.targetHealthAfter)
        .add("targetMaxHealth", c.targetMaxHealth)
        .add("reactionKind", c.reactionKind)
        .add("direction", c.direction)
        .add("surface", c.surface)
        .add("variant", c.variant);
}

}  // namespace

// Builds the whole dump as one string: two top-level members, then the local, remote, counters,
// actionTrace and lastHit sections. The braces and the commas between sections are placed by hand
// here, so a section that is added, moved or removed needs its separator adjusted as well.
std::string combat_debug_text(VekNativeMod& mod) {
    const RemoteContext& ctx = remote_context(mod);
    // Takes whichever player the session has selected at the time of the call and leaves the
    // selection as it is. The remote section, the trace and part of the counters all follow from
    // this choice.
    RemotePlayerState& record = mod.session.selected_player_state();
    // Static, so the reference taken below stays valid and the default record is built only once.
    // Being const keeps one dump from altering what the next one shows.
    static const RemotePresentationRecord kNoPresentation;
    // A player can have a session record without a presentation record, and then the result is
    // null. ctx.presentation itself must be set, as it is used here and again for the counters
    // without a test.
    const RemotePresentationRecord* found = ctx.presentation->find(record.player_id);
    const RemotePresentationRecord& presentation = found != nullptr ? *found : kNoPresentation;

    Members top;
    top.add("stage", mod.session.combat.combat_stage).add("transportConnected", mod.session.connected);
    // Opens the outer object. The comma is already added because the local section follows in
    // every case.
    std::string out = "{\n" + top.lines(2) + ",\n";

    Members local;
    add_local(local, mod);
    out += object_member("local", local) + ",\n";
    Members remote;
    // The overlay class belongs to the shared context and not to a player, so only the fact that
    // it is set is handed over.
    add_remote(remote, record, presentation, ctx.overlay_class != nullptr);
    out += object_member("remote", remote) + ",\n";
    Members counters;
    add_counters(counters, mod, record, presentation, *ctx.presentation);
    out += object_member("counters", counters) + ",\n";
    // The trace is an array, which object_member cannot write, so its key and brackets are spelled
    // out here.
    out += "  \"actionTrace\": [\n" + action_trace(record) + "\n  ],\n";
    Members last_hit;
    add_last_hit(last_hit, mod.session.combat);
    // The last section ends without a comma and is followed by the brace that closes the outer
    // object.
    out += object_member("lastHit", last_hit) + "\n}\n";
    return out;
}

// Writes the dump at most once a second while debug writes are enabled. True means the interval
// had passed and a dump was attempted. It does not prove that the file was written, since an
// exception on the way is swallowed and still gives true.
bool write_combat_debug(VekNativeMod& mod) {
    if (!mod.config.debug_writes) return false;
    const double now = now_ms();
    // A stored time of 0 means nothing has been written yet, so the first call passes. After a
    // dump at 5000 ms a call at 5999 is refused, because 6000 is greater than 5999, and a call at
    // 6000 goes through.
    if (mod.combat_debug_written_ms > 0 && mod.combat_debug_written_ms + 1000 > now) return false;
    // Set before the attempt, so a dump that throws also waits a full second and is not retried on
    // each call.
    mod.combat_debug_written_ms = now;
    try {
        // The text is an argument and is therefore complete before write_json_dump starts. An
        // exception while building it cannot touch the file.
        Diag::write_json_dump(mod.config.runtime_folder / "native-combat-debug.json", combat_debug_text(mod));
    } catch (...) {
        // A dump that cannot be built leaves the previous file as it was.
    }
    return true;
}

// The namespace must be written out, because inside the class the plain name finds this member and
// hides the free function. The result is dropped, so callers of the service do not learn whether a
// dump was due.
void ModSessionServices::write_combat_debug() { VekMP::write_combat_debug(mod_); }

}  // namespace VekMP
