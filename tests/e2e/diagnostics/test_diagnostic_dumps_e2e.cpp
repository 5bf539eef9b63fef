// The diagnostic dumps through the real programs: vekmp-devserver, player A and player B in
// vek-sim-game, both fighting. A swings a sword, draws a bow, aims and looses an arrow, charges a
// fire ball and lets it go, then walks; B draws its sword, swings and walks. B writes every dump
// (debug writes with the ranged, magic and animation audit switches on). Every version of every
// dump B writes is JSON, and together they show A as B's game sees it: A's proxy, A's sword
// attack, A's bow state, A's cast (and the spell as the weapon A acts with), the locomotion chains of B's pawn and A's proxy, the
// components of A's proxy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The newest text of each dump file, and what was seen across its versions.
struct Watch {
    fs::path folder;
    std::map<std::string, std::string> last;
    std::string unreadable;  // a version that was not JSON, with its name

    json read(const std::string& name) {
        const std::string text = read_text(folder / name);
        if (text.empty()) return json();
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() && unreadable.empty()) unreadable = name + ":\n" + text;
        if (!j.is_discarded()) last[name] = text;
        return j.is_discarded() ? json() : j;
    }
};

TEST(DiagnosticDumpsE2E, EveryDumpOfBIsJsonAndShowsWhatAAndBDid) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    std::vector<std::string> options_b = enet_options(port, "Bob");
    for (const char* o : {"-qavoDebugWrites=1", "-qavoRangedDebug=1", "-qavoMagicDebug=1", "-qavoAnimAudit=1"}) options_b.push_back(o);
    // B fights with its sword and walks for a long stretch (its moving dumps).
    auto b = start_player(home_b, {"--seconds", "110", "--script-text",
                                   "1 teleport 400 300 90;600 equip 1;640 draw;720 attack;900 move 120 0 0;2700 stop"},
                          options_b);
    ASSERT_TRUE(server.saw("welcome player=1 name=Bob", 30000)) << server.output();
    // A: sword, bow, fire ball, then a walk; her world dumps give her pace.
    const fs::path dumps_a = root.path / "dumps-a";
    fs::create_directories(dumps_a);
    const std::string script =
        "600 equip 1;630 draw;700 attack;780 attack;900 sheathe;930 equip 0;960 equip 7;990 draw;1060 aim 1;1200 release;1320 aim 0;"
        "1500 cast 5 3;1860 cast 5 0;1960 loadout;2100 move 200 0 0;2400 stop;" + dump_script(dumps_a, 60, 60 * 108, 60);
    auto a = start_player(home_a, {"--seconds", "110", "--script-text", script}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Alice", 30000)) << server.output();
    const unsigned id_a = 2, id_b = 1;

    Watch watch;
    watch.folder = home_b / "VekMultiplayer" / "runtime";
    bool mp_proxy = false, mp_moving = false, combat_attack = false, combat_spell = false, ranged_bow = false, magic_cast = false;
    bool audit_remote = false, components = false, ranged_visuals = false, release_fence = false;
    std::string components_text;
    // What B shows follows A's timeline: the wait lasts A's run in her frames.
    DumpCache cache_a(dumps_a);
    ASSERT_TRUE(wait_for_frames(
        cache_a, 60 * 110,
        [&] {
            const json mp = watch.read("native-mp-debug.json");
            if (mp.is_object() && mp["enet"]["remotePlayerId"] == id_a && mp["enet"]["playerId"] == id_b && mp["transport"] == "enet" &&
                mp["remoteSnapshotSeen"] == true && !mp["remoteProxy"].get<std::string>().empty() &&
                !mp["localPawn"].get<std::string>().empty() && mp["enet"]["connected"] == true)
                mp_proxy = true;
            const json moving = watch.read("native-mp-last-moving-debug.json");
            if (moving.is_object() && (moving["localSpeed"].get<double>() > 25 || moving["remoteSpeed"].get<double>() > 25))
                mp_moving = true;
            const json combat = watch.read("native-combat-debug.json");
            if (combat.is_object() && combat["remote"]["playerId"] == id_a &&
                (combat["remote"]["actionType"] == "Attack" || combat["remote"]["actionEventWatermark"].get<unsigned>() != 0))
                combat_attack = true;
            // A's rune in hand: the weapon A acts with is the spell, whatever its equipment says.
            if (combat.is_object() && combat["remote"]["playerId"] == id_a && combat["remote"]["spellInHand"] == true &&
                combat["remote"]["effectiveHandWeapon"] == 9)
                combat_spell = true;
            const json ranged = watch.read("native-ranged-debug.json");
            if (ranged.is_object() && ranged["remote"]["playerId"] == id_a && ranged["remote"]["weapon"] == 7 &&
                ranged["counters"]["statesReceived"].get<unsigned>() > 0)
                ranged_bow = true;
            // A's bow and her arrow as B's game made them: the bow visual and the arrow's.
            if (ranged.is_object() && ranged["remote"]["playerId"] == id_a && ranged["counters"]["weaponSpawns"].get<unsigned>() > 0 &&
                ranged["projectiles"]["visualSpawns"].get<unsigned>() > 0)
                ranged_visuals = true;
            // A's shot shown on her proxy: its release fence opened when its visual started (or restarted).
            if (ranged.is_object() && ranged["remote"]["playerId"] == id_a &&
                ranged["counters"]["releaseActivationRebases"].get<unsigned>() + ranged["counters"]["releaseLateStarts"].get<unsigned>() > 0)
                release_fence = true;
            const json magic = watch.read("native-magic-debug.json");
            if (magic.is_object() && magic["remote"]["playerId"] == id_a && magic["catalogHash"] == 1732331939u &&
                (magic["remote"]["activeCastId"].get<unsigned>() != 0 || magic["remote"]["lastAcceptedCastId"].get<unsigned>() != 0))
                magic_cast = true;
            const json audit = watch.read("locomotion-chain-audit.json");
            if (audit.is_object() && audit["remote"]["actor"].is_object() && audit["local"]["actor"].is_object() &&
                audit["local"]["meshAnim"]["mesh"].is_object())
                audit_remote = true;
            components_text = read_text(watch.folder / "native-proxy-components.txt");
            components = components_text.find("# Remote proxy component debug\nproxy=") == 0 &&
                         components_text.find("[/Script/Engine.SkeletalMeshComponent] class=") != std::string::npos &&
                         components_text.find("CharacterMesh0") != std::string::npos;
            return mp_proxy && mp_moving && combat_attack && combat_spell && ranged_bow && ranged_visuals && magic_cast && audit_remote &&
                   components;
        }))
        << "mp " << mp_proxy << " moving " << mp_moving << " combat " << combat_attack << " spell hand " << combat_spell << " ranged "
        << ranged_bow << " ranged visuals " << ranged_visuals << " magic "
        << magic_cast << " audit " << audit_remote << " components " << components << "\n"
        << watch.last["native-mp-debug.json"] << "\n"
        << watch.last["native-combat-debug.json"] << "\n"
        << watch.last["native-ranged-debug.json"] << "\n"
        << watch.last["native-magic-debug.json"] << "\n"
        << watch.last["locomotion-chain-audit.json"] << "\n"
        << components_text;
    EXPECT_TRUE(watch.unreadable.empty()) << watch.unreadable;
    EXPECT_TRUE(release_fence) << watch.last["native-ranged-debug.json"];
    // The audit shows A's proxy as B's game keeps it: the same actor as the dump's proxy.
    const json mp = json::parse(watch.last["native-mp-debug.json"]);
    const json audit = json::parse(watch.last["locomotion-chain-audit.json"]);
    EXPECT_EQ(audit["stage"], "LocalVsRemoteLocomotionChainAudit");
    EXPECT_EQ(audit["remote"]["actor"]["path"], mp["remoteProxy"]);
    EXPECT_EQ(audit["local"]["actor"]["path"], mp["localPawn"]);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    EXPECT_TRUE(sanitizer_clean(read_text(home_b / "sim-output.txt"))) << "B's sanitizers";
}

