// The world state features as the mod object drives them: the handler of the client runtime's
// world object commands.
#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/world/state/world_objects_command.hpp"

namespace VekMP {

void handle_world_objects_command_of_mod(VekNativeMod& mod, const Net::ResourceEventMessage& message,
                                         const LocalPlayerSample& sample) {
    handle_world_objects_command(message, sample, mod.world_policy.get(), mod.pipe_bridge.get());
}

void ModSessionServices::handle_server_script_event(const Net::ResourceEventMessage& message) {
    ScriptEventContext context;
    context.connected = mod_.session.connected;
    context.player_id = mod_.session.player_id;
    context.has_world_policy = mod_.world_policy != nullptr;
    context.local_pawn = mod_.local_pawn;
    context.log = [this](std::string_view line) { log(line); };
    context.queue_position = [this](bool spawn, double id, double x, double y, double z, double yaw) {
        return queue_server_position_command(mod_.session, spawn, id, x, y, z, yaw);
    };
    context.set_freeze = [this](bool frozen, bool anchored, double x, double y, double z, double yaw) {
        mod_.script_frozen = frozen;
        mod_.session.freeze_anchor = FreezeAnchor{anchored, x, y, z, yaw};
    };
    ::VekMP::handle_server_script_event(context, message);
}

}  // namespace VekMP
