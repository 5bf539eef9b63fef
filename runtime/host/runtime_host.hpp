/*
 * Sits between the client scripts, the game mod and the overlay. Script calls come in through the
 * ClientScriptHost overrides, the mod's frames through the NativeFrameHandlers overrides, and
 * overlay input through the on_ methods; RuntimeHost holds the state these three sides share.
 * Results that arrive later are matched to the resource that asked, which is why requests carry
 * ids and nearly every call names its resource. The run loop must keep calling the tick and update
 * methods, since deadlines and repeated sends are driven by the time it passes in. The script
 * runtime is attached after construction and detached before it is destroyed.
 */
#pragma once
// The host object: the one ClientScriptHost of the runtime. It owns the sound engine and the raw
// mouse window, keeps the mouse, key, world-object and listener state, numbers every message to
// the mod, and turns the overlay's callbacks and the mod's internal events into script events.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime/bridge/native_frames.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "runtime/host/camera_relay.hpp"
#include "runtime/core/runtime_log.hpp"
#include "runtime/host/overlay_port.hpp"
#include "runtime/host/raw_mouse.hpp"
#include "runtime/scripting/script_host.hpp"
#include "runtime/sound/client_audio_engine.hpp"

namespace VekMP::Client {

// A forward declaration is enough because this header only stores a pointer. The two objects refer
// to each other: the script runtime takes the host in its constructor, and the host gets the
// pointer back afterwards.
class ClientScriptRuntime;

// Script text for the log: control bytes and the backslash as "\\xNN", so a script writes one line.
std::string escape_log_text(const std::string& text);
inline constexpr std::uint32_t kScriptLogLinesPerSecond = 100;

// The pipe, the overlay and the log are held by reference and not owned, so they must be created
// before this object and outlive it. The audio engine and the raw mouse window belong to it and
// end with it.
class RuntimeHost final : public ClientScriptHost, public NativeFrameHandlers {
public:
    // `audio` chooses the sound device (SDL's default device unless a test gives another).
    RuntimeHost(NativePipeClient& pipe, OverlayPort& overlay, const RuntimeLog& log, std::uint32_t game_pid,
                AudioEngineOptions audio = {});
    ~RuntimeHost() override;

    // Only borrows the pointer. Pass nullptr before the script runtime is destroyed, or scripts_
    // is left pointing at a dead object. It also starts as null, so code that uses scripts_ has to
    // allow for a host with no scripts attached.
    void attach_scripts(ClientScriptRuntime* scripts) { scripts_ = scripts; }

