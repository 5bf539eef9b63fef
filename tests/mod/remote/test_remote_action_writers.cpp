// The writers of a remote player's action visual and their arbitration: interaction windows and
// the interaction asset preload, the scripted animation arbiter, stances and hit recoveries,
// defeated visuals, the hand-domain cancellation and the melee timeline.

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <string>

#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;

// The mesh is looked up again from the record's proxy actor on every call and not kept, so a null
// result can mean "not there yet", which the loop in standing_mesh relies on.
UObject* mesh_of(RemoteFixture& f) { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }

// A proxy spawned and standing, its mesh live.
UObject* standing_mesh(RemoteFixture& f) {
    // One idle snapshot at height 90 makes the proxy wanted, and the ticks then build it. The loop
    // ends as soon as the mesh shows up, after ten ticks of 16 ms at the latest. If it has not
    // shown up by then the result is null, so a test that reads the mesh directly should assert on
    // it first.
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    for (int i = 0; i < 10 && mesh_of(f) == nullptr; ++i) tick(f, 16);
    return mesh_of(f);
}

// Fills the whole interaction cache (at most one load per 80 ms).
void preload_all_interactions(RemoteFixture& f) {
    // Passes are 100 ms apart, longer than the 80 ms between loads, so each pass may load one
    // entry. The helper therefore moves the test clock on by 4 seconds; take timestamps after the
    // call, not before it.
    for (int i = 0; i < 40; ++i) {
        preload_interaction_assets(f.ctx, f.record);
        f.advance(100);
    }
    // An ASSERT in a void helper leaves only the helper. The calling test runs on with a partly
    // filled cache, so this failure should be read before the ones that follow it.
    for (int e = 0; e < kInteractionCacheEntries; ++e) ASSERT_NE(f.presentation.interaction_assets.slots.objects[e], nullptr) << e;
}


TEST(RemoteInteraction, WindowsByKindPhaseAndLoop) {
    // Inputs are kind, phase and the requested loop; the rest is the expected window, in seconds,
    // and its length in rounded milliseconds. For kind 2 looping, 10.24 - 1.973333 = 8.266667 s
    // gives 8267. A window of all zeros means the combination has none. The requested loop is not
    // simply passed through: kind 2 in phase 22, and kinds 4, 6 and 7, ask for a loop and get a
    // window that plays once.
    struct Case {
        std::uint8_t kind, phase;
        bool loop;
        float start, end;
        std::uint32_t duration;
        bool looped;
    } cases[] = {
        {2, 20, false, 0.0f, 1.973333f, 1973, false},        {2, 20, true, 1.973333f, 10.24f, 8267, true},
        {2, 21, false, 10.24f, 14.533334f, 4293, false},     {2, 22, true, 10.24f, 14.533334f, 4293, false},
        {3, 20, false, 0.0f, 1.366667f, 1367, false},        {3, 20, true, 5.3f, 21.105865f, 15806, true},
        {3, 21, false, 451.17258f, 452.13925f, 967, false},  {4, 21, true, 0.0f, 3.033f, 3033, false},
        {5, 20, false, 0.0f, 2.167f, 2167, false},           {6, 20, true, 0.0f, 4.333f, 4333, false},
        {7, 20, true, 0.0f, 3.0f, 3000, false},              {7, 21, false, 0, 0, 0, false},
        {8, 20, false, 0.0f, 1.5f, 1500, false},             {8, 22, false, 0, 0, 0, false},
        {9, 20, true, 19.0f, 23.133333f, 4133, true},        {9, 21, false, 40.13332f, 42.13332f, 2000, false},
        {1, 20, false, 0, 0, 0, false},                      {10, 20, false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.phase) + (c.loop ? " loop" : ""));
        const InteractionWindow w = lookup_remote_interaction_segment(c.kind, c.phase, c.loop);
        EXPECT_FLOAT_EQ(w.start, c.start);
        EXPECT_FLOAT_EQ(w.end, c.end);
        EXPECT_EQ(w.duration_ms, c.duration);
        EXPECT_EQ(w.loop, c.looped);
    }
    // The mechanism kinds read the local capture's table: the same window for every phase and loop.
    for (std::uint8_t kind : {7, 8, 9})
        for (std::uint8_t phase : {20, 21, 22})
            for (bool loop : {false, true}) {
                // All 18 combinations are compared between the remote lookup and the local
                // capture's, so changing one of them alone fails here. The numbers themselves are
                // pinned only by the rows of the table above.
                const InteractionWindow w = lookup_remote_interaction_segment(kind, phase, loop);
                const MechanismActionWindow m = mechanism_action_window(kind, phase, loop);
                EXPECT_EQ(std::tie(w.start, w.end, w.duration_ms), std::tie(m.start, m.end, m.duration_ms));
                EXPECT_EQ(w.loop, m.loop != 0);
            }
    // Variants: out of range becomes the kind's default; 2 and 4 take the second entry.
    EXPECT_EQ(normalize_interaction_variant(4, 7), 1);
    // Variants are numbered across the consumable kinds, not from zero within each: kind 4 falls
    // back to 1, kind 5 to 3 and kind 6 to 5. So variant 1 is out of range for kind 5 although it
    // is valid for kind 4, and the second entry of kind 5 is reached with variant 4, not 2.
    EXPECT_EQ(normalize_interaction_variant(5, 1), 3);
    EXPECT_EQ(normalize_interaction_variant(6, 2), 5);
    EXPECT_EQ(interaction_cache_entry(4, 2), 3);
    EXPECT_EQ(interaction_cache_entry(5, 4), 5);
    EXPECT_EQ(interaction_cache_entry(9, 0), 15);
}

// Runs the writer on a fully loaded cache, so that each refusal or field below comes from the
// writer's own rules and not from an asset that is still to be loaded. The calls share one record
// and build on each other: what one visual leaves in the slot is the starting point of the next.
TEST(RemoteInteraction, WriterFillsTheActionAndKeepsAConsumablesTimeline) {
    RemoteFixture f("enet");
    preload_all_interactions(f);
    RemotePlayerState& r = f.record;

    // Mining: the entry window from now, with the loaded asset; the exit window is terminal.
    r.actionId = 40;
    // A value other than zero is planted so that the clearing of the item id can be seen; with the
    // default the check below could pass without the writer doing anything.
    r.actionItemId = 99;
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 2, 20, false));
    EXPECT_EQ(r.actionType, kActionInteract);
    EXPECT_EQ(r.actionInteraction, 2);
    EXPECT_EQ(r.visualEventId, 40u);
    EXPECT_EQ(r.actionItemId, 0u) << "no item id outside the consumables";
    EXPECT_EQ(r.durationMs, 1973u);
    EXPECT_EQ(r.montageId, hash_object_path_id(interaction_asset_path(0)));
    EXPECT_FLOAT_EQ(r.visualSegmentEnd, 1.973333f);
    EXPECT_TRUE(r.visualPending);
    EXPECT_FALSE(r.endPhaseReached);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-interaction-segment-pending");
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 2, 20, true));
    EXPECT_TRUE(action_looped(r));
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-interaction-loop-pending");
    // Phase 21 switches from the loop to the exit window, 10.24 s to 14.533334 s, hence 4293 ms,
    // and marks the end phase as reached. The two calls before it must leave that mark unset.
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 2, 21, false));
    EXPECT_TRUE(r.endPhaseReached);
    EXPECT_EQ(r.durationMs, 4293u);

    // A door's end has no window: the running door visual stays as it is.
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 7, 20, false));
    // The start is noted before the clock moves 500 ms. If the refused end call rewrote the slot,
    // the start would be 500 ms later and the phase 21; both checks are needed to show that a
    // false result means an untouched slot.
    const std::uint64_t door_start = r.actionStartMs;
    f.advance(500);
    EXPECT_FALSE(apply_remote_interaction_animation(f.ctx, r, 7, 21, false));
    EXPECT_EQ(r.actionStartMs, door_start);
    EXPECT_EQ(r.phase, 20);
    EXPECT_FALSE(apply_remote_interaction_animation(f.ctx, r, 10, 20, false));

    // Eating with an out-of-range variant is the apple; its end keeps the start's clock and item.
    r.actionVisual = 7;
    r.actionItemId = 1234;
    r.actionStartMs = remote_tick_ms() - 300;
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 4, 20, false));
    EXPECT_EQ(r.actionVisual, 1u);
    EXPECT_EQ(r.montageId, hash_object_path_id(interaction_asset_path(2)));
    // Read after the start call, so the end call one second later is compared with what the writer
    // itself kept. A restarted timeline would show up as a start 1000 ms later.
    const std::uint64_t eat_start = r.actionStartMs;
    f.advance(1000);
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 4, 21, false));
    EXPECT_EQ(r.actionStartMs, eat_start);
    EXPECT_EQ(r.actionItemId, 1234u);
}

