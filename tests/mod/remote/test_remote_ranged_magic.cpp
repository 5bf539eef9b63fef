// Bows, crossbows and spell casts of a remote player against the simulated game: which ranged
// animation a phase shows and the rules that hold a new phase back (full-body visuals, the
// relax-to-aim transition, the release fence, the same visual), the cast windows of the cast
// montages (cast-in, level loops, bridges, launch, terminal states), and the rune and ranged
// pose samples.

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

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;

template <std::size_t N, typename T>
void put(MessageCopy<N>& m, std::size_t at, T value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

// A ranged state of player 7 (type-41 layout).
MessageCopy<91> ranged_state(std::uint8_t weapon, std::uint8_t phase, std::uint32_t action, std::uint32_t shot = 0,
                             std::uint8_t kind = 1, std::uint64_t server_ms = 0) {
    MessageCopy<91> s{};
    reset_ranged_record(s);
    put(s, 7, std::uint32_t{7});
    put(s, 11, action);
    put(s, 15, shot);
    put(s, 27, server_ms);
    s[39] = weapon;
    s[40] = phase;
    s[41] = kind;
    return s;
}

// A cast state of player 7 (type-21 layout).
MessageCopy<96> cast_state(std::uint32_t cast, std::uint16_t spell, std::uint8_t phase, std::uint8_t level = 1, std::uint8_t status = 1) {
    MessageCopy<96> s{};
    reset_cast_record(s);
    put(s, 7, std::uint32_t{7});
    put(s, 11, cast);
    put(s, 35, spell);
    s[37] = phase;
    s[38] = status;
    s[41] = level;
    put(s, 44, 0.0f);
    return s;
}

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

class RangedMagicFixture : public RemoteFixture {
public:
    RangedMagicFixture() : RemoteFixture("enet") {
        ctx.local_pawn = world->pawn();
        // The 19 ranged animations, one preload step per 90 ms, and the magic assets.
        for (int i = 0; i < 60; ++i) {
            advance(100);
            preload_ranged_visual_classes(ctx, record);
            for (int k = 0; k < 3; ++k) {
                advance(40);
                preload_magic_assets(ctx);
            }
        }
        for (int slot = 0; slot < kRangedSlots; ++slot) EXPECT_NE(cached_ranged_anim(presentation.ranged_cache, slot), nullptr) << slot;
        for (int row = 0; row < kRuneSequences; ++row) EXPECT_NE(rune_sequence(presentation.magic_assets, row), nullptr) << row;
        EXPECT_NE(presentation.magic_assets.montage_ids[5], 0u);
        EXPECT_NE(presentation.magic_assets.alternate_ids[5], 0u);
    }
    bool apply(const MessageCopy<91>& s, bool transition = false) { return apply_remote_ranged_animation(ctx, record, s, transition); }
    bool cast(const MessageCopy<96>& s, bool chained = false) { return apply_remote_cast_animation(ctx, record, s.data(), chained); }
    RangedPresentation& ranged() { return presentation.of(7).ranged; }
    // The proxy placed by one snapshot and one tick: its character mesh (null without one).
    UObject* placed_mesh() {
        receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        tick(*this);
        return find_remote_proxy_character_mesh(static_cast<UObject*>(record.proxy_actor));
    }
    // The pass bound the pending visual: it plays from now.
    void bound() {
        record.visualPending = false;
        record.visualActive = true;
        record.actionStartMs = remote_tick_ms();
    }
};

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

TEST(RemoteCastAnimation, FireBallWindowsCastInLevelsBridgeAndLaunch) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    const std::uint32_t cast_montage = f.presentation.magic_assets.montage_ids[5];
    // Cast-in.
    ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
    EXPECT_EQ(r.actionType, kActionCast);
    EXPECT_EQ(r.phase, kPhaseCastStart);
    EXPECT_EQ(r.montageId, cast_montage);
    EXPECT_FLOAT_EQ(r.visualSegmentStart, 0.0f);
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 1.3333f);
    EXPECT_EQ(r.durationMs, 1333u);
    f.bound();
    // A charge during the cast-in waits; after it, level 2 loops 1.8 to 2.5 s in 700 ms.
    f.advance(500);
    EXPECT_TRUE(f.cast(cast_state(40, 5, 3, 2)));
    EXPECT_EQ(r.phase, kPhaseCastStart);
    f.advance(900);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 3, 2)));
    EXPECT_EQ(r.phase, 13);
    EXPECT_FLOAT_EQ(r.visualSegmentStart, 1.8f);
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 2.5f);
    EXPECT_EQ(r.durationMs, 700u);
    EXPECT_NE(r.actionFlags & 0x8, 0);
    f.bound();
    // Level 3 while the loop is at 2.2 s: a bridge from 2.2 to 3.5 s in 1300 ms, once.
    f.presentation.of(7).action.binding.position = 2.2f;
    ASSERT_TRUE(f.cast(cast_state(40, 5, 3, 3)));
    EXPECT_EQ(r.phase, kPhaseCastStart);
    EXPECT_NEAR(r.visualSegmentStart, 2.2f, 1e-5);
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 3.5f);
    EXPECT_EQ(r.durationMs, 1300u);
    EXPECT_EQ(r.actionFlags & 0x8, 0);
    EXPECT_EQ(r.actionInteraction, 2) << "a bridge";
    // The launch takes the alternate montage 0 to 1.33 s.
    f.bound();
    f.advance(1400);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 5, 3)));
    EXPECT_EQ(r.phase, kPhaseCastRelease);
    EXPECT_EQ(r.montageId, f.presentation.magic_assets.alternate_ids[5]);
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 1.33f);
    EXPECT_EQ(r.durationMs, 1330u);
    f.bound();
    // A new cast during the launch waits; Completed leaves the launch and ends the cast.
    EXPECT_TRUE(f.cast(cast_state(41, 5, 2)));
    EXPECT_TRUE(r.deferredVisualPending);
    EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-phase-deferred-behind-launch");
    EXPECT_EQ(r.visualEventId, 40u);
    EXPECT_TRUE(f.cast(cast_state(40, 5, 8)));
    EXPECT_EQ(r.phase, kPhaseCastRelease);
    EXPECT_EQ(f.presentation.of(7).cast.last_terminal_cast, 40u);
    const std::uint64_t launch_start = r.actionStartMs;
    EXPECT_TRUE(f.cast(cast_state(40, 5, 6)));
    EXPECT_EQ(r.actionStartMs, launch_start) << "a late phase of a finished cast is ignored";
    // A refusal of the deferred cast clears it at once.
    EXPECT_TRUE(f.cast(cast_state(41, 5, 2, 1, 2)));
    EXPECT_FALSE(r.deferredVisualPending);
    // Not shown: another player, no cast id, a spell without profile, magic replication off.
    MessageCopy<96> other = cast_state(42, 5, 2);
    put(other, 7, std::uint32_t{8});
    EXPECT_FALSE(f.cast(other));
    EXPECT_FALSE(f.cast(cast_state(0, 5, 2)));
    EXPECT_FALSE(f.cast(cast_state(42, 3, 2)));
    f.ctx.settings.magic_replication = false;
    EXPECT_FALSE(f.cast(cast_state(42, 5, 2)));
}

// What the terminal states do to the slot and the deferred state (each case starts from a fire
// ball, ice bolt or fire bolt cast the pass has bound), the cast states a moving player buffers and
// those a hit reaction holds back.
TEST(RemoteCastAnimation, TerminalStatesAndTheMovingBuffer) {
    enum class Then { Cleared, CastInKept, ReleaseKept, Untouched };
    struct Case {
        const char* what;
        std::uint16_t spell;
        bool releasing;              // the shown cast 40 is in its release
        std::uint32_t cast;          // of the terminal state
        std::uint8_t phase, status;  // of the terminal state
        bool latest_release;         // the stored latest state is cast 40's accepted release
        Then then;
        const char16_t* magic_stage;  // empty: not written
        std::uint32_t deferrals;
    } cases[] = {
        {"a cancel of the shown cast-in", 5, false, 40, 7, 1, false, Then::Cleared, u"", 0},
        {"a rejection of the shown cast-in", 5, false, 40, 2, 2, false, Then::Cleared, u"", 0},
        {"a cancel of another cast", 5, false, 41, 7, 1, false, Then::Untouched, u"", 0},
        {"a completed of the shown cast-in", 5, false, 40, 8, 1, false, Then::Cleared, u"", 0},
        {"an ice bolt completed while its release waits behind the cast-in", 7, false, 40, 8, 1, true, Then::CastInKept,
         u"remote-cast-terminal-deferred-behind-cast-in", 1},
        {"a fire bolt completed during its cast-in ends it", 2, false, 40, 8, 1, true, Then::Cleared, u"", 0},
        {"a completed of its release", 5, true, 40, 8, 1, false, Then::ReleaseKept, u"", 0},
        {"a completed of a newer cast during the release", 5, true, 41, 8, 1, false, Then::ReleaseKept,
         u"remote-newer-cast-terminal-deferred", 1},
        {"a completed of an older cast", 5, false, 39, 8, 1, false, Then::Untouched, u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(f.cast(cast_state(40, c.spell, 2)));
        f.bound();
        if (c.releasing) {
            f.advance(2100);
            ASSERT_TRUE(f.cast(cast_state(40, c.spell, 5, 1)));
            f.bound();
        }
        const std::uint8_t shown_phase = r.phase;
        const std::uint32_t shown_montage = r.montageId;
        if (c.latest_release) r.spell_cast_state = cast_state(40, c.spell, 5);
        f.presentation.action_stages.magic.clear();
        EXPECT_TRUE(f.cast(cast_state(c.cast, c.spell, c.phase, 1, c.status)));
        EXPECT_EQ(f.presentation.of(7).cast.last_terminal_cast, c.cast);
        EXPECT_EQ(f.presentation.of(7).cast.transition_deferrals, c.deferrals);
        EXPECT_EQ(f.presentation.action_stages.magic, c.magic_stage);
        if (c.then == Then::Cleared) {
            EXPECT_EQ(r.actionType, 0);
            EXPECT_EQ(r.phase, 0);
            EXPECT_EQ(r.visualEventId, 0u);
            EXPECT_EQ(r.montageId, 0u);
        } else {
            EXPECT_EQ(r.actionType, kActionCast);
            EXPECT_EQ(r.phase, shown_phase);
            EXPECT_EQ(r.visualEventId, 40u);
            EXPECT_EQ(r.montageId, shown_montage);
        }
        // A late release of a finished cast is ignored.
        if (c.then == Then::Cleared) {
            EXPECT_TRUE(f.cast(cast_state(c.cast, c.spell, 5)));
            EXPECT_EQ(r.actionType, 0);
        }
    }

    // A cancel forgets its own deferred state; another cast's stays.
    {
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        f.advance(1400);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 5)));
        f.bound();
        ASSERT_TRUE(f.cast(cast_state(41, 5, 2)));
        ASSERT_TRUE(r.deferredVisualPending);
        EXPECT_EQ(f.presentation.of(7).cast.transition_deferrals, 1u);
        // A third cast does not take the deferred place of the second.
        EXPECT_TRUE(f.cast(cast_state(42, 5, 2)));
        EXPECT_EQ(r.deferred_visual_state, cast_state(41, 5, 2));
        EXPECT_TRUE(f.cast(cast_state(42, 5, 7)));
        EXPECT_TRUE(r.deferredVisualPending);
        EXPECT_TRUE(f.cast(cast_state(41, 5, 7)));
        EXPECT_FALSE(r.deferredVisualPending);
        MessageCopy<96> reset{};
        reset_cast_record(reset);
        EXPECT_EQ(r.deferred_visual_state, reset);
        EXPECT_EQ(r.phase, kPhaseCastRelease) << "the launch plays on";
        // The pass chaining a newer cast's state is not deferred again.
        EXPECT_TRUE(f.cast(cast_state(43, 5, 2), true));
        EXPECT_FALSE(r.deferredVisualPending);
        EXPECT_EQ(r.visualEventId, 43u);
        EXPECT_EQ(r.phase, kPhaseCastStart);
    }

    // A hit reaction the proxy plays holds every cast state back.
    {
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        r.actionType = kActionHitReact;
        r.visualActive = true;
        EXPECT_FALSE(f.cast(cast_state(40, 5, 2)));
        EXPECT_FALSE(f.cast(cast_state(40, 5, 7)));
        EXPECT_EQ(r.actionType, kActionHitReact);
        EXPECT_EQ(f.presentation.of(7).cast.last_terminal_cast, 0u);
    }

    // A moving player's cast phases wait; its rejection does not.
    {
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        f.presentation.of(7).action.moving_cast = true;
        EXPECT_TRUE(f.cast(cast_state(40, 5, 2)));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-buffered-behind-moving-locomotion");
        EXPECT_EQ(r.actionType, 0);
        EXPECT_TRUE(f.cast(cast_state(40, 5, 3, 1, 2)));
        EXPECT_EQ(f.presentation.of(7).cast.last_terminal_cast, 40u) << "the rejection is taken";
    }
}

