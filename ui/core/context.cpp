// Contexts: document loading, update and rendering.
#include <algorithm>
#include <optional>

#include "ui/core/context_impl.hpp"
#include "ui/dom/markup.hpp"
#include "ui/dom/templates.hpp"
#include "ui/layout/layout.hpp"
#include "ui/render/render.hpp"
#include "ui/text/font.hpp"

namespace Rml {

using namespace Detail;

// Sets up an empty context around a "#root" element that will own every document. A null render
// interface is allowed: Render() and GetRenderInterface() then fall back to the global one.
Context::Context(const String& name, Vector2i dimensions, RenderInterface* ri, TextInputHandler* tih)
    : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->name = name;
    impl_->dimensions = dimensions;
    impl_->render_interface = ri;
    impl_->text_input_handler = tih;
    impl_->root = std::make_unique<Element>("#root");
    S(impl_->root.get()).context = this;
    S(impl_->root.get()).style.display = Display::Block;
}

// Tears documents down directly, front child last in the list first, without queuing them or
// dispatching "unload" here as ReleaseUnloadedDocuments() does.
Context::~Context() {
    // Documents hold pointers to their sheets; remove the documents first.
    auto& kids = S(impl_->root.get()).children;
    while (!kids.empty()) {
        // Geometry is released while the element still exists, because the call needs the element
        // to find it.
        ReleaseElementGeometry(kids.back().get(), Detail::Renderer(), true);
        kids.pop_back();
    }
    impl_->sheets.clear();
}

const String& Context::GetName() const { return impl_->name; }

void Context::SetDimensions(Vector2i dimensions) {
    if (dimensions == impl_->dimensions) return;
    impl_->dimensions = dimensions;
    // Nothing is restyled here. The flag makes the next UpdateStylesOnly() mark the whole tree, so
    // several changes between two updates cost one full pass.
    impl_->all_dirty = true;
}

Vector2i Context::GetDimensions() const { return impl_->dimensions; }

void Context::SetDensityIndependentPixelRatio(float ratio) {
    // Written as !(ratio > 0) so that NaN is refused along with zero and negative values; ratio <=
    // 0 would let NaN through.
    if (!(ratio > 0) || ratio == impl_->dp_ratio) return;
    impl_->dp_ratio = ratio;
    impl_->all_dirty = true;
}

float Context::GetDensityIndependentPixelRatio() const { return impl_->dp_ratio; }

ElementDocument* Context::LoadDocument(const String& path) {
    String text;
    bool too_large = false;
    if (!LoadFileText(path, text, kMaxDocumentBytes, &too_large)) {
        if (too_large)
            Log::Message(Log::LT_ERROR, "Document '%s' is larger than %zu bytes; not loaded.", path.c_str(), kMaxDocumentBytes);
        else
            Log::Message(Log::LT_ERROR, "Failed to load document '%s'.", path.c_str());
        return nullptr;
    }
    // The path goes along as the source URL, which is the base that relative template and style
    // sheet links are joined to.
    return LoadDocumentFromMemory(text, path);
}

namespace {

// Looks at direct children only and returns the first match; the node stays owned by its parent.
XmlNode* FindChild(const XmlNode& n, const String& tag) {
    for (const auto& c : n.children)
        if (c->tag == tag) return c.get();
    return nullptr;
}

// Joins the direct text children, which are the nodes with an empty tag. Text inside nested
// elements is left out.
String NodeText(const XmlNode& n) {
    String s;
    for (const auto& c : n.children)
        if (c->tag.empty()) s += c->text;
    return s;
}

// A missing attribute and an empty one both give an empty string, so callers cannot tell them
// apart.
String Attribute(const XmlNode& n, const String& name) {
    for (const auto& [k, v] : n.attributes)
        if (k == name) return v;
    return String();
}

String LinkType(const XmlNode& link) { return ToLower(Attribute(link, "type")); }

// The <link type="text/rcss"> and <style> sheets of a head, in the order written; paths are
// relative to base.
void AddSheets(const XmlNode& head, const String& base, StyleSheet& sheet) {
    for (const auto& c : head.children) {
        if (c->tag == "link") {
            const String type = LinkType(*c);
            // Other link types are passed over; "text/template" links are handled by
            // LoadDocumentFromMemory() before this runs.
            if (type != "text/rcss" && type != "text/css") continue;
            const String joined = JoinPath(base, Attribute(*c, "href"));
            String css;
            bool too_large = false;
            if (!LoadFileText(joined, css, kMaxStyleSheetBytes, &too_large)) {
                if (too_large)
                    Log::Message(Log::LT_ERROR, "Style sheet %s is larger than %zu bytes; ignored.", joined.c_str(), kMaxStyleSheetBytes);
                else
                    Log::Message(Log::LT_ERROR, "Failed to load style sheet '%s' of '%s'; skipped.", joined.c_str(), base.c_str());
                // A sheet that cannot be read costs only its own rules: the loop goes on and the
                // document still loads.
                continue;
            }
            StyleSheet linked;
            // A linked sheet is parsed under its own path, an inline one under the path of the
            // document or template that holds it.
            linked.Parse(css, joined);
            sheet.Append(linked);
        } else if (c->tag == "style") {
            StyleSheet inline_sheet;
            inline_sheet.Parse(NodeText(*c), base);
            sheet.Append(inline_sheet);
        }
    }
}

}  // namespace

