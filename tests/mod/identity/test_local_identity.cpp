// The local identity pipeline steps, the customization stage lines, the nocked-arrow slot reset
// and the controller of a pawn that may ride a mount.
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

class LocalIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
        UClass* actor_component = VekSim::find_class(u"/Script/Engine.ActorComponent");
        Skeletal = VekSim::find_class(u"/Script/CustomizableObject.CustomizableSkeletalComponent");
        UClass* visuals = E::ClassBuilder(u"/Script/Test.LocalVisualsComponent", actor_component)
                              .add(E::Prop::Object(u"m_CustomizableObjectInstance", nullptr))
                              .add(E::Prop::Object(u"m_CSkeletalComponent", nullptr))
                              .finish();
        Pipeline.enabled = true;
        Pipeline.pawn = Pawn;
        Pipeline.visuals_component = VekSim::create_component(Pawn, visuals, u"Visuals");
        Pipeline.instance = NewObject(E::find_or_create_package(u"/Game/Transient"),
                                      VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    }
    void TearDown() override { set_main_log_sink(nullptr); }

    std::unique_ptr<VekSim::SimWorld> World;
    AActor* Pawn = nullptr;
    UClass* Skeletal = nullptr;
    LocalIdentityPipeline Pipeline;
    std::vector<std::u16string> MainLog;
};

TEST_F(LocalIdentity, StageLogAndGenerationFailure) {
    Pipeline.values = {3, 10, 2, 1, 7};
    log_local_identity_stage(Pipeline, u"generating");
    log_local_identity_stage(Pipeline, u"generating");
    log_local_identity_stage(Pipeline, u"published");
    EXPECT_EQ(Pipeline.stage, u"published");
    ASSERT_EQ(MainLog.size(), 2u);
    EXPECT_EQ(MainLog[0], u"local Mutable identity stage=generating skin=3 body=10 head=2 armor=1 sequence=7");

    Pipeline.epoch = 4;
    Pipeline.generation.attempts = 2;
    record_local_generation_failure(Pipeline, u"identity-gto-missing", 1000.0);
    EXPECT_EQ(Pipeline.generation.state, IdentityMeshCacheRecord::kRetryWait);
    EXPECT_EQ(Pipeline.generation.retry_at_ms, 3000.0);
    EXPECT_EQ(Pipeline.retry_at_ms, 3000.0);
    EXPECT_EQ(Pipeline.generation.stage, u"identity-gto-missing");
    EXPECT_EQ(Pipeline.stage, u"identity-gto-missing");
    EXPECT_EQ(MainLog.back(), u"local identity body generation failed epoch=4 stage=identity-gto-missing attempt=2");
}

TEST_F(LocalIdentity, BindsTheInstanceToTheSkeletalComponent) {
    UObject* visuals = Pipeline.visuals_component;
    // The game's pawn comes with one: take it away first.
    for (UObject* built : list_components_of_class(Pawn, u"/Script/CustomizableObject.CustomizableSkeletalComponent")) built->MarkAsGarbage();
    // Without a customizable skeletal component nothing binds.
    EXPECT_FALSE(bind_local_mutable_instance(Pipeline, true));
    EXPECT_EQ(E::fields(visuals).get<UObject*>(u"m_CustomizableObjectInstance"), Pipeline.instance);

    // The pawn's own component is found when the visuals component names none.
    UObject* own = VekSim::create_component(Pawn, Skeletal, u"CustomizableSkeleton");
    E::fields(own).set<int32>(u"ComponentIndex", 3);
    ASSERT_TRUE(bind_local_mutable_instance(Pipeline, false));
    EXPECT_EQ(Pipeline.skeletal_component, own);
    EXPECT_EQ(E::fields(own).get<UObject*>(u"CustomizableObjectInstance"), Pipeline.instance);
    EXPECT_EQ(E::fields(own).get<int32>(u"ComponentIndex"), 0);

    // The visuals component's own reference comes first.
    UObject* named = VekSim::create_component(Pawn, Skeletal, u"NamedSkeleton");
    E::fields(visuals).set<UObject*>(u"m_CSkeletalComponent", named);
    ASSERT_TRUE(bind_local_mutable_instance(Pipeline, true));
    EXPECT_EQ(Pipeline.skeletal_component, named);

    // A switched-off pipeline forgets the remembered component.
    Pipeline.enabled = false;
    EXPECT_FALSE(bind_local_mutable_instance(Pipeline, true));
    EXPECT_EQ(Pipeline.skeletal_component, nullptr);
}