// The readied rune's idle between casts: refused with magic replication off, without a readied rune
// or a mesh; else it loops on the slot for 6167 ms under an id made of the loadout sequence's low 30
// bits with bit 30 set, and a second call while it plays starts nothing again.
TEST(RemoteCastAnimation, TheRuneReadyIdleLoopsUnderTheLoadoutsId) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    EXPECT_FALSE(apply_remote_rune_ready_animation(f.ctx, r, mesh)) << "no readied rune";
    put(r.weapon_loadout, 7, std::uint32_t{7});
    put(r.weapon_loadout, 11, std::uint32_t{0xC0000005u});
    put(r.weapon_loadout, 23, std::uint16_t{5});
    put(r.weapon_loadout, 27, std::uint16_t{2});
    EXPECT_FALSE(apply_remote_rune_ready_animation(f.ctx, r, nullptr));
    f.ctx.settings.magic_replication = false;
    EXPECT_FALSE(apply_remote_rune_ready_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.actionType, 0);
    f.ctx.settings.magic_replication = true;

    ASSERT_TRUE(apply_remote_rune_ready_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.actionType, kActionCombatStance);
    EXPECT_EQ(r.actionWeapon, 9);
    EXPECT_EQ(r.actionId, 0x40000005u);
    EXPECT_EQ(r.visualEventId, 0x40000005u);
    EXPECT_EQ(r.durationMs, 6167u);
    EXPECT_EQ(r.montageId, f.presentation.magic_assets.rune_ids[kRuneReadyRow]);
    EXPECT_NE(r.actionFlags & 0x8, 0) << "looping";
    EXPECT_TRUE(r.visualPending);
    EXPECT_EQ(f.presentation.action_stages.magic, u"remote-rune-ready-pending");
    f.bound();
    const std::uint64_t started = r.actionStartMs;
    f.advance(500);
    EXPECT_TRUE(apply_remote_rune_ready_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.actionStartMs, started) << "not started again while it plays";
    EXPECT_TRUE(r.visualActive);
}

// A release during the cast-in: an ice bolt's waits for its cast-in to end, a fire bolt's is played
// at once.
TEST(RemoteCastAnimation, AReleaseDuringTheCastInWaitsExceptTheFireBolts) {
    for (const std::uint16_t spell : {std::uint16_t{7}, std::uint16_t{2}}) {
        SCOPED_TRACE(spell);
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(f.cast(cast_state(40, spell, 2)));
        ASSERT_EQ(r.phase, kPhaseCastStart);
        f.bound();
        f.advance(300);
        EXPECT_TRUE(f.cast(cast_state(40, spell, 5)));
        EXPECT_EQ(r.phase, spell == 2 ? kPhaseCastRelease : kPhaseCastStart);
    }
    // A fire bolt release while its cast-in is still pending replaces the window in place.
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(f.cast(cast_state(40, 2, 2)));
    ASSERT_TRUE(r.visualPending);
    r.actionId = 77;
    ASSERT_TRUE(f.cast(cast_state(40, 2, 5)));
    EXPECT_EQ(r.phase, kPhaseCastRelease);
    EXPECT_TRUE(r.visualPending);
    EXPECT_EQ(r.actionId, 77u);
    const std::u16string& stage = f.presentation.action_stages.magic;
    EXPECT_EQ(stage.substr(stage.size() - 9), u"-in-place") << ascii_text(stage);
}

// Without the fire bolt's cast montage its cast plays the three fallback sequences whole: the cast-in
// (867 ms), the charge (333 ms, looping) and the launch (667 ms).
TEST(RemoteCastAnimation, AFireBoltWithoutItsMontagePlaysTheFallbackSequences) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    MagicAssetCache& cache = f.presentation.magic_assets;
    f.ctx.local_pawn = nullptr;  // no preload brings the montage back
    cache.columns[2][kCastMontageColumn] = nullptr;
    cache.montage_ids[2] = 0;
    struct Step {
        std::uint8_t phase;
        int row;
        std::uint8_t shown_phase;
        std::uint32_t ms;
        bool loop;
    } steps[] = {{2, kFireboltInRow, kPhaseCastStart, 867, false},
                 {3, kFireboltChargeRow, 13, 333, true},
                 {5, kFireboltLaunchRow, kPhaseCastRelease, 667, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.phase));
        ASSERT_TRUE(f.cast(cast_state(40, 2, s.phase)));
        EXPECT_EQ(r.phase, s.shown_phase);
        EXPECT_EQ(r.montageId, cache.rune_ids[s.row]);
        EXPECT_EQ(r.durationMs, s.ms);
        EXPECT_EQ((r.actionFlags & 0x8) != 0, s.loop);
        f.bound();
        f.advance(1000);
    }
}

// The cast brings its own assets in: before the preload ran, each cast state takes one preload
// step, so the cast shows once its montage is loaded.
TEST(RemoteCastAnimation, CastStatesPreloadTheAssetsTheyWaitFor) {
    RemoteFixture f("enet");
    f.ctx.local_pawn = f.world->pawn();
    bool shown = false;
    int calls = 0;
    for (; calls < 300 && !shown; ++calls) {
        f.advance(40);
        shown = apply_remote_cast_animation(f.ctx, f.record, cast_state(40, 5, 2).data(), false);
        if (calls == 0) EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-animation-asset-pending");
    }
    EXPECT_TRUE(shown) << calls;
    EXPECT_EQ(f.record.montageId, f.presentation.magic_assets.montage_ids[5]);
}

// A cast start with the alternate flag (0x80) loops the charge section at once; the same start
// arriving again, or a late plain start while the cast loops a higher level, restarts nothing.
TEST(RemoteCastAnimation, TheAlternateStartLoopsTheChargeAndIsNotRestarted) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    MessageCopy<96> s = cast_state(40, 5, 2);
    put(s, 42, std::uint16_t{0x80});
    r.actionId = 77;
    ASSERT_TRUE(f.cast(s));
    EXPECT_EQ(r.actionId, 77u) << "a new binding keeps the action id";
    EXPECT_FLOAT_EQ(r.renderedPosition, 1.3333f);
    const std::u16string& bind_stage = f.presentation.action_stages.magic;
    EXPECT_EQ(bind_stage.rfind(u"remote-cast-visual-", 0), 0u) << ascii_text(bind_stage);
    EXPECT_EQ(bind_stage.substr(bind_stage.size() - 5), u"-bind") << ascii_text(bind_stage);
    EXPECT_EQ(r.phase, 13);
    EXPECT_FLOAT_EQ(r.visualSegmentStart, 1.3333f);
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 1.5f);
    EXPECT_NE(r.actionFlags & 0x8, 0);
    EXPECT_EQ(r.actionInteraction, 1);
    f.bound();
    const std::uint64_t started = r.actionStartMs;
    f.advance(400);
    f.presentation.action_stages.magic.clear();
    EXPECT_TRUE(f.cast(s));
    EXPECT_EQ(r.actionStartMs, started);
    EXPECT_TRUE(f.presentation.action_stages.magic.empty()) << ascii_text(f.presentation.action_stages.magic);

    // A late cast start while the cast loops at a higher level leaves the loop.
    RangedMagicFixture g;
    RemotePlayerState& q = g.record;
    ASSERT_TRUE(g.cast(cast_state(40, 5, 2)));
    g.bound();
    g.advance(1400);
    ASSERT_TRUE(g.cast(cast_state(40, 5, 3, 2)));
    ASSERT_EQ(q.phase, 13);
    g.bound();
    const std::uint64_t looping = q.actionStartMs;
    g.advance(100);
    EXPECT_TRUE(g.cast(cast_state(40, 5, 2)));
    EXPECT_EQ(q.phase, 13);
    EXPECT_FLOAT_EQ(q.visualSegmentStart, 1.8f);
    EXPECT_EQ(q.actionStartMs, looping);
}

// The cast-in sound plays once for a cast's start and the launch sound once for its release, on the
// proxy's mesh; an equip phase shows nothing.
TEST(RemoteCastAnimation, TheCastInAndLaunchSoundsPlayOncePerCast) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
    MagicAssetCache& cache = f.presentation.magic_assets;
    ASSERT_NE(cache.columns[5][kCastInSound], nullptr);
    ASSERT_NE(cache.columns[5][kLaunchSound], nullptr);
    RC::Unreal::UFunction* play =
        VekSim::find_class(u"/Script/FMODStudio.FMODBlueprintStatics")->FindFunctionByNameInChain(RC::Unreal::FName(u"PlayEventAttached"));
    ASSERT_NE(play, nullptr);
    const std::uint64_t before = play->GetCallCount();
    EXPECT_FALSE(f.cast(cast_state(40, 5, 1))) << "equip";
    EXPECT_EQ(r.actionType, 0);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
    EXPECT_EQ(play->GetCallCount(), before + 1);
    EXPECT_EQ(f.presentation.of(7).cast.cast_in_sound_cast, 40u);
    f.bound();
    const std::uint64_t started = r.actionStartMs;
    f.advance(100);
    EXPECT_TRUE(f.cast(cast_state(40, 5, 2)));
    EXPECT_EQ(r.actionStartMs, started) << "the window shown is not started again";
    f.advance(1400);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 3, 2)));
    EXPECT_EQ(play->GetCallCount(), before + 1);
    f.bound();
    ASSERT_TRUE(f.cast(cast_state(40, 5, 5, 2)));
    EXPECT_EQ(play->GetCallCount(), before + 2);
    EXPECT_EQ(f.presentation.of(7).cast.launch_sound_cast, 40u);
    f.bound();
    f.advance(100);
    EXPECT_TRUE(f.cast(cast_state(40, 5, 5, 2)));
    EXPECT_EQ(play->GetCallCount(), before + 2);
}

// A cast-in starts at its server time when that lies at most its window back (the fire ball's sync
// cap, 130 ms) and at most 250 ms ahead; a stamp outside starts it now.
TEST(RemoteCastAnimation, TheStartIsTheServerTimeOnlyWhenRecentAndNotFarAhead) {
    struct Case {
        std::int64_t server_minus_now;
        bool taken;
    } cases[] = {{-130, true}, {-131, false}, {250, true}, {251, false}, {86400000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_minus_now);
        RangedMagicFixture f;
        f.ctx.server_clock_known = true;
        f.ctx.server_clock_offset_ms = 0.0;
        const std::uint64_t now = remote_tick_ms();
        MessageCopy<96> s = cast_state(40, 5, 2);
        put(s, 15, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.server_minus_now));
        ASSERT_TRUE(f.cast(s));
        EXPECT_EQ(f.record.durationMs, 1333u);
        EXPECT_EQ(f.record.actionStartMs, c.taken ? static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.server_minus_now) : now);
    }
}

// A looped cast whose cast state stopped arriving ends after 3.5 s, unless the player holds a
// chargeable spell in its charge or channel (the loop lasts as long as the hold).
TEST(RemoteCastAnimation, OnlyAHeldChargeOfAChargeableSpellOutlastsTheLoopTimeout) {
    struct Case {
        const char* name;
        std::uint16_t spell;
        std::uint8_t phase, result;
        std::uint32_t cast;
        bool kept;
    } cases[] = {
        {"fire ball charging", 5, 3, 1, 40, true},
        {"fire ball channeling", 5, 4, 1, 40, true},
        {"fire ball released", 5, 5, 1, 40, false},
        {"fire ball refused", 5, 3, 2, 40, false},
        {"another cast's charge", 5, 3, 1, 41, false},
        {"ice bolt charging (not chargeable)", 7, 3, 1, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        f.advance(1400);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 3, 2)));
        ASSERT_NE(r.actionFlags & 0x8, 0) << "the level loop";
        r.spell_cast_state = cast_state(c.cast, c.spell, c.phase, 2, c.result);
        r.castStateReceivedMs = remote_now_ms();
        r.deferred_visual_state = cast_state(40, 5, 5);  // a launch held back behind the loop
        r.deferredVisualPending = true;
        f.advance(3600);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        if (c.kept) {
            EXPECT_EQ(r.actionType, kActionCast);
            EXPECT_NE(f.presentation.action_stages.magic, u"remote-cast-loop-timeout");
            EXPECT_TRUE(r.deferredVisualPending);
        } else {
            EXPECT_EQ(r.actionType, 0);
            EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-loop-timeout");
            EXPECT_FALSE(r.deferredVisualPending) << "the held-back phase ends with the loop";
            EXPECT_EQ(r.deferred_visual_state[37], 0) << "its state emptied";
        }
    }
}

// A cast-in that ran out while its cast state still names the cast-in goes on with the charge; a deferred
// cast that cannot be played yet when a launch ends is kept for the next try.
TEST(RemoteCastAnimation, AnEndedCastInChainsToItsChargeAndADeferredCastWaits) {
    {
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        r.spell_cast_state = cast_state(40, 5, 2, 2);  // the server's state is still the cast-in
        r.castStateReceivedMs = remote_now_ms();
        f.advance(1400);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-in-to-charge-chain");
        EXPECT_EQ(r.phase, 13) << "the charge, not the cast-in again";
    }
    {
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        f.advance(1400);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 5, 3)));
        ASSERT_EQ(r.phase, kPhaseCastRelease);
        f.bound();
        r.deferred_visual_state = cast_state(41, 3, 2);  // a spell without a cast profile: not playable
        r.deferredVisualPending = true;
        f.advance(1400);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-deferred-chain-waiting");
        EXPECT_TRUE(r.deferredVisualPending);
        EXPECT_EQ(r.deferred_visual_state, cast_state(41, 3, 2));
    }
}

// The spell pass offers the player's stored cast state every tick, for a state that could not be
// shown when it arrived: a state the session's own apply has taken is not played again once its
// window has ended, and one that no apply has taken is shown.
TEST(RemoteCastAnimation, TheStoredStateIsShownOnceNotAgainAfterItsWindow) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    r.spell_cast_state = cast_state(40, 5, 5, 3);  // the launch, as the session stores it
    ASSERT_TRUE(f.cast(r.spell_cast_state));
    ASSERT_EQ(r.phase, kPhaseCastRelease);
    f.bound();
    for (int i = 0; i < 4; ++i) {
        f.advance(500);  // the launch (1.33 s) ends in the pass
        apply_remote_animation(f.ctx, r, mesh, 0.0, false);
    }
    ASSERT_FALSE(r.visualPending);
    const bool active = r.visualActive;
    const std::uint64_t start = r.actionStartMs;
    for (int i = 0; i < 3; ++i) {
        f.advance(100);
        apply_pending_remote_cast_state(f.ctx, r);
    }
    EXPECT_FALSE(r.visualPending) << "not bound again";
    EXPECT_EQ(r.visualActive, active);
    EXPECT_EQ(r.actionStartMs, start);
    // A newer state no apply has taken yet (held back when it arrived) is shown.
    r.spell_cast_state = cast_state(41, 5, 2);
    apply_pending_remote_cast_state(f.ctx, r);
    EXPECT_EQ(r.visualEventId, 41u);
    EXPECT_EQ(r.phase, kPhaseCastStart);
    EXPECT_TRUE(r.visualPending);
}

