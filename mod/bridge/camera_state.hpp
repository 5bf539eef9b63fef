/*
 * Holds the shared state of a camera controller and declares the steps that work on it. Code
 * elsewhere holds a plain CameraController, and the camera units reach the fields behind it
 * through camera_state(). A request's owner, generation and request id come back in a
 * CameraResult, which waits in the results queue until the bridge publisher takes it. Engine
 * objects are kept as weak handles that have to be resolved again before use, while the cached
 * value pointers hold good only as long as the object they lead into.
 */
#pragma once
// The camera controller's state and the steps its units share: requests and results
// (camera_controller.cpp), the rig, view target and reset (camera_rig.cpp), operations and
// motion (camera_motion.cpp). Game thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/bridge/camera_services.hpp"
#include "mod/engine/engine_objects.hpp"
#include "protocol/camera_command.hpp"

namespace VekMP {

// Source and owner say who is asking. Generation and request id go back unchanged in the result,
// so the client can match an answer to its request.
struct CameraRequest {
    std::uint8_t source = kCameraSourceClientRuntime;
    std::string owner;
    std::int64_t generation = 0;
    std::int64_t request_id = 0;
};

// Leaves out the request's source, so publish_camera_results has only the generation to tell which
// results go to the client.
struct CameraResult {
    std::string owner;
    // Has to be above 0 for the result to reach the client. A result left at 0 is dropped, and
    // logged first if it failed.
    std::int64_t generation = 0;
    std::int64_t request_id = 0;
    bool ok = false;
    std::string phase;
    std::string error;
    std::string sample;
};

enum class CameraMotionKind : std::uint8_t { none = 0, move = 1, path = 2, orbit = 3 };

// One struct serves all the kinds, so which of the fields mean something depends on kind.
struct CameraMotion {
    CameraMotionKind kind = CameraMotionKind::none;
    // Kept because a motion ends ticks after it was asked for. complete_camera_motion and
    // cancel_camera_motion get no request as a parameter, so the ids to report under have to come
    // from here.
    CameraRequest request;
    Camera::Easing easing = Camera::Easing::smooth;
    std::uint64_t start = 0;
    std::uint32_t duration = 0;
    Camera::Pose from;
    Camera::Pose to;
    std::vector<Camera::PathPoint> points;
    std::uint64_t point_index = 0;
    bool holding = false;
    std::uint64_t segment_start = 0;
    bool loop = false;
    std::array<double, 3> focus{0, 0, 0};
    double radius = 0, height = 0, start_angle = 0, sweep_angle = 0;
    double fov = 90.0;
};

// Carries its own handles because those in CameraControllerState may by then belong to another
// rig, pawn or world. The first two flags mirror the parameters of detach_camera_rig.
struct RetiredCameraRig {
    WeakObjectHandle rig = 0, controller = 0, pawn = 0, world = 0;
    bool restore_when_pawn_replaced = false;
    bool restore_for_same_pawn = false;
    bool restored = false;
};

struct RetiredStreamingSource {
    WeakObjectHandle component = 0, pawn = 0, world = 0;
    bool destroying = false;
};

inline constexpr std::size_t kMaxCameraResults = 64;
inline constexpr std::size_t kMaxResetWaiters = 64;
inline constexpr std::size_t kMaxRetiredStreamingSources = 64;

// The concrete type behind CameraController. camera_state() casts to it without a check, so no
// other class may be derived from CameraController and passed there.
struct CameraControllerState final : CameraController {
    // In these handles 0 stands for no object. They do not keep an object alive, so resolve them
    // with live_camera_object at each use and do not hold the result across ticks.
    WeakObjectHandle controller = 0, pawn = 0, world = 0;
    WeakObjectHandle camera_manager = 0;
    // The cached rig_location, rig_rotation and rig_fov lead into this object. They have to change
    // together with the handle and must not be followed once the rig is gone.
    WeakObjectHandle rig = 0;
    WeakObjectHandle previous_view_target = 0;
    WeakObjectHandle reset_target = 0;
    std::vector<RetiredCameraRig> retired_rigs;
    WeakObjectHandle streaming_source = 0, streaming_pawn = 0, streaming_world = 0;
    bool streaming_destroy_requested = false;
    std::vector<RetiredStreamingSource> retired_sources;
    CachedClassRef rig_class;
    // Cached value locations in the camera manager (checked for liveness of the manager first).
    void* view_target = nullptr;
    void* pending_view_target = nullptr;
    void* pov_location = nullptr;
    void* pov_rotation = nullptr;
    void* pov_fov = nullptr;
    // Cached value locations in the rig.
    void* rig_location = nullptr;
    void* rig_rotation = nullptr;
    void* rig_fov = nullptr;
    bool active = false;
    bool destroying_own_rig = false;
    bool own_engine_action = false;
    CameraRequest owner;
    Camera::Pose current_pose;
    bool pose_written = false;
    CameraMotion motion;
    bool reset_in_progress = false;
    bool reset_retry_done = false;
    std::uint64_t reset_next_check = 0;
    std::uint64_t reset_deadline = 0;
    // Holds whole requests rather than a count, so that each waiter can be answered under its own
    // owner, generation and request id.
    std::vector<CameraRequest> reset_waiters;
    // Emptied from the front by publish_camera_results, which keeps the answers in order. There is
    // no lock, so both ends have to stay on the game thread.
    std::deque<CameraResult> results;
};

// An unchecked downcast that costs nothing at run time. It relies on the object having been
// created as a CameraControllerState.
inline CameraControllerState& camera_state(CameraController& camera) { return static_cast<CameraControllerState&>(camera); }
inline const CameraControllerState& camera_state(const CameraController& camera) {
    return static_cast<const CameraControllerState&>(camera);
}

// The object of a weak handle when it is still live, else null.
RC::Unreal::UObject* live_camera_object(WeakObjectHandle handle);

// Results (camera_controller.cpp).
void push_camera_result(CameraControllerState& c, const CameraRequest& request, bool ok, std::string_view phase,
                        std::string_view error, const LocalPlayerSample& sample, std::uint64_t now);
void stop_camera_and_report(CameraControllerState& c, const LocalPlayerSample& sample, std::string_view reason,
                            std::uint64_t now, bool restore, bool mark);
void end_camera_control(CameraControllerState& c, const LocalPlayerSample& sample, std::string_view reason,
                        std::uint64_t now, bool restore, bool mark);
bool is_camera_owner(const CameraControllerState& c, const CameraRequest& request);

// Rig, camera manager, view target, streaming source and reset (camera_rig.cpp).
bool bind_camera_manager(CameraControllerState& c, RC::Unreal::UObject* controller);
RC::Unreal::UObject* current_view_target(const CameraControllerState& c);
RC::Unreal::UObject* current_pending_view_target(const CameraControllerState& c);
std::optional<Camera::Pose> read_camera_pov(CameraControllerState& c, RC::Unreal::UObject* controller);
bool write_rig_pose(CameraControllerState& c, const Camera::Pose& pose);
// The blend time is in milliseconds, while the Unreal function of the same name takes seconds: 500
// here is 0.5 there.
bool set_view_target_with_blend(RC::Unreal::UObject* controller, RC::Unreal::UObject* target, std::uint32_t blend_ms,
                                Camera::Easing easing);
RC::Unreal::UObject* camera_return_target(CameraControllerState& c, const LocalPlayerSample& sample);
// Empty text on success, else the error code.
std::string activate_camera_rig(CameraControllerState& c, const CameraRequest& request, const LocalPlayerSample& sample,
                                const Camera::Pose& initial);
bool has_valid_streaming_source(CameraControllerState& c, const LocalPlayerSample& sample);
void retire_streaming_source(CameraControllerState& c);
void release_retired_streaming_sources(CameraControllerState& c, const LocalPlayerSample& sample);
void detach_camera_rig(CameraControllerState& c, bool restore_when_pawn_replaced, bool restore_for_same_pawn);
void release_retired_rigs(CameraControllerState& c, const LocalPlayerSample& sample);
void clear_camera_control_state(CameraControllerState& c);
bool is_same_camera_context(CameraControllerState& c, const LocalPlayerSample& sample);
bool is_rig_view_target(CameraControllerState& c, const LocalPlayerSample& sample);
void begin_camera_reset(CameraControllerState& c, const CameraRequest& request, const Camera::Command& command,
                        const LocalPlayerSample& sample, std::uint64_t now);
void update_camera_reset(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now);

// Operations and motion (camera_motion.cpp).
void execute_camera_operation(CameraControllerState& c, const CameraRequest& request, const Camera::Command& command,
                              const LocalPlayerSample& sample, std::uint64_t now);
bool step_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now);
void complete_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now);
void cancel_camera_motion(CameraControllerState& c, const LocalPlayerSample& sample, std::uint64_t now,
                          std::string_view reason);
double apply_camera_easing(double t, Camera::Easing easing);
Camera::Pose interpolate_camera_pose(const Camera::Pose& from, const Camera::Pose& to, double e);
bool aim_camera_pose_at(Camera::Pose& pose, const std::array<double, 3>& point);
// Works on a copy, so the caller's pose changes only if the result is assigned back.
// aim_camera_pose_at, by contrast, gets the caller's own pose to change.
Camera::Pose normalize_camera_rotation(Camera::Pose pose);

}  // namespace VekMP
