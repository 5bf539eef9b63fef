/*
 * Writes the trace of remote players' animation and repairs a locomotion binding that has stopped
 * working. The pass trace logs a line only when the values in its key change, so a steady player
 * costs a comparison and no text. The heartbeat logs a line about once a second, arms the
 * animation pass again when a moving player's pass has gone quiet, and forces a rebind when the
 * binding stays unusable. The feed trace appends JSON lines for the first ten seconds of feeding.
 * Timers, counters and last keys are kept in each player's diagnostics, those of the feed trace in
 * the shared presentation.
 */
#include "mod/remote/remote_diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mod/base/crash_context.hpp"
#include "mod/base/native_log.hpp"
#include "mod/base/text.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The name is read only from a live object, and a throwing read gives the same "none", so a trace
// line can be built while objects are going away.
std::string name_or_none(UObject* object) {
    if (!is_live_object(object)) return "none";
    try {
        return ascii_text(object->GetName());
    } catch (...) {
        return "none";
    }
}

// Null gives an empty text here, not "none"; append_anim_feed_trace relies on that to tell a
// missing proxy from a named one.
std::string full_name_text(UObject* object) { return object == nullptr ? std::string() : ascii_text(full_name_or_none(object)); }

const char* bit(bool value) { return value ? "1" : "0"; }

// JSON string contents: quote, backslash and control characters escaped.
std::string json_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast to unsigned keeps bytes of 0x80 and above out of this branch: as a
                // signed char they would be negative and pass for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

// JSON has no way to write NaN or infinity, and one such value would make the whole line
// unreadable to a parser.
std::string json_number(double value) { return std::isfinite(value) ? number_text(value) : "null"; }

// An action that may still hold the mesh: a pending one received less than 1.5 s ago, a looped
// one playing, or one within its duration plus 250 ms.
bool action_window_open(const RemotePlayerState& r, std::uint64_t now) {
    // Taking the smaller of the two times keeps the unsigned difference from wrapping: a start
    // later than now counts as an age of 0, not as a huge one.
    if (r.visualPending && now - std::min(now, r.actionReceivedMs) < 1500) return true;
    if (r.visualActive && action_looped(r)) return true;
    // A duration of 0 never holds the window open here, since its end is unknown. A duration of
    // 800 ms holds it until 1050 ms after the start.
    return action_visual_running(r) && r.durationMs != 0 && now - std::min(now, r.actionStartMs) < std::uint64_t{r.durationMs} + 250;
}

// The raw bytes of the values a trace line depends on, compared with the line's last key: no text
// is formatted unless the line is due. Built on the stack (a long text spills to the heap); the
// fixed-size values are copied inline (several keys a player a tick).
class ChangeKey {
public:
    template <class T>
    [[gnu::always_inline]] ChangeKey& add(const T& value) {
        // The key is a copy of raw bytes, which is only meaningful for types that can be copied
        // that way; a string object would contribute its pointers instead of its text.
        static_assert(std::is_trivially_copyable_v<T>);
        // Once anything has spilled, later values must follow it into the heap text even if they
        // would fit inline, or the bytes would no longer be in the order they were added.
        if (size_ + sizeof value <= sizeof inline_ && spill_.empty()) {  // a fixed-size copy, inline
            std::memcpy(inline_ + size_, &value, sizeof value);
            size_ += sizeof value;
        } else {
            append(&value, sizeof value);
        }
        return *this;
    }
    ChangeKey& add(std::u16string_view text) {
        // The length goes in before the characters, so the end of a text cannot be confused with
        // the value added after it.
        add(text.size());
        append(text.data(), text.size() * sizeof(char16_t));
        return *this;
    }
    // True, with the new key kept, when it differs from the last one.
    [[gnu::always_inline]] bool changed(std::string& last) const {
        const std::string_view key = spill_.empty() ? std::string_view(inline_, size_) : std::string_view(spill_);
        if (last.size() == key.size() && std::memcmp(last.data(), key.data(), key.size()) == 0) return false;
        last.assign(key);
        return true;
    }

private:
    [[gnu::noinline]] void append(const void* bytes, std::size_t count) {
        if (spill_.empty() && size_ + count <= sizeof inline_) {
            if (count != 0) std::memcpy(inline_ + size_, bytes, count);
        } else {
            // On the first spill the inline bytes move to the front of the heap text, which from
            // then on holds the whole key; changed then reads only that text.
            if (spill_.empty()) spill_.assign(inline_, size_);
            spill_.append(static_cast<const char*>(bytes), count);
        }
        size_ += count;
    }
    char inline_[96];
    std::size_t size_ = 0;
    std::string spill_;
};

}  // namespace

