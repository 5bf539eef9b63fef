#pragma once
// The resource event (message type 18): a named event of a named script resource with up to 32
// tagged arguments. The mod and the client runtime use the same codec.
//
// Wire form after the 7-byte header: uint32 player id, uint32 sequence, uint16 resource name
// length, uint16 event name length, uint16 argument count, uint16 flags, uint32 payload length,
// then the two names and the arguments (tag byte + value, no alignment).

#include "protocol/script_value.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP {

// Argument tags on the wire; they equal the ScriptValue alternative index.
enum class EventArgumentTag : std::uint8_t { Nil = 0, Bool = 1, Integer = 2, Number = 3, String = 4 };

inline EventArgumentTag script_value_tag(const ScriptValue& value) {
    return static_cast<EventArgumentTag>(value.index());
}

namespace Net {

inline constexpr std::size_t kResourceEventHeadSize = 27;
inline constexpr std::size_t kMaxResourceEventSize = 65536;
inline constexpr std::size_t kMaxResourceNameBytes = 96;
inline constexpr std::size_t kMaxEventNameBytes = 128;
inline constexpr std::size_t kMaxEventArguments = 32;
inline constexpr std::size_t kMaxStringArgumentBytes = 32768;

// Bit 0 of the flags: the event comes from the game server. Other bits pass through.
inline constexpr std::uint16_t kResourceEventFromServer = 1u << 0;

// Resource of the internal events between the mod and the client runtime.
inline constexpr std::string_view kInternalResourceName = "__vekmp_internal";

struct ResourceEventMessage {
    std::uint32_t player_id = 0;
    std::uint32_t sequence = 0;
    std::uint16_t flags = 0;
    std::string resource;
    std::string event;
    std::vector<EventArgument> arguments;

    bool operator==(const ResourceEventMessage&) const = default;
};

// Why the codec refused a message.
enum class ResourceEventError : std::uint8_t {
    None,
    MessageSize,         // decode: outside 27..65,536 bytes; encode: total above 65,536
    BadMagic,
    BadVersion,
    BadType,
    ResourceNameLength,  // not 1..96
    EventNameLength,     // not 1..128
    ArgumentCount,       // above 32
    PayloadLength,       // not size - 27, or shorter than the names
    ResourceNameByte,    // a byte below 0x20
    EventNameByte,
    UnknownTag,
    BadBool,             // not 0 or 1
    NonFiniteNumber,
    StringTooLong,       // above 32,768 bytes
    Truncated,           // a value or an argument runs past the payload
    TrailingBytes,       // bytes after the last argument
    OutOfMemory,
};

const char* resource_event_error_name(ResourceEventError error);

// On true `out` holds exactly the encoded message (previous content replaced). On false its
// content is unspecified and must not be sent. Never throws.
bool encode_resource_event_message(const ResourceEventMessage& message, std::vector<std::uint8_t>& out,
                                   ResourceEventError* error = nullptr) noexcept;

// On true `out` holds the decoded message; on false it must not be used. Never throws and never
// reads outside bytes[0, size).
bool decode_resource_event_message(const void* bytes, std::size_t size, ResourceEventMessage& out,
                                   ResourceEventError* error = nullptr) noexcept;

// Appends one string argument (tag 4, uint32 length, bytes); false, appending nothing, for a
// string longer than 32,768 bytes.
bool encode_event_string_argument(std::vector<std::uint8_t>& out, std::string_view value) noexcept;

// True when every byte is 0x20 or above and the length is 1..max_bytes.
bool is_valid_event_name(std::string_view name, std::size_t max_bytes) noexcept;

}  // namespace Net
}  // namespace VekMP
