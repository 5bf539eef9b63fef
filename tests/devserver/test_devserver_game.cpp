// The devserver's game side: control commands, handshake refusals, relays, plain UDP errors and
// vekmp-protect, and the messages of a port in use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dataprotect/dataprotect.hpp"
#include "platform/net/udp.hpp"
#include "protocol/join_proof.hpp"
#include "tests/mod/session/session_test_support.hpp"
#include "tools/devserver/udp_server.hpp"

using namespace VekMP;
using vektest::Player;
using vektest::pump_until;

namespace {

// Port 0 lets the system choose free ports, so servers of parallel tests do not collide; the tests
// read the real ports from the returned object. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value, so a server that is not ready is still returned.
std::unique_ptr<vektest::DevServer> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", "0", "--udp-port", "0", "--control", "0", "--server-id",
                                     vektest::kServerId};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<vektest::DevServer>(args);
    EXPECT_TRUE(server->ready()) << server->output();
    return server;
}

// A bare ENet client that speaks raw bytes.
struct RawClient {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    explicit RawClient(int port) {
        enet_initialize();
        // Without a local address this is a client host. It has one peer and three channels, and
        // the zeros leave the bandwidth unlimited.
        host = enet_host_create(nullptr, 1, 3, 0, 0);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = static_cast<enet_uint16>(port);
        // This only starts the connection. The handshake advances while the host is serviced, so a
        // test calls wait for the connect event before it sends.
        peer = enet_host_connect(host, &address, 3, 0);
    }
    ~RawClient() {
        // The peer belongs to the host and goes with it.
        if (host) enet_host_destroy(host);
    }
    // Services until an event of the type arrives; its data (disconnect) or the packet bytes.
    std::optional<std::vector<std::uint8_t>> wait(ENetEventType type, std::uint32_t* data = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        ENetEvent event{};
        while (std::chrono::steady_clock::now() < end) {
            // Nothing received and a service error are treated alike: try again until the five
            // seconds are over.
            if (enet_host_service(host, &event, 10) <= 0) continue;
            std::vector<std::uint8_t> bytes;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // The bytes are copied first, because destroying the packet frees its data.
                bytes.assign(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
            }
            // Events of other types are dropped, so waiting for a disconnect throws away packets
            // that arrive before it.
            if (event.type == type) {
                if (data) *data = event.data;
                // A connect or disconnect returns an empty vector, which still counts as a value;
                // only a timeout gives nullopt. Tests therefore check the optional and not its
                // size.
                return bytes;
            }
        }
        return std::nullopt;
    }
    void send(const void* bytes, std::size_t size) {
        // The message goes out reliably on channel 1. enet_peer_send only queues it, and the flush
        // below sends it without waiting for the next service call.
        enet_peer_send(peer, 1, enet_packet_create(bytes, size, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
};

}  // namespace

TEST(DevServerControl, CommandsAndErrors) {
    auto server = start();
    EXPECT_EQ(server->control("ping"), "ok pong");
    EXPECT_EQ(server->control("list"), "ok");
    EXPECT_EQ(server->control("kick 9 4 bye"), "error no such player");
    // An unknown command followed by a player number gets the reply about the player, the same as
    // a kick of a missing one.
    EXPECT_EQ(server->control("bogus 1"), "error no such player");
    EXPECT_EQ(server->control(""), "error empty");
    // With no entries the reply keeps its trailing space, unlike that of list.
    EXPECT_EQ(server->control("udp-list"), "ok ");
}

TEST(DevServerHandshake, RefusesAHelloWhoseKeyIdDoesNotMatchItsKey) {
    auto server = start();
    RawClient client(server->game_port);
    ASSERT_TRUE(client.wait(ENET_EVENT_TYPE_CONNECT));
    auto hello = make_message<ClientHelloPacket>();
    hello.hello_format = 1;
    hello.hello_flags = 1;
    // The id is plain filler and does not belong to the public key, whose first byte is set below.
    std::memset(hello.device_key_id, 'a', 32);
    std::memcpy(hello.player_name, "Mallory", 7);
    hello.device_public_key[0] = 1;
    client.send(&hello, sizeof hello);
    std::uint32_t data = 0;
    ASSERT_TRUE(client.wait(ENET_EVENT_TYPE_DISCONNECT, &data));
    // The refusal code travels in the data field of ENet's disconnect event. A rejected proof ends
    // with the same 2, so the log line is what tells the two cases apart.
    EXPECT_EQ(data, 2u);
    EXPECT_TRUE(server->wait_for_line("hello-rejected player=1", 1000));
}

TEST(DevServerHandshake, RefusesAProofWithABadSignature) {
    auto server = start();
    vektest::TempDir dir;
    auto identity = vektest::make_identity(dir.path());
    RawClient client(server->game_port);
    ASSERT_TRUE(client.wait(ENET_EVENT_TYPE_CONNECT));
    auto hello = make_message<ClientHelloPacket>();
    hello.hello_format = 1;
    hello.hello_flags = 1;
    // The id and the public key come from one real identity, so the hello is accepted and the
    // refusal has to come from the proof.
    std::memcpy(hello.device_key_id, device_identity_key_id(*identity).data(), 32);
    std::memcpy(hello.player_name, "Mallory", 7);
    std::memcpy(hello.device_public_key, device_identity_public_key(*identity).data(), 64);
    client.send(&hello, sizeof hello);
    const auto challenge_bytes = client.wait(ENET_EVENT_TYPE_RECEIVE);
    DeviceIdentityChallengePacket challenge;
    // The optional is tested first, so a timeout fails the assertion instead of reading a missing
    // packet.
    ASSERT_TRUE(challenge_bytes && read_message(challenge_bytes->data(), challenge_bytes->size(), challenge));
    EXPECT_EQ(std::string(challenge.server_id, 24), vektest::kServerId);
    EXPECT_EQ(challenge.flags, 0) << "no password configured";
    auto proof = make_message<DeviceIdentityProofPacket>();
    // The proof names the server's challenge, which leaves the signature as the wrong part. The
    // reason in the log line below confirms that it was refused for this.
    proof.challenge_id = challenge.challenge_id;
    proof.signature[5] = 1;
    client.send(&proof, sizeof proof);
    std::uint32_t data = 0;
    ASSERT_TRUE(client.wait(ENET_EVENT_TYPE_DISCONNECT, &data));
    EXPECT_EQ(data, 2u);
    EXPECT_TRUE(server->wait_for_line("proof-rejected player=1 reason=signature", 1000));
}

TEST(DevServerRelay, SnapshotsCarryTheSendersIdAndKickEndsTheSession) {
    auto server = start();
    Player a("Alice", static_cast<std::uint16_t>(server->game_port));
    Player b("Bob", static_cast<std::uint16_t>(server->game_port));
    // Each session must know the other's name before the relay is tried, or the snapshot could be
    // sent before Bob has joined.
    ASSERT_TRUE(pump_until({&a, &b}, [&] {
        return a.session.player_names.size() == 1 && b.session.player_names.size() == 1;
    })) << server->output();
    EXPECT_NE(server->control("list").find(":welcomed:Alice:"), std::string::npos);

    // Alice's own snapshot (player id 0 on the wire) reaches Bob with Alice's id.
    auto snapshot = make_message<RemoteSnapshotPacket>();
    snapshot.sequence = 5;
    // Flags of 0 make this an unreliable packet. ENet takes ownership once enet_peer_send returns
    // 0, so it is not destroyed here.
    ENetPacket* packet = enet_packet_create(&snapshot, sizeof snapshot, 0);
    ASSERT_EQ(enet_peer_send(a.session.enet_peer, 0, packet), 0);
    enet_host_flush(a.session.enet_host);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return !b.services.applied.empty(); })) << server->output();
    EXPECT_EQ(b.services.applied[0].record_id, a.session.player_id);
    EXPECT_EQ(b.services.applied[0].sequence, 5u);

    // Any message to one player: the server makes the header, the body follows as given.
    std::vector<std::vector<std::uint8_t>> got;
    // The handler is set before the command is given, so the message cannot arrive unnoticed. It
    // copies the bytes so they can be examined after it returns.
    b.session.message_handlers[63] = [&](ServerSession&, const std::uint8_t* data, std::size_t size, std::uint8_t) {
        got.emplace_back(data, data + size);
    };
    const std::string body = "01000000" + std::string(40, '0');  // player 1, then zeros: 31 bytes in all
    // The reply counts the header as well: 7 bytes of header and 24 of body (4 for the player, 20
    // zeros) make 31.
    EXPECT_EQ(server->control("message " + std::to_string(b.session.player_id) + " 63 " + body), "ok 31");
    // Type 300 does not fit the single type byte, and in the next command 'g' is not a hex digit.
    // Both are answered with an error.
    EXPECT_EQ(server->control("message " + std::to_string(b.session.player_id) + " 300 00"), "error bad message");
    EXPECT_EQ(server->control("message " + std::to_string(b.session.player_id) + " 63 0g"), "error bad message");
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return !got.empty(); })) << server->output();
    ASSERT_EQ(got[0].size(), 31u);
    EXPECT_EQ(std::string(got[0].begin(), got[0].begin() + 4), "QAVO");
    // Byte 6 is the type, the last of the header. Byte 7 is the first of the body, the 1 of
    // "01000000".
    EXPECT_EQ(got[0][6], 63);
    EXPECT_EQ(got[0][7], 1);

    // Kick with reason 4: terminal for Alice, Bob sees her leave.
    a.session.disconnect_status_path = "/s/disconnect-a.json";
    // Taken before the kick, because the checks on Bob's side still need the id after Alice's
    // session has ended.
    const std::uint32_t alice = a.session.player_id;
    // Everything after the reason number is the message, spaces included, and it has to reach
    // Alice's status unchanged.
    EXPECT_EQ(server->control("kick " + std::to_string(alice) + " 4 too noisy"), "ok");
    // Waits for both ends: Alice's disconnect must be final, and Bob must have recorded her
    // departure and removed her from his registry.
    ASSERT_TRUE(pump_until({&a, &b}, [&] {
        return a.session.terminal_disconnect && b.session.departed_player_ids.count(alice) == 1 &&
               b.session.registry.list_remote_player_ids().empty();
    })) << server->output();
    ASSERT_EQ(a.services.status_writes.size(), 1u);
    EXPECT_EQ(a.services.status_writes[0].code, 4);
    EXPECT_EQ(a.services.status_writes[0].message, "too noisy");
    EXPECT_TRUE(a.services.logged("server disconnected client: too noisy"));
}

