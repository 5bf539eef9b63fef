// RML markup parser: a forgiving XML reader with entities, comments and raw-text elements.
#include <algorithm>

#include "ui/dom/markup.hpp"
#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

namespace {

// Turns markup text into a tree of XmlNode and converts between plain text and entities. ParseXml
// runs a one-use Parser: Run scans forward from one '<' to the next, gathers the text between
// them, and keeps a stack of open elements whose top receives new nodes. The helpers share one
// cursor and line counter, so each picks up where the previous one stopped. Broken markup is
// logged and parsing goes on, so the caller gets a tree in any case; node, attribute and depth
// limits bound its size.
bool IsNameChar(char c) {
    // Bytes from 0x80 up count as name characters, so UTF-8 names stay whole. The cast is needed
    // because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Both tag tests compare exactly, so callers must pass the name already lowered.
bool IsRawTextTag(const String& tag) { return tag == "style" || tag == "script"; }
bool IsVoidTag(const String& tag) {
    return tag == "br" || tag == "img" || tag == "input" || tag == "link" || tag == "meta" || tag == "hr";
}

class Parser {
public:
    Parser(const String& text, const String& source) : t_(text), source_(source) {}

    // The result is a synthetic "#root" node that owns the top-level nodes. The stack holds plain
    // pointers into that tree, and its first entry is the root, which is never popped.
    std::unique_ptr<XmlNode> Run(bool fragment) {
        auto root = std::make_unique<XmlNode>();
        root->tag = "#root";
        Vector<XmlNode*> stack{root.get()};
        // Start of the text not yet stored. It must be moved to i_ after markup is consumed, or
        // the markup would be stored again as text; branches that continue early do this
        // themselves.
        size_t text_start = 0;
        auto flush_text = [&](size_t end) {
            // The range is checked first so that an empty run between two adjacent tags uses up no
            // budget.
            if (end > text_start && Budget()) {
                auto n = std::make_unique<XmlNode>();
                n->text = DecodeEntities(t_.substr(text_start, end - text_start));
                n->line = line_;
                stack.back()->children.push_back(std::move(n));
            }
        };
        while (i_ < t_.size() && !truncated_) {
            if (t_[i_] != '<') {
                if (t_[i_] == '\n') ++line_;
                ++i_;
                continue;
            }
            {
                // A '<' that starts no tag is text.
                const char next = i_ + 1 < t_.size() ? t_[i_ + 1] : ' ';
                // In "a < b" the '<' is passed over without flushing, so the whole run stays one
                // text node.
                if (!IsNameChar(next) && next != '/' && next != '!' && next != '?') {
                    Error("Stray '<' in text");
                    ++i_;
                    continue;
                }
            }
            flush_text(i_);
            // Comments and CDATA are tested before the general "<!" case, which would match them
            // too and end them at their first '>'.
            if (t_.compare(i_, 4, "<!--") == 0) {
                const size_t end = t_.find("-->", i_ + 4);
                Advance(end == String::npos ? t_.size() : end + 3);
                if (end == String::npos) Error("Unclosed comment");
            } else if (t_.compare(i_, 9, "<![CDATA[") == 0) {
                const size_t end = t_.find("]]>", i_ + 9);
                if (Budget()) {
                    auto n = std::make_unique<XmlNode>();
                    // CDATA content is kept as written, without entity decoding. When the end mark
                    // is missing, the content runs to the end of the text.
                    n->text = t_.substr(i_ + 9, (end == String::npos ? t_.size() : end) - i_ - 9);
                    stack.back()->children.push_back(std::move(n));
                }
                Advance(end == String::npos ? t_.size() : end + 3);
            } else if (t_.compare(i_, 2, "<?") == 0 || t_.compare(i_, 2, "<!") == 0) {
                const size_t end = t_.find('>', i_);
                Advance(end == String::npos ? t_.size() : end + 1);
            } else if (t_.compare(i_, 2, "</") == 0) {
                size_t j = i_ + 2;
                String name;
                while (j < t_.size() && IsNameChar(t_[j])) name += t_[j++];
                name = ToLower(name);
                const size_t end = t_.find('>', j);
                Advance(end == String::npos ? t_.size() : end + 1);
                // Close up to the matching open element; a stray close tag is skipped. The end tag
                // of an element without content (<input ...></input>) is accepted silently.
                const bool open_button = name == "input" && std::any_of(stack.begin() + 1, stack.end(), [](XmlNode* n) {
                                             return n->tag == "input";
                                         });
                // An input is on the stack only when HoldsLabel accepted it, and then its end tag
                // has to close it like any other.
                if (IsVoidTag(name) && !open_button) {
                    text_start = i_;
                    continue;
                }
                // Searches from the innermost element outwards; rend() - 1 leaves out the root, so
                // a literal end tag cannot close it.
                auto it = std::find_if(stack.rbegin(), stack.rend() - 1, [&](XmlNode* n) { return n->tag == name; });
                if (it == stack.rend() - 1) {
                    Error("Unexpected closing tag </" + name + ">");
                } else {
                    // For <b><i>x</b> this logs and pops i, then the line after the loop pops b.
                    // The search above guarantees that the loop meets a match.
                    while (stack.back()->tag != name) {
                        Error("Element <" + stack.back()->tag + "> not closed before </" + name + ">");
                        stack.pop_back();
                    }
                    stack.pop_back();
                }
            } else {
                size_t j = i_ + 1;
                String name;
                while (j < t_.size() && IsNameChar(t_[j])) name += t_[j++];
                if (name.empty()) {  // a lone '<' is text
                    Error("Stray '<' in text");
                    ++i_;
                    text_start = i_ - 1;
                    continue;
                }
                auto node = std::make_unique<XmlNode>();
                node->tag = ToLower(name);
                node->line = line_;
                // Names hold no newline, so the cursor can be set directly without Advance.
                i_ = j;
                bool self_closing = false;
                // On failure the node is dropped, but i_ is already past the bad tag, so what
                // follows is parsed as content of the current parent.
                if (!ReadAttributes(*node, self_closing)) {
                    Error("Malformed tag <" + node->tag + ">");
                    text_start = i_;
                    continue;
                }
                // Taken before the move below empties node. The parent's list owns the object on
                // the heap, so this pointer stays valid as the list grows.
                XmlNode* raw = node.get();
                // Leaving here adds no trailing text either, since flush_text asks Budget, which
                // keeps refusing once the limit is hit.
                if (!Budget()) break;
                if (int(stack.size()) > kMaxDepth + 2) {
                    Error("Nesting deeper than " + std::to_string(kMaxDepth) + " levels; element <" + node->tag + "> skipped");
                    ++skipped_;
                    if (!self_closing && !IsVoidTag(raw->tag)) SkipElement(raw->tag);
                    text_start = i_;
                    continue;
                }
                stack.back()->children.push_back(std::move(node));
                if (!self_closing && (!IsVoidTag(raw->tag) || HoldsLabel(*raw))) {
                    if (IsRawTextTag(raw->tag)) {
                        // The '>' is left out and case is ignored, so "</STYLE >" also ends a
                        // style element. Other end tags, such as "</b>" inside a script, remain
                        // part of the content.
                        const String close = "</" + raw->tag;
                        size_t end = i_;
                        while (true) {
                            end = t_.find("</", end);
                            if (end == String::npos) break;
                            if (ToLower(t_.substr(end, close.size())) == close) break;
                            end += 2;
                        }
                        auto text = std::make_unique<XmlNode>();
                        text->text = t_.substr(i_, (end == String::npos ? t_.size() : end) - i_);
                        raw->children.push_back(std::move(text));
                        if (end == String::npos) {
                            Error("Unclosed <" + raw->tag + ">");
                            Advance(t_.size());
                        } else {
                            const size_t gt = t_.find('>', end);
                            Advance(gt == String::npos ? t_.size() : gt + 1);
                        }
                    } else {
                        stack.push_back(raw);
                    }
                }
            }
            text_start = i_;
        }
        flush_text(t_.size());
        // Elements still open keep their place in the tree; they are only reported, innermost
        // first.
        for (size_t k = stack.size(); k > 1; --k)
            if (!fragment || k > 1) Error("Element <" + stack[k - 1]->tag + "> not closed at the end");
        return root;
    }

private:
    // Moves the cursor while counting newlines. Any skip over text that may hold a newline must go
    // through here, or later line numbers would be too low.
    void Advance(size_t to) {
        for (; i_ < to && i_ < t_.size(); ++i_)
            if (t_[i_] == '\n') ++line_;
    }
    void Error(const String& what) { Log::ParseError(source_, line_, "%s.", what.c_str()); }

    // Counts one more node; false (once logged) when the markup holds too many.
    bool Budget() {
        if (truncated_) return false;
        if (++nodes_ <= kMaxParsedNodes) return true;
        Error("More than " + std::to_string(kMaxParsedNodes) + " elements and text nodes; the rest of the markup is skipped");
        truncated_ = true;
        return false;
    }

    // A submit or button input written with content (<input type="submit">Send</input>): the
    // content is its label, up to its end tag when that comes before the next input.
    bool HoldsLabel(const XmlNode& node) const {
        // Reads ahead from i_, which must already stand just past the start tag, and does not move
        // it.
        if (node.tag != "input") return false;
        String type;
        for (const auto& [name, value] : node.attributes)
            if (ToLower(name) == "type") type = ToLower(value);
        if (type != "submit" && type != "button") return false;
        for (size_t lt = t_.find('<', i_); lt != String::npos; lt = t_.find('<', lt + 1)) {
            const bool closing = lt + 1 < t_.size() && t_[lt + 1] == '/';
            const size_t at = lt + (closing ? 2 : 1);
            if (at + 5 > t_.size() || ToLower(t_.substr(at, 5)) != "input") continue;
            // A longer name that merely begins with "input" is not an input tag.
            if (at + 5 < t_.size() && IsNameChar(t_[at + 5])) continue;
            // The nearest input tag decides: "Send</input>" gives true, while "<input
            // type=text></input>" gives false because another input opens first.
            return closing;
        }
        return false;
    }

    // Starts just after the start tag and stops just after the end tag that brings depth to zero.
    // With "x<b>y</b></p>z" depth goes 1, 2, 1, 0 and parsing resumes at z. No nodes are made, so
    // the node budget is untouched.
    void SkipElement(const String& tag) {
        // Skips the content of an element that is too deep, counting nested elements of any name.
        int depth = 1;
        while (i_ < t_.size() && depth > 0) {
            const size_t lt = t_.find('<', i_);
            if (lt == String::npos) { Advance(t_.size()); break; }
            Advance(lt);
            const size_t gt = t_.find('>', i_);
            if (gt == String::npos) { Advance(t_.size()); break; }
            const bool closing = t_.compare(i_, 2, "</") == 0;
            const bool self = t_[gt - 1] == '/';
            const bool special = t_.compare(i_, 2, "<!") == 0 || t_.compare(i_, 2, "<?") == 0;
            if (!special) {
                if (closing) --depth;
                else if (!self) {
                    size_t j = i_ + 1;
                    String name;
                    while (j < t_.size() && IsNameChar(t_[j])) name += t_[j++];
                    // Void elements normally have no end tag, so counting them would leave depth
                    // too high and skip too much.
                    if (!IsVoidTag(ToLower(name))) ++depth;
                }
            }
            Advance(gt + 1);
        }
        (void)tag;
    }

    // Returns true with i_ just past the tag's '>'. On false, i_ is past the next '>' or at the
    // end of the text, so the caller always resumes beyond the bad tag.
    bool ReadAttributes(XmlNode& node, bool& self_closing) {
        while (i_ < t_.size()) {
            while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) Advance(i_ + 1);
            if (i_ >= t_.size()) return false;
            if (t_[i_] == '>') { ++i_; return true; }
            if (t_[i_] == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '>') { i_ += 2; self_closing = true; return true; }
            String name;
            while (i_ < t_.size() && IsNameChar(t_[i_])) name += t_[i_++];
            // Reached on a character that cannot start a name, such as a stray quote or '='.
            if (name.empty()) {
                // Skip to the end of the tag.
                const size_t gt = t_.find('>', i_);
                Advance(gt == String::npos ? t_.size() : gt + 1);
                return false;
            }
            while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) Advance(i_ + 1);
            // Stays empty for an attribute without '=', as in <input disabled>.
            String value;
            if (i_ < t_.size() && t_[i_] == '=') {
                ++i_;
                while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) Advance(i_ + 1);
                if (i_ < t_.size() && (t_[i_] == '"' || t_[i_] == '\'')) {
                    const char q = t_[i_];
                    const size_t end = t_.find(q, i_ + 1);
                    // A quote that is never closed swallows the rest of the markup.
                    if (end == String::npos) { Advance(t_.size()); return false; }
                    value = DecodeEntities(t_.substr(i_ + 1, end - i_ - 1));
                    Advance(end + 1);
                } else {
                    // A '/' ends an unquoted value only when '>' follows, so src=a/b.png/> gives
                    // "a/b.png" and still closes the element.
                    while (i_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[i_])) && t_[i_] != '>' &&
                           !(t_[i_] == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '>'))
                        value += t_[i_++];
                    value = DecodeEntities(value);
                }
            }
            // The count covers the whole markup, not one element. Attributes over the limit are
            // still read, to keep the cursor right, and the message appears once, at the first one
            // refused.
            if (++attributes_ <= kMaxParsedAttributes) {
                node.attributes.emplace_back(ToLower(name), value);
            } else if (attributes_ == kMaxParsedAttributes + 1) {
                Error("More than " + std::to_string(kMaxParsedAttributes) + " attributes; the rest are skipped");
            }
        }
        return false;
    }

    // Text and source are referenced, not copied, so both must outlive the parser.
    const String& t_;
    const String& source_;
    size_t i_ = 0;
    int line_ = 1;
    int skipped_ = 0;
    int nodes_ = 0;
    int attributes_ = 0;
    bool truncated_ = false;
};

}  // namespace

