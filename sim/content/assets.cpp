// The asset table: /Game/... object paths and what loading them creates.
#include "sim/content/content.hpp"

namespace VekSim {

void register_assets() {
    UClass* static_mesh = E::ClassBuilder(u"/Script/Engine.StaticMesh", nullptr).finish();
    // Material slots by name and the level-of-detail count (read by the mesh component functions).
    UScriptStruct* slot = E::StructBuilder(u"/Script/Engine.SkeletalMaterial")
                              .add(E::Prop::Object(u"MaterialInterface", nullptr))
                              .add(E::Prop::Name(u"MaterialSlotName"))
                              .finish();
    UClass* skeletal_mesh = E::ClassBuilder(u"/Script/Engine.SkeletalMesh", nullptr)
                                .add(E::Prop::Array(u"Materials", E::Prop::Struct(u"", slot)))
                                .add(E::Prop::Int(u"LODCount"))
                                .add(E::Prop::Object(u"Skeleton", nullptr))
                                .add(E::Prop::Str(u"SimOptions"))  // a generated mesh's options
                                .construct([](UObject* mesh) { E::fields(mesh).set<int32>(u"LODCount", 1); })
                                .finish();
    E::register_asset(u"/Engine/BasicShapes/Sphere.Sphere", static_mesh);
    E::register_asset(u"/Engine/BasicShapes/Cube.Cube", static_mesh);
    E::register_asset(u"/Game/Characters/Player/SK_Player.SK_Player", skeletal_mesh);
}

}  // namespace VekSim
