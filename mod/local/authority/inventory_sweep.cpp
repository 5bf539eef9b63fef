/*
 * Carries the server's inventory operations from the queue into the live inventory and rebuilds
 * that inventory when a reset arrives or a write keeps failing. While idle, a call takes
 * operations from the front; each adjust or set changes the authoritative counts before the live
 * items. A rebuild passes through two phases spread over many calls: removing the catalogued
 * classes, then adding back a sorted copy of the positive counts. The sweep record holds the
 * position between calls, so a failed step resumes at the same row. The same budget is shared by
 * operations, removals and restorations within a call.
 */
#include "mod/local/authority/inventory_sweep.hpp"

#include <algorithm>

#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Meant for log text: each code unit outside ASCII becomes one question mark, so a surrogate pair
// gives two.
std::string inventory_sweep_narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The callbacks capture session, inventory and weapons by reference, so the port must not outlive
// them. The reconciliation builds a new one on each call.
InventoryAuthorityPort make_port(ServerSession& session, InventoryState& inventory, WeaponAuthority& weapons) {
    InventoryAuthorityPort port;
    port.queue_weapon_control = [&session, &weapons](std::uint64_t id, const std::string& key) {
        queue_weapon_control(session, weapons, id, key);
    };
    port.reset_barrier = [&session, &inventory] {
        // The barrier is raised before the sweep restarts, so a callback that reads the sweep
        // phase sees the one the reset interrupted.
        if (inventory.armor) inventory.armor(u"server-inventory-reset-barrier");
        begin_inventory_reconciliation(session, inventory);
    };
    port.resolve_class = [](std::u16string_view name) { return resolve_prefixed_class(name, true); };
    port.character_state = [](UObject* character) { return find_character_state(character); };
    return port;
}

// Operations no write can carry out: refused once, never retried.
const char16_t* refusal_of(const InventoryOperation& o) {
    // Kind 0 is a reset, 1 a signed adjustment, 2 an absolute count and 3 a slot operation. A set
    // of -1 is therefore refused while an adjust of -1 is valid, and just kinds 1 and 2 need a key
    // that resolves to an item class.
    if (o.kind > 3) return u"inventory-operation-kind-invalid";
    if (o.kind == 2 && (o.count < 0 || o.count > kInventoryCountLimit)) return u"inventory-set-count-out-of-range";
    if (o.kind == 1 && (o.count < -kInventoryCountLimit || o.count > kInventoryCountLimit)) return u"inventory-adjust-out-of-range";
    if ((o.kind == 1 || o.kind == 2) && resolve_item_class_name(o.item_key).empty()) return u"inventory-adjust-unknown-item";
    return nullptr;
}

bool is_armor_key(const std::string& key) { return !key.empty() && find_armor_by_key(key) != nullptr; }

// A write that failed: retried at the end of the queue a few times; after that the operation is
// given up and the live inventory is rebuilt from the counts.
void retry_or_reconcile(ServerSession& session, InventoryState& inventory, QueuedInventoryOperation op) {
    // With a limit of 120, the first 119 failures put the operation back and the 120th starts a
    // rebuild. Going to the back lets the other queued operations run in between.
    if (++op.attempts < kInventoryOperationAttempts) {
        inventory.operations.push_back(std::move(op));
        return;
    }
    session.services().log("authoritative inventory operation given up after " + std::to_string(op.attempts) +
                           " attempts kind=" + std::to_string(op.operation.kind) + " key=" + op.operation.item_key +
                           "; inventory reconciliation started");
    begin_inventory_reconciliation(session, inventory);
}

// Step of a sweep row or restore entry that failed: false while it is retried, true once it is
// given up (the caller moves on).
bool give_up_after_attempts(ServerSession& session, InventorySweep& sweep, const std::string& what) {
    // The counter belongs to the current row or entry. Four failures leave the position unchanged;
    // the fifth clears the counter for the next row and reports the skip.
    if (++sweep.attempts < kInventorySweepAttempts) return false;
    session.services().log("authoritative inventory reconciliation skipped " + what + " after " +
                           std::to_string(sweep.attempts) + " attempts");
    sweep.attempts = 0;
    ++sweep.skipped;
    return true;
}

void finish_sweep(ServerSession& session, InventorySweep& sweep) {
    // The authoritative counts are not touched here. Phase 0 lets the next call take queued
    // operations again.
    sweep.phase = 0;
    sweep.restore.clear();
    sweep.restoreIndex = 0;
    session.authority_result = u"inventory-reconcile-complete";
    session.services().log("authoritative inventory reconciliation completed" +
                           (sweep.skipped != 0 ? " skipped=" + std::to_string(sweep.skipped) : std::string()));
}

}  // namespace

