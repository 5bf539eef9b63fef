/*
 * Turns the raw bytes of a client's resource event into one line of text. The message is decoded
 * first, and if that fails the line tells just the player and the size. Text taken from the
 * message goes through printable_name, so it can't bring a space or line break into the line.
 */
#include "tools/devserver/resource_events.hpp"

#include "protocol/resource_event.hpp"

namespace VekMP::DevServer {

namespace {
// Spaces are replaced as well, because they separate the fields of the line: "my event" becomes
// "my?event". The cast keeps bytes from 0x80 up, which could be negative as plain chars.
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
    std::string line = "resource-event player=" + std::to_string(player) + " resource=" + printable_name(message.resource) +
                       " event=" + printable_name(message.event) + " args=" + std::to_string(message.arguments.size());
    // A weapon report names its request, outcome and the weapons the player holds.
    const auto& a = message.arguments;
    // The types are tested before std::get, which throws on a wrong one. Argument 3 is neither
    // tested nor printed. A report of another shape keeps the general line.
    if (message.event == "weaponReport:v1" && a.size() == 6 && std::holds_alternative<std::int64_t>(a[0]) &&
        std::holds_alternative<bool>(a[1]) && std::holds_alternative<std::string>(a[2]) && std::holds_alternative<std::string>(a[4]) &&
        std::holds_alternative<std::string>(a[5])) {
        line += " id=" + std::to_string(std::get<std::int64_t>(a[0])) + " ok=" + (std::get<bool>(a[1]) ? "1" : "0") +
                " reason=" + printable_name(std::get<std::string>(a[2])) + " melee=" + printable_name(std::get<std::string>(a[4])) +
                " ranged=" + printable_name(std::get<std::string>(a[5]));
    }
    return line;
}

}  // namespace VekMP::DevServer
