// The item a remote player holds while mining or consuming: the pickaxe in the right weapon socket,
// food, plants, potions, drinks and smoking goods in a hand, each a static mesh component on the
// proxy's character mesh that is shown only while the animation holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct RemoteHeldProp {
    RC::Unreal::UObject* prop_actor = nullptr;  // never created here; released with the slot
    WeakObjectHandle prop_actor_handle = 0;
    RC::Unreal::UObject* attach_parent = nullptr;
    std::uint32_t attached_generation = 0;
    RC::Unreal::UObject* component = nullptr;
    WeakObjectHandle component_handle = 0;
    RC::Unreal::UObject* mesh_asset = nullptr;
    double retry_ms = 0;  // now_ms clock
    std::uint32_t item_id = 0;  // 0 for the pickaxe
    std::uint8_t last_skip = 0;
    std::u16string socket;
    bool family_fallback = false;
    bool visible = false;
    std::uint8_t visual_family = 0;
    RC::Unreal::UObject* pickaxe_mesh = nullptr;
};

struct HeldItemInputs {
    RC::Unreal::UObject* proxy = nullptr;
    RC::Unreal::UObject* mesh = nullptr;  // the proxy's character mesh
    std::uint8_t interaction = 0;
    std::uint8_t family_hint = 0;
    std::uint32_t item_id = 0;
    bool visible = false;
    std::uint32_t generation = 0;  // identity mesh generation of the record
    double now_ms = 0;
    // The loaded family mesh (1..5), or the pickaxe for 0; null while not loaded.
    std::function<RC::Unreal::UObject*(std::uint8_t family)> family_mesh;
    std::function<void(std::string_view)> log;  // consumable-prop.log
};

// Shows or hides the held item of an interaction; true when it is attached as asked or the
// interaction holds nothing, false when showing it failed or waits.
bool update_remote_held_item(RemoteHeldProp& prop, const HeldItemInputs& in);
// Hides the held item (a prop actor also loses its collision); with `destroy` destroys its
// component and prop actor and forgets the slot (the last skip code and the pickaxe mesh stay).
// A component or actor that is gone is forgotten either way.
void release_remote_held_prop(RemoteHeldProp& prop, bool destroy, RC::Unreal::UObject* proxy);
// Whether a held prop or its attachment is still recorded.
bool held_prop_recorded(const RemoteHeldProp& prop);

// What the animation pass asks of the held item for the player's current action.
struct HeldItemRequest {
    bool interaction = false;  // an active interaction of kind 2..9
    std::uint8_t kind = 0;
    std::uint8_t visual = 0;  // forced into the consume kind's range; 0 outside 4..6
    bool shown = false;
};
// kind: the interaction kind of an active Interact action (0 otherwise); elapsed_ms: since the
// action's start, negative while the start is unknown or the visual not active (a consumed item
// is then not shown).
HeldItemRequest held_item_request(std::uint8_t kind, std::uint32_t visual_kind, double elapsed_ms);

}  // namespace VekMP
