// The document side of the overlay: the resource set, and the listeners on the context.
#include "runtime/core/resource_catalog.hpp"
#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {

void RmlUiOverlay::load_resources(const DownloadedResources& resources) {
    impl_->file_interface.set_resources(resources, resources.root);
}

void RmlUiOverlay::attach_context(Rml::Context* context) { impl_->attach_documents(context); }

void RmlUiOverlay::Impl::attach_documents(Rml::Context* ctx) {
    detach_documents();
    listened_context = ctx;
    if (!ctx) return;
    for (const char* e : kOverlayDocumentEvents) ctx->AddEventListener(e, &document_listener, true);
}

// Closes every document and takes the listeners off (shutdown).
void RmlUiOverlay::Impl::detach_documents() {
    if (!listened_context) return;
    for (const char* e : kOverlayDocumentEvents) listened_context->RemoveEventListener(e, &document_listener, true);
    for (auto& [id, entry] : documents)
        if (entry.document) entry.document->Close();
    chat.reset();
    input_owner_document.reset();
    script_input_active = false;
    // The update takes the documents away, and with them their images (their charges go with
    // their textures).
    listened_context->Update();
    listened_context = nullptr;
    for (auto& [id, entry] : documents) charge(entry, GuiUsage{} - entry.usage);
    documents.clear();
    field_charges.clear();
}

}  // namespace VekMP::Client
