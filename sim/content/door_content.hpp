// Doors of the simulated game (door_content.cpp).
#pragma once

#include <optional>
#include <string>

#include "sim/content/content.hpp"

namespace VekSim {

struct DoorOptions {
    int step = 0;        // 0 closed, 1 open
    bool stuck = false;  // the door's animation graph never leaves its state
    E::FVector at{};     // where it stands (when the actor has no root yet)
    bool keeps_step = false;  // the door puts back any step written into its animation
    std::u16string lock = u"None";        // the interact item's lock name
    std::u16string actor_lock;            // the actor's own definition's lock name (none: no definition)
    bool unusable_after_use = false;      // the game leaves the door unusable after each use
    int lock_difficulty = 2;              // the difficulty of each lock that is not "None"
};

// Gives a spawned door actor its components, interact item, extra data and animated mesh.
void build_door(AActor* door, const DoorOptions& options);
// The local player uses the door: it moves from the step its component reports to the other
// one. The result is that starting step; none when the door is already in use or cannot be used.
std::optional<int32> use_door(UObject* door);
// The same by a character: closing an open door plays its close-door ability until the use ends.
bool use_door_by(UObject* door, UObject* pawn);
// A lever or winch moves the door to `step` (0 closed, 1 open) with the door's own motion.
void drive_door(UObject* door, int step);
// A door's locks for the world dump: {"item": {"lock", "difficulty"}, "definition": ... or null};
// empty for an actor that is not a door.
std::string door_locks_json(UObject* door);
// A door's anim instance (also a new one made by a reset) keeps the door's stuck flag.
bool is_door_anim(UObject* anim);
bool door_anim_stuck(UObject* anim);
void mark_door_anim_stuck(UObject* anim, bool stuck);

}  // namespace VekSim