// The server's walkers: players of its own that join every welcomed player (one who comes later too)
// with their names and walk, each a stream of snapshots; fewer walkers leave, too many are refused.
TEST(DevServerWalkers, JoinEveryPlayerWalkAndLeave) {
    auto server = start({"--walkers", "3"});
    Player a("Alice", static_cast<std::uint16_t>(server->game_port));
    // Counts a walker only when its name and its player state are both there. Walker ids run
    // upwards from 1000000, so a count of 3 looks at 1000000 to 1000002.
    const auto walkers_known = [](Player& p, std::size_t count) {
        std::size_t named = 0;
        for (std::uint32_t id = 1000000; id < 1000000 + count; ++id)
            named += p.session.player_names.count(id) == 1 && p.session.registry.find_player_state(id) != nullptr;
        return named == count;
    };
    ASSERT_TRUE(pump_until({&a}, [&] { return walkers_known(a, 3); })) << server->output();
    // Names count from 1 while ids count from 1000000, so the second id is Walker2.
    EXPECT_EQ(a.session.player_names[1000001], u"Walker2");
    Player b("Bob", static_cast<std::uint16_t>(server->game_port));
    // Bob joins after the walkers have started, so this covers the late player. Alice's four names
    // are the three walkers and Bob. Thirty snapshots give each of the three streams room to reach
    // the minimum of three checked below.
    ASSERT_TRUE(pump_until({&a, &b}, [&] {
        return walkers_known(b, 3) && b.services.applied.size() >= 30 && a.session.player_names.size() == 4;
    })) << server->output();
    // Each walker's stream: its sequences go up.
    for (std::uint32_t id = 1000000; id < 1000003; ++id) {
        // Snapshots of all walkers arrive mixed in one list, so they are sorted out by id first.
        // Within one stream each sequence must be greater than the one before; a repeated number
        // fails too.
        std::vector<std::uint32_t> sequences;
        for (const auto& applied : b.services.applied)
            if (applied.record_id == id) sequences.push_back(applied.sequence);
        ASSERT_GE(sequences.size(), 3u) << id;
        for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_GT(sequences[i], sequences[i - 1]) << id;
    }

    // Going from 3 walkers to 1 removes the highest ids: 1000001 and 1000002 leave and 1000000
    // stays.
    EXPECT_EQ(server->control("walkers 1"), "ok 1");
    ASSERT_TRUE(pump_until({&a, &b}, [&] {
        return b.session.departed_player_ids.count(1000001) == 1 && b.session.departed_player_ids.count(1000002) == 1 &&
               b.session.registry.find_player_state(1000000) != nullptr;
    })) << server->output();
    // One more than the limit of 256, so the refusal is tested right at its edge.
    EXPECT_EQ(server->control("walkers 257"), "error at most 256 walkers");
    EXPECT_EQ(server->control("walkers"), "error usage walkers N");
}

