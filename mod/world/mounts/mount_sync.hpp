#pragma once
// The client's half of the mount synchronisation with the server resource "vek_mount_native":
// offer and ready, the local player's grant (which asks the spawn trial for the mount), revoke,
// the observation of the local rider and mount ten times a second, the end of a grant, and the
// relayed states of the other players' mounts. Game thread only; lines go to "mount-sync.log".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/resource_event.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct MountSyncSession {
    bool offer_received = false;
    std::uint32_t ready_sent_for = 0;
    bool reset_requested = false;
    std::int64_t grant_id = 0;
    std::string trial_owner;
    bool observing = false;
    std::uint64_t observe_revision = 0;
    std::uint64_t next_observe_at = 0;
    std::uint64_t phase_clock_start = 0;
    std::uint8_t last_phase = 0, last_class = 0;
    std::string last_rejection;
    std::uint64_t next_rejection_log_at = 0;
};
MountSyncSession& mount_sync_session();

// The server event sender the mod registers (empty until then: nothing is sent).
void set_mount_sync_sender(std::function<bool(const Net::ResourceEventMessage&)> sender);
bool send_mount_sync_event(const std::string& event, std::vector<Net::EventArgument>&& arguments);

// False unless the resource is "vek_mount_native"; true for every event of it.
bool handle_mount_sync_event(const Net::ResourceEventMessage& message);
// The disconnect of the server connection: the next tick takes everything down.
void request_mount_sync_reset();
void update_mount_sync(RC::Unreal::UObject* pawn, bool connected, std::uint32_t player_id, std::int64_t engine_tick);
void observe_local_mount(RC::Unreal::UObject* pawn, std::uint64_t now_ms);
void reject_mount_observation(const std::string& reason, std::uint64_t now_ms);

}  // namespace VekMP
