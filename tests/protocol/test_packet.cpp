/*
 * Pins down the binary message format from two sides: how raw bytes are classified by magic,
 * version, type and size, and where the fields of typed records land on the wire. A helper builds
 * raw messages by hand, so the classifier is not tested with headers from the code it belongs to.
 * A size table kept here is compared with the real catalogue for each possible type byte. The
 * later tests cover send routes, field offsets and the reading of records back from bytes, so a
 * layout change that would break communication between programs shows up as a failure.
 */
#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

using namespace VekMP;

namespace {

// Builds a message of the given size with a chosen header and 0xA5 in the rest. The version is
// stored low byte first, so 38 becomes 26 00 in hexadecimal, and passing 38 << 8 produces the
// swapped order 00 26.
std::vector<std::uint8_t> message(std::uint8_t type, std::size_t size, std::uint16_t version = 38,
                                  const char* magic = "QAVO") {
    std::vector<std::uint8_t> bytes(size, 0xA5);
    // The header takes 7 bytes, so a shorter message gets as much of it as fits. Without this
    // limit, a 6-byte message would be written past its end.
    const std::size_t head = std::min<std::size_t>(size, 7);
    std::uint8_t h[7];
    std::memcpy(h, magic, 4);
    h[4] = static_cast<std::uint8_t>(version);
    h[5] = static_cast<std::uint8_t>(version >> 8);
    h[6] = type;
    std::memcpy(bytes.data(), h, head);
    return bytes;
}

// Sizes of the catalogue, written out independently of the table under test.
const std::map<int, std::pair<std::uint32_t, std::uint32_t>> kSizes = {
    {1, {129, 129}}, {2, {31, 31}},   {3, {67, 67}},   {4, {19, 19}},   {5, {19, 19}},
    {8, {92, 92}},   {9, {36, 36}},   {10, {92, 92}},  {11, {31, 31}},  {12, {78, 78}},
    {13, {55, 55}},  {14, {27, 27}},  {15, {39, 39}},  {16, {521, 521}}, {17, {344, 344}},
    {18, {27, 65536}}, {19, {33, 33}}, {20, {82, 82}}, {21, {96, 96}},  {23, {65, 65}},
    {24, {47, 47}},  {25, {20, 20}},  {26, {73, 73}},  {27, {67, 67}},  {28, {55, 55}},
    {29, {40, 40}},  {30, {56, 56}},  {31, {23, 23}},  {32, {28, 28}},  {33, {35, 35}},
    {34, {33, 33}},  {35, {33, 33}},  {36, {47, 47}},  {37, {169, 169}}, {38, {37, 37}},
    {39, {27, 27}},  {40, {77, 77}},  {41, {91, 91}},  {42, {63, 63}},  {43, {87, 87}},
    {44, {47, 47}},  {45, {20, 20}},  {46, {79, 79}},  {48, {95, 95}},  {49, {63, 63}},
    {50, {35, 35}},  {51, {81, 81}},  {52, {51, 51}},  {53, {27, 27}},  {54, {28, 28}},
    {55, {63, 63}},  {56, {39, 39}},  {57, {118, 118}}, {58, {84, 84}}, {59, {111, 111}},
    {60, {122, 122}}, {61, {35, 35}}, {62, {31, 31}},  {63, {31, 31}},  {64, {31, 31}},
    {65, {52, 52}},  {66, {86, 86}},
};

}  // namespace

