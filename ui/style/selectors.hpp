// Selectors: parsing and matching against elements.
#pragma once

#include "ui/element.hpp"

namespace Rml {
namespace Detail {

struct AttributeSelector {
    String name;
    char op = 0;  // 0 exists, '=', '~', '|', '^', '$', '*'
    String value;
};
struct SimpleSelector;
struct PseudoSelector {
    enum Kind : uint8_t { Named, FirstChild, LastChild, OnlyChild, NthChild, NthLastChild, Empty, Not };
    Kind kind = Named;
    String name;
    int a = 0, b = 0;
    std::shared_ptr<SimpleSelector> negated;
};
struct SimpleSelector {
    String tag;  // empty or "*" = any
    String id;
    Vector<String> classes;
    Vector<AttributeSelector> attributes;
    Vector<PseudoSelector> pseudos;
};
struct Selector {
    Vector<SimpleSelector> parts;  // left to right
    Vector<char> combinators;      // between parts: ' ', '>', '+', '~'
    uint32_t specificity = 0;
};
bool ParseSelectorList(const String& text, Vector<Selector>& out);
bool MatchSelector(const Selector& selector, const Element* element);
bool MatchSimple(const SimpleSelector& s, const Element* element);

}  // namespace Detail
}  // namespace Rml
