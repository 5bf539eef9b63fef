// A remote player's bow and spell casting on its proxy through the real programs: vekmp-devserver,
// player A and player B in vek-sim-game. A draws a bow, aims (the relax-to-aim transition, then
// the aim idle), walks while aiming, draws the string, looses an arrow and lowers the bow; then A
// casts a fire ball charged to level 3 and lets it go. B's world dumps show A's proxy playing the
// bow's draw, aim and shot on the overlay's upper body and its bow-moving locomotion while it
// walks (and the bow's string drawn and at rest on the bow's own anim instance), and the rune's
// cast timeline on the overlay (cast-in, the level loops with the bridge between them, the
// launch, the rune idle) in turn.

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

double realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

const std::string kOverlayClass = "/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";

struct Frame {
    double at_ms = 0;    // wall clock of the dump
    std::string asset;   // the single-node asset's name, "overlay:" and the overlay's upper-body
                         // sequence while it has weight, "-" when nothing of either plays
    double time = -1;
    double blend_x = -1;  // the overlay's ground layer
    double string_x = 1;  // the bow string's X on the bow's anim instance; 1 without one
};

// A's proxy in B's world dumps, oldest first.
std::vector<Frame> proxy_frames(const fs::path& folder) {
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
            f.at_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6;
            f.asset = "-";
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
                const json& vars = instance["variables"];
                if (vars.value("VekMPUpperBodyAlpha", 0.0) > 0.0 && vars["VekMPUpperBodySequence"].is_string()) {
                    const std::string path = vars["VekMPUpperBodySequence"];
                    f.asset = "overlay:" + path.substr(path.rfind('.') + 1);
                    f.time = vars.value("VekMPUpperBodyTime", -1.0);
                }
                f.blend_x = vars.value("VekMPBlendX", -1.0);
            }
            if (actor.contains("attached") && actor["attached"].is_array())
                for (const auto& c : actor["attached"]) {
                    if (!c.contains("animVariables") || !c["animVariables"].is_object()) continue;
                    const json& vars = c["animVariables"];
                    if (vars.contains("VekMPStringLocation") && vars["VekMPStringLocation"].is_array())
                        f.string_x = vars["VekMPStringLocation"][0].get<double>();
                }
            frames.push_back(f);
        }
    }
    std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at_ms < b.at_ms; });
    return frames;
}

// The assets in order of appearance (repeats folded), each asset's clock range, and the whole list.
struct Played {
    std::vector<std::string> order;
    std::map<std::string, std::pair<double, double>> range;
    std::string all;
    long index(const std::string& name) const { return std::find(order.begin(), order.end(), name) - order.begin(); }
    bool has(const std::string& name) const { return range.count(name) != 0; }
};
Played played(const std::vector<Frame>& frames, double from_ms, double to_ms) {
    Played p;
    for (const Frame& f : frames) {
        if (f.at_ms < from_ms || f.at_ms > to_ms) continue;
        p.all += std::to_string(static_cast<long>(f.at_ms - from_ms)) + " " + f.asset + " " + std::to_string(f.time) + "\n";
        if (p.order.empty() || p.order.back() != f.asset) p.order.push_back(f.asset);
        auto [it, fresh] = p.range.try_emplace(f.asset, f.time, f.time);
        it->second.first = std::min(it->second.first, f.time);
        it->second.second = std::max(it->second.second, f.time);
    }
    return p;
}

