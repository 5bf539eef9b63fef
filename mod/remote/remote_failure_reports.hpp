#pragma once
// Failure reports of the presentation's bindings: each puts its visual into a safe fallback,
// stores a stage text, schedules the next attempt and writes one event line when something
// changed. Also the locomotion handover line.

#include <cstdint>
#include <string_view>

#include "mod/remote/remote_state.hpp"

namespace VekMP {

// False when not armed or the revision is 0; otherwise counts the attempt (8 make it terminal).
bool report_scripted_visual_failure(const RemoteContext& ctx, RemotePlayerState& record, std::int32_t revision, std::uint64_t now_ms,
                                    bool armed, std::u16string_view reason = {});
void fall_back_bow_visual_to_reference_pose(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason = {});
// Always false: the overlay is marked failed until it is reset.
bool report_ground_overlay_failure(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason = {});
// Logs a change of the path that drives the proxy mesh (overlay or blend space).
void trace_locomotion_handover(const RemoteContext& ctx, RemotePlayerState& record, bool overlay, std::u16string_view reason,
                               std::uint64_t now_ms);

}  // namespace VekMP
