#include "mod/session/server_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/session/handlers/handlers.hpp"
#include "mod/session/json_fields.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/session_checks.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "protocol/resource_event.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

using session_checks::escape_log_text;

std::uint64_t SessionServices::tick_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

double SessionServices::now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr std::uint32_t kPeerConnected = ENET_PEER_STATE_CONNECTED;

template <typename T>
T read_at(const std::uint8_t* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

bool enet_library_ready() {
    static bool initialised = false;
    if (!initialised) initialised = enet_initialize() == 0;
    return initialised;
}

std::u16string widen_ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string format_number(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// Wraps an angle into [-180, 180); a value that is not finite gives the fallback.
double normalize_angle(double angle, double fallback) {
    if (!std::isfinite(angle)) return fallback;
    double a = std::fmod(angle + 180.0, 360.0);
    if (a < 0) a += 360.0;
    return a - 180.0;
}

}  // namespace

ServerSession::ServerSession(SessionServices& services) : services_(services) {
    const PacketHeader ack = make_header(MessageType::PositionAck);
    std::memcpy(position_ack_packet.data(), &ack, sizeof ack);
    const PacketHeader env = make_header(MessageType::WorldEnvironmentReport);
    std::memcpy(environment_ack_packet.data(), &env, sizeof env);
    const PacketHeader world = make_header(MessageType::WorldEnvironment);
    std::memcpy(world_environment.packet.data(), &world, sizeof world);
    const std::uint32_t minute = 1000;
    std::memcpy(world_environment.packet.data() + 25, &minute, sizeof minute);
    register_message_handlers(*this);
}

ServerSession::~ServerSession() { shutdown(); }

void ServerSession::wipe_join_credential() {
    Platform::secure_wipe(join_credential.data(), join_credential.size());
    join_credential_loaded = false;
}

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

bool ServerSession::peer_connected() const {
    return enet_host != nullptr && enet_peer != nullptr && enet_peer->state == kPeerConnected;
}

bool ServerSession::send_reliable(const void* data, std::size_t size) {
    if (!peer_connected()) return false;
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    if (enet_peer_send(enet_peer, kReliableChannel, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    enet_host_flush(enet_host);
    return true;
}

void ServerSession::disconnect_peer_now(ENetPeer* peer, std::uint32_t data) {
    if (peer == nullptr) return;
    enet_peer_disconnect_now(peer, data);
}

bool ServerSession::select_remote(std::uint32_t id, bool create) {
    // Server-side entities (negative ids) get names, labels and voice state, never a record.
    const bool may_create = create && static_cast<std::int32_t>(id) > 0;
    return registry.select_player_state(id, may_create);
}

void ServerSession::remove_remote_player(std::uint32_t id) {
    services_.remove_remote_player_visuals(id);
    registry.remove_player_state(id);
}

void ServerSession::mark_identity(std::int32_t id) {
    RemotePlayerState* record = registry.find_player_state(static_cast<std::uint32_t>(id));
    if (record != nullptr) services_.mark_authoritative_identity_received(*record);
}

// ---- connection ------------------------------------------------------------------------------

void ServerSession::lose_connection(std::uint64_t now, const char* reason) {
    if (enet_peer != nullptr && enet_peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_reset(enet_peer);
    enet_peer = nullptr;
    connected = false;
    services_.on_connection_reset();
    device_proof_sent = false;
    answered_challenge_id = 0;
    player_id = 0;
    services_.clear_spawned_effect_slots();
    server_clock_known = false;
    peer_state = 0;
    last_state_change_ms = now;
    reset_network_stream(0, true, reason);
    connect_attempt_ms = now;
}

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
    if (enet_host == nullptr) {
        enet_host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
        if (enet_host == nullptr) {
            services_.write_mp_debug("enet", "client host create failed");
            return false;
        }
        // No legal message is larger: a bigger packet is refused before it is reassembled.
        enet_host->maximumPacketSize = kMaxMessageSize;
    }
    if (enet_peer != nullptr) return true;
    if (connect_attempt_ms != 0 && now < connect_attempt_ms + 1000) return false;
    ENetAddress address{};
    if (enet_address_set_host(&address, server_host.c_str()) != 0) {
        services_.write_mp_debug("enet", "address set host failed");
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
    enet_peer_timeout(enet_peer, 32, 20000, 40000);
    connected = false;
    services_.on_connection_reset();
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
    pump_pass();
    log_registry_changes();
    flush_limited_logs();
}

void ServerSession::pump_pass() {
    services_.process_client_pipe_requests();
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
        auto copy = environment_ack_packet;
        const std::uint64_t now = services_.tick_ms();
        std::memcpy(copy.data() + 7, &player_id, 4);
        std::memcpy(copy.data() + 15, &now, 8);
        ENetPacket* packet = enet_packet_create(copy.data(), copy.size(), ENET_PACKET_FLAG_RELIABLE);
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
    for (std::int32_t i = 0; i < packet_budget; ++i) {
        if (i >= 64 && i % 64 == 0 && services_.now_ms() - start >= 3.0) break;
        if (enet_host == nullptr) break;
        ENetEvent event{};
        if (enet_host_service(enet_host, &event, 0) <= 0) break;
        handle_event(event);
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
            clear_player_selection();
            if (terminal_disconnect) {
                newest_snapshots_.clear();
                break;
            }
        }
    }
    apply_newest_snapshots();
}

void ServerSession::handle_event(ENetEvent& event) {
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        if (ever_connected) ++reconnects;
        ever_connected = true;
        connected = true;
        device_proof_sent = false;
        answered_challenge_id = 0;
        enet_peer = event.peer;
        peer_state = event.peer->state;
        last_state_change_ms = services_.tick_ms();
        services_.log("ENet connected");
        if (!send_enet_hello()) {
            services_.log("ENet hello send failed");
            disconnect_peer_now(event.peer, 2);
        }
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        handle_terminal_disconnect(static_cast<std::uint8_t>(event.data & 0xFF), {});
        if (!terminal_disconnect) reset_session_on_disconnect();
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        clear_player_selection();
        ++packets_received;
        dispatch_received_message(event.packet->data, event.packet->dataLength, event.channelID, event.peer);
        break;
    default:
        break;
    }
}

void ServerSession::begin_receive_pass() { newest_snapshots_.clear(); }

void ServerSession::apply_newest_snapshots() {
    for (const auto& [id, snapshot] : newest_snapshots_) {
        if (departed_player_ids.count(id) != 0) continue;
        if (services_.has_voice_engine())
            services_.set_voice_speaker_position(id, snapshot.position[0], snapshot.position[1], snapshot.position[2]);
        apply_remote_snapshot(snapshot);
    }
    clear_player_selection();
    newest_snapshots_.clear();
}

void ServerSession::dispatch_received_message(const std::uint8_t* data, std::size_t size, std::uint8_t channel,
                                              ENetPeer* from) {
    if (data == nullptr || size < kPacketHeaderSize) return;
    if (std::memcmp(data, kPacketMagic, 4) != 0 || read_at<std::uint16_t>(data, 4) != kProtocolVersion) return;
    const std::uint8_t type = data[6];
    if (player_id == 0) {
        const bool allowed = (type == 2 && size == 31) || (type == 37 && size == 169) || (type == 58 && size == 84);
        if (!allowed) {
            ++protocol_violations;
            services_.log("pre-Welcome packet rejected; disconnecting");
            disconnect_peer_now(from, 2);
            return;
        }
    }
    const MessageSpec* spec = find_message_spec(type);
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
        if (reason.reason_code >= 3 && reason.reason_code <= 6) services_.log(line);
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
        const auto id = read_at<std::int32_t>(data, 7);
        if (is_remote_id(static_cast<std::uint32_t>(id))) handle_join(id);
        return;
    }
    case MessageType::PlayerLeft: {
        const auto id = read_at<std::int32_t>(data, 7);
        if (is_remote_id(static_cast<std::uint32_t>(id))) handle_leave(id);
        return;
    }
    case MessageType::CatalogMetadata:
        if (services_.has_pipe_bridge()) services_.queue_client_pipe_message(data, size);
        return;
    case MessageType::ResourceEvent: {
        Net::ResourceEventMessage message;
        if (!decode_resource_event_message(data, size, message)) return;
        if ((message.flags & Net::kResourceEventFromServer) == 0) return;
        if (handle_player_position_event(message)) return;
        services_.handle_server_script_event(message);
        if (services_.has_pipe_bridge() && message.resource != "vek_mount_native")
            services_.queue_client_pipe_message(data, size);
        return;
    }
    case MessageType::MechanismState:
        if (services_.has_world_policy()) {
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
    for (const auto& slot : local_cast.projectiles) {
        if (slot.live && slot.projectile_id == projectile_id) return true;
    }
    return false;
}

void ServerSession::route_other(std::uint8_t type, const std::uint8_t* data, std::size_t size, std::uint8_t channel) {
    const SessionMessageHandler& handler = message_handlers[type];
    if (!handler) return;
    const auto id7 = read_at<std::uint32_t>(data, 7);
    const auto id_at = [&](std::size_t offset) { return read_at<std::uint32_t>(data, offset); };
    auto run = [&] { handler(*this, data, size, channel); };
    switch (type) {
    case 8:
    case 10:
    case 9:
    case 19:
    case 48:
        if (is_remote_id(id7) && select_remote(id7, false)) run();
        return;
    case 63:
    case 64:
    case 30:
    case 49:
    case 51:
    case 60:
        run();
        return;
    case 33:
    case 41:
        if (id7 == 0) return;
        if (id7 == player_id) {
            clear_player_selection();
            run();
        } else if (select_remote(id7, false)) {
            run();
        }
        return;
    case 43:
        if (is_remote_id(id_at(11)) && select_remote(id_at(11), false)) run();
        return;
    case 44:
    case 45: {
        const std::uint32_t owner = registry.find_ranged_shot_owner(id7);
        if (owner != 0 && registry.select_player_state(owner, false)) run();
        return;
    }
    case 46: {
        std::uint32_t owner = registry.find_ranged_shot_owner(id7);
        if (owner == 0 && is_remote_id(id_at(11))) owner = id_at(11);
        if (owner != 0) select_remote(owner, false);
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
        } else if (select_remote(id, false)) {
            run();
        }
        return;
    }
    case 24:
    case 25:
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
            if (is_remote_id(id_at(11))) owner = id_at(11);
            else clear_player_selection();
        }
        if (owner != 0) select_remote(owner, false);
        run();
        return;
    }
    case 12:
        if (is_remote_id(id_at(11))) select_remote(id_at(11), false);
        else if (is_remote_id(id7)) select_remote(id7, false);
        run();
        return;
    case 15:
    case 16:
    case 36:
        if (is_remote_id(id7)) select_remote(id7, false);
        run();
        return;
    default:
        return;  // types the client does not receive
    }
}

