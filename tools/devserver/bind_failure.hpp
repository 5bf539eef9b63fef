#pragma once

#include <string>

namespace VekMP::DevServer {

// The message for a port the server could not bind: "<what> port <port> on <host> cannot be bound:
// <reason>". Libraries that bind for us (ENet, the HTTP server) keep the system's reason to
// themselves, so a plain socket of the same type (SOCK_DGRAM or SOCK_STREAM) tries the same
// address once more and its error is named.
std::string bind_failure(const std::string& what, int socket_type, const std::string& host, int port);

}  // namespace VekMP::DevServer
