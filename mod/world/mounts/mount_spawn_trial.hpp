#pragma once
// The rideable mount spawn trial: one spawn of the game's rideable scavenger through the game's AI
// spawning library, the birth of exactly that request's NPC recognised among everything born at
// the same time, the world policy kept away from it, the ride queued when it is ready, a time-out,
// and the cleanup that removes what was spawned. Every step is a line in "mount-spawn.log".

#include <filesystem>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class MultiplayerWorldPolicy;

void run_mount_spawn_trial(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder,
                           MultiplayerWorldPolicy* policy);
// For every actor that begins play, before the world policy sees it.
void match_npc_birth_to_mount_request(RC::Unreal::UObject* actor);
// The world policy's exemption filter: true for the trial's objects (may record the mount).
bool is_mount_trial_object(RC::Unreal::UObject* object);
void clean_up_mount_spawn_request(MultiplayerWorldPolicy* policy);

}  // namespace VekMP
