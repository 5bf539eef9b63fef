// Local pawn binding and the per-tick local player sample.

#include <cmath>
#include <optional>
#include <vector>

#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/base/object_access.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/local_services.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

LocalPlayerServices player_services(VekNativeMod& mod) {
    // The first callback captures mod by reference, so the returned services must not outlive it.
    // The callbacks are invoked by the ownership checks, which then see the registry and mount
    // state of that moment.
    LocalPlayerServices services;
    services.is_remote_proxy_actor = [&mod](UObject* object) { return mod.session.registry.is_remote_proxy_actor(object); };
    services.mount_rider = [] { return ::VekMP::local_mount_pair().rider; };
    services.mount_attachment_kind = [] { return read_local_mount_pair_state().state; };
    return services;
}

// Used for logging a pawn that may already be gone, so a dead object or a throwing name lookup
// gives a placeholder instead of breaking the invalidation.
std::u16string name_or_unreadable(UObject* object) {
    try {
        if (ObjectAccess::is_live(object)) return object->GetFullName();
    } catch (...) {
    }
    return u"<unreadable>";
}

void log_binding(VekNativeMod& mod, std::u16string_view text) {
    mod.event_logs.append(EventLogName::kLocalPlayerBinding, text);
}

// The local pawn possessed by this controller ("Pawn", then "AcknowledgedPawn").
UObject* pawn_of_controller(const LocalPlayerServices& services, UObject* controller) {
    for (const char16_t* name : {u"Pawn", u"AcknowledgedPawn"}) {
        UObject* pawn = read_object_property(controller, name);
        if (pawn != nullptr && is_local_player_pawn(services, pawn)) return pawn;
    }
    return nullptr;
}

}  // namespace

// Tries the cached pawn, then the local controller's pawn, then a search by class. It returns the
// pawn without storing it in mod.local_pawn, so binding is left to the caller. Null means that
// nothing was found or that the search threw.
UObject* resolve_local_player_pawn(VekNativeMod& mod) {
    const LocalPlayerServices services = player_services(mod);
    if (mod.local_pawn != nullptr) {
        if (is_local_player_pawn(services, mod.local_pawn)) return mod.local_pawn;
        // This clears the binding and everything derived from it; the search for a replacement
        // then continues in the same call.
        invalidate_local_pawn_binding(mod, u"cached pawn is no longer locally possessed");
    }
    try {
        // The controller found last time, while it is still the local one: no object walk.
        UObject* kept = ObjectAccess::resolve_handle(mod.client_bridge.controller_handle);
        std::vector<UObject*> controllers;
        if (kept != nullptr && is_local_player_controller(services, kept)) {
            controllers.push_back(kept);
        } else {
            // Forgotten before the full search, so that a search without a result does not leave
            // the rejected handle behind.
            mod.client_bridge.controller_handle = 0;
            RC::Unreal::UObjectGlobals::FindAllOf(u"PlayerController", controllers);
        }
        for (UObject* controller : controllers) {
            if (!is_local_player_controller(services, controller)) continue;
            // Stored even if this controller has no usable pawn yet, so the next call can start
            // from it and skip the walk over all player controllers.
            mod.client_bridge.controller_handle = ObjectAccess::make_handle(controller);
            if (UObject* pawn = pawn_of_controller(services, controller)) {
                log_binding(mod, u"stage=acquired source=player-controller actor=\"" + pawn->GetFullName() +
                                     u"\" controller=\"" + controller->GetFullName() + u"\"");
                return pawn;
            }
        }
        // Reached when no local controller led to a pawn. The class names run from specific to
        // general, and each candidate must still pass the local-player check.
        for (const char16_t* cls : {u"ThalozPlayerCharacter", u"ThalozCharacter", u"Character", u"Pawn"}) {
            std::vector<UObject*> pawns;
            RC::Unreal::UObjectGlobals::FindAllOf(cls, pawns);
            for (UObject* pawn : pawns) {
                if (!is_local_player_pawn(services, pawn)) continue;
                log_binding(mod, u"stage=acquired source=possessed-pawn-fallback actor=\"" + pawn->GetFullName() + u"\"");
                return pawn;
            }
        }
    } catch (...) {
    }
    return nullptr;
}

