// A remote player's bow and spell casting on its proxy through the real programs: vekmp-devserver,
// player A and player B in vek-sim-game. A draws a bow, aims (the relax-to-aim transition, then
// the aim idle), walks while aiming, draws the string, looses an arrow and lowers the bow; then A
// casts a fire ball charged to level 3 and lets it go. B's world dumps show A's proxy playing the
// ranged animations (and the bow's string drawn and at rest on the bow's own anim instance) and the
// cast windows (cast-in, the level loops with the bridge between them, the launch) in turn.

#include <gtest/gtest.h>

#include <algorithm>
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
    auto b = session.start("Bob", {"--seconds", "80", "--script-text", "1 teleport 400 300 90;" + dump_script(dumps_b, 300, 4500, 5)},
                           {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Frames at 60 a second: the bow from 900, the walk while aiming from 1000, the release at
    // 1200, the fire ball from 1500 (charged for 6 s), let go at 1860.
    const std::string script =
        "900 equip 7;930 draw;1000 aim 1;1060 move 150 0 0;1150 stop;1200 release;1320 aim 0;"
        "1500 cast 5 3;1860 cast 5 0;1960 loadout";
    auto a = session.start("Alice", {"--seconds", "80", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    const double start = monotonic_ms();
    ASSERT_TRUE(session.server.saw("spell-projectile player=2", 70000)) << session.server.output();
    pause_ms(4000);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const std::vector<Pose> frames = proxy_poses(dumps_b);
    ASSERT_GT(frames.size(), 100u);
    const double end = monotonic_ms();
    const Played all = played(frames, start, end);
    const long cast_at = all.index("A_Man_Fireball_Cast_Montage");
    ASSERT_LT(cast_at, static_cast<long>(all.order.size())) << all.all;
    double cast_ms = end;
    for (const Pose& f : frames)
        if (f.at_ms >= start && f.asset == "A_Man_Fireball_Cast_Montage") {
            cast_ms = f.at_ms;
            break;
        }

    // The bow: the relax-to-aim transition, the aim and the drawn string, the bow-moving
    // locomotion while A walks aiming, the shot played through, the aim again.
    const Played bow = played(frames, start, cast_ms);
    const long transition = bow.index("A_Man_Bow_Transition_N_Relax_to_N_Aim");
    const long walking = std::min(bow.index("A_Man_Bow_N_DrawnFullyString_BlendSpace"), bow.index("A_Man_Bow_N_Aim_BlendSpace"));
    const long shot = bow.index("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim");
    // The transition is cut short when A's equipment state ends the stance (the holster rule of
    // the equipment handler), so it may be gone between two dumps on a loaded machine.
    if (bow.has("A_Man_Bow_Transition_N_Relax_to_N_Aim")) {
        EXPECT_LE(bow.range.at("A_Man_Bow_Transition_N_Relax_to_N_Aim").second, 0.835) << bow.all;
        EXPECT_LT(transition, walking) << bow.all;
    }
    ASSERT_LT(walking, static_cast<long>(bow.order.size())) << "the bow-moving domain while walking\n" << bow.all;
    EXPECT_LT(walking, shot) << bow.all;
    ASSERT_LT(shot, static_cast<long>(bow.order.size())) << bow.all;
    EXPECT_GE(bow.range.at("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim").second, 1.2) << "the shot plays through\n" << bow.all;
    EXPECT_LE(bow.range.at("A_Man_Bow_N_Aim_Shoot_Reload_To_Aim").second, 1.501) << bow.all;
    EXPECT_TRUE(bow.has("A_Man_Bow_N_Aim_Idle") || bow.has("A_Man_Bow_N_Aim_DrawnFullyString_Idle")) << bow.all;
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

    // The fire ball: the cast-in (0 to 1.33 s of the cast montage), the level loops (1.33 to 1.5 s,
    // 1.8 to 2.5 s, 2.9 to 3.5 s) with a bridge when the level rises during a loop, the launch
    // montage, then the readied rune's idle.
    std::vector<double> times;
    for (const Pose& f : frames)
        if (f.at_ms >= cast_ms && f.asset == "A_Man_Fireball_Cast_Montage") times.push_back(f.time);
    const auto any = [&](double from, double to) {
        return std::any_of(times.begin(), times.end(), [&](double t) { return t >= from && t <= to; });
    };
    const Played cast = played(frames, cast_ms, end);
    EXPECT_TRUE(any(0.0, 1.3334)) << "cast-in\n" << cast.all;
    // Only a bridge plays the montage between two level sections.
    EXPECT_TRUE(any(1.52, 1.78) || any(2.52, 2.88)) << "a bridge between levels\n" << cast.all;
    EXPECT_TRUE(any(2.9, 3.5)) << "level 3\n" << cast.all;
    EXPECT_LE(*std::max_element(times.begin(), times.end()), 3.5) << "no release section on the cast montage\n" << cast.all;
    bool level3_wrapped = false;
    for (std::size_t k = 1; k < times.size(); ++k) level3_wrapped |= times[k - 1] >= 2.9 && times[k] >= 2.9 && times[k] < times[k - 1];
    EXPECT_TRUE(level3_wrapped) << "level 3 loops\n" << cast.all;
    const long launch = cast.index("A_Man_Fireball_Launch_Montage");
    ASSERT_LT(launch, static_cast<long>(cast.order.size())) << cast.all;
    EXPECT_LE(cast.range.at("A_Man_Fireball_Launch_Montage").second, 1.331) << cast.all;
    // The rune idle may show between the cast and the launch when the launch comes late on a loaded
    // machine; it must follow the launch.
    EXPECT_NE(std::find(cast.order.begin() + launch, cast.order.end(), "A_Man_IdleScrollRune"), cast.order.end())
        << "the rune idle after the launch\n" << cast.all;
}

}  // namespace
