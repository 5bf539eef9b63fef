// World object upkeep: placement of a world object's actor with read-back, and the registry's
// upkeep when the bridge is gone or an owner's lease runs out.

#include <gtest/gtest.h>

#include <cmath>

#include "mod/bridge/bridge_services.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/world/state/world_object_upkeep.hpp"
#include "modhost/engine.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/resource_event.hpp"

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

// The raw pointers let a test read back what the engine calls wrote, while the record holds only
// captured references to the same two objects, which is the form that set_actor_world_object_state
// is given.
struct Placement {
    UObject* actor = nullptr;
    UObject* component = nullptr;
    VekMP::WorldObjectRecord record;
};

// An actor whose location call moves its component, off by `error` on the X axis, and which
// records the scale, visibility, collision and outline calls.
Placement make_placement(double error) {
    E::boot(5, 1);
    UClass* component_class = E::ClassBuilder(u"/Script/Test.MeshComponent", nullptr)
                                  .add(E::Prop::Struct(u"RelativeLocation", E::vector_struct()))
                                  .add(E::Prop::Bool(u"CustomDepth"))
                                  .finish();
    // The call's only effect is the CustomDepth field, so a test can tell from that field whether
    // the "selected" key of a state reached the component.
    E::FunctionBuilder(component_class, u"SetRenderCustomDepth")
        .param(E::Prop::Bool(u"bValue"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"CustomDepth", p.get_bool(u"bValue")); })
        .finish();
    UClass* actor_class = E::ClassBuilder(u"/Script/Test.PlacedActor", nullptr)
                              .add(E::Prop::Object(u"Mesh", component_class))
                              .add(E::Prop::Struct(u"Scale", E::vector_struct()))
                              .add(E::Prop::Bool(u"Hidden"))
                              .add(E::Prop::Bool(u"Collision"))
                              .finish();
    E::FunctionBuilder(actor_class, u"K2_SetActorLocationAndRotation")
        .param(E::Prop::Struct(u"NewLocation", E::vector_struct()))
        .param(E::Prop::Struct(u"NewRotation", E::rotator_struct()))
        .param(E::Prop::Bool(u"bSweep"))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body([error](UObject* self, E::Parms& p) {
            // The error goes into the stored position and not into the request: with 0.2 a request
            // for X 150 leaves the component at 150.2, while Y and Z stay exact.
            E::FVector at = p.get_vector(u"NewLocation");
            at.X += error;
            E::fields(E::fields(self).get_object(u"Mesh")).set_vector(u"RelativeLocation", at);
            // Success is reported even when the position is off, so a refusal can only come from
            // reading the component's location back, not from this return value.
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    E::FunctionBuilder(actor_class, u"SetActorScale3D")
        .param(E::Prop::Struct(u"NewScale3D", E::vector_struct()))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_vector(u"Scale", p.get_vector(u"NewScale3D")); })
        .finish();
    E::FunctionBuilder(actor_class, u"SetActorHiddenInGame")
        .param(E::Prop::Bool(u"bNewHidden"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"Hidden", p.get_bool(u"bNewHidden")); })
        .finish();
    E::FunctionBuilder(actor_class, u"SetActorEnableCollision")
        .param(E::Prop::Bool(u"bNewActorEnableCollision"))
        .body([](UObject* self, E::Parms& p) {
            E::fields(self).set_bool(u"Collision", p.get_bool(u"bNewActorEnableCollision"));
        })
        .finish();

    UPackage* package = E::find_or_create_package(u"/Game/Test");
    Placement placement;
    placement.actor = NewObject<UObject>(package, actor_class, FName(u"Placed_0"));
    placement.component = NewObject<UObject>(placement.actor, component_class, FName(u"Mesh"));
    // The location call finds the component through this property, so it has to be set before the
    // first placement; being created inside the actor does not fill it.
    E::fields(placement.actor).set<UObject*>(u"Mesh", placement.component);
    // Collision starts on, so a false read later shows that SetActorEnableCollision was called
    // with false.
    E::fields(placement.actor).set_bool(u"Collision", true);
    // The spawning code gives both objects a serial number, so their handles are safe.
    FUObjectArray::AllocateSerialNumber(placement.actor->GetInternalIndex());
    FUObjectArray::AllocateSerialNumber(placement.component->GetInternalIndex());
    placement.record.actor = VekMP::capture_object_reference(placement.actor);
    placement.record.component = VekMP::capture_object_reference(placement.component);
    return placement;
}

