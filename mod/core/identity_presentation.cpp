// The identity presentation passes of the mod object: each hands the selected record's identity
// fields, the local pawn and the mod's shared generation objects to mod/identity.
#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/identity/remote_identity_mesh.hpp"

namespace VekMP {

void update_remote_identity_mesh(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    RemoteIdentityContext context;
    context.player_id = record.player_id;
    context.local_pawn = mod.local_pawn;
    context.resolve_local_pawn = [&mod] { return resolve_local_player_pawn(mod); };
    context.cache = &mod.local_identity.remote_generation;
    context.trace = [&mod](std::string_view text) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kRemoteVisualTrace, text);
    };
    update_remote_identity_mesh(record.identity, context);
}

}  // namespace VekMP
