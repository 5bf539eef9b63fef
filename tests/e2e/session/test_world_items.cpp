// World items shared end to end: the devserver places an apple (raised, so it falls to the ground)
// and both players' games show it; Alice picks it up with the game, her mod asks the server, and
// the apple leaves Bob's world; Alice drops 3 of her 5 beers, her mod reports the drop, and the
// server's beer lies beside her in Bob's world. Her pickup trace holds the steps. A state without
// the pickup mark is measured in the trace but opens no window of short steps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using nlohmann::json;

constexpr const char* kAppleClass = "/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C";
constexpr const char* kBeerClass = "/Game/Items/Food/BP_ItFo_Potion_Beer_World.BP_ItFo_Potion_Beer_World_C";

// The visible actors of a class in a world dump, as their locations.
std::vector<std::array<double, 3>> actors_of(const fs::path& dump, const std::string& cls) {
    std::vector<std::array<double, 3>> out;
    const json world = json::parse(read_text(dump), nullptr, false);
    if (!world.is_array()) return out;
    for (const auto& actor : world) {
        if (actor.value("class", "") != cls || actor.value("hidden", true)) continue;
        out.push_back({actor["location"][0].get<double>(), actor["location"][1].get<double>(), actor["location"][2].get<double>()});
    }
    return out;
}

// Bob's newest dump (b-<frame>.json by frame); null while there is none or it is being written.
nlohmann::json newest_b_dump(const fs::path& root) {
    for (int frame = 4200; frame >= 120; frame -= 60) {
        const fs::path path = root / ("b-" + std::to_string(frame) + ".json");
        if (fs::exists(path)) return json::parse(read_text(path), nullptr, false);
    }
    return json();
}

TEST(WorldItemsE2E, APlacedItemIsSeenAndTakenAndADropIsSeenByTheOtherPlayer) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");

    // Bob writes his world every 60 frames.
    std::string b_script = "1 teleport -400 0 0";
    for (int frame = 120; frame <= 4200; frame += 60)
        b_script += ";" + std::to_string(frame) + " dump " + (session.root.path / ("b-" + std::to_string(frame) + ".json")).string();
    auto b = session.start("Bob", {"--seconds", "75", "--script-text", b_script});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Alice stands beside the place of the apple; once it is in her world she tries to take what
    // is in reach a few times; once the server has her pickup she is given 5 beers and drops 3.
    const fs::path apple_shown = session.root.path / "a-apple-shown", taken = session.root.path / "a-taken";
    std::string a_script = "1 teleport 250 0 0;" + hold_before(120, session.root.path / "a-ready-1.json", apple_shown);
    for (int frame = 120; frame <= 360; frame += 60) a_script += std::to_string(frame) + " pickup;";
    a_script += hold_before(420, session.root.path / "a-ready-2.json", taken) + "420 give 21 5;540 drop 21 3;660 inventory";
    auto a = session.start("Alice", {"--seconds", "65", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_EQ(control(control_port, "world-item itfo_apple 300 0 0 1"), "ok 1");
    // The apple's visual spawned in Alice's world (her pickup trace).
    const bool shown = wait_for(
        [&] {
            for (const std::string& line : event_log(alice, "pickup-performance.log"))
                if (line.rfind("spawn,", 0) == 0) return true;
            return false;
        },
        60000);
    write_text(apple_shown, "");

    const bool picked = server.saw("world-item-pickup player=2 key=1 sequence=1 accepted=1", 60000);
    write_text(taken, "");
    const bool dropped = server.saw("world-item-drop player=2 sequence=1 item=1656995386 quantity=3 expected=5", 60000);
    const bool placed = server.saw("world-item key=2 item=1656995386 quantity=3 player=2", 10000);
    // The run ends once Bob's world shows the beer and Alice has written her inventory.
    const bool beer_shown = wait_for(
        [&] {
            const nlohmann::json world = newest_b_dump(session.root.path);
            if (!world.is_array()) return false;
            for (const auto& actor : world)
                if (actor.value("class", "") == kBeerClass && !actor.value("hidden", true)) return true;
            return false;
        },
        60000);
    const bool inventory_written =
        wait_for([&] { return read_text(alice / "sim-output.txt").find("ItFo_Apple=1 ItFo_Potion_Beer=2") != std::string::npos; }, 60000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    const int a_exit = a->wait(0);
    const int b_exit = b->wait(0);
    EXPECT_TRUE(shown) << "Alice's world never showed the apple";
    ASSERT_TRUE(picked) << server.output();
    ASSERT_TRUE(dropped) << server.output() << read_text(alice / "sim-output.txt");
    EXPECT_TRUE(placed) << server.output();
    EXPECT_TRUE(beer_shown);
    EXPECT_TRUE(inventory_written);
    EXPECT_EQ(a_exit, 0);
    EXPECT_EQ(b_exit, 0);

    // Bob's world: the apple on the ground (placed raised, nothing below: 82 under its place),
    // then gone; at the end the beers beside Alice.
    std::map<int, fs::path> dumps;
    for (int frame = 120; frame <= 4200; frame += 60)
        if (fs::exists(session.root.path / ("b-" + std::to_string(frame) + ".json"))) dumps[frame] = session.root.path / ("b-" + std::to_string(frame) + ".json");
    ASSERT_FALSE(dumps.empty());
    int apple_seen = -1;
    for (const auto& [frame, path] : dumps) {
        const auto apples = actors_of(path, kAppleClass);
        if (apples.empty()) continue;
        apple_seen = frame;
        EXPECT_EQ(apples.size(), 1u) << path;
        EXPECT_NEAR(apples[0][0], 300, 1);
        EXPECT_NEAR(apples[0][2], -82, 1);
        break;
    }
    ASSERT_GE(apple_seen, 0) << "Bob never showed the apple";
    const fs::path last = dumps.rbegin()->second;
    EXPECT_TRUE(actors_of(last, kAppleClass).empty()) << read_text(last);
    const auto beers = actors_of(last, kBeerClass);
    ASSERT_EQ(beers.size(), 1u) << read_text(last);
    EXPECT_GT(beers[0][0], 300);
    EXPECT_LT(beers[0][0], 400);

    // Alice's mod: the drop with its quantity and the count held before; her inventory after it.
    const auto log = main_log(alice);
    EXPECT_EQ(count_of(log, "world item drop candidate: key=itfo_potion_beer itemId=1656995386 expectedInventory=5"), 1u);
    EXPECT_EQ(count_of(log, "world item drop intent sent: key=itfo_potion_beer itemId=1656995386 quantity=3 expectedInventory=5 "
                            "observedInventory=2"),
              1u);
    const std::string output = read_text(alice / "sim-output.txt");
    EXPECT_NE(output.find("sim pickup ItFo_Apple=1"), std::string::npos) << output;
    EXPECT_NE(output.find("ItFo_Apple=1 ItFo_Potion_Beer=2"), std::string::npos) << output;
    // The pickup trace: its header, the end of play seen, the request and the spawn of the visual.
    const auto trace = event_log(alice, "pickup-performance.log");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].rfind("pickup-trace-v1 monotonicUs=", 0), 0u) << trace[0];
    std::map<std::string, int> stages;
    for (const std::string& line : trace) ++stages[line.substr(0, line.find(','))];
    for (const char* stage : {"spawn", "endplay_observe", "intent", "state"}) EXPECT_GT(stages[stage], 0) << stage;
    EXPECT_TRUE(sanitizer_clean(output));
    EXPECT_TRUE(sanitizer_clean(read_text(bob / "sim-output.txt")));
}

