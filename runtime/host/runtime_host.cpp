// The host object: messages to the mod, server events, GUI and sound slots, listener tracking,
// chat and document events.

#include "runtime/host/runtime_host.hpp"

#include "platform/window/window.hpp"
#include "protocol/resource_event.hpp"
#include "runtime/scripting/client_script_runtime.hpp"
#include "runtime/sound/client_audio_engine.hpp"

namespace VekMP::Client {

namespace {

// Gives the log fixed words for a bool, which would otherwise need its own conversion when joined
// to a string.
const char* text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

// Makes control characters visible, so a line break in the text cannot begin a new log line. A
// newline, 0x0A, becomes a backslash followed by x0a, and a backslash becomes a backslash followed
// by x5c.
std::string escape_log_text(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative, would pass the test for
        // control characters and would index digits out of range. As unsigned values they are
        // copied as they are, which leaves UTF-8 text readable.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so an escape in the log cannot be confused with the
        // same characters typed by a script.
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            out += "\\x";
            // High half first: for 0x1B the shift gives 1 and the mask below gives 11, written as
            // 1b.
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The pipe, overlay and log are used by the host but created elsewhere, so they must outlive it.
// The relay starts with the link state as it is at this moment.
RuntimeHost::RuntimeHost(NativePipeClient& pipe, OverlayPort& overlay, const RuntimeLog& log, std::uint32_t game_pid,
                         AudioEngineOptions audio)
    : pipe_(pipe),
      overlay_(overlay),
      log_(log),
      audio_(make_audio_engine(std::move(audio))),
      relay_(runtime_clock_ms(), pipe.is_connected()),
      raw_mouse_(game_pid) {
    log_.write("info", audio_->describe_output());
    // Raw motion of the pointing device, from the window system the overlay runs on; without it a
    // script's mouse capture is refused.
    raw_mouse_.create();
}

RuntimeHost::~RuntimeHost() {
    // Unregisters the motion feed and takes the window out of the shared list, which would
    // otherwise keep a pointer to a destroyed member.
    raw_mouse_.destroy();
    destroy_audio_engine(audio_);
}

// Delivers an event to one resource under the internal resource's name as its source. Without a
// script runtime the event is dropped, not kept for later.
void RuntimeHost::raise(const std::string& resource, const std::string& event, const ScriptValueList& arguments) {
    if (scripts_ != nullptr) scripts_->deliver_event(resource, event, arguments, std::string(Net::kInternalResourceName));
}

// Shared by script and internal events. The encoded flag lets a caller tell a message that could
// not be encoded from one the pipe refused, as both return false.
bool RuntimeHost::queue_event(const std::string& resource, const std::string& event, ScriptValueList arguments,
                              std::uint32_t& sequence, bool& encoded) {
    Net::ResourceEventMessage message;
    // The number is taken before encoding, so a failed message leaves a gap in the sequence; the
    // caller also gets it for its log line.
    message.sequence = sequence = next_sequence();
    message.resource = resource;
    message.event = event;
    message.arguments = std::move(arguments);
    std::vector<std::uint8_t> bytes;
    encoded = Net::encode_resource_event_message(message, bytes);
    // The bytes are handed to the pipe only if encoding succeeded. True means queued, not yet
    // sent.
    return encoded && pipe_.queue_outbound(std::move(bytes));
}

bool RuntimeHost::send_internal_event(const std::string& event, ScriptValueList arguments) {
    // Being offline is an ordinary state, so it returns false without a log line; the warning
    // below is kept for a failure on a live link.
    if (!pipe_.is_connected()) return false;
    std::uint32_t sequence = 0;
    bool encoded = false;
    if (queue_event(std::string(Net::kInternalResourceName), event, std::move(arguments), sequence, encoded))
        return true;
    log_.write("warning", "Failed to queue native camera IPC event " + event);
    return false;
}

// ---- server events --------------------------------------------------------------------------------

bool RuntimeHost::trigger_server_event(const std::string& resource, const std::string& event_name,
                                       const ScriptValueList& arguments) {
    // Internal messages travel under this name, so a script event carrying it would look like one
    // of the host's own.
    if (resource == Net::kInternalResourceName) {
        log_.write("error", "Rejected client event from reserved internal resource");
        return false;
    }
    std::uint32_t sequence = 0;
    bool encoded = false;
    const bool queued = queue_event(resource, event_name, arguments, sequence, encoded);
    // Tested before the queue result: an event that cannot be encoded never reached the pipe, so
    // it gets its own message.
    if (!encoded) {
        log_.write("error", "Rejected client resource event " + resource + ":" + event_name);
        return false;
    }
    // Success and failure share one line with the link state and frame count, which helps tell a
    // refused queue from a link that is down.
    log_.write(queued ? "info" : "error",
               std::string(queued ? "Queued" : "Failed to queue") + " client resource event " + resource + ":" +
                   event_name + " sequence=" + std::to_string(sequence) + " ipcConnected=" +
                   text_of(pipe_.is_connected()) + " ipcSentFrames=" + std::to_string(pipe_.frames_sent()));
    return queued;
}

void RuntimeHost::deliver_server_event(const std::string& resource, const std::string& event,
                                       const ScriptValueList& arguments) {
    if (scripts_ != nullptr) scripts_->deliver_server_event(resource, event, arguments);
}

void RuntimeHost::log_message(const std::string& resource, const std::string& level, const std::string& text) {
    // Each resource writes at most kScriptLogLinesPerSecond lines a second; the rest are counted.
    ScriptLogBudget& budget = script_log_budgets_[resource];
    // The window opens with the first line written after the old one has run out: one opened at
    // 5000 is replaced by a line at 6000 or later.
    const std::uint64_t now = runtime_clock_ms();
    if (now >= budget.window_start + 1000) {
        // The count is reported only when the resource logs again, and this summary does not use
        // up its new budget.
        if (budget.suppressed != 0)
            log_.write("warning", "[" + resource + "] " + std::to_string(budget.suppressed) + " log lines suppressed");
        // Starts a new window now, with no lines written and none suppressed.
        budget = ScriptLogBudget{now, 0, 0};
    }
    if (budget.lines >= kScriptLogLinesPerSecond) {
        ++budget.suppressed;
        return;
    }
    // Counted only for lines that are written, so suppressed ones do not count twice.
    ++budget.lines;
    // Only the script's text is escaped; the resource name in front is written as given.
    log_.write(level, "[" + resource + "] " + escape_log_text(text));
}

// ---- GUI slots: forwarded with the calling resource ----------------------------------------------

std::uint64_t RuntimeHost::gui_load_document(const std::string& resource, const std::filesystem::path& directory,
                                             const std::string& path) {
    // The overlay's document number goes back to the script unchanged, and later GUI calls must
    // give it together with the same resource name.
    return overlay_.load_document(resource, directory, path);
}
bool RuntimeHost::gui_show_document(const std::string& r, std::uint64_t d) { return overlay_.show_document(r, d); }
bool RuntimeHost::gui_hide_document(const std::string& r, std::uint64_t d) { return overlay_.hide_document(r, d); }
bool RuntimeHost::gui_close_document(const std::string& r, std::uint64_t d) { return overlay_.close_document(r, d); }
bool RuntimeHost::gui_set_value(const std::string& r, std::uint64_t d, const std::string& e, const std::string& v) {
    return overlay_.set_element_value(r, d, e, v);
}
std::string RuntimeHost::gui_get_value(const std::string& r, std::uint64_t d, const std::string& e) {
    return overlay_.get_element_value(r, d, e);
}
bool RuntimeHost::gui_set_inner_rml(const std::string& r, std::uint64_t d, const std::string& e,
                                    const std::string& rml) {
    return overlay_.set_element_inner_rml(r, d, e, rml);
}
// Appends through the overlay's chat message call, whichever document and element the script
// names.
bool RuntimeHost::gui_append_text(const std::string& r, std::uint64_t d, const std::string& e, const std::string& text,
                                  const std::string& class_names, const std::string& colour) {
    return overlay_.append_chat_message(r, d, e, text, class_names, colour);
}
bool RuntimeHost::gui_focus(const std::string& r, std::uint64_t d, const std::string& e) {
    return overlay_.focus_element(r, d, e);
}
bool RuntimeHost::gui_set_class(const std::string& r, std::uint64_t d, const std::string& e, const std::string& name,
                                bool on) {
    return overlay_.set_element_class(r, d, e, name, on);
}
bool RuntimeHost::gui_set_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                    const std::string& name, const std::string& value) {
    return overlay_.set_element_attribute(r, d, e, name, value);
}
std::string RuntimeHost::gui_get_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                           const std::string& name) {
    return overlay_.get_element_attribute(r, d, e, name);
}
bool RuntimeHost::gui_remove_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                       const std::string& name) {
    return overlay_.remove_element_attribute(r, d, e, name);
}
bool RuntimeHost::gui_set_disabled(const std::string& r, std::uint64_t d, const std::string& e, bool disabled) {
    return overlay_.set_element_disabled(r, d, e, disabled);
}
bool RuntimeHost::gui_register_chat(const std::string& r, std::uint64_t d, const std::string& panel,
                                    const std::string& input) {
    return overlay_.register_chat(r, d, panel, input);
}
bool RuntimeHost::gui_set_chat_active(const std::string& r, bool open) { return overlay_.set_chat_active(r, open); }
bool RuntimeHost::gui_set_input_active(const std::string& r, std::uint64_t d, bool active, const std::string& focus) {
    return overlay_.set_input_active(r, d, active, focus);
}

