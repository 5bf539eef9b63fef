// Templates and the data-binding check.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "ui/dom/templates.hpp"
#include "ui/core/globals.hpp"
#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

namespace {

const String* AttributeOf(const XmlNode& n, const String& name) {
    for (const auto& [k, v] : n.attributes)
        if (k == name) return &v;
    return nullptr;
}

const XmlNode* ChildTagged(const XmlNode& n, const String& tag) {
    for (const auto& c : n.children)
        if (c->tag == tag) return c.get();
    return nullptr;
}

XmlNode* FindById(XmlNode& n, const String& id) {
    for (auto& c : n.children) {
        if (c->tag.empty()) continue;
        if (const String* v = AttributeOf(*c, "id"); v && *v == id) return c.get();
        if (XmlNode* found = FindById(*c, id)) return found;
    }
    return nullptr;
}

// A copy of the node without the descendants `skip` names.
std::unique_ptr<XmlNode> CloneExcept(const XmlNode& node, int& budget, const std::function<bool(const XmlNode&)>& skip) {
    if (--budget < 0) return nullptr;
    auto copy = std::make_unique<XmlNode>();
    copy->tag = node.tag;
    copy->text = node.text;
    copy->attributes = node.attributes;
    copy->line = node.line;
    for (const auto& c : node.children) {
        if (skip(*c)) continue;
        auto child = CloneExcept(*c, budget, skip);
        if (!child) break;
        copy->children.push_back(std::move(child));
    }
    return copy;
}

// The template body's nodes with `content` moved into its content element (at the end of the
// body when the template names none or it is missing), without the <template src> elements
// `skip` names (each would be refused at once: copying them first made a template that names
// itself many times cost the square of that count).
std::unique_ptr<XmlNode> Instantiate(const Template& t, Vector<std::unique_ptr<XmlNode>> content, int& budget,
                                     const std::function<bool(const XmlNode&)>& skip) {
    auto copy = CloneExcept(*t.body, budget, skip);
    if (!copy) return nullptr;
    XmlNode* target = t.content_id.empty() ? nullptr : FindById(*copy, t.content_id);
    if (!target) target = copy.get();
    for (auto& c : content) target->children.push_back(std::move(c));
    return copy;
}

}  // namespace

std::unique_ptr<XmlNode> CloneNode(const XmlNode& node, int& budget) {
    if (--budget < 0) return nullptr;
    auto copy = std::make_unique<XmlNode>();
    copy->tag = node.tag;
    copy->text = node.text;
    copy->attributes = node.attributes;
    copy->line = node.line;
    for (const auto& c : node.children) {
        auto child = CloneNode(*c, budget);
        if (!child) break;
        copy->children.push_back(std::move(child));
    }
    return copy;
}

bool TemplateSet::Load(const String& path, const String& document) {
    if (auto known = paths_.find(path); known != paths_.end()) return known->second;
    if (paths_.size() >= size_t(kMaxTemplatesPerDocument)) {
        Log::Message(Log::LT_ERROR, "Template '%s' of '%s': more than %d template files; skipped.", path.c_str(), document.c_str(),
                     kMaxTemplatesPerDocument);
        return false;
    }
    paths_[path] = false;
    String text;
    bool too_large = false;
    if (!LoadFileText(path, text, kMaxDocumentBytes, &too_large)) {
        Log::Message(Log::LT_ERROR, "Template '%s' of '%s' %s; skipped.", path.c_str(), document.c_str(),
                     too_large ? "is too large" : "could not be read");
        return false;
    }
    Template t;
    t.tree = ParseXml(text, path, false);
    t.path = path;
    const XmlNode* node = ChildTagged(*t.tree, "template");
    const String* name = node ? AttributeOf(*node, "name") : nullptr;
    if (!name || name->empty()) {
        Log::Message(Log::LT_ERROR, "Template file '%s' has no <template name=\"...\"> element; skipped.", path.c_str());
        return false;
    }
    t.body = ChildTagged(*node, "body");
    if (!t.body) {
        Log::Message(Log::LT_ERROR, "Template '%s' in '%s' has no <body>; skipped.", name->c_str(), path.c_str());
        return false;
    }
    t.head = ChildTagged(*node, "head");
    t.name = *name;
    if (const String* content = AttributeOf(*node, "content")) t.content_id = *content;
    // Templates the template links, relative to it; read from its tree before it is stored, as a
    // linked file may hold a template of the same name that replaces this one (and its tree).
    Vector<String> links;
    if (t.head)
        for (const auto& c : t.head->children) {
            const String* type = c->tag == "link" ? AttributeOf(*c, "type") : nullptr;
            const String* href = AttributeOf(*c, "href");
            if (type && href && ToLower(*type) == "text/template") links.push_back(JoinPath(path, *href));
        }
    const String key = *name;
    templates_[key] = std::move(t);
    paths_[path] = true;
    for (const String& link : links) Load(link, path);
    return true;
}

