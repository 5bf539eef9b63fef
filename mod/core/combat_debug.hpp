#pragma once
// "native-combat-debug.json": the combat state of the local player and of the current remote
// player (the selected record, or the primary one), the session's combat counters, the remote
// player's action trace and the last hit result. Rewritten at most once a second while debug
// writes are on. Game thread only.

#include <string>

namespace VekMP {

class VekNativeMod;

// The file's text as it would be written now.
std::string combat_debug_text(VekNativeMod& mod);

// Writes the file unless debug writes are off or the last write is less than 1000 ms old;
// true when a write was attempted.
bool write_combat_debug(VekNativeMod& mod);

}  // namespace VekMP
