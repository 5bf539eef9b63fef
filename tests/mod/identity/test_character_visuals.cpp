// Character visuals identity: head options, private copies of definitions and components,
// property copies and the identity properties written and read back.
#include <gtest/gtest.h>

#include <optional>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Builds small reflected classes at run time that carry the properties the identity functions look
// up by name, then hands the tests one shared package, one customizable object instance and a
// maker of filled definitions. A test drops or blanks a single property and checks that the
// function refuses, so a refusal can be tied to that one difference. Several of the functions
// tested are called read_ but also write; the tests therefore look at the objects afterwards as
// well as at the result.
class CharacterVisuals : public ::testing::Test {
protected:
    // The world is created and its map loaded before the package, the classes and the instance, so
    // that these are made while the simulated engine is up.
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Package = E::find_or_create_package(u"/Game/Characters/Visuals");
        // Has neither properties nor a parent. It serves as the class value in
        // m_CharacterVisualFeatures, and its default object is what a component is expected to
        // receive in VisualFeaturesDefinition.
        Features = E::ClassBuilder(u"/Script/Test.CharacterVisualFeatures", nullptr).finish();
        // Eight plain properties and one string map. PrivateCopies expects exactly eight identity
        // copies, so a change to this list has to be weighed against that number. The map holds
        // the chosen options; a definition class without it is refused when a head option is to be
        // written.
        auto definition = E::ClassBuilder(u"/Script/Test.CharacterVisualsDefinition", nullptr)
                              .add(E::Prop::Bool(u"m_HasPreBakedSK"))
                              .add(E::Prop::Str(u"m_PreBakedName"))
                              .add(E::Prop::Float(u"m_UpperTeethOffset"))
                              .add(E::Prop::Class(u"m_CharacterVisualFeatures", nullptr))
                              .add(E::Prop::Str(u"m_MutableAsset"))
                              .add(E::Prop::Str(u"m_MutableAssetPath"))
                              .add(E::Prop::Str(u"m_GTOAssetPath"))
                              .add(E::Prop::Str(u"m_PreBakedSKsPath"))
                              .add(E::Prop::Map(u"m_CurrentEnumProperties", E::Prop::Str(u""), E::Prop::Str(u"")));
        // Three object properties act as visual slots, which is where the expected slots_present
        // of 3 comes from. They are null on a new definition until a test fills one.
        for (const char16_t* slot : {u"Armor", u"Boots", u"Hands"}) definition.add(E::Prop::Object(slot, nullptr));
        Definition = definition.finish();
        // Has the prebaked name and nothing else, so it lacks the option map, the slots and the
        // other identity properties. Tests pass objects of this class where a function must notice
        // that something is missing.
        Partial = E::ClassBuilder(u"/Script/Test.PartialVisualsDefinition", nullptr).add(E::Prop::Str(u"m_PreBakedName")).finish();
        // Derives from ActorComponent like the near_miss class in PrivateCopies, which is refused.
        // The parent class alone therefore does not make a component acceptable for a private
        // copy.
        Component = E::ClassBuilder(u"/Script/Test.CharacterVisualsComponent", VekSim::find_class(u"/Script/Engine.ActorComponent"))
                        .add(E::Prop::Object(u"m_CustomizableObjectInstance", nullptr))
                        .add(E::Prop::Object(u"m_charDef", nullptr))
                        .add(E::Prop::Object(u"m_currentVisualsDefinition", nullptr))
                        .add(E::Prop::Bool(u"m_IsPlayer"))
                        .add(E::Prop::Str(u"m_faceName"))
                        .add(E::Prop::Str(u"m_PrebakedMeshName"))
                        .add(E::Prop::Object(u"VisualFeaturesDefinition", nullptr))
                        .add(E::Prop::Bool(u"bAutoActivate"))
                        .add(E::Prop::Int(u"GtoPreloads"))
                        .finish();
        // The body counts its calls in a property of the component it runs on, so a test learns
        // from GtoPreloads whether, and how often, the preload was called.
        E::FunctionBuilder(Component, u"PreloadGTO").body([](UObject* self, E::Parms&) { ++E::fields(self).ref<int32>(u"GtoPreloads"); }).finish();
        Instance = NewObject(Package, VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    }
    // Returns a new object on each call, with the name, the mutable asset and the features class
    // set and the rest left at defaults. An empty name gives a definition that works for the
    // player but not for a named identity or as the source of a clone.
    UObject* full_definition(std::u16string_view prebaked) {
        UObject* d = NewObject(Package, Definition);
        E::fields(d).set<FString>(u"m_PreBakedName", FString(std::u16string(prebaked)));
        E::fields(d).set<FString>(u"m_MutableAsset", FString(u"MO_CharactersMen"));
        E::fields(d).set<UObject*>(u"m_CharacterVisualFeatures", Features);
        return d;
    }
    // Only the world is owned here. The pointers below name engine objects, are null until SetUp
    // has run, and are set anew for each test because gtest builds a new fixture every time.
    std::unique_ptr<VekSim::SimWorld> World;
    UPackage* Package = nullptr;
    UClass* Features = nullptr;
    UClass* Definition = nullptr;
    UClass* Partial = nullptr;
    UClass* Component = nullptr;
    UObject* Instance = nullptr;
};

