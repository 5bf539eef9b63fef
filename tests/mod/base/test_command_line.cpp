#include "mod/base/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>

using VekMP::command_line_option;

namespace {

struct OptionCase {
    const char16_t* line;
    const char16_t* key;
    std::optional<std::u16string> expected;
};

}  // namespace

TEST(CommandLineOption, SyntaxTable) {
    const OptionCase cases[] = {
        {u"game.exe -qavoServer=10.0.0.1 -x", u"qavoServer", u"10.0.0.1"},
        {u"game.exe -qavoServer=\"127.0.0.1\"", u"qavoServer", u"127.0.0.1"},
        {u"game.exe -qavoPlayerName='Red Wolf' -qavoPort=1", u"qavoPlayerName", u"Red Wolf"},
        {u"game.exe -qavoPlayerName=\"Red Wolf", u"qavoPlayerName", u"Red Wolf"},   // unclosed quote
        {u"game.exe -qavoPlayerName='a \"b\" c' x", u"qavoPlayerName", u"a \"b\" c"},
        {u"game.exe -qavoPort= 7777", u"qavoPort", std::nullopt},                  // value cut by a blank
        {u"game.exe -qavoPort=\"\" -qavoPort=1", u"qavoPort", std::nullopt},         // empty counts as absent
        {u"game.exe -qavoPort=", u"qavoPort", std::nullopt},
        {u"game.exe -qavoPort=1 -qavoPort=2", u"qavoPort", u"1"},                   // first occurrence wins
        {u"game.exe --qavoPort=9000", u"qavoPort", u"9000"},                        // doubled hyphen
        {u"game.exe x-qavoPort=9001", u"qavoPort", u"9001"},                        // inside a longer token
        {u"game.exe -qavoServerId=abc", u"qavoServer", std::nullopt},               // "=" is part of the search
        {u"game.exe -QAVOPORT=1", u"qavoPort", std::nullopt},                       // case-sensitive
        {u"game.exe qavoPort=5", u"qavoPort", std::nullopt},                        // the hyphen is part of the search
        {u"game.exe -qavoPort=1\t-qavoServer=h", u"qavoServer", u"h"},              // tab is white space
        // A key written inside another option's value is not an option.
        {u"game.exe -qavoPlayerName='x -qavoServer=evil' -qavoServer=good", u"qavoServer", u"good"},
        {u"game.exe -qavoPlayerName=\"-qavoPort=5\"", u"qavoPort", std::nullopt},
        {u"game.exe -qavoPlayerName=a-qavoPort=5 -qavoPort=6", u"qavoPort", u"6"},
        {u"game.exe Map=-qavoPort=5", u"qavoPort", std::nullopt},
        {u"game.exe -qavoPlayerName='unclosed -qavoPort=5", u"qavoPort", std::nullopt},
        // A whole-argument quote around the executable path or around an option.
        {u"\"/opt/my game/game\" -qavoPort=4", u"qavoPort", u"4"},
        {u"\"/opt/-qavoPort=3 dir/game\" -qavoPort=4", u"qavoPort", u"3"},  // a longer token
        {u"game \"-qavoPort=7000\"", u"qavoPort", u"7000"},
        {u"", u"qavoPort", std::nullopt},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(std::string(std::u16string_view(c.line).begin(), std::u16string_view(c.line).end()));
        EXPECT_EQ(command_line_option(c.line, c.key), c.expected);
    }
}