// ---- session messages ---------------------------------------------------------------------------

void ServerSession::handle_welcome(const WelcomePacket& welcome) {
    const std::uint32_t old_id = player_id;
    if (player_id != 0 && player_id != welcome.player_id) {
        for (std::uint32_t id : registry.list_remote_player_ids()) remove_remote_player(id);
        clear_player_selection();
    }
    player_id = welcome.player_id;
    if (services_.has_world_policy()) services_.begin_mechanism_session(welcome.session_epoch, player_id);
    connected = true;

    departed_player_ids.clear();
    voice_peer_states.clear();
    player_labels.clear();
    player_lifecycle.clear();
    presentation_retry_pending = false;
    presentation_retry_count = 0;
    presentation_retry_due_ms = 0;
    voice_allowed = true;
    voice_push_to_talk = true;
    voice_muted = false;
    if (services_.has_voice_engine()) services_.stop_voice_session();

    environment_ack_pending = false;
    accepted_ack_server_time_ms = 0;

    last_state_request_ms = 0;
    RemotePlayerState& local = *registry.find_or_create_player_state(0);
    local.lifecycle_spawn_tick = 0;
    local.first_snapshot_tick = 0;
    reliable_snapshots_remaining = 3;
    reliable_snapshots_sent = 0;
    warmup_state_requests = 4;
    state_request_counter = 0;

    local_life.lifeStateRevision = 0;
    progression.revision = 0;
    local_skin_known = false;
    local_body_head_known = false;
    local_identity_stage = "waiting-for-authority";
    local_appearance_stage = "waiting-for-authority";
    services_.on_welcome(old_id, player_id);

    server_clock_offset_ms = static_cast<double>(services_.tick_ms()) - static_cast<double>(welcome.server_time_ms);
    server_clock_known = true;

    services_.send_welcome_reports();
    send_player_name();
}

