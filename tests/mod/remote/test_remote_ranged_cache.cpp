// A remote player's ranged animation cache and preload, magic assets, default ranged state and edges.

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

// The default ranged state copy (type 41: weapon word 7, flag byte 0x80, direction x 1.0, all else
// zero) that a record starts with and the hand-edge fence returns to.
TEST(RemoteRangedDefaults, StoredCopiesAndTheHandEdgeFenceResetToTheDefaultRangedState) {
    MessageCopy<91> expected{};
    std::memcpy(expected.data(), "QAVO", 4);
    expected[4] = 38;
    expected[6] = 41;
    expected[39] = 7;
    expected[45] = 0x80;
    const float one = 1.0f;
    std::memcpy(expected.data() + 75, &one, 4);
    MessageCopy<91> copy;
    copy.fill(0xAB);
    reset_ranged_record(copy);
    EXPECT_EQ(copy, expected);
    const RemotePlayerState fresh;
    EXPECT_EQ(fresh.ranged_state, expected);
    EXPECT_EQ(fresh.aim_start_state, expected);
    for (const MessageCopy<91>& queued : fresh.bow_release_queue) EXPECT_EQ(queued, expected);

    RemoteFixture f("enet");
    RangedPresentation& p = f.ctx.state(f.record).ranged;
    p.fence_state = ranged_state(8, kRangedRelease, 29, 44);
    p.fence_start_ms = 5;
    p.fence_until_ms = 9;
    reset_ranged_hand_edge_template(f.ctx, f.record);
    EXPECT_EQ(p.fence_state, expected);
    EXPECT_EQ(p.fence_start_ms, 0u);
    EXPECT_EQ(p.fence_until_ms, 0u);
}

// The magic assets are checked once a tick for all proxies: an asset the collector took between
// ticks is missed in the next tick.
TEST(RemoteMagicAssets, AnAssetCollectedBetweenTicksIsMissedInTheNextTick) {
    RangedMagicFixture f;
    MagicAssetCache& cache = f.presentation.magic_assets;
    f.ctx.engine_tick = 10;
    preload_magic_assets(f.ctx);
    UObject* burn = cache.burn;
    ASSERT_TRUE(is_live_object(burn));
    burn->MarkAsGarbage();
    RC::Unreal::Engine::collect_garbage();
    ++f.ctx.engine_tick;
    f.advance(40);
    preload_magic_assets(f.ctx);
    EXPECT_NE(cache.burn, burn);
}

// The rune sequences found whole answer the rest of their engine tick only: a sequence collected
// between ticks is missed in the next tick, and an unknown tick (0) answers nothing.
TEST(RemoteMagicAssets, RuneSequencesFoundLiveAnswerOnlyTheirTick) {
    struct Case {
        const char* name;
        std::uint64_t first_tick, next_tick;
    };
    for (const Case& c : {Case{"next tick", 10, 11}, Case{"no tick", 0, 0}}) {
        SCOPED_TRACE(c.name);
        RangedMagicFixture f;
        MagicAssetCache& cache = f.presentation.magic_assets;
        f.ctx.engine_tick = c.first_tick;
        ASSERT_TRUE(preload_rune_cast_sequences(f.ctx));
        UObject* ready = cache.runes[kRuneReadyRow];
        ready->MarkAsGarbage();
        RC::Unreal::Engine::collect_garbage();
        f.ctx.engine_tick = c.next_tick;
        EXPECT_FALSE(preload_rune_cast_sequences(f.ctx)) << "the lost sequence is missed";
    }
}

// The ranged cache's paths are read once a tick for every player: an entry that changes within the
// tick is checked again at once.
TEST(RemoteRangedAnimation, CacheEntriesCheckedOnceATickStillCatchAChangeInTheTick) {
    RangedMagicFixture f;
    RangedAnimationCache& cache = f.presentation.ranged_cache;
    f.ctx.engine_tick = 10;
    preload_ranged_visual_classes(f.ctx, f.record);
    ASSERT_EQ(f.ranged().identity_rejects, 0u);
    // Slot 4 now holds slot 5's animation, with a handle of its own.
    UObject* other = cache.entries[5].object;
    cache.entries[4] = {other, cache.entries[4].id, make_weak_object_handle(other)};
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(f.ranged().identity_rejects, 1u);
    EXPECT_EQ(f.ranged().last_mismatch_slot, 4);
    EXPECT_NE(cache.entries[4].object, other) << "cleared, or loaded again from its own path";
    EXPECT_NE(cached_ranged_anim(cache, 5), nullptr);
}