std::unique_ptr<XmlNode> ParseXml(const String& text, const String& source, bool fragment) {
    Parser p(text, source);
    return p.Run(fragment);
}

// Works in one pass and does not rescan its output: "&amp;lt;" becomes "&lt;", not "<". Anything
// it does not recognise stays as written.
String DecodeEntities(const String& s) {
    if (s.find('&') == String::npos) return s;
    String out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') { out += s[i]; continue; }
        const size_t semi = s.find(';', i);
        // Allows at most nine characters between '&' and ';', enough for "#x10FFFF", so a plain
        // '&' is not paired with a distant semicolon.
        if (semi == String::npos || semi - i > 10) { out += s[i]; continue; }
        const String name = s.substr(i + 1, semi - i - 1);
        // Zero means no entity was recognised, which is why a numeric reference to zero is refused
        // below.
        char32_t cp = 0;
        if (name == "lt") cp = '<';
        else if (name == "gt") cp = '>';
        else if (name == "amp") cp = '&';
        else if (name == "quot") cp = '"';
        else if (name == "apos") cp = '\'';
        else if (name == "nbsp") cp = 0xA0;
        else if (name.size() > 1 && name[0] == '#') {
            char* end = nullptr;
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const unsigned long v = std::strtoul(name.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
            // The whole name must be digits, so "#12z" is refused, as are surrogates and values
            // above the Unicode range. "#x41" gives 65, the letter A.
            if (end && *end == 0 && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = char32_t(v);
        }
        if (cp == 0) { out += s[i]; continue; }
        AppendUtf8(out, cp);
        // Leaves i on the semicolon; the loop's increment then steps past it.
        i = semi;
    }
    return out;
}

// Each input character is replaced once, so DecodeEntities restores the original string.
// Apostrophes are left alone, so the result suits text and double-quoted attribute values.
String EscapeText(const String& s) {
    String out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace Detail
}  // namespace Rml
