/*
 * Turns window messages into calls on a UI context and drives the text field during input-method
 * composition. translate_window_message is the entry point: keys go through to_key_identifier,
 * characters are joined from UTF-16 units into code points, and composition messages go to the
 * editor, which replaces a range of the active field as the text grows. A pending high surrogate
 * and the mouse-leave flag persist between messages in process-wide variables, so messages must
 * arrive in order and reset_translation_state is needed to start afresh. A true result means the
 * message was not consumed.
 */
#include "runtime/overlay/input_translation.hpp"

namespace VekMP::Client {

using namespace VekMP::Platform;
using namespace Rml::Input;

namespace {

// Process-wide translation state: pending high surrogate and mouse-leave tracking.
char16_t g_pending_high = 0;
// True while a leave notification is armed, so that mouse moves do not request it again.
bool g_leave_tracking = false;

// Keeps the low 16 bits and reads them as signed: 0xFFFF gives -1, not 65535.
int signed16(std::uintptr_t v) { return int(std::int16_t(std::uint16_t(v & 0xFFFF))); }

bool send_text(Rml::Context* context, char32_t c) {
    // Control characters other than line feed are dropped and reported as not consumed, so
    // backspace or escape does not end up as text.
    if ((c < 32 && c != 10) || c == 127) return true;
    return context->ProcessTextInput(utf8_of_code_point(c));
}

}  // namespace

int utf8_length(const std::string& text) {
    int n = 0;
    // Counts code points by skipping continuation bytes, which have the form 10xxxxxx. A two-byte
    // letter such as é counts as 1. The editor's ranges and caret are in these units, not in
    // bytes.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void reset_translation_state() {
    // Forgetting the half pair keeps it from being joined to the first character of a later input
    // stream.
    g_pending_high = 0;
    g_leave_tracking = false;
}

// Maps Windows virtual-key codes. The four ranges rely on the matching KI_ values being
// consecutive: 0x43 lies 2 past 0x41 and gives KI_A + 2, which is KI_C. Codes not listed give
// KI_UNKNOWN.
Rml::Input::KeyIdentifier to_key_identifier(int vk) {
    if (vk >= 0x30 && vk <= 0x39) return KeyIdentifier(KI_0 + (vk - 0x30));
    if (vk >= 0x41 && vk <= 0x5A) return KeyIdentifier(KI_A + (vk - 0x41));
    if (vk >= 0x60 && vk <= 0x69) return KeyIdentifier(KI_NUMPAD0 + (vk - 0x60));
    if (vk >= 0x70 && vk <= 0x87) return KeyIdentifier(KI_F1 + (vk - 0x70));
    switch (vk) {
        case 0x08: return KI_BACK;
        case 0x09: return KI_TAB;
        case 0x0C: return KI_CLEAR;
        case 0x0D: return KI_RETURN;
        case 0x13: return KI_PAUSE;
        case 0x14: return KI_CAPITAL;
        case 0x1B: return KI_ESCAPE;
        case 0x20: return KI_SPACE;
        // The codes for shift, control and alt do not tell the sides apart, so they are reported
        // as the left key.
        case 0x10: return KI_LSHIFT;
        case 0x11: return KI_LCONTROL;
        case 0x12: return KI_LMENU;
        case 0x15: return KI_KANA;
        case 0x17: return KI_JUNJA;
        case 0x18: return KI_FINAL;
        case 0x19: return KI_HANJA;
        case 0x1C: return KI_CONVERT;
        case 0x1D: return KI_NONCONVERT;
        case 0x1E: return KI_ACCEPT;
        case 0x1F: return KI_MODECHANGE;
        case 0x21: return KI_PRIOR;
        case 0x22: return KI_NEXT;
        case 0x23: return KI_END;
        case 0x24: return KI_HOME;
        case 0x25: return KI_LEFT;
        case 0x26: return KI_UP;
        case 0x27: return KI_RIGHT;
        case 0x28: return KI_DOWN;
        case 0x29: return KI_SELECT;
        case 0x2A: return KI_PRINT;
        case 0x2B: return KI_EXECUTE;
        case 0x2C: return KI_SNAPSHOT;
        case 0x2D: return KI_INSERT;
        case 0x2E: return KI_DELETE;
        case 0x2F: return KI_HELP;
        case 0x5B: return KI_LWIN;
        case 0x5C: return KI_RWIN;
        case 0x5D: return KI_APPS;
        case 0x5F: return KI_SLEEP;
        case 0x6A: return KI_MULTIPLY;
        case 0x6B: return KI_ADD;
        case 0x6C: return KI_SEPARATOR;
        case 0x6D: return KI_SUBTRACT;
        case 0x6E: return KI_DECIMAL;
        case 0x6F: return KI_DIVIDE;
        case 0x90: return KI_NUMLOCK;
        case 0x91: return KI_SCROLL;
        case 0x92: return KI_OEM_NEC_EQUAL;
        case 0x93: return KI_OEM_FJ_MASSHOU;
        case 0x94: return KI_OEM_FJ_TOUROKU;
        case 0x95: return KI_OEM_FJ_LOYA;
        case 0x96: return KI_OEM_FJ_ROYA;
        case 0xA6: return KI_BROWSER_BACK;
        case 0xA7: return KI_BROWSER_FORWARD;
        case 0xA8: return KI_BROWSER_REFRESH;
        case 0xA9: return KI_BROWSER_STOP;
        case 0xAA: return KI_BROWSER_SEARCH;
        case 0xAB: return KI_BROWSER_FAVORITES;
        case 0xAC: return KI_BROWSER_HOME;
        case 0xAD: return KI_VOLUME_MUTE;
        case 0xAE: return KI_VOLUME_DOWN;
        case 0xAF: return KI_VOLUME_UP;
        case 0xB0: return KI_MEDIA_NEXT_TRACK;
        case 0xB1: return KI_MEDIA_PREV_TRACK;
        case 0xB2: return KI_MEDIA_STOP;
        case 0xB3: return KI_MEDIA_PLAY_PAUSE;
        case 0xB4: return KI_LAUNCH_MAIL;
        case 0xB5: return KI_LAUNCH_MEDIA_SELECT;
        case 0xB6: return KI_LAUNCH_APP1;
        case 0xB7: return KI_LAUNCH_APP2;
        case 0xBA: return KI_OEM_1;
        case 0xBB: return KI_OEM_PLUS;
        case 0xBC: return KI_OEM_COMMA;
        case 0xBD: return KI_OEM_MINUS;
        case 0xBE: return KI_OEM_PERIOD;
        case 0xBF: return KI_OEM_2;
        case 0xC0: return KI_OEM_3;
        case 0xDB: return KI_OEM_4;
        case 0xDC: return KI_OEM_5;
        case 0xDD: return KI_OEM_6;
        case 0xDE: return KI_OEM_7;
        case 0xDF: return KI_OEM_8;
        case 0xE2: return KI_OEM_102;
        case 0xE1: return KI_OEM_AX;
        case 0xE3: return KI_ICO_HELP;
        case 0xE4: return KI_ICO_00;
        case 0xE5: return KI_PROCESSKEY;
        case 0xE6: return KI_ICO_CLEAR;
        case 0xF6: return KI_ATTN;
        case 0xF7: return KI_CRSEL;
        case 0xF8: return KI_EXSEL;
        case 0xF9: return KI_EREOF;
        case 0xFA: return KI_PLAY;
        case 0xFB: return KI_ZOOM;
        case 0xFD: return KI_PA1;
        case 0xFE: return KI_OEM_CLEAR;
        default: return KI_UNKNOWN;
    }
}

// Reads the keyboard at the time of the call, not from the message. Control, shift and alt count
// while held down; caps lock and num lock count by their toggle state, whether or not the key is
// pressed.
int key_modifier_state() {
    WindowSystem& w = window_system();
    int state = 0;
    if (w.async_key_down(0x11)) state |= KM_CTRL;
    if (w.async_key_down(0x10)) state |= KM_SHIFT;
    if (w.async_key_down(0x12)) state |= KM_ALT;
    if (w.key_toggled(0x14)) state |= KM_CAPSLOCK;
    if (w.key_toggled(0x90)) state |= KM_NUMLOCK;
    return state;
}

bool translate_window_message(Rml::Context* context, TextInputMethodEditor_Win32& editor, InputWindowOps& window,
                              const WindowMessage& m) {
    if (!context) return true;
    const std::uint32_t msg = m.message;
    // A mouse button ends the composition before the click is processed, since the click may move
    // the caret or the focus away from the text being composed.
    if (editor.is_composing() && (msg == kWmLButtonDown || msg == kWmLButtonUp || msg == kWmRButtonDown ||
                                  msg == kWmRButtonUp || msg == kWmMButtonDown || msg == kWmMButtonUp))
        window.complete_composition();
    // The low half is x and the high half is y: 0x0005FFFF gives x -1 and y 5. Negative values
    // occur when a captured mouse leaves the window to the left or top.
    const int x = signed16(std::uintptr_t(m.lparam)), y = signed16(std::uintptr_t(m.lparam) >> 16);
    switch (msg) {
        case kWmKeyDown: return context->ProcessKeyDown(to_key_identifier(int(m.wparam)), key_modifier_state());
        case kWmKeyUp: return context->ProcessKeyUp(to_key_identifier(int(m.wparam)), key_modifier_state());
        case kWmChar: {
            char16_t unit = char16_t(m.wparam & 0xFFFF);
            // Enter arrives as a carriage return, which send_text would drop; as a line feed it
            // passes.
            if (unit == 13) unit = 10;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A second high surrogate in a row: the first one stood alone.
                const bool lost = g_pending_high != 0;
                // The high half is held until the next character message brings the low half. If
                // another one was already waiting, it is replaced and U+FFFD is sent in its place.
                g_pending_high = unit;
                return lost ? context->ProcessTextInput(utf8_of_code_point(0xFFFD)) : true;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                const char16_t high = g_pending_high;
                g_pending_high = 0;
                if (!high) return context->ProcessTextInput(utf8_of_code_point(0xFFFD));  // a low surrogate alone
                // Each half carries 10 bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
                // U+1F600.
                return send_text(context, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00));
            }
            // The replacement character goes out first, so it stands where the broken pair was,
            // before the current character.
            if (g_pending_high) {  // a high surrogate without its low half
                g_pending_high = 0;
                context->ProcessTextInput(utf8_of_code_point(0xFFFD));
            }
            return send_text(context, unit);
        }
        case kWmImeStartComposition: editor.start_composition(); return false;
        case kWmImeEndComposition:
            // Still composing here means no result was committed, so the composed range is
            // replaced with nothing. After a commit the flag is already false and the field is
            // left alone.
            if (editor.is_composing()) editor.confirm_composition(std::string());
            return true;
        case kWmImeComposition: {
            // Covers composition text that arrives without a start message.
            if (!editor.is_composing()) editor.start_composition();
            const std::string text = utf8_of_utf16(m.text);
            if (m.lparam & kGcsCursorPos) {
                // The caret counts UTF-16 units and is clamped to the text. The prefix before it
                // is converted and counted in code points: after one surrogate pair, caret 2
                // becomes position 1.
                const int caret = m.caret < 0 ? 0 : std::min<int>(m.caret, int(m.text.size()));
                editor.set_cursor_position(utf8_length(utf8_of_utf16(m.text.substr(0, std::size_t(caret)))), true);
            }
            // A result is committed before new composition text is set, because confirming ends
            // the composition and clears its range.
            if (m.lparam & kGcsResultStr) editor.confirm_composition(text);
            if (m.lparam & kGcsCompStr) editor.set_composition(text);
            // No flags at all means the composition was cancelled, so its text is removed from the
            // field.
            if (m.lparam == 0) editor.cancel_composition();
            return true;
        }
        case kWmMouseMove: {
            const bool r = context->ProcessMouseMove(x, y, key_modifier_state());
            // The flag takes the result of the request, so a failed one is tried again on the next
            // move.
            if (!g_leave_tracking) g_leave_tracking = window.track_mouse_leave();
            return r;
        }
        case kWmLButtonDown: {
            const bool r = context->ProcessMouseButtonDown(0, key_modifier_state());
            // Capture keeps move and release messages coming while a drag goes outside the window.
            window.capture_mouse();
            return r;
        }
        case kWmLButtonUp:
            window.release_mouse();
            return context->ProcessMouseButtonUp(0, key_modifier_state());
        case kWmRButtonDown: return context->ProcessMouseButtonDown(1, key_modifier_state());
        case kWmRButtonUp: return context->ProcessMouseButtonUp(1, key_modifier_state());
        case kWmMButtonDown: return context->ProcessMouseButtonDown(2, key_modifier_state());
        case kWmMButtonUp: return context->ProcessMouseButtonUp(2, key_modifier_state());
        case kWmMouseWheel:
            // The high half is the signed wheel distance, 120 to a notch. The sign is flipped: 120
            // becomes -1 and -240 becomes 2.
            return context->ProcessMouseWheel(float(signed16(m.wparam >> 16)) / -120.f, key_modifier_state());
        // A leave notification fires once, so tracking must be armed again by the next move.
        case kWmMouseLeave: g_leave_tracking = false; return context->ProcessMouseLeave();
        default: return true;
    }
}

