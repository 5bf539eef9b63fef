// The mod's typed engine calls against the simulated game's content, on both engine versions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Runs the typed engine calls against a simulated game world, once as engine 4.27 and once as 5.1,
// and compares what each call returns with what the simulated objects hold afterwards. The fixture
// builds a world for every test, loads the map and picks up the pawn with its mesh and capsule,
// which the tests act on or use as the outer of new objects. Calls are observed through reflected
// properties, hooks on the engine functions and call counts, while failure modes make a function
// fail on request. Hooks refer to locals of their test and so are unregistered before it ends; the
// visual services, which also hold lambdas, are reset with an empty set.
class SimWrappers : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    // GoogleTest builds a new fixture object for every test and version, so a test may destroy the
    // pawn or spoil its flags without touching the next one. The map has to be loaded before the
    // pawn is asked for, and the two components are then read from the pawn's own reflected
    // fields.
    void SetUp() override {
        // The first number of the parameter is the major version and the second the minor one, so
        // the pair 4, 27 makes a 4.27 world.
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{GetParam().first, GetParam().second});
        World->load_map();
        Pawn = World->pawn();
        Mesh = E::fields(Pawn).get<UObject*>(u"Mesh");
        Capsule = E::fields(Pawn).get<UObject*>(u"CapsuleComponent");
    }
    // True for 5.1 and false for 4.27. It selects the expected sizes: three vector components take
    // 3 * 8 = 24 bytes as doubles but 3 * 4 = 12 as floats, and two components take 16 bytes
    // against 8.
    bool wide() const { return Version::IsAtLeast(5, 0); }
    // Owns the simulated world. The three raw pointers below own nothing and are not cleared when
    // their objects go, so a test that destroys the pawn keeps pointers to objects that are gone,
    // and uses them on purpose to check the wrappers' own tests.
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* Mesh = nullptr;
    UObject* Capsule = nullptr;
};

