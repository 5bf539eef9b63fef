// The images and fonts of the documents against the GUI budget: an image counts its decoded pixels
// for the resource whose file it is, once however many documents show it, from its load (admitted
// by the size its header claims, before decoding) to the release of its texture; a font face loaded
// by a style sheet counts its file's bytes for the resource whose file it is, from its load
// (admitted by the file's size, before it is read) to the close of the last document naming it; a
// text field's value as the user edits it, its own copy and its undo history count for the
// resource of its document, from the edit to the field's end or its document's close.
#include <algorithm>
#include <filesystem>

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {

namespace {
std::int64_t pixel_bytes(int width, int height) {
    // Sides far past any texture limit are clamped so the product cannot overflow.
    const auto side = [](int v) { return std::int64_t(std::clamp(v, 0, 1 << 20)); };
    return side(width) * side(height) * 4;
}
}  // namespace

bool RmlUiOverlay::Impl::admit_image(const std::string& source, int width, int height) {
    const ResourceFileInterface::IndexedFile* file = file_interface.find(source);
    if (!file) return false;
    const std::string what = "image " + std::filesystem::path(source).filename().string();
    return gui_budget_allows(file->resource_name, GuiUsage{0, 0, pixel_bytes(width, height), 1}, what.c_str());
}

void RmlUiOverlay::Impl::image_loaded(Rml::TextureHandle texture, const std::string& source, int width, int height) {
    const ResourceFileInterface::IndexedFile* file = file_interface.find(source);
    if (!file) return;
    const FileCharge charge{file->resource_name, pixel_bytes(width, height)};
    charge_resource(charge.resource_name, GuiUsage{0, 0, charge.bytes, 1});
    image_charges[texture] = charge;
}

void RmlUiOverlay::Impl::texture_released(Rml::TextureHandle texture) {
    auto it = image_charges.find(texture);
    if (it == image_charges.end()) return;
    charge_resource(it->second.resource_name, GuiUsage{0, 0, -it->second.bytes, -1});
    image_charges.erase(it);
}

bool RmlUiOverlay::Impl::AdmitFontFace(const Rml::String& path, std::size_t bytes) {
    const ResourceFileInterface::IndexedFile* file = file_interface.find(path);
    if (!file) return false;
    const std::string what = "font " + std::filesystem::path(path).filename().string();
    if (!gui_budget_allows(file->resource_name, GuiUsage{0, 0, 0, 0, std::int64_t(bytes), 1}, what.c_str())) return false;
    font_bytes_admitted += bytes;
    return true;
}

void RmlUiOverlay::Impl::FontFaceLoaded(int face, const Rml::String& path, std::size_t bytes) {
    const ResourceFileInterface::IndexedFile* file = file_interface.find(path);
    if (!file) return;
    const FileCharge charge{file->resource_name, std::int64_t(bytes)};
    charge_resource(charge.resource_name, GuiUsage{0, 0, 0, 0, charge.bytes, 1});
    font_charges[face] = charge;
}

void RmlUiOverlay::Impl::FontFaceReleased(int face) {
    auto it = font_charges.find(face);
    if (it == font_charges.end()) return;
    charge_resource(it->second.resource_name, GuiUsage{0, 0, 0, 0, -it->second.bytes, -1});
    font_charges.erase(it);
}

bool RmlUiOverlay::Impl::AdmitTextFieldChange(Rml::Element* field, std::size_t value_bytes, std::size_t history_bytes) {
    DocumentEntry* entry = entry_of(field);
    admitted_field = nullptr;
    if (entry == nullptr) return true;
    admitted_field = field;
    admitted_field_before = subtree_usage(field);
    // The value shows in the value attribute and the field's text, and the field keeps its own copy.
    const Rml::Variant* shown = field->GetAttribute("value");
    const auto shown_bytes = static_cast<std::int64_t>(shown ? shown->Get<std::string>().size() : 0);
    const auto it = field_charges.find(field);
    const std::int64_t own = it != field_charges.end() && it->second.document_id == entry->document_id ? it->second.bytes : 0;
    const std::int64_t change = 2 * (static_cast<std::int64_t>(value_bytes) - shown_bytes) +
                                static_cast<std::int64_t>(value_bytes + history_bytes) - own;
    return gui_budget_allows(entry->resource_name, GuiUsage{0, change}, "text input");
}

void RmlUiOverlay::Impl::TextFieldChanged(Rml::Element* field, std::size_t own_bytes, bool user) {
    const bool admitted = user && admitted_field == field;
    admitted_field = nullptr;
    DocumentEntry* entry = entry_of(field);
    if (entry == nullptr) return;
    FieldCharge& held = field_charges[field];
    if (held.document_id != entry->document_id) held = FieldCharge{entry->document_id, 0};
    GuiUsage change{0, static_cast<std::int64_t>(own_bytes) - held.bytes};
    // A user's edit changed the value attribute and the text too (a script's value is charged by
    // set_element_value itself).
    if (admitted) change = change + (subtree_usage(field) - admitted_field_before);
    held.bytes = static_cast<std::int64_t>(own_bytes);
    charge(*entry, change);
}

void RmlUiOverlay::Impl::TextFieldReleased(Rml::Element* field) {
    if (admitted_field == field) admitted_field = nullptr;
    const auto it = field_charges.find(field);
    if (it == field_charges.end()) return;
    const auto document = documents.find(it->second.document_id);
    if (document != documents.end()) charge(document->second, GuiUsage{0, -it->second.bytes});
    field_charges.erase(it);
}

}  // namespace VekMP::Client