TEST(RemoteCastAnimation, ChargeSectionFromLevelAndCharge) {
    const RemoteCastProfile* lightning = find_remote_cast_profile(12);
    const RemoteCastProfile* fireball = find_remote_cast_profile(5);
    ASSERT_NE(lightning, nullptr);
    ASSERT_NE(fireball, nullptr);
    // Ball lightning has three levels for four sections: the charge passes the thresholds.
    EXPECT_EQ(cast_charge_section(*lightning, 12, 1, 0.0f), 0);
    EXPECT_EQ(cast_charge_section(*lightning, 12, 1, 0.6f), 1);
    EXPECT_EQ(cast_charge_section(*lightning, 12, 3, 0.6f), 2);
    EXPECT_EQ(cast_charge_section(*lightning, 12, 1, 1.0f), 3);
    EXPECT_EQ(cast_charge_section(*lightning, 12, 1, NAN), 0);
    // The fire ball's levels are its sections.
    EXPECT_EQ(cast_charge_section(*fireball, 5, 2, 1.0f), 1);
    EXPECT_EQ(cast_charge_section(*fireball, 5, 9, 0.0f), 2);
    EXPECT_EQ(cast_charge_section(*fireball, 5, 0, 0.0f), 0);
}

TEST(RemotePoseSamples, RunePosesByTransitionAndCastTimeline) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    put(r.weapon_loadout, 7, std::uint32_t{7});
    put(r.weapon_loadout, 23, std::uint16_t{5});
    put(r.weapon_loadout, 27, std::uint16_t{2});
    const std::uint64_t t0 = remote_tick_ms();
    RemoteActionPoseSample s;
    struct Case {
        std::uint8_t state;
        std::uint64_t after_ms;
        bool pose;
        std::uint8_t slot, kind;
        float time, alpha;
        bool shown;
    };
    const Case cases[] = {
        {3, 1600, true, 1, kRuneUnequip, 1.6f, 0.0f, false}, {3, 800, true, 1, kRuneUnequip, 0.8f, 1.0f, false},
        {3, 400, true, 1, kRuneUnequip, 0.4f, 1.0f, true},   {1, 50, true, 0, kRuneEquip, 0.05f, 0.5f, false},
        {1, 380, true, 0, kRuneEquip, 0.38f, 1.0f, true},    {2, 7000, true, 2, kRuneReady, std::fmod(7.0f, 6.1666665f), 1.0f, true},
        {0, 100, false, 0xFF, 0, 0.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        const RuneTransitionView rune{c.state, 3, 5, t0};
        const bool got = sample_remote_action_pose(f.ctx, r, rune, t0 + c.after_ms, s);
        const std::string what = "state " + std::to_string(c.state) + " at " + std::to_string(c.after_ms);
        ASSERT_EQ(got, c.pose) << what;
        EXPECT_EQ(s.slot, c.slot) << what;
        if (!c.pose) continue;
        EXPECT_EQ(s.kind, c.kind) << what;
        EXPECT_NEAR(s.time, c.time, 1e-3) << what;
        EXPECT_NEAR(s.alpha, c.alpha, 1e-3) << what;
        EXPECT_EQ(s.rune_shown, c.shown ? 1 : 0) << what;
        EXPECT_EQ(s.key & 0xFF, c.slot) << what;
        EXPECT_EQ(s.key >> 60, c.kind) << what;
    }

    // A fire ball cast on the main timeline: the segment of the montage position, the later one on
    // a boundary, the last one at its end; the launch on the alternate montage.
    const RuneTransitionView ready{2, 3, 5, t0};
    std::memcpy(r.spell_cast_state.data(), cast_state(40, 5, 3, 2).data(), 96);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
    f.bound();
    struct Segment {
        std::uint64_t after_ms;
        std::uint8_t slot;
    };
    for (const Segment& seg : {Segment{0, 9}, Segment{1000, 9}, Segment{1332, 9}}) {
        ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + seg.after_ms, s)) << seg.after_ms;
        EXPECT_EQ(s.slot, seg.slot) << seg.after_ms;
        EXPECT_EQ(s.kind, kRuneCast);
    }
    EXPECT_FALSE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 1333, s)) << "a one-shot that ran out";
    r.phase = 13;
    r.actionFlags = 0x8;
    r.visualSegmentStart = 1.8f;
    r.visualSegmentEnd = 2.5f;
    r.durationMs = 700;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 700, s));
    EXPECT_EQ(s.slot, 12) << "a loop wraps to its start, on the boundary the later segment";
    EXPECT_NEAR(s.timeline, 1.8f, 1e-4);
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 650, s));
    EXPECT_EQ(s.slot, 12);
    r.montageId = f.presentation.magic_assets.alternate_ids[5];
    r.visualSegmentStart = 0.0f;
    r.visualSegmentEnd = 1.33f;
    r.durationMs = 1330;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 1330, s));
    EXPECT_EQ(s.slot, 16) << "the alternate list's only segment, at its end";
    r.actionFlags = 0;
    r.visualSegmentStart = r.visualSegmentEnd = 0.0f;
    r.durationMs = 2000;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 1330, s)) << "a one-shot at its last segment's end";
    EXPECT_EQ(s.slot, 16);
    EXPECT_FALSE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 1400, s)) << "past the last segment";
    f.ctx.settings.magic_replication = false;
    EXPECT_FALSE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 100, s));

    // The sample's clamps.
    RemoteActionPoseSample filled;
    ASSERT_TRUE(fill_action_montage_request(f.presentation.magic_assets, filled, 0, kRuneEquip, 1, 5, 1333, -0.5f, -1.0f, 1.7f, 0, true));
    EXPECT_EQ(filled.time, 0.0f);
    EXPECT_EQ(filled.timeline, 0.0f);
    EXPECT_EQ(filled.alpha, 1.0f);
    ASSERT_TRUE(fill_action_montage_request(f.presentation.magic_assets, filled, 0, kRuneEquip, 1, 5, 1333, 9.0f, 0.0f, 0.5f, 0, true));
    EXPECT_NEAR(filled.time, 1.3333f, 1e-4);
    EXPECT_FLOAT_EQ(filled.length, rune_sequence_row(0).length_s);
    EXPECT_EQ(filled.rune_shown, 1);
    // The key: row, event id from bit 8, source and spell from bit 52 (the top bits fall away).
    ASSERT_TRUE(fill_action_montage_request(f.presentation.magic_assets, filled, 0, kRuneUnequip, 0x12345678, 0xABC, 1600, 0.5f, 1.0f, 0.5f, 0, false));
    EXPECT_EQ(filled.key, (std::uint64_t{0x12345678} << 8) | (((std::uint64_t{kRuneUnequip} << 8) | 0xABC) << 52));
    EXPECT_EQ(filled.rune_shown, 0);
    EXPECT_EQ(filled.duration_ms, 1600u);
    RemoteActionPoseSample untouched;
    EXPECT_FALSE(fill_action_montage_request(f.presentation.magic_assets, untouched, 35, kRuneEquip, 1, 5, 1333, 0.0f, 0.0f, 1.0f, 0, true));
    EXPECT_EQ(untouched.slot, 0xFF);
    // A row whose sequence is not cached: the output stays untouched.
    f.presentation.magic_assets.runes[3] = nullptr;
    EXPECT_FALSE(fill_action_montage_request(f.presentation.magic_assets, untouched, 3, kRuneEquip, 1, 5, 1333, 0.0f, 0.0f, 1.0f, 0, true));
    EXPECT_EQ(untouched.slot, 0xFF);
    EXPECT_EQ(untouched.animation, nullptr);
}

// A fire bolt cast on one of its own phase sequences plays that sequence whole on the cast's clock,
// not the step of the timeline its clock is in.
TEST(RemotePoseSamples, AFireBoltPhasePlaysItsOwnSequenceWhole) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    put(r.weapon_loadout, 7, std::uint32_t{7});
    put(r.weapon_loadout, 23, std::uint16_t{2});
    put(r.weapon_loadout, 27, std::uint16_t{2});
    const RuneTransitionView ready{2, 3, 2, remote_tick_ms()};
    std::memcpy(r.spell_cast_state.data(), cast_state(41, 2, 3, 2).data(), 96);
    ASSERT_TRUE(f.cast(cast_state(41, 2, 2)));
    f.bound();
    r.montageId = f.presentation.magic_assets.rune_ids[kFireboltChargeRow];
    ASSERT_NE(r.montageId, 0u);
    r.actionFlags = 0;
    r.durationMs = 1000;
    r.visualSegmentStart = r.visualSegmentEnd = 0.0f;
    RemoteActionPoseSample s;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 500, s));
    EXPECT_EQ(s.slot, kFireboltChargeRow) << "the charge, though 0.5 s lies in the timeline's first step";
    EXPECT_EQ(s.kind, kRuneCast);
    EXPECT_NEAR(s.timeline, 0.5f, 1e-4);
    EXPECT_NEAR(s.time, 0.5f * rune_sequence_row(kFireboltChargeRow).length_s, 1e-4);
}

// A cast fades in over 100 ms from its start and out over the last 120 ms of its release; the
// ready idle needs the readied rune of the loadout; a ranged action not shown gives no pose.
TEST(RemotePoseSamples, CastFadesTheReadiedRuneAndAnActionNotShown) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    put(r.weapon_loadout, 7, std::uint32_t{7});
    put(r.weapon_loadout, 23, std::uint16_t{5});
    put(r.weapon_loadout, 27, std::uint16_t{2});
    const RuneTransitionView ready{2, 3, 5, remote_tick_ms()};
    std::memcpy(r.spell_cast_state.data(), cast_state(40, 5, 3, 2).data(), 96);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
    f.bound();
    RemoteActionPoseSample s;
    r.phase = kPhaseCastStart;
    r.actionInteraction = 0;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + 50, s));
    EXPECT_NEAR(s.alpha, 0.5f, 1e-4) << "half way into its 100 ms fade-in";
    r.phase = kPhaseCastRelease;
    r.actionFlags = 0;
    ASSERT_GT(r.durationMs, 200u);
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + r.durationMs - 60, s));
    EXPECT_NEAR(s.alpha, 0.5f, 1e-4) << "half way out of its 120 ms fade-out";
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + r.durationMs / 2, s));
    EXPECT_EQ(s.alpha, 1.0f);
    EXPECT_EQ(s.kind, kRuneCast);
    // A cast of another spell than the loadout's rune is not shown as a cast.
    put(r.weapon_loadout, 23, std::uint16_t{7});
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + r.durationMs / 2, s));
    EXPECT_EQ(s.kind, kRuneReady);
    put(r.weapon_loadout, 23, std::uint16_t{5});
    // Nor is a cast whose state says it failed.
    r.spell_cast_state[38] = 2;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, r.actionStartMs + r.durationMs / 2, s));
    EXPECT_EQ(s.kind, kRuneReady);
    r.spell_cast_state[38] = 1;

    // The ready idle while the loadout's rune is not readied: nothing.
    r.visualPending = r.visualActive = false;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, ready, remote_tick_ms(), s));
    EXPECT_EQ(s.kind, kRuneReady);
    put(r.weapon_loadout, 27, std::uint16_t{0});
    EXPECT_FALSE(sample_remote_action_pose(f.ctx, r, ready, remote_tick_ms(), s));

    // A bow aim that is neither pending nor shown: no ranged pose.
    RemoteRangedPoseSample rs;
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 20)));
    ASSERT_TRUE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs + 100, rs));
    r.visualPending = r.visualActive = false;
    EXPECT_FALSE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs + 100, rs));
}

TEST(RemotePoseSamples, RangedPoseOfTheBowActionAndTheReleaseFence) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    RemoteRangedPoseSample s;
    // A looping aim keeps action id 0 in its key.
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 20)));
    const std::uint64_t start = r.actionStartMs;
    ASSERT_TRUE(sample_remote_ranged_pose(f.ctx, r, start + 9000, s));
    EXPECT_EQ(s.slot, 4);
    EXPECT_EQ(s.key & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(s.key >> 56, static_cast<std::uint64_t>('R'));
    EXPECT_NEAR(s.time, std::fmod(9.0f, 8.367f), 1e-3);
    EXPECT_EQ(s.alpha, 1.0f);
    // The shot: its shot id in the key, faded in and out over 140 ms, none after it.
    ASSERT_TRUE(f.apply(ranged_state(7, kRangedRelease, 21, 33)));
    ASSERT_TRUE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs + 70, s));
    EXPECT_EQ(s.slot, 9);
    EXPECT_EQ(s.key & 0xFFFFFFFFu, 33u);
    EXPECT_NEAR(s.alpha, 0.5f, 1e-4);
    ASSERT_TRUE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs + 1430, s));
    EXPECT_NEAR(s.alpha, 0.5f, 1e-4);
    EXPECT_FALSE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs + 1500, s));
    // The moving variants give no pose.
    for (int slot : {3, 5, 7, 13}) {
        r.montageId = ranged_anim_id_by_slot(slot);
        EXPECT_FALSE(sample_remote_ranged_pose(f.ctx, r, r.actionStartMs, s)) << slot;
    }
    // The fence holds while the hand edge is this player's bow edge.
    EXPECT_FALSE(remote_ranged_release_pending(f.ctx, r, remote_tick_ms())) << "no bow edge";
    put(r.hand_edge_record, 7, std::uint32_t{7});
    put(r.hand_edge_record, 11, std::uint32_t{0x80000001u});
    r.hand_edge_record[39] = 7;
    EXPECT_TRUE(remote_ranged_release_pending(f.ctx, r, remote_tick_ms()));
    EXPECT_FALSE(remote_ranged_release_pending(f.ctx, r, remote_tick_ms() + 2000));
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

// A's proxy placed in the fixture's world with a bow component on it (null when either is missing).
UObject* proxy_with_bow(RemoteFixture& f) {
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    if (proxy == nullptr) return nullptr;
    return add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
}

