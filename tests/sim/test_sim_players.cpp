// Local player recognition on the simulated game's player chain: only the real local pawn and
// controller pass; class defaults, menu-map and spectator pawns, proxies and foreign controllers fail.
#include <gtest/gtest.h>

#include "mod/engine/engine_players.hpp"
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
    // A controller without a local player is not the local controller, so its pawn is not local.
    AActor* ai_pawn = World->spawn_actor(player_class(), {}, {}, u"Npc");
    AActor* ai = World->spawn_actor(VekSim::find_class(u"/Script/Engine.PlayerController"), {}, {});
    E::fields(ai_pawn).set<UObject*>(u"Controller", ai);
    E::fields(ai).set<UObject*>(u"Pawn", ai_pawn);
    EXPECT_FALSE(is_local_player_controller(Services, ai));
    EXPECT_FALSE(is_local_player_pawn(Services, ai_pawn));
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
