/*
 * Drives a crouch layer on a proxy's anim instance from the player's snapshot. Each update decides
 * whether the player crouches, smooths that into an alpha, a move weight and a gait phase, and
 * writes the clips, times and weights the layer blends. The alpha is written as 0 first and with
 * its real value last, so a return in between leaves the layer off instead of half set. The five
 * clips are shared by all players through the presentation and loaded one per call.
 */
#include "mod/remote/remote_crouch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The five crouch animations: idle, forward, back, left, right.
constexpr const char16_t* kCrouchPaths[5] = {
    u"/Game/AnimLibrary/Humanoid/Man/MotionMatching/Stealth/STL240115/A_Man_MM_STL_Idle.A_Man_MM_STL_Idle",
    u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/C/Walk/_A_PT_Man_C_Walk_F._A_PT_Man_C_Walk_F",
    u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/C/Walk/_A_PT_Man_C_Walk_B._A_PT_Man_C_Walk_B",
    u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/C/Walk/_A_PT_Man_C_Walk_L._A_PT_Man_C_Walk_L",
    u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/C/Walk/_A_PT_Man_C_Walk_R._A_PT_Man_C_Walk_R",
};

// The stance is the four bits 5 to 8 of the movement flags. With anim_state 1 and flags 0x2120,
// bit 13 is set and the stance is 9, so the player crouches; a stance of 3 would say no in spite
// of the crouch bit.
bool is_crouching(const RemotePlayerState& record) {
    const std::uint8_t stance = static_cast<std::uint8_t>((record.movement_flags >> 5) & 0xFu);
    return record.anim_state == 1 && (record.movement_flags & kSnapshotCrouchBit) != 0 &&
           (stance == 0 || stance == 9 || stance == 12 || stance == 13 || stance == 15);
}

}  // namespace

void update_crouch_posture_state(CrouchPosture& p, bool crouching, bool moving, double speed, double now) {
    if (!std::isfinite(now)) return;
    const double target_alpha = crouching ? 1.0 : 0.0;
    // A speed that is not a number counts as standing still.
    const double move_speed = moving && std::isfinite(speed) ? std::clamp(speed, 0.0, 850.0) : 0.0;
    // The move weight is full from a speed of 35 on; 17.5 gives a target of 0.5.
    const double target_move = std::clamp(move_speed / 35.0, 0.0, 1.0);
    // On the first update, or after a gap of more than 500 ms, the posture snaps to its targets
    // instead of fading from an outdated state. Shorter gaps count as at most 0.1 s.
    const bool jump = p.last_update_ms <= 0.0 || now - p.last_update_ms > 500.0;
    const double dt = jump ? 0.0 : std::clamp((now - p.last_update_ms) / 1000.0, 0.0, 0.1);
    p.last_update_ms = now;
    if (jump) {
        p.alpha = static_cast<float>(target_alpha);
        p.move_weight = static_cast<float>(target_move);
    } else {
        // The alpha moves linearly and takes 0.18 s from end to end: 16 ms add about 0.09, so a
        // full change needs 12 such updates. The move weight closes a share of its remaining
        // distance instead, about 27 percent in 16 ms.
        const double step = dt / 0.18;
        p.alpha = static_cast<float>(p.alpha < target_alpha ? std::min(target_alpha, p.alpha + step) : std::max(target_alpha, p.alpha - step));
        // A weight at its target stays there: the step would add nothing.
        if (p.move_weight != target_move)
            p.move_weight = static_cast<float>(p.move_weight + (target_move - p.move_weight) * (1.0 - std::exp(-20.0 * dt)));
    }
    // A cycle lasts about 1.13 s at speed 60. The rate is held between 0.25 and 2, so any speed
    // from 120 up gives about 0.57 s a cycle. Standing still keeps the phase, and the walk resumes
    // where it stopped.
    if (move_speed > 0.1) {
        // A step adds at most 0.18 of a cycle: one subtraction wraps it, exactly as fmod does.
        const double phase = p.gait_phase + dt * std::clamp(move_speed / 60.0, 0.25, 2.0) / 1.1333333;
        p.gait_phase = phase >= 0.0 && phase < 1.0 ? phase : phase >= 1.0 && phase < 2.0 ? phase - 1.0 : std::fmod(phase, 1.0);
    }
    p.crouching = crouching ? 1 : 0;
}

