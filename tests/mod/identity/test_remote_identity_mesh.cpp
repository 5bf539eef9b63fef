// A remote player's identity mesh on the simulated game's customizable-character system: how long
// a generation may take and how often one identity key is tried.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

namespace {

// Holds what one remote player's mesh needs between passes. Record carries the player's indices,
// gates and one cache slot per armor, and Context lends the pass the local pawn and the shared
// Cache. The cases call update_remote_identity_mesh repeatedly on the same Record and read its
// stage word to see how far the generation got.
class RemoteIdentityMesh : public ::testing::Test {
protected:
    // Context only borrows the pawn from World and the address of Cache, so the map must be loaded
    // before the pawn is asked for. The record starts out known and dirty with armor 0, body 80
    // and head 0, which the cases rely on unless they change an index themselves.
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Context.player_id = 2;
        Context.local_pawn = World->pawn();
        Context.cache = &Cache;
        Record.remote_known = true;
        Record.dirty = true;
        Record.remote_armor_catalog_index = 0;
        Record.remote_player_appearance_known = true;
        Record.remote_body_catalog_index = 80;  // a generic face
        Record.remote_head_catalog_index = 0;
    }
    // The mode is set by a free function rather than on World, and SetUp does not touch it, so a
    // mode chosen by one case could otherwise carry over into the next.
    void TearDown() override { VekSim::set_mutable_mode(VekSim::MutableMode::Normal); }
    // The cache is indexed by armor catalog index, and this is the slot of armor 0 that SetUp
    // picks. It stays slot 0 after a case moves the record to another armor.
    IdentityMeshCacheRecord& entry() { return Record.identity_mesh_cache[0]; }
    // One pass now, with the 200 ms pass gate and the 100 ms poll gate open.
    void pass() {
        // Both gates are absolute times, so zero makes them due at once. Opening only one of them
        // would leave the pass or its poll waiting.
        Record.appearance_retry_at_ms = 0;
        entry().next_poll_at_ms = 0;
        update_remote_identity_mesh(Record, Context);
    }
    // Advances the simulated game at 60 frames a second, so 10 frames are about 167 ms of game
    // time. A case with a fake clock moves that clock separately.
    void frames(int n) {
        for (int i = 0; i < n; ++i) World->tick(1.0f / 60.0f);
    }

    // Declared first and therefore destroyed last, after the record and context that point at its
    // objects.
    std::unique_ptr<VekSim::SimWorld> World;
    RemoteGenerationCache Cache;
    RemoteIdentityContext Context;
    RemoteIdentityState Record;
};

// A clone the system keeps reporting as updating is waited for without a time limit.
TEST_F(RemoteIdentityMesh, AnUpdatingCloneNeverTimesOut) {
    VekSim::set_mutable_mode(VekSim::MutableMode::StuckUpdating);
    pass();
    ASSERT_EQ(Record.stage, u"mutable-generation-started");
    frames(10);
    pass();
    EXPECT_EQ(Record.stage, u"mutable-update-active");
    // Moving the start back stands in for waiting. The 600 000 ms are twenty times the 30 s limit
    // that applies to an unanswered query or a missing mesh, so a limit of that kind would show
    // here.
    entry().requested_at_ms -= 10 * 60 * 1000.0;
    pass();
    EXPECT_EQ(Record.stage, u"mutable-update-active");
    EXPECT_EQ(entry().state, IdentityMeshCacheRecord::kGenerating);
    EXPECT_EQ(Record.resolve_failures, 0u);
}

