// Elements, documents and event dispatch.
#include <algorithm>
#include <atomic>

#include "ui/controls/form_controls.hpp"
#include "ui/controls/scrolling.hpp"
#include "ui/core/context_impl.hpp"
#include "ui/dom/markup.hpp"
#include "ui/dom/templates.hpp"
#include "ui/layout/layout.hpp"
#include "ui/render/render.hpp"

namespace Rml {

using namespace Detail;

// Implements the element tree: building it from markup, changing it, querying it, and handling
// attributes, listeners and documents. A change does little work at once; it sets dirty flags,
// queues the changed child with its parent and flags the ancestors, so that a later update can go
// straight to what moved. Parents own their children, while parent, document and context are plain
// pointers that insertion and removal must keep right throughout a subtree. Getters that return
// layout or computed style first ask the context to catch up, so they can be costly after a
// change. Much depends on order: whatever points at a child is cleared before the child goes.
EventListener::~EventListener() = default;
void EventListener::OnAttach(Element*) {}
void EventListener::OnDetach(Element*) {}

Event::Event(Element* target, String type, Dictionary parameters, bool interruptible)
    : target_(target), type_(std::move(type)), parameters_(std::move(parameters)), interruptible_(interruptible) {}

namespace Detail {

namespace {

// Queues child with its parent, in the style or the layout list as the member pointers select. The
// queued flag is true exactly while the child is in that list, which keeps duplicates out without
// a search. Once all is set the list no longer matters and nothing is added.
void Note(Element* child, DirtyChildren ElementState::*kids, bool ElementState::*queued) {
    ElementState& cs = S(child);
    if (!cs.parent || cs.*queued) return;
    ElementState& ps = S(cs.parent);
    DirtyChildren& d = ps.*kids;
    if (d.all) return;
    // A list up to an eighth of the children still saves visiting the others.
    if (d.list.size() >= std::max(DirtyChildren::kMax, ps.children.size() / 8)) {
        d.all = true;
        return;
    }
    d.list.push_back(child);
    cs.*queued = true;
}

// Resets the flags through the listed pointers, so every listed child must still exist.
// ForgetChild keeps that true on removal.
void Clear(DirtyChildren& d, bool ElementState::*queued) {
    for (Element* c : d.list) S(c).*queued = false;
    d.list.clear();
    d.all = false;
}

}  // namespace

void NoteStyleDirty(Element* child) { Note(child, &ElementState::style_kids, &ElementState::style_queued); }
void NoteLayoutDirty(Element* child) { Note(child, &ElementState::layout_kids, &ElementState::layout_queued); }
void ClearStyleKids(ElementState& st) { Clear(st.style_kids, &ElementState::style_queued); }
void ClearLayoutKids(ElementState& st) { Clear(st.layout_kids, &ElementState::layout_queued); }

// Must run before the child leaves its parent: the lists hold plain pointers, and one left behind
// would be followed by a later update or Clear.
void ForgetChild(Element* parent, Element* child) {
    ElementState& ps = S(parent);
    ElementState& cs = S(child);
    auto drop = [&](DirtyChildren& d, bool ElementState::*queued) {
        if (!(cs.*queued)) return;
        d.list.erase(std::remove(d.list.begin(), d.list.end(), child), d.list.end());
        cs.*queued = false;
        d.all = true;  // the list no longer says which siblings moved
    };
    drop(ps.style_kids, &ElementState::style_queued);
    drop(ps.layout_kids, &ElementState::layout_queued);
}

// One counter serves all parents, so a stamp is not reused between lists, and comparing a
// remembered stamp tells whether a list has changed. It is atomic because it is shared by the
// whole process.
void NewChildrenStamp(Element* parent) {
    static std::atomic<uint64_t> last{0};
    S(parent).children_stamp = ++last;
}

// Keeps index equal to the position in children, which MarkStyleDirty uses to find the siblings
// that follow. Children before from have not moved and are left alone.
void RenumberChildren(Element* parent, size_t from) {
    ElementState& ps = S(parent);
    for (size_t i = from; i < ps.children.size(); ++i) S(ps.children[i].get()).index = int(i);
}

void FoldFlowShifts(Element* parent) {
    ElementState& ps = S(parent);
    if (ps.flow_shifts.empty()) return;
    // OffsetOf takes the pending shifts into account, so the sums are written into the offsets
    // first and the list is cleared after; the other order would lose the shifts.
    for (auto& c : ps.children) S(c.get()).offset = OffsetOf(c.get());
    ps.flow_shifts.clear();
}

// Records that the children from an index onwards move by delta, without touching each of them.
// Shifts at the same index are merged: +20 and then -20 cancel and the entry goes. An index past
// the last child moves nothing and is ignored.
void AddFlowShift(Element* parent, int from, float delta) {
    ElementState& ps = S(parent);
    if (delta == 0 || size_t(from) >= ps.children.size()) return;
    auto& v = ps.flow_shifts;
    auto it = std::find_if(v.begin(), v.end(), [&](const FlowShift& f) { return f.from == from; });
    if (it != v.end()) {
        it->delta += delta;
        if (it->delta == 0) v.erase(it);
    } else {
        v.push_back({from, delta});
    }
    // Reading an offset sums the shifts: keep the list short.
    if (v.size() > 16) FoldFlowShifts(parent);
}

// Marks e and everything below it. Ancestors are not flagged here; callers follow with
// PropagateSubtreeFlag or have flagged the parent themselves.
void MarkSubtreeStyleDirty(Element* e) {
    ElementState& st = S(e);
    // Done before the early return, so that the parent's queue learns of e even if its subtree was
    // marked earlier.
    NoteStyleDirty(e);
    // Appending to a list whose sheet has position rules marks every sibling: once per restyle.
    if (st.subtree_marked) return;
    st.style_dirty = true;
    st.subtree_style_dirty = true;
    st.style_kids.all = true;
    for (auto& c : st.children) MarkSubtreeStyleDirty(c.get());
    st.subtree_marked = true;
}

static void PropagateSubtreeFlag(Element* e) {
    NoteStyleDirty(e);
    // Stops at the first ancestor already flagged, which relies on the rule that a flagged element
    // has flagged ancestors. The walk starts at the parent, so a caller may set e's own flag
    // beforehand without cutting it short.
    for (Element* p = S(e).parent; p && !S(p).subtree_style_dirty; p = S(p).parent) {
        S(p).subtree_style_dirty = true;
        NoteStyleDirty(p);
    }
}

// For changes that restyle this element alone; children are not marked.
void MarkOwnStyleDirty(Element* e) {
    S(e).style_dirty = true;
    PropagateSubtreeFlag(e);
}

// sibling_reach is the number of following element siblings whose style may depend on e: 0 for
// none, negative for all of them.
void MarkStyleDirty(Element* e, int sibling_reach) {
    ElementState& st = S(e);
    st.style_dirty = true;
    st.subtree_style_dirty = true;
    // Descendant selectors may depend on this element.
    for (auto& c : st.children) MarkSubtreeStyleDirty(c.get());
    // Sibling selectors: the next few element siblings, or all following ones.
    if (sibling_reach != 0 && st.parent) {
        int left = sibling_reach;
        auto& sibs = S(st.parent).children;
        for (size_t i = size_t(st.index) + 1; i < sibs.size(); ++i) {
            // Text nodes do not use up the reach. With reach 1 and a text node between two
            // elements, the text is skipped, the second element is marked and the loop stops at
            // the third.
            if (S(sibs[i].get()).is_text) continue;
            if (left == 0) break;
            MarkSubtreeStyleDirty(sibs[i].get());
            if (left > 0) --left;
        }
    }
    PropagateSubtreeFlag(e);
}

// Drops cached sizes here and in all ancestors, since a parent's intrinsic size may depend on its
// content. Each step queues c with its parent p, which leaves a trail from the root down to e. The
// value -1 means "not computed".
void MarkLayoutDirty(Element* e) {
    ElementState& st = S(e);
    st.layout_dirty = true;
    st.intrinsic_min = st.intrinsic_max = -1;
    st.geometry_dirty = true;
    for (Element* c = e, *p = st.parent; p; c = p, p = S(p).parent) {
        ElementState& ps = S(p);
        ps.intrinsic_min = ps.intrinsic_max = -1;
        ps.child_layout_dirty = true;
        NoteLayoutDirty(c);
    }
}

void MarkGeometryDirty(Element* e) { S(e).geometry_dirty = true; }

// Gives the sibling_reach to pass to MarkStyleDirty; 0 without a sheet, when no sibling rule can
// exist.
static int SheetUsesSiblings(Element* e) {
    ElementDocument* doc = S(e).document;
    return doc && S(doc).style_sheet ? S(doc).style_sheet->SiblingReach() : 0;
}

// What a change of the pseudo-class can restyle (see StyleSheet::PseudoClassReach); everything
// in a document without a sheet. Above the documents (the context's root), what their sheets
// make of it; an element outside any document is restyled in full once it is added to one.
static int SheetPseudoClassReach(Element* e, const String& name) {
    const ElementState& st = S(e);
    // A document is asked about its own sheet; the reach is 0 for nothing, 1 for the element
    // itself and 2 for its surroundings too.
    if (ElementDocument* doc = st.is_document ? static_cast<ElementDocument*>(e) : st.document)
        return S(doc).style_sheet ? S(doc).style_sheet->PseudoClassReach(name) : 2;
    int reach = 0;
    // The widest reach wins: a root above two documents whose sheets answer 0 and 1 gets 1. With
    // no document below, the result is 0.
    for (const auto& c : st.children) reach = std::max(reach, SheetPseudoClassReach(c.get(), name));
    return reach;
}

static bool SheetUsesStructural(Element* e) {
    ElementDocument* doc = S(e).document;
    return doc && S(doc).style_sheet && S(doc).style_sheet->UsesStructural();
}

// Overwrites the document throughout the subtree, also for a document inside it, so callers pass a
// document element itself as doc when it is the subtree's top.
static void SetOwner(Element* e, ElementDocument* doc, Context* ctx, int depth) {
    ElementState& st = S(e);
    st.document = doc;
    st.context = ctx;
    st.depth = depth;
    for (auto& c : st.children) SetOwner(c.get(), doc, ctx, depth + 1);
}

// What a subtree inserted or removed changes of the cached lists of positioned elements (by the
// styles it was last given: lists are rebuilt whenever a computed position changes).
static void InvalidatePositionedLists(Element* subtree, ElementDocument* doc) {
    bool positioned = false, out_of_flow = false;
    std::function<void(Element*)> walk = [&](Element* e) {
        const ElementState& st = S(e);
        if (st.is_text) return;
        // A z-index other than auto counts as positioned even on a static element. Position
        // relative sets just this flag, absolute and fixed set both.
        positioned = positioned || st.style.position != Position::Static || !st.style.z_auto;
        out_of_flow = out_of_flow || st.style.position == Position::Absolute || st.style.position == Position::Fixed;
        for (auto& c : st.children)
            if (!(positioned && out_of_flow)) walk(c.get());
    };
    walk(subtree);
    if (out_of_flow && doc) S(doc).out_of_flow_dirty = true;
    if (positioned) InvalidateStacking();
}

// Counts levels: a leaf gives 1, an element with one leaf child gives 2.
static int SubtreeHeight(const Element* e) {
    int h = 0;
    for (const auto& c : S(e).children) h = std::max(h, SubtreeHeight(c.get()));
    return h + 1;
}

// added: a child just inserted, laid out on its own when its parent's flow can take it (appends
// to a chat log); else the parent is laid out again.
static void ChildrenChanged(Element* parent, Element* added = nullptr) {
    NewChildrenStamp(parent);
    MarkLayoutDirty(added ? added : parent);
    // Rules on position or on siblings can match differently for children that did not change
    // themselves, so they are all restyled.
    if (SheetUsesStructural(parent) || SheetUsesSiblings(parent) != 0) {
        ElementState& ps = S(parent);
        // Once per restyle: building a list of thousands of children does not mark them all again
        // for each child added.
        if (!ps.subtree_marked) {
            for (auto& c : ps.children) MarkSubtreeStyleDirty(c.get());
            ps.style_dirty = true;
            ps.style_kids.all = true;
            ps.subtree_marked = true;
        }
        PropagateSubtreeFlag(parent);
        ps.subtree_style_dirty = true;
    }
    // :empty
    S(parent).style_dirty = true;
    S(parent).subtree_style_dirty = true;
    PropagateSubtreeFlag(parent);
}

// Turns parsed nodes into children of parent. budget is shared by reference across the recursion
// and counts elements and text nodes together; when it reaches 0 each level returns.
void BuildElements(Element* parent, const XmlNode& node, ElementDocument* doc, int& budget) {
    for (const auto& child : node.children) {
        if (budget <= 0) {
            Log::Message(Log::LT_ERROR, "Document has more than %d elements; the rest is skipped.", kMaxElementsPerDocument);
            return;
        }
        if (child->tag.empty()) {
            if (child->text.empty()) continue;
            --budget;
            parent->AppendChild(doc->CreateTextNode(child->text));
            continue;
        }
        if (child->tag == "#root") continue;
        // Text is handled above this test, so an element at the deepest level can still hold text
        // but no further elements.
        if (S(parent).depth >= kMaxDepth) {
            Log::Message(Log::LT_ERROR, "Element <%s> nested deeper than %d levels; skipped.", child->tag.c_str(), kMaxDepth);
            continue;
        }
        --budget;
        ElementPtr el = doc->CreateElement(child->tag);
        // Set while el is still detached, so an attribute change marks only el and no siblings.
        // CreateElement has already given it the document, whose URL serves as the base for a
        // style attribute.
        for (const auto& [name, value] : child->attributes) el->SetAttribute(name, Variant(value));
        Element* raw = parent->AppendChild(std::move(el));
        // InsertBefore refused the element and has destroyed it; its content is skipped with it.
        if (!raw) continue;
        if (auto* area = dynamic_cast<ElementFormControlTextArea*>(raw)) {
            // A text area's content is its value, never markup.
            String text;
            std::function<void(const XmlNode&)> collect = [&](const XmlNode& n) {
                for (const auto& c : n.children) {
                    if (c->tag.empty()) text += c->text;
                    else collect(*c);
                }
            };
            collect(*child);
            // A value attribute wins over the content. Text inside nested tags is collected too,
            // with the tags themselves left out.
            if (!raw->HasAttribute("value")) area->SetValue(text);
            continue;
        }
        // A select's parts come first; its options go into its list.
        auto* select = dynamic_cast<ElementFormControlSelect*>(raw);
        if (select) select->Arrange();
        BuildElements(select ? select->OptionList() : raw, *child, doc, budget);
        // Needs the tab set's children in place, so it comes after the recursion.
        if (auto* tabset = dynamic_cast<ElementTabSet*>(raw)) tabset->Arrange();
        if (select) select->Arrange();
    }
}

}  // namespace Detail

// ---------------------------------------------------------------------------------------------
// Element

Element::Element(const String& tag) : state_(std::make_unique<ElementState>()) {
    state_->owner = this;
    state_->tag = ToLower(tag);
}

Element::~Element() {
    ElementState& st = *state_;
    if (st.context) {
        Context::Impl& ci = st.context->GetImpl();
        // First of all, the context drops its pointers to this element, so that nothing below can
        // reach it through the context.
        ci.ForgetElement(this);
    }
    ReleaseElementGeometry(this, Detail::Renderer(), false);
    // Listeners are not owned; they are told so that they can drop their pointer to this element.
    for (auto& l : st.listeners) l.listener->OnDetach(this);
    st.listeners.clear();
    // Children go first so that they can still see their parent.
    while (!st.children.empty()) st.children.pop_back();
}

const String& Element::GetTagName() const { return state_->tag; }
const String& Element::GetId() const { return state_->id; }
void Element::SetId(const String& id) { SetAttribute("id", Variant(id)); }
Element* Element::GetParentNode() const { return state_->parent; }
ElementDocument* Element::GetOwnerDocument() const { return state_->document; }
Context* Element::GetContext() const { return state_->context; }
Element* Element::GetFirstChild() const { return state_->children.empty() ? nullptr : state_->children.front().get(); }
Element* Element::GetLastChild() const { return state_->children.empty() ? nullptr : state_->children.back().get(); }
Element* Element::GetChild(int index) const {
    return index >= 0 && size_t(index) < state_->children.size() ? state_->children[size_t(index)].get() : nullptr;
}
int Element::GetNumChildren() const { return int(state_->children.size()); }
bool Element::HasChildNodes() const { return !state_->children.empty(); }

// Found by a scan of the parent's list. The loop ends before the last child, which therefore gives
// null. Text nodes count as siblings.
Element* Element::GetNextSibling() const {
    if (!state_->parent) return nullptr;
    auto& sib = S(state_->parent).children;
    for (size_t i = 0; i + 1 < sib.size(); ++i)
        if (sib[i].get() == this) return sib[i + 1].get();
    return nullptr;
}

Element* Element::GetPreviousSibling() const {
    if (!state_->parent) return nullptr;
    auto& sib = S(state_->parent).children;
    for (size_t i = 1; i < sib.size(); ++i)
        if (sib[i].get() == this) return sib[i - 1].get();
    return nullptr;
}

Element* Element::AppendChild(ElementPtr element, bool) { return InsertBefore(std::move(element), nullptr); }

// Takes ownership and returns the plain pointer. On refusal it returns null and the element is
// destroyed with the argument. An element cannot go into itself or its own descendants, which
// would close a loop of owners.
Element* Element::InsertBefore(ElementPtr element, Element* adjacent) {
    if (!element || element.get() == this || element->Contains(this)) return nullptr;
    if (state_->is_text) {
        Log::Message(Log::LT_WARNING, "Cannot append a child to a text node.");
        return nullptr;
    }
    // Checks the whole subtree before anything is changed. With a parent at depth 128, a leaf
    // gives 128 + 1 = 129 and fits, so text can sit in the deepest element; a leaf's parent gives
    // 130 and is refused.
    if (state_->depth + SubtreeHeight(element.get()) > kMaxDepth + 1) {
        Log::Message(Log::LT_ERROR, "Element <%s> would nest deeper than %d levels; not appended.",
                     element->GetTagName().c_str(), kMaxDepth);
        return nullptr;
    }
    Element* raw = element.get();
    ElementState& cs = S(raw);
    cs.parent = this;
    auto& kids = state_->children;
    // An adjacent that is not a child of this element gives end(), so the element is appended.
    auto it = adjacent ? std::find_if(kids.begin(), kids.end(), [&](const ElementPtr& p) { return p.get() == adjacent; })
                       : kids.end();
    const size_t pos = size_t(it - kids.begin());
    if (adjacent) FoldFlowShifts(this);  // pending shifts are kept by index: an append leaves them valid
    kids.insert(it, std::move(element));
    RenumberChildren(this, pos);
    SetOwner(raw, state_->is_document ? static_cast<ElementDocument*>(this) : state_->document, state_->context,
             state_->depth + 1);
    // The call above gave the new child its parent's document. A document must remain its own
    // owner, and its subtree belongs to it, so both are set again.
    if (cs.is_document) S(raw).document = static_cast<ElementDocument*>(raw), SetOwner(raw, static_cast<ElementDocument*>(raw), state_->context, state_->depth + 1);
    MarkSubtreeStyleDirty(raw);
    // Marking the subtree leaves the ancestors unflagged; without this an update starting at the
    // root would not come down to it.
    PropagateSubtreeFlag(raw);
    // The new subtree has no layout yet.
    std::function<void(Element*)> dirty = [&](Element* e) {
        S(e).layout_dirty = true;
        S(e).child_layout_dirty = true;
        S(e).geometry_dirty = true;
        S(e).containing_block = nullptr;
        S(e).has_layout = false;
        S(e).layout_kids.all = true;
        for (auto& c : S(e).children) dirty(c.get());
    };
    dirty(raw);
    InvalidatePositionedLists(raw, state_->is_document ? static_cast<ElementDocument*>(this) : state_->document);
    InvalidatePositions();
    // Given raw so that just the new child is marked for layout and not the whole parent.
    ChildrenChanged(this, raw);
    return raw;
}

// Hands ownership back to the caller, who can insert the element elsewhere or let it be destroyed.
// Null means it was not a child of this element.
ElementPtr Element::RemoveChild(Element* element) {
    auto& kids = state_->children;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const ElementPtr& p) { return p.get() == element; });
    if (it == kids.end()) return nullptr;
    ElementPtr out = std::move(*it);
    const size_t pos = size_t(it - kids.begin());
    FoldFlowShifts(this);
    // The parent's queues must lose the pointer before the child is handed out.
    ForgetChild(this, element);
    kids.erase(it);
    RenumberChildren(this, pos);
    InvalidatePositionedLists(out.get(), state_->is_document ? static_cast<ElementDocument*>(this) : state_->document);
    InvalidatePositions();
    // Must come before SetOwner clears the context below. Otherwise the context could keep
    // pointers into the subtree, whose later destruction would no longer reach it.
    if (state_->context) state_->context->GetImpl().ForgetSubtree(out.get());
    ReleaseElementGeometry(out.get(), Detail::Renderer(), true);
    S(out.get()).parent = nullptr;
    std::function<void(Element*)> detach = [&](Element* d) {
        // A containing block can be an ancestor outside the removed subtree, which may be gone by
        // the time it is read.
        S(d).containing_block = nullptr;
        for (auto& c : S(d).children) detach(c.get());
    };
    detach(out.get());
    // The subtree restarts at depth 0 without a context. Its top keeps being its own document if
    // it is one; other elements end up with none.
    SetOwner(out.get(), S(out.get()).is_document ? static_cast<ElementDocument*>(out.get()) : nullptr, nullptr, 0);
    ChildrenChanged(this);
    return out;
}

