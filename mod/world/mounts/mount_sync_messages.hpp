#pragma once
// The values of the mount sync events of the resource "vek_mount_native": the 30 values of an
// observation (strictly typed: an integer where a double is expected, or the reverse, makes the
// whole event invalid) and the relayed state with its owner and visibility.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/received_checks.hpp"
#include "protocol/script_value.hpp"

namespace VekMP {

inline constexpr const char* kMountSyncResource = "vek_mount_native";

// The sample of exactly 30 values, valid only when every value has its type and range.
MountPoseSample parse_mount_sync_arguments(std::span<const Net::EventArgument> values);

struct RelayedMountState {
    MountPoseSample sample;
    std::uint32_t owner = 0;  // the remote player
    bool visible = false;
};
// "vek:mountSync:state:v2": 32 values, the observation, the owner id (1..4294967295) and a bool.
std::optional<RelayedMountState> parse_mount_sync_state(std::span<const Net::EventArgument> values);

}  // namespace VekMP
