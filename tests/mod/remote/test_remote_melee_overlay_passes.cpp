// The melee overlay called pass by pass as the action path calls it, on a loaded standing proxy:
// which pose each hand action gets (key, slot, sequence), an attack's time-warped timeline with its
// fades and end mark, the layer weights of draws, guards and fists, the binding one step a tick
// with its failures, the feed's failure, the requests of missing assets, and the ground layer's
// speed smoothing; the animation pass's crawl and show/hide decisions over the overlay; the ground
// overlay's values, blend space loading, mesh change and restore after an action.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

constexpr std::uint32_t kTorchItem = 0xC57E7325u;

float smooth(float x) { return (3.0f - 2.0f * x) * x * x; }

// A standing proxy with its combat and overlay assets loaded; then the overlay alone, one pass a
// tick at the clock's now.
struct Passes {
    RemoteFixture f{"enet"};
    RemotePlayerState& r = f.record;
    UObject* mesh = nullptr;

    Passes() {
        for (int i = 0; i < 800 && !(state().action.preload.directional_ready && state().melee.preload.complete); ++i) {
            if (i % 3 == 0) f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
            tick(f, 50);
        }
        mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(r.proxy_actor));
        r.animationPassArmed = false;  // the passes below are the only callers
    }
    RemotePresentationRecord& state() { return f.presentation.of(7); }
    const CombatAssetTables& combat() { return f.presentation.combat_assets; }
    MeleeOverlayAssets& melee() { return f.presentation.melee_assets; }
    // One tick later.
    bool pass(std::uint64_t elapsed, UObject* on = nullptr, std::uint64_t ms = 16) {
        f.advance(ms);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        return again(elapsed, on);
    }
    // Once more in the same tick.
    bool again(std::uint64_t elapsed, UObject* on = nullptr) {
        return apply_remote_melee_overlay(f.ctx, r, on != nullptr ? on : mesh, 0.0, false, remote_tick_ms(), elapsed);
    }
    UObject* instance() { return get_anim_instance(mesh); }
    float var(const char16_t* name) { return E::fields(instance()).get<float>(name); }
    UObject* upper() { return E::fields(instance()).get<UObject*>(u"VekMPUpperBodySequence"); }
    char tag() { return static_cast<char>(state().overlay.key >> 56); }
    void action(std::uint8_t type, std::uint8_t phase, std::uint8_t weapon, std::uint32_t id, std::uint32_t montage = 0) {
        start_action(f, type, phase, weapon, id, montage, 0);
        r.animationPassArmed = false;
    }
};

