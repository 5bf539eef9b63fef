// A proxy's invalidation reports, render refresh, hit displacement, spawn back-off, respawn, removal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_world_transition.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "modhost/hooks.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/remote_proxy_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using namespace RemoteProxyTest;

TEST(RemoteProxyLifecycle, InvalidationIsReportedOncePerSecondPerReason) {
    RemoteFixture f("enet");
    const std::string line = "event=proxy-invalidated player=7 reason=\"stale-proxy-handle\"";
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    f.advance(500);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 1u);
    invalidate_remote_proxy(f.ctx, f.record, u"proxy-invalid-before-animation");
    EXPECT_EQ(count_of(f.trace(), "reason=\"proxy-invalid-before-animation\""), 1u);
    f.advance(1000);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 2u);
    EXPECT_EQ(f.record.proxy_status, u"stale-proxy-handle");
    // A successful spawn re-arms the report.
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 3u);
}

// The invalidation reports the nameplate as it was kept, destroys what hung on the proxy (the
// weapon's actor), forgets the overlay binding and the action, and asks for the nameplate again.
TEST(RemoteProxyLifecycle, AnInvalidationReportsTheKeptNameplateAndForgetsWhatHungOnTheProxy) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    NameplateState& nameplate = f.record.identity.nameplate;
    nameplate.visible = nameplate.applied = true;
    nameplate.stage = u"dedicated-name-and-id-shown";
    AActor* weapon = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {0, 0, 0});
    ASSERT_NE(weapon, nullptr);
    f.record.items.weapon.actor = weapon;
    f.record.items.weapon.actor_handle = make_weak_object_handle(weapon);
    RemotePresentationRecord& state = f.presentation.of(7);
    state.overlay.phase = 3;
    state.overlay.slot = 2;
    state.overlay.mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    f.record.actionType = kActionAttack;
    f.record.visualPending = true;
    // Mining: the pickaxe in the proxy's hand.
    HeldItemInputs held;
    held.proxy = static_cast<UObject*>(f.record.proxy_actor);
    held.mesh = state.overlay.mesh;
    held.interaction = 2;
    held.visible = true;
    UObject* pickaxe_mesh = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Pickaxe"), VekSim::find_class(u"/Script/Engine.StaticMesh"));
    held.family_mesh = [&](std::uint8_t) { return pickaxe_mesh; };
    ASSERT_TRUE(update_remote_held_item(f.record.items.held, held));
    UObject* pickaxe = f.record.items.held.component;
    ASSERT_TRUE(is_live_object(pickaxe));
    std::vector<std::u16string> head_cleared;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) {
        head_cleared.push_back(r.proxy_actor != nullptr ? u"with-proxy" : u"without-proxy");
    };

    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), "hadProxy=1 hadAnimInstance=0 nameplateVisible=1 nameplateStage=\"dedicated-name-and-id-shown\""), 1u)
        << f.trace();
    EXPECT_FALSE(is_live_object(weapon)) << "the weapon's actor is destroyed";
    EXPECT_EQ(f.record.items.weapon.actor, nullptr);
    EXPECT_FALSE(is_live_object(pickaxe)) << "the pickaxe in the proxy's hand is destroyed";
    EXPECT_FALSE(held_prop_recorded(f.record.items.held));
    EXPECT_EQ(head_cleared, std::vector<std::u16string>{u"with-proxy"}) << "the head overlay goes while the proxy resolves";
    EXPECT_EQ(state.overlay.phase, 0);
    EXPECT_EQ(state.overlay.slot, 0xFF);
    EXPECT_EQ(state.overlay.mesh, nullptr);
    EXPECT_EQ(f.record.actionType, 0);
    EXPECT_FALSE(f.record.visualPending);
    EXPECT_FALSE(nameplate.visible);
    EXPECT_FALSE(nameplate.applied);
    EXPECT_EQ(nameplate.stage, u"proxy-respawn-required");
    EXPECT_EQ(f.record.identity.head_overlay.stage, u"proxy-respawn-required");
    // The next report says what is kept now.
    f.advance(1000);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), "hadProxy=0 hadAnimInstance=0 nameplateVisible=0 nameplateStage=\"proxy-respawn-required\""), 1u)
        << f.trace();
}

// A proxy given up after it was bound and shown: everything bound to it is forgotten at once (the
// respawn may wait on its back-off), and a proxy already destroyed is not handed to the teardown.
TEST(RemoteProxyLifecycle, AnInvalidationForgetsWhatWasBoundToTheProxy) {
    RemoteFixture f("enet");
    walk_along_x(f, 30);
    RemotePresentationRecord& state = f.presentation.of(7);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(state.proxy_handle, 0u);
    ASSERT_TRUE(state.render_refresh_done && f.record.presentation_confirmed);
    ASSERT_EQ(state.presentation_phase, 3);
    ASSERT_NE(state.presentation_confirmed_tick, 0u);
    ASSERT_NE(state.locomotion.bound_mesh, nullptr);
    ASSERT_TRUE(state.mesh_base_captured);
    ASSERT_TRUE(state.collision_configured);
    f.record.animationPassArmed = true;
    state.overlay.sequence_index = 2;
    state.overlay.phase_tick = 9;
    std::vector<bool> head_cleared_with_proxy;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) { head_cleared_with_proxy.push_back(r.proxy_actor != nullptr); };
    destroy_actor_quietly(proxy);

    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(head_cleared_with_proxy, std::vector<bool>{false}) << "a destroyed proxy is not handed on";
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(state.proxy_handle, 0u);
    EXPECT_EQ(state.locomotion.bound_mesh, nullptr);
    EXPECT_EQ(f.record.remote_anim_instance, nullptr);
    EXPECT_EQ(state.overlay.sequence_index, 0xFF);
    EXPECT_EQ(state.overlay.phase_tick, 0u);
    EXPECT_FALSE(state.mesh_base_captured);
    EXPECT_FALSE(state.collision_configured);
    EXPECT_FALSE(f.record.animationPassArmed);
    EXPECT_FALSE(state.render_refresh_done);
    EXPECT_FALSE(f.record.presentation_confirmed);
    EXPECT_EQ(state.presentation_phase, 0);
    EXPECT_EQ(state.presentation_frames, 0);
    EXPECT_EQ(state.presentation_confirmed_tick, 0u);
    EXPECT_EQ(f.record.proxy_status, u"stale-proxy-handle");
}

