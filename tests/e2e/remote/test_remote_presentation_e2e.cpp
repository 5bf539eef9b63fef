// The feed of A's proxy's anim instance at B: B's game runs the instance's update each frame, the
// mod's pre-hook feeds it and its trace records the feed (B's feed trace). B's fixed render delay
// holds for the record of A, made after B read its options (B's debug dump). When B's game loads
// another world, what B showed of A there is forgotten before A's proxy is spawned again (B's
// trace and magic dump).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

TEST(RemotePresentationE2E, TheFeedTraceSeesTheProxysAnimInstanceUpdatedByTheGame) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    auto a = session.start("Alice", {"--seconds", "60", "--script-text", "300 move 150 0 0;600 stop;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "60"}, {"-qavoAnimHookDebug=1", "-qavoAnimFeedTrace=1", "-qavoRemoteAnimFeed=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    // The pre-hook feeds A's proxy's anim instance when B's game updates it, and traces the feed.
    const fs::path trace = session.home("Bob") / "VekMultiplayer" / "runtime" / "anim-feed-trace.jsonl";
    json line;
    EXPECT_TRUE(wait_for([&] {
        const std::string text = read_text(trace);
        const std::size_t end = text.find('\n');
        if (end == std::string::npos) return false;
        line = json::parse(text.substr(0, end), nullptr, false);
        return true;
    }, 40000)) << read_text(trace);
    ASSERT_TRUE(line.is_object()) << read_text(trace);
    EXPECT_EQ(line.value("source", ""), "preHook-feed") << line.dump();
    EXPECT_TRUE(line.value("isRemoteAnimInstance", false)) << line.dump();
    EXPECT_TRUE(line.value("preHookInstalled", false)) << line.dump();
    EXPECT_NE(line.value("function", "").find("BlueprintUpdateAnimation"), std::string::npos) << line.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST(RemotePresentationE2E, AFixedRenderDelayHoldsForTheRecordOfAPlayerWhoJoinsLater) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    auto b = session.start("Bob", {"--seconds", "90"}, {"-qavoRenderDelayMs=150", "-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // A joins after B read its options and walks, so B's timing sees A's snapshots come in.
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", "300 move 150 0 0;900 stop;"});
    ASSERT_TRUE(session.welcomed(2, "Alice"));

    const fs::path dump = session.home("Bob") / "VekMultiplayer" / "runtime" / "native-mp-debug.json";
    json smoothing, last;
    std::int64_t first_sequence = -1;
    // Every version of B's dump that shows A's record shows the fixed delay, until B has taken 120
    // of A's snapshots (which B's timing would adapt to) since it first showed A's record.
    const bool held = wait_for([&] {
        const json mp = json::parse(read_text(dump), nullptr, false);
        if (!mp.is_object() || !mp["enet"].is_object() || mp["enet"].value("remotePlayerId", 0) != 2 || !mp.value("remoteSnapshotSeen", false))
            return false;
        last = mp["netSmoothing"];
        if (last.value("renderDelayMs", 0.0) != 150.0 || !last.value("fixedRenderDelay", false) ||
            last.value("targetRenderDelayMs", 0.0) != 150.0) {
            smoothing = last;
            return true;
        }
        const std::int64_t sequence = mp.value("remoteSequence", std::int64_t{0});
        if (first_sequence < 0) first_sequence = sequence;
        return sequence - first_sequence >= 120;
    }, 60000);
    EXPECT_TRUE(held) << last.dump();
    EXPECT_TRUE(smoothing.is_null()) << "B's record of A left the fixed delay: " << smoothing.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST(RemotePresentationE2E, ALocalWorldChangeForgetsWhatTheOldWorldShowedBeforeTheProxyComesBack) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    auto a = session.start("Alice", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    // B loads another map once the test has seen A's proxy in B's first world.
    const fs::path marks = session.dumps("marks");
    const fs::path ready = marks / "ready.json", go = marks / "go";
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", hold_before(600, ready, go) + "600 travel 2;"},
                           {"-qavoDebugWrites=1", "-qavoMagicDebug=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    const fs::path runtime = session.home("Bob") / "VekMultiplayer" / "runtime";
    const auto trace = [&] { return read_text(runtime / "remote-visual-trace.log"); };
    const std::string bound = "event=proxy-bound player=1";
    ASSERT_TRUE(wait_for([&] { return count_of(trace(), bound) >= 1 && fs::exists(ready); }, 40000)) << trace();
    write_text(go, "go");
    // The event's own tick after the log writer's.
    EXPECT_TRUE(std::regex_search(trace(), std::regex("(^|\n)tickMs=[0-9]+ tickMs=[0-9]+ event=proxy-bound player=1 ")))
        << trace();

    // One clear for A, with the forget-only stages, and A's proxy bound again after it.
    const std::string clear = "event=world-transition-clear player=1 ";
    ASSERT_TRUE(wait_for([&] {
        const std::string text = trace();
        const std::size_t at = text.find(clear);
        return at != std::string::npos && text.find(bound, at) != std::string::npos;
    }, 40000)) << trace();
    const std::string text = trace();
    EXPECT_EQ(count_of(text, "event=world-transition-clear "), 1u) << text;
    const std::string line = text.substr(text.find(clear), text.find('\n', text.find(clear)) - text.find(clear));
    for (const char* stage : {"stage=\"visuals-cleared-for-world-transition\"", "appearanceStage=\"world-transition\"",
                              "orbStage=\"cleared-for-world-transition\"", "auraStage=\"cleared\"", "rangedStage=\"world-transition-reset\""})
        EXPECT_NE(line.find(stage), std::string::npos) << stage << " in " << line;

    // B's magic dump shows A's rune visual forgotten for the world transition.
    json rune;
    EXPECT_TRUE(wait_for([&] {
        const json magic = json::parse(read_text(runtime / "native-magic-debug.json"), nullptr, false);
        if (!magic.is_object() || !magic["remote"].is_object() || magic["remote"].value("playerId", 0) != 1) return false;
        rune = magic["remoteRuneVisual"];
        return rune.is_object() && rune.value("stage", "") == "cleared-for-world-transition";
    }, 20000)) << rune.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
