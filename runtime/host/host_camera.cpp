// The host object's camera: the script operations on the relay, the results raised as script
// events, the live pose stream and the end of camera control on a pipe link change.

#include "protocol/resource_event.hpp"
#include "runtime/host/runtime_host.hpp"
#include "runtime/scripting/client_script_runtime.hpp"

namespace VekMP::Client {

namespace {

CameraStreamState state_of(const Camera::PoseSample& s) {
    CameraStreamState out;
    out.pose = s.pose;
    out.playerX = s.player[0];
    out.playerY = s.player[1];
    out.playerZ = s.player[2];
    out.ready = s.ready;
    out.active = s.active;
    out.moving = s.moving;
    out.sampleTimeMs = s.sampleTimeMs;
    return out;
}

}  // namespace

// The returned function holds a pointer to this host. The relay uses it during the call and does
// not store it.
CameraRelay::Sender RuntimeHost::camera_sender() {
    return [this](const std::string& event, ScriptValueList arguments) {
        return send_internal_event(event, std::move(arguments));
    };
}

std::optional<std::uint64_t> RuntimeHost::camera_submit_command(const std::string& resource,
                                                                const Camera::Command& command) {
    // A waiting stream pose is older than this command and would be sent after it, overriding it.
    // A query changes nothing, so the pose may stay.
    if (command.op != Camera::Operation::query) camera_stream_.drop_pose();
    const auto id = relay_.submit(resource, command, camera_sender());
    if (!id) return std::nullopt;
    return static_cast<std::uint64_t>(*id);
}

std::optional<CameraStreamState> RuntimeHost::camera_get_state(const std::string& resource) {
    const auto sample = relay_.state_for(resource);
    if (!sample) return std::nullopt;
    return state_of(*sample);
}

void RuntimeHost::camera_release_owned_by(const std::string& resource) {
    // The comparison has to precede relay_.release, which clears the owner.
    if (resource == relay_.owner()) camera_stream_.drop_pose();
    if (resource == camera_stream_.resource) camera_stream_.forget_request();
    relay_.release(resource, camera_sender());
}

bool RuntimeHost::camera_update_pose(const std::string& resource, const Camera::Pose& pose) {
    const auto sample = relay_.state_for(resource);
    // Streaming needs an earlier result that showed the camera active and ready, so a resource
    // must first take the camera with a regular command.
    if (!pipe_.is_connected() || resource.empty() || resource != relay_.owner() || !sample || !sample->active ||
        !sample->ready || !Camera::is_valid_camera_pose(pose))
        return false;
    camera_stream_.pose_resource = resource;
    camera_stream_.pose = pose;
    // True means stored, not sent: tick_camera_stream sends it later, and a newer pose may replace
    // it before then.
    camera_stream_.pose_present = true;
    return true;
}

bool RuntimeHost::handle_camera_result(const Net::ResourceEventMessage& message) {
    return relay_.handle_result(message.arguments,
                                [this](const std::string& resource, std::int64_t id, bool ok, const std::string& phase,
                                       const std::string& error, const std::string& sample) {
                                    deliver_camera_result(resource, id, ok, phase, error, sample);
                                });
}

void RuntimeHost::deliver_camera_result(const std::string& resource, std::int64_t id, bool ok, const std::string& phase,
                                        const std::string& error, const std::string& sample) {
    // Id 0 is excluded because request is also 0 when no streamed pose waits. A streamed pose that
    // succeeds raises no event; a failure drops the next pose as well and raises the stream error
    // instead of the command result.
    if (id != 0 && id == camera_stream_.request) {
        camera_stream_.forget_request();
        if (ok) return;
        camera_stream_.drop_pose();
        raise(resource, "onClientCameraStreamError", {error});
        return;
    }
    // Stands after the stream branch so that a waiting request is cleared even without scripts.
    if (scripts_ == nullptr) return;
    if (id == 0) {
        if (camera_stream_.resource == resource) {
            camera_stream_.forget_request();
            camera_stream_.drop_pose();
        }
        raise(resource, "onClientCameraReset", {error, sample});
        return;
    }
    raise(resource, "onClientCameraCommandResult", {id, ok, phase, error, sample});
}

void RuntimeHost::tick_camera_stream(std::uint64_t now) {
    CameraPoseStream& s = camera_stream_;
    // A pose sent at 1000 is still awaited at 3000 and given up at 3001. The camera is then
    // released too, not just the request.
    if (s.request != 0 && now > s.sent_ms + kCameraStreamTimeoutMs) {
        // Copied because forget_request clears the field.
        const std::string resource = s.resource;
        s.forget_request();
        s.drop_pose();
        if (resource == relay_.owner()) relay_.release(resource, camera_sender());
        if (scripts_ != nullptr && !resource.empty())
            raise(resource, "onClientCameraStreamError", {std::string("camera-stream-timeout")});
    }
    // One pose is in flight at a time, so the pace follows the slower of the results and the send
    // interval.
    if (!s.pose_present || s.request != 0 || now < s.next_send_ms) return;
    const std::string resource = s.pose_resource;
    Camera::Command command;
    command.op = Camera::Operation::pose;
    command.pose = s.pose;
    s.drop_pose();
    // Ownership may have changed since the pose was stored. Without this test, submitting to a
    // free camera would claim it again for a resource that had lost it.
    if (resource == relay_.owner()) {
        if (const auto id = relay_.submit(resource, command, camera_sender())) {
            s.request = *id;
            s.resource = resource;
            s.sent_ms = now;
        }
    }
    // Set even if nothing was sent: after a pass at 1000 the next attempt comes at 1017 at the
    // earliest. A pose the relay refused is not retried.
    s.next_send_ms = now + kCameraStreamIntervalMs;
}

void RuntimeHost::on_camera_connection_changed(bool connected) {
    camera_stream_.drop_pose();
    camera_stream_.forget_request();
    // Runs before the scripts test because the relay must be reset either way. The events come
    // last, so handlers find the camera state already cleared.
    const std::vector<std::string> affected = relay_.on_connection_changed(connected);
    if (scripts_ == nullptr) return;
    const std::string reason = connected ? "ipc-reconnected" : "ipc-disconnected";
    for (const auto& resource : affected) raise(resource, "onClientCameraReset", {reason, std::string()});
}

}  // namespace VekMP::Client