// Depth first and in document order: a child is tested before its descendants. The element itself
// is not considered, and with duplicate ids the first one wins.
Element* Element::GetElementById(const String& id) {
    for (auto& c : state_->children) {
        if (S(c.get()).id == id && !S(c.get()).is_text) return c.get();
        if (Element* found = c->GetElementById(id)) return found;
    }
    return nullptr;
}

// Appends to out without clearing it, in document order.
void Element::GetElementsByTagName(ElementList& out, const String& tag) {
    const String t = ToLower(tag);
    for (auto& c : state_->children) {
        if (S(c.get()).tag == t) out.push_back(c.get());
        c->GetElementsByTagName(out, tag);
    }
}

void Element::GetElementsByClassName(ElementList& out, const String& class_name) {
    for (auto& c : state_->children) {
        if (c->IsClassSet(class_name)) out.push_back(c.get());
        c->GetElementsByClassName(out, class_name);
    }
}

Element* Element::QuerySelector(const String& selector) {
    // Collects all matches and takes the first, so the cost is that of a full search.
    ElementList all;
    QuerySelectorAll(all, selector);
    return all.empty() ? nullptr : all.front();
}

// Appends the descendants that match, not this element itself. An invalid selector is logged and
// leaves out unchanged.
void Element::QuerySelectorAll(ElementList& out, const String& selector) {
    Vector<Selector> sels;
    if (!ParseSelectorList(selector, sels)) {
        Log::Message(Log::LT_WARNING, "Invalid selector '%s'.", selector.c_str());
        return;
    }
    std::function<void(Element*)> walk = [&](Element* e) {
        for (auto& c : S(e).children) {
            for (const auto& s : sels)
                if (MatchSelector(s, c.get())) { out.push_back(c.get()); break; }
            walk(c.get());
        }
    };
    walk(this);
}

