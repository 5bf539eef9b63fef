// Scripted levels of the simulated game: a JSON list of actors and objects placed into every world
// that opens, a report of their state, and the driver verbs of the world (travel, pawn loss, late
// NPCs, fire changes).
//
// Level file: {"actors": [{"kind": K, "name": N, ...}, ...]} with the kinds
//   save (persistent data subsystem), game-mode, quest {"state"}, quest-subsystem {"quests"},
//   spawning-manager {"requests"}, world-settings {"budget", "spawnpoints", "ambient"},
//   world-point {"creatures"}, npc-state {"spawnState", "significance"}, npc, ambient-npc, item, container, chest,
//   fire {"lit", "refuse"}, door {"class": "IO_XT_Door" | "IO_Prison_Door" | "First_Zone_Door" |
//   "MainDoor_Entrance_OldCamp", "step": 0 | 1, "stuck", "keeps"}, lever and winch {"drives": a door's
//   name} (their trigger state saved in the world's interactive subsystem, reported and dumped as "trigger"),
//   ambient-spawner, plain, character-extras {"ownerOnly"} (from then on every character spawned
//   in play carries a hidden "EnemyHealthBar" widget and a "BodyDecoration" static mesh, and its
//   body mesh is seen by its owner only unless "ownerOnly" is false), region {"trait": a story trait class name, "radius"} (a story region
//   volume whose trait's story action runs when the pawn comes within the radius), story (the main
//   game story with its chapter notification class); a door may also carry "lock", "actorLock"
//   (a definition of its own with that lock) and "unusableAfterUse"; and "x", "y", "z" for actors. A door reports its step, the state of its
//   animation graph and its yaw (0 closed, 90 open); "stuck" keeps its graph where it is; "keeps" puts back any step written into its animation.
// Driver verbs: travel N (to /Game/Maps/SimMapN), pawn-remove, pawn-restore, spawn-npc X Y Z,
//   fire-toggle N (the N-th fire of the level, from 0), level-report, interact (the local player
//   uses the nearest door, lever or winch within 300 cm in front of the pawn), story-chapter (the game story asks
//   for its own chapter notification), area-native (the game shows its own new-area banner).
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "sim/sim_world.hpp"

namespace VekSim {

class ScriptedLevel {
public:
    // Parses the level; throws std::invalid_argument for a malformed file.
    static ScriptedLevel load_file(const std::string& path);
    static ScriptedLevel parse(const std::string& text);

    // Places the level into the world's current map.
    void place(SimWorld& world);
    // One "sim level ..." line per placed object with its state.
    void report(std::ostream& out) const;
    // Lights or puts out the index-th fire of the level (counted from 0), as a player would.
    void toggle_fire(int index);

    struct Entry {
        std::string kind;
        std::u16string name;
        E::FVector at;
        nlohmann::json spec;
    };
    struct Placed {
        std::string kind;
        std::string name;
        UObject* object = nullptr;
        FWeakObjectPtr weak;
        UObject* detail = nullptr;  // the fire component, the AI spawning configuration
        UObject* detail2 = nullptr; // the usable component, the spawn point configuration
    };

private:
    std::vector<Entry> Entries;
    std::vector<Placed> Objects;
};

// Registers the world driver verbs; `level` may be null (then fire-toggle and level-report do
// nothing). The level must outlive the driver.
void register_world_driver_verbs(ScriptedLevel* level, std::ostream& out);

}  // namespace VekSim
