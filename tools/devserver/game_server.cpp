#include "tools/devserver/game_server.hpp"

#include <sys/socket.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "mod/session/device_identity.hpp"
#include "platform/keystore/keystore.hpp"
#include "protocol/join_proof.hpp"
#include "protocol/packet.hpp"
#include "protocol/session_checks.hpp"
#include "tools/devserver/bind_failure.hpp"
#include "tools/devserver/control.hpp"
#include "tools/devserver/resource_events.hpp"
#include "tools/devserver/udp_server.hpp"

namespace VekMP::DevServer {

namespace {

// Turns pairs of hex digits into bytes: "1F" gives 1 * 16 + 15 = 31. An odd length or a character
// that is no hex digit gives nullopt, but empty text gives an empty vector, so callers that need
// data test for that as well.
std::optional<std::vector<std::uint8_t>> bytes_of_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = v(hex[i]);
        const int lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Accepts text only if the whole of it was used as the number: "12x" stops after 2 of 3 characters
// and gives nullopt. Empty, non-numeric and too large input makes stoul throw, which ends in
// nullopt too. Range limits are left to the caller.
std::optional<unsigned long> number_of(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 10);
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Escapes text a client sent before it goes into an event line.
std::string printable(std::string_view text) {
    // Blanks count as unprintable here, so "too late" becomes "too?late" and stays one field of a
    // blank-separated event line. Reading as unsigned char keeps bytes above 127 from comparing as
    // negative.
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x21 && c < 0x7F) out += static_cast<char>(c);
        else out += '?';
    }
    return out;
}

// The stage's numeric value is the index, so this table has to keep the order of the Stage
// enumerators and grow with them; a value outside 0 to 3 would read past the table.
const char* stage_name(int stage) {
    static const char* names[] = {"hello", "proof", "welcomed", "refused"};
    return names[stage];
}

}  // namespace

// Only stores its arguments. No socket or thread exists until start().
GameServer::GameServer(GameServerOptions options, EventSink events)
    : options_(std::move(options)), events_(std::move(events)) {}

// Destroying a std::thread that is still joinable ends the process, so the destructor goes through
// stop(), which also copes with a server that was not started or is already stopped.
GameServer::~GameServer() { stop(); }

// The steady clock does not jump when the system time is set, so gaps between two stamps are
// reliable. Its zero point is arbitrary: the values are no time of day.
std::uint64_t GameServer::now_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

namespace {

// The label the server gives every player: its nameplate shown, no text of its own.
PlayerLabelPacket shown_label(std::uint32_t id) {
    auto label = make_message<PlayerLabelPacket>();
    label.player_id = static_cast<std::int32_t>(id);
    label.sequence = 1;
    label.flags = 1;
    return label;
}

}  // namespace

// Sets everything up on the caller's thread and starts the server thread last, so nothing here
// needs a lock. A failure is thrown; a host already created by then stays in host_ for stop() to
// release.
void GameServer::start() {
    if (!normalize_server_id(options_.server_id)) throw std::runtime_error("--server-id needs 24 hex characters");
    // The normalized form replaces the option because later steps rely on it: the challenge copies
    // exactly 24 characters of it, and the proof digest and the join key are built from it.
    options_.server_id = *normalize_server_id(options_.server_id);
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = options_.port;
    host_ = enet_host_create(&address, 32, kChannelCount, 0, 0);
    if (host_ == nullptr) throw std::runtime_error(bind_failure("game", SOCK_DGRAM, "127.0.0.1", options_.port));
    watch_datagrams(host_, this);
    // Drawn once per start, so every player welcomed in this run gets the same session epoch.
    RAND_bytes(reinterpret_cast<unsigned char*>(&epoch_), sizeof epoch_);
    // The port is read back from the host and not from the options, so that the event names the
    // port in use when the option left the choice to the system.
    events_("game listening port=" + std::to_string(host_->address.port) + " server-id=" + options_.server_id +
            " password=" + (options_.password ? "yes" : "no"));
    if (options_.udp_port) {
        udp_ = std::make_unique<UdpServer>(events_);
        udp_->set_ignored_hellos(options_.udp_ignore_hellos);
        udp_->start(*options_.udp_port);
    }
    if (options_.control_port) {
        // The handler runs inside control_->poll(), which run() calls, so a command acts between
        // network events and not in the middle of one.
        control_ = std::make_unique<ControlServer>([this](const std::string& line) { return control(line); });
        control_->start(*options_.control_port);
        events_("control listening port=" + std::to_string(control_->port()));
    }
    // Checked here so that too large a count stops the start with an exception; the reply text of
    // set_walkers() is dropped on this path.
    if (options_.walkers > kMaxWalkers) throw std::runtime_error("--walkers: at most " + std::to_string(kMaxWalkers));
    if (options_.walkers > 0) set_walkers(options_.walkers);
    thread_ = std::thread([this] { run(); });
}

