// The customizable-character system of the simulated game (see customizable_character.hpp).
#include "sim/content/customizable_character.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/content/content.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// register_customizable_character puts the mode, the reset switch, the mesh counter and both
// queues back to their start values, so a new run takes nothing over from the one before.
MutableMode g_mode = MutableMode::Normal;
bool g_visuals_reset_on_update = false;
// Counts the meshes made in this run and goes into their names. It is raised before it is used, so
// the first mesh gets 1, and no two meshes of a run share a name.
int g_generated_meshes = 0;
// The system's update queues, so a frame visits only the instances it works on: those with an
// update running and those updated at least once (whose mesh the keeps-changing mode replaces).
std::vector<FWeakObjectPtr> g_updating;
// An instance enters on its first update and stays as long as it lives. The pointers are weak, so
// the queue does not keep an instance from being collected.
std::vector<FWeakObjectPtr> g_updated;

// Each name serves twice: as a string property of the visuals definition class and as a key in an
// instance's "SelectedOptions". Code that copies a look from a definition to an instance relies on
// both being spelled the same. The order here is also the order of the cloth slots on a generated
// mesh.
constexpr std::array<const char16_t*, 22> kClothingParameters = {
    u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands", u"Belt", u"Bag", u"Pants",
    u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L", u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace",
    u"Accessories", u"Poncho"};

// The armor item classes by armor index 1..24 (the game's item class names).
constexpr std::array<const char16_t*, 24> kArmorClasses = {
    u"Sld_Armor",      u"Org_Armor",      u"Grd_Armor",   u"Stt_Armor",  u"Tpl_Armor",   u"Nov_Armor",
    u"Kdf_Armor_H",    u"Kdf_Armor_L",    u"Kdw_Armor_H", u"Kdw_Armor_L", u"Gur_Armor_H", u"Gur_Armor_M",
    u"Ebr_Armor_H_01", u"Ebr_Armor_H_02", u"Ebr_Armor_M", u"Ore_Armor_H", u"Ore_Armor_M", u"NH_Armor",
    u"QA_Armor",       u"Crw_Armor_H",    u"Dmb_Armor_M", u"Vlk_Armor_M", u"Vlk_Armor_L", u"Sfb_Armor_L"};

// Tattoo masks: folder, name and regions (head, torso, legs) of each preset with a mask.
struct TattooPreset {
    const char16_t* folder;
    const char16_t* name;
    // A mask texture is registered for each region that is true, so a wrong flag here shows as a
    // missing asset or as one too many.
    bool head, torso, legs;
};
constexpr std::array<TattooPreset, 11> kTattoos = {{{u"Novice", u"Novice1", false, true, true},
                                                    {u"Novice", u"Novice2", true, true, false},
                                                    {u"Novice", u"Novice3", true, true, false},
                                                    {u"Novice", u"Novice4", true, true, false},
                                                    {u"Novice", u"Lester", true, true, false},
                                                    {u"Templar", u"Templar1", true, true, false},
                                                    {u"Templar", u"Templar2", true, true, false},
                                                    {u"Templar", u"Templar3", true, true, false},
                                                    {u"Guru", u"Guru", true, true, false},
                                                    {u"Guru", u"YBerion", true, false, false},
                                                    {u"Guru", u"CorKalom", true, false, false}}};

constexpr std::u16string_view kMaterialFolder = u"/Game/Assets/Characters/Humans/Materials/";
// This folder and the prebaked one have no slash at the end, unlike the material folder. The soft
// pointer functions put the slash in themselves, and callers of asset_path have to add it.
constexpr std::u16string_view kGtoFolder = u"/Game/Assets/Characters/Humans/GTO";
constexpr std::u16string_view kPrebakedFolder = u"/Game/Assets/Characters/Humans/Prebaked";

// Builds an object path with the name as both package and object: "/Game/Materials/Master/" and
// "M_Eyes" give "/Game/Materials/Master/M_Eyes.M_Eyes". The folder must end with a slash, since
// nothing is put between the two parts.
std::u16string asset_path(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + std::u16string(name) + u"." + std::u16string(name);
}

// Gives access to the map inside the object itself, so writes through the helper change the
// object. The property must exist and be a map, because the result of the cast is used at once.
// Keys may be strings or names; the caller has to cast them to the right type.
FScriptMapHelper string_map(UObject* self, const char16_t* property) {
    auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(property));
    return FScriptMapHelper(map, map->ContainerPtrToValuePtr<void>(self));
}

// An option that was not set and one set to an empty text both come back empty. "None" comes back
// as text, so a caller looking for real clothing has to rule out both.
std::u16string selected_option(UObject* instance, const std::u16string& parameter) {
    FString key(parameter);
    auto* value = reinterpret_cast<FString*>(string_map(instance, u"SelectedOptions").FindValueFromKey(&key));
    return value != nullptr ? value->ToStdString() : std::u16string();
}

