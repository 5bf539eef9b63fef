#pragma once
// World objects of client resources: the "worldObjectCommand:v1" requests from the client runtime,
// their validation, the owners with generation and lease, static mesh actors spawned and placed
// for them, and the line traces that name the owner's object that was hit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mod/world/world_state.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

struct LocalPlayerSample;
class ClientPipeBridge;
class MultiplayerWorldPolicy;

inline constexpr std::size_t kMaxWorldObjectOwners = 16;
inline constexpr std::uint64_t kWorldObjectLeaseMs = 15000;

// The command JSON when it is at most 4096 bytes of valid JSON passing the rules; else nullopt.
std::optional<nlohmann::json> parse_world_object_command(std::string_view text);
bool validate_world_object_command(const nlohmann::json& command);

// Handles one "worldObjectCommand:v1"; the answer, when one is due, goes to `send` as an encoded
// frame. `connected` is whether the client pipe is connected.
void handle_world_objects_command(const Net::ResourceEventMessage& message, const LocalPlayerSample& sample,
                                  MultiplayerWorldPolicy* policy, bool connected,
                                  const std::function<void(const std::vector<std::uint8_t>&)>& send);
// The same, answering through the pipe bridge.
void handle_world_objects_command(const Net::ResourceEventMessage& message, const LocalPlayerSample& sample,
                                  MultiplayerWorldPolicy* policy, ClientPipeBridge* bridge);

// Spawns the static mesh actor of a "create" command into the sample's world; false leaves the
// record empty and no actor behind.
bool spawn_world_object_mesh(WorldObjectRecord& record, const nlohmann::json& command, const LocalPlayerSample& sample,
                             MultiplayerWorldPolicy* policy);
// The hit object of "pick" or "raycast" ({"hit": false} when nothing was hit), or nullopt when
// the test cannot be made.
std::optional<nlohmann::json> world_object_pick(const nlohmann::json& command, const LocalPlayerSample& sample,
                                                const WorldObjectOwner& owner);

}  // namespace VekMP