// An element contains itself; null is contained in nothing.
bool Element::Contains(const Element* element) const {
    for (const Element* e = element; e; e = S(e).parent)
        if (e == this) return true;
    return false;
}

// Attributes.

void Element::SetAttribute(const String& raw_name, const Variant& value) {
    const String name = ToLower(raw_name);
    ElementState& st = *state_;
    const String text = value.Get<String>();
    auto it = st.attributes.find(name);
    // An equal value ends here, which spares a restyle and the OnAttributeChange call.
    if (it != st.attributes.end() && it->second == value) return;
    st.attributes[name] = value;
    if (name == "id") {
        st.id = text;
    } else if (name == "class") {
        st.classes.clear();
        // Splits at white space and drops duplicates: " a  b a " gives a and b. The attribute
        // itself keeps the original text.
        for (size_t i = 0; i < text.size();) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            size_t j = i;
            while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
            if (j > i) {
                String c = text.substr(i, j - i);
                if (std::find(st.classes.begin(), st.classes.end(), c) == st.classes.end()) st.classes.push_back(c);
            }
            i = j;
        }
    } else if (name == "style") {
        st.style_attribute.clear();
        // Relative paths in the style text are resolved against the document's address; a detached
        // element has none, and the base is empty.
        const String base = st.document ? S(st.document).source_url : String();
        ParseDeclarationBlock(text, base, st.style_attribute);
    }
    MarkStyleDirty(this, SheetUsesSiblings(this));
    // Called last, so an override sees the new value and the parsed copies already in place.
    OnAttributeChange(name);
}