// Follows a consumable whose animation arrives late: the writer accepts the action without an
// asset, then the preload brings in the animation and prop this player needs ahead of the rest, at
// the pace of one load per 80 ms.
TEST(RemoteInteraction, ConsumableBeforeItsAssetAndTheWantedEntriesLoadFirst) {
    RemoteFixture f("enet");
    RemotePlayerState& r = f.record;
    // An eating start whose animation is not loaded yet: written with montage id 0.
    r.actionType = kActionInteract;
    r.actionInteraction = 4;
    r.actionVisual = 2;
    r.consumableProfile = true;
    // The gate makes the load of entry 3 fail while the writer runs. The writer still returns
    // true: the action is taken, montage id 0 says that nothing can be bound yet, and
    // consumableStartedWithoutAsset remembers that the start went by without its asset. The gate
    // has to be lifted before the preload steps below, which expect this same entry to load.
    VekSim::sim_asset_gate(interaction_asset_path(3), true, 0);
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 4, 20, false));
    EXPECT_EQ(r.montageId, 0u);
    EXPECT_TRUE(r.consumableStartedWithoutAsset);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-interaction-waiting-preload");
    VekSim::clear_sim_asset_gates();

    // The herb eater's prop (entry 9: the cursor moved to it after the animation's failed load)
    // and animation (entry 3) are loaded before anything else, one per 80 ms.
    InteractionAssetCache& cache = f.presentation.interaction_assets;
    // The failed attempt counts for the spacing too, so the clock moves past 80 ms first. Then
    // entry 9 loads, a second call at the same time loads nothing, and after exactly 80 ms entry 3
    // loads: the limit is inclusive.
    f.advance(100);
    preload_interaction_assets(f.ctx, r);
    EXPECT_NE(cache.slots.objects[9], nullptr);
    preload_interaction_assets(f.ctx, r);
    EXPECT_EQ(cache.slots.objects[3], nullptr) << "80 ms between loads";
    f.advance(80);
    preload_interaction_assets(f.ctx, r);
    EXPECT_NE(cache.slots.objects[3], nullptr);
    // Counting the whole cache shows that just the wanted pair was loaded. Checking entries 9 and
    // 3 alone would not notice an extra load slipped in between.
    int loaded = 0;
    for (int e = 0; e < kInteractionCacheEntries; ++e) loaded += cache.slots.objects[e] != nullptr;
    EXPECT_EQ(loaded, 2);

    // A complete cache is left alone, its next attempt time too.
    preload_all_interactions(f);
    // Five seconds is far past the 80 ms spacing, so an unchanged time means that the preload
    // returned before its scheduling step, and not that it was still waiting.
    const double next = cache.next_attempt_ms;
    f.advance(5000);
    preload_interaction_assets(f.ctx, r);
    EXPECT_EQ(cache.next_attempt_ms, next);
}

// Sorts the slot's fields by what a new interaction does to them: reset, kept from the sender,
// kept only for consumables, or derived from the window. The clock does not move after the
// preload, so the time read once below stays valid for all the checks in the test.
TEST(RemoteInteraction, TheStartRewritesTheSlotAndKeepsOnlyWhatItRemembers) {
    RemoteFixture f("enet");
    preload_all_interactions(f);
    RemotePlayerState& r = f.record;
    // Dirties the slot with values that differ from what a fresh write gives, so a field the
    // writer forgets stands out. It has to run before each call, because the writer overwrites
    // most of these, and a case sets its own exceptions after it. The start is 300 ms back, which
    // tells a kept timeline from a new one, and the received time is 0, which stands for "none
    // kept".
    const auto leftovers = [&] {
        // What an earlier visual left in the slot.
        r.actionType = kActionAttack;
        r.phase = 3;
        r.actionWeapon = 3;
        r.actionStance = 2;
        r.actionAttackCount = 4;
        r.actionId = 40;
        r.actionItemId = 1234;
        r.actionVisual = 9;
        r.actionServerMs = 5555;
        r.actionStartMs = remote_tick_ms() - 300;
        r.actionReceivedMs = 0;
        r.renderedPosition = 7.0f;
        r.visualPending = false;
        r.visualActive = true;
        r.hitReactionKind = 2;
        r.recoveryToLocomotion = true;
        r.visualLayeredWithLocomotion = true;
        f.ctx.state(r).action.binding.init_phase = 3;
    };

    // Mining's loop: a new timeline from now, the received time from the start when none was kept.
    leftovers();
    const std::uint64_t now = remote_tick_ms();
    // The planted start of 300 ms ago gives way to the present time, and the missing received time
    // is filled from that new start. The rendered position goes from 7.0 to 1.973333, the start of
    // the loop window, so playback does not begin at the old visual's position.
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 2, 20, true));
    EXPECT_EQ(r.phase, 20);
    EXPECT_EQ(r.actionWeapon, 0);
    EXPECT_EQ(r.actionStance, 0);
    EXPECT_EQ(r.actionAttackCount, 0);
    EXPECT_EQ(r.actionId, 40u);
    EXPECT_EQ(r.visualEventId, 40u);
    EXPECT_EQ(r.actionItemId, 0u);
    EXPECT_EQ(r.actionVisual, 0u);
    EXPECT_EQ(r.actionServerMs, 5555u) << "the sender's server start is kept";
    EXPECT_EQ(r.actionStartMs, now) << "not a consumable: a new timeline";
    EXPECT_EQ(r.actionReceivedMs, now);
    EXPECT_FLOAT_EQ(r.visualSegmentStart, 1.973333f);
    EXPECT_FLOAT_EQ(r.renderedPosition, 1.973333f) << "the position starts at the window";
    EXPECT_TRUE(r.visualPending);
    EXPECT_FALSE(r.visualActive);
    EXPECT_EQ(f.ctx.state(r).action.binding.init_phase, 0);
    EXPECT_EQ(r.hitReactionKind, 0) << "the slot was reset";
    EXPECT_FALSE(r.recoveryToLocomotion);
    EXPECT_FALSE(r.visualLayeredWithLocomotion);

    // A received time that was kept stays; a cancellation plays the exit and ends the action.
    leftovers();
    // With a received time of its own the fallback to the start does not apply, and the 500 ms old
    // value survives. Kind 9 in phase 22 gets the same window as phase 21, 40.13332 s to 42.13332
    // s, so 2000 ms.
    r.actionReceivedMs = now - 500;
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 9, 22, false));
    EXPECT_EQ(r.actionReceivedMs, now - 500);
    EXPECT_EQ(r.durationMs, 2000u);
    EXPECT_TRUE(r.endPhaseReached);
    EXPECT_FALSE(action_looped(r));

    // A drinker with a water potion keeps its timeline and gets the second potion entry.
    leftovers();
    // Here the planted start is kept, because the kind is a consumable, and the missing received
    // time follows it: both become 300 ms ago, not the present. Variant 4 is the second one of
    // kind 5 and leads to entry 5.
    r.actionVisual = 4;
    r.consumableProfile = true;
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 5, 20, false));
    EXPECT_EQ(r.actionVisual, 4u);
    EXPECT_EQ(r.actionStartMs, now - 300);
    EXPECT_EQ(r.actionReceivedMs, now - 300);
    EXPECT_EQ(r.montageId, hash_object_path_id(interaction_asset_path(5)));
    EXPECT_TRUE(r.consumableProfile);
    EXPECT_FALSE(r.consumableStartedWithoutAsset) << "its asset is loaded";

    // Without its asset only a start with the consumable profile is flagged.
    InteractionAssetCache& cache = f.presentation.interaction_assets;
    // Entry 4, the one variant 3 uses, is made to look as if it was never loaded, which takes both
    // the pointer and its stamp. The next attempt is put 10 s ahead so the writer cannot load it
    // on the spot, and the engine tick moves on because the cache remembers the tick in which it
    // was found complete.
    cache.slots.objects[4] = nullptr;
    cache.slots.load_stamps[4] = 0;
    cache.next_attempt_ms = remote_now_ms() + 10000.0;  // no load in between
    ++f.ctx.engine_tick;
    struct Case {
        std::uint8_t phase;
        bool profile, flagged;
    } cases[] = {{21, true, false}, {20, false, false}, {20, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.phase) + (c.profile ? " profile" : ""));
        leftovers();
        r.actionVisual = 3;
        r.consumableProfile = c.profile;
        // The leftovers helper does not touch this flag, so it is cleared by hand in each round;
        // otherwise a flag set in one case would carry into the next. Only the last row, a start
        // in phase 20 with the profile, may set it: an end in phase 21 is not a start, and without
        // the profile the start is not tracked.
        r.consumableStartedWithoutAsset = false;
        ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 5, c.phase, false));
        EXPECT_EQ(r.montageId, 0u);
        EXPECT_EQ(r.consumableStartedWithoutAsset, c.flagged);
    }
}

