// The game's locomotion blueprint on a proxy, fed from the newest snapshot once per mod tick.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_proxy.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

namespace {

const char* gate_text(AnimFeedGateResult result) {
    switch (result) {
        case AnimFeedGateResult::Proceeding: return "proceeding";
        case AnimFeedGateResult::FeedDisabled: return "feed-disabled";
        case AnimFeedGateResult::NoAnimInstance: return "no-anim-instance";
        case AnimFeedGateResult::NoSnapshotSeen: return "no-snapshot-seen";
        case AnimFeedGateResult::TickAlreadyUsed: return "tick-already-used";
        case AnimFeedGateResult::NotCurrentPrimary: return "not-current-primary";
    }
    return "unknown";
}

const char* gait_name(std::int32_t gait) {
    static const char* names[] = {"Idle", "Walk", "Run", "Sprint"};
    // A value outside 0 to 3 falls back to Idle instead of reading past the table.
    return gait >= 0 && gait <= 3 ? names[gait] : "Idle";
}

// Numbers as a default-formatted stream writes them (six significant digits).
std::string num(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

// Returns true when at least one property was written, false when the gate stopped the call or no
// write took effect. Speeds are smoothed in the presentation record, turned into a gait and a
// graph speed, and then written to the instance.
bool feed_remote_anim_instance(const RemoteContext& ctx, RemotePlayerState& record, UObject* instance) {
    RemotePresentationRecord& s = ctx.state(record);
    const std::uint64_t before = record.last_feed_marker;
    AnimFeedGateResult gate = AnimFeedGateResult::Proceeding;
    // The first condition that fails names the result, so the order decides what the log shows
    // when several apply.
    if (!ctx.settings.remote_anim_feed) {
        gate = AnimFeedGateResult::FeedDisabled;
    } else if (instance == nullptr) {
        gate = AnimFeedGateResult::NoAnimInstance;
    } else if (!record.snapshot_seen) {
        gate = AnimFeedGateResult::NoSnapshotSeen;
    } else if (record.last_feed_marker == ctx.mod_tick) {
        // A second call in the same mod tick is refused; otherwise the smoothing below would
        // advance twice for one tick.
        gate = AnimFeedGateResult::TickAlreadyUsed;
    } else {
        UObject* mesh = resolve_current_remote_proxy_mesh(ctx, record, static_cast<AActor*>(record.proxy_actor));
        // The instance must be the one the current proxy mesh runs, so one left over from an
        // earlier mesh is not fed.
        if (mesh == nullptr || read_object_property(mesh, u"AnimScriptInstance") != instance) gate = AnimFeedGateResult::NotCurrentPrimary;
    }
    const std::uint64_t tick_now = remote_tick_ms();
    // Logs when the result changes, the first time, after 1000 ms, or when the clock went
    // backwards, which would make the unsigned difference huge.
    if (static_cast<std::uint8_t>(gate) != s.last_gate_result || s.last_gate_log_ms == 0 || tick_now < s.last_gate_log_ms ||
        tick_now - s.last_gate_log_ms >= 1000) {
        s.last_gate_result = static_cast<std::uint8_t>(gate);
        s.last_gate_log_ms = tick_now;
        ctx.event_log("remote-visual-trace.log",
                      "tickMs=" + std::to_string(tick_now) + " event=feed-gate player=" + std::to_string(record.player_id) +
                          " result=" + gate_text(gate) + " feedEnabled=" + (ctx.settings.remote_anim_feed ? "1" : "0") +
                          " haveInstance=" + (instance != nullptr ? "1" : "0") + " snapshotSeen=" + (record.snapshot_seen ? "1" : "0") +
                          " lastFeedTick=" + std::to_string(static_cast<std::int64_t>(before)) + " tick=" + std::to_string(ctx.mod_tick) +
                          " feedInProgress=" + (ctx.feed_in_progress ? "1" : "0"));
    }
    if (gate != AnimFeedGateResult::Proceeding) return false;

    // The tick is claimed after the gate, so a refused call leaves it free for a later one.
    record.last_feed_marker = ctx.mod_tick;
    const double t = remote_now_ms();
    double dt = 1.0 / 60.0;
    // The first feed assumes 1/60 s. Afterwards the measured step is held between 1/240 s and 0.05
    // s, so a pause of 200 ms counts as 0.05 s and does not make the smoothing jump.
    if (s.last_feed_ms > 0.0 && t > s.last_feed_ms) dt = std::clamp((t - s.last_feed_ms) / 1000.0, 1.0 / 240.0, 0.05);
    s.last_feed_ms = t;

    const double planar = std::hypot(record.velocity_x, record.velocity_y);
    double effective = 0.0;
    // A large planar velocity next to a small reported speed is taken for a jump in position: 3000
    // with a speed of 10 gives an effective speed of 0.
    if (planar > 1200.0 && record.speed < 80.0) {
        s.velocity_spike_rejected = true;
    } else {
        s.velocity_spike_rejected = false;
        // The reported speed wins; the planar velocity is used when the report is zero or less.
        effective = record.speed > 0.0 ? record.speed : planar;
    }
    const double n = std::clamp(effective, 0.0, 680.0);
    const double vertical = std::clamp(record.velocity_z, -260.0, 260.0);
    // The order test keeps the unsigned subtraction from wrapping when the last move is stamped
    // later than this clock reading.
    const bool recent_motion = record.last_move_tick != 0 && tick_now >= record.last_move_tick && tick_now - record.last_move_tick < 260;
    // No "velocity from history but standing" exception: a record treated as standing has no
    // speed, so it moves only with recent motion, which the exception lets through anyway.
    const bool moving = n > 14.0 || (s.anim_should_move && (n > 6.0 || recent_motion));

    // The exponential form makes the smoothing depend on elapsed time and not on the tick rate. At
    // 1/60 s alpha is about 0.26, so a start towards 400 reaches about 104 in the first step.
    const double alpha = 1.0 - std::exp(-18.0 * dt);
    if (moving) {
        // The direction comes from the yaw in degrees, not from the reported velocity, so the
        // graph gets forward motion even when the player moves sideways. This agrees with the
        // direction of 0 written below.
        const double yaw = record.yaw * 3.14159265358979323846 / 180.0;
        s.anim_speed += (n - s.anim_speed) * alpha;
        s.anim_velocity.x += (std::cos(yaw) * n - s.anim_velocity.x) * alpha;
        s.anim_velocity.y += (std::sin(yaw) * n - s.anim_velocity.y) * alpha;
        s.anim_velocity.z += (vertical - s.anim_velocity.z) * alpha;
        s.sanitized_anim_speed = s.anim_speed;
        s.sanitized_anim_velocity = s.anim_velocity;
    } else {
        // Stopping is immediate and not smoothed, so the next start ramps up from zero.
        s.anim_speed = 0.0;
        s.anim_velocity = {};
        s.sanitized_anim_speed = 0.0;
        s.sanitized_anim_velocity = {};
    }
    s.raw_velocity_2d = planar;
    // Must come before the assignment below, which overwrites the old state.
    if (moving != s.anim_should_move) s.moving_changed_ms = t;
    // The next tick reads this for its lower limits: starting needs a speed above 14, while going
    // on needs one above 6 or a move less than 260 ms old.
    s.anim_should_move = moving;
    s.locomotion_direction = 0.0;
    const double v = moving ? s.anim_speed : 0.0;

    std::int32_t gait = 0;
    if (moving) {
        // The name is also written back below, so until something else sets it, the next tick
        // reads the gait chosen here.
        if (record.gait_name == "Sprint") {
            gait = 3;
        } else if (record.gait_name == "Run") {
            gait = 2;
        } else {
            const bool fast_now = s.anim_gait >= 2;
            // Two limits stop flicker between walk and run: a smoothed speed of 30 stays a run if
            // it was one, but does not turn a walk into a run.
            gait = v > (fast_now ? 18.0 : 42.0) ? 2 : 1;
        }
    }
    if (gait != s.anim_gait) {
        const double since = s.moving_changed_ms > 0.0 ? t - s.moving_changed_ms : 9999.0;
        // A change between two moving gaits is held back for 850 ms after a start. With a start at
        // 1000, a run asked for at 1500 stays a walk, and at 1851 it is accepted.
        if (gait != 0 && s.anim_gait != 0 && since <= 850.0) {
            gait = s.anim_gait;
        } else if (gait == 0 || s.anim_gait == 0) {
            // Starting or stopping takes effect at once and restarts the hold time; a change
            // between moving gaits does not.
            s.moving_changed_ms = t;
        }
    }
    s.anim_gait = gait;
    record.gait_name = gait_name(gait);

    double graph_speed = 0.0;
    // Keeps the speed inside the band of the chosen gait: a run at 300 is written as 360, and a
    // walk that has just started as at least 135.
    if (moving) graph_speed = gait >= 2 ? std::clamp(v, 360.0, 560.0) : std::clamp(v, 135.0, 245.0);
    const double length = std::hypot(s.anim_velocity.x, s.anim_velocity.y);
    // The direction is normalised only above a length of 1, which avoids dividing by zero at the
    // very start of a move.
    const double dx = length > 1.0 ? s.anim_velocity.x / length : 0.0, dy = length > 1.0 ? s.anim_velocity.y / length : 0.0;
    Vector3d written = moving ? Vector3d{dx * graph_speed, dy * graph_speed, s.anim_velocity.z} : Vector3d{};
    // Tests the raw vertical velocity, because the clamped one cannot exceed 260.
    const std::uint8_t movement_state = std::abs(record.velocity_z) > 260.0 ? 3 : 1;
    const std::uint8_t walk_speed = gait >= 2 ? 1 : 0;

    // The compound form calls each setter whatever the earlier ones returned; a short-circuiting
    // or would skip the rest after the first success.
    bool wrote = false;
    wrote |= set_float_property_by_name(instance, u"m_Speed", graph_speed);
    wrote |= set_float_property_by_name(instance, u"__CustomProperty_CharacterSpeed_5CF0FE174B00C1B6319769B5FEF8A6D1", graph_speed);
    wrote |= set_vector_property_by_name(instance, u"m_CharacterVelocity", written);
    // Still the velocity of the previous feed, which is why graph_velocity is replaced only after
    // all the writes.
    wrote |= set_vector_property_by_name(instance, u"m_PreviousVelocity", s.graph_velocity);
    wrote |= set_bool_property_by_name(instance, u"m_bHasMovementInput", moving);
    wrote |= set_bool_property_by_name(instance, u"__CustomProperty_m_bHasMovementInput_8B07E3B343BBED0C51B10BBFF4AD2287", moving);
    wrote |= set_bool_property_by_name(instance, u"m_HasControllerInput", moving);
    wrote |= set_bool_property_by_name(instance, u"bShouldMove", moving);
    wrote |= set_bool_property_by_name(instance, u"__CustomProperty_ShouldMove_5CF0FE174B00C1B6319769B5FEF8A6D1", moving);
    wrote |= set_bool_property_by_name(instance, u"bStopped", !moving);
    wrote |= set_bool_property_by_name(instance, u"bStopping", false);
    wrote |= set_bool_property_by_name(instance, u"bBlockedState", false);
    wrote |= set_bool_property_by_name(instance, u"bLockedMovement", false);
    wrote |= set_float_property_by_name(instance, u"m_Direction", 0.0);
    wrote |= set_byte_property_by_name(instance, u"m_MovementState", movement_state);
    wrote |= set_byte_property_by_name(instance, u"m_WalkSpeed", walk_speed);
    wrote |= set_byte_property_by_name(instance, u"m_DesiredWalkSpeed", walk_speed);
    // Engines before 5.0 hold vectors in single precision, so the remembered velocity is rounded
    // the same way.
    if (RC::Unreal::Version::IsBelow(5, 0)) {
        written = {static_cast<float>(written.x), static_cast<float>(written.y), static_cast<float>(written.z)};
    }
    s.graph_velocity = written;

    // Speeds are logged in bands of 50, so 360 and 399 share bucket 7 and 400 opens bucket 8.
    // Small changes within a band add no line.
    const std::int32_t bucket = static_cast<std::int32_t>(graph_speed / 50.0);
    if (moving != s.last_logged_should_move || bucket != s.last_logged_speed_bucket || wrote != s.last_logged_wrote) {
        s.last_logged_should_move = moving;
        s.last_logged_speed_bucket = bucket;
        s.last_logged_wrote = wrote;
        ctx.event_log("remote-visual-trace.log",
                      "tickMs=" + std::to_string(remote_tick_ms()) + " event=anim-write player=" + std::to_string(record.player_id) +
                          " shouldMove=" + (moving ? "1" : "0") + " wrote=" + (wrote ? "1" : "0") + " graphSpeed=" + num(graph_speed) +
                          " graphVelX=" + num(written.x) + " graphVelY=" + num(written.y) + " animVelX=" + num(s.anim_velocity.x) +
                          " animVelY=" + num(s.anim_velocity.y) + " animSpeed=" + num(s.anim_speed) + " heldSpeed=" + num(record.held_speed) +
                          " gait=" + std::to_string(gait) + " direction=0 movementState=" + std::to_string(movement_state) +
                          " walkSpeed=" + std::to_string(walk_speed));
    }
    s.anim_audit_status = ctx.settings.anim_audit ? u"{\"fastPath\":true,\"mutatingAudit\":\"disabled-for-stability\"}"
                                                  : u"{\"fastPath\":true,\"audit\":\"off\"}";
    return wrote;
}

}  // namespace VekMP
