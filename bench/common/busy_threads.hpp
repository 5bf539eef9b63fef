#pragma once

// Threads that keep a processor busy beside a benchmark, as the game does on a player's machine
// (each also writes all over 4 MiB of its own, so the caches are shared as with a game).
// They inherit the process's processor set (e.g. `taskset -c 6,7`), so N threads on two cores
// leave the benchmark a share of 2/(N+1) of them.

#include <atomic>
#include <thread>
#include <vector>

namespace VekBench {

class BusyThreads {
public:
    BusyThreads() = default;
    explicit BusyThreads(int count) { start(count); }
    ~BusyThreads() { stop(); }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

    void start(int count);
    void stop();
    int running() const { return static_cast<int>(threads_.size()); }
    // Rounds of work the threads have done since they started (they really ran).
    unsigned long long rounds() const { return rounds_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> rounds_{0};
    std::vector<std::thread> threads_;
};

}  // namespace VekBench
