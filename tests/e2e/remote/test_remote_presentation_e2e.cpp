// The feed of A's proxy's anim instance at B: B's game runs the instance's update each frame, the
// mod's pre-hook feeds it and its trace records the feed (B's feed trace).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
