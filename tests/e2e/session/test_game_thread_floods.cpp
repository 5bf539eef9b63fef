// Floods a faulty or hostile server can send that cost the game thread: a Welcome flood, and a
// flood of hit results while the attacker's sword is in hand. Through the real programs: B's game
// keeps its frames through the Welcome flood, plays at most the hit sounds' budget and keeps no
// sound component once they ended.

#include <gtest/gtest.h>

#include <unistd.h>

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

// 60,000 Welcomes of B's own id in about six seconds: each asks for a new session's reset of the
// local identity and its reports to the server (the forced loadout the server records), which are
// done once a tick however many came, and its lines are folded. B's game could keep above 30 frames
// a second through the flood: over the 600 frames from its start, it
// spends under 1/30 s of processor time a frame (counted on its process, so a loaded machine that
// keeps it waiting does not count).
TEST(GameThreadFloods, AWelcomeFloodKeepsTheGameAbove30FramesASecond) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob"), dumps_b = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "300"});
    ASSERT_TRUE(session.welcomed(1, "Alice", 60000));
    auto b = session.start("Bob", {"--seconds", "300", "--script-text", dump_script(dumps_b, 60, 18000, 30)});
    ASSERT_TRUE(session.welcomed(2, "Bob", 60000));
    ASSERT_TRUE(session.knows("Bob", 1, 60000));

    Msg welcome(MessageType::Welcome, 31);
    welcome.put(7, std::uint32_t{2}).put(23, std::uint64_t{1});
    DumpCache cache_b(dumps_b, monotonic_ms());
    const std::size_t cpu_before = cpu_ticks(b->pid());
    // The server's count of them; a control reply lost under load is asked again, not read as none.
    const auto loadouts = [&]() -> std::size_t {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string reply = session.control("messages 2 19");
            const auto at = reply.find(" count=");
            if (reply.rfind("ok", 0) == 0 && at != std::string::npos) return std::stoul(reply.substr(at + 7));
            pause_ms(250);
        }
        ADD_FAILURE() << "no count of the loadout messages from the server";
        return 0;
    };
    const std::size_t loadouts_before = loadouts();
    wait_for_frames(cache_b, 30, [&] { return !cache_b.dumps().empty(); });
    ASSERT_FALSE(cache_b.dumps().empty());
    const int first_frame = cache_b.dumps().front().frame;
    for (int second = 0; second < 6; ++second) {
        ASSERT_EQ(session.control("send 2 " + welcome.hex() + " 10000"), "ok");
        pause_ms(1000);
    }
    wait_for_frames(cache_b, 600, [] { return false; });
    const std::size_t cpu = cpu_ticks(b->pid()) - cpu_before;
    const int frames = cache_b.dumps().back().frame - first_frame;
    ASSERT_GT(frames, 0);
    const double ms_a_frame = 1000.0 * static_cast<double>(cpu) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / frames;
    EXPECT_LT(ms_a_frame, 1000.0 / 30.0) << cpu << " clock ticks over " << frames << " frames";
    // A new session's forced loadout goes to the server once a tick, not once a Welcome.
    const std::size_t sent = loadouts() - loadouts_before;
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, static_cast<std::size_t>(frames) + 60) << frames << " frames";

    const auto log = main_log(bob);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("ENet welcome player=2") != std::string::npos && line.find("similar lines left out)") != std::string::npos;
    }));
    EXPECT_LT(count_of(log, "ENet welcome player=2"), 60u);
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
    // Until B's dumps show A's sword in its proxy's hand.
    const auto sword_in_hand = [&] {
        for (const WorldDump& dump : world_dumps(dumps_b))
            for (const auto& actor : dump.actors) {
                if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
                for (const auto& c : actor["attached"])
                    if (c["asset"].is_string() && c["asset"].get<std::string>().find("SM_ItMw_1H") != std::string::npos &&
                        c.value("socket", "") == "weapon_rSocket" && c.value("visible", false))
                        return true;
            }
        return false;
    };
    ASSERT_TRUE(wait_for(sword_in_hand, 60000)) << read_text(equipment_b);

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
