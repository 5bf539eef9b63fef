// A remote player's identity head on a proxy of the simulated game: the layered head of a named
// head once the appearance is applied (and only then), the native head otherwise, the removal;
// the customization hand-off before a mesh swap and the head role on the layered head.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "mod/identity/remote_head_visual.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

constexpr std::uint8_t kArmor = 3;

// A body mesh with a head, eyes, torso and legs slot (the layout of the game's body meshes).
UObject* body_mesh(const char16_t* name) {
    static int made = 0;
    const std::string number = std::to_string(++made);
    const std::u16string unique = std::u16string(name) + u"_" + std::u16string(number.begin(), number.end());
    UObject* mesh = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"),
                              FName(unique.c_str(), FNAME_Add));
    const std::pair<const char16_t*, const char16_t*> slots[] = {
        {u"MI_Skin_Head", u"Head"}, {u"MI_Eyes", u"Eyes"}, {u"MI_Skin_Torso", u"Torso"}, {u"MI_Skin_Legs", u"Legs"}};
    auto& materials = E::fields(mesh).ref<FScriptArray>(u"Materials");
    UScriptStruct* slot = VekSim::find_struct(u"/Script/Engine.SkeletalMaterial");
    materials.Add(static_cast<int32>(std::size(slots)), slot->GetPropertiesSize());
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        E::Parms entry(slot, static_cast<uint8*>(materials.GetData()) + i * static_cast<std::size_t>(slot->GetPropertiesSize()));
        entry.set<UObject*>(u"MaterialInterface",
                            E::load_asset(u"/Game/Assets/Characters/Humans/Materials/" + std::u16string(slots[i].first) + u"." + slots[i].first));
        entry.set<FName>(u"MaterialSlotName", FName(slots[i].second, FNAME_Add));
    }
    return mesh;
}

class RemoteHeadVisual : public ::testing::Test {
protected:
    void SetUp() override {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        VekMP::main_log_fold().flush_all([](const std::string&) {});
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
        Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {300, 0, 0}, {0, 0, 0});
        ASSERT_NE(Proxy, nullptr);
        Body = find_remote_proxy_character_mesh(Proxy);
        ASSERT_NE(Body, nullptr);
        BodyMesh = body_mesh(u"SK_ProxyBody");
        E::fields(Body).set<UObject*>(u"SkinnedAsset", BodyMesh);
        // Saturas (body 11) with his named head (13): the cache record of the armor holds his
        // prebaked mesh.
        const IdentityAssetResolution r =
            resolve_identity_prebaked_assets(character_visuals_definition(find_character_definition(11, false, 0, nullptr)), u"");
        ASSERT_TRUE(prebaked_assets_complete(r)) << std::string(r.status.begin(), r.status.end());
        Head = r.baked_mesh;
        IdentityMeshCacheRecord& record = S.identity_mesh_cache[kArmor];
        record.state = IdentityMeshCacheRecord::kReady;
        record.identity_prebaked_accepted = true;
        record.gto_asset = r.gto_object;
        record.prebaked_mesh = r.baked_mesh;
        S.remote_known = true;
        S.remote_armor_catalog_index = kArmor;
        S.remote_player_appearance_known = true;
        S.remote_body_catalog_index = 11;
        S.remote_head_catalog_index = 13;
        C.player_id = C.selected_player_id = 2;
        C.proxy = Proxy;
        C.on_game_thread = true;
        C.class_slot = &ClassSlot;
    }
    void TearDown() override { set_main_log_sink(nullptr); }
    void apply_appearance() {
        S.stage = u"applied";
        S.mutable_generation = 1;
        S.applied_catalog_index = kArmor;
        S.applied_body_catalog_index = 11;
        S.applied_head_catalog_index = 13;
        S.dirty = false;
    }
    // Passes 1 s apart (the layer's retry times are at most 750 ms).
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            update_remote_identity_head_visual(S, C);
            S.head_overlay.deadline_ms = 0;
        }
    }
    std::size_t count(std::u16string_view text) const {
        std::size_t n = 0;
        for (const auto& line : MainLog)
            if (line.find(text) != std::u16string::npos) ++n;
        return n;
    }
    CustomizationEntry& entry_for(std::uint32_t player) {
        CustomizationEntry& entry = Table.entries[player];
        std::uint8_t* p = entry.packet.data();
        const std::uint32_t revision = 1;
        std::memcpy(p + 7, &player, 4);
        std::memcpy(p + 11, &revision, 4);
        p[23] = 1;  // skin colour
        p[24] = 180;
        p[25] = 120;
        p[26] = 90;
        return entry;
    }

    std::unique_ptr<VekSim::SimWorld> World;
    RemoteIdentityState S;
    RemoteHeadContext C;
    CustomizationStateTable Table;
    UObject* ClassSlot = nullptr;
    AActor* Proxy = nullptr;
    UObject* Body = nullptr;
    UObject* BodyMesh = nullptr;
    UObject* Head = nullptr;
    std::vector<std::u16string> MainLog;
};

