/*
 * Checks the validators for session packets: names, labels, world environment, voice, appearance
 * and the device identity challenge. Most packet tests build a message that sits at its allowed
 * limits, expect it to pass, then break one field at a time and expect a refusal. Text rules are
 * tested through tables and through the strict UTF-8 decoder that is called directly. Label
 * sequences are covered separately because they wrap around and cannot be compared as plain
 * numbers.
 */
#include "protocol/session_checks.hpp"
#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace VekMP;

TEST(SessionChecks, TextFields) {
    PlayerNamePacket name = make_message<PlayerNamePacket>();
    EXPECT_TRUE(set_text_field(name.name, "Alice"));
    EXPECT_EQ(text_field(name.name), "Alice");
    // 16 letters plus the NUL fill the 17-byte field exactly.
    EXPECT_TRUE(set_text_field(name.name, std::string(16, 'a')));
    EXPECT_FALSE(set_text_field(name.name, std::string(17, 'a')));  // no room for the NUL
    // The field held 16 letters before the refused call. It must now read as empty, so a caller
    // that ignores the result does not go on with the old text or a cut one.
    EXPECT_EQ(text_field(name.name), "");

    // A field without a NUL is taken whole: 17 bytes, over the 16-byte limit.
    std::memset(name.name, 'a', sizeof name.name);
    EXPECT_EQ(text_field(name.name).size(), 17u);
    EXPECT_FALSE(validate_player_name(text_field(name.name)));
}

