// The game-thread face: enabled and transmit each tick, the listener pose, the state line and
// the status file.

#include <string>

#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/voice/voice_internal.hpp"
#include "modhost/actor.hpp"
#include "protocol/utf8.hpp"

namespace VekMP {

namespace {

// A narrow text of the audio layer (backend or device name) for the status file: printable UTF-16
// (empty when it is not), escaped, in UTF-8.
std::string status_text(const std::string& text) {
    const std::u16string wide = widen_utf8_text(text);
    return encode_utf16_as_utf8(escape_trace_text(wide.data(), wide.size()));
}

// Only 0 counts as success; the number itself goes out beside this text in the status file.
const char* result_text(std::int32_t result) { return result == 0 ? "No error" : "Device error"; }

}  // namespace

// Copies the engine's shared state into a plain record, so the log line and the status file can be
// built without touching it again. The values are loaded one at a time while the other threads
// keep running, so related counters may be a little apart.
VoiceStatus take_voice_status(VoiceEngine& voice) {
    VoiceStatus status;
    status.running = voice.running;
    status.authenticated = voice.authenticated;
    status.capture_active = voice.capture_active;
    status.playback_active = voice.playback_active;
    status.enabled = voice.enabled;
    status.transmit = voice.transmit;
    for (std::size_t i = 0; i < voice_counter_count; ++i) status.counters[i] = voice.counters[i].load();
    const std::uint64_t now = voice_now_ms();
    for (std::size_t d = 0; d < 2; ++d) {
        for (std::size_t i = 0; i < voice_device_counter_count; ++i) status.device_counters[d][i] = voice.device_counters[d][i].load();
        status.device_generation[d] = voice.device_generation[d];
        status.last_result[d] = voice.last_result[d];
        status.device_state[d] = voice.device_state[d];
        const std::uint64_t progress = voice.last_callback_progress[d];
        // Age since the device's last callback: with now 5000 and progress 4880 it is 120. It is 0
        // when there has been no callback yet, so 0 alone does not prove a running device.
        // Progress after now also gives 0, because the unsigned difference would wrap.
        status.callback_age_ms[d] = progress == 0 || progress > now ? 0 : now - progress;
    }
    status.last_auth_result = voice.last_auth_result;
    // The names are strings and cannot be loaded atomically as the counters are, so only they are
    // copied under the lock.
    std::lock_guard lock(voice.text_lock);
    for (std::size_t d = 0; d < 2; ++d) {
        status.backend_name[d] = voice.backend_name[d];
        status.device_name[d] = voice.device_name[d];
    }
    return status;
}

// Collects key and value pairs in output order and joins them at the end. Each value is stored as
// finished JSON text, so a helper that emits a string must add the quotes itself.
std::string voice_status_json(const VoiceStatus& s, bool gameplay_ready) {
    std::vector<std::pair<std::string, std::string>> keys;
    const auto flag = [&](const char* key, bool value) { keys.emplace_back(key, value ? "true" : "false"); };
    const auto number = [&](const char* key, auto value) { keys.emplace_back(key, std::to_string(value)); };
    // status_text escapes the value before the quotes go round it, so a quote mark inside a device
    // name cannot end the string early.
    const auto text = [&](const char* key, const std::string& value) { keys.emplace_back(key, "\"" + status_text(value) + "\""); };
    // Calls get once for each device. The argument is also the index into the per-device arrays,
    // so voice_capture and voice_playback must match the order in which those arrays are filled.
    const auto pair = [&](const char* capture_key, const char* playback_key, auto get) {
        keys.emplace_back(capture_key, get(voice_capture));
        keys.emplace_back(playback_key, get(voice_playback));
    };
    const auto device_counter = [&](const char* capture_key, const char* playback_key, VoiceDeviceCounter c) {
        pair(capture_key, playback_key, [&](std::size_t d) { return std::to_string(s.device_counters[d][c]); });
    };
    flag("running", s.running);
    // Means that the server accepted the hello, not merely that the ENet link is up.
    flag("connected", s.authenticated);
    flag("gameplayReady", gameplay_ready);
    flag("captureAvailable", s.capture_active);
    flag("playbackAvailable", s.playback_active);
    flag("enabled", s.enabled);
    // Reports the transmit flag rather than the key. It is also true without a key press when
    // push-to-talk is not required and the other conditions hold.
    flag("pushToTalkPressed", s.transmit);
    text("audioBackendPolicy", "SDL-default-devices");
    pair("captureBackend", "playbackBackend", [&](std::size_t d) { return "\"" + status_text(s.backend_name[d]) + "\""; });
    pair("captureDeviceName", "playbackDeviceName", [&](std::size_t d) { return "\"" + status_text(s.device_name[d]) + "\""; });
    // The state and result texts are fixed words from this program, so they skip status_text.
    pair("captureDeviceState", "playbackDeviceState",
         [&](std::size_t d) { return "\"" + std::string(voice_device_state_name(s.device_state[d])) + "\""; });
    pair("captureLastResult", "playbackLastResult", [&](std::size_t d) { return std::to_string(s.last_result[d]); });
    pair("captureLastResultText", "playbackLastResultText",
         [&](std::size_t d) { return "\"" + std::string(result_text(s.last_result[d])) + "\""; });
    // Callback and sample counts exist once for capture and once for playback as separate
    // counters, so they do not go through device_counter.
    number("captureCallbacks", s.counters[capture_callbacks]);
    number("captureSamples", s.counters[capture_samples]);
    number("playbackCallbacks", s.counters[playback_callbacks]);
    number("playbackSamples", s.counters[playback_samples]);
    pair("captureCallbackAgeMs", "playbackCallbackAgeMs", [&](std::size_t d) { return std::to_string(s.callback_age_ms[d]); });
    device_counter("captureInitAttempts", "playbackInitAttempts", init_attempts);
    device_counter("captureStartFailures", "playbackStartFailures", start_failures);
    device_counter("captureRecoveryAttempts", "playbackRecoveryAttempts", recovery_attempts);
    device_counter("captureRecoveries", "playbackRecoveries", recoveries);
    device_counter("captureStoppedNotifications", "playbackStoppedNotifications", stopped_notifications);
    device_counter("captureReroutedNotifications", "playbackReroutedNotifications", rerouted_notifications);
    device_counter("captureWatchdogTrips", "playbackWatchdogTrips", watchdog_trips);
    device_counter("captureDefaultDeviceChanges", "playbackDefaultDeviceChanges", default_device_changes);
    pair("captureDeviceGeneration", "playbackDeviceGeneration", [&](std::size_t d) { return std::to_string(s.device_generation[d]); });
    // start_voice_session does not clear these counters, so compare two readings to judge the
    // current session.
    number("captureFramesQueued", s.counters[capture_frames_queued]);
    number("captureFramesDropped", s.counters[capture_frames_dropped]);
    number("encodedFrames", s.counters[encoded_frames]);
    number("sentFrames", s.counters[sent_frames]);
    number("sendFailures", s.counters[send_failures]);
    number("sentBytes", s.counters[sent_bytes]);
    number("authRequests", s.counters[auth_requests]);
    number("authAccepted", s.counters[auth_accepted]);
    number("authRejected", s.counters[auth_rejected]);
    number("lastAuthResult", s.last_auth_result);
    number("disconnects", s.counters[disconnects]);
    number("receivedAudioPackets", s.counters[received_audio_packets]);
    number("decodedFrames", s.counters[decoded_frames]);

    std::string out = "{\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out += "  \"" + keys[i].first + "\": " + keys[i].second;
        // JSON allows no comma after the last entry, so the final one gets only a line break.
        out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

// Called with the tick's input. It sets enabled and transmit first, then takes one snapshot for
// both the log line and the status file, and passes on the listener pose last. Without a running
// session it does nothing, so the status file is not rewritten after the session ends.
void report_voice_state(VoiceEngine* voice, VoiceReportState& state, const VoiceTickInput& input,
                        const std::function<void(const std::string&)>& log,
                        const std::function<void(const std::string&)>& write_status) {
    if (!is_voice_running(voice)) return;
    const bool gameplay_ready = is_live_object(input.local_pawn) && input.gameplay_marker;
    // Muting clears enabled, which silences incoming voice and also stops sending.
    set_voice_enabled(*voice, gameplay_ready && input.voice_allowed && !input.muted);
    // Only while the game or the overlay is in front and no text is being typed: the key state
    // is system-wide.
    const bool key_held = !input.push_to_talk_required || input.talk_key_down;
    // Without push-to-talk, key_held is true throughout, and readiness and focus alone decide.
    // With it, releasing the key or losing focus clears transmit on this tick.
    set_voice_transmit(*voice, gameplay_ready && key_held && input.input_focus_ok);

    // Taken after the two setters, so the snapshot carries this tick's flags.
    const VoiceStatus status = take_voice_status(*voice);
    // Logged on the first report, then only when authentication or transmit changes. A change in a
    // device or a counter does not cause a line by itself; it shows up in the next one.
    if (!state.line_written || status.authenticated != state.last_connected || status.transmit != state.last_push_to_talk) {
        log("voice state running=" + std::to_string(status.running ? 1 : 0) +
            " connected=" + std::to_string(status.authenticated ? 1 : 0) +
            " capture=" + std::to_string(status.capture_active ? 1 : 0) +
            " playback=" + std::to_string(status.playback_active ? 1 : 0) +
            " enabled=" + std::to_string(status.enabled ? 1 : 0) + " ptt=" + std::to_string(status.transmit ? 1 : 0) +
            " authAccepted=" + std::to_string(status.counters[auth_accepted]) +
            " authRejected=" + std::to_string(status.counters[auth_rejected]) +
            " sentFrames=" + std::to_string(status.counters[sent_frames]));
        state.last_connected = status.authenticated;
        state.last_push_to_talk = status.transmit;
        state.line_written = true;
    }
    if (input.now_ms >= state.next_status_file_ms) {
        write_status(voice_status_json(status, gameplay_ready));
        // Counted from this tick rather than from the time it was due: a write due at 5000 but
        // made at 5016 puts the next at 6016. A long pause is therefore followed by one write, not
        // several.
        state.next_status_file_ms = input.now_ms + 1000;
    }
    if (gameplay_ready) {
        // If an engine call throws, the tick goes on and the listener keeps its previous pose.
        try {
            auto* pawn = static_cast<RC::Unreal::AActor*>(input.local_pawn);
            const RC::Unreal::FVector at = RC::Unreal::ActorHelpers::K2_GetActorLocation(pawn);
            const RC::Unreal::FVector forward = RC::Unreal::ActorHelpers::GetActorForwardVector(pawn);
            // Turns the forward vector a quarter turn in the ground plane to get the right axis:
            // forward (1, 0, 0) gives (0, 1, 0), and (0, 1, 0) gives (-1, 0, 0). A tilted pawn
            // gives a shorter vector, which set_voice_listener_pose brings back to length 1.
            // Facing straight up gives zero, which it replaces with its default axis.
            set_voice_listener_pose(*voice, {static_cast<float>(at.X), static_cast<float>(at.Y), static_cast<float>(at.Z)},
                                    {static_cast<float>(-forward.Y), static_cast<float>(forward.X), 0.0f});
        } catch (...) {
        }
    }
}

}  // namespace VekMP
