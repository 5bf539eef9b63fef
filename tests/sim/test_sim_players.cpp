// Local player recognition on the simulated game's player chain: only the real local pawn and
// controller pass; class defaults, menu-map and spectator pawns, proxies and foreign controllers fail.
#include <gtest/gtest.h>

#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_objects.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

class SimPlayers : public ::testing::Test {
protected:
    void SetUp() override { load(u"/Game/Maps/SimMap"); }
    void load(std::u16string map) {
        VekSim::WorldOptions options;
        options.map_package = std::move(map);
        World = std::make_unique<VekSim::SimWorld>(options);
        World->load_map();
    }
    // A player character possessed by the local controller instead of the map's pawn.
    AActor* possess(AActor* pawn) {
        UObject* controller = World->player_controller();
        E::fields(pawn).set<UObject*>(u"Controller", controller);
        E::fields(controller).set<UObject*>(u"Pawn", pawn);
        E::fields(controller).set<UObject*>(u"AcknowledgedPawn", pawn);
        return pawn;
    }
    UClass* player_class() { return VekSim::find_class(u"/Script/Vek.ThalozPlayerCharacter"); }
    std::unique_ptr<VekSim::SimWorld> World;
    LocalPlayerServices Services;
};

TEST_F(SimPlayers, TheMapsPawnAndControllerAreLocal) {
    EXPECT_TRUE(is_local_player_pawn(Services, World->pawn()));
    EXPECT_TRUE(is_local_player_controller(Services, World->player_controller()));
    EXPECT_TRUE(is_object_in_world(E::fields(World->pawn()).get<UObject*>(u"Mesh"), World->world()));
    auto pair = resolve_pawn_controller_pair(World->pawn(), World->player_controller(), true);
    EXPECT_EQ(pair.kind, 1u);
    // Only acknowledged: still local while "Pawn" is empty.
    E::fields(World->player_controller()).set<UObject*>(u"Pawn", nullptr);
    EXPECT_TRUE(is_local_player_pawn(Services, World->pawn()));
}

TEST_F(SimPlayers, ImpostorsAreRefused) {
    EXPECT_FALSE(is_local_player_pawn(Services, player_class()->GetDefaultObject()));
    EXPECT_FALSE(is_local_player_controller(Services, VekSim::find_class(u"/Script/Vek.ThalozPlayerController")->GetDefaultObject()));
    AActor* proxy = World->spawn_actor(player_class(), {}, {}, u"VekMP_RemoteProxy_7");
    EXPECT_FALSE(is_local_player_pawn(Services, possess(proxy)));
    AActor* registered = World->spawn_actor(player_class(), {}, {}, u"Somebody");
    Services.is_remote_proxy_actor = [registered](UObject* o) { return o == registered; };
    EXPECT_FALSE(is_local_player_pawn(Services, possess(registered)));
    AActor* spectator = World->spawn_actor(VekSim::find_class(u"/Script/Engine.SpectatorPawn"), {}, {});
    EXPECT_FALSE(is_local_player_pawn(Services, possess(spectator)));
    // A player character the game made as a spectator is refused by its name.
    AActor* watcher = World->spawn_actor(player_class(), {}, {}, u"SpectatorPawn_Watcher");
    EXPECT_FALSE(is_local_player_pawn(Services, possess(watcher)));
    // A controller without a local player is not the local controller, so its pawn is not local.
    AActor* ai_pawn = World->spawn_actor(player_class(), {}, {}, u"Npc");
    AActor* ai = World->spawn_actor(VekSim::find_class(u"/Script/Engine.PlayerController"), {}, {});
    E::fields(ai_pawn).set<UObject*>(u"Controller", ai);
    E::fields(ai).set<UObject*>(u"Pawn", ai_pawn);
    EXPECT_FALSE(is_local_player_controller(Services, ai));
    EXPECT_FALSE(is_local_player_pawn(Services, ai_pawn));
}

