#pragma once
// The game-server session of the mod: the ENet link with its handshake and receive pump, the
// plain-UDP JSON transport, the file exchange, the session tables and the resets. The mod object
// owns one ServerSession, sets its configuration members in its start-up, and calls
// track_transport (or ensure_enet_connection / pump_enet_session) from its per-tick paths on the
// game thread. What the session needs of the mod object it reaches through SessionServices.

#include <enet/enet.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/line_fold.hpp"
#include "mod/engine/engine_pawn_pose.hpp"  // LocalPose
#include "mod/session/device_identity.hpp"
#include "mod/session/player_registry.hpp"
#include "mod/session/session_services.hpp"
#include "mod/session/session_state.hpp"
#include "platform/net/udp.hpp"
#include "protocol/join_proof.hpp"
#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

// The largest legal message (a resource event of 65,536 bytes).
inline constexpr std::size_t kMaxMessageSize = 65536;

struct PlayerLifecycleRecord {
    std::int32_t player_id = 0;
    std::uint32_t label_sequence = 0;
    bool active = false;
    bool name_valid = false;
    PlayerLabelPacket label{};
    bool label_known = false;
};

struct WorldEnvironmentState {
    std::array<std::uint8_t, 37> packet{};
    bool received = false;
    bool pending = false;
    bool rain_audio_pending = false;
    std::uint64_t receive_ms = 0;
    std::string stage = "none";
    std::string rain_audio_stage = "none";
};

// The local pawn's pose as the transport driver reads it.
class ServerSession;
// Handler of a message type of another subsystem; called after the pump selected the player the
// message is about (when its routing selects one).
using SessionMessageHandler =
    std::function<void(ServerSession&, const std::uint8_t* data, std::size_t size, std::uint8_t channel)>;

class ServerSession {
public:
    explicit ServerSession(SessionServices& services);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // ---- configuration (set by the start-up) -------------------------------------------
    std::string transport = "file";
    bool native_udp = false;
    std::string server_host = "127.0.0.1";
    std::int32_t server_port = 7777;
    std::int32_t packet_budget = 64;
    std::string player_name = "Player";
    std::string server_id;      // 24 lower-case hex characters or empty
    std::string device_key_id;  // the start-up's copy of the identity's key id
    std::string disconnect_status_path;
    std::filesystem::path runtime_folder;
    bool combat_visual = true;      // qavoCombatVisual
    bool magic_replication = true;  // qavoMagicReplication
    bool debug_writes = false;      // qavoDebugWrites

    // ---- device identity and join credential -------------------------------------------
    std::unique_ptr<DeviceIdentity> device_identity;
    JoinKey join_credential{};
    bool join_credential_loaded = false;

    // ---- ENet session --------------------------------------------------------------------
    bool enet_initialized = false;
    ENetHost* enet_host = nullptr;
    ENetPeer* enet_peer = nullptr;
    std::uint32_t peer_state = 0;
    bool connected = false;
    std::uint32_t player_id = 0;
    bool device_proof_sent = false;
    std::uint64_t answered_challenge_id = 0;
    std::uint64_t connect_attempt_ms = 0;
    std::uint64_t last_state_change_ms = 0;
    bool ever_connected = false;
    bool terminal_disconnect = false;
    std::uint8_t close_attempts = 0;
    std::uint64_t next_close_ms = 0;
    double server_clock_offset_ms = 0.0;
    bool server_clock_known = false;

    // ---- session pacing ----------------------------------------------------------------------
    std::uint8_t reliable_snapshots_remaining = 3;
    std::uint32_t reliable_snapshots_sent = 0;
    std::uint8_t warmup_state_requests = 4;
    bool presentation_retry_pending = false;
    std::uint8_t presentation_retry_count = 0;
    std::uint64_t presentation_retry_due_ms = 0;
    std::uint64_t last_state_request_ms = 0;
    std::uint32_t state_request_counter = 0;

    // ---- queues and acknowledgements ---------------------------------------------------------
    std::deque<std::vector<std::uint8_t>> client_event_forward_queue;
    bool environment_ack_pending = false;
    std::array<std::uint8_t, 27> environment_ack_packet{};
    std::uint64_t accepted_ack_server_time_ms = 0;
    WorldEnvironmentState world_environment;
    bool position_ack_pending = false;
    std::array<std::uint8_t, 31> position_ack_packet{};
    std::uint32_t position_acks_sent = 0;
    std::uint32_t position_ack_failures = 0;

    // ---- voice switches of the local player --------------------------------------------------
    bool voice_allowed = true;
    bool voice_push_to_talk = true;
    bool voice_muted = false;

    // ---- counters -------------------------------------------------------------------------------
    std::uint32_t packets_sent = 0;
    std::uint32_t packets_received = 0;
    std::uint32_t dropped_packets = 0;
    std::uint32_t out_of_order_packets = 0;
    std::uint32_t self_packets = 0;
    std::uint32_t forwarded_client_events = 0;
    std::uint32_t environment_acks_sent = 0;
    std::uint32_t environment_ack_failures = 0;
    std::uint32_t world_policy_messages = 0;
    std::uint32_t reconnects = 0;
    std::uint32_t stream_resets = 0;
    std::string last_reset_reason;
    std::uint32_t protocol_violations = 0;
    std::uint32_t snapshot_receives = 0;
    std::uint32_t state_requests_sent = 0;
    std::uint32_t state_request_failures = 0;

