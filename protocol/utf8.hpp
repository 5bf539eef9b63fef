#pragma once
// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

// The code points of a well-formed UTF-8 text, or none for any invalid or truncated sequence.
std::optional<std::u32string> decode_utf8_strict(std::string_view text);

// UTF-16 form of a code point sequence produced by decode_utf8_strict.
std::u16string code_points_to_utf16(std::u32string_view code_points);

// Appends the UTF-8 form of one code point (expected to be a scalar value).
void append_utf8(char32_t cp, std::string& out);

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string encode_utf16_as_utf8(std::u16string_view text);

}  // namespace VekMP
