/*
 * Answers the bridge's calls with fixed results for the most part: starting the pipe and queuing a
 * message return false, the request, camera update and input functions have empty bodies, and the
 * player sample is set back to its defaults. Stopping a bridge joins its thread and then empties
 * both queues. The pawn lookup goes through the engine's player controllers and returns a live
 * pawn of the player character class, or null.
 */
#include "mod/bridge/bridge_services.hpp"

#include "mod/core/native_mod.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

bool start_client_pipe_bridge(ClientPipeBridge&) { return false; }

void join_client_pipe_bridge(ClientPipeBridge& bridge) {
    bridge.stop = true;
    // A thread that was never started or is already joined is not joinable, and join would throw
    // for it, so repeated calls are harmless.
    if (bridge.thread.joinable()) bridge.thread.join();
}

void stop_client_pipe_bridge(ClientPipeBridge& bridge) {
    join_client_pipe_bridge(bridge);
    // The join comes first, so nothing the thread queued late outlives the clearing, and it cannot
    // be left waiting for these mutexes. scoped_lock takes both without deadlock whatever order
    // another thread uses.
    std::scoped_lock guard(bridge.inbound_mutex, bridge.outbound_mutex);
    bridge.inbound.clear();
    bridge.outbound.clear();
}

bool client_pipe_connected(const ClientPipeBridge* bridge) { return bridge != nullptr && bridge->connected; }
bool queue_client_pipe_message(ClientPipeBridge&, const std::uint8_t*, std::size_t) { return false; }
void process_client_pipe_requests(VekNativeMod&) {}

LocalPlayerSample& sample_local_player(VekNativeMod&, LocalPlayerSample& out) {
    out = LocalPlayerSample{};
    return out;
}

std::unique_ptr<CameraController> create_camera_controller() { return std::make_unique<CameraController>(); }
void stop_camera_control(CameraController&, const LocalPlayerSample&, std::u16string_view, std::uint64_t) {}
void cancel_camera_for_source(CameraController&, std::uint8_t, const LocalPlayerSample&, std::u16string_view,
                              std::uint64_t) {}
void update_camera_controller(CameraController&, const LocalPlayerSample&, std::uint64_t) {}
UObject* camera_rig_actor(const CameraController& camera) { return camera.rig; }
void publish_camera_results(VekNativeMod&) {}
void on_camera_actor_end_play(CameraController&, UObject*, const LocalPlayerSample&, std::uint64_t) {}

namespace {

// The object's table entry must still point back at it; a reused slot fails that test. An
// exception during the checks counts as not live.
bool is_live(UObject* object) {
    if (object == nullptr) return false;
    try {
        auto* item = object->GetObjectItem();
        return item != nullptr && item->Object == object && item->IsValid() &&
               !object->HasAnyFlags(RC::Unreal::RF_BeginDestroyed | RC::Unreal::RF_FinishDestroyed |
                                    RC::Unreal::RF_MirroredGarbage);
    } catch (...) {
        return false;
    }
}

UObject* object_property(UObject* object, const char16_t* name) {
    auto* property = RC::Unreal::CastField<RC::Unreal::FObjectPropertyBase>(object->GetPropertyByNameInChain(name));
    // The value is read as one raw pointer, so a property of another size is refused.
    if (property == nullptr || property->GetSize() != static_cast<int>(sizeof(UObject*))) return nullptr;
    UObject* value = *property->ContainerPtrToValuePtr<UObject*>(object);
    return is_live(value) ? value : nullptr;
}

bool is_player_character_class(UObject* object) {
    int depth = 0;
    // Starts with the object's own class and looks at 33 classes at most (depth 0 to 32), which
    // bounds the walk if the chain is damaged.
    for (auto* cls = object->GetClassPrivate(); cls != nullptr && depth <= 32; cls = cls->GetSuperClass(), ++depth) {
        if (cls->GetPathName() == u"/Script/Vek.ThalozPlayerCharacter") return true;
    }
    return false;
}

}  // namespace

UObject* resolve_local_player_pawn(VekNativeMod&) {
    try {
        std::vector<UObject*> controllers;
        RC::Unreal::UObjectGlobals::FindAllOf(u"PlayerController", controllers);
        for (UObject* controller : controllers) {
            if (!is_live(controller)) continue;
            UObject* pawn = object_property(controller, u"Pawn");
            // Also reached when Pawn is set but its object is no longer live, since
            // object_property returns null for both.
            if (pawn == nullptr) pawn = object_property(controller, u"AcknowledgedPawn");
            if (pawn == nullptr) continue;
            // Class defaults and archetypes are templates, not pawns in a world.
            if (pawn->HasAnyFlags(RC::Unreal::RF_ClassDefaultObject | RC::Unreal::RF_ArchetypeObject)) continue;
            if (is_player_character_class(pawn)) return pawn;
        }
    } catch (...) {
    }
    return nullptr;
}

void invalidate_local_pawn_binding(VekNativeMod& mod, std::u16string_view) { mod.local_pawn = nullptr; }
void publish_gameplay_ready(VekNativeMod&) {}
void publish_audio_listener_pose(VekNativeMod&) {}
void apply_viewport_input_capture(VekNativeMod&, RC::Unreal::UEngine*) {}
void update_native_input_capture(VekNativeMod&, RC::Unreal::UEngine*) {}
bool forward_client_event_to_server(VekNativeMod&, const Net::ResourceEventMessage&) { return false; }

}  // namespace VekMP
