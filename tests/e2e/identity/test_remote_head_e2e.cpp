// A remote player's layered identity head through real programs: the devserver gives A a named
// body and head (Saturas, head 13) and an armor; B generates A's body, puts it on A's proxy and
// draws the named character's head over it as a layered head (B's dump shows A's proxy with the
// generated body and, attached to it, the visible prebaked head). A generic body with the native
// head then takes the layered head away again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/common/test_message.hpp"
#include "tests/e2e/identity/identity_messages.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// A's proxy in the newest whole dump of the folder.
json proxy_of_newest_dump(const fs::path& dumps) {
    const json world = newest_dump(dumps);
    if (!world.is_array()) return json();
    for (const json& actor : world)
        if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object()) return actor;
    return json();
}

// The visible attached skeletal mesh component showing the named character's prebaked mesh.
bool shows_layered_head(const json& proxy, const std::string& face) {
    if (!proxy.is_object() || !proxy["attached"].is_array()) return false;
    for (const json& c : proxy["attached"])
        if (c.value("class", "") == "/Script/Engine.SkeletalMeshComponent" && c["asset"].is_string() &&
            c["asset"].get<std::string>().find("SK_" + face) != std::string::npos && c.value("visible", false))
            return true;
    return false;
}

std::string body_asset(const json& proxy) {
    if (!proxy.is_object() || !proxy["mesh"]["asset"].is_string()) return {};
    return proxy["mesh"]["asset"].get<std::string>();
}

TEST(RemoteHeadE2E, BDrawsAsNamedHeadOverAsGeneratedBodyAndTakesItAwayForANativeHead) {
    TwoPlayers game;
    ASSERT_TRUE(game.ready());
    const fs::path bob = game.home("Bob");
    const fs::path dumps = game.dumps("Bob");
    auto a = game.start("Alice", {"--seconds", "120"});
    ASSERT_TRUE(game.welcomed(1, "Alice"));
    auto b = game.start("Bob", {"--seconds", "120", "--script-text", dump_script(dumps, 60, 7200, 60)});
    ASSERT_TRUE(game.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(bob), "remote player joined registry player=1") > 0; }, 20000));
    const auto lines = [&](const std::string& text) { return count_of(main_log(bob), text); };

    // Saturas (body 11) with his named head (13) in armor 4.
    ASSERT_EQ(game.control("send 2 " + body_head(1, 1, 11, 13)), "ok");
    ASSERT_EQ(game.control("inject 1 " + armor_intent(1, 3, 4)), "ok");
    ASSERT_TRUE(wait_for([&] { return lines("remote armor asset ready: ") >= 1; }, 30000)) << b->output();
    ASSERT_TRUE(wait_for([&] { return lines("remote player-body identity head overlay: layered-player-body-identity-head") >= 1; }, 30000))
        << b->output();
    json proxy;
    ASSERT_TRUE(wait_for([&] {
        proxy = proxy_of_newest_dump(dumps);
        return shows_layered_head(proxy, "NC_KDW_Saturas_600");
    }, 30000)) << proxy.dump();
    // The proxy's body is A's generated body, not the head's mesh.
    EXPECT_NE(body_asset(proxy).find("MutableSkMesh-"), std::string::npos) << proxy.dump();

    // A generic body with the native head: the layered head is taken away.
    ASSERT_EQ(game.control("send 2 " + body_head(1, 2, 80, 0)), "ok");
    ASSERT_TRUE(wait_for([&] { return lines("remote single-mesh identity: native-mutable-head") >= 1; }, 30000)) << b->output();
    ASSERT_TRUE(wait_for([&] {
        proxy = proxy_of_newest_dump(dumps);
        return proxy.is_object() && !shows_layered_head(proxy, "NC_KDW_Saturas_600") && !body_asset(proxy).empty();
    }, 30000)) << proxy.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
