// The world policy in vek-sim-game with the mod library on a scripted level: arming with the
// pawn, disarming on its loss, a level travel, the clamped budget, the save guard gate, and a
// usable object's state from vekmp-devserver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;

// All three tests start from this level. The names serve as lookup keys in level_report, and the
// counts and states start above zero so that a later 0 shows a change.
constexpr const char* kLevel = R"({"actors": [
  {"kind": "save", "name": "SaveData"},
  {"kind": "quest", "name": "Quest_Intro", "state": 2},
  {"kind": "spawning-manager", "name": "Spawner", "requests": 2},
  {"kind": "world-settings", "name": "Settings", "budget": 40, "spawnpoints": 3, "ambient": 2},
  {"kind": "world-point", "name": "Point", "creatures": 2},
  {"kind": "npc", "name": "Bandit"},
  {"kind": "item", "name": "Sword"},
  {"kind": "chest", "name": "A"},
  {"kind": "fire", "name": "BP_Campfire_1", "lit": true},
  {"kind": "door", "name": "Door"}
]})";

// The lines of the sim's last level report, by object name.
std::map<std::string, std::string> level_report(const std::string& output) {
    // Later lines overwrite earlier ones under the same name, so a report after a travel replaces
    // the one before it. An object absent from the last report would keep its older line. Names
    // must be single words, because the stream splits at spaces: "sim level chest A alive=0" is
    // stored under "A".
    std::map<std::string, std::string> by_name;
    for (const auto& line : text_lines(output)) {
        if (line.rfind("sim level ", 0) != 0) continue;
        std::istringstream words(line);
        std::string sim, level, kind, name;
        words >> sim >> level >> kind >> name;
        by_name[name] = line;
    }
    return by_name;
}

std::vector<std::string> audit(const fs::path& home) {
    // Lines keep the order of the log, which the checks on the first and last events depend on.
    return text_lines(read_text(home / "VekMultiplayer" / "runtime" / "world-policy-audit.log"));
}

std::string policy_report(const fs::path& home) { return read_text(home / "VekMultiplayer" / "runtime" / "world-policy-report.json"); }

std::unique_ptr<Process> run_level(const fs::path& home, const std::string& level, const std::string& script,
                                   const std::string& seconds, const std::vector<std::string>& game_options) {
    // The level file lies beside the home folder, for example player-level.json next to player,
    // and must be written before the game starts with its path.
    write_text(home.parent_path() / (home.filename().string() + "-level.json"), level);
    return start_player(home,
                        {"--seconds", seconds, "--level", (home.parent_path() / (home.filename().string() + "-level.json")).string(),
                         "--script-text", script},
                        game_options);
}

TEST(WorldPolicyE2E, ArmsWithThePawnDisarmsOnItsLossAndSweepsEachWorld) {
    TempFolder root;
    const fs::path home = root.path / "player";
    // 60 frames a second: the pawn goes at 1 s, comes back at 1.5 s, the travel comes at 2.5 s.
    auto game = run_level(home, kLevel, "60 pawn-remove; 90 pawn-restore; 150 travel 2", "5",
                          {"-qavoWorldPolicyBudget=200"});
    // The audit log, the policy report and the sim's output are read only after the game has
    // ended, so their last entries are final.
    ASSERT_EQ(game->wait(60000), 0) << game->output();

    const auto lines = audit(home);
    // Armed with the pawn, disarmed on its loss, armed again, then the travel to the second world.
    std::vector<std::string> events;
    for (const auto& line : lines) {
        // "disarmed" contains "armed", so the one search collects both kinds of event.
        if (line.find("armed") != std::string::npos || line.rfind("new world", 0) == 0) events.push_back(line);
    }
    const std::vector<std::string> head = {"new world detected; policy state reset", "armed for live multiplayer world",
                                           "disarmed: no live local gameplay pawn", "armed for live multiplayer world"};
    // Four events for the first world and two for the second make at least six, which also keeps
    // the fixed offsets below in range. Extra events around the travel are tolerated, so the
    // second world's pair is checked from the end.
    ASSERT_GE(events.size(), head.size() + 2) << read_text(home / "VekMultiplayer" / "runtime" / "world-policy-audit.log");
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4), head);
    EXPECT_EQ(events[events.size() - 2], "new world detected; policy state reset");
    EXPECT_EQ(events.back(), "armed for live multiplayer world");
    // The requested budget of 200 shows up here as 64, the clamped value.
    EXPECT_EQ(lines.front(), "configured enabled=true dryRun=false actorBudget=64 propertyBudget=256 destroyNpcStates=true");
    EXPECT_EQ(count_of(lines, "new world detected; policy state reset"), 2u);
    std::size_t sweeps = 0;
    for (const auto& line : lines) sweeps += line.rfind("initial sweep complete", 0) == 0 ? 1 : 0;
    // The pawn's return arms the policy a second time in the first world, so there are more
    // armings than sweeps.
    EXPECT_EQ(sweeps, 2u) << "one per world; re-arming in the same world does not sweep";
    for (const auto& line : lines) {
        if (line.rfind("initial sweep complete", 0) == 0) {
            EXPECT_NE(line.find("saveGuard=applied"), std::string::npos) << line;
        }
    }

    const std::string report = policy_report(home);
    // The comma after the number is part of the search, so 640 would not pass for 64.
    EXPECT_NE(report.find("\"actorBudgetPerTick\": 64,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"armed\": true"), std::string::npos);

    // The level of the second world, as the sim saw it at the end.
    const auto level = level_report(game->output());
    // The quest started in state 2, so 0 shows that it was reset.
    EXPECT_NE(level.at("Quest_Intro").find("state=0"), std::string::npos);
    EXPECT_NE(level.at("Settings").find("budget=0 spawnpoints=0 ambient=0"), std::string::npos);
    EXPECT_NE(level.at("Spawner").find("armed=0"), std::string::npos);
    EXPECT_NE(level.at("Point").find("creatures=0"), std::string::npos);
    EXPECT_NE(level.at("SaveData").find("save=0 autosave=0"), std::string::npos);
    // Removed objects still have a report line with alive=0. A name missing from the report makes
    // at() throw, which fails the test.
    for (const char* gone : {"Bandit", "Sword", "A"}) EXPECT_NE(level.at(gone).find("alive=0"), std::string::npos) << gone;
    // The door and the fire must survive the sweep that removes the NPC, the item and the chest,
    // with the fire still lit and usable.
    EXPECT_NE(level.at("Door").find("alive=1 hidden=0 collision=1"), std::string::npos);
    EXPECT_NE(level.at("BP_Campfire_1").find("alive=1 hidden=0 collision=1 tick=1 lit=1 usable=1"), std::string::npos);
}

