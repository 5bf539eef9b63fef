#pragma once
// The runtime's side of the camera: commands of the scripts become "cameraCommand:v1" events with
// request ids, the relay keeps which resource owns the camera as far as the runtime can tell and
// the last pose sample per resource, and checks every "cameraResult:v1" that comes back. Its link
// generation also numbers the mouse-capture and world-object requests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/camera_command.hpp"
#include "protocol/script_value.hpp"

namespace VekMP::Client {

inline constexpr std::size_t kMaxPendingCameraRequests = 256;
inline constexpr std::uint64_t kCameraStreamTimeoutMs = 2000;
inline constexpr std::uint64_t kCameraStreamIntervalMs = 17;

class CameraRelay {
public:
    // Sends one internal event to the mod; false when it could not be queued.
    using Sender = std::function<bool(const std::string& event, ScriptValueList arguments)>;
    // (resource, request id, ok, phase, error, sample text) of an accepted result.
    using ResultCallback = std::function<void(const std::string&, std::int64_t, bool, const std::string&,
                                              const std::string&, const std::string&)>;

    CameraRelay(std::uint64_t now_ms, bool connected);

    std::uint64_t generation() const { return static_cast<std::uint64_t>(generation_); }
    bool connected() const { return connected_; }
    const std::string& owner() const { return owner_; }

    std::optional<std::int64_t> submit(const std::string& resource, const Camera::Command& command, const Sender& sender);
    void release(const std::string& resource, const Sender& sender);
    std::optional<Camera::PoseSample> state_for(const std::string& resource) const;
    // False for a result that fails a check (the caller reports it as a rejected internal event).
    bool handle_result(const ScriptValueList& arguments, const ResultCallback& callback);
    // The resources that lost their camera state, each once; empty when the state did not change.
    std::vector<std::string> on_connection_changed(bool connected);

private:
    struct Pending {
        std::string owner;
        Camera::Operation op = Camera::Operation::query;
        bool acquired = false;
    };
    bool has_newer_request(const std::string& resource, std::int64_t id) const;
    void forget_resource(const std::string& resource);

    std::int64_t generation_;
    std::uint64_t counter_ = 0;
    bool connected_;
    std::string owner_;
    std::map<std::int64_t, Pending> pending_;
    std::unordered_map<std::string, Camera::PoseSample> samples_;
    // The owner that released its camera on this link: the mod's "reset" answer to the release is
    // expected and taken without a script event.
    std::string released_owner_;
};

}  // namespace VekMP::Client

namespace VekMP::Client {

// The live pose stream of the owning resource: one pending pose (a newer one replaces it) and at
// most one streamed pose waiting for its result.
struct CameraPoseStream {
    std::string pose_resource;
    Camera::Pose pose;
    bool pose_present = false;
    std::int64_t request = 0;  // 0 when no streamed pose waits
    std::string resource;
    std::uint64_t sent_ms = 0;
    std::uint64_t next_send_ms = 0;

    void drop_pose() {
        pose_present = false;
        pose_resource.clear();
    }
    void forget_request() {
        request = 0;
        resource.clear();
    }
};

}  // namespace VekMP::Client
