// Searching engine texts (UTF-16) for fixed ASCII texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VekMP {

// A fixed ASCII text to search for, with its Horspool shifts made at compile time: the character
// under the end of the window says how far the window may move, so a full name is passed in a few
// steps rather than one per character.
struct AsciiNeedle {
    std::u16string_view text;
    std::array<std::uint8_t, 128> shift{};
    consteval explicit AsciiNeedle(std::u16string_view t) : text(t) {
        if (t.empty() || t.size() > 255) throw "a needle has 1 to 255 characters";
        shift.fill(static_cast<std::uint8_t>(t.size()));
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] >= 128) throw "a needle is ASCII";
            if (i + 1 < t.size()) shift[t[i]] = static_cast<std::uint8_t>(t.size() - 1 - i);
        }
    }
};

// Whether the text holds the needle (exact characters, like std::u16string_view::find).
inline bool contains_ascii(std::u16string_view text, const AsciiNeedle& needle) {
    const std::u16string_view part = needle.text;
    const std::size_t m = part.size();
    for (std::size_t end = m; end <= text.size();) {
        const char16_t last = text[end - 1];
        if (last == part[m - 1] && text.substr(end - m, m - 1) == part.substr(0, m - 1)) return true;
        end += last < 128 ? needle.shift[last] : m;
    }
    return false;
}

}  // namespace VekMP
