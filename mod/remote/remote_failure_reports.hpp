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
// The bow binding fails: the string at rest, a paused bow resumed, state 255, the next attempt
// 1, 2, 4, 8, 16 or 30 s after `now` (tick count ms) by the failures so far.
void fail_remote_bow_visual(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason, std::uint64_t now);
// Always false: the overlay is marked failed until it is reset.
bool report_ground_overlay_failure(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason = {});
// Logs a change of the path that drives the proxy mesh (overlay or blend space).
void trace_locomotion_handover(const RemoteContext& ctx, RemotePlayerState& record, bool overlay, std::u16string_view reason,
                               std::uint64_t now_ms);

}  // namespace VekMP
