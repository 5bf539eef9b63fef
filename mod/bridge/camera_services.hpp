#pragma once
// Camera control of the client runtime's scripts: the operations the mod core calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The local player as the camera, the pipe requests and the world object upkeep see it.
struct LocalPlayerSample {
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* controller = nullptr;
    RC::Unreal::UObject* world = nullptr;
    double x = 0, y = 0, z = 0;  // metres
    bool location_valid = false;
    bool ready = false;  // in play: live world, pawn bound, session established, no terminal disconnect
};

// The one camera controller of the mod object; its state lives in camera_state.hpp.
class CameraController {
public:
    virtual ~CameraController() = default;
};

// Source kinds of camera requests.
inline constexpr std::uint8_t kCameraSourceClientRuntime = 0;
inline constexpr std::uint8_t kCameraSourceServerScript = 1;

std::unique_ptr<CameraController> create_camera_controller();
void stop_camera_control(CameraController& camera, const LocalPlayerSample& sample, std::u16string_view reason,
                         std::uint64_t now_ms);
void cancel_camera_for_source(CameraController& camera, std::uint8_t source_kind, const LocalPlayerSample& sample,
                              std::u16string_view reason, std::uint64_t now_ms);
// A camera command (JSON body) of an owner; answered through publish_camera_results.
void handle_camera_request(CameraController& camera, std::uint8_t source_kind, const std::string& owner,
                           std::int64_t generation, std::int64_t request_id, const std::string& body,
                           const LocalPlayerSample& sample, std::uint64_t now_ms);
void release_camera_owner(CameraController& camera, std::uint8_t source_kind, const std::string& owner,
                          std::int64_t generation, const LocalPlayerSample& sample, std::uint64_t now_ms);
void update_camera_controller(CameraController& camera, const LocalPlayerSample& sample, std::uint64_t now_ms);
RC::Unreal::UObject* camera_rig_actor(const CameraController& camera);
void publish_camera_results(VekNativeMod& mod);
void on_camera_actor_end_play(CameraController& camera, RC::Unreal::UObject* actor, const LocalPlayerSample& sample,
                              std::uint64_t now_ms);

}  // namespace VekMP
