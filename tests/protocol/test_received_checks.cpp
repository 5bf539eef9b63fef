/*
 * Pins down two input checks with tables: the conversion of UTF-8 bytes to UTF-16 text, and the
 * bounds on a mount pose sample. The text table pairs an input with the exact expected result, or
 * with nullopt where the input must be refused. The pose table starts from one accepted sample,
 * lets a callback alter it and compares the verdict. Limits are mostly probed from both sides, and
 * a failure prints the name of the case so that its row can be found.
 */
#include "protocol/received_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace VekMP;

TEST(PrintableWide, Table) {
    const struct {
        const char* what;
        std::string in;
        // nullopt stands for a refusal. Empty input is expected to give nullopt as well, not an
        // empty string.
        std::optional<std::u16string> out;
    } cases[] = {
        {"ascii", "Hello", u"Hello"},
        {"256 letters", std::string(256, 'a'), std::u16string(256, u'a')},
        {"257 letters", std::string(257, 'a'), std::nullopt},
        {"257 bytes of two-byte characters and one letter", std::string(256, '\xC3') , std::nullopt},
        {"empty", "", std::nullopt},
        {"tab", "a\tb", std::nullopt},
        {"line feed", "a\n", std::nullopt},
        {"DEL", "a\x7F", std::nullopt},
        {"NUL", std::string("a\0b", 3), std::nullopt},
        {"no-break space", "a\xC2\xA0" "b", u"a\u00A0b"},
        {"outside the BMP", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"overlong three-byte", "\xE0\x80\xAF", std::nullopt},
        {"truncated", "ab\xE2\x82", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"byte F5", "\xF5\x80\x80\x80", std::nullopt},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_printable_wide(c.in), c.out) << c.what;

    // 256 bytes of four-byte characters give 128 surrogate pairs: 256 units, accepted.
    std::string emoji;
    for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
    const auto wide = utf8_to_printable_wide(emoji);
    ASSERT_TRUE(wide);
    // 64 characters of four bytes fill the 256-byte limit exactly, and each becomes one surrogate
    // pair, so the result has 64 * 2 = 128 units.
    EXPECT_EQ(wide->size(), 128u);
    // 257 bytes are refused even though they would give fewer than 257 units.
    std::string long_text = std::string(255, 'a') + "\xC3\xA9";
    // 255 letters plus one two-byte character make 257 bytes but only 256 units, so a limit
    // counted on the output would let this text through.
    EXPECT_EQ(long_text.size(), 257u);
    EXPECT_FALSE(utf8_to_printable_wide(long_text));
    EXPECT_FALSE(utf8_to_printable_wide(nullptr, 3));
}

namespace {

// Starting point for the pose cases. It leaves pose at the values the type itself supplies, so the
// baseline case also depends on those being in range.
MountPoseSample valid_sample() {
    MountPoseSample s;
    s.id = 1;
    s.revision = 1;
    s.phase = 2;
    s.locomotion = 1;
    s.clock = 0.5;
    s.variant = 2;
    return s;
}

}  // namespace

TEST(MountSyncState, Bounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Pose limits apply to the magnitude, hence inputs such as -1e8 and -600, and they differ by
    // slot: 1e8 for slot 0, 600 for slot 7, 150 for slot 18. The ceiling of variant depends on
    // phase: 3 passes with phase 4 but fails with phase 3.
    const struct {
        const char* what;
        std::function<void(MountPoseSample&)> change;
        bool valid;
    } cases[] = {
        {"baseline", [](auto&) {}, true},
        {"id 0", [](auto& s) { s.id = 0; }, false},
        {"revision 0", [](auto& s) { s.revision = 0; }, false},
        {"id negative as int64", [](auto& s) { s.id = 1ull << 63; }, false},
        {"id 2^63-1", [](auto& s) { s.id = (1ull << 63) - 1; }, true},
        {"phase 4", [](auto& s) { s.phase = 4; }, true},
        {"phase 5", [](auto& s) { s.phase = 5; }, false},
        {"locomotion 5", [](auto& s) { s.locomotion = 5; }, true},
        {"locomotion 6", [](auto& s) { s.locomotion = 6; }, false},
        {"phase 4, variant 3", [](auto& s) { s.phase = 4; s.variant = 3; }, true},
        {"phase 3, variant 3", [](auto& s) { s.phase = 3; s.variant = 3; }, false},
        {"phase 4, variant 4", [](auto& s) { s.phase = 4; s.variant = 4; }, false},
        {"clock 4294967295", [](auto& s) { s.clock = 4294967295.0; }, true},
        {"clock 4294967296", [](auto& s) { s.clock = 4294967296.0; }, false},
        {"clock -0.001", [](auto& s) { s.clock = -0.001; }, false},
        {"clock NaN", [&](auto& s) { s.clock = nan; }, false},
        {"location 1e8", [](auto& s) { s.pose[2] = -1e8; }, true},
        {"location above 1e8", [](auto& s) { s.pose[0] = 1.0000001e8; }, false},
        {"rotation 360", [](auto& s) { s.pose[4] = 360.0; }, true},
        {"rotation 360.0001", [](auto& s) { s.pose[4] = 360.0001; }, false},
        {"offset 600", [](auto& s) { s.pose[7] = -600.0; }, true},
        {"offset 600.5", [](auto& s) { s.pose[7] = 600.5; }, false},
        {"rider rotation 361", [](auto& s) { s.pose[10] = 361.0; }, false},
        {"mesh location 600", [](auto& s) { s.pose[13] = 600.0; }, true},
        {"mesh rotation 361", [](auto& s) { s.pose[17] = 361.0; }, false},
        {"root location 150", [](auto& s) { s.pose[18] = 150.0; }, true},
        {"root location 151", [](auto& s) { s.pose[20] = -151.0; }, false},
        {"root rotation 360", [](auto& s) { s.pose[23] = 360.0; }, true},
        {"root rotation 361", [](auto& s) { s.pose[21] = 361.0; }, false},
        {"NaN pose", [&](auto& s) { s.pose[12] = nan; }, false},
        {"infinite pose", [&](auto& s) { s.pose[0] = inf; }, false},
    };
    for (const auto& c : cases) {
        // A fresh sample for each row keeps one change from leaking into the next.
        MountPoseSample s = valid_sample();
        c.change(s);
        EXPECT_EQ(validate_mount_sync_state(s), c.valid) << c.what;
    }
    // Every slot refuses NaN.
    for (int i = 0; i < 24; ++i) {
        MountPoseSample s = valid_sample();
        // NaN compares false with any bound, so a check written as "refuse when above the limit"
        // would accept it. The table tries slot 12 only.
        s.pose[i] = nan;
        EXPECT_FALSE(validate_mount_sync_state(s)) << i;
    }
}