// A rider and a label from the server: A rides its granted mount while both games write every
// dump; every version of every dump of both is JSON, B's combat dump carries A's label with its
// quotes and backslash as the server sent it, and A's ride diagnostics walk the rider's data
// modules and attribute sets and describe its camera.
TEST(DiagnosticDumpsE2E, DumpsStayJsonWhileARiderRidesAndCarryAServerLabelEscaped) {
    TwoPlayers game;
    ASSERT_TRUE(game.ready());
    const fs::path home_a = game.home("Alice"), home_b = game.home("Bob");
    const fs::path go_mount = game.root.path / "go-mount";
    const std::vector<std::string> dumps = {"-qavoDebugWrites=1", "-qavoRangedDebug=1", "-qavoMagicDebug=1"};
    auto a = game.start("Alice", {"--seconds", "110", "--script-text", "1 await " + go_mount.string() + ";2 mount"}, dumps);
    ASSERT_TRUE(game.welcomed(1, "Alice"));
    auto b = game.start("Bob", {"--seconds", "110"}, dumps);
    ASSERT_TRUE(game.welcomed(2, "Bob"));
    ASSERT_TRUE(game.knows("Bob", 1));

    // The server labels A with a text that JSON must escape.
    const std::string label = "Al \"the\" \\ Rider";
    vektest::TestMessage m(VekMP::MessageType::PlayerLabel, 118);
    m.put(7, std::int32_t{1}).put(11, std::uint32_t{2}).put(15, std::uint16_t{3});
    for (std::size_t i = 0; i < label.size(); ++i) m.put(21 + i, static_cast<std::uint8_t>(label[i]));
    ASSERT_EQ(game.control("send 2 " + m.hex()), "ok");

    Watch watch_a, watch_b;
    watch_a.folder = home_a / "VekMultiplayer" / "runtime";
    watch_b.folder = home_b / "VekMultiplayer" / "runtime";
    const char* names[] = {"native-mp-debug.json", "native-combat-debug.json", "native-ranged-debug.json", "native-magic-debug.json"};
    const auto read_all = [&] {
        for (const char* name : names) {
            watch_a.read(name);
            watch_b.read(name);
        }
    };
    json combat;
    ASSERT_TRUE(wait_for([&] {
        read_all();
        combat = watch_b.read("native-combat-debug.json");
        return combat.is_object() && combat["remote"]["playerId"] == 1 && combat["remote"]["nameplateText"] == label + " [ID: 1]";
    }, 60000)) << combat.dump() << "\n" << watch_b.last["native-combat-debug.json"];
    // The label is written escaped, not as it stands.
    EXPECT_NE(watch_b.last["native-combat-debug.json"].find("Al \\\"the\\\" \\\\ Rider"), std::string::npos);

    // A mounts its granted mount and rides on.
    EXPECT_EQ(game.control("mount-grant 1"), "ok offered");
    ASSERT_TRUE(wait_for([&] { return count_of(event_log(home_a, "mount-riding.log"), "armed native-interaction-enabled") > 0; }, 40000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    write_text(go_mount, "go");
    ASSERT_TRUE(wait_for([&] { return count_of(event_log(home_a, "mount-riding.log"), "native-riding-confirmed reciprocal-pair") > 0; }, 30000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    // Dumps written while A rides: both games keep writing JSON.
    const auto riding_at = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] {
        read_all();
        const fs::path mp_a = watch_a.folder / "native-mp-debug.json", mp_b = watch_b.folder / "native-mp-debug.json";
        return fs::exists(mp_a) && fs::exists(mp_b) && fs::last_write_time(mp_a) > riding_at && fs::last_write_time(mp_b) > riding_at;
    }, 60000));
    EXPECT_TRUE(watch_a.unreadable.empty()) << watch_a.unreadable;
    EXPECT_TRUE(watch_b.unreadable.empty()) << watch_b.unreadable;
    // A's ride snapshots walk the rider's modules and attributes and describe its camera.
    const std::string ride = read_text(home_a / "VekMultiplayer/runtime/mount-ride-diagnostics.log");
    for (const char* line : {"human.modules ", "human.attributes ", "camera.target=", "camera.modifiers "})
        EXPECT_NE(ride.find(line), std::string::npos) << line;
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// The combat dump shows what the subsystems keep, not fixed values: A crouches, draws, swings a
// combo of two swings within one attack count and is knocked back by the server; across the
// versions of A's dump the stances, the aggressive flag, the montage, the combo's hit windows and
// the knockback change, and B's dump shows A's hit displacement.
TEST(DiagnosticDumpsE2E, TheCombatDumpFollowsTheStancesTheComboAndAKnockback) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", "1 teleport 300 300 90"}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    const fs::path go = session.root.path / "go";
    const std::string script = hold_before(150, session.root.path / "a-ready.json", go) +
                               "150 teleport 0 0 90;152 yaw 30;160 crouch 1;280 crouch 0;330 equip 1;370 draw;450 attack;470 chain";
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", script}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_TRUE(session.knows("Bob", 2));
    write_text(go, "");

    Watch watch_a, watch_b;
    watch_a.folder = session.home("Alice") / "VekMultiplayer" / "runtime";
    watch_b.folder = session.home("Bob") / "VekMultiplayer" / "runtime";
    // Every value each key took in the versions read.
    std::map<std::string, std::set<std::string>> local, remote;
    const char* local_keys[] = {"isAggressive", "locomotionStance", "requestedLocomotionStance", "montage",
                                "knockbackReleasePending", "knockbackReleaseTimeMs", "knockbackEndTimeMs", "knockbackVisualStarts"};
    const char* remote_keys[] = {"hitDisplacementEventId", "hitDisplacementRequestedDistance", "hitDisplacementLockedYaw"};
    std::set<std::string> rapid;
    const auto read_both = [&] {
        const json combat_a = watch_a.read("native-combat-debug.json");
        if (combat_a.is_object()) {
            for (const char* key : local_keys) local[key].insert(combat_a["local"][key].dump());
            rapid.insert(combat_a["counters"]["localRapidHitWindows"].dump());
        }
        const json combat_b = watch_b.read("native-combat-debug.json");
        if (combat_b.is_object() && combat_b["remote"]["playerId"] == 2)
            for (const char* key : remote_keys) remote[key].insert(combat_b["remote"][key].dump());
    };
    // The server knocks A back once her combo's hit windows are in her dump: B struck her.
    const bool combo = wait_for(
        [&] {
            read_both();
            return rapid.count("1") != 0 && local["isAggressive"].count("true") != 0 && local["locomotionStance"].count("1") != 0;
        },
        120000);
    vektest::TestMessage hit(VekMP::MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{1}).put(11, std::uint32_t{2}).put(15, std::uint32_t{55}).put(19, std::uint32_t{70});
    hit.put(31, std::uint8_t{1}).put(32, 10.0f).put(36, 90.0f).put(40, 100.0f).put(44, std::uint16_t{2});
    hit.put(46, std::uint8_t{2}).put(50, std::uint32_t{4000});
    hit.put(54, 0.0f).put(58, 0.0f).put(62, 90.0f).put(66, 1.0f).put(70, 0.0f).put(74, 100.0f);
    ASSERT_EQ(control(control_port, "message 2 12 " + hit.hex(7)), "ok 78");
    ASSERT_EQ(control(control_port, "message 1 12 " + hit.hex(7)), "ok 78");
    const auto changed = [](const std::set<std::string>& values) { return values.size() >= 2; };
    const bool all = wait_for(
        [&] {
            read_both();
            for (const char* key : local_keys)
                if (!changed(local[key])) return false;
            for (const char* key : remote_keys)
                if (!changed(remote[key])) return false;
            return true;
        },
        120000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    std::string seen;
    for (const auto& [key, values] : local) {
        seen += "local " + key + ":";
        for (const std::string& v : values) seen += " " + v;
        seen += "\n";
    }
    for (const auto& [key, values] : remote) {
        seen += "remote " + key + ":";
        for (const std::string& v : values) seen += " " + v;
        seen += "\n";
    }
    EXPECT_TRUE(combo) << seen << watch_a.last["native-combat-debug.json"];
    EXPECT_TRUE(all) << seen << watch_a.last["native-combat-debug.json"] << "\n" << watch_b.last["native-combat-debug.json"];
    EXPECT_TRUE(remote["hitDisplacementEventId"].count("55") != 0) << seen;
    EXPECT_TRUE(remote["hitDisplacementRequestedDistance"].count("100") != 0) << seen;
    EXPECT_TRUE(local["knockbackVisualStarts"].count("1") != 0) << seen;
    EXPECT_TRUE(watch_a.unreadable.empty()) << watch_a.unreadable;
    EXPECT_TRUE(watch_b.unreadable.empty()) << watch_b.unreadable;
}

}  // namespace
