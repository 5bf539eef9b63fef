/*
 * Works on single bytes, so bytes outside A to Z, UTF-8 sequences included, stay unchanged when
 * lowercased; empty text passes as hex.
 */
#include "common/ascii.hpp"

namespace VekMP {

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace VekMP
