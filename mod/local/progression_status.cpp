/*
 * Prints one progression record as JSON text by hand. Mask bits select which stats appear, and the
 * bits of the two skill words select the skill names, with the key's index serving as the bit
 * number.
 */
#include "mod/local/progression_status.hpp"

#include "mod/session/progression_tables.hpp"

namespace VekMP {

void write_progression_json(std::ostream& out, std::string_view name, std::uint32_t revision, std::uint64_t mask,
                            const float (&stats)[59], const std::uint64_t (&skills)[2], std::uint8_t guild,
                            bool trailing_comma) {
    out << "  \"" << name << "\": {\n";
    out << "    \"revision\": " << revision << ",\n";
    out << "    \"presentStatMask\": " << mask << ",\n";
    out << "    \"guildId\": " << static_cast<unsigned>(guild) << ",\n";
    out << "    \"stats\": {";
    bool any = false;
    for (std::size_t i = 0; i < kStatKeys.size(); ++i) {
        if (((mask >> i) & 1) == 0) continue;
        out << (any ? "," : "") << "\n      \"" << kStatKeys[i] << "\": " << stats[i];
        any = true;
    }
    // With no stat present the object closes on the same line as {}.
    if (any) out << "\n    ";
    out << "},\n";
    out << "    \"skills\": [";
    bool first = true;
    for (std::size_t j = 0; j < kSkillKeys.size(); ++j) {
        // Skill 70, for example, is bit 6 of skills[1]; two words cover indexes up to 127.
        if (((skills[j / 64] >> (j % 64)) & 1) == 0) continue;
        out << (first ? "" : ", ") << "\"" << kSkillKeys[j] << "\"";
        first = false;
    }
    out << "]\n";
    out << "  }" << (trailing_comma ? "," : "") << "\n";
}

}  // namespace VekMP