const Template* TemplateSet::Find(const String& name) const {
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : &it->second;
}

std::unique_ptr<XmlNode> TemplateSet::ApplyToBody(const XmlNode& body, const String& name, const String& source) const {
    const Template* t = Find(name);
    if (!t) {
        Log::ParseError(source, body.line, "Template '%s' of <body> is not loaded (link it with type=\"text/template\"); the body is used as written.",
                        name.c_str());
        return nullptr;
    }
    int budget = kMaxParsedNodes;
    Vector<std::unique_ptr<XmlNode>> content;
    for (const auto& c : body.children)
        if (auto copy = CloneNode(*c, budget)) content.push_back(std::move(copy));
    auto merged = Instantiate(*t, std::move(content), budget, [](const XmlNode&) { return false; });
    if (!merged) return nullptr;
    // The template body's attributes first; the document's own win.
    for (const auto& attribute : body.attributes) {
        const String& name = attribute.first;
        if (name == "template") continue;
        auto it = std::find_if(merged->attributes.begin(), merged->attributes.end(), [&](const auto& a) { return a.first == name; });
        if (it != merged->attributes.end()) it->second = attribute.second;
        else merged->attributes.push_back(attribute);
    }
    return merged;
}

Vector<const Template*> TemplateSet::Expand(XmlNode& node, const String& source) const {
    // Each use copies its template: a few bytes naming a template stand for all its nodes, so
    // the copies together get the document's node budget, not what one markup text may hold.
    Expansion x{kMaxTemplateNodes, {}, {}, false};
    Expand(node, source, x);
    return x.used;
}