// ---- input-method editor ----

void TextInputMethodEditor_Win32::OnActivate(Rml::TextInputContext* c) { active_text_field = c; }
void TextInputMethodEditor_Win32::OnDeactivate(Rml::TextInputContext* c) {
    // Compared first, because another field may have become active already and must not be
    // cleared. OnDestroy comes here too, which drops the pointer before the field goes away.
    if (active_text_field == c) active_text_field = nullptr;
}
void TextInputMethodEditor_Win32::OnDestroy(Rml::TextInputContext* c) { OnDeactivate(c); }

void TextInputMethodEditor_Win32::start_composition() { composing = true; }

void TextInputMethodEditor_Win32::set_range_text(const std::string& text) {
    if (!active_text_field) return;
    // The first text of a composition takes over the current selection; later texts replace the
    // range written before. With the caret at 3, "ni" gives 3 to 5, then "nih" replaces 3 to 5 and
    // gives 3 to 6.
    if (!range_set()) active_text_field->GetSelectionRange(range_start, range_end);
    active_text_field->SetText(text, range_start, range_end);
    range_end = range_start + utf8_length(text);
}

void TextInputMethodEditor_Win32::set_composition(const std::string& text) {
    if (!active_text_field) return;
    set_range_text(text);
    if (range_set()) {
        // A cursor_pos of -1 means no caret is known, and the whole composed text is selected
        // instead. Otherwise the caret is placed relative to the start of the range.
        if (cursor_pos == -1) active_text_field->SetSelectionRange(range_start, range_end);
        else active_text_field->SetCursorPosition(range_start + cursor_pos);
    }
    if (cursor_pos != -1) active_text_field->SetCompositionRange(range_start, range_end);
}