// Two failed attempts per identity key; then the record waits until a new key resets it.
TEST_F(RemoteIdentityMesh, TwoAttemptsPerIdentityKey) {
    VekSim::set_mutable_mode(VekSim::MutableMode::NoAnswer);
    // One round is a whole failed attempt: start, unanswered query, timeout, retry wait. The round
    // ends with the wait run out, so the next pass begins the second attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        pass();
        ASSERT_EQ(Record.stage, u"mutable-generation-started");
        // The attempt is counted when it starts, not when it fails.
        EXPECT_EQ(entry().attempts, attempt);
        pass();
        EXPECT_EQ(Record.stage, u"mutable-system-query-pending");
        entry().requested_at_ms -= 25000;
        pass();
        EXPECT_EQ(Record.stage, u"mutable-system-query-pending") << "an unanswered query waits 30 s";
        // 25 000 and 6 000 ms together put the start 31 s back, just over the 30 s limit that the
        // pass before was still within.
        entry().requested_at_ms -= 6000;
        pass();
        EXPECT_EQ(Record.stage, u"mutable-system-query-timeout");
        pass();
        EXPECT_EQ(Record.stage, u"mutable-generation-retry-wait");  // 2 s not over
        // Takes the retry time 1 ms further back than the 2 s wait, so the wait is over without
        // any real time passing.
        entry().retry_at_ms -= 2001;
    }
    // With both attempts spent, the retry time no longer matters: it is moved back ten minutes
    // after each pass and still no attempt starts. The stage word is the same as in an ordinary
    // wait, so only the attempt count tells the two apart.
    for (int i = 0; i < 3; ++i) {
        pass();
        EXPECT_EQ(Record.stage, u"mutable-generation-retry-wait");
        entry().retry_at_ms -= 600000;
    }
    EXPECT_EQ(entry().attempts, 2);
    EXPECT_EQ(Record.mutable_generation, 2u);

    // New body and head indices reset the records: a fresh key starts with one attempt.
    VekSim::set_mutable_mode(VekSim::MutableMode::Normal);
    std::uint8_t body_head[28] = {'Q', 'A', 'V', 'O', 38, 0, 54, 2, 0, 0, 0, 7};
    body_head[23] = 81;
    body_head[26] = 5;
    // The change has to be accepted, because otherwise the pass below would meet the spent key
    // again and report the retry wait. The 2 is the player id that SetUp gives the context.
    ASSERT_TRUE(apply_remote_body_head_change(Record, 2, body_head));
    pass();
    EXPECT_EQ(Record.stage, u"mutable-generation-started");
    EXPECT_EQ(entry().attempts, 1);
}