Variant* Element::GetAttribute(const String& name) {
    auto it = state_->attributes.find(ToLower(name));
    return it == state_->attributes.end() ? nullptr : &it->second;
}
const Variant* Element::GetAttribute(const String& name) const {
    auto it = state_->attributes.find(ToLower(name));
    return it == state_->attributes.end() ? nullptr : &it->second;
}
bool Element::HasAttribute(const String& name) const { return state_->attributes.count(ToLower(name)) != 0; }

void Element::RemoveAttribute(const String& raw_name) {
    const String name = ToLower(raw_name);
    ElementState& st = *state_;
    if (st.attributes.erase(name) == 0) return;
    if (name == "id") st.id.clear();
    else if (name == "class") st.classes.clear();
    else if (name == "style") st.style_attribute.clear();
    MarkStyleDirty(this, SheetUsesSiblings(this));
    OnAttributeChange(name);
}

const ElementAttributes& Element::GetAttributes() const { return state_->attributes; }

void Element::SetClass(const String& class_name, bool activate) {
    ElementState& st = *state_;
    auto it = std::find(st.classes.begin(), st.classes.end(), class_name);
    // Returns when the class already is as asked, so repeated calls cause no restyle.
    if (activate == (it != st.classes.end()) || class_name.empty()) return;
    if (activate) st.classes.push_back(class_name);
    else st.classes.erase(it);
    // Rebuilds the attribute from the list, so that attribute selectors and GetRML see the same
    // classes.
    String joined;
    for (const String& c : st.classes) joined += (joined.empty() ? "" : " ") + c;
    st.attributes["class"] = Variant(joined);
    MarkStyleDirty(this, SheetUsesSiblings(this));
}