// Goes through each value a type byte can hold and compares the verdict with the size table above.
// A message added to the catalogue must be added to that table too, or it fails here as a type
// expected to be unused or unknown.
TEST(MessageCatalogue, EveryTypeIsClassifiedByItsExactSize) {
    for (int type = 0; type <= 255; ++type) {
        const auto t = static_cast<std::uint8_t>(type);
        const auto it = kSizes.find(type);
        if (it == kSizes.end()) {
            // Gaps inside 1 to 66, which are 6, 7, 22 and 47, count as unused. Numbers outside
            // that range are unknown.
            const MessageVerdict expect = (type >= 1 && type <= 66) ? MessageVerdict::UnusedType
                                                                    : MessageVerdict::UnknownType;
            // The verdict on the type must not depend on size, so these sizes include a bare
            // header and sizes that are valid for other types.
            for (std::size_t size : {7, 19, 67, 344}) {
                const auto bytes = message(t, size);
                EXPECT_EQ(classify_message(bytes.data(), bytes.size()).verdict, expect) << type;
            }
            continue;
        }
        const auto [low, high] = it->second;
        // For fixed-size types both values are the same. Type 18 is the one with a range, and it
        // is tried at 27 and 65536 bytes.
        for (std::size_t size : {std::size_t{low}, std::size_t{high}}) {
            const auto bytes = message(t, size);
            const MessageClass c = classify_message(bytes.data(), bytes.size());
            ASSERT_TRUE(c.accepted()) << type << " size " << size;
            EXPECT_EQ(c.type, t);
            ASSERT_NE(c.spec, nullptr);
            EXPECT_EQ(c.spec->type, t);
        }
        // One byte outside either end must be refused. The smallest size in the table is 19, so
        // even one less still holds a full header and gives WrongSize rather than TooShort.
        for (std::size_t size : {std::size_t{low} - 1, std::size_t{high} + 1}) {
            const auto bytes = message(t, size);
            EXPECT_EQ(classify_message(bytes.data(), bytes.size()).verdict, MessageVerdict::WrongSize)
                << type << " size " << size;
        }
        // Type 18 has no single size to compare.
        if (type != 18) {
            EXPECT_EQ(message_size(static_cast<MessageType>(t)), low) << type;
        }
    }
}

TEST(MessageCatalogue, WrongMagicVersionOrLengthIsDropped) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        MessageVerdict verdict;
    };
    // Each row breaks one thing in a message of known form, next to a first row that is accepted.
    // Both neighbouring versions, 37 and 39, are refused, so the version must match exactly. The
    // magic is case-sensitive.
    const Case cases[] = {
        {message(3, 67), MessageVerdict::Accepted},
        {message(3, 67, 37), MessageVerdict::BadVersion},
        {message(3, 67, 39), MessageVerdict::BadVersion},
        {message(3, 67, 38 << 8), MessageVerdict::BadVersion},  // big-endian 38
        {message(3, 67, 38, "QAVP"), MessageVerdict::BadMagic},
        {message(3, 67, 38, "qavo"), MessageVerdict::BadMagic},
        {message(3, 66), MessageVerdict::WrongSize},
        {message(3, 68), MessageVerdict::WrongSize},
        {message(3, 6), MessageVerdict::TooShort},
        {{}, MessageVerdict::TooShort},
        {message(0, 7), MessageVerdict::UnknownType},
        {message(67, 67), MessageVerdict::UnknownType},
        {message(7, 19), MessageVerdict::UnusedType},
        {message(18, 26), MessageVerdict::WrongSize},
        {message(18, 65537), MessageVerdict::WrongSize},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_message(c.bytes.data(), c.bytes.size()).verdict, c.verdict)
            << message_verdict_name(c.verdict) << " size " << c.bytes.size();
    }
    // A null pointer must be caught even though the stated size is the right one for type 3.
    EXPECT_EQ(classify_message(nullptr, 67).verdict, MessageVerdict::TooShort);
}

