// The bow visual of a remote player: its binding, string placement, back-off and release.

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

}  // namespace