    // ---- ClientScriptHost
    bool trigger_server_event(const std::string& resource, const std::string& event_name,
                              const ScriptValueList& arguments) override;
    void log_message(const std::string& resource, const std::string& level, const std::string& text) override;
    // The number returned is what the other gui calls take as `document`, together with the
    // resource name. Events coming back from the overlay carry the document as a string instead,
    // see on_gui_event.
    std::uint64_t gui_load_document(const std::string& resource, const std::filesystem::path& resource_directory,
                                    const std::string& relative_path) override;
    bool gui_show_document(const std::string& resource, std::uint64_t document) override;
    bool gui_hide_document(const std::string& resource, std::uint64_t document) override;
    bool gui_close_document(const std::string& resource, std::uint64_t document) override;
    bool gui_set_value(const std::string& resource, std::uint64_t document, const std::string& element,
                       const std::string& value) override;
    std::string gui_get_value(const std::string& resource, std::uint64_t document, const std::string& element) override;
    bool gui_set_inner_rml(const std::string& resource, std::uint64_t document, const std::string& element,
                           const std::string& rml) override;
    bool gui_append_text(const std::string& resource, std::uint64_t document, const std::string& list_element,
                         const std::string& text, const std::string& class_names, const std::string& colour) override;
    bool gui_focus(const std::string& resource, std::uint64_t document, const std::string& element) override;
    bool gui_set_class(const std::string& resource, std::uint64_t document, const std::string& element,
                       const std::string& class_name, bool on) override;
    bool gui_set_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                           const std::string& name, const std::string& value) override;
    std::string gui_get_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                                  const std::string& name) override;
    bool gui_remove_attribute(const std::string& resource, std::uint64_t document, const std::string& element,
                              const std::string& name) override;
    bool gui_set_disabled(const std::string& resource, std::uint64_t document, const std::string& element,
                          bool disabled) override;
    bool gui_register_chat(const std::string& resource, std::uint64_t document, const std::string& panel_element,
                           const std::string& input_element) override;
    bool gui_set_chat_active(const std::string& resource, bool open) override;
    bool gui_set_input_active(const std::string& resource, std::uint64_t document, bool active,
                              const std::string& focus_element) override;

    // Gives the handle that the calls below take. Each of them also takes the resource, so a
    // handle is looked up together with the script that claims it.
    std::uint32_t sound_play(const SoundPlayRequest& request) override;
    bool sound_stop(const std::string& resource, std::uint32_t handle) override;
    bool sound_set_volume(const std::string& resource, std::uint32_t handle, double volume) override;
    // The empty optional keeps "no value for this handle" apart from a real volume of 0.0;
    // sound_is_paused does the same for a real `false`.
    std::optional<double> sound_get_volume(const std::string& resource, std::uint32_t handle) override;
    bool sound_set_paused(const std::string& resource, std::uint32_t handle, bool paused) override;
    std::optional<bool> sound_is_paused(const std::string& resource, std::uint32_t handle) override;
    bool sound_is_playing(const std::string& resource, std::uint32_t handle) override;
    bool sound_set_looped(const std::string& resource, std::uint32_t handle, bool looped) override;
    bool sound_set_3d_position(const std::string& resource, std::uint32_t handle, float x, float y,
                               float z) override;
    bool sound_set_3d_distance(const std::string& resource, std::uint32_t handle, double min_distance,
                               double max_distance) override;
    void sound_release_owned_by(const std::string& resource) override;

    // The id only identifies the command. Its outcome comes later from the mod as a resource event
    // message through handle_camera_result. A pose update has no id, just a bool.
    std::optional<std::uint64_t> camera_submit_command(const std::string& resource,
                                                       const Camera::Command& command) override;
    std::optional<CameraStreamState> camera_get_state(const std::string& resource) override;
    void camera_release_owned_by(const std::string& resource) override;
    bool camera_update_pose(const std::string& resource, const Camera::Pose& pose) override;

    // Does not wait for the answer: the id is a key for pending_world_, where the asking resource
    // and a deadline are kept until the mod's result or the time-out.
    std::optional<std::uint64_t> world_objects_request(const std::string& resource, const std::string& json) override;
    void world_objects_clear_owned_by(const std::string& resource) override;

    bool mouse_set_capture(const std::string& resource, bool capture, bool exclusive) override;
    std::string mouse_capture_state(const std::string& resource) override;
    void keys_set_capturing(const std::string& resource, bool capturing) override;
    void keys_bind_virtual_key(const std::string& resource, std::uint16_t virtual_key, bool bound) override;
    bool keys_input_available(const std::string& resource) override;

    // ---- NativeFrameHandlers
    bool handle_mouse_capture_result(const Net::ResourceEventMessage& message) override;
    bool handle_world_object_result(const Net::ResourceEventMessage& message) override;
    bool handle_camera_result(const Net::ResourceEventMessage& message) override;
    void set_listener_pose(const std::array<double, 3>& position, const std::array<double, 3>& forward) override;
    void reset_listener_pose() override;
    void deliver_server_event(const std::string& resource, const std::string& event,
                              const ScriptValueList& arguments) override;

    // ---- run loop and overlay
    bool send_input_capture(bool force);
    bool send_bound_key_capture(std::uint16_t virtual_key, bool active);
    // Called with false on every pass and with true once a link is up, so the usual call can stay
    // quiet while nothing has changed.
    bool update_listener_tracking(bool force);
    void on_chat_state_changed(bool open);
    void on_gui_event(const std::string& kind, const std::string& resource, const std::string& document,
                      const std::string& element, const std::string& payload);
    void on_overlay_input_changed(bool active);
    // When the endpoint is replaced while the link is up, the run loop calls this with false and
    // then true, so a reconnect always looks like a full disconnect first.
    void on_ipc_connection_changed(bool connected);
    // Runs once per pass, after the inbound frames and the script tick, so it works on the key and
    // mouse wishes scripts set in that same pass.
    void tick_input(std::uint64_t now_ms);
    // The mouse capture steps of one pass: eligibility, the request, the time-out, the motion.
    void tick_mouse_capture(std::uint64_t now_ms);
    void tick_world_objects(std::uint64_t now_ms);
    void tick_camera_stream(std::uint64_t now_ms);
    bool send_internal_event(const std::string& event, ScriptValueList arguments);
    void report_audio_failure(const std::string& operation, const std::string& resource, std::uint32_t handle,
                              const std::string& detail);
    void reap_finished_sounds();

    // Indexed by virtual key, so an index must be below 256 although a uint16_t can hold more. The
    // run loop asks for every key with a nonzero count after a reconnect; a count of 2 still leads
    // to one request.
    const std::array<std::uint16_t, 256>& key_bind_counts() const { return key_bind_counts_; }
    std::uint64_t relay_generation() const { return relay_.generation(); }
    RawMouseWindow& raw_mouse() { return raw_mouse_; }
    // Returned as a mutable reference because the frame handler updates it between passes and the
    // run loop sets its last_delivered_sequence to 0 when the endpoint changes.
    NativeFrameState& frame_state() { return frame_state_; }

