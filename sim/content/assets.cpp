// The asset table: /Game/... object paths and what loading them creates.
#include "sim/content/content.hpp"

namespace VekSim {

void register_assets() {
    UClass* static_mesh = E::ClassBuilder(u"/Script/Engine.StaticMesh", nullptr).finish();
    UClass* skeletal_mesh = E::ClassBuilder(u"/Script/Engine.SkeletalMesh", nullptr).finish();
    E::register_asset(u"/Engine/BasicShapes/Sphere.Sphere", static_mesh);
    E::register_asset(u"/Engine/BasicShapes/Cube.Cube", static_mesh);
    E::register_asset(u"/Game/Characters/Player/SK_Player.SK_Player", skeletal_mesh);
}

}  // namespace VekSim
