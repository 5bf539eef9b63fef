// Mechanism intents (sent) and state messages (accepted into the records).
#include <algorithm>
#include <cmath>

#include "mod/world/world_policy.hpp"

namespace VekMP {

// Sends one local step change as a numbered intent and folds the server's states back into the
// same record. A record has at most one intent in flight: a successful send sets
// in_flight_sequence, and a state of the current epoch carrying that number as its reply clears
// it. The revision kept in last_state does not go down, so a late message cannot undo a newer one.
// The branches on a state then decide whether the claim stays, whether the record counts as
// refused, and whether the stored state still has to be applied.
bool MultiplayerWorldPolicy::send_mechanism_intent(std::uint64_t id, MechanismRecord& record, const MechanismCatalogEntry& row,
                                                   double now_ms, int from_step, int to_step, int step_count, int busy,
                                                   std::uint64_t linked_id) {
    const bool door = is_door_class(row.class_path);
    double interval = 200;
    // A door's step change, or the owner's release with busy 0, goes out at once; other intents
    // wait 200 ms after the last send. A door held at step 1 with busy 1 is thus repeated more
    // slowly than its move from 0 to 1.
    if (door && (to_step != from_step || (busy == 0 && record.last_state.owner_player == mech.player_id))) interval = 0;
    if (record.in_flight_sequence != 0 || now_ms - record.last_send_ms < interval) return false;
    if (!mechanism_intent_sender) return false;
    MechanismIntent intent;
    intent.epoch = mech.epoch;
    intent.sequence = ++mech.intent_sequence;  // spent even when the send fails
    intent.mechanism_id = id;
    intent.base_revision = record.last_state.revision;
    intent.linked_id = linked_id;
    intent.from_step = static_cast<std::uint8_t>(from_step);
    intent.to_step = static_cast<std::uint8_t>(to_step);
    intent.step_count = static_cast<std::uint8_t>(step_count);
    intent.busy = static_cast<std::uint8_t>(busy);
    intent.direction = door ? record.direction : 0;
    const auto message = encode_mechanism_intent(intent);
    bool sent = false;
    // A throwing sender counts as a failed send: the record stays as it was, and a later pass can
    // try again under a new sequence.
    try {
        sent = mechanism_intent_sender(message.data());
    } catch (...) {
        sent = false;
    }
    if (!sent) return false;
    record.in_flight_sequence = intent.sequence;
    record.restore_step = from_step;
    record.last_send_ms = now_ms;
    append_mechanism_log_line("mechanism-sync send id=" + std::to_string(id) + " previous=" + std::to_string(from_step) +
                              " step=" + std::to_string(to_step) + " busy=" + std::to_string(busy));
    return true;
}

void MultiplayerWorldPolicy::apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, double server_now_ms) {
    MechanismState m;
    if (!decode_mechanism_state(data, size, m)) return;
    // The catalog check has to come before mechanism_record, which would create a record for an
    // unknown id.
    if (mech.epoch == 0 || m.epoch != mech.epoch || catalog_row(m.mechanism_id) == nullptr) return;
    if (!mechanism_state_fields_valid(m)) return;
    MechanismRecord& r = mechanism_record(m.mechanism_id);
    // Zero stands for no intent in flight, so a reply number of zero must not match an idle
    // record.
    const bool is_reply = m.reply_sequence != 0 && m.reply_sequence == r.in_flight_sequence;
    if (m.revision < r.last_state.revision) {
        // An outdated state is not stored, but as an answer to our intent it still ends the claim,
        // as a refusal does.
        if (is_reply) {
            r.in_flight_sequence = 0;
            r.claim_pending = false;
            r.rejected = true;
            r.applied_revision = 0;
        }
        return;
    }
    if (is_reply) r.in_flight_sequence = 0;
    if (m.revision != 0) {
        if (m.motion_id != r.last_state.motion_id) {
            double t = static_cast<double>(m.server_time_ms);
            if (std::isfinite(server_now_ms) && server_now_ms > 0) t = std::max(t, server_now_ms);
            // The motion's age on the server's clock is carried over to the local one. With a
            // server time of 10000, a motion start of 9400 and a local now of 5000, the motion
            // began locally at 4400. A negative age counts as 0.
            r.motion_start_ms = now() - std::max(0.0, t - static_cast<double>(m.motion_start_ms));
        }
        r.last_state = m;
        if (m.animate == 0 || m.accepted == 0) r.motion_seen = m.motion_id;
    }
    bool bookkeeping = true;
    if (is_reply && m.accepted != 0 && m.source_player == mech.player_id) {
        r.rejected = false;
        // Our own accepted step was made locally already, so it counts as applied and the claim
        // stays open for the steps that may follow.
        r.applied_revision = m.revision;
        r.motion_seen = m.motion_id;
        if (r.mesh.object != nullptr) r.snapshot_reset_done = true;
        bookkeeping = false;
    } else if (is_reply && m.accepted != 0) {
        r.claim_pending = false;
        r.rejected = false;
    } else if (is_reply) {
        r.claim_pending = false;
        r.rejected = true;
        r.applied_revision = 0;
    } else if (m.revision <= r.applied_revision) {
        bookkeeping = false;
    } else {
        r.claim_pending = false;
        r.rejected = false;
    }
    if (bookkeeping) {
        r.use_evidence = false;
        // A reply with revision 0 brings no step to go back to, so the step from which the intent
        // started becomes the target.
        if (m.revision == 0 && r.restore_step >= 0) {
            r.target_step = r.restore_step;
            r.stage = 1;
        }
    }
    append_mechanism_log_line("mechanism-sync receive id=" + std::to_string(m.mechanism_id) + " revision=" +
                              std::to_string(m.revision) + " step=" + std::to_string(m.step) + " busy=" +
                              std::to_string(m.busy) + " accepted=" + std::to_string(m.accepted) + " owner=" +
                              std::to_string(m.owner_player) + " source=" + std::to_string(m.source_player) + " reply=" +
                              std::to_string(m.reply_sequence) + " stage=" + std::to_string(r.stage));
}

}  // namespace VekMP
