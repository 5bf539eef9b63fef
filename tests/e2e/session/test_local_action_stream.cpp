// The local player's whole action stream through real programs: A (vek-sim-game with the mod)
// draws a sword, swings a three-hit combo at B, blocks, dodges, sheathes, casts a spell, eats an
// apple, lights a torch and lets it go, then fights on until the devserver drops the link
// mid-combat and A joins again. vekmp-devserver records what A sent in each session; B's world
// dumps show A's proxy playing the actions.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

constexpr std::uint32_t kApple = 0x55934d78u;
constexpr std::uint32_t kTorch = 0xC57E7325u;

struct Seen {
    std::uint32_t id;
    int action, phase, kind, interaction;
    std::uint16_t flags;
    std::uint32_t montage, duration, visual;
    float length;  // value A: the montage's length in seconds
    std::string text() const {
        return std::to_string(action) + "/" + std::to_string(phase) + "#" + std::to_string(id) + "k" + std::to_string(kind) + "i" +
               std::to_string(interaction);
    }
};
std::vector<Seen> actions_of(int control_port, int player) {
    std::vector<Seen> out;
    for (const auto& m : messages_of(control(control_port, "messages " + std::to_string(player) + " 8")))
        if (m.size() == 92)
            out.push_back({field<std::uint32_t>(m, 11), m[35], m[36], m[37], m[40], field<std::uint16_t>(m, 41), field<std::uint32_t>(m, 47),
                           field<std::uint32_t>(m, 31), field<std::uint32_t>(m, 51), field<float>(m, 43)});
    return out;
}
std::string stream_text(const std::vector<Seen>& seen) {
    std::string t;
    for (const Seen& s : seen) t += s.text() + " ";
    return t;
}
// The first message after `from` matching; seen.size() when none.
template <typename P>
std::size_t find_from(const std::vector<Seen>& seen, std::size_t from, P match) {
    for (std::size_t i = from; i < seen.size(); ++i)
        if (match(seen[i])) return i;
    return seen.size();
}

// What A's proxy showed in B's dumps, in order of the dumps' times: each asset name once per run.
std::vector<std::string> proxy_assets(const fs::path& folder) {
    std::vector<std::pair<double, std::string>> frames;
    for (const WorldDump& dump : world_dumps(folder)) {
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
            const json& instance = actor["mesh"]["animInstance"];
            if (!instance.is_object() || !instance["variables"].is_object()) continue;
            const json& vars = instance["variables"];
            std::string path;
            if (vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string()) path = vars["CurrentAsset"];
            else if (vars.value("VekMPUpperBodyAlpha", 0.0) > 0.0 && vars["VekMPUpperBodySequence"].is_string()) path = vars["VekMPUpperBodySequence"];
            if (path.empty()) continue;
            frames.emplace_back(dump.at_ms, path.substr(path.rfind('.') + 1));
        }
    }
    std::sort(frames.begin(), frames.end());
    std::vector<std::string> order;
    for (const auto& [at, name] : frames)
        if (order.empty() || order.back() != name) order.push_back(name);
    return order;
}

// What a failed rejoin leaves to read: A's link lines (her main log) and the end of her game's output.
std::string rejoin_report(const fs::path& home) {
    std::string out = "A's link lines:\n";
    for (const std::string& line : main_log(home))
        if (line.find("ENet") != std::string::npos || line.find("connection") != std::string::npos) out += line + "\n";
    const std::string output = read_text(home / "sim-output.txt");
    return out + "A's output (end):\n" + output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
}

