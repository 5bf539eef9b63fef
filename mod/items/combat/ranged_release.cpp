/*
 * Turns archery samples into shot edges and builds the keys of layered requests. Each sample first
 * settles resets and weapon changes, then goes through the arming and edge logic if it is active
 * and in a known state, or else through a reset. A hold counts and arms the tracker, a release or
 * cancel state spends that arming, and the flags left behind keep later samples of the same shot
 * from firing again. Samples must therefore arrive in time order.
 */
#include "mod/items/combat/ranged_release.hpp"

namespace VekMP {

namespace {

bool is_release_state(std::uint8_t kind, std::uint8_t s) { return kind == 7 ? s == 9 || s == 10 : s == 21; }
bool is_cancel_state(std::uint8_t kind, std::uint8_t s) { return kind == 7 ? s == 14 || s == 19 : s == 22 || s == 23; }
bool is_hold_state(std::uint8_t s) { return (s >= 3 && s <= 8) || s == 11 || s == 13 || (s >= 15 && s <= 18) || s == 20; }
bool in_machine(std::uint8_t s) { return s >= 3 && s <= 23 && s != 12; }

// Wraps from the largest value to 1, so a counter that has started does not return to 0.
void count(RangedReleaseTracker& t) { t.release_counter = t.release_counter == ~0ull ? 1 : t.release_counter + 1; }

// A new hold after a release: counted and armed again.
void rearm(RangedReleaseTracker& t) {
    count(t);
    t.armed = true;
    t.released = false;
    t.ready = false;
    t.carried = false;
    t.fresh = true;
    t.pending_new_id = false;
}

// The product wraps at 64 bits and the letter changes the top byte alone: key 1 with 0x4D gives
// 0x4D000100000001B3.
std::uint64_t prime_key(std::uint64_t sample_key, std::uint8_t letter) {
    return (sample_key * 1099511628211ull) ^ (static_cast<std::uint64_t>(letter) << 56);
}

}  // namespace

void reset_release_tracker(RangedReleaseTracker& t, std::uint8_t weapon_kind) {
    const std::uint64_t counter = t.release_counter;
    t = RangedReleaseTracker{};
    t.release_counter = counter;
    t.weapon_kind = weapon_kind;
    t.ready = true;
    t.fresh = true;
}

std::uint64_t update_ranged_action_state(RangedReleaseTracker& t, const ArcherySample& s) {
    if (s.reset) {
        // Keeps a release state that outlasts the reset from being counted as a new shot by the
        // unarmed branch below.
        const bool carry = t.carried && t.weapon_kind == s.weapon_kind;
        reset_release_tracker(t, s.weapon_kind);
        t.carried = carry;
    } else if (t.weapon_kind != 0 && t.weapon_kind != s.weapon_kind) {
        reset_release_tracker(t, s.weapon_kind);
    }
    t.weapon_kind = s.weapon_kind;

    if ((s.weapon_kind == 7 || s.weapon_kind == 8) && s.active && in_machine(s.state)) {
        const bool was_seen = t.seen;
        const bool new_id = s.action_id_present && t.action_id_known && s.action_id != t.last_action_id;
        t.seen = true;
        std::uint8_t edge = 0;
        // A cancel is an edge only straight out of an armed hold other than 3: bow states 5 then
        // 14 give 2, while 3 then 14 give none.
        if (is_cancel_state(s.weapon_kind, s.state) && was_seen && t.armed && !t.released && t.last_state != s.state &&
            is_hold_state(t.last_state) && t.last_state != 3) {
            edge = 2;
        } else if (is_release_state(s.weapon_kind, s.state) && t.armed && !t.released) {
            edge = 1;
        } else if (is_release_state(s.weapon_kind, s.state) && !t.armed && !t.released && t.ready && t.fresh && !t.carried) {
            count(t);
            edge = 1;
        }
        if (edge != 0) {
            t.armed = false;
            t.released = true;
            t.ready = true;
            t.carried = true;
            t.fresh = false;
            t.pending_new_id = edge == 2 && s.action_id != 0;
            t.last_state = s.state;
            if (s.action_id_present) {
                t.last_action_id = s.action_id;
                t.action_id_known = true;
            }
            // Taken before rearm counts again: a bow cancel at counter 4 stores 4 here and leaves
            // release_counter at 5.
            t.counter_at_edge = t.release_counter;
            t.last_edge_kind = edge;
            if (edge == 2 && s.weapon_kind == 7 && (s.state == 14 || s.state == 19)) rearm(t);
            return edge;
        }
        const bool hold = is_hold_state(s.state);
        if (s.weapon_kind == 7 && (s.state == 14 || s.state == 19) && (t.released || t.carried)) {
            rearm(t);
        } else if (hold) {
            // True after rearm, so further samples of one hold do not count again unless a new
            // nonzero action id arrives.
            const bool already_armed = t.armed && !t.released && !t.ready;
            if (!already_armed) {
                rearm(t);
            } else if (new_id && s.action_id != 0 && t.last_action_id != 0) {
                count(t);
            }
        } else if (new_id && t.ready) {
            t.pending_new_id = true;
        }
        t.last_state = s.state;
        if (s.action_id_present) {
            // An id of 0 during a hold does not replace a known one, so after ids 7 and 0 an 8 is
            // still compared with 7 and counted.
            if (!(hold && s.action_id == 0 && t.last_action_id != 0)) t.last_action_id = s.action_id;
            t.action_id_known = true;
        }
        return 0;
    }
    // Leaving the machine drops an armed hold without an edge. State 12 also clears fresh, so a
    // release right after it needs a new hold first.
    const bool keep_carried = (s.weapon_kind == 7 || s.weapon_kind == 8) && s.state > 2 && t.carried;
    reset_release_tracker(t, s.weapon_kind);
    t.carried = keep_carried;
    t.seen = true;
    t.last_state = s.state;
    t.fresh = s.state != 12;
    if (s.action_id_present) {
        t.last_action_id = s.action_id;
        t.action_id_known = true;
    }
    return 0;
}

std::uint64_t layered_magic_request_key(std::uint64_t sample_key) { return prime_key(sample_key, 0x4D); }
std::uint64_t layered_ranged_request_key(std::uint64_t sample_key) { return prime_key(sample_key, 0x52); }

}  // namespace VekMP
