#include "mod/local/action_capture.hpp"

#include <cmath>

#include "mod/local/archery.hpp"
#include "mod/local/local_projectiles.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

enum : std::uint8_t { kEquip = 1, kAttack = 3 };
enum : std::uint8_t { kEquipStart = 1, kAttackStart = 3, kHitWindow = 4, kAttackRecovery = 5, kAttackEnd = 6 };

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
    c.hitWindowSent = c.recoverySent = c.hitIntentsSent = false;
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
            return;
        }
        if (instance != s.animInstance) {
            s.animInstance = instance;
            s.combatModule = s.locomotionModule = nullptr;
            const double last = c.lastCaptureMs;
            c = ActionCaptureState{};
            c.lastCaptureMs = last;
        }
        if (!is_live_object(s.combatModule)) s.combatModule = read_object_property(instance, u"m_DataModule_Combat");
        if (!is_live_object(s.locomotionModule)) s.locomotionModule = read_object_property(instance, u"m_DataModule_Locomotion");

        const bool item_in_hand = bool_of(instance, u"bHasItemInHand", false) || bool_of(instance, u"bHasTorchInHand", false);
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

        const bool force = !c.firstCaptureDone || weapon_kind != s.activeHandKind || item_in_hand != s.itemInHand ||
                           item_state != c.itemState || attack_state != c.attackState || attack_count != s.attackCount;
        send_combat_stats(session, s, pawn, force);

        const bool attack = !air && weapon_kind != 7 && weapon_kind != 8 && (stance == 2 || attack_state == 1 || attack_state == 2);
        const bool block = !air && (stance == 1 || stance == 3);
        const bool busy = attack || block;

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

        if (!c.firstCaptureDone) {
            c.firstCaptureDone = true;
            send_equipment_state(session, s);
            if (hands != nullptr) run_archery_pass(session, s, *hands, pawn, instance, ranged_state, aim, air, conflict, sheath_request);
            return;
        }
        const float sent_yaw = static_cast<float>(yaw);
        if (draw_edge) {
            ++c.actionIdCounter;
            if (send_equipment_state(session, s)) {
                ActionMessage m{kEquip, kEquipStart, c.actionIdCounter, 1, 0, equip_transition_duration_ms(kind, true), 0, 0, kind, 0};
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

        // The attack lifecycle: start, hit window with its one hit intent, recovery, end.
        if (attack && c.currentAction != kAttack) {
            end_action(c);
            c.currentAction = kAttack;
            c.currentActionId = ++c.actionIdCounter;
            c.actionStartMs = now;
            UObject* montage = call_ufunction_returning_object(instance, u"GetCurrentActiveMontage");
            c.montageId = is_live_object(montage) ? hash_lower_wide_path(montage->GetPathName()) : 0;
            send_action_message(session, s, {kAttack, kAttackStart, c.currentActionId, 3, c.montageId, 0, 0, 0, 255, 0}, sent_yaw);
        }
        if (c.currentAction == kAttack) {
            if (attack_state == 1 && previous_attack_state != 1 && !c.hitWindowSent) {
                send_equipment_state(session, s);
                c.hitWindowSent =
                    send_action_message(session, s, {kAttack, kHitWindow, c.currentActionId, 3, c.montageId, 0, 0, 0, 255, 0}, sent_yaw);
            }
            if (attack_state == 1 && c.hitWindowSent && !c.hitIntentsSent) c.hitIntentsSent = send_hit_intent(session, s, pawn, c.currentActionId, monsters);
            if (attack_state == 2 && !c.recoverySent) {
                c.recoverySent =
                    send_action_message(session, s, {kAttack, kAttackRecovery, c.currentActionId, 3, c.montageId, 0, 0, 0, 255, 0}, sent_yaw);
            }
            if (!attack) {
                send_action_message(session, s, {kAttack, kAttackEnd, c.currentActionId, 3, c.montageId, 0, 0, 0, 255, 0}, sent_yaw);
                end_action(c);
            }
        }
        session.services().write_combat_debug();
    } catch (...) {
        s.combatStatus = u"local-capture-failed";
    }
}

}  // namespace VekMP