void ServerSession::handle_join(std::int32_t id) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(id);
    if (id >= 0) {
        PlayerLifecycleRecord& entry = player_lifecycle[uid];
        entry.player_id = id;
        entry.active = id > 0;
        entry.name_valid = false;
        entry.label_known = false;
        player_names.erase(uid);
        player_labels.erase(uid);
    }
    departed_player_ids.erase(uid);
    if (!select_remote(uid, true)) return;
    RemotePlayerState& record = registry.selected_player_state();
    if (id > 0) {
        services_.mark_authoritative_identity_received(record);
        const auto voice = voice_peer_states.find(uid);
        if (services_.has_voice_engine() && voice != voice_peer_states.end())
            services_.apply_voice_peer_state(voice->second);
    }
    const std::uint64_t remembered = record.lifecycle_spawn_tick;
    record.lifecycle_spawn_tick = services_.tick_ms();
    last_state_request_ms = 0;
    if (remembered == 0) {
        reliable_snapshots_remaining = std::max<std::uint8_t>(reliable_snapshots_remaining, 3);
        services_.on_remote_first_join();
        log_limited("lifecycle-spawn", "ENet remote lifecycle spawn player=" + std::to_string(id));
    }
}

void ServerSession::handle_leave(std::int32_t id) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(id);
    if (id >= 0) {
        const auto it = player_lifecycle.find(uid);
        if (it != player_lifecycle.end()) {
            it->second.active = false;
            it->second.name_valid = false;
            it->second.label_known = false;
        }
        player_names.erase(uid);
        player_labels.erase(uid);
    }
    departed_player_ids.insert(uid);
    newest_snapshots_.erase(uid);
    services_.retire_player_customization(uid);
    remove_remote_player(uid);
    if (id < 0) {
        player_names.erase(uid);
        player_labels.erase(uid);
        voice_peer_states.erase(uid);
    }
}

void ServerSession::handle_name(const PlayerNamePacket& message) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(message.player_id);
    if (!is_remote_id(uid) || departed_player_ids.count(uid) != 0) return;
    const auto name = validate_player_name(text_field(message.name));
    if (message.player_id > 0) {
        const auto it = player_lifecycle.find(uid);
        if (it == player_lifecycle.end() || !it->second.active) return;
        it->second.name_valid = name.has_value();
        if (name) player_names[uid] = widen_ascii(*name);
        else player_names.erase(uid);
        mark_identity(message.player_id);
    } else if (name) {
        player_names[uid] = widen_ascii(*name);
        mark_identity(message.player_id);
    }
}

void ServerSession::handle_label(const PlayerLabelPacket& message) {
    const auto uid = static_cast<std::uint32_t>(message.player_id);
    if (!is_remote_id(uid) || departed_player_ids.count(uid) != 0) return;
    if (message.player_id < 0) {
        if (message.flags >= 8) return;
        player_labels[uid] = message;
        mark_identity(message.player_id);
        return;
    }
    const auto it = player_lifecycle.find(uid);
    if (it == player_lifecycle.end() || !it->second.active || it->second.player_id != message.player_id) return;
    PlayerLifecycleRecord& entry = it->second;
    const std::uint32_t s = message.sequence;
    const std::uint32_t t = entry.label_sequence;
    const bool valid = validate_player_label_packet(message);
    if (s != 0 && t != 0) {
        if (s == t) {
            const bool identical = entry.label_known && valid &&
                                   std::memcmp(&entry.label.player_id, &message.player_id,
                                               sizeof(PlayerLabelPacket) - kPacketHeaderSize) == 0;
            if (identical) return;
            entry.label_known = false;
            player_labels.erase(uid);
            mark_identity(message.player_id);
            return;
        }
        if (!is_newer_label_sequence(s, t)) return;
    }
    entry.label_sequence = s;
    entry.label_known = false;
    if (!valid) {
        player_labels.erase(uid);
    } else {
        entry.label = message;
        entry.label_known = true;
        player_labels[uid] = message;
    }
    mark_identity(message.player_id);
}

void ServerSession::handle_skin(const SkinPacket& m) {
    services_.append_tick_log_line(
        "remote-visual-trace.log",
        "event=skin-packet player=" + std::to_string(m.player_id) +
            " sequence=" + std::to_string(m.sequence) + " skinIndex=" + std::to_string(m.skin_index) +
            " flags=" + std::to_string(m.flags) + " localPlayer=" + std::to_string(player_id));
    if (m.player_id == 0) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    if (uid != player_id) {
        if (select_remote(uid, false)) services_.apply_remote_skin_change(registry.selected_player_state(), m);
        return;
    }
    if (m.sequence <= local_skin_sequence || m.kind != 1 || m.skin_index > 32 || m.flags != 0) return;
    if (!local_skin_known || m.skin_index != local_skin_index) request_local_identity_refresh(u"skin-authoritative-change");
    local_skin_sequence = m.sequence;
    local_skin_index = m.skin_index;
    local_skin_known = true;
    local_identity_stage = "authoritative-change-received";
}

