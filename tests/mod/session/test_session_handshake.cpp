// The handshake senders, forwarding and acknowledgements against an in-process ENet host, and the
// connection keeper's timing on a test clock.
#include <gtest/gtest.h>

#include <cstring>

#include "mod/session/server_session.hpp"
#include "platform/keystore/keystore.hpp"
#include "protocol/join_proof.hpp"
#include "session_test_support.hpp"

using namespace VekMP;
using vektest::Player;

namespace {

// A scripted server: one ENet host on loopback that records what it receives.
struct ScriptedServer {
    // Owned here and destroyed in the destructor, which also frees its peers, so client must not
    // be used after the server goes out of scope.
    ENetHost* host = nullptr;
    // Null until service() has seen a connect event. send() uses it unchecked, so the tests first
    // wait for the client's hello, which can only arrive after that event.
    ENetPeer* client = nullptr;
    // Whole messages in order of arrival. Nothing clears the list, so count() covers the server's
    // whole life.
    std::vector<std::vector<std::uint8_t>> received;
    // Stays empty until a disconnect event arrives, so has_value() means the peer is gone and the
    // value is the data sent along with it.
    std::optional<std::uint32_t> disconnect_data;

    ScriptedServer() {
        enet_initialize();
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        // Port 0 lets the system choose a free port, so two servers can live in one test. port()
        // reads the chosen one back from the host.
        address.port = 0;
        host = enet_host_create(&address, 4, 3, 0, 0);
    }
    ~ScriptedServer() {
        if (host) enet_host_destroy(host);
    }
    std::uint16_t port() const { return host->address.port; }
    // Takes events until none is left. The last call waits up to 1 ms for another one, which also
    // keeps run_until() from spinning at full speed.
    void service() {
        ENetEvent event{};
        while (enet_host_service(host, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) client = event.peer;
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) disconnect_data = event.data;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                // The bytes are copied because ENet hands a received packet over to the receiver,
                // who has to destroy it, and its data goes with it.
                received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
            }
        }
    }
    // Sends the object's bytes as they lie in memory, so T has to be a plain message struct whose
    // layout is the wire format. Channel 1 and the reliable flag make messages arrive in the order
    // they were sent.
    template <typename T>
    void send(const T& message) {
        enet_peer_send(client, 1, enet_packet_create(&message, sizeof message, ENET_PACKET_FLAG_RELIABLE));
        // The flush puts the packet on the wire now. Otherwise it would wait for the next
        // service(), which some tests do not call before they pump the client.
        enet_host_flush(host);
    }
    // The last received message of a type.
    std::optional<std::vector<std::uint8_t>> last(std::uint8_t type) const {
        // Goes from the newest back. The type is the byte at index 6, the last of the 7 header
        // bytes: an event that starts 'Q', 'A', 'V', 'O', 38, 0, 18 has type 18. The size check
        // comes first so that a shorter message is skipped and not read past its end.
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->size() >= 7 && (*it)[6] == type) return *it;
        return std::nullopt;
    }
    std::size_t count(std::uint8_t type) const {
        std::size_t n = 0;
        // The whole condition is one bool, which adds 1 for a message of the type and 0 for
        // another or for one shorter than the header.
        for (const auto& m : received) n += m.size() >= 7 && m[6] == type;
        return n;
    }
};

// Drives both ends on the calling thread: one client pump, one server pass, then the condition.
// The limit runs on the real clock, not on the test clock in fixed_tick. With a condition that is
// never true it serves as a plain wait of timeout_ms, and the callers then ignore the result.
template <typename Pred>
bool run_until(ScriptedServer& server, Player& p, Pred pred, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        p.session.pump_enet_session();
        server.service();
        // Checked after the pass, so even a condition that already holds costs one pump. Tests
        // that count what a single pump does call pump_enet_session() directly instead.
        if (pred()) return true;
    }
    return false;
}

// Builds a challenge that passes the client's checks when the id is not 0 and the flags are 0 or
// 1. Tests that want a refusal spoil one field of it afterwards.
DeviceIdentityChallengePacket challenge_for(const std::string& server_id, std::uint64_t id, std::uint8_t flags) {
    auto c = make_message<DeviceIdentityChallengePacket>();
    c.challenge_id = id;
    // Copies exactly 24 characters and no terminator, so server_id must be at least that long.
    std::memcpy(c.server_id, server_id.data(), 24);
    // The nonce is the bytes 1 to 32, a fixed pattern that the proof test builds again to work out
    // the same digest.
    for (int i = 0; i < 32; ++i) c.nonce[i] = static_cast<std::uint8_t>(i + 1);
    c.flags = flags;
    return c;
}

}  // namespace

