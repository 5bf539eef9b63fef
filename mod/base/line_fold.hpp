#pragma once
// The mod's fold of main-log lines (the folding itself: common/line_fold.hpp).

#include <string_view>

#include "common/line_fold.hpp"

namespace VekMP {

// The mod's one fold of main-log lines. Callers write through their own writer (which ends in the
// main log); `flush_folded_main_log` (every tick) writes the counts of ended floods to the main log.
LineFold& main_log_fold();
// Through the main log's fold on the tick clock, written by `write`.
bool write_folded(std::string_view key, std::string_view line, const LineFold::Writer& write);
void write_folded_main_log(std::string_view key, std::string_view line);
void flush_folded_main_log();

}  // namespace VekMP
