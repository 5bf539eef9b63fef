/*
 * Runs the client's end of the ENet connection: it connects and reconnects, checks and routes
 * received messages, and sends queued events and acknowledgements. Each pump brings the connection
 * up, sends what waits, then takes network events within a budget; snapshots held during the pass
 * are applied at its end. Handlers work on the registry's selected player, so routing selects a
 * record before a handler runs and the selection is cleared after each message. A connection moves
 * through hello, identity proof and Welcome, and until player_id is set just three message shapes
 * get through.
 */
#include "mod/session/server_session.hpp"

#include <utility>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/session/handlers/handlers.hpp"
#include "mod/session/json_fields.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/handlers/body.hpp"
#include "mod/session/session_checks.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "protocol/resource_event.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

using session_checks::escape_log_text;

namespace {

constexpr std::uint32_t kPeerConnected = ENET_PEER_STATE_CONNECTED;

// A failed initialisation is not remembered, so the next call tries again; after a success every
// session in the process shares the result.
bool enet_library_ready() {
    static bool initialised = false;
    if (!initialised) initialised = enet_initialize() == 0;
    return initialised;
}

}  // namespace

// Gives the packets kept as members their headers once. Later sends copy them and patch in the
// fields that change, as pump_pass does with the environment report.
ServerSession::ServerSession(SessionServices& services) : services_(services) {
    const PacketHeader ack = make_header(MessageType::PositionAck);
    std::memcpy(position_ack_packet.data(), &ack, sizeof ack);
    const PacketHeader env = make_header(MessageType::WorldEnvironmentReport);
    std::memcpy(environment_ack_packet.data(), &env, sizeof env);
    const PacketHeader world = make_header(MessageType::WorldEnvironment);
    std::memcpy(world_environment.packet.data(), &world, sizeof world);
    const std::uint32_t minute = 1000;
    // Offset 25 is not aligned for a 32-bit value, hence the byte copy.
    std::memcpy(world_environment.packet.data() + 25, &minute, sizeof minute);
    register_message_handlers(*this);
}

ServerSession::~ServerSession() { shutdown(); }

void ServerSession::wipe_join_credential() {
    Platform::secure_wipe(join_credential.data(), join_credential.size());
    join_credential_loaded = false;
}