// ---- sound slots ---------------------------------------------------------------------------------

void RuntimeHost::report_audio_failure(const std::string& operation, const std::string& resource,
                                       std::uint32_t handle, const std::string& detail) {
    // One limit covers all resources and operations. With failures at 5000, 5300, 5900 and 6000,
    // the first is logged, the next two are counted, and the one at 6000 is logged with
    // suppressed=2.
    const std::uint64_t now = runtime_clock_ms();
    if (now < next_audio_report_ms_) {
        ++suppressed_audio_reports_;
        return;
    }
    std::string line = "Audio " + operation + " failed resource=" + resource;
    // Handle 0 means there is no sound to name, as when play fails or listener tracking reports a
    // problem.
    if (handle != 0) line += " sound=" + std::to_string(handle);
    if (!detail.empty()) line += " detail=" + detail;
    if (suppressed_audio_reports_ != 0) {
        line += " suppressed=" + std::to_string(suppressed_audio_reports_);
        // Reset only once it has been put in the line, so no suppressed failure goes unreported
        // while later ones still occur.
        suppressed_audio_reports_ = 0;
    }
    log_.write("warning", line);
    next_audio_report_ms_ = now + 1000;
}

std::uint32_t RuntimeHost::sound_play(const SoundPlayRequest& request) {
    const std::uint32_t handle = audio_->play(request);
    // Zero is the engine's failure value. The error text is read before any other engine call is
    // made.
    if (handle == 0) report_audio_failure("play", request.owner, 0, audio_->last_error());
    // This sound may be the first one with a position, in which case the other side must start
    // sending the listener's pose.
    update_listener_tracking(false);
    return handle;
}

