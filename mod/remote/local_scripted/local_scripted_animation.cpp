// The local character's scripted animation: start, watchdog, retries and stop.
#include "mod/remote/local_scripted/local_scripted_animation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/remote/work_props.hpp"
#include "mod/local/scripted_animation_finish.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_services.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Copies the bytes out with memcpy because message fields sit at unaligned offsets. The caller
// must keep at + sizeof(T) within 31: a two-byte read at 29 uses the last two bytes. The value is
// taken in the machine's own byte order.
template <typename T>
T read(const std::array<std::uint8_t, 31>& m, std::size_t at) {
    T value;
    std::memcpy(&value, m.data() + at, sizeof value);
    return value;
}

// The ambient action "work" (smithing): its game animation attaches sword blanks to the hand.
constexpr std::uint16_t kWorkAmbientActionId = 25;

// Narrows text for the log: each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair
// gives two.
std::string text(std::u16string_view wide) {
    std::string out;
    for (char16_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void log(const LocalScriptedPort& port, const std::string& line) {
    if (port.event_log) port.event_log(line);
}

// The end of the state (the finish of the local capture does the order of the steps).
class EndTarget final : public ScriptedAnimationEndTarget {
public:
    // Keeps a reference, so the state must outlive the target; end_state builds one on the stack
    // for a single call.
    explicit EndTarget(LocalScriptedAnimationState& s) : s_(s) {}
    std::uint64_t held_object() const override { return s_.work_prop_token; }
    // The token passed in is ignored: the state's own work_prop_token is handed over, the same one
    // held_object reports.
    void queue_deferred_object_release(std::uint64_t, std::uint64_t delay_ms) override {
        VekMP::queue_deferred_object_release(s_.work_prop_token, delay_ms);
    }
    void add_completed() override { ++s_.completed; }
    // Clears more than clear_playing does: the clocks, the pending stop and its attempts, and the
    // watchdog's counters go too. next_attempt_ms and presented_revision are left to the callers.
    void clear_playing_state() override {
        s_.instance = s_.montage = nullptr;
        s_.montage_handle = 0;
        s_.montage_name.clear();
        s_.playing = false;
        s_.playing_revision = 0;
        s_.duration_ms = s_.start_ms = s_.last_progress_ms = s_.next_watchdog_ms = s_.confirm_start_ms = 0;
        s_.confirm_count = 0;
        s_.not_playing = 0;
        s_.stop_pending = false;
        s_.stop_attempts = 0;
        s_.next_stop_retry_ms = 0;
        s_.pending_stop_reason.clear();
        // The next start has a watchdog of its own, its own clock (no replay) and a fresh budget.
        s_.unavailable_count = 0;
        s_.watchdog_disabled = false;
        s_.failures.replay_requested = false;
        s_.failures.deadline_ms = 0;
    }
    void clear_request_identity() override {
        s_.failures = LocalScriptedFailures{};
        s_.replays = 0;
    }
    // The value passed in is not used; the stored stop blend goes back to 0.15 s.
    void reset_attempts(float) override { s_.stop_blend = 0.15f; }

private:
    LocalScriptedAnimationState& s_;
};

void end_state(LocalScriptedAnimationState& s, bool keep_order, float blend) {
    EndTarget target(s);
    schedule_scripted_animation_end(target, s.playing, blend, keep_order);
}

// Looks the mesh up afresh on each call, so after the pawn or its mesh is replaced the anim
// instance differs from s.instance, which is how the callers notice a lost owner. Null when the
// pawn is not live.
UObject* local_scripted_animation_local_mesh(const LocalScriptedPort& port) {
    if (!is_live_object(port.pawn)) return nullptr;
    return find_component_with_name_parts(port.pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

// The pointer alone proves nothing, since an address can be reused after the object is destroyed;
// the handle and the full name captured at the start must agree as well.
bool montage_matches(const LocalScriptedAnimationState& s) {
    return s.montage != nullptr && object_handle_matches_name(s.montage, s.montage_handle, s.montage_name);
}

// Forgets the montage but keeps start_ms, the replay count and the failure record, which a loop
// restart still needs. Callers that want those gone reset them themselves.
void clear_playing(LocalScriptedAnimationState& s) {
    s.instance = s.montage = nullptr;
    s.montage_handle = 0;
    s.montage_name.clear();
    s.playing = false;
    s.playing_revision = 0;
    s.duration_ms = 0;
}

std::uint32_t accepted_revision(const LocalScriptedState& order) { return read<std::uint32_t>(order.message, 11); }

// Schedules another try for the order's revision. When the retry helper returns false the revision
// is marked as presented, so it is not started again until an order with another revision arrives.
void retry(LocalScriptedAnimationState& s, LocalScriptedState& order, const LocalScriptedPort& port, std::u16string_view reason,
           std::uint64_t base_ms, std::uint64_t now) {
    const std::uint32_t revision = accepted_revision(order);
    if (schedule_local_visual_retry(s.failures, revision, reason, base_ms, now, port.runtime_folder)) {
        s.next_attempt_ms = s.failures.next_retry_ms;
    } else {
        s.presented_revision = revision;
        s.next_attempt_ms = 0;
    }
    order.stage = s.failures.stage;
}

// Everything cleared as for a completed one-shot; the revision is presented.
void complete(LocalScriptedAnimationState& s, LocalScriptedState& order, std::u16string_view state_text) {
    clear_playing(s);
    s.start_ms = s.last_progress_ms = 0;
    s.not_playing = s.replays = 0;
    s.failures.replay_requested = false;
    // The order message itself stays in place, so this mark is what keeps the next tick from
    // starting the same revision again.
    s.presented_revision = accepted_revision(order);
    queue_deferred_object_release(s.work_prop_token, 50);
    order.stage = state_text;
}

}  // namespace

// Resets only the bookkeeping of retries, replays and the watchdog. A montage that is playing
// stays tracked, with its start time, and presented_revision is kept. The zeroed times let the
// next start or watchdog check happen at once.
void reset_local_scripted_progress(LocalScriptedAnimationState& s) {
    s.failures = {};
    s.next_attempt_ms = 0;
    s.confirm_start_ms = 0;
    s.confirm_count = 0;
    s.next_watchdog_ms = 0;
    s.not_playing = 0;
    s.unavailable_count = 0;
    s.watchdog_disabled = false;
    s.replays = 0;
    s.replay_revision = 0;
}

// A stored handle or an unfinished stop counts as running even when the playing flag is off, so
// the state is not taken for idle while a montage may still need stopping.
bool local_scripted_animation_running(const LocalScriptedAnimationState& s) {
    return s.playing || s.montage_handle != 0 || s.stop_pending;
}

std::optional<double> pending_local_scripted_stop_blend(const LocalScriptedAnimationState& s) {
    if (!s.stop_pending) return std::nullopt;
    return static_cast<double>(s.stop_blend);
}

// Returns true once the state has been ended, which includes a lost owner and giving up after the
// third failed stop. False means the stop is pending, and present_local_scripted_animation carries
// it on in later ticks.
bool stop_local_scripted_animation(LocalScriptedAnimationState& s, LocalScriptedState& order, const LocalScriptedPort& port,
                                   double blend_s, bool keep_order, std::u16string_view reason_text, std::uint64_t now) {
    // Has to come before end_state, which zeroes playing_revision.
    request_scripted_prop_release(port.player_id, s.playing_revision);
    // A NaN or infinite blend becomes 0, and the rest is limited to 0 to 2 seconds: 5.0 gives 2.0.
    const float blend = static_cast<float>(std::clamp(std::isfinite(blend_s) ? blend_s : 0.0, 0.0, 2.0));
    const std::u16string reason = reason_text.empty() ? std::u16string(u"stopped") : std::u16string(reason_text);
    // With the message zeroed, its revision reads as 0 and the presenter returns early. Clearing
    // presented_revision lets the same revision be shown if it is ordered again.
    const auto forget_order = [&] {
        if (keep_order) return;
        order.message.fill(0);
        order.message[23] = 1;
        order.received_ms = 0;
        s.next_attempt_ms = 0;
        s.presented_revision = 0;
    };
    bool done = true;
    if (!s.playing && s.montage_handle == 0) {
        // Nothing is playing, but the end still runs so that leftovers such as a held prop token
        // or a pending stop are cleared.
        end_state(s, keep_order, blend);
        order.stage = reason;
    } else if (!port.in_dispatch) {
        // Outside the dispatch the engine is not called. The request is stored with its blend and
        // reason, and a retry time of 0 lets the next tick try at once.
        s.stop_pending = true;
        s.stop_blend = blend;
        s.pending_stop_reason = reason;
        s.next_stop_retry_ms = 0;
        order.stage = reason + u"-awaiting-game-thread";
        done = false;
    } else {
        UObject* instance = get_anim_instance(local_scripted_animation_local_mesh(port));
        const bool owner = is_live_object(instance) && instance == s.instance;
        const bool montage = montage_matches(s);
        // Copied because end_state clears it before the log lines are written.
        const std::uint32_t revision = s.playing_revision;
        // The stored montage no longer belongs to the current instance, so no stop is sent to the
        // engine; only the state is ended, and this counts as done.
        if (!owner || !montage) {
            end_state(s, keep_order, blend);
            order.stage = reason + u"-owner-lost";
            log(port, "stage=" + text(order.stage) + " scope=local revision=" + std::to_string(revision) + " ownerMatch=" +
                          (owner ? "1" : "0") + " montageMatch=" + (montage ? "1" : "0"));
        } else if (s.stop_pending && now < s.next_stop_retry_ms) {
            // The wait after a failed stop is not over. The newest blend and reason replace the
            // stored ones, without using up an attempt.
            s.stop_blend = blend;
            s.pending_stop_reason = reason;
            done = false;
        } else if (!montage_stop(instance, s.montage, blend)) {
            ++s.exact_stop_failures;
            const int attempt = ++s.stop_attempts;
            order.stage = reason + (attempt < 3 ? u"-retry" : u"-terminal");
            // The first failure waits 100 ms and the second 250 ms. The third has no wait: the
            // stage gets "-terminal" and the state is ended below.
            const int retry_ms = attempt == 1 ? 100 : attempt == 2 ? 250 : 0;
            log(port, "stage=" + text(order.stage) + " scope=local revision=" + std::to_string(revision) + " blend=" + std::to_string(blend) +
                          " attempt=" + std::to_string(attempt) + " retryMs=" + std::to_string(retry_ms));
            if (attempt < 3) {
                s.stop_pending = true;
                s.stop_blend = blend;
                s.pending_stop_reason = reason;
                s.next_stop_retry_ms = now + retry_ms;
                done = false;
            } else {
                end_state(s, keep_order, blend);
            }
        } else {
            end_state(s, keep_order, blend);
            order.stage = reason;
            log(port, "stage=" + text(reason) + " scope=local revision=" + std::to_string(revision) + " blend=" + std::to_string(blend));
        }
    }
    // Runs even when the stop is still pending. That is possible because the retry takes its blend
    // and reason from the state and not from the order.
    forget_order();
    return done;
}

bool local_scripted_deferred(const LocalPriorityState& p, std::uint64_t now) {
    // Matched by exact value, not as a range: states such as 7, 8 and 10 lie between the listed
    // ones and do not defer.
    static constexpr std::uint8_t kDeferringMovementStates[] = {2, 3, 4, 5, 6, 9, 11, 12};
    const bool movement = std::find(std::begin(kDeferringMovementStates), std::end(kDeferringMovementStates), p.movement_state) !=
                          std::end(kDeferringMovementStates);
    // Any single condition is enough to hold the animation back. The time limits are exclusive:
    // when now equals hit_hold_until_ms, that term no longer defers.
    return p.life_state != 0 || p.life_visual_active || p.life_visual_dirty || p.consume_task || p.action_type != 0 || p.in_combat ||
           p.spell_in_hand || p.cast_in_progress || p.cast_awaiting_confirmation || p.ranged_in_hand || p.hit_root_motion_override ||
           now < p.hit_root_motion_end_ms || p.knockback_release_pending || now < p.knockback_end_ms || now < p.hit_hold_until_ms ||
           movement;
}

// One tick. The steps depend on their order: finish a pending stop, check the order, yield to
// higher priority, move a sectioned montage, run the watchdog, then start. A tick that finds the
// montage playing normally ends in the watchdog; only a loop restart goes on from there to the
// start.
void present_local_scripted_animation(LocalScriptedAnimationState& s, LocalScriptedState& order, const LocalScriptedPort& port,
                                      std::uint64_t now) {
    // A stop that could not complete is tried again.
    if (s.stop_pending) {
        // Nothing else runs while a stop waits, so no new montage is started over one that is
        // still to be stopped.
        if (now < s.next_stop_retry_ms) return;
        const std::u16string reason = s.pending_stop_reason.empty() ? std::u16string(u"stop-retry") : s.pending_stop_reason;
        // The order is kept because it may already be a newer one; a stop that had to forget its
        // order did so when it was requested. On success this same tick goes on with the current
        // order.
        if (!stop_local_scripted_animation(s, order, port, s.stop_blend, true, reason, now)) return;
    }
    // Field offsets in the message: player at 7, revision at 11, server start time at 15 (read
    // further down), action at 25 and flags at 29.
    const std::uint32_t player = read<std::uint32_t>(order.message, 7), revision = accepted_revision(order);
    const std::uint16_t alias = read<std::uint16_t>(order.message, 25), flags = read<std::uint16_t>(order.message, 29);
    const bool looped = (flags & 2) != 0;
    // Bit 0 of the flags must be set for anything to be shown, and bit 1 makes it loop: 3 is a
    // shown loop, while 2 returns here. A montage already playing is not stopped by this return;
    // that takes stop_local_scripted_animation.
    if (player == 0 || revision == 0 || (flags & 1) == 0) return;

    // Held back while something of higher priority shows the local character.
    if (port.higher_priority && port.higher_priority()) {
        // The order is kept and its revision is not marked as presented, so the animation can come
        // back. The new start then works out its position from the order's clock, not from where
        // it was cut off.
        if (s.playing || s.montage_handle != 0) stop_local_scripted_animation(s, order, port, 0.15, true, u"deferred-higher-priority-visual", now);
        // Counts at most one deferral per 250 ms and delays the start by as much. If one is
        // counted at 1000 and the priority ends at 1100, the start waits until 1250.
        if (now >= s.last_deferral_ms + 250) {
            s.last_deferral_ms = now;
            ++s.deferrals;
            s.next_attempt_ms = now + 250;
        }
        return;
    }
    // The retry time applies only while nothing plays; a playing montage must still reach the
    // section clock and the watchdog below.
    if (s.presented_revision == revision || (!s.playing && now < s.next_attempt_ms)) return;
    const AmbientActionEntry* row = find_ambient_action(alias);
    if (row == nullptr) {
        retry(s, order, port, u"catalog-entry-missing", 1000, now);
        return;
    }
    const ActionSectionTiming* sections = find_action_section_timing(alias);
    // Length of one pass through entry, loop and exit. Parts of 1.0, 2.0 and 0.5 s give 3.5 s,
    // which becomes a duration of 3500 ms at the start.
    const double section_total = sections != nullptr ? (sections->entry_end - sections->entry_start) + (sections->loop_end - sections->loop_start) +
                                                           (sections->exit_end - sections->exit_start)
                                                     : 0.0;

    // Sectioned actions follow their own clock.
    if (s.playing && sections != nullptr) {
        // Sectioned montages are started at play rate 0, so they move only through the position
        // set here each tick, ahead of the watchdog's 100 ms gate. If the instance or montage no
        // longer matches, the seek is skipped and the watchdog handles the change.
        UObject* instance = get_anim_instance(local_scripted_animation_local_mesh(port));
        if (instance == s.instance && montage_matches(s)) {
            const double elapsed = static_cast<double>(now > s.start_ms ? now - s.start_ms : 0) / 1000.0;
            std::u16string_view reason;
            // A loop never completes here; a one-shot ends once its elapsed time reaches the
            // section total.
            if (looped || elapsed < section_total) {
                const float position = action_section_time(*sections, elapsed, looped);
                if (set_montage_position(instance, s.montage, position)) {
                    update_scripted_props(port.player_id, revision, alias, port.pawn, local_scripted_animation_local_mesh(port), position, port.runtime_folder);
                } else {
                    reason = u"presentation-seek-failed";
                }
            } else {
                reason = u"presentation-completed";
            }
            if (!reason.empty()) {
                stop_local_scripted_animation(s, order, port, 0.15, true, reason, now);
                // Marked even if the stop is still pending, because the retry at the top of the
                // tick comes before the check of this mark. A failed seek is therefore not started
                // again for this revision.
                s.presented_revision = revision;
                return;
            }
        }
    }

    // The watchdog, every 100 ms while playing.
    bool replay_now = false;
    if (s.playing) {
        // A disabled watchdog leaves the montage playing and tracked, so a later stop still finds
        // it.
        if (s.watchdog_disabled || now < s.next_watchdog_ms) return;
        s.next_watchdog_ms = now + 100;
        UObject* instance = get_anim_instance(local_scripted_animation_local_mesh(port));
        if (instance != s.instance || !montage_matches(s)) {
            // The montage belonged to an instance that is gone or replaced, so it is not stopped
            // but forgotten, and a fresh start is scheduled on the current one. The release must
            // come before clear_playing zeroes the revision.
            request_scripted_prop_release(port.player_id, s.playing_revision);
            clear_playing(s);
            s.start_ms = s.last_progress_ms = s.confirm_start_ms = 0;
            s.confirm_count = 0;
            s.not_playing = 0;
            // The rebind is a new start with its own start time, not a loop replay, so it does not
            // add to the replay count.
            s.failures.replay_requested = false;
            queue_deferred_object_release(s.work_prop_token, 50);
            retry(s, order, port, u"owner-changed-rebind", 100, now);
            return;
        }
        // An empty answer means the question could not be asked. It is counted apart from "not
        // playing", so it can neither complete a one-shot nor restart a loop.
        const std::optional<bool> answer = montage_is_playing(instance, s.montage);
        if (!answer) {
            s.confirm_start_ms = 0;
            s.confirm_count = 0;
            if (s.unavailable_count < 255) ++s.unavailable_count;
            if (s.unavailable_count < 5) {
                // The wait doubles with each consecutive missing answer: 100, 200, 400, then 800
                // ms. The fifth disables the watchdog.
                s.next_watchdog_ms = now + (100ull << std::min<int>(s.unavailable_count - 1, 3));
                order.stage = u"watchdog-unavailable-retry";
            } else {
                s.watchdog_disabled = true;
                s.next_watchdog_ms = 0;
                order.stage = u"watchdog-unavailable-disabled";
                log(port, "stage=watchdog-unavailable-disabled scope=local revision=" + std::to_string(revision) +
                              " consecutiveFailures=" + std::to_string(s.unavailable_count) + " exactStopRetained=1");
            }
            return;
        }
        s.unavailable_count = 0;
        s.watchdog_disabled = false;
        if (*answer) {
            s.not_playing = 0;
            s.failures.replay_requested = false;
            s.last_progress_ms = now;
            // Only a montage that had failures or replays must prove itself; one that started at
            // the first try is confirmed by a single answer.
            if (s.failures.failing_revision == revision || s.failures.total_attempts != 0 || s.replays != 0) {
                if (s.confirm_start_ms == 0) s.confirm_start_ms = now;
                if (s.confirm_count < 255) ++s.confirm_count;
                // Both limits must be met. With checks every 100 ms the fifth answer comes after
                // 400 ms but the full second is still awaited; with checks every 300 ms the second
                // passes first and the fifth answer, at 1200 ms, decides.
                if (now < s.confirm_start_ms + 1000 || s.confirm_count < 5) {
                    order.stage = u"playing-confirming";
                } else {
                    // The stage text is carried over the wipe, which gives the order back its full
                    // budget of retries and replays.
                    const std::u16string stage = s.failures.stage;
                    s.failures = LocalScriptedFailures{};
                    s.failures.stage = stage;
                    s.replays = 0;
                    s.confirm_start_ms = 0;
                    s.confirm_count = 0;
                    order.stage = u"playing-stable";
                }
            } else {
                s.confirm_start_ms = 0;
                s.confirm_count = 0;
                order.stage = u"playing-confirmed";
            }
            return;
        }
        s.confirm_start_ms = 0;
        s.confirm_count = 0;
        ++s.not_playing;
        const std::uint64_t elapsed = s.start_ms != 0 && now > s.start_ms ? now - s.start_ms : 0;
        if (!looped) {
            // A one-shot counts as finished only after five "not playing" answers in a row and at
            // least 1000 ms since its start. Five answers by 600 ms are not enough, and one
            // "playing" answer sets the count back to 0.
            if (elapsed < 1000 || s.not_playing < 5) {
                order.stage = u"one-shot-watchdog-debounce";
                return;
            }
            complete(s, order, u"one-shot-complete");
            log(port, "stage=one-shot-complete scope=local revision=" + std::to_string(revision) + " reason=watchdog-debounced");
            return;
        }
        if (s.not_playing < 3) {
            order.stage = u"loop-watchdog-debounce";
            return;
        }
        // Progress is the last "playing" answer or, before the first one, the start itself. After
        // 8 seconds without it the loop is given up, even if replays are left.
        const bool no_progress = s.last_progress_ms != 0 && now >= s.last_progress_ms + 8000;
        if (!no_progress && s.replays < 3) {
            // start_ms and the replay count survive this, so the restart continues the same loop
            // and still counts towards the limit of three.
            clear_playing(s);
            s.not_playing = 0;
            s.next_attempt_ms = 0;
            order.stage = u"loop-watchdog-restart";
            s.failures.replay_requested = true;
            s.replay_revision = revision;
            // Control falls through to the start below, so the loop restarts within this tick.
            replay_now = true;
        } else {
            // Read first, because complete sets the count to 0.
            const std::uint32_t replays = s.replays;
            complete(s, order, u"loop-watchdog-terminal");
            log(port, "stage=loop-watchdog-terminal scope=local revision=" + std::to_string(revision) + " replayFailures=" +
                          std::to_string(replays) + " noProgress=" + (no_progress ? "1" : "0"));
            return;
        }
    }

    // The start.
    if (s.presented_revision == revision || (!replay_now && now < s.next_attempt_ms)) return;
    UObject* mesh = local_scripted_animation_local_mesh(port);
    UObject* instance = get_anim_instance(mesh);
    // Covers a character whose mesh or anim instance is not there yet, and one running a
    // single-node instance; each is tried again later.
    if (!is_live_object(mesh) || !is_live_object(instance) || is_single_node_instance(instance)) {
        retry(s, order, port, u"mesh-or-anim-waiting", 250, now);
        return;
    }
    const std::u16string path(row->montage.begin(), row->montage.end());
    UObject* montage = load_soft_object_path(path);
    // The full name begins with the object's class, so this turns away an asset of another type as
    // well as a failed load.
    if (!is_live_object(montage) || montage->GetFullName().rfind(u"AnimMontage ", 0) != 0) {
        retry(s, order, port, u"montage-load-or-skeleton", 750, now);
        return;
    }
    std::uint64_t duration = 1000;
    // A missing, non-finite or tiny length keeps the default of 1000 ms. Others are limited to 100
    // ms to 120 s: 0.08 s gives 100 ms.
    if (const std::optional<double> length = read_float_property(montage, u"SequenceLength"); length && std::isfinite(*length) && *length > 0.05)
        duration = static_cast<std::uint64_t>(std::clamp(*length * 1000.0, 100.0, 120000.0));
    if (sections != nullptr) duration = static_cast<std::uint64_t>(std::ceil(section_total * 1000.0));
    std::uint64_t reference = order.received_ms != 0 ? order.received_ms : now;
    const std::uint64_t server_start = read<std::uint64_t>(order.message, 15);
    if (port.server_clock_known && server_start != 0) {
        const double local = static_cast<double>(server_start) + port.server_clock_offset_ms;
        // A start up to one second ahead of now is accepted but capped at now. With now at 50000,
        // 50400 gives an elapsed time of 0, while 51500 is rejected and the time of receipt is
        // used.
        if (std::isfinite(local) && local >= 0.0 && local <= static_cast<double>(now) + 1000.0)
            reference = std::min(static_cast<std::uint64_t>(local), now);
    }
    const std::uint64_t elapsed = now > reference ? now - reference : 0;
    // A one-shot whose whole length passed before it could start is marked as presented and not
    // played late. A loop has no such end and still starts.
    if (!looped && elapsed >= duration) {
        s.presented_revision = revision;
        order.stage = u"one-shot-expired-before-play";
        return;
    }
    const float position = scripted_action_position(elapsed, duration, 0.0f, looped, alias);
    // A replay belongs to the order whose loop stopped: a newer order that arrives while it is
    // retried starts afresh (its own clock, no replays counted).
    if (s.failures.replay_requested && s.replay_revision != revision) {
        s.failures.replay_requested = false;
        s.replays = 0;
    }
    const bool replay = s.failures.replay_requested;
    // Counted before the play call, so a replay that fails to start uses up one of the three as
    // well.
    if (replay && s.replays != 0xFFFFFFFFu) ++s.replays;
    // The work action's props that the game attaches while it plays are tracked and removed after.
    if (alias == kWorkAmbientActionId && s.work_prop_token == 0)
        s.work_prop_token = start_work_prop_tracking(local_scripted_animation_local_mesh(port), port.player_id, revision, port.runtime_folder);
    float length_out = 0.0f;
    // Rate 0 leaves a sectioned montage still between the seeks made each tick; others run by
    // themselves at normal speed.
    if (!montage_play(instance, montage, sections != nullptr ? 0.0f : 1.0f, position, false, length_out)) {
        queue_deferred_object_release(s.work_prop_token, 50);
        if (replay && s.replays >= 3) {
            s.presented_revision = revision;
            s.next_attempt_ms = 0;
            s.failures.replay_requested = false;
            order.stage = u"loop-replay-terminal";
            log(port, "stage=loop-replay-terminal scope=local revision=" + std::to_string(revision) + " replayFailures=" + std::to_string(s.replays));
        } else {
            retry(s, order, port, replay ? u"loop-replay-play" : u"montage-play", 250, now);
        }
        return;
    }
    // The length reported by the play call replaces the asset's own. Sectioned actions keep the
    // total of their parts.
    if (sections == nullptr && std::isfinite(length_out) && length_out > 0.05f)
        duration = static_cast<std::uint64_t>(std::clamp(static_cast<double>(length_out) * 1000.0, 100.0, 120000.0));
    const WeakObjectHandle handle = make_weak_object_handle(montage);
    // Without a handle montage_matches could not recognise this montage later, so it is stopped at
    // once without a blend and the revision is given up, with no retry.
    if (handle == 0) {
        queue_deferred_object_release(s.work_prop_token, 50);
        const bool stopped = montage_stop(instance, montage, 0.0);
        if (!stopped) ++s.exact_stop_failures;
        s.presented_revision = revision;
        s.next_attempt_ms = 0;
        s.failures.replay_requested = false;
        order.stage = u"montage-handle-capture-terminal";
        log(port, "stage=montage-handle-capture-terminal scope=local revision=" + std::to_string(revision) + " exactStop=" + (stopped ? "1" : "0"));
        return;
    }
    s.instance = instance;
    s.montage = montage;
    s.montage_handle = handle;
    s.montage_name = montage->GetFullName();
    s.duration_ms = duration;
    s.playing = true;
    s.playing_revision = revision;
    // A replay keeps the first start time. A sectioned action uses the order's reference, so its
    // seeks join where the action should be by now; for the others start_ms only serves the
    // one-shot's minimum time in the watchdog.
    if (!replay) s.start_ms = sections != nullptr ? reference : now;
    // The start counts as progress, so a loop that never reports playing has 8 seconds from here.
    s.last_progress_ms = now;
    s.confirm_start_ms = 0;
    s.confirm_count = 0;
    s.not_playing = 0;
    s.stop_pending = false;
    // Cleared only now that the play succeeded. The replay count stays until the watchdog has
    // found the loop stable.
    s.failures.replay_requested = false;
    s.stop_attempts = 0;
    s.next_stop_retry_ms = 0;
    s.pending_stop_reason.clear();
    s.next_attempt_ms = 0;
    s.next_watchdog_ms = now + 100;
    order.stage = u"playing";
    ++s.visuals_started;
    const std::string line = "scripted animation local visual started revision=" + std::to_string(revision) + " alias=" + std::string(row->key) +
                             " looped=" + (looped ? "1" : "0") + " start=" + std::to_string(position) + " durationMs=" + std::to_string(duration);
    if (port.main_log) port.main_log(line);
    log(port, "stage=visual-started scope=local " + line);
}

}  // namespace VekMP
