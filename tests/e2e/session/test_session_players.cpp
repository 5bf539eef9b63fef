// The server session through real programs on loopback: vekmp-devserver with a join password and
// vek-sim-game players carrying the mod library.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

// The number after "ENet welcome player=" in a main log, 0 when there is none.
unsigned welcome_id(const std::vector<std::string>& log) {
    // index_of reports a miss as log.size(), one past the last line. The tests below lean on the
    // same convention when they compare an index with log.size().
    const std::size_t at = index_of(log, "ENet welcome player=");
    if (at == log.size()) return 0;
    const std::string& line = log[at];
    // The line was matched on text that holds "player=", so find cannot miss. The 7 skips those
    // characters and strtoul stops at the first non-digit, so "player=12 name=Bob" gives 12.
    return static_cast<unsigned>(std::strtoul(line.c_str() + line.find("player=") + 7, nullptr, 10));
}

TEST(SessionPlayers, TwoPlayersWithTheJoinPasswordSeeEachOther) {
    TempFolder root;
    write_text(root.path / "password.txt", "correct horse\n");
    // Port 0 lets the system pick a free port; the number really bound is read back from the
    // server and handed to the players.
    DevServer server(root.path, {"--port", "0", "--password-file", (root.path / "password.txt").string()});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();

    const std::vector<std::string> names = {"Alice", "Bob"};
    std::vector<fs::path> homes;
    std::vector<std::unique_ptr<Process>> players;
    for (const auto& name : names) {
        homes.push_back(root.path / name);
        // The secret is made for one home and goes only to the player started in that home, so it
        // has to be made inside the loop.
        const std::string secret = protect_password(homes.back(), "correct horse");
        ASSERT_FALSE(secret.empty());
        players.push_back(start_player(homes.back(), {"--seconds", "30"}, enet_options(port, name), secret));
        ASSERT_TRUE(players.back()->started());
    }

    // Each player learns the other's name; then both runs are ended.
    auto knows = [&](std::size_t who, const std::string& other) {
        return count_of(main_log(homes[who]), " name=" + other) > 0;
    };
    // The result is kept and asserted only after both players were signalled, so a timeout does
    // not skip ending them. The 25 s wait stays below the players' own 30 s run.
    const bool both_know = wait_for([&] { return knows(0, "Bob") && knows(1, "Alice"); }, 25000);
    for (auto& player : players) player->kill(SIGTERM);
    ASSERT_TRUE(both_know) << server.output();

    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto log = main_log(homes[i]);
        const std::string output = players[i]->output();
        // The secret left the environment when the mod read it.
        EXPECT_NE(output.find("sim join secret in environment after start=no"), std::string::npos) << output;
        EXPECT_LT(index_of(log, "protected server join credential loaded"), log.size());
        // The Welcome came after the proof.
        const std::size_t proof = index_of(log, "device identity proof sent");
        ASSERT_LT(proof, log.size());
        // A missing Welcome would give log.size() and still pass this comparison; the nonzero id
        // asserted just below rules that out.
        EXPECT_LT(proof, index_of(log, "ENet welcome player="));
        ids.push_back(welcome_id(log));
        ASSERT_NE(ids.back(), 0u);
        // The id comes from the player's log and is looked up in the server's output, so both
        // sides must agree on which id belongs to which name.
        EXPECT_NE(server.output().find("welcome player=" + std::to_string(ids.back()) + " name=" + names[i]),
                  std::string::npos)
            << server.output();
        EXPECT_EQ(count_of(log, "terminal server disconnect"), 0u);
    }
    // The registry checks below tell the own id from the other one, so they mean nothing if the
    // two are equal.
    ASSERT_NE(ids[0], ids[1]);
    // Each registry holds the other player, under the other's name.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto log = main_log(homes[i]);
        // With two players 1 - i is the other index: 0 gives 1 and 1 gives 0.
        const unsigned other = ids[1 - i];
        const std::size_t joined = index_of(log, "remote player joined registry player=" + std::to_string(other));
        EXPECT_LT(joined, log.size());
        EXPECT_LT(index_of(log, "remote player name player=" + std::to_string(other) + " name=" + names[1 - i]),
                  log.size());
        EXPECT_EQ(count_of(log, "remote player joined registry player=" + std::to_string(ids[i])), 0u)
            << "the local player is never a remote record";
    }
    EXPECT_EQ(count_of(server.output(), "proof-rejected"), 0u) << server.output();
}

