// The local identity body on the simulated game's player: the rebuild's stage words, the prebaked
// overlay's capture, repair and restore, the private generation's states, the publication of a
// new body and the layered head.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_overlays.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "platform/time/time.hpp"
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
    // A fresh world and identity state for the next case of a table.
    void start_over() {
        World.reset();
        Block = LocalIdentityBlock{};
        Table.entries.clear();
        In = LocalIdentityInputs{};
        MainLog.clear();
        SetUp();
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
        start_over();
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

// How an epoch ends before any private generation: not required outside prebaked mode, a body the
// game already rendered for the armor, or work for a private body; nothing while the overlay is
// not in place.
TEST_F(LocalIdentityBody, EpochOutcomesBeforeAPrivateGeneration) {
    struct Case {
        const char* name;
        std::uint8_t body, armor;
        int setup;  // 0 none, 1 capture of another armor, 2 capture is the overlay's mesh, 3 capture is the baked mesh,
                    // 4 capture of another armor with a bare body, 5 overlay not in its applied word, 6 baked mesh gone
        const char16_t* status;
        bool committed;
    };
    const Case cases[] = {
        {"authoritative skin", 80, 0, 0, u"not-required", true},
        {"render-proven body", 11, 0, 0, u"completed-live-body", true},
        {"capture of another armor", 11, 5, 1, u"private-generation-started", false},
        {"capture is the overlay's mesh", 11, 0, 2, u"private-generation-started", false},
        {"capture is the baked mesh", 11, 0, 3, u"private-generation-started", false},
        {"bare body for armor 0", 11, 0, 4, u"completed-live-body", true},
        {"overlay not applied", 11, 0, 5, u"", false},
        {"baked mesh gone", 11, 0, 6, u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        In.armor = c.armor;
        assign(c.body, c.body == 80 ? 0 : 13);
        if (c.body != 80) {
            rebuild();
            ASSERT_EQ(Block.stage, u"applied-prebaked");
        }
        UObject* game_body = Block.captured_body;
        switch (c.setup) {
            case 1:  // a body captured under armor 3; the bare body stands in for armor 0 only
                Block.captured_body = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
                Block.armor_at_capture = 3;
                Block.bare_body = game_body;
                break;
            case 2: Block.captured_body = Block.record.generated_mesh; break;
            case 3: Block.captured_body = Block.record.prebaked_mesh; break;
            case 4:
                Block.bare_body = game_body;
                Block.captured_body = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
                Block.armor_at_capture = 3;
                break;
            case 5: Block.record.stage = u"applied"; break;
            case 6: Block.record.prebaked_mesh->MarkAsGarbage(); break;
            default: break;
        }
        Block.private_status.clear();
        const std::uint64_t committed = Block.committed_epoch;
        generate_local_identity_body(Block, In);
        EXPECT_EQ(Block.private_status, c.status);
        EXPECT_EQ(Block.committed_epoch, c.committed ? In.requested_epoch : committed);
        if (c.setup == 1) EXPECT_NE(Block.captured_body, game_body);
        if (c.setup == 4) {
            EXPECT_EQ(Block.captured_body, game_body);
            EXPECT_EQ(Block.armor_at_capture, 0);
        }
        if (std::u16string_view(c.status) == u"completed-live-body") {
            EXPECT_EQ(count(u"local identity retained render-proven body epoch=" + std::u16string(1, u'0' + In.requested_epoch) + u" armor=0 mesh=" +
                            path_from_full_name(full_name_or_none(game_body))),
                      1u);
            // A finished epoch does nothing more.
            generate_local_identity_body(Block, In);
            EXPECT_EQ(count(u"local identity retained render-proven body"), 1u);
        }
    }
}

// A ready overlay without a request schedules one late; a new request abandons the private work of
// the old epoch and starts with a fresh record (its attempts counted anew).
TEST_F(LocalIdentityBody, LateScheduleAndANewEpochAbandonsThePrivateWork) {
    assign(11, 13);
    In.armor = 5;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    const std::uint64_t epoch = In.requested_epoch;
    In.requested_epoch = 0;
    Block.committed_epoch = 0;
    Refreshes.clear();
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Refreshes.size(), 1u);
    EXPECT_EQ(Refreshes[0], u"identity-ready-late-schedule");
    EXPECT_EQ(In.requested_epoch, 1u);
    (void)epoch;

    Block.armor_at_capture = 3;
    const std::u16string baseline = Block.captured_body_path;
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    Block.private_body.state = IdentityMeshCacheRecord::kRetryWait;  // as after a failed attempt
    Block.private_body.retry_at_ms = 0;
    In.request_refresh(u"prebaked-identity-body-layer");
    Block.captured_body_path = u"/Game/Other.Other";
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.scheduled_epoch, In.requested_epoch);
    EXPECT_EQ(Block.private_status, u"private-generation-started");
    EXPECT_EQ(Block.private_body.attempts, 1);
    EXPECT_EQ(Block.baseline_mesh_path, u"/Game/Other.Other");
    EXPECT_NE(baseline, Block.baseline_mesh_path);
}

// The waiting states cost no attempt and write no failure; a failure waits two seconds, then the
// retry keeps the attempt count.
TEST_F(LocalIdentityBody, PrivateGenerationWaitsAndRetries) {
    assign(11, 13);
    In.armor = 5;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    Block.armor_at_capture = 3;
    UObject* visuals = local_visuals_component(In.pawn);
    ASSERT_NE(visuals, nullptr);
    UObject* instance = E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance");
    ASSERT_NE(instance, nullptr);
    E::fields(visuals).set<UObject*>(u"m_CustomizableObjectInstance", nullptr);
    for (int i = 0; i < 3; ++i) generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"waiting-for-default-player-inputs");
    EXPECT_EQ(Block.private_body.state, IdentityMeshCacheRecord::kIdle);
    EXPECT_EQ(Block.private_body.attempts, 0);
    E::fields(visuals).set<UObject*>(u"m_CustomizableObjectInstance", instance);

    // A generator that refuses its initialisation fails the start: the record waits 2 s, then the
    // retry keeps the attempt count.
    IdentityMeshCacheRecord& rec = Block.private_body;
    rec.private_visuals_component = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-player-body-init-failed");
    EXPECT_EQ(rec.state, IdentityMeshCacheRecord::kRetryWait);
    EXPECT_GE(rec.retry_at_ms, now_ms() + 1900.0);
    EXPECT_EQ(Block.retry_copy, rec.retry_at_ms);
    EXPECT_EQ(count(u"local identity body generation failed epoch=" + std::u16string(1, u'0' + In.requested_epoch) +
                    u" stage=private-player-body-init-failed attempt=1"),
              1u);
    generate_local_identity_body(Block, In);
    EXPECT_EQ(rec.state, IdentityMeshCacheRecord::kRetryWait);
    rec.private_visuals_component = nullptr;
    rec.retry_at_ms = 0;
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    EXPECT_EQ(rec.attempts, 2);
    EXPECT_EQ(Block.attempt_copy, 2);
    EXPECT_EQ(rec.slot_reset_writes, 22);
    ASSERT_NE(rec.mutable_clone, nullptr);
    EXPECT_TRUE(rec.mutable_clone->GetObjectItem()->IsRootSet());
    EXPECT_TRUE(logged(u" attempt=2 armor=5 class=character-default resetSlots=22 definitionSlots="));
    // The first poll is 100 ms on.
    EXPECT_GE(rec.next_poll_at_ms, now_ms() + 50.0);
    generate_local_identity_body(Block, In);
    EXPECT_EQ(rec.system_queries, 0u);

    // The system does not answer: still pending 29 s on.
    VekSim::set_mutable_mode(VekSim::MutableMode::NoAnswer);
    rec.next_poll_at_ms = 0;
    rec.requested_at_ms -= 29000;
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"mutable-system-query-pending");
    VekSim::set_mutable_mode(VekSim::MutableMode::Normal);

    // The generator outlives the record: a new epoch's start uses it again.
    UObject* generator = rec.private_visuals_component;
    ASSERT_NE(generator, nullptr);
    In.request_refresh(u"prebaked-identity-body-layer");
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    EXPECT_EQ(rec.private_visuals_component, generator);
    EXPECT_EQ(rec.attempts, 1);

    // No armor visual definition, then no visuals component: waiting, no attempt, no failure.
    const std::size_t failures = count(u"local identity body generation failed");
    armor_visual_definition_for_class(armor_class_name(5))->MarkAsGarbage();
    In.request_refresh(u"prebaked-identity-body-layer");
    for (int i = 0; i < 3; ++i) generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"waiting-for-armor-visual-definition");
    visuals->MarkAsGarbage();
    for (int i = 0; i < 3; ++i) generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.private_status, u"waiting-for-local-visuals");
    EXPECT_EQ(rec.state, IdentityMeshCacheRecord::kIdle);
    EXPECT_EQ(rec.attempts, 0);
    EXPECT_EQ(count(u"local identity body generation failed"), failures);
}

