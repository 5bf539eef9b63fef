// The document table and element operations. Every operation checks that the document belongs
// to the calling resource.
#include <algorithm>
#include <filesystem>

#include "runtime/core/resource_paths.hpp"
#include "runtime/overlay/document_id.hpp"
#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {
namespace fs = std::filesystem;

namespace {

// Loads, shows, changes and closes documents on behalf of resources, and counts what they hold so
// that growth past the GUI limits is refused. The operations reach their target through owned() or
// element(), which give null for an unknown id or another resource's document. A change that may
// grow asks gui_budget_allows() with an estimate, is made, and is then measured so that charge()
// books the real difference. The figures of the document, its resource and the total have to move
// together, since closing a document gives back exactly what its entry holds.
bool attribute_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == ':' || c == '_';
        if (!ok) return false;
    }
    // Names starting with "on" in either case are refused, because the toolkit takes such
    // attributes as event handlers. Setting bit 0x20 turns 'O' into 'o', so "onclick" and
    // "ONclick" both fail, and so does a plain name like "one".
    return !(name.size() >= 2 && (name[0] | 0x20) == 'o' && (name[1] | 0x20) == 'n');
}

// The document file under the resource folder, or empty: a safe relative path naming a
// regular file (links resolved) that stays inside the folder.
std::string resolve_document_path(const std::string& folder, const std::string& relative) {
    if (!is_safe_resource_path(relative)) return std::string();
    std::error_code ec;
    // Both paths are made canonical, links included; otherwise the comparison below could set a
    // resolved path against an unresolved one.
    const fs::path base = fs::weakly_canonical(fs::path(folder), ec);
    if (ec) return std::string();
    const fs::path candidate = fs::weakly_canonical(base / relative, ec);
    if (ec) return std::string();
    const fs::file_status st = fs::symlink_status(candidate, ec);
    if (ec || !fs::is_regular_file(st)) return std::string();
    // A link in the folder can lead elsewhere, so the result is checked again: base /srv/a and
    // file /srv/b/x.rml give "../b/x.rml", which no longer lies under the folder.
    const fs::path rel = candidate.lexically_relative(base);
    if (rel.empty() || !is_safe_resource_path(rel.generic_string())) return std::string();
    return candidate.generic_string();
}

// One attribute as the usage counts it: ` name="value"`; the class list is kept twice.
std::int64_t attribute_bytes(const std::string& name, const std::string& value) {
    // The 4 is the space, the equals sign and two quotes. An id of "a" counts 2 + 1 + 4 = 7; a
    // class of "x" counts 5 + 1 + 4 = 10, doubled to 20.
    const auto bytes = static_cast<std::int64_t>(name.size() + value.size() + 4);
    return name == "class" ? 2 * bytes : bytes;
}

// A missing attribute counts 0, so a difference of two calls is right for adding, replacing and
// removing alike.
std::int64_t attribute_bytes(const Rml::Element* element, const std::string& name) {
    const Rml::Variant* value = element->GetAttribute(name);
    return value ? attribute_bytes(name, value->Get<std::string>()) : 0;
}

// A text node counts its text and words. An element counts its tags and attributes: <div></div> is
// 2 * 3 + 5 = 11 bytes. Children are left to the caller.
GuiUsage own_usage(const Rml::Element* element) {
    if (element->IsTextNode()) {
        const std::string& text = element->GetText();
        GuiUsage usage{1, static_cast<std::int64_t>(text.size())};
        usage.words = text_words(text);
        return usage;
    }
    GuiUsage usage{1, static_cast<std::int64_t>(2 * element->GetTagName().size() + 5)};
    for (const auto& [name, value] : element->GetAttributes()) usage.bytes += attribute_bytes(name, value.Get<std::string>());
    return usage;
}

}  // namespace

std::int64_t text_words(const std::string& text) {
    std::int64_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        // A word counts at its first character, a line break counts by itself, and the two cases
        // never meet in one character. "a b\nc" gives 1, 2 at b, 3 at the break and 4 at c.
        words += (!space && !in_word) || c == '\n';
        in_word = !space;
    }
    return words;
}

GuiUsage subtree_usage(const Rml::Element* element) { return own_usage(element) + children_usage(element); }

