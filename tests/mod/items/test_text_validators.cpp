// Player names, player label messages, label texts and area notification arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/items/catalogue/text_validators.hpp"

using namespace VekMP;

namespace {

TEST(TextValidators, PlayerNames) {
    struct Case {
        std::string_view input;
        const char* expected;  // null: rejected
    } cases[] = {{" ab ", nullptr},   {" abc ", "abc"},      {"a b", "a b"},   {"a  b", nullptr},
                 {"___", nullptr},    {"-a-", "-a-"},        {"abcdefghijklmnopq", nullptr},
                 {"ab\xc3\xa9", nullptr}, {"ab\tc", nullptr}, {"   ", nullptr}};
    for (const auto& c : cases) {
        std::string_view view = c.input;
        auto name = trim_and_validate_player_name(view);
        if (c.expected == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.input;
        } else {
            ASSERT_TRUE(name.has_value()) << c.input;
            EXPECT_EQ(*name, c.expected);
            EXPECT_EQ(view, c.expected);  // the caller's view is left trimmed
        }
    }
}

std::vector<std::uint8_t> label_packet(std::int32_t player, std::uint32_t sequence, std::uint16_t flags, std::string_view text) {
    std::vector<std::uint8_t> b(118, 0);
    std::memcpy(b.data(), "QAVO", 4);
    b[4] = 38;
    b[6] = 57;
    std::memcpy(&b[7], &player, 4);
    std::memcpy(&b[11], &sequence, 4);
    std::memcpy(&b[15], &flags, 2);
    std::memcpy(&b[21], text.data(), std::min<std::size_t>(text.size(), 97));
    return b;
}

TEST(TextValidators, PlayerLabelPackets) {
    EXPECT_TRUE(validate_player_label_packet_bytes(label_packet(3, 1, 2, "Guard")));
    EXPECT_TRUE(validate_player_label_packet_bytes(label_packet(3, 1, 0, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(3, 1, 2, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(3, 1, 0, "x")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(3, 1, 8, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(0, 1, 0, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(-4, 1, 0, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(3, 0, 0, "")));
    EXPECT_FALSE(validate_player_label_packet_bytes(label_packet(3, 1, 2, std::string(97, 'a'))));  // no zero byte
    EXPECT_TRUE(validate_player_label_packet_bytes(label_packet(3, 1, 2, std::string(48, 'a'))));
    std::string two_byte;
    for (int i = 0; i < 48; ++i) two_byte += "\xc3\xa9";
    EXPECT_TRUE(validate_player_label_packet_bytes(label_packet(3, 1, 2, two_byte)));  // 96 bytes, zero at 117
    auto bad_magic = label_packet(3, 1, 0, "");
    bad_magic[0] = 'X';
    EXPECT_FALSE(validate_player_label_packet_bytes(bad_magic));
    EXPECT_FALSE(validate_player_label_packet_bytes(std::vector<std::uint8_t>(117, 0)));
}

TEST(TextValidators, LabelAndDisplayText) {
    std::string two_byte;
    for (int i = 0; i < 48; ++i) two_byte += "\xc3\xa9";
    struct Case {
        std::string text;
        bool label;
    } labels[] = {{"a&b", false},          {two_byte, true},           {std::string(49, 'a'), false},
                  {"\xc0\x80", false},      {"a\xe2\x80\x8b" "b", false}, {"\xef\xbb\xbf", false},
                  {"a<b", false},           {"\xed\xa0\x80", false},      {"caf\xc3\xa9", true},
                  {"\xf4\x90\x80\x80", false}, {"a\x7f", false},          {"\xc2\x85", false}};
    for (const auto& c : labels) EXPECT_EQ(is_valid_label_text(c.text, false), c.label) << c.text;
    EXPECT_TRUE(is_valid_label_text("", true));
    EXPECT_FALSE(is_valid_label_text("", false));

    EXPECT_FALSE(is_valid_display_utf8("a\xe2\x80\xa8" "b", 256, false));  // U+2028
    EXPECT_TRUE(is_valid_display_utf8("\xc2\xa0", 256, false));            // U+00A0
    EXPECT_FALSE(is_valid_display_utf8(std::string(257, 'a'), 256, false));
    EXPECT_TRUE(is_valid_display_utf8(std::string(256, 'a'), 256, false));
    EXPECT_FALSE(is_valid_display_utf8("a\nb", 256, false));
    EXPECT_TRUE(is_valid_display_utf8("a&b<c>", 256, false));

    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", 999));
    EXPECT_TRUE(validate_area_show_arguments("", "Old Camp", 1000));
    EXPECT_TRUE(validate_area_show_arguments("Title", "Old Camp", 30000));
    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", 30000.5));
    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", NAN));
    EXPECT_FALSE(validate_area_show_arguments("", "", 2000));
    EXPECT_FALSE(validate_area_show_arguments(std::string(257, 'a'), "x", 2000));
}

}  // namespace
