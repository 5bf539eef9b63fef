// The per-tick driver's edges: where the configuration writes, and a tick whose world is gone.
#include <algorithm>

#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using WorldPolicyTick = WorldPolicyFixture;

TEST(WorldPolicyConfigure, CreatesTheReportFolderWithItsParents) {
    char pattern[] = "/tmp/vek-world-folder-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path folder = root / "logs" / "world";
    VekMP::MultiplayerWorldPolicy policy;
    policy.configure(WorldPolicySettings{}, folder);
    EXPECT_TRUE(fs::exists(folder / "world-policy-audit.log"));
    EXPECT_TRUE(fs::exists(folder / "world-policy-report.json"));
    fs::remove_all(root);
}

TEST_F(WorldPolicyTick, ADeadWorldEndsTheTickWithoutAReport) {
    start(kFullLevel);
    arm();
    UObject* world = Policy.current_world;
    ASSERT_NE(world, nullptr);
    const fs::path report = Folder / "world-policy-report.json";
    tick(2000);
    fs::remove(report);
    Policy.report_dirty = true;
    world->GetObjectItem()->SetFlags(EInternalObjectFlags::Unreachable);
    tick(2000);
    world->GetObjectItem()->ClearFlags(EInternalObjectFlags::Unreachable);
    EXPECT_FALSE(fs::exists(report));
    tick(2000);
    EXPECT_TRUE(fs::exists(report)) << "only the tick of the dead world goes without a report";
}

TEST_F(WorldPolicyTick, AnUnconfiguredPolicyDoesNothing) {
    start(kFullLevel);
    VekMP::MultiplayerWorldPolicy unconfigured;
    for (int i = 0; i < 50; ++i) {
        World->tick(0.02f);
        unconfigured.tick(World->pawn(), {}, {}, true);
    }
    EXPECT_FALSE(unconfigured.armed);
    EXPECT_EQ(unconfigured.counts[VekMP::kScans], 0u);
    EXPECT_EQ(unconfigured.current_world, nullptr);
}

// What the left world leaves behind is gone: the new world arms again, its NPC state is seen for
// the first time and listed for destruction once.
TEST_F(WorldPolicyTick, TravelStartsTheNewWorldFromNothing) {
    start(kFullLevel);
    arm();
    ticks(5);
    World->travel(u"/Game/Maps/SimMap2");
    tick();
    arm();
    ticks(5);
    tick(2000);
    const auto lines = audit();
    const auto reset = std::find(lines.begin(), lines.end(), "new world detected; policy state reset");
    ASSERT_NE(reset, lines.end());
    EXPECT_NE(std::find(reset, lines.end(), "armed for live multiplayer world"), lines.end());
    const std::string report = report_file();
    EXPECT_NE(report.find("\"firstSight\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]"), std::string::npos) << report;
    EXPECT_NE(report.find("\"deferredNpcStateDestroys\": 1,"), std::string::npos) << report;
    for (const auto& entry : Policy.mech.interactive_objects) EXPECT_EQ(entry.object.world, Policy.current_world);
    EXPECT_FALSE(Policy.mech.interactive_objects.empty());
}

// An NPC state listed for destruction that the exemption filter claims afterwards is left alone.
TEST_F(WorldPolicyTick, AnNpcStateExemptAfterItWasListedIsNotRemoved) {
    start(kFullLevel);
    arm();
    ticks(3);
    ASSERT_FALSE(Policy.npc_state_destroy_list.empty());
    Policy.exemption_filter = [](UObject* object) { return object != nullptr && object->GetName() == u"NpcState"; };
    tick(21000);
    ticks(3);
    EXPECT_EQ(Policy.counts[VekMP::kNpcStatesRemoved], 0u);
}

}  // namespace
}  // namespace VekTest