// Joins the thread first, since the loop uses the host and the client table until it ends. A
// second call finds no joinable thread and no host and skips both parts. It must not be called
// from the server thread, for example by a control command, because a thread can't join itself.
void GameServer::stop() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    if (host_ != nullptr) {
        // This form of disconnect notifies the peer at once and raises no disconnect event, so
        // on_disconnect() does not erase entries while the loop walks the table.
        for (auto& [peer, client] : clients_) enet_peer_disconnect_now(peer, 0);
        enet_host_flush(host_);
        // The watcher was given this object in start(), so it is detached while the host still
        // exists.
        watch_datagrams(host_, nullptr);
        enet_host_destroy(host_);
        host_ = nullptr;
        clients_.clear();
    }
    if (control_) control_->stop();
}

// The wait of up to 2 ms in service_once() paces the loop: an idle server does not spin, and
// monsters, walkers and control commands still get their turn. A stop request takes effect at the
// next check of stop_.
void GameServer::run() {
    while (!stop_) {
        service_once(2);
        step_monsters();
        step_walkers();
        if (udp_) udp_->poll();
        if (control_) control_->poll();
    }
}

// Waits at most once, for the first event, then drains what is already queued without waiting
// again: three queued events are handled in one call. A result of 0 (nothing left) or below 0 (an
// error) ends the loop.
void GameServer::service_once(int timeout_ms) {
    ENetEvent event{};
    int result = enet_host_service(host_, &event, static_cast<enet_uint32>(timeout_ms));
    while (result > 0) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            on_connect(event.peer);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            on_disconnect(event.peer, event.data);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            on_receive(event.peer, event.packet->data, event.packet->dataLength, event.channelID);
            // The received bytes are freed here, so a handler that needs them after it returns has
            // to copy them.
            enet_packet_destroy(event.packet);
            break;
        default:
            break;
        }
        result = enet_host_check_events(host_, &event);
    }
}

// Searches clients in every stage, so control commands can also reach a player who is not welcomed
// yet. The pointer refers to the table's own entry and is invalid once that client disconnects. An
// unknown id gives nullptr.
GameServer::Client* GameServer::find(std::uint32_t id) {
    for (auto& [peer, client] : clients_) {
        if (client.id == id) return &client;
    }
    return nullptr;
}

// ENet copies the bytes into the packet, so callers may pass local variables. Reliable messages
// and unreliable ones travel on separate channels, chosen together with the packet flag.
void GameServer::send_to(Client& client, const void* data, std::size_t size, bool reliable) {
    ENetPacket* packet = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr) return;
    // ENet takes ownership of the packet only when the send succeeds; after a failure it has to be
    // destroyed here or it leaks.
    if (enet_peer_send(client.peer, reliable ? kReliableChannel : kUnreliableChannel, packet) != 0)
        enet_packet_destroy(packet);
}

// Reaches the welcomed players other than the sender. The sender is recognized by id and not by
// address, so a copy of a client already erased from the table works as well.
void GameServer::broadcast(const Client& from, const void* data, std::size_t size, bool reliable) {
    for (auto& [peer, client] : clients_) {
        if (client.id != from.id && client.stage == Stage::welcomed) send_to(client, data, size, reliable);
    }
}

