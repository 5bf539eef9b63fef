// Acceptance rules for the texts and duration of an area notification the server asks for. Player
// names and labels are checked by the session's message checks (protocol/session_checks.hpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace VekMP {

// Strict UTF-8 of at most `limit` bytes whose code points are all printable.
bool is_valid_display_utf8(std::string_view text, std::size_t limit, bool empty_allowed);

bool validate_area_show_arguments(std::string_view first, std::string_view second, double duration_ms);

}  // namespace VekMP