void ServerSession::handle_body_head(const BodyHeadPacket& m) {
    services_.append_tick_log_line(
        "remote-visual-trace.log",
        "event=bodyhead-packet player=" + std::to_string(m.player_id) + " sequence=" + std::to_string(m.sequence) +
            " bodyIndex=" + std::to_string(m.body_index) + " headIndex=" + std::to_string(m.head_index) +
            " flags=" + std::to_string(m.flags) + " localPlayer=" + std::to_string(player_id));
    if (m.player_id == 0) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    if (uid != player_id) {
        if (select_remote(uid, false)) services_.apply_remote_body_head_change(registry.selected_player_state(), m);
        return;
    }
    if (m.sequence <= local_body_head_sequence || m.kind != 5 || m.flags != 0 || m.body_index > 154 ||
        m.head_index > 76)
        return;
    const bool changed =
        !local_body_head_known || m.body_index != local_body_index || m.head_index != local_head_index;
    local_body_head_sequence = m.sequence;
    local_body_index = m.body_index;
    local_head_index = m.head_index;
    local_body_head_known = true;
    if (changed) request_local_identity_refresh(u"appearance-authoritative-change");
    local_identity_stage = "authoritative-change-received";
    local_appearance_stage = "authoritative-change-received";
}

void ServerSession::handle_voice_ticket(const VoiceSessionTicketPacket& ticket) {
    if (services_.has_voice_engine() && ticket.player_id == player_id && ticket.voice_port != 0 &&
        (ticket.flags & 1) != 0 && services_.start_voice_session(server_host, ticket)) {
        for (const auto& [id, state] : voice_peer_states) services_.apply_voice_peer_state(state);
        services_.log("voice session started");
        return;
    }
    log_limited("voice-ticket", "voice session ticket rejected or start failed");
}

void ServerSession::handle_voice_peer_state(const VoicePeerStatePacket& m) {
    if (m.player_id == 0 || m.voice_mode > 3 || m.second_mode > 3 || (m.flags & ~0x0Fu) != 0) return;
    if (!std::isfinite(m.hearing_range) || m.hearing_range < 0.0f || m.hearing_range > 50000.0f) return;
    if (!std::isfinite(m.gain) || m.gain < 0.0f || m.gain > 2.0f) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    if (uid == player_id) {
        voice_allowed = (m.flags & 1) != 0;
        voice_push_to_talk = (m.flags & 8) != 0;
        voice_muted = (m.flags & 4) != 0;
        return;
    }
    if (departed_player_ids.count(uid) != 0) return;
    voice_peer_states[uid] = m;
    if (services_.has_voice_engine()) services_.apply_voice_peer_state(m);
    mark_identity(m.player_id);
}

void ServerSession::handle_world_environment(const std::uint8_t* data) {
    const auto day = read_at<std::uint32_t>(data, 19);
    const auto minute = read_at<std::uint16_t>(data, 23);
    const auto minute_duration = read_at<std::uint32_t>(data, 25);
    const auto transition = read_at<std::uint32_t>(data, 29);
    const auto weather = data[33];
    const auto permille = read_at<std::uint16_t>(data, 35);
    if (day > 1000000 || minute >= 1440 || minute_duration > 3600000 || transition > 300000 || weather > 4 ||
        permille > 999) {
        world_environment.stage = "packet-rejected";
        log_limited("world-environment", "invalid server world environment packet rejected");
        return;
    }
    std::memcpy(world_environment.packet.data(), data, world_environment.packet.size());
    world_environment.received = true;
    world_environment.pending = true;
    world_environment.rain_audio_pending = true;
    world_environment.receive_ms = services_.tick_ms();
    world_environment.stage = "packet-received";
    world_environment.rain_audio_stage = "packet-received";
}

void ServerSession::handle_snapshot(const RemoteSnapshotPacket& snapshot) {
    const std::uint32_t id = snapshot.player_id;
    if (id == 0 || id == player_id) {
        ++self_packets;
        return;
    }
    if (departed_player_ids.count(id) != 0) return;
    // Only a join creates a record; positions must be usable.
    const RemotePlayerState* record = registry.find_player_state(id);
    if (record == nullptr || !within_world(snapshot.position[0], snapshot.position[1], snapshot.position[2])) return;
    const bool stale = record->last_sequence >= 0.0 &&
                       static_cast<double>(snapshot.sequence) <= std::trunc(record->last_sequence);
    const auto it = newest_snapshots_.find(id);
    if (stale || (it != newest_snapshots_.end() && it->second.sequence >= snapshot.sequence)) {
        ++out_of_order_packets;
        return;
    }
    newest_snapshots_[id] = snapshot;
}

void ServerSession::handle_terminal_disconnect(std::uint8_t code, std::string_view text) {
    if (code < 3 || code > 6 || terminal_disconnect) return;
    // Only a server that answered our hello with a challenge for our server id and received the
    // proof may end the session for good.
    if (!device_proof_sent && player_id == 0) {
        log_limited("unauthenticated-terminal", "terminal disconnect reason ignored from unauthenticated server");
        return;
    }
    terminal_disconnect = true;
    wipe_join_credential();
    if (!disconnect_status_path.empty() &&
        !services_.write_disconnect_status(disconnect_status_path, code, text, server_id)) {
        services_.log("terminal disconnect status could not be written");
    }
    if (enet_peer != nullptr && enet_peer->state != ENET_PEER_STATE_DISCONNECTED) disconnect_peer_now(enet_peer, code);
    reset_session_on_disconnect();
    close_attempts = 1;
    next_close_ms = services_.tick_ms() + 250;
    if (services_.request_game_window_close()) services_.log("terminal server disconnect requested game close");
    else services_.log("terminal server disconnect could not find game window");
}

