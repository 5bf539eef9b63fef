/*
 * Runs an ENet host on a loopback port and passes voice traffic between clients that have proved
 * they hold a ticket. issue_ticket() stores a ticket and returns it as a message; the client later
 * presents the same values in its hello, and on_receive() compares them before marking the
 * connection authenticated. Only the ticket map is locked, since it is shared with the callers of
 * issue_ticket(). The client map belongs to the server thread until stop() has joined it. Replies
 * and speaker states go reliably on channel 0, voice frames unreliably on channel 1.
 */
#include "tools/devserver/voice_server.hpp"

#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocol/voice_packets.hpp"
#include "protocol/packet.hpp"
#include "tools/devserver/bind_failure.hpp"

namespace VekMP::DevServer {

VoiceServer::VoiceServer(VoiceServerOptions options, EventSink events)
    : options_(std::move(options)), events_(std::move(events)) {}

VoiceServer::~VoiceServer() { stop(); }

void VoiceServer::start() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = options_.port;
    // Room for 64 peers with 2 channels each; the zeros leave bandwidth unlimited.
    host_ = enet_host_create(&address, 64, 2, 0, 0);
    if (host_ == nullptr) throw std::runtime_error(bind_failure("voice", SOCK_DGRAM, "127.0.0.1", options_.port));
    // No voice packet is larger; ENet's own limit (32 MB) would let a peer make it buffer that much.
    host_->maximumPacketSize = Voice::kMaxPacketSize;
    // ENet stores the bound address in the host, so this is the real port even when 0 was
    // requested.
    port_ = host_->address.port;
    events_("voice listening port=" + std::to_string(port_));
    // Started last, because run() uses host_ without a lock or a null check.
    thread_ = std::thread([this] { run(); });
}

void VoiceServer::stop() {
    stop_ = true;
    // The join must come before the host is touched, as ENet hosts are not thread-safe and run()
    // may still be servicing this one.
    if (thread_.joinable()) thread_.join();
    if (host_ != nullptr) {
        for (auto& [peer, client] : clients_) enet_peer_disconnect_now(peer, 0);
        enet_host_destroy(host_);
        // Clearing the pointer makes a second stop() harmless, such as the destructor's after an
        // explicit call.
        host_ = nullptr;
    }
}

std::vector<std::uint8_t> VoiceServer::issue_ticket(std::uint32_t player_id) {
    Ticket ticket;
    RAND_bytes(reinterpret_cast<unsigned char*>(&ticket.value), sizeof ticket.value);
    RAND_bytes(ticket.key_a.data(), 16);
    RAND_bytes(ticket.key_b.data(), 16);
    {
        std::lock_guard lock(tickets_mutex_);
        // Replaces any earlier ticket of this player, so a later hello with the old values is
        // rejected. It is stored before the message is returned, so the client cannot present it
        // too early.
        tickets_[player_id] = ticket;
    }
    auto message = make_message<VoiceSessionTicketPacket>();
    message.player_id = player_id;
    message.session_value = ticket.value;
    message.voice_port = port_;
    message.flags = 1;
    std::memcpy(message.first_session_value, ticket.key_a.data(), 16);
    std::memcpy(message.second_session_value, ticket.key_b.data(), 16);
    std::vector<std::uint8_t> bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return bytes;
}

void VoiceServer::send(ENetPeer* peer, const std::vector<std::uint8_t>& bytes, std::uint8_t channel, bool reliable) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    // A successful enet_peer_send hands the packet to ENet; on failure it is still ours and must
    // be destroyed here.
    if (packet != nullptr && enet_peer_send(peer, channel, packet) != 0) enet_packet_destroy(packet);
}

void VoiceServer::run() {
    while (!stop_) {
        ENetEvent event;
        int handled = 0;
        // Waits up to 5 ms for an event and handles at most 256 before stop_ is checked again, so
        // neither an idle nor a busy host delays shutdown for long.
        while (handled++ < 256 && enet_host_service(host_, &event, 5) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                // ENet reuses peer slots, so assigning a fresh Client clears whatever an earlier
                // connection left under the same pointer.
                clients_[event.peer] = Client{};
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                on_receive(event.peer, event.packet->data, event.packet->dataLength);
                // The received packet is ours to free, so on_receive() must copy any bytes it
                // wants to keep.
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                const auto found = clients_.find(event.peer);
                if (found != clients_.end()) {
                    // The player is 0 here if the connection never authenticated.
                    events_("voice-left player=" + std::to_string(found->second.player_id));
                    clients_.erase(found);
                }
            }
        }
    }
}