bool Element::IsClassSet(const String& class_name) const {
    return HasClass(*state_, class_name);
}

void Element::SetClassNames(const String& class_names) { SetAttribute("class", Variant(class_names)); }

String Element::GetClassNames() const {
    String joined;
    for (const String& c : state_->classes) joined += (joined.empty() ? "" : " ") + c;
    return joined;
}

// The list is changed first in every case; what differs is how much is restyled. Reach 0 means no
// rule names the pseudo-class, so hovering over plain content costs no style work.
void Element::SetPseudoClass(const String& pseudo_class, bool activate) {
    ElementState& st = *state_;
    auto it = std::find(st.pseudo_classes.begin(), st.pseudo_classes.end(), pseudo_class);
    if (activate == (it != st.pseudo_classes.end())) return;
    if (activate) st.pseudo_classes.push_back(pseudo_class);
    else st.pseudo_classes.erase(it);
    // Hover and active change along the whole ancestor chain: only what a rule names them in is
    // restyled.
    switch (SheetPseudoClassReach(this, pseudo_class)) {
        case 0: break;
        case 1: MarkOwnStyleDirty(this); break;
        default: MarkStyleDirty(this, SheetUsesSiblings(this));
    }
}

bool Element::IsPseudoClassSet(const String& pseudo_class) const {
    const auto& p = state_->pseudo_classes;
    return std::find(p.begin(), p.end(), pseudo_class) != p.end();
}

