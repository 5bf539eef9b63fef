// A remote player's actions on its proxy through the real programs: vekmp-devserver, player A
// and player B in vek-sim-game. A swings its sword twice, picks an item up (on the overlay's upper
// body), the devserver orders a scripted animation for A, A readies its sword (the
// overlay's ready idle) and opens a door during it; then, as A's messages through the devserver
// (its control "inject"), A mines (entry, loop), is hit while mining, mines again and stops
// (exit); the devserver reports A downed and revived (A's input is gated while it stands up). B's
// world dumps show A's proxy playing each asset in turn within its window; B's combat dump shows
// the timeline of A's combo. A game without A's sword draw sequences (the overlay's poses) asks for
// them at most every 500 ms while A draws and sheathes, and its equipment log says why nothing shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;
using VekMP::MessageType;
using Msg = vektest::TestMessage;

// An action message of A (type 8, 92 bytes).
Msg action(std::uint32_t id, std::uint8_t type, std::uint8_t phase, std::uint8_t interaction, std::uint32_t montage = 0,
           std::uint32_t duration = 0) {
    Msg m(MessageType::Action, 92);
    m.put(11, id).put(31, duration).put(35, type).put(36, phase).put(40, interaction);
    m.put(41, static_cast<std::uint16_t>(montage != 0 ? 0x20 : 0)).put(47, montage);
    return m;
}

