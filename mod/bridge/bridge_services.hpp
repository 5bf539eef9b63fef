#pragma once
// Client bridge and camera control: the operations the mod core calls. Until the bridge lands
// the pipe server never starts and nothing is queued; the camera controller exists but controls
// nothing. The local player sample and the pawn lookup already read the live game.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace RC::Unreal {
class UObject;
class UEngine;
}  // namespace RC::Unreal

namespace VekMP {

class VekNativeMod;
namespace Net {
struct ResourceEventMessage;
}

// The pipe server of the client runtime.
class ClientPipeBridge {
public:
    bool stop = false;
    bool connected = false;
    std::mutex inbound_mutex;
    std::deque<std::vector<std::uint8_t>> inbound;
    std::mutex outbound_mutex;
    std::deque<std::vector<std::uint8_t>> outbound;
    std::thread thread;
};

bool start_client_pipe_bridge(ClientPipeBridge& bridge);
void join_client_pipe_bridge(ClientPipeBridge& bridge);
void stop_client_pipe_bridge(ClientPipeBridge& bridge);
bool client_pipe_connected(const ClientPipeBridge* bridge);
bool queue_client_pipe_message(ClientPipeBridge& bridge, const std::uint8_t* data, std::size_t size);
void process_client_pipe_requests(VekNativeMod& mod);

// The local player as the camera and the world object upkeep see it.
struct LocalPlayerSample {
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* controller = nullptr;
    RC::Unreal::UObject* world = nullptr;
    bool ready = false;  // live world, gameplay reached, session connected with an id, no terminal disconnect
};
LocalPlayerSample& sample_local_player(VekNativeMod& mod, LocalPlayerSample& out);

class CameraController {
public:
    RC::Unreal::UObject* rig = nullptr;
};
std::unique_ptr<CameraController> create_camera_controller();
void stop_camera_control(CameraController& camera, const LocalPlayerSample& sample, std::u16string_view reason,
                         std::uint64_t now_ms);
void cancel_camera_for_source(CameraController& camera, std::uint8_t source_kind, const LocalPlayerSample& sample,
                              std::u16string_view reason, std::uint64_t now_ms);
void update_camera_controller(CameraController& camera, const LocalPlayerSample& sample, std::uint64_t now_ms);
RC::Unreal::UObject* camera_rig_actor(const CameraController& camera);
void publish_camera_results(VekNativeMod& mod);
void on_camera_actor_end_play(CameraController& camera, RC::Unreal::UObject* actor, const LocalPlayerSample& sample,
                              std::uint64_t now_ms);

// The locally possessed pawn of the first player controller, or null.
RC::Unreal::UObject* resolve_local_player_pawn(VekNativeMod& mod);
void invalidate_local_pawn_binding(VekNativeMod& mod, std::u16string_view reason);
void publish_gameplay_ready(VekNativeMod& mod);
void publish_audio_listener_pose(VekNativeMod& mod);
void apply_viewport_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine);
void update_native_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine);
bool forward_client_event_to_server(VekNativeMod& mod, const Net::ResourceEventMessage& message);

}  // namespace VekMP
