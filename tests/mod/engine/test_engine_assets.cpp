// Game asset path rules and loading.
#include "engine_fixture.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Exercises the handling of /Game/ object paths, first as plain text and then against assets
// registered in a booted fake engine. The text half pins down which paths the gate accepts and how
// loosely written references are reduced to the package.object form. The loading half shows that
// the soft path and registry loaders put the loaded object in the root set, so a later load
// returns the same pointer even after a collection. Path queries on an object apply the gate too,
// and answer without loading.
TEST(AssetPaths, SafetyGate) {
    struct Case {
        std::u16string path;
        bool safe;
    };
    const std::u16string long_ok = u"/Game/" + std::u16string(502, u'a') + u".b";  // 510
    // The prefix must match exactly: /Game.x/abc has a dot and a second slash but does not start
    // with /Game/, so it is refused.
    const Case cases[] = {
        {u"/Game/a.b", true},
        {u"/Game/Anim/ABP_X.ABP_X_C", true},
        {u"/Game/A/B.C.D", true},
        {u"/Game/" + std::u16string(504, u'a') + u".b", true},  // 512 characters
        {u"/Game/" + std::u16string(505, u'a') + u".b", false},  // 513
        {u"/Game/a", false},                                       // 7, and no dot
        {u"/Game/.b", false},                                      // empty package name
        {u"/Game/a.", false},                                      // empty object name
        {u"/Game/Folder/Pkg", false},
        {u"/game/a.b", false},
        {u"/Game/../x.y", false},
        {u"/Game/a\\b.c", false},
        {u"/Game/a'b.c", false},
        {u"/Game/a\"b.c", false},
        {u"/Game/a.b:c", false},
        {u"/Game.x/abc", false},
    };
    // A failure prints just the path's length, which does not always single out a row: /Game/.b
    // and /Game/a. are both 8 characters.
    for (const auto& c : cases) EXPECT_EQ(is_safe_game_asset_path(c.path), c.safe) << c.path.size();
    EXPECT_TRUE(is_safe_game_asset_path(long_ok));
}

TEST(AssetPaths, Normalisation) {
    EXPECT_EQ(normalize_game_object_path(u"AnimSequence'/Game/Anim/Walk.Walk'"), u"/Game/Anim/Walk.Walk");
    // With no dot in the trimmed path, the object name is taken from the last segment, so Walk
    // becomes Walk.Walk. A path ending in a slash has no such segment and gives an empty result.
    EXPECT_EQ(normalize_game_object_path(u"  /Game/Anim/Walk \r\n"), u"/Game/Anim/Walk.Walk");
    // The colon and the subobject after it are cut off, leaving the asset that contains the actor.
    EXPECT_EQ(normalize_game_object_path(u"/Game/Map.Map:PersistentLevel.Actor"), u"/Game/Map.Map");
    EXPECT_EQ(normalize_game_object_path(u"Class /Game/Anim/ABP.ABP_C"), u"/Game/Anim/ABP.ABP_C");
    EXPECT_EQ(normalize_game_object_path(u"/Game/Anim/"), u"");
    EXPECT_EQ(normalize_game_object_path(u"/Script/Engine.Actor"), u"");
    EXPECT_EQ(normalize_game_object_path(u" ' "), u"");
    EXPECT_EQ(make_asset_object_path(u"/Game/Anim/", u"Walk"), u"/Game/Anim/Walk.Walk");
    EXPECT_EQ(lowercase_wide(u"/Game/ABC"), u"/game/abc");
}

class AssetLoading : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override {
        boot();
        Mesh = E::ClassBuilder(u"/Script/Engine.StaticMesh", nullptr).finish();
        E::register_asset(u"/Game/Meshes/Rock.Rock", Mesh);
        E::register_asset(u"/Game/Odd/Dots..Name.Dots..Name", Mesh);
    }
    UClass* Mesh = nullptr;
};

TEST_F(AssetLoading, LoadsPinOnceAndSurviveCollection) {
    UObject* rock = load_soft_object_path(u"/Game/Meshes/Rock.Rock");
    ASSERT_NE(rock, nullptr);
    EXPECT_TRUE(rock->GetObjectItem()->IsRootSet());
    // Had the second load built a new object, pointers held from the first would no longer match
    // what the path yields.
    EXPECT_EQ(load_soft_object_path(u"/Game/Meshes/Rock.Rock"), rock);
    E::collect_garbage();
    EXPECT_TRUE(is_live_object(rock));
    EXPECT_EQ(load_registry_asset(u"/Game/Meshes/Rock", u"Rock"), rock);
    EXPECT_EQ(load_soft_object_path(u"/Game/Meshes/None.None"), nullptr);
    EXPECT_EQ(load_soft_object_path(u""), nullptr);
    // A narrow path: each byte one character, a byte above 0x7F not sign-extended.
    E::register_asset(u"/Game/Meshes/Caf\u00e9.Caf\u00e9", Mesh);
    // Byte 0xE9 must widen to U+00E9. Sign-extended it would be 0xFFE9, and the path would miss
    // the asset registered above.
    EXPECT_NE(load_object_by_narrow_path("/Game/Meshes/Caf\xe9.Caf\xe9"), nullptr);
    EXPECT_EQ(load_object_by_narrow_path("/Game/Meshes/Caf\xe9.Caf\xe9"), load_soft_object_path(u"/Game/Meshes/Caf\u00e9.Caf\u00e9"));
    EXPECT_EQ(load_registry_asset(u"", u"Rock"), nullptr);
    // An asset first loaded through the registry is pinned as well.
    E::register_asset(u"/Game/Meshes/Stone.Stone", Mesh);
    UObject* stone = load_registry_asset(u"/Game/Meshes/Stone", u"Stone");
    ASSERT_NE(stone, nullptr);
    EXPECT_TRUE(stone->GetObjectItem()->IsRootSet());
    EXPECT_EQ(asset_path_of_object(rock), u"/Game/Meshes/Rock.Rock");
    EXPECT_TRUE(object_has_asset_path(rock, u"/Game/Meshes/Rock.Rock"));
    // The comparison is case-sensitive: rock differs from Rock in one letter of the package name.
    EXPECT_FALSE(object_has_asset_path(rock, u"/Game/Meshes/rock.Rock"));

    UObject* loose = try_load_soft_object_path(u"/Game/Meshes/Rock.Rock");
    EXPECT_EQ(loose, rock);
}

TEST_F(AssetLoading, UnsafePathsAreNeverLoadedOrCompared) {
    UObject* odd = UObjectGlobals::FindObject(nullptr, nullptr, u"/Game/Odd/Dots..Name.Dots..Name");
    EXPECT_EQ(odd, nullptr);
    std::uint64_t loads = E::asset_load_count();
    // An object whose own path is unsafe reports no asset path and compares with nothing.
    UObject* object = E::load_asset(u"/Game/Odd/Dots..Name.Dots..Name");
    ASSERT_NE(object, nullptr);
    // The count is taken after the direct load, so the equality at the end covers just the path
    // queries in between.
    loads = E::asset_load_count();
    EXPECT_FALSE(asset_path_of_object(object).has_value());
    EXPECT_FALSE(object_has_asset_path(object, u"/Game/Odd/Dots..Name.Dots..Name"));
    EXPECT_FALSE(object_has_asset_path(object, u"/Game/../Odd/x.y"));
    EXPECT_EQ(E::asset_load_count(), loads);
}

}  // namespace