TEST(DevServerUdp, AnswersUnknownMessagesWithError) {
    auto server = start();
    Platform::UdpSocket socket;
    ASSERT_TRUE(socket.open());
    const Platform::Ipv4Endpoint to{0x7F000001u, static_cast<std::uint16_t>(server->udp_port)};
    const std::string text = R"({"type":"SNAPSHOT","playerId":0})";  // before any HELLO
    ASSERT_EQ(socket.send_to(to, text.data(), text.size()), Platform::UdpResult::ok);
    // A lost or missing answer gives no sign over UDP, so the wait is bounded to fail the test
    // rather than hang it.
    ASSERT_TRUE(socket.wait_readable(3000));
    char buf[512];
    std::size_t n = 0;
    Platform::Ipv4Endpoint from;
    ASSERT_EQ(socket.receive_from(buf, sizeof buf, n, from), Platform::UdpResult::ok);
    // The received text has no terminating zero, so its length has to come from n.
    EXPECT_EQ(std::string(buf, n), R"({"type":"ERROR","message":"unexpected message"})");
}

TEST(DevServerUdp, ReplacesThePlayerIdOfRelayedSnapshots) {
    using VekMP::DevServer::replace_player_id;
    // Only the number is replaced and the text around it stays byte for byte. In the second case
    // the whole of -1.5e3, with sign, fraction and exponent, becomes 12 while the spaces around
    // the colon remain.
    EXPECT_EQ(replace_player_id(R"({"playerId":0,"x":1})", 7), R"({"playerId":7,"x":1})");
    EXPECT_EQ(replace_player_id(R"({"playerId" : -1.5e3})", 12), R"({"playerId" : 12})");
    // Without a playerId, or with one that is not a number, there is no result at all rather than
    // the unchanged text.
    EXPECT_FALSE(replace_player_id(R"({"x":1})", 7).has_value());
    EXPECT_FALSE(replace_player_id(R"({"playerId":"a"})", 7).has_value());
}

