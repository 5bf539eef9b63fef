/*
 * Judges received messages and picks the channel for sent ones, both by looking the type up in the
 * message catalogue. classify_message goes from header to type to size and stops at the first
 * failing check, so its verdict names the earliest problem. header_matches answers the narrower
 * question whether the bytes carry one given type. client_send_route turns the sending rule of a
 * catalogue entry into a channel and a reliability flag.
 */
#include "protocol/packet.hpp"

namespace VekMP {

namespace {

// The catalogue is indexed by type; keep it that way.
constexpr bool catalogue_is_indexed() {
    for (std::size_t i = 0; i < kMessageCatalogue.size(); ++i) {
        const MessageSpec& spec = kMessageCatalogue[i];
        // Lookups read entry [type] directly, so a row out of place would give a message the sizes
        // of another type. Here it stops the build instead.
        if (spec.type != i) return false;
        if (spec.used() && (spec.min_size < kPacketHeaderSize || spec.max_size < spec.min_size)) return false;
        if (!spec.used() && (spec.client_send != ClientSend::None || spec.max_size != 0)) return false;
    }
    return true;
}
static_assert(catalogue_is_indexed());

std::uint16_t read_u16(const std::uint8_t* p) {
    // Low byte first, and built from single bytes so that p needs no alignment: 0x26, 0x00 gives
    // 38.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::optional<SendRoute> client_send_route(MessageType type, bool snapshot_forced_reliable) {
    const MessageSpec* spec = find_message_spec(static_cast<std::uint8_t>(type));
    if (spec == nullptr) return std::nullopt;
    switch (spec->client_send) {
        case ClientSend::None:
            return std::nullopt;
        case ClientSend::Reliable:
            return SendRoute{kReliableChannel, true};
        case ClientSend::Unreliable:
            // RangedAim, the other unreliable type, ignores the switch and stays on channel 0.
            if (type == MessageType::RemoteSnapshot && snapshot_forced_reliable) {
                return SendRoute{kReliableChannel, true};
            }
            return SendRoute{kUnreliableChannel, false};
    }
    return std::nullopt;
}

const char* message_verdict_name(MessageVerdict verdict) {
    switch (verdict) {
        case MessageVerdict::Accepted: return "accepted";
        case MessageVerdict::TooShort: return "too-short";
        case MessageVerdict::BadMagic: return "bad-magic";
        case MessageVerdict::BadVersion: return "bad-version";
        case MessageVerdict::UnknownType: return "unknown-type";
        case MessageVerdict::UnusedType: return "unused-type";
        case MessageVerdict::WrongSize: return "wrong-size";
    }
    return "unknown";
}

bool header_matches(const void* data, std::size_t size, MessageType type) noexcept {
    if (data == nullptr || size < kPacketHeaderSize) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    return std::memcmp(p, kPacketMagic, 4) == 0 && read_u16(p + 4) == kProtocolVersion &&
           p[6] == static_cast<std::uint8_t>(type);
}

MessageClass classify_message(const void* data, std::size_t size) noexcept {
    MessageClass result;
    if (data == nullptr || size < kPacketHeaderSize) {
        result.verdict = MessageVerdict::TooShort;
        return result;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Taken before the magic and version checks, so those failures still report the type byte.
    result.type = p[6];
    if (std::memcmp(p, kPacketMagic, 4) != 0) {
        result.verdict = MessageVerdict::BadMagic;
        return result;
    }
    if (read_u16(p + 4) != kProtocolVersion) {
        result.verdict = MessageVerdict::BadVersion;
        return result;
    }
    const MessageSpec* spec = find_message_spec(result.type);
    if (spec == nullptr) {
        result.verdict = MessageVerdict::UnknownType;
        return result;
    }
    if (!spec->used()) {
        result.verdict = MessageVerdict::UnusedType;
        return result;
    }
    // For fixed-size types both limits are equal, which demands the exact size; type 18 passes
    // with 27 to 65536 bytes.
    if (size < spec->min_size || size > spec->max_size) {
        result.verdict = MessageVerdict::WrongSize;
        return result;
    }
    result.verdict = MessageVerdict::Accepted;
    result.spec = spec;
    return result;
}

}  // namespace VekMP