// A visual definition that sets none of the 22 Mutable slots: refused for an armor, accepted as
// the default body's (armor 0).
TEST_F(LocalIdentityBody, SlotlessVisualDefinitionIsRefusedForAnArmorOnly) {
    static constexpr std::u16string_view kSlots[] = {u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands",
                                                     u"Belt", u"Bag", u"Pants", u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L",
                                                     u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace", u"Accessories", u"Poncho"};
    for (std::uint8_t armor : {5, 0}) {
        SCOPED_TRACE(armor);
        start_over();
        In.armor = armor;
        assign(11, 13);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied-prebaked");
        Block.armor_at_capture = 3;
        Block.bare_body = nullptr;
        UObject* slotless = armor_visual_definition_for_class(armor_class_name(5));
        ASSERT_NE(slotless, nullptr);
        for (std::u16string_view slot : kSlots) set_string_property(slotless, slot, u"");
        Block.default_visual_definition = slotless;
        generate_local_identity_body(Block, In);
        EXPECT_EQ(Block.private_body.definition_slot_writes, 0);
        EXPECT_EQ(Block.private_status, armor == 0 ? u"private-generation-started" : u"armor-visual-has-no-mutable-slots");
    }
}

// The private clone must take every option of the armor, read each back and read back its head
// option, and the game must take the update; otherwise the start fails and waits.
TEST_F(LocalIdentityBody, APrivateCloneThatRefusesItsOptionsOrUpdateFailsTheStart) {
    const auto text = [](RC::Unreal::UFunction* f, void* parms, const char16_t* name) {
        return std::u16string(E::Parms(f, parms).get<RC::Unreal::FString>(name).View());
    };
    // "*": every option the armor's definition names (not the reset to "None", not the head).
    const auto chosen = [&](const char16_t* parameter, RC::Unreal::UFunction* f, void* parms, bool write) {
        const std::u16string name = text(f, parms, u"ParamName");
        if (std::u16string_view(parameter) != u"*") return name == parameter;
        return name != u"Head" && (!write || text(f, parms, u"SelectedOptionName") != u"None");
    };
    struct Case {
        const char* name;
        const char16_t* parameter;  // null: the update is refused
        bool refuse_write;          // else the read-back names another option
        std::u16string_view status;
    } cases[] = {
        {"one of the armor's options refused", u"*", true, u"body-slot-readback-mismatch"},
        {"the armor's options read back another", u"*", false, u"body-slot-readback-mismatch"},
        {"the head option reads back another", u"Head", false, u"body-slot-readback-mismatch"},
        {"the update refused", nullptr, false, u"private-async-update-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        In.armor = 5;
        assign(11, 13);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied-prebaked");
        Block.armor_at_capture = 3;
        // The functions of this world's instance class.
        UObject* probe = NewObject(E::find_or_create_package(u"/Engine/Transient"),
                                   VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
        RC::Unreal::UFunction* select = probe->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
        RC::Unreal::UFunction* selected = probe->GetFunctionByNameInChain(u"GetIntParameterSelectedOption");
        RC::Unreal::UFunction* update = probe->GetFunctionByNameInChain(u"UpdateSkeletalMeshAsync");
        ASSERT_TRUE(select != nullptr && selected != nullptr && update != nullptr);
        const RC::Unreal::FNativeFunction select_original = select->GetNativeFunction();
        const RC::Unreal::FNativeFunction selected_original = selected->GetNativeFunction();
        int refused = 0;  // only the first of the armor's options is refused
        if (c.parameter != nullptr) {
            select->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
                if (c.refuse_write && chosen(c.parameter, f, parms, true) && refused++ == 0) throw RC::Unreal::FEngineError("option refused");
                select_original(self, parms, f);
            });
            selected->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
                selected_original(self, parms, f);
                if (!c.refuse_write && chosen(c.parameter, f, parms, false))
                    E::Parms(f, parms).set<RC::Unreal::FString>(u"ReturnValue", RC::Unreal::FString(u"Other"));
            });
        } else {
            update->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
        }
        generate_local_identity_body(Block, In);
        select->SetNativeFunction(select_original);
        selected->SetNativeFunction(selected_original);
        update->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        EXPECT_EQ(Block.private_status, c.status);
        EXPECT_EQ(Block.private_body.state, IdentityMeshCacheRecord::kRetryWait);
    }
}

// An authoritative skin is applied to the pawn's own instance only when every option of its
// definition is taken and read back, the head option reads back and the game takes the update.
TEST_F(LocalIdentityBody, AnAuthoritativeSkinNeedsEveryOptionTheHeadAndTheUpdate) {
    const auto text = [](RC::Unreal::UFunction* f, void* parms, const char16_t* name) {
        return std::u16string(E::Parms(f, parms).get<RC::Unreal::FString>(name).View());
    };
    struct Case {
        const char* name;
        int fault;  // 0 an option refused, 1 an option reads back another, 2 the head reads back another, 3 the update refused
        std::u16string_view stage;
    } cases[] = {
        {"an option refused", 0, u"identity-armor-slot-readback-failed"},
        {"an option reads back another", 1, u"identity-armor-slot-readback-failed"},
        {"the head reads back another", 2, u"identity-head-readback-failed"},
        {"the update refused", 3, u"identity-async-update-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        UObject* probe = NewObject(E::find_or_create_package(u"/Engine/Transient"),
                                   VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
        RC::Unreal::UFunction* select = probe->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
        RC::Unreal::UFunction* selected = probe->GetFunctionByNameInChain(u"GetIntParameterSelectedOption");
        RC::Unreal::UFunction* update = probe->GetFunctionByNameInChain(u"UpdateSkeletalMeshAsync");
        ASSERT_TRUE(select != nullptr && selected != nullptr && update != nullptr);
        const RC::Unreal::FNativeFunction select_original = select->GetNativeFunction();
        const RC::Unreal::FNativeFunction selected_original = selected->GetNativeFunction();
        int refused = 0;
        select->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
            if (c.fault == 0 && text(f, parms, u"ParamName") != u"Head" && refused++ == 0) throw RC::Unreal::FEngineError("option refused");
            select_original(self, parms, f);
        });
        selected->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
            selected_original(self, parms, f);
            const bool head = text(f, parms, u"ParamName") == u"Head";
            if ((c.fault == 1 && !head) || (c.fault == 2 && head))
                E::Parms(f, parms).set<RC::Unreal::FString>(u"ReturnValue", RC::Unreal::FString(u"Other"));
        });
        if (c.fault == 3) update->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
        assign(80, 0);
        rebuild();
        select->SetNativeFunction(select_original);
        selected->SetNativeFunction(selected_original);
        update->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        EXPECT_EQ(Block.stage, c.stage);
    }
}

