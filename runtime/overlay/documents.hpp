#pragma once
// The overlay's document side: the document table, the chat registration, the scroll request
// and the listener that turns document events into GUI events. RmlUiOverlay::Impl holds these
// fields as its OverlayDocuments part; the operations are in documents.cpp, gui_events.cpp and
// chat_panel.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtime/overlay/files/resource_file_interface.hpp"
#include "runtime/overlay/overlay.hpp"
#include "ui/core.hpp"

namespace VekMP::Client {

// What documents hold against the GUI budgets: elements and text nodes, markup bytes (tags,
// attributes and text as written, the class list counted twice as the toolkit keeps it twice), and
// the decoded pixels of the images they show (4 bytes a pixel, once per image file) and the number
// of those image files, and the bytes and number of the font faces their style sheets load; and
// the words of their text, which the markup budgets count at kLayoutBytesPerWord each beside the
// markup (laid out, each word is a record of its own: one-letter words took 50 times their text).
struct GuiUsage {
    std::int64_t nodes = 0;
    std::int64_t bytes = 0;
    std::int64_t image_bytes = 0;
    std::int64_t images = 0;
    std::int64_t font_bytes = 0;
    std::int64_t fonts = 0;
    std::int64_t words = 0;
    GuiUsage operator+(GuiUsage o) const {
        return {nodes + o.nodes, bytes + o.bytes, image_bytes + o.image_bytes, images + o.images,
                font_bytes + o.font_bytes, fonts + o.fonts, words + o.words};
    }
    GuiUsage operator-(GuiUsage o) const {
        return {nodes - o.nodes, bytes - o.bytes, image_bytes - o.image_bytes, images - o.images,
                font_bytes - o.font_bytes, fonts - o.fonts, words - o.words};
    }
    bool empty() const {
        return nodes == 0 && bytes == 0 && image_bytes == 0 && images == 0 && font_bytes == 0 && fonts == 0 && words == 0;
    }
    // What the markup budgets count: the markup and the words' layout.
    std::int64_t budget_bytes() const { return bytes + words * std::int64_t(kLayoutBytesPerWord); }
};

// The words of a text as its layout keeps them: runs of other characters than white space, and
// every line break (a line of its own where white space is kept).
std::int64_t text_words(const std::string& text);

// The usage of an element with everything under it, and of its children alone.
GuiUsage subtree_usage(const Rml::Element* element);
GuiUsage children_usage(const Rml::Element* element);

// A control's value as scripts read it: a check box or radio button gives its value while ticked
// and "" while not (as its change event says); other controls their value.
std::string script_value(const Rml::ElementFormControl& control);

// The bytes of the messages of one message list as last seen by an append; valid while the list
// still has the same first and last message and count (compared, never followed).
struct MessageListBytes {
    const Rml::Element* first = nullptr;
    const Rml::Element* last = nullptr;
    int count = 0;
    std::size_t bytes = 0;
};

struct DocumentEntry {
    std::uint64_t document_id = 0;
    std::string resource_name;
    std::string resource_folder;
    std::string path;
    Rml::ElementDocument* document = nullptr;  // owned by the toolkit
    GuiUsage usage;  // kept by every operation that changes the document (RmlUiOverlay::Impl::charge)
    std::map<const Rml::Element*, MessageListBytes> message_lists;  // a cache, dropped when it grows
};

struct ChatRegistration {
    std::uint64_t document_id = 0;
    std::string panel_element_id;
    std::string input_element_id;
    std::string resource_name;  // the resource that registered the panel; only it may change it
};

struct ScrollRequest {
    std::uint64_t document_id = 0;
    std::string element_id;
};

// Submit, click, change and script input of every document, in the capture phase.
class OverlayDocumentListener : public Rml::EventListener {
public:
    explicit OverlayDocumentListener(RmlUiOverlay::Impl* impl) : impl_(impl) {}
    void ProcessEvent(Rml::Event& event) override;

private:
    RmlUiOverlay::Impl* impl_;
};

inline constexpr const char* kOverlayDocumentEvents[] = {"submit", "click", "change", "keydown",
                                                         "mousedown", "mouseup", "mousescroll"};

struct OverlayDocuments {
    ResourceFileInterface file_interface;
    std::map<std::uint64_t, DocumentEntry> documents;
    std::optional<ChatRegistration> chat;
    std::optional<ScrollRequest> scroll_request;
    std::uint64_t next_document_id = 1;
    // The sums of the documents' usage per resource and over all resources; images are counted
    // for their resource (the documents of a resource share them), not for a document.
    std::map<std::string, GuiUsage> resource_usage;
    GuiUsage total_usage;
    struct FileCharge {
        std::string resource_name;
        std::int64_t bytes = 0;
    };
    std::map<Rml::TextureHandle, FileCharge> image_charges;  // the textures made of resource images
    std::map<int, FileCharge> font_charges;  // the toolkit's sheet faces made of resource font files
    // What each text field holds beyond its markup (its value's copy and undo history), charged to
    // its document; a document's close takes its fields' charges with its usage.
    struct FieldCharge {
        std::uint64_t document_id = 0;
        std::int64_t bytes = 0;
    };
    std::map<const Rml::Element*, FieldCharge> field_charges;
    // The usage of the field a user's edit was admitted for, taken before the edit.
    const Rml::Element* admitted_field = nullptr;
    GuiUsage admitted_field_before;
    std::uint64_t font_bytes_admitted = 0;  // bytes of the font files admitted to be read, ever
    std::optional<std::uint64_t> input_owner_document;
    // One user action submits the chat once: set when a click on "send" submitted it, so the
    // form submit that the same click may cause does not submit again.
    bool chat_submitted_by_click = false;
    Rml::Context* listened_context = nullptr;  // the context the listener is on
};

}  // namespace VekMP::Client
