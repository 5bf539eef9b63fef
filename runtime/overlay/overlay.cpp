// The overlay object, its window, initialisation, one frame and shutdown.

#include "runtime/overlay/overlay_impl.hpp"

#include <chrono>
#include <cstdio>

namespace VekMP::Client {

using namespace VekMP::Platform;

// Runs the overlay from start to shutdown, with the public methods forwarding to the private
// record. Each frame pumps window messages, then applies the resize and the chat and escape
// requests that handlers and key polling left as flags, and finally updates and renders, or hides
// the window when the game is not in front. Initialisation must succeed before a frame does
// anything. Shutdown undoes it in dependency order, and the destructor runs it again.
RmlUiOverlay::RmlUiOverlay(std::uint32_t game_process_id, bool borderless) : impl_(std::make_unique<Impl>()) {
    impl_->game_process_id = game_process_id;
    impl_->borderless = borderless;
}

RmlUiOverlay::~RmlUiOverlay() { impl_->shutdown_overlay(); }

bool RmlUiOverlay::initialize() { return impl_->initialize_overlay(); }
void RmlUiOverlay::frame() { impl_->tick_overlay_frame(); }
void RmlUiOverlay::shutdown() { impl_->shutdown_overlay(); }

// A watch on the process itself: an ended (even unreaped) game counts as gone, and a reused pid
// is not mistaken for it.
bool RmlUiOverlay::is_game_running() const {
    // A wait of zero milliseconds makes this a poll: a timeout means the process is still alive.
    // Before the watch is opened and after shutdown the answer is false.
    return impl_->game_process &&
           impl_->game_process->wait(std::chrono::milliseconds(0)) == ProcessWatch::WaitResult::TimedOut;
}

bool RmlUiOverlay::is_game_foreground() const { return impl_->foreground_is_game_or_self(); }

// Disabling also withdraws an open request not yet served. An open panel is not closed here but by
// a request that the next frame serves.
void RmlUiOverlay::set_chat_hotkey_enabled(bool enabled) {
    impl_->chat_hotkey_enabled.exchange(enabled);
    if (enabled) return;
    impl_->chat_open_requested = false;
    if (impl_->chat_active) impl_->chat_close_requested = true;
}
bool RmlUiOverlay::is_chat_hotkey_enabled() const { return impl_->chat_hotkey_enabled; }

void RmlUiOverlay::set_gui_event_callback(GuiEventCallback callback) { impl_->gui_event_callback = std::move(callback); }
void RmlUiOverlay::set_chat_state_callback(std::function<void(bool)> callback) {
    impl_->chat_state_callback = std::move(callback);
}
void RmlUiOverlay::set_input_capture_callback(std::function<void(bool)> callback) {
    impl_->input_capture_callback = std::move(callback);
}

// The overlay's own window counts as the game, because an interactive overlay takes the foreground
// itself and would otherwise be hidden by the next frame.
bool RmlUiOverlay::Impl::foreground_is_game_or_self() const {
    if (!windows) return false;
    const WindowHandle fg = windows->foreground_window();
    if (!fg) return false;
    if (fg == overlay_window) return true;
    return windows->window_owner(fg).process_id == game_process_id;
}

// Scale relative to 96 dpi: 144 dpi gives 1.5. Without a window or a known dpi it is 1.
float RmlUiOverlay::Impl::density_ratio() const {
    const int dpi = windows && overlay_window ? windows->window_dpi(overlay_window) : 0;
    return dpi > 0 ? float(dpi) / 96.f : 1.f;
}

// Builds the parts in the order they depend on each other: process watch, window system, window,
// renderer, toolkit, context. A repeated call after success returns at once. A failure returns
// false with the earlier parts still held, and shutdown_overlay releases them.
bool RmlUiOverlay::Impl::initialize_overlay() {
    if (initialized) return true;
    ProcessWatch watch;
    if (ProcessWatch::open(game_process_id, watch) != ProcessWatch::OpenStatus::Opened) {
        std::fprintf(stderr, "Could not open Thaloz process %u.\n", game_process_id);
        return false;
    }
    game_process.emplace(std::move(watch));
    if (!windows) {
        // An installed X11 window system is borrowed. Only one opened here goes into own_windows,
        // and only that one is uninstalled and destroyed at shutdown.
        if (auto* installed = dynamic_cast<X11WindowSystem*>(&window_system())) {
            windows = installed;
        } else {
            own_windows = X11WindowSystem::open();
            if (!own_windows) {
                std::fputs("Could not register the DX12 overlay window class.\n", stderr);
                return false;
            }
            windows = own_windows.get();
            set_window_system(windows);
        }
    }
    X11WindowSystem::WindowOptions o;
    o.class_name = kOverlayClassName;
    o.title = kOverlayTitle;
    o.x = 0;
    o.y = 0;
    o.width = 1280;
    o.height = 720;
    o.argb = true;
    o.tool_window = true;
    overlay_window = windows->create_window(o);
    if (!overlay_window) {
        std::fputs("Could not create the DX12 overlay window.\n", stderr);
        return false;
    }
    windows->set_message_handler(overlay_window, [this](const WindowMessage& m) { window_procedure(m); });
    interactive_style = true;  // forces the passive style to be applied
    set_window_interactive(false);

    system_interface = std::make_unique<OverlaySystemInterface>(overlay_window, game_process_id);
    system_interface->apply_cursor = [this] { apply_overlay_cursor(); };
    renderer = std::make_unique<WicDx12RenderInterface>(overlay_window, DX12RendererOptions{1, 1, 1});
    if (!renderer->HasDevice()) {
        std::fputs("Could not initialize the RmlUi DX12 DirectComposition renderer.\n", stderr);
        return false;
    }
    renderer->ResizeViewport(1280, 720);
    renderer->set_image_budget(this);
    system_interface->file_interface = &file_interface;
    // The toolkit takes its interfaces before Initialise, and they must outlive it.
    Rml::SetSystemInterface(system_interface.get());
    Rml::SetFileInterface(&file_interface);
    Rml::SetRenderInterface(renderer.get());
    if (!Rml::Initialise()) return false;
    Rml::SetFontFaceBudget(this);
    Rml::SetTextFieldBudget(this);
    // Set only once the toolkit has started, so shutdown does not stop one that never ran.
    rml_initialized = true;
    context = Rml::CreateContext(kContextName, {1280, 720}, nullptr, &text_input_editor);
    if (!context) return false;
    context->SetDensityIndependentPixelRatio(density_ratio());
    load_system_fonts();
    attach_documents(context);
    initialized = true;
    return true;
}

void RmlUiOverlay::Impl::window_procedure(const WindowMessage& m) {
    switch (m.message) {
        case kWmSize: {
            // Width is in the low 16 bits and height in the next 16: 0x02D00500 gives 1280 by 720.
            // A size with a zero side is ignored, and the last usable one waits for the frame to
            // apply it.
            const int w = int(m.lparam & 0xFFFF), h = int((m.lparam >> 16) & 0xFFFF);
            if (w && h) {
                pending_width = w;
                pending_height = h;
            }
            return;
        }
        case kWmClose:
            if (windows && overlay_window) windows->hide(overlay_window);
            overlay_shown = false;
            return;
        case kWmSetCursor:
            if (interactive() && (m.lparam & 0xFFFF) == kHtClient) apply_overlay_cursor();
            return;
        default: break;
    }
    if (!interactive()) return;  // passive: no input reaches the documents
    if (m.message == kWmKeyDown && m.wparam == std::uintptr_t(kEscapeKey)) {
        // Escape closes the chat first; only without an open chat does it become an event for a
        // document. The key poll in the frame sets the same flags, so a press seen by both in one
        // frame is served once.
        if (chat_active) chat_close_requested = true;
        else escape_requested = true;
        return;
    }
    if (m.message == kWmKeyDown && m.wparam == std::uintptr_t(kReturnKey) && chat_active) {
        // Return submits the open chat here and stops: the toolkit does not see it, so the
        // input's form does not submit the same text a second time.
        submit_chat();
        return;
    }
    // The record passes itself as the window operations, so the translation can call back
    // capture_mouse, release_mouse and complete_composition.
    if (context) translate_window_message(context, text_input_editor, *this, m);
}

void RmlUiOverlay::Impl::tick_overlay_frame() {
    if (!initialized) return;
    system_interface->flush_log();
    windows->pump();
    set_window_interactive(interactive());
    follow_game_window();

    // Taking and clearing the size applies a burst of size messages once, and the comparison skips
    // a resize to the current size.
    const int pw = pending_width, ph = pending_height;
    pending_width = pending_height = 0;
    if (pw > 0 && ph > 0 && (pw != render_width || ph != render_height)) {
        renderer->ResizeViewport(pw, ph);
        context->SetDimensions({pw, ph});
        render_width = pw;
        render_height = ph;
    }

    const bool chat_down = windows->async_key_down(kChatHotkey);
    // Needs the key to go from up to down, so holding it asks once. The previous state is stored
    // even while the hotkey is disabled, so enabling it with the key held opens nothing.
    if (chat_down && !chat_key_was_down && chat_hotkey_enabled && !interactive() && foreground_is_game_or_self())
        chat_open_requested = true;
    chat_key_was_down = chat_down;

    const bool escape_down = windows->async_key_down(kEscapeKey);
    if (escape_down && !escape_key_was_down &&
        (chat_active || chat_open_requested || script_input_active)) {
        if (chat_active || chat_open_requested) chat_close_requested = true;
        else escape_requested = true;
    }
    escape_key_was_down = escape_down;

    // Each exchange reads and clears a flag in one step, so a request is served once and one
    // raised meanwhile waits for the next frame. Close is tested before open.
    if (chat_close_requested.exchange(false)) close_chat_panel();
    else if (chat_open_requested.exchange(false)) open_chat_panel();
    if (escape_requested.exchange(false)) raise_escape_event();

    const bool game_ok = game_window && windows->is_window(game_window) && !windows->is_iconic(game_window) &&
                         windows->is_window_visible(game_window);
    if (game_ok && foreground_is_game_or_self()) {
        if (!overlay_shown) {
            windows->show(overlay_window);
            overlay_shown = true;
            if (interactive()) bring_window_to_foreground(overlay_window);
        }
        if (interactive()) acquire_overlay_input();
        // Update brings the layout up to date before the scroll request is served, and rendering
        // comes last so that the new scroll position shows in this frame.
        context->Update();
        serve_scroll_request();
        renderer->PrepareFrame();
        renderer->ClearFrame();
        context->Render();
        renderer->PresentFrame();
        return;
    }
    // Closed documents give their memory back whatever window is in front.
    context->ReleaseUnloadedDocuments();
    // Behind another window the overlay gives up the mouse and cursor and hides, but its documents
    // stay loaded for when the game returns.
    release_mouse();
    release_cursor_ownership();
    if (overlay_shown) {
        windows->hide(overlay_window);
        overlay_shown = false;
    }
}

// Documents and context go first, while the toolkit and renderer still work.
void RmlUiOverlay::Impl::shutdown_overlay() {
    release_mouse();
    release_cursor_ownership();
    restore_game_focus();
    detach_documents();
    if (context) {
        context->UnloadAllDocuments();
        context->Update();
        Rml::RemoveContext(kContextName);
        context = nullptr;
    }
    if (rml_initialized) {
        Rml::Shutdown();
        Rml::SetFileInterface(nullptr);
        rml_initialized = false;
    }
    // The renderer outlives Rml::Shutdown, which releases textures and geometry through it, and
    // goes before the window it draws to.
    renderer.reset();
    Rml::SetRenderInterface(nullptr);
    Rml::SetSystemInterface(nullptr);
    system_interface.reset();
    // The message handler holds a pointer to this record, so the window must not outlive it.
    if (windows && overlay_window) windows->destroy_window(overlay_window);
    overlay_window = 0;
    if (own_windows) {
        set_window_system(nullptr);
        own_windows.reset();
    }
    windows = nullptr;
    game_process.reset();
    initialized = false;
}

void RmlUiOverlay::Impl::capture_mouse() {
    // Asks for capture only when the overlay does not already hold it.
    if (windows && overlay_window && windows->mouse_capture() != overlay_window) windows->capture_mouse(overlay_window);
}

void RmlUiOverlay::Impl::release_mouse() {
    if (windows && overlay_window) windows->release_mouse(overlay_window);
}

void RmlUiOverlay::Impl::complete_composition() {
    if (windows && overlay_window) windows->complete_composition(overlay_window);
}

// ---- chat requests ----

// Without a registered chat there is nothing to open: the game keeps its input.
void RmlUiOverlay::Impl::open_chat_panel() {
    if (chat) set_chat_active(true);
}

void RmlUiOverlay::Impl::close_chat_panel() {
    if (chat) set_chat_active(false);
}

// The escape event goes to the document holding input, named as its other events name it.
void RmlUiOverlay::Impl::raise_escape_event() {
    // Without an owner, or when its document is no longer loaded, the escape is dropped.
    if (!input_owner_document) return;
    auto it = documents.find(*input_owner_document);
    if (it == documents.end() || !it->second.document) return;
    raise("escape", it->second, "", "");
}

}  // namespace VekMP::Client