// Once a skin was applied, the pawn's character definition is the skin's: a default definition
// lost after that is not taken from the pawn again; the rebuild waits for it.
TEST_F(LocalIdentityBody, TheDefaultDefinitionIsNotRetakenAfterASkinWasApplied) {
    In.skin_known = true;
    In.skin = 1;
    assign(80, 0);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied");
    ASSERT_EQ(Block.applied_skin, 1);
    ASSERT_NE(Block.default_character_definition, nullptr);
    Block.default_character_definition = nullptr;
    Block.rebuild_needed = true;
    rebuild();
    EXPECT_EQ(Block.default_character_definition, nullptr);
    EXPECT_EQ(Block.stage, u"default-character-definition-pending");
}

// The settle guard: a sample count and a stable count above one and 150 ms since the system
// stopped updating; an update in between starts the settling again.
TEST_F(LocalIdentityBody, PrivateMeshSettlesOnlyWhenEveryCountAgrees) {
    assign(11, 13);
    In.armor = 5;
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    Block.armor_at_capture = 3;
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    IdentityMeshCacheRecord& rec = Block.private_body;
    const auto step = [&] {
        rec.next_poll_at_ms = 0;
        generate_local_identity_body(Block, In);
    };
    step();
    ASSERT_EQ(Block.private_status, u"private-mutable-update-active");
    const std::uint32_t queries = rec.system_queries;
    generate_local_identity_body(Block, In);  // the next poll is 100 ms on
    EXPECT_EQ(rec.system_queries, queries);
    frames(VekSim::kMutableUpdateFrames + 1);
    step();
    ASSERT_EQ(Block.private_status, u"private-mesh-settling");
    EXPECT_EQ(rec.mesh_stable_polls, 1);
    EXPECT_EQ(rec.completion_fence_polls, 1);
    struct Tamper {
        const char* name;
        std::uint16_t stable, samples;
    };
    for (const Tamper& t : {Tamper{"one mesh sighting", 0, 5}, Tamper{"one quiet sample", 5, 0}}) {
        SCOPED_TRACE(t.name);
        rec.mesh_stable_polls = t.stable;
        rec.completion_fence_polls = t.samples;
        rec.quiet_since_ms = now_ms() - 500;
        step();
        EXPECT_EQ(Block.private_status, u"private-mesh-settling");
        EXPECT_EQ(rec.state, IdentityMeshCacheRecord::kGenerating);
    }
    // Updating again (a new mesh to come): the settle timer and both counts start over.
    rec.quiet_since_ms = now_ms() - 500;
    UObject* first_mesh = rec.observed_mesh;
    ASSERT_TRUE(call_ufunction_with_bool_params(rec.mutable_clone, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true));
    step();
    ASSERT_EQ(Block.private_status, u"private-mutable-update-active");
    EXPECT_FALSE(rec.settle_timer_started);
    EXPECT_EQ(rec.mesh_stable_polls, 0);
    EXPECT_EQ(rec.completion_fence_polls, 0);
    frames(VekSim::kMutableUpdateFrames + 1);
    step();
    EXPECT_EQ(Block.private_status, u"private-mesh-settling");
    EXPECT_NE(rec.observed_mesh, first_mesh);
    EXPECT_GE(rec.quiet_since_ms, now_ms() - 50);
    rec.quiet_since_ms -= 200;
    const int generation = Block.identity_generation;
    Block.head_overlay.generation = 7;
    Block.head_overlay.deadline_ms = 1e18;
    step();
    ASSERT_EQ(Block.private_status, u"completed-private-body");
    EXPECT_EQ(Block.identity_generation, generation + 1);
    EXPECT_EQ(Block.head_overlay.generation, 0u);
    const std::u16string committed = u"local identity private body committed epoch=" + std::u16string(1, u'0' + In.requested_epoch) + u" generation=" +
                                     std::u16string(1, u'0' + Block.identity_generation) + u" mesh=" + Block.captured_body_path +
                                     u" baselineMesh=" + Block.baseline_mesh_path;
    EXPECT_EQ(count(committed), 1u);
    EXPECT_EQ(Block.head_overlay.deadline_ms, 0.0);
    EXPECT_NE(Block.baseline_mesh_path, u"");

    // The next epoch: the settled mesh is the identity's baked mesh and is refused.
    In.request_refresh(u"prebaked-identity-body-layer");
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    frames(VekSim::kMutableUpdateFrames + 1);
    step();
    step();
    ASSERT_EQ(Block.private_status, u"private-mesh-settling");
    ASSERT_NE(rec.observed_mesh, nullptr);
    Block.record.prebaked_mesh = rec.observed_mesh;
    rec.quiet_since_ms -= 200;
    step();
    EXPECT_EQ(Block.private_status, u"private-body-mesh-rejected");

    // A ready record whose mesh is gone commits nothing.
    const std::uint64_t committed_epoch = Block.committed_epoch;
    UObject* captured = Block.captured_body;
    rec.state = IdentityMeshCacheRecord::kReady;
    UObject* dead = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    dead->MarkAsGarbage();
    rec.generated_mesh = dead;
    generate_local_identity_body(Block, In);
    EXPECT_EQ(Block.captured_body, captured);
    EXPECT_EQ(Block.committed_epoch, committed_epoch);

    // A quiet instance without a mesh: pending, until 30 s after the start.
    In.request_refresh(u"prebaked-identity-body-layer");
    generate_local_identity_body(Block, In);
    ASSERT_EQ(Block.private_status, u"private-generation-started");
    frames(VekSim::kMutableUpdateFrames + 1);
    E::fields(rec.mutable_clone).set<UObject*>(u"GeneratedMesh", nullptr);
    step();
    EXPECT_EQ(Block.private_status, u"private-generation-pending");
    rec.requested_at_ms -= 31000;
    step();
    EXPECT_EQ(Block.private_status, u"private-generation-timeout");
}

