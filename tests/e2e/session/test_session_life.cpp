// The local player's life across defeats and link drops, through the real programs: Alice is
// defeated, revived, walks 600 units and is defeated again, and is held where the second defeat
// found her; Alice is downed when the devserver drops her link, joins again and walks 600 units; a
// looped scripted animation ordered on Alice stops when her link drops; Alice downed by a fatal hit
// (no life state yet) when her link drops stands up after joining again. Bob's world shows Alice's
// proxy where she is.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

const std::string kLocalClass = "/Script/Vek.ThalozPlayerCharacter";
const std::string kProxyClass = "/Script/Engine.Character";

// The x of the first actor of the class in a dump file's actors, if any.
std::optional<double> x_of(const json& actors, const std::string& actor_class) {
    if (!actors.is_array()) return std::nullopt;
    for (const auto& actor : actors)
        if (actor.value("class", "") == actor_class && actor["location"].is_array()) return actor["location"][0].get<double>();
    return std::nullopt;
}

std::optional<double> x_in_file(const fs::path& file, const std::string& actor_class) {
    const json actors = json::parse(read_text(file), nullptr, false);
    return x_of(actors, actor_class);
}

// The montage the local character plays in a dump ("-" for none).
std::string local_montage(const json& actors) {
    if (!actors.is_array()) return "-";
    for (const auto& actor : actors)
        if (actor.value("class", "") == kLocalClass && actor["mesh"].is_object() && actor["mesh"]["montage"].is_object())
            return actor["mesh"]["montage"].dump();
    return "-";
}

