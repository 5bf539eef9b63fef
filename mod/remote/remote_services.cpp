// The scripted-animation prop sets and their release queue.
#include "mod/remote/remote_services.hpp"

namespace VekMP {

// Keeps the prop sets and a mutex-guarded queue of release requests; both are created on first use
// and never deleted, so no static destructor runs on them at exit.
std::vector<ScriptedPropSet>& scripted_prop_sets() {
    static auto* sets = new std::vector<ScriptedPropSet>();
    return *sets;
}

ScriptedPropReleaseQueue& scripted_prop_release_queue() {
    static auto* queue = new ScriptedPropReleaseQueue();
    return *queue;
}

void request_scripted_prop_release(std::uint32_t player_id, std::uint32_t revision) {
    auto& queue = scripted_prop_release_queue();
    std::lock_guard guard(queue.mutex);
    // Only records the pair and destroys nothing here; a repeated request is appended again.
    queue.pairs.emplace_back(player_id, revision);
}

// Empties the props but leaves the set itself in place.
void destroy_scripted_props(ScriptedPropSet& set) { set.props.clear(); }

}  // namespace VekMP
