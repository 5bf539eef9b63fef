#include "mod/items/catalogue/text_validators.hpp"

#include <cmath>
#include <cstring>

#include "protocol/session_checks.hpp"
#include "protocol/utf8.hpp"

namespace VekMP {

namespace {

bool label_code_point_allowed(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == U'&' || cp == U'<' || cp == U'>') return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
    return cp != 0xFEFF;
}

bool display_code_point_allowed(char32_t cp) {
    return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0x2027) || (cp >= 0x202A && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0x10FFFF);
}

template <class T>
T read_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

std::optional<std::string> trim_and_validate_player_name(std::string_view& name) {
    const std::size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        name = name.substr(name.size());
        return std::nullopt;
    }
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    return validate_player_name(name);
}

bool validate_player_label_packet_bytes(std::span<const std::uint8_t> b) {
    if (b.size() != 118) return false;
    if (std::memcmp(b.data(), "QAVO", 4) != 0 || read_le<std::uint16_t>(&b[4]) != 38 || b[6] != 57) return false;
    if (read_le<std::int32_t>(&b[7]) <= 0 || read_le<std::uint32_t>(&b[11]) == 0) return false;
    const auto flags = read_le<std::uint16_t>(&b[15]);
    if (flags >= 8) return false;
    const void* nul = std::memchr(&b[21], 0, 97);
    if (nul == nullptr) return false;
    const std::string_view text(reinterpret_cast<const char*>(&b[21]), static_cast<const std::uint8_t*>(nul) - &b[21]);
    if ((flags & 2u) == 0) return text.empty();
    return is_valid_label_text(text, false);
}

bool is_valid_label_text(std::string_view text, bool empty_allowed) {
    if (text.size() > 96) return false;
    if (text.empty()) return empty_allowed;
    const auto code_points = decode_utf8_strict(text);
    if (!code_points || code_points->size() > 48) return false;
    for (char32_t cp : *code_points)
        if (!label_code_point_allowed(cp)) return false;
    return true;
}

bool is_valid_display_utf8(std::string_view text, std::size_t limit, bool empty_allowed) {
    if (text.empty()) return empty_allowed;
    if (text.size() > limit) return false;
    const auto code_points = decode_utf8_strict(text);
    if (!code_points) return false;
    for (char32_t cp : *code_points)
        if (!display_code_point_allowed(cp)) return false;
    return true;
}

bool validate_area_show_arguments(std::string_view first, std::string_view second, double duration_ms) {
    if (!is_valid_display_utf8(first, 256, true) || !is_valid_display_utf8(second, 512, false)) return false;
    return std::isfinite(duration_ms) && duration_ms == std::floor(duration_ms) && duration_ms >= 1000.0 && duration_ms <= 30000.0;
}

}  // namespace VekMP
