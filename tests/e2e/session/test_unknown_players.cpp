// A server that names players who never joined: snapshots of 100 such ids fill Bob's registry,
// and then Alice joins. Bob's world shows Alice's proxy (a stranger's record gave way to her),
// and once the flood has stopped the strangers' proxies are gone (not only hidden).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;

// Characters (proxies) of a dump within 150 units of (x, y); y only when x is NAN. Hidden ones
// count unless `visible_only` (a proxy whose stream went stale is hidden, not gone).
int characters_near(const WorldDump& dump, double x, double y, bool visible_only = true) {
    int n = 0;
    for (const auto& actor : dump.actors) {
        if (actor.value("class", "") != "/Script/Engine.Character" || (visible_only && actor.value("hidden", true)) ||
            !actor["mesh"].is_object())
            continue;
        const double ax = actor["location"][0].get<double>(), ay = actor["location"][1].get<double>();
        if (std::abs(ay - y) <= 150 && (std::isnan(x) || std::abs(ax - x) <= 150)) ++n;
    }
    return n;
}

TEST(UnknownPlayers, AFloodOfIdsThatNeverJoinedHidesNoPlayerAndLeavesNoProxy) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob");
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", "1 teleport -400 0 0;" + dump_script(dumps_b, 60, 7200, 60)});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // The flood stands at y 2000.
    ASSERT_EQ(session.control("unknown-ids 1 2000 100"), "ok");
    const bool full = wait_for([&] { return count_of(main_log(bob), "remote player registry players=64") > 0; }, 60000);
    DumpCache cache_b(dumps_b);
    const auto newest = [&]() -> const WorldDump* {
        const auto& dumps = cache_b.dumps();
        return dumps.empty() ? nullptr : &dumps.back();
    };
    const bool flood_shown = wait_for([&] { return newest() != nullptr && characters_near(*newest(), NAN, 2000) > 0; }, 60000);

    // The flood goes on (every second) while Alice joins, and stops once Bob's world shows her.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) {
            session.control("unknown-ids 1 2000 100");
            pause_ms(1000);
        }
    });
    auto a = session.start("Alice", {"--seconds", "110", "--script-text", "1 teleport 250 0 0"});
    const bool alice_welcomed = session.welcomed(2, "Alice");
    const bool alice_shown =
        alice_welcomed && wait_for([&] { return newest() != nullptr && characters_near(*newest(), 250, 0) == 1; }, 60000);
    flooding = false;
    flood.join();
    ASSERT_TRUE(alice_welcomed);
    const bool flood_gone = wait_for(
        [&] {
            return newest() != nullptr && characters_near(*newest(), NAN, 2000, false) == 0 &&
                   characters_near(*newest(), 250, 0) == 1;
        },
        60000);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    EXPECT_TRUE(full) << "the flood never filled Bob's registry";
    EXPECT_TRUE(flood_shown) << "the flood's proxies never stood";
    EXPECT_TRUE(alice_shown) << "Bob's world never showed Alice";
    EXPECT_TRUE(flood_gone) << "the flood's proxies stayed";
    const auto log = main_log(bob);
    EXPECT_GT(count_of(log, " given up for joined player=2"), 0u);
    EXPECT_GT(count_of(log, "remote player name player=2 name=Alice"), 0u);
}

}  // namespace
