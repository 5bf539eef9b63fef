// The ranged and proxy component dumps: the local archery capture, one remote player's ranged
// state with the bow, quiver, ammunition and nocked arrow of its ranged presentation, the release
// queues, the bow string and the ranged animation slots.
#include "mod/core/diagnostics/ranged_debug.hpp"

#include <utility>
#include <cstring>

#include "mod/base/text.hpp"
#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/items/remote/ranged_visual_state.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/core/status_files.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP {

namespace {

using RC::Unreal::UObject;
using Diag::Fields;


// Takes an untyped stored pointer and gives it back only while the engine object is live, so a
// reference kept from an earlier tick is not read after its object is gone. The cast checks
// nothing: the pointer must have been stored from a UObject.
UObject* ranged_debug_live_or_null(void* pointer) {
    auto* object = static_cast<UObject*>(pointer);
    return object != nullptr && is_live_object(object) ? object : nullptr;
}

// The engine's current values of one bow visual component.
struct Readback {
    // Unset means the value was not read, which the dump keeps apart from a plain false.
    std::optional<bool> hidden, visible, main_pass;
    // Both texts carry their own quotes, because readback_fields writes them as raw JSON.
    std::string asset = "\"null\"", parent = "\"null\"";
    UObject* parent_object = nullptr;
    UObject* asset_object = nullptr;
    // An unset optional equals neither true nor false, so a component whose flags could not be
    // read counts as not shown. Hidden=false, visible=true and mainPass unset gives false.
    bool shown() const { return hidden == false && visible == true && main_pass == true; }
};

// The full name between quotes: "null" for none or a dead object, "invalid" when unreadable.
std::string name_or_marker(UObject* object) { return Diag::quoted(object_full_name_or_marker(object)); }

// Reads the flags, mesh and attach parent straight from the engine component instead of from the
// mod's own records, so the dump can set one against the other. A null or dead component gives the
// default Readback: no flags, no objects and "null" for both names. The skinned argument picks
// which mesh property is read.
Readback read_component(UObject* component, bool skinned) {
    Readback r;
    component = ranged_debug_live_or_null(component);
    if (component == nullptr) return r;
    try {
        r.hidden = read_property_text_safe(component, u"bHiddenInGame");
        r.visible = read_property_text_safe(component, u"bVisible");
        r.main_pass = read_property_text_safe(component, u"bRenderInMainPass");
        if (skinned) {
            r.asset_object = read_object_property(component, u"SkinnedAsset");
            // The mesh may sit under either property name, so the second is tried only when the
            // first yields nothing.
            if (r.asset_object == nullptr) r.asset_object = read_object_property(component, u"SkeletalMesh");
        } else {
            r.asset_object = read_object_property(component, u"StaticMesh");
        }
        r.parent_object = read_object_property(component, u"AttachParent");
        r.asset = name_or_marker(r.asset_object);
        r.parent = name_or_marker(r.parent_object);
    } catch (...) {
        // Throws away whatever was read before the exception, so a result is either complete or
        // entirely default and never a mix of the two.
        r = Readback{};
    }
    return r;
}

// The names go in through raw because name_or_marker already quoted them; adding them as text
// would quote them a second time.
Fields readback_fields(const Readback& r) {
    Fields f;
    f.add("hidden", r.hidden).add("visible", r.visible).add("mainPass", r.main_pass).raw("asset", r.asset).raw("parent", r.parent);
    return f;
}

// Any stage other than 1 or 2 reads as hidden, including the 0 that ranged_debug_text uses for an
// arrow that is not visible.
const char* nocked_stage_name(std::uint8_t stage) { return stage == 1 ? "bow-string" : stage == 2 ? "right-hand" : "hidden"; }

}  // namespace

