// The flame of a remote player's torch: the game's fire actor attached 52.5996 units above the
// torch mesh in the proxy's hand, kept lit while the torch is held, put out and destroyed with it.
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

// The references and the flag every player's weapon pass reads come first.
struct RemoteTorchFire {
    RC::Unreal::UObject* actor = nullptr;
    WeakObjectHandle actor_handle = 0;
    RC::Unreal::UObject* root = nullptr;
    WeakObjectHandle root_handle = 0;
    bool lit = false;
    bool attached = false;
    std::u16string status;
    RC::Unreal::UObject* attached_parent = nullptr;  // the weapon component the fire sits on
    double spawn_retry_ms = 0;  // now_ms clock; 0 = none
};

// What the fire needs of the player and the mod.
struct TorchFireContext {
    std::uint32_t player_id = 0;
    RC::Unreal::UObject* proxy = nullptr;
    double now_ms = 0;
    std::function<void(RC::Unreal::UObject* actor)> protect;  // hands a spawned actor to the world policy
    std::function<void(std::string_view)> log;               // equipment-presentation.log
};

inline constexpr double kTorchFireRelativeZ = 52.5996;

// Keeps the fire lit on `parent` (the torch's weapon component); true when it is lit.
bool update_remote_torch_fire(RemoteTorchFire& fire, RC::Unreal::UObject* parent, const TorchFireContext& c);
// Puts the fire out; with `destroy` also destroys it.
void hide_remote_torch_fire(RemoteTorchFire& fire, bool destroy);
// Stores the status word; a changed word is logged.
void set_torch_fire_status(RemoteTorchFire& fire, std::u16string_view status, const TorchFireContext& c);
// True when any of the fire's references is set.
bool torch_fire_recorded(const RemoteTorchFire& fire);

}  // namespace VekMP