// The calls share one instance and build on each other: the option chosen by an earlier call is
// what a later call reports. Reordering them changes the expected names.
TEST_F(CharacterVisuals, HeadOptions) {
    UObject* definition = full_definition(u"Male01");
    std::u16string out;
    ASSERT_TRUE(read_identity_definition_name(definition, Instance, 0, out));
    EXPECT_EQ(out, u"Head_01");
    ASSERT_TRUE(read_identity_definition_name(definition, Instance, 2, out));
    EXPECT_EQ(out, u"Head_02");
    // The string still holds Head_02 from the call before. A refused index must empty it, so that
    // a caller who ignores the result does not go on with an old name.
    EXPECT_FALSE(read_identity_definition_name(definition, Instance, 77, out));
    EXPECT_TRUE(out.empty());
    // A named head writes nothing and answers the current option.
    ASSERT_TRUE(read_identity_definition_name(definition, Instance, 3, out));
    // Head_02 was chosen by the call with index 2. That it is still reported shows that neither
    // the refused 77 nor the accepted 3 changed the instance.
    EXPECT_EQ(out, u"Head_02");
    // No head option was ever chosen on this instance, so there is no current option to report.
    // Index 40 still succeeds and gives a marker text, which means that success does not promise
    // the name of a real option.
    UObject* fresh = NewObject(Package, VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    ASSERT_TRUE(read_identity_definition_name(definition, fresh, 40, out));
    EXPECT_EQ(out, u"<identity-definition>");
}

// The head option is written into the definition's option map and onto the instance, and only an
// instance that reads the option back counts.
TEST_F(CharacterVisuals, HeadOptionWritesAreVerified) {
    std::u16string out;
    EXPECT_FALSE(read_identity_definition_name(NewObject(Package, Partial), Instance, 2, out));  // no option map
    EXPECT_TRUE(out.empty());

    // The function object belongs to the class chain, not to one instance, so replacing its native
    // body affects other instances that share it. That is why the original is kept.
    RC::Unreal::UFunction* select = Instance->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
    ASSERT_NE(select, nullptr);
    const RC::Unreal::FNativeFunction original = select->GetNativeFunction();
    select->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) {});  // answers, selects nothing
    // A new instance holds no earlier selection. With one that already showed the wanted option,
    // the read-back could succeed although the write did nothing.
    UObject* fresh = NewObject(Package, VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    const bool taken = read_identity_definition_name(full_definition(u"Male01"), fresh, 2, out);
    // The result waits in a variable so that the original body is back in place before anything is
    // checked.
    select->SetNativeFunction(original);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(out.empty());
}

