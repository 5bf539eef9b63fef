// The arbiter of server-ordered scripted animations: the stored request takes the player's
// action only when nothing of higher priority holds it, and starts at the point where it would
// be by now.
#include <cmath>
#include <cstring>

#include "mod/base/native_log.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The fields lie at odd offsets, so the bytes are copied out: a cast pointer would be misaligned.
// Nothing checks the range here, so the caller keeps at + sizeof(T) within the message's 31 bytes.
template <typename T>
T field_at(const MessageCopy<31>& m, std::size_t at) {
    T value;
    std::memcpy(&value, m.data() + at, sizeof value);
    return value;
}

bool remote_scripted_queue_active(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }

}  // namespace

// Unpacks the request afresh on each call; the stored message stays the one source. The last
// field, two bytes at 29, ends exactly at byte 31. Bytes 0 to 6, 23, 24, 27 and 28 are not looked
// at.
ScriptedRequest stored_scripted_request(const RemotePlayerState& r) {
    const MessageCopy<31>& m = r.scripted_message;
    ScriptedRequest q;
    q.player_id = field_at<std::uint32_t>(m, 7);
    q.revision = field_at<std::uint32_t>(m, 11);
    q.server_ms = field_at<std::uint64_t>(m, 15);
    q.action = field_at<std::uint16_t>(m, 25);
    q.flags = field_at<std::uint16_t>(m, 29);
    return q;
}

// Gives the local time at which the animation began, never later than now when the server's clock
// is used. With server_ms 50000, an offset of -20000 and now 31000 the start is 30000, so the
// animation is already one second in. Without a usable server time the acceptance time counts, and
// without that, now.
std::uint64_t scripted_start_ms(const RemoteContext& ctx, std::uint64_t accepted_ms, std::uint64_t server_ms, std::uint64_t now) {
    std::uint64_t start = accepted_ms != 0 ? accepted_ms : now;
    if (ctx.server_clock_known && server_ms != 0) {
        const double t = static_cast<double>(server_ms) + ctx.server_clock_offset_ms;
        // The range test comes before the cast, since converting a NaN, negative or oversized
        // double to an integer is undefined. A time up to 1000 ms ahead is taken as clock error
        // and cut to now; one further ahead is ignored.
        if (std::isfinite(t) && t >= 0.0 && t <= static_cast<double>(now) + 1000.0)
            start = std::min(now, static_cast<std::uint64_t>(t));
    }
    return start;
}

ScriptedHold scripted_hold_reason(const RemotePlayerState& r) {
    // A scripted visual that is itself queued or running is no obstacle, so a newer revision can
    // replace it.
    if (remote_scripted_queue_active(r) && !r.scriptedVisualActive) return ScriptedHold::other_visual;
    if (r.lifeState != 0) return ScriptedHold::not_alive;
    if (r.equipmentInCombat) return ScriptedHold::in_combat;
    if (remote_spell_cast_active(r)) return ScriptedHold::spell_hand;
    if (remote_ranged_hand_active(r)) return ScriptedHold::ranged_hand;
    if (is_non_ground_state(r.anim_state)) return ScriptedHold::not_on_ground;
    return ScriptedHold::none;
}

bool queue_remote_scripted_animation(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh) {
    const ScriptedRequest q = stored_scripted_request(r);
    if (q.player_id != r.player_id || q.revision == 0 || (q.flags & 1) == 0 || !is_live_object(mesh)) return false;
    ScriptedVisualRetry& retry = ctx.state(r).scripted;
    // A revision that has completed or ended for good is not started again, although its message
    // is still stored.
    if (q.revision == r.scripted_completed_revision || static_cast<std::int32_t>(q.revision) == retry.terminal_revision) return false;
    const AmbientActionEntry* row = find_ambient_action(q.action);
    if (row == nullptr) {
        r.scripted_stage = u"catalog-entry-missing";
        return false;
    }
    // A hold only defers: the message stays stored and no revision is marked as done, so a later
    // call can queue it. A scripted visual already running gives way at once.
    if (scripted_hold_reason(r) != ScriptedHold::none) {
        if (r.scriptedVisualActive && remote_scripted_queue_active(r)) {
            restore_remote_ground_overlay(ctx, r);
            ++r.scriptedStops;
        }
        ++r.scriptedDeferrals;
        r.scripted_stage = u"deferred-higher-priority-visual";
        return false;
    }
    // Tested before the retry time, so a revision already in place reports true and is not
    // restarted.
    if (r.scriptedVisualActive && r.visualEventId == q.revision && remote_scripted_queue_active(r)) return true;
    const std::uint64_t now = remote_tick_ms();
    if (now < retry.next_retry_ms) return false;
    if (r.scriptedVisualActive) reset_remote_action_state(ctx, r);

    const std::uint64_t start = scripted_start_ms(ctx, r.scripted_received_ms, q.server_ms, now);
    reset_remote_action_state(ctx, r);
    r.visualEventId = q.revision;
    r.actionServerMs = q.server_ms;
    r.actionStartMs = start;
    r.actionReceivedMs = now;
    r.actionVisual = q.action;
    r.visualPending = true;
    // Request flags 3 pass the test of bit 0 above and give action flags 0x8; flags 1 give 0.
    r.actionFlags = (q.flags & 2) != 0 ? 0x8 : 0;
    r.scriptedVisualActive = true;
    r.scriptedActionId = q.action;
    r.scriptedDurationSeconds = row->duration;
    ctx.state(r).action.binding.init_phase = 0;
    r.animationPassArmed = true;
    r.scripted_stage = u"visual-queued";
    const std::string text = "scripted animation remote visual queued player=" + std::to_string(r.player_id) +
                             " revision=" + std::to_string(q.revision) + " alias=" + std::string(row->key) +
                             " looped=" + ((q.flags & 2) != 0 ? "1" : "0");
    write_native_debug_log(text);
    ctx.event_log("scripted-animation.log", "stage=visual-queued scope=remote " + text);
    return true;
}

}  // namespace VekMP