// Covers entries whose object is gone although the slot still holds a pointer, and the order in
// which missing entries come back. The pair the current player needs goes before the cursor's own
// order; the cursor then decides where the next load continues.
TEST(RemoteInteraction, TheCacheReloadsCollectedEntriesTheCurrentPlayersFirst) {
    RemoteFixture f("enet");
    preload_all_interactions(f);
    RemotePlayerState& r = f.record;
    InteractionAssetCache& cache = f.presentation.interaction_assets;
    // An entry whose object the collector took (a collected stand-in: the assets stay loadable).
    const auto collected = [&](int entry) {
        // A destroyed and collected actor gives a pointer that is not null yet no longer live,
        // which is how a collected asset looks from the cache. The slot's load stamp is left as it
        // was, so the entry still appears to have been loaded once. The real asset is not
        // destroyed, and so can be loaded again.
        RC::Unreal::AActor* gone = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {});
        f.world->destroy_actor(gone);
        RC::Unreal::Engine::collect_garbage();
        ASSERT_FALSE(is_live_object(gone));
        cache.slots.objects[entry] = gone;
    };
    // Unlike a collected entry, a forgotten one has neither pointer nor stamp and looks as if it
    // had never been loaded.
    const auto forget = [&](std::initializer_list<int> entries) {
        for (int e : entries) {
            cache.slots.objects[e] = nullptr;
            cache.slots.load_stamps[e] = 0;
        }
    };
    // One step permits one load: 100 ms gets past the spacing, and the new engine tick gets past
    // the mark of a complete cache, which is kept per tick. Without the tick, entries emptied
    // after a complete pass in the same tick could go unnoticed.
    const auto step = [&] {
        ++f.ctx.engine_tick;
        f.advance(100);
        preload_interaction_assets(f.ctx, r);
    };
    // The tick is set to a known number so that the mark can be checked: a pass over a full cache
    // records the tick in which it was found full.
    f.ctx.engine_tick = 5;
    preload_interaction_assets(f.ctx, r);
    ASSERT_EQ(cache.complete_tick, 5u);

    // In the same tick the door's collected asset is not taken for loaded.
    collected(13);
    // The mark still says that tick 5 is complete, so this shows that the writer checks the object
    // itself. The call also makes kind 7 the current action, which is why entry 13 is the wanted
    // one in the next step.
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, 7, 20, false));
    EXPECT_EQ(r.montageId, 0u);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-interaction-waiting-preload");

    // The next tick the door opener's entry comes first; the cursor goes on after it, and a
    // collected entry not loaded yet is emptied.
    collected(15);
    forget({0});
    // Entry 0 is empty and the cursor points at it, so plain cursor order would load it first.
    // That entry 13 comes back instead proves the priority. The cursor then goes to 14, and entry
    // 15, whose turn has not come, loses both its dead pointer and its stamp.
    cache.cursor = 0;
    step();
    EXPECT_NE(cache.slots.objects[13], nullptr);
    EXPECT_EQ(cache.slots.objects[0], nullptr);
    EXPECT_EQ(cache.cursor, 14);
    EXPECT_EQ(cache.slots.objects[15], nullptr);
    EXPECT_EQ(cache.slots.load_stamps[15], 0u);

    // Wanted pairs: an eater of an unknown variant wants the apple; without the consumable
    // profile nothing is wanted; with the cursor on the wanted prop the prop comes first.
    struct Case {
        const char* name;
        std::uint32_t variant;
        bool profile;
        int cursor;
        int first;
        int cursor_after;
        bool animation_loaded = false;
    } cases[] = {
        {"unknown variant is the apple", 7, true, 0, 2, 8},
        {"no profile wants nothing", 1, false, 0, 0, 1},
        {"cursor on the wanted prop", 1, true, 8, 8, 2},
        {"the wanted prop after its animation", 1, true, 1, 2, 8},
        {"the wanted prop alone", 1, true, 0, 8, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preload_all_interactions(f);
        // Entry 0 is emptied as a decoy that ordinary cursor order would pick, entry 8 as the
        // prop. The animation is emptied too, except in the row that has it loaded already, and
        // that row must then leave it out of the search below. The result stays -1 if the step
        // loaded none of them.
        forget({0, 8});
        if (!c.animation_loaded) forget({2});
        r.actionType = kActionInteract;
        r.actionInteraction = 4;
        r.actionVisual = c.variant;
        r.consumableProfile = c.profile;
        cache.cursor = static_cast<std::uint8_t>(c.cursor);
        step();
        int loaded = -1;
        for (int e : {0, 2, 8})
            if (cache.slots.objects[e] != nullptr && !(c.animation_loaded && e == 2)) loaded = e;
        EXPECT_EQ(loaded, c.first);
        EXPECT_EQ(cache.cursor, c.cursor_after);
    }
}

// A stored scripted request as the session's handler keeps it.
void store_scripted(RemotePlayerState& r, std::uint32_t revision, std::uint16_t action, std::uint16_t flags, std::uint64_t server_ms = 0) {
    // The layout, by byte offset: player at 7, revision at 11, server start at 15, action at 25
    // and flags at 29. The buffer is zeroed first so nothing of an earlier request remains, and
    // memcpy is used because the offsets are not aligned. In the flags, bit 0 makes the request
    // active and bit 1 makes it loop: 1 plays once, 3 loops and 0 is inactive. The received time
    // is the present, so call this when the request should count as arrived.
    std::memset(r.scripted_message.data(), 0, r.scripted_message.size());
    std::memcpy(r.scripted_message.data() + 7, &r.player_id, 4);
    std::memcpy(r.scripted_message.data() + 11, &revision, 4);
    std::memcpy(r.scripted_message.data() + 15, &server_ms, 8);
    std::memcpy(r.scripted_message.data() + 25, &action, 2);
    std::memcpy(r.scripted_message.data() + 29, &flags, 2);
    r.scripted_received_ms = remote_tick_ms();
}

TEST(RemoteScriptedQueue, EverythingOfHigherPriorityHoldsItBack) {
    // The reason function and the queue are checked on the same state, so the two cannot drift
    // apart. Plain function pointers suffice because the lambdas capture nothing. Two different
    // anim_state values, 2 and 9, share the reason not_on_ground.
    struct Case {
        const char* name;
        void (*hold)(RemotePlayerState&);
        ScriptedHold reason;
    } cases[] = {
        {"another action's visual", [](RemotePlayerState& r) { r.actionType = kActionAttack, r.visualActive = true; }, ScriptedHold::other_visual},
        {"downed", [](RemotePlayerState& r) { r.lifeState = 1; }, ScriptedHold::not_alive},
        {"in combat", [](RemotePlayerState& r) { r.equipmentInCombat = true; }, ScriptedHold::in_combat},
        {"swimming", [](RemotePlayerState& r) { r.anim_state = 2; }, ScriptedHold::not_on_ground},
        {"on a ladder", [](RemotePlayerState& r) { r.anim_state = 9; }, ScriptedHold::not_on_ground},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        UObject* mesh = standing_mesh(f);
        ASSERT_NE(mesh, nullptr);
        RemotePlayerState& r = f.record;
        store_scripted(r, 3, 2, 1);
        c.hold(r);
        EXPECT_EQ(scripted_hold_reason(r), c.reason);
        // The counter is compared with its value just before the call, so only this call's
        // deferral is counted. Each row has a new fixture, which keeps one hold from adding to the
        // next, and the hold is set after the standing ticks so nothing runs between it and the
        // queue.
        const std::uint32_t deferrals = r.scriptedDeferrals;
        EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
        EXPECT_EQ(r.scriptedDeferrals, deferrals + 1);
        EXPECT_EQ(r.scripted_stage, u"deferred-higher-priority-visual");
        EXPECT_FALSE(r.scriptedVisualActive);
    }

    // Nothing holds it: queued once, with the catalogue row's duration; the same revision again
    // changes nothing. Combat that starts while it plays ends it (a stop and a deferral).
    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    RemotePlayerState& r = f.record;
    // Flags 3 means active and looping. Action 2 is the catalogue row with the alias pray, and the
    // 4.0 s come from that row, since the stored message is given no duration.
    store_scripted(r, 4, 2, 3);
    ASSERT_TRUE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_TRUE(r.scriptedVisualActive);
    EXPECT_TRUE(r.visualPending);
    EXPECT_TRUE(action_looped(r));
    EXPECT_EQ(r.visualEventId, 4u);
    EXPECT_EQ(r.scriptedActionId, 2);
    EXPECT_FLOAT_EQ(r.scriptedDurationSeconds, 4.0f);
    EXPECT_EQ(r.scripted_stage, u"visual-queued");
    const std::uint64_t start = r.actionStartMs;
    // The second call returns true because the revision is already showing, not because it was
    // queued again. The 50 ms make the difference visible: a second queueing would move the start.
    f.advance(50);
    EXPECT_TRUE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.actionStartMs, start);
    // The log text is matched as one piece, so its wording, field order and spacing are part of
    // what is tested; a change to the log line has to be made here as well.
    EXPECT_NE(read_text(f.runtime.path / "scripted-animation.log").find("stage=visual-queued scope=remote scripted animation remote visual queued player=7 revision=4 alias=pray looped=1"),
              std::string::npos);
    r.equipmentInCombat = true;
    EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_FALSE(r.visualPending || r.visualActive);
    EXPECT_EQ(r.scriptedStops, 1u);
    EXPECT_EQ(r.scriptedDeferrals, 1u);

    // A completed revision, an unknown action and an inactive request are not queued.
    r.equipmentInCombat = false;
    // The stored message still carries revision 4, so marking 4 as completed is what refuses it
    // now that combat is over. The following requests take new revisions, 5 and 6, so that this
    // mark cannot be the reason for their refusal: 5 names an action without a catalogue row, and
    // 6 has no active bit.
    r.scripted_completed_revision = 4;
    EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
    store_scripted(r, 5, 200, 1);
    EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.scripted_stage, u"catalog-entry-missing");
    store_scripted(r, 6, 2, 0);
    EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
    // While a binding retry waits, nothing is queued and nothing deferred.
    store_scripted(r, 7, 2, 1);
    // The retry time lies 500 ms ahead and nothing else holds the request back. The unchanged
    // deferral count tells waiting for a retry apart from giving way to a higher priority visual.
    f.presentation.of(7).scripted.next_retry_ms = remote_tick_ms() + 500;
    const std::uint32_t deferrals = r.scriptedDeferrals;
    EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.scriptedDeferrals, deferrals);
}

