// Which ranged animation a remote player's phase shows and the rules that hold a new phase back.

#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/ranged_magic_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
using namespace RangedMagicTest;

TEST(RemoteRangedAnimation, EachPhaseShowsItsSlot) {
    struct Case {
        std::uint8_t weapon, phase;
        bool transition;
        std::uint32_t shot;
        RangedVisualChoice::Kind kind;
        int slot;
        std::uint8_t action, action_phase;
        bool steady;
    };
    using K = RangedVisualChoice;
    const Case cases[] = {
        {7, 1, true, 0, K::visual, 0, kActionEquip, 1, false},   {8, 1, true, 0, K::visual, 10, kActionEquip, 1, false},
        {7, 17, true, 0, K::visual, 1, kActionEquip, 7, false},  {8, 17, true, 0, K::visual, 11, kActionEquip, 7, false},
        {7, 1, false, 0, K::restore_if_ranged, -1, 0, 0, true},  {8, 17, false, 0, K::restore_if_ranged, -1, 0, 0, true},
        {7, 2, false, 0, K::visual, 2, kActionCombatStance, 2, true},   {8, 2, false, 0, K::visual, 12, kActionCombatStance, 2, true},
        {7, 3, false, 0, K::visual, 18, kActionCombatStance, 2, false}, {8, 3, false, 0, K::visual, 14, kActionCombatStance, 2, true},
        {7, 4, false, 0, K::visual, 4, kActionCombatStance, 2, true},   {8, 4, false, 0, K::visual, 14, kActionCombatStance, 2, true},
        {7, 5, false, 0, K::visual, 2, kActionCombatStance, 2, true},   {8, 6, false, 0, K::visual, 14, kActionCombatStance, 2, true},
        {7, 7, false, 0, K::visual, 8, kActionAttack, 3, false},        {8, 8, false, 0, K::visual, 16, kActionAttack, 3, false},
        {7, 9, false, 0, K::visual, 6, kActionCombatStance, 2, true},   {8, 15, false, 0, K::visual, 17, kActionCombatStance, 2, true},
        {7, 10, false, 5, K::visual, 9, kActionAttack, 3, false},       {8, 11, false, 5, K::visual, 15, kActionAttack, 3, false},
        {7, 12, false, 5, K::visual, 9, kActionAttack, 5, false},       {7, 12, false, 0, K::visual, 2, kActionCombatStance, 2, true},
        {8, 12, false, 0, K::visual, 12, kActionCombatStance, 2, true}, {7, 13, false, 0, K::visual, 16, kActionAttack, 5, false},
        {8, 14, false, 0, K::visual, 16, kActionAttack, 5, false},      {7, 16, false, 0, K::cancel, -1, 0, 0, true},
        {7, 0, false, 0, K::none, -1, 0, 0, true},                      {7, 18, false, 0, K::none, -1, 0, 0, true},
    };
    for (const Case& c : cases) {
        const RangedVisualChoice got = choose_ranged_visual(c.weapon, c.phase, c.transition, c.shot);
        const std::string what = "weapon " + std::to_string(c.weapon) + " phase " + std::to_string(c.phase);
        EXPECT_EQ(got.kind, c.kind) << what;
        if (c.kind != K::visual) continue;
        EXPECT_EQ(got.slot, c.slot) << what;
        EXPECT_EQ(got.action, c.action) << what;
        EXPECT_EQ(got.phase, c.action_phase) << what;
        EXPECT_EQ(got.steady, c.steady) << what;
        // A looping slot is a steady visual and the other way round, apart from the bow's
        // relax-to-aim and crossbow's aim idle chosen for AimStart.
        EXPECT_EQ(ranged_anim_row(c.slot).loop, c.steady) << what;
    }
    EXPECT_EQ(fold_one_shot_phase(kRangedDrawing, 0), kRangedDrawStart);
    EXPECT_EQ(fold_one_shot_phase(kRangedQuickRelease, 4), kRangedRelease);
    EXPECT_EQ(fold_one_shot_phase(kRangedRecovery, 4), kRangedRelease);
    EXPECT_EQ(fold_one_shot_phase(kRangedRecovery, 0), kRangedRecovery);
    EXPECT_EQ(fold_one_shot_phase(kRangedReloading, 0), kRangedReloadStart);
    EXPECT_EQ(ranged_anim_id_by_slot(19), 0u);
    EXPECT_EQ(ranged_anim_id_by_slot(14), ranged_anim_id_by_slot(17)) << "one asset, two slots";
}