private:
    // The log allowance of one script_log_budgets_ entry. All fields start at zero, so a newly
    // inserted entry needs no set-up.
    struct ScriptLogBudget {
        std::uint64_t window_start = 0;
        std::uint32_t lines = 0;
        std::uint64_t suppressed = 0;
    };
    struct PendingWorldRequest {
        std::string resource;
        std::uint64_t deadline = 0;
    };

    // Increments before returning, so the first number is 1. The counter is unsigned and wraps:
    // after 4294967295 comes 0.
    std::uint32_t next_sequence() { return ++event_sequence_; }
    // Reports more than one result: the return value, the number given to the message in
    // `sequence`, and in `encoded` whether the arguments could be encoded, so a caller can tell a
    // bad argument from a pipe that took nothing.
    bool queue_event(const std::string& resource, const std::string& event, ScriptValueList arguments,
                     std::uint32_t& sequence, bool& encoded);
    bool mouse_eligible();
    void set_mouse_capture_state(const std::string& state, const std::string& reason);
    void raise(const std::string& resource, const std::string& event, const ScriptValueList& arguments);
    void forget_world_owner(const std::string& resource);
    CameraRelay::Sender camera_sender();
    void deliver_camera_result(const std::string& resource, std::int64_t id, bool ok, const std::string& phase,
                               const std::string& error, const std::string& sample);
    void on_camera_connection_changed(bool connected);

    // Keyed by request id. Deadlines are points in time on the same millisecond clock as the tick
    // arguments, not durations.
    std::unordered_map<std::uint64_t, PendingWorldRequest> pending_world_;
    std::unordered_set<std::string> world_owners_;
    std::uint64_t last_world_request_ = 0;
    std::uint64_t next_lease_ms_ = 0;
    std::uint64_t world_generation_ = 0;
    // Members are initialised in the order declared here, whatever the constructor's list says,
    // and destroyed in reverse. The three references therefore come before the audio, camera and
    // mouse members and are usable while those are built.
    NativePipeClient& pipe_;
    OverlayPort& overlay_;
    const RuntimeLog& log_;
    std::unique_ptr<ClientAudioEngine> audio_;
    CameraRelay relay_;
    CameraPoseStream camera_stream_;
    RawMouseWindow raw_mouse_;
    std::string mouse_owner_;
    std::string mouse_state_ = "inactive";
    std::string mouse_reason_;
    bool mouse_exclusive_ = false;
    bool mouse_eligible_ = false;
    // Tells the initial `false` of mouse_eligible_ from a `false` that was really determined;
    // without it the first check could not be recognised as a change.
    bool mouse_eligibility_known_ = false;
    std::uint64_t mouse_request_ = 0;
    std::uint64_t next_mouse_request_ms_ = 0;
    std::uint64_t last_mouse_result_ms_ = 0;
    std::uint64_t last_motion_poll_ms_ = 0;
    ClientScriptRuntime* scripts_ = nullptr;
    std::uint32_t event_sequence_ = 0;
    std::unordered_set<std::string> key_capturing_;
    std::unordered_map<std::string, std::unordered_set<std::uint16_t>> key_bindings_;
    // The empty braces zero all 256 counts; without them the array would start with indeterminate
    // values.
    std::array<std::uint16_t, 256> key_bind_counts_{};
    bool input_capture_sent_value_ = false;
    // Says whether input_capture_sent_value_ means anything yet. Value false with this flag false
    // is "nothing sent", with it true "release was sent". The tracking pair below works the same
    // way.
    bool input_capture_sent_ = false;
    bool tracking_sent_value_ = false;
    bool tracking_sent_ = false;
    std::uint64_t tracking_retry_ms_ = 0;
    std::uint64_t next_audio_report_ms_ = 0;
    std::uint64_t suppressed_audio_reports_ = 0;
    bool overlay_input_active_ = false;
    NativeFrameState frame_state_;
    std::unordered_map<std::string, ScriptLogBudget> script_log_budgets_;
};

}  // namespace VekMP::Client
