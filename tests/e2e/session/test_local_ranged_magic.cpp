// The local player's bow and spells through real programs: Alice draws a bow, aims, looses one
// arrow and lowers it, then charges a fire ball to its third level and lets it go. The devserver
// records what she sent; Bob's handlers log what reached him with her id.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/session/two_players.hpp"

namespace {

using namespace VekE2E;

TEST(LocalRangedMagic, ABowShotAndAChargedFireBallReachTheServerAndTheOtherPlayer) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", "1 teleport 400 300 90"}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Frames at 60 a second: the bow from 300 (and once Bob knows Alice), the fire ball 300 frames
    // later, held for 4 s.
    const fs::path known = session.root.path / "known";
    const std::string script = hold_before(300, session.root.path / "a-ready.json", known) +
                               "300 equip 7;330 draw;400 aim 1;480 release;580 aim 0;600 cast 5 3;840 cast 5 0;900 loadout";
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", script}, {"-qavoDebugWrites=1", "-qavoMagicDebug=1"});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_TRUE(session.knows("Bob", 2));
    write_text(known, "");

    std::string impacts;
    const bool done = wait_for(
        [&] {
            impacts = control(control_port, "messages 2 28");
            return impacts.find("count=1 ") != std::string::npos;
        },
        60000);
    wait_for([] { return false; }, 1500);  // the last states reach Bob
    // Alice's magic dump: her fire ball's actor, bound to the server's projectile, ended and
    // published where it hit.
    nlohmann::json magic;
    wait_for(
        [&] {
            magic = nlohmann::json::parse(read_text(alice / "VekMultiplayer" / "runtime" / "native-magic-debug.json"), nullptr, false);
            return magic.is_object() && magic["local"]["nativeCollisionProjectileId"].get<unsigned>() != 0;
        },
        10000);
    const std::string releases = control(control_port, "messages 2 40");
    const std::string aims = control(control_port, "messages 2 42");
    const std::string casts = control(control_port, "messages 2 20");
    const std::string loadouts = control(control_port, "messages 2 19");
    impacts = control(control_port, "messages 2 28");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(done) << impacts << "\n" << casts << "\n" << server.output() << read_text(alice / "sim-output.txt");

    // The bow: every phase from the aim to the recovery, one release with a shot id.
    std::vector<std::uint8_t> phases;
    std::vector<std::vector<std::uint8_t>> shots;
    for (const auto& m : messages_of(releases)) {
        ASSERT_EQ(m.size(), 77u);
        EXPECT_EQ(field<std::uint32_t>(m, 7), 2u);
        EXPECT_EQ(m[31], 7);
        if (phases.empty() || phases.back() != m[32]) phases.push_back(m[32]);
        if (m[32] == 10) shots.push_back(m);
        const float charge = field<float>(m, 73);
        EXPECT_TRUE(charge >= 0.0f && charge <= 1.0f);
    }
    for (std::uint8_t phase : {3, 5, 7, 9, 10, 12})
        EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << int(phase) << " in " << releases;
    ASSERT_EQ(shots.size(), 1u) << releases;
    EXPECT_EQ(field<std::uint32_t>(shots[0], 15), 1u);
    EXPECT_GE(field<float>(shots[0], 73), 0.08f);
    // Alice's log names where the arrow left from: her hand, or the pawn when no sample was held.
    const auto alice_ranged = event_log(alice, "ranged-sync.log");
    const std::size_t packet = index_of(alice_ranged, "stage=local-release-packet actionId=");
    ASSERT_LT(packet, alice_ranged.size()) << read_text(alice / "sim-output.txt");
    EXPECT_TRUE(alice_ranged[packet].find("origin=hand") != std::string::npos ||
                alice_ranged[packet].find("origin=actor-fallback") != std::string::npos)
        << alice_ranged[packet];
    EXPECT_EQ(count_of(alice_ranged, "stage=local-release-send "), 1u);

    // The aim stream: at most one message per 50 ms by Alice's clock.
    const auto aim_list = messages_of(aims);
    ASSERT_GE(aim_list.size(), 5u) << aims;
    std::uint64_t previous = 0;
    for (const auto& m : aim_list) {
        ASSERT_EQ(m.size(), 63u);
        const auto at = field<std::uint64_t>(m, 19);
        if (previous != 0) {
            EXPECT_GE(at, previous + 50) << aims;
        }
        previous = at;
    }