TEST(SessionPlayers, WrongPasswordIsRefusedClosesTheGameAndNeverReconnects) {
    struct Case {
        bool ignore_close;
        const char* seconds;
    };
    // The game that honours the close ends at the first request, with a failure's exit code; the
    // one that ignores it sees the request repeated, 20 times in all, and ends its run as planned.
    const Case cases[] = {{false, "30"}, {true, "12"}};
    // Each case gets its own folder, server and player, so the player is number 1 again and the
    // counts of exactly one line hold in both rounds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ignore_close ? "ignoring close" : "closing");
        TempFolder root;
        write_text(root.path / "password.txt", "right password\n");
        DevServer server(root.path, {"--port", "0", "--password-file", (root.path / "password.txt").string()});
        const int port = server.port();
        ASSERT_GT(port, 0) << server.output();

        const fs::path home = root.path / "player";
        const std::string secret = protect_password(home, "wrong password");
        ASSERT_FALSE(secret.empty());
        // The test picks this path and passes it on the command line below, so it knows which file
        // to parse once the game has ended.
        const fs::path status = home / "VekMultiplayer" / "sessions" / "disconnect-e2e-1.json";
        std::vector<std::string> sim = {"--seconds", c.seconds};
        if (c.ignore_close) sim.push_back("--ignore-close");
        auto options = enet_options(port, "Mallory");
        options.push_back("-qavoDisconnectStatus=" + status.string());
        auto player = start_player(home, sim, options, secret);
        // The log, the output and the status file are read after this wait, when the process has
        // ended and adds nothing more. The 60 s limit leaves room beyond the longer planned run of
        // 30 s.
        ASSERT_EQ(player->wait(60000), c.ignore_close ? 0 : 3) << player->output();

        const std::string output = player->output();
        const auto log = main_log(home);
        if (c.ignore_close) {
            EXPECT_NE(output.find("vek-sim-game: window close requests=20"), std::string::npos) << output;
            // The run makes 60 ticks a second: 12 s give 720, so this line shows that the game
            // reached its planned end in spite of the requests.
            EXPECT_NE(output.find("vek-sim-game: 720 ticks"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("vek-sim-game: window close requested"), std::string::npos) << output;
            // A full run of 30 s would report 30 * 60 = 1800 ticks; without that line the game
            // stopped early.
            EXPECT_EQ(output.find("vek-sim-game: 1800 ticks"), std::string::npos) << output;
        }
        EXPECT_LT(index_of(log, "server disconnected client: invalid password"), log.size());
        // The game's own output names the server's reason, not only the window's close.
        EXPECT_NE(output.find("VekMP: the server ended the session: invalid password (reason code "), std::string::npos)
            << output;
        // This stays at one even for the game that ignores the close: the window request is
        // repeated 20 times, but this line is logged once.
        EXPECT_EQ(count_of(log, "terminal server disconnect requested game close"), 1u);
        EXPECT_EQ(count_of(log, "ENet welcome player="), 0u);
        EXPECT_EQ(count_of(log, "ENet client connecting"), 1u) << "never reconnects";

        const auto json = nlohmann::json::parse(read_text(status));
        EXPECT_EQ(json.at("reason"), "invalid_password") << json.dump();
        EXPECT_EQ(json.at("message"), "invalid password") << json.dump();
        EXPECT_EQ(json.at("serverId"), kServerId) << json.dump();
        // The password the player tried must not end up in the status file. The expected message,
        // "invalid password", does not contain the searched text, so it cannot cause a false hit.
        EXPECT_EQ(json.dump().find("wrong password"), std::string::npos);

        // The server's line may arrive after the player has exited, so this waits up to 5 s before
        // the counts below are taken.
        EXPECT_TRUE(server.saw("proof-rejected player=1 reason=invalid-password", 5000)) << server.output();
        EXPECT_EQ(count_of(server.output(), "hello player="), 1u) << server.output();
        EXPECT_EQ(count_of(server.output(), "welcome player="), 0u) << server.output();
    }
}

