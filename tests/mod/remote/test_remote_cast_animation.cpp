// The cast windows of a remote player's cast montages and the layered rune and bow requests.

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
        // The server's state already at the launch: the cast-in goes on with the launch.
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        r.spell_cast_state = cast_state(40, 5, 5, 3);
        r.castStateReceivedMs = remote_now_ms();
        f.advance(1400);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-cast-in-to-launch-chain");
        EXPECT_EQ(r.phase, kPhaseCastRelease);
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

// A launch that ran its course: a newer cast state of the player is played next; with the rune in
// hand the proxy goes to the rune ready pose standing, and to locomotion while moving; a cast relayed
// without the spell hand (another weapon kind) is over.
TEST(RemoteCastAnimation, AnEndedLaunchChainsToTheNextCastTheRuneOrNothing) {
    struct Case {
        const char* name;
        bool newer_cast;
        bool rune_in_hand;
        std::uint8_t weapon;
        bool moving;
        bool result;
        std::uint8_t type_after;
        const char16_t* magic;
    } cases[] = {
        {"a newer cast state", true, false, 9, false, true, kActionCast, u"remote-cast-latest-phase-chain"},
        {"a cast without the spell hand", false, false, 0, false, true, 0, u"remote-cast-launch-complete"},
        {"the rune in hand, standing", false, true, 9, false, true, kActionCombatStance, u"remote-cast-to-ready-chain"},
        {"the rune in hand, moving", false, true, 9, true, false, 0, u"remote-cast-to-moving-locomotion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        f.advance(1400);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 5, 3)));
        ASSERT_EQ(r.phase, kPhaseCastRelease);
        f.bound();
        r.spell_cast_state = c.newer_cast ? cast_state(41, 5, 2) : cast_state(40, 5, 5, 3);
        r.castStateReceivedMs = remote_now_ms();
        if (c.rune_in_hand) {
            const std::uint32_t player = 7;
            const std::uint16_t rune = 5, flags = 0x2;
            std::memcpy(r.weapon_loadout.data() + 7, &player, sizeof player);
            std::memcpy(r.weapon_loadout.data() + 23, &rune, sizeof rune);
            std::memcpy(r.weapon_loadout.data() + 27, &flags, sizeof flags);
        }
        r.actionWeapon = c.weapon;
        if (c.moving) f.presentation.of(7).action.latched = true;
        f.advance(1400);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        EXPECT_EQ(apply_remote_animation(f.ctx, r, mesh, c.moving ? 200.0 : 0.0, c.moving), c.result);
        EXPECT_EQ(f.presentation.action_stages.magic, c.magic);
        EXPECT_EQ(r.actionType, c.type_after);
        if (c.newer_cast) EXPECT_EQ(r.visualEventId, 41u);
    }
}

// A spell hand on the move leaves the proxy to locomotion: a cast playing is ended on the ground
// overlay, one still waiting with the blend space ready is dropped; standing again, the player's
// cast is played once more. A readied rune whose time ran out goes to locomotion while moving, and a
// rune stance that is not the ready idle goes at once.
TEST(RemoteCastAnimation, SpellHandsOnTheMoveGoToLocomotionAndComeBackStanding) {
    const auto rune_in_hand = [](RemotePlayerState& r) {
        const std::uint32_t player = 7;
        const std::uint16_t rune = 5, flags = 0x2;
        std::memcpy(r.weapon_loadout.data() + 7, &player, sizeof player);
        std::memcpy(r.weapon_loadout.data() + 23, &rune, sizeof rune);
        std::memcpy(r.weapon_loadout.data() + 27, &flags, sizeof flags);
    };
    {
        SCOPED_TRACE("a cast playing, then standing");
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        rune_in_hand(r);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        f.bound();
        ActionPresentation& a = f.presentation.of(7).action;
        a.latched = true;
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        f.advance(16);
        EXPECT_FALSE(apply_remote_animation(f.ctx, r, mesh, 200.0, true));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-moving-cast-on-base-locomotion");
        EXPECT_FALSE(r.visualActive || r.visualPending) << "the cast is ended on the ground overlay";
        EXPECT_TRUE(a.moving_cast);
        r.spell_cast_state = cast_state(40, 5, 3, 2);
        r.castStateReceivedMs = remote_now_ms();
        a.latched = false;
        f.advance(16);
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false));
        EXPECT_EQ(f.presentation.action_stages.magic, u"remote-moving-cast-resumed-stationary");
        EXPECT_EQ(r.actionType, kActionCast);
        EXPECT_FALSE(a.moving_cast);
    }
    {
        SCOPED_TRACE("a cast waiting with the blend space ready");
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        rune_in_hand(r);
        ASSERT_TRUE(f.cast(cast_state(40, 5, 2)));
        ASSERT_TRUE(r.visualPending);
        f.presentation.of(7).locomotion.blend_space_initialized = 1;
        f.presentation.of(7).action.latched = true;
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        f.advance(16);
        EXPECT_FALSE(apply_remote_animation(f.ctx, r, mesh, 200.0, true));
        EXPECT_FALSE(r.visualPending) << "dropped";
    }
    {
        SCOPED_TRACE("a rune in hand with nothing playing, standing");
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        rune_in_hand(r);
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        f.advance(16);
        EXPECT_TRUE(apply_remote_animation(f.ctx, r, mesh, 0.0, false)) << "the rune ready pose";
        EXPECT_EQ(r.actionType, kActionCombatStance);
        EXPECT_EQ(r.actionWeapon, 9);
    }
    struct Stance {
        const char* name;
        bool ready_idle;
        bool latched;
        const char16_t* stage;
    };
    for (const Stance& c : {Stance{"a readied rune on the move", true, true, u"remote-rune-ready-to-locomotion"},
                            Stance{"a rune stance that is not the ready idle", false, false, u"remote-foreign-rune-stance-to-locomotion"}}) {
        SCOPED_TRACE(c.name);
        RangedMagicFixture f;
        RemotePlayerState& r = f.record;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
        rune_in_hand(r);
        const std::uint32_t ready = f.presentation.magic_assets.rune_ids[kRuneReadyRow];
        ASSERT_NE(ready, 0u);
        // The readied rune on the move has run its time (a rune pose still running stays with the moving rune).
        start_action(f, kActionCombatStance, 0, 9, 50, c.ready_idle ? ready : ready + 1, c.latched ? 500 : 0);
        f.bound();
        f.presentation.of(7).action.latched = c.latched;
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        f.advance(c.latched ? 600 : 16);
        EXPECT_FALSE(apply_remote_animation(f.ctx, r, mesh, c.latched ? 200.0 : 0.0, c.latched));
        EXPECT_EQ(f.presentation.combat_stage(), c.stage);
        EXPECT_FALSE(r.visualActive || r.visualPending);
    }
}

// A bow release that ends while the player moves leaves the proxy to locomotion and lets go of
// its release fence, so the next draw is not held back.
TEST(RemoteCastAnimation, ABowReleaseEndingOnTheMoveLetsGoOfItsFence) {
    RangedMagicFixture f;
    RemotePlayerState& r = f.record;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, r, f.world->pawn()));
    const std::uint32_t release = ranged_anim_id_by_slot(9);
    ASSERT_NE(release, 0u);
    start_action(f, kActionAttack, kPhaseAttackEnd, 7, 60, release, 500);
    f.bound();
    f.ranged().fence_until_ms = remote_tick_ms() + 5000;
    f.advance(600);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
    EXPECT_FALSE(apply_remote_animation(f.ctx, r, mesh, 200.0, true));
    EXPECT_EQ(f.presentation.action_stages.ranged, u"ranged-action-to-moving-locomotion");
    EXPECT_EQ(f.ranged().fence_until_ms, 0u);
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

}  // namespace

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