// Each hand action's pose: the candidate, its key (tag and low bits), slot and sequence.
TEST(RemoteMeleeOverlayPasses, EachHandActionGetsItsOwnPose) {
    Passes p;
    RemotePlayerState& r = p.r;
    const MeleeOverlayAssets& m = p.melee();
    const CombatAssetTables& t = p.combat();
    struct Case {
        const char* name;
        std::uint8_t type, phase, weapon;
        bool in_hand;
        std::uint32_t action_item, equipment_item;
        bool shown;
        char tag;
        std::uint8_t slot;
        std::uint16_t low;
        UObject* sequence;
    };
    const Case cases[] = {
        {"a one-handed guard", kActionBlock, 1, 1, true, 0, 0, true, 'G', 19, 0, t.stance_idles[3].object},
        {"a two-handed guard", kActionBlock, 1, 2, true, 0, 0, true, 'G', 20, 0, t.stance_idles[5].object},
        {"a guard without the weapon in hand", kActionBlock, 1, 1, false, 0, 0, false, 0, 0, 0, nullptr},
        {"the torch drawn (the action's item)", kActionEquip, kPhaseEquipStart, 1, true, kTorchItem, 0, true, 'H', 14, 0x544F, m.sequences[14].object},
        {"the torch put away (the action's item)", kActionEquip, kPhaseUnequip, 1, true, kTorchItem, 0, true, 'H', 15, 0x544F, m.sequences[15].object},
        {"the torch drawn (the equipment's item)", kActionEquip, kPhaseEquipStart, 3, true, 0, kTorchItem, true, 'H', 14, 0x544F, m.sequences[14].object},
        {"a sheath with the torch only in the equipment", kActionEquip, kPhaseUnequip, 1, true, 0, kTorchItem, true, 'H', 1, 1, m.sequences[1].object},
        {"a mace drawn", kActionEquip, kPhaseEquipStart, 5, true, 0, 0, true, 'H', 4, 5, m.sequences[4].object},
        {"fists put away", kActionEquip, kPhaseUnequip, 0, false, 0, 0, true, 'H', 13, 0, m.sequences[13].object},
    };
    std::uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.equipmentInHand = c.in_hand;
        r.equipmentWeapon = c.in_hand ? c.weapon : 0;
        r.equipmentItemId = c.equipment_item;
        p.action(c.type, c.phase, c.weapon, ++id);
        r.actionItemId = c.action_item;
        const std::uint64_t before = p.state().overlay.key;
        EXPECT_EQ(p.pass(200), c.shown);
        if (!c.shown) {
            EXPECT_EQ(p.state().overlay.key, before);
            continue;
        }
        const std::uint64_t key = p.state().overlay.key;
        EXPECT_EQ(static_cast<char>(key >> 56), c.tag);
        EXPECT_EQ(p.state().overlay.slot, c.slot);
        EXPECT_EQ((key >> 48) & 0xFF, c.slot);
        EXPECT_EQ((key >> 16) & 0xFFFFFFFFu, id);
        EXPECT_EQ(key & 0xFFFF, c.low);
        ASSERT_NE(c.sequence, nullptr);
        EXPECT_EQ(p.upper(), c.sequence);
        if (c.tag == 'H') {
            EXPECT_EQ(p.melee().layer_status, c.phase == kPhaseEquipStart ? u"remote-layered-hand-draw-playing" : u"remote-layered-hand-sheath-playing");
            const std::string line = "stage=layered-upper-body-started source=" + std::string(c.low == 0x544F ? "torch" : "hand") +
                                     " player=7 action=" + std::to_string(id) + " weapon=" + std::to_string(c.weapon) +
                                     " sequenceIndex=" + std::to_string(c.slot) + " elapsedMs=200";
            EXPECT_EQ(count_of(read_text(p.f.runtime.path / "equipment-presentation.log"), line), 1u) << line;
        }
        if (c.tag == 'G') {
            EXPECT_EQ(r.durationMs, 1000u) << "a guard without a duration keeps 1000 ms";
            EXPECT_EQ(p.melee().layer_status, u"remote-layered-melee-guard-playing");
        }
    }

    // A bow in the resolved hand state while the equipment still names a sword in hand, in
    // combat, no action: the hand is the bow's, so no melee ready idle.
    r.visualPending = r.visualActive = false;
    r.equipmentInHand = r.equipmentInCombat = true;
    r.equipmentWeapon = 1;
    r.equipmentItemId = 0;
    r.handStateKnown = r.handStateInHand = true;
    r.handStateKind = 7;
    p.pass(0);
    EXPECT_NE(p.tag(), 'S');
    r.handStateKnown = false;
    EXPECT_TRUE(p.pass(0));
    EXPECT_EQ(p.tag(), 'S') << "the sword's ready idle once the bow is gone";
    EXPECT_FALSE(r.visualPending || r.visualActive) << "no action to take";
    // The idle loops on the clock.
    UObject* idle = t.stance_idles[2].object;
    const auto length = read_float_property(idle, u"SequenceLength");
    ASSERT_TRUE(length.has_value());
    EXPECT_NEAR(p.var(u"VekMPUpperBodyTime"), std::fmod(static_cast<double>(remote_tick_ms()) / 1000.0, std::clamp(static_cast<double>(*length), 0.1, 10.0)),
                1e-3);
}