TEST(Handshake, HelloCarriesTheIdentityAndNeedsAServerId) {
    ScriptedServer server;
    // The name has exactly 16 characters, the case where a copy that is one too short or that
    // forgets the terminator would show. The checks below look at all 16 and at the zero in index
    // 16.
    Player p("Sixteen_Chars_Ok", server.port());
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    ClientHelloPacket hello;
    const auto bytes = *server.last(1);
    ASSERT_TRUE(read_message(bytes.data(), bytes.size(), hello));
    // The braces make a copy. EXPECT_EQ takes its arguments by reference, and a message field need
    // not be aligned for its type.
    EXPECT_EQ(std::uint32_t{hello.hello_format}, 1u);
    EXPECT_EQ(hello.hello_flags, 1);
    EXPECT_EQ(std::string(hello.device_key_id), device_identity_key_id(*p.session.device_identity));
    EXPECT_EQ(std::string(hello.player_name, 16), "Sixteen_Chars_Ok");
    EXPECT_EQ(hello.player_name[16], 0);
    EXPECT_EQ(0, std::memcmp(hello.device_public_key, device_identity_public_key(*p.session.device_identity).data(), 64));
    EXPECT_EQ(p.session.packets_sent, 1u);

    // Without a server id the hello is not sent and the peer is dropped at once.
    ScriptedServer second;
    Player q("Quinn", second.port());
    // Has to happen before the first pump, because the hello goes out by itself once the
    // connection stands.
    q.session.server_id.clear();
    ASSERT_TRUE(run_until(second, q, [&] { return q.services.logged("ENet hello send failed"); }));
    // Both outcomes count as dropped: the pointer already cleared, or still set on a peer that
    // ENet has reset.
    EXPECT_TRUE(q.session.enet_peer == nullptr || q.session.enet_peer->state == ENET_PEER_STATE_DISCONNECTED);
    // Gives a hello sent by mistake 200 ms to arrive. Without this wait the count of 0 below could
    // pass merely by being early.
    run_until(second, q, [] { return false; }, 200);
    EXPECT_EQ(second.count(1), 0u);
}