// The switch of the visuals components: an update of their instance puts their face back to the
// hero's (the game re-initialising the component), so a face written before does not read back.
void reset_visuals_of_instance(UObject* instance) {
    // The instance has no property that names its component, so the search goes over the
    // components and compares their instance pointer. If several components share the instance,
    // each of them is reset.
    std::vector<UObject*> components;
    UObjectGlobals::FindAllOf(u"CharacterVisualsComponent", components);
    for (UObject* visuals : components) {
        if (visuals != nullptr && !visuals->IsGarbage() && E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance") == instance)
            E::fields(visuals).set<FString>(u"m_faceName", FString(std::u16string(u"NH")));
    }
}

// ---- materials

UScriptStruct* g_switch_struct = nullptr;

// A material instance constant under a parent, with the tattoo switch overridden when asked.
UObject* make_material_instance(UPackage* package, FName name, std::u16string_view parent_path, int tattoo_switch) {
    // The parent is loaded by path while the instance is being made, so it must be in the asset
    // table by then.
    UObject* material = NewObject(package, find_class(u"/Script/Engine.MaterialInstanceConstant"), name);
    E::fields(material).set<UObject*>(u"Parent", E::load_asset(parent_path));
    // The switch has three states. Below zero the parameter list stays empty, so the material
    // overrides nothing and a reader has to go on to the parent; 0 writes an override with the
    // value false, and 1 an override with the value true.
    if (tattoo_switch >= 0) {
        auto* runtime = static_cast<uint8*>(E::fields(material).value_ptr(u"StaticParametersRuntime"));
        E::Parms data(find_struct(u"/Script/Engine.StaticParameterSetRuntimeData"), runtime);
        auto& switches = data.ref<FScriptArray>(u"StaticSwitchParameters");
        const int32 size = g_switch_struct->GetPropertiesSize();
        // Add only makes room, so the struct is initialised before its fields are written. The
        // material is new and its list was empty, which is why the start of the data is the entry
        // just added.
        switches.Add(1, size);
        auto* entry = static_cast<uint8*>(switches.GetData());
        g_switch_struct->InitializeStruct(entry, 1);
        E::Parms sw(g_switch_struct, entry);
        E::Parms info(find_struct(u"/Script/Engine.MaterialParameterInfo"), sw.value_ptr(u"ParameterInfo"));
        info.set<FName>(u"Name", FName(u"Add Tatto", FNAME_Add));
        sw.set_bool(u"bOverride", true);
        sw.set_bool(u"Value", tattoo_switch != 0);
    }
    return material;
}

void register_materials() {
    UClass* interface_class = find_class(u"/Script/Engine.MaterialInterface");
    UClass* instance = find_class(u"/Script/Engine.MaterialInstance");
    UClass* dynamic = find_class(u"/Script/Engine.MaterialInstanceDynamic");
    UClass* material = E::ClassBuilder(u"/Script/Engine.Material", interface_class).finish();

    // The structs are built from the inside out, because a struct has to exist before another can
    // contain it or derive from it: parameter info, then the static parameter base, then the
    // switch, then the runtime data, and last the constant material instance that holds it.
    UScriptStruct* info = E::StructBuilder(u"/Script/Engine.MaterialParameterInfo")
                              .add(E::Prop::Name(u"Name"))
                              .add(E::Prop::Byte(u"Association"))
                              .add(E::Prop::Int(u"Index"))
                              .finish();
    UScriptStruct* base = E::StructBuilder(u"/Script/Engine.StaticParameterBase")
                              .add(E::Prop::Struct(u"ParameterInfo", info))
                              .add(E::Prop::Bool(u"bOverride"))
                              .add(E::Prop::Struct(u"ExpressionGUID", E::guid_struct()))
                              .finish();
    // Kept in a global because make_material_instance needs the layout later, when a material
    // asset is made.
    g_switch_struct = E::StructBuilder(u"/Script/Engine.StaticSwitchParameter", base).add(E::Prop::Bool(u"Value")).finish();
    UScriptStruct* runtime = E::StructBuilder(u"/Script/Engine.StaticParameterSetRuntimeData")
                                 .add(E::Prop::Array(u"StaticSwitchParameters", E::Prop::Struct(u"", g_switch_struct)))
                                 .finish();
    E::ClassBuilder(u"/Script/Engine.MaterialInstanceConstant", instance)
        .add(E::Prop::Struct(u"StaticParametersRuntime", runtime))
        .finish();

    E::FunctionBuilder(dynamic, u"CopyParameterOverrides")
        .param(E::Prop::Object(u"MaterialInstance", instance))
        .body([](UObject* self, E::Parms& p) {
            UObject* source = p.get<UObject*>(u"MaterialInstance");
            // The source must be of exactly the same class as the target. A null source or a
            // constant material instance leaves the target as it was.
            if (source == nullptr || source->GetClassPrivate() != self->GetClassPrivate()) return;
            // Each of the three maps is replaced, not merged: a parameter set on the target but
            // missing from the source is gone afterwards. The parent is not copied.
            for (const char16_t* name : {u"ScalarParameterValues", u"VectorParameterValues", u"TextureParameterValues"}) {
                FProperty* property = self->GetPropertyByNameInChain(name);
                property->CopyCompleteValue(property->ContainerPtrToValuePtr<void>(self), property->ContainerPtrToValuePtr<void>(source));
            }
        })
        .finish();

    UClass* library = E::ClassBuilder(u"/Script/Engine.KismetMaterialLibrary", nullptr).finish();
    E::FunctionBuilder(library, u"CreateDynamicMaterialInstance")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Object(u"Parent", interface_class))
        .param(E::Prop::Name(u"OptionalName"))
        .param(E::Prop::Byte(u"CreationFlags"))
        .ret(E::Prop::Object(u"", dynamic))
        .body([dynamic](UObject*, E::Parms& p) {
            UObject* outer = p.get<UObject*>(u"WorldContextObject");
            UObject* parent = p.get<UObject*>(u"Parent");
            // Without a parent no material is made and the return value is not written.
            if (parent == nullptr) return;
            if (outer == nullptr) outer = E::find_or_create_package(u"/Engine/Transient");
            FName name = p.get<FName>(u"OptionalName");
            // A name already taken inside the outer is given up, and the material gets a generated
            // one. Two calls with the same outer and OptionalName therefore give two separate
            // materials, and the first one is not touched.
            if (!name.IsNone() && UObjectGlobals::FindObject(nullptr, outer, name.ToString()) != nullptr)
                name = FName();
            UObject* created = !name.IsNone() ? NewObject(outer, dynamic, name) : NewObject(outer, dynamic);
            E::fields(created).set<UObject*>(u"Parent", parent);
            p.set<UObject*>(u"ReturnValue", created);
        })
        .finish();

    // The material instances below name these master materials as parents by path, so the paths
    // here and there have to agree.
    E::register_asset(kSkinMasterPath, material);
    E::register_asset(asset_path(u"/Game/Materials/Master/", u"M_Eyes"), material);
    E::register_asset(asset_path(u"/Game/Materials/Master/", u"M_Cloth"), material);
    // Registers a function that makes the material, not the material itself. The function runs
    // after this one has returned, so it holds the parent path by value.
    const auto instance_asset = [](std::u16string_view name, std::u16string parent, int tattoo_switch) {
        E::register_asset(asset_path(kMaterialFolder, name), [parent, tattoo_switch](UPackage* package, FName object) {
            return make_material_instance(package, object, parent, tattoo_switch);
        });
    };
    const std::u16string skin(kSkinMasterPath);
    instance_asset(u"MI_Skin_Head", skin, 1);
    instance_asset(u"MI_Skin_Torso", skin, 1);
    instance_asset(u"MI_Skin_Legs", skin, 1);
    instance_asset(u"MI_Skin_Hands_NoTattoo", skin, -1);  // reaches the master: no tattoo permutation
    instance_asset(u"MI_Eyes", asset_path(u"/Game/Materials/Master/", u"M_Eyes"), -1);

    UClass* texture = find_class(u"/Script/Engine.Texture2D");
    E::register_asset(u"/Game/WeatherPlugins/FluidNinjaLive/Core/Assets/T_Black.T_Black", texture);
    for (const TattooPreset& preset : kTattoos) {
        const std::u16string folder = u"/Game/Assets/Characters/Humans/Tattos/" + std::u16string(preset.folder) + u"/";
        // The flags pick the textures. Novice1 has no head mask, so it gives
        // T_SC_Tattoos_Novice1_Torso_MASK and T_SC_Tattoos_Novice1_Legs_MASK in the Novice folder,
        // while YBerion gives only a head mask in the Guru folder.
        const std::pair<bool, const char16_t*> regions[] = {{preset.head, u"Head"}, {preset.torso, u"Torso"}, {preset.legs, u"Legs"}};
        for (const auto& [has, region] : regions) {
            if (has) E::register_asset(asset_path(folder, u"T_SC_Tattoos_" + std::u16string(preset.name) + u"_" + region + u"_MASK"), texture);
        }
    }
}

// ---- definitions

UClass* g_visuals_definition = nullptr;

