/*
 * Builds and parses the voice link's packets at fixed byte offsets. Each encoder starts from
 * make_packet, which writes the header into a zeroed buffer, and then fills in its own fields from
 * byte 7 on. The decoders go the other way: they settle size, header and type before reading a
 * field, and return nothing on a mismatch. The offsets in an encoder and its decoder must change
 * together, along with the size constant.
 */
#include "protocol/voice_packets.hpp"

namespace VekMP::Voice {

std::vector<std::uint8_t> make_packet(PacketType type, std::size_t size) {
    // Bytes that an encoder doesn't set go out as 0, such as byte 24 of a frame. `size` must be at
    // least kHeaderSize, because the header is written without a check.
    std::vector<std::uint8_t> packet(size, 0);
    std::memcpy(packet.data(), kMagic, 4);
    write_le<std::uint16_t>(packet.data(), 4, kVersion);
    packet[6] = static_cast<std::uint8_t>(type);
    return packet;
}

std::optional<std::uint8_t> packet_type(const std::uint8_t* data, std::size_t size) {
    // The size test comes first, so the magic, version and type bytes are there to read. The type
    // is returned raw and may be a value PacketType doesn't list.
    if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0 ||
        read_le<std::uint16_t>(data, 4) != kVersion)
        return std::nullopt;
    return data[6];
}

std::vector<std::uint8_t> encode_hello(const Hello& hello) {
    auto packet = make_packet(PacketType::hello, kHelloSize);
    // write_le takes its width from the argument's type, so changing a field's type in Hello
    // changes the layout. Here the id fills 7..10, the ticket 11..18 and the keys 19..34 and
    // 35..50, which makes 51 bytes.
    write_le(packet.data(), 7, hello.player_id);
    write_le(packet.data(), 11, hello.ticket_value);
    std::memcpy(packet.data() + 19, hello.key_a, 16);
    std::memcpy(packet.data() + 35, hello.key_b, 16);
    return packet;
}

std::optional<Hello> decode_hello(const std::uint8_t* data, std::size_t size) {
    // An empty packet_type result also compares unequal, so a bad header is refused here too.
    if (size != kHelloSize || packet_type(data, size) != static_cast<std::uint8_t>(PacketType::hello))
        return std::nullopt;
    Hello hello;
    hello.player_id = read_le<std::uint32_t>(data, 7);
    hello.ticket_value = read_le<std::uint64_t>(data, 11);
    std::memcpy(hello.key_a, data + 19, 16);
    std::memcpy(hello.key_b, data + 35, 16);
    return hello;
}

std::vector<std::uint8_t> encode_auth_reply(std::uint8_t status, std::uint16_t keep_alive_ms) {
    auto packet = make_packet(PacketType::auth_reply, kAuthReplySize);
    packet[19] = status;
    // Byte 20 stays 0; the interval takes bytes 21 and 22, the last of the 23.
    write_le(packet.data(), 21, keep_alive_ms);
    return packet;
}

// Applies no limits itself: a frame with an empty payload, more than kMaxPayload bytes or speaker
// 0 is encoded, but decode_frame refuses it.
std::vector<std::uint8_t> encode_frame(const Frame& frame) {
    auto packet = make_packet(PacketType::frame, kFrameHeaderSize + frame.payload_length);
    write_le(packet.data(), 7, frame.speaker);
    write_le(packet.data(), 11, frame.sequence);
    write_le(packet.data(), 15, frame.encode_time);
    write_le(packet.data(), 19, kSamplesPerFrame);
    write_le(packet.data(), 21, frame.payload_length);
    packet[23] = frame.flags;
    if (frame.payload_length > 0) std::memcpy(packet.data() + kFrameHeaderSize, frame.payload, frame.payload_length);
    return packet;
}

std::optional<Frame> decode_frame(const std::uint8_t* data, std::size_t size) {
    if (size < kFrameHeaderSize || size > kMaxPacketSize ||
        packet_type(data, size) != static_cast<std::uint8_t>(PacketType::frame))
        return std::nullopt;
    Frame frame;
    frame.speaker = read_le<std::uint32_t>(data, 7);
    frame.sequence = read_le<std::uint32_t>(data, 11);
    frame.encode_time = read_le<std::uint32_t>(data, 15);
    frame.payload_length = read_le<std::uint16_t>(data, 21);
    frame.flags = data[23];
    // The payload is not copied. The frame points into `data` and is usable only as long as that
    // buffer is.
    frame.payload = data + kFrameHeaderSize;
    // The stated length must account for the whole packet: a payload of 60 needs a size of exactly
    // 85, so neither truncated nor padded packets pass.
    if (read_le<std::uint16_t>(data, 19) != kSamplesPerFrame || frame.payload_length < 1 ||
        frame.payload_length > kMaxPayload || frame.flags > 3 || size != kFrameHeaderSize + frame.payload_length ||
        frame.speaker == 0)
        return std::nullopt;
    return frame;
}

std::vector<std::uint8_t> encode_speaker_state(std::uint32_t speaker, bool speaking) {
    auto packet = make_packet(PacketType::speaker_state, kSpeakerStateSize);
    write_le(packet.data(), 7, speaker);
    packet[15] = speaking ? 1 : 0;
    return packet;
}

std::vector<std::uint8_t> encode_keep_alive(std::uint64_t now_ms) {
    auto packet = make_packet(PacketType::keep_alive, kKeepAliveSize);
    // The same time is written twice, at 7..14 and 15..22.
    write_le(packet.data(), 7, now_ms);
    write_le(packet.data(), 15, now_ms);
    return packet;
}

std::vector<std::uint8_t> encode_speaking_state(std::uint32_t player_id, std::uint32_t sequence, bool speaking) {
    auto packet = make_packet(PacketType::speaking_state, kSpeakingStateSize);
    write_le(packet.data(), 7, player_id);
    // The sequence sets this apart from encode_speaker_state, which has the same size and the same
    // flag position but leaves bytes 11..14 at 0.
    write_le(packet.data(), 11, sequence);
    packet[15] = speaking ? 1 : 0;
    return packet;
}

}  // namespace VekMP::Voice
