// The local identity body on the simulated game's player: the rebuild's stage words, the prebaked
// overlay's capture, repair and restore, the private generation's states, the publication of a
// new body and the layered head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

class LocalIdentityBody : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
        In.pawn = World->pawn();
        In.player_id = 1;
        In.on_game_thread = true;
        In.request_refresh = [this](std::u16string_view reason) {
            ++In.requested_epoch;
            Refreshes.emplace_back(reason);
            reset_local_identity_generation(Block, reason);
        };
        Table.entries[1];
        In.table = &Table;
    }
    void TearDown() override {
        VekSim::set_mutable_mode(VekSim::MutableMode::Normal);
        VekSim::set_visuals_reset_on_update(false);
        set_main_log_sink(nullptr);
    }
    void assign(std::uint8_t body, std::uint8_t head) {
        In.body_head_known = true;
        In.body = body;
        In.head = head;
        ++In.body_head_sequence;
        In.request_refresh(u"appearance-authoritative-change");
    }
    // One rebuild step now, as the tick's scheduler would run it.
    void rebuild() {
        schedule_forced_local_rebuild(Block, In.body_head_known, 1e18);
        Block.next_rebuild_step = 0;
        maintain_local_identity_body(Block, In);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) World->tick(1.0f / 60.0f);
    }
    UObject* body() { return local_body_component(In.pawn); }
    bool logged(std::u16string_view text) const {
        for (const auto& line : MainLog)
            if (line.find(text) != std::u16string::npos) return true;
        return false;
    }
    std::size_t count(std::u16string_view text) const {
        std::size_t n = 0;
        for (const auto& line : MainLog)
            if (line.find(text) != std::u16string::npos) ++n;
        return n;
    }

    std::unique_ptr<VekSim::SimWorld> World;
    LocalIdentityBlock Block;
    LocalIdentityInputs In;
    CustomizationStateTable Table;
    std::vector<std::u16string> MainLog;
    std::vector<std::u16string> Refreshes;
};

TEST_F(LocalIdentityBody, RebuildStageWords) {
    struct Case {
        const char* name;
        std::uint8_t body, head, armor;
        bool game_thread;
        bool clear_definition;
        std::u16string_view stage;
    };
    const Case cases[] = {
        {"named body", 11, 13, 0, true, false, u"applied-prebaked"},
        {"named body in armor", 11, 13, 5, true, false, u"applied-prebaked"},
        {"off the game thread", 11, 13, 0, false, false, u"customization-restore-pending"},
        {"no character definition", 11, 13, 0, true, true, u"mutable-inputs-pending"},
        {"generic body", 80, 0, 0, true, false, u"applied"},
        {"generic body in armor", 80, 0, 4, true, false, u"applied"},
        {"no face for the body", 200, 0, 0, true, false, u"face-catalog-index-invalid"},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            World.reset();
            Block = LocalIdentityBlock{};
            Table.entries.clear();
            In = LocalIdentityInputs{};
            SetUp();
        }
        first = false;
        In.armor = c.armor;
        In.on_game_thread = c.game_thread;
        UObject* visuals = local_visuals_component(In.pawn);
        if (c.clear_definition) E::fields(visuals).set<UObject*>(u"m_charDef", nullptr);
        assign(c.body, c.head);
        rebuild();
        EXPECT_EQ(Block.stage, c.stage);
        // Only a body without a face gives the identity up until the next change.
        EXPECT_EQ(Block.rebuild_needed,
                  c.stage != u"applied" && c.stage != u"applied-prebaked" && c.stage != u"face-catalog-index-invalid");
    }
}

// An equipped armor whose visual definition is not loaded holds the rebuild.
TEST_F(LocalIdentityBody, AnArmorWithoutItsVisualDefinitionWaits) {
    In.armor = 9;
    UObject* armor_visuals = armor_visual_definition_for_class(armor_class_name(In.armor));
    ASSERT_NE(armor_visuals, nullptr);
    armor_visuals->MarkAsGarbage();
    assign(80, 0);
    rebuild();
    EXPECT_EQ(Block.stage, u"equipped-armor-visual-pending");
    EXPECT_TRUE(Block.rebuild_needed);
}

