// The display mesh put on a proxy's mesh: through the engine's setter where the component has
// one, else by writing its asset property, the newer engines' first.

#include <gtest/gtest.h>

#include <string>

#include "mod/remote/appearance/remote_appearance.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace VekMP;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

TEST(RemoteAppearanceVisual, TheDisplayMeshGoesOnThroughTheSetterElseTheAssetProperty) {
    RemoteTest::RemoteFixture f("enet");
    UClass* mesh_component = VekSim::find_class(u"/Script/Engine.MeshComponent");
    UClass* skinned_only = E::ClassBuilder(u"/Script/Test.SkinnedAssetOnlyComponent", mesh_component)
                               .add(E::Prop::Object(u"SkinnedAsset", nullptr))
                               .finish();
    UClass* skeletal_only = E::ClassBuilder(u"/Script/Test.SkeletalMeshOnlyComponent", mesh_component)
                                .add(E::Prop::Object(u"SkeletalMesh", nullptr))
                                .finish();
    UClass* neither = E::ClassBuilder(u"/Script/Test.NoMeshAssetComponent", mesh_component).finish();
    struct Case {
        const char* name;
        UClass* cls;
        const char16_t* property;  // where the mesh must read it back
        bool set;
    } cases[] = {
        {"the engine's skeletal mesh component", VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"SkinnedAsset", true},
        {"no setter, the newer asset property", skinned_only, u"SkinnedAsset", true},
        {"no setter, the older asset property", skeletal_only, u"SkeletalMesh", true},
        {"no setter, no asset property", neither, nullptr, false},
    };
    UObject* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* display = RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* mesh = RC::Unreal::NewObject<UObject>(package, c.cls);
        EXPECT_EQ(set_remote_display_mesh(mesh, display), c.set);
        if (c.property != nullptr) EXPECT_EQ(E::fields(mesh).get<UObject*>(c.property), display);
    }
    EXPECT_FALSE(set_remote_display_mesh(RC::Unreal::NewObject<UObject>(package, skinned_only), nullptr));
}

}  // namespace
