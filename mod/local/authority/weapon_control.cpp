/*
 * Carries out requests to equip a weapon by key, or to put the weapons away when the key is empty,
 * and tells the server how they ended. Requests wait in the queue held by WeaponAuthority until a
 * repeated reconcile pass finds the character steady, makes the game's equip or unequip call and
 * then watches the inventory. A request succeeds only when the inventory itself shows the wanted
 * state; the call's own return value is not enough. Confirmed results are copied into
 * LocalCombatState, and an outcome whose report cannot be sent stays queued for a later pass.
 */
#include "mod/local/authority/weapon_control.hpp"

#include <algorithm>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/items/local/inventory_apply.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/weapon_visual_clear.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The timeout counts from queueing, so time spent waiting for a steady character is included.
constexpr std::uint64_t kTimeoutMs = 6000, kConfirmSpacingMs = 50, kSteadyClearMs = 150;

bool is_ranged_key(const std::string& key) { return find_ranged_weapon_by_key(key) != nullptr; }

// The character's inventory: its own answer, else its character state's.
UObject* weapon_control_inventory_of(UObject* pawn) {
    InventoryAuthorityPort port;
    port.character_state = [](UObject* character) { return find_character_state(character); };
    return find_inventory_component(port, pawn);
}

void log_line(ServerSession& session, const std::string& text) {
    session.services().append_tick_log_line("weapon-control.log", text);
}

// The read-back's diagnostic texts as they end the read-back log line: key="text".
std::string diagnostic_fields(const ReadbackDiagnostics& d) {
    const auto quoted = [](std::u16string_view text) {
        std::string out;
        // Works per UTF-16 unit, so a character outside the basic plane gives two question marks.
        for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return "\"" + out + "\"";
    };
    return " bowBase=" + quoted(d.rangedClassName[0]) + " crossbowBase=" + quoted(d.rangedClassName[1]) +
           " meleeDefinition=" + quoted(d.meleeDefinition) + " meleeType=" + quoted(d.meleeType) +
           " rangedDefinition=" + quoted(d.rangedDefinition) + " rangedType=" + quoted(d.rangedType);
}

// The capture line's view of one visual slot: readable, the visual and its "Item".
CarryVisualReport report_carry_visual(UObject* character, std::uint8_t type) {
    CarryVisualReport report;
    UObject* visual = nullptr;
    // An unreadable slot and an empty one stay distinct: readable is false for the first, and true
    // with no visual name for the second.
    report.readable = get_inventory_item_visual(read_object_property(character, u"m_CarryComponent"), type, visual);
    if (report.readable && visual != nullptr) {
        report.visual = visual->GetFullName();
        UObject* item = read_object_property(visual, u"Item");
        if (is_live_object(item)) report.item = item->GetFullName();
    }
    return report;
}

}  // namespace

// Pending requests are dropped without a report, and the report sequence starts over with the rest
// of the state.
void reset_weapon_authority(WeaponAuthority& w) { w = WeaponAuthority{}; }

