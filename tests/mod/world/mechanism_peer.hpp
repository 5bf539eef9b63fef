// The server's side of the mechanism records: reading the mod's intents and writing the states
// the mod receives.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "mod/world/mechanisms/mechanism_records.hpp"
#include "protocol/packet.hpp"

namespace VekTest {

namespace MechanismPeer {
template <typename T>
T get(const std::uint8_t* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}
template <typename T>
void put(std::uint8_t* data, std::size_t at, T v) {
    std::memcpy(data + at, &v, sizeof v);
}
}  // namespace MechanismPeer

inline bool decode_mechanism_intent(const std::uint8_t* data, std::size_t size, VekMP::MechanismIntent& m) {
    using MechanismPeer::get;
    const VekMP::PacketHeader header = VekMP::make_header(VekMP::MessageType::MechanismIntent);
    if (data == nullptr || size != VekMP::kMechanismIntentSize || std::memcmp(data, &header, VekMP::kPacketHeaderSize) != 0) return false;
    m.epoch = get<std::uint64_t>(data, 7);
    m.sequence = get<std::uint64_t>(data, 15);
    m.mechanism_id = get<std::uint64_t>(data, 23);
    m.base_revision = get<std::uint64_t>(data, 31);
    m.linked_id = get<std::uint64_t>(data, 39);
    m.from_step = data[47];
    m.to_step = data[48];
    m.step_count = data[49];
    m.busy = data[50];
    m.direction = data[51];
    return true;
}

inline std::array<std::uint8_t, VekMP::kMechanismStateSize> encode_mechanism_state(const VekMP::MechanismState& m) {
    using MechanismPeer::put;
    std::array<std::uint8_t, VekMP::kMechanismStateSize> out{};
    const VekMP::PacketHeader header = VekMP::make_header(VekMP::MessageType::MechanismState);
    std::memcpy(out.data(), &header, VekMP::kPacketHeaderSize);
    put(out.data(), 7, m.epoch);
    put(out.data(), 15, m.reply_sequence);
    put(out.data(), 23, m.mechanism_id);
    put(out.data(), 31, m.revision);
    put(out.data(), 39, m.linked_id);
    put(out.data(), 47, m.source_player);
    put(out.data(), 51, m.owner_player);
    out[55] = m.step;
    out[56] = m.step_count;
    out[57] = m.busy;
    out[58] = m.accepted;
    put(out.data(), 59, m.motion_id);
    put(out.data(), 67, m.motion_start_ms);
    put(out.data(), 75, m.server_time_ms);
    out[83] = m.motion_from_step;
    out[84] = m.direction;
    out[85] = m.animate;
    return out;
}

}  // namespace VekTest