TEST(RemoteActionsE2E, InteractionsScriptedStanceAndDefeatOfAPlayOnItsProxyInB) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path& root = session.root.path;
    const fs::path dumps_b = session.dumps("b");
    const fs::path home_b = session.home("Bob");
    // A's level: a door ahead of the place A readies its sword.
    const fs::path level_a = root / "alice-level.json";
    write_text(level_a, R"({"actors": [
  {"kind": "save", "name": "SaveData"},
  {"kind": "door", "name": "Door_Hall", "x": 1150, "y": 0, "z": 0}
]})");
    // A's own actions, each step on the test's go-ahead: the combo (two sword swings, the sword
    // back), a pickup (tried until the item is in reach), the sword readied in combat (its stance)
    // with the door opened during it, the sword back.
    const auto go = [&](const std::string& name) { return (root / ("go-" + name)).string(); };
    const fs::path tried_a = root / "pickups-tried-a.json";  // A's world after its last pickup try
    const std::string a_script = "360 equip 1;380 draw;420 attack;480 attack;600 sheathe;601 await " + go("pickup") +
                                 ";602 pickup;640 pickup;680 pickup;720 pickup;760 pickup;770 dump " + tried_a.string() + ";800 await " + go("stance") +
                                 ";801 teleport 1000 0 0;802 draw;803 combat 1;804 await " + go("door") + ";805 interact;806 await " +
                                 go("stance-end") + ";807 combat 0;808 sheathe";
    auto a = session.start("Alice", {"--seconds", "150", "--level", level_a.string(), "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "150", "--script-text", dump_script(dumps_b, 300, 9000, 6)}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));

    // B's combat dump: A's combo in its action trace (message entries and the visual starts), by
    // 40 s of the games' frames (B's dumps).
    DumpCache cache_b(dumps_b);
    const fs::path combat_dump = home_b / "VekMultiplayer" / "runtime" / "native-combat-debug.json";
    json trace;
    ASSERT_TRUE(wait_for_frames(
        cache_b, 60 * 40,
        [&] {
            const json dump = json::parse(read_text(combat_dump), nullptr, false);
            if (!dump.is_object() || !dump["actionTrace"].is_array()) return false;
            int attacks = 0;
            for (const auto& e : dump["actionTrace"]) attacks += e.value("type", "") == "Attack" && e.value("stage", "") == "accepted";
            if (attacks >= 2) trace = dump["actionTrace"];
            return attacks >= 2 && dump["remote"].value("lifeAssetsReady", false);
        }))
        << read_text(combat_dump);

    std::map<std::string, double> at;
    const auto step = [&](const std::string& name) {
        at[name] = monotonic_ms();
        write_text(root / ("go-" + name), "go");
    };
    const auto inject = [&](const Msg& m) { ASSERT_EQ(session.control("inject 1 " + m.hex()), "ok") << session.server.output(); };
    const std::string hit = "/Game/AnimLibrary/Humanoid/Man/Items/Fist/Hits/SupAr/Untrained/A_Man_Fists_Un_RH_Hit_SupAr_F_Montage."
                            "A_Man_Fists_Un_RH_Hit_SupAr_F_Montage";
    const std::string pickup = "/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Front_L_Montage.A_Man_N_PickUp_Front_L_Montage";
    // Each step comes once B's dumps show A's proxy settled after the one before: B shows A's
    // actions after the relay and plays them on its own clock, so a step that came at a fixed time
    // would cut the one before short on a loaded machine. The waits are in B's frames.
    const auto name_of = [](const Pose& p) { return p.asset.empty() ? std::string("-") : p.asset; };
    // What A's proxy has shown for at least 700 ms since the mark (the poses since then all the
    // same), or "" while it changed later or showed nothing yet.
    const auto settled_on = [&](const std::string& from) -> std::string {
        const std::vector<Pose> poses = proxy_poses(cache_b.dumps());
        const double now = monotonic_ms();
        std::string name;
        double since = now;
        for (auto p = poses.rbegin(); p != poses.rend() && p->at_ms >= at[from]; ++p) {
            if (!name.empty() && name_of(*p) != name) break;
            name = name_of(*p);
            since = p->at_ms;
        }
        return since <= now - 700 ? name : std::string();
    };
    const auto seen_since = [&](const std::string& from) { return played(proxy_poses(cache_b.dumps()), at[from], monotonic_ms()); };
    const auto until = [&](const std::function<bool()>& state) { return wait_for_frames(cache_b, 60 * 30, state); };
    // A takes an apple placed beside it, once B's proxy of A has put the sword back.
    const bool sheathed = until([&] {
        const std::vector<Pose> poses = proxy_poses(cache_b.dumps());
        const auto shelve = std::find_if(poses.begin(), poses.end(), [](const Pose& p) { return p.asset.find("_Shelve") != std::string::npos; });
        return shelve != poses.end() && std::any_of(shelve, poses.end(), [](const Pose& p) { return p.asset.empty(); });
    });
    EXPECT_TRUE(sheathed) << "the sheathe on A's proxy\n" << played(proxy_poses(cache_b.dumps()), 0, monotonic_ms()).all;
    ASSERT_EQ(session.control("world-item itfo_apple 60 0 0 1"), "ok 1") << session.server.output();
    pause_ms(1500);
    step("pickup");
    ASSERT_TRUE(session.server.saw("world-item-pickup player=1 key=1", 20000)) << session.server.output();
    // The scripted animation is ordered once A has made its last pickup try and B's proxy of A has
    // played the pickups through: a game starved on a loaded machine makes its tries late, and B
    // would show one over the scripted animation.
    ASSERT_TRUE(wait_for([&] { return fs::exists(tried_a); }, 30000)) << "A's last pickup try";
    const double tried_at = monotonic_ms();
    const bool picked = until([&] {
        const std::vector<Pose> poses = proxy_poses(cache_b.dumps());
        const bool shown = std::any_of(poses.begin(), poses.end(), [](const Pose& p) { return p.asset == "overlay:A_Man_N_PickUp_Front_L"; });
        return shown && !poses.empty() && poses.back().at_ms >= tried_at + 300 && poses.back().asset.empty();
    });
    EXPECT_TRUE(picked) << "the pickup on A's proxy";
    pause_ms(500);
    // The scripted animation plays through (4 s), then A readies its sword (B's stance).
    at["scripted"] = monotonic_ms();
    ASSERT_EQ(session.control("scripted 1 1 2 1"), "ok") << session.server.output();
    until([&] { return seen_since("scripted").has("Man_Ambient_Pray_Montage") && settled_on("scripted") == "-"; });
    step("stance");
    until([&] { return settled_on("stance") == "overlay:A_Man_S1H_Un_Idle"; });
    // A opens the door during the stance; the ready idle comes back.
    step("door");
    until([&] { return seen_since("door").has("Man_OpenDoor_Montage") && settled_on("door") == "overlay:A_Man_S1H_Un_Idle"; });
    step("stance-end");
    until([&] { return settled_on("stance-end") == "-"; });
    // Mining and a hit during it, as A's messages relayed by the devserver (the game's mining and
    // a hit taken are not played by the sim); their ids follow every id A used itself. Each comes
    // once B shows the one before at the point the checks below need: the mining's loop window,
    // the hit ended, the loop again, the exit played through.
    const auto pickaxe_past = [&](const std::string& from, double clock) {
        const Played seen = seen_since(from);
        return seen.has("Human_Pickaxe_Montage") && seen.range.at("Human_Pickaxe_Montage").second > clock;
    };
    at["mine"] = monotonic_ms();
    inject(action(1001, 9, 20, 2));
    until([&] { return pickaxe_past("mine", 2.5); });
    at["hit"] = monotonic_ms();
    inject(action(1002, 7, 16, 0, path_id(hit), 1633));
    until([&] {
        const std::string now = settled_on("hit");
        return seen_since("hit").has("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage") && !now.empty() && now != "A_Man_Fists_Un_RH_Hit_SupAr_F_Montage";
    });
    at["mine-again"] = monotonic_ms();
    inject(action(1003, 9, 20, 2));
    until([&] { return pickaxe_past("mine-again", 2.5); });
    at["mine-end"] = monotonic_ms();
    inject(action(1003, 9, 21, 2));
    until([&] { return pickaxe_past("mine-end", 11.0) && settled_on("mine-end") == "-"; });
    at["downed"] = monotonic_ms();
    ASSERT_EQ(session.control("life 1 1 1"), "ok") << session.server.output();
    until([&] { return settled_on("downed") == "A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01"; });
    at["revived"] = monotonic_ms();
    ASSERT_EQ(session.control("life 1 0 2"), "ok") << session.server.output();
    until([&] { return seen_since("revived").has("A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out") && settled_on("revived") == "-"; });
    at["end"] = monotonic_ms();
    // A stood up under the server's hold: its input was gated for the hold's 5.6 s, then given back.
    const fs::path home_a = session.home("Alice");
    const auto gate_lines = [&] { return event_log(home_a, "combat-presentation.log"); };
    const bool gate_released = wait_for([&] { return count_of(gate_lines(), "event=combat-input-released") > 0; }, 20000);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    {
        const std::vector<std::string> lines = gate_lines();
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        const auto first = [&](const std::string& what) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }) -
                   lines.begin();
        };
        EXPECT_TRUE(gate_released) << all;
        EXPECT_EQ(count_of(lines, "event=combat-input-acquired key-up-routing=preserved"), 1u) << all;
        EXPECT_LT(first("event=combat-input-acquired"), first("event=combat-input-released")) << all;
        EXPECT_EQ(count_of(lines, "event=combat-input-gate-unavailable"), 0u) << all;
    }

    const std::vector<Pose> frames = proxy_poses(dumps_b);
    ASSERT_GT(frames.size(), 100u);
    // What A's proxy played between two marks.
    const auto between = [&](const std::string& from, const std::string& to) { return played(frames, at[from], at[to]); };
    // What a step settled on: its window without the last half second before the next step (dump
    // file times are stamped by the file system's clock, which can run ahead of the test's marks).
    const auto settled = [&](const std::string& from, const std::string& to) { return played(frames, at[from], at[to] - 500); };

    // The pickup, on the overlay's upper body (its plain sequence).
    const Played pick = between("pickup", "scripted");
    EXPECT_TRUE(pick.range.count("overlay:A_Man_N_PickUp_Front_L")) << pick.all;
    // The scripted animation for its 4 s, once.
    const Played scripted = between("scripted", "stance");
    ASSERT_TRUE(scripted.range.count("Man_Ambient_Pray_Montage")) << scripted.all;
    EXPECT_GT(scripted.range.at("Man_Ambient_Pray_Montage").second, 2.5) << scripted.all;
    EXPECT_LE(scripted.range.at("Man_Ambient_Pray_Montage").second, 4.01) << scripted.all;
    EXPECT_EQ(std::count(scripted.order.begin(), scripted.order.end(), "Man_Ambient_Pray_Montage"), 1) << scripted.all;
    EXPECT_EQ(settled("scripted", "stance").order.back(), "-") << scripted.all;
    // The stance of the readied sword: its ready idle on the overlay; a door opened during it plays
    // its 3 s, and the ready idle comes back.
    const Played stance = between("stance", "door");
    EXPECT_EQ(settled("stance", "door").order.back(), "overlay:A_Man_S1H_Un_Idle") << stance.all;
    const Played door_played = between("door", "stance-end");
    const long door_at = door_played.index("Man_OpenDoor_Montage");
    ASSERT_LT(door_at, static_cast<long>(door_played.order.size())) << door_played.all;
    EXPECT_LE(door_played.range.at("Man_OpenDoor_Montage").second, 3.01) << door_played.all;
    EXPECT_EQ(settled("door", "stance-end").order.back(), "overlay:A_Man_S1H_Un_Idle") << door_played.all;
    // Mining: the entry window (0 to 1.97 s), then the loop window (1.97 s to 10.24 s).
    const Played mine = between("mine", "hit");
    ASSERT_TRUE(mine.range.count("Human_Pickaxe_Montage")) << mine.all;
    EXPECT_GE(mine.range.at("Human_Pickaxe_Montage").first, 0.0) << mine.all;
    // It starts at the entry: its clock at the first sample is no later than the time since the
    // action was sent (B may dump seldom, or take the action late, on a loaded machine).
    for (const Pose& f : frames)
        if (f.at_ms >= at["mine"] && f.asset == "Human_Pickaxe_Montage") {
            EXPECT_LT(f.time, (f.at_ms - at["mine"]) / 1000.0 + 0.5) << mine.all;
            break;
        }
    EXPECT_GT(mine.range.at("Human_Pickaxe_Montage").second, 1.98) << "the loop window follows the entry\n" << mine.all;
    EXPECT_LE(mine.range.at("Human_Pickaxe_Montage").second, 10.25) << mine.all;
    // A hit during the interaction takes the proxy; a recovery of the fists follows it.
    const Played hit_played = between("hit", "mine-again");
    ASSERT_TRUE(hit_played.range.count("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage")) << hit_played.all;
    // From its start: its clock at the first sample is no later than the time since it was sent.
    for (const Pose& f : frames)
        if (f.at_ms >= at["hit"] && f.asset == "A_Man_Fists_Un_RH_Hit_SupAr_F_Montage") {
            EXPECT_LT(f.time, (f.at_ms - at["hit"]) / 1000.0 + 0.5) << "from its start\n" << hit_played.all;
            break;
        }
    EXPECT_LE(hit_played.range.at("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage").second, 1.64) << hit_played.all;
    EXPECT_FALSE(settled("hit", "mine-again").order.back() == "Human_Pickaxe_Montage") << "the interaction does not come back\n"
                                                                                   << hit_played.all;
    // The end of mining plays the exit window (10.24 s to 14.53 s), then the proxy is on its
    // locomotion again.
    const Played exit = between("mine-end", "downed");
    ASSERT_TRUE(exit.range.count("Human_Pickaxe_Montage")) << exit.all;
    EXPECT_GT(exit.range.at("Human_Pickaxe_Montage").second, 11.0) << exit.all;
    EXPECT_LE(exit.range.at("Human_Pickaxe_Montage").second, 14.54) << exit.all;
    EXPECT_EQ(settled("mine-end", "downed").order.back(), "-") << exit.all;
    // Downed: the fall, then the loop; revived: the stand-up, then locomotion.
    const Played down = between("downed", "revived");
    EXPECT_LT(down.index("A_Man_NWpn_Hit_Defeated_Push_Humanoid_F_In"), down.index("A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01"))
        << down.all;
    EXPECT_EQ(settled("downed", "revived").order.back(), "A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01") << down.all;
    const Played up = between("revived", "end");
    ASSERT_TRUE(up.range.count("A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out")) << up.all;
    EXPECT_LE(up.range.at("A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out").second, 5.61) << up.all;
    EXPECT_EQ(up.order.back(), "-") << up.all;
    // The combo in B's action trace: both swings received and accepted with A's id, their combo
    // counts, and their visuals started.
    std::vector<int> combos;
    int starts = 0;
    for (const auto& e : trace) {
        if (e.value("type", "") != "Attack") continue;
        EXPECT_EQ(e.value("playerId", 0), 1) << e.dump();
        if (e.value("stage", "") == "accepted") combos.push_back(e.value("combo", 0));
        const std::string stage = e.value("stage", "");
        if (stage == "visual-started" || stage == "layered-upper-body-started") ++starts;
    }
    EXPECT_GE(combos.size(), 2u) << trace.dump(1);
    EXPECT_TRUE(std::is_sorted(combos.begin(), combos.end())) << trace.dump(1);
    EXPECT_GE(starts, 1) << trace.dump(1);
}