GuiUsage children_usage(const Rml::Element* element) {
    GuiUsage usage;
    for (int i = 0; i < element->GetNumChildren(); ++i) usage = usage + subtree_usage(element->GetChild(i));
    return usage;
}

// Only answers and logs; nothing is booked until the caller uses charge(). Once any figure grows,
// all limits are checked, so a resource already over one limit cannot grow in another figure
// either.
bool RmlUiOverlay::Impl::gui_budget_allows(const std::string& resource, GuiUsage change, const char* what) {
    // What does not grow is never refused (a control may show a little more than it was given).
    if (change.nodes <= 0 && change.budget_bytes() <= 0 && change.image_bytes <= 0 && change.images <= 0 &&
        change.font_bytes <= 0 && change.fonts <= 0)
        return true;
    auto it = resource_usage.find(resource);
    // A resource without an entry starts from zero, and asking does not create one.
    const GuiUsage own = (it == resource_usage.end() ? GuiUsage{} : it->second) + change;
    const GuiUsage all = total_usage + change;
    const bool own_ok =
        own.nodes <= std::int64_t(kMaxResourceGuiNodes) && own.budget_bytes() <= std::int64_t(kMaxResourceGuiBytes);
    const bool all_ok = all.nodes <= std::int64_t(kMaxTotalGuiNodes) && all.budget_bytes() <= std::int64_t(kMaxTotalGuiBytes);
    const bool own_images_ok = own.image_bytes <= std::int64_t(kMaxResourceImageBytes);
    const bool all_images_ok = all.image_bytes <= std::int64_t(kMaxTotalImageBytes);
    const bool own_count_ok = own.images <= std::int64_t(kMaxResourceImages);
    const bool all_count_ok = all.images <= std::int64_t(kMaxTotalImages);
    const bool own_fonts_ok = own.font_bytes <= std::int64_t(kMaxResourceFontBytes) && own.fonts <= std::int64_t(kMaxResourceFontFaces);
    const bool all_fonts_ok = all.font_bytes <= std::int64_t(kMaxTotalFontBytes) && all.fonts <= std::int64_t(kMaxTotalFontFaces);
    if (own_ok && all_ok && own_images_ok && all_images_ok && own_count_ok && all_count_ok && own_fonts_ok && all_fonts_ok)
        return true;
    // The limit line of a budget of two figures: the resource's own one, or the one of all resources.
    const auto refuse = [&](bool own_fine, std::int64_t a, const char* a_name, std::int64_t b, const char* b_name,
                            std::size_t limit_a, std::size_t limit_b) {
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "GUI limit of resource %s reached: %lld %s and %lld %s in %s (limits %zu and %zu); %s refused",
                          resource.c_str(), static_cast<long long>(a), a_name, static_cast<long long>(b), b_name,
                          own_fine ? "the documents of all resources" : "its documents", limit_a, limit_b, what);
        return false;
    };
    if (!own_ok || !all_ok) {
        // The resource's own limit is named first; the total is shown only when the resource
        // itself is within its share. The same choice is made for fonts and images below.
        const GuiUsage shown = own_ok ? all : own;
        return refuse(own_ok, shown.nodes, "elements", shown.budget_bytes(), "bytes", own_ok ? kMaxTotalGuiNodes : kMaxResourceGuiNodes,
                      own_ok ? kMaxTotalGuiBytes : kMaxResourceGuiBytes);
    }
    if (!own_fonts_ok || !all_fonts_ok) {
        const GuiUsage shown = own_fonts_ok ? all : own;
        return refuse(own_fonts_ok, shown.fonts, "font faces", shown.font_bytes, "bytes of font files",
                      own_fonts_ok ? kMaxTotalFontFaces : kMaxResourceFontFaces,
                      own_fonts_ok ? kMaxTotalFontBytes : kMaxResourceFontBytes);
    }
    if (!own_count_ok || !all_count_ok) {
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "GUI limit of resource %s reached: %lld image files in %s (limit %zu); %s refused",
                          resource.c_str(), static_cast<long long>(own_count_ok ? all.images : own.images),
                          own_count_ok ? "the documents of all resources" : "its documents",
                          own_count_ok ? kMaxTotalImages : kMaxResourceImages, what);
        return false;
    }
    // The other figures have returned by now, so decoded image bytes are what went over. One
    // refusal logs one line, even if several limits are broken.
    Rml::Log::Message(Rml::Log::LT_ERROR,
                      "GUI limit of resource %s reached: %lld bytes of decoded images in %s (limit %zu); %s refused",
                      resource.c_str(), static_cast<long long>(own_images_ok ? all.image_bytes : own.image_bytes),
                      own_images_ok ? "the documents of all resources" : "its documents",
                      own_images_ok ? kMaxTotalImageBytes : kMaxResourceImageBytes, what);
    return false;
}

