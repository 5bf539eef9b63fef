// Helpers of the world end-to-end tests: server frames as the hex text of the devserver's control
// commands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/resource_event.hpp"

namespace VekE2E {

// The key the mod gives a usable world object: FNV-1a 64 over its lower-case path as UTF-32.
inline std::uint64_t world_object_key(const std::string& lower_path) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : lower_path) {
        for (std::uint8_t b : {static_cast<std::uint8_t>(c), std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) {
            hash ^= b;
            hash *= 0x100000001b3ull;
        }
    }
    return hash == 0 ? 1 : hash;
}

inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// A type-18 script event from the server, as hex; empty when it does not encode.
inline std::string script_event_hex(const std::string& resource, const std::string& name,
                                    std::vector<VekMP::Net::EventArgument> args) {
    VekMP::Net::ResourceEventMessage message;
    message.flags = VekMP::Net::kResourceEventFromServer;
    message.resource = resource;
    message.event = name;
    message.arguments = std::move(args);
    std::vector<std::uint8_t> bytes;
    if (!VekMP::Net::encode_resource_event_message(message, bytes)) return {};
    return hex_of(bytes);
}

}  // namespace VekE2E
