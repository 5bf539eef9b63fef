// The camera controller: who may drive the camera, the requests of the client runtime and of
// server scripts, the end of control, and the results with their pose samples.

#include "mod/bridge/bridge_services.hpp"
#include "mod/bridge/camera_state.hpp"
#include "mod/base/native_log.hpp"
#include "mod/engine/engine_objects.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The owner must have 1 to 96 bytes without control characters; the unsigned cast lets UTF-8 bytes
// from 0x80 up pass. Request ids start at 1 because stop_camera_and_report uses 0 for notices that
// answer no request.
bool valid_envelope(const CameraRequest& r) {
    if (r.owner.empty() || r.owner.size() > 96 || r.request_id < 1) return false;
    for (char ch : r.owner) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    // Requests of the client runtime carry a generation of 1 or more; those of other sources must
    // carry exactly 0.
    return r.source == kCameraSourceClientRuntime ? r.generation >= 1 : r.generation == 0;
}

bool player_ready(const LocalPlayerSample& s) {
    return s.ready && s.location_valid && is_live_object(s.controller) && is_live_object(s.pawn) &&
           is_live_object(s.world);
}

// Query and reset are dispatched before the ownership test, so neither is refused here for another
// owner's control. Other commands must pass ownership, readiness and the state of the active rig,
// in that order, before the operation runs.
void execute_camera_command(CameraControllerState& c, const CameraRequest& request, const Camera::Command& command,
                            const LocalPlayerSample& sample, std::uint64_t now) {
    auto fail = [&](std::string_view code) { push_camera_result(c, request, false, "error", code, sample, now); };
    if (command.op == Camera::Operation::query) return push_camera_result(c, request, true, "state", "", sample, now);
    if (command.op == Camera::Operation::reset) return begin_camera_reset(c, request, command, sample, now);
    // A newer generation of the same client owner takes over. With generation 3 in control, a
    // request of generation 4 ends the old control and goes on as a fresh start, while generation
    // 2 is refused.
    if (c.active && !is_camera_owner(c, request)) {
        if (request.source == kCameraSourceClientRuntime && c.owner.source == kCameraSourceClientRuntime &&
            request.owner == c.owner.owner && c.owner.generation < request.generation) {
            stop_camera_and_report(c, sample, "camera-generation-superseded", now, true, false);
        } else {
            return fail("camera-owned-by-another-resource");
        }
    }
    if (c.active && c.reset_in_progress) return fail("camera-reset-in-progress");
    if (!player_ready(sample)) return fail("camera-not-ready");
    if (c.active) {
        if (!has_valid_streaming_source(c, sample)) {
            stop_camera_and_report(c, sample, "camera-pawn-streaming-source-lost", now, true, false);
            return fail("camera-pawn-streaming-source-lost");
        }
        // Something else has taken the view, so control ends with restore false: handing the view
        // back would override the new target.
        if (!is_rig_view_target(c, sample)) {
            end_camera_control(c, sample, "camera-view-target-replaced", now, false, false);
            return fail("camera-view-target-replaced");
        }
        // Brings a running motion up to `now`, so the operation starts from the current pose. A
        // motion that finishes here reports "completed" before the new command's own result.
        if (!step_camera_motion(c, sample, now)) {
            end_camera_control(c, sample, "camera-motion-invalid", now, true, false);
            return fail("camera-motion-invalid");
        }
    }
    execute_camera_operation(c, request, command, sample, now);
}

}  // namespace

std::unique_ptr<CameraController> create_camera_controller() { return std::make_unique<CameraControllerState>(); }

// All three fields must match; the request id plays no part, so later requests of the owner still
// count as its own.
bool is_camera_owner(const CameraControllerState& c, const CameraRequest& request) {
    return c.owner.source == request.source && c.owner.owner == request.owner &&
           c.owner.generation == request.generation;
}

void push_camera_result(CameraControllerState& c, const CameraRequest& request, bool ok, std::string_view phase,
                        std::string_view error, const LocalPlayerSample& sample, std::uint64_t now) {
    CameraResult result{request.owner, request.generation, request.request_id, ok, std::string(phase),
                        std::string(error), {}};
    Camera::PoseSample pose;
    // The last written pose is only a fallback: the view read from the controller replaces it, and
    // without that view the sample is not marked ready.
    if (c.pose_written) pose.pose = c.current_pose;
    const std::optional<Camera::Pose> view = read_camera_pov(c, sample.controller);
    if (view) pose.pose = *view;
    if (sample.location_valid) pose.player = {sample.x, sample.y, sample.z};
    pose.ready = sample.ready && sample.location_valid && view.has_value();
    pose.active = c.active;
    pose.moving = c.motion.kind != CameraMotionKind::none;
    pose.sampleTimeMs = now;
    result.sample = Camera::write_camera_pose_sample(pose);
    // When the queue is full the oldest result is dropped to make room for the newest.
    if (c.results.size() >= kMaxCameraResults) c.results.pop_front();
    c.results.push_back(std::move(result));
}