// Does not check the budget. A negative change gives usage back, as removals and closing do.
void RmlUiOverlay::Impl::charge(DocumentEntry& entry, GuiUsage change) {
    entry.usage = entry.usage + change;
    charge_resource(entry.resource_name, change);
}

void RmlUiOverlay::Impl::charge_resource(const std::string& resource, GuiUsage change) {
    GuiUsage& own = resource_usage[resource];
    own = own + change;
    // Resources holding nothing leave the map. The reference ends with the erase, so nothing below
    // may use it.
    if (own.empty()) resource_usage.erase(resource);
    total_usage = total_usage + change;
}

// The caller cannot tell an unknown id from another resource's document. The pointer stays good
// while other documents come and go, as map entries do not move, but ends when this entry is
// erased.
DocumentEntry* RmlUiOverlay::Impl::owned(const std::string& resource, std::uint64_t id) {
    auto it = documents.find(id);
    if (it == documents.end() || !it->second.document || it->second.resource_name != resource) return nullptr;
    return &it->second;
}

Rml::Element* RmlUiOverlay::Impl::element(const std::string& resource, std::uint64_t id, const std::string& element_id) {
    DocumentEntry* e = owned(resource, id);
    return e ? e->document->GetElementById(element_id) : nullptr;
}

// Finds the table entry from an element, for callers that have no id. Null if the element is in no
// document or its document is not in the table.
DocumentEntry* RmlUiOverlay::Impl::entry_of(Rml::Element* target) {
    if (!target) return nullptr;
    Rml::ElementDocument* doc = target->GetOwnerDocument();
    if (!doc) return nullptr;
    for (auto& [id, entry] : documents)
        if (entry.document == doc) return &entry;
    return nullptr;
}

// Returns the new document's id, or 0 on failure; real ids start at 1.
std::uint64_t RmlUiOverlay::load_document(const std::string& resource, const std::string& resource_folder,
                                          const std::string& path) {
    Impl& im = *impl_;
    if (!im.listened_context) return 0;
    const std::string resolved = resolve_document_path(resource_folder, path);
    if (resolved.empty()) return 0;
    // Being in the folder is not enough: the file must also be in the index under this same
    // resource.
    const ResourceFileInterface::IndexedFile* indexed = im.file_interface.find(resolved);
    if (!indexed || indexed->resource_name != resource) return 0;
    // Both counters are running totals, so they are noted before the load and subtracted after it.
    const std::uint64_t read_before = im.file_interface.bytes_read();
    const std::uint64_t fonts_before = im.font_bytes_admitted;
    Rml::ElementDocument* doc = im.listened_context->LoadDocument(resolved);
    if (!doc) return 0;
    doc->SetId(document_id_for(resolved));
    // The style sheets and templates a document read are held with it: a load counts at least
    // the bytes of the files it read (font files have their own budget).
    GuiUsage usage = subtree_usage(doc);
    const std::uint64_t read = im.file_interface.bytes_read() - read_before;
    const std::uint64_t fonts = im.font_bytes_admitted - fonts_before;
    // With 9000 bytes read, 6000 of them fonts, 3000 remain; a tree of 2000 bytes is then counted
    // as 3000. The inner minimum keeps the unsigned subtraction from wrapping when more font bytes
    // were admitted than read.
    usage.bytes = std::max(usage.bytes, static_cast<std::int64_t>(read - std::min(read, fonts)));
    // The size is known only once the document is built, so a refusal has to close it again. No
    // entry exists yet and nothing has been charged.
    if (!im.gui_budget_allows(resource, usage, "document load")) {
        doc->Close();
        return 0;
    }
    // Ids only go up, so an old id kept by a script or a scroll request does not come to mean a
    // newer document.
    const std::uint64_t id = im.next_document_id++;
    // The entry starts with empty usage and charge() adds it to all three sums; filling it in here
    // as well would count it twice.
    DocumentEntry& entry = im.documents[id] = DocumentEntry{id, resource, resource_folder, path, doc, {}, {}};
    im.charge(entry, usage);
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
    // Done while the document is still in the table, because closing the chat looks up its
    // elements there to clear the classes and the focus.
    if (im.chat && im.chat->document_id == id) {
        im.set_chat_active(false);
        im.chat.reset();
    }
    // A document that held the script input gives it up, or the input would stay captured for a
    // document that is gone.
    if (im.input_owner_document == id) {
        im.script_input_active = false;
        im.input_owner_document.reset();
        im.update_interaction_mode();
        im.report_input_capture();
    }
    e->document->Close();
    // Takes back all the entry has been charged, including its fields' extra bytes, so the field
    // records below are dropped without a charge of their own.
    im.charge(*e, GuiUsage{} - e->usage);
    std::erase_if(im.field_charges, [id](const auto& held) { return held.second.document_id == id; });
    // Last, because e points into this map.
    im.documents.erase(id);
    return true;
}

