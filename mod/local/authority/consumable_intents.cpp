/*
 * Tracks each consumption from the message to the server until it is answered or times out.
 * Building an intent validates it, sends it and copies the 40 bytes into a free slot; the periodic
 * step works from those bytes alone, reading the build time back out of the message. A time-out
 * schedules a restore, which the same step carries out by queueing the canonical stats as pending
 * corrections. The slots decide whether anything is pending; the single fields beside them
 * describe the latest intent.
 */
#include "mod/local/authority/consumable_intents.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

// Message fields lie at unaligned offsets such as 7 and 11, so the value is copied bytewise
// instead of being read through a cast pointer.
std::uint32_t field32(const std::uint8_t* message, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, message + offset, sizeof v);
    return v;
}

std::uint64_t field64(const std::uint8_t* message, std::size_t offset) {
    std::uint64_t v = 0;
    std::memcpy(&v, message + offset, sizeof v);
    return v;
}

bool any_pending(const ConsumableAuthority& c) {
    return std::any_of(c.slots.begin(), c.slots.end(), [](const ConsumableIntentSlot& s) { return s.pending; });
}

}  // namespace

bool send_consumable_intent(ServerSession& session, const std::uint8_t* message, bool resend) {
    // The stored player id must match the current one, so a slot filled under another id is not
    // resent. Sequence 0 is refused as unset.
    if (!session.connected || session.enet_host == nullptr || session.enet_peer == nullptr || session.player_id == 0 ||
        field32(message, 7) != session.player_id || field32(message, 11) == 0) {
        return false;
    }
    if (!send_reliable_counted(session, message, 40)) return false;
    if (resend) {
        ++session.consumables.retriesSent;
        session.local_cast.magic_stage = u"consumable-intent-retried";
    }
    return true;
}

bool build_consumable_intent(ServerSession& session, std::uint32_t item, std::uint8_t visual, float before, float after,
                             float maximum, std::uint32_t action_id) {
    ConsumableAuthority& c = session.consumables;
    if (!session.connected || session.enet_peer == nullptr || session.player_id == 0 || item == 0 || visual == 0 ||
        !std::isfinite(before) || !std::isfinite(after) || !std::isfinite(maximum) || maximum <= 0.0f) {
        return false;
    }
    // After 4294967295 the counter wraps to 0 and is moved on to 1, because the send refuses 0. A
    // failed send still uses up its number.
    if (++c.sequence == 0) c.sequence = 1;
    const std::uint64_t now = session.services().tick_ms();
    OutgoingRecord<MessageType::ConsumableIntent> m;
    m.put(7, session.player_id).put(11, c.sequence).put(15, now).put(23, item).put(27, visual);
    m.put(28, before).put(32, after).put(36, maximum);
    if (!send_consumable_intent(session, m.bytes.data(), false)) return false;
    const bool known = std::any_of(c.slots.begin(), c.slots.end(), [&](const ConsumableIntentSlot& s) {
        return s.pending && field32(s.intent.data(), 11) == c.sequence && field32(s.intent.data(), 23) == item && s.intent[27] == visual;
    });
    // With all 16 slots pending the intent still goes out, untracked (no resend, no time-out).
    if (!known) {
        for (ConsumableIntentSlot& s : c.slots) {
            if (s.pending) continue;
            // The slot keeps the exact bytes, so a resend carries the same sequence and build time
            // as the first send.
            std::memcpy(s.intent.data(), m.bytes.data(), 40);
            s.last_send_ms = now;
            s.retries = 0;
            s.pending = true;
            break;
        }
    }
    c.pendingSequence = c.sequence;
    c.pending_item = item;
    c.pending_visual = visual;
    c.intent_ms = now;
    c.observed_before = before;
    c.observed_after = after;
    c.observed_maximum = maximum;
    c.pending = true;
    ++c.intentsSent;
    session.local_cast.magic_stage = u"consumable-intent-sent";
    session.services().append_tick_log_line(
        "consumable-detection.log",
        "event=intent-sent sequence=" + std::to_string(c.sequence) + " actionId=" + std::to_string(action_id) +
            " itemId=" + std::to_string(item) + " visual=" + std::to_string(visual) + " before=" + std::to_string(before) +
            " after=" + std::to_string(after) + " maximum=" + std::to_string(maximum) + " taskHandle=" +
            std::to_string(c.tracking.handle) + " taskStage=" + std::to_string(c.tracking.stage) + " source=" + c.tracking.source);
    return true;
}

void step_consumable_intents(ServerSession& session, RC::Unreal::UObject* pawn) {
    if (!is_live_object(pawn)) return;
    ConsumableAuthority& c = session.consumables;
    const std::uint64_t now = session.services().tick_ms();
    for (ConsumableIntentSlot& s : c.slots) {
        if (!s.pending) continue;
        // Measured from the build time in the message, which resends do not renew: an intent built
        // at 1000 ms is dropped at the first step after 16000 ms.
        if (now > field64(s.intent.data(), 15) + kConsumableTimeoutMs) {
            s.pending = false;
            ++c.timeouts;
            ++c.retryFailures;
            // The restore is due at once, so the check after the loop performs it in this same
            // call.
            c.restore_at_ms = now;
            session.local_cast.magic_stage = u"consumable-result-timeout";
        } else if (s.retries < kConsumableResends && now > s.last_send_ms + kConsumableResendAfterMs) {
            // Set before the attempt, so a resend that fails also counts towards the three and
            // waits its full interval.
            s.last_send_ms = now;
            ++s.retries;
            if (!send_consumable_intent(session, s.intent.data(), true)) ++c.retryFailures;
        }
    }
    // Recomputed from the slots, so an intent sent untracked counts as pending only until this
    // step.
    c.pending = any_pending(c);
    if (c.restore_at_ms != 0 && now >= c.restore_at_ms) {
        c.restore_at_ms = 0;
        LocalProgression& p = session.progression;
        // Every present stat is queued, since the local game may have changed more than the stat
        // the item affects.
        p.stat_targets = p.stats;
        p.pendingStatMask |= p.presentStatMask;
    }
}

void reset_consumable_intents(ServerSession& session) {
    // The sequence and the statistics counters are left alone, so numbering continues after a
    // reset.
    ConsumableAuthority& c = session.consumables;
    for (ConsumableIntentSlot& s : c.slots) s = ConsumableIntentSlot{};
    c.restore_at_ms = 0;
    c.pendingSequence = 0;
    c.pending_item = 0;
    c.pending_visual = 0;
    c.intent_ms = 0;
    c.observed_before = c.observed_after = c.observed_maximum = 0;
    c.pending = false;
    c.tracking.source = "not-seen";
    c.tracking.handle = 0;
    c.tracking.stage = 255;
}

}  // namespace VekMP