// A failed step is tried again only after 250 ms; the prebaked hand-off marks the head for work;
// once an overlay is prepared the next stage word is logged even when it repeats the last one.
TEST_F(LocalIdentityBody, AFailedStepWaitsAQuarterSecondAndTheOverlayReArmsTheStageLog) {
    In.on_game_thread = false;
    assign(11, 13);
    rebuild();
    ASSERT_EQ(Block.stage, u"customization-restore-pending");
    In.on_game_thread = true;
    maintain_local_identity_body(Block, In);
    EXPECT_EQ(Block.stage, u"customization-restore-pending");  // held
    CustomizationEntry& entry = Table.entries[1];
    entry.role_dirty[1] = false;
    entry.head_result = true;
    entry.status = u"head-applied";
    Block.next_rebuild_step -= 250.0;
    maintain_local_identity_body(Block, In);
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    // The head's material work is handed over to the layered head.
    EXPECT_TRUE(entry.role_dirty[1]);
    EXPECT_FALSE(entry.head_result);
    EXPECT_TRUE(entry.status.empty());

    In.armor = 3;  // dressed: the armor alone rebuilds
    In.on_game_thread = false;
    Block.next_rebuild_step = 0;
    maintain_local_identity_body(Block, In);
    EXPECT_EQ(Block.stage, u"customization-restore-pending");
    EXPECT_EQ(count(u"local Mutable identity stage=customization-restore-pending"), 2u);
}

