/*
 * Turns small body, skin and armor numbers into live definition objects, and those into loaded,
 * checked assets. A number picks a table row, the row names a class, and the class's default
 * object serves as the definition; further definitions are reached through properties that hold a
 * class. A visual definition is then asked through its own functions for asset paths, which are
 * loaded and compared with the path read back from the object. Failures come back as null, an
 * empty path or a status text, and only the armor lookup keeps results between calls.
 */
#include "mod/identity/identity_definitions.hpp"

#include <unordered_map>
#include <vector>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/engine/engine_class_lookup.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UClass;
using RC::Unreal::UObject;

// The skin characters of the game's character list; the keys follow the body presets. Eighteen
// of them are named characters with a body preset of their own; the other fourteen have none.
const std::array<SkinCatalogEntry, 32> kSkinCatalog{{
    {"saturas", u"CharacterDefinition_Human_NC_KDW_Saturas_600"},
    {"lee", u"CharacterDefinition_Human_NC_SLD_Lee_700"},
    {"gorn", u"CharacterDefinition_Human_NC_SLD_Gorn_699"},
    {"lares", u"CharacterDefinition_Human_NC_ORG_Lares_801"},
    {"cronos", u"CharacterDefinition_Human_NC_KDW_Cronos_604"},
    {"scar", u"CharacterDefinition_Human_OC_EBR_Scar_101"},
    {"arto", u"CharacterDefinition_Human_OC_EBR_Arto_102"},
    {"guard_01", u"CharacterDefinition_Human_OC_GRD_Guard_01"},
    {"guard_02", u"CharacterDefinition_Human_OC_GRD_Guard_02"},
    {"thorus", u"CharacterDefinition_Human_OC_GRD_Thorus_200"},
    {"diego", u"CharacterDefinition_Human_OC_STT_Diego"},
    {"milten", u"CharacterDefinition_Human_OC_KDF_Milten"},
    {"corristo", u"CharacterDefinition_Human_OC_KDF_Corristo_402"},
    {"raven", u"CharacterDefinition_Human_OC_EBR_Raven_105"},
    {"mercenary_01", u"CharacterDefinition_Human_NC_SLD_Mercenary_01"},
    {"mercenary_05", u"CharacterDefinition_Human_NC_SLD_Mercenary_05"},
    {"mercenary_09", u"CharacterDefinition_Human_NC_SLD_Mercenary_09"},
    {"rogue_03", u"CharacterDefinition_Human_NC_ORG_Rogue_03"},
    {"novice_02", u"CharacterDefinition_Human_SC_NOV_Novice_02"},
    {"templar_04", u"CharacterDefinition_Human_SC_TPL_Templar_04"},
    {"digger_07", u"CharacterDefinition_Human_OC_VLK_Digger_07"},
    {"shadow_06", u"CharacterDefinition_Human_OC_STT_Shadow_06"},
    {"gomez", u"CharacterDefinition_Human_OC_EBR_Gomez_100"},
    {"cor_kalom", u"CharacterDefinition_Human_SC_GUR_CorKalom_1201"},
    {"yberion", u"CharacterDefinition_Human_SC_GUR_YBerion_1200"},
    {"cor_angar", u"CharacterDefinition_Human_SC_GUR_CorAngar_1202"},
    {"lester", u"CharacterDefinition_Human_SC_NOV_Lester"},
    {"fisk", u"CharacterDefinition_Human_OC_STT_Fisk_311"},
    {"whistler", u"CharacterDefinition_Human_OC_STT_Whistler_309"},
    {"templar_07", u"CharacterDefinition_Human_SC_TPL_Templar_07"},
    {"rogue_05", u"CharacterDefinition_Human_NC_ORG_Rogue_05"},
    {"xardas", u"CharacterDefinition_Human_XT_DMB_Xardas_404_Sleeper"},
}};

