// Identity asset path checks and the small object helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

TEST(IdentityAssetPaths, ReadbackPathsMatch) {
    struct Case {
        // An empty optional stands for an object that gave no path at all; its row sets allow to
        // true to show that the allowance does not turn a missing read-back into a match.
        std::optional<std::u16string> readback;
        std::u16string expected;
        // Lets a read-back whose object is named "0" stand in for the expected object name. The
        // package must still agree: with it set, /Game/A/B.0 matches /Game/A/B.B but /Game/A/C.0
        // does not.
        bool allow;
        bool match;
    } cases[] = {
        {u"/Game/A/B.B", u"/Game/A/B.B", false, true},
        {u"/Game/a/b.B", u"/Game/A/B.b", false, true},
        {u"/Game/A/B.0", u"/Game/A/B.B", false, false},
        {u"/Game/A/B.0", u"/Game/A/B.B", true, true},
        {u"/Game/A/C.0", u"/Game/A/B.B", true, false},
        {u"/Game/A/B.C", u"/Game/A/B.B", true, false},  // same package, another object than "0"
        {u"/Game/A/\u00c9.\u00c9", u"/Game/A/\u00e9.\u00e9", false, false},
        // Each side must be a /Game/ path of its own, even where the two fold to the same text.
        {u"/game/A/B.B", u"/Game/A/B.B", false, false},
        {u"/Game/A/B.B", u"/game/A/B.B", false, false},
        {std::nullopt, u"/Game/A/B.B", true, false},
        // Unsafe paths never match, even against themselves.
        {u"/Game/../B.B", u"/Game/../B.B", true, false},
        {u"/Game/A\\B.B", u"/Game/A\\B.B", false, false},
        {u"/Game/A:B.B", u"/Game/A:B.B", false, false},
        {u"/Game/A/\"B.B", u"/Game/A/\"B.B", false, false},
        {u"/Game/A/'B.B", u"/Game/A/'B.B", false, false},
        {u"/Engine/A.A", u"/Engine/A.A", false, false},
        {u"/Game/AB", u"/Game/AB", false, false},
        {u"/Game/A.", u"/Game/A.", false, false},
        {u"/Game/.B", u"/Game/.B", false, false},
        {u"/Game/" + std::u16string(507, u'a') + u".b", u"/Game/" + std::u16string(507, u'a') + u".b", false, false},
        {u"/Game/" + std::u16string(504, u'a') + u".b", u"/Game/" + std::u16string(504, u'a') + u".b", false, true},
    };
    for (const auto& c : cases) {
        // The failure text narrows each UTF-16 unit to a char and keeps the first 40, so the rows
        // of 500 and more characters do not flood the log.
        EXPECT_EQ(readback_path_matches(c.readback, c.expected, c.allow), c.match)
            << std::string(c.expected.begin(), c.expected.end()).substr(0, 40);
    }
}

// Gives each test a simulated world of its own. gtest builds a new fixture object per test, so
// objects and fields changed through Pawn are reached through a World that goes away with that
// test.
class IdentityObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // The map is loaded before the pawn is asked for; keep this order, as Pawn is read once
        // here and not refreshed later.
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
    }
    std::unique_ptr<VekSim::SimWorld> World;
    // Borrowed from World, not owned here; do not use it after World is reset.
    UObject* Pawn = nullptr;
};