TEST(RemoteScriptedQueue, TheQueuedVisualAndRequestsThatAreNeverQueued) {
    // Held back by the hands too: a readied rune, a drawn bow.
    struct Hold {
        const char* name;
        void (*hold)(RemotePlayerState&);
        ScriptedHold reason;
    } holds[] = {
        {"readied rune",
         [](RemotePlayerState& q) {
             // The loadout message has the player at 7, the spell at 23 and the flags at 27, where
             // 0x2 marks the rune as readied. The ranged message below has the weapon kind at 51
             // and its flags at 55, where 0x2 marks the bow as drawn. The player id is filled in
             // so that both messages belong to this record.
             const std::uint32_t player = q.player_id;
             const std::uint16_t spell = 5, flags = 0x2;
             std::memcpy(q.weapon_loadout.data() + 7, &player, 4);
             std::memcpy(q.weapon_loadout.data() + 23, &spell, 2);
             std::memcpy(q.weapon_loadout.data() + 27, &flags, 2);
         },
         ScriptedHold::spell_hand},
        {"drawn bow",
         [](RemotePlayerState& q) {
             const std::uint32_t player = q.player_id;
             std::memcpy(q.ranged_sync.data() + 7, &player, 4);
             q.ranged_sync[51] = 7;
             q.ranged_sync[55] = 0x2;
         },
         ScriptedHold::ranged_hand},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.name);
        RemoteFixture g("enet");
        UObject* m = standing_mesh(g);
        store_scripted(g.record, 3, 2, 1);
        h.hold(g.record);
        EXPECT_EQ(scripted_hold_reason(g.record), h.reason);
        EXPECT_FALSE(queue_remote_scripted_animation(g.ctx, g.record, m));
        EXPECT_EQ(g.record.scripted_stage, u"deferred-higher-priority-visual");
    }

    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    RemotePlayerState& r = f.record;

    // Another player's request, a dead mesh and a revision given up on: nothing changes.
    const auto unchanged = [&](const char* what, UObject* m) {
        // The stage is set to a known word before each call, so a refusal that writes any other
        // stage is noticed. These refusals must be silent, unlike the deferrals above, which
        // record a stage.
        SCOPED_TRACE(what);
        r.scripted_stage = u"accepted-pending";
        EXPECT_FALSE(queue_remote_scripted_animation(f.ctx, r, m));
        EXPECT_FALSE(r.scriptedVisualActive);
        EXPECT_EQ(r.scripted_stage, u"accepted-pending");
    };
    store_scripted(r, 3, 2, 1);
    const std::uint32_t other = 8;
    // The sender is overwritten after the request was stored with the record's own id, so the id
    // is the only thing wrong with it. It is stored afresh afterwards, since the next two cases
    // need a request that would otherwise be queued.
    std::memcpy(r.scripted_message.data() + 7, &other, 4);
    unchanged("another player's request", mesh);
    store_scripted(r, 3, 2, 1);
    RC::Unreal::AActor* gone = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {});
    f.world->destroy_actor(gone);
    RC::Unreal::Engine::collect_garbage();
    unchanged("a dead mesh", gone);
    f.presentation.of(7).scripted.terminal_revision = 3;
    unchanged("a revision given up on", mesh);
    f.presentation.of(7).scripted.terminal_revision = 0;

    // Queued over an ended visual: the slot is reset, then the request's fields.
    r.actionType = kActionAttack;
    r.actionWeapon = 3;
    r.montageId = 99;
    r.durationMs = 800;
    r.hitReactionKind = 2;
    r.animationPassArmed = false;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    // With 100 s on the clock, a start 2 s back cannot fall below zero in the unsigned time. The
    // offset is 0, so server and local times are the same number.
    f.advance(100000);
    const std::uint64_t server = remote_tick_ms() - 2000;
    store_scripted(r, 9, 2, 1, server);
    // These 30 ms separate the arrival of the request from its queueing. They show that the
    // visual's received time is the moment of queueing and not the stored scripted_received_ms,
    // while its start stays the server's.
    f.advance(30);
    const std::uint64_t now = remote_tick_ms();
    ASSERT_TRUE(queue_remote_scripted_animation(f.ctx, r, mesh));
    EXPECT_EQ(r.actionType, 0);
    EXPECT_EQ(r.actionWeapon, 0);
    EXPECT_EQ(r.montageId, 0u);
    EXPECT_EQ(r.durationMs, 0u);
    EXPECT_EQ(r.hitReactionKind, 0);
    EXPECT_EQ(r.actionServerMs, server);
    EXPECT_EQ(r.actionStartMs, server) << "the server's start, 2 s back";
    EXPECT_EQ(r.actionReceivedMs, now);
    EXPECT_EQ(r.actionVisual, 2u);
    EXPECT_FALSE(action_looped(r));
    EXPECT_TRUE(r.animationPassArmed);
}

// The pause before an animation swap: both steps, each tried, both needed.
TEST(RemoteScriptedQueue, PausingAMeshStopsItsAnimationsAndItsTick) {
    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    ASSERT_NE(mesh, nullptr);
    auto fields = RC::Unreal::Engine::fields(mesh);
    // Both flags start at the opposite of what the pause should leave, so the result cannot come
    // from their initial values.
    fields.set_bool(u"bPauseAnims", false);
    fields.set_bool(u"bComponentTickEnabled", true);
    EXPECT_TRUE(pause_remote_animation_mesh(mesh));
    EXPECT_TRUE(fields.get_bool(u"bPauseAnims"));
    EXPECT_FALSE(fields.get_bool(u"bComponentTickEnabled"));

    // A component without the pause flag: its tick still goes off, the pause fails.
    UObject* root = RC::Unreal::Engine::fields(static_cast<UObject*>(f.record.proxy_actor)).get<UObject*>(u"RootComponent");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->GetPropertyByNameInChain(u"bPauseAnims"), nullptr);
    RC::Unreal::Engine::fields(root).set_bool(u"bComponentTickEnabled", true);
    // The actor's root component has no bPauseAnims, so the first step fails. The tick flag is
    // still cleared, which shows that a failed first step does not cut the second one short, while
    // the result reports the failure.
    EXPECT_FALSE(pause_remote_animation_mesh(root));
    EXPECT_FALSE(RC::Unreal::Engine::fields(root).get_bool(u"bComponentTickEnabled"));
}

