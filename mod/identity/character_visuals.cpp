/*
 * Builds private copies of a character's visuals objects and writes an identity into them. A
 * definition clone takes its identity from one definition and its equipment from another, the head
 * option is selected on the customizable object instance, and the visuals component is then
 * pointed at the instance, definitions and assets. Writes are followed by a read or by a
 * comparison, and a mismatch makes the step fail. A false result does not mean that nothing was
 * written, because earlier writes of the same step are not undone.
 */
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/identity_definitions.hpp"

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr EObjectFlags kTransient = static_cast<EObjectFlags>(64);

// clone_visual_definition compares its copy count with the literal 8, so a name added or removed
// here needs that number changed too.
constexpr std::u16string_view kIdentityProperties[] = {u"m_HasPreBakedSK", u"m_PreBakedName", u"m_UpperTeethOffset",
                                                       u"m_CharacterVisualFeatures", u"m_MutableAsset", u"m_MutableAssetPath",
                                                       u"m_GTOAssetPath", u"m_PreBakedSKsPath"};
// A definition need not have all of these: a slot missing from both the definition and its clone
// is skipped without counting as a failure.
constexpr std::u16string_view kEquipmentSlots[] = {
    u"Clothes", u"Shirt",          u"Armor",          u"Forearm_L",      u"Forearm_R", u"hand_l", u"hand_r", u"Hands",
    u"Belt",    u"Bag",            u"Pants",          u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L",
    u"Boot_R",  u"Boots",          u"Skirt",          u"Fur",            u"Necklace",  u"Accessories", u"Poncho"};

UObject* class_default_of(UObject* maybe_class) {
    if (!is_live_object(maybe_class) || !maybe_class->IsA(UClass::StaticClass())) return nullptr;
    return static_cast<UClass*>(maybe_class)->GetDefaultObject();
}

}  // namespace

// Refuses properties that differ in size, array dimension or property class, because the copy
// below runs with the destination's property on the source's memory.
bool copy_named_property(UObject* source, UObject* destination, std::u16string_view name) {
    if (!is_live_object(source) || !is_live_object(destination)) return false;
    try {
        FProperty* from = find_class_property_checked(source, name);
        FProperty* to = find_class_property_checked(destination, name);
        if (from == nullptr || to == nullptr) return false;
        if (from->GetSize() != to->GetSize() || from->GetArrayDim() != to->GetArrayDim()) return false;
        if (from->GetClass() != to->GetClass()) return false;  // a value is only copied into its own kind
        // Copies all elements of a fixed array and uses the type's own assignment, so strings and
        // containers get their own storage instead of sharing the source's.
        to->CopyCompleteValue(to->ContainerPtrToValuePtr<void>(destination), from->ContainerPtrToValuePtr<void>(source));
        return true;
    } catch (...) {
        return false;
    }
}

UObject* create_private_visuals_component(UObject* component, UObject* outer) {
    if (!is_live_object(component) || !is_live_object(outer)) return nullptr;
    try {
        UClass* cls = component->GetClassPrivate();
        const std::u16string class_name = cls->GetFullName();
        // The searched text has 25 characters, so the length test drops only names that could not
        // contain it.
        if (class_name.size() <= 24 || class_name.find(u"CharacterVisualsComponent") == std::u16string::npos) return nullptr;
        // Only the class is taken from the given component. No template is passed, so the values
        // start from the class defaults and the identity has to be written afterwards.
        UObject* copy = NewObject(outer, cls, FName(), kTransient);
        if (!is_live_object(copy) || copy == component) return nullptr;
        // Rooting keeps the garbage collector from freeing the object while nothing in the engine
        // refers to it. This function does not unroot it again.
        pin_object_in_root_set(copy);
        set_bool_property_by_name(copy, u"bAutoActivate", false);
        return copy;
    } catch (...) {
        return nullptr;
    }
}

// Constructs a clone, overwrites its identity from the source, copies the equipment again from the
// definition and compares each value. The counters are filled on failure as well, so a caller can
// see how far it got. Unlike the component above, the clone is not rooted here.
VisualDefinitionClone clone_visual_definition(UObject* outer, UObject* definition, UObject* source) {
    VisualDefinitionClone result;
    if (!is_live_object(outer) || !is_live_object(definition) || !is_live_object(source)) return result;
    try {
        UClass* cls = definition->GetClassPrivate();
        if (!is_live_object(cls)) return result;
        FStaticConstructObjectParameters params;
        params.Class = cls;
        params.Outer = outer;
        params.SetFlags = kTransient;
        // The template gives the clone all of the definition's values, so properties outside the
        // two name lists follow the definition.
        params.Template = definition;
        UObject* clone = UObjectGlobals::StaticConstructObject(params);
        if (!is_live_object(clone) || clone == definition || clone == source) return result;
        bool ok = true;
        for (auto name : kIdentityProperties) {
            if (!copy_named_property(source, clone, name) || !property_values_identical(source, clone, name)) {
                // One missing identity property decides the result, so the loop stops; the slot
                // loop below still runs to complete its counters.
                ok = false;
                break;
            }
            ++result.identity_copies;
        }
        for (auto name : kEquipmentSlots) {
            FProperty* a = find_property_in_chain(definition, name);
            FProperty* b = find_property_in_chain(clone, name);
            if (a == nullptr && b == nullptr) continue;
            ++result.slots_present;
            // A slot that exists on one side only, or with another layout, counts as present but
            // not as copied, which rules out the clone.
            if (a == nullptr || b == nullptr || a->GetElementSize() != b->GetElementSize() || a->GetArrayDim() != b->GetArrayDim()) {
                ok = false;
                continue;
            }
            if (copy_named_property(definition, clone, name) && property_values_identical(definition, clone, name))
                ++result.slots_copied;
            else
                ok = false;
        }
        const auto prebaked = read_string_property(clone, u"m_PreBakedName");
        const auto mutable_asset = read_string_property(clone, u"m_MutableAsset");
        const bool features = class_default_of(get_object_property_by_name(clone, u"m_CharacterVisualFeatures")) != nullptr;
        // The clone is handed out only if all counts agree and its prebaked name, mutable asset
        // and features class are usable. With 14 slots present and 13 copied, the result holds the
        // counters and a null clone.
        if (ok && result.identity_copies == 8 && result.slots_present == result.slots_copied && prebaked && !prebaked->empty() &&
            mutable_asset && !mutable_asset->empty() && features)
            result.clone = clone;
    } catch (...) {
        result.clone = nullptr;
    }
    return result;
}

