#pragma once
// The observation kit of the mount work: the spawn and riding status texts, the rate-limited ride
// snapshot of rider, mount and keys, and the read-only ability report a server script can ask
// for. Reads only; game thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

void describe_mount_spawn_status();
void describe_mount_riding_status();
// At most one snapshot every 500 ms; detailed when forced, on a phase change or every 5 s.
void log_ride_input_snapshot(RC::Unreal::UObject* rider, RC::Unreal::UObject* mount, RC::Unreal::UObject* controller,
                             std::u16string_view phase, bool force_detail);
void dump_character_movement_state(std::u16string& block, RC::Unreal::UObject* actor, std::u16string_view label, bool detail);
void diagnose_mount_abilities(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder);

}  // namespace VekMP
