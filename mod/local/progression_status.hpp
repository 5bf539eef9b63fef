#pragma once
// One progression record as a member of the progression status file.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace VekMP {

// Appends `  "name": { revision, presentStatMask, guildId, stats, skills }` with a line feed,
// and a comma after the closing brace when another member follows.
void write_progression_json(std::ostream& out, std::string_view name, std::uint32_t revision, std::uint64_t mask,
                            const float (&stats)[59], const std::uint64_t (&skills)[2], std::uint8_t guild,
                            bool trailing_comma);

}  // namespace VekMP
