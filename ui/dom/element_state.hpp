// Private state of an element and the marking of changes.
#pragma once

#include <array>
#include <functional>
#include <set>

#include "ui/core.hpp"
#include "ui/core/globals.hpp"
#include "ui/layout/box.hpp"
#include "ui/style/computed_style.hpp"

namespace Rml {
namespace Detail {

class FontInstance;

struct ListenerEntry {
    String event;
    EventListener* listener;
    bool capture;
};

struct GeometryCache {
    struct Item {
        CompiledGeometryHandle geometry = 0;
        TextureHandle texture = 0;
        CompiledShaderHandle shader = 0;
        CompiledFilterHandle blur = 0;    // box shadows drawn through a blurred layer
        Vector2f region_pos, region_size; // extent of the blurred shadow
        bool is_text = false;
        bool inset = false;               // inset shadow: clipped to the padding box
    };
    Vector<Item> items;
    CompiledGeometryHandle clip = 0;  // padding-box shape for clip masks
    bool valid = false;
    uint64_t font_version = 0;
};

struct ElementState {
    Element* owner = nullptr;
    String tag;
    String id;
    bool is_text = false;
    bool is_document = false;
    String text;
    Element* parent = nullptr;
    ElementDocument* document = nullptr;
    Context* context = nullptr;
    Vector<ElementPtr> children;
    ElementAttributes attributes;
    Vector<String> classes;
    Vector<String> pseudo_classes;
    DeclarationList style_attribute;  // from the style attribute
    DeclarationList local_properties; // from SetProperty
    int depth = 0;

    // Style.
    ComputedStyle style;
    bool style_dirty = true;      // this element needs restyling
    bool subtree_style_dirty = true;  // some descendant does

    // Layout.
    BoxModel box;
    Vector2f offset;          // border-box origin relative to the parent's origin
    Vector2f relative_shift;  // position: relative
    Vector2f absolute;        // border-box origin in the context (scroll applied)
    Vector2f static_position; // where an absolutely positioned element would sit in flow
    Element* containing_block = nullptr;  // out-of-flow elements: null for the viewport
    bool positions_dirty = true;   // absolute positions of this element's children need recomputing
    Vector<Element*> out_of_flow;  // documents: their absolutely and fixed positioned elements
    bool out_of_flow_dirty = true; // documents: the list needs rebuilding
    Vector2f cb_offset;       // out-of-flow elements: border-box origin from the containing block's scrolled padding box
    Vector2f scroll;
    Vector2f scroll_size;
    // Where the element and its in-flow descendants draw, from its border-box origin; culling
    // skips subtrees outside the clip. Unbounded with shadows, filters or transforms.
    Vector2f ink_lo, ink_hi;
    bool ink_unbounded = true;     // scrollable overflow size of the padding box
    bool layout_dirty = true;       // own layout inputs changed
    bool child_layout_dirty = true; // a descendant's did
    bool has_layout = false;
    LayoutInput last_input;
    BoxModel last_box;
    float baseline = 0;        // from the border box top; for inline-blocks
    float intrinsic_min = -1, intrinsic_max = -1;
    Vector<TextFragment> text_fragments;
    Vector<TextRun> text_runs;
    const void* text_runs_key = nullptr;
    Vector<InlineFragment> inline_fragments;
    FontInstance* font = nullptr;

    // Render.
    GeometryCache geometry;
    bool geometry_dirty = true;

    Vector<ListenerEntry> listeners;
    std::shared_ptr<char> alive;  // made on first dispatch; expires with the element
    bool shown = false;   // documents
    bool modal = false;   // documents
    String title, source_url;
    StyleSheet* style_sheet = nullptr;  // documents: the combined sheet (owned by the document data)
};

struct Access {
    static ElementState& S(const Element* e) { return *e->state_; }
    static void SetPhase(Event& ev, EventPhase p, Element* current) { ev.phase_ = p; ev.current_ = current; }
    static void DefaultAction(Element* e, Event& ev) { e->ProcessDefaultAction(ev); }
    static bool DefaultDone(const Event& ev) { return ev.default_done_; }
    static void SetDefaultDone(Event& ev) { ev.default_done_ = true; }
    static void Render(Element* e, RenderInterface* ri) { e->OnRender(ri); }
};
inline ElementState& S(const Element* e) { return Access::S(e); }

// Marking changes.
void MarkStyleDirty(Element* e, int sibling_reach);
void MarkLayoutDirty(Element* e);
void MarkGeometryDirty(Element* e);
void MarkPositionsDirty(Element* e);
void MarkSubtreeStyleDirty(Element* e);

}  // namespace Detail
}  // namespace Rml