void TemplateSet::Expand(XmlNode& node, const String& source, Expansion& x) const {
    // The children are rebuilt in one pass, each <template> element's nodes in its place (one
    // insertion at a time costs the rest of the list each: quadratic in a long list).
    Vector<std::unique_ptr<XmlNode>> out;
    out.reserve(node.children.size());
    for (auto& child : node.children) {
        XmlNode& c = *child;
        if (c.tag != "template") {
            if (!c.tag.empty()) Expand(c, source, x);
            out.push_back(std::move(child));
            continue;
        }
        const String* src = AttributeOf(c, "src");
        const Template* t = src ? Find(*src) : nullptr;
        Vector<std::unique_ptr<XmlNode>> content = std::move(c.children);
        std::unique_ptr<XmlNode> body;
        if (!t) {
            Log::ParseError(source, c.line, "<template src=\"%s\"> names no loaded template; its content is used as written.",
                            src ? src->c_str() : "");
        } else if (std::find(x.chain.begin(), x.chain.end(), t) != x.chain.end()) {
            // A cycle: refused at once, the first time with the chain that makes it.
            if (!x.cycle_logged) {
                String chain;
                for (auto it = std::find(x.chain.begin(), x.chain.end(), t); it != x.chain.end(); ++it)
                    chain += (*it)->name + " -> ";
                Log::ParseError(source, c.line, "Template '%s' includes itself (%s%s); <template src=\"%s\"> skipped.", src->c_str(),
                                chain.c_str(), src->c_str(), src->c_str());
                x.cycle_logged = true;
            }
            content.clear();
        } else if (int(x.chain.size()) >= kMaxTemplateDepth) {
            Log::ParseError(source, c.line, "Templates nested deeper than %d levels; <template src=\"%s\"> skipped.", kMaxTemplateDepth,
                            src->c_str());
        } else {
            // The element's own children belong to this level (and its file).
            XmlNode holder;
            holder.children = std::move(content);
            Expand(holder, source, x);
            content.clear();
            // Its own elements naming a template being expanded (itself included) are cycles:
            // refused without being copied. The first is logged after the body's expansion, if
            // that logged none (as when they were refused in place).
            x.chain.push_back(t);
            String skipped;  // the log line of the first one
            int skipped_line = 0;
            const auto cycle = [&](const XmlNode& n) {
                if (n.tag != "template") return false;
                const String* name = AttributeOf(n, "src");
                const Template* r = name ? Find(*name) : nullptr;
                const auto at = std::find(x.chain.begin(), x.chain.end(), r);
                if (!r || at == x.chain.end()) return false;
                if (skipped.empty()) {
                    String chain;
                    for (auto it = at; it != x.chain.end(); ++it) chain += (*it)->name + " -> ";
                    skipped = "Template '" + *name + "' includes itself (" + chain + *name + "); <template src=\"" + *name +
                              "\"> skipped.";
                    skipped_line = n.line;
                }
                return true;
            };
            body = Instantiate(*t, std::move(holder.children), x.budget, cycle);
            x.chain.pop_back();
            if (!body) {
                Log::ParseError(source, c.line, "Templates expand to more than %d nodes; <template src=\"%s\"> skipped.", kMaxTemplateNodes,
                                src->c_str());
            } else {
                // Copied until the budget ran out in its middle: the rest of it is missing.
                if (x.budget < 0)
                    Log::ParseError(source, c.line, "Templates expand to more than %d nodes; <template src=\"%s\"> cut short.",
                                    kMaxTemplateNodes, src->c_str());
                if (std::find(x.used.begin(), x.used.end(), t) == x.used.end()) x.used.push_back(t);
                // The template's own <template src> elements expand one level deeper; their lines
                // are the template file's.
                x.chain.push_back(t);
                Expand(*body, t->path, x);
                x.chain.pop_back();
                if (!skipped.empty() && !x.cycle_logged) {
                    Log::ParseError(t->path, skipped_line, "%s", skipped.c_str());
                    x.cycle_logged = true;
                }
                content = std::move(body->children);
            }
        }
        // The nodes take the place of the <template> element; content used as written still expands
        // at this level.
        for (auto& k : content) {
            if (!body && !k->tag.empty()) Expand(*k, source, x);
            out.push_back(std::move(k));
        }
    }
    node.children = std::move(out);
}

void ExpandInnerTemplates(ElementDocument* doc, XmlNode& tree, const String& source) {
    static const TemplateSet kNone;
    ElementState* ds = doc ? &S(doc) : nullptr;
    const TemplateSet& set = ds && ds->templates ? *ds->templates : kNone;
    for (const Template* t : set.Expand(tree, source)) {
        if (ds->template_sheets.count(t)) continue;
        // The document's sheet was put together at load; a template's sheets cannot join it later
        // in their place (before the document's own rules), so they are left out, once said.
        ds->template_sheets.insert(t);
        bool has_sheets = false;
        if (t->head)
            for (const auto& c : t->head->children) {
                const String* type = c->tag == "link" ? AttributeOf(*c, "type") : nullptr;
                has_sheets |= c->tag == "style" || (type && (ToLower(*type) == "text/rcss" || ToLower(*type) == "text/css"));
            }
        if (has_sheets)
            Log::Message(Log::LT_WARNING,
                         "Template '%s' is first used by inner RML of '%s'; its head's style sheets are not applied (use it in "
                         "the document's markup or link its sheets from the document).",
                         t->name.c_str(), doc->GetSourceURL().c_str());
    }
}

