#pragma once
// The local rider and mount pairing read from the game for the armed pair, and the confirmation,
// release and recovery of the game's own riding of the trial mount. Game thread only; the mount
// code never teleports, possesses or detaches: ending a ride is the game's end-ride event.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "mod/world/mounts/mount_state.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The classification of the stored pair against the armed pair (state 0 while nothing is armed).
MountPairState read_local_mount_pair_state();
// True only when the stored rider is fully back on foot.
bool read_local_mount_attachment(const MountPairSnapshot& snapshot);
bool is_local_pawn_mount_riding(RC::Unreal::UObject* pawn);
// The stored rider's root is attached to the stored mount's mesh at "SaddleSocket".
bool is_local_pawn_on_saddle_socket();

// The anim instance's current montage path and its position (false when none plays).
bool current_montage(RC::Unreal::UObject* character, std::u16string& path, double* position);
bool is_stroke_montage_playing();
bool is_mount_transition_montage_playing();

void confirm_native_riding(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder, bool play_allowed);
bool release_mount_trial();
void request_mount_recovery(std::u16string_view reason);

}  // namespace VekMP
