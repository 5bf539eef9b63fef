/*
 * Defines the wire format of the server link: the header, a table with the sizes, direction and
 * sending rule of each type, and packed structs for the session messages. An outgoing record
 * starts in make_message, which zeroes it and fills the header; the caller then sets the fields,
 * and message_bytes exposes the record as a byte span. An incoming buffer can be judged by
 * classify_message and copied into its struct by read_message, which checks size and header
 * itself. The WireRecord concept ties structs and table together: these templates refuse a struct
 * whose size differs from its table entry.
 */
#pragma once
// Message header, the catalogue of the server link and the packed records of the session
// messages. Every message starts with the 7-byte PacketHeader; its size is fixed by its type
// (the resource event, type 18, excepted). All fields are little-endian and packed byte by byte.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace VekMP {

// The records below are read and written as raw bytes, which is the wire order only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "wire records assume a little-endian host");

// Four characters without a terminating NUL, so compare them with a length of 4 and not with
// string functions.
inline constexpr char kPacketMagic[4] = {'Q', 'A', 'V', 'O'};
// Compared for equality, with no range of accepted versions: a message carrying 37 or 39 gets
// BadVersion. Both ends have to change it together.
inline constexpr std::uint16_t kProtocolVersion = 38;
inline constexpr std::size_t kPacketHeaderSize = 7;

// Catalogue check value carried by types 19, 20 and 27.
inline constexpr std::uint32_t kCatalogueCheckValue = 0x674149A3u;

// ENet channels of the client host.
inline constexpr std::size_t kChannelCount = 3;
// The channel number alone does not make a send reliable, which is why SendRoute carries the flag
// next to it.
inline constexpr std::uint8_t kUnreliableChannel = 0;
inline constexpr std::uint8_t kReliableChannel = 1;

// Each value is both the type byte on the wire and the index of its row in kMessageCatalogue.
// Renumbering one therefore changes the protocol and needs the row moved as well. The gaps in the
// numbering have no enumerator but still take up a row.
enum class MessageType : std::uint8_t {
    ClientHello = 1,
    Welcome = 2,
    RemoteSnapshot = 3,
    PlayerJoined = 4,
    PlayerLeft = 5,
    Action = 8,
    EquipmentState = 9,
    ActionRelay = 10,
    HitRequest = 11,
    HitResult = 12,
    CombatStats = 13,
    ProgressionMutation = 14,
    ProgressionDelta = 15,
    ProgressionSnapshot = 16,
    CatalogMetadata = 17,
    ResourceEvent = 18,
    WeaponLoadout = 19,
    MagicCastIntent = 20,
    SpellCastState = 21,
    SpellProjectileSpawn = 23,
    SpellProjectileSnapshot = 24,
    SpellProjectileDespawn = 25,
    SpellImpact = 26,
    StateSync = 27,
    WorldImpactRequest = 28,
    ConsumableIntent = 29,
    ConsumableResult = 30,
    Tick = 31,
    PlayerName = 32,
    ArmorIntent = 33,
    WorldObjectObservation = 34,
    WorldPolicy = 35,
    LifeState = 36,
    DisconnectReason = 37,
    WorldEnvironment = 38,
    WorldEnvironmentReport = 39,
    RangedRelease = 40,
    RangedState = 41,
    RangedAim = 42,
    RangedProjectile = 43,
    RangedShotUpdate = 44,
    RangedShotClear = 45,
    RangedImpact = 46,
    RangedSync = 48,
    WorldItemState = 49,
    WorldItemPickupRequest = 50,
    MonsterState = 51,
    MonsterHitIntent = 52,
    Skin = 53,
    BodyHead = 54,
    VoiceSessionTicket = 55,
    VoicePeerState = 56,
    PlayerLabel = 57,
    DeviceIdentityChallenge = 58,
    DeviceIdentityProof = 59,
    MonsterNameplate = 60,
    WorldItemDropIntent = 61,
    PositionAck = 62,
    ScriptedAnimation = 63,
    Customization = 64,
    MechanismIntent = 65,
    MechanismState = 66,
};

inline constexpr std::uint8_t kFirstMessageType = 1;
// Upper bound of find_message_spec. The catalogue has one row more than this number because entry
// 0 counts too, so a type 67 needs this raised to 67, the array grown to 68 and its row added at
// the end.
inline constexpr std::uint8_t kLastMessageType = 66;