std::string pointer_text(const void* pointer) {
    // 32 bytes are ample: the prefix takes two and a 64-bit address at most sixteen hex digits. A
    // null pointer comes out as 0x0.
    char buffer[32] = {'0', 'x'};
    const auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, reinterpret_cast<std::uintptr_t>(pointer), 16).ptr;
    return std::string(buffer, end);
}

// As printf's "%g" (six significant digits), without the stream machinery.
std::string number_text(double value) {
    // Six digits keep the longest result far below 32 bytes, so the conversion cannot run out of
    // room. 1234567 becomes 1.23457e+06.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6).ptr;
    return std::string(buffer, end);
}

// Compares all inputs at once and leaves early when none changed; otherwise each line is tested
// against its own key, because a change seldom concerns all four. The last keys are kept per
// player, so players do not disturb each other's lines.
void trace_animation_pass(const RemoteContext& ctx, RemotePlayerState& record, UObject* proxy, UObject* mesh) {
    RemotePresentationRecord& state = ctx.state(record);
    const LocomotionState& l = state.locomotion;
    PresentationDiagnostics& d = state.diagnostics;
    const auto id = [&] { return std::to_string(record.player_id); };  // for the lines that are due
    // Two null meshes are equal but are no match, hence the separate null test.
    const bool match = l.bound_mesh != nullptr && l.bound_mesh == mesh;
    const bool blend_space = is_live_object(l.blend_space);
    const RemoteIdentityState& look = record.identity;
    // A feed that never ran has a time of 0 and counts as stale at once; later feeds go stale
    // after 500 ms.
    const bool feed_stale = state.last_feed_ms <= 0.0 || remote_now_ms() - state.last_feed_ms > 500.0;
    const bool moving = std::abs(state.anim_velocity.x) + std::abs(state.anim_velocity.y) > 5.0 || record.held_speed > 5.0;
    // Every value the four lines' keys below are made of: while they stay, no line is due.
    const PresentationDiagnostics::TraceInputs inputs{l.bound_mesh,    mesh,        bound_instance(record), l.blend_mode,
                                                      look.remote_armor_catalog_index, l.sequence_state, blend_space,
                                                      feed_stale,      moving,      true};
    if (inputs == d.last_trace_inputs && same_text(d.last_trace_stage, look.stage)) {
        // The breadcrumb is left on this quiet exit too, so a crash report shows the completed
        // pass whether or not anything was logged.
        push_crash_breadcrumb("remote-animation-pass-completed", bound_instance(record), l.bound_mesh, record.player_id);
        return;
    }
    d.last_trace_inputs = inputs;
    set_text(d.last_trace_stage, look.stage);
    std::vector<std::string> due;  // the lines due, written together at the end

    // The appearance the proxy wears: the identity record's fields with the resolve counters of the
    // identity mesh and the apply counters of the appearance visual.
    if (ChangeKey().add(std::u16string_view(look.stage)).add(look.remote_armor_catalog_index).changed(d.last_armor)) {
        // Only the stage and the wanted index are in the key. The counters and sequences are
        // printed as they stand at that moment, and a change in them alone brings no line.
        due.push_back("event=armor player=" + id() + " stage=\"" + ascii_text(look.stage) + "\" wantIndex=" +
                      std::to_string(look.remote_armor_catalog_index) + " resolvedIndex=" + std::to_string(look.resolved_catalog_index) +
                      " appliedIndex=" + std::to_string(look.applied_catalog_index) + " meshAsset=" + bit(look.appearance_asset != nullptr) +
                      " known=" + bit(look.remote_known) + " dirty=" + bit(look.dirty) + " resolveAttempts=" +
                      std::to_string(look.resolve_attempts) + " resolveFailures=" + std::to_string(look.resolve_failures) +
                      " applyAttempts=" + std::to_string(look.apply_attempts) + " applyFailures=" + std::to_string(look.apply_failures) +
                      " armorSequence=" + std::to_string(look.remote_sequence) +
                      " appearanceSequence=" + std::to_string(look.remote_body_head_sequence) +
                      " skinSequence=" + std::to_string(look.remote_skin_sequence));
    }
    if (ChangeKey().add(l.bound_mesh).add(mesh).add(bound_instance(record)).add(match).changed(d.last_locomotion_mesh)) {
        // The key holds the addresses themselves, so a new mesh or anim instance brings a line
        // even when its name is the same.
        due.push_back("event=locomotion-mesh player=" + id() + " match=" + bit(match) + " sequenceMesh=" + pointer_text(l.bound_mesh) +
                      " liveMesh=" + pointer_text(mesh) + " animInstance=" + pointer_text(bound_instance(record)) + " liveMeshName=\"" +
                      name_or_none(mesh) + "\" animName=\"" + name_or_none(bound_instance(record)) + "\" blendSpace=" + bit(blend_space) +
                      " blendMode=" + std::to_string(l.blend_mode) + " sequenceState=" + std::to_string(l.sequence_state) +
                      " armorIndex=" + std::to_string(look.applied_catalog_index));
    }
    if (ChangeKey().add(l.blend_mode).add(l.sequence_state).add(blend_space).add(feed_stale).add(moving).changed(d.last_anim_feed)) {
        // The velocities are left out of the key, as they differ almost every tick; the line is
        // due when moving flips or the feed goes stale or fresh, not when the speed varies.
        due.push_back("event=anim-feed player=" + id() + " moving=" + bit(moving) + " meshMatch=" + bit(match) + " blendMode=" +
                      std::to_string(l.blend_mode) + " sequenceState=" + std::to_string(l.sequence_state) + " blendSpace=" +
                      bit(blend_space) + " feedStale=" + bit(feed_stale) + " feedEnabled=" + bit(ctx.settings.remote_anim_feed) +
                      " animInstance=" + pointer_text(bound_instance(record)) + " velX=" + number_text(state.anim_velocity.x) +
                      " velY=" + number_text(state.anim_velocity.y) + " appliedVelX=" + number_text(state.graph_velocity.x) +
                      " appliedVelY=" + number_text(state.graph_velocity.y) + " heldSpeed=" + number_text(record.held_speed));
    }
    push_crash_breadcrumb("remote-animation-pass-completed", bound_instance(record), l.bound_mesh, record.player_id);
    // Only whether an instance is bound is in the key: replacing one instance by another shows in
    // the locomotion-mesh line, while this one marks gaining or losing the binding.
    if (ChangeKey().add(bound_instance(record) != nullptr).changed(d.last_locomotion_binding)) {
        due.push_back("event=locomotion-binding player=" + id() + " animInstance=" + pointer_text(bound_instance(record)) + " yawMesh=" +
                      bit(state.yaw_mesh != nullptr) + " blendSpace=" + bit(blend_space) + " sequenceState=" +
                      std::to_string(l.sequence_state) + " blendMode=" + std::to_string(l.blend_mode) + " visualReady=" +
                      bit(record.visual_ready) + " proxy=" + pointer_text(proxy));
    }
    ctx.event_log("remote-visual-trace.log", due);
}