// Releasing a proxy's ranged visuals: a proxy given up has its bow destroyed; when the world is
// gone the bow is only hidden and forgotten. A visual that hangs on another actor is only hidden.
TEST(RemoteBowVisual, ReleaseDestroysOnlyWhenAskedAndNamesItsStage) {
    for (bool destroyed : {true, false}) {
        RemoteFixture f("enet");
        UObject* bow = proxy_with_bow(f);
        ASSERT_NE(bow, nullptr);
        const auto mesh_class = VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent");
        UObject* foreign_quiver = add_component_by_class(f.world->pawn(), mesh_class, false, false);
        UObject* foreign_arrow = add_component_by_class(f.world->pawn(), mesh_class, false, false);
        ASSERT_NE(foreign_quiver, nullptr);
        ASSERT_NE(foreign_arrow, nullptr);
        set_component_visible(foreign_quiver, true);
        set_component_visible(foreign_arrow, true);
        f.record.items.ranged.weapon.component = bow;
        f.record.items.ranged.weapon.handle = make_weak_object_handle(bow);
        f.record.items.ranged.quiver.component = foreign_quiver;
        f.record.items.ranged.quiver.handle = make_weak_object_handle(foreign_quiver);
        f.record.nocked_arrow.visual_component = foreign_arrow;
        f.record.nocked_arrow.handle = make_weak_object_handle(foreign_arrow);
        release_remote_ranged_visuals(f.ctx, f.record, destroyed);
        EXPECT_EQ(bow->IsGarbage(), destroyed) << destroyed;
        EXPECT_FALSE(RC::Unreal::Engine::fields(bow).get_bool(u"bVisible")) << destroyed;
        for (UObject* foreign : {foreign_quiver, foreign_arrow}) {
            EXPECT_FALSE(foreign->IsGarbage()) << destroyed;
            EXPECT_FALSE(RC::Unreal::Engine::fields(foreign).get_bool(u"bVisible")) << destroyed;
        }
        EXPECT_EQ(f.record.items.ranged.weapon.component, nullptr) << destroyed;
        EXPECT_EQ(f.record.items.ranged.quiver.component, nullptr) << destroyed;
        EXPECT_EQ(f.record.nocked_arrow.visual_component, nullptr) << destroyed;
        EXPECT_EQ(f.record.ranged_visual_status[0], destroyed ? u"component-destroyed" : u"world-transition-reset");
    }
}

// The server's ranged clear: the presentation forgets the one-shot it played and the arrow
// timeline's shot, and the nocked arrow goes out of sight at once, not on the next pass.
TEST(RemoteBowVisual, TheRangedClearForgetsTheShotAndHidesTheArrowAtOnce) {
    RemoteFixture f("enet");
    ASSERT_NE(proxy_with_bow(f), nullptr);
    const auto mesh_class = VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent");
    UObject* arrow = add_component_by_class(f.world->pawn(), mesh_class, false, false);
    ASSERT_NE(arrow, nullptr);
    set_component_visible(arrow, true);
    f.record.nocked_arrow.visual_component = arrow;
    f.record.nocked_arrow.handle = make_weak_object_handle(arrow);
    f.record.nocked_arrow.visible = true;
    f.record.nocked_arrow.placement = 1;
    RangedPresentation& p = f.ctx.state(f.record).ranged;
    p.timeline_shot = 11;
    p.timeline_release_ms = 5000;
    p.one_shot_path = 77;
    p.one_shot_weapon = 7;
    p.one_shot_transition = true;
    forget_remote_ranged_shot(f.ctx, f.record);
    EXPECT_EQ(p.timeline_shot, 0u);
    EXPECT_EQ(p.timeline_release_ms, 0u);
    EXPECT_EQ(p.one_shot_path, 0u);
    EXPECT_EQ(p.one_shot_weapon, 0);
    EXPECT_FALSE(p.one_shot_transition);
    EXPECT_FALSE(RC::Unreal::Engine::fields(arrow).get_bool(u"bVisible"));
    EXPECT_FALSE(arrow->IsGarbage()) << "hidden, not destroyed";
    EXPECT_FALSE(f.record.nocked_arrow.visible);
    EXPECT_EQ(f.record.nocked_arrow.placement, 0);
    EXPECT_TRUE(f.record.nocked_arrow.status == u"hidden");
}

// Before a body mesh swap all four ranged components are hidden (kept, not destroyed) and forget
// their attachments and bound generations; after it only the generations are cleared.
TEST(RemoteBowVisual, AMeshSwapHidesAllFourComponentsAndForgetsTheirGenerations) {
    RemoteFixture f("enet");
    UObject* bow = proxy_with_bow(f);
    ASSERT_NE(bow, nullptr);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    const auto mesh_class = VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent");
    RemoteRangedVisual& v = f.record.items.ranged;
    NockedArrowSlot& a = f.record.nocked_arrow;
    UObject* parts[] = {bow, add_component_by_class(proxy, mesh_class, false, false), add_component_by_class(proxy, mesh_class, false, false),
                        add_component_by_class(proxy, mesh_class, false, false)};
    RangedPart* ranged_parts[] = {&v.weapon, &v.quiver, &v.ammo};
    const auto attach_all = [&] {
        for (int i = 0; i < 3; ++i) {
            ranged_parts[i]->component = parts[i];
            ranged_parts[i]->handle = make_weak_object_handle(parts[i]);
            ranged_parts[i]->parent = bow;
            ranged_parts[i]->generation = 4;
        }
        a.visual_component = parts[3];
        a.handle = make_weak_object_handle(parts[3]);
        a.parent = bow;
        a.visible = true;
        a.bound_generation = 4;
        v.refresh = v.quiver_refresh = false;
        for (UObject* part : parts) set_component_visible(part, true);
    };
    attach_all();
    hide_remote_ranged_for_mesh_swap(v, a);
    for (UObject* part : parts) {
        EXPECT_FALSE(part->IsGarbage());
        EXPECT_FALSE(RC::Unreal::Engine::fields(part).get_bool(u"bVisible"));
    }
    for (RangedPart* p : ranged_parts) {
        EXPECT_EQ(p->component != nullptr, true);
        EXPECT_EQ(p->parent, nullptr);
        EXPECT_EQ(p->generation, 0u);
    }
    EXPECT_EQ(a.visual_component, parts[3]);
    EXPECT_EQ(a.parent, nullptr);
    EXPECT_FALSE(a.visible);
    EXPECT_EQ(a.bound_generation, 0);
    EXPECT_TRUE(v.refresh && v.quiver_refresh);

    attach_all();
    clear_remote_ranged_bound_generations(v, a);
    for (RangedPart* p : ranged_parts) {
        EXPECT_EQ(p->generation, 0u);
        EXPECT_EQ(p->parent, bow) << "the attachment itself is left to the next pass";
    }
    EXPECT_EQ(a.bound_generation, 0);
    EXPECT_TRUE(v.refresh && v.quiver_refresh);
    EXPECT_TRUE(RC::Unreal::Engine::fields(parts[3]).get_bool(u"bVisible"));
}

// While the proxy's look is swapped the spell visuals wait: the statuses say so and an orb left on
// the old mesh goes (the persistent spell stays for the new mesh); a passed wait is cleared once.
TEST(RemoteSpellPresentation, AppearanceSwapHoldsTheSpellVisualsAndDropsAnOrbOfTheOldMesh) {
    RemoteFixture f("enet");
    UObject* old_mesh = proxy_with_bow(f);
    ASSERT_NE(old_mesh, nullptr);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    UObject* orb = add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(orb, nullptr);
    PersistentLight& p = f.record.items.spell.persistent;
    std::u16string magic;
    double wait = 5000.0;
    RemoteSpellContext c;
    c.proxy = proxy;
    c.mesh = find_remote_proxy_character_mesh(proxy);
    c.magic_status = &magic;
    c.appearance_wait_until_ms = &wait;
    struct Case {
        bool hold;
        double now;
        UObject* orb_mesh;
        bool orb_kept;
    };
    for (const Case& k : {Case{true, 6000.0, c.mesh, true}, Case{false, 1000.0, c.mesh, true}, Case{false, 1000.0, old_mesh, false},
                          Case{true, 6000.0, old_mesh, false}}) {
        p.orb = orb;
        p.mesh = k.orb_mesh;
        magic.clear();
        c.appearance_hold = k.hold;
        c.now_ms = k.now;
        update_remote_spell_visuals(f.record, c);
        for (int slot : {kVisualStatus, kChargeStatus, kAuraStatus})
            EXPECT_EQ(f.record.spell_visual_status[slot], u"waiting-for-appearance-stabilization") << k.hold << k.now << slot;
        EXPECT_EQ(p.orb != nullptr, k.orb_kept) << k.hold << k.now;
        EXPECT_EQ(magic, k.orb_kept ? u"" : u"persistent-spell-waiting-for-current-mesh");
        EXPECT_EQ(wait, 5000.0);
        if (!k.orb_kept) {
            EXPECT_TRUE(orb->IsGarbage());
            orb = add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
        }
    }
    // Settled: the wait is cleared with its word, once, and the visuals run again.
    p = PersistentLight{};
    c.appearance_hold = false;
    c.now_ms = 6000.0;
    update_remote_spell_visuals(f.record, c);
    EXPECT_EQ(magic, u"stable-on-current-mesh");
    EXPECT_EQ(wait, 0.0);
    EXPECT_EQ(f.record.spell_visual_status[kVisualStatus], u"destroyed-no-presentation-owner");
    magic.clear();
    update_remote_spell_visuals(f.record, c);
    EXPECT_EQ(magic, u"");
}