// Positions are given in hundredths of the engine's scale: 1.5, -2 and 0.25 are expected back as
// 150, -200 and 25. The scale of 2 is passed on unchanged.
constexpr const char* kState =
    R"({"x":1.5,"y":-2,"z":0.25,"pitch":0,"yaw":90,"roll":0,"sx":2,"sy":2,"sz":2,"hidden":false,"collision":true,"selected":true})";

// Each value is read from the fields that the engine calls of make_placement write, so the test
// covers the whole way from the JSON text through the record's references to the calls on the
// actor and its component.
TEST(WorldObjects, PlacesTheActorAndAppliesTheRest) {
    Placement p = make_placement(0.0);
    ASSERT_TRUE(VekMP::set_actor_world_object_state(p.record, kState));
    const E::FVector at = E::fields(p.component).get_vector(u"RelativeLocation");
    EXPECT_DOUBLE_EQ(at.X, 150.0);
    EXPECT_DOUBLE_EQ(at.Y, -200.0);
    EXPECT_DOUBLE_EQ(at.Z, 25.0);
    EXPECT_DOUBLE_EQ(E::fields(p.actor).get_vector(u"Scale").X, 2.0);
    EXPECT_FALSE(E::fields(p.actor).get_bool(u"Hidden"));
    EXPECT_TRUE(E::fields(p.actor).get_bool(u"Collision"));
    EXPECT_TRUE(E::fields(p.component).get_bool(u"CustomDepth"));

    // Collision stays off for a hidden object.
    const std::string hidden =
        R"({"x":1.5,"y":-2,"z":0.25,"pitch":0,"yaw":90,"roll":0,"sx":1,"sy":1,"sz":1,"hidden":true,"collision":true,"selected":false})";
    // The same record is used a second time, so this state has to overwrite the first one: the
    // actor goes from shown to hidden, and its collision from on to off although the state asks
    // for it.
    ASSERT_TRUE(VekMP::set_actor_world_object_state(p.record, hidden));
    EXPECT_TRUE(E::fields(p.actor).get_bool(u"Hidden"));
    EXPECT_FALSE(E::fields(p.actor).get_bool(u"Collision"));
}

// Three kinds of refusal are covered: a position that reads back wrong, a state that cannot be
// used, and a record whose actor no longer exists.
TEST(WorldObjects, RefusesBadStateAndAMisplacedActor) {
    {
        Placement p = make_placement(0.2);  // read-back off by 0.2 on one axis
        EXPECT_FALSE(VekMP::set_actor_world_object_state(p.record, kState));
        // The scale of a new actor reads 0 here, and kState would make it 2, so 0 means that the
        // location is checked before scale and selection are applied. Moving those calls ahead of
        // the check would break this.
        EXPECT_DOUBLE_EQ(E::fields(p.actor).get_vector(u"Scale").X, 0.0);  // nothing applied after the check
        EXPECT_FALSE(E::fields(p.component).get_bool(u"CustomDepth"));
    }
    Placement p = make_placement(0.0);
    // The second entry has every key but gives x as a string, and the third gives hidden as the
    // number 0. Values of the wrong type are refused, not converted.
    const char* bad[] = {
        R"({"x":1})",                                                                     // keys missing
        R"({"x":"1","y":0,"z":0,"pitch":0,"yaw":0,"roll":0,"sx":1,"sy":1,"sz":1,"hidden":false,"collision":false,"selected":false})",
        R"({"x":0,"y":0,"z":0,"pitch":0,"yaw":0,"roll":0,"sx":1,"sy":1,"sz":1,"hidden":0,"collision":false,"selected":false})",
        "not json",
    };
    for (const char* state : bad) EXPECT_FALSE(VekMP::set_actor_world_object_state(p.record, state)) << state;
    // The first two bad states carry an x of 1, which would have put the component at 100. Still
    // being at 0 shows that they were refused before the location call.
    EXPECT_DOUBLE_EQ(E::fields(p.component).get_vector(u"RelativeLocation").X, 0.0);

    // A record whose actor is gone.
    p.actor->MarkAsGarbage();
    // After the collection p.actor must not be read any more. The record can still be passed on,
    // because its reference is resolved anew and then finds no actor.
    E::collect_garbage();
    EXPECT_FALSE(VekMP::set_actor_world_object_state(p.record, kState));
}

