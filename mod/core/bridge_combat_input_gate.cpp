// The combat input gate: while the server holds the local player, a hidden actor of the mod takes
// all input at the highest input priority and the controller ignores move input.

#include <cstring>

#include "mod/base/native_log.hpp"
#include "mod/base/object_access.hpp"
#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

namespace {

// Least time between two attempts to acquire the gate: one that fails at 1000 ms is followed by
// another no earlier than 1250 ms.
constexpr std::uint64_t kGateRetryMs = 250;

void gate_event(VekNativeMod& mod, std::string_view text) {
    append_tick_log_line(mod.config.runtime_folder / EventLogName::kCombatPresentation, text);
}

// The engine counts these calls on the controller, so each true needs exactly one matching false.
// A controller that is not live yields false, which is why the release path below tests for null
// before calling.
bool set_move_ignored(UObject* controller, bool ignored) {
    return ObjectAccess::is_live(controller) && call_ufunction_with_bool_params(controller, u"SetIgnoreMoveInput", u"bNewMoveInput", ignored);
}

// Finds only classes that are already loaded, and turns an exception from the lookup into nullptr,
// so the caller has one failure case to test.
UClass* find_class(const char16_t* path) {
    try {
        return static_cast<UClass*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path));
    } catch (...) {
        return nullptr;
    }
}

// Takes the blocker back out: no input, destroyed.
void drop_blocker(UObject* blocker, UObject* controller) {
    // Input is disabled before the actor is destroyed. The result is ignored because this helper
    // serves failed acquires, where the gate has not stored the blocker yet and could not retry.
    call_object_ufunction(blocker, u"DisableInput", controller, u"PlayerController");
    destroy_actor_quietly(static_cast<AActor*>(blocker));
}

}  // namespace

// True means that the function was opened, the object was placed in the named parameter and the
// call ran. It does not report anything the function itself returned, and exceptions count as
// failure.
bool call_object_ufunction(UObject* object, std::u16string_view function, UObject* argument, std::u16string_view parameter) {
    try {
        auto call = engine_detail::Call::open(object, function, 8, 8);
        return call && call->put_object(parameter, argument) && call->run();
    } catch (...) {
        return false;
    }
}

// Wipes the input the pawn has already taken in, since blocking new input does not undo a
// direction that is still stored.
void clear_pawn_movement_input(VekNativeMod& mod, UObject* pawn) {
    if (!ObjectAccess::is_live(pawn)) return;
    set_vector_property_by_name(pawn, u"ControlInputVector", {0, 0, 0});
    set_vector_property_by_name(pawn, u"LastControlInputVector", {0, 0, 0});
    if (UObject* movement = read_object_property(pawn, u"CharacterMovement"); ObjectAccess::is_live(movement)) {
        set_vector_property_by_name(movement, u"m_PrevMovementInput", {0, 0, 0});
        const std::optional<Vector3d> velocity = read_vector3d_property(movement, u"Velocity");
        // Only the horizontal part is removed, so a falling pawn keeps falling: (300, 0, -450)
        // becomes (0, 0, -450). If the velocity cannot be read, the vertical part becomes 0 as
        // well.
        set_vector_property_by_name(movement, u"Velocity", {0, 0, velocity ? velocity->z : 0.0});
    }
    // A release can pass in the pawn that was held earlier. Animation values are cleared only for
    // the pawn that is bound now.
    if (pawn != mod.local_pawn) return;
    UObject* mesh = read_object_property(pawn, u"Mesh");
    UObject* instance = ObjectAccess::is_live(mesh) ? read_object_property(mesh, u"AnimScriptInstance") : nullptr;
    if (!ObjectAccess::is_live(instance)) return;
    set_vector_property_by_name(instance, u"m_LastMovementInput", {0, 0, 0});
    set_float_property_by_name(instance, u"m_MovementInputAmount", 0.0);
}