// Runs twice with a challenge that asks for the password proof. Without a loaded key the field has
// to be 32 zero bytes, with one it has to be the proof built over the same digest that is signed.
TEST(Handshake, ProofSignsTheChallengeAndCarriesThePasswordProof) {
    for (bool key_loaded : {false, true}) {
        ScriptedServer server;
        Player p("Alice", server.port());
        if (key_loaded) {
            // The key comes from the password and the server id together, so the expected value
            // further down derives it again from the same pair.
            p.session.join_credential = *derive_join_key("pw", vektest::kServerId);
            p.session.join_credential_loaded = true;
        }
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
        // Upper-case server id letters are the same id.
        std::string upper = vektest::kServerId;
        // The digest below is worked out with kServerId as it is configured. The signature
        // therefore only verifies if the client signs its own spelling of the id and not the
        // upper-case one from the challenge. The cast is needed because toupper is undefined for
        // negative char values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        server.send(challenge_for(upper, 0x1122334455667788ull, 1));
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
        DeviceIdentityProofPacket proof;
        const auto bytes = *server.last(59);
        ASSERT_TRUE(read_message(bytes.data(), bytes.size(), proof));
        EXPECT_EQ(std::uint64_t{proof.challenge_id}, 0x1122334455667788ull);
        Bytes32 nonce{};
        for (int i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
        const auto& identity = *p.session.device_identity;
        // Put together independently of the client from the challenge, the identity, the server id
        // and the name. If the client signed a different value for one of them, the digest would
        // differ and the verification fail.
        const Bytes32 digest = device_proof_digest(38, proof.challenge_id, nonce, device_identity_public_key(identity),
                                                   device_identity_key_id(identity), vektest::kServerId, "Alice");
        Bytes64 sig{};
        std::memcpy(sig.data(), proof.signature, 64);
        EXPECT_TRUE(Platform::verify_p256_signature(device_identity_public_key(identity), digest, sig));
        // Stays all zero when no key is loaded, which is then the expected content of the field.
        JoinKey expected{};
        if (key_loaded) expected = *build_join_password_proof(*derive_join_key("pw", vektest::kServerId), digest);
        EXPECT_EQ(0, std::memcmp(proof.password_proof, expected.data(), 32)) << "key loaded: " << key_loaded;
        EXPECT_TRUE(p.session.device_proof_sent);
        EXPECT_EQ(p.session.answered_challenge_id, std::uint64_t{proof.challenge_id});

        // A second challenge on the same connection is refused and disconnects.
        server.send(challenge_for(vektest::kServerId, 99, 0));
        ASSERT_TRUE(run_until(server, p, [&] { return server.disconnect_data.has_value(); }));
        EXPECT_EQ(*server.disconnect_data, 2u);
        EXPECT_EQ(server.count(59), 1u);
    }
}

// Each case starts from a valid challenge and spoils one field, so the refusal can be put down to
// that field.
TEST(Handshake, ChallengesThatFailTheirChecksAreRefused) {
    struct Case {
        const char* why;
        std::function<void(DeviceIdentityChallengePacket&)> spoil;
    };
    // The server id differs only in the last of its 24 characters, so comparing just a part of it
    // would not be enough. Flags 2 sets bit 1 alone; bit 0, the request for a password proof, is a
    // valid flag.
    const std::vector<Case> cases = {
        {"other server id", [](auto& c) { c.server_id[23] = 'f'; }},
        {"flags bit 1", [](auto& c) { c.flags = 2; }},
        {"reserved byte", [](auto& c) { c.reserved[2] = 1; }},
        {"terminator", [](auto& c) { c.terminator = 1; }},
        {"zero challenge id", [](auto& c) { c.challenge_id = 0; }},
    };
    for (const auto& c : cases) {
        // A refusal ends the connection, so each case needs a new server and a new player.
        ScriptedServer server;
        Player p("Alice", server.port());
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
        auto challenge = challenge_for(vektest::kServerId, 5, 0);
        c.spoil(challenge);
        server.send(challenge);
        ASSERT_TRUE(run_until(server, p, [&] { return server.disconnect_data.has_value(); })) << c.why;
        EXPECT_EQ(*server.disconnect_data, 2u) << c.why;
        EXPECT_EQ(server.count(59), 0u) << c.why;
        EXPECT_TRUE(p.services.logged("device identity challenge rejected; disconnecting")) << c.why;
    }
}

TEST(Handshake, AfterTheWelcomeNameForwardedEventsAndAcknowledgements) {
    ScriptedServer server;
    Player p("Alice", server.port());
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    server.send(challenge_for(vektest::kServerId, 5, 0));
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
    // Queued client events wait for the Welcome; a Welcome drops a pending environment report.
    for (int i = 0; i < 40; ++i) p.session.client_event_forward_queue.push_back({'Q', 'A', 'V', 'O', 38, 0, 18});
    // Set before the Welcome so that the check after the name message can see that the Welcome
    // cleared it.
    p.session.environment_ack_pending = true;
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 12;
    server.send(welcome);
    // The name goes out as a result of the Welcome, so its arrival shows that the Welcome has been
    // handled.
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(32).has_value(); }));
    PlayerNamePacket name;
    const auto bytes = *server.last(32);
    ASSERT_TRUE(read_message(bytes.data(), bytes.size(), name));
    EXPECT_EQ(std::int32_t{name.player_id}, 12);
    EXPECT_EQ(std::string(name.name), "Alice");
    EXPECT_FALSE(p.session.environment_ack_pending);
    // Set again now that the Welcome is past; this time the report has to go out and not be
    // dropped.
    p.session.environment_ack_pending = true;
    // Index 11 is the first byte after the 7 header bytes and the 4 bytes of the player id. The
    // mark 42 shows that the stored content is sent, while the id in bytes 7 to 10, which the test
    // never writes, has to come from the session.
    p.session.environment_ack_packet[11] = 42;

    ASSERT_TRUE(run_until(server, p, [&] { return server.count(18) == 40 && server.count(39) == 1; }))
        << server.count(18) << " events, " << server.count(39) << " acks, " << p.session.forwarded_client_events;
    EXPECT_EQ(p.session.forwarded_client_events, 40u);
    EXPECT_FALSE(p.session.environment_ack_pending);
    const auto ack = *server.last(39);
    std::uint32_t ack_player = 0;
    // The id starts at the odd offset 7, so it is copied out and not read through a pointer.
    std::memcpy(&ack_player, ack.data() + 7, 4);
    EXPECT_EQ(ack_player, 12u);
    EXPECT_EQ(ack[11], 42);

    p.session.position_ack_pending = true;
    p.session.position_ack_packet[11] = 7;
    ASSERT_TRUE(run_until(server, p, [&] { return server.count(62) == 1; }));
    EXPECT_EQ(p.session.position_acks_sent, 1u);
    EXPECT_FALSE(p.session.position_ack_pending);
    EXPECT_EQ((*server.last(62))[11], 7);
}

