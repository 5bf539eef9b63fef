/*
 * Turns repeated hand states into single draw and sheath edges by comparing each state with the
 * last one kept in the player's record. The first state of a weapon kind only seeds that memory,
 * an unchanged one is counted and dropped, and a changed one starts a transition and fills
 * hand_edge_record with a 91-byte message. Seeds and edges both clear the aim start, and those
 * that end in the hand also reset the one-shot animation fields.
 */
#include "mod/local/ranged_hand_edges.hpp"

#include <cstring>

#include "mod/session/remote_player_state.hpp"

namespace VekMP {

namespace {

enum : std::uint8_t { kEquipped = 1, kUnequipped = 17 };

template <typename T>
void ranged_hand_edges_put(MessageCopy<91>& record, std::size_t offset, T value) {
    // The argument's type decides how many bytes are written, so a wider integer would run over
    // the neighbouring field. memcpy also allows the odd offsets.
    std::memcpy(record.data() + offset, &value, sizeof value);
}

void fresh_record(MessageCopy<91>& record) {
    record.fill(0);
    reset_ranged_record(record);
}

}  // namespace

HandEdgeTiming hand_edge_timing(std::uint8_t weapon_kind, bool to_hand) {
    if (weapon_kind == 8) return to_hand ? HandEdgeTiming{586, 2200} : HandEdgeTiming{893, 1667};
    return to_hand ? HandEdgeTiming{871, 2433} : HandEdgeTiming{1410, 3333};
}

void reset_remote_ranged_hand_edges(RemotePlayerState& r) {
    r.lastOneShotActionId = r.lastOneShotShotId = 0;
    r.lastOneShotPhase = 0;
    r.animationDirty = r.animationPassArmed = true;
}

std::u16string_view track_remote_ranged_hand_edges(RemotePlayerState& r, std::uint32_t player_id, std::uint8_t weapon,
                                                   std::uint16_t flags, std::uint32_t value, std::uint64_t now) {
    if (player_id == 0 || player_id != r.player_id || (weapon != 7 && weapon != 8)) return {};
    const bool equipped = (flags & 0x01) != 0;
    const bool in_hand = equipped && (flags & 0x02) != 0;
    // Past the seeding block this is true only when equipped flipped. A weapon going from
    // unequipped to equipped on the back therefore still makes an edge, worded as a sheath, with
    // 0xC1 at offset 45.
    const bool changed = !(r.handStateKnown && r.handStateKind == weapon && r.handStateEquipped == equipped);
    if (!r.handStateKnown || r.handStateKind != weapon) {
        // The first state of this weapon only seeds what is known.
        r.handStateKnown = true;
        r.handStateEquipped = equipped;
        r.handStateInHand = in_hand;
        r.handStateKind = weapon;
        r.handStateItemId = value;
        fresh_record(r.hand_edge_record);
        r.handEdgeMs = 0;
        r.equipmentTransitionPending = r.socketTransitionActive = false;
        fresh_record(r.aim_start_state);
        r.aimStartMs = 0;
        r.items.ranged.refresh = r.items.ranged.quiver_refresh = true;
        if (in_hand) reset_remote_ranged_hand_edges(r);
        return in_hand ? u"ranged-hand-state-seeded-hand" : u"ranged-hand-state-seeded-back";
    }
    if (in_hand == r.handStateInHand && !changed) {
        if (value != 0) r.handStateItemId = value;
        ++r.duplicateHandObservations;
        return {};
    }
    r.handStateEquipped = equipped;
    r.handStateInHand = in_hand;
    // A zero value while equipped keeps the known item id; when unequipped it clears it.
    if (value != 0 || !equipped) r.handStateItemId = value;
    fresh_record(r.aim_start_state);
    r.aimStartMs = 0;
    if (in_hand) {
        reset_remote_ranged_hand_edges(r);
        ++r.handReentries;
    }
    const HandEdgeTiming timing = hand_edge_timing(weapon, in_hand);
    r.socketTransitionActive = true;
    r.transitionInHand = in_hand;
    r.transitionKind = weapon;
    r.transitionStartMs = now;
    r.transitionWindowMs = timing.window_ms;
    r.transitionAnimMs = timing.animation_ms;
    // Keeps the low 31 bits from being zero: 0x7FFFFFFF steps to 0x80000000 and then to
    // 0x80000001. The record gets those bits with the top bit always set.
    if ((++r.handEdgeCounter & 0x7FFFFFFFu) == 0) ++r.handEdgeCounter;
    MessageCopy<91>& e = r.hand_edge_record;
    fresh_record(e);
    ranged_hand_edges_put(e, 7, player_id);
    ranged_hand_edges_put(e, 11, (r.handEdgeCounter & 0x7FFFFFFFu) | 0x80000000u);
    ranged_hand_edges_put(e, 19, now);
    ranged_hand_edges_put(e, 27, now);
    ranged_hand_edges_put(e, 35, timing.animation_ms);
    e[39] = weapon;
    e[40] = in_hand ? kEquipped : kUnequipped;
    e[41] = 1;
    ranged_hand_edges_put(e, 45, static_cast<std::uint16_t>(in_hand ? 0xC3 : (0xC0 | (equipped ? 0x01 : 0x00))));
    ranged_hand_edges_put(e, 47, value);
    r.handEdgeMs = now;
    r.equipmentTransitionPending = true;
    r.items.ranged.refresh = true;
    r.animationDirty = r.animationPassArmed = true;
    ++r.handEdgesQueued;
    return in_hand ? u"ranged-hand-edge-draw" : u"ranged-hand-edge-sheath";
}

}  // namespace VekMP
