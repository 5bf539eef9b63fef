// Server monster proxies through real programs: the devserver places a scavenger and a wolf with
// names; both games show them as characters dressed with the creature's mesh and animation, with
// a nameplate, and move the wolf where the server sends it (both dumps); A's sword hit on the
// scavenger's proxy reaches the server as a hit intent with that monster's id, and the hit state
// the server answers with plays the hit animation on both games' proxies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The character actor dressed with the creature's mesh in a dump.
json monster_proxy(const json& world, const std::string& mesh) {
    for (const json& actor : world) {
        if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
        if (actor["mesh"].value("asset", "").find(mesh) != std::string::npos) return actor;
    }
    return json();
}

std::string nameplate_text(const json& actor, bool& visible) {
    visible = false;
    if (!actor.is_object() || !actor["attached"].is_array()) return {};
    for (const json& c : actor["attached"])
        if (c.value("class", "") == "/Script/UMG.WidgetComponent") {
            visible = c.value("visible", false);
            return c.value("text", "");
        }
    return {};
}

std::string playing_asset(const json& actor) {
    const json& instance = actor["mesh"]["animInstance"];
    if (!instance.is_object() || !instance["variables"].is_object()) return {};
    return instance["variables"].value("CurrentAsset", "");
}

std::string script_with_dumps(const fs::path& dumps, const std::string& actions) { return actions + dump_script(dumps, 60, 7200, 30); }

TEST(MonsterProxiesE2E, BothGamesShowTheServersMonstersAndASwordHitNamesTheMonster) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path bob = session.home("Bob");
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");

    // A stands at the origin facing +X with the sword drawn; it swings once the swing file appears
    // (its later dumps wait for it too).
    const fs::path swing = session.root.path / "swing";
    auto a = session.start("Alice", {"--seconds", "150", "--script-text",
                                     script_with_dumps(dumps_a, "60 teleport 0 0 90;90 yaw 0;120 equip 1;200 draw;1500 await " +
                                                                    swing.string() + ";1501 attack;")});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "150", "--script-text", script_with_dumps(dumps_b, "60 teleport -200 -300 90;90 yaw 90;")});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    // The scavenger 150 units in front of A; the wolf beside B.
    ASSERT_EQ(control(control_port, "monster 7001 1 150 0 90 Scavenger"), "ok 1");
    ASSERT_EQ(control(control_port, "monster 7002 3 -250 -100 90 Grey Wolf"), "ok 1");

    // B's game shows both, named, the scavenger idling.
    json world, scavenger, wolf;
    std::string scavenger_text, wolf_text;
    bool scavenger_shown = false, wolf_shown = false;
    ASSERT_TRUE(wait_for([&] {
        world = newest_dump(dumps_b);
        scavenger = monster_proxy(world, "SK_Scavenger_Adult");
        wolf = monster_proxy(world, "SK_Wolf_Adult");
        scavenger_text = nameplate_text(scavenger, scavenger_shown);
        wolf_text = nameplate_text(wolf, wolf_shown);
        return scavenger_text == "Scavenger [ID: 7001]" && wolf_text == "Grey Wolf [ID: 7002]" && scavenger_shown &&
               playing_asset(scavenger).find("A_Scavenger_Adult_Idle_Breath") != std::string::npos;
    }, 60000)) << scavenger.dump() << "\n" << wolf.dump() << "\n" << read_text(bob / "VekMultiplayer" / "runtime" / "native-debug.log");
    EXPECT_NEAR(scavenger["location"][0].get<double>(), 150, 1) << scavenger.dump();
    EXPECT_NEAR(scavenger["location"][1].get<double>(), 0, 1) << scavenger.dump();
    EXPECT_NEAR(wolf["location"][0].get<double>(), -250, 1) << wolf.dump();
    EXPECT_FALSE(scavenger.value("hidden", true));
    EXPECT_EQ(scavenger["mesh"]["animInstance"].value("class", ""), "/Script/Engine.AnimSingleNodeInstance");

    // A's swing hits the scavenger's proxy: the hit intent names monster 7001.
    { std::ofstream(swing) << "go\n"; }
    std::string hits;
    const bool swung = wait_for([&] {
        hits = control(control_port, "messages 1 52");
        return !messages_of(hits).empty();
    }, 60000);
    ASSERT_TRUE(swung) << hits << "\n" << server.output();
    const auto intent = messages_of(hits).at(0);
    ASSERT_EQ(intent.size(), 51u);
    EXPECT_EQ(field<std::uint32_t>(intent, 7), 1u);
    EXPECT_EQ(field<std::uint64_t>(intent, 23), 7001u);
    EXPECT_NEAR(field<float>(intent, 37), 150.0f, 1.0f);
    ASSERT_TRUE(server.saw("monster-hit player=1 monster=7001", 10000)) << server.output();

    // The server's hit state plays the scavenger's hit animation in both games; A's game shows
    // both monsters named too.
    for (const fs::path& dumps : {dumps_a, dumps_b}) {
        ASSERT_TRUE(wait_for([&] {
            world = newest_dump(dumps);
            scavenger = monster_proxy(world, "SK_Scavenger_Adult");
            wolf = monster_proxy(world, "SK_Wolf_Adult");
            return playing_asset(scavenger).find("A_Scavenger_Adult_N_Hit_SupAr_F") != std::string::npos &&
                   nameplate_text(scavenger, scavenger_shown) == "Scavenger [ID: 7001]" &&
                   nameplate_text(wolf, wolf_shown) == "Grey Wolf [ID: 7002]";
        }, 30000)) << dumps << "\n" << scavenger.dump() << "\n" << wolf.dump();
    }

    // The wolf runs to (-250, 400): both games move its proxy there.
    ASSERT_EQ(control(control_port, "monster 7002 3 -250 400 90"), "ok 2");
    for (const fs::path& dumps : {dumps_a, dumps_b}) {
        ASSERT_TRUE(wait_for([&] {
            wolf = monster_proxy(newest_dump(dumps), "SK_Wolf_Adult");
            return wolf.is_object() && std::abs(wolf["location"][1].get<double>() - 400) < 2;
        }, 30000)) << dumps << "\n" << wolf.dump();
        EXPECT_NEAR(wolf["location"][0].get<double>(), -250, 2);
    }

    // Removed by the server: both proxies of the scavenger go.
    ASSERT_EQ(control(control_port, "monster-remove 7001"), "ok");
    for (const fs::path& dumps : {dumps_a, dumps_b}) {
        ASSERT_TRUE(wait_for([&] {
            const json world = newest_dump(dumps);
            return world.is_array() && !monster_proxy(world, "SK_Scavenger_Adult").is_object() &&
                   monster_proxy(world, "SK_Wolf_Adult").is_object();
        }, 30000)) << dumps;
    }
    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
