// A remote player's identity mesh on the simulated game's customizable-character system: how long
// a generation may take and how often one identity key is tried.
#include <gtest/gtest.h>

#include <memory>

#include "mod/identity/identity_messages.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;

namespace {

class RemoteIdentityMesh : public ::testing::Test {
protected:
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
    void TearDown() override { VekSim::set_mutable_mode(VekSim::MutableMode::Normal); }
    IdentityMeshCacheRecord& entry() { return Record.identity_mesh_cache[0]; }
    // One pass now, with the 200 ms pass gate and the 100 ms poll gate open.
    void pass() {
        Record.appearance_retry_at_ms = 0;
        entry().next_poll_at_ms = 0;
        update_remote_identity_mesh(Record, Context);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) World->tick(1.0f / 60.0f);
    }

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
    entry().requested_at_ms -= 10 * 60 * 1000.0;
    pass();
    EXPECT_EQ(Record.stage, u"mutable-update-active");
    EXPECT_EQ(entry().state, IdentityMeshCacheRecord::kGenerating);
    EXPECT_EQ(Record.resolve_failures, 0u);
}

// Two failed attempts per identity key; then the record waits until a new key resets it.
TEST_F(RemoteIdentityMesh, TwoAttemptsPerIdentityKey) {
    VekSim::set_mutable_mode(VekSim::MutableMode::NoAnswer);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        pass();
        ASSERT_EQ(Record.stage, u"mutable-generation-started");
        EXPECT_EQ(entry().attempts, attempt);
        pass();
        EXPECT_EQ(Record.stage, u"mutable-system-query-pending");
        entry().requested_at_ms -= 31000;
        pass();
        EXPECT_EQ(Record.stage, u"mutable-system-query-timeout");
        pass();
        EXPECT_EQ(Record.stage, u"mutable-generation-retry-wait");  // 2 s not over
        entry().retry_at_ms -= 2001;
    }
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
    ASSERT_TRUE(apply_remote_body_head_change(Record, 2, body_head));
    pass();
    EXPECT_EQ(Record.stage, u"mutable-generation-started");
    EXPECT_EQ(entry().attempts, 1);
}

}  // namespace