// A player with nothing of a spell shown or due is skipped (the pass would write nothing); each
// thing the pass would act on makes the player not idle, so the pass runs that same tick.
TEST(RemoteSpellPresentation, IdlePlayerIsSkippedUntilAnythingIsDue) {
    RemoteFixture f("enet");
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    std::u16string magic;
    double wait = 0.0;
    RemoteSpellContext c;
    c.proxy = proxy;
    c.mesh = find_remote_proxy_character_mesh(proxy);
    c.magic_status = &magic;
    c.appearance_wait_until_ms = &wait;
    c.now_ms = 1000.0;
    c.tick_ms = 1000;
    EXPECT_FALSE(remote_spell_visuals_idle(f.record, false, wait)) << "the resting words are not written yet";
    update_remote_spell_visuals(f.record, c);
    ASSERT_TRUE(remote_spell_visuals_idle(f.record, false, wait));
    const auto statuses = f.record.spell_visual_status;
    update_remote_spell_visuals(f.record, c);  // idle: the pass writes nothing
    EXPECT_EQ(f.record.spell_visual_status, statuses);
    EXPECT_EQ(magic, u"");

    const auto put_cast = [](RemotePlayerState& r, std::uint32_t player, std::uint8_t phase) {
        const std::uint32_t cast = 5;
        const std::uint16_t spell = 1;
        std::memcpy(r.spell_cast_state.data() + 7, &player, 4);
        std::memcpy(r.spell_cast_state.data() + 11, &cast, 4);
        std::memcpy(r.spell_cast_state.data() + 35, &spell, 2);
        r.spell_cast_state.data()[37] = phase;
    };
    struct Row {
        const char* what;
        std::function<void(RemotePlayerState&)> change;
        bool hold = false;
        double wait = 0.0;
    };
    const Row rows[] = {
        {"appearance hold", [](RemotePlayerState&) {}, true},
        {"appearance wait", [](RemotePlayerState&) {}, false, 500.0},
        {"rune equipping", [](RemotePlayerState& r) { begin_remote_rune_transition(r.items.spell.rune, kRuneEquipping, 2, 900); }},
        {"rune unequipping", [](RemotePlayerState& r) { begin_remote_rune_transition(r.items.spell.rune, kRuneUnequipping, 2, 900); }},
        {"rune torn down", [](RemotePlayerState& r) { r.items.spell.rune.terminal = true; }},
        {"rune readied", [](RemotePlayerState& r) {
             r.loadout_known = true;
             r.items.spell.rune.state = kRuneReadied;
             r.items.spell.rune.spell = 2;
         }},
        {"rune actor left", [](RemotePlayerState& r) { r.items.spell.visual.root = reinterpret_cast<UObject*>(0x10); }},
        {"rune to attach", [](RemotePlayerState& r) { r.items.spell.visual.needs_attach = true; }},
        {"status written elsewhere", [](RemotePlayerState& r) { r.spell_visual_status[kVisualStatus] = u"waiting-for-appearance-stabilization"; }},
        // Words of the resting length that differ only in their last letter.
        {"visual status's end", [](RemotePlayerState& r) { r.spell_visual_status[kVisualStatus] = u"destroyed-no-presentation-ownex"; }},
        {"charge status's end", [](RemotePlayerState& r) { r.spell_visual_status[kChargeStatus] = u"inactive-phasx"; }},
        {"aura status's end", [](RemotePlayerState& r) { r.spell_visual_status[kAuraStatus] = u"inactive-phasx"; }},
        {"charging without the rune", [&](RemotePlayerState& r) { put_cast(r, 7, 3); }},
        {"floating", [](RemotePlayerState& r) { r.items.spell.floating.floating = true; }},
        {"hand aura left", [](RemotePlayerState& r) { r.items.spell.floating.hand.component = reinterpret_cast<UObject*>(0x10); }},
        {"legacy cue", [](RemotePlayerState& r) { r.items.spell.floating.legacy_cue = reinterpret_cast<UObject*>(0x10); }},
        {"re-activation due", [](RemotePlayerState& r) { r.items.spell.floating.reactivate_ms = 2000.0; }},
        {"floating status", [](RemotePlayerState& r) { r.spell_visual_status[kFloatingStatus] = u"returning-to-hand"; }},
        {"persistent light", [](RemotePlayerState& r) {
             r.persistentSpell = 1;
             r.persistentCastId = 3;
         }},
        {"persistent expiry", [](RemotePlayerState& r) { r.persistentExpiryMs = 5000; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemotePlayerState r = f.record;
        row.change(r);
        EXPECT_FALSE(remote_spell_visuals_idle(r, row.hold, row.wait));
    }
    EXPECT_TRUE(remote_spell_visuals_idle(f.record, false, 0.0)) << "the record itself is unchanged";
    // A cast record out of its charge leaves the rune at rest; a charge without the rune in the
    // hand writes its word once and is idle again after it.
    put_cast(f.record, 7, 6);
    EXPECT_TRUE(remote_spell_visuals_idle(f.record, false, 0.0));
    put_cast(f.record, 7, 3);
    EXPECT_FALSE(remote_spell_visuals_idle(f.record, false, 0.0));
    update_remote_spell_visuals(f.record, c);
    EXPECT_EQ(f.record.spell_visual_status[kChargeStatus], u"spell-not-in-hand");
    EXPECT_TRUE(remote_spell_visuals_idle(f.record, false, 0.0));
}

// A spell context on the fixture's proxy at `now` (both clocks), with the floating rune's and the
// light spell's effect systems loaded.
RemoteSpellContext spell_context(RemoteFixture& f, std::u16string& magic, double now, int* protected_actors = nullptr) {
    RemoteSpellContext c;
    c.proxy = static_cast<UObject*>(f.record.proxy_actor);
    c.mesh = c.proxy != nullptr ? find_remote_proxy_character_mesh(c.proxy) : nullptr;
    c.local_pawn = f.world->pawn();
    c.now_ms = now;
    c.tick_ms = static_cast<std::uint64_t>(now);
    c.magic_status = &magic;
    const auto system = [](const char16_t* name) {
        return load_soft_object_path(u"/Game/Assets/VFX/Particles/Magic/" + std::u16string(name) + u"." + std::u16string(name));
    };
    c.hand_aura_system = system(u"P_Fire_Hand_R");
    c.rune_aura_system = system(u"P_MagicRune_01");
    c.rune_trail_system = system(u"P_MagicRune_Trail");
    c.orb_system = system(u"P_Light_Ball");
    if (protected_actors != nullptr) c.protect = [protected_actors](UObject*) { ++*protected_actors; };
    return c;
}

bool actor_shown(UObject* actor) { return actor != nullptr && is_live_object(actor) && !VekSim::E::fields(actor).get_bool(u"bHidden"); }
UObject* attach_parent_of(UObject* component) { return read_object_property(component, u"AttachParent"); }

// The readied rune rides in the hand: spawned hidden and attached while equipping, shown once
// ready while the cast presentation is active, made again for another rune, torn down after the
// unequip.
TEST(RemoteSpellPresentation, TheRuneActorFollowsTheEquipTransitionAndIsTornDown) {
    RemoteFixture f("enet");
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    RemotePlayerState& r = f.record;
    r.loadout_known = true;
    std::u16string magic;
    int protected_actors = 0;
    RuneVisual& v = r.items.spell.visual;
    begin_remote_rune_transition(r.items.spell.rune, kRuneEquipping, 2, 1000);

    RemoteSpellContext c = spell_context(f, magic, 1000.0, &protected_actors);
    update_remote_spell_visuals(r, c);  // the class is loaded; the actor waits for the retry time
    EXPECT_EQ(v.actor, nullptr);
    c = spell_context(f, magic, 1499.0, &protected_actors);
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(v.actor, nullptr) << "spawns 500 ms apart";
    c = spell_context(f, magic, 1500.0, &protected_actors);
    update_remote_spell_visuals(r, c);
    UObject* first = v.actor;
    ASSERT_NE(first, nullptr) << std::string(r.spell_visual_status[kVisualStatus].begin(), r.spell_visual_status[kVisualStatus].end());
    EXPECT_EQ(protected_actors, 1);
    EXPECT_EQ(attach_parent_of(v.root), c.mesh);
    EXPECT_FALSE(actor_shown(first));
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"hidden-before-equip-attach-gate");

    c = spell_context(f, magic, 2332.0);
    c.cast_presentation_active = true;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(r.items.spell.rune.state, kRuneEquipping) << "1332 ms";
    c = spell_context(f, magic, 2333.0);
    c.cast_presentation_active = true;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(r.items.spell.rune.state, kRuneReadied);
    EXPECT_EQ(magic, u"remote-rune-equip-to-ready");
    EXPECT_EQ(v.actor, first) << "the same actor";
    EXPECT_TRUE(actor_shown(first));
    EXPECT_TRUE(v.visible);

    // A root handle that names another actor's component is not used: the rune is made again.
    v.root = read_object_property(c.proxy, u"RootComponent");
    c = spell_context(f, magic, 2334.0);
    c.cast_presentation_active = true;
    update_remote_spell_visuals(r, c);
    ASSERT_NE(v.actor, nullptr);
    EXPECT_NE(v.actor, first) << "a new rune";
    EXPECT_EQ(v.root->GetOuterPrivate(), v.actor);
    first = v.actor;

    // A failed attach hides the rune and holds a new spawn back for 500 ms.
    c = spell_context(f, magic, 2350.0);
    c.cast_presentation_active = true;
    c.mesh = v.root;  // the engine refuses to attach a component to itself
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"weapon-r-socket-attach-failed");
    EXPECT_EQ(v.attach_failures, 1u);
    EXPECT_FALSE(actor_shown(first));
    destroy_actor_quietly(static_cast<RC::Unreal::AActor*>(first));
    c = spell_context(f, magic, 2849.0);
    c.cast_presentation_active = true;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(v.actor, nullptr) << "499 ms after the failure";
    c = spell_context(f, magic, 2850.0);
    c.cast_presentation_active = true;
    update_remote_spell_visuals(r, c);
    ASSERT_NE(v.actor, nullptr);
    EXPECT_TRUE(actor_shown(v.actor));
    first = v.actor;

    // A mesh swapped under the rune: attached to the new one.
    c = spell_context(f, magic, 2900.0);
    c.cast_presentation_active = true;
    UObject* other_mesh = add_component_by_class(c.proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    c.mesh = other_mesh;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(attach_parent_of(v.root), other_mesh);

    // Another rune: the old actor goes, one of the new class comes.
    begin_remote_rune_transition(r.items.spell.rune, kRuneReadied, 7, 2950);
    for (double now : {2950.0, 3450.0}) {
        c = spell_context(f, magic, now);
        c.cast_presentation_active = true;
        update_remote_spell_visuals(r, c);
    }
    EXPECT_FALSE(is_live_object(first) && !first->IsGarbage()) << "the fire bolt rune is destroyed";
    ASSERT_NE(v.actor, nullptr);
    EXPECT_NE(v.actor, first);
    EXPECT_NE(v.actor->GetClassPrivate()->GetName().find(u"IceBolt"), std::u16string::npos);
    UObject* second = v.actor;

    // Unequipped: kept for 1600 ms, then torn down once with the cast state.
    std::memcpy(r.spell_cast_state.data() + 11, "\x05\x00\x00\x00", 4);
    begin_remote_rune_transition(r.items.spell.rune, kRuneUnequipping, 7, 3500);
    c = spell_context(f, magic, 5099.0);
    update_remote_spell_visuals(r, c);
    EXPECT_TRUE(is_live_object(second) && !second->IsGarbage());
    magic.clear();
    c = spell_context(f, magic, 5100.0);
    update_remote_spell_visuals(r, c);
    EXPECT_TRUE(!is_live_object(second) || second->IsGarbage());
    EXPECT_EQ(v.actor, nullptr);
    EXPECT_EQ(r.items.spell.rune.spell, 0);
    EXPECT_FALSE(r.items.spell.rune.terminal) << "the teardown runs once";
    EXPECT_EQ(magic, u"remote-spell-presentation-reset");
    std::uint32_t cast = 0;
    std::memcpy(&cast, r.spell_cast_state.data() + 11, 4);
    EXPECT_EQ(cast, 0u) << "the cast state copy is reset";
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"destroyed-no-presentation-owner");
}

// A fire bolt charged with the rune in hand: the rune leaves the hand for the proxy's root and
// orbits with hand aura, rune aura and trail; released, it comes back to the hand in 180 ms and
// the effects go. Another spell gets only the hand aura.
TEST(RemoteSpellPresentation, AChargedRuneFloatsWithItsAurasAndReturnsToTheHand) {
    RemoteFixture f("enet");
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    RemotePlayerState& r = f.record;
    std::u16string magic;
    const auto loadout = [&r](std::uint16_t spell, std::uint16_t flags) {
        r.loadout_known = true;
        const std::uint32_t player = 7;
        std::memcpy(r.weapon_loadout.data() + 7, &player, 4);
        std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
        std::memcpy(r.weapon_loadout.data() + 27, &flags, 2);
    };
    const auto cast = [&r](std::uint32_t id, std::uint16_t spell, std::uint8_t phase, std::uint8_t status = 1) {
        const auto s = cast_state(id, spell, phase, 1, status);
        std::copy(s.begin(), s.end(), r.spell_cast_state.begin());
        r.actionType = kActionCast;
        r.visualActive = true;
        r.visualEventId = id;
    };
    loadout(2, 0x2);
    begin_remote_rune_transition(r.items.spell.rune, kRuneReadied, 2, 500);
    RemoteSpellContext c = spell_context(f, magic, 500.0);
    update_remote_spell_visuals(r, c);  // the class
    c = spell_context(f, magic, 1000.0);
    update_remote_spell_visuals(r, c);  // the rune in the hand
    FloatingRune& fl = r.items.spell.floating;
    UObject* root = r.items.spell.visual.root;
    ASSERT_NE(root, nullptr);
    UObject* proxy_root = read_object_property(c.proxy, u"RootComponent");

    struct Gate {
        const char* what;
        std::function<void()> set;
    };
    const Gate refused[] = {
        {"the rune not in the hand", [&] { loadout(2, 0x0); cast(5, 2, 3); }},
        {"a refused cast", [&] { loadout(2, 0x2); cast(5, 2, 3, 2); }},
        {"before the cast visual starts", [&] { loadout(2, 0x2); cast(5, 2, 3); r.visualActive = false; }},
    };
    for (const Gate& g : refused) {
        g.set();
        update_remote_spell_visuals(r, spell_context(f, magic, 1000.0));
        EXPECT_FALSE(fl.floating) << g.what;
        EXPECT_EQ(attach_parent_of(root), c.mesh) << g.what;
    }

    loadout(2, 0x2);
    cast(5, 2, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 1000.0));
    EXPECT_TRUE(fl.floating);
    EXPECT_EQ(attach_parent_of(root), proxy_root) << "the rune leaves the hand";
    EXPECT_NE(fl.hand.component, nullptr);
    EXPECT_NE(fl.aura.component, nullptr) << "the fire bolt's rune aura";
    EXPECT_NE(fl.trail.component, nullptr);
    EXPECT_EQ(r.spell_visual_status[kChargeStatus], u"active-hand-aura-rune-trail");
    EXPECT_EQ(fl.starts, 1u);
    update_remote_spell_visuals(r, spell_context(f, magic, 1500.0));
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"native-rune-expanding");
    EXPECT_EQ(fl.reactivations, 0u);
    update_remote_spell_visuals(r, spell_context(f, magic, 2000.0));
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"native-rune-orbiting");
    EXPECT_EQ(fl.reactivations, 3u) << "each active effect once a second";

    // Released: 180 ms back to the hand, then the effects go.
    UObject* hand = fl.hand.component;
    cast(5, 2, 5);
    update_remote_spell_visuals(r, spell_context(f, magic, 2100.0));
    EXPECT_TRUE(fl.returning);
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"returning-to-hand");
    update_remote_spell_visuals(r, spell_context(f, magic, 2279.0));
    EXPECT_TRUE(fl.returning) << "179 ms";
    EXPECT_EQ(attach_parent_of(root), proxy_root);
    update_remote_spell_visuals(r, spell_context(f, magic, 2280.0));
    EXPECT_FALSE(fl.floating);
    EXPECT_EQ(fl.returns, 1u);
    EXPECT_EQ(attach_parent_of(root), c.mesh) << "back in the hand";
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"returned-to-weapon-r-socket");
    EXPECT_EQ(fl.hand.component, nullptr);
    EXPECT_TRUE(!is_live_object(hand) || hand->IsGarbage());
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"inactive");

    // A charge whose effects cannot be made (a world context without a world) tries again 250 ms
    // later, not before.
    auto* nowhere = NewObject<RC::Unreal::AActor>(RC::Unreal::Engine::find_or_create_package(u"/Engine/Transient"),
                                                  VekSim::find_class(u"/Script/Engine.Actor"), RC::Unreal::FName(u"Nowhere"));
    cast(7, 2, 3);
    RemoteSpellContext lost = spell_context(f, magic, 2400.0);
    lost.local_pawn = nowhere;
    update_remote_spell_visuals(r, lost);
    EXPECT_TRUE(fl.floating);
    EXPECT_EQ(fl.aura.component, nullptr);
    EXPECT_EQ(fl.hand.component, nullptr);
    update_remote_spell_visuals(r, spell_context(f, magic, 2649.0));
    EXPECT_EQ(fl.aura.component, nullptr) << "249 ms after the failed spawn";
    EXPECT_EQ(fl.hand.component, nullptr);
    update_remote_spell_visuals(r, spell_context(f, magic, 2650.0));
    EXPECT_NE(fl.aura.component, nullptr);
    EXPECT_NE(fl.hand.component, nullptr);

    // An ice bolt charge: the fire bolt's hand aura goes; the hand aura only.
    UObject* fire_hand = fl.hand.component;
    loadout(7, 0x2);
    begin_remote_rune_transition(r.items.spell.rune, kRuneReadied, 7, 2700);
    cast(8, 7, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 3000.0));
    EXPECT_TRUE(!is_live_object(fire_hand) || fire_hand->IsGarbage()) << "a hand aura made for another spell";
    update_remote_spell_visuals(r, spell_context(f, magic, 3500.0));
    EXPECT_TRUE(fl.floating);
    EXPECT_NE(fl.hand.component, nullptr);
    EXPECT_NE(fl.hand.component, fire_hand);
    EXPECT_EQ(fl.aura.component, nullptr);
    EXPECT_EQ(fl.trail.component, nullptr);

    // A cancelled charge is no release: the rune is back in the hand at once, without the return.
    cast(8, 7, 7);
    update_remote_spell_visuals(r, spell_context(f, magic, 3600.0));
    EXPECT_FALSE(fl.floating);
    EXPECT_FALSE(fl.returning);
    EXPECT_EQ(fl.returns, 1u);
    EXPECT_EQ(attach_parent_of(r.items.spell.visual.root), c.mesh);
}