TEST(RemoteRangedAnimation, RelaxToAimFenceAndDedupeHoldPhasesBack) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    // AimStart plays the relax-to-aim transition; an Aiming state during it is held back.
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAimStart, 100)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(18));
    EXPECT_EQ(r.durationMs, 834u);
    f.bound();
    f.advance(400);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedAiming, 101)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(18));
    EXPECT_EQ(f.ranged().aim_transition_deferrals, 1u);
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-relax-to-aim-preserved");
    // After it the aim idle loops; the same steady state again only refreshes its ids.
    f.advance(500);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 101)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(4));
    EXPECT_NE(r.actionFlags & 0x8, 0);
    f.bound();
    const std::uint64_t started = r.actionStartMs;
    f.advance(300);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 102, 0, 1, 555)));
    EXPECT_EQ(r.actionStartMs, started) << "not restarted";
    EXPECT_EQ(r.visualEventId, 102u);
    EXPECT_EQ(r.actionServerMs, 555u);
    EXPECT_EQ(f.ranged().dedupe_hits, 1u);

    // The shot opens the release fence; later phases wait for it, the same shot is one visual, a
    // newer shot replaces it.
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(9));
    EXPECT_EQ(r.actionItemId, 11u);
    EXPECT_EQ(f.ranged().fence_until_ms, remote_tick_ms() + 1500 + 500);
    EXPECT_EQ(f.ranged().timeline_shot, 11u);
    f.bound();
    put(r.hand_edge_record, 7, std::uint32_t{7});
    put(r.hand_edge_record, 11, std::uint32_t{0x80000001u});
    r.hand_edge_record[39] = 7;
    f.advance(200);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelaxed, 104)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(9));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-release-fence-deferred-Relaxed");
    const std::uint32_t starts = f.ranged().animation_starts;
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    EXPECT_EQ(f.ranged().animation_starts, starts) << "the same shot";
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelease, 105, 12)));
    EXPECT_EQ(r.actionItemId, 12u) << "a newer shot";
    EXPECT_EQ(f.ranged().animation_starts, starts + 1);
    // Past the fence the relaxed idle plays; a Recovery without a shot is that idle too.
    f.bound();
    f.advance(2100);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelaxed, 106)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(2));
    EXPECT_EQ(f.ranged().fence_until_ms, 0u);

    // A refusal changes nothing; a dodge keeps the proxy; a hit reaction yields to an aim only.
    const std::uint32_t montage = r.montageId;
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedAiming, 107, 0, 2)));
    EXPECT_EQ(r.montageId, montage);
    r.actionType = kActionDodge;
    EXPECT_FALSE(f.apply(ranged_state(7, kRangedAiming, 108)));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"dodge-full-body-action-preserved");
    r.actionType = kActionHitReact;
    EXPECT_FALSE(f.apply(ranged_state(7, kRangedRelaxed, 109)));
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedAiming, 110)));
    EXPECT_EQ(r.actionType, kActionCombatStance);
    // Another player's state, no action id, no ranged weapon: not shown.
    MessageCopy<91> other = ranged_state(7, kRangedAiming, 111);
    put(other, 7, std::uint32_t{8});
    EXPECT_FALSE(f.apply(other));
    EXPECT_FALSE(f.apply(ranged_state(7, kRangedAiming, 0)));
    EXPECT_FALSE(f.apply(ranged_state(3, kRangedAiming, 112)));
}

// A ranged one-shot that ran its course leaves the proxy: the steady stance of the ranged sync
// follows it (left in place, it would count as still running and hold every stance back).
TEST(RemoteRangedAnimation, AFinishedOneShotHandsOverToTheSteadyStanceOfTheSync) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    UObject* mesh = f.placed_mesh();
    ASSERT_NE(mesh, nullptr);
    // The sync reports the bow in hand, drawn and held.
    MessageCopy<95>& sync = r.ranged_sync;
    put(sync, 7, std::uint32_t{7});
    put(sync, 11, std::uint32_t{40});
    sync[51] = 7;
    sync[52] = kRangedDrawHold;
    put(sync, 55, std::uint16_t{0x02});
    struct Case {
        std::uint8_t phase;
        bool transition;
        int slot;
    };
    for (const Case c : {Case{kRangedDrawStart, false, 8}, Case{kRangedEquipped, true, 0}}) {
        reset_remote_action_state(f.ctx, r);
        ASSERT_TRUE(f.apply(ranged_state(7, c.phase, 41 + c.slot), c.transition));
        ASSERT_EQ(r.montageId, ranged_anim_id_by_slot(c.slot));
        f.bound();
        f.advance(r.durationMs + 50);
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(6)) << "the drawn idle after slot " << c.slot;
        EXPECT_NE(r.actionFlags & 0x8, 0);
        EXPECT_TRUE(r.visualPending);
        EXPECT_EQ(f.ranged().resolved.phase, kRangedDrawHold);
    }
}