// Cross-checks the catalogue columns against each other and against the route lookup, then
// compares the types a client may send with a fixed list.
TEST(MessageCatalogue, DirectionsChannelsAndPipe) {
    std::vector<int> client_sent;
    for (const MessageSpec& spec : kMessageCatalogue) {
        // Unused numbers still have an entry in the catalogue, and such an entry must not carry a
        // name.
        if (!spec.used()) {
            EXPECT_TRUE(spec.name.empty());
            continue;
        }
        const bool client_sends = spec.direction == Direction::ClientToServer || spec.direction == Direction::Both;
        // Direction and client_send both say whether a client sends the message, so they have to
        // agree for every used entry.
        EXPECT_EQ(client_sends, spec.client_send != ClientSend::None) << spec.name;
        EXPECT_EQ(spec.on_pipe, spec.type == 17 || spec.type == 18) << spec.name;
        const auto route = client_send_route(static_cast<MessageType>(spec.type));
        EXPECT_EQ(route.has_value(), client_sends) << spec.name;
        // Types that a client does not send have no route to inspect.
        if (!route) continue;
        client_sent.push_back(spec.type);
        // Types 3 and 42 are the two that go out unreliably by default, so both the channel and
        // the reliable flag are expected to change for them.
        const bool unreliable = spec.type == 3 || spec.type == 42;
        EXPECT_EQ(route->channel, unreliable ? kUnreliableChannel : kReliableChannel) << spec.name;
        EXPECT_EQ(route->reliable, !unreliable) << spec.name;
    }
    // The order matters in this comparison. Types were collected in catalogue order, so the
    // entries must be in ascending order as well as complete.
    EXPECT_EQ(client_sent, (std::vector<int>{1, 3, 8, 9, 11, 13, 14, 18, 19, 20, 28, 29, 31, 32, 33, 34, 39, 40,
                                             42, 50, 52, 59, 61, 62, 65}));
    // Forced-reliable snapshots move to channel 1; aim updates never do.
    const auto forced = client_send_route(MessageType::RemoteSnapshot, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->channel, kReliableChannel);
    EXPECT_TRUE(forced->reliable);
    const auto aim = client_send_route(MessageType::RangedAim, true);
    ASSERT_TRUE(aim);
    EXPECT_EQ(aim->channel, kUnreliableChannel);
    EXPECT_FALSE(client_send_route(MessageType::Welcome));
    EXPECT_EQ(find_message_spec(0), nullptr);
    EXPECT_EQ(find_message_spec(67), nullptr);
    // Indexing with 18 has to give the type 18 entry, which holds while unused numbers keep their
    // places in the table.
    EXPECT_EQ(kMessageCatalogue[18].name, "Net::ResourceEventMessage");
}

