#pragma once
// The armor authority's log line and the barriers other authority steps raise on it: the observer
// is put back on the canonical armor, the intent waiting or in flight is dropped and, once the
// server's armor is known, a canonical restore begins. The armor authority (`armor_authority`)
// carries the restore out; these keep its record (the session's `ArmorAuthority`) in the state the
// rules ask for.

#include <cstdint>
#include <string>
#include <string_view>

namespace VekMP {

class ServerSession;
struct ArmorAuthority;

// "armor-authority STAGE revision=... canonical=... observed=... armed=... pending=... intent=...
// flight=... sequence=... correction=... attempt=... inventoryPhase=... stage=LASTRESULT".
std::string format_armor_authority_log(const ArmorAuthority& armor, std::string_view stage, std::uint8_t inventory_phase,
                                       std::u16string_view last_result);
// Writes it to the main log and "armor-authority.log".
void write_armor_authority_log(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase);

// The observer re-based on the canonical armor, `pending` and `flight` cleared; with the canonical
// armor known a restore begins and `stage` is logged.
void raise_armor_barrier(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase);

// The pawn changed: the observer re-based on the canonical armor, the armed, pending, intent, flight
// and sequence state cleared, the correction and its attempts reset; `stage` is always logged.
void reset_armor_for_pawn_change(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase);

}  // namespace VekMP