// Sets a local value. One name can parse to several declarations, each of which replaces an
// earlier one with the same id, so the list holds one entry per property. False means the text did
// not parse, and nothing was changed.
bool Element::SetProperty(const String& name, const String& value) {
    DeclarationList parsed;
    const String base = state_->document ? S(state_->document).source_url : String();
    if (!ParseDeclaration(name, value, false, base, parsed)) return false;
    auto& local = state_->local_properties;
    for (Declaration& d : parsed) {
        auto it = std::find_if(local.begin(), local.end(), [&](const Declaration& x) { return x.id == d.id; });
        if (it != local.end()) *it = std::move(d);
        else local.push_back(std::move(d));
    }
    state_->style_dirty = true;
    state_->subtree_style_dirty = true;
    for (auto& c : state_->children) MarkSubtreeStyleDirty(c.get());  // inherited values may change
    PropagateSubtreeFlag(this);
    return true;
}

void Element::RemoveProperty(const String& name) {
    DeclarationList parsed;
    // The value "inherit" serves just to learn which property ids the name stands for; the parsed
    // value is not used.
    if (!ParseDeclaration(name, "inherit", false, String(), parsed, false)) return;
    auto& local = state_->local_properties;
    for (const Declaration& d : parsed)
        local.erase(std::remove_if(local.begin(), local.end(), [&](const Declaration& x) { return x.id == d.id; }),
                    local.end());
    MarkStyleDirty(this, 0);
}

// Returns the computed value as text, for the properties listed in the switch. Others, unknown
// names and names that stand for several properties give an empty string.
String Element::GetProperty(const String& name) {
    DeclarationList parsed;
    if (!ParseDeclaration(name, "inherit", false, String(), parsed, false) || parsed.size() != 1) return String();
    // Applies pending style changes first, so a property set just before is seen. A detached
    // element returns what its style last held.
    if (state_->context) state_->context->GetImpl().UpdateStylesOnly();
    const ComputedStyle& cs = state_->style;
    Value v;
    switch (parsed[0].id) {
        case PropertyId::Color: v.kind = Value::Kind::Colour; v.colour = cs.color; break;
        case PropertyId::BackgroundColor: v.kind = Value::Kind::Colour; v.colour = cs.background_color; break;
        case PropertyId::Display: v.kind = Value::Kind::Keyword; v.keyword = int(cs.display); break;
        case PropertyId::Position: v.kind = Value::Kind::Keyword; v.keyword = int(cs.position); break;
        case PropertyId::Visibility: v.kind = Value::Kind::Keyword; v.keyword = int(cs.visibility); break;
        case PropertyId::Opacity: v.kind = Value::Kind::Number; v.number = cs.opacity; break;
        case PropertyId::FontSize: v.kind = Value::Kind::Length; v.number = cs.font_size; v.unit = Unit::PX; break;
        case PropertyId::FontWeight: v.kind = Value::Kind::Number; v.number = float(cs.font_weight); break;
        case PropertyId::FontFamily: v.kind = Value::Kind::String; v.string = cs.font_family; break;
        case PropertyId::Width: case PropertyId::Height: {
            const Len& l = parsed[0].id == PropertyId::Width ? cs.width : cs.height;
            // An auto size is reported as a keyword and not as a length; other sizes keep their
            // own unit and are not resolved to pixels.
            if (l.IsAuto()) { v.kind = Value::Kind::Keyword; v.keyword = 0; }
            else { v.kind = Value::Kind::Length; v.number = l.value; v.unit = l.unit; }
            break;
        }
        default: return String();
    }
    return ValueToString(parsed[0].id, v);
}

void Element::SetInnerRML(const String& rml) {
    ElementState& st = *state_;
    if (st.is_text) return;
    if (!st.children.empty()) {
        // Drop all children at once: one structural change instead of one per child.
        Vector<ElementPtr> old;
        // The queues point at the children about to go, and clearing them touches those children,
        // so this comes before the swap.
        ClearStyleKids(st);
        ClearLayoutKids(st);
        st.flow_shifts.clear();
        // From here on the element is already empty, so the calls below see a consistent tree
        // while the old children still exist.
        old.swap(st.children);
        for (ElementPtr& c : old) {
            if (st.context) st.context->GetImpl().ForgetSubtree(c.get());
            ReleaseElementGeometry(c.get(), Detail::Renderer(), true);
        }
        // Set without looking at the old styles, unlike in InvalidatePositionedLists: one rebuild
        // is cheaper to reason about than a walk of each child.
        if (ElementDocument* d = st.is_document ? static_cast<ElementDocument*>(this) : st.document) S(d).out_of_flow_dirty = true;
        InvalidatePositions();
        InvalidateStacking();
        ChildrenChanged(this);
        // Destroyed last, when neither the context nor the queues refer to them.
        old.clear();
    }
    ElementDocument* doc = st.is_document ? static_cast<ElementDocument*>(this) : st.document;
    // An empty text is the way to clear an element: the children are gone and there is nothing to
    // build.
    if (rml.empty()) return;
    if (rml.size() > kMaxDocumentBytes) {
        Log::Message(Log::LT_ERROR, "Inner RML larger than %zu bytes; ignored.", kMaxDocumentBytes);
        return;
    }
    LogBudget log_budget(kMaxLogLinesPerLoad);
    const String source = doc ? S(doc).source_url + " (inner RML)" : String("[inner RML]");
    auto tree = ParseXml(rml, source, true);
    ExpandInnerTemplates(doc, *tree, source);
    int budget = kMaxElementsPerDocument;
    if (doc) {
        auto* select = dynamic_cast<ElementFormControlSelect*>(this);
        if (select) select->Arrange();
        BuildElements(select ? select->OptionList() : this, *tree, doc, budget);
        if (select) select->Arrange();
    } else {
        // A detached element still gets children; they are adopted with it later.
        ElementDocument scratch(nullptr, "body");
        BuildElements(this, *tree, &scratch, budget);
    }
}

