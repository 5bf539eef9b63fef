#pragma once
// The local rider and mount pairing: what the game says about the armed pair (a snapshot of handles
// read from the rider, its controller and the mount) and its classification: none, on foot,
// riding, or switching while a possession change is expected. Reads only; game thread.

#include <cstdint>

#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_helpers.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The pair riding is armed for, with the objects it was armed with.
struct LocalMountPair {
    ObjectReference rider, controller, mount, world;
};
struct ArmedMountPair {
    WeakObjectHandle rider = 0, controller = 0, mount = 0, world = 0;
    std::uint64_t active = 0;
};

struct MountPairSnapshot {
    WeakObjectHandle rider = 0, controller = 0, controller_pawn = 0, controller_acknowledged_pawn = 0, world = 0, rider_controller = 0,
                     rider_mount_character = 0, mount_rider_character = 0, mount_controller = 0, mount_world = 0;
    std::uint8_t valid = 0, local_player = 0, complete = 0;
};

// `MountPairState` (state 0 none, 1 on foot, 2 riding, 3 switching) is shared with the identity code.
MountPairState classify_mount_attachment(const MountPairSnapshot& snapshot, const ArmedMountPair& armed);
MountPairState classify_mount_attachment_pending(const MountPairSnapshot& snapshot, const ArmedMountPair& armed, std::uint64_t now_ms,
                                                 std::uint64_t deadline_ms);
// The rider's root attachment and the mount's unmounting flag, as read from the game.
struct MountDismountReads {
    bool attach_parent_read = false;
    bool attach_parent_null = false;
    bool unmounting_read = false;
    bool unmounting = false;
};
// True only when the rider is fully back on foot.
bool mount_pair_back_on_foot(const MountPairSnapshot& snapshot, const ArmedMountPair& armed, const MountDismountReads& reads);

// The snapshot of the stored pair (empty unless all four resolve, the rider is a player character
// and all are in the stored world).
MountPairSnapshot find_local_rider_and_mount(const LocalMountPair& pair);

}  // namespace VekMP