// A attacks with its sword while running, then walks and picks an item up: B's dumps show A's
// proxy running (the overlay's ground layer) with the attack on the overlay's upper body, and
// walking with the pickup on the upper body only.
TEST(RemoteActionsE2E, AttacksWhileRunningAndAPickupWhileWalkingAreLayeredOverLocomotion) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    const fs::path home_b = session.home("Bob");
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", dump_script(dumps_b, 300, 6600, 6)}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // A draws its sword and runs far away, swinging on the way, then sheathes and walks on.
    std::string script = "120 equip 1;140 draw;200 run 9000 0;";
    for (int frame = 260; frame <= 680; frame += 70) script += std::to_string(frame) + " attack;";
    script += "760 sheathe;900 walk -9000 0;";
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));

    // A's swings reach B and are layered there; then the sword goes back.
    const fs::path runtime_b = home_b / "VekMultiplayer" / "runtime";
    const fs::path equipment_log = runtime_b / "equipment-presentation.log";
    ASSERT_TRUE(wait_for([&] { return count_of(read_text(equipment_log), "stage=layered-upper-body-started source=melee-attack player=2") >= 2; },
                         60000))
        << read_text(equipment_log);
    ASSERT_TRUE(wait_for([&] { return count_of(read_text(equipment_log), "flags=4 itemId=2077989860 previousActive=1") >= 1; }, 60000))
        << read_text(equipment_log);

    // Walking unarmed, A picks items up (its messages through the devserver) until B shows one.
    const std::string pickup = "/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Front_L_Montage.A_Man_N_PickUp_Front_L_Montage";
    std::uint32_t id = 5000;
    const double pickups_from = monotonic_ms();
    const bool layered = wait_for(
        [&] {
            if (session.control("inject 2 " + action(++id, 9, 20, 0, path_id(pickup), 1600).hex()) != "ok") return false;
            pause_ms(2500);
            for (const Pose& f : proxy_poses(dumps_b))
                if (f.at_ms >= pickups_from && f.asset == "overlay:A_Man_N_PickUp_Front_L" && f.blend_x > 0.2 && f.full_body == 0.0) return true;
            return false;
        },
        40000);
    const std::string combat_dump = read_text(runtime_b / "native-combat-debug.json");
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const std::vector<Pose> frames = proxy_poses(dumps_b);
    std::string all;
    int running_attacks = 0;
    for (const Pose& f : frames) {
        all += std::to_string(static_cast<int>(f.at_ms - pickups_from)) + " " + (f.asset.empty() ? "-" : f.asset) + " " +
               std::to_string(f.time) + " x=" + std::to_string(f.blend_x) + " full=" + std::to_string(f.full_body) + "\n";
        if (f.asset == "overlay:A_Man_S1H_Ma_A_B01_Montage" && f.blend_x > 0.9) ++running_attacks;
    }
    EXPECT_GE(running_attacks, 1) << "an attack on the upper body while the legs run\n" << all;
    EXPECT_TRUE(layered) << "a pickup on the upper body while walking\n" << all << combat_dump;
}

