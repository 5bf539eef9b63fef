// The mod object's session component in-process against a real devserver: the join key on a
// refused password, and the session reset when the server goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "mod/core/native_mod.hpp"
#include "modhost/engine.hpp"
#include "modhost/mod.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

// Every file the mod writes goes below one temporary data home, set before the first use of
// the default folders.
struct DataHome {
    TempFolder folder;
    // The folder member is constructed before this body runs, so its path already exists here; the
    // last argument makes setenv replace a value inherited from the shell.
    DataHome() { ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1); }
};
// Built during static initialisation, before a test body runs, and shared by both tests.
DataHome data_home;

// Copies char by char without decoding UTF-8, so the text must be ASCII, as the command lines
// below are.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The mod joins with a key made from the wrong password and is pumped until the refusal arrives;
// both the flag and the key bytes must then be cleared.
TEST(SessionLinkJoinKey, TerminalDisconnectWipesTheJoinKey) {
    TempFolder root;
    write_text(root.path / "password.txt", "right password\n");
    // Port 0 lets the system choose a free port, which is read back for the mod's command line.
    DevServer server(root.path, {"--port", "0", "--password-file", (root.path / "password.txt").string()});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const std::string secret = protect_password(data_home.folder.path, "wrong password");
    ASSERT_FALSE(secret.empty());
    ::setenv("VekMP_JOIN_SECRET", secret.c_str(), 1);

    RC::Unreal::Engine::boot(5, 1);
    RC::SetCommandLine(widen("game -qavoTransport=enet -qavoServer=127.0.0.1 -qavoPort=" + std::to_string(port) +
                             " -qavoServerId=" + kServerId + " -qavoPlayerName=Mallory"));
    {
        VekMP::VekNativeMod mod;
        // The first tick takes the secret out of the environment: afterwards the key is loaded and
        // the variable is gone.
        mod.run_update_tick();
        ASSERT_TRUE(mod.session.join_credential_loaded);
        EXPECT_EQ(std::getenv("VekMP_JOIN_SECRET"), nullptr);

        // At most 2000 rounds of at least 2 ms, so about 4 s or more; the assertion after the loop
        // tells a refusal from running out of rounds.
        for (int i = 0; i < 2000 && !mod.session.terminal_disconnect; ++i) {
            mod.session.pump_enet_session();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(mod.session.terminal_disconnect) << server.output();
        EXPECT_FALSE(mod.session.join_credential_loaded);
        // The flag alone would not show that the key is gone, so its 32 bytes are compared too.
        EXPECT_EQ(mod.session.join_credential, (std::array<std::uint8_t, 32>{}));
    }
    EXPECT_TRUE(server.saw("proof-rejected player=1 reason=invalid-password", 5000)) << server.output();
}

// Pumps the mod's session until done() holds, at most timeout_ms.
bool pump_until(VekMP::VekNativeMod& mod, const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so one met by the last pump still counts as
    // success.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        mod.session.pump_enet_session();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Joins beside Bob, stops the server, checks what the reset clears and keeps, then joins a second
// server on the same port.
TEST(SessionLinkReset, ServerStopDropsRegistryAndAcknowledgementsAndTheModJoinsAgain) {
    TempFolder root;
    write_text(root.path / "password.txt", "pw\n");
    const std::string password_file = (root.path / "password.txt").string();
    auto server = std::make_unique<DevServer>(root.path, std::vector<std::string>{"--port", "0", "--password-file",
                                                                                  password_file},
                                              "devserver-1");
    const int port = server->port();
    ASSERT_GT(port, 0) << server->output();
    // Another player for the registry.
    const fs::path other_home = root.path / "Bob";
    auto other =
        start_player(other_home, {"--seconds", "60"}, enet_options(port, "Bob"), protect_password(other_home, "pw"));
    const std::string secret = protect_password(data_home.folder.path, "pw");
    ASSERT_FALSE(secret.empty());
    ::setenv("VekMP_JOIN_SECRET", secret.c_str(), 1);

    RC::Unreal::Engine::boot(5, 1);
    RC::SetCommandLine(widen("game -qavoTransport=enet -qavoServer=127.0.0.1 -qavoPort=" + std::to_string(port) +
                             " -qavoServerId=" + kServerId + " -qavoPlayerName=Alice"));
    VekMP::VekNativeMod mod;
    mod.run_update_tick();
    VekMP::ServerSession& session = mod.session;
    // Holds once the mod has an id and exactly one other player with a name entry is known; used
    // for both joins.
    auto has_other = [&] {
        return mod.session.player_id != 0 && session.registry.list_remote_player_ids().size() == 1 &&
               !session.player_names.empty();
    };
    ASSERT_TRUE(pump_until(mod, has_other, 25000)) << server->output();

    // Acknowledgements waiting for the server belong to the old session.
    session.environment_ack_pending = true;
    // Both flags are raised by hand, so finding them false later shows that the reset cleared
    // them.
    session.position_ack_pending = true;
    server->stop();
    // Pumping must go on after the stop, since the loss is handled there; an id of 0 marks the
    // session as reset.
    ASSERT_TRUE(pump_until(mod, [&] { return mod.session.player_id == 0; }, 10000));
    EXPECT_FALSE(mod.session.connected);
    EXPECT_TRUE(session.registry.list_remote_player_ids().empty());
    EXPECT_TRUE(session.player_names.empty());
    EXPECT_TRUE(session.player_lifecycle.empty());
    EXPECT_FALSE(session.environment_ack_pending);
    EXPECT_FALSE(session.position_ack_pending);
    EXPECT_FALSE(mod.session.terminal_disconnect);
    EXPECT_TRUE(mod.session.join_credential_loaded) << "a plain disconnect keeps the join key";

    // The restarted server welcomes both players again.
    server = std::make_unique<DevServer>(root.path, std::vector<std::string>{"--port", std::to_string(port),
                                                                             "--password-file", password_file},
                                         "devserver-2");
    // The port must be the same because both players were started with it. The new server is
    // constructed before the assignment destroys the old object, so the earlier stop() is what
    // frees the port.
    ASSERT_EQ(server->port(), port) << server->output();
    ASSERT_TRUE(pump_until(mod, has_other, 25000)) << server->output();
    EXPECT_NE(mod.session.player_id, 0u);
    // The new server counts ids afresh and the two players may return in either order: if Bob is
    // first, Alice gets 2.
    EXPECT_LE(mod.session.player_id, 2u);
    EXPECT_EQ(count_of(server->output(), "proof-rejected"), 0u) << server->output();
    other->kill(SIGTERM);
}

}  // namespace
