#pragma once
// The root motion a local hit reaction switches off on the character's animation instance
// ("ignore root motion" while the reaction plays) and gives back when it is due: the hit result
// handling arms the record, the local capture restores it on the call the due time is reached.
// Game thread only.

#include <cstdint>
#include <optional>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct HitRootMotionOverride {
    bool active = false;          // the mode of `instance` was changed and is owed back
    WeakObjectHandle instance = 0;
    std::uint8_t savedMode = 0;
    std::uint64_t restoreAtMs = 0;  // tick time the mode is given back; 0 while not scheduled
    std::uint32_t suppressions = 0, restores = 0;
};

// Switches root motion off on `instance` (mode 1): another instance still owed its mode gets it
// back first. False when the instance has no root-motion mode or neither write took.
bool suppress_hit_root_motion(HitRootMotionOverride& record, RC::Unreal::UObject* instance);
// The reaction plays on `instance`: its mode comes back at `due_ms` (only when the override is
// this instance's).
void schedule_hit_root_motion_restore(HitRootMotionOverride& record, RC::Unreal::UObject* instance, std::uint64_t due_ms);
// Gives the saved mode back now (the reaction did not play) and clears the record.
void restore_hit_root_motion_now(HitRootMotionOverride& record, const char16_t* label);
// The hand-off to the defeated presentation, which takes the mode over on `instance`: the mode
// saved before the hit when the override is this instance's (the record is then cleared without
// a write), else nothing.
std::optional<std::uint8_t> take_hit_root_motion(HitRootMotionOverride& record, RC::Unreal::UObject* instance);
// Forgets an override of `instance` without giving its mode back (its owner went away).
void forget_hit_root_motion(HitRootMotionOverride& record, RC::Unreal::UObject* instance);
// Every capture call: once the due time is reached the saved mode is written back (when the
// instance is still live; a restore is counted when a write took) and the record is cleared.
void service_hit_root_motion_restore(HitRootMotionOverride& record, std::uint64_t now_ms);

}  // namespace VekMP