// The same check answers the other players of its tick only: an animation lost by the next tick
// is found then.
TEST(RemoteRangedAnimation, CacheCheckedInOneTickIsCheckedAgainTheNext) {
    RangedMagicFixture f;
    RangedAnimationCache& cache = f.presentation.ranged_cache;
    f.ctx.engine_tick = 10;
    preload_ranged_visual_classes(f.ctx, f.record);
    ASSERT_TRUE(f.ranged().ready);
    // Lost to the collector: no entry is written.
    std::as_const(cache.entries)[7].object->MarkAsGarbage();
    ASSERT_FALSE(cache.entries.written());
    ++f.ctx.engine_tick;
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(f.ranged().identity_rejects, 1u);
    EXPECT_EQ(f.ranged().last_mismatch_slot, 7);
    EXPECT_FALSE(f.ranged().ready);
}

// The check that finds every entry valid answers the rest of its tick: reads and the tick's later
// checks leave that answer, a write takes it away until a check finds them valid again.
TEST(RemoteRangedAnimation, EntriesFoundValidAnswerTheirTickUntilOneIsWritten) {
    RangedMagicFixture f;
    RangedAnimationCache& cache = f.presentation.ranged_cache;
    EXPECT_TRUE(RangedAnimationCache{}.entries.written()) << "a new cache was never checked";
    f.ctx.engine_tick = 10;
    preload_ranged_visual_classes(f.ctx, f.record);
    ASSERT_TRUE(f.ranged().ready);
    EXPECT_EQ(cache.valid_tick, 10u);
    EXPECT_FALSE(cache.entries.written());
    EXPECT_NE(cached_ranged_anim(cache, 6), nullptr);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_FALSE(cache.entries.written()) << "reads and the tick's later checks leave the answer";
    const WeakObjectHandle same = std::as_const(cache.entries)[6].handle;
    cache.entries[6].handle = same;
    EXPECT_TRUE(cache.entries.written()) << "a write, even of the same value";
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_TRUE(f.ranged().ready);
    EXPECT_FALSE(cache.entries.written()) << "found valid again";
    // An entry that no longer names its animation, with no preload step due to load it again: the
    // check that cleared it gives no answer, so the tick's next check finds the slot empty too.
    cache.entries[6].id ^= 1;
    f.ranged().next_preload_ms = 1e18;
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(f.ranged().identity_rejects, 1u);
    EXPECT_FALSE(f.ranged().ready);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_FALSE(f.ranged().ready) << "answered valid with slot 6 empty";
    EXPECT_EQ(cached_ranged_anim(cache, 6), nullptr);
}

// The bow class and the preload assets found rooted and live in a tick answer the other players
// of that tick only for the same objects, and only while the bow class reference stays the same.
TEST(RemoteRangedAnimation, ClassAndAssetsFoundInATickAnswerOnlyTheSameObjects) {
    RangedMagicFixture f;
    RangedAnimationCache& cache = f.presentation.ranged_cache;
    f.ctx.engine_tick = 10;
    preload_ranged_visual_classes(f.ctx, f.record);
    ASSERT_TRUE(f.ranged().ready);
    ASSERT_NE(f.ranged().class_loaded, nullptr);

    // Another player of the same tick whose bow mesh is gone is not ready.
    RemotePlayerState other;
    other.player_id = 8;
    RangedPresentation& second = f.presentation.of(8).ranged;
    std::copy(std::begin(f.ranged().assets), std::end(f.ranged().assets), std::begin(second.assets));
    second.class_loaded = f.ranged().class_loaded;
    second.assets[0] = nullptr;
    preload_ranged_visual_classes(f.ctx, other);
    EXPECT_FALSE(second.ready);

    // A bow class reference dropped in the tick is looked up again.
    cache.bow_class = {};
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(static_cast<UObject*>(cache.bow_class.class_ptr), f.ranged().class_loaded);
    EXPECT_NE(cache.bow_class.handle, 0u);

    // An asset lost by the next tick is found then.
    UObject* quiver = f.ranged().assets[2];
    ASSERT_TRUE(is_live_object(quiver));
    quiver->MarkAsGarbage();
    ++f.ctx.engine_tick;
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_FALSE(f.ranged().ready);
}

