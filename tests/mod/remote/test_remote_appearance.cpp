// The look of a remote player on its proxy: the display mesh put on the proxy's mesh (through the
// engine's setter where the component has one, else its asset property), and the staged step that
// waits for the generated mesh, rebinds the character visuals, swaps the mesh and commits.

#include <gtest/gtest.h>

#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "mod/remote/appearance/remote_appearance.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace VekMP;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

TEST(RemoteAppearanceVisual, TheDisplayMeshGoesOnThroughTheSetterElseTheAssetProperty) {
    RemoteTest::RemoteFixture f("enet");
    UClass* mesh_component = VekSim::find_class(u"/Script/Engine.MeshComponent");
    UClass* skinned_only = E::ClassBuilder(u"/Script/Test.SkinnedAssetOnlyComponent", mesh_component)
                               .add(E::Prop::Object(u"SkinnedAsset", nullptr))
                               .finish();
    UClass* skeletal_only = E::ClassBuilder(u"/Script/Test.SkeletalMeshOnlyComponent", mesh_component)
                                .add(E::Prop::Object(u"SkeletalMesh", nullptr))
                                .finish();
    UClass* neither = E::ClassBuilder(u"/Script/Test.NoMeshAssetComponent", mesh_component).finish();
    struct Case {
        const char* name;
        UClass* cls;
        const char16_t* property;  // where the mesh must read it back
        bool set;
    } cases[] = {
        {"the engine's skeletal mesh component", VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"SkinnedAsset", true},
        {"no setter, the newer asset property", skinned_only, u"SkinnedAsset", true},
        {"no setter, the older asset property", skeletal_only, u"SkeletalMesh", true},
        {"no setter, no asset property", neither, nullptr, false},
    };
    UObject* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* display = RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* mesh = RC::Unreal::NewObject<UObject>(package, c.cls);
        EXPECT_EQ(set_remote_display_mesh(mesh, display), c.set);
        if (c.property != nullptr) EXPECT_EQ(E::fields(mesh).get<UObject*>(c.property), display);
    }
    EXPECT_FALSE(set_remote_display_mesh(RC::Unreal::NewObject<UObject>(package, skinned_only), nullptr));
}

// A spawned proxy whose generated mesh for armor 0 and the wanted body is ready; the services
// count their calls and answer as told.
class RemoteAppearanceStep : public ::testing::Test {
public:
    void SetUp() override {
        f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        for (int i = 0; i < 20 && !is_live_object(static_cast<UObject*>(f.record.proxy_actor)); ++i) RemoteTest::tick(f);
        ASSERT_TRUE(is_live_object(static_cast<UObject*>(f.record.proxy_actor)));
        RemoteIdentityState& s = f.record.identity;
        s.remote_known = true;
        s.dirty = true;
        s.remote_armor_catalog_index = 0;
        s.remote_player_appearance_known = true;
        s.remote_body_catalog_index = 80;  // a generic face: no Mutable asset set
        s.remote_head_catalog_index = 0;
        RemoteIdentityContext ic;
        ic.player_id = 7;
        ic.local_pawn = f.world->pawn();
        ic.cache = &cache;
        for (int i = 0; i < 200 && s.stage != u"asset-ready"; ++i) {
            s.appearance_retry_at_ms = 0;
            s.identity_mesh_cache[0].next_poll_at_ms = 0;
            update_remote_identity_mesh(s, ic);
            f.world->tick(1.0f / 60.0f);
            f.advance(50);
        }
        ASSERT_EQ(s.stage, u"asset-ready");
        ASSERT_TRUE(is_live_object(s.appearance_asset));
        services.definition_source = cache.local_definition;
        services.clear_spell_visuals = [this] { ++spell_clears; };
        services.hide_ranged_visuals = [this] { ++ranged_hides; };
        services.clear_ranged_generations = [this] { ++generation_clears; };
        services.mark_ranged_reattach = [this] { ++reattach_marks; };
        services.update_head_body = [this](UObject*, UObject*) {
            ++head_bodies;
            if (bump_generation_in_head_body) ++f.record.identity.remote_sequence;
            return head_body_ok;
        };
        services.clear_head_visual = [this] {
            ++head_clears;
            return true;
        };
        services.apply_replacement_overrides = [this](UObject*, UObject*) { return commit_ok; };
        services.trace_applied = [this](UObject*, UObject*, UObject*, UObject*) { ++traces; };
    }
    void step() { update_remote_appearance_visual(f.ctx, f.record, services); }
    UObject* mesh() { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }
    UObject* shown() { return read_object_property(mesh(), u"SkinnedAsset"); }