TEST_F(RemoteHeadVisual, NamedHeadIsLayeredOnceTheAppearanceIsApplied) {
    // Before the appearance is applied the head waits (logged once).
    S.stage = u"awaiting-preloaded-asset";
    S.dirty = true;
    passes(3);
    EXPECT_EQ(S.head_overlay.stage, u"waiting-for-identity-armor-layer");
    EXPECT_EQ(count(u"remote named identity waiting for armor layer"), 1u);
    EXPECT_EQ(S.head_overlay.overlay, nullptr);

    // Applied, but the generated head is not ready: still waiting.
    apply_appearance();
    S.identity_mesh_cache[kArmor].state = IdentityMeshCacheRecord::kGenerating;
    passes(2);
    EXPECT_EQ(S.head_overlay.overlay, nullptr);
    S.identity_mesh_cache[kArmor].state = IdentityMeshCacheRecord::kReady;

    passes(2);
    EXPECT_EQ(S.head_overlay.stage, u"layered-player-body-identity-head");
    EXPECT_GE(count(u"remote player-body identity head overlay: layered-player-body-identity-head"), 1u);
    UObject* overlay = nullptr;
    ASSERT_TRUE(remote_layered_head_published(S, Proxy, overlay));
    EXPECT_TRUE(is_head_overlay_bound(overlay, Proxy, Body, Head));
    EXPECT_EQ(S.head_overlay.head_index, 13);
    EXPECT_EQ(S.head_overlay.generation, 1u);
    EXPECT_EQ(get_skinned_asset(Body), BodyMesh);  // the proxy's body stays under the head

    // A head without a preset flag: the layer goes, the body's own head is shown.
    S.remote_head_catalog_index = 1;
    S.dirty = true;
    passes(1);
    EXPECT_EQ(S.head_overlay.stage, u"default-head-preparation-pending");
    S.dirty = false;
    passes(2);
    EXPECT_EQ(S.head_overlay.stage, u"native-mutable-head");
    EXPECT_FALSE(is_live_object(overlay));
    EXPECT_FALSE(remote_layered_head_published(S, Proxy, overlay));
}

TEST_F(RemoteHeadVisual, TheHeadFollowsANewBodyMeshAndIsClearedForGood) {
    apply_appearance();
    passes(2);
    UObject* overlay = nullptr;
    ASSERT_TRUE(remote_layered_head_published(S, Proxy, overlay));
    // The appearance is being rebuilt and the game shows another body: repaired in place.
    UObject* other = body_mesh(u"SK_ProxyBodyOther");
    E::fields(Body).set<UObject*>(u"SkinnedAsset", other);
    S.stage = u"awaiting-preloaded-asset";
    passes(1);
    EXPECT_EQ(S.head_overlay.parent_asset, other);
    EXPECT_EQ(S.head_overlay.stage, u"layered-player-body-identity-head");
    UObject* still = nullptr;
    EXPECT_TRUE(remote_layered_head_published(S, Proxy, still));
    EXPECT_EQ(still, overlay);  // the same component, not a new one
    // Nothing more to repair: the head waits for the look, the overlay stays.
    passes(2);
    EXPECT_EQ(S.head_overlay.stage, u"waiting-for-identity-armor-layer");
    EXPECT_TRUE(is_head_overlay_bound(overlay, Proxy, Body, Head));

    // Cleared for good: the component is gone and the record empty.
    EXPECT_TRUE(clear_remote_identity_head_visual(S, C));
    EXPECT_FALSE(is_live_object(overlay));
    EXPECT_EQ(S.head_overlay.stage, u"cleared");
    EXPECT_EQ(S.head_overlay.head_index, 255);
}