// An armor change rebuilds a dressed identity only, and an applied identity stays applied while
// nothing changes.
TEST_F(LocalIdentityBody, AnArmorChangeRebuildsADressedIdentityOnly) {
    struct Case {
        const char* name;
        std::uint8_t body, head;
        bool rebuilds;
    };
    const Case cases[] = {{"undressed", 0, 0, false}, {"generic body", 80, 0, true}, {"named body", 11, 13, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block = LocalIdentityBlock{};
        In.armor = 2;
        assign(c.body, c.head);
        rebuild();
        ASSERT_FALSE(Block.rebuild_needed);
        maintain_local_identity_body(Block, In);
        EXPECT_FALSE(Block.rebuild_needed);
        In.armor = 4;
        maintain_local_identity_body(Block, In);
        EXPECT_EQ(Block.rebuild_needed, c.rebuilds);
    }
}

// The coherent definition is built once per armor and body preset and reused otherwise.
TEST_F(LocalIdentityBody, CoherentDefinitionIsBuiltPerArmor) {
    assign(11, 13);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    UObject* first = Block.coherent_definition;
    In.request_refresh(u"appearance-authoritative-change");
    rebuild();
    EXPECT_EQ(Block.coherent_definition, first);
    In.armor = 5;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    EXPECT_NE(Block.coherent_definition, first);
    EXPECT_EQ(Block.coherent_armor, 5);
    EXPECT_EQ(count(u"local coherent identity definition built identity=11 armor="), 2u);
}

// The prepared overlay names both visual definitions and is traced without a Mutable instance; an
// asset the resolver cannot load names the rebuild's stage with the resolver's own word.
TEST_F(LocalIdentityBody, ThePreparedOverlayNamesItsDefinitionsAndAFailedAssetItsResolverWord) {
    std::vector<UObject*> traced_instances;
    In.visual_trace = [&](std::string_view stage, UObject*, UObject* instance, UObject*, UObject*) {
        if (stage == "applied-prebaked") traced_instances.push_back(instance);
    };
    assign(11, 13);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    const IdentityMeshCacheRecord& r = Block.record;
    ASSERT_NE(Block.identity_visual_definition, nullptr);
    EXPECT_EQ(r.identity_visual_definition_path, path_from_full_name(full_name_or_none(Block.identity_visual_definition)));
    EXPECT_EQ(r.visual_definition_path, path_from_full_name(full_name_or_none(Block.coherent_definition)));
    EXPECT_NE(r.identity_visual_definition_path, r.visual_definition_path);
    EXPECT_EQ(traced_instances, std::vector<UObject*>{nullptr});

    const std::u16string gto = r.gto_asset_path;
    ASSERT_FALSE(gto.empty());
    World.reset();
    Block = LocalIdentityBlock{};
    Table.entries.clear();
    In = LocalIdentityInputs{};
    SetUp();
    // The GTO path answers with an object that lives elsewhere.
    E::register_asset(gto, [](UPackage*, FName name) {
        return NewObject(E::find_or_create_package(u"/Game/Elsewhere/Assets"), VekSim::find_class(u"/Script/Vek.CharacterVisualFeatures"), name);
    });
    assign(11, 13);
    rebuild();
    EXPECT_EQ(Block.stage, u"identity-gto-readback-failed");
    EXPECT_TRUE(Block.rebuild_needed);
}

// Bodies seen in armor 0 keep the bare one, which is shown when the captured body is gone.
TEST_F(LocalIdentityBody, TheBareBodyStandsInForALostCapturedBody) {
    for (std::uint8_t armor : {0, 3}) {
        SCOPED_TRACE(armor);
        World.reset();
        Block = LocalIdentityBlock{};
        Table.entries.clear();
        In = LocalIdentityInputs{};
        MainLog.clear();
        SetUp();
        In.armor = armor;
        UObject* game_body = get_skinned_asset(body());
        assign(11, 13);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied-prebaked");
        UObject* other = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
        E::fields(body()).set<UObject*>(u"SkinnedAsset", other);
        maintain_local_identity_body(Block, In);
        ASSERT_EQ(Block.captured_body, other);
        E::fields(body()).set<UObject*>(u"SkinnedAsset", Block.identity_baked_mesh);
        E::fields(body()).set<UObject*>(u"SkeletalMesh", Block.identity_baked_mesh);
        other->MarkAsGarbage();
        maintain_local_identity_body(Block, In);
        if (armor == 0) {
            EXPECT_EQ(get_skinned_asset(body()), game_body);
            EXPECT_EQ(Block.stage, u"identity-overlay-maintained");
        } else {
            EXPECT_EQ(Block.stage, u"identity-player-body-repair-failed");
            EXPECT_TRUE(Block.rebuild_needed);
        }
    }
}

TEST_F(LocalIdentityBody, PrebakedOverlayCapturesRepairsAndRestoresTheGameBody) {
    UObject* game_body = get_skinned_asset(body());
    ASSERT_NE(game_body, nullptr);
    assign(11, 13);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    EXPECT_EQ(Block.captured_body, game_body);
    EXPECT_EQ(Block.identity_generation, 1);
    EXPECT_EQ(Block.applied_body, 11);
    EXPECT_EQ(Block.appearance_stage, u"identity-overlay-prepared");
    ASSERT_NE(Block.identity_baked_mesh, nullptr);
    EXPECT_EQ(Refreshes.back(), u"prebaked-identity-body-layer");

    // The game shows another body: captured, the generation moves on, the head rebinds.
    UObject* other = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    E::fields(body()).set<UObject*>(u"SkinnedAsset", other);
    Block.head_overlay.generation = 7;
    maintain_local_identity_body(Block, In);
    EXPECT_EQ(Block.captured_body, other);
    EXPECT_EQ(Block.identity_generation, 2);
    EXPECT_EQ(Block.head_overlay.generation, 0u);
    EXPECT_EQ(Block.stage, u"identity-overlay-maintained");

    // Anything putting the identity mesh there, or taking the body away, is undone.
    for (UObject* intruder : {Block.identity_baked_mesh, static_cast<UObject*>(nullptr)}) {
        E::fields(body()).set<UObject*>(u"SkinnedAsset", intruder);
        E::fields(body()).set<UObject*>(u"SkeletalMesh", intruder);
        maintain_local_identity_body(Block, In);
        EXPECT_EQ(get_skinned_asset(body()), other);
        EXPECT_EQ(Block.identity_generation, 2);
    }
    EXPECT_EQ(count(u"local identity restored game-owned body mesh: "), 2u);

    // A broken overlay goes back to rebuilding at once.
    Block.record.prebaked_name.clear();
    maintain_local_identity_body(Block, In);
    EXPECT_TRUE(Block.rebuild_needed);
    EXPECT_EQ(Block.next_rebuild_step, 0.0);
    EXPECT_EQ(Block.stage, u"identity-prebaked-state-invalid");
}

TEST_F(LocalIdentityBody, FailedReadBackOpensNoMutablePublicationAndBumpsTheRevisionOnce) {
    VekSim::set_visuals_reset_on_update(true);
    assign(80, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        rebuild();
        EXPECT_EQ(Block.stage, u"identity-definition-readback-failed");
    }
    const BodyPublication& p = Table.entries[1].publication;
    EXPECT_FALSE(p.mutable_source);
    EXPECT_TRUE(p.source.empty());
    EXPECT_EQ(p.revision, 1u);  // the hand-off before the new body, once
    EXPECT_TRUE(Block.rebuild_needed);
    EXPECT_EQ(count(u"local Mutable identity stage=identity-definition-readback-failed"), 1u);

    VekSim::set_visuals_reset_on_update(false);
    rebuild();
    EXPECT_EQ(Block.stage, u"applied");
    EXPECT_TRUE(p.mutable_source);
    EXPECT_EQ(p.revision, 2u);
}

TEST_F(LocalIdentityBody, PublicationCompletesOnASecondStableCheck) {
    assign(80, 0);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied");
    BodyPublication& p = Table.entries[1].publication;
    ASSERT_TRUE(p.pending && p.mutable_source);
    // Updating: the instance has not finished.
    publish_local_identity_body(Block, In);
    EXPECT_EQ(Table.entries[1].publication_status, u"body-publication-updating");
    frames(VekSim::kMutableUpdateFrames + 1);
    p.next_check_ms = 0;
    publish_local_identity_body(Block, In);
    EXPECT_EQ(Table.entries[1].publication_status, u"body-publication-stabilizing");
    EXPECT_TRUE(p.pending);  // stable once is not enough
    p.next_check_ms = 0;
    p.first_stable_ms -= 200;
    publish_local_identity_body(Block, In);
    EXPECT_FALSE(p.pending);
    EXPECT_EQ(Table.entries[1].publication_status, u"body-publication-ready");

    // While the identity is pending nothing is checked.
    open_body_publication(Table.entries[1], In.body_head_sequence, In.skin_sequence, true);
    Block.rebuild_needed = true;
    Table.entries[1].publication_status.clear();
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.pending);
    EXPECT_TRUE(Table.entries[1].publication_status.empty());
    // A plain publication completes on the first readable body.
    Block.rebuild_needed = false;
    publish_local_identity_body(Block, In);
    EXPECT_FALSE(p.pending);
}