TEST(ConnectionKeeper, ConnectWindowTimeoutAndOneAttemptPerSecond) {
    // A port nobody answers on.
    Platform::UdpSocket silent;
    // The socket stays bound but is never read. The port is thus taken, and a connect to it gets
    // neither an answer nor a refusal, only silence until the timeout.
    silent.open();
    silent.bind({0x7F000001u, 0});
    Player p("Alice", silent.local_endpoint()->port);
    // The session reads its milliseconds from this value, so the test steps over the waits without
    // spending real time.
    p.services.fixed_tick = 100000;
    p.session.registry.find_or_create_player_state(4);
    EXPECT_TRUE(p.session.ensure_enet_connection());
    EXPECT_TRUE(p.services.logged("ENet client connecting"));
    ENetPeer* first = p.session.enet_peer;
    p.services.fixed_tick = 105000;
    EXPECT_TRUE(p.session.ensure_enet_connection()) << "still inside the 5000 ms window";
    // 105001 - 100000 = 5001, the first millisecond outside the window; the 5000 checked just
    // before still counts as inside.
    p.services.fixed_tick = 105001;
    EXPECT_FALSE(p.session.ensure_enet_connection());
    EXPECT_EQ(p.session.enet_peer, nullptr);
    EXPECT_EQ(p.session.last_reset_reason, "connect-timeout");
    // The mark moves to the moment of giving up, not to the start of the failed attempt. The pause
    // is counted from here: at 106000 only 999 ms have passed, at 106001 the full 1000.
    EXPECT_EQ(p.session.connect_attempt_ms, 105001u);
    p.services.fixed_tick = 106000;
    EXPECT_FALSE(p.session.ensure_enet_connection()) << "one attempt per second";
    p.services.fixed_tick = 106001;
    EXPECT_TRUE(p.session.ensure_enet_connection());
    EXPECT_NE(p.session.enet_peer, nullptr);
    (void)first;

    // Another transport makes the keeper answer false even though an ENet attempt has just been
    // started.
    p.session.transport = "rawudp";
    EXPECT_FALSE(p.session.ensure_enet_connection());
}

// A connection given up (timed out, or a peer no longer connected) forgets everything of that
// connection: the id, the proof, the clock, each remote player's stream.
TEST(ConnectionKeeper, AConnectionGivenUpForgetsItsSession) {
    Platform::UdpSocket silent;
    silent.open();
    silent.bind({0x7F000001u, 0});
    // The two ways to give up must leave the same state behind and differ only in the reason that
    // is recorded.
    for (const bool timed_out : {true, false}) {
        Player p("Alice", silent.local_endpoint()->port);
        p.services.fixed_tick = 100000;
        p.session.registry.find_or_create_player_state(4)->last_sequence = 40;
        ASSERT_TRUE(p.session.ensure_enet_connection());
        // A baseline, since the attempt itself already resets once or more. The check below then
        // asks for exactly one further reset.
        const int resets_at_attempt = p.services.connection_resets;
        EXPECT_GE(resets_at_attempt, 1) << "a new attempt starts without the old connection's state";
        // These values are set after the attempt has begun, because beginning it clears the
        // connection's state and would wipe them too early.
        p.session.player_id = 7;
        p.session.device_proof_sent = true;
        p.session.answered_challenge_id = 9;
        p.session.server_clock_known = true;
        const int effect_clears = p.services.effect_slot_clears;
        if (timed_out) {
            p.services.fixed_tick = 105001;
        } else {
            // Resets the peer on this side only, and ENet raises no event for that. The session
            // still holds its pointer, so the keeper has to notice from the peer's state.
            enet_peer_reset(p.session.enet_peer);
            // Only 500 ms after the attempt, so the connect window cannot be the reason.
            p.services.fixed_tick = 100500;
        }
        EXPECT_FALSE(p.session.ensure_enet_connection());
        EXPECT_EQ(p.session.last_reset_reason, timed_out ? "connect-timeout" : "peer-not-connected");
        EXPECT_EQ(p.session.player_id, 0u) << timed_out;
        EXPECT_FALSE(p.session.device_proof_sent) << timed_out;
        EXPECT_EQ(p.session.answered_challenge_id, 0u) << timed_out;
        EXPECT_FALSE(p.session.server_clock_known) << timed_out;
        EXPECT_FALSE(p.session.connected) << timed_out;
        EXPECT_EQ(p.session.peer_state, 0u) << timed_out;
        EXPECT_EQ(p.services.connection_resets, resets_at_attempt + 1) << timed_out;
        EXPECT_EQ(p.services.effect_slot_clears, effect_clears + 1) << timed_out;
        // Back to -1, which lies below every sequence number from 0 up, so the 40 of the old
        // connection no longer counts.
        EXPECT_EQ(p.session.registry.find_player_state(4)->last_sequence, -1.0) << timed_out;
        // In both cases the mark is the current tick, 105001 or 100500, so the pause before the
        // next attempt starts at the moment of giving up.
        EXPECT_EQ(p.session.connect_attempt_ms, *p.services.fixed_tick) << timed_out;
    }
}

