#include "mod/base/command_line.hpp"

#include <cwctype>

namespace VekMP {
namespace {

bool is_space(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }
bool is_quote(char16_t c) { return c == u'"' || c == u'\''; }

// End of the value that starts at `pos` (the character after "="), and its bounds.
struct ValueSpan {
    std::size_t begin;
    std::size_t end;      // one past the value
    std::size_t resume;   // where the token goes on after the value (past a closing quote)
};

ValueSpan value_span(std::u16string_view s, std::size_t pos) {
    if (pos < s.size() && is_quote(s[pos])) {
        const char16_t q = s[pos];
        const std::size_t close = s.find(q, pos + 1);
        if (close == std::u16string_view::npos) return {pos + 1, s.size(), s.size()};
        return {pos + 1, close, close + 1};
    }
    std::size_t end = pos;
    while (end < s.size() && !is_space(s[end])) ++end;
    return {pos, end, end};
}

bool ends_with(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::u16string> command_line_option(std::u16string_view s, std::u16string_view key) {
    if (key.empty()) return std::nullopt;
    std::u16string needle = u"-";
    needle.append(key);
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        const std::size_t start = i;
        // A token quoted as a whole ("C:\Program Files\game.exe") runs to its closing quote.
        if (s[i] == u'"') {
            const std::size_t close = s.find(u'"', i + 1);
            const std::size_t eq = s.find(u'=', i + 1);
            if (eq != std::u16string_view::npos && (close == std::u16string_view::npos || eq < close)) {
                // A quoted option ("-key=value"): the value stops at white space or the quote.
                if (ends_with(s.substr(start + 1, eq - start - 1), needle)) {
                    const ValueSpan v = value_span(s, eq + 1);
                    std::size_t end = v.end;
                    if (close != std::u16string_view::npos && v.begin == eq + 1 && close < end) end = close;
                    if (end <= v.begin) return std::nullopt;
                    return std::u16string(s.substr(v.begin, end - v.begin));
                }
            }
            i = close == std::u16string_view::npos ? s.size() : close + 1;
            while (i < s.size() && !is_space(s[i])) ++i;
            continue;
        }
        // The name part runs to the first "="; the value after it may be quoted.
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j]) && s[j] != u'=') ++j;
        if (j < s.size() && s[j] == u'=') {
            const ValueSpan v = value_span(s, j + 1);
            if (ends_with(s.substr(start, j - start), needle)) {
                if (v.end <= v.begin) return std::nullopt;
                return std::u16string(s.substr(v.begin, v.end - v.begin));
            }
            i = v.resume;
            while (i < s.size() && !is_space(s[i])) ++i;
            continue;
        }
        i = j;
    }
    return std::nullopt;
}

}  // namespace VekMP