// Stand-ins for a proxy's body mesh the engine does not show, made in each fixture's engine: ones
// with the visibility calls (doing nothing) whose visibility or hidden flag cannot be read (the
// other one says shown), and one whose visibility calls do not exist (its flags say shown).
UClass* unreadable_flag_mesh_class(bool visibility_readable) {
    const auto make = [](const char16_t* path, const char16_t* flag, bool shown) {
        UClass* c = E::ClassBuilder(path, VekSim::find_class(u"/Script/Engine.ActorComponent"))
                        .add(E::Prop::Bitfield(flag))
                        .construct([flag, shown](UObject* o) { E::fields(o).set_bool(flag, shown); })
                        .finish();
        for (const char16_t* name : {u"SetVisibility", u"SetHiddenInGame"})
            E::FunctionBuilder(c, name).param(E::Prop::Bool(name[3] == u'V' ? u"bNewVisibility" : u"NewHidden"))
                .param(E::Prop::Bool(u"bPropagateToChildren"))
                .body([](UObject*, E::Parms&) {})
                .finish();
        return c;
    };
    return visibility_readable ? make(u"/Script/VekTest.UnreadableHiddenMesh", u"bVisible", true)
                               : make(u"/Script/VekTest.UnreadableVisibilityMesh", u"bHiddenInGame", false);
}

UClass* callless_mesh_class() {
    return E::ClassBuilder(u"/Script/VekTest.CalllessMesh", VekSim::find_class(u"/Script/Engine.ActorComponent"))
        .add(E::Prop::Bitfield(u"bVisible"))
        .add(E::Prop::Bitfield(u"bHiddenInGame"))
        .construct([](UObject* c) { E::fields(c).set_bool(u"bVisible", true); })
        .finish();
}

// The first render refresh of a proxy: shown once (then answered without another attempt), and
// every way it fails: outside the sync distance (nothing touched), no mesh, another actor's mesh,
// a mesh that stays hidden, one whose visibility or hidden flag cannot be read, calls that do not
// run. A failure shows the actor again with its tick off.
TEST(RemoteProxyLifecycle, TheFirstRenderRefreshAndItsFailures) {
    static UObject* keep_hidden = nullptr;
    enum class MeshKind { Body, None, PawnsBody, StaysHidden, Unreadable, HiddenUnreadable, Callless };
    struct Case {
        const char* what;
        MeshKind mesh;
        bool within_sync;
        bool shown;
        const char16_t* stage;
        int failures;
    } cases[] = {
        {"shown", MeshKind::Body, true, true, u"complete", 0},
        {"outside the sync distance", MeshKind::Body, false, false, u"outside-sync-distance", 0},
        {"no mesh", MeshKind::None, true, false, u"invalid-proxy-or-mesh", 1},
        {"another actor's mesh", MeshKind::PawnsBody, true, false, u"mesh-owner-mismatch", 1},
        {"a mesh that stays hidden", MeshKind::StaysHidden, true, false, u"visibility-transition-or-readback-failed", 1},
        {"visibility unreadable", MeshKind::Unreadable, true, false, u"visibility-transition-or-readback-failed", 1},
        {"hidden flag unreadable", MeshKind::HiddenUnreadable, true, false, u"visibility-transition-or-readback-failed", 1},
        {"calls that do not run", MeshKind::Callless, true, false, u"visibility-transition-or-readback-failed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet");
        RC::Unreal::Hook::RegisterProcessEventPreCallback([](UObject* object, RC::Unreal::UFunction* function, void* parms) {
            if (object != nullptr && object == keep_hidden && function->GetName() == u"SetHiddenInGame" &&
                !E::Parms(function, parms).get_bool(u"NewHidden"))
                RC::Unreal::Hook::PreventOriginalFunctionCall();
        });
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
        UObject* body = find_remote_proxy_character_mesh(proxy);
        ASSERT_NE(body, nullptr);
        UObject* mesh = body;
        switch (c.mesh) {
            case MeshKind::Body: break;
            case MeshKind::None: mesh = nullptr; break;
            case MeshKind::PawnsBody: mesh = find_remote_proxy_character_mesh(f.world->pawn()); break;
            case MeshKind::StaysHidden: keep_hidden = body; break;
            case MeshKind::Unreadable: mesh = RC::Unreal::NewObject<UObject>(proxy, unreadable_flag_mesh_class(false)); break;
            case MeshKind::HiddenUnreadable: mesh = RC::Unreal::NewObject<UObject>(proxy, unreadable_flag_mesh_class(true)); break;
            case MeshKind::Callless: mesh = RC::Unreal::NewObject<UObject>(proxy, callless_mesh_class()); break;
        }
        ASSERT_TRUE(c.mesh == MeshKind::None || mesh != nullptr);
        E::fields(body).set_bool(u"bHiddenInGame", true);
        E::fields(body).set_bool(u"bOnlyOwnerSee", true);
        E::fields(body).set_bool(u"bPauseAnims", true);
        E::fields(proxy).set_bool(u"bHidden", true);
        E::fields(proxy).set_bool(u"bTickEnabled", true);
        f.record.within_sync_distance = c.within_sync;
        f.ctx.mod_tick = 77;
        RemotePresentationRecord& state = f.presentation.of(7);
        const bool shown = refresh_remote_proxy_render(f.ctx, f.record, proxy, mesh);
        keep_hidden = nullptr;
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(f.record.proxy_status, c.stage);
        EXPECT_EQ(state.render_refresh_attempts, 1);
        EXPECT_EQ(state.render_refresh_failures, c.failures);
        EXPECT_EQ(state.render_refresh_done, c.shown);
        EXPECT_EQ(f.record.presentation_confirmed, c.shown);
        EXPECT_EQ(state.presentation_phase, c.shown ? 3 : 0);
        EXPECT_EQ(state.presentation_frames, c.shown ? 1 : 0);
        EXPECT_EQ(state.presentation_confirmed_tick, c.shown ? 77u : 0u);
        if (c.shown) {
            EXPECT_FALSE(E::fields(body).get_bool(u"bHiddenInGame"));
            EXPECT_FALSE(E::fields(body).get_bool(u"bOnlyOwnerSee"));
            EXPECT_FALSE(E::fields(body).get_bool(u"bPauseAnims"));
            EXPECT_FALSE(hidden(proxy));
            // Done: answered at once, no further attempt.
            EXPECT_TRUE(refresh_remote_proxy_render(f.ctx, f.record, proxy, nullptr));
            EXPECT_EQ(state.render_refresh_attempts, 1);
        } else if (c.failures == 0 || c.mesh == MeshKind::None || c.mesh == MeshKind::PawnsBody) {
            // Refused before anything was touched.
            EXPECT_TRUE(E::fields(body).get_bool(u"bHiddenInGame"));
            EXPECT_TRUE(E::fields(body).get_bool(u"bOnlyOwnerSee"));
            EXPECT_TRUE(hidden(proxy));
            EXPECT_TRUE(E::fields(proxy).get_bool(u"bTickEnabled"));
        } else {
            EXPECT_FALSE(hidden(proxy)) << "shown again";
            EXPECT_FALSE(E::fields(proxy).get_bool(u"bTickEnabled")) << "with its tick off";
        }
    }
}

