/*
 * Sends main-log lines through one process-wide fold, stamping writes and flushes from the same
 * tick clock.
 */
#include "mod/base/line_fold.hpp"

#include "mod/base/native_log.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

LineFold& main_log_fold() {
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static LineFold fold;
    return fold;
}

namespace {

void write_main(const std::string& line) { write_native_debug_log(std::string_view(line)); }

}  // namespace

bool write_folded(std::string_view key, std::string_view line, const LineFold::Writer& write) {
    return main_log_fold().write(key, line, Platform::tick_count_ms(), write);
}

void write_folded_main_log(std::string_view key, std::string_view line) {
    main_log_fold().write(key, line, Platform::tick_count_ms(), write_main);
}

void flush_folded_main_log() { main_log_fold().flush(Platform::tick_count_ms(), write_main); }

}  // namespace VekMP