// `restore` asks for the view to be handed back to the player, and `mark` reports trouble to the
// rig's detachment from the start. Without active control the call does nothing, so a second end
// reports nothing.
void end_camera_control(CameraControllerState& c, const LocalPlayerSample& sample, std::string_view reason,
                        std::uint64_t now, bool restore, bool mark) {
    if (!c.active) return;
    cancel_camera_motion(c, sample, now, reason);
    // The waiters are moved out before the control state is cleared and answered afterwards, so
    // each pending reset gets an error with the reason of the end.
    std::vector<CameraRequest> waiters = std::move(c.reset_waiters);
    c.reset_waiters.clear();
    UObject* controller = live_camera_object(c.controller);
    UObject* pawn = live_camera_object(c.pawn);
    UObject* world = live_camera_object(c.world);
    // A restore also counts as trouble when the controller, pawn or world is gone, or when the
    // pawn now belongs to another world.
    bool trouble = mark || (restore && (controller == nullptr || pawn == nullptr || world == nullptr ||
                                        !is_live_object(pawn) || pawn->GetWorld() != world));
    UObject* rig = live_camera_object(c.rig);
    // The view is handed back only while the rig is still the target and no other target is
    // pending; otherwise a change made elsewhere would be undone. The blend time of 0 makes it a
    // cut.
    if (restore && rig != nullptr && controller != nullptr && bind_camera_manager(c, controller) &&
        current_view_target(c) == rig && current_pending_view_target(c) == nullptr) {
        UObject* target = camera_return_target(c, sample);
        if (target == nullptr || !set_view_target_with_blend(controller, target, 0, Camera::Easing::linear))
            trouble = true;
    }
    detach_camera_rig(c, trouble, trouble);
    clear_camera_control_state(c);
    for (const auto& waiter : waiters) push_camera_result(c, waiter, false, "error", reason, sample, now);
}

void stop_camera_and_report(CameraControllerState& c, const LocalPlayerSample& sample, std::string_view reason,
                            std::uint64_t now, bool restore, bool mark) {
    if (!c.active) return;
    // The owner is copied before the end of control clears the state. Results come in a fixed
    // order: the motion's "cancelled", the errors of waiting resets, then this "reset" notice with
    // request id 0.
    CameraRequest notice = c.owner;
    notice.request_id = 0;
    end_camera_control(c, sample, reason, now, restore, mark);
    push_camera_result(c, notice, true, "reset", reason, sample, now);
}

void handle_camera_request(CameraController& camera, std::uint8_t source_kind, const std::string& owner,
                           std::int64_t generation, std::int64_t request_id, const std::string& body,
                           const LocalPlayerSample& sample, std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    const CameraRequest request{source_kind, owner, generation, request_id};
    // The envelope is checked before the body is parsed. A refused request still gets an error
    // result, under the owner and ids it was sent with.
    if (!valid_envelope(request))
        return push_camera_result(c, request, false, "error", "invalid-camera-request-envelope", sample, now_ms);
    Camera::ParsedCommand parsed = Camera::parse_camera_command_json(body);
    // A command that was parsed but carries an error code is refused too; the general code is used
    // only when the parser gave none.
    if (!parsed.command || !parsed.code.empty()) {
        return push_camera_result(c, request, false, "error", parsed.code.empty() ? "invalid-camera-command" : parsed.code,
                                  sample, now_ms);
    }
    execute_camera_command(c, request, *parsed.command, sample, now_ms);
}

void release_camera_owner(CameraController& camera, std::uint8_t source_kind, const std::string& owner,
                          std::int64_t generation, const LocalPlayerSample& sample, std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    // The generation must match as well, so a late release for generation 3 does not end control
    // already held by generation 4.
    if (c.active && is_camera_owner(c, CameraRequest{source_kind, owner, generation, 0}))
        stop_camera_and_report(c, sample, "camera-owner-released", now_ms, true, false);
}

void cancel_camera_for_source(CameraController& camera, std::uint8_t source_kind, const LocalPlayerSample& sample,
                              std::u16string_view reason, std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    // Control held by another source stays untouched.
    if (!c.active || c.owner.source != source_kind) return;
    std::string text;
    // Each UTF-16 unit is cut to its low byte, so a reason keeps its text only if it is plain
    // ASCII.
    for (char16_t ch : reason) text.push_back(static_cast<char>(ch));
    stop_camera_and_report(c, sample, text, now_ms, true, false);
}

// Unlike a release or a cancel by source, this ends control whoever the owner is; when no control
// is active it reports nothing.
void stop_camera_control(CameraController& camera, const LocalPlayerSample& sample, std::u16string_view reason,
                         std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    std::string text;
    for (char16_t ch : reason) text.push_back(static_cast<char>(ch));
    stop_camera_and_report(c, sample, text, now_ms, true, false);
}

void on_camera_actor_end_play(CameraController& camera, UObject* actor, const LocalPlayerSample& sample,
                              std::uint64_t now_ms) {
    CameraControllerState& c = camera_state(camera);
    // End-play events raised while the controller destroys its own rig or acts on the engine
    // itself must not end control a second time.
    if (!c.active || c.destroying_own_rig || c.own_engine_action || actor == nullptr) return;
    const WeakObjectHandle handle = make_weak_object_handle(actor);
    const bool is_rig = handle == c.rig;
    if (!is_rig && handle != c.pawn && handle != c.previous_view_target) return;
    // When the rig ends, the view is given back to the player. When the pawn or the previous view
    // target ends, there may be nothing sound to return to, so no restore is tried and the end is
    // marked as trouble.
    stop_camera_and_report(c, sample, "camera-actor-end-play", now_ms, is_rig, !is_rig);
}

UObject* camera_rig_actor(const CameraController& camera) { return live_camera_object(camera_state(camera).rig); }

}  // namespace VekMP