// Takes three decisions in turn: the line, the re-arming of a quiet pass, and the watchdog on the
// binding. The tests before the proxy lookup exist to leave early, since most of this is needed
// only when something is due. pass_ran goes into the line alone; the decisions use the record's
// own pass time and armed flag.
void log_remote_locomotion_heartbeat(const RemoteContext& ctx, RemotePlayerState& record, UObject* local_pawn, bool pass_ran) {
    RemotePresentationRecord& state = ctx.state(record);
    PresentationDiagnostics& d = state.diagnostics;
    LocomotionState& l = state.locomotion;
    const std::uint64_t now = remote_tick_ms();
    const PositionIntent intent = position_intent(record);
    bool moving = false;
    // A stale snapshot never counts as moving, so a player whose updates stopped is neither
    // re-armed nor rebound. A valid position sample decides by itself; the speeds are asked only
    // without one, and need more than 5.
    if (!record.snapshot_stale) {
        if (intent.sample_valid) {
            moving = intent.reports_move && !intent.reports_stop;
        } else {
            moving = (std::isfinite(record.held_speed) && record.held_speed > 5.0) || (std::isfinite(record.speed) && record.speed > 5.0);
        }
    }
    // The heartbeat is due on the first call, from 1000 ms after the last line, or when the clock
    // reads earlier than that line, where the unsigned difference would wrap.
    const bool line_due = d.heartbeat_ms == 0 || now < d.heartbeat_ms || now - d.heartbeat_ms > 999;
    const bool pass_quiet =
        record.last_animation_pass_ms == 0 || now < record.last_animation_pass_ms || now - record.last_animation_pass_ms > 299;
    // A pass already armed is left alone, so one quiet period arms it once and not again on each
    // tick until it runs.
    const bool rearm_due = moving && !record.animationPassArmed && pass_quiet;
    const std::uint8_t action_stage = state.action.binding.init_phase;
    // These are steps in which the mesh is paused or the overlay or action binding is being
    // changed. The watchdog rests meanwhile, as a forced rebind would tear down work still under
    // way.
    const bool busy = l.mesh_paused || (l.overlay_stage >= 1 && l.overlay_stage <= 4) || state.overlay.phase == 1 || state.overlay.phase == 2 ||
                      (action_stage >= 1 && action_stage <= 3);
    const bool life_visual = (record.lifeVisualMode >= 1 && record.lifeVisualMode <= 3) || record.transientKnockdown;
    // The watchdog rests without reading the binding (its timer cleared).
    const bool watchdog_rests = !moving || life_visual || action_window_open(record, now) || busy;
    // No line, no re-arm and a watchdog at rest with its timer clear: nothing would change, with a
    // proxy or without, so the proxy is not looked up (a player standing still).
    if (!line_due && !rearm_due && watchdog_rests && d.unusable_since_ms == 0) return;
    // A walking player with nothing due and no watchdog timer: its binding is usable (or its proxy
    // gone, which changes nothing either) when this tick's pass found it usable with the same mesh,
    // instance and instance generation and both objects still live.
    if (!line_due && !rearm_due && d.unusable_since_ms == 0 && ctx.engine_tick != 0) {
        UObject* instance = bound_instance(record);
        // The engine tick is part of the key, so a confirmation lasts only for the tick that made
        // it, and the instance generation makes it void if that changes within the tick.
        const PresentationDiagnostics::BindingConfirmed now_key{ctx.engine_tick, anim_instance_generation(), l.bound_mesh, instance};
        if (d.binding_confirmed == now_key && is_live_object(instance) && is_live_object(l.bound_mesh)) return;
    }

    // The proxy and its body mesh: taken as this tick's passes resolved them in the local pawn's
    // world while all three still live (what local_pawn_world, resolve_current_remote_proxy_actor
    // and resolve_current_remote_proxy_mesh would answer from their tick caches); else resolved.
    const auto& pawn_world = ctx.presentation->local_pawn_world;
    const auto& resolved = state.proxy_resolved;
    // The cached answer must agree on tick, pawn, proxy, handle and world together: any one of
    // them can change alone, for instance the handle when the proxy's pointer looks the same. A
    // tick of 0 never counts as cached.
    const bool kept = ctx.engine_tick != 0 && pawn_world.engine_tick == ctx.engine_tick && pawn_world.pawn == local_pawn &&
                      resolved.engine_tick == ctx.engine_tick && record.proxy_actor != nullptr && resolved.proxy == record.proxy_actor &&
                      state.proxy_handle != 0 && resolved.handle == state.proxy_handle && resolved.world == pawn_world.world &&
                      is_live_object(local_pawn) && is_live_object(pawn_world.world) && is_live_object(static_cast<UObject*>(record.proxy_actor));
    RC::Unreal::AActor* proxy = nullptr;
    if (kept) {
        proxy = static_cast<RC::Unreal::AActor*>(record.proxy_actor);
    } else {
        UObject* world = local_pawn_world(ctx, local_pawn);
        proxy = resolve_current_remote_proxy_actor(ctx, record, world);
    }
    // Leaves before the heartbeat time is stored, so a line that was due stays due and is written
    // once the proxy is there again. The watchdog's timer is not touched either.
    if (proxy == nullptr) return;
    // The mesh and whether the binding is usable are read only when a line or a decision needs them;
    // the mesh as the tick's passes found it on this proxy.
    UObject* found_mesh = nullptr;
    // A flag of its own, because a null mesh is also an answer: without it a failed lookup would
    // be repeated at each use below.
    bool mesh_found = false;
    const auto mesh = [&] {
        if (!mesh_found) {
            mesh_found = true;
            found_mesh = kept && resolved.proxy == proxy && resolved.mesh != nullptr && is_live_object(resolved.mesh)
                             ? resolved.mesh
                             : resolve_current_remote_proxy_mesh(ctx, record, proxy);
        }
        return found_mesh;
    };
    // -1 means not asked yet, 0 and 1 are the remembered answer.
    std::int8_t found_usable = -1;
    const auto usable = [&] {
        // A mesh is found only live, and nothing in this call destroys one.
        if (found_usable < 0) {
            // Usable means three things agree: the bound instance is live, the proxy's present
            // mesh is the one bound, and that mesh still runs this very instance. A mesh that was
            // given another anim instance fails the last test.
            UObject* instance = bound_instance(record);
            UObject* m = is_live_object(instance) ? mesh() : nullptr;
            found_usable = m != nullptr && m == l.bound_mesh && remote_mesh_anim_instance(ctx, state, m) == instance;
        }
        return found_usable != 0;
    };
    const auto id = [&] { return std::to_string(record.player_id); };
    if (line_due) {
        // Counts the passes since the previous line: 1234 now against 1174 then gives 60. If this
        // function was not reached for a while, the number covers that longer time in spite of its
        // label.
        const std::uint32_t runs = record.animation_pass_count - d.heartbeat_pass_count;
        d.heartbeat_ms = now;
        d.heartbeat_pass_count = record.animation_pass_count;
        // Made in one buffer (about 64 lines a second with 64 players).
        using namespace std::string_view_literals;
        std::string line;
        // Room for a usual line, so the appends below seldom need to allocate again.
        line.reserve(320);
        line.append("event=locomotion-heartbeat player="sv)
            .append(id())
            .append(" animPassRunsLastSecond="sv)
            .append(std::to_string(runs))
            .append(" passArmedNow="sv)
            .append(bit(pass_ran))
            .append(" updatePending="sv)
            .append(bit(record.animationPassArmed))
            .append(" bindingUsable="sv)
            .append(bit(usable()))
            .append(" moving="sv)
            .append(bit(moving))
            .append(" heldSpeed="sv)
            .append(number_text(record.held_speed))
            .append(" smoothedSpeed="sv)
            .append(number_text(l.smoothed_speed))
            .append(" sequenceMesh="sv)
            .append(pointer_text(l.bound_mesh))
            .append(" liveMesh="sv)
            .append(pointer_text(mesh()))
            .append(" animInstance="sv)
            .append(pointer_text(bound_instance(record)))
            .append(" overlayPhase="sv)
            .append(std::to_string(state.overlay.phase))
            .append(" overlayStage=\""sv)
            .append(ascii_text(record.overlay_status_text))
            .append("\" forcedRebinds="sv)
            .append(std::to_string(d.forced_rebinds))
            .append(" passRearms="sv)
            .append(std::to_string(d.pass_rearms))
            .append(" watchdogDisabled="sv)
            .append(bit(d.watchdog_disabled));
        ctx.event_log("remote-visual-trace.log", line);
    }
    // The quiet time first: the mesh is looked up only for a pass quiet for 300 ms.
    if (rearm_due && mesh() != nullptr) {
        // Only the flag is set here; the pass itself is not run from this function. The log stops
        // after 20 lines a player, but the counter goes on and stays visible in the heartbeat.
        record.animationPassArmed = true;
        ++d.pass_rearms;
        if (d.pass_rearms <= 20)
            ctx.event_log("remote-visual-trace.log", "event=anim-pass-rearmed player=" + id() + " rearms=" + std::to_string(d.pass_rearms) +
                                                         " quietMs=" + std::to_string(record.last_animation_pass_ms == 0 || now < record.last_animation_pass_ms ? 0 : now - record.last_animation_pass_ms) +
                                                         " bindingUsable=" + bit(usable()) + " heldSpeed=" + number_text(record.held_speed));
    }
    // Any tick at rest or with a usable binding clears the timer, so only an unbroken stretch of
    // unusable ticks leads to a rebind.
    if (watchdog_rests || usable()) {
        d.unusable_since_ms = 0;
        return;
    }
    // The first unusable tick only starts the timer, so a binding that is briefly out of step gets
    // 500 ms to recover by itself.
    if (d.unusable_since_ms == 0) {
        d.unusable_since_ms = now;
        return;
    }
    // Rebinds are at least 2 s apart. Unusable since 1000, the first comes at 1500; if it does not
    // help, the timer soon passes 500 ms again, but the next one waits until 3500.
    if (d.watchdog_disabled || now - d.unusable_since_ms < 500 || (d.last_forced_rebind_ms != 0 && now - d.last_forced_rebind_ms < 2000))
        return;
    d.unusable_since_ms = 0;
    d.last_forced_rebind_ms = now;
    ++d.forced_rebinds;
    // The eighth rebind still runs, and then the watchdog is off: a binding that eight attempts
    // did not mend would otherwise be torn down every two seconds.
    if (d.forced_rebinds > 7) d.watchdog_disabled = true;
    // Left before the resets below, so the breadcrumb names the mesh and instance that are being
    // given up.
    push_crash_breadcrumb("locomotion-forced-rebind", l.bound_mesh, bound_instance(record), record.player_id);
    reset_remote_locomotion_overlay(ctx, record, false);
    clear_locomotion_binding(record, state);
    state.locomotion.ground_next_load_ms = 0.0;
    // The binding was just cleared, so the pass is armed for it to be built again.
    record.animationPassArmed = true;
    ctx.event_log("remote-visual-trace.log", "event=locomotion-rebind-forced player=" + id() + " forcedRebinds=" +
                                                 std::to_string(d.forced_rebinds) + " watchdogDisabled=" + bit(d.watchdog_disabled) +
                                                 " heldSpeed=" + number_text(record.held_speed) + " smoothedSpeed=" +
                                                 number_text(l.smoothed_speed));
}