TEST_F(LocalIdentityBody, PrivateGenerationStatesAndTimeout) {
    assign(11, 13);
    In.armor = 5;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    // No game-owned body for this armor is known: a private one is generated.
    Block.captured_body = Block.bare_body = nullptr;
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"private-generation-started");
    ASSERT_TRUE(logged(u"local identity private body generation started epoch="));
    const auto step = [&] {
        Block.private_body.next_poll_at_ms = 0;
        generate_local_identity_body(Block, In);
    };
    step();
    EXPECT_EQ(Block.private_status, u"private-mutable-update-active");
    frames(VekSim::kMutableUpdateFrames + 1);
    step();
    EXPECT_EQ(Block.private_status, u"private-mesh-settling");
    step();
    EXPECT_EQ(Block.private_status, u"private-mesh-settling");  // not 150 ms quiet yet
    Block.private_body.quiet_since_ms -= 200;
    step();
    EXPECT_EQ(Block.private_status, u"completed-private-body");
    EXPECT_EQ(Block.captured_body, Block.private_body.generated_mesh);
    EXPECT_EQ(Block.armor_at_capture, kNoCatalogIndex);
    EXPECT_EQ(Block.committed_epoch, In.requested_epoch);
    EXPECT_EQ(Block.private_body.requested_armor_option, u"Tpl_Armor_Body");  // armor 5's visual definition

    // A rebuild with the same inputs keeps the private body it already has.
    const std::size_t refreshes = Refreshes.size();
    Block.rebuild_needed = true;
    Block.next_rebuild_step = 0;
    maintain_local_identity_body(Block, In);
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    EXPECT_EQ(Refreshes.size(), refreshes);
    EXPECT_EQ(Block.private_status, u"completed-private-body");

    // The system never answers: the query times out, is retried once, then the epoch is given up.
    VekSim::set_mutable_mode(VekSim::MutableMode::NoAnswer);
    In.request_refresh(u"prebaked-identity-body-layer");
    Block.captured_body = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        generate_local_identity_body(Block, In);  // starts (after a retry: retrying, then starts)
        if (Block.private_body.state == IdentityMeshCacheRecord::kRetryWait) {
            Block.private_body.retry_at_ms = 0;
            generate_local_identity_body(Block, In);
        }
        step();
        EXPECT_EQ(Block.private_status, u"mutable-system-query-pending");
        Block.private_body.requested_at_ms -= 31000;
        step();
        EXPECT_EQ(Block.private_status, u"mutable-system-query-timeout");
    }
    generate_local_identity_body(Block, In);
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"timed-out");
    EXPECT_EQ(count(u"local identity body generation timed out epoch="), 1u);
}

