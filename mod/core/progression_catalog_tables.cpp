// The shipped progression tables in the catalogue's row shapes: the stat, skill and guild rows of
// the progression authority and the rune and melee weapon rows of the item catalogue.

#include <array>
#include <string>
#include <vector>

#include "mod/core/status_files.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/local/authority/progression_rows.hpp"

namespace VekMP {

namespace {

// Engine class names are ASCII.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

struct CatalogueRows {
    std::vector<std::string> texts;  // reserved up front: the rows point into it
    std::vector<ProgressionStatRow> stats;
    std::vector<ProgressionKeyClassRow> skills;
    std::vector<ProgressionGuildRow> guilds;
    std::vector<ProgressionKeyClassRow> runes;
    std::vector<ProgressionKeyClassRow> weapons;

    const char* keep(std::string text) {
        texts.push_back(std::move(text));
        return texts.back().c_str();
    }
    template <std::size_t N>
    void key_class_rows(const std::array<ItemKeyClassEntry, N>& from, std::vector<ProgressionKeyClassRow>& to) {
        for (const ItemKeyClassEntry& row : from) to.push_back({keep(std::string(row.key)), keep(narrow(row.class_name))});
    }

    CatalogueRows() {
        texts.reserve(2 * (kStatRows.size() + kSkillRows.size() + kGuildRows.size() + kRuneItems.size() + kMeleeItems.size()));
        for (const StatRow& row : kStatRows) stats.push_back({keep(std::string(row.key)), row.minimum, row.maximum});
        for (const EffectRow& row : kSkillRows) skills.push_back({keep(std::string(row.key)), keep(narrow(row.effect_class))});
        for (std::size_t id = 0; id < kGuildRows.size(); ++id)
            guilds.push_back({static_cast<std::uint32_t>(id), keep(std::string(kGuildRows[id].key))});
        key_class_rows(kRuneItems, runes);
        key_class_rows(kMeleeItems, weapons);
    }
};

}  // namespace

ProgressionTables shipped_progression_tables() {
    static const CatalogueRows rows;
    return {rows.stats, rows.skills, rows.guilds, rows.runes, rows.weapons};
}

}  // namespace VekMP