// The light spell keeps an orb and a point light on the proxy's mesh until its expiry; a new mesh
// gets them again with the same expiry.
TEST(RemoteSpellPresentation, ALightSpellKeepsOrbAndLightOnTheCurrentMeshUntilItsExpiry) {
    RemoteFixture f("enet");
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    RemotePlayerState& r = f.record;
    std::u16string magic;
    r.persistentSpell = 1;
    r.persistentCastId = 3;
    r.persistentExpiryMs = 9000;
    PersistentLight& p = r.items.spell.persistent;
    RemoteSpellContext c = spell_context(f, magic, 1000.0);
    update_remote_spell_visuals(r, c);
    ASSERT_NE(p.orb, nullptr);
    ASSERT_NE(p.light, nullptr);
    EXPECT_EQ(p.light->GetOuterPrivate(), c.proxy);
    EXPECT_FLOAT_EQ(VekSim::E::fields(p.light).get<float>(u"Intensity"), 1536.0f);
    EXPECT_EQ(attach_parent_of(p.light), c.mesh);
    EXPECT_EQ(attach_parent_of(p.orb), c.mesh);
    EXPECT_EQ(r.spell_visual_status[kPersistentStatus], u"active-orb-and-point-light");
    EXPECT_EQ(magic, u"remote-persistent-light-active");

    UObject* old_orb = p.orb;
    c = spell_context(f, magic, 2000.0);
    UObject* other_mesh = add_component_by_class(c.proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    c.mesh = other_mesh;
    update_remote_spell_visuals(r, c);
    EXPECT_TRUE(!is_live_object(old_orb) || old_orb->IsGarbage()) << "the old mesh's orb goes";
    ASSERT_NE(p.orb, nullptr);
    EXPECT_EQ(attach_parent_of(p.orb), other_mesh);
    EXPECT_EQ(r.persistentExpiryMs, 9000u);

    UObject* orb = p.orb;
    UObject* light = p.light;
    c = spell_context(f, magic, 8999.0);
    c.mesh = other_mesh;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(p.orb, orb);
    c = spell_context(f, magic, 9000.0);
    c.mesh = other_mesh;
    update_remote_spell_visuals(r, c);
    EXPECT_EQ(p.orb, nullptr);
    EXPECT_EQ(p.light, nullptr);
    EXPECT_TRUE(!is_live_object(light) || light->IsGarbage());
    EXPECT_EQ(r.spell_visual_status[kPersistentStatus], u"expired");
    EXPECT_EQ(r.persistentSpell, 0);
}

// A's proxy in the fixture's world, holding a bow (hand kind 7), and a ranged visual context on
// its character mesh at 1000 ms (null proxy when it did not spawn).
RangedVisualContext bow_holder_context(RemoteFixture& f, std::u16string& status) {
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    f.record.handStateKnown = f.record.handStateEquipped = true;
    f.record.handStateKind = 7;
    RangedVisualContext c;
    c.proxy = proxy;
    c.mesh = proxy != nullptr ? find_remote_proxy_character_mesh(proxy) : nullptr;
    c.now_ms = c.tick_ms = 1000;
    c.status = &status;
    return c;
}

// The bow on a proxy's back: a weapon component with the bow's mesh, attached to its socket; a
// mesh given again (here after the component lost it) leaves the weapon animating, not paused.
TEST(RemoteRangedVisual, AMeshAssignedAgainResumesTheWeaponsAnimation) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    UObject* weapon = v.weapon.component;
    ASSERT_NE(weapon, nullptr);
    EXPECT_EQ(v.socket, u"weapon_hold_back_down_Bow");
    set_bool_property_by_name(weapon, u"bPauseAnims", true);
    for (const char16_t* name : {u"SkinnedAsset", u"SkeletalMesh"})
        if (weapon->GetPropertyByNameInChain(name) != nullptr) RC::Unreal::Engine::fields(weapon).set<UObject*>(name, nullptr);
    c.now_ms = c.tick_ms = 2000;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(v.repairs, 1u);
    EXPECT_EQ(read_bool_property_value(weapon, u"bPauseAnims"), false);
}

// The game collects the bow's new component before the mod holds it (a collected object is not
// live and no weak handle of it resolves): nothing is kept, and no new component is asked for
// within 750 ms.
TEST(RemoteRangedVisual, AWeaponComponentCollectedAtOnceIsRetriedAfter750Ms) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    RC::Unreal::UFunction* add = static_cast<UObject*>(c.proxy)->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const RC::Unreal::FNativeFunction original = add->GetNativeFunction();
    int adds = 0;
    add->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++adds;
        original(self, parms, function);
        UObject* component = RC::Unreal::Engine::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (component == nullptr) return;
        component->MarkAsGarbage();
        RC::Unreal::Engine::collect_garbage();
    });
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-component-create-failed");
    EXPECT_EQ(v.weapon.component, nullptr);
    EXPECT_EQ(v.weapon.handle, 0u);
    EXPECT_EQ(adds, 1);
    c.now_ms = c.tick_ms = 1749;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(adds, 1) << "not before the retry time";
    add->SetNativeFunction(original);
    c.now_ms = c.tick_ms = 1750;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_NE(resolve_weak_object_handle(v.weapon.handle), nullptr);
}

// The sockets: in hand a crossbow goes to the right hand and a bow to the left; holstered each to its
// own place on the back.
TEST(RemoteRangedVisual, EachKindHasItsOwnSockets) {
    EXPECT_EQ(ranged_weapon_socket(7, true), u"hand_socket_l");
    EXPECT_EQ(ranged_weapon_socket(7, false), u"weapon_hold_back_down_Bow");
    EXPECT_EQ(ranged_weapon_socket(8, true), u"weapon_rSocket");
    EXPECT_EQ(ranged_weapon_socket(8, false), u"weapon_hold_back_down_Crossbow");
}

bool component_shown(UObject* component) {
    return component != nullptr && !read_bool_property(component, u"bHiddenInGame").value_or(true) &&
           read_bool_property(component, u"bVisible").value_or(false);
}

UObject* weapon_mesh_of(UObject* component) {
    UObject* asset = read_object_property(component, u"SkinnedAsset");
    return asset != nullptr ? asset : read_object_property(component, u"SkeletalMesh");
}

// While the look settles the same weapon stays shown; another kind, or nothing held, hides weapon,
// quiver and ammo until the look is stable again.
TEST(RemoteRangedVisual, AnUnsettledLookKeepsOnlyTheSameWeaponShown) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    ASSERT_TRUE(component_shown(v.weapon.component));
    ASSERT_TRUE(component_shown(v.quiver.component));
    c.identity_stable = false;
    c.now_ms = c.tick_ms = 1100;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"preserved-during-mutable-stabilization");
    EXPECT_TRUE(component_shown(v.weapon.component));
    f.record.handStateKind = 8;
    c.now_ms = c.tick_ms = 1200;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"waiting-for-mutable-stabilization");
    EXPECT_FALSE(component_shown(v.weapon.component)) << "a crossbow is not the bow on the proxy";
    EXPECT_FALSE(component_shown(v.quiver.component));
}

// The weapon's mesh follows the item: another bow's mesh for another bow item, and a bow's row never
// gives a crossbow its mesh (the crossbow's own fallback instead).
TEST(RemoteRangedVisual, TheMeshFollowsTheItemAndItsKind) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    const auto mesh_name = [&] {
        const std::u16string name = weapon_mesh_of(v.weapon.component) != nullptr ? weapon_mesh_of(v.weapon.component)->GetName() : u"";
        return std::string(name.begin(), name.end());
    };
    for (const char16_t* path : {u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_01.SK_ItRw_Bow_Long_01",
                                 u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_02.SK_ItRw_Bow_Long_02"})
        VekSim::E::register_asset(path, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    f.record.handStateItemId = item_id_of_key("bow_long_01");
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Bow_Long_01");
    f.record.handStateItemId = item_id_of_key("bow_long_02");
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Bow_Long_02");
    f.record.handStateKind = 8;  // a crossbow said to be a bow item
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(mesh_name(), "SK_ItRw_Crossbow_01");
}

// A weapon found hidden on a check is shown again and counted as a visibility repair.
TEST(RemoteRangedVisual, AHiddenWeaponIsShownAgainOnTheNextCheck) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    UObject* weapon = v.weapon.component;
    RC::Unreal::Engine::fields(weapon).set_bool(u"bHiddenInGame", true);
    c.now_ms = c.tick_ms = 1200;  // past the 150 ms check
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(v.visibility_repairs, 1u);
    EXPECT_TRUE(component_shown(weapon));
}

// The game refuses the weapon's attach: the weapon is hidden, the failure counted, and no attach is
// tried again within 350 ms; a component the game made under another outer is never taken.
TEST(RemoteRangedVisual, AFailedAttachHidesTheWeaponAndWaits350Ms) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    UObject* weapon = v.weapon.component;
    RC::Unreal::UFunction* attach = weapon->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    const RC::Unreal::FNativeFunction original = attach->GetNativeFunction();
    int attaches = 0;
    // Refused: the weapon comes off its parent; the quiver's attach goes through.
    attach->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        if (self != weapon) return original(self, parms, function);
        ++attaches;
        RC::Unreal::Engine::fields(self).set<UObject*>(u"AttachParent", nullptr);
    });
    f.record.handStateInHand = true;  // to the hand: a new socket
    c.now_ms = c.tick_ms = 1100;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-socket-attach-failed");
    EXPECT_EQ(v.attach_failures, 1u);
    EXPECT_FALSE(component_shown(weapon));
    EXPECT_EQ(attaches, 1);
    c.now_ms = c.tick_ms = 1449;
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-socket-attach-retry-backoff");
    EXPECT_EQ(attaches, 1);
    attach->SetNativeFunction(original);
    c.now_ms = c.tick_ms = 1450;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_TRUE(component_shown(weapon));
    EXPECT_EQ(v.socket, u"hand_socket_l");
}

TEST(RemoteRangedVisual, AComponentMadeUnderAnotherOuterIsNotTaken) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    RC::Unreal::UFunction* add = static_cast<UObject*>(c.proxy)->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    const RC::Unreal::FNativeFunction original = add->GetNativeFunction();
    UObject* stranger = nullptr;
    add->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        original(self, parms, function);
        UObject* component = RC::Unreal::Engine::Parms(function, parms).get<UObject*>(u"ReturnValue");
        if (component == nullptr) return;
        // The answer names a component of another actor.
        stranger = RC::Unreal::NewObject(c.mesh, component->GetClassPrivate());
        RC::Unreal::Engine::Parms(function, parms).set<UObject*>(u"ReturnValue", stranger);
    });
    EXPECT_FALSE(update_remote_ranged_visuals(f.record, v, c));
    add->SetNativeFunction(original);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(status, u"weapon-component-create-failed");
    EXPECT_EQ(v.weapon.component, nullptr);
}

// A new identity mesh generation re-attaches the weapon and logs it; components of an earlier proxy
// are left to it and the new proxy gets its own.
TEST(RemoteRangedVisual, ANewGenerationReattachesAndANewProxyGetsItsOwnParts) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    std::vector<std::string> lines;
    c.log = [&](std::string_view line) { lines.emplace_back(line); };
    c.identity_generation = 1;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    c.identity_generation = 2;
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(v.reattachments, 1u);
    bool logged = false;
    for (const auto& line : lines) logged = logged || line.rfind("stage=remote-ranged-weapon-reattached player=", 0) == 0;
    EXPECT_TRUE(logged);
    UObject* old_weapon = v.weapon.component;
    UObject* old_quiver = v.quiver.component;
    RC::Unreal::AActor* other = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {900, 0, 90}, {});
    c.proxy = other;
    c.mesh = find_remote_proxy_character_mesh(other);
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_NE(v.weapon.component, old_weapon);
    EXPECT_NE(v.quiver.component, old_quiver);
    EXPECT_EQ(v.weapon.component->GetOuterPrivate(), other);
}

// Without a quiver to hold them there are no arrows: a quiver the game refuses to attach leaves the
// ammo uncreated.
TEST(RemoteRangedVisual, NoAmmoWithoutAShownQuiver) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    c.quiver_arrows = load_soft_object_path(u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02");
    ASSERT_NE(c.quiver_arrows, nullptr);
    RC::Unreal::UClass* static_mesh = VekSim::find_class(u"/Script/Engine.StaticMeshComponent");
    RC::Unreal::UFunction* set_mesh = static_mesh->FindFunctionByNameInChain(RC::Unreal::FName(u"K2_AttachToComponent", RC::Unreal::FNAME_Add));
    ASSERT_NE(set_mesh, nullptr);
    const RC::Unreal::FNativeFunction original = set_mesh->GetNativeFunction();
    // The game refuses the quiver's attach (and would the ammo's): it stays unattached.
    set_mesh->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        if (!self->IsA(static_mesh)) return original(self, parms, function);
        RC::Unreal::Engine::fields(self).set<UObject*>(u"AttachParent", nullptr);
    });
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    set_mesh->SetNativeFunction(original);
    EXPECT_EQ(status, u"weapon-visible-quiver-pending");
    EXPECT_EQ(v.ammo.component, nullptr);
    // The quiver without arrows to put in it still waits for them.
    UObject* arrows = c.quiver_arrows;
    c.quiver_arrows = nullptr;
    c.now_ms = c.tick_ms = 1100;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-visible-quiver-pending");
    EXPECT_TRUE(component_shown(v.quiver.component));
    c.quiver_arrows = arrows;
    c.now_ms = c.tick_ms = 1200;
    EXPECT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(status, u"weapon-and-quiver-visible");
    ASSERT_NE(v.ammo.component, nullptr);
    // A bow's arrows sit at their place in the quiver.
    const auto at = RC::Unreal::Engine::fields(v.ammo.component).get<RC::Unreal::FVector>(u"RelativeLocation");
    EXPECT_NEAR(at.X, -6.055, 1e-3);
    EXPECT_NEAR(at.Y, -7.873, 1e-3);
    EXPECT_NEAR(at.Z, 4.553, 1e-3);
}