// Order matters: the cleanup and the log line still need the old pawn, so mod.local_pawn is
// cleared after them. With no pawn bound it returns at once, so a second call does not repeat the
// resets.
void invalidate_local_pawn_binding(VekNativeMod& mod, std::u16string_view reason) {
    if (mod.local_pawn == nullptr) return;
    reset_armor_for_pawn_change(mod.session, "pawn-invalidated-barrier", mod.local.authority.inventory.sweep.phase);
    retire_all_customization_ownership(mod, false);
    if (mod.camera) {
        LocalPlayerSample sample;
        // The sample is built from the pawn being dropped, which works only while that pawn is
        // still bound. If it is no longer live, the sample is empty.
        stop_camera_control(*mod.camera, sample_local_player(mod, sample), u"camera-pawn-replaced",
                            Platform::tick_count_ms());
    }
    log_binding(mod, u"stage=rejected actor=\"" + name_or_unreadable(mod.local_pawn) + u"\" reason=\"" +
                         std::u16string(reason.empty() ? u"unspecified" : reason) + u"\"");
    mod.local_pawn = nullptr;
    // What the capture derived from the pawn; it fills these again from the next bound pawn.
    mod.local.location = LocalLocationCapture{};
    mod.local.combat.animInstance = nullptr;
    mod.local.combat.combatModule = nullptr;
    mod.local.combat.locomotionModule = nullptr;
    mod.local.ranged.component = nullptr;
    reset_world_item_drop_tracking(mod.local.drops);
    queue_bridge_listener_reset(mod, true);
}

void capture_local_pawn_location(VekNativeMod& mod, UObject* pawn) {
    if (pawn == nullptr || pawn != mod.local_pawn || !ObjectAccess::is_live(pawn)) return;
    Vector3d at;
    // A failed read keeps the previous capture. Its timestamp is not renewed, so readers stop
    // accepting it once it is older than 250 ms.
    if (!get_actor_location_finite(pawn, at)) return;
    mod.local.location = LocalLocationCapture{pawn, at.x, at.y, at.z, true, Platform::tick_count_ms()};
}

// Resets out first and returns the same object, so an early exit gives an empty sample. Controller
// and pawn can be filled while ready is false, for example before the session is connected;
// callers that need a session must test ready.
LocalPlayerSample& sample_local_player(VekNativeMod& mod, LocalPlayerSample& out) {
    out = LocalPlayerSample{};
    try {
        UObject* cached = mod.local_pawn;
        if (!ObjectAccess::is_live(cached)) return out;
        const LocalPlayerServices services = player_services(mod);
        // A rider's controller possesses its mount: the pairing's controller and the cached pawn then.
        const LocalMountPairCache& pairing = mod.local_mount_pair;
        // A mount state alone is not enough: the pairing must also resolve to the cached pawn, or
        // a pairing recorded for another pawn could supply the controller.
        const bool riding = read_local_mount_pair_state(pairing).state != 0 && pairing.cached_pawn.handle != 0 &&
                            resolve_weak_object_handle(pairing.cached_pawn.handle) == cached;
        UObject* controller = riding ? resolve_weak_object_handle(pairing.controller) : read_object_property(cached, u"Controller");
        if (!is_local_player_controller(services, controller)) return out;
        // On foot the player is the controller's pawn, which may already be another than the cached
        // one (the binding catches up on its next check).
        UObject* pawn = riding ? cached : pawn_of_controller(services, controller);
        if (pawn == nullptr) return out;
        out.controller = controller;
        out.pawn = pawn;
        out.world = pawn->GetWorld();
        // Covers the world, startup and session only. The position has its own flag,
        // location_valid, so a ready sample may still lack a usable location.
        out.ready = ObjectAccess::is_live(out.world) && mod.startup_state == 4 && mod.session.connected &&
                    mod.session.player_id != 0 && !mod.session.terminal_disconnect;
        std::optional<Vector3d> location;
        UObject* root = read_object_property(pawn, u"RootComponent");
        // A root component's relative location equals its world location only when it has no
        // parent. For an attached root, such as one fixed to a mount, the recent capture is used
        // instead.
        if (ObjectAccess::is_live(root) && read_object_property(root, u"AttachParent") == nullptr) {
            location = read_vector3d_property(root, u"RelativeLocation");
        } else {
            const LocalLocationCapture& captured = mod.local.location;
            const std::uint64_t now = Platform::tick_count_ms();
            // The first time test guards the unsigned subtraction: taken at 5000 and read at 4990,
            // the difference would wrap to a huge number. An age of 250 ms is accepted, 251 is
            // not.
            if (captured.pawn == pawn && captured.valid && now >= captured.taken_ms && now - captured.taken_ms <= 250) {
                location = Vector3d{captured.x, captured.y, captured.z};
            }
        }
        if (location) {
            // Engine units are centimetres and the sample holds metres, so 12345 becomes 123.45.
            out.x = location->x / 100.0;
            out.y = location->y / 100.0;
            out.z = location->z / 100.0;
            // The limit applies after the division, so it is one million metres per axis. NaN and
            // infinity fail too. The coordinates stay filled in even when the check fails, so
            // location_valid must be read first.
            auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1'000'000.0; };
            out.location_valid = ok(out.x) && ok(out.y) && ok(out.z);
        }
    } catch (...) {
        // An exception may strike after some fields were set; the reset keeps a half-filled sample
        // from reaching the caller.
        out = LocalPlayerSample{};
    }
    return out;
}

}  // namespace VekMP