// True means the packet was handed to ENet, not that it arrived. The readback goes along as it
// stands at sending time, so an outcome sent late carries the newer inventory. The sequence number
// is raised before encoding, so a failed send leaves a gap in the numbers.
bool send_weapon_report(ServerSession& session, WeaponAuthority& w, std::uint64_t id, bool ok, const std::string& reason) {
    if (!session.connected || session.player_id == 0 || !session.peer_connected()) return false;
    ++w.reportSequence;
    Net::ResourceEventMessage m;
    m.sequence = w.reportSequence;
    m.resource = std::string(Net::kInternalResourceName);
    m.event = "weaponReport:v1";
    m.arguments = {static_cast<std::int64_t>(id), ok, reason, w.readback.known, w.readback.melee, w.readback.ranged};
    std::vector<std::uint8_t> bytes;
    if (!encode_resource_event_message(m, bytes)) return false;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    if (enet_peer_send(session.enet_peer, 1, packet) != 0) {
        // ENet takes ownership of the packet only when the send succeeds; after a failure it still
        // belongs to this function.
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

// Keeps at most one melee and one ranged request pending. An empty key replaces everything, and an
// equip replaces a pending clear or a request for the same slot. With melee A and ranged B
// waiting, a new ranged C leaves A in place and reports B as superseded.
void queue_weapon_control(ServerSession& session, WeaponAuthority& w, std::uint64_t id, const std::string& key) {
    for (auto it = w.requests.begin(); it != w.requests.end();) {
        const bool survives = !it->key.empty() && !key.empty() && is_ranged_key(it->key) != is_ranged_key(key);
        if (survives) {
            ++it;
            continue;
        }
        if (it->id != 0) send_weapon_report(session, w, it->id, false, "superseded");
        it = w.requests.erase(it);
    }
    WeaponControlRequest request;
    request.id = id;
    request.key = key;
    request.queuedAtMs = session.services().tick_ms();
    // Ties the request to the present life; the reconcile pass drops it once the revision differs.
    request.lifeRevision = static_cast<std::int32_t>(session.local_life.lifeStateRevision);
    w.requests.push_back(std::move(request));
    session.services().log("weapon control queued id=" + std::to_string(id) + " key=" + key);
}

// An unknown readback matches nothing, so a failed read cannot pass for empty hands. An empty key
// needs both slots empty, while an equip key looks only at its own slot and ignores what the other
// holds.
bool weapon_readback_matches(const WeaponReadback& r, const std::string& key) {
    if (!r.known) return false;
    if (key.empty()) return r.melee.empty() && r.ranged.empty();
    return ranged_weapon_key_kind(key) == 2 ? r.ranged == key : r.melee == key;
}

// One pass: read the inventory, log it, move the waiting requests along and send the periodic
// observation. Without a connection or a live pawn it returns at once and leaves the requests
// queued, though their timeout keeps running.
void reconcile_inventory_readback(ServerSession& session, WeaponAuthority& w, LocalCombatState& combat, const WeaponPassInput& in) {
    if (!session.connected || !is_live_object(in.pawn)) return;
    const std::uint64_t now = session.services().tick_ms();
    const std::int32_t life_revision = static_cast<std::int32_t>(session.local_life.lifeStateRevision);
    // A new character, or one that is down: every request fails.
    if ((w.lastReadbackPawn != nullptr && w.lastReadbackPawn != in.pawn) || session.local_life.lifeState != 0) {
        // Emptied before the reports go out, so that they do not carry weapons read from the
        // former character.
        w.readback = WeaponReadback{};
        combat.clearedWeapons = {};
        for (const WeaponControlRequest& r : w.requests)
            if (r.id != 0) send_weapon_report(session, w, r.id, false, "character-changed-or-not-alive");
        w.requests.clear();
        w.lastReadbackPawn = in.pawn;
        return;
    }
    w.lastReadbackPawn = in.pawn;
    // The inventory is read only when the periodic observation or some request's next attempt is
    // due, not on every call.
    bool due = now >= w.nextObservationMs;
    for (const WeaponControlRequest& r : w.requests) due = due || now >= r.nextAttemptMs;
    if (!due) return;
    UObject* inventory = weapon_control_inventory_of(in.pawn);
    if (in.inventoryIdle) {
        w.readback = read_weapon_readback(inventory, w.diagnostics);
    } else {
        // Contents are not read while the inventory is still being reconciled. The readback stays
        // unknown, which holds back both confirmations and native calls.
        w.readback = WeaponReadback{};
        w.diagnostics.reason = "inventory-reconciliation-pending";
        w.diagnostics.meleeDefinition.clear();
        w.diagnostics.rangedDefinition.clear();
        w.diagnostics.meleeType.clear();
        w.diagnostics.rangedType.clear();
    }
    const auto bind_clear_marker = [&] {
        if (life_revision != combat.clearedWeapons.lifeRevision) {
            // The cleared mark is valid for one life only; a new revision withdraws it.
            combat.clearedWeapons.confirmed = false;
            combat.clearedWeapons.lifeRevision = life_revision;
        }
    };
    bind_clear_marker();
    const bool shows_weapon = w.readback.known && (!w.readback.melee.empty() || !w.readback.ranged.empty());
    const bool shows_none = w.readback.known && !shows_weapon;
    // Only a weapon actually seen withdraws the mark; an unknown readback leaves it alone.
    if (shows_weapon) combat.clearedWeapons.confirmed = false;
    const WeaponHandState& h = in.hands;
    // A changed signature is logged at once, an unchanged one every 5000 ms at most.
    const std::string signature = w.diagnostics.reason + ":" + w.readback.melee + ":" + w.readback.ranged;
    if (signature != w.readbackSignature || now >= w.nextReadbackLogMs) {
        w.readbackSignature = signature;
        w.nextReadbackLogMs = now + 5000;
        const auto flag = [](bool b) { return b ? std::string("1") : std::string("0"); };
        log_line(session, "tickMs=" + std::to_string(now) + " event=readback known=" + flag(w.readback.known) +
                              " phase=" + std::to_string(in.inventoryPhase) + " queueEmpty=" + flag(in.queueEmpty) +
                              " inventoryLive=" + flag(inventory != nullptr) + " life=" + std::to_string(session.local_life.lifeState) +
                              " combat=" + flag(h.inCombatHold) + " action=" + std::to_string(h.currentActionId) +
                              " rawHand=" + flag(h.itemInHand) + " hand=" + flag(h.meleeDrawn) + " rangedHand=" + flag(h.rawItemInHand) +
                              " interaction=" + std::to_string(h.interactionKind) + " scriptedAnimation=" + flag(h.scriptedAnimation) +
                              " reason=" + w.diagnostics.reason + " melee=" + w.readback.melee + " ranged=" + w.readback.ranged +
                              diagnostic_fields(w.diagnostics));
    }
    // Enough for an equip. A clear also needs the conditions below, which add a known readback,
    // the bound local pawn and empty hands.
    const bool steady = in.inventoryIdle && !h.inCombatHold && h.currentActionId == 0 && !h.scriptedAnimation;
    const bool clear_conditions = steady && w.readback.known && h.gameThread && in.pawn == h.boundPawn && h.localPlayerPawn &&
                                  !h.itemInHand && !h.meleeDrawn && !h.rawItemInHand && h.interactionKind == 0;

    // The outcome of a request reported (true when the report went out or nobody waits for one).
    const auto report_outcome = [&](const WeaponControlRequest& r, bool ok, const std::string& reason) {
        // Returning before the log lines and the equipmentSent reset means they happen once, when
        // the report finally goes out.
        if (r.id != 0 && !send_weapon_report(session, w, r.id, ok, reason)) return false;
        session.services().log("weapon control result id=" + std::to_string(r.id) + " reason=" + reason);
        log_line(session, "tickMs=" + std::to_string(now) + " event=result id=" + std::to_string(r.id) + " reason=" + reason);
        combat.equipmentSent.valid = false;
        return true;
    };
    for (auto it = w.requests.begin(); it != w.requests.end();) {
        WeaponControlRequest& r = *it;
        if (r.lifeRevision != life_revision) {
            if (r.id != 0) send_weapon_report(session, w, r.id, false, "character-life-changed");
            it = w.requests.erase(it);
            continue;
        }
        // An outcome whose report could not be sent is reported again as it was reached.
        if (!r.unsentReason.empty()) {
            if (report_outcome(r, r.unsentOk, r.unsentReason)) it = w.requests.erase(it);
            else ++it;
            continue;
        }
        std::string failure;
        bool confirmed = false, ended = false;
        const bool clear = r.key.empty();
        // A request queued at 10000 is in time through 15999 and times out at 16000.
        const bool in_time = now - r.queuedAtMs < kTimeoutMs;
        bool ready = steady;
        if (clear) {
            // Steady, with empty hands, for 150 ms.
            if (!clear_conditions) {
                // Any interruption restarts the 150 ms: steady from 1000 and disturbed at 1100,
                // the request does not become ready at 1150.
                r.steadySinceMs = 0;
                ready = false;
            } else if (r.steadySinceMs == 0 || r.steadySinceMs > now) {
                // A start later than now is also restarted, because the unsigned subtraction below
                // would wrap to a huge value and count as long steady.
                r.steadySinceMs = now;
                ready = false;
            } else {
                ready = now - r.steadySinceMs >= kSteadyClearMs;
            }
            // What the character visibly carries, taken once before anything is released.
            if (ready && !r.capture.captured && now >= r.nextAttemptMs && in_time) {
                r.capture.operation_id = r.id;
                std::string text;
                if (capture_carried_item(in.pawn, r.capture, w.readback.melee, w.readback.ranged, text, &report_carry_visual)) {
                    log_line(session, text);
                } else {
                    // This failure ends the request before the unequip call or a visual step can
                    // run.
                    failure = "weapon-attachment-capture-unavailable";
                }
            }
            // Once the visual clearing has advanced, a weapon showing up again means the equipment
            // changed meanwhile, so the request fails instead of continuing on the old capture.
            if (r.nativeCallIssued && shows_weapon && r.clearStage != 0) failure = "weapon-equipment-changed-during-clear";
        }
        bool visual_done = !clear;
        if (clear && ready && shows_none) {
            bind_clear_marker();
            // Set as soon as the inventory is seen empty, before the visuals are finished and the
            // request itself is confirmed.
            combat.clearedWeapons.confirmed = true;
            combat.clearedWeapons.pawn = in.pawn;
            // Compared before the ids are zeroed below, so that a record already empty does not
            // invalidate the sent equipment again.
            if (combat.readback.equippedItemId != 0 || combat.readback.meleeItemId != 0 || combat.readback.rangedItemId != 0)
                combat.equipmentSent.valid = false;
            combat.readback.equippedItemId = combat.readback.meleeItemId = combat.readback.rangedItemId = 0;
            combat.readback.equippedWeaponKind = 0;
            combat.readback.equippedValid = false;
            combat.readback.weaponDamage = 0;
            if (failure.empty() && now >= r.nextAttemptMs && in_time) {
                // Kept to log only attempts that moved the stage, finished or failed. The attempt
                // spacing set below limits these steps to one per 50 ms.
                const std::uint32_t stage = r.clearStage;
                visual_done = step_weapon_visual_clear(in.pawn, inventory, r, failure);
                if (stage != r.clearStage || visual_done || !failure.empty())
                    log_line(session, "event=clear-visual id=" + std::to_string(r.id) + " stage=" +
                                          std::to_string(r.clearStage) + " ready=" + (visual_done ? "1" : "0") + " failure=" + failure);
            }
        }
        if (!failure.empty()) {
            // ends below
        } else if (!in_time) {
            // A specific failure takes precedence over the timeout, and past the limit even a
            // matching readback no longer confirms.
            ended = true;
        } else if (now >= r.nextAttemptMs) {
            r.nextAttemptMs = now + kConfirmSpacingMs;
            if (clear && !visual_done && shows_none) {
                r.confirmCount = 0;  // the visuals first
            } else if (weapon_readback_matches(w.readback, r.key)) {
                // Two matching attempts in a row are needed, at least 50 ms apart: a match at 1000
                // counts one, another at 1050 confirms. A weapon already equipped is confirmed
                // this way without a native call.
                confirmed = ++r.confirmCount >= 2;
            } else {
                r.confirmCount = 0;
                if (ready && w.readback.known && !r.nativeCallIssued) {
                    // Set before the call so that later passes only wait for the readback and do
                    // not repeat it.
                    r.nativeCallIssued = true;
                    if (clear) {
                        bool accepted = false;
                        // The accepted flag is only logged; a refusal shows as a readback that
                        // never matches and ends in the timeout.
                        const bool called = call_unequip_weapons(inventory, accepted);
                        log_line(session, "event=clear-call id=" + std::to_string(r.id) +
                                              " called=" + (called ? "1" : "0") + " accepted=" + (accepted ? "1" : "0"));
                        if (!called) failure = "native-unequip-call-unavailable";
                        session.authority_result = u"weapon-clear-awaiting-readback";
                    } else {
                        UClass* cls = resolve_prefixed_class(resolve_item_class_name(r.key), true);
                        bool allowed = false;
                        if (cls == nullptr) {
                            r.nativeCallIssued = false;  // tried again on a later evaluation
                        } else if (!call_ufunction_object_arg_bool_result(inventory, u"CanEquipItemOfClass", u"ItemDefinitionClass", cls,
                                                                          allowed)) {
                            // Unlike an unresolved class, a check that cannot be called or that
                            // refuses ends the request at once.
                            failure = "native-equip-check-unavailable";
                        } else if (!allowed) {
                            failure = "native-equip-not-allowed";
                        } else {
                            bool equipped = false;
                            const char16_t* function = is_ranged_key(r.key) ? u"EquipRangedWeaponOfClass" : u"EquipMeleeWeaponOfClass";
                            // A failed or negative return is only noted. The weapon may still
                            // appear in the readback, and if it does not, the timeout ends the
                            // request.
                            if (!call_ufunction_object_arg_bool_result(inventory, function, u"Weapon", cls, equipped) || !equipped)
                                session.authority_result = u"weapon-native-return-unconfirmed-awaiting-readback";
                        }
                    }
                }
            }
        }
        if (!confirmed && !ended && failure.empty()) {
            ++it;
            continue;
        }
        const bool ok = confirmed;
        const std::string reason = confirmed ? "confirmed" : !failure.empty() ? failure : "readback-timeout";
        if (confirmed) {
            combat.readback.meleeItemId = w.readback.melee.empty() ? 0 : item_id_of_key(w.readback.melee);
            combat.readback.rangedItemId = w.readback.ranged.empty() ? 0 : item_id_of_key(w.readback.ranged);
            // Melee takes precedence: ids 12 and 40 give 12, ids 0 and 40 give 40. After a
            // confirmed clear all of them are 0 and equippedValid is false.
            combat.readback.equippedItemId = combat.readback.meleeItemId != 0 ? combat.readback.meleeItemId : combat.readback.rangedItemId;
            combat.readback.equippedWeaponKind = weapon_kind_of_item_id(combat.readback.equippedItemId);
            combat.readback.equippedValid = combat.readback.equippedItemId != 0;
        }
        if (!report_outcome(r, ok, reason)) {
            // Later passes resend this stored outcome without judging it again, even past the
            // timeout; only a changed character or life discards it.
            r.unsentOk = ok;
            r.unsentReason = reason;
            ++it;  // reported again on a later pass
            continue;
        }
        // r refers to the erased element and must not be used after this.
        it = w.requests.erase(it);
    }
    // Id 0 marks a report that answers no request. The next time is set only after a successful
    // send, so a failed observation is tried again on the next pass.
    if (now >= w.nextObservationMs && send_weapon_report(session, w, 0, true, "observation")) w.nextObservationMs = now + 1000;
}

}  // namespace VekMP
