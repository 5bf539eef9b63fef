// Key capture and mouse capture of the host object, and its per-pass input upkeep.

#include "runtime/host/runtime_host.hpp"

#include "protocol/resource_event.hpp"
#include "runtime/scripting/client_script_runtime.hpp"

namespace VekMP::Client {

namespace {
const char* flag_text(bool value) { return value ? "true" : "false"; }
constexpr std::uint64_t kMousePollMs = 17;
}  // namespace

// ---- keys ------------------------------------------------------------------------------------------

void RuntimeHost::keys_set_capturing(const std::string& resource, bool capturing) {
    // Both branches report whether the set really changed, so a repeated call sends nothing.
    // send_input_capture also stays silent when a second resource joins, since the combined flag
    // is already true.
    const bool changed = capturing ? key_capturing_.insert(resource).second : key_capturing_.erase(resource) > 0;
    if (changed) send_input_capture(false);
}

// Keeps a key set per resource and a count per key over the resources, and sends only when a count
// leaves or reaches zero. If two resources bind key 65, the first bind sends true and the second
// is silent; the first unbind lowers the count to 1, and the second sends false.
void RuntimeHost::keys_bind_virtual_key(const std::string& resource, std::uint16_t key, bool bound) {
    if (key < 1 || key > 255) return;
    if (bound) {
        // A key the resource already bound must not raise the count, or one unbind would no longer
        // bring it back to zero.
        if (!key_bindings_[resource].insert(key).second) return;
        if (key_bind_counts_[key]++ == 0) send_bound_key_capture(key, true);
        return;
    }
    const auto it = key_bindings_.find(resource);
    if (it == key_bindings_.end() || it->second.erase(key) == 0) return;
    // it is invalid after this line; the count below needs only the key.
    if (it->second.empty()) key_bindings_.erase(it);
    if (key_bind_counts_[key] != 0 && --key_bind_counts_[key] == 0) send_bound_key_capture(key, false);
}

bool RuntimeHost::keys_input_available(const std::string& resource) {
    if (!overlay_.is_chat_hotkey_enabled() || !overlay_.is_game_foreground() || overlay_input_active_) return false;
    // With no capture any resource may use its keys. Otherwise the mouse owner alone may, and only
    // while nobody else captures; a capturing resource that does not own the mouse closes this for
    // everyone.
    if (key_capturing_.empty()) return true;
    if (resource != mouse_owner_) return false;
    for (const auto& capturing : key_capturing_)
        if (capturing != mouse_owner_) return false;
    return true;
}

bool RuntimeHost::send_input_capture(bool force) {
    const bool flag = overlay_input_active_ || !key_capturing_.empty();
    // Returns true when the last queued value already matches; force sends it again regardless.
    if (!force && input_capture_sent_ && flag == input_capture_sent_value_) return true;
    std::uint32_t sequence = 0;
    bool encoded = false;
    const bool queued = queue_event(std::string(Net::kInternalResourceName), "inputCapture", {flag}, sequence, encoded);
    // Tells an event that could not be encoded from one that was encoded but not queued; the
    // latter has a sequence number worth logging.
    if (!encoded) {
        log_.write("error", "Could not encode native input-capture state");
        return false;
    }
    log_.write(queued ? "info" : "error", std::string(queued ? "Queued" : "Failed to queue") +
                                              " native input-capture state active=" + flag_text(flag) +
                                              " sequence=" + std::to_string(sequence));
    if (queued) {
        // Remembered only after queuing, so a failed attempt is repeated on the next call instead
        // of being taken as sent.
        input_capture_sent_value_ = flag;
        input_capture_sent_ = true;
    }
    return queued;
}

bool RuntimeHost::send_bound_key_capture(std::uint16_t key, bool active) {
    std::uint32_t sequence = 0;
    bool encoded = false;
    const bool queued = queue_event(std::string(Net::kInternalResourceName), "boundKeyCapture",
                                    {std::int64_t{key}, active}, sequence, encoded);
    if (!encoded) {
        log_.write("error", "Could not encode native bound-key capture state");
        return false;
    }
    log_.write(queued ? "info" : "error", std::string(queued ? "Queued" : "Failed to queue") +
                                              " native bound-key capture virtualKey=" + std::to_string(key) +
                                              " active=" + flag_text(active) + " sequence=" + std::to_string(sequence));
    return queued;
}

// ---- mouse -----------------------------------------------------------------------------------------

bool RuntimeHost::mouse_eligible() {
    if (!pipe_.is_connected() || !overlay_.is_chat_hotkey_enabled() || !raw_mouse_.is_game_foreground() ||
        overlay_input_active_)
        return false;
    // The owner may capture keys along with the mouse; a capture by another resource suspends it.
    for (const auto& capturing : key_capturing_)
        if (capturing != mouse_owner_) return false;
    return true;
}

void RuntimeHost::set_mouse_capture_state(const std::string& state, const std::string& reason) {
    // State and reason are compared together: a new reason for the same state still raises an
    // event, while an exact repeat returns before touching the raw mouse.
    if (state == mouse_state_ && reason == mouse_reason_) return;
    mouse_state_ = state;
    mouse_reason_ = reason;
    log_.write("info", "Mouse capture owner=" + mouse_owner_ + " state=" + state + " reason=" + reason +
                           " exclusive=" + flag_text(mouse_exclusive_));
    raw_mouse_.set_active(state == "active");
    // Comes after the fields are set, so a handler that asks for the state gets the new one.
    if (!mouse_owner_.empty()) raise(mouse_owner_, "onClientMouseCaptureChanged", {state, reason});
}

bool RuntimeHost::mouse_set_capture(const std::string& resource, bool capture, bool exclusive) {
    if (resource.empty() || resource == Net::kInternalResourceName) return false;
    const std::uint64_t now = runtime_clock_ms();
    if (capture) {
        if (!pipe_.is_connected() || !raw_mouse_.exists() || !overlay_.is_chat_hotkey_enabled() ||
            (!mouse_owner_.empty() && mouse_owner_ != resource))
            return false;
        // Asking again with the same mode keeps the running capture. A different mode falls
        // through and starts over as pending.
        if (mouse_owner_ == resource && mouse_exclusive_ == exclusive) return true;
        mouse_owner_ = resource;
        mouse_exclusive_ = exclusive;
        // This and the zeroed times make the next tick work out eligibility and send the request
        // at once; nothing is sent from here.
        mouse_eligibility_known_ = false;
        next_mouse_request_ms_ = 0;
        last_mouse_result_ms_ = 0;
        last_motion_poll_ms_ = now;
        // A new number makes results for earlier requests stale.
        ++mouse_request_;
        set_mouse_capture_state("pending", "awaiting-native");
        return true;
    }
    // Releasing a mouse one does not own succeeds without effect.
    if (resource != mouse_owner_) return true;
    ++mouse_request_;
    // Sent while mouse_owner_ still holds the name that goes into the event.
    send_internal_event("mouseCapture:v1", {mouse_owner_, static_cast<std::int64_t>(relay_.generation()),
                                            static_cast<std::int64_t>(mouse_request_), false, false});
    const std::string former = mouse_owner_;
    mouse_owner_.clear();
    mouse_eligibility_known_ = false;
    raw_mouse_.set_active(false);
    mouse_exclusive_ = false;
    // Set directly instead of through set_mouse_capture_state, which would find no owner to
    // notify. The event goes to the saved name after the reset, so its handler may capture anew.
    mouse_state_ = "inactive";
    mouse_reason_ = "released";
    raise(former, "onClientMouseCaptureChanged", {std::string("inactive"), std::string("released")});
    return true;
}

std::string RuntimeHost::mouse_capture_state(const std::string& resource) {
    return !mouse_owner_.empty() && resource == mouse_owner_ ? mouse_state_ : "inactive";
}

bool RuntimeHost::handle_mouse_capture_result(const Net::ResourceEventMessage& message) {
    const auto& a = message.arguments;
    if (a.size() != 5 || !std::holds_alternative<std::string>(a[0]) || !std::holds_alternative<std::int64_t>(a[1]) ||
        !std::holds_alternative<std::int64_t>(a[2]) || !std::holds_alternative<bool>(a[3]) ||
        !std::holds_alternative<std::string>(a[4]))
        return false;
    const auto& owner = std::get<std::string>(a[0]);
    const std::int64_t generation = std::get<std::int64_t>(a[1]);
    const std::int64_t request = std::get<std::int64_t>(a[2]);
    // A well-formed but outdated result is dropped and still returns true; false is kept for
    // malformed arguments. If request 8 is current, an answer to 7 ends here and does not refresh
    // the result time.
    if (owner.empty() || generation <= 0 || request <= 0 || owner != mouse_owner_ ||
        static_cast<std::uint64_t>(generation) != relay_.generation() ||
        static_cast<std::uint64_t>(request) != mouse_request_)
        return true;
    last_mouse_result_ms_ = runtime_clock_ms();
    // The mod's consent is not enough: the tick must have judged eligibility for this capture, and
    // it must still hold now, as focus may have changed while the answer was on its way.
    const bool active = std::get<bool>(a[3]) && mouse_eligibility_known_ && mouse_eligible();
    set_mouse_capture_state(active ? "active" : "suspended", std::get<std::string>(a[4]));
    return true;
}

void RuntimeHost::tick_input(std::uint64_t now) {
    tick_world_objects(now);
    tick_mouse_capture(now);
    tick_camera_stream(now);  // after the mouse: its events follow the capture's in one pass
}

void RuntimeHost::tick_mouse_capture(std::uint64_t now) {
    if (mouse_owner_.empty()) {
        raw_mouse_.set_active(false);
        // The motion is read and thrown away so that it does not pile up and reach the next owner
        // as one jump.
        raw_mouse_.take_motion();
        return;
    }
    const bool eligible = mouse_eligible();
    if (!mouse_eligibility_known_ || eligible != mouse_eligible_) {
        mouse_eligible_ = eligible;
        mouse_eligibility_known_ = true;
        // A change of eligibility needs a fresh answer: the new number outdates results for the
        // former state, and the zero time sends the request in this same pass.
        ++mouse_request_;
        next_mouse_request_ms_ = 0;
        // Needed besides the state change below, which returns early if state and reason are
        // already the same, as right after a new capture.
        raw_mouse_.set_active(false);
        if (eligible)
            set_mouse_capture_state("pending", "awaiting-native");
        else
            set_mouse_capture_state("suspended", "focus-or-gui");
    }
    // Repeated under the same number every 250 ms, which also keeps results coming for the timeout
    // below. If sending fails the time stays put, so the next pass tries again.
    if (now >= next_mouse_request_ms_ &&
        send_internal_event("mouseCapture:v1", {mouse_owner_, static_cast<std::int64_t>(relay_.generation()),
                                                static_cast<std::int64_t>(mouse_request_), eligible,
                                                mouse_exclusive_}))
        next_mouse_request_ms_ = now + 250;
    // With the last result at 1000, the capture is suspended from 1751 on. A result time ahead of
    // now counts as expired too, because the unsigned difference would wrap. A later matching
    // result can make the capture active again.
    if (mouse_state_ == "active" &&
        (last_mouse_result_ms_ == 0 || now < last_mouse_result_ms_ || now - last_mouse_result_ms_ > 750))
        set_mouse_capture_state("suspended", "native-timeout");
    if (now - last_motion_poll_ms_ >= kMousePollMs) {
        // Taken in every state, so movement made while pending or suspended is discarded rather
        // than delivered on activation.
        const auto [dx, dy] = raw_mouse_.take_motion();
        const std::uint64_t previous = last_motion_poll_ms_;
        last_motion_poll_ms_ = now;
        // The third value is the real time since the previous poll, which can exceed the poll
        // interval.
        if (mouse_state_ == "active" && scripts_ != nullptr && (dx != 0 || dy != 0))
            raise(mouse_owner_, "onClientMouseMove", {dx, dy, static_cast<std::int64_t>(now - previous)});
    }
}

}  // namespace VekMP::Client