void queue_inventory_operation(ServerSession& session, InventoryState& inventory, InventoryOperation operation) {
    if (inventory.operations.size() >= kInventoryOperationLimit) {
        inventory.operations.pop_front();
        // A flood of operations writes one line a second, with the count of those left out.
        write_folded("inventory-queue-overflow", "authoritative inventory queue overflow: oldest operation dropped",
                     [&session](const std::string& line) { session.services().log(line); });
    }
    // A new entry starts with no attempts and with its counts not yet applied; a retried one keeps
    // both values when it is put back.
    inventory.operations.push_back({std::move(operation), 0, false});
}

void begin_inventory_reconciliation(ServerSession& session, InventoryState& inventory) {
    InventorySweep& sweep = inventory.sweep;
    // Also valid in the middle of a sweep: removal starts again at row 0, the old restore list is
    // discarded and the time limit runs anew.
    sweep.phase = 1;
    sweep.sweepIndex = 0;
    sweep.restore.clear();
    sweep.restoreIndex = 0;
    sweep.attempts = 0;
    sweep.skipped = 0;
    sweep.startedMs = session.services().tick_ms();
    session.authority_result = u"inventory-reconcile-sweep";
}

bool set_inventory_item_count(ServerSession& session, InventoryAuthority& items, UObject* pawn, const std::string& key,
                              std::int32_t count) {
    const ScopedPickupTraceSpan span(10, {0, 0, item_id_of_key(key), session.player_id, static_cast<std::uint32_t>(count)}, true);
    if (!is_live_object(pawn) || key.empty() || count < 0 || count > kInventoryCountLimit) return false;
    InventoryAuthorityPort port;
    port.character_state = [](UObject* character) { return find_character_state(character); };
    const std::u16string_view class_name = resolve_item_class_name(key);
    UObject* inventory = find_inventory_component(port, pawn);
    UClass* cls = class_name.empty() ? nullptr : resolve_prefixed_class(class_name, true);
    if (inventory == nullptr || !is_live_object(cls)) {
        items.stage = u"inventory-set-inventory-or-class-not-ready";
        return false;
    }
    // Starting at -1 makes a call that reports success without filling in the result fail the test
    // below, instead of passing for an empty inventory.
    std::int32_t current = -1;
    if (!call_ufunction_object_arg_int_result(inventory, u"CountItemsOfClass", u"ItemClass", cls, current) || current < 0) {
        items.stage = u"inventory-set-count-failed";
        return false;
    }
    // A matching count needs no write, which makes repeating the same set harmless.
    if (current == count) {
        items.stage = u"inventory-set-already-matched";
        return true;
    }
    port.resolve_class = [](std::u16string_view name) { return resolve_prefixed_class(name, true); };
    // The game is given the difference, not the target: with 7 items live and a target of 5 the
    // adjustment is -2.
    if (!adjust_inventory_item_count(items, port, pawn, key, count - current)) return false;
    // Read back: the live count must now be the target.
    std::int32_t after = -1;
    if (!call_ufunction_object_arg_int_result(inventory, u"CountItemsOfClass", u"ItemClass", cls, after) || after != count) {
        items.stage = u"inventory-set-unconfirmed";
        return false;
    }
    return true;
}