bool RuntimeHost::sound_stop(const std::string& resource, std::uint32_t handle) {
    const bool ok = audio_->stop(resource, handle);
    if (!ok) report_audio_failure("stop", resource, handle, audio_->last_error());
    // Stopping the last positioned sound means tracking is no longer wanted, so this is checked
    // after each stop.
    update_listener_tracking(false);
    return ok;
}

namespace {
// Runs one engine call and reports its failure under the given operation name, so the setters
// below share the same handling. It is a free function, so report_audio_failure has to stay
// accessible from outside the class.
template <typename Call>
bool checked(RuntimeHost& host, ClientAudioEngine& audio, const char* operation, const std::string& resource,
             std::uint32_t handle, Call call) {
    const bool ok = call();
    // The error is read straight after the call, before another engine call could replace it.
    if (!ok) host.report_audio_failure(operation, resource, handle, audio.last_error());
    return ok;
}
}  // namespace

bool RuntimeHost::sound_set_volume(const std::string& resource, std::uint32_t handle, double volume) {
    // The lambda captures by reference, which is fine because checked runs it before returning and
    // does not store it.
    return checked(*this, *audio_, "set-volume", resource, handle,
                   [&] { return audio_->set_volume(resource, handle, static_cast<float>(volume)); });
}
std::optional<double> RuntimeHost::sound_get_volume(const std::string& resource, std::uint32_t handle) {
    const auto volume = audio_->volume_of(resource, handle);
    // An empty result stays empty instead of turning into a volume of 0, which would read as a
    // silent sound. A failed query is not logged, unlike a failed setter.
    return volume ? std::optional<double>(*volume) : std::nullopt;
}
bool RuntimeHost::sound_set_paused(const std::string& resource, std::uint32_t handle, bool paused) {
    return checked(*this, *audio_, "set-paused", resource, handle,
                   [&] { return audio_->set_paused(resource, handle, paused); });
}
std::optional<bool> RuntimeHost::sound_is_paused(const std::string& resource, std::uint32_t handle) {
    return audio_->is_paused(resource, handle);
}
bool RuntimeHost::sound_is_playing(const std::string& resource, std::uint32_t handle) {
    // A plain query: false is an ordinary answer here and is not reported as a failure.
    return audio_->is_playing(resource, handle);
}
bool RuntimeHost::sound_set_looped(const std::string& resource, std::uint32_t handle, bool looped) {
    return checked(*this, *audio_, "set-looped", resource, handle,
                   [&] { return audio_->set_looped(resource, handle, looped); });
}
bool RuntimeHost::sound_set_3d_position(const std::string& resource, std::uint32_t handle, float x, float y,
                                        float z) {
    return checked(*this, *audio_, "set-3d-position", resource, handle,
                   [&] { return audio_->set_3d_position(resource, handle, x, y, z); });
}
bool RuntimeHost::sound_set_3d_distance(const std::string& resource, std::uint32_t handle, double min_distance,
                                        double max_distance) {
    return checked(*this, *audio_, "set-3d-distance", resource, handle, [&] {
        // The engine works in float, so script values lose precision beyond about seven digits.
        return audio_->set_3d_distance(resource, handle, static_cast<float>(min_distance),
                                       static_cast<float>(max_distance));
    });
}
void RuntimeHost::sound_release_owned_by(const std::string& resource) {
    audio_->release_owned_by(resource);
    // The released sounds may have included the last positioned one, so tracking may have to be
    // switched off.
    update_listener_tracking(false);
}
// Listener tracking is not checked here; the next update_listener_tracking call sees which sounds
// remain.
void RuntimeHost::reap_finished_sounds() { audio_->reap_finished_sounds(); }