// The weight of the upper-body layer: draws and sheaths fade in and out by weapon and direction,
// a fists attack in over 100 ms and out over 450 ms and no more after its duration, guards and
// fists idles in over 100 ms. Each row is a new action, so it starts a layer of its own.
TEST(RemoteMeleeOverlayPasses, DrawsGuardsAndFistsFadeTheirLayer) {
    Passes p;
    RemotePlayerState& r = p.r;
    struct Case {
        const char* name;
        std::uint8_t type, phase, weapon;
        std::uint64_t elapsed;
        bool shown;
        float alpha;
    };
    const Case cases[] = {
        {"a sword drawn, 150 ms in (in 300)", kActionEquip, kPhaseEquipStart, 1, 150, true, 0.5f},
        {"a sword drawn, 175 ms before its 1233 ms end (out 350)", kActionEquip, kPhaseEquipStart, 1, 1058, true, 0.5f},
        {"fists drawn, 100 ms in (in 200)", kActionEquip, kPhaseEquipStart, 0, 100, true, 0.5f},
        {"fists put away, 150 ms in (in 300)", kActionEquip, kPhaseUnequip, 0, 150, true, 0.5f},
        {"fists put away, 200 ms before its 2000 ms end (out 400)", kActionEquip, kPhaseUnequip, 0, 1800, true, 0.5f},
        {"a one-handed guard, 50 ms in", kActionBlock, 1, 1, 50, true, 0.5f},
        {"a fists attack, 50 ms in", kActionAttack, 1, 0, 50, true, 0.5f},
        {"a fists attack, 225 ms before its 2867 ms end", kActionAttack, 1, 0, 2642, true, 0.5f},
        {"a fists attack at its end", kActionAttack, 1, 0, 2867, false, 0.0f},
        {"a fists stance, 50 ms in", kActionCombatStance, 1, 0, 50, true, 0.5f},
    };
    std::uint32_t id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.equipmentInHand = c.weapon != 0;
        r.equipmentWeapon = c.weapon;
        p.action(c.type, c.phase, c.weapon, ++id);
        r.visualLayeredWithLocomotion = true;  // the fists' combat flag
        const std::uint32_t started = p.state().melee.started_layers;
        ASSERT_EQ(p.pass(c.elapsed), c.shown);
        if (!c.shown) continue;
        EXPECT_EQ(p.state().overlay.key >> 16 & 0xFFFFFFFFu, id);
        EXPECT_NEAR(p.var(u"VekMPUpperBodyAlpha"), c.alpha, 1e-3);
        EXPECT_EQ(p.state().melee.started_layers, started + 1);
        ASSERT_TRUE(p.again(c.elapsed));
        EXPECT_EQ(p.state().melee.started_layers, started + 1) << "the same pose again starts no layer";
    }
}

// The crouch layer under a pose follows the speed the pass was given, not the ground layer's
// smoothed one: a crouching proxy that starts walking at 30 units/s under a drawn sword gets the
// walk weight of 30 at once (the smoothed speed is still below 10 on the first feed).
TEST(RemoteMeleeOverlayPasses, TheCrouchUnderAPoseTakesThePassSpeed) {
    Passes p;
    RemotePlayerState& r = p.r;
    r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    p.action(kActionEquip, kPhaseEquipStart, 1, 300);
    r.anim_state = 1;
    r.movement_flags = kSnapshotCrouchBit;
    p.state().locomotion.smoothed_speed = 0.0;
    p.state().melee.feed_ms = 0.0;
    p.state().crouch = CrouchPosture{};
    p.f.advance(16);
    ++p.f.ctx.mod_tick;
    ASSERT_TRUE(apply_remote_melee_overlay(p.f.ctx, r, p.mesh, 30.0, true, remote_tick_ms(), 150));
    EXPECT_LT(p.state().locomotion.smoothed_speed, 10.0);
    EXPECT_EQ(p.state().crouch.crouching, 1);
    EXPECT_NEAR(p.state().crouch.move_weight, 30.0 / 35.0, 1e-6);
}

