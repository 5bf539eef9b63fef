/*
 * Answers JSON datagrams on a loopback UDP socket and relays player state between the endpoints
 * that have said hello. Once start() has bound the socket, each poll() drains waiting datagrams
 * into handle(), which looks the sender up in a client map keyed by address and port. list() and
 * send_text() read the same map from the control side. No lock guards this state, so calls must
 * not overlap between threads.
 */
#include "tools/devserver/udp_server.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "mod/session/json_fields.hpp"

namespace VekMP::DevServer {

UdpServer::UdpServer(EventSink events) : events_(std::move(events)) {}

void UdpServer::start(std::uint16_t port) {
    std::string error;
    // The bind is tried only after a successful open, so error holds the text of whichever step
    // failed.
    if (!socket_.open(&error) || !socket_.bind({0x7F000001u, port}, &error))
        throw std::runtime_error("udp port " + std::to_string(port) + " on 127.0.0.1 cannot be bound: " + error);
    // Read back from the socket, because a requested port of 0 lets the system choose.
    port_ = socket_.local_endpoint()->port;
    events_("udp listening port=" + std::to_string(port_));
}

// Edits the text in place of a full parse, so all other bytes stay as sent. With id 3,
// {"playerId":7,"x":1} becomes {"playerId":3,"x":1}.
std::optional<std::string> replace_player_id(const std::string& text, std::uint32_t id) {
    const std::string key = "\"playerId\"";
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t p = at + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size() || text[p] != ':') return std::nullopt;
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    std::size_t end = p;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E' || text[end] == '+'))
        ++end;
    // No number characters after the colon, as with a quoted value, counts as no field.
    if (end == p) return std::nullopt;
    return text.substr(0, p) + std::to_string(id) + text.substr(end);
}

void UdpServer::poll() {
    std::vector<char> buffer(8192);
    // At most 256 datagrams per call, so a steady stream cannot keep the caller here; later calls
    // take the rest.
    for (int n = 0; n < 256; ++n) {
        std::size_t received = 0;
        Platform::Ipv4Endpoint from;
        if (socket_.receive_from(buffer.data(), buffer.size(), received, from) != Platform::UdpResult::ok) return;
        handle(from, std::string(buffer.data(), received));
    }
}

void UdpServer::handle(const Platform::Ipv4Endpoint& from, const std::string& text) {
    const auto type = json_string_field(text, "type");
    const auto key = std::make_pair(from.address, from.port);
    if (type && *type == "HELLO") {
        auto it = clients_.find(key);
        if (it == clients_.end()) {
            // A repeated HELLO from the same endpoint finds its entry and keeps its id.
            it = clients_.emplace(key, Client{next_id_++, 0}).first;
            events_("udp hello player=" + std::to_string(it->second.id) + " from=" + from.to_string());
        }
        if (ignored_hellos_ > 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            // With a setting of 2, HELLOs 1 and 2 are ignored and the third is answered.
            const bool ignored = ++it->second.hellos <= ignored_hellos_;
            events_(std::string(ignored ? "udp hello-ignored" : "udp hello-answered") + " player=" +
                    std::to_string(it->second.id) + " count=" + std::to_string(it->second.hellos) +
                    " ms=" + std::to_string(ms));
            if (ignored) return;
        }
        const std::string welcome = "{\"type\":\"WELCOME\",\"playerId\":" + std::to_string(it->second.id) + "}";
        socket_.send_to(from, welcome.data(), welcome.size());
        return;
    }
    const auto it = clients_.find(key);
    // A SNAPSHOT from an endpoint without a HELLO falls through to the ERROR reply, while one
    // lacking a usable playerId is dropped silently below.
    if (type && *type == "SNAPSHOT" && it != clients_.end()) {
        const auto relayed = replace_player_id(text, it->second.id);
        if (!relayed) return;
        if (++it->second.snapshots == 1)
            events_("udp first-snapshot player=" + std::to_string(it->second.id));
        for (const auto& [endpoint, client] : clients_) {
            if (client.id == it->second.id) continue;
            socket_.send_to({endpoint.first, endpoint.second}, relayed->data(), relayed->size());
        }
        return;
    }
    const std::string error = "{\"type\":\"ERROR\",\"message\":\"unexpected message\"}";
    socket_.send_to(from, error.data(), error.size());
    events_("udp error from=" + from.to_string());
}

// Entries follow the map's order, by address and then port, not by id.
std::string UdpServer::list() const {
    std::string out;
    for (const auto& [endpoint, client] : clients_) {
        if (!out.empty()) out += ' ';
        out += std::to_string(client.id) + ":" + Platform::Ipv4Endpoint{endpoint.first, endpoint.second}.to_string() +
               ":" + std::to_string(client.snapshots);
    }
    return out;
}

// False means either an unknown id or a failed send.
bool UdpServer::send_text(std::uint32_t id, const std::string& text) {
    for (const auto& [endpoint, client] : clients_) {
        if (client.id == id)
            return socket_.send_to({endpoint.first, endpoint.second}, text.data(), text.size()) ==
                   Platform::UdpResult::ok;
    }
    return false;
}

}  // namespace VekMP::DevServer