// ---- senders ---------------------------------------------------------------------------------------

bool ServerSession::send_enet_hello() {
    if (transport != "enet" || !peer_connected()) return false;
    const auto name = validate_player_name(player_name);
    std::string key_copy = device_key_id;
    const bool key_ok = key_copy.size() == 32 && std::all_of(key_copy.begin(), key_copy.end(), [](char c) {
                            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                        });
    for (char& c : key_copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name || !key_ok || server_id.empty() || !device_identity || !device_identity_ready(*device_identity) ||
        device_identity_key_id(*device_identity) != key_copy)
        return false;
    auto hello = make_message<ClientHelloPacket>();
    hello.hello_format = 1;
    std::memcpy(hello.device_key_id, key_copy.data(), 32);
    std::memcpy(hello.player_name, name->data(), name->size());
    std::memcpy(hello.device_public_key, device_identity_public_key(*device_identity).data(), 64);
    hello.hello_flags = 1;
    if (!send_reliable(&hello, sizeof hello)) return false;
    ++packets_sent;
    services_.log("ENet client hello sent");
    return true;
}

bool ServerSession::send_device_identity_proof(const DeviceIdentityChallengePacket& c) {
    if (transport != "enet" || !peer_connected() || player_id != 0 || device_proof_sent ||
        answered_challenge_id != 0 || c.challenge_id == 0 || server_id.empty() || !device_identity ||
        !device_identity_ready(*device_identity) || c.terminator != 0 || (c.flags & ~1u) != 0 ||
        c.reserved[0] != 0 || c.reserved[1] != 0 || c.reserved[2] != 0)
        return false;
    const auto challenge_server = normalize_server_id(std::string_view(c.server_id, sizeof c.server_id));
    const auto name = validate_player_name(player_name);
    if (!challenge_server || !name || server_id.size() != 24 ||
        !constant_time_equal(challenge_server->data(), server_id.data(), 24))
        return false;
    Bytes32 nonce{};
    std::memcpy(nonce.data(), c.nonce, 32);
    Bytes64 signature{};
    if (!sign_device_proof(*device_identity, kProtocolVersion, c.challenge_id, nonce, server_id, *name, signature))
        return false;
    auto proof = make_message<DeviceIdentityProofPacket>();
    proof.challenge_id = c.challenge_id;
    std::memcpy(proof.signature, signature.data(), 64);
    if ((c.flags & kChallengeWantsPasswordProof) != 0 && join_credential_loaded) {
        const Bytes32 digest = device_proof_digest(kProtocolVersion, c.challenge_id, nonce,
                                                   device_identity_public_key(*device_identity),
                                                   device_identity_key_id(*device_identity), server_id, *name);
        const auto password_proof = build_join_password_proof(join_credential, digest);
        if (password_proof) std::memcpy(proof.password_proof, password_proof->data(), 32);
    }
    if (!send_reliable(&proof, sizeof proof)) return false;
    answered_challenge_id = c.challenge_id;
    device_proof_sent = true;
    ++packets_sent;
    services_.log("device identity proof sent");
    return true;
}

bool ServerSession::send_player_name() {
    if (transport != "enet" || !connected || player_id == 0 || !peer_connected()) return false;
    const auto name = validate_player_name(player_name);
    if (!name) return false;
    auto message = make_message<PlayerNamePacket>();
    message.player_id = static_cast<std::int32_t>(player_id);
    std::memcpy(message.name, name->data(), name->size());
    if (!send_reliable(&message, sizeof message)) {
        ++dropped_packets;
        return false;
    }
    ++packets_sent;
    return true;
}

bool ServerSession::resend_position_ack() {
    if (!position_ack_pending || transport != "enet" || !connected || player_id == 0 || !peer_connected())
        return false;
    if (!send_reliable(position_ack_packet.data(), position_ack_packet.size())) {
        ++position_ack_failures;
        ++dropped_packets;
        return false;
    }
    ++position_acks_sent;
    ++packets_sent;
    position_ack_pending = false;
    return true;
}

void ServerSession::request_local_identity_refresh(std::u16string_view reason) {
    ++local_identity_revision;
    if (local_identity_revision == 0) local_identity_revision = 1;
    local_identity_refresh_reason = std::u16string(reason);
    services_.reset_local_identity_generation();
}

// ---- plain UDP -----------------------------------------------------------------------------------

bool ServerSession::ensure_native_udp_socket() {
    if (!native_udp) return false;
    if (udp_socket_ready) return true;
    if (!udp_socket.open()) {
        services_.write_mp_debug("native-udp", "socket failed");
        return false;
    }
    udp_socket_ready = true;
    services_.log("native UDP ready");
    return true;
}

bool ServerSession::send_udp_hello() {
    if (!udp_socket_ready) return false;
    const auto address = Platform::parse_dotted_ipv4(server_host);
    if (!address || server_port < 0 || server_port > 65535) return false;
    ++snapshot_sequence;
    const std::string text =
        "{\"type\":\"HELLO\",\"sequence\":" + std::to_string(snapshot_sequence) + ",\"client\":\"native\"}";
    const bool sent = udp_socket.send_to({*address, static_cast<std::uint16_t>(server_port)}, text.data(),
                                         text.size()) == Platform::UdpResult::ok;
    last_udp_hello_ms = services_.tick_ms();
    udp_hello_sent = sent;
    return sent;
}