// Tells who may send a type. classify_message does not look at it, and client_send_route goes by
// client_send alone.
enum class Direction : std::uint8_t { None, ClientToServer, ServerToClient, Both };

// How the client sends a type: not at all, reliable on channel 1, or unreliable on channel 0.
enum class ClientSend : std::uint8_t { None, Reliable, Unreliable };

// One row of the catalogue. In the table, rows that name the client as a sender have a client_send
// other than None, and ServerToClient rows have None; keep the two fields in step when adding a
// row.
struct MessageSpec {
    std::uint8_t type;
    std::string_view name;  // empty for the types that are not used
    std::uint32_t min_size;  // 0 for the types that are not used
    // Inclusive, counts the header, and equals min_size for a fixed-size type.
    std::uint32_t max_size;
    Direction direction;
    ClientSend client_send;
    bool on_pipe;  // also travels on the client pipe

    // A real message has at least the 7 header bytes, so a minimum of 0 is free to mark an unused
    // row.
    constexpr bool used() const { return min_size != 0; }
    // Also true for an unused row, where both sizes are 0, so ask used() as well where that
    // matters.
    constexpr bool fixed_size() const { return min_size == max_size; }
};

namespace detail {
using D = Direction;
using S = ClientSend;
// Fills a gap so that later rows keep their index: without the row for 22, type 23 would sit at
// index 22 and catalogue_is_indexed would fail the build. Its zero sizes and S::None are what that
// check requires of an unused row.
constexpr MessageSpec unused(std::uint8_t t) { return {t, {}, 0, 0, D::None, S::None, false}; }
}  // namespace detail

