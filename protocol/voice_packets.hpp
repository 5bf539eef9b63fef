#pragma once
// The voice link's packets: a "QAVZ" header with version 2 and a type, packed little-endian, no
// length field (the ENet packet length is the size). Shared by the mod and the test peer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "protocol/wire_fields.hpp"

namespace VekMP::Voice {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'A', 'V', 'Z'};
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 7;

enum class PacketType : std::uint8_t {
    hello = 1,
    auth_reply = 2,
    frame = 3,
    speaker_state = 4,
    keep_alive = 5,
    speaking_state = 7,
};

inline constexpr std::size_t kHelloSize = 51;
inline constexpr std::size_t kAuthReplySize = 23;
inline constexpr std::size_t kFrameHeaderSize = 25;
inline constexpr std::size_t kMaxPayload = 512;
inline constexpr std::size_t kSpeakerStateSize = 19;
inline constexpr std::size_t kKeepAliveSize = 23;
inline constexpr std::size_t kSpeakingStateSize = 19;
inline constexpr std::size_t kMaxPacketSize = 768;
inline constexpr std::uint16_t kSamplesPerFrame = 960;

using VekMP::read_le;
using VekMP::write_le;

// A buffer of the given size with the header filled in.
std::vector<std::uint8_t> make_packet(PacketType type, std::size_t size);
// The type of a packet with a valid header, or none.
std::optional<std::uint8_t> packet_type(const std::uint8_t* data, std::size_t size);

struct Hello {
    std::uint32_t player_id = 0;
    std::uint64_t ticket_value = 0;
    std::uint8_t key_a[16] = {};
    std::uint8_t key_b[16] = {};
};
std::vector<std::uint8_t> encode_hello(const Hello& hello);
std::optional<Hello> decode_hello(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> encode_auth_reply(std::uint8_t status, std::uint16_t keep_alive_ms);

struct Frame {
    std::uint32_t speaker = 0;
    std::uint32_t sequence = 0;
    std::uint32_t encode_time = 0;
    std::uint8_t flags = 2;
    const std::uint8_t* payload = nullptr;
    std::uint16_t payload_length = 0;
};
std::vector<std::uint8_t> encode_frame(const Frame& frame);
// The checks every receiver applies (own id excluded by the caller).
std::optional<Frame> decode_frame(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> encode_speaker_state(std::uint32_t speaker, bool speaking);
std::vector<std::uint8_t> encode_keep_alive(std::uint64_t now_ms);
std::vector<std::uint8_t> encode_speaking_state(std::uint32_t player_id, std::uint32_t sequence, bool speaking);

}  // namespace VekMP::Voice
