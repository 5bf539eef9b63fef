/*
 * Tracks camera requests from submission to result and decides which resource holds the camera.
 * submit numbers a command, hands it to the sender and records it as pending; handle_result
 * accepts an answer only if its generation, id, owner and phase fit, then updates sample and
 * ownership before calling back. Ownership is assumed at submission and corrected by later
 * results. A link change raises the generation and clears everything, so answers from the earlier
 * link no longer match.
 */
#include "runtime/host/camera_relay.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace VekMP::Client {

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr const char* kInternalResource = "__vekmp_internal";

// Stays within 1 to the 64-bit signed maximum and wraps to 1, so it never yields 0, the id that
// marks a reset nobody requested.
std::int64_t next_id(std::int64_t value) { return value >= kMaxId || value < 1 ? 1 : value + 1; }

bool is_motion(Camera::Operation op) {
    return op == Camera::Operation::move || op == Camera::Operation::path || op == Camera::Operation::orbit;
}

}  // namespace

CameraRelay::CameraRelay(std::uint64_t now_ms, bool connected)
    : generation_(static_cast<std::int64_t>(now_ms % static_cast<std::uint64_t>(kMaxId))), connected_(connected) {
    // The modulo can leave 0, which handle_result refuses as a generation.
    if (generation_ == 0) generation_ = 1;
}

std::optional<std::int64_t> CameraRelay::submit(const std::string& resource, const Camera::Command& command,
                                                const Sender& sender) {
    if (!connected_ || resource.empty() || resource == kInternalResource || !sender ||
        pending_.size() >= kMaxPendingCameraRequests)
        return std::nullopt;
    const bool query = command.op == Camera::Operation::query;
    // Queries may come from any resource while another one owns the camera; other commands may
    // not.
    if (!query && !owner_.empty() && owner_ != resource) return std::nullopt;
    const std::string body = Camera::write_camera_command_json(command);
    if (body.empty()) return std::nullopt;
    std::int64_t id = static_cast<std::int64_t>(counter_);
    // After a wrap an old id could still be waiting, so occupied ones are skipped. The cap on
    // pending requests guarantees a free one.
    do {
        id = next_id(id);
    } while (pending_.count(id) != 0);
    counter_ = static_cast<std::uint64_t>(id);
    if (!sender("cameraCommand:v1", {resource, generation_, id, body})) return std::nullopt;
    // Recorded only once the sender took the event; a failed send uses up the id but leaves no
    // entry. The last field notes that this command took a free camera, which lets a failure give
    // it back.
    pending_[id] = Pending{resource, command.op, !query && owner_.empty()};
    if (!query) {
        owner_ = resource;
        if (released_owner_ == resource) released_owner_.clear();
    }
    return id;
}

void CameraRelay::release(const std::string& resource, const Sender& sender) {
    const bool owner = !resource.empty() && resource == owner_;
    // A resource that is not the owner sends nothing and merely loses its pending requests and
    // sample. The owner is remembered only if the event was queued, as otherwise no answer is to
    // be expected.
    if (owner && connected_ && sender && sender("cameraRelease:v1", {resource, generation_})) released_owner_ = resource;
    forget_resource(resource);
    if (owner) owner_.clear();
}

std::optional<Camera::PoseSample> CameraRelay::state_for(const std::string& resource) const {
    const auto it = samples_.find(resource);
    if (it == samples_.end()) return std::nullopt;
    return it->second;
}

bool CameraRelay::has_newer_request(const std::string& resource, std::int64_t id) const {
    for (const auto& [pending_id, entry] : pending_) {
        // A higher id means a later request. Queries do not count, since they make no claim on the
        // camera.
        if (pending_id > id && entry.owner == resource && entry.op != Camera::Operation::query) return true;
    }
    return false;
}

void CameraRelay::forget_resource(const std::string& resource) {
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.owner == resource; });
    samples_.erase(resource);
}

