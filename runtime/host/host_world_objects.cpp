// World objects relay of the host object: requests, leases, time-outs and resets.

#include "runtime/host/runtime_host.hpp"

#include <vector>

#include "runtime/scripting/client_script_runtime.hpp"

namespace VekMP::Client {

namespace {
// The cap counts distinct resources, not requests: with 16 owners recorded, a seventeenth resource
// is refused while the first sixteen can go on asking.
constexpr std::size_t kMaxWorldOwners = 16;
constexpr std::uint64_t kWorldRequestTimeoutMs = 10000;
}  // namespace

// Returns the request's id at once; the outcome comes later, either through
// handle_world_object_result or as a time-out raised by tick_world_objects.
std::optional<std::uint64_t> RuntimeHost::world_objects_request(const std::string& resource, const std::string& json) {
    const std::uint64_t now = runtime_clock_ms();
    // With no owners there is nobody to tell about an earlier world, so the current generation is
    // adopted here. Otherwise the next tick could raise a reset for a resource that has only just
    // joined.
    if (world_owners_.empty()) world_generation_ = relay_.generation();
    if (!pipe_.is_connected() || !overlay_.is_chat_hotkey_enabled()) return std::nullopt;
    if (world_owners_.size() >= kMaxWorldOwners && world_owners_.count(resource) == 0) return std::nullopt;
    // The number is used up even when the send below fails, but then neither an owner nor a
    // pending entry is recorded.
    const std::uint64_t id = ++last_world_request_;
    if (!send_internal_event("worldObjectCommand:v1", {resource, static_cast<std::int64_t>(relay_.generation()),
                                                       static_cast<std::int64_t>(id), json}))
        return std::nullopt;
    world_owners_.insert(resource);
    // A request made at 5000 gets the deadline 15000 and expires on the first tick at or after
    // that time.
    pending_world_[id] = PendingWorldRequest{resource, now + kWorldRequestTimeoutMs};
    return id;
}

// Pending requests go with the owner, so an answer that arrives late finds no entry and raises
// nothing.
void RuntimeHost::forget_world_owner(const std::string& resource) {
    world_owners_.erase(resource);
    std::erase_if(pending_world_, [&](const auto& entry) { return entry.second.resource == resource; });
}

void RuntimeHost::world_objects_clear_owned_by(const std::string& resource) {
    // The send result is ignored on purpose of order: the local records below are dropped even
    // when the pipe is down.
    send_internal_event("worldObjectCommand:v1", {resource, static_cast<std::int64_t>(relay_.generation()),
                                                  std::int64_t{0}, std::string(R"({"op":"clear"})")});
    forget_world_owner(resource);
}

void RuntimeHost::tick_world_objects(std::uint64_t now) {
    if (relay_.generation() != world_generation_) {
        world_generation_ = relay_.generation();
        // The owners are copied and both containers emptied before any event is raised, so a
        // handler can make new requests without disturbing this loop or having its new entries
        // wiped.
        const std::vector<std::string> former(world_owners_.begin(), world_owners_.end());
        world_owners_.clear();
        pending_world_.clear();
        for (const auto& resource : former) raise(resource, "onClientWorldObjectsReset", {});
    }
    // Expired entries are collected first because erasing them, or a handler adding a request,
    // would change the map while it is being walked.
    std::vector<std::pair<std::uint64_t, std::string>> expired;
    for (const auto& [id, request] : pending_world_)
        if (now >= request.deadline) expired.emplace_back(id, request.resource);
    for (const auto& [id, resource] : expired) {
        pending_world_.erase(id);
        raise(resource, "onClientWorldObjectResult",
              {static_cast<std::int64_t>(id), false, std::string("native-timeout"), std::string("{}")});
    }
    // The due time does not move while the pipe is down, so an overdue lease goes out on the first
    // tick after the link returns, for the owners still recorded.
    if (now >= next_lease_ms_ && pipe_.is_connected()) {
        next_lease_ms_ = now + 1000;
        for (const auto& resource : world_owners_)
            send_internal_event("worldObjectCommand:v1", {resource, static_cast<std::int64_t>(relay_.generation()),
                                                          std::int64_t{0}, std::string(R"({"op":"lease"})")});
    }
}

// False means only that the argument count or types are wrong; a stale or unknown result is
// swallowed and still counts as handled.
bool RuntimeHost::handle_world_object_result(const Net::ResourceEventMessage& message) {
    const auto& a = message.arguments;
    if (a.size() != 6 || !std::holds_alternative<std::string>(a[0]) || !std::holds_alternative<std::int64_t>(a[1]) ||
        !std::holds_alternative<std::int64_t>(a[2]) || !std::holds_alternative<bool>(a[3]) ||
        !std::holds_alternative<std::string>(a[4]) || !std::holds_alternative<std::string>(a[5]))
        return false;
    const auto& resource = std::get<std::string>(a[0]);
    const bool current = static_cast<std::uint64_t>(std::get<std::int64_t>(a[1])) == relay_.generation();
    const std::int64_t id = std::get<std::int64_t>(a[2]);
    // Id 0 belongs to no request, as leases and clears are sent with it; the one such message
    // acted on is a reset of a resource's world.
    if (id == 0) {
        if (current && std::get<std::string>(a[4]) == "world-reset" && world_owners_.count(resource) != 0) {
            forget_world_owner(resource);
            raise(resource, "onClientWorldObjectsReset", {});
        }
        return true;
    }
    const auto it = pending_world_.find(static_cast<std::uint64_t>(id));
    // Id, generation and resource must all match; on a mismatch the pending entry stays and is
    // left to its deadline.
    if (it == pending_world_.end() || !current || it->second.resource != resource) return true;
    // Erasing before raising means the same request cannot also be reported as timed out.
    pending_world_.erase(it);
    raise(resource, "onClientWorldObjectResult", {id, std::get<bool>(a[3]), a[4], a[5]});
    return true;
}

}  // namespace VekMP::Client
