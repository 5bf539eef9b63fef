// World membership and the remembered-object lists of the policy.
#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

bool MultiplayerWorldPolicy::is_in_current_world(UObject* object) const {
    if (!is_live_object(object) || !is_live_object(current_world)) return false;
    try {
        UObject* at = object;
        // Starts at the object and climbs its outers, since an object may report no world while
        // its owner does. Eight objects at most are asked, which bounds the walk.
        for (int step = 0; step < 8 && is_live_object(at); ++step) {
            UObject* world = at->GetWorld();
            if (world == current_world) return true;
            at = at->GetOuterPrivate();
        }
    } catch (...) {
    }
    return false;
}

bool MultiplayerWorldPolicy::is_class(UObject* object, PolicyClass cls) const {
    // A class that has not been found is null here, and the answer is then false.
    return is_live_instance_of(object, classes[cls]);
}

WorldObjectRef MultiplayerWorldPolicy::make_world_object_ref(UObject* object, UObject* world) const {
    if (!is_live_object(object) || !is_live_object(world)) return {};
    try {
        const std::int32_t index = object->GetInternalIndex();
        ObjectSlot slot = read_object_slot(index);
        // Serial 0 is allowed: the reference is then known by pointer and index until a serial
        // turns up.
        if (!slot.valid || slot.object != object || slot.serial < 0) return {};
        return {object, world, index, slot.serial};
    } catch (...) {
        return {};
    }
}

WorldObjectRef MultiplayerWorldPolicy::make_world_object_ref_with_serial(UObject* object, UObject* world) const {
    WorldObjectRef ref = make_world_object_ref(object, world);
    if (ref.object != nullptr && ref.serial == 0) {
        try {
            FUObjectArray::AllocateSerialNumber(ref.index);
        } catch (...) {
        }
        // Built again so that the serial comes from the slot itself; if it is still below 1, an
        // empty reference is returned.
        ref = make_world_object_ref(object, world);
    }
    return ref.serial >= 1 ? ref : WorldObjectRef{};
}

UObject* MultiplayerWorldPolicy::resolve_world_object_ref_of_class(WorldObjectRef& reference, UClass* cls) const {
    // References made in another world fail at once, before any slot is read.
    if (current_world == nullptr || reference.world != current_world || reference.object == nullptr ||
        reference.index < 0 || reference.serial < 0) {
        return nullptr;
    }
    ObjectSlot slot = read_object_slot(reference.index);
    if (!slot.valid || slot.object != reference.object || slot.serial < 0) return nullptr;
    if (reference.serial > 0 && reference.serial != slot.serial) return nullptr;
    if (!is_live_instance_of(reference.object, cls) || !is_in_current_world(reference.object)) return nullptr;
    // A reference stored with serial 0 adopts the slot's serial on its first success. Once it
    // holds 12, a slot showing 13 no longer resolves.
    reference.serial = slot.serial;
    return reference.object;
}

void MultiplayerWorldPolicy::remember_world_object_ref(std::vector<WorldObjectRef>& list, UObject* object) {
    WorldObjectRef ref = make_world_object_ref(object, current_world);
    if (ref.object == nullptr) return;
    for (WorldObjectRef& entry : list) {
        // A slot holds one object at a time, so an equal index means the same object or its
        // successor. Replacing the entry keeps one per slot.
        if (entry.index == ref.index) {
            entry = ref;
            return;
        }
    }
    list.push_back(ref);
}

}  // namespace VekMP