namespace {

// Keys that `map_skin_to_body_index` answers with 0 even if a body preset has the same key; 0 is
// the index for which `identity_face_name` gives "NH".
bool reserved_key(std::string_view key) { return key == "default" || key == "nameless_hero" || key == "hero"; }

// The default object is shared by the whole class, not a fresh instance, so callers should read it
// and not write to it.
UObject* live_default_of_class(std::u16string_view name) {
    UClass* cls = resolve_prefixed_class(name, true);
    if (!is_live_object(cls)) return nullptr;
    UObject* defaults = cls->GetDefaultObject();
    return is_live_object(defaults) ? defaults : nullptr;
}

UObject* default_of_class_property(UObject* object, std::u16string_view property) {
    UObject* value = read_object_property(object, property);
    // The property must hold a class, not an instance; this test is what makes the cast below
    // valid. Exceptions are left to the callers, which catch them.
    if (!is_live_object(value) || !value->IsA(UClass::StaticClass())) return nullptr;
    UObject* defaults = static_cast<UClass*>(value)->GetDefaultObject();
    return is_live_object(defaults) ? defaults : nullptr;
}

// Loads and pins an asset; the object when its own path matches `path` ignoring letter case.
UObject* load_verified(std::u16string& path, std::optional<std::u16string>& readback, std::u16string& status,
                       std::u16string_view load_failed, std::u16string_view readback_failed) {
    UObject* object = load_soft_object_path(path);
    if (!is_live_object(object)) {
        status = load_failed;
        return nullptr;
    }
    readback = asset_path_of_object(object);
    // No package match here: an object named "0" in the right package is refused. The read-back
    // stays filled on refusal, so the caller can see what was loaded.
    if (!readback_path_matches(readback, path, false)) {
        status = readback_failed;
        return nullptr;
    }
    // The caller's path takes the engine's letter case, which matters to the exact comparison in
    // `set_soft_object_reference_property_by_name`.
    path = *readback;
    return object;
}

// The customizable object at `path`, loaded, its read-back path matching (its package is enough)
// and kept when it is that customizable object (pinned); `actual` then holds its own path.
UObject* load_customizable_object(std::u16string_view path, std::u16string& actual) {
    actual.clear();
    if (!is_safe_game_asset_path(path)) return nullptr;
    UObject* object = load_soft_object_path(path);
    const std::optional<std::u16string> readback = is_live_object(object) ? asset_path_of_object(object) : std::nullopt;
    // The path is compared first because `object_class_matches` pins what it accepts; `actual` is
    // filled only after both tests pass.
    if (!readback_path_matches(readback, path, true) || object_class_matches(object, path) == nullptr) return nullptr;
    actual = *readback;
    return object;
}

}  // namespace

// A known body wins and is returned as given, without a range check. Otherwise the 1-based skin is
// translated by key: skin 2 is "lee", and if that key sits at position 4 of `kBodyPresets` the
// answer is 5. Skin 0, skin 33 and characters without a preset all give 0.
std::uint8_t map_skin_to_body_index(bool body_head_known, std::uint8_t body, bool skin_known, std::uint8_t skin) {
    if (body_head_known) return body;
    if (!skin_known || skin == 0 || skin > kSkinCatalog.size()) return 0;
    const std::string_view key = kSkinCatalog[skin - 1].key;
    if (reserved_key(key)) return 0;
    for (std::size_t i = 0; i < kBodyPresets.size(); ++i)
        if (kBodyPresets[i].key == key) return static_cast<std::uint8_t>(i + 1);
    return 0;
}

// The fallback serves skin 0 only. A number past the catalog, or a class that cannot be resolved,
// gives null, so a failed lookup is not mistaken for the fallback character.
UObject* resolve_skin_character_definition(std::uint8_t skin, UObject* fallback) {
    if (skin == 0) return is_live_object(fallback) ? fallback : nullptr;
    if (skin > kSkinCatalog.size()) return nullptr;
    return live_default_of_class(kSkinCatalog[skin - 1].definition_class);
}

// The body decides first, then the skin, then the fallback. Once the body is 1..74 the answer
// comes from its row alone: a failed lookup there returns null and does not go on to the skin or
// the fallback. Body 0 or above 74 counts as no body.
UObject* find_character_definition(std::uint8_t body, bool skin_known, std::uint8_t skin, UObject* fallback) {
    if (body >= 1 && body <= 74) {
        // No other bound is checked, so `kBodyPresets` must keep at least 74 rows.
        const BodyPresetEntry& row = kBodyPresets[body - 1];
        if (!row.name.empty()) {
            const std::u16string name = u"CharacterDefinition_Human_" + std::u16string(row.name);
            if (UObject* found = live_default_of_class(name)) return found;
            // Some definition classes carry this suffix, as the "xardas" row of the skin catalog
            // does, so a name that fails plain is tried once more with it.
            return live_default_of_class(name + u"_Sleeper");
        }
        if (row.key == "default" || row.key == "nameless_hero") return nullptr;
        // A preset without a name borrows the definition of the skin with the same key. The number
        // passed on is at least 1, so the null fallback is never consulted.
        for (std::size_t i = 0; i < kSkinCatalog.size(); ++i)
            if (kSkinCatalog[i].key == row.key) return resolve_skin_character_definition(static_cast<std::uint8_t>(i + 1), nullptr);
        return nullptr;
    }
    if (skin_known && skin != 0) return resolve_skin_character_definition(skin, fallback);
    return is_live_object(fallback) ? fallback : nullptr;
}

