#pragma once
// Options on the game's command line: "-key=value", the value unquoted (up to white space) or
// quoted with " or ' (up to the same quote, or the end of the text).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP {

// The value of the first option whose name part (the token before its first "=") ends in "-" +
// key, compared case-sensitively; so "--qavoPort=1" and "x-qavoPort=1" match "qavoPort" while
// "-qavoServerId=1" does not match "qavoServer". A key written inside another option's value
// (quoted or not) is not an option and never matches. An empty value counts as absent.
std::optional<std::u16string> command_line_option(std::u16string_view command_line,
                                                  std::u16string_view key);

}  // namespace VekMP
