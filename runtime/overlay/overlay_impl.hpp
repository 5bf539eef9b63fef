#pragma once
// The overlay's private record. Each part of the overlay keeps its fields here and its operations
// in its own file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/process.hpp"
#include "platform/window/x11.hpp"
#include "runtime/overlay/documents.hpp"
#include "runtime/overlay/input_translation.hpp"
#include "runtime/overlay/overlay.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "runtime/overlay/system_interface.hpp"

namespace VekMP::Client {

inline constexpr char16_t kOverlayClassName[] = u"VekMP-RmlUi-DX12-Overlay";
inline constexpr char kOverlayTitle[] = "Vek Multiplayer UI";
inline constexpr char kContextName[] = "vekmp-overlay";
inline constexpr int kChatHotkey = 0x54;  // 'T'
inline constexpr int kEscapeKey = 0x1B;
inline constexpr int kReturnKey = 0x0D;

struct RmlUiOverlay::Impl : InputWindowOps, OverlayDocuments, ImageBudget, Rml::FontFaceBudget, Rml::TextFieldBudget {
    std::uint32_t game_process_id = 0;
    bool borderless = false;
    std::optional<Platform::ProcessWatch> game_process;  // opened by initialisation
    Platform::WindowHandle game_window = 0;
    Platform::WindowHandle overlay_window = 0;
    Rml::Context* context = nullptr;
    std::unique_ptr<OverlaySystemInterface> system_interface;
    TextInputMethodEditor_Win32 text_input_editor;
    std::unique_ptr<WicDx12RenderInterface> renderer;

    RmlUiOverlay::GuiEventCallback gui_event_callback;
    std::function<void(bool)> chat_state_callback;
    std::function<void(bool)> input_capture_callback;
    std::atomic<bool> chat_open_requested{false};
    std::atomic<bool> chat_close_requested{false};
    std::atomic<bool> escape_requested{false};

    std::int64_t last_follow_time = 0;
    int render_width = 1280, render_height = 720;
    int pending_width = 0, pending_height = 0;
    int placed_x = 0, placed_y = 0, placed_width = 0, placed_height = 0;
    bool placement_known = false;
    std::atomic<bool> chat_active{false};
    std::atomic<bool> script_input_active{false};
    bool reported_input_capture = false;
    std::atomic<bool> chat_hotkey_enabled{false};
    bool chat_key_was_down = false, escape_key_was_down = false;
    bool overlay_shown = false;
    bool cursor_shown = false;
    int show_cursor_count = 0;
    bool initialized = false;
    bool rml_initialized = false;

    // The window system the overlay window lives on (opened by initialisation).
    std::unique_ptr<Platform::X11WindowSystem> own_windows;
    Platform::X11WindowSystem* windows = nullptr;
    bool interactive_style = false;

    bool interactive() const { return chat_active.load() || script_input_active.load(); }

    // Overlay window and frame loop
    bool initialize_overlay();
    void tick_overlay_frame();
    void shutdown_overlay();
    void window_procedure(const Platform::WindowMessage& message);

    // Game window following and input focus
    void follow_game_window();
    // The borderless option: the game window without decorations, over its whole monitor.
    void make_game_window_borderless();
    // Density-independent pixel ratio: the window's DPI / 96, 1 when it cannot be read.
    float density_ratio() const;
    void set_window_interactive(bool interactive);
    void update_interaction_mode();
    void acquire_overlay_input();
    bool bring_window_to_foreground(Platform::WindowHandle window);
    void restore_game_focus();
    void report_input_capture();
    bool foreground_is_game_or_self() const;

    // Cursor ownership and window properties
    void take_cursor_ownership();
    void release_cursor_ownership();
    void show_overlay_cursor();
    void apply_overlay_cursor();

    // Chat requests served by the frame
    void open_chat_panel();
    void close_chat_panel();
    void raise_escape_event();

    // Documents, GUI events and chat panel (documents.cpp, gui_events.cpp, chat_panel.cpp)
    OverlayDocumentListener document_listener{this};
    DocumentEntry* owned(const std::string& resource, std::uint64_t id);
    Rml::Element* element(const std::string& resource, std::uint64_t id, const std::string& element_id);
    // Whether the resource's documents, and all documents, stay within their budgets with the
    // change added; logs the refusal of `what` when they do not.
    bool gui_budget_allows(const std::string& resource, GuiUsage change, const char* what);
    // Records a change of the document's usage (and its resource's and the total).
    void charge(DocumentEntry& entry, GuiUsage change);
    // Records a change of the resource's usage and the total (the documents' share and images).
    void charge_resource(const std::string& resource, GuiUsage change);

    // ImageBudget: images count for the resource whose file they are (image_budget.cpp).
    bool admit_image(const std::string& source, int width, int height) override;
    void image_loaded(Rml::TextureHandle texture, const std::string& source, int width, int height) override;
    void texture_released(Rml::TextureHandle texture) override;
    // Rml::FontFaceBudget: the font files of @font-face rules count for the resource whose file
    // they are (image_budget.cpp).
    bool AdmitFontFace(const Rml::String& path, std::size_t bytes) override;
    void FontFaceLoaded(int face, const Rml::String& path, std::size_t bytes) override;
    void FontFaceReleased(int face) override;
    // Rml::TextFieldBudget: a text field's value as the user edits it, the field's own copy of it
    // and its undo history count for the resource of its document (image_budget.cpp).
    bool AdmitTextFieldChange(Rml::Element* field, std::size_t value_bytes, std::size_t history_bytes) override;
    void TextFieldChanged(Rml::Element* field, std::size_t own_bytes, bool user) override;
    void TextFieldReleased(Rml::Element* field) override;
    DocumentEntry* entry_of(Rml::Element* target);
    void raise(const std::string& kind, const DocumentEntry& entry, const std::string& element, const std::string& value);
    // Whether a document of another resource than this one holds the input.
    bool input_held_by_other_resource(const std::string& resource) const;
    bool submit_chat();
    bool set_chat_active(bool open);
    // Scrolls the element of the pending scroll request to its end (once per rendered frame).
    void serve_scroll_request();
    // The open chat's input gets the focus again (after the overlay changed size).
    void refocus_chat_input();
    void attach_documents(Rml::Context* context);
    // Loads the system fonts (system_fonts.cpp); returns how many loaded.
    int load_system_fonts();
    void detach_documents();

    // InputWindowOps
    void capture_mouse() override;
    void release_mouse() override;
    void complete_composition() override;
};

}  // namespace VekMP::Client
