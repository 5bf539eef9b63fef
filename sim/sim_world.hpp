// The simulated game's world: the engine object, game instance, world and level, the local
// player chain (local player, player controller, pawn) and the actors that tick.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/content/content.hpp"

namespace VekSim {

struct WorldOptions {
    int32 engine_major = 5;
    int32 engine_minor = 1;
    std::u16string map_package = u"/Game/Maps/SimMap";
    std::u16string pawn_class = u"/Script/Vek.ThalozPlayerCharacter";
    double gc_interval_seconds = 61.0;  // like the engine's periodic collection
};

// An actor's skeletal meshes, with the copy of the component list they were found in.
struct AnimTickEntry {
    std::vector<UObject*> components;
    std::vector<UObject*> meshes;
};

class SimWorld {
public:
    // Boots the engine for the version and registers every content area (native content).
    explicit SimWorld(const WorldOptions& options);
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // Loads the map: world, level, game instance, local player, controller and pawn; every actor
    // begins play.
    void load_map();
    // Level travel: every actor of the current world ends play and is destroyed, then the world
    // of the map package opens with a new controller and pawn (like load_map).
    void travel(std::u16string_view map_package);
    // The local pawn goes away (destroyed, unpossessed) or a new one is spawned and possessed.
    void remove_pawn();
    void restore_pawn();
    // Runs after each world has opened (load_map and travel), before its first frame.
    std::function<void(SimWorld&)> on_world_opened;
    // The game's component requests: runs for each character spawned through the world during
    // play (UWorld::SpawnActor), after its own components and before it begins play.
    std::function<void(AActor* character)> on_character_spawned;
    // One engine frame: tick pre callbacks, every ticking actor (its tick, then the actor-tick
    // callbacks), tick post callbacks; a periodic collection.
    void tick(float delta_seconds);
    // Ends play of every actor (for the end of the run).
    void end_play_all(EEndPlayReason reason);

    // With begin false the actor begins play only at finish_spawning (after its setup).
    AActor* spawn_actor(UClass* cls, const E::FVector& location, const E::FVector& rotation, std::u16string_view name = {},
                        bool begin = true);
    void finish_spawning(AActor* actor);
    void destroy_actor(AActor* actor);

    UEngine* engine() const { return Engine; }
    UObject* world() const { return World; }
    UObject* level() const { return Level; }
    UObject* local_player() const { return LocalPlayer; }
    UObject* player_controller() const { return PlayerController; }
    AActor* pawn() const { return Pawn; }
    std::vector<AActor*> actors() const;
    uint64 frame() const { return Frame; }

private:
    void open_world();
    void take_actors(std::vector<AActor*>& out) const;
    WorldOptions Options;
    UEngine* Engine = nullptr;
    UObject* GameInstance = nullptr;
    UObject* World = nullptr;
    UObject* Level = nullptr;
    UObject* LocalPlayer = nullptr;
    UObject* PlayerController = nullptr;
    AActor* Pawn = nullptr;
    UClass* SkeletalMesh = nullptr;  // this boot's class, whose meshes' anim instances update
    uint64 Frame = 0;
    double SinceCollection = 0;
    std::vector<AActor*> TickList;  // the actors of the pass under way
    std::vector<AnimTickEntry> AnimTicks;  // their skeletal meshes, by place in the actor list
};

}  // namespace VekSim
