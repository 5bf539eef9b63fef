// Fuzzes the message classifier and the resource event decoder with untrusted bytes. A decoded
// event must re-encode to exactly the bytes it came from.

#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check_event(const std::uint8_t* data, std::size_t size) {
    VekMP::Net::ResourceEventMessage message;
    VekMP::Net::ResourceEventError error = VekMP::Net::ResourceEventError::None;
    const bool decoded = VekMP::Net::decode_resource_event_message(data, size, message, &error);
    if (decoded != (error == VekMP::Net::ResourceEventError::None)) __builtin_trap();
    if (!decoded) return;

    const VekMP::MessageClass c = VekMP::classify_message(data, size);
    if (!c.accepted() || c.type != 18) __builtin_trap();

    std::vector<std::uint8_t> again;
    if (!VekMP::Net::encode_resource_event_message(message, again)) __builtin_trap();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const VekMP::MessageClass c = VekMP::classify_message(data, size);
    if (c.accepted()) {
        if (c.spec == nullptr || c.spec->type != c.type || size < c.spec->min_size || size > c.spec->max_size) {
            __builtin_trap();
        }
    }
    check_event(data, size);

    // The same bytes behind a valid type-18 header reach the body checks directly.
    if (size + VekMP::kPacketHeaderSize <= VekMP::Net::kMaxResourceEventSize) {
        std::vector<std::uint8_t> framed(VekMP::kPacketHeaderSize + size);
        const VekMP::PacketHeader header = VekMP::make_header(VekMP::MessageType::ResourceEvent);
        std::memcpy(framed.data(), &header, sizeof header);
        if (size > 0) std::memcpy(framed.data() + VekMP::kPacketHeaderSize, data, size);
        check_event(framed.data(), framed.size());
    }
    return 0;
}