// The relax-to-aim transition whose asset is gone when it is bound goes back to the ranged
// presentation as an AimStart of the aim, and plays once the asset is loaded again.
TEST(RemoteRangedAnimation, ARelaxToAimThatCannotBeBoundIsQueuedAgainAsAnAimStart) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    UObject* mesh = f.placed_mesh();
    ASSERT_NE(mesh, nullptr);
    put(r.ranged_sync, 7, std::uint32_t{7});
    r.ranged_sync[51] = 7;
    r.ranged_sync[52] = kRangedAiming;
    put(r.ranged_sync, 55, std::uint16_t{0x02});
    r.ranged_state = ranged_state(7, kRangedAiming, 60);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAimStart, 60)));
    const std::uint32_t aim_id = ranged_anim_id_by_slot(18);
    ASSERT_EQ(r.montageId, aim_id);
    ASSERT_TRUE(r.visualPending);

    // The engine dropped the transition before the binding.
    f.presentation.ranged_cache.entries[18] = {};
    EXPECT_FALSE(bind_remote_action(f.ctx, r, mesh));
    EXPECT_FALSE(r.visualPending);
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-aim-transition-playback-rearmed");
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-montage-not-loaded");
    EXPECT_EQ(r.aim_start_state[40], kRangedAimStart);
    EXPECT_EQ(r.aim_start_state[39], 7);
    EXPECT_NE(r.aimStartMs, 0u);

    // It waits for the asset, then plays.
    update_remote_ranged_edges(f.ctx, r, remote_tick_ms());
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-aim-transition-waiting-asset");
    for (int i = 0; i < 3; ++i) {
        f.advance(100);
        preload_ranged_visual_classes(f.ctx, r);
    }
    ASSERT_NE(cached_ranged_anim(f.presentation.ranged_cache, 18), nullptr);
    update_remote_ranged_edges(f.ctx, r, remote_tick_ms());
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-aim-transition-edge-replayed");
    EXPECT_EQ(r.montageId, aim_id);
    EXPECT_TRUE(r.visualPending);
    EXPECT_TRUE(bind_remote_action(f.ctx, r, mesh));

    // Any other bow action that cannot be bound is not queued again.
    reset_ranged_record(r.aim_start_state);
    r.aimStartMs = 0;
    f.presentation.ranged_cache.entries[6] = {};
    start_action(f, kActionCombatStance, 2, 7, 61, ranged_anim_id_by_slot(6), 1000);
    sync_action_binding(f.ctx, r);
    f.presentation.action_stages.ranged.clear();
    EXPECT_FALSE(bind_remote_action(f.ctx, r, mesh));
    EXPECT_EQ(r.aimStartMs, 0u);
    EXPECT_NE(f.presentation.action_stages.ranged, u"bow-aim-transition-playback-rearmed");
}

TEST(RemoteRangedAnimation, ServerStartInsideTheWindowAndAStaleCacheEntry) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    const std::uint64_t now = remote_tick_ms();
    // 300 ms ahead: now. 100 ms back: a steady visual starts then, a one-shot only within 120 ms.
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelaxed, 1, 0, 1, now + 300)));
    EXPECT_EQ(r.actionStartMs, now);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 2, 0, 1, now - 100)));
    EXPECT_EQ(r.actionStartMs, now - 100);
    ASSERT_TRUE(f.apply(ranged_state(8, kRangedRelease, 3, 9, 1, now - 100)));
    EXPECT_EQ(r.actionStartMs, now - 100);
    ASSERT_TRUE(f.apply(ranged_state(8, kRangedReloadStart, 4, 0, 1, now - 200)));
    EXPECT_EQ(r.actionStartMs, now);
    // A 200 ms ahead start is taken as it is; the playback clock starts at 0 until then.
    ASSERT_TRUE(f.apply(ranged_state(8, kRangedLoaded, 5, 0, 1, now + 200)));
    EXPECT_EQ(r.actionStartMs, now + 200);
    EXPECT_EQ(action_elapsed_ms(r, now), 0u);

    // A cache entry that no longer names its animation is cleared and reloaded from its slot; the
    // mismatch names what it held: the object while it is still the slot's animation.
    UObject* held = f.presentation.ranged_cache.entries[4].object;
    f.presentation.ranged_cache.entries[4].id ^= 1;
    EXPECT_FALSE(f.apply(ranged_state(7, kRangedAiming, 6)));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"ranged-animation-cache-identity-mismatch");
    EXPECT_EQ(f.ranged().identity_rejects, 1u);
    EXPECT_EQ(f.ranged().last_mismatch_path, object_full_name_or_marker(held));
    EXPECT_EQ(describe_cached_ranged_anim(nullptr, 0x500000001ull, 4), u"stale-uobject-handle");
    EXPECT_EQ(describe_cached_ranged_anim(nullptr, 0, 4), u"null");
    EXPECT_EQ(f.ranged().preload_step, 4);
    for (int i = 0; i < 3; ++i) {
        f.advance(100);
        preload_ranged_visual_classes(f.ctx, r);
    }
    EXPECT_NE(cached_ranged_anim(f.presentation.ranged_cache, 4), nullptr);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedAiming, 6)));
}