// The hit displacement moves a proxy from its start to its target on an ease-out cubic; a push that
// waits for the player's arrival holds at the target until it arrives (within 18 units across the
// ground) or the hold ends.
TEST(RemoteProxyLifecycle, HitDisplacementEasesOutAndWaitsForTheArrival) {
    struct Case {
        const char* what;
        bool active, awaiting;
        std::uint64_t duration, elapsed;
        Vector3d position;                 // where the placement put the proxy
        Vector3d expected;
        double progress;
        bool still_active;
        std::uint32_t arrivals, completions;
    } cases[] = {
        {"inactive", false, false, 1533, 766, {5, 6, 7}, {5, 6, 7}, 0.0, false, 0, 0},
        {"halfway", true, false, 1533, 766, {5, 6, 7}, {100 + 200 * 0.8747552, 50 - 100 * 0.8747552, 10 + 40 * 0.8747552}, 766.0 / 1533.0, true, 0, 0},
        {"at the end", true, false, 1533, 1533, {5, 6, 7}, {300, -50, 50}, 1.0, false, 0, 1},
        {"no duration", true, false, 0, 0, {5, 6, 7}, {300, -50, 50}, 1.0, false, 0, 1},
        {"waiting for the arrival", true, true, 500, 600, {0, 0, 0}, {300, -50, 50}, 1.0, true, 0, 0},
        {"arrived within 18", true, true, 500, 600, {300 + 17.9, -50, 900}, {300, -50, 50}, 1.0, false, 1, 1},
        {"18.5 away is not there", true, true, 500, 600, {300, -50 + 18.5, 50}, {300, -50, 50}, 1.0, true, 0, 0},
        {"the hold ends", true, true, 500, 1300, {0, 0, 0}, {300, -50, 50}, 1.0, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemotePresentationRecord state;
        HitDisplacement& d = state.displacement;
        d.active = c.active;
        d.awaiting_arrival = c.awaiting;
        d.start_ms = 10000;
        d.duration_ms = c.duration;
        d.hold_until_ms = d.start_ms + c.duration + 750;
        d.start = {100, 50, 10};
        d.target = {300, -50, 50};
        Vector3d position = c.position;
        remote_correction_progress(state, position, d.start_ms + c.elapsed);
        EXPECT_NEAR(position.x, c.expected.x, 0.01);
        EXPECT_NEAR(position.y, c.expected.y, 0.01);
        EXPECT_NEAR(position.z, c.expected.z, 0.01);
        EXPECT_NEAR(d.progress, c.progress, 1e-9);
        EXPECT_EQ(d.active, c.still_active);
        EXPECT_EQ(d.arrivals, c.arrivals);
        EXPECT_EQ(d.completions, c.completions);
    }
}

// A removed player (a departure or a session reset) loses its head overlay and gives back its
// pinned identity meshes.
TEST(RemoteProxyLifecycle, ARemovedPlayerUnpinsItsIdentityMeshes) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    RC::Unreal::UObject* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* clone = pin_object_in_root_set(RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
    UObject* mesh = pin_object_in_root_set(RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(mesh, nullptr);
    f.record.identity.identity_mesh_cache[3].mutable_clone = clone;
    f.record.identity.identity_mesh_cache[3].generated_mesh = mesh;
    ASSERT_TRUE(clone->GetObjectItem()->IsRootSet());
    std::vector<bool> head_cleared_with_proxy;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) { head_cleared_with_proxy.push_back(r.proxy_actor != nullptr); };
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_EQ(head_cleared_with_proxy, std::vector<bool>{true}) << "the head overlay goes while the proxy resolves";
    EXPECT_FALSE(clone->GetObjectItem()->IsRootSet());
    EXPECT_FALSE(mesh->GetObjectItem()->IsRootSet());
    EXPECT_EQ(f.record.identity.identity_mesh_cache[3].mutable_clone, nullptr);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
}

// A proxy spawned again (its handle went stale) for a player whose look was applied: the look is
// resolved and applied again; a player whose look is not known is left alone.
TEST(RemoteProxyLifecycle, ARespawnedProxyIsDressedAgain) {
    RemoteFixture f("enet");
    RemoteIdentityState& look = f.record.identity;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_FALSE(look.dirty) << "an unknown look is not marked";
    EXPECT_EQ(count_of(f.trace(), "event=appearance-respawn"), 0u);
    look.remote_known = true;
    look.remote_armor_catalog_index = look.applied_catalog_index = look.resolved_catalog_index = 4;
    look.resolved_body_catalog_index = look.resolved_head_catalog_index = 0;
    look.applied_body_catalog_index = look.applied_head_catalog_index = 0;
    look.asset_path = u"/Engine/Transient.MutableSkMesh-4";
    look.dirty = false;
    look.stage = u"applied";
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(look.stage, u"proxy-respawn-required");
    EXPECT_FALSE(look.dirty) << "nothing to dress until the next proxy";
    f.advance(300);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_TRUE(look.dirty);
    EXPECT_EQ(look.stage, u"proxy-respawn-reapply");
    EXPECT_EQ(look.appearance_rebind_stage, u"proxy-respawn-rebind");
    EXPECT_TRUE(look.appearance_rebind_pending);
    EXPECT_TRUE(look.equipment_hide_before_swap_pending);
    EXPECT_EQ(look.applied_catalog_index, kNoCatalogIndex);
    EXPECT_EQ(look.resolved_catalog_index, kNoCatalogIndex);
    EXPECT_EQ(look.appearance_asset, nullptr);
    EXPECT_TRUE(look.asset_path.empty());
    EXPECT_EQ(look.remote_armor_catalog_index, 4) << "the wanted armor stays";
    EXPECT_EQ(count_of(f.trace(), "event=appearance-respawn player=7 rebindStage=\"proxy-respawn-rebind\" "
                                  "stage=\"proxy-respawn-reapply\" wantIndex=4 previousAppliedIndex=4"),
              1u)
        << f.trace();
}

// A new proxy starts its placement afresh: no hit-reaction hold, no speed measured against the old
// proxy's place, and after a success a later failure backs off from the first step again.
TEST(RemoteProxyLifecycle, ANewProxyForgetsTheOldOnesPlacementState) {
    RemoteFixture f("enet");
    bool refuse = true;
    E::set_actor_spawner([&](RC::Unreal::UWorld*, RC::Unreal::UClass* cls, const E::FVector& at, const RC::Unreal::FRotator& r) -> AActor* {
        return refuse ? nullptr : f.world->spawn_actor(cls, at, {r.Pitch, r.Yaw, r.Roll});
    });
    RemotePresentationRecord& state = f.presentation.of(7);
    EXPECT_FALSE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(state.next_spawn_ms, remote_now_ms() + 250);
    f.advance(300);
    refuse = false;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    state.derived_valid = true;
    f.record.presentation_hold_ms = remote_tick_ms() + 10000;
    // The old proxy's blend space as the locomotion left it.
    LocomotionState& l = state.locomotion;
    l.blend_space = f.world->pawn();
    l.blend_space_initialized = 1;
    l.load_attempted = true;
    l.cache_reuses = 9;
    l.smoothed_speed = 310.0;
    l.stride = 0.7f;
    l.walk_run_axis = 400.0f;
    l.play_rate = 1.6f;
    l.pending_mode = l.active_mode = 3;
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    f.advance(16);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_FALSE(state.derived_valid);
    EXPECT_EQ(f.record.presentation_hold_ms, 0u);
    EXPECT_EQ(l.blend_space, nullptr);
    EXPECT_EQ(l.blend_space_initialized, -1);
    EXPECT_FALSE(l.load_attempted);
    EXPECT_EQ(l.cache_reuses, 0u);
    EXPECT_EQ(l.smoothed_speed, 0.0);
    EXPECT_EQ(l.stride, 0.0f);
    EXPECT_EQ(l.walk_run_axis, 120.0f);
    EXPECT_EQ(l.play_rate, 1.0f);
    EXPECT_EQ(l.pending_mode, -1);
    EXPECT_EQ(l.active_mode, -1);
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    refuse = true;
    EXPECT_FALSE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(state.next_spawn_ms, remote_now_ms() + 250) << "the back-off starts again";
}

TEST(RemoteProxyLifecycle, FailedSpawnsBackOffInsteadOfRetryingEveryTick) {
    RemoteFixture f("enet");
    E::set_actor_spawner([](RC::Unreal::UWorld*, RC::Unreal::UClass*, const E::FVector&, const RC::Unreal::FRotator&) -> AActor* {
        return nullptr;
    });
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    // 10 s of 60 Hz ticks: attempts at 0, 250, 750, 1750, 3750, 7750 ms and then every 4 s.
    for (int i = 0; i < 600; ++i) {
        f.record.last_receive_ms = remote_now_ms();  // the stream stays fresh
        placement_tick(f);
        f.advance(16);
    }
    const std::size_t attempts = count_of(f.trace(), "event=proxy-spawn-failed player=7 reason=\"spawn-returned-null\"");
    EXPECT_GE(attempts, 6u);
    EXPECT_LE(attempts, 8u);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
}

// A churn of joining players: one proxy spawn attempt per tick across all players, the others
// spawn on the following ticks; a player whose failed spawn backs off leaves the tick's attempt
// to the next one.
TEST(RemoteProxyLifecycle, OneSpawnAttemptPerTickAcrossPlayers) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    std::vector<RemotePlayerState> joined(6);
    for (std::size_t i = 0; i < joined.size(); ++i) {
        init_player_state(joined[i], static_cast<std::uint32_t>(100 + i));
        joined[i].snapshot_seen = true;
        joined[i].last_receive_ms = remote_now_ms();
    }
    auto with_proxy = [&] {
        std::size_t n = 0;
        for (const RemotePlayerState& r : joined) n += r.proxy_actor != nullptr ? 1 : 0;
        return n;
    };
    for (std::size_t t = 1; t <= joined.size(); ++t) {
        ++f.ctx.mod_tick;
        for (RemotePlayerState& r : joined) update_remote_proxy(f.ctx, r, f.world->pawn());
        EXPECT_EQ(with_proxy(), t);
        f.advance(16);
    }
    EXPECT_EQ(f.presentation.spawns_deferred, 5u + 4u + 3u + 2u + 1u);

    // The first player's spawns fail and back off; its back-off does not hold the others up.
    for (RemotePlayerState& r : joined) remove_remote_player_visuals(f.ctx, r);
    bool refuse = true;
    E::set_actor_spawner([&](RC::Unreal::UWorld*, RC::Unreal::UClass* cls, const E::FVector& at, const RC::Unreal::FRotator& r) -> AActor* {
        return refuse ? nullptr : f.world->spawn_actor(cls, at, {r.Pitch, r.Yaw, r.Roll});
    });
    ++f.ctx.mod_tick;
    update_remote_proxy(f.ctx, joined[0], f.world->pawn());
    refuse = false;
    ++f.ctx.mod_tick;
    update_remote_proxy(f.ctx, joined[0], f.world->pawn());  // backing off: no attempt
    update_remote_proxy(f.ctx, joined[1], f.world->pawn());
    EXPECT_EQ(joined[0].proxy_actor, nullptr);
    EXPECT_NE(joined[1].proxy_actor, nullptr);
    for (RemotePlayerState& r : joined) remove_remote_player_visuals(f.ctx, r);
}

