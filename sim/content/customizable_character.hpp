// The game's customizable-character system as the simulated game offers it: customizable objects,
// instances with selected options, an asynchronous update that runs several frames and reports
// "updating" meanwhile, generated skeletal meshes with material slots, the skin materials with
// their tattoo switch, dynamic material instances, the character visuals component, character
// and visual definitions and the armor item classes that name their visual definitions.
#pragma once

#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekSim {

// Frames an update takes from UpdateSkeletalMeshAsync until the mesh is generated.
inline constexpr int kMutableUpdateFrames = 6;

// How the system behaves (for failure tests): normal; every update stays "updating" for good; the
// system does not answer "IsUpdating" (the call fails); an update finishes but a new mesh is
// generated every frame from then on.
enum class MutableMode { Normal, StuckUpdating, NoAnswer, MeshKeepsChanging };
void set_mutable_mode(MutableMode mode);
// On: an update of an instance puts the face of the visuals components bound to it back to "NH".
void set_visuals_reset_on_update(bool on);

// The material slots of a skinned mesh component: slot name, the material shown (an override
// first) and, for a dynamic material instance, its parent and parameter values (JSON array).
std::string mesh_materials_json(RC::Unreal::UObject* component);

// What the system holds now: objects in the root set, generated meshes, customizable object
// instances and dynamic material instances alive (JSON).
std::string customization_census_json();

// The customizable objects of the two body families (the player's is the men's) and their paths.
inline constexpr std::u16string_view kPlayerCustomizableObjectPath = u"/Game/Mutable/MO_CharactersMen.MO_CharactersMen";
inline constexpr std::u16string_view kWomenCustomizableObjectPath = u"/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen";
inline constexpr std::u16string_view kSkinMasterPath = u"/Game/Materials/Master/SkinG21/M_Base_Skin_G21.M_Base_Skin_G21";

// The system, its materials and the visuals component; then (after the items and the player
// character exist) the definitions, the armor items and the player's own parts.
void register_customizable_character();
void register_character_definitions();
// The driver verbs "identity-visuals-reset" and "body-swap" (before a script is parsed).
void register_identity_verbs();
// The local player character's visuals component, its customizable object instance and its first
// generated mesh (on its "CharacterMesh0").
void build_customizable_character_parts(RC::Unreal::UObject* pawn);
// The armor the visuals component shows (null: none): its instance takes the armor's clothing
// options over the character's own look and regenerates, so the game's new body replaces the old
// one on "CharacterMesh0" once the update is done.
void dress_for_armor(RC::Unreal::UObject* visuals, RC::Unreal::UObject* item);

}  // namespace VekSim