bool RmlUiOverlay::set_element_value(const std::string& resource, std::uint64_t id, const std::string& element,
                                     const std::string& value) {
    if (value.size() > kMaxGuiTextBytes) return false;
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    if (!control) return false;
    // The control shows the value in its own text too, and a text field keeps a copy of it.
    const GuiUsage change{0, 3 * (attribute_bytes("value", value) - attribute_bytes(control, "value"))};
    if (!impl_->gui_budget_allows(resource, change, "value")) return false;
    const GuiUsage before = subtree_usage(control);
    control->SetValue(value);
    // What is booked is the measured difference, not the estimate, so later changes start from
    // true figures.
    impl_->charge(*impl_->owned(resource, id), subtree_usage(control) - before);
    return true;
}

std::string script_value(const Rml::ElementFormControl& control) {
    if (auto* input = dynamic_cast<const Rml::ElementFormControlInput*>(&control)) {
        const std::string type = input->GetType();
        // The tick is the presence of the attribute, whatever its value.
        if ((type == "checkbox" || type == "radio") && !input->HasAttribute("checked")) return std::string();
    }
    return control.GetValue();
}

// An empty string can also mean that the element is missing, is no form control or belongs to
// another resource.
std::string RmlUiOverlay::get_element_value(const std::string& resource, std::uint64_t id, const std::string& element) {
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    return control ? script_value(*control) : std::string();
}

