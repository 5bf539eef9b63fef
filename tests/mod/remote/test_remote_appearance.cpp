// The checks of a remote player's look: a generated mesh must come from the expected customizable
// object's family and never be the player object's fallback mesh, in any letter case.
#include <gtest/gtest.h>

#include <string>

#include "mod/remote/appearance/remote_appearance.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

constexpr const char16_t* kExpected = u"/Game/Characters/Mutable/MO_CharactersMen.MO_CharactersMen";

UObject* make(std::u16string_view package, std::u16string_view cls, std::u16string_view name) {
    return RC::Unreal::NewObject(E::find_or_create_package(package), VekSim::find_class(cls), RC::Unreal::FName(name));
}

TEST(RemoteAppearance, GeneratedMeshProvenance) {
    RemoteFixture f("enet");
    UObject* family = make(u"/Game/Characters/Mutable/MO_CharactersMen", u"/Script/CustomizableObject.CustomizableObject", u"MO_CharactersMen");
    UObject* other = make(u"/Game/Characters/Mutable/MO_CharactersWomen", u"/Script/CustomizableObject.CustomizableObject",
                          u"MO_CharactersWomen");
    UObject* instance = make(u"/Engine/Transient", u"/Script/CustomizableObject.CustomizableObjectInstance", u"Instance_1");
    E::fields(instance).set<UObject*>(u"CustomizableObject", family);
    const auto mesh = [](std::u16string_view name) { return make(u"/Engine/Transient", u"/Script/Engine.SkeletalMesh", name); };
    struct Row {
        const char* what;
        UObject* mesh;
        UObject* object;
        std::u16string expected;
        bool ok;
        std::u16string status;
    };
    const Row rows[] = {
        {"the family's mesh", mesh(u"MutableSkMesh-MO_CharactersMen_7"), family, kExpected, true, u"identity-generated-mesh-provenance-ready"},
        {"the player fallback", mesh(u"MutableSkMesh-MO_Player_1"), family, kExpected, false,
         u"identity-generated-mesh-player-fallback-rejected"},
        {"the player fallback in other letters", mesh(u"MUTABLESKMESH-mo_PLAYER_2"), family, kExpected, false,
         u"identity-generated-mesh-player-fallback-rejected"},
        {"another family's mesh", mesh(u"MutableSkMesh-MO_CharactersWomen_3"), family, kExpected, false,
         u"identity-generated-mesh-family-mismatch"},
        {"an instance of another object", mesh(u"MutableSkMesh-MO_CharactersMen_4"), other, kExpected, false,
         u"identity-generated-mutable-family-mismatch"},
        {"an unsafe expected path", mesh(u"MutableSkMesh-MO_CharactersMen_5"), family, u"/Game/../x.x", false,
         u"identity-generated-mesh-invalid"},
        {"no mesh", nullptr, family, kExpected, false, u"identity-generated-mesh-invalid"},
    };
    for (const Row& row : rows) {
        std::u16string object_path, mesh_path, status;
        EXPECT_EQ(check_generated_mesh_provenance(instance, row.mesh, row.object, row.expected, object_path, mesh_path, status), row.ok)
            << row.what;
        EXPECT_EQ(status, row.status) << row.what;
    }
}

}  // namespace