// An attack plays its row's sequence at the time-warped time of the action's timeline, fades in
// over 80 ms and out over the last 200 ms, and with an end mark fades out over 160 ms; past the
// mark (or its length) the ready idle follows in combat, and nothing out of combat.
TEST(RemoteMeleeOverlayPasses, AnAttackFollowsItsTimeWarpFadesAndEnds) {
    Passes p;
    RemotePlayerState& r = p.r;
    // A one-handed row whose second time-warp point maps its time differently from its first.
    std::size_t index = 0;
    const auto warped = [](const AttackMontageEntry& row, float c) {
        const MontageSegment* point = &row.segments[0];
        for (std::uint32_t i = 0; i < row.segment_count; ++i)
            if (row.segments[i].blend_start <= c) point = &row.segments[i];
        return std::clamp((c - point->blend_start) * point->rate + point->start, point->start, point->end);
    };
    const auto first_point = [](const AttackMontageEntry& row, float c) {
        const MontageSegment& s = row.segments[0];
        return std::clamp((c - s.blend_start) * s.rate + s.start, s.start, s.end);
    };
    float probe = 0.0f;
    for (; index < kAttackMontages.size(); ++index) {
        const AttackMontageEntry& row = kAttackMontages[index];
        if (row.two_handed != 0 || row.montage == nullptr || row.segment_count < 2) continue;
        probe = (row.segments[1].blend_start + row.duration) / 2.0f;
        if (probe > 0.1f && row.duration - probe > 0.25f && std::abs(warped(row, probe) - first_point(row, probe)) > 0.05f &&
            std::abs(warped(row, probe) - probe) > 0.05f)
            break;
    }
    ASSERT_LT(index, kAttackMontages.size());
    const AttackMontageEntry& row = kAttackMontages[index];
    r.equipmentInHand = r.equipmentInCombat = true;
    r.equipmentWeapon = 1;
    p.action(kActionAttack, 1, 1, 300, row.id);
    update_remote_melee_overlay(p.f.ctx, r);  // the row's sequence, on demand
    ASSERT_NE(p.melee().attack_sequences[index], nullptr);
    const auto ms = [](float s) { return static_cast<std::uint64_t>(std::lround(s * 1000.0f)); };

    ASSERT_TRUE(p.pass(ms(probe)));
    EXPECT_EQ(p.tag(), 'A');
    EXPECT_EQ(p.upper(), p.melee().attack_sequences[index]);
    const float t = static_cast<float>(ms(probe)) / 1000.0f;
    EXPECT_NEAR(p.var(u"VekMPUpperBodyTime"), warped(row, t), 1e-3);
    EXPECT_NEAR(p.var(u"VekMPUpperBodyAlpha"), 1.0f, 1e-4);
    EXPECT_NEAR(p.state().action.binding.position, t, 1e-3) << "the action stands at its timeline, not the sequence time";
    EXPECT_TRUE(r.visualActive);
    // The sword's ready idle under the attack.
    EXPECT_EQ(p.var(u"VekMPReadyAlpha"), 1.0f);
    EXPECT_EQ(E::fields(p.instance()).get<UObject*>(u"VekMPReadySequence"), p.combat().stance_idles[2].object);
    EXPECT_NEAR(p.var(u"VekMPFullBodyAlpha"), 1.0f, 1e-4);

    struct Fade {
        const char* name;
        std::uint64_t elapsed;
        std::int64_t mark_ago;  // ms before now; -1: no end mark
        float alpha;
    };
    const std::uint64_t end = ms(row.duration);
    for (const Fade& c : {Fade{"40 ms in", 40, -1, 0.5f}, Fade{"100 ms before the end", end - 100, -1, 0.5f},
                          Fade{"80 ms after the end mark", ms(probe), 80, 0.5f}, Fade{"40 ms after the end mark", ms(probe), 40,
                                                                                        1.0f - smooth(0.25f)}}) {
        SCOPED_TRACE(c.name);
        p.state().action.attack_tail_ms = c.mark_ago < 0 ? 0 : remote_tick_ms() + 16 - static_cast<std::uint64_t>(c.mark_ago);
        ASSERT_TRUE(p.pass(c.elapsed));
        EXPECT_EQ(p.tag(), 'A');
        EXPECT_NEAR(p.var(u"VekMPUpperBodyAlpha"), c.alpha, 5e-3);
    }

    // 160 ms after the mark: the ready idle, the action given back.
    p.state().action.attack_tail_ms = remote_tick_ms() + 16 - 160;
    ASSERT_TRUE(p.pass(ms(probe)));
    EXPECT_EQ(p.tag(), 'S');
    EXPECT_FALSE(r.visualPending || r.visualActive);
    EXPECT_EQ(p.state().action.attack_tail_ms, 0u);
    EXPECT_EQ(p.state().overlay.action_id, 0u);

    // Another attack runs out while out of combat: nothing is shown, the action is left.
    r.equipmentInCombat = false;
    p.action(kActionAttack, 1, 1, 301, row.id);
    ASSERT_TRUE(p.pass(100));
    EXPECT_EQ(p.tag(), 'A');
    EXPECT_FALSE(p.pass(end + 50));
    EXPECT_EQ(p.tag(), 'A');
    EXPECT_TRUE(r.visualPending || r.visualActive);
}

