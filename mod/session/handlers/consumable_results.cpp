// Consumable results (type 30): the server's answer to a pending consumable intent.

#include <algorithm>
#include <cmath>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

// Settles one waiting consumable intent with the server's answer. The message is matched to its
// slot by sequence, item and visual, and dropped whole if nothing matches or its numbers are
// unusable. Health and mana are then written whatever the verdict, with forced_correction raised
// around both writes, and the verdict picks the counter and stage. The slot is released last,
// which lets state sync touch mana again once no other intent waits.
void apply_consumable_result(ServerSession& session, const std::uint8_t* d) {
    ConsumableAuthority& c = session.consumables;
    const std::uint32_t id = u32(d, 7), sequence = u32(d, 11), item = u32(d, 23);
    const std::uint8_t visual = d[27];
    const float health = f32(d, 32), max_health = f32(d, 36), mana = f32(d, 40), max_mana = f32(d, 44);
    ConsumableIntentSlot* slot = nullptr;
    // The stored intent keeps sequence, item and visual at the same offsets as the result (11, 23
    // and 27), so the raw fields compare directly.
    for (auto& s : c.slots) {
        if (s.pending && u32(s.intent.data(), 11) == sequence && u32(s.intent.data(), 23) == item &&
            s.intent[27] == visual) {
            slot = &s;
            break;
        }
    }
    // Nothing has been written yet, so a refused message leaves the slot pending. A maximum mana
    // of zero is accepted; a maximum health of zero is not.
    if (id == 0 || id != session.player_id || item == 0 || slot == nullptr || sequence == 0 || !std::isfinite(health) ||
        !std::isfinite(max_health) || !std::isfinite(mana) || !std::isfinite(max_mana) || max_health <= 0.0f ||
        max_mana < 0.0f) {
        return;
    }
    c.lastResult = d[28];
    c.lastRejectReason = d[29];
    c.quantityRemaining = u16(d, 30);
    c.last_authoritative_mana = std::clamp(mana, 0.0f, max_mana);

    c.forced_correction = true;
    // The maximum is clamped first because it bounds the health: 150 of 120 becomes 120 of 120.
    const float max_clamped = std::clamp(max_health, 1.0f, 100000.0f);
    const float health_clamped = std::clamp(health, 0.0f, max_clamped);
    AuthoritativeHealth& h = session.authoritative_health;
    h.target = h.health = health_clamped;
    h.target_max = h.maxHealth = max_clamped;
    h.active = true;
    h.health_correction = h.max_health_correction = true;
    session.local_life.local_life_alive = health_clamped > 0.0f;
    // The server's pair becomes the canonical one, so the restore below writes it, not the old one.
    queue_health_pair(session.progression, health_clamped, max_clamped);
    session.services().apply_mana_correction(mana, max_mana, "consumable-result");
    c.forced_correction = false;

    // Only 1 counts as accepted; any other result code is a rejection.
    if (c.lastResult == 1) {
        ++c.accepted;
        session.local_cast.magic_stage = u"consumable-accepted";
    } else {
        ++c.rejected;
        session.local_cast.magic_stage = u"consumable-rejected";
    }
    session.services().append_tick_log_line(
        "consumable-detection.log",
        "event=intent-result sequence=" + std::to_string(sequence) + " itemId=" + std::to_string(item) +
            " visual=" + std::to_string(visual) + " result=" + std::to_string(c.lastResult) +
            " rejectReason=" + std::to_string(c.lastRejectReason) +
            " quantityRemaining=" + std::to_string(c.quantityRemaining) + " health=" + std::to_string(health_clamped) +
            " maxHealth=" + std::to_string(max_clamped) + " mana=" + std::to_string(c.last_authoritative_mana) +
            " maxMana=" + std::to_string(max_mana) + " source=" + c.tracking.source);

    slot->pending = false;
    // Recomputed over the slots, since another intent may still be waiting for its own result.
    c.pending = std::any_of(c.slots.begin(), c.slots.end(), [](const ConsumableIntentSlot& s) { return s.pending; });
    c.restore_at_ms = session.services().tick_ms() + 250;
    c.pendingSequence = 0;
    c.pending_item = 0;
    c.pending_visual = 0;
    c.intent_ms = 0;
}

}  // namespace VekMP
