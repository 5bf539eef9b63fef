// The local pipe: private folder, names that are taken, peer credentials, one client at a time,
// the runtime check of a connecting process.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/pipe/pipe.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekMP::Platform;

namespace {

using PipeTest::TempFolder;

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

}  // namespace

TEST(PlatformPipe, NameAndPeerRule) {
    EXPECT_EQ(pipe_name(4242), "VekMP-4242");
    const uid_t me = ::geteuid();
    struct Case {
        PeerCredentials peer;
        std::optional<pid_t> pid;
        bool allowed;
    };
    const Case cases[] = {
        {{100, me}, std::nullopt, true},
        {{100, me + 1}, std::nullopt, false},
        {{100, me}, 100, true},
        {{101, me}, 100, false},
        {{100, me + 1}, 100, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pipe_peer_allowed(c.peer, me, c.pid), c.allowed) << c.peer.pid << " " << c.peer.uid;
}

TEST(PlatformPipe, FolderIsPrivateToTheUser) {
    TempFolder temp;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_value = saved ? saved : "";
    // A runtime folder others may enter is not used.
    ::chmod(temp.path.c_str(), 0755);
    ::setenv("XDG_RUNTIME_DIR", temp.path.c_str(), 1);
    const auto fallback = pipe_folder();
    EXPECT_NE(fallback, temp.path);
    ASSERT_FALSE(fallback.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::chmod(temp.path.c_str(), 0700);
    EXPECT_EQ(pipe_folder(), temp.path);
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(PlatformPipe, OneClientAtATimeAndBytesBothWays) {
    TempFolder temp;
    PipeListener listener;
    ASSERT_TRUE(listener.create(kOwnPid, temp.path));
    PipeConnection server;
    EXPECT_EQ(listener.accept(server), PipeStatus::WouldBlock);

    PipeConnection client;
    ASSERT_EQ(connect_pipe(kOwnPid, client, temp.path), PipeConnectResult::Connected);
    ASSERT_EQ(listener.accept(server), PipeStatus::Ok);
    // The name is gone while a client is connected: a second client cannot get in.
    EXPECT_FALSE(listener.is_open());
    PipeConnection second;
    EXPECT_EQ(connect_pipe(kOwnPid, second, temp.path), PipeConnectResult::Absent);

    std::size_t moved = 0;
    ASSERT_EQ(client.write("hello", 5, moved), PipeStatus::Ok);
    std::size_t available = 0;
    ASSERT_EQ(server.available(available), PipeStatus::Ok);
    EXPECT_EQ(available, 5u);
    char buffer[16] = {};
    ASSERT_EQ(server.read(buffer, sizeof(buffer), moved), PipeStatus::Ok);
    EXPECT_EQ(std::string(buffer, moved), "hello");
    EXPECT_EQ(server.read(buffer, sizeof(buffer), moved), PipeStatus::WouldBlock);

    client.close();
    EXPECT_EQ(server.available(available), PipeStatus::Closed);
    EXPECT_EQ(server.read(buffer, sizeof(buffer), moved), PipeStatus::Closed);
}

TEST(PlatformPipe, TakenNameIsRefusedAndLeftAlone) {
    TempFolder temp;
    // Another process created the name first (a socket of its own, or any file).
    PipeListener squatter;
    ASSERT_TRUE(squatter.create(kOwnPid, temp.path));
    PipeListener game;
    EXPECT_FALSE(game.create(kOwnPid, temp.path));
    EXPECT_TRUE(std::filesystem::exists(squatter.path()));
    // A squatter that never accepts: its queue fills with the game's probes of the name, and a
    // further probe answers at once instead of blocking the game.
    for (int probe = 0; probe < 8; ++probe) EXPECT_FALSE(game.create(kOwnPid, temp.path)) << probe;
    squatter.close();
    EXPECT_FALSE(std::filesystem::exists(temp.path / pipe_name(kOwnPid)));

    std::ofstream(temp.path / pipe_name(kOwnPid)) << "x";
    EXPECT_FALSE(game.create(kOwnPid, temp.path));
    game.close();
    EXPECT_TRUE(std::filesystem::exists(temp.path / pipe_name(kOwnPid)));  // never ours to remove
}

TEST(PlatformPipe, PeersOfAnotherUserOrProcessAreRefused) {
    TempFolder temp;
    PipeListener listener;
    ASSERT_TRUE(listener.create(kOwnPid, temp.path));
    listener.set_credential_reader([](int) { return PeerCredentials{1, ::geteuid() + 1}; });
    PipeConnection client;
    ASSERT_EQ(connect_pipe(kOwnPid, client, temp.path), PipeConnectResult::Connected);
    PipeConnection server;
    EXPECT_EQ(listener.accept(server), PipeStatus::WouldBlock);
    EXPECT_EQ(listener.refused_peers(), 1u);
    EXPECT_FALSE(server.is_open());
    EXPECT_TRUE(listener.is_open());  // still waiting for the right client

    // The client refuses a server that is not the game process, or of another user.
    PipeConnection other;
    EXPECT_EQ(connect_pipe(kOwnPid, other, temp.path,
                           [](int) { return PeerCredentials{static_cast<pid_t>(kOwnPid + 1), ::geteuid()}; }),
              PipeConnectResult::Refused);
    EXPECT_EQ(connect_pipe(kOwnPid, other, temp.path,
                           [](int) { return PeerCredentials{static_cast<pid_t>(kOwnPid), ::geteuid() + 1}; }),
              PipeConnectResult::Refused);
    EXPECT_FALSE(other.is_open());
    // A server started for another game pid is not the game's.
    PipeListener wrong;
    ASSERT_TRUE(wrong.create(kOwnPid + 1, temp.path));
    EXPECT_EQ(connect_pipe(kOwnPid + 1, other, temp.path), PipeConnectResult::Refused);
}

// A socket of this user left at the name by a listener that is gone (nobody listens on it) is
// removed; the name is taken again.
TEST(PlatformPipe, StaleSocketOfThisUserIsReplaced) {
    TempFolder temp;
    const std::filesystem::path path = temp.path / pipe_name(kOwnPid);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);  // the file stays, nobody listens
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    PipeListener game;
    ASSERT_TRUE(game.create(kOwnPid, temp.path));
    PipeConnection client;
    EXPECT_EQ(connect_pipe(kOwnPid, client, temp.path), PipeConnectResult::Connected);
}

// Whether a process was started as the runtime of a game: "--game-pid" and that pid as two whole
// arguments of its command line; and processes started later have later start times.
TEST(PlatformPipe, ProcessStartedForAGameAndItsStartTime) {
    struct Case {
        std::vector<std::string> tail;  // arguments after the shell's own
        std::uint32_t game;
        bool expected;
    };
    const Case cases[] = {
        {{"--game-pid", "1234"}, 1234, true},
        {{"--log", "x", "--game-pid", "1234", "--borderless"}, 1234, true},
        {{"--game-pid", "1234"}, 123, false},
        {{"--game-pid", "123"}, 1234, false},
        {{"--game-pid", "12345"}, 1234, false},
        {{"x--game-pid", "1234"}, 1234, false},
        {{"--game-pid=1234"}, 1234, false},
        {{"--resource-revision", "--game-pid"}, 1234, false},
    };
    const auto own_start = process_start_ticks(::getpid());
    ASSERT_TRUE(own_start.has_value());
    for (const Case& c : cases) {
        std::vector<std::string> args = {"/bin/sh", "-c", "sleep 30", "sh"};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A group of its own: the shell's sleep, if it forked one, goes with it and does not hold
            // the test's output open for 30 s.
            ::setpgid(0, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The command line is the new program's once exec has happened.
        bool seen = false;
        for (int i = 0; i < 500 && !seen; ++i) {
            std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            seen = line.rfind("/bin/sh", 0) == 0;
            if (!seen) ::usleep(10000);
        }
        EXPECT_EQ(process_started_for_game(child, c.game), c.expected) << c.tail.size() << " " << c.game;
        const auto child_start = process_start_ticks(child);
        ASSERT_TRUE(child_start.has_value());
        EXPECT_GE(*child_start, *own_start);
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    EXPECT_FALSE(process_started_for_game(0, 1234));
    EXPECT_FALSE(process_start_ticks(-1).has_value());
}