// What stands before a ranged phase: a death keeps the proxy; a hit reaction yields only to the
// phases that interrupt it (AimStart to QuickRelease, the reloads), even to a refused one, which
// then leaves the proxy free.
TEST(RemoteRangedAnimation, ADeathKeepsTheProxyAndAHitReactionYieldsToTheInterruptingPhases) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    const auto hit = [&](std::uint8_t type) {
        reset_remote_action_state(f.ctx, r);
        r.actionType = type;
        r.visualActive = true;
        r.montageId = 1234;
    };
    hit(kActionDeath);
    EXPECT_FALSE(f.apply(ranged_state(8, kRangedAiming, 10)));
    EXPECT_EQ(r.actionType, kActionDeath);
    EXPECT_EQ(r.montageId, 1234u);

    struct Case {
        std::uint8_t phase;
        bool interrupts;
    };
    const Case cases[] = {{kRangedRelaxed, false}, {kRangedAimStart, true},  {kRangedQuickRelease, true},
                          {kRangedRecovery, false}, {kRangedReloadStart, true}, {kRangedReloading, true},
                          {kRangedLoaded, false}};
    std::uint32_t action = 20;
    for (const Case& c : cases) {
        hit(kActionHitReact);
        const std::string what = "phase " + std::to_string(c.phase);
        const std::uint32_t shot = c.phase == kRangedQuickRelease || c.phase == kRangedRecovery ? 5 : 0;
        EXPECT_EQ(f.apply(ranged_state(8, c.phase, ++action, shot)), c.interrupts) << what;
        EXPECT_EQ(r.actionType != kActionHitReact, c.interrupts) << what;
        EXPECT_EQ(r.actionWeapon, c.interrupts ? 8 : 0) << what;
    }
    // A refused aim still ends the hit reaction.
    hit(kActionHitReact);
    f.presentation.action_stages.ranged.clear();
    EXPECT_TRUE(f.apply(ranged_state(8, kRangedAiming, ++action, 0, 2)));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"active-ranged-phase-interrupted-hit-react");
    EXPECT_EQ(r.actionType, 0);
    EXPECT_FALSE(r.visualActive || r.visualPending);
    EXPECT_EQ(r.montageId, 0u);
}

// Equipped or Unequipped without the equipment transition, and a cancel, give a ranged stance's
// proxy back to the ground; a cancel is remembered as the last applied state, and a bow's cancel
// also ends its release fence and forgets the arrow timeline.
TEST(RemoteRangedAnimation, EquipWithoutTransitionAndCancelGiveTheProxyBack) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    const auto restored = [&] { return r.actionType == 0 && !r.visualPending && !r.visualActive && r.montageId == 0; };
    struct Case {
        std::uint8_t weapon, phase;
        std::uint8_t playing_weapon;  // of the stance on the proxy
        bool given_back;
    };
    const Case cases[] = {{7, kRangedEquipped, 7, true},   {8, kRangedUnequipped, 8, true}, {7, kRangedEquipped, 1, false},
                          {7, kRangedCancelled, 7, true},  {8, kRangedCancelled, 8, true}};
    std::uint32_t action = 40;
    for (const Case& c : cases) {
        const std::string what = "weapon " + std::to_string(c.weapon) + " phase " + std::to_string(c.phase) + " over weapon " +
                                 std::to_string(c.playing_weapon);
        if (c.playing_weapon == 1) {
            reset_remote_action_state(f.ctx, r);
            start_action(f, kActionCombatStance, 2, 1, ++action, 777, 1000);
        } else {
            ASSERT_TRUE(f.apply(ranged_state(c.playing_weapon, kRangedRelaxed, ++action))) << what;
            f.bound();
        }
        ++action;
        EXPECT_TRUE(f.apply(ranged_state(c.weapon, c.phase, action, 3))) << what;
        EXPECT_EQ(restored(), c.given_back) << what;
        if (c.phase == kRangedCancelled) {
            const std::uint32_t expected[3] = {action, 3, 0};
            EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(f.ranged().last_applied))) << what;
        }
    }

    // A bow shot's fence and timeline end with the bow's cancel.
    MessageCopy<91> release = ranged_state(7, kRangedRelease, 90, 11);
    put(release, 59, std::uint16_t{2});
    ASSERT_TRUE(f.apply(release));
    ASSERT_NE(f.ranged().fence_until_ms, 0u);
    ASSERT_EQ(f.ranged().timeline_shot, 11u);
    ASSERT_TRUE(f.ranged().next_arrow);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedCancelled, 91)));
    MessageCopy<91> at_rest{};
    reset_ranged_record(at_rest);
    EXPECT_EQ(f.ranged().fence_until_ms, 0u);
    EXPECT_EQ(f.ranged().fence_state, at_rest);
    EXPECT_EQ(f.ranged().timeline_shot, 0u);
    EXPECT_EQ(f.ranged().timeline_release_ms, 0u);
    EXPECT_FALSE(f.ranged().next_arrow);
}

