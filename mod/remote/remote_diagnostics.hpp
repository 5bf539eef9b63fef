#pragma once
// What the presentation reports: the change-driven trace lines of the animation pass, the
// once-a-second locomotion heartbeat with its pass re-arm and forced-rebind watchdogs, and the
// JSON-lines anim-feed trace.

#include <string>
#include <string_view>

#include "mod/remote/remote_state.hpp"

namespace RC::Unreal {
class UFunction;
}

namespace VekMP {

// "0x" and the pointer in lower-case hexadecimal.
std::string pointer_text(const void* pointer);
// A number as a default-formatted stream writes it.
std::string number_text(double value);

// The pass's trace lines, each written only when its watched values changed.
void trace_animation_pass(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* proxy, RC::Unreal::UObject* mesh);

void log_remote_locomotion_heartbeat(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* local_pawn, bool pass_ran);

// One line of "anim-feed-trace.jsonl" (while the trace is on, for 10 s from its first line).
void append_anim_feed_trace(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view source,
                            RC::Unreal::UObject* instance, RC::Unreal::UFunction* function);

}  // namespace VekMP
