/*
 * Formats the armor authority's state as one log line and rewinds that state when another step
 * invalidates it. Both entry points share restart_armor_observer, which drops the intent and
 * re-bases the observer. raise_armor_barrier then requests a restore, while
 * reset_armor_for_pawn_change cancels any restore and leaves the new pawn's slot to be sampled
 * first.
 */
#include "mod/local/authority/armor_barriers.hpp"

#include "mod/base/native_log.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

// Replaces each UTF-16 unit outside ASCII with '?', so the log line stays plain ASCII whatever the
// result text holds.
std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string format_armor_authority_log(const ArmorAuthority& a, std::string_view stage, std::uint8_t inventory_phase,
                                       std::u16string_view last_result) {
    std::string line = "armor-authority ";
    line += stage;
    line += " revision=" + std::to_string(a.revision) + " canonical=" + std::to_string(a.canonical) +
            " observed=" + std::to_string(a.observed_slot) + " armed=" + flag(a.armed) + " pending=" + flag(a.pending) +
            " intent=" + std::to_string(a.intent) + " flight=" + flag(a.flight) + " sequence=" + std::to_string(a.sequence) +
            " correction=" + flag(a.correction) + " attempt=" + std::to_string(a.attempt) +
            " inventoryPhase=" + std::to_string(inventory_phase) + " stage=" + narrow(last_result);
    return line;
}

void write_armor_authority_log(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase) {
    const std::string line = format_armor_authority_log(session.armor, stage, inventory_phase, session.authority_result);
    session.services().log(line);
    session.services().append_tick_log_line(EventLogName::kArmorAuthority, line);
}

namespace {

// The observer starts again from the canonical armor; no intent waits or flies.
void restart_armor_observer(ArmorAuthority& a) {
    a.observer_revision = a.revision;
    a.observed_armor = a.accepted_slot = a.canonical;
    a.armed = false;
    a.candidate_valid = false;
    a.stable_count = 0;
    a.pending = false;
    a.pending_stamp_ms = 0;
    a.flight = false;
}

}  // namespace

void raise_armor_barrier(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase) {
    ArmorAuthority& a = session.armor;
    restart_armor_observer(a);
    // A zero step time lets the restore start on the next authority step without waiting out the
    // spacing.
    a.next_step_ms = 0;
    a.normalization_waits = 0;
    // The observer is re-based even when the canonical armor is unknown, but then there is nothing
    // to restore and no line is written.
    if (!a.canonical_known) return;
    a.correction = true;
    a.attempt = 0;
    a.attempt_ms = 0;
    write_armor_authority_log(session, stage, inventory_phase);
}

void reset_armor_for_pawn_change(ServerSession& session, std::string_view stage, std::uint8_t inventory_phase) {
    ArmorAuthority& a = session.armor;
    restart_armor_observer(a);
    a.intent = 0;
    a.flight_armor = 0;
    a.flight_stamp_ms = 0;
    // The next intent sent for the new pawn carries sequence 1, since sending increments first.
    a.sequence = 0;
    a.correction = false;
    a.attempt = 0;
    a.attempt_ms = 0;
    write_armor_authority_log(session, stage, inventory_phase);
}

}  // namespace VekMP
