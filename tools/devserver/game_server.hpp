#pragma once
// The game-server side of the devserver: ENet host with the handshake (hello, identity challenge,
// signed proof with the join password proof, Welcome with the server clock), player join, leave
// and name broadcasts, relay of each player's messages to the others, disconnect reasons on
// demand, plus the plain-UDP JSON side and the control interface. Runs on its own thread.

#include <enet/enet.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/resource_event.hpp"

namespace VekMP::DevServer {

class UdpServer;
class ControlServer;

struct GameServerOptions {
    std::uint16_t port = 7777;
    std::optional<std::uint16_t> udp_port;
    // Test switch: the first N HELLOs of each plain-UDP client get no WELCOME.
    unsigned udp_ignore_hellos = 0;
    std::optional<std::uint16_t> control_port;
    // Walking players of the server's own that every welcomed player gets (walker_relay.cpp).
    std::size_t walkers = 0;
    std::string server_id;               // 24 lower-case hex characters
    std::optional<std::string> password;  // join password, when the server requires one
    // The voice session ticket message sent right after a player's Welcome (none when empty).
    std::function<std::vector<std::uint8_t>(std::uint32_t player_id)> voice_ticket;
};

class GameServer {
public:
    using EventSink = std::function<void(const std::string&)>;
    GameServer(GameServerOptions options, EventSink events);
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Binds everything and starts the server thread. Throws std::runtime_error on failure.
    void start();
    // Disconnects every player gracefully and joins the thread.
    void stop();

    // One control command, run on the server thread (public for in-process tests).
    std::string control(const std::string& line);
    // Every datagram the game host receives, before ENet handles it (server thread).
    void on_datagram(const ENetAddress& from, const std::uint8_t* data, std::size_t size);

private:
    // The arrows or bolts every relayed ranged state and sync reports left.
    static constexpr std::uint16_t kRangedAmmo = 20;
    enum class Stage { awaiting_hello, awaiting_proof, welcomed, refused };
    struct Client {
        std::uint32_t id = 0;
        ENetPeer* peer = nullptr;
        Stage stage = Stage::awaiting_hello;
        std::string name;
        std::string key_id;
        std::array<std::uint8_t, 64> public_key{};
        std::uint64_t challenge_id = 0;
        std::array<std::uint8_t, 32> nonce{};
        std::uint64_t messages = 0;
        std::uint64_t snapshots = 0;
        // The snapshot stream as received: time, channel, state, gait, flags, speed, the sender's time.
        struct SnapshotRecord {
            std::uint64_t at_ms;
            std::uint8_t channel, state, gait;
            std::uint16_t flags;
            float speed;
            std::uint64_t sent_ms = 0;
        };
        std::vector<SnapshotRecord> snapshot_stream;
        // The local player's combat messages as received (types 8, 9, 11, 13, 52): time and bytes.
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> combat_messages;
        std::array<bool, 256> seen_types{};  // other message types already reported
        // The bow or crossbow and phase of the player's last ranged release message.
        std::uint8_t ranged_weapon = 0, ranged_phase = 0;
        // Position of the newest movement snapshot (x, y, z), for plausible hit results.
        std::array<float, 3> position{};
        bool position_known = false;
        // The canonical armor (armor_relay.cpp): index, revision, the echo sequence, and whether
        // the next intents are refused.
        std::uint8_t armor = 0;
        std::uint32_t armor_revision = 1, armor_sequence = 0;
        bool armor_reject = false;
        // The player's movement snapshots are not relayed ("hold-snapshots ID 1").
        bool hold_snapshots = false;
        // The mount sync resource: ready after an offer, a grant asked for, the grant held,
        // the last observation and its phase.
        bool mount_ready = false, mount_grant_pending = false;
        std::int64_t mount_grant = 0;
        int mount_phase = -1;
        std::vector<Net::EventArgument> mount_last;
    };