TEST(RemoteScriptedQueue, StartTimeFromTheServerClockWithinASecondAhead) {
    RemoteFixture f("enet");
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 1000.0;  // local = server + 1000
    // The inputs are differences from now on the local clock; the server value is derived by
    // taking off the 1000 ms offset. For 400 the server time is 99400, which is 100400 locally,
    // less than a second ahead, so it becomes now. For 1500 it is too far ahead to be used and the
    // accepted time 99000 is taken. Exactly 1000 still counts as near and gives now, and a start
    // in the past is used as it is.
    const std::uint64_t now = 100000, accepted = 99000;
    struct Case {
        std::int64_t server_minus_now;
        std::uint64_t expected;
    } cases[] = {{400, now}, {-5000, now - 5000}, {1500, accepted}, {1000, now}};
    for (const Case& c : cases) {
        const std::uint64_t server = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.server_minus_now - 1000);
        EXPECT_EQ(scripted_start_ms(f.ctx, accepted, server, now), c.expected) << c.server_minus_now;
    }
    // The order of fallbacks: without an accepted time or a server start the present is used, and
    // without a known server clock the accepted time is used, whatever the server start says.
    EXPECT_EQ(scripted_start_ms(f.ctx, 0, 0, now), now);
    f.ctx.server_clock_known = false;
    EXPECT_EQ(scripted_start_ms(f.ctx, accepted, now, now), accepted);
}

// Each row writes a stance over a slot with leftover ids and checks three things together: which
// idle was picked, which weapon the visual names, and what stays from the previous visual. The
// hand can come from the equipment state, the ranged message or the loadout, and the latter two
// count although the equipment says that nothing is in hand.
TEST(RemoteStanceAndDefeated, StanceSlotsAndTheHitRecovery) {
    // How the hand is known: the equipment state only, the ranged sync (bow drawn, the equipment
    // state not in hand yet) or the readied rune of the loadout.
    enum Hand { kEquipment, kRangedSync, kRune };
    // Stances 1 and 3 take the blocking idle, 0 the plain one. Weapons 1, 3 and 5 share the
    // one-handed idles and 2, 4 and 6 the two-handed ones. A melee weapon that is not in hand is
    // refused, whereas weapon 7 not in hand falls back to bare fists and is written as 0.
    struct Case {
        std::uint8_t weapon, stance;
        bool in_hand;
        const char16_t* asset;  // null: refused
        std::uint8_t written;   // the visual's weapon
        Hand hand = kEquipment;
    } cases[] = {
        {0, 0, false, u"A_Man_Fists_Un_Idle", 0},   {0, 1, false, u"A_Man_Fists_IdleBlocking", 0},
        {1, 0, true, u"A_Man_S1H_Un_Idle", 1},      {3, 3, true, u"A_Man_S1H_IdleBlocking", 3},
        {2, 0, true, u"A_Man_S2H_Un_Idle", 2},      {4, 1, true, u"A_Man_S2H_IdleBlocking", 4},
        {5, 0, true, u"A_Man_S1H_Un_Idle", 5},      {6, 0, true, u"A_Man_S2H_Un_Idle", 6},
        {6, 3, true, u"A_Man_S2H_IdleBlocking", 6}, {1, 0, false, nullptr, 0},
        // A bow, a crossbow or a rune in hand: the fists' idles, the hand's kind named.
        {7, 0, true, u"A_Man_Fists_Un_Idle", 7},    {8, 1, true, u"A_Man_Fists_IdleBlocking", 8},
        {9, 0, true, u"A_Man_Fists_Un_Idle", 9},    {7, 0, false, u"A_Man_Fists_Un_Idle", 0},
        {0, 0, false, u"A_Man_Fists_Un_Idle", 7, kRangedSync},
        {0, 0, false, u"A_Man_Fists_Un_Idle", 9, kRune},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.weapon) + "/" + std::to_string(c.stance) + " hand " + std::to_string(c.hand));
        RemoteFixture f("enet");
        UObject* mesh = standing_mesh(f);
        RemotePlayerState& r = f.record;
        r.equipmentWeapon = c.weapon;
        r.equipmentInHand = c.in_hand;
        r.equipmentStance = c.stance;
        if (c.hand == kRangedSync) {
            const std::uint32_t player = r.player_id;
            std::memcpy(r.ranged_sync.data() + 7, &player, 4);
            r.ranged_sync[51] = 7;
            r.ranged_sync[55] = 0x2;
        } else if (c.hand == kRune) {
            const std::uint32_t player = r.player_id;
            const std::uint16_t spell = 5, flags = 0x2;
            std::memcpy(r.weapon_loadout.data() + 7, &player, 4);
            std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
            std::memcpy(r.weapon_loadout.data() + 27, &flags, 2);
        }
        r.actionId = 31;
        r.actionItemId = 77;
        r.actionAttackCount = 2;
        const bool written = apply_remote_combat_stance(f.ctx, r, mesh, false);
        ASSERT_EQ(written, c.asset != nullptr);
        if (c.asset == nullptr) {
            EXPECT_EQ(f.presentation.remote_action_status, u"remote-melee-stance-without-weapon");
            continue;
        }
        EXPECT_EQ(r.actionType, kActionCombatStance);
        EXPECT_EQ(r.actionStance, c.stance);
        EXPECT_EQ(r.durationMs, 1000u);
        EXPECT_TRUE(action_looped(r));
        // The visual may name weapon 7, 8 or 9, but those have no idles of their own, so the
        // expected asset is looked up as weapon 0.
        EXPECT_EQ(r.montageId, resolve_stance_idle_asset(c.written <= 6 ? c.written : 0, c.stance).id);
        EXPECT_EQ(r.actionWeapon, c.written);
        // The cached idle the visual names is the table's asset.
        const AnimAssetEntry* shown = nullptr;
        for (const AnimAssetEntry& e : f.presentation.combat_assets.stance_idles)
            if (entry_loaded(e) && e.id == r.montageId) shown = &e;
        ASSERT_NE(shown, nullptr);
        // The dot after the name closes the match, so an asset whose name merely begins with the
        // expected one does not pass.
        EXPECT_NE(shown->object->GetFullName().find(std::u16string(c.asset) + u"."), std::u16string::npos);
        // The cache keeps two idles per group: fists at 0, one-handed at 2, two-handed at 4, plus
        // one for blocking. Weapon 6 in stance 3 gives 4 + 1 = 5; weapon 9 in stance 0 gives 0,
        // the fists' slot.
        const int slot = (c.written >= 1 && c.written <= 6 ? (c.written % 2 == 0 ? 4 : 2) : 0) + (c.stance == 1 || c.stance == 3 ? 1 : 0);
        EXPECT_EQ(f.presentation.combat_assets.stance_idles[slot].id, r.montageId) << "kept in its own slot";
        EXPECT_EQ(r.actionId, 31u);
        EXPECT_EQ(r.actionItemId, 77u);
        EXPECT_EQ(r.actionAttackCount, 2) << "the combo stays the previous visual's";
        EXPECT_EQ(f.presentation.remote_action_status, u"remote-stance-pending");
    }
    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    // The last argument turns the same writer into a hit recovery: it plays once for 320 ms
    // instead of looping for 1000, is written as the end phase of a hit reaction, and is marked to
    // return to locomotion.
    ASSERT_TRUE(apply_remote_combat_stance(f.ctx, f.record, mesh, true));
    EXPECT_EQ(f.record.actionType, kActionHitReact);
    EXPECT_EQ(f.record.phase, kPhaseHitReactEnd);
    EXPECT_EQ(f.record.durationMs, 320u);
    EXPECT_FALSE(action_looped(f.record));
    EXPECT_TRUE(f.record.recoveryToLocomotion);
}

// A bow action binds only a ranged animation of its id: one that carries the fists idle's id is
// counted as an identity reject and dropped instead of playing the idle on the bow's proxy.
TEST(RemoteStanceAndDefeated, ABowActionDoesNotBindAnotherAnimation) {
    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(apply_remote_combat_stance(f.ctx, r, mesh, false));  // the fists idle, loaded and kept
    const std::uint32_t fists = r.montageId;
    // The id is a real one whose animation is loaded, so the bind could find it; what rules it out
    // is that it is not a ranged animation while weapon 7 is named. The later call differs in
    // naming weapon 0, and the reject count staying at 1 shows that this one passed.
    start_action(f, kActionCombatStance, 2, 7, 41, fists, 1000);
    EXPECT_FALSE(bind_remote_action(f.ctx, r, mesh));
    EXPECT_FALSE(r.visualPending);
    const RangedPresentation& p = f.presentation.of(7).ranged;
    EXPECT_EQ(p.identity_rejects, 1u);
    EXPECT_EQ(p.last_mismatch_slot, 0xFF);
    EXPECT_NE(p.last_mismatch_path.find(u"A_Man_Fists_Un_Idle"), std::u16string::npos);
    EXPECT_EQ(f.presentation.action_stages.ranged, u"ranged-playback-identity-rejected");
    // The same id without the bow binds the idle.
    start_action(f, kActionCombatStance, 2, 0, 42, fists, 1000);
    bind_remote_action(f.ctx, r, mesh);
    EXPECT_TRUE(r.visualPending || r.visualActive);
    EXPECT_EQ(p.identity_rejects, 1u);
}

