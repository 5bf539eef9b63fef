// Input capture for the client runtime: the game viewport's ignore-input byte, and the mouse
// capture's look and movement locks with their report to the runtime.

#include <algorithm>
#include <cstring>

#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/base/object_access.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Gives raw byte access for offset reads and writes. The offset is meaningful only on an object
// that has passed check_game_viewport_layout.
std::uint8_t* viewport_bytes(UObject* viewport) { return reinterpret_cast<std::uint8_t*>(viewport); }

bool session_established(VekNativeMod& mod) {
    return mod.session.connected && mod.session.player_id != 0 && !mod.session.terminal_disconnect;
}

bool game_in_foreground() {
    // The foreground window is matched by its owning process rather than by a stored window
    // handle. Having no foreground window counts as not being in front.
    auto& windows = Platform::window_system();
    const Platform::WindowHandle front = windows.foreground_window();
    return front != 0 && windows.window_owner(front).process_id == Platform::current_process_id();
}

// The server holds the local player: its life state or a server script froze it, or the hold
// after a stand-up or a hit is still running.
bool held_by_server(VekNativeMod& mod) {
    // Without an established session nothing holds the player, so freeze flags left over from a
    // session cannot keep input blocked.
    if (!session_established(mod)) return false;
    const LocalLifeState& life = mod.session.local_life;
    // The later deadline wins: with 5000 and 5600 the player is held through 5599 and is free at
    // 5600, unless one of the two flags is set.
    const std::uint64_t hold_until = std::max(life.standup_control_locked_until_ms, life.hit_hold_until_ms);
    return life.lifeMovementLocked || mod.script_frozen || Platform::tick_count_ms() < hold_until;
}

void release_viewport(ViewportInputCapture& capture) {
    // Puts back the byte found at capture time instead of a plain 0, so a block that was there
    // before stays in force. A viewport that is no longer live is only forgotten. The fields are
    // reset even when nothing was applied.
    if (capture.applied) {
        if (ObjectAccess::is_live(capture.viewport))
            viewport_bytes(capture.viewport)[kViewportIgnoreInputOffset] = capture.previous_value;
        write_native_debug_log("client runtime released native viewport input capture");
    }
    capture.viewport = nullptr;
    capture.applied = false;
    capture.previous_value = 0;
}

bool set_ignore(UObject* controller, const char16_t* function, const char16_t* parameter, bool value) {
    return ObjectAccess::is_live(controller) && call_ufunction_with_bool_params(controller, function, parameter, value);
}

}  // namespace

// Guards the raw access to the viewport. Liveness, class size and class name are tested before any
// byte is read, and an exception counts as a rejection.
bool check_game_viewport_layout(UObject* object) {
    try {
        if (!ObjectAccess::is_live(object)) return false;
        RC::Unreal::UClass* cls = object->GetClassPrivate();
        if (cls == nullptr || cls->GetPropertiesSize() <= 943) return false;
        if (ObjectAccess::ascii_lower(cls->GetFullName()).find(u"gameviewportclient") == std::u16string::npos)
            return false;
        // Upper limits for five neighbouring bytes starting at the ignore-input byte. The values
        // 0, 4, 1, 3, 1 pass, while a 2 in the first place rejects the object, because the offset
        // then does not point at the expected fields.
        static constexpr std::uint8_t limits[5] = {1, 4, 1, 3, 1};
        const std::uint8_t* bytes = viewport_bytes(object) + kViewportIgnoreInputOffset;
        for (int i = 0; i < 5; ++i)
            if (bytes[i] > limits[i]) return false;
        return true;
    } catch (...) {
        return false;
    }
}

