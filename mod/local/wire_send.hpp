#pragma once
// Building and sending the local player's fixed-size messages: a record with its header whose
// fields are put in by offset, and the two ways it goes to the server (reliable on channel 1 and
// flushed; unreliable on channel 0). Both count sent messages and failures on the session.

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "protocol/packet.hpp"

namespace VekMP {

class ServerSession;

// A message of the type at its catalogue size, with its header.
template <MessageType Type>
struct OutgoingRecord {
    std::array<std::uint8_t, message_size(Type)> bytes{};
    OutgoingRecord() {
        const PacketHeader header = make_header(Type);
        std::memcpy(bytes.data(), &header, sizeof header);
    }
    template <typename T>
    OutgoingRecord& put(std::size_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
};

// False (the packet destroyed, the failure counted) when ENet does not take the message.
bool send_reliable_counted(ServerSession& session, const std::uint8_t* data, std::size_t size);
bool send_unreliable_counted(ServerSession& session, const std::uint8_t* data, std::size_t size);

}  // namespace VekMP
