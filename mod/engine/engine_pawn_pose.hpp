#pragma once
// The pawn's root location and rotation: the session's transport pose, and one reader for the
// snapshot, the transport's pose and the hit intent.

#include <optional>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The local pawn's pose as the session sends it.
struct LocalPose {
    double x = 0, y = 0, z = 0;
    double pitch = 0, yaw = 0, roll = 0;
    std::optional<double> forward_yaw;  // the actor's forward yaw, when it yields one
};

// Location and rotation of the pawn's "RootComponent" (forward yaw = its yaw); empty for a dead
// pawn, a missing or dead root, an unreadable vector or an engine error.
std::optional<LocalPose> read_pawn_root_pose(RC::Unreal::UObject* pawn);

}  // namespace VekMP
