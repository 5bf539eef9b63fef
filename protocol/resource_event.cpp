/*
 * Converts a resource event between its struct and its wire bytes. The encoder checks the names
 * and argument count, appends names and arguments behind an empty head, and fills the head once
 * the total size is known. The decoder runs the other way: it checks the head, then the lengths,
 * then the names, and finally walks the arguments with a bounds check before each read. Both share
 * the byte helpers and limits, and report a refusal through fail, so a change to the format or a
 * limit has to be made on both sides.
 */
#include "protocol/resource_event.hpp"

#include "protocol/packet.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace VekMP {

// script_value_tag casts the variant index straight to a tag. If two alternatives swapped places,
// the encoder's switch would pick a case whose std::get asks for the wrong type, and decoded
// values would no longer match their tags.
static_assert(std::is_same_v<std::variant_alternative_t<0, ScriptValue>, std::monostate> &&
                  std::is_same_v<std::variant_alternative_t<1, ScriptValue>, bool> &&
                  std::is_same_v<std::variant_alternative_t<2, ScriptValue>, std::int64_t> &&
                  std::is_same_v<std::variant_alternative_t<3, ScriptValue>, double> &&
                  std::is_same_v<std::variant_alternative_t<4, ScriptValue>, std::string>,
              "ScriptValue alternatives must stay in wire tag order");

namespace Net {
namespace {

// Writing by shifts gives little-endian bytes on any host and needs no alignment of p, which
// matters because the head has fields at odd offsets such as 7 and 11.
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    put_u32(b, v);
    out.insert(out.end(), b, b + 4);
}

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.insert(out.end(), b, b + 8);
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Starts at the highest byte and shifts it up as lower ones come in, so 01 02 followed by six zero
// bytes gives 0x0201, or 513.
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Bytes are compared unsigned, so those from 0x80 up, as in multi-byte UTF-8, pass, and so does
// 0x7F. No UTF-8 check is made. A length of 0 gives true, which is why callers check the length
// separately.
bool name_bytes_ok(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x20) return false;
    }
    return true;
}

// The result is false in every case, so a caller can record the reason and leave in one return
// statement. The error pointer is optional.
bool fail(ResourceEventError* error, ResourceEventError reason) {
    if (error != nullptr) *error = reason;
    return false;
}

// The eleven exponent bits of an IEEE 754 double. When all of them are set the value is an
// infinity or a NaN.
constexpr std::uint64_t kExponentMask = 0x7FF0000000000000ull;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new reason without a name here. The returned strings are literals and need no freeing.
const char* resource_event_error_name(ResourceEventError error) {
    switch (error) {
        case ResourceEventError::None: return "none";
        case ResourceEventError::MessageSize: return "message-size";
        case ResourceEventError::BadMagic: return "bad-magic";
        case ResourceEventError::BadVersion: return "bad-version";
        case ResourceEventError::BadType: return "bad-type";
        case ResourceEventError::ResourceNameLength: return "resource-name-length";
        case ResourceEventError::EventNameLength: return "event-name-length";
        case ResourceEventError::ArgumentCount: return "argument-count";
        case ResourceEventError::PayloadLength: return "payload-length";
        case ResourceEventError::ResourceNameByte: return "resource-name-byte";
        case ResourceEventError::EventNameByte: return "event-name-byte";
        case ResourceEventError::UnknownTag: return "unknown-tag";
        case ResourceEventError::BadBool: return "bad-bool";
        case ResourceEventError::NonFiniteNumber: return "non-finite-number";
        case ResourceEventError::StringTooLong: return "string-too-long";
        case ResourceEventError::Truncated: return "truncated";
        case ResourceEventError::TrailingBytes: return "trailing-bytes";
        case ResourceEventError::OutOfMemory: return "out-of-memory";
    }
    return "unknown";
}