// A visuals definition; `mutable_path` may be empty (a definition naming its Mutable asset only).
UClass* visuals_definition_class(const std::u16string& path, const std::u16string& prebaked,
                                 std::vector<std::pair<const char16_t*, std::u16string>> options,
                                 std::u16string mutable_asset = u"MO_CharactersMen",
                                 std::u16string mutable_path = std::u16string(kPlayerCustomizableObjectPath)) {
    // The values are written in the construct hook, so they are also on the class's default
    // object, which is where the dressing code reads a look from. The hook runs after this
    // function has returned and therefore captures its texts by value. g_visuals_definition must
    // be set before the first call.
    return E::ClassBuilder(path, g_visuals_definition)
        .construct([prebaked, options, mutable_asset, mutable_path](UObject* self) {
            auto f = E::fields(self);
            f.set<FString>(u"m_PreBakedName", FString(prebaked));
            f.set<FString>(u"m_MutableAsset", FString(mutable_asset));
            f.set<FString>(u"m_MutableAssetPath", FString(mutable_path));
            f.set<FString>(u"m_GTOAssetPath", FString(std::u16string(kGtoFolder)));
            f.set<FString>(u"m_PreBakedSKsPath", FString(std::u16string(kPrebakedFolder)));
            f.set<UObject*>(u"m_CharacterVisualFeatures", find_class(u"/Script/Vek.CharacterVisualFeatures"));
            // The option names must be among the clothing parameters, as those are the properties
            // the definition class has for them. Parameters not listed stay empty, which the
            // dressing code reads as no choice of its own.
            for (const auto& [name, value] : options) f.set<FString>(name, FString(value));
        })
        .finish();
}

// A named character's prebaked mesh: its head (skin, eyes) and body (torso, legs, robe) slots.
UObject* make_prebaked_mesh(UPackage* package, FName name, UClass* skeletal_mesh) {
    UObject* mesh = NewObject(package, skeletal_mesh, name);
    const std::pair<const char16_t*, const char16_t*> slots[] = {
        {u"MI_Skin_Head", u"Head"}, {u"MI_Eyes", u"Eyes"}, {u"MI_Skin_Torso", u"Torso"}, {u"MI_Skin_Legs", u"Legs"}};
    // The materials are a raw array of structs, so the entries are found by byte offset: entry 2
    // starts at twice the struct's size. Each entry gets its material by path, so making the mesh
    // also loads its four materials.
    auto& materials = E::fields(mesh).ref<FScriptArray>(u"Materials");
    UScriptStruct* slot = find_struct(u"/Script/Engine.SkeletalMaterial");
    materials.Add(static_cast<int32>(std::size(slots)), slot->GetPropertiesSize());
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        E::Parms entry(slot, static_cast<uint8*>(materials.GetData()) + i * static_cast<std::size_t>(slot->GetPropertiesSize()));
        entry.set<UObject*>(u"MaterialInterface", E::load_asset(asset_path(kMaterialFolder, slots[i].first)));
        entry.set<FName>(u"MaterialSlotName", FName(slots[i].second, FNAME_Add));
    }
    return mesh;
}

// Builds the definition classes in the order they depend on each other: the visuals definition
// base, the character definitions that point to a visuals class, then the armor items that do the
// same. The links between them hold classes, not objects, so a reader has to take the default
// object of the linked class.
void register_definitions() {
    E::ClassBuilder(u"/Script/Vek.CharacterVisualFeatures", nullptr).finish();
    E::ClassBuilder definition(u"/Script/Vek.CharacterVisualsDefinition", nullptr);
    definition.add(E::Prop::Bool(u"m_HasPreBakedSK"))
        .add(E::Prop::Str(u"m_PreBakedName"))
        .add(E::Prop::Float(u"m_UpperTeethOffset"))
        .add(E::Prop::Class(u"m_CharacterVisualFeatures", nullptr))
        .add(E::Prop::Str(u"m_MutableAsset"))
        .add(E::Prop::Str(u"m_MutableAssetPath"))
        .add(E::Prop::Str(u"m_GTOAssetPath"))
        .add(E::Prop::Str(u"m_PreBakedSKsPath"))
        .add(E::Prop::Map(u"m_CurrentEnumProperties", E::Prop::Str(u""), E::Prop::Str(u"")));
    // Adding the properties from the shared list keeps the class in step with the loops that read
    // a look: a new clothing parameter needs no change here.
    for (const char16_t* parameter : kClothingParameters) definition.add(E::Prop::Str(parameter));
    g_visuals_definition = definition.finish();
    // The soft pointers of a face's GTO asset and prebaked mesh, in the definition's folders.
    const auto soft_pointer_function = [](const char16_t* name, bool gto) {
        E::FunctionBuilder(g_visuals_definition, name)
            .param(E::Prop::Str(u"facename"))
            .ret(E::Prop::SoftObject(u"", nullptr))
            .body([gto](UObject* self, E::Parms& p) {
                const std::u16string face = p.ref<FString>(u"facename").ToStdString();
                // An empty face name leaves the return value untouched, so the caller gets a soft
                // pointer without a path.
                if (face.empty()) return;
                auto f = E::fields(self);
                const std::u16string folder = f.ref<FString>(gto ? u"m_GTOAssetPath" : u"m_PreBakedSKsPath").ToStdString();
                const std::u16string name = gto ? u"GTO_" + face : u"SK_" + face;
                // The two kinds differ in prefix and depth. For the face NC_KDW_Saturas_600 the
                // first gives "GTO/GTO_NC_KDW_Saturas_600.GTO_NC_KDW_Saturas_600", and the second
                // gives "Prebaked/NC_KDW_Saturas_600/SK_NC_KDW_Saturas_600.SK_NC_KDW_Saturas_600",
                // with one more folder named after the face.
                const std::u16string path = folder + u"/" + (gto ? u"" : face + u"/") + name + u"." + name;
                // A soft object pointer starts with a weak pointer, and its path follows 8 bytes
                // in. Only the path is written, so the result names the asset without loading it,
                // and it is filled in even when no such asset exists.
                reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(p.value_ptr(u"ReturnValue")) + 8)->SetPath(RC::StringViewType(path));
            })
            .finish();
    };
    soft_pointer_function(u"GetGTOAssetSoftPtr", true);
    soft_pointer_function(u"GetPrebakedSKsAssetSoftPtr", false);

    UClass* character_definition = E::ClassBuilder(u"/Script/Vek.CharacterDefinition", nullptr)
                                       .add(E::Prop::Class(u"m_CharacterVisualsDefinition", nullptr))
                                       .finish();
    // The class name is a fixed prefix followed by the character's name.
    // build_customizable_character_parts looks up the one ending in "NH" by that path, so prefix
    // and name cannot change on one side only.
    const auto character = [character_definition](const std::u16string& name, UClass* visuals) {
        E::ClassBuilder(u"/Script/Angelscript.CharacterDefinition_Human_" + name, character_definition)
            .construct([visuals](UObject* self) { E::fields(self).set<UObject*>(u"m_CharacterVisualsDefinition", visuals); })
            .finish();
    };
    // The hero's own look and three named characters with prebaked assets; Syra's body family is
    // the women's, and her definition names its Mutable asset but no path.
    character(u"NH", visuals_definition_class(u"/Script/Angelscript.CharacterVisualsDefinition_NH", u"NH",
                                              {{u"Clothes", u"NH_Clothes"}, {u"Pants", u"NH_Pants"}, {u"Boots", u"NH_Boots"}}));
    for (const char16_t* named : {u"NC_KDW_Saturas_600", u"FM_SLD_Baloro_753", u"OC_WOC_Syra_109"}) {
        const std::u16string face(named);
        const std::u16string definition = u"/Script/Angelscript.CharacterVisualsDefinition_" + face;
        const std::vector<std::pair<const char16_t*, std::u16string>> robe{{u"Clothes", face + u"_Robe"}};
        // The body family is read off the name: "OC_WOC_Syra_109" contains "_WOC_" and takes the
        // women's asset with an empty path, while the other two fall back to the default
        // arguments.
        character(face, face.find(u"_WOC_") != std::u16string::npos ? visuals_definition_class(definition, face, robe, u"MO_CharactersWomen", u"")
                                                                     : visuals_definition_class(definition, face, robe));
        UClass* skeletal_mesh = find_class(u"/Script/Engine.SkeletalMesh");
        // These paths must match what the two soft pointer functions build from the same face
        // name, or the pointers they return lead nowhere.
        E::register_asset(asset_path(std::u16string(kGtoFolder) + u"/", u"GTO_" + face), find_class(u"/Script/Vek.CharacterVisualFeatures"));
        E::register_asset(asset_path(std::u16string(kPrebakedFolder) + u"/" + face + u"/", u"SK_" + face),
                          [skeletal_mesh](UPackage* package, FName name) { return make_prebaked_mesh(package, name, skeletal_mesh); });
    }

    // Armor items name their visual definition; each armor has its own clothing options.
    UClass* item = find_class(u"/Script/Vek.ItemDefinition");
    UClass* armor_item = E::ClassBuilder(u"/Script/Vek.ArmorItemDefinition", item).add(E::Prop::Class(u"m_ArmorVisualDefinition", nullptr)).finish();
    for (const char16_t* armor : kArmorClasses) {
        const std::u16string name(armor);
        // An armor sets three clothing parameters and leaves the rest empty. Grd_Armor gives
        // Grd_Armor_Body, Grd_Armor_Boots and Grd_Armor_Gloves; dress_for_armor fills the others
        // from the character's own look.
        UClass* visuals = visuals_definition_class(u"/Script/Angelscript.ArmorVisualDefinition_" + name, u"NH",
                                                   {{u"Armor", name + u"_Body"}, {u"Boots", name + u"_Boots"}, {u"Hands", name + u"_Gloves"}});
        E::ClassBuilder(u"/Script/Angelscript." + name, armor_item)
            .construct([visuals](UObject* self) { E::fields(self).set<UObject*>(u"m_ArmorVisualDefinition", visuals); })
            .finish();
    }
}