// Parses the text without building anything, so that a caller can learn the cost of SetInnerRML
// beforehand. It must follow the skip rules of BuildElements, or the two would disagree.
int Element::CountInnerRMLNodes(const String& rml) const {
    if (state_->is_text || rml.empty() || rml.size() > kMaxDocumentBytes) return 0;
    // With 0 lines each message is dropped, and report = false leaves out the closing count as
    // well.
    LogBudget quiet(0, false);  // SetInnerRML reports what the markup holds
    const auto tree = ParseXml(rml, "[inner RML]", true);
    // As BuildElements: empty text and the parser's root build nothing, elements nested too deep
    // are skipped, a text area keeps its content as its value, and one markup builds at most
    // the element budget.
    int nodes = 0;
    std::function<void(const XmlNode&, int)> walk = [&](const XmlNode& n, int parent_depth) {
        for (const auto& c : n.children) {
            if (nodes >= kMaxElementsPerDocument) return;
            if (c->tag.empty()) {
                nodes += c->text.empty() ? 0 : 1;
                continue;
            }
            if (c->tag == "#root" || parent_depth >= kMaxDepth) continue;
            ++nodes;
            if (c->tag != "textarea") walk(*c, parent_depth + 1);
        }
    };
    // Starts from this element's depth, so markup that would nest too deep at this place is not
    // counted.
    walk(*tree, state_->depth);
    return nodes;
}

// Appends to content, so the recursion shares one string. Text and attribute values are escaped
// again, so that "<" in a text does not read back as a tag. An element without children is written
// as "<br />".
void Element::GetRML(String& content) const {
    const ElementState& st = *state_;
    if (st.is_text) { content += EscapeText(st.text); return; }
    content += "<" + st.tag;
    for (const auto& [k, v] : st.attributes) content += " " + k + "=\"" + EscapeText(v.Get<String>()) + "\"";
    if (st.children.empty()) { content += " />"; return; }
    content += ">";
    for (const auto& c : st.children) c->GetRML(content);
    content += "</" + st.tag + ">";
}

String Element::GetInnerRML() const {
    String out;
    for (const auto& c : state_->children) c->GetRML(out);
    return out;
}

bool Element::IsTextNode() const { return state_->is_text; }
const String& Element::GetText() const { return state_->text; }
// Works on text nodes only and ignores an equal text. Layout is marked but style is not, since the
// text has no influence on which rules match.
void Element::SetText(const String& text) {
    if (!state_->is_text || state_->text == text) return;
    state_->text = text;
    MarkLayoutDirty(this);
}

// Layout results.

static void EnsureLayout(Element* e) {
    if (Context* c = S(e).context) c->GetImpl().UpdateLayoutOnly();
}

// The position starts as the corner of the border box. Edges are indexed 0 top, 1 right, 2 bottom,
// 3 left. With the border box at x = 100, a left border of 2 and a left padding of 10, the padding
// area starts at 102 and the content at 112.
Vector2f Element::GetAbsoluteOffset(BoxArea area) {
    EnsureLayout(this);
    const ElementState& st = *state_;
    Vector2f p = AbsolutePosition(this);
    const BoxModel& b = st.box;
    switch (area) {
        case BoxArea::Margin: p -= Vector2f(b.margin[3], b.margin[0]); break;
        case BoxArea::Border: break;
        case BoxArea::Padding: p += Vector2f(b.border[3], b.border[0]); break;
        case BoxArea::Content: p += Vector2f(b.border[3] + b.padding[3], b.border[0] + b.padding[0]); break;
    }
    return p;
}

Vector2f Element::GetRelativeOffset(BoxArea area) {
    Vector2f p = GetAbsoluteOffset(area);
    // Measured from the parent's border corner, whichever area is asked for on this element.
    if (state_->parent) p -= state_->parent->GetAbsoluteOffset(BoxArea::Border);
    return p;
}

Vector2f Element::GetBoxSize(BoxArea area) {
    EnsureLayout(this);
    const BoxModel& b = state_->box;
    switch (area) {
        case BoxArea::Margin: return {b.MarginWidth(), b.MarginHeight()};
        case BoxArea::Border: return {b.BorderWidth(), b.BorderHeight()};
        // Padding is added on both sides: a content width of 200 with 10 left and 10 right gives
        // 220. Borders are left out, which is what separates client sizes from offset sizes.
        case BoxArea::Padding: return {b.content.x + b.padding[1] + b.padding[3], b.content.y + b.padding[0] + b.padding[2]};
        case BoxArea::Content: return b.content;
    }
    return b.content;
}

float Element::GetOffsetLeft() { return GetRelativeOffset().x; }
float Element::GetOffsetTop() { return GetRelativeOffset().y; }
float Element::GetOffsetWidth() { return GetBoxSize(BoxArea::Border).x; }
float Element::GetOffsetHeight() { return GetBoxSize(BoxArea::Border).y; }
float Element::GetClientWidth() { return GetBoxSize(BoxArea::Padding).x; }
float Element::GetClientHeight() { return GetBoxSize(BoxArea::Padding).y; }