// Indexed by type; entry 0 and the unused types 6, 7, 22 and 47 have no size.
inline constexpr std::array<MessageSpec, 67> kMessageCatalogue = {{
    detail::unused(0),
    {1, "ClientHelloPacket", 129, 129, detail::D::ClientToServer, detail::S::Reliable, false},
    {2, "WelcomePacket", 31, 31, detail::D::ServerToClient, detail::S::None, false},
    {3, "RemoteSnapshotPacket", 67, 67, detail::D::Both, detail::S::Unreliable, false},
    {4, "PlayerJoinedPacket", 19, 19, detail::D::ServerToClient, detail::S::None, false},
    {5, "PlayerLeftPacket", 19, 19, detail::D::ServerToClient, detail::S::None, false},
    detail::unused(6),
    detail::unused(7),
    {8, "ActionPacket", 92, 92, detail::D::Both, detail::S::Reliable, false},
    {9, "EquipmentStatePacket", 36, 36, detail::D::Both, detail::S::Reliable, false},
    {10, "ActionRelayPacket", 92, 92, detail::D::ServerToClient, detail::S::None, false},
    {11, "HitRequestPacket", 31, 31, detail::D::ClientToServer, detail::S::Reliable, false},
    {12, "HitResultPacket", 78, 78, detail::D::ServerToClient, detail::S::None, false},
    {13, "CombatStatsPacket", 55, 55, detail::D::ClientToServer, detail::S::Reliable, false},
    {14, "ProgressionMutationPacket", 27, 27, detail::D::ClientToServer, detail::S::Reliable, false},
    {15, "ProgressionDeltaPacket", 39, 39, detail::D::ServerToClient, detail::S::None, false},
    {16, "ProgressionSnapshotPacket", 521, 521, detail::D::ServerToClient, detail::S::None, false},
    {17, "CatalogMetadataMessage", 344, 344, detail::D::ServerToClient, detail::S::None, true},
    {18, "Net::ResourceEventMessage", 27, 65536, detail::D::Both, detail::S::Reliable, true},
    {19, "WeaponLoadoutPacket", 33, 33, detail::D::Both, detail::S::Reliable, false},
    {20, "MagicCastIntentPacket", 82, 82, detail::D::ClientToServer, detail::S::Reliable, false},
    {21, "SpellCastStatePacket", 96, 96, detail::D::ServerToClient, detail::S::None, false},
    detail::unused(22),
    {23, "SpellProjectileSpawnPacket", 65, 65, detail::D::ServerToClient, detail::S::None, false},
    {24, "SpellProjectileSnapshotPacket", 47, 47, detail::D::ServerToClient, detail::S::None, false},
    {25, "SpellProjectileDespawnPacket", 20, 20, detail::D::ServerToClient, detail::S::None, false},
    {26, "SpellImpactPacket", 73, 73, detail::D::ServerToClient, detail::S::None, false},
    {27, "StateSyncPacket", 67, 67, detail::D::ServerToClient, detail::S::None, false},
    {28, "WorldImpactRequestPacket", 55, 55, detail::D::ClientToServer, detail::S::Reliable, false},
    {29, "ConsumableIntentPacket", 40, 40, detail::D::ClientToServer, detail::S::Reliable, false},
    {30, "ConsumableResultPacket", 56, 56, detail::D::ServerToClient, detail::S::None, false},
    {31, "TickPacket", 23, 23, detail::D::ClientToServer, detail::S::Reliable, false},
    {32, "PlayerNamePacket", 28, 28, detail::D::Both, detail::S::Reliable, false},
    {33, "ArmorIntentPacket", 35, 35, detail::D::Both, detail::S::Reliable, false},
    {34, "WorldObjectObservationPacket", 33, 33, detail::D::ClientToServer, detail::S::Reliable, false},
    {35, "WorldPolicyPacket", 33, 33, detail::D::ServerToClient, detail::S::None, false},
    {36, "LifeStatePacket", 47, 47, detail::D::ServerToClient, detail::S::None, false},
    {37, "DisconnectReasonPacket", 169, 169, detail::D::ServerToClient, detail::S::None, false},
    {38, "WorldEnvironmentPacket", 37, 37, detail::D::ServerToClient, detail::S::None, false},
    {39, "WorldEnvironmentReportPacket", 27, 27, detail::D::ClientToServer, detail::S::Reliable, false},
    {40, "RangedReleasePacket", 77, 77, detail::D::ClientToServer, detail::S::Reliable, false},
    {41, "RangedStatePacket", 91, 91, detail::D::ServerToClient, detail::S::None, false},
    {42, "RangedAimPacket", 63, 63, detail::D::ClientToServer, detail::S::Unreliable, false},
    {43, "RangedProjectilePacket", 87, 87, detail::D::ServerToClient, detail::S::None, false},
    {44, "RangedShotUpdatePacket", 47, 47, detail::D::ServerToClient, detail::S::None, false},
    {45, "RangedShotClearPacket", 20, 20, detail::D::ServerToClient, detail::S::None, false},
    {46, "RangedImpactPacket", 79, 79, detail::D::ServerToClient, detail::S::None, false},
    detail::unused(47),
    {48, "RangedSyncPacket", 95, 95, detail::D::ServerToClient, detail::S::None, false},
    {49, "WorldItemStatePacket", 63, 63, detail::D::ServerToClient, detail::S::None, false},
    {50, "WorldItemPickupRequestPacket", 35, 35, detail::D::ClientToServer, detail::S::Reliable, false},
    {51, "MonsterStatePacket", 81, 81, detail::D::ServerToClient, detail::S::None, false},
    {52, "MonsterHitIntentPacket", 51, 51, detail::D::ClientToServer, detail::S::Reliable, false},
    {53, "SkinPacket", 27, 27, detail::D::ServerToClient, detail::S::None, false},
    {54, "BodyHeadPacket", 28, 28, detail::D::ServerToClient, detail::S::None, false},
    {55, "VoiceSessionTicketPacket", 63, 63, detail::D::ServerToClient, detail::S::None, false},
    {56, "VoicePeerStatePacket", 39, 39, detail::D::ServerToClient, detail::S::None, false},
    {57, "PlayerLabelPacket", 118, 118, detail::D::ServerToClient, detail::S::None, false},
    {58, "DeviceIdentityChallengePacket", 84, 84, detail::D::ServerToClient, detail::S::None, false},
    {59, "DeviceIdentityProofPacket", 111, 111, detail::D::ClientToServer, detail::S::Reliable, false},
    {60, "MonsterNameplatePacket", 122, 122, detail::D::ServerToClient, detail::S::None, false},
    {61, "WorldItemDropIntentPacket", 35, 35, detail::D::ClientToServer, detail::S::Reliable, false},
    {62, "PositionAckPacket", 31, 31, detail::D::ClientToServer, detail::S::Reliable, false},
    {63, "ScriptedAnimationPacket", 31, 31, detail::D::ServerToClient, detail::S::None, false},
    {64, "CustomizationPacket", 31, 31, detail::D::ServerToClient, detail::S::None, false},
    {65, "Net::MechanismIntentPacket", 52, 52, detail::D::ClientToServer, detail::S::Reliable, false},
    {66, "MechanismStatePacket", 86, 86, detail::D::ServerToClient, detail::S::None, false},
}};

