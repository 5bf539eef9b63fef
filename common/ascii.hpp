#pragma once
// ASCII-only text helpers (no locale involved).

#include <string>
#include <string_view>

namespace VekMP {

std::string ascii_lowercase(std::string_view text);
bool is_lower_hex(std::string_view text);

}  // namespace VekMP