// A settled native head: the pass writes nothing more, and acts on each change the same pass.
TEST_F(RemoteHeadVisual, SettledNativeHeadActsOnEachChange) {
    apply_appearance();
    S.remote_head_catalog_index = 0;
    S.applied_head_catalog_index = 0;
    C.body = Body;
    C.body_found = true;
    passes(3);
    EXPECT_EQ(S.head_overlay.stage, u"native-mutable-head");
    EXPECT_EQ(S.head_overlay.head_index, 0);
    EXPECT_EQ(count(u"remote single-mesh identity: native-mutable-head"), 1u);

    // Another native head: taken.
    S.remote_head_catalog_index = S.applied_head_catalog_index = 77;
    passes(1);
    EXPECT_EQ(S.head_overlay.head_index, 77);
    // The look is rebuilt: the head waits for it.
    S.dirty = true;
    passes(1);
    EXPECT_EQ(S.head_overlay.stage, u"default-head-preparation-pending");
    S.dirty = false;
    passes(1);
    EXPECT_EQ(S.head_overlay.stage, u"native-mutable-head");

    // A named head is layered, and removed again when the head is native once more.
    S.remote_head_catalog_index = S.applied_head_catalog_index = 13;
    passes(2);
    EXPECT_EQ(S.head_overlay.stage, u"layered-player-body-identity-head");
    UObject* overlay = S.head_overlay.overlay;
    ASSERT_TRUE(is_live_object(overlay));
    S.remote_head_catalog_index = S.applied_head_catalog_index = 0;
    S.head_overlay.stage = u"native-mutable-head";  // a record that already reads native: the layer still goes
    S.head_overlay.head_index = 0;
    passes(1);
    EXPECT_FALSE(is_live_object(overlay));
    EXPECT_EQ(S.head_overlay.handle, 0u);

    // The tick found no body on the proxy.
    C.body = nullptr;
    passes(1);
    EXPECT_EQ(S.head_overlay.stage, u"owner-or-base-mesh-pending");
}

