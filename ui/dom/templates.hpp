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
};

class TemplateSet {
public:
    // Reads a template file; false (logged) when it cannot be read or holds no <template name>.
    bool Load(const String& path, const String& document);
    const Template* Find(const String& name) const;
    // A body for a document whose body names a template: the template's body with the
    // document's content in its content element. Null (logged) when there is no such template.
    std::unique_ptr<XmlNode> ApplyToBody(const XmlNode& body, const String& name, const String& source) const;
    // Replaces every <template src="name"> below node by the template's body, the element's
    // children going into the template's content element.
    void Expand(XmlNode& node, const String& source) const;

private:
    void Expand(XmlNode& node, const String& source, int depth, int& budget) const;
    std::unordered_map<String, Template> templates_;
};

std::unique_ptr<XmlNode> CloneNode(const XmlNode& node, int& budget);
// Logs, once per document and attribute name, the data-binding attributes (no data models
// exist here) with their element and line.
void CheckDataBindings(const XmlNode& body, const String& source);
// Whether an attribute is a data binding that would hide its element when no model drives it.
bool HidesWithoutModel(const String& attribute);

}  // namespace Detail
}  // namespace Rml