// Alice's game takes the apple, but she is already far off when her mod would ask the server:
// the request is not sent, and the apple comes back in her world (it is still the server's, and
// Bob's world still shows it).
TEST(WorldItemsE2E, APickupTheServerIsNotAskedForBringsTheItemBack) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const fs::path alice = session.home("Alice");
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "45", "--script-text", "1 teleport -400 0 0;" + dump_script(dumps_b, 120, 2400, 30)});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Alice takes it and is teleported 600 units off in the same frame; she waits there until the
    // apple is back, then writes her world.
    const fs::path apple_shown = session.root.path / "a-apple-shown", back = session.root.path / "a-apple-back";
    const fs::path back_dump = session.root.path / "a-back.json";
    const std::string a_script = "1 teleport 250 0 0;" + hold_before(120, session.root.path / "a-ready-1.json", apple_shown) +
                                 "120 pickup;120 teleport 900 0 0;" + hold_before(180, session.root.path / "a-ready-2.json", back) +
                                 "180 dump " + back_dump.string();
    auto a = session.start("Alice", {"--seconds", "40", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_EQ(session.control("world-item itfo_apple 300 0 0 1"), "ok 1");
    const auto spawns = [&] {
        std::size_t n = 0;
        for (const std::string& line : event_log(alice, "pickup-performance.log")) n += line.rfind("spawn,", 0) == 0;
        return n;
    };
    const bool shown = wait_for([&] { return spawns() >= 1; }, 60000);
    write_text(apple_shown, "");
    const bool respawned = wait_for([&] { return spawns() >= 2; }, 30000);
    write_text(back, "");
    EXPECT_TRUE(wait_for([&] { return json::parse(read_text(back_dump), nullptr, false).is_array(); }, 30000));
    // Bob's world still shows the apple after Alice's world got it back.
    DumpCache cache_b(dumps_b, monotonic_ms());
    const bool bob_shows = wait_for(
        [&] {
            const auto& dumps = cache_b.dumps();
            if (dumps.empty()) return false;
            for (const auto& actor : dumps.back().actors)
                if (actor.value("class", "") == kAppleClass && !actor.value("hidden", true)) return true;
            return false;
        },
        20000);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    EXPECT_TRUE(shown) << "Alice's world never showed the apple";
    EXPECT_TRUE(respawned) << "the apple never came back";
    const std::string output = read_text(alice / "sim-output.txt");
    EXPECT_NE(output.find("sim pickup ItFo_Apple=1"), std::string::npos) << output;
    const auto apples = actors_of(back_dump, kAppleClass);
    ASSERT_EQ(apples.size(), 1u) << "Alice's world after the unsent request";
    EXPECT_NEAR(apples[0][0], 300, 1);
    EXPECT_NEAR(apples[0][2], -82, 1);
    EXPECT_TRUE(bob_shows);
    EXPECT_EQ(server.output().find("world-item-pickup player=2"), std::string::npos) << server.output();
}

// The devserver's item states carry no pickup mark: Bob's trace measures each state (a "state"
// line) and the spawn of its visual, but keeps no window of the world item pass's short steps
// after it (a mark keeps every "update" of the next 3 s, one a frame).
TEST(WorldItemsE2E, AStateWithoutThePickupMarkOpensNoTraceWindow) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob");
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "60", "--script-text", "1 teleport -400 0 0;" + dump_script(dumps_b, 60, 3600, 30)});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    DumpCache cache_b(dumps_b);
    ASSERT_TRUE(wait_for([&] { return !cache_b.dumps().empty(); }, 60000));
    ASSERT_EQ(session.control("world-item itfo_apple 300 0 0"), "ok 1");
    const auto stage_lines = [&](const std::string& stage) {
        std::vector<std::string> out;
        for (const std::string& line : event_log(bob, "pickup-performance.log"))
            if (line.rfind(stage + ",", 0) == 0) out.push_back(line);
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return !stage_lines("spawn").empty(); }, 60000)) << "Bob's world never showed the apple";
    // 300 of Bob's frames: at most 60 a second, more than the 3 s a mark keeps and the writer's
    // drain after it.
    wait_for_frames(cache_b, 300, [] { return false; });
    EXPECT_TRUE(stop_clean({b.get()}));
    // Only an update pass slower than 2 ms is kept without a window.
    const auto updates = stage_lines("update");
    EXPECT_LT(updates.size(), 20u) << updates.size() << " update lines, the first: " << (updates.empty() ? "" : updates[0]);
    const auto states = stage_lines("state");
    ASSERT_EQ(states.size(), 1u) << "one span for the one state";
    // stage, at, duration, then key 1, revision 1, the item, Bob's id 1 and the state's flags 5.
    std::vector<std::string> fields;
    for (std::size_t from = 0, comma; from <= states[0].size(); from = comma + 1) {
        comma = std::min(states[0].find(',', from), states[0].size());
        fields.push_back(states[0].substr(from, comma - from));
    }
    ASSERT_EQ(fields.size(), 8u) << states[0];
    EXPECT_EQ(fields[3] + " " + fields[4] + " " + fields[6] + " " + fields[7], "1 1 1 5") << states[0];
}