    // ---- session tables -------------------------------------------------------------------------
    std::unordered_map<std::uint32_t, std::u16string, PlayerIdHash> player_names;
    std::unordered_map<std::uint32_t, PlayerLabelPacket, PlayerIdHash> player_labels;
    std::unordered_map<std::uint32_t, VoicePeerStatePacket, PlayerIdHash> voice_peer_states;
    // The players announced (active) and those who left: at most kMaxRosterPlayers.
    static constexpr std::size_t kMaxRosterPlayers = 16 * kMaxRemotePlayers;
    std::unordered_map<std::uint32_t, PlayerLifecycleRecord, PlayerIdHash> player_lifecycle;
    // Names, labels and voice states of ids outside the roster (server entities, players not yet
    // joined): at most this many entries in each table; a joined player's entry always fits.
    static constexpr std::size_t kMaxSessionTableEntries = kMaxRosterPlayers;
    DepartedPlayers departed_player_ids;
    PlayerRegistry registry;
    // A record no roster entry backs (a player named by a message before or without its join) goes
    // this long after the last message naming it; it also gives way to a joined player when the
    // registry is full.
    static constexpr std::uint64_t kUnannouncedRecordAgeMs = 10000;
    // Records of ids the roster does not announce, with when a message last named each (enet only:
    // the other transports have no roster).
    std::size_t unannounced_record_count() const { return unannounced_heard_ms_.size(); }

    // ---- local identity authority --------------------------------------------------------------
    bool local_skin_known = false;
    std::uint32_t local_skin_sequence = 0;
    std::uint8_t local_skin_index = 0;
    bool local_body_head_known = false;
    std::uint32_t local_body_head_sequence = 0;
    std::uint8_t local_body_index = 0;
    std::uint8_t local_head_index = 0;
    std::uint64_t local_identity_revision = 0;
    std::u16string local_identity_refresh_reason;

    // ---- plain UDP and file exchange ------------------------------------------------------------
    Platform::UdpSocket udp_socket;
    bool udp_socket_ready = false;
    bool udp_hello_sent = false;
    std::uint64_t last_udp_hello_ms = 0;
    std::uint64_t last_udp_snapshot_ms = 0;
    std::uint64_t last_udp_receive_ms = 0;
    std::uint64_t previous_udp_receive_ms = 0;
    std::uint64_t udp_receive_gap_ms = 0;
    std::uint32_t udp_foreign_datagrams = 0;
    std::uint64_t snapshot_sequence = 0;
    std::int64_t last_file_exchange_tick = 0;
    // Snapshot motion state of the JSON snapshot builder.
    bool previous_position_set = false;
    double previous_position[3] = {0, 0, 0};
    std::uint64_t previous_position_ms = 0;
    double held_velocity[3] = {0, 0, 0};
    double held_speed = 0;
    std::uint64_t held_ms = 0;
    double last_velocity[3] = {0, 0, 0};
    double last_speed = 0;
    double last_yaw = 0;

    // Step maxima (milliseconds).
    double poll_enet_max_ms = 0;
    double send_snapshot_max_ms = 0;
    double update_proxy_max_ms = 0;

    // ---- state the message handlers keep (local player and session wide) ----------------------
    CombatState combat;
    AuthoritativeHealth authoritative_health;
    LocalLifeState local_life;
    ConsumableAuthority consumables;
    ServerPositionCommand position_command;
    JoinPlacement join_placement;
    FreezeAnchor freeze_anchor;
    LocalProgression progression;
    LocalScriptedState local_scripted;
    ArmorAuthority armor;
    LocalCastState local_cast;
    RangedCounters ranged;
    WorldItems world_items;
    std::u16string authority_result;

    // Message handlers by type; the session fills them with its own (empty: dropped).
    std::array<SessionMessageHandler, 67> message_handlers;

    // Logs a line the server can cause at most once a second per key. Lines held back are
    // counted; the newest of them is written once the second has passed (flush_limited_logs, run
    // after every pump and transport step) with the count of the others.
    void log_limited(std::string_view key, const std::string& line);
    void flush_limited_logs();

    // ---- operations -------------------------------------------------------------------------
    bool ensure_enet_connection();
    void pump_enet_session();
    void handle_terminal_disconnect(std::uint8_t code, std::string_view text);

    // The receive pass, in pieces (the pump uses them; tests and the fuzzer drive them directly).
    void begin_receive_pass();
    void dispatch_received_message(const std::uint8_t* data, std::size_t size, std::uint8_t channel,
                                   ENetPeer* from);
    void apply_newest_snapshots();
    // Removes the unannounced records no message named for kUnannouncedRecordAgeMs (each tick,
    // before the transport step).
    void expire_unannounced_records();

    // Snapshot application. The packet form selects the sender's record itself (never creating
    // one); the JSON form writes to the selected record.
    bool apply_remote_snapshot(const RemoteSnapshotPacket& snapshot);
    bool apply_remote_snapshot_json(const std::string& text);

