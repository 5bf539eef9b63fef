/*
 * Turns the action classified on each tick into the action messages the session sends.
 * run_action_lifecycle drives one tick: a draw, then the decision whether the current action
 * changes (end, clear, start), then the interaction re-check, the consume commit, the attack
 * phases, the cast release, a sheath and any held-back equipment state. ActionCaptureState carries
 * the action under way between ticks, and its id ties the phases of one action together. An end
 * message is built from the old action's values, so it has to go out before they are cleared and
 * the next action is recorded. Consumptions add a second thread: an item is bound to a consume
 * action id, and that claim decides whether a later action may take the same item.
 */
#include "mod/local/action_lifecycle.hpp"

#include <cmath>
#include <cstring>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Phase numbers that are sent by name. 3, 20, 21 and 22 also stand as plain numbers in the two
// tables below, so a change to one of them has to be made in both places.
enum : std::uint8_t {
    kEquipStart = 1, kAttackStart = 3, kHitWindow = 4, kAttackRecovery = 5, kUnequip = 7, kCastRelease = 14,
    kInteractStart = 20, kInteractEnd = 21, kCancelled = 22
};

// Phase that opens an action, indexed by action number; 8 gives 18, for example. A result of 0
// means the action has no start message, which holds for 0, 1, 7 and anything from 10 up, and
// start_action then records nothing.
std::uint8_t start_phase(std::uint8_t action) {
    constexpr std::uint8_t phases[10] = {0, 0, 2, 3, 8, 10, 12, 0, 18, 20};
    return action < 10 ? phases[action] : 0;
}
// Phase that closes an action, indexed like start_phase. end_action overrides it for a cast that
// was released but not announced and for a consumption broken off early.
std::uint8_t end_phase(std::uint8_t action) {
    constexpr std::uint8_t phases[10] = {0, 0, 22, 6, 9, 11, 15, 17, 19, 21};
    return action < 10 ? phases[action] : 0;
}

// Death, attack, block, dodge and cast: the actions a committed consume never waits for.
bool is_fighting_action(std::uint8_t a) {
    return a == kActionDeath || a == kActionAttack || a == kActionBlock || a == kActionDodge || a == kActionCast;
}
// A mechanism code doubles as the interaction kind: classify_interaction returns it unchanged.
bool is_mechanism_kind(std::uint8_t kind) { return kind >= 7 && kind <= 9; }

// An action message with the consumption the capture follows.
bool send_action(ServerSession& session, LocalCombatState& s, const ActionCaptureState& c, ActionMessage m, float yaw) {
    // The message is a by-value copy, so callers leave these three fields unset and they are
    // filled from the capture at the moment of sending.
    m.authorityItemId = c.consume.authorityItemId;
    m.presentationItemId = c.consume.presentationItemId;
    // True when a different action has claimed the carried consumable: a claim by 12 while 15 is
    // current sets it, while a claim of 0 means nobody has taken the item yet.
    m.carryOfOtherAction = c.carryConsumeActionId != 0 && c.carryConsumeActionId != c.currentActionId;
    return send_action_message(session, s, m, yaw);
}

// The draw and sheath montages of a hand kind (the torch has its own).
std::u16string_view draw_montage_path(std::uint8_t kind, bool torch, bool drawing) {
    if (torch) return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Draw.A_Man_T1H_Draw"
                              : u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Shelve.A_Man_T1H_Shelve";
    if (kind == 0) return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Draw/Untrained/A_Man_Fists_Un_Draw.A_Man_Fists_Un_Draw"
                                  : u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Draw/Untrained/A_Man_Fists_Un_Shelve.A_Man_Fists_Un_Shelve";
    // Kinds 2, 4 and 6 take the two-handed assets, and what is left falls through to the
    // one-handed ones. draw_montage repeats this test to pick its cache slot, so the two must
    // agree or a slot would hold the wrong animation.
    if (kind == 2 || kind == 4 || kind == 6)
        return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_DrawBack_Montage.A_Man_S2H_Un_DrawBack_Montage"
                       : u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_ShelveBack_Montage.A_Man_S2H_Un_ShelveBack_Montage";
    return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage.A_Man_S1H_Un_Draw_Montage"
                   : u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Shelve.A_Man_S1H_Un_Shelve";
}