// The one-shot memory holds back a one-shot already started for the same path, weapon, folded
// phase, equipment transition and shot (or, without a shot, action), even after another visual
// replaced it.
TEST(RemoteRangedAnimation, TheOneShotMemoryKeysFoldedPhaseTransitionAndShot) {
    RangedMagicFixture f;
    struct Case {
        const char* what;
        std::uint32_t base_shot;
        std::uint8_t phase;
        bool same_action, new_shot, transition;
        bool started;
    };
    const Case cases[] = {
        {"quick release of the shot", 9, kRangedQuickRelease, false, false, false, false},
        {"recovery of the shot", 9, kRangedRecovery, false, false, false, false},
        {"release of a new shot", 9, kRangedRelease, false, true, false, true},
        {"release of the shot with the transition", 9, kRangedRelease, false, false, true, true},
        {"release without a shot, same action", 0, kRangedRelease, true, false, false, false},
        {"release without a shot, new action", 0, kRangedRelease, false, false, false, true},
        {"reloading after its start", 0, kRangedReloading, true, false, false, false},
    };
    std::uint32_t action = 100, shot = 0;
    for (const Case& c : cases) {
        action += 10;
        shot += 10;
        const std::uint32_t base_shot = c.base_shot != 0 ? shot : 0;
        const std::uint8_t base_phase = c.phase == kRangedReloading ? kRangedReloadStart : kRangedRelease;
        ASSERT_TRUE(f.apply(ranged_state(8, base_phase, action, base_shot))) << c.what;
        ASSERT_TRUE(f.apply(ranged_state(8, kRangedLoaded, action + 1))) << c.what;  // replaces it
        ASSERT_EQ(f.record.montageId, ranged_anim_id_by_slot(17)) << c.what;
        const std::uint32_t starts = f.ranged().animation_starts;
        const std::uint32_t probe_shot = base_shot == 0 ? 0 : base_shot + (c.new_shot ? 1 : 0);
        EXPECT_TRUE(f.apply(ranged_state(8, c.phase, c.same_action ? action : action + 2, probe_shot), c.transition)) << c.what;
        EXPECT_EQ(f.ranged().animation_starts, starts + (c.started ? 1 : 0)) << c.what;
    }
}

// A one-shot playing for its visual event is not started again by the same state, even when the
// weapon coming into the hand made the presentation forget its one-shot memory; a new shot of the
// same event starts.
TEST(RemoteRangedAnimation, ThePlayingOneShotOfAnEventIsKeptAndANewShotOfItStarts) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedEquipped, 50), true));
    ASSERT_EQ(r.montageId, ranged_anim_id_by_slot(0));
    f.bound();
    const std::uint64_t started = r.actionStartMs;
    reset_remote_ranged_one_shot(f.ctx, r);  // the draw edge of the same equip
    f.advance(300);
    const std::uint32_t starts = f.ranged().animation_starts;
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedEquipped, 50), true));
    EXPECT_EQ(f.ranged().animation_starts, starts);
    EXPECT_EQ(r.actionStartMs, started);
    EXPECT_TRUE(r.visualActive);

    ASSERT_TRUE(f.apply(ranged_state(8, kRangedRelease, 60, 9)));
    f.bound();
    f.advance(100);
    EXPECT_TRUE(f.apply(ranged_state(8, kRangedRelease, 60, 10)));
    EXPECT_EQ(r.actionItemId, 10u);
    EXPECT_EQ(f.ranged().animation_starts, starts + 2);
}

// The bow shot on the proxy holds other phases back while it plays even when its fence is gone
// (no hand edge of the player keeps it): a newer shot replaces it, and after its duration the
// next phase plays.
TEST(RemoteRangedAnimation, TheBowShotPlayingHoldsPhasesBackWithoutItsFence) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    f.bound();
    f.advance(200);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelaxed, 104)));
    EXPECT_EQ(f.ranged().fence_until_ms, 0u) << "no hand edge keeps the fence";
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-release-deferred-Relaxed");
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(9));
    EXPECT_EQ(f.ranged().release_deferrals, 1u);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedQuickRelease, 105, 12)));
    EXPECT_EQ(r.actionItemId, 12u);
    f.bound();
    f.advance(1500);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelaxed, 106)));
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(2));
}

