// Templates (<link type="text/template">, <body template>, <template src>) and the check of
// markup this toolkit does not bring to life (data bindings).
#pragma once

#include <unordered_map>

#include "ui/dom/markup.hpp"

namespace Rml {
namespace Detail {

struct Template {
    std::unique_ptr<XmlNode> tree;
    const XmlNode* head = nullptr;  // may be null
    const XmlNode* body = nullptr;
    String content_id;  // the element that receives the user's content
    String path;
    String name;
};

class TemplateSet {
public:
    // Reads a template file and the template files its head links (once each, up to the
    // per-document limit of files); false (logged) when it cannot be read or holds no
    // <template name>.
    bool Load(const String& path, const String& document);
    const Template* Find(const String& name) const;
    // A body for a document whose body names a template: the template's body with the
    // document's content in its content element. Null (logged) when there is no such template.
    std::unique_ptr<XmlNode> ApplyToBody(const XmlNode& body, const String& name, const String& source) const;
    // Replaces every <template src="name"> below node by the template's body, the element's
    // children going into the template's content element. A template that includes itself
    // (directly or through others) is refused there, logged once. Returns the templates used, in
    // the order first used (their heads' sheets apply to the document).
    Vector<const Template*> Expand(XmlNode& node, const String& source) const;

private:
    struct Expansion {
        int budget;
        Vector<const Template*> chain;  // the templates being expanded, outermost first
        Vector<const Template*> used;
        bool cycle_logged = false;
    };
    void Expand(XmlNode& node, const String& source, Expansion& x) const;
    std::unordered_map<String, Template> templates_;
    std::unordered_map<String, bool> paths_;  // files read (or tried), with whether they loaded
};

// Expands the <template src> elements of markup given to an element of `doc` (SetInnerRML) with
// the templates the document's head linked; with no document every use names no template.
void ExpandInnerTemplates(ElementDocument* doc, XmlNode& tree, const String& source);

std::unique_ptr<XmlNode> CloneNode(const XmlNode& node, int& budget);
// Logs, once per document and attribute name, the data-binding attributes (no data models
// exist here) with their element and line, and empties the {{...}} text inside a data model;
// also logs `rowspan` (once) and `<col width>` values that are no length.
void CheckDataBindings(XmlNode& body, const String& source);
// A <col width> value: "N", "Npx" or "N%".
bool ColumnWidthValid(const String& text);
// Whether an attribute is a data binding that would hide its element when no model drives it.
bool HidesWithoutModel(const String& attribute);

}  // namespace Detail
}  // namespace Rml