// A churn of players spawns a proxy after another: the spawn's main log lines are folded per
// kind, one a second, the next one written counting those left out.
TEST(RemoteProxyLifecycle, SpawnLinesOfAChurnAreFolded) {
    RemoteFixture f("enet");
    std::vector<std::string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line.begin(), line.end()); });
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(what) != std::string::npos ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        remove_remote_player_visuals(f.ctx, f.record);
        f.advance(10);
    }
    EXPECT_EQ(count("mp remote proxy spawned"), 1u);
    EXPECT_EQ(count("remote mesh yaw base captured"), 1u);
    f.advance(1000);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(count("mp remote proxy spawned"), 2u);
    // The spawned line and the yaw base line each count the 19 held back.
    const auto folded = [&](const std::string& what) {
        std::size_t n = 0;
        for (const auto& line : lines)
            n += line.find(what) != std::string::npos && line.find("(19 similar lines left out)") != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_EQ(folded("mp remote proxy spawned"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(folded("remote mesh yaw base captured"), 1u) << ::testing::PrintToString(lines);
    set_main_log_sink(nullptr);
}

TEST(RemoteProxyLifecycle, RemovalDestroysTheProxyAndForgetsThePresentation) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    const std::size_t actors = f.world->actors().size();
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_TRUE(proxy->IsGarbage());
    EXPECT_EQ(f.world->actors().size(), actors - 1);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(f.presentation.find(7), nullptr);
    // A second removal finds nothing to destroy.
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_EQ(f.world->actors().size(), actors - 1);
}

// The proxy's component report: the body shown to everyone (owner-see flags cleared), a
// stray primitive hidden, the mod's own nameplate left as its presenter keeps it, and the body's
// flags before the change in the report once 600 ticks passed since the last debug dump.
TEST(RemoteProxyLifecycle, ComponentReportShowsTheBodyHidesStraysAndKeepsTheModsOwn) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* body = E::fields(proxy).get<UObject*>(u"Mesh");
    E::fields(body).set_bool(u"bOnlyOwnerSee", true);
    E::fields(body).set_bool(u"bHiddenInGame", true);
    UObject* stray = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"Stray");
    UObject* health_bar = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"EnemyHealthBar");
    UObject* plate = VekSim::create_component(proxy, VekSim::find_class(u"/Script/UMG.WidgetComponent"), u"Plate");
    f.record.identity.nameplate.component = plate;
    const auto report = [&] {
        const std::u16string& text = f.presentation.of(f.record.player_id).component_visibility_report;
        return std::string(text.begin(), text.end());
    };

    f.ctx.mod_tick = 100;  // a debug dump less than 600 ticks ago: counters only
    report_proxy_component_visibility(f.ctx, f.record, proxy);
    EXPECT_EQ(report().find("primarySkeletalBefore"), std::string::npos) << report();
    EXPECT_TRUE(std::regex_match(report(), std::regex("\\{\"primitiveComponents\":2,\"skeletalComponents\":1,\"hiddenBefore\":1,"
                                                      "\"ownerOnlyBefore\":1,\"ownerNoSeeBefore\":[0-9]+,\"changed\":[0-9]+\\}")))
        << report();
    auto b = E::fields(body);
    EXPECT_TRUE(b.get_bool(u"bVisible") && !b.get_bool(u"bHiddenInGame") && !b.get_bool(u"bOnlyOwnerSee") && !b.get_bool(u"bOwnerNoSee"));
    auto s = E::fields(stray);
    EXPECT_TRUE(!s.get_bool(u"bVisible") && s.get_bool(u"bHiddenInGame") && !s.get_bool(u"bRenderInMainPass") && s.get_bool(u"bOwnerNoSee"));
    EXPECT_FALSE(E::fields(health_bar).get_bool(u"bHiddenInGame")) << "a health bar stays";
    auto p = E::fields(plate);
    EXPECT_TRUE(p.get_bool(u"bVisible") && !p.get_bool(u"bHiddenInGame") && p.get_bool(u"bRenderInMainPass")) << "the nameplate is the mod's";

    E::fields(body).set_bool(u"bOnlyOwnerSee", true);
    f.ctx.mod_tick = 700;
    report_proxy_component_visibility(f.ctx, f.record, proxy);
    EXPECT_EQ(report().rfind("{\"primarySkeletalBefore\":{\"name\":", 0), 0u) << report();
    EXPECT_NE(report().find("\"bHiddenInGame\":false,\"bVisible\":true,\"bOwnerNoSee\":false,\"bOnlyOwnerSee\":true}"), std::string::npos)
        << report();
    report_proxy_component_visibility(f.ctx, f.record, nullptr);
    EXPECT_EQ(report(), "{\"proxy\":null}");
}

