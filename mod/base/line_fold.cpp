#include "mod/base/line_fold.hpp"

#include "mod/base/native_log.hpp"
#include "platform/time/time.hpp"

#include <vector>

namespace VekMP {

namespace {

std::string with_count(std::string line, std::uint64_t left_out) {
    if (left_out != 0) line += " (" + std::to_string(left_out) + " similar lines left out)";
    return line;
}

}  // namespace

bool LineFold::write(std::string_view key, std::string_view line, std::uint64_t now_ms, const Writer& write) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        auto it = folds_.find(std::string(key));
        if (it == folds_.end()) {
            if (folds_.size() >= kRememberedKeys) folds_.clear();
            it = folds_.emplace(std::string(key), Fold{}).first;
        }
        Fold& fold = it->second;
        if (fold.last_ms != 0 && now_ms >= fold.last_ms && now_ms - fold.last_ms < kFoldMs) {
            ++fold.left_out;
            fold.pending.assign(line);
            return false;
        }
        // The held-back lines went before this one: their count rides on it.
        text = with_count(std::string(line), fold.left_out);
        fold = Fold{now_ms == 0 ? 1 : now_ms, 0, {}};
    }
    write(text);
    return true;
}

void LineFold::flush(std::uint64_t now_ms, const Writer& write) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, fold] : folds_) {
            if (fold.left_out == 0 || (now_ms >= fold.last_ms && now_ms - fold.last_ms < kFoldMs)) continue;
            // The newest line held back stands for the others.
            lines.push_back(with_count(std::move(fold.pending), fold.left_out - 1));
            fold = Fold{now_ms == 0 ? 1 : now_ms, 0, {}};
        }
    }
    for (const std::string& line : lines) write(line);
}

LineFold& main_log_fold() {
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
