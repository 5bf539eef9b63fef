// Which locomotion domain a proxy plays (blend space, ladder, bow), hand queries and feed values.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <regex>
#include <vector>
#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/remote_locomotion_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using namespace RemoteLocomotionTest;

// A stop the snapshot application saw in the positions (a reference sample found and the velocity
// held at rest) brings the proxy's walk to a halt at once; without it the speed eases down.
TEST(RemoteLocomotion, AStopSeenInThePositionsHaltsTheWalkAtOnce) {
    for (const bool intent : {true, false}) {
        SCOPED_TRACE(intent ? "the position intent reports a stop" : "no position intent");
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 90, 150, x);
        ASSERT_GT(f.presentation.of(7).locomotion.smoothed_speed, 100.0);
        f.receive({{x, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        f.record.reference_found = f.record.velocity_held = intent;
        f.record.velocity_derived = false;
        tick(f);
        const double after = f.presentation.of(7).locomotion.smoothed_speed;
        if (intent) {
            EXPECT_EQ(after, 0.0);
        } else {
            EXPECT_GT(after, 0.0);
        }
    }
}

// The blendspace path of a domain off the ground: one binding step per tick however often it is
// called, the asset asked for at most once a second, the speed smoothed at its rising and falling
// rates, and a proxy without a mesh forgets its binding.
TEST(RemoteLocomotion, ABlendspaceDomainBindsStepByStepAndSmoothsItsSpeed) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;  // the locomotion calls below are the only ones
    LocomotionState& l = f.presentation.of(7).locomotion;
    f.record.anim_state = 2;  // swimming: domain 2, a blendspace
    const auto call = [&](double speed, bool moving) { update_remote_locomotion(f.ctx, f.record, mesh, speed, moving); };
    const auto next_tick = [&](std::uint64_t ms = 16) {
        f.advance(ms);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
    };

    // The asset missing: one load a second.
    const std::u16string swim = kLocomotionDomainTable[2].path;
    VekSim::sim_asset_gate(swim, true, 0);
    for (int i = 0; i < 5; ++i) {
        next_tick(100);
        call(0.0, false);
    }
    EXPECT_EQ(VekSim::sim_asset_gate_refusals(swim), 1);
    VekSim::sim_asset_gate(swim, false, 0);
    next_tick(600);

    // Two calls a tick still bind one stage a tick.
    std::vector<int> stages;
    for (int i = 0; i < 5; ++i) {
        next_tick();
        call(0.0, false);
        call(0.0, false);
        stages.push_back(l.init_stage);
    }
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(l.blend_space_initialized, 1);

    // An instance that is no longer the bound one drops the binding; the load starts again on the
    // next tick, not on a second call of the same tick (even one a second later).
    f.record.remote_anim_instance = nullptr;
    call(0.0, false);
    EXPECT_EQ(l.blend_space_initialized, 0);
    f.advance(1100);
    call(0.0, false);
    EXPECT_EQ(l.init_stage, 0) << "stage 0 ran twice in one tick";
    next_tick();
    call(0.0, false);
    EXPECT_EQ(l.init_stage, 1);
    for (int i = 0; i < 4; ++i) {
        next_tick();
        call(0.0, false);
    }
    ASSERT_EQ(l.blend_space_initialized, 1);

    // Rising at 22/s, falling at 30/s.
    l.smoothed_speed = 0.0;
    l.last_update_ms = remote_now_ms();
    next_tick(50);
    call(300.0, true);
    EXPECT_NEAR(l.smoothed_speed, 300.0 * (1.0 - std::exp(-0.05 * 22.0)), 0.01);
    const double before = l.smoothed_speed;
    next_tick(50);
    call(0.0, false);
    EXPECT_NEAR(l.smoothed_speed, before * std::exp(-0.05 * 30.0), 0.01);

    // No mesh: the binding is forgotten.
    update_remote_locomotion(f.ctx, f.record, nullptr, 0.0, false);
    EXPECT_EQ(l.blend_space_initialized, -1);
    EXPECT_EQ(l.pending_mode, -1);
    EXPECT_EQ(l.active_mode, -1);
}

// The domain each movement state asks for off the ground (state, the snapshot's action and climb
// fields, the vertical speed).
TEST(RemoteLocomotion, TheDomainFollowsTheMovementStateActionAndClimb) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    const LocomotionState& l = f.presentation.of(7).locomotion;
    struct Case {
        const char* name;
        std::uint8_t state, action, climb;
        std::uint32_t bits;
        double vertical;
        int domain;
    } cases[] = {
        {"swimming", 2, 0, 0, 0, 0.0, 2},
        {"diving (12)", 12, 0, 0, 0, 0.0, 2},
        {"falling", 3, 0, 0, 0, 0.0, 1},
        {"walking with the jump action", 1, 5, 0, 0, 0.0, 1},
        {"wall climb still", 11, 0, 0, 0, 0.0, 12},
        {"wall climb rising at 20", 11, 0, 0, 0, 20.0, 13},
        {"wall climb flagged down", 11, 0, 0, 1u << 3, 0.0, 14},
        {"traversal step-up", 5, 0, 0, 0, 0.0, 9},
        {"traversal reach (action 2)", 5, 2, 0, 0, 0.0, 10},
        {"traversal reach (climb 13)", 6, 0, 13, 0, 0.0, 10},
        {"traversal vault (climb 4)", 5, 0, 4, 0, 0.0, 11},
        {"traversal vault (climb 5)", 6, 0, 5, 0, 0.0, 11},
    };
    for (const Case& c : cases) {
        f.record.anim_state = c.state;
        f.record.movement_flags = static_cast<std::uint16_t>(c.bits | (static_cast<std::uint32_t>(c.action) << 5) | (static_cast<std::uint32_t>(c.climb) << 9));
        f.record.velocity_z = c.vertical;
        f.advance(16);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, 0.0, false);
        EXPECT_EQ(l.pending_mode, c.domain) << c.name;
    }
}