UObject* character_visuals_definition(UObject* character_definition) {
    if (!is_live_object(character_definition)) return nullptr;
    try {
        return default_of_class_property(character_definition, u"m_CharacterVisualsDefinition");
    } catch (...) {
        return nullptr;
    }
}

// Goes from the armor class's default object to the class in its visual property, and from there
// to that class's default object. Only successes are cached, so an armor class that could not be
// resolved yet is looked up again on the next call.
UObject* armor_visual_definition_for_class(std::u16string_view armor_class) {
    static std::unordered_map<std::u16string, UObject*> cache;
    if (armor_class.empty()) return nullptr;
    const std::u16string key(armor_class);
    // The map does not keep its objects alive, so a hit counts only while the object is live;
    // otherwise the lookup runs again and replaces the entry.
    if (auto it = cache.find(key); it != cache.end() && is_live_object(it->second)) return it->second;
    try {
        UObject* defaults = live_default_of_class(armor_class);
        if (defaults == nullptr) return nullptr;
        UObject* definition = default_of_class_property(defaults, u"m_ArmorVisualDefinition");
        if (definition == nullptr) return nullptr;
        cache[key] = definition;
        return definition;
    } catch (...) {
        return nullptr;
    }
}

// Indices start at 1. Zero or a number past the table gives an empty name, which
// `armor_visual_definition_for_class` answers with null.
std::u16string_view armor_class_name(std::uint8_t armor_index) {
    if (armor_index < 1 || armor_index > kArmorItems.size()) return {};
    return kArmorItems[armor_index - 1].class_name;
}

// The result can be empty for a number past the table and also for a preset without a name. Passed
// as the face override of `resolve_identity_prebaked_assets`, an empty name selects the
// definition's own prebaked name.
std::u16string_view identity_face_name(std::uint8_t body_index) {
    if (body_index == 0) return u"NH";
    if (body_index > kBodyPresets.size()) return {};
    return kBodyPresets[body_index - 1].name;
}