// The catalogue entry of a type, or null for 0 and types above 66. Unused types have an entry
// whose used() is false.
constexpr const MessageSpec* find_message_spec(std::uint8_t type) {
    // The range test comes before the indexing, so any type byte taken from a message may be
    // passed in: 255 gives null, while 22 gives a row that the caller still has to test with
    // used().
    return type >= kFirstMessageType && type <= kLastMessageType ? &kMessageCatalogue[type] : nullptr;
}

// Exact size of a fixed-size type (the smallest size for type 18).
constexpr std::uint32_t message_size(MessageType type) {
    // Indexes without a range test, so the type has to lie within 0 to 66; an unused one gives 0.
    // In WireRecord this runs at compile time, where an index outside the table is a compile
    // error.
    return kMessageCatalogue[static_cast<std::uint8_t>(type)].min_size;
}

// How one message leaves the client. client_send_route fills it with either channel 1 and true or
// channel 0 and false.
struct SendRoute {
    std::uint8_t channel;
    bool reliable;
};

// Channel and reliability of a message the client sends; none for types the client never sends.
// Snapshots go reliable on channel 1 while the forced-reliable count is above zero.
std::optional<SendRoute> client_send_route(MessageType type, bool snapshot_forced_reliable = false);

// Why the classifier drops a message.
enum class MessageVerdict : std::uint8_t {
    // The failures below follow the order in which classify_message tests for them. A message with
    // both a wrong version and a wrong size is therefore reported as BadVersion.
    Accepted,
    TooShort,     // fewer than 7 bytes
    BadMagic,     // not "QAVO"
    BadVersion,   // not 38
    UnknownType,  // 0 or above 66
    UnusedType,   // 6, 7, 22, 47
    WrongSize,    // not the size (or range) of the type
};

// Returns a string literal, so the pointer stays valid and must not be freed. A value outside the
// enum gives "unknown".
const char* message_verdict_name(MessageVerdict verdict);

struct MessageClass {
    // Starts as a failure, so a result that was never filled in does not count as accepted.
    MessageVerdict verdict = MessageVerdict::TooShort;
    // Stays 0 when fewer than 7 bytes arrived. With BadMagic or BadVersion it holds whatever byte
    // 6 was, which need not be a type of this protocol.
    std::uint8_t type = 0;  // the header's type byte when the header could be read
    // Points into the static catalogue, so it stays valid after the message buffer is gone. It is
    // null with every failing verdict, so test accepted() before using it.
    const MessageSpec* spec = nullptr;  // set when accepted

    bool accepted() const { return verdict == MessageVerdict::Accepted; }
};

// Checks header and size of one received message against the catalogue. Type 18 is only checked
// for its size range here; its body is checked by decode_resource_event_message.
MessageClass classify_message(const void* data, std::size_t size) noexcept;

#pragma pack(push, 1)

// The fields sit at offsets 0, 4 and 6, where classify_message reads them. Without the packing,
// the alignment of version would round the size up to 8 and move the fields that follow the header
// in each record.
struct PacketHeader {
    char magic[4];
    std::uint16_t version;
    std::uint8_t type;
};

// The magic is copied character by character because an array cannot be initialised from another
// array.
constexpr PacketHeader make_header(MessageType type) {
    return PacketHeader{{kPacketMagic[0], kPacketMagic[1], kPacketMagic[2], kPacketMagic[3]},
                        kProtocolVersion, static_cast<std::uint8_t>(type)};
}

// Bytes marked "not read" or "reserved" are zero in what the client sends.

struct ClientHelloPacket {
    // Links the struct to its catalogue row; WireRecord, make_message and read_message all read
    // it. Being static, it adds no bytes to the record.
    static constexpr MessageType kType = MessageType::ClientHello;
    // Has to stay the first member in every record, since header_matches and classify_message
    // expect it at offset 0.
    PacketHeader header;
    std::uint32_t hello_format;       // 1
    char device_key_id[33];           // 32 lowercase hex characters and a NUL
    char player_name[17];             // NUL-terminated, zero-padded
    std::uint8_t device_public_key[64];
    std::uint8_t hello_flags;         // 1
    // Reserved bytes still count towards the size: 7 + 4 + 33 + 17 + 64 + 1 + 2 + 1 = 129.
    std::uint16_t reserved0;
    std::uint8_t reserved1;
};

