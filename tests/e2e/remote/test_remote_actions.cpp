// A remote player's actions on its proxy through the real programs: vekmp-devserver, player A
// and player B in vek-sim-game. A swings its sword twice, picks an item up (on the overlay's upper
// body), the devserver orders a scripted animation for A, A readies its sword (the
// overlay's ready idle) and opens a door during it; then, as A's messages through the devserver
// (its control "inject"), A mines (entry, loop), is hit while mining, mines again and stops
// (exit); the devserver reports A downed and revived (A's input is gated while it stands up). B's
// world dumps show A's proxy playing each asset in turn within its window; B's combat dump shows
// the timeline of A's combo.

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;
using VekMP::MessageType;
using Msg = vektest::TestMessage;

double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
double realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// FNV-1a over the lower-cased path, UTF-16 low byte first; 0 becomes 1 (the montage id).
std::uint32_t path_id(const std::string& path) {
    std::uint32_t h = 2166136261u;
    for (char c : path) {
        const unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        for (unsigned char byte : {lower, static_cast<unsigned char>(0)}) {
            h ^= byte;
            h *= 16777619u;
        }
    }
    return h == 0 ? 1 : h;
}

// An action message of A (type 8, 92 bytes).
Msg action(std::uint32_t id, std::uint8_t type, std::uint8_t phase, std::uint8_t interaction, std::uint32_t montage = 0,
           std::uint32_t duration = 0) {
    Msg m(MessageType::Action, 92);
    m.put(11, id).put(31, duration).put(35, type).put(36, phase).put(40, interaction);
    m.put(41, static_cast<std::uint16_t>(montage != 0 ? 0x20 : 0)).put(47, montage);
    return m;
}

const std::string kOverlayClass = "/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";

struct Frame {
    double at_ms = 0;  // monotonic
    std::string asset;  // the single-node asset's name, "overlay:" and the overlay's upper-body sequence, else empty
    double time = -1;
    double blend_x = -1, full_body = -1;  // the overlay's ground layer and full-body weight
};

