// A remote player's melee weapon or torch on the proxy: a static mesh component attached to the
// proxy's character mesh, in the right hand while drawn, on the back (two-handed) or at the hip
// while sheathed, hidden without a melee weapon; it changes sockets at the draw or sheath
// transition's hand switch time. The draw, sheath and swing sounds play at the weapon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/combat/draw_sheath.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/remote/torch_fire.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// What the at-rest test reads every tick (up to the fire) comes first, packed together.
struct RemoteWeaponVisual {
    // The actor the game's "SpawnActorMeshInSocket" made; none while the fallback component is used.
    RC::Unreal::UObject* actor = nullptr;
    WeakObjectHandle actor_handle = 0;
    RC::Unreal::UObject* component = nullptr;
    WeakObjectHandle component_handle = 0;
    RC::Unreal::UObject* attach_parent = nullptr;
    std::uint32_t attached_generation = 0;  // identity mesh generation at the last attach; 0 = none
    bool last_in_hand = false;
    bool configured = false;
    bool shown = false;
    bool refresh = false;
    double next_check_ms = 0;
    std::u16string socket;
    std::u16string status = u"not-created";  // "weaponVisualStage"
    RemoteTorchFire fire;  // the flame of a torch in the hand
    RC::Unreal::UObject* mesh_asset = nullptr;
    std::uint32_t mesh_item_id = 0;
    std::uint8_t mesh_weapon_kind = 0;
    RC::Unreal::UObject* fallback_1h = nullptr;
    RC::Unreal::UObject* fallback_2h = nullptr;
    double create_retry_ms = 0;
    std::int32_t visibility_repairs = 0;
    std::int32_t recoveries = 0;
    std::int32_t mesh_repairs = 0;
    std::int32_t reattachments = 0;
    std::int32_t spawns = 0;           // visuals made (the game's prop actor or the fallback component)
    std::int32_t attach_failures = 0;  // socket attaches that failed
};

// What the weapon decision reads of the player's equipment state and presentation.
struct RemoteWeaponInputs {
    std::uint32_t player_id = 0;
    RC::Unreal::UObject* proxy = nullptr;
    RC::Unreal::UObject* mesh = nullptr;  // the proxy's character mesh
    std::uint8_t active_kind = 0;         // A
    std::uint8_t equipped_kind = 0;       // E
    bool in_hand = false;                 // H
    bool weapon_equipped = false;         // F
    std::uint32_t item_id = 0;            // I
    bool spell_cast = false;              // S
    bool ranged_hand = false;             // RA
    std::uint8_t ranged_kind = 0;         // R
    std::uint32_t identity_generation = 0;  // the proxy's identity mesh generation
    std::uint64_t tick_ms = 0;            // transition clock
    double now_ms = 0;                    // retry and check clock
    std::function<void(std::string_view)> log;  // equipment-presentation.log
    std::function<void(RC::Unreal::UObject* actor)> protect;  // spawned actors to the world policy
};

// What is presented: the kind, the hand, whether anything is shown, and the socket.
struct WeaponPresentation {
    std::uint8_t kind = 0;
    bool in_hand = false;
    bool show = false;
    bool torch = false;
    std::u16string_view socket;
};
WeaponPresentation decide_weapon_presentation(const RemoteDrawTransition& transition, const RemoteWeaponInputs& in);

// One tick; true when the weapon is attached and shown.
bool update_remote_weapon_component(RemoteWeaponVisual& visual, const RemoteDrawTransition& transition,
                                    const RemoteWeaponInputs& in);
// The tick of a player with no transition, nothing in the hand, nothing equipped and nothing of a
// weapon or torch fire left, whose last tick left the hidden record: such a tick would write only
// the check time, which this one moves as the whole tick does. False (nothing done) otherwise.
bool rest_remote_weapon_component(RemoteWeaponVisual& visual, const RemoteDrawTransition& transition, bool in_hand,
                                  bool weapon_equipped, RC::Unreal::UObject* proxy, RC::Unreal::UObject* mesh, double now_ms);
// Hides the weapon and the torch fire; with `destroy` also destroys them and forgets the
// attachment (the refresh flag then follows whether a weapon is equipped).
void destroy_remote_visual_actors(RemoteWeaponVisual& visual, bool destroy, RC::Unreal::UObject* proxy, bool equipped);
// The game's "SpawnActorMeshInSocket": an actor showing the static mesh at the socket of the mesh
// component; null when the game lacks it or it fails.
RC::Unreal::UObject* spawn_actor_mesh_in_socket(RC::Unreal::UObject* world_context, RC::Unreal::UObject* mesh_component,
                                                RC::Unreal::UObject* static_mesh, std::u16string_view prop_name,
                                                std::u16string_view socket_name);

// The sound events of the weapon sounds, by hand class.
struct WeaponSoundEvents {
    RC::Unreal::UObject* draw[2] = {nullptr, nullptr};    // one-handed, two-handed
    RC::Unreal::UObject* sheath[2] = {nullptr, nullptr};
    RC::Unreal::UObject* swing[2] = {nullptr, nullptr};
};
struct SwingSoundRequest {
    std::uint32_t id = 0;
    std::uint8_t weapon_kind = 0;
    std::uint64_t due_ms = 0;
};
// Plays the transition's sound at its time (dropped 600 ms late), ends the transition at its end
// time, asks for a re-attach when the hand changes, and plays a due swing (dropped 500 ms late).
void update_remote_weapon_sounds(RemoteWeaponVisual& visual, RemoteDrawTransition& transition,
                                 PresentationSoundRecord& sound, SwingSoundRequest& swing, const WeaponSoundEvents& events,
                                 RC::Unreal::UObject* mesh, std::uint64_t tick_ms);

}  // namespace VekMP
