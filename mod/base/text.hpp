#pragma once
// Text conversions shared by the mod's logs and files.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// One byte per unit: units below 128 are copied, every other unit (surrogates included) is "?".
std::string wide_to_ascii(std::u16string_view text);

// Appends text and a line feed to the buffer unless that would make it 60,000 units or more.
void append_capped_line(std::u16string& buffer, std::u16string_view text);

// Malformed UTF-8 sequences replaced by U+FFFD.
std::string sanitize_utf8_text(std::string_view text);
// Equality of two texts, compared as bytes.
inline bool same_text(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

template <std::size_t N>
inline bool same_text(std::u16string_view a, const char16_t (&literal)[N]) {
    return same_text(a, std::u16string_view(literal, N - 1));
}

// Writes `value` into `text` only when it differs: a status set again each tick is not copied.
inline void set_text(std::u16string& text, std::u16string_view value) {
    if (!same_text(text, value)) text.assign(value);
}
// A literal's length is known when it is compiled.
template <std::size_t N>
inline void set_text(std::u16string& text, const char16_t (&literal)[N]) {
    set_text(text, std::u16string_view(literal, N - 1));
}
// The same for a text of single-byte characters.
inline void set_text(std::string& text, std::string_view value) {
    if (text.size() != value.size() || (!value.empty() && std::memcmp(text.data(), value.data(), value.size()) != 0))
        text.assign(value);
}

// Sanitised UTF-8 escaped for the inside of a JSON string (quote, backslash, control bytes).
std::string json_escape_utf8(std::string_view text);

}  // namespace VekMP
