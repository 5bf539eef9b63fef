// The server's side of the mechanism records: reading the mod's intents and writing the states
// the mod receives.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "mod/world/mechanisms/mechanism_records.hpp"
#include "protocol/packet.hpp"
#include "protocol/wire_fields.hpp"

namespace VekTest {

// Fills m only when the whole message matches; on a null pointer, a wrong size or a different
// header it returns false and leaves m as it was.
inline bool decode_mechanism_intent(const std::uint8_t* data, std::size_t size, VekMP::MechanismIntent& m) {
    using VekMP::read_le;
    const VekMP::PacketHeader header = VekMP::make_header(VekMP::MessageType::MechanismIntent);
    // The size test comes before memcmp, so a short buffer is never read past its end.
    if (data == nullptr || size != VekMP::kMechanismIntentSize || std::memcmp(data, &header, VekMP::kPacketHeaderSize) != 0) return false;
    // Five 8-byte fields run from byte 7 (7 + 5 * 8 = 47), then five single bytes at 47 to 51.
    m.epoch = read_le<std::uint64_t>(data, 7);
    m.sequence = read_le<std::uint64_t>(data, 15);
    m.mechanism_id = read_le<std::uint64_t>(data, 23);
    m.base_revision = read_le<std::uint64_t>(data, 31);
    m.linked_id = read_le<std::uint64_t>(data, 39);
    m.from_step = data[47];
    m.to_step = data[48];
    m.step_count = data[49];
    m.busy = data[50];
    m.direction = data[51];
    return true;
}

inline std::array<std::uint8_t, VekMP::kMechanismStateSize> encode_mechanism_state(const VekMP::MechanismState& m) {
    using VekMP::write_le;
    // Zeroed first, so a byte that no write below covers goes out as 0.
    std::array<std::uint8_t, VekMP::kMechanismStateSize> out{};
    const VekMP::PacketHeader header = VekMP::make_header(VekMP::MessageType::MechanismState);
    std::memcpy(out.data(), &header, VekMP::kPacketHeaderSize);
    write_le(out.data(), 7, m.epoch);
    write_le(out.data(), 15, m.reply_sequence);
    write_le(out.data(), 23, m.mechanism_id);
    write_le(out.data(), 31, m.revision);
    write_le(out.data(), 39, m.linked_id);
    // The two player numbers take 4 bytes each, 47 to 50 and 51 to 54, so the single bytes start
    // at 55.
    write_le(out.data(), 47, m.source_player);
    write_le(out.data(), 51, m.owner_player);
    out[55] = m.step;
    out[56] = m.step_count;
    out[57] = m.busy;
    out[58] = m.accepted;
    write_le(out.data(), 59, m.motion_id);
    write_le(out.data(), 67, m.motion_start_ms);
    write_le(out.data(), 75, m.server_time_ms);
    out[83] = m.motion_from_step;
    out[84] = m.direction;
    out[85] = m.animate;
    return out;
}

}  // namespace VekTest
