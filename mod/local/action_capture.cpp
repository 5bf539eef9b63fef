/*
 * Samples the local pawn's animation instance and its combat and locomotion modules, and turns
 * them into the hand, weapon and action state that is sent to the session. Bow release edges and
 * the carried item are tracked on each call, ahead of a 25 ms throttle; the full capture runs
 * behind it. LocalCombatState holds the state being presented, while ActionCaptureState holds the
 * previous samples and the times until which brief signals are held. Edges come from comparing new
 * samples with stored ones, so the order of reads and writes matters. Equipment, archery and
 * spells are handled before run_action_lifecycle, which takes the finished tick.
 */
#include "mod/local/action_capture.hpp"

#include <algorithm>
#include <optional>

#include "mod/local/ability_system.hpp"
#include "mod/local/action_lifecycle.hpp"
#include "mod/base/native_log.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/local_projectiles.hpp"

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

bool is_dodge_action(std::uint8_t a) { return a == 3 || a == 14; }
// Kind 7 is the bow and 8 the crossbow. Kind 9, used for casts and runes, is not ranged here, and
// 0 means no known kind.
bool is_ranged_kind(std::uint8_t k) { return k == 7 || k == 8; }
// These two groups let the kind read back from the hand replace the animation's kind only within
// the same group.
bool one_handed(std::uint8_t k) { return k == 1 || k == 3 || k == 5; }
bool two_handed(std::uint8_t k) { return k == 2 || k == 4 || k == 6; }

// The mask has bits 2 to 6, 9, 11 and 12 set. State 4 shifts it to 0x1A7, whose low bit is 1, so
// it is off the ground; state 7 gives 0x34, so it is not. The bound of 16 also keeps a large byte
// from becoming an invalid shift.
bool non_ground(std::uint8_t state) { return state < 16 && ((0x1A7Cu >> state) & 1u) != 0; }

// The fallback stands for both a dead object and an unreadable property, so each caller chooses
// what a missing sample means. The attack count falls back to its last value, which shows no new
// swing.
std::uint8_t byte_of(UObject* object, const char16_t* name, std::uint8_t fallback) {
    return is_live_object(object) ? read_byte_property(object, name).value_or(fallback) : fallback;
}
bool bool_of(UObject* object, const char16_t* name, bool fallback) {
    return is_live_object(object) ? read_bool_property_value(object, name).value_or(fallback) : fallback;
}

UObject* bind_anim_instance(UObject* pawn) {
    UObject* mesh = read_object_property(pawn, u"Mesh");
    // A mesh with another name counts as having no instance, which makes the capture drop its
    // state.
    if (!is_live_object(mesh) || mesh->GetName().find(u"CharacterMesh0") == std::u16string::npos) return nullptr;
    UObject* instance = read_object_property(mesh, u"AnimScriptInstance");
    // The post-process instance serves only when the main one is not live.
    if (!is_live_object(instance)) instance = read_object_property(mesh, u"PostProcessAnimInstance");
    return is_live_object(instance) ? instance : nullptr;
}

// The spell of the rune the hand holds (the equipped weapon definition), 0 for none.
std::uint16_t rune_spell_in_hand(const LocalCombatState& s) {
    // A result of 0 covers a missing module or definition as well as a weapon that is no rune.
    if (!is_live_object(s.combatModule)) return 0;
    UObject* definition = call_ufunction_returning_object(s.combatModule, u"GetEquipedWeaponDefinition");
    return is_live_object(definition) ? classify_rune_visual(definition->GetFullName()) : 0;
}

// The game's archery state of the instance's archery component (else the tracker's), 0..23.
std::optional<std::uint32_t> read_archery_state(UObject* instance, const RangedMagicRecords* hands) {
    UObject* component = read_object_property(instance, u"m_ArcheryComponent");
    if (!is_live_object(component) && hands != nullptr) component = hands->ranged.component;
    if (!is_live_object(component)) return std::nullopt;
    const std::optional<std::int32_t> state = read_int_property(component, u"m_CurrentArcheryState");
    // A state outside the range is reported as absent, so the unsigned conversion does not see a
    // negative number.
    if (!state || *state < 0 || *state > 23) return std::nullopt;
    return static_cast<std::uint32_t>(*state);
}

void run_archery_pass(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, RangedMagicRecords& hands, UObject* pawn,
                      UObject* instance, std::uint8_t ranged_kind, std::uint8_t ranged_state, bool aim, bool air, bool conflict,
                      bool shelve) {
    ArcheryTick tick;
    tick.pawn = pawn;
    tick.character = instance;
    tick.weaponKind = ranged_kind;
    tick.rangedStateHint = ranged_state;
    tick.aimSignal = aim;
    tick.rangedItemInHand = s.equipmentInHand;
    tick.offGround = air;
    tick.handConflict = conflict;
    tick.shelveSignal = shelve;
    // When the tracker returns true the ranged hand is given up in one step. Without clearing the
    // aim hold, aiming could still read as true for up to 100 ms.
    if (track_local_archery(session, hands.ranged, s, tick)) {
        s.equipmentInHand = false;
        c.identityRecovered = false;
        c.aimSignalHoldUntilMs = 0;
    }
}

void clear_release_probe(LocalArcheryState& r) {
    r.releaseProbePending = false;
    // 255 means that no archery state was recorded, the same value a release seen through the
    // firing flag alone gets.
    r.releaseProbeRawState = 255;
    r.releaseProbeProofFlags = 0;
    r.releaseProbeWeapon = 0;
    r.releaseProbeObservedMs = 0;
}

