/*
 * Takes one message from the pipe, finds out what it is and hands it to the matching handler or to
 * the log. Resource events split by resource name: internal ones go through route_internal, while
 * others reach scripts only when flagged as coming from the server and newer than the last one
 * delivered. The caller keeps NativeFrameState between calls, as it holds the delivery sequence
 * and the time of the next permitted warning. A return of false is no error; it is also the result
 * for handled messages other than "gameplayReady".
 */
#include "runtime/bridge/native_frames.hpp"

#include <cmath>
#include <cstring>

#include "protocol/packet.hpp"
#include "protocol/pipe_frame.hpp"
#include "runtime/core/runtime_log.hpp"

namespace VekMP::Client {

namespace {

// Only the double alternative counts, so an integer argument fails. An empty list passes, which is
// why the caller checks the size as well.
bool all_numbers(const ScriptValueList& arguments) {
    for (const auto& value : arguments)
        if (!std::holds_alternative<double>(value)) return false;
    return true;
}

// The internal event was handled (true) or is malformed or unknown (false).
bool route_internal(const Net::ResourceEventMessage& message, NativeFrameHandlers& handlers, bool& gameplay_ready) {
    if (message.player_id != 0 || message.flags != 0) return false;
    const std::string& name = message.event;
    const auto& a = message.arguments;
    if (name == "mouseCaptureResult:v1") return handlers.handle_mouse_capture_result(message);
    // An event that carries unexpected arguments falls through to the final `return false` and is
    // reported as malformed.
    if (name == "gameplayReady" && a.empty()) {
        gameplay_ready = true;
        return true;
    }
    // The size is tested before the indexing below, and the type before std::get, which throws on
    // another alternative.
    if (name == "audioListenerPose" && a.size() == 6 && all_numbers(a)) {
        const std::array<double, 3> position{std::get<double>(a[0]), std::get<double>(a[1]), std::get<double>(a[2])};
        const std::array<double, 3> forward{std::get<double>(a[3]), std::get<double>(a[4]), std::get<double>(a[5])};
        for (double v : position)
            if (std::fabs(v) > 1'000'000.0) return false;
        const double length2 = forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2];
        // Accepts a forward vector of length 0.5 to 1.5: (0, 0, 1) passes, (1, 1, 1) with a
        // squared length of 3 doesn't. Written as a negated range so that NaN is refused. The
        // vector is passed on as received, not normalised.
        if (!(length2 >= 0.25 && length2 <= 2.25)) return false;
        handlers.set_listener_pose(position, forward);
        return true;
    }
    if (name == "audioListenerReset" && a.empty()) {
        handlers.reset_listener_pose();
        return true;
    }
    if (name == "worldObjectResult:v1") return handlers.handle_world_object_result(message);
    if (name == "cameraResult:v1") return handlers.handle_camera_result(message);
    return false;
}

}  // namespace

bool handle_native_frame(const std::uint8_t* message, std::size_t size, NativeFrameHandlers& handlers,
                         const RuntimeLog& log, NativeFrameState& state, std::uint64_t now_ms) {
    if (!Pipe::pipe_header_ok(message, size)) return false;
    const std::uint8_t type = message[6];
    if (type == static_cast<std::uint8_t>(MessageType::ResourceEvent)) {
        Net::ResourceEventMessage event;
        if (!Net::decode_resource_event_message(message, size, event)) return false;
        if (event.resource == Net::kInternalResourceName) {
            bool gameplay_ready = false;
            // `gameplay_ready` is still false here for other handled events, so they don't signal
            // readiness.
            if (route_internal(event, handlers, gameplay_ready)) return gameplay_ready;
            // At most one warning per 5 seconds: after one at 10000 ms, rejected events stay
            // silent until 15000. The initial 0 lets the first through at once.
            if (now_ms >= state.next_internal_warning_ms) {
                log.write("warning", "Rejected malformed or unsupported internal IPC event");
                state.next_internal_warning_ms = now_ms + 5000;
            }
            return false;
        }
        // Repeated and late events are dropped: after 5 and 7, a 6 is ignored. Since the state
        // starts at 0, an event numbered 0 is not delivered.
        if ((event.flags & Net::kResourceEventFromServer) != 0 && event.sequence > state.last_delivered_sequence) {
            state.last_delivered_sequence = event.sequence;
            handlers.deliver_server_event(event.resource, event.event, event.arguments);
        }
        return false;
    }
    // The exact size makes the fixed offsets below valid: the byte count at 15..22 and the
    // revision from 23 to the end.
    if (type == static_cast<std::uint8_t>(MessageType::CatalogMetadata) && size == Pipe::kCatalogMetadataSize) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, message + 15, sizeof(bytes));
        const char* revision = reinterpret_cast<const char*>(message + 23);
        const std::size_t limit = size - 23;
        // The revision may fill its field without a NUL, so the search is bounded.
        const std::size_t length = strnlen(revision, limit);
        std::string text(revision, length);
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // one line per message
        log.write("info", "Received catalog metadata revision=" + text +
                              " bytes=" + std::to_string(bytes));
        // A new announcement comes with a new server session, whose events start numbering anew.
        state.last_delivered_sequence = 0;
        return false;
    }
    return false;
}

}  // namespace VekMP::Client
