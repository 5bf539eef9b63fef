// Private state of an element and the marking of changes.
#pragma once

#include <algorithm>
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
struct ScrollBar;
struct ElementAnimations;
class TemplateSet;
struct Template;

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
        CompiledFilterHandle blur = 0;    // box shadows and text effects drawn through a blurred layer
        Vector2f region_pos, region_size; // extent of the blurred shadow
        float blur_reach = 0;             // how far the blur spreads its shape
        bool is_text = false;
        bool inset = false;               // inset shadow: clipped to the padding box
    };
    Vector<Item> items;
    CompiledGeometryHandle clip = 0;  // padding-box shape for clip masks
    bool valid = false;
    uint64_t font_version = 0;
};

// Children of an element whose style or layout needs updating, so an update visits only them. Past
// kMax entries and an eighth of the children, or after a bulk change, `all` says every child may
// be dirty.
struct DirtyChildren {
    static constexpr size_t kMax = 32;
    Vector<Element*> list;
    bool all = false;
};

// A pending vertical move of children [from, end) by `delta`, left by an incremental block-flow
// update so that later siblings need not be visited.
struct FlowShift {
    int from;
    float delta;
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
    int index = 0;  // position among the parent's children
    // Children: a stamp, unique among all elements, that changes with every change of the list.
    uint64_t children_stamp = 0;
    // The element among its parent's element children (text nodes skipped), for the sibling and
    // structural selectors: 1-based from the start and from the end, and the element before;
    // valid while sibling_stamp equals the parent's children_stamp (SiblingIndex, selectors).
    uint64_t sibling_stamp = ~uint64_t(0);
    int element_index = 0, element_index_from_end = 0;
    Element* previous_element = nullptr;

    // Style.
    ComputedStyle style;
    bool style_dirty = true;      // this element needs restyling
    bool subtree_style_dirty = true;  // some descendant does
    DirtyChildren style_kids;         // children with either flag set
    bool style_queued = false;        // in the parent's style_kids
    // The element and everything below it are marked (MarkSubtreeStyleDirty) and none of them was
    // restyled since: marking the subtree again can stop here.
    bool subtree_marked = false;

    // Layout.
    BoxModel box;
    Vector2f offset;          // border-box origin relative to the parent's origin, before the parent's flow_shifts (read through OffsetOf)
    Vector2f relative_shift;  // position: relative
    Vector2f absolute;        // border-box origin in the context (scroll applied), valid for absolute_epoch
    uint64_t absolute_epoch = 0;
    Vector2f static_position; // where an absolutely positioned element would sit in flow
    Element* containing_block = nullptr;  // out-of-flow elements: null for the viewport
    Vector<Element*> out_of_flow;  // documents: their absolutely and fixed positioned elements
    bool out_of_flow_dirty = true; // documents: the list needs rebuilding
    Vector2f cb_offset;       // out-of-flow elements: border-box origin from the containing block's scrolled padding box
    Vector2f scroll;
    Vector2f scroll_size;
    bool scroll_size_dirty = false;  // recomputed on demand (elements that do not clip)
    // A simple block flow whose children's margin-box bottoms grow with the index (no negative
    // vertical margins, relative shifts or out-of-flow children): the last block gives the scroll
    // height, and scroll_right keeps the children's furthest right edge, so an incremental layout
    // updates the scroll size from the children it laid out (a chat line appended to a long log).
    bool scroll_tail = false;
    float scroll_right = 0;
    // Where the element and its in-flow descendants draw, from its border-box origin; culling
    // skips subtrees outside the clip. Unbounded with shadows, filters or transforms.
    Vector2f ink_lo, ink_hi;
    bool ink_unbounded = true;
    bool ink_escapes = false;   // an absolutely or fixed positioned descendant may draw outside the ink
    bool ink_dirty = false;     // recomputed on demand (EnsureInk)
    bool layout_dirty = true;       // own layout inputs changed
    bool child_layout_dirty = true; // a descendant's did
    DirtyChildren layout_kids;      // children with layout_dirty or child_layout_dirty
    bool layout_queued = false;     // in the parent's layout_kids
    // Block flow: every child was a block, hidden or white space at the last full layout, so a
    // child's height change only moves its later siblings (flow_shifts).
    bool flow_simple = false;
    bool flow_block = false;        // laid out as an in-flow block by the parent's block flow
    float flow_content_h = 0;       // content height the block flow (or simple flex column) produced
    int flow_children = 0;          // children the block flow laid out (later ones were appended since)
    bool flow_collapse_bottom = false;  // the last child's bottom margin is the element's
    // A simple flex column (see flow_simple) whose items took their own size: whether any item
    // may grow or shrink once the free space changes sign.
    bool flex_grows = false, flex_shrinks = false;
    // In-flow blocks: the top and bottom margins the parent's flow sees, collapsed with those of
    // the first and last children they adjoin; an empty block's margins collapse through it.
    CollapsedMargin outer_top, outer_bottom;
    bool collapses_through = false;
    // A simple flow whose children's boxes follow each other downwards: drawing and hit testing
    // search it for the children near a point. The children's ink reaches at most flow_ink_up above
    // and flow_ink_down below their boxes, and spans [flow_ink_x0, flow_ink_x1].
    bool flow_sorted = false;
    bool flow_ink_unbounded = false;
    float flow_ink_up = 0, flow_ink_down = 0, flow_ink_x0 = 0, flow_ink_x1 = 0;
    Vector<FlowShift> flow_shifts;
    bool has_layout = false;
    LayoutInput last_input;
    BoxModel last_box;
    float intrinsic_min = -1, intrinsic_max = -1;
    Vector<TextFragment> text_fragments;
    Vector<TextRun> text_runs;
    const void* text_runs_key = nullptr;
    Vector<InlineFragment> inline_fragments;
    FontInstance* font = nullptr;