// Everything the capture keeps of one animation instance goes; the action ids keep counting.
void reset_instance_state(LocalCombatState& s, ActionCaptureState& c, RangedMagicRecords* hands) {
    // Starting from a fresh object means that a field not copied below is reset. A new counter
    // that must outlive an animation instance has to be added to this list.
    ActionCaptureState fresh;
    // Keeping the capture time keeps the 25 ms throttle in force across the reset.
    fresh.lastCaptureMs = c.lastCaptureMs;
    fresh.actionIdCounter = c.actionIdCounter;
    fresh.dodgeEdgeCount = c.dodgeEdgeCount;
    fresh.dodgeStartCount = c.dodgeStartCount;
    fresh.dodgeEndCount = c.dodgeEndCount;
    fresh.comboRestartCount = c.comboRestartCount;
    fresh.rapidHitWindows = c.rapidHitWindows;
    fresh.torchReleaseCount = c.torchReleaseCount;
    fresh.identityPendingCount = c.identityPendingCount;
    fresh.identityRecoveryChanges = c.identityRecoveryChanges;
    fresh.identityRecoveries = c.identityRecoveries;
    fresh.releaseEdgeCount = c.releaseEdgeCount;
    fresh.interactionCorrectionCount = c.interactionCorrectionCount;
    fresh.consumeRestartCount = c.consumeRestartCount;
    fresh.drawAssets = c.drawAssets;
    c = std::move(fresh);
    s.activeHandKind = s.combatStance = s.interactionKind = 0;
    s.meleeDrawn = s.inCombatHold = s.runeInHand = s.equipmentInHand = s.itemInHand = s.torchInHand = s.identityPending = false;
    s.identityRecovery = 0;
    s.readback.carriedCategory = 0;
    // Only these two readback fields are cleared; the rest stays until the hands are read again.
    s.readback.carryHasVisual = false;
    if (hands != nullptr) {
        reset_release_tracker(hands->ranged.token, hands->ranged.token.weaponKind, true);
        clear_release_probe(hands->ranged);
    }
}

// The release of a bow or crossbow seen on the call it happens (before the 25 ms throttle): an
// archery state that proves a release, or a firing edge while the bow is ready in hand.
void track_fast_release_edge(ServerSession& session, const LocalCombatState& s, ActionCaptureState& c, RangedMagicRecords& hands,
                             std::uint64_t now) {
    // This is the instance bound by the last full capture, because binding happens behind the
    // throttle. Before the first capture there is nothing to watch.
    UObject* instance = s.animInstance;
    if (!is_live_object(instance)) return;
    LocalArcheryState& r = hands.ranged;
    const bool firing = bool_of(instance, u"m_IsFiring", false);
    const bool firing_edge = firing && !c.lastIsFiring;
    // Stored before the early returns below, so one long firing signal gives a single edge.
    c.lastIsFiring = firing;
    const std::optional<std::uint32_t> state = read_archery_state(instance, &hands);
    // The tracker's weapon is the default, but a proving state overrides it: 9 and 10 mean the
    // bow, 21 the crossbow.
    std::uint8_t kind = r.weapon;
    bool proof = false;
    if (state && (*state == 9 || *state == 10)) kind = 7, proof = true;
    else if (state && *state == 21) kind = 8, proof = true;
    const bool proof_edge = proof && !c.lastArcheryProof;
    c.lastArcheryProof = proof;
    // The firing flag does not tell which weapon fires, so it counts only while the archery phase
    // owns the hand, is not blocked and the ranged weapon is in hand.
    const bool counted_firing = firing_edge && is_ranged_kind(kind) && r.phaseOwnsHand && !r.domainBlocked && s.equipmentInHand;
    if (!proof_edge && !counted_firing) return;
    const std::uint8_t raw = proof_edge ? static_cast<std::uint8_t>(*state) : 255;
    // Bit 0 marks an archery state and bit 1 the firing flag, so a release seen both ways has the
    // value 3.
    const std::uint8_t flags = static_cast<std::uint8_t>((counted_firing ? 2 : 0) + (proof_edge ? 1 : 0));
    // Both signs of one shot are merged. Firing at 1000 gives flags 2; state 9 at 1050 with the
    // same weapon makes them 3 and sets the raw state to 9, without a second release being
    // counted. The test against now comes before the subtraction, which is unsigned and would
    // wrap.
    if (r.releaseProbePending && r.releaseProbeWeapon == kind && r.releaseProbeObservedMs <= now && now - r.releaseProbeObservedMs <= 180) {
        r.releaseProbeProofFlags |= flags;
        if (proof_edge) r.releaseProbeRawState = raw;
    } else {
        ++c.releaseEdgeCount;
        session.services().append_tick_log_line(EventLogName::kRangedSync, "stage=local-release-fast-edge weapon=" + std::to_string(kind) +
                                                                               " raw=" + std::to_string(raw) +
                                                                               " proofFlags=" + std::to_string(flags));
        r.releaseProbeRawState = raw;
        r.releaseProbeProofFlags = flags;
    }
    r.releaseProbePending = true;
    r.releaseProbeWeapon = kind;
    // A merged sign also renews the time, so the 180 ms run from the latest sign, not the first.
    r.releaseProbeObservedMs = now;
}