    bool send_enet_hello();
    bool send_device_identity_proof(const DeviceIdentityChallengePacket& challenge);
    bool send_player_name();
    bool resend_position_ack();
    bool send_udp_hello();
    void request_local_identity_refresh(std::u16string_view reason);

    bool ensure_native_udp_socket();
    void poll_native_udp();
    std::string build_local_snapshot_json(const LocalPose* pose, bool with_type);
    // Step "run the transport" and "remote proxies" of the per-tick driver.
    void track_transport(std::int64_t tick, const LocalPose* pose);
    bool read_inbox_remote_snapshot();

    void reset_session_on_disconnect();
    void reset_network_stream(std::uint32_t id, bool stationary, std::string_view reason);
    void reset_consumable_authority_state() { services_.reset_consumable_authority_state(); }

    // Selection shortcuts of the registry.
    bool select_player_state(std::uint32_t id, bool create) { return registry.select_player_state(id, create); }
    // Selects a remote player's record; only positive ids may make one (negative ids are entities).
    bool select_remote(std::uint32_t id, bool create);
    RemotePlayerState& selected_player_state() { return registry.selected_player_state(); }
    void clear_player_selection() { registry.clear_player_selection(); }
    std::vector<std::uint32_t> list_remote_player_ids() const { return registry.list_remote_player_ids(); }

    // Sends bytes reliably on channel 1 and flushes; false (packet destroyed) on failure.
    bool send_reliable(const void* data, std::size_t size);
    bool peer_connected() const;
    // After a refused enet_peer_send: records the peer's state; a peer no longer connected is
    // lost as the connection check loses it. True while the peer is still connected.
    bool keep_peer_after_send_failure();

    // Wipes the join key and closes the ENet peer and host and the UDP socket. Safe to repeat.
    void shutdown();
    void wipe_join_credential();

    SessionServices& services() { return services_; }
    std::size_t newest_snapshot_count() const;

private:
    void lose_connection(std::uint64_t now, const char* reason);
    void stop_local_scripted_for_reset();
    // Whether a table of names, labels or voice states may take an entry for the id; a refusal
    // is logged once a second.
    template <typename Table>
    bool session_table_room(const Table& table, std::uint32_t id, std::string_view what);
    void disconnect_peer_now(ENetPeer* peer, std::uint32_t data);
    bool is_remote_id(std::uint32_t id) const { return id != 0 && id != player_id; }
    void remove_remote_player(std::uint32_t id);
    // Whether the roster backs a record of the id (always on transports without a roster).
    bool announced(std::uint32_t id) const;
    // Gives the place of the unannounced record heard least recently to the joined player `id`.
    bool make_room_for_announced(std::uint32_t id);
    void handle_event(ENetEvent& event);
    void handle_welcome(const WelcomePacket& welcome);
    void handle_join(std::int32_t id);
    void handle_leave(std::int32_t id);
    void handle_name(const PlayerNamePacket& message);
    void handle_label(const PlayerLabelPacket& message);
    void handle_skin(const SkinPacket& message);
    void handle_body_head(const BodyHeadPacket& message);
    void handle_voice_ticket(const VoiceSessionTicketPacket& message);
    void handle_voice_peer_state(const VoicePeerStatePacket& message);
    void handle_world_environment(const std::uint8_t* data);
    void handle_snapshot(const RemoteSnapshotPacket& snapshot);
    void route_other(std::uint8_t type, const std::uint8_t* data, std::size_t size, std::uint8_t channel);
    void mark_identity(std::int32_t id);

    bool is_local_spell_projectile(std::uint32_t projectile_id) const;
    // Logs the remote players the registry gained or lost and their names.
    void log_registry_changes();
    void pump_pass();
    void transport_step(std::int64_t tick, const LocalPose* pose);

    SessionServices& services_;
    LineFold limited_logs_;  // the session's folded lines, written through services_.log
    std::uint64_t roster_revision_ = 0;
    std::uint64_t logged_revision_ = 0;
    std::map<std::uint32_t, std::string> logged_players_;  // id -> name ("" before a name came)
    // The newest snapshot of each player in this receive pass, applied at its end. A fixed table
    // (no allocation per message): a player's entry is found through the slot its record keeps
    // for the pass; a pass that meets more players than the table holds applies what it has early.
    // A departed player's entry is emptied (id 0).
    static constexpr std::size_t kNewestSnapshotSlots = 2 * kMaxRemotePlayers;
    std::array<RemoteSnapshotPacket, kNewestSnapshotSlots> newest_snapshots_{};
    std::size_t newest_count_ = 0;
    // The clocks of one application of the newest snapshots, read once for all it applies.
    struct SnapshotPassClock {
        bool held = false;
        std::uint64_t tick_ms = 0;
        double now_ms = 0.0;
    };
    SnapshotPassClock snapshot_clock_;
    std::uint64_t receive_pass_ = 1;
    std::unordered_map<std::uint32_t, std::uint64_t, PlayerIdHash> unannounced_heard_ms_;
};

}  // namespace VekMP
