// One animation pass of a remote player's proxy: the proxy and its mesh are checked, then the
// visual decision shows the proxy once its render state is confirmed, or hides it.
#include <algorithm>
#include <cmath>

#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_proxy.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

void run_remote_animation_pass(const RemoteContext& ctx, RemotePlayerState& record, UObject* local_pawn) {
    RemotePresentationRecord& state = ctx.state(record);
    record.animationPassArmed = false;
    UObject* world = nullptr;
    try {
        if (is_live_object(local_pawn)) world = local_pawn->GetWorld();
    } catch (...) {
        world = nullptr;
    }
    AActor* proxy = resolve_current_remote_proxy_actor(ctx, record, world);
    if (proxy == nullptr) {
        invalidate_remote_proxy(ctx, record, u"proxy-invalid-before-animation");
        return;
    }
    const bool hold = state.presentation_confirmed && record.snapshot_seen && !record.snapshot_stale && record.within_sync_distance;
    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    if (mesh == nullptr) {
        state.anim_instance = nullptr;
        if (hold) {
            state.visual_ready = true;
            record.proxy_status = u"holding-last-pose-during-mesh-rebind";
            show_actor_untick(proxy);
        } else {
            state.visual_ready = false;
            clear_presentation_state(state);
            record.proxy_status = u"mesh-missing";
            set_actor_hidden(proxy, true);
        }
        return;
    }

    const bool was_ready = state.visual_ready;
    // Without a bound locomotion or action the proxy is shown once its render state is confirmed;
    // the first refresh confirms it while the player is receiving and within range.
    const bool receiving = record.snapshot_seen && !record.snapshot_stale && record.within_sync_distance;
    if (hold || receiving) {
        state.visual_ready = true;
        if (!was_ready && ctx.mod_tick != 0) ++ctx.presentation->newly_ready;
        if (!state.render_refresh_done) {
            report_proxy_component_visibility(ctx, record, proxy);
            refresh_remote_proxy_render(ctx, record, proxy, mesh);
        } else {
            if (!was_ready) report_proxy_component_visibility(ctx, record, proxy);
            show_actor_untick(proxy);
        }
    } else {
        state.visual_ready = false;
        set_actor_hidden(proxy, true);
    }
}

}  // namespace VekMP