// A started visual takes the whole slot: what the state gives, the chosen action and phase, the
// longer of the table's and the state's length for a one-shot, the arrival time, and nothing of
// the action it replaced.
TEST(RemoteRangedAnimation, AStartedVisualWritesTheWholeSlot) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    struct Case {
        std::uint8_t weapon, phase;
        bool transition;
        std::uint32_t shot, length;
        std::uint8_t action, action_phase;
        std::uint32_t duration;
        bool steady;
        const char16_t* status;
    };
    const Case cases[] = {
        {8, kRangedRecovery, false, 6, 900, kActionAttack, 5, 900, false, u"animation-queued-Recovery"},
        {8, kRangedRelease, false, 7, 100, kActionAttack, 3, 500, false, u"animation-queued-Release"},
        {8, kRangedLoaded, false, 0, 90000, kActionCombatStance, 2, 6000, true, u"animation-queued-Loaded"},
        {8, kRangedUnequipped, true, 0, 0, kActionEquip, 7, 1667, false, u"animation-queued-Unequipped"},
        {7, kRangedEquipped, true, 0, 0, kActionEquip, 1, 2433, false, u"animation-queued-Equipped"},
    };
    std::uint32_t action = 30;
    for (const Case& c : cases) {
        const std::string what = "weapon " + std::to_string(c.weapon) + " phase " + std::to_string(c.phase);
        reset_remote_action_state(f.ctx, r);
        r.actionType = kActionHitReact;
        r.actionStance = 3;
        r.actionAttackCount = 2;
        r.hitReactionKind = 4;
        r.visualSegmentStart = 0.2f;
        r.visualSegmentEnd = 0.5f;
        r.recoveryToLocomotion = r.endPhaseReached = true;
        f.advance(50);
        const std::uint64_t now = remote_tick_ms();
        MessageCopy<91> s = ranged_state(c.weapon, c.phase, ++action, c.shot, 1, now - 100);
        put(s, 35, c.length);
        s[43] = 5;
        f.presentation.action_stages.ranged.clear();
        ASSERT_TRUE(f.apply(s, c.transition)) << what;
        EXPECT_EQ(f.presentation.action_stages.ranged, c.status) << what;
        EXPECT_EQ(r.actionType, c.action) << what;
        EXPECT_EQ(r.phase, c.action_phase) << what;
        EXPECT_EQ(r.actionWeapon, c.weapon) << what;
        EXPECT_EQ(r.actionInteraction, 5) << what;
        EXPECT_EQ(r.actionId, action) << what;
        EXPECT_EQ(r.visualEventId, action) << what;
        EXPECT_EQ(r.durationMs, c.duration) << what;
        EXPECT_EQ(r.actionItemId, c.shot) << what;
        EXPECT_EQ(r.actionVisual, c.phase) << what;
        EXPECT_EQ(r.actionServerMs, now - 100) << what;
        EXPECT_EQ(r.actionStartMs, now - 100) << what;
        EXPECT_EQ(r.actionReceivedMs, now) << what;
        EXPECT_EQ((r.actionFlags & 0x8) != 0, c.steady) << what;
        EXPECT_TRUE(r.visualPending && !r.visualActive) << what;
        EXPECT_EQ(r.actionStance, 0) << what;
        EXPECT_EQ(r.actionAttackCount, 0) << what;
        EXPECT_EQ(r.hitReactionKind, 0) << what;
        EXPECT_EQ(r.visualSegmentStart, 0.0f) << what;
        EXPECT_EQ(r.visualSegmentEnd, 0.0f) << what;
        EXPECT_FALSE(r.recoveryToLocomotion || r.endPhaseReached) << what;
    }
}

