#pragma once
// The pawn's root location and rotation: one reader for the snapshot, the transport's pose and
// the hit intent.

#include <optional>

#include "mod/session/server_session.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Location and rotation of the pawn's "RootComponent" (forward yaw = its yaw); empty for a dead
// pawn, a missing or dead root, an unreadable vector or an engine error.
std::optional<LocalPose> read_pawn_root_pose(RC::Unreal::UObject* pawn);

}  // namespace VekMP