// The server says the item at a key is now another one (a newer revision): Bob's world shows the
// beer where the apple was, and no apple.
TEST(WorldItemsE2E, ANewerStateNamingAnotherItemShowsThatItem) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "60", "--script-text", "1 teleport -400 0 0;" + dump_script(dumps_b, 60, 3600, 30)});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    ASSERT_EQ(session.control("world-item itfo_apple 300 0 0"), "ok 1");
    DumpCache cache_b(dumps_b);
    const auto shown = [&](const std::string& cls) {
        const auto& dumps = cache_b.dumps();
        int n = 0;
        if (!dumps.empty())
            for (const auto& actor : dumps.back().actors) n += actor.value("class", "") == cls && !actor.value("hidden", true);
        return n;
    };
    const bool apple = wait_for([&] { return shown(kAppleClass) == 1; }, 60000);
    const std::string changed = session.control("world-item-change 1 itfo_potion_beer");
    const bool beer = wait_for([&] { return shown(kBeerClass) == 1 && shown(kAppleClass) == 0; }, 60000);
    EXPECT_TRUE(stop_clean({b.get()}));
    EXPECT_TRUE(apple) << "Bob never showed the apple";
    EXPECT_EQ(changed, "ok 2");
    EXPECT_TRUE(beer) << "Bob's world after the change: " << shown(kBeerClass) << " beer, " << shown(kAppleClass) << " apple";
}

}  // namespace
