// RML markup: parsing into nodes and building elements from them.
#pragma once

#include <memory>

#include "ui/element.hpp"

namespace Rml {
namespace Detail {

struct XmlNode {
    String tag;  // empty for text
    String text;
    Vector<std::pair<String, String>> attributes;
    Vector<std::unique_ptr<XmlNode>> children;
    int line = 1;
};
// Parses markup into a tree of nodes; raw_text_tags keep their content unparsed (style, script).
std::unique_ptr<XmlNode> ParseXml(const String& text, const String& source, bool fragment);
String DecodeEntities(const String& text);
String EscapeText(const String& text);

// Builds elements from parsed nodes under parent (inner RML, document bodies).
void BuildElements(Element* parent, const XmlNode& node, ElementDocument* doc, int& budget);

}  // namespace Detail
}  // namespace Rml