// A stream that starts over keeps the proxy but none of the old stream's presentation: the bow's
// paused mesh runs again, the ranged fence, cast and scripted memories and the placement are gone.
TEST(RemoteProxyLifecycle, StreamResetKeepsTheProxyAndForgetsTheOldStream) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    RemotePresentationRecord& s = f.ctx.state(f.record);
    ASSERT_TRUE(s.display_initialized);
    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    ASSERT_TRUE(pause_remote_animation_mesh(mesh));
    s.bow.mesh = mesh;
    s.bow.mesh_paused = true;
    s.bow.state = 3;
    s.ranged.fence_until_ms = 123456;
    s.ranged.timeline_shot = 4;
    s.cast.last_terminal_cast = 9;
    s.scripted.failing_revision = 2;
    s.action.binding.init_phase = 4;
    f.record.animationPassArmed = false;

    reset_remote_presentation_state(f.ctx, f.record);
    EXPECT_EQ(f.record.proxy_actor, proxy);
    EXPECT_FALSE(proxy->IsGarbage());
    EXPECT_EQ(read_bool_property_value(mesh, u"bPauseAnims"), false) << "the bow's pause is undone";
    EXPECT_EQ(s.bow.mesh, nullptr);
    EXPECT_EQ(s.bow.state, 0);
    EXPECT_EQ(s.ranged.fence_until_ms, 0u);
    EXPECT_EQ(s.ranged.timeline_shot, 0u);
    EXPECT_EQ(s.cast.last_terminal_cast, 0u);
    EXPECT_EQ(s.scripted.failing_revision, 0);
    EXPECT_EQ(s.action.binding.init_phase, 0);
    EXPECT_FALSE(s.display_initialized);
    EXPECT_TRUE(f.record.animationPassArmed);
}