// A cache entry found wrong by a state is cleared at once: the preload neither counts it a second
// time nor waits out a pending retry before loading that slot again.
TEST(RemoteRangedAnimation, AMismatchedEntryIsClearedAndReloadedAtTheNextPreload) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    UObject* held = f.presentation.ranged_cache.entries[4].object;
    f.presentation.ranged_cache.entries[4].id ^= 1;
    f.ranged().next_preload_ms = remote_now_ms() + 500.0;  // a failed step waiting for its retry
    ASSERT_FALSE(f.apply(ranged_state(7, kRangedAiming, 6)));
    ASSERT_EQ(f.ranged().identity_rejects, 1u);
    preload_ranged_visual_classes(f.ctx, r);
    EXPECT_EQ(f.ranged().identity_rejects, 1u);
    EXPECT_EQ(f.ranged().last_mismatch_path, object_full_name_or_marker(held));
    EXPECT_EQ(cached_ranged_anim(f.presentation.ranged_cache, 4), held) << "loaded again at once";
    EXPECT_TRUE(f.apply(ranged_state(7, kRangedAiming, 6)));
}

// A missing bow class is looked for again every 2 s through its path, and through the asset
// registry at most every 5 s; once it loads it is kept and the driver says so.
TEST(RemoteRangedAnimation, AMissingBowClassIsRetriedEvery2sAndFromTheRegistryEvery5s) {
    RemoteFixture f("enet");
    const std::u16string bow_class = u"/Game/VekMP/Animation/ABP_VekMPRemoteBowVisual.ABP_VekMPRemoteBowVisual_C";
    VekSim::sim_asset_gate(bow_class, true, 0);
    const RangedPresentation& p = f.ctx.state(f.record).ranged;
    struct Step {
        std::uint64_t advance_ms;
        int loads;  // refused loads of the class by then: its path and the registry
    };
    // 0: path and registry; 1000: nothing; 2100: path; 4100: path; 6100: path and registry.
    const Step steps[] = {{0, 2}, {1000, 2}, {1100, 3}, {2000, 4}, {2000, 6}};
    int at = 0;
    for (const Step& s : steps) {
        f.advance(s.advance_ms);
        at += static_cast<int>(s.advance_ms);
        preload_ranged_visual_classes(f.ctx, f.record);
        EXPECT_EQ(VekSim::sim_asset_gate_refusals(bow_class), s.loads) << "at " << at << " ms";
        EXPECT_EQ(p.class_loaded, nullptr);
        EXPECT_EQ(p.driver_stage, u"class-pending-reference-pose");
    }
    VekSim::sim_asset_gate(bow_class, false, 0);
    f.advance(2000);
    preload_ranged_visual_classes(f.ctx, f.record);
    ASSERT_NE(p.class_loaded, nullptr);
    EXPECT_EQ(p.class_loaded->GetName(), u"ABP_VekMPRemoteBowVisual_C");
    EXPECT_EQ(p.driver_stage, u"class-preloaded");
    EXPECT_EQ(p.class_retry_ms, 0.0);
}

// The preload's check clears the first entry that no longer names its animation, counts it once
// with what it held, and its next step, when due, loads that slot again.
TEST(RemoteRangedAnimation, ThePreloadClearsTheFirstWrongEntryAndLoadsItsSlotNext) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    RangedAnimationCache& cache = f.presentation.ranged_cache;
    struct Case {
        const char* what;
        int slot;
        enum { other_handle, no_handle, other_id } wrong;
        const char16_t* marker;  // null: the path of the object it held
    };
    const Case cases[] = {{"a handle of another object", 6, Case::other_handle, u"stale-uobject-handle"},
                          {"an id without a handle", 11, Case::no_handle, u"null"},
                          {"only the stored id wrong", 4, Case::other_id, nullptr}};
    std::uint32_t rejects = f.ranged().identity_rejects;
    for (const Case& c : cases) {
        UObject* held = cache.entries[c.slot].object;
        if (c.wrong == Case::other_id) {
            cache.entries[c.slot].id ^= 1u;
        } else {
            cache.entries[c.slot].handle = c.wrong == Case::other_handle ? make_weak_object_handle(cache.entries[c.slot + 1].object) : 0;
        }
        const std::u16string marker = c.marker != nullptr ? std::u16string(c.marker) : object_path_or_placeholder(held);
        f.ranged().next_preload_ms = remote_now_ms() + 500.0;  // the next step not due yet
        for (int call = 0; call < 2; ++call) {
            preload_ranged_visual_classes(f.ctx, r);
            EXPECT_EQ(f.ranged().identity_rejects, rejects + 1) << c.what << ", call " << call;
            EXPECT_EQ(f.ranged().last_mismatch_slot, c.slot) << c.what;
            EXPECT_EQ(f.ranged().last_mismatch_path, marker) << c.what;
            EXPECT_EQ(cache.entries[c.slot].object, nullptr) << c.what << ": cleared";
            EXPECT_EQ(cache.entries[c.slot].handle, 0u) << c.what;
            EXPECT_FALSE(f.ranged().ready) << c.what;
        }
        ++rejects;
        f.advance(600);
        preload_ranged_visual_classes(f.ctx, r);
        EXPECT_EQ(cached_ranged_anim(cache, c.slot), held) << c.what << ": loaded again";
        EXPECT_EQ(f.presentation.action_stages.ranged, u"visual-preload-progress") << c.what;
    }
}

