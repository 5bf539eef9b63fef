// The customization stage lines, the nocked-arrow slot reset and the controller of a pawn that
// may ride a mount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/identity/local_identity.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Gives each test a loaded simulated world with its pawn, and collects what the code under test
// writes to the main log. Tests count these lines to show that a repeated call logs nothing more.
class LocalIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
    }
    // The sink holds a pointer to this fixture, so it has to go before the members are destroyed.
    // A line logged while World is torn down would otherwise reach a MainLog that no longer
    // exists.
    void TearDown() override { set_main_log_sink(nullptr); }

    std::unique_ptr<VekSim::SimWorld> World;
    // Owned by World, so it is valid only as long as World lives.
    AActor* Pawn = nullptr;
    std::vector<std::u16string> MainLog;
};

TEST_F(LocalIdentity, PublicationStatusWritesTheCustomizationStageOnce) {
    CustomizationStateTable table;
    std::vector<std::string> trace;
    table.trace = [&trace](std::string_view line) { trace.emplace_back(line); };
    CustomizationEntry& entry = table.entries[7];
    const std::uint8_t body[] = {7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 10, 20, 30, 5, 0, 1, 0};
    // The body starts at packet offset 7, so its byte 16, the flags value 3, lands in packet[23].
    // The test changes that byte further down.
    std::copy(std::begin(body), std::end(body), entry.packet.begin() + 7);

    set_local_publish_status(table, entry, u"body-published");
    set_local_publish_status(table, entry, u"body-published");
    EXPECT_EQ(entry.publication_status, u"body-published");
    ASSERT_EQ(MainLog.size(), 1u);
    EXPECT_EQ(MainLog[0], u"player customization player=7 stage=body-published");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0],
              "event=customization player=7 stage=\"body-published\" revision=9 tattooEnabled=1 preset=5 skinEnabled=1 "
              "skinR=10 skinG=20 skinB=30 flags=3 bodySlots=0 headSlots=0 bodyRevision=0 headRevision=0 "
              "bodyIncomplete=0 headIncomplete=0 retired=0 publicationRevision=0");

    // The customization log writes each change of stage once, whoever passes it.
    log_player_customization(table, entry, u"body-published");
    EXPECT_EQ(MainLog.size(), 1u);
    // In the flags, bit 0 is the skin and bit 1 the tattoo: 3 switched both on, while 2 leaves
    // tattooEnabled=1 and skinEnabled=0.
    entry.packet[23] = 2;  // tattoo without skin
    // Index 1 of work is the head and index 0 the body, hence headSlots=1 and bodySlots=0 in the
    // next trace line.
    entry.work[1].slots.emplace_back();
    entry.retired = true;
    log_player_customization(table, entry, u"applied");
    log_player_customization(table, entry, u"applied");
    ASSERT_EQ(MainLog.size(), 2u);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_NE(trace[1].find(" tattooEnabled=1 preset=5 skinEnabled=0 "), std::string::npos) << trace[1];
    EXPECT_NE(trace[1].find(" flags=2 bodySlots=0 headSlots=1 "), std::string::npos) << trace[1];
    EXPECT_NE(trace[1].find(" retired=1 "), std::string::npos) << trace[1];
    // The last logged stage is "applied", so the customization log would accept this text as a
    // change. It is not reached, because publication_status still holds "body-published" and the
    // setter stops there.
    set_local_publish_status(table, entry, u"body-published");  // the publication's own text unchanged
    EXPECT_EQ(MainLog.size(), 2u);
}

TEST_F(LocalIdentity, NockedArrowSlotReset) {
    NockedArrowSlot slot;
    slot.visual_component = E::fields(Pawn).get<UObject*>(u"Mesh");
    slot.visible = true;
    slot.bound_generation = 5;
    slot.bound_ms = 1234;
    reset_remote_presentation_slot(slot, u"projectile-handoff");
    EXPECT_EQ(slot.status, u"projectile-handoff");
    // A null status falls back to "hidden". The status is replaced even though the slot is already
    // hidden and no transition is counted.
    reset_remote_presentation_slot(slot, nullptr);
    EXPECT_EQ(slot.transitions, 1u);  // the second reset finds it hidden already
    EXPECT_FALSE(slot.visible);
    EXPECT_EQ(slot.bound_generation, 0);
    EXPECT_EQ(slot.bound_ms, 0u);
    EXPECT_EQ(slot.status, u"hidden");
    EXPECT_FALSE(E::fields(static_cast<UObject*>(slot.visual_component)).get_bool(u"bVisible"));
}

TEST_F(LocalIdentity, ControllerOfAPawnThatMayRide) {
    UObject* own_controller = E::fields(Pawn).get<UObject*>(u"Controller");
    ASSERT_NE(own_controller, nullptr);
    // A second controller of the same class, so that only the pointer tells which of the two was
    // answered.
    UObject* mount_controller = NewObject(E::find_or_create_package(u"/Game/Transient"), own_controller->GetClassPrivate());
    LocalMountPairCache cache;
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), own_controller);

    // The pawn and the mount's controller alone are not enough: last_valid is still false, so the
    // cached controller must not be used yet.
    cache.cached_pawn = make_verified_object_ref(Pawn);
    cache.controller = make_weak_object_handle(mount_controller);
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), own_controller) << "no pairing read yet";
    // With state 2 for this pawn and last_valid set, the answer changes to the mount's controller.
    // The pawn's own Controller property is never touched.
    cache.last = MountPairState{2, make_weak_object_handle(Pawn), 0, cache.controller};
    cache.last_valid = true;
    EXPECT_EQ(read_local_mount_pair_state(cache).state, 2u);
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), mount_controller);

    // Another pawn (a remote proxy) always answers its own controller.
    UObject* other = NewObject(E::find_or_create_package(u"/Game/Transient"), Pawn->GetClassPrivate());
    // The cache still holds a valid pairing, but for Pawn. Using it without comparing the pawn
    // would hand the mount's controller to this one too.
    E::fields(other).set<UObject*>(u"Controller", own_controller);
    EXPECT_EQ(controller_of_pawn_or_mount(other, cache), own_controller);

    // The reset drops the pairing and the cached pawn together, so the lookup falls back to the
    // pawn's own Controller property.
    reset_local_mount_tracking(cache);
    EXPECT_EQ(read_local_mount_pair_state(cache).state, 0u);
    EXPECT_TRUE(cache.cached_pawn.empty());
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), own_controller);
}

}  // namespace
