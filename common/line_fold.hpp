#pragma once
// Folding of log lines a flood can repeat: per key at most one line a second; the lines held
// back in that second are counted, and the next line written for the key carries
// " (N similar lines left out)". `flush` writes the count of a fold whose flood has ended.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace VekMP {

class LineFold {
public:
    static constexpr std::uint64_t kFoldMs = 1000;
    static constexpr std::size_t kRememberedKeys = 256;

    using Writer = std::function<void(const std::string& line)>;

    // Writes `line` through `write` unless a line of `key` was written within the last second.
    // Returns true when it was written.
    bool write(std::string_view key, std::string_view line, std::uint64_t now_ms, const Writer& write);
    // The newest held-back line of each key whose second has passed, with its count.
    void flush(std::uint64_t now_ms, const Writer& write);
    // Every held-back line now, with its count (a fold that ends).
    void flush_all(const Writer& write);

private:
    struct Fold {
        std::uint64_t last_ms = 0;
        std::uint64_t left_out = 0;
        std::string pending;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Fold> folds_;
};

}  // namespace VekMP