TEST(WorldPolicyE2E, WithoutASaveHolderNothingIsRemoved) {
    TempFolder root;
    const fs::path home = root.path / "player";
    std::string level = kLevel;
    // The entry is cut out together with its comma so that the JSON stays valid. The text must
    // match kLevel exactly: if find returns npos, erase throws.
    level.erase(level.find(R"({"kind": "save", "name": "SaveData"},)"), std::string(R"({"kind": "save", "name": "SaveData"},)").size());
    auto game = run_level(home, level, "# nothing", "2", {});
    ASSERT_EQ(game->wait(60000), 0) << game->output();
    const auto lines = audit(home);
    bool blocked = false;
    // Both texts must be on the same line, so that the blocked guard belongs to the sweep itself.
    for (const auto& line : lines) blocked |= line.rfind("initial sweep complete", 0) == 0 && line.find("saveGuard=BLOCKED") != std::string::npos;
    EXPECT_TRUE(blocked) << read_text(home / "VekMultiplayer" / "runtime" / "world-policy-audit.log");
    const auto report = level_report(game->output());
    // The quest keeps its starting state 2, so a blocked guard holds back resets as well as
    // removals.
    EXPECT_NE(report.at("Quest_Intro").find("state=2"), std::string::npos);
    for (const char* kept : {"Bandit", "Sword", "A"}) {
        EXPECT_NE(report.at(kept).find("alive=1 hidden=0 collision=1 tick=1"), std::string::npos) << report.at(kept);
    }
}

TEST(WorldPolicyE2E, TheServerSetsAFireAndALocalChangeIsReportedOnce) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    ASSERT_GT(control_port, 0) << server.output();
    const fs::path home = root.path / "player";
    // The player puts the fire back on at 10 s, after the server put it out.
    auto game = run_level(home, kLevel, "600 fire-toggle 0", "12", enet_options(port, "Alice"));
    // The 9 second limit ends before the fire toggle at frame 600, which is 10 seconds in, so the
    // server's state can be sent first.
    ASSERT_TRUE(server.saw("welcome player=1", 9000)) << server.output();

    std::vector<std::uint8_t> packet(33, 0);
    const char* magic = "QAVO";
    std::copy(magic, magic + 4, packet.begin());
    packet[4] = 38;
    packet[6] = 35;
    // The key is the only part of the message that names the object. The path ends in the
    // campfire's name from kLevel in lower case, so renaming the fire there means changing it here
    // too.
    const std::uint64_t key = world_object_key("/game/maps/simmap.simmap:persistentlevel.bp_campfire_1");
    // The key goes into bytes 23 to 30, lowest byte first: 0x0102030405060708 would put 0x08 in
    // byte 23 and 0x01 in byte 30.
    for (int i = 0; i < 8; ++i) packet[23 + i] = static_cast<std::uint8_t>(key >> (8 * i));
    packet[31] = 1;     // fire
    packet[32] = 0x08;  // authoritative: out, not usable
    // The "ok" only answers the control command; whether the game applied the state is checked
    // from its reports below.
    EXPECT_EQ(control(control_port, "send 1 " + hex_of(packet)), "ok");

    ASSERT_EQ(game->wait(60000), 0) << game->output();
    EXPECT_NE(server.output().find("message player=1 type=34 size=33"), std::string::npos) << server.output();
    const auto level = level_report(game->output());
    // The two values come from different sides: lit=1 from the player's toggle, usable=0 from the
    // server's earlier message, which the toggle leaves in place.
    EXPECT_NE(level.at("BP_Campfire_1").find("lit=1 usable=0"), std::string::npos) << level.at("BP_Campfire_1");
    const std::string report = policy_report(home);
    EXPECT_NE(report.find("\"worldObjectStatesApplied\": 1,"), std::string::npos) << report;
    // The fire changed twice, but the change made by the server must not count as a local one, so
    // each counter stands at 1.
    EXPECT_NE(report.find("\"worldObjectChangesObserved\": 1,"), std::string::npos) << report;
}

}  // namespace