void apply_viewport_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine) {
    ClientBridgeState& state = mod.client_bridge;
    ViewportInputCapture& capture = state.viewport;
    // A held player is kept by the combat input gate, or by the capture where the gate cannot be
    // set up.
    const bool gate_wanted = held_by_server(mod);
    // Called even when no hold is wanted, since the same call also releases the gate. Its result
    // has to be known before the capture is decided below.
    const bool gate_active = update_combat_input_gate(mod, gate_wanted);
    const MouseCaptureRequest& mouse = state.mouse;
    // The exclusive request lapses on its own when its deadline passes, the pipe or session drops,
    // or the game loses the foreground, even if no release request arrives.
    const bool exclusive_mouse = mouse.capture_wanted && mouse.exclusive_wanted &&
                                 client_pipe_connected(mod.pipe_bridge.get()) && session_established(mod) &&
                                 game_in_foreground() && Platform::tick_count_ms() < mouse.valid_until_ms;
    // Each of the four reasons is enough alone. A server hold counts only while the gate is not
    // active: once the gate takes over and no other reason remains, the viewport byte is given
    // back.
    const bool wanted =
        state.requests.input_capture || (gate_wanted && !gate_active) || state.requests.bound_key_held || exclusive_mouse;
    if (!wanted) return release_viewport(capture);
    if (capture.applied) {
        if (ObjectAccess::is_live(capture.viewport)) {
            // Written again on every call in case something else changed it. previous_value is
            // left alone here, because reading it again would save this code's own 1 as the value
            // to restore.
            viewport_bytes(capture.viewport)[kViewportIgnoreInputOffset] = 1;
            return;
        }
        // The captured viewport has gone, so its record is dropped and the engine's current
        // viewport is captured in the same call.
        release_viewport(capture);
    }
    if (engine == nullptr) return;
    UObject* viewport = read_object_property(reinterpret_cast<UObject*>(engine), u"GameViewport");
    if (check_game_viewport_layout(viewport)) {
        capture.viewport = viewport;
        // Must be read before the write below, or the original value is lost.
        capture.previous_value = viewport_bytes(viewport)[kViewportIgnoreInputOffset];
        viewport_bytes(viewport)[kViewportIgnoreInputOffset] = 1;
        capture.applied = true;
        // A successful capture re-arms the warning. While the layout keeps being rejected, the
        // message is therefore logged once and not on every call.
        capture.deferred_warning_armed = true;
        write_native_debug_log("client runtime applied native viewport input capture");
    } else if (capture.deferred_warning_armed) {
        write_native_debug_log(
            "client runtime native viewport input capture deferred: UE5.4 layout was unavailable or rejected");
        capture.deferred_warning_armed = false;
    }
}

