// The progression status record, byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "mod/local/progression_status.hpp"

using namespace VekMP;

namespace {

// Fixes the revision, the guild and the stat values, so that a case varies the masks and the
// trailing comma alone. Indexes 20 and 25 hold the values that mask bits 20 and 25 select.
std::string record(std::uint64_t mask, std::uint64_t skill0, std::uint64_t skill1, bool comma) {
    float stats[59] = {};
    stats[20] = 87.5f;
    // A default stream prints six significant digits, so this seven-digit value must come out as
    // 1.23457e+06, while 87.5 prints exactly.
    stats[25] = 1234567.0f;
    const std::uint64_t skills[2] = {skill0, skill1};
    std::ostringstream out;
    write_progression_json(out, "local", 7, mask, stats, skills, 3, comma);
    return out.str();
}

TEST(ProgressionStatus, RecordsByteForByte) {
    struct Case {
        const char* what;
        std::uint64_t mask, skill0, skill1;
        bool comma;
        const char* text;
    };
    // The mask is printed as given even when a bit names no stat: 2^60 + 2^25 + 2^20 =
    // 1152921504641449984. The four skill bits of the last case, 0, 63, 70 and 71 across both
    // words, yield three names.
    const Case cases[] = {
        {"nothing present", 0, 0, 0, false,
         "  \"local\": {\n    \"revision\": 7,\n    \"presentStatMask\": 0,\n    \"guildId\": 3,\n"
         "    \"stats\": {},\n    \"skills\": []\n  }\n"},
        {"health only, with the trailing comma", 1ull << 20, 0, 0, true,
         "  \"local\": {\n    \"revision\": 7,\n    \"presentStatMask\": 1048576,\n    \"guildId\": 3,\n"
         "    \"stats\": {\n      \"health\": 87.5\n    },\n    \"skills\": []\n  },\n"},
        {"two stats (six significant digits), two skills; bits beyond the tables ignored",
         (1ull << 20) | (1ull << 25) | (1ull << 60), 1ull | (1ull << 63), (1ull << 6) | (1ull << 7), false,
         "  \"local\": {\n    \"revision\": 7,\n    \"presentStatMask\": 1152921504641449984,\n    \"guildId\": 3,\n"
         "    \"stats\": {\n      \"health\": 87.5,\n      \"experience\": 1.23457e+06\n    },\n"
         "    \"skills\": [\"acrobatics\", \"bloodflysting\", \"scavenging\"]\n  }\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(record(c.mask, c.skill0, c.skill1, c.comma), c.text) << c.what;
}

}  // namespace