void reconcile_authoritative_inventory(ServerSession& session, InventoryState& inventory, WeaponAuthority& weapons, UObject* pawn,
                                       std::size_t budget) {
    const ScopedPickupTraceSpan span(11, {}, false);
    if (!is_live_object(pawn) || budget == 0) return;
    InventorySweep& sweep = inventory.sweep;
    const InventoryAuthorityPort port = make_port(session, inventory, weapons);
    const std::uint64_t now = session.services().tick_ms();
    // The limit covers both phases together. Ending the sweep here lets the loop below take
    // operations in this same call; the counts are kept.
    if (sweep.phase != 0 && now - sweep.startedMs >= kInventorySweepLimitMs) {
        session.services().log("authoritative inventory reconciliation timed out phase=" + std::to_string(sweep.phase) +
                               " row=" + std::to_string(sweep.sweepIndex) + " entry=" + std::to_string(sweep.restoreIndex));
        sweep.phase = 0;
        sweep.restore.clear();
        sweep.restoreIndex = 0;
        session.authority_result = u"inventory-reconcile-timeout";
    }

    // The budget is at least 1 on entry and the loop leaves as soon as it reaches 0, so the
    // unsigned decrement cannot wrap.
    while (sweep.phase == 0) {
        if (inventory.operations.empty()) return;
        QueuedInventoryOperation op = std::move(inventory.operations.front());
        inventory.operations.pop_front();
        const InventoryOperation& o = op.operation;
        // A reset costs no budget, so the removal phase can begin in this call with whatever is
        // left.
        if (o.kind == 0) {
            apply_inventory_operation(inventory.items, port, o);  // clears the counts, starts the sweep
            break;
        }
        --budget;
        const char16_t* refusal = refusal_of(o);
        // A refused operation changes neither the counts nor the live items, but it has used one
        // unit of budget.
        if (refusal != nullptr) {
            inventory.items.stage = refusal;
            session.services().log("authoritative inventory operation refused kind=" + std::to_string(o.kind) + " key=" +
                                   o.item_key + " value=" + std::to_string(o.count));
        } else {
            if (is_armor_key(o.item_key) && inventory.armor) inventory.armor(u"server-armor-inventory-operation-barrier");
            if (o.kind == 1) {
                // The flag travels with the operation into the queue. An adjust of +3 that fails
                // twice thus adds 3 to the counts once, while the live write is tried again each
                // time.
                if (!op.countsApplied) apply_inventory_operation(inventory.items, port, o);
                op.countsApplied = true;
                if (o.count != 0 && !adjust_inventory_item_count(inventory.items, port, pawn, o.item_key, o.count)) {
                    retry_or_reconcile(session, inventory, std::move(op));
                    // Leaving after a failure ends the inventory work for this tick, so the
                    // operation just put back is not tried again at once.
                    return;
                }
            } else if (o.kind == 2) {
                // A set can be applied to the counts again on each retry, because it stores an
                // absolute number; it needs no flag.
                apply_inventory_operation(inventory.items, port, o);
                if (!set_inventory_item_count(session, inventory.items, pawn, o.item_key, o.count)) {
                    retry_or_reconcile(session, inventory, std::move(op));
                    return;
                }
            } else if (o.slot == "weapon") {
                queue_weapon_control(session, weapons, o.weapon_control_id, o.item_key);
            }
        }
        if (budget == 0) return;
    }

    if (sweep.phase == 1) {
        // Operations that arrive meanwhile only change the counts the restore adds back.
        for (std::size_t drained = 0; drained < kSweepDrainLimit && !inventory.operations.empty(); ++drained) {
            QueuedInventoryOperation op = std::move(inventory.operations.front());
            inventory.operations.pop_front();
            // An adjust whose live write failed earlier is already in the counts, and the restore
            // will deliver it. Applying it here would count it twice.
            if ((op.operation.kind == 1 && op.countsApplied) || refusal_of(op.operation) != nullptr) continue;
            apply_inventory_operation(inventory.items, port, op.operation);
        }
        UObject* live_inventory = find_inventory_component(port, pawn);
        // A missing inventory component is not counted as an attempt: the row stays where it is
        // and the sweep waits, until the time limit ends it.
        if (live_inventory == nullptr) return;
        // With a budget of 4, three classes are removed at most. If the last two rows go in this
        // call, 2 units remain and the restore can begin with two entries.
        std::size_t n = std::min<std::size_t>(budget, 3);
        while (n > 0 && sweep.sweepIndex < kItemClassNames.size()) {
            const std::u16string_view name = kItemClassNames[sweep.sweepIndex];
            UClass* cls = resolve_prefixed_class(name, true);
            if (!is_live_object(cls) || !call_ufunction_with_object_param(live_inventory, u"RemoveAllItemsOfClass", u"ItemClass", cls)) {
                // Returning before the index moves makes the next call try the same class again.
                if (!give_up_after_attempts(session, sweep, "class " + inventory_sweep_narrow(name))) return;
            } else {
                sweep.attempts = 0;
            }
            ++sweep.sweepIndex;
            --n;
            --budget;
        }
        // Nothing may be added back before the last class has been handled, or a later removal
        // would take the restored items away again.
        if (sweep.sweepIndex < kItemClassNames.size()) return;
        // The restore works from a copy, so it does not depend on the counts staying unchanged.
        // Operations arriving in phase 2 stay queued until the sweep is idle and are then applied
        // to the rebuilt inventory.
        for (const auto& [key, count] : inventory.items.counts)
            if (count > 0) sweep.restore.emplace_back(key, count);
        std::sort(sweep.restore.begin(), sweep.restore.end());
        sweep.restoreIndex = 0;
        sweep.attempts = 0;
        sweep.phase = 2;
        session.authority_result = u"inventory-reconcile-restore";
    }

    if (sweep.phase == 2) {
        std::size_t n = std::min<std::size_t>(budget, 3);
        while (n > 0 && sweep.restoreIndex < sweep.restore.size()) {
            // key and count refer into the vector, so it must not change inside the loop. It is
            // cleared afterwards, when the sweep finishes.
            const auto& [key, count] = sweep.restore[sweep.restoreIndex];
            if (!adjust_inventory_item_count(inventory.items, port, pawn, key, count)) {
                if (!give_up_after_attempts(session, sweep, "item " + key)) return;
            } else {
                sweep.attempts = 0;
            }
            ++sweep.restoreIndex;
            --n;
        }
        // With no positive counts the list is empty and the sweep finishes in the call that
        // removed the last class.
        if (sweep.restoreIndex >= sweep.restore.size()) finish_sweep(session, sweep);
    }
}

}  // namespace VekMP