// On a ladder a quiet snapshot keeps the last climbing direction for 100 ms, then drops it.
TEST(RemoteLocomotion, AQuietLadderSnapshotKeepsTheDirectionFor100Ms) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    const LocomotionState& l = f.presentation.of(7).locomotion;
    const auto step = [&](std::uint16_t flags, std::uint64_t ms) {
        f.record.anim_state = 9;
        f.record.movement_flags = flags;
        f.record.velocity_z = 0.0;
        f.advance(ms);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, 0.0, false);
    };
    step(1u << 2, 16);
    ASSERT_EQ(l.ladder_direction, 1);
    step(0, 50);
    EXPECT_EQ(l.ladder_direction, 1) << "kept 50 ms after the last climbing snapshot";
    step(0, 60);
    EXPECT_EQ(l.ladder_direction, 0) << "dropped 110 ms after it";
}

TEST(RemoteLocomotion, LadderClimbPlaysStepSequencesAtTheClimbRate) {
    struct Row {
        double vertical;
        double step_ms;
    };
    for (const Row row : {Row{74.15270304176642, 466.66667}, Row{200, 291.67}, Row{20, 648.15}}) {
        RemoteFixture f("enet");
        double z = 90;
        std::vector<int> domains;
        for (int i = 0; i < 250; ++i) {  // 4 s
            z += row.vertical * 0.016;
            if (i % 3 == 0) f.receive({{0, 0, z}, {0, 0, row.vertical}, 0.0, 1u << 2, 9, "Idle"});
            tick(f);
            const int mode = f.presentation.of(7).locomotion.active_mode;
            if (mode >= 0 && (domains.empty() || domains.back() != mode)) domains.push_back(mode);
        }
        const LocomotionState& l = f.presentation.of(7).locomotion;
        // Climbing up from the right-hand idle: right-to-left and left-to-right steps alternate.
        ASSERT_GE(domains.size(), 3u);
        for (std::size_t i = 1; i < domains.size(); ++i) {
            EXPECT_TRUE(domains[i] == 5 || domains[i] == 6) << i;
            if (i > 1) {
                EXPECT_NE(domains[i], domains[i - 1]);
            }
        }
        // Each step binds over a few ticks and then lasts its step length.
        const double cycle = row.step_ms + 5 * 16.0;
        EXPECT_NEAR(static_cast<double>(l.ladder_completed_steps), 4000.0 / cycle, 1.5) << row.vertical;
        EXPECT_EQ(f.record.gait_name, "Ladder");
    }
}

