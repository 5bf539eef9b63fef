// A remote player's look on its proxy: the generated identity mesh of the wanted armor swapped into
// the proxy's "CharacterMesh0", after the mesh cache's character visuals are rebound to the wanted
// body, face and definition; one stage per tick, at most one attempt every 500 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mod/remote/remote_state.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct IdentityAssetSet;

// What the look of a player needs of the mod object and of the item and identity presentations.
struct AppearanceServices {
    // The mod's source of character definitions (the local character's definition).
    RC::Unreal::UObject* definition_source = nullptr;
    // The player's spell orb and spell projectiles cleared.
    std::function<void()> clear_spell_visuals;
    // The player's four ranged components hidden, their bound generations and attachments
    // forgotten; their bound generations cleared; marked for re-attachment.
    std::function<void()> hide_ranged_visuals;
    std::function<void()> clear_ranged_generations;
    std::function<void()> mark_ranged_reattach;
    // The identity head on the proxy mesh for the display mesh.
    std::function<bool(RC::Unreal::UObject* mesh, RC::Unreal::UObject* display)> update_head_body;
    // The identity head overlay removed from the proxy mesh.
    std::function<bool()> clear_head_visual;
    // The replacement visual overrides on the proxy mesh.
    std::function<bool(RC::Unreal::UObject* mesh, RC::Unreal::UObject* display)> apply_replacement_overrides;
    // The identity visual trace line of the commit (the character visuals, the instance, the
    // character definition and the display mesh).
    std::function<void(RC::Unreal::UObject* visuals, RC::Unreal::UObject* instance, RC::Unreal::UObject* definition,
                       RC::Unreal::UObject* display)>
        trace_applied;
};

// A look that waits to be applied on a live proxy: only then does the step use its services.
bool remote_appearance_pending(const RemotePlayerState& record);
// One step for the player (its record's identity fields and its presentation record).
void update_remote_appearance_visual(const RemoteContext& ctx, RemotePlayerState& record, const AppearanceServices& services);
// What that step does for a look that is not pending (`remote_appearance_pending` false): its
// breadcrumbs alone; `bound_mesh` is the mesh the player's locomotion is bound to.
void note_settled_remote_appearance(const RemotePlayerState& record, RC::Unreal::UObject* bound_mesh);

// Puts the display mesh on the proxy's mesh: "SetSkeletalMeshAsset", else the "SkinnedAsset"
// property, else "SkeletalMesh"; true when the mesh reads it back.
bool set_remote_display_mesh(RC::Unreal::UObject* mesh, RC::Unreal::UObject* display);
// The character visuals hold the instance, the definitions, the face name, the prebaked name and
// visual features of the definition, and the set's customizable object and paths.
bool verify_character_visual_fields(RC::Unreal::UObject* visuals, RC::Unreal::UObject* instance, RC::Unreal::UObject* definition,
                                    RC::Unreal::UObject* visuals_definition, std::u16string_view face_name, const IdentityAssetSet& set);

}  // namespace VekMP