// Covers three ways of copying: a definition merged from two objects, a private component made
// after an existing one, and a single property carried between objects. Each is shown first to
// work and then to refuse an input that lacks something.
TEST_F(CharacterVisuals, PrivateCopies) {
    UObject* definition = full_definition(u"Male01");
    UObject* source = full_definition(u"NC_SLD_Lee_700");
    // Armor is filled on the definition and stays null on the source, so the value found on the
    // clone tells which of the two supplied the slots.
    E::fields(definition).set<UObject*>(u"Armor", Instance);
    VisualDefinitionClone clone = clone_visual_definition(Package, definition, source);
    ASSERT_NE(clone.clone, nullptr);
    EXPECT_EQ(clone.identity_copies, 8);
    EXPECT_EQ(clone.slots_present, 3);
    // Boots and Hands are null on the definition and still count as copied. The count is about
    // properties present on both sides, not about slots that hold an object.
    EXPECT_EQ(clone.slots_copied, 3);
    EXPECT_EQ(read_string_property(clone.clone, u"m_PreBakedName"), u"NC_SLD_Lee_700");  // identity from the source
    EXPECT_EQ(get_object_property_by_name(clone.clone, u"Armor"), Instance);             // slots from the definition
    EXPECT_EQ(read_string_property(definition, u"m_PreBakedName"), u"Male01");           // the game's object untouched
    EXPECT_EQ(clone_visual_definition(Package, NewObject(Package, Partial), source).clone, nullptr);  // lacks identity properties
    // The clone takes its identity from the source: a source without a prebaked name or a
    // features class gives no clone.
    EXPECT_EQ(clone_visual_definition(Package, definition, full_definition(u"")).clone, nullptr);
    // The name is kept and only the features class is removed, so the refusal cannot be blamed on
    // a missing name.
    UObject* featureless = full_definition(u"NC_SLD_Lee_700");
    E::fields(featureless).set<UObject*>(u"m_CharacterVisualFeatures", nullptr);
    EXPECT_EQ(clone_visual_definition(Package, definition, featureless).clone, nullptr);

    UObject* owner = World->pawn();
    UObject* component = NewObject(owner, Component);
    // New objects start from the class default object, so a fresh copy would begin with the flag
    // on. The false expected below therefore shows that the copy has it switched off explicitly.
    ASSERT_TRUE(set_bool_property_by_name(Component->GetDefaultObject(), u"bAutoActivate", true));  // the class activates itself
    UObject* copy = create_private_visuals_component(component, owner);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, component);
    // Being in the root set keeps the copy from being garbage collected although no game object
    // refers to it. Whoever drops the copy has to take it out again.
    EXPECT_TRUE(copy->GetObjectItem()->IsRootSet());
    EXPECT_EQ(read_bool_property_value(copy, u"bAutoActivate"), false);
    UClass* near_miss = E::ClassBuilder(u"/Script/Test.CharacterVisualsHelper", VekSim::find_class(u"/Script/Engine.ActorComponent")).finish();
    EXPECT_EQ(create_private_visuals_component(NewObject(owner, near_miss), owner), nullptr);

    EXPECT_TRUE(copy_named_property(definition, source, u"Armor"));
    EXPECT_FALSE(copy_named_property(definition, NewObject(Package, Partial), u"Armor"));
    // An int64 and an object pointer both take eight bytes here, so a comparison of sizes alone
    // would accept the pair and copy a number over a pointer.
    UClass* other = E::ClassBuilder(u"/Script/Test.OtherKinds", nullptr).add(E::Prop::Int64(u"Armor")).finish();
    EXPECT_FALSE(copy_named_property(definition, NewObject(Package, other), u"Armor"));  // same size, another kind
}