void ServerSession::poll_native_udp() {
    if (!udp_socket_ready) return;
    const auto address = Platform::parse_dotted_ipv4(server_host);
    const bool server_known = address && server_port >= 0 && server_port <= 65535;
    const Platform::Ipv4Endpoint server{address.value_or(0), static_cast<std::uint16_t>(server_port)};
    std::vector<char> buffer(8191);
    for (int n = 0; n < 16; ++n) {
        std::size_t received = 0;
        Platform::Ipv4Endpoint from;
        const auto result = udp_socket.receive_from(buffer.data(), buffer.size(), received, from);
        if (result == Platform::UdpResult::would_block) break;
        if (result == Platform::UdpResult::error) {
            services_.write_mp_debug("native-udp", "recvfrom error");
            break;
        }
        // Only the configured server speaks on this socket, also with empty datagrams.
        if (!server_known || !(from == server)) {
            ++udp_foreign_datagrams;
            continue;
        }
        if (received == 0) break;
        const std::uint64_t now = services_.tick_ms();
        if (last_udp_receive_ms != 0 && last_udp_receive_ms <= now) {
            previous_udp_receive_ms = last_udp_receive_ms;
            udp_receive_gap_ms = now - last_udp_receive_ms;
        }
        last_udp_receive_ms = now;
        const std::string text(buffer.data(), received);
        const auto type = json_string_field(text, "type");
        if (!type) continue;
        if (*type == "WELCOME") {
            const auto id = json_number_field(text, "playerId");
            if (!id || !std::isfinite(*id)) continue;
            const double whole = std::trunc(*id);
            if (whole < 1.0 || whole > 4294967295.0) continue;
            player_id = static_cast<std::uint32_t>(whole);
            udp_hello_sent = true;
        } else if (*type == "SNAPSHOT") {
            // The snapshot belongs to the player it names, never to the local record.
            const auto id = json_number_field(text, "playerId");
            if (!id || !std::isfinite(*id)) continue;
            const double whole = std::trunc(*id);
            if (whole < 1.0 || whole > 2147483647.0) continue;
            const auto sender = static_cast<std::uint32_t>(whole);
            if (sender == player_id || departed_player_ids.count(sender) != 0) continue;
            // This transport has no join message: a sender's first snapshot makes its record.
            if (select_remote(sender, true)) apply_remote_snapshot_json(text);
            clear_player_selection();
        } else if (*type == "ERROR") {
            services_.write_mp_debug("native-udp", "server error");
        }
    }
}

std::string ServerSession::build_local_snapshot_json(const LocalPose* pose, bool with_type) {
    if (pose == nullptr) return {};
    try {
        const std::uint64_t now = services_.tick_ms();
        const double position[3] = {pose->x, pose->y, pose->z};
        double velocity[3] = {0, 0, 0};
        if (previous_position_set && previous_position_ms < now) {
            const double dt = static_cast<double>(now - previous_position_ms) / 1000.0;
            if (dt > 0.0001 && dt < 1.0) {
                for (int i = 0; i < 3; ++i) velocity[i] = (position[i] - previous_position[i]) / dt;
            }
        }
        for (int i = 0; i < 3; ++i) previous_position[i] = position[i];
        previous_position_ms = now;
        previous_position_set = true;

        double speed = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1]);
        if (!std::isfinite(speed) || speed > 1200.0) {
            speed = 0;
            velocity[0] = velocity[1] = velocity[2] = 0;
        }
        if (speed > 35.0) {
            for (int i = 0; i < 3; ++i) held_velocity[i] = velocity[i];
            held_speed = speed;
            held_ms = now;
        } else if (held_ms != 0) {
            if (now < held_ms + 280 && held_speed > 35.0) {
                for (int i = 0; i < 3; ++i) velocity[i] = held_velocity[i];
                speed = held_speed;
            } else if (now >= held_ms + 520) {
                held_speed = 0;
            }
        } else {
            held_speed = 0;
        }
        const double pitch = normalize_angle(pose->pitch, 0.0);
        const double roll = normalize_angle(pose->roll, 0.0);
        double yaw = normalize_angle(pose->yaw, last_yaw);
        if (pose->forward_yaw && std::isfinite(*pose->forward_yaw)) yaw = normalize_angle(*pose->forward_yaw, yaw);
        for (int i = 0; i < 3; ++i) last_velocity[i] = velocity[i];
        last_speed = speed;
        last_yaw = yaw;

        const char* state = velocity[2] > 180.0    ? "Jump"
                            : velocity[2] < -260.0 ? "Fall"
                            : speed > 520.0        ? "Sprint"
                            : speed > 260.0        ? "Run"
                            : speed > 45.0         ? "Walk"
                                                   : "Idle";
        ++snapshot_sequence;
        std::string out = "{";
        if (with_type) out += "\"type\":\"SNAPSHOT\",";
        out += "\"playerId\":0,\"sequence\":" + std::to_string(snapshot_sequence) +
               ",\"timestamp\":" + std::to_string(now) + ",\"position\":{\"x\":" + format_number(position[0]) +
               ",\"y\":" + format_number(position[1]) + ",\"z\":" + format_number(position[2]) +
               "},\"rotation\":{\"pitch\":" + format_number(pitch) + ",\"yaw\":" + format_number(yaw) +
               ",\"roll\":" + format_number(roll) + "},\"velocity\":{\"x\":" + format_number(velocity[0]) +
               ",\"y\":" + format_number(velocity[1]) + ",\"z\":" + format_number(velocity[2]) +
               "},\"speed\":" + format_number(speed) + ",\"animationState\":\"" + state +
               "\",\"isAttacking\":false}";
        return out;
    } catch (const std::exception& e) {
        services_.write_mp_debug("build_local_snapshot_json", std::string("exception ") + e.what());
    } catch (...) {
        services_.write_mp_debug("build_local_snapshot_json", "unknown-exception");
    }
    return {};
}

