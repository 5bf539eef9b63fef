#include "mod/local/action_capture.hpp"

#include <cmath>

#include "mod/base/native_log.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/local/local_projectiles.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

enum : std::uint8_t { kEquip = 1, kCombatStance = 2, kAttack = 3, kBlock = 4, kDodge = 5, kCast = 6, kHitReact = 7, kDeath = 8, kInteract = 9 };
enum : std::uint8_t { kEquipStart = 1, kAttackStart = 3, kHitWindow = 4, kAttackRecovery = 5, kUnequip = 7, kCastRelease = 14 };

// The phase an action starts with and ends with (0: none).
std::uint8_t start_phase(std::uint8_t action) {
    constexpr std::uint8_t phases[10] = {0, 0, 2, 3, 8, 10, 12, 0, 18, 20};
    return action < 10 ? phases[action] : 0;
}
std::uint8_t end_phase(std::uint8_t action, bool cast_released) {
    constexpr std::uint8_t phases[10] = {0, 0, 22, 6, 9, 11, 15, 17, 19, 21};
    if (action == kCast && cast_released) return kCastRelease;
    return action < 10 ? phases[action] : 0;
}

bool is_dodge_action(std::uint8_t a) { return a == 3 || a == 14; }

// The draw and sheath montages of a hand kind (the torch has its own).
std::u16string_view draw_montage_path(std::uint8_t kind, bool torch, bool drawing) {
    if (torch) return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Draw.A_Man_T1H_Draw"
                              : u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Shelve.A_Man_T1H_Shelve";
    if (kind == 0) return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Draw/Untrained/A_Man_Fists_Un_Draw.A_Man_Fists_Un_Draw"
                                  : u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Draw/Untrained/A_Man_Fists_Un_Shelve.A_Man_Fists_Un_Shelve";
    if (kind == 2 || kind == 4 || kind == 6)
        return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_DrawBack_Montage.A_Man_S2H_Un_DrawBack_Montage"
                       : u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_ShelveBack_Montage.A_Man_S2H_Un_ShelveBack_Montage";
    return drawing ? u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage.A_Man_S1H_Un_Draw_Montage"
                   : u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Shelve.A_Man_S1H_Un_Shelve";
}
std::uint32_t sheath_duration_ms(std::uint8_t kind) {
    if (kind == 0 || kind == 1 || kind == 3 || kind == 5) return 2000;
    if (kind == 2 || kind == 4 || kind == 6) return 2367;
    return 0;
}

bool non_ground(std::uint8_t state) { return state < 16 && ((0x1A7Cu >> state) & 1u) != 0; }

std::uint8_t byte_of(UObject* object, const char16_t* name, std::uint8_t fallback) {
    return is_live_object(object) ? read_byte_property(object, name).value_or(fallback) : fallback;
}
bool bool_of(UObject* object, const char16_t* name, bool fallback) {
    return is_live_object(object) ? read_bool_property_value(object, name).value_or(fallback) : fallback;
}

UObject* bind_anim_instance(UObject* pawn) {
    UObject* mesh = read_object_property(pawn, u"Mesh");
    if (!is_live_object(mesh) || mesh->GetName().find(u"CharacterMesh0") == std::u16string::npos) return nullptr;
    UObject* instance = read_object_property(mesh, u"AnimScriptInstance");
    if (!is_live_object(instance)) instance = read_object_property(mesh, u"PostProcessAnimInstance");
    return is_live_object(instance) ? instance : nullptr;
}

// Whether the equipment state would differ from the last one sent.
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
    return last.player_id != player_id || last.active != b[23] || last.equipped != b[24] || last.stance != b[25] ||
           last.flags != flags || last.item_id != item || std::fabs(last.damage - damage) > 0.01f;
}

// The spell of the rune the hand holds (the equipped weapon definition), 0 for none.
std::uint16_t rune_spell_in_hand(const LocalCombatState& s) {
    if (!is_live_object(s.combatModule)) return 0;
    UObject* definition = call_ufunction_returning_object(s.combatModule, u"GetEquipedWeaponDefinition");
    return is_live_object(definition) ? classify_rune_visual(definition->GetFullName()) : 0;
}