void GameServer::send_disconnect_reason(Client& client, std::uint8_t code, const std::string& text) {
    auto message = make_message<DisconnectReasonPacket>();
    message.reason_code = code;
    // At most one byte less than the field is copied, so longer text is cut and the last byte
    // stays as make_message() set it.
    std::memcpy(message.reason_text, text.data(), std::min(text.size(), sizeof message.reason_text - 1));
    send_to(client, &message, sizeof message);
}

void GameServer::on_connect(ENetPeer* peer) {
    // Bursts sent through the control interface must not be throttled away while a test player
    // is not pumping, so the throttle never decelerates.
    enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_ACCELERATION, 0);
    Client client;
    // Ids count up per connection, so a player who reconnects comes back under a new id.
    client.id = next_id_++;
    client.peer = peer;
    clients_[peer] = client;
    events_("connect player=" + std::to_string(client.id));
}

void GameServer::on_disconnect(ENetPeer* peer, std::uint32_t data) {
    const auto it = clients_.find(peer);
    if (it == clients_.end()) return;
    events_("disconnect player=" + std::to_string(it->second.id) + " data=" + std::to_string(data));
    // Only welcomed players were announced to the others, so only their departure is.
    if (it->second.stage == Stage::welcomed) {
        auto left = make_message<PlayerLeftPacket>();
        left.player_id = static_cast<std::int32_t>(it->second.id);
        // The copy outlives the erased entry, which broadcast() still needs as the sender. Erasing
        // first keeps the closed peer out of the table while the message goes out.
        const Client gone = it->second;
        clients_.erase(it);
        broadcast(gone, &left, sizeof left, true);
        return;
    }
    clients_.erase(it);
}

// The gate for network messages: the classifier decides whether the bytes are acceptable at all,
// then the stage decides which type may come next. A message the classifier turns down is reported
// and dropped but leaves the connection open; an acceptable one at the wrong stage closes it.
void GameServer::on_receive(ENetPeer* peer, const std::uint8_t* data, std::size_t size, std::uint8_t channel) {
    // Kept in a member so that the snapshot record can store the channel without each handler
    // having to pass it on.
    receive_channel_ = channel;
    const auto it = clients_.find(peer);
    if (it == clients_.end()) return;
    Client& client = it->second;
    ++client.messages;
    const MessageClass cls = classify_message(data, size);
    if (!cls.accepted()) {
        events_("dropped player=" + std::to_string(client.id) + " verdict=" + message_verdict_name(cls.verdict));
        return;
    }
    switch (client.stage) {
    case Stage::awaiting_hello:
        if (cls.type == 1) return on_hello(client, data, size);
        break;
    case Stage::awaiting_proof:
        if (cls.type == 59) return on_proof(client, data, size);
        break;
    case Stage::welcomed:
        return on_welcomed_message(client, data, size);
    // Messages may still arrive between the refusal and the end of the connection; they are
    // ignored without another event.
    case Stage::refused:
        return;
    }
    // Reached only from the two waiting stages, for example when a movement snapshot (type 3)
    // arrives before the hello.
    events_("violation player=" + std::to_string(client.id) + " type=" + std::to_string(cls.type) +
            " stage=" + stage_name(static_cast<int>(client.stage)));
    client.stage = Stage::refused;
    enet_peer_disconnect(peer, 2);
}