// A Mutable publication's check tells why it is not stable yet; checks are 150 ms apart.
TEST_F(LocalIdentityBody, MutablePublicationCheckWords) {
    struct Case {
        const char* name;
        int setup;  // 0 fits, 1 no source, 2 source gone, 3 no answer, 4 updating, 5 another mesh, 6 identity baked mesh, 7 record's baked mesh
        const char16_t* status;
    };
    const Case cases[] = {
        {"fits", 0, u"body-publication-stabilizing"},
        {"no source", 1, u"body-publication-instance-unreadable"},
        {"source gone", 2, u"body-publication-source-retired"},
        {"no answer", 3, u"body-publication-update-state-unreadable"},
        {"updating", 4, u"body-publication-updating"},
        {"another mesh on the body", 5, u"body-publication-mesh-mismatch"},
        {"identity baked mesh on the body", 6, u"body-publication-mesh-mismatch"},
        {"record's baked mesh on the body", 7, u"body-publication-mesh-mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        assign(80, 0);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied");
        BodyPublication& p = Table.entries[1].publication;
        ASSERT_TRUE(p.pending && p.mutable_source);
        if (c.setup != 4) frames(VekSim::kMutableUpdateFrames + 1);  // else the instance is still updating
        UObject* shown = get_skinned_asset(body());
        UObject* transient = E::find_or_create_package(u"/Engine/Transient");
        switch (c.setup) {
            case 1: p.source = {}; break;
            case 2: {
                UObject* gone = NewObject(transient, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
                p.source = make_verified_object_ref(gone);
                gone->MarkAsGarbage();
                break;
            }
            case 3: VekSim::set_mutable_mode(VekSim::MutableMode::NoAnswer); break;
            case 5: E::fields(body()).set<UObject*>(u"SkinnedAsset", NewObject(transient, VekSim::find_class(u"/Script/Engine.SkeletalMesh"))); break;
            case 6: Block.identity_baked_mesh = shown; break;
            case 7: Block.record.prebaked_mesh = shown; break;
            default: break;
        }
        publish_local_identity_body(Block, In);
        EXPECT_EQ(Table.entries[1].publication_status, c.status);
        EXPECT_TRUE(p.pending);
        EXPECT_GE(p.next_check_ms, now_ms() + 100.0);
        // Within 150 ms nothing is checked again, even when the situation changed.
        VekSim::set_mutable_mode(c.setup == 4 ? VekSim::MutableMode::Normal : VekSim::MutableMode::StuckUpdating);
        publish_local_identity_body(Block, In);
        EXPECT_EQ(Table.entries[1].publication_status, c.status);
        VekSim::set_mutable_mode(VekSim::MutableMode::Normal);
    }
}

// The stable run: the same handle twice at least 150 ms apart; a different handle starts over.
TEST_F(LocalIdentityBody, MutablePublicationNeedsOneMeshStableFor150Ms) {
    assign(80, 0);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied");
    BodyPublication& p = Table.entries[1].publication;
    frames(VekSim::kMutableUpdateFrames + 1);
    publish_local_identity_body(Block, In);
    ASSERT_EQ(Table.entries[1].publication_status, u"body-publication-stabilizing");
    ASSERT_TRUE(p.stable_seen);
    p.next_check_ms = 0;  // checked again at once: the run is not 150 ms long
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.pending);
    // A new identity sequence re-arms the tracker: the run starts over.
    ++In.skin_sequence;
    p.next_check_ms = 0;
    p.first_stable_ms -= 200;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.pending);
    EXPECT_EQ(p.key, p.revision);
    // Another handle than the run's: the run starts again there.
    p.last_handle ^= 1;
    p.next_check_ms = 0;
    p.first_stable_ms -= 200;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.pending);
    EXPECT_GE(p.first_stable_ms, now_ms() - 50);
    p.next_check_ms = 0;
    p.first_stable_ms -= 200;
    publish_local_identity_body(Block, In);
    ASSERT_FALSE(p.pending);
    EXPECT_FALSE(p.awaiting);
    EXPECT_EQ(count(u"stage=body-publication-ready"), 1u);
    // Completed: a later hand-off opens a new revision.
    const std::uint64_t revision = p.revision;
    EXPECT_TRUE(retire_local_customization(Block, In));
    EXPECT_TRUE(p.pending);
    EXPECT_EQ(p.revision, revision + 1);
    EXPECT_TRUE(p.awaiting && p.first_check);
}