// Meant to be called repeatedly, with wanted as the desired state. It returns true only while the
// blocker is in place; false tells the viewport capture to hold the player instead. Release comes
// first and acquire second, so a changed pawn or controller can be handled within one call.
bool update_combat_input_gate(VekNativeMod& mod, bool wanted) {
    CombatInputGate& gate = mod.client_bridge.gate;
    // Nothing held and nothing wanted: the lookups below would change nothing.
    if (!wanted && !gate.active && gate.blocker == 0) {
        // Zeroing the retry time lets the next hold make its first attempt at once.
        gate.controller = gate.pawn = 0;
        gate.next_attempt_ms = 0;
        return false;
    }
    UObject* pawn = ObjectAccess::is_live(mod.local_pawn) ? mod.local_pawn : nullptr;
    UObject* controller = pawn != nullptr ? read_object_property(pawn, u"Controller") : nullptr;
    const std::uint64_t controller_handle = ObjectAccess::make_handle(controller);
    const std::uint64_t pawn_handle = ObjectAccess::make_handle(pawn);
    UObject* blocker = ObjectAccess::resolve_handle(gate.blocker);

    // Besides a plain release, this covers a hold that has become stale: another controller,
    // another pawn or a blocker that no longer resolves. The old hold is undone fully before a new
    // one is built.
    if (!wanted || controller_handle != gate.controller || pawn_handle != gate.pawn || blocker == nullptr) {
        UObject* held_controller = ObjectAccess::resolve_handle(gate.controller);
        if (blocker != nullptr) {
            // Returning here leaves the gate's fields untouched, so the next call repeats the
            // release from the start.
            if (!call_object_ufunction(blocker, u"DisableInput", held_controller, u"PlayerController")) return false;
            destroy_actor_quietly(static_cast<AActor*>(blocker));
        }
        blocker = nullptr;
        // Cleared before the move lock is released. If that release fails, active is still true
        // while the blocker is gone, so the next call passes the early exit and retries only the
        // unlock.
        gate.blocker = 0;
        if (gate.active) {
            // A controller that no longer resolves has no lock left to undo, so it does not hold
            // up the release.
            if (held_controller != nullptr && !set_move_ignored(held_controller, false)) return false;
            clear_pawn_movement_input(mod, ObjectAccess::resolve_handle(gate.pawn));
            gate_event(mod, "event=combat-input-released");
        }
        gate.active = false;
        gate.controller = gate.pawn = 0;
        if (!wanted) {
            gate.next_attempt_ms = 0;
            return false;
        }
    }
    // A blocker that survives to this point belongs to the current pawn and controller.
    if (blocker != nullptr) return true;

    const std::uint64_t now = Platform::tick_count_ms();
    if (now < gate.next_attempt_ms) return false;
    // Set before the checks below, so that every kind of failure waits out the interval instead of
    // repeating lookups and spawns on each call.
    gate.next_attempt_ms = now + kGateRetryMs;
    LocalPlayerSample sample;
    sample_local_player(mod, sample);
    // The pawn's own Controller must be the one the player sample settled on; otherwise the lock
    // could land on a controller that does not drive the local player.
    if (pawn == nullptr || controller == nullptr || controller != sample.controller) return false;
    UObject* world = nullptr;
    try {
        world = pawn->GetWorld();
    } catch (...) {
        world = nullptr;
    }
    UClass* actor_class = find_class(u"/Script/Engine.Actor");
    UClass* input_class = find_class(u"/Script/EnhancedInput.EnhancedInputComponent");
    if (!ObjectAccess::is_live(world) || actor_class == nullptr || input_class == nullptr) return false;

    AActor* spawned = nullptr;
    try {
        const RC::Unreal::FVector at = static_cast<AActor*>(pawn)->K2_GetActorLocation();
        const RC::Unreal::FRotator rotation = static_cast<AActor*>(pawn)->K2_GetActorRotation();
        // Held only for its lifetime, which spans the SpawnActor call.
        OwnSpawnScope own;
        spawned = static_cast<RC::Unreal::UWorld*>(world)->SpawnActor(actor_class, &at, &rotation);
    } catch (...) {
        spawned = nullptr;
    }
    if (!ObjectAccess::is_live(spawned)) return false;
    if (mod.world_policy) protect_owned_object(*mod.world_policy, spawned);
    // The actor is spawned at the pawn's own location, so with collision on it could interfere
    // with the pawn.
    set_actor_enable_collision(spawned, false);
    set_actor_hidden(spawned, true);
    // The block flag and priority are set first because the engine copies them into the input
    // component when it is created. The chain stops at the first failure, and the half-prepared
    // actor is then dropped.
    const bool input = set_bool_property_by_name(spawned, u"bBlockInput", true) &&
                       set_int_property_by_name(spawned, u"InputPriority", 2147483647) &&
                       call_object_ufunction(spawned, u"CreateInputComponent", input_class, u"InputComponentToCreate") &&
                       call_object_ufunction(spawned, u"EnableInput", controller, u"PlayerController");
    if (!input) {
        drop_blocker(spawned, controller);
        gate_event(mod, "event=combat-input-gate-unavailable");
        return false;
    }
    // The move lock is the last step that can fail. Dropping the blocker here means a failed
    // acquire leaves neither half behind.
    if (!set_move_ignored(controller, true)) {
        drop_blocker(spawned, controller);
        return false;
    }
    // The gate is recorded only after both halves hold, so the release path never undoes a lock
    // that was not taken.
    gate.active = true;
    gate.blocker = ObjectAccess::make_handle(spawned);
    gate.controller = controller_handle;
    gate.pawn = pawn_handle;
    // Done after the lock, so that new move input cannot refill the values just cleared.
    clear_pawn_movement_input(mod, pawn);
    gate_event(mod, "event=combat-input-acquired key-up-routing=preserved");
    return true;
}

}  // namespace VekMP
