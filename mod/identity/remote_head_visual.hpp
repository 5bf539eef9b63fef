// A remote player's identity head on its proxy: the layered identity head for named heads (the
// named character's prebaked mesh over the proxy's body, whose own head sections are hidden), the
// native head of the generated body otherwise; the hand-off of the player's customization before
// the proxy's body mesh is swapped; the per-tick customization step of the player.
#pragma once

#include <cstdint>
#include <functional>

#include "mod/identity/identity_records.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;

// What the remote head passes need of the session and the mod object for one selected player.
struct RemoteHeadContext {
    std::uint32_t player_id = 0;
    std::uint32_t selected_player_id = 0;  // the registry's current selection
    RC::Unreal::UObject* proxy = nullptr;
    // The proxy's live "CharacterMesh0" as this tick's passes found it (none when it has none), when
    // `body_found`; else the passes look it up.
    RC::Unreal::UObject* body = nullptr;
    bool body_found = false;
    CustomizationStateTable* table = nullptr;  // none before the first customization message
    bool on_game_thread = false;
    // The mod's cached skeletal mesh component class of the layered components.
    RC::Unreal::UObject** class_slot = nullptr;
    double now = 0;
    // The replacement visual overrides on the proxy's body mesh for a new mesh.
    std::function<bool(RC::Unreal::UObject* mesh, RC::Unreal::UObject* new_mesh)> apply_replacement_overrides;
};

// One step of the selected player's head: the layered head for a named head once the appearance
// is applied (repaired in place until then), the native head of the body otherwise.
void update_remote_identity_head_visual(RemoteIdentityState& identity, const RemoteHeadContext& context);
// The body's own head shows with no layer left, labelled so, on a live `body` (the proxy's, none
// when it has none): the step above has nothing to do.
bool remote_native_head_settled(const RemoteIdentityState& identity, RC::Unreal::UObject* body);

// Removes the player's head overlay for good (its customization head slots are given back first).
bool clear_remote_identity_head_visual(RemoteIdentityState& identity, const RemoteHeadContext& context);

// Hands the player's customization over before (or right after) `component` shows `new_mesh`:
// the body's owned slots of another component (or of the old mesh) are given back, the head's
// unless the layered head stays; the body publication is opened. The swap goes on only on true.
bool prepare_remote_customization_for_mesh_swap(RemoteIdentityState& identity, const RemoteHeadContext& context,
                                                RC::Unreal::UObject* component, RC::Unreal::UObject* new_mesh);

// The player's customization applied once the proxy shows its appearance; the head role works on
// the layered head component while it is published.
void update_remote_customization(RemoteIdentityState& identity, const RemoteHeadContext& context);
// The player has a customization entry in `table` that is not retired: only then does the step
// above do anything.
bool remote_customization_held(const CustomizationStateTable* table, std::uint32_t player_id);

// True when the player's named head is published on a live component of the proxy (`component`
// receives it).
bool remote_layered_head_published(const RemoteIdentityState& identity, RC::Unreal::UObject* proxy, RC::Unreal::UObject*& component);

}  // namespace VekMP