// ---- listener ------------------------------------------------------------------------------------

bool RuntimeHost::update_listener_tracking(bool force) {
    // Tells the other side whether listener poses are needed, sending only when the answer differs
    // from the last one queued. True means the wanted state has been queued; false means a later
    // call must try again.
    const bool wanted = audio_->has_3d_sounds();
    // Done before the early return below, so an old pose is dropped even if nothing has to be
    // sent.
    if (!wanted) reset_listener_pose();
    if (force) {
        // Forgets what was sent, so the same value goes out again. If this attempt fails, the flag
        // stays false and later unforced calls keep trying.
        tracking_sent_ = false;
    } else if (tracking_sent_ && wanted == tracking_sent_value_) {
        return true;
    }
    // Returns before the retry time is touched, so being offline does not delay the first attempt
    // once the link is back.
    if (!pipe_.is_connected()) return false;
    const std::uint64_t now = runtime_clock_ms();
    // A forced call ignores the waiting time.
    if (!force && now < tracking_retry_ms_) return false;
    std::uint32_t sequence = 0;
    bool encoded = false;
    if (queue_event(std::string(Net::kInternalResourceName), "audioListenerTracking", {wanted}, sequence, encoded)) {
        tracking_sent_value_ = wanted;
        tracking_sent_ = true;
        // Success clears the delay, so the next change of state can be sent at once.
        tracking_retry_ms_ = 0;
        log_.write("info", std::string("Native audio listener tracking ") + (wanted ? "enabled" : "disabled"));
        return true;
    }
    // The encoded flag picks the wording: false means the message itself was bad, true means the
    // pipe did not take it.
    report_audio_failure(encoded ? "listener-tracking-send" : "listener-tracking-encode",
                         std::string(Net::kInternalResourceName), 0,
                         encoded ? "internal IPC queue rejected the event" : "internal IPC event could not be encoded");
    // After a failure at 1000, unforced calls do nothing until 1250, which keeps a full queue from
    // being tried on every call.
    tracking_retry_ms_ = now + 250;
    return false;
}

