#include "mod/identity/identity_services.hpp"

#include "platform/time/time.hpp"

namespace VekMP {

double now_ms() { return Platform::monotonic_ms(); }

void update_server_monster_proxies(VekNativeMod&) {}

}  // namespace VekMP