// The consumable the pawn's carry component holds (every call).
void track_physical_carry(LocalCombatState& s, ActionCaptureState& c, ConsumeTracking& t, UObject* pawn, std::uint64_t now) {
    // Cleared first, so each early return below leaves the flags truthful for what has been
    // established so far.
    t.physicalCarry = t.physicalConsumable = false;
    UObject* carry = read_object_property(pawn, u"m_CarryComponent");
    UObject* item = is_live_object(carry) ? read_object_property(carry, u"m_EquippedItem") : nullptr;
    if (!is_live_object(item)) return;
    // True for whatever item is carried; the consumable flag needs a catalogue row as well.
    t.physicalCarry = true;
    const WeakObjectHandle handle = make_weak_object_handle(item);
    if (handle == 0) return;
    UObject* definition = read_object_property(item, u"Item");
    const std::uint32_t id = is_live_object(definition) ? catalog_item_id_of_object(definition) : 0;
    const ConsumableEntry* row = id != 0 ? find_consumable_entry(id) : nullptr;
    // An item that is no known consumable leaves the earlier carried record in place;
    // refresh_carried_consumable is what clears it.
    if (row == nullptr) return;
    t.physicalConsumable = true;
    c.carriedHandle = handle;
    c.carriedHandleMs = now;
    c.carryItemId = id;
    // The carry is tied to the running action only when that is an interaction; otherwise the id
    // is 0.
    c.carryConsumeActionId = c.carryHandleConsumeActionId = c.currentAction == kActionInteract ? c.currentActionId : 0;
    // Written straight into the readback so that the capture later in this call can already see
    // the consumable.
    s.readback.carriedCategory = row->category;
    s.readback.carryHasVisual = true;
}

// The carried consumable after a read-back of the hands: refreshed from the carry visual's item, or
// forgotten once the hands show nothing, no consuming interaction runs and the consumable hold is over.
void refresh_carried_consumable(const EquipmentReadback& r, ActionCaptureState& c, std::uint64_t now) {
    if (r.carriedConsumableId != 0) {
        const std::uint32_t consume_id = c.currentAction == kActionInteract ? c.currentActionId : 0;
        // The handle's time is renewed here only when the handle, the item or the consuming action
        // differs; an unchanged read-back leaves it alone.
        if (r.carriedConsumableHandle != c.carriedHandle || r.carriedConsumableId != c.carryItemId || consume_id != c.carryHandleConsumeActionId) {
            c.carriedHandle = r.carriedConsumableHandle;
            c.carriedHandleMs = now;
            c.carryHandleConsumeActionId = consume_id;
        }
        c.carryItemId = r.carriedConsumableId;
        c.carryConsumeActionId = consume_id;
        return;
    }
    if (!r.carryHasVisual && !is_consume_interaction_kind(c.interactionKind) && now >= c.consumableHoldUntilMs) {
        c.carryItemId = c.carryConsumeActionId = c.carryHandleConsumeActionId = 0;
        c.carriedHandle = c.carriedHandleMs = 0;
    }
}

}  // namespace

// Ends the current action and clears the marks of what was already sent for it. The id counter is
// left alone, so numbering goes on, and clearing firstCaptureDone makes the next capture a
// baseline that sends the state afresh.
void forget_actions_for_new_session(ActionCaptureState& c) {
    c.currentAction = 0;
    c.currentActionId = 0;
    c.montageId = c.montageLength = c.durationMs = c.handCode = 0;
    c.interactionKind = 0;
    c.interactionRecheckAtMs = 0;
    c.castReleaseSent = c.castReleased = c.hitWindowSent = c.recoverySent = c.hitIntentsSent = false;
    c.firstCaptureDone = false;
}

// The result packs the ranged kind in the low byte, bit 8 for a ranged weapon in hand, bit 16 for
// a conflict, and bit 24 for a kind the animation did not supply. With animation kind 0, hand kind
// 7, drawn set and no other input, it is 7 + 0x100 + 0x1000000 = 0x1000107.
std::uint32_t resolve_ranged_hand_state(const RangedHandInputs& in) {
    const bool anim_ranged = is_ranged_kind(in.animKind), item_ranged = is_ranged_kind(in.rangedItemKind),
               hand_ranged = is_ranged_kind(in.handKind);
    const bool hand_other = in.handKind != 0 && !hand_ranged, anim_other = in.animKind != 0 && !anim_ranged;
    bool engaged = in.rangedState == 1 || in.rangedState == 2 || (in.archeryStateValid && in.archeryState >= 3 && in.archeryState <= 23) ||
                   in.recentRanged || ((in.firing || in.aim) && (anim_ranged || hand_ranged || item_ranged));
    // A drawn bow or crossbow is enough without archery activity, but the stored item alone is
    // not: the animation or the hand must show it.
    if (!engaged) engaged = in.drawn && (anim_ranged || hand_ranged);
    // One source naming another weapon does not suppress by itself. Both must agree, or it must
    // come with a recovery, or with a drawn hand that shows no ranged activity.
    const bool suppress = in.runeOrCast || in.consumable || in.torch || (anim_other && hand_other) || (anim_other && in.recovery) ||
                          (in.drawn && !engaged && (anim_other || hand_other));
    // The animation is believed first, then the hand, then the equipped ranged item, which may
    // leave the kind at 0.
    const std::uint8_t kind = anim_ranged ? in.animKind : hand_ranged ? in.handKind : in.rangedItemKind;
    std::uint32_t result = kind;
    if (is_ranged_kind(kind) && engaged && !in.nonGround && !suppress) result |= 1u << 8;
    if (suppress) result |= 1u << 16;
    // Bit 24 appears only together with bit 8, so callers replace their weapon kind only when the
    // ranged weapon is really engaged.
    if ((result & (1u << 8)) != 0 && !anim_ranged) result |= 1u << 24;
    return result;
}