// B's game lacks the sword's draw sequence: while A draws and sheathes its sword, B's overlay asks
// its paced preload for it at most once per 500 ms (each ask one load, counted from B's output),
// and B's equipment log names the status.
TEST(RemoteActionsE2E, AMissingOverlaySequenceIsLoadedAtMostEvery500Ms) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path home_b = session.home("Bob");
    const std::string draw = "/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw.A_Man_S1H_Un_Draw";
    const fs::path go = session.root.path / "go-draw";
    const fs::path ready = session.root.path / "ready-draw.json";
    std::string a_script = "360 equip 1;" + hold_before(400, ready, go);
    for (int cycle = 0; cycle < 4; ++cycle) {
        const int at = 400 + cycle * 240;
        a_script += std::to_string(at) + " draw;" + std::to_string(at + 120) + " sheathe;";
    }
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90", "--missing-asset", draw});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready); }, 30000));
    // B's overlay preload has tried both once by now; the draws start.
    const auto refused = [&] { return count_of(b->output(), "sim asset load refused: " + draw); };
    const fs::path equipment = home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log";
    const double start = monotonic_ms();
    const std::size_t before = refused();
    write_text(go, "go");
    // Until B first asks for the missing draw again, then through A's draws and sheaths (about 16 s
    // of A's game at its pace): the loads over that time.
    ASSERT_TRUE(wait_for([&] { return refused() > before; }, 30000)) << b->output();
    pause_ms(8000);
    const double span = monotonic_ms() - start;
    const std::size_t loads = refused() - before;
    EXPECT_GT(loads, 0u);
    EXPECT_LE(static_cast<double>(loads), span / 500.0 + 2.0) << loads << " loads in " << span << " ms";
    const std::string log = read_text(equipment);
    EXPECT_NE(log.find("stage=sequence-unavailable player=1 action="), std::string::npos) << log;
    EXPECT_NE(log.find(" weapon=1 draw=1 source=1 classLoaded=1 sequenceIndex=0 assetStep=28"), std::string::npos) << log;
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// A draws its two-handed sword; while B's proxy of A still plays the draw, the sword leaves A's
// equipment and A fights on with bare fists. B removes the stale draw at once: its dumps show the
// draw stopped well before its end (nothing else takes its place), and its combat dump shows A's
// hands as fists and the cancelled hand action.
TEST(RemoteActionsE2E, AMeleeDrawOvertakenByBareFistsIsCancelledOnTheProxy) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path& root = session.root.path;
    const fs::path dumps_b = session.dumps("b");
    const fs::path home_b = session.home("Bob");
    const fs::path ready_a = root / "ready-a.json", ready_b = root / "ready-b.json";
    const fs::path go_draw = root / "go-draw", go_watch = root / "go-watch", go_fists = root / "go-fists";
    const std::string a_script = "360 equip 2;" + hold_before(400, ready_a, go_draw) + "400 draw;401 await " + go_fists.string() + ";402 fists";
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    // B dumps every second frame from the go-ahead on (A's draw is about to start), for 40 s of its game.
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", hold_before(300, ready_b, go_watch) + dump_script(dumps_b, 300, 2700, 2)},
                           {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 60000));
    write_text(go_watch, "go");
    write_text(go_draw, "go");

    // The draw on A's proxy, seen in B's dumps: then A's hands go to bare fists.
    const auto drawing = [](const Pose& p) { return p.asset.find("S2H_Un_DrawBack") != std::string::npos; };
    DumpCache cache_b(dumps_b);
    ASSERT_TRUE(wait_for_frames(cache_b, 60 * 20, [&] {
        const std::vector<Pose> poses = proxy_poses(cache_b.dumps());
        return std::any_of(poses.begin(), poses.end(), drawing);
    })) << played(proxy_poses(cache_b.dumps()), 0, monotonic_ms()).all;
    write_text(go_fists, "go");

    // B's combat dump shows the cancel, and B's proxy has left the draw for a second of B's frames.
    const fs::path combat_dump = home_b / "VekMultiplayer" / "runtime" / "native-combat-debug.json";
    json dump;  // B's combat dump while it showed A's record with the cancel
    const auto cancelled = [&] {
        const json read = json::parse(read_text(combat_dump), nullptr, false);
        if (read.is_object() && read["remote"].value("playerId", 0) == 1 && read["counters"].value("meleeDomainActionCancels", 0) >= 1)
            dump = read;
        return dump.is_object();
    };
    wait_for_frames(cache_b, 60 * 20, cancelled);
    double draw_left = 0;  // when B's proxy last showed the draw
    for (const Pose& p : proxy_poses(cache_b.dumps()))
        if (drawing(p)) draw_left = p.at_ms;
    wait_for_frames(cache_b, 60, [] { return false; });
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const std::vector<Pose> poses = proxy_poses(cache_b.dumps());
    const std::string seen = played(poses, 0, monotonic_ms()).all;
    // The draw lasts 1.8 s; it stopped well before its end and did not come back.
    double latest = -1;
    std::size_t after = 0;
    for (const Pose& p : poses) {
        if (drawing(p)) latest = std::max(latest, p.time);
        if (p.at_ms <= draw_left) continue;
        EXPECT_FALSE(drawing(p)) << seen;
        ++after;
    }
    EXPECT_GT(latest, 0.0) << seen;
    EXPECT_LT(latest, 1.5) << "the draw played on\n" << seen;
    EXPECT_GE(after, 10u) << seen;
    ASSERT_TRUE(dump.is_object()) << read_text(combat_dump);
    EXPECT_EQ(dump["remote"].value("handDomain", ""), "fists") << dump.dump(2);
    EXPECT_EQ(dump["remote"].value("equipmentWeapon", -1), 0) << dump.dump(2);
    EXPECT_TRUE(dump["remote"].value("equipmentInHand", false)) << dump.dump(2);
}

}  // namespace