// A generated mesh is published with its indices, woken appearance pass and line; each armor keeps
// its own record, so going back to an armor is served from the cache; a dead published mesh is
// published again; a new skin is a new key; armor above 24 is refused.
TEST_F(RemoteIdentityMesh, MeshesArePublishedAndKeptPerArmorAndKey) {
    // A fake clock lets the 100 ms and 200 ms gates be checked just before and just after they
    // open, which moving the stored times back cannot show as exactly.
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(10000);
    std::vector<std::u16string> log;
    set_main_log_sink([&](std::u16string_view line) { log.emplace_back(line); });
    // Looks for a piece of text inside the lines, so the expectations need to name only the part
    // that matters.
    const auto logged = [&](std::u16string_view text) {
        for (const auto& line : log)
            if (line.find(text) != std::u16string::npos) return true;
        return false;
    };
    // Passes 100 ms apart (the pass gate opened) with a frame each, until the mesh is published.
    const auto until_published = [&] {
        // A stage left at asset-ready by the armor before would end the loop before its first
        // pass.
        Record.stage.clear();
        // The bound of 400 passes at 100 ms is 40 s of clock time, longer than the 30 s limits. A
        // mesh that does not arrive therefore ends the loop, and the check after it fails instead
        // of the test hanging.
        for (int i = 0; i < 400 && Record.stage != u"asset-ready"; ++i) {
            clock.advance_ms(100);
            frames(1);
            Record.appearance_retry_at_ms = 0;
            update_remote_identity_mesh(Record, Context);
        }
    };
    // Both fields get values the code has to overwrite: the ready index is cleared when the
    // generation starts, and the appearance time drops to zero when the mesh is published. Left at
    // their defaults, the checks could pass without anything having been written.
    Record.mutable_ready_catalog_index = 7;
    Record.appearance_pass_at_ms = 12345;
    update_remote_identity_mesh(Record, Context);
    ASSERT_EQ(Record.stage, u"mutable-generation-started");
    EXPECT_EQ(Record.resolve_attempts, 1u);
    EXPECT_EQ(Record.mutable_ready_catalog_index, kNoCatalogIndex);
    EXPECT_EQ(entry().next_poll_at_ms, now_ms() + 100) << "the first poll 100 ms after the start";
    // The same number as the clothing slots listed in kSlots further down.
    EXPECT_EQ(entry().slot_reset_writes, 22);
    // Head index 0 stands for the preset Head_01, and the value is what the clone reported back.
    EXPECT_EQ(entry().readback_head_option, u"Head_01");
    EXPECT_TRUE(logged(u"class=character-default"));
    // The clock has not moved since the last pass, so the closed pass gate must make this call do
    // nothing.
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(Record.resolve_attempts, 1u) << "the next pass no sooner than 200 ms";
    // The pass gate is opened by hand here, which leaves the poll gate as the only thing that can
    // hold the query back at 50 ms.
    clock.advance_ms(50);
    Record.appearance_retry_at_ms = 0;
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(entry().system_queries, 0u) << "no poll within 100 ms";
    // 50 and 60 ms make 110 ms since the start, so the poll gate is open and the first query goes
    // out.
    clock.advance_ms(60);
    Record.appearance_retry_at_ms = 0;
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(entry().system_queries, 1u);

    // The poll that finds the mesh ready publishes it in the same pass.
    for (int i = 0; i < 400 && entry().state != IdentityMeshCacheRecord::kReady; ++i) {
        // The clock opens the poll gate while the frame lets the simulated system work on the
        // clone, so both have to move for the generation to finish.
        clock.advance_ms(100);
        frames(1);
        Record.appearance_retry_at_ms = 0;
        update_remote_identity_mesh(Record, Context);
    }
    ASSERT_EQ(entry().state, IdentityMeshCacheRecord::kReady);
    ASSERT_EQ(Record.stage, u"asset-ready");
    UObject* first = entry().generated_mesh;
    ASSERT_TRUE(is_live_object(first));
    // Being in the root set keeps the cached mesh from garbage collection even while the player
    // wears another armor and nothing else refers to it.
    EXPECT_TRUE(first->GetObjectItem()->IsRootSet());
    EXPECT_EQ(Record.appearance_asset, first);
    EXPECT_EQ(Record.resolved_catalog_index, 0);
    EXPECT_EQ(Record.resolved_body_catalog_index, 80);
    EXPECT_EQ(Record.resolved_head_catalog_index, 0);
    // Zero makes the appearance pass due at once, so the new mesh does not wait for the time set
    // above.
    EXPECT_EQ(Record.appearance_pass_at_ms, 0.0);
    EXPECT_TRUE(logged(u"remote armor asset ready: " + Record.asset_path));
    // A mesh is published only after it has stayed the same for 150 ms. With polls 100 ms apart,
    // one unchanged poll is not enough.
    EXPECT_GE(now_ms() - entry().quiet_since_ms, 150.0);
    EXPECT_EQ(Record.resolve_failures, 0u);

    // Another armor: its own generation with its options read back.
    Record.remote_armor_catalog_index = 3;
    until_published();
    // Slot 3 is filled while slot 0 keeps its finished mesh, which the return to armor 0 below
    // depends on.
    IdentityMeshCacheRecord& dressed = Record.identity_mesh_cache[3];
    ASSERT_EQ(Record.stage, u"asset-ready");
    EXPECT_EQ(Record.appearance_asset, dressed.generated_mesh);
    // Rules out that the next comparison succeeds merely because both strings are empty.
    EXPECT_FALSE(dressed.requested_armor_option.empty());
    EXPECT_EQ(dressed.readback_armor_option, dressed.requested_armor_option);
    // Remembered so that the way back to armor 0 can be shown to submit nothing new.
    const std::uint32_t generations = Record.mutable_generation;

    // Back to the first armor: from the cache, without a generation.
    Record.remote_armor_catalog_index = 0;
    // Exactly the length of the pass gate, so the pass runs without the gate being opened by hand.
    clock.advance_ms(200);
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(Record.stage, u"asset-ready");
    EXPECT_EQ(Record.appearance_asset, first);
    EXPECT_EQ(Record.resolved_catalog_index, 0);
    EXPECT_EQ(Record.mutable_generation, generations);

    // A published mesh that died is published again.
    UObject* gone = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    // Marking the object makes it count as dead although the pointer is not null, so a null check
    // alone would keep showing it. The mesh cached in slot 0 is still alive and takes its place.
    gone->MarkAsGarbage();
    Record.appearance_asset = gone;
    // Any other word will do here. It makes sure that the asset-ready checked below was written by
    // this pass.
    Record.stage = u"stale";
    clock.advance_ms(200);
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(Record.appearance_asset, first);
    EXPECT_EQ(Record.stage, u"asset-ready");

    // A new skin is a new key: the record starts again.
    Record.remote_skin_catalog_index = 5;
    // With nothing published, the pass has to turn to slot 0, whose finished mesh belongs to the
    // key with the earlier skin and may not be served for this one.
    Record.appearance_asset = nullptr;
    clock.advance_ms(200);
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(Record.stage, u"mutable-generation-started");
    EXPECT_EQ(Record.mutable_generation, generations + 1);
    // The attempts belong to the key and start over with it, whereas mutable_generation goes on
    // counting across keys.
    EXPECT_EQ(entry().attempts, 1);

    // The first index past the accepted range of 0 to 24. Unlike an input that is merely not there
    // yet, it is counted as a failure.
    Record.remote_armor_catalog_index = 25;
    const std::uint32_t failures = Record.resolve_failures;
    clock.advance_ms(200);
    update_remote_identity_mesh(Record, Context);
    EXPECT_EQ(Record.stage, u"catalog-index-invalid");
    EXPECT_EQ(Record.resolve_failures, failures + 1);
    set_main_log_sink(nullptr);
}

