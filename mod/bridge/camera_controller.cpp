// The camera controller: exists, controls nothing yet.

#include "mod/bridge/camera_services.hpp"

namespace VekMP {

std::unique_ptr<CameraController> create_camera_controller() { return std::make_unique<CameraController>(); }
void handle_camera_request(CameraController&, std::uint8_t, const std::string&, std::int64_t, std::int64_t,
                           const std::string&, const LocalPlayerSample&, std::uint64_t) {}
void release_camera_owner(CameraController&, std::uint8_t, const std::string&, std::int64_t, const LocalPlayerSample&,
                          std::uint64_t) {}
void stop_camera_control(CameraController&, const LocalPlayerSample&, std::u16string_view, std::uint64_t) {}
void cancel_camera_for_source(CameraController&, std::uint8_t, const LocalPlayerSample&, std::u16string_view,
                              std::uint64_t) {}
void update_camera_controller(CameraController&, const LocalPlayerSample&, std::uint64_t) {}
RC::Unreal::UObject* camera_rig_actor(const CameraController& camera) { return camera.rig; }
void publish_camera_results(VekNativeMod&) {}
void on_camera_actor_end_play(CameraController&, RC::Unreal::UObject*, const LocalPlayerSample&, std::uint64_t) {}

}  // namespace VekMP