// The registry is one shared object, so each of the three parts sets its owners up itself or goes
// on from the state that the part before it left.
TEST(WorldObjects, RegistryUpkeep) {
    E::boot(5, 1);
    VekMP::Platform::FakeClock clock;
    clock.tick_ms = 50'000;
    // The upkeep call takes no time argument, so the leases are measured against this clock, which
    // stays in place until the test ends.
    VekMP::Platform::ScopedClock scoped(clock);
    auto& registry = VekMP::world_object_registry();
    // Alpha's lease ends exactly at the clock's starting time and beta's 10 seconds later, so a
    // single millisecond is enough to part them. The generations differ, so that a message can be
    // matched to its owner.
    auto fill = [&] {
        registry.owners.clear();
        registry.owners["alpha"].generation = 3;
        registry.owners["alpha"].lease_deadline_ms = 50'000;
        registry.owners["alpha"].objects["a1"].id = "a1";
        registry.owners["beta"].generation = 4;
        registry.owners["beta"].lease_deadline_ms = 60'000;
    };

    // Without a connected bridge the registry is simply emptied.
    fill();
    VekMP::LocalPlayerSample sample;
    // The player is ready here, which leaves the missing bridge as the only reason for emptying
    // the registry.
    sample.ready = true;
    VekMP::update_world_object_registry(sample, nullptr);
    EXPECT_TRUE(registry.owners.empty());

    // Leases: a deadline equal to now stays; one tick later the owner goes with its objects.
    fill();
    VekMP::ClientPipeBridge bridge;
    bridge.connected = true;
    VekMP::update_world_object_registry(sample, &bridge);
    EXPECT_EQ(registry.owners.size(), 2u);
    // The clock now reads 50,001: alpha's deadline of 50,000 has passed, while beta has 9,999 ms
    // left.
    clock.advance_ms(1);
    VekMP::update_world_object_registry(sample, &bridge);
    ASSERT_EQ(registry.owners.size(), 1u);
    EXPECT_EQ(registry.owners.begin()->first, "beta");

    // Losing readiness resets every owner, each told so with its generation.
    sample.ready = false;
    // Whatever the earlier upkeep calls queued is dropped, so the one frame counted below belongs
    // to the loss of readiness.
    bridge.outbound.clear();
    VekMP::update_world_object_registry(sample, &bridge);
    EXPECT_TRUE(registry.owners.empty());
    ASSERT_EQ(bridge.outbound.size(), 1u);
    const std::vector<std::uint8_t>& frame = bridge.outbound.front();
    VekMP::Net::ResourceEventMessage reset;
    // The message starts after the first four bytes of the frame, so the pointer moves on by four
    // and the length shrinks by the same four.
    ASSERT_TRUE(VekMP::Net::decode_resource_event_message(frame.data() + 4, frame.size() - 4, reset));
    EXPECT_EQ(reset.event, "worldObjectResult:v1");
    EXPECT_EQ(reset.sequence, 1u);
    // The count has to hold before the arguments are indexed. Each std::get also checks the type,
    // since it throws when the argument holds another one: owner, generation, a zero, a false, the
    // reason and an empty JSON object.
    ASSERT_EQ(reset.arguments.size(), 6u);
    EXPECT_EQ(std::get<std::string>(reset.arguments[0]), "beta");
    EXPECT_EQ(std::get<std::int64_t>(reset.arguments[1]), 4);
    EXPECT_EQ(std::get<std::int64_t>(reset.arguments[2]), 0);
    EXPECT_FALSE(std::get<bool>(reset.arguments[3]));
    EXPECT_EQ(std::get<std::string>(reset.arguments[4]), "world-reset");
    EXPECT_EQ(std::get<std::string>(reset.arguments[5]), "{}");
}

}  // namespace
