// RCSS selectors: parsing and matching.
#include <algorithm>
#include <cstring>

#include "ui/style/selectors.hpp"
#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

namespace {

// Bytes from 0x80 up count as identifier characters, so UTF-8 names pass through whole without
// being decoded. The cast is needed because std::isalnum is undefined for negative values.
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Reads the argument of nth-child and nth-last-child as a*n+b. Case and spaces are dropped first,
// so "2N + 1" gives a=2, b=1, and "-n+3" gives a=-1, b=3. When it returns false, a and b may hold
// partial values.
bool ParseNth(const String& raw, int& a, int& b) {
    String s;
    for (char c : ToLower(raw))
        if (!std::isspace(static_cast<unsigned char>(c))) s += c;
    if (s == "odd") { a = 2; b = 1; return true; }
    if (s == "even") { a = 2; b = 0; return true; }
    const size_t n = s.find('n');
    char* end = nullptr;
    if (n == String::npos) {
        b = int(std::strtol(s.c_str(), &end, 10));
        a = 0;
        return end && *end == 0 && !s.empty();
    }
    const String as = s.substr(0, n), bs = s.substr(n + 1);
    if (as.empty() || as == "+") a = 1;
    else if (as == "-") a = -1;
    else {
        a = int(std::strtol(as.c_str(), &end, 10));
        if (*end) return false;
    }
    if (bs.empty()) b = 0;
    else {
        b = int(std::strtol(bs.c_str(), &end, 10));
        if (*end) return false;
    }
    return true;
}

// Reads one run of tag, id, class, attribute and pseudo-class tests from i, and leaves i at the
// first character it cannot use, for the caller to judge. Weights add up in spec: "div#a.b" adds 1
// + 65536 + 256 = 65793. On false, out and spec may be half filled.
bool ParseSimple(const String& s, size_t& i, SimpleSelector& out, uint32_t& spec) {
    const size_t start = i;
    auto ident = [&]() {
        String r;
        while (i < s.size() && IsIdentChar(s[i])) r += s[i++];
        return r;
    };
    // '*' leaves the tag empty, which MatchSimple takes as any tag, and adds no weight.
    if (i < s.size() && s[i] == '*') { ++i; out.tag = ""; }
    else if (i < s.size() && IsIdentChar(s[i])) { out.tag = ToLower(ident()); spec += 1; }
    while (i < s.size()) {
        const char c = s[i];
        if (c == '#') {
            ++i;
            out.id = ident();
            if (out.id.empty()) return false;
            spec += 1 << 16;
        } else if (c == '.') {
            ++i;
            String cls = ident();
            if (cls.empty()) return false;
            out.classes.push_back(cls);
            spec += 1 << 8;
        } else if (c == '[') {
            const size_t close = s.find(']', i);
            if (close == String::npos) return false;
            String body = s.substr(i + 1, close - i - 1);
            i = close + 1;
            AttributeSelector a;
            // The operator is the character just before the first '='. For "lang|=en" eq is 5, so
            // op is '|' and the name is the first four characters, "lang".
            const size_t eq = body.find('=');
            if (eq == String::npos) a.name = Trim(body);
            else {
                size_t name_end = eq;
                if (eq > 0 && std::strchr("~|^$*", body[eq - 1])) { a.op = body[eq - 1]; name_end = eq - 1; }
                else a.op = '=';
                a.name = Trim(body.substr(0, name_end));
                a.value = Trim(body.substr(eq + 1));
                if (a.value.size() >= 2 && (a.value[0] == '"' || a.value[0] == '\'')) a.value = a.value.substr(1, a.value.size() - 2);
            }
            if (a.name.empty()) return false;
            out.attributes.push_back(a);
            spec += 1 << 8;
        } else if (c == ':') {
            ++i;
            if (i < s.size() && s[i] == ':') ++i;  // pseudo-elements are read as pseudo-classes
            PseudoSelector p;
            p.name = ToLower(ident());
            if (p.name.empty()) return false;
            String arg;
            if (i < s.size() && s[i] == '(') {
                const size_t close = s.find(')', i);
                if (close == String::npos) return false;
                arg = s.substr(i + 1, close - i - 1);
                i = close + 1;
            }
            if (p.name == "first-child") p.kind = PseudoSelector::FirstChild;
            else if (p.name == "last-child") p.kind = PseudoSelector::LastChild;
            else if (p.name == "only-child") p.kind = PseudoSelector::OnlyChild;
            else if (p.name == "empty") p.kind = PseudoSelector::Empty;
            else if (p.name == "nth-child" || p.name == "nth-last-child") {
                p.kind = p.name == "nth-child" ? PseudoSelector::NthChild : PseudoSelector::NthLastChild;
                if (!ParseNth(arg, p.a, p.b)) return false;
            } else if (p.name == "not") {
                p.kind = PseudoSelector::Not;
                p.negated = std::make_shared<SimpleSelector>();
                const String inner = Trim(arg);
                // The argument of :not is parsed as one simple selector. The check on j refuses
                // leftovers, as in ":not(a b)". The inner weight replaces the usual 1 << 8, so
                // ":not(#x)" adds 65536.
                size_t j = 0;
                uint32_t inner_spec = 0;
                if (!ParseSimple(inner, j, *p.negated, inner_spec) || j != inner.size()) return false;
                spec += inner_spec;
                out.pseudos.push_back(p);
                continue;
            }
            out.pseudos.push_back(p);
            spec += 1 << 8;
        } else {
            break;
        }
    }
    // Consuming nothing is a failure; this refuses "> a" and an empty ":not()".
    return i > start;
}

bool ParseSelector(const String& text, Selector& out) {
    const String s = Trim(text);
    size_t i = 0;
    out.specificity = 0;
    while (i < s.size()) {
        SimpleSelector simple;
        if (!ParseSimple(s, i, simple, out.specificity)) return false;
        out.parts.push_back(std::move(simple));
        if (out.parts.size() > size_t(kMaxSelectorParts)) return false;
        bool space = false;
        // Space is a combinator by itself unless '>', '+' or '~' follows: "a b" gives ' ', "a > b"
        // gives '>'. With neither, as in "a*b", the selector is invalid.
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) { ++i; space = true; }
        if (i >= s.size()) break;
        char comb = ' ';
        if (s[i] == '>' || s[i] == '+' || s[i] == '~') {
            comb = s[i++];
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        } else if (!space) {
            return false;
        }
        out.combinators.push_back(comb);
    }
    // combinators[k] stands between parts[k] and parts[k + 1], which Matcher relies on. A trailing
    // combinator breaks the count: "a >" leaves one part and one combinator.
    return !out.parts.empty() && out.combinators.size() + 1 == out.parts.size();
}