// Runs in four stages: decide whether capture is allowed, settle the movement lock, settle the
// look lock, then report. ok carries the decision forward and can be lowered by a later stage;
// reason keeps the latest explanation for the report.
void update_native_input_capture(VekNativeMod& mod, RC::Unreal::UEngine* engine) {
    ClientBridgeState& state = mod.client_bridge;
    MouseCaptureRequest& mouse = state.mouse;
    MouseLocks& locks = state.locks;
    // Idle only when no capture is wanted, no lock is held and no owner is waiting. After a
    // release the owner therefore keeps this function running until the final result has been
    // queued.
    if (!mouse.capture_wanted && !locks.look_locked && !locks.movement_locked && mouse.owner.empty()) return;
    const std::uint64_t now = Platform::tick_count_ms();
    LocalPlayerSample sample;
    sample_local_player(mod, sample);
    const std::uint64_t controller = ObjectAccess::make_handle(sample.controller);
    std::string reason = "active";
    bool ok = false;
    bool granted = false;

    if (mouse.capture_wanted && now < mouse.valid_until_ms && mod.pipe_bridge) {
        if (client_pipe_connected(mod.pipe_bridge.get()) && sample.ready && engine != nullptr && controller != 0 &&
            game_in_foreground()) {
            UObject* viewport = read_object_property(reinterpret_cast<UObject*>(engine), u"GameViewport");
            // A visible cursor is taken as a menu being open. A value that cannot be read also
            // refuses the capture further down.
            const std::optional<bool> cursor = read_bool_property_value(sample.controller, u"bShowMouseCursor");
            bool viewport_ok = false;
            if (check_game_viewport_layout(viewport)) {
                const std::uint8_t ignore = viewport_bytes(viewport)[kViewportIgnoreInputOffset];
                const ViewportInputCapture& capture = state.viewport;
                // A byte of 1 is acceptable only if this runtime's own capture wrote it over a 0,
                // for a bound key or exclusive mouse. With previous_value 1, input was already
                // blocked before the capture, so the mouse request is refused.
                viewport_ok = ignore == 0 || (ignore == 1 && capture.applied && capture.viewport == viewport &&
                                              capture.previous_value == 0 &&
                                              (state.requests.bound_key_held || mouse.exclusive_wanted));
            }
            const bool defeated = mod.session.local_life.lifeState != 0;
            if (viewport_ok && cursor.has_value() && !*cursor && !defeated)
                ok = true;
            else
                reason = "native-menu-or-input-blocked";
        } else {
            reason = "released-or-focus-lost";
        }
    } else {
        reason = "released-or-focus-lost";
    }

    bool skip_to_report = false;
    // Movement lock release and take.
    if (locks.movement_locked && (!ok || !mouse.exclusive_wanted || controller != locks.movement_controller)) {
        UObject* held = ObjectAccess::resolve_handle(locks.movement_controller);
        // If the unlock fails, movement_locked stays true and the next call tries again. The look
        // lock is left untouched in this round, and the retry is reported. A controller that no
        // longer resolves only needs the flag cleared.
        if (held != nullptr && !set_ignore(held, u"SetIgnoreMoveInput", u"bNewMoveInput", false)) {
            reason = "native-move-release-retry";
            ok = false;
            skip_to_report = true;
        } else {
            locks.movement_locked = false;
        }
    }
    if (!skip_to_report && ok && mouse.exclusive_wanted && !locks.movement_locked) {
        bool ignored = true;
        UObject* movement = read_object_property(sample.pawn, u"CharacterMovement");
        // The lock is taken only from an unblocked state, and a getter that fails counts as
        // blocked. The combat gate also ignores move input, so an exclusive request made while the
        // gate is active ends here.
        if (!call_bool_getter(sample.controller, u"IsMoveInputIgnored", ignored) || ignored) {
            reason = "native-move-already-blocked";
            // Ignoring input does not remove speed the pawn already has, so movement is stopped
            // before the lock is taken.
            ok = false;
        } else if (movement == nullptr || !call_ufunction_without_params(movement, u"StopMovementImmediately")) {
            reason = "native-movement-stop-unavailable";
            ok = false;
        } else if (set_ignore(sample.controller, u"SetIgnoreMoveInput", u"bNewMoveInput", true)) {
            locks.movement_locked = true;
            locks.movement_controller = controller;
        } else {
            reason = "native-move-lock-unavailable";
            ok = false;
        }
    }
    // Look lock release and take.
    if (!skip_to_report) {
        bool release_failed = false;
        // The look lock serves both exclusive and look-only capture, so a change of
        // exclusive_wanted alone does not release it.
        if (locks.look_locked && (!ok || controller != locks.look_controller)) {
            UObject* held = ObjectAccess::resolve_handle(locks.look_controller);
            if (held != nullptr && !set_ignore(held, u"SetIgnoreLookInput", u"bNewLookInput", false)) {
                reason = "native-release-retry";
                // look_locked remains set, which makes the next call retry the release. No new
                // lock is taken meanwhile.
                release_failed = true;
            } else {
                locks.look_locked = false;
            }
        }
        if (!release_failed && ok) {
            // The ignored state is queried only before taking the lock; once held, this code's own
            // lock would make the query answer true.
            if (!locks.look_locked) {
                bool ignored = true;
                if (!call_bool_getter(sample.controller, u"IsLookInputIgnored", ignored) || ignored) {
                    reason = "native-look-already-blocked";
                    ok = false;
                } else if (set_ignore(sample.controller, u"SetIgnoreLookInput", u"bNewLookInput", true)) {
                    locks.look_locked = true;
                    locks.look_controller = controller;
                } else {
                    reason = "native-look-lock-unavailable";
                    ok = false;
                }
            }
            // Granted requires the locks to be held on the current controller: look alone for a
            // normal request, look and movement for an exclusive one.
            granted = ok && locks.look_locked && locks.look_controller == controller &&
                      (!mouse.exclusive_wanted || (locks.movement_locked && locks.movement_controller == controller));
        }
    }
    // Report.
    if (mouse.owner.empty() || !client_pipe_connected(mod.pipe_bridge.get())) return;
    // An unchanged reason is repeated at most every 250 ms, while a new reason goes out at once.
    // After a report at 1000 ms, "active" waits until 1250 ms, but a lost focus at 1010 ms is sent
    // directly.
    if (reason == mouse.last_reported_reason && now < mouse.next_report_ms) return;
    if (queue_internal_event(*mod.pipe_bridge, "mouseCaptureResult:v1",
                             {mouse.owner, mouse.generation, mouse.request_id, granted, reason}, 0)) {
        // Updated only when the event was queued, so a failed send is tried again on the next
        // call.
        mouse.next_report_ms = now + 250;
        mouse.last_reported_reason = reason;
        const bool wanted_now = mouse.capture_wanted && now < mouse.valid_until_ms;
        // The owner is forgotten only after it has been sent a result with the request over and
        // both locks gone. Clearing it earlier would lose the final report.
        if (!wanted_now && !locks.look_locked && !locks.movement_locked) mouse.owner.clear();
    }
}

}  // namespace VekMP