// A possessed pawn that is gone leaves the controller's "Pawn" pointing at it: the acknowledged pawn
// stands in only while "Pawn" is empty.
TEST_F(SimPlayers, AcknowledgedPawnCountsOnlyWhileNothingIsPossessed) {
    AActor* gone = World->spawn_actor(player_class(), {}, {}, u"Gone");
    E::fields(World->player_controller()).set<UObject*>(u"Pawn", gone);
    gone->MarkAsGarbage();
    EXPECT_FALSE(is_local_player_pawn(Services, World->pawn()));
    E::fields(World->player_controller()).set<UObject*>(u"Pawn", nullptr);
    EXPECT_TRUE(is_local_player_pawn(Services, World->pawn()));
}

// A controller with a local player is the local one only where the game puts it: in a level or
// the transient package, never as a class default or an object of another package.
TEST_F(SimPlayers, ControllerOutsideALevelOrTheTransientPackageIsRefused) {
    UClass* controller_class = VekSim::find_class(u"/Script/Engine.PlayerController");
    auto* stray = NewObject(E::find_or_create_package(u"/Game/Elsewhere"), controller_class, FName(u"Stray"));
    E::fields(stray).set<UObject*>(u"Player", World->local_player());
    EXPECT_FALSE(is_local_player_controller(Services, stray));
    auto* defaults = NewObject(E::find_or_create_package(u"/Engine/Transient"), controller_class, FName(u"Default__Stray"));
    E::fields(defaults).set<UObject*>(u"Player", World->local_player());
    EXPECT_FALSE(is_local_player_controller(Services, defaults));
    // Flagged as a class default or an archetype, whatever its name.
    for (const EObjectFlags flag : {RF_ClassDefaultObject, RF_ArchetypeObject}) {
        auto* flagged = NewObject(E::find_or_create_package(u"/Engine/Transient"), controller_class, FName(), flag);
        E::fields(flagged).set<UObject*>(u"Player", World->local_player());
        EXPECT_FALSE(is_local_player_controller(Services, flagged)) << flag;
    }
    // Not a controller at all, though it holds a local player.
    UClass* holder_class = E::ClassBuilder(u"/Script/Test.PlayerHolder", nullptr).add(E::Prop::Object(u"Player", nullptr)).finish();
    auto* holder = NewObject(E::find_or_create_package(u"/Engine/Transient"), holder_class, FName(u"Holder"));
    E::fields(holder).set<UObject*>(u"Player", World->local_player());
    EXPECT_FALSE(is_local_player_controller(Services, holder));
    // A controller whose player is something other than a local player.
    auto* remote_player = NewObject(E::find_or_create_package(u"/Engine/Transient"), controller_class, FName(u"Remote"));
    E::fields(remote_player).set<UObject*>(u"Player", World->pawn());
    EXPECT_FALSE(is_local_player_controller(Services, remote_player));
}

TEST_F(SimPlayers, WorldMembershipNeedsBothLive) {
    UObject* mesh = E::fields(World->pawn()).get<UObject*>(u"Mesh");
    EXPECT_TRUE(is_object_in_world(World->world(), World->world()));
    UObject* other = NewObject(E::find_or_create_package(u"/Game/Maps/Other"), VekSim::find_class(u"/Script/Engine.World"), FName(u"Other"));
    UObject* inside = NewObject(other, VekSim::find_class(u"/Script/Engine.Actor"), FName(u"Inside"));
    EXPECT_TRUE(is_object_in_world(inside, other));
    EXPECT_FALSE(is_object_in_world(mesh, other));
    EXPECT_FALSE(is_object_in_world(inside, World->world()));
    other->MarkAsGarbage();
    EXPECT_FALSE(is_object_in_world(inside, other)) << "a world that is gone holds nothing";
    EXPECT_FALSE(is_object_in_world(nullptr, World->world()));
}