// ---- generated meshes

struct Slot {
    std::u16string material;  // asset path, or an option name for the cloth material made here
    const char16_t* name;
};

// There is one cloth material per option name, shared by the meshes that use it: NH_Pants gives
// MI_NH_Pants, made on first use and found by name afterwards.
UObject* cloth_material(const std::u16string& option) {
    UPackage* package = E::find_or_create_package(u"/Game/Assets/Characters/Humans/Clothing");
    const std::u16string name = u"MI_" + option;
    if (UObject* found = UObjectGlobals::FindObject(nullptr, package, name.c_str())) return found;
    UObject* material = make_material_instance(package, FName(name, FNAME_Add), asset_path(u"/Game/Materials/Master/", u"M_Cloth"), -1);
    // Rooted so that garbage collection leaves it alone even when no mesh uses it for a while. It
    // is a constant material instance, so the census counts it among the rooted objects but not
    // among the rooted customization objects.
    material->GetObjectItem()->SetRootSet();
    return material;
}

// Builds the mesh for the instance's options: skin slots for head, torso and legs, the eyes, and a
// cloth slot per selected clothing option.
UObject* generate_mesh(UObject* instance) {
    UPackage* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* object = E::fields(instance).get<UObject*>(u"CustomizableObject");
    // The name of the customizable object becomes part of the mesh name, so a mesh shows which
    // body family it was made for. An instance without an object still gets a mesh.
    const std::u16string family = object != nullptr ? object->GetName() : u"MO_Unknown";
    const std::string number = std::to_string(++g_generated_meshes);
    // For an object named MO_CharactersMen, the third mesh of a run is called
    // MutableSkMesh-MO_CharactersMen_3. The census recognises generated meshes by the part up to
    // the hyphen, so that prefix has to stay the same in both places.
    const std::u16string name = u"MutableSkMesh-" + family + u"_" + std::u16string(number.begin(), number.end());
    UObject* mesh = NewObject(package, find_class(u"/Script/Engine.SkeletalMesh"), FName(name, FNAME_Add));
    // These four slots come first on each generated mesh, in this order, and the cloth slots
    // follow. Slot numbers of skin and eyes therefore do not depend on what the character wears.
    std::vector<std::pair<UObject*, std::u16string>> slots = {
        {E::load_asset(asset_path(kMaterialFolder, u"MI_Skin_Head")), u"Head"},
        {E::load_asset(asset_path(kMaterialFolder, u"MI_Skin_Torso")), u"Torso"},
        {E::load_asset(asset_path(kMaterialFolder, u"MI_Skin_Legs")), u"Legs"},
        {E::load_asset(asset_path(kMaterialFolder, u"MI_Eyes")), u"Eyes"}};
    std::u16string options;
    for (const char16_t* parameter : kClothingParameters) {
        const std::u16string value = selected_option(instance, parameter);
        // "None" is what dress_for_armor writes for a part that is not worn. Without this test it
        // would get a slot and a cloth material of its own.
        if (value.empty() || value == u"None") continue;
        slots.emplace_back(cloth_material(value), std::u16string(u"Cloth_") + parameter);
        options += (options.empty() ? u"" : u";") + std::u16string(parameter) + u"=" + value;
    }
    // The head is not a clothing parameter, so it is read separately. It adds no slot and only
    // shows in the option text. The hero's first mesh has seven slots and the text
    // "Clothes=NH_Clothes;Pants=NH_Pants;Boots=NH_Boots;Head=Head_01".
    const std::u16string head = selected_option(instance, u"Head");
    if (!head.empty()) options += (options.empty() ? u"" : u";") + std::u16string(u"Head=") + head;
    auto& materials = E::fields(mesh).ref<FScriptArray>(u"Materials");
    UScriptStruct* slot = find_struct(u"/Script/Engine.SkeletalMaterial");
    materials.Add(static_cast<int32>(slots.size()), slot->GetPropertiesSize());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        E::Parms entry(slot, static_cast<uint8*>(materials.GetData()) + i * static_cast<std::size_t>(slot->GetPropertiesSize()));
        entry.set<UObject*>(u"MaterialInterface", slots[i].first);
        entry.set<FName>(u"MaterialSlotName", FName(slots[i].second, FNAME_Add));
    }
    // Keeps the choices the mesh was made from as text on the mesh itself, since the instance's
    // options may change afterwards.
    E::fields(mesh).set<FString>(u"SimOptions", FString(options));
    return mesh;
}

// The customizable skeletal components bound to the instance put its new mesh on the skeletal
// mesh component they are attached to.
void show_on_bound_components(UObject* instance, UObject* mesh) {
    std::vector<UObject*> components;
    UObjectGlobals::FindAllOf(u"CustomizableSkeletalComponent", components);
    for (UObject* component : components) {
        // More than one component may be bound to the same instance, so the search does not stop
        // at the first match.
        if (component == nullptr || component->IsGarbage() || E::fields(component).get<UObject*>(u"CustomizableObjectInstance") != instance)
            continue;
        UObject* parent = E::fields(component).get<UObject*>(u"AttachParent");
        // The parent is checked for the property first, because a component may be attached to
        // something that has no mesh to show. An unattached component is passed over.
        if (parent != nullptr && !parent->IsGarbage() && parent->GetPropertyByNameInChain(u"SkinnedAsset") != nullptr)
            E::fields(parent).set<UObject*>(u"SkinnedAsset", mesh);
    }
}

