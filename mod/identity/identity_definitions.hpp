// Character definitions and visual definitions of an identity: the skin catalogue, skin to body
// preset, the character definition of a body preset or skin, the visuals definition of a character
// definition and of an armor class, and the prebaked assets (GTO object, prebaked mesh) of a named
// face.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct SkinCatalogEntry {
    std::string_view key;
    std::u16string_view definition_class;
};
// Row n - 1 is skin index n (1..32).
extern const std::array<SkinCatalogEntry, 32> kSkinCatalog;

// The body preset of an identity: the body index when body and head are known, else the body row
// whose key is the skin's key (0 for none).
std::uint8_t map_skin_to_body_index(bool body_head_known, std::uint8_t body, bool skin_known, std::uint8_t skin);
RC::Unreal::UObject* resolve_skin_character_definition(std::uint8_t skin, RC::Unreal::UObject* fallback);
RC::Unreal::UObject* find_character_definition(std::uint8_t body, bool skin_known, std::uint8_t skin, RC::Unreal::UObject* fallback);
// The class default object of the definition's "m_CharacterVisualsDefinition" class.
RC::Unreal::UObject* character_visuals_definition(RC::Unreal::UObject* character_definition);
// The visual definition of an armor item class ("Sld_Armor"), cached by name while it lives.
RC::Unreal::UObject* armor_visual_definition_for_class(std::u16string_view armor_class);
// The armor item class name of armor index 1..24; empty otherwise.
std::u16string_view armor_class_name(std::uint8_t armor_index);
// The face name of body preset 1..154 ("NH" for 0; empty for an index above 154).
std::u16string_view identity_face_name(std::uint8_t body_index);

// A safe "/Game/" path a visual definition's soft pointer function returns for a face name, or
// empty with the word that tells why ("resolved" on success).
struct SoftPathResolution {
    std::u16string value;
    std::u16string status;
};
SoftPathResolution resolve_identity_face_name(RC::Unreal::UObject* visual_definition, std::u16string_view function_name,
                                              std::u16string_view face_name);

struct IdentityAssetResolution {
    RC::Unreal::UObject* gto_object = nullptr;
    RC::Unreal::UObject* baked_mesh = nullptr;
    std::u16string gto_path;
    std::u16string prebaked_path;
    std::optional<std::u16string> gto_readback;
    std::optional<std::u16string> prebaked_readback;
    // The customizable object at the definition's "m_MutableAssetPath" (null when it does not load
    // or is not that customizable object) and its own path.
    RC::Unreal::UObject* customizable_object = nullptr;
    std::u16string mutable_path;
    std::u16string status;
};
// Loads (and pins) the GTO object and the prebaked mesh of a face, at the paths the visual
// definition's functions give (its folders when they give no safe one), each read back against its
// path.
IdentityAssetResolution resolve_identity_prebaked_assets(RC::Unreal::UObject* visual_definition, std::u16string_view face_override);
bool prebaked_assets_complete(const IdentityAssetResolution& resolution);
// The customizable object of a face's body family (`gender_mesh_prefixes`), which sits in the
// folder of `own_instance`'s customizable object: the one the visuals definition holds for that
// path, else the one loaded from it (read back to its package); `path` gets its own path. Null
// (and an empty path) when neither is that customizable object.
RC::Unreal::UObject* find_family_customizable_object(RC::Unreal::UObject* definition, RC::Unreal::UObject* own_instance,
                                                     std::u16string_view face, std::u16string& path);

// Points a soft object reference property at `target`: its weak part at the object and its path
// at the object's own path as the engine names it; true only when the path read back equals
// `expected_path` exactly (a path differing only in letter case is written but reported false).
bool set_soft_object_reference_property_by_name(RC::Unreal::UObject* object, std::u16string_view property_name,
                                                RC::Unreal::UObject* target, std::u16string_view expected_path);

}  // namespace VekMP