// A Mutable publication opened for an authoritative skin completes with the captured game-owned
// body once the identity became a prebaked overlay that matches the inputs; any mismatch of that
// fit keeps it waiting.
TEST_F(LocalIdentityBody, PublicationCompletesWithTheCapturedBodyOfAPrebakedIdentity) {
    struct Case {
        const char* name;
        int tamper;  // 0 none, 1 same sequences, 2 no identity generation, 3 applied armor differs, 4 body not the captured one,
                     // 5 capture of another armor, 6 source gone, 7 source updating again, 8 a generic body preset (75..154)
        bool ready;
    };
    const Case cases[] = {{"fit", 0, true},           {"sequences of the publication", 1, false}, {"no identity generation", 2, false},
                          {"another applied armor", 3, false}, {"body not the captured one", 4, false},  {"capture of another armor", 5, false},
                          {"source gone", 6, true},    {"source updating", 7, false},              {"generic body preset", 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        UObject* game_body = get_skinned_asset(body());
        assign(80, 0);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied");
        frames(VekSim::kMutableUpdateFrames + 1);
        BodyPublication& p = Table.entries[1].publication;
        ASSERT_TRUE(p.mutable_source);
        assign(11, 13);
        rebuild();
        ASSERT_EQ(Block.stage, u"applied-prebaked");
        E::fields(body()).set<UObject*>(u"SkinnedAsset", game_body);
        E::fields(body()).set<UObject*>(u"SkeletalMesh", game_body);
        Block.captured_body = game_body;
        Block.armor_at_capture = 0;
        ASSERT_TRUE(p.pending && p.mutable_source);
        switch (c.tamper) {
            case 1: p.body_head_sequence = In.body_head_sequence; break;
            case 2: Block.identity_generation = 0; break;
            case 3: Block.applied_armor = 4; break;
            case 4: Block.captured_body = Block.record.generated_mesh; break;
            case 5: Block.armor_at_capture = 4; break;
            case 6: {
                UObject* source = nullptr;
                ASSERT_EQ(resolve_tracked_object(p.source, source), 1);
                source->MarkAsGarbage();
                break;
            }
            case 7: {
                UObject* source = nullptr;
                ASSERT_EQ(resolve_tracked_object(p.source, source), 1);
                ASSERT_TRUE(call_ufunction_with_bool_params(source, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true));
                break;
            }
            case 8:
                In.body = Block.applied_body = 80;
                break;
            default: break;
        }
        for (int check = 0; check < 2; ++check) {
            p.next_check_ms = 0;
            p.first_stable_ms -= 200;
            publish_local_identity_body(Block, In);
        }
        EXPECT_EQ(!p.pending, c.ready) << std::string(Table.entries[1].publication_status.begin(), Table.entries[1].publication_status.end());
    }
}

// A plain publication (no Mutable source) completes on the first readable body that is not the
// identity's baked mesh; an unreadable body is looked at again 150 ms later.
TEST_F(LocalIdentityBody, PlainPublicationLooksAgainAfter150Ms) {
    assign(11, 13);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied-prebaked");
    CustomizationEntry& mine = Table.entries[1];
    BodyPublication& p = mine.publication;
    p = BodyPublication{};
    open_body_publication(mine, In.body_head_sequence, In.skin_sequence, true);
    ASSERT_FALSE(p.mutable_source);
    UObject* shown = get_skinned_asset(body());
    Block.identity_baked_mesh = shown;
    publish_local_identity_body(Block, In);
    EXPECT_EQ(mine.publication_status, u"body-publication-live-body-unreadable");
    EXPECT_FALSE(p.first_check);
    EXPECT_TRUE(p.pending);
    Block.identity_baked_mesh = nullptr;
    publish_local_identity_body(Block, In);  // within 150 ms: not looked at
    EXPECT_TRUE(p.pending);
    p.next_check_ms = 0;
    publish_local_identity_body(Block, In);
    EXPECT_FALSE(p.pending);
    EXPECT_EQ(mine.publication_status, u"body-publication-ready");

    // The hand-off before the next body: refused off the game thread; a new revision otherwise,
    // false while the head's slots cannot be given back yet.
    const std::uint64_t revision = p.revision;
    In.on_game_thread = false;
    EXPECT_FALSE(retire_local_customization(Block, In));
    EXPECT_FALSE(p.pending);
    In.on_game_thread = true;
    UObject* loose = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    mine.work[1].component = make_verified_object_ref(loose);  // no mesh: its slots cannot be given back
    mine.work[1].slots.emplace_back();
    EXPECT_FALSE(retire_local_customization(Block, In));
    EXPECT_TRUE(p.pending);
    EXPECT_EQ(p.revision, revision + 1);
    EXPECT_EQ(mine.work[1].slots.size(), 1u);
}

// What gates the pass and the restore: the game thread, the sweep of retired entries every 750 ms,
// a pending identity (no check), a named head without its published layered head (head restore
// deferred), a pending publication (body restore deferred).
TEST_F(LocalIdentityBody, PublicationGatesSweepAndRestoreDeferral) {
    assign(80, 0);
    rebuild();
    ASSERT_EQ(Block.stage, u"applied");
    frames(VekSim::kMutableUpdateFrames + 1);
    CustomizationEntry& mine = Table.entries[1];
    BodyPublication& p = mine.publication;
    // Player 2 left: its entry goes once its head slots are given back.
    CustomizationEntry& left = Table.entries[2];
    left.retired = true;
    UObject* loose = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    left.work[1].component = make_verified_object_ref(loose);  // a component without a mesh: its slots cannot be given back yet
    left.work[1].slots.emplace_back();

    In.on_game_thread = false;
    Table.next_sweep_ms = 0;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(mine.publication_status.empty() || mine.publication_status == u"body-publication-updating");
    EXPECT_EQ(Table.next_sweep_ms, 0.0);
    EXPECT_TRUE(p.first_check);
    In.on_game_thread = true;

    Block.appearance_change_pending = true;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.first_check);  // no check while the identity is pending
    EXPECT_EQ(Table.entries.count(2), 1u);  // the head is not given back yet
    EXPECT_GE(Table.next_sweep_ms, now_ms() + 700);
    EXPECT_TRUE(mine.role_deferred[0]);   // publication pending: body waits
    EXPECT_TRUE(mine.role_deferred[1]);   // identity pending: head waits
    Block.appearance_change_pending = false;

    left.work[1].slots.clear();
    publish_local_identity_body(Block, In);
    EXPECT_EQ(Table.entries.count(2), 1u);  // swept only every 750 ms
    Table.next_sweep_ms = 0;
    publish_local_identity_body(Block, In);
    EXPECT_EQ(Table.entries.count(2), 0u);
    EXPECT_FALSE(p.first_check);

    // Head 0: the head is not held; a named head is held until its layered head is published.
    struct HeadCase {
        const char* name;
        std::uint8_t head;
        bool published;
        std::uint8_t bound_head;
        const char16_t* stage;
        bool held;
    };
    p.pending = false;
    const char16_t* published_word = u"layered-player-body-identity-head";
    for (const HeadCase& h : {HeadCase{"native head", 0, false, 0, u"", false}, HeadCase{"unnamed head 1", 1, false, 0, u"", false},
                              HeadCase{"named head unpublished", 13, false, 0, u"", true},
                              HeadCase{"named head published", 13, true, 13, published_word, false},
                              HeadCase{"overlay of another head", 13, true, 14, published_word, true},
                              HeadCase{"overlay being recreated", 13, true, 13, u"layered-player-body-identity-head-recreating", true}}) {
        SCOPED_TRACE(h.name);
        In.head = h.head;
        Block.head_overlay = IdentityOverlayRecord{};
        if (h.published) {
            Block.head_overlay.overlay = NewObject(In.pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
            Block.head_overlay.handle = make_weak_object_handle(Block.head_overlay.overlay);
            Block.head_overlay.head_index = h.bound_head;
            Block.head_overlay.stage = h.stage;
        }
        mine.role_deferred[0] = mine.role_deferred[1] = false;
        publish_local_identity_body(Block, In);
        EXPECT_FALSE(mine.role_deferred[0]);
        EXPECT_EQ(mine.role_deferred[1], h.held);
    }
    // Without a pawn nothing of the local entry is touched.
    p.pending = true;
    p.first_check = true;
    mine.role_deferred[0] = mine.role_deferred[1] = false;
    UObject* pawn = In.pawn;
    In.pawn = nullptr;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.first_check);
    EXPECT_FALSE(mine.role_deferred[0]);
    In.pawn = pawn;
    // A retired local entry is left alone.
    mine.retired = true;
    p.pending = true;
    p.first_check = true;
    publish_local_identity_body(Block, In);
    EXPECT_TRUE(p.first_check);
}

// The head overlay operation's guards, on a published local overlay: no owner, an identity mesh
// that is the body's own, a change while the next attempt is not due, and an unnamed head (the
// overlay goes).
TEST_F(LocalIdentityBody, HeadOverlayGuards) {
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    ASSERT_EQ(Block.head_overlay.stage, u"layered-player-body-identity-head");
    IdentityOverlayRecord& b = Block.head_overlay;
    UObject* overlay = b.overlay;
    LayerRequest q;
    q.actor = In.pawn;
    q.body = body();
    q.identity_mesh = b.mesh;
    q.head = 13;
    q.generation = b.generation;
    q.class_slot = &Block.component_class;
    q.give_back = [](UObject*) { return true; };
    EXPECT_TRUE(ensure_identity_head_component(b, q));  // unchanged and not due: published

    LayerRequest later = q;
    later.generation = q.generation + 1;
    EXPECT_FALSE(ensure_identity_head_component(b, later));  // a change waits for the next attempt time
    EXPECT_EQ(b.stage, u"layered-player-body-identity-head");

    LayerRequest ownerless = q;
    ownerless.actor = nullptr;
    EXPECT_FALSE(ensure_identity_head_component(b, ownerless));
    EXPECT_EQ(b.stage, u"owner-or-player-body-pending");

    LayerRequest own_mesh = q;
    own_mesh.identity_mesh = get_skinned_asset(body());
    EXPECT_FALSE(ensure_identity_head_component(b, own_mesh));
    EXPECT_EQ(b.stage, u"player-body-or-identity-mesh-pending");
    EXPECT_EQ(b.overlay, overlay);

    LayerRequest unnamed = q;
    unnamed.head = 1;
    EXPECT_TRUE(ensure_identity_head_component(b, unnamed));
    EXPECT_EQ(b.stage, u"native-mutable-head");
    EXPECT_EQ(b.overlay, nullptr);
    EXPECT_FALSE(is_live_object(overlay));
}

// A body mesh as the game dresses it, with the given slot names over two levels of detail.
UObject* dressed_body_mesh(std::initializer_list<const char16_t*> names) {
    UObject* mesh = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    E::fields(mesh).set<int32>(u"LODCount", 2);
    auto& array = E::fields(mesh).ref<FScriptArray>(u"Materials");
    array.Add(static_cast<int32>(names.size()), 16);
    int32 i = 0;
    for (const char16_t* n : names) {
        FName name(n);
        std::memset(static_cast<uint8*>(array.GetData()) + 16 * i, 0, 8);
        std::memcpy(static_cast<uint8*>(array.GetData()) + 16 * i + 8, &name, 8);
        ++i;
    }
    return mesh;
}

// Puts a function of the simulated engine back as it was when the scope ends.
struct NativeSwap {
    RC::Unreal::UFunction* function;
    RC::Unreal::FNativeFunction original;
    NativeSwap(RC::Unreal::UFunction* f, RC::Unreal::FNativeFunction replacement) : function(f), original(f->GetNativeFunction()) {
        function->SetNativeFunction(std::move(replacement));
    }
    ~NativeSwap() { function->SetNativeFunction(original); }
};