TEST(RemoteStanceAndDefeated, DefeatedVisualsJoinAFallThatBeganEarlier) {
    const std::uint64_t now = 200000;
    RemoteFixture f("enet");
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = -50.0;
    // The offset is -50, so local time is server time minus 50. For -600 the server start is
    // 199450, locally 199400, and the fall is joined 600 ms in. A start up to a second ahead is
    // kept as it is, 700 giving now + 700, where the scripted start would be pulled back to now.
    // At 1200 it is dropped for now. Knockdowns and mode 2 start at now whatever the server says.
    struct Case {
        std::int64_t server_minus_now;
        bool knockdown;
        std::uint8_t mode;
        std::uint64_t expected;
    } cases[] = {{-600, false, 1, now - 600}, {700, false, 1, now + 700}, {1200, false, 1, now},
                 {-600, true, 1, now},        {-600, false, 2, now},       {-600, false, 3, now - 600}};
    for (const Case& c : cases) {
        const std::uint64_t server = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.server_minus_now + 50);
        EXPECT_EQ(life_visual_start_ms(f.ctx, c.knockdown, c.mode, server, now), c.expected) << c.server_minus_now << " " << int{c.mode};
    }

    // With the assets loaded: entries, loop and stand-up by mode and knockdown.
    UObject* mesh = standing_mesh(f);
    const CombatPreloadProgress& progress = f.presentation.of(7).action.preload;
    // The preload works in small steps, so it is repeated until both sets report ready. The bound
    // keeps a set that does not load from hanging the test; the visuals below would then fail on
    // their missing assets.
    for (int i = 0; i < 800 && !(progress.life_assets_ready && progress.directional_ready); ++i) {
        run_combat_asset_preload(f.ctx, f.record);
        f.advance(100);
    }
    RemotePlayerState& r = f.record;
    // Mode 1 is the fall, 2 the looped lying pose and 3 the stand-up, which uses the end phase.
    // Mode 2 is terminal with life state 2 but not with 1, since a downed player may still get up.
    // A knockdown brings its own lengths, 2133 instead of 2433 and 4480 instead of 5600.
    struct Visual {
        std::uint8_t mode, life, direction;
        bool knockdown;
        std::uint32_t duration;
        bool looped, terminal;
        std::uint8_t phase;
    } visuals[] = {
        {1, 1, 0, false, 2433, false, false, kPhaseDeathStart}, {1, 0, 2, true, 2133, false, false, kPhaseDeathStart},
        {2, 2, 0, false, 11100, true, true, kPhaseDeathStart},  {2, 1, 0, false, 11100, true, false, kPhaseDeathStart},
        {3, 0, 0, false, 5600, false, false, kPhaseDeathEnd},   {3, 0, 0, true, 4480, false, false, kPhaseDeathEnd},
    };
    for (const Visual& v : visuals) {
        SCOPED_TRACE(std::to_string(v.mode) + (v.knockdown ? " knockdown" : ""));
        r.lifeVisualMode = v.mode;
        r.lifeState = v.life;
        r.lifeStateRevision = 12;
        r.lifeStateServerTimeMs = 5;
        r.transientKnockdown = v.knockdown;
        r.transientKnockdownDirection = v.direction;
        r.transientKnockdownEventKey = 0xABCD;
        r.lifeVisualDirty = true;
        ASSERT_TRUE(apply_remote_life_visual(f.ctx, r, mesh));
        EXPECT_EQ(r.actionType, kActionDeath);
        EXPECT_EQ(r.phase, v.phase);
        EXPECT_EQ(r.durationMs, v.duration);
        EXPECT_EQ(action_looped(r), v.looped);
        EXPECT_EQ(r.endPhaseReached, v.terminal);
        // The visual's event id comes from the knockdown's event key or from the life state's
        // revision, 12, depending on what caused it. A knockdown is written without a server
        // start, hence the 0.
        EXPECT_EQ(r.visualEventId, v.knockdown ? 0xABCDu : 12u);
        EXPECT_EQ(r.actionServerMs, v.knockdown ? 0u : 5u);
        EXPECT_FALSE(r.lifeVisualDirty);
    }
    r.lifeVisualMode = 0;
    EXPECT_FALSE(apply_remote_life_visual(f.ctx, r, mesh));
    r.lifeVisualMode = 4;
    EXPECT_FALSE(apply_remote_life_visual(f.ctx, r, mesh));
}

TEST(RemoteStanceAndDefeated, AStanceWhoseIdleCannotLoadIsRefused) {
    RemoteFixture g("enet");
    VekSim::sim_asset_gate(stance_idle_path(2, 1).path, true, 0);
    UObject* m = standing_mesh(g);
    // Slot 5 is the two-handed blocking idle, 4 + 1, for weapon 2 in stance 1. It is emptied so
    // that a copy already in the cache cannot stand in for the gated load. The attack planted
    // below must survive the refusal.
    g.presentation.combat_assets.stance_idles[5] = {};
    g.record.equipmentInHand = true;
    g.record.equipmentWeapon = 2;
    g.record.equipmentStance = 1;
    g.record.actionType = kActionAttack;
    EXPECT_FALSE(apply_remote_combat_stance(g.ctx, g.record, m, false));
    EXPECT_EQ(g.presentation.remote_action_status, u"remote-stance-asset-unavailable");
    EXPECT_EQ(g.record.actionType, kActionAttack);
    // The gate is set through a free function and not through the fixture, so it is lifted by hand
    // before the test ends.
    VekSim::clear_sim_asset_gates();
}

TEST(RemoteStanceAndDefeated, WhatTheSyntheticVisualsKeepAndWhenTheyRefuse) {
    RemoteFixture f("enet");
    UObject* mesh = standing_mesh(f);
    RemotePlayerState& r = f.record;
    CombatAssetTables& t = f.presentation.combat_assets;
    RC::Unreal::AActor* gone = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {});
    f.world->destroy_actor(gone);
    RC::Unreal::Engine::collect_garbage();

    // A dead mesh: neither writer touches the slot.
    r.actionType = kActionAttack;
    // A valid mode is set so that the life visual has something to write, which leaves the dead
    // mesh as the only ground for refusing.
    r.lifeVisualMode = 1;
    EXPECT_FALSE(apply_remote_combat_stance(f.ctx, r, gone, false));
    EXPECT_FALSE(apply_remote_life_visual(f.ctx, r, gone));
    EXPECT_EQ(r.actionType, kActionAttack);

    // The fists idle found by the stance is kept as such; the previous visual's ids stay.
    t.fist_stance = {};
    // Both the shared fists entry and the preload's stage mark are taken back first. The stance
    // then has to restore them: the idle it finds is handed to the preload, so that stage need not
    // be loaded a second time.
    CombatPreloadProgress& progress = f.presentation.of(7).action.preload;
    progress.stage_preloaded[kStanceStage] = false;
    r.actionVisual = 5;
    r.actionServerMs = 777;
    r.actionInteraction = 3;
    r.equipmentInHand = false;
    r.equipmentWeapon = 0;
    // The clock moves on so that a start or received time left from before would differ from the
    // present one, which the stance must take for both.
    f.advance(40);
    ASSERT_TRUE(apply_remote_combat_stance(f.ctx, r, mesh, false));
    EXPECT_EQ(t.fist_stance.id, r.montageId);
    EXPECT_TRUE(progress.stage_preloaded[kStanceStage]);
    EXPECT_EQ(r.actionVisual, 5u);
    EXPECT_EQ(r.actionServerMs, 777u);
    EXPECT_EQ(r.actionInteraction, 3);
    EXPECT_EQ(r.actionStartMs, remote_tick_ms());
    EXPECT_EQ(r.actionReceivedMs, remote_tick_ms());

    // A defeated visual without its asset is refused and leaves the slot.
    const AnimAssetEntry entry = t.defeated[0];
    t.defeated[0] = {};
    r.transientKnockdown = false;
    EXPECT_FALSE(apply_remote_life_visual(f.ctx, r, mesh));
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-life-visual-asset-unavailable");
    EXPECT_EQ(r.actionType, kActionCombatStance);
    t.defeated[0] = entry;

    // With the assets: the action id stays, the mode is the sub kind, a direction above 3 is 0,
    // and a fall that began earlier is joined.
    for (int i = 0; i < 800 && !(progress.life_assets_ready && progress.directional_ready); ++i) {
        run_combat_asset_preload(f.ctx, r);
        f.advance(100);
    }
    r.actionId = 55;
    r.transientKnockdown = true;
    // Direction 6 is out of range and becomes 0, so the first push entry is used with its 1947 ms;
    // direction 2 in the test above has 2133.
    r.transientKnockdownDirection = 6;
    ASSERT_TRUE(apply_remote_life_visual(f.ctx, r, mesh));
    EXPECT_EQ(r.actionId, 55u);
    EXPECT_EQ(r.actionInteraction, 1);
    EXPECT_EQ(r.durationMs, 1947u);
    EXPECT_EQ(r.montageId, t.defeated_pushes[0].id);
    // Without the knockdown's own entry: the defeated entry, at the knockdown's length.
    const AnimAssetEntry push = t.defeated_pushes[0];
    // The two halves of the result come from different places: the animation is the plain fall's,
    // but the length stays at the knockdown's 1947 ms and does not become the 2433 ms of that
    // fall.
    t.defeated_pushes[0] = {};
    ASSERT_TRUE(apply_remote_life_visual(f.ctx, r, mesh));
    EXPECT_EQ(r.montageId, t.defeated[0].id);
    EXPECT_EQ(r.durationMs, 1947u);
    t.defeated_pushes[0] = push;
    r.transientKnockdown = false;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 0.0;
    // With the knockdown off and the clock known, the stand-up takes its start from the life
    // state's server time and so begins 600 ms in.
    r.lifeVisualMode = 3;
    r.lifeStateServerTimeMs = remote_tick_ms() - 600;
    ASSERT_TRUE(apply_remote_life_visual(f.ctx, r, mesh));
    EXPECT_EQ(r.actionInteraction, 3);
    EXPECT_EQ(r.actionStartMs, remote_tick_ms() - 600);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-defeated-standup-pending");
}

