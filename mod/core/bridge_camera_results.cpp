// The camera controller's results, published to the client through the pipe bridge.
#include <string>
#include <vector>

#include "mod/base/native_log.hpp"
#include "mod/bridge/bridge_services.hpp"
#include "mod/bridge/camera_state.hpp"
#include "mod/core/native_mod.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

void publish_camera_results(VekNativeMod& mod) {
    if (!mod.camera) return;
    CameraControllerState& c = camera_state(*mod.camera);
    while (!c.results.empty()) {
        // A reference into the queue. It dangles after pop_front, so the log line has to come
        // before that.
        const CameraResult& r = c.results.front();
        // A result that cannot go out now is not kept for later: with no connected client, or with
        // generation 0, it falls through to the pop.
        if (r.generation > 0 && mod.pipe_bridge && client_pipe_connected(mod.pipe_bridge.get())) {
            Net::ResourceEventMessage message;
            // The low 32 bits of the tick, so the number wraps: tick 4294967301 is sent as 5.
            message.sequence = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mod.tick.load()) & 0xFFFFFFFFu);
            message.resource = std::string(Net::kInternalResourceName);
            message.event = "cameraResult:v1";
            // The order is part of the message format, as the values travel without names.
            message.arguments = {r.owner, r.generation, r.request_id, r.ok, r.phase, r.error, r.sample};
            std::vector<std::uint8_t> bytes;
            if (Net::encode_resource_event_message(message, bytes) &&
                !queue_client_pipe_message(*mod.pipe_bridge, bytes.data(), bytes.size()))
                return;
        }
        if (!r.ok) write_native_debug_log("camera result owner=" + r.owner + " phase=" + r.phase + " error=" + r.error);
        c.results.pop_front();
    }
}

}  // namespace VekMP
