/*
 * Decides which hit results get a blood effect, keeps trying each until it succeeds or grows too
 * old, and derives the blood's strength and direction from packet bytes. enqueue_hit_result stores
 * a copy and retry_pending_hit_effects later walks the copies, leaving the engine work to its two
 * callbacks. Both share one HitEffectQueue and compare its stored times with now_ms, so they must
 * be given the same clock.
 */
#include "mod/items/combat/hit_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/items/combat/packet_fields.hpp"

namespace VekMP {

HitResultKey hit_result_key(const std::uint8_t* packet) {
    return {packet_field<std::uint32_t>(packet, 7), packet_field<std::uint32_t>(packet, 11), packet_field<std::uint32_t>(packet, 15),
            packet_field<std::uint32_t>(packet, 19), packet_field<std::uint64_t>(packet, 23)};
}

bool enqueue_hit_result(HitEffectQueue& queue, const std::uint8_t* packet, std::uint64_t now_ms, bool valid) {
    if (!valid) return false;
    const HitResultKey key = hit_result_key(packet);
    // Only the newest 256 keys are held, so a repeat of an older hit counts as new.
    if (std::find(queue.keys.begin(), queue.keys.end(), key) != queue.keys.end()) return false;
    queue.keys.push_back(key);
    while (queue.keys.size() > kHitKeyRingSize) queue.keys.pop_front();
    if (queue.entries.size() >= kHitQueueCapacity) return false;
    PendingHitEffect entry;
    std::memcpy(entry.packet.data(), packet, kHitResultSize);
    entry.received_ms = entry.next_attempt_ms = now_ms;
    queue.entries.push_back(entry);
    return true;
}

void retry_pending_hit_effects(HitEffectQueue& queue, std::uint64_t now_ms, const HitEffectAttempt& attempt,
                               const HitEffectExpiry& expire) {
    for (auto it = queue.entries.begin(); it != queue.entries.end();) {
        // An entry also expires when the clock reads earlier than its receipt. An age of exactly
        // 750 ms still gets its try.
        if (now_ms < it->received_ms || now_ms - it->received_ms > kHitBloodWindowMs) {
            expire(*it);
            it = queue.entries.erase(it);
            continue;
        }
        if (now_ms < it->next_attempt_ms) {
            ++it;
            continue;
        }
        // After a failure the next try is 50 ms away: tried at 1000, due again at 1050. The
        // callback must not add or remove queue entries, since that would invalidate the iterator.
        it->next_attempt_ms = now_ms + kHitBloodRetryMs;
        if (attempt(*it)) {
            it = queue.entries.erase(it);
        } else {
            ++it;
        }
    }
}

float hit_blood_severity(const std::uint8_t* packet) {
    const float damage = packet_field<float>(packet, 32), maximum = packet_field<float>(packet, 40);
    // Written as a negation so that a NaN maximum also ends here. Damage 30 of 120 gives 0.25.
    if (!(maximum > 0.01f)) return 0.1f;
    const float ratio = damage / maximum;
    if (!std::isfinite(ratio)) return 0.1f;
    return std::clamp(ratio, 0.05f, 1.0f);
}

// Severity 0.05 gives 7.75, raised to 8; 0.25 gives 10.75; 1 gives 22.
float hit_blood_size(float severity) { return std::clamp(7.0f + 15.0f * severity, 8.0f, 22.0f); }

float hit_splash_scale(float severity) { return std::clamp(0.45f + 0.3f * severity, 0.45f, 0.75f); }

double hit_splash_yaw_degrees(const std::uint8_t* packet) {
    double dx = packet_field<float>(packet, 66), dy = packet_field<float>(packet, 70);
    if (!std::isfinite(dx)) dx = 1.0;
    if (!std::isfinite(dy)) dy = 0.0;
    // Direction (0, 1) is 90 degrees and returns 0; a near-zero direction returns -90.
    const double yaw = std::hypot(dx, dy) > 0.001 ? std::atan2(dy, dx) * 57.29577951308232 : 0.0;
    return yaw - 90.0;
}

std::optional<std::string> HitPairLog::line(std::uint64_t now_ms, std::uint32_t attacker, bool terminal, bool saddle_attached) {
    if (now_ms < next_ms) return std::nullopt;
    next_ms = now_ms + 1000;
    return "hit-pair-preserved attacker=" + std::to_string(attacker) + " terminal=" + (terminal ? "1" : "0") +
           " saddleAttached=" + (saddle_attached ? "1" : "0");
}

}  // namespace VekMP
