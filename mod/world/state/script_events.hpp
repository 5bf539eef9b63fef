#pragma once
// Server script events meant for the mod itself (type-18 events from the game server with a
// known key): the mechanism apply probe, 3D texts, mount trial requests, player control
// (inventory, equipment, position, freeze, the test item, area and chapter notifications, camera),
// progression grants. Each is checked completely, then handed to the owner of its effect.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mod/local/authority/progression_authority.hpp"  // ProgressionGrantRequests
#include "protocol/resource_event.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct WorldTexts;
class MultiplayerWorldPolicy;

struct MountTrialRequests {
    std::string spawn_trial_owner;
    std::string pending_spawn_command;
    std::uint8_t mount_trial_cleanup_requested = 0;
    std::string ride_trial_owner;
    std::string pending_ride_command;
    std::uint8_t mount_diagnostics_requested = 0;
    std::uint8_t mount_preflight_requested = 0;
};
MountTrialRequests& mount_trial_requests();
bool request_mount_spawn_trial(const std::string& resource, const std::string& command);
bool request_mount_ride_trial(const std::string& resource, const std::string& command);

// An inventory change the server asked for, drained by the local player's authority.
struct AuthoritativeInventoryOperation {
    std::uint8_t kind = 0;  // 0 reset, 1 adjust, 2 set, 3 equipment
    std::string item_key;
    std::string slot;
    std::int32_t count = 0;
    std::uint64_t weapon_request_id = 0;
};
// At most 4096 queued; above that the oldest is dropped with a log line.
void queue_authoritative_inventory_operation(AuthoritativeInventoryOperation&& operation);
std::deque<AuthoritativeInventoryOperation> take_authoritative_inventory_operations();

// What the handler needs of the mod: its state and the owners of the effects.
// The lines server script events write, folded: the same line again within a second is only
// counted (the next one written names how many were left out), and at most kLinesPerSecond lines
// of any kind are written per second, the rest counted into one summary line. A server that floods
// events costs a few lines a second, not one per event.
class FoldedLines {
public:
    static constexpr std::uint64_t kFoldMs = 1000;
    static constexpr std::size_t kLinesPerSecond = 20;
    static constexpr std::size_t kRemembered = 256;

    // The lines to write now for `line` at `now` (ms): none, the line, or a summary before it.
    std::vector<std::string> take(std::string_view line, std::uint64_t now);

private:
    struct Fold {
        bool written = false;
        std::uint64_t last_ms = 0;
        std::uint64_t left_out = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Fold> lines_;
    std::uint64_t second_start_ = 0;
    std::size_t written_ = 0;
    std::uint64_t over_budget_ = 0;
};

struct ScriptEventContext {
    bool connected = false;
    std::uint32_t player_id = 0;
    RC::Unreal::UObject* local_pawn = nullptr;
    std::function<void(std::string_view line)> log;
    // The session's position command (refuses while one is pending).
    std::function<bool(bool spawn, double id, double x, double y, double z, double yaw)> queue_position;
    // Frozen by a server script; the anchor when frozen (engine units, degrees).
    std::function<void(bool frozen, bool anchor_valid, double x, double y, double z, double yaw)> set_freeze;
    // Clears the recorded local equipment state and its sent flag.
    std::function<void()> reset_local_equipment;
    // The mod's 3D texts and world policy (null when absent).
    WorldTexts* texts = nullptr;
    MultiplayerWorldPolicy* policy = nullptr;
    // The camera controller: whether it exists, a command (JSON) and a release of an owner.
    bool camera_available = false;
    std::function<void(const std::string& owner, const std::string& command)> camera_command;
    std::function<void(const std::string& owner)> camera_reset;
    // Folds the lines written through `log` (null: every line is written).
    FoldedLines* folded_lines = nullptr;
};

// The test apple of "spawn_test_item" (engine units, degrees); logs its outcome.
void spawn_test_item(ScriptEventContext& context, double x, double y, double z, double yaw, bool drop);

void handle_server_script_event(ScriptEventContext& context, const Net::ResourceEventMessage& message);

}  // namespace VekMP
