#pragma once
// Body checks of the session messages. A body that fails its check is ignored as a whole.

#include "protocol/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

// A fixed-size text field: the bytes before the first NUL, or the whole field without one.
std::string_view text_field(const char* field, std::size_t width) noexcept;
template <std::size_t N>
std::string_view text_field(const char (&field)[N]) noexcept {
    return text_field(field, N);
}

// Writes text into a fixed field, NUL-terminated and zero-padded; false (field zeroed) when it
// does not fit with its NUL.
bool set_text_field(char* field, std::size_t width, std::string_view text) noexcept;
template <std::size_t N>
bool set_text_field(char (&field)[N], std::string_view text) noexcept {
    return set_text_field(field, N, text);
}

// The trimmed name when, after removing spaces at both ends, it has 3..16 bytes of A-Z, a-z,
// 0-9, space, '_' and '-', no two spaces in a row and at least one letter or digit.
std::optional<std::string> validate_player_name(std::string_view name);

// A label: at most 96 bytes of strict UTF-8, at most 48 code points, none of them a control,
// '&', '<', '>', a zero-width or bidirectional control, or U+FEFF; empty only when allowed.
bool is_valid_label_text(std::string_view text, bool empty_allowed);

// A player's label message: header "QAVO" 38 type 57, player id above 0, sequence non-zero, flags
// below 8, a NUL in the text, and the text empty when flags bit 1 is clear or a non-empty label
// (is_valid_label_text) when it is set. An entity's label (negative id) is the session's to check.
bool validate_player_label_packet(const PlayerLabelPacket& packet);

// S is newer than T when both are non-zero and (S - T) mod 2^32 lies in 1..2^31-1.
constexpr bool is_newer_label_sequence(std::uint32_t s, std::uint32_t t) {
    const std::uint32_t d = s - t;
    return s != 0 && t != 0 && d >= 1 && d <= 0x7FFFFFFFu;
}

// day <= 1,000,000, minuteOfDay < 1440, minuteDurationMs <= 3,600,000, transitionMs <= 300,000,
// weather <= 4, minuteProgressPermille <= 999.
bool validate_world_environment(const WorldEnvironmentPacket& packet);

// Non-zero id, modes <= 3, only flag bits 0..3, hearing range finite 0..50,000, gain finite 0..2.
bool validate_voice_peer_state(const VoicePeerStatePacket& packet);

// For the local id: non-zero port and flags bit 0 set.
bool validate_voice_session_ticket(const VoiceSessionTicketPacket& packet, std::uint32_t local_player_id);

// Non-zero id, skin index <= 32, flags 0, kind 1.
bool validate_skin_packet(const SkinPacket& packet);

// Non-zero id, body <= 154, head <= 76, flags 0, kind 5.
bool validate_body_head_packet(const BodyHeadPacket& packet);

// Non-zero challenge id, terminator 0, no flag other than bit 0, reserved bytes 0, and the 24
// server id characters normalise to `server_id` (compared in constant time). An empty
// `server_id` refuses every challenge.
bool validate_device_identity_challenge(const DeviceIdentityChallengePacket& packet, std::string_view server_id);

// Reason codes 3..6 end the session for good.
constexpr bool is_terminal_disconnect_reason(std::uint8_t code) {
    return code >= kDisconnectBanned && code <= kDisconnectInvalidPassword;
}

}  // namespace VekMP
