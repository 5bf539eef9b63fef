// The pickup overlay: the plain sequence of the pickup animation the sender played, on the
// overlay's upper-body layer over the proxy's locomotion, its time following a fixed profile per
// pickup pose.
#include <algorithm>
#include <cmath>

#include "mod/engine/engine_property_writes.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/remote/remote_locomotion.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Times are in seconds and the slopes in sequence seconds per action second: `before` applies up
// to `knee`, `after` past it. `at_knee` has to equal `knee * before` or the pose jumps there; in
// the first row 0.36 * 2.5 = 0.9.
struct PickupProfile {
    double knee, at_knee, before, after, end;
};
// The row is half the pickup index, so an even entry and the odd one after it share a row; the odd
// one uses nothing but `end`.
constexpr PickupProfile kRemotePickupOverlayProfiles[6] = {
    {0.36, 0.9, 2.5, 1.5, 2.166667},      {1.2, 1.5, 1.25, 1.25, 1.5},       {0.4066667, 0.61, 1.5, 1.25, 1.5},
    {0.4571429, 0.8, 1.75, 1.25, 1.5},    {0.3666667, 0.55, 1.5, 1.0, 1.666667}, {0.372, 0.93, 2.5, 1.5, 2.0},
};

// The loaded pickup animation of a slot: live, rooted, of its kind and path.
UObject* tracked_pickup_asset(const PickupPreload& preload, std::uint32_t index) {
    if (index >= static_cast<std::uint32_t>(kPickupSlots)) return nullptr;
    const WeakObjectHandle handle = preload.handles[index];
    if (!validate_pickup_anim_handle(handle, static_cast<int>(index))) return nullptr;
    return resolve_weak_object_handle(handle);
}

}  // namespace

// Index 0 at 0.5 s is past its knee, giving (0.5 - 0.36) * 1.5 + 0.9 = 1.11 s, while index 1 stays
// at 0.5 s. An index of 12 or more would read past the six rows.
float pickup_overlay_time(std::uint32_t index, double t) {
    if (index >= 12) return -1.0f;
    const PickupProfile& p = kRemotePickupOverlayProfiles[index / 2];
    if (index % 2 == 0) t = t <= p.knee ? t * p.before : (t - p.knee) * p.after + p.at_knee;
    return static_cast<float>(std::clamp(t, 0.0, p.end));
}

// The first test also keeps the unsigned `d - e` from wrapping. With d = 1500, both e = 40 and e =
// 1440 give x = 0.5 and a weight of 0.5; an action under 200 ms ends before the weight can reach
// 1.
float pickup_overlay_alpha(std::uint64_t e, std::uint64_t d) {
    if (e >= d) return 0.0f;
    const double x = std::min({1.0, static_cast<double>(d - e) / 120.0, static_cast<double>(e) / 80.0});
    return static_cast<float>((3.0 - 2.0 * x) * x * x);
}

void note_overlay_animation(ActionBinding& binding, UObject* mesh, UObject* instance, UObject* sequence) {
    binding.mesh = mesh;
    binding.instance = instance;
    // Mesh and instance are stored before this exit, so a new instance playing the same sequence
    // is still recorded.
    if (binding.asset == sequence) return;
    binding.asset = sequence;
    binding.asset_handle = make_weak_object_handle(sequence);
    binding.asset_name = full_name_or_none(sequence);
}

bool apply_remote_pickup_overlay(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh, double speed, bool moving) {
    if (!r.visualPending && !r.visualActive) return false;
    MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    const std::uint64_t now = remote_tick_ms();
    // A start time ahead of the clock counts as zero elapsed instead of wrapping to a huge value.
    const std::uint64_t e = now > r.actionStartMs ? now - r.actionStartMs : 0;
    const std::uint64_t d = r.durationMs != 0 ? r.durationMs : 1500;
    if (e >= d) {
        reset_remote_action_state(ctx, r);
        m.layer_status = u"remote-pickup-overlay-complete";
        return false;
    }
    const std::uint32_t index = find_pickup_montage_index(r.montageId);
    if (index >= 12) return false;
    // The odd entry is the plain sequence of the pair, so 4 loads 5. The time below still uses the
    // original index, which keeps a montage's profile on the plain sequence.
    UObject* sequence = tracked_pickup_asset(ctx.presentation->pickup_preload, index | 1u);

    // The ground layer's speed, smoothed as the melee overlay does.
    RemotePresentationRecord& state = ctx.state(r);
    smooth_overlay_speed(state, speed, moving);

    if (!bind_remote_ground_overlay(ctx, r, mesh, moving, true)) return false;
    UObject* instance = get_anim_instance(mesh);
    const GroundOverlayBinding& overlay = state.overlay;
    // The mesh's current instance must be the one the overlay bound, otherwise the writes below
    // would land on another anim instance.
    if (!is_live_object(sequence) || !is_live_object(instance) || overlay.phase != 3 || overlay.instance != instance) return false;

    const float t = pickup_overlay_time(index, static_cast<double>(e) / 1000.0);
    const float alpha = pickup_overlay_alpha(e, d);
    // The chain stops at the first failed write and may leave the layer half fed, hence the zeroed
    // weights below. A moving proxy gets no full-body weight, so its legs keep the locomotion.
    const bool fed = set_pointer_property_by_name(instance, u"VekMPUpperBodySequence", sequence) &&
                     set_float_property_by_name(instance, u"VekMPUpperBodyTime", t) &&
                     set_float_property_by_name(instance, u"VekMPUpperBodyAlpha", alpha) &&
                     set_float_property_by_name(instance, u"VekMPFullBodyAlpha", moving ? 0.0f : alpha);
    if (!fed) {
        set_float_property_by_name(instance, u"VekMPUpperBodyAlpha", 0.0);
        set_float_property_by_name(instance, u"VekMPFullBodyAlpha", 0.0);
        reset_remote_action_state(ctx, r);
        m.layer_status = u"remote-pickup-overlay-feed-failed";
        return false;
    }
    r.visualPending = false;
    r.visualActive = true;
    r.actionFlags = static_cast<std::uint16_t>(r.actionFlags & ~0x8u);
    r.visualLayeredWithLocomotion = true;
    r.renderedPosition = t;
    // The binding records what the layer plays, as a bound action's would.
    ActionBinding& binding = state.action.binding;
    note_overlay_animation(binding, mesh, instance, sequence);
    binding.init_phase = 4;
    binding.position = t;
    m.layer_status = u"remote-pickup-overlay-playing";
    return true;
}

}  // namespace VekMP