// A slot's path that loads an animation of another path (a redirected asset) is not stored: it is
// counted with that path, the step waits 750 ms and tries the same slot again.
TEST(RemoteRangedAnimation, ALoadGivingAnotherPathIsCountedAndRetriedAfter750Ms) {
    RemoteFixture f("enet");
    const int slot = 3;
    UObject* elsewhere = RC::Unreal::NewObject(RC::Unreal::Engine::find_or_create_package(u"/Game/Elsewhere/Anims"),
                                               VekSim::find_class(u"/Script/Engine.AnimSequence"), RC::Unreal::FName(u"A_Man_Bow_N_Relax_Moving"));
    RC::Unreal::Engine::register_asset(std::u16string(ranged_anim_row(slot).path),
                                       [elsewhere](RC::Unreal::UPackage*, RC::Unreal::FName) { return elsewhere; });
    const RangedPresentation& p = f.ctx.state(f.record).ranged;
    const RangedAnimationCache& cache = f.presentation.ranged_cache;
    for (int i = 0; i < slot; ++i) {
        f.advance(100);
        preload_ranged_visual_classes(f.ctx, f.record);
    }
    ASSERT_EQ(p.preload_step, slot);
    f.advance(100);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(p.identity_rejects, 1u);
    EXPECT_EQ(p.last_mismatch_slot, slot);
    EXPECT_EQ(p.last_mismatch_path, u"/Game/Elsewhere/Anims.A_Man_Bow_N_Relax_Moving");
    EXPECT_EQ(cache.entries[slot].object, nullptr);
    EXPECT_EQ(p.preload_step, slot);
    EXPECT_EQ(f.presentation.action_stages.ranged, u"visual-preload-waiting");
    f.advance(100);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(p.identity_rejects, 1u) << "not tried again after 100 ms";
    f.advance(700);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_EQ(p.identity_rejects, 2u) << "tried again after 800 ms";
}

// A ranged mesh a player lost after a full pass is loaded again: the preload starts over from its
// first step after its last.
TEST(RemoteRangedAnimation, ALostMeshIsLoadedAgainByTheNextPass) {
    RangedMagicFixture f;
    ASSERT_TRUE(f.ranged().ready);
    const std::uint8_t passes = f.ranged().preload_passes;
    f.ranged().assets[2] = nullptr;  // the quiver
    for (int i = 0; i < kRangedPreloadSteps; ++i) {
        f.advance(100);
        preload_ranged_visual_classes(f.ctx, f.record);
    }
    EXPECT_TRUE(is_live_object(f.ranged().assets[2]));
    EXPECT_EQ(f.ranged().preload_passes, passes);
    f.advance(100);
    preload_ranged_visual_classes(f.ctx, f.record);
    EXPECT_TRUE(f.ranged().ready);
}

// The preload tells its caller whether the player's slot objects, as they stand after it, were
// found live in this engine tick: the equipment pass then takes them without a check of its own.
TEST(RemoteRangedAnimation, ThePreloadSaysWhetherTheSlotObjectsAreLiveInTheTick) {
    RangedMagicFixture f;
    f.ctx.engine_tick = 10;
    EXPECT_TRUE(preload_ranged_visual_classes(f.ctx, f.record));
    RemotePlayerState other;
    init_player_state(other, 8);  // no slot objects yet
    EXPECT_FALSE(preload_ranged_visual_classes(f.ctx, other));
    EXPECT_TRUE(preload_ranged_visual_classes(f.ctx, f.record));
    f.ctx.engine_tick = 0;
    EXPECT_FALSE(preload_ranged_visual_classes(f.ctx, f.record)) << "without an engine tick nothing is known of one";
}

}  // namespace