bool is_valid_event_name(std::string_view name, std::size_t max_bytes) noexcept {
    return !name.empty() && name.size() <= max_bytes &&
           name_bytes_ok(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

// Adds 5 bytes in front of the text: "ab" becomes 04 02 00 00 00 61 62. It appends to what is
// already in out, so the encoder can call it in the middle of a message.
bool encode_event_string_argument(std::vector<std::uint8_t>& out, std::string_view value) noexcept {
    if (value.size() > kMaxStringArgumentBytes) return false;
    try {
        out.push_back(static_cast<std::uint8_t>(EventArgumentTag::String));
        append_u32(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    } catch (...) {
        return false;
    }
    return true;
}

bool encode_resource_event_message(const ResourceEventMessage& message, std::vector<std::uint8_t>& out,
                                   ResourceEventError* error) noexcept {
    const std::string& resource = message.resource;
    const std::string& event = message.event;
    // These checks run before out is touched. They also guarantee that both name lengths and the
    // argument count fit the 16-bit head fields written at the end.
    if (resource.empty() || resource.size() > kMaxResourceNameBytes) {
        return fail(error, ResourceEventError::ResourceNameLength);
    }
    if (!name_bytes_ok(reinterpret_cast<const std::uint8_t*>(resource.data()), resource.size())) {
        return fail(error, ResourceEventError::ResourceNameByte);
    }
    if (event.empty() || event.size() > kMaxEventNameBytes) {
        return fail(error, ResourceEventError::EventNameLength);
    }
    if (!name_bytes_ok(reinterpret_cast<const std::uint8_t*>(event.data()), event.size())) {
        return fail(error, ResourceEventError::EventNameByte);
    }
    if (message.arguments.size() > kMaxEventArguments) return fail(error, ResourceEventError::ArgumentCount);

    try {
        out.clear();
        // The extra 64 bytes are only a starting allowance for arguments; the vector grows when
        // they need more.
        out.reserve(kResourceEventHeadSize + resource.size() + event.size() + 64);
        out.resize(kResourceEventHeadSize);  // head written last
        out.insert(out.end(), resource.begin(), resource.end());
        out.insert(out.end(), event.begin(), event.end());
        for (const EventArgument& argument : message.arguments) {
            // The literal tags pushed below have to match the case numbers in the decoder's
            // switch.
            switch (script_value_tag(argument)) {
                case EventArgumentTag::Nil:
                    out.push_back(0);
                    break;
                case EventArgumentTag::Bool:
                    out.push_back(1);
                    out.push_back(std::get<bool>(argument) ? 1 : 0);
                    break;
                case EventArgumentTag::Integer:
                    out.push_back(2);
                    // The cast keeps the two's complement bits, so -1 is sent as eight FF bytes
                    // and the decoder's cast back restores it.
                    append_u64(out, static_cast<std::uint64_t>(std::get<std::int64_t>(argument)));
                    break;
                case EventArgumentTag::Number: {
                    const double value = std::get<double>(argument);
                    // The decoder refuses infinities and NaNs as well, so sending one would cost
                    // the receiver the whole event.
                    if (!std::isfinite(value)) return fail(error, ResourceEventError::NonFiniteNumber);
                    out.push_back(3);
                    append_u64(out, std::bit_cast<std::uint64_t>(value));
                    break;
                }
                case EventArgumentTag::String:
                    if (!encode_event_string_argument(out, std::get<std::string>(argument))) {
                        return fail(error, ResourceEventError::StringTooLong);
                    }
                    break;
            }
        }
    } catch (...) {
        // Exceptions must end here, because one leaving a noexcept function would terminate the
        // process.
        return fail(error, ResourceEventError::OutOfMemory);
    }
    // The limits on single parts don't bound the total: two strings of 32,768 bytes are each
    // allowed but take 65,546 bytes with their tags and lengths, already above the maximum of
    // 65,536.
    if (out.size() > kMaxResourceEventSize) return fail(error, ResourceEventError::MessageSize);

    // Taken only after the last append, since growth of the vector may move its storage and leave
    // an earlier pointer dangling.
    std::uint8_t* head = out.data();
    std::memcpy(head, kPacketMagic, 4);
    put_u16(head + 4, kProtocolVersion);
    head[6] = static_cast<std::uint8_t>(MessageType::ResourceEvent);
    put_u32(head + 7, message.player_id);
    put_u32(head + 11, message.sequence);
    put_u16(head + 15, static_cast<std::uint16_t>(resource.size()));
    put_u16(head + 17, static_cast<std::uint16_t>(event.size()));
    put_u16(head + 19, static_cast<std::uint16_t>(message.arguments.size()));
    put_u16(head + 21, message.flags);
    // Counts names and arguments but not the head. A 3-byte resource, a 4-byte event and one bool
    // give 3 + 4 + 2 = 9, in a message of 36 bytes.
    put_u32(head + 23, static_cast<std::uint32_t>(out.size() - kResourceEventHeadSize));
    if (error != nullptr) *error = ResourceEventError::None;
    return true;
}

bool decode_resource_event_message(const void* bytes, std::size_t size, ResourceEventMessage& out,
                                   ResourceEventError* error) noexcept {
    // The minimum size covers the whole fixed head, so the reads up to offset 26 below need no
    // checks of their own.
    if (bytes == nullptr || size < kResourceEventHeadSize || size > kMaxResourceEventSize) {
        return fail(error, ResourceEventError::MessageSize);
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    if (std::memcmp(p, kPacketMagic, 4) != 0) return fail(error, ResourceEventError::BadMagic);
    if (get_u16(p + 4) != kProtocolVersion) return fail(error, ResourceEventError::BadVersion);
    if (p[6] != static_cast<std::uint8_t>(MessageType::ResourceEvent)) {
        return fail(error, ResourceEventError::BadType);
    }

    const std::size_t r = get_u16(p + 15);
    const std::size_t e = get_u16(p + 17);
    const std::size_t n = get_u16(p + 19);
    const std::size_t payload_length = get_u32(p + 23);
    if (r < 1 || r > kMaxResourceNameBytes) return fail(error, ResourceEventError::ResourceNameLength);
    if (e < 1 || e > kMaxEventNameBytes) return fail(error, ResourceEventError::EventNameLength);
    if (n > kMaxEventArguments) return fail(error, ResourceEventError::ArgumentCount);
    // The subtraction can't wrap, as size is at least the head size here. Equality ties the
    // declared length to the bytes really received, and the second test keeps both name reads
    // inside the payload.
    if (payload_length != size - kResourceEventHeadSize || payload_length < r + e) {
        return fail(error, ResourceEventError::PayloadLength);
    }

    const std::uint8_t* payload = p + kResourceEventHeadSize;
    const std::uint8_t* end = payload + payload_length;
    if (!name_bytes_ok(payload, r)) return fail(error, ResourceEventError::ResourceNameByte);
    if (!name_bytes_ok(payload + r, e)) return fail(error, ResourceEventError::EventNameByte);

    try {
        // From here on out is being overwritten, so a failure in a later argument leaves it partly
        // filled.
        out.player_id = get_u32(p + 7);
        out.sequence = get_u32(p + 11);
        out.flags = get_u16(p + 21);
        out.resource.assign(reinterpret_cast<const char*>(payload), r);
        out.event.assign(reinterpret_cast<const char*>(payload + r), e);
        out.arguments.clear();
        out.arguments.reserve(n);

        const std::uint8_t* at = payload + r + e;
        // Captures at by reference, so each call reflects the bytes consumed so far.
        auto remaining = [&] { return static_cast<std::size_t>(end - at); };
        for (std::size_t i = 0; i < n; ++i) {
            if (remaining() < 1) return fail(error, ResourceEventError::Truncated);
            const std::uint8_t tag = *at++;
            switch (tag) {
                case 0:
                    out.arguments.emplace_back(std::monostate{});
                    break;
                case 1:
                    if (remaining() < 1) return fail(error, ResourceEventError::Truncated);
                    // Only 0 and 1 are accepted, which leaves each bool a single wire form.
                    if (*at > 1) return fail(error, ResourceEventError::BadBool);
                    out.arguments.emplace_back(*at == 1);
                    at += 1;
                    break;
                case 2:
                    if (remaining() < 8) return fail(error, ResourceEventError::Truncated);
                    out.arguments.emplace_back(static_cast<std::int64_t>(get_u64(at)));
                    at += 8;
                    break;
                case 3: {
                    if (remaining() < 8) return fail(error, ResourceEventError::Truncated);
                    const std::uint64_t raw = get_u64(at);
                    // Tests the raw bits, so a non-finite value is refused before it becomes a
                    // double.
                    if ((raw & kExponentMask) == kExponentMask) {
                        return fail(error, ResourceEventError::NonFiniteNumber);
                    }
                    out.arguments.emplace_back(std::bit_cast<double>(raw));
                    at += 8;
                    break;
                }
                case 4: {
                    if (remaining() < 4) return fail(error, ResourceEventError::Truncated);
                    const std::size_t length = get_u32(at);
                    at += 4;
                    if (length > kMaxStringArgumentBytes) return fail(error, ResourceEventError::StringTooLong);
                    // Compares the length with the bytes left instead of computing at + length,
                    // which could point past the buffer. With 10 bytes left, a length of 11 is
                    // refused and 10 is accepted.
                    if (remaining() < length) return fail(error, ResourceEventError::Truncated);
                    out.arguments.emplace_back(std::string(reinterpret_cast<const char*>(at), length));
                    at += length;
                    break;
                }
                default:
                    // An unknown tag says nothing about the size of its value, so the walk can't
                    // skip it and go on.
                    return fail(error, ResourceEventError::UnknownTag);
            }
        }
        // The declared number of arguments must use up the payload exactly; a count that is too
        // low shows up here, one that is too high as Truncated.
        if (at != end) return fail(error, ResourceEventError::TrailingBytes);
    } catch (...) {
        return fail(error, ResourceEventError::OutOfMemory);
    }
    if (error != nullptr) *error = ResourceEventError::None;
    return true;
}

}  // namespace Net
}  // namespace VekMP
