// Doors, levers and winches shared end to end: vekmp-devserver and vek-sim-game players with the
// mod, each joining on a level with mechanisms and its catalog file (one set-up, MechanismPlayers).
// A door opened by one player is open for the other and for a later joiner, and closed again by
// the other's own interaction; the other's dumps show the door swing; the server's apply probe;
// a door the game leaves unusable is put back into its cycle; a lever and a winch drive their gates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "common/sha256.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/session/world_dumps.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;
using nlohmann::json;

constexpr const char* kDoorClass = "/game/interactiveobjects/doors/io_xt_door.io_xt_door_c";

std::string level(bool second_door_stuck) {
    return std::string(R"({"actors": [
  {"kind": "save", "name": "SaveData"},
  {"kind": "door", "name": "Door_Hall", "x": 500, "y": 0, "z": 0},
  {"kind": "door", "name": "Door_Cellar", "x": -500, "y": 0, "z": 0, "stuck": )") +
           (second_door_stuck ? "true" : "false") + "}\n]}";
}

std::string door_path(const std::string& name) { return "/game/maps/simmap.simmap:persistentlevel." + name; }

// The wire id of a mechanism as the devserver prints it: the digest's first 8 bytes in hex.
std::string mechanism_id_hex(const std::string& path) { return VekMP::sha256_hex_of_string(path).substr(0, 16); }

// A catalog file line: the path's id, the path, then `rest` (class path, x, y, z, door flag).
std::string catalog_row(const std::string& path, const std::string& rest) { return mechanism_id_hex(path) + "\t" + path + "\t" + rest + "\n"; }

// The catalog rows of the sim's map, in the runtime folder of a player, and `more` lines after them.
void write_catalog(const fs::path& home, const std::string& more = "") {
    const fs::path folder = home / "VekMultiplayer" / "runtime";
    fs::create_directories(folder);
    write_text(folder / "mechanism-catalog.tsv", catalog_row(door_path("door_hall"), std::string(kDoorClass) + "\t500\t0\t0\t1") +
                                                      catalog_row(door_path("door_cellar"), std::string(kDoorClass) + "\t-500\t0\t0\t1") + more);
}

struct DoorView {
    bool found = false;
    int step = -1;
    double yaw = -1;
    bool collision = false;
};

DoorView door_in(const fs::path& dump, const std::string& name) {
    DoorView view;
    const json world = json::parse(read_text(dump), nullptr, false);
    if (!world.is_array()) return view;
    for (const auto& actor : world) {
        if (actor.value("name", "") != name || !actor["mesh"].is_object()) continue;
        view.found = true;
        view.collision = actor.value("collision", false);
        view.yaw = actor["mesh"]["relativeRotation"][1].get<double>();
        view.step = actor["mesh"]["animInstance"]["variables"].value("m_State", -1);
    }
    return view;
}

std::string audit(const fs::path& home) { return read_text(home / "VekMultiplayer" / "runtime" / "world-policy-audit.log"); }

// The devserver (its control port too) and the players of a case: each joins on its own copy of a
// level, with the catalog rows of the sim's two doors and `rows` in its runtime folder, and is
// welcomed in the order it joins.
class MechanismPlayers {
public:
    TwoPlayers session;

    const fs::path& root() const { return session.root.path; }
    fs::path home(const std::string& name) const { return session.home(name); }
    const DevServer& server() const { return session.server; }

    std::unique_ptr<Process> join(const std::string& name, const std::string& level, const std::string& script,
                                  const std::string& seconds, const std::string& rows = "") {
        write_catalog(home(name), rows);
        const fs::path level_file = root() / (name + "-level.json");
        write_text(level_file, level);
        ids_[name] = static_cast<int>(ids_.size()) + 1;
        return session.start(name, {"--seconds", seconds, "--level", level_file.string(), "--script-text", script});
    }

    ::testing::AssertionResult welcomed(const std::string& name) const { return session.welcomed(ids_.at(name), name); }

    // Each named player's mechanism session is connected and its first world sweep complete.
    ::testing::AssertionResult synchronised(std::initializer_list<std::string> names) const {
        const bool all = wait_for([&] {
            for (const std::string& name : names) {
                const std::string lines = audit(home(name));
                if (lines.find("mechanism-sync connected") == std::string::npos || lines.find("initial sweep complete") == std::string::npos)
                    return false;
            }
            return true;
        }, 60000);
        if (all) return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure() << "mechanisms not synchronised\n";
        for (const std::string& name : names) failure << name << ":\n" << audit(home(name));
        return failure;
    }

private:
    std::map<std::string, int> ids_;
};

// Ends the players with SIGTERM: each exits with 0 and without a sanitizer report.
::testing::AssertionResult stop_players(std::initializer_list<Process*> players) {
    for (Process* p : players) p->kill(SIGTERM);
    for (Process* p : players) {
        if (p->wait(0) != 0) return ::testing::AssertionFailure() << "a player did not end cleanly\n" << p->output();
        if (!sanitizer_clean(p->output())) return ::testing::AssertionFailure() << "sanitizer report:\n" << p->output();
    }
    return ::testing::AssertionSuccess();
}

// Whether a line of `text` holds both `first` and, after it, `then`.
bool has_line(const std::string& text, const std::string& first, const std::string& then) {
    for (std::size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) {
        const std::size_t end = text.find('\n', at);
        if (text.substr(at, end == std::string::npos ? std::string::npos : end - at).find(then) != std::string::npos) return true;
    }
    return false;
}

TEST(MechanismsE2E, DoorsMoveForEveryPlayerAndALateJoinerSeesThem) {
    MechanismPlayers players;
    ASSERT_TRUE(players.session.ready());
    const fs::path& root = players.root();
    const fs::path alice = players.home("Alice"), bob = players.home("Bob");
    const DevServer& server = players.server();
    const auto go = [&](const std::string& name) { write_text(root / ("go-" + name), "1"); };
    const auto awaits = [&](const std::string& name) { return " await " + (root / ("go-" + name)).string(); };
    // Both stand 150 cm in front of the hall door. Each step waits for the test's go-ahead, given
    // when the step before it has been seen: Alice opens the hall door, both dump it open, Bob
    // closes it, both dump it closed, Alice turns to the cellar door and opens it (its animation
    // never settles on Bob's side).
    const std::string a = "1 teleport 350 0 0;2" + awaits("a-open") + ";3 interact;4" + awaits("a-dump-open") + ";5 dump " +
                          (root / "a-open.json").string() + ";6" + awaits("a-closed") + ";7 dump " +
                          (root / "a-closed.json").string() + ";8 teleport -350 0 0;9 yaw 180;60 interact";
    const std::string b = "1 teleport 350 0 0;2" + awaits("b-open") + ";3 dump " + (root / "b-open.json").string() +
                          ";4 interact;5" + awaits("b-closed") + ";6 dump " + (root / "b-closed.json").string();
    auto game_a = players.join("Alice", level(false), a, "300");
    ASSERT_TRUE(players.welcomed("Alice"));
    auto game_b = players.join("Bob", level(true), b, "300");
    ASSERT_TRUE(players.welcomed("Bob"));
    ASSERT_TRUE(players.synchronised({"Alice", "Bob"}));
    const std::string hall_hex = mechanism_id_hex(door_path("door_hall"));
    const std::string hall_id = std::to_string(std::stoull(hall_hex, nullptr, 16));

    go("a-open");
    ASSERT_TRUE(server.saw("mechanism player=1 id=" + hall_hex + " step=1 busy=0", 60000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return has_line(audit(bob), "mechanism-sync applied id=" + hall_id + " ", " step=1"); }, 60000))
        << audit(bob);
    go("a-dump-open");
    ASSERT_TRUE(wait_for([&] { return door_in(root / "a-open.json", "Door_Hall").found; }, 30000));
    // Bob's game asks the door for its step through a script function it loads a while after its
    // start (before that, from the component's own field): his mod hooks it before he uses the door.
    const auto handoff = [](const fs::path& home) { return read_text(home / "VekMultiplayer" / "runtime" / "mechanism-handoff.log"); };
    ASSERT_TRUE(wait_for([&] { return handoff(bob).find("scoped door query post-hook installed") != std::string::npos; }, 60000))
        << handoff(bob);
    go("b-open");
    ASSERT_TRUE(server.saw("mechanism player=2 id=" + hall_hex + " step=0 busy=1", 60000))
        << "Bob closed the hall door\n" << server.output() << audit(bob)
        << handoff(bob);
    ASSERT_TRUE(wait_for([&] { return has_line(audit(alice), "mechanism-sync applied id=" + hall_id + " ", " step=0"); }, 60000))
        << audit(alice);
    // Bob's own use has ended: his door is at rest, closed, as Alice's is.
    ASSERT_TRUE(wait_for([&] { return has_line(audit(bob), "mechanism-sync native-use id=" + hall_id + " busy=0", ""); }, 60000))
        << audit(bob);
    go("a-closed");
    go("b-closed");

    // The cellar door opened by Alice is what a later player must find open; Bob's copy of it is
    // stuck, and retried 12 s later.
    ASSERT_TRUE(server.saw("mechanism player=1 id=" + mechanism_id_hex(door_path("door_cellar")) + " step=1 busy=0", 60000))
        << server.output();
    // Carol dumps her world 8 s into her game (a dump every game second tells how far she is).
    const fs::path carol_pace = root / "c-pace";
    fs::create_directories(carol_pace);
    auto game_c = players.join("Carol", level(false), dump_script(carol_pace, 60, 420, 60) + "480 dump " + (root / "c-late.json").string(), "9");
    EXPECT_TRUE(wait_for([&] { return audit(bob).find("mechanism-sync107 pose retry id=") != std::string::npos; }, 60000));
    DumpCache carol_dumps(carol_pace);
    ASSERT_TRUE(wait_for_frames(carol_dumps, 480, [&] { return door_in(root / "c-late.json", "Door_Cellar").found; }))
        << game_c->output();
    ASSERT_TRUE(stop_players({game_c.get(), game_a.get(), game_b.get()}));

    for (const char* dump : {"a-open.json", "b-open.json"}) {
        const DoorView hall = door_in(root / dump, "Door_Hall");
        ASSERT_TRUE(hall.found) << dump;
        EXPECT_EQ(hall.step, 1) << dump;
        EXPECT_EQ(hall.yaw, 90) << dump;
        EXPECT_FALSE(hall.collision) << dump;
    }
    for (const char* dump : {"a-closed.json", "b-closed.json"}) {
        const DoorView hall = door_in(root / dump, "Door_Hall");
        EXPECT_EQ(hall.step, 0) << dump;
        EXPECT_EQ(hall.yaw, 0) << dump;
        EXPECT_TRUE(hall.collision) << dump;
    }
    const DoorView late_hall = door_in(root / "c-late.json", "Door_Hall");
    const DoorView late_cellar = door_in(root / "c-late.json", "Door_Cellar");
    EXPECT_EQ(late_hall.step, 0);
    EXPECT_TRUE(late_hall.collision);
    EXPECT_EQ(late_cellar.step, 1) << read_text(root / "c-late.json");
    EXPECT_EQ(late_cellar.yaw, 90);
    EXPECT_FALSE(late_cellar.collision);

    // Bob applied Alice's open and close; his stuck cellar door was retried and reported.
    const std::string bob_audit = audit(bob);
    EXPECT_NE(bob_audit.find("mechanism-sync applied id="), std::string::npos) << bob_audit;
    EXPECT_NE(bob_audit.find("mechanism-sync107 pose retry id="), std::string::npos) << bob_audit;
    EXPECT_NE(bob_audit.find("target=1 actual=Idle_0"), std::string::npos) << bob_audit;
    EXPECT_NE(audit(alice).find("mechanism-sync send id="), std::string::npos);
    // Bob closed the door Alice opened with the game's own interaction: its close-door ability was
    // the evidence, and the close was bridged into the synchronised one.
    EXPECT_NE(bob_audit.find("door-sync105 close-evidence id=" + hall_id + " match=1 direct/weak-registry-ok"), std::string::npos)
        << bob_audit;
    EXPECT_NE(bob_audit.find("door-sync105 native-close bridge id=" + hall_id), std::string::npos);
    // Bob's door component still reported the step it had before Alice opened the door: his use
    // asked it and got the open step the door shows instead, so the use closed the door.
    EXPECT_EQ(count_of(handoff(bob), "door native query corrected from=0 to=1"), 1u) << handoff(bob);
    EXPECT_EQ(handoff(alice).find("door native query corrected"), std::string::npos) << "Alice moved her doors herself";
    // The local character's gameplay-ability trigger is found as a mechanism store and dumped.
    EXPECT_NE(audit(alice).find("mechanism-store-v1 ASC: scanning local ASC specs=2 retained trigger instances=1"), std::string::npos);
    EXPECT_NE(read_text(alice / "VekMultiplayer" / "runtime" / "mechanism-stores.jsonl").find("\"kind\":3"), std::string::npos);
}

