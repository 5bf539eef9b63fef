// The session component against a real vekmp-devserver process on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "mod/session/join_secret.hpp"
#include "mod/session/json_fields.hpp"
#include "session_test_support.hpp"

using namespace VekMP;
using vektest::DevServer;
using vektest::Player;
using vektest::pump_until;

namespace {

// The launcher's step: vekmp-protect turns the password into the value of VekMP_JOIN_SECRET.
std::string protect(const std::string& password) {
    // The password stands between single quotes in a shell command, so it must contain none
    // itself. Passing it through %s keeps percent signs and backslashes literal, and the tool
    // receives it on its standard input.
    const std::string cmd = "printf '%s\\n' '" + password + "' | " + std::string(VEK_BIN_DIR) +
                            "/vekmp-protect --server-id " + std::string(vektest::kServerId);
    // A failed popen gives an empty string, and so does a tool that prints nothing. load_join_key
    // rejects both with the same check.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[8192];
    // Output longer than the buffer arrives in several pieces, which are joined here. Line ends
    // are then stripped, because they would become part of the environment value.
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A test starts the server, creates its players with the server's port, loads their join keys and
// then pumps. The helpers use server_ for their failure output, so it must be set before
// welcome_both is called.
class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Protection keys and identities live in a private data folder.
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        // Has to agree with the password the tests pass to load_join_key. The temporary stream is
        // closed at the end of the statement, so the text is on disk before a server reads it.
        std::ofstream(data_.path() / "password.txt") << "open sesame\n";
    }
    // Port 0 lets the system choose a free port, which the server then prints and DevServer reads
    // back. The restart test passes the earlier port instead, so that its players find the new
    // process at the same address.
    std::unique_ptr<DevServer> start_server(int port = 0) {
        auto server = std::make_unique<DevServer>(std::vector<std::string>{
            "--port", std::to_string(port), "--udp-port", "0", "--control", "0", "--server-id",
            vektest::kServerId, "--password-file", (data_.path() / "password.txt").string()});
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_TRUE(server->ready()) << server->output();
        return server;
    }
    // Loads the join key the way the start-up does: from the protected environment variable.
    void load_join_key(Player& p, const std::string& password) {
        const std::string secret = protect(password);
        // A fatal assertion leaves just this helper. The calling test goes on with a player that
        // has no key loaded, and fails later when it waits for its outcome.
        ASSERT_FALSE(secret.empty());
        ::setenv(kJoinSecretVariable, secret.c_str(), 1);
        // Reading also removes the variable, as the next check demands. The variable is shared by
        // the whole process, so each player's secret is set and consumed before the next one is
        // loaded.
        const auto key = read_join_secret(vektest::kServerId);
        EXPECT_EQ(std::getenv(kJoinSecretVariable), nullptr) << "the secret is gone from the environment";
        ASSERT_TRUE(key);
        // The key and the flag are set together: the flag tells the session that a credential is
        // present.
        p.session.join_credential = *key;
        p.session.join_credential_loaded = true;
    }
    static bool welcomed_and_sees(Player& p, Player& other, const std::u16string& name) {
        // An id of 0 means not welcomed yet. Without this check the lookups below could run with 0
        // as the other player's id.
        if (p.session.player_id == 0 || other.session.player_id == 0) return false;
        const auto it = p.session.player_names.find(other.session.player_id);
        // Asks for the name and for the player's state as well, since one can be there without the
        // other.
        return it != p.session.player_names.end() && it->second == name &&
               p.session.registry.find_player_state(other.session.player_id) != nullptr;
    }
    void welcome_both(Player& a, Player& b) {
        // The names are fixed, so the first argument must be the player called Alice and the
        // second the one called Bob. Both are pumped in the same rounds, because neither can see
        // the other until both have joined.
        ASSERT_TRUE(pump_until({&a, &b}, [&] {
            return welcomed_and_sees(a, b, u"Bob") && welcomed_and_sees(b, a, u"Alice");
        })) << server_->output();
    }
    static std::string snapshot_hex(std::uint32_t id, std::uint32_t sequence) {
        // The bytes of the packet structure are sent as they lie in memory. Fields not set here
        // keep what make_message gave them.
        auto s = make_message<RemoteSnapshotPacket>();
        s.player_id = id;
        s.sequence = sequence;
        s.position[0] = 10.0f;
        return vektest::hex_of(&s, sizeof s);
    }

    // Declared before server_, so the server process is stopped before the folder with its
    // password file is removed.
    vektest::TempDir data_;
    std::unique_ptr<DevServer> server_;
};

}  // namespace

