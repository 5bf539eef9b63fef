// The session hooks whose subsystem is not built yet. Each one logs "<hook> not built" once to the
// main log and answers "nothing happened" (false, 0, nothing sent or shown). Whoever builds the
// subsystem implements the hook in the mod object's file for it and removes it from here and from
// the README's "Not built yet".
#include <mutex>
#include <set>
#include <string>

#include "mod/base/native_log.hpp"
#include "mod/core/mod_session_services.hpp"

namespace VekMP {

namespace {

void not_built(const char* hook) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        if (!logged.insert(hook).second) return;
    }
    write_native_debug_log(std::string(hook) + " not built");
}

}  // namespace

// Local rider and mount pairing; native riding confirmation, release and recovery.
bool ModSessionServices::remote_mount_pair_active(std::uint32_t) {
    not_built("remote_mount_pair_active");
    return false;
}
void ModSessionServices::request_mount_recovery(std::string_view) { not_built("request_mount_recovery"); }

}  // namespace VekMP
