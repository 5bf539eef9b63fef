// The client runtime's requests on the game thread: internal events, the relay of script events
// to the server, gameplay-ready and the audio listener pose stream.

#include <cmath>

#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/base/object_access.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/actor.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Stays null until set_world_objects_command_handler is called. Until then worldObjectCommand:v1
// events are dropped without a log line.
WorldObjectsCommandHandler g_world_objects_handler = nullptr;

// Limits the work of one call. With 100 messages waiting, four calls take 32, 32, 32 and 4, and
// the rest stay in the bridge's inbound queue meanwhile.
constexpr std::size_t kRequestsPerCall = 32;
constexpr std::size_t kPendingServerEvents = 256;

bool is_bool(const ScriptValue& v) { return std::holds_alternative<bool>(v); }
// Matches the stored type, not the value: a number that arrived as a double, even 1.0, is no int
// here.
bool is_int(const ScriptValue& v) { return std::holds_alternative<std::int64_t>(v); }
bool is_string(const ScriptValue& v) { return std::holds_alternative<std::string>(v); }

// Events queued in the same tick share this number, so it does not identify a single event.
std::uint32_t tick_sequence(VekNativeMod& mod) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(mod.tick.load()) & 0xFFFFFFFFu);
}

// Adapts the pipe bridge to the interface that queue_audio_listener_reset expects. It only borrows
// the bridge, so it must not outlive it.
class BridgeResetChannel final : public AudioListenerResetChannel {
public:
    explicit BridgeResetChannel(ClientPipeBridge& bridge) : bridge_(bridge) {}
    bool connected() override { return client_pipe_connected(&bridge_); }
    bool queue_reset_event(std::uint32_t sequence) override {
        return queue_internal_event(bridge_, "audioListenerReset", {}, sequence);
    }

private:
    ClientPipeBridge& bridge_;
};

// Forgets everything the client runtime asked of the mod (a new or no connection).
void forget_client_requests(VekNativeMod& mod) {
    // last_reset_count is left alone on purpose of order: process_client_pipe_requests compares
    // against it, and clearing it would make an already handled reset look new.
    ClientInputRequests& requests = mod.client_bridge.requests;
    // Lets publish_gameplay_ready send its signal again to the next client.
    requests.gameplay_ready_sent = false;
    requests.listener_tracking = false;
    requests.listener = AudioListenerPublication{};
    requests.input_capture = false;
    requests.bound_key_held = false;
    requests.bound_keys.fill(0);
}

// The caller has already checked for four or five arguments, so a[0] to a[3] can be read here
// without a size check.
void accept_mouse_capture(VekNativeMod& mod, const Net::ResourceEventMessage& message) {
    const auto& a = message.arguments;
    if (!is_string(a[0]) || !is_int(a[1]) || !is_int(a[2]) || !is_bool(a[3])) return;
    // The fifth argument is optional, but if present it has to be a bool or the whole request is
    // ignored.
    if (a.size() == 5 && !is_bool(a[4])) return;
    const std::string& owner = std::get<std::string>(a[0]);
    const std::int64_t generation = std::get<std::int64_t>(a[1]);
    const std::int64_t request_id = std::get<std::int64_t>(a[2]);
    if (owner.empty() || owner.size() > 96 || generation <= 0 || request_id <= 0) return;
    MouseCaptureRequest& mouse = mod.client_bridge.mouse;
    // Generation outranks request id: generation 2 with request 1 replaces generation 1 with
    // request 50. An equal pair also passes, so the client can repeat a request to extend its
    // time.
    const bool newer =
        generation > mouse.generation || (generation == mouse.generation && request_id >= mouse.request_id);
    if (!newer) return;
    mouse.owner = owner;
    mouse.generation = generation;
    mouse.request_id = request_id;
    mouse.capture_wanted = std::get<bool>(a[3]);
    mouse.exclusive_wanted = a.size() == 5 && std::get<bool>(a[4]);
    // The capture is granted for 750 ms from now, so the client has to keep repeating the request
    // to hold it.
    mouse.valid_until_ms = Platform::tick_count_ms() + 750;
    mouse.next_report_ms = 0;
}