// Checks the join from both ends: the state of the sessions and the lines the server printed.
TEST_F(SessionE2E, TwoPlayersAreWelcomedAfterVerifiedProofsAndSeeEachOther) {
    server_ = start_server();
    Player a("Alice", static_cast<std::uint16_t>(server_->game_port));
    Player b("Bob", static_cast<std::uint16_t>(server_->game_port));
    load_join_key(a, "open sesame");
    load_join_key(b, "open sesame");
    welcome_both(a, b);
    EXPECT_TRUE(a.session.server_clock_known);
    EXPECT_TRUE(a.session.device_proof_sent);
    EXPECT_TRUE(a.services.logged("ENet client hello sent"));
    EXPECT_TRUE(a.services.logged("device identity proof sent"));
    EXPECT_NE(a.session.player_id, b.session.player_id);
    // The line may reach the output file a little later than the session sees its welcome, hence a
    // wait and not a single look.
    EXPECT_TRUE(server_->wait_for_line("welcome player=" + std::to_string(a.session.player_id) + " name=Alice", 1000));
    EXPECT_TRUE(server_->wait_for_line("name player=" + std::to_string(b.session.player_id) + " name=Bob", 1000));
    // Compares the complete list, so it also shows that Alice's own id is not listed among the
    // remote players.
    EXPECT_EQ(a.session.registry.list_remote_player_ids(), std::vector<std::uint32_t>{b.session.player_id});
}

TEST_F(SessionE2E, WrongPasswordIsRefusedForGood) {
    server_ = start_server();
    Player c("Carol", static_cast<std::uint16_t>(server_->game_port));
    // The wrong password is protected and loaded just like a right one, so the refusal comes from
    // the server and not from a missing key.
    load_join_key(c, "guess");
    // Nothing is created at this path: RecordingServices only notes the arguments.
    c.session.disconnect_status_path = "/status/disconnect-carol.json";
    ASSERT_TRUE(pump_until({&c}, [&] { return c.session.terminal_disconnect; })) << server_->output();
    EXPECT_TRUE(server_->wait_for_line("reason=invalid-password", 1000));
    // Fatal, because the checks below read element 0.
    ASSERT_EQ(c.services.status_writes.size(), 1u);
    EXPECT_EQ(c.services.status_writes[0].code, 6);
    EXPECT_EQ(c.services.status_writes[0].path, "/status/disconnect-carol.json");
    EXPECT_EQ(c.services.status_writes[0].message, "invalid password");
    EXPECT_FALSE(c.session.join_credential_loaded);
    EXPECT_EQ(c.session.player_id, 0u);
    // Keep pumping: close requests stop at 20 and no new connection is made.
    pump_until({&c}, [] { return false; }, 1500);
    // The recorder reports a found window each time, and still the session is expected to repeat
    // its request. The lower bound proves the repetition, the upper one its end.
    EXPECT_GE(c.services.close_requests, 5);
    EXPECT_LE(c.services.close_requests, 20);
    const std::string out = server_->output();
    std::size_t connects = 0;
    // Counts matches at the start of a line only. "disconnect player=" contains "connect player="
    // too, and without the check of the preceding character it would be counted as a connection.
    // The test for position 0 keeps out[at - 1] inside the string.
    for (std::size_t at = out.find("connect player="); at != std::string::npos; at = out.find("connect player=", at + 1))
        if (at == 0 || out[at - 1] == '\n') ++connects;
    EXPECT_EQ(connects, 1u) << out;
}

TEST_F(SessionE2E, MessageBeforeTheWelcomeDisconnectsWithData2) {
    server_ = start_server();
    // The server sends a snapshot right before the challenge of the next player.
    ASSERT_EQ(server_->control("before-challenge " + snapshot_hex(99, 1)), "ok");
    // Created after the command above, which applies to the next player to connect.
    Player d("Dave", static_cast<std::uint16_t>(server_->game_port));
    load_join_key(d, "open sesame");
    ASSERT_TRUE(pump_until({&d}, [&] { return d.services.logged("pre-Welcome packet rejected; disconnecting"); }))
        << server_->output();
    // The session gave up on the early snapshot, so it never got as far as answering the
    // challenge.
    EXPECT_FALSE(d.session.device_proof_sent);
    EXPECT_EQ(d.session.player_id, 0u);
    // The server numbers this first connection 1, while the session's own player_id stays 0
    // because no welcome came.
    EXPECT_TRUE(server_->wait_for_line("disconnect player=1 data=2", 3000)) << server_->output();
}

