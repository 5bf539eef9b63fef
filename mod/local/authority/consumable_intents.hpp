#pragma once
// The consumable intents of the local player (type 29): built, sent and kept in the 16 slots of
// the session's consumable record until the server's result frees them; unanswered ones are sent
// again at most 3 times, each more than 750 ms after the last send, and dropped 15 s after they
// were built. A drop, like each consumption and each result, has the canonical progression values
// written over whatever the game changed locally. Game thread only.

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

inline constexpr std::uint64_t kConsumableResendAfterMs = 750, kConsumableTimeoutMs = 15000;
inline constexpr std::uint8_t kConsumableResends = 3;

// Builds, sends and records one intent; true when ENet took it. With every slot taken it is sent
// untracked. Refused without a connected peer and player id, for an item or kind of 0, non-finite
// values or a maximum not above 0.
bool build_consumable_intent(ServerSession& session, std::uint32_t item, std::uint8_t visual, float before, float after,
                             float maximum, std::uint32_t action_id);
// Hands one 40-byte intent to ENet (counted; a resend also in the retries).
bool send_consumable_intent(ServerSession& session, const std::uint8_t* message, bool resend);
// The resend and time-out pass and the canonical restore when it is due (every 8 ticks).
void step_consumable_intents(ServerSession& session, RC::Unreal::UObject* pawn);
// The server link's reset: no pending intents, no restore due, the last intent forgotten.
void reset_consumable_intents(ServerSession& session);

}  // namespace VekMP