// Works in three steps: the node count is checked from the text, the markup is built and measured,
// and if the measured size is refused the old markup is put back. The children are rebuilt even
// then, so pointers to the earlier ones do not survive a refused call.
bool RmlUiOverlay::set_element_inner_rml(const std::string& resource, std::uint64_t id, const std::string& element,
                                         const std::string& rml) {
    if (rml.size() > kMaxGuiMarkupBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    const GuiUsage old_usage = children_usage(e);
    // Markup holding more nodes than the budget leaves is refused before any element is built:
    // building, counting and taking back 50,000 elements is what made such a call slow.
    const GuiUsage counted{e->CountInnerRMLNodes(rml) - old_usage.nodes, 0};
    if (!impl_->gui_budget_allows(resource, counted, "inner RML")) return false;
    // Has to be read before the replacement, as it is the only copy to go back to.
    std::string before = e->GetInnerRML();
    e->SetInnerRML(rml);
    const GuiUsage new_usage = children_usage(e);
    if (impl_->gui_budget_allows(resource, new_usage - old_usage, "inner RML")) {
        impl_->charge(*impl_->owned(resource, id), new_usage - old_usage);
        return true;
    }
    e->SetInnerRML(before);
    // Put back as written, the markup may read back a little differently.
    impl_->charge(*impl_->owned(resource, id), children_usage(e) - old_usage);
    return false;
}

// False also when the element exists but does not take the focus.
bool RmlUiOverlay::focus_element(const std::string& resource, std::uint64_t id, const std::string& element) {
    Rml::Element* e = impl_->element(resource, id, element);
    return e && e->Focus(true);
}

bool RmlUiOverlay::set_element_class(const std::string& resource, std::uint64_t id, const std::string& element,
                                     const std::string& class_name, bool set) {
    if (class_name.size() > kMaxGuiTextBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    // Removing a class or setting one that is already there adds nothing, so neither is checked.
    if (set && !class_name.empty() && !e->IsClassSet(class_name)) {
        // The class list grows by the name and a space.
        const std::int64_t added = 2 * static_cast<std::int64_t>(class_name.size() + (e->HasAttribute("class") ? 1 : 4 + 5));
        if (!impl_->gui_budget_allows(resource, GuiUsage{0, added}, "class")) return false;
    }
    const std::int64_t before = attribute_bytes(e, "class");
    e->SetClass(class_name, set);
    impl_->charge(*impl_->owned(resource, id), GuiUsage{0, attribute_bytes(e, "class") - before});
    return true;
}

bool RmlUiOverlay::set_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                         const std::string& name, const std::string& value) {
    if (!attribute_name_ok(name) || value.size() > kMaxAttributeValueBytes) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    // Replacing counts only the difference, which is negative for a shorter value and then passes
    // the check.
    const std::int64_t added = attribute_bytes(name, value) - attribute_bytes(e, name);
    // A form control may show an attribute in its own text too (its value).
    const bool control = dynamic_cast<Rml::ElementFormControl*>(e) != nullptr;
    if (!impl_->gui_budget_allows(resource, GuiUsage{0, control ? 2 * added : added}, "attribute")) return false;
    // A control is measured with everything under it, since its shown text may change with the
    // attribute; for other elements the attribute alone is enough and spares the walk. The same
    // measure must be used before and after.
    const GuiUsage before = control ? subtree_usage(e) : GuiUsage{0, attribute_bytes(e, name)};
    e->SetAttribute(name, value);
    impl_->charge(*impl_->owned(resource, id),
                  (control ? subtree_usage(e) : GuiUsage{0, attribute_bytes(e, name)}) - before);
    return true;
}

std::string RmlUiOverlay::get_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                                const std::string& name) {
    if (!attribute_name_ok(name)) return std::string();
    Rml::Element* e = impl_->element(resource, id, element);
    return e ? e->GetAttribute<std::string>(name, std::string()) : std::string();
}

// No budget check, as an attribute is taken away. Measured the same way as setting: a title of
// "ab" on a plain element was charged 5 + 2 + 4 = 11 and gives 11 back. Removing one that is not
// there changes nothing and still returns true.
bool RmlUiOverlay::remove_element_attribute(const std::string& resource, std::uint64_t id, const std::string& element,
                                            const std::string& name) {
    if (!attribute_name_ok(name)) return false;
    Rml::Element* e = impl_->element(resource, id, element);
    if (!e) return false;
    const bool control = dynamic_cast<Rml::ElementFormControl*>(e) != nullptr;
    const GuiUsage before = control ? subtree_usage(e) : GuiUsage{0, attribute_bytes(e, name)};
    e->RemoveAttribute(name);
    impl_->charge(*impl_->owned(resource, id),
                  (control ? subtree_usage(e) : GuiUsage{0, attribute_bytes(e, name)}) - before);
    return true;
}

bool RmlUiOverlay::set_element_disabled(const std::string& resource, std::uint64_t id, const std::string& element,
                                        bool disabled) {
    auto* control = dynamic_cast<Rml::ElementFormControl*>(impl_->element(resource, id, element));
    if (!control) return false;
    // The toolkit keeps the disabled state as an attribute, so switching it changes the markup
    // bytes; without this the entry's usage would drift from the document.
    const GuiUsage before = subtree_usage(control);
    control->SetDisabled(disabled);
    impl_->charge(*impl_->owned(resource, id), subtree_usage(control) - before);
    return true;
}

}  // namespace VekMP::Client