// A settled look clears its deadline once and asks the animation pass again; each mesh given names
// the bow animation's next step, and a switch to a crossbow resets the presentation.
TEST(RemoteRangedVisual, SettledLookAndWeaponSwitchLeaveTheirStatuses) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    std::u16string status, identity = u"new-mesh-stabilizing";
    double deadline = 500.0;
    RangedVisualContext c = bow_holder_context(f, status);
    ASSERT_NE(c.proxy, nullptr);
    f.record.animationPassArmed = false;
    c.stabilization_deadline_ms = &deadline;
    c.identity_status = &identity;
    // The bow animation of an earlier component, given up with its string drawn back.
    BowVisualBinding bow;
    bow.mesh = c.proxy;
    bow.state = 0xFF;
    bow.next_bind_ms = 9000;
    bow.string_offset = -97.0f;
    bow.string_code = 2;
    c.bow = &bow;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    EXPECT_EQ(deadline, 0.0);
    EXPECT_EQ(identity, u"stable-on-current-mesh");
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_EQ(bow.stage, u"bow-mesh-bind-pending");
    // The new mesh: the string at rest, the bow animation started over on the new component.
    EXPECT_EQ(bow.mesh, v.weapon.component);
    EXPECT_EQ(bow.state, 0);
    EXPECT_EQ(bow.next_bind_ms, 0u);
    EXPECT_EQ(bow.string_offset, -16.5f);
    EXPECT_EQ(bow.string_code, 0);
    // Once only.
    identity = u"other";
    f.record.animationPassArmed = false;
    bow.stage = u"playing";
    c.now_ms = c.tick_ms = 1100;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c));
    EXPECT_EQ(identity, u"other");
    EXPECT_FALSE(f.record.animationPassArmed);
    EXPECT_EQ(bow.stage, u"playing");
    // Bow to crossbow: the bow, its quiver and ammo and the arrow on its string go.
    UObject* old_bow = v.weapon.component;
    UObject* old_quiver = v.quiver.component;
    NockedArrowSlot& arrow = f.record.nocked_arrow;
    UObject* nocked = add_component_by_class(c.proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), false, false);
    arrow.visual_component = nocked;
    arrow.handle = make_weak_object_handle(nocked);
    arrow.parent = old_bow;
    arrow.placement = 1;
    arrow.visible = true;
    f.record.handStateKind = 8;
    c.now_ms = c.tick_ms = 1200;
    ASSERT_TRUE(update_remote_ranged_visuals(f.record, v, c)) << std::string(status.begin(), status.end());
    for (UObject* gone : {old_bow, old_quiver, nocked}) EXPECT_TRUE(!is_live_object(gone) || gone->IsGarbage());
    EXPECT_EQ(arrow.visual_component, nullptr);
    EXPECT_EQ(arrow.handle, 0u);
    EXPECT_EQ(arrow.parent, nullptr);
    EXPECT_EQ(arrow.placement, 0);
    EXPECT_FALSE(arrow.visible);
    EXPECT_NE(v.weapon.component, old_bow);
    EXPECT_EQ(v.domain_resets, 1u);
    EXPECT_EQ(f.record.ranged_visual_status[0], u"weapon-domain-switch-reset");
    EXPECT_EQ(bow.stage, u"crossbow-no-bow-anim-class");
}

// While the look is swapped the nocked arrow hides and tries again no sooner than 100 ms and not
// before the new mesh's settling deadline.
TEST(RemoteNockedArrow, AppearanceRebindWaitsForTheSettlingDeadline) {
    RemoteFixture f("enet");
    RemoteRangedVisual v;
    RangedVisualContext c;
    c.identity_stable = false;
    c.now_ms = 1000;
    for (const auto& [deadline, retry] : {std::pair{5000.0, 5000.0}, std::pair{1050.0, 1100.0}, std::pair{0.0, 1100.0}}) {
        double d = deadline;
        c.stabilization_deadline_ms = &d;
        update_remote_nocked_arrow(f.record, v, c);
        EXPECT_EQ(f.record.nocked_arrow.status, u"appearance-rebind");
        EXPECT_EQ(f.record.nocked_arrow.retry_ms, retry) << deadline;
    }
}

// The bow's anim class binds one step per tick once the proxy's look has settled; then the string
// follows the phase (drawn back over 0.9 s) and a release (snapped forward, eased back in 100 ms).
TEST(RemoteBowVisual, BindsStepByStepAndPlacesTheString) {
    RemoteFixture f("enet");
    UObject* bow = proxy_with_bow(f);
    ASSERT_NE(bow, nullptr);
    BowVisualBinding& b = f.ctx.state(f.record).bow;
    BowVisualInputs in{bow, 7, 7, 3, false};
    const std::uint64_t now = 100000;
    const auto step = [&](std::uint64_t at) {
        ++f.ctx.mod_tick;
        rebind_remote_anim_instance(f.ctx, f.record, at, in);
    };
    step(now);
    EXPECT_EQ(b.stage, u"waiting-for-mutable-stabilization");
    EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), false) << "the bow is not paused while the look changes";
    in.appearance_settled = true;
    step(now);
    EXPECT_EQ(b.state, 1);
    EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), true);
    step(now);
    EXPECT_EQ(b.state, 2);
    step(now);
    ASSERT_EQ(b.state, 3);
    EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), false);
    EXPECT_EQ(b.stage, u"string-rest");
    EXPECT_EQ(b.binds, 1u);

    // Drawing for 450 ms (the state's own times: no server clock).
    RangedPresentation& ranged = f.ctx.state(f.record).ranged;
    ranged.resolved = ResolvedRangedState{7, 7, 8, 5000, 5450};
    step(now);
    EXPECT_NEAR(b.string_offset, -56.75f, 1e-3);
    EXPECT_EQ(b.stage, u"string-drawing");
    ranged.resolved.phase = 9;
    step(now);
    EXPECT_FLOAT_EQ(b.string_offset, -97.0f);
    struct Row {
        std::uint64_t after;
        float x;
        const char16_t* stage;
    };
    for (const Row& row : {Row{20, -97.0f, u"string-release-contact"}, Row{88, -56.75f, u"string-release-return"},
                           Row{200, -16.5f, u"string-rest"}}) {
        ranged.timeline_release_ms = now - row.after;
        step(now);
        EXPECT_NEAR(b.string_offset, row.x, 1e-3) << row.after;
        EXPECT_EQ(b.stage, row.stage) << row.after;
    }
    UObject* instance = get_anim_instance(bow);
    const auto written = read_vector3d_property(instance, u"VekMPStringLocation");
    ASSERT_TRUE(written.has_value());
    EXPECT_FLOAT_EQ(static_cast<float>(written->x), -16.5f);

    // No bow to present: the string rests on the kept binding; once the bow's mesh is no longer
    // published the binding is undone.
    ranged.resolved.phase = 9;
    ranged.timeline_release_ms = 0;
    in.selected_kind = 0;
    step(now);
    EXPECT_EQ(b.stage, u"inactive-rest");
    EXPECT_EQ(b.state, 3);
    EXPECT_FLOAT_EQ(static_cast<float>(read_vector3d_property(instance, u"VekMPStringLocation")->x), -16.5f);
    in.published_kind = 0;
    step(now);
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(b.mesh, nullptr);
}

// The hand predicates: a readied rune of this player's loadout; a drawn bow or crossbow from the
// resolved hand state, else from this player's ranged sync.
TEST(RemoteHandPredicates, ReadiedRuneAndDrawnRangedHand) {
    struct Rune {
        std::uint32_t player;
        std::uint16_t spell, flags;
        bool active;
    } runes[] = {{7, 5, 2, true}, {7, 5, 0, false}, {7, 5, 1, false}, {7, 0, 2, false}, {8, 5, 2, false}};
    for (const Rune& c : runes) {
        RemotePlayerState r;
        r.player_id = 7;
        put(r.weapon_loadout, 7, c.player);
        put(r.weapon_loadout, 23, c.spell);
        put(r.weapon_loadout, 27, c.flags);
        EXPECT_EQ(remote_spell_cast_active(r), c.active) << c.player << " " << c.spell << " " << c.flags;
    }
    struct Hand {
        bool known, in_hand;
        std::uint8_t known_kind;
        std::uint32_t sync_player;
        std::uint8_t sync_kind, sync_flags;
        bool active;
    } hands[] = {
        {true, true, 7, 0, 0, 0, true},    {true, true, 8, 0, 0, 0, true},   {true, true, 9, 7, 7, 2, false},
        {true, false, 7, 7, 7, 2, false},  {false, false, 0, 7, 7, 2, true}, {false, false, 0, 7, 8, 2, true},
        {false, false, 0, 7, 7, 0, false}, {false, false, 0, 8, 7, 2, false}, {false, false, 0, 7, 5, 2, false},
    };
    for (const Hand& c : hands) {
        RemotePlayerState r;
        r.player_id = 7;
        r.handStateKnown = c.known;
        r.handStateInHand = c.in_hand;
        r.handStateKind = c.known_kind;
        put(r.ranged_sync, 7, c.sync_player);
        r.ranged_sync[51] = c.sync_kind;
        r.ranged_sync[55] = c.sync_flags;
        EXPECT_EQ(remote_ranged_hand_active(r), c.active) << c.known << c.in_hand << " " << int(c.known_kind) << " " << c.sync_player << " "
                                                          << int(c.sync_kind) << " " << int(c.sync_flags);
    }
}

