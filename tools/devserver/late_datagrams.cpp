// Late datagrams of a connection given up: a server keeps sending a reliable disconnect until it is
// acknowledged, and the handshake reply of an attempt until the attempt answers it, whatever the
// client did since. A client that connects again from the same socket gets them on its new attempt.

#include <enet/enet.h>

#include <cstring>
#include <map>
#include <mutex>

#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

namespace {

std::mutex watched_lock;
std::map<const ENetHost*, GameServer*> watched;

GameServer* watcher_of(const ENetHost* host) {
    std::lock_guard<std::mutex> lock(watched_lock);
    const auto it = watched.find(host);
    return it == watched.end() ? nullptr : it->second;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t host_order) {
    const std::uint16_t v = ENET_HOST_TO_NET_16(host_order);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t host_order) {
    const std::uint32_t v = ENET_HOST_TO_NET_32(host_order);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

// The header the server puts on its datagrams to the peer: the client's peer id with the
// session, and a sent time (reliable commands carry one).
std::vector<std::uint8_t> header_for(const ENetPeer& peer) {
    std::vector<std::uint8_t> out;
    const auto session = static_cast<std::uint16_t>((peer.outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) &
                                                    ENET_PROTOCOL_HEADER_SESSION_MASK);
    put16(out, static_cast<std::uint16_t>(peer.outgoingPeerID | session | ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
    put16(out, static_cast<std::uint16_t>(enet_time_get() & 0xFFFF));
    return out;
}

std::vector<std::uint8_t> repeated_disconnect(const ENetPeer& peer) {
    std::vector<std::uint8_t> out = header_for(peer);
    out.push_back(static_cast<std::uint8_t>(int(ENET_PROTOCOL_COMMAND_DISCONNECT) | int(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)));
    out.push_back(0xFF);
    put16(out, static_cast<std::uint16_t>(peer.outgoingReliableSequenceNumber + 1));
    put32(out, 0);  // the data of the disconnect
    return out;
}

// The reply to the connection's own request, as the handshake sent it.
std::vector<std::uint8_t> handshake_reply(const ENetPeer& peer) {
    std::vector<std::uint8_t> out = header_for(peer);
    out.push_back(static_cast<std::uint8_t>(int(ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) | int(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)));
    out.push_back(0xFF);
    put16(out, 1);
    put16(out, peer.incomingPeerID);
    out.push_back(peer.outgoingSessionID);
    out.push_back(peer.incomingSessionID);
    put32(out, peer.mtu);
    put32(out, peer.windowSize);
    put32(out, static_cast<std::uint32_t>(peer.channelCount));
    put32(out, 0);
    put32(out, 0);
    put32(out, ENET_PEER_PACKET_THROTTLE_INTERVAL);
    put32(out, ENET_PEER_PACKET_THROTTLE_ACCELERATION);
    put32(out, ENET_PEER_PACKET_THROTTLE_DECELERATION);
    const auto* id = reinterpret_cast<const std::uint8_t*>(&peer.connectID);  // kept as it came
    out.insert(out.end(), id, id + 4);
    return out;
}

int intercept(ENetHost* host, ENetEvent*) {
    if (GameServer* server = watcher_of(host)) server->on_datagram(host->receivedAddress, host->receivedData, host->receivedDataLength);
    return 0;  // ENet handles the datagram as usual
}

}  // namespace

void watch_datagrams(ENetHost* host, GameServer* server) {
    std::lock_guard<std::mutex> lock(watched_lock);
    if (server == nullptr) {
        watched.erase(host);
        host->intercept = nullptr;
        return;
    }
    watched[host] = server;
    host->intercept = intercept;
}

std::string GameServer::late_datagrams_command(Client& client, const std::vector<std::string>& words) {
    if (words.size() < 4 || (words[2] != "disconnect" && words[2] != "verify")) return "error bad late-datagrams";
    unsigned long count = 0;
    try {
        std::size_t used = 0;
        count = std::stoul(words[3], &used, 10);
        if (used != words[3].size() || count == 0 || count > 1000) return "error bad count";
    } catch (...) {
        return "error bad count";
    }
    LateDatagrams late;
    late.player = client.id;
    late.address = client.peer->address;
    late.kind = words[2];
    late.datagram = late.kind == "disconnect" ? repeated_disconnect(*client.peer) : handshake_reply(*client.peer);
    late.left = count;
    late_ = std::move(late);
    return "ok";
}

void GameServer::on_datagram(const ENetAddress& from, const std::uint8_t* data, std::size_t size) {
    if (!late_ || late_->left == 0 || size < 2) return;
    std::uint16_t peer_word = 0;
    std::memcpy(&peer_word, data, 2);
    peer_word = ENET_NET_TO_HOST_16(peer_word);
    if ((peer_word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return;
    // A connection request names no peer yet.
    const auto peer_id = static_cast<std::uint16_t>(peer_word & ~(int(ENET_PROTOCOL_HEADER_FLAG_MASK) | int(ENET_PROTOCOL_HEADER_SESSION_MASK)));
    const std::size_t at = (peer_word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? 4 : 2;
    if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID || size <= at ||
        (data[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
        return;
    --late_->left;
    ENetBuffer buffer;
    buffer.data = late_->datagram.data();
    buffer.dataLength = late_->datagram.size();
    enet_socket_send(host_->socket, &late_->address, &buffer, 1);
    events_("late-datagrams player=" + std::to_string(late_->player) + " kind=" + late_->kind + " to-port=" +
            std::to_string(late_->address.port) + " request-port=" + std::to_string(from.port));
}

}  // namespace VekMP::DevServer