void TextInputMethodEditor_Win32::confirm_composition(const std::string& text) {
    if (active_text_field) {
        // The final text replaces the composed text first, so that the range committed below
        // matches it.
        set_range_text(text);
        active_text_field->SetCompositionRange(range_start, range_end);
        active_text_field->CommitComposition(text);
    }
    cursor_pos = range_end - range_start;
    // Must come before end_composition, which sets the range back to zero.
    if (range_set() && active_text_field) active_text_field->SetCursorPosition(range_end);
    end_composition();
}

void TextInputMethodEditor_Win32::cancel_composition() {
    if (active_text_field) {
        // Empty text removes what was composed and shrinks the range to its start, where the caret
        // then goes.
        set_range_text(std::string());
        active_text_field->SetCursorPosition(range_start);
    }
    end_composition();
}

void TextInputMethodEditor_Win32::set_cursor_position(int position, bool update_field) {
    cursor_pos = position;
    // The position counts from the start of the composed range, so without a range it is only
    // stored, for set_composition to use later.
    if (update_field && active_text_field && range_set()) active_text_field->SetCursorPosition(range_start + position);
}

void TextInputMethodEditor_Win32::end_composition() {
    // Clears the composition range in the field as well as here. Callers must be done with
    // range_start and range_end before this.
    if (active_text_field) active_text_field->SetCompositionRange(0, 0);
    composing = false;
    range_start = range_end = 0;
}

}  // namespace VekMP::Client
