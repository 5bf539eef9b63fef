// A remote player's bow and spell casting on its proxy through the real programs: vekmp-devserver,
// player A and player B in vek-sim-game. A draws a bow, walks off while B still shows the draw,
// aims and draws the string walking, stops, looses an arrow and lowers the bow; then A
// casts a fire ball charged to level 3 and lets it go. B's world dumps show A's proxy playing the
// bow's draw, aim and shot on the overlay's upper body and its bow-moving locomotion while it
// walks (and the bow's string drawn and at rest on the bow's own anim instance), and the rune's
// cast timeline on the overlay (cast-in, the level loops with the bridge between them, the
// launch, the rune idle) in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

TEST(RemoteRangedMagicE2E, BowPhasesAndFireBallCastOfAPlayOnItsProxyInB) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    // Both games hold (A before its bow, B before its dumps) until the test lets them go together,
    // so that B's frame 300 + k comes about when A's frame 900 + k does: B dumps every 5 frames,
    // then every 2 from its frame 800 to 2800 (A holds at times while B runs on, so A's cast comes
    // at no known frame of B's; its bridge between two levels lasts about 300 ms of B's clock, which
    // few frames of a slow B sample). The script is one argument of at most 128 KiB.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    const std::string script_b = "1 teleport 400 300 90;" + hold_before(300, ready_b, go) +
                                 dump_script(dumps_b, 300, 799, 5) + dump_script(dumps_b, 800, 2800, 2) +
                                 dump_script(dumps_b, 2805, 6000, 5);
    auto b = session.start("Bob", {"--seconds", "170", "--script-text", script_b}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Frames at 60 a second: the bow from 900, walking from 960, aiming from 1000, the release at
    // 1200, the fire ball from 1500 (charged for 6 s), let go at 1860. The 15 s before the bow give
    // B's mod the time to load the ranged presentation's assets for A, which it does in steps and
    // does not log. The bow-moving domain shows when a ranged one-shot (the bow's draw, or the
    // string's) ends while the proxy moves; a steady aim or drawn stance stays on the upper body
    // over the ground walk. So A walks off half a second into its draw, which B plays for 2.4 s,
    // and keeps walking until B shows the domain: a game that falls behind on a loaded machine
    // no longer starts the walk after B's draw and string have ended. The aim comes more than a
    // second after the draw, so that a B that falls behind still gets the draw on its own.
    // In the same way A lowers the bow once B has played the shot through, and lets the fire ball go
    // once B has looped level 3: B plays each on its own clock, and would otherwise show less of it
    // the slower it runs against A.
    // A aims only once B shows the draw: a B slower than A would otherwise take the aim before it
    // showed the draw at all.
    const fs::path drawn_go = session.root.path / "drawn", drawing_a = session.root.path / "drawing-a.json";
    const fs::path walked = session.root.path / "walked", walking_a = session.root.path / "walking-a.json";
    const fs::path shot_go = session.root.path / "shot", shot_a = session.root.path / "shot-a.json";
    const fs::path charged = session.root.path / "charged", charged_a = session.root.path / "charged-a.json";
    const std::string script = hold_before(900, ready_a, go) + "900 equip 7;930 draw;960 move 150 0 0;" +
                               hold_before(1000, drawing_a, drawn_go) + "1000 aim 1;" +
                               hold_before(1150, walking_a, walked) + "1150 stop;1200 release;" +
                               hold_before(1320, shot_a, shot_go) + "1320 aim 0;1500 cast 5 3;" + hold_before(1860, charged_a, charged) +
                               "1860 cast 5 0;1960 loadout";
    auto a = session.start("Alice", {"--seconds", "170", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    const double start = monotonic_ms();
    write_text(go, "go");
    // A walks aiming until B's dumps show its proxy in a bow-moving blendspace.
    DumpCache walk_b(dumps_b, monotonic_ms() - 3000);
    const bool draw_seen = wait_for_frames(walk_b, 60 * 60, [&] {
        for (const Pose& f : proxy_poses(walk_b.dumps()))
            if (f.asset == "A_Man_Bow_N_Relax_Draw" || f.asset == "overlay:A_Man_Bow_N_Relax_Draw") return true;
        return false;
    });
    write_text(drawn_go, "go");
    EXPECT_TRUE(draw_seen) << "the bow's draw on A's proxy";
    const bool bow_moving_seen = wait_for_frames(walk_b, 60 * 60, [&] {
        for (const Pose& f : proxy_poses(walk_b.dumps()))
            if (f.asset == "A_Man_Bow_N_DrawnFullyString_BlendSpace" || f.asset == "A_Man_Bow_N_Aim_BlendSpace") return true;
        return false;
    });
    write_text(walked, "go");
    EXPECT_TRUE(bow_moving_seen) << "the bow-moving domain while A walks";
    DumpCache later_b(dumps_b, monotonic_ms() - 3000);
    const auto wait_b = [&](const std::function<bool(const std::vector<Pose>&)>& state) {
        return wait_for_frames(later_b, 60 * 60, [&] { return state(proxy_poses(later_b.dumps())); });
    };
    // The bow is lowered once B has played the shot through and shown the string drawn back (B
    // plays the string's draw on its own clock: a B slower than A may still be drawing it when A
    // looses, and draws it again after the shot); the checks below judge both.
    wait_b([&](const std::vector<Pose>& poses) {
        const bool shot = std::any_of(poses.begin(), poses.end(), [](const Pose& f) {
            return (f.asset == "A_Man_Bow_N_Aim_Shoot_Reload_To_Aim" || f.asset == "overlay:A_Man_Bow_N_Aim_Shoot_Reload_To_Aim") && f.time >= 1.2;
        });
        const std::vector<Pose> bow = proxy_poses(walk_b.dumps());
        return shot && std::any_of(bow.begin(), bow.end(), [](const Pose& f) { return f.string_x <= -96.9; });
    });
    write_text(shot_go, "go");
    const bool looped = wait_b([](const std::vector<Pose>& poses) {
        double last = -1;
        for (const Pose& f : poses) {
            if (f.asset != "overlay:A_Man_Fireball_Charge03") continue;
            if (f.time < last) return true;
            last = f.time;
        }
        return false;
    });
    write_text(charged, "go");
    EXPECT_TRUE(looped) << "level 3 loops";
    // A loaded machine runs the sims' frames slowly: the cast comes when A's script gets there.
    ASSERT_TRUE(session.server.saw("spell-projectile player=2", 150000)) << session.server.output();
    // Until B's dumps show the rune idle after the launch, the last pose checked below (read from the
    // dumps of the launch on).
    DumpCache latest_b(dumps_b, monotonic_ms() - 3000), all_b(dumps_b);
    const bool idle_seen = wait_for_frames(
        latest_b, 60 * 30,
        [&] {
            const Played seen = played(proxy_poses(latest_b.dumps()), start, monotonic_ms());
            const long launch = seen.index("overlay:A_Man_FireballLaunchRune_Out");
            // and enough of B's dumps for the checks (a slow B has dumped fewer by then)
            return launch < static_cast<long>(seen.order.size()) && proxy_poses(all_b.dumps()).size() > 100 &&
                   std::find(seen.order.begin() + launch, seen.order.end(), "overlay:A_Man_IdleScrollRune") != seen.order.end();
        });
    EXPECT_TRUE(idle_seen) << "the rune idle after the launch";
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const std::vector<Pose> frames = proxy_poses(dumps_b);
    ASSERT_GT(frames.size(), 100u);
    const double end = monotonic_ms();
    const Played all = played(frames, start, end);
    // The rune and bow poses play on the overlay's upper body ("overlay:" and the sequence).
    const long cast_at = all.index("overlay:A_Man_Fireball_In");
    ASSERT_LT(cast_at, static_cast<long>(all.order.size())) << all.all;
    double cast_ms = end;
    for (const Pose& f : frames)
        if (f.at_ms >= start && f.asset == "overlay:A_Man_Fireball_In") {
            cast_ms = f.at_ms;
            break;
        }

    // The bow: drawn (its draw edge), the bow-moving locomotion while A walks aiming, the aim and
    // the drawn string, the shot played through, the aim again. A pose the overlay shows keeps the
    // name of its sequence.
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
    // A aims walking, during the draw B may still play, so the relax-to-aim transition, when it
    // shows at all, comes after the draw and before the shot, and plays no further than its length.
    if (transition < count) {
        EXPECT_LE(range_of("A_Man_Bow_Transition_N_Relax_to_N_Aim").second, 0.835) << bow.all;
        EXPECT_LT(drawn, transition) << bow.all;
        EXPECT_LT(transition, shot) << bow.all;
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
    for (const Pose& f : frames) {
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
    for (const Pose& f : frames)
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
}

}  // namespace
