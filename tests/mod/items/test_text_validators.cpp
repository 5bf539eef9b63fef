// Display texts and area notification arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/items/catalogue/text_validators.hpp"

using namespace VekMP;

namespace {

TEST(TextValidators, DisplayTextAndAreaArguments) {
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