// Parses the markup, merges templates into the body, gathers the sheets, then builds the elements
// under a new document and fires "load". The failures up to the body check return null before the
// context has been changed.
ElementDocument* Context::LoadDocumentFromMemory(const String& rml, const String& source_url) {
    std::optional<LogBudget> log_budget;  // ends before the load event's listeners run
    log_budget.emplace(kMaxLogLinesPerLoad);
    // Checked here as well as in LoadDocument(), since callers can pass text that never came
    // through a file.
    if (rml.size() > kMaxDocumentBytes) {
        Log::Message(Log::LT_ERROR, "Document '%s' is larger than %zu bytes; not loaded.", source_url.c_str(), kMaxDocumentBytes);
        return nullptr;
    }
    // The tree owns the nodes that top, head and body point into, so it has to live until
    // BuildElements() is done.
    auto tree = ParseXml(rml, source_url, false);
    XmlNode* top = FindChild(*tree, "rml");
    if (!top) {
        // Tolerate a document without the rml wrapper when it has a body.
        if (FindChild(*tree, "body")) top = tree.get();
        else {
            Log::Message(Log::LT_ERROR, "Document '%s' has no <rml> element; not loaded.", source_url.c_str());
            return nullptr;
        }
    }
    const XmlNode* head = FindChild(*top, "head");
    XmlNode* body = FindChild(*top, "body");
    if (!body) {
        Log::Message(Log::LT_ERROR, "Document '%s' has no <body> element; not loaded.", source_url.c_str());
        return nullptr;
    }

    auto sheet = std::make_unique<StyleSheet>();
    sheet->Append(DefaultStyleSheet());
    String title;
    // Shared ownership lets the set move into the document's state below while the templates
    // reference and the Template pointers taken from it stay valid: only the handle moves, not the
    // set.
    auto template_set = std::make_shared<TemplateSet>();
    TemplateSet& templates = *template_set;
    if (head) {
        int template_links = 0;
        for (const auto& c : head->children) {
            // With several titles the last one wins. The template counter rises only for template
            // links and keeps rising past the limit without loading, so the message below can give
            // the full number.
            if (c->tag == "title") title = Trim(NodeText(*c));
            else if (c->tag == "link" && LinkType(*c) == "text/template" && ++template_links <= kMaxTemplatesPerDocument)
                templates.Load(JoinPath(source_url, Attribute(*c, "href")), source_url);
        }
        if (template_links > kMaxTemplatesPerDocument)
            Log::Message(Log::LT_ERROR, "Document '%s' links %d templates; the ones after the first %d are skipped.", source_url.c_str(),
                         template_links, kMaxTemplatesPerDocument);
    }
    // Looked up before the merge, while body is still the document's own node; body may point to
    // the merged tree afterwards.
    const Template* body_template = templates.Find(Attribute(*body, "template"));
    std::unique_ptr<XmlNode> merged;
    // The merged tree is held in a variable of the whole function because body points into it
    // until the elements are built.
    if (const String name = Attribute(*body, "template"); !name.empty()) merged = templates.ApplyToBody(*body, name, source_url);
    if (merged) body = merged.get();
    // Runs on the merged body, so markup that came in with the body template is expanded too.
    const Vector<const Template*> used = templates.Expand(*body, source_url);
    // A body template's sheets come first, then those of the templates used in the body, then
    // the document's own in the order written.
    if (body_template && body_template->head) AddSheets(*body_template->head, body_template->path, *sheet);
    // The body template is skipped here because its sheets were already added above; otherwise
    // they would be appended twice.
    for (const Template* t : used)
        if (t != body_template && t->head) AddSheets(*t->head, t->path, *sheet);
    if (head) AddSheets(*head, source_url, *sheet);
    CheckDataBindings(*body, source_url);

    auto doc_ptr = std::make_unique<ElementDocument>(this, "body");
    ElementDocument* doc = doc_ptr.get();
    ElementState& ds = S(doc);
    ds.source_url = source_url;
    ds.title = title;
    // The document keeps a bare pointer. The sheet itself is owned by impl_->sheets under the
    // document's key and must outlive the element.
    ds.style_sheet = sheet.get();
    ds.templates = std::move(template_set);
    if (body_template) ds.template_sheets.insert(body_template);
    ds.template_sheets.insert(used.begin(), used.end());
    impl_->sheets[doc] = std::move(sheet);
    for (const auto& [k, v] : body->attributes) doc->SetAttribute(k, Variant(v));
    Element* added = impl_->root->AppendChild(std::move(doc_ptr));
    if (!added) {
        // The document was not added, so its sheet entry goes too; doc serves only as a map key
        // here.
        impl_->sheets.erase(doc);
        return nullptr;
    }
    int budget = kMaxElementsPerDocument;
    BuildElements(doc, *body, doc, budget);
    // The end of order is the front, so a new document is drawn over the earlier ones. It is
    // listed before "load" fires, so listeners can already find it through GetDocument().
    impl_->order.push_back(doc);
    log_budget.reset();
    doc->DispatchEvent("load", Dictionary(), false);
    return doc;
}