void run_archery_pass(ServerSession& session, LocalCombatState& s, RangedMagicRecords& hands, UObject* pawn, UObject* instance,
                      std::uint8_t ranged_state, bool aim, bool air, bool conflict, bool shelve) {
    ArcheryTick tick;
    tick.pawn = pawn;
    tick.character = instance;
    tick.weaponKind = s.activeHandKind == 7 || s.activeHandKind == 8 ? s.activeHandKind : 0;
    tick.rangedStateHint = ranged_state;
    tick.aimSignal = aim;
    tick.rangedItemInHand = s.equipmentInHand;
    tick.offGround = air;
    tick.handConflict = conflict;
    tick.shelveSignal = shelve;
    track_local_archery(session, hands.ranged, s, tick);
}

void end_action(ActionCaptureState& c) {
    c.currentAction = 0;
    c.currentActionId = 0;
    c.montageId = 0;
    c.montageLength = 0;
    c.durationMs = 0;
    c.handCode = 0;
    c.interactionKind = 0;
    c.castReleaseSent = false;
    c.hitWindowSent = c.recoverySent = c.hitIntentsSent = false;
}

// The montage the game plays on the instance: its path id and its length's raw bits.
void read_playing_montage(UObject* instance, std::uint32_t& id, std::uint32_t& length, std::u16string& name) {
    id = length = 0;
    name.clear();
    UObject* montage = call_ufunction_returning_object(instance, u"GetCurrentActiveMontage");
    if (!is_live_object(montage)) return;
    id = hash_lower_wide_path(montage->GetPathName());
    name = montage->GetPathName();
    const float seconds = static_cast<float>(read_float_property(montage, u"SequenceLength").value_or(0.0));
    std::memcpy(&length, &seconds, sizeof length);
}

// What the consume tracking reads of the current action and the vitals, with its log and intent.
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
    l.authoritative_health_known = h.maxHealth > 0.0f;
    l.authoritative_health = h.health;
    l.authoritative_max_health = h.maxHealth;
    l.mana = session.local_cast.mana;
    l.max_mana = session.local_cast.maxMana;
    l.log = [&session](std::string_view line) {
        session.services().append_tick_log_line(EventLogName::kConsumableDetection, std::string(line));
    };
    const std::uint32_t action = c.currentActionId;
    l.build_intent = [&session, action](std::uint32_t item, std::uint8_t category, float before, float after, float maximum) {
        return build_consumable_intent(session, item, category, before, after, maximum, action);
    };
    return l;
}

// The commit of a consumption the capture follows (once per consume action).
void commit_consumption(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, std::uint64_t now) {
    if (c.currentAction != kInteract || !is_consume_interaction_kind(c.interactionKind)) return;
    consumable_commit_due(session.consumables.tracking, c.consume, consume_context(session, s, c), now);
}

struct LifecycleInput {
    std::uint8_t action;
    bool attack_count_changed;
    std::uint8_t previous_attack_state, attack_state, movement_action, loco_stance, requested_stance;
    std::uint64_t now;
};