bool HidesWithoutModel(const String& a) {
    return a == "data-if" || a == "data-else" || a == "data-visible" || a == "data-for";
}

bool ColumnWidthValid(const String& text) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(v) || v < 0) return false;
    const String rest = Trim(String(end));
    return rest.empty() || rest == "px" || rest == "%";
}

namespace {

// Text with its {{...}} bindings emptied (they have no model to fill them).
String WithoutBindings(const String& text) {
    String out;
    size_t at = 0;
    while (true) {
        const size_t open = text.find("{{", at);
        const size_t close = open == String::npos ? String::npos : text.find("}}", open + 2);
        if (close == String::npos) break;
        out.append(text, at, open - at);
        at = close + 2;
    }
    return out + text.substr(at);
}

}  // namespace

void CheckDataBindings(XmlNode& body, const String& source) {
    std::set<String> logged;
    bool model_logged = false, rowspan_logged = false;
    std::function<void(XmlNode&, bool)> walk = [&](XmlNode& n, bool in_model) {
        for (const auto& [k, v] : n.attributes) {
            if (k == "rowspan" && !rowspan_logged) {
                rowspan_logged = true;
                Log::Message(Log::LT_WARNING, "%s:%d: <%s rowspan=\"%s\">: rowspan is not supported; the cell spans one row.",
                             source.c_str(), n.line, n.tag.c_str(), v.c_str());
            }
            if (k == "width" && n.tag == "col" && !ColumnWidthValid(Trim(v)))
                Log::Message(Log::LT_WARNING, "%s:%d: <col width=\"%s\">: not a length; the column takes the width its cells need.",
                             source.c_str(), n.line, v.c_str());
            if (k == "data-model") in_model = true;
            if (k.compare(0, 5, "data-") != 0) continue;
            static const char* const kBindings[] = {"data-model", "data-if", "data-else", "data-visible", "data-for", "data-value",
                                                    "data-checked", "data-rml", "data-event-", "data-attr-", "data-class-",
                                                    "data-style-", "data-alias-"};
            bool binding = false;
            for (const char* b : kBindings) {
                const size_t len = std::strlen(b);
                if (b[len - 1] == '-' ? k.compare(0, len, b) == 0 && k.size() > len : k == b) binding = true;
            }
            if (!binding) continue;
            if (k == "data-model") {
                if (model_logged) continue;
                model_logged = true;
                Log::Message(Log::LT_WARNING,
                             "%s:%d: <%s data-model=\"%s\">: data models are not supported (scripts have no data-model functions); "
                             "its bindings stay empty and elements with data-if, data-else, data-visible or data-for stay hidden.",
                             source.c_str(), n.line, n.tag.c_str(), v.c_str());
                continue;
            }
            const String kind = k.compare(0, 5, "data-") == 0 && std::count(k.begin(), k.end(), '-') > 1 ? k.substr(0, k.find('-', 5) + 1) : k;
            if (!logged.insert(kind).second) continue;
            Log::Message(Log::LT_WARNING, "%s:%d: <%s %s=\"%s\">: data bindings are not supported; %s.", source.c_str(), n.line,
                         n.tag.c_str(), k.c_str(), v.c_str(), HidesWithoutModel(k) ? "the element stays hidden" : "the attribute is ignored");
        }
        for (auto& c : n.children) {
            if (!c->tag.empty()) walk(*c, in_model);
            else if (in_model && c->text.find("{{") != String::npos) c->text = WithoutBindings(c->text);
        }
    };
    walk(body, false);
}

}  // namespace Detail
}  // namespace Rml