// A published head overlay is re-asserted no sooner than every 750 ms; when the game swaps the
// body's mesh or puts a new body component under it, the old body's hidden head sections are
// shown again and the new body's hidden instead.
TEST_F(LocalIdentityBody, HeadOverlayFollowsABodyChangeInPlace) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(10000);
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    IdentityOverlayRecord& b = Block.head_overlay;
    ASSERT_EQ(b.stage, u"layered-player-body-identity-head");
    UObject* overlay = b.overlay;
    UObject* old_body = body();
    const auto shown = [](UObject* component, int32 section) {
        return is_material_section_shown(component, section, 0) == true && is_material_section_shown(component, section, 1) == true;
    };
    // The game's body: Head, Torso, Legs, Eyes; the head sections are hidden under the overlay.
    ASSERT_TRUE(b.hidden_sections.lods[0].test(0));
    ASSERT_FALSE(shown(old_body, 0));
    LayerRequest q;
    q.actor = In.pawn;
    q.body = old_body;
    q.identity_mesh = b.mesh;
    q.head = 13;
    q.generation = b.generation;
    q.class_slot = &Block.component_class;
    q.give_back = [](UObject*) { return true; };
    const double published = b.deadline_ms;
    ASSERT_EQ(published, now_ms() + 750);
    clock.advance_ms(700);
    EXPECT_TRUE(ensure_identity_head_component(b, q));
    EXPECT_EQ(b.deadline_ms, published) << "not re-asserted within 750 ms";
    clock.advance_ms(100);
    EXPECT_TRUE(ensure_identity_head_component(b, q));
    EXPECT_EQ(b.deadline_ms, now_ms() + 750) << "re-asserted, next in 750 ms";

    // The game swaps the body's mesh: its head slot is now section 1.
    UObject* dressed = dressed_body_mesh({u"Torso", u"Head_01", u"Legs"});
    E::fields(old_body).set<UObject*>(u"SkinnedAsset", dressed);
    E::fields(old_body).set<UObject*>(u"SkeletalMesh", dressed);
    clock.advance_ms(800);
    EXPECT_TRUE(ensure_identity_head_component(b, q));
    EXPECT_EQ(b.stage, u"layered-player-body-identity-head");
    EXPECT_EQ(b.overlay, overlay);
    EXPECT_EQ(b.parent_asset, dressed);
    EXPECT_TRUE(shown(old_body, 0));
    EXPECT_FALSE(shown(old_body, 1));
    EXPECT_TRUE(shown(old_body, 2));
    EXPECT_EQ(b.hidden_sections.lods[0].to_ulong(), 0b10ul);

    // A new body component while the old one lives: the old one gets its sections back.
    UObject* new_body = VekSim::create_component(In.pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"OtherBody");
    ASSERT_TRUE(set_skeletal_mesh_asset(new_body, dressed_body_mesh({u"Head_01", u"Torso"})));
    LayerRequest moved = q;
    moved.body = new_body;
    clock.advance_ms(800);
    EXPECT_TRUE(ensure_identity_head_component(b, moved));
    EXPECT_EQ(b.parent, new_body);
    EXPECT_TRUE(shown(old_body, 1));
    EXPECT_FALSE(shown(new_body, 0));
    EXPECT_TRUE(shown(new_body, 1));
    EXPECT_EQ(b.hidden_sections.lods[0].to_ulong(), 0b1ul);

    // A body showing the overlay's own mesh is not rebound to.
    E::fields(new_body).set<UObject*>(u"SkinnedAsset", b.mesh);
    E::fields(new_body).set<UObject*>(u"SkeletalMesh", b.mesh);
    b.stage = u"layered-player-body-identity-head-repairing-in-place";
    b.deadline_ms = 0;
    EXPECT_FALSE(repair_layered_identity_head(b, moved));
    EXPECT_EQ(b.stage, u"layered-player-body-identity-head-repairing-in-place");

    // Only a body component that is gone loses its section mask without calls.
    HiddenSectionSet mask;
    mask.lods[0].set(1);
    EXPECT_FALSE(forget_dead_body_section_mask(old_body, mask));
    EXPECT_TRUE(mask.any());
    EXPECT_FALSE(forget_dead_body_section_mask(nullptr, mask));
    EXPECT_TRUE(mask.any());
    UObject* gone = VekSim::create_component(In.pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"GoneBody");
    gone->MarkAsGarbage();
    EXPECT_TRUE(forget_dead_body_section_mask(gone, mask));
    EXPECT_FALSE(mask.any());
}

// A new overlay that fails its setup is removed again and the body keeps its head; creation is
// tried again no sooner than 500 ms later.
TEST_F(LocalIdentityBody, AFailedNewHeadOverlayLeavesNothingAndWaits) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(10000);
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    IdentityOverlayRecord& b = Block.head_overlay;
    ASSERT_EQ(b.stage, u"layered-player-body-identity-head");
    LayerRequest q;
    q.actor = In.pawn;
    q.body = body();
    q.identity_mesh = dressed_body_mesh({u"Head", u"Torso"});  // another identity mesh: a new overlay
    q.head = 13;
    q.generation = b.generation;
    q.class_slot = &Block.component_class;
    q.give_back = [](UObject*) { return true; };

    UObject* created = nullptr;
    int adds = 0;
    bool refuse_add = false;
    RC::Unreal::UFunction* add = In.pawn->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    NativeSwap add_swap(add, [&, original = add->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++adds;
        if (refuse_add) return;
        original(self, parms, function);
        created = E::Parms(function, parms).get<UObject*>(u"ReturnValue");
    });
    // The attach call answers but does not attach: only the final read-back notices.
    RC::Unreal::UFunction* attach = b.overlay->GetFunctionByNameInChain(u"K2_AttachToComponent");
    ASSERT_NE(attach, nullptr);
    NativeSwap attach_swap(attach, [](UObject*, void*, RC::Unreal::UFunction*) {});

    clock.advance_ms(1000);
    EXPECT_FALSE(ensure_identity_head_component(b, q));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(b.stage, u"identity-head-publication-transaction-failed");
    EXPECT_FALSE(is_live_object(created));
    EXPECT_EQ(b.overlay, nullptr);
    EXPECT_EQ(is_material_section_shown(body(), 0, 0), true);  // the body keeps its head
    EXPECT_FALSE(b.hidden_sections.any());
    const int tried = adds;
    clock.advance_ms(400);
    EXPECT_FALSE(ensure_identity_head_component(b, q));
    EXPECT_EQ(adds, tried);

    // The actor refuses the component: the next try waits 500 ms as well.
    refuse_add = true;
    clock.advance_ms(200);
    EXPECT_FALSE(ensure_identity_head_component(b, q));
    EXPECT_EQ(b.stage, u"component-create-failed");
    EXPECT_EQ(adds, tried + 1);
    clock.advance_ms(400);
    EXPECT_FALSE(ensure_identity_head_component(b, q));
    EXPECT_EQ(adds, tried + 1);
    clock.advance_ms(200);
    EXPECT_FALSE(ensure_identity_head_component(b, q));
    EXPECT_EQ(adds, tried + 2);
}

