// The fixed-text search the player checks run on full names.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mod/engine/engine_text_search.hpp"

using namespace VekMP;

namespace {

constexpr AsciiNeedle kLevel(u"PersistentLevel.");
constexpr AsciiNeedle kAbab(u"abab");
constexpr AsciiNeedle kOne(u"x");
constexpr AsciiNeedle kDefault(u"Default__");

// Every case agrees with std::u16string_view::find, whatever the shifts skip.
TEST(EngineTextSearch, AgreesWithFindOnMatchesNearMissesAndWideCharacters) {
    struct Case {
        std::u16string_view text;
        const AsciiNeedle* needle;
    };
    const Case cases[] = {
        {u"ThalozPlayerCharacter /Game/Maps/SimMap.SimMap:PersistentLevel.ThalozPlayerCharacter_0", &kLevel},
        {u"PersistentLevel.", &kLevel},                       // the whole text
        {u"PersistentLevel", &kLevel},                        // one short
        {u"xPersistentLevel.", &kLevel},                      // at the end
        {u"PersistentLevel.x", &kLevel},                      // at the start
        {u"PersistentLevelXPersistentLevel.", &kLevel},       // a near miss first
        {u"persistentlevel.", &kLevel},                       // letter case counts
        {u"Persistent\u00e9Level.PersistentLevel.", &kLevel},  // a wide character in the window
        {u"\u4e16\u754cPersistentLevel.", &kLevel},
        {u"123456789012345\u00e9PersistentLevel.", &kLevel},  // a wide character ends the first window
        {u"aabababa", &kAbab},                                // overlapping occurrences
        {u"aabaabba", &kAbab},
        {u"aba", &kAbab},
        {u"", &kOne},
        {u"x", &kOne},
        {u"yyyyx", &kOne},
        {u"yyyy", &kOne},
        {u"Class /Game/X.Default__Class", &kDefault},
        {u"Class /Game/X.Default_Class", &kDefault},
        {u"Default_Default__", &kDefault},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_ascii(c.text, *c.needle), c.text.find(c.needle->text) != std::u16string_view::npos)
            << std::string(c.text.begin(), c.text.end());
    }
    // Every place of the needle in a longer text, each found.
    for (std::size_t at = 0; at <= 40; ++at) {
        std::u16string text(40, u'e');
        text.insert(at, u"PersistentLevel.");
        EXPECT_TRUE(contains_ascii(text, kLevel)) << at;
        text[at + 15] = u',';
        EXPECT_FALSE(contains_ascii(text, kLevel)) << at;
    }
}

}  // namespace