TEST(SessionPlayers, ServerRestartResetsTheSessionAndJoinsAgain) {
    TempFolder root;
    write_text(root.path / "password.txt", "pw\n");
    const std::vector<std::string> password = {"--password-file", (root.path / "password.txt").string()};
    auto first_options = std::vector<std::string>{"--port", "0"};
    first_options.insert(first_options.end(), password.begin(), password.end());
    auto server = std::make_unique<DevServer>(root.path, first_options, "devserver-1");
    // The port is kept because the players are started with it and will reconnect to it; the
    // second server must listen on the same one.
    const int port = server->port();
    ASSERT_GT(port, 0) << server->output();

    // A second player gives the first one a remote record to lose.
    const fs::path home = root.path / "Alice";
    const fs::path other_home = root.path / "Bob";
    auto player =
        start_player(home, {"--seconds", "40"}, enet_options(port, "Alice"), protect_password(home, "pw"));
    auto other = start_player(other_home, {"--seconds", "40"}, enet_options(port, "Bob"),
                              protect_password(other_home, "pw"));
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home), "remote player name player=") > 0; }, 25000))
        << server->output();
    other->kill(SIGTERM);
    // Bob's leave has to reach Alice's log before he is started again, or his two stays could not
    // be told apart.
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home), "remote player registry players=0") > 0; }, 10000));

    other = start_player(other_home, {"--seconds", "40"}, enet_options(port, "Bob"),
                         protect_password(other_home, "pw"));
    // Bob's first join already logged players=1 once, so only a second such line proves that he is
    // back.
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home), "remote player registry players=1") > 1; }, 25000));

    server->stop();
    // Alice has to notice the loss before a new server answers on the port; the checks below look
    // for the disconnect between her two Welcomes.
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home), "ENet disconnected") > 0; }, 10000));
    auto second_options = std::vector<std::string>{"--port", std::to_string(port)};
    second_options.insert(second_options.end(), password.begin(), password.end());
    // The new DevServer is constructed before the assignment destroys the old one, so the port
    // must already have been released by the stop above.
    server = std::make_unique<DevServer>(root.path, second_options, "devserver-2");
    ASSERT_EQ(server->port(), port) << server->output();
    // Either player may be the first one welcomed here, so Alice's own second Welcome is awaited
    // separately.
    ASSERT_TRUE(server->saw("welcome player=", 25000)) << server->output();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home), "ENet welcome player=") >= 2; }, 25000));
    player->kill(SIGTERM);
    other->kill(SIGTERM);
    // The game's own output says the server went away.
    EXPECT_NE(player->output().find("VekMP: connection to the server 127.0.0.1:" + std::to_string(port) +
                                    " lost; reconnecting"),
              std::string::npos)
        << player->output();

    const auto log = main_log(home);
    const std::size_t first_welcome = index_of(log, "ENet welcome player=");
    // The third argument is where the search starts, so each step is looked for after the one
    // before it and lines of the first session are not mistaken for the second.
    const std::size_t reset = index_of(log, "ENet disconnected", first_welcome);
    ASSERT_LT(reset, log.size());
    std::string dump;
    for (const auto& line : log) dump += line + "\n";
    // The registry is empty when the new session starts (the other player's leave may come
    // before the server's disconnect).
    const std::size_t reconnect = index_of(log, "ENet client connecting", reset);
    const std::size_t second_welcome = index_of(log, "ENet welcome player=", reset);
    std::string last_count;
    // The log holds players=1, players=0 and players=1 before the restart, so only the last count
    // ahead of the reconnect tells the state the new session starts from. If no count is found,
    // last_count stays empty and the check fails.
    for (std::size_t i = 0; i < reconnect && i < log.size(); ++i) {
        if (log[i].find("remote player registry players=") != std::string::npos) last_count = log[i];
    }
    EXPECT_NE(last_count.find("players=0"), std::string::npos) << dump;
    EXPECT_LT(reconnect, index_of(log, "ENet connected", reconnect));
    // The proof has to be sent anew for the second session. A missing one gives log.size(), which
    // is never below second_welcome, so the check fails.
    EXPECT_LT(index_of(log, "device identity proof sent", reconnect), second_welcome);
    ASSERT_LT(second_welcome, log.size());
    // A lost server is not a refusal: the wrong password above ends the game with a terminal
    // disconnect, while here the client must keep trying.
    EXPECT_EQ(count_of(log, "terminal server disconnect"), 0u);
    EXPECT_EQ(count_of(log, "pre-Welcome packet rejected"), 0u);
    // The new server counts from 1 again and saw a clean hello and proof.
    EXPECT_NE(server->output().find("name=Alice"), std::string::npos) << server->output();
    EXPECT_EQ(count_of(server->output(), "violation"), 0u) << server->output();
}

}  // namespace