// Every option the attempt selects on the clone must be taken and read back; otherwise the
// attempt fails before the clone is updated.
TEST_F(RemoteIdentityMesh, AnOptionNotTakenFailsTheAttempt) {
    // The instance serves only to reach the two functions by name. They belong to the class, so a
    // native function replaced on them is also what the clone made during the attempt will call.
    UObject* probe = NewObject(E::find_or_create_package(u"/Engine/Transient"),
                               VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    RC::Unreal::UFunction* select = probe->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
    RC::Unreal::UFunction* selected = probe->GetFunctionByNameInChain(u"GetIntParameterSelectedOption");
    ASSERT_TRUE(select != nullptr && selected != nullptr);
    // Kept for two uses: the replacements call through to them, and they are put back after the
    // pass.
    const RC::Unreal::FNativeFunction select_original = select->GetNativeFunction();
    const RC::Unreal::FNativeFunction selected_original = selected->GetNativeFunction();
    // Reads the parameter by property name from the call's raw block, so the test does not depend
    // on the block's layout.
    const auto param = [](RC::Unreal::UFunction* f, void* parms) {
        return std::u16string(E::Parms(f, parms).get<RC::Unreal::FString>(u"ParamName").View());
    };
    // Either the write is refused or it succeeds and the read-back lies. Both must end in the same
    // stage, since the attempt goes by what the clone reports and not by the write having
    // returned.
    struct Case {
        const char* name;
        const char16_t* parameter;
        bool refuse_write;  // else the read-back names another option
    } cases[] = {
        {"the armor option refused", u"Armor", true},
        {"the armor option reads back another", u"Armor", false},
        {"the head option reads back another", u"Head", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteIdentityState fresh;
        fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
        fresh.remote_body_catalog_index = 80;
        fresh.remote_head_catalog_index = 0;
        // Armor 3 has a clothing option to select, as the case above shows, so the hooks on the
        // Armor parameter have a call to catch.
        fresh.remote_armor_catalog_index = 3;
        // Only the one parameter throws, and the others go through to the game, so the failure can
        // be laid to that option alone.
        select->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
            if (c.refuse_write && param(f, parms) == c.parameter) throw RC::Unreal::FEngineError("option refused");
            select_original(self, parms, f);
        });
        // The original runs first because it fills in the return value, and the wrong name must be
        // written over its answer.
        selected->SetNativeFunction([&](RC::Unreal::UObject* self, void* parms, RC::Unreal::UFunction* f) {
            selected_original(self, parms, f);
            if (!c.refuse_write && param(f, parms) == c.parameter) E::Parms(f, parms).set<RC::Unreal::FString>(u"ReturnValue", RC::Unreal::FString(u"Other"));
        });
        update_remote_identity_mesh(fresh, Context);
        // Both functions are restored before anything is checked, so the next round starts from
        // the real ones.
        select->SetNativeFunction(select_original);
        selected->SetNativeFunction(selected_original);
        EXPECT_EQ(fresh.stage, u"mutable-definition-slot-readback-mismatch");
        EXPECT_EQ(fresh.identity_mesh_cache[3].state, IdentityMeshCacheRecord::kRetryWait);
        // The generation number counts submitted updates, and zero shows that the attempt ended
        // before the clone was handed to the system.
        EXPECT_EQ(fresh.mutable_generation, 0u);
    }
}

