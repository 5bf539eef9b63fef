// Local player and world membership tests: whether an object is the local player's own pawn or
// controller (never a class default, menu or spectator pawn, a remote proxy, or another world's
// object), and whether an object belongs to a world.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "mod/engine/engine_wrappers.hpp"

namespace VekMP {

// What the tests need of the rest of the mod; empty members mean "none".
struct LocalPlayerServices {
    std::function<bool(RC::Unreal::UObject*)> is_remote_proxy_actor;
    // The rider pawn that the local mount tracking holds, and its attachment kind (0 = none).
    std::function<ObjectReference()> mount_rider;
    std::function<std::uint32_t()> mount_attachment_kind;
};

struct PawnControllerPair {
    std::uint32_t kind = 0;  // 1 = a proven local pawn and controller pair
    WeakObjectHandle actor = 0;
    WeakObjectHandle pawn = 0;
    WeakObjectHandle controller = 0;
};

// A live object (not a class default or archetype) whose class chain holds
// "/Script/Vek.ThalozPlayerCharacter".
bool is_player_character(RC::Unreal::UObject* object);
bool same_object_handle(WeakObjectHandle a, WeakObjectHandle b);
PawnControllerPair resolve_pawn_controller_pair(RC::Unreal::UObject* pawn, RC::Unreal::UObject* controller, bool precondition);

bool is_local_player_pawn(const LocalPlayerServices& mod, RC::Unreal::UObject* object);
bool is_local_player_controller(const LocalPlayerServices& mod, RC::Unreal::UObject* object);
bool is_object_in_world(RC::Unreal::UObject* object, RC::Unreal::UObject* world);
// A full name under "/Engine/Transient." whose class part (before the first blank, which must not
// be the first character) begins with "W_" or "BP_".
bool is_transient_widget_or_blueprint(std::u16string_view full_name);

}  // namespace VekMP