void VoiceServer::on_receive(ENetPeer* peer, const std::uint8_t* data, std::size_t size) {
    const auto type = Voice::packet_type(data, size);
    const auto found = clients_.find(peer);
    if (!type || found == clients_.end()) return;
    Client& client = found->second;
    switch (static_cast<Voice::PacketType>(*type)) {
    case Voice::PacketType::hello: {
        const auto hello = Voice::decode_hello(data, size);
        // A hello after a successful one gets no answer, so a connection keeps its player id until
        // it ends.
        if (!hello || client.authenticated) return;
        bool valid = false;
        {
            std::lock_guard lock(tickets_mutex_);
            const auto ticket = tickets_.find(hello->player_id);
            // The id, the value and both keys must all match. CRYPTO_memcmp takes the same time
            // wherever the bytes differ.
            valid = ticket != tickets_.end() && ticket->second.value == hello->ticket_value &&
                    CRYPTO_memcmp(ticket->second.key_a.data(), hello->key_a, 16) == 0 &&
                    CRYPTO_memcmp(ticket->second.key_b.data(), hello->key_b, 16) == 0;
        }
        // Code 0 accepts and 1 rejects. A rejected peer stays connected and may send another
        // hello.
        send(peer, Voice::encode_auth_reply(valid ? 0 : 1, options_.keep_alive_ms), 0, true);
        if (!valid) {
            // One line a second at most: the first rejection, then a count of those left out.
            const auto now = std::chrono::steady_clock::now();
            // Five rejections within a second log one line and count four; the next one a second
            // or more after that line adds "(4 similar lines left out)". The count is shared by
            // all peers.
            if (rejected_lines_ == 0 || now - last_rejected_line_ >= std::chrono::seconds(1)) {
                std::string line = "voice-auth-rejected player=" + std::to_string(hello->player_id);
                if (rejected_left_out_ != 0) line += " (" + std::to_string(rejected_left_out_) + " similar lines left out)";
                events_(line);
                ++rejected_lines_;
                rejected_left_out_ = 0;
                last_rejected_line_ = now;
            } else {
                ++rejected_left_out_;
            }
            return;
        }
        client.player_id = hello->player_id;
        client.authenticated = true;
        events_("voice-auth player=" + std::to_string(client.player_id));
        return;
    }
    case Voice::PacketType::frame: {
        const auto frame = Voice::decode_frame(data, size);
        // A client may send frames only under its own player id.
        if (!client.authenticated || !frame || frame->speaker != client.player_id) return;
        // Counted before the drop switch, so the event appears even if the first frame is then
        // dropped.
        if (++client.frames == 1) events_("voice-first-frame player=" + std::to_string(client.player_id));
        if (options_.drop_frame && options_.drop_frame(frame->speaker, frame->sequence)) return;
        // The frame is relayed byte for byte, to everyone authenticated except its sender.
        const std::vector<std::uint8_t> copy(data, data + size);
        for (auto& [other, listener] : clients_) {
            if (other != peer && listener.authenticated) send(other, copy, 1, false);
        }
        return;
    }
    case Voice::PacketType::speaking_state: {
        // The exact size is checked before byte 15 is read.
        if (!client.authenticated || size != Voice::kSpeakingStateSize) return;
        const bool speaking = data[15] != 0;
        events_("voice-speaking player=" + std::to_string(client.player_id) + " speaking=" + (speaking ? "1" : "0"));
        // The id comes from the authenticated connection, not from the message.
        const auto state = Voice::encode_speaker_state(client.player_id, speaking);
        for (auto& [other, listener] : clients_) {
            if (other != peer && listener.authenticated) send(other, state, 0, true);
        }
        return;
    }
    default:
        return;
    }
}

}  // namespace VekMP::DevServer