class SessionLifeE2E : public ::testing::Test {
protected:
    // Alice (player 1) with her script, then Bob (player 2) standing aside and dumping his world.
    void start(const std::string& script_a, int seconds = 90) {
        ASSERT_TRUE(session.ready());
        const std::string run = std::to_string(seconds);
        a = session.start("Alice", {"--seconds", run, "--script-text", "1 teleport 0 0 90;" + script_a});
        ASSERT_TRUE(session.welcomed(1, "Alice"));
        b = session.start("Bob", {"--seconds", run, "--script-text",
                                  "1 teleport 0 -800 90;" + dump_script(dumps_b, 300, 60 * (seconds - 5), 30)});
        ASSERT_TRUE(session.welcomed(2, "Bob"));
        ASSERT_TRUE(session.knows("Bob", 1));
    }
    // Waits for a file the game writes.
    ::testing::AssertionResult appears(const fs::path& file, int timeout_ms = 60000) {
        if (wait_for([&] { return fs::exists(file) && json::accept(read_text(file)); }, timeout_ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << file << " never written\n" << read_text(session.home("Alice") / "sim-output.txt");
    }
    // One devserver order, then time for it to reach the games.
    void order(const std::string& command) {
        ASSERT_EQ(session.control(command), "ok") << command << "\n" << session.server.output();
        pause_ms(1500);
    }
    // Bob's newest dump shows a proxy within 100 units of x.
    bool bob_sees_proxy_at(double x) {
        return wait_for(
            [&] {
                const auto seen = x_of(newest_dump(dumps_b), kProxyClass);
                return seen && std::fabs(*seen - x) < 100;
            },
            20000);
    }

    TwoPlayers session;
    const fs::path& root = session.root.path;
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");
    std::unique_ptr<Process> a, b;
};

TEST_F(SessionLifeE2E, ASecondDefeatHoldsThePlayerWhereItFoundHer) {
    // Held at 400 until the first defeat and revival are over; walks 600 units; held at 540 until
    // the second defeat; then tries to walk on.
    start(hold_before(400, root / "ready-1.json", root / "go-1") + "400 move 300 0 0;520 stop;" +
          hold_before(540, root / "ready-2.json", root / "go-2") + "540 move 300 0 0;600 stop;610 dump " +
          (root / "final.json").string() + ";");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(appears(root / "ready-1.json"));
    EXPECT_NEAR(x_in_file(root / "ready-1.json", kLocalClass).value_or(-1), 0, 5);
    order("life 1 1 1");
    order("life 1 0 2");
    pause_ms(6000);  // the hold after the revival (5.6 s) is over
    write_text(root / "go-1", "");
    ASSERT_TRUE(appears(root / "ready-2.json"));
    const double walked_to = x_in_file(root / "ready-2.json", kLocalClass).value_or(-1);
    EXPECT_NEAR(walked_to, 600, 60) << "walked after the revival";
    order("life 1 1 3");
    write_text(root / "go-2", "");
    ASSERT_TRUE(appears(root / "final.json"));
    const double held_at = x_in_file(root / "final.json", kLocalClass).value_or(-1);
    EXPECT_NEAR(held_at, walked_to, 10) << "held where the second defeat found her, not where the first did";
    EXPECT_TRUE(bob_sees_proxy_at(walked_to));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST_F(SessionLifeE2E, APlayerDownedWhenHerLinkDropsWalksAfterJoiningAgain) {
    start(hold_before(400, root / "ready-1.json", root / "go-1") + "400 move 300 0 0;520 stop;530 dump " +
          (root / "final.json").string() + ";");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(appears(root / "ready-1.json"));
    order("life 1 1 1");
    order("disconnect 1 0");
    ASSERT_TRUE(session.welcomed(3, "Alice"));
    ASSERT_TRUE(session.knows("Bob", 3));
    write_text(root / "go-1", "");
    ASSERT_TRUE(appears(root / "final.json"));
    EXPECT_NEAR(x_in_file(root / "final.json", kLocalClass).value_or(-1), 600, 60) << "free to walk in the new session";
    EXPECT_TRUE(bob_sees_proxy_at(600));
    EXPECT_GT(count_of(main_log(session.home("Alice")), "ENet disconnected"), 0u);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// A fatal hit downs Alice before the server states her life; her link drops before it does. In
// the new session she plays the stand-up.
TEST_F(SessionLifeE2E, APlayerDownedByAFatalHitStandsUpAfterJoiningAgain) {
    start(dump_script(dumps_a, 300, 60 * 55, 10), 60);
    if (HasFatalFailure()) return;
    vektest::TestMessage fatal(VekMP::MessageType::HitResult, 78);
    fatal.put(7, std::uint32_t{2}).put(11, std::uint32_t{1}).put(15, std::uint32_t{1}).put(31, std::uint8_t{1}).put(32, 100.0f);
    fatal.put(36, 0.0f).put(40, 100.0f).put(44, std::uint16_t{3}).put(46, std::uint8_t{3}).put(47, std::uint8_t{1});
    fatal.put(50, std::uint32_t{1633}).put(66, 1.0f).put(74, 48.0f);
    order("send 1 " + fatal.hex());
    order("disconnect 1 0");
    ASSERT_TRUE(session.welcomed(3, "Alice"));
    DumpCache after{dumps_a, monotonic_ms()};
    const auto standing_up = [&] {
        for (const WorldDump& dump : after.dumps())
            if (local_montage(dump.actors).find("Defeated_Push_Humanoid_Out") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(wait_for_frames(after, 60 * 10, standing_up)) << ::testing::PrintToString(main_log(session.home("Alice")));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST_F(SessionLifeE2E, ALoopedScriptedAnimationStopsWhenTheLinkDrops) {
    start(dump_script(dumps_a, 300, 60 * 55, 10), 60);
    if (HasFatalFailure()) return;
    DumpCache cache_a{dumps_a};
    const fs::path events_a = session.home("Alice") / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_EQ(session.control("scripted 1 1 2 3"), "ok") << session.server.output();  // pray, looped
    const auto praying = [&](const WorldDump& dump) { return local_montage(dump.actors).find("Pray") != std::string::npos; };
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return !cache_a.dumps().empty() && praying(cache_a.dumps().back()); }))
        << read_text(events_a);
    order("disconnect 1 0");
    ASSERT_TRUE(session.welcomed(3, "Alice"));
    const double rejoined = monotonic_ms();
    // Three seconds of Alice's frames in the new session: none of them prays.
    DumpCache after{dumps_a, rejoined};
    wait_for_frames(after, 60 * 3, [] { return false; });
    ASSERT_GE(after.dumps().size(), 3u);
    for (const WorldDump& dump : after.dumps()) EXPECT_FALSE(praying(dump)) << "frame " << dump.frame << "\n" << read_text(events_a);
    EXPECT_NE(read_text(events_a).find("stage=session-reset"), std::string::npos) << read_text(events_a);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