// A new armor layer that fails its read-back is removed at once: the component destroyed, the
// binding cleared, the base's sections shown; creation is tried again no sooner than 500 ms later.
TEST_F(LocalIdentityBody, AFailedArmorLayerIsUndoneAndWaits) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(10000);
    UObject* base = body();
    UObject* base_mesh = dressed_body_mesh({u"Head_01", u"Torso"});
    E::fields(base).set<UObject*>(u"SkinnedAsset", base_mesh);
    E::fields(base).set<UObject*>(u"SkeletalMesh", base_mesh);
    IdentityOverlayRecord b;
    LayerRequest q;
    q.actor = In.pawn;
    q.body = base;
    q.identity_mesh = dressed_body_mesh({u"Head_01", u"Torso", u"Legs"});
    q.head = 13;
    q.generation = 5;
    q.class_slot = &Block.component_class;
    q.label = u"test armor layer";
    q.give_back = [](UObject*) { return true; };
    int adds = 0;
    UObject* created = nullptr;
    RC::Unreal::UFunction* add = In.pawn->GetFunctionByNameInChain(u"AddComponentByClass");
    ASSERT_NE(add, nullptr);
    NativeSwap add_swap(add, [&, original = add->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* function) {
        ++adds;
        original(self, parms, function);
        created = E::Parms(function, parms).get<UObject*>(u"ReturnValue");
    });
    EXPECT_FALSE(ensure_identity_armor_layer(b, q));
    EXPECT_EQ(adds, 1);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(b.stage, u"component-readback-failed");
    EXPECT_FALSE(is_live_object(created));
    EXPECT_EQ(b.overlay, nullptr);
    EXPECT_EQ(b.handle, 0u);
    EXPECT_EQ(b.mesh, nullptr);
    EXPECT_EQ(b.parent, nullptr);
    EXPECT_EQ(b.head_index, 255);
    EXPECT_EQ(is_material_section_shown(base, 1, 0), true);
    clock.advance_ms(400);
    EXPECT_FALSE(ensure_identity_armor_layer(b, q));
    EXPECT_EQ(adds, 1) << "creation waits 500 ms";
    clock.advance_ms(200);
    EXPECT_FALSE(ensure_identity_armor_layer(b, q));
    EXPECT_EQ(adds, 2);
}

