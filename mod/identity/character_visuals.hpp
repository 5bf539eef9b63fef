// Identity writes on the game's character visuals: the head option of a customizable object
// instance, private copies of a visuals definition and of a visuals component, property copies
// between objects, and the identity properties of a visuals component, each read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Copies the whole value of a property that both objects have with the same kind, size and
// dimension.
bool copy_named_property(RC::Unreal::UObject* source, RC::Unreal::UObject* destination, std::u16string_view name);

// A transient, rooted copy of a character visuals component (auto-activation off), or null.
RC::Unreal::UObject* create_private_visuals_component(RC::Unreal::UObject* component, RC::Unreal::UObject* outer);

struct VisualDefinitionClone {
    RC::Unreal::UObject* clone = nullptr;
    std::int32_t identity_copies = 0;
    std::int32_t slots_present = 0;
    std::int32_t slots_copied = 0;
};
// A private copy of a visuals definition: the identity properties from `source`, the equipment
// slots from `definition`; no clone unless every copy was verified.
VisualDefinitionClone clone_visual_definition(RC::Unreal::UObject* outer, RC::Unreal::UObject* definition,
                                              RC::Unreal::UObject* source);

// Selects the head option of head index 0..76 (named heads keep theirs) and answers its name.
bool read_identity_definition_name(RC::Unreal::UObject* definition, RC::Unreal::UObject* instance, std::uint8_t head_index,
                                   std::u16string& out);

// The assets behind an identity: objects and their safe "/Game/" object paths.
struct IdentityAssetSet {
    RC::Unreal::UObject* customizable_object = nullptr;
    RC::Unreal::UObject* gto_object = nullptr;
    RC::Unreal::UObject* baked_mesh = nullptr;
    std::u16string mutable_path;
    std::u16string gto_path;
    std::u16string prebaked_path;
};
// The three objects live and the three paths safe game asset paths.
bool identity_assets_ready(const IdentityAssetSet& set);

// Points the visuals component at the set's customizable object, GTO and baked mesh and verifies
// the references by their paths.
bool read_identity_mutable_assets(RC::Unreal::UObject* component, const IdentityAssetSet& set);

// Writes the identity properties of a character visuals component and verifies them.
bool read_character_visuals_identity(RC::Unreal::UObject* component, RC::Unreal::UObject* instance,
                                     RC::Unreal::UObject* character_definition, RC::Unreal::UObject* visuals_definition,
                                     std::u16string_view face_name, bool named);

}  // namespace VekMP