// Makes an empty document with the default sheet only; unlike loading, it fires no "load" event.
ElementDocument* Context::CreateDocument(const String& tag) {
    auto doc_ptr = std::make_unique<ElementDocument>(this, tag);
    ElementDocument* doc = doc_ptr.get();
    auto sheet = std::make_unique<StyleSheet>();
    sheet->Append(DefaultStyleSheet());
    S(doc).style_sheet = sheet.get();
    impl_->sheets[doc] = std::move(sheet);
    impl_->root->AppendChild(std::move(doc_ptr));
    impl_->order.push_back(doc);
    return doc;
}

// Hides the document at once but only queues its destruction, which happens in
// ReleaseUnloadedDocuments(). A null document or one of another context is ignored, and a repeated
// call does not queue it twice.
void Context::UnloadDocument(ElementDocument* document) {
    if (!document || S(document).context != this) return;
    auto& p = impl_->pending_unload;
    if (std::find(p.begin(), p.end(), document) == p.end()) p.push_back(document);
    document->Hide();
}

void Context::UnloadAllDocuments() {
    for (ElementDocument* d : impl_->order) UnloadDocument(d);
}

int Context::GetNumDocuments() const { return int(impl_->order.size()); }
// Index 0 is the backmost document: with three documents, 2 is the front one and 3 or -1 gives
// null.
ElementDocument* Context::GetDocument(int index) {
    return index >= 0 && size_t(index) < impl_->order.size() ? impl_->order[size_t(index)] : nullptr;
}
// If several documents share an id, the one furthest back is returned.
ElementDocument* Context::GetDocument(const String& id) {
    for (ElementDocument* d : impl_->order)
        if (d->GetId() == id) return d;
    return nullptr;
}
Element* Context::GetRootElement() { return impl_->root.get(); }

// With order A, B, C, pulling A gives B, C, A. A document no longer in the list is not put back.
void Context::Impl::PullToFront(ElementDocument* doc) {
    auto it = std::find(order.begin(), order.end(), doc);
    if (it == order.end()) return;
    order.erase(it);
    order.push_back(doc);
}

namespace {

StyleContext MakeStyleContext(const Context::Impl& ci) {
    StyleContext sc;
    sc.viewport = {float(ci.dimensions.x), float(ci.dimensions.y)};
    sc.dp_ratio = ci.dp_ratio;
    sc.time = ci.frame_time;
    return sc;
}

// Sets the element's own flags and the descendant flags at every level, so that no clean ancestor
// hides a stale element from the later style and layout passes.
void MarkAll(Element* e) {
    ElementState& st = S(e);
    st.style_dirty = st.subtree_style_dirty = true;
    st.layout_dirty = st.child_layout_dirty = true;
    st.style_kids.all = st.layout_kids.all = true;
    st.geometry_dirty = true;
    st.intrinsic_min = st.intrinsic_max = -1;
    for (auto& c : st.children) MarkAll(c.get());
}

}  // namespace

void Context::Impl::UpdateStylesOnly() {
    // During layout this returns at once, so code reached from LayoutDocument() cannot restart
    // styling on a tree being laid out.
    if (in_update) return;
    if (all_dirty) {
        MarkAll(root.get());
        all_dirty = false;
    }
    const int64_t work_before = style_work_left;
    stats.elements_restyled += UpdateStyles(root.get(), MakeStyleContext(*this), style_work_left);
    // UpdateStyles() lowers style_work_left as it works, so the difference is what this pass
    // spent: 1000 before and 400 after adds 600. Figures add up because several passes can run
    // between two updates.
    stats.style_work += work_before - style_work_left;
}