TEST(TransientWidgetNames, ClassPartBeginsWithAWidgetOrBlueprintPrefix) {
    const struct {
        const char16_t* name;
        bool expected;
    } cases[] = {
        {u"W_Hud_C /Engine/Transient.GameEngine_0:W_Hud_C_1", true},
        {u"BP_Marker_C /Engine/Transient.BP_Marker_C_2", true},
        {u"W_Hud_C /Game/UI/Hud.W_Hud_C_1", false},           // not transient
        {u"w_Hud_C /Engine/Transient.w_Hud_C_1", false},       // letter case
        {u"Bp_Marker_C /Engine/Transient.Bp_Marker_C_1", false},
        {u"MyW_Hud_C /Engine/Transient.MyW_Hud_C_1", false},   // the prefix inside the class part
        {u"ABP_Marker_C /Engine/Transient.ABP_Marker_C_1", false},
        {u"UserWidget /Engine/Transient.W_Hud_C_1", false},     // the prefix only in the object part
        {u"W_Hud_C/Engine/Transient.W_Hud_C_1", false},         // no blank
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient_widget_or_blueprint(c.name), c.expected) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

TEST_F(SimPlayers, MenuMapPawnIsRefusedTransientControllerAccepted) {
    load(u"/Game/Maps/MenuMap");
    EXPECT_FALSE(is_local_player_pawn(Services, World->pawn()));
    EXPECT_TRUE(is_local_player_controller(Services, World->player_controller()));
    auto* controller = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.PlayerController"));
    E::fields(controller).set<UObject*>(u"Player", World->local_player());
    EXPECT_TRUE(is_local_player_controller(Services, controller));
    // A transient pawn has no world, so no pawn and controller pair can be proved for it.
    auto* transient = NewObject<AActor>(E::find_or_create_package(u"/Engine/Transient"), player_class(), FName(u"Traveller"));
    EXPECT_FALSE(is_local_player_pawn(Services, possess(transient)));
}

TEST_F(SimPlayers, MountedRiderStaysLocalWhileTheMountHoldsIt) {
    AActor* rider = World->pawn();
    E::fields(World->player_controller()).set<UObject*>(u"Pawn", nullptr);
    E::fields(World->player_controller()).set<UObject*>(u"AcknowledgedPawn", nullptr);
    EXPECT_FALSE(is_local_player_pawn(Services, rider));
    std::uint32_t kind = 1;
    Services.mount_rider = [rider] { return capture_object_reference(rider); };
    Services.mount_attachment_kind = [&kind] { return kind; };
    EXPECT_TRUE(is_local_player_pawn(Services, rider));
    kind = 0;
    EXPECT_FALSE(is_local_player_pawn(Services, rider));

    // The mount's hold counts only for a player character, and only while its reference still
    // resolves to that very object.
    kind = 1;
    Services.mount_rider = [rider] {
        ObjectReference stale = capture_object_reference(rider);
        stale.handle = 0;
        return stale;
    };
    EXPECT_FALSE(is_local_player_pawn(Services, rider)) << "a reference that no longer resolves";
    AActor* mule = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Pawn"), {}, {}, u"Mule");
    Services.mount_rider = [mule] { return capture_object_reference(mule); };
    EXPECT_FALSE(is_local_player_pawn(Services, mule)) << "not a player character";
}

// The answer for a class is kept while that class lives: a class gone since is asked again, and
// another class gets its own answer.
TEST_F(SimPlayers, PlayerCharacterAnswerFollowsTheClass) {
    UClass* kin = E::ClassBuilder(u"/Script/Test.PlayerKin", player_class()).finish();
    UObject* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* member = NewObject(package, kin);
    UObject* spectator = NewObject(package, VekSim::find_class(u"/Script/Engine.SpectatorPawn"));
    EXPECT_TRUE(is_player_character(member));
    EXPECT_FALSE(is_player_character(spectator));
    EXPECT_TRUE(is_player_character(member));
    kin->MarkAsGarbage();
    EXPECT_FALSE(is_player_character(member));
}

}  // namespace

