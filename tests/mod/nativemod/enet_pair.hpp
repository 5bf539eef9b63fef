// A loopback ENet server and a client host and peer connected to it, for tests that hand the
// client to the mod's session and read what it sends.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <vector>

namespace VekTest {

// A loopback ENet server and a client host and peer connected to it.
struct EnetPair {
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    ENetPeer* peer = nullptr;
    bool connected = false;
    std::uint32_t last_flags = 0;  // the flags of the packet receive() returned last

    EnetPair() {
        enet_initialize();
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        server = enet_host_create(&address, 4, 3, 0, 0);
        if (server == nullptr) return;
        ENetAddress bound{};
        if (enet_socket_get_address(server->socket, &bound) != 0) return;
        client = enet_host_create(nullptr, 1, 3, 0, 0);
        ENetAddress target{};
        enet_address_set_host(&target, "127.0.0.1");
        target.port = bound.port;
        peer = enet_host_connect(client, &target, 3, 0);
        ENetEvent event;
        bool server_side = false;
        for (int i = 0; i < 200 && !(server_side && peer->state == ENET_PEER_STATE_CONNECTED); ++i) {
            enet_host_service(client, &event, 5);
            if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) server_side = true;
        }
        connected = server_side && peer->state == ENET_PEER_STATE_CONNECTED;
    }
    ~EnetPair() {
        if (server != nullptr) enet_host_destroy(server);
        enet_deinitialize();
    }
    // The next packet the server receives, empty when none comes.
    std::vector<std::uint8_t> receive() {
        ENetEvent event;
        for (int i = 0; i < 200; ++i) {
            enet_host_flush(client);
            if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                std::vector<std::uint8_t> bytes(event.packet->data, event.packet->data + event.packet->dataLength);
                last_flags = event.packet->flags;
                enet_packet_destroy(event.packet);
                return bytes;
            }
        }
        return {};
    }
};

}  // namespace VekTest
