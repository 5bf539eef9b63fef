// A remote player's spell visuals, the rune and ranged pose samples and the hand predicates.

#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <array>
#include <string>
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/magic/spell_visuals.hpp"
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

// A user variable of a particle effect as the engine holds it (absent: not set).
const std::uint8_t* effect_variable(UObject* effect, const char16_t* map, const char16_t* name) {
    namespace U = RC::Unreal;
    auto* property = U::CastField<U::FMapProperty>(effect->GetPropertyByNameInChain(map));
    U::FScriptMapHelper variables(property, property->ContainerPtrToValuePtr<void>(effect));
    const U::FName key(name, U::FNAME_Add);
    return variables.FindValueFromKey(&key);
}
std::optional<float> effect_float(UObject* effect, const char16_t* name) {
    const std::uint8_t* v = effect_variable(effect, u"FloatVariables", name);
    if (v == nullptr) return std::nullopt;
    float out;
    std::memcpy(&out, v, sizeof out);
    return out;
}
std::optional<std::array<float, 4>> effect_color(UObject* effect, const char16_t* name) {
    const std::uint8_t* v = effect_variable(effect, u"ColorVariables", name);
    if (v == nullptr) return std::nullopt;
    std::array<float, 4> out;
    std::memcpy(out.data(), v, sizeof out);
    return out;
}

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
    EXPECT_FALSE(VekSim::E::fields(first).get_bool(u"bActorEnableCollision"));
    EXPECT_TRUE(VekSim::E::fields(v.root).get_bool(u"bHiddenInGame"));
    EXPECT_FALSE(VekSim::E::fields(v.root).get_bool(u"bVisible"));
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
    EXPECT_FALSE(VekSim::E::fields(v.root).get_bool(u"bHiddenInGame"));
    EXPECT_TRUE(VekSim::E::fields(v.root).get_bool(u"bVisible"));
    EXPECT_TRUE(v.visible);
    // Collision the game turned on goes off again on the next pass.
    set_actor_enable_collision(static_cast<RC::Unreal::AActor*>(first), true);
    update_remote_spell_visuals(r, c);
    EXPECT_FALSE(VekSim::E::fields(first).get_bool(u"bActorEnableCollision"));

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

    // A cue actor of the game's own charge visual is put away for good.
    UObject* cue = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {300, 0, 0}, {0, 0, 0});
    ASSERT_NE(cue, nullptr);
    fl.legacy_cue = cue;
    loadout(2, 0x2);
    cast(5, 2, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 1000.0));
    EXPECT_TRUE(!is_live_object(cue) || cue->IsGarbage());
    EXPECT_EQ(fl.legacy_cue, nullptr);
    EXPECT_EQ(r.spell_visual_status[kLegacyStatus], u"legacy-cue-disabled");
    EXPECT_TRUE(fl.floating);
    EXPECT_EQ(attach_parent_of(root), proxy_root) << "the rune leaves the hand";
    EXPECT_NE(fl.hand.component, nullptr);
    EXPECT_NE(fl.aura.component, nullptr) << "the fire bolt's rune aura";
    EXPECT_NE(fl.trail.component, nullptr);
    EXPECT_EQ(r.spell_visual_status[kChargeStatus], u"active-hand-aura-rune-trail");
    EXPECT_EQ(fl.starts, 1u);
    // The hand aura: the fire bolt's scale and the row's colour, set up for the local view and
    // activated.
    UObject* hand_aura = fl.hand.component;
    EXPECT_EQ(effect_float(hand_aura, u"User.Scale_Multiplier"), 1.15f);
    EXPECT_EQ(effect_color(hand_aura, u"User.Color"), find_spell_cast_visual(2)->hand_aura_color);
    EXPECT_FALSE(VekSim::E::fields(hand_aura).get<bool>(u"bAllowScalability"));
    EXPECT_TRUE(VekSim::E::fields(hand_aura).get<bool>(u"bForceLocalPlayerEffect"));
    EXPECT_TRUE(VekSim::E::fields(hand_aura).get<bool>(u"bActive"));
    // The rune aura and trail go where the rune floats.
    const auto at_rune = [&fl](UObject* effect) {
        const auto at = VekSim::E::fields(effect).get_vector(u"RelativeLocation");
        return std::abs(at.X - fl.last[0]) < 1e-3 && std::abs(at.Y - fl.last[1]) < 1e-3 && std::abs(at.Z - fl.last[2]) < 1e-3;
    };
    update_remote_spell_visuals(r, spell_context(f, magic, 1500.0));
    EXPECT_TRUE(at_rune(fl.aura.component));
    EXPECT_TRUE(at_rune(fl.trail.component));
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"native-rune-expanding");
    EXPECT_EQ(fl.reactivations, 0u);
    update_remote_spell_visuals(r, spell_context(f, magic, 2000.0));
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"native-rune-orbiting");
    EXPECT_EQ(fl.reactivations, 3u) << "each active effect once a second";
    for (const ChargeEffect* e : {&fl.hand, &fl.aura, &fl.trail}) EXPECT_EQ(e->configurations, 1u) << "set up once for the cast";

    // Released: 180 ms back to the hand, then the effects go.
    UObject* hand = fl.hand.component;
    cast(5, 2, 5);
    update_remote_spell_visuals(r, spell_context(f, magic, 2100.0));
    EXPECT_TRUE(fl.returning);
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"returning-to-hand");
    update_remote_spell_visuals(r, spell_context(f, magic, 2279.0));
    EXPECT_TRUE(fl.returning) << "179 ms";
    EXPECT_TRUE(at_rune(fl.aura.component)) << "the effects return with the rune";
    EXPECT_TRUE(at_rune(fl.trail.component));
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
    r.spell_cast_state[41] = 3;                   // level 3
    put(r.spell_cast_state, 44, 0.5f);            // half charged
    update_remote_spell_visuals(r, spell_context(f, magic, 3000.0));
    EXPECT_TRUE(!is_live_object(fire_hand) || fire_hand->IsGarbage()) << "a hand aura made for another spell";
    update_remote_spell_visuals(r, spell_context(f, magic, 3500.0));
    EXPECT_TRUE(fl.floating);
    ASSERT_NE(fl.hand.component, nullptr);
    EXPECT_NE(fl.hand.component, fire_hand);
    EXPECT_NEAR(effect_float(fl.hand.component, u"User.Scale_Multiplier").value_or(0.0f), 0.95f + 0.35f * 0.5f + 0.08f * 2.0f, 1e-5)
        << "by level and charge";
    EXPECT_EQ(effect_color(fl.hand.component, u"User.Color"), find_spell_cast_visual(7)->hand_aura_color);
    // A new charge straight after it: the same hand aura, set up again for that cast.
    UObject* ice_hand = fl.hand.component;
    const std::uint32_t setups = fl.hand.configurations;
    cast(9, 7, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 3550.0));
    EXPECT_EQ(fl.hand.component, ice_hand);
    EXPECT_EQ(fl.hand.configurations, setups + 1);
    EXPECT_EQ(fl.aura.component, nullptr);
    EXPECT_EQ(fl.trail.component, nullptr);

    // A cancelled charge is no release: the rune is back in the hand at once, without the return.
    cast(8, 7, 7);
    update_remote_spell_visuals(r, spell_context(f, magic, 3600.0));
    EXPECT_FALSE(fl.floating);
    EXPECT_FALSE(fl.returning);
    EXPECT_EQ(fl.returns, 1u);
    EXPECT_EQ(attach_parent_of(r.items.spell.visual.root), c.mesh);

    // A rune the hand refuses when its charge ends goes back to the hand on the next pass.
    cast(11, 7, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 3650.0));
    ASSERT_TRUE(fl.floating);
    cast(11, 7, 7);
    RemoteSpellContext refusing = spell_context(f, magic, 3660.0);
    refusing.mesh = r.items.spell.visual.root;  // the engine refuses to attach a component to itself
    update_remote_spell_visuals(r, refusing);
    EXPECT_FALSE(fl.floating);
    EXPECT_EQ(attach_parent_of(r.items.spell.visual.root), proxy_root);
    update_remote_spell_visuals(r, spell_context(f, magic, 3670.0));
    EXPECT_EQ(attach_parent_of(r.items.spell.visual.root), c.mesh);

    // A rune torn down while the proxy's look is swapped takes its charge visuals with it at once.
    cast(10, 7, 3);
    update_remote_spell_visuals(r, spell_context(f, magic, 4000.0));
    ASSERT_TRUE(fl.floating);
    UObject* last_hand = fl.hand.component;
    ASSERT_NE(last_hand, nullptr);
    r.items.spell.rune.terminal = true;
    RemoteSpellContext held = spell_context(f, magic, 4050.0);
    held.appearance_hold = true;
    update_remote_spell_visuals(r, held);
    EXPECT_FALSE(fl.floating);
    EXPECT_EQ(fl.hand.component, nullptr);
    EXPECT_TRUE(!is_live_object(last_hand) || last_hand->IsGarbage());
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
    c.sound = &r.items.sound;
    c.orb_loop_sound = load_soft_object_path(
        u"/Game/FMOD/Events/SFX/Magic/Spells/Light/SFX_Magic_Light_Projectile_Loop_01.SFX_Magic_Light_Projectile_Loop_01");
    ASSERT_NE(c.orb_loop_sound, nullptr);
    update_remote_spell_visuals(r, c);
    ASSERT_NE(p.orb, nullptr);
    EXPECT_EQ(r.items.sound.stage, u"persistent-loop-sound") << "the orb's loop sound";
    EXPECT_EQ(r.items.sound.weaponSoundsPlayed, 1u);
    ASSERT_NE(p.light, nullptr);
    EXPECT_EQ(p.light->GetOuterPrivate(), c.proxy);
    EXPECT_FLOAT_EQ(VekSim::E::fields(p.light).get<float>(u"Intensity"), 1536.0f);
    EXPECT_EQ(attach_parent_of(p.light), c.mesh);
    EXPECT_EQ(attach_parent_of(p.orb), c.mesh);
    EXPECT_EQ(r.spell_visual_status[kPersistentStatus], u"active-orb-and-point-light");
    EXPECT_EQ(magic, u"remote-persistent-light-active");
    // The light and the orb as the engine holds them.
    const auto light_fields = VekSim::E::fields(p.light);
    const std::pair<const char16_t*, float> light_floats[] = {{u"SourceRadius", 50.0f}, {u"AttenuationRadius", 1000.0f},
                                                             {u"Intensity", 1536.0f}, {u"IndirectLightingIntensity", 5.0f},
                                                             {u"VolumetricScatteringIntensity", 0.05f}};
    for (const auto& [name, value] : light_floats) EXPECT_FLOAT_EQ(light_fields.get<float>(name), value) << value;
    EXPECT_EQ(light_fields.get<std::uint8_t>(u"Mobility"), 2);
    EXPECT_FALSE(light_fields.get<bool>(u"bAffectTranslucentLighting"));
    EXPECT_TRUE(light_fields.get<bool>(u"bAffectsWorld"));
    EXPECT_EQ(light_fields.get_vector(u"RelativeLocation").Z, 225.0) << "above the mesh it snapped to";
    EXPECT_GE(light_fields.get<std::int32_t>(u"RenderTransformUpdates"), 1);
    EXPECT_GE(light_fields.get<std::int32_t>(u"RenderStateUpdates"), 1);
    EXPECT_TRUE(light_fields.get_bool(u"bIsActive"));
    const auto orb_fields = VekSim::E::fields(p.orb);
    EXPECT_EQ(orb_fields.get_vector(u"RelativeLocation").Z, 225.0);
    EXPECT_EQ(orb_fields.get_vector(u"RelativeLocation").X, 0.0);
    EXPECT_FLOAT_EQ(orb_fields.get<float>(u"BoundsScale"), 10.0f);
    EXPECT_EQ(effect_color(p.orb, u"User.MateriaColor"), (std::array<float, 4>{0.2549020f, 0.4549020f, 1.0f, 1.0f}));
    EXPECT_EQ(effect_float(p.orb, u"User.Scale_Multiplier"), 2.0f);
    EXPECT_EQ(effect_float(p.orb, u"User.Scale_Ball"), 1.0f);
    EXPECT_FALSE(orb_fields.get<bool>(u"bAllowScalability"));
    EXPECT_TRUE(orb_fields.get<bool>(u"bForceLocalPlayerEffect"));
    EXPECT_TRUE(orb_fields.get<bool>(u"bActive"));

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

}  // namespace
