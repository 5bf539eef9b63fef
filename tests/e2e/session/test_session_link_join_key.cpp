// The mod object's copy of the join key goes together with the session's own copy when the
// server refuses the join password (a terminal disconnect), with a real devserver.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "mod/core/native_mod.hpp"
#include "mod/core/server_session_link.hpp"
#include "modhost/engine.hpp"
#include "modhost/mod.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

// Every file the mod writes goes below one temporary data home, set before the first use of
// the default folders.
struct DataHome {
    TempFolder folder;
    DataHome() { ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1); }
};
DataHome data_home;

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST(SessionLinkJoinKey, TerminalDisconnectWipesTheModObjectsCopyOfTheKey) {
    TempFolder root;
    write_text(root.path / "password.txt", "right password\n");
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
        mod.run_update_tick();
        ASSERT_TRUE(mod.join_credential_loaded);
        EXPECT_EQ(std::getenv("VekMP_JOIN_SECRET"), nullptr);
        auto& link = static_cast<VekMP::ServerSessionLink&>(*mod.session);
        ASSERT_TRUE(link.component().join_credential_loaded);

        for (int i = 0; i < 2000 && !mod.session->terminal_disconnect; ++i) {
            mod.session->pump_enet_session();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(mod.session->terminal_disconnect) << server.output();
        EXPECT_FALSE(link.component().join_credential_loaded);
        EXPECT_FALSE(mod.join_credential_loaded);
        EXPECT_EQ(mod.join_credential, (std::array<std::uint8_t, 32>{}));
    }
    EXPECT_TRUE(server.saw("proof-rejected player=1 reason=invalid-password", 5000)) << server.output();
}

}  // namespace
