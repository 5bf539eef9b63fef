// Identity messages through real programs: two vek-sim-game players and vekmp-devserver. A's
// armor appearance (type 33, handled by the server as A's own and relayed) and a customization of
// A (type 64, from the server) reach B, whose remote visual trace shows them once stamped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/two_players.hpp"

namespace {

using namespace VekE2E;
using VekMP::MessageType;
using Msg = vektest::TestMessage;

// Alice is started and welcomed before Bob, which fixes her id as 1 and his as 2; the ids written
// into both messages and the trace text expected below depend on that order.
TEST(IdentityE2E, ArmorAppearanceAndCustomizationOfAReachB) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path bob = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "60"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "60"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    // Both messages describe player 1, so nothing is sent until Bob's log shows that player has
    // joined.
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(bob), "remote player joined registry player=1") > 0; }, 20000));

    Msg armor(MessageType::ArmorIntent, 35);
    armor.put(7, std::uint32_t{1}).put(11, std::uint32_t{3}).put(23, std::uint8_t{4}).put(24, std::uint8_t{1});
    armor.put(25, std::uint16_t{1}).put(27, std::uint32_t{1});
    ASSERT_EQ(control(control_port, "inject 1 " + armor.hex()), "ok") << server.output();
    // The three skin bytes differ, so swapped channels would show: 180, 120 and 90 at offsets 24
    // to 26 must come back as skinR, skinG and skinB.
    Msg customization(MessageType::Customization, 31);
    customization.put(7, std::uint32_t{1}).put(11, std::uint32_t{2}).put(23, std::uint8_t{1});
    customization.put(24, std::uint8_t{180}).put(25, std::uint8_t{120}).put(26, std::uint8_t{90}).put(29, std::uint16_t{1});
    ASSERT_EQ(control(control_port, "send 2 " + customization.hex()), "ok") << server.output();

    const fs::path trace = bob / "VekMultiplayer" / "runtime" / "remote-visual-trace.log";
    // Rereads the trace on each call, since Bob's game is still writing it, and returns the first
    // line holding both texts. An empty `also` matches every line, and an empty result means not
    // found yet. The trailing space in the searches keeps "player=1 " from matching player=10.
    const auto line_with = [&](const std::string& text, const std::string& also = "") {
        for (const auto& line : text_lines(read_text(trace)))
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) return line;
        return std::string();
    };
    // The wait conditions assign these, so the line that ended each wait is the one checked
    // afterwards.
    std::string appearance, custom;
    // The server states A's armor on joining (sequence 2) before the injected change (sequence 3).
    EXPECT_TRUE(wait_for([&] { return !(appearance = line_with("event=appearance-packet player=1 ", " sequence=3 ")).empty(); }, 15000))
        << read_text(trace);
    EXPECT_TRUE(wait_for([&] { return !(custom = line_with("event=customization-packet player=1 ")).empty(); }, 15000));
    EXPECT_NE(appearance.find(" result=accepted sequence=3 lastSequence=2 armorIndex=4 "), std::string::npos) << appearance;
    EXPECT_NE(appearance.find(" contextPlayer=1"), std::string::npos) << appearance;
    EXPECT_NE(custom.find(" result=accepted revision=2 tattooEnabled=0 preset=0 skinEnabled=1 skinR=180 skinG=120 "
                          "skinB=90 flags=1 catalogVersion=1 localPlayer=2"),
              std::string::npos)
        << custom;
    // The stamp must open the line and occur once, so an unstamped line, a doubly stamped one or
    // two entries run together all fail.
    for (const std::string& line : {appearance, custom}) {
        EXPECT_EQ(line.rfind("tickMs=", 0), 0u) << line;
        EXPECT_EQ(count_of(line, "tickMs="), 1u) << line;
    }
    // Checked before the signals, while an exit could only be the game's own.
    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    a->kill(SIGTERM);
    b->kill(SIGTERM);
}

}  // namespace