// The follower counts as published only when it reads back visible and not hidden.
TEST_F(LocalIdentityBody, AFollowerThatStaysHiddenIsNotPublished) {
    UObject* follower = VekSim::create_component(In.pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"Follower");
    ASSERT_TRUE(publish_layered_head_follower(follower, body(), u"test follower"));
    RC::Unreal::UFunction* hide = follower->GetFunctionByNameInChain(u"SetHiddenInGame");
    ASSERT_NE(hide, nullptr);
    NativeSwap swap(hide, [](UObject* self, void*, RC::Unreal::UFunction*) { E::fields(self).set_bool(u"bHiddenInGame", true); });
    EXPECT_FALSE(publish_layered_head_follower(follower, body(), u"test follower"));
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

// A published named head through an armor change: the overlay follows the body the game shows,
// waits (with the reason as its status) while the body shows the identity mesh, and reports why
// when it is lost; an unreadable handle stops the pass.
TEST_F(LocalIdentityBody, NamedHeadOverlayIsKeptThroughAnArmorChange) {
    assign(11, 13);
    rebuild();
    IdentityOverlayRecord& b = Block.head_overlay;
    update_local_identity_head_visual(Block, In);
    ASSERT_EQ(b.stage, u"layered-player-body-identity-head");
    UObject* overlay = b.overlay;
    UObject* identity = b.mesh;
    UObject* game_body = get_skinned_asset(body());
    // A body mesh as the game dresses it: a head, a torso and hair slot over two levels of detail.
    const auto new_mesh = [] {
        UObject* mesh = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
        E::fields(mesh).set<int32>(u"LODCount", 2);
        auto& array = E::fields(mesh).ref<FScriptArray>(u"Materials");
        const char16_t* names[] = {u"Head_01", u"Body", u"Hair"};
        array.Add(3, 16);
        for (int32 i = 0; i < 3; ++i) {
            FName name(names[i]);
            std::memset(static_cast<uint8*>(array.GetData()) + 16 * i, 0, 8);
            std::memcpy(static_cast<uint8*>(array.GetData()) + 16 * i + 8, &name, 8);
        }
        return mesh;
    };
    const auto show = [this](UObject* mesh) {
        E::fields(body()).set<UObject*>(u"SkinnedAsset", mesh);
        E::fields(body()).set<UObject*>(u"SkeletalMesh", mesh);
    };

    // An unreadable handle: nothing else is looked at this tick, ready or not.
    const WeakObjectHandle kept = b.handle;
    for (std::uint8_t armor : {std::uint8_t{0}, std::uint8_t{4}}) {
        SCOPED_TRACE(int(armor));
        In.armor = armor;
        b.handle = (WeakObjectHandle{0x80000000u} << 32) | 1u;
        b.deadline_ms = 0;
        show(new_mesh());
        update_local_identity_head_visual(Block, In);
        EXPECT_EQ(b.stage, u"identity-head-lifetime-readback-pending");
        EXPECT_EQ(b.parent_asset, game_body);
    }
    In.armor = 0;
    b.handle = kept;
    show(game_body);

    // Each reason the identity is not ready for the current body: the overlay follows the body the
    // game shows, with the bound generation when the identity has none.
    struct NotReady {
        const char* name;
        void (*set)(LocalIdentityBlock&, LocalIdentityInputs&);
    } not_ready[] = {
        {"another armor", [](LocalIdentityBlock&, LocalIdentityInputs& in) { in.armor = 4; }},
        {"another stage word", [](LocalIdentityBlock& k, LocalIdentityInputs&) { k.record.stage = u"applied"; }},
        {"record not ready", [](LocalIdentityBlock& k, LocalIdentityInputs&) { k.record.state = 1; }},
        {"no generation", [](LocalIdentityBlock& k, LocalIdentityInputs&) { k.identity_generation = 0; }},
        {"another body", [](LocalIdentityBlock& k, LocalIdentityInputs&) { k.applied_body = 12; }},
    };
    for (const NotReady& c : not_ready) {
        SCOPED_TRACE(c.name);
        const auto saved_state = Block.record.state;
        const std::u16string saved_stage = Block.record.stage;
        const auto saved_generation = Block.identity_generation;
        const auto saved_body = Block.applied_body;
        c.set(Block, In);
        const std::uint32_t generation = Block.identity_generation != 0 ? static_cast<std::uint32_t>(Block.identity_generation) : 7u;
        b.generation = 7;
        b.deadline_ms = 0;
        UObject* dressed = new_mesh();
        show(dressed);
        update_local_identity_head_visual(Block, In);
        EXPECT_EQ(b.overlay, overlay);
        EXPECT_EQ(b.parent_asset, dressed);
        EXPECT_EQ(b.generation, generation);
        EXPECT_EQ(get_skinned_asset(overlay), identity);
        EXPECT_EQ(b.stage, u"layered-player-body-identity-head");

        // The body shows the identity mesh: the overlay waits for the armor, asked again next tick.
        show(identity);
        MainLog.clear();
        for (int i = 0; i < 2; ++i) {
            b.deadline_ms = 5e18;
            update_local_identity_head_visual(Block, In);
            EXPECT_EQ(b.stage, u"layered-player-body-identity-head-waiting-for-armor");
            EXPECT_EQ(b.deadline_ms, 0.0);
        }
        EXPECT_EQ(b.overlay, overlay);
        EXPECT_EQ(b.parent_asset, dressed);
        EXPECT_EQ(count(u"local named identity overlay retained during armor transition"), 1u);
        Block.record.state = saved_state;
        Block.record.stage = saved_stage;
        Block.identity_generation = saved_generation;
        Block.applied_body = saved_body;
        In.armor = 0;
        show(game_body);
        b.deadline_ms = 0;
        update_local_identity_head_visual(Block, In);
        ASSERT_EQ(b.parent_asset, game_body);
    }

    // Ready, but the body shows the identity mesh: the overlay waits for the game's body.
    show(identity);
    update_local_identity_head_visual(Block, In);
    EXPECT_EQ(b.stage, u"layered-player-body-identity-head-waiting-for-player-body");
    EXPECT_EQ(b.overlay, overlay);

    // Another named head before its identity is ready: the overlay (not intact for it) is rebound in
    // place to the body the game shows.
    std::uint8_t other = 0;
    for (std::uint8_t h = 3; h <= 76 && other == 0; ++h)
        if (h != 13 && is_named_identity_head(h)) other = h;
    ASSERT_NE(other, 0);
    In.head = other;
    UObject* dressed = new_mesh();
    show(dressed);
    b.deadline_ms = 0;
    MainLog.clear();
    update_local_identity_head_visual(Block, In);
    EXPECT_EQ(b.overlay, overlay);
    EXPECT_EQ(b.parent_asset, dressed);
    EXPECT_EQ(count(u"local pending identity body rebind: layered-player-body-identity-head"), 1u);

    // The overlay is gone: not ready waits for the identity, ready for the game's body; each
    // logged once.
    In.head = 13;
    overlay->MarkAsGarbage();
    MainLog.clear();
    In.armor = 4;
    for (int i = 0; i < 2; ++i) update_local_identity_head_visual(Block, In);
    EXPECT_EQ(b.stage, u"waiting-for-mutable-identity");
    EXPECT_EQ(count(u"local single-mesh identity: waiting-for-mutable-identity"), 1u);
    In.armor = 0;
    show(identity);
    for (int i = 0; i < 2; ++i) update_local_identity_head_visual(Block, In);
    EXPECT_EQ(b.stage, u"waiting-for-player-body-base");
    EXPECT_EQ(count(u"local named identity waiting for game-owned player body"), 1u);
}

// The head overlay's give-back of the head's customization slots: only the slots of the given
// component (or of one that is gone, whichever overlay is removed) are given back; slots of another
// live component are left alone.
TEST_F(LocalIdentityBody, HeadGiveBackRetiresOnlyTheGivenComponentsSlots) {
    const auto component = [] {
        return NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    };
    UObject* overlay = component();  // no mesh: slots owned here cannot be given back yet
    UObject* other = component();
    UObject* gone = component();
    UObject* gone_elsewhere = component();
    struct Case {
        const char* name;
        bool with_table;
        bool with_entry;
        UObject* owner;  // the work's component (null: none)
        bool slot;       // one slot owned there
        bool result;
        bool slots_left;
    } cases[] = {
        {"no table", false, false, nullptr, false, true, false},
        {"no entry", true, false, nullptr, false, true, false},
        {"nothing owned", true, true, nullptr, false, true, false},
        {"nothing owned on the overlay", true, true, overlay, false, true, false},
        {"slots of another component", true, true, other, true, true, true},
        {"slots of the overlay, not given back yet", true, true, overlay, true, false, true},
        {"slots of a component that is gone", true, true, gone, true, true, false},
        {"slots of a component that is gone, another overlay removed", true, true, gone_elsewhere, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table.entries.clear();
        if (c.with_entry) {
            CustomizationEntry& entry = Table.entries[1];
            entry.role_dirty[1] = false;
            entry.head_result = true;
            if (c.owner != nullptr) entry.work[1].component = make_verified_object_ref(c.owner);
            if (c.slot) entry.work[1].slots.emplace_back();
        }
        if (c.owner == gone || c.owner == gone_elsewhere) c.owner->MarkAsGarbage();
        EXPECT_EQ(retire_head_customization_ownership(c.with_table ? &Table : nullptr, 1, c.owner == gone ? gone : overlay), c.result);
        if (!c.with_entry) continue;
        const CustomizationEntry& entry = Table.entries[1];
        EXPECT_EQ(!entry.work[1].slots.empty(), c.slots_left);
        // A give-back that ran asks for a new head pass.
        const bool retired = c.slot && !c.slots_left;
        EXPECT_EQ(entry.role_dirty[1], retired);
        EXPECT_EQ(entry.head_result, !retired);
    }
    // A component reference that cannot be read (a negative serial) gives nothing back and waits.
    Table.entries.clear();
    CustomizationEntry& entry = Table.entries[1];
    entry.work[1].component.handle = (std::uint64_t{0x80000000u} << 32) | 1u;
    entry.work[1].slots.emplace_back();
    EXPECT_FALSE(retire_head_customization_ownership(&Table, 1, overlay));
    EXPECT_EQ(entry.work[1].slots.size(), 1u);
}

// The local hand-off before a new body asks both roles to be worked again from scratch.
TEST_F(LocalIdentityBody, LocalHandOffResetsBothRoles) {
    CustomizationEntry& entry = Table.entries[1];
    entry.status = u"applied";
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.body_result = entry.head_result = true;
    EXPECT_TRUE(retire_local_customization(Block, In));
    EXPECT_TRUE(entry.status.empty());
    EXPECT_TRUE(entry.role_dirty[0]);
    EXPECT_TRUE(entry.role_dirty[1]);
    EXPECT_FALSE(entry.body_result);
    EXPECT_FALSE(entry.head_result);
    EXPECT_TRUE(entry.publication.pending);
    Table.entries.clear();
    EXPECT_TRUE(retire_local_customization(Block, In)) << "nothing to hand over";
}

// The local overlay's give-back is refused off the game thread: the overlay is not removed then.
TEST_F(LocalIdentityBody, HeadOverlayIsNotRemovedOffTheGameThread) {
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    UObject* overlay = Block.head_overlay.overlay;
    ASSERT_TRUE(is_live_object(overlay));
    In.head = 1;
    In.on_game_thread = false;
    update_local_identity_head_visual(Block, In);
    EXPECT_TRUE(is_live_object(overlay));
    EXPECT_EQ(Block.head_overlay.stage, u"customization-head-retirement-pending");
    In.on_game_thread = true;
    Block.head_overlay.deadline_ms = 0;
    update_local_identity_head_visual(Block, In);
    EXPECT_FALSE(is_live_object(overlay));
    EXPECT_EQ(Block.head_overlay.stage, u"native-mutable-head");
}

// Unnamed heads: while the identity is being rebuilt the overlay is left alone; then it goes.
TEST_F(LocalIdentityBody, UnnamedHeadWaitsForTheRebuildBeforeTheOverlayGoes) {
    assign(11, 13);
    rebuild();
    update_local_identity_head_visual(Block, In);
    UObject* overlay = Block.head_overlay.overlay;
    ASSERT_TRUE(is_live_object(overlay));
    In.head = 1;
    for (int pending = 0; pending < 2; ++pending) {
        Block.rebuild_needed = pending == 0;
        Block.appearance_change_pending = pending == 1;
        update_local_identity_head_visual(Block, In);
        EXPECT_EQ(Block.head_overlay.stage, u"default-head-preparation-pending");
        EXPECT_TRUE(is_live_object(overlay));
    }
    Block.rebuild_needed = Block.appearance_change_pending = false;
    update_local_identity_head_visual(Block, In);
    EXPECT_EQ(Block.head_overlay.stage, u"native-mutable-head");
    EXPECT_FALSE(is_live_object(overlay));
}

}  // namespace
