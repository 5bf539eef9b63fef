// The world state features as the mod object drives them: the handler of the client runtime's
// world object commands.
#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/world/state/world_objects_command.hpp"

namespace VekMP {

void handle_world_objects_command_of_mod(VekNativeMod& mod, const Net::ResourceEventMessage& message,
                                         const LocalPlayerSample& sample) {
    handle_world_objects_command(message, sample, mod.world_policy.get(), mod.pipe_bridge.get());
}

}  // namespace VekMP