// The game's locomotion blueprint on a proxy, with the variables the feed writes.
UObject* game_blueprint_instance(RemoteFixture& f) {
    RC::Unreal::UClass* cls = E::ClassBuilder(u"/Game/Test/ABP_Locomotion.ABP_Locomotion_C", VekSim::find_class(u"/Script/Engine.AnimInstance"))
                                  .add(E::Prop::Float(u"m_Speed"))
                                  .add(E::Prop::Struct(u"m_CharacterVelocity", E::vector_struct()))
                                  .add(E::Prop::Struct(u"m_PreviousVelocity", E::vector_struct()))
                                  .add(E::Prop::Bool(u"bShouldMove"))
                                  .add(E::Prop::Byte(u"m_MovementState"))
                                  .add(E::Prop::Byte(u"m_WalkSpeed"))
                                  .finish();
    if (!spawn_remote_proxy(f.ctx, f.record, f.world->pawn())) return nullptr;
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    if (!set_anim_class(mesh, cls)) return nullptr;
    return get_anim_instance(mesh);
}

TEST(RemoteAnimFeed, GateSpeedSpikeGaitLockAndBlueprintValues) {
    RemoteFixture f("enet");
    f.ctx.settings.remote_anim_feed = true;
    UObject* instance = game_blueprint_instance(f);
    ASSERT_NE(instance, nullptr);
    auto vars = E::fields(instance);
    f.record.snapshot_seen = true;
    auto feed = [&](double speed, double vz = 0) {
        f.advance(16);
        ++f.ctx.mod_tick;
        f.record.velocity_x = speed;
        f.record.velocity_z = vz;
        f.record.speed = speed;
        return feed_remote_anim_instance(f.ctx, f.record, instance);
    };
    // Walking slowly: Walk, with the graph speed raised to the walk band.
    f.record.gait_name = "Walk";
    ASSERT_TRUE(feed(30));
    EXPECT_EQ(f.record.gait_name, "Walk");
    EXPECT_TRUE(vars.get_bool(u"bShouldMove"));
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 135.0f);
    // Faster than 42 within 850 ms of starting: the gait stays Walk, then turns to Run.
    for (int i = 0; i < 20; ++i) feed(100);  // 320 ms
    EXPECT_EQ(f.record.gait_name, "Walk");
    for (int i = 0; i < 40; ++i) feed(100);  // past 850 ms
    EXPECT_EQ(f.record.gait_name, "Run");
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 360.0f);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_WalkSpeed"), 1);
    // A second feed in one tick is refused.
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, instance));
    EXPECT_NE(f.trace().find("event=feed-gate player=7 result=tick-already-used"), std::string::npos);
    // Stopping is immediate; a fall writes movement state 3.
    feed(0, -300);
    EXPECT_FALSE(vars.get_bool(u"bShouldMove"));
    EXPECT_EQ(f.record.gait_name, "Idle");
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_MovementState"), 3);
    // A planar velocity of 1500 with no reported speed is a spike.
    feed(0);
    f.advance(16);
    ++f.ctx.mod_tick;
    f.record.velocity_x = 1500;
    f.record.speed = 0;
    feed_remote_anim_instance(f.ctx, f.record, instance);
    EXPECT_TRUE(f.presentation.of(7).velocity_spike_rejected);
    EXPECT_FALSE(vars.get_bool(u"bShouldMove"));
    // Another instance than the proxy's is not fed.
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, static_cast<UObject*>(f.record.proxy_actor)));
}

// The player's stored ranged sync (bow or crossbow, drawn flag) and ranged state (phase).
void store_ranged(RemotePlayerState& r, std::uint32_t player, std::uint8_t kind, std::uint16_t flags, std::uint8_t phase) {
    std::memcpy(r.ranged_sync.data() + 7, &player, 4);
    r.ranged_sync[51] = kind;
    std::memcpy(r.ranged_sync.data() + 55, &flags, 2);
    std::memcpy(r.ranged_state.data() + 7, &player, 4);
    r.ranged_state[39] = kind;
    r.ranged_state[40] = phase;
}