void Context::Impl::UpdateLayoutOnly() {
    if (in_update) return;
    // Must come before in_update is set, since UpdateStylesOnly() does nothing while that flag is
    // true.
    UpdateStylesOnly();
    in_update = true;
    const Vector2f viewport{float(dimensions.x), float(dimensions.y)};
    bool ran = false;
    for (ElementDocument* doc : order) {
        ElementState& ds = S(doc);
        // A document is skipped only if it has a layout and neither it nor a descendant is dirty;
        // a new one is laid out whatever its flags say.
        if (!ds.layout_dirty && !ds.child_layout_dirty && ds.has_layout) continue;
        LayoutStats ls;
        LayoutDocument(doc, viewport, ls);
        stats.elements_laid_out += ls.laid_out;
        stats.layout_cache_hits += ls.cache_hits;
        ran = true;
    }
    // Done once after the loop, and only when some document was laid out.
    if (ran) InvalidatePositions();
    stats.layout_ran = stats.layout_ran || ran;
    in_update = false;
}

void Context::ReleaseUnloadedDocuments() {
    auto& p = impl_->pending_unload;
    // The queue is read afresh each turn, because an "unload" listener may close further
    // documents; those are released in this same call.
    while (!p.empty()) {
        ElementDocument* doc = p.front();
        p.erase(p.begin());
        auto& order = impl_->order;
        // Taken out of order before the event, so listeners no longer find the closing document
        // through GetDocument().
        order.erase(std::remove(order.begin(), order.end(), doc), order.end());
        doc->DispatchEvent("unload", Dictionary(), false);
        // An unload listener may have closed the document again.
        p.erase(std::remove(p.begin(), p.end(), doc), p.end());
        order.erase(std::remove(order.begin(), order.end(), doc), order.end());
        // RemoveChild() hands back ownership, and the reset destroys the document while its sheet
        // still exists. The sheet is erased after that because the document points to it.
        ElementPtr owned = impl_->root->RemoveChild(doc);
        owned.reset();
        impl_->sheets.erase(doc);
    }
    // The faces only closed documents named go with them (a sheet of a document that was never
    // added lets go of its faces too).
    ReleaseUnheldFontFaces();
}

bool Context::Update() {
    // Goes first so that closed documents are not restyled or laid out, and their work does not
    // count in the new statistics.
    ReleaseUnloadedDocuments();
    impl_->stats = UpdateStatistics();
    // A change that restyles more than one update may spend goes on in the next ones.
    impl_->style_work_left = kMaxStyleWorkPerUpdate;
    // The frame clock moves the running transitions and animations on.
    if (SystemInterface* system = Detail::System()) impl_->frame_time = system->GetElapsedTime();
    Vector<Element*> animating;
    // The list is emptied before restyling, so elements can be added to it without disturbing the
    // loop below. One that is not added again drops out and is no longer restyled every update.
    animating.swap(impl_->animating);
    for (Element* e : animating) MarkOwnStyleDirty(e);
    impl_->UpdateLayoutOnly();
    return true;
}

bool Context::Render() {
    RenderInterface* ri = impl_->render_interface ? impl_->render_interface : Detail::Renderer();
    if (!ri) return false;
    // Picks up changes made since the last Update(). The style allowance is not refilled here, so
    // this pass spends what that update left over and adds to its statistics.
    impl_->UpdateLayoutOnly();
    // Order runs back to front, so later documents are drawn over earlier ones.
    for (ElementDocument* doc : impl_->order)
        if (S(doc).shown) RenderDocument(doc, ri, impl_->dimensions);
    FontEngine::Get().EndFrame(ri);
    return true;
}

void Context::AddEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    impl_->root->AddEventListener(event, listener, in_capture_phase);
}

void Context::RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    impl_->root->RemoveEventListener(event, listener, in_capture_phase);
}

Element* Context::GetHoverElement() { return impl_->hover; }
Element* Context::GetFocusElement() { return impl_->focus; }
RenderInterface* Context::GetRenderInterface() const {
    return impl_->render_interface ? impl_->render_interface : Detail::Renderer();
}
TextInputHandler* Context::GetTextInputHandler() const { return impl_->text_input_handler; }
const UpdateStatistics& Context::GetLastUpdateStatistics() const { return impl_->stats; }

}  // namespace Rml