// The same component is filled twice, first as a named identity and then as the player. The last
// argument picks the kind: true leaves m_IsPlayer false and needs a prebaked name, false sets
// m_IsPlayer and accepts an empty one.
TEST_F(CharacterVisuals, IdentityPropertiesAreWrittenAndVerified) {
    UObject* owner = World->pawn();
    UObject* component = NewObject(owner, Component);
    UObject* character = NewObject(Package, Partial);
    UObject* named = full_definition(u"NC_SLD_Lee_700");
    ASSERT_TRUE(read_character_visuals_identity(component, Instance, character, named, u"Head_01", true));
    EXPECT_EQ(read_bool_property_value(component, u"m_IsPlayer"), false);
    EXPECT_EQ(read_string_property(component, u"m_PrebakedMeshName"), u"NC_SLD_Lee_700");
    // The definition holds the features class, while the component gets the default object of that
    // class.
    EXPECT_EQ(get_object_property_by_name(component, u"VisualFeaturesDefinition"), Features->GetDefaultObject());
    EXPECT_EQ(E::fields(component).get<int32>(u"GtoPreloads"), 0);  // a named identity does not preload

    UObject* player = full_definition(u"");
    ASSERT_TRUE(read_character_visuals_identity(component, Instance, character, player, u"Head_02", false));
    EXPECT_EQ(read_bool_property_value(component, u"m_IsPlayer"), true);
    // The counter is never reset between the two calls. It was 0 after the named identity, so the
    // 1 belongs to the player call.
    EXPECT_EQ(E::fields(component).get<int32>(u"GtoPreloads"), 1);
    EXPECT_FALSE(read_character_visuals_identity(component, Instance, character, player, u"Head_02", true));  // no prebaked name
    EXPECT_FALSE(read_character_visuals_identity(component, Instance, character, player, u"", false));
}