void relay_to_server(VekNativeMod& mod, std::vector<std::uint8_t>&& bytes) {
    auto& pending = mod.session.client_event_forward_queue;
    // At 256 waiting events the oldest makes room for the new one, so the queue stays at 256 and
    // the latest events survive.
    if (pending.size() >= kPendingServerEvents) {
        pending.pop_front();
        write_native_debug_log("client IPC pending resource queue dropped oldest event");
    }
    pending.push_back(std::move(bytes));
}

// Chooses by name and, for most events, by argument count. A known name with the wrong count
// matches no branch and ends at the rejection log on the last line. Each branch checks the
// argument types before std::get, which throws on a mismatch.
void handle_internal_event(VekNativeMod& mod, const Net::ResourceEventMessage& message) {
    const std::string& name = message.event;
    const std::size_t count = message.arguments.size();
    const auto& a = message.arguments;
    LocalPlayerSample sample;
    // The argument count is not checked here, so the handler has to validate the message itself.
    if (name == "worldObjectCommand:v1") {
        if (g_world_objects_handler != nullptr) g_world_objects_handler(mod, message, sample_local_player(mod, sample));
        return;
    }
    if (name == "mouseCapture:v1" && (count == 4 || count == 5)) return accept_mouse_capture(mod, message);
    if (mod.camera && name == "cameraCommand:v1" && count == 4) {
        // The link may have dropped after this message was popped, and the connection check keeps
        // a command from such a client from starting the camera. The bridge removes camera
        // requests still in its queue when the link resets.
        if (is_string(a[0]) && is_int(a[1]) && is_int(a[2]) && is_string(a[3]) && client_pipe_connected(mod.pipe_bridge.get())) {
            handle_camera_request(*mod.camera, kCameraSourceClientRuntime, std::get<std::string>(a[0]),
                                  std::get<std::int64_t>(a[1]), std::get<std::int64_t>(a[2]),
                                  std::get<std::string>(a[3]), sample_local_player(mod, sample),
                                  Platform::tick_count_ms());
        }
        return;
    }
    // Needs no connection check, unlike the command: giving the camera up is still right when the
    // client has gone.
    if (mod.camera && name == "cameraRelease:v1" && count == 2) {
        if (is_string(a[0]) && is_int(a[1])) {
            release_camera_owner(*mod.camera, kCameraSourceClientRuntime, std::get<std::string>(a[0]),
                                 std::get<std::int64_t>(a[1]), sample_local_player(mod, sample),
                                 Platform::tick_count_ms());
        }
        return;
    }
    ClientInputRequests& requests = mod.client_bridge.requests;
    if (name == "audioListenerTracking" && count == 1) {
        if (!is_bool(a[0])) return write_native_debug_log("client IPC malformed audio listener tracking rejected");
        const bool tracking = std::get<bool>(a[0]);
        // A repeated request changes nothing, so it does not cause another reset.
        if (tracking == requests.listener_tracking) return;
        requests.listener_tracking = tracking;
        // Cleared before the call so that the mark of an earlier reset does not carry over into
        // the new tracking state.
        requests.listener.audio_listener_reset_queued = false;
        queue_bridge_listener_reset(mod, true);
        write_native_debug_log(tracking ? "client runtime requested audio listener tracking"
                                        : "client runtime released audio listener tracking");
        return;
    }
    if (name == "inputCapture" && count == 1) {
        if (!is_bool(a[0])) return write_native_debug_log("client IPC malformed input capture rejected");
        const bool capture = std::get<bool>(a[0]);
        if (capture == requests.input_capture) return;
        requests.input_capture = capture;
        mod.client_bridge.viewport.deferred_warning_armed = true;
        write_native_debug_log(capture ? "client runtime requested native input capture"
                                       : "client runtime requested native input release");
        return;
    }
    if (name == "boundKeyCapture" && count == 2) {
        // The type checks come first because the std::get calls after them would throw on another
        // type. Keys 1 to 255 pass; 0, negative values and 256 are rejected, as the value is used
        // directly as an index below.
        if (!is_int(a[0]) || !is_bool(a[1]) || std::get<std::int64_t>(a[0]) <= 0 || std::get<std::int64_t>(a[0]) >= 256)
            return write_native_debug_log("client IPC malformed bound-key capture rejected");
        const bool bound = std::get<bool>(a[1]);
        requests.bound_keys[static_cast<std::size_t>(std::get<std::int64_t>(a[0]))] = bound ? 1 : 0;
        mod.client_bridge.viewport.deferred_warning_armed = true;
        write_native_debug_log(bound ? "client runtime registered native bound key"
                                     : "client runtime released native bound key");
        return;
    }
    write_native_debug_log("client IPC unsupported internal event rejected");
}