// The binding belongs to one bow component of the proxy: a crossbow, a bow of another actor or a
// bow no longer published leaves it at rest; another component starts over; one step per tick;
// a paused bow whose look starts changing is resumed; a replaced instance is bound again.
TEST(RemoteBowVisual, TheBindingFollowsItsComponentAndTakesOneStepPerTick) {
    RemoteFixture f("enet");
    UObject* bow = proxy_with_bow(f);
    ASSERT_NE(bow, nullptr);
    BowVisualBinding& b = f.ctx.state(f.record).bow;
    const std::uint64_t now = 100000;
    const auto step = [&](const BowVisualInputs& in, bool new_tick = true) {
        if (new_tick) ++f.ctx.mod_tick;
        rebind_remote_anim_instance(f.ctx, f.record, now, in);
    };
    const BowVisualInputs in{bow, 7, 7, 3, true};
    step(in);
    ASSERT_EQ(b.state, 1);
    step(in, false);
    EXPECT_EQ(b.state, 1) << "no second step in the same tick";
    // The look starts changing while the bow is paused: it is resumed and waits.
    step({bow, 7, 7, 3, false});
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), false);
    EXPECT_EQ(b.stage, u"waiting-for-mutable-stabilization");
    for (int i = 0; i < 4; ++i) step(in);
    ASSERT_EQ(b.state, 3);
    UObject* instance = get_anim_instance(bow);

    // Left at rest, the binding kept: a crossbow selected while the string was held back.
    f.ctx.state(f.record).ranged.resolved = ResolvedRangedState{7, 7, 9, 5000, 5450};
    step(in);
    ASSERT_FLOAT_EQ(static_cast<float>(read_vector3d_property(instance, u"VekMPStringLocation")->x), -97.0f);
    step({bow, 7, 8, 3, true});
    EXPECT_EQ(b.stage, u"inactive-rest");
    EXPECT_EQ(b.state, 3);
    EXPECT_FLOAT_EQ(static_cast<float>(read_vector3d_property(instance, u"VekMPStringLocation")->x), -16.5f);
    f.ctx.state(f.record).ranged.resolved = ResolvedRangedState{};
    // No bow drawn and another of the proxy's components offered: the binding is undone.
    UObject* spare = add_component_by_class(static_cast<RC::Unreal::AActor*>(f.record.proxy_actor),
                                            VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(spare, nullptr);
    step({spare, 7, 0, 0, true});
    EXPECT_EQ(b.stage, u"inactive-rest");
    EXPECT_EQ(b.state, 0);
    for (int i = 0; i < 3; ++i) step(in);
    ASSERT_EQ(b.state, 3);
    // A bow of another actor: the binding is undone.
    auto* other = add_component_by_class(f.world->pawn(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(other, nullptr);
    step({other, 7, 7, 3, true});
    EXPECT_EQ(b.stage, u"inactive-rest");
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(b.mesh, nullptr);
    for (int i = 0; i < 3; ++i) step(in);
    ASSERT_EQ(b.state, 3);

    // Another bow component of the proxy: the old binding is dropped and the new one starts.
    UObject* second = add_component_by_class(static_cast<RC::Unreal::AActor*>(f.record.proxy_actor),
                                             VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(second, nullptr);
    const std::uint32_t rebinds = b.rebinds;
    step({second, 7, 7, 3, true});
    EXPECT_EQ(b.mesh, second);
    EXPECT_EQ(b.state, 1);
    EXPECT_EQ(b.rebinds, rebinds + 1);
    EXPECT_FLOAT_EQ(static_cast<float>(read_vector3d_property(instance, u"VekMPStringLocation")->x), -16.5f);
    for (int i = 0; i < 3; ++i) step({second, 7, 7, 3, true});
    ASSERT_EQ(b.state, 3);

    // The bound instance replaced by one of another class: bound again.
    ASSERT_TRUE(set_animation_mode(second, 1));
    step({second, 7, 7, 3, true});
    EXPECT_EQ(b.rebinds, rebinds + 2);
    EXPECT_EQ(b.state, 1);
    for (int i = 0; i < 3; ++i) step({second, 7, 7, 3, true});
    EXPECT_EQ(b.state, 3);
}

// The draw's clock: the bow action playing on the proxy, else the phase start on the local clock
// (a start more than 250 ms ahead counts as now); an instance of another class after the class was
// set is waited for four ticks, then the binding fails.
TEST(RemoteBowVisual, TheDrawClockAndTheInstanceWait) {
    RemoteFixture f("enet");
    UObject* bow = proxy_with_bow(f);
    ASSERT_NE(bow, nullptr);
    BowVisualBinding& b = f.ctx.state(f.record).bow;
    const BowVisualInputs in{bow, 7, 7, 3, true};
    const std::uint64_t now = 100000;
    const auto step = [&] {
        ++f.ctx.mod_tick;
        rebind_remote_anim_instance(f.ctx, f.record, now, in);
    };
    for (int i = 0; i < 3; ++i) step();
    ASSERT_EQ(b.state, 3);
    RangedPresentation& ranged = f.ctx.state(f.record).ranged;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 1000.0;
    ranged.resolved = ResolvedRangedState{7, 7, 8, now - 1000 - 450, now - 1000};
    step();
    EXPECT_NEAR(b.string_offset, -56.75f, 1e-3);
    ranged.resolved.phase_ms = now - 1000 + 300;
    step();
    EXPECT_FLOAT_EQ(b.string_offset, -16.5f) << "a start 300 ms ahead is not taken";
    EXPECT_EQ(b.stage, u"string-drawing");
    // The bow action playing on the proxy gives the phase and its clock.
    ranged.resolved = ResolvedRangedState{};
    f.record.visualActive = true;
    f.record.actionWeapon = 7;
    f.record.actionVisual = 8;
    f.record.montageId = ranged_anim_id_by_slot(8);
    ASSERT_NE(f.record.montageId, 0u);
    f.record.actionStartMs = now - 450;
    step();
    EXPECT_NEAR(b.string_offset, -56.75f, 1e-3);
    // A release 1.6 s old no longer moves the string: the held phase does; a bow not drawn (one of
    // the two flag bits) rests.
    f.record.visualActive = false;
    ranged.resolved = ResolvedRangedState{7, 7, 9, now - 1000 - 450, now - 1000};
    ranged.timeline_release_ms = now - 1600;
    step();
    EXPECT_FLOAT_EQ(b.string_offset, -97.0f);
    ranged.resolved.phase = 15;  // loaded
    step();
    EXPECT_FLOAT_EQ(b.string_offset, -97.0f);
    EXPECT_EQ(b.stage, u"string-held");
    ++f.ctx.mod_tick;
    rebind_remote_anim_instance(f.ctx, f.record, now, {bow, 7, 7, 1, true});
    EXPECT_FLOAT_EQ(b.string_offset, -16.5f);
    EXPECT_EQ(b.stage, u"string-rest");
    ranged.timeline_release_ms = 0;

    // Back to the class step; the instance that comes is of another class.
    f.record.visualActive = false;
    b.state = 1;
    step();
    ASSERT_EQ(b.state, 2);
    ASSERT_TRUE(set_animation_mode(bow, 1));
    for (int i = 0; i < 4; ++i) {
        step();
        EXPECT_EQ(b.stage, u"waiting-for-anim-instance") << i;
    }
    step();
    EXPECT_EQ(b.state, 0xFF);
    EXPECT_EQ(b.stage, u"anim-instance-missing-reference-pose");
}

// Putting the string back to rest keeps a failed binding failed (with its back-off) unless it is a
// full reset.
TEST(RemoteBowVisual, OnlyAFullResetEndsAFailedBindingsBackOff) {
    for (bool full : {false, true}) {
        BowVisualBinding bow;
        bow.state = 0xFF;
        bow.next_bind_ms = 5000;
        bow.bind_attempts = 3;
        write_bow_string_location(bow, true, full);
        EXPECT_EQ(bow.state, full ? 0 : 0xFF) << full;
        EXPECT_EQ(bow.next_bind_ms, full ? 0u : 5000u) << full;
        EXPECT_EQ(bow.bind_attempts, full ? 0 : 3) << full;
        EXPECT_EQ(bow.string_offset, -16.5f);
    }
}

// A bow whose class cannot be set fails with its word, resumes the paused bow and waits 1, 2, 4,
// 8, 16 s, then 30 s for every later failure; until then it only says it is backing off.
TEST(RemoteBowVisual, FailuresBackOffUpTo30Seconds) {
    RemoteFixture f("enet");
    UObject* bow = proxy_with_bow(f);
    ASSERT_NE(bow, nullptr);
    BowVisualBinding& b = f.ctx.state(f.record).bow;
    BowVisualInputs in{bow, 7, 7, 3, true};
    const auto step = [&](std::uint64_t at) {
        ++f.ctx.mod_tick;
        rebind_remote_anim_instance(f.ctx, f.record, at, in);
    };
    auto* set_class = bow->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(u"SetAnimClass", RC::Unreal::FNAME_Add));
    ASSERT_NE(set_class, nullptr);
    const RC::Unreal::FNativeFunction original = set_class->GetNativeFunction();
    set_class->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) { throw RC::Unreal::FEngineError("class refused"); });
    std::uint64_t now = 100000;
    const std::uint64_t delays[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        SCOPED_TRACE(i);
        step(now);  // the bow paused (after a back-off: the retry starts in the same call)
        ASSERT_EQ(b.state, 1);
        EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), true);
        step(now);  // the class refused
        ASSERT_EQ(b.state, 0xFF);
        EXPECT_EQ(b.stage, u"set-anim-class-failed-reference-pose");
        EXPECT_EQ(read_bool_property_value(bow, u"bPauseAnims"), false) << "resumed";
        EXPECT_EQ(b.next_bind_ms, now + delays[i]);
        EXPECT_EQ(b.bind_attempts, std::min<std::size_t>(i + 1, 6));
        now += delays[i] - 1;
        step(now);
        EXPECT_EQ(b.stage, u"retry-backoff-reference-pose");
        EXPECT_EQ(b.state, 0xFF);
        ++now;
    }
    EXPECT_EQ(b.retries, std::size(delays) - 1);
    set_class->SetNativeFunction(original);
    // A bind that succeeds clears the back-off.
    step(now);
    step(now);
    step(now);
    EXPECT_EQ(b.state, 3);
    EXPECT_EQ(b.bind_attempts, 0);
    EXPECT_EQ(b.next_bind_ms, 0u);
}

// Without a bow in hand no arrow is nocked; a shot still recorded is forgotten, and a look being
// swapped keeps its own word and retry time.
TEST(RemoteNockedArrow, WithoutABowInHandNothingIsPlaced) {
    struct Case {
        const char* name;
        bool identity_stable;
        std::uint32_t last_shot;
        const char16_t* status;
        int forgotten;
        double retry_ms;
    };
    for (const Case& c : {Case{"settled", true, 0, u"hidden", 0, 0.0}, Case{"a shot recorded", true, 41, u"hidden", 1, 0.0},
                          Case{"a look being swapped", false, 0, u"appearance-rebind", 0, 1400.0}}) {
        SCOPED_TRACE(c.name);
        RemotePlayerState r;
        init_player_state(r, 7);
        r.nocked_arrow.available = true;
        RemoteRangedVisual v;
        RangedVisualContext ctx;
        ctx.now_ms = 1000.0;
        ctx.tick_ms = 5000;
        ctx.identity_stable = c.identity_stable;
        double deadline = 1400.0;
        ctx.stabilization_deadline_ms = &deadline;
        ctx.last_shot = c.last_shot;
        ctx.last_shot_ms = c.last_shot != 0 ? 4900 : 0;
        int forgotten = 0;
        ctx.forget_last_shot = [&forgotten] { ++forgotten; };
        update_remote_nocked_arrow(r, v, ctx);
        EXPECT_EQ(r.nocked_arrow.status, c.status);
        EXPECT_EQ(forgotten, c.forgotten);
        EXPECT_FALSE(r.nocked_arrow.available);
        EXPECT_EQ(r.nocked_arrow.placement, 0);
        EXPECT_EQ(r.nocked_arrow.retry_ms, c.retry_ms);
    }
}

// With no bow or crossbow shown the hidden pass runs whenever something is left to undo: a settling
// deadline, a hand still marked, a draw under way, a part still on the proxy; a player with none of
// these only gets the status.
TEST(RemoteRangedVisual, WithoutABowShownWhatIsLeftIsUndone) {
    RemoteFixture f("enet");
    RC::Unreal::AActor* actor = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    UObject* part = RC::Unreal::UObjectGlobals::FindObject(nullptr, actor, std::u16string_view(u"CharacterMesh0"));
    ASSERT_NE(part, nullptr);
    enum Leftover { none, deadline, last_in_hand, transition, part_on_proxy };
    for (Leftover left : {none, deadline, last_in_hand, transition, part_on_proxy}) {
        SCOPED_TRACE(static_cast<int>(left));
        RemotePlayerState r;
        init_player_state(r, 7);
        RemoteRangedVisual v;
        v.refresh = v.quiver_refresh = true;
        const RangedShown nothing;
        std::u16string status, identity;
        double settle_until = 0.0;
        RangedVisualContext c;
        c.tick_ms = 5000;
        c.now_ms = 1000.0;
        c.shown = &nothing;
        c.status = &status;
        c.identity_status = &identity;
        c.stabilization_deadline_ms = &settle_until;
        set_component_visible(part, true);
        if (left == deadline) settle_until = 900.0;
        if (left == last_in_hand) v.last_in_hand = true;
        if (left == transition) {
            r.socketTransitionActive = true;
            r.transitionStartMs = 1000;  // long over
            r.transitionWindowMs = 100;
        }
        if (left == part_on_proxy) {
            v.weapon.component = part;
            v.weapon.handle = make_weak_object_handle(part);
            v.weapon.parent = part;
        }
        EXPECT_FALSE(update_remote_ranged_visuals(r, v, c));
        EXPECT_EQ(status, u"ranged-visuals-hidden");
        EXPECT_EQ(settle_until, 0.0);
        EXPECT_EQ(identity, left == deadline ? u"stable-on-current-mesh" : u"");
        EXPECT_FALSE(v.last_in_hand);
        EXPECT_FALSE(r.socketTransitionActive);
        EXPECT_EQ(v.weapon.parent, nullptr);
        EXPECT_EQ(read_bool_property(part, u"bVisible"), std::optional<bool>(left != part_on_proxy)) << "a part left on the proxy is hidden";
    }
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

// The rune request runs the pose sampler (and its asset upkeep) for a player without a rune too.
TEST(RemoteLayeredRequests, TheRuneRequestSamplesWithoutARune) {
    RemoteFixture f("enet");
    f.ctx.local_pawn = f.world->pawn();
    OverlayPoseRequest q;
    EXPECT_FALSE(build_montage_action_request(f.ctx, f.record, remote_tick_ms(), q));
    EXPECT_NE(f.presentation.magic_assets.rune_next_ms, 0.0) << "the rune sequences' preload ran";
}

// The rune request advances the rune transition: a draw ends in the ready state, an unequip that
// ends leaves the teardown to the spell pass; the change is the magic status.
TEST(RemoteLayeredRequests, TheRuneRequestAdvancesTheRuneTransition) {
    RemoteFixture f("enet");
    f.ctx.local_pawn = f.world->pawn();
    std::u16string magic;
    f.ctx.magic_status = &magic;
    RuneTransition& rune = f.record.items.spell.rune;
    OverlayPoseRequest q;
    begin_remote_rune_transition(rune, kRuneEquipping, 5, 10000);
    build_montage_action_request(f.ctx, f.record, 11332, q);
    EXPECT_EQ(rune.state, kRuneEquipping);
    build_montage_action_request(f.ctx, f.record, 11333, q);
    EXPECT_EQ(rune.state, kRuneReadied);
    EXPECT_EQ(magic, u"remote-rune-equip-to-ready");
    begin_remote_rune_transition(rune, kRuneUnequipping, 5, 20000);
    build_montage_action_request(f.ctx, f.record, 21600, q);
    EXPECT_EQ(rune.state, kRuneNone);
    EXPECT_TRUE(rune.terminal);
    EXPECT_EQ(magic, u"remote-rune-unequip-complete");
}

// A cast pose is flagged as a cast and takes the action; the bow's request leaves the timeline and
// the cast flag as the caller set them.
TEST(RemoteLayeredRequests, ACastIsFlaggedAndTheBowKeepsTheCallersTimeline) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    put(r.weapon_loadout, 7, std::uint32_t{7});
    put(r.weapon_loadout, 23, std::uint16_t{5});
    put(r.weapon_loadout, 27, std::uint16_t{2});
    auto& rune = r.items.spell.rune;
    rune.state = 2;
    rune.revision = 3;
    rune.spell = 5;
    rune.start_ms = remote_tick_ms();
    std::memcpy(r.spell_cast_state.data(), cast_state(40, 5, 3, 2).data(), 96);
    ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
    f.bound();
    OverlayPoseRequest q;
    ASSERT_TRUE(build_montage_action_request(f.ctx, r, r.actionStartMs + 1000, q));
    EXPECT_TRUE(q.cast);
    EXPECT_TRUE(q.takes_action);
    EXPECT_EQ(q.slot, 9 + 32);
    EXPECT_GT(q.timeline, 0.0f);

    ASSERT_TRUE(f.apply(ranged_state(7, kRangedAiming, 20)));
    q = OverlayPoseRequest{};
    q.timeline = 0.75f;
    ASSERT_TRUE(build_ranged_action_request(f.ctx, r, r.actionStartMs + 100, q));
    EXPECT_EQ(q.source, OverlaySource::ranged);
    EXPECT_EQ(q.slot, 4 + 96);
    EXPECT_EQ(q.timeline, 0.75f);
    EXPECT_FALSE(q.cast);
}