bool ServerSession::read_inbox_remote_snapshot() {
    return VekMP::read_inbox_remote_snapshot(runtime_folder, [this](const std::string& text) {
        // The snapshot belongs to the player it names; the file exchange has no join message,
        // so the sender's first snapshot makes its record.
        const auto id = json_number_field(text, "playerId");
        if (!id || !std::isfinite(*id)) return false;
        const double whole = std::trunc(*id);
        if (whole < 1.0 || whole > 2147483647.0) return false;
        const auto sender = static_cast<std::uint32_t>(whole);
        if (sender == player_id || departed_player_ids.count(sender) != 0) return false;
        const bool applied = select_remote(sender, true) && apply_remote_snapshot_json(text);
        clear_player_selection();
        return applied;
    });
}

void ServerSession::track_transport(std::int64_t tick, const LocalPose* pose) {
    transport_step(tick, pose);
    log_registry_changes();
    flush_limited_logs();
}

void ServerSession::transport_step(std::int64_t tick, const LocalPose* pose) {
    if (transport == "enet") {
        double t0 = services_.now_ms();
        ensure_enet_connection();
        pump_enet_session();
        double t1 = services_.now_ms();
        poll_enet_max_ms = std::max(poll_enet_max_ms, t1 - t0);
        services_.send_movement_snapshot();
        double t2 = services_.now_ms();
        send_snapshot_max_ms = std::max(send_snapshot_max_ms, t2 - t1);
        pump_enet_session();
        poll_enet_max_ms = std::max(poll_enet_max_ms, services_.now_ms() - t2);
    } else if (native_udp) {
        ensure_native_udp_socket();
        poll_native_udp();
        const std::uint64_t now = services_.tick_ms();
        if (player_id == 0) {
            if (!udp_hello_sent || now > last_udp_hello_ms + 1000) send_udp_hello();
        } else if (udp_socket_ready && (last_udp_snapshot_ms == 0 || now >= last_udp_snapshot_ms + 8)) {
            const std::string text = build_local_snapshot_json(pose, true);
            const auto address = Platform::parse_dotted_ipv4(server_host);
            if (!text.empty() && address && server_port >= 0 && server_port <= 65535 &&
                udp_socket.send_to({*address, static_cast<std::uint16_t>(server_port)}, text.data(), text.size()) ==
                    Platform::UdpResult::ok) {
                last_udp_snapshot_ms = now;
            }
        }
        poll_native_udp();
    } else {
        if (tick - last_file_exchange_tick < 2) return;
        last_file_exchange_tick = tick;
        services_.write_local_snapshot_outbox();
        RemotePlayerState& current = registry.selected_player_state();
        if (tick - current.last_inbox_read_tick >= 2) {
            current.last_inbox_read_tick = tick;
            read_inbox_remote_snapshot();
        }
    }
    for (std::uint32_t id : registry.list_remote_player_ids()) {
        if (!registry.select_player_state(id, false)) continue;
        const double t0 = services_.now_ms();
        services_.update_remote_proxy(registry.selected_player_state());
        update_proxy_max_ms = std::max(update_proxy_max_ms, services_.now_ms() - t0);
    }
    clear_player_selection();
}

void ServerSession::log_limited(std::string_view key, const std::string& line) {
    const std::uint64_t now = services_.tick_ms();
    auto it = limited_logs_.find(key);
    if (it == limited_logs_.end()) it = limited_logs_.emplace(std::string(key), LimitedLog{}).first;
    LimitedLog& entry = it->second;
    if (entry.last_ms != 0 && now >= entry.last_ms && now - entry.last_ms < 1000) {
        ++entry.left_out;
        entry.pending = line;
        return;
    }
    write_limited(entry, line, now);
}

void ServerSession::write_limited(LimitedLog& entry, const std::string& line, std::uint64_t now) {
    entry.last_ms = now == 0 ? 1 : now;
    if (entry.left_out <= 1) {
        services_.log(line);
    } else {
        services_.log(line + " (" + std::to_string(entry.left_out - 1) + " similar lines left out)");
    }
    entry.left_out = 0;
    entry.pending.clear();
}

void ServerSession::flush_limited_logs() {
    const std::uint64_t now = services_.tick_ms();
    for (auto& [key, entry] : limited_logs_) {
        if (entry.left_out == 0 || (now >= entry.last_ms && now - entry.last_ms < 1000)) continue;
        // The newest line held back, so the last state always reaches the log.
        const std::string line = std::move(entry.pending);
        write_limited(entry, line, now);
    }
}

bool ServerSession::handle_player_position_event(const Net::ResourceEventMessage& message) {
    if (message.event != "vek:playerControl:v1" || message.arguments.empty()) return false;
    const auto* operation = std::get_if<std::string>(&message.arguments[0]);
    if (operation == nullptr || (*operation != "set_position" && *operation != "spawn")) return false;
    const auto number = [&](std::size_t i) {
        if (i >= message.arguments.size()) return std::nan("");
        if (const auto* v = std::get_if<double>(&message.arguments[i])) return *v;
        if (const auto* v = std::get_if<std::int64_t>(&message.arguments[i])) return static_cast<double>(*v);
        return std::nan("");
    };
    queue_server_position_command(*this, *operation == "spawn", number(1), number(2), number(3), number(4), number(5));
    return true;
}

// ---- registry change log ---------------------------------------------------------------------------

