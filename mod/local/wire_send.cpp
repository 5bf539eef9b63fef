/*
 * Wraps a byte buffer in an ENet packet, sends it and counts the outcome on the session.
 */
#include "mod/local/wire_send.hpp"

#include <enet/enet.h>

#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

bool send_on(ServerSession& session, const std::uint8_t* data, std::size_t size, bool reliable) {
    ENetPacket* packet = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr || session.enet_peer == nullptr || enet_peer_send(session.enet_peer, reliable ? 1 : 0, packet) != 0) {
        // ENet takes ownership only of a packet it accepts, so a refused one is destroyed here.
        if (packet != nullptr) enet_packet_destroy(packet);
        ++session.dropped_packets;
        return false;
    }
    ++session.packets_sent;
    // Flushing sends the queued reliable message now instead of at the next host service.
    if (reliable) enet_host_flush(session.enet_host);
    return true;
}

}  // namespace

bool send_reliable_counted(ServerSession& session, const std::uint8_t* data, std::size_t size) {
    return send_on(session, data, size, true);
}

bool send_unreliable_counted(ServerSession& session, const std::uint8_t* data, std::size_t size) {
    return send_on(session, data, size, false);
}

}  // namespace VekMP
