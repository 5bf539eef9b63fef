/*
 * Holds both ends of a connection in one process; packets are received only while service() runs,
 * so its caller sets the pace.
 */
#pragma once
// An ENet server and a client connected to it on the loopback address, for the local benchmarks'
// sessions.

#include <enet/enet.h>

namespace VekBench {

struct Loopback {
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    ENetPeer* peer = nullptr;
    Loopback() {
        enet_initialize();
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        // The port is left at 0, so the system picks a free one, read back below for the client.
        server = enet_host_create(&address, 4, 3, 0, 0);
        ENetAddress bound{};
        enet_socket_get_address(server->socket, &bound);
        client = enet_host_create(nullptr, 1, 3, 0, 0);
        ENetAddress target{};
        enet_address_set_host(&target, "127.0.0.1");
        target.port = bound.port;
        peer = enet_host_connect(client, &target, 3, 0);
        // The handshake needs both ends serviced in turn; waits at most 200 x 5 ms, about a
        // second.
        for (int i = 0; i < 200 && peer->state != ENET_PEER_STATE_CONNECTED; ++i) service(5);
    }
    void service(int wait_ms) {
        ENetEvent event;
        // Received packets belong to the receiver and are freed here.
        while (enet_host_service(server, &event, 0) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        enet_host_service(client, &event, static_cast<enet_uint32>(wait_ms));
    }
    ~Loopback() {
        enet_host_destroy(client);
        enet_host_destroy(server);
        enet_deinitialize();
    }
};

}  // namespace VekBench