    // Render.
    GeometryCache geometry;
    std::shared_ptr<ScrollBar> scrollbar;  // scroll areas (controls/scrollbar)
    Vector<Element*> stacked;        // stacking contexts: positioned descendants in paint order
    uint64_t stacked_epoch = 0;      // StackingEpoch() when `stacked` was collected
    bool geometry_dirty = true;

    Vector<ListenerEntry> listeners;
    std::shared_ptr<char> alive;  // made on first dispatch; expires with the element
    bool shown = false;   // documents
    bool modal = false;   // documents
    String title, source_url;
    StyleSheet* style_sheet = nullptr;  // documents: the combined sheet (owned by the document data)
    std::shared_ptr<const TemplateSet> templates;  // documents: the templates their head linked (inner RML uses them)
    std::set<const Template*> template_sheets;     // documents: the templates whose head sheets are in style_sheet
    std::shared_ptr<ElementAnimations> animations;  // running transitions and animations, and their inputs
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

// Offset of e from its parent's border-box origin, with the parent's pending flow shifts.
inline Vector2f OffsetOf(const Element* e) {
    const ElementState& st = S(e);
    if (!st.parent) return st.offset;
    const ElementState& ps = S(st.parent);
    float dy = 0;
    for (const FlowShift& f : ps.flow_shifts)
        if (st.index >= f.from) dy += f.delta;
    return {st.offset.x, st.offset.y + dy};
}
// The element's classes; an input's type (text when it has none) also acts as a class, so sheets
// can style `input.radio`.
inline bool HasClass(const ElementState& st, const String& name) {
    if (std::find(st.classes.begin(), st.classes.end(), name) != st.classes.end()) return true;
    if (st.tag != "input") return false;
    auto it = st.attributes.find("type");
    return it == st.attributes.end() ? name == "text" : it->second.Get<String>() == name;
}
// Writes the parent's pending flow shifts into its children's offsets.
void FoldFlowShifts(Element* parent);
void AddFlowShift(Element* parent, int from, float delta);

// Marking changes.
void MarkStyleDirty(Element* e, int sibling_reach);
void MarkLayoutDirty(Element* e);
void MarkGeometryDirty(Element* e);
void MarkSubtreeStyleDirty(Element* e);
// Only the element's own style (running animations); its children follow if inherited values change.
void MarkOwnStyleDirty(Element* e);
// Puts a child whose style or layout flags were set into its parent's list.
void NoteStyleDirty(Element* child);
void NoteLayoutDirty(Element* child);
// Empties an element's list of dirty children.
void ClearStyleKids(ElementState& st);
void ClearLayoutKids(ElementState& st);
// Drops a child that leaves its parent from the parent's lists and renumbers the rest.
void ForgetChild(Element* parent, Element* child);
void RenumberChildren(Element* parent, size_t from);
// Marks a change of the element's list of children (the sibling positions cached for selectors).
void NewChildrenStamp(Element* parent);

// Absolute positions are computed on demand from the offsets and cached until the next change of
// any layout or scroll position.
void InvalidatePositions();
Vector2f AbsolutePosition(const Element* e);
// Lists of positioned descendants are kept until the tree or a stacking property changes.
void InvalidateStacking();
uint64_t StackingEpoch();

}  // namespace Detail
}  // namespace Rml