TEST_F(RemoteHeadVisual, MeshSwapHandOffChecksItsCaller) {
    UObject* display = body_mesh(u"SK_Display");
    struct Case {
        const char* name;
        bool game_thread;
        std::uint32_t selected;
        bool own_component;
        bool with_table;
        bool result;
    } cases[] = {
        {"no table", true, 2, true, false, true},
        {"with an entry", true, 2, true, true, true},
        {"off the game thread", false, 2, true, true, false},
        {"another player selected", true, 5, true, true, false},
        {"a component of another actor", true, 2, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table.entries.clear();
        CustomizationEntry& entry = entry_for(2);
        entry.role_dirty[0] = false;
        entry.body_result = true;
        RemoteHeadContext context = C;
        context.on_game_thread = c.game_thread;
        context.selected_player_id = c.selected;
        context.table = c.with_table ? &Table : nullptr;
        UObject* component = c.own_component ? Body : local_body_component(World->pawn());
        EXPECT_EQ(prepare_remote_customization_for_mesh_swap(S, context, component, display), c.result);
        // A hand-off that went on opens the body's publication and asks for a new body pass.
        const bool opened = c.result && c.with_table;
        EXPECT_EQ(entry.publication.pending, opened);
        EXPECT_EQ(entry.role_dirty[0], opened);
        EXPECT_EQ(entry.body_result, !opened);
    }
}

// What the mesh-swap hand-off gives back: before the swap the body's slots of another component;
// after it (the component already shows the new mesh) the body's slots, through the replacement
// overrides when they were taken on another mesh; the head's slots unless the layered head stays.
TEST_F(RemoteHeadVisual, MeshSwapHandOffGivesBackWhatTheNewMeshDoesNotKeep) {
    UObject* display = body_mesh(u"SK_Display");
    UObject* other = NewObject(Proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    E::fields(other).set<UObject*>(u"SkinnedAsset", body_mesh(u"SK_Other"));
    apply_appearance();
    C.table = &Table;
    passes(2);
    UObject* overlay = nullptr;
    ASSERT_TRUE(remote_layered_head_published(S, Proxy, overlay));
    std::uint8_t other_head = 0;
    for (std::uint8_t h = 3; h <= 76 && other_head == 0; ++h)
        if (h != 13 && is_named_identity_head(h)) other_head = h;
    ASSERT_NE(other_head, 0);
    enum Owner { kNone, kBody, kOther, kOverlay };
    struct Case {
        const char* name;
        bool swapped;           // the component already shows the new mesh
        Owner body_owner;
        Owner head_owner;
        bool wanted_head_other;  // the player now wants another named head
        int overrides;          // -1: not expected; else what they answer
        bool result;
        bool body_left, head_left;
    } cases[] = {
        {"before: this component's body slots stay", false, kBody, kNone, false, -1, true, true, false},
        {"before: another component's body slots go", false, kOther, kNone, false, -1, true, false, false},
        {"before: the layered head's slots stay", false, kNone, kOverlay, false, -1, true, false, true},
        {"before: head slots of another component go", false, kNone, kBody, false, -1, true, false, false},
        {"before: a head that is not wanted any more gives its slots", false, kNone, kOverlay, true, -1, true, false, false},
        {"after: body slots taken on the new mesh go", true, kBody, kNone, false, -1, true, false, false},
        {"after: body slots of the old mesh wait for the overrides", true, kBody, kNone, false, 0, false, true, false},
        {"after: body slots of the old mesh go with the overrides", true, kBody, kOverlay, false, 1, true, false, true},
    };
    std::uint32_t sequence = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table.entries.clear();
        CustomizationEntry& entry = entry_for(2);
        entry.status = u"applied";
        const auto own = [&](CustomizationWork& work, Owner owner) {
            if (owner == kNone) return;
            UObject* component = owner == kBody ? Body : owner == kOther ? other : overlay;
            work.component = make_verified_object_ref(component);
            work.mesh_asset = make_verified_object_ref(get_skinned_asset(component));
            work.slots.emplace_back();
        };
        E::fields(Body).set<UObject*>(u"SkinnedAsset", BodyMesh);
        own(entry.work[0], c.body_owner);
        own(entry.work[1], c.head_owner);
        UObject* new_mesh = c.swapped ? BodyMesh : display;
        if (c.overrides >= 0) {
            new_mesh = display;
            E::fields(Body).set<UObject*>(u"SkinnedAsset", display);
        }
        int calls = 0;
        RemoteHeadContext context = C;
        context.apply_replacement_overrides = [&](UObject*, UObject*) {
            ++calls;
            return c.overrides == 1;
        };
        S.remote_head_catalog_index = c.wanted_head_other ? other_head : 13;
        S.remote_sequence = ++sequence;
        S.remote_body_head_sequence = ++sequence;
        S.remote_skin_sequence = ++sequence;
        EXPECT_EQ(prepare_remote_customization_for_mesh_swap(S, context, Body, new_mesh), c.result);
        EXPECT_EQ(calls, c.overrides >= 0 ? 1 : 0);
        EXPECT_EQ(!entry.work[0].slots.empty(), c.body_left);
        EXPECT_EQ(!entry.work[1].slots.empty(), c.head_left);
        EXPECT_TRUE(entry.status.empty());
        // What stays owned carries the player's sequences of the hand-off.
        for (const CustomizationWork* work : {&entry.work[0], &entry.work[1]}) {
            if (work->slots.empty()) continue;
            EXPECT_EQ(work->armor_sequence, S.remote_sequence);
            EXPECT_EQ(work->appearance_sequence, S.remote_body_head_sequence);
            EXPECT_EQ(work->skin_sequence, S.remote_skin_sequence);
            EXPECT_EQ(work->armor_index, kArmor);
        }
    }
    E::fields(Body).set<UObject*>(u"SkinnedAsset", BodyMesh);
    S.remote_head_catalog_index = 13;
}

TEST_F(RemoteHeadVisual, CustomizationOfTheHeadWorksOnTheLayeredHead) {
    CustomizationEntry& entry = entry_for(2);
    C.table = &Table;
    UObject* display = body_mesh(u"SK_Display");
    ASSERT_TRUE(prepare_remote_customization_for_mesh_swap(S, C, Body, display));
    ASSERT_TRUE(entry.publication.pending);

    // While the appearance is pending nothing is inspected and the body keeps waiting.
    S.dirty = true;
    update_remote_customization(S, C);
    EXPECT_TRUE(entry.publication.pending);
    EXPECT_TRUE(entry.work[0].slots.empty());

    // Applied: the body's wait is released (only on the game thread); the head waits for its
    // layered head.
    apply_appearance();
    C.now = 1000;
    C.on_game_thread = false;
    update_remote_customization(S, C);
    EXPECT_TRUE(entry.publication.pending);
    C.on_game_thread = true;
    update_remote_customization(S, C);
    EXPECT_FALSE(entry.publication.pending);
    EXPECT_TRUE(entry.role_deferred[1]);
    EXPECT_TRUE(entry.work[1].slots.empty());

    // Published: the head role works on the layered head's own component.
    passes(2);
    UObject* overlay = nullptr;
    ASSERT_TRUE(remote_layered_head_published(S, Proxy, overlay));
    C.now = 3000;
    update_remote_customization(S, C);
    UObject* worked = nullptr;
    ASSERT_EQ(resolve_tracked_object(entry.work[1].component, worked), 1);
    EXPECT_EQ(worked, overlay);

    // Removing the head gives its owned slots back first.
    const bool owned = !entry.work[1].slots.empty();
    EXPECT_TRUE(clear_remote_identity_head_visual(S, C));
    if (owned) {
        EXPECT_TRUE(entry.work[1].slots.empty());
    }
    EXPECT_TRUE(entry.role_dirty[1] || !owned);
}

}  // namespace
