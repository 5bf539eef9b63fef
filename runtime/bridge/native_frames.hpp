#pragma once
// Routing of what the mod sends: internal events to the runtime part that owns them, server
// script events to the scripts of their resource, and the catalog announcement to the log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/resource_event.hpp"

namespace VekMP::Client {

class RuntimeLog;

// The receivers of the mod's messages (the host object). A handler returning false marks the
// event as malformed.
class NativeFrameHandlers {
public:
    virtual ~NativeFrameHandlers() = default;
    virtual bool handle_mouse_capture_result(const Net::ResourceEventMessage& message) = 0;
    virtual bool handle_world_object_result(const Net::ResourceEventMessage& message) = 0;
    virtual bool handle_camera_result(const Net::ResourceEventMessage& message) = 0;
    virtual void set_listener_pose(const std::array<double, 3>& position, const std::array<double, 3>& forward) = 0;
    virtual void reset_listener_pose() = 0;
    virtual void deliver_server_event(const std::string& resource, const std::string& event,
                                      const ScriptValueList& arguments) = 0;
};

// What the routing keeps between frames (owned by the run loop).
struct NativeFrameState {
    std::uint32_t last_delivered_sequence = 0;  // of server events
    std::uint64_t next_internal_warning_ms = 0;
};

// Routes one message; true only for a well-formed "gameplayReady".
bool handle_native_frame(const std::uint8_t* message, std::size_t size, NativeFrameHandlers& handlers,
                         const RuntimeLog& log, NativeFrameState& state, std::uint64_t now_ms);

}  // namespace VekMP::Client