namespace {

// The player character test walks at most 32 classes; handles match by index and, where both
// carry one, by serial; a pair holds only with the caller's precondition and both back links.
TEST_F(SimPlayers, PlayerClassChainHandlesAndPairsAreCheckedExactly) {
    EXPECT_FALSE(is_player_character(player_class()->GetDefaultObject())) << "class default object";
    UClass* cls = player_class();
    std::vector<UClass*> chain;
    for (int i = 1; i <= 32; ++i) {
        cls = E::ClassBuilder(u"/Script/Test.PlayerDepth" + std::u16string(1, static_cast<char16_t>(u'A' + i)), cls).finish();
        chain.push_back(cls);
    }
    UObject* package = E::find_or_create_package(u"/Engine/Transient");
    EXPECT_TRUE(is_player_character(NewObject(package, chain[30]))) << "31 classes between";
    EXPECT_FALSE(is_player_character(NewObject(package, chain[31]))) << "32 classes between";

    const std::uint64_t serial1 = std::uint64_t{1} << 32, serial2 = std::uint64_t{2} << 32;
    struct Case {
        WeakObjectHandle a, b;
        bool same;
    } cases[] = {
        {serial1 | 5, serial1 | 5, true},  {serial1 | 5, serial2 | 5, false}, {5, serial2 | 5, true},
        {serial2 | 5, 5, true},            {serial1 | 5, serial1 | 6, false}, {serial1, serial1, false},
        {0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_object_handle(c.a, c.b), c.same) << std::hex << c.a << " " << c.b;

    AActor* pawn = World->pawn();
    UObject* controller = World->player_controller();
    EXPECT_EQ(resolve_pawn_controller_pair(pawn, controller, true).kind, 1u);
    const PawnControllerPair refused = resolve_pawn_controller_pair(pawn, controller, false);
    EXPECT_EQ(refused.kind, 0u) << "the caller's precondition";
    EXPECT_EQ(refused.pawn, 0u);
    AActor* other = World->spawn_actor(VekSim::find_class(u"/Script/Engine.PlayerController"), {}, {});
    E::fields(pawn).set<UObject*>(u"Controller", other);
    EXPECT_EQ(resolve_pawn_controller_pair(pawn, controller, true).kind, 0u) << "the pawn names another controller";
}

// A remembered actor is found by handle and full name only while it is an actor of the world asked
// for (no world: any world).
TEST_F(SimPlayers, ALiveActorIsFoundOnlyAsAnActorOfItsWorld) {
    const auto find = [](UObject* world, UObject* o) {
        return resolve_live_actor_in_world(world, make_weak_object_handle(o), o->GetFullName());
    };
    AActor* actor = World->spawn_actor(player_class(), {}, {}, u"Found");
    EXPECT_EQ(find(World->world(), actor), actor);
    EXPECT_EQ(find(nullptr, actor), actor);
    UObject* plain = NewObject(E::find_or_create_package(u"/Engine/Transient"), UObject::StaticClass(), FName(u"Plain"));
    EXPECT_EQ(find(World->world(), plain), nullptr) << "not an actor";
    EXPECT_EQ(find(nullptr, plain), nullptr) << "not an actor";
    auto* traveller = NewObject<AActor>(E::find_or_create_package(u"/Engine/Transient"), player_class(), FName(u"Traveller"));
    EXPECT_EQ(find(World->world(), traveller), nullptr) << "an actor of no world";
    EXPECT_EQ(find(nullptr, traveller), traveller);
}

// Any remembered object (an actor's component here) is found by handle and full name while it lies
// in the world asked for.
TEST_F(SimPlayers, ALiveObjectIsFoundByHandleAndNameInItsWorld) {
    AActor* actor = World->spawn_actor(player_class(), {}, {}, u"Holder");
    UObject* component = NewObject(actor, VekSim::find_class(u"/Script/Engine.SceneComponent"), FName(u"Part"));
    const WeakObjectHandle handle = make_weak_object_handle(component);
    const std::u16string name = component->GetFullName();
    EXPECT_EQ(resolve_live_object_in_world(World->world(), handle, name), component);
    EXPECT_EQ(resolve_live_object_in_world(World->world(), 0, name), nullptr) << "no handle";
    EXPECT_EQ(resolve_live_object_in_world(World->world(), handle, u""), nullptr) << "no name";
    EXPECT_EQ(resolve_live_object_in_world(World->world(), handle, actor->GetFullName()), nullptr) << "another name";
    EXPECT_EQ(resolve_live_object_in_world(nullptr, handle, name), nullptr) << "no world";
    UObject* loose = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Script/Engine.SceneComponent"), FName(u"Loose"));
    EXPECT_EQ(resolve_live_object_in_world(World->world(), make_weak_object_handle(loose), loose->GetFullName()), nullptr) << "in no world";
}

}  // namespace
