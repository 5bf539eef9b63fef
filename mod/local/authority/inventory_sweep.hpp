#pragma once
// The server's inventory operations applied to the game: each operation changes the authoritative
// item counts and the live inventory; a reset rebuilds the live inventory from the counts by
// removing every catalogued item class (a few per tick) and adding the counts back in key order.
// Failed writes are retried a bounded number of times, a sweep row or entry that keeps failing is
// skipped and logged, and a sweep that runs too long is ended, so the rest of the authority that
// waits for the sweep is never held back for good. Game thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mod/items/local/inventory_apply.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct WeaponAuthority;

inline constexpr std::size_t kInventoryOperationLimit = 4096;
inline constexpr std::uint32_t kInventoryOperationAttempts = 120;  // a failed write, about 2 s of ticks
inline constexpr std::uint32_t kInventorySweepAttempts = 5;        // a sweep row or restore entry
inline constexpr std::uint64_t kInventorySweepLimitMs = 30000;  // a whole sweep, removal and restore
inline constexpr std::size_t kSweepDrainLimit = 512;

struct QueuedInventoryOperation {
    InventoryOperation operation;
    std::uint32_t attempts = 0;
    bool countsApplied = false;  // an adjust is added to the counts once, however often it is retried
};

struct InventorySweep {
    std::uint8_t phase = 0;  // 0 idle, 1 removing, 2 restoring
    std::uint64_t sweepIndex = 0;
    std::vector<std::pair<std::string, std::int32_t>> restore;
    std::uint64_t restoreIndex = 0;
    std::uint32_t attempts = 0;  // failures at the current row or entry
    std::uint64_t startedMs = 0;
    std::uint32_t skipped = 0;   // rows and entries given up in this sweep
};

// What the armor authority does when an operation touches armor or the inventory is reset (its
// stage names which); set by the armor authority, nothing while it is absent.
using InventoryArmorBarrier = std::function<void(std::u16string_view stage)>;

struct InventoryState {
    std::deque<QueuedInventoryOperation> operations;  // oldest first
    InventoryAuthority items;                         // the authoritative counts and the stage text
    InventorySweep sweep;
    InventoryArmorBarrier armor;
};

// Appends an operation; a full queue drops its oldest with a log line.
void queue_inventory_operation(ServerSession& session, InventoryState& inventory, InventoryOperation operation);

// One tick's work: up to `budget` operations while idle, else up to 3 removals or restorations.
void reconcile_authoritative_inventory(ServerSession& session, InventoryState& inventory, WeaponAuthority& weapons,
                                       RC::Unreal::UObject* pawn, std::size_t budget);

// The live inventory's count of the key's item class brought to `count`; read back.
bool set_inventory_item_count(ServerSession& session, InventoryAuthority& items, RC::Unreal::UObject* pawn,
                              const std::string& key, std::int32_t count);

// Starts the sweep over (a server reset has cleared the counts before; an operation that kept
// failing keeps them, and the live inventory is rebuilt from them).
void begin_inventory_reconciliation(ServerSession& session, InventoryState& inventory);

}  // namespace VekMP