    RemoteTest::RemoteFixture f{"enet"};
    RemoteGenerationCache cache;
    AppearanceServices services;
    int spell_clears = 0, ranged_hides = 0, generation_clears = 0, reattach_marks = 0, head_bodies = 0, head_clears = 0, traces = 0;
    bool head_body_ok = true, commit_ok = true, bump_generation_in_head_body = false;
};

// The swap: what hung on the old mesh is cleared first, the mesh takes the display mesh, the
// locomotion binding of the old mesh is dropped, an active action binds again on the new mesh,
// and the commit records the applied look and arms the pass.
TEST_F(RemoteAppearanceStep, TheSwapClearsTheOldMeshsVisualsAndCommits) {
    RemoteIdentityState& s = f.record.identity;
    RemotePresentationRecord& state = f.presentation.of(7);
    s.appearance_rebind_pending = true;
    s.equipment_hide_before_swap_pending = true;
    UObject* old_instance = get_anim_instance(mesh());
    state.locomotion.bound_mesh = mesh();
    UObject* asset = VekSim::find_class(u"/Script/Engine.AnimSequence");  // any live object with a name
    ActionBinding& binding = state.action.binding;
    binding.asset = asset;
    binding.asset_handle = make_weak_object_handle(asset);
    binding.asset_name = std::u16string(asset->GetFullName());
    binding.mesh = mesh();
    binding.instance = old_instance;
    binding.init_phase = 4;
    binding.bind_tick = 9;
    f.record.visualActive = true;
    f.record.visualPending = false;
    f.record.animationPassArmed = false;
    const double now = remote_now_ms();

    step();

    EXPECT_EQ(s.stage, u"applied");
    EXPECT_EQ(shown(), s.appearance_asset);
    EXPECT_FALSE(s.dirty);
    EXPECT_EQ(s.applied_catalog_index, 0);
    EXPECT_EQ(s.applied_body_catalog_index, 80);
    EXPECT_EQ(s.applied_head_catalog_index, 0);
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_EQ(s.apply_attempts, 1u);
    EXPECT_EQ(s.apply_failures, 0u);
    EXPECT_EQ(traces, 1);
    EXPECT_EQ(head_bodies, 1);
    // Spell and ranged visuals: cleared once before the swap, blocked 500 ms after it.
    EXPECT_EQ(spell_clears, 1);
    EXPECT_EQ(ranged_hides, 1);
    EXPECT_FALSE(s.appearance_rebind_pending);
    EXPECT_FALSE(s.equipment_hide_before_swap_pending);
    EXPECT_EQ(s.appearance_rebind_armor_index, 0);
    EXPECT_EQ(s.equipment_hide_armor_index, 0);
    EXPECT_EQ(state.appearance.spell_rebinds, 1u);
    EXPECT_EQ(state.appearance.ranged_rebinds, 1u);
    EXPECT_EQ(s.appearance_rebind_stage, u"new-mesh-stabilizing");
    EXPECT_EQ(s.equipment_hide_stage, u"new-mesh-stabilizing");
    EXPECT_DOUBLE_EQ(state.appearance.spell_blocked_until_ms, now + 500.0);
    EXPECT_DOUBLE_EQ(state.appearance.ranged_blocked_until_ms, now + 500.0);
    EXPECT_EQ(generation_clears, 1);  // after the swap
    EXPECT_EQ(reattach_marks, 1);     // at the commit
    // The old mesh's bindings go.
    EXPECT_EQ(RemoteTest::count_of(f.trace(), "event=locomotion-mesh-dropped player=7 reason=armor-mesh-swap"), 1u);
    EXPECT_EQ(state.locomotion.bound_mesh, nullptr);
    EXPECT_EQ(binding.mesh, nullptr);
    EXPECT_EQ(binding.instance, nullptr);
    EXPECT_TRUE(f.record.visualPending);
    EXPECT_FALSE(f.record.visualActive);
    EXPECT_EQ(binding.init_phase, 0);
    EXPECT_EQ(binding.bind_tick, 0u);

    // A look applied again on a mesh that already shows the display mesh commits without a swap:
    // the bindings made since stay.
    s.dirty = true;
    s.appearance_pass_at_ms = 0;
    state.locomotion.bound_mesh = mesh();
    binding.mesh = mesh();
    f.record.visualActive = true;
    f.record.visualPending = false;
    step();
    EXPECT_EQ(s.stage, u"applied");
    EXPECT_FALSE(s.dirty);
    EXPECT_EQ(traces, 2);
    EXPECT_EQ(RemoteTest::count_of(f.trace(), "reason=armor-mesh-swap"), 1u);
    EXPECT_EQ(state.locomotion.bound_mesh, mesh());
    EXPECT_EQ(binding.mesh, mesh());
    EXPECT_TRUE(f.record.visualActive);
}

