// The local character's bow, crossbow and spells: the archery component with its states and the
// arrow in hand, the quiver, the spell slots with their runes, the cast state of the animation
// instance (movement actions 12 charging and 13 launching) and the spell projectiles the game
// spawns for the local player. Played by the driver verbs "aim", "release", "cast" and "loadout".
#pragma once

#include "sim/content/content.hpp"

namespace VekSim {

class SimWorld;

// Classes and assets (with the local player content).
void register_ranged_magic_content();
// The character's own parts: its bow component, quiver and spell slots.
void build_ranged_magic_parts(UObject* pawn);
// One frame of the bow and spell timelines of the character.
void tick_ranged_magic(UObject* pawn, float delta);
void register_ranged_magic_verbs();

// The authority side of the local character (player_authority_content.cpp): its extra attribute
// sets, the inventory's weapon calls, skill and guild effects.
void register_player_authority_content();
// Every item definition class of the game that no other content registered.
void register_game_item_classes();
void build_player_authority_parts(UObject* pawn);
// inventory (the items with their counts and the equipped weapons to standard output), give CODE
// COUNT, take CODE COUNT (the item codes of "equip"), attributes (every attribute's current value).
void register_player_authority_verbs();
// The item class path of an item code of the driver (1, 2, 5, 7, 8); null for another code.
const char16_t* local_item_class(int code);

// The replicated inventory and world items (world_items_content.cpp): the inventory structs, the
// container on the character state mirroring the inventory component (each tick of the character),
// and the verbs "pickup" (the nearest world item within 200 units) and "drop CODE COUNT" (codes of
// "equip", 20 apple, 21 beer).
void register_world_item_content();
void sync_replicated_inventory(UObject* pawn);
void register_world_item_verbs();
// The item class of a driver item code (those of "equip", 20 apple, 21 beer), null for another.
UClass* item_class_of_code(int code);

// Shows the item in the character's hand as the game does on a draw (local_player.cpp).
void present_item_in_hand(UObject* pawn, UObject* item);

}  // namespace VekSim