// Samples feeds instead of logging them all. The start time, the throttle and the last instance
// are shared by all players, so the ten seconds run once from the first traced feed, not once per
// player.
void append_anim_feed_trace(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view source, UObject* instance,
                            RC::Unreal::UFunction* function) {
    if (!ctx.settings.anim_feed_trace || !record.snapshot_seen) return;
    RemotePresentation& all = *ctx.presentation;
    RemotePresentationRecord& state = ctx.state(record);
    const double now = remote_now_ms();
    if (all.feed_trace_start_ms <= 0.0) all.feed_trace_start_ms = now;
    if (now - all.feed_trace_start_ms > 10000.0) return;
    if (all.feed_trace_tick != ctx.mod_tick) {
        all.feed_trace_tick = ctx.mod_tick;
        all.feeds_this_tick = 0;
    }
    // Counted before the throttle, so totalFeeds includes the feeds that get no line of their own.
    ++all.feeds_this_tick;
    ++all.total_feeds;
    // The first feed of a tick is held to one line per 100 ms, but a second feed in the same tick
    // is written regardless: several feeds in one tick are what the throttle must not hide.
    if (all.feed_trace_last_ms > 0.0 && now - all.feed_trace_last_ms < 100.0 && all.feeds_this_tick < 2) return;
    all.feed_trace_last_ms = now;
    // Compared with the last instance traced for whichever player, so two players fed in turn also
    // show up as a change. The first instance, and one following a null, do not.
    const bool changed = instance != nullptr && all.last_traced_instance != nullptr && instance != all.last_traced_instance;
    all.last_traced_instance = instance;
    // Starts as true, so an instance that is null, has no object item or throws while being asked
    // is reported as unreachable.
    bool unreachable = true;
    try {
        unreachable = instance == nullptr || instance->GetObjectItem() == nullptr || instance->GetObjectItem()->IsUnreachable();
    } catch (...) {
    }
    const std::string instance_name = full_name_text(instance);
    const std::string proxy_name = full_name_text(static_cast<UObject*>(record.proxy_actor));
    // The empty test is needed because an empty text is found in every string, which would make
    // each instance belong to a missing proxy.
    const bool belongs = !proxy_name.empty() && instance_name.find(proxy_name) != std::string::npos;
    std::string function_name;
    try {
        if (function != nullptr) function_name = ascii_text(function->GetFullName());
    } catch (...) {
    }
    // Opened for appending at each line and closed on return, so the lines written so far are in
    // the file if the game ends abruptly. If it cannot be opened, the line is dropped and the
    // counters stay advanced.
    std::ofstream out(ctx.settings.runtime_folder / "anim-feed-trace.jsonl", std::ios::binary | std::ios::app);
    if (!out) return;
    out << "{\"timeMs\":" << json_number(now) << ",\"tick\":" << ctx.mod_tick << ",\"source\":\"" << json_escaped(ascii_text(source))
        << "\",\"remoteAnimFeedEnabled\":" << (ctx.settings.remote_anim_feed ? "true" : "false")
        << ",\"preHookInstalled\":" << (ctx.anim_pre_hook_installed ? "true" : "false") << ",\"feedsThisFrame\":" << all.feeds_this_tick
        << ",\"totalFeeds\":" << all.total_feeds << ",\"animPtr\":\"" << pointer_text(instance) << "\",\"remoteAnimPtr\":\""
        << pointer_text(bound_instance(record)) << "\",\"pointerChanged\":" << (changed ? "true" : "false")
        << ",\"isRemoteAnimInstance\":" << (instance != nullptr && instance == bound_instance(record) ? "true" : "false")
        << ",\"belongsToRemoteProxy\":" << (belongs ? "true" : "false") << ",\"isUnreachable\":" << (unreachable ? "true" : "false")
        << ",\"remoteSpeed\":" << json_number(record.speed) << ",\"rawVelocity2D\":" << json_number(state.raw_velocity_2d)
        << ",\"sanitizedAnimSpeed\":" << json_number(state.sanitized_anim_speed) << ",\"animShouldMove\":"
        << (state.anim_should_move ? "true" : "false") << ",\"animGait\":" << state.anim_gait
        << ",\"velocitySpikeRejected\":" << (state.velocity_spike_rejected ? "true" : "false") << ",\"lastAnimState\":\""
        << json_escaped(record.gait_name) << "\",\"animInstance\":\"" << json_escaped(instance_name) << "\",\"remoteProxy\":\""
        << json_escaped(proxy_name) << "\",\"function\":\"" << json_escaped(function_name) << "\"}\n";
}

}  // namespace VekMP