void capture_local_combat(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, double yaw, UObject* pawn,
                          const MonsterCandidateSource& monsters, RangedMagicRecords* hands, const MechanismCodeSource& mechanism_code,
                          const ActionMontageCaches& montages) {
    SessionServices& services = session.services();
    // A rider's hands belong to the mount's controls: nothing is captured while riding.
    if (services.local_pawn_mount_riding() || !session.combat_visual || !is_live_object(pawn)) return;
    // The holds and guards below use this tick clock; the capture throttle and the health retry
    // use now_ms instead, so the two must not be mixed.
    const std::uint64_t now = services.tick_ms();
    // Every call: the fast release edge and the carried consumable.
    if (hands != nullptr) track_fast_release_edge(session, s, c, *hands, now);
    track_physical_carry(s, c, session.consumables.tracking, pawn, now);
    // Stands ahead of the throttle so that the restore is served on each call that gets this far.
    service_hit_root_motion_restore(s.hitRootMotion, now);
    const double t = services.now_ms();
    // A stored time of 0 means no capture has run yet. After one at 1000, calls before 1025 return
    // here.
    if (c.lastCaptureMs > 0 && t < c.lastCaptureMs + 25) return;
    c.lastCaptureMs = t;
    // The server's health that could not be applied at once, tried again every 100 ms.
    const AuthoritativeHealth& deferred = session.authoritative_health;
    // A last attempt of 0 or less means none was made, so the first retry does not wait.
    if (deferred.pending && (deferred.last_apply_ms <= 0 || t >= deferred.last_apply_ms + 100))
        apply_authoritative_health(session, deferred.health, deferred.maxHealth);
    try {
        UObject* instance = bind_anim_instance(pawn);
        if (instance == nullptr) {
            // Forgetting the pointers makes whichever instance is bound next count as new.
            s.animInstance = s.combatModule = s.locomotionModule = nullptr;
            reset_instance_state(s, c, hands);
            forget_consume_task(session.consumables.tracking);
            return;
        }
        // A new instance brings its own modules, and holds or edges from the old one would
        // otherwise be read as changes on the new one.
        if (instance != s.animInstance) {
            s.animInstance = instance;
            s.combatModule = s.locomotionModule = nullptr;
            reset_instance_state(s, c, hands);
            forget_consume_task(session.consumables.tracking);
        }
        // Each module is kept while it lives. When it is gone, the instance's own property is
        // tried first and the pawn's data module component second.
        if (!is_live_object(s.combatModule)) s.combatModule = read_object_property(instance, u"m_DataModule_Combat");
        if (!is_live_object(s.locomotionModule)) s.locomotionModule = read_object_property(instance, u"m_DataModule_Locomotion");
        if (!is_live_object(s.combatModule)) s.combatModule = find_pawn_data_module(pawn, u"DataModule_Combat");
        if (!is_live_object(s.locomotionModule)) s.locomotionModule = find_pawn_data_module(pawn, u"DataModule_Locomotion");
        // A reference, so what later calls in this pass write to the readback is seen by the tests
        // after them.
        const EquipmentReadback& r = s.readback;

        // The torch: released when its flag drops; the guard then keeps weapons from the hand.
        const bool torch_read = bool_of(instance, u"bHasTorchInHand", false);
        // Saved before the flag is overwritten; both the release edge and torch_before need the
        // old value.
        const bool torch_was_in_hand = s.torchInHand;
        const bool torch_released = torch_was_in_hand && !torch_read;
        if (torch_released) {
            // For 1250 ms the readback may still name the torch, and while it does no weapon is
            // shown as drawn.
            c.torchGuardUntilMs = now + 1250;
            ++c.torchReleaseCount;
            services.append_tick_log_line(EventLogName::kEquipmentPresentation,
                                          std::string("stage=local-torch-released throwing=") +
                                              (bool_of(instance, u"bIsThrowing", false) ? "1" : "0") +
                                              " guardUntilMs=" + std::to_string(c.torchGuardUntilMs));
        }
        // Taking a torch in hand again ends the guard at once.
        if (torch_read) c.torchGuardUntilMs = 0;
        s.torchInHand = torch_read;

        const bool item_in_hand = bool_of(instance, u"bHasItemInHand", false) || torch_read;
        const bool in_combat = bool_of(instance, u"m_IsInCombat", false);
        // 255 marks an unreadable state and matches none of the values 0, 1 and 2 tested below.
        const std::uint8_t item_state = byte_of(instance, u"m_ItemState", 255);
        const std::uint8_t stance = byte_of(s.combatModule, u"m_Stance", 0);
        const std::uint8_t desired_stance = byte_of(s.combatModule, u"m_DesiredStance", stance);
        const bool aggressive = bool_of(instance, u"m_IsAggressive", false);
        const std::uint8_t attack_state = byte_of(s.combatModule, u"m_AttackState", 0);
        const std::uint8_t attack_count = byte_of(s.combatModule, u"m_AttackCount", s.attackCount);
        const std::uint8_t movement_state = byte_of(s.locomotionModule, u"m_MovementState", 1);
        const std::uint8_t module_action = byte_of(s.locomotionModule, u"m_MovementAction", 0);
        // The locomotion module has priority; the instance's value is used when the module gives
        // 0.
        std::uint8_t movement_action = module_action != 0 ? module_action : byte_of(instance, u"m_MovementAction", 0);
        const std::uint8_t requested_action = byte_of(s.locomotionModule, u"m_RequestedMovementAction", 0);
        const std::uint8_t desired_action = byte_of(instance, u"m_DesiredMovementAction", 0);
        const std::uint8_t loco_stance = byte_of(s.locomotionModule, u"m_Stance", 0);
        const std::uint8_t requested_stance = byte_of(s.locomotionModule, u"m_RequestedStance", loco_stance);
        // An unreadable flag counts as alive, so a failed read does not report a death.
        const bool alive = bool_of(instance, u"m_IsAlive", true);
        // The dodge: any of the three movement actions, held 260 ms past its last sample.
        const bool dodge_now = is_dodge_action(movement_action) || is_dodge_action(requested_action) || is_dodge_action(desired_action);
        if (dodge_now) {
            // Must come before dodgeActive is updated, or the start of a dodge could not be told
            // from its continuation.
            if (!c.dodgeActive) ++c.dodgeEdgeCount;
            c.dodgeHoldUntilMs = std::max(c.dodgeHoldUntilMs, now + 260);
            // A dodge that is only requested or desired is written into the movement action, so
            // the lifecycle tick carries the dodge value too.
            if (!is_dodge_action(movement_action)) movement_action = is_dodge_action(requested_action) ? requested_action : desired_action;
        }
        c.dodgeActive = dodge_now;
        const bool casting = movement_action == 12 || movement_action == 13;
        const std::uint8_t ranged_state = byte_of(s.combatModule, u"m_CurrentRangedState", 0);
        const bool firing = bool_of(instance, u"m_IsFiring", false);
        const bool air = non_ground(movement_state);
        // The consume task the detection follows (as of the last capture).
        const ConsumeTracking& task = session.consumables.tracking;
        const bool consume_task = task.active;
        // Each of these states rules out aiming, so the first aim sample is forced off and its
        // hold cleared.
        const bool special = air || torch_read || casting || consume_task || r.carriedCategory != 0;
        const bool aiming = bool_of(instance, u"m_IsAiming", false);
        // Aim last seen at 1000 still reads as true through 1099. Passing true for off also clears
        // the hold, so an aim from before the interruption cannot return afterwards.
        const auto aim_signal = [&](bool off) {
            if (off) {
                c.aimSignalHoldUntilMs = 0;
                return false;
            }
            if (aiming || ranged_state == 2) {
                c.aimSignalHoldUntilMs = now + 100;
                return true;
            }
            return now < c.aimSignalHoldUntilMs;
        };
        bool aim = aim_signal(special);
        UObject* config = read_object_property(instance, u"m_CurrentAnimConfig");
        std::uint8_t weapon_kind = is_live_object(config) ? classify_weapon_kind_by_name(config->GetFullName()) : 0;
        // Later tests override earlier ones: the crossbow flag beats the configuration's name, and
        // a cast beats both. Firing without a known kind is taken as the bow.
        if (bool_of(instance, u"m_IsUsingCrossBow", false)) weapon_kind = 8;
        if (casting) weapon_kind = 9;
        else if (firing && weapon_kind == 0) weapon_kind = 7;
        // Keeps the animation's own answer, because the hand decision below may replace
        // weapon_kind. A replacement over kind 0 is undone when the readback names an equipped
        // weapon of kind 1 to 6.
        const std::uint8_t anim_kind = weapon_kind;
        const RangedWeaponEntry* ranged_row = r.rangedItemId != 0 ? find_ranged_weapon_by_id(r.rangedItemId) : nullptr;
        const std::uint8_t ranged_item_kind = ranged_row == nullptr ? 0 : ranged_row->crossbow != 0 ? 8 : 7;
        const std::optional<std::uint32_t> archery_state = read_archery_state(instance, hands);
        // A precise archery state seen within the last 400 ms keeps the ranged weapon engaged
        // through short gaps between states.
        const bool recent_ranged = hands != nullptr && hands->ranged.phaseOwnsHand && hands->ranged.lastPreciseStateMs != 0 &&
                                   hands->ranged.lastPreciseStateMs <= now && now - hands->ranged.lastPreciseStateMs <= 400;
        RangedHandInputs hand_in;
        hand_in.animKind = weapon_kind;
        hand_in.rangedItemKind = ranged_item_kind;
        hand_in.handKind = r.handKind;
        hand_in.rangedState = ranged_state;
        hand_in.archeryState = archery_state.value_or(0);
        hand_in.archeryStateValid = archery_state.has_value();
        // The raw flag stands in for the drawn latch here, since the latch is not decided until
        // later in the pass.
        hand_in.drawn = item_in_hand;
        hand_in.recentRanged = recent_ranged;
        hand_in.firing = firing;
        hand_in.aim = aim;
        hand_in.nonGround = air;
        hand_in.runeOrCast = s.runeInHand || casting;
        hand_in.consumable = consume_task || r.carriedCategory != 0;
        hand_in.torch = torch_read;
        const std::uint32_t first_hand = resolve_ranged_hand_state(hand_in);
        if ((first_hand & (1u << 24)) != 0) weapon_kind = static_cast<std::uint8_t>(first_hand & 0xFF);

        // A new count is a new swing with a weapon in hand; with the fists only when it went up.
        const bool attack_count_changed = attack_count != s.attackCount && (weapon_kind != 0 || attack_count > s.attackCount);
        const bool torch_guard_before = now < c.torchGuardUntilMs && r.carriedItemId == kTorchItemId && !torch_read;
        // The stored fields still hold the previous pass's values at this point, so each
        // comparison finds a change since then. Moving the writes of those fields above it would
        // hide the change.
        const bool force = !c.firstCaptureDone || weapon_kind != s.activeHandKind || item_in_hand != s.itemInHand ||
                           item_state != c.itemState || attack_state != c.attackState || attack_count != s.attackCount ||
                           s.identityPending || torch_guard_before;
        if (send_combat_stats(session, s, pawn, force) != StatsSendResult::skipped) refresh_carried_consumable(s.readback, c, now);
        // Runs after consume_task was copied but before consuming is worked out. The copy
        // therefore reflects the last capture, while consuming sees through the reference what
        // this detection did to the task.
        detect_local_consumption(c.detection, {pawn, instance, session.consumables.tracking, c.consume, consume_context(session, s, c), now});
        // Tested a second time because the carried item in the readback may have changed since the
        // first test.
        const bool torch_guard = now < c.torchGuardUntilMs && r.carriedItemId == kTorchItemId && !torch_read;

        // The combat flags of this capture (none while off the ground).
        if ((first_hand & (1u << 24)) != 0 && anim_kind == 0 && r.equippedWeaponKind >= 1 && r.equippedWeaponKind <= 6) weapon_kind = 0;
        const bool ranged_active = is_ranged_kind(weapon_kind);
        // Bow and crossbow shots are left out of attack; the archery pass handles them.
        const bool attack = !air && !ranged_active && (stance == 2 || attack_state == 1 || attack_state == 2 || movement_action == 15 || firing);
        const bool block = !air && (stance == 1 || stance == 3);
        // The hold keeps a dodge visible that was sampled only briefly, but leaving the ground
        // ends it at once.
        const bool dodge = !air && (dodge_now || now < c.dodgeHoldUntilMs);
        const bool cast = !air && casting;
        // The source may be empty; 0 then means no mechanism.
        const std::uint8_t mechanism = mechanism_code ? mechanism_code() : 0;
        // A consumption through the game's ability shows no interaction movement action: its task counts.
        const bool consuming = task.active && r.carriedCategory != 0 && task.handle != 0;
        const bool interact = !air && (movement_action == 7 || movement_action == 8 || loco_stance == 2 || requested_stance == 2 ||
                                       consuming || (mechanism >= 7 && mechanism <= 9));
        // Dodging and interacting are left out on purpose of this flag's use below, since it can
        // draw the weapon and extend the combat hold.
        const bool busy = attack || block || cast;

        // The consumable hold: a consumable shown while no weapon is.
        const bool consumable_visible = r.carriedCategory != 0 && (r.carryHasVisual || r.equippedDefinitionValid);
        // An attack, a block, a cast or a ranged weapon counts even with a consumable showing. A
        // mere weapon kind counts only without one.
        const bool weapon_presented =
            !torch_guard && (ranged_active || attack || block || cast || (!consumable_visible && (weapon_kind != 0 || r.handKind != 0)));
        // A presented weapon ends the hold immediately, while a visible consumable renews it for
        // 300 ms. A brief gap in the visual therefore does not bring the weapon back.
        if (weapon_presented) c.consumableHoldUntilMs = now;
        else if (consumable_visible) c.consumableHoldUntilMs = now + 300;
        const bool consumable_hold = now < c.consumableHoldUntilMs;

        // The item in hand without a weapon kind: pending, then recovered from the hand or the readback.
        const bool unknown_item = item_in_hand && weapon_kind == 0 && r.equippedValid && r.equippedWeaponKind >= 1 &&
                                  r.equippedWeaponKind <= 8 && !r.carryHasVisual && !r.equippedDefinitionValid;
        const bool pending = !air && unknown_item && !torch_read && !consumable_hold && !torch_guard;
        // The start time is taken only on the first pending pass; renewing it each time would keep
        // the 350 ms below from ever running out.
        if (pending && !s.identityPending) {
            c.identityPendingSinceMs = now;
            ++c.identityPendingCount;
        }
        s.identityPending = pending;
        std::uint8_t recovery = 0;
        if (unknown_item) {
            // Pending since 1000, the kind comes from the readback from 1350 on. Until then,
            // recovery 1 keeps the kind the previous pass showed, if that weapon was drawn.
            if (s.identityPending && now >= c.identityPendingSinceMs + 350) recovery = 2;
            else if (s.meleeDrawn && s.activeHandKind >= 1 && s.activeHandKind <= 8) recovery = 1;
        }
        if (recovery != s.identityRecovery) ++c.identityRecoveryChanges;
        s.identityRecovery = recovery;
        if (recovery == 2) weapon_kind = r.equippedWeaponKind;
        else if (recovery == 1) weapon_kind = s.activeHandKind;

        // The drawn latch: the hand shows the weapon, a sheathe request puts it away.
        const bool carry_shown = r.carryHasVisual || r.equippedDefinitionValid;
        // The gate also waits for drawnHoldUntilMs, which a sheathe sets, so an item still visible
        // during the put-away does not draw the weapon again.
        const bool evidence_gate = !air && now >= c.drawnHoldUntilMs && !consumable_hold && !torch_guard;
        const bool hand_evidence =
            evidence_gate && ((item_in_hand && (!s.identityPending || recovery != 0)) || (item_state == 1 && carry_shown));
        const bool visual_evidence = evidence_gate && item_state == 0 && r.carryHasVisual;
        // An attack, block or cast overrides a sheathe request.
        const bool sheath_request = !consumable_hold && !torch_guard && item_state == 2 && !busy;
        // The drawn flag in s is left alone here, because the sheath edge is found by comparing it
        // with the latch.
        const auto put_away = [&] {
            s.identityPending = false;
            c.drawnLatch = false;
            c.drawnLatchUntilMs = now;
        };
        // The order is the priority: being off the ground beats the torch, then the consumable,
        // the sheathe, and last the signs of a drawn weapon.
        if (air) {
            c.combatHoldUntilMs = now;
            c.drawnHoldUntilMs = 0;
            put_away();
        } else if (torch_released || torch_guard) {
            c.drawnHoldUntilMs = 0;
            put_away();
        } else if (consumable_hold) {
            put_away();
        } else if (sheath_request) {
            // The wait begins only if something was drawn. Later passes of the same sheathe find
            // both flags false and do not extend it. The bow waits 3583 ms, other kinds 2200 ms.
            if (c.drawnLatch || s.meleeDrawn) c.drawnHoldUntilMs = now + (weapon_kind == 7 || s.activeHandKind == 7 ? 3583 : 2200);
            put_away();
        } else if (hand_evidence || visual_evidence || (now >= c.drawnHoldUntilMs && busy)) {
            c.drawnLatch = true;
            // The latch outlives its last evidence by 180 ms, which bridges single samples that
            // miss the item.
            c.drawnLatchUntilMs = now + 180;
            if (hand_evidence || busy) c.drawnHoldUntilMs = 0;
        } else if (now >= c.drawnLatchUntilMs) {
            c.drawnLatch = false;
        }
        // Both edges compare the new latch with the previous pass's drawn flag, so they must be
        // taken before that flag is stored below.
        const bool draw_edge = c.drawnLatch && !s.meleeDrawn;
        const bool sheath_edge = s.meleeDrawn && !c.drawnLatch;
        // Animation kind 1 with hand kind 5 becomes 5, as both are in one group. Kind 1 with hand
        // kind 2 stays 1.
        if (c.drawnLatch && carry_shown && r.handKind != 0 &&
            (weapon_kind == 0 || (one_handed(weapon_kind) && one_handed(r.handKind)) || (two_handed(weapon_kind) && two_handed(r.handKind))))
            weapon_kind = r.handKind;

        // The rune in hand: shown or cast, put away at once by a sheathe, else held 250 ms.
        const bool rune_before = s.runeInHand;
        const std::uint16_t rune_spell = hands != nullptr ? rune_spell_in_hand(s) : 0;
        const bool rune_candidate = (weapon_kind == 9 || r.handKind == 9 || rune_spell != 0 || r.spellKind != 0) &&
                                    (cast || hand_evidence || (item_state != 2 && r.carryHasVisual));
        // A sheathe without a cast also ends the hold, so the 250 ms do not keep the rune shown.
        if (item_state == 2 && !cast) {
            c.runeHoldUntilMs = now;
            s.runeInHand = false;
        } else if (rune_candidate) {
            s.runeInHand = true;
            c.runeHoldUntilMs = now + 250;
        } else if (now >= c.runeHoldUntilMs) {
            s.runeInHand = false;
        }
        // A spell of 0 does not overwrite the remembered one, which stays usable when the
        // definition cannot be read.
        if (hands != nullptr && s.runeInHand && rune_spell != 0) {
            hands->spell.spell_kind = rune_spell;
            hands->spell.kind_seen_ms = now;
        }
        // Asked again because the consumable hold and the rune are known only now; either one also
        // cancels the hold the first call may have set.
        aim = aim_signal(air || consumable_hold || s.runeInHand || torch_read);

        // The ranged hand again, with the latch and the recovery.
        hand_in.animKind = weapon_kind;
        hand_in.drawn = c.drawnLatch;
        hand_in.aim = aim;
        hand_in.runeOrCast = s.runeInHand;
        hand_in.consumable = consumable_hold;
        // Only a kind that really came from the equipped weapon counts as recovered, and it then
        // weighs against the ranged hand in the conflict test.
        hand_in.recovery = recovery != 0 && weapon_kind == r.equippedWeaponKind;
        const std::uint32_t second_hand = resolve_ranged_hand_state(hand_in);
        if ((second_hand & (1u << 24)) != 0) {
            weapon_kind = static_cast<std::uint8_t>(second_hand & 0xFF);
            // Counted on the first pass of a recovery; the flag is updated just after, so
            // following passes do not count again.
            if (!c.identityRecovered) ++c.identityRecoveries;
        }
        c.identityRecovered = (second_hand & (1u << 24)) != 0;
        const std::uint8_t second_kind = static_cast<std::uint8_t>(second_hand & 0xFF);
        // The ranged weapon is in hand only when bit 8 is set and one of the two kinds is known.
        s.equipmentInHand = (second_hand & (1u << 8)) != 0 && (is_ranged_kind(weapon_kind) ? weapon_kind : second_kind) != 0;

        // The in-combat hold: the drawn hand, the game's combat flag or an action, 600 ms past it.
        bool hold;
        // The game's combat flag needs an identified item in hand as well, while the latch
        // suffices by itself. With the last such sign at 1000, the hold lasts through 1599 unless
        // a sheathe or leaving the ground ends it.
        if (!air && (c.drawnLatch || (in_combat && !consumable_hold && !torch_guard && item_in_hand && (!s.identityPending || recovery != 0)))) {
            c.combatHoldUntilMs = now + 600;
            hold = true;
        } else if (busy) {
            c.combatHoldUntilMs = now + 600;
            hold = true;
        } else if (item_state == 2) {
            c.combatHoldUntilMs = now;
            hold = false;
        } else {
            hold = now < c.combatHoldUntilMs;
        }

        // The action of this capture, first match wins.
        std::uint8_t action = 0;
        // A ranged weapon yields neither an attack nor a combat stance, so a bow that is merely
        // drawn leaves the action at 0.
        if (!alive) action = kActionDeath;
        else if (dodge) action = kActionDodge;
        else if (attack && !ranged_active) action = kActionAttack;
        else if (cast) action = kActionCast;
        else if (block) action = kActionBlock;
        else if (interact) action = kActionInteract;
        else if (hold && !ranged_active) action = kActionCombatStance;

        // Taken before the new kind is stored, as the lifecycle needs the hand from before this
        // pass; values above 9 are reported as 9.
        const std::uint8_t hand_before = std::min<std::uint8_t>(s.activeHandKind, 9);
        // The last equipment state sent counts too, so a torch the session was told about is
        // remembered even if the flag has already dropped.
        const bool torch_before = torch_was_in_hand || (s.equipmentSent.valid && (s.equipmentSent.flags & 2) != 0 &&
                                                        s.equipmentSent.item_id == kTorchItemId);
        s.inCombatHold = hold;
        s.activeHandKind = weapon_kind;
        s.itemInHand = item_in_hand;
        s.combatStance = stance;
        s.meleeDrawn = c.drawnLatch;
        c.itemState = item_state;
        c.desiredStance = desired_stance;
        c.isAggressive = aggressive;
        c.locomotionStance = loco_stance;
        c.requestedStance = requested_stance;
        // Copied for the tick before the first-capture branch below can overwrite the stored
        // values.
        const std::uint8_t previous_attack_state = c.attackState;
        const std::uint8_t previous_movement_action = c.movementAction;
        // The archery pass follows the hands' ranged kind, else the one the ranged hand decision
        // names (the equipped bow or crossbow also while another weapon is drawn).
        const std::uint8_t ranged_kind = is_ranged_kind(weapon_kind) ? weapon_kind : second_kind;
        // Bit 16 tells the archery pass that something else claims the hands.
        const bool conflict = (second_hand & (1u << 16)) != 0;

        // The first capture records a baseline and sends the equipment, so a swing already under
        // way is not reported as new. A dodge goes on to the lifecycle, since it would otherwise
        // be missed.
        if (!c.firstCaptureDone) {
            c.firstCaptureDone = true;
            c.attackState = attack_state;
            s.attackCount = attack_count;
            c.movementAction = movement_action;
            send_equipment_state(session, s);
            if (hands != nullptr) run_archery_pass(session, s, c, *hands, pawn, instance, ranged_kind, ranged_state, aim, air, conflict, sheath_request);
            services.write_combat_debug();
            if (!dodge) return;
        }
        // The equipment state when it changed (or every 500 ms), held back while a torch leaves
        // the hand together with the sheath, which goes first.
        const bool held_back = torch_released && sheath_edge;
        // An unchanged state is repeated after 500 ms, and a torch leaving together with the
        // sheath delays both kinds of send.
        if (!held_back && (equipment_changed(s, session.player_id) || now >= s.equipmentSent.time + 500))
            send_equipment_state(session, s);
        bool spell_released = false;
        if (hands != nullptr) {
            run_archery_pass(session, s, c, *hands, pawn, instance, ranged_kind, ranged_state, aim, air, conflict, sheath_request);
            MagicContext magic{session, hands->magic, hands->spell, s.runeInHand};
            // The tracker returns nothing used here, so a release is recognised by the counter
            // having moved.
            const std::uint32_t releases_before = hands->magic.releasesSent;
            track_local_spell_cast(magic, pawn, movement_action);
            spell_released = hands->magic.releasesSent != releases_before;
            // The loadout goes out only when the rune enters or leaves the hand, not on each pass.
            if (s.runeInHand != rune_before) {
                send_weapon_loadout(magic, true);
                c.runeStatus = s.runeInHand ? u"local-rune-entered-hand" : u"local-rune-left-hand";
            }
            consume_native_collisions(session, hands->magic, hands->projectiles, now);
        }

        LifecycleTick tick;
        tick.now = now;
        tick.montages = &montages;
        tick.yaw = static_cast<float>(yaw);
        tick.action = action;
        tick.weaponKind = weapon_kind;
        tick.attackCountChanged = attack_count_changed;
        tick.previousAttackState = previous_attack_state;
        tick.attackState = attack_state;
        tick.previousMovementAction = previous_movement_action;
        tick.movementAction = movement_action;
        tick.locoStance = loco_stance;
        tick.requestedStance = requested_stance;
        tick.mechanismCode = mechanism;
        tick.drawEdge = draw_edge;
        tick.sheathEdge = sheath_edge;
        tick.latch = c.drawnLatch;
        tick.air = air;
        tick.weaponPresented = weapon_presented;
        tick.consumableHold = consumable_hold;
        tick.torchBefore = torch_before;
        tick.handBefore = hand_before;
        tick.equipmentHeldBack = held_back;
        tick.spellReleased = spell_released;
        // Runs after the equipment, archery and spell steps because the tick reports what they
        // held back or released.
        run_action_lifecycle(session, s, c, instance, pawn, monsters, tick);
        // Stored last, so the next pass compares with exactly what this one processed.
        c.attackState = attack_state;
        s.attackCount = attack_count;
        c.movementAction = movement_action;
        services.write_combat_debug();
    } catch (...) {
        // With the instance forgotten, the next capture binds it anew from a clean state. The
        // throttle time survives the reset, so a repeated failure is retried no faster than every
        // 25 ms.
        s.animInstance = s.combatModule = s.locomotionModule = nullptr;
        reset_instance_state(s, c, hands);
        s.combatStatus = u"local-detector-exception";
    }
}

}  // namespace VekMP