bool CameraRelay::handle_result(const ScriptValueList& a, const ResultCallback& callback) {
    auto is_string = [&](std::size_t i) { return std::holds_alternative<std::string>(a[i]); };
    // The size test comes first because the tests after it index the list.
    if (a.size() != 7 || !callback || !is_string(0) || !std::holds_alternative<std::int64_t>(a[1]) ||
        !std::holds_alternative<std::int64_t>(a[2]) || !std::holds_alternative<bool>(a[3]) || !is_string(4) ||
        !is_string(5) || !is_string(6))
        return false;
    const auto& owner = std::get<std::string>(a[0]);
    const std::int64_t generation = std::get<std::int64_t>(a[1]);
    const std::int64_t id = std::get<std::int64_t>(a[2]);
    const bool ok = std::get<bool>(a[3]);
    const auto& phase = std::get<std::string>(a[4]);
    const auto& error = std::get<std::string>(a[5]);
    const auto& text = std::get<std::string>(a[6]);
    if (owner.empty() || generation <= 0 || generation != generation_ || id < 0) return false;

    if (id > 0) {
        const auto it = pending_.find(id);
        if (it == pending_.end() || it->second.owner != owner) return false;
        // A copy, because the entry may be erased below while its fields are still needed.
        const Pending entry = it->second;
        if (!Camera::is_expected_camera_phase(entry.op, ok, phase, false)) return false;
        std::optional<Camera::PoseSample> sample;
        if (!text.empty()) {
            sample = Camera::parse_camera_pose_sample(text);
            if (!sample) return false;
        } else if (ok) {
            // A success has to carry a sample; a failure may come without one.
            return false;
        }
        if (sample) samples_[owner] = *sample;
        // A move, path or orbit that was "applied" is still under way, so its entry stays for a
        // further result under the same id.
        if (!(ok && phase == "applied" && is_motion(entry.op))) pending_.erase(id);
        if (sample && !sample->active && owner_ == owner) {
            // An inactive camera ends ownership unless the resource has already sent a later
            // command. With 7 and 8 pending, an inactive result for 7 keeps the owner because 8
            // may activate the camera again.
            if (!has_newer_request(owner, id)) owner_.clear();
        } else if (ok && entry.op != Camera::Operation::reset && entry.op != Camera::Operation::query) {
            owner_ = owner;
        } else if (!ok && entry.acquired && owner_ == owner && !has_newer_request(owner, id)) {
            owner_.clear();
        }
        // Called last so that a handler sees the updated owner and sample.
        callback(owner, id, ok, phase, error, text);
        return true;
    }

    // Id 0 belongs to no request: it must be a successful reset whose sample shows a camera
    // neither active nor moving.
    if (!ok || phase != "reset") return false;
    const std::optional<Camera::PoseSample> sample = Camera::parse_camera_pose_sample(text);
    if (!sample || sample->active || sample->moving) return false;
    if (owner == owner_) {
        forget_resource(owner);
        owner_.clear();
        callback(owner, 0, true, phase, error, text);
        return true;
    }
    if (owner == released_owner_) {
        // The mod's answer to this resource's own release.
        released_owner_.clear();
        return true;
    }
    return false;
}

std::vector<std::string> CameraRelay::on_connection_changed(bool connected) {
    if (connected == connected_) return {};
    connected_ = connected;
    // With generation 5 before the change, a late result carrying 5 is refused against 6.
    generation_ = next_id(generation_);
    std::vector<std::string> affected;
    auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(affected.begin(), affected.end(), name) == affected.end()) affected.push_back(name);
    };
    // Names are gathered before the clearing below, the owner first.
    add(owner_);
    for (const auto& [name, sample] : samples_) add(name);
    for (const auto& [id, entry] : pending_) add(entry.owner);
    owner_.clear();
    samples_.clear();
    pending_.clear();
    released_owner_.clear();
    return affected;
}

}  // namespace VekMP::Client