TEST(SessionChecks, PlayerNames) {
    const struct {
        std::string in;
        // The accepted name after trimming, so a caller has to use the returned text and not its
        // input. Only spaces are trimmed: "Bob" with a tab behind it is refused. The length of 3
        // to 16 counts after trimming.
        std::optional<std::string> out;
    } cases[] = {
        {"Bob", "Bob"},
        {"  Bob  ", "Bob"},
        {"Ann-Marie_2", "Ann-Marie_2"},
        {"a b c", "a b c"},
        {"a  b", std::nullopt},             // two spaces in a row
        {"___", std::nullopt},              // no letter or digit
        {"-_-", std::nullopt},
        {"Al", std::nullopt},
        {"       Al       ", std::nullopt},  // 16 bytes, but two after trimming
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopq", std::nullopt},
        {"Bob!", std::nullopt},
        {"B\xC3\xA9la", std::nullopt},
        {"Bob\t", std::nullopt},
        {"", std::nullopt},
        {"    ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_player_name(c.in), c.out) << '"' << c.in << '"';
}

namespace {

// Copies at most the size of the field and writes no terminator itself. Shorter text is ended by
// what make_message leaves in the field, while text that fills the field has no NUL at all, which
// is the state the 97-byte case needs.
PlayerLabelPacket label(std::int32_t id, std::uint32_t sequence, std::uint16_t flags, std::string_view text) {
    auto p = make_message<PlayerLabelPacket>();
    p.player_id = id;
    p.sequence = sequence;
    p.flags = flags;
    std::memcpy(p.text, text.data(), std::min(text.size(), sizeof p.text));
    return p;
}

// Works on its own copy of the packet. The labels passed in are valid otherwise, so a refusal can
// come only from the header value that was replaced.
PlayerLabelPacket with_header(PlayerLabelPacket p, std::uint16_t version, std::uint8_t type) {
    p.header.version = version;
    p.header.type = type;
    return p;
}

std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace

TEST(SessionChecks, PlayerLabels) {
    // Text and the kLabelHasText bit must agree in both directions, and flag bits from 8 upward
    // are refused. Two limits apply at once: 48 code points and 96 bytes. 48 two-byte characters
    // reach both, while 24 four-byte characters reach the byte limit at half the points. The rows
    // around U+202A to U+202E check that the neighbours U+2029 and U+202F still pass, so the
    // refused range may not be widened.
    const struct {
        const char* what;
        PlayerLabelPacket packet;
        bool valid;
    } cases[] = {
        {"text with bit 1", label(5, 1, kLabelHasText, "Guild Master"), true},
        {"empty without bit 1", label(5, 1, 0, ""), true},
        {"text without bit 1", label(5, 1, 0, "x"), false},
        {"empty with bit 1", label(5, 1, kLabelHasText, ""), false},
        {"sequence 0", label(5, 0, kLabelHasText, "x"), false},
        {"flags 8", label(5, 1, 8 | kLabelHasText, "x"), false},
        {"flags 7", label(5, 1, 7, "x"), true},
        {"id 0", label(0, 1, kLabelHasText, "x"), false},
        {"48 code points", label(5, 1, kLabelHasText, std::string(48, 'a')), true},
        {"49 code points", label(5, 1, kLabelHasText, std::string(49, 'a')), false},
        {"48 two-byte points (96 bytes)", label(5, 1, kLabelHasText, repeat("\xC3\xA9", 48)), true},
        {"24 four-byte points (96 bytes)", label(5, 1, kLabelHasText, repeat("\xF0\x9F\x98\x80", 24)), true},
        {"97 bytes, no NUL", label(5, 1, kLabelHasText, std::string(97, 'a')), false},
        {"ampersand", label(5, 1, kLabelHasText, "a&b"), false},
        {"less than", label(5, 1, kLabelHasText, "<b>"), false},
        {"tab", label(5, 1, kLabelHasText, "a\tb"), false},
        {"DEL", label(5, 1, kLabelHasText, "a\x7F"), false},
        {"C1 control U+0085", label(5, 1, kLabelHasText, "a\xC2\x85"), false},
        {"U+00A0", label(5, 1, kLabelHasText, "a\xC2\xA0z"), true},
        {"zero width space", label(5, 1, kLabelHasText, "a\xE2\x80\x8B"), false},
        {"right-to-left override", label(5, 1, kLabelHasText, "a\xE2\x80\xAE"), false},
        {"left-to-right embedding U+202A", label(5, 1, kLabelHasText, "a\xE2\x80\xAA"), false},
        {"U+2029 before the embeddings", label(5, 1, kLabelHasText, "a\xE2\x80\xA9"), true},
        {"U+202F after the overrides", label(5, 1, kLabelHasText, "a\xE2\x80\xAF"), true},
        {"isolate U+2066", label(5, 1, kLabelHasText, "a\xE2\x81\xA6"), false},
        {"byte order mark", label(5, 1, kLabelHasText, "\xEF\xBB\xBF" "a"), false},
        {"overlong slash", label(5, 1, kLabelHasText, "\xC0\xAF"), false},
        {"surrogate", label(5, 1, kLabelHasText, "\xED\xA0\x80"), false},
        {"above U+10FFFF", label(5, 1, kLabelHasText, "\xF4\x90\x80\x80"), false},
        {"cut sequence", label(5, 1, kLabelHasText, "a\xE2\x82"), false},
        {"entity (negative id)", label(-3, 1, kLabelHasText, "Guard"), false},
        {"player id 0", label(0, 1, 0, ""), false},
        {"version 37", with_header(label(5, 1, 0, ""), 37, 57), false},
        {"type 56", with_header(label(5, 1, 0, ""), 38, 56), false},
        {"entity without text", label(-3, 1, 0, ""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_player_label_packet(c.packet), c.valid) << c.what;
}

TEST(SessionChecks, LabelTextOnItsOwn) {
    // The second argument decides only whether empty text is acceptable; the rules for other text
    // hold with either value.
    EXPECT_TRUE(is_valid_label_text("", true));
    EXPECT_FALSE(is_valid_label_text("", false));
    EXPECT_TRUE(is_valid_label_text(repeat("\xC3\xA9", 48), false));  // 96 bytes
    EXPECT_FALSE(is_valid_label_text(std::string(97, 'a'), true));
    // 25 code points are well under 48, so only the byte limit can refuse this text: 24 * 4 + 1 =
    // 97.
    EXPECT_FALSE(is_valid_label_text(repeat("\xF0\x9F\x98\x80", 24) + "a", true)) << "97 bytes, 25 code points";
    EXPECT_FALSE(is_valid_label_text("\xC0\x80", false));              // overlong NUL
}

// The strict decoder: the four-byte overlong form, a sequence the view cuts off although its bytes
// go on in memory, and a continuation byte out of range.
TEST(SessionChecks, StrictUtf8Decoding) {
    const std::string whole = "a\xE2\x82\xAC";  // "a" and the euro sign
    EXPECT_TRUE(decode_utf8_strict(whole));
    // The view ends after the second byte of the three-byte sequence, but the missing byte still
    // follows in memory. A decoder that reads beyond the view would find a complete character and
    // accept it.
    EXPECT_FALSE(decode_utf8_strict(std::string_view(whole).substr(0, 3))) << "cut by the view";
    EXPECT_FALSE(decode_utf8_strict(std::string_view(whole).substr(0, 2)));
    EXPECT_FALSE(decode_utf8_strict("\xF0\x8F\xBF\xBF")) << "U+FFFF in four bytes";
    // U+10000, the smallest code point that needs four bytes, so this is the accepted neighbour of
    // the overlong form above.
    EXPECT_TRUE(decode_utf8_strict("\xF0\x90\x80\x80"));
    EXPECT_FALSE(decode_utf8_strict("\xE2\xC2\xAC")) << "a lead byte where a continuation belongs";
    EXPECT_FALSE(decode_utf8_strict("\xF0\x9F\x98\xC0"));
}

TEST(SessionChecks, LabelSequenceIsSerialNumberArithmetic) {
    // The difference is taken modulo 2^32: 5 - 4294967280 gives 21, a small step forward, although
    // 5 is the smaller number.
    EXPECT_TRUE(is_newer_label_sequence(5, 4294967280u));  // wrapped
    EXPECT_TRUE(is_newer_label_sequence(2, 1));
    EXPECT_FALSE(is_newer_label_sequence(4, 4));
    EXPECT_FALSE(is_newer_label_sequence(1, 2));
    // A step of 0x7FFFFFFF is the largest that still counts as forward. One more, 0x80000000, is
    // exactly half the range and is treated as not newer.
    EXPECT_TRUE(is_newer_label_sequence(1u + 0x7FFFFFFFu, 1));
    EXPECT_FALSE(is_newer_label_sequence(1u + 0x80000000u, 1));
    EXPECT_FALSE(is_newer_label_sequence(0, 1));
    // By difference alone 1 would be newer than 0. Zero is not a usable sequence, as the label
    // cases also show, so it is refused on either side.
    EXPECT_FALSE(is_newer_label_sequence(1, 0));
}

TEST(SessionChecks, WorldEnvironmentRanges) {
    // The fields with a tested limit sit at their highest accepted value. 1439 is the last minute
    // of a day, 24 * 60 - 1, and the progress stops at 999 because 1000 would already be the next
    // minute.
    auto upper = make_message<WorldEnvironmentPacket>();
    upper.day = 1000000;
    upper.minuteOfDay = 1439;
    upper.minuteDurationMs = 3600000;
    upper.transitionMs = 300000;
    upper.weather = 4;
    upper.flags = 0xFF;
    upper.minuteProgressPermille = 999;
    EXPECT_TRUE(validate_world_environment(upper));
    // Each entry goes one past a single limit, and the index printed on failure is the position in
    // this list.
    const std::function<void(WorldEnvironmentPacket&)> breaks[] = {
        [](auto& p) { p.day = 1000001; },
        [](auto& p) { p.minuteOfDay = 1440; },
        [](auto& p) { p.minuteDurationMs = 3600001; },
        [](auto& p) { p.transitionMs = 300001; },
        [](auto& p) { p.weather = 5; },
        [](auto& p) { p.minuteProgressPermille = 1000; },
    };
    for (std::size_t i = 0; i < std::size(breaks); ++i) {
        auto p = upper;
        breaks[i](p);
        EXPECT_FALSE(validate_world_environment(p)) << i;
    }
}

TEST(SessionChecks, VoicePeerState) {
    auto ok = make_message<VoicePeerStatePacket>();
    // Negative ids are accepted here, unlike in player labels; only zero is refused below.
    ok.player_id = -4;
    ok.voice_mode = 3;
    ok.second_mode = 3;
    ok.flags = 0x000F;
    ok.hearing_range = 50000.0f;
    ok.gain = 2.0f;
    EXPECT_TRUE(validate_voice_peer_state(ok));
    // NaN needs its own entry because it fails every ordered comparison and would slip past a test
    // for "below 0 or above 2". 50000.5 is exactly representable as a float, so it really lies
    // above the limit and does not round down to it.
    const std::function<void(VoicePeerStatePacket&)> breaks[] = {
        [](auto& p) { p.player_id = 0; },
        [](auto& p) { p.voice_mode = 4; },
        [](auto& p) { p.second_mode = 4; },
        [](auto& p) { p.flags = 0x0010; },
        [](auto& p) { p.gain = std::numeric_limits<float>::quiet_NaN(); },
        [](auto& p) { p.gain = 2.5f; },
        [](auto& p) { p.gain = -0.1f; },
        [](auto& p) { p.hearing_range = std::numeric_limits<float>::infinity(); },
        [](auto& p) { p.hearing_range = 50000.5f; },
    };
    for (std::size_t i = 0; i < std::size(breaks); ++i) {
        auto p = ok;
        breaks[i](p);
        EXPECT_FALSE(validate_voice_peer_state(p)) << i;
    }
}

TEST(SessionChecks, AppearanceAndVoiceTicket) {
    auto skin = make_message<SkinPacket>();
    skin.player_id = 3;
    skin.skin_index = 32;
    skin.kind = 1;
    EXPECT_TRUE(validate_skin_packet(skin));
    skin.skin_index = 33;
    EXPECT_FALSE(validate_skin_packet(skin));
    // Puts the index back in range so that the next refusal is due to the flags alone. The later
    // steps restore the previous field for the same reason.
    skin.skin_index = 0;
    skin.flags = 1;
    EXPECT_FALSE(validate_skin_packet(skin));
    skin.flags = 0;
    skin.kind = 5;
    EXPECT_FALSE(validate_skin_packet(skin));

    auto body = make_message<BodyHeadPacket>();
    body.player_id = -1;
    body.body_index = 154;
    body.head_index = 76;
    // Kind 5 is accepted for this packet although the skin packet refuses it, so the two kind
    // limits must not be merged.
    body.kind = 5;
    EXPECT_TRUE(validate_body_head_packet(body));
    body.head_index = 77;
    EXPECT_FALSE(validate_body_head_packet(body));
    body.head_index = 0;
    body.body_index = 155;
    EXPECT_FALSE(validate_body_head_packet(body));
    body.body_index = 0;
    body.player_id = 0;
    EXPECT_FALSE(validate_body_head_packet(body));

    auto ticket = make_message<VoiceSessionTicketPacket>();
    ticket.player_id = 9;
    ticket.voice_port = 7778;
    ticket.flags = 1;
    EXPECT_TRUE(validate_voice_session_ticket(ticket, 9));
    // The second argument is the player id the ticket must carry. An otherwise valid ticket for
    // player 9 is refused when 8 is expected.
    EXPECT_FALSE(validate_voice_session_ticket(ticket, 8));
    ticket.flags = 2;
    EXPECT_FALSE(validate_voice_session_ticket(ticket, 9));
    ticket.flags = 1;
    ticket.voice_port = 0;
    EXPECT_FALSE(validate_voice_session_ticket(ticket, 9));

    // The values 2 and 7 check the outside of the range, so a reason added beside 3 or 6 does not
    // become terminal unnoticed.
    EXPECT_TRUE(is_terminal_disconnect_reason(3));
    EXPECT_TRUE(is_terminal_disconnect_reason(6));
    EXPECT_FALSE(is_terminal_disconnect_reason(2));
    EXPECT_FALSE(is_terminal_disconnect_reason(7));
}

TEST(SessionChecks, DeviceIdentityChallenge) {
    const std::string server_id = "0123456789abcdef01234567";
    auto ok = make_message<DeviceIdentityChallengePacket>();
    ok.challenge_id = 77;
    // Copies 24 characters without a NUL. The end is marked by the separate terminator field,
    // which must be zero, as one of the entries below shows.
    std::memcpy(ok.server_id, "0123456789ABCDEF01234567", 24);  // letters compared without case
    ok.flags = kChallengeWantsPasswordProof;
    EXPECT_TRUE(validate_device_identity_challenge(ok, server_id));
    EXPECT_FALSE(validate_device_identity_challenge(ok, ""));
    // The two server_id entries change the last and the first character, so a comparison that
    // stops early or starts late is noticed. The reserved entry sets the third byte, not the
    // first, for a similar reason.
    const std::function<void(DeviceIdentityChallengePacket&)> breaks[] = {
        [](auto& p) { p.challenge_id = 0; },
        [](auto& p) { p.terminator = 1; },
        [](auto& p) { p.flags = 2; },
        [](auto& p) { p.reserved[2] = 1; },
        [](auto& p) { p.server_id[23] = '8'; },
        [](auto& p) { p.server_id[0] = 'g'; },
    };
    for (std::size_t i = 0; i < std::size(breaks); ++i) {
        auto p = ok;
        breaks[i](p);
        EXPECT_FALSE(validate_device_identity_challenge(p, server_id)) << i;
    }
}
