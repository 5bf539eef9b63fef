#pragma once
// "native-magic-debug.json": the local player's cast capture and authoritative cast state, the
// selected remote player's cast state and spell visuals, the spell projectile slots, the spell
// assets, the tracked mana potion and the spell message counters. At most once a second while the
// magic debug switch and debug writes are on; called for each remote player (selected) after its
// spell presentation. Game thread only.

#include <string>

namespace VekMP {

class VekNativeMod;

std::string magic_debug_text(VekNativeMod& mod);
// True when an attempt was made (switches on, a second since the last one).
bool write_magic_debug(VekNativeMod& mod);

}  // namespace VekMP