// Each protocol violation of the handshake ends the connection at once with data 2.
TEST(Handshake, ViolationsDisconnectWithData2) {
    struct Case {
        const char* what;
        const char* line;
        // Brings the violation about on a connection whose hello has arrived. It gets the player
        // as well, because the third case has to pump both ends itself.
        std::function<void(ScriptedServer&, Player&)> act;
    };
    const std::vector<Case> cases = {
        {"a snapshot before the Welcome", "pre-Welcome packet rejected; disconnecting",
         [](ScriptedServer& s, Player&) { s.send(make_message<RemoteSnapshotPacket>()); }},
        {"a Welcome before the proof", "unauthenticated welcome rejected; disconnecting",
         [](ScriptedServer& s, Player&) {
             auto w = make_message<WelcomePacket>();
             // The id is a usable one, so that only the missing proof speaks against this Welcome.
             // The check below sees that the session did not take it over.
             w.player_id = 5;
             s.send(w);
         }},
        {"a second challenge", "device identity challenge rejected; disconnecting",
         [](ScriptedServer& s, Player& p) {
             s.send(challenge_for(vektest::kServerId, 5, 0));
             // ASSERT_TRUE leaves only this lambda when it fails; the test body goes on after
             // act().
             ASSERT_TRUE(run_until(s, p, [&] { return s.last(59).has_value(); }));
             s.send(challenge_for(vektest::kServerId, 6, 0));
         }},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        Player p("Alice", server.port());
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); })) << c.what;
        c.act(server, p);
        ASSERT_TRUE(run_until(server, p, [&] { return server.disconnect_data.has_value(); })) << c.what;
        EXPECT_EQ(*server.disconnect_data, 2u) << c.what;
        EXPECT_TRUE(p.services.logged(c.line)) << c.what;
        EXPECT_EQ(p.session.player_id, 0u) << c.what;
        // The first two cases never reach a proof and count 0. The third answers its first
        // challenge and must stay at 1.
        EXPECT_LE(server.count(59), 1u) << c.what;
    }
}