// The server's apply probe opens the nearest door from outside and leaves it open; a door that
// does not keep the written step fails the probe, which then restores its collision.
TEST(MechanismsE2E, TheApplyProbeOpensADoorAndRestoresOnlyAFailedOne) {
    MechanismPlayers players;
    ASSERT_TRUE(players.session.ready());
    const fs::path& root = players.root();
    const fs::path home = players.home("Alice");
    const auto control = [&](const std::string& line) { return players.session.control(line); };
    // At 60 frames a second: the probe of the hall door runs from about 4 s; at 12 s Alice walks
    // to the cellar door, whose probe follows once the first probe's 10 s cooldown is over.
    const fs::path at_cellar = root / "at-cellar.json";
    // A dump every game second tells the test how fast her game runs.
    const fs::path pace = root / "pace";
    fs::create_directories(pace);
    const std::string script = "1 teleport 350 0 0; 660 teleport -4850 0 0; 661 dump " + at_cellar.string() + "; 1500 dump " +
                               (root / "end.json").string() + ";" + dump_script(pace, 60, 1500, 60);
    auto game = players.join("Alice", R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_Hall", "x": 500, "y": 0, "z": 0},
      {"kind": "door", "name": "Door_Cellar", "x": -5000, "y": 0, "z": 0, "keeps": true}]})",
                             script, "26");
    ASSERT_TRUE(players.welcomed("Alice"));
    const std::string open = script_event_hex("thaloz_rp", "vek:mechanism:applyProbe:v1", {std::string("open")});
    const auto audit_has = [&](const std::string& text, int timeout_ms) {
        return wait_for([&] { return audit(home).find(text) != std::string::npos; }, timeout_ms);
    };
    // Another resource may not ask for the probe.
    EXPECT_EQ(control("send 1 " + script_event_hex("shop", "vek:mechanism:applyProbe:v1", {std::string("open")})), "ok");
    ASSERT_TRUE(wait_for([&] { return audit(home).find("mechanism-sync connected") != std::string::npos; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(control("send 1 " + open), "ok");
    ASSERT_TRUE(audit_has("mechanism-apply-probe pose requested; not a runtime PASS", 15000)) << audit(home);
    ASSERT_TRUE(audit_has("mechanism-apply-probe completed; visual/collision verification REQUIRED", 10000)) << audit(home);
    EXPECT_NE(audit(home).find("\"m_State\":1"), std::string::npos) << "the observed anim state";

    ASSERT_TRUE(wait_for([&] { return audit(home).find("selected target=1: IO_XT_Door_C") != std::string::npos; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(9000));  // the probe's cooldown (the mod's clock)
    // and Alice at the cellar door (her game's pace)
    DumpCache pace_cache(pace);
    ASSERT_TRUE(wait_for_frames(pace_cache, 60 * 15, [&] { return fs::exists(at_cellar); }));
    EXPECT_EQ(control("send 1 " + open), "ok");
    ASSERT_TRUE(audit_has("mechanism-apply-probe aborted: native state did not retain requested step", 15000)) << audit(home);
    // Her game ends after its 26 s.
    wait_for_frames(pace_cache, 60 * 30, [&] { return !game->running(); });
    ASSERT_EQ(game->wait(1000), 0) << game->output();

    const std::string lines = audit(home);
    // Only the failed probe is put back; the completed one leaves the hall door open.
    EXPECT_EQ(count_of(lines, "mechanism-apply-probe restored step=0"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "mechanism-apply-probe selected target=1"), 2u);
    const DoorView hall = door_in(root / "end.json", "Door_Hall");
    EXPECT_EQ(hall.step, 1);
    EXPECT_FALSE(hall.collision);
    const DoorView cellar = door_in(root / "end.json", "Door_Cellar");
    EXPECT_EQ(cellar.step, 0);
    EXPECT_TRUE(cellar.collision);
    EXPECT_EQ(cellar.yaw, 0);
    const auto log = main_log(home);
    bool refused = false, accepted = false;
    for (const auto& line : log) {
        refused |= line.find("mechanism apply probe request refused: resource or arguments") != std::string::npos;
        accepted |= line.find("mechanism apply probe request open") != std::string::npos;
    }
    EXPECT_TRUE(refused) << "the request of another resource is logged";
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(sanitizer_clean(game->output()));
}

// Alice opens the hall door; Bob's game plays its opening from where the server says the motion
// is, so his dumps show the door swinging, not only its end. Bob's catalog file has a row whose
// id is not its path's: it is refused and logged. His keyless locked door is unlocked, and his
// passive diagnostics list the doors near him.
TEST(MechanismsE2E, TheOtherPlayerSeesTheDoorSwingOpen) {
    MechanismPlayers players;
    ASSERT_TRUE(players.session.ready());
    const fs::path& root = players.root();
    const DevServer& server = players.server();
    const fs::path alice = players.home("Alice"), bob = players.home("Bob"), dumps = root / "b-dumps";
    const fs::path go = root / "go-open";
    const std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_Hall", "x": 500, "y": 0, "z": 0},
      {"kind": "door", "name": "Door_Locked", "x": -500, "y": 0, "z": 0, "lock": "Lock_Hall", "actorLock": "None"},
      {"kind": "door", "name": "Door_Shed", "x": 0, "y": 3000, "z": 0}]})";
    const std::string wrong_id = mechanism_id_hex(door_path("door_cellar"));
    const std::string a = "1 teleport 350 0 0;2 await " + go.string() + ";3 interact";
    // Bob dumps his world every frame for four seconds from the moment his game starts to play the
    // door's opening (dumps are slow: before that his game runs undisturbed).
    fs::create_directories(dumps);
    const fs::path go_dump = root / "go-dump";
    const std::string b = "1 teleport 350 200 0;2 await " + go_dump.string() + ";" + dump_script(dumps, 3, 243, 1);
    auto game_a = players.join("Alice", level, a, "120", catalog_row(door_path("door_shed"), std::string(kDoorClass) + "\t0\t3000\t0\t1"));
    ASSERT_TRUE(players.welcomed("Alice"));
    auto game_b = players.join("Bob", level, b, "120", wrong_id + "\t" + door_path("door_shed") + "\t" + kDoorClass + "\t0\t3000\t0\t1\n");
    ASSERT_TRUE(players.welcomed("Bob"));
    // Alice uses the door once both games have swept their worlds (the door is registered).
    ASSERT_TRUE(players.synchronised({"Alice", "Bob"}));
    EXPECT_NE(audit(bob).find("mechanism catalog row refused line=3 reason=id-mismatch id=" + wrong_id + " pathId=" +
                              mechanism_id_hex(door_path("door_shed"))),
              std::string::npos)
        << audit(bob);
    EXPECT_NE(audit(bob).find("refused=1"), std::string::npos);
    EXPECT_NE(audit(alice).find("refused=0"), std::string::npos) << audit(alice);

    write_text(go, "1");
    const std::string hall_hex = mechanism_id_hex(door_path("door_hall"));
    const std::string hall_id = std::to_string(std::stoull(hall_hex, nullptr, 16));
    ASSERT_TRUE(server.saw("mechanism player=1 id=" + hall_hex + " step=1", 60000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return audit(bob).find("door-motion slot start id=" + hall_id) != std::string::npos; }, 60000))
        << "Bob's game snapped the door open\n" << audit(bob);
    write_text(go_dump, "1");
    DumpCache bob_dumps(dumps);
    ASSERT_TRUE(wait_for_frames(bob_dumps, 300, [&] { return fs::exists(dumps / "243.json"); })) << audit(bob);
    ASSERT_TRUE(stop_players({game_a.get(), game_b.get()}));

    // The hall door's yaw in Bob's dumps, in frame order, up to the first dump showing it open.
    std::vector<double> swing;
    bool opened = false;
    for (const WorldDump& dump : world_dumps(dumps)) {
        const DoorView hall = door_in(dump.path, "Door_Hall");
        if (!hall.found) continue;
        if (hall.yaw >= 90) {
            opened = true;
            break;
        }
        if (hall.yaw > 0) swing.push_back(hall.yaw);
    }
    const std::string bob_audit = audit(bob);
    ASSERT_TRUE(opened) << bob_audit;
    ASSERT_GE(swing.size(), 3u) << "the door opened in one step\n" << bob_audit << audit(alice);
    EXPECT_TRUE(std::is_sorted(swing.begin(), swing.end())) << "the door swings one way";
    EXPECT_LT(swing.front(), swing.back());
    const DoorView last = door_in(dumps / "243.json", "Door_Hall");
    EXPECT_EQ(last.step, 1);
    EXPECT_FALSE(last.collision);
    // The door-close adapter admitted the keyless lock of the locked door and took it off both the
    // interact item and the actor's definition: Bob's dump shows both without lock or difficulty.
    const std::string locked = "IO_XT_Door_C /Game/Maps/SimMap.SimMap:PersistentLevel.Door_Locked";
    EXPECT_TRUE(has_line(bob_audit, "door-close-v3 keyless-check109 componentLock=Lock_Hall actorLock=None admitted=1 ordinary=1 ",
                         " keysEmpty=1 puzzleKeysEmpty=1 requiredObjectsEmpty=1 usableByPlayer=1 usable=1 busy=0 uses=0 step=0: " + locked))
        << bob_audit;
    EXPECT_EQ(count_of(bob_audit, "door-close-v3 keyless-unlock109 pair verified: componentBefore=Lock_Hall actorBefore=None "
                                  "componentAfter=None actorAfter=None difficultyAfter=0/0; keys/puzzles empty component=InteractiveObjectDefinition " +
                                  locked.substr(13) + ".InteractItem actorDefinition=InteractiveObjectDefinition " + locked.substr(13) +
                                  ".Definition: " + locked),
              1u)
        << bob_audit;
    const json bob_world = json::parse(read_text(dumps / "243.json"));
    for (const auto& actor : bob_world) {
        if (actor.value("name", "") != "Door_Locked") continue;
        EXPECT_EQ(actor["locks"], json::parse(R"({"item": {"lock": "None", "difficulty": 0}, "definition": {"lock": "None", "difficulty": 0}})"));
    }
    // Bob's passive diagnostics: trace lines with their keys in order, each class's schema once and
    // before the first line holding an object of it; the hall door's first line is a change after no
    // sample, and a later change shows its animation at the step Alice opened it to.
    const std::string diagnostics = read_text(bob / "VekMultiplayer" / "runtime" / "mechanism-diagnostics.jsonl");
    std::set<std::string> schemas;
    std::vector<json> hall;
    for (const std::string& line : text_lines(diagnostics)) {
        const json entry = json::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << line;
        if (entry.value("kind", "") == "schema") {
            EXPECT_TRUE(schemas.insert(entry.value("class", "")).second) << "a schema written twice: " << line.substr(0, 200);
            continue;
        }
        ASSERT_EQ(line.rfind(R"({"trace":"mechanism-passive-v2","timeMs":)", 0), 0u) << line.substr(0, 200);
        std::size_t at = 0;
        for (const char* key : {R"(,"wallTimeUtcMs":)", R"(,"changed":)", R"(,"sampleGapMs":)", R"(,"referenceIndex":)", R"(,"referenceSerial":)",
                                R"(,"observation":{"kind":"state","protected":true,"synchronized":false,"parts":[)"}) {
            at = line.find(key, at);
            ASSERT_NE(at, std::string::npos) << key << " in order in " << line.substr(0, 300);
        }
        const json& parts = entry["observation"]["parts"];
        for (const auto& part : parts) {
            const std::string object = part.value("object", "");
            const std::string cls = object.substr(0, object.find(' '));
            bool schema = false;
            for (const std::string& name : schemas) schema |= name.size() > cls.size() && name.ends_with("." + cls);
            EXPECT_TRUE(schema) << "no schema before " << object;
        }
        if (!parts.empty() && parts[0].value("object", "").find("PersistentLevel.Door_Hall") != std::string::npos) hall.push_back(entry);
    }
    ASSERT_FALSE(hall.empty()) << diagnostics.substr(0, 2000);
    EXPECT_TRUE(hall.front()["changed"].get<bool>());
    EXPECT_EQ(hall.front()["sampleGapMs"], 0);
    const auto anim_step = [](const json& entry) {
        for (const auto& part : entry["observation"]["parts"]) {
            if (part.value("object", "").find("DoorStandard_Right_AnimBP_C ") == 0) return part["values"].value("m_State", -1);
        }
        return -1;
    };
    EXPECT_EQ(anim_step(hall.front()), 0);
    EXPECT_TRUE(std::any_of(hall.begin(), hall.end(), [&](const json& e) { return e["changed"].get<bool>() && anim_step(e) == 1; }))
        << "Alice's opening in Bob's diagnostics";
}

