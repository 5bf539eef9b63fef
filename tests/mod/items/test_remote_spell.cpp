// The rune transition, the hand aura's scale and the floating rune's path.

#include <gtest/gtest.h>

#include <cmath>

#include "mod/remote/magic/remote_spell.hpp"

namespace {

using namespace VekMP;

// One rune object runs through every phase, so each begin starts from what the previous one left
// behind. Time is passed in as milliseconds, which lets the test probe the exact boundary without
// waiting.
TEST(RemoteSpell, RuneTransitionTimesAndRevision) {
    RuneTransition rune;
    begin_remote_rune_transition(rune, kRuneEquipping, 2, 10000);
    EXPECT_EQ(rune.revision, 1u);
    // Equipping lasts 1333 ms: at 11332 only 1332 have passed, and at 11333 the change happens and
    // its name is returned once.
    EXPECT_TRUE(update_remote_rune_transition(rune, 11332).empty()) << "still equipping";
    EXPECT_EQ(update_remote_rune_transition(rune, 11333), u"remote-rune-equip-to-ready");
    EXPECT_EQ(rune.state, kRuneReadied);
    // The ready state is stamped with the time of the update that caused it, not with the original
    // 10000.
    EXPECT_EQ(rune.start_ms, 11333u);
    EXPECT_TRUE(update_remote_rune_transition(rune, 99999).empty()) << "ready stays";

    begin_remote_rune_transition(rune, kRuneUnequipping, 2, 20000);
    // Unequipping lasts 1600 ms, so 21599 is the last millisecond before completion.
    EXPECT_TRUE(update_remote_rune_transition(rune, 21599).empty());
    EXPECT_FALSE(rune.terminal);
    EXPECT_EQ(update_remote_rune_transition(rune, 21600), u"remote-rune-unequip-complete");
    EXPECT_EQ(rune.state, kRuneNone);
    EXPECT_EQ(rune.spell, 0);
    EXPECT_TRUE(rune.terminal) << "the equipment presentation is torn down next";

    // A start that lies ahead counts as no time passed.
    begin_remote_rune_transition(rune, kRuneEquipping, 7, 50000);
    // Here now is 10 seconds before the start. A plain unsigned difference would wrap to a huge
    // elapsed time and finish the equip at once.
    EXPECT_TRUE(update_remote_rune_transition(rune, 40000).empty());
    // The revision never becomes 0 again.
    rune.revision = 0xFFFFFFFFu;
    // Adding one to the largest 32-bit value wraps to 0, which is skipped, giving 1.
    begin_remote_rune_transition(rune, kRuneNone, 0, 0);
    EXPECT_EQ(rune.revision, 1u);
}

TEST(RemoteSpell, HandAuraScale) {
    struct Row {
        std::uint16_t spell;
        std::uint8_t level;
        float charge, want;
    };
    // The rows for spells 7, 11 and 12 fit 0.95 + 0.35 * charge + 0.08 * (level - 1), capped at
    // 1.55. Spell 12 at level 3 and half charge gives 0.95 + 0.175 + 0.16 = 1.285; level 9 at full
    // charge would reach 1.94 and is capped. Level 0 counts as 1, charge is clamped to 0..1, and
    // NaN counts as 0.
    for (const Row& r : {Row{2, 3, 1.0f, 1.15f}, Row{5, 1, 0.0f, 1.5f}, Row{6, 2, 0.5f, 1.5f}, Row{7, 1, 0.0f, 0.95f},
                         Row{7, 0, 0.0f, 0.95f}, Row{7, 1, 1.0f, 1.30f}, Row{12, 3, 0.5f, 1.285f}, Row{12, 4, 1.0f, 1.54f},
                         Row{12, 9, 1.0f, 1.55f}, Row{11, 1, NAN, 0.95f}, Row{11, 1, 7.0f, 1.30f}, Row{11, 1, -3.0f, 0.95f}}) {
        // The cast makes the 8-bit level print as a number instead of a character.
        EXPECT_NEAR(hand_aura_scale(r.spell, r.level, r.charge), r.want, 1e-5) << r.spell << " " << int(r.level) << " " << r.charge;
    }
}

TEST(RemoteSpell, FloatingRuneLeavesTheHandThenOrbits) {
    const Vector3d proxy{100.0, 200.0, 90.0};
    const Vector3d hand{130.0, 200.0, 140.0};
    // At the start it is in the hand.
    Vector3d at = floating_rune_position(proxy, 0.0, 0.0, &hand);
    EXPECT_NEAR(at.x, hand.x, 1e-9);
    EXPECT_NEAR(at.z, hand.z, 1e-9);
    // Expanded (750 ms): 100 units out, 45 + 10 sin(2a) above the proxy, 400 degrees a second.
    for (double t : {750.0, 900.0, 2000.0}) {
        at = floating_rune_position(proxy, 0.0, t, &hand);
        // The angle is negative because the orbit runs toward decreasing angles. At 900 ms it is
        // -360 degrees, one full turn, so the rune is at x = 200, z = 135.
        const double angle = -t / 1000.0 * 400.0 * 3.14159265358979323846 / 180.0;
        EXPECT_NEAR(std::hypot(at.x - proxy.x, at.y - proxy.y), 100.0, 1e-6) << t;
        EXPECT_NEAR(at.x, proxy.x + std::cos(angle) * 100.0, 1e-6) << t;
        EXPECT_NEAR(at.z, proxy.z + 45.0 + 10.0 * std::sin(2.0 * angle), 1e-6) << t;
    }
    // Half way (375 ms): eased to a half, and drawn half from the hand.
    at = floating_rune_position(proxy, 90.0, 375.0, nullptr);
    // A null hand gives the orbit position without any pull, the reference for the next check. The
    // yaw of 90 turns the rune about the proxy and leaves this distance unchanged.
    EXPECT_NEAR(std::hypot(at.x - proxy.x, at.y - proxy.y), 60.0, 1e-6);
    const Vector3d pulled = floating_rune_position(proxy, 90.0, 375.0, &hand);
    EXPECT_NEAR(pulled.x, hand.x + (at.x - hand.x) * 0.5, 1e-6);
}

TEST(RemoteSpell, RuneVisualClasses) {
    EXPECT_EQ(rune_visual_class_path(2), u"/Game/Items/Rune/BP_ItAr_Rune_FireBolt_Visual.BP_ItAr_Rune_FireBolt_Visual_C");
    EXPECT_EQ(rune_visual_class_path(5), rune_visual_class_path(6));
    EXPECT_TRUE(rune_visual_class_path(3).empty()) << "heal has no rune visual";
    // Spell 0 is what a completed unequip leaves in the rune, so it must map to no class.
    EXPECT_TRUE(rune_visual_class_path(0).empty());
}

}  // namespace