// Can run twice, as the destructor calls it after any explicit call: each pointer is cleared once
// released. The peer lives inside the host's memory, so it is disconnected and forgotten before
// the host is destroyed.
void ServerSession::shutdown() {
    wipe_join_credential();
    if (enet_peer != nullptr) {
        if (enet_peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(enet_peer, 0);
        enet_peer = nullptr;
    }
    if (enet_host != nullptr) {
        enet_host_destroy(enet_host);
        enet_host = nullptr;
    }
    peer_state = 0;
    connected = false;
    if (udp_socket.is_open()) udp_socket.close();
    udp_socket_ready = false;
}

// Asks ENet for the state of the moment. The `connected` flag follows only when events are handled
// or the pump runs, so it can lag behind the peer.
bool ServerSession::peer_connected() const {
    return enet_host != nullptr && enet_peer != nullptr && enet_peer->state == kPeerConnected;
}

// Tells a failed send on a living connection (true, the caller may go on) from a dead one. In the
// second case the connection is torn down here, so the caller must not use the peer after false.
bool ServerSession::keep_peer_after_send_failure() {
    if (enet_peer == nullptr) return false;
    peer_state = enet_peer->state;
    if (peer_state == kPeerConnected) return true;
    lose_connection(services_.tick_ms(), "peer-not-connected");
    return false;
}

bool ServerSession::send_reliable(const void* data, std::size_t size) {
    if (!peer_connected()) return false;
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    // ENet takes ownership of the packet only when the send succeeds; after a failure it is still
    // ours and would leak without the destroy.
    if (enet_peer_send(enet_peer, kReliableChannel, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    // Puts the packet on the wire now instead of at the next service call of the pump.
    enet_host_flush(enet_host);
    return true;
}

void ServerSession::disconnect_peer_now(ENetPeer* peer, std::uint32_t data) {
    if (peer == nullptr) return;
    // ENet raises no disconnect event for this call; it resets the peer at once. For the session's
    // own peer the next ensure_enet_connection sees the state and cleans up through
    // lose_connection.
    enet_peer_disconnect_now(peer, data);
}

// Makes player `id` the registry's current one and returns whether that worked. A missing record
// is made only when `create` is set and the id is positive as a signed number. On false the caller
// must not run code that writes to the selected record.
bool ServerSession::select_remote(std::uint32_t id, bool create) {
    // Server-side entities (negative ids) get names, labels and voice state, never a record.
    const bool may_create = create && static_cast<std::int32_t>(id) > 0;
    if (!may_create || registry.find_player_state(id) != nullptr) {
        if (!registry.select_player_state(id, false)) return false;
        // A message for a record still waiting for its join counts as a sign of life and restarts
        // its expiry time.
        if (!unannounced_heard_ms_.empty()) {
            const auto it = unannounced_heard_ms_.find(id);
            if (it != unannounced_heard_ms_.end()) it->second = services_.tick_ms();
        }
        return true;
    }
    const bool backed = announced(id);
    // Only an announced player may push another record out. If nobody can give way, the selection
    // below is still tried and the registry's answer decides.
    if (backed && registry.size() >= kMaxRemotePlayers) make_room_for_announced(id);
    if (!registry.select_player_state(id, true)) return false;
    // Records made ahead of the join are entered here, which is what lets them expire or give way
    // later.
    if (!backed) unannounced_heard_ms_[id] = services_.tick_ms();
    return true;
}

// Whether the server has declared this player joined. Transports other than ENet count every id as
// announced, so their records are not entered among the unannounced ones.
bool ServerSession::announced(std::uint32_t id) const {
    if (transport != "enet") return true;
    const auto it = player_lifecycle.find(id);
    return it != player_lifecycle.end() && it->second.active;
}

bool ServerSession::make_room_for_announced(std::uint32_t id) {
    auto oldest = unannounced_heard_ms_.end();
    for (auto it = unannounced_heard_ms_.begin(); it != unannounced_heard_ms_.end(); ++it) {
        // The record unheard for longest gives way, and the smaller id on a tie, so the choice
        // does not depend on the map's order. With player 7 and 9 last heard at 4000 and 12 at
        // 5000, 7 goes.
        if (oldest == unannounced_heard_ms_.end() || it->second < oldest->second ||
            (it->second == oldest->second && it->first < oldest->first))
            oldest = it;
    }
    if (oldest == unannounced_heard_ms_.end()) return false;
    // Copied out because remove_remote_player erases this entry and leaves `oldest` dangling.
    const std::uint32_t gone = oldest->first;
    log_limited("registry-give-way", "remote player record of unannounced player=" + std::to_string(gone) +
                                         " given up for joined player=" + std::to_string(id));
    remove_remote_player(gone);
    return true;
}

void ServerSession::expire_unannounced_records() {
    if (unannounced_heard_ms_.empty()) return;
    const std::uint64_t now = services_.tick_ms();
    // Ids are collected first and removed after the loop, since remove_remote_player erases from
    // the very map being walked.
    std::vector<std::uint32_t> gone;
    for (auto it = unannounced_heard_ms_.begin(); it != unannounced_heard_ms_.end();) {
        // The join has arrived meanwhile, so the record leaves the table and no longer ages.
        if (announced(it->first)) {
            it = unannounced_heard_ms_.erase(it);
            continue;
        }
        if (now >= it->second + kUnannouncedRecordAgeMs) gone.push_back(it->first);
        ++it;
    }
    // Sorted so that removals and their log lines come in id order, whatever order the map gives.
    std::sort(gone.begin(), gone.end());
    for (std::uint32_t id : gone) {
        log_limited("registry-expired", "remote player record of unannounced player=" + std::to_string(id) +
                                            " expired");
        remove_remote_player(id);
    }
}

void ServerSession::remove_remote_player(std::uint32_t id) {
    // A snapshot held for the end of this receive pass must not make the record again.
    for (std::size_t i = 0; i < newest_count_; ++i)
        if (newest_snapshots_[i].player_id == id) newest_snapshots_[i].player_id = 0;
    // The visuals go while the record still exists, since it holds the proxy actor and the other
    // handles they are reached by.
    services_.remove_remote_player_visuals(id);
    registry.remove_player_state(id);
    unannounced_heard_ms_.erase(id);
}

void ServerSession::mark_identity(std::int32_t id) {
    RemotePlayerState* record = registry.find_player_state(static_cast<std::uint32_t>(id));
    if (record != nullptr) services_.mark_authoritative_identity_received(*record);
}

// ---- connection ------------------------------------------------------------------------------

void ServerSession::lose_connection(std::uint64_t now, const char* reason) {
    // enet_peer_reset drops the peer without telling the server and without raising an event, so
    // all the session's own cleanup has to happen in this method.
    if (enet_peer != nullptr && enet_peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_reset(enet_peer);
    enet_peer = nullptr;
    connected = false;
    services_.on_connection_reset();
    device_proof_sent = false;
    answered_challenge_id = 0;
    player_id = 0;
    services_.clear_spawned_effect_slots();
    // Until the clock is known again, mechanism messages are passed on with a server time of 0.
    server_clock_known = false;
    peer_state = 0;
    last_state_change_ms = now;
    reset_network_stream(0, true, reason);
    // Starts the pause before the next attempt: a connection lost at 8000 is not tried again
    // before 9000. This also holds when ensure_enet_connection itself called here, which then
    // returns false in the same run.
    connect_attempt_ms = now;
}

// Returns true when there is a peer to service, which includes one still in its handshake: the
// pump must keep servicing the host or the handshake could not finish. Callers that want to send
// still have to check peer_connected.
bool ServerSession::ensure_enet_connection() {
    // Lines held back by the once-a-second rule come before any new connection's lines.
    flush_limited_logs();
    if (transport != "enet" || terminal_disconnect) return false;
    const std::uint64_t now = services_.tick_ms();
    if (enet_host != nullptr && enet_peer != nullptr) {
        peer_state = enet_peer->state;
        if (peer_state == kPeerConnected) {
            connected = true;
            return true;
        }
        // States 1 to 4 are ENet's handshake, from connecting to connection succeeded. It gets
        // 5000 ms: an attempt begun at 10000 is still waited for at 15000 and given up at 15001.
        if (peer_state >= 1 && peer_state <= 4) {
            if (connect_attempt_ms != 0 && now <= connect_attempt_ms + 5000) return true;
            lose_connection(now, "connect-timeout");
        } else {
            lose_connection(now, "peer-not-connected");
        }
    }
    if (!enet_initialized) {
        if (!enet_library_ready()) {
            services_.write_mp_debug("enet", "enet_initialize failed");
            return false;
        }
        enet_initialized = true;
    }
    if (enet_peer != nullptr) return true;
    if (connect_attempt_ms != 0 && now < connect_attempt_ms + 1000) return false;
    // Every attempt gets a host, and so a socket, of its own. On the socket of an earlier
    // connection the server's late datagrams (a repeated disconnect, the verify of an attempt given
    // up) reach the new attempt, whose peer ends at once: a chain of such attempts never connects.
    if (enet_host != nullptr) {
        enet_host_destroy(enet_host);
        enet_host = nullptr;
    }
    enet_host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
    if (enet_host == nullptr) {
        services_.write_mp_debug("enet", "client host create failed");
        return false;
    }
    // No legal message is larger: a bigger packet is refused before it is reassembled.
    enet_host->maximumPacketSize = kMaxMessageSize;
    ENetAddress address{};
    if (enet_address_set_host(&address, server_host.c_str()) != 0) {
        services_.write_mp_debug("enet", "address set host failed");
        // A failed lookup counts as an attempt too. Without this a name that does not resolve
        // would be looked up on each pump, and the lookup can block.
        connect_attempt_ms = now;
        return false;
    }
    address.port = static_cast<enet_uint16>(server_port);
    connect_attempt_ms = now;
    enet_peer = enet_host_connect(enet_host, &address, kChannelCount, 0);
    if (enet_peer == nullptr) {
        services_.write_mp_debug("enet", "connect failed");
        peer_state = 0;
        return false;
    }
    // An unacknowledged reliable packet ends the peer after 40 s at the latest, or from 20 s on
    // once its resend backoff has reached the factor 32. During the handshake the 5000 ms limit
    // above comes first.
    enet_peer_timeout(enet_peer, 32, 20000, 40000);
    connected = false;
    services_.on_connection_reset();
    // Proof and answered challenge belong to one connection; a value left from the last one would
    // let a Welcome pass before this connection's proof.
    device_proof_sent = false;
    answered_challenge_id = 0;
    peer_state = enet_peer->state;
    last_state_change_ms = now;
    enet_host_flush(enet_host);
    services_.log("ENet client connecting");
    return true;
}

// ---- pump ----------------------------------------------------------------------------------------

void ServerSession::pump_enet_session() {
    // The pass returns early on several paths; the two log steps stand outside it so they run on
    // each of them.
    pump_pass();
    log_registry_changes();
    flush_limited_logs();
}

void ServerSession::pump_pass() {
    services_.process_client_pipe_requests();
    // After a final disconnect the network is left alone and the window is asked to close, at most
    // 20 times and at least 250 ms apart, because one request may not take effect. Pipe requests
    // are still served above.
    if (terminal_disconnect) {
        const std::uint64_t now = services_.tick_ms();
        if (close_attempts < 20 && now >= next_close_ms) {
            ++close_attempts;
            next_close_ms = now + 250;
            services_.request_game_window_close();
        }
        return;
    }
    if (!ensure_enet_connection()) return;
    begin_receive_pass();

    if (connected && player_id != 0 && peer_connected()) {
        // At most 32 events go out per pass, so a long queue cannot hold up receiving. An event is
        // popped only after ENet has accepted it; on a failure it stays in front and the next pass
        // goes on from there in the same order.
        for (int n = 0; n < 32 && !client_event_forward_queue.empty(); ++n) {
            const auto& bytes = client_event_forward_queue.front();
            ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
            if (packet == nullptr) {
                services_.log("client IPC resource event ENet allocation failed");
                break;
            }
            if (enet_peer_send(enet_peer, kReliableChannel, packet) != 0) {
                enet_packet_destroy(packet);
                services_.log("client IPC resource event ENet send failed");
                break;
            }
            ++forwarded_client_events;
            services_.log("client IPC resource event forwarded to ENet");
            client_event_forward_queue.pop_front();
        }
    }

    if (environment_ack_pending && transport == "enet" && connected && player_id != 0 && peer_connected()) {
        // Player id and time are filled into a copy at the moment of sending, so a report delayed
        // by failures carries the current time and the template stays unchanged.
        auto copy = environment_ack_packet;
        const std::uint64_t now = services_.tick_ms();
        std::memcpy(copy.data() + 7, &player_id, 4);
        std::memcpy(copy.data() + 15, &now, 8);
        ENetPacket* packet = enet_packet_create(copy.data(), copy.size(), ENET_PACKET_FLAG_RELIABLE);
        // After a failure the pending flag stays set, and the next pass tries again.
        if (packet == nullptr || enet_peer_send(enet_peer, kReliableChannel, packet) != 0) {
            if (packet != nullptr) enet_packet_destroy(packet);
            ++environment_ack_failures;
            ++dropped_packets;
        } else {
            environment_ack_pending = false;
            ++environment_acks_sent;
            ++packets_sent;
            enet_host_flush(enet_host);
        }
    }

    if (position_ack_pending) resend_position_ack();

    const double start = services_.now_ms();
    // One pass: the first service sends and receives everything waiting at the socket; the events
    // it queued are then taken without going to the socket again.
    bool serviced = false;
    for (std::int32_t i = 0; i < packet_budget; ++i) {
        // The clock is read only every 64 events, so the first 64 are handled however long they
        // take. After that the pass ends at the first check that finds 3 ms used up, and the rest
        // waits for the next pass.
        if (i >= 64 && i % 64 == 0 && services_.now_ms() - start >= 3.0) break;
        if (enet_host == nullptr) break;
        ENetEvent event{};
        const int got = serviced ? enet_host_check_events(enet_host, &event) : enet_host_service(enet_host, &event, 0);
        serviced = true;
        if (got <= 0) break;
        handle_event(event);
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            // A received packet belongs to the caller and is freed here, so a handler must copy
            // whatever it wants to keep of the data.
            enet_packet_destroy(event.packet);
            clear_player_selection();
            if (terminal_disconnect) {
                // Forgets the snapshots gathered so far, so apply_newest_snapshots below finds
                // nothing to apply to a session that has ended.
                begin_receive_pass();
                break;
            }
        }
    }
    apply_newest_snapshots();
}

void ServerSession::handle_event(ENetEvent& event) {
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        // The first connection is not a reconnect; the count starts with the second.
        if (ever_connected) ++reconnects;
        ever_connected = true;
        connected = true;
        device_proof_sent = false;
        answered_challenge_id = 0;
        enet_peer = event.peer;
        peer_state = event.peer->state;
        last_state_change_ms = services_.tick_ms();
        services_.log("ENet connected");
        // The server's first answer depends on the hello, so a connection on which it could not be
        // sent is ended rather than left idle.
        if (!send_enet_hello()) {
            services_.log("ENet hello send failed");
            disconnect_peer_now(event.peer, 2);
        }
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        // The low byte of the disconnect data is taken as the reason code. Only if that code does
        // not end the session for good is the state reset for another connection.
        handle_terminal_disconnect(static_cast<std::uint8_t>(event.data & 0xFF), {});
        if (!terminal_disconnect) reset_session_on_disconnect();
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        // A selection left from earlier work would let this message write into the wrong player's
        // record.
        clear_player_selection();
        ++packets_received;
        dispatch_received_message(event.packet->data, event.packet->dataLength, event.channelID, event.peer);
        break;
    default:
        break;
    }
}

// Empties the table of held snapshots. Records store the pass number beside their slot, so raising
// it makes their old slots stale without visiting any record.
void ServerSession::begin_receive_pass() {
    newest_count_ = 0;
    ++receive_pass_;
}

std::size_t ServerSession::newest_snapshot_count() const {
    std::size_t count = 0;
    // Slots set to 0 by remove_remote_player stay in the table but do not count: ids 4, 0, 9 give
    // 2.
    for (std::size_t i = 0; i < newest_count_; ++i) count += newest_snapshots_[i].player_id != 0 ? 1 : 0;
    return count;
}

void ServerSession::apply_newest_snapshots() {
    // The pass's snapshots arrived together: one reading of the clocks stamps them all.
    struct Release {
        // Scope guard: the held clock reading is let go on each way out, an exception included, so
        // later code does not stamp with an old time.
        SnapshotPassClock& clock;
        ~Release() { clock.held = false; }
    } release{snapshot_clock_};
    if (newest_count_ > 0) snapshot_clock_ = {true, services_.tick_ms(), services_.now_ms()};
    for (std::size_t i = 0; i < newest_count_; ++i) {
        const RemoteSnapshotPacket& snapshot = newest_snapshots_[i];
        const std::uint32_t id = snapshot.player_id;
        // A player may have left after the snapshot came in during the same pass; applying it
        // would bring the record back.
        if (id == 0 || departed_player_ids.count(id) != 0) continue;
        if (services_.has_voice_engine())
            services_.set_voice_speaker_position(id, snapshot.position[0], snapshot.position[1], snapshot.position[2]);
        apply_remote_snapshot(snapshot);
    }
    clear_player_selection();
    // The applied snapshots are dropped at once, so they cannot be applied a second time.
    begin_receive_pass();
}

// Filters in steps: wrong magic or version is dropped silently, a message out of turn before
// player_id is set ends the connection, and a size outside the type's range is dropped. Only then
// is the body read.
void ServerSession::dispatch_received_message(const std::uint8_t* data, std::size_t size, std::uint8_t channel,
                                              ENetPeer* from) {
    if (data == nullptr || size < kPacketHeaderSize) return;
    if (std::memcmp(data, kPacketMagic, 4) != 0 || handlers::get<std::uint16_t>(data, 4) != kProtocolVersion) return;
    const std::uint8_t type = data[6];
    if (player_id == 0) {
        // Sizes must match exactly here: type 2 with 30 bytes counts as a violation and
        // disconnects, where later a wrong size is merely ignored.
        const bool allowed = (type == 2 && size == 31) || (type == 37 && size == 169) || (type == 58 && size == 84);
        if (!allowed) {
            ++protocol_violations;
            services_.log("pre-Welcome packet rejected; disconnecting");
            disconnect_peer_now(from, 2);
            return;
        }
    }
    const MessageSpec* spec = find_message_spec(type);
    // The cases below copy the full size of their struct out of `data`, so min_size of those types
    // must not be less than that size.
    if (spec == nullptr || !spec->used() || size < spec->min_size || size > spec->max_size) return;

    switch (static_cast<MessageType>(type)) {
    case MessageType::DeviceIdentityChallenge: {
        DeviceIdentityChallengePacket challenge;
        std::memcpy(&challenge, data, sizeof challenge);
        if (!send_device_identity_proof(challenge)) {
            ++protocol_violations;
            services_.log("device identity challenge rejected; disconnecting");
            disconnect_peer_now(from, 2);
        }
        return;
    }
    case MessageType::Welcome: {
        // The flag falls with each new connection, so a Welcome is accepted only after this
        // connection's own proof was sent.
        if (!device_proof_sent) {
            ++protocol_violations;
            services_.log("unauthenticated welcome rejected; disconnecting");
            disconnect_peer_now(from, 2);
            return;
        }
        WelcomePacket welcome;
        std::memcpy(&welcome, data, sizeof welcome);
        if (welcome.player_id == 0) {
            ++protocol_violations;
            services_.log("invalid welcome rejected; disconnecting");
            disconnect_peer_now(from, 2);
            return;
        }
        handle_welcome(welcome);
        return;
    }
    case MessageType::DisconnectReason: {
        DisconnectReasonPacket reason;
        std::memcpy(&reason, data, sizeof reason);
        const std::string_view text = text_field(reason.reason_text);
        const std::string line = "server disconnected client: " + escape_log_text(text);
        // A final reason is logged directly. Others can repeat with each reconnect and go through
        // the rate limit. The log gets the escaped text, the handler the raw one.
        if (is_terminal_disconnect_reason(reason.reason_code)) services_.log(line);
        else log_limited("disconnect-reason", line);
        handle_terminal_disconnect(reason.reason_code, text);
        return;
    }
    case MessageType::VoiceSessionTicket: {
        VoiceSessionTicketPacket ticket;
        std::memcpy(&ticket, data, sizeof ticket);
        handle_voice_ticket(ticket);
        return;
    }
    case MessageType::VoicePeerState: {
        VoicePeerStatePacket state;
        std::memcpy(&state, data, sizeof state);
        handle_voice_peer_state(state);
        return;
    }
    case MessageType::PlayerLabel: {
        PlayerLabelPacket label;
        std::memcpy(&label, data, sizeof label);
        handle_label(label);
        return;
    }
    case MessageType::WorldEnvironment:
        handle_world_environment(data);
        return;
    case MessageType::PlayerName: {
        PlayerNamePacket name;
        std::memcpy(&name, data, sizeof name);
        handle_name(name);
        return;
    }
    case MessageType::RemoteSnapshot: {
        RemoteSnapshotPacket snapshot;
        std::memcpy(&snapshot, data, sizeof snapshot);
        handle_snapshot(snapshot);
        return;
    }
    case MessageType::Skin: {
        SkinPacket skin;
        std::memcpy(&skin, data, sizeof skin);
        handle_skin(skin);
        return;
    }
    case MessageType::BodyHead: {
        BodyHeadPacket body;
        std::memcpy(&body, data, sizeof body);
        handle_body_head(body);
        return;
    }
    case MessageType::PlayerJoined: {
        // The header takes 7 bytes (4 magic, 2 version, 1 type), so the body starts at offset 7.
        const auto id = handlers::get<std::int32_t>(data, 7);
        if (is_remote_id(static_cast<std::uint32_t>(id))) handle_join(id);
        return;
    }
    case MessageType::PlayerLeft: {
        const auto id = handlers::get<std::int32_t>(data, 7);
        if (is_remote_id(static_cast<std::uint32_t>(id))) handle_leave(id);
        return;
    }
    case MessageType::CatalogMetadata:
        if (services_.has_pipe_bridge()) services_.queue_client_pipe_message(data, size);
        return;
    case MessageType::ResourceEvent: {
        Net::ResourceEventMessage message;
        if (!decode_resource_event_message(data, size, message)) return;
        // Events without the from-server flag are dropped before they reach the script handler or
        // the pipe.
        if ((message.flags & Net::kResourceEventFromServer) == 0) return;
        services_.handle_server_script_event(message);
        if (services_.has_pipe_bridge() && message.resource != "vek_mount_native")
            services_.queue_client_pipe_message(data, size);
        return;
    }
    case MessageType::MechanismState:
        if (services_.has_world_policy()) {
            // The offset is local minus server time: a tick of 50000 with an offset of 20000 gives
            // 30000. The sum is done in double because the offset may be negative or fractional.
            const std::uint64_t server_time =
                server_clock_known ? static_cast<std::uint64_t>(static_cast<double>(services_.tick_ms()) -
                                                                server_clock_offset_ms)
                                   : 0;
            services_.apply_mechanism_state_message(data, size, server_time);
        }
        return;
    case MessageType::WorldPolicy:
        if (services_.has_world_policy()) {
            services_.apply_world_policy_packet(data, size);
            ++world_policy_messages;
        }
        return;
    default:
        route_other(type, data, size, channel);
        return;
    }
}

bool ServerSession::is_local_spell_projectile(std::uint32_t projectile_id) const {
    // The id in a slot counts only while the slot is live.
    for (const auto& slot : std::as_const(local_cast.projectiles)) {
        if (slot.live && slot.projectile_id == projectile_id) return true;
    }
    return false;
}

// Finds the player a message concerns, selects their record and runs the handler registered for
// the type. The groups differ in where the id stands and in whether the handler still runs when no
// record could be selected.
void ServerSession::route_other(std::uint8_t type, const std::uint8_t* data, std::size_t size, std::uint8_t channel) {
    const SessionMessageHandler& handler = message_handlers[type];
    if (!handler) return;
    const auto id7 = handlers::get<std::uint32_t>(data, 7);
    const auto id_at = [&](std::size_t offset) { return handlers::get<std::uint32_t>(data, offset); };
    auto run = [&] { handler(*this, data, size, channel); };
    // Selects a remote player's record, making it when the message may (never for a departed one).
    const auto select_making = [&](std::uint32_t id) { return select_remote(id, departed_player_ids.count(id) == 0); };
    switch (type) {
    case 8:
    case 10:
    case 9:
    case 48:
    case 19:
        // These handlers need a record: without a selected remote player the message is dropped.
        if (is_remote_id(id7) && select_making(id7)) run();
        return;
    case 63:
    case 64:
    case 30:
    case 49:
    case 51:
    case 60:
        // Run with nothing selected, as handle_event has cleared the selection.
        run();
        return;
    case 33:
    case 41:
        if (id7 == 0) return;
        if (id7 == player_id) {
            // A message about our own player runs without a selection, so it cannot touch a remote
            // record.
            clear_player_selection();
            run();
        } else if (select_making(id7)) {
            run();
        }
        return;
    case 43:
        if (is_remote_id(id_at(11)) && select_making(id_at(11))) run();
        return;
    case 44:
    case 45: {
        // Here the message names a shot, not a player. A shot no record owns is dropped, and
        // `false` keeps the lookup from making a record.
        const std::uint32_t owner = registry.find_ranged_shot_owner(id7);
        if (owner != 0 && registry.select_player_state(owner, false)) run();
        return;
    }
    case 46: {
        std::uint32_t owner = registry.find_ranged_shot_owner(id7);
        // An unknown shot falls back to the player id in the message. The handler runs even if
        // neither yields a record.
        if (owner == 0 && is_remote_id(id_at(11))) owner = id_at(11);
        if (owner != 0) select_making(owner);
        run();
        return;
    }
    case 21:
    case 27:
    case 23: {
        const std::uint32_t id = type == 23 ? id_at(11) : id7;
        if (id == 0) return;
        if (id == player_id) {
            clear_player_selection();
            run();
        } else if (select_making(id)) {
            run();
        }
        return;
    }
    case 24:
    case 25:
        // Our own projectiles are tested first and handled without a selection; only then is a
        // remote owner searched for.
        if (id7 != 0 && is_local_spell_projectile(id7)) {
            clear_player_selection();
            run();
            return;
        }
        {
            const std::uint32_t owner = registry.find_spell_projectile_owner(id7);
            if (owner != 0 && registry.select_player_state(owner, false)) run();
        }
        return;
    case 26: {
        if (id7 != 0 && is_local_spell_projectile(id7)) {
            clear_player_selection();
            run();
            return;
        }
        std::uint32_t owner = registry.find_spell_projectile_owner(id7);
        if (owner == 0) {
            // With no owner from either source the handler runs unselected.
            if (is_remote_id(id_at(11))) owner = id_at(11);
            else clear_player_selection();
        }
        if (owner != 0) select_making(owner);
        run();
        return;
    }
    case 12:
        // The id at offset 11 has precedence, the one at 7 is the fallback, and the handler runs
        // in either case.
        if (is_remote_id(id_at(11))) select_making(id_at(11));
        else if (is_remote_id(id7)) select_making(id7);
        run();
        return;
    case 15:
    case 16:
    case 36:
        if (is_remote_id(id7)) select_making(id7);
        run();
        return;
    default:
        return;  // types the client does not receive
    }
}

// Stores health and maximum together as stats 20 and 21 and marks both as present and pending.
// Returns false and changes nothing if a value is not finite or the maximum is not positive.
bool queue_health_pair(LocalProgression& p, float health, float max_health) {
    if (!std::isfinite(health) || !std::isfinite(max_health) || max_health <= 0.0f) return false;
    constexpr int kHealth = 20, kMaxHealth = 21;
    // The maximum is bounded first because it is the upper limit for health: health 150 with
    // maximum 120 becomes 120.
    const float max = std::clamp(max_health, 1.0f, 100000.0f);
    const float cur = std::clamp(health, 0.0f, max);
    // The secondary maximum is only filled in when none is present; an existing one is kept, while
    // stats and targets below take the new value.
    if ((p.secondary_stat_mask & (1ull << kMaxHealth)) == 0) p.secondary_stats[kMaxHealth] = max;
    p.secondary_stats[kHealth] = cur;
    // Value and target are set alike, so no difference between them remains.
    p.stats[kHealth] = p.stat_targets[kHealth] = cur;
    p.stats[kMaxHealth] = p.stat_targets[kMaxHealth] = max;
    const std::uint64_t pair = (1ull << kHealth) | (1ull << kMaxHealth);
    p.secondary_stat_mask |= pair;
    p.presentStatMask |= pair;
    p.pendingStatMask |= pair;
    return true;
}

}  // namespace VekMP