TEST_F(CharacterVisuals, IdentityAssetReferencesAreWrittenAndVerified) {
    UClass* with_assets = E::ClassBuilder(u"/Script/Test.AssetVisualsComponent", nullptr)
                              .add(E::Prop::SoftObject(u"m_CustomizableObject"))
                              .add(E::Prop::Object(u"m_LoadedCustomizableObject", nullptr))
                              .add(E::Prop::SoftObject(u"m_gtoPtr"))
                              .add(E::Prop::SoftObject(u"m_BakedSkeletalMesh"))
                              .finish();
    // Differs from with_assets only in the missing m_gtoPtr. One absent property is enough for the
    // whole set to be refused.
    UClass* without_gto = E::ClassBuilder(u"/Script/Test.PartialAssetVisualsComponent", nullptr)
                              .add(E::Prop::SoftObject(u"m_CustomizableObject"))
                              .add(E::Prop::Object(u"m_LoadedCustomizableObject", nullptr))
                              .add(E::Prop::SoftObject(u"m_BakedSkeletalMesh"))
                              .finish();
    UClass* asset = E::ClassBuilder(u"/Script/Test.IdentityAsset", nullptr).finish();
    // The engine path of an object is its package, a dot and its name: package
    // /Game/Characters/GTO/GTO_Hero with name GTO_Hero gives
    // /Game/Characters/GTO/GTO_Hero.GTO_Hero. The path texts in the set must match this form
    // exactly.
    const auto make = [&](const char16_t* package, const char16_t* name) {
        return NewObject(E::find_or_create_package(package), asset, FName(name));
    };
    // Filled by position, three objects and then their three paths in the same order. The objects
    // share one type and so do the paths, so the compiler would not notice two of them swapped.
    IdentityAssetSet set{make(u"/Game/Characters/MO_CharactersMen", u"MO_CharactersMen"),
                         make(u"/Game/Characters/GTO/GTO_Hero", u"GTO_Hero"),
                         make(u"/Game/Characters/Prebaked/SK_Hero", u"SK_Hero"),
                         u"/Game/Characters/MO_CharactersMen.MO_CharactersMen",
                         u"/Game/Characters/GTO/GTO_Hero.GTO_Hero",
                         u"/Game/Characters/Prebaked/SK_Hero.SK_Hero"};
    UObject* component = NewObject(Package, with_assets);
    ASSERT_TRUE(read_identity_mutable_assets(component, set));
    EXPECT_EQ(E::fields(component).get<UObject*>(u"m_LoadedCustomizableObject"), set.customizable_object);
    EXPECT_EQ(read_soft_object_path_property(component, u"m_gtoPtr"), set.gto_path);
    EXPECT_EQ(read_soft_object_path_property(component, u"m_BakedSkeletalMesh"), set.prebaked_path);

    EXPECT_FALSE(read_identity_mutable_assets(NewObject(Package, without_gto), set));
    IdentityAssetSet missing_path = set;
    missing_path.gto_path.clear();
    EXPECT_FALSE(identity_assets_ready(missing_path));
    // The component still holds the values of the accepted set and has the right properties, so
    // this refusal rests on the set alone.
    EXPECT_FALSE(read_identity_mutable_assets(component, missing_path));
    IdentityAssetSet dead_object = set;
    dead_object.baked_mesh = nullptr;
    EXPECT_FALSE(read_identity_mutable_assets(component, dead_object));
    for (UObject* IdentityAssetSet::*member : {&IdentityAssetSet::customizable_object, &IdentityAssetSet::gto_object, &IdentityAssetSet::baked_mesh}) {
        IdentityAssetSet missing = set;
        missing.*member = nullptr;
        EXPECT_FALSE(identity_assets_ready(missing));
    }
    // A path that is not a safe game asset path leaves the set not ready.
    for (const char16_t* path : {u"/Game/Characters/../GTO_Hero.GTO_Hero", u"/Game/Characters\\GTO_Hero.GTO_Hero",
                                 u"/Game/Characters/GTO_Hero", u"/Game/Characters/GTO_Hero.GTO'Hero", u"/Engine/GTO_Hero.GTO_Hero"}) {
        // Each path breaks one rule: a step to the parent folder, a backslash, no object name
        // after the package, a quote character, and a root other than /Game.
        IdentityAssetSet unsafe = set;
        unsafe.gto_path = path;
        EXPECT_FALSE(identity_assets_ready(unsafe)) << std::string(unsafe.gto_path.begin(), unsafe.gto_path.end());
        EXPECT_FALSE(read_identity_mutable_assets(component, unsafe));
    }
    // Each of the three paths and each of the three objects counts.
    ASSERT_TRUE(identity_assets_ready(set));
    for (std::u16string IdentityAssetSet::*path : {&IdentityAssetSet::mutable_path, &IdentityAssetSet::prebaked_path}) {
        IdentityAssetSet unsafe = set;
        unsafe.*path = u"/Engine/GTO_Hero.GTO_Hero";
        EXPECT_FALSE(identity_assets_ready(unsafe));
    }
    for (UObject* IdentityAssetSet::*object : {&IdentityAssetSet::customizable_object, &IdentityAssetSet::gto_object}) {
        IdentityAssetSet dead = set;
        dead.*object = nullptr;
        EXPECT_FALSE(identity_assets_ready(dead));
    }
}