// The password proof goes out only when the challenge asks for it; a key id configured in upper
// case is still the identity's key id and goes out in lower case.
TEST(Handshake, PasswordProofOnlyWhenAskedAndTheKeyIdInLowerCase) {
    ScriptedServer server;
    Player p("Alice", server.port());
    p.session.join_credential = *derive_join_key("pw", vektest::kServerId);
    p.session.join_credential_loaded = true;
    // Changed before the first pump, since the hello takes the key id from here.
    for (char& c : p.session.device_key_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    ClientHelloPacket hello;
    const auto hello_bytes = *server.last(1);
    ASSERT_TRUE(read_message(hello_bytes.data(), hello_bytes.size(), hello));
    EXPECT_EQ(std::string(hello.device_key_id), device_identity_key_id(*p.session.device_identity));

    // Flags 0 does not ask for the password proof. The key is loaded all the same, so the zero
    // bytes below come from the missing request and not from a missing key.
    server.send(challenge_for(vektest::kServerId, 7, 0));
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
    DeviceIdentityProofPacket proof;
    const auto bytes = *server.last(59);
    ASSERT_TRUE(read_message(bytes.data(), bytes.size(), proof));
    const JoinKey zero{};
    EXPECT_EQ(0, std::memcmp(proof.password_proof, zero.data(), 32)) << "not asked for";
}

// At most 32 queued client events go to the server per pump; the rest wait for the next one.
TEST(Handshake, ThirtyTwoClientEventsPerPump) {
    ScriptedServer server;
    Player p("Alice", server.port());
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    server.send(challenge_for(vektest::kServerId, 5, 0));
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 12;
    server.send(welcome);
    // Waits for the player id in the session and only then fills the queue, so that no pump of
    // run_until() forwards part of it before the counting starts.
    ASSERT_TRUE(run_until(server, p, [&] { return p.session.player_id == 12; }));
    for (int i = 0; i < 40; ++i) p.session.client_event_forward_queue.push_back({'Q', 'A', 'V', 'O', 38, 0, 18});
    p.session.pump_enet_session();
    // The server is not serviced in between, so this counts what was handed to ENet, not what
    // arrived. Of the 40 events 32 go now and 8 with the next pump.
    EXPECT_EQ(p.session.forwarded_client_events, 32u);
    EXPECT_EQ(p.session.client_event_forward_queue.size(), 8u);
    p.session.pump_enet_session();
    EXPECT_EQ(p.session.forwarded_client_events, 40u);
    EXPECT_TRUE(p.session.client_event_forward_queue.empty());
}

// A client event whose send fails stays first in the queue and goes out with the next pass that
// can send it: the host refusing packets of its size stands in for the failed send.
TEST(Handshake, ClientEventThatFailedToSendIsSentLater) {
    ScriptedServer server;
    Player p("Alice", server.port());
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    server.send(challenge_for(vektest::kServerId, 5, 0));
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 12;
    server.send(welcome);
    // Waits until the name is out, because the limit set below would stop that message too.
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(32).has_value(); }));

    const std::size_t limit = p.session.enet_host->maximumPacketSize;
    // Each event is 8 bytes long, so enet_peer_send() refuses it with an error. The limit applies
    // to packets handed in by the program, so ENet's own traffic goes on and the connection stays
    // up.
    p.session.enet_host->maximumPacketSize = 4;
    // The eighth byte numbers the events 0 to 2, which makes their order visible on arrival.
    for (std::uint8_t i = 0; i < 3; ++i) p.session.client_event_forward_queue.push_back({'Q', 'A', 'V', 'O', 38, 0, 18, i});
    run_until(server, p, [] { return false; }, 200);
    EXPECT_TRUE(p.services.logged("client IPC resource event ENet send failed"));
    // Many passes have failed by now, and still no event was dropped or queued twice.
    EXPECT_EQ(p.session.client_event_forward_queue.size(), 3u);
    EXPECT_EQ(server.count(18), 0u);

    p.session.enet_host->maximumPacketSize = limit;
    ASSERT_TRUE(run_until(server, p, [&] { return server.count(18) == 3; })) << server.count(18);
    EXPECT_EQ(p.session.forwarded_client_events, 3u);
    EXPECT_EQ((*server.last(18))[7], 2);  // in order, the last one last
}

