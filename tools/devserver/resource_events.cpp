#include "tools/devserver/resource_events.hpp"

#include "protocol/resource_event.hpp"

namespace VekMP::DevServer {

namespace {
std::string printable_name(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7F) c = '?';
    return out;
}
}  // namespace

std::string describe_resource_event(std::uint32_t player, const std::uint8_t* data, std::size_t size) {
    Net::ResourceEventMessage message;
    if (!Net::decode_resource_event_message(data, size, message))
        return "resource-event-invalid player=" + std::to_string(player) + " size=" + std::to_string(size);
    return "resource-event player=" + std::to_string(player) + " resource=" + printable_name(message.resource) +
           " event=" + printable_name(message.event) + " args=" + std::to_string(message.arguments.size());
}

}  // namespace VekMP::DevServer