// The customizable object check: the object must be one by its name or class and sit at the
// expected path (same package; same object name, or "0"); the answer carries its own path.
TEST_F(IdentityObjects, CustomizableObjectsAreFoundByKindAndPath) {
    // The spelling with the object's own letter case. The checks below pass other spellings and
    // compare the answer with this one.
    const std::u16string path = u"/Game/Mutable/MO_CharactersMen.MO_CharactersMen";
    UObject* object = E::load_asset(path);
    ASSERT_NE(object, nullptr);
    // Starts with a text no path could equal, so the checks on out prove that the function wrote
    // it and did not just leave it alone.
    std::u16string out = u"stale";
    EXPECT_TRUE(find_customizable_object_for_character(object, u"/Game/MUTABLE/mo_charactersmen.MO_CHARACTERSMEN", out));
    EXPECT_EQ(out, path) << "the object's own letter case";
    // The object is of the right kind and only the path differs. A refusal also empties out, which
    // still held the path from the successful call above, so a caller cannot mistake an old answer
    // for a new one.
    EXPECT_FALSE(find_customizable_object_for_character(object, u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(find_customizable_object_for_character(object, u"/Game/Mutable/MO_CharactersMen.Other", out)) << "another object name";
    EXPECT_FALSE(find_customizable_object_for_character(object, u"not a path", out));
    EXPECT_FALSE(find_customizable_object_for_character(object, u"/game/Mutable/MO_CharactersMen.MO_CharactersMen", out))
        << "not a /Game/ path, though it folds to the object's";
    EXPECT_FALSE(find_customizable_object_for_character(object, u"/Game/Other/MO_CharactersMen.MO_CharactersMen", out))
        << "another package";
    EXPECT_FALSE(find_customizable_object_for_character(nullptr, path, out));
    // A mesh at a path is not a customizable object, whatever the path.
    UObject* mesh = find_remote_proxy_character_mesh(Pawn);
    // The mesh's own path is used so that the path part of the check would agree and the kind is
    // left as the reason for refusal. Without a readable path there is nothing to compare, and the
    // step is skipped.
    const std::optional<std::u16string> mesh_path = asset_path_of_object(mesh);
    if (mesh_path) EXPECT_FALSE(find_customizable_object_for_character(mesh, *mesh_path, out));
    // A kind known only by its class's package; an object named "0" of the expected package.
    UClass* kind = E::ClassBuilder(u"/Script/CustomizableObject.MutableAssetForTest", nullptr).finish();
    UObject* by_class = NewObject(E::find_or_create_package(u"/Game/Mutable/MO_ByClass"), kind, FName(u"MO_ByClass", FNAME_Add));
    EXPECT_TRUE(find_customizable_object_for_character(by_class, u"/Game/Mutable/MO_ByClass.MO_ByClass", out));
    EXPECT_EQ(out, u"/Game/Mutable/MO_ByClass.MO_ByClass");
    // Takes the class of the real asset, so the kind is settled and the name "0" is what is under
    // test. Asked for MO_Zero.MO_Zero, the function accepts it but answers MO_Zero.0, the path the
    // object really has.
    UObject* zero = NewObject(E::find_or_create_package(u"/Game/Mutable/MO_Zero"), object->GetClassPrivate(), FName(u"0", FNAME_Add));
    EXPECT_TRUE(find_customizable_object_for_character(zero, u"/Game/Mutable/MO_Zero.MO_Zero", out));
    EXPECT_EQ(out, u"/Game/Mutable/MO_Zero.0");

    // The identity assets of a definition carry the customizable object of its Mutable path.
    const IdentityAssetResolution r =
        resolve_identity_prebaked_assets(character_visuals_definition(find_character_definition(11, false, 0, nullptr)), u"");
    // An ASSERT, because the fields compared below mean little if the resolution stopped early;
    // the status in the message tells at which step it did.
    ASSERT_TRUE(prebaked_assets_complete(r)) << std::string(r.status.begin(), r.status.end());
    // Pointer equality: the resolver has to reach the very object loaded at the top of the test,
    // not a second one with the same path.
    EXPECT_EQ(r.customizable_object, object);
    EXPECT_EQ(r.mutable_path, path);
}

// The loaded assets are read back against the paths they were loaded from: an object that answers
// a path but lives elsewhere is refused (its field null, its own path kept as the read-back), the
// GTO object before the prebaked mesh.
TEST_F(IdentityObjects, LoadedAssetsAreReadBackAgainstTheirPaths) {
    UObject* definition = character_visuals_definition(find_character_definition(11, false, 0, nullptr));
    ASSERT_NE(definition, nullptr);
    // A face name made up for this test. The paths are built from the face, so registering odd
    // assets under it leaves the paths of real faces alone.
    const std::u16string face = u"Readback_Probe";
    // The two paths are asked for first, with the same functions the resolver uses, so that the
    // assets registered below sit exactly where the resolver will look.
    const SoftPathResolution gto = resolve_identity_face_name(definition, u"GetGTOAssetSoftPtr", face);
    const SoftPathResolution baked = resolve_identity_face_name(definition, u"GetPrebakedSKsAssetSoftPtr", face);
    ASSERT_EQ(gto.status, u"resolved");
    ASSERT_EQ(baked.status, u"resolved");
    UClass* features = VekSim::find_class(u"/Script/Vek.CharacterVisualFeatures");
    UClass* mesh = VekSim::find_class(u"/Script/Engine.SkeletalMesh");
    // Makes a factory for register_asset that ignores the package it is handed and creates the
    // object in /Game/Elsewhere/Assets. The asset then answers to the registered path while its
    // own path names another package. The class is captured by value because the inner lambda
    // outlives this call.
    const auto elsewhere = [](UClass* cls) {
        return [cls](UPackage*, FName name) { return NewObject(E::find_or_create_package(u"/Game/Elsewhere/Assets"), cls, name); };
    };
    const auto text = [](const std::u16string& t) { return std::string(t.begin(), t.end()); };

    // First round: only the GTO object is misplaced, the mesh is registered properly. That
    // baked_mesh is null all the same shows that the failed GTO check ends the resolution before
    // the mesh is handed out.
    E::register_asset(gto.value, elsewhere(features));
    E::register_asset(baked.value, mesh);
    IdentityAssetResolution r = resolve_identity_prebaked_assets(definition, face);
    EXPECT_EQ(r.status, u"identity-gto-readback-failed") << text(r.status);
    EXPECT_EQ(r.gto_object, nullptr);
    EXPECT_EQ(r.baked_mesh, nullptr);
    ASSERT_TRUE(r.gto_readback.has_value());
    // rfind with position 0 can match at the start only, so a result of 0 means the read-back
    // begins with the other package. The object name after the dot is left open.
    EXPECT_EQ(r.gto_readback->rfind(u"/Game/Elsewhere/Assets.", 0), 0u) << text(*r.gto_readback);

    // Second round: registering again under the same path replaces the first registration. Now the
    // GTO object is in place and the mesh is not.
    E::register_asset(gto.value, features);
    E::register_asset(baked.value, elsewhere(mesh));
    r = resolve_identity_prebaked_assets(definition, face);
    EXPECT_EQ(r.status, u"identity-prebaked-readback-failed") << text(r.status);
    // The GTO object passed its check and stays in the result although the resolution as a whole
    // failed, so callers must go by the status and not by one non-null field.
    EXPECT_NE(r.gto_object, nullptr);
    EXPECT_EQ(r.baked_mesh, nullptr);

    // Third round: with both assets at home the same definition and face succeed, which shows that
    // the two refusals came from the misplaced objects and not from the made-up face.
    E::register_asset(baked.value, mesh);
    r = resolve_identity_prebaked_assets(definition, face);
    EXPECT_EQ(r.status, u"identity-prebaked-assets-ready") << text(r.status);
    EXPECT_EQ(r.gto_path, gto.value);
    EXPECT_EQ(r.prebaked_path, baked.value);
}

// The rows show where a marker counts. FEMALE and Female_Head_02 give the women's family but
// SK_Female does not, so the word has to open the name. OC_WOC_Syra_109 counts, while OC_WOC, with
// nothing after the marker, does not. A name without a marker, the empty one included, falls to
// the men's family.
TEST(IdentityAssetPaths, BodyFamilyOfAMeshOrFaceName) {
    const std::pair<std::u16string, const char16_t*> cases[] = {
        {u"OC_WOC_Syra_109", u"MO_CharactersWomen"},  {u"sk_sc_wsc_chani", u"MO_CharactersWomen"},
        {u"Female_Head_02", u"MO_CharactersWomen"},   {u"FEMALE", u"MO_CharactersWomen"},
        {u"SK_Female", u"MO_CharactersMen"},          {u"OC_WOC", u"MO_CharactersMen"},
        {u"NC_KDW_Saturas_600", u"MO_CharactersMen"}, {u"", u"MO_CharactersMen"},
    };
    for (const auto& [name, family] : cases) EXPECT_EQ(gender_mesh_prefixes(name), family) << std::string(name.begin(), name.end());
}

// The customizable object a holder keeps: its loaded object, else the live object of its soft
// reference, only when it is the customizable object at the expected path (then pinned).
TEST_F(IdentityObjects, HeldCustomizableObjectsAreKeptOnlyAtTheExpectedPath) {
    const std::u16string men = u"/Game/Mutable/MO_CharactersMen.MO_CharactersMen", women = u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen";
    UObject* men_object = E::load_asset(men);
    UObject* women_object = E::load_asset(women);
    ASSERT_NE(men_object, nullptr);
    ASSERT_NE(women_object, nullptr);
    // The refusal is tried before the acceptance on purpose: the accepted call puts the object in
    // the root set, after which the check that a refused object is not pinned could no longer
    // pass.
    EXPECT_EQ(object_class_matches(women_object, men), nullptr);
    EXPECT_FALSE(women_object->GetObjectItem()->IsRootSet()) << "a refused object is not pinned";
    EXPECT_EQ(object_class_matches(women_object, women), women_object);
    EXPECT_TRUE(women_object->GetObjectItem()->IsRootSet());

    UObject* holder = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Vek.CharacterVisualsComponent"));
    // Must run before the two fields are filled below.
    EXPECT_EQ(find_identity_customizable_object(holder, women), nullptr) << "holds nothing";
    // The two fields get different objects, the women's as the loaded one and the men's as the
    // soft reference. The pointer that comes back therefore tells which of the two fields
    // answered.
    E::fields(holder).set<UObject*>(u"m_LoadedCustomizableObject", women_object);
    ASSERT_TRUE(set_soft_object_property(holder, u"m_CustomizableObject", men_object, men));
    EXPECT_EQ(find_identity_customizable_object(holder, women), women_object) << "the loaded object first";
    // The loaded object is the women's and does not fit this path. A misfit there does not end the
    // search; the soft reference is tried next.
    EXPECT_EQ(find_identity_customizable_object(holder, men), men_object) << "then the soft reference's";
    // Both fields hold live customizable objects, yet neither sits at this path, so the holder's
    // content is not given out as a substitute.
    EXPECT_EQ(find_identity_customizable_object(holder, u"/Game/Mutable/MO_Other.MO_Other"), nullptr);
    EXPECT_EQ(find_identity_customizable_object(nullptr, men), nullptr);
}

// A face's body family names its customizable object beside the player's own: a definition with
// no Mutable path still gets the object of its family.
TEST_F(IdentityObjects, AFacesFamilyObjectSitsBesideThePlayersOwn) {
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    ASSERT_NE(visuals, nullptr);
    // The player's instance leads to the player's own customizable object, whose folder the family
    // object is looked for in.
    UObject* instance = read_object_property(visuals, u"m_CustomizableObjectInstance");
    ASSERT_NE(instance, nullptr);
    UObject* syra = character_visuals_definition(find_character_definition(49, false, 0, nullptr));
    ASSERT_NE(syra, nullptr);
    const IdentityAssetResolution r = resolve_identity_prebaked_assets(syra, u"");
    ASSERT_TRUE(prebaked_assets_complete(r)) << std::string(r.status.begin(), r.status.end());
    // The resolution counted as complete just above although this field is null, so
    // prebaked_assets_complete does not vouch for a customizable object; callers have to test the
    // field on its own.
    EXPECT_EQ(r.customizable_object, nullptr) << "her definition names no Mutable path";
    std::u16string path = u"stale";
    // The face name picks the family and the instance picks the place: OC_WOC_Syra_109 gives
    // MO_CharactersWomen, put beside the player's object in /Game/Mutable.
    EXPECT_EQ(find_family_customizable_object(syra, instance, u"OC_WOC_Syra_109", path), E::load_asset(u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen"));
    EXPECT_EQ(path, u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen");
    // Same definition and same instance with another face: the answer changes to the men's object,
    // so the family comes from the face name passed in and not from the definition.
    EXPECT_EQ(find_family_customizable_object(syra, instance, u"NC_KDW_Saturas_600", path), E::load_asset(u"/Game/Mutable/MO_CharactersMen.MO_CharactersMen"));
    // Path still holds the men's path from the call before, so the check that follows proves that
    // a failure clears it.
    EXPECT_EQ(find_family_customizable_object(syra, nullptr, u"OC_WOC_Syra_109", path), nullptr) << "no instance to place the family";
    EXPECT_TRUE(path.empty());
}

// A generated mesh is taken only from an instance of the expected customizable object, and only
// when its name is not the player object's fallback and names the expected object's family.
TEST_F(IdentityObjects, GeneratedMeshProvenance) {
    const std::u16string path = u"/Game/Mutable/MO_CharactersMen.MO_CharactersMen";
    UObject* object = E::load_asset(path);
    ASSERT_NE(object, nullptr);
    UClass* instance_class = VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance");
    UObject* instance = NewObject(E::find_or_create_package(u"/Engine/Transient"), instance_class);
    E::fields(instance).set<UObject*>(u"CustomizableObject", object);
    // Its CustomizableObject field is left unset, unlike that of the first instance, so it cannot
    // be tied to the expected object.
    UObject* other_instance = NewObject(E::find_or_create_package(u"/Engine/Transient"), instance_class);
    UClass* mesh_class = VekSim::find_class(u"/Script/Engine.SkeletalMesh");
    // Makes a mesh whose name alone differs from row to row, since the name is what the provenance
    // check reads from it.
    const auto mesh = [&](const char16_t* name) { return NewObject(E::find_or_create_package(u"/Engine/Transient"), mesh_class, FName(name)); };
    // The statuses also fix the order of the checks. The row with the women's path has both a
    // wrong instance and a wrong mesh name and reports the instance, so that comes first. The
    // MO_PLAYER mesh is also not of the men's family but reports the fallback, so that is tested
    // before the family. SK_PlainBody names no family and passes: a name without the MutableSkMesh
    // prefix is not held to the family rule.
    struct Case {
        const char* name;
        UObject* instance;
        UObject* mesh;
        // The path of the customizable object the caller wants, passed as it stands; one row gives
        // it a ".." segment to show that an unsafe path is refused before any family is compared.
        std::u16string expected;
        bool ok;
        std::u16string status;
    } cases[] = {
        {"a mesh of the family", instance, mesh(u"MutableSkMesh-MO_CharactersMen_4"), path, true,
         u"identity-generated-mesh-provenance-ready"},
        {"a mesh without the generated prefix", instance, mesh(u"SK_PlainBody"), path, true, u"identity-generated-mesh-provenance-ready"},
        {"the player object's fallback, any case", instance, mesh(u"MUTABLESKMESH-mo_PLAYER_2"), path, false,
         u"identity-generated-mesh-player-fallback-rejected"},
        {"another family's mesh", instance, mesh(u"MutableSkMesh-MO_CharactersWomen_1"), path, false,
         u"identity-generated-mesh-family-mismatch"},
        {"an instance of another object", other_instance, mesh(u"MutableSkMesh-MO_CharactersMen_5"), path, false,
         u"identity-generated-mutable-family-mismatch"},
        {"another expected object", instance, mesh(u"MutableSkMesh-MO_CharactersMen_6"),
         u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen", false, u"identity-generated-mutable-family-mismatch"},
        {"an unsafe expected path", instance, mesh(u"MutableSkMesh-MO_CharactersMen_7"), u"/Game/../MO.MO", false,
         u"identity-generated-mesh-invalid"},
        {"no mesh", instance, nullptr, path, false, u"identity-generated-mesh-invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both paths start with old text, so a success has to overwrite them and the row without a
        // mesh has to empty them.
        std::u16string object_path = u"stale", mesh_path = u"stale", status;
        EXPECT_EQ(check_generated_mesh_provenance(c.instance, c.mesh, object, c.expected, object_path, mesh_path, status), c.ok);
        EXPECT_EQ(status, c.status);
        // The paths are compared on success alone. For the refusals that do have a mesh, the
        // status is what this test fixes, and the content of the two paths is left open.
        if (c.ok) {
            EXPECT_EQ(object_path, path);
            EXPECT_EQ(mesh_path, path_from_full_name(c.mesh->GetFullName()));
        }
        if (c.mesh == nullptr) EXPECT_TRUE(object_path.empty() && mesh_path.empty());
    }
}

TEST_F(IdentityObjects, ProxyMeshNamesAndArguments) {
    UObject* mesh = find_remote_proxy_character_mesh(Pawn);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh, E::fields(Pawn).get<UObject*>(u"Mesh"));
    EXPECT_EQ(find_remote_proxy_character_mesh(nullptr), nullptr);

    WeakObjectHandle handle = 0;
    std::u16string name;
    // Handle and full name are taken together, as a later lookup needs both.
    describe_object_identity(Pawn, handle, name);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(name, Pawn->GetFullName());
    EXPECT_EQ(find_actor_by_reference(World->world(), handle, name), Pawn);
    // Without a world the lookup skips the world test and goes by handle and name alone.
    EXPECT_EQ(find_actor_by_reference(nullptr, handle, name), Pawn);
    // The handle is valid and still leads to the pawn, but the name disagrees, and that is enough
    // to refuse it.
    EXPECT_EQ(find_actor_by_reference(World->world(), handle, u"Other"), nullptr);
    EXPECT_EQ(find_actor_by_reference(World->world(), make_weak_object_handle(mesh), mesh->GetFullName()), nullptr);  // not an actor
    // Both outputs held the pawn's values until here; a null object resets them, so a reused
    // variable does not go on naming the earlier object.
    describe_object_identity(nullptr, handle, name);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(name.empty());

    // Integers are widened and finite doubles pass through. Infinity and a bool give no number,
    // the bool not being read as 1, and an index past the end of the list gives no number either.
    EXPECT_EQ(event_arg_number({std::int64_t{3}}, 0), 3.0);
    EXPECT_EQ(event_arg_number({ScriptValue{2.5}}, 0), 2.5);
    EXPECT_FALSE(event_arg_number({ScriptValue{INFINITY}}, 0).has_value());
    EXPECT_FALSE(event_arg_number({ScriptValue{true}}, 0).has_value());
    EXPECT_FALSE(event_arg_number({}, 0).has_value());

    // Despite the name, the result here is an optional bool: empty for a null object, otherwise
    // the value of the flag.
    EXPECT_EQ(read_property_text_safe(mesh, u"bVisible"), true);
    EXPECT_FALSE(read_property_text_safe(nullptr, u"bVisible").has_value());
    // The mesh must be attached beforehand, or the null found after the clearing would prove
    // nothing.
    ASSERT_NE(E::fields(mesh).get<UObject*>(u"AttachParent"), nullptr);
    EXPECT_TRUE(clear_object_reference_property(mesh, u"AttachParent"));
    EXPECT_EQ(E::fields(mesh).get<UObject*>(u"AttachParent"), nullptr);
    EXPECT_FALSE(clear_object_reference_property(mesh, u"GlobalAnimRateScale"));  // not 8 bytes

    // An actor of another world is not found; a dead object is neither named, read nor written.
    UObject* other_world = NewObject(E::find_or_create_package(u"/Game/Transient"), VekSim::find_class(u"/Script/Engine.World"));
    // The earlier null call emptied handle and name, so they are taken again; otherwise the lookup
    // in the other world would fail for want of a handle and not because of the world.
    describe_object_identity(Pawn, handle, name);
    EXPECT_EQ(find_actor_by_reference(other_world, handle, name), nullptr);
    UObject* dying = NewObject(Pawn, mesh->GetClassPrivate());
    // Set while the object is still alive, so there is a value for the refused write to leave
    // behind. Marking it as garbage does not free it at once, which is why its field can still be
    // read below.
    E::fields(dying).set<UObject*>(u"AttachParent", Pawn);
    dying->MarkAsGarbage();
    EXPECT_FALSE(clear_object_reference_property(dying, u"AttachParent"));
    EXPECT_EQ(E::fields(dying).get<UObject*>(u"AttachParent"), Pawn);
    EXPECT_FALSE(read_property_text_safe(dying, u"bVisible").has_value());
    // Handle and name still hold the pawn's values here. A dead object is treated like null and
    // clears both.
    describe_object_identity(dying, handle, name);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(name.empty());
}

}  // namespace

namespace {

// The proxy helpers: a proxy shown without tick at unit scale, an added component finished with
// manual attachment, the default human mesh found by path or else by short name.
TEST_F(IdentityObjects, ProxyHelpersShowFinishAndFind) {
    UObject* root = E::fields(Pawn).get<UObject*>(u"RootComponent");
    ASSERT_NE(root, nullptr);
    // Hidden, ticking and scaled to 2, 3, 4: each value is the opposite of what the helper should
    // leave, so a helper that did nothing would fail every check.
    E::fields(Pawn).set_bool(u"bHidden", true);
    E::fields(Pawn).set_bool(u"bTickEnabled", true);
    // The scale belongs to the root component, not to the actor, so the helper has to reach
    // through RootComponent.
    E::fields(root).set_vector(u"RelativeScale3D", {2, 3, 4});
    EXPECT_TRUE(show_actor_untick(Pawn));
    EXPECT_FALSE(E::fields(Pawn).get_bool(u"bHidden"));
    EXPECT_FALSE(E::fields(Pawn).get_bool(u"bTickEnabled"));
    const RC::Unreal::FVector scale = E::fields(root).get_vector(u"RelativeScale3D");
    EXPECT_EQ(scale.X, 1);
    EXPECT_EQ(scale.Y, 1);
    EXPECT_EQ(scale.Z, 1);
    EXPECT_FALSE(show_actor_untick(nullptr));

    UObject* added = RC::Unreal::NewObject(Pawn, VekSim::find_class(u"/Script/Engine.TextRenderComponent"));
    // The third argument asks for manual attachment. The component comes out registered but with
    // no AttachParent, so a caller who passes true has to attach it afterwards or it will not
    // follow the actor.
    ASSERT_TRUE(finish_add_component(Pawn, added, true));
    EXPECT_TRUE(E::fields(added).get<bool>(u"bRegistered"));
    EXPECT_EQ(E::fields(added).get<UObject*>(u"AttachParent"), nullptr) << "manual attachment: the caller attaches";
    EXPECT_FALSE(finish_add_component(Pawn, nullptr, true));
    EXPECT_FALSE(finish_add_component(nullptr, added, true));

    const std::u16string path = u"/Game/Assets/Characters/Humans/TierA/NH/Prebaked_NH.Prebaked_NH";
    UObject* mesh = E::load_asset(path);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(find_skeletal_mesh_asset(path, u"Prebaked_NH"), mesh);
    // The first argument does not lead to the mesh, so the match has to come from the second. The
    // call returns the same object, although its path differs from the one asked for.
    EXPECT_EQ(find_skeletal_mesh_asset(u"/Game/Elsewhere/Prebaked_NH.Prebaked_NH", u"Prebaked_NH"), mesh) << "by short name";
    EXPECT_EQ(find_skeletal_mesh_asset(u"/Game/Elsewhere/None.None", u"None"), nullptr);
}

TEST_F(IdentityObjects, FaceNameThroughTheDefinitionsSoftPointerFunctions) {
    // The functions are called on the class's default object, which is what stands for a visuals
    // definition throughout these tests.
    UObject* definition = VekSim::find_class(u"/Script/Angelscript.CharacterVisualsDefinition_NH")->GetClassDefaultObject();
    // One character over the longest face that is taken, which is 128.
    const std::u16string long_face(129, u'x');
    struct Case {
        const char* name;
        UObject* definition;
        // Views, not copies: the text behind them has to outlive the table, which is why long_face
        // is a named local declared before it.
        std::u16string_view function, face;
        std::u16string value, status;
    };
    // The face is put into the path by the function itself: NH gives GTO_NH.GTO_NH and Saturas
    // gives Saturas/SK_Saturas.SK_Saturas. The face ".." is short enough to be accepted and
    // called, and is stopped only when the path it yields is checked. The value stays empty in
    // each failing row.
    const Case cases[] = {
        {"GTO", definition, u"GetGTOAssetSoftPtr", u"NH", u"/Game/Assets/Characters/Humans/GTO/GTO_NH.GTO_NH", u"resolved"},
        {"prebaked", definition, u"GetPrebakedSKsAssetSoftPtr", u"Saturas",
         u"/Game/Assets/Characters/Humans/Prebaked/Saturas/SK_Saturas.SK_Saturas", u"resolved"},
        {"no definition", nullptr, u"GetGTOAssetSoftPtr", u"NH", u"", u"definition-invalid"},
        {"no function name", definition, u"", u"NH", u"", u"function-name-invalid"},
        {"unknown function", definition, u"GetNothing", u"NH", u"", u"function-missing"},
        {"empty face", definition, u"GetGTOAssetSoftPtr", u"", u"", u"face-name-invalid"},
        {"long face", definition, u"GetGTOAssetSoftPtr", long_face, u"", u"face-name-invalid"},
        {"unsafe path", definition, u"GetGTOAssetSoftPtr", u"..", u"", u"path-rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoftPathResolution r = resolve_identity_face_name(c.definition, c.function, c.face);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.status, c.status);
    }
    // A call the game refuses names no path, whatever its parameter block holds.
    RC::Unreal::UFunction* gto = definition->GetFunctionByNameInChain(u"GetGTOAssetSoftPtr");
    ASSERT_NE(gto, nullptr);
    // The failure mode is set on the function object itself, which other lookups of the same
    // function share. It is put back straight after the one call, before any check, so that it
    // cannot leak into later calls.
    gto->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    const SoftPathResolution refused = resolve_identity_face_name(definition, u"GetGTOAssetSoftPtr", u"NH");
    gto->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(refused.status, u"call-failed");
    EXPECT_TRUE(refused.value.empty());
}

// The face function's own checks: a parameter block above 512 bytes, a return value too small for
// a soft pointer, a face of 128 characters (the longest taken), a path given with blanks around
// it (normalised), no path at all.
TEST_F(IdentityObjects, FaceNameFunctionsOfEveryShape) {
    E::StructBuilder wide(u"/Script/Test.FaceFunctionWide");
    // Ten first letters times seven second letters give 70 distinct names, Waa to Wjg. At 8 bytes
    // for each double that is 560 bytes, above the limit of 512 by itself.
    for (char16_t a = u'a'; a < u'a' + 10; ++a)
        for (char16_t b = u'a'; b < u'a' + 7; ++b) wide.add(E::Prop::Double(std::u16string{u'W', a, b}));
    UScriptStruct* wide_struct = wide.finish();  // 560 bytes
    UClass* shapes = E::ClassBuilder(u"/Script/Angelscript.FaceFunctionShapes", nullptr).finish();
    // Adds a function of the shape the resolver expects, a string named facename in and a soft
    // object out, which returns a fixed path whatever face it gets. The path is copied into the
    // body because the function is called long after this lambda has returned.
    const auto path_function = [shapes](const char16_t* name, std::u16string path) {
        E::FunctionBuilder(shapes, name)
            .param(E::Prop::Str(u"facename"))
            .ret(E::Prop::SoftObject(u"", nullptr))
            .body([path](UObject*, E::Parms& p) {
                // An empty path leaves the return value untouched, so the function succeeds but
                // names nothing. Otherwise the path goes 8 bytes into the return value, where the
                // FSoftObjectPath inside the soft pointer begins.
                if (!path.empty())
                    reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(p.value_ptr(u"ReturnValue")) + 8)->SetPath(RC::StringViewType(path));
            })
            .finish();
    };
    const std::u16string gto = u"/Game/Assets/Characters/Humans/GTO/GTO_NH.GTO_NH";
    path_function(u"GetPadded", u"  " + gto + u"  ");
    // Here the function exists and returns no path, which ends in path-rejected; in the test above
    // the same name is missing from the class, which ends in function-missing.
    path_function(u"GetNothing", u"");
    // The 560 byte struct pushes the parameter block over the limit although the face and the
    // return value are of the right kinds. The body can stay empty, as the refusal rests on the
    // layout.
    E::FunctionBuilder(shapes, u"GetHuge")
        .param(E::Prop::Str(u"facename"))
        .param(E::Prop::Struct(u"Wide", wide_struct))
        .ret(E::Prop::SoftObject(u"", nullptr))
        .body([](UObject*, E::Parms&) {})
        .finish();
    // An Int return takes 4 bytes, too little to read a soft pointer from; the resolver has to
    // notice this before it touches the value.
    E::FunctionBuilder(shapes, u"GetSmall").param(E::Prop::Str(u"facename")).ret(E::Prop::Int(u"")).body([](UObject*, E::Parms&) {}).finish();
    UObject* definition = shapes->GetDefaultObject();
    UObject* nh = VekSim::find_class(u"/Script/Angelscript.CharacterVisualsDefinition_NH")->GetClassDefaultObject();
    // The longest face taken; with the 129 characters of the test above it fixes both sides of the
    // limit.
    const std::u16string face128(128, u'x');
    struct Case {
        const char* name;
        UObject* definition;
        std::u16string_view function, face;
        std::u16string value, status;
    };
    const Case cases[] = {
        {"parameters above 512 bytes", definition, u"GetHuge", u"NH", u"", u"params-invalid"},
        {"a return value of 4 bytes", definition, u"GetSmall", u"NH", u"", u"return-layout-invalid"},
        {"a face of 128", nh, u"GetGTOAssetSoftPtr", face128,
         u"/Game/Assets/Characters/Humans/GTO/GTO_" + face128 + u".GTO_" + face128, u"resolved"},
        {"blanks around the path", definition, u"GetPadded", u"NH", gto, u"resolved"},
        {"no path", definition, u"GetNothing", u"NH", u"", u"path-rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoftPathResolution r = resolve_identity_face_name(c.definition, c.function, c.face);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.status, c.status);
    }
}

// A character definition whose visuals member holds an object that is not a class has no visuals
// definition.
TEST_F(IdentityObjects, AVisualsMemberThatIsNoClassGivesNoDefinition) {
    UClass* cls = E::ClassBuilder(u"/Script/Test.CharacterDefinitionWithObject", nullptr)
                      .add(E::Prop::Object(u"m_CharacterVisualsDefinition", nullptr))
                      .finish();
    UObject* definition = NewObject(E::find_or_create_package(u"/Engine/Transient"), cls);
    // Two live objects that are not classes: an actor, and a script struct, which is a reflected
    // type as well and so the closer miss. The casts give the list one element type.
    for (UObject* value : {static_cast<UObject*>(Pawn), static_cast<UObject*>(E::vector_struct())}) {
        E::fields(definition).set<UObject*>(u"m_CharacterVisualsDefinition", value);
        EXPECT_EQ(character_visuals_definition(definition), nullptr);
    }
}

// The definition's own soft pointer functions name the paths before its folders do; the paths
// kept are those the loaded objects read back (the engine's letter case).
TEST_F(IdentityObjects, TheDefinitionsFunctionsNameThePathsBeforeItsFolders) {
    UObject* saturas = character_visuals_definition(find_character_definition(11, false, 0, nullptr));
    // The result for the real definition is the yardstick: its paths are fed to the new classes
    // below and expected back unchanged.
    const IdentityAssetResolution own = resolve_identity_prebaked_assets(saturas, u"");
    ASSERT_EQ(own.status, u"identity-prebaked-assets-ready");
    // Lowers A to Z alone, which matches the ASCII folding of the path comparison.
    const auto lower = [](std::u16string t) {
        for (char16_t& c : t) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
        return t;
    };
    // Numbers the classes, so the second round builds one ending in 1 and does not collide with
    // the first, which ends in 0.
    int n = 0;
    for (const bool lower_case : {false, true}) {
        SCOPED_TRACE(lower_case ? "lower-case paths" : "exact paths");
        UClass* cls = E::ClassBuilder(u"/Script/Angelscript.CharacterVisualsDefinition_FunctionsOnly" + std::u16string(1, static_cast<char16_t>(u'0' + n++)), nullptr)
                          .add(E::Prop::Str(u"m_PreBakedName"))
                          .add(E::Prop::Str(u"m_GTOAssetPath"))
                          .add(E::Prop::Str(u"m_PreBakedSKsPath"))
                          .finish();
        for (const auto& [name, path] : {std::pair{u"GetGTOAssetSoftPtr", own.gto_path}, std::pair{u"GetPrebakedSKsAssetSoftPtr", own.prebaked_path}}) {
            // substr(6) drops "/Game/", which is put back in its exact case because a path that
            // starts with "/game/" is refused. "/Game/Assets/GTO" would become "/Game/assets/gto".
            const std::u16string given = lower_case ? u"/Game/" + lower(path.substr(6)) : path;
            E::FunctionBuilder(cls, name)
                .param(E::Prop::Str(u"facename"))
                .ret(E::Prop::SoftObject(u"", nullptr))
                .body([given](UObject*, E::Parms& p) {
                    // The body holds its own copy of the path, as it runs after the loop variable
                    // is gone.
                    reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(p.value_ptr(u"ReturnValue")) + 8)->SetPath(RC::StringViewType(given));
                })
                .finish();
        }
        UObject* definition = cls->GetDefaultObject();
        // Folders where nothing lies.
        E::fields(definition).ref<FString>(u"m_PreBakedName") = FString{std::u16string(u"NC_KDW_Saturas_600")};
        // Nothing is registered under these folders, so a ready status can come only from the two
        // functions. The name above still matters: the call passes no override, and the face is
        // taken from it.
        E::fields(definition).ref<FString>(u"m_GTOAssetPath") = FString{std::u16string(u"/Game/Nowhere/GTO")};
        E::fields(definition).ref<FString>(u"m_PreBakedSKsPath") = FString{std::u16string(u"/Game/Nowhere/Prebaked")};
        const IdentityAssetResolution r = resolve_identity_prebaked_assets(definition, u"");
        EXPECT_EQ(r.status, u"identity-prebaked-assets-ready");
        // In the lower-case round the functions named other spellings, so equality here means that
        // the result carries the paths read back from the objects, not the ones it was given.
        EXPECT_EQ(r.gto_path, own.gto_path);
        EXPECT_EQ(r.prebaked_path, own.prebaked_path);
    }
}

}  // namespace

namespace {

// A skin names the body preset of the same character; a body preset or a skin names its character
// definition (a named body only by its own class, its "_Sleeper" variant or its skin row).
TEST_F(IdentityObjects, CharacterDefinitionsOfBodiesAndSkins) {
    // Gives Xardas a class with the "_Sleeper" ending, which the lookups of body 74 and skin 32
    // below rely on; it has to exist before its default object is fetched.
    E::ClassBuilder(u"/Script/Angelscript.CharacterDefinition_Human_XT_DMB_Xardas_404_Sleeper",
                    VekSim::find_class(u"/Script/Vek.CharacterDefinition"))
        .finish();
    // A known body wins over the skin and is returned as it is, even 0 or 200. Without one the
    // skin is translated: skin 1 gives body 11, skin 23 gives 26 and skin 32 gives 74. Skins with
    // no matching body, such as 6, 8 and 17, an unknown skin and skin 33 beyond the catalogue give
    // 0.
    struct Mapping {
        bool body_known;
        std::uint8_t body;
        bool skin_known;
        std::uint8_t skin;
        std::uint8_t expected;
    } mappings[] = {
        {true, 0, true, 1, 0},     {true, 200, true, 1, 200}, {false, 0, false, 1, 0}, {false, 0, true, 0, 0},  {false, 0, true, 1, 11},
        {false, 0, true, 23, 26},  {false, 0, true, 32, 74},  {false, 0, true, 6, 0},  {false, 0, true, 33, 0},
        {false, 0, true, 8, 0},    {false, 0, true, 17, 0},
    };
    for (const Mapping& m : mappings) {
        // The casts to int matter: a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "body " << int(m.body) << " skin " << int(m.skin));
        EXPECT_EQ(map_skin_to_body_index(m.body_known, m.body, m.skin_known, m.skin), m.expected);
    }

    const auto defaults = [](const char16_t* name) {
        return VekSim::find_class(std::u16string(u"/Script/Angelscript.CharacterDefinition_Human_") + name)->GetDefaultObject();
    };
    UObject* saturas = defaults(u"NC_KDW_Saturas_600");
    UObject* xardas = defaults(u"XT_DMB_Xardas_404_Sleeper");
    UObject* fallback = defaults(u"NH");
    // A named body does not fall through: body 2 has no class and skin 1 belongs to someone else,
    // so the answer is null and neither the skin's definition nor the fallback. Bodies 0 and 80
    // leave the choice to the skin. The fallback serves an unknown skin or skin 0; a skin that is
    // out of range or has no class gives null instead.
    struct Definition {
        const char* name;
        std::uint8_t body;
        bool skin_known;
        std::uint8_t skin;
        UObject* expected;
    } definitions[] = {
        {"named body, any skin", 11, true, 7, saturas},
        {"named body through its sleeper class", 74, false, 0, xardas},
        {"named body without a class or skin row", 2, true, 1, nullptr},
        {"no body: the skin's", 0, true, 1, saturas},
        {"generic body: the skin's", 80, true, 1, saturas},
        {"no body, no skin: the fallback", 0, false, 1, fallback},
        {"skin 0: the fallback", 0, true, 0, fallback},
        {"skin beyond the catalogue", 0, true, 33, nullptr},
        {"skin without a class", 80, true, 7, nullptr},
    };
    for (const Definition& d : definitions) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(find_character_definition(d.body, d.skin_known, d.skin, fallback), d.expected);
    }
    // Skin 0 hands back whatever fallback it was given, null included, so callers must be ready
    // for a null definition.
    EXPECT_EQ(resolve_skin_character_definition(0, nullptr), nullptr);
    EXPECT_EQ(resolve_skin_character_definition(0, fallback), fallback);
    EXPECT_EQ(resolve_skin_character_definition(32, fallback), xardas);
}

// A named body tries its own class and the "_Sleeper" variant only: the skin row of the same
// character names one of those two classes in every case, so trying it after both failed would
// find nothing more. Rows without a prebaked name go by their key.
TEST(IdentityCatalogues, ANamedBodysSkinRowNamesOneOfTheBodysOwnClasses) {
    // Counts the matches, since the check inside the loop would also pass if no key ever matched.
    int pairs = 0;
    for (std::size_t b = 0; b < 74; ++b) {
        const BodyPresetEntry& body = kBodyPresets[b];
        for (const SkinCatalogEntry& skin : kSkinCatalog) {
            if (skin.key != body.key) continue;
            // Counted before the rows without a name are skipped, so the total covers those as
            // well.
            ++pairs;
            if (body.name.empty()) continue;
            const std::u16string own = u"CharacterDefinition_Human_" + std::u16string(body.name);
            EXPECT_TRUE(skin.definition_class == own || skin.definition_class == own + u"_Sleeper") << body.key;
        }
    }
    // Changes when a row with a shared key is added to or removed from either table; the number
    // has to be brought up to date along with them.
    EXPECT_EQ(pairs, 18);
}

// A definition without its soft pointer functions resolves its assets from its folders; a face
// name of 0 or 129 characters or a missing folder stops before anything is called.
TEST_F(IdentityObjects, PrebakedAssetsFromTheDefinitionsFolders) {
    UObject* saturas = character_visuals_definition(find_character_definition(11, false, 0, nullptr));
    ASSERT_NE(saturas, nullptr);
    const IdentityAssetResolution own = resolve_identity_prebaked_assets(saturas, u"");
    ASSERT_EQ(own.status, u"identity-prebaked-assets-ready");
    // Has the three text fields and no functions, so the resolver must fall back on joining folder
    // and face.
    UClass* plain = E::ClassBuilder(u"/Script/Angelscript.CharacterVisualsDefinition_FolderOnly", nullptr)
                        .add(E::Prop::Str(u"m_PreBakedName"))
                        .add(E::Prop::Str(u"m_GTOAssetPath"))
                        .add(E::Prop::Str(u"m_PreBakedSKsPath"))
                        .finish();
    UObject* folders = plain->GetDefaultObject();
    const auto set = [folders](const char16_t* property, std::u16string value) {
        E::fields(folders).ref<FString>(property) = FString{std::move(value)};
    };
    // Cuts off the file part: "/Game/Assets/Characters/Humans/GTO/GTO_NH.GTO_NH" would leave
    // "/Game/Assets/Characters/Humans/GTO".
    const std::u16string gto_folder = own.gto_path.substr(0, own.gto_path.rfind(u'/'));
    // This is still the face's own folder, as in ".../Prebaked/Saturas". The field wants the
    // folder above it, so the name is cut once more when it is set; the resolver adds the face
    // folder again itself.
    const std::u16string mesh_path = own.prebaked_path.substr(0, own.prebaked_path.rfind(u'/'));
    set(u"m_PreBakedName", u"NC_KDW_Saturas_600");
    set(u"m_GTOAssetPath", gto_folder);
    set(u"m_PreBakedSKsPath", mesh_path.substr(0, mesh_path.rfind(u'/')));
    IdentityAssetResolution r = resolve_identity_prebaked_assets(folders, u"");
    EXPECT_EQ(r.status, u"identity-prebaked-assets-ready");
    // The same pointers as from the real definition, so both routes end at the same loaded assets.
    EXPECT_EQ(r.gto_object, own.gto_object);
    EXPECT_EQ(r.baked_mesh, own.baked_mesh);
    // The override names the face; an unsafe folder shows the function's own failure word.
    r = resolve_identity_prebaked_assets(folders, u"Nobody");
    // The joined path is well formed but no asset answers to it, so the failure is one of loading
    // and not of the path.
    EXPECT_EQ(r.status, u"identity-gto-load-failed");
    set(u"m_GTOAssetPath", u"/Engine/Elsewhere");
    r = resolve_identity_prebaked_assets(folders, u"");
    // A folder outside /Game/ yields no usable path, and the class has no function to ask instead;
    // the status names that missing function and not the folder.
    EXPECT_EQ(r.status, u"identity-gto-path-function-missing");
    set(u"m_GTOAssetPath", gto_folder);
    // The lengths just outside the accepted 1 to 128. The GTO folder was restored first, so the
    // face is the one thing wrong.
    for (const std::u16string& face : {std::u16string(), std::u16string(129, u'x')}) {
        set(u"m_PreBakedName", face);
        EXPECT_EQ(resolve_identity_prebaked_assets(folders, u"").status, u"identity-prebaked-metadata-incomplete");
    }
    set(u"m_PreBakedName", u"NC_KDW_Saturas_600");
    set(u"m_PreBakedSKsPath", u"");
    // The face is valid again and the mesh folder alone is empty, which shows that one missing
    // folder is enough to call the metadata incomplete.
    EXPECT_EQ(resolve_identity_prebaked_assets(folders, u"").status, u"identity-prebaked-metadata-incomplete");
}

}  // namespace