// Calls a function of the definition by name, with a parameter block laid out from the function's
// reflected properties. Offsets, sizes and types are all checked before anything is written or
// called, since a wrong layout would write outside the block or over another parameter. The path
// is non-empty only with the status "resolved"; otherwise the status says which step stopped.
SoftPathResolution resolve_identity_face_name(UObject* visual_definition, std::u16string_view function_name, std::u16string_view face_name) {
    const auto fail = [](std::u16string_view status) { return SoftPathResolution{{}, std::u16string(status)}; };
    try {
        if (!is_live_object(visual_definition)) return fail(u"definition-invalid");
        if (function_name.empty()) return fail(u"function-name-invalid");
        RC::Unreal::UFunction* function = visual_definition->GetFunctionByNameInChain(std::u16string(function_name).c_str());
        if (function == nullptr) return fail(u"function-missing");
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 512) return fail(u"params-invalid");
        // Whole 8-byte words, set up as the function's parameters and torn down on every exit.
        std::vector<std::uint64_t> words((static_cast<std::size_t>(size) + 7) / 8, 0);
        auto* block = reinterpret_cast<std::uint8_t*>(words.data());
        // The parameters must be constructed before the face name is assigned, because assigning
        // to a string releases whatever it held before.
        function->InitializeStruct(block);
        // Declared after the buffer, so it is destroyed first and the parameters are torn down
        // while their memory still exists. Exceptions are swallowed because one leaving a
        // destructor would end the program.
        struct Teardown {
            RC::Unreal::UFunction* function;
            std::uint8_t* block;
            ~Teardown() {
                try {
                    function->DestroyStruct(block);
                } catch (...) {
                }
            }
        } teardown{function, block};
        // The size rounded up to whole words: 20 parameter bytes give 3 words, so 24.
        const std::int64_t length = static_cast<std::int64_t>(words.size() * 8);
        const auto parameter = [function](const char16_t* name) {
            // Looks the name up without registering a new one. Engine names ignore letter case, so
            // "facename" also finds a parameter spelled "FaceName".
            return function->FindPropertyByName(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
        };
        RC::Unreal::FProperty* ret = parameter(u"ReturnValue");
        if (ret == nullptr) return fail(u"return-property-missing");
        const std::int64_t ret_size = static_cast<std::int64_t>(ret->GetElementSize()) * ret->GetArrayDim();
        if (ret->GetOffset_Internal() < 0 || ret_size < soft_object_path_slot_size()) return fail(u"return-layout-invalid");
        if (ret->GetOffset_Internal() + ret_size > length) return fail(u"return-buffer-invalid");
        if (face_name.empty() || face_name.size() > 128) return fail(u"face-name-invalid");
        RC::Unreal::FProperty* face = parameter(u"facename");
        if (face == nullptr) return fail(u"face-property-missing");
        const std::int64_t face_size = static_cast<std::int64_t>(face->GetElementSize()) * face->GetArrayDim();
        // A string takes 16 bytes, a pointer and two 32-bit counts. The type test matters as much
        // as the size, since the assignment below treats the memory as a constructed string.
        if (face->GetOffset_Internal() < 0 || face_size < 16 || !face->IsA<RC::Unreal::FStrProperty>()) return fail(u"face-layout-invalid");
        if (length - face->GetOffset_Internal() < 16) return fail(u"face-buffer-invalid");
        *reinterpret_cast<RC::Unreal::FString*>(block + face->GetOffset_Internal()) = RC::Unreal::FString{std::u16string(face_name)};
        if (!try_process_event(visual_definition, function, block)) return fail(u"call-failed");
        // Skips the 8-byte weak pointer at the front of the returned soft reference; the path
        // comes after it.
        const auto* path = reinterpret_cast<const RC::Unreal::FSoftObjectPath*>(block + ret->GetOffset_Internal() + 8);
        RC::Unreal::FString text = path->ToString();
        std::u16string value;
        // The count includes the terminating zero, so 1 means empty and a path of 5 characters
        // counts 6; the copy leaves the terminator out.
        if (text.GetArrayNum() > 1 && text.GetCharArray() != nullptr)
            value = normalize_game_object_path(std::u16string(*text, static_cast<std::size_t>(text.GetArrayNum() - 1)));
        if (value.empty() || !is_safe_game_asset_path(value)) return fail(u"path-rejected");
        return SoftPathResolution{value, u"resolved"};
    } catch (...) {
        return fail(u"exception");
    }
}

// Works in order: names and folders from the definition, the two paths, the two loads, then the
// optional customizable object. An early stop leaves the fields found so far filled, so a caller
// should test the result with `prebaked_assets_complete` and not by a single pointer.
IdentityAssetResolution resolve_identity_prebaked_assets(UObject* visual_definition, std::u16string_view face_override) {
    IdentityAssetResolution r;
    if (!is_live_object(visual_definition)) {
        r.status = u"visual-definition-invalid";
        return r;
    }
    try {
        const std::u16string prebaked = read_string_property(visual_definition, u"m_PreBakedName").value_or(u"");
        const std::u16string gto_folder = read_string_property(visual_definition, u"m_GTOAssetPath").value_or(u"");
        const std::u16string sk_folder = read_string_property(visual_definition, u"m_PreBakedSKsPath").value_or(u"");
        // An override replaces the face in both paths, but the folders still come from this
        // definition.
        const std::u16string face = face_override.empty() ? prebaked : std::u16string(face_override);
        if (face.empty() || face.size() > 128 || gto_folder.empty() || sk_folder.empty()) {
            r.status = u"identity-prebaked-metadata-incomplete";
            return r;
        }
        // The definition's own functions name the paths; its folders stand in when they give none.
        const SoftPathResolution gto = resolve_identity_face_name(visual_definition, u"GetGTOAssetSoftPtr", face);
        const SoftPathResolution baked = resolve_identity_face_name(visual_definition, u"GetPrebakedSKsAssetSoftPtr", face);
        r.gto_path = is_safe_game_asset_path(gto.value) ? gto.value : normalize_identity_asset_path(gto_folder, u"GTO_" + face);
        r.prebaked_path = is_safe_game_asset_path(baked.value) ? baked.value : normalize_identity_asset_path(sk_folder, face + u"/SK_" + face);
        if (!is_safe_game_asset_path(r.gto_path)) {
            // Reached only when the folder gave no usable path either; the ending tells why the
            // function gave none, as in "identity-gto-path-function-missing".
            r.status = u"identity-gto-path-" + gto.status;
            return r;
        }
        if (!is_safe_game_asset_path(r.prebaked_path)) {
            r.status = u"identity-prebaked-path-" + baked.status;
            return r;
        }
        r.gto_object = load_verified(r.gto_path, r.gto_readback, r.status, u"identity-gto-load-failed", u"identity-gto-readback-failed");
        // The mesh is not loaded when this asset fails, so the status keeps the first reason.
        if (r.gto_object == nullptr) return r;
        r.baked_mesh = load_verified(r.prebaked_path, r.prebaked_readback, r.status, u"identity-prebaked-load-failed",
                                     u"identity-prebaked-readback-failed");
        if (r.gto_object != nullptr && r.baked_mesh != nullptr) r.status = u"identity-prebaked-assets-ready";
        // The customizable object of the definition's body family; its read-back may name the
        // package only.
        const std::u16string mutable_path =
            normalize_game_object_path(read_string_property(visual_definition, u"m_MutableAssetPath").value_or(u""));
        // Optional: when it cannot be loaded the pointer stays null and the status stays ready.
        if (r.baked_mesh != nullptr) r.customizable_object = load_customizable_object(mutable_path, r.mutable_path);
    } catch (...) {
        r.status = u"exception";
    }
    return r;
}