// The game leaves the hall door unusable after each of Alice's uses. Alice's door-close adapter
// arms the open door's closing action; she closes it; the closed door, unusable again, has its
// animation reset and is armed for opening; she opens it again. Bob's dumps show the door open,
// closed and open again.
TEST(MechanismsE2E, ADoorTheGameLeavesUnusableIsReArmedForClosingAndAfterAResetForOpening) {
    MechanismPlayers players;
    ASSERT_TRUE(players.session.ready());
    const fs::path& root = players.root();
    const DevServer& server = players.server();
    const fs::path alice = players.home("Alice"), bob = players.home("Bob"), dumps = root / "b-dumps";
    const std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "door", "name": "Door_Hall", "x": 500, "y": 0, "z": 0, "unusableAfterUse": true}]})";
    fs::create_directories(dumps);
    const auto go = [&](int use) { return root / ("go-" + std::to_string(use)); };
    const std::string a = "1 teleport 350 0 0;2 await " + go(1).string() + ";3 interact;4 await " + go(2).string() +
                          ";5 interact;6 await " + go(3).string() + ";7 interact";
    const std::string b = "1 teleport 350 200 0;" + dump_script(dumps, 3, 9000, 30);
    auto game_a = players.join("Alice", level, a, "150");
    ASSERT_TRUE(players.welcomed("Alice"));
    auto game_b = players.join("Bob", level, b, "150");
    ASSERT_TRUE(players.welcomed("Bob"));
    ASSERT_TRUE(players.synchronised({"Alice", "Bob"}));
    // Bob's newest dump shows the hall door at `step`, at rest.
    const auto bob_sees = [&](int step) {
        return wait_for([&] {
            const json world = newest_dump(dumps);
            if (!world.is_array()) return false;
            for (const auto& actor : world) {
                if (actor.value("name", "") != "Door_Hall" || !actor["mesh"].is_object()) continue;
                return actor["mesh"]["animInstance"]["variables"].value("m_State", -1) == step &&
                       actor["mesh"]["relativeRotation"][1].get<double>() == 90.0 * step && actor.value("collision", false) == (step == 0);
            }
            return false;
        }, 60000);
    };
    const auto alice_logs = [&](const std::string& text) {
        return wait_for([&] { return audit(alice).find(text) != std::string::npos; }, 60000);
    };
    const std::string hall_hex = mechanism_id_hex(door_path("door_hall"));
    const std::string opened = "mechanism player=1 id=" + hall_hex + " step=1", closed = "mechanism player=1 id=" + hall_hex + " step=0";

    write_text(go(1), "1");
    ASSERT_TRUE(server.saw(opened, 60000)) << server.output();
    EXPECT_TRUE(bob_sees(1)) << audit(bob);
    ASSERT_TRUE(alice_logs("door-close-v3 open cycle ready: Action.Close.Door, CanBeUsed=true: IO_XT_Door_C ")) << audit(alice);
    write_text(go(2), "1");
    ASSERT_TRUE(server.saw(closed, 60000)) << "Alice closed the door\n" << server.output() << audit(alice);
    EXPECT_TRUE(bob_sees(0)) << audit(bob);
    ASSERT_TRUE(alice_logs("door-close-v3 closed cycle ready: Action.Door, CanBeUsed=true: IO_XT_Door_C ")) << audit(alice);
    // The reset gave the door a fresh animation instance: Alice's game puts it at rest from the
    // server's state (whichever of her close's states came last) before she uses it again.
    const std::string hall_decimal = std::to_string(std::stoull(hall_hex, nullptr, 16));
    ASSERT_TRUE(wait_for([&] { return has_line(audit(alice), "mechanism-sync applied id=" + hall_decimal + " ", " step=0"); }, 60000))
        << audit(alice);
    write_text(go(3), "1");
    // Each use goes to the server as a busy state, then the state at rest.
    ASSERT_TRUE(wait_for([&] { return count_of(server.output(), opened + " busy=1") >= 2; }, 60000))
        << "Alice opened the door again\n" << server.output() << audit(alice) << game_a->output();
    EXPECT_TRUE(bob_sees(1)) << audit(bob) << server.output();
    ASSERT_TRUE(stop_players({game_a.get(), game_b.get()}));

    const std::string alice_audit = audit(alice);
    EXPECT_EQ(count_of(game_a->output(), "sim interact Door_Hall"), 3u) << game_a->output();
    EXPECT_EQ(alice_audit.find("reset cancelled"), std::string::npos) << alice_audit;
    // The closing was armed on the open door before the reset of the closed one.
    EXPECT_LT(alice_audit.find("door-close-v3 open cycle ready"), alice_audit.find("door-close-v3 closed cycle ready"));
}

