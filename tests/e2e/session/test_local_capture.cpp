// The local player's capture through real programs: a vek-sim-game pawn driven through its moves
// and a sword fight against vekmp-devserver (a remote player, then a server monster), which
// records what it received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;

TEST(LocalCapture, MovesAndASwordFightReachTheServerAsTheWireLaysThemOut) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    // Bob stands 150 units in front of Alice's start; Alice walks, runs, crouches, climbs a ladder,
    // teleports back, then equips and draws the sword, raises her strength past its limit and swings;
    // then she turns left towards a wolf the server placed beside her and swings again.
    auto b = session.start("Bob", {"--seconds", "60", "--script-text", "1 teleport 150 0 90"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    const std::string script =
        "300 walk 600 0;420 run 0 0;520 crouch 1;530 walk 300 0;650 crouch 0;700 ladder 1;800 ladder 0;830 ladder-off;"
        "860 teleport 0 0 90;900 yaw 0;960 equip 1;1000 draw;1100 stats 80 100 20000;1200 attack;1270 yaw 90;1300 attack";
    // Alice dumps her world every second: the waits below are in her frames.
    const fs::path dumps_a = session.dumps("a");
    auto a = session.start("Alice", {"--seconds", "60", "--script-text", script + ";" + dump_script(dumps_a, 60, 3540, 60)});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    DumpCache cache_a(dumps_a);
    // A present wolf (kind 3) at (-20, 120, 90): behind Alice's first swing, in front of her second
    // and nearer than Bob.
    std::vector<std::uint8_t> wolf(74, 0);
    auto set = [&wolf](std::size_t offset, auto value) { std::memcpy(wolf.data() + offset - 7, &value, sizeof value); };
    set(7, std::uint64_t{0x5157'0001});
    set(15, std::uint32_t{1});
    set(27, std::uint16_t{3});
    wolf[29 - 7] = 1;
    set(31, std::uint16_t{3});
    set(45, -20.0f);
    set(49, 120.0f);
    set(53, 90.0f);
    set(73, 50.0f);
    set(77, 100.0f);
    std::string wolf_hex;
    for (std::uint8_t byte : wolf) {
        static const char digits[] = "0123456789abcdef";
        wolf_hex += digits[byte >> 4];
        wolf_hex += digits[byte & 15];
    }
    ASSERT_EQ(control(control_port, "message 2 51 " + wolf_hex), "ok 81");

    std::string hits, monster_hits;
    // The second swing is at frame 1300 of her script.
    const bool swung = wait_for_frames(cache_a, 60 * 40, [&] {
        hits = control(control_port, "messages 2 11");
        monster_hits = control(control_port, "messages 2 52");
        return hits.find("count=1 ") != std::string::npos && monster_hits.find("count=1 ") != std::string::npos;
    });
    // Until the first swing's end phase and a combat report a second after the one before it (sent
    // with the drawn sword) have reached the server, however slowly Alice's game runs.
    const auto settled = [&] {
        const auto hit_list = messages_of(control(control_port, "messages 2 11"));
        if (hit_list.empty()) return false;
        bool ended = false;
        for (const auto& m : messages_of(control(control_port, "messages 2 8")))
            ended = ended || (m.size() == 92 && m[35] == 3 && m[36] == 6 && field<std::uint32_t>(m, 11) == field<std::uint32_t>(hit_list[0], 19));
        const auto reports = messages_of(control(control_port, "messages 2 13"));
        bool second = false;
        for (std::size_t i = 1; i < reports.size(); ++i) {
            const auto gap = field<std::uint64_t>(reports[i], 15) - field<std::uint64_t>(reports[i - 1], 15);
            second = second || (gap >= 1000 && gap < 1100);
        }
        return ended && second;
    };
    if (swung) wait_for_frames(cache_a, 60 * 10, settled);
    const std::string snapshots = control(control_port, "snapshots 2");
    const std::string phases = control(control_port, "snapshot-phases 2");
    const std::string equipment = control(control_port, "messages 2 9");
    const std::string stats = control(control_port, "messages 2 13");
    const std::string actions = control(control_port, "messages 2 8");
    hits = control(control_port, "messages 2 11");
    monster_hits = control(control_port, "messages 2 52");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(swung) << hits << "\n" << monster_hits << "\n" << read_text(alice / "sim-output.txt");

    // At most one snapshot per 8 ms by the sender's clock (its millisecond ticks may show 7), three
    // reliable after the Welcome.
    EXPECT_NE(snapshots.find("reliable=3 "), std::string::npos) << snapshots;
    const auto gap = phases.find("min-sent-interval-ms=");
    ASSERT_NE(gap, std::string::npos) << phases;
    EXPECT_GE(std::stoi(phases.substr(gap + 21)), 7) << phases;
    // state/gait/flags of each phase: standing, walking (gait 2 at 80), running (3), crouched
    // (bit 13, gait 1 at 40), on the ladder climbing up (state 9, bit 2, climb type 1) and holding still.
    for (const char* phase : {"1/0/0", "1/2/3", "1/3/3", "1/1/8195", "9/1/519", "9/1/513"})
        EXPECT_NE(phases.find(phase), std::string::npos) << phase << " in " << phases;

    // Equipment: the drawn sword presented (kind 1, flags drawn + valid) with the sword's item id.
    bool drawn_seen = false;
    for (const auto& m : messages_of(equipment)) {
        ASSERT_EQ(m.size(), 36u);
        const auto flags = field<std::uint16_t>(m, 26);
        const auto item = field<std::uint32_t>(m, 28);
        if ((flags & 4) != 0) {
            EXPECT_EQ(item, 0x7BDB9BE4u);  // ItMw_1H_Sword_01: the melee table's key "1h_sword_01"
        }
        if (m[23] == 1 && (flags & 2) != 0) {
            drawn_seen = true;
            EXPECT_EQ(m[24], 1);
            EXPECT_FLOAT_EQ(field<float>(m, 32), 35.0f);
        }
    }
    EXPECT_TRUE(drawn_seen) << equipment;

    // Combat stats: 250 ms apart before the equipment was valid, 1000 ms after, the strength clamped.
    const auto reports = messages_of(stats);
    ASSERT_GE(reports.size(), 3u) << stats;
    bool clamped = false;
    for (const auto& m : reports) {
        ASSERT_EQ(m.size(), 55u);
        if (field<float>(m, 35) == 10000.0f) clamped = true;
        EXPECT_LE(field<float>(m, 23), 100000.0f);
        EXPECT_GE(field<float>(m, 27), 1.0f);
    }
    EXPECT_TRUE(clamped) << stats;
    // Unforced reports by the sender's clock: every 250 ms while standing unarmed, every 1000 ms
    // once the drawn sword's equipment state went out.
    int quarter = 0, second = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const auto gap = field<std::uint64_t>(reports[i], 15) - field<std::uint64_t>(reports[i - 1], 15);
        if (gap >= 250 && gap < 300) ++quarter;
        if (gap >= 1000 && gap < 1100) ++second;
    }
    EXPECT_GE(quarter, 3) << stats;
    EXPECT_GE(second, 1) << stats;

    // The swing: start, hit window, recovery and end with one action id, and exactly one hit
    // intent aimed at Bob for that action.
    ASSERT_NE(hits.find("count=1 "), std::string::npos) << hits;
    const auto hit = messages_of(hits).at(0);
    EXPECT_EQ(field<std::uint32_t>(hit, 11), 1u);
    std::vector<std::uint8_t> attack_phases;
    for (const auto& m : messages_of(actions))
        if (m[35] == 3 && field<std::uint32_t>(m, 11) == field<std::uint32_t>(hit, 19)) attack_phases.push_back(m[36]);
    EXPECT_EQ(attack_phases, (std::vector<std::uint8_t>{3, 4, 5, 6})) << actions;

    // The second swing: exactly one monster hit intent for the wolf, with its own action id.
    ASSERT_NE(monster_hits.find("count=1 "), std::string::npos) << monster_hits;
    const auto bite = messages_of(monster_hits).at(0);
    ASSERT_EQ(bite.size(), 51u);
    EXPECT_EQ(field<std::uint32_t>(bite, 7), 2u);
    EXPECT_EQ(field<std::uint32_t>(bite, 11), 1u);
    EXPECT_EQ(field<std::uint64_t>(bite, 23), 0x5157'0001u);
    EXPECT_NE(field<std::uint32_t>(bite, 31), field<std::uint32_t>(hit, 19));
    EXPECT_EQ(bite[35], 1);
    EXPECT_EQ(bite[36], 1);
    EXPECT_EQ(field<float>(bite, 37), -20.0f);
    EXPECT_EQ(field<float>(bite, 41), 120.0f);
    EXPECT_EQ(field<float>(bite, 45), 90.0f);
    EXPECT_TRUE(sanitizer_clean(read_text(alice / "sim-output.txt")));
}

TEST(LocalCapture, ASecondPlayerJoiningOnTheSameSpotIsPlacedApart) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    auto b = session.start("Bob", {"--seconds", "30"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    auto a = session.start("Alice", {"--seconds", "30"});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    std::string placed;
    const bool done = wait_for(
        [&] {
            const auto log = main_log(alice);
            const std::size_t at = index_of(log, "join bootstrap placed player=2 distance=");
            if (at < log.size()) placed = log[at];
            return !placed.empty() && control(control_port, "snapshots 2").find("reliable=3 ") != std::string::npos;
        },
        30000);
    const std::string snapshots = control(control_port, "snapshots 2");
    const auto bob_log = main_log(bob);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(done) << placed << "\n" << snapshots;
    // Both start on the save position; the first player keeps it, the second moves a ring slot away.
    const auto distance = std::stod(placed.substr(placed.find("distance=") + 9));
    EXPECT_GE(distance, 96.0) << placed;
    EXPECT_EQ(count_of(bob_log, "join bootstrap placed"), 0u);
}

// A combo of two swings within one attack count (the game chains the second swing into the
// first): the server receives two attacks, each announced with AttackStart and its hit window,
// and a hit on Bob for each.
TEST(LocalCapture, AChainedSwingReachesTheServerAsASecondAttackWithItsHit) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice");
    auto b = session.start("Bob", {"--seconds", "60", "--script-text", "1 teleport 150 0 90"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    const fs::path go = session.root.path / "go";
    const std::string script = hold_before(200, session.root.path / "a-ready.json", go) +
                               "200 teleport 0 0 90;202 yaw 0;210 equip 1;250 draw;320 attack;340 chain";
    auto a = session.start("Alice", {"--seconds", "60", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    // Alice swings once she knows Bob (her hits aim at his proxy).
    const bool known = session.knows("Alice", 1);
    write_text(go, "");
    ASSERT_TRUE(known);
    struct Phase {
        std::uint32_t id;
        int phase;
    };
    std::vector<Phase> attack;
    std::vector<std::uint32_t> hit_actions;
    const auto starts = [&] {
        std::vector<std::uint32_t> ids;
        for (const Phase& p : attack)
            if (p.phase == 3) ids.push_back(p.id);
        return ids;
    };
    const bool seen = wait_for(
        [&] {
            attack.clear();
            for (const auto& m : messages_of(control(control_port, "messages 2 8")))
                if (m.size() == 92 && m[35] == 3) attack.push_back({field<std::uint32_t>(m, 11), m[36]});
            hit_actions.clear();
            for (const auto& m : messages_of(control(control_port, "messages 2 11"))) hit_actions.push_back(field<std::uint32_t>(m, 19));
            // Until each attack's hit window is in too: the lists are read one after the other, and
            // a hit that arrived between the two reads is seen before its window.
            const auto window_in = [&](std::uint32_t id) {
                return std::any_of(attack.begin(), attack.end(), [id](const Phase& p) { return p.id == id && p.phase == 4; });
            };
            const std::vector<std::uint32_t> ids = starts();
            return ids.size() >= 2 && hit_actions.size() >= 2 && std::all_of(ids.begin(), ids.end(), window_in);
        },
        60000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    std::string stream;
    for (const Phase& p : attack) stream += std::to_string(p.id) + ":" + std::to_string(p.phase) + " ";
    ASSERT_TRUE(seen) << stream << "\n" << read_text(alice / "sim-output.txt");
    const auto ids = starts();
    ASSERT_EQ(ids.size(), 2u) << stream;
    EXPECT_GT(ids[1], ids[0]);
    for (const std::uint32_t id : ids) {
        EXPECT_TRUE(std::any_of(attack.begin(), attack.end(), [id](const Phase& p) { return p.id == id && p.phase == 4; }))
            << "hit window of " << id << ": " << stream;
        EXPECT_EQ(std::count(hit_actions.begin(), hit_actions.end(), id), 1) << "hit of " << id;
    }
    EXPECT_TRUE(sanitizer_clean(read_text(alice / "sim-output.txt")));
}

}  // namespace
