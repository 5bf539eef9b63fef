/*
 * Ends a session's network use from the peer outward to the library and socket, and resets each
 * handle so a second pass does nothing.
 */
#include "mod/core/session_link.hpp"

#include <unistd.h>

namespace VekMP {

// Qualified because the derived part is already destroyed here.
SessionLink::~SessionLink() { SessionLink::shutdown(); }

std::uint32_t SessionLink::peer_state() const {
    return enet_peer != nullptr ? static_cast<std::uint32_t>(enet_peer->state) : 0;
}

void SessionLink::shutdown() {
    if (enet_peer != nullptr) {
        enet_peer_disconnect_now(enet_peer, 0);
        enet_peer = nullptr;
    }
    // The peer lives in the host's memory, so it goes first.
    if (enet_host != nullptr) {
        enet_host_destroy(enet_host);
        enet_host = nullptr;
    }
    if (enet_initialized) {
        enet_deinitialize();
        enet_initialized = false;
    }
    if (udp_socket >= 0) {
        ::close(udp_socket);
        udp_socket = -1;
    }
    connected = false;
}

}  // namespace VekMP
