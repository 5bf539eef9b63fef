/*
 * Limits repeated log lines by key: a line goes out at once, or it replaces the pending one and
 * raises a count that the next written line or a flush reports. The folds are shared under the
 * mutex. Each method prepares its text under the lock and calls the writer after releasing it, so
 * a writer that logs through the same fold does not deadlock.
 */
#include "common/line_fold.hpp"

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
    std::vector<std::string> held;
    {
        std::lock_guard lock(mutex_);
        auto it = folds_.find(std::string(key));
        if (it == folds_.end()) {
            if (folds_.size() >= kRememberedKeys) {
                // Keys with nothing held back go first; counts held back are written, not lost.
                std::erase_if(folds_, [](const auto& entry) { return entry.second.left_out == 0; });
                if (folds_.size() >= kRememberedKeys) {
                    // The pending line is itself printed, so it leaves the count: 5 held back give
                    // the newest line plus 4 left out. Folds with a zero count were just erased,
                    // so the subtraction cannot wrap.
                    for (auto& [k, fold] : folds_) held.push_back(with_count(std::move(fold.pending), fold.left_out - 1));
                    folds_.clear();
                }
            }
            it = folds_.emplace(std::string(key), Fold{}).first;
        }
        Fold& fold = it->second;
        // After a write at 5000, a line at 5999 is held back and one at 6000 goes out. A clock
        // that stepped back also lets the line out.
        if (fold.last_ms != 0 && now_ms >= fold.last_ms && now_ms - fold.last_ms < kFoldMs) {
            ++fold.left_out;
            fold.pending.assign(line);
            return false;
        }
        // The held-back lines went before this one: their count rides on it.
        text = with_count(std::string(line), fold.left_out);
        // A last_ms of 0 means nothing was written yet, so time 0 is stored as 1.
        fold = Fold{now_ms == 0 ? 1 : now_ms, 0, {}};
    }
    for (const std::string& h : held) write(h);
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

void LineFold::flush_all(const Writer& write) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, fold] : folds_)
            if (fold.left_out != 0) lines.push_back(with_count(std::move(fold.pending), fold.left_out - 1));
        folds_.clear();
    }
    for (const std::string& line : lines) write(line);
}

}  // namespace VekMP