bool HasPseudo(const Element* e, const String& name) {
    const ElementState& st = S(e);
    for (const String& p : st.pseudo_classes)
        if (p == name) return true;
    // When the element does not list the state itself, the presence of the attribute decides,
    // whatever its value.
    if (name == "disabled" || name == "checked") return st.attributes.count(name) != 0;
    if (name == "enabled") return st.attributes.count("disabled") == 0;
    return false;
}

// Brings the cached positions of a parent's element children up to date (once per change of the
// list, for all of them), so structural and sibling selectors cost one step per element.
const ElementState& SiblingPosition(const Element* e) {
    ElementState& st = S(e);
    if (!st.parent) return st;
    ElementState& ps = S(st.parent);
    // Equal stamps mean the cached positions are current. Code that changes the children list must
    // also change children_stamp, or stale indices and previous_element pointers would be used.
    if (st.sibling_stamp == ps.children_stamp) return st;
    int index = 0;
    Element* previous = nullptr;
    for (const auto& c : ps.children) {
        ElementState& cs = S(c.get());
        cs.sibling_stamp = ps.children_stamp;
        cs.previous_element = previous;
        // Text nodes get no index and do not become `previous`, so text between two elements does
        // not keep them from being neighbours for '+'.
        if (cs.is_text) continue;
        cs.element_index = ++index;
        previous = c.get();
    }
    for (const auto& c : ps.children) {
        ElementState& cs = S(c.get());
        // This needs the final count, hence the second pass: with 5 elements, the third gets 5 - 3
        // + 1 = 3.
        if (!cs.is_text) cs.element_index_from_end = index - cs.element_index + 1;
    }
    return st;
}