// The proxy and feed events carry their own tick after the one the event log writer puts in front.
// A spawn failure or an invalidation given no reason is logged as "unspecified"; the invalidated
// proxy's stage is then "proxy-invalid".
TEST(RemoteProxyLifecycle, LinesWithoutAReasonSayUnspecified) {
    RemoteFixture f("enet");
    log_proxy_spawn_result(f.ctx, f.record, u"", false);
    EXPECT_EQ(count_of(f.trace(), "event=proxy-spawn-failed player=7 reason=\"unspecified\""), 1u) << f.trace();
    invalidate_remote_proxy(f.ctx, f.record, u"");
    EXPECT_EQ(count_of(f.trace(), "event=proxy-invalidated player=7 reason=\"unspecified\""), 1u) << f.trace();
    EXPECT_EQ(f.record.proxy_status, u"proxy-invalid");
}

TEST(RemoteProxyLifecycle, TraceEventsCarryTheirOwnTick) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    log_proxy_spawn_result(f.ctx, f.record, u"spawn-returned-null", false);
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, nullptr));
    const std::string trace = f.trace();
    for (const char* event : {"proxy-bound", "proxy-invalidated", "proxy-spawn-failed", "feed-gate"}) {
        const std::regex line(std::string("(^|\n)tickMs=[0-9]+ tickMs=[0-9]+ event=") + event + " player=7 ");
        EXPECT_TRUE(std::regex_search(trace, line)) << event << "\n" << trace;
    }
}

}  // namespace