// Start and end of the actions, attack sub-phases with the hit intent, the cast release.
void run_action_lifecycle(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, UObject* instance, UObject* pawn,
                          const MonsterCandidateSource& monsters, float yaw, const LifecycleInput& in) {
    const std::uint64_t now = in.now;
    const std::uint16_t hold = s.inCombatHold ? 1 : 0;
    const std::uint8_t cur = c.currentAction;
    if (in.action != 0) c.lastActionSeenMs = now;
    const bool combo = in.action == kAttack && cur == kAttack && in.attack_count_changed;
    bool change = in.action != cur || combo;
    if (change && in.action == 0 && now < c.lastActionSeenMs + 90) change = false;
    const auto interaction = [&](std::uint8_t action) { return action == kInteract ? c.interactionKind : std::uint8_t{0}; };
    if (change) {
        if (cur != 0 && c.currentActionId != 0 && !combo && !(cur == kCast && c.castReleaseSent)) {
            const bool consuming = cur == kInteract && is_consume_interaction_kind(c.interactionKind);
            if (consuming && in.action != kDeath && in.action != kAttack && in.action != kBlock && in.action != kDodge && in.action != kCast)
                commit_consumption(session, s, c, now);
            std::uint8_t phase = end_phase(cur, false);
            if (consuming && !c.consume.intentSent) phase = 22;
            send_action_message(session, s, {cur, phase, c.currentActionId, hold, c.montageId, c.durationMs, c.montageLength, c.handCode, 255,
                                             interaction(cur)},
                                yaw);
            if (cur == kDodge) ++c.dodgeEndCount;
        }
        end_action(c);
        c.consume.consumableActionId = 0;
        const std::uint8_t phase = start_phase(in.action);
        if (phase != 0) {
            const std::uint32_t id = c.actionIdCounter + 1;
            std::u16string name;
            read_playing_montage(instance, c.montageId, c.montageLength, name);
            c.actionIdCounter = c.currentActionId = id;
            c.currentAction = in.action;
            c.actionStartMs = now;
            if (in.action == kCombatStance) {
                c.montageId = c.montageLength = 0;
                c.durationMs = 900;
            }
            std::uint16_t flags = hold;
            if (in.action == kCombatStance) flags += 8;
            if (in.action == kAttack || in.action == kDodge || in.action == kCast || in.action == kInteract) flags += 2;
            if (in.action == kInteract) {
                const EquipmentReadback& r = s.readback;
                c.interactionKind = classify_local_action_kind(name, in.loco_stance, in.requested_stance, r.isPickaxe, r.carriedCategory,
                                                               r.carryHasVisual, r.equippedDefinitionValid, r.handKind, r.equippedItemId,
                                                               r.meleeItemId);
                if (c.interactionKind >= 7 && c.interactionKind <= 9) {
                    c.durationMs = mechanism_action_window(c.interactionKind, 20, false).duration_ms;
                } else if (is_consume_interaction_kind(c.interactionKind)) {
                    std::uint8_t category = classify_consumable_name(name);
                    if (category == 0) category = r.carriedCategory;
                    c.handCode = coerce_hand_state_to_weapon_kind(c.interactionKind, category);
                    c.durationMs = consume_interaction_duration_ms(c.interactionKind);
                    begin_consume_action(c.consume, session.consumables.tracking, id);
                    bind_consume_authority_item(c.consume, session.consumables.tracking, now, id);
                }
                if (c.interactionKind == 2 || c.interactionKind == 3 || c.interactionKind == 9) flags += 8;
            }
            send_action_message(session, s, {in.action, phase, id, flags, c.montageId, c.durationMs, c.montageLength, c.handCode, 255,
                                             interaction(in.action)},
                                yaw);
            if (in.action == kDodge) ++c.dodgeStartCount;
            if (combo) ++c.comboRestartCount;
        }
    }

    if (c.currentAction == kAttack) {
        if (in.attack_state == 1 && in.previous_attack_state != 1 && !c.hitWindowSent) {
            send_equipment_state(session, s);
            c.hitWindowSent = send_action_message(
                session, s, {kAttack, kHitWindow, c.currentActionId, 3, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, yaw);
        }
        if (in.attack_state == 1 && c.hitWindowSent && !c.hitIntentsSent) c.hitIntentsSent = send_hit_intent(session, s, pawn, c.currentActionId, monsters);
        if (in.previous_attack_state == 1 && in.attack_state != 1 && !c.recoverySent) {
            c.recoverySent = send_action_message(
                session, s, {kAttack, kAttackRecovery, c.currentActionId, 1, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, yaw);
        }
    }
    if (c.currentAction == kCast && c.movementAction == 12 && in.movement_action == 13 && !c.castReleaseSent) {
        c.castReleaseSent = send_action_message(
            session, s, {kCast, kCastRelease, c.currentActionId, 3, c.montageId, c.durationMs, c.montageLength, 0, 255, 0}, yaw);
    }
    c.movementAction = in.movement_action;
    // A consumption the detection saw late is bound while the action is young, then committed.
    if (c.currentAction == kInteract && is_consume_interaction_kind(c.interactionKind) && now < c.actionStartMs + 2200)
        bind_consume_authority_item(c.consume, session.consumables.tracking, now, c.currentActionId);
    commit_consumption(session, s, c, now);
}

}  // namespace

void capture_local_combat(ServerSession& session, LocalCombatState& s, ActionCaptureState& c, double yaw, UObject* pawn,
                          const MonsterCandidateSource& monsters, RangedMagicRecords* hands) {
    if (!session.combat_visual || !is_live_object(pawn)) return;
    SessionServices& services = session.services();
    const double t = services.now_ms();
    if (c.lastCaptureMs > 0 && t < c.lastCaptureMs + 25) return;
    c.lastCaptureMs = t;
    const std::uint64_t now = services.tick_ms();
    try {
        UObject* instance = bind_anim_instance(pawn);
        if (instance == nullptr) {
            s.animInstance = s.combatModule = s.locomotionModule = nullptr;
            c = ActionCaptureState{};
            forget_consume_task(session.consumables.tracking);
            return;
        }
        if (instance != s.animInstance) {
            s.animInstance = instance;
            s.combatModule = s.locomotionModule = nullptr;
            const double last = c.lastCaptureMs;
            c = ActionCaptureState{};
            c.lastCaptureMs = last;
            forget_consume_task(session.consumables.tracking);
        }
        if (!is_live_object(s.combatModule)) s.combatModule = read_object_property(instance, u"m_DataModule_Combat");
        if (!is_live_object(s.locomotionModule)) s.locomotionModule = read_object_property(instance, u"m_DataModule_Locomotion");

        const bool item_in_hand = bool_of(instance, u"bHasItemInHand", false) || bool_of(instance, u"bHasTorchInHand", false);
        const bool torch_was_in_hand = s.torchInHand;
        s.torchInHand = bool_of(instance, u"bHasTorchInHand", false);
        const bool in_combat = bool_of(instance, u"m_IsInCombat", false);
        const std::uint8_t item_state = byte_of(instance, u"m_ItemState", 255);
        const std::uint8_t stance = byte_of(s.combatModule, u"m_Stance", 0);
        const std::uint8_t attack_state = byte_of(s.combatModule, u"m_AttackState", 0);
        const std::uint8_t attack_count = byte_of(s.combatModule, u"m_AttackCount", s.attackCount);
        const std::uint8_t movement_state = byte_of(s.locomotionModule, u"m_MovementState", 1);
        const std::uint8_t module_action = byte_of(s.locomotionModule, u"m_MovementAction", 0);
        const std::uint8_t movement_action = module_action != 0 ? module_action : byte_of(instance, u"m_MovementAction", 0);
        const bool casting = movement_action == 12 || movement_action == 13;
        const std::uint8_t requested_action = byte_of(s.locomotionModule, u"m_RequestedMovementAction", 0);
        const std::uint8_t desired_action = byte_of(instance, u"m_DesiredMovementAction", 0);
        const std::uint8_t loco_stance = byte_of(s.locomotionModule, u"m_Stance", 0);
        const std::uint8_t requested_stance = byte_of(s.locomotionModule, u"m_RequestedStance", loco_stance);
        const bool alive = bool_of(instance, u"m_IsAlive", true);
        // The dodge: any of the three movement actions, held 260 ms past its last sample.
        const bool dodge_now = is_dodge_action(movement_action) || is_dodge_action(requested_action) || is_dodge_action(desired_action);
        if (dodge_now) {
            if (!c.dodgeActive) ++c.dodgeEdgeCount;
            c.dodgeHoldUntilMs = std::max(c.dodgeHoldUntilMs, now + 260);
        }
        c.dodgeActive = dodge_now;
        const std::uint8_t ranged_state = byte_of(s.combatModule, u"m_CurrentRangedState", 0);
        const bool firing = bool_of(instance, u"m_IsFiring", false);
        UObject* config = read_object_property(instance, u"m_CurrentAnimConfig");
        std::uint8_t weapon_kind = is_live_object(config) ? classify_weapon_kind_by_name(config->GetFullName()) : 0;
        if (bool_of(instance, u"m_IsUsingCrossBow", false)) weapon_kind = 8;
        if (casting) weapon_kind = 9;
        else if (firing && weapon_kind == 0) weapon_kind = 7;
        const bool air = non_ground(movement_state);

        // The aim signal, held 100 ms past the game's last aiming sample.
        bool aim = false;
        if (air || s.torchInHand || casting) {
            c.aimSignalHoldUntilMs = 0;
        } else if (bool_of(instance, u"m_IsAiming", false) || ranged_state == 2) {
            c.aimSignalHoldUntilMs = now + 100;
            aim = true;
        } else {
            aim = now < c.aimSignalHoldUntilMs;
        }

        const bool attack_count_changed = attack_count != s.attackCount;
        const bool force = !c.firstCaptureDone || weapon_kind != s.activeHandKind || item_in_hand != s.itemInHand ||
                           item_state != c.itemState || attack_state != c.attackState || attack_count != s.attackCount;
        send_combat_stats(session, s, pawn, force);
        detect_local_consumption(c.detection, {pawn, instance, session.consumables.tracking, c.consume, consume_context(session, s, c), now});

        const bool attack = !air && weapon_kind != 7 && weapon_kind != 8 && (stance == 2 || attack_state == 1 || attack_state == 2);
        const bool block = !air && (stance == 1 || stance == 3);
        const bool dodge = !air && (dodge_now || now < c.dodgeHoldUntilMs);
        const bool cast = !air && casting;
        const bool interact = !air && (movement_action == 7 || movement_action == 8 || loco_stance == 2 || requested_stance == 2);
        const bool busy = attack || block || cast;

        // The drawn latch: the hand shows the weapon, a sheathe request puts it away.
        const bool hand_evidence = !air && now >= c.drawnHoldUntilMs && item_in_hand;
        const bool sheath_request = item_state == 2 && !busy;
        if (air) {
            c.drawnHoldUntilMs = 0;
            c.drawnLatch = false;
            c.drawnLatchUntilMs = now;
        } else if (sheath_request) {
            if (c.drawnLatch || s.meleeDrawn) c.drawnHoldUntilMs = now + (weapon_kind == 7 || s.activeHandKind == 7 ? 3583 : 2200);
            c.drawnLatch = false;
            c.drawnLatchUntilMs = now;
        } else if (hand_evidence || (now >= c.drawnHoldUntilMs && busy)) {
            c.drawnLatch = true;
            c.drawnLatchUntilMs = now + 180;
            c.drawnHoldUntilMs = 0;
        } else if (now >= c.drawnLatchUntilMs) {
            c.drawnLatch = false;
        }
        const bool draw_edge = c.drawnLatch && !s.meleeDrawn;
        const bool sheath_edge = s.meleeDrawn && !c.drawnLatch;
        const std::uint8_t hand_before = std::min<std::uint8_t>(s.activeHandKind, 9);
        const bool torch_before = torch_was_in_hand || (s.equipmentSent.valid && s.equipmentSent.item_id == kTorchItemId);

        const std::uint8_t kind = c.drawnLatch && weapon_kind == 0 && s.readback.handKind != 0 ? s.readback.handKind : weapon_kind;
        s.inCombatHold = in_combat;
        s.activeHandKind = kind;
        s.itemInHand = item_in_hand;
        s.combatStance = stance;
        s.meleeDrawn = c.drawnLatch;
        s.equipmentInHand = (kind == 7 || kind == 8) && c.drawnLatch;
        // The rune in hand: shown or cast, put away at once by a sheathe, else held 250 ms.
        const bool rune_before = s.runeInHand;
        const std::uint16_t rune_spell = hands != nullptr ? rune_spell_in_hand(s) : 0;
        const bool rune_candidate = (weapon_kind == 9 || s.readback.handKind == 9 || rune_spell != 0) &&
                                    (casting || item_in_hand || (item_state != 2 && s.readback.carryHasVisual));
        if (item_state == 2 && !casting) {
            c.runeHoldUntilMs = now;
            s.runeInHand = false;
        } else if (rune_candidate) {
            s.runeInHand = true;
            c.runeHoldUntilMs = now + 250;
        } else if (now >= c.runeHoldUntilMs) {
            s.runeInHand = false;
        }
        if (hands != nullptr && s.runeInHand && rune_spell != 0) {
            hands->spell.spell_kind = rune_spell;
            hands->spell.kind_seen_ms = now;
        }
        const bool conflict = s.runeInHand || casting;
        c.itemState = item_state;
        const std::uint8_t previous_attack_state = c.attackState;
        c.attackState = attack_state;
        s.attackCount = attack_count;
        // The action of this capture, first match wins.
        const bool ranged_active = kind == 7 || kind == 8;
        std::uint8_t action = 0;
        if (!alive) action = kDeath;
        else if (dodge) action = kDodge;
        else if (attack && !ranged_active) action = kAttack;
        else if (cast) action = kCast;
        else if (block) action = kBlock;
        else if (interact) action = kInteract;
        // The combat stance (an in-combat hold) is not announced: the authority reads an action
        // under way as not steady, and the proxies keep their own stance from the equipment state.

        if (!c.firstCaptureDone) {
            c.firstCaptureDone = true;
            send_equipment_state(session, s);
            if (hands != nullptr) run_archery_pass(session, s, *hands, pawn, instance, ranged_state, aim, air, conflict, sheath_request);
            return;
        }
        const float sent_yaw = static_cast<float>(yaw);
        if (draw_edge) {
            ++c.actionIdCounter;
            const bool torch = s.torchInHand && s.readback.carriedItemId == kTorchItemId;
            const std::uint8_t draw_kind = torch ? 5 : kind;
            if (draw_kind < 7 && send_equipment_state(session, s)) {
                const std::uint32_t montage = hash_lower_wide_path(draw_montage_path(draw_kind, torch, true));
                ActionMessage m{kEquip, kEquipStart, c.actionIdCounter, 1, montage, equip_transition_duration_ms(draw_kind, true), 0, 0,
                                draw_kind, 0};
                send_action_message(session, s, m, sent_yaw);
            }
        } else if (equipment_changed(s, session.player_id) || now >= s.equipmentSent.time + 500) {
            send_equipment_state(session, s);
        }
        if (hands != nullptr) {
            run_archery_pass(session, s, *hands, pawn, instance, ranged_state, aim, air, conflict, sheath_request);
            MagicContext magic{session, hands->magic, hands->spell, s.runeInHand};
            track_local_spell_cast(magic, pawn, movement_action);
            if (s.runeInHand != rune_before) {
                send_weapon_loadout(magic, true);
                c.runeStatus = s.runeInHand ? u"local-rune-entered-hand" : u"local-rune-left-hand";
            }
            consume_native_collisions(session, hands->magic, hands->projectiles, now);
        }

        // The sheath of the hand weapon (not while a consumable is shown).
        if (sheath_edge && s.readback.carriedCategory == 0) {
            const bool torch = torch_before;
            const std::uint8_t sheath_kind = torch ? 5 : (hand_before < 7 ? hand_before : kind);
            if (sheath_kind < 7) {
                ++c.actionIdCounter;
                const std::uint32_t montage = hash_lower_wide_path(draw_montage_path(sheath_kind, torch, false));
                send_action_message(session, s, {kEquip, kUnequip, c.actionIdCounter, 0, montage, sheath_duration_ms(sheath_kind), 0, 0, sheath_kind, 0},
                                    sent_yaw);
            }
        }
        run_action_lifecycle(session, s, c, instance, pawn, monsters, sent_yaw, {action, attack_count_changed, previous_attack_state,
                                                                                 attack_state, movement_action, loco_stance, requested_stance, now});
        session.services().write_combat_debug();
    } catch (...) {
        s.combatStatus = u"local-capture-failed";
    }
}

}  // namespace VekMP
