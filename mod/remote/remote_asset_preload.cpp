/*
 * Gets animation assets ready while keeping the work of one tick small. A paced loader fills a
 * fixed table of pickup slots over many calls, and a lookup finds an already loaded animation by
 * the hash of its path. The loader accepts an object only when it is in the engine's root set, and
 * the lookup returns only what it could pin there, so garbage collection does not take them from
 * under a caller. Progress, attempts and remembered misses live in the caller's PickupPreload and
 * ActionAssetLookup, so both must outlive the single call.
 */
#include "mod/remote/remote_asset_preload.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/local/local_services.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Montage and sequence alternate, montage first. slot_prefix takes the expected class from the
// slot's parity, so slot 4 must be a montage and slot 5 a sequence; a single entry inserted in
// between would give the later slots the wrong class.
constexpr const char16_t* kPickupNames[kPickupSlots] = {
    u"A_Man_N_PickUp_Down_L_Montage",   u"A_Man_N_PickUp_Down_L",   u"A_Man_N_PickUp_Front_L_Montage",
    u"A_Man_N_PickUp_Front_L",          u"A_Man_N_PickUp_Up_L_Montage", u"A_Man_N_PickUp_Up_L",
    u"A_Man_STL_PickUp_Down_L_Montage", u"A_Man_STL_PickUp_Down_L", u"A_Man_STL_PickUp_Front_L_Montage",
    u"A_Man_STL_PickUp_Front_L",        u"A_Man_STL_PickUp_Up_L_Montage", u"A_Man_STL_PickUp_Up_L",
    u"A_Man_Swim_PickUp_Front_L_Montage", u"A_Man_Swim_PickUp_Front_L",
};

std::u16string pickup_path(int slot) {
    return make_asset_object_path(u"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/", kPickupNames[slot]);
}

const char16_t* slot_prefix(int slot) { return slot % 2 == 0 ? u"AnimMontage " : u"AnimSequence "; }

bool is_animation_named(UObject* object, std::uint32_t id) {
    try {
        const std::u16string name = object->GetFullName();
        const bool montage = name.size() >= 12 && name.starts_with(u"AnimMontage ");
        const bool sequence = name.size() >= 13 && name.starts_with(u"AnimSequence ");
        return (montage || sequence) && hash_object_path_id(name) == id;
    } catch (...) {
        return false;
    }
}

constexpr std::uint8_t kStageAnimationLookup = 18, kStagePickupPreload = 19, kStagePickupCache = 22;

}  // namespace

std::uint32_t pickup_slot_path_id(int slot) { return hash_object_path_id(pickup_path(slot)); }

// The full name starts with the class name, so the prefix test refuses an asset of the other
// class. The root set test matters as much: an unrooted asset could be collected later, so its
// slot counts as missing.
bool validate_pickup_anim_handle(WeakObjectHandle handle, int slot) {
    if (handle == 0 || slot < 0 || slot >= kPickupSlots) return false;
    UObject* object = resolve_weak_object_handle(handle);
    if (!is_live_object(object)) return false;
    try {
        const std::u16string name = object->GetFullName();
        return object->GetObjectItem()->IsRootSet() && name.starts_with(slot_prefix(slot)) && hash_object_path_id(name) == pickup_slot_path_id(slot);
    } catch (...) {
        return false;
    }
}

void tick_anim_asset_preload_slots(PickupPreload& p, UObject* local_pawn, bool local_action_running) {
    const std::uint64_t now = remote_tick_ms();
    if (!is_live_object(local_pawn) || now < p.next_ms || local_action_running) return;
    // Nothing is loaded within 3 s of a pickup mark: the trace keeps that window undisturbed.
    if (pickup_trace_clock_us() < pickup_trace_ring().record_everything_until_us) return;
    // Set before the scan, so a call that finds nothing to load also waits 250 ms before going
    // through the slots again.
    p.next_ms = now + 250;
    for (int visited = 0; visited < kPickupSlots; ++visited) {
        // Round robin: the cursor outlives the call, so a cursor of 16 resumes at slot 2 and a
        // failing slot does not hold up the ones behind it.
        const int slot = static_cast<int>(p.cursor % kPickupSlots);
        ++p.cursor;
        if (validate_pickup_anim_handle(p.handles[slot], slot) || p.attempts[slot] >= 2) continue;
        ++p.loads;
        ++p.attempts[slot];
        const std::uint32_t path_id = pickup_slot_path_id(slot);
        const ScopedPickupTraceSpan span(kStagePickupPreload, {static_cast<std::uint64_t>(slot), 0, path_id, 0, p.attempts[slot]}, true);
        UObject* object = load_object_by_soft_path(pickup_path(slot));
        // The old handle goes first, so a failed load leaves 0 and the slot is tried again on a
        // later turn while it has an attempt left.
        p.handles[slot] = 0;
        if (object != nullptr && validate_pickup_anim_handle(make_weak_object_handle(object), slot)) p.handles[slot] = make_weak_object_handle(object);
        PickupTraceRecord cached;
        cached.at_us = static_cast<std::int64_t>(pickup_trace_clock_us());
        cached.stage = kStagePickupCache;
        cached.object = static_cast<std::uint64_t>(slot);
        cached.item = path_id;
        cached.flags = p.handles[slot] != 0 ? 1u : 0u;
        push_pickup_trace_record(cached);
        return;  // one load per call
    }
}

UObject* find_loaded_action_asset_by_id(ActionAssetLookup& lookup, std::uint32_t id) {
    const ScopedPickupTraceSpan span(kStageAnimationLookup, {0, 0, id, 0, 0}, true);
    if (id == 0) return nullptr;
    const std::uint64_t now = remote_tick_ms();
    if (auto it = lookup.miss_until_ms.find(id); it != lookup.miss_until_ms.end()) {
        if (now < it->second) return nullptr;
        lookup.miss_until_ms.erase(it);
    }
    UObject* found = nullptr;
    ++lookup.walks;
    try {
        RC::Unreal::UObjectGlobals::ForEachUObject([&](UObject* object, RC::Unreal::int32, RC::Unreal::int32) {
            if (is_live_object(object) && is_animation_named(object, id)) {
                found = object;
                return RC::Unreal::LoopAction::Break;
            }
            return RC::Unreal::LoopAction::Continue;
        });
    } catch (...) {
        // A walk ended by an exception records no miss, so the next call for this id walks again.
        return nullptr;
    }
    // A found animation that cannot be pinned counts as a miss, since an unrooted object could be
    // collected while the caller still uses it.
    UObject* pinned = found != nullptr ? pin_object_in_root_set(found) : nullptr;
    if (pinned == nullptr) {
        if (lookup.miss_until_ms.size() >= 1024) lookup.miss_until_ms.clear();
        lookup.miss_until_ms[id] = now + 2000;
    }
    return pinned;
}

}  // namespace VekMP