// The montage id and length (raw bits) of a draw or sheath: the torch and the fists by their
// path alone; the sword assets loaded once and cached (id 0 while they do not load).
struct DrawMontage {
    std::uint32_t id = 0, length = 0;
};
DrawMontage draw_montage(ActionCaptureState& c, std::uint8_t kind, bool torch, bool drawing) {
    const std::u16string_view path = draw_montage_path(kind, torch, drawing);
    // These are never loaded, so there is no object to read a length from and the length stays 0.
    if (torch || kind == 0) return {hash_lower_wide_path(path), 0};
    const bool two = kind == 2 || kind == 4 || kind == 6;
    // Slots 0 and 1 are the draws, 2 and 3 the sheaths, with the two-handed one second in each
    // pair: a two-handed sheath is 2 + 1 = 3.
    CachedDrawAsset& cached = c.drawAssets[(drawing ? 0 : 2) + (two ? 1 : 0)];
    // The cache holds a raw engine pointer across ticks, so it is checked for life before each
    // use. The slot is emptied before loading, so a failed load leaves it empty and the next call
    // tries again.
    if (!is_live_object(cached.object) || cached.id == 0) {
        cached = {};
        const ResolvedAnimAsset asset = resolve_anim_asset(path, static_cast<std::int32_t>(equip_transition_duration_ms(kind, drawing)));
        if (is_live_object(asset.object) && asset.path_id != 0) cached = {asset.object, asset.path_id};
    }
    if (cached.object == nullptr) return {};
    DrawMontage m{cached.id, 0};
    // A missing, non-finite or non-positive length is sent as 0. The float is then copied bit for
    // bit, not converted, so 1.5 s travels as 0x3FC00000.
    const double seconds = read_float_property(cached.object, u"SequenceLength").value_or(0.0);
    const float length = std::isfinite(seconds) && seconds > 0.0 ? static_cast<float>(seconds) : 0.0f;
    std::memcpy(&m.length, &length, sizeof m.length);
    return m;
}

}  // namespace

// Gathers what the consume detection needs as a snapshot: the values are copies as of this call,
// while both callbacks keep a reference to the session and so must not outlive it.
LocalConsumeContext consume_context(ServerSession& session, const LocalCombatState& s, const ActionCaptureState& c) {
    LocalConsumeContext l;
    l.action_state = c.currentAction;
    l.interaction_kind = c.interactionKind;
    l.action_category = c.handCode;
    l.action_id = c.currentActionId;
    l.action_start_ms = c.actionStartMs;
    l.health = s.health;
    l.max_health = s.maxHealth;
    const AuthoritativeHealth& h = session.authoritative_health;
    // A maximum of 0 means the session holds no authoritative health yet, and the two values
    // copied below are then not usable.
    l.authoritative_health_known = h.maxHealth > 0.0f;
    l.authoritative_health = h.health;
    l.authoritative_max_health = h.maxHealth;
    l.mana = session.local_cast.mana;
    l.max_mana = session.local_cast.maxMana;
    l.log = [&session](std::string_view line) {
        session.services().append_tick_log_line(EventLogName::kConsumableDetection, std::string(line));
    };
    // Copied out so that the callback keeps the id current now, even if the capture moves on to
    // another action before it runs.
    const std::uint32_t action = c.currentActionId;
    l.build_intent = [&session, action](std::uint32_t item, std::uint8_t category, float before, float after, float maximum) {
        return build_consumable_intent(session, item, category, before, after, maximum, action);
    };
    return l;
}