// Checks the claimed identity and answers with a challenge. A hello that can't be read is ignored
// and leaves the stage unchanged, while one with wrong contents refuses the client.
void GameServer::on_hello(Client& client, const std::uint8_t* data, std::size_t size) {
    ClientHelloPacket hello;
    if (!read_message(data, size, hello)) return;
    const std::string key_id(text_field(hello.device_key_id));
    const auto name = validate_player_name(text_field(hello.player_name));
    std::copy(std::begin(hello.device_public_key), std::end(hello.device_public_key), client.public_key.begin());
    // The key id has to match the one derived from the public key in the same message, so a client
    // can't name a key id that belongs to a different key.
    if (hello.hello_format != 1 || hello.hello_flags != 1 || !name || key_id.size() != 32 ||
        key_id != derive_device_key_id(client.public_key)) {
        events_("hello-rejected player=" + std::to_string(client.id));
        client.stage = Stage::refused;
        enet_peer_disconnect(client.peer, 2);
        return;
    }
    client.name = *name;
    client.key_id = key_id;
    // Draws again in the rare case of 0, so a challenge goes out with a nonzero id.
    do {
        RAND_bytes(reinterpret_cast<unsigned char*>(&client.challenge_id), sizeof client.challenge_id);
    } while (client.challenge_id == 0);
    // The nonce stays in the client entry because on_proof() builds the digest from it again.
    RAND_bytes(client.nonce.data(), static_cast<int>(client.nonce.size()));
    auto challenge = make_message<DeviceIdentityChallengePacket>();
    challenge.challenge_id = client.challenge_id;
    std::memcpy(challenge.server_id, options_.server_id.data(), 24);
    std::memcpy(challenge.nonce, client.nonce.data(), 32);
    challenge.flags = options_.password ? kChallengeWantsPasswordProof : 0;
    client.stage = Stage::awaiting_proof;
    // Bytes set with the before-challenge command go out once, ahead of the challenge of the next
    // client whose hello is accepted, and are then cleared.
    if (!before_challenge_.empty()) {
        send_to(client, before_challenge_.data(), before_challenge_.size());
        before_challenge_.clear();
    }
    send_to(client, &challenge, sizeof challenge);
    events_("hello player=" + std::to_string(client.id) + " name=" + client.name + " key=" + key_id);
}

// Rebuilds the signed digest from what the server stored at the hello, not from values in the
// proof. It covers the nonce and the challenge id, so a signature made for one challenge does not
// verify for another.
void GameServer::on_proof(Client& client, const std::uint8_t* data, std::size_t size) {
    DeviceIdentityProofPacket proof;
    if (!read_message(data, size, proof)) return;
    const Bytes32 digest = device_proof_digest(kProtocolVersion, client.challenge_id, client.nonce, client.public_key,
                                               client.key_id, options_.server_id, client.name);
    std::array<std::uint8_t, 64> signature{};
    std::memcpy(signature.data(), proof.signature, 64);
    if (proof.challenge_id != client.challenge_id ||
        !Platform::verify_p256_signature(client.public_key, digest, signature)) {
        events_("proof-rejected player=" + std::to_string(client.id) + " reason=signature");
        client.stage = Stage::refused;
        enet_peer_disconnect(client.peer, 2);
        return;
    }
    // The password proof is computed over the same digest with a key from the password and the
    // server id, which ties it to this challenge as well. If the key or the expected proof can't
    // be made, the client is refused.
    if (options_.password) {
        const auto key = derive_join_key(*options_.password, options_.server_id);
        const auto expected = key ? build_join_password_proof(*key, digest) : std::nullopt;
        if (!expected || !constant_time_equal(expected->data(), proof.password_proof, 32)) {
            events_("proof-rejected player=" + std::to_string(client.id) + " reason=invalid-password");
            client.stage = Stage::refused;
            send_disconnect_reason(client, kDisconnectInvalidPassword, "invalid password");
            // Disconnecting later lets the queued reason text go out first; the plain disconnect
            // used for a bad signature sends no text.
            enet_peer_disconnect_later(client.peer, kDisconnectInvalidPassword);
            return;
        }
    }
    welcome(client);
}