int IndexAmongSiblings(const Element* e, bool from_end) {
    if (!S(e).parent) return 1;
    const ElementState& st = SiblingPosition(e);
    return from_end ? st.element_index_from_end : st.element_index;
}

bool NthMatches(int a, int b, int index) {
    // a == 0 is handled apart to avoid dividing by zero. Otherwise n = (index - b) / a must be
    // whole and not negative: for "-n+3", index 2 gives -1 / -1 = 1 and matches, while index 5
    // gives 2 / -1 = -2 and does not.
    if (a == 0) return index == b;
    const long long diff = (long long)index - b;  // wide: b and a may be near the int limits
    return diff % a == 0 && diff / a >= 0;
}

const Element* PreviousElementSibling(const Element* e) {
    if (!S(e).parent) return nullptr;
    return SiblingPosition(e).previous_element;
}

}  // namespace

// One bad selector fails the whole list. `out` may already hold the earlier ones, so a caller must
// discard it on false, as ParseRules does by skipping the rule.
bool ParseSelectorList(const String& text, Vector<Selector>& out) {
    for (const String& part : Split(text, ',')) {
        Selector sel;
        if (!ParseSelector(part, sel)) return false;
        out.push_back(std::move(sel));
    }
    return !out.empty();
}

bool MatchSimple(const SimpleSelector& s, const Element* e) {
    const ElementState& st = S(e);
    if (st.is_text) return false;
    if (!s.tag.empty() && s.tag != st.tag) return false;
    if (!s.id.empty() && s.id != st.id) return false;
    for (const String& c : s.classes)
        if (!HasClass(st, c)) return false;
    for (const AttributeSelector& a : s.attributes) {
        auto it = st.attributes.find(a.name);
        if (it == st.attributes.end()) return false;
        if (a.op == 0) continue;
        const String v = it->second.Get<String>();
        switch (a.op) {
            case '=': if (v != a.value) return false; break;
            case '~': {
                bool found = false;
                for (const String& w : Split(v, ' ')) found = found || w == a.value;
                if (!found) return false;
                break;
            }
            // "en" matches "en" and "en-US" but not "english".
            case '|': if (v != a.value && v.rfind(a.value + "-", 0) != 0) return false; break;
            // An empty value is refused in this case and the next two, since every string starts
            // with, ends with and contains the empty string. rfind(x, 0) can match at position 0
            // only, which makes it a prefix test.
            case '^': if (a.value.empty() || v.rfind(a.value, 0) != 0) return false; break;
            case '$': if (a.value.empty() || v.size() < a.value.size() || v.compare(v.size() - a.value.size(), a.value.size(), a.value) != 0) return false; break;
            case '*': if (a.value.empty() || v.find(a.value) == String::npos) return false; break;
            default: return false;
        }
    }
    for (const PseudoSelector& p : s.pseudos) {
        switch (p.kind) {
            case PseudoSelector::Named: if (!HasPseudo(e, p.name)) return false; break;
            case PseudoSelector::FirstChild: if (IndexAmongSiblings(e, false) != 1) return false; break;
            case PseudoSelector::LastChild: if (IndexAmongSiblings(e, true) != 1) return false; break;
            case PseudoSelector::OnlyChild:
                if (IndexAmongSiblings(e, false) != 1 || IndexAmongSiblings(e, true) != 1) return false;
                break;
            case PseudoSelector::NthChild: if (!NthMatches(p.a, p.b, IndexAmongSiblings(e, false))) return false; break;
            case PseudoSelector::NthLastChild: if (!NthMatches(p.a, p.b, IndexAmongSiblings(e, true))) return false; break;
            // Text children count too, so an element holding just text is not empty.
            case PseudoSelector::Empty: if (!st.children.empty()) return false; break;
            case PseudoSelector::Not: if (MatchSimple(*p.negated, e)) return false; break;
        }
    }
    return true;
}

