// Acceptance rules for text that a player or the server supplies: player names, player label
// messages, label texts and the texts and duration of an area notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace VekMP {

// Trims spaces off both ends of the view (the caller's view stays trimmed) and answers the name
// when it passes the player-name rule.
std::optional<std::string> trim_and_validate_player_name(std::string_view& name);

// The 118 bytes of a received player label message (type 57) for a player (id above 0).
bool validate_player_label_packet_bytes(std::span<const std::uint8_t> bytes);

// Strict UTF-8 of at most 96 bytes and 48 code points, without controls, '&', '<', '>',
// invisible or direction-changing characters and U+FEFF.
bool is_valid_label_text(std::string_view text, bool empty_allowed);

// Strict UTF-8 of at most `limit` bytes whose code points are all printable.
bool is_valid_display_utf8(std::string_view text, std::size_t limit, bool empty_allowed);

bool validate_area_show_arguments(std::string_view first, std::string_view second, double duration_ms);

}  // namespace VekMP