TEST(RemoteHandQueries, ReadiedRuneAndDrawnRangedWeaponOfThePlayer) {
    struct Case {
        std::uint32_t player;
        std::uint8_t kind;
        std::uint16_t flags;
        bool drawn;
    } ranged[] = {{7, 7, 2, true}, {7, 8, 3, true}, {7, 7, 1, false}, {7, 1, 2, false}, {8, 7, 2, false}, {0, 7, 2, false}};
    for (const Case& c : ranged) {
        RemotePlayerState r;
        init_player_state(r, 7);
        store_ranged(r, c.player, c.kind, c.flags, 4);
        EXPECT_EQ(remote_ranged_hand_active(r), c.drawn) << c.player << " " << int{c.kind} << " " << c.flags;
    }
    struct Rune {
        std::uint32_t player;
        std::uint16_t spell, flags;
        bool readied;
    } runes[] = {{7, 5, 2, true}, {7, 5, 1, false}, {7, 0, 2, false}, {9, 5, 2, false}};
    for (const Rune& c : runes) {
        RemotePlayerState r;
        init_player_state(r, 7);
        std::memcpy(r.weapon_loadout.data() + 7, &c.player, 4);
        std::memcpy(r.weapon_loadout.data() + 23, &c.spell, 2);
        std::memcpy(r.weapon_loadout.data() + 27, &c.flags, 2);
        EXPECT_EQ(remote_spell_cast_active(r), c.readied) << c.player << " " << c.spell << " " << c.flags;
    }
}

TEST(RemoteLocomotion, ABowAimedOrDrawnWhileWalkingPlaysTheBowMovingDomains) {
    for (const auto& [phase, domain] : {std::pair{4, 15}, std::pair{9, 16}, std::pair{15, 16}}) {
        RemoteFixture f("enet");
        store_ranged(f.record, 7, 7, 2, static_cast<std::uint8_t>(phase));
        double x = 0;
        walk(f, 90, 150, x);
        EXPECT_EQ(f.presentation.of(7).locomotion.active_mode, domain) << phase;
        UObject* instance = get_anim_instance(mesh_of(f));
        ASSERT_TRUE(is_single_node_instance(instance));
        EXPECT_EQ(E::fields(instance).get<UObject*>(u"CurrentAsset")->GetName(),
                  domain == 15 ? u"A_Man_Bow_N_Aim_BlendSpace" : u"A_Man_Bow_N_DrawnFullyString_BlendSpace");
    }
}

// The bow moving domains need the moving flag and a speed above 7 cm/s: slower, the ground
// domain stays.
TEST(RemoteLocomotion, ABowMovesItsDomainOnlyAbove7CmPerSecond) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    store_ranged(f.record, 7, 7, 2, 4);  // aiming
    const LocomotionState& l = f.presentation.of(7).locomotion;
    struct Case {
        double speed;
        bool moving;
        int domain;
    };
    for (const Case& c : {Case{6.5, true, 0}, Case{7.0, true, 0}, Case{7.5, true, 15}, Case{40.0, false, 0}, Case{40.0, true, 15}}) {
        f.record.anim_state = 1;
        f.record.movement_flags = 0;
        f.advance(16);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, c.speed, c.moving);
        EXPECT_EQ(l.pending_mode, c.domain) << c.speed << (c.moving ? " moving" : " still");
    }
}