TEST(VekmpProtect, PrintsASecretThatOpensOnlyForItsServer) {
    vektest::TempDir dir;
    // XDG_DATA_HOME sends the tool's data to the temporary directory, and the DataProtector below
    // opens VekMultiplayer inside it. Both must use the same place for the secret to open again.
    // The space in "pa ss" checks that the whole line is taken, without its newline.
    const std::string cmd = "printf 'pa ss\\n' | XDG_DATA_HOME=" + dir.path().string() + " " + VEK_BIN_DIR +
                            "/vekmp-protect --server-id 0123456789ABCDEF01234567";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    EXPECT_EQ(::pclose(p), 0);
    std::string hex(buf);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::vector<std::uint8_t> blob;
    // Two hex digits make one byte, so "0a" becomes 10.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) blob.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    Platform::DataProtector protector(dir.path() / "VekMultiplayer");
    // The entropy is the prefix followed by the server id, which ties the secret to one server.
    // The second attempt differs from the id given to the tool only in its last digit, apart from
    // case, and must fail.
    const auto plain = protector.unprotect(blob.data(), blob.size(), std::string(kJoinSecretEntropyPrefix) + vektest::kServerId);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "pa ss");
    EXPECT_FALSE(protector.unprotect(blob.data(), blob.size(),
                                     std::string(kJoinSecretEntropyPrefix) + "0123456789abcdef0123456f"));
    const std::string bad = "printf 'x\\n' | " + std::string(VEK_BIN_DIR) + "/vekmp-protect --server-id 12 2>/dev/null";
    // An id of two characters is refused. The status of a shell pipeline is that of its last
    // command, so this is the tool's own exit code.
    EXPECT_NE(std::system(bad.c_str()), 0);
}