    // The fire ball: CastStart, Charging up to levels 2 and 3, one Release at level 3, charge 1.
    std::set<std::uint8_t> charging_levels;
    std::uint32_t cast_id = 0;
    int starts = 0, releases_sent = 0;
    for (const auto& m : messages_of(casts)) {
        ASSERT_EQ(m.size(), 82u);
        EXPECT_EQ(field<std::uint16_t>(m, 27), 5u);
        EXPECT_EQ(field<std::uint32_t>(m, 34), 0x674149A3u);
        if (m[29] == 2) {
            ++starts;
            cast_id = field<std::uint32_t>(m, 11);
        }
        EXPECT_EQ(field<std::uint32_t>(m, 11), cast_id);
        if (m[29] == 3) charging_levels.insert(m[31]);
        if (m[29] == 5) {
            ++releases_sent;
            EXPECT_EQ(m[31], 3);
            EXPECT_EQ(field<float>(m, 78), 1.0f);
        }
        EXPECT_NE(m[29], 7) << "no Cancel";
    }
    EXPECT_EQ(starts, 1) << casts;
    EXPECT_EQ(releases_sent, 1) << casts;
    EXPECT_TRUE(charging_levels.count(2) == 1 && charging_levels.count(3) == 1) << casts;
    // The held rune was announced: a loadout with the fire ball readied.
    bool readied = false;
    for (const auto& m : messages_of(loadouts)) readied |= field<std::uint16_t>(m, 23) == 5 && (field<std::uint16_t>(m, 27) & 3) == 3;
    EXPECT_TRUE(readied) << loadouts;
    // One impact request, for the server's projectile of that cast.
    const auto impact = messages_of(impacts).at(0);
    ASSERT_EQ(impact.size(), 55u);
    EXPECT_EQ(field<std::uint32_t>(impact, 19), cast_id);
    EXPECT_NE(server.output().find("spell-projectile player=2 projectile=" + std::to_string(field<std::uint32_t>(impact, 15)) +
                                   " cast=" + std::to_string(cast_id)),
              std::string::npos)
        << server.output();
    EXPECT_EQ(field<float>(impact, 51), 1.0f);
    ASSERT_TRUE(magic.is_object()) << "Alice's magic dump";
    EXPECT_EQ(magic["local"]["nativeCollisionProjectileId"], field<std::uint32_t>(impact, 15)) << magic.dump();
    EXPECT_EQ(magic["local"]["nativeCollisionCastId"], cast_id) << magic.dump();
    const nlohmann::json& tracking = magic["localProjectileTracking"];
    EXPECT_GE(tracking["started"].get<unsigned>(), 1u) << tracking.dump();
    EXPECT_EQ(tracking["ended"].get<unsigned>(), tracking["worldImpactsPublished"].get<unsigned>() + tracking["endPlayIgnored"].get<unsigned>())
        << tracking.dump();
    EXPECT_GE(tracking["worldImpactsPublished"].get<unsigned>(), 1u) << tracking.dump();
    EXPECT_GT(count_of(main_log(alice), "magic lifecycle[endplay]: spell=5 cast=" + std::to_string(cast_id) +
                                            " projectile=" + std::to_string(field<std::uint32_t>(impact, 15)) + " lifetimeMs="),
              0u);

    // Bob's handlers saw each of them with Alice's id.
    const auto bob_ranged = event_log(bob, "ranged-sync.log");
    EXPECT_GT(count_of(bob_ranged, "stage=remote-state player=2 "), 0u);
    EXPECT_GT(count_of(bob_ranged, "stage=remote-sync player=2 "), 0u);
    EXPECT_GT(count_of(bob_ranged, "stage=remote-release-state player=2 actionId=" +
                                       std::to_string(field<std::uint32_t>(shots[0], 11)) + " shotId=1 phase=Release"),
              0u);
    const auto bob_trace = event_log(bob, "remote-visual-trace.log");
    for (const char* phase : {"CastStart", "Charging", "Release"}) {
        EXPECT_GT(count_of(bob_trace, "event=remote-cast-state player=2 cast=" + std::to_string(cast_id) + " spell=5 phase=" + phase),
                  0u)
            << phase;
    }
    EXPECT_GT(count_of(main_log(bob), "magic: projectile spawn received id=" + std::to_string(field<std::uint32_t>(impact, 15)) +
                                          " owner=2"),
              0u);
    EXPECT_TRUE(sanitizer_clean(read_text(alice / "sim-output.txt")));
    EXPECT_TRUE(sanitizer_clean(read_text(bob / "sim-output.txt")));
}

}  // namespace