// A live pawn alone is not enough: the startup state must have reached exactly 4 as well.
bool pawn_bound(VekNativeMod& mod) { return ObjectAccess::is_live(mod.local_pawn) && mod.startup_state == 4; }

}  // namespace

// True means the frame was queued, not that the client has it. With no client it waits in the
// outbound queue, where newer frames can push it out. False means that the event could not be
// encoded or that the bridge did not accept it.
bool queue_internal_event(ClientPipeBridge& bridge, std::string_view event, ScriptValueList arguments,
                          std::uint32_t sequence) {
    Net::ResourceEventMessage message;
    message.sequence = sequence;
    message.resource = std::string(Net::kInternalResourceName);
    message.event = std::string(event);
    message.arguments = std::move(arguments);
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_resource_event_message(message, bytes)) return false;
    return queue_client_pipe_message(bridge, bytes.data(), bytes.size());
}

void set_world_objects_command_handler(WorldObjectsCommandHandler handler) { g_world_objects_handler = handler; }

// Script events from the client under these names are not relayed to the server.
bool is_reserved_resource_name(std::string_view name) {
    return name == Net::kInternalResourceName || name == "vek_mount_native";
}

// Handles a link reset before it takes any message, so that what the new client asks for is not
// wiped by the clean-up after the old one.
void process_client_pipe_requests(VekNativeMod& mod) {
    if (!mod.pipe_bridge) return;
    ClientPipeBridge& bridge = *mod.pipe_bridge;
    ClientBridgeState& state = mod.client_bridge;
    const std::uint64_t resets = client_pipe_reset_count(bridge);
    if (resets != state.requests.last_reset_count) {
        // A new client: nothing the previous one asked for stays in force.
        clear_world_object_registry();
        forget_client_requests(mod);
        state.mouse.capture_wanted = false;
        state.mouse.valid_until_ms = 0;
        update_native_input_capture(mod, nullptr);
        // A link that is down ends the camera on this tick's pipe check ("camera-ipc-disconnected").
        if (mod.camera && client_pipe_connected(&bridge)) {
            LocalPlayerSample sample;
            cancel_camera_for_source(*mod.camera, kCameraSourceClientRuntime, sample_local_player(mod, sample),
                                     u"camera-ipc-session-changed", Platform::tick_count_ms());
        }
        // Stores the count read at the start, not a fresh one. A reset that happens during the
        // clean-up then still differs on the next call and is handled there.
        state.requests.last_reset_count = resets;
    }
    std::vector<std::uint8_t> bytes;
    // The limit is tested before the pop. The other way round, a message would be taken from the
    // queue and lost when the limit is reached.
    for (std::size_t n = 0; n < kRequestsPerCall && pop_client_pipe_message(bridge, bytes); ++n) {
        Net::ResourceEventMessage message;
        // The flag marks events that come from the server, so a message from the client that
        // carries it is refused even if it decodes.
        if (!Net::decode_resource_event_message(bytes.data(), bytes.size(), message) ||
            (message.flags & Net::kResourceEventFromServer) != 0) {
            write_native_debug_log("client IPC resource event rejected during decode");
            continue;
        }
        if (message.resource != Net::kInternalResourceName) {
            // The internal name was ruled out just above, so of the reserved names only
            // vek_mount_native can match here.
            if (is_reserved_resource_name(message.resource)) {
                write_native_debug_log("client IPC reserved resource event rejected");
                continue;
            }
            // Passes on the bytes as received, without encoding them again. The vector is empty or
            // unspecified after the move, which is fine because the next pop assigns it anew.
            relay_to_server(mod, std::move(bytes));
            continue;
        }
        // Internal events belong to the local link, so they must carry neither a player id nor
        // flags.
        if (message.player_id != 0 || message.flags != 0) {
            write_native_debug_log("client IPC unsupported internal event rejected");
            continue;
        }
        handle_internal_event(mod, message);
    }
}

