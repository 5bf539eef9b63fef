// The mod object's voice tick: gathers what voice needs from the game thread (gameplay, the
// server's voice switches, the talk key, input focus, the local pawn) and hands it over.

#include "mod/base/native_log.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/status_files.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

namespace {

constexpr int kTalkKey = 0x56;  // V

// The game window or the client runtime's overlay (which names this game) has the focus.
bool game_or_overlay_in_front() {
    Platform::WindowSystem& windows = Platform::window_system();
    const Platform::WindowHandle front = windows.foreground_window();
    if (front == 0) return false;
    const std::uint32_t self = Platform::current_process_id();
    if (windows.window_owner(front).process_id == self) return true;
    return windows.get_property(front, u"VekMP.GuiCursor.GameProcess.v1") == self;
}

double steady_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void report_voice_state(VekNativeMod& mod) {
    if (!is_voice_running(mod.voice.get())) return;
    VoiceTickInput input;
    input.local_pawn = mod.local_pawn;
    input.gameplay_marker = mod.startup_state == 4 || mod.main_map_loaded_seen;
    input.voice_allowed = mod.session.voice_allowed;
    input.push_to_talk_required = mod.session.voice_push_to_talk;
    input.muted = mod.session.voice_muted;
    input.talk_key_down = Platform::window_system().async_key_down(kTalkKey);
    // The client runtime's input capture: the overlay holds the input (text entry) or a script
    // captures keys.
    input.input_focus_ok = game_or_overlay_in_front() && !mod.client_bridge.requests.input_capture;
    input.now_ms = steady_ms();
    const std::filesystem::path status_file = mod.config.runtime_folder / "voice-debug.json";
    report_voice_state(
        mod.voice.get(), mod.voice_report, input, [](const std::string& line) { write_native_debug_log(line); },
        [&status_file](const std::string& text) { write_utf8_file(status_file, std::string_view(text)); });
}

}  // namespace VekMP