int SiblingMemo::Find(const Element* e, const Selector* sel, int part) const {
    // Keys are addresses, so selectors and elements must stay in place for as long as the entries
    // are used.
    auto it = entries_.find(Key{e, sel, part});
    return it == entries_.end() ? -1 : int(it->second);
}

void SiblingMemo::Store(const Element* e, const Selector* sel, int part, bool any) { entries_[Key{e, sel, part}] = any; }

namespace {

struct Matcher {
    const Selector& sel;
    MatchCost& cost;
    int budget;  // steps the current test may still take backtracking
    bool cut = false;  // a limit stopped the test: its answer is no match, not remembered

    bool Step() {
        if (budget <= 0 || cost.steps >= cost.limit) {
            cut = true;
            return false;
        }
        --budget;
        ++cost.steps;
        return true;
    }

    // Matching with backtracking over ancestors and siblings; the budget bounds hostile selectors
    // such as long chains of descendant combinators over deep trees.
    bool From(int part, const Element* e) {
        if (!Step()) return false;
        // Parts are tested right to left; the combinator before a part says where to look for the
        // one on its left. For "ul > li a", an ancestor that is an li but has a parent other than
        // ul fails, and the loop goes on to the next ancestor.
        if (!MatchSimple(sel.parts[size_t(part)], e)) return false;
        if (part == 0) return true;
        switch (sel.combinators[size_t(part - 1)]) {
            case '>': {
                const Element* p = S(e).parent;
                return p && From(part - 1, p);
            }
            case ' ':
                for (const Element* p = S(e).parent; p && !cut; p = S(p).parent) {
                    if (From(part - 1, p)) return true;
                    // The document element is itself tested before the climb stops there.
                    if (S(p).is_document) break;
                }
                return false;
            case '+': {
                const Element* prev = PreviousElementSibling(e);
                return prev && From(part - 1, prev);
            }
            case '~': return AnyAtOrBefore(part - 1, PreviousElementSibling(e));
        }
        return false;
    }

    // Whether `first` or an element sibling before it matches parts [0, part]. Each sibling is a
    // test of its own (its own backtracking budget); with a memo, what the walk learnt is kept for
    // every sibling it passed, so the next sibling's walk stops at once.
    bool AnyAtOrBefore(int part, const Element* first) {
        Vector<const Element*> passed;
        bool any = false;
        for (const Element* x = first; x; x = PreviousElementSibling(x)) {
            if (cost.memo) {
                const int known = cost.memo->Find(x, &sel, part);
                if (known >= 0) {
                    // A stored answer covers x and all its earlier siblings, so the walk can end
                    // here whether it is 0 or 1.
                    any = known == 1;
                    break;
                }
            }
            // Clearing `cut` makes it report on this sibling's test alone; the earlier value is
            // merged back afterwards so that outer loops still stop. cost.steps is not restored,
            // so the total keeps growing towards the limit.
            const int saved = budget;
            budget = MatchCost::kMaxStepsPerTest;
            const bool was_cut = cut;
            cut = false;
            const bool match = From(part, x);
            const bool this_cut = cut;
            cut = was_cut || this_cut;
            budget = saved;
            if (this_cut) return false;  // unknown: nothing is remembered
            if (cost.memo) passed.push_back(x);
            if (match) {
                any = true;
                break;
            }
        }
        // One answer fits all passed siblings. If the walk goes back from s4 and s2 matches, then
        // s4, s3 and s2 each have a match at or before them; if nothing matched, none of them has.
        if (cost.memo)
            for (const Element* x : passed) cost.memo->Store(x, &sel, part, any);
        return any;
    }
};

}  // namespace

// Starts at the rightmost part, so the selector must have at least one, as ParseSelector ensures.
// Without `cost` there is no memo, and the budget of each test is the effective bound.
bool MatchSelector(const Selector& selector, const Element* element, MatchCost* cost) {
    MatchCost local;
    Matcher m{selector, cost ? *cost : local, MatchCost::kMaxStepsPerTest};
    return m.From(int(selector.parts.size()) - 1, element);
}
}  // namespace Detail
}  // namespace Rml
