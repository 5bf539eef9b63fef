#pragma once
// The pet interaction of the trial mount: while the local player holds a grant and stands near
// the mount on foot, the mount's own pet interaction component is switched on for this instance
// only, and switched off again when the grant or the mount goes. Lines go to "mount-pet.log".

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

void find_pet_interaction_target(RC::Unreal::UObject* pawn, RC::Unreal::UObject* mount, std::uint64_t now_ms);
void enable_pet_interaction(RC::Unreal::UObject* component, RC::Unreal::UObject* mount);
void clear_pet_interaction();

}  // namespace VekMP