// Each wait and failure leaves its stage word, counts a failure where it is one, keeps the look
// dirty and leaves the proxy's mesh alone unless the swap was made.
TEST_F(RemoteAppearanceStep, WaitsAndFailuresLeaveTheirStage) {
    struct Case {
        const char* name;
        std::function<void(RemoteAppearanceStep&)> set;
        const char16_t* stage;
        std::uint32_t failures;
        bool swapped;
    } cases[] = {
        {"mesh generated for another armor", [](RemoteAppearanceStep& t) { t.f.record.identity.remote_armor_catalog_index = 4; },
         u"awaiting-preloaded-asset", 0, false},
        {"mesh generated for another body", [](RemoteAppearanceStep& t) { t.f.record.identity.remote_body_catalog_index = 81; },
         u"awaiting-preloaded-asset", 0, false},
        {"mesh generated for another head", [](RemoteAppearanceStep& t) { t.f.record.identity.remote_head_catalog_index = 3; },
         u"awaiting-preloaded-asset", 0, false},
        {"no live generated mesh", [](RemoteAppearanceStep& t) { t.f.record.identity.appearance_asset = nullptr; },
         u"awaiting-preloaded-asset", 0, false},
        {"no character definition source", [](RemoteAppearanceStep& t) { t.services.definition_source = nullptr; },
         u"identity-rebind-inputs-pending", 1, false},
        {"the head body is not ready", [](RemoteAppearanceStep& t) { t.head_body_ok = false; }, u"customization-restore-pending", 1, false},
        {"the identity generation changes under the step (a default head overlay waits to be retired)",
         [](RemoteAppearanceStep& t) {
             t.bump_generation_in_head_body = true;
             t.f.record.identity.head_overlay.overlay = t.mesh();
         },
         u"publication-generation-changed", 1, false},
        {"the commit's overrides fail", [](RemoteAppearanceStep& t) { t.commit_ok = false; }, u"publication-commit-pending", 1, true},
    };
    RemoteIdentityState& s = f.record.identity;
    UObject* before = shown();
    const RemoteIdentityState fresh = s;
    const AppearanceServices plain = services;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s = fresh;
        services = plain;
        head_body_ok = commit_ok = true;
        bump_generation_in_head_body = false;
        ASSERT_TRUE(set_remote_display_mesh(mesh(), before));
        f.record.animationPassArmed = false;
        c.set(*this);
        step();
        EXPECT_EQ(s.stage, c.stage);
        EXPECT_EQ(s.apply_attempts, 1u);
        EXPECT_EQ(s.apply_failures, c.failures);
        EXPECT_TRUE(s.dirty);
        EXPECT_FALSE(f.record.animationPassArmed);
        EXPECT_EQ(shown() != before, c.swapped);
        EXPECT_EQ(traces, 0);
        EXPECT_EQ(head_clears, 0);  // no engine write once the step stopped
    }
}

// One attempt every 500 ms; the spell and ranged visuals are still cleared on a throttled tick.
TEST_F(RemoteAppearanceStep, OneAttemptEvery500Ms) {
    RemoteIdentityState& s = f.record.identity;
    head_body_ok = false;
    step();
    ASSERT_EQ(s.apply_attempts, 1u);
    f.advance(499);
    s.appearance_rebind_pending = true;
    step();
    EXPECT_EQ(s.apply_attempts, 1u);
    EXPECT_EQ(spell_clears, 1);
    EXPECT_FALSE(s.appearance_rebind_pending);
    EXPECT_EQ(s.appearance_rebind_stage, u"cleared-before-mutable-swap");
    f.advance(1);
    head_body_ok = true;
    step();
    EXPECT_EQ(s.apply_attempts, 2u);
    EXPECT_EQ(s.stage, u"applied");
    // The swap blocks the spell and ranged visuals 500 ms from its own time, later than the clearing did.
    const RemotePresentationRecord& state = f.presentation.of(7);
    EXPECT_DOUBLE_EQ(state.appearance.spell_blocked_until_ms, remote_now_ms() + 500.0);
    EXPECT_DOUBLE_EQ(state.appearance.ranged_blocked_until_ms, remote_now_ms() + 500.0);
    // Nothing is done for a look that is not dirty.
    s.appearance_pass_at_ms = 0;
    step();
    EXPECT_EQ(s.apply_attempts, 2u);
}

}  // namespace