struct WelcomePacket {
    static constexpr MessageType kType = MessageType::Welcome;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t unused;
    std::uint64_t server_time_ms;
    std::uint64_t session_epoch;
};

// Bits of RemoteSnapshotPacket::movement_flags.
inline constexpr std::uint16_t kMoveLocomotionActive = 1u << 0;
// The kMove flags are masks to be combined with |, while the two constants ending in Shift are bit
// positions.
inline constexpr std::uint16_t kMoveMoving = 1u << 1;
inline constexpr std::uint16_t kMoveRising = 1u << 2;
inline constexpr std::uint16_t kMoveFalling = 1u << 3;
inline constexpr std::uint16_t kMoveDiving = 1u << 4;
// Bits 5 to 8, read as (flags >> 5) & 0xF. Flags 0x0062 hold kMoveMoving and the value 3 here. A
// value above 15 would spill into the climb bits.
inline constexpr int kMoveActionShift = 5;  // 4 bits
// Bits 9 to 12, directly below kMoveCrouching, so a value above 15 would set that flag.
inline constexpr int kMoveClimbShift = 9;   // 4 bits
inline constexpr std::uint16_t kMoveCrouching = 1u << 13;

struct RemoteSnapshotPacket {
    static constexpr MessageType kType = MessageType::RemoteSnapshot;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t sequence;
    // Lies at offset 15 (7 + 4 + 4), which is not aligned for 8 bytes. Read and write such packed
    // fields by value; do not take an ordinary pointer or reference to them.
    std::uint64_t sender_time_ms;
    float position[3];
    float rotation[3];  // pitch, yaw, roll in degrees
    float velocity[3];
    float speed;
    std::uint8_t animation_state;
    std::uint8_t gait;
    std::uint16_t movement_flags;
};

struct PlayerJoinedPacket {
    static constexpr MessageType kType = MessageType::PlayerJoined;
    PacketHeader header;
    // Signed here but unsigned in WelcomePacket and RemoteSnapshotPacket, so convert explicitly
    // before comparing the two.
    std::int32_t player_id;
    // Keeps the record at 7 + 4 + 8 = 19 bytes. Dropping it would make read_message refuse the
    // message for its size.
    std::uint8_t unused[8];
};

struct PlayerLeftPacket {
    static constexpr MessageType kType = MessageType::PlayerLeft;
    PacketHeader header;
    std::int32_t player_id;
    std::uint8_t unused[8];
};

struct TickPacket {
    static constexpr MessageType kType = MessageType::Tick;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t tick_counter;
    std::uint64_t time_ms;
};

struct PlayerNamePacket {
    static constexpr MessageType kType = MessageType::PlayerName;
    PacketHeader header;
    std::int32_t player_id;
    // read_message copies this as it arrived and does not look for a NUL, so bound each read by
    // the array size.
    char name[17];
};

// Reason codes of DisconnectReasonPacket that end the session for good.
inline constexpr std::uint8_t kDisconnectBanned = 3;
inline constexpr std::uint8_t kDisconnectKicked = 4;
inline constexpr std::uint8_t kDisconnectServerFull = 5;
inline constexpr std::uint8_t kDisconnectInvalidPassword = 6;

struct DisconnectReasonPacket {
    static constexpr MessageType kType = MessageType::DisconnectReason;
    PacketHeader header;
    std::uint8_t reason_code;
    // Takes up all 161 bytes even for a short text, because the size of the message is fixed. As
    // with other received text, nothing here checks for a NUL.
    char reason_text[161];
};

struct WorldEnvironmentPacket {
    static constexpr MessageType kType = MessageType::WorldEnvironment;
    PacketHeader header;
    // The fields are not in order of size, so only the packing keeps them adjacent: 7 + 4 + 8 + 4
    // + 2 + 4 + 4 + 1 + 1 + 2 = 37.
    std::uint32_t packetRevision;
    std::uint64_t serverTimeMs;
    std::uint32_t day;
    std::uint16_t minuteOfDay;
    std::uint32_t minuteDurationMs;
    std::uint32_t transitionMs;
    std::uint8_t weather;
    std::uint8_t flags;
    std::uint16_t minuteProgressPermille;
};

