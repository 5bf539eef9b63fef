#pragma once
// Client bridge: the pipe server towards the client runtime, the runtime's requests (input and
// key capture, mouse capture, audio listener tracking, gameplay-ready), the local pawn binding
// and the local player sample. The camera controller is its own unit (camera_services.hpp).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mod/bridge/camera_services.hpp"
#include "mod/base/state_resets.hpp"
#include "protocol/script_value.hpp"

namespace RC::Unreal {
class UObject;
class UEngine;
}  // namespace RC::Unreal

namespace VekMP {

class VekNativeMod;
namespace Net {
struct ResourceEventMessage;
}

// The pipe server of the client runtime: a thread of its own moves whole messages between the
// pipe and two mutex-protected queues. The thread sleeps until the pipe has something for it, a
// message is queued for the client (`wake_client_pipe_bridge`), it is stopped, or a deadline of
// the link is due.
class ClientPipeBridge {
public:
    ClientPipeBridge();
    ~ClientPipeBridge();
    ClientPipeBridge(const ClientPipeBridge&) = delete;
    ClientPipeBridge& operator=(const ClientPipeBridge&) = delete;

    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> reset_count{0};
    std::mutex inbound_mutex;
    std::deque<std::vector<std::uint8_t>> inbound;    // accepted messages, without their length
    std::mutex outbound_mutex;
    std::deque<std::vector<std::uint8_t>> outbound;   // complete frames
    std::thread thread;
    // Wakes the thread (an eventfd; -1 when none could be made: the thread then looks every 2 ms).
    int wake_fd = -1;
    // Rounds of the thread's loop: one per wake, not per unit of time while idle.
    std::atomic<std::uint64_t> rounds{0};

    // The game process id of the pipe name (default: this process) and the folder of the name
    // (default: the per-user pipe folder). Set before the thread starts.
    std::uint32_t game_pid = 0;
    std::string folder;
    // Number of connections refused for another user (diagnostics).
    std::atomic<std::uint64_t> refused_peers{0};

    struct Link;  // the thread's own state
};

bool start_client_pipe_bridge(ClientPipeBridge& bridge);
// Wakes the bridge's thread (a message queued, a stop asked).
void wake_client_pipe_bridge(ClientPipeBridge& bridge);
void join_client_pipe_bridge(ClientPipeBridge& bridge);
void stop_client_pipe_bridge(ClientPipeBridge& bridge);
bool client_pipe_connected(const ClientPipeBridge* bridge);
std::uint64_t client_pipe_reset_count(const ClientPipeBridge& bridge);
bool queue_client_pipe_message(ClientPipeBridge& bridge, const std::uint8_t* data, std::size_t size);
bool pop_client_pipe_message(ClientPipeBridge& bridge, std::vector<std::uint8_t>& out);
// The bridge thread's body (started by start_client_pipe_bridge).
void run_client_pipe_bridge(ClientPipeBridge& bridge);

// The client runtime's requests as the mod keeps them (members of the mod object).
struct ClientInputRequests {
    std::uint64_t last_reset_count = 0;
    bool gameplay_ready_sent = false;
    bool listener_tracking = false;
    AudioListenerPublication listener;  // pose pawn, next pose time, reset sent
    bool input_capture = false;
    std::array<std::uint8_t, 256> bound_keys{};
    bool bound_key_held = false;
};

struct MouseCaptureRequest {
    std::string owner;
    std::int64_t generation = 0;
    std::int64_t request_id = 0;
    bool capture_wanted = false;
    bool exclusive_wanted = false;
    std::uint64_t valid_until_ms = 0;
    std::uint64_t next_report_ms = 0;
    std::string last_reported_reason;
};

struct ViewportInputCapture {
    RC::Unreal::UObject* viewport = nullptr;
    bool applied = false;
    std::uint8_t previous_value = 0;
    bool deferred_warning_armed = true;
};

// The hidden input-blocking actor that keeps a local player held by the server from acting, with
// the controller's move-input ignore; the controller and pawn it was acquired for; the earliest
// next acquisition (tick ms).
struct CombatInputGate {
    bool active = false;
    std::uint64_t blocker = 0;
    std::uint64_t controller = 0;
    std::uint64_t pawn = 0;
    std::uint64_t next_attempt_ms = 0;
};

struct MouseLocks {
    bool look_locked = false;
    std::uint64_t look_controller = 0;
    bool movement_locked = false;
    std::uint64_t movement_controller = 0;
};

struct ClientBridgeState {
    ClientInputRequests requests;
    MouseCaptureRequest mouse;
    ViewportInputCapture viewport;
    CombatInputGate gate;
    MouseLocks locks;
    // The local player controller of the last successful pawn lookup, kept so the lookup does
    // not walk every object each tick.
    std::uint64_t controller_handle = 0;
};

// The handler of "worldObjectCommand:v1" (the world objects feature installs it); without one the
// command is dropped.
using WorldObjectsCommandHandler =
    void (*)(VekNativeMod& mod, const Net::ResourceEventMessage& message, const LocalPlayerSample& sample);
void set_world_objects_command_handler(WorldObjectsCommandHandler handler);

// Resources whose events never come from the pipe: the internal one and the mod's own.
bool is_reserved_resource_name(std::string_view name);

// Encodes an internal event (origin 0, flags 0) and queues it for the client runtime.
bool queue_internal_event(ClientPipeBridge& bridge, std::string_view event, ScriptValueList arguments,
                          std::uint32_t sequence);

// Handles at most 32 messages from the pipe: internal events and the relay of script events.
void process_client_pipe_requests(VekNativeMod& mod);
void publish_gameplay_ready(VekNativeMod& mod);
void publish_audio_listener_pose(VekNativeMod& mod);
// Queues "audioListenerReset" (once until the next pose) and forgets the published pawn.
void queue_bridge_listener_reset(VekNativeMod& mod, bool send);
bool forward_client_event_to_server(VekNativeMod& mod, const Net::ResourceEventMessage& message);

// Input capture: the viewport's ignore-input byte, the mouse-capture locks and their report.
void apply_viewport_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine);
void update_native_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine);
bool check_game_viewport_layout(RC::Unreal::UObject* object);
// Keeps the combat input gate while `wanted`; the result is whether it is in force.
bool update_combat_input_gate(VekNativeMod& mod, bool wanted);
// Zeroes the pawn's movement input (a falling pawn keeps its vertical speed).
void clear_pawn_movement_input(VekNativeMod& mod, RC::Unreal::UObject* pawn);
// Calls a function whose whole parameter block is the one object (or class) parameter.
bool call_object_ufunction(RC::Unreal::UObject* object, std::u16string_view function, RC::Unreal::UObject* argument,
                           std::u16string_view parameter);
inline constexpr std::size_t kViewportIgnoreInputOffset = 937;

// The locally possessed pawn of the local player controller, or null.
RC::Unreal::UObject* resolve_local_player_pawn(VekNativeMod& mod);
void invalidate_local_pawn_binding(VekNativeMod& mod, std::u16string_view reason);
LocalPlayerSample& sample_local_player(VekNativeMod& mod, LocalPlayerSample& out);
// The local capture's step that takes the bound pawn's world location: with each capture of the
// local pawn (before the session's pump serves the pipe) and once in every dispatcher tick.
void capture_local_pawn_location(VekNativeMod& mod, RC::Unreal::UObject* pawn);

}  // namespace VekMP
