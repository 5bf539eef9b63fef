// The plain-UDP JSON transport and the file exchange through vek-sim-game with the mod library.

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

// "ms=" values of the server lines that start with prefix and name the player.
std::vector<long long> hello_times(const std::string& output, const std::string& prefix, unsigned player) {
    std::vector<long long> times;
    for (const auto& line : text_lines(output)) {
        if (line.rfind(prefix + " player=" + std::to_string(player) + " ", 0) != 0) continue;
        const auto at = line.find(" ms=");
        if (at != std::string::npos) times.push_back(std::atoll(line.c_str() + at + 4));
    }
    return times;
}

TEST(SessionTransports, PlainUdpHelloEverySecondUntilWelcomeThenSnapshots) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--udp-port", "0", "--udp-ignore-hellos", "2"});
    const int port = server.port("udp");
    ASSERT_GT(port, 0) << server.output();

    const std::vector<std::string> names = {"Alice", "Bob"};
    std::vector<std::unique_ptr<Process>> players;
    for (std::size_t i = 0; i < names.size(); ++i) {
        players.push_back(start_player(root.path / names[i], {"--seconds", "30"},
                                       {"-qavoTransport=rawudp", "-qavoServer=127.0.0.1",
                                        "-qavoPort=" + std::to_string(port), "-qavoPlayerName=" + names[i]}));
        // One after the other, so Alice is player 1.
        if (i == 0) {
            ASSERT_TRUE(server.saw("udp hello player=1", 20000)) << server.output();
        }
    }
    // Each player's snapshots reach the server, and each mod keeps a record of the other player.
    const bool done = wait_for(
        [&] {
            const std::string out = server.output();
            return out.find("udp first-snapshot player=1") != std::string::npos &&
                   out.find("udp first-snapshot player=2") != std::string::npos &&
                   count_of(main_log(root.path / "Alice"), "remote player joined registry player=2") > 0 &&
                   count_of(main_log(root.path / "Bob"), "remote player joined registry player=1") > 0;
        },
        25000);
    for (auto& player : players) player->kill(SIGTERM);
    const std::string out = server.output();
    ASSERT_TRUE(done) << out;

    for (unsigned id = 1; id <= 2; ++id) {
        SCOPED_TRACE("player " + std::to_string(id));
        // Two HELLOs went unanswered, a second or more apart; the third got the WELCOME and no
        // HELLO followed it.
        const auto ignored = hello_times(out, "udp hello-ignored", id);
        const auto answered = hello_times(out, "udp hello-answered", id);
        ASSERT_EQ(ignored.size(), 2u) << out;
        ASSERT_EQ(answered.size(), 1u) << out;
        EXPECT_GE(ignored[1] - ignored[0], 950) << out;
        EXPECT_GE(answered[0] - ignored[1], 950) << out;
        EXPECT_LE(answered[0] - ignored[0], 4000) << out;
        EXPECT_LT(out.find("udp hello-answered player=" + std::to_string(id)),
                  out.find("udp first-snapshot player=" + std::to_string(id)));
    }
    // A relayed snapshot names its sender; the local player never gets a remote record.
    EXPECT_EQ(count_of(main_log(root.path / "Alice"), "remote player joined registry player=1"), 0u);
    EXPECT_EQ(count_of(main_log(root.path / "Bob"), "remote player joined registry player=2"), 0u);
    EXPECT_EQ(count_of(out, "udp error"), 0u) << out;
}

// Opens of the inbox file while a player runs with the given transport options.
int inbox_opens(const fs::path& home, const std::vector<std::string>& game_options) {
    const fs::path inbox = home / "VekMultiplayer" / "runtime" / "inbox";
    fs::create_directories(inbox);
    write_text(inbox / "remote_snapshot.json", "{\"playerId\":2,\"sequence\":1}");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) return -1;
    // Closes are watched too: inotify merges an event with an identical unread one before it, so
    // with opens alone the count would depend on how quickly this reader drains the queue.
    if (inotify_add_watch(watch, (inbox / "remote_snapshot.json").c_str(), IN_OPEN | IN_CLOSE) < 0) {
        ::close(watch);
        return -1;
    }
    auto player = start_player(home, {"--seconds", "2"}, game_options);
    int opens = 0;
    auto drain = [&] {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    };
    wait_for([&] {
        drain();
        return false;
    }, 1500);
    const int code = player->wait(30000);
    drain();
    ::close(watch);
    return code == 0 ? opens : -1;
}

TEST(SessionTransports, FileExchangeReadsTheInboxOnlyWithoutANetworkTransport) {
    TempFolder root;
    // No transport configured: the inbox is read every second tick and the outbox is written.
    const fs::path file_home = root.path / "file";
    EXPECT_GE(inbox_opens(file_home, {"-qavoPlayerName=Alice"}), 20);
    EXPECT_TRUE(fs::exists(file_home / "VekMultiplayer" / "runtime" / "outbox" / "local_snapshot.json"));

    // With the ENet transport (no server listening) the inbox is never read.
    const fs::path enet_home = root.path / "enet";
    EXPECT_EQ(inbox_opens(enet_home, enet_options(9, "Bob")), 0);
}

}  // namespace
