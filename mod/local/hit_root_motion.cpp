/*
 * Overwrites an animation instance's root-motion mode and remembers the old one in a record with
 * room for a single instance. Suppression arms the record, scheduling gives it a due time, and
 * servicing restores once that time arrives. Restoring, taking and forgetting each end the
 * override by clearing the record. The owner is kept as a weak handle and resolved again at each
 * use.
 */
#include "mod/local/hit_root_motion.hpp"

#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

bool write_root_motion_mode(UObject* instance, std::uint8_t mode, const char16_t* label) {
    // The by-name write is only a fallback, tried when the first setter reports failure.
    return set_root_motion_mode(instance, mode, label) || set_byte_property_by_name(instance, u"RootMotionMode", mode);
}

// Leaves the suppressions and restores counters running.
void clear(HitRootMotionOverride& r) {
    r.active = false;
    r.instance = 0;
    r.savedMode = 0;
    r.restoreAtMs = 0;
}

}  // namespace

bool suppress_hit_root_motion(HitRootMotionOverride& r, UObject* instance) {
    if (r.active && resolve_weak_object_handle(r.instance) != instance) restore_hit_root_motion_now(r, u"local hit replace root-motion owner");
    if (!is_live_object(instance)) return false;
    const std::optional<std::uint8_t> mode = read_byte_property(instance, u"RootMotionMode");
    if (!mode) return false;
    if (!write_root_motion_mode(instance, 1, u"local hit ignore root motion")) return false;
    // A reaction on the instance already owed its mode keeps the mode from before the first one.
    if (!r.active) {
        // With mode 2 before the first hit, a second hit reads back 1; saving that would make the
        // restore write 1.
        r.savedMode = *mode;
        r.instance = make_weak_object_handle(instance);
    }
    r.active = true;
    // Drops the due time of an earlier reaction, which could otherwise end this one early.
    r.restoreAtMs = 0;
    ++r.suppressions;
    return true;
}

void schedule_hit_root_motion_restore(HitRootMotionOverride& r, UObject* instance, std::uint64_t due_ms) {
    if (r.active && instance != nullptr && resolve_weak_object_handle(r.instance) == instance) r.restoreAtMs = due_ms;
}

void restore_hit_root_motion_now(HitRootMotionOverride& r, const char16_t* label) {
    if (!r.active) return;
    UObject* instance = resolve_weak_object_handle(r.instance);
    if (is_live_object(instance) && write_root_motion_mode(instance, r.savedMode, label)) ++r.restores;
    // Cleared even when the write failed, so a restore is tried once and not repeated.
    clear(r);
}

std::optional<std::uint8_t> take_hit_root_motion(HitRootMotionOverride& r, UObject* instance) {
    if (!r.active || instance == nullptr || resolve_weak_object_handle(r.instance) != instance) return std::nullopt;
    const std::uint8_t mode = r.savedMode;
    clear(r);
    return mode;
}

void forget_hit_root_motion(HitRootMotionOverride& r, UObject* instance) {
    if (r.active && instance != nullptr && resolve_weak_object_handle(r.instance) == instance) clear(r);
}

void service_hit_root_motion_restore(HitRootMotionOverride& r, std::uint64_t now_ms) {
    if (!r.active || r.restoreAtMs == 0 || now_ms < r.restoreAtMs) return;
    restore_hit_root_motion_now(r, u"local hit restore root motion");
}

}  // namespace VekMP
