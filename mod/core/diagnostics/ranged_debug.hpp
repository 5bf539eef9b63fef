#pragma once
// "native-ranged-debug.json" (the local archery capture, the selected remote player's bow and
// crossbow state and visuals, the engine's read-back of its bow visual components, the ranged
// counters; at most once a second while the ranged debug switch and debug writes are on) and
// "native-proxy-components.txt" (a freshly spawned proxy's components by engine class). Game
// thread only.

#include <string>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

std::string ranged_debug_text(VekNativeMod& mod);
// Writes the ranged dump unless a switch is off or the last attempt is less than 1000 ms old;
// true when it was attempted.
bool write_ranged_debug(VekNativeMod& mod);

std::string proxy_components_text(VekNativeMod& mod, RC::Unreal::UObject* proxy);
// Writes the component list of the proxy, then the transient object census, while debug writes are
// on; an exception becomes the request "write_proxy_component_debug"/"exception" of the
// multiplayer debug dump.
void write_proxy_components_dump(VekNativeMod& mod, RC::Unreal::UObject* proxy);

}  // namespace VekMP
