/*
 * Decides whether names, labels and session message bodies may be used, and copies text in and out
 * of fixed-size fields. The functions keep no state, so they can be called in any order. A label
 * packet goes through the header, its numbers, the text up to the NUL, the strict UTF-8 decoder
 * and finally a filter on each code point. Only that check looks at the message header; the other
 * packet checks judge fields alone, so type and size must be settled before they are called.
 */
#include "protocol/session_checks.hpp"

#include "protocol/join_proof.hpp"
#include "protocol/utf8.hpp"

#include <cmath>

namespace VekMP {

std::string_view text_field(const char* field, std::size_t width) noexcept {
    const void* nul = std::memchr(field, 0, width);
    // A field filled to its last byte has no NUL and yields all `width` bytes. The view points
    // into the field and lives no longer than it does.
    return std::string_view(field, nul != nullptr ? static_cast<const char*>(nul) - field : width);
}

bool set_text_field(char* field, std::size_t width, std::string_view text) noexcept {
    // Clearing first gives the padding and leaves an empty field on failure. For the same reason
    // `text` must not be a view of this field.
    std::memset(field, 0, width);
    // Equal length is refused too, since the NUL needs a byte: a field of 16 takes at most 15. An
    // embedded NUL would make text_field read back a shorter text.
    if (text.size() >= width || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

std::optional<std::string> validate_player_name(std::string_view name) {
    const std::size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t last = name.find_last_not_of(' ');
    const std::string_view trimmed = name.substr(first, last - first + 1);
    // The length counts after trimming, so "  Bob  " passes as 3 bytes.
    if (trimmed.size() < 3 || trimmed.size() > 16) return std::nullopt;
    bool has_alnum = false;
    char previous = 0;
    for (char c : trimmed) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && c != ' ' && c != '_' && c != '-') return std::nullopt;
        // Only neighbouring spaces are refused; "a__b" and "a--b" pass.
        if (c == ' ' && previous == ' ') return std::nullopt;
        has_alnum = has_alnum || alnum;
        previous = c;
    }
    if (!has_alnum) return std::nullopt;
    return std::string(trimmed);
}

namespace {

bool label_code_point_allowed(char32_t cp) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == U'&' || cp == U'<' || cp == U'>') return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0x202A && cp <= 0x202E) return false;
    if (cp >= 0x2066 && cp <= 0x2069) return false;
    return cp != 0xFEFF;
}

// Both bounds are inclusive; NaN and the infinities fail.
bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

bool is_valid_label_text(std::string_view text, bool empty_allowed) {
    // The byte limit also bounds the decoding work. Both limits matter: 48 two-byte characters are
    // 96 bytes and pass, while 33 three-byte characters are 99 bytes and fail despite the lower
    // count.
    if (text.size() > 96) return false;
    if (text.empty()) return empty_allowed;
    try {
        const auto code_points = decode_utf8_strict(text);
        if (!code_points || code_points->size() > 48) return false;
        for (char32_t cp : *code_points) {
            if (!label_code_point_allowed(cp)) return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

namespace {

// The label text: a NUL in the field, then the label rule; `required` false accepts only the
// empty text.
bool label_text_valid(const PlayerLabelPacket& packet, bool required) {
    const void* nul = std::memchr(packet.text, 0, sizeof packet.text);
    if (nul == nullptr) return false;
    const std::string_view text(packet.text, static_cast<const char*>(nul) - packet.text);
    return required ? is_valid_label_text(text, false) : text.empty();
}

}  // namespace

bool validate_player_label_packet(const PlayerLabelPacket& packet) {
    if (!header_matches(&packet, sizeof packet, MessageType::PlayerLabel)) return false;
    if (packet.player_id <= 0 || packet.sequence == 0 || packet.flags >= 8) return false;
    return label_text_valid(packet, (packet.flags & kLabelHasText) != 0);
}

bool validate_world_environment(const WorldEnvironmentPacket& p) {
    return p.day <= 1000000 && p.minuteOfDay < 1440 && p.minuteDurationMs <= 3600000 &&
           p.transitionMs <= 300000 && p.weather <= 4 && p.minuteProgressPermille <= 999;
}

bool validate_voice_peer_state(const VoicePeerStatePacket& p) {
    return p.player_id != 0 && p.voice_mode <= 3 && p.second_mode <= 3 && (p.flags & ~0x000Fu) == 0 &&
           within(p.hearing_range, 0.0f, 50000.0f) && within(p.gain, 0.0f, 2.0f);
}

bool validate_voice_session_ticket(const VoiceSessionTicketPacket& p, std::uint32_t local_player_id) {
    // A local id of 0 refuses each ticket, even one that also carries 0.
    return local_player_id != 0 && p.player_id == local_player_id && p.voice_port != 0 && (p.flags & 1u) != 0;
}

bool validate_skin_packet(const SkinPacket& p) {
    return p.player_id != 0 && p.skin_index <= 32 && p.flags == 0 && p.kind == 1;
}

bool validate_body_head_packet(const BodyHeadPacket& p) {
    return p.player_id != 0 && p.body_index <= 154 && p.head_index <= 76 && p.flags == 0 && p.kind == 5;
}

bool validate_device_identity_challenge(const DeviceIdentityChallengePacket& p, std::string_view server_id) {
    // The comparison at the end reads 24 bytes from `server_id`, so its length is settled first.
    // Only the packet's id is normalised, which means the caller must pass its own in normalised
    // form already.
    if (server_id.size() != 24) return false;
    if (p.challenge_id == 0 || p.terminator != 0) return false;
    if ((p.flags & ~kChallengeWantsPasswordProof) != 0) return false;
    if (p.reserved[0] != 0 || p.reserved[1] != 0 || p.reserved[2] != 0) return false;
    const auto normalized = normalize_server_id(std::string_view(p.server_id, sizeof p.server_id));
    if (!normalized) return false;
    return constant_time_equal(normalized->data(), server_id.data(), 24);
}

}  // namespace VekMP