// A queued bow release leaves the queue only once the proxy plays that very edge: the same shot
// shown for another edge (a sync of the shot with another sequence) keeps it waiting; once the
// edge's own visual starts it is committed and the next edge moves up.
TEST(RemoteRangedEdges, AReleaseIsCommittedOnlyAsTheLastAppliedEdge) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    const std::u16string& stage = f.presentation.action_stages.ranged;
    const std::uint64_t now = remote_tick_ms();
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 29, 44)));  // the shot, under sequence 29
    ASSERT_EQ(r.actionItemId, 44u);
    r.bow_release_queue[0] = ranged_state(7, kRangedRelease, 30, 44);
    r.bow_release_queue[1] = ranged_state(7, kRangedRelease, 31, 45);
    r.bow_release_count = 2;
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_EQ(stage, u"bow-release-pending-edge-waiting-visual");
    EXPECT_EQ(r.bow_release_count, 2u);
    EXPECT_NE(r.lastConsumedShotId, 44u);

    // The edge's own visual: committed, the next edge moves up.
    reset_remote_action_state(f.ctx, r);
    reset_remote_ranged_one_shot(f.ctx, r);
    reset_ranged_hand_edge_template(f.ctx, r);
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_EQ(stage, u"bow-release-pending-edge-committed");
    EXPECT_EQ(r.bow_release_count, 1u);
    EXPECT_EQ(r.lastConsumedShotId, 44u);
    EXPECT_EQ(r.bow_release_queue[0][11], 31);
}

// The archery edges of a player offered once per tick: a draw edge within 3.5 s of its arrival is
// shown (forced), a later one dropped; a pending release goes first; a dodge replays nothing; the
// replay of the hand edge the equipment asked for happens only while the edge is newer than the
// ranged sync.
TEST(RemoteRangedEdges, DrawEdgesReleasesDodgesAndTheHandEdgeReplay) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    const std::u16string& stage = f.presentation.action_stages.ranged;
    const std::uint64_t now = remote_tick_ms();
    const auto draw_edge = [&](std::uint64_t arrived) {
        r.hand_edge_record = ranged_state(7, kRangedEquipped, 0x80000001u);
        put(r.hand_edge_record, 19, std::uint64_t{5000});
        r.handEdgeMs = arrived;
        r.equipmentTransitionPending = true;
    };
    draw_edge(now - 3501);
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_FALSE(r.equipmentTransitionPending);
    EXPECT_EQ(stage, u"equipment-transition-expired");
    EXPECT_FALSE(r.visualPending);
    draw_edge(now - 100);
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_FALSE(r.equipmentTransitionPending);
    EXPECT_TRUE(r.visualPending);
    EXPECT_EQ(r.actionType, kActionEquip);
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(0)) << "the bow's draw";

    // A pending release goes first; the draw edge waits for a later tick.
    reset_remote_action_state(f.ctx, r);
    r.bow_release_queue[0] = ranged_state(7, kRangedRelease, 30, 44);
    r.bow_release_count = 1;
    draw_edge(now);
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_TRUE(r.equipmentTransitionPending);
    EXPECT_TRUE(stage == u"bow-release-pending-edge-committed" || stage == u"bow-release-pending-edge-waiting-visual") << ascii_text(stage);
    r.bow_release_count = 0;
    reset_ranged_record(r.bow_release_queue[0]);

    // A dodge: nothing is replayed.
    reset_remote_action_state(f.ctx, r);
    r.actionType = kActionDodge;
    r.visualActive = true;
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_EQ(stage, u"dodge-full-body-action-preserved");
    EXPECT_TRUE(r.equipmentTransitionPending);
    EXPECT_EQ(r.actionType, kActionDodge);
    reset_remote_action_state(f.ctx, r);
    r.equipmentTransitionPending = false;
    reset_ranged_hand_edge_template(f.ctx, r);  // the shot's release fence

    // The replay asked for: an aim edge newer than the ranged sync is shown once.
    r.hand_edge_record = ranged_state(7, kRangedAiming, 0x80000002u);
    put(r.hand_edge_record, 19, std::uint64_t{6000});
    put(r.ranged_sync, 7, std::uint32_t{7});
    r.ranged_sync[51] = 7;
    put(r.ranged_sync, 19, std::uint64_t{5500});
    r.ranged_hand_refresh = true;
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_FALSE(r.ranged_hand_refresh);
    EXPECT_EQ(r.montageId, ranged_anim_id_by_slot(4)) << "the aim";
    // A later ranged sync makes an aim edge stale: the request is dropped, nothing replayed.
    reset_remote_action_state(f.ctx, r);
    put(r.ranged_sync, 19, std::uint64_t{7000});
    r.ranged_sync[52] = kRangedRelaxed;
    r.ranged_hand_refresh = true;
    update_remote_ranged_edges(f.ctx, r, now);
    EXPECT_FALSE(r.ranged_hand_refresh);
    EXPECT_NE(r.montageId, ranged_anim_id_by_slot(4));
}
