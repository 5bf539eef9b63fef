/*
 * Notices when the local pawn has moved to another world and drops what one remote player's
 * visuals remember of the old one. The world is remembered as a weak handle in the shared
 * world_watch, which also holds the stage text of the last player cleared.
 */
#include "mod/remote/remote_world_transition.hpp"

#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/magic/remote_visual_clears.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/remote/remote_proxy.hpp"

namespace VekMP {

bool local_world_changed(const RemoteContext& ctx, RC::Unreal::UObject* local_pawn) {
    auto& watch = ctx.presentation->world_watch;
    // A second call in the same tick returns false even after a true, so the first result has to
    // serve for all players.
    if (watch.checked_tick == ctx.mod_tick) return false;
    RC::Unreal::UObject* world = local_pawn_world(ctx, local_pawn);
    if (!is_live_object(world)) return false;  // between worlds: the old one stays remembered
    // Set only once a live world was found, so a call between worlds does not use up the tick.
    watch.checked_tick = ctx.mod_tick;
    const WeakObjectHandle handle = make_weak_object_handle(world);
    if (handle == 0 || handle == watch.world) return false;
    // The first world seen is stored below but is not a change.
    const bool changed = watch.world != 0;
    watch.world = handle;
    return changed;
}

void forget_remote_visuals_of_old_world(const RemoteContext& ctx, RemotePlayerState& record) {
    clear_remote_magic_presentation(record, false);
    ctx.state(record).cast = CastPresentation{};  // the cast visual's memory of the old world's casts
    std::u16string& stage = ctx.presentation->world_watch.stage;
    stage = clear_remote_visuals_for_world_transition(record, false);
    release_remote_ranged_visuals(ctx, record, false);
    ctx.event_log("remote-visual-trace.log",
                  "event=world-transition-clear player=" + std::to_string(record.player_id) + " stage=\"" + ascii_text(stage) +
                      "\" appearanceStage=\"" + ascii_text(record.appearance_status[0]) + "\" orbStage=\"" +
                      ascii_text(record.spell_visual_status[kVisualStatus]) + "\" auraStage=\"" +
                      ascii_text(record.spell_visual_status[kAuraStatus]) + "\" rangedStage=\"" +
                      ascii_text(record.ranged_visual_status[0]) + "\"");
}

}  // namespace VekMP