// The live instances of a queue in object order (dead ones leave the queue).
std::vector<UObject*> live_instances(std::vector<FWeakObjectPtr>& queue) {
    std::vector<UObject*> instances;
    // The test does two jobs in one pass: it drops dead entries from the queue and collects the
    // live ones.
    std::erase_if(queue, [&](const FWeakObjectPtr& weak) {
        UObject* instance = weak.Get();
        if (instance == nullptr || instance->IsGarbage()) return true;
        instances.push_back(instance);
        return false;
    });
    // Sorting by object index makes the order independent of who asked for an update first. The
    // mesh numbers follow this order, so it also settles which instance gets which name when
    // several finish in one frame.
    std::sort(instances.begin(), instances.end(), [](UObject* a, UObject* b) { return a->GetInternalIndex() < b->GetInternalIndex(); });
    return instances;
}

// Runs once per frame. It counts down the running updates and, when one is due, builds the mesh,
// stores it on the instance and shows it on the bound components.
void step_updates() {
    const bool keeps_changing = g_mode == MutableMode::MeshKeepsChanging;
    // The list of updated instances also holds those whose update is still running, since they
    // entered it when the update was requested. Walking it in the keeps-changing mode therefore
    // misses no countdown.
    for (UObject* instance : live_instances(keeps_changing ? g_updated : g_updating)) {
        auto f = E::fields(instance);
        // In the keeps-changing mode a finished instance gets a new mesh each frame. The mesh is
        // stored on the instance but not put on the bound components, so from then on the two
        // differ.
        if (keeps_changing && f.get<UObject*>(u"GeneratedMesh") != nullptr && !f.get_bool(u"bUpdating") &&
            f.get<int32>(u"Updates") > 0) {
            f.set<UObject*>(u"GeneratedMesh", generate_mesh(instance));
            continue;
        }
        // In the stuck mode the countdown is skipped, not reset. An instance stays in its update
        // for as long as the mode lasts and goes on from the same count when the mode changes.
        if (!f.get_bool(u"bUpdating") || g_mode == MutableMode::StuckUpdating) continue;
        // The count is lowered before it is tested: starting from 3 it reads 2, 1 and 0, and the
        // third frame finishes the update. The mesh is built from the options as they are in that
        // frame, so options set during the countdown still take effect.
        if (--f.ref<int32>(u"UpdateFramesLeft") > 0) continue;
        UObject* mesh = generate_mesh(instance);
        f.set<UObject*>(u"GeneratedMesh", mesh);
        f.set_bool(u"bUpdating", false);
        show_on_bound_components(instance, mesh);
    }
    // Finished instances leave the queue here. UpdateSkeletalMeshAsync adds an instance whenever
    // no update is running, so one left behind would be in the queue twice after its next request.
    // The sweep is separate from the loop because the loop may have walked the other queue.
    std::erase_if(g_updating, [](const FWeakObjectPtr& weak) {
        UObject* instance = weak.Get();
        return instance == nullptr || !E::fields(instance).get_bool(u"bUpdating");
    });
}

// ---- the system

void register_system() {
    // The object class comes first because the instance class and several of its functions name it
    // as a property type, and the instance class in turn is needed by the system's functions.
    UClass* object = E::ClassBuilder(u"/Script/CustomizableObject.CustomizableObject", nullptr).finish();
    E::register_asset(kPlayerCustomizableObjectPath, object);
    E::register_asset(kWomenCustomizableObjectPath, object);

    // "bUpdating", "UpdateFramesLeft" and "Updates" carry an update from UpdateSkeletalMeshAsync,
    // which sets them, to step_updates, which counts down and clears the flag. "Updates" only
    // grows, so 0 means that no update was ever requested.
    UClass* instance = E::ClassBuilder(u"/Script/CustomizableObject.CustomizableObjectInstance", nullptr)
                           .add(E::Prop::Map(u"SelectedOptions", E::Prop::Str(u""), E::Prop::Str(u"")))
                           .add(E::Prop::Object(u"CustomizableObject", object))
                           .add(E::Prop::Object(u"GeneratedMesh", nullptr))
                           .add(E::Prop::Bool(u"bUpdating"))
                           .add(E::Prop::Int(u"UpdateFramesLeft"))
                           .add(E::Prop::Int(u"Updates"))
                           .finish();
    // Only stores the choice; the mesh stays as it is until an update has run. Parameter and
    // option names are not checked against the object, and the range index is not read.
    E::FunctionBuilder(instance, u"SetIntParameterSelectedOption")
        .param(E::Prop::Str(u"ParamName"))
        .param(E::Prop::Str(u"SelectedOptionName"))
        .param(E::Prop::Int(u"RangeIndex"))
        .body([](UObject* self, E::Parms& p) {
            *reinterpret_cast<FString*>(string_map(self, u"SelectedOptions").FindOrAdd(&p.ref<FString>(u"ParamName"))) =
                p.ref<FString>(u"SelectedOptionName");
        })
        .finish();
    E::FunctionBuilder(instance, u"GetIntParameterSelectedOption")
        .param(E::Prop::Str(u"ParamName"))
        .param(E::Prop::Int(u"RangeIndex"))
        .ret(E::Prop::Str(u""))
        .body([](UObject* self, E::Parms& p) {
            // For a parameter that was not set, the return value is left as it came in.
            if (auto* value = reinterpret_cast<FString*>(string_map(self, u"SelectedOptions").FindValueFromKey(&p.ref<FString>(u"ParamName"))))
                p.ref<FString>(u"ReturnValue") = *value;
        })
        .finish();
    E::FunctionBuilder(instance, u"Clone")
        .ret(E::Prop::Object(u"", instance))
        .body([instance](UObject* self, E::Parms& p) {
            UObject* clone = NewObject(E::find_or_create_package(u"/Engine/Transient"), instance);
            // The clone takes over the options and the object but not the mesh or the update
            // state. It has no generated mesh until its own update has finished.
            FProperty* options = self->GetPropertyByNameInChain(u"SelectedOptions");
            options->CopyCompleteValue(options->ContainerPtrToValuePtr<void>(clone), options->ContainerPtrToValuePtr<void>(self));
            E::fields(clone).set<UObject*>(u"CustomizableObject", E::fields(self).get<UObject*>(u"CustomizableObject"));
            p.set<UObject*>(u"ReturnValue", clone);
        })
        .finish();
    E::FunctionBuilder(instance, u"UpdateSkeletalMeshAsync")
        .param(E::Prop::Bool(u"bIgnoreCloseDist"))
        .param(E::Prop::Bool(u"bForceHighPriority"))
        .body([](UObject* self, E::Parms&) {
            if (g_visuals_reset_on_update) reset_visuals_of_instance(self);
            auto f = E::fields(self);
            // Both tests read the fields before they are changed below, and that order keeps an
            // instance from entering a queue twice. A request during a running update adds no
            // entry and only starts the countdown again from the full number of frames.
            if (!f.get_bool(u"bUpdating")) g_updating.emplace_back(self);
            if (f.get<int32>(u"Updates") == 0) g_updated.emplace_back(self);
            f.set_bool(u"bUpdating", true);
            f.set<int32>(u"UpdateFramesLeft", kMutableUpdateFrames);
            ++f.ref<int32>(u"Updates");
        })
        .finish();
    E::FunctionBuilder(instance, u"GetSkeletalMesh")
        .param(E::Prop::Int(u"ComponentIndex"))
        .ret(E::Prop::Object(u"", find_class(u"/Script/Engine.SkeletalMesh")))
        .body([](UObject* self, E::Parms& p) {
            // Component 0 is the only one with a mesh; other indexes give null. While an update
            // runs, this is still the mesh from before it.
            p.set<UObject*>(u"ReturnValue", p.get<int32>(u"ComponentIndex") == 0 ? E::fields(self).get<UObject*>(u"GeneratedMesh") : nullptr);
        })
        .finish();
    E::FunctionBuilder(instance, u"SetObject")
        .param(E::Prop::Object(u"InObject", object))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<UObject*>(u"CustomizableObject", p.get<UObject*>(u"InObject")); })
        .finish();
    E::FunctionBuilder(instance, u"GetCustomizableObject")
        .ret(E::Prop::Object(u"", object))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"CustomizableObject")); })
        .finish();

    UClass* system = E::ClassBuilder(u"/Script/CustomizableObject.CustomizableObjectSystem", nullptr).finish();
    E::FunctionBuilder(system, u"GetInstance")
        .ret(E::Prop::Object(u"", system))
        .body([system](UObject*, E::Parms& p) {
            // The system object is made on the first call and found by its path afterwards, so the
            // package and name used for the search and for the creation have to agree. It is
            // rooted, because nothing here keeps a reference to it.
            UObject* singleton = UObjectGlobals::FindObject(system, nullptr, u"/Engine/Transient.CustomizableObjectSystem_Singleton");
            if (singleton == nullptr) {
                singleton = NewObject(E::find_or_create_package(u"/Engine/Transient"), system, FName(u"CustomizableObjectSystem_Singleton"));
                singleton->GetObjectItem()->SetRootSet();
            }
            p.set<UObject*>(u"ReturnValue", singleton);
        })
        .finish();
    E::FunctionBuilder(system, u"IsUpdating")
        .param(E::Prop::Object(u"Instance", instance))
        .ret(E::Prop::Bool(u""))
        .body([](UObject*, E::Parms& p) {
            // The throw comes before the instance is looked at, so in this mode even a null
            // instance gets no answer. In the other modes null reads as not updating.
            if (g_mode == MutableMode::NoAnswer) throw FEngineError("the customizable object system is busy");
            UObject* target = p.get<UObject*>(u"Instance");
            p.set_bool(u"ReturnValue", target != nullptr && E::fields(target).get_bool(u"bUpdating"));
        })
        .finish();
    // The callback list is cleared between runs, so the step has to be registered again with the
    // content of each run.
    on_frame([](uint64) { step_updates(); });
}

