// The props that scripted work animations of the game attach to a character (the smithing sword
// blank in "weapon_r"): a tracker records which of them appeared on the mesh while the animation
// played and destroys exactly those once it ended; props attached before are left alone. Trackers
// are touched on the game thread only; their cleanup list is guarded by a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct WorkPropFound {
    ObjectRef actor;
    ObjectRef component;
};

struct WorkPropTracker {
    std::uint64_t token = 0;
    std::uint32_t player = 0;
    std::uint32_t revision = 0;
    ObjectRef component;  // the tracked character mesh
    ObjectRef owner;      // its outer when tracking started
    std::vector<ObjectRef> baseline;  // at most 8 prop actors attached before
    std::vector<WorkPropFound> found;  // at most 8 props that appeared since
    std::uint64_t start_ms = 0;
    std::uint64_t cleanup_ms = 0;
    std::uint32_t scans = 0;  // later scans made (0..2)
    bool cleanup_requested = false;
};

inline constexpr std::size_t kWorkPropTrackerBudget = 4;
inline constexpr std::size_t kWorkPropsPerList = 8;
inline constexpr std::size_t kWorkPropChildrenLimit = 128;
inline constexpr std::size_t kWorkPropCleanupListLimit = 2050;
inline constexpr std::uint64_t kWorkPropDelayLimitMs = 2050;

// A tracker for the mesh component of the player's scripted animation; its token, 0 when it is not
// tracked (no mesh, no references, budget, or too many props already attached).
std::uint64_t start_work_prop_tracking(RC::Unreal::UObject* component, std::uint32_t player, std::uint32_t revision,
                                       const std::filesystem::path& log_folder);
// Every 50 ms (or at once when forced): takes the cleanup list, cleans up the trackers asked for,
// rescans the others 1500 and 3000 ms after their start, drops those whose mesh went.
void update_work_prop_tracking(const std::filesystem::path& log_folder, bool forced);
// A walk over the tracked mesh's attached children: the baseline, or a scan for new props.
bool walk_component_attach_children(WorkPropTracker& tracker, bool baseline);
// Destroys the found props that are still the tracked mesh's work props.
void cleanup_work_props(WorkPropTracker& tracker, const std::filesystem::path& log_folder);
// Queues the token's props for removal after min(delay, 2050) ms and clears the token; an empty
// token is ignored.
void queue_deferred_object_release(std::uint64_t& token, std::uint64_t delay_ms);

// The live trackers (game thread), for the diagnostics and the tests.
const std::vector<WorkPropTracker>& work_prop_trackers();
// Forgets every tracker and queued release (tests, shutdown).
void reset_work_prop_tracking();

}  // namespace VekMP