// The hands' domain by the weapon kind in hand: 1 to 6 melee (6 the two-handed mace), 7 and 8
// ranged, 9 magic, anything else fists; nothing in hand is empty.
TEST(RemoteHandDomain, TheDomainOfEachWeaponKind) {
    // Kind 10 is an unknown weapon: its domain is fists, yet the weapon number is passed on as 10.
    // With nothing in hand both the domain and the weapon are 0, even if the equipment still names
    // a weapon.
    struct Case {
        std::uint8_t kind;
        bool in_hand;
        std::uint8_t domain;
    } cases[] = {{0, true, 1}, {1, true, 2}, {5, true, 2}, {6, true, 2}, {7, true, 3}, {8, true, 3},
                 {9, true, 4}, {10, true, 1}, {6, false, 0}};
    for (const Case& c : cases) {
        RemoteFixture f("enet");
        f.record.equipmentWeapon = c.kind;
        f.record.equipmentInHand = c.in_hand;
        const HandDomain hand = remote_hand_domain(f.record);
        EXPECT_EQ(hand.domain, c.domain) << int(c.kind) << " in hand " << c.in_hand;
        EXPECT_EQ(hand.weapon, c.in_hand ? c.kind : 0) << int(c.kind);
    }
}

TEST(RemoteHandDomain, ForeignHandActionsAndStaleDrawsAreCancelled) {
    RemoteFixture f("enet");
    RemotePlayerState& r = f.record;
    // A magic hand while a sword attack is in the action: cancelled, weapon 9, terminal.
    r.equipmentInHand = true;
    // The hand changes to magic while the slot still shows weapon 1. Cancelling empties the action
    // type but writes the hand's weapon, 9, into the slot, so the next check, a stance with weapon
    // 9, is no longer foreign.
    r.equipmentWeapon = 9;
    r.actionType = kActionAttack;
    r.actionWeapon = 1;
    r.montageId = 5;
    r.visualActive = true;
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.hand_action_status, u"magic");
    EXPECT_EQ(r.actionType, 0);
    EXPECT_EQ(r.actionWeapon, 9);
    EXPECT_TRUE(r.endPhaseReached);
    EXPECT_FALSE(r.visualActive);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-foreign-hand-action-cancelled");
    EXPECT_EQ(r.meleeDomainActionCancels, 1u);
    // The same weapon's action stays.
    r.actionType = kActionCombatStance;
    r.actionWeapon = 9;
    r.visualActive = true;
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.actionType, kActionCombatStance);

    // Bare fists and a melee draw in the action: stale unless a draw began less than 250 ms ago.
    r.equipmentWeapon = 0;
    r.actionType = kActionEquip;
    r.phase = kPhaseEquipStart;
    r.actionWeapon = 1;
    r.visualPending = true;
    r.items.draw_transition.active = r.items.draw_transition.to_hand = true;
    r.items.draw_transition.weapon_kind = 1;
    // The draw starts at the present time, so the first call falls within the 250 ms of grace and
    // leaves both the action and the transition alone. The status word reads "fists" all the same:
    // it names the hand and not the outcome. At 251 ms both are cancelled by one call.
    r.items.draw_transition.start_ms = remote_tick_ms();
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.hand_action_status, u"fists");
    EXPECT_EQ(r.actionType, kActionEquip) << "fists grace";
    EXPECT_TRUE(r.items.draw_transition.active);
    f.advance(251);
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.actionType, 0);
    EXPECT_FALSE(r.items.draw_transition.active);
    EXPECT_EQ(r.items.weapon.status, u"cancelled-hand-domain-mismatch") << "the weapon presentation's status word, as the combat dump shows it";
    EXPECT_EQ(r.meleeDomainTransitionCancels, 1u);
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-stale-melee-draw-cancelled");

    // A draw while the hands are still empty stays; a torch sheath stays until its end.
    r.equipmentInHand = false;
    r.items.draw_transition.active = true;
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.hand_action_status, u"empty");
    EXPECT_TRUE(r.items.draw_transition.active);
    r.items.draw_transition.to_hand = false;
    r.items.draw_transition.item_id = 0xC57E7325u;
    r.items.draw_transition.weapon_kind = 0;
    // The transition's start is already 251 ms old and it is now a sheath, so the grace for draws
    // cannot be what keeps it. Its own end decides: it is active 100 ms before the end and
    // cancelled once the end is reached.
    r.items.draw_transition.end_ms = remote_tick_ms() + 100;
    r.equipmentInHand = true;
    r.equipmentWeapon = 0;
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_TRUE(r.items.draw_transition.active);
    f.advance(100);
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_FALSE(r.items.draw_transition.active);
}

// Separates the two things a cancel can hit, the item transition and the action in the slot, and
// checks each against the hand on its own. The last part repeats the slot check with a hand known
// only from the loadout.
TEST(RemoteHandDomain, TransitionsAndSlotActionsByTheHandsDomain) {
    // A draw or sheath transition against the hands: kept or cancelled.
    struct Transition {
        const char* name;
        std::uint8_t held;  // equipment weapon in hand, 0: none
        bool draw;
        std::uint8_t weapon;
        std::uint32_t item;
        bool kept;
    } transitions[] = {
        {"a sword drawn into the hand", 1, true, 1, 0, true},
        {"the held sword sheathed", 1, false, 1, 0, true},
        {"another sword sheathed than the held one", 1, false, 2, 0, false},
        {"a torch sheathed while a rune is in hand", 9, false, 0, 0xC57E7325u, false},
    };
    for (const Transition& c : transitions) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        RemotePlayerState& r = f.record;
        r.equipmentInHand = c.held != 0;
        r.equipmentWeapon = c.held;
        r.equippedWeapon = c.held;
        r.equipmentSequence = 1;
        RemoteDrawTransition& t = r.items.draw_transition;
        t.active = true;
        t.to_hand = c.draw;
        t.weapon_kind = c.weapon;
        t.item_id = c.item;
        // The start is 1000 ms back, beyond the draw's grace, and the end 1000 ms ahead, so time
        // decides nothing and only the hand does. The third row shows that the same domain is not
        // enough for a sheath: weapon 2 is melee like the held weapon 1, yet it is cancelled.
        t.start_ms = remote_tick_ms() - 1000;
        t.end_ms = remote_tick_ms() + 1000;
        t.sound_done = false;
        cancel_remote_hand_action(f.ctx, r);
        EXPECT_EQ(t.active, c.kept);
        // Marking the sound as done is how a cancelled transition is kept silent. The refresh flag
        // goes with it, so the weapon presentation is set up again for what the hand really holds.
        EXPECT_EQ(t.sound_done, !c.kept) << "a cancelled transition plays no sound";
        EXPECT_EQ(r.items.weapon.refresh, !c.kept);
    }

    // Slot actions: foreign only to a ranged or magic hand; a block is a hand action; a sheath
    // is no stale draw.
    struct Slot {
        const char* name;
        std::uint8_t held;
        bool bow_drawn;
        std::uint8_t type, phase, weapon;
        bool cancelled;
        std::uint8_t weapon_after;
    } slots[] = {
        {"a sword block with a rune in hand", 9, false, kActionBlock, 1, 1, true, 9},
        {"a sword attack with a drawn crossbow", 0, true, kActionAttack, 3, 1, true, 8},
        {"a sword attack with an axe in hand", 3, false, kActionAttack, 3, 1, false, 1},
        {"a melee sheath with bare fists", 10, false, kActionEquip, 7, 1, false, 1},
    };
    for (const Slot& c : slots) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        RemotePlayerState& r = f.record;
        r.equipmentInHand = c.held != 0;
        r.equipmentWeapon = c.held;
        if (c.bow_drawn) {
            const std::uint32_t player = r.player_id;
            std::memcpy(r.ranged_sync.data() + 7, &player, 4);
            r.ranged_sync[51] = 8;
            r.ranged_sync[55] = 0x2;
        }
        r.actionType = c.type;
        r.phase = c.phase;
        r.actionWeapon = c.weapon;
        r.visualActive = true;
        // The counter is read before the call because only the difference matters: one more for a
        // cancelled active visual, none for an action that stays.
        const std::uint64_t restores = f.presentation.restores_during_action;
        cancel_remote_hand_action(f.ctx, r);
        EXPECT_EQ(r.actionType == 0, c.cancelled);
        EXPECT_EQ(r.actionWeapon, c.weapon_after);
        EXPECT_EQ(f.presentation.restores_during_action, restores + (c.cancelled ? 1 : 0)) << "an active visual hands back to the ground";
    }

    // A rune readied by the loadout is the magic hand, whatever the equipment says.
    RemoteFixture f("enet");
    RemotePlayerState& r = f.record;
    const std::uint32_t player = r.player_id;
    const std::uint16_t spell = 5, flags = 0x2;
    std::memcpy(r.weapon_loadout.data() + 7, &player, 4);
    std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
    std::memcpy(r.weapon_loadout.data() + 27, &flags, 2);
    r.actionType = kActionAttack;
    r.actionWeapon = 1;
    cancel_remote_hand_action(f.ctx, r);
    EXPECT_EQ(r.hand_action_status, u"magic");
    EXPECT_EQ(r.actionType, 0);
    EXPECT_EQ(r.actionWeapon, 9);
}