// A hidden ancestor or a document not shown hides everything in it, so the whole chain is walked.
// The visibility property is read from this element alone. Styles are taken as last computed,
// without an update.
bool Element::IsVisible() const {
    for (const Element* e = this; e; e = S(e).parent) {
        if (S(e).style.display == Display::None) return false;
        if (S(e).is_document && !S(e).shown) return false;
    }
    return state_->style.visibility == Visibility::Visible;
}

float Element::GetScrollTop() { return state_->scroll.y; }
float Element::GetScrollLeft() { return state_->scroll.x; }
// At least the client width, so content smaller than the box leaves no room to scroll.
float Element::GetScrollWidth() { EnsureLayout(this); return std::max(ScrollSizeOf(this).x, GetClientWidth()); }
float Element::GetScrollHeight() { EnsureLayout(this); return std::max(ScrollSizeOf(this).y, GetClientHeight()); }

void Element::SetScrollTop(float value) {
    // With a scroll height of 500 and a client height of 200 the limit is 300: 400 becomes 300 and
    // -5 becomes 0. The max with 0 keeps the range valid for clamp. Reading the heights brings the
    // layout up to date first.
    const float max = std::max(0.f, GetScrollHeight() - GetClientHeight());
    const float v = std::clamp(value, 0.f, max);
    if (v == state_->scroll.y) return;
    state_->scroll.y = v;
    // Scrolling moves positions only, so no layout is marked.
    InvalidatePositions();
}

void Element::SetScrollLeft(float value) {
    const float max = std::max(0.f, GetScrollWidth() - GetClientWidth());
    const float v = std::clamp(value, 0.f, max);
    if (v == state_->scroll.x) return;
    state_->scroll.x = v;
    InvalidatePositions();
}

// Events.

void Element::AddEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    if (!listener) return;
    state_->listeners.push_back({event, listener, in_capture_phase});
    listener->OnAttach(this);
}

void Element::RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    auto& l = state_->listeners;
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (it->event == event && it->listener == listener && it->capture == in_capture_phase) {
            // Erased before the call, so a listener that deletes itself in OnDetach leaves no
            // entry behind. One call removes one entry, and the event name and phase must both
            // match.
            l.erase(it);
            listener->OnDetach(this);
            return;
        }
    }
}

void Element::ProcessDefaultAction(Event& event) { Detail::ScrollDefaultAction(this, event); }
void Element::OnAttributeChange(const String&) {}
void Element::OnRender(RenderInterface*) {}

// ---------------------------------------------------------------------------------------------
// ElementDocument

ElementDocument::ElementDocument(Context* context, const String& tag) : Element(tag) {
    state_->is_document = true;
    // A document is its own owner, so lookups through the document pointer work on it as on its
    // elements.
    state_->document = this;
    state_->context = context;
}

ElementDocument::~ElementDocument() {
    // Children first, while the document state is still whole.
    while (!state_->children.empty()) state_->children.pop_back();
    // Follows the children, so the textures outlive the elements that showed them. The address
    // serves as a key in the image cache.
    Detail::ReleaseDocumentImages(this);
}

void ElementDocument::Show(ModalFlag modal_flag, FocusFlag focus_flag, ScrollFlag) {
    // A modal document takes the pointer and keeps the focus while shown; Keep leaves it as it was.
    if (modal_flag != ModalFlag::Keep) state_->modal = modal_flag == ModalFlag::Modal;
    if (!state_->shown) {
        // Set before the event, so a listener finds the document shown. Calling Show again sends
        // no event but still applies the modal and focus flags.
        state_->shown = true;
        InvalidatePositions();
        DispatchEvent("show", Dictionary(), false);
    }
    // The focus: None leaves it where it is; Keep leaves it on an element of this document, else
    // the document takes it; Auto gives it to the first element with autofocus, else the document.
    if (focus_flag == FocusFlag::None || !state_->shown || !state_->context) return;
    if (focus_flag == FocusFlag::Keep) {
        Element* focus = state_->context->GetFocusElement();
        if (focus && focus->GetOwnerDocument() == this) return;
    }
    if (focus_flag == FocusFlag::Auto) {
        ElementList all;
        QuerySelectorAll(all, "[autofocus]");
        // Tried in document order until one accepts the focus; if none does, the document takes it
        // below.
        for (Element* e : all)
            if (e->Focus()) return;
    }
    Focus();
}

// The modal flag is left alone, so showing again with Keep restores it; IsModal tests both flags
// for this reason.
void ElementDocument::Hide() {
    if (!state_->shown) return;
    state_->shown = false;
    DispatchEvent("hide", Dictionary(), false);
}

void ElementDocument::Close() {
    if (state_->context) state_->context->UnloadDocument(this);
}

bool ElementDocument::IsShown() const { return state_->shown; }
bool ElementDocument::IsModal() const { return state_->shown && state_->modal; }
const String& ElementDocument::GetTitle() const { return state_->title; }
void ElementDocument::SetTitle(const String& title) { state_->title = title; }
const String& ElementDocument::GetSourceURL() const { return state_->source_url; }

// The element belongs to the caller and has a document but no parent or context until it is
// inserted.
ElementPtr ElementDocument::CreateElement(const String& name) {
    ElementPtr e = Detail::MakeElement(name);
    S(e.get()).document = this;
    return e;
}

// The text is taken literally and not parsed as markup; the is_text flag, not the tag, is what
// makes it a text node.
ElementPtr ElementDocument::CreateTextNode(const String& text) {
    ElementPtr e = std::make_unique<Element>("#text");
    S(e.get()).is_text = true;
    S(e.get()).text = text;
    S(e.get()).document = this;
    return e;
}

void ElementDocument::PullToFront() {
    if (state_->context) state_->context->GetImpl().PullToFront(this);
}

}  // namespace Rml