namespace {

// Forgets the current action but leaves the id counter and the carried item's fields alone: ids
// keep rising, and the next consume action can still bind what the hands hold. Must run after
// end_action, which reads nearly everything reset here.
void clear_current_action(ActionCaptureState& c) {
    c.currentAction = 0;
    c.currentActionId = 0;
    c.montageId = 0;
    c.montageLength = 0;
    c.montageName.clear();
    c.durationMs = 0;
    c.handCode = 0;
    c.interactionKind = 0;
    c.interactionRecheckAtMs = 0;
    c.castReleaseSent = c.castReleased = false;
    c.hitWindowSent = c.recoverySent = c.hitIntentsSent = false;
    c.consume.authorityItemId = 0;
    c.consume.presentationItemId = 0;
    c.consume.consumableActionId = 0;
    c.consume.intentSent = false;
}

// The raw bits of a montage's sequence length (0 without one).
std::uint32_t montage_length_bits(UObject* montage) {
    if (!is_live_object(montage)) return 0;
    const float seconds = static_cast<float>(read_float_property(montage, u"SequenceLength").value_or(0.0));
    std::uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    return bits;
}

// The montage an attack or dodge reports (the choices of the item presentation).
AnimAssetRecord choose_action_montage(const LocalCombatState& s, UObject* instance, const LifecycleTick& t, std::uint32_t id,
                                      std::uint8_t action) {
    // A named local, because `caches` may refer to it until the resolver has returned.
    const ActionMontageCaches none;
    const ActionMontageCaches& caches = t.montages != nullptr ? *t.montages : none;
    return action == kActionAttack ? resolve_attack_montage(id, t.weaponKind, instance, s.combatModule, caches)
                                   : resolve_dodge_montage(t.weaponKind, caches);
}

// Replaces the id, duration, length and name together, so a message never mixes values of two
// montages.
void take_montage(ActionCaptureState& c, const AnimAssetRecord& m) {
    c.montageId = m.montage_id;
    c.durationMs = m.duration_ms;
    c.montageLength = montage_length_bits(m.montage);
    c.montageName = m.full_name;
}

// The montage the game plays on the instance: its path id, its length's raw bits and its path.
void read_playing_montage(UObject* instance, std::uint32_t& id, std::uint32_t& length, std::u16string& name) {
    // The outputs are cleared first because start_action passes the capture's own fields: with
    // nothing playing they end as 0 and empty instead of keeping an earlier montage.
    id = length = 0;
    name.clear();
    UObject* montage = is_live_object(instance) ? call_ufunction_returning_object(instance, u"GetCurrentActiveMontage") : nullptr;
    if (!is_live_object(montage)) return;
    name = montage->GetPathName();
    id = hash_lower_wide_path(name);
    const float seconds = static_cast<float>(read_float_property(montage, u"SequenceLength").value_or(0.0));
    std::memcpy(&length, &seconds, sizeof length);
}

// A recent mechanism interaction wins over the montage; otherwise the kind follows from the
// montage path, the two stances and what the hands carry.
std::uint8_t classify_interaction(const LocalCombatState& s, const LifecycleTick& t, std::u16string_view montage) {
    if (is_mechanism_kind(t.mechanismCode)) return t.mechanismCode;
    const EquipmentReadback& r = s.readback;
    return classify_local_action_kind(montage, t.locoStance, t.requestedStance, r.isPickaxe, r.carriedCategory, r.carryHasVisual,
                                      r.equippedDefinitionValid, r.handKind, r.equippedItemId, r.meleeItemId);
}

// The duration of an interaction kind: the mechanism window, the consume duration, else the kept one.
std::uint32_t interaction_duration_ms(std::uint8_t kind, std::uint32_t kept) {
    if (is_mechanism_kind(kind)) return mechanism_action_window(kind, 20, false).duration_ms;
    if (is_consume_interaction_kind(kind)) return consume_interaction_duration_ms(kind);
    return kept;
}

// Binds the consume action's authority item to the carried consumable when its handle was seen
// at most 400 ms ago (or 33 ms ahead) and no other consume action took it, else to the consumable
// the detection follows in the ability system.
void bind_consume_authority(ActionCaptureState& c, const ConsumeTracking& tracking, std::uint64_t now) {
    // The item of a restarted consume action stands in when no carried item is recorded.
    const std::uint32_t carried = c.carryItemId != 0 ? c.carryItemId : c.restartItemId;
    // A handle seen at 1000 ms is in time from 967 to 1400 ms. The margins are added rather than
    // subtracted, so the unsigned times cannot wrap below zero.
    const bool in_time = c.carriedHandleMs != 0 && c.carriedHandleMs <= now + 33 && now <= c.carriedHandleMs + 400;
    if (carried != 0 && in_time && (c.carryConsumeActionId == 0 || c.carryConsumeActionId == c.currentActionId)) {
        c.consume.authorityItemId = carried;
        c.consume.presentationItemId = 0;
        // Claims the item for this action. A later consume action finds a foreign id here and
        // cannot bind the same item again.
        c.carryConsumeActionId = c.consume.consumableActionId = c.currentActionId;
        c.consume.intentSent = false;
        return;
    }
    c.consume.authorityItemId = 0;
    c.consume.presentationItemId = 0;
    c.consume.consumableActionId = c.currentActionId;
    // The claim is taken only when the detection supplied an item; otherwise the authority item
    // stays 0 and recheck_interaction tries the binding again.
    if (bind_consume_authority_item(c.consume, tracking, now, c.currentActionId)) c.carryConsumeActionId = c.currentActionId;
}

// The commit of a consumption the capture follows (once per consume action).
void commit_consumption(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, std::uint64_t now) {
    if (c.currentAction != kActionInteract || !is_consume_interaction_kind(c.interactionKind)) return;
    consumable_commit_due(session.consumables.tracking, c.consume, consume_context(session, s, c), now);
}

// Whether a consume action has its category, its authority item and its presentation item.
// start_action schedules a re-check while one of them is absent.
bool fully_bound(const ActionCaptureState& c, const LocalCombatState& s) {
    return s.readback.carriedCategory != 0 && c.consume.authorityItemId != 0 && c.consume.presentationItemId != 0;
}

// A committed consume (its item bound, not yet reported) near the end of its category's time.
bool committed_consume_near_end(const ActionCaptureState& c, const LocalCombatState& s, std::uint64_t now) {
    if (c.currentAction != kActionInteract || !is_consume_interaction_kind(c.interactionKind)) return false;
    // The binding must belong to the current action: an item bound under an earlier id does not
    // hold this one open.
    if (c.consume.consumableActionId != c.currentActionId || c.consume.authorityItemId == 0 || c.consume.intentSent) return false;
    const std::uint32_t duration = minimum_consume_time_ms(static_cast<std::uint8_t>(c.handCode != 0 ? c.handCode : s.readback.carriedCategory));
    // The last 300 ms count as near the end: with a start at 10000 and a minimum of 2000 ms this
    // is true from 11700 on.
    return now + 300 >= c.actionStartMs + duration;
}

// The consume action begun again for a consumption the game made after this action's intent.
void restart_consume_action(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, const LifecycleTick& t, bool change) {
    // The deferred item is taken out before the remaining checks, so a restart is tried once. It
    // is dropped if the action is changing in this tick, the item is not in the catalogue or the
    // message cannot be sent.
    const std::uint32_t item = c.consume.deferredItemId;
    if (item == 0) return;
    c.consume.deferredItemId = 0;
    if (change) return;
    const ConsumableEntry* row = find_consumable_entry(item);
    if (row == nullptr || !is_consume_interaction_kind(c.interactionKind) || c.currentAction != kActionInteract || c.currentActionId == 0)
        return;
    const std::uint16_t hold = s.inCombatHold ? 1 : 0;
    // The new id is adopted only after the message went out. On failure the old action carries on
    // under its own id and the counter has not moved.
    const std::uint32_t id = c.actionIdCounter + 1;
    if (!send_action(session, s, c,
                             {kActionInteract, kInteractStart, id, static_cast<std::uint16_t>(hold + 2), c.montageId, c.durationMs,
                              c.montageLength, c.handCode, 255, c.interactionKind},
                             t.yaw))
        return;
    c.actionIdCounter = c.currentActionId = id;
    c.actionStartMs = t.now;
    c.consume.consumableActionId = id;
    c.consume.intentSent = false;
    c.consume.authorityItemId = c.restartItemId = c.carryItemId = item;
    c.carriedHandleMs = t.now;
    // Leaves the new item unclaimed. end_action assigns it to this action if nothing else has
    // claimed it by then.
    c.carryConsumeActionId = 0;
    c.restartCategory = row->category;
    s.readback.carriedCategory = row->category;
    ++c.consumeRestartCount;
    session.services().append_tick_log_line(EventLogName::kConsumableSync,
                                            "tickMs=" + std::to_string(t.now) + " event=consume-action-restart itemId=" + std::to_string(item) +
                                                " actionId=" + std::to_string(id) + " restarts=" + std::to_string(c.consumeRestartCount));
}

// The interaction's kind looked at again while the game settles it (every 120 ms, 2200 ms at most).
void recheck_interaction(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, UObject* instance, const LifecycleTick& t) {
    // A re-check time of 0 means the interaction is settled or was never in doubt.
    if (c.currentAction != kActionInteract || c.currentActionId == 0 || c.interactionRecheckAtMs == 0) return;
    if (t.now >= c.actionStartMs + 2200 || t.now < c.interactionRecheckAtMs) return;
    c.interactionRecheckAtMs = t.now + 120;
    std::uint8_t kind = c.interactionKind;
    // Only kind 1 is classified again; another kind is kept, and the re-check merely completes its
    // consume binding.
    if (kind == 1) {
        std::uint32_t id = 0, length = 0;
        std::u16string name;
        read_playing_montage(instance, id, length, name);
        kind = classify_interaction(s, t, name);
    }
    std::uint32_t hand = c.handCode;
    if (is_consume_interaction_kind(kind)) {
        // Once an item is bound, the category remembered from a restart takes precedence over the
        // one read from the hands.
        const std::uint8_t category = c.consume.authorityItemId != 0 && c.restartCategory != 0 ? c.restartCategory : s.readback.carriedCategory;
        hand = coerce_hand_state_to_weapon_kind(kind, category);
        if (c.consume.authorityItemId == 0) bind_consume_authority(c, session.consumables.tracking, t.now);
    }
    const bool settled_kind = kind == 2 || kind == 3 || is_consume_interaction_kind(kind) || is_mechanism_kind(kind);
    const bool changed = kind != c.interactionKind || (is_consume_interaction_kind(kind) && hand != c.handCode);
    // Kind 1 is never announced again, since it is still undecided. A settled kind is sent when
    // the kind or its hand category differs, or when the consume state asks for a new
    // presentation.
    if (settled_kind && (changed || c.consume.presentationDirty)) {
        c.interactionKind = kind;
        c.handCode = is_consume_interaction_kind(kind) ? hand : 0;
        c.durationMs = interaction_duration_ms(kind, c.durationMs);
        // Same flags as start_action builds: 2 for an interaction, 8 more for kinds 2, 3 and 9,
        // and 1 for the in-combat hold, so kind 2 during combat sends 11.
        const std::uint16_t flags = static_cast<std::uint16_t>((kind == 2 || kind == 3 || kind == 9 ? 10 : 2) + (s.inCombatHold ? 1 : 0));
        // A start phase under the unchanged id: this corrects the running action and does not
        // begin another.
        if (send_action(session, s, c,
                                {kActionInteract, kInteractStart, c.currentActionId, flags, c.montageId, c.durationMs, c.montageLength,
                                 c.handCode, 255, kind},
                                t.yaw)) {
            ++c.interactionCorrectionCount;
            c.consume.presentationDirty = false;
            write_native_debug_log(is_consume_interaction_kind(kind) ? "interaction detector corrected active consumable presentation"
                                   : kind == 2                       ? "interaction detector corrected active action to mining"
                                                                     : "interaction detector corrected active action to sitting");
        }
    }
    // A consumption stays under re-check until it has a category, a presentation item and either a
    // bound authority item or an intent already sent.
    const bool consume_settled = is_consume_interaction_kind(kind) && c.handCode != 0 && c.consume.presentationItemId != 0 &&
                                 (c.consume.authorityItemId != 0 || c.consume.intentSent);
    if (kind == 2 || kind == 3 || is_mechanism_kind(kind) || consume_settled) c.interactionRecheckAtMs = 0;
}

// Start of the classified action (its id, montage and presentation values) and its message.
void start_action(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, UObject* instance, const LifecycleTick& t) {
    // Records and announces the action over fields that clear_current_action has just reset.
    // Unlike a restart or a combo swing, the id is taken even if sending fails, so the later
    // phases have an action to belong to.
    const std::uint8_t phase = start_phase(t.action);
    if (phase == 0) return;
    const std::uint16_t hold = s.inCombatHold ? 1 : 0;
    const std::uint32_t id = c.actionIdCounter + 1;
    std::u16string name;
    // Attack and dodge report a montage chosen from the weapon kind; the other actions report
    // whatever the animation instance is playing.
    if (t.action == kActionAttack || t.action == kActionDodge) {
        const AnimAssetRecord montage = choose_action_montage(s, instance, t, id, t.action);
        take_montage(c, montage);
        name = montage.full_name;
    } else {
        read_playing_montage(instance, c.montageId, c.montageLength, name);
    }
    c.actionIdCounter = c.currentActionId = id;
    c.currentAction = t.action;
    c.actionStartMs = t.now;
    c.montageName = name;
    // The stance change is reported without a montage and with a fixed duration, whatever happens
    // to be playing.
    if (t.action == kActionCombatStance) {
        c.montageId = c.montageLength = 0;
        c.montageName.clear();
        c.durationMs = 900;
    }
    std::uint16_t flags = hold;
    if (t.action == kActionCombatStance) flags += 8;
    if (t.action == kActionAttack || t.action == kActionDodge || t.action == kActionCast || t.action == kActionInteract) flags += 2;
    if (t.action == kActionInteract) {
        // The kind has to be known first: the duration, the consume binding and the extra flag
        // below all depend on it.
        c.interactionKind = classify_interaction(s, t, name);
        c.durationMs = interaction_duration_ms(c.interactionKind, c.durationMs);
        if (is_consume_interaction_kind(c.interactionKind)) {
            // The montage name decides the category, and the category read from the hands is used
            // only if the name gives none. The result is written back to the readback, where
            // fully_bound and later re-checks look for it.
            std::uint8_t category = classify_consumable_name(name);
            if (category == 0) category = s.readback.carriedCategory;
            category = coerce_hand_state_to_weapon_kind(c.interactionKind, category);
            s.readback.carriedCategory = category;
            c.handCode = category;
            session.consumables.tracking.detectorVisual = 0;
            bind_consume_authority(c, session.consumables.tracking, t.now);
        }
        if (c.interactionKind == 2 || c.interactionKind == 3 || c.interactionKind == 9) flags += 8;
        // The first look comes 80 ms after the start and later ones at least 120 ms apart, so at
        // the earliest at 80, 200 and 320 ms.
        if (c.interactionKind == 1 || (is_consume_interaction_kind(c.interactionKind) && !fully_bound(c, s)))
            c.interactionRecheckAtMs = t.now + 80;
    }
    const bool sent = send_action(session, s, c,
                                  {t.action, phase, id, flags, c.montageId, c.durationMs, c.montageLength, c.handCode, 255,
                                   t.action == kActionInteract ? c.interactionKind : std::uint8_t{0}},
                                  t.yaw);
    if (sent && t.action == kActionDodge) ++c.dodgeStartCount;
}

// End of the current action: its end phase, or nothing for a cast whose release was made and
// announced.
void end_action(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, const LifecycleTick& t) {
    const std::uint8_t cur = c.currentAction;
    if (cur == 0 || c.currentActionId == 0) return;
    // Three endings for a cast: released and announced sends nothing more, released but not yet
    // announced sends the release phase here, and not released sends the ordinary end phase.
    if (!(cur == kActionCast && c.castReleased && c.castReleaseSent)) {
        std::uint8_t phase = cur == kActionCast && c.castReleased ? std::uint8_t{kCastRelease} : end_phase(cur);
        const bool consuming = cur == kActionInteract && is_consume_interaction_kind(c.interactionKind);
        if (consuming && !c.consume.intentSent) {
            const std::uint32_t duration = minimum_consume_time_ms(static_cast<std::uint8_t>(c.handCode));
            // Without an intent, a consumption cut short is reported as cancelled. With a minimum
            // of 2000 ms and a start at 10000, ending at 11600 cancels and ending at 11700 is a
            // normal end; a category with no minimum time always cancels.
            if (t.now + 300 < c.actionStartMs + duration || duration == 0) phase = kCancelled;
        }
        const bool sent = send_action(session, s, c,
                                      {cur, phase, c.currentActionId, static_cast<std::uint16_t>(s.inCombatHold ? 1 : 0), c.montageId,
                                       c.durationMs, c.montageLength, c.handCode, 255,
                                       cur == kActionInteract ? c.interactionKind : std::uint8_t{0}},
                                      t.yaw);
        if (sent && cur == kActionDodge) ++c.dodgeEndCount;
    }
    if (cur == kActionCast) c.castReleased = c.castReleaseSent = false;
    // The carried consumable now belongs to the interaction that ended.
    const ConsumeTracking& task = session.consumables.tracking;
    const bool carried = c.carryItemId != 0 || c.carriedHandle != 0 || (task.active && task.handle != 0);
    // An unclaimed item goes to the interaction that is ending, so the next consume action cannot
    // bind it through the carried handle.
    if (cur == kActionInteract && c.currentActionId != 0 && carried && c.carryConsumeActionId == 0) c.carryConsumeActionId = c.currentActionId;
}

// Walks one attack through its phases: attack state 1 opens the hit window, hits are reported
// while it lasts, and leaving state 1 starts the recovery. The flags in the capture keep each
// phase from being sent twice for one swing.
void run_attack_phases(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, UObject* instance, UObject* pawn,
                       const MonsterCandidateSource& monsters, const LifecycleTick& t) {
    if (c.currentAction != kActionAttack || c.currentActionId == 0) return;
    // The montage the game settles on in the attack's first 400 ms replaces the one announced.
    if (t.now < c.actionStartMs + 400) {
        const AnimAssetRecord montage = choose_action_montage(s, instance, t, c.currentActionId, kActionAttack);
        if (montage.montage_id != 0 && montage.montage_id != c.montageId) {
            take_montage(c, montage);
            // The corrected montage is sent under the phase already reached, so an attack in its
            // hit window is not announced as starting over.
            const std::uint8_t phase = c.recoverySent ? kAttackRecovery : c.hitWindowSent ? kHitWindow : kAttackStart;
            send_action(session, s, c,
                                {kActionAttack, phase, c.currentActionId, 3, c.montageId, c.durationMs, c.montageLength, c.handCode, 255, 0},
                                t.yaw);
        }
    }
    if (t.attackState == 1 && t.previousAttackState != 1) {
        bool combo_swing = false;
        // A new swing after this action's hit window, weapon in hand: a combo swing under a new id.
        if (c.hitWindowSent && t.weaponKind != 0) {
            const std::uint32_t id = c.actionIdCounter + 1;
            // Chosen with the id the swing will get, not the current one, because the id is an
            // input to the choice.
            const AnimAssetRecord montage = choose_action_montage(s, instance, t, id, kActionAttack);
            if (send_action(session, s, c,
                                    {kActionAttack, kAttackStart, id, 3, montage.montage_id, montage.duration_ms,
                                     montage_length_bits(montage.montage), c.handCode, 255, 0},
                                    t.yaw)) {
                // The swing takes over only when its start was sent; otherwise the earlier action
                // keeps its id and flags, and no second hit window opens.
                c.actionIdCounter = c.currentActionId = id;
                c.actionStartMs = t.now;
                take_montage(c, montage);
                // With the marks cleared, the test below opens the new swing's hit window in this
                // same tick.
                c.hitWindowSent = c.recoverySent = c.hitIntentsSent = false;
                ++c.comboRestartCount;
                combo_swing = true;
            }
        }
        if (!c.hitWindowSent) {
            // Sent ahead of the hit window, so that the weapon state precedes the hits made with
            // it.
            send_equipment_state(session, s);
            c.hitWindowSent = send_action(
                session, s, c, {kActionAttack, kHitWindow, c.currentActionId, 3, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, t.yaw);
            if (c.hitWindowSent && combo_swing) ++c.rapidHitWindows;
        }
    }
    // Hits follow only a window that was announced. Until send_hit_intent reports success it is
    // tried again on each tick that stays in attack state 1.
    if (t.attackState == 1 && c.hitWindowSent && !c.hitIntentsSent) c.hitIntentsSent = send_hit_intent(session, s, pawn, c.currentActionId, monsters);
    if (t.previousAttackState == 1 && t.attackState != 1 && !c.recoverySent) {
        c.recoverySent = send_action(
            session, s, c, {kActionAttack, kAttackRecovery, c.currentActionId, 1, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, t.yaw);
    }
}

}  // namespace

// Builds the message that would be sent now and compares its bytes with the values last sent. The
// offsets 23 to 35 must therefore follow the layout build_equipment_state writes.
bool equipment_changed(const LocalCombatState& s, std::uint32_t player_id) {
    const EquipmentSent& last = s.equipmentSent;
    if (!last.valid) return true;
    const auto b = build_equipment_state(s, player_id, 0, 0);
    std::uint16_t flags;
    std::uint32_t item;
    float damage;
    std::memcpy(&flags, b.data() + 26, 2);
    std::memcpy(&item, b.data() + 28, 4);
    std::memcpy(&damage, b.data() + 32, 4);
    // Damage has a tolerance: a step from 12.0 to 12.005 counts as unchanged, one to 12.02 as a
    // change.
    return last.player_id != player_id || last.active != b[23] || last.equipped != b[24] || last.stance != b[25] ||
           last.flags != flags || last.item_id != item || std::fabs(last.damage - damage) > 0.01f;
}

void run_action_lifecycle(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, UObject* instance, UObject* pawn,
                          const MonsterCandidateSource& monsters, const LifecycleTick& t) {
    const std::uint64_t now = t.now;
    // The draw of the hand weapon (it does not change the current action).
    if (t.drawEdge) {
        const bool torch = s.torchInHand && s.readback.carriedItemId == kTorchItemId;
        // The torch is drawn and sheathed as kind 5, whatever the weapon kind says. Kinds of 7 and
        // above have no draw or sheath message.
        const std::uint8_t draw_kind = torch ? 5 : t.weaponKind;
        if (draw_kind < 7) {
            // Draws and sheaths take ids from the same counter as actions but leave
            // currentActionId alone, so the ids of successive actions may have gaps.
            ++c.actionIdCounter;
            if (send_equipment_state(session, s)) {
                const DrawMontage montage = draw_montage(c, draw_kind, torch, true);
                send_action(session, s, c,
                                    {kActionEquip, kEquipStart, c.actionIdCounter, 1, montage.id, equip_transition_duration_ms(draw_kind, true),
                                     montage.length, 0, draw_kind, 0},
                                    t.yaw);
            }
        }
    }

    // The action change, held 90 ms after the last classified action, and 300 ms for a
    // committed consume near its end.
    const std::uint8_t cur = c.currentAction;
    // The spell pass released the cast under way (before its end is decided).
    if (t.spellReleased && cur == kActionCast) c.castReleased = true;
    if (t.action != 0) c.lastActionSeenMs = now;
    // A raised attack count during an attack is a new attack although the action number is the
    // same. It gets a new id but no end message for the one before.
    const bool combo = t.action == kActionAttack && cur == kActionAttack && t.attackCountChanged;
    bool change = t.action != cur || combo;
    // Bridges short gaps in the classification: last seen at 5000, an action survives readings of
    // 0 up to 5089 and ends at 5090.
    if (change && t.action == 0 && now < c.lastActionSeenMs + 90) change = false;
    // The 300 ms limit bites only when no action is classified. A non-fighting action seen in this
    // tick has just set lastActionSeenMs to now, so it keeps waiting for as long as
    // committed_consume_near_end holds.
    if (change && !is_fighting_action(t.action) && !t.weaponPresented && !t.drawEdge && !t.latch && !t.air &&
        committed_consume_near_end(c, s, now) && now < c.lastActionSeenMs + 300)
        change = false;
    // Needs the final value of `change`, and must run while the old consume action is still
    // recorded.
    restart_consume_action(session, s, c, t, change);
    if (change) {
        // A consumption that ran long enough is committed before its action ends (not when a fight ends it).
        if (!combo && !is_fighting_action(t.action) && !t.weaponPresented && !t.drawEdge && !t.latch && !t.air)
            commit_consumption(session, s, c, now);
        // The commit above comes first because end_action looks at intentSent to choose between a
        // normal end and a cancellation.
        if (!combo) end_action(session, s, c, t);
        clear_current_action(c);
        start_action(session, s, c, instance, t);
        if (combo) ++c.comboRestartCount;
    }
    // Runs before the commit, so an item bound by this re-check can already be committed in the
    // same tick.
    recheck_interaction(session, s, c, instance, t);
    commit_consumption(session, s, c, now);
    run_attack_phases(session, s, c, instance, pawn, monsters, t);
    // The step of the movement action from 12 to 13 announces the release once per cast. It leaves
    // castReleased alone, so a cast the spell pass never released still gets its ordinary end
    // phase.
    if (c.currentAction == kActionCast && t.previousMovementAction == 12 && t.movementAction == 13 && !c.castReleaseSent) {
        c.castReleaseSent = send_action(
            session, s, c, {kActionCast, kCastRelease, c.currentActionId, 3, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, t.yaw);
    }

    // The sheath of the hand weapon (not while a consumable is shown).
    if (t.sheathEdge && !t.consumableHold) {
        // The weapon may already have left the hand when the sheath is noticed, so the kind held
        // before is preferred and the current one used only if that was not a valid kind.
        const std::uint8_t sheath_kind = t.torchBefore ? 5 : (t.handBefore < 7 ? t.handBefore : t.weaponKind);
        if (sheath_kind < 7) {
            ++c.actionIdCounter;
            const DrawMontage montage = draw_montage(c, sheath_kind, t.torchBefore, false);
            send_action(session, s, c,
                                {kActionEquip, kUnequip, c.actionIdCounter, 0, montage.id, equip_transition_duration_ms(sheath_kind, false),
                                 montage.length, 0, sheath_kind, 0},
                                t.yaw);
        }
    }
    // Comes last, so the comparison sees the state as the steps above left it, including a
    // category written back by a consume action.
    if (t.equipmentHeldBack && equipment_changed(s, session.player_id)) send_equipment_state(session, s);
}

}  // namespace VekMP