// A proxy given up takes its ranged visuals with it: the bow component is destroyed and
// forgotten, the string binding reset, the release fence cleared.
TEST(RemoteProxyLifecycle, InvalidationReleasesTheRangedVisuals) {
    RemoteFixture f("enet");
    f.receive({{2000, 300, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* bow = add_component_by_class(proxy,
                                          static_cast<RC::Unreal::UClass*>(RC::Unreal::UObjectGlobals::FindObject(
                                              nullptr, nullptr, u"/Script/Engine.SkeletalMeshComponent")),
                                          true, false);
    ASSERT_NE(bow, nullptr);
    f.record.items.ranged.weapon.component = bow;
    f.record.items.ranged.weapon.handle = make_weak_object_handle(bow);
    RemotePresentationRecord& state = f.presentation.of(7);
    state.bow.state = 3;
    state.bow.string_offset = -97.0f;
    state.ranged.fence_until_ms = remote_tick_ms() + 5000;
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    EXPECT_EQ(f.record.items.ranged.weapon.component, nullptr);
    EXPECT_EQ(f.record.items.ranged.weapon.handle, 0u);
    EXPECT_FALSE(is_live_object(bow));
    EXPECT_EQ(state.bow.state, 0);
    EXPECT_EQ(state.bow.string_offset, -16.5f);
    EXPECT_EQ(state.ranged.fence_until_ms, 0u);
    EXPECT_EQ(f.record.ranged_visual_status[0], u"component-destroyed");
}

// The destroy helpers: an actor the engine will not destroy (its destroy throws) is still left
// hidden and without collision and the helper does not throw; a component goes once, and a gone
// component is reported as not destroyed.
TEST(RemoteProxyLifecycle, DestroyHelpersHideWhatTheEngineKeepsAndReportWhatWent) {
    RemoteFixture f("enet");
    UClass* character = static_cast<UClass*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Character"));
    ASSERT_NE(character, nullptr);
    AActor* kept = f.world->spawn_actor(character, {300, 0, 90}, {});
    ASSERT_NE(kept, nullptr);
    ASSERT_FALSE(E::fields(kept).get_bool(u"bHidden"));
    ASSERT_TRUE(E::fields(kept).get_bool(u"bActorEnableCollision"));
    VekSim::set_actor_destroyer([](AActor*) { throw std::runtime_error("destroy refused"); });
    EXPECT_TRUE(destroy_actor_quietly(kept));
    VekSim::set_actor_destroyer([&f](AActor* actor) { f.world->destroy_actor(actor); });
    ASSERT_TRUE(is_live_object(kept));
    EXPECT_TRUE(E::fields(kept).get_bool(u"bHidden"));
    EXPECT_FALSE(E::fields(kept).get_bool(u"bActorEnableCollision"));
    EXPECT_FALSE(destroy_actor_quietly(nullptr));

    UObject* mesh = RC::Unreal::UObjectGlobals::FindObject(nullptr, kept, std::u16string_view(u"CharacterMesh0"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(destroy_component(mesh));
    EXPECT_FALSE(is_live_object(mesh));
    EXPECT_FALSE(destroy_component(mesh));
    EXPECT_TRUE(destroy_actor_quietly(kept));
    EXPECT_FALSE(is_live_object(kept));
}

// Each spawn failure names its cause in the trace and the debug dump, and leaves the record without
// a proxy; an actor spawned without the body mesh is destroyed again.
TEST(RemoteProxyLifecycle, SpawnFailuresNameTheirCauseAndLeaveNoProxy) {
    enum class Cause { NoWorld, NothingSpawned, NoBodyMesh };
    struct Row {
        Cause cause;
        const char* reason;
    };
    for (const Row row : {Row{Cause::NoWorld, "no-world"}, Row{Cause::NothingSpawned, "spawn-returned-null"},
                          Row{Cause::NoBodyMesh, "prebaked-mesh-or-component-missing"}}) {
        RemoteFixture f("enet");
        std::vector<std::pair<std::string, std::string>> dumps;
        f.ctx.write_mp_debug = [&](std::string_view stage, std::string_view detail) { dumps.emplace_back(stage, detail); };
        AActor* spawned = nullptr;
        E::set_actor_spawner([&](RC::Unreal::UWorld*, UClass* cls, const E::FVector& at, const RC::Unreal::FRotator&) -> AActor* {
            if (row.cause == Cause::NothingSpawned) return nullptr;
            UClass* bare = row.cause == Cause::NoBodyMesh
                               ? static_cast<UClass*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor"))
                               : cls;
            spawned = f.world->spawn_actor(bare, at, {});
            return spawned;
        });
        // A class object stands for a pawn that is in no world.
        UObject* pawn = row.cause == Cause::NoWorld ? RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Character")
                                                    : static_cast<UObject*>(f.world->pawn());
        EXPECT_FALSE(spawn_remote_proxy(f.ctx, f.record, pawn)) << row.reason;
        EXPECT_EQ(count_of(f.trace(), std::string("event=proxy-spawn-failed player=7 reason=\"") + row.reason + "\""), 1u) << row.reason;
        EXPECT_NE(std::find(dumps.begin(), dumps.end(), std::pair<std::string, std::string>("spawn_remote_proxy", row.reason)), dumps.end())
            << row.reason;
        EXPECT_EQ(f.record.proxy_actor, nullptr) << row.reason;
        EXPECT_EQ(f.presentation.of(7).proxy_handle, 0u) << row.reason;
        if (row.cause == Cause::NoBodyMesh) {
            ASSERT_NE(spawned, nullptr);
            EXPECT_FALSE(is_live_object(spawned)) << "the bare actor is destroyed again";
        }
    }
}

// A new proxy starts its record over: status, sync distance, distance, class, spawn time, refresh
// counters and the old animation instance; its spawn is told in the main log and the debug dump.
TEST(RemoteProxyLifecycle, ANewProxyStartsItsRecordOverAndSaysSo) {
    RemoteFixture f("enet");
    std::vector<std::string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line.begin(), line.end()); });
    std::vector<std::pair<std::string, std::string>> dumps;
    f.ctx.write_mp_debug = [&](std::string_view stage, std::string_view detail) { dumps.emplace_back(stage, detail); };
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    RemotePresentationRecord& state = f.presentation.of(7);
    f.record.proxy_status = u"stale-proxy-handle";
    f.record.within_sync_distance = false;
    state.was_within_sync_distance = false;
    state.remote_distance = 9000.0;
    state.proxy_class.clear();
    state.render_refresh_attempts = 5;
    state.render_refresh_failures = 3;
    f.record.remote_anim_instance = f.world->pawn();
    state.render_refresh_done = f.record.presentation_confirmed = f.record.visual_ready = true;
    state.presentation_phase = 3;
    state.presentation_frames = 1;
    state.ground_known = true;
    state.ground_height = -500.0;
    state.ground_next_ms = remote_now_ms() + 60000.0;
    f.advance(2000);
    lines.clear();
    dumps.clear();
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    EXPECT_EQ(f.record.proxy_status, u"proxy-spawned");
    EXPECT_TRUE(f.record.within_sync_distance);
    EXPECT_TRUE(state.was_within_sync_distance);
    EXPECT_EQ(state.remote_distance, 0.0);
    EXPECT_NE(state.proxy_class.find(u"/Script/Engine.Character"), std::u16string::npos);
    EXPECT_EQ(state.spawn_ms, remote_now_ms());
    EXPECT_EQ(state.render_refresh_attempts, 0);
    EXPECT_EQ(state.render_refresh_failures, 0);
    EXPECT_EQ(f.record.remote_anim_instance, nullptr);
    EXPECT_FALSE(state.render_refresh_done || f.record.presentation_confirmed || f.record.visual_ready);
    EXPECT_EQ(state.presentation_phase, 0);
    EXPECT_EQ(state.presentation_frames, 0);
    EXPECT_FALSE(state.ground_known);
    EXPECT_EQ(state.ground_height, location_of(f.world->pawn()).Z) << "probed from the spawn height";
    EXPECT_EQ(state.ground_next_ms, 0.0);
    const std::u16string name = proxy->GetFullName();
    const std::string spawned = "mp remote proxy spawned: " + std::string(name.begin(), name.end());
    const auto has = [&](const std::regex& pattern) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return std::regex_search(line, pattern); });
    };
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(spawned) != std::string::npos; }))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(std::regex("remote mesh yaw base captured: pitch=-?[0-9.]+ yaw=-?[0-9.]+ roll=-?[0-9.]+")))
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(dumps.begin(), dumps.end(), std::pair<std::string, std::string>("spawn_remote_proxy", "spawned")), dumps.end());
    set_main_log_sink(nullptr);
}