// The steps build on each other: the mesh is turned, then moved relative to its parent, then
// placed in the world, and the capsule is turned last. Each result is read from the component's
// reflected properties and not just taken from the return value.
TEST_P(SimWrappers, SceneComponentPlacementAndVerifiedRotation) {
    // The diagnostics live outside the fixture, so the counter is compared with a starting value
    // and not with zero. A refused call counts too: one applied rotation and one null component
    // make attempts + 2.
    std::uint64_t attempts = rotation_apply_diagnostics().attempts;
    EXPECT_TRUE(set_relative_rotation_verified(Mesh, {10, 179.99, -5}));
    EXPECT_EQ(std::u16string(rotation_apply_diagnostics().stage), u"applied");
    EXPECT_EQ(rotation_apply_diagnostics().propertySize, wide() ? 24 : 12);
    auto rotation = read_vector3d_property(Mesh, u"RelativeRotation");
    ASSERT_TRUE(rotation.has_value());
    // The components are pitch, yaw and roll in x, y and z. A float cannot hold 179.99 exactly and
    // is spaced about 0.000015 apart there, so the older engine needs a tolerance; 0.001 leaves
    // ample room.
    EXPECT_NEAR(rotation->y, 179.99, 1e-3);
    EXPECT_FALSE(set_relative_rotation_verified(nullptr, {0, 0, 0}));
    EXPECT_EQ(std::u16string(rotation_apply_diagnostics().stage), u"component_invalid");
    EXPECT_EQ(rotation_apply_diagnostics().attempts, attempts + 2);
    // A live object that is not a scene component never reaches the function.
    auto* set_rotation = static_cast<UFunction*>(
        UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation"));
    ASSERT_NE(set_rotation, nullptr);
    // Counting on the function itself shows independently of the diagnostics flag that nothing was
    // called.
    const std::uint64_t calls = set_rotation->GetCallCount();
    EXPECT_FALSE(set_relative_rotation_verified(Pawn, {0, 90, 0}));
    EXPECT_EQ(std::u16string(rotation_apply_diagnostics().stage), u"component_invalid");
    EXPECT_FALSE(rotation_apply_diagnostics().processEventCalled);
    EXPECT_EQ(set_rotation->GetCallCount(), calls);

    EXPECT_TRUE(set_relative_location_and_rotation(Mesh, {1, 2, 3}, {0, 45, 0}));
    EXPECT_EQ(read_vector3d_property(Mesh, u"RelativeLocation")->z, 3);
    EXPECT_TRUE(set_world_location(Mesh, {100, 0, 0}));  // the mesh hangs under the capsule
    auto capsule_at = read_vector3d_property(Capsule, u"RelativeLocation");
    // The relative x is the world x less the parent's: with the capsule at x = 30 the mesh would
    // read 70. The capsule is turned only after this check, so a plain subtraction is enough.
    EXPECT_EQ(read_vector3d_property(Mesh, u"RelativeLocation")->x, 100 - capsule_at->x);
    EXPECT_TRUE(call_set_world_rotation(Capsule, {0, 90, 0}));
    EXPECT_EQ(read_vector3d_property(Capsule, u"RelativeRotation")->y, 90);
}

// The rotation is proved by the component's own "RelativeRotation", read at its class's checked
// layout (doubles from 5.0, floats before): a write the engine turns into another rotation fails,
// on the first call of a class and on the calls after it, and a true one passes again.
TEST_P(SimWrappers, VerifiedRotationReadsTheComponentBack) {
    auto* set_rotation = static_cast<UFunction*>(
        UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation"));
    ASSERT_NE(set_rotation, nullptr);
    // The mesh comes twice so that a repeated call on the same class is covered as well as the
    // first. The two yaws differ, so a value read from the wrong component would show; 30 and 60
    // are exact as floats too, which allows the strict comparison on both versions.
    for (UObject* component : {Capsule, Mesh, Mesh}) {
        const double yaw = component == Capsule ? 30.0 : 60.0;
        EXPECT_TRUE(set_relative_rotation_verified(component, {0, yaw, 0}));
        EXPECT_DOUBLE_EQ(rotation_apply_diagnostics().readbackYaw, yaw);
    }
    double turned = 0.0;
    // A post-hook runs after the engine function has written the rotation and before the wrapper
    // reads it back, so the added yaw looks like the engine's own doing. It reads the variable by
    // reference, which lets the loop below change the error without registering the hook again.
    const int32 hook = set_rotation->RegisterPostHook([&turned](UnrealScriptFunctionCallableContext& call, void*) {
        FVector at = E::fields(call.Context).get_vector(u"RelativeRotation");
        at.Y += turned;
        E::fields(call.Context).set_vector(u"RelativeRotation", at);
    });
    // The faithful case stands between two wrong ones, so a mismatch that lingered from the
    // earlier calls would show. The yaw read back is 45.25, 45 and 135 in turn, and the
    // diagnostics must report that actual value even when the call is refused.
    for (const double by : {0.25, 0.0, 90.0}) {
        turned = by;
        for (UObject* component : {Mesh, Mesh, Capsule}) {
            EXPECT_EQ(set_relative_rotation_verified(component, {0, 45, 0}), by == 0.0);
            EXPECT_EQ(std::u16string(rotation_apply_diagnostics().stage), by == 0.0 ? u"applied" : u"readback_mismatch");
            EXPECT_NEAR(rotation_apply_diagnostics().readbackYaw, 45 + by, 1e-4);
        }
    }
    set_rotation->UnregisterHook(hook);
}

// Each setter is followed by a read of the property or getter it should have changed. Refused
// arguments are mixed in between accepted ones, so a later read also shows that they left the
// earlier value alone.
TEST_P(SimWrappers, MeshAnimationMaterialsAndCapsule) {
    // A class made on the spot and derived from AnimInstance is enough here: the mesh only needs
    // something to hold as its class and to create an instance from.
    UClass* anim = E::ClassBuilder(u"/Game/Anim/ABP_Test.ABP_Test_C", VekSim::find_class(u"/Script/Engine.AnimInstance")).finish();
    EXPECT_TRUE(set_anim_class(Mesh, anim));
    EXPECT_EQ(read_object_property(Mesh, u"AnimClass"), anim);
    // Setting the class must also leave an instance behind, and one of the new class, not merely a
    // changed class pointer.
    UObject* instance = read_object_property(Mesh, u"AnimScriptInstance");
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->IsA(anim));
    // The call runs but the class does not stick: reported as failure.
    UClass* not_anim = VekSim::find_class(u"/Script/Engine.Actor");
    Mesh->GetFunctionByNameInChain(u"SetAnimClass")->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(set_anim_class(Mesh, not_anim));
    // The failure mode belongs to the function, which components of the class share, so it stays
    // in force for later calls until it is reset.
    Mesh->GetFunctionByNameInChain(u"SetAnimClass")->SetFailureMode(EFunctionFailure::None);

    UObject* skeletal = E::load_asset(u"/Game/Characters/Player/SK_Player.SK_Player");
    EXPECT_TRUE(set_skeletal_mesh_asset(Mesh, skeletal));
    EXPECT_EQ(get_skinned_asset(Mesh), skeletal);
    UObject* material = NewObject(E::find_or_create_package(u"/Game/Mat"), VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    // A negative slot is refused, whereas a null material is an ordinary argument and is accepted
    // for slot 1. Code that treats null like a bad index would break this difference.
    EXPECT_FALSE(set_material(Mesh, -1, material));
    EXPECT_TRUE(set_material(Mesh, 1, nullptr));
    EXPECT_TRUE(set_material(Mesh, 0, material));
    // The script array knows nothing of its element type, so its data is cast to object pointers
    // by hand. Element 0 is the slot set last.
    EXPECT_EQ(static_cast<UObject**>(E::fields(Mesh).ref<FScriptArray>(u"OverrideMaterials").GetData())[0], material);
    // Hiding is done by passing false for the shown flag. It adds one entry to the list of hidden
    // sections, and showing all sections of the same level of detail empties the list again.
    EXPECT_TRUE(show_material_section(Mesh, 2, false, 0));
    EXPECT_EQ(E::fields(Mesh).ref<FScriptArray>(u"HiddenMaterialSections").Num(), 1);
    EXPECT_TRUE(show_all_material_sections(Mesh, 0));
    EXPECT_EQ(E::fields(Mesh).ref<FScriptArray>(u"HiddenMaterialSections").Num(), 0);

    EXPECT_TRUE(call_set_scalar_parameter(material, u"Change Diffuse color", 0.25f));
    // Values such as 0.25 and 0.5 are exact in a float, so the parameters can be compared for
    // equality after the round trip.
    EXPECT_EQ(call_get_scalar_parameter(material, u"K2_GetScalarParameterValue", u"Change Diffuse color"), 0.25f);
    EXPECT_TRUE(call_set_vector_parameter(material, u"Tint", {1, 0.5f, 0.25f, 1}));
    EXPECT_EQ(call_get_vector_parameter(material, u"Tint")->g, 0.5f);
    UObject* texture = NewObject(E::find_or_create_package(u"/Game/Tex"), VekSim::find_class(u"/Script/Engine.Texture2D"));
    EXPECT_TRUE(call_set_texture_parameter(material, u"Tatto Map", texture));
    EXPECT_EQ(call_get_texture_parameter(material, u"Tatto Map"), texture);

    // The arguments are radius and half-height. They may be equal, as 40 and 40 are, but a radius
    // of 41 over a half-height of 40 is refused, as are zero and NaN. The final read of 40 shows
    // that the refused sizes changed nothing.
    EXPECT_TRUE(set_capsule_size(Capsule, 40, 40));
    EXPECT_FALSE(set_capsule_size(Capsule, 0, 40));
    EXPECT_FALSE(set_capsule_size(Capsule, 41, 40));
    EXPECT_FALSE(set_capsule_size(Capsule, NAN, 40));
    EXPECT_EQ(E::fields(Capsule).get<float>(u"CapsuleRadius"), 40.0f);
}

TEST_P(SimWrappers, VisibilityCollisionSocketsAndContracts) {
    // Hiding has to move two flags in opposite directions: the visible flag goes to false and the
    // hidden-in-game flag to true.
    EXPECT_TRUE(set_component_visible(Mesh, false));
    EXPECT_EQ(read_bool_property_value(Mesh, u"bVisible"), false);
    EXPECT_EQ(read_bool_property_value(Mesh, u"bHiddenInGame"), true);
    EXPECT_TRUE(set_component_visible_calls_first(Mesh, true));
    EXPECT_EQ(read_bool_property_value(Mesh, u"bVisible"), true);

    make_component_visual_only(Mesh, u"test mesh");
    EXPECT_EQ(read_byte_property(Mesh, u"CollisionEnabled"), 0);
    EXPECT_EQ(read_bool_property_value(Mesh, u"bGenerateOverlapEvents"), false);
    EXPECT_EQ(read_bool_property_value(Mesh, u"bRenderInDepthPass"), true);

    // The simulated mesh keeps its sockets in a map from name to offset. The test adds an entry
    // through reflection: the property finds the map inside the mesh, the helper works on its
    // untyped memory, and the key is passed by address, which is why the name needs a variable of
    // its own.
    auto* sockets = CastField<FMapProperty>(Mesh->GetPropertyByNameInChain(u"Sockets"));
    FScriptMapHelper map(sockets, sockets->ContainerPtrToValuePtr<void>(Mesh));
    FName hand(u"hand_r");
    E::write_vector(map.FindOrAdd(&hand), {0, 20, 5});
    auto at = get_socket_location(Mesh, u"hand_r");
    ASSERT_TRUE(at.has_value());
    auto mesh_at = *read_vector3d_property(Mesh, u"RelativeLocation");
    auto capsule_at = *read_vector3d_property(Capsule, u"RelativeLocation");
    // The socket's place is the sum along the chain of parents: the capsule's y, the mesh's y and
    // the socket's own 20. With a capsule at 6 and a mesh at 0 the result would be 26.
    EXPECT_EQ(at->y, mesh_at.y + capsule_at.y + 20);
    EXPECT_FALSE(get_socket_location(Mesh, u"").has_value());

    UObject* usable = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.InteractiveComponent"));
    EXPECT_TRUE(set_can_be_used(usable, true));
    EXPECT_EQ(read_bool_property_value(usable, u"m_CanBeUsed"), true);
    // The count shows that the component's function ran exactly once, which a bare write of the
    // flag would not show.
    EXPECT_EQ(read_int_property(usable, u"UsabilityNotifications"), 1);
    EXPECT_FALSE(set_can_be_used(Mesh, true));  // no such function on a mesh
}

// A proxy shown once is only looked at again: shown anew when the game hid it or once it is
// gone.
TEST_P(SimWrappers, ShownProxyIsCheckedNotShownAgain) {
    AActor* proxy = World->spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozPlayerCharacter"), {}, {}, u"VekMP_RemoteProxy_3");
    // The function is looked up by its full path so that its call count can be watched while the
    // proxy goes through being shown, hidden and lost.
    auto* set_hidden = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:SetActorHiddenInGame"));
    ASSERT_NE(set_hidden, nullptr);
    // The flag is written directly and not through the function, so the hiding itself adds no call
    // to the count.
    E::fields(proxy).set_bool(u"bHidden", true);
    EXPECT_TRUE(show_proxy_untick(proxy));
    EXPECT_EQ(read_bool_property_value(proxy, u"bHidden"), false);
    // Taken after the first showing. The second request must succeed with the same count, which
    // means that it was answered by looking at the proxy.
    const std::uint64_t calls = set_hidden->GetCallCount();
    EXPECT_TRUE(show_proxy_untick(proxy));
    EXPECT_EQ(set_hidden->GetCallCount(), calls);
    E::fields(proxy).set_bool(u"bHidden", true);  // the game's own code hides it
    EXPECT_TRUE(show_proxy_untick(proxy));
    EXPECT_EQ(read_bool_property_value(proxy, u"bHidden"), false);
    // Gone: the shortcut no longer answers, the full path runs again.
    proxy->MarkAsGarbage();
    // Showing the proxy again may have added a call, so the count is read anew here. Only the one
    // extra call matters for a proxy that is gone; the returned value is left open.
    const std::uint64_t before_gone = set_hidden->GetCallCount();
    show_proxy_untick(proxy);
    EXPECT_EQ(set_hidden->GetCallCount(), before_gone + 1);
}

// The generic helpers choose by the shape of the function, so each is tried on one that fits it
// and some also on one that does not. A refusal is part of the contract: it keeps a value from
// being written into a block laid out differently.
TEST_P(SimWrappers, WidgetsAndGenericShapes) {
    UObject* widget = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/UMG.UserWidget"));
    EXPECT_TRUE(call_ufunction_set_byte_param(widget, u"SetVisibility", u"InVisibility", 2));
    EXPECT_EQ(call_ufunction_returning_byte(widget, u"GetVisibility"), 2);
    EXPECT_FALSE(call_ufunction_returning_byte(widget, u"SetVisibility").has_value());  // a parameter besides a return value
    // Starts as true because the expected answer is false; otherwise a getter that wrote nothing
    // would pass unnoticed.
    bool in_viewport = true;
    EXPECT_TRUE(call_bool_getter(widget, u"IsInViewport", in_viewport));
    EXPECT_FALSE(in_viewport);
    EXPECT_TRUE(call_ufunction_without_params(widget, u"RemoveFromParent"));
    EXPECT_FALSE(call_ufunction_without_params(widget, u"SetVisibility"));
    std::array<std::uint8_t, 16> position{};
    double xy[2] = {640, 360};
    std::memcpy(position.data(), xy, 16);
    // Two doubles fill the 16 bytes. The older engine's two-component vector takes 2 * 4 = 8, so
    // there the helper must refuse and not write past the parameter. The same split decides the
    // two getters that follow.
    EXPECT_EQ(call_ufunction_with_16byte_param(widget, u"SetPositionInViewport", u"Position", position), wide());
    EXPECT_EQ(call_ufunction_returning_16_bytes(widget, u"GetDesiredSize").has_value(), wide());
    EXPECT_EQ(call_get_anchors_in_viewport(widget).has_value(), wide());

    UObject* text = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/UMG.TextBlock"));
    EXPECT_TRUE(call_ufunction_with_text_param(text, u"SetText", u"InText", u"Hello there"));
    EXPECT_EQ(E::fields(text).ref<FText>(u"Text").ToString().ToStdString(), u"Hello there");

    // The fixed-block calls size their block from the function and test the target first.
    EXPECT_TRUE(call_ufunction_with_raw_byte_arg(Mesh, u"SetCollisionEnabled", 1));
    EXPECT_EQ(read_byte_property(Mesh, u"CollisionEnabled"), 1);
    EXPECT_EQ(call_object_getter(Pawn, u"GetController"), World->player_controller());
    EXPECT_EQ(call_object_getter(Pawn, u"IsLocallyControlled"), nullptr);  // block smaller than a pointer
    // The function and its count are fetched while the mesh is still alive, because the mesh
    // cannot be asked for them once it has been collected.
    UFunction* hidden = Mesh->GetFunctionByNameInChain(u"SetHiddenInGame");
    uint64 calls = hidden->GetCallCount();
    World->destroy_actor(World->pawn());
    // After the collection the fixture's mesh pointer leads to an object that no longer exists.
    // Both helpers must find this out before they use it, and the unchanged count shows that the
    // hidden-in-game function was not reached.
    E::collect_garbage();
    EXPECT_FALSE(call_ufunction_with_bool_params(Mesh, u"SetHiddenInGame", u"NewHidden", true));
    EXPECT_FALSE(call_ufunction_with_raw_byte_arg(Mesh, u"SetCollisionEnabled", 1));
    EXPECT_EQ(hidden->GetCallCount(), calls);
}

// The wrappers here differ in what their result means. The actor calls return whether the call ran
// and hand the engine's answer back separately, while the attribute call folds both into one bool.
TEST_P(SimWrappers, ActorsEffectsAttributesAndCustomization) {
    auto* pawn = static_cast<AActor*>(Pawn);
    FHitResult hit;
    bool engine_result = false;
    EXPECT_TRUE(set_actor_location_checked(pawn, {5, 6, 7}, false, hit, true, engine_result));
    // The return value says that the call was made; this variable carries what the engine function
    // itself answered. Callers need both, since a call can run and still be turned down.
    EXPECT_TRUE(engine_result);
    // Moving the actor shows up on its capsule, whose relative location is then the actor's place.
    EXPECT_EQ(read_vector3d_property(Capsule, u"RelativeLocation")->y, 6);
    EXPECT_TRUE(set_actor_rotation_checked(pawn, {0, 45, 0}, false, engine_result));
    EXPECT_EQ(pawn->K2_GetActorRotation().Yaw, 45);
    EXPECT_TRUE(set_actor_enable_collision(pawn, false));
    EXPECT_EQ(read_bool_property_value(Pawn, u"bActorEnableCollision"), false);
    EXPECT_FALSE(set_actor_location_checked(static_cast<AActor*>(Mesh), {0, 0, 0}, false, hit, true, engine_result));  // no such function
    // A refused call must also give false here, so that a caller looking only at the engine's
    // answer does not act on one left over from an earlier call.
    EXPECT_FALSE(engine_result);

    UObject* fx = NewObject(Pawn, VekSim::find_class(u"/Script/Niagara.NiagaraComponent"));
    EXPECT_TRUE(set_niagara_float(fx, u"User.Intensity", 2.5f));
    // An infinite value and an empty parameter name are both turned away, although the component
    // and its function are fine, as the accepted call before them shows.
    EXPECT_FALSE(set_niagara_float(fx, u"User.Intensity", INFINITY));
    EXPECT_FALSE(set_niagara_float(fx, u"", 1));
    EXPECT_TRUE(set_niagara_linear_color(fx, u"User.Color", {1, 0, 0, 1}));
    EXPECT_TRUE(set_actor_parameter(fx, u"User.Owner", Pawn));
    EXPECT_TRUE(call_ufunction_with_bool_params(fx, u"SetAutoDestroy", u"bInAutoDestroy", true));
    EXPECT_TRUE(call_ufunction_without_params(fx, u"Deactivate"));
    // Read from the component, so the call without parameters is proved by its effect and not only
    // by its result.
    EXPECT_EQ(E::fields(fx).get<bool>(u"bActive"), false);
    UObject* sound = NewObject(Pawn, VekSim::find_class(u"/Script/FMODStudio.FMODAudioComponent"));
    EXPECT_TRUE(set_named_float_parameter(sound, u"sfxWeatherRainIntensity", 0.75f));

    UObject* abilities = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.ThalozAbilitySystemComponent"));
    EXPECT_TRUE(try_set_attribute_base_value(abilities, u"Health", 55));
    EXPECT_FALSE(try_set_attribute_base_value(abilities, u"Mana", 55));  // ran, the engine said no
    EXPECT_FALSE(try_set_attribute_base_value(abilities, u"Health", NAN));

    UObject* weapons = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.WeaponsComponent"));
    bool unequipped = false;
    EXPECT_TRUE(call_unequip_weapons(weapons, unequipped));
    EXPECT_TRUE(unequipped);
    EXPECT_TRUE(call_with_locally_predicted_false(weapons, u"Multicast_DetachAmmo"));
    // The counter on the component confirms a single execution behind the true result.
    EXPECT_EQ(read_int_property(weapons, u"AmmoDetaches"), 1);
    EXPECT_FALSE(call_with_locally_predicted_false(weapons, u"UnequipWeapons"));  // its one bool is a return value

    UObject* instance = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    EXPECT_EQ(get_int_parameter_selected_option(instance, u"Head"), std::u16string());  // valid, empty
    EXPECT_TRUE(set_int_parameter_selected_option(instance, u"Head", u"Head_03"));
    // Read back after the set. The empty option tried next is refused, although an empty option is
    // a valid answer from the getter when nothing has been chosen.
    EXPECT_EQ(get_int_parameter_selected_option(instance, u"Head"), u"Head_03");
    EXPECT_FALSE(set_int_parameter_selected_option(instance, u"Head", u""));
    EXPECT_EQ(query_mutable_instance_updating(instance), false);  // options alone start no update
    EXPECT_TRUE(call_ufunction_with_bool_params(instance, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true));
    EXPECT_EQ(query_mutable_instance_updating(instance), true);
    // Two lookups in a row must lead to the same object.
    EXPECT_EQ(get_customizable_object_system(), get_customizable_object_system());
    EXPECT_TRUE(static_customizable_object_init(Pawn, Pawn, instance, instance, instance));
    EXPECT_EQ(read_object_property(Pawn, u"CustomizationInstance"), instance);
}

TEST_P(SimWrappers, VisualHelpers) {
    UObject* layer = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    EXPECT_TRUE(bind_layered_mesh_to_leader(layer, Mesh, u"layer"));
    EXPECT_EQ(read_object_property(layer, u"LeaderPoseComponent"), Mesh);
    EXPECT_EQ(read_int_property(layer, u"RenderStateUpdates"), 1);
    EXPECT_EQ(read_float_property(layer, u"BoundsScale"), 2.0);
    std::vector<UObject*> resumed;
    // Only the third service is given; it receives the mesh that was revealed. The lambda refers
    // to the local list, so the services must be cleared before this test returns.
    set_visual_services({nullptr, nullptr, [&](UObject* m) { resumed.push_back(m); }});
    // Actor and mesh are hidden separately, since either alone would keep the mesh from view.
    // Revealing has to undo both and then report the mesh to the service exactly once.
    static_cast<AActor*>(Pawn)->SetActorHiddenInGame(true);
    set_component_visible(Mesh, false);
    EXPECT_TRUE(reveal_proxy_mesh(static_cast<AActor*>(Pawn), Mesh));
    EXPECT_EQ(read_bool_property_value(Pawn, u"bHidden"), false);
    EXPECT_EQ(resumed, std::vector<UObject*>{Mesh});
    set_visual_services({});
}

// The read-back is compared per axis after bringing the difference into [-180, 180]; 0.05 degrees
// is already a mismatch.
TEST_P(SimWrappers, VerifiedRotationComparesEveryAxisWithinItsTolerance) {
    auto* set_rotation = static_cast<UFunction*>(
        UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation"));
    ASSERT_NE(set_rotation, nullptr);
    // Shared with the hook by reference. Each case changes it before the call, and the hook adds
    // it to all three axes of what the engine has just stored.
    FVector turn{};
    const int32 hook = set_rotation->RegisterPostHook([&turn](UnrealScriptFunctionCallableContext& call, void*) {
        FVector at = E::fields(call.Context).get_vector(u"RelativeRotation");
        E::fields(call.Context).set_vector(u"RelativeRotation", {at.X + turn.X, at.Y + turn.Y, at.Z + turn.Z});
    });
    // The first member is the error the hook adds, the second what is asked for, and the last
    // whether that must still count as applied. In the second case 179.99 - 359.98 gives -179.99;
    // the difference of -359.98 becomes 0.02 after a whole turn is added, which is below 0.05.
    const struct {
        FVector turn;
        Vector3d requested;
        bool applied;
    } cases[] = {
        {{0, -360, 0}, {0, 45, 0}, true},        // a whole turn apart is the same rotation
        {{0, -359.98, 0}, {0, 179.99, 0}, true},  // read back as -179.99
        {{1, 0, 0}, {0, 45, 0}, false},          // pitch
        {{0, 0, -1}, {0, 45, 0}, false},         // roll
        {{0, 0.5, 0}, {0, 45, 0}, false},
    };
    for (const auto& c : cases) {
        turn = c.turn;
        EXPECT_EQ(set_relative_rotation_verified(Mesh, c.requested), c.applied) << c.turn.X << " " << c.turn.Y << " " << c.turn.Z;
        EXPECT_EQ(rotation_apply_diagnostics().requestedYaw, c.requested.y);
        EXPECT_TRUE(rotation_apply_diagnostics().processEventCalled);
    }
    // The limit itself can be tried only where the rotation is stored in doubles. A float would
    // round 0.05 to a neighbouring value, and the test would no longer sit on the limit. Asking
    // for 0 keeps the sum exact as well.
    if (wide()) {
        turn = {0, 0.05, 0};
        EXPECT_FALSE(set_relative_rotation_verified(Mesh, {0, 0, 0})) << "exactly 0.05 degrees off";
    }
    set_rotation->UnregisterHook(hook);
}

// The flags and values each wrapper passes, as the engine function sees them.
TEST_P(SimWrappers, WrappersPassTheirFixedArguments) {
    // Registers a hook that runs before the function and shows its parameter block by name. The
    // returned number has to go back to UnregisterHook of the same function. The callback is
    // copied into the hook but refers to the caller's locals, so the hook must be gone before they
    // are.
    const auto seen_by = [](UObject* object, const char16_t* function, std::function<void(E::Parms&)> look) {
        UFunction* f = object->GetFunctionByNameInChain(function);
        return f->RegisterPreHook([f, look](UnrealScriptFunctionCallableContext& call, void*) {
            E::Parms parms(f, call.Params);
            look(parms);
        });
    };
    // Both start at the opposite of what is expected. A hook that never ran would leave them so
    // and fail the checks, where matching start values would let it pass.
    bool teleport = false, sweep = true;
    UFunction* place = Mesh->GetFunctionByNameInChain(u"K2_SetRelativeLocationAndRotation");
    const int32 h1 = seen_by(Mesh, u"K2_SetRelativeLocationAndRotation", [&](E::Parms& p) {
        teleport = p.get_bool(u"bTeleport");
        sweep = p.get_bool(u"bSweep");
    });
    EXPECT_TRUE(set_relative_location_and_rotation(Mesh, {1, 2, 3}, {0, 45, 0}));
    EXPECT_TRUE(teleport);
    EXPECT_FALSE(sweep);
    place->UnregisterHook(h1);

    bool overlaps = true;
    UFunction* size = Capsule->GetFunctionByNameInChain(u"SetCapsuleSize");
    const int32 h2 = seen_by(Capsule, u"SetCapsuleSize", [&](E::Parms& p) { overlaps = p.get_bool(u"bUpdateOverlaps"); });
    EXPECT_TRUE(set_capsule_size(Capsule, 30, 80));
    EXPECT_FALSE(overlaps);
    size->UnregisterHook(h2);
    // NaN is tried here as the half-height; the radius is covered by another test. Both arguments
    // need the check, because every ordered comparison with NaN is false.
    EXPECT_FALSE(set_capsule_size(Capsule, 40, NAN));

    int32 section = 0;
    UFunction* show = Mesh->GetFunctionByNameInChain(u"ShowMaterialSection");
    const int32 h3 = seen_by(Mesh, u"ShowMaterialSection", [&](E::Parms& p) { section = p.get<int32>(u"SectionIndex"); });
    EXPECT_TRUE(show_material_section(Mesh, 3, false, 0));
    // The section index the engine receives is -1 and not the material id 3, so the two numbers
    // must not be mixed up when the wrapper is changed.
    EXPECT_EQ(section, -1);
    // Put back to 0 so that another call passing -1 would be noticed.
    section = 0;
    EXPECT_FALSE(show_material_section(Mesh, -1, false, 0));
    EXPECT_EQ(section, 0) << "no call for a negative material id";
    show->UnregisterHook(h3);

    bool follower_ticks = true, force = false;
    UObject* layer = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    UFunction* lead = layer->GetFunctionByNameInChain(u"SetLeaderPoseComponent");
    const int32 h4 = seen_by(layer, u"SetLeaderPoseComponent", [&](E::Parms& p) {
        follower_ticks = p.get_bool(u"bInFollowerShouldTickPose");
        force = p.get_bool(u"bForceUpdate");
    });
    // The follower is told not to tick its own pose and the update is forced. Both variables start
    // the other way round, so the values can only come from the call.
    EXPECT_TRUE(set_leader_pose_component(layer, Mesh));
    EXPECT_FALSE(follower_ticks);
    EXPECT_TRUE(force);
    lead->UnregisterHook(h4);

    UObject* material = NewObject(E::find_or_create_package(u"/Game/Mat"), VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    // A null material is accepted elsewhere in these tests, but one that is gone is not: the
    // wrapper has to tell "no material" from a pointer that may no longer be used.
    material->MarkAsGarbage();
    EXPECT_FALSE(set_material(Mesh, 0, material));
}

// The world placement calls teleport without a sweep; the helpers pass what they were given and make
// no call with an object that is gone, and a result of another kind than asked is no result.
TEST_P(SimWrappers, CallHelpersPassTheirArgumentsAndMakeNoCallWithAGoneObject) {
    const auto seen_by = [](UObject* object, const char16_t* function, std::function<void(E::Parms&)> look) {
        UFunction* f = object->GetFunctionByNameInChain(function);
        return f->RegisterPreHook([f, look](UnrealScriptFunctionCallableContext& call, void*) {
            E::Parms parms(f, call.Params);
            look(parms);
        });
    };
    for (const char16_t* name : {u"K2_SetWorldLocation", u"K2_SetWorldRotation"}) {
        // Narrows the name one character at a time for the failure messages, which works because
        // these function names are plain ASCII.
        const std::string what(name, name + std::char_traits<char16_t>::length(name));
        bool teleport = false, sweep = true;
        const int32 hook = seen_by(Mesh, name, [&](E::Parms& p) {
            teleport = p.get_bool(u"bTeleport");
            sweep = p.get_bool(u"bSweep");
        });
        const bool ran = std::u16string_view(name) == u"K2_SetWorldLocation" ? set_world_location(Mesh, {1, 2, 3}) : call_set_world_rotation(Mesh, {0, 30, 0});
        EXPECT_TRUE(ran) << what;
        EXPECT_TRUE(teleport) << what;
        EXPECT_FALSE(sweep) << what;
        // Removed inside the loop, since the hook refers to the two flags of this round and they
        // end with it.
        Mesh->GetFunctionByNameInChain(name)->UnregisterHook(hook);
    }

    // Gone objects: no call, false.
    UObject* material = NewObject(E::find_or_create_package(u"/Game/Mat"), VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    UObject* texture = NewObject(E::find_or_create_package(u"/Game/Tex"), VekSim::find_class(u"/Script/Engine.Texture2D"));
    // A live texture is stored first. When the one that is gone is refused, the parameter must
    // still give back this texture and not have been cleared.
    ASSERT_TRUE(call_set_texture_parameter(material, u"Tatto Map", texture));
    UObject* gone_texture = NewObject(E::find_or_create_package(u"/Game/Tex"), VekSim::find_class(u"/Script/Engine.Texture2D"));
    gone_texture->MarkAsGarbage();
    EXPECT_FALSE(call_set_texture_parameter(material, u"Tatto Map", gone_texture));
    EXPECT_EQ(call_get_texture_parameter(material, u"Tatto Map"), texture);
    UObject* statics = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"));
    int static_calls = 0;
    // Counts entries into the engine function, so the test can tell a call that was never made
    // from one that was made and failed.
    const int32 h_static = seen_by(statics, u"SetStaticMesh", [&](E::Parms&) { ++static_calls; });
    UObject* gone_asset = NewObject(E::find_or_create_package(u"/Game/GoneMesh"), VekSim::find_class(u"/Script/Engine.Actor"));
    gone_asset->MarkAsGarbage();
    EXPECT_FALSE(set_static_mesh(statics, gone_asset));
    EXPECT_EQ(static_calls, 0);
    statics->GetFunctionByNameInChain(u"SetStaticMesh")->UnregisterHook(h_static);

    // A stand-in class with one function per helper shape.
    UClass* probe = E::ClassBuilder(u"/Script/Test.CallProbe", VekSim::find_class(u"/Script/Engine.Actor")).finish();
    int byte_seen = -1, object_calls = 0;
    E::FunctionBuilder(probe, u"TakeByte").param(E::Prop::Byte(u"Value")).body([&](UObject*, E::Parms& p) { byte_seen = p.get<uint8>(u"Value"); }).finish();
    E::FunctionBuilder(probe, u"TakeObject").param(E::Prop::Object(u"Item")).body([&](UObject*, E::Parms&) { ++object_calls; }).finish();
    // An int and a float both take four bytes, so the size of the return value cannot tell them
    // apart. The helper has to look at the kind of property before it reads the result.
    E::FunctionBuilder(probe, u"CountAsFloat")
        .param(E::Prop::Object(u"Item"))
        .ret(E::Prop::Float(u""))
        .body([](UObject*, E::Parms& p) { p.set<float>(u"ReturnValue", 3.0f); })
        .finish();
    UObject* target = NewObject(Pawn, probe);
    EXPECT_TRUE(call_ufunction_with_byte_param(target, u"TakeByte", u"Value", 7));
    EXPECT_EQ(byte_seen, 7);
    EXPECT_TRUE(call_ufunction_with_object_param(target, u"TakeObject", u"Item", texture));
    EXPECT_EQ(object_calls, 1);
    EXPECT_FALSE(call_ufunction_with_object_param(target, u"TakeObject", u"Item", gone_texture));
    EXPECT_EQ(object_calls, 1) << "called with a gone object";
    std::int32_t count = -1;
    EXPECT_FALSE(call_ufunction_object_arg_int_result(target, u"CountAsFloat", u"Item", texture, count)) << "a float taken for an int";
    // The variable held -1 before the refused call, so the helper clears its output on failure and
    // does not leave the caller's old value.
    EXPECT_EQ(count, 0);

    // Integer and bool arguments reach the call; results are read back.
    int int_seen = -1, bool_calls = 0;
    bool first_seen = false, second_seen = false;
    // Returns the object it was called on, so the test can compare the result with the target and
    // check the index through the local.
    E::FunctionBuilder(probe, u"ObjectAt").param(E::Prop::Int(u"Index")).ret(E::Prop::Object(u"")).body([&](UObject* self, E::Parms& p) {
        int_seen = p.get<int32>(u"Index");
        p.set<UObject*>(u"ReturnValue", self);
    }).finish();
    E::FunctionBuilder(probe, u"PutCount").param(E::Prop::Object(u"Item")).param(E::Prop::Int(u"Count")).body([&](UObject*, E::Parms& p) {
        int_seen = p.get<int32>(u"Count");
    }).finish();
    E::FunctionBuilder(probe, u"CountItems")
        .param(E::Prop::Object(u"Item"))
        .ret(E::Prop::Int(u""))
        .body([](UObject*, E::Parms& p) { p.set<int32>(u"ReturnValue", 5); })
        .finish();
    // Differs from the next function only in the kind of its parameter: a class here, a plain
    // object there. Both count into the same variable, so one number shows later that neither the
    // wrong kind nor the class that is gone led to a call.
    E::FunctionBuilder(probe, u"HasClass")
        .param(E::Prop::Class(u"Kind"))
        .ret(E::Prop::Bool(u""))
        .body([&](UObject*, E::Parms& p) {
            ++bool_calls;
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    E::FunctionBuilder(probe, u"HasObject")
        .param(E::Prop::Object(u"Kind"))
        .ret(E::Prop::Bool(u""))
        .body([&](UObject*, E::Parms& p) {
            ++bool_calls;
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    E::FunctionBuilder(probe, u"TwoFlags").param(E::Prop::Bool(u"First")).param(E::Prop::Bool(u"Second")).body([&](UObject*, E::Parms& p) {
        first_seen = p.get_bool(u"First");
        second_seen = p.get_bool(u"Second");
    }).finish();
    EXPECT_EQ(call_ufunction_int_arg_returning_object(target, u"ObjectAt", u"Index", 4), target);
    EXPECT_EQ(int_seen, 4);
    EXPECT_TRUE(call_ufunction_object_int_params(target, u"PutCount", u"Item", texture, u"Count", 9));
    EXPECT_EQ(int_seen, 9);
    EXPECT_TRUE(call_ufunction_object_arg_int_result(target, u"CountItems", u"Item", texture, count));
    EXPECT_EQ(count, 5);
    bool has = false;
    EXPECT_TRUE(call_ufunction_object_arg_bool_result(target, u"HasClass", u"Kind", probe, has));
    EXPECT_TRUE(has);
    EXPECT_EQ(bool_calls, 1);
    // Set to true again so that the false checked after the refusal must have been written by the
    // helper.
    has = true;
    EXPECT_FALSE(call_ufunction_object_arg_bool_result(target, u"HasObject", u"Kind", probe, has)) << "an object parameter took a class";
    EXPECT_FALSE(has);
    UClass* gone_class = E::ClassBuilder(u"/Script/Test.GoneKind", VekSim::find_class(u"/Script/Engine.Actor")).finish();
    gone_class->MarkAsGarbage();
    EXPECT_FALSE(call_ufunction_object_arg_bool_result(target, u"HasClass", u"Kind", gone_class, has));
    EXPECT_EQ(bool_calls, 1) << "called with a gone class";
    EXPECT_TRUE(call_ufunction_with_bool_params(target, u"TwoFlags", u"First", true, u"Second", true));
    EXPECT_TRUE(first_seen);
    EXPECT_TRUE(second_seen);

    // All sections of the asked level of detail; a usability change is not saved.
    int32 lod = -1;
    const int32 h_lod = seen_by(Mesh, u"ShowAllMaterialSections", [&](E::Parms& p) { lod = p.get<int32>(u"LODIndex"); });
    EXPECT_TRUE(show_all_material_sections(Mesh, 2));
    EXPECT_EQ(lod, 2);
    Mesh->GetFunctionByNameInChain(u"ShowAllMaterialSections")->UnregisterHook(h_lod);
    UObject* usable = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.InteractiveComponent"));
    // Both start opposite to the expected arguments: the wrapper has to pass the value on and send
    // false for saving.
    bool saved = true, value = false;
    const int32 h_use = seen_by(usable, u"SetCanBeUsed", [&](E::Parms& p) {
        saved = p.get_bool(u"save");
        value = p.get_bool(u"Value");
    });
    EXPECT_TRUE(set_can_be_used(usable, true));
    EXPECT_FALSE(saved);
    EXPECT_TRUE(value);
    usable->GetFunctionByNameInChain(u"SetCanBeUsed")->UnregisterHook(h_use);
}

// Effect and weapon calls: a sound parameter is finite, an actor parameter alive; the predicted call
// passes false to its one bool named so; the unequip result is the function's return value.
TEST_P(SimWrappers, EffectAndWeaponCallsCheckWhatTheyPass) {
    UObject* sound = NewObject(Pawn, VekSim::find_class(u"/Script/FMODStudio.FMODAudioComponent"));
    EXPECT_FALSE(set_named_float_parameter(sound, u"sfxWeatherRainIntensity", NAN));
    UObject* fx = NewObject(Pawn, VekSim::find_class(u"/Script/Niagara.NiagaraComponent"));
    UObject* gone = NewObject(E::find_or_create_package(u"/Game/Gone"), VekSim::find_class(u"/Script/Engine.Actor"));
    gone->MarkAsGarbage();
    EXPECT_FALSE(set_actor_parameter(fx, u"User.Owner", gone));

    UObject* weapons = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.WeaponsComponent"));
    UFunction* detach = weapons->GetFunctionByNameInChain(u"Multicast_DetachAmmo");
    bool predicted = true;
    // Reads the argument before the function runs, so the check does not depend on what the
    // function does with it.
    const int32 hook = detach->RegisterPreHook([detach, &predicted](UnrealScriptFunctionCallableContext& call, void*) {
        predicted = E::Parms(detach, call.Params).get_bool(u"locallyPredicted");
    });
    EXPECT_TRUE(call_with_locally_predicted_false(weapons, u"Multicast_DetachAmmo"));
    EXPECT_FALSE(predicted);
    detach->UnregisterHook(hook);

    UClass* probe = E::ClassBuilder(u"/Script/Test.WeaponProbe", VekSim::find_class(u"/Script/Engine.Actor")).finish();
    int calls = 0;
    // Each of these two functions has a single bool, but not one that the wrapper may use: the
    // first has another name, the second takes a parameter and returns nothing. The shared counter
    // must stay at zero, since the shape is judged before the call.
    E::FunctionBuilder(probe, u"Detach").param(E::Prop::Bool(u"force")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    E::FunctionBuilder(probe, u"UnequipWeapons").param(E::Prop::Bool(u"instant")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    UObject* target = NewObject(Pawn, probe);
    EXPECT_FALSE(call_with_locally_predicted_false(target, u"Detach")) << "a bool of another name";
    // Starts as true, so the false at the end shows that the refused call reset it.
    bool result = true;
    EXPECT_FALSE(call_unequip_weapons(target, result)) << "a bool parameter is no result";
    EXPECT_FALSE(result);
    EXPECT_EQ(calls, 0);
}

// Success of the class and mesh setters is what the component holds afterwards, not that the call ran.
TEST_P(SimWrappers, SettersThatDoNotStickReportFailure) {
    UClass* anim = E::ClassBuilder(u"/Game/Anim/ABP_Stuck.ABP_Stuck_C", VekSim::find_class(u"/Script/Engine.AnimInstance")).finish();
    UFunction* set_class = Mesh->GetFunctionByNameInChain(u"SetAnimClass");
    // Clears the class right after the engine function has set it. The call itself succeeds, so
    // only a wrapper that reads the component afterwards can report the failure.
    const int32 h1 = set_class->RegisterPostHook([](UnrealScriptFunctionCallableContext& call, void*) {
        E::fields(call.Context).set<UObject*>(u"AnimClass", nullptr);
    });
    EXPECT_FALSE(set_anim_class(Mesh, anim));
    set_class->UnregisterHook(h1);
    UObject* skeletal = E::load_asset(u"/Game/Characters/Player/SK_Player.SK_Player");
    UFunction* set_mesh = Mesh->GetFunctionByNameInChain(u"SetSkeletalMeshAsset");
    // Both fields are cleared because the mesh asset can be found through either of them. Clearing
    // just one could leave the asset in the other, and the setter might still count that as
    // success.
    const int32 h2 = set_mesh->RegisterPostHook([](UnrealScriptFunctionCallableContext& call, void*) {
        E::fields(call.Context).set<UObject*>(u"SkinnedAsset", nullptr);
        E::fields(call.Context).set<UObject*>(u"SkeletalMesh", nullptr);
    });
    EXPECT_FALSE(set_skeletal_mesh_asset(Mesh, skeletal));
    set_mesh->UnregisterHook(h2);

    // A skinned asset that is gone gives way to the skeletal mesh.
    UObject* gone = NewObject(E::find_or_create_package(u"/Game/Gone"), VekSim::find_class(u"/Script/Engine.Actor"));
    // Stored while it is alive and marked afterwards, so the field holds a pointer to an object
    // that is gone and not null. The getter must test the object, not just the pointer, before it
    // prefers this field.
    E::fields(Mesh).set<UObject*>(u"SkinnedAsset", gone);
    E::fields(Mesh).set<UObject*>(u"SkeletalMesh", skeletal);
    gone->MarkAsGarbage();
    EXPECT_EQ(get_skinned_asset(Mesh), skeletal);
}

// A component class with its own function of that name is not the scene component's function.
TEST_P(SimWrappers, RelativePlacementNeedsTheSceneComponentsFunction) {
    UScriptStruct* vec = E::vector_struct();
    UClass* odd = E::ClassBuilder(u"/Script/Test.OddScene", VekSim::find_class(u"/Script/Engine.SceneComponent")).finish();
    // The parameters carry the names the wrapper fills in, so a check by name and parameters could
    // be satisfied. What sets this function apart is the class it belongs to, and that alone has
    // to lead to the refusal.
    E::FunctionBuilder(odd, u"K2_SetRelativeLocationAndRotation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Struct(u"NewRotation", vec))
        .param(E::Prop::Bool(u"bSweep"))
        .param(E::Prop::Bool(u"bTeleport"))
        .body([](UObject*, E::Parms&) {})
        .finish();
    EXPECT_FALSE(set_relative_location_and_rotation(NewObject(Pawn, odd), {1, 2, 3}, {0, 0, 0}));
}

// Separates the two ways the visibility helpers work, by flag writes and by engine calls, through
// making the calls fail one at a time. This shows which step decides each helper's result.
TEST_P(SimWrappers, ComponentShownOrHiddenByFlagsAndCalls) {
    // A view of the mesh's fields and not a copy, so reads after a wrapper call see the values it
    // left.
    const auto f = E::fields(Mesh);
    f.set_bool(u"bOwnerNoSee", true);
    f.set_bool(u"bOnlyOwnerSee", true);
    f.set_bool(u"bRenderInMainPass", false);
    f.set_bool(u"bRenderInDepthPass", false);
    // The engine's own calls are made too; here they leave the flags alone, so the writes show.
    for (const char16_t* name : {u"SetHiddenInGame", u"SetVisibility"}) Mesh->GetFunctionByNameInChain(name)->SetFailureMode(EFunctionFailure::Throw);
    f.set_bool(u"bHiddenInGame", true);
    f.set_bool(u"bVisible", false);
    EXPECT_FALSE(set_component_visible(Mesh, true)) << "the result is the visibility call's";
    EXPECT_FALSE(f.get_bool(u"bHiddenInGame"));
    EXPECT_TRUE(f.get_bool(u"bVisible"));
    EXPECT_FALSE(f.get_bool(u"bOwnerNoSee"));
    EXPECT_FALSE(f.get_bool(u"bOnlyOwnerSee"));
    EXPECT_TRUE(f.get_bool(u"bRenderInMainPass"));
    EXPECT_TRUE(f.get_bool(u"bRenderInDepthPass"));
    // With the same two functions failing, this variant still reports success where the other
    // reports failure. Callers must therefore not read the two results in the same way.
    EXPECT_TRUE(set_component_visible_calls_first(Mesh, false)) << "the result is the flag write's";
    EXPECT_TRUE(f.get_bool(u"bHiddenInGame"));
    EXPECT_FALSE(f.get_bool(u"bVisible"));
    Mesh->GetFunctionByNameInChain(u"SetHiddenInGame")->SetFailureMode(EFunctionFailure::None);
    // Only the visibility call fails now, and the result is false. With the failure moved to the
    // other function below, the result turns true, so the hidden-in-game call has no say in it.
    EXPECT_FALSE(set_component_visible(Mesh, true)) << "hidden call fine, visibility call failing";
    Mesh->GetFunctionByNameInChain(u"SetVisibility")->SetFailureMode(EFunctionFailure::None);
    Mesh->GetFunctionByNameInChain(u"SetHiddenInGame")->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_TRUE(set_component_visible(Mesh, true)) << "visibility call fine, hidden call failing";
    Mesh->GetFunctionByNameInChain(u"SetHiddenInGame")->SetFailureMode(EFunctionFailure::None);
    // Inputs outside 0 to 1 are held at the ends: 2 gives 1 and -1 gives 0. In the middle the
    // usual curve 3tt - 2ttt gives 0.75 - 0.25 = 0.5.
    EXPECT_EQ(smoothstep01(2.0f), 1.0f);
    EXPECT_EQ(smoothstep01(-1.0f), 0.0f);
    EXPECT_EQ(smoothstep01(0.5f), 0.5f);
}

// Every flag each helper writes, set first to the other value so that a step left out shows.
TEST_P(SimWrappers, VisualOnlyComponentLosesCollisionOverlapTickAndOwnerRules) {
    const auto f = E::fields(Mesh);
    // Used again before each round, because every round must start from the wrong values; flags
    // already corrected by the round before would hide a missing write.
    const auto unsettle = [&f] {
        f.set_bool(u"bOwnerNoSee", true);
        f.set_bool(u"bOnlyOwnerSee", true);
        f.set_bool(u"bRenderInMainPass", false);
        f.set_bool(u"bRenderInDepthPass", false);
        f.set_bool(u"bComponentTickEnabled", true);
        f.set_bool(u"bGenerateOverlapEvents", true);
        f.set<uint8>(u"CollisionEnabled", 3);
    };
    unsettle();
    // The engine's own calls are made too (on the real engine they also update physics and
    // overlaps, which no property shows).
    std::vector<std::u16string> calls;
    // Filled in the order of the name list, so the first number belongs to the collision function
    // and the second to the overlap function when they are removed below.
    std::vector<int32> hooks;
    for (const char16_t* name : {u"SetCollisionEnabled", u"SetGenerateOverlapEvents"}) {
        UFunction* fn = Mesh->GetFunctionByNameInChain(name);
        hooks.push_back(fn->RegisterPreHook([&calls, fn](UnrealScriptFunctionCallableContext& call, void*) {
            E::Parms p(fn, call.Params);
            // Each entry is the function's name with its argument, for example
            // "SetCollisionEnabled=0". The digit is made by adding the value to the character 0,
            // which suits one-digit values.
            calls.push_back(fn->GetName() + (fn->GetName() == u"SetCollisionEnabled" ? u"=" + std::u16string(1, u'0' + p.get<uint8>(u"NewType"))
                                                                                    : u"=" + std::u16string(p.get_bool(u"bInGenerateOverlapEvents") ? u"1" : u"0")));
        }));
    }
    make_component_visual_only(Mesh, u"test mesh");
    Mesh->GetFunctionByNameInChain(u"SetCollisionEnabled")->UnregisterHook(hooks[0]);
    Mesh->GetFunctionByNameInChain(u"SetGenerateOverlapEvents")->UnregisterHook(hooks[1]);
    // Comparing the whole list fixes the number and the order as well as the arguments: one call
    // for collision and then one for overlaps, both switching off.
    EXPECT_EQ(calls, (std::vector<std::u16string>{u"SetCollisionEnabled=0", u"SetGenerateOverlapEvents=0"}));
    EXPECT_FALSE(f.get_bool(u"bOwnerNoSee"));
    EXPECT_FALSE(f.get_bool(u"bOnlyOwnerSee"));
    EXPECT_TRUE(f.get_bool(u"bRenderInMainPass"));
    EXPECT_TRUE(f.get_bool(u"bRenderInDepthPass"));
    EXPECT_FALSE(f.get_bool(u"bComponentTickEnabled")) << "ticking goes through the engine call when no service is set";
    EXPECT_FALSE(f.get_bool(u"bGenerateOverlapEvents"));
    EXPECT_EQ(f.get<uint8>(u"CollisionEnabled"), 0);
    // The property writes do not depend on the calls.
    {
        unsettle();
        for (const char16_t* name : {u"SetCollisionEnabled", u"SetGenerateOverlapEvents"}) Mesh->GetFunctionByNameInChain(name)->SetFailureMode(EFunctionFailure::Throw);
        make_component_visual_only(Mesh, u"test mesh");
        for (const char16_t* name : {u"SetCollisionEnabled", u"SetGenerateOverlapEvents"}) Mesh->GetFunctionByNameInChain(name)->SetFailureMode(EFunctionFailure::None);
        EXPECT_FALSE(f.get_bool(u"bGenerateOverlapEvents"));
        EXPECT_EQ(f.get<uint8>(u"CollisionEnabled"), 0);
    }

    // With the presentation's tick service set, ticking goes through it with the caller's label.
    unsettle();
    std::vector<std::pair<bool, std::u16string>> ticks;
    // Only the tick service is given. It records the request but changes nothing, so the
    // component's tick flag keeps the true set just before. That is how the last check shows that
    // the engine's own tick call was not made besides.
    set_visual_services({[&](UObject* c, bool on, std::u16string_view label) {
                             EXPECT_EQ(c, Mesh);
                             ticks.emplace_back(on, std::u16string(label));
                         },
                         nullptr, nullptr});
    make_component_visual_only(Mesh, u"remote bow nocked arrow component");
    set_visual_services({});
    EXPECT_EQ(ticks, (std::vector<std::pair<bool, std::u16string>>{{false, u"remote bow nocked arrow component"}}));
    EXPECT_TRUE(f.get_bool(u"bComponentTickEnabled"));

    // A component that is gone is left alone.
    UObject* gone = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"));
    // Written before the component is marked as gone. The helper clears this flag on a live
    // component, so finding it still true means that nothing was written.
    E::fields(gone).set_bool(u"bOwnerNoSee", true);
    gone->MarkAsGarbage();
    make_component_visual_only(gone, u"gone");
    EXPECT_TRUE(E::fields(gone).get_bool(u"bOwnerNoSee"));
}

TEST_P(SimWrappers, LayeredMeshFollowsItsLeaderOnlyWhenTickingAndPoseSucceed) {
    UClass* skeletal = VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent");
    // Sets each flag to the value that binding must change and returns a new layer, whose update
    // counters are then compared with fixed numbers and not with a starting count.
    const auto fresh_layer = [&] {
        UObject* layer = NewObject(Pawn, skeletal);
        const auto f = E::fields(layer);
        f.set_bool(u"bUseAttachParentBound", false);
        f.set_bool(u"bUseBoundsFromLeaderPoseComponent", false);
        f.set_bool(u"bComponentUseFixedSkelBounds", true);
        f.set_bool(u"bVisible", false);
        return layer;
    };
    UObject* layer = fresh_layer();
    // Binding has to pass through ticking, flags, leader pose and updates. One bounds update and
    // one render state update are expected, so repeating a step would fail here as well as leaving
    // it out.
    ASSERT_TRUE(bind_layered_mesh_to_leader(layer, Mesh, u"layer"));
    const auto f = E::fields(layer);
    EXPECT_TRUE(f.get_bool(u"bUseAttachParentBound"));
    EXPECT_TRUE(f.get_bool(u"bUseBoundsFromLeaderPoseComponent"));
    EXPECT_FALSE(f.get_bool(u"bComponentUseFixedSkelBounds"));
    EXPECT_TRUE(f.get_bool(u"bVisible"));
    EXPECT_EQ(f.get<float>(u"BoundsScale"), 2.0f);
    EXPECT_EQ(f.get<UObject*>(u"LeaderPoseComponent"), Mesh);
    EXPECT_EQ(f.get<int32>(u"BoundsUpdates"), 1);
    EXPECT_EQ(f.get<int32>(u"RenderStateUpdates"), 1);

    // Ticking that cannot be forced: no leader pose and no bounds update.
    set_visual_services({nullptr, [](UObject*, std::u16string_view) { return false; }, nullptr});
    UObject* stuck = fresh_layer();
    EXPECT_FALSE(bind_layered_mesh_to_leader(stuck, Mesh, u"layer"));
    set_visual_services({});
    EXPECT_EQ(E::fields(stuck).get<UObject*>(u"LeaderPoseComponent"), nullptr);
    EXPECT_EQ(E::fields(stuck).get<int32>(u"BoundsUpdates"), 0);

    // A layer that cannot take a leader pose (a static mesh): false, and no bounds update.
    UObject* odd = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"));
    EXPECT_FALSE(bind_layered_mesh_to_leader(odd, Mesh, u"layer"));
    EXPECT_EQ(E::fields(odd).get<int32>(u"BoundsUpdates"), 0);

    UObject* leader = NewObject(Pawn, skeletal);
    leader->MarkAsGarbage();
    UObject* orphan = fresh_layer();
    EXPECT_FALSE(bind_layered_mesh_to_leader(orphan, leader, u"layer"));
    EXPECT_FALSE(E::fields(orphan).get_bool(u"bUseAttachParentBound")) << "nothing written for a leader that is gone";
}

TEST_P(SimWrappers, RevealedProxyMeshReadsVisibleAndItsBoundsAreRedone) {
    const auto f = E::fields(Mesh);
    f.set_bool(u"bUseAttachParentBound", true);
    f.set<float>(u"BoundsScale", 1.0f);
    static_cast<AActor*>(Pawn)->SetActorHiddenInGame(true);
    set_component_visible(Mesh, false);
    // The counters are read after the hiding, which may have moved them itself. The checks then
    // ask for exactly one more of each update from the reveal.
    const int32 bounds = f.get<int32>(u"BoundsUpdates");
    const int32 transforms = f.get<int32>(u"RenderTransformUpdates");
    const int32 states = f.get<int32>(u"RenderStateUpdates");
    ASSERT_TRUE(reveal_proxy_mesh(static_cast<AActor*>(Pawn), Mesh));
    EXPECT_TRUE(f.get_bool(u"bVisible"));
    EXPECT_FALSE(f.get_bool(u"bHiddenInGame"));
    EXPECT_FALSE(f.get_bool(u"bUseAttachParentBound"));
    EXPECT_EQ(f.get<float>(u"BoundsScale"), 2.0f);
    EXPECT_EQ(f.get<int32>(u"BoundsUpdates"), bounds + 1);
    EXPECT_EQ(f.get<int32>(u"RenderTransformUpdates"), transforms + 1);
    EXPECT_EQ(f.get<int32>(u"RenderStateUpdates"), states + 1);

    // A mesh the game hides again while it is revealed does not count as revealed.
    UFunction* dirty = Mesh->GetFunctionByNameInChain(u"MarkRenderStateDirty");
    // Hides the mesh again from within the reveal's own call to mark the render state. Since the
    // result must then be false, the wrapper has to read the flags after that call and cannot rely
    // on having written them.
    const int32 hook = dirty->RegisterPostHook([](UnrealScriptFunctionCallableContext& call, void*) {
        E::fields(call.Context).set_bool(u"bHiddenInGame", true);
    });
    EXPECT_FALSE(reveal_proxy_mesh(static_cast<AActor*>(Pawn), Mesh));
    dirty->UnregisterHook(hook);
    // A "mesh" that has no visibility flags cannot be shown to be visible.
    UObject* plain = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.ActorComponent"));
    EXPECT_FALSE(reveal_proxy_mesh(static_cast<AActor*>(Pawn), plain));
}

TEST_P(SimWrappers, SocketLocationNeedsASmallBlockAndItsNameParameter) {
    UScriptStruct* vec = E::vector_struct();
    // Gives a recognisable vector for the classes that should be refused, so a call made by
    // mistake would return a value and not look like an empty result.
    const auto body = [](UObject*, E::Parms& p) { p.set_vector(u"ReturnValue", {7, 8, 9}); };
    // The padding pushes the block over 128 bytes in both layouts. With an 8-byte name it reaches
    // 118, which is aligned to 120; the returned vector adds 12 or 24, making 132 or 144.
    UClass* wide_class = E::ClassBuilder(u"/Script/Test.WideSockets", VekSim::find_class(u"/Script/Engine.SceneComponent")).finish();
    E::FunctionBuilder(wide_class, u"GetSocketLocation")
        .param(E::Prop::Name(u"InSocketName"))
        .param(E::Prop::Dim(E::Prop::Byte(u"Padding"), 110))
        .ret(E::Prop::Struct(u"", vec))
        .body(body)
        .finish();
    UClass* renamed_class = E::ClassBuilder(u"/Script/Test.RenamedSockets", VekSim::find_class(u"/Script/Engine.SceneComponent")).finish();
    E::FunctionBuilder(renamed_class, u"GetSocketLocation").param(E::Prop::Name(u"Socket")).ret(E::Prop::Struct(u"", vec)).body(body).finish();
    UClass* fitting_class = E::ClassBuilder(u"/Script/Test.FittingSockets", VekSim::find_class(u"/Script/Engine.SceneComponent")).finish();
    // Answers 1, 2, 3 only when the expected socket name arrives and -1 on each axis otherwise, so
    // the z of 3 proves the argument as well as the result.
    E::FunctionBuilder(fitting_class, u"GetSocketLocation")
        .param(E::Prop::Name(u"InSocketName"))
        .ret(E::Prop::Struct(u"", vec))
        .body([](UObject*, E::Parms& p) {
            const bool named = p.get<FName>(u"InSocketName") == FName(u"hand_l");
            p.set_vector(u"ReturnValue", named ? E::FVector{1, 2, 3} : E::FVector{-1, -1, -1});
        })
        .finish();
    UObject* wide_component = NewObject(Pawn, wide_class);
    ASSERT_GT(wide_component->GetFunctionByNameInChain(u"GetSocketLocation")->GetParmsSize(), 128);
    EXPECT_FALSE(get_socket_location(wide_component, u"hand_l").has_value());
    EXPECT_FALSE(get_socket_location(NewObject(Pawn, renamed_class), u"hand_l").has_value());
    UObject* fitting = NewObject(Pawn, fitting_class);
    auto at = get_socket_location(fitting, u"hand_l");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->z, 3) << "the socket's name reaches the call";
    EXPECT_FALSE(get_socket_location(fitting, u"").has_value());
    // A call that fails gives nothing, not the block's zeros.
    fitting->GetFunctionByNameInChain(u"GetSocketLocation")->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(get_socket_location(fitting, u"hand_l").has_value());
    // Reset before the block is made smaller, so that the next refusal can come only from the size
    // and not from the failing call.
    fitting->GetFunctionByNameInChain(u"GetSocketLocation")->SetFailureMode(EFunctionFailure::None);
    // A block too small for the name parameter is refused before anything is written.
    fitting->GetFunctionByNameInChain(u"GetSocketLocation")->SetParmsSize(4);
    EXPECT_FALSE(get_socket_location(fitting, u"hand_l").has_value());
}

// The fixed-block and text calls and the actor helpers: each value reaches the call, a call that fails
// gives the failure result, a gone target gets no call.
TEST_P(SimWrappers, FixedBlockTextAndActorCallsPassTheirValuesAndReportFailures) {
    // Switches on, off and on again, so a helper that always passed the same byte, or changed
    // nothing, would fail in one of the rounds.
    for (std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}}) {
        EXPECT_TRUE(call_ufunction_with_raw_byte_arg(Mesh, u"SetCollisionEnabled", value));
        EXPECT_EQ(read_byte_property(Mesh, u"CollisionEnabled"), value);
    }
    UFunction* collision = Mesh->GetFunctionByNameInChain(u"SetCollisionEnabled");
    collision->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(call_ufunction_with_raw_byte_arg(Mesh, u"SetCollisionEnabled", 1)) << "a call that failed";
    collision->SetFailureMode(EFunctionFailure::None);

    // A getter whose call fails gives null even when something was written into its slot.
    UFunction* controller = Pawn->GetFunctionByNameInChain(u"GetController");
    // A local copy, so that the hook captures the pointer by value and does not reach through the
    // fixture.
    UObject* pawn = Pawn;
    // The function takes no parameters, so its return value lies at the start of the block. The
    // hook plants a usable object there before the function fails, and the helper must still give
    // null, having judged the call before reading the slot.
    const int32 h_controller = controller->RegisterPreHook([pawn](UnrealScriptFunctionCallableContext& call, void*) {
        std::memcpy(call.Params, &pawn, sizeof(pawn));
    });
    controller->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_EQ(call_object_getter(Pawn, u"GetController"), nullptr);
    controller->SetFailureMode(EFunctionFailure::None);
    controller->UnregisterHook(h_controller);

    // A 16-byte value is passed whole (the older engine's 8-byte vector is refused).
    UObject* widget = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/UMG.UserWidget"));
    std::array<std::uint8_t, 16> position{};
    const double xy[2] = {640, 360};
    std::memcpy(position.data(), xy, 16);
    ASSERT_EQ(call_ufunction_with_16byte_param(widget, u"SetPositionInViewport", u"Position", position), wide());
    if (wide()) EXPECT_EQ(std::memcmp(E::fields(widget).value_ptr(u"ViewportPosition"), xy, 16), 0);

    // The text slot must be a text; the text reaches the call and its slot is released (a leak fails the
    // program under the address sanitizer).
    UClass* probe = E::ClassBuilder(u"/Script/Test.FixedBlockProbe", VekSim::find_class(u"/Script/Engine.Actor")).finish();
    int text_calls = 0, remove_calls = 0;
    E::FunctionBuilder(probe, u"SetLabel").param(E::Prop::Dim(E::Prop::Int(u"InText"), 6)).body([&](UObject*, E::Parms&) {
        ++text_calls;
    }).finish();
    // The int and the padding make a block of 604 bytes, so the helper must size its memory from
    // the function. The body checks that the first parameter really arrives as zero.
    E::FunctionBuilder(probe, u"OnRemove").param(E::Prop::Int(u"Reason")).param(E::Prop::Dim(E::Prop::Byte(u"Padding"), 600)).body([&](UObject*, E::Parms& p) {
        EXPECT_EQ(p.get<int32>(u"Reason"), 0);
        ++remove_calls;
    }).finish();
    // An 8-byte parameter and an 8-byte result add up to 16. The size of the whole block therefore
    // looks right for the 16-byte getter although the return value is only half as large, so the
    // helper must check the return value itself.
    E::FunctionBuilder(probe, u"HalfOfSixteen").param(E::Prop::Double(u"Scale")).ret(E::Prop::Double(u"")).body([](UObject*, E::Parms& p) {
        p.set<double>(u"ReturnValue", 2.0);
    }).finish();
    UObject* target = NewObject(Pawn, probe);
    EXPECT_FALSE(call_ufunction_returning_16_bytes(target, u"HalfOfSixteen").has_value()) << "an 8-byte return value in a 16-byte block";
    EXPECT_EQ(target->GetFunctionByNameInChain(u"HalfOfSixteen")->GetCallCount(), 0u) << "refused before the call";
    EXPECT_FALSE(call_ufunction_with_text_param(target, u"SetLabel", u"InText", u"A long enough label")) << "six ints, a text's size, taken for a text";
    EXPECT_EQ(text_calls, 0);
    UObject* text = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/UMG.TextBlock"));
    EXPECT_TRUE(call_ufunction_with_text_param(text, u"SetText", u"InText", u"A long enough label"));
    EXPECT_EQ(E::fields(text).ref<FText>(u"Text").ToString().ToStdString(), u"A long enough label");
    UFunction* set_text = text->GetFunctionByNameInChain(u"SetText");
    // Also takes the path where the text argument has been built but the call fails. Its memory
    // has to be released there just as after a call that worked.
    set_text->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(call_ufunction_with_text_param(text, u"SetText", u"InText", u"Another label"));
    set_text->SetFailureMode(EFunctionFailure::None);

    // "OnRemove" runs with its own parameters left zero, whatever their size; not when it fails.
    EXPECT_TRUE(call_on_remove(target));
    EXPECT_EQ(remove_calls, 1);
    target->GetFunctionByNameInChain(u"OnRemove")->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(call_on_remove(target));
    target->GetFunctionByNameInChain(u"OnRemove")->SetFailureMode(EFunctionFailure::None);

    // Vector and two floats, in that order, in the engine's vector width; a smaller block is refused.
    UObject* blood = NewObject(Pawn, VekSim::find_class(u"/Script/Vek.ThalozBloodComponent"));
    // All five numbers differ, so a swapped float or a vector read at the wrong width would land
    // in a field where the checks below see it.
    EXPECT_TRUE(call_ufunction_vector_float_params(blood, u"RegisterHit", {10, 20, 30}, 14.5f, 0.5f));
    EXPECT_EQ(E::fields(blood).get<int32>(u"RegisteredHits"), 1);
    EXPECT_EQ(E::fields(blood).get_vector(u"LastHitLocation").Z, 30);
    EXPECT_EQ(E::fields(blood).get<float>(u"LastHitSize"), 14.5f);
    EXPECT_EQ(E::fields(blood).get<float>(u"LastHitSeverity"), 0.5f);
    UFunction* register_hit = blood->GetFunctionByNameInChain(u"RegisterHit");
    const uint16 hit_size = register_hit->GetParmsSize();
    // The vector and two floats need 12 + 8 = 20 bytes on the older engine and 24 + 8 = 32 on the
    // newer one, so 8 is too small for either. The size is stored on the function and is put back
    // afterwards; the hit count shows that the refused call did not run.
    register_hit->SetParmsSize(8);
    EXPECT_FALSE(call_ufunction_vector_float_params(blood, u"RegisterHit", {10, 20, 30}, 14.5f, 0.5f));
    register_hit->SetParmsSize(hit_size);
    EXPECT_EQ(E::fields(blood).get<int32>(u"RegisteredHits"), 1);

    // Actor helpers: the flags reach the engine, its own answer comes back, an exception is a failure.
    auto* actor = static_cast<AActor*>(Pawn);
    UFunction* locate = Pawn->GetFunctionByNameInChain(u"K2_SetActorLocation");
    UFunction* rotate = Pawn->GetFunctionByNameInChain(u"K2_SetActorRotation");
    bool sweep = false, teleport = false, teleport_physics = false;
    const int32 h_locate = locate->RegisterPreHook([&](UnrealScriptFunctionCallableContext& call, void*) {
        E::Parms p(locate, call.Params);
        sweep = p.get_bool(u"bSweep");
        teleport = p.get_bool(u"bTeleport");
    });
    const int32 h_rotate = rotate->RegisterPreHook([&](UnrealScriptFunctionCallableContext& call, void*) {
        teleport_physics = E::Parms(rotate, call.Params).get_bool(u"bTeleportPhysics");
    });
    FHitResult hit;
    bool engine_result = false;
    // Sweep and teleport are given opposite values in both rounds, so passing them in each other's
    // place would be noticed.
    for (bool flag : {true, false}) {
        EXPECT_TRUE(set_actor_location_checked(actor, {5, 6, 7}, flag, hit, !flag, engine_result));
        EXPECT_EQ(sweep, flag);
        EXPECT_EQ(teleport, !flag);
        EXPECT_TRUE(set_actor_rotation_checked(actor, {0, 45, 0}, flag, engine_result));
        EXPECT_EQ(teleport_physics, flag);
    }
    locate->UnregisterHook(h_locate);
    rotate->UnregisterHook(h_rotate);
    auto* bare = static_cast<AActor*>(NewObject(Pawn, VekSim::find_class(u"/Script/Engine.Actor")));  // no root: the engine says no
    // Set to true before each call here that should end with false, so that the false must come
    // from the wrapper. A true return together with a false answer means that the call ran and the
    // engine declined.
    engine_result = true;
    EXPECT_TRUE(set_actor_location_checked(bare, {1, 2, 3}, false, hit, true, engine_result));
    EXPECT_FALSE(engine_result);
    engine_result = true;
    EXPECT_TRUE(set_actor_rotation_checked(bare, {0, 10, 0}, false, engine_result));
    EXPECT_FALSE(engine_result);
    // Now the calls themselves fail, so both results must be false, unlike the actor without a
    // root, where only the engine's answer was.
    for (UFunction* f : {locate, rotate}) f->SetFailureMode(EFunctionFailure::Throw);
    engine_result = true;
    EXPECT_FALSE(set_actor_location_checked(actor, {1, 2, 3}, false, hit, true, engine_result));
    EXPECT_FALSE(engine_result);
    engine_result = true;
    EXPECT_FALSE(set_actor_rotation_checked(actor, {0, 10, 0}, false, engine_result));
    EXPECT_FALSE(engine_result);
    for (UFunction* f : {locate, rotate}) f->SetFailureMode(EFunctionFailure::None);
    EXPECT_FALSE(set_actor_location_checked(nullptr, {1, 2, 3}, false, hit, true, engine_result));
    EXPECT_FALSE(set_actor_rotation_checked(nullptr, {0, 10, 0}, false, engine_result));
    EXPECT_FALSE(set_actor_enable_collision(nullptr, false));
    // Goes through both values and back, so that each setting is seen to replace the other.
    for (bool enable : {false, true, false}) {
        EXPECT_TRUE(set_actor_enable_collision(actor, enable));
        EXPECT_EQ(read_bool_property_value(Pawn, u"bActorEnableCollision"), enable);
    }

    // A gone target gets none of these calls.
    UObject* gone_mesh = NewObject(Pawn, Mesh->GetClassPrivate());
    gone_mesh->MarkAsGarbage();
    const uint64 collisions = collision->GetCallCount();
    EXPECT_FALSE(call_ufunction_with_raw_byte_arg(gone_mesh, u"SetCollisionEnabled", 1));
    EXPECT_EQ(collision->GetCallCount(), collisions);
    // The counts are taken before the objects are marked. The marking comes last in the test
    // because the checks above need these objects alive.
    const uint64 removes = target->GetFunctionByNameInChain(u"OnRemove")->GetCallCount();
    const uint64 sets = set_text->GetCallCount();
    const uint64 getters = controller->GetCallCount();
    target->MarkAsGarbage();
    text->MarkAsGarbage();
    Pawn->MarkAsGarbage();
    EXPECT_FALSE(call_on_remove(target));
    EXPECT_FALSE(call_ufunction_with_text_param(text, u"SetText", u"InText", u"Gone"));
    EXPECT_EQ(call_object_getter(Pawn, u"GetController"), nullptr);
    // The target can still be asked for its function after being marked: no collection has run
    // since, so the object's memory remains in place.
    EXPECT_EQ(target->GetFunctionByNameInChain(u"OnRemove")->GetCallCount(), removes);
    EXPECT_EQ(set_text->GetCallCount(), sets);
    EXPECT_EQ(controller->GetCallCount(), getters);
}

// Each pair becomes the fixture's parameter, major version first, so every test above runs once
// per pair. A further version is added here, and the tests then take their expected layout from
// whether it is at least 5.0.
INSTANTIATE_TEST_SUITE_P(Versions, SimWrappers, ::testing::Values(std::pair{4, 27}, std::pair{5, 1}));

}  // namespace