// Sets fields to recognizable values and checks the raw bytes, so it catches a reordered field,
// added padding or a changed width that a write-and-read test would miss.
TEST(MessageRecords, FieldsLandAtTheirWireOffsets) {
    auto snapshot = make_message<RemoteSnapshotPacket>();
    // The bytes of the next three values count up from 1 to 16 when stored low byte first, so a
    // swapped or shifted byte is easy to spot.
    snapshot.player_id = 0x04030201;
    snapshot.sequence = 0x08070605;
    snapshot.sender_time_ms = 0x100F0E0D0C0B0A09ull;
    snapshot.position[0] = 1.5f;
    snapshot.speed = -2.0f;
    snapshot.animation_state = 9;
    snapshot.gait = 3;
    snapshot.movement_flags = kMoveCrouching | kMoveLocomotionActive;
    const auto bytes = message_bytes(snapshot);
    // The header takes 7 bytes and the two 4-byte fields and one 8-byte field take 16, so this
    // covers bytes 0 to 22 and position starts at 23.
    const std::uint8_t head[] = {'Q', 'A', 'V', 'O', 38, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8,
                                 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof head), 0);
    float x;
    // Copied out because offset 23 is not aligned for a float.
    std::memcpy(&x, bytes.data() + 23, 4);
    EXPECT_EQ(x, 1.5f);
    float speed;
    std::memcpy(&speed, bytes.data() + 59, 4);
    EXPECT_EQ(speed, -2.0f);
    EXPECT_EQ(bytes[63], 9);
    EXPECT_EQ(bytes[64], 3);
    // The two flags combine to 0x2001, stored low byte first as 01 20. These are bytes 65 and 66,
    // the last two of the 67-byte record.
    EXPECT_EQ(bytes[65], 0x01);
    EXPECT_EQ(bytes[66], 0x20);

    // Offsets of the other session records, as the tables give them.
    EXPECT_EQ(offsetof(ClientHelloPacket, device_key_id), 11u);
    EXPECT_EQ(offsetof(ClientHelloPacket, player_name), 44u);
    EXPECT_EQ(offsetof(ClientHelloPacket, device_public_key), 61u);
    EXPECT_EQ(offsetof(ClientHelloPacket, hello_flags), 125u);
    EXPECT_EQ(offsetof(WelcomePacket, server_time_ms), 15u);
    EXPECT_EQ(offsetof(WelcomePacket, session_epoch), 23u);
    EXPECT_EQ(offsetof(DisconnectReasonPacket, reason_text), 8u);
    EXPECT_EQ(offsetof(WorldEnvironmentPacket, minuteOfDay), 23u);
    EXPECT_EQ(offsetof(WorldEnvironmentPacket, weather), 33u);
    EXPECT_EQ(offsetof(WorldEnvironmentPacket, minuteProgressPermille), 35u);
    EXPECT_EQ(offsetof(WorldEnvironmentReportPacket, read_back), 23u);
    EXPECT_EQ(offsetof(WorldItemPickupRequestPacket, item_id), 31u);
    EXPECT_EQ(offsetof(SkinPacket, kind), 25u);
    EXPECT_EQ(offsetof(BodyHeadPacket, kind), 26u);
    EXPECT_EQ(offsetof(VoiceSessionTicketPacket, voice_port), 27u);
    EXPECT_EQ(offsetof(VoiceSessionTicketPacket, first_session_value), 31u);
    EXPECT_EQ(offsetof(VoiceSessionTicketPacket, second_session_value), 47u);
    EXPECT_EQ(offsetof(VoicePeerStatePacket, voice_mode), 23u);
    EXPECT_EQ(offsetof(VoicePeerStatePacket, hearing_range), 31u);
    EXPECT_EQ(offsetof(VoicePeerStatePacket, gain), 35u);
    EXPECT_EQ(offsetof(PlayerLabelPacket, flags), 15u);
    EXPECT_EQ(offsetof(PlayerLabelPacket, text), 21u);
    // An offset also fixes the space before it. There are 24 bytes from server_id at 23 to
    // terminator at 47, and 32 bytes from nonce at 48 to flags at 80.
    EXPECT_EQ(offsetof(DeviceIdentityChallengePacket, server_id), 23u);
    EXPECT_EQ(offsetof(DeviceIdentityChallengePacket, terminator), 47u);
    EXPECT_EQ(offsetof(DeviceIdentityChallengePacket, nonce), 48u);
    EXPECT_EQ(offsetof(DeviceIdentityChallengePacket, flags), 80u);
    EXPECT_EQ(offsetof(DeviceIdentityProofPacket, signature), 15u);
    EXPECT_EQ(offsetof(DeviceIdentityProofPacket, password_proof), 79u);
}

// Reads a good record back, then spoils one thing at a time to show that size, type and version
// are each checked.
TEST(MessageRecords, ReadChecksSizeAndHeader) {
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 7;
    welcome.server_time_ms = 123456789;
    const auto bytes = message_bytes(welcome);
    // A vector is used because the steps below add and remove a byte.
    std::vector<std::uint8_t> wire(bytes.begin(), bytes.end());

    WelcomePacket read{};
    ASSERT_TRUE(read_message(wire.data(), wire.size(), read));
    // Packed fields are copied out before comparing (no references to unaligned members).
    const std::uint32_t id = read.player_id;
    const std::uint64_t server_time = read.server_time_ms;
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(server_time, 123456789u);
    // Compares the whole record, header included, so fields not checked by name are covered too.
    EXPECT_EQ(std::memcmp(&read, wire.data(), wire.size()), 0);

    EXPECT_FALSE(read_message(wire.data(), wire.size() - 1, read));
    // Extra bytes are refused as well as missing ones, so the size must match exactly.
    wire.push_back(0);
    EXPECT_FALSE(read_message(wire.data(), wire.size(), read));
    wire.pop_back();
    wire[6] = 4;  // another type of the same size class
    EXPECT_FALSE(read_message(wire.data(), wire.size(), read));
    // Puts the right type back, so the wrong version is the sole reason for the last refusal.
    wire[6] = 2;
    wire[4] = 37;
    EXPECT_FALSE(read_message(wire.data(), wire.size(), read));
}