struct WorldEnvironmentReportPacket {
    static constexpr MessageType kType = MessageType::WorldEnvironmentReport;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t revision;
    std::uint64_t time_ms;
    std::uint8_t read_back[4];
};

struct WorldItemPickupRequestPacket {
    static constexpr MessageType kType = MessageType::WorldItemPickupRequest;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t counter;
    std::uint64_t time_ms;
    // A 64-bit key beside the 32-bit item_id below, so the two need variables of different width.
    std::uint64_t world_item_key;
    std::uint32_t item_id;
};

struct SkinPacket {
    static constexpr MessageType kType = MessageType::Skin;
    PacketHeader header;
    std::int32_t player_id;
    std::uint32_t sequence;
    // Not read, but it holds skin_index at offset 23; removing it would shift the rest of the
    // record.
    std::uint64_t unused;
    std::uint8_t skin_index;
    std::uint8_t flags;
    std::uint16_t kind;
};

struct BodyHeadPacket {
    static constexpr MessageType kType = MessageType::BodyHead;
    PacketHeader header;
    std::int32_t player_id;
    std::uint32_t sequence;
    std::uint64_t unused;
    // Up to this point the layout equals SkinPacket. Two index bytes follow instead of one, which
    // makes 28 bytes against 27 and puts flags one byte later.
    std::uint8_t body_index;
    std::uint8_t head_index;
    std::uint8_t flags;
    std::uint16_t kind;
};

struct VoiceSessionTicketPacket {
    static constexpr MessageType kType = MessageType::VoiceSessionTicket;
    PacketHeader header;
    std::uint32_t player_id;
    std::uint64_t session_value;
    std::uint8_t unused0[8];
    std::uint16_t voice_port;
    std::uint8_t flags;  // bit 0 voice enabled
    std::uint8_t unused1;
    // This and the next field are plain bytes, so the little-endian rule for numbers does not
    // touch them.
    std::uint8_t first_session_value[16];
    std::uint8_t second_session_value[16];
};

struct VoicePeerStatePacket {
    static constexpr MessageType kType = MessageType::VoicePeerState;
    PacketHeader header;
    std::int32_t player_id;
    std::uint8_t unused0[12];
    std::uint8_t voice_mode;
    std::uint8_t second_mode;
    // Test the bits one by one and not the whole value: for the local player 0x5 means allowed and
    // muted at once.
    std::uint16_t flags;  // local player: bit 0 allowed, bit 2 muted, bit 3 push-to-talk
    std::uint8_t unused1[4];
    float hearing_range;
    float gain;
};

inline constexpr std::uint16_t kLabelHasText = 1u << 1;

struct PlayerLabelPacket {
    static constexpr MessageType kType = MessageType::PlayerLabel;
    PacketHeader header;
    std::int32_t player_id;
    std::uint32_t sequence;
    std::uint16_t flags;
    std::uint8_t extra[4];  // passed through with the label
    // Starts at offset 21 (7 + 4 + 4 + 2 + 4) and fills the rest of the 118 bytes. Bound reads by
    // the array size, as no NUL is checked for on receipt.
    char text[97];
};

// A mask for the flags of DeviceIdentityChallengePacket. The answer has the same size either way,
// since DeviceIdentityProofPacket contains the password_proof field whether or not it was asked
// for.
inline constexpr std::uint8_t kChallengeWantsPasswordProof = 1u << 0;

struct DeviceIdentityChallengePacket {
    static constexpr MessageType kType = MessageType::DeviceIdentityChallenge;
    PacketHeader header;
    std::uint64_t challenge_id;
    std::uint8_t unused[8];
    // Exactly 24 characters, the length normalize_server_id accepts, with no NUL inside the array.
    // Build a string from it with an explicit length.
    char server_id[24];
    std::uint8_t terminator;
    std::uint8_t nonce[32];
    std::uint8_t flags;
    std::uint8_t reserved[3];
};

struct DeviceIdentityProofPacket {
    static constexpr MessageType kType = MessageType::DeviceIdentityProof;
    PacketHeader header;
    // Same width and offset as challenge_id in the challenge, directly after the header.
    std::uint64_t challenge_id;
    std::uint8_t signature[64];
    // 32 bytes, the size of the Digest32 that build_join_password_proof returns.
    std::uint8_t password_proof[32];
};

#pragma pack(pop)

