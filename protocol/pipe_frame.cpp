/*
 * Checks, builds and collects messages that travel as length-prefixed frames. make_frame puts the
 * length in front of a message, append gathers received bytes, and the reader's cut takes whole
 * messages out again. The two accept functions add a message type filter to one shared header
 * check.
 */
#include "protocol/pipe_frame.hpp"

#include <cstring>

#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP::Pipe {

bool pipe_header_ok(const std::uint8_t* message, std::size_t size) noexcept {
    if (message == nullptr || size < kMinMessage || size > kMaxMessage) return false;
    if (std::memcmp(message, kPacketMagic, 4) != 0) return false;
    const std::uint16_t version = static_cast<std::uint16_t>(message[4] | message[5] << 8);
    return version == kProtocolVersion;
}

bool mod_accepts_message(const std::uint8_t* message, std::size_t size) noexcept {
    // The header check must come first: its minimum of 7 bytes is what makes reading message[6]
    // valid.
    return pipe_header_ok(message, size) && message[6] == static_cast<std::uint8_t>(MessageType::ResourceEvent);
}

bool runtime_accepts_message(const std::uint8_t* message, std::size_t size) noexcept {
    if (!pipe_header_ok(message, size)) return false;
    if (message[6] == static_cast<std::uint8_t>(MessageType::ResourceEvent)) return true;
    return message[6] == static_cast<std::uint8_t>(MessageType::CatalogMetadata) && size == kCatalogMetadataSize;
}

std::vector<std::uint8_t> make_frame(const std::uint8_t* message, std::size_t size) {
    std::vector<std::uint8_t> frame(size + 4);
    const auto length = static_cast<std::uint32_t>(size);
    // The lowest byte goes first, so a size of 300 (0x12C) gives 2C 01 00 00. A size of 0 still
    // gives a frame, but cut reports its zero length as Corrupt.
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    if (size != 0) std::memcpy(frame.data() + 4, message, size);
    return frame;
}

bool is_internal_event_named(const std::uint8_t* message, std::size_t size,
                             std::initializer_list<std::string_view> names) noexcept {
    Net::ResourceEventMessage event;
    // The whole message is decoded, so a malformed argument gives false even when the names match.
    if (!Net::decode_resource_event_message(message, size, event)) return false;
    if (event.resource != Net::kInternalResourceName || event.player_id != 0 || event.flags != 0) return false;
    for (std::string_view name : names)
        if (event.event == name) return true;
    return false;
}

PipeFrameReader::Result PipeFrameReader::append(const std::uint8_t* data, std::size_t size) {
    if (buffer_.size() + size > kReceiveBufferLimit) return Result::Overflow;
    buffer_.insert(buffer_.end(), data, data + size);
    return Result::Ok;
}

}  // namespace VekMP::Pipe
