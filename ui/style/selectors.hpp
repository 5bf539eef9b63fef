// Selectors: parsing and matching against elements.
#pragma once

#include <unordered_map>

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

// What one restyle pass remembers of general sibling (`~`) walks while the tree does not change:
// whether an element or one of its earlier element siblings matches a selector's left part, so
// that each sibling of a long list takes one step instead of walking back over all the others.
class SiblingMemo {
public:
    // -1 unknown, else 0 / 1.
    int Find(const Element* e, const Selector* sel, int part) const;
    void Store(const Element* e, const Selector* sel, int part, bool any);

private:
    struct Key {
        const Element* e;
        const Selector* sel;
        int part;
        bool operator==(const Key& o) const { return e == o.e && sel == o.sel && part == o.part; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.e) * 31 + std::hash<const void*>()(k.sel) * 7 + size_t(k.part);
        }
    };
    std::unordered_map<Key, bool, KeyHash> entries_;
};

// The cost of matching, in steps: one a compound selector tested against one element. A test of
// a selector stops after kMaxStepsPerTest steps of backtracking over ancestors (no match); the
// walks of `~` over earlier siblings count against `limit`, the steps the caller may still spend.
struct MatchCost {
    static constexpr int kMaxStepsPerTest = 4096;
    SiblingMemo* memo = nullptr;
    int64_t steps = 0;
    int64_t limit = INT64_MAX;
};
bool MatchSelector(const Selector& selector, const Element* element, MatchCost* cost = nullptr);
bool MatchSimple(const SimpleSelector& s, const Element* element);

}  // namespace Detail
}  // namespace Rml