std::vector<Frame> proxy_frames(const fs::path& folder, double realtime_minus_monotonic) {
    std::vector<Frame> frames;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        for (const auto& actor : actors) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
            Frame f;
            f.at_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6 - realtime_minus_monotonic;
            const json& instance = actor["mesh"]["animInstance"];
            if (instance.is_object() && instance.value("class", "") == "/Script/Engine.AnimSingleNodeInstance" &&
                instance["variables"].is_object()) {
                const json& vars = instance["variables"];
                if (vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string()) {
                    const std::string path = vars["CurrentAsset"];
                    f.asset = path.substr(path.rfind('.') + 1);
                }
                if (vars.contains("CurrentTime") && vars["CurrentTime"].is_number()) f.time = vars["CurrentTime"];
            } else if (instance.is_object() && instance.value("class", "") == kOverlayClass && instance["variables"].is_object()) {
                // The overlay's upper-body layer: "overlay:" and its sequence while it has weight.
                const json& vars = instance["variables"];
                if (vars.value("VekMPUpperBodyAlpha", 0.0) > 0.0 && vars["VekMPUpperBodySequence"].is_string()) {
                    const std::string path = vars["VekMPUpperBodySequence"];
                    f.asset = "overlay:" + path.substr(path.rfind('.') + 1);
                    f.time = vars.value("VekMPUpperBodyTime", -1.0);
                }
                f.blend_x = vars.value("VekMPBlendX", -1.0);
                f.full_body = vars.value("VekMPFullBodyAlpha", -1.0);
            }
            frames.push_back(f);
        }
    }
    std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at_ms < b.at_ms; });
    return frames;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(RemoteActionsE2E, InteractionsScriptedStanceAndDefeatOfAPlayOnItsProxyInB) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port(), control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    ASSERT_GT(control_port, 0) << server.output();

    const fs::path dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_b);
    std::string dump_script;
    for (int frame = 300; frame <= 60 * 150; frame += 6)
        dump_script += std::to_string(frame) + " dump " + (dumps_b / (std::to_string(frame) + ".json")).string() + ";";
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    // A's level: a door ahead of the place A readies its sword.
    const fs::path level_a = root.path / "alice-level.json";
    write_text(level_a, R"({"actors": [
  {"kind": "save", "name": "SaveData"},
  {"kind": "door", "name": "Door_Hall", "x": 1150, "y": 0, "z": 0}
]})");
    // A's own actions, each step on the test's go-ahead: the combo (two sword swings, the sword
    // back), a pickup (tried until the item is in reach), the sword readied in combat (its stance)
    // with the door opened during it, the sword back.
    const auto go = [&](const std::string& name) { return (root.path / ("go-" + name)).string(); };
    const std::string a_script = "360 equip 1;380 draw;420 attack;480 attack;600 sheathe;601 await " + go("pickup") +
                                 ";602 pickup;640 pickup;680 pickup;720 pickup;760 pickup;800 await " + go("stance") +
                                 ";801 teleport 1000 0 0;802 draw;803 combat 1;804 await " + go("door") + ";805 interact;806 await " +
                                 go("stance-end") + ";807 combat 0;808 sheathe";
    auto a = start_player(home_a, {"--seconds", "150", "--level", level_a.string(), "--script-text", a_script}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    std::vector<std::string> options_b = enet_options(port, "Bob");
    options_b.push_back("-qavoDebugWrites=1");
    auto b = start_player(home_b, {"--seconds", "150", "--script-text", dump_script}, options_b);
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player name player=1") > 0; }, 20000));

    // B's combat dump: A's combo in its action trace (message entries and the visual starts).
    const fs::path combat_dump = home_b / "VekMultiplayer" / "runtime" / "native-combat-debug.json";
    json trace;
    ASSERT_TRUE(wait_for(
        [&] {
            const json dump = json::parse(read_text(combat_dump), nullptr, false);
            if (!dump.is_object() || !dump["actionTrace"].is_array()) return false;
            int attacks = 0;
            for (const auto& e : dump["actionTrace"]) attacks += e.value("type", "") == "Attack" && e.value("stage", "") == "accepted";
            if (attacks >= 2) trace = dump["actionTrace"];
            return attacks >= 2 && dump["remote"].value("lifeAssetsReady", false);
        },
        40000))
        << read_text(combat_dump);

    std::map<std::string, double> at;
    const auto step = [&](const std::string& name) {
        at[name] = monotonic_ms();
        write_text(root.path / ("go-" + name), "go");
    };
    const auto inject = [&](const Msg& m) { ASSERT_EQ(control(control_port, "inject 1 " + m.hex()), "ok") << server.output(); };
    const std::string hit = "/Game/AnimLibrary/Humanoid/Man/Items/Fist/Hits/SupAr/Untrained/A_Man_Fists_Un_RH_Hit_SupAr_F_Montage."
                            "A_Man_Fists_Un_RH_Hit_SupAr_F_Montage";
    const std::string pickup = "/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Front_L_Montage.A_Man_N_PickUp_Front_L_Montage";
    // A takes an apple placed beside it.
    ASSERT_EQ(control(control_port, "world-item itfo_apple 60 0 0 1"), "ok 1") << server.output();
    pause_ms(1500);
    step("pickup");
    ASSERT_TRUE(server.saw("world-item-pickup player=1 key=1", 20000)) << server.output();
    pause_ms(3000);
    at["scripted"] = monotonic_ms();
    ASSERT_EQ(control(control_port, "scripted 1 1 2 1"), "ok") << server.output();
    pause_ms(6000);
    // A readies its sword (B's stance), then opens the door during it.
    step("stance");
    pause_ms(4000);
    step("door");
    pause_ms(5000);
    step("stance-end");
    pause_ms(4000);
    // Mining and a hit during it, as A's messages relayed by the devserver (the game's mining and
    // a hit taken are not played by the sim); their ids follow every id A used itself.
    at["mine"] = monotonic_ms();
    inject(action(1001, 9, 20, 2));
    pause_ms(4500);
    at["hit"] = monotonic_ms();
    inject(action(1002, 7, 16, 0, path_id(hit), 1633));
    pause_ms(3500);
    at["mine-again"] = monotonic_ms();
    inject(action(1003, 9, 20, 2));
    pause_ms(3000);
    at["mine-end"] = monotonic_ms();
    inject(action(1003, 9, 21, 2));
    pause_ms(5500);
    at["downed"] = monotonic_ms();
    ASSERT_EQ(control(control_port, "life 1 1 1"), "ok") << server.output();
    pause_ms(5000);
    at["revived"] = monotonic_ms();
    ASSERT_EQ(control(control_port, "life 1 0 2"), "ok") << server.output();
    pause_ms(7500);
    at["end"] = monotonic_ms();
    // A stood up under the server's hold: its input was gated for the hold's 5.6 s, then given back.
    const auto gate_lines = [&] { return event_log(home_a, "combat-presentation.log"); };
    const bool gate_released = wait_for([&] { return count_of(gate_lines(), "event=combat-input-released") > 0; }, 20000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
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

    const std::vector<Frame> frames = proxy_frames(dumps_b, realtime_ms() - monotonic_ms());
    ASSERT_GT(frames.size(), 100u);
    // What A's proxy played between two marks: the assets in order of first appearance, and each
    // asset's smallest and largest clock.
    struct Played {
        std::vector<std::string> order;
        std::map<std::string, std::pair<double, double>> range;
        std::string all;
    };
    const auto played = [&](const std::string& from, const std::string& to) {
        Played p;
        for (const Frame& f : frames) {
            if (f.at_ms < at[from] || f.at_ms > at[to]) continue;
            const std::string name = f.asset.empty() ? "-" : f.asset;
            p.all += std::to_string(static_cast<int>(f.at_ms - at[from])) + " " + name + " " + std::to_string(f.time) + "\n";
            if (p.order.empty() || p.order.back() != name) p.order.push_back(name);
            auto [it, fresh] = p.range.try_emplace(name, f.time, f.time);
            it->second.first = std::min(it->second.first, f.time);
            it->second.second = std::max(it->second.second, f.time);
        }
        return p;
    };
    const auto index = [](const Played& p, const std::string& name) {
        return std::find(p.order.begin(), p.order.end(), name) - p.order.begin();
    };

    // The pickup, on the overlay's upper body (its plain sequence).
    const Played pick = played("pickup", "scripted");
    EXPECT_TRUE(pick.range.count("overlay:A_Man_N_PickUp_Front_L")) << pick.all;
    // The scripted animation for its 4 s, once.
    const Played scripted = played("scripted", "stance");
    ASSERT_TRUE(scripted.range.count("Man_Ambient_Pray_Montage")) << scripted.all;
    EXPECT_GT(scripted.range.at("Man_Ambient_Pray_Montage").second, 2.5) << scripted.all;
    EXPECT_LE(scripted.range.at("Man_Ambient_Pray_Montage").second, 4.01) << scripted.all;
    EXPECT_EQ(std::count(scripted.order.begin(), scripted.order.end(), "Man_Ambient_Pray_Montage"), 1) << scripted.all;
    EXPECT_EQ(scripted.order.back(), "-") << scripted.all;
    // The stance of the readied sword: its ready idle on the overlay; a door opened during it plays
    // its 3 s, and the ready idle comes back.
    const Played stance = played("stance", "door");
    EXPECT_EQ(stance.order.back(), "overlay:A_Man_S1H_Un_Idle") << stance.all;
    const Played door_played = played("door", "stance-end");
    const long door_at = index(door_played, "Man_OpenDoor_Montage");
    ASSERT_LT(door_at, static_cast<long>(door_played.order.size())) << door_played.all;
    EXPECT_LE(door_played.range.at("Man_OpenDoor_Montage").second, 3.01) << door_played.all;
    EXPECT_EQ(door_played.order.back(), "overlay:A_Man_S1H_Un_Idle") << door_played.all;
    // Mining: the entry window (0 to 1.97 s), then the loop window (1.97 s to 10.24 s).
    const Played mine = played("mine", "hit");
    ASSERT_TRUE(mine.range.count("Human_Pickaxe_Montage")) << mine.all;
    EXPECT_GE(mine.range.at("Human_Pickaxe_Montage").first, 0.0) << mine.all;
    // It starts at the entry: its clock at the first sample is no later than the time since the
    // action was sent (B may dump seldom, or take the action late, on a loaded machine).
    for (const Frame& f : frames)
        if (f.at_ms >= at["mine"] && f.asset == "Human_Pickaxe_Montage") {
            EXPECT_LT(f.time, (f.at_ms - at["mine"]) / 1000.0 + 0.5) << mine.all;
            break;
        }
    EXPECT_GT(mine.range.at("Human_Pickaxe_Montage").second, 1.98) << "the loop window follows the entry\n" << mine.all;
    EXPECT_LE(mine.range.at("Human_Pickaxe_Montage").second, 10.25) << mine.all;
    // A hit during the interaction takes the proxy; a recovery of the fists follows it.
    const Played hit_played = played("hit", "mine-again");
    ASSERT_TRUE(hit_played.range.count("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage")) << hit_played.all;
    EXPECT_LT(hit_played.range.at("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage").first, 0.5) << "from its start\n" << hit_played.all;
    EXPECT_LE(hit_played.range.at("A_Man_Fists_Un_RH_Hit_SupAr_F_Montage").second, 1.64) << hit_played.all;
    EXPECT_FALSE(hit_played.order.back() == "Human_Pickaxe_Montage") << "the interaction does not come back\n" << hit_played.all;
    // The end of mining plays the exit window (10.24 s to 14.53 s), then the proxy is on its
    // locomotion again.
    const Played exit = played("mine-end", "downed");
    ASSERT_TRUE(exit.range.count("Human_Pickaxe_Montage")) << exit.all;
    EXPECT_GT(exit.range.at("Human_Pickaxe_Montage").second, 11.0) << exit.all;
    EXPECT_LE(exit.range.at("Human_Pickaxe_Montage").second, 14.54) << exit.all;
    EXPECT_EQ(exit.order.back(), "-") << exit.all;
    // Downed: the fall, then the loop; revived: the stand-up, then locomotion.
    const Played down = played("downed", "revived");
    EXPECT_LT(index(down, "A_Man_NWpn_Hit_Defeated_Push_Humanoid_F_In"), index(down, "A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01"))
        << down.all;
    EXPECT_EQ(down.order.back(), "A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01") << down.all;
    const Played up = played("revived", "end");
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
    EXPECT_TRUE(sanitizer_clean(read_text(home_b / "sim-output.txt"))) << "B's sanitizers";
}

// A attacks with its sword while running, then walks and picks an item up: B's dumps show A's
// proxy running (the overlay's ground layer) with the attack on the overlay's upper body, and
// walking with the pickup on the upper body only.
TEST(RemoteActionsE2E, AttacksWhileRunningAndAPickupWhileWalkingAreLayeredOverLocomotion) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port(), control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    ASSERT_GT(control_port, 0) << server.output();

    const fs::path dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_b);
    std::string dump_script;
    for (int frame = 300; frame <= 60 * 110; frame += 6)
        dump_script += std::to_string(frame) + " dump " + (dumps_b / (std::to_string(frame) + ".json")).string() + ";";
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    std::vector<std::string> options_b = enet_options(port, "Bob");
    options_b.push_back("-qavoDebugWrites=1");
    auto b = start_player(home_b, {"--seconds", "120", "--script-text", dump_script}, options_b);
    ASSERT_TRUE(server.saw("welcome player=1 name=Bob", 30000)) << server.output();
    // A draws its sword and runs far away, swinging on the way, then sheathes and walks on.
    std::string script = "120 equip 1;140 draw;200 run 9000 0;";
    for (int frame = 260; frame <= 680; frame += 70) script += std::to_string(frame) + " attack;";
    script += "760 sheathe;900 walk -9000 0;";
    auto a = start_player(home_a, {"--seconds", "120", "--script-text", script}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Alice", 30000)) << server.output();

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
            if (control(control_port, "inject 2 " + action(++id, 9, 20, 0, path_id(pickup), 1600).hex()) != "ok") return false;
            pause_ms(2500);
            for (const Frame& f : proxy_frames(dumps_b, realtime_ms() - monotonic_ms()))
                if (f.at_ms >= pickups_from && f.asset == "overlay:A_Man_N_PickUp_Front_L" && f.blend_x > 0.2 && f.full_body == 0.0) return true;
            return false;
        },
        40000);
    const std::string combat_dump = read_text(runtime_b / "native-combat-debug.json");
    a->kill(SIGTERM);
    b->kill(SIGTERM);

    const std::vector<Frame> frames = proxy_frames(dumps_b, realtime_ms() - monotonic_ms());
    std::string all;
    int running_attacks = 0;
    for (const Frame& f : frames) {
        all += std::to_string(static_cast<int>(f.at_ms - pickups_from)) + " " + (f.asset.empty() ? "-" : f.asset) + " " +
               std::to_string(f.time) + " x=" + std::to_string(f.blend_x) + " full=" + std::to_string(f.full_body) + "\n";
        if (f.asset == "overlay:A_Man_S1H_Ma_A_B01_Montage" && f.blend_x > 0.9) ++running_attacks;
    }
    EXPECT_GE(running_attacks, 1) << "an attack on the upper body while the legs run\n" << all;
    EXPECT_TRUE(layered) << "a pickup on the upper body while walking\n" << all << combat_dump;
    EXPECT_TRUE(sanitizer_clean(read_text(home_b / "sim-output.txt"))) << "B's sanitizers";
}

}  // namespace