// Finds the men's or women's customizable object beside the one the player's own instance uses, so
// no folder is written into the code. With an own path "/Game/X/MO_Player.MO_Player" and the face
// "female_01" it looks for "/Game/X/MO_CharactersWomen.MO_CharactersWomen". Without a live
// instance there is no folder to start from, and the result is null.
UObject* find_family_customizable_object(UObject* definition, UObject* own_instance, std::u16string_view face, std::u16string& path) {
    path.clear();
    try {
        UObject* own = is_live_object(own_instance) ? call_ufunction_returning_object(own_instance, u"GetCustomizableObject") : nullptr;
        const std::optional<std::u16string> own_path = is_live_object(own) ? asset_path_of_object(own) : std::nullopt;
        if (!own_path) return nullptr;
        // Searches backwards from the dot, so the slash found is the one that ends the package's
        // folder.
        const std::size_t folder_end = own_path->rfind(u'/', own_path->find(u'.'));
        if (folder_end == std::u16string::npos) return nullptr;
        const std::u16string family = gender_mesh_prefixes(face);
        const std::u16string expected = own_path->substr(0, folder_end + 1) + family + u"." + family;
        // An object the definition already holds is preferred, which saves a load; if there is
        // none, or its path cannot be read, the expected path is loaded.
        if (UObject* held = find_identity_customizable_object(definition, expected)) {
            path = asset_path_of_object(held).value_or(u"");
            if (!path.empty()) return held;
        }
        return load_customizable_object(expected, path);
    } catch (...) {
        path.clear();
        return nullptr;
    }
}

// Judges the objects and paths, not the status text. Liveness is tested anew on each call, so a
// result kept for some time can stop being complete. The customizable object is not required.
bool prebaked_assets_complete(const IdentityAssetResolution& r) {
    return is_live_object(r.gto_object) && is_live_object(r.baked_mesh) && is_safe_game_asset_path(r.gto_path) &&
           is_safe_game_asset_path(r.prebaked_path);
}

// Succeeds only when the path read back from the property equals `expected_path` exactly. Letter
// case counts here, so pass the engine's own spelling, as left by `load_verified`. False can also
// follow a write that went through but read back differently, so it does not mean the property is
// unchanged.
bool set_soft_object_reference_property_by_name(UObject* object, std::u16string_view property_name, UObject* target,
                                                std::u16string_view expected_path) {
    if (property_name.empty() || !is_live_object(object) || !is_live_object(target) || !is_safe_game_asset_path(expected_path))
        return false;
    try {
        // The path written comes from the target itself; `expected_path` serves only for the
        // comparison afterwards.
        const std::u16string engine_path(target->GetPathName());
        if (engine_path.empty() || !set_soft_object_property(object, property_name, target, engine_path)) return false;
        const std::optional<std::u16string> readback = read_soft_object_path_property(object, property_name);
        return readback.has_value() && *readback == expected_path;
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
