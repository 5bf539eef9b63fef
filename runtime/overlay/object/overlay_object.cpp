// Construction of the overlay object, the resource set and the context it serves.
#include "runtime/core/resource_catalog.hpp"
#include "runtime/overlay/object/overlay_impl.hpp"

namespace VekMP::Client {

// Binds the overlay to a toolkit context it does not own. Attaching puts one shared listener on
// the context in the capture phase; detaching takes it off, closes the documents and clears the
// chat and input ownership. The destructor detaches too, so an attached context must still be
// alive then.
RmlUiOverlay::RmlUiOverlay(std::uint32_t game_process_id, bool borderless)
    : impl_(std::make_unique<Impl>(game_process_id, borderless)) {}

RmlUiOverlay::~RmlUiOverlay() { detach_context(); }

void RmlUiOverlay::load_resources(const DownloadedResources& resources) {
    impl_->file_interface.set_resources(resources, resources.root);
}

void RmlUiOverlay::attach_context(Rml::Context* context) {
    // Detaching first keeps the listener from being registered twice when the same context is
    // attached again.
    detach_context();
    impl_->context = context;
    if (!context) return;
    for (const char* e : {"submit", "click", "change", "keydown", "mousedown", "mouseup", "mousescroll"})
        context->AddEventListener(e, &impl_->listener, true);
}

void RmlUiOverlay::detach_context() {
    Impl& im = *impl_;
    if (!im.context) return;
    for (const char* e : {"submit", "click", "change", "keydown", "mousedown", "mouseup", "mousescroll"})
        im.context->RemoveEventListener(e, &im.listener, true);
    for (auto& [id, entry] : im.documents)
        if (entry.document) entry.document->Close();
    im.documents.clear();
    im.chat.reset();
    im.input_owner_document.reset();
    im.script_input_active = false;
    // Close only queues a document for removal; this update carries it out, so it must run before
    // the pointer is dropped.
    im.context->Update();
    im.context = nullptr;
}

void RmlUiOverlay::set_gui_event_callback(GuiEventCallback callback) { impl_->gui_event_callback = std::move(callback); }
void RmlUiOverlay::set_input_capture_callback(std::function<void(bool)> callback) {
    impl_->input_capture_callback = std::move(callback);
}
void RmlUiOverlay::set_chat_state_callback(std::function<void(bool)> callback) {
    impl_->chat_state_callback = std::move(callback);
}

void RmlUiOverlay::Impl::report_input_capture() {
    const bool capturing = chat_active || script_input_active;
    // Reports changes only: if script input starts while the chat is open, the value stays true
    // and no callback runs.
    if (capturing == reported_input_capture) return;
    reported_input_capture = capturing;
    if (input_capture_callback) input_capture_callback(capturing);
}

}  // namespace VekMP::Client
