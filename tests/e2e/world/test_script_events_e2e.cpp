// Server script events from vekmp-devserver to vek-sim-game with the mod: type-18 frames sent
// through the devserver's control interface reach the mod's handlers.
#include <gtest/gtest.h>

#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;

TEST(ScriptEventsE2E, ServerScriptEventsReachTheModsHandlers) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path home = root.path / "player";
    const fs::path dump = root.path / "world.json";
    auto game = start_player(home, {"--seconds", "8", "--dump-world", dump.string()}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1", 7000)) << server.output();

    const std::string control_event = "vek:playerControl:v1";
    for (const std::string& hex :
         {script_event_hex("shop", control_event, {std::string("inventory_reset")}),
          script_event_hex("core", control_event, {std::string("freeze"), true}),
          script_event_hex("core", "vek:grantManaPotions:v1", {std::int64_t{5}}),
          script_event_hex("core", "vek:grantAllRunes:v1", {27.5}),
          script_event_hex("core", control_event,
                           {std::string("spawn_test_item"), std::int64_t{4}, std::string("apple"), 300.0, 0.0, 500.0, 30.0, true})}) {
        ASSERT_FALSE(hex.empty());
        EXPECT_EQ(control(control_port, "send 1 " + hex), "ok");
    }
    // Two position commands in one burst: the second finds the first still pending.
    const std::string position = script_event_hex("core", control_event, {std::string("set_position"), std::int64_t{9}, 1.0, 2.0, 3.0, 0.0});
    EXPECT_EQ(control(control_port, "send 1 " + position + " 2"), "ok");
    ASSERT_EQ(game->wait(60000), 0) << game->output();
    const auto log = main_log(home);
    EXPECT_EQ(count_of(log, "server authoritative inventory reset queued"), 1u);
    EXPECT_EQ(count_of(log, "server Lua teleport queued for verified application"), 1u) << "the second command is refused";
    EXPECT_GE(count_of(log, "server Lua player position rejected: acknowledgement pending"), 1u);
    EXPECT_EQ(count_of(log, "server Lua freeze enabled"), 1u);
    EXPECT_EQ(count_of(log, "authoritative mana potions queued on GameThread progression service"), 1u);
    EXPECT_EQ(count_of(log, "authoritative all-runes event rejected: catalog mismatch"), 1u);
    // The apple was dropped (nothing below it: it rests 82 units under its point) and the world
    // policy, which removes world items, left it alone.
    EXPECT_EQ(count_of(log, "server synchronized test apple spawned"), 1u);
    const std::string world = read_text(dump);
    const auto apple = world.find("BP_ItFo_Apple_World_C\"");
    ASSERT_NE(apple, std::string::npos) << world;
    EXPECT_NE(world.find("\"location\":[300,0,418]", apple), std::string::npos) << world.substr(apple, 300);
}

// The server's inventory reset makes Alice's mod forget the equipment state it sent: the next
// capture sends it again, and her equipment log shows a second send although nothing changed.
TEST(ScriptEventsE2E, AnInventoryResetSendsTheEquipmentStateAfresh) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path home = root.path / "player";
    auto game = start_player(home, {"--seconds", "15"}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1", 15000)) << server.output();
    const fs::path equipment = home / "VekMultiplayer" / "runtime" / "equipment-presentation.log";
    const auto sends = [&] { return count_of(read_text(equipment), "stage=local-equipment-send"); };
    ASSERT_TRUE(wait_for([&] { return sends() >= 1; }, 20000)) << "the first capture sends the equipment state";
    // Alice stands idle: nothing of her equipment changes from here on.
    const std::size_t before = sends();
    EXPECT_EQ(control(control_port, "send 1 " + script_event_hex("shop", "vek:playerControl:v1", {std::string("inventory_reset")})),
              "ok");
    EXPECT_TRUE(wait_for([&] { return sends() > before; }, 20000)) << read_text(equipment);
    EXPECT_EQ(count_of(main_log(home), "server authoritative inventory reset queued"), 1u);
    EXPECT_EQ(game->wait(60000), 0) << game->output();
}

}  // namespace
