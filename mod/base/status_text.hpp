#pragma once
// Status words written every tick.

#include <cstring>
#include <string>
#include <string_view>

namespace VekMP {

// Writes a status word only when it differs: a word kept from the last tick costs a compare of
// its bytes, not a copy.
inline void assign_changed(std::u16string& text, std::u16string_view value) {
    if (text.size() == value.size() && std::memcmp(text.data(), value.data(), value.size() * sizeof(char16_t)) == 0) return;
    text.assign(value);
}

// The same for a text of single-byte characters.
inline void assign_changed(std::string& text, std::string_view value) {
    if (text.size() == value.size() && std::memcmp(text.data(), value.data(), value.size()) == 0) return;
    text.assign(value);
}

}  // namespace VekMP