// The steady stance of the ranged sync: a full-body visual or a running ranged one-shot keeps the
// proxy; a sync of another player or without the weapon in hand gives nothing; else the sync's
// phase folded to a steady one plays, with its shot only when it was steady already.
TEST(RemoteRangedAnimation, TheSyncsSteadyStanceFoldsItsPhase) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    const auto sync = [&](std::uint8_t weapon, std::uint8_t phase, std::uint32_t action, std::uint32_t shot, float drawn,
                          std::uint64_t server_ms = 0, std::uint16_t flags = 0x02, std::uint32_t player = 7) {
        MessageCopy<95>& s = r.ranged_sync;
        s.fill(0);
        put(s, 7, player);
        put(s, 11, action);
        put(s, 15, shot);
        put(s, 27, server_ms);
        s[51] = weapon;
        s[52] = phase;
        s[53] = 3;
        put(s, 55, flags);
        put(s, 67 + 24, drawn);
    };
    struct Case {
        const char* what;
        std::uint8_t weapon, phase;
        std::uint32_t action, shot;
        float drawn;
        int slot;
        std::uint8_t shown_phase;
        std::uint32_t shown_action, shown_shot;
    };
    const Case cases[] = {
        {"bow notched", 7, kRangedNotched, 10, 0, 0.0f, 2, kRangedRelaxed, 10, 0},
        {"crossbow notch start", 8, kRangedNotchStart, 11, 0, 0.0f, 14, kRangedAiming, 11, 0},
        {"bow aim start", 7, kRangedAimStart, 12, 0, 0.0f, 4, kRangedAiming, 12, 0},
        {"bow drawing, drawn", 7, kRangedDrawing, 13, 0, 0.5f, 6, kRangedDrawHold, 13, 0},
        {"bow draw start, not drawn", 7, kRangedDrawStart, 14, 0, 0.05f, 4, kRangedAiming, 14, 0},
        {"crossbow reloading", 8, kRangedReloading, 15, 0, 0.0f, 17, kRangedLoaded, 15, 0},
        {"bow release of a shot", 7, kRangedRelease, 16, 5, 0.0f, 2, kRangedRelaxed, 16, 0},
        {"crossbow equipped", 8, kRangedEquipped, 17, 0, 0.0f, 12, kRangedRelaxed, 17, 0},
        {"bow aiming with a shot", 7, kRangedAiming, 18, 6, 0.0f, 4, kRangedAiming, 18, 6},
        {"crossbow loaded without an action", 8, kRangedLoaded, 0, 0, 0.0f, 17, kRangedLoaded, 1, 0},
    };
    for (const Case& c : cases) {
        reset_remote_action_state(f.ctx, r);
        const std::uint64_t now = remote_tick_ms();
        sync(c.weapon, c.phase, c.action, c.shot, c.drawn, now - 100);
        EXPECT_TRUE(remote_ranged_animation_blocked(f.ctx, r, false, 0)) << c.what;
        EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(c.slot)) << c.what;
        EXPECT_EQ(r.actionVisual, c.shown_phase) << c.what;
        EXPECT_EQ(r.actionId, c.shown_action) << c.what;
        EXPECT_EQ(r.actionItemId, c.shown_shot) << c.what;
        EXPECT_EQ(r.actionInteraction, 3) << c.what;
        EXPECT_EQ(r.actionStartMs, now - 100) << c.what << ": the sync's server time";
        f.advance(20);
    }

    // Nothing to show: another player's sync, or the weapon not in hand.
    reset_remote_action_state(f.ctx, r);
    sync(7, kRangedAiming, 20, 0, 0.0f, 0, 0x01);
    EXPECT_FALSE(remote_ranged_animation_blocked(f.ctx, r, false, 0));
    sync(7, kRangedAiming, 20, 0, 0.0f, 0, 0x02, 8);
    EXPECT_FALSE(remote_ranged_animation_blocked(f.ctx, r, false, 0));
    EXPECT_EQ(r.montageId, 0u);

    // A full-body visual or a ranged one-shot keeps the proxy.
    sync(7, kRangedAiming, 21, 0, 0.0f);
    r.actionType = kActionDodge;
    r.visualActive = true;
    EXPECT_TRUE(remote_ranged_animation_blocked(f.ctx, r, false, 0));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"critical-full-body-action-preserved");
    EXPECT_EQ(r.actionType, kActionDodge);
    reset_remote_action_state(f.ctx, r);
    ASSERT_TRUE(f.apply(ranged_state(8, kRangedReloadStart, 22)));
    EXPECT_TRUE(remote_ranged_animation_blocked(f.ctx, r, false, 0));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"one-shot-ranged-animation-running");
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(16));
}

// Resuming the aim after a shot: the player's last bow state, still aiming or releasing the shot
// asked about, comes back as Aiming without its shot or length; else the sync. Either starts now.
TEST(RemoteRangedAnimation, AResumedAimTakesTheLastBowStateAndStartsNow) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    struct Case {
        const char* what;
        std::uint8_t last_phase;
        std::uint32_t last_shot, asked_shot;
        std::uint8_t last_weapon;
        bool from_last;
    };
    const Case cases[] = {
        {"aim start", kRangedAimStart, 0, 0, 7, true},
        {"aiming", kRangedAiming, 4, 0, 7, true},
        {"release of the shot", kRangedRelease, 9, 9, 7, true},
        {"recovery of the shot", kRangedRecovery, 9, 9, 7, true},
        {"release of another shot", kRangedRelease, 9, 8, 7, false},
        {"release, no shot asked", kRangedQuickRelease, 9, 0, 7, false},
        {"relaxed", kRangedRelaxed, 0, 0, 7, false},
        {"crossbow aiming", kRangedAiming, 0, 0, 8, false},
    };
    std::uint32_t action = 300;
    for (const Case& c : cases) {
        reset_remote_action_state(f.ctx, r);
        const std::uint64_t now = remote_tick_ms();
        MessageCopy<95>& s = r.ranged_sync;
        s.fill(0);
        put(s, 7, std::uint32_t{7});
        put(s, 11, ++action);
        put(s, 27, now - 100);
        s[51] = 7;
        s[52] = kRangedDrawHold;
        put(s, 55, std::uint16_t{0x02});
        r.ranged_state = ranged_state(c.last_weapon, c.last_phase, ++action, c.last_shot, 1, now - 100);
        put(r.ranged_state, 35, std::uint32_t{4000});
        EXPECT_TRUE(remote_ranged_animation_blocked(f.ctx, r, true, c.asked_shot)) << c.what;
        EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(c.from_last ? 4 : 6)) << c.what;
        EXPECT_EQ(r.actionId, c.from_last ? action : action - 1) << c.what;
        EXPECT_EQ(r.actionItemId, 0u) << c.what;
        EXPECT_EQ(r.actionServerMs, 0u) << c.what;
        EXPECT_EQ(r.actionStartMs, now) << c.what;
        f.advance(20);
    }
}