TEST_F(SessionE2E, PumpCoalescesSnapshotsAndKeepsToItsBudgets) {
    server_ = start_server();
    Player a("Alice", static_cast<std::uint16_t>(server_->game_port));
    Player b("Bob", static_cast<std::uint16_t>(server_->game_port));
    load_join_key(a, "open sesame");
    load_join_key(b, "open sesame");
    welcome_both(a, b);
    // Start of a control command: the recipient's id, then the message in hex, with an optional
    // repeat count at the end.
    const std::string to_a = "send " + std::to_string(a.session.player_id) + " ";
    const std::uint32_t bob = b.session.player_id;

    // Snapshots 7, 9, 8 in one pump: only 9 is applied.
    for (std::uint32_t seq : {7u, 9u, 8u}) ASSERT_EQ(server_->control(to_a + snapshot_hex(bob, seq)), "ok");
    // Sleeping without pumping lets all three snapshots arrive and wait. A pump in between could
    // apply 7 on its own and spoil the count of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.session.pump_enet_session();
    ASSERT_EQ(a.services.applied.size(), 1u);
    EXPECT_EQ(a.services.applied[0].record_id, bob);
    EXPECT_EQ(a.services.applied[0].sequence, 9u);
    // Only 8 counts, as it came after the newer 9. Snapshot 7 arrived in order and was merely
    // replaced.
    EXPECT_EQ(a.session.out_of_order_packets, 1u);

    // The packet budget stops the loop.
    auto tick = make_message<TickPacket>();
    const std::string tick_hex = vektest::hex_of(&tick, sizeof tick);
    // With 40 messages waiting, the two pumps below take 16 each and leave 8.
    a.session.packet_budget = 16;
    ASSERT_EQ(server_->control(to_a + tick_hex + " 40"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint32_t before = a.session.packets_received;
    a.session.pump_enet_session();
    EXPECT_EQ(a.session.packets_received - before, 16u);
    before = a.session.packets_received;
    a.session.pump_enet_session();
    EXPECT_EQ(a.session.packets_received - before, 16u);
    // The starting count was taken before the second pump, so 24 is its 16 plus the remaining 8.
    // This empties the queue for the next part; its result is not checked.
    pump_until({&a}, [&] { return a.session.packets_received - before >= 24u; }, 2000);

    // So does the 3 ms limit, checked every 64 events.
    a.session.packet_budget = 512;
    // Well below the budget of 512, so the budget cannot be what ends the next pump.
    ASSERT_EQ(server_->control(to_a + tick_hex + " 200"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.services.fixed_now = 0.0;
    // Each clock reading is now 10 ms after the one before. The first time check, after 64 events,
    // therefore already sees more than 3 ms gone by.
    a.services.now_step = 10.0;
    before = a.session.packets_received;
    a.session.pump_enet_session();
    EXPECT_EQ(a.session.packets_received - before, 64u);
    // The clock stands still again, so the time limit cannot be reached. Of the 136 messages left,
    // more than 64 must be taken in one pump, which shows that the loop continues past a check.
    a.services.now_step = 0.0;
    before = a.session.packets_received;
    a.session.pump_enet_session();
    EXPECT_GT(a.session.packets_received - before, 64u);
}

TEST_F(SessionE2E, ServerRestartResetsTheSessionAndReconnectsCleanly) {
    server_ = start_server();
    // Copied now, because the server object is destroyed before its successor is started on this
    // port.
    const int port = server_->game_port;
    Player a("Alice", static_cast<std::uint16_t>(port));
    Player b("Bob", static_cast<std::uint16_t>(port));
    load_join_key(a, "open sesame");
    load_join_key(b, "open sesame");
    welcome_both(a, b);

    // Returns only when the process has exited, so the sessions lose a server that is really gone.
    server_->stop(SIGTERM);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.services.session_resets >= 1 && b.services.session_resets >= 1; }));
    for (Player* p : {&a, &b}) {
        EXPECT_EQ(p->session.player_id, 0u);
        EXPECT_TRUE(p->session.registry.list_remote_player_ids().empty());
        EXPECT_TRUE(p->session.player_names.empty());
        EXPECT_FALSE(p->session.position_ack_pending);
        EXPECT_FALSE(p->session.environment_ack_pending);
        EXPECT_FALSE(p->session.terminal_disconnect);
        EXPECT_TRUE(p->services.logged("ENet disconnected"));
    }
    // Without this line the assignment below would start the new server before it destroys the old
    // object.
    server_.reset();
    server_ = start_server(port);
    // The same players join again with no new call of load_join_key, so the credential must have
    // survived the reset.
    welcome_both(a, b);
    EXPECT_GE(a.session.reconnects, 1u);
    // One welcome from each server. A third would mean that the session had joined once more than
    // needed.
    EXPECT_EQ(a.services.welcomes, 2);
}

// The server drops the link (data 0) right behind a burst of messages, again and again: each time
// the session resets once and joins again, whether its pass takes the burst in small bites or whole.
// The server's late datagrams of the dropped connection (a repeated disconnect, a handshake reply)
// reach the old connection's address while the next attempts connect: they must not end them.
TEST_F(SessionE2E, ADroppedLinkIsJoinedAgainEveryTime) {
    server_ = start_server();
    Player a("Alice", static_cast<std::uint16_t>(server_->game_port));
    load_join_key(a, "open sesame");
    ASSERT_TRUE(pump_until({&a}, [&] { return a.session.player_id != 0; })) << server_->output();
    auto tick = make_message<TickPacket>();
    const std::string tick_hex = vektest::hex_of(&tick, sizeof tick);
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE(round);
        // Needed to recognise the new join: until the session handles the disconnect it still
        // holds this id, so a test for a nonzero id alone would pass at once.
        const std::uint32_t id = a.session.player_id;
        // In even rounds the 60 messages need at least 15 passes, so the drop is met in small
        // steps. In odd rounds one pass has room for the whole burst.
        a.session.packet_budget = round % 2 == 0 ? 4 : 512;
        ASSERT_EQ(server_->control("send " + std::to_string(id) + " " + tick_hex + " 60"), "ok");
        const std::string kind = round % 2 == 0 ? "verify" : "disconnect";
        // Has to be ordered before the disconnect, while the server still knows the player by this
        // id.
        ASSERT_EQ(server_->control("late-datagrams " + std::to_string(id) + " " + kind + " 3"), "ok");
        ASSERT_EQ(server_->control("disconnect " + std::to_string(id) + " 0"), "ok");
        ASSERT_TRUE(pump_until({&a}, [&] { return a.session.player_id != 0 && a.session.player_id != id; }, 20000))
            << server_->output() << "peer " << (a.session.enet_peer != nullptr ? int(a.session.enet_peer->state) : -1)
            << " connected " << a.session.connected << " resets " << a.services.session_resets << "\n"
            << ::testing::PrintToString(a.services.logs);
        // The counter runs over all rounds, so after round 3 it must be 3. A larger value means
        // that a later attempt was reset as well.
        EXPECT_EQ(a.services.session_resets, round) << "an attempt ended by the old connection's datagrams";
        EXPECT_TRUE(server_->wait_for_line("welcome player=" + std::to_string(a.session.player_id) + " name=Alice", 1000));
        // Without this check a round would also pass if the server had sent no late datagrams, and
        // the test would prove nothing about them.
        EXPECT_TRUE(server_->wait_for_line("late-datagrams player=" + std::to_string(id) + " kind=" + kind, 1000))
            << "the late datagrams were sent while the next attempt connected";
    }
    EXPECT_FALSE(a.session.terminal_disconnect);
}