// The proxy is set up whatever the engine spawned: shown, ticking, without collision and scaled
// by its class, it comes out hidden, not ticking, with collision and at unit scale; an engine
// without "SetSkeletalMeshAsset" gets the neutral mesh through the mesh property.
TEST(RemoteProxyLifecycle, TheSpawnSetsTheProxyUpWhateverTheEngineGave) {
    RemoteFixture f("enet");
    E::set_actor_spawner([&](RC::Unreal::UWorld*, UClass* cls, const E::FVector& at, const RC::Unreal::FRotator&) -> AActor* {
        AActor* actor = f.world->spawn_actor(cls, at, {});
        E::fields(actor).set_bool(u"bHidden", false);
        E::fields(actor).set_bool(u"bActorEnableCollision", false);
        E::fields(actor).set_bool(u"bTickEnabled", true);
        E::fields(VekSim::root_component(actor)).set_vector(u"RelativeScale3D", {2, 2, 2});
        E::fields(actor).set<std::uint8_t>(u"AutoPossessAI", 1);
        E::fields(actor).set_bool(u"bUseControllerRotationYaw", true);
        return actor;
    });
    RC::Unreal::Hook::RegisterProcessEventPreCallback([](UObject*, RC::Unreal::UFunction* function, void*) {
        if (function != nullptr && function->GetName() == u"SetSkeletalMeshAsset") throw std::runtime_error("no such function here");
    });
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    EXPECT_TRUE(E::fields(proxy).get_bool(u"bHidden"));
    EXPECT_TRUE(E::fields(proxy).get_bool(u"bActorEnableCollision"));
    EXPECT_FALSE(E::fields(proxy).get_bool(u"bTickEnabled"));
    const E::FVector scale = E::fields(VekSim::root_component(proxy)).get_vector(u"RelativeScale3D");
    EXPECT_EQ(scale.X, 1);
    EXPECT_EQ(scale.Y, 1);
    EXPECT_EQ(scale.Z, 1);
    EXPECT_EQ(E::fields(proxy).get<std::uint8_t>(u"AutoPossessAI"), 0) << "the pawn is set up as a proxy";
    EXPECT_FALSE(E::fields(proxy).get_bool(u"bUseControllerRotationYaw"));
    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    ASSERT_NE(mesh, nullptr);
    UObject* asset = E::fields(mesh).get<UObject*>(u"SkinnedAsset");
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->GetName(), u"Prebaked_NH");
}

// The proxy is reached only through its handle, and only in the world asked for.
TEST(RemoteProxyLifecycle, TheProxyIsTheHandlesObjectInTheWorldAsked) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    RemotePresentationRecord& state = f.presentation.of(7);
    const WeakObjectHandle handle = state.proxy_handle;
    EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world()), proxy);
    EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, nullptr), proxy);
    EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->pawn()), nullptr) << "not in that world";
    state.proxy_handle = make_weak_object_handle(f.world->pawn());
    EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world()), nullptr) << "the handle names another object";
    state.proxy_handle = handle;
    EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world()), proxy);
}