TEST(LocalActionStream, AScriptedFightReachesTheServerAsItsActionStreamAndAReconnectLeavesNothingPending) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "150", "--script-text", "1 teleport 150 0 90;" + dump_script(dumps_b, 60, 6000, 6)},
                           {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // A: the sword (drawn, a combo of three swings asked for during each other, block, dodge,
    // sheathed), a fire spell, an apple, the torch; then the sword again, swinging until the end.
    // She begins once Bob knows her.
    const fs::path known = session.root.path / "known";
    std::string a_script = "1 teleport 0 0 90;2 yaw 0;" + hold_before(150, session.root.path / "a-ready.json", known) +
                           "150 give 20 1;210 equip 1;270 draw;370 attack;390 attack;440 attack;610 block 1;670 block 0;"
                           "750 dodge;850 sheathe;1050 cast 5 1;1110 cast 5 0;1300 eat 20;1490 sheathe;1650 torch 1;1800 torch 0;"
                           "1900 equip 1;1940 draw;";
    for (int frame = 2000; frame <= 60 * 140; frame += 60) a_script += std::to_string(frame) + " attack;";
    a_script += dump_script(dumps_a, 60, 60 * 145, 60);  // her pace, for the waits on her timeline
    auto a = session.start("Alice", {"--seconds", "150", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_TRUE(session.knows("Bob", 2));
    write_text(known, "");

    // The first session until A fights again after the torch: then the link drops mid-combat.
    // A's steps are in her frames: the waits on them are too, read from her dumps (B's for his).
    DumpCache cache_a(dumps_a);
    std::vector<Seen> first;
    const bool fighting_again = wait_for_frames(
        cache_a, 60 * 60,
        [&] {
            first = actions_of(control_port, 2);
            const std::size_t torch = find_from(first, 0, [](const Seen& s) { return s.action == 1 && s.phase == 7 && s.kind == 5; });
            return find_from(first, torch, [](const Seen& s) { return s.action == 3 && s.phase == 3; }) < first.size();
        });
    const std::string equipment_first = control(control_port, "messages 2 9");
    ASSERT_TRUE(fighting_again) << stream_text(first) << "\n" << read_text(home_a / "sim-output.txt");
    // The server strikes B (a plain hit, 80 of 100 left): B plays its hit reaction.
    vektest::TestMessage hit(VekMP::MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{2}).put(11, std::uint32_t{1}).put(15, std::uint32_t{7}).put(19, std::uint32_t{70});
    hit.put(31, std::uint8_t{1}).put(32, 20.0f).put(36, 80.0f).put(40, 100.0f).put(44, std::uint16_t{2}).put(50, std::uint32_t{1633});
    ASSERT_EQ(control(control_port, "message 1 12 " + hit.hex(7)), "ok 78") << server.output();
    ASSERT_EQ(control(control_port, "disconnect 2 0"), "ok");
    ASSERT_TRUE(server.saw("welcome player=3 name=Alice", 60000)) << server.output() << rejoin_report(home_a);
    std::vector<Seen> second;
    wait_for_frames(cache_a, 60 * 60, [&] {
        second = actions_of(control_port, 3);
        return std::count_if(second.begin(), second.end(), [](const Seen& s) { return s.action == 3 && s.phase == 6; }) >= 2;
    });
    const std::string equipment_second = control(control_port, "messages 3 9");
    const std::string hits_second = control(control_port, "messages 3 11");
    // B, struck by A's swings, played its hit reactions with root motion off and got it back.
    const fs::path combat_b = home_b / "VekMultiplayer" / "runtime" / "native-combat-debug.json";
    json hit_b;
    DumpCache cache_b(dumps_b, monotonic_ms());
    const bool root_motion_back = wait_for_frames(
        cache_b, 60 * 30,
        [&] {
            hit_b = json::parse(read_text(combat_b), nullptr, false);
            // Restored once and no reaction playing now (A's swings may strike again meanwhile).
            return hit_b.is_object() && hit_b.contains("local") && hit_b["local"].is_object() &&
                   hit_b["local"].value("hitRootMotionRestores", 0) >= 1 && !hit_b["local"].value("hitRootMotionOverrideActive", true);
        });
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    const std::string stream = stream_text(first) + "\nsecond session: " + stream_text(second);
    const std::string server_out = server.output();

    // The first session, in order: the draw, the combo, block, dodge, sheath, cast, meal and torch.
    const auto at = [&](std::size_t from, auto match) { return find_from(first, from, match); };
    const std::size_t draw = at(0, [](const Seen& s) { return s.action == 1 && s.phase == 1; });
    ASSERT_LT(draw, first.size()) << stream;
    EXPECT_EQ(first[draw].kind, 1);
    EXPECT_EQ(first[draw].duration, 1233u);
    EXPECT_EQ(first[draw].montage,
              path_id("/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage.A_Man_S1H_Un_Draw_Montage"));
    EXPECT_NEAR(first[draw].length, 1.2333, 0.001) << "the loaded draw montage's length";
    // Three swings, each with its own id and hit window, and one end: the last swing's.
    const std::size_t combo_end = at(draw, [](const Seen& s) { return s.action == 3 && s.phase == 6; });
    ASSERT_LT(combo_end, first.size()) << stream;
    std::vector<std::uint32_t> swings;
    std::set<std::uint32_t> windows;
    for (std::size_t i = draw; i < combo_end; ++i) {
        if (first[i].action == 3 && first[i].phase == 3) swings.push_back(first[i].id);
        if (first[i].action == 3 && first[i].phase == 4) windows.insert(first[i].id);
    }
    ASSERT_EQ(swings.size(), 3u) << stream;
    EXPECT_EQ(std::set<std::uint32_t>(swings.begin(), swings.end()).size(), 3u) << stream;
    EXPECT_EQ(windows, std::set<std::uint32_t>(swings.begin(), swings.end())) << stream;
    EXPECT_EQ(first[combo_end].id, swings.back());
    const std::size_t block = at(combo_end, [](const Seen& s) { return s.action == 4 && s.phase == 8; });
    const std::size_t block_end = at(block, [](const Seen& s) { return s.action == 4 && s.phase == 9; });
    const std::size_t dodge = at(block_end, [](const Seen& s) { return s.action == 5 && s.phase == 10; });
    const std::size_t dodge_end = at(dodge, [](const Seen& s) { return s.action == 5 && s.phase == 11; });
    const std::size_t sheath = at(dodge_end, [](const Seen& s) { return s.action == 1 && s.phase == 7; });
    const std::size_t cast = at(sheath, [](const Seen& s) { return s.action == 6 && s.phase == 12; });
    const std::size_t cast_release = at(cast, [](const Seen& s) { return s.action == 6 && s.phase == 14; });
    const std::size_t eat = at(cast_release, [](const Seen& s) { return s.action == 9 && s.phase == 20; });
    const std::size_t eat_end = at(eat, [](const Seen& s) { return s.action == 9 && s.phase != 20; });
    const std::size_t torch = at(eat_end, [](const Seen& s) { return s.action == 1 && s.phase == 1; });
    const std::size_t torch_end = at(torch, [](const Seen& s) { return s.action == 1 && s.phase == 7; });
    ASSERT_LT(torch_end, first.size()) << stream;
    EXPECT_EQ(first[block_end].id, first[block].id);
    EXPECT_EQ(first[dodge_end].id, first[dodge].id);
    EXPECT_EQ(first[dodge].flags & 2, 2);
    // Each swing reports the game's catalogued attack with its length; the dodge with the sword
    // drawn the one-handed untrained dodge (about 1167 ms).
    for (std::size_t i = draw; i < combo_end; ++i) {
        if (first[i].action != 3 || first[i].phase != 3) continue;
        EXPECT_EQ(first[i].montage, path_id("/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/"
                                            "A_Man_S1H_Ma_A_B01_Montage.A_Man_S1H_Ma_A_B01_Montage")) << first[i].text();
        EXPECT_NEAR(first[i].duration, 2800.0, 1.0) << first[i].text();
    }
    EXPECT_EQ(first[dodge].montage,
              path_id("/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Dodges/Untrained/RH/A_Man_S1H_Un_Dodge_RH_B.A_Man_S1H_Un_Dodge_RH_B"));
    EXPECT_NEAR(first[dodge].duration, 1167.0, 1.0);
    EXPECT_EQ(first[dodge_end].montage, first[dodge].montage);
    EXPECT_EQ(first[sheath].kind, 1);
    EXPECT_EQ(first[sheath].duration, 2000u);
    EXPECT_EQ(first[sheath].montage,
              path_id("/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Shelve.A_Man_S1H_Un_Shelve"));
    EXPECT_NEAR(first[sheath].length, 2.0, 0.001);
    EXPECT_EQ(first[cast_release].id, first[cast].id);
    // The spell went off (the spell pass released it) after the release was announced: the cast
    // ends without a further message, never as cancelled.
    for (const Seen& s : first) {
        if (s.id == first[cast].id) {
            EXPECT_TRUE(s.phase == 12 || s.phase == 14) << s.text() << " in " << stream;
        }
    }
    EXPECT_EQ(first[cast].kind, 9);
    EXPECT_EQ(first[eat].interaction, 4);
    EXPECT_EQ(first[eat].visual, 1u);
    EXPECT_EQ(first[eat].duration, 3033u);
    EXPECT_EQ(first[eat_end].phase, 21) << stream;
    EXPECT_EQ(first[eat_end].id, first[eat].id);
    EXPECT_EQ(first[torch].kind, 5);
    EXPECT_EQ(first[torch].duration, 1233u);
    EXPECT_EQ(first[torch].montage, path_id("/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Draw.A_Man_T1H_Draw"));
    EXPECT_EQ(first[torch_end].kind, 5);
    EXPECT_EQ(first[torch_end].montage, path_id("/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Shelve.A_Man_T1H_Shelve"));
    // The drawn hand between the actions is a combat stance (900 ms, no montage), each one ended
    // with Cancelled.
    std::set<std::uint32_t> stances, stance_ends;
    for (const Seen& s : first) {
        if (s.action != 2) continue;
        if (s.phase == 2) {
            stances.insert(s.id);
            EXPECT_EQ(s.duration, 900u);
            EXPECT_EQ(s.montage, 0u);
            EXPECT_EQ(s.flags & 8, 8);
        } else {
            EXPECT_EQ(s.phase, 22);
            stance_ends.insert(s.id);
        }
    }
    EXPECT_GE(stances.size(), 3u) << stream;
    for (std::uint32_t id : stance_ends) EXPECT_EQ(stances.count(id), 1u) << id;
    // The equipment states: the drawn sword and the torch in hand.
    bool sword = false, lit = false;
    for (const auto& m : messages_of(equipment_first)) {
        const bool presented = (field<std::uint16_t>(m, 26) & 2) != 0;
        sword |= presented && m[23] == 1 && field<std::uint32_t>(m, 28) == 0x7BDB9BE4u;
        lit |= presented && m[23] == 5 && field<std::uint32_t>(m, 28) == kTorch;
    }
    EXPECT_TRUE(sword) << equipment_first;
    EXPECT_TRUE(lit) << equipment_first;
    EXPECT_EQ(count_of(server_out, "consumable-intent player=2 sequence=1 item=" + std::to_string(kApple)), 1u);

    // The second session: a fresh baseline (the drawn sword's equipment state), ids that go on
    // counting, no phase or hit intent of an action it never saw begin, no consumable intent.
    ASSERT_FALSE(second.empty()) << stream;
    std::uint32_t last_first = 0;
    for (const Seen& s : first) last_first = std::max(last_first, s.id);
    std::set<std::uint32_t> started;
    for (const Seen& s : second) {
        EXPECT_GT(s.id, last_first) << stream;
        const bool start = s.action == 1 || (s.action == 2 && s.phase == 2) || (s.action == 3 && s.phase == 3) ||
                           (s.action == 4 && s.phase == 8) || (s.action == 5 && s.phase == 10) || (s.action == 6 && s.phase == 12) ||
                           (s.action == 8 && s.phase == 18) || (s.action == 9 && s.phase == 20);
        if (start) started.insert(s.id);
        else EXPECT_EQ(started.count(s.id), 1u) << s.text() << " in " << stream;
    }
    for (const auto& m : messages_of(hits_second)) EXPECT_EQ(started.count(field<std::uint32_t>(m, 19)), 1u) << hits_second;
    bool drawn_again = false;
    for (const auto& m : messages_of(equipment_second)) drawn_again |= m[23] == 1 && (field<std::uint16_t>(m, 26) & 2) != 0;
    EXPECT_TRUE(drawn_again) << equipment_second;
    EXPECT_EQ(count_of(server_out, "consumable-intent player=3"), 0u);

    ASSERT_TRUE(root_motion_back) << read_text(combat_b);
    EXPECT_GE(hit_b["local"].value("hitRootMotionSuppressions", 0), 1) << read_text(combat_b);
    EXPECT_FALSE(hit_b["local"].value("hitRootMotionOverrideActive", true)) << read_text(combat_b);
    // The server's health, not yet the game's when it came, was tried again by B's capture.
    EXPECT_GE(hit_b["local"].value("authoritativeHealthApplyAttempts", 0), 2) << read_text(combat_b);

    // B saw A's proxy play the draw, the swings, the sheath, the spell (the cast-in of its rune
    // sequences), the meal and the torch put away, in that order (the dodge is too short for B's
    // dumps on a loaded machine).
    const std::vector<std::string> assets = proxy_assets(dumps_b);
    std::string shown;
    for (const auto& name : assets) shown += name + " ";
    std::size_t from = 0;
    for (const char* name : {"A_Man_S1H_Un_Draw", "A_Man_S1H_Ma_A_B01_Montage", "A_Man_S1H_Un_Shelve",
                             "A_Man_Fireball_In", "A_Man_ConsumeFood_02", "A_Man_M1H_Tr_Shelve"}) {
        const auto it = std::find(assets.begin() + static_cast<std::ptrdiff_t>(from), assets.end(), name);
        ASSERT_NE(it, assets.end()) << name << " after position " << from << " in " << shown;
        from = static_cast<std::size_t>(it - assets.begin());
    }
    EXPECT_TRUE(sanitizer_clean(read_text(home_a / "sim-output.txt")));
}

}  // namespace
