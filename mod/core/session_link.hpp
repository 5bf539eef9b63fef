#pragma once
// The server session as the mod object drives it: configuration, the ENet host and peer, the
// session pacing and counters, the remote player registry with its current-record selection,
// the device identity and the join secret.
//
// SessionLink holds the state and the neutral form of every operation: no transport runs, the
// registry is empty, no identity opens. The server session derives from it (or replaces
// create_session_link) and overrides the operations; the mod core calls only this interface.

#include <enet/enet.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// What the dispatcher reads of one player record (the selected one, or the local record).
struct PlayerRecordFacts {
    bool snapshot_seen = false;
    RC::Unreal::UObject* proxy_pawn = nullptr;
    RC::Unreal::UObject* marker_actor = nullptr;
    bool visual_ready = false;
    bool presentation_confirmed = false;
    bool animation_pass_armed = false;
    std::uint64_t snapshot_count = 0;
    double speed = 0;
    double animation_speed = 0;
    bool should_move = false;
    double last_receive_interval_ms = 0;
    double receive_interval_average_ms = 0;
    double jitter_average_ms = 0;
    double render_delay_ms = 55.0;
    // The record's further presentation actors: weapon, equipment and spell visuals (5), then
    // the 32 projectile-visual slots and the 32 ranged-shot slots.
    std::vector<RC::Unreal::UObject*> presentation_actors;
};

class SessionLink {
public:
    SessionLink() = default;
    virtual ~SessionLink();
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    // ---- configuration (copied by ensure_runtime_ready)
    std::string transport = "file";
    bool native_udp = false;
    std::string server_host = "127.0.0.1";
    std::int32_t server_port = 7777;
    std::int32_t packet_budget = 64;
    std::string player_name = "Player";
    std::string server_id;
    std::string disconnect_status_path;

    // ---- ENet and plain UDP
    bool enet_initialized = false;
    ENetHost* enet_host = nullptr;
    ENetPeer* enet_peer = nullptr;
    int udp_socket = -1;
    bool connected = false;
    bool terminal_disconnect = false;
    std::uint32_t player_id = 0;

    // ---- pacing and counters
    std::uint8_t reliable_snapshots_remaining = 3;
    std::uint8_t warmup_state_requests = 4;
    bool presentation_retry_pending = false;
    std::uint8_t presentation_retry_count = 0;
    std::uint64_t presentation_retry_due_ms = 0;
    std::uint64_t last_state_request_ms = 0;
    std::uint32_t state_request_counter = 0;
    std::uint32_t state_requests_sent = 0;
    std::uint32_t state_request_failures = 0;
    std::uint32_t packets_sent = 0;
    std::uint32_t dropped_packets = 0;

    // The peer's own state (5: connected), 0 without a peer.
    std::uint32_t peer_state() const;

    // The configuration members above were set (start-up).
    virtual void configure() {}

    // ---- transport
    virtual bool ensure_enet_connection() { return false; }
    virtual void pump_enet_session() {}
    // The transport part of the per-tick driver (after the local pawn was bound).
    virtual void run_transport(VekNativeMod& /*mod*/, RC::Unreal::UObject* /*pawn*/) {}
    // Applies a verified server position command to the local pawn (join placement, teleport).
    virtual void apply_server_position_command(VekNativeMod& /*mod*/) {}
    // The fixed or adaptive render delay of the record selected now.
    virtual void set_render_delay(double /*delay_ms*/, bool /*fixed*/) {}

    // ---- remote player registry
    virtual std::vector<std::uint32_t> list_remote_player_ids() const { return {}; }
    virtual bool select_player_state(std::uint32_t /*id*/, bool /*create*/) { return false; }
    virtual void clear_player_selection() {}
    // Id of the selected record, 0 when none is selected.
    virtual std::uint32_t selected_player_id() const { return 0; }
    virtual PlayerRecordFacts selected_record_facts() const { return {}; }
    // The animation pass ran for the selected record: count it and note the time.
    virtual void note_animation_pass(std::uint64_t /*now_ms*/) {}
    // The player id whose record's remote animation instance is this object, 0 for none.
    virtual std::uint32_t find_anim_instance_owner(const RC::Unreal::UObject* /*object*/) const { return 0; }
    // The selected record's animation instance and its feed flag.
    virtual RC::Unreal::UObject* selected_anim_instance() const { return nullptr; }
    virtual bool selected_anim_feed() const { return false; }
    virtual void clear_selected_anim_instance() {}
    // The object is the proxy actor of a remote player's record.
    virtual bool is_remote_proxy_actor(const RC::Unreal::UObject* /*object*/) const { return false; }
    // The selected record is spawning Ice Block pieces.
    virtual bool selected_spawning_ice_block() const { return false; }

    // ---- device identity and join secret
    // Opens (or creates) the persisted device key; key id and whether it is hardware backed.
    virtual bool open_device_identity(std::string& /*key_id*/, bool& /*hardware*/) { return false; }
    virtual bool has_device_identity() const { return false; }
    virtual void close_device_identity() {}
    virtual std::optional<std::array<std::uint8_t, 32>> read_join_secret(std::string_view /*server_id*/) {
        return std::nullopt;
    }

    // The queue of client script events waiting for the server (the pump sends them), or null
    // when no session component runs.
    virtual std::deque<std::vector<std::uint8_t>>* client_event_queue() { return nullptr; }

    // Closes the ENet peer and host and the UDP socket, and ends the ENet library use. Safe to
    // repeat.
    virtual void shutdown();
};

// The session the mod object creates: the server session component behind the link.
std::unique_ptr<SessionLink> create_session_link(VekNativeMod& mod);

}  // namespace VekMP