// The server ends the session for good with a terminal reason message or with a terminal code as
// its disconnect's data: the status is written and the game asked to close, without a reconnect.
// A reason message also ends its receive pass: what came with it is not applied, and what came
// after it is not read.
TEST(Handshake, ATerminalEndFromTheServerEndsTheSessionAndItsPass) {
    struct Case {
        const char* what;
        bool message;
    };
    for (const Case& c : {Case{"a reason message", true}, Case{"the disconnect's data", false}}) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        Player p("Alice", server.port());
        p.session.disconnect_status_path = (p.dir.path() / "disconnect.json").string();
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
        server.send(challenge_for(vektest::kServerId, 5, 0));
        ASSERT_TRUE(run_until(server, p, [&] { return server.last(59).has_value(); }));
        auto welcome = make_message<WelcomePacket>();
        welcome.player_id = 12;
        server.send(welcome);
        ASSERT_TRUE(run_until(server, p, [&] { return p.session.player_id == 12u; }));
        if (c.message) {
            auto snapshot = make_message<RemoteSnapshotPacket>();
            snapshot.player_id = 2;
            snapshot.sequence = 5;
            // All three messages share one reliable channel, so they arrive as sequence 5, the
            // reason, sequence 6: one snapshot ahead of the end and one behind it.
            server.send(snapshot);
            auto reason = make_message<DisconnectReasonPacket>();
            reason.reason_code = 6;
            server.send(reason);
            snapshot.sequence = 6;
            server.send(snapshot);
            // All three wait at the socket for one pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A single direct pump, so that everything sent above falls into the same receive
            // pass.
            p.session.pump_enet_session();
        } else {
            enet_peer_disconnect(server.client, 6);
            // The server is not serviced before the client's next pump, so the disconnect has to
            // be pushed out here.
            enet_host_flush(server.host);
            ASSERT_TRUE(run_until(server, p, [&] { return p.session.terminal_disconnect; }));
        }
        EXPECT_TRUE(p.session.terminal_disconnect);
        ASSERT_EQ(p.services.status_writes.size(), 1u);
        EXPECT_EQ(p.services.status_writes[0].code, 6);
        EXPECT_EQ(p.services.close_requests, 1);
        EXPECT_TRUE(p.services.applied.empty()) << "no snapshot of the ending pass";
        // Further passes would show a session that comes back to life. They also let the server
        // receive the client's own disconnect, which is checked at the end.
        for (int i = 0; i < 20; ++i) {
            p.session.pump_enet_session();
            server.service();
        }
        EXPECT_TRUE(p.session.terminal_disconnect);
        EXPECT_EQ(p.session.player_id, 0u);
        // What came after the reason is not read as the message of a session without a Welcome.
        EXPECT_EQ(p.session.protocol_violations, 0u);
        EXPECT_FALSE(p.services.logged("pre-Welcome packet rejected; disconnecting"));
        // Only in this case is it the client that lets go of the peer, so only here does the data
        // the server sees come from the client.
        if (c.message) {
            ASSERT_TRUE(server.disconnect_data.has_value());
            EXPECT_EQ(*server.disconnect_data, 6u) << "the peer is let go with the terminal code";
        }
    }
}