// Changing the size of a field breaks the build here and not the exchange with the other end. For
// WelcomePacket the sum is 7 + 4 + 4 + 8 + 8 = 31. Swapping two fields keeps the sum, so these
// lines do not catch a wrong order.
static_assert(sizeof(PacketHeader) == 7);
static_assert(sizeof(ClientHelloPacket) == 129);
static_assert(sizeof(WelcomePacket) == 31);
static_assert(sizeof(RemoteSnapshotPacket) == 67);
static_assert(sizeof(PlayerJoinedPacket) == 19);
static_assert(sizeof(PlayerLeftPacket) == 19);
static_assert(sizeof(TickPacket) == 23);
static_assert(sizeof(PlayerNamePacket) == 28);
static_assert(sizeof(DisconnectReasonPacket) == 169);
static_assert(sizeof(WorldEnvironmentPacket) == 37);
static_assert(sizeof(WorldEnvironmentReportPacket) == 27);
static_assert(sizeof(WorldItemPickupRequestPacket) == 35);
static_assert(sizeof(SkinPacket) == 27);
static_assert(sizeof(BodyHeadPacket) == 28);
static_assert(sizeof(VoiceSessionTicketPacket) == 63);
static_assert(sizeof(VoicePeerStatePacket) == 39);
static_assert(sizeof(PlayerLabelPacket) == 118);
static_assert(sizeof(DeviceIdentityChallengePacket) == 84);
static_assert(sizeof(DeviceIdentityProofPacket) == 111);

// A wire record: trivially copyable, exactly the catalogue size of its type.
template <class T>
concept WireRecord = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> &&
                     requires { T::kType; } && sizeof(T) == message_size(T::kType) &&
                     kMessageCatalogue[static_cast<std::uint8_t>(T::kType)].fixed_size();

// The assertions above compare with literal numbers; this one compares with the catalogue, so the
// struct and its row cannot drift apart. A new record belongs in both lists, because the concept
// is otherwise tested only where a template uses it.
static_assert(WireRecord<ClientHelloPacket> && WireRecord<WelcomePacket> &&
              WireRecord<RemoteSnapshotPacket> && WireRecord<PlayerJoinedPacket> &&
              WireRecord<PlayerLeftPacket> && WireRecord<TickPacket> && WireRecord<PlayerNamePacket> &&
              WireRecord<DisconnectReasonPacket> && WireRecord<WorldEnvironmentPacket> &&
              WireRecord<WorldEnvironmentReportPacket> && WireRecord<WorldItemPickupRequestPacket> &&
              WireRecord<SkinPacket> && WireRecord<BodyHeadPacket> &&
              WireRecord<VoiceSessionTicketPacket> && WireRecord<VoicePeerStatePacket> &&
              WireRecord<PlayerLabelPacket> && WireRecord<DeviceIdentityChallengePacket> &&
              WireRecord<DeviceIdentityProofPacket>);

// True when the bytes start with magic "QAVO", version 38 and the given type.
bool header_matches(const void* data, std::size_t size, MessageType type) noexcept;

// A zeroed record with its header filled in.
template <WireRecord T>
T make_message() noexcept {
    T message;
    // Fields the caller leaves alone go out as zero and not as leftover stack bytes, which is what
    // reserved and unread fields need.
    std::memset(&message, 0, sizeof message);
    // Has to come after the memset, which would clear the header again.
    message.header = make_header(T::kType);
    return message;
}

// Copies a received message into its record: false unless the size is exact and the header
// (magic, version, type) matches.
template <WireRecord T>
bool read_message(const void* data, std::size_t size, T& out) noexcept {
    // The size is tested first, so the copy below never reads past the buffer. On false, out keeps
    // its former content. Type 18 cannot be read this way, because WireRecord asks for a fixed
    // size.
    if (data == nullptr || size != sizeof(T) || !header_matches(data, size, T::kType)) return false;
    // Copied and not cast, since the buffer may have any alignment. Afterwards out no longer
    // depends on the buffer.
    std::memcpy(&out, data, sizeof(T));
    return true;
}

// The span refers to message itself without a copy, so message has to outlive it. A temporary also
// binds to this parameter, and a span kept from such a call dangles once the full expression ends.
template <WireRecord T>
std::span<const std::uint8_t, sizeof(T)> message_bytes(const T& message) noexcept {
    return std::span<const std::uint8_t, sizeof(T)>(reinterpret_cast<const std::uint8_t*>(&message),
                                                    sizeof(T));
}

}  // namespace VekMP