// ---- the character visuals component

void register_visuals_component() {
    // register_system must have run, because the instance class it builds is the type of a
    // property and of a parameter here.
    UClass* instance = find_class(u"/Script/CustomizableObject.CustomizableObjectInstance");
    UClass* component = find_class(u"/Script/Engine.ActorComponent");
    UClass* visuals = E::ClassBuilder(u"/Script/Vek.CharacterVisualsComponent", component)
                          .add(E::Prop::Int(u"LastItemId"))
                          .add(E::Prop::Int(u"LastCount"))
                          .add(E::Prop::Object(u"m_AbilitySystemComponent", nullptr))
                          .add(E::Prop::Struct(u"m_GE_Armor_contextHandle", find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")))
                          .add(E::Prop::Struct(u"m_GE_Armor_Upper_contextHandle", find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")))
                          .add(E::Prop::Struct(u"m_GE_Armor_Mid_contextHandle", find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")))
                          .add(E::Prop::Struct(u"m_GE_Armor_Lower_contextHandle", find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")))
                          .add(E::Prop::Object(u"m_CustomizableObjectInstance", instance))
                          .add(E::Prop::Object(u"m_charDef", nullptr))
                          .add(E::Prop::Object(u"m_currentVisualsDefinition", nullptr))
                          .add(E::Prop::Bool(u"m_IsPlayer"))
                          .add(E::Prop::Str(u"m_faceName"))
                          .add(E::Prop::Str(u"m_PrebakedMeshName"))
                          .add(E::Prop::Object(u"VisualFeaturesDefinition", nullptr))
                          .add(E::Prop::Object(u"m_CSkeletalComponent", nullptr))
                          .add(E::Prop::SoftObject(u"m_CustomizableObject", nullptr))
                          .add(E::Prop::Object(u"m_LoadedCustomizableObject", nullptr))
                          .add(E::Prop::SoftObject(u"m_gtoPtr", nullptr))
                          .add(E::Prop::SoftObject(u"m_BakedSkeletalMesh", nullptr))
                          .add(E::Prop::Map(u"m_CurrentEnumProperties", E::Prop::Str(u""), E::Prop::Str(u"")))
                          .add(E::Prop::Int(u"GtoPreloads"))
                          .finish();
    E::FunctionBuilder(visuals, u"StaticCustomizableObjectInit")
        .param(E::Prop::Object(u"Owner", nullptr))
        .param(E::Prop::Object(u"CustomizableObjectInstance", instance))
        .param(E::Prop::Object(u"CharacterDefinition", nullptr))
        .param(E::Prop::Object(u"amorVisualDefinition", nullptr))
        .body([](UObject* self, E::Parms& p) {
            // Stores the three pointers and nothing more: no update is started, the face name
            // stays and the owner is not read. To see another look, the instance needs an update
            // of its own.
            auto f = E::fields(self);
            f.set<UObject*>(u"m_CustomizableObjectInstance", p.get<UObject*>(u"CustomizableObjectInstance"));
            f.set<UObject*>(u"m_charDef", p.get<UObject*>(u"CharacterDefinition"));
            f.set<UObject*>(u"m_currentVisualsDefinition", p.get<UObject*>(u"amorVisualDefinition"));
        })
        .finish();
    // Loads nothing and only counts the calls, so a test can read how often a preload was asked
    // for.
    E::FunctionBuilder(visuals, u"PreloadGTO").body([](UObject* self, E::Parms&) { ++E::fields(self).ref<int32>(u"GtoPreloads"); }).finish();
    E::ClassBuilder(u"/Script/CustomizableObject.CustomizableSkeletalComponent", find_class(u"/Script/Engine.SceneComponent"))
        .add(E::Prop::Object(u"CustomizableObjectInstance", instance))
        .add(E::Prop::Int(u"ComponentIndex"))
        .finish();
}

}  // namespace

void set_mutable_mode(MutableMode mode) { g_mode = mode; }
void set_visuals_reset_on_update(bool on) { g_visuals_reset_on_update = on; }

namespace {

// Makes text fit for a JSON string without escapes by turning quotes, backslashes and anything
// outside printable ASCII into "?". This works per UTF-16 unit, so a character stored as a
// surrogate pair gives two question marks. Different names can come out the same.
std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\' ? static_cast<char>(c) : '?');
    return out;
}

std::string number_text(double v) {
    char buffer[32];
    // Six significant digits hide the noise of a float widened to double: 0.1f prints as 0.1. Even
    // a long result such as -1.23457e-308 fits the buffer easily.
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

// A name-keyed parameter map of a dynamic material as JSON, each value written by `value`.
std::string parameter_map_json(UObject* material, const char16_t* property, const std::function<std::string(const uint8*)>& value) {
    FScriptMapHelper map = string_map(material, property);
    std::string out = "{";
    bool first = true;
    // The map's storage can have holes where entries were removed, so the loop runs to the highest
    // index and skips those not in use. A flag decides about the comma, since index 0 may itself
    // be a hole.
    for (int32 i = 0; i < map.GetMaxIndex(); ++i) {
        if (!map.IsValidIndex(i)) continue;
        const FName& key = *reinterpret_cast<const FName*>(map.GetKeyPtr(i));
        out += (first ? "\"" : ",\"") + ascii(key.ToString()) + "\":" + value(map.GetValuePtr(i));
        first = false;
    }
    return out + "}";
}

}  // namespace

std::string mesh_materials_json(UObject* component) {
    UObject* asset = E::fields(component).get<UObject*>(u"SkinnedAsset");
    const auto& overrides = E::fields(component).ref<FScriptArray>(u"OverrideMaterials");
    // A mesh asset without a "Materials" property is treated like no asset at all; the overrides
    // are still listed.
    const FScriptArray* slots = asset != nullptr && asset->GetPropertyByNameInChain(u"Materials") != nullptr
                                    ? &E::fields(asset).ref<FScriptArray>(u"Materials")
                                    : nullptr;
    UScriptStruct* slot = find_struct(u"/Script/Engine.SkeletalMaterial");
    // The longer list decides. With 7 slots and 9 overrides there are 9 entries, the last two with
    // an empty slot name.
    const int32 count = std::max(slots != nullptr ? slots->Num() : 0, overrides.Num());
    UClass* dynamic = find_class(u"/Script/Engine.MaterialInstanceDynamic");
    std::string out = "[";
    for (int32 i = 0; i < count; ++i) {
        UObject* material = i < overrides.Num() ? static_cast<UObject* const*>(overrides.GetData())[i] : nullptr;
        std::u16string name;
        if (slots != nullptr && i < slots->Num()) {
            E::Parms entry(slot, static_cast<uint8*>(slots->GetData()) + static_cast<std::size_t>(i) * static_cast<std::size_t>(slot->GetPropertiesSize()));
            // An override wins over the mesh's own material, and a null override falls through to
            // it, as the engine does.
            if (material == nullptr) material = entry.get<UObject*>(u"MaterialInterface");
            name = entry.get<FName>(u"MaterialSlotName").ToString();
        }
        out += std::string(i == 0 ? "" : ",") + "{\"slot\":\"" + ascii(name) + "\",\"material\":" +
               (material == nullptr ? std::string("null") : "\"" + ascii(material->GetPathName()) + "\"");
        // Parameters are written only for dynamic materials, as those are the ones changed at run
        // time. One marked as garbage is listed by path alone.
        if (material != nullptr && !material->IsGarbage() && material->IsA(dynamic)) {
            UObject* parent = E::fields(material).get<UObject*>(u"Parent");
            out += ",\"parent\":" + (parent == nullptr ? std::string("null") : "\"" + ascii(parent->GetPathName()) + "\"");
            out += ",\"vectors\":" + parameter_map_json(material, u"VectorParameterValues", [](const uint8* v) {
                float c[4];
                // The map hands out raw bytes, so the values are copied out instead of being read
                // through a cast pointer. A vector is four floats, written in stored order.
                std::memcpy(c, v, sizeof c);
                return "[" + number_text(c[0]) + "," + number_text(c[1]) + "," + number_text(c[2]) + "," + number_text(c[3]) + "]";
            });
            out += ",\"scalars\":" + parameter_map_json(material, u"ScalarParameterValues", [](const uint8* v) {
                float f;
                std::memcpy(&f, v, sizeof f);
                return number_text(f);
            });
            out += ",\"textures\":" + parameter_map_json(material, u"TextureParameterValues", [](const uint8* v) {
                UObject* texture;
                std::memcpy(&texture, v, sizeof texture);
                return texture == nullptr ? std::string("null") : "\"" + ascii(texture->GetPathName()) + "\"";
            });
        }
        out += "}";
    }
    return out + "]";
}

std::string customization_census_json() {
    int rooted = 0, rooted_customization = 0, meshes = 0, instances = 0, dynamic_materials = 0;
    UClass* visuals = find_class(u"/Script/Vek.CharacterVisualsComponent");
    UClass* skeletal_mesh = find_class(u"/Script/Engine.SkeletalMesh");
    UClass* instance = find_class(u"/Script/CustomizableObject.CustomizableObjectInstance");
    UClass* dynamic = find_class(u"/Script/Engine.MaterialInstanceDynamic");
    UObjectGlobals::ForEachUObject([&](UObject* object, int32, int32) {
        // Class default objects are templates and would raise each count by one per class, so they
        // are left out together with garbage.
        if (object == nullptr || object->IsGarbage() || object->HasAnyFlags(RF_ClassDefaultObject)) return LoopAction::Continue;
        const bool root = object->GetObjectItem()->IsRootSet();
        if (root) ++rooted;
        // Only the name tells a generated mesh from one of the asset table, since both are of the
        // same class.
        const bool generated = object->IsA(skeletal_mesh) && object->GetName().starts_with(u"MutableSkMesh-");
        if (generated) ++meshes;
        if (object->IsA(instance)) ++instances;
        // Counts customization objects held by the root set. These should be released again after
        // use, so a number that keeps growing between two readings points to objects that stay
        // behind.
        if (root && (generated || object->IsA(instance) || object->IsA(visuals) || object->IsA(dynamic))) ++rooted_customization;
        if (object->IsA(dynamic)) ++dynamic_materials;
        return LoopAction::Continue;
    });
    return "{\"rooted\":" + std::to_string(rooted) + ",\"rootedCustomization\":" + std::to_string(rooted_customization) + ",\"generatedMeshes\":" + std::to_string(meshes) +
           ",\"customizableInstances\":" + std::to_string(instances) + ",\"dynamicMaterials\":" + std::to_string(dynamic_materials) + "}";
}

// Resets the shared state first and then registers the classes in the order they need each other.
// The character definitions are left to register_character_definitions, which needs the player
// class and the item definition class.
void register_customizable_character() {
    g_mode = MutableMode::Normal;
    g_visuals_reset_on_update = false;
    g_generated_meshes = 0;
    g_updating.clear();
    g_updated.clear();
    register_materials();
    register_system();
    register_visuals_component();
}

void register_identity_verbs() {
    // Test switches of the local player's identity: "identity-visuals-reset 1" (see
    // set_visuals_reset_on_update); "body-swap 1" puts a new game-owned body (generated from the
    // pawn's instance) on its "CharacterMesh0", "body-swap 0" takes the body away.
    register_driver_verb("identity-visuals-reset", 1, [](SimWorld&, const std::vector<double>& a) { set_visuals_reset_on_update(a[0] != 0); });
    register_driver_verb("body-swap", 1, [](SimWorld& world, const std::vector<double>& a) {
        AActor* pawn = world.pawn();
        UObject* body = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"Mesh") : nullptr;
        UObject* visuals = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"m_CharacterVisualsComponent") : nullptr;
        UObject* instance = visuals != nullptr ? E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance") : nullptr;
        if (body == nullptr) return;
        // The mesh goes on the body but not into the instance's "GeneratedMesh", so the instance
        // still reports its former mesh. Without an instance there is nothing to build from, and
        // the body is emptied as with 0.
        UObject* mesh = a[0] != 0 && instance != nullptr ? generate_mesh(instance) : nullptr;
        E::fields(body).set<UObject*>(u"SkinnedAsset", mesh);
        // Where the component has the second mesh property, it is written too, so that both give
        // the same answer.
        if (body->GetPropertyByNameInChain(u"SkeletalMesh") != nullptr) E::fields(body).set<UObject*>(u"SkeletalMesh", mesh);
    });
}

void register_character_definitions() {
    register_definitions();
    UClass* player = find_class(u"/Script/Vek.ThalozPlayerCharacter");
    // The new hook wraps the one already set instead of replacing it, so what earlier content
    // builds on the character is still built, and before these parts. A second call on the same
    // class would wrap this hook as well and build the parts twice.
    auto previous = player->NativeHooks().Construct;
    player->NativeHooks().Construct = [previous](UObject* self) {
        if (previous) previous(self);
        build_customizable_character_parts(self);
    };
}

// Gives a new player character its look: the visuals component, the instance with the hero's
// options, a first mesh and the skeletal component that ties the instance to the body. It reads
// the look from the definition classes, so register_definitions has to come first.
void build_customizable_character_parts(UObject* pawn) {
    // The class default object is constructed through the same hook, and components on it would
    // not belong to a character in the world.
    if (pawn->HasAnyFlags(RF_ClassDefaultObject)) return;
    UObject* visuals = create_component(pawn, find_class(u"/Script/Vek.CharacterVisualsComponent"), u"CharacterVisualsComponent");
    UObject* instance = NewObject(visuals, find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"), FName(u"CustomizableObjectInstance"));
    UObject* definition = find_class(u"/Script/Angelscript.CharacterDefinition_Human_NH")->GetDefaultObject();
    // The definition names a visuals class, and the values are on that class's default object.
    UObject* look = static_cast<UClass*>(E::fields(definition).get<UObject*>(u"m_CharacterVisualsDefinition"))->GetDefaultObject();
    E::fields(instance).set<UObject*>(u"CustomizableObject", E::load_asset(kPlayerCustomizableObjectPath));
    for (const char16_t* parameter : kClothingParameters) {
        const std::u16string value = E::fields(look).ref<FString>(parameter).ToStdString();
        // Parameters the hero does not use get no entry at all here, whereas dress_for_armor
        // writes "None" for them. generate_mesh treats both the same.
        if (value.empty()) continue;
        FString key{std::u16string(parameter)};
        *reinterpret_cast<FString*>(string_map(instance, u"SelectedOptions").FindOrAdd(&key)) = FString(value);
    }
    FString head_key{std::u16string(u"Head")};
    *reinterpret_cast<FString*>(string_map(instance, u"SelectedOptions").FindOrAdd(&head_key)) = FString(std::u16string(u"Head_01"));
    // The first mesh is made at once, without an update, so the character has a body from its
    // first frame. The instance enters neither queue this way, and the keeps-changing mode leaves
    // it alone until an update is requested.
    UObject* first_mesh = generate_mesh(instance);
    E::fields(instance).set<UObject*>(u"GeneratedMesh", first_mesh);
    UObject* body = E::fields(pawn).get<UObject*>(u"Mesh");
    UObject* skeletal = create_component(pawn, find_class(u"/Script/CustomizableObject.CustomizableSkeletalComponent"), u"CustomizableSkeletalComponent");
    E::fields(skeletal).set<UObject*>(u"CustomizableObjectInstance", instance);
    if (body != nullptr) {
        E::fields(body).set<UObject*>(u"SkinnedAsset", first_mesh);
        // This attachment is how show_on_bound_components finds the body later. Without it an
        // update would change the instance's mesh but not what the character shows.
        E::fields(skeletal).set<UObject*>(u"AttachParent", body);
    }
    auto f = E::fields(visuals);
    f.set<UObject*>(u"m_CSkeletalComponent", skeletal);
    f.set<UObject*>(u"m_CustomizableObjectInstance", instance);
    f.set<UObject*>(u"m_charDef", definition);
    f.set<UObject*>(u"m_currentVisualsDefinition", look);
    f.set_bool(u"m_IsPlayer", true);
    f.set<FString>(u"m_faceName", FString(std::u16string(u"NH")));
    E::fields(pawn).set<UObject*>(u"m_CharacterVisualsComponent", visuals);
}

// Dresses the character for an armor item, or back in its own look when the item is null or has no
// armor visuals. Nothing happens without an instance or a character definition.
void dress_for_armor(UObject* visuals, UObject* item) {
    UObject* instance = visuals != nullptr ? E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance") : nullptr;
    UObject* character = visuals != nullptr ? E::fields(visuals).get<UObject*>(u"m_charDef") : nullptr;
    if (instance == nullptr || character == nullptr) return;
    const auto defaults_of = [](UObject* cls) { return cls != nullptr ? static_cast<UClass*>(cls)->GetDefaultObject() : nullptr; };
    UObject* own = defaults_of(E::fields(character).get<UObject*>(u"m_CharacterVisualsDefinition"));
    UObject* armor = item != nullptr && item->GetPropertyByNameInChain(u"m_ArmorVisualDefinition") != nullptr
                         ? defaults_of(E::fields(item).get<UObject*>(u"m_ArmorVisualDefinition"))
                         : nullptr;
    for (const char16_t* parameter : kClothingParameters) {
        // The armor's choice comes first, then the character's own, then "None". For the hero in
        // Grd_Armor, Boots becomes Grd_Armor_Boots, Pants stays NH_Pants and Belt becomes "None".
        std::u16string value = armor != nullptr ? E::fields(armor).ref<FString>(parameter).ToStdString() : std::u16string();
        if (value.empty() && own != nullptr) value = E::fields(own).ref<FString>(parameter).ToStdString();
        // A value is written even for an unused part, because the map still holds the previous
        // outfit. After Grd_Armor is taken off, "Hands" would otherwise keep Grd_Armor_Gloves. The
        // head is not in the list and stays as it was.
        FString key{std::u16string(parameter)};
        *reinterpret_cast<FString*>(string_map(instance, u"SelectedOptions").FindOrAdd(&key)) = FString(value.empty() ? std::u16string(u"None") : value);
    }
    // This only requests the update. The old mesh stays on the body until step_updates has counted
    // down the frames, so a caller must not expect the new one on return.
    E::call_function(instance, u"UpdateSkeletalMeshAsync", [](E::Parms& p) {
        p.set_bool(u"bIgnoreCloseDist", false);
        p.set_bool(u"bForceHighPriority", true);
    });
}

}  // namespace VekSim
