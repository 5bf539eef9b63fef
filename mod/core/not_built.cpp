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

// Remote visuals clearing.
void ModSessionServices::reset_remote_presentation(RemotePlayerState&, bool) { not_built("reset_remote_presentation"); }

}  // namespace VekMP