bool update_remote_crouch_posture(const RemoteContext& ctx, RemotePlayerState& record, UObject* instance, UObject* mesh, bool moving,
                                  double speed, bool table_bound) {
    RemotePresentationRecord& state = ctx.state(record);
    const bool crouching = is_crouching(record);
    // Read before the update overwrites it, so the trace gets a line only when the posture flips.
    const std::uint8_t before = state.crouch.crouching;
    const double now = remote_now_ms();
    update_crouch_posture_state(state.crouch, crouching, moving, speed, now);
    if ((crouching ? 1 : 0) != before)
        ctx.event_log("remote-visual-trace.log", "event=crouch-posture player=" + std::to_string(record.player_id) +
                                                     " crouching=" + (crouching ? "1" : "0"));
    // The layer's variables, found by name once per class: the alpha, each slot's sequence and
    // time, then the four weights.
    enum : std::size_t { kAlpha, kSlots, kBackWeight = kSlots + 10, kRightWeight, kSideWeight, kMoveWeight };
    // The order must match the enum: clip i has its sequence at kSlots + 2 * i and its time right
    // after. For i = 3 that is 7 and 8, the left clip and its time.
    static constexpr const char16_t* kVariables[] = {
        u"VekMPCrouchAlpha",   u"VekMPCrouchIdle",     u"VekMPCrouchIdleTime",     u"VekMPCrouchForward",     u"VekMPCrouchForwardTime",
        u"VekMPCrouchBack",    u"VekMPCrouchBackTime", u"VekMPCrouchLeft",         u"VekMPCrouchLeftTime",    u"VekMPCrouchRight",
        u"VekMPCrouchRightTime", u"VekMPCrouchBackWeight", u"VekMPCrouchRightWeight", u"VekMPCrouchSideWeight", u"VekMPCrouchMoveWeight"};
    ClassPropertyTable& vars = ctx.presentation->crouch_variables;
    if (!table_bound && !bind_class_properties(vars, instance, kVariables)) return true;
    const auto put = [&](std::size_t i, double value) { return write_float_property(instance, vars.properties[i], value); };
    // Standing with the layer already off: the write would store the same bytes.
    const float off = 0.0f;
    // Compares raw bytes, so only a property exactly as wide as a float takes this exit; others go
    // on to the write.
    if (table_bound && state.crouch.alpha <= 0.0001f && vars.properties[kAlpha] != nullptr &&
        vars.properties[kAlpha]->GetElementSize() == sizeof off &&
        std::memcmp(vars.properties[kAlpha]->ContainerPtrToValuePtr<std::uint8_t>(instance), &off, sizeof off) == 0)
        return true;
    if (!put(kAlpha, 0.0) || state.crouch.alpha <= 0.0001f) return true;

    RemotePresentation& all = *ctx.presentation;
    const std::uint64_t tick = remote_tick_ms();
    for (std::size_t i = 0; i < 5; ++i) {
        // One load per call, with 100 ms between loads and 5 s after a failed one. Until all five
        // clips are live each call returns here with the alpha at 0. A clip that dies later is
        // loaded again in the same way.
        if (is_live_object(all.crouch_animations[i])) continue;
        if (tick < all.crouch_next_retry_ms) return true;
        all.crouch_next_retry_ms = tick + 100;
        all.crouch_animations[i] = load_object_by_soft_path(kCrouchPaths[i]);
        if (all.crouch_animations[i] == nullptr) {
            all.crouch_next_retry_ms = tick + 5000;
            write_engine_main_log(u"crouch asset unavailable; retaining existing animation");
        }
        return true;
    }
    if (!is_live_object(mesh)) return true;

    // Direction becomes two either-or choices and a blend: forward -3 and right 1 give back 1,
    // right 1 and side 0.25. Values that are not finite leave all three at 0.
    const double f = state.local_forward, r = state.local_right;
    float back = 0.0f, right = 0.0f, side = 0.0f;
    if (std::isfinite(f) && std::isfinite(r)) {
        back = f < 0.0 ? 1.0f : 0.0f;
        right = r > 0.0 ? 1.0f : 0.0f;
        side = std::abs(f) + std::abs(r) > 0.0001 ? static_cast<float>(std::abs(r) / (std::abs(f) + std::abs(r))) : 0.0f;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        UObject* animation = all.crouch_animations[i];
        const auto length = read_float_property(animation, u"SequenceLength");
        if (!length || !std::isfinite(*length) || *length <= 0.0) return true;
        // Idle runs on the clock, the walks on the shared phase: at phase 0.5 each walk clip
        // stands at half of its own length, so they stay in step while directions blend, even if
        // their lengths differ.
        const double time = i == 0 ? std::fmod(now / 1000.0, *length) : *length * state.crouch.gait_phase;
        if (!write_pointer_property(instance, vars.properties[kSlots + 2 * i], animation) || !put(kSlots + 2 * i + 1, time)) return true;
    }
    // The writes stop at the first failure, and then the alpha keeps the 0 written above.
    const bool weights =
        put(kBackWeight, back) && put(kRightWeight, right) && put(kSideWeight, side) && put(kMoveWeight, state.crouch.move_weight);
    if (weights) put(kAlpha, state.crouch.alpha);
    return true;
}

}  // namespace VekMP
