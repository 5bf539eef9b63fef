// The document table and element operations. Every operation checks that the document belongs
// to the calling resource.
#include <filesystem>

#include "runtime/core/resource_paths.hpp"
#include "runtime/overlay/document_id.hpp"
#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {
namespace fs = std::filesystem;

namespace {

bool attribute_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == ':' || c == '_';
        if (!ok) return false;
    }
    return !(name.size() >= 2 && (name[0] | 0x20) == 'o' && (name[1] | 0x20) == 'n');
}

// The document file under the resource folder, or empty: a safe relative path naming a
// regular file (links resolved) that stays inside the folder.
std::string resolve_document_path(const std::string& folder, const std::string& relative) {
    if (!is_safe_resource_path(relative)) return std::string();
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::path(folder), ec);
    if (ec) return std::string();
    const fs::path candidate = fs::weakly_canonical(base / relative, ec);
    if (ec) return std::string();
    const fs::file_status st = fs::symlink_status(candidate, ec);
    if (ec || !fs::is_regular_file(st)) return std::string();
    const fs::path rel = candidate.lexically_relative(base);
    if (rel.empty() || !is_safe_resource_path(rel.generic_string())) return std::string();
    return candidate.generic_string();
}

std::size_t count_nodes(Rml::Element* element) {
    std::size_t nodes = 1;
    for (int i = 0; i < element->GetNumChildren(); ++i) nodes += count_nodes(element->GetChild(i));
    return nodes;
}

}  // namespace

bool RmlUiOverlay::Impl::within_gui_budget(const std::string& resource, const char* what) {
    std::size_t nodes = 0, bytes = 0;
    for (const auto& [id, entry] : documents) {
        if (entry.resource_name != resource || !entry.document) continue;
        nodes += count_nodes(entry.document);
        bytes += entry.document->GetInnerRML().size();
    }
    if (nodes <= kMaxResourceGuiNodes && bytes <= kMaxResourceGuiBytes) return true;
    Rml::Log::Message(Rml::Log::LT_ERROR,
                      "GUI limit of resource %s reached: %zu elements and %zu bytes in its documents (limits %zu "
                      "and %zu); %s refused",
                      resource.c_str(), nodes, bytes, kMaxResourceGuiNodes, kMaxResourceGuiBytes, what);
    return false;
}

DocumentEntry* RmlUiOverlay::Impl::owned(const std::string& resource, std::uint64_t id) {
    auto it = documents.find(id);
    if (it == documents.end() || !it->second.document || it->second.resource_name != resource) return nullptr;
    return &it->second;
}

Rml::Element* RmlUiOverlay::Impl::element(const std::string& resource, std::uint64_t id, const std::string& element_id) {
    DocumentEntry* e = owned(resource, id);
    return e ? e->document->GetElementById(element_id) : nullptr;
}

DocumentEntry* RmlUiOverlay::Impl::entry_of(Rml::Element* target) {
    if (!target) return nullptr;
    Rml::ElementDocument* doc = target->GetOwnerDocument();
    if (!doc) return nullptr;
    for (auto& [id, entry] : documents)
        if (entry.document == doc) return &entry;
    return nullptr;
}

std::uint64_t RmlUiOverlay::load_document(const std::string& resource, const std::string& resource_folder,
                                          const std::string& path) {
    Impl& im = *impl_;
    if (!im.listened_context) return 0;
    const std::string resolved = resolve_document_path(resource_folder, path);
    if (resolved.empty()) return 0;
    const ResourceFileInterface::IndexedFile* indexed = im.file_interface.find(resolved);
    if (!indexed || indexed->resource_name != resource) return 0;
    Rml::ElementDocument* doc = im.listened_context->LoadDocument(resolved);
    if (!doc) return 0;
    doc->SetId(document_id_for(resolved));
    const std::uint64_t id = im.next_document_id++;
    im.documents[id] = DocumentEntry{id, resource, resource_folder, path, doc};
    if (!im.within_gui_budget(resource, "document load")) {
        im.documents.erase(id);
        doc->Close();
        return 0;
    }
    return id;
}

bool RmlUiOverlay::show_document(const std::string& resource, std::uint64_t id) {
    DocumentEntry* e = impl_->owned(resource, id);
    if (!e) return false;
    e->document->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    return true;
}

bool RmlUiOverlay::hide_document(const std::string& resource, std::uint64_t id) {
    DocumentEntry* e = impl_->owned(resource, id);
    if (!e) return false;
    e->document->Hide();
    return true;
}

bool RmlUiOverlay::close_document(const std::string& resource, std::uint64_t id) {
    Impl& im = *impl_;
    DocumentEntry* e = im.owned(resource, id);
    if (!e) return false;
    if (im.chat && im.chat->document_id == id) {
        im.set_chat_active(false);
        im.chat.reset();
    }
    if (im.input_owner_document == id) {
        im.script_input_active = false;
        im.input_owner_document.reset();
        im.update_interaction_mode();
        im.report_input_capture();
    }
    e->document->Close();
    im.documents.erase(id);
    return true;
}

bool RmlUiOverlay::set_element_value(const std::string& resource, std::uint64_t id, const std::string& element,
                                     const std::string& value) {
    if (value.size() > kMaxGuiTextBytes) return false;
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    if (!control) return false;
    control->SetValue(value);
    return true;
}

std::string RmlUiOverlay::get_element_value(const std::string& resource, std::uint64_t id, const std::string& element) {
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    return control ? control->GetValue() : std::string();
}

bool RmlUiOverlay::set_element_inner_rml(const std::string& resource, std::uint64_t id, const std::string& element,
                                         const std::string& rml) {
    if (rml.size() > kMaxGuiMarkupBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    std::string before = e->GetInnerRML();
    e->SetInnerRML(rml);
    if (impl_->within_gui_budget(resource, "inner RML")) return true;
    e->SetInnerRML(before);
    return false;
}

bool RmlUiOverlay::focus_element(const std::string& resource, std::uint64_t id, const std::string& element) {
    Rml::Element* e = impl_->element(resource, id, element);
    return e && e->Focus(true);
}

bool RmlUiOverlay::set_element_class(const std::string& resource, std::uint64_t id, const std::string& element,
                                     const std::string& class_name, bool set) {
    if (class_name.size() > kMaxGuiTextBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    e->SetClass(class_name, set);
    return true;
}

bool RmlUiOverlay::set_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                         const std::string& name, const std::string& value) {
    if (!attribute_name_ok(name) || value.size() > kMaxAttributeValueBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    e->SetAttribute(name, value);
    return true;
}

std::string RmlUiOverlay::get_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                                const std::string& name) {
    if (!attribute_name_ok(name)) return std::string();
    Rml::Element* e = impl_->element(resource, id, element);
    return e ? e->GetAttribute<std::string>(name, std::string()) : std::string();
}

bool RmlUiOverlay::remove_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                            const std::string& name) {
    if (!attribute_name_ok(name)) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    e->RemoveAttribute(name);
    return true;
}

bool RmlUiOverlay::set_element_disabled(const std::string& resource, std::uint64_t id, const std::string& element,
                                        bool disabled) {
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    if (!control) return false;
    control->SetDisabled(disabled);
    return true;
}

}  // namespace VekMP::Client