// Narrows the position and the forward direction from double to float for the engine; neither is
// checked or normalised here.
void RuntimeHost::set_listener_pose(const std::array<double, 3>& position, const std::array<double, 3>& forward) {
    audio_->set_listener_pose({static_cast<float>(position[0]), static_cast<float>(position[1]),
                               static_cast<float>(position[2])},
                              {static_cast<float>(forward[0]), static_cast<float>(forward[1]),
                               static_cast<float>(forward[2])});
}

void RuntimeHost::reset_listener_pose() {
    // update_listener_tracking calls this whenever no positioned sound exists, so without this
    // test the log would get the same line each time.
    if (!audio_->has_listener_pose()) return;
    audio_->reset_listener();
    log_.write("info", "Native audio listener pose reset");
}

// ---- overlay callbacks -----------------------------------------------------------------------------

void RuntimeHost::on_chat_state_changed(bool open) {
    // Goes to the scripts as a broadcast, unlike GUI events, which are delivered to a single
    // resource.
    if (scripts_ != nullptr) scripts_->broadcast_event(open ? "onClientChatOpen" : "onClientChatClose", {});
}

void RuntimeHost::on_gui_event(const std::string& kind, const std::string& resource, const std::string& document,
                               const std::string& element, const std::string& payload) {
    if (scripts_ == nullptr) return;
    // Built once, on the first event that arrives with scripts present. The overlay's kind is the
    // key and the script event's name the value.
    static const std::unordered_map<std::string, std::string> events = {
        {"submit", "onClientGuiSubmit"}, {"click", "onClientGuiClick"}, {"change", "onClientGuiChange"},
        {"escape", "onClientGuiEscape"}, {"input", "onClientGuiInput"}};
    const auto it = events.find(kind);
    // An unknown kind is dropped without a log line, so a new kind has no effect until it is added
    // to the table.
    if (it == events.end()) return;
    // One line per event (a text field changes with every keystroke): for debugging, not news.
    log_.write("debug", "GUI " + kind + " resource=" + resource + " document=" + document + " element=" + element +
                           " bytes=" + std::to_string(payload.size()));
    // The source is given as client-ui and not as the internal resource that raise uses, so the
    // receiver can tell user input from host events. The payload itself is passed on here, while
    // the log line holds only its size.
    scripts_->deliver_event(resource, it->second, {document, element, payload}, "client-ui");
}

void RuntimeHost::on_overlay_input_changed(bool active) {
    // The overlay may report the same state repeatedly; only a real change leads to a message.
    if (active == overlay_input_active_) return;
    // Stored before the call below, so the new state is already in place when the capture is sent.
    overlay_input_active_ = active;
    send_input_capture(false);
}

void RuntimeHost::on_ipc_connection_changed(bool connected) {
    // The mouse capture ends with the link, as the owner would end it; so does the camera.
    if (!mouse_owner_.empty()) mouse_set_capture(mouse_owner_, false, false);
    // Runs for both directions of the change, after the mouse capture has ended, and unlike that
    // step it depends on whether the link came up or went down.
    on_camera_connection_changed(connected);
}

}  // namespace VekMP::Client