// Sends the welcome first, then the players already present, then the state of the world. The
// newcomer gets each present player's name and label, but the others only learn that it joined:
// its name and label reach them when it sends its own name message (type 32).
void GameServer::welcome(Client& client) {
    client.stage = Stage::welcomed;
    auto message = make_message<WelcomePacket>();
    message.player_id = client.id;
    message.server_time_ms = now_ms();
    message.session_epoch = epoch_;
    send_to(client, &message, sizeof message);
    if (options_.voice_ticket) {
        const std::vector<std::uint8_t> ticket = options_.voice_ticket(client.id);
        send_to(client, ticket.data(), ticket.size());
    }
    for (auto& [peer, other] : clients_) {
        // The newcomer is already marked welcomed, so it has to be skipped by id.
        if (other.id == client.id || other.stage != Stage::welcomed) continue;
        auto joined = make_message<PlayerJoinedPacket>();
        joined.player_id = static_cast<std::int32_t>(other.id);
        send_to(client, &joined, sizeof joined);
        auto name = make_message<PlayerNamePacket>();
        name.player_id = static_cast<std::int32_t>(other.id);
        set_text_field(name.name, other.name);
        send_to(client, &name, sizeof name);
        const PlayerLabelPacket label = shown_label(other.id);
        send_to(client, &label, sizeof label);
    }
    auto joined = make_message<PlayerJoinedPacket>();
    joined.player_id = static_cast<std::int32_t>(client.id);
    broadcast(client, &joined, sizeof joined, true);
    send_progression_snapshot(client);
    send_mechanism_states(client);
    send_world_item_states(client);
    send_monster_states(client);
    send_walkers(client);
    send_armor_state(client);
    events_("welcome player=" + std::to_string(client.id) + " name=" + client.name);
}

// Needs at least 7 bytes, since the type is read from byte 6. Relays work on a copy, because the
// received bytes are read-only and the sender's id is written into bytes 7 to 10.
void GameServer::on_welcomed_message(Client& client, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t type = data[6];
    record_combat_message(client, data, size);
    std::vector<std::uint8_t> copy(data, data + size);
    const auto stamp_id = [&] {
        const std::uint32_t id = client.id;
        // Replaces whatever id the client wrote with the one the server assigned. A message
        // shorter than 11 bytes has no room for it and is left as it is.
        if (copy.size() >= 11) std::memcpy(copy.data() + 7, &id, 4);
    };
    switch (type) {
    case 3:  // movement snapshot: relayed unreliably with the sender's id
        stamp_id();
        if (++client.snapshots == 1) events_("first-snapshot player=" + std::to_string(client.id));
        if (size == 67) {
            std::memcpy(client.position.data(), data + 23, sizeof client.position);
            client.position_known = true;
        }
        // The exact size keeps the reads in range: the flags at bytes 65 and 66 are the last two
        // of 67. The cap bounds the memory of a long session; beyond it snapshots are still
        // relayed and the position still follows. The fields are copied with memcpy because their
        // offsets are not aligned.
        if (size == 67 && client.snapshot_stream.size() < 100000) {
            float speed;
            std::uint16_t flags;
            std::memcpy(&speed, data + 59, 4);
            std::memcpy(&flags, data + 65, 2);
            std::uint64_t sent_ms;
            std::memcpy(&sent_ms, data + 15, 8);
            client.snapshot_stream.push_back({now_ms(), receive_channel_, data[63], data[64], flags, speed, sent_ms});
        }
        // While snapshots are held they are still counted and recorded; only the relay to the
        // others stops.
        if (!client.hold_snapshots) broadcast(client, copy.data(), copy.size(), false);
        return;
    case 32: {  // the player's own name
        PlayerNamePacket name;
        if (!read_message(data, size, name)) return;
        const auto valid = validate_player_name(text_field(name.name));
        // An invalid name is ignored and the previous one stays in force.
        if (!valid) return;
        client.name = *valid;
        // The received packet is reused for the relay, with the server's id and the validated name
        // in place of what the client sent.
        name.player_id = static_cast<std::int32_t>(client.id);
        set_text_field(name.name, client.name);
        broadcast(client, &name, sizeof name, true);
        const PlayerLabelPacket label = shown_label(client.id);
        broadcast(client, &label, sizeof label, true);
        events_("name player=" + std::to_string(client.id) + " name=" + client.name);
        return;
    }
    case 8:  // action: relayed as the server's action relay
        stamp_id();
        // Only the type byte changes, from 8 to 10; apart from the stamped id the body goes on as
        // received.
        copy[6] = 10;
        broadcast(client, copy.data(), copy.size(), true);
        return;
    case 9:
    case 19:
        stamp_id();
        broadcast(client, copy.data(), copy.size(), true);
        return;
    case 31:
        return;
    case 18: {  // a client script's event: printed; the mount sync resource's are answered
        Net::ResourceEventMessage message;
        // Both conditions are needed: a message that can't be decoded, or one of another resource,
        // is printed and not answered.
        if (Net::decode_resource_event_message(data, size, message) && message.resource == "vek_mount_native") {
            on_mount_event(client, message);
            return;
        }
        events_(describe_resource_event(client.id, data, size));
        return;
    }
    default:
        if (relay_or_answer(client, data, size)) return;
        // One event per type and player keeps a repeated message from flooding the output. The
        // relay's own notes use the same table.
        if (!client.seen_types[type]) {
            client.seen_types[type] = true;
            events_("message player=" + std::to_string(client.id) + " type=" + std::to_string(type) +
                    " size=" + std::to_string(size));
        }
        return;
    }
}