// Each step of an attempt the game refuses ends it: the record waits 2 s in its retry state with
// its stage word, the player's stage names the step, one failure is counted; after the wait (the
// game willing again) the next attempt is submitted with a pinned clone.
TEST_F(RemoteIdentityMesh, ARefusedAttemptStepWaitsTwoSecondsAndCountsOnce) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    // Gives a pair of actions, the first to make the function at that path throw and the second to
    // make it work again. The function is looked up when an action runs, not when the table is
    // built.
    const auto throwing = [](const char16_t* path) {
        return std::pair<std::function<void()>, std::function<void()>>{
            [path] { static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path))->SetFailureMode(RC::Unreal::EFunctionFailure::Throw); },
            [path] { static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path))->SetFailureMode(RC::Unreal::EFunctionFailure::None); }};
    };
    // Index 11 is also the body index of the named-face cases, so changing this definition is what
    // those cases meet.
    UObject* saturas = find_character_definition(11, false, 0, nullptr);
    ASSERT_NE(saturas, nullptr);
    // Holds the visuals between the two halves of the fault that takes them away. It lies outside
    // the table because both lambdas refer to it.
    UObject* saturas_visuals = nullptr;
    // The fault's first half is applied before the pass and its second half after it. The player's
    // stage is the record's word with mutable- in front, and the same refused clone gives a
    // different word for body 80 than for the named face 11.
    struct Case {
        const char* name;
        std::uint8_t body;
        std::pair<std::function<void()>, std::function<void()>> fault;
        std::u16string_view record_stage, player_stage;
    } cases[] = {
        {"the clone refused", 80, throwing(u"/Script/CustomizableObject.CustomizableObjectInstance:Clone"), u"clone-failed",
         u"mutable-clone-failed"},
        {"a named face's clone refused", 11, throwing(u"/Script/CustomizableObject.CustomizableObjectInstance:Clone"),
         u"identity-fresh-instance-create-failed", u"mutable-identity-fresh-instance-create-failed"},
        {"the initialisation refused", 80, throwing(u"/Script/Vek.CharacterVisualsComponent:StaticCustomizableObjectInit"),
         u"vek-static-init-failed", u"mutable-vek-static-init-failed"},
        {"the update refused", 80, throwing(u"/Script/CustomizableObject.CustomizableObjectInstance:UpdateSkeletalMeshAsync"),
         u"async-update-failed", u"mutable-async-update-failed"},
        {"a named face without its visuals", 11,
         {[&] {
              saturas_visuals = E::fields(saturas).get<UObject*>(u"m_CharacterVisualsDefinition");
              E::fields(saturas).set<UObject*>(u"m_CharacterVisualsDefinition", nullptr);
          },
          [&] { E::fields(saturas).set<UObject*>(u"m_CharacterVisualsDefinition", saturas_visuals); }},
         u"identity-visual-definition-pending", u"mutable-identity-visual-definition-pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance_ms(10000);
        RemoteIdentityState fresh;
        fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
        fresh.remote_body_catalog_index = c.body;
        IdentityMeshCacheRecord& r = fresh.identity_mesh_cache[0];
        c.fault.first();
        update_remote_identity_mesh(fresh, Context);
        // Lifted right after the single refused pass, so the retry further down meets a working
        // game.
        c.fault.second();
        EXPECT_EQ(fresh.stage, c.player_stage);
        EXPECT_EQ(r.stage, c.record_stage);
        EXPECT_EQ(r.state, IdentityMeshCacheRecord::kRetryWait);
        EXPECT_EQ(fresh.resolve_failures, 1u);
        EXPECT_EQ(fresh.mutable_generation, 0u);
        // At 1900 ms the 2 s wait still holds. The pass gate is opened by hand, so the retry wait
        // is what keeps the attempt back.
        clock.advance_ms(1900);
        fresh.appearance_retry_at_ms = 0;
        update_remote_identity_mesh(fresh, Context);
        EXPECT_EQ(fresh.stage, u"mutable-generation-retry-wait");
        // 1900 and 200 ms make 2100 ms, past the 2 s wait, so this pass submits the second
        // attempt.
        clock.advance_ms(200);
        fresh.appearance_retry_at_ms = 0;
        update_remote_identity_mesh(fresh, Context);
        EXPECT_EQ(fresh.stage, u"mutable-generation-started");
        // The refused attempt counts towards the two a key gets, even though it was not submitted
        // as a generation.
        EXPECT_EQ(r.attempts, 2);
        EXPECT_EQ(fresh.resolve_failures, 1u);
        ASSERT_TRUE(is_live_object(r.mutable_clone));
        EXPECT_TRUE(r.mutable_clone->GetObjectItem()->IsRootSet());
    }

    // A retry drops what the failed attempt held: its clone is let go even when the retry fails
    // before it makes a new one.
    {
        clock.advance_ms(10000);
        RemoteIdentityState fresh;
        fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
        fresh.remote_body_catalog_index = 11;
        IdentityMeshCacheRecord& r = fresh.identity_mesh_cache[0];
        // The update comes after the clone has been made and pinned, so refusing it leaves a
        // failed attempt that still holds a clone.
        const auto refused = throwing(u"/Script/CustomizableObject.CustomizableObjectInstance:UpdateSkeletalMeshAsync");
        refused.first();
        update_remote_identity_mesh(fresh, Context);
        refused.second();
        ASSERT_EQ(fresh.stage, u"mutable-async-update-failed");
        UObject* first = r.mutable_clone;
        ASSERT_TRUE(is_live_object(first));
        ASSERT_TRUE(first->GetObjectItem()->IsRootSet());
        clock.advance_ms(2100);
        fresh.appearance_retry_at_ms = 0;
        // Without the visuals the retry stops before it clones, so no new clone can push out the
        // old one. The release has to come from the start of the retry itself.
        saturas_visuals = E::fields(saturas).get<UObject*>(u"m_CharacterVisualsDefinition");
        E::fields(saturas).set<UObject*>(u"m_CharacterVisualsDefinition", nullptr);
        update_remote_identity_mesh(fresh, Context);
        E::fields(saturas).set<UObject*>(u"m_CharacterVisualsDefinition", saturas_visuals);
        EXPECT_EQ(fresh.stage, u"mutable-identity-visual-definition-pending");
        // Letting go means taking the clone out of the root set. Were it still pinned, nothing
        // would free it once the record had moved on.
        EXPECT_FALSE(first->GetObjectItem()->IsRootSet());
    }

    // The update is asked for at once and with priority, whatever the distance.
    auto* update = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/CustomizableObject.CustomizableObjectInstance:UpdateSkeletalMeshAsync"));
    ASSERT_NE(update, nullptr);
    const RC::Unreal::FNativeFunction original = update->GetNativeFunction();
    std::vector<std::pair<bool, bool>> flags;
    // Notes the two flags and then calls through, so the attempt is still submitted as usual.
    update->SetNativeFunction([&](UObject* self, void* parms, RC::Unreal::UFunction* f) {
        const E::Parms p(f, parms);
        flags.emplace_back(p.get_bool(u"bIgnoreCloseDist"), p.get_bool(u"bForceHighPriority"));
        original(self, parms, f);
    });
    RemoteIdentityState fresh;
    fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
    fresh.remote_body_catalog_index = 80;
    update_remote_identity_mesh(fresh, Context);
    update->SetNativeFunction(original);
    EXPECT_EQ(fresh.stage, u"mutable-generation-started");
    // Comparing the whole list also proves that the update was asked for exactly once.
    EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// What the attempt waits for (the local player, its visuals' instance, the identity's source
// definition, the armor's visual definition) holds it without an attempt or a failure counted.
TEST_F(RemoteIdentityMesh, AnAttemptWaitsForItsInputsWithoutCounting) {
    UObject* visuals = local_visuals_component(World->pawn());
    ASSERT_NE(visuals, nullptr);
    // Kept so that the second case can put it back after its pass.
    UObject* instance = E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance");
    ASSERT_NE(instance, nullptr);
    // The setup may change the shared context, the local pawn's visuals or only the fresh record.
    // The undo takes back the changes to shared objects and is empty where only the record was
    // touched.
    struct Case {
        const char* name;
        std::function<void(RemoteIdentityState&)> setup;
        std::function<void()> undo;
        std::u16string_view stage;
    } cases[] = {
        {"no local player", [&](RemoteIdentityState&) { Context.local_pawn = nullptr; }, [&] { Context.local_pawn = World->pawn(); },
         u"mutable-local-player-pending"},
        {"no instance on the local visuals", [&](RemoteIdentityState&) { E::fields(visuals).set<UObject*>(u"m_CustomizableObjectInstance", nullptr); },
         [&] { E::fields(visuals).set<UObject*>(u"m_CustomizableObjectInstance", instance); }, u"mutable-local-identity-pending"},
        {"a skin without its definition",
         [&](RemoteIdentityState& r) {
             r.remote_player_appearance_known = false;
             r.remote_skin_known = true;
             r.remote_skin_catalog_index = 7;
         },
         [] {}, u"mutable-identity-source-definition-pending"},
        {"an armor whose visual definition is gone",
         [&](RemoteIdentityState& r) {
             r.remote_armor_catalog_index = 9;
             // The undo does not bring the definition back, so a case added after this one cannot
             // count on armor 9.
             armor_visual_definition_for_class(armor_class_name(9))->MarkAsGarbage();
         },
         [] {}, u"mutable-armor-visual-definition-pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteIdentityState fresh;
        fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
        fresh.remote_body_catalog_index = 80;
        c.setup(fresh);
        update_remote_identity_mesh(fresh, Context);
        c.undo();
        EXPECT_EQ(fresh.stage, c.stage);
        // The slot follows the armor of the case, which is 9 in the last one.
        const IdentityMeshCacheRecord& r = fresh.identity_mesh_cache[fresh.remote_armor_catalog_index];
        // Idle rather than the retry state means that no 2 s wait is imposed: the attempt can
        // start on the first pass that finds its input.
        EXPECT_EQ(r.state, IdentityMeshCacheRecord::kIdle);
        EXPECT_EQ(r.attempts, 0);
        EXPECT_EQ(fresh.resolve_failures, 0u);
    }
}

// An armor whose visual definition names no clothing option fails the attempt; the default look
// without any is still submitted.
TEST_F(RemoteIdentityMesh, AnArmorWithoutOptionsFailsButTheDefaultLookIsSubmitted) {
    static constexpr std::u16string_view kSlots[] = {u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands",
                                                     u"Belt", u"Bag", u"Pants", u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L",
                                                     u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace", u"Accessories", u"Poncho"};
    UObject* slotless = armor_visual_definition_for_class(armor_class_name(5));
    ASSERT_NE(slotless, nullptr);
    // Every slot has to be emptied, since a single remaining option would give the attempt
    // something to write.
    for (std::u16string_view slot : kSlots) set_string_property(slotless, slot, u"");
    for (const std::uint8_t armor : {5, 0}) {
        SCOPED_TRACE(armor);
        // The default look takes its definition from the shared cache. Placing the emptied one
        // there gives both rounds the same definition, so the different outcome comes from the
        // armor index alone.
        if (armor == 0) Cache.default_visual_definition = slotless;
        RemoteIdentityState fresh;
        fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
        fresh.remote_body_catalog_index = 80;
        fresh.remote_armor_catalog_index = armor;
        update_remote_identity_mesh(fresh, Context);
        EXPECT_EQ(fresh.identity_mesh_cache[armor].definition_slot_writes, 0);
        EXPECT_EQ(fresh.stage, armor == 0 ? u"mutable-generation-started" : u"mutable-visual-definition-slots-missing");
    }
}

// A mesh that keeps changing never settles; a clone that has finished without a mesh times out
// after 30 s.
TEST_F(RemoteIdentityMesh, AMeshMustSettleAndAppearWithin30Seconds) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(10000);
    VekSim::set_mutable_mode(VekSim::MutableMode::MeshKeepsChanging);
    pass();
    ASSERT_EQ(Record.stage, u"mutable-generation-started");
    // 40 passes at 100 ms are 4 s, many times the 150 ms a mesh must stay the same, so one that
    // had settled would have been published by now.
    for (int i = 0; i < 40; ++i) {
        clock.advance_ms(100);
        frames(1);
        pass();
    }
    EXPECT_EQ(Record.stage, u"mutable-complete-mesh-settling");
    EXPECT_EQ(Record.appearance_asset, nullptr);

    VekSim::set_mutable_mode(VekSim::MutableMode::Normal);
    // A second player with armor 2 gets its own slot and clone, apart from the restless one in the
    // fixture's record.
    RemoteIdentityState fresh;
    fresh.remote_known = fresh.dirty = fresh.remote_player_appearance_known = true;
    fresh.remote_body_catalog_index = 80;
    fresh.remote_armor_catalog_index = 2;
    update_remote_identity_mesh(fresh, Context);
    ASSERT_EQ(fresh.stage, u"mutable-generation-started");
    IdentityMeshCacheRecord& r = fresh.identity_mesh_cache[2];
    RC::Unreal::UFunction* mesh_of = r.mutable_clone->GetFunctionByNameInChain(u"GetSkeletalMesh");
    ASSERT_NE(mesh_of, nullptr);
    const RC::Unreal::FNativeFunction original = mesh_of->GetNativeFunction();
    // The replacement leaves the return value untouched, so the clone finishes its update but
    // reports no mesh.
    mesh_of->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) {});  // answers none
    // Half a second of frames lets the update finish. While it was still running, the stage would
    // be the updating one, which has no time limit.
    for (int i = 0; i < 30; ++i) frames(1);
    // The counterpart of pass() for this record and its slot 2.
    const auto step = [&] {
        fresh.appearance_retry_at_ms = 0;
        r.next_poll_at_ms = 0;
        update_remote_identity_mesh(fresh, Context);
    };
    step();
    EXPECT_EQ(fresh.stage, u"mutable-generation-pending");
    // 31 s back is past the 30 s limit, which applies here because the clone no longer reports
    // that it is updating.
    r.requested_at_ms -= 31000;
    step();
    mesh_of->SetNativeFunction(original);
    EXPECT_EQ(fresh.stage, u"mutable-generation-timeout");
    EXPECT_EQ(r.state, IdentityMeshCacheRecord::kRetryWait);
}

}  // namespace