TEST_F(SessionE2E, PlainUdpHelloWelcomeAndRelayedSnapshots) {
    server_ = start_server();
    // Player is not used here, because its constructor selects ENet and sets up a device identity.
    // The services again come before the session that is bound to them.
    struct UdpPlayer {
        vektest::RecordingServices services;
        ServerSession session{services};
        LocalPose pose;
    };
    UdpPlayer a;
    UdpPlayer b;
    for (UdpPlayer* p : {&a, &b}) {
        p->session.transport = "rawudp";
        p->session.native_udp = true;
        p->session.server_host = "127.0.0.1";
        // The plain UDP port, which is separate from the game port the other tests use.
        p->session.server_port = server_->udp_port;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::int64_t tick = 0;
    // True once a snapshot of the given player has been applied, however many others were
    // recorded.
    auto sees = [](UdpPlayer& p, std::uint32_t other) {
        for (const auto& j : p.services.applied)
            if (j.record_id == other) return true;
        return false;
    };
    // Ends as soon as both have an id and each has applied a snapshot of the other. The ids are
    // tested first, so sees is not asked about player 0.
    while (std::chrono::steady_clock::now() < end &&
           !(a.session.player_id != 0 && b.session.player_id != 0 && sees(a, b.session.player_id) &&
             sees(b, a.session.player_id))) {
        ++tick;
        // Each pose moves in every round, along a different axis, so the snapshots carry changing
        // positions.
        a.pose.x += 1.0;
        b.pose.y += 1.0;
        // Drives the plain UDP session, as pump_enet_session does in the ENet tests. The tick it
        // gets starts at 1 and rises by one per round.
        a.session.track_transport(tick, &a.pose);
        b.session.track_transport(tick, &b.pose);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends on a timeout, so the conditions are checked again one by one to show
    // which of them failed.
    ASSERT_NE(a.session.player_id, 0u) << server_->output();
    ASSERT_NE(b.session.player_id, 0u);
    EXPECT_TRUE(sees(a, b.session.player_id)) << server_->output();
    EXPECT_TRUE(sees(b, a.session.player_id));
    // A short wait is enough: the exchange these lines report has already taken place.
    EXPECT_TRUE(server_->wait_for_line("udp hello player=", 100));
    EXPECT_TRUE(server_->wait_for_line("udp first-snapshot player=", 100));
}
