/*
 * Decides whether the two texts and the duration of an area notification are acceptable; the first
 * text may be empty, the second may not.
 */
#include "mod/items/catalogue/text_validators.hpp"

#include <cmath>

#include "protocol/utf8.hpp"

namespace VekMP {

namespace {

bool display_code_point_allowed(char32_t cp) {
    // The gaps leave out the control characters, the line and paragraph separators U+2028 and
    // U+2029, and the surrogates.
    return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0x2027) || (cp >= 0x202A && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0x10FFFF);
}

}  // namespace

bool is_valid_display_utf8(std::string_view text, std::size_t limit, bool empty_allowed) {
    if (text.empty()) return empty_allowed;
    // The limit counts bytes, not characters.
    if (text.size() > limit) return false;
    const auto code_points = decode_utf8_strict(text);
    if (!code_points) return false;
    for (char32_t cp : *code_points)
        if (!display_code_point_allowed(cp)) return false;
    return true;
}

bool validate_area_show_arguments(std::string_view first, std::string_view second, double duration_ms) {
    if (!is_valid_display_utf8(first, 256, true) || !is_valid_display_utf8(second, 512, false)) return false;
    // Accepts whole milliseconds only: 1500 passes, 1500.5 and 999 fail.
    return std::isfinite(duration_ms) && duration_ms == std::floor(duration_ms) && duration_ms >= 1000.0 && duration_ms <= 30000.0;
}

}  // namespace VekMP
