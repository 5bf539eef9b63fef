#pragma once

#include <functional>
// JSON of save-data structures read straight from engine memory by reflection: the fields of an
// allow-list, descending into a few known structs, arrays and maps, within a budget of depth,
// values and time. Whatever cannot be read safely becomes a status object, so the text is always
// well-formed JSON.

#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class FProperty;
class UStruct;
}  // namespace RC::Unreal

namespace VekMP {

struct ReflectedJsonBudget {
    std::uint64_t values = 0;
    double start_ms = 0;      // steady clock, when the dump began
    std::uint64_t window = 0; // which slice of long containers is written
    bool exhausted = false;
};

// Steady clock milliseconds, as the budget measures them.
double reflected_json_clock_ms();
// Replaces the budget's clock (tests); an empty function restores the steady clock.
void set_reflected_json_clock(std::function<double()> clock);

std::u16string write_reflected_struct_json(ReflectedJsonBudget& budget, const RC::Unreal::UStruct* structure, const void* data,
                                           std::size_t block_size, int depth);
std::u16string write_reflected_value_json(ReflectedJsonBudget& budget, const RC::Unreal::FProperty* property, const void* data,
                                          int depth);
// A JSON string: at most 512 characters (then "[truncated]"), escaped, in double quotes.
std::u16string quote_json_text(std::u16string_view text);

}  // namespace VekMP
