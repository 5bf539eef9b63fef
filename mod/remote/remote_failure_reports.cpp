/*
 * Puts a remote player's visual into a fallback when its scripted action, bow or ground overlay
 * fails, and traces which path drives locomotion. The state lives in the record that
 * ctx.state(record) returns, with stage texts partly on the player record. Scripted and bow
 * failures store the time of the next attempt, which callers must compare with their own clock.
 * The overlay stores no such time: it stays in phase 0xFF until it is reset. Scripted failures end
 * in a terminal state, while bow retries go on at the longest delay.
 */
#include "mod/remote/remote_failure_reports.hpp"

#include <algorithm>

#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_locomotion.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

}  // namespace

bool report_scripted_visual_failure(const RemoteContext& ctx, RemotePlayerState& record, std::int32_t revision, std::uint64_t now_ms,
                                    bool armed, std::u16string_view reason) {
    if (!armed || revision == 0) return false;
    ScriptedVisualRetry& s = ctx.state(record).scripted;
    // Attempts belong to one revision: a different one starts again at zero, so an earlier
    // revision's failures don't use up its tries.
    if (revision != s.failing_revision) {
        s.failing_revision = revision;
        s.attempts = 0;
    }
    // Stops at 255 because a count that wrapped to 0 would make a terminal revision look retryable
    // again.
    if (s.attempts < 255) ++s.attempts;
    // Doubles from 250 ms and levels off at 2000: attempts 1 to 4 give 250, 500, 1000 and 2000,
    // attempts 5 to 7 stay at 2000, and attempt 8 is terminal.
    const std::uint64_t retry = 250ull << std::min<unsigned>(s.attempts - 1u, 3u);
    const bool terminal = s.attempts > 7;
    record.scripted_stage = std::u16string(reason.empty() ? u"visual-failed" : reason) + (terminal ? u"-terminal" : u"-retry");
    if (!terminal) {
        s.next_retry_ms = now_ms + retry;
    } else {
        s.terminal_revision = revision;
        s.next_retry_ms = 0;
    }
    // Armed for terminal failures too, not just for retries.
    record.animationPassArmed = true;
    ctx.event_log("scripted-animation.log", "stage=" + ascii_text(record.scripted_stage) + " scope=remote player=" + std::to_string(record.player_id) +
                                                " revision=" + std::to_string(revision) + " attempt=" + std::to_string(s.attempts) +
                                                " retryMs=" + std::to_string(terminal ? 0 : retry));
    return true;
}

void fail_remote_bow_visual(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason, std::uint64_t now) {
    BowVisualBinding& bow = ctx.state(record).bow;
    // The string at rest on the bow mesh's current instance (the stored one may be gone or replaced).
    if (UObject* instance = is_live_object(bow.mesh) ? get_anim_instance(bow.mesh) : nullptr; is_live_object(instance))
        set_vector_property_by_name(instance, u"VekMPStringLocation", {-16.5, 0, 0});
    // The pause flag is cleared even when the mesh is gone, so a dead mesh's pause isn't carried
    // over to the next binding.
    if (bow.mesh_paused) {
        if (is_live_object(bow.mesh)) resume_remote_animation_mesh(bow.mesh);
        bow.mesh_paused = false;
        bow.pause_ms = 0.0;
    }
    bow.instance = nullptr;
    bow.state = 0xFF;
    bow.bound_tick = ctx.mod_tick;
    // The same rest offset as the X written to the instance above, so record and mesh agree.
    bow.string_offset = -16.5f;
    bow.string_code = 0;
    bow.stage = reason.empty() ? std::u16string(u"bind-failed-reference-pose") : std::u16string(reason);
    // The back-off runs on the caller's tick count, the clock of every other bow time.
    static constexpr std::uint64_t kDelays[6] = {1000, 2000, 4000, 8000, 16000, 30000};
    // The index stops at the last delay: with bind_attempts 0 the wait is 1000 ms, with 5 it is
    // 30000, and the stored 6 maps to 5 again. bind_failures keeps the running total.
    const std::uint8_t index = std::min<std::uint8_t>(bow.bind_attempts, 5);
    bow.next_bind_ms = now + kDelays[index];
    bow.bind_attempts = static_cast<std::uint8_t>(std::min(index + 1, 6));
    ++bow.bind_failures;
}

bool report_ground_overlay_failure(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason) {
    GroundOverlayBinding& overlay = ctx.state(record).overlay;
    const std::u16string stage = reason.empty() ? std::u16string(u"ground-resident-failed") : std::u16string(reason);
    // Compared before the text is overwritten below; a repeat of the same stage is neither counted
    // nor logged.
    const bool changed = stage != record.overlay_status_text;
    if (UObject* instance = get_anim_instance(overlay.mesh); is_live_object(instance))
        set_float_property_by_name(instance, u"VekMPUpperBodyAlpha", 0.0);
    if (overlay.mesh_paused) {
        resume_remote_animation_mesh(overlay.mesh);
        overlay.mesh_paused = false;
        overlay.pause_ms = 0.0;
        // Phase 0 of the bind notes the pause in the locomotion state as well, so both records
        // have to let go of it.
        forget_mesh_pause(ctx.state(record).locomotion);
    }
    overlay.instance = nullptr;
    // bind_remote_ground_overlay refuses this phase, so a failed overlay isn't tried again on the
    // same mesh before a reset.
    overlay.phase = 0xFF;
    ctx.state(record).locomotion.overlay_stage = 0;
    overlay.phase_tick = ctx.mod_tick;
    overlay.bound_tick = ctx.mod_tick;
    record.overlay_status_text = stage;
    if (changed) {
        ++overlay.failures;
        ctx.event_log("equipment-presentation.log", "stage=" + ascii_text(stage) + " player=" + std::to_string(record.player_id) +
                                                        " action=" + std::to_string(record.actionId) + " scope=ground-resident");
    }
    // Lets the bind code return the report directly as its own failure result.
    return false;
}

void trace_locomotion_handover(const RemoteContext& ctx, RemotePlayerState& record, bool overlay, std::u16string_view reason,
                               std::uint64_t now_ms) {
    RemotePresentationRecord& state = ctx.state(record);
    const std::uint8_t path = overlay ? 1 : 0;
    // An unchanged path leaves handover_ms alone, so it keeps the time of the last real switch.
    if (path == state.handover_path) return;
    state.handover_path = path;
    state.handover_ms = now_ms;
    ctx.event_log("remote-visual-trace.log", "tickMs=" + std::to_string(now_ms) + " event=locomotion-handover player=" +
                                                 std::to_string(record.player_id) + " path=" + (overlay ? "overlay" : "blendspace") +
                                                 " reason=\"" + ascii_text(reason) + "\" overlayPhase=" + std::to_string(state.overlay.phase) +
                                                 " overlayStage=\"" + ascii_text(record.overlay_status_text) + "\"");
}

}  // namespace VekMP