// Tests the two outputs of the timeline separately. An entry is added for every message while
// debug writes are on, but a trace line is written only for an attack whose montage is in the
// catalogue and fits the weapon's handedness.
TEST(RemoteMeleeTimeline, EntryFieldsAgesAndWhichAttacksWriteALine) {
    RemoteFixture f("enet");
    f.advance(100000);
    RemotePlayerState& r = f.record;
    f.ctx.settings.debug_writes = true;
    f.ctx.server_clock_known = true;
    f.ctx.server_clock_offset_ms = 1000.0;
    // The offsets used are the player at 7, the action id at 11, the server start at 23, the type
    // at 35, the weapon at 37, the attack id at 43 and the montage at 47. The server start of now
    // - 1500 plus the offset of 1000 is now - 500 locally, hence the expected age of 500.
    std::uint8_t m[92] = {};
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(m + at, &v, 4); };
    const auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(m + at, &v, 8); };
    const std::uint64_t now = remote_tick_ms();
    put32(7, 7);
    put32(11, 21);
    put32(43, 654);
    put64(23, now - 1500);  // 500 ms ago on the local clock
    m[35] = kActionAttack;
    // The row is searched for instead of writing its id down, so the test keeps working when the
    // table's rows change, as long as one two-handed row is left.
    const AttackMontageEntry* two_handed = nullptr;
    for (const AttackMontageEntry& row : kAttackMontages)
        if (row.two_handed != 0 && two_handed == nullptr) two_handed = &row;
    ASSERT_NE(two_handed, nullptr);
    struct Case {
        const char* name;
        std::uint8_t weapon;
        std::uint32_t montage;
        bool line;
        std::uint8_t type = kActionAttack;
    } cases[] = {
        {"two-handed row, two-handed weapon", 2, two_handed->id, true},
        {"two-handed row, one-handed weapon", 1, two_handed->id, false},
        {"not a melee weapon", 7, two_handed->id, false},
        {"no catalogue row", 2, 12345, false},
        {"a block", 2, two_handed->id, false, kActionBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m[35] = c.type;
        m[37] = c.weapon;
        put32(47, c.montage);
        // Lines are counted relative to the trace before the call, since the rounds share one
        // trace. The entry's attack id and age are checked in every round, also in those that
        // write no line.
        const std::size_t before = count_of(f.trace(), "event=melee-timeline");
        log_melee_timeline(f.ctx, r, u"receive", m);
        EXPECT_EQ(count_of(f.trace(), "event=melee-timeline"), before + (c.line ? 1 : 0));
        EXPECT_EQ(r.melee_timeline.back().attackId, 654u);
        EXPECT_EQ(r.melee_timeline.back().actionAgeMs, 500u);
    }
    // A server start of now becomes now + 1000 locally. The age is then 0; subtracting the
    // unsigned times would give a huge number instead.
    put64(23, now);  // ahead of the local clock: no age
    log_melee_timeline(f.ctx, r, u"receive", m);
    EXPECT_EQ(r.melee_timeline.back().actionAgeMs, 0u);

    // The visual's entry: ages from the slot's start and receipt, none for a start ahead.
    r.actionStartMs = now + 200;
    r.actionReceivedMs = now - 40;
    trace_remote_action_visual(f.ctx, r, u"asset-bound");
    EXPECT_EQ(r.melee_timeline.back().actionAgeMs, 0u);
    EXPECT_EQ(r.melee_timeline.back().receiveToVisualMs, 40u);
    f.ctx.settings.debug_writes = false;
    const std::size_t entries = r.melee_timeline.size();
    trace_remote_action_visual(f.ctx, r, u"asset-bound");
    EXPECT_EQ(r.melee_timeline.size(), entries) << "nothing without debug writes";
}

TEST(RemoteMeleeTimeline, EntriesOnlyWithDebugWritesBoundedAt256) {
    RemoteFixture f("enet");
    RemotePlayerState& r = f.record;
    std::uint8_t m[92] = {};
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(m + at, &v, 4); };
    put32(7, 7);
    put32(11, 21);
    m[35] = kActionBlock;
    m[37] = 1;
    log_melee_timeline(f.ctx, r, u"receive", m);
    EXPECT_TRUE(r.melee_timeline.empty()) << "nothing without debug writes";

    f.ctx.settings.debug_writes = true;
    log_melee_timeline(f.ctx, r, u"receive", m);
    ASSERT_EQ(r.melee_timeline.size(), 1u);
    EXPECT_EQ(r.melee_timeline[0].stage, u"receive");
    EXPECT_EQ(r.melee_timeline[0].type, kActionBlock);
    EXPECT_EQ(count_of(f.trace(), "event=melee-timeline"), 0u) << "a block writes no line";

    // A catalogued one-handed attack writes its line.
    m[35] = kActionAttack;
    m[36] = 3;
    const AttackMontageEntry* one_handed = nullptr;
    for (const AttackMontageEntry& row : kAttackMontages)
        if (row.two_handed == 0 && one_handed == nullptr) one_handed = &row;
    ASSERT_NE(one_handed, nullptr);
    put32(47, one_handed->id);
    // An empty stage name is stored and written as "unknown", so the line still has a value in
    // that field.
    log_melee_timeline(f.ctx, r, u"", m);
    EXPECT_EQ(r.melee_timeline.back().stage, u"unknown");
    EXPECT_EQ(count_of(f.trace(), "event=melee-timeline stage=unknown player=7 action=21 montage=" + std::to_string(one_handed->id)), 1u);
    // The next message of the same attack in the same millisecond writes its own line, with the
    // montage position the overlay presented (not the playback binding's).
    r.renderedPosition = 0.75f;
    // The two positions are set apart on purpose, so the line shows which one it reads: 0.750000
    // is the rendered one and 2.500000 the binding's.
    f.presentation.of(7).action.binding.position = 2.5f;
    log_melee_timeline(f.ctx, r, u"accept", m);
    EXPECT_EQ(count_of(f.trace(), "event=melee-timeline stage=accept player=7 action=21"), 1u) << f.trace();
    EXPECT_EQ(count_of(f.trace(), " rendered=" + std::to_string(0.75f)), 1u) << f.trace();

    r.actionId = 21;
    r.visualActive = true;
    // Three entries exist already, one block and two attacks, so 260 more bring the sequence to
    // 263. With 256 kept, the oldest one left is 263 - 255 = 8. The first call of the test, made
    // with debug writes off, took no number; otherwise both values would be one higher.
    for (int i = 0; i < 260; ++i) trace_remote_action_visual(f.ctx, r, u"visual-started");
    EXPECT_EQ(r.melee_timeline.size(), 256u);
    EXPECT_EQ(r.melee_timeline.front().sequence, 8u) << "the oldest dropped, the sequence goes on";
    EXPECT_EQ(r.melee_timeline.back().sequence, 263u);
}

}  // namespace
