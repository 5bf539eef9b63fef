/*
 * Forwards to the platform's monotonic clock, so waits don't follow wall-clock changes.
 */
#include "mod/identity/identity_services.hpp"

#include "platform/time/time.hpp"

namespace VekMP {

double now_ms() { return Platform::monotonic_ms(); }

}  // namespace VekMP