// The soft reference takes the engine's path of its object; only an exact read-back succeeds.
TEST_F(CharacterVisuals, SoftReferencesReadBackTheEnginesPath) {
    // The string property is there for the row that names a property of the wrong kind.
    UClass* holder = E::ClassBuilder(u"/Script/Test.SoftHolder", nullptr)
                         .add(E::Prop::SoftObject(u"m_gtoPtr"))
                         .add(E::Prop::Str(u"m_faceName"))
                         .finish();
    UClass* asset = E::ClassBuilder(u"/Script/Test.SoftAsset", nullptr).finish();
    UObject* gto = NewObject(E::find_or_create_package(u"/Game/Characters/GTO/GTO_Hero"), asset, FName(u"GTO_Hero"));
    UObject* other = NewObject(E::find_or_create_package(u"/Game/Characters/GTO/GTO_Other"), asset, FName(u"GTO_Other"));
    // The two dots are part of the package and object names themselves. The engine path of this
    // object therefore contains a sequence that the path check refuses, even though expected and
    // actual text agree.
    UObject* odd = NewObject(E::find_or_create_package(u"/Game/Odd/Dots..Name"), asset, FName(u"Dots..Name"));
    UObject* component = NewObject(Package, holder);
    const std::u16string path = u"/Game/Characters/GTO/GTO_Hero.GTO_Hero";
    // A false result does not mean the property was left alone. In the rows named letter case,
    // other object and other target, the reference is written and the comparison fails afterwards,
    // so a caller has to reckon with a changed value.
    struct Case {
        const char* name;
        UObject* object;
        const char16_t* property;
        UObject* target;
        std::u16string expected;
        bool result;
        std::optional<std::u16string> written;  // the path read back afterwards (none: not checked)
    } cases[] = {
        {"exact", component, u"m_gtoPtr", gto, path, true, path},
        // Written as the engine names the target, but the expected text differs in letter case.
        {"letter case", component, u"m_gtoPtr", gto, u"/Game/characters/gto/GTO_Hero.GTO_Hero", false, path},
        // The expected path names another object: the engine's path of the target is written.
        {"other object", component, u"m_gtoPtr", gto, u"/Game/Characters/GTO/GTO_Other.GTO_Other", false, path},
        {"other target", component, u"m_gtoPtr", other, path, false, u"/Game/Characters/GTO/GTO_Other.GTO_Other"},
        {"unsafe expected path", component, u"m_gtoPtr", gto, u"/Game/../GTO_Hero.GTO_Hero", false, std::nullopt},
        // An object whose own path is unsafe: refused even though it reads back as expected.
        {"unsafe path of the object", component, u"m_gtoPtr", odd, u"/Game/Odd/Dots..Name.Dots..Name", false, std::nullopt},
        {"no target", component, u"m_gtoPtr", nullptr, path, false, std::nullopt},
        {"no property name", component, u"", gto, path, false, std::nullopt},
        {"not a soft reference", component, u"m_faceName", gto, path, false, std::nullopt},
        {"missing property", component, u"m_Missing", gto, path, false, std::nullopt},
        {"no object", nullptr, u"m_gtoPtr", gto, path, false, std::nullopt},
    };
    // The rows run in order on one component and see what the rows before them wrote. In the row
    // named other target the stored path moves from GTO_Hero to GTO_Other although the result is
    // false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_soft_object_reference_property_by_name(c.object, c.property, c.target, c.expected), c.result);
        if (c.written) {
            EXPECT_EQ(read_soft_object_path_property(component, u"m_gtoPtr"), *c.written);
        }
    }
    // An asset set whose path names another object than the one it holds is not written as asked.
    UClass* with_assets = E::ClassBuilder(u"/Script/Test.SoftAssetVisuals", nullptr)
                              .add(E::Prop::SoftObject(u"m_CustomizableObject"))
                              .add(E::Prop::Object(u"m_LoadedCustomizableObject", nullptr))
                              .add(E::Prop::SoftObject(u"m_gtoPtr"))
                              .add(E::Prop::SoftObject(u"m_BakedSkeletalMesh"))
                              .finish();
    // The second object is GTO_Hero while its path names GTO_Other. Both paths are well formed and
    // the objects exist, so the set passes as ready, and the refusal has to come from reading the
    // reference back.
    IdentityAssetSet set{NewObject(E::find_or_create_package(u"/Game/Characters/MO_CharactersMen"), asset, FName(u"MO_CharactersMen")),
                         gto,
                         NewObject(E::find_or_create_package(u"/Game/Characters/Prebaked/SK_Hero"), asset, FName(u"SK_Hero")),
                         u"/Game/Characters/MO_CharactersMen.MO_CharactersMen",
                         u"/Game/Characters/GTO/GTO_Other.GTO_Other",
                         u"/Game/Characters/Prebaked/SK_Hero.SK_Hero"};
    EXPECT_FALSE(read_identity_mutable_assets(NewObject(Package, with_assets), set));
}

}  // namespace