// Armor 24, the catalogue's last, is dressed with its own visual definition; 25 is refused.
TEST_F(LocalIdentityBody, PrivateGenerationOfTheLastArmorAndNoneBeyond) {
    assign(11, 13);
    In.armor = 24;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    Block.captured_body = Block.bare_body = nullptr;
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"private-generation-started");
    EXPECT_EQ(Block.private_body.requested_armor_option, u"Sfb_Armor_L_Body");

    In.armor = 25;
    In.request_refresh(u"prebaked-identity-body-layer");
    Block.captured_body = nullptr;
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"armor-catalog-index-invalid");
    EXPECT_TRUE(logged(u"local identity body generation failed epoch=")) << "armor 25";
}

TEST_F(LocalIdentityBody, LayeredHeadForNamedHeadsOnly) {
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    EXPECT_EQ(Block.head_overlay.stage, u"layered-player-body-identity-head");
    UObject* overlay = Block.head_overlay.overlay;
    ASSERT_TRUE(is_live_object(overlay));
    EXPECT_EQ(get_skinned_asset(overlay), Block.identity_baked_mesh);
    // The weak handle carries a serial; the overlay resolves through it.
    UObject* resolved = nullptr;
    EXPECT_EQ(resolve_object_handle_status(Block.head_overlay.handle, resolved), 1);
    EXPECT_EQ(resolved, overlay);

    // Head 1 has no preset flag: the overlay goes and the native head stays.
    for (std::uint8_t head : {std::uint8_t{1}, std::uint8_t{0}}) {
        assign(11, head);
        Block.rebuild_needed = false;
        Block.appearance_change_pending = false;
        update_local_identity_head_visual(Block, In);
        EXPECT_EQ(Block.head_overlay.stage, u"native-mutable-head");
        EXPECT_EQ(Block.head_overlay.overlay, nullptr);
    }
    EXPECT_FALSE(is_named_identity_head(1));
    EXPECT_FALSE(is_named_identity_head(2));
    EXPECT_TRUE(is_named_identity_head(13));
}

}  // namespace