// A yard gate driven by a lever, and the old camp's main gate with its winch at its place. Alice
// pulls the lever and, while it is still in use, turns the winch: the gate follows the lever, the
// main gate only its winch (not the lever, in use too and within reach). Bob sees both gates open
// and the lever's and the winch's saved trigger states follow.
TEST(MechanismsE2E, ALeverDrivesItsGateAndTheMainGateFollowsOnlyItsWinch) {
    MechanismPlayers players;
    ASSERT_TRUE(players.session.ready());
    const fs::path& root = players.root();
    const DevServer& server = players.server();
    const fs::path bob = players.home("Bob"), dumps = root / "b-dumps";
    const fs::path go = root / "go-pull";
    const std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"},
      {"kind": "lever", "name": "Lever_Yard", "x": 0, "y": -900, "z": 0, "drives": "Gate_Yard"},
      {"kind": "winch", "name": "Winch_Gate", "x": 0, "y": -600, "z": 0, "drives": "Main_Gate"},
      {"kind": "door", "name": "Gate_Yard", "class": "First_Zone_Door", "x": 400, "y": -900, "z": 0},
      {"kind": "door", "name": "Main_Gate", "class": "MainDoor_Entrance_OldCamp", "x": 60, "y": -600, "z": 0}]})";
    const std::string lever = "/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c";
    const std::string winch = "/game/interactiveobjects/interactive_winch.interactive_winch_c";
    const std::string yard_gate = "/game/interactiveobjects/doors/first_zone_door.first_zone_door_c";
    const std::string main_gate = "/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c";
    const std::string rows = catalog_row(door_path("lever_yard"), lever + "\t0\t-900\t0\t0") +
                             catalog_row(door_path("winch_gate"), winch + "\t0\t-600\t0\t0") +
                             catalog_row(door_path("gate_yard"), yard_gate + "\t400\t-900\t0\t1") +
                             catalog_row(door_path("main_gate"), main_gate + "\t60\t-600\t0\t1");
    fs::create_directories(dumps);
    // Alice turns the winch once the yard gate has gone to the server linked to the lever; the lever,
    // 3 m from her, is still in use.
    const fs::path go_winch = root / "go-winch";
    const std::string a = "1 teleport -150 -900 0;2 yaw 0;3 await " + go.string() + ";4 interact;5 await " + go_winch.string() +
                          ";6 teleport -150 -600 0;7 interact";
    const std::string b = "1 teleport 0 0 0;" + dump_script(dumps, 3, 7200, 30);
    auto game_a = players.join("Alice", level, a, "150", rows);
    ASSERT_TRUE(players.welcomed("Alice"));
    auto game_b = players.join("Bob", level, b, "150", rows);
    ASSERT_TRUE(players.welcomed("Bob"));
    ASSERT_TRUE(players.synchronised({"Alice", "Bob"}));
    write_text(go, "1");
    const std::string lever_hex = mechanism_id_hex(door_path("lever_yard")), winch_hex = mechanism_id_hex(door_path("winch_gate"));
    const std::string yard_hex = mechanism_id_hex(door_path("gate_yard")), main_hex = mechanism_id_hex(door_path("main_gate"));
    const auto server_has = [&](const std::string& first, const std::string& then) {
        return wait_for([&] { return has_line(server.output(), first, then); }, 60000);
    };
    ASSERT_TRUE(server_has("mechanism player=1 id=" + yard_hex + " step=1", " linked=" + lever_hex))
        << server.output() << audit(players.home("Alice"));
    write_text(go_winch, "1");
    EXPECT_TRUE(server_has("mechanism player=1 id=" + main_hex + " step=1", " linked=" + winch_hex)) << server.output();
    EXPECT_TRUE(server_has("mechanism player=1 id=" + lever_hex + " step=1", "")) << server.output();
    EXPECT_TRUE(server_has("mechanism player=1 id=" + winch_hex + " step=1", "")) << server.output();
    EXPECT_FALSE(has_line(server.output(), "id=" + main_hex, " linked=" + lever_hex)) << "the main gate follows only its winch\n"
                                                                                     << server.output();

    // Bob's newest dump shows both gates open and the lever's and winch's states.
    const auto actor = [](const json& world, const std::string& name) {
        for (const auto& a : world) {
            if (a.value("name", "") == name) return a;
        }
        return json();
    };
    const auto open = [](const json& door) {
        return door.is_object() && door["mesh"].is_object() && door["mesh"]["animInstance"]["variables"].value("m_State", -1) == 1 &&
               door["mesh"]["relativeRotation"][1].get<double>() == 90;
    };
    json seen;
    const bool followed = wait_for([&] {
        seen = newest_dump(dumps);
        return seen.is_array() && open(actor(seen, "Gate_Yard")) && open(actor(seen, "Main_Gate")) &&
               actor(seen, "Lever_Yard").value("trigger", -1) == 1 && actor(seen, "Winch_Gate").value("trigger", -1) == 1;
    }, 60000);
    ASSERT_TRUE(stop_players({game_a.get(), game_b.get()}));
    EXPECT_TRUE(followed) << seen.dump() << "\n" << audit(bob);
    // Before Alice pulled the lever Bob's gates were closed and the lever's state 0.
    const auto all = world_dumps(dumps);
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(open(actor(all.front().actors, "Gate_Yard")));
    EXPECT_EQ(actor(all.front().actors, "Lever_Yard").value("trigger", -1), 0);
    EXPECT_NE(audit(bob).find("mechanism-sync applied id=" + std::to_string(std::stoull(main_hex, nullptr, 16))), std::string::npos);
}

}  // namespace
