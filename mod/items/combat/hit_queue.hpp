// The blood queue of accepted hit results: duplicate keys, the 64-entry queue retried for 750 ms,
// the blood strength values, and the hit reaction montage indices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace VekMP {

inline constexpr std::size_t kHitResultSize = 78;
inline constexpr std::size_t kHitQueueCapacity = 64;
inline constexpr std::size_t kHitKeyRingSize = 256;
inline constexpr std::uint64_t kHitBloodWindowMs = 750;
inline constexpr std::uint64_t kHitBloodRetryMs = 50;
// At most this many blood splashes start in a second: a fight of a full server lands a few hits a
// second each; a flood of results waits in the queue and expires there.
inline constexpr std::uint32_t kHitSplashesPerSecond = 32;

// Two results are the same hit when all five fields are equal.
struct HitResultKey {
    std::uint32_t attacker = 0, target = 0, request = 0, action = 0;
    std::uint64_t value = 0;
    bool operator==(const HitResultKey&) const = default;
};
HitResultKey hit_result_key(const std::uint8_t* packet);

struct PendingHitEffect {
    std::array<std::uint8_t, kHitResultSize> packet{};
    std::uint64_t received_ms = 0;
    std::uint64_t next_attempt_ms = 0;
    bool native_blood_registered = false;
};

struct HitBloodCounters {
    std::uint32_t bloodFxStarted = 0, bloodFxFailures = 0, bloodNativeFxStarted = 0, bloodSplashFxStarted = 0;
};

// The riding log line of a hit a mount pair keeps, at most one a second.
struct HitPairLog {
    std::uint64_t next_ms = 0;  // tick count
    std::optional<std::string> line(std::uint64_t now_ms, std::uint32_t attacker, bool terminal, bool saddle_attached);
};

struct HitEffectQueue {
    std::deque<PendingHitEffect> entries;
    std::deque<HitResultKey> keys;
    HitBloodCounters counters;
    void* splash_asset = nullptr;  // engine object, loaded by the dispatcher
    std::uint64_t next_splash_load_ms = 0;
    HitPairLog hit_pair_log;  // kept across connections
    std::uint64_t splash_window_ms = 0;  // start of the second the splash budget counts
    std::uint32_t splashes_in_window = 0;
    void clear() {
        entries.clear();
        keys.clear();
    }
};

// Queues a copy of a valid, new result; the key of a valid result is remembered even when the
// queue is full. `valid` is the session's validation of the packet.
bool enqueue_hit_result(HitEffectQueue& queue, const std::uint8_t* packet, std::uint64_t now_ms, bool valid);

// One pass, oldest first: expired entries go to `expire`, due entries to `attempt` (true removes).
using HitEffectAttempt = std::function<bool(PendingHitEffect&)>;
using HitEffectExpiry = std::function<void(PendingHitEffect&)>;
void retry_pending_hit_effects(HitEffectQueue& queue, std::uint64_t now_ms, const HitEffectAttempt& attempt,
                               const HitEffectExpiry& expire);

// Blood strength of a result: severity 0.05..1 (0.1 without a maximum health), the native blood
// size and the splash scale, and the splash yaw (degrees) from the knockback direction.
float hit_blood_severity(const std::uint8_t* packet);
float hit_blood_size(float severity);
float hit_splash_scale(float severity);
double hit_splash_yaw_degrees(const std::uint8_t* packet);


}  // namespace VekMP