TEST_F(LocalIdentity, CustomizableObjectOfADefinition) {
    UClass* co = VekSim::find_class(u"/Script/CustomizableObject.CustomizableObject");
    UClass* definition_class = E::ClassBuilder(u"/Script/Test.IdentityDefinition", nullptr)
                                   .add(E::Prop::Object(u"m_LoadedCustomizableObject", nullptr))
                                   .add(E::Prop::WeakObject(u"m_CustomizableObject", nullptr))
                                   .finish();
    UObject* men = NewObject(E::find_or_create_package(u"/Game/Characters/MO_CharactersMen"), co, FName(u"MO_CharactersMen"));
    UObject* women = NewObject(E::find_or_create_package(u"/Game/Characters/MO_CharactersWomen"), co, FName(u"MO_CharactersWomen"));
    UObject* definition = NewObject(E::find_or_create_package(u"/Game/Transient"), definition_class);
    E::fields(definition).set<UObject*>(u"m_LoadedCustomizableObject", women);
    E::fields(definition).ref<FWeakObjectPtr>(u"m_CustomizableObject") = men;

    const std::u16string expected = u"/Game/Characters/MO_CharactersMen.MO_CharactersMen";
    EXPECT_EQ(find_identity_customizable_object(definition, expected), men);  // the loaded one is the wrong asset
    EXPECT_TRUE(men->GetObjectItem()->IsRootSet());
    E::fields(definition).set<UObject*>(u"m_LoadedCustomizableObject", men);
    E::fields(definition).ref<FWeakObjectPtr>(u"m_CustomizableObject").Reset();
    EXPECT_EQ(find_identity_customizable_object(definition, expected), men);
    EXPECT_EQ(find_identity_customizable_object(definition, u"/Game/Characters/MO_Other.MO_Other"), nullptr);

    EXPECT_EQ(object_class_matches(men, expected), men);
    EXPECT_EQ(object_class_matches(definition, expected), nullptr);  // not a customizable object
    EXPECT_EQ(object_class_matches(nullptr, expected), nullptr);
}

TEST_F(LocalIdentity, PublicationStatusWritesTheCustomizationStageOnce) {
    CustomizationStateTable table;
    std::vector<std::string> trace;
    table.trace = [&trace](std::string_view line) { trace.emplace_back(line); };
    CustomizationEntry& entry = table.entries[7];
    const std::uint8_t body[] = {7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 10, 20, 30, 5, 0, 1, 0};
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
}

TEST_F(LocalIdentity, NockedArrowSlotReset) {
    NockedArrowSlot slot;
    slot.visual_component = E::fields(Pawn).get<UObject*>(u"Mesh");
    slot.visible = true;
    slot.bound_generation = 5;
    slot.bound_ms = 1234;
    reset_remote_presentation_slot(slot, u"projectile-handoff");
    EXPECT_EQ(slot.status, u"projectile-handoff");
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
    UObject* mount_controller = NewObject(E::find_or_create_package(u"/Game/Transient"), own_controller->GetClassPrivate());
    LocalMountPairCache cache;
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), own_controller);

    cache.cached_pawn = make_verified_object_ref(Pawn);
    cache.controller = make_weak_object_handle(mount_controller);
    cache.last = MountPairState{2, make_weak_object_handle(Pawn), 0, cache.controller};
    cache.last_valid = true;
    EXPECT_EQ(read_local_mount_pair_state(cache).state, 2u);
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), mount_controller);

    // Another pawn (a remote proxy) always answers its own controller.
    UObject* other = NewObject(E::find_or_create_package(u"/Game/Transient"), Pawn->GetClassPrivate());
    E::fields(other).set<UObject*>(u"Controller", own_controller);
    EXPECT_EQ(controller_of_pawn_or_mount(other, cache), own_controller);

    reset_local_mount_tracking(cache);
    EXPECT_EQ(read_local_mount_pair_state(cache).state, 0u);
    EXPECT_TRUE(cache.cached_pawn.empty());
    EXPECT_EQ(controller_of_pawn_or_mount(Pawn, cache), own_controller);
}

}  // namespace