// Carries out one command line and returns the reply line. Commands that need no player come
// first; below them the second word is an id. The order matters: udp-send has to be handled before
// the lookup, because its id is passed to the UDP server and need not belong to a connected game
// player.
std::string GameServer::control(const std::string& line) {
    const auto words = split_words(line);
    if (words.empty()) return "error empty";
    const std::string& cmd = words[0];
    if (cmd == "ping") return "ok pong";
    if (cmd == "list") {
        std::string out = "ok";
        // Each entry is id:stage:name:snapshots, so a player who has just connected shows as
        // "1:hello:-:0".
        for (const auto& [peer, c] : clients_)
            out += " " + std::to_string(c.id) + ":" + stage_name(static_cast<int>(c.stage)) + ":" +
                   (c.name.empty() ? "-" : c.name) + ":" + std::to_string(c.snapshots);
        return out;
    }
    if (cmd == "udp-list") return udp_ ? "ok " + udp_->list() : "error no udp";
    if (cmd == "before-challenge" && words.size() == 2) {
        const auto bytes = bytes_of_hex(words[1]);
        if (!bytes || bytes->empty()) return "error bad bytes";
        before_challenge_ = *bytes;
        return "ok";
    }
    if (cmd == "world-item") return world_item_command(words);
    if (cmd == "world-item-change") return world_item_change_command(words);
    if (cmd == "monster" || cmd == "monster-remove") return monster_command(words);
    if (cmd == "walkers") {
        const auto count = words.size() == 2 ? number_of(words[1]) : std::nullopt;
        return count ? set_walkers(*count) : std::string("error usage walkers N");
    }
    if (words.size() < 2) return "error missing player";
    const auto id = number_of(words[1]);
    if (cmd == "udp-send") {
        if (!udp_ || !id) return "error bad udp-send";
        // The text is cut from the raw line and not from the words, so blanks inside it survive.
        // In "udp-send 7 a  b" the id is at index 9, the text starts at 9 + 1 + 1 = 11 and is "a
        // b". Without text the index lies past the end and an empty string is sent.
        const auto at = line.find(words[1]) + words[1].size() + 1;
        return udp_->send_text(static_cast<std::uint32_t>(*id), at < line.size() ? line.substr(at) : "") ? "ok"
                                                                                                          : "error send";
    }
    // A malformed id and an unknown one both end in the same "no such player" reply.
    Client* client = id ? find(static_cast<std::uint32_t>(*id)) : nullptr;
    if (client == nullptr) return "error no such player";
    if (cmd == "kick" && words.size() >= 3) {
        const auto code = number_of(words[2]);
        // The code has to fit the one-byte reason field of the message.
        if (!code || *code > 255) return "error bad code";
        std::string text;
        // The words are joined again with single blanks, so runs of blanks in the typed text
        // shrink to one.
        for (std::size_t i = 3; i < words.size(); ++i) text += (i > 3 ? " " : "") + words[i];
        send_disconnect_reason(*client, static_cast<std::uint8_t>(*code), text);
        enet_peer_disconnect_later(client->peer, static_cast<std::uint32_t>(*code));
        events_("kick player=" + std::to_string(client->id) + " code=" + std::to_string(*code) + " text=" +
                printable(text));
        return "ok";
    }
    if ((cmd == "send" || cmd == "send-unreliable") && words.size() >= 3) {
        const auto bytes = bytes_of_hex(words[2]);
        const auto count = words.size() >= 4 ? number_of(words[3]) : std::optional<unsigned long>(1);
        // The count defaults to 1, and the cap limits how many packets a single command can queue.
        if (!bytes || bytes->empty() || !count || *count > 100000) return "error bad send";
        for (unsigned long i = 0; i < *count; ++i) send_to(*client, bytes->data(), bytes->size(), cmd == "send");
        // Pushes the burst out now; otherwise it would wait until the loop services the host
        // again.
        enet_host_flush(host_);
        return "ok";
    }
    if (cmd == "snapshots") return snapshot_summary(*client);
    if (cmd == "snapshot-phases") return snapshot_phases(*client);
    if (cmd == "messages" && words.size() >= 3) {
        const auto type = number_of(words[2]);
        if (!type || *type > 255) return "error bad type";
        return combat_message_summary(*client, static_cast<std::uint8_t>(*type));
    }
    if (cmd == "inject" && words.size() >= 3) {
        // inject ID HEX: handled as if the welcomed player had sent it (tests of the relays).
        const auto bytes = bytes_of_hex(words[2]);
        // The classifier is bypassed here, so the 7 bytes needed to read the type are checked by
        // hand. An injected snapshot is recorded with the channel of the last message received
        // from the network.
        if (!bytes || bytes->size() < 7 || client->stage != Stage::welcomed) return "error bad inject";
        on_welcomed_message(*client, bytes->data(), bytes->size());
        enet_host_flush(host_);
        return "ok";
    }
    if (cmd == "player-control" && words.size() >= 3) return player_control_command(*client, words);
    if (cmd == "mount-grant" || cmd == "mount-revoke") return mount_command(*client, words);
    if (cmd == "armor-reject" && words.size() >= 3) {
        // Only the exact word "1" switches this on; any other word switches it off.
        client->armor_reject = words[2] == "1";
        return "ok";
    }
    if (cmd == "hold-snapshots" && words.size() >= 3) {
        client->hold_snapshots = words[2] == "1";
        return "ok";
    }
    if (cmd == "message" && words.size() >= 3) {
        // message ID TYPE [BODYHEX] [COUNT]: the header is made here, the body follows it as given.
        const auto type = number_of(words[2]);
        // A missing body becomes an empty vector, which is allowed, while bad hex gives nullopt
        // and is refused below.
        const auto body = words.size() >= 4 ? bytes_of_hex(words[3]) : std::optional<std::vector<std::uint8_t>>(
                                                                             std::vector<std::uint8_t>{});
        const auto count = words.size() >= 5 ? number_of(words[4]) : std::optional<unsigned long>(1);
        if (!type || *type > 255 || !body || !count || *count > 100000) return "error bad message";
        const PacketHeader header = make_header(static_cast<MessageType>(*type));
        std::vector<std::uint8_t> bytes(sizeof header);
        std::memcpy(bytes.data(), &header, sizeof header);
        bytes.insert(bytes.end(), body->begin(), body->end());
        for (unsigned long i = 0; i < *count; ++i) send_to(*client, bytes.data(), bytes.size(), true);
        enet_host_flush(host_);
        return "ok " + std::to_string(bytes.size());
    }
    if (cmd == "late-datagrams") return late_datagrams_command(*client, words);
    if (cmd == "disconnect" && words.size() >= 3) {
        const auto data = number_of(words[2]);
        if (!data) return "error bad data";
        // Unlike kick, this sends no reason message and does not wait for queued packets.
        enet_peer_disconnect(client->peer, static_cast<std::uint32_t>(*data));
        return "ok";
    }
    // The last group of commands is tried here; an empty reply means that it did not know the
    // command either.
    if (std::string reply = presentation_control(*client, words); !reply.empty()) return reply;
    return "error unknown command " + printable(cmd);
}

}  // namespace VekMP::DevServer
