// Floods a faulty or hostile server can send that cost the game thread: a Welcome flood, and a
// flood of hit results while the attacker's sword is in hand. Through the real programs: B's game
// keeps its frames through the Welcome flood, plays at most the hit sounds' budget and keeps no
// sound component once they ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/packet.hpp"
#include "tests/common/test_message.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using VekMP::MessageType;
using Msg = vektest::TestMessage;

// Frames a second of a game over its dumps written between two times (0 with fewer than three).
double frame_rate(DumpCache& cache, double from_ms, double to_ms) {
    const WorldDump* first = nullptr;
    const WorldDump* last = nullptr;
    int n = 0;
    for (const WorldDump& dump : cache.dumps()) {
        if (dump.at_ms < from_ms || dump.at_ms > to_ms) continue;
        if (first == nullptr) first = &dump;
        last = &dump;
        ++n;
    }
    if (n < 3 || last->at_ms <= first->at_ms) return 0.0;
    return (last->frame - first->frame) * 1000.0 / (last->at_ms - first->at_ms);
}

// 60,000 Welcomes of B's own id in about six seconds: each asks for a new session's reset of the
// local identity, which is done once a tick however many came, and its lines are folded. B's game
// keeps above 30 frames a second through the flood (less the time a loaded machine kept it waiting
// for a processor).
TEST(GameThreadFloods, AWelcomeFloodKeepsTheGameAbove30FramesASecond) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob"), dumps_b = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "120"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", dump_script(dumps_b, 60, 7200, 30)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    DumpCache cache_b(dumps_b);

    Msg welcome(MessageType::Welcome, 31);
    welcome.put(7, std::uint32_t{2}).put(23, std::uint64_t{1});
    const double from = monotonic_ms();
    const std::uint64_t waited_before = run_queue_wait_ns(b->pid());
    for (int second = 0; second < 6; ++second) {
        ASSERT_EQ(session.control("send 2 " + welcome.hex() + " 10000"), "ok");
        pause_ms(1000);
    }
    // The flood reached B (its Welcome line folded), then ten more seconds of B's frames.
    const auto welcome_lines = [&] { return count_of(main_log(bob), "ENet welcome player=2"); };
    EXPECT_TRUE(wait_for([&] {
        for (const std::string& line : main_log(bob))
            if (line.find("ENet welcome player=2") != std::string::npos && line.find("similar lines left out)") != std::string::npos)
                return true;
        return false;
    }, 30000));
    pause_ms(10000);
    const double to = monotonic_ms();
    const double waited_ms = double(run_queue_wait_ns(b->pid()) - waited_before) / 1e6;
    const double starved = std::clamp(waited_ms / std::max(to - from, 1.0), 0.0, 0.9);
    const double rate = frame_rate(cache_b, from, to);
    EXPECT_GE(rate / (1.0 - starved), 30.0) << rate << " frames a second, " << starved << " of the time waiting for a processor";

    const auto log = main_log(bob);
    EXPECT_LT(welcome_lines(), 60u);
    EXPECT_LT(count_of(log, "local single-mesh identity: native-mutable-head"), 60u);
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// A hit result of A striking B with request `request` (B keeps 99 of 100).
Msg hit_on_b(std::uint32_t request) {
    Msg hit(MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{1}).put(11, std::uint32_t{2}).put(15, request).put(19, std::uint32_t{70});
    hit.put(31, std::uint8_t{1}).put(32, 1.0f).put(36, 99.0f).put(40, 100.0f).put(44, std::uint16_t{2}).put(50, std::uint32_t{1633});
    return hit;
}

// A flood of A's hits on B while A's sword is in hand: B plays the impact sound at most 32 times a
// second, and once they ended no sound component stays on its pawn.
TEST(GameThreadFloods, AHitFloodPlaysTheBudgetsSoundsAndLeavesNoSoundComponent) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    const std::string a_script = "420 teleport -150 0 90;421 yaw 0;480 equip 1;540 draw;";
    const std::string b_script = "420 teleport 0 0 90;421 yaw 180;";
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", b_script + dump_script(dumps_b, 60, 7200, 60)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    const fs::path equipment_b = session.home("Bob") / "VekMultiplayer" / "runtime" / "equipment-presentation.log";
    ASSERT_TRUE(wait_for([&] {
        return read_text(equipment_b).find("stage=remote-weapon-attached player=1 ") != std::string::npos &&
               read_text(equipment_b).find("socket=weapon_rSocket") != std::string::npos;
    }, 60000)) << read_text(equipment_b);

    const auto impacts = [&] {
        std::size_t n = 0;
        for (const std::string& line : text_lines(b->output()))
            n += line.find("sound played event=") != std::string::npos && line.find("Impacts_Melee") != std::string::npos ? 1 : 0;
        return n;
    };
    const std::size_t before = impacts();
    // Hits with new requests one after the other, as fast as the control port takes them.
    const double from = monotonic_ms();
    const std::string first = hit_on_b(900).hex(), second = hit_on_b(901).hex();
    for (int n = 0; n < 1200; ++n) ASSERT_EQ(session.control("send 2 " + (n % 2 == 0 ? first : second)), "ok");
    const double seconds = (monotonic_ms() - from) / 1000.0;
    pause_ms(4000);  // every hit handled, every sound ended
    const std::size_t played = impacts() - before;
    EXPECT_GE(played, 1u) << b->output();
    EXPECT_LE(played, static_cast<std::size_t>(32 * (seconds + 3))) << seconds << " s of flood";

    // The newest dump: no sound component left attached anywhere in B's world.
    DumpCache cache_b(dumps_b, monotonic_ms());
    const bool dumped = wait_for_frames(cache_b, 120, [&] { return cache_b.dumps().size() >= 2; });
    ASSERT_TRUE(dumped);
    std::size_t sounds = 0;
    for (const auto& actor : cache_b.dumps().back().actors) {
        if (!actor["attached"].is_array()) continue;
        for (const auto& c : actor["attached"]) sounds += c.value("class", "") == "/Script/FMODStudio.FMODAudioComponent" ? 1 : 0;
    }
    EXPECT_EQ(sounds, 0u);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
