// Display texts and area notification arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/items/catalogue/text_validators.hpp"

using namespace VekMP;

namespace {

// Checks two validators at their limits: one judges a display text by its length, its UTF-8 form
// and its code points, the other judges two texts and a number together. Many rows come in pairs
// that straddle a limit, such as 256 and 257 characters, so a limit moved by one fails a row. No
// row depends on another.
TEST(TextValidators, DisplayTextAndAreaArguments) {
    // The literal is split because a hex escape takes every hex digit that follows, so an unsplit
    // b would become part of \xa8.
    EXPECT_FALSE(is_valid_display_utf8("a\xe2\x80\xa8" "b", 256, false));  // U+2028
    EXPECT_TRUE(is_valid_display_utf8("\xc2\xa0", 256, false));            // U+00A0
    EXPECT_FALSE(is_valid_display_utf8(std::string(257, 'a'), 256, false));
    EXPECT_TRUE(is_valid_display_utf8(std::string(256, 'a'), 256, false));
    EXPECT_FALSE(is_valid_display_utf8("a\nb", 256, false));
    EXPECT_TRUE(is_valid_display_utf8("a&b<c>", 256, false));
    // The code point ranges at their edges, and text that is not UTF-8.
    const struct {
        const char* text;
        bool valid;
    } ranges[] = {
        {"a\x7F", false},             // DEL
        {"a\xc2\x80", false},         // U+0080, a C1 control
        {"a\xc2\x9f", false},         // U+009F
        {"a\xe2\x80\xa9", false},     // U+2029
        {"a\xe2\x80\xaa", true},      // U+202A
        {"\xed\x9f\xbf", true},       // U+D7FF
        {"\xee\x80\x80", true},       // U+E000, the private area
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\x80", false},          // overlong
        {"a\xff", false},
    };
    for (const auto& r : ranges) EXPECT_EQ(is_valid_display_utf8(r.text, 256, false), r.valid) << r.text;
    // The last argument alone decides whether an empty text passes.
    EXPECT_TRUE(is_valid_display_utf8("", 256, true));
    EXPECT_FALSE(is_valid_display_utf8("", 256, false));

    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", 999));
    EXPECT_TRUE(validate_area_show_arguments("", "Old Camp", 1000));
    EXPECT_TRUE(validate_area_show_arguments("Title", "Old Camp", 30000));
    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", 30000.5));
    // NaN compares false with both bounds, so a check that only rejects "below 1000 or above
    // 30000" would let it through.
    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", NAN));
    EXPECT_FALSE(validate_area_show_arguments("", "", 2000));
    EXPECT_FALSE(validate_area_show_arguments(std::string(257, 'a'), "x", 2000));
    EXPECT_FALSE(validate_area_show_arguments("", "Old Camp", 1500.5)) << "a fraction inside the bounds";
    // Both texts stand at their own limits, 256 and 512, in one call.
    EXPECT_TRUE(validate_area_show_arguments(std::string(256, 'a'), std::string(512, 'b'), 2000));
    EXPECT_FALSE(validate_area_show_arguments("", std::string(513, 'b'), 2000));
}

}  // namespace