// A crossbow in hand keeps the ground overlay off: the ground domain plays as a blendspace, its
// stride and walk-run axis from the smoothed speed, faster above 350 cm/s, the play rate written
// only on a change of 0.025 or more (and again on a new mesh), the gait from the speed.
TEST(RemoteLocomotion, TheGroundBlendspaceTakesStrideAxisRateAndGaitFromTheSmoothedSpeed) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    store_ranged(f.record, 7, 8, 2, 2);  // a crossbow in hand, relaxed
    f.record.anim_state = 0;
    LocomotionState& l = f.presentation.of(7).locomotion;
    const auto call = [&](UObject* on, double speed, bool moving) {
        f.advance(16);
        ++f.ctx.mod_tick;
        l.smoothed_speed = speed;  // no smoothing left to do
        update_remote_locomotion(f.ctx, f.record, on, speed, moving);
    };
    for (int i = 0; i < 8 && l.blend_space_initialized != 1; ++i) call(mesh, 0.0, false);
    ASSERT_EQ(l.blend_space_initialized, 1);
    ASSERT_EQ(l.active_mode, 0);
    UObject* instance = get_anim_instance(mesh);
    ASSERT_TRUE(is_single_node_instance(instance));
    EXPECT_EQ(E::fields(instance).get<std::uint8_t>(u"RootMotionMode"), 1);
    struct Case {
        double speed;
        double x, y;
        float rate;  // the instance's after the call
        const char* gait;
    };
    const Case cases[] = {
        {60.0, 0.5, 120.0, 1.0f, "Walk"},   {300.0, 1.0, 300.0, 1.0f, "Run"},  {260.0, 1.0, 260.0, 1.0f, "Run"},
        {250.0, 1.0, 250.0, 1.0f, "Walk"},
        {472.5, 1.0, 350.0, 1.35f, "Run"},  {469.0, 1.0, 350.0, 1.35f, "Run"},  // 1.34: too small a change
        {600.0, 1.0, 350.0, 1.35f, "Run"},  {385.0, 1.0, 350.0, 1.1f, "Run"},
    };
    for (const Case& c : cases) {
        call(mesh, c.speed, true);
        const auto position = E::fields(instance).get_vector(u"BlendSpacePosition");
        EXPECT_NEAR(position.X, c.x, 1e-4) << c.speed;
        EXPECT_NEAR(position.Y, c.y, 1e-4) << c.speed;
        EXPECT_NEAR(E::fields(instance).get<float>(u"PlayRate"), c.rate, 1e-4) << c.speed;
        EXPECT_EQ(f.record.gait_name, c.gait) << c.speed;
    }

    // A new mesh starts with its own rate: the last one written is written again.
    call(mesh, 472.5, true);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    UObject* other = add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 8 && !(l.blend_space_initialized == 1 && l.bound_mesh == other); ++i) call(other, 472.5, true);
    call(other, 472.5, true);
    UObject* second = get_anim_instance(other);
    ASSERT_TRUE(is_single_node_instance(second));
    EXPECT_NEAR(E::fields(second).get<float>(u"PlayRate"), 1.35f, 1e-4);

    // Stopping, the last 3 cm/s are dropped.
    f.advance(16);
    ++f.ctx.mod_tick;
    l.smoothed_speed = 2.5;
    update_remote_locomotion(f.ctx, f.record, other, 0.0, false);
    EXPECT_EQ(l.smoothed_speed, 0.0);
}

// An overlay that cannot bind is waited for 1 s before the blendspace path takes over.
TEST(RemoteLocomotion, AnOverlayThatCannotBindIsWaitedFor1s) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
    double x = 0;
    const auto walk_until = [&](const char* text, int max_ticks) {
        int ms = 0;
        for (; ms < max_ticks * 16 && f.trace().find(text) == std::string::npos; ms += 16) walk(f, 1, 150, x);
        return ms;
    };
    walk(f, 1, 150, x);
    const int waited = walk_until("path=blendspace reason=\"overlay-bind-timeout\"", 200);
    EXPECT_GE(waited, 900);
    EXPECT_LE(waited, 1300);
    VekSim::clear_sim_asset_gates();
}

// A ranged weapon taken in hand takes the ground overlay off the mesh at once; put away again, the
// overlay is tried only 500 ms after the blendspace took the mesh.
TEST(RemoteLocomotion, ARangedHandTakesTheGroundOverlayOffAndItsReturnWaits500Ms) {
    RemoteFixture f("enet");
    double x = 0;
    for (int i = 0; i < 40 && f.record.overlay_status_text != u"ground-resident"; ++i) walk(f, 1, 150, x);
    ASSERT_EQ(f.record.overlay_status_text, u"ground-resident");
    const GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
    ASSERT_NE(overlay.mesh, nullptr);
    store_ranged(f.record, 7, 8, 2, 2);
    f.advance(16);
    ++f.ctx.mod_tick;
    update_remote_locomotion(f.ctx, f.record, mesh_of(f), 150.0, true);
    EXPECT_EQ(overlay.mesh, nullptr);
    EXPECT_EQ(overlay.instance, nullptr);
    EXPECT_NE(f.trace().find("path=blendspace reason=\"not-ground-domain\""), std::string::npos);

    const std::size_t owned = count_of(f.trace(), "path=overlay reason=\"overlay-owns-mesh\"");
    store_ranged(f.record, 0, 0, 0, 0);  // put away
    int ms = 16;
    for (; ms < 2000 && count_of(f.trace(), "path=overlay reason=\"overlay-owns-mesh\"") == owned; ms += 16) walk(f, 1, 150, x);
    EXPECT_GE(ms, 480);
    EXPECT_LT(ms, 2000);
}

}  // namespace