// The fence keeps the state of the shot it holds: another state of that shot waits behind it even
// after the next draw made the presentation forget its one-shot memory; a newer shot does not.
TEST(RemoteRangedAnimation, TheFenceKnowsItsShotWhenTheOneShotMemoryIsGone) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    put(r.hand_edge_record, 7, std::uint32_t{7});
    put(r.hand_edge_record, 11, std::uint32_t{0x80000001u});
    r.hand_edge_record[39] = 7;
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    f.bound();
    reset_remote_ranged_one_shot(f.ctx, r);
    f.advance(200);
    const std::uint32_t starts = f.ranged().animation_starts;
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRecovery, 104, 11)));
    EXPECT_EQ(f.ranged().animation_starts, starts);
    EXPECT_EQ(f.presentation.action_stages.ranged, u"bow-release-fence-deferred-Recovery");
    EXPECT_EQ(r.actionId, 103u);
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedRelease, 105, 12)));
    EXPECT_EQ(r.actionItemId, 12u);
    EXPECT_EQ(f.ranged().animation_starts, starts + 1);
}

// A bow release that starts playing restarts its clock and opens its release fence from then, for
// its duration and 250 ms more, counted once; a bow action other than the release opens none.
TEST(RemoteRangedAnimation, ABowReleaseOpensItsFenceWhenItsVisualStarts) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    UObject* mesh = f.placed_mesh();
    ASSERT_NE(mesh, nullptr);
    const auto play = [&] {
        for (int i = 0; i < 6 && !r.visualActive; ++i) {
            f.advance(16);
            ++f.ctx.mod_tick;
            if (!bind_remote_action(f.ctx, r, mesh)) break;
        }
        return r.visualActive;
    };
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    ASSERT_EQ(r.montageId, ranged_anim_id_by_slot(9));
    f.advance(400);
    ASSERT_TRUE(play()) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    const std::uint64_t now = remote_tick_ms();
    EXPECT_EQ(r.actionStartMs, now);
    EXPECT_EQ(f.ranged().fence_start_ms, now);
    EXPECT_EQ(f.ranged().fence_until_ms, now + r.durationMs + 250);
    EXPECT_EQ(f.ranged().release_activation_rebases, 1u);

    // The relaxed idle (looped) and a reload (not the release) leave the fence as it is.
    for (const std::uint8_t phase : {kRangedRelaxed, kRangedReloadStart}) {
        f.advance(3000);
        ASSERT_TRUE(f.apply(ranged_state(7, phase, 104 + phase)));
        sync_action_binding(f.ctx, r);
        const std::uint64_t until = f.ranged().fence_until_ms;
        ASSERT_TRUE(play()) << static_cast<int>(phase);
        EXPECT_EQ(f.ranged().fence_until_ms, until) << static_cast<int>(phase);
    }
    EXPECT_EQ(f.ranged().release_activation_rebases, 1u);
}

// A bow release still waiting to be bound when its time ran out starts again from now, its fence
// from now for its duration and 500 ms more, counted as a late start.
TEST(RemoteRangedAnimation, AnExpiredReleaseStartsAgainWithItsFence) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    UObject* mesh = f.placed_mesh();
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 103, 11)));
    ASSERT_EQ(r.montageId, ranged_anim_id_by_slot(9));
    const std::uint32_t duration = r.durationMs;
    ASSERT_GT(duration, 0u);
    f.advance(duration + 100);
    apply_remote_animation(f.ctx, r, mesh, 0.0, false);
    const std::uint64_t now = remote_tick_ms();
    EXPECT_EQ(f.ranged().release_late_starts, 1u) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    EXPECT_EQ(f.ranged().fence_start_ms, now);
    EXPECT_EQ(f.ranged().fence_until_ms, now + duration + 500);
    EXPECT_EQ(f.ranged().release_activation_rebases, 0u);
}

}  // namespace