// The binding moves one step a tick (paused, class set, instance), a foreign instance while bound
// starts it again, an instance that never comes fails it after four ticks, a failed binding stays
// failed with the mesh resumed, and another mesh with the same pose binds again.
TEST(RemoteMeleeOverlayPasses, TheBindingStepsOncePerTickAndAFailureStays) {
    Passes p;
    RemotePlayerState& r = p.r;
    GroundOverlayBinding& overlay = p.state().overlay;
    r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    p.action(kActionBlock, 1, 1, 400);
    ASSERT_TRUE(p.pass(200));
    ASSERT_EQ(p.state().melee.status, u"playing") << "the ground overlay's binding is taken over";

    // The game puts another anim class on the mesh.
    ASSERT_TRUE(set_anim_class(p.mesh, VekSim::find_class(u"/Script/Engine.AnimInstance")));
    const std::uint32_t rebinds = overlay.rebinds;
    ASSERT_TRUE(p.pass(216));
    EXPECT_EQ(p.state().melee.status, u"mesh-quiesced");
    EXPECT_EQ(overlay.rebinds, rebinds + 1);
    EXPECT_TRUE(r.visualPending && !r.visualActive) << "the guard waits for the binding again";
    EXPECT_TRUE(E::fields(p.mesh).get_bool(u"bPauseAnims"));
    ASSERT_TRUE(p.again(216));
    EXPECT_EQ(overlay.phase, 1) << "one step a tick";
    ASSERT_TRUE(p.pass(232));
    EXPECT_EQ(p.state().melee.status, u"anim-class-bound");
    EXPECT_EQ(overlay.phase, 2);
    ASSERT_TRUE(p.pass(248));
    EXPECT_EQ(p.state().melee.status, u"playing");
    EXPECT_TRUE(r.visualActive);
    EXPECT_FALSE(E::fields(p.mesh).get_bool(u"bPauseAnims")) << "the fed mesh runs again";

    // Once more, and this time the class's instance never comes: four ticks of waiting, then a
    // terminal failure.
    ASSERT_TRUE(set_anim_class(p.mesh, VekSim::find_class(u"/Script/Engine.AnimInstance")));
    ASSERT_TRUE(p.pass(248));
    ASSERT_TRUE(p.pass(248));
    ASSERT_EQ(overlay.phase, 2);
    E::fields(p.mesh).set<UObject*>(u"AnimScriptInstance", nullptr);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(p.pass(248));
        EXPECT_EQ(p.state().melee.status, u"waiting-anim-instance");
    }
    EXPECT_FALSE(p.pass(264));
    EXPECT_EQ(p.state().melee.status, u"anim-instance-missing");
    EXPECT_EQ(overlay.phase, 0xFF);
    EXPECT_FALSE(overlay.mesh_paused);
    EXPECT_FALSE(E::fields(p.mesh).get_bool(u"bPauseAnims")) << "the failure resumes the mesh the overlay paused";
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(p.pass(280));
    EXPECT_EQ(p.state().melee.status, u"anim-instance-missing") << "not retried while the pose stays";
    EXPECT_EQ(overlay.phase, 0xFF);

    // The same pose on another mesh: rebound from the start.
    UObject* other = RC::Unreal::NewObject<UObject>(p.mesh->GetOuterPrivate(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    const std::uint64_t key = overlay.key;
    EXPECT_TRUE(p.pass(296, other));
    EXPECT_EQ(overlay.key, key);
    EXPECT_EQ(overlay.mesh, other);
    EXPECT_EQ(overlay.rebinds, rebinds + 3);
    EXPECT_EQ(p.state().melee.status, u"mesh-quiesced");
}

// The ground overlay resident on the proxy's mesh, asked for another mesh: it lets the old one go
// and binds the new one from the start.
TEST(RemoteGroundOverlayValues, AnotherMeshIsBoundFromTheStart) {
    Passes p;
    GroundOverlayBinding& overlay = p.state().overlay;
    ASSERT_EQ(overlay.mesh, p.mesh);
    ASSERT_EQ(overlay.phase, 3);
    const std::uint32_t rebinds = overlay.rebinds;
    UObject* other = RC::Unreal::NewObject<UObject>(p.mesh->GetOuterPrivate(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    p.f.advance(16);
    ++p.f.ctx.mod_tick;
    EXPECT_TRUE(bind_remote_ground_overlay(p.f.ctx, p.r, other, false, false));
    EXPECT_EQ(overlay.mesh, other);
    EXPECT_EQ(overlay.phase, 1);
    EXPECT_EQ(overlay.rebinds, rebinds + 1);
    EXPECT_EQ(p.r.overlay_status_text, u"ground-mesh-quiesced");
}

// Giving the mesh back from an action: the resident ground overlay becomes the bound sequence again
// on the ground with free hands; in the air or with a bow in hand it is let go and the locomotion
// binds anew. Either way the action is reset, and a restore during one is counted.
TEST(RemoteGroundOverlayValues, ARestoreKeepsTheResidentOverlayOnlyOnTheGroundWithFreeHands) {
    Passes p;
    RemotePlayerState& r = p.r;
    GroundOverlayBinding& overlay = p.state().overlay;
    LocomotionState& l = p.state().locomotion;
    struct Case {
        const char* name;
        std::uint8_t anim_state;
        bool bow;
        bool kept;
    };
    for (const Case& c : {Case{"on the ground", 1, false, true}, Case{"falling", 3, false, false}, Case{"a bow in hand", 1, true, false}}) {
        SCOPED_TRACE(c.name);
        p.f.advance(16);
        ++p.f.ctx.mod_tick;
        ASSERT_TRUE(bind_remote_ground_overlay(p.f.ctx, r, p.mesh, false, false));
        ASSERT_EQ(overlay.phase, 3);
        // The binding as an action left it: none for the kept overlay to take over, the
        // overlay's own for the one let go.
        l.sequence_state = c.kept ? 0 : 1;
        l.bound_mesh = c.kept ? nullptr : p.mesh;
        l.blend_mode = 3;
        p.action(kActionAttack, 1, 1, 700);
        r.visualActive = true;
        r.anim_state = c.anim_state;
        r.handStateKnown = r.handStateInHand = c.bow;
        r.handStateKind = c.bow ? 7 : 0;
        const std::uint64_t restores = p.f.presentation.restores_during_action;
        restore_remote_ground_overlay(p.f.ctx, r);
        EXPECT_EQ(p.f.presentation.restores_during_action, restores + 1);
        EXPECT_FALSE(r.visualPending || r.visualActive);
        EXPECT_EQ(r.actionId, 0u);
        if (c.kept) {
            EXPECT_EQ(l.sequence_state, 1);
            EXPECT_EQ(l.bound_mesh, p.mesh);
            EXPECT_EQ(l.overlay_stage, 5);
            EXPECT_EQ(r.overlay_status_text, u"ground-resident");
            EXPECT_EQ(p.f.presentation.combat_stage(), u"remote-ground-overlay-retained");
        } else {
            EXPECT_EQ(l.sequence_state, 0);
            EXPECT_EQ(l.bound_mesh, nullptr);
            EXPECT_EQ(l.blend_mode, -1);
            EXPECT_EQ(overlay.mesh, nullptr) << "the overlay let go";
            EXPECT_EQ(p.f.presentation.combat_stage(), u"remote-locomotion-restore-pending");
        }
        r.anim_state = 1;
        r.handStateKnown = r.handStateInHand = false;
    }
}

// The animation pass hands the overlay a crawl of 6 units/s or less as standing: the ready idle
// stays over the full body instead of giving way to the legs.
TEST(RemoteMeleeOverlayPasses, ACrawlKeepsTheReadyIdleOverTheFullBody) {
    Passes p;
    RemotePlayerState& r = p.r;
    r.equipmentInHand = r.equipmentInCombat = true;
    r.equipmentWeapon = 1;
    for (const double speed : {6.0, 30.0}) {
        SCOPED_TRACE(speed);
        for (int i = 0; i < 30; ++i) {
            p.f.advance(16);
            ++p.f.ctx.mod_tick;
            ++p.f.ctx.engine_tick;
            p.state().presentation_speed = speed;
            p.state().presentation_moving = true;
            run_remote_animation_pass(p.f.ctx, r, p.f.world->pawn());
        }
        ASSERT_EQ(p.tag(), 'S');
        EXPECT_NEAR(p.var(u"VekMPReadyFullBodyAlpha"), speed > 6.0 ? 0.0f : 1.0f, 1e-3);
    }
}

// With nothing bound and the proxy not held by a confirmed presentation: the pass hides it, unless
// it was ready and an action's binding is still under way.
TEST(RemoteMeleeOverlayPasses, AnUnboundProxyIsHiddenUnlessItsActionIsStillBinding) {
    for (const bool binding : {false, true}) {
        SCOPED_TRACE(binding);
        Passes p;
        RemotePlayerState& r = p.r;
        p.f.ctx.overlay_class = nullptr;  // nothing can bind
        clear_locomotion_binding(r, p.state());
        if (binding) {
            r.equipmentInHand = true;
            r.equipmentWeapon = 1;
            p.action(kActionEquip, kPhaseEquipStart, 1, 800);
        }
        r.visual_ready = binding;
        r.presentation_confirmed = false;
        p.f.advance(16);
        ++p.f.ctx.mod_tick;
        ++p.f.ctx.engine_tick;
        run_remote_animation_pass(p.f.ctx, r, p.f.world->pawn());
        ASSERT_EQ(r.visualPending, binding);
        EXPECT_FALSE(r.visualActive);
        EXPECT_EQ(r.visual_ready, binding);
        EXPECT_EQ(E::fields(static_cast<UObject*>(r.proxy_actor)).get_bool(u"bHidden"), !binding);
    }
}

// A variable the feed cannot write: the layers it may have shown are zeroed and the binding fails.
TEST(RemoteMeleeOverlayPasses, AFailedFeedZeroesTheLayers) {
    Passes p;
    RemotePlayerState& r = p.r;
    r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    p.action(kActionBlock, 1, 1, 500);
    ASSERT_TRUE(p.pass(300));
    ASSERT_NEAR(p.var(u"VekMPUpperBodyAlpha"), 1.0f, 1e-4);
    ClassPropertyTable& vars = p.melee().instance_variables;
    ASSERT_EQ(vars.properties.size(), 13u);
    vars.properties[11] = nullptr;  // "VekMPUpperBodyTime"
    EXPECT_FALSE(p.pass(316));
    EXPECT_EQ(p.state().melee.status, u"property-feed-failed");
    EXPECT_EQ(p.state().overlay.phase, 0xFF);
    for (const char16_t* name : {u"VekMPUpperBodyAlpha", u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha"})
        EXPECT_EQ(p.var(name), 0.0f);
}

// A pose whose sequence is missing asks the preload for its step once, and again only after the
// preload moved on (500 ms later); without the overlay class it asks for the class step.
TEST(RemoteMeleeOverlayPasses, AMissingAssetIsAskedOfThePreloadOnce) {
    Passes p;
    RemotePlayerState& r = p.r;
    MeleePreloadProgress& preload = p.state().melee.preload;
    const DrawSheathEntry draw = draw_sheath_sequence_entry(3, true);
    VekSim::sim_asset_gate(draw.path, true, 0);
    p.melee().sequences[2].object->MarkAsGarbage();  // the axe's draw, taken by the collector
    p.melee().sequences[2] = {};
    r.equipmentInHand = true;
    r.equipmentWeapon = 3;
    p.action(kActionEquip, kPhaseEquipStart, 3, 600);
    EXPECT_FALSE(p.pass(100));
    EXPECT_EQ(preload.next_step, 30);
    EXPECT_EQ(preload.next_step_ms, 0.0) << "the first ask is for now";
    EXPECT_EQ(p.state().melee.status, u"sequence-unavailable");
    EXPECT_FALSE(p.pass(116));
    EXPECT_EQ(preload.next_step_ms, 0.0) << "the same step asked while it waits is not asked again";
    update_remote_melee_overlay(p.f.ctx, r);  // the step runs and fails
    ASSERT_EQ(preload.next_step, 31);
    EXPECT_FALSE(p.pass(132));
    EXPECT_EQ(preload.next_step, 30);
    EXPECT_EQ(preload.next_step_ms, remote_now_ms() + 500.0);
    VekSim::clear_sim_asset_gates();

    // No overlay class: the class step, whatever the pose.
    p.f.ctx.overlay_class = nullptr;
    p.action(kActionBlock, 1, 1, 601);
    r.equipmentWeapon = 1;
    EXPECT_FALSE(p.pass(100));
    EXPECT_EQ(p.state().melee.status, u"anim-class-unavailable");
    EXPECT_EQ(preload.next_step, kMeleeClassStep);
}

// The ground layer's smoothed speed: toward a higher speed at 22/s, a lower one at 30/s, and a
// standing proxy below 3 units/s stops at once.
TEST(RemoteMeleeOverlayPasses, TheGroundLayerEasesTowardTheFedSpeed) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped(clock);
    clock.advance_ms(1000);
    RemotePresentationRecord state;
    struct Case {
        const char* name;
        double from, speed;
        bool moving;
        std::uint64_t after_ms;  // 0: the first feed (1/60 s)
        double expected;
    };
    for (const Case& c : {Case{"rising, first feed", 0.0, 400.0, true, 0, 400.0 * (1.0 - std::exp(-22.0 / 60.0))},
                          Case{"falling over 100 ms", 400.0, 0.0, true, 100, 400.0 * std::exp(-3.0)},
                          Case{"falling to 100 over 50 ms", 400.0, 100.0, true, 50, 100.0 + 300.0 * std::exp(-1.5)},
                          Case{"a stopped proxy's crawl", 2.5, 0.0, false, 4, 0.0},
                          Case{"a moving proxy's crawl", 2.5, 0.0, true, 4, 2.5 * std::exp(-30.0 / 240.0)}}) {
        SCOPED_TRACE(c.name);
        state.locomotion.smoothed_speed = c.from;
        state.melee.feed_ms = c.after_ms == 0 ? 0.0 : remote_now_ms();
        clock.advance_ms(c.after_ms);
        smooth_overlay_speed(state, c.speed, c.moving);
        EXPECT_NEAR(state.locomotion.smoothed_speed, c.expected, 1e-6);
    }
}

}  // namespace

namespace {

// The ground layer's values from the smoothed speed (walk/run axis, stride, play rate) and the gait
// the overlay reports for the proxy.
TEST(RemoteGroundOverlayValues, BlendValuesAndGaitFollowTheSmoothedSpeed) {
    struct Case {
        double speed;
        bool moving;
        float x, y, rate;
        const char* gait;
    };
    RemoteFixture f("enet");
    for (const Case& c : {Case{0.0, false, 0.0f, 120.0f, 1.0f, "Idle"}, Case{60.0, true, 0.5f, 120.0f, 1.0f, "Walk"},
                          Case{200.0, true, 1.0f, 200.0f, 1.0f, "Walk"}, Case{255.0, true, 1.0f, 255.0f, 1.0f, "Run"},
                          Case{400.0, true, 1.0f, 350.0f, 400.0f / 350.0f, "Run"}, Case{600.0, true, 1.0f, 350.0f, 1.35f, "Run"}}) {
        SCOPED_TRACE(c.speed);
        const OverlayLocomotionValues v = overlay_locomotion_values(c.speed);
        EXPECT_FLOAT_EQ(v.x, c.x);
        EXPECT_FLOAT_EQ(v.y, c.y);
        EXPECT_FLOAT_EQ(v.rate, c.rate);
        note_overlay_owns_mesh(f.ctx, f.record, nullptr, nullptr, nullptr, c.speed, c.moving);
        EXPECT_EQ(f.record.gait_name, c.gait);
        EXPECT_FLOAT_EQ(f.presentation.of(7).locomotion.walk_run_axis, c.y);
    }
}


// A ground blend space that does not load is tried again once a second, not on every call; once
// loaded it is kept.
TEST(RemoteGroundOverlayValues, AMissingBlendSpaceIsLoadedAtMostOnceASecond) {
    RemoteFixture f("enet");
    LocomotionState l;
    VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ground_overlay_blend_space(l), nullptr);
        f.advance(99);
    }
    EXPECT_EQ(VekSim::sim_asset_gate_refusals(kGroundBlendSpacePath), 1) << "990 ms";
    EXPECT_TRUE(l.domain_load_attempted[0]);
    VekSim::clear_sim_asset_gates();
    f.advance(10);
    UObject* ground = ground_overlay_blend_space(l);
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(l.ground_next_load_ms, 0.0);
    EXPECT_EQ(ground_overlay_blend_space(l), ground);
}

}  // namespace