TEST(RemoteRangedMagicE2E, BowPhasesAndFireBallCastOfAPlayOnItsProxyInB) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_b);
    std::string dump_script = "1 teleport 400 300 90;";
    for (int frame = 300; frame <= 60 * 160; frame += 5)
        dump_script += std::to_string(frame) + " dump " + (dumps_b / (std::to_string(frame) + ".json")).string() + ";";
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    std::vector<std::string> options_b = enet_options(port, "Bob");
    options_b.push_back("-qavoDebugWrites=1");
    auto b = start_player(home_b, {"--seconds", "170", "--script-text", dump_script}, options_b);
    ASSERT_TRUE(server.saw("welcome player=1 name=Bob", 30000)) << server.output();
    // Frames at 60 a second: the bow from 900, the walk while aiming from 1000, the release at
    // 1200, the fire ball from 1500 (charged for 6 s), let go at 1860.
    const std::string script =
        "900 equip 7;930 draw;1000 aim 1;1060 move 150 0 0;1150 stop;1200 release;1320 aim 0;"
        "1500 cast 5 3;1860 cast 5 0;1960 loadout";
    auto a = start_player(home_a, {"--seconds", "170", "--script-text", script}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Alice", 30000)) << server.output();
    const double start = realtime_ms();
    // A loaded machine runs the sims' frames slowly: the cast comes when A's script gets there.
    ASSERT_TRUE(wait_for([&] { return server.saw("spell-projectile player=2", 0); }, 150000)) << server.output();
    wait_for([] { return false; }, 4000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);

    const std::vector<Frame> frames = proxy_frames(dumps_b);
    ASSERT_GT(frames.size(), 100u);
    const double end = realtime_ms();
    const Played all = played(frames, start, end);
    // The rune and bow poses play on the overlay's upper body ("overlay:" and the sequence).
    const long cast_at = all.index("overlay:A_Man_Fireball_In");
    ASSERT_LT(cast_at, static_cast<long>(all.order.size())) << all.all;
    double cast_ms = end;
    for (const Frame& f : frames)
        if (f.at_ms >= start && f.asset == "overlay:A_Man_Fireball_In") {
            cast_ms = f.at_ms;
            break;
        }

    // The bow: drawn (its draw edge), the relax-to-aim transition, the aim and the drawn string,
    // the bow-moving locomotion while A walks aiming, the shot played through, the aim again. A
    // pose the overlay shows keeps the name of its sequence.
    const Played bow = played(frames, start, cast_ms);
    const auto either = [&](const std::string& name) { return std::min(bow.index(name), bow.index("overlay:" + name)); };
    const auto range_of = [&](const std::string& name) {
        return bow.has("overlay:" + name) ? bow.range.at("overlay:" + name) : bow.range.at(name);
    };
    const long drawn = either("A_Man_Bow_N_Relax_Draw");
    const long transition = either("A_Man_Bow_Transition_N_Relax_to_N_Aim");
    const long walking = std::min(bow.index("A_Man_Bow_N_DrawnFullyString_BlendSpace"), bow.index("A_Man_Bow_N_Aim_BlendSpace"));
    const long shot = either("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim");
    const long count = static_cast<long>(bow.order.size());
    ASSERT_LT(drawn, count) << "the bow's draw\n" << bow.all;
    EXPECT_LE(range_of("A_Man_Bow_N_Relax_Draw").second, 2.434) << bow.all;
    // The transition is cut short when A's equipment state ends the stance (the holster rule of
    // the equipment handler), so it may be gone between two dumps on a loaded machine.
    if (transition < count) {
        EXPECT_LE(range_of("A_Man_Bow_Transition_N_Relax_to_N_Aim").second, 0.835) << bow.all;
        EXPECT_LT(transition, walking) << bow.all;
    }
    ASSERT_LT(walking, count) << "the bow-moving domain while walking\n" << bow.all;
    EXPECT_LT(drawn, walking) << bow.all;
    EXPECT_LT(walking, shot) << bow.all;
    ASSERT_LT(shot, count) << bow.all;
    EXPECT_GE(range_of("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim").second, 1.2) << "the shot plays through\n" << bow.all;
    EXPECT_LE(range_of("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim").second, 1.501) << bow.all;
    EXPECT_TRUE(either("A_Man_Bow_N_Aim_Idle") < count || either("A_Man_Bow_N_Aim_DrawnFullyString_Idle") < count) << bow.all;
    // The bow's string on its own anim instance: at rest, drawn back to -97 while A holds the drawn
    // bow, never past either end.
    std::string strings;
    double least = 1, most = -1000;
    for (const Frame& f : frames) {
        if (f.at_ms < start || f.at_ms > cast_ms || f.string_x > 0) continue;
        strings += std::to_string(static_cast<long>(f.at_ms - start)) + " " + std::to_string(f.string_x) + "\n";
        least = std::min(least, f.string_x);
        most = std::max(most, f.string_x);
    }
    EXPECT_LE(least, -96.9) << "the string drawn back\n" << strings;
    EXPECT_GE(least, -97.01) << strings;
    EXPECT_NEAR(most, -16.5, 0.01) << "the string at rest\n" << strings;

    // The fire ball on the rune's cast timeline: the cast-in, the level loops (charge 1 to 3) with
    // a bridge when the level rises during a loop, level 3 looping, the launch (the rune-out of the
    // launch montage), then the readied rune's idle.
    const Played cast = played(frames, cast_ms, end);
    EXPECT_LE(cast.range.at("overlay:A_Man_Fireball_In").second, 1.3334) << "cast-in\n" << cast.all;
    EXPECT_TRUE(cast.has("overlay:A_Man_Fireball_Transition01") || cast.has("overlay:A_Man_Fireball_Transition02"))
        << "a bridge between levels\n" << cast.all;
    ASSERT_TRUE(cast.has("overlay:A_Man_Fireball_Charge03")) << "level 3\n" << cast.all;
    std::vector<double> level3;
    for (const Frame& f : frames)
        if (f.at_ms >= cast_ms && f.asset == "overlay:A_Man_Fireball_Charge03") level3.push_back(f.time);
    bool level3_wrapped = false;
    for (std::size_t k = 1; k < level3.size(); ++k) level3_wrapped |= level3[k] < level3[k - 1];
    EXPECT_TRUE(level3_wrapped) << "level 3 loops\n" << cast.all;
    EXPECT_LT(cast.index("overlay:A_Man_Fireball_In"), cast.index("overlay:A_Man_Fireball_Charge03")) << cast.all;
    const long launch = cast.index("overlay:A_Man_FireballLaunchRune_Out");
    ASSERT_LT(launch, static_cast<long>(cast.order.size())) << cast.all;
    EXPECT_LE(cast.range.at("overlay:A_Man_FireballLaunchRune_Out").second, 1.331) << cast.all;
    // The rune idle may show between the cast and the launch when the launch comes late on a loaded
    // machine; it must follow the launch.
    EXPECT_NE(std::find(cast.order.begin() + launch, cast.order.end(), "overlay:A_Man_IdleScrollRune"), cast.order.end())
        << "the rune idle after the launch\n" << cast.all;
    EXPECT_TRUE(sanitizer_clean(read_text(home_b / "sim-output.txt"))) << "B's sanitizers";
}

}  // namespace