void ServerSession::log_registry_changes() {
    // Nothing to do unless a record or a name changed; the work is bounded by the registry cap.
    const std::uint64_t revision = registry.generation() + roster_revision_;
    if (revision == logged_revision_) return;
    logged_revision_ = revision;
    std::map<std::uint32_t, std::string> now;
    for (std::uint32_t id : registry.list_remote_player_ids()) {
        std::string name;
        const auto it = player_names.find(id);
        if (it != player_names.end()) {
            for (char16_t c : it->second) name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        now.emplace(id, std::move(name));
    }
    if (now == logged_players_) return;
    for (const auto& [id, name] : now) {
        const auto before = logged_players_.find(id);
        if (before == logged_players_.end()) log_limited("registry-join", "remote player joined registry player=" + std::to_string(id));
        if (!name.empty() && (before == logged_players_.end() || before->second != name)) {
            log_limited("registry-name", "remote player name player=" + std::to_string(id) + " name=" + escape_log_text(name));
        }
    }
    for (const auto& [id, name] : logged_players_) {
        if (now.count(id) == 0) log_limited("registry-leave", "remote player left registry player=" + std::to_string(id));
    }
    logged_players_ = std::move(now);
    log_limited("registry-size", "remote player registry players=" + std::to_string(logged_players_.size()));
}

// ---- resets -----------------------------------------------------------------------------------------

void ServerSession::reset_session_on_disconnect() {
    ++roster_revision_;
    services_.on_session_reset();
    for (std::uint32_t id : registry.list_remote_player_ids()) remove_remote_player(id);
    clear_player_selection();
    device_proof_sent = false;
    answered_challenge_id = 0;
    player_id = 0;
    environment_ack_pending = false;
    accepted_ack_server_time_ms = 0;
    position_ack_pending = false;
    position_ack_packet.fill(0);
    const PacketHeader ack = make_header(MessageType::PositionAck);
    std::memcpy(position_ack_packet.data(), &ack, sizeof ack);
    if (services_.has_world_policy()) services_.end_mechanism_session();
    player_names.clear();
    player_labels.clear();
    voice_peer_states.clear();
    player_lifecycle.clear();
    departed_player_ids.clear();
    if (services_.has_voice_engine()) services_.stop_voice_session();
    enet_peer = nullptr;
    peer_state = 0;
    connected = false;
    const std::uint64_t now = services_.tick_ms();
    last_state_change_ms = now;
    connect_attempt_ms = now;
    services_.log("ENet disconnected");
}

void ServerSession::reset_network_stream(std::uint32_t id, bool stationary, std::string_view reason) {
    if (id == 0) {
        for (std::uint32_t each : registry.list_remote_player_ids()) {
            if (registry.select_player_state(each, false)) reset_network_stream(each, stationary, reason);
        }
        clear_player_selection();
        return;
    }
    // Only a join makes a record: a reset of an unknown player does nothing.
    if (!select_remote(id, false)) return;
    RemotePlayerState& r = registry.selected_player_state();
    services_.reset_remote_presentation(r, stationary);
    r.last_sequence = -1.0;
    r.snapshot_count = 0;
    r.snapshot_head = 0;
    r.snapshots = {};
    r.snapshot_seen = false;
    r.snapshot_stale = false;
    r.waiting_for_snapshot = stationary;
    r.stationary = stationary;
    r.anim_state = 1;
    r.last_receive_ms = 0;
    r.last_receive_interval_ms = 0;
    r.receive_interval_average_ms = 0;
    r.jitter_average_ms = 0;
    r.last_receive_tick = 0;
    r.last_receive_engine_tick = 0;
    r.sender_clock = {};
    // Motion kinematics start from rest.
    r.motion_markers[0] = r.motion_markers[1] = 0;
    // Locomotion feed, overlays, animation pass, appearance markers: their none values.
    const RemotePlayerState fresh;
    r.last_feed_marker = fresh.last_feed_marker;
    r.overlay_marker = fresh.overlay_marker;
    r.overlay_play_rate = fresh.overlay_play_rate;
    r.overlay_index_marker = fresh.overlay_index_marker;
    r.overlay_status = fresh.overlay_status;
    r.overlay_status_text = fresh.overlay_status_text;
    std::copy(std::begin(fresh.animation_pass_bytes), std::end(fresh.animation_pass_bytes), r.animation_pass_bytes);
    std::copy(std::begin(fresh.animation_pass_slots), std::end(fresh.animation_pass_slots), r.animation_pass_slots);
    std::copy(std::begin(fresh.animation_pass_markers), std::end(fresh.animation_pass_markers), r.animation_pass_markers);
    r.animationPassArmed = false;
    r.animation_pass_count = 0;
    r.appearance_animation_marker = fresh.appearance_animation_marker;
    r.appearance_marker16 = fresh.appearance_marker16;
    r.appearance_marker8 = fresh.appearance_marker8;
    r.visual_ready = r.presentation_confirmed = false;
    // Ranged and magic: shot and projectile slots, queues, tombstone-free state.
    r.ranged_shots = fresh.ranged_shots;
    r.spell_projectiles = fresh.spell_projectiles;
    r.bow_release_count = 0;
    r.newestSeenShotId = r.lastConsumedShotId = 0;
    r.aimStartMs = 0;
    r.ranged_visual_refresh[0] = r.ranged_visual_refresh[1] = false;
    r.ranged_hand_refresh = false;
    r.handStateKnown = false;
    r.persistentCastId = 0;
    r.persistentSpell = 0;
    r.persistentExpiryMs = 0;
    r.deferredVisualPending = false;
    r.loadout_known = false;
    r.scripted_stage.clear();
    reset_remote_action_state(*this);  // the record is the selected one
    r.actionEventWatermark = 0;
    if (!fixed_render_delay) {
        r.render_delay_ms = 55.0;
        r.target_delay_ms = 55.0;
    }
    r.ranged_animation_slot = 0xFF;
    r.mesh_colour[0] = r.mesh_colour[1] = r.mesh_colour[2] = 0xFF;
    reset_stored_message_copies(r);
    const std::u16string reset_text = u"network-stream-reset";
    r.proxy_status = reset_text;
    r.identity_visual_status = reset_text;
    r.appearance_status[0] = r.appearance_status[1] = reset_text;
    r.nameplate_status = reset_text;
    r.scripted_queue_status = reset_text;
    r.hand_action_status = reset_text;
    r.weapon_sound_status = reset_text;
    for (auto& visual : r.identity_visuals) visual.status = reset_text;
    r.player_id = id;
    ++stream_resets;
    last_reset_reason = reason.empty() ? "unspecified" : std::string(reason);
}

}  // namespace VekMP