bool read_identity_definition_name(UObject* definition, UObject* instance, std::uint8_t head_index, std::u16string& out) {
    out.clear();
    if (!is_live_object(definition) || !is_live_object(instance)) return false;
    // Flagged heads keep the option the instance already has, and nothing is written for them. If
    // that option is unreadable, empty or "none" in any letter case, a placeholder text is
    // answered, still with true.
    if (head_index >= 1 && head_index <= 76 && head_preset_flag(head_index)) {
        auto current = get_int_parameter_selected_option(instance, u"Head");
        const bool usable = current && !current->empty() && lowercase_wide(*current) != u"none";
        out = usable ? *current : u"<identity-definition>";
        return true;
    }
    const std::u16string_view option = head_preset_name(head_index);
    if (option.empty()) return false;
    // The definition's map is written before the instance, so a failure in the later steps leaves
    // the new entry in the map.
    if (!set_string_map_entry(definition, u"m_CurrentEnumProperties", u"Head", option)) return false;
    if (!set_int_parameter_selected_option(instance, u"Head", option)) return false;
    auto selected = get_int_parameter_selected_option(instance, u"Head");
    // Compares exactly, letter case included, so an option the instance did not take makes the
    // call fail.
    if (!selected || *selected != option) return false;
    out = *selected;
    return true;
}

bool read_character_visuals_identity(UObject* component, UObject* instance, UObject* character_definition,
                                     UObject* visuals_definition, std::u16string_view face_name, bool named) {
    if (!is_live_object(component) || !is_live_object(instance) || !is_live_object(character_definition) ||
        !is_live_object(visuals_definition) || face_name.empty())
        return false;
    const std::u16string prebaked = read_string_property(visuals_definition, u"m_PreBakedName").value_or(u"");
    UObject* features = class_default_of(get_object_property_by_name(visuals_definition, u"m_CharacterVisualFeatures"));
    // A named identity needs both a prebaked name and a features default object. For others either
    // may be missing, and an empty prebaked name is then written.
    if (named && (prebaked.empty() || !is_live_object(features))) return false;
    if (!set_pointer_property_by_name(component, u"m_CustomizableObjectInstance", instance) ||
        !set_pointer_property_by_name(component, u"m_charDef", character_definition) ||
        !set_pointer_property_by_name(component, u"m_currentVisualsDefinition", visuals_definition) ||
        !set_bool_property_by_name(component, u"m_IsPlayer", !named) || !set_string_property(component, u"m_faceName", face_name) ||
        !set_string_property(component, u"m_PrebakedMeshName", prebaked))
        return false;
    if (is_live_object(features) && !set_pointer_property_by_name(component, u"VisualFeaturesDefinition", features)) return false;
    // A failed read gives an empty optional, which is unequal to any text, so an unreadable face
    // name counts as a mismatch.
    if (read_string_property(component, u"m_faceName") != std::u16string(face_name) ||
        get_object_property_by_name(component, u"m_CustomizableObjectInstance") != instance ||
        get_object_property_by_name(component, u"m_charDef") != character_definition ||
        get_object_property_by_name(component, u"m_currentVisualsDefinition") != visuals_definition)
        return false;
    if (named) {
        return read_string_property(component, u"m_PrebakedMeshName") == prebaked &&
               get_object_property_by_name(component, u"VisualFeaturesDefinition") == features;
    }
    // Only identities that are not named end with this call, and its success becomes the result.
    return call_ufunction_without_params(component, u"PreloadGTO");
}

bool identity_assets_ready(const IdentityAssetSet& set) {
    return is_live_object(set.customizable_object) && is_live_object(set.gto_object) && is_live_object(set.baked_mesh) &&
           is_safe_game_asset_path(set.mutable_path) && is_safe_game_asset_path(set.gto_path) &&
           is_safe_game_asset_path(set.prebaked_path);
}

bool read_identity_mutable_assets(UObject* component, const IdentityAssetSet& set) {
    if (!is_live_object(component) || !identity_assets_ready(set)) return false;
    // Each reference takes the engine's path of its object and must read back as the set's path.
    if (!set_soft_object_reference_property_by_name(component, u"m_CustomizableObject", set.customizable_object, set.mutable_path) ||
        !set_pointer_property_by_name(component, u"m_LoadedCustomizableObject", set.customizable_object) ||
        !set_soft_object_reference_property_by_name(component, u"m_gtoPtr", set.gto_object, set.gto_path) ||
        !set_soft_object_reference_property_by_name(component, u"m_BakedSkeletalMesh", set.baked_mesh, set.prebaked_path))
        return false;
    // Reads the direct pointer back as well, since the path check covers only the soft references.
    return read_object_property(component, u"m_LoadedCustomizableObject") == set.customizable_object;
}

}  // namespace VekMP