// Builds the whole JSON document for the selected remote player and the local archery state. It
// first collects the stored state and the engine read-backs, then derives the shared verdicts
// (blocked, ranged_kind, nocked_stage), and then adds one named object per topic. Several objects
// use the same verdicts, so changing one of them changes more than one section.
std::string ranged_debug_text(VekNativeMod& mod) {
    ServerSession& s = mod.session;
    RemotePlayerState& r = s.selected_player_state();
    const RemoteContext& ctx = remote_context(mod);
    // Stands in when the selected player has no presentation record. The reference below then
    // stays valid and the dump shows default values instead of needing a null check at each field.
    // It is static and const because it is shared by all calls.
    static const RemotePresentationRecord kNoPresentation;
    const RemotePresentationRecord* found = ctx.presentation->find(r.player_id);
    const RemotePresentationRecord& p = found != nullptr ? *found : kNoPresentation;
    const LocalArcheryState& a = mod.local.ranged;
    const LocalCombatState& combat = mod.local.combat;
    // Taken once, so the ages and remaining times computed from it in this dump refer to the same
    // moment.
    const std::uint64_t tick_now = Platform::tick_count_ms();
    const std::uint8_t* state = r.ranged_state.data();
    // The ranged state is kept as packed bytes and read by offset. The single bytes 39 and 40 hold
    // weapon and phase, and the two bytes from 45 hold the flags, directly before the item id at
    // 47. Further down, the same layout gives the player id at 7, action id at 11, shot id at 15
    // and ammunition at 59. A change of layout has to be followed at each of these reads, and at
    // those of the fence, release queue and aim records.
    const std::uint8_t weapon = state[39], phase = state[40];
    const std::uint16_t flags = read_le<std::uint16_t>(state, 45);
    UObject* proxy = ranged_debug_live_or_null(r.proxy_actor);
    // Without a live proxy the mesh stays null, and the two parent checks further down then report
    // false.
    UObject* mesh = proxy != nullptr ? find_remote_proxy_character_mesh(proxy) : nullptr;

    // Read-backs of the four bow visual components of the ranged presentation.
    const RemoteRangedVisual& bow = r.items.ranged;
    UObject* weapon_component = ranged_debug_live_or_null(bow.weapon.component);
    UObject* quiver_component = ranged_debug_live_or_null(bow.quiver.component);
    UObject* ammo_component = ranged_debug_live_or_null(bow.ammo.component);
    // The nocked arrow has its own record on the player, apart from the weapon, quiver and
    // ammunition components held by the ranged visual.
    UObject* arrow_component = ranged_debug_live_or_null(r.nocked_arrow.visual_component);
    // Only the weapon is read as a skinned mesh; the other three are read through their static
    // mesh property.
    const Readback weapon_rb = read_component(weapon_component, true);
    const Readback quiver_rb = read_component(quiver_component, false);
    const Readback ammo_rb = read_component(ammo_component, false);
    const Readback arrow_rb = read_component(arrow_component, false);
    // True only when the component is live and the proxy is its direct outer. Both null checks
    // come first, so a missing proxy or component reports false and the outer test is not reached.
    const auto owned = [proxy](UObject* component) { return component != nullptr && proxy != nullptr && is_direct_outer_of(component, proxy); };

    const RemoteIdentityState& id = r.identity;
    // The appearance counts as settled only when the remote identity is known, all three catalogue
    // indices agree, and neither a rebind nor a dirty mark is outstanding. Indices 12, 12 and 12
    // can pass; 12, 12 and 11 cannot, since the applied one still differs.
    const bool rebind_clear = id.remote_known && id.remote_armor_catalog_index == id.mutable_ready_catalog_index &&
                              id.remote_armor_catalog_index == id.applied_catalog_index && !id.appearance_rebind_pending && !id.dirty;
    // A clear appearance still holds the bow visuals back until the rebind's not-before time.
    const bool blocked = !rebind_clear || remote_now_ms() < p.appearance.ranged_blocked_until_ms;
    // Needs weapon 7 or 8 and the lowest flag bit. Weapon 7 with flags 5 passes, because 5 & 1 is
    // 1; with flags 4 it fails.
    const bool ranged_kind = (weapon == 7 || weapon == 8) && (flags & 1) != 0;
    // An arrow that is not visible gives stage 0 even if its placement still holds 1 or 2, so the
    // stage and socket texts cannot name an attachment for a hidden arrow.
    const std::uint8_t nocked_stage = r.nocked_arrow.visible ? r.nocked_arrow.placement : 0;
    const std::u16string nocked_socket = nocked_stage == 1 ? u"StringSocket" : nocked_stage == 2 ? u"hand_socket_r" : u"";

    Fields top;
    top.text("stage", s.ranged.ranged_stage).add("enabled", a.enabled);
    // These values come from the local player's capture. Pointers are reported only as live or
    // not, never as addresses, and the shot token fields sit together so that one shot's arming,
    // signal and consumption can be read in one place.
    Fields local;
    local.add("playerId", s.player_id)
        .add("weapon", a.weapon)
        .add("archeryState", a.archeryState)
        .add("rangedStateHint", a.rangedStateHint)
        .add("rawItemInHand", a.rawItemInHand)
        .add("equipmentInHand", combat.equipmentInHand)
        .add("phaseOwnsHand", a.phaseOwnsHand)
        .add("archeryComponentLive", ranged_debug_live_or_null(a.component) != nullptr)
        .add("componentSource", a.componentSource)
        .add("preciseStateAvailable", a.preciseStateAvailable)
        .add("preciseHandLatched", a.preciseHandLatched)
        .add("componentGapBridged", a.componentGapBridged)
        .add("domainBlocked", a.domainBlocked)
        .add("identityRecovered", mod.local.capture.identityRecovered)
        .add("aimSignalHoldUntilMs", mod.local.capture.aimSignalHoldUntilMs)
        .add("reentryGuardUntilMs", a.reentryGuardUntilMs)
        .add("shelveConflictsSuppressed", a.shelveConflictsSuppressed)
        .add("lastPreciseStateMs", a.lastPreciseStateMs)
        .text8("phase", ranged_phase_name(a.phase))
        .add("actionId", a.actionId)
        .add("shotId", a.shotId)
        .add("charge01", a.charge01)
        .add("arrowSampleKnown", a.arrowSampleKnown)
        .add("arrowInHand", ranged_debug_live_or_null(a.arrowInHand) != nullptr)
        .add("muzzleSampleValid", a.muzzleSampleValid)
        .add("muzzleX", a.muzzleX)
        .add("muzzleY", a.muzzleY)
        .add("muzzleZ", a.muzzleZ)
        .add("muzzleSampleMs", a.muzzleSampleMs)
        .add("muzzleSamples", a.muzzleSamples)
        .add("inferredReleases", a.inferredReleases)
        .add("fastReleaseEdges", mod.local.capture.releaseEdgeCount)
        .add("releaseDuplicatesSuppressed", a.releaseDuplicatesSuppressed)
        .add("muzzleFallbacks", a.muzzleFallbacks)
        .add("releaseProbePending", a.releaseProbePending)
        .add("releaseProbeRawState", a.releaseProbeRawState)
        .add("releaseProbeProofFlags", a.releaseProbeProofFlags)
        .add("releaseProbeWeapon", a.releaseProbeWeapon)
        .add("releaseProbeObservedMs", a.releaseProbeObservedMs)
        .add("lastReleaseEdgeMs", a.lastReleaseEdgeMs)
        .add("shotToken", a.token.shotToken)
        .add("shotGeneration", a.token.shotGeneration)
        .add("shotTokenArmed", a.token.shotTokenArmed)
        .add("shotTokenConsumed", a.token.shotTokenConsumed)
        .add("shotTokenRequiresPreparation", a.token.shotTokenRequiresPreparation)
        .add("shotTokenPointerSampleKnown", a.token.shotTokenPointerSampleKnown)
        .add("shotTokenRecoveryCandidate", a.token.shotTokenRecoveryCandidate)
        .add("shotTokenRawState", a.token.shotTokenRawState)
        .text8("shotTokenSignal", a.token.shotTokenSignal == 1   ? "sampled-release"
                                  : a.token.shotTokenSignal == 2 ? "inferred-release"
                                                                 : "none")
        .add("shotTokenSignalGeneration", a.token.shotTokenSignalGeneration)
        .add("equipmentItemId", combat.readback.equippedItemId)
        .add("observedMeleeItemId", 0)
        .add("observedRangedItemId", 0)
        .add("itemIdGracePreserves", 0);
    top.object("local", local);
    Fields remote;
    // The weapon, quiver and ammunition count as visible only if the state calls for a ranged
    // weapon, the appearance is not blocked and the engine reports the component as shown. The
    // nocked arrow needs a nonzero stage in place of the weapon test. The weapon mesh check
    // requires a non-null asset, so two nulls do not pass as a match. attachedToCurrentMesh
    // compares the recorded parent, while physicalParentCurrent compares the parent the engine
    // reports; a difference between them shows that record and engine disagree.
    remote.add("playerId", read_le<std::uint32_t>(state, 7))
        .add("weapon", weapon)
        .text8("phase", ranged_phase_name(phase))
        .add("flags", flags)
        .add("actionId", read_le<std::uint32_t>(state, 11))
        .add("shotId", read_le<std::uint32_t>(state, 15))
        .add("ammo", read_le<std::uint16_t>(state, 59))
        .add("clearServerTimeMs", r.clearServerTimeMs)
        .add("clearActionId", r.clearActionId)
        .add("tombstoneRejects", r.tombstoneRejects)
        .add("weaponVisible", ranged_kind && !blocked && weapon_rb.shown())
        .add("weaponComponentOwned", owned(weapon_component))
        .add("weaponItemId", read_le<std::uint32_t>(state, 47))
        .raw("weaponMesh", name_or_marker(ranged_debug_live_or_null(bow.mesh_asset)))
        .add("weaponPhysicalMeshCurrent", weapon_rb.asset_object != nullptr && weapon_rb.asset_object == ranged_debug_live_or_null(bow.mesh_asset))
        .add("weaponInHand", r.weaponInHand)
        .add("equipmentTransitionPending", r.equipmentTransitionPending)
        .add("socketTransitionActive", r.socketTransitionActive)
        .add("handStateKnown", r.handStateKnown)
        .add("handStateInHand", r.handStateInHand)
        .add("handEdgesQueued", r.handEdgesQueued)
        .add("duplicateHandObservations", r.duplicateHandObservations)
        .add("quiverVisible", ranged_kind && !blocked && quiver_rb.shown())
        .add("quiverOwned", owned(quiver_component))
        .raw("quiverMesh", name_or_marker(ranged_debug_live_or_null(bow.quiver.mesh)))
        .raw("ammoVisual", name_or_marker(ranged_debug_live_or_null(bow.ammo.mesh)))
        .add("ammoVisible", ranged_kind && !blocked && ammo_rb.shown())
        .add("nockedArrowVisible", !blocked && nocked_stage != 0 && arrow_rb.shown())
        .text8("nockedArrowStage", nocked_stage_name(nocked_stage))
        .text("nockedArrowSocket", nocked_socket)
        .add("attachedToCurrentMesh", mesh != nullptr && bow.weapon.parent == mesh)
        .add("physicalParentCurrent", mesh != nullptr && weapon_rb.parent_object == mesh);
    top.object("remote", remote);
    const bool fence_active = remote_ranged_release_pending(ctx, r, tick_now);
    // The remaining time is subtracted only while the fence is active and its end lies ahead. With
    // an end of 1500 and a tick of 1200 it prints 300; at 1600 it prints 0, where an unsigned
    // subtraction would wrap to a huge number.
    top.object("bowReleaseFence", Fields()
                                      .add("active", fence_active)
                                      .add("actionId", read_le<std::uint32_t>(p.ranged.fence_state.data(), 11))
                                      .add("shotId", read_le<std::uint32_t>(p.ranged.fence_state.data(), 15))
                                      .add("startMs", p.ranged.fence_start_ms)
                                      .add("untilMs", p.ranged.fence_until_ms)
                                      .add("remainingMs", fence_active && p.ranged.fence_until_ms > tick_now ? p.ranged.fence_until_ms - tick_now : 0));
    // Entry 0 is the front of the queue and is read only while the count is above zero, so bytes
    // left in an empty queue are not printed as a waiting release.
    const bool queued = r.bow_release_count > 0;
    top.object("bowReleasePending", Fields()
                                        .add("count", r.bow_release_count)
                                        .add("newestSeenShotId", r.newestSeenShotId)
                                        .add("lastConsumedShotId", r.lastConsumedShotId)
                                        .add("overflowDrops", r.overflowDrops)
                                        .add("frontActionId", queued ? read_le<std::uint32_t>(r.bow_release_queue[0].data(), 11) : 0)
                                        .add("frontShotId", queued ? read_le<std::uint32_t>(r.bow_release_queue[0].data(), 15) : 0));
    const std::uint8_t* aim = r.aim_start_state.data();
    // The stored aim start counts only if it belongs to the selected player and carries an action
    // id. The test for a nonzero player id keeps a zeroed record from matching when no player is
    // selected.
    const bool aim_active = read_le<std::uint32_t>(aim, 7) == r.player_id && read_le<std::uint32_t>(aim, 11) != 0 && r.player_id != 0;
    // An inactive transition prints zeros and the name of phase 0 instead of leftover bytes. The
    // age also stays 0 when no start time was stored or when it lies after the current tick, which
    // keeps the unsigned subtraction from wrapping.
    top.object("bowAimTransitionPending", Fields()
                                              .add("active", aim_active)
                                              .add("actionId", aim_active ? read_le<std::uint32_t>(aim, 11) : 0)
                                              .text8("phase", ranged_phase_name(aim_active ? aim[40] : 0))
                                              .add("ageMs", aim_active && r.aimStartMs != 0 && r.aimStartMs <= tick_now ? tick_now - r.aimStartMs : 0));
    // The engine's flags without the blocked and weapon tests. If a visible field above is false
    // while its component here is shown, the cause is one of those tests and not the component.
    top.object("componentReadback", Fields()
                                        .object("weapon", readback_fields(weapon_rb))
                                        .object("quiver", readback_fields(quiver_rb))
                                        .object("ammo", readback_fields(ammo_rb))
                                        .object("nockedArrow", readback_fields(arrow_rb)));
    // Places the recorded release beside the nocked arrow's present state. The release age follows
    // the same rule as the aim age, giving 0 for an unset or future time, while nextAttemptHighMs
    // is the stored time itself and not a remainder.
    top.object("bowArrowNotifyTimeline",
               Fields()
                   .add("shotId", p.ranged.timeline_shot)
                   .add("releaseAgeMs", p.ranged.timeline_release_ms != 0 && p.ranged.timeline_release_ms <= tick_now
                                            ? tick_now - p.ranged.timeline_release_ms
                                            : 0)
                   .add("nextArrowAvailable", p.ranged.next_arrow)
                   .text8("stage", nocked_stage_name(nocked_stage))
                   .text("socket", nocked_socket)
                   .add("componentOwned", owned(arrow_component))
                   .add("transitions", r.nocked_arrow.transitions)
                   .add("attachFailures", r.nocked_arrow.failures)
                   .add("socketFallbacks", r.nocked_arrow.fallbacks)
                   .add("nextAttemptHighMs", r.nocked_arrow.retry_ms));
    // Stays empty without a weapon component, without an animation instance on it, or when the
    // instance yields no such vector. The dump then prints -99999, so a real offset of 0 can be
    // told from a failed read.
    std::optional<double> property_x;
    if (weapon_component != nullptr) {
        if (UObject* instance = read_object_property(weapon_component, u"AnimScriptInstance"))
            if (auto v = read_vector3d_property(instance, u"VekMPStringLocation")) property_x = v->x;
    }
    // Groups the phases into what the string is doing: both drawing phases share one text, as do
    // both release phases, and any phase not listed reads as "rest".
    const char* string_stage = phase == kRangedDrawing || phase == kRangedDrawStart ? "drawing"
                               : phase == kRangedDrawHold                          ? "held"
                               : phase == kRangedRelease || phase == kRangedQuickRelease ? "release-contact"
                               : phase == kRangedRecovery                          ? "release-return"
                                                                                   : "rest";
    UObject* bow_class = ranged_debug_live_or_null(p.ranged.class_loaded);
    // The x field is the offset the mod has stored and propertyX is the one found on the live
    // animation instance, so a difference shows that the stored value is not what the instance
    // holds. classBound needs a live loaded class first, otherwise a missing class and an empty
    // AnimClass would compare equal. State 3 is the only one reported as bound, and initPhase
    // prints the same state as a number. The retry remainder stops at 0 once its time has passed.
    top.object("bowString", Fields()
                                .text8("stage", string_stage)
                                .text("bindStage", p.bow.stage)
                                .text("driverStage", p.ranged.driver_stage)
                                .add("x", p.bow.string_offset)
                                .add("propertyX", property_x.value_or(-99999.0))
                                .add("classLoaded", bow_class != nullptr)
                                .add("classBound", bow_class != nullptr && weapon_component != nullptr &&
                                                       read_object_property(weapon_component, u"AnimClass") == bow_class)
                                .add("instanceBound", p.bow.state == 3)
                                .add("initPhase", p.bow.state)
                                .add("quiesced", p.bow.mesh_paused)
                                .add("binds", p.bow.binds)
                                .add("rebinds", p.bow.rebinds)
                                .add("retries", p.bow.retries)
                                .add("failures", p.bow.bind_failures)
                                .add("failureStreak", p.bow.bind_attempts)
                                .add("retryNotBeforeHighMs", p.bow.next_bind_ms)
                                .add("retryRemainingMs", p.bow.next_bind_ms > tick_now ? p.bow.next_bind_ms - tick_now : 0)
                                .add("propertyFailures", p.bow.property_failures));
    // Prints the identity's current generation next to the generation each component was bound
    // with, so a component bound under a different one can be picked out. The blocked field is the
    // same verdict that gates the visible fields above.
    top.object("appearanceRebind", Fields()
                                       .add("blocked", blocked)
                                       .add("pending", id.appearance_rebind_pending)
                                       .add("notBeforeHighMs", p.appearance.ranged_blocked_until_ms)
                                       .add("armorCatalogIndex", id.appearance_rebind_armor_index)
                                       .add("mutableGeneration", id.mutable_generation)
                                       .add("weaponBoundGeneration", bow.weapon.generation)
                                       .add("quiverBoundGeneration", bow.quiver.generation)
                                       .add("ammoBoundGeneration", bow.ammo.generation)
                                       .add("nockedArrowBoundGeneration", r.nocked_arrow.bound_generation)
                                       .add("rebinds", p.appearance.ranged_rebinds)
                                       .text("stage", id.equipment_hide_stage));
    // The ranged animation slots.
    const RangedAnimationCache& cache = ctx.presentation->ranged_cache;
    int loaded = 0, invalid = 0, selected = -1;
    // The third last-applied id wins, and the one-shot id is used only when that is 0. If both are
    // 0 nothing is selected and the slot stays at -1.
    const std::uint32_t current_id = p.ranged.last_applied[2] != 0 ? p.ranged.last_applied[2] : p.ranged.one_shot_path;
    // Sorts each cache slot into one of three cases: an entry that passes validation is loaded,
    // one that fails but still has a live object or an id is invalid, and one with neither is
    // simply empty. Loaded and invalid can therefore add up to less than the total.
    for (int slot = 0; slot < kRangedSlots; ++slot) {
        const RangedAnimEntry& e = cache.entries[slot];
        if (validate_cached_anim_slot(e.object, e.id, e.handle, slot) != nullptr) {
            ++loaded;
        } else if (ranged_debug_live_or_null(e.object) != nullptr || e.id != 0) {
            ++invalid;
        }
        // Matches by id alone, so a slot can be selected although its entry is empty or failed
        // validation. The loop runs on because the counts need every slot; if two slots shared an
        // id, the later one would be reported.
        if (current_id != 0 && ranged_anim_id_by_slot(slot) == current_id) selected = slot;
    }
    UObject* selected_object = nullptr;
    if (selected >= 0) {
        const RangedAnimEntry& e = cache.entries[selected];
        // Validated again because the selection did not depend on it. A null result here makes
        // selectedIdentityValid false and the printed path "null", while selectedSlot still names
        // the slot.
        selected_object = validate_cached_anim_slot(e.object, e.id, e.handle, selected);
    }
    const std::u16string selected_path = selected < 0 ? u"null" : object_path_or_placeholder(selected_object);
    // identityValid says only that no invalid entry was found, so it is also true for an entirely
    // empty cache; read it together with animationsLoaded. A last mismatch slot of 0xFF means none
    // and is printed as -1, while slot 3 prints as 3.
    top.object("assets", Fields()
                             .add("ready", p.ranged.ready)
                             .add("animationsLoaded", loaded)
                             .add("animationTotal", kRangedSlots)
                             .add("identityValid", invalid == 0)
                             .add("invalidIdentityEntries", invalid)
                             .add("identityRejects", p.ranged.identity_rejects)
                             .add("lastMismatchSlot", p.ranged.last_mismatch_slot == 0xFF ? -1 : int{p.ranged.last_mismatch_slot})
                             .text("lastMismatchPath", p.ranged.last_mismatch_path)
                             .add("selectedSlot", selected)
                             .add("selectedIdentityValid", selected_object != nullptr)
                             .text("selectedPath", selected_object != nullptr ? selected_path : u"null")
                             .add("quiverArrowReady", ranged_debug_live_or_null(p.ranged.assets[4]) != nullptr)
                             .add("arrowTrailReady", ranged_debug_live_or_null(p.ranged.assets[kRangedTrailAsset]) != nullptr)
                             .add("preloadStep", p.ranged.preload_step)
                             .add("preloadPasses", p.ranged.preload_passes));
    // Counted afresh from the shot slots on each call, so these describe the present moment,
    // unlike the running totals taken from the shot counters below.
    int active = 0, visible = 0, trails = 0, anchored = 0, anchor_attempts = 0, anchor_rejected = 0, handoffs = 0;
    for (const RangedShotSlot& shot : std::as_const(r.ranged_shots)) {
        if (!shot.active) continue;
        ++active;
        // Counts a shot as visible when its actor is live; the actor's own render flags are not
        // read here.
        if (ranged_debug_live_or_null(shot.actor) != nullptr) ++visible;
        if (ranged_debug_live_or_null(shot.visual.trail_component) != nullptr) ++trails;
        // A shot of the presented release tries the bow's hand position as its start; it is
        // anchored there when that position was usable.
        if (shot.visual.release_matched) ++anchor_attempts;
        if (shot.visual.hand_off_valid) ++anchored;
        // With three active shots, two of them matched to the release and one of those two holding
        // a usable hand position, this gives 2 attempts, 1 anchored and 1 rejected. The unmatched
        // shot is in none of the three unless its position is marked valid.
        if (shot.visual.release_matched && !shot.visual.hand_off_valid) ++anchor_rejected;
        if (shot.visual.hand_off_taken) ++handoffs;
    }
    const RangedShotCounters& shots = r.items.shots;
    // Mixes the two kinds of number: active, visible, trails and the anchor fields come from the
    // loop above, while the spawn and failure fields come from the player's stored counters and
    // can exceed the number of active shots.
    top.object("projectiles", Fields()
                                  .add("active", active)
                                  .add("visible", visible)
                                  .add("visualSpawns", shots.visual_spawns)
                                  .add("launchAnchored", anchored)
                                  .add("launchAnchorAttempts", anchor_attempts)
                                  .add("launchAnchorAccepted", anchored)
                                  .add("launchAnchorRejected", anchor_rejected)
                                  .text("launchAnchorSource", u"server-launch-origin")
                                  .add("nockedHandoffs", handoffs)
                                  .add("visualFailures", shots.visual_failures)
                                  .add("lateVisualSpawns", 0)
                                  .add("activeTrails", trails)
                                  .add("trailSpawns", shots.trail_spawns)
                                  .add("trailFailures", shots.trail_failures));
    // Collects counters from the local archery state, the session, the selected player and that
    // player's presentation. Those read from the presentation are defaults when the player has no
    // record.
    top.object("counters", Fields()
                               .add("intentsSent", a.intentsSent)
                               .add("aimUpdatesSent", a.aimUpdatesSent)
                               .add("statesReceived", s.ranged.statesReceived)
                               .add("localIdentityRecoveries", 0)
                               .add("localPersistentAimOverrides", a.readyForcedAiming)
                               .add("localSyntheticAimStarts", a.readyForcedAimStart)
                               .add("localRejectionsReceived", s.ranged.localRejectionsReceived)
                               .add("localLastRejectReason", s.ranged.localLastRejectReason)
                               .add("animationStarts", p.ranged.animation_starts)
                               .add("animationDedupeHits", p.ranged.dedupe_hits)
                               .add("aimTransitionDeferrals", p.ranged.aim_transition_deferrals)
                               .add("aimTransitionChains", 0)
                               .add("aimTransitionReplays", 0)
                               .add("aimTransitionAssetWaits", 0)
                               .add("aimTransitionLocomotionPreserves", 0)
                               .add("releasePhaseDeferrals", p.ranged.release_deferrals)
                               .add("releaseLateStarts", p.ranged.release_late_starts)
                               .add("releaseActivationRebases", p.ranged.release_activation_rebases)
                               .add("releaseChains", 0)
                               .add("handReentries", r.handReentries)
                               .add("animationDirty", r.animationDirty)
                               .add("weaponSpawns", bow.created)
                               .add("weaponAttachFailures", bow.attach_failures)
                               .add("weaponMeshRepairs", bow.repairs)
                               .add("weaponVisibilityRepairs", bow.visibility_repairs)
                               .add("weaponReattachments", bow.reattachments)
                               .add("lastOneShotActionId", r.lastOneShotActionId)
                               .add("lastOneShotShotId", r.lastOneShotShotId)
                               .text8("lastOneShotPhase", ranged_phase_name(r.lastOneShotPhase)));
    return top.document();
}

