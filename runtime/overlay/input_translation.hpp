#pragma once
// Translation of the window's (Win32-shaped) input messages into the toolkit context's input, and
// the input-method editor that carries composed text into the focused text field.

#include <cstdint>
#include <string>

#include "platform/window/x11.hpp"
#include "ui/core.hpp"
#include "ui/input.hpp"

namespace VekMP::Client {

class TextInputMethodEditor_Win32 : public Rml::TextInputHandler {
public:
    TextInputMethodEditor_Win32() = default;
    ~TextInputMethodEditor_Win32() override = default;
    void OnActivate(Rml::TextInputContext* input_context) override;
    void OnDeactivate(Rml::TextInputContext* input_context) override;
    void OnDestroy(Rml::TextInputContext* input_context) override;

    bool is_composing() const { return composing; }
    void start_composition();
    void set_composition(const std::string& text);
    void confirm_composition(const std::string& text);
    void cancel_composition();
    void set_cursor_position(int position, bool update_field);

    Rml::TextInputContext* active_text_field = nullptr;
    bool composing = false;
    int cursor_pos = -1;
    int range_start = 0, range_end = 0;

private:
    bool range_set() const { return !(range_start == 0 && range_end == 0); }
    void set_range_text(const std::string& text);
    void end_composition();
};

// What the window system must do for the translation (mouse capture and leave tracking).
class InputWindowOps {
public:
    virtual ~InputWindowOps() = default;
    virtual void capture_mouse() {}
    virtual void release_mouse() {}
    virtual bool track_mouse_leave() { return true; }
    virtual void complete_composition() {}
};

// Feeds one message to the context; false when it was consumed.
bool translate_window_message(Rml::Context* context, TextInputMethodEditor_Win32& editor, InputWindowOps& window,
                              const Platform::WindowMessage& message);

Rml::Input::KeyIdentifier to_key_identifier(int virtual_key);
// Modifier flags from the key state of the window system.
int key_modifier_state();

// Characters (code points) of UTF-8 text.
int utf8_length(const std::string& text);

// Resets the process-wide translation state (pending surrogate, leave tracking); for tests.
void reset_translation_state();

}  // namespace VekMP::Client