    void run();
    void service_once(int timeout_ms);
    void on_connect(ENetPeer* peer);
    void on_disconnect(ENetPeer* peer, std::uint32_t data);
    void on_receive(ENetPeer* peer, const std::uint8_t* data, std::size_t size, std::uint8_t channel);
    void on_hello(Client& client, const std::uint8_t* data, std::size_t size);
    void on_proof(Client& client, const std::uint8_t* data, std::size_t size);
    void on_welcomed_message(Client& client, const std::uint8_t* data, std::size_t size);
    void welcome(Client& client);
    // Relays or answers a welcomed player's combat and authority messages (game_relay.cpp);
    // false for the types it does not handle.
    bool relay_or_answer(Client& client, const std::uint8_t* data, std::size_t size);
    void send_progression_snapshot(Client& client);
    // Doors and mechanisms (mechanism_relay.cpp).
    struct MechanismServerState {
        std::uint64_t id = 0, revision = 0, linked_id = 0, motion_id = 0, motion_start_ms = 0;
        std::uint32_t source_player = 0, owner_player = 0;
        std::uint8_t step = 0, step_count = 2, motion_from_step = 0, direction = 0;
    };
    std::vector<std::uint8_t> mechanism_state_message(const MechanismServerState& state, std::uint64_t reply, bool accepted) const;
    void on_mechanism_intent(Client& client, const std::uint8_t* data, std::size_t size);
    void send_mechanism_states(Client& client);
    // Armor (armor_relay.cpp): the player's state after its Welcome, the echo of an intent.
    std::vector<std::uint8_t> armor_state_message(Client& client, std::uint32_t acknowledged);
    void send_armor_state(Client& client);
    void on_armor_intent(Client& client, const std::uint8_t* data);
    // World items (world_item_relay.cpp): placed by "world-item KEY X Y Z [RAISED]", taken out of
    // the world by a pickup request, placed beside the player by a drop intent.
    struct WorldItemServerState {
        std::uint64_t key = 0;
        std::uint32_t revision = 0, item = 0, quantity = 1, player = 0;
        std::array<float, 3> position{};
        float yaw = 0;
        bool raised = false, in_world = false;
    };
    std::vector<std::uint8_t> world_item_state_message(const WorldItemServerState& state) const;
    void place_world_item(std::uint32_t item, std::uint32_t quantity, const std::array<float, 3>& at, bool raised, std::uint32_t player);
    std::string world_item_command(const std::vector<std::string>& words);
    std::string world_item_change_command(const std::vector<std::string>& words);
    void on_world_item_pickup(Client& client, const std::uint8_t* data);
    void on_world_item_drop(Client& client, const std::uint8_t* data);
    void send_world_item_states(Client& client);
    // Monsters (monster_relay.cpp): placed by "monster KEY KIND X Y Z [NAME]" and sent walking by it
    // for a known key, taken out by "monster-remove KEY"; a hit intent is answered with a hit state
    // for everyone.
    struct MonsterServerState {
        std::uint64_t key = 0;
        std::uint32_t sequence = 0, event = 0, name_sequence = 0;
        std::uint16_t kind = 0;
        std::uint8_t action = 0;
        bool present = false;
        std::array<float, 3> position{}, velocity{}, destination{};
        float yaw = 0;
        bool walking = false;
        std::uint64_t last_step_ms = 0;
        std::string name;
    };
    std::vector<std::uint8_t> monster_state_message(const MonsterServerState& state) const;
    std::vector<std::uint8_t> monster_nameplate_message(const MonsterServerState& state) const;
    void send_monster(const MonsterServerState& state, bool with_name);
    void step_monster(MonsterServerState& state, float seconds);
    void step_monsters();
    std::string monster_command(const std::vector<std::string>& words);
    void on_monster_hit_intent(Client& client, const std::uint8_t* data);
    void send_monster_states(Client& client);
    // Bows and spells (ranged_magic_relay.cpp): the aim stream as the others' ranged sync, a
    // released cast's projectile for everyone, a world impact request answered with its impact.
    void relay_ranged_aim(Client& client, const std::uint8_t* data);
    // A bow or crossbow release launches one projectile along its aim that the others are told about.
    void launch_ranged_projectile(Client& client, const std::uint8_t* release);
    void spawn_cast_projectile(Client& client, const std::uint8_t* intent);
    void answer_world_impact(Client& client, const std::uint8_t* request);
    // "player-control ID OP [ARGS...]" (authority_control.cpp): the server script event
    // "vek:playerControl:v1" to one player, e.g. set_weapon_v2 REQUEST KEY, inventory_reset,
    // inventory_set KEY COUNT; integers go as integers, "-" as an empty text, the rest as texts.
    std::string player_control_command(Client& client, const std::vector<std::string>& words);
    // "snapshots ID": a summary of the player's recorded snapshot stream.
    std::string snapshot_summary(const Client& client) const;
    // "snapshot-phases ID": the distinct state/gait/flags triples of the stream in order of
    // appearance (message_records.cpp).
    std::string snapshot_phases(const Client& client) const;
    // "messages ID TYPE": the recorded combat messages of one type (message_records.cpp).
    std::string combat_message_summary(const Client& client, std::uint8_t type) const;
    void record_combat_message(Client& client, const std::uint8_t* data, std::size_t size);
    // "scripted ID REVISION ACTION FLAGS" and "life ID STATE REVISION": the player's scripted
    // animation or life state to every welcomed player (presentation_control.cpp); empty for
    // other commands.
    std::string presentation_control(const Client& subject, const std::vector<std::string>& words);
    // The mount sync resource "vek_mount_native" (mount_relay.cpp): "mount-grant ID" offers and,
    // once the player is ready, grants a mount; "mount-revoke ID" takes the grant back; a
    // player's observations go to the others as relayed states, its end as a hidden one.
    std::string mount_command(Client& client, const std::vector<std::string>& words);
    void on_mount_event(Client& client, const Net::ResourceEventMessage& message);
    void send_mount_event(Client& client, const std::string& event, std::vector<Net::EventArgument> arguments);
    std::int64_t next_mount_grant_ = 100;
    // "late-datagrams ID disconnect|verify COUNT" (late_datagrams.cpp): the datagrams a server
    // still sends for a connection given up (a repeated disconnect, or the handshake reply of an
    // attempt the client abandoned) go to the player's address of that connection, right before
    // each of the next COUNT connection requests is handled.
    struct LateDatagrams {
        std::uint32_t player = 0;
        ENetAddress address{};
        std::vector<std::uint8_t> datagram;
        std::string kind;
        unsigned long left = 0;
    };
    std::string late_datagrams_command(Client& client, const std::vector<std::string>& words);
    std::optional<LateDatagrams> late_;
    // Walkers (walker_relay.cpp): players of the server's own, ids from kFirstWalkerId, announced
    // to every welcomed player and walking a circle each, a snapshot each every 50 ms.
    static constexpr std::uint32_t kFirstWalkerId = 1000000;
    static constexpr std::size_t kMaxWalkers = 256;
    struct WalkerState {
        std::uint32_t id = 0, sequence = 0;
        std::uint64_t next_ms = 0;
    };
    std::string set_walkers(std::size_t count);
    void announce_walker(Client& client, std::uint32_t id);
    void send_walkers(Client& client);
    void step_walkers();
    std::vector<WalkerState> walkers_;
    void send_to_all(const void* data, std::size_t size);
    void send_to(Client& client, const void* data, std::size_t size, bool reliable = true);
    void broadcast(const Client& from, const void* data, std::size_t size, bool reliable);
    void send_disconnect_reason(Client& client, std::uint8_t code, const std::string& text);
    Client* find(std::uint32_t id);
    std::uint64_t now_ms() const;

    GameServerOptions options_;
    EventSink events_;
    ENetHost* host_ = nullptr;
    std::unique_ptr<UdpServer> udp_;
    std::unique_ptr<ControlServer> control_;
    std::map<ENetPeer*, Client> clients_;
    std::vector<std::uint8_t> before_challenge_;
    std::uint8_t receive_channel_ = 0;  // channel of the message being handled  // sent to the next player right before its challenge
    std::uint32_t next_id_ = 1;
    std::uint32_t next_projectile_id_ = 1;
    std::map<std::uint32_t, std::uint16_t> projectile_spells_;  // spell of each launched projectile
    std::uint64_t epoch_ = 0;
    std::map<std::uint64_t, MechanismServerState> mechanisms_;
    std::map<std::uint64_t, WorldItemServerState> world_items_;
    std::uint64_t next_world_item_key_ = 1;
    std::map<std::uint64_t, MonsterServerState> monsters_;
    std::uint32_t next_monster_event_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Hands every datagram the host receives to the server's on_datagram before ENet handles it
// (nullptr stops it).
void watch_datagrams(ENetHost* host, GameServer* server);

}  // namespace VekMP::DevServer
