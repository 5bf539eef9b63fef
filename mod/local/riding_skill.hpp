#pragma once
// The game's own riding for the mount trial: the temporary "Skill.Riding" grant to the trial's
// human pawn beside its mount, the "End.Action.Ride" gameplay event, and the argument list of a
// mount observation. The trial record belongs to the mount code, which hands it in (null while
// there is no trial); every outcome is a line in "mount-riding.log". Game thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "mod/engine/engine_wrappers.hpp"
#include "protocol/script_value.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The riding trial as the riding skill reads and writes it.
struct RidingTrial {
    RC::Unreal::UObject* human_pawn = nullptr;  // the pawn the trial was started for
    ObjectReference human, mount, spawn;        // spawn.path_name: the spawn record's path text
    bool spawn_busy = false, ride_busy = false;
    // Written when arming succeeds (the handles and references of the armed pair).
    bool armed = false, arm_failed = false;
    WeakObjectHandle armed_human = 0, armed_controller = 0, armed_mount = 0, armed_spawn = 0;
    ObjectReference armed_human_ref, armed_controller_ref, armed_mount_ref, armed_spawn_ref, armed_component_ref;
    bool skill_granted_by_mod = false;  // set before the mod's add call of the tag
};

// The mount code's writers and queries; an empty member does nothing or answers none.
struct RidingSkillLinks {
    std::function<void(std::u16string_view)> riding_log;  // "mount-riding.log"
    std::function<void()> log_riding_status;
    std::function<void(RC::Unreal::UObject* pawn, RC::Unreal::UObject* mount, RC::Unreal::UObject* controller, std::u16string_view phase)>
        log_ride_snapshot;
    std::function<RC::Unreal::UObject*()> local_controlled_pawn;  // the pawn the local controller controls now
    std::function<void()> forget_local_mount_pair;
};

// Grants the riding tag to the trial's human pawn when it stands within 400 units of the trial's
// mount and arms the trial.
void arm_native_riding_skill(RidingTrial* trial, const RidingSkillLinks& links, RC::Unreal::UObject* pawn);
// Sends "End.Action.Ride" to the armed mount or human pawn, whichever the local controller
// controls; true when the event call ran.
bool send_end_ride_gameplay_event(RidingTrial* trial, const RidingSkillLinks& links);

// A remote mount observation of the mount synchronisation.
struct MountObservation {
    std::int64_t trial_id = 0, sequence = 0, riding_phase = 0, speed_class = 0;
    std::array<double, 18> pose{};
    double clock_seconds = 0;
    std::int64_t montage_state = 0;
    std::array<double, 6> saddle{};
};
// The 30 arguments of "vek:mountSync:observe:v2": four integers, 18 pose doubles, the clock, the
// montage state and six saddle doubles.
std::vector<Net::EventArgument> pack_mount_observe_values(const MountObservation& observation);

}  // namespace VekMP