// Each sender called on a live connection with one of its conditions broken: nothing goes out and
// nothing is counted; with the condition mended the same call sends.
TEST(Handshake, SendersRefuseWithoutTheirConditions) {
    ScriptedServer server;
    Player p("Alice", server.port());
    ASSERT_TRUE(run_until(server, p, [&] { return server.last(1).has_value(); }));
    ServerSession& s = p.session;
    struct Case {
        const char* what;
        std::uint8_t type;  // the message the sender would send
        // Each case breaks one condition and puts the same one back, so the cases stay independent
        // on one shared connection.
        std::function<void()> spoil, mend;
        std::function<bool()> send;
    };
    std::string key_id = s.device_key_id;
    vektest::TempDir other_dir;
    // A real key id of another identity. It is well formed, so only the comparison with the
    // session's own identity can refuse it.
    const auto other = vektest::make_identity(other_dir.path());
    // One challenge serves all the proof cases, since a refused proof must not mark it as
    // answered.
    const auto challenge = challenge_for(vektest::kServerId, 31, 0);
    const std::vector<Case> cases = {
        {"hello on another transport", 1, [&] { s.transport = "rawudp"; }, [&] { s.transport = "enet"; },
         [&] { return s.send_enet_hello(); }},
        {"hello without a server id", 1, [&] { s.server_id.clear(); }, [&] { s.server_id = vektest::kServerId; },
         [&] { return s.send_enet_hello(); }},
        {"hello with a name the rule refuses", 1, [&] { s.player_name = "a  b"; }, [&] { s.player_name = "Alice"; },
         [&] { return s.send_enet_hello(); }},
        {"hello with another identity's key id", 1, [&] { s.device_key_id = device_identity_key_id(*other); },
         [&] { s.device_key_id = key_id; }, [&] { return s.send_enet_hello(); }},
        {"proof after a Welcome's player id", 59, [&] { s.player_id = 4; }, [&] { s.player_id = 0; },
         [&] { return s.send_device_identity_proof(challenge); }},
        {"proof with a name the rule refuses", 59, [&] { s.player_name = "a  b"; }, [&] { s.player_name = "Alice"; },
         [&] { return s.send_device_identity_proof(challenge); }},
        {"proof while a challenge is answered", 59, [&] { s.answered_challenge_id = 9; },
         [&] { s.answered_challenge_id = 0; }, [&] { return s.send_device_identity_proof(challenge); }},
    };
    // These cases have to run before the first successful proof. After it, device_proof_sent would
    // refuse each further proof and hide the condition under test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The hello of the connection itself has already been counted, so the check compares with
        // this number and not with 0.
        const std::size_t before = server.count(c.type);
        const std::uint64_t sent = s.packets_sent;
        c.spoil();
        EXPECT_FALSE(c.send());
        // The condition stays broken during these 100 ms, so the session's own passes must not
        // send the message either.
        run_until(server, p, [] { return false; }, 100);
        EXPECT_EQ(server.count(c.type), before);
        EXPECT_EQ(s.packets_sent, sent);
        EXPECT_FALSE(s.device_proof_sent);
        c.mend();
    }
    // Mended, each goes out once: a second proof is refused by the first one's marks.
    EXPECT_TRUE(s.send_enet_hello());
    EXPECT_TRUE(s.send_device_identity_proof(challenge));
    EXPECT_EQ(s.answered_challenge_id, 31u);
    EXPECT_TRUE(p.services.logged("ENet client hello sent"));
    EXPECT_TRUE(p.services.logged("device identity proof sent"));
    // Clears one of the two marks a proof leaves. The other one, device_proof_sent, has to refuse
    // on its own, even for a challenge with a new id.
    s.answered_challenge_id = 0;
    EXPECT_FALSE(s.send_device_identity_proof(challenge_for(vektest::kServerId, 32, 0))) << "a proof was sent";
    // Two hellos: the one the connection sent by itself and the one sent by hand above.
    ASSERT_TRUE(run_until(server, p, [&] { return server.count(1) == 2 && server.count(59) == 1; }));

    // The name and the acknowledgement wait for the Welcome (the connected flag and a player id).
    s.player_id = 12;
    // The flag and the id are taken away one at a time, so each is shown to be needed by itself.
    s.connected = false;
    EXPECT_FALSE(s.send_player_name());
    s.position_ack_pending = true;
    EXPECT_FALSE(s.resend_position_ack());
    // A refused send keeps the acknowledgement pending, so it is not lost and can go out once the
    // conditions hold.
    EXPECT_TRUE(s.position_ack_pending);
    s.connected = true;
    s.player_id = 0;
    EXPECT_FALSE(s.send_player_name());
    EXPECT_FALSE(s.resend_position_ack());
    s.player_id = 12;
    // The flag and the id are both good here, which leaves the empty pending mark as the only
    // reason to refuse.
    s.position_ack_pending = false;
    EXPECT_FALSE(s.resend_position_ack()) << "nothing pending";
    EXPECT_EQ(s.position_acks_sent, 0u);
    run_until(server, p, [] { return false; }, 100);
    EXPECT_EQ(server.count(32), 0u);
    EXPECT_EQ(server.count(62), 0u);
    s.position_ack_pending = true;
    EXPECT_TRUE(s.send_player_name());
    EXPECT_TRUE(s.resend_position_ack());
    EXPECT_FALSE(s.position_ack_pending);
    EXPECT_EQ(s.position_acks_sent, 1u);
    ASSERT_TRUE(run_until(server, p, [&] { return server.count(32) == 1 && server.count(62) == 1; }));
    PlayerNamePacket name;
    const auto bytes = *server.last(32);
    ASSERT_TRUE(read_message(bytes.data(), bytes.size(), name));
    EXPECT_EQ(std::int32_t{name.player_id}, 12);
}

// A refresh of the local identity: the revision moves on (never to 0), the reason is kept and the
// identity's generation is started over.
TEST(Handshake, ALocalIdentityRefreshAdvancesTheRevisionAndStartsTheGenerationOver) {
    // Adds a counter to the recording services, because the restart of the generation is visible
    // only as a call to this hook.
    struct Counting : vektest::RecordingServices {
        int resets = 0;
        void reset_local_identity_generation() override { ++resets; }
    } services;
    // A bare session without a player or a server; a refresh needs no connection.
    ServerSession session{services};
    session.request_local_identity_refresh(u"skin-authoritative-change");
    EXPECT_EQ(session.local_identity_revision, 1u);
    EXPECT_EQ(session.local_identity_refresh_reason, u"skin-authoritative-change");
    EXPECT_EQ(services.resets, 1);
    // The largest 64-bit value. One more wraps round to 0, and since 0 is skipped the revision
    // becomes 1.
    session.local_identity_revision = ~std::uint64_t{0};
    session.request_local_identity_refresh(u"appearance-authoritative-change");
    EXPECT_EQ(session.local_identity_revision, 1u) << "0 is skipped";
    EXPECT_EQ(session.local_identity_refresh_reason, u"appearance-authoritative-change");
    EXPECT_EQ(services.resets, 2);
}