// A port that is taken: the devserver ends at once and names the port, the address and the reason.
TEST(DevServerStart, APortInUseIsNamedWithItsReason) {
    Platform::UdpSocket udp;
    std::string error;
    // Binding to port 0 takes any free port, and local_endpoint tells which. The socket stays open
    // to the end of the test, which keeps the port occupied for every case.
    ASSERT_TRUE(udp.open(&error) && udp.bind({0x7F000001u, 0}, &error)) << error;
    const int taken_udp = udp.local_endpoint()->port;
    // Close-on-exec keeps this socket out of the processes started by popen, so only the test
    // itself holds the port.
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    // The bind was made with port 0, so the real number is known only after getsockname. It comes
    // in network byte order.
    const int taken_tcp = ntohs(address.sin_port);
    vektest::TempDir resources;
    const std::string u = std::to_string(taken_udp), t = std::to_string(taken_tcp);
    // UDP and TCP ports are separate, so the game, udp and voice cases use the UDP number, and
    // control and http the TCP one. The game port is 0 in the udp, voice and control cases, so it
    // cannot be the one that fails.
    struct Case {
        std::string options;
        std::string message;
    } cases[] = {
        {"--port " + u, "game port " + u + " on 127.0.0.1 cannot be bound: Address already in use"},
        {"--port 0 --udp-port " + u, "udp port " + u + " on 127.0.0.1 cannot be bound: Address already in use"},
        {"--port 0 --voice-port " + u, "voice port " + u + " on 127.0.0.1 cannot be bound: Address already in use"},
        {"--port 0 --control " + t, "control port " + t + " on 127.0.0.1 cannot be bound: Address already in use"},
        {"--http-port " + t + " --resources " + resources.path().string(),
         "http port " + t + " on 127.0.0.1 cannot be bound: Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // popen reads standard output only, so standard error is joined to it to catch the message
        // in either.
        const std::string command = std::string(VEK_BIN_DIR) + "/vekmp-devserver " + c.options + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string output;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
        // Reading up to the end of the output comes first, so the process is not blocked on a full
        // pipe while pclose waits for it.
        const int status = ::pclose(p);
        // WIFEXITED tells a normal exit with status 1 from an end by a signal, which would not
        // count as a clean refusal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
        EXPECT_NE(output.find("vekmp-devserver: error " + c.message), std::string::npos) << output;
    }
    ::close(tcp);
}
