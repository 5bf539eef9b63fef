// The server's world state in vek-sim-game with the mod: a type-38 environment sets the game's
// clock and weather and is reported once (type 39), rain plays for weather 2, and server 3D texts
// appear within their range facing the pawn and go when the connection ends.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;

// The body of a type-38 message (after its header).
std::string environment_body(std::uint32_t revision, std::uint32_t day, std::uint16_t minute, std::uint8_t weather) {
    std::vector<std::uint8_t> body(30, 0);
    const std::uint64_t server_time = 5000;  // with no minute duration the clock ignores its age
    const std::uint32_t minute_duration = 0, transition = 0;
    std::memcpy(body.data() + 0, &revision, 4);
    std::memcpy(body.data() + 4, &server_time, 8);
    std::memcpy(body.data() + 12, &day, 4);
    std::memcpy(body.data() + 16, &minute, 2);
    std::memcpy(body.data() + 18, &minute_duration, 4);
    std::memcpy(body.data() + 22, &transition, 4);
    body[26] = weather;
    return hex_of(body);
}

std::string text_hex(const std::string& id, const std::string& text, double x) {
    return script_event_hex("labels", "vek:3dText:upsert:v1",
                            {id, text, x, 0.0, 1.0, 10.0, 1.0, std::int64_t{255}, std::int64_t{200}, std::int64_t{0}, std::int64_t{255}});
}

TEST(WorldStateE2E, EnvironmentIsAppliedReportedOnceAndTextsFollowTheConnection) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path home = root.path / "player";
    auto game = start_player(home, {"--seconds", "14"}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1", 7000)) << server.output();

    // Day 3, 10:30, rain; the clock does not advance, so the read-back minute is exact.
    EXPECT_EQ(control(control_port, "message 1 38 " + environment_body(7, 3, 630, 2)), "ok 37");
    EXPECT_TRUE(server.saw("environment-report player=1 revision=7 weather=2 minute=630", 15000)) << server.output();
    EXPECT_TRUE(wait_for([&] { return game->output().find("rain playing intensity=0.60") != std::string::npos; }, 10000))
        << game->output();
    EXPECT_NE(game->output().find("game time set day=3 10:30"), std::string::npos) << game->output();
    EXPECT_NE(game->output().find("weather 2 immediate"), std::string::npos) << game->output();

    // The pawn stands at the origin: "Near" (5 m) is within its 10 m range and turns to the pawn
    // (yaw 180 from +x), "Far" (30 m) stays hidden.
    for (const std::string& hex : {text_hex("1", "Near", 5.0), text_hex("2", "Far", 30.0)}) {
        ASSERT_FALSE(hex.empty());
        EXPECT_EQ(control(control_port, "send 1 " + hex), "ok");
    }
    const auto both_placed = [&] {
        for (const auto& line : text_lines(game->output())) {
            if (line.find("texts [") != std::string::npos && line.find("'Near' shown yaw=180") != std::string::npos &&
                line.find("'Far' hidden") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_for(both_placed, 10000)) << game->output();

    EXPECT_EQ(control(control_port, "disconnect 1 0"), "ok");
    EXPECT_TRUE(wait_for([&] { return game->output().find("texts []") != std::string::npos; }, 10000)) << game->output();
    ASSERT_EQ(game->wait(60000), 0) << game->output();
    EXPECT_EQ(count_of(server.output(), "environment-report player=1"), 1u) << server.output();
}

}  // namespace