// Needs both the ranged debug switch and the general debug write switch, and returns false without
// touching the time stamp if either is off. The text is handed over as a callable instead of a
// finished string, so the writer decides when to build it. The capture by reference is good only
// for the duration of this call.
bool write_ranged_debug(VekNativeMod& mod) {
    if (!mod.config.ranged_debug || !mod.config.debug_writes) return false;
    return Diag::write_json_dump_once_a_second(mod.diagnostics.last_ranged_dump_ms, now_ms(), mod.config.runtime_folder / "native-ranged-debug.json",
                                               [&mod] { return ranged_debug_text(mod); });
}

// Builds a plain text listing with the proxy's name, its recorded class and then one section per
// component class. The classes run from the skeletal mesh component up through its engine base
// classes to the actor component, so one component can belong to several sections.
std::string proxy_components_text(VekNativeMod& mod, UObject* proxy) {
    static constexpr const char16_t* kClasses[] = {
        u"/Script/Engine.SkeletalMeshComponent", u"/Script/Engine.SkinnedMeshComponent", u"/Script/Engine.MeshComponent",
        u"/Script/Engine.PrimitiveComponent",    u"/Script/Engine.SceneComponent",       u"/Script/Engine.ActorComponent",
    };
    // The class text comes from the selected player's record and not from the proxy passed in, so
    // the caller should pass that player's proxy. Without a record the class line stays empty.
    const RemotePresentationRecord* p = remote_presentation_of(mod).find(mod.session.selected_player_state().player_id);
    auto line = [](std::u16string_view text) { return utf16_to_utf8_lossy(text); };
    std::string out = "# Remote proxy component debug\n";
    out += "proxy=" + line(Diag::live_full_name(proxy)) + "\n";
    out += "class=" + line(p != nullptr ? std::u16string_view(p->proxy_class) : u"") + "\n\n";
    for (const char16_t* path : kClasses) {
        RC::Unreal::UClass* cls = find_class_by_path(path);
        // Written before the null check, so a class that could not be found still leaves its
        // heading with the marker text, which tells it apart from a class that was found but has
        // no components.
        out += "[" + line(path) + "] class=" + line(object_full_name_or_marker(cls)) + "\n";
        if (cls == nullptr) continue;
        // Restarts for each class, so the number is only a position within its section and the
        // same component may have different numbers in two of them.
        int index = 0;
        for (UObject* component : list_components_of_class(proxy, path)) {
            out += "  " + std::to_string(index++) + ": " + line(object_full_name_or_marker(component)) + "\n";
        }
    }
    return out;
}

// Does nothing while debug writes are off or without a proxy, in which case a file from an earlier
// call stays as it was. An exception does not reach the caller; it becomes a debug dump request
// naming this step.
void write_proxy_components_dump(VekNativeMod& mod, UObject* proxy) {
    if (!mod.config.debug_writes || proxy == nullptr) return;
    try {
        // The full text is built before the write function is entered, so an exception while
        // listing components leaves the existing file alone. The temporary string lives until the
        // call returns, which keeps the view on it valid.
        write_utf8_file(mod.config.runtime_folder / "native-proxy-components.txt", std::string_view(proxy_components_text(mod, proxy)));
    } catch (...) {
        write_mp_debug(mod, "write_proxy_component_debug", "exception");
    }
}

}  // namespace VekMP
