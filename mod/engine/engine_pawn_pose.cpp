/*
 * Reads the position and rotation of a pawn's root component into one pose, and gives nothing when
 * a step fails, so a half-filled pose is not returned.
 */
#include "mod/engine/engine_pawn_pose.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

std::optional<LocalPose> read_pawn_root_pose(RC::Unreal::UObject* pawn) {
    using namespace RC::Unreal;
    if (!is_live_object(pawn)) return std::nullopt;
    try {
        UObject* root = read_object_property(pawn, u"RootComponent");
        if (!is_live_object(root)) return std::nullopt;
        const auto location = read_vector3d_property(root, u"RelativeLocation");
        const auto rotation = read_vector3d_property(root, u"RelativeRotation");
        if (!location || !rotation) return std::nullopt;
        LocalPose pose;
        pose.x = location->x;
        pose.y = location->y;
        pose.z = location->z;
        // The vector reader hands back a rotator's numbers in memory order, which is pitch, yaw,
        // roll, so x, y and z carry those here.
        pose.pitch = rotation->x;
        pose.yaw = rotation->y;
        pose.roll = rotation->z;
        pose.forward_yaw = rotation->y;
        return pose;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VekMP