// Signals once per connection. Each call without a connection clears the client's requests,
// including the sent mark, so the signal goes out again after a reconnect.
void publish_gameplay_ready(VekNativeMod& mod) {
    if (!mod.pipe_bridge) return;
    ClientInputRequests& requests = mod.client_bridge.requests;
    if (!client_pipe_connected(mod.pipe_bridge.get())) {
        forget_client_requests(mod);
        return;
    }
    if (requests.gameplay_ready_sent || !pawn_bound(mod)) return;
    // The mark is set only once the event is queued, so a failed attempt is repeated on the next
    // call.
    if (queue_internal_event(*mod.pipe_bridge, "gameplayReady", {}, tick_sequence(mod))) {
        requests.gameplay_ready_sent = true;
        write_native_debug_log("client runtime gameplay-ready IPC signal queued");
    }
}

// Without a bridge the listener state is still updated, only with no channel to send on.
void queue_bridge_listener_reset(VekNativeMod& mod, bool send) {
    AudioListenerPublication& listener = mod.client_bridge.requests.listener;
    if (!mod.pipe_bridge) {
        queue_audio_listener_reset(listener, send, nullptr, mod.tick.load());
        return;
    }
    BridgeResetChannel channel(*mod.pipe_bridge);
    queue_audio_listener_reset(listener, send, &channel, mod.tick.load());
}

// Sends the pawn's position and facing while the client has asked for tracking. Wherever no usable
// pose can be had, it queues a reset instead, so the client is not left with an outdated one.
void publish_audio_listener_pose(VekNativeMod& mod) {
    ClientInputRequests& requests = mod.client_bridge.requests;
    AudioListenerPublication& listener = requests.listener;
    if (!mod.pipe_bridge || !client_pipe_connected(mod.pipe_bridge.get())) {
        listener = AudioListenerPublication{};
        return;
    }
    if (!requests.listener_tracking) return;
    if (!pawn_bound(mod)) return queue_bridge_listener_reset(mod, true);
    // Does not return: after the reset the new pawn's pose can still go out in this same call if
    // one is due.
    if (listener.last_pawn != nullptr && listener.last_pawn != mod.local_pawn) queue_bridge_listener_reset(mod, true);
    const double now = now_ms();
    if (now < listener.next_publish_ms) return;
    // Allows at most 20 poses a second: one at 1000 ms puts the next at 1050 ms. It is set before
    // the pose is read, so a failed read also waits its 50 ms.
    listener.next_publish_ms = now + 50.0;
    try {
        auto* actor = static_cast<RC::Unreal::AActor*>(mod.local_pawn);
        const RC::Unreal::FVector location = actor->K2_GetActorLocation();
        const RC::Unreal::FVector forward = actor->GetActorForwardVector();
        // Unreal measures in centimetres and the client gets metres: an X of 12345 is sent as
        // 123.45. The range check below therefore applies to metres.
        const double x = location.X / 100.0, y = location.Y / 100.0, z = location.Z / 100.0;
        const double fx = forward.X, fy = forward.Y, fz = forward.Z;
        auto in_range = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1'000'000.0; };
        // The squared length avoids a square root. The limits 0.25 and 2.25 stand for lengths from
        // 0.5 to 1.5, so (0.6, 0.8, 0) with 1.0 passes and a zero vector does not.
        const double length2 = fx * fx + fy * fy + fz * fz;
        const bool valid = in_range(x) && in_range(y) && in_range(z) && std::isfinite(fx) && std::isfinite(fy) &&
                           std::isfinite(fz) && length2 >= 0.25 && length2 <= 2.25;
        if (!valid) return queue_bridge_listener_reset(mod, true);
        if (queue_internal_event(*mod.pipe_bridge, "audioListenerPose", {x, y, z, fx, fy, fz}, tick_sequence(mod))) {
            // Remembered only after the pose was queued, so a later change of pawn is measured
            // against the last one the client was told about.
            listener.last_pawn = mod.local_pawn;
            listener.audio_listener_reset_queued = false;
        }
    } catch (...) {
        queue_bridge_listener_reset(mod, true);
    }
}

// Sends at once, while relay_to_server only queues. On false nothing was kept here, so a caller
// that still wants the event sent has to hold on to it.
bool forward_client_event_to_server(VekNativeMod& mod, const Net::ResourceEventMessage& message) {
    ServerSession& session = mod.session;
    if (!session.connected || session.player_id == 0 || !session.peer_connected()) return false;
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_resource_event_message(message, bytes)) return false;
    return session.send_reliable(bytes.data(), bytes.size());
}

}  // namespace VekMP
